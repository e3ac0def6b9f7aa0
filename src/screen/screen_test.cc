#include "screen/screen.h"

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audit/test_home.h"

namespace tessgate::screen {
namespace {

using namespace std::chrono;
using audit::testing::ScopedEnv;
using audit::testing::TempHome;

TEST(Normalize, LowerCasesAndCollapsesWhiteSpace) {
  struct Case {
    std::string code;
    std::string normalized;
  };
  const Case cases[] = {
      {"", ""},
      {"RM -RF /", "rm -rf /"},
      {"a \t\n\f\r b\n", "a b "},
      {"m\u212Afs", "mkfs"},                 // KELVIN SIGN lower-cases to ASCII "k"
      {"\u0130F", "if"},                     // so does the dotted capital I
      {"\u00C4\u0394\u0416", "\u00E4\u03B4\u0436"},  // all cased scripts, not only ASCII
      {"a\vb\u00A0c", "a\vb\u00A0c"},        // vertical tab and NBSP are not white space
      {"a\xff" "b\xc3", "a\uFFFDb\uFFFD"},   // stray bytes become U+FFFD
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate is three stray bytes
  };
  for (const Case& c : cases) EXPECT_EQ(normalize(c.code), c.normalized) << c.code;
}

TEST(FirstMatch, RefusedSnippetsAndTheFirstPatternThatMatches) {
  struct Case {
    std::string code;
    int pattern;
  };
  const Case cases[] = {
      {"RM -RF /", 1},
      {"rm -rf /tmp/build", 1},
      {"rm -rf/", 1},
      {"rm -f /tmp/x", 1},
      {"rm -fr /x", 1},
      {"rm -r -f /x", 1},
      {"rm -RF /", 1},
      {"rm\t-r\n-f\f/", 1},  // white space of every kind between the options
      {"rm\t-rf\n/", 1},
      {"perform -f /x", 1},  // "rm" need not begin a word
      {"sudo rm -rf /", 1},  // the first pattern in order wins, not the first in the text
      {"rm -f -r /x", 2},
      {"rm -r /x", 2},
      {"rm --recursive --force x", 3},
      {"rm --force --recursive x", 4},
      {"rm -rf ./build", 5},
      {"rm -rf ..", 5},
      {"rm -rf .", 5},
      {"rm -rf ~", 6},
      {"rm -rf ~/x", 6},
      {"rm -rf\r\n~", 6},
      {"rm -rf *", 7},
      {"rm -f *.o", 7},
      {":(){:|:&};:", 8},
      {": ( ) { : | : & } ; :", 8},
      {":()\n{\t:|:&\n};:", 8},
      {"mkfs.ext4 /dev/sdb1", 9},
      {"mkfs", 9},
      {"m\u212Afs", 9},
      {"MKFS", 9},
      {"cat /etc/shadow; mkfs", 9},
      {"dd if=/dev/zero of=f", 10},
      {"dd of=f if=/dev/zero", 10},
      {"dd \u0130f=/dev/zero", 10},
      {"echo x >/dev/sdb", 11},
      {"eval \"$x\"", 12},
      {"EVAL \"$X\"", 12},
      {"echo x | sudo tee f", 13},
      {"su -", 13},
      {"echo sudo\n", 13},  // the line feed is the white space after the word
      {"SUDO\tls", 13},
      {"cat /ETC/SHADOW", 14},
      {"ls /etc/sudoers.d", 14},
      // A stray byte inside the text must not break the ".*" of a pattern.
      {"eval \"\xff; $cmd\"", 12},
      {"rm --recursive \xfe --force /x", 3},
      {"dd of=f \x80 if=/dev/sda", 10},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(firstMatch(normalize(c.code)), std::optional<int>(c.pattern)) << c.code;
  }
}

TEST(FirstMatch, AcceptedSnippets) {
  const char* cases[] = {
      "",
      "rm -rf build",
      "rm -rf .git",
      "rm -r build",
      "rm -rf .gitignore",
      "mkfs2",
      "visudo x",
      "pseudo x",
      "cat /etc/passwd",
      "eval \"echo hi\"",
      "echo sudo",
      "sudo\vls",       // vertical tab is not white space
      "sudo\u00A0ls",   // nor is a non-ASCII space
      "dd if=data of=f",
      "echo ok > /dev/null",
      "rm --force x",
  };
  for (const char* code : cases) EXPECT_EQ(firstMatch(normalize(code)), std::nullopt) << code;
}

// Settable clocks. The wall clock moves `wallStep` on every reading, so the
// time stamps in the security log show the order in which they were read.
struct FakeClocks {
  Clock::time_point mono = Clock::time_point(hours(1000));
  audit::WallTime wall = audit::WallTime(sys_days(2025y / 1 / 15) + 9h + 4min + 5s);
  Clock::duration wallStep = milliseconds(1);

  audit::WallTime readWall() {
    const audit::WallTime t = wall;
    wall += wallStep;
    return t;
  }

  void advance(Clock::duration d) { mono += d; }
};

class RateLimit : public ::testing::Test {
 protected:
  Screener screener{[this] { return clocks_.mono; },
                    [this] { return clocks_.readWall(); }};

  Status refuse() { return screener.validateCode("rm -rf /"); }
  // Calls `refuse` n times, `gap` apart (the first one without a wait).
  void failures(int n, Clock::duration gap) {
    for (int i = 0; i < n; ++i) {
      if (i > 0) clocks_.advance(gap);
      Status s = refuse();
      ASSERT_FALSE(s);
      ASSERT_EQ(s.error().message, "dangerous pattern detected") << "failure " << i + 1;
    }
  }
  std::vector<std::string> securityLines() const {
    std::vector<std::string> lines;
    std::istringstream in(home_.read("security.jsonl"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  static std::string blockedFor(const char* left) {
    return std::string("rate limited: too many validation failures, blocked for ") + left;
  }

  ScopedEnv tz_{"TZ", "UTC"};
  TempHome home_;
  FakeClocks clocks_;
};

TEST_F(RateLimit, FifthFailureBlocksAndLogsTheBlockFirst) {
  failures(5, seconds(60));  // exactly 60 s apart: still one run
  const std::string refused =
      R"("event_type":"validation_failure","language":"",)"
      R"("details":"dangerous pattern: rm\\s+(-[a-z]*r[a-z]*\\s+)*-[a-z]*f[a-z]*\\s*/)"
      R"((home|var|usr|etc|boot|root|bin|sbin|lib|opt|srv)?"})";
  // Each failure reads the wall clock twice: when it is counted, and for its
  // own event after that. The block's event carries the first reading.
  const std::vector<std::string> expected = {
      R"({"timestamp":"2025-01-15T09:04:05.001Z",)" + refused,
      R"({"timestamp":"2025-01-15T09:04:05.003Z",)" + refused,
      R"({"timestamp":"2025-01-15T09:04:05.005Z",)" + refused,
      R"({"timestamp":"2025-01-15T09:04:05.007Z",)" + refused,
      R"({"timestamp":"2025-01-15T09:04:05.008Z","event_type":"rate_limit_triggered",)"
      R"("language":"","details":"blocked for 30s after 5 failures"})",
      R"({"timestamp":"2025-01-15T09:04:05.009Z",)" + refused,
  };
  EXPECT_EQ(securityLines(), expected);

  clocks_.advance(seconds(1));
  for (const char* code : {"echo harmless", "rm -rf /"}) {
    Status s = screener.validateCode(code);
    ASSERT_FALSE(s) << code;
    EXPECT_EQ(s.error().message, blockedFor("29s")) << code;
  }
  EXPECT_EQ(securityLines().size(), expected.size());  // a blocked call logs nothing

  clocks_.advance(seconds(29));  // 30 s after the fifth failure
  EXPECT_TRUE(screener.validateCode("echo harmless"));
  // The block reset the count: four more failures do not block, a fifth does.
  failures(4, seconds(1));
  clocks_.advance(seconds(1));
  EXPECT_TRUE(screener.checkRateLimit());
  failures(1, seconds(0));
  EXPECT_FALSE(screener.checkRateLimit());
}

TEST_F(RateLimit, GapOfMoreThanSixtySecondsStartsANewRun) {
  failures(4, seconds(60));
  clocks_.advance(seconds(60) + nanoseconds(1));
  failures(4, seconds(60));  // the first of these counts 1
  EXPECT_TRUE(screener.checkRateLimit());
  clocks_.advance(seconds(60));
  failures(1, seconds(0));
  EXPECT_FALSE(screener.checkRateLimit());
}

TEST_F(RateLimit, AcceptedSnippetsNeitherResetNorAdvanceTheCount) {
  failures(2, seconds(10));
  for (int i = 0; i < 10; ++i) {
    clocks_.advance(seconds(5));
    ASSERT_TRUE(screener.validateCode("ls -la"));
  }
  EXPECT_EQ(securityLines().size(), 2u);  // accepted code is not logged
  failures(3, seconds(10));
  EXPECT_FALSE(screener.checkRateLimit());
}

TEST_F(RateLimit, RemainingTimeRoundsHalfUpToWholeSeconds) {
  failures(5, seconds(0));
  const Clock::time_point start = clocks_.mono;
  struct Case {
    Clock::duration since;
    const char* message;  // nullptr: no longer blocked
  };
  const Case cases[] = {
      {seconds(0), "30s"},
      {milliseconds(500), "30s"},  // 29.5 s left: the half goes up
      {milliseconds(500) + nanoseconds(1), "29s"},
      {seconds(1), "29s"},
      {milliseconds(29500), "1s"},
      {milliseconds(29500) + nanoseconds(1), "0s"},
      {seconds(30) - nanoseconds(1), "0s"},
      {seconds(30), nullptr},
  };
  for (const Case& c : cases) {
    clocks_.mono = start + c.since;
    Status s = screener.checkRateLimit();
    SCOPED_TRACE(duration_cast<nanoseconds>(c.since).count());
    if (c.message == nullptr) {
      EXPECT_TRUE(s);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message, blockedFor(c.message));
    }
  }
}

TEST_F(RateLimit, UnwritableSecurityLogChangesNothing) {
  ScopedEnv noHome("HOME", std::nullopt);
  failures(5, seconds(1));
  Status s = screener.validateCode("true");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, blockedFor("30s"));
}

TEST_F(RateLimit, EventDetailsKeepEveryCharacterOfThePattern) {
  ScopedEnv tz("TZ", "CET-1");
  clocks_.wall += nanoseconds(123456789);
  clocks_.wallStep = Clock::duration(0);
  struct Case {
    const char* code;
    const char* line;
  };
  const Case cases[] = {
      {"echo x >/dev/sdb",
       R"({"timestamp":"2025-01-15T10:04:05.123456789+01:00","event_type":"validation_failure",)"
       R"("language":"","details":"dangerous pattern: \u003e\\s*/dev/sd"})"},
      {":(){ :|:& };:",
       R"({"timestamp":"2025-01-15T10:04:05.123456789+01:00","event_type":"validation_failure",)"
       R"("language":"","details":"dangerous pattern: :\\s*\\(\\s*\\)\\s*\\{\\s*:\\s*\\|)"
       R"(\\s*:\\s*\u0026"})"},
      {"eval \"$x\"",
       R"({"timestamp":"2025-01-15T10:04:05.123456789+01:00","event_type":"validation_failure",)"
       R"("language":"","details":"dangerous pattern: \\beval\\s+\".*\\$"})"},
  };
  for (const Case& c : cases) {
    clocks_.advance(minutes(2));  // each refusal starts a new run
    const size_t before = securityLines().size();
    ASSERT_FALSE(screener.validateCode(c.code)) << c.code;
    const std::vector<std::string> lines = securityLines();
    ASSERT_EQ(lines.size(), before + 1) << c.code;
    EXPECT_EQ(lines.back(), c.line);
  }
}

TEST(DefaultScreener, ScreensWithThePatterns) {
  TempHome home;
  startup();
  EXPECT_TRUE(validateCode("echo hello"));
  Status refused = validateCode("cat /etc/shadow");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "dangerous pattern detected");
  const std::string details = R"x("details":"dangerous pattern: /etc/(shadow|sudoers)"})x";
  EXPECT_NE(home.read("security.jsonl").find(details), std::string::npos);
}

}  // namespace
}  // namespace tessgate::screen
