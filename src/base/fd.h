// Owners of file descriptors. Everything the server opens is close-on-exec, so
// nothing of ours can leak into a sandboxed child.
#pragma once

#include <unistd.h>

#include <utility>

#include "base/error.h"

namespace tessgate {

// Sole owner of one file descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  // Linux frees the descriptor even when close() fails, so it is never retried.
  void reset(int fd = -1) {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Both ends of a pipe made with O_CLOEXEC in one step.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
Result<Pipe> makePipe();

}  // namespace tessgate
