/*
 * Follows a profile name through validation, the choice between the user and the local file,
 * reading and decoding, mostly by way of loadSandboxConfig. The fixture points HOME and the
 * current directory at two temporary directories, because the user candidate hangs off HOME and
 * the local one is relative to the current directory. Each profile carries a different cwd value,
 * so the loaded config tells which file was read. The last test decodes the example profiles in
 * the source tree instead.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/io.h"
#include "profile/profile.h"
#include "testing/testkit.h"

namespace tessgate::profile {
namespace {

namespace fs = std::filesystem;
using testkit::ScopedChdir;
using testkit::ScopedEnv;
using testkit::TempDir;
using testkit::writeFile;

// A temporary HOME and a temporary current directory, both under one root.
class Load : public ::testing::Test {
 protected:
  // HOME and the current directory are switched in the body, not in the initialiser list, because
  // work_ has to exist before the process can change into it. The optionals make that delay
  // possible.
  Load() : home_(root_ / "home"), work_(root_ / "work") {
    fs::create_directories(home_);
    fs::create_directories(work_);
    homeEnv_.emplace("HOME", home_);
    cwd_.emplace(work_);
  }

  std::string userPath(const std::string& name) const {
    return home_ + "/.config/tessary/sandbox/" + name + ".yaml";
  }
  void writeUser(const std::string& name, std::string_view yaml) {
    writeFile(userPath(name), yaml);
  }
  void writeLocal(const std::string& name, std::string_view yaml) {
    writeFile(work_ + "/cfg/sandbox/" + name + ".yaml", yaml);
  }
  // The profile's cwd, which the tests use to tell which file was read, or
  // the error message.
  static std::string load(std::string_view name) {
    Result<SandboxConfig> c = loadSandboxConfig(name);
    return c ? "cwd=" + c->CWD : "error: " + c.error().message;
  }

  // home_ and work_ are built from root_, so it must be declared first. Destruction runs the other
  // way, so the directories outlive cwd_ and homeEnv_.
  TempDir root_;
  const std::string home_;
  const std::string work_;
  std::optional<ScopedEnv> homeEnv_;
  std::optional<ScopedChdir> cwd_;
};

TEST_F(Load, ChoosesTheUserProfileUnlessItIsMissing) {
  const std::string user = userPath("p");
  const std::string sandboxDir = fs::path(user).parent_path();
  const std::string loadError = "error: failed to load sandbox config p: ";
  struct Case {
    const char* what;
    std::function<void()> setUp;  // the local profile always exists
    std::string want;
  };
  // stat() follows links, so a dangling link gives ENOENT and the local file is used. A directory
  // passes stat() and opens, and fails when read, hence "read" in its message. A file in the
  // middle of the path and a link loop fail stat() with other errors, so the user path is kept and
  // its open reports the problem.
  const Case cases[] = {
      {"user file", [&] { writeUser("p", "cwd: /user"); }, "cwd=/user"},
      {"no config directory", [] {}, "cwd=/local"},
      {"dangling link",
       [&] {
         fs::create_directories(sandboxDir);
         fs::create_symlink(home_ + "/nowhere", user);
       },
       "cwd=/local"},
      {"link to a file",
       [&] {
         writeFile(home_ + "/.config/real.yaml", "cwd: /linked");
         fs::create_directories(sandboxDir);
         fs::create_symlink(home_ + "/.config/real.yaml", user);
       },
       "cwd=/linked"},
      {"directory", [&] { fs::create_directories(user); },
       loadError + "read " + user + ": is a directory"},
      {"not a directory on the way",
       [&] { writeFile(home_ + "/.config/tessary", "a file, not a directory"); },
       loadError + "open " + user + ": not a directory"},
      {"link loop",
       [&] {
         fs::create_directories(sandboxDir);
         fs::create_symlink(user, user);
       },
       loadError + "open " + user + ": too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case left. The plain file at .config/tessary, for one, would stop
    // the link loop case from creating its directories.
    fs::remove_all(home_ + "/.config");
    writeLocal("p", "cwd: /local");
    c.setUp();
    EXPECT_EQ(load("p"), c.want);
  }
}

TEST_F(Load, NameTooLongForTheFileSystemIsNoReasonToFallBack) {
  const std::string name(300, 'n');  // valid, but longer than a file name may be
  // Without the parent directory the lookup would end with ENOENT before the long name is reached,
  // and that does lead to the local profile. With ".yaml" the name is 305 bytes.
  fs::create_directories(fs::path(userPath(name)).parent_path());
  EXPECT_EQ(load(name), "error: failed to load sandbox config " + name + ": open " +
                            userPath(name) + ": file name too long");
}

// Root reads everything, so "permission denied" needs another user: a forked
// child drops to nobody, and the 0700 sandbox directory stops its stat().
TEST_F(Load, UnreadableUserProfileIsReportedNotSkipped) {
  writeUser("p", "cwd: /user");
  writeLocal("p", "cwd: /local");
  // The directories above are opened up so that the refusal comes from the sandbox directory and
  // not from one on the way to it.
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  for (const std::string& dir : {home_, home_ + "/.config", home_ + "/.config/tessary"}) {
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  }
  ASSERT_EQ(::chmod((home_ + "/.config/tessary/sandbox").c_str(), 0700), 0);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";

  Result<Pipe> pipe = makePipe();
  ASSERT_TRUE(pipe);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child must leave through _exit on each path. Returning would carry on with the test run in
  // a second process and destroy the fixture, temporary directory included, under the parent.
  if (pid == 0) {
    pipe->read.reset();
    const uid_t nobody = 65534;
    // The group goes first: once the user id is dropped, the process may no longer change its
    // group.
    if (::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0) {
      ::_exit(2);
    }
    writeAll(pipe->write.get(), load("p"));
    ::_exit(0);
  }
  // The parent's copy of the write end has to be closed, or readAll would never see the end of the
  // data. Reading before waitpid also keeps the child from blocking on a full pipe.
  pipe->write.reset();
  std::string got;
  ASSERT_EQ(readAll(pipe->read.get(), got), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Exit status 2 means that the switch of user failed, so the text in got would prove nothing.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(
      got, "error: failed to load sandbox config p: open " + userPath("p") + ": permission denied");
}

TEST_F(Load, EmptyNameMeansTheDefaultProfile) {
  EXPECT_EQ(load(""),
            "error: failed to load sandbox config tessgate: open cfg/sandbox/tessgate.yaml: "
            "no such file or directory");
  writeLocal("tessgate", "cwd: /default");
  EXPECT_EQ(load(""), "cwd=/default");
}

TEST_F(Load, WithoutHomeTheUserPathIsRelative) {
  for (const std::optional<std::string>& home :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(home ? "HOME empty" : "HOME unset");
    ScopedEnv env("HOME", home);
    // The first round leaves a relative user profile behind, which would win over the local one in
    // the second.
    fs::remove_all(work_ + "/.config");
    writeLocal("p", "cwd: /local");
    EXPECT_EQ(load("p"), "cwd=/local");
    writeFile(work_ + "/.config/tessary/sandbox/p.yaml", "cwd: /relative-user");
    EXPECT_EQ(load("p"), "cwd=/relative-user");
    Result<ProfileLocation> loc = locateProfile("p");
    ASSERT_TRUE(loc);
    EXPECT_EQ(loc->path, ".config/tessary/sandbox/p.yaml");
  }
}

TEST_F(Load, NamesOutsideTheAllowedSetAreRefused) {
  for (const char* name : {"my-profile_2", "default", "A9", "-", "_"}) {
    writeLocal(name, "cwd: /ok");
    EXPECT_EQ(load(name), "cwd=/ok") << name;
  }
  // What "../etc" would reach if it were let through.
  writeFile(home_ + "/.config/tessary/etc.yaml", "cwd: /escaped");
  // The explicit length 5 keeps the NUL inside the string. Built from the literal alone it would
  // end at "nul", which is a valid name.
  const std::string invalid[] = {"../etc", "a.b",   "a/b",
                                 "a b",    "tab\t", "caf\xC3\xA9",
                                 "\xFF",   "x\xC3", std::string("nul\0x", 5)};
  for (const std::string& name : invalid) {
    EXPECT_EQ(load(name), "error: invalid sandbox name: " + name) << name;
    EXPECT_FALSE(isValidProfileName(name)) << name;
  }
  EXPECT_FALSE(isValidProfileName(""));
}

TEST_F(Load, EveryLoadReadsTheFileAfresh) {
  writeUser("p", "cwd: /first");
  EXPECT_EQ(load("p"), "cwd=/first");
  writeUser("p", "cwd: /second");
  EXPECT_EQ(load("p"), "cwd=/second");
  // With the user file gone, the same name moves on to the local candidate at the next load.
  fs::remove(userPath("p"));
  writeLocal("p", "cwd: /local");
  EXPECT_EQ(load("p"), "cwd=/local");
}

TEST_F(Load, DecodeErrorsAreWrappedWithoutPath) {
  writeUser("p", "cwd: /a\n'cwd': /b\nenv: x\n");
  EXPECT_EQ(load("p"),
            "error: failed to parse sandbox config: yaml: unmarshal errors:\n"
            "  line 2: mapping key \"cwd\" already defined at line 1\n"
            "  line 3: cannot unmarshal !!str `x` into list of strings");
  writeUser("p", "cwd: [\n");
  EXPECT_EQ(load("p"),
            "error: failed to parse sandbox config: yaml: line 2: did not find expected node "
            "content (while parsing a flow node at line 2)");
  // An empty file is a valid profile that grants nothing: the fields keep their defaults.
  writeUser("p", "");
  Result<SandboxConfig> empty = loadSandboxConfig("p");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->CWD.empty() && empty->Env.empty() && empty->Filesystem.RO.empty() &&
              !empty->Network.Unrestricted);
}

TEST_F(Load, LocationSaysWhichCandidateAndWhy) {
  Result<ProfileLocation> local = locateProfile("");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->name, "tessgate");
  EXPECT_EQ(local->source, ProfileLocation::Source::kLocal);
  EXPECT_EQ(local->path, "cfg/sandbox/tessgate.yaml");
  EXPECT_EQ(local->userStatErrno, ENOENT);

  // A directory in place of the file is enough here: stat() succeeds, and locateProfile never
  // opens what it chose.
  fs::create_directories(userPath("tessgate"));
  Result<ProfileLocation> user = locateProfile("tessgate");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->source, ProfileLocation::Source::kUser);
  EXPECT_EQ(user->path, userPath("tessgate"));
  EXPECT_EQ(user->userStatErrno, 0);

  Result<ProfileLocation> bad = locateProfile("a.b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid sandbox name: a.b");
}

// The example profiles that ship with the sources must stay loadable.
TEST(ShippedProfiles, Decode) {
  const fs::path dir = fs::path(TESSGATE_SOURCE_DIR) / "cfg" / "sandbox";
  int seen = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".yaml") continue;
    ++seen;
    Result<std::string> bytes = readFile(e.path());
    ASSERT_TRUE(bytes) << bytes.error().message;
    std::vector<IgnoredKey> ignored;
    Result<SandboxConfig> c = decodeSandboxConfig(*bytes, &ignored);
    ASSERT_TRUE(c) << e.path() << ": " << c.error().message;
    // The streamed text is evaluated when the check fails, so front() is not called on an empty
    // vector.
    EXPECT_TRUE(ignored.empty()) << e.path() << ": unknown key " << ignored.front().key;
  }
  // Without this, a directory holding no .yaml file would let the test pass with nothing checked.
  EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace tessgate::profile
