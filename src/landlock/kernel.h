// The Landlock system calls and the constants of their interface, defined here
// because the installed <linux/landlock.h> is older than the kernels we run on.
// Each constant carries the ABI version that brought it; a right is only ever
// passed to a kernel whose ABI knows it.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace tessgate::landlock {

// File-system rights (handled_access_fs, allowed_access of a path rule).
inline constexpr uint64_t kFsExecute = 1ULL << 0;     // ABI 1
inline constexpr uint64_t kFsWriteFile = 1ULL << 1;   // ABI 1
inline constexpr uint64_t kFsReadFile = 1ULL << 2;    // ABI 1
inline constexpr uint64_t kFsReadDir = 1ULL << 3;     // ABI 1
inline constexpr uint64_t kFsRemoveDir = 1ULL << 4;   // ABI 1
inline constexpr uint64_t kFsRemoveFile = 1ULL << 5;  // ABI 1
inline constexpr uint64_t kFsMakeChar = 1ULL << 6;    // ABI 1
inline constexpr uint64_t kFsMakeDir = 1ULL << 7;     // ABI 1
inline constexpr uint64_t kFsMakeReg = 1ULL << 8;     // ABI 1
inline constexpr uint64_t kFsMakeSock = 1ULL << 9;    // ABI 1
inline constexpr uint64_t kFsMakeFifo = 1ULL << 10;   // ABI 1
inline constexpr uint64_t kFsMakeBlock = 1ULL << 11;  // ABI 1
inline constexpr uint64_t kFsMakeSym = 1ULL << 12;    // ABI 1
inline constexpr uint64_t kFsRefer = 1ULL << 13;      // ABI 2, Linux 5.19
inline constexpr uint64_t kFsTruncate = 1ULL << 14;   // ABI 3, Linux 6.2
inline constexpr uint64_t kFsIoctlDev = 1ULL << 15;   // ABI 5, Linux 6.10
// connect()/sendmsg() to a pathname unix socket; ABI 9, Linux 7.1.
inline constexpr uint64_t kFsResolveUnix = 1ULL << 16;

// Network rights (handled_access_net), ABI 4, Linux 6.7.
inline constexpr uint64_t kNetBindTcp = 1ULL << 0;
inline constexpr uint64_t kNetConnectTcp = 1ULL << 1;

// Scopes (scoped), ABI 6, Linux 6.12.
inline constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
inline constexpr uint64_t kScopeSignal = 1ULL << 1;

// The newest ABI whose rights this program knows. A newer kernel is treated
// as this one: a right we cannot name is a right we cannot handle.
inline constexpr int kNewestKnownAbi = 9;

// What a ruleset restricts. Fields a kernel's ABI does not know must be zero.
struct Handled {
  uint64_t fs = 0;
  uint64_t net = 0;
  uint64_t scoped = 0;
};

// The kernel's Landlock ABI version (1 and up). Fails with "Landlock is not
// built into this kernel" (ENOSYS) or "Landlock is disabled at boot"
// (EOPNOTSUPP), each after "landlock_create_ruleset: ".
Result<int> probeAbi();

// A ruleset under construction. The descriptor is close-on-exec (the kernel
// sets it) and closed when the Ruleset goes.
class Ruleset {
 public:
  // Passes only the attribute fields that `abi` knows, so an older kernel
  // never sees a field it would refuse.
  static Result<Ruleset> create(const Handled& handled, int abi);

  // Allows `access` beneath the file or directory open as `pathFd` (O_PATH).
  // `path` only names it in the error.
  Status allowBeneath(int pathFd, uint64_t access, const std::string& path);

  // Enforces the ruleset on the calling thread and what it executes. Needs
  // no_new_privs (or CAP_SYS_ADMIN).
  Status restrictSelf();

  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }

 private:
  explicit Ruleset(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace tessgate::landlock
