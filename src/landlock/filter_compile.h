// Compiling the launcher's seccomp filter with libseccomp. Used when the
// launcher is built, and by the tests; the launcher itself only loads the
// result.
#pragma once

#include <linux/filter.h>

#include <vector>

#include "base/error.h"
#include "landlock/filter.h"

namespace tessgate::landlock {

// The program for `options`, for x86_64. A system call made through a
// foreign entry point (i386 int 0x80, x32 numbers) is refused with EPERM, so
// it can never reach an unfiltered socket().
Result<std::vector<sock_filter>> compileFilter(const FilterOptions& options);

}  // namespace tessgate::landlock
