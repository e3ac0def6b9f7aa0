/*
 * Tests the audit functions from pure computations up to real files: fingerprint, token estimate,
 * time stamps, encoded lines, then the three logs on disk. Instants come from at and jan15 as
 * fixed UTC times, and wherever a formatted time is compared TZ is set first, so expected texts
 * can be spelled out exactly. The file tests share the LogFiles fixture, whose temporary home is
 * where the writers find HOME, and compare the modes and bytes there with fixed values or with
 * what encode returns. The last test runs several writers against one log at once.
 */
#include "audit/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audit/test_home.h"

namespace tessgate::audit {
namespace {

using namespace std::chrono;
using testing::ScopedEnv;
using testing::TempHome;

// sys_days is midnight UTC of that day, so the local zone affects only how the instant is printed,
// not the instant itself.
WallTime at(year_month_day day, nanoseconds sinceMidnightUtc) {
  return WallTime(sys_days(day)) + sinceMidnightUtc;
}

// 2025-01-15 09:04:05 UTC plus `extra`.
WallTime jan15(nanoseconds extra = nanoseconds(0)) {
  return at(2025y / 1 / 15, 9h + 4min + 5s + extra);
}

// Keeps the permission, set-id and sticky bits and drops the file type, so the result compares
// directly with values such as 0644.
mode_t modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 07777 + 1;  // no mode can equal this
  return st.st_mode & 07777;
}

// Creates missing parent directories first. A failed ASSERT ends only this helper, not the test
// that called it.
void writeText(const std::string& path, const std::string& text, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  ::chmod(path.c_str(), mode);  // past the umask
}

TEST(HashCode, Sha256AsLowercaseHex) {
  struct Case {
    std::string code;
    const char* hex;
  };
  // The 56-byte text no longer fits one 64-byte block once SHA-256 adds its padding, so it
  // exercises a second block. The NUL case passes its length of 3, since a string made from the
  // bare literal would end after "a".
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string("a\0b", 3),  // the bytes after a NUL count
       "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const Case& c : cases) EXPECT_EQ(hashCode(c.code), c.hex) << c.code;
}

TEST(EstimateTokens, BytesDividedByFourRoundedDown) {
  struct Case {
    std::string text;
    int64_t tokens;
  };
  // 7 bytes give 7 / 4 = 1. The accented text is 8 bytes long and gives 2, where counting its 4
  // characters would give 1.
  const Case cases[] = {
      {"", 0}, {"a", 0}, {"abc", 0}, {"abcd", 1}, {"abcdefg", 1}, {"abcdefgh", 2},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 2},  // four two-byte characters: bytes count
  };
  for (const Case& c : cases) EXPECT_EQ(estimateTokens(c.text), c.tokens) << c.text;
}

TEST(FormatTimestamp, LocalZoneFractionAndOffset) {
  struct Case {
    const char* tz;
    WallTime t;
    const char* text;
  };
  // POSIX zone strings count westward, so "CET-1" lies east of UTC and prints +01:00, while "EST5"
  // prints -05:00. The long string adds summer time from March to October, which puts July at
  // +02:00. In the last case 23:30 UTC plus one hour carries into the next day, month and year.
  const Case cases[] = {
      {"UTC", jan15(), "2025-01-15T09:04:05Z"},
      {"UTC", jan15(1ns), "2025-01-15T09:04:05.000000001Z"},
      {"UTC", jan15(123456789ns), "2025-01-15T09:04:05.123456789Z"},
      {"CET-1", jan15(120ms), "2025-01-15T10:04:05.12+01:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", at(2025y / 7 / 1, 12h), "2025-07-01T14:00:00+02:00"},
      {"EST5", jan15(), "2025-01-15T04:04:05-05:00"},
      {"IST-5:30", jan15(), "2025-01-15T14:34:05+05:30"},
      {"NST3:30", jan15(), "2025-01-15T05:34:05-03:30"},
      // Before the epoch the fraction still counts forward from the second.
      {"UTC", WallTime(-500ms), "1969-12-31T23:59:59.5Z"},
      {"CET-1", at(2024y / 12 / 31, 23h + 30min), "2025-01-01T00:30:00+01:00"},
  };
  for (const Case& c : cases) {
    ScopedEnv tz("TZ", c.tz);
    Result<std::string> got = formatTimestamp(c.t);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.text) << c.tz;
  }
}

TEST(Encode, LineFormsOfTheThreeRecords) {
  // Has to come before the table below, because the encode calls run while the table is being
  // built. One hour east of UTC turns 09:04:05 into 10:04:05.
  ScopedEnv tz("TZ", "CET-1");
  const std::string hash = hashCode("echo hi");
  struct Case {
    Result<std::string> line;
    std::string text;
  };
  const Case cases[] = {
      {encode(SecurityEvent{jan15(123456789ns), "validation_failure", "",
                            "dangerous pattern: >\\s*/dev/sd"}),
       R"({"timestamp":"2025-01-15T10:04:05.123456789+01:00","event_type":"validation_failure",)"
       R"("language":"","details":"dangerous pattern: \u003e\\s*/dev/sd"})"},
      {encode(TokenLog{jan15(1500ms), "execute_code", 3, 1, (1 - 1.0 / 3) * 100}),
       R"({"timestamp":"2025-01-15T10:04:06.5+01:00","method":"execute_code","direct_tokens":3,)"
       R"("code_exec_tokens":1,"reduction_percent":66.66666666666667})"},
      {encode(TokenLog{jan15(), "execute_code", 4, 1, 75.0}),
       R"({"timestamp":"2025-01-15T10:04:05+01:00","method":"execute_code","direct_tokens":4,)"
       R"("code_exec_tokens":1,"reduction_percent":75})"},
      {encode(TokenLog{jan15(), "execute_code", 1, 10, -900.0}),
       R"({"timestamp":"2025-01-15T10:04:05+01:00","method":"execute_code","direct_tokens":1,)"
       R"("code_exec_tokens":10,"reduction_percent":-900})"},
      {encode(ExecutionLog{jan15(), hash, "bash", 1500000000, true, 3, ""}),
       R"({"timestamp":"2025-01-15T10:04:05+01:00","code_hash":")" + hash +
           R"(","language":"bash","duration":1500000000,"success":true,"output_size":3})"},
      {encode(ExecutionLog{jan15(), hash, "", 7, false, 0, "dangerous pattern detected"}),
       R"({"timestamp":"2025-01-15T10:04:05+01:00","code_hash":")" + hash +
           R"(","language":"","duration":7,"success":false,"output_size":0,)"
           R"("error":"dangerous pattern detected"})"},
      // Every character of a pattern survives: "&" escaped, quote and backslashes too.
      {encode(SecurityEvent{jan15(), "validation_failure", "",
                            "dangerous pattern: \\beval\\s+\".*\\$ :&\n"}),
       R"({"timestamp":"2025-01-15T10:04:05+01:00","event_type":"validation_failure",)"
       R"("language":"","details":"dangerous pattern: \\beval\\s+\".*\\$ :\u0026\n"})"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.line) << c.line.error().message;
    EXPECT_EQ(*c.line, c.text);
  }
}

TEST(Encode, NonFiniteReductionIsAnError) {
  // NaN and both infinities are tried, because a check that catches one of them need not catch the
  // others.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(encode(TokenLog{jan15(), "execute_code", 0, 0, bad})) << bad;
  }
}

// googletest builds a new fixture for each test, so both guards are set up afresh every time. With
// TZ at UTC, jan15() prints as 2025-01-15T09:04:05Z.
class LogFiles : public ::testing::Test {
 protected:
  ScopedEnv tz_{"TZ", "UTC"};
  TempHome home_;
};

TEST_F(LogFiles, FirstRecordCreatesDirectoriesAndFilesWithTheirModes) {
  const SecurityEvent event{jan15(), "rate_limit_triggered", "", "blocked for 30s after 5 failures"};
  const TokenLog tokens{jan15(), "execute_code", 0, 0, 0};
  const ExecutionLog exec{jan15(), hashCode(""), "bash", 1, true, 0, ""};
  ASSERT_TRUE(logSecurityEvent(event));
  ASSERT_TRUE(logTokens(tokens));
  ASSERT_TRUE(logExecution(exec));
  ASSERT_TRUE(logSecurityEvent(event));  // the second line goes after the first

  for (const char* dir : {"/.local", "/.local/state", "/.local/state/tessgate"}) {
    EXPECT_EQ(modeOf(home_.path() + dir), 0755u) << dir;
  }
  // The files get these modes from open, so the values hold only under a umask that clears none of
  // their bits, such as 022.
  EXPECT_EQ(modeOf(home_.logFile("security.jsonl")), 0600u);
  EXPECT_EQ(modeOf(home_.logFile("tokens.jsonl")), 0644u);
  EXPECT_EQ(modeOf(home_.logFile("executions.jsonl")), 0644u);
  EXPECT_EQ(home_.read("security.jsonl"), *encode(event) + "\n" + *encode(event) + "\n");
  EXPECT_EQ(home_.read("tokens.jsonl"),
            R"({"timestamp":"2025-01-15T09:04:05Z","method":"execute_code","direct_tokens":0,)"
            R"("code_exec_tokens":0,"reduction_percent":0})"
            "\n");
  EXPECT_EQ(home_.read("executions.jsonl"), *encode(exec) + "\n");
}

TEST_F(LogFiles, ExistingFileKeepsModeAndContentAndPartialLine) {
  // Mode 0644 differs from the 0600 used on creation, so a writer that reset the mode would show.
  // The text ends without a line feed, and the new record is expected right behind "partial":
  // appendLine ends its own line but does not look at what precedes it.
  writeText(home_.logFile("security.jsonl"), "old\npartial", 0644);
  const SecurityEvent event{jan15(), "timeout", "bash", "timeout after 30 seconds"};
  ASSERT_TRUE(logSecurityEvent(event));
  EXPECT_EQ(modeOf(home_.logFile("security.jsonl")), 0644u);
  EXPECT_EQ(home_.read("security.jsonl"), "old\npartial" + *encode(event) + "\n");
}

TEST_F(LogFiles, UnencodableRecordWritesNothing) {
  EXPECT_FALSE(logTokens(TokenLog{jan15(), "execute_code", 1, 1, std::nan("")}));
  EXPECT_FALSE(std::filesystem::exists(home_.logFile("tokens.jsonl")));
}

TEST_F(LogFiles, UnwritablePlacesAreErrors) {
  // As root, permission bits deny nothing; a file in the way fails for everyone.
  writeText(home_.path() + "/.local/state", "not a directory", 0644);
  // The file stands where a directory is needed, so this fails in makeDirs, before any log is
  // opened.
  Status blocked = logExecution(ExecutionLog{jan15(), "", "bash", 0, false, 0, ""});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message,
            "mkdir " + home_.path() + "/.local/state: not a directory");

  std::filesystem::remove(home_.path() + "/.local/state");
  // With the obstacle gone, a directory takes the log's own name. makeDirs now succeeds and the
  // error comes from open, which cannot open a directory for writing.
  std::filesystem::create_directories(home_.logFile("tokens.jsonl"));
  Status isDir = logTokens(TokenLog{jan15(), "execute_code", 0, 0, 0});
  ASSERT_FALSE(isDir);
  EXPECT_EQ(isDir.error().message, "open " + home_.logFile("tokens.jsonl") + ": is a directory");
}

TEST_F(LogFiles, MissingHomeIsAnErrorAndCreatesNothing) {
  // A writer that went on with an empty HOME would build a relative path and
  // litter the current directory.
  const std::string cwd = std::filesystem::current_path();
  // Working inside the temporary home makes a stray relative path land where the emptiness check
  // at the end finds it.
  std::filesystem::current_path(home_.path());
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv home("HOME", value);
    // EXPECT rather than ASSERT, because an early return would skip restoring the working
    // directory for later tests.
    EXPECT_FALSE(logExecution(ExecutionLog{jan15(), "", "bash", 0, false, 0, ""}));
    EXPECT_FALSE(logTokens(TokenLog{jan15(), "execute_code", 0, 0, 0}));
    EXPECT_FALSE(logSecurityEvent(SecurityEvent{jan15(), "timeout", "", ""}));
  }
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(std::filesystem::is_empty(home_.path()));
}

TEST_F(LogFiles, ConcurrentWritersNeverSplitALine) {
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, since the loop changes it while earlier threads may still be
    // running.
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        // Long details make a torn line likely if a line took several writes.
        (void)logSecurityEvent(SecurityEvent{jan15(), "e" + std::to_string(t), "",
                                             std::string(3000, static_cast<char>('a' + t))});
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // The time stamp is fixed, so all lines of one thread are identical and eight strings cover
  // every valid line. A line mixed from two writers matches none of them.
  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    expected.insert(*encode(SecurityEvent{jan15(), "e" + std::to_string(t), "",
                                          std::string(3000, static_cast<char>('a' + t))}));
  }
  std::istringstream in(home_.read("security.jsonl"));
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    ASSERT_TRUE(expected.count(line)) << "torn line: " << line.substr(0, 80);
  }
  // The writers discard their Status, so this count of 8 * 200 = 1600 is what reveals a lost line.
  EXPECT_EQ(lines, kThreads * kEach);
}

}  // namespace
}  // namespace tessgate::audit
