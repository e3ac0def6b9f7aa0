// A probe run inside the sandbox by the launcher's tests: it tries one
// operation and exits 0 when the operation worked, or with the errno it got
// (so a refusal by the seccomp filter, EACCES or EPERM, is told apart from
// the kernel's own answers). 100 means the probe was called wrongly.
#include <arpa/inet.h>
#include <dirent.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <termios.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

constexpr int kUsage = 100;

int result(long rc) {
  if (rc >= 0) return 0;
  return errno > 0 && errno < kUsage ? errno : kUsage - 1;
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int socketOrExit(int family, int type, int proto) {
  const int fd = ::socket(family, type, proto);
  if (fd < 0) std::exit(result(fd));
  return fd;
}

// socket(AF_INET, SOCK_DGRAM, 0) through the i386 entry point (socket is 359
// there); the kernel answers in eax with -errno.
int i386Socket() {
  long ret = 359;
  asm volatile("int $0x80"
               : "+a"(ret)
               : "b"(AF_INET), "c"(SOCK_DGRAM), "d"(0)
               : "memory", "r8", "r9", "r10", "r11");
  const int r = static_cast<int>(ret);
  if (r >= 0) return 0;
  errno = -r;
  return result(-1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return kUsage;
  const std::string op = argv[1];
  const char* arg = argc > 2 ? argv[2] : "";
  if (op == "tcp-connect") {
    const int fd = socketOrExit(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = loopback(std::atoi(arg));
    return result(::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a));
  }
  if (op == "tcp-bind") {
    const int fd = socketOrExit(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = loopback(0);
    return result(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a));
  }
  if (op == "tcp-listen") {  // no bind(): the kernel picks a port
    const int fd = socketOrExit(AF_INET, SOCK_STREAM, 0);
    return result(::listen(fd, 1));
  }
  if (op == "tcp-socket") {  // flags on the type must not hide a TCP socket
    return result(::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  }
  if (op == "mptcp-socket") return result(::socket(AF_INET, SOCK_STREAM, 262));
  if (op == "udp-send") {
    const int fd = socketOrExit(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = loopback(std::atoi(arg));
    return result(::sendto(fd, "ping", 4, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a));
  }
  if (op == "netlink") return result(::socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE));
  if (op == "unix-connect") {
    const int fd = socketOrExit(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", arg);
    return result(::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a));
  }
  if (op == "socketpair") {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return result(-1);
    char c = 0;
    if (::write(sv[0], "y", 1) != 1 || ::read(sv[1], &c, 1) != 1 || c != 'y') return kUsage - 2;
    return 0;
  }
  if (op == "i386-socket") return i386Socket();
  if (op == "x32-socket") return result(::syscall(0x40000000L | SYS_socket, AF_INET, SOCK_DGRAM, 0));
  if (op == "io-uring") {
    unsigned char params[120] = {};  // struct io_uring_params, zeroed
    return result(::syscall(SYS_io_uring_setup, 4, params));
  }
  if (op == "truncate") return result(::truncate(arg, 0));  // by path: no open, no write right
  if (op == "ioctl") {  // a terminal ioctl on a device that is no terminal: ENOTTY if let through
    const int fd = ::open(arg, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return result(fd);
    termios t;
    return result(::ioctl(fd, TCGETS, &t));
  }
  if (op == "kill") return result(::kill(std::atoi(arg), SIGTERM));
  if (op == "env") {
    for (char** e = environ; *e != nullptr; ++e) std::printf("%s\n", *e);
    return 0;
  }
  if (op == "fds") {  // prints every descriptor above 2 except the one reading the list
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return result(-1);
    while (const dirent* e = ::readdir(d)) {
      const int fd = std::atoi(e->d_name);
      if (e->d_name[0] != '.' && fd > 2 && fd != ::dirfd(d)) std::printf("%d\n", fd);
    }
    ::closedir(d);
    return 0;
  }
  return kUsage;
}
