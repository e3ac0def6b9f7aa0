#include "proc/children.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>

#include "base/fd.h"

namespace tessgate::proc::internal {
namespace {

std::mutex childrenMu;
std::set<pid_t> activeChildren;  // guarded by childrenMu

struct Entry {
  pid_t pid;
  pid_t ppid;
};

// The parent of `pid` from /proc/PID/stat, or -1 when it is gone. The command
// name in parentheses may hold any byte, ")" included, but the fields after
// it are numbers, so the last ")" closes it.
pid_t parentOf(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  char buf[512];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return -1;
  const std::string_view text(buf, static_cast<size_t>(n));
  const size_t close = text.rfind(')');
  // ") S PPID ..."
  if (close == std::string_view::npos || close + 4 >= text.size()) return -1;
  const char* first = text.data() + close + 4;
  pid_t ppid = -1;
  const auto [end, ec] = std::from_chars(first, text.data() + text.size(), ppid);
  if (ec != std::errc() || end == first) return -1;
  return ppid;
}

std::vector<Entry> processTable() {
  std::vector<Entry> table;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return table;
  while (const dirent* ent = ::readdir(dir)) {
    pid_t pid = 0;
    const char* name = ent->d_name;
    const char* nameEnd = name + std::strlen(name);
    const auto [end, ec] = std::from_chars(name, nameEnd, pid);
    if (ec != std::errc() || end != nameEnd || pid <= 0) continue;
    const pid_t ppid = parentOf(pid);
    if (ppid >= 0) table.push_back({pid, ppid});
  }
  ::closedir(dir);
  return table;
}

// Sends SIGKILL to every descendant of `root` below it, top-down. These are
// not our children, so their pids could be reused between the table read and
// the kill: each is pinned with a pidfd first and its parent checked again.
void killDescendants(pid_t root, const std::unordered_multimap<pid_t, pid_t>& kids) {
  std::vector<pid_t> parents{root};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    const auto [first, last] = kids.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      const pid_t pid = it->second;
      UniqueFd pidfd(pidfdOpen(pid));
      if (pidfd && parentOf(pid) == parent) pidfdSignal(pidfd.get(), SIGKILL);
      parents.push_back(pid);
    }
  }
}

}  // namespace

std::unique_lock<std::mutex> lockChildren() { return std::unique_lock(childrenMu); }

void registerChild(pid_t pid) { activeChildren.insert(pid); }

void unregisterChild(pid_t pid) {
  const std::lock_guard lock(childrenMu);
  activeChildren.erase(pid);
}

std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  for (const Entry& e : processTable()) {
    if (e.ppid == parent) out.push_back(e.pid);
  }
  return out;
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

int pollUntil(pollfd* fds, nfds_t count, Clock::time_point until) {
  for (;;) {
    const auto now = Clock::now();
    if (now >= until) return 0;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count();
    const timespec ts{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    const int n = ::ppoll(fds, count, until == Clock::time_point::max() ? nullptr : &ts, nullptr);
    if (n > 0) return n;
    if (n < 0 && errno != EINTR) return -1;
  }
}

bool awaitPidfds(const std::vector<int>& fds, Clock::time_point until) {
  std::vector<pollfd> pending;
  for (int fd : fds) pending.push_back({fd, POLLIN, 0});
  while (!pending.empty()) {
    if (pollUntil(pending.data(), pending.size(), until) <= 0) return false;
    std::erase_if(pending, [](const pollfd& p) { return p.revents != 0; });
  }
  return true;
}

// Whether the server has any child, live or zombie. Every process a run left
// behind is our child or a descendant of one (we are their subreaper), so
// without children there is nothing to sweep.
bool haveChildren() {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  return !(rc < 0 && errno == ECHILD);
}

void sweepOrphans(Clock::time_point until) {
  const pid_t self = ::getpid();
  for (;;) {
    // The common case, a run that left nothing, costs one system call
    // instead of a read of every process's status.
    if (!haveChildren()) return;
    std::vector<pid_t> orphans;
    std::vector<UniqueFd> pidfds;
    {
      const auto lock = lockChildren();
      std::unordered_multimap<pid_t, pid_t> kids;
      for (const Entry& e : processTable()) kids.emplace(e.ppid, e.pid);
      const auto [first, last] = kids.equal_range(self);
      for (auto it = first; it != last; ++it) {
        if (!activeChildren.contains(it->second)) orphans.push_back(it->second);
      }
      // Our own unreaped children keep their pids, so they are safe to signal
      // by number; the pidfd is only for the wait below.
      for (const pid_t pid : orphans) {
        ::kill(pid, SIGKILL);
        killDescendants(pid, kids);
        pidfds.emplace_back(pidfdOpen(pid));
      }
    }
    if (orphans.empty()) return;
    std::vector<int> fds;
    for (const UniqueFd& fd : pidfds) {
      if (fd) fds.push_back(fd.get());
    }
    awaitPidfds(fds, until);
    for (const pid_t pid : orphans) {
      int status;
      while (::waitpid(pid, &status, WNOHANG) < 0 && errno == EINTR) {
      }
    }
    if (Clock::now() >= until) return;
  }
}

}  // namespace tessgate::proc::internal
