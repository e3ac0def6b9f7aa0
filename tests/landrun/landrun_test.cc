// The launcher, run for real: every probe is a bash snippet or the probe
// program inside the sandbox, against files, sockets and processes that the
// test sets up outside it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/io.h"
#include "landlock/kernel.h"

namespace tessgate {
namespace {

// Outcomes of a bash probe.
constexpr int kWorked = 10;
// Neither 10 nor 20 is a status the launcher gives in the Refusals table (1, 2, 126, 127), so a
// launch that failed cannot pass for an operation that was refused.
constexpr int kRefused = 20;
// Outcomes of the probe program: 0, or the errno it got.
constexpr int kProbeOk = 0;
// Outside 0 to 255, so no exit status can equal it by chance.
constexpr int kAny = -1;  // in a table: the kernel's answer, not ours to check

const std::string kLandrun = std::string(TESSGATE_BIN_DIR) + "/landrun";
const std::string kProbe = LANDRUN_PROBE;

// The defaults are also what spawn returns when nothing could be started: not exited, status -1,
// so a test that checks exited fails too.
struct Outcome {
  bool exited = false;
  int status = -1;  // exit status when exited, else the signal
  std::string out;
  std::string err;
};

// Runs argv with exactly `env`, stdin on /dev/null, and collects stdout and
// stderr. Inheritable descriptors of the test reach the child on purpose.
Outcome spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  Outcome run;
  Result<Pipe> out = makePipe();
  Result<Pipe> err = makePipe();
  // Returning the untouched defaults lets the calling test go on and report in its own terms;
  // ADD_FAILURE has already marked it failed.
  if (!out || !err) {
    ADD_FAILURE() << "pipe";
    return run;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // A descriptor made by dup2 is not close-on-exec, so the child keeps 1 and 2 whatever flags the
  // pipe ends carry.
  posix_spawn_file_actions_adddup2(&fa, out->write.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, err->write.get(), 2);
  // These arrays only point into the strings of argv and env, which must stay unchanged until
  // posix_spawn returns. Each ends with a null pointer, as exec requires.
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does no PATH search, so argv[0] has to be a path. It returns the error number
  // itself instead of setting errno.
  const int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to drop its own write ends: while one is open the reads below never see end of
  // file, and the loop would run on to the deadline.
  out->write.reset();
  err->write.reset();
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn " << argv[0] << ": " << rc;
    return run;
  }
  // A generous bound that only catches a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Both pipes are drained in one loop. Reading one to its end first could deadlock, with the
  // child blocked on the other once that pipe is full.
  pollfd fds[2] = {{out->read.get(), POLLIN, 0}, {err->read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  // Counts the pipes that have not reached end of file; the loop ends when both have.
  int open = 2;
  while (open > 0) {
    // On a hang the child is killed and the loop left, so the waitpid below still collects it, and
    // the output read so far is returned.
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "hung: " << argv.back();
      ::kill(pid, SIGKILL);
      break;
    }
    // The one-second timeout makes the loop come back to the deadline check even when the child
    // writes nothing.
    if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A revents with only POLLHUP counts as well: the read then returns 0, which is how the end
      // of the pipe is noticed.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips entries with a negative descriptor, so a finished pipe no longer wakes the
        // loop while the other is still open.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // End of file, a failed poll and the deadline all lead here, so the child does not stay behind
  // as a zombie.
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  run.exited = WIFEXITED(ws);
  // For example, "exit 3" gives exited true and status 3, while "kill -9 $$" gives exited false
  // and status 9.
  run.status = run.exited ? WEXITSTATUS(ws) : WTERMSIG(ws);
  return run;
}

// Cuts the path at its last slash: "/x/y/probe" gives "/x/y". env() puts this first on PATH so
// that a test can start the probe by its bare name.
std::string probeDir() { return kProbe.substr(0, kProbe.rfind('/')); }

// A failed ASSERT here returns from this helper only; the calling test is marked failed but keeps
// running.
void writeText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  ASSERT_TRUE(fd) << path;
  ASSERT_EQ(writeAll(fd.get(), text), 0);
  // The umask trims the mode given to open, and an existing file keeps its old one. With umask 077
  // a 0755 program would come out as 0700, so the mode is set again here.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Each test gets its own directory under /tmp and a list of grants that lets bash and the probe
// start. Tests add only the flags they are about, so a refusal can be put down to a grant that was
// left out.
class Landrun : public testing::Test {
 protected:
  void SetUp() override {
    Result<int> abi = landlock::probeAbi();
    // Below ABI 6 the launcher refuses to run without --best-effort.
    if (!abi || *abi < 6) {
      const std::string why =
          abi ? "Landlock ABI " + std::to_string(*abi) + " is below 6" : abi.error().message;
      // With this variable set to 1 a kernel that is too old is a failure rather than a skip, so a
      // run that is meant to cover the sandbox cannot pass without doing so. FAIL and GTEST_SKIP
      // both return from SetUp, and the test body is then not run.
      const char* must = std::getenv("TESSGATE_MUST_SANDBOX");
      if (must != nullptr && std::string(must) == "1") FAIL() << why;
      GTEST_SKIP() << why;
    }
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/landrun-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_EQ(::mkdir((root_ + "/home").c_str(), 0700), 0);
    // Not every system has all of these, /lib64 for one, and a grant on a missing path makes the
    // launcher stop with status 1, as Refusals checks.
    for (const char* d : {"/usr", "/bin", "/lib", "/lib64", "/sbin"}) {
      struct stat st;
      if (::stat(d, &st) == 0) base_.insert(base_.end(), {"--rox", d});
    }
    // /dev/null is writable because attempt() sends the command's output there. The probe is
    // granted as a single file, which leaves the rest of its directory without a grant.
    base_.insert(base_.end(), {"--rw", "/dev/null", "--rox", kProbe});
  }
  void TearDown() override {
    // Still empty when SetUp skipped or failed early; gtest calls TearDown in that case too.
    if (root_.empty()) return;
    const std::string cmd = "rm -rf '" + root_ + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }

  // This is the launcher's whole environment; nothing is taken over from the test's own. Entries
  // in extra come last, each as NAME=value.
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> e = {"PATH=" + probeDir() + ":/usr/bin:/bin", "HOME=" + root_ + "/home"};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  // landrun <base grants> <flags> -- <command>
  Outcome landrun(const std::vector<std::string>& flags, const std::vector<std::string>& command,
              const std::vector<std::string>& extraEnv = {}) const {
    // The "--" ends the launcher's own options, so the command may begin with a dash or contain
    // words that look like grants.
    std::vector<std::string> argv = {kLandrun};
    argv.insert(argv.end(), base_.begin(), base_.end());
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back("--");
    argv.insert(argv.end(), command.begin(), command.end());
    return spawn(argv, env(extraEnv));
  }

  // kWorked when `cmd` succeeds inside the sandbox, kRefused when it fails.
  int attempt(const std::vector<std::string>& flags, const std::string& cmd) const {
    // The braces make the redirection and the if cover a whole chain such as "a && b". A mistyped
    // or missing program also ends as kRefused, so a refusal means something only beside a similar
    // command that is expected to work.
    const Outcome r =
        landrun(flags, {"bash", "-c",
                        "if { " + cmd + "; } >/dev/null 2>&1; then exit " +
                            std::to_string(kWorked) + "; else exit " + std::to_string(kRefused) +
                            "; fi"});
    EXPECT_TRUE(r.exited) << cmd;
    EXPECT_EQ(r.err, "") << cmd;  // the launcher is silent when it runs the command
    return r.status;
  }

  // Returns the probe's own exit status: 0, or the errno of the operation it tried. args must hold
  // at least the operation's name, since args[0] is used in the messages.
  int probe(const std::vector<std::string>& flags, const std::vector<std::string>& args) const {
    std::vector<std::string> command = {kProbe};
    command.insert(command.end(), args.begin(), args.end());
    const Outcome r = landrun(flags, command);
    EXPECT_TRUE(r.exited) << args[0] << " died of signal " << r.status;
    EXPECT_EQ(r.err, "") << args[0];
    return r.status;
  }

  // A fresh directory with a file f, an empty directory sub and a program.
  std::string tree(const std::string& name) const {
    // mkdir fails on a directory that exists, so a name may be used once per test.
    const std::string d = root_ + "/" + name;
    EXPECT_EQ(::mkdir(d.c_str(), 0755), 0) << d;
    EXPECT_EQ(::mkdir((d + "/sub").c_str(), 0755), 0);
    writeText(d + "/f", "data\n");
    writeText(d + "/prog", "#!/bin/sh\nexit 0\n", 0755);
    return d;
  }

  std::string root_;
  std::vector<std::string> base_;  // what bash and the probe need to start
};

// from must not be empty: an empty string matches at every position and the loop would not end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search goes on after the inserted text, so a replacement that itself contains from is not
  // expanded again. That can happen: a random directory name ending in D puts "D/" inside the path
  // that replaces "D/".
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

TEST_F(Landrun, EachOperationNeedsItsGrant) {
  struct Case {
    std::string name;
    std::string cmd;     // D/ stands for the directory
    std::string weaker;  // a grant that must not be enough ("" for none)
    std::string grant;   // the grant that makes it work
  };
  // The weaker grant is the near miss for each row: reading must not allow changes, --rw must not
  // allow running a program, and --ro must not either. The truncate-path row uses the probe
  // because it truncates by path, without opening the file first.
  const Case cases[] = {
      {"read", "cat D/f", "", "--ro"},
      {"list", "ls D/", "", "--ro"},
      {"write", "echo x >> D/f", "--ro", "--rw"},
      {"create", "echo x > D/new", "--ro", "--rw"},
      {"mkdir", "mkdir D/new", "--ro", "--rw"},
      {"remove", "rm D/f", "--ro", "--rw"},
      {"rmdir", "rmdir D/sub", "--ro", "--rw"},
      {"rename", "mv D/f D/g", "--ro", "--rw"},
      {"truncate", "truncate -s 0 D/f", "--ro", "--rw"},
      {"truncate-path", kProbe + " truncate D/f", "--ro", "--rw"},
      {"symlink", "ln -s f D/l", "--ro", "--rw"},
      {"fifo", "mkfifo D/p", "--ro", "--rw"},
      {"execute", "D/prog", "--rw", "--rox"},
      {"execute-rwx", "D/prog", "--ro", "--rwx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each run gets a new tree because a command that works changes it: after "rm D/f" a second
    // run would fail for lack of the file and look like a refusal.
    const std::string none = tree(c.name + "-none");
    EXPECT_EQ(attempt({}, replaceAll(c.cmd, "D/", none + "/")), kRefused);
    if (!c.weaker.empty()) {
      const std::string weak = tree(c.name + "-weak");
      EXPECT_EQ(attempt({c.weaker, weak}, replaceAll(c.cmd, "D/", weak + "/")), kRefused);
    }
    // The run that must work also proves the command itself is sound, which gives the refusals
    // above their meaning.
    const std::string granted = tree(c.name + "-granted");
    EXPECT_EQ(attempt({c.grant, granted}, replaceAll(c.cmd, "D/", granted + "/")), kWorked);
  }
}

TEST_F(Landrun, GrantOnAFileCoversThatFileOnly) {
  const std::string d = tree("d");
  EXPECT_EQ(attempt({"--ro", d + "/f"}, "cat " + d + "/f"), kWorked);
  EXPECT_EQ(attempt({"--ro", d + "/f"}, "ls " + d), kRefused);
  EXPECT_EQ(attempt({"--rw", d + "/f"}, "echo x >> " + d + "/f && truncate -s 1 " + d + "/f"),
            kWorked);
  // Removing a file changes the directory that lists it, so writing rights on the file alone are
  // not enough.
  EXPECT_EQ(attempt({"--rw", d + "/f"}, "rm " + d + "/f"), kRefused);
  EXPECT_EQ(attempt({"--rox", d + "/prog"}, d + "/prog"), kWorked);
  // Device ioctls come with --rw only; ENOTTY is the device's own answer.
  EXPECT_EQ(probe({"--ro", "/dev/zero"}, {"ioctl", "/dev/zero"}), EACCES);
  // /dev/zero is no terminal, so a terminal ioctl that gets past the sandbox is answered with
  // ENOTTY; EACCES would mean it never reached the device.
  EXPECT_EQ(probe({"--rw", "/dev/zero"}, {"ioctl", "/dev/zero"}), ENOTTY);
}

TEST_F(Landrun, LinksAndRenamesCannotCarryAFileOutOfItsGrant) {
  struct Case {
    std::string name;
    std::string cmd;  // A: --rw, B: --rw, R: --ro, O: not granted
    int want;
  };
  // If a link or a move into another tree were let through, the file would come under that tree's
  // grants. Only the two rows between equally writable trees may work. Should mv fall back to
  // copying when the rename is refused, "mv R/f A/g" still fails, because the original in R cannot
  // be removed.
  const Case cases[] = {
      {"link-to-ungranted", "ln A/f O/f", kRefused},
      {"rename-to-ungranted", "mv A/f O/", kRefused},
      {"link-to-read-only", "ln A/f R/f", kRefused},
      {"rename-to-read-only", "mv A/f R/", kRefused},
      {"rename-from-read-only", "mv R/f A/g", kRefused},
      {"link-between-writable", "ln A/f B/h", kWorked},
      {"rename-between-writable", "mv A/f B/", kWorked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = tree(c.name + "-a"), b = tree(c.name + "-b");
    // The tree for O is created like the others but gets no flag below, so a refusal there is not
    // simply a missing directory.
    const std::string r = tree(c.name + "-r"), o = tree(c.name + "-o");
    std::string cmd = replaceAll(c.cmd, "A/", a + "/");
    cmd = replaceAll(cmd, "B/", b + "/");
    cmd = replaceAll(cmd, "R/", r + "/");
    cmd = replaceAll(cmd, "O/", o + "/");
    EXPECT_EQ(attempt({"--rw", a, "--rw", b, "--ro", r}, cmd), c.want);
  }
}

TEST_F(Landrun, SymlinkInAGrantGivesNoAccessToItsTarget) {
  const std::string granted = tree("granted"), outside = tree("outside");
  // The links are made from outside the sandbox, so the test is about following them and not about
  // creating them.
  ASSERT_EQ(::symlink((outside + "/f").c_str(), (granted + "/link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (granted + "/dlink").c_str()), 0);
  // Shows that the grant itself works, so the three refusals after it come from where the links
  // lead.
  EXPECT_EQ(attempt({"--rw", granted}, "cat " + granted + "/f"), kWorked);
  EXPECT_EQ(attempt({"--rw", granted}, "cat " + granted + "/link"), kRefused);
  // The trailing slash makes ls follow the link into the directory; without it ls could just print
  // the link's name.
  EXPECT_EQ(attempt({"--rw", granted}, "ls " + granted + "/dlink/"), kRefused);
  EXPECT_EQ(attempt({"--rw", granted}, "echo x > " + granted + "/dlink/new"), kRefused);
}

TEST_F(Landrun, NormalShellWorkRuns) {
  const Outcome r = landrun({}, {"bash", "-c",
                             "ls /usr | head -n 1 >/dev/null && echo $(echo sub) && "
                             "(cd /usr && pwd) && printf 'a\\nb\\n' | wc -l && "
                             "{ command -v python3 >/dev/null || { echo 42; exit 0; }; } && "
                             "python3 -c 'print(6*7)'"});
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.err;
  // "sub" comes from the command substitution, "/usr" from the subshell, "2" from the pipeline and
  // "42" from python3, or from the plain echo where python3 is not installed, so the expected text
  // is the same on both kinds of system.
  EXPECT_EQ(r.out, "sub\n/usr\n2\n42\n");
  EXPECT_EQ(r.err, "");
}

// A listener of the test's, outside the sandbox, that tells whether anything
// reached it.
struct Listener {
  UniqueFd fd;
  // Stays 0 when open() failed, which is what a test can check before using the listener.
  int port = 0;
  static Listener open(int type) {
    Listener l;
    // Non-blocking, so reached() can ask whether something has arrived without waiting for it.
    l.fd = UniqueFd(::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is left at 0, so bind lets the kernel choose a free one and getsockname reads it
    // back. The order matters, and the first failure skips the rest; listen applies to stream
    // sockets only.
    if (!l.fd || ::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        (type == SOCK_STREAM && ::listen(l.fd.get(), 8) != 0) ||
        ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "listener: " << errno;
      return l;
    }
    l.port = ntohs(a.sin_port);
    return l;
  }
  // Takes one waiting connection or datagram off the queue, so a second call tells only about what
  // came after it.
  bool reached(int type) const {
    if (type == SOCK_STREAM) {
      // With nothing waiting accept4 returns -1, which makes the UniqueFd false.
      UniqueFd c(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      return static_cast<bool>(c);
    }
    char buf[16];
    return ::recv(fd.get(), buf, sizeof buf, 0) > 0;
  }
};

TEST_F(Landrun, NetworkTrafficLeavesOnlyWithUnrestrictedNetwork) {
  for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
    const std::string op = type == SOCK_STREAM ? "tcp-connect" : "udp-send";
    SCOPED_TRACE(op);
    Listener l = Listener::open(type);
    ASSERT_NE(l.port, 0);
    // The refused attempt comes first, against the same listener that the allowed one then
    // reaches, so the refusal cannot be blamed on the listener.
    EXPECT_EQ(probe({}, {op, std::to_string(l.port)}), EACCES);
    EXPECT_FALSE(l.reached(type));
    EXPECT_EQ(probe({"--unrestricted-network"}, {op, std::to_string(l.port)}), kProbeOk);
    // No wait is needed: on loopback the connection or datagram is already queued when the probe's
    // call has succeeded.
    EXPECT_TRUE(l.reached(type));
  }
  // Bash's own /dev/tcp, as a snippet would use it.
  Listener l = Listener::open(SOCK_STREAM);
  // Bash opens this path itself as a TCP connection in a redirection; there is no such file, so no
  // file grant plays a part.
  const std::string tcp = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(l.port);
  EXPECT_EQ(attempt({}, tcp), kRefused);
  EXPECT_FALSE(l.reached(SOCK_STREAM));
  EXPECT_EQ(attempt({"--unrestricted-network"}, tcp), kWorked);
  EXPECT_TRUE(l.reached(SOCK_STREAM));
}

TEST_F(Landrun, SocketsOutsideTcpAreRefused) {
  const std::string dir = tree("sock");
  const std::string path = dir + "/s";
  UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Strictly less, so at least one zero byte of the zeroed address remains to end the path.
  ASSERT_LT(path.size(), sizeof a.sun_path);
  std::copy(path.begin(), path.end(), a.sun_path);
  ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Nothing ever accepts here. A connect succeeds as soon as it fits in the backlog, and 8 leaves
  // room for the few made below.
  ASSERT_EQ(::listen(server.get(), 8), 0);
  // Without the sandbox the probe reaches it, so a refusal below is the sandbox's.
  EXPECT_EQ(spawn({kProbe, "unix-connect", path}, env()).status, kProbeOk);
  // Run outside the sandbox to learn whether the kernel takes 32-bit calls at all. Where it does
  // not, the row below would say nothing about the filter and is skipped.
  const Outcome i386 = spawn({kProbe, "i386-socket"}, env());
  const bool haveI386 = i386.exited && i386.status == kProbeOk;

  struct Case {
    std::vector<std::string> args;
    int restricted;
    int unrestricted;
  };
  // A plain TCP socket can be made in both modes, but binding, listening and netlink need
  // --unrestricted-network. That flag does not open the way to unix sockets, io_uring or the other
  // system call entries. A socketpair joins two ends within the probe, so it works either way.
  const Case cases[] = {
      {{"tcp-socket"}, kProbeOk, kProbeOk},
      {{"tcp-bind"}, EACCES, kProbeOk},
      {{"tcp-listen"}, EACCES, kProbeOk},  // would listen on an ephemeral port
      {{"mptcp-socket"}, EACCES, kAny},
      {{"netlink"}, EACCES, kProbeOk},
      {{"unix-connect", path}, EACCES, EACCES},
      {{"socketpair"}, kProbeOk, kProbeOk},
      {{"x32-socket"}, EPERM, EPERM},
      {{"io-uring"}, EPERM, EPERM},
      {{"i386-socket"}, EPERM, EPERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    if (c.args[0] == "i386-socket" && !haveI386) continue;  // no 32-bit entry on this kernel
    // The unix socket is granted too: the refusal must not hinge on where it lives.
    EXPECT_EQ(probe({"--rw", dir}, c.args), c.restricted);
    // Run even for kAny, since probe() still checks that the launch succeeded and stderr stayed
    // empty.
    const int got = probe({"--rw", dir, "--unrestricted-network"}, c.args);
    if (c.unrestricted != kAny) {
      EXPECT_EQ(got, c.unrestricted);
    }
  }
}

// A process of the test's, outside the sandbox, with a secret in its
// environment.
struct Bystander {
  // -1 marks a process that did not start; the destructor and the test both check for it.
  pid_t pid = -1;
  Bystander() {
    char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("60"), nullptr};
    // The child gets this as its entire environment, so the text that the test searches for can
    // come from nowhere else.
    char* envp[] = {const_cast<char*>("SECRET=hunter2"), nullptr};
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, envp) != 0) pid = -1;
  }
  ~Bystander() {
    // kill with -1 would signal every process this user may signal, so a failed start must stop
    // here.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // With WNOHANG waitpid returns 0 while the child is still running, and its pid once it has
  // ended.
  bool alive() const { return ::waitpid(pid, nullptr, WNOHANG) == 0; }
};

TEST_F(Landrun, OtherProcessesAreOutOfReach) {
  Bystander b;
  ASSERT_GT(b.pid, 0);
  // The test started both processes, so ordinary permissions would allow the signal; the EPERM is
  // the sandbox's answer.
  EXPECT_EQ(probe({}, {"kill", std::to_string(b.pid)}), EPERM);
  EXPECT_TRUE(b.alive());
  const std::string environ = "/proc/" + std::to_string(b.pid) + "/environ";
  Result<std::string> outside = readFile(environ);  // we, outside, can read it
  ASSERT_TRUE(outside) << outside.error().message;
  // grep also fails when the text is absent, so the test first makes sure that it is there to be
  // found.
  ASSERT_NE(outside->find("hunter2"), std::string::npos);
  // /proc is granted here, so what refuses is not a missing file grant. The next line shows that
  // the grant works for the command's own entry.
  EXPECT_EQ(attempt({"--ro", "/proc"}, "grep -q hunter2 " + environ), kRefused);
  EXPECT_EQ(attempt({"--ro", "/proc"}, "grep -q Name /proc/self/status"), kWorked);
}

// grep prints matches in the order of the file, so statusLines has to list them in that same
// order. The colon in the pattern keeps longer names that start with Seccomp out.
constexpr const char* kStatusProbe =
    "grep -E '^(Cap(Inh|Prm|Eff|Bnd|Amb)|NoNewPrivs|Seccomp):' /proc/self/status";

// bounding is the 16 hex digits of CapBnd, the one line that differs between callers. Seccomp 2
// means that a filter is in force.
std::string statusLines(const std::string& bounding) {
  return "CapInh:\t0000000000000000\nCapPrm:\t0000000000000000\nCapEff:\t0000000000000000\n"
         "CapBnd:\t" + bounding + "\nCapAmb:\t0000000000000000\nNoNewPrivs:\t1\nSeccomp:\t2\n";
}

TEST_F(Landrun, NoCapabilityInside) {
  // An ordinary user normally starts with empty sets, so the test would prove nothing there.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to show that root's capabilities go";
  const Outcome r = landrun({"--ro", "/proc"}, {"bash", "-c", kStatusProbe});
  ASSERT_TRUE(r.exited);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, statusLines("0000000000000000"));
}

// The usual case: the server runs as an ordinary user, who cannot empty the
// bounding set (no CAP_SETPCAP). The launch must still work, with nothing in
// the sets that count.
TEST_F(Landrun, AnOrdinaryUserCanLaunch) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to become an ordinary user";
  }
  // setpriv changes the user and group, drops the extra groups and then runs the launcher in its
  // place, so the launcher itself starts without privileges. The grants are written out because
  // landrun() would put the launcher first.
  std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                   "--clear-groups", kLandrun};
  for (const char* d : {"/usr", "/bin", "/lib", "/lib64"}) {
    if (::access(d, F_OK) == 0) argv.insert(argv.end(), {"--rox", d});
  }
  argv.insert(argv.end(), {"--ro", "/proc", "--", "bash", "-c", kStatusProbe});
  const Outcome r = spawn(argv, env());
  ASSERT_TRUE(r.exited);
  ASSERT_EQ(r.status, 0) << r.err;
  const size_t at = r.out.find("CapBnd:\t");
  ASSERT_NE(at, std::string::npos) << r.out;
  // "CapBnd:\t" is 8 characters long, so at + 8 is where the 16 digits start. Feeding the run's
  // own value back accepts whatever bounding set is left and still compares the other lines
  // exactly.
  EXPECT_EQ(r.out, statusLines(r.out.substr(at + 8, 16)));
}

TEST_F(Landrun, OnlyTheNamedVariablesReachTheCommand) {
  // Found on the inherited PATH although PATH itself is not passed on.
  const Outcome r = landrun({"--env", "A", "--env", "UNSET_HERE", "--env", "EMPTY"},
                        {"landrun_probe", "env"}, {"A=1", "B=2", "EMPTY="});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, kProbeOk) << r.err;
  // A variable set to nothing is passed on as "EMPTY=", while one that is named but unset gives no
  // line at all. B, HOME and PATH were set for the launcher but not named, so they are missing.
  EXPECT_EQ(r.out, "A=1\nEMPTY=\n");
}

TEST_F(Landrun, NoStrayDescriptorReachesTheCommand) {
  UniqueFd stray(::open("/dev/null", O_RDONLY));  // inheritable on purpose
  ASSERT_TRUE(stray);
  // 70 is far above the next free descriptor, so closing only a few low numbers would not be
  // enough to pass.
  UniqueFd high(::dup2(stray.get(), 70));
  ASSERT_TRUE(high);
  // /proc is granted because the probe lists /proc/self/fd. The extra --rw gives the launcher one
  // more path to open, so a descriptor left over from handling grants would show up as well.
  const Outcome r = landrun({"--ro", "/proc", "--rw", tree("fds")}, {kProbe, "fds"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, kProbeOk) << r.err;
  // The probe prints one number for each descriptor above 2, so empty output means there was none.
  EXPECT_EQ(r.out, "");
}

TEST_F(Landrun, ExitStatusAndSignalComeBackUnchanged) {
  const Outcome three = landrun({}, {"bash", "-c", "exit 3"});
  EXPECT_TRUE(three.exited);
  EXPECT_EQ(three.status, 3);
  const Outcome killed = landrun({}, {"bash", "-c", "kill -9 $$"});
  EXPECT_FALSE(killed.exited);
  // The test sees the signal itself, not the exit status 137 (128 + 9) that a shell in between
  // would report.
  EXPECT_EQ(killed.status, SIGKILL);
}

TEST_F(Landrun, NothingAfterTheSeparatorIsAFlag) {
  // echo takes --help as an option only when it is the sole argument, so here it prints the word.
  const Outcome r = landrun({}, {"/bin/echo", "--ro", "/", "--help", "--"});
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.out, "--ro / --help --\n");
}

TEST_F(Landrun, BestEffortOnAFullKernelIsSilentAndStillEnforces) {
  const std::string outside = tree("outside");
  const Outcome r = landrun({"--best-effort"}, {"bash", "-c", "cat " + outside + "/f"});
  EXPECT_TRUE(r.exited);
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
  // cat's own complaint may be on stderr, so only a line from the launcher counts as a failure.
  EXPECT_EQ(r.err.find("landrun:"), std::string::npos) << r.err;
}

TEST_F(Landrun, Refusals) {
  writeText(root_ + "/plain", "not a program\n", 0644);
  struct Case {
    std::string name;
    std::vector<std::string> argv;  // after landrun
    int status;
    std::string err;  // the whole of stderr; "" to check only that it is one landrun line
  };
  // The statuses tell the stages apart: 2 for a bad command line, 1 for a grant that cannot be
  // opened, 127 for a command that is not found and 126 for one that is found but cannot be run.
  const Case cases[] = {
      {"unknown flag", {"--bogus", "--", "true"}, 2, "landrun: unknown option \"--bogus\"\n"},
      {"no separator", {"--ro", "/usr", "true"}, 2, ""},
      {"no command", {"--ro", "/usr", "--"}, 2, "landrun: missing command after \"--\"\n"},
      {"flag without value", {"--rw"}, 2, "landrun: --rw needs a path\n"},
      {"missing grant path",
       {"--ro", root_ + "/none", "--", "true"},
       1,
       "landrun: open " + root_ + "/none: no such file or directory\n"},
      {"command not found", {"--", "no-such-command-here"}, 127, ""},
      {"not executable", {"--", root_ + "/plain"}, 126, ""},
      // Found, but outside every --rox grant: Landlock refuses the exec.
      {"not granted", {"--", "/bin/true"}, 126, "landrun: exec /bin/true: permission denied\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built without the fixture's grants, so each row shows the launcher with exactly the flags
    // listed.
    std::vector<std::string> argv = {kLandrun};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    const Outcome r = spawn(argv, env());
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    if (c.err.empty()) {
      EXPECT_TRUE(r.err.starts_with("landrun: ")) << r.err;
      // The first line feed must be the last character, which makes it a single line: "landrun:
      // x\n" has 11 characters and its line feed at index 10. Empty text would pass this
      // comparison by wrapping around, so the check above is needed too.
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
  const Outcome help = spawn({kLandrun, "--help"}, env());
  EXPECT_TRUE(help.exited);
  EXPECT_EQ(help.status, 0);
  // Help that was asked for goes to stdout with status 0, unlike the refusals, which leave stdout
  // empty.
  EXPECT_TRUE(help.out.starts_with("usage: landrun ")) << help.out;
  EXPECT_EQ(help.err, "");
}

}  // namespace
}  // namespace tessgate
