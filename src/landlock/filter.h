// The seccomp filter that closes what Landlock leaves open: sockets other
// than TCP, pathname unix sockets on kernels without a Landlock right for
// them, listening sockets, and io_uring. Every refusal returns an errno
// (EACCES for sockets, EPERM for the rest); nothing is killed.
#pragma once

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

// Loads the filter into the calling thread; needs no_new_privs (or
// CAP_SYS_ADMIN). The filter is for x86_64: a system call made through a
// foreign entry point (i386 int 0x80, x32 numbers) is refused with EPERM.
Status installFilter(const FilterOptions& options);

}  // namespace tessgate::landlock
