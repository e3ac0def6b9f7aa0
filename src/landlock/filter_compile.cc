#include "landlock/filter_compile.h"

#include <netinet/in.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string>

#include "base/fd.h"
#include "base/io.h"

namespace tessgate::landlock {
namespace {

// A libseccomp context and the first error of the rules added to it.
class Rules {
 public:
  Rules() : ctx_(seccomp_init(SCMP_ACT_ALLOW)) {
    if (ctx_ == nullptr) err_ = ENOMEM;
  }
  ~Rules() {
    if (ctx_ != nullptr) seccomp_release(ctx_);
  }
  Rules(const Rules&) = delete;
  Rules& operator=(const Rules&) = delete;

  void attr(scmp_filter_attr a, uint32_t value) {
    if (err_ == 0 && seccomp_attr_set(ctx_, a, value) < 0) err_ = EINVAL;
  }
  // Refuses `syscall` with `errnum` when every comparison holds (none: always).
  void refuse(int errnum, int syscall, std::initializer_list<scmp_arg_cmp> when = {}) {
    if (err_ != 0) return;
    const int rc = seccomp_rule_add_array(ctx_, SCMP_ACT_ERRNO(errnum), syscall,
                                          static_cast<unsigned>(when.size()), when.begin());
    if (rc < 0) err_ = -rc;  // libseccomp returns -errno
  }
  scmp_filter_ctx ctx() const { return ctx_; }
  int error() const { return err_; }

 private:
  scmp_filter_ctx ctx_;
  int err_ = 0;
};

// The kernel reads socket()'s arguments as 32-bit ints and ignores the upper
// half of each register; an equality must too, or socket(AF_UNIX | 1 << 32)
// would pass as something else and still make a unix socket.
scmp_arg_cmp argIs(unsigned arg, int value) {
  return {arg, SCMP_CMP_MASKED_EQ, 0xffffffffULL, static_cast<scmp_datum_t>(value)};
}
scmp_arg_cmp argBits(unsigned arg, uint64_t mask, uint64_t value) {
  return {arg, SCMP_CMP_MASKED_EQ, mask, value};
}
// On all 64 bits: a value with stray upper bits is above, which errs on the
// closed side.
scmp_arg_cmp argAbove(unsigned arg, int value) {
  return {arg, SCMP_CMP_GT, static_cast<scmp_datum_t>(value), 0};
}

// libseccomp takes one comparison per argument in a rule and ORs the rules
// of a system call, so "refuse unless allowed" is written as a set of
// refusals that together cover everything outside the allowed values.
void restrictInetSockets(Rules& rules) {
  const int sys = SCMP_SYS(socket);
  // Families: everything but AF_INET (2) and AF_INET6 (10). AF_UNIX (1) has
  // its own rule, shared with the unrestricted mode.
  rules.refuse(EACCES, sys, {argIs(0, AF_UNSPEC)});
  for (int family = AF_INET + 1; family < AF_INET6; ++family) {
    rules.refuse(EACCES, sys, {argIs(0, family)});
  }
  rules.refuse(EACCES, sys, {argAbove(0, AF_INET6)});

  // For AF_INET and AF_INET6, refuse every type but SOCK_STREAM and every
  // protocol but 0 and IPPROTO_TCP. Both are written as bit tests: a few
  // rules instead of one per value keep the program short, and every system
  // call of the sandboxed program runs through it.
  const scmp_arg_cmp refusals[] = {
      // The kernel takes the type from the low four bits (SOCK_TYPE_MASK);
      // SOCK_NONBLOCK and SOCK_CLOEXEC sit above them and are ignored here.
      // Not 0b0001: bit 0 clear, or bit 1, 2 or 3 set.
      argBits(1, 0x1, 0x0),
      argBits(1, 0x2, 0x2),
      argBits(1, 0x4, 0x4),
      argBits(1, 0x8, 0x8),
      // Protocols 1 to 5 (the odd ones by bit 0, then 2 and 4), and above 6.
      // SCTP and MPTCP streams are not TCP to Landlock, so its bind and
      // connect rights would not hold them.
      argBits(2, 0x1, 0x1),
      argIs(2, 2),
      argIs(2, 4),
      argAbove(2, IPPROTO_TCP),
  };
  for (const int family : {AF_INET, AF_INET6}) {
    for (const scmp_arg_cmp& cmp : refusals) rules.refuse(EACCES, sys, {argIs(0, family), cmp});
  }
  rules.refuse(EACCES, SCMP_SYS(listen));
}

}  // namespace

Result<std::vector<sock_filter>> compileFilter(const FilterOptions& options) {
  Rules rules;
  // Only the native architecture is in the filter; a call through another
  // entry point (i386, or x32 numbers on x86_64) gets EPERM instead of the
  // default kill.
  rules.attr(SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(EPERM));
  if (options.refuseUnixSockets) rules.refuse(EACCES, SCMP_SYS(socket), {argIs(0, AF_UNIX)});
  if (options.restrictNetwork) restrictInetSockets(rules);
  // io_uring performs socket(), connect() and file operations without these
  // system calls passing through the filter.
  for (const int sys :
       {SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register)}) {
    rules.refuse(EPERM, sys);
  }
  if (rules.error() != 0) return std::unexpected(errnoError("seccomp rule", "", rules.error()));

  // libseccomp 2.5 exports only to a descriptor.
  UniqueFd mem(::memfd_create("seccomp-filter", MFD_CLOEXEC));
  if (!mem) return std::unexpected(errnoError("memfd_create", "", errno));
  if (const int rc = seccomp_export_bpf(rules.ctx(), mem.get()); rc < 0) {
    return std::unexpected(errnoError("seccomp export", "", -rc));
  }
  std::string bytes;
  if (::lseek(mem.get(), 0, SEEK_SET) != 0) return std::unexpected(errnoError("lseek", "", errno));
  if (const int err = readAll(mem.get(), bytes); err != 0) {
    return std::unexpected(errnoError("read", "seccomp filter", err));
  }
  if (bytes.empty() || bytes.size() % sizeof(sock_filter) != 0) {
    return fail("seccomp export: not a whole number of instructions");
  }
  std::vector<sock_filter> program(bytes.size() / sizeof(sock_filter));
  std::memcpy(program.data(), bytes.data(), bytes.size());
  return program;
}

}  // namespace tessgate::landlock
