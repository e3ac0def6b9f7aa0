// Giving up privileges before the sandboxed program starts. Landlock leaves
// capabilities alone, and a root process that keeps CAP_SYS_ADMIN or
// CAP_SYS_PTRACE inside a domain can still read other processes' memory and
// environment, so all of them go.
#pragma once

#include "base/error.h"

namespace tessgate::landlock {

// prctl(PR_SET_NO_NEW_PRIVS): no execve from here on gains privileges
// (set-user-ID bits and file capabilities are ignored).
Status setNoNewPrivs();

// Empties the bounding set (every capability up to the kernel's last one),
// the ambient set, and the inheritable, permitted and effective sets, then
// reads them back and fails unless all are empty. Without CAP_SETPCAP the
// bounding set cannot be changed; it is then left as it is, which no_new_privs
// and an empty permitted set make harmless: execve grants nothing beyond it.
Status dropAllCapabilities();

// Closes every descriptor from 3 up, except `keep` (-1 for none).
Status closeDescriptorsFrom3(int keep);

}  // namespace tessgate::landlock
