// Throw-away working directories for snippets.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"

namespace tessgate::runner {

// Makes `base` and its missing parents (mode 0700), then a new directory
// "tessgate-<random number>" inside it (mode 0700, created exclusively, another
// number taken when the name exists). Errors carry the step text the caller
// reports: "failed to create workspace base: ..." or
// "failed to create workspace: ...".
Result<std::string> makeWorkspace(const std::string& base);

// Removes `path` and everything below it without following any symbolic link
// found inside (a link planted by a snippet is removed, never its target), and
// restores owner rights on directories the snippet made unreadable or
// unwritable. Best effort: returns false when something could not be removed.
bool removeTree(const std::string& path);

// Owns a workspace: removes it on destruction.
class Workspace {
 public:
  Workspace() = default;
  explicit Workspace(std::string path) : path_(std::move(path)) {}
  Workspace(Workspace&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  Workspace& operator=(Workspace&& other) noexcept {
    if (this != &other) {
      if (!path_.empty()) (void)removeTree(path_);
      path_ = std::exchange(other.path_, std::string());
    }
    return *this;
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  ~Workspace() {
    if (!path_.empty()) (void)removeTree(path_);  // a failed removal is not reported
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tessgate::runner
