// The capped sink for a child's output: it keeps the first `limit` bytes and
// swallows the rest, so the reader drains the pipe to its end and the child
// never blocks on a full pipe however much it prints.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessgate::proc {

class LimitedWriter {
 public:
  // `sink` must outlive the writer. A negative limit keeps nothing.
  LimitedWriter(std::string* sink, int64_t limit) : sink_(sink), limit_(limit < 0 ? 0 : limit) {}

  // Appends what still fits under the limit and sets truncated() when any byte
  // of `bytes` does not fit. Always reports the full length: a short count
  // would tell the copier to stop. An empty write changes nothing.
  int64_t write(std::string_view bytes);

  bool truncated() const { return truncated_; }
  int64_t written() const { return written_; }

 private:
  std::string* sink_;
  int64_t written_ = 0;
  int64_t limit_;
  bool truncated_ = false;  // once set, stays set
};

}  // namespace tessgate::proc
