// What the whole server costs a client, each figure against a baseline
// measured in the same run:
//   - one execute_code of `true`, against the launcher command line the server
//     builds for it run directly, and against `bash -c true` (the floor);
//   - start-up, from spawn to the first initialize reply, against spawning
//     /bin/true and waiting for it;
//   - sequential tools/list round trips, against the same lines echoed back
//     by `cat`;
//   - a call printing 10 MiB, against the same snippet under the launcher
//     run directly and against `cat` of 10 MiB through a pipe, with the
//     server's peak resident memory during the call.
// The server runs with a temporary HOME, the repository root as its working
// directory and the built launcher first on its PATH. After the benchmarks a
// table compares the figures with their goals.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/error.h"
#include "base/fd.h"
#include "base/io.h"

namespace {

using tessgate::Error;
using tessgate::Result;
using tessgate::Status;
using tessgate::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr size_t kBigOutput = 10485760;  // the server's output cap, 10 MiB
// In JSON: the backslash of tr's '\0' doubled.
constexpr std::string_view kBigSnippetJson = R"(head -c 10485760 /dev/zero | tr '\\0' a)";
constexpr std::string_view kBigSnippet = R"(head -c 10485760 /dev/zero | tr '\0' a)";

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

Error failure(std::string text) { return Error{std::move(text)}; }

// ---- processes ----------------------------------------------------------

struct Child {
  pid_t pid = -1;
  UniqueFd in;   // our end of its standard input, when piped
  UniqueFd out;  // our end of its standard output (and error, when merged)
};

struct SpawnSpec {
  std::vector<std::string> argv = {};  // argv[0] is a path
  std::vector<std::string> env = {};
  std::string cwd = {};      // empty: ours
  bool pipeIn = false;       // false: /dev/null
  bool mergeStderr = false;  // false: stderr to /dev/null
};

std::vector<char*> cStrings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

Result<Child> spawn(const SpawnSpec& job) {
  Result<tessgate::Pipe> outPipe = tessgate::makePipe();
  if (!outPipe) return std::unexpected(outPipe.error());
  std::optional<tessgate::Pipe> inPipe;
  if (job.pipeIn) {
    Result<tessgate::Pipe> p = tessgate::makePipe();
    if (!p) return std::unexpected(p.error());
    inPipe = std::move(*p);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (inPipe) {
    posix_spawn_file_actions_adddup2(&fa, inPipe->read.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, outPipe->write.get(), 1);
  if (job.mergeStderr) {
    posix_spawn_file_actions_adddup2(&fa, outPipe->write.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!job.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, job.cwd.c_str());
  std::vector<char*> argv = cStrings(job.argv);
  std::vector<char*> envp = cStrings(job.env);
  Child child;
  const int rc = posix_spawn(&child.pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::unexpected(tessgate::errnoError("spawn", job.argv[0], rc));
  child.out = std::move(outPipe->read);
  if (inPipe) child.in = std::move(inPipe->write);
  return child;
}

// Waits for the child; returns its wait status.
int reap(pid_t pid) {
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  return ws;
}

bool exitedZero(int ws) { return WIFEXITED(ws) && WEXITSTATUS(ws) == 0; }

// The output of one run, read to end of file. The buffer only ever grows, so
// that repeated runs pay for neither allocation nor zero-filling.
class Capture {
 public:
  Status readToEnd(int fd) {
    size_ = 0;
    for (;;) {
      if (buf_.size() - size_ < 65536) buf_.resize(std::max<size_t>(1 << 20, 2 * buf_.size()));
      const ssize_t n = ::read(fd, buf_.data() + size_, buf_.size() - size_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(tessgate::errnoError("read", "pipe", errno));
      if (n == 0) return {};
      size_ += static_cast<size_t>(n);
    }
  }
  std::string_view text() const { return {buf_.data(), size_}; }

 private:
  std::string buf_;
  size_t size_ = 0;
};

// Runs a program with stdout and stderr captured together, as the server
// captures its launcher. Fails unless it exits with status 0.
Status runCaptured(const SpawnSpec& job, Capture& output) {
  Result<Child> child = spawn(job);
  if (!child) return std::unexpected(child.error());
  Status read = output.readToEnd(child->out.get());
  const int ws = reap(child->pid);
  if (!read) return read;
  if (!exitedZero(ws)) {
    return std::unexpected(failure(job.argv[0] + " failed: " + std::string(output.text())));
  }
  return {};
}

// Lines from a pipe; a view stays valid until the next call.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), buf_(1 << 16, '\0') {}

  Result<std::string_view> next() {
    for (;;) {
      const void* nl = std::memchr(buf_.data() + scan_, '\n', end_ - scan_);
      if (nl != nullptr) {
        const size_t at = static_cast<const char*>(nl) - buf_.data();
        std::string_view line(buf_.data() + start_, at - start_);
        start_ = scan_ = at + 1;
        return line;
      }
      scan_ = end_;
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        scan_ -= start_;
        start_ = 0;
      }
      if (buf_.size() - end_ < 65536) buf_.resize(std::max<size_t>(2 * buf_.size(), end_ + 65536));
      const ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(tessgate::errnoError("read", "pipe", errno));
      if (n == 0) return std::unexpected(failure("end of output before a whole line"));
      end_ += static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  std::string buf_;
  size_t start_ = 0, scan_ = 0, end_ = 0;
};

// ---- the environment of the runs ------------------------------------------

struct Setup {
  std::string home;     // temporary, removed at the end
  std::string binDir;   // the built tessgate and landrun
  std::string workDir;  // stands in for the server's workspace in direct runs
  std::string bigFile;  // 10 MiB for the cat baseline
  std::vector<std::string> serverEnv;
};

std::vector<std::string> environmentFor(const std::string& home, const std::string& path) {
  std::vector<std::string> env = {"HOME=" + home, "PATH=" + path};
  // The default profile passes these on when they are set.
  for (const char* name : {"USER", "LANG", "TERM"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      env.push_back(std::string(name) + "=" + v);
    }
  }
  return env;
}

// Fills `s`; `s.home` is set as soon as it exists, so that the caller can
// remove it whatever fails after.
Status makeSetup(Setup& s) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tessgate-e2e-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return std::unexpected(tessgate::errnoError("mkdtemp", tmpl, errno));
  }
  s.home = tmpl;
  // Physical, so that the directory the launcher reports matches ours.
  char* real = ::realpath(tmpl.c_str(), nullptr);
  if (real == nullptr) return std::unexpected(tessgate::errnoError("realpath", tmpl, errno));
  s.home = real;
  ::free(real);
  s.binDir = TESSGATE_BIN_DIR;
  s.workDir = s.home + "/work";
  if (::mkdir(s.workDir.c_str(), 0700) != 0) {
    return std::unexpected(tessgate::errnoError("mkdir", s.workDir, errno));
  }
  s.bigFile = s.home + "/big";
  UniqueFd f(::open(s.bigFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!f) return std::unexpected(tessgate::errnoError("open", s.bigFile, errno));
  if (const int err = tessgate::writeAll(f.get(), std::string(kBigOutput, 'a')); err != 0) {
    return std::unexpected(tessgate::errnoError("write", s.bigFile, err));
  }
  s.serverEnv = environmentFor(s.home, s.binDir + ":/usr/bin:/bin");
  return {};
}

// ---- the server -----------------------------------------------------------

class Server {
 public:
  // Starts the server; `env` is its whole environment.
  static Result<std::unique_ptr<Server>> start(const Setup& s,
                                               const std::vector<std::string>& env) {
    Result<Child> child = spawn({.argv = {s.binDir + "/tessgate"},
                                 .env = env,
                                 .cwd = TESSGATE_SOURCE_DIR,
                                 .pipeIn = true,
                                 .mergeStderr = false});
    if (!child) return std::unexpected(child.error());
    return std::unique_ptr<Server>(new Server(std::move(*child)));
  }

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() { (void)stop(); }

  pid_t pid() const { return child_.pid; }

  // Sends one line and returns the reply line.
  Result<std::string_view> roundTrip(std::string_view line) {
    line_.assign(line);
    line_ += '\n';
    if (const int err = tessgate::writeAll(child_.in.get(), line_); err != 0) {
      return std::unexpected(tessgate::errnoError("write", "server stdin", err));
    }
    return reader_.next();
  }

  std::string nextId() { return std::to_string(++id_); }

  // Closes its input and waits for it; true when it exited with status 0.
  bool stop() {
    if (child_.pid < 0) return true;
    child_.in.reset();
    const int ws = reap(std::exchange(child_.pid, -1));
    return exitedZero(ws);
  }

 private:
  explicit Server(Child child) : child_(std::move(child)), reader_(child_.out.get()) {}

  Child child_;
  LineReader reader_;
  std::string line_;
  long id_ = 0;
};

std::string toolCall(const std::string& id, std::string_view codeJson) {
  return std::string(R"({"jsonrpc":"2.0","id":)") + id +
         R"(,"method":"tools/call","params":{"name":"execute_code","arguments":{"code":")" +
         std::string(codeJson) + R"("}}})";
}

std::string toolResultHead(const std::string& id) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"content":[{"text":")";
}
constexpr std::string_view kToolResultTail = R"(","type":"text"}]}})";

// One tools/call of `codeJson`; the line stays valid until the next request.
struct Reply {
  std::string id;
  Result<std::string_view> line;
};

Reply callServer(Server& server, std::string_view codeJson) {
  std::string id = server.nextId();
  Result<std::string_view> line = server.roundTrip(toolCall(id, codeJson));
  return {std::move(id), line};
}

// Whether the reply is the success result with `expected` as its text (plain
// text, no character that needs escaping).
Status checkReply(const Reply& reply, std::string_view expected) {
  if (!reply.line) return std::unexpected(reply.line.error());
  const std::string_view line = *reply.line;
  const std::string head = toolResultHead(reply.id);
  const bool ok = line.size() == head.size() + expected.size() + kToolResultTail.size() &&
                  line.starts_with(head) && line.ends_with(kToolResultTail) &&
                  line.substr(head.size(), expected.size()) == expected;
  if (!ok) return std::unexpected(failure("unexpected reply: " + std::string(line.substr(0, 300))));
  return {};
}

// Whether a direct run succeeded and printed `expected`.
Status checkOutput(const Status& run, const Capture& output, std::string_view expected) {
  if (!run) return run;
  if (output.text() != expected) {
    return std::unexpected(
        failure("unexpected output: " + std::string(output.text().substr(0, 300))));
  }
  return {};
}

// The launcher command line the server builds for the default profile,
// recorded by a stand-in launcher first on the PATH of a second server. The
// workspace it names is replaced by `workDir` and the code by `code`.
Result<std::vector<std::string>> recordLauncherArgs(const Setup& s) {
  const std::string fakeDir = s.home + "/fake";
  const std::string record = s.home + "/launcher-args";
  if (::mkdir(fakeDir.c_str(), 0700) != 0) {
    return std::unexpected(tessgate::errnoError("mkdir", fakeDir, errno));
  }
  const std::string script = "#!/bin/sh\nprintf '%s\\0' \"$(pwd -P)\" \"$@\" > '" + record + "'\n";
  const std::string fake = fakeDir + "/landrun";
  {
    UniqueFd f(::open(fake.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0700));
    if (!f) return std::unexpected(tessgate::errnoError("open", fake, errno));
    if (const int err = tessgate::writeAll(f.get(), script); err != 0) {
      return std::unexpected(tessgate::errnoError("write", fake, err));
    }
  }
  std::vector<std::string> env =
      environmentFor(s.home, fakeDir + ":" + s.binDir + ":/usr/bin:/bin");
  Result<std::unique_ptr<Server>> server = Server::start(s, env);
  if (!server) return std::unexpected(server.error());
  if (Status st = checkReply(callServer(**server, "true"), ""); !st) {
    return std::unexpected(st.error());
  }
  (*server)->stop();

  Result<std::string> text = tessgate::readFile(record);
  if (!text) return std::unexpected(text.error());
  std::vector<std::string> parts;
  for (size_t from = 0, at; (at = text->find('\0', from)) != std::string::npos; from = at + 1) {
    parts.push_back(text->substr(from, at - from));
  }
  // The directory the launcher ran in, then its arguments ending in the code.
  const std::vector<std::string> tail = {"--", "bash", "-c", "true"};
  if (parts.size() < 1 + tail.size() || !std::equal(tail.begin(), tail.end(), parts.end() - 4)) {
    return std::unexpected(failure("the recorded launcher line does not end in -- bash -c true"));
  }
  const std::string workspace = parts.front();
  std::vector<std::string> argv = {s.binDir + "/landrun"};
  for (auto it = parts.begin() + 1; it != parts.end(); ++it) {
    std::string arg = *it;
    for (size_t at; (at = arg.find(workspace)) != std::string::npos;) {
      arg.replace(at, workspace.size(), s.workDir);
    }
    argv.push_back(std::move(arg));
  }
  return argv;
}

// Everything the benchmarks share, made on first use: one server for the
// per-call figures, and the launcher line for the direct runs.
struct World {
  Setup setup;
  std::vector<std::string> launcherArgv;  // ends in the code "true"
  std::unique_ptr<Server> server;
};

std::unique_ptr<World> theWorld;  // kept for tearDown() even when setup failed half-way
std::optional<Error> worldError;

World* world() {
  static const bool made = [] {
    theWorld = std::make_unique<World>();
    if (Status st = makeSetup(theWorld->setup); !st) {
      worldError = st.error();
      return false;
    }
    Result<std::vector<std::string>> argv = recordLauncherArgs(theWorld->setup);
    if (!argv) {
      worldError = argv.error();
      return false;
    }
    theWorld->launcherArgv = std::move(*argv);
    std::string shown;
    for (const std::string& a : theWorld->launcherArgv) shown += " " + a;
    std::fprintf(stderr, "e2e: the launcher run directly:%s\n", shown.c_str());
    Result<std::unique_ptr<Server>> server =
        Server::start(theWorld->setup, theWorld->setup.serverEnv);
    if (!server) {
      worldError = server.error();
      return false;
    }
    theWorld->server = std::move(*server);
    return true;
  }();
  return made ? theWorld.get() : nullptr;
}

void tearDown() {
  if (!theWorld || theWorld->setup.home.empty()) return;
  if (theWorld->server && !theWorld->server->stop()) {
    std::fprintf(stderr, "e2e: the server did not exit with status 0 at end of input\n");
  }
  std::error_code ec;
  std::filesystem::remove_all(theWorld->setup.home, ec);
}

// Figures for the closing table, by name.
std::map<std::string, double> figures;

void skip(benchmark::State& state, const std::string& why) { state.SkipWithError(why.c_str()); }

bool skipWithoutWorld(benchmark::State& state) {
  if (world() != nullptr) return false;
  skip(state, "setup failed: " + worldError->message);
  return true;
}

SpawnSpec launcherSpec(const World& w, std::string_view code) {
  SpawnSpec job{.argv = w.launcherArgv,
                 .env = w.setup.serverEnv,
                 .cwd = w.setup.workDir,
                 .mergeStderr = true};
  job.argv.back() = code;
  job.env.push_back("PWD=" + w.setup.workDir);
  return job;
}

// ---- benchmarks -------------------------------------------------------------

// The three runs alternate, so that drift in the machine's load hits all alike.
void BM_CallTrue(benchmark::State& state) {
  if (skipWithoutWorld(state)) return;
  World& w = *world();
  const SpawnSpec launcher = launcherSpec(w, "true");
  const SpawnSpec bash{
      .argv = {"/bin/bash", "-c", "true"}, .env = w.setup.serverEnv, .mergeStderr = true};
  Clock::duration viaServer{}, direct{}, floor{};
  Capture launcherOut, bashOut;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const Reply reply = callServer(*w.server, "true");
    const auto t1 = Clock::now();
    const Status b = runCaptured(launcher, launcherOut);
    const auto t2 = Clock::now();
    const Status c = runCaptured(bash, bashOut);
    const auto t3 = Clock::now();
    const Status checks[] = {checkReply(reply, ""), checkOutput(b, launcherOut, ""),
                             checkOutput(c, bashOut, "")};
    for (const Status& st : checks) {
      if (!st) {
        skip(state, st.error().message);
        return;
      }
    }
    viaServer += t1 - t0;
    direct += t2 - t1;
    floor += t3 - t2;
  }
  const double n = static_cast<double>(state.iterations());
  const double serverUs = micros(viaServer) / n, launcherUs = micros(direct) / n,
               bashUs = micros(floor) / n;
  state.counters["server_us"] = serverUs;
  state.counters["launcher_us"] = launcherUs;
  state.counters["bash_us"] = bashUs;
  state.counters["server/launcher"] = serverUs / launcherUs;
  state.counters["launcher/bash"] = launcherUs / bashUs;
  figures["call.server_us"] = serverUs;
  figures["call.launcher_us"] = launcherUs;
  figures["call.ratio"] = serverUs / launcherUs;
}

void BM_StartUp(benchmark::State& state) {
  if (skipWithoutWorld(state)) return;
  World& w = *world();
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
      R"("capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})";
  const std::string_view expected =
      R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
      R"("serverInfo":{"name":"tessgate","version":"0.1.0"}}})";
  const SpawnSpec trueSpec{.argv = {"/bin/true"}, .env = w.setup.serverEnv};
  Clock::duration startUp{}, floor{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    Result<std::unique_ptr<Server>> server = Server::start(w.setup, w.setup.serverEnv);
    Result<std::string_view> reply =
        server ? (*server)->roundTrip(init) : std::unexpected(server.error());
    const auto t1 = Clock::now();
    if (!reply || *reply != expected) {
      skip(state, reply ? "unexpected reply: " + std::string(*reply) : reply.error().message);
      return;
    }
    if (!(*server)->stop()) {
      state.SkipWithError("the server did not exit with 0 at end of input");
      return;
    }
    const auto t2 = Clock::now();
    Result<Child> t = spawn(trueSpec);
    const bool trueOk = t && exitedZero(reap(t->pid));
    const auto t3 = Clock::now();
    if (!trueOk) {
      state.SkipWithError("/bin/true failed");
      return;
    }
    startUp += t1 - t0;
    floor += t3 - t2;
  }
  const double n = static_cast<double>(state.iterations());
  const double startUs = micros(startUp) / n, trueUs = micros(floor) / n;
  state.counters["first_reply_us"] = startUs;
  state.counters["true_us"] = trueUs;
  state.counters["server/true"] = startUs / trueUs;
  figures["start.us"] = startUs;
  figures["start.ratio"] = startUs / trueUs;
}

// Keeps this process and others on the one CPU we are running on, and gives
// them their old CPU sets back at the end of the scope.
class OneCpu {
 public:
  explicit OneCpu(std::vector<pid_t> pids) : pids_(std::move(pids)) {
    const int cpu = ::sched_getcpu();
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu < 0 ? 0 : cpu, &one);
    for (const pid_t pid : pids_) {
      cpu_set_t old;
      ok_ = ok_ && ::sched_getaffinity(pid, sizeof old, &old) == 0;
      saved_.push_back(old);
      ok_ = ok_ && ::sched_setaffinity(pid, sizeof one, &one) == 0;
    }
  }
  OneCpu(const OneCpu&) = delete;
  OneCpu& operator=(const OneCpu&) = delete;
  ~OneCpu() {
    for (size_t i = 0; i < saved_.size(); ++i)
      ::sched_setaffinity(pids_[i], sizeof saved_[i], &saved_[i]);
  }
  bool ok() const { return ok_; }

 private:
  std::vector<pid_t> pids_;
  std::vector<cpu_set_t> saved_;
  bool ok_ = true;
};

// Sequential round trips in batches, the server's and cat's alternating.
// With the argument 1 the benchmark, the server and cat share one CPU, so
// that the figure is the work of a round trip; with 0 the scheduler places
// them, and the time a sleeping process takes to wake on another CPU (large
// in a virtual machine) is part of every trip.
void BM_ToolsList(benchmark::State& state) {
  if (skipWithoutWorld(state)) return;
  World& w = *world();
  Result<Child> cat = spawn({.argv = {"/bin/cat"}, .env = w.setup.serverEnv, .pipeIn = true});
  if (!cat) {
    skip(state, cat.error().message);
    return;
  }
  const struct Reaper {
    Child& child;
    ~Reaper() {
      child.in.reset();
      reap(child.pid);
    }
  } reaper{*cat};
  const bool pinned = state.range(0) == 1;
  std::optional<OneCpu> oneCpu;
  if (pinned) {
    oneCpu.emplace(std::vector<pid_t>{0, w.server->pid(), cat->pid});
    if (!oneCpu->ok()) {
      skip(state, std::string("sched_setaffinity: ") + std::strerror(errno));
      return;
    }
  }
  LineReader catReader(cat->out.get());
  constexpr int kBatch = 1000;
  Clock::duration viaServer{}, viaCat{};
  std::string line;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      const std::string id = w.server->nextId();
      Result<std::string_view> reply =
          w.server->roundTrip(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/list"})");
      if (!reply ||
          !reply->starts_with(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"tools":[)")) {
        skip(state, "tools/list failed");
        return;
      }
    }
    const auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      line = R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"tools/list"})";
      Result<std::string_view> echo = tessgate::writeAll(cat->in.get(), line + '\n') == 0
                                          ? catReader.next()
                                          : std::unexpected(failure("write"));
      if (!echo || *echo != line) {
        skip(state, "cat round trip failed");
        return;
      }
    }
    const auto t2 = Clock::now();
    viaServer += t1 - t0;
    viaCat += t2 - t1;
  }
  const double trips = static_cast<double>(state.iterations()) * kBatch;
  const double serverRate = trips / std::chrono::duration<double>(viaServer).count();
  const double catRate = trips / std::chrono::duration<double>(viaCat).count();
  state.counters["server_per_s"] = serverRate;
  state.counters["cat_per_s"] = catRate;
  state.counters["server/cat"] = serverRate / catRate;
  const std::string key = pinned ? "list.one_cpu" : "list.free";
  figures[key + ".per_s"] = serverRate;
  figures[key + ".ratio"] = serverRate / catRate;
}

// Peak resident memory of a process since its high-water mark was last reset.
std::optional<double> peakMiB(pid_t pid) {
  Result<std::string> status = tessgate::readFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  const size_t at = status->find("VmHWM:");
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(status->c_str() + at + 6, nullptr) / 1024.0;  // kB
}

// CPU time a process has used so far, all its threads together, in clock
// ticks; over many calls the mean is finer than one tick.
std::optional<double> cpuMs(pid_t pid) {
  Result<std::string> stat = tessgate::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The fields after the command name, which ends at the last ")": state is
  // the first, utime the 12th and stime the 13th.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const char* p = stat->c_str() + close + 1;
  double ticks = 0;
  for (int field = 1; field <= 13; ++field) {
    char* end = nullptr;
    while (*p == ' ') ++p;
    const double v = std::strtod(p, &end);
    if (field >= 12) ticks += v;
    p = end;
    while (*p != ' ' && *p != '\0') ++p;
  }
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Sets the high-water mark back to the current resident size.
bool resetPeak(pid_t pid) {
  UniqueFd f(
      ::open(("/proc/" + std::to_string(pid) + "/clear_refs").c_str(), O_WRONLY | O_CLOEXEC));
  return f && tessgate::writeAll(f.get(), "5") == 0;
}

void BM_Output10MiB(benchmark::State& state) {
  if (skipWithoutWorld(state)) return;
  World& w = *world();
  const std::string expected(kBigOutput, 'a');
  const SpawnSpec launcher = launcherSpec(w, kBigSnippet);
  const SpawnSpec cat{
      .argv = {"/bin/cat", w.setup.bigFile}, .env = w.setup.serverEnv, .mergeStderr = true};
  Clock::duration viaServer{}, direct{}, viaCat{};
  double peak = 0;
  bool peakKnown = true;
  Capture launcherOut, catOut;
  const std::optional<double> cpuBefore = cpuMs(w.server->pid());
  for (auto _ : state) {
    peakKnown = resetPeak(w.server->pid()) && peakKnown;
    const auto t0 = Clock::now();
    const Reply reply = callServer(*w.server, kBigSnippetJson);
    const auto t1 = Clock::now();
    const std::optional<double> mib = peakMiB(w.server->pid());
    peakKnown = peakKnown && mib.has_value();
    peak = std::max(peak, mib.value_or(0));
    const auto t2 = Clock::now();
    const Status b = runCaptured(launcher, launcherOut);
    const auto t3 = Clock::now();
    const Status c = runCaptured(cat, catOut);
    const auto t4 = Clock::now();
    const Status checks[] = {checkReply(reply, expected), checkOutput(b, launcherOut, expected),
                             checkOutput(c, catOut, expected)};
    for (const Status& st : checks) {
      if (!st) {
        skip(state, st.error().message);
        return;
      }
    }
    viaServer += t1 - t0;
    direct += t3 - t2;
    viaCat += t4 - t3;
  }
  const double n = static_cast<double>(state.iterations());
  const double serverMs = micros(viaServer) / n / 1000, launcherMs = micros(direct) / n / 1000,
               catMs = micros(viaCat) / n / 1000;
  state.counters["server_ms"] = serverMs;
  state.counters["launcher_ms"] = launcherMs;
  state.counters["cat_ms"] = catMs;
  state.counters["server/cat"] = serverMs / catMs;
  state.counters["server/launcher"] = serverMs / launcherMs;
  if (const std::optional<double> cpuAfter = cpuMs(w.server->pid()); cpuBefore && cpuAfter) {
    state.counters["server_cpu_ms"] = (*cpuAfter - *cpuBefore) / n;
  }
  figures["big.ratio"] = serverMs / catMs;
  figures["big.launcher_ratio"] = serverMs / launcherMs;
  if (peakKnown) {
    state.counters["peak_MiB"] = peak;
    figures["big.peak_mib"] = peak;
  }
}

BENCHMARK(BM_CallTrue)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_StartUp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ToolsList)
    ->ArgName("one_cpu")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_Output10MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The figures against their goals; rows without a target are there to read
// the others by.
void printGoals() {
  struct Row {
    const char* what;
    const char* key;
    const char* unit;
    std::optional<double> limit;
    bool below = true;  // the figure must stay below the limit (otherwise reach it)
  };
  const Row rows[] = {
      {"execute_code `true`: server / launcher run directly", "call.ratio", "x", 1.15},
      {"  server, per call", "call.server_us", "us", {}},
      {"  launcher run directly, per call", "call.launcher_us", "us", {}},
      {"start-up to the first initialize reply", "start.us", "us", 5000},
      {"  start-up / spawning /bin/true", "start.ratio", "x", {}},
      {"tools/list round trips, one CPU", "list.one_cpu.per_s", "/s", 50000, false},
      {"  server / cat, one CPU", "list.one_cpu.ratio", "x", {}},
      {"tools/list round trips, CPUs as the scheduler likes", "list.free.per_s", "/s", {}},
      {"  server / cat, CPUs as the scheduler likes", "list.free.ratio", "x", {}},
      {"10 MiB of output: server / cat through a pipe", "big.ratio", "x", 5},
      {"  server / the launcher run directly", "big.launcher_ratio", "x", {}},
      {"peak resident memory of the server in that call", "big.peak_mib", "MiB", 40},
  };
  std::printf("\n%-54s %14s %14s  %s\n", "figure", "measured", "goal", "verdict");
  for (const Row& r : rows) {
    const auto it = figures.find(r.key);
    char goal[32] = "";
    if (r.limit)
      std::snprintf(goal, sizeof goal, "%s %.6g %s", r.below ? "<" : ">=", *r.limit, r.unit);
    if (it == figures.end()) {
      std::printf("%-54s %14s %14s  %s\n", r.what, "-", goal, "not measured");
      continue;
    }
    const char* verdict = "";
    if (r.limit)
      verdict = (r.below ? it->second < *r.limit : it->second >= *r.limit) ? "met" : "MISSED";
    std::printf("%-54s %10.4g %-3s %14s  %s\n", r.what, it->second, r.unit, goal, verdict);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printGoals();
  tearDown();
  return 0;
}
