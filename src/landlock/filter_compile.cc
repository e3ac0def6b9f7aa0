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

// Owns a libseccomp context.
class Context {
 public:
  Context() : ctx_(seccomp_init(SCMP_ACT_ALLOW)) {}
  ~Context() {
    if (ctx_ != nullptr) seccomp_release(ctx_);
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  scmp_filter_ctx get() const { return ctx_; }

 private:
  scmp_filter_ctx ctx_;
};

// The kernel reads socket()'s arguments as 32-bit ints and ignores the upper
// half of each register; an equality must too, or socket(AF_UNIX | 1 << 32)
// would pass as something else and still make a unix socket.
scmp_arg_cmp argIs(unsigned arg, int value) {
  return {arg, SCMP_CMP_MASKED_EQ, 0xffffffffULL, static_cast<scmp_datum_t>(value)};
}

Status check(int rc, const std::string& what) {
  // libseccomp returns -errno.
  if (rc < 0) return std::unexpected(errnoError("seccomp " + what, "", -rc));
  return {};
}

// libseccomp takes one comparison per argument in a rule and ORs the rules
// of a system call, so "refuse unless allowed" is written as a set of
// refusals that together cover everything outside the allowed values.
// Equalities look at the low 32 bits, as the kernel does; "greater than" looks
// at all 64, so a value with stray upper bits is refused, which errs on the
// closed side.
Status restrictInetSockets(scmp_filter_ctx ctx) {
  const uint32_t deny = SCMP_ACT_ERRNO(EACCES);
  const int sys = SCMP_SYS(socket);
  // Families: everything but AF_INET (2) and AF_INET6 (10). AF_UNIX (1) has
  // its own rule, shared with the unrestricted mode.
  Status st = check(seccomp_rule_add(ctx, deny, sys, 1, argIs(0, AF_UNSPEC)), "socket");
  if (!st) return st;
  for (int family = AF_INET + 1; family < AF_INET6; ++family) {
    st = check(seccomp_rule_add(ctx, deny, sys, 1, argIs(0, family)), "socket");
    if (!st) return st;
  }
  st = check(seccomp_rule_add(ctx, deny, sys, 1, SCMP_A0(SCMP_CMP_GT, AF_INET6)), "socket");
  if (!st) return st;

  // For AF_INET and AF_INET6, refuse every type but SOCK_STREAM and every
  // protocol but 0 and IPPROTO_TCP. Both are written as bit tests: a few
  // rules instead of one per value keep the program short, and every system
  // call of the sandboxed program runs through it.
  struct Masked {
    int arg;
    uint64_t mask;
    uint64_t value;
  };
  const Masked refusals[] = {
      // The kernel takes the type from the low four bits (SOCK_TYPE_MASK);
      // SOCK_NONBLOCK and SOCK_CLOEXEC sit above them and are ignored here.
      // Not 0b0001: bit 0 clear, or bit 1, 2 or 3 set.
      {1, 0x1, 0x0},
      {1, 0x2, 0x2},
      {1, 0x4, 0x4},
      {1, 0x8, 0x8},
      // Protocols 1 to 5 (odd ones by bit 0, then 2 and 4); above 6 below.
      // SCTP and MPTCP streams are not TCP to Landlock, so its bind and
      // connect rights would not hold them.
      {2, 0x1, 0x1},
      {2, 0xffffffffULL, 2},
      {2, 0xffffffffULL, 4},
  };
  for (const int family : {AF_INET, AF_INET6}) {
    for (const Masked& m : refusals) {
      const scmp_arg_cmp cmp = {static_cast<unsigned>(m.arg), SCMP_CMP_MASKED_EQ, m.mask, m.value};
      st = check(seccomp_rule_add(ctx, deny, sys, 2, argIs(0, family), cmp),
                 "socket");
      if (!st) return st;
    }
    st = check(seccomp_rule_add(ctx, deny, sys, 2, argIs(0, family),
                                SCMP_A2(SCMP_CMP_GT, IPPROTO_TCP)),
               "socket");
    if (!st) return st;
  }
  return check(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(listen), 0), "listen");
}

}  // namespace

Result<std::vector<sock_filter>> compileFilter(const FilterOptions& options) {
  Context ctx;
  if (ctx.get() == nullptr) return fail("seccomp_init: cannot create a filter");
  // Only the native architecture is in the filter; a call through another
  // entry point (i386, or x32 numbers on x86_64) gets EPERM instead of the
  // default kill.
  Status st = check(seccomp_attr_set(ctx.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(EPERM)),
                    "badarch");
  if (!st) return std::unexpected(st.error());
  if (options.refuseUnixSockets) {
    st = check(seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket), 1,
                                argIs(0, AF_UNIX)),
               "socket");
    if (!st) return std::unexpected(st.error());
  }
  if (options.restrictNetwork) {
    st = restrictInetSockets(ctx.get());
    if (!st) return std::unexpected(st.error());
  }
  // io_uring performs socket(), connect() and file operations without these
  // system calls passing through the filter.
  for (const int sys :
       {SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register)}) {
    st = check(seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(EPERM), sys, 0), "io_uring");
    if (!st) return std::unexpected(st.error());
  }

  // libseccomp 2.5 exports only to a descriptor.
  UniqueFd mem(::memfd_create("seccomp-filter", MFD_CLOEXEC));
  if (!mem) return std::unexpected(errnoError("memfd_create", "", errno));
  st = check(seccomp_export_bpf(ctx.get(), mem.get()), "export");
  if (!st) return std::unexpected(st.error());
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
