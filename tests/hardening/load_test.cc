// Many calls, big output and clients that go away, through the real server
// and the real launcher, watched from /proc.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"

namespace tessgate::hardening {
namespace {

namespace fs = std::filesystem;

// Under AddressSanitizer the server's resident memory is mostly shadow and
// quarantine, which grow by design; its figures are printed but not judged.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kJudgeMemory = false;
#else
constexpr bool kJudgeMemory = true;
#endif

bool exitedZero(std::optional<int> status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

bool isEmptyDir(const std::string& dir) {
  std::error_code ec;
  return fs::is_directory(dir, ec) && fs::is_empty(dir, ec);
}

TEST(HardeningLoad, ThousandCallsLeaveNoDescriptorsMemoryOrWorkspaces) {
  Sandbox sb;
  ASSERT_TRUE(sb.ok());
  Server server(sb);
  ASSERT_TRUE(server.started());
  int id = 0;
  const auto callOnce = [&] {
    ++id;
    const std::string want = resultLine(std::to_string(id), R"("x\n")");
    const std::optional<std::string> got = server.request(callLine(id, R"("echo x")"));
    ASSERT_TRUE(got) << server.diagnostics().substr(0, 4000);
    ASSERT_EQ(*got, want);
  };
  // The first calls fault in code and settle the allocator's arenas.
  for (int i = 0; i < 50; ++i) ASSERT_NO_FATAL_FAILURE(callOnce());
  const int fdsBefore = openFdCount(server.pid());
  const int64_t rssBefore = statusKiB(server.pid(), "VmRSS");
  for (int i = 0; i < 1000; ++i) ASSERT_NO_FATAL_FAILURE(callOnce());
  const int fdsAfter = openFdCount(server.pid());
  const int64_t rssAfter = statusKiB(server.pid(), "VmRSS");
  const int64_t peak = statusKiB(server.pid(), "VmHWM");
  std::cout << "server after 50 + 1000 calls: fds " << fdsBefore << " -> " << fdsAfter
            << ", VmRSS " << rssBefore << " -> " << rssAfter << " KiB, VmHWM " << peak
            << " KiB\n";
  ASSERT_GT(fdsBefore, 0);
  ASSERT_GT(rssBefore, 0);
  EXPECT_EQ(fdsAfter, fdsBefore);
  if (kJudgeMemory) {
    EXPECT_LE(rssAfter - rssBefore, 2048);
  }
  EXPECT_TRUE(isEmptyDir(sb.workspaceBase()));
  server.closeStdin();
  EXPECT_TRUE(exitedZero(server.wait()));
}

TEST(HardeningLoad, FiftyMiBOfOutputIsCappedInBoundedMemory) {
  Sandbox sb;
  ASSERT_TRUE(sb.ok());
  Server server(sb);
  ASSERT_TRUE(server.started());
  ASSERT_EQ(server.request(initializeLine("1")), initializeReply("1"));
  const int64_t before = statusKiB(server.pid(), "VmHWM");
  const std::optional<std::string> got = server.request(
      callLine(2, quote("yes aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa | tr -d '\\n' | head -c 52428800")));
  const int64_t peak = statusKiB(server.pid(), "VmHWM");
  std::cout << "server VmHWM before the call " << before << " KiB, after 50 MiB of output "
            << peak << " KiB\n";
  ASSERT_TRUE(got) << server.diagnostics().substr(0, 4000);
  const std::string want =
      resultLine("2", "\"" + std::string(10485760, 'a') + "\\n[output truncated at 10MB]\"");
  EXPECT_TRUE(*got == want) << "reply of " << got->size() << " bytes, want " << want.size()
                            << "; it begins " << got->substr(0, 200);
  if (kJudgeMemory) {
    EXPECT_LE(peak, 30 * 1024);
  }
  ASSERT_EQ(server.request(initializeLine("3")), initializeReply("3"));
}

TEST(HardeningLoad, EndOfInputDuringACallAnswersWhatWasRead) {
  Sandbox sb;
  ASSERT_TRUE(sb.ok());
  Server server(sb);
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(server.send(callLine(1, R"("sleep 0.5; echo late")") + initializeLine("2")));
  server.closeStdin();
  EXPECT_EQ(server.readLine(), resultLine("1", R"("late\n")"));
  EXPECT_EQ(server.readLine(), initializeReply("2"));
  EXPECT_EQ(server.readLine(), std::nullopt);
  EXPECT_TRUE(exitedZero(server.wait()));
}

// The reply to a call finds the client's read end closed: the inherited
// default broken-pipe action ends the server, and nothing of the run, not even
// a job that detached itself, stays behind.
TEST(HardeningLoad, ClientGoneDuringACallEndsTheServerAndTheRun) {
  Sandbox sb;
  ASSERT_TRUE(sb.ok());
  Server server(sb);
  ASSERT_TRUE(server.started());
  const std::string marker = "tessgate-hardening-job-" + std::to_string(::getpid());
  // The run ends only when the test has closed its end and says "go".
  const std::string code = "(exec -a " + marker + " sleep 60) >/dev/null 2>&1 & "
                           "setsid -f bash -c 'exec -a " + marker + " sleep 60' >/dev/null 2>&1; "
                           "until [ -e go ]; do sleep 0.01; done; echo done";
  ASSERT_TRUE(server.send(callLine(1, quote(code))));
  // Both jobs run before the client goes, so their absence later means
  // something.
  const auto until = std::chrono::steady_clock::now() + Seconds(30);
  while (processesNamed(marker).size() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(processesNamed(marker).size(), 2U) << server.diagnostics();
  server.closeStdout();
  std::vector<fs::path> workspaces;
  for (const auto& e : fs::directory_iterator(sb.workspaceBase())) workspaces.push_back(e.path());
  ASSERT_EQ(workspaces.size(), 1U);
  std::ofstream(workspaces[0] / "go").flush();

  const std::optional<int> status = server.wait();
  ASSERT_TRUE(status) << "server still running";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGPIPE) << *status;
  EXPECT_EQ(processesNamed(marker), std::vector<pid_t>{});
  EXPECT_NE(server.diagnostics().find("[tessgate] Execution complete: 5 bytes\n"),
            std::string::npos) << server.diagnostics();
}

}  // namespace
}  // namespace tessgate::hardening
