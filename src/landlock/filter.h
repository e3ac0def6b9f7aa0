// The seccomp filter that closes what Landlock leaves open: sockets other
// than TCP, pathname unix sockets on kernels without a Landlock right for
// them, listening sockets, and io_uring. Every refusal returns an errno
// (EACCES for sockets, EPERM for the rest); nothing is killed.
//
// The filter is compiled by libseccomp when the launcher is built (see
// filter_compile.h) and only loaded at launch: compiling it costs more than
// the rest of the launcher's own work together.
#pragma once

#include <linux/filter.h>

#include <span>

#include "base/error.h"

namespace tessgate::landlock {

struct FilterOptions {
  // socket() only for AF_INET/AF_INET6, SOCK_STREAM, protocol 0 or TCP (whose
  // bind and connect Landlock refuses), and listen() refused: a TCP socket
  // that listens without bind() gets an ephemeral port on every address, and
  // Landlock's bind right never sees it.
  bool restrictNetwork = true;
  // socket(AF_UNIX, ...) refused: connect() by path is otherwise unchecked.
  // socketpair() stays allowed.
  bool refuseUnixSockets = true;
};

// Loads a classic BPF seccomp program into the calling thread; needs
// no_new_privs (or CAP_SYS_ADMIN).
Status loadFilter(std::span<const sock_filter> program);

}  // namespace tessgate::landlock
