// Splits a byte stream into lines for the server loop.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessgate::mcp {

// A line is the bytes before a line feed, less one carriage return at its
// end; bytes left at end of input form a last line the same way. At most
// kMaxLine bytes of the line being assembled are held, line feed included, so
// a line of kMaxLine - 1 bytes is the longest accepted; at kMaxLine bytes
// without a line feed the reader stops with kTooLong. The buffer starts small
// and grows only while a line needs it.
class LineReader {
 public:
  static constexpr size_t kMaxLine = 65536;

  enum class Status { kLine, kEnd, kError, kTooLong };

  // Reads `fd`, which stays owned by the caller.
  explicit LineReader(int fd) : fd_(fd) {}

  // kLine with `line` set (valid until the next call), or the way the input
  // ended; once ended, every later call returns the same.
  Status next(std::string_view& line);

  // The bytes the buffer holds room for; for tests of its growth.
  size_t capacity() const { return buf_.size(); }

 private:
  int fd_;
  std::string buf_;
  size_t start_ = 0;    // first byte not yet delivered
  size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
  size_t end_ = 0;      // one past the last byte read
  bool eof_ = false;
  Status ended_ = Status::kLine;
};

}  // namespace tessgate::mcp
