/*
 * Checks the command-line parser on argument lists held in memory, and the command search on a
 * small directory tree made for each test. The parser tests compare the resulting fields, or the
 * exact error text, which is part of what users see. The search tests use a fixture whose files
 * differ in mode and in which directory they stand, so that order, shadowing and the two exit
 * codes can be told apart.
 */
#include "options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace tessgate::landrun {
namespace {

using landlock::Access;

TEST(ParseOptions, GrantsEnvAndCommand) {
  Result<Options> o = parseOptions({"--ro", "/a,b c", "--rox", "/usr", "--rw", "--rx", "--rwx",
                                    "/w", "--env", "HOME", "--env", "HOME", "--env", "LANG",
                                    "--unrestricted-network", "--best-effort", "--", "bash", "-c",
                                    "echo hi", "--ro", "--"});
  ASSERT_TRUE(o) << o.error().message;
  // Must stop the test on a mismatch, because the lines below index the vector up to 3.
  ASSERT_EQ(o->grants.size(), 4U);
  EXPECT_EQ(o->grants[0].access, Access::kRo);
  EXPECT_EQ(o->grants[0].path, "/a,b c");  // taken whole
  EXPECT_EQ(o->grants[1].access, Access::kRox);
  EXPECT_EQ(o->grants[2].access, Access::kRw);
  EXPECT_EQ(o->grants[2].path, "--rx");  // a value that looks like a flag is still a value
  EXPECT_EQ(o->grants[3].access, Access::kRwx);
  // HOME was given twice and keeps its first place.
  EXPECT_EQ(o->envNames, (std::vector<std::string>{"HOME", "LANG"}));
  EXPECT_TRUE(o->unrestrictedNetwork);
  EXPECT_TRUE(o->bestEffort);
  // Everything after the first "--" belongs to the command, flags included.
  EXPECT_EQ(o->command, (std::vector<std::string>{"bash", "-c", "echo hi", "--ro", "--"}));
}

TEST(ParseOptions, DefaultsAreTheStrictOnes) {
  Result<Options> o = parseOptions({"--", "true"});
  ASSERT_TRUE(o) << o.error().message;
  EXPECT_FALSE(o->unrestrictedNetwork);
  EXPECT_FALSE(o->bestEffort);
  EXPECT_FALSE(o->help);
  EXPECT_TRUE(o->grants.empty());
  EXPECT_TRUE(o->envNames.empty());
}

TEST(ParseOptions, HelpBeforeTheCommandOnly) {
  // "--bogus" would be an error by itself, but parsing returns at --help and does not reach it;
  // the absent "--" goes unnoticed for the same reason.
  Result<Options> help = parseOptions({"--ro", "/x", "--help", "--bogus"});
  ASSERT_TRUE(help);
  EXPECT_TRUE(help->help);
  Result<Options> after = parseOptions({"--", "prog", "--help"});
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->help);
}

TEST(ParseOptions, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each row has a single mistake, so the message shows which check caught it. In the "--rwx" row
  // the "--" is not taken as the path, while in the last row "--" is found but nothing follows it.
  const Case cases[] = {
      {{"--bogus", "--", "true"}, "unknown option \"--bogus\""},
      {{"--ro=/usr", "--", "true"}, "unknown option \"--ro=/usr\""},
      {{"-r", "/usr", "--", "true"}, "unknown option \"-r\""},
      {{"--ro"}, "--ro needs a path"},
      {{"--rwx", "--", "true"}, "--rwx needs a path"},
      {{"--ro", "", "--", "true"}, "--ro needs a path, not an empty text"},
      {{"--env"}, "--env needs a variable name"},
      {{"--env", "A=B", "--", "true"}, "--env takes a variable name, not \"A=B\""},
      {{"--env", "", "--", "true"}, "--env takes a variable name, not \"\""},
      {{"true"}, "unexpected argument \"true\" (the command goes after \"--\")"},
      {{"--ro", "/usr"}, "missing \"--\" before the command"},
      {{}, "missing \"--\" before the command"},
      {{"--ro", "/usr", "--"}, "missing command after \"--\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Result<Options> o = parseOptions(c.args);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().message, c.message);
  }
}

// Builds a new tree under /tmp for each test and removes it afterwards. The three directories are
// searched in the order a, b, c, and the files are placed with that order in mind.
class ResolveCommand : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place; root_ is copied from
    // it afterwards.
    char tmpl[] = "/tmp/landrun-resolve-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    for (const char* d : {"/a", "/b", "/c"}) ASSERT_EQ(::mkdir((root_ + d).c_str(), 0755), 0);
    make("/a/plain", 0644);   // not executable
    make("/b/plain", 0755);   // executable, later on the path
    make("/b/tool", 0755);
    make("/c/tool", 0755);    // shadowed by /b/tool
    make("/a/onlyplain", 0644);
    ASSERT_EQ(::mkdir((root_ + "/a/adir").c_str(), 0755), 0);  // a directory is not a program
  }
  void TearDown() override {
    const std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void make(const std::string& rel, mode_t mode) {
    const int fd = ::open((root_ + rel).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // The mode given to open is reduced by the umask, for example 0755 to 0700 under 077. chmod is
    // not, so the files get exactly the mode asked for.
    ASSERT_EQ(::chmod((root_ + rel).c_str(), mode), 0);
  }
  std::string root_;
};

TEST_F(ResolveCommand, SearchesLikeExecvp) {
  // The order matters: "tool" must be found in b before c, and "plain" must fail in a before it
  // succeeds in b.
  const std::string path = root_ + "/a:" + root_ + "/b:" + root_ + "/c";
  struct Case {
    std::string name;
    std::string want;  // "" when an error is expected
    int exitCode;
  };
  // The last three names hold a slash, so the search path plays no part in them: /a/plain gives
  // 126 although /b/plain could run.
  const Case cases[] = {
      {"tool", root_ + "/b/tool", 0},
      {"plain", root_ + "/b/plain", 0},  // skips the non-executable one
      {"onlyplain", "", 126},
      {"adir", "", 126},
      {"missing", "", 127},
      {"", "", 127},
      {root_ + "/c/tool", root_ + "/c/tool", 0},  // a slash: taken as it is
      {root_ + "/a/plain", "", 126},
      {root_ + "/a/none", "", 127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ResolvedCommand r = resolveCommand(c.name, path);
    if (c.exitCode == 0) {
      EXPECT_FALSE(r.error) << r.error->message;
      EXPECT_EQ(r.path, c.want);
    } else {
      // Stops here when there is no error, since the next line reads through the optional.
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->exitCode, c.exitCode);
    }
  }
  EXPECT_EQ(resolveCommand("missing", path).error->message, "exec missing: not found in PATH");
}

TEST_F(ResolveCommand, EmptyEntryIsTheCurrentDirectory) {
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir((root_ + "/c").c_str()), 0);
  // The trailing colon makes the empty entry. /a holds no "tool", so the match can only come from
  // the current directory, /c.
  const ResolvedCommand r = resolveCommand("tool", root_ + "/a:");
  // Goes back before the result is checked: a failed assertion returns at once and would leave
  // later tests in a directory that TearDown removes.
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.path, "./tool");
}

}  // namespace
}  // namespace tessgate::landrun
