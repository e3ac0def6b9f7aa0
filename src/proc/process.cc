#include "proc/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "base/fd.h"
#include "proc/children.h"
#include "proc/limited_writer.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TESSGATE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TESSGATE_SANITIZED 1
#endif
#endif
#ifndef TESSGATE_SANITIZED
#define TESSGATE_SANITIZED 0
#endif

namespace tessgate::proc {
namespace {

using internal::pidfdOpen;
using internal::pidfdSignal;

// How long a killed process may take to die before we stop waiting for it.
// SIGKILL is not delayed by anything the process does; only a task stuck in
// the kernel (a hung network file system) can outlast this.
constexpr auto kKillGrace = std::chrono::seconds(5);

// Captures capped at up to this many bytes reserve their buffer at once.
constexpr int64_t kReserveUpTo = int64_t{64} << 20;
constexpr size_t kTrailerRoom = 64;

// What the child tells the parent through the status pipe when it cannot
// reach execve. End of file on the pipe without a report means exec worked.
enum class Stage : int32_t { kSetup = 1, kChdir = 2, kExec = 3 };
struct ChildReport {
  Stage stage;
  int32_t err;
};

// Everything the child needs, prepared before fork: after fork a threaded
// parent's child may only make async-signal-safe calls, so no allocation.
struct ChildSetup {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // nullptr: stay
  int stdinFd;
  int stdoutFd;
  int stderrFd;
  int reportFd;
  pid_t parent;
  bool contain;
};

[[noreturn]] void childFail(int reportFd, Stage stage, int err) {
  const ChildReport report{stage, err};
  // Fewer bytes than PIPE_BUF: written whole or not at all.
  while (::write(reportFd, &report, sizeof report) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

void resetSignals() {
  // Handlers do not survive execve, but ignored signals and the mask do: a
  // child that inherits an ignored SIGPIPE never dies writing to a closed
  // pipe, and one with SIGTERM blocked cannot be stopped politely.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    // Handlers too: until execve this child shares the parent's memory
    // (see spawnChild), and a handler of the parent's must not run in it.
    struct sigaction old{};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_DFL) {
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

int markAllCloseOnExec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return 0;
  // Kernels before 5.11 lack the flag: mark them one by one.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return errno;
  const rlim_t top = lim.rlim_cur == RLIM_INFINITY ? 1 << 20 : lim.rlim_cur;
  for (rlim_t fd = 3; fd < top; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return 0;
}

[[noreturn]] void childMain(const ChildSetup& s) {
  const int report = s.reportFd;
  if (s.contain) {
    // Its own session: no controlling terminal of ours, and a process group
    // of its own that the deadline can kill as a whole.
    if (::setsid() < 0) childFail(report, Stage::kSetup, errno);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFail(report, Stage::kSetup, errno);
    // The server may have died between fork and the line above; then no
    // death signal will ever come.
    if (::getppid() != s.parent) ::_exit(127);
  }
  resetSignals();
  if (s.cwd != nullptr && ::chdir(s.cwd) != 0) childFail(report, Stage::kChdir, errno);
  // The parent moved every source above 2, so no dup2 below is a no-op that
  // would leave the close-on-exec flag set.
  if (::dup2(s.stdinFd, 0) < 0 || ::dup2(s.stdoutFd, 1) < 0 || ::dup2(s.stderrFd, 2) < 0) {
    childFail(report, Stage::kSetup, errno);
  }
  // Our own descriptors are close-on-exec already; this also catches any the
  // server's parent leaked to it.
  if (const int err = markAllCloseOnExec(); err != 0) childFail(report, Stage::kSetup, err);
  ::execve(s.path, s.argv, s.envp);
  childFail(report, Stage::kExec, errno);
}

// Starts the child. fork() copies the server's page tables and then pays a
// copy-on-write fault for every page either side touches before the child
// reaches execve; a child that shares our memory and runs on a stack of its
// own, with us suspended until it has called execve or exited, costs none of
// that (it is how posix_spawn works, which cannot set a parent-death signal).
// All signals stay blocked across the clone, so no handler of ours runs on
// the child's stack; the child restores the defaults before unblocking. The
// sanitizers keep their own state in memory the child would share, so their
// builds fork.
pid_t spawnChild(const ChildSetup& setup) {
#if TESSGATE_SANITIZED
  const pid_t pid = ::fork();
  if (pid == 0) childMain(setup);
  return pid;
#else
  constexpr auto childEntry = [](void* arg) -> int {
    childMain(*static_cast<const ChildSetup*>(arg));
  };
  constexpr size_t kStackSize = 256 * 1024;
  void* stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::clone(childEntry, static_cast<char*>(stack) + kStackSize,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, const_cast<ChildSetup*>(&setup));
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStackSize);
  errno = err;
  return pid;
#endif
}

// Keeps `fd` clear of 0, 1 and 2, which exist only if the server was started
// with one of its standard descriptors closed.
Status aboveStdio(UniqueFd& fd) {
  if (fd.get() > 2) return {};
  UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  if (!moved) return std::unexpected(errnoError("fcntl", "", errno));
  fd = std::move(moved);
  return {};
}

Result<UniqueFd> openNull(int flags) {
  UniqueFd fd(::open("/dev/null", flags | O_CLOEXEC));
  if (!fd) return std::unexpected(errnoError("open", "/dev/null", errno));
  if (Status moved = aboveStdio(fd); !moved) return std::unexpected(moved.error());
  return fd;
}

Result<Pipe> makeChildPipe() {
  Result<Pipe> pipe = makePipe();
  if (!pipe) return pipe;
  if (Status s = aboveStdio(pipe->read); !s) return std::unexpected(s.error());
  if (Status s = aboveStdio(pipe->write); !s) return std::unexpected(s.error());
  return pipe;
}

Outcome notStarted() {
  Outcome out;
  out.timedOut = true;
  return out;
}

bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Contained runs take turns, so every orphan that comes back to us belongs to
// the one contained run in progress.
std::timed_mutex containMu;

// Sole owner of one started child: its pid, a pidfd that cannot name a
// recycled process, and, once it has ended, its wait status. The zombie is
// kept until reap(), so its pid and process group number stay reserved and
// may be signalled safely until then.
class ChildProcess {
 public:
  ChildProcess(pid_t pid, UniqueFd pidfd, bool group)
      : pid_(pid), pidfd_(std::move(pidfd)), group_(group) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Nobody reaped it: kill what is left and reap it if it dies in time,
  // without ever blocking on a live process.
  ~ChildProcess() {
    if (reaped_) return;
    killGroup();
    kill();
    awaitExit(Clock::now() + kKillGrace);
    reap();
  }

  int pidfd() const { return pidfd_.get(); }
  bool exited() const { return exited_; }
  const siginfo_t& info() const { return info_; }

  // Notes the exit status if the child has ended, leaving it unreaped.
  bool pollExit() {
    if (exited_) return true;
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0 && info.si_pid == pid_) {
      info_ = info;
      exited_ = true;
    }
    return exited_;
  }

  void kill() {
    if (!exited_) pidfdSignal(pidfd_.get(), SIGKILL);
  }
  // The child leads its own group only in a contained run.
  void killGroup() {
    if (group_ && !reaped_) ::kill(-pid_, SIGKILL);
  }
  bool awaitExit(Clock::time_point until) {
    if (!exited_) internal::awaitPidfds({pidfd_.get()}, until);
    return pollExit();
  }

  // Reaps a child that has ended. A child that would not die is given up:
  // unregistered, so the next sweep reaps it whenever it does.
  void reap() {
    if (reaped_) return;
    if (exited_) {
      int status;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    reaped_ = true;
    internal::unregisterChild(pid_);
  }

 private:
  pid_t pid_;
  UniqueFd pidfd_;
  bool group_;
  bool exited_ = false;
  bool reaped_ = false;
  siginfo_t info_{};
};

void fillStatus(const siginfo_t& info, Outcome& out) {
  switch (info.si_code) {
    case CLD_EXITED:
      out.exited = true;
      out.exitStatus = info.si_status;
      break;
    case CLD_DUMPED:
      out.coreDumped = true;
      [[fallthrough]];
    default:
      out.termSignal = info.si_status;
  }
}

// Copies the output pipe into the capture until the child has ended and the
// pipe has reached end of file, or the deadline. Returns false at the deadline.
bool waitForRun(ChildProcess& child, UniqueFd& output, LimitedWriter& capture,
                Clock::time_point deadline) {
  std::vector<char> buf(1 << 16);
  for (;;) {
    if (child.exited() && !output) return true;
    pollfd fds[2];
    nfds_t n = 0;
    if (output) fds[n++] = {output.get(), POLLIN, 0};
    if (!child.exited()) fds[n++] = {child.pidfd(), POLLIN, 0};
    const int ready = internal::pollUntil(fds, n, deadline);
    if (ready <= 0) return false;  // a failing poll cannot wait any more either
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == child.pidfd()) {
        child.pollExit();
        continue;
      }
      const ssize_t got = ::read(output.get(), buf.data(), buf.size());
      if (got > 0) {
        capture.write(std::string_view(buf.data(), static_cast<size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        output.reset();  // end of file, or a pipe that can no longer be read
      }
    }
  }
}

enum class Start { kExecuted, kFailed, kDeadline };

// Reads the child's report: end of file means execve succeeded. The child can
// hang before execve (a chdir into a dead network mount), so this wait, too,
// ends at the deadline.
Start awaitStart(int reportFd, Clock::time_point deadline, ChildReport& failure) {
  size_t got = 0;
  while (got < sizeof failure) {
    pollfd fd{reportFd, POLLIN, 0};
    if (internal::pollUntil(&fd, 1, deadline) <= 0) return Start::kDeadline;
    const ssize_t n =
        ::read(reportFd, reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got == sizeof failure ? Start::kFailed : Start::kExecuted;
}

}  // namespace

Status becomeSubreaper() {
  static std::once_flag once;
  static int err = 0;
  std::call_once(once, [] {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) err = errno;
  });
  if (err != 0) return std::unexpected(errnoError("prctl", "PR_SET_CHILD_SUBREAPER", err));
  return {};
}

Result<Outcome> run(const Spec& job) {
  const auto execError = [&](int err) {
    return std::unexpected(errnoError("fork/exec", job.path, err));
  };
  if (holdsNul(job.cwd)) return std::unexpected(errnoError("chdir", job.cwd, EINVAL));
  // A NUL would silently cut an argument short: bash would run a prefix of
  // the code it was given.
  bool nul = holdsNul(job.path) || job.argv.empty();
  for (const std::string& a : job.argv) nul = nul || holdsNul(a);
  for (const std::string& e : job.env) nul = nul || holdsNul(e);
  if (nul) return execError(EINVAL);

  std::unique_lock<std::timed_mutex> containLock(containMu, std::defer_lock);
  if (job.contain) {
    if (Status s = becomeSubreaper(); !s) return std::unexpected(s.error());
    if (job.deadline == Clock::time_point::max()) {
      containLock.lock();
    } else if (!containLock.try_lock_until(job.deadline)) {
      return notStarted();
    }
  }
  if (Clock::now() >= job.deadline) return notStarted();

  // The child changes directory before execve, so a relative program path
  // would be looked up from the new directory: pin it to ours.
  std::string exe = job.path;
  if (!job.cwd.empty() && !exe.empty() && exe.front() != '/') {
    char here[PATH_MAX];
    if (::getcwd(here, sizeof here) == nullptr) return execError(errno);
    exe = std::string(here) + "/" + exe;
  }
  std::vector<char*> argv;
  for (const std::string& a : job.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : job.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  Result<UniqueFd> stdinFd = openNull(O_RDONLY);
  if (!stdinFd) return std::unexpected(stdinFd.error());
  Result<UniqueFd> nullOut = UniqueFd();
  if (!job.mergeStderr) nullOut = openNull(O_WRONLY);
  if (!nullOut) return std::unexpected(nullOut.error());
  Result<Pipe> output = makeChildPipe();
  if (!output) return std::unexpected(output.error());
  Result<Pipe> report = makeChildPipe();
  if (!report) return std::unexpected(report.error());

  const ChildSetup setup{
      .path = exe.c_str(),
      .argv = argv.data(),
      .envp = envp.data(),
      .cwd = job.cwd.empty() ? nullptr : job.cwd.c_str(),
      .stdinFd = stdinFd->get(),
      .stdoutFd = output->write.get(),
      .stderrFd = job.mergeStderr ? output->write.get() : nullOut->get(),
      .reportFd = report->write.get(),
      .parent = ::getpid(),
      .contain = job.contain,
  };
  pid_t pid;
  {
    const auto lock = internal::lockChildren();
    pid = spawnChild(setup);
    if (pid > 0) internal::registerChild(pid);
  }
  if (pid < 0) return execError(errno);
  report->write.reset();
  output->write.reset();
  stdinFd->reset();
  nullOut->reset();

  UniqueFd pidfd(pidfdOpen(pid));
  if (!pidfd) {
    const int err = errno;
    // Still unreaped, so the number is still this child's.
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    internal::unregisterChild(pid);
    return execError(err);
  }
  ChildProcess child(pid, std::move(pidfd), job.contain);

  ChildReport failure{};
  const Start start = awaitStart(report->read.get(), job.deadline, failure);
  if (start == Start::kFailed) {
    // The child _exits right after its report.
    child.awaitExit(Clock::now() + kKillGrace);
    child.reap();
    if (failure.stage == Stage::kChdir) {
      return std::unexpected(errnoError("chdir", job.cwd, failure.err));
    }
    return execError(failure.err);
  }

  Outcome out;
  // A capped capture gets its whole buffer up front, with room for a short
  // trailer: growing by doubling would copy it, and hold the old and the new
  // copy at once, several times on the way to the cap. Pages never written
  // are never resident.
  if (job.outputLimit <= kReserveUpTo) {
    out.output.reserve(static_cast<size_t>(job.outputLimit) + kTrailerRoom);
  }
  LimitedWriter capture(&out.output, job.outputLimit);
  out.timedOut =
      start == Start::kDeadline || !waitForRun(child, output->read, capture, job.deadline);
  output->read.reset();

  // The run is over: whatever is left of it goes, its zombies are reaped.
  child.killGroup();
  child.kill();
  child.awaitExit(Clock::now() + kKillGrace);
  if (child.exited()) {
    fillStatus(child.info(), out);
  } else {
    out.termSignal = SIGKILL;  // sent, but the child would not die in time
  }
  // Reaped before the sweep, so that a run that left nothing behind leaves us
  // with no child at all, which the sweep can tell without reading /proc.
  child.reap();
  if (job.contain) internal::sweepOrphans(Clock::now() + kKillGrace);
  out.truncated = capture.truncated();
  return out;
}

std::optional<std::string> describeFailure(const Outcome& outcome) {
  if (outcome.exited) {
    if (outcome.exitStatus == 0) return std::nullopt;
    return "exit status " + std::to_string(outcome.exitStatus);
  }
  if (outcome.termSignal == 0) return "not started: deadline passed";
  std::string text = "signal: ";
  if (const char* desc = ::sigdescr_np(outcome.termSignal)) {
    std::string words(desc);
    // "Killed" reads "killed"; an acronym such as "CPU time limit exceeded"
    // keeps its capitals.
    if (words.size() >= 2 && std::isupper(static_cast<unsigned char>(words[0])) &&
        !std::isupper(static_cast<unsigned char>(words[1]))) {
      words[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(words[0])));
    }
    text += words;
  } else {
    text += "signal " + std::to_string(outcome.termSignal);
  }
  if (outcome.coreDumped) text += " (core dumped)";
  return text;
}

}  // namespace tessgate::proc
