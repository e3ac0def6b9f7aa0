// Faults around the server while it serves: audit logs that cannot be
// written, a full log disk, and files a call needs disappearing between two
// calls. Each call gets its exact reply, and every record that could be
// written is there, whole.
//
// Tests run as root, whom permission bits do not stop, so "unwritable" is made
// real with a regular file in the way of a directory and with read-only or
// tiny tmpfs mounts in a mount namespace of the server's own (created in the
// forked child, gone with it). Without the right to make one, those tests skip.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"

namespace tessgate::hardening {
namespace {

namespace fs = std::filesystem;

bool exitedZero(std::optional<int> status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// In the forked child: a private mount namespace with a tmpfs at `dir`.
bool mountPrivateTmpfs(const std::string& dir, unsigned long flags, const char* options) {
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("tmpfs", dir.c_str(), "tmpfs", flags, options) == 0;
}

bool privateMountsWork() {
  static const bool works = [] {
    char dir[] = "/tmp/tessgate-mount-probe-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return false;
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(mountPrivateTmpfs(dir, 0, "size=64k") ? 0 : 1);
    int status = 0;
    const bool ok = pid > 0 && ::waitpid(pid, &status, 0) == pid && exitedZero(status);
    ::rmdir(dir);
    return ok;
  }();
  return works;
}

// The calls of one run of the server that reach the three audit logs: a run,
// a refusal by screening and a timeout.
void callsThatWriteEveryLog(Server& server) {
  EXPECT_EQ(server.request(callLine(1, R"("echo hi")")), resultLine("1", R"("hi\n")"));
  EXPECT_EQ(server.request(callLine(2, R"("rm -rf /")")),
            errorLine("2", -32000, R"("dangerous pattern detected")"));
  EXPECT_EQ(server.request(callLine(3, R"("sleep 10")", R"("timeout":1)")),
            errorLine("3", -32000, R"("execution timeout after 1 seconds")"));
  EXPECT_EQ(server.request(initializeLine("4")), initializeReply("4"));
}

void expectNoWordAboutLogs(const Server& server) {
  EXPECT_EQ(server.diagnostics().find(".local/state"), std::string::npos) << server.diagnostics();
}

TEST(HardeningFault, LogDirectoryIsAFile) {
  Sandbox sb;
  ASSERT_TRUE(sb.ok());
  fs::create_directories(fs::path(sb.logDir()).parent_path());
  std::ofstream(sb.logDir()) << "not a directory\n";
  Server server(sb);
  ASSERT_TRUE(server.started());
  callsThatWriteEveryLog(server);
  expectNoWordAboutLogs(server);
  server.closeStdin();
  EXPECT_TRUE(exitedZero(server.wait()));
  EXPECT_EQ(fileLines(sb.logDir()), std::vector<std::string>{"not a directory"});
}

TEST(HardeningFault, LogDirectoryReadOnly) {
  if (!privateMountsWork()) GTEST_SKIP() << "cannot make a private mount namespace here";
  Sandbox sb;
  ASSERT_TRUE(sb.ok());
  fs::create_directories(sb.logDir());
  const std::string dir = sb.logDir();
  Server server(sb, [dir] { return mountPrivateTmpfs(dir, MS_RDONLY, "size=64k"); });
  ASSERT_TRUE(server.started());
  callsThatWriteEveryLog(server);
  expectNoWordAboutLogs(server);
  // Seen through the server's own mount namespace.
  const std::string seen = "/proc/" + std::to_string(server.pid()) + "/root" + dir;
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(seen, ec)) << ec.message();
  server.closeStdin();
  EXPECT_TRUE(exitedZero(server.wait()));
}

// Every line that ends in a line feed is a whole record holding the text
// `part(n)` of the n-th call, in call order from the first; a piece after the
// last line feed can only be the start of a record.
size_t expectWholeRecordsInOrder(const std::string& path,
                                 const std::function<std::string(int)>& part) {
  std::string tail;
  const std::vector<std::string> lines = fileLines(path, &tail);
  const std::string start = R"({"timestamp":")";
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(path + " line " + std::to_string(i + 1));
    EXPECT_TRUE(lines[i].starts_with(start)) << lines[i];
    EXPECT_TRUE(lines[i].ends_with("}")) << lines[i];
    EXPECT_NE(lines[i].find(part(static_cast<int>(i) + 1)), std::string::npos) << lines[i];
  }
  EXPECT_TRUE(start.starts_with(tail) || tail.starts_with(start)) << tail;
  std::cout << fs::path(path).filename().string() << ": " << lines.size() << " whole records, "
            << tail.size() << " bytes of a cut one\n";
  return lines.size();
}

TEST(HardeningFault, LogDiskFull) {
  if (!privateMountsWork()) GTEST_SKIP() << "cannot make a private mount namespace here";
  Sandbox sb;
  ASSERT_TRUE(sb.ok());
  fs::create_directories(sb.logDir());
  const std::string dir = sb.logDir();
  // 64 KiB of which a filler takes all but two pages.
  Server server(sb, [dir] {
    if (!mountPrivateTmpfs(dir, 0, "size=64k,mode=0755")) return false;
    static char filler[14 * 4096];
    const int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    return fd >= 0 && ::write(fd, filler, sizeof filler) == static_cast<ssize_t>(sizeof filler) &&
           ::close(fd) == 0;
  });
  ASSERT_TRUE(server.started());
  // Call n prints n zeros, which its execution record shows as output_size n.
  constexpr int kCalls = 50;
  for (int n = 1; n <= kCalls; ++n) {
    ASSERT_EQ(server.request(callLine(n, quote("printf %0" + std::to_string(n) + "d 0"))),
              resultLine(std::to_string(n), "\"" + std::string(n, '0') + "\""));
  }
  ASSERT_EQ(server.request(initializeLine("0")), initializeReply("0"));
  expectNoWordAboutLogs(server);

  const std::string seen = "/proc/" + std::to_string(server.pid()) + "/root" + dir;
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(seen.c_str(), &vfs), 0);
  EXPECT_EQ(vfs.f_bavail, 0U) << "the log disk never filled";
  const size_t executions = expectWholeRecordsInOrder(seen + "/executions.jsonl", [](int n) {
    return R"(,"success":true,"output_size":)" + std::to_string(n) + "}";
  });
  // The code is 12 or 13 bytes (3 tokens); n bytes of output are n / 4 tokens.
  expectWholeRecordsInOrder(seen + "/tokens.jsonl", [](int n) {
    return R"(,"method":"execute_code","direct_tokens":3,"code_exec_tokens":)" +
           std::to_string(n / 4) + R"(,"reduction_percent":)";
  });
  EXPECT_GT(executions, 0U);
  EXPECT_LT(executions, static_cast<size_t>(kCalls));
  server.closeStdin();
  EXPECT_TRUE(exitedZero(server.wait()));
}

// Something a call needs goes away between two calls and comes back: the call
// in between gets the exact error, nothing of the earlier call was cached, and
// serving goes on.
TEST(HardeningFault, WhatACallNeedsGoesAwayBetweenCalls) {
  struct Case {
    std::string what;
    std::function<void(const Sandbox&)> breakIt, restore;
    std::function<std::string(const Sandbox&)> message;  // as a JSON string
  };
  const std::string profile = "filesystem:\n  rox: [/usr, /bin, /lib, /lib64, /etc]\n"
                              "  rw: ['{CWD}/', /dev/null]\nenv: [PATH, HOME]\n";
  const auto blockWith = [](const std::string& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    std::ofstream(path) << "in the way\n";
  };
  const Case cases[] = {
      {"profile deleted",
       [](const Sandbox& sb) { fs::remove(sb.profilePath("tessgate")); },
       [&](const Sandbox& sb) { sb.writeProfile("tessgate", profile); },
       [](const Sandbox&) {
         return std::string(R"("failed to load sandbox config tessgate: )"
                            R"(open cfg/sandbox/tessgate.yaml: no such file or directory")");
       }},
      {"launcher deleted",
       [](const Sandbox& sb) { fs::remove(sb.bin() + "/landrun"); },
       [](const Sandbox& sb) {
         fs::create_symlink(TESSGATE_BIN_DIR "/landrun", sb.bin() + "/landrun");
       },
       [](const Sandbox&) {
         return std::string(
             R"("landrun not found: exec: \"landrun\": executable file not found in $PATH")");
       }},
      {"workspace base is a file",
       [&](const Sandbox& sb) { blockWith(sb.workspaceBase()); },
       [](const Sandbox& sb) { fs::remove(sb.workspaceBase()); },
       [](const Sandbox& sb) {
         return "\"failed to create workspace base: mkdir " + sb.workspaceBase() +
                ": not a directory\"";
       }},
      {"workspace base's parent is a file",
       [&](const Sandbox& sb) { blockWith(sb.home() + "/.cache/tessary"); },
       [](const Sandbox& sb) { fs::remove(sb.home() + "/.cache/tessary"); },
       [](const Sandbox& sb) {
         return "\"failed to create workspace base: mkdir " + sb.home() +
                "/.cache/tessary: not a directory\"";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sb;
    ASSERT_TRUE(sb.ok());
    Server server(sb);
    ASSERT_TRUE(server.started());
    ASSERT_EQ(server.request(callLine(1, R"("echo one")")), resultLine("1", R"("one\n")"));
    c.breakIt(sb);
    EXPECT_EQ(server.request(callLine(2, R"("echo two")")), errorLine("2", -32000, c.message(sb)));
    EXPECT_EQ(server.request(initializeLine("3")), initializeReply("3"));
    c.restore(sb);
    EXPECT_EQ(server.request(callLine(4, R"("echo six")")), resultLine("4", R"("six\n")"));
    server.closeStdin();
    EXPECT_TRUE(exitedZero(server.wait()));

    // Every call wrote its token record; only the two that ran an execution
    // record; no workspace outlived its call.
    EXPECT_EQ(fileLines(sb.logDir() + "/tokens.jsonl").size(), 3U);
    const std::vector<std::string> runs = fileLines(sb.logDir() + "/executions.jsonl");
    ASSERT_EQ(runs.size(), 2U);
    for (const std::string& run : runs) {
      EXPECT_TRUE(run.ends_with(R"("success":true,"output_size":4})")) << run;
    }
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(sb.workspaceBase(), ec)) << ec.message();
  }
}

}  // namespace
}  // namespace tessgate::hardening
