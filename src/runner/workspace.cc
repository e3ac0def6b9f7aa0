#include "runner/workspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <vector>

#include "base/fd.h"
#include "base/fs.h"

namespace tessgate::runner {
namespace {

uint32_t randomNumber() {
  uint32_t n = 0;
  if (::getrandom(&n, sizeof n, 0) != static_cast<ssize_t>(sizeof n)) {
    n = static_cast<uint32_t>(::getpid()) * 2654435761U ^ static_cast<uint32_t>(::time(nullptr));
  }
  return n;
}

// Empties the directory open at `dirFd`. Entries are examined without
// following links; subdirectories are opened with O_NOFOLLOW, so a link that
// replaced a directory is unlinked instead of entered.
// Deeper trees are left in place rather than risk the server's stack; a
// snippet can nest directories far beyond PATH_MAX by walking down with cd.
constexpr int kMaxDepth = 4096;

bool emptyDirectory(int dirFd, int depth) {
  if (depth > kMaxDepth) return false;
  bool ok = true;
  // Owner rights on the directory itself, or its entries could not be removed.
  (void)::fchmod(dirFd, S_IRWXU);
  const int walkFd = ::dup(dirFd);
  if (walkFd < 0) return false;
  DIR* dir = ::fdopendir(walkFd);
  if (dir == nullptr) {
    ::close(walkFd);
    return false;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // A directory that the snippet made unreadable (mode 000): give it back
      // to its owner before entering. fchmodat follows links, but lstat said
      // directory and everything the run started is dead by now.
      if ((st.st_mode & S_IRWXU) != S_IRWXU) (void)::fchmodat(dirFd, name.c_str(), S_IRWXU, 0);
      UniqueFd sub(::openat(dirFd, name.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) ok = emptyDirectory(sub.get(), depth + 1) && ok;
      if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) ok = false;
    } else if (::unlinkat(dirFd, name.c_str(), 0) != 0) {
      ok = false;
    }
  }
  return ok;
}

}  // namespace

Result<std::string> makeWorkspace(const std::string& base) {
  if (Status made = makeDirs(base, 0700); !made) {
    return wrap("failed to create workspace base", made.error());
  }
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string dir = base + "/tessgate-" + std::to_string(randomNumber());
    // mkdir creates exclusively: an existing name fails with EEXIST.
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    const int err = errno;
    if (err != EEXIST) return wrap("failed to create workspace", errnoError("mkdir", dir, err));
  }
  return wrap("failed to create workspace",
              Error{"mkdir " + base + "/tessgate-*: too many names taken"});
}

bool removeTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0;
  if ((st.st_mode & S_IRWXU) != S_IRWXU) (void)::chmod(path.c_str(), S_IRWXU);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  bool ok = true;
  if (fd) ok = emptyDirectory(fd.get(), 1);
  return ::rmdir(path.c_str()) == 0 && ok;
}

}  // namespace tessgate::runner
