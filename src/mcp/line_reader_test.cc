/*
 * Feeds known bytes to the line reader and compares the lines, the final status and the buffer
 * size with what is expected. The same inputs go through a file, where one read can fill the
 * buffer, and through a pipe in small pieces, where a line may arrive over several reads. Both
 * routes end in one helper that reads until the reader stops and then checks that it stays
 * stopped.
 */
#include "mcp/line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/io.h"

namespace tessgate::mcp {
namespace {

struct Drained {
  // Copies, because the views the reader hands out last only until its next call.
  std::vector<std::string> lines;
  LineReader::Status end;
  // The reader's buffer never shrinks, so its size at the end is also its peak.
  size_t capacity;
};

Drained drain(int fd) {
  LineReader reader(fd);
  Drained d;
  std::string_view line;
  LineReader::Status st;
  while ((st = reader.next(line)) == LineReader::Status::kLine) d.lines.emplace_back(line);
  d.end = st;
  d.capacity = reader.capacity();
  std::string_view again;
  EXPECT_EQ(reader.next(again), st) << "an ended reader must stay ended";
  return d;
}

// The input in one piece from a file, as a redirected stdin gives it.
Drained fromFile(const std::string& input) {
  char path[] = "/tmp/tessgate-lines-XXXXXX";
  UniqueFd fd(::mkstemp(path));
  EXPECT_TRUE(fd);
  ::unlink(path);
  EXPECT_EQ(writeAll(fd.get(), input), 0);
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  return drain(fd.get());
}

// The input through a pipe in small pieces, so lines and line feeds straddle
// reads, as a client writing to a pipe may cause.
Drained fromPipe(const std::string& input, size_t piece) {
  Result<Pipe> p = makePipe();
  EXPECT_TRUE(p);
  // A pipe holds a limited amount, so writing it all from this thread before draining could block
  // for good. The closure owns the write end, and its destruction closes it, which is how the
  // reader sees end of input.
  std::thread writer([&, w = std::move(p->write)]() mutable {
    for (size_t i = 0; i < input.size(); i += piece) {
      if (writeAll(w.get(), std::string_view(input).substr(i, piece)) != 0) break;
    }
  });
  Drained d = drain(p->read.get());
  std::string rest;  // a reader that stopped early must not leave the writer blocked
  EXPECT_EQ(readAll(p->read.get(), rest), 0);
  writer.join();
  return d;
}

TEST(LineReader, SplitsLinesAndEnds) {
  using S = LineReader::Status;
  // 65535 bytes, which a line feed brings to exactly kMaxLine. With a carriage return first, 65536
  // bytes are held without a line feed and the reader gives up.
  const std::string max(LineReader::kMaxLine - 1, 'x');
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> lines;
    S end;
  };
  const Case cases[] = {
      {"empty input", "", {}, S::kEnd},
      {"two lines", "a\nb\n", {"a", "b"}, S::kEnd},
      {"empty lines kept", "\n\n", {"", ""}, S::kEnd},
      {"one CR removed", "a\r\n\r\n\r\r\n", {"a", "", "\r"}, S::kEnd},
      {"inner CR kept", "a\rb\n", {"a\rb"}, S::kEnd},
      {"last line without LF", "a\nlast", {"a", "last"}, S::kEnd},
      {"last line CR", "x\r", {"x"}, S::kEnd},
      {"longest line", max + "\nnext\n", {max, "next"}, S::kEnd},
      {"longest counts its CR", max.substr(1) + "\r\n", {max.substr(1)}, S::kEnd},
      {"longest last line", max, {max}, S::kEnd},
      {"one byte too long", max + "x\nafter\n", {}, S::kTooLong},
      {"too long at end", max + "x", {}, S::kTooLong},
      {"too long CR", max + "\r\n", {}, S::kTooLong},
      {"too long after lines", "ok\n" + std::string(70000, 'y') + "\nz\n", {"ok"}, S::kTooLong},
  };
  for (const Case& c : cases) {
    for (const size_t piece : {size_t{0}, size_t{1000}, size_t{7}}) {
      SCOPED_TRACE(c.name + (piece == 0 ? " (file)" : " (pipe, pieces of " +
                                                          std::to_string(piece) + ")"));
      if (piece == 7 && c.input.size() > 100000) continue;  // slow and adds nothing
      const Drained d = piece == 0 ? fromFile(c.input) : fromPipe(c.input, piece);
      EXPECT_EQ(d.lines, c.lines);
      EXPECT_EQ(d.end, c.end);
    }
  }
}

TEST(LineReader, BufferGrowsOnlyForLongLines) {
  std::string shortLines;
  for (int i = 0; i < 50000; ++i) shortLines += "line " + std::to_string(i) + "\n";
  const Drained many = fromFile(shortLines);
  EXPECT_EQ(many.lines.size(), 50000u);
  EXPECT_EQ(many.lines.back(), "line 49999");
  EXPECT_EQ(many.capacity, 4096u);  // 5 times the limit in total, never more than a page held

  const Drained one = fromFile(std::string(5000, 'a') + "\n");
  // The line and its line feed take 5001 bytes: the first 4096 fill the buffer, which then doubles
  // once.
  EXPECT_EQ(one.capacity, 8192u);
  EXPECT_EQ(one.lines, std::vector<std::string>{std::string(5000, 'a')});
}

TEST(LineReader, ReadErrorEnds) {
  // Reading a descriptor opened only for writing fails with EBADF, which is not retried as EINTR
  // is.
  UniqueFd notReadable(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(notReadable);
  const Drained d = drain(notReadable.get());
  EXPECT_TRUE(d.lines.empty());
  EXPECT_EQ(d.end, LineReader::Status::kError);
}

}  // namespace
}  // namespace tessgate::mcp
