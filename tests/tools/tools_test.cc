// tools/call through the real server binary: argument handling, replies,
// diagnostics and token records, with a recording stand-in launcher where the
// test is about what the server passes on, and the real one where it runs.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "testing/testkit.h"

namespace tessgate {
namespace {

namespace fs = std::filesystem;

using testkit::lines;
using testkit::slurp;

// The arguments text is pasted in as raw JSON, unquoted and unchecked, so a test can pass null or
// a wrongly typed value as easily as an object. The closing newline ends the message, which lets
// several calls be joined with + into the input of one session.
std::string call(int id, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"execute_code","arguments":)" + arguments +
         "}}\n";
}

// What one server process left behind: stdout split into lines, one reply per line, and stderr as
// a single string so that a check can span several diagnostics. The status is the raw value from
// waitpid and has to go through WEXITSTATUS before it is compared.
struct Session {
  std::vector<std::string> out;
  std::string err;
  int status = -1;
};

// A temporary HOME and working directory; the server runs with a minimal
// environment whose PATH starts with a bin directory holding the launcher.
class ToolCallTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/tessgate-tools-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ + "/home/.config/tessary/sandbox");
    fs::create_directories(root_ + "/bin");
    fs::create_directories(root_ + "/work");
  }
  void TearDown() override {
    // With an error_code, remove_all reports a failure through ec instead of throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Call this or fakeLauncher once per test, before run(): both put their launcher at the same
  // path, and creating the link throws if something is already there.
  void realLauncher() {
    fs::create_symlink(TESSGATE_BIN_DIR "/landrun", root_ + "/bin/landrun");
    writeProfile("tessgate",
                 "filesystem:\n  rox: [/usr, /bin, /lib, /lib64, /etc]\n"
                 "  rw: ['{CWD}/', /dev/null]\nenv: [PATH, HOME]\n");
  }
  void fakeLauncher() {
    fs::copy_file(TESSGATE_SOURCE_DIR "/tests/fake/fake-landrun", root_ + "/bin/landrun");
    writeProfile("tessgate", "");
  }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before any server is started.
  void writeProfile(const std::string& name, const std::string& yaml) {
    std::ofstream(root_ + "/home/.config/tessary/sandbox/" + name + ".yaml") << yaml;
  }
  std::string fakeLog() const { return root_ + "/fake.log"; }
  // The path lies under the HOME that run() sets, so records from successive runs in one test
  // gather in the same place until TearDown.
  std::string stateFile(const std::string& name) const {
    return root_ + "/home/.local/state/tessgate/" + name;
  }

  // Runs one server from start to exit. Input comes from a regular file, so the server meets end
  // of file after the last request and needs no signal to stop. The in, out and err files are
  // rewritten on each call, while the home directory carries over.
  Session run(const std::string& input) {
    Session s;
    const std::string in = root_ + "/in", out = root_ + "/out", err = root_ + "/err";
    std::ofstream(in) << input;
    // These strings are built before the fork and outlive the execve call, since envp only holds
    // pointers into them.
    const std::string home = "HOME=" + root_ + "/home";
    const std::string path = "PATH=" + root_ + "/bin:/usr/bin:/bin";
    const std::string log = "FAKE_LANDRUN_LOG=" + fakeLog();
    const pid_t pid = ::fork();
    if (pid == 0) {
      // From here to execve only the child runs. It leaves through _exit, so it never returns into
      // the test framework or flushes buffers copied from the parent. Status 126 means the setup
      // failed, 127 that the server could not be executed.
      const int i = ::open(in.c_str(), O_RDONLY);
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (i < 0 || o < 0 || e < 0 || ::dup2(i, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 ||
          ::chdir((root_ + "/work").c_str()) != 0) {
        ::_exit(126);
      }
      char* const argv[] = {const_cast<char*>("tessgate"), nullptr};
      char* const envp[] = {const_cast<char*>(home.c_str()), const_cast<char*>(path.c_str()),
                            const_cast<char*>(log.c_str()), const_cast<char*>("USER=tester"),
                            nullptr};
      ::execve(TESSGATE_BIN_DIR "/tessgate", argv, envp);
      ::_exit(127);
    }
    EXPECT_GT(pid, 0);
    // The wait must come before the files are read, otherwise the replies could still be
    // incomplete.
    EXPECT_EQ(::waitpid(pid, &s.status, 0), pid);
    s.out = lines(slurp(out));
    s.err = slurp(err);
    return s;
  }

  std::string root_;
};

TEST_F(ToolCallTest, RunsInTheSandboxAndAnswersWithTheOutput) {
  realLauncher();
  Session s = run(call(3, R"({"code":"echo hi"})") +
                  call(4, R"({"code":"echo '<&>'; printf '\\377'"})") +
                  call(5, R"({"code":"printf x; exit 2"})") +
                  call(6, R"({"code":"RM -RF /"})"));
  ASSERT_EQ(s.out.size(), 4U) << s.err;
  EXPECT_EQ(s.out[0], R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"text":"hi\n","type":"text"}]}})");
  EXPECT_EQ(s.out[1], R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"text":"\u003c\u0026\u003e\n\ufffd","type":"text"}]}})");
  // A failing command still hands back what it printed, appended to the error message.
  EXPECT_EQ(s.out[2], R"({"jsonrpc":"2.0","id":5,"error":{"code":-32000,"message":"execution failed: exit status 2\nOutput: x"}})");
  // The code is in capitals, so this also pins that the pattern is matched without regard to case.
  EXPECT_EQ(s.out[3], R"({"jsonrpc":"2.0","id":6,"error":{"code":-32000,"message":"dangerous pattern detected"}})");
  EXPECT_NE(s.err.find("[tessgate] Tool call: execute_code with args: map[code:echo hi]\n"
                       "[tessgate] Executing bash code (timeout: 30s, sandbox: tessgate)\n"
                       "[tessgate] Execution complete: 3 bytes\n"),
            std::string::npos) << s.err;
  EXPECT_NE(s.err.find("[tessgate] Error: execution failed: exit status 2\nOutput: x\n"),
            std::string::npos) << s.err;
  // Failed and refused calls are reported in replies only; the server itself still ends with
  // status 0.
  EXPECT_EQ(WEXITSTATUS(s.status), 0);
  // Every run, failed or refused, leaves a token record.
  EXPECT_EQ(lines(slurp(stateFile("tokens.jsonl"))).size(), 4U);
}

TEST_F(ToolCallTest, ArgumentDefaultsAndConversions) {
  fakeLauncher();
  struct Case {
    std::string arguments;
    std::string executing;  // the diagnostic that shows what was taken
  };
  // Fractions are cut toward zero (2.9 gives 2, -2.9 gives -2), and an explicit 0 is kept, not
  // replaced by the default. A wrongly typed value falls back to the default. Numbers beyond the
  // 64-bit range become the smallest 64-bit integer, whichever their sign.
  const Case cases[] = {
      {"null", "(timeout: 30s, sandbox: tessgate)"},
      {R"({"timeout":2.9})", "(timeout: 2s, sandbox: tessgate)"},
      {R"({"timeout":-2.9})", "(timeout: -2s, sandbox: tessgate)"},
      {R"({"timeout":"10"})", "(timeout: 30s, sandbox: tessgate)"},
      {R"({"timeout":0})", "(timeout: 0s, sandbox: tessgate)"},
      {R"({"timeout":1e300})", "(timeout: -9223372036854775808s, sandbox: tessgate)"},
      {R"({"timeout":-1e300})", "(timeout: -9223372036854775808s, sandbox: tessgate)"},
      {R"({"sandbox":""})", "(timeout: 30s, sandbox: tessgate)"},
      {R"({"sandbox":7})", "(timeout: 30s, sandbox: tessgate)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    Session s = run(call(1, c.arguments));
    ASSERT_EQ(s.out.size(), 1U) << s.err;
    EXPECT_EQ(s.out[0], R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"fake ran\n","type":"text"}]}})");
    EXPECT_NE(s.err.find("[tessgate] Executing bash code " + c.executing + "\n"), std::string::npos)
        << s.err;
  }
  // A non-string code runs as empty code, and an empty language as bash.
  Session s = run(call(2, R"({"code":42,"language":""})"));
  ASSERT_EQ(s.out.size(), 1U) << s.err;
  // The three lines must follow each other directly: shell, -c, then the empty code as its own
  // argument.
  EXPECT_NE(slurp(fakeLog()).find("arg=bash\narg=-c\narg=''\n"), std::string::npos) << slurp(fakeLog());
}

TEST_F(ToolCallTest, ParamsAndToolNameErrors) {
  fakeLauncher();
  struct Case {
    std::string params;  // the text after "params": (empty: no params key)
    std::string reply;
  };
  const std::string invalid = R"({"code":-32602,"message":"Invalid params"})";
  const std::string notFound = R"({"code":-32601,"message":"Tool not found"})";
  // A wrong type gives Invalid params, and so does a missing params key. Params that are null or
  // lack a name get as far as the tool lookup and fail there instead.
  const Case cases[] = {
      {"", invalid},
      {R"({"name":"execute_code","arguments":"x"})", invalid},
      {R"({"name":5})", invalid},
      {"null", notFound},
      {"{}", notFound},
      {R"({"name":"Execute_Code"})", notFound},
      {R"({"NAME":"execute_code","Arguments":{"code":"true"}})", ""},  // keys fold, values don't
  };
  // Each case starts a new server on the same home, so the record count after the loop covers all
  // of them; only the last case runs code.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    std::string line = R"({"jsonrpc":"2.0","id":"q","method":"tools/call")";
    // An empty string leaves the key out altogether, which is a different case from "params":null.
    if (!c.params.empty()) line += R"(,"params":)" + c.params;
    line += "}\n";
    Session s = run(line);
    ASSERT_EQ(s.out.size(), 1U) << s.err;
    if (c.reply.empty()) {
      EXPECT_NE(s.out[0].find("\"result\""), std::string::npos) << s.out[0];
    } else {
      EXPECT_EQ(s.out[0], R"({"jsonrpc":"2.0","id":"q","error":)" + c.reply + "}");
    }
  }
  // Neither refusal ran anything or wrote a token record.
  EXPECT_EQ(lines(slurp(stateFile("tokens.jsonl"))).size(), 1U);
}

TEST_F(ToolCallTest, TokenRecordOfEachRun) {
  fakeLauncher();
  // The stand-in prints 9 bytes ("fake ran\n"): 2 output tokens.
  Session s = run(call(1, R"({"code":"12345678"})") + call(2, R"({"code":"abc"})") +
                  call(3, R"({"code":"1234567890123456"})"));
  ASSERT_EQ(s.out.size(), 3U) << s.err;
  const std::vector<std::string> tokens = lines(slurp(stateFile("tokens.jsonl")));
  ASSERT_EQ(tokens.size(), 3U);
  // Tokens are bytes divided by 4, rounded down: 8 bytes of code give 2 and 9 bytes of output give
  // 2, so nothing is saved.
  EXPECT_NE(tokens[0].find(R"("method":"execute_code","direct_tokens":2,"code_exec_tokens":2,"reduction_percent":0})"),
            std::string::npos) << tokens[0];
  // Three bytes of code round down to 0 tokens, and the percentage is then 0 although there is no
  // base to divide by.
  EXPECT_NE(tokens[1].find(R"("direct_tokens":0,"code_exec_tokens":2,"reduction_percent":0})"),
            std::string::npos) << tokens[1];
  // 16 bytes give 4 tokens against 2 for the output: (4 - 2) / 4 is 50 percent.
  EXPECT_NE(tokens[2].find(R"("direct_tokens":4,"code_exec_tokens":2,"reduction_percent":50})"),
            std::string::npos) << tokens[2];
}

TEST_F(ToolCallTest, NegativeReductionWhenOutputOutweighsCode) {
  realLauncher();
  // 8 bytes of code printing 100 bytes ("2\n" to "9\n", then "10\n" to "37\n").
  Session s = run(call(1, R"({"code":"seq 2 37"})"));
  ASSERT_EQ(s.out.size(), 1U) << s.err;
  // Eight two-byte lines and 28 three-byte lines make 16 + 84 = 100 bytes.
  EXPECT_NE(s.err.find("[tessgate] Execution complete: 100 bytes\n"), std::string::npos) << s.err;
  const std::vector<std::string> tokens = lines(slurp(stateFile("tokens.jsonl")));
  ASSERT_EQ(tokens.size(), 1U);
  // The result is not clamped at zero: (2 - 25) / 2 is -11.5, recorded as -1150 percent.
  EXPECT_NE(tokens[0].find(R"("direct_tokens":2,"code_exec_tokens":25,"reduction_percent":-1150})"),
            std::string::npos) << tokens[0];
}

}  // namespace
}  // namespace tessgate
