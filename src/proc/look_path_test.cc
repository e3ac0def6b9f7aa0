/*
 * Runs lookPath() over a table of names and search lists against a scratch tree, comparing the
 * path found or the error text with one expected string. The tree holds runnable files, a
 * non-executable one and a directory of the same name, so a skipped entry can be told from a
 * match. The test works inside that tree, which gives relative entries something to find.
 */
#include <gtest/gtest.h>

#include <string>

#include "proc/process.h"
#include "testing/testkit.h"

namespace tessgate::proc {
namespace {

using testkit::ScopedChdir;
using testkit::TempDir;

TEST(LookPath, SearchesEntriesInOrder) {
  TempDir t;
  t.mkdir("empty");
  t.mkdir("bin");
  t.mkdir("noexec");
  // A directory can pass an execute permission check, so the file type has to rule this one out.
  t.mkdir("isdir/tool");
  t.write("bin/tool", "#!/bin/sh\n", 0755);
  t.write("bin/only", "#!/bin/sh\n", 0755);
  // With no execute bit set at all, even root is refused.
  t.write("noexec/tool", "#!/bin/sh\n", 0644);
  t.write("tool", "#!/bin/sh\n", 0755);  // in ".", the test's working directory
  // Empty and relative entries resolve from here. There is no "only" here, so "::" passes two
  // empty entries before bin matches.
  const ScopedChdir here(t.path());
  const std::string abs = t.path();

  struct Case {
    std::string name;
    std::string path;
    std::string want;  // the path found, or the error text
  };
  const std::string notFound = "executable file not found in $PATH";
  const std::string relative = "cannot run executable found relative to current directory";
  // A bad candidate in a search entry is skipped, while a name with a slash bypasses the search
  // and reports its own error.
  const Case cases[] = {
      {"tool", abs + "/empty:" + abs + "/bin", abs + "/bin/tool"},
      {"tool", abs + "/bin/:" + abs + "/empty", abs + "/bin/tool"},
      {"tool", abs + "/empty", "exec: \"tool\": " + notFound},
      {"tool", "", "exec: \"tool\": " + relative},  // "" is one empty entry: "."
      {"tool", abs + "/noexec:" + abs + "/bin", abs + "/bin/tool"},
      {"tool", abs + "/isdir:" + abs + "/bin", abs + "/bin/tool"},
      {"tool", abs + "/empty::" + abs + "/bin", "exec: \"tool\": " + relative},
      {"tool", "bin:" + abs + "/bin", "exec: \"tool\": " + relative},
      {"tool", abs + "/bin:bin", abs + "/bin/tool"},  // the first match decides
      {"only", "::" + abs + "/bin", abs + "/bin/only"},
      {"tool", "empty:" + abs + "/noexec", "exec: \"tool\": " + notFound},
      {abs + "/bin/tool", "", abs + "/bin/tool"},
      {"./bin/tool", abs + "/empty", "./bin/tool"},
      {abs + "/noexec/tool", abs + "/bin", "exec: \"" + abs + "/noexec/tool\": permission denied"},
      {abs + "/nope/tool", abs + "/bin",
       "exec: \"" + abs + "/nope/tool\": no such file or directory"},
      {abs + "/isdir/tool", "", "exec: \"" + abs + "/isdir/tool\": is a directory"},
      {"", abs + "/bin", "exec: \"\": " + notFound},
      {std::string("to\0ol", 5), abs + "/bin",
       "exec: \"" + std::string("to\0ol", 5) + "\": " + notFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("name=" + c.name + " PATH=" + c.path);
    const Result<std::string> got = lookPath(c.name, c.path);
    EXPECT_EQ(got ? *got : got.error().message, c.want);
  }
}

}  // namespace
}  // namespace tessgate::proc
