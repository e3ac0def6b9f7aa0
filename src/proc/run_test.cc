/*
 * Starts real shells through run() and checks what comes back: the captured bytes, how the program
 * ended, deadline handling and descriptor use. Most tests build a Spec with bash(), hand it to
 * runOk() and compare fields of the Outcome; the start-failure test calls run() directly, since
 * there an error is the expected result. Some tests change state of the whole test process, such
 * as the working directory, a signal action or descriptor 0, and put it back so that later tests
 * are not affected.
 */
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "proc/process.h"
#include "proc/test_util.h"
#include "testing/testkit.h"

namespace tessgate::proc {
namespace {

using namespace std::chrono_literals;
using testing::bash;
using testkit::ScopedChdir;
using testkit::TempDir;

// Runs and insists that the program could be started.
Outcome runOk(const Spec& job) {
  Result<Outcome> got = run(job);
  // EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a failed
  // start the caller gets a default Outcome, so its own checks run on without reading a missing
  // value.
  EXPECT_TRUE(got) << got.error().message;
  return got ? *got : Outcome{};
}

// The count includes ".", ".." and the descriptor opendir() itself uses, so it is good only for
// comparing two calls, not as an absolute number.
int openFdCount() {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dir != nullptr && ::readdir(dir) != nullptr) ++n;
  if (dir != nullptr) ::closedir(dir);
  return n;
}

TEST(Run, CapturesBothStreamsInTheOrderWritten) {
  // "three" has no newline, so "four" from the other stream must land right behind it; two
  // separate pipes could not guarantee that order.
  const Outcome out = runOk(bash("echo one; echo two >&2; printf three; echo four >&2"));
  EXPECT_EQ(out.output, "one\ntwo\nthreefour\n");
  EXPECT_TRUE(out.exited);
  EXPECT_EQ(out.exitStatus, 0);
  EXPECT_FALSE(out.timedOut);
  EXPECT_FALSE(out.truncated);
  EXPECT_EQ(describeFailure(out), std::nullopt);
}

TEST(Run, DropsStderrWhenNotMerged) {
  Spec job = bash("echo out; echo err >&2");
  job.mergeStderr = false;
  EXPECT_EQ(runOk(job).output, "out\n");
}

TEST(Run, PassesArgumentsAndTheWholeEnvironment) {
  Spec job;
  job.path = "/bin/sh";
  // argv[0] differs from the path, so "zero" can only come from the argument list, read back
  // through /proc. After -c and the script, "name" becomes $0 and "a b\nc" becomes $1; printf
  // repeats its format for each of its three arguments, giving "name|a b\nc|x y|".
  job.argv = {"zero", "-c",
               "printf '%s|' \"$0\" \"$1\" \"$A\"; env | grep -v '^PWD=' | sort;"
               "tr '\\0' '\\n' < /proc/$$/cmdline | head -n 1",
               "name", "a b\nc"};
  job.env = {"A=x y", "B="};
  job.deadline = Clock::time_point::max();  // no deadline at all
  // sh adds PWD of its own; nothing else of ours may arrive.
  EXPECT_EQ(runOk(job).output, "name|a b\nc|x y|A=x y\nB=\nzero\n");
}

TEST(Run, RelativeProgramIsFoundFromTheCallersDirectory) {
  TempDir t;
  t.mkdir("tools");
  t.mkdir("elsewhere/tools");
  // Two programs share the relative path. Resolving it after the change to job.cwd would start the
  // second one and print "planted".
  t.write("tools/prog", "#!/bin/sh\necho ours\n", 0755);
  t.write("elsewhere/tools/prog", "#!/bin/sh\necho planted\n", 0755);
  const ScopedChdir here(t.path());
  Spec job;
  job.path = "tools/prog";
  job.argv = {"prog"};
  job.cwd = t / "elsewhere";
  job.deadline = Clock::now() + 20s;
  EXPECT_EQ(runOk(job).output, "ours\n");
}

TEST(Run, DescribesHowTheProgramEnded) {
  struct Case {
    const char* code;
    const char* want;
  };
  // $$ is the shell's own pid, so the signal ends the direct child of run(). The core limit is set
  // to 0 because a core dump would add " (core dumped)" to the text.
  const Case cases[] = {
      {"exit 3", "exit status 3"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
      {"ulimit -c 0; kill -SEGV $$", "signal: segmentation fault"},
      {"kill -HUP $$", "signal: hangup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const Outcome out = runOk(bash(c.code));
    EXPECT_FALSE(out.timedOut);
    EXPECT_EQ(describeFailure(out).value_or("success"), c.want);
  }
}

TEST(DescribeFailure, Texts) {
  struct Case {
    Outcome outcome;
    std::string want;
  };
  // These Outcomes are built by hand, so no process runs. Setting exited selects the exit status
  // text; leaving it false selects the signal text.
  const auto exited = [](int status) {
    Outcome o;
    o.exited = true;
    o.exitStatus = status;
    return o;
  };
  const auto signalled = [](int sig, bool core) {
    Outcome o;
    o.termSignal = sig;
    o.coreDumped = core;
    return o;
  };
  // SIGRTMIN is not a compile-time constant everywhere, so the expected number for a signal
  // without a name of its own is computed.
  const Case cases[] = {
      {exited(0), "none"},
      {exited(1), "exit status 1"},
      {exited(255), "exit status 255"},
      {signalled(SIGSEGV, true), "signal: segmentation fault (core dumped)"},
      {signalled(SIGABRT, false), "signal: aborted"},
      {signalled(SIGINT, false), "signal: interrupt"},
      {signalled(SIGPIPE, false), "signal: broken pipe"},
      {signalled(SIGXCPU, false), "signal: CPU time limit exceeded"},
      {signalled(SIGRTMIN + 1, false), "signal: signal " + std::to_string(SIGRTMIN + 1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describeFailure(c.outcome).value_or("none"), c.want);
  }
}

// Ignored signals and the signal mask survive execve; the child must not
// inherit ours.
TEST(Run, ChildStartsWithDefaultSignals) {
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  struct sigaction oldPipe{};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &oldPipe), 0);
  sigset_t term, oldMask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &oldMask), 0);

  // Had the child inherited the ignored SIGPIPE or the blocked SIGTERM, its shell would reach the
  // echo and exit 0. describeFailure() would then give nullopt, and the checks below would show
  // "survived" instead.
  const Outcome piped = runOk(bash("kill -PIPE $$; echo survived"));
  const Outcome termed = runOk(bash("kill -TERM $$; echo survived"));

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  EXPECT_EQ(describeFailure(piped).value_or(piped.output), "signal: broken pipe");
  EXPECT_EQ(describeFailure(termed).value_or(termed.output), "signal: terminated");
}

TEST(Run, ReportsStartFailuresWithoutRunning) {
  TempDir t;
  // The mode has no execute bit, which gives "permission denied". This file and the touch commands
  // below share one marker, "ran", so a single check at the end covers them.
  t.write("plain", "echo ran > " + (t / "ran") + "\n", 0644);
  struct Case {
    Spec job;
    std::string want;
  };
  Spec missingDir = bash("touch " + (t / "ran"));
  missingDir.cwd = t / "nope";
  Spec notExecutable = bash("");
  notExecutable.path = t / "plain";
  Spec missing = bash("");
  missing.path = t / "missing";
  // The explicit length 4 keeps the NUL byte in the string. An argument cut at that byte would be
  // a valid touch command and would create the marker.
  Spec nulArg = bash(std::string("touch ") + (t / "ran") + std::string("\0; x", 4));
  Spec nulEnv = bash("touch " + (t / "ran"));
  // Length 3 keeps the final NUL; cut there, the entry would be a harmless "A=" and the start
  // would succeed.
  nulEnv.env.push_back(std::string("A=\0", 3));
  Spec noArgv = bash("");
  noArgv.argv.clear();
  const Case cases[] = {
      {missingDir, "chdir " + (t / "nope") + ": no such file or directory"},
      {notExecutable, "fork/exec " + (t / "plain") + ": permission denied"},
      {missing, "fork/exec " + (t / "missing") + ": no such file or directory"},
      {nulArg, "fork/exec /bin/bash: invalid argument"},
      {nulEnv, "fork/exec /bin/bash: invalid argument"},
      {noArgv, "fork/exec /bin/bash: invalid argument"},
  };
  const int fdsBefore = openFdCount();
  for (const Case& c : cases) {
    const Result<Outcome> got = run(c.job);
    // ASSERT leaves the test before error() is read from a result that holds a value.
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().message, c.want);
  }
  EXPECT_NE(::access((t / "ran").c_str(), F_OK), 0) << "a failed start ran something";
  EXPECT_EQ(openFdCount(), fdsBefore);
}

TEST(Run, DeadlineKillsTheProgram) {
  for (const bool contain : {true, false}) {
    SCOPED_TRACE(contain ? "contained" : "not contained");
    // exec replaces the shell with sleep, so the direct child is the process that must die and
    // nothing else holds the pipe. The 10 s bound below leaves room for a slow machine yet stays
    // well under the 30 s a missed kill would take.
    Spec job = bash("echo started; exec sleep 30", 300ms);
    job.contain = contain;
    const auto start = Clock::now();
    const Outcome out = runOk(job);
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_TRUE(out.timedOut);
    EXPECT_FALSE(out.exited);
    EXPECT_EQ(out.termSignal, SIGKILL);
    EXPECT_EQ(out.output, "started\n");
  }
}

TEST(Run, DeadlinePassedBeforeStartRunsNothing) {
  TempDir t;
  const Outcome out = runOk(bash("touch " + (t / "ran"), -1ms));
  EXPECT_TRUE(out.timedOut);
  EXPECT_FALSE(out.exited);
  // Signal 0 tells a run that was not started from one killed at its deadline, which has SIGKILL
  // here.
  EXPECT_EQ(out.termSignal, 0);
  EXPECT_NE(::access((t / "ran").c_str(), F_OK), 0);
}

// The program itself exits 0 in time, but its output stays open past the
// deadline: the run did not complete in time.
TEST(Run, OutputHeldOpenPastTheDeadlineIsATimeout) {
  const auto start = Clock::now();
  // The background sleep inherits the output pipe, so end of file does not come when bash exits.
  // Both timedOut and exited end up true, which is why timedOut has to be looked at before the
  // exit status.
  const Outcome out = runOk(bash("sleep 30 & echo bye", 500ms));
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(out.timedOut);
  EXPECT_TRUE(out.exited);
  EXPECT_EQ(out.exitStatus, 0);
  EXPECT_EQ(out.output, "bye\n");
}

TEST(Run, OutputLimitKeepsTheFirstBytes) {
  struct Case {
    int64_t size;
    int64_t limit;
    bool truncated;
  };
  // A capture exactly as long as the limit is complete; one more byte makes it truncated. A limit
  // of 0 keeps nothing but still notices the byte that arrived.
  const Case cases[] = {
      {10, 10, false},
      {11, 10, true},
      {0, 0, false},
      {1, 0, true},
      // Far more than a pipe holds: the rest must be drained, or head blocks
      // and the run ends at the deadline instead.
      {50 << 20, 1 << 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " + std::to_string(c.limit));
    // The exit status checked below is that of tr, the last command of the pipeline.
    Spec job = bash("head -c " + std::to_string(c.size) + " /dev/zero | tr '\\0' x", 60s);
    job.outputLimit = c.limit;
    const Outcome out = runOk(job);
    EXPECT_FALSE(out.timedOut);
    EXPECT_EQ(out.exitStatus, 0);
    EXPECT_EQ(out.output, std::string(static_cast<size_t>(std::min(c.size, c.limit)), 'x'));
    EXPECT_EQ(out.truncated, c.truncated);
  }
}

TEST(Run, StdinIsTheNullDevice) {
  // cat returns at once only if stdin gives end of file; on an open, silent stdin it would wait
  // until the deadline.
  const Outcome out = runOk(bash("readlink /proc/$$/fd/0; cat; echo rc=$?", 20s));
  EXPECT_FALSE(out.timedOut);
  EXPECT_EQ(out.output, "/dev/null\nrc=0\n");
}

// The client may start us with stray descriptors; none may reach the child,
// and no run may leave one of its own open in the server.
TEST(Run, NoDescriptorLeaksEitherWay) {
  const int stray = ::open("/dev/null", O_RDONLY);  // deliberately inheritable
  ASSERT_GE(stray, 0);
  // Taken while stray is open, so stray counts on both sides and must not be closed before the
  // second count.
  const int fdsBefore = openFdCount();
  // The glob's own directory descriptor is closed again by the time the loop
  // tests each entry.
  const Outcome out =
      runOk(bash("for f in /proc/$$/fd/*; do [ -e \"$f\" ] && echo ${f##*/}; done"));
  // Together with the run above, these cover a normal end, a kill at the deadline and an orphan
  // that keeps the pipe open after the child has exited.
  runOk(bash("sleep 30", 100ms));
  runOk(bash("sleep 30 & exit 0", 100ms));
  EXPECT_EQ(openFdCount(), fdsBefore);
  ::close(stray);
  EXPECT_EQ(out.output, "0\n1\n2\n");
}

// Started with stdin closed, the server's first new descriptor is 0; handing
// it to the child as-is would leave the child's stdin closed.
TEST(Run, WorksWhenTheServerLacksStdin) {
  // The minimum of 3 keeps the copy off the standard descriptors, and close-on-exec keeps it out
  // of the child.
  const int saved = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(saved, 0);
  ::close(0);
  // cut drops the pipe's inode number, which differs from run to run.
  Result<Outcome> got = run(bash("readlink /proc/$$/fd/0; readlink /proc/$$/fd/1 | cut -c1-5"));
  ::dup2(saved, 0);
  ::close(saved);
  // Checked only after stdin is back, since a failing ASSERT returns from the test at once.
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->output, "/dev/null\npipe:\n");
}

}  // namespace
}  // namespace tessgate::proc
