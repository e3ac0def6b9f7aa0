/*
 * Runs makeWorkspace and Workspace against the real file system. Each test works below its own
 * fresh temporary root, which the fixture deletes afterwards, so the tests share no paths. Modes,
 * error text and surviving files are checked on disk.
 */
#include "runner/workspace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace tessgate::runner {
namespace {

namespace fs = std::filesystem;

class WorkspaceTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/tessgate-ws-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string root_;
};

TEST_F(WorkspaceTest, MakesBaseAndUniqueOwnerOnlyDirectories) {
  const std::string base = root_ + "/a/b/exec";
  ::umask(022);
  Result<std::string> one = makeWorkspace(base);
  Result<std::string> two = makeWorkspace(base);
  ASSERT_TRUE(one && two);
  EXPECT_NE(*one, *two);
  EXPECT_TRUE(fs::path(*one).filename().string().starts_with("tessgate-"));
  for (const std::string& dir : {root_ + "/a", root_ + "/a/b", base, *one}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The mask drops the file type bits but keeps setuid, setgid and sticky, so those must be
    // clear too.
    EXPECT_EQ(st.st_mode & 07777, 0700U) << dir;
  }
}

TEST_F(WorkspaceTest, BaseThatIsAFileFails) {
  std::ofstream(root_ + "/file") << "x";
  Result<std::string> ws = makeWorkspace(root_ + "/file/exec");
  ASSERT_FALSE(ws);
  // The error names the component that blocked the path, not the full base.
  EXPECT_EQ(ws.error().message,
            "failed to create workspace base: mkdir " + root_ + "/file: not a directory");
}

TEST_F(WorkspaceTest, RemovalNeverFollowsLinksAndOvercomesLockedDirectories) {
  const std::string outside = root_ + "/outside";
  fs::create_directories(outside + "/sub");
  std::ofstream(outside + "/sub/keep") << "k";
  {
    // The inner scope makes the Workspace destructor run before the expectations below.
    Result<std::string> made = makeWorkspace(root_ + "/exec");
    ASSERT_TRUE(made);
    Workspace ws(*made);
    // Contents come first, then modes are locked from the innermost directory outwards: without
    // search permission on an outer directory, an unprivileged chmod could not reach the inner
    // ones.
    fs::create_directories(ws.path() + "/d/e");
    std::ofstream(ws.path() + "/d/e/f") << "x";
    fs::create_directory_symlink(outside, ws.path() + "/d/link");
    fs::create_symlink(outside + "/sub/keep", ws.path() + "/filelink");
    ::chmod((ws.path() + "/d/e").c_str(), 0);
    ::chmod((ws.path() + "/d").c_str(), 0500);
    ::chmod(ws.path().c_str(), 0);
  }
  EXPECT_TRUE(fs::is_empty(root_ + "/exec"));
  // Both links lead to this file, one directly and one through its directory.
  EXPECT_TRUE(fs::exists(outside + "/sub/keep"));
}

}  // namespace
}  // namespace tessgate::runner
