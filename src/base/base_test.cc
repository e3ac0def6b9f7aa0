/*
 * Checks the base helpers against fixed strings and against real descriptors. Path cleaning,
 * joining and errno wording are pure text, so those tests only compare results. The I/O tests send
 * data through a temporary file or a pipe and compare what comes back, with sizes chosen to force
 * several rounds of the read and write loops.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/fd.h"

#include "base/error.h"
#include "base/io.h"
#include "base/path.h"

namespace tessgate {
namespace {

TEST(CleanPath, LexicalRules) {
  struct Case {
    const char* in;
    const char* out;
  };
  // In "a/b/../../.." the first two ".." cancel b and a; the third finds nothing left to cancel
  // and stays, since the path is relative.
  const Case cases[] = {
      {"", "."},          {"/", "/"},           {"a//b", "a/b"},        {"a/./b/", "a/b"},
      {"a/../b", "b"},    {"/../x", "/x"},      {"../x", "../x"},       {"a/b/../../..", ".."},
      {"/home/u/", "/home/u"}, {"./", "."},     {"/a/b/../c/./d", "/a/c/d"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(JoinPath, SkipsEmptyElementsAndCleans) {
  EXPECT_EQ(joinPath({"/home/u/", ".config", "tessary"}), "/home/u/.config/tessary");
  EXPECT_EQ(joinPath({"", ".config", "x.yaml"}), ".config/x.yaml");  // HOME unset
  EXPECT_EQ(joinPath({"", ""}), "");
  // A ".." in a later element may climb out of an earlier one: "/a/../b" cleans to "/b".
  EXPECT_EQ(joinPath({"/a", "../b"}), "/b");
}

TEST(ErrnoError, NamesOperationPathAndLowerCaseReason) {
  EXPECT_EQ(errnoError("open", "cfg/x.yaml", ENOENT).message,
            "open cfg/x.yaml: no such file or directory");
  EXPECT_EQ(errnoError("mkdir", "/x", EACCES).message, "mkdir /x: permission denied");
  EXPECT_EQ(errnoText(EISDIR), "is a directory");
  EXPECT_EQ(errnoText(ENOSPC), "no space left on device");
}

TEST(ReadFile, WholeFileAndErrors) {
  char dir[] = "/tmp/tessgate-base-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/f";
  // More than three of readAll's 65536-byte buffers, so the content must be put together from
  // several reads.
  std::string big(200000, 'x');
  big[123456] = '\0';  // binary content survives
  {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(writeAll(fd, big), 0);
    ::close(fd);
  }
  Result<std::string> got = readFile(file);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, big);

  Result<std::string> missing = readFile(std::string(dir) + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open " + std::string(dir) + "/none: no such file or directory");

  // Linux lets a directory be opened read-only; the failure comes from read(), so the message
  // starts with "read".
  Result<std::string> isDir = readFile(dir);
  ASSERT_FALSE(isDir);
  EXPECT_EQ(isDir.error().message, "read " + std::string(dir) + ": is a directory");
  ::unlink(file.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace tessgate

namespace tessgate {
namespace {

TEST(WriteAllPieces, JoinsPiecesInOrderThroughAPipe) {
  Result<Pipe> p = makePipe();
  ASSERT_TRUE(p);
  const std::string big(3 << 20, 'b');  // far beyond the pipe's buffer
  const std::string_view pieces[] = {"head:", "", big, ":tail\n"};
  std::string got;
  // The reader needs its own thread: with nobody draining the pipe, the write below would block
  // once the buffer is full.
  std::thread reader([&] { (void)readAll(p->read.get(), got); });
  EXPECT_EQ(writeAllPieces(p->write.get(), pieces), 0);
  // Closing the write end is what gives readAll its end of file; without it join() would hang.
  p->write.reset();
  reader.join();
  EXPECT_TRUE(got == "head:" + big + ":tail\n");
}

}  // namespace
}  // namespace tessgate
