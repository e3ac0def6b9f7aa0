/*
 * Wraps the raw Landlock system calls. The ABI version from probeAbi decides how much of the
 * attribute structure Ruleset::create passes; the descriptor it gets back then collects path rules
 * through allowBeneath until restrictSelf enforces them. Failures come back as errors built from
 * errno, which is read right after the call.
 */
#include "landlock/kernel.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace tessgate::landlock {
namespace {

// x86_64 numbers; the same on every architecture that has Landlock.
constexpr long kSysCreateRuleset = 444;
constexpr long kSysAddRule = 445;
constexpr long kSysRestrictSelf = 446;

constexpr unsigned kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;

// Field order and widths are the kernel's binary interface, and newer fields come last, so an
// older ABI is served by passing a shorter size.
struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;  // ABI 4
  uint64_t scoped;              // ABI 6
};

// Packed to 12 bytes as the kernel declares it; natural alignment would pad it to 16.
struct __attribute__((packed)) PathBeneathAttr {
  uint64_t allowed_access;
  int32_t parent_fd;
};

}  // namespace

Result<int> probeAbi() {
  const long v = ::syscall(kSysCreateRuleset, nullptr, 0, kCreateRulesetVersion);
  if (v >= 1) return static_cast<int>(v);
  // A version of 0 sets no errno, so EINVAL stands in for it.
  const int err = v < 0 ? errno : EINVAL;
  if (err == ENOSYS) return fail("landlock_create_ruleset: Landlock is not built into this kernel");
  if (err == EOPNOTSUPP) return fail("landlock_create_ruleset: Landlock is disabled at boot");
  return std::unexpected(errnoError("landlock_create_ruleset", "", err));
}

Result<Ruleset> Ruleset::create(const Handled& handled, int abi) {
  const RulesetAttr attr{handled.fs, handled.net, handled.scoped};
  // The size is 8 bytes below ABI 4, 16 for ABI 4 and 5, and 24 from ABI 6.
  size_t size = offsetof(RulesetAttr, handled_access_net);
  if (abi >= 4) size = offsetof(RulesetAttr, scoped);
  if (abi >= 6) size = sizeof attr;
  // A field beyond `size` would be silently dropped: refuse instead of
  // building a weaker ruleset than the caller asked for.
  if ((abi < 4 && handled.net != 0) || (abi < 6 && handled.scoped != 0)) {
    return fail("landlock_create_ruleset: restriction not known to ABI " + std::to_string(abi));
  }
  const long fd = ::syscall(kSysCreateRuleset, &attr, size, 0U);
  if (fd < 0) return std::unexpected(errnoError("landlock_create_ruleset", "", errno));
  return Ruleset(UniqueFd(static_cast<int>(fd)));
}

Status Ruleset::allowBeneath(int pathFd, uint64_t access, const std::string& path) {
  const PathBeneathAttr attr{access, pathFd};
  if (::syscall(kSysAddRule, fd_.get(), kRulePathBeneath, &attr, 0U) != 0) {
    return std::unexpected(errnoError("landlock_add_rule", path, errno));
  }
  return {};
}

Status Ruleset::restrictSelf() {
  if (::syscall(kSysRestrictSelf, fd_.get(), 0U) != 0) {
    return std::unexpected(errnoError("landlock_restrict_self", "", errno));
  }
  return {};
}

}  // namespace tessgate::landlock
