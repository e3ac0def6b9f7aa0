// tessgate-doctor as a user runs it: the real binary and the real launcher,
// a temporary HOME, working directory and TMPDIR, PATH with the built
// programs first.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/io.h"
#include "json/read.h"
#include "profile/profile.h"

namespace tessgate {
namespace {

namespace fs = std::filesystem;

// Starts the built tessgate-doctor in a forked child and judges what it prints and how it exits. A
// test writes YAML into a temporary home with writeProfile, calls doctor, and looks through the
// returned Ran with hasLine and lastLine. SetUp creates the directory tree that holds the
// profiles, the child's working directory and its TMPDIR, and TearDown deletes it. path_ and
// withHome_ are read on each run, so a test changes them before calling doctor. serverError
// instead loads a profile inside the test process, to get the message that the report has to
// repeat.
struct Ran {
  std::string out, err;
  int status = -1;  // exit status; -1 when it did not exit
};

// The match is anchored at the start of a line but open at its end, so callers can leave out text
// that varies, such as a system error after "cat: ". Empty text has no lines and gives false.
bool hasLine(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) return true;
  }
  return false;
}

std::string lastLine(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  // Without a line feed rfind gives npos, and npos + 1 wraps to 0, so a single line comes back
  // whole; "a\nb\n\n" is trimmed to "a\nb" and gives "b".
  return trimmed.substr(trimmed.rfind('\n') + 1);
}

class DoctorTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessgate-doctor-e2e-XXXXXX";
    // mkdtemp replaces the X's in tmpl itself, which is why the array is writable and root_ is
    // copied from it only afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(home() + "/.config/tessary/sandbox");
    fs::create_directories(work());
    fs::create_directories(tmp());
    path_ = TESSGATE_BIN_DIR ":/usr/bin:/bin";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string home() const { return root_ + "/home"; }
  std::string work() const { return root_ + "/work"; }
  std::string tmp() const { return root_ + "/tmp"; }

  void writeProfile(const std::string& name, const std::string& yaml) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a doctor run can open the file.
    std::ofstream(home() + "/.config/tessary/sandbox/" + name + ".yaml") << yaml;
  }

  // The child's output goes to two files under root_ that are read only after waitpid, so a long
  // report cannot block the child as a full pipe would.
  Ran doctor(const std::vector<std::string>& args) {
    Ran r;
    const std::string out = root_ + "/out", err = root_ + "/err";
    // The whole environment of the child is listed here and nothing is inherited from the test
    // process; that is what makes DOCTOR_UNSET surely unset.
    std::vector<std::string> env = {"PATH=" + path_, "TMPDIR=" + tmp(), "USER=tester"};
    if (withHome_) env.push_back("HOME=" + home());
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // Status 126 stands for a failed set-up and 127 for a failed execve; no test expects either.
      // _exit skips the exit handlers and stream buffers that the fork copied from the test
      // process.
      if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 ||
          ::chdir(work().c_str()) != 0) {
        ::_exit(126);
      }
      std::vector<char*> argv = {const_cast<char*>("tessgate-doctor")};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (std::string& v : env) envp.push_back(v.data());
      envp.push_back(nullptr);
      ::execve(TESSGATE_BIN_DIR "/tessgate-doctor", argv.data(), envp.data());
      ::_exit(127);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    r.out = readFile(out).value_or("");
    r.err = readFile(err).value_or("");
    return r;
  }

  // What the server's loader says about `name` in this HOME and directory.
  std::string serverError(const std::string& name) {
    // The loader runs in this process, so its HOME and current directory have to be switched to
    // the ones the doctor gets, and both are put back before the expectation below.
    const std::string savedHome = getenv("HOME") ? getenv("HOME") : "";
    const fs::path savedDir = fs::current_path();
    ::setenv("HOME", home().c_str(), 1);
    fs::current_path(work());
    Result<profile::SandboxConfig> loaded = profile::loadSandboxConfig(name);
    fs::current_path(savedDir);
    ::setenv("HOME", savedHome.c_str(), 1);
    EXPECT_FALSE(loaded) << name;
    return loaded ? "" : loaded.error().message;
  }

  bool emptyDir(const std::string& dir) const {
    // A missing directory counts as empty: SetUp does not create .cache/tessary/exec, and a run
    // that fails early may not either.
    return !fs::exists(dir) || fs::is_empty(dir);
  }

  std::string root_, path_;
  bool withHome_ = true;
};

// Grants the system directories, /etc, /dev/null and the workspace, but no network and nothing
// else of the temporary tree, so that bash starts while all three canaries are refused.
const char kGoodProfile[] =
    "filesystem:\n"
    "  rox: [/usr, /bin, /lib, /lib64]\n"
    "  ro: [/etc]\n"
    "  rw: [/dev/null, '{CWD}/']\n"
    "env: [HOME, PATH]\n";

TEST_F(DoctorTest, GoodProfileRunsAndTheCanariesAreDenied) {
  writeProfile("tessgate", kGoodProfile);
  const Ran r = doctor({});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(lastLine(r.out), "verdict: OK — the profile loads and bash runs under it");
  EXPECT_TRUE(hasLine(r.out, "  file     " + home() + "/.config/tessary/sandbox/tessgate.yaml"))
      << r.out;
  EXPECT_TRUE(hasLine(r.out, "  allowed  true ")) << r.out;
  EXPECT_TRUE(hasLine(r.out, "  allowed  bash -c 'echo ok'         exit status 0: ok")) << r.out;
  EXPECT_TRUE(hasLine(r.out, "  denied   read outside the grants   exit status 1: cat: ")) << r.out;
  EXPECT_TRUE(hasLine(r.out, "  denied   write outside the grants  exit status 1: ")) << r.out;
  EXPECT_TRUE(hasLine(r.out, "  denied   TCP connect to 127.0.0.1  exit status 1: ")) << r.out;
  EXPECT_EQ(r.out.find("(expected"), std::string::npos) << r.out;
  // The workspace of the command line is a pattern; the real one and the
  // canary directory are gone.
  EXPECT_TRUE(hasLine(r.out, "  kept     rw: {CWD}/ -> " + home() +
                                 "/.cache/tessary/exec/tessgate-N/ (a directory)"))
      << r.out;
  EXPECT_TRUE(emptyDir(home() + "/.cache/tessary/exec"));
  EXPECT_TRUE(emptyDir(tmp()));
  EXPECT_EQ(r.err, "");
}

// The canaries report what got through, not just what was refused: when
// every place for a canary is granted, and the network too, all three are
// allowed.
TEST_F(DoctorTest, CanariesSeeWhatTheGrantsAllow) {
  writeProfile("open",
               "filesystem:\n"
               "  rwx: [/]\n"
               "network:\n"
               "  unrestricted: true\n");
  const Ran r = doctor({"open"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(hasLine(r.out, "  allowed  read under a grant")) << r.out;
  EXPECT_TRUE(hasLine(r.out, "  allowed  write under a write grant")) << r.out;
  EXPECT_TRUE(hasLine(r.out, "  allowed  TCP connect to 127.0.0.1  exit status 0")) << r.out;
  EXPECT_EQ(r.out.find("(expected"), std::string::npos) << r.out;
  EXPECT_TRUE(hasLine(r.out, "  warning: write access to / (the whole file system)")) << r.out;
  EXPECT_TRUE(hasLine(r.out, "  warning: network.unrestricted is true")) << r.out;
  EXPECT_TRUE(emptyDir(tmp()));
}

TEST_F(DoctorTest, DroppedEntriesAndIgnoredKeysAreExplained) {
  writeProfile("typos",
               "filesystem:\n"
               "  rox: [/usr, /bin, /lib, /lib64, '{CWD}', /no/such/path, '/usr, /bin']\n"
               "  RW: [/dev/null]\n"
               "comment: hello\n"
               "env: [HOME, LANG=C, DOCTOR_UNSET]\n");
  const Ran r = doctor({"typos"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The line numbers count from 1 in the YAML above, where RW is on the third line and comment on
  // the fourth. The quotes make '/usr, /bin' one list entry, so it is looked up as a single path
  // and fails.
  const std::vector<std::string> lines = {
      "  ignored  line 3: unknown key \"filesystem.RW\" (keys are lower case: \"rw\")",
      "  ignored  line 4: unknown key \"comment\"",
      "  dropped  rox: {CWD}: \"{CWD}\" alone expands to nothing; \"{CWD}/\" grants the working "
      "directory",
      "  dropped  rox: /no/such/path: stat /no/such/path: no such file or directory",
      "  dropped  rox: /usr, /bin: stat /usr, /bin: no such file or directory",
      "           note: holds a comma",
      "  kept     HOME: always passed",
      "  dropped  LANG=C: NAME=value names no variable",
      "  dropped  DOCTOR_UNSET: unset here",
  };
  for (const std::string& line : lines) EXPECT_TRUE(hasLine(r.out, line)) << line << "\n" << r.out;
  // What is left of the seven rox entries and three env entries: four paths and HOME. A dropped or
  // ignored entry must leave no flag behind.
  EXPECT_TRUE(hasLine(r.out, "  " TESSGATE_BIN_DIR "/landrun --rox /usr --rox /bin --rox /lib "
                             "--rox /lib64 --env HOME -- bash -c <CODE>"))
      << r.out;
}

TEST_F(DoctorTest, ProfilesTheServerRefuses) {
  writeProfile("broken", "cwd: a\ncwd: b\nfilesystem:\n  ro: /usr\n");
  const std::string names[] = {"broken", "missing", "../etc", "a.b"};
  for (const std::string& name : names) {
    // Taking the text from the loader keeps the test right when a message is reworded, and fails
    // it when the doctor's differs.
    const std::string expected = serverError(name);
    const Ran r = doctor({name});
    EXPECT_EQ(r.status, 1) << name << "\n" << r.out;
    // A message can have several lines. The first goes into the verdict and the error line; the
    // loop below reads on from the same stream and wants each further line in full, indented by
    // eleven spaces.
    std::istringstream lines(expected);
    std::string first;
    std::getline(lines, first);
    EXPECT_EQ(lastLine(r.out), "verdict: FAIL — the profile does not load: " + first) << r.out;
    EXPECT_TRUE(hasLine(r.out, "  error    " + first)) << r.out;
    for (std::string line; std::getline(lines, line);) {
      EXPECT_NE(r.out.find("\n           " + line + "\n"), std::string::npos) << line << r.out;
    }
  }
}

// Calls that fail after the profile loads, each with the server's error, in
// the server's order: home and workspace, then the launcher lookup, then
// entering the working directory.
TEST_F(DoctorTest, CallsTheServerCannotRun) {
  const std::string noLandrun = "exec: \"landrun\": executable file not found in $PATH";
  struct Case {
    std::string profile;
    bool withHome, withLandrun;
    std::string verdict;
  };
  // The third and fourth rows pin the order of the checks: with a bad cwd and no launcher the
  // launcher is reported, and with HOME missing as well, the home directory is.
  const Case cases[] = {
      {kGoodProfile, true, false, "landrun not found: " + noLandrun},
      {"cwd: /no/such/dir\n", true, true,
       "execution failed: chdir /no/such/dir: no such file or directory"},
      {"cwd: /no/such/dir\n", true, false, "landrun not found: " + noLandrun},
      {"cwd: /no/such/dir\n", false, false, "failed to get home dir: $HOME is not defined"},
      {kGoodProfile, false, true, "failed to get home dir: $HOME is not defined"},
  };
  fs::create_directories(work() + "/cfg/sandbox");
  for (const Case& c : cases) {
    // Without HOME the server falls back to the local profile.
    std::ofstream(work() + "/cfg/sandbox/tessgate.yaml") << c.profile;
    writeProfile("tessgate", c.profile);
    // The launcher is hidden by leaving the build directory out of PATH, which works as long as
    // /usr/bin and /bin hold no landrun.
    path_ = c.withLandrun ? TESSGATE_BIN_DIR ":/usr/bin:/bin" : "/usr/bin:/bin";
    withHome_ = c.withHome;
    const Ran r = doctor({});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(lastLine(r.out), "verdict: FAIL — " + c.verdict) << r.out;
    EXPECT_TRUE(emptyDir(home() + "/.cache/tessary/exec"));
  }
}

TEST_F(DoctorTest, BashWithoutItsLibrariesDoesNotRun) {
  // bash itself lies under the grant but the libraries it is linked to do not, so it cannot start.
  writeProfile("tessgate", "filesystem:\n  rox: [/usr/bin]\n");
  const Ran r = doctor({});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(hasLine(r.out, "  denied   bash -c 'echo ok'")) << r.out;
  // With no shell to run them the canaries have no result, and must show as not run instead of
  // denied, which would look like a working sandbox.
  EXPECT_TRUE(hasLine(r.out, "  not run  read outside the grants   bash does not run")) << r.out;
  EXPECT_TRUE(lastLine(r.out).starts_with("verdict: FAIL — bash does not run under this profile: "))
      << r.out;
}

TEST_F(DoctorTest, JsonCarriesTheSameVerdict) {
  writeProfile("good", kGoodProfile);
  writeProfile("nolib", "filesystem:\n  rox: [/usr/bin]\n");
  writeProfile("broken", "filesystem: [\n");
  for (const std::string name : {"good", "nolib", "broken"}) {
    const Ran text = doctor({name});
    const Ran js = doctor({"--json", name});
    EXPECT_EQ(js.status, text.status) << name;
    Result<json::Value> v = json::readValue(js.out);
    ASSERT_TRUE(v) << v.error().message << "\n" << js.out;
    const json::Value::Map& top = *v->map();
    const json::Value::Map& verdict = *top.at("verdict").map();
    EXPECT_EQ(*verdict.at("ok").boolean(), text.status == 0) << name;
    EXPECT_EQ("verdict: " + *verdict.at("text").string(), lastLine(text.out)) << name;
    EXPECT_EQ(*top.at("profile").map()->at("loads").boolean(), name != "broken");
    if (name == "broken") continue;
    const json::Value::List& checks = *top.at("checks").list();
    // Guards the index 1 below, where the bash check is expected.
    ASSERT_GE(checks.size(), 2U);
    const json::Value::Map& bash = *checks[1].map();
    EXPECT_EQ(*bash.at("name").string(), "bash -c 'echo ok'");
    EXPECT_EQ(*bash.at("outcome").string(), name == "good" ? "allowed" : "denied");
    const json::Value::List& argv = *top.at("command_line").list();
    EXPECT_EQ(*argv.back().string(), "<CODE>");
  }
}

TEST_F(DoctorTest, Usage) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // a part of each; "" for empty
  };
  const Case cases[] = {
      {{"--help"}, 0, "usage: tessgate-doctor [--json] [PROFILE]", ""},
      {{"--bogus"}, 2, "", "tessgate-doctor: unknown option --bogus"},
      {{"a", "b"}, 2, "", "tessgate-doctor: one profile at a time"},
  };
  for (const Case& c : cases) {
    const Ran r = doctor(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    // An empty expectation means that the stream itself is empty. This has to be tested apart,
    // because find("") succeeds at 0 on any text and the two checks below would pass.
    if (c.out.empty()) {
      EXPECT_EQ(r.out, "") << c.args[0];
    }
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "") << c.args[0];
    }
    EXPECT_NE(r.out.find(c.out), std::string::npos) << c.args[0];
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args[0];
  }
}

}  // namespace
}  // namespace tessgate
