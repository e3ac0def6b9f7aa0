// The analysis behind the report, on real files under a temporary directory
// with a temporary HOME: what each grant and env entry comes to, and which
// grants are flagged as risky.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "doctor/doctor.h"
#include "runner/runner.h"

namespace tessgate::doctor {
namespace {

namespace fs = std::filesystem;

// The environment belongs to the whole test process and TearDown does not restore it, so SetUp
// sets or unsets each variable its tests count on being in a known state. The paths differ per
// test because the root directory is new each time.
class AnalyzeTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessgate-doctor-test-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // array, and the array holds the real name afterwards. The ASSERT stops SetUp here, before any
    // path is built from a directory that was not made.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ + "/home";
    work_ = root_ + "/work";
    // The "profile directory" case of RiskyGrants grants .config, which lies two levels above this
    // sandbox directory.
    fs::create_directories(home_ + "/.config/tessary/sandbox");
    fs::create_directories(work_);
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // test looks at it.
    std::ofstream(root_ + "/file") << "x";
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("DOCTOR_TEST_DIR", root_.c_str(), 1);
    ::setenv("DOCTOR_TEST_EMPTY", "", 1);
    ::unsetenv("DOCTOR_TEST_UNSET");
    ::unsetenv("USER");
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(root_, ec);
  }

  // A listening unix socket at `path`, as a bus or container engine makes.
  UniqueFd makeSocket(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A unix socket address has a small fixed buffer. A path that fills it would be cut by the
    // copy below, and the socket would then appear under another name.
    EXPECT_LT(path.size(), sizeof addr.sun_path);
    // addr starts zeroed and the copy leaves the last byte alone, so the path is NUL-terminated.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    return fd;
  }

  std::string root_, home_, work_;
};

// The line feed after each note keeps a search from matching text that runs from the end of one
// note into the next.
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += s + "\n";
  return out;
}

TEST_F(AnalyzeTest, EachGrantEntryIsKeptOrDroppedWithItsReason) {
  struct Case {
    std::string key, entry;
    bool kept;
    std::string path;    // what the launcher gets, when kept
    std::string reason;  // a part of the reason
    std::string note;    // a part of one note; "" for no notes at all
  };
  // "{CWD}/" is kept while "{CWD}" alone is dropped, so the slash decides.
  // "{DOCTOR_TEST_EMPTY}/file" turns into "/file", which is why its reason speaks of a path at the
  // root. The entry with a comma stays one path instead of becoming two grants, and "~" and "$"
  // are left unexpanded, so those entries fail as literal names.
  const Case cases[] = {
      {"ro", root_ + "/file", true, root_ + "/file", "a file", ""},
      {"ro", "{DOCTOR_TEST_DIR}/file", true, root_ + "/file", "a file", ""},
      {"rwx", "{CWD}/", true, work_ + "/", "a directory", "{CWD} becomes the working directory"},
      {"rw", "{CWD}", false, "", "\"{CWD}\" alone expands to nothing", ""},
      {"ro", "{DOCTOR_TEST_UNSET}", false, "", "expands to nothing",
       "{DOCTOR_TEST_UNSET} is unset or empty here"},
      {"ro", "{DOCTOR_TEST_EMPTY}/file", false, "", "stat /file: no such file or directory",
       "{DOCTOR_TEST_EMPTY} is unset or empty here"},
      {"rw", "{CWD}/{HOME}", false, "",
       "stat " + work_ + "/{HOME}: no such file or directory", "{HOME} stays as written"},
      {"rox", "/no/such/dir", false, "", "stat /no/such/dir: no such file or directory", ""},
      {"ro", root_ + "/file, " + root_, false, "", "no such file or directory",
       "holds a comma"},
      {"ro", "~/x", false, "", "no such file or directory", "write {HOME}"},
      {"ro", "$DOCTOR_TEST_DIR/file", false, "", "no such file or directory", "'$' stays"},
  };
  for (const Case& c : cases) {
    // A new config per case leaves the other three lists empty, so exactly one result is due. A
    // key other than ro, rox or rw falls through to RWX.
    profile::SandboxConfig config;
    (c.key == "ro"    ? config.Filesystem.RO
     : c.key == "rox" ? config.Filesystem.ROX
     : c.key == "rw"  ? config.Filesystem.RW
                      : config.Filesystem.RWX)
        .push_back(c.entry);
    const std::vector<GrantEntry> got = analyzeGrants(config, work_);
    ASSERT_EQ(got.size(), 1U) << c.entry;
    const GrantEntry& g = got[0];
    EXPECT_EQ(g.key, c.key);
    EXPECT_EQ(g.entry, c.entry);
    EXPECT_EQ(g.kept, c.kept) << c.entry;
    // For a dropped entry the expected path is empty, so this also checks that nothing is offered
    // to the launcher.
    EXPECT_EQ(g.path, c.path) << c.entry;
    EXPECT_NE(g.reason.find(c.reason), std::string::npos) << c.entry << ": " << g.reason;
    if (c.note.empty()) {
      EXPECT_TRUE(g.notes.empty()) << c.entry << ": " << joined(g.notes);
    } else {
      EXPECT_NE(joined(g.notes).find(c.note), std::string::npos) << c.entry << ": "
                                                                   << joined(g.notes);
    }
  }
}

// The report must say what the server will pass: the kept entries, in
// order, are exactly the grants of the server's own launcher command line.
TEST_F(AnalyzeTest, KeptGrantsAreTheServersCommandLine) {
  profile::SandboxConfig config;
  // Dropped entries stand before and between kept ones, and "{HOME}" appears twice, so a report
  // that reordered entries or merged duplicates would not match the server's arguments.
  config.Filesystem.RO = {"/no/such", "{HOME}", "{CWD}", root_ + "/file", "{HOME}"};
  config.Filesystem.ROX = {"{DOCTOR_TEST_UNSET}", "/usr"};
  config.Filesystem.RW = {"{CWD}/", "{CWD}/{HOME}", "/dev/null"};
  config.Filesystem.RWX = {"{DOCTOR_TEST_DIR}"};
  std::vector<std::string> fromReport;
  for (const GrantEntry& g : analyzeGrants(config, work_)) {
    if (!g.kept) continue;
    fromReport.push_back("--" + g.key);
    fromReport.push_back(g.path);
  }
  std::vector<std::string> fromServer = runner::buildLauncherArgs(config, work_, "code");
  fromServer.resize(fromServer.size() - 4);  // "--" "bash" "-c" "code"
  EXPECT_EQ(fromReport, fromServer);
  // Seven entries survive with two arguments each: three from RO (home twice and the file), "/usr"
  // from ROX, "{CWD}/" and "/dev/null" from RW, and the test directory from RWX. Without the
  // number, two empty lists would also compare equal.
  EXPECT_EQ(fromReport.size(), 14U);
}

TEST_F(AnalyzeTest, EachEnvEntryIsKeptOrDroppedWithItsReason) {
  ::setenv("DOCTOR_TEST_SET", "v", 1);
  struct Case {
    std::string name;
    bool kept;
    std::string reason;
  };
  // USER is kept although SetUp unset it, while DOCTOR_TEST_EMPTY is dropped although it is set:
  // the names that are always passed skip the test for a value. "home" shows that names are
  // case-sensitive, since HOME is set.
  const Case cases[] = {
      {"HOME", true, "always passed"},
      {"USER", true, "unset here, so the launcher skips it"},
      {"DOCTOR_TEST_SET", true, "set"},
      {"DOCTOR_TEST_EMPTY", false, "set but empty"},
      {"DOCTOR_TEST_UNSET", false, "unset here"},
      {"DOCTOR_TEST_SET=v", false, "NAME=value names no variable"},
      {"{DOCTOR_TEST_SET}", false, "not placeholders"},
      {"home", false, "unset here"},
  };
  std::vector<std::string> names;
  for (const Case& c : cases) names.push_back(c.name);
  // All names go in with one call, so the loop below also checks that the results come back one
  // per name and in the same order.
  const std::vector<EnvEntry> got = analyzeEnv(names);
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, cases[i].name);
    EXPECT_EQ(got[i].kept, cases[i].kept) << cases[i].name;
    EXPECT_NE(got[i].reason.find(cases[i].reason), std::string::npos)
        << cases[i].name << ": " << got[i].reason;
  }
}

TEST(IgnoredKeyHintTest, PointsAtTheKeyMeant) {
  struct Case {
    profile::IgnoredKey key;
    std::string hint;
  };
  // "Unrestricted" at the top level has two mistakes, case and place, and the hint answers both by
  // giving the lower-case name under network.
  const Case cases[] = {
      {{"filesystem", "RO", 3}, "keys are lower case: \"ro\""},
      {{"", "ro", 3}, "\"ro\" belongs under filesystem:"},
      {{"", "Unrestricted", 3}, "\"unrestricted\" belongs under network:"},
      {{"filesystem", "env", 3}, "\"env\" belongs at the top level"},
      {{"", "comment", 3}, ""},
  };
  // Hints are compared whole. A substring search would accept any hint for "comment", which must
  // get none.
  for (const Case& c : cases) EXPECT_EQ(ignoredKeyHint(c.key), c.hint) << c.key.key;
}

// The grants are built by hand and the ABI is a plain argument, so the outcome does not depend on
// the kernel the test runs on.
TEST_F(AnalyzeTest, RiskyGrants) {
  const std::string run = root_ + "/run";
  const std::string bus = run + "/user/1000/bus";
  const std::string docker = run + "/docker.sock";
  // Both descriptors are held by name, so the sockets stay open until the table has been worked
  // through.
  const UniqueFd busFd = makeSocket(bus);
  const UniqueFd dockerFd = makeSocket(docker);

  struct Expect {
    Severity severity;
    std::string text;
  };
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> grants;  // key, path
    std::vector<std::string> sockets;
    int abi;
    bool unrestricted;
    std::vector<Expect> expect;
  };
  // The two bus cases differ mainly in the ABI: at 9 a write grant above the socket makes it
  // reachable, at 7 the finding can only warn of a later kernel. A read grant, or a write grant on
  // the socket file itself, gives a note. Where a read and a write grant both cover the bus, one
  // finding is due and it names the write grant. Read-only access to the home, or even to /, gives
  // none.
  const Case cases[] = {
      {"home", {{"rw", home_}}, {}, 7, false,
       {{Severity::kWarning, "write access to the home directory " + home_}}},
      {"root", {{"rwx", "/"}}, {}, 7, false,
       {{Severity::kWarning, "write access to / (the whole file system)"}}},
      {"parent of home", {{"rw", root_}}, {}, 7, false,
       {{Severity::kWarning, "a parent of the home directory"}}},
      {"profile directory", {{"rw", home_ + "/.config"}}, {}, 7, false,
       {{Severity::kWarning, "write access to the profile directory"}}},
      {"read-only home", {{"ro", home_}, {"rox", "/"}}, {}, 7, false, {}},
      {"bus under a write grant, ABI 9", {{"rw", run}}, {bus}, 9, false,
       {{Severity::kWarning, "session-bus socket " + bus + " is under the grant \"rw: " + run +
                                 "\": a snippet can connect to it"}}},
      {"bus under a write grant, ABI 7", {{"rwx", run + "/user"}}, {bus}, 7, false,
       {{Severity::kWarning, "but from ABI 9 a snippet could connect to it"}}},
      {"container socket under a read grant", {{"ro", run}}, {docker}, 9, false,
       {{Severity::kNote, "container-engine socket " + docker + " is under the grant \"ro: " +
                              run + "\"; connecting needs a write grant"}}},
      {"write grant on the socket file itself", {{"rw", docker}}, {docker}, 9, false,
       {{Severity::kNote, "so it stays closed"}}},
      {"the write grant wins over a read grant", {{"ro", run}, {"rw", run + "/user"}}, {bus}, 9,
       false, {{Severity::kWarning, "under the grant \"rw: " + run + "/user\""}}},
      {"socket elsewhere", {{"rw", work_}}, {bus, docker}, 9, false, {}},
      {"unrestricted network", {}, {}, 7, true,
       {{Severity::kWarning, "network.unrestricted is true"}}},
  };
  for (const Case& c : cases) {
    std::vector<GrantEntry> grants;
    for (const auto& [key, path] : c.grants) {
      GrantEntry g;
      g.key = key;
      g.entry = path;
      g.path = path;
      g.kept = true;
      grants.push_back(g);
    }
    const std::vector<Finding> got = riskyGrants(grants, home_, c.sockets, c.abi, c.unrestricted);
    // The count is exact, so an extra finding fails the case as surely as a missing one. It also
    // guards the indexing below.
    ASSERT_EQ(got.size(), c.expect.size()) << c.name << ": " << (got.empty() ? "" : got[0].text);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].severity, c.expect[i].severity) << c.name;
      EXPECT_NE(got[i].text.find(c.expect[i].text), std::string::npos)
          << c.name << ": " << got[i].text;
    }
  }
}

// A dropped grant names nothing the snippet can reach, however risky its path.
TEST_F(AnalyzeTest, DroppedGrantsAreNotRisky) {
  // The path stays empty, as it does for any dropped entry, while the entry still names the home
  // directory. An analysis that went by the entry and overlooked kept would report a finding here.
  GrantEntry g;
  g.key = "rw";
  g.entry = home_;
  g.kept = false;
  EXPECT_TRUE(riskyGrants({g}, home_, {}, 9, false).empty());
}

}  // namespace
}  // namespace tessgate::doctor
