/*
 * Installs a compiled BPF program as the calling thread's seccomp filter.
 */
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <cerrno>
#include <climits>

#include "landlock/filter.h"

namespace tessgate::landlock {

Status loadFilter(std::span<const sock_filter> program) {
  // The length field has 16 bits: without the upper bound, 65537 instructions would be cast to 1.
  if (program.empty() || program.size() > USHRT_MAX) return fail("seccomp: empty filter program");
  sock_fprog prog{static_cast<unsigned short>(program.size()),
                  const_cast<sock_filter*>(program.data())};  // the kernel only reads it
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) != 0) {
    return std::unexpected(errnoError("seccomp", "", errno));
  }
  return {};
}

}  // namespace tessgate::landlock
