#include "proc/limited_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessgate::proc {
namespace {

TEST(LimitedWriter, KeepsExactlyTheFirstLimitBytes) {
  struct Case {
    int64_t limit;
    std::vector<std::string_view> writes;
    std::string_view kept;
    bool truncated;
  };
  const Case cases[] = {
      {4, {"ab"}, "ab", false},
      {4, {"ab", "cd"}, "abcd", false},   // exactly at the limit is not truncation
      {4, {"abcd", "e"}, "abcd", true},   // one byte over is
      {4, {"abc", "def"}, "abcd", true},  // a write that straddles the limit
      {4, {"abcdef", "", "g"}, "abcd", true},
      {4, {"abcd", ""}, "abcd", false},  // no byte beyond the limit arrived
      {0, {"x"}, "", true},
      {0, {}, "", false},
      {-1, {"x"}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.writes) + " limit " + std::to_string(c.limit));
    std::string sink;
    LimitedWriter w(&sink, c.limit);
    for (std::string_view chunk : c.writes) {
      // A short count would make the copier stop draining the pipe and leave
      // the child blocked on it.
      EXPECT_EQ(w.write(chunk), static_cast<int64_t>(chunk.size()));
    }
    EXPECT_EQ(sink, c.kept);
    EXPECT_EQ(w.written(), static_cast<int64_t>(c.kept.size()));
    EXPECT_EQ(w.truncated(), c.truncated);
  }
}

}  // namespace
}  // namespace tessgate::proc
