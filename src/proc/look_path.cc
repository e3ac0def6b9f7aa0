#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "proc/process.h"

namespace tessgate::proc {
namespace {

std::string quoted(std::string_view name) {
  std::string text = "exec: \"";
  text += name;
  text += '"';
  return text;
}

// 0 when `file` is a regular file that exec would accept for us, else why not.
// AT_EACCESS asks with the effective ids, the ones execve checks.
int executableError(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EACCES;
  if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

}  // namespace

Result<std::string> lookPath(std::string_view name, std::string_view pathList) {
  // A NUL would cut the name short in every system call below.
  const bool usable = !name.empty() && name.find('\0') == std::string_view::npos;
  if (usable && name.find('/') != std::string_view::npos) {
    const std::string file(name);
    if (const int err = executableError(file); err != 0) {
      return fail(quoted(name) + ": " + errnoText(err));
    }
    return file;
  }
  if (usable) {
    size_t start = 0;
    for (;;) {
      const size_t colon = pathList.find(':', start);
      std::string dir(pathList.substr(
          start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
      if (dir.empty()) dir = ".";
      std::string file = dir;
      if (file.back() != '/') file += '/';
      file += name;
      if (executableError(file) == 0) {
        // Running a program found through "." or another relative entry would
        // run whatever the current directory happens to hold.
        if (dir.front() != '/') {
          return fail(quoted(name) + ": cannot run executable found relative to current directory");
        }
        return file;
      }
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
  }
  return fail(quoted(name) + ": executable file not found in $PATH");
}

}  // namespace tessgate::proc
