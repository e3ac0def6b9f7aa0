#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/io.h"
#include "landlock/filter.h"
#include "landlock/filter_compile.h"

namespace tessgate::landlock {
namespace {

// The rule the filter is meant to implement.
bool socketAllowed(const FilterOptions& o, int family, int type, int protocol) {
  if (family == AF_UNIX) return !o.refuseUnixSockets;
  if (!o.restrictNetwork) return true;
  return (family == AF_INET || family == AF_INET6) && (type & 0xf) == SOCK_STREAM &&
         (protocol == 0 || protocol == IPPROTO_TCP);
}

// Tries one socket() in the filtered child; "" when the outcome fits the rule.
std::string trySocket(const FilterOptions& o, long family, int type, int protocol) {
  const long fd = ::syscall(SYS_socket, family, type, protocol);
  const int err = errno;
  if (fd >= 0) ::close(static_cast<int>(fd));
  const bool refused = fd < 0 && err == EACCES;
  const int kernelFamily = static_cast<int>(family);  // what the kernel reads
  const bool allowed = socketAllowed(o, kernelFamily, type, protocol);
  // Stray upper bits may be refused where the plain value is not; never the
  // other way round.
  const bool fits = family != kernelFamily && allowed ? true : allowed != refused;
  if (fits) return "";
  return "socket(" + std::to_string(family) + ", " + std::to_string(type) + ", " +
         std::to_string(protocol) + ") " + (refused ? "refused\n" : "allowed\n");
}

// Loads the filter in a child process and reports every call whose outcome
// differs from the rule, one per line.
std::string mismatches(const FilterOptions& o) {
  Result<std::vector<sock_filter>> program = compileFilter(o);
  if (!program) return "compile: " + program.error().message;
  Result<Pipe> pipe = makePipe();
  if (!pipe) return pipe.error().message;
  const pid_t pid = ::fork();
  if (pid == 0) {
    pipe->read.reset();
    std::string report;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) report += "no_new_privs\n";
    if (Status loaded = loadFilter(*program); !loaded) report += loaded.error().message + "\n";
    // Module autoloading makes every unknown family slow when it reaches the
    // kernel, so the whole range is tried only where the filter stops it.
    const std::vector<int> families =
        o.restrictNetwork ? std::vector<int>{0, 1, 2, 3, 4, 5, 9, 10, 11, 16, 17, 38, 40, 44, 45}
                          : std::vector<int>{AF_UNIX, AF_INET, AF_INET6, AF_NETLINK};
    // Where the filter lets a call through, the kernel answers: leave out
    // ICMP (ping sockets say EACCES themselves) and SCTP (a module load).
    const std::vector<int> protocols =
        o.restrictNetwork ? std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 17, 132, 255, 262, -1}
                          : std::vector<int>{0, 6, 17, 255, 262, -1};
    for (const int family : families) {
      for (int base = 0; base <= 0xf; ++base) {
        for (const int flags : {0, int{SOCK_NONBLOCK}, int{SOCK_CLOEXEC}, SOCK_NONBLOCK | SOCK_CLOEXEC}) {
          for (const int protocol : protocols) {
            if (!o.restrictNetwork && protocol != 0 && family != AF_INET) continue;
            report += trySocket(o, family, base | flags, protocol);
            report += trySocket(o, family | (1L << 32), base | flags, protocol);
          }
        }
      }
    }
    errno = 0;
    const bool listenRefused = ::listen(-1, 1) != 0 && errno == EACCES;  // else EBADF
    if (listenRefused != o.restrictNetwork) report += "listen\n";
    errno = 0;
    if (::syscall(SYS_io_uring_setup, 0, nullptr) != -1 || errno != EPERM) report += "io_uring\n";
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) report += "socketpair\n";
    (void)writeAll(pipe->write.get(), report);
    ::_exit(0);
  }
  pipe->write.reset();
  std::string report;
  (void)readAll(pipe->read.get(), report);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += "child died\n";
  return report;
}

TEST(Filter, RefusesExactlyTheSocketsOutsideTheRule) {
  for (const bool restrictNetwork : {true, false}) {
    for (const bool refuseUnix : {true, false}) {
      SCOPED_TRACE(testing::Message() << "restrictNetwork " << restrictNetwork << " refuseUnix "
                                      << refuseUnix);
      EXPECT_EQ(mismatches({.restrictNetwork = restrictNetwork, .refuseUnixSockets = refuseUnix}),
                "");
    }
  }
}

}  // namespace
}  // namespace tessgate::landlock
