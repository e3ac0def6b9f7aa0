#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proc/children.h"
#include "proc/process.h"
#include "proc/test_util.h"

namespace tessgate::proc {
namespace {

using namespace std::chrono_literals;
using testing::bash;

std::vector<pid_t> pidsIn(const std::string& text) {
  std::vector<pid_t> pids;
  std::istringstream in(text);
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// Each snippet starts processes that try to outlive it and prints their pids.
// When run() returns, none may be alive, and none may be left as a zombie
// (kill(pid, 0) still finds an unreaped one).
TEST(Contain, NothingOutlivesTheRun) {
  struct Case {
    const char* name;
    std::string code;
    bool holdsOutput;  // keeps the pipe open, so the run lasts to the deadline
    size_t pids;
  };
  const std::string daemon = "echo $$; exec sleep 300 >/dev/null 2>&1";
  const Case cases[] = {
      {"background job", "sh -c '" + daemon + "' &", false, 1},
      {"new session, parent gone", "(setsid sh -c '" + daemon + "' &)", false, 1},
      {"nohup", "nohup sh -c 'echo $$ >&3; exec sleep 300 3>&-' 3>&1 >/dev/null 2>&1 &", false, 1},
      {"new session with a child of its own",
       "setsid sh -c 'sleep 300 >/dev/null 2>&1 & echo $$ $!; exec sleep 300 >/dev/null 2>&1' &",
       false, 2},
      {"new session holding the output", "(setsid sh -c 'echo $$; exec sleep 300' &)", true, 1},
      {"background job holding the output", "sleep 300 & echo $!", true, 1},
      {"stopped", "sh -c 'kill -STOP $$' >/dev/null 2>&1 & echo $!", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto timeout = c.holdsOutput ? 1s : 20s;
    const auto start = Clock::now();
    Result<Outcome> out = run(bash(c.code, timeout));
    const auto took = Clock::now() - start;
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->timedOut, c.holdsOutput) << out->output;
    EXPECT_LT(took, timeout + 5s);
    const std::vector<pid_t> pids = pidsIn(out->output);
    EXPECT_EQ(pids.size(), c.pids) << out->output;
    for (const pid_t pid : pids) {
      EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "survivor " << pid;
    }
    EXPECT_EQ(internal::childrenOf(::getpid()), std::vector<pid_t>{});
  }
}

// A contained run cleans up after itself; it must leave alone the child of a
// run in progress on another thread (the code runner's helper commands run
// uncontained, possibly meanwhile).
TEST(Contain, LeavesOtherRunsAlone) {
  Spec slow;
  slow.path = "/bin/sh";
  slow.argv = {"sh", "-c", "sleep 1; echo ok"};
  slow.deadline = Clock::now() + 20s;
  slow.contain = false;
  Result<Outcome> slowOut = fail("not run");
  std::thread other([&] { slowOut = run(slow); });
  for (int i = 0; i < 10; ++i) {
    Result<Outcome> quick = run(bash("true", 20s));
    ASSERT_TRUE(quick) << quick.error().message;
    std::this_thread::sleep_for(50ms);
  }
  other.join();
  ASSERT_TRUE(slowOut) << slowOut.error().message;
  EXPECT_EQ(describeFailure(*slowOut).value_or("success"), "success");
  EXPECT_EQ(slowOut->output, "ok\n");
}

TEST(Contain, ChildLeadsItsOwnSessionWithoutTerminal) {
  // Fields: pid, session id, process group id, controlling terminal.
  Result<Outcome> out = run(bash("ps -o pid=,sid=,pgid=,tty= -p $$", 20s));
  ASSERT_TRUE(out) << out.error().message;
  std::istringstream in(out->output);
  pid_t pid = 0, sid = 0, pgid = 0;
  std::string tty;
  in >> pid >> sid >> pgid >> tty;
  EXPECT_GT(pid, 0) << out->output;
  EXPECT_EQ(sid, pid);
  EXPECT_EQ(pgid, pid);
  EXPECT_EQ(tty, "?");
}

}  // namespace
}  // namespace tessgate::proc
