#include "landlock/policy.h"

#include <algorithm>

namespace tessgate::landlock {
namespace {

constexpr uint64_t kReadRights = kFsReadFile | kFsReadDir;
// Writing below a path: change and truncate files, create, remove and move
// entries (REFER lets link and rename cross directories, both ends granted),
// use device ioctls (so --rw /dev/null or a tty behave as devices should) and,
// where the kernel has it, connect to unix sockets that live there.
// kFsMakeChar and kFsMakeBlock are left out on purpose: a device node made
// inside the sandbox would reach hardware the grants never named.
constexpr uint64_t kWriteRights = kFsWriteFile | kFsTruncate | kFsMakeReg | kFsMakeDir |
                                  kFsMakeSym | kFsMakeSock | kFsMakeFifo | kFsRemoveFile |
                                  kFsRemoveDir | kFsRefer | kFsIoctlDev | kFsResolveUnix;

}  // namespace

uint64_t fsRightsKnownTo(int abi) {
  abi = std::min(abi, kNewestKnownAbi);
  if (abi < 1) return 0;
  uint64_t rights = (kFsMakeSym << 1) - 1;  // bits 0 to 12
  if (abi >= 2) rights |= kFsRefer;
  if (abi >= 3) rights |= kFsTruncate;
  if (abi >= 5) rights |= kFsIoctlDev;
  if (abi >= 9) rights |= kFsResolveUnix;
  return rights;
}

Handled handledFor(int abi, bool restrictNetwork) {
  Handled h;
  h.fs = fsRightsKnownTo(abi);
  if (restrictNetwork && abi >= 4) h.net = kNetBindTcp | kNetConnectTcp;
  if (abi >= 6) h.scoped = kScopeAbstractUnixSocket | kScopeSignal;
  return h;
}

uint64_t grantRights(Access access, bool isDirectory, uint64_t handledFs) {
  uint64_t rights = kReadRights;
  if (access == Access::kRox || access == Access::kRwx) rights |= kFsExecute;
  if (access == Access::kRw || access == Access::kRwx) rights |= kWriteRights;
  if (!isDirectory) rights &= kFileRights;
  return rights & handledFs;
}

bool kernelGuardsUnixConnect(int abi) { return abi >= 9; }

std::vector<std::string> missingRestrictions(int abi, bool restrictNetwork) {
  std::vector<std::string> missing;
  if (abi < 1) {
    missing.push_back("all Landlock restrictions");
    return missing;
  }
  // ABI 1 has no REFER right, but it then refuses every cross-directory link
  // and rename, which is stricter, not weaker.
  if (abi < 3) missing.push_back("truncation (ABI 3)");
  if (abi < 4 && restrictNetwork) missing.push_back("TCP bind and connect (ABI 4)");
  if (abi < 5) missing.push_back("device ioctls (ABI 5)");
  if (abi < 6) missing.push_back("signal and abstract unix socket scoping (ABI 6)");
  return missing;
}

}  // namespace tessgate::landlock
