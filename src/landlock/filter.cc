#include "landlock/filter.h"

#include <netinet/in.h>
#include <seccomp.h>
#include <sys/socket.h>

#include <cerrno>
#include <initializer_list>
#include <string>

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

scmp_datum_t datum(int v) { return static_cast<scmp_datum_t>(v); }

Status check(int rc, const std::string& what) {
  // libseccomp returns -errno.
  if (rc < 0) return std::unexpected(errnoError("seccomp " + what, "", -rc));
  return {};
}

// libseccomp takes one comparison per argument in a rule and ORs the rules
// of a system call, so "refuse unless allowed" is written as a set of
// refusals that together cover everything outside the allowed values.
// Comparisons are on all 64 bits while the kernel reads these arguments as
// 32-bit ints: a value with stray upper bits lands in a "greater than" rule
// and is refused, which errs on the closed side.
Status restrictInetSockets(scmp_filter_ctx ctx) {
  const uint32_t deny = SCMP_ACT_ERRNO(EACCES);
  const int sys = SCMP_SYS(socket);
  // Families: everything but AF_INET (2) and AF_INET6 (10). AF_UNIX (1) has
  // its own rule, shared with the unrestricted mode.
  Status st = check(seccomp_rule_add(ctx, deny, sys, 1, SCMP_A0(SCMP_CMP_EQ, AF_UNSPEC)), "socket");
  if (!st) return st;
  for (int family = AF_INET + 1; family < AF_INET6; ++family) {
    st = check(seccomp_rule_add(ctx, deny, sys, 1, SCMP_A0(SCMP_CMP_EQ, datum(family))), "socket");
    if (!st) return st;
  }
  st = check(seccomp_rule_add(ctx, deny, sys, 1, SCMP_A0(SCMP_CMP_GT, AF_INET6)), "socket");
  if (!st) return st;

  for (const int family : {AF_INET, AF_INET6}) {
    // The kernel takes the type from the low four bits (SOCK_TYPE_MASK);
    // SOCK_NONBLOCK and SOCK_CLOEXEC sit above them and are ignored here.
    for (int type = 0; type <= 0xf; ++type) {
      if (type == SOCK_STREAM) continue;
      st = check(seccomp_rule_add(ctx, deny, sys, 2, SCMP_A0(SCMP_CMP_EQ, datum(family)),
                                  SCMP_A1(SCMP_CMP_MASKED_EQ, 0xf, datum(type))),
                 "socket");
      if (!st) return st;
    }
    // Protocol 0 or IPPROTO_TCP only: SCTP and MPTCP streams are not TCP to
    // Landlock, so its bind and connect rights would not hold them.
    for (int proto = 1; proto < IPPROTO_TCP; ++proto) {
      st = check(seccomp_rule_add(ctx, deny, sys, 2, SCMP_A0(SCMP_CMP_EQ, datum(family)),
                                  SCMP_A2(SCMP_CMP_EQ, datum(proto))),
                 "socket");
      if (!st) return st;
    }
    st = check(seccomp_rule_add(ctx, deny, sys, 2, SCMP_A0(SCMP_CMP_EQ, datum(family)),
                                SCMP_A2(SCMP_CMP_GT, IPPROTO_TCP)),
               "socket");
    if (!st) return st;
  }
  return check(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(listen), 0), "listen");
}

}  // namespace

Status installFilter(const FilterOptions& options) {
  Context ctx;
  if (ctx.get() == nullptr) return fail("seccomp_init: cannot create a filter");
  // Only the native architecture is in the filter; a call through another
  // entry point (i386, or x32 numbers on x86_64) gets EPERM instead of the
  // default kill, so it can never reach an unfiltered socket().
  Status st = check(seccomp_attr_set(ctx.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(EPERM)),
                    "badarch");
  if (!st) return st;
  if (options.refuseUnixSockets) {
    st = check(seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket), 1,
                                SCMP_A0(SCMP_CMP_EQ, AF_UNIX)),
               "socket");
    if (!st) return st;
  }
  if (options.restrictNetwork) {
    st = restrictInetSockets(ctx.get());
    if (!st) return st;
  }
  // io_uring performs socket(), connect() and file operations without these
  // system calls passing through the filter.
  for (const int sys :
       {SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register)}) {
    st = check(seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(EPERM), sys, 0), "io_uring");
    if (!st) return st;
  }
  return check(seccomp_load(ctx.get()), "load");
}

}  // namespace tessgate::landlock
