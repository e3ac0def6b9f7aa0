/*
 * Cuts the bytes of a descriptor into lines and hands out views into one reused buffer. A call
 * first searches what is already held and reads more only when no line feed is there, so lines
 * that arrived together need no further system call. A later call may move or reallocate the
 * buffer, which is why a view has to be used or copied before it.
 */
#include "mcp/line_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tessgate::mcp {
namespace {

constexpr size_t kInitialBuffer = 4096;

std::string_view withoutCarriageReturn(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

LineReader::Status LineReader::next(std::string_view& line) {
  if (ended_ != Status::kLine) return ended_;
  for (;;) {
    const char* base = buf_.data();
    if (const void* lf = std::memchr(base + start_ + scanned_, '\n', end_ - start_ - scanned_)) {
      const size_t at = static_cast<size_t>(static_cast<const char*>(lf) - base);
      line = withoutCarriageReturn(std::string_view(base + start_, at - start_));
      start_ = at + 1;
      scanned_ = 0;
      return Status::kLine;
    }
    scanned_ = end_ - start_;
    if (eof_) {
      if (start_ == end_) return ended_ = Status::kEnd;
      line = withoutCarriageReturn(std::string_view(base + start_, end_ - start_));
      start_ = end_;
      scanned_ = 0;
      return Status::kLine;
    }
    if (end_ - start_ >= kMaxLine) return ended_ = Status::kTooLong;
    // Make room: drop delivered lines, then grow while the pending line
    // fills the buffer, never past what one line may hold.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    // The kMaxLine check above leaves a full buffer room to grow here, so read never gets a length
    // of zero, whose result of 0 would pass for end of input.
    if (end_ == buf_.size()) buf_.resize(std::clamp(buf_.size() * 2, kInitialBuffer, kMaxLine));
    const ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ended_ = Status::kError;
    }
    if (n == 0) {
      eof_ = true;
    } else {
      end_ += static_cast<size_t>(n);
    }
  }
}

}  // namespace tessgate::mcp
