// executeCode in-process, with the real launcher where the sandbox matters and
// a recording stand-in where the test is about the command line we build.
#include "runner/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/testkit.h"
#include "screen/screen.h"

namespace tessgate::runner {
namespace {

namespace fs = std::filesystem;

using testkit::lines;
using testkit::slurp;

// A temporary HOME with a profile directory, a bin directory that is the
// whole PATH (plus the system's for bash), and helpers to write profiles.
class RunnerTest : public testing::Test {
 protected:
  void SetUp() override {
    screen::startup();
    // mkdtemp writes the chosen name into this buffer, so it has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/tessgate-runner-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ + "/home";
    bin_ = root_ + "/bin";
    // Profiles are written here through ofstream, which does not create missing directories.
    fs::create_directories(home_ + "/.config/tessary/sandbox");
    fs::create_directories(bin_);
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("NAMESPACE");
    ::chdir(root_.c_str());
  }
  void TearDown() override {
    ::chdir("/");
    // With an error code the cleanup calls report trouble instead of throwing out of TearDown.
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  // The link puts the built launcher on PATH under the name executeCode looks up; the system
  // directories follow so that bash can be found.
  void useRealLauncher() {
    fs::create_symlink(std::string(TESSGATE_BIN_DIR) + "/landrun", bin_ + "/landrun");
    ::setenv("PATH", (bin_ + ":/usr/bin:/bin").c_str(), 1);
  }
  // The copied script logs what it was given to fake.log, so tests can read the command line, and
  // a missing log shows that no launcher ran.
  void useFakeLauncher() {
    fs::copy_file(std::string(TESSGATE_SOURCE_DIR) + "/tests/fake/fake-landrun", bin_ + "/landrun");
    ::setenv("PATH", (bin_ + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("FAKE_LANDRUN_LOG", (root_ + "/fake.log").c_str(), 1);
  }
  void writeProfile(const std::string& name, const std::string& yaml) {
    // The temporary stream closes at the end of the statement, so the profile is on disk before
    // executeCode reads it.
    std::ofstream(home_ + "/.config/tessary/sandbox/" + name + ".yaml") << yaml;
  }
  // Enough for bash and coreutils, plus the workspace.
  void writeWorkingProfile(const std::string& name = "tessgate", const std::string& cwd = "") {
    // Without a cwd argument the key is left out and the run gets a temporary workspace. '{CWD}/'
    // is quoted because a bare { would open a YAML mapping. The default name "tessgate" is the
    // profile that an empty sandbox name selects.
    writeProfile(name, (cwd.empty() ? "" : "cwd: " + cwd + "\n") +
                           "filesystem:\n"
                           "  rox: [/usr, /bin, /lib, /lib64, /etc]\n"
                           "  rw: ['{CWD}/', /dev/null]\n"
                           "env: [PATH, HOME]\n");
  }
  std::string logFile(const std::string& name) const {
    return home_ + "/.local/state/tessgate/" + name;
  }
  // A missing directory gives an empty list through the error code, so an empty result means
  // either that the workspaces were removed or that none was made.
  std::vector<std::string> workspaces() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home_ + "/.cache/tessary/exec", ec)) {
      out.push_back(e.path());
    }
    return out;
  }

  std::string root_, home_, bin_;
};

TEST_F(RunnerTest, RunsInTheSandboxAndRecordsTheRun) {
  useRealLauncher();
  writeWorkingProfile();
  ExecResult r = executeCode("echo hello; echo err >&2; echo again", "bash", 10, "");
  ASSERT_FALSE(r.error) << r.error->message;
  EXPECT_EQ(r.output, "hello\nerr\nagain\n");  // one pipe: interleaved as written
  const std::vector<std::string> exec = lines(slurp(logFile("executions.jsonl")));
  ASSERT_EQ(exec.size(), 1U);
  EXPECT_NE(exec[0].find("\"language\":\"bash\""), std::string::npos);
  // The closing brace pins output_size as the last key, so a successful record carries no error.
  // 16 is 6 + 4 + 6 bytes for "hello", "err" and "again" with their newlines.
  EXPECT_NE(exec[0].find("\"success\":true,\"output_size\":16}"), std::string::npos) << exec[0];
  EXPECT_TRUE(workspaces().empty());
}

TEST_F(RunnerTest, FailedRunReturnsOutputAndExitStatus) {
  useRealLauncher();
  writeWorkingProfile();
  // An empty language is accepted like "bash", and the profile is named outright here instead of
  // by default.
  ExecResult r = executeCode("printf x; exit 2", "", 10, "tessgate");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message, "execution failed: exit status 2\nOutput: x");
  EXPECT_EQ(r.output, "x");
  const std::string exec = slurp(logFile("executions.jsonl"));
  EXPECT_NE(exec.find("\"success\":false,\"output_size\":1,\"error\":\"exit status 2\"}"),
            std::string::npos) << exec;
}

TEST_F(RunnerTest, SandboxDeniesWhatTheProfileDoesNotGrant) {
  useRealLauncher();
  writeWorkingProfile();
  // The file lies directly in root_, which the profile does not grant, while cat itself is
  // reachable through /usr and /bin.
  std::ofstream(root_ + "/secret") << "s3cret";
  ExecResult r = executeCode("cat " + root_ + "/secret", "bash", 10, "");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.output.find("s3cret"), std::string::npos);
  // The first letter is left out so that either case of it matches.
  EXPECT_NE(r.output.find("ermission denied"), std::string::npos) << r.output;
}

TEST_F(RunnerTest, TimeoutDropsOutputAndWritesTheSecurityEvent) {
  useRealLauncher();
  writeWorkingProfile();
  const auto t0 = std::chrono::steady_clock::now();
  ExecResult r = executeCode("echo started; sleep 5", "bash", 1, "");
  // Four seconds lies between the 1-second deadline and the 5-second sleep, so a call that waited
  // for the sleep would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message, "execution timeout after 1 seconds");
  EXPECT_EQ(r.output, "");
  const std::string exec = slurp(logFile("executions.jsonl"));
  // The size 8 is "started" plus its newline: the record still counts output that the caller does
  // not get.
  EXPECT_NE(exec.find("\"success\":false,\"output_size\":8,\"error\":\"execution timeout after 1 seconds\"}"),
            std::string::npos) << exec;
  const std::string sec = slurp(logFile("security.jsonl"));
  EXPECT_NE(sec.find("\"event_type\":\"timeout\",\"language\":\"bash\",\"details\":\"timeout after 1 seconds\"}"),
            std::string::npos) << sec;
  EXPECT_TRUE(workspaces().empty());
}

TEST_F(RunnerTest, OutputCapKeepsTheFirstTenMebibytes) {
  useRealLauncher();
  writeWorkingProfile();
  struct Case {
    int64_t bytes;
    bool marked;
  };
  // The two sizes sit on either side of the limit: exactly 10 MiB passes unmarked, and one byte
  // more is cut and marked.
  for (const Case c : {Case{kOutputLimit, false}, Case{kOutputLimit + 1, true}}) {
    // head stops at the exact count and ends the pipeline. bash reports the status of the last
    // command, so yes being cut off does not make the run fail.
    ExecResult r = executeCode("yes aaaaaaaaaaaaaaa | tr -d '\\n' | head -c " + std::to_string(c.bytes),
                               "bash", 30, "");
    ASSERT_FALSE(r.error) << r.error->message;
    std::string expected(static_cast<size_t>(kOutputLimit), 'a');
    if (c.marked) expected += kTruncationMarker;
    EXPECT_EQ(r.output.size(), expected.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 10 MiB.
    EXPECT_TRUE(r.output == expected);
  }
  const std::vector<std::string> exec = lines(slurp(logFile("executions.jsonl")));
  ASSERT_EQ(exec.size(), 2U);
  EXPECT_NE(exec[0].find("\"output_size\":10485760}"), std::string::npos);
  // 10485787 is the limit of 10485760 plus the 27 bytes of the marker.
  EXPECT_NE(exec[1].find("\"output_size\":10485787}"), std::string::npos);
}

TEST_F(RunnerTest, WorkspaceIsGrantedThenGoneAndPlantedLinksDoNotReachOutside) {
  useRealLauncher();
  writeWorkingProfile();
  const std::string outside = root_ + "/outside";
  fs::create_directories(outside);
  std::ofstream(outside + "/keep") << "k";
  // Leaves what makes removal hard: directories with mode 000, which must be opened up before they
  // can be emptied, and links to a directory and a file outside, which must be unlinked and not
  // followed.
  ExecResult r = executeCode(
      "pwd; echo data > f; mkdir -p locked/deep && touch locked/deep/x && chmod 000 locked/deep locked;"
      " ln -s " + outside + " link; ln -s " + outside + "/keep filelink",
      "bash", 10, "");
  ASSERT_FALSE(r.error) << r.error->message;
  // The first output line comes from pwd and shows that the snippet ran inside the workspace.
  EXPECT_TRUE(r.output.starts_with(home_ + "/.cache/tessary/exec/tessgate-")) << r.output;
  EXPECT_TRUE(workspaces().empty());
  EXPECT_TRUE(fs::exists(outside + "/keep"));
  EXPECT_EQ(slurp(outside + "/keep"), "k");
  // The parent of the workspaces must be open to its owner alone, mode 0700.
  EXPECT_EQ(fs::status(home_ + "/.cache/tessary/exec").permissions() & fs::perms::all,
            fs::perms::owner_all);
}

TEST_F(RunnerTest, NoProcessOfTheCallSurvivesIt) {
  useRealLauncher();
  // The pid files live outside the workspace, which is gone by the time they are read, and so need
  // their own rw grant.
  const std::string pids = root_ + "/pids";
  fs::create_directories(pids);
  writeProfile("tessgate",
               "filesystem:\n"
               "  rox: [/usr, /bin, /lib, /lib64, /etc]\n"
               "  rw: ['{CWD}/', /dev/null, " + pids + "]\n"
               "env: [PATH, HOME]\n");
  // Each snippet leaves a sleeper behind in its own way and writes its pid
  // where the test can read it after the call.
  const char* snippets[] = {
      "sleep 300 & echo $! > PIDS/bg",                          // holds the output pipe
      "(setsid sleep 300 & echo $! > PIDS/setsid)",              // new session, reparented
      "nohup sleep 300 >/dev/null 2>&1 & echo $! > PIDS/nohup",  // pipe released at once
      "(sleep 300 </dev/null >/dev/null 2>&1 & echo $! > PIDS/orphan) ; exit 0",
  };
  for (std::string code : snippets) {
    // Replaces the first "PIDS" only, so a snippet must contain it exactly once; without it,
    // replace would throw.
    code.replace(code.find("PIDS"), 4, pids);
    SCOPED_TRACE(code);
    const auto t0 = std::chrono::steady_clock::now();
    ExecResult r = executeCode(code, "bash", 2, "");
    // Eight seconds leaves slack over the 2-second limit yet is far below the sleepers' 300.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
    // Both a normal end and a timeout are accepted, as a sleeper may or may not hold the output
    // pipe; other errors fail the test.
    if (r.error) {
      EXPECT_EQ(r.error->message, "execution timeout after 2 seconds");
    }
  }
  int checked = 0;
  for (const auto& e : fs::directory_iterator(pids)) {
    const pid_t pid = std::atoi(slurp(e.path()).c_str());
    // An empty or garbled file reads as 0, and kill(0, 0) would probe the test's own process group
    // instead of the sleeper.
    ASSERT_GT(pid, 0) << e.path();
    // Signal 0 sends nothing and only asks whether the pid exists. A dead but unreaped process
    // still exists, so the sleeper must also have been reaped.
    EXPECT_NE(::kill(pid, 0), 0) << e.path().filename() << ": pid " << pid << " survived the call";
    ++checked;
  }
  // Each snippet writes a file of its own, so this fails if one of them never recorded a pid and
  // the loop had nothing to check.
  EXPECT_EQ(checked, 4);
}

TEST_F(RunnerTest, FailuresBeforeTheRun) {
  useRealLauncher();
  writeWorkingProfile();
  // The directory is never created, so this profile loads and the failure comes only when the run
  // changes into it.
  writeProfile("missingdir", "cwd: " + root_ + "/nope\n");
  // A list where a string belongs makes the profile fail to decode.
  writeProfile("bad", "cwd: [x]\n");

  struct Case {
    std::string code, language, sandbox, error;
  };
  // "Bash" is refused because the language comparison is case-sensitive.
  const Case cases[] = {
      {"echo hi", "Bash", "", "unsupported language: Bash (only bash supported)"},
      {"echo hi", "bash", "../etc", "invalid sandbox name: ../etc"},
      {"echo hi", "bash", "missingdir",
       "execution failed: chdir " + root_ + "/nope: no such file or directory\nOutput: "},
  };
  for (const Case& c : cases) {
    ExecResult r = executeCode(c.code, c.language, 5, c.sandbox);
    ASSERT_TRUE(r.error) << c.error;
    EXPECT_EQ(r.error->message, c.error);
    EXPECT_EQ(r.output, "");
  }
  // Kept out of the table because only the start of this message is checked.
  ExecResult bad = executeCode("echo hi", "bash", 5, "bad");
  ASSERT_TRUE(bad.error);
  EXPECT_TRUE(bad.error->message.starts_with("failed to parse sandbox config: ")) << bad.error->message;

  // Only the chdir failure was a run; the others write no execution record.
  const std::vector<std::string> exec = lines(slurp(logFile("executions.jsonl")));
  ASSERT_EQ(exec.size(), 1U);
  EXPECT_NE(exec[0].find("\"output_size\":0,\"error\":\"chdir " + root_ + "/nope: no such file or directory\"}"),
            std::string::npos) << exec[0];
  EXPECT_TRUE(workspaces().empty());  // the unsupported language's workspace was removed
}

TEST_F(RunnerTest, ScreeningRefusalIsRecordedAndNothingElseHappens) {
  useFakeLauncher();
  // The profile does not exist, so getting the screening error and not a loading error shows that
  // screening comes first.
  ExecResult r = executeCode("rm -rf /", "bash", 5, "no-such-profile");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message, "dangerous pattern detected");
  const std::string exec = slurp(logFile("executions.jsonl"));
  EXPECT_NE(exec.find("\"success\":false,\"output_size\":0,\"error\":\"dangerous pattern detected\"}"),
            std::string::npos) << exec;
  // No log means the launcher was not started, and no .cache means no workspace was made.
  EXPECT_FALSE(fs::exists(root_ + "/fake.log"));
  EXPECT_FALSE(fs::exists(home_ + "/.cache"));
}

TEST_F(RunnerTest, MissingLauncher) {
  // The profile is valid and bin_ is left empty, so the launcher lookup is the first step that can
  // fail.
  writeWorkingProfile();
  ::setenv("PATH", bin_.c_str(), 1);
  ExecResult r = executeCode("echo hi", "Bash", 5, "");
  ASSERT_TRUE(r.error);
  // Reported in preference to the unsupported language.
  EXPECT_EQ(r.error->message,
            "landrun not found: exec: \"landrun\": executable file not found in $PATH");
  EXPECT_TRUE(workspaces().empty());
}

TEST_F(RunnerTest, UnknownWorkingDirectoryIsRefused) {
  useFakeLauncher();
  writeProfile("here", "cwd: '{CWD}'\nfilesystem:\n  rw: ['{CWD}/']\n");
  // The process then enters this directory and removes it, after which getcwd fails with "no such
  // file or directory".
  fs::create_directories(root_ + "/gone");
  ::chdir((root_ + "/gone").c_str());
  ::rmdir((root_ + "/gone").c_str());
  // The profile's cwd does not expand to an absolute path, so the run needs the server's directory
  // and stops before the launcher starts.
  ExecResult r = executeCode("echo hi", "bash", 5, "here");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message, "failed to get working directory: getwd: no such file or directory");
  EXPECT_FALSE(fs::exists(root_ + "/fake.log"));
}

TEST_F(RunnerTest, CommandLineFollowsTheProfile) {
  useFakeLauncher();
  fs::create_directories(root_ + "/exists");
  ::setenv("LANG", "C.UTF-8", 1);
  ::unsetenv("USER");
  ::unsetenv("TESSGATE_UNSET_VAR");
  ::setenv("TESSGATE_EMPTY_VAR", "", 1);
  // Among the grants, /does/not/exist is missing on disk, the bare {CWD} and {UNSET_PLACEHOLDER}
  // expand to nothing, and {CWD}/{HOME} keeps a literal {HOME} that names no path, so all four are
  // dropped. Among the names, USER stays although unset, the unset and empty variables go, and
  // "LANG=C" goes because no variable has that name.
  writeProfile("cl",
               "cwd: " + root_ + "\n"
               "filesystem:\n"
               "  ro: [/usr, /does/not/exist, '{CWD}', '{HOME}']\n"
               "  rox: ['{CWD}/exists']\n"
               "  rw: ['{CWD}/', '{CWD}/{HOME}']\n"
               "  rwx: ['{UNSET_PLACEHOLDER}']\n"
               "network:\n  unrestricted: yes\n"
               "env: [HOME, LANG, USER, TESSGATE_UNSET_VAR, TESSGATE_EMPTY_VAR, LANG=C, PATH]\n");
  ExecResult r = executeCode("echo 'a b'\necho c", "bash", 5, "cl");
  ASSERT_FALSE(r.error) << r.error->message;
  EXPECT_EQ(r.output, "fake ran\n");
  std::vector<std::string> args, env;
  std::string cwd;
  // The log holds one key=value entry per line; the prefix says which list it belongs to, and the
  // 4 skips it.
  for (const std::string& l : lines(slurp(root_ + "/fake.log"))) {
    if (l.starts_with("arg=")) args.push_back(l.substr(4));
    if (l.starts_with("env=")) env.push_back(l.substr(4));
    if (l.starts_with("cwd=")) cwd = l.substr(4);
  }
  // Grants keep the order ro, rox, rw, rwx, then come the network flag and the names. The two-line
  // snippet is a single argument, which the log shows in bash's $'...' quoting so that it fits on
  // one line.
  const std::vector<std::string> expected = {
      "--ro", "/usr", "--ro", home_, "--rox", root_ + "/exists", "--rw", root_ + "/",
      "--unrestricted-network", "--env", "HOME", "--env", "LANG", "--env", "USER", "--env", "PATH",
      "--", "bash", "-c", "$'echo \\'a b\\'\\necho c'"};
  EXPECT_EQ(args, expected);
  EXPECT_EQ(cwd, root_);
  EXPECT_NE(std::find(env.begin(), env.end(), "PWD=" + root_), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "LANG=C.UTF-8"), env.end());  // whole environment
}

TEST_F(RunnerTest, HugeTimeoutIsClampedNotWrapped) {
  useFakeLauncher();
  writeWorkingProfile();
  // 9223372037 seconds is just above what 64-bit nanoseconds can hold, about 9223372036; 0 and -5
  // take the 30-second default. A wrapped deadline would lie in the past and show up as a timeout
  // error.
  for (int64_t t : {INT64_MAX, int64_t{9223372037}, int64_t{0}, int64_t{-5}}) {
    ExecResult r = executeCode("true", "bash", t, "");
    // The message is streamed only when the expectation fails, which is when an error is present
    // to read.
    EXPECT_FALSE(r.error) << t << ": " << r.error->message;
  }
}

}  // namespace
}  // namespace tessgate::runner
