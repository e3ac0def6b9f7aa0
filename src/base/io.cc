/*
 * Moves whole buffers through descriptors on top of system calls that may stop early. Each loop
 * repeats a call interrupted by a signal and goes on after partial progress, so callers see either
 * completion or an errno value. readFile adds ownership of the descriptor and turns that value
 * into a worded error.
 */
#include "base/io.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <vector>

#include <cerrno>

#include "base/fd.h"

namespace tessgate {

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errnoError("pipe", "", errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return ENOSPC;  // a zero-byte write would otherwise loop forever
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int writeAllPieces(int fd, std::span<const std::string_view> pieces) {
  std::vector<iovec> iov;
  iov.reserve(pieces.size());
  for (std::string_view p : pieces) {
    // Empty pieces are left out, as a batch of nothing else would make writev return 0, which is
    // taken for a full device below.
    if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
  }
  size_t first = 0;
  while (first < iov.size()) {
    const int count = static_cast<int>(std::min<size_t>(iov.size() - first, IOV_MAX));
    const ssize_t n = ::writev(fd, iov.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return ENOSPC;
    // Skip what went out; a piece written in part continues where it stopped.
    size_t done = static_cast<size_t>(n);
    while (first < iov.size() && done >= iov[first].iov_len) done -= iov[first++].iov_len;
    // With pieces of 5 and 10 bytes and n = 8, the first is skipped, done is 3, and the second
    // resumes at byte 3 with 7 left.
    if (first < iov.size()) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
      iov[first].iov_len -= done;
    }
  }
  return 0;
}

int readAll(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> readFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errnoError("open", path, errno));
  std::string data;
  // A failure midway drops the bytes already read, so callers never get a truncated file as
  // success.
  if (const int err = readAll(fd.get(), data); err != 0) {
    return std::unexpected(errnoError("read", path, err));
  }
  return data;
}

}  // namespace tessgate
