/*
 * Creates a directory path from the top down by recursing to the nearest existing ancestor.
 */
#include "base/fs.h"

#include <sys/stat.h>

#include <cerrno>

namespace tessgate {

Status makeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(errnoError("mkdir", path, ENOTDIR));
  }
  const size_t slash = path.find_last_of('/');
  // For "/x" the slash is at 0, so the recursion stops before asking for an empty parent.
  if (slash != std::string::npos && slash > 0) {
    if (Status parent = makeDirs(path.substr(0, slash), mode); !parent) return parent;
  }
  if (::mkdir(path.c_str(), mode) == 0) return {};
  // Saved now because the stat below may overwrite errno.
  const int err = errno;
  // Someone else may have made it between our stat and our mkdir.
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::unexpected(errnoError("mkdir", path, err));
}

}  // namespace tessgate
