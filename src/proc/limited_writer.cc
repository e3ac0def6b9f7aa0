/*
 * Cuts each write to the room left under the cap.
 */
#include "proc/limited_writer.h"

namespace tessgate::proc {

int64_t LimitedWriter::write(std::string_view bytes) {
  const auto size = static_cast<int64_t>(bytes.size());
  if (size == 0) return 0;
  // Never negative, as written_ grows only by clipped lengths: with limit 4, "abc" leaves 1, so
  // "def" adds "d".
  const int64_t remaining = limit_ - written_;
  if (size > remaining) {
    truncated_ = true;
    bytes = bytes.substr(0, static_cast<size_t>(remaining));
  }
  sink_->append(bytes);
  written_ += static_cast<int64_t>(bytes.size());
  return size;
}

}  // namespace tessgate::proc
