// What the launcher's grant flags mean in Landlock rights, and which
// restrictions a kernel's ABI can give. Pure functions: no system call here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "landlock/kernel.h"

namespace tessgate::landlock {

enum class Access { kRo, kRox, kRw, kRwx };

// Rights that may be granted on something that is not a directory; the
// kernel refuses the others there (EINVAL).
inline constexpr uint64_t kFileRights =
    kFsExecute | kFsWriteFile | kFsReadFile | kFsTruncate | kFsIoctlDev;

// Every file-system right that `abi` knows. 0 for ABI 0.
uint64_t fsRightsKnownTo(int abi);

// What a ruleset for `abi` handles: every file-system right it knows, TCP
// bind and connect when `restrictNetwork` (ABI 4 and up), and both scopes
// (ABI 6 and up).
Handled handledFor(int abi, bool restrictNetwork);

// The rights a grant gives, within `handledFs`. On a non-directory only
// kFileRights remain. Creating device nodes is never granted.
uint64_t grantRights(Access access, bool isDirectory, uint64_t handledFs);

// True when the kernel itself can keep connect() away from pathname unix
// sockets outside the grants (ABI 9); below that the launcher refuses
// socket(AF_UNIX, ...) instead.
bool kernelGuardsUnixConnect(int abi);

// The restrictions this launcher needs that `abi` cannot give, in words,
// e.g. "truncation (ABI 3)". Empty when the kernel gives them all.
std::vector<std::string> missingRestrictions(int abi, bool restrictNetwork);

}  // namespace tessgate::landlock
