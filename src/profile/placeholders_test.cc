/*
 * Checks how {NAME} placeholders expand, with the environment set up by each test. The plain tests
 * set variables and compare expandPath or placeholderValue with literal results. The fixture tests
 * put a shell script called namespace into a temporary PATH directory and expand {NAMESPACE}, to
 * see when the script runs, how its output is trimmed and when the fallback replaces it. A log
 * file counts runs, since the returned text cannot show that a script ran and was ignored.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/io.h"
#include "profile/placeholders.h"
#include "testing/testkit.h"

namespace tessgate::profile {
namespace {

namespace fs = std::filesystem;
using testkit::ScopedChdir;
using testkit::ScopedEnv;
using testkit::TempDir;
using testkit::writeFile;

TEST(ExpandPath, ReplacesPlaceholdersFromTheEnvironment) {
  ScopedEnv home("HOME", "/home/u");
  ScopedEnv user("USER", "u");
  // Set to a value that must not appear: {CWD} gives "" without reading the environment.
  ScopedEnv cwd("CWD", "/not/used");
  ScopedEnv xdg("XDG_RUNTIME_DIR", std::nullopt);
  ScopedEnv plan9("PLAN9", "/opt/plan9");
  ScopedEnv tricky("TRICKY", "{HOME}$1\\0");
  ScopedEnv underscore("_", "under");
  ScopedEnv empty("EMPTY_VAR", "");
  struct Case {
    const char* in;
    const char* out;
  };
  // In "{{HOME}}" the pattern needs a letter or '_' after the brace, so the match starts at the
  // second brace and the outer pair is copied: {/home/u}. The "{_9}{A_B_C}" row needs both names
  // to be unset where the tests run.
  const Case cases[] = {
      {"", ""},
      {"/usr/bin", "/usr/bin"},
      {"{HOME}/.cache", "/home/u/.cache"},
      {"{CWD}", ""},
      {"{CWD}/out", "/out"},
      {"{XDG_RUNTIME_DIR}/bus", "/bus"},
      {"{EMPTY_VAR}/x", "/x"},
      {"{PLAN9}/bin", "/opt/plan9/bin"},
      {"{home}", "{home}"},
      {"{}", "{}"},
      {"{1X}", "{1X}"},
      {"{A-B}", "{A-B}"},
      {"{ HOME }", "{ HOME }"},
      {"{HOME", "{HOME"},
      {"~/x", "~/x"},
      {"$HOME/x", "$HOME/x"},
      {"{{HOME}}", "{/home/u}"},
      {"${HOME}", "$/home/u"},
      {"{HOME}{USER}", "/home/uu"},
      {"{USER}-{USER}/{HOME}", "u-u//home/u"},
      {"{TRICKY}", "{HOME}$1\\0"},  // inserted verbatim, never scanned again
      {"{_}", "under"},
      {"{_9}{A_B_C}", ""},
      {"{HOME}\xC3\xA9{USER}", "/home/u\xC3\xA9u"},
  };
  for (const Case& c : cases) EXPECT_EQ(expandPath(c.in), c.out) << c.in;
}

TEST(ExpandPath, HomeUnsetOrEmptyGivesNothing) {
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv home("HOME", value);
    EXPECT_EQ(expandPath("{HOME}/.cache"), "/.cache");
  }
}

TEST(PlaceholderValue, TakesHomeFromItsArgument) {
  ScopedEnv home("HOME", "/from/env");
  EXPECT_EQ(placeholderValue("{HOME}", "/given"), "/given");
  EXPECT_EQ(placeholderValue("{CWD}", "/given"), "");
}

// A temporary PATH directory holding a `namespace` shell script.
class Namespace : public ::testing::Test {
 protected:
  // The system directories stay on PATH because stubs inherit it and may need programs such as
  // sleep.
  Namespace()
      : bin_(dir_ / "bin"),
        path_("PATH", bin_ + ":/usr/bin:/bin"),
        ns_("NAMESPACE", std::nullopt),
        user_("USER", "u") {
    fs::create_directories(bin_);
  }

  static std::string sh(std::string_view body) { return "#!/bin/sh\n" + std::string(body) + "\n"; }
  void stub(const std::string& dir, std::string_view body) {
    writeFile(dir + "/namespace", sh(body), 0755);
  }
  // How many times a stub that appends to the log has run.
  int runs() const {
    // No log file means no stub has run yet, so a failed read counts as 0.
    Result<std::string> log = readFile(dir_ / "runs");
    return log ? static_cast<int>(std::count(log->begin(), log->end(), '\n')) : 0;
  }
  std::string logRun() const { return "echo run >> " + (dir_ / "runs") + "\n"; }

  // Members are initialised in this order: bin_ is built from dir_ and path_ from bin_, so dir_
  // has to stay first.
  TempDir dir_;
  const std::string bin_;
  ScopedEnv path_;
  ScopedEnv ns_;
  ScopedEnv user_;
};

TEST_F(Namespace, UsesTheCommandOnlyWhenTheVariableIsEmpty) {
  stub(bin_, logRun() + "echo /from/command");
  {
    ScopedEnv ns("NAMESPACE", "/from/env");
    EXPECT_EQ(expandPath("{NAMESPACE}/acme"), "/from/env/acme");
    EXPECT_EQ(runs(), 0);
  }
  ScopedEnv ns("NAMESPACE", "");
  EXPECT_EQ(expandPath("{NAMESPACE}/acme"), "/from/command/acme");
  EXPECT_EQ(runs(), 1);
  // Nothing is remembered: every placeholder runs the command again.
  EXPECT_EQ(expandPath("{NAMESPACE}:{NAMESPACE}"), "/from/command:/from/command");
  // One earlier run plus one for each of the two placeholders: 1 + 2 = 3.
  EXPECT_EQ(runs(), 3);
}

TEST_F(Namespace, OutputTrimmedOrFallback) {
  struct Case {
    const char* what;
    std::string script;
    const char* want;
  };
  // In the second row the tail loses \f, \v, U+0085, U+2028, U+3000, \n and \r in turn and stops
  // at 'c'; the inner \n is never at an end. Empty output with exit status 0 is a valid answer and
  // gives "", not the fallback.
  const Case cases[] = {
      {"line break", sh("echo /tmp/ns.u.:1"), "/tmp/ns.u.:1"},
      {"unicode white space at both ends, inner line break kept",
       sh(R"(printf ' \302\240\t/a b\n/c\r\n\343\200\200\342\200\250\302\205\v\f')"), "/a b\n/c"},
      {"a lone byte that only ends a space character is kept", sh(R"(printf '/a\205')"), "/a\x85"},
      {"prints nothing", sh("exit 0"), ""},
      {"only white space", sh("printf ' \\n\\t'"), ""},
      {"standard error is dropped", sh("echo noise >&2; echo /ns"), "/ns"},
      {"non-zero exit", sh("echo /ignored; exit 1"), "/tmp/ns.u.:0"},
      {"killed by a signal", sh("echo /ignored; kill -9 $$"), "/tmp/ns.u.:0"},
      {"cannot be started", "#!/nonexistent/interpreter\n", "/tmp/ns.u.:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(bin_ + "/namespace", c.script, 0755);
    EXPECT_EQ(expandPath("{NAMESPACE}"), c.want);
  }
}

TEST_F(Namespace, FallbackNamesTheUser) {
  stub(bin_, "exit 3");
  EXPECT_EQ(expandPath("{NAMESPACE}"), "/tmp/ns.u.:0");
  ScopedEnv noUser("USER", std::nullopt);
  EXPECT_EQ(expandPath("{NAMESPACE}"), "/tmp/ns..:0");
}

TEST_F(Namespace, MissingOrRelativeCommandIsNotRun) {
  ScopedChdir cwd(dir_.path());
  stub(dir_.path(), logRun() + "echo /relative");  // ./namespace
  struct Case {
    const char* what;
    std::string path;
  };
  // No stub is in bin_, so a hit can come from the current directory, which the "." and empty
  // entries name directly and the "../" entry reaches by going up and back in.
  const Case cases[] = {
      {"not on PATH", bin_ + ":/usr/bin:/bin"},
      {"dot entry", ".:" + bin_},
      {"empty entry", ":" + bin_},
      {"relative entry", "../" + fs::path(dir_.path()).filename().string() + ":" + bin_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv path("PATH", c.path);
    EXPECT_EQ(expandPath("{NAMESPACE}"), "/tmp/ns.u.:0");
  }
  // The fallback text alone would not reveal a script that ran and had its output dropped.
  EXPECT_EQ(runs(), 0);
}

// The bound only catches a wait without limit.
TEST_F(Namespace, HangingCommandIsKilledAndFallsBack) {
  // exec turns the shell itself into the sleeper, so there is one process to kill. The text
  // printed before the hang must not be used.
  stub(bin_, "echo /partial; exec sleep 600");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(expandPath("{NAMESPACE}"), "/tmp/ns.u.:0");
  // 5 + 25 = 30 seconds, far below the 600 the script would sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kNamespaceTimeout + std::chrono::seconds(25));
}

}  // namespace
}  // namespace tessgate::profile
