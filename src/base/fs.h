// File-system helpers shared by the modules that create directories.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace tessgate {

// Like `mkdir -p`: every missing directory of `path` is made with `mode` (as
// the umask leaves it); an existing directory, or a link to one, is accepted
// as it is. Existing ancestors are only looked at, never passed to mkdir, so
// a path under an unwritable parent works. Errors read "mkdir PATH: reason".
Status makeDirs(const std::string& path, mode_t mode);

}  // namespace tessgate
