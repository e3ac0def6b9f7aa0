/*
 * Builds a throwaway directory tree, runs the server in it as a forked child joined by two pipes,
 * and composes the exact JSON lines that go in and are expected back. A request passes through
 * send to the child's standard input, and reply bytes collect in pending_ until readLine can cut a
 * whole line. Once wait has reaped the child, status_ holds the result and tells the destructor to
 * leave the pid alone. Declare the Sandbox before its Server, so that the server is killed before
 * its tree is removed.
 */
#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/io.h"

namespace tessgate::hardening {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The quotes around {CWD}/ keep YAML from reading the brace as the start of a mapping.
constexpr char kDefaultProfile[] =
    "filesystem:\n"
    "  rox: [/usr, /bin, /lib, /lib64, /etc]\n"
    "  rw: ['{CWD}/', /dev/null]\n"
    "env: [PATH, HOME]\n";

}  // namespace

Sandbox::Sandbox() {
  char tmpl[] = "/tmp/tessgate-hardening-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return;
  root_ = tmpl;
  std::error_code ec;
  fs::create_directories(home() + "/.config/tessary/sandbox", ec);
  fs::create_directories(bin(), ec);
  fs::create_directories(work(), ec);
  fs::create_symlink(TESSGATE_BIN_DIR "/landrun", bin() + "/landrun", ec);
  if (ec) {
    // An empty root_ makes ok() false, just as after a failed mkdtemp.
    root_.clear();
    return;
  }
  writeProfile("tessgate", kDefaultProfile);
}

Sandbox::~Sandbox() {
  if (root_.empty()) return;
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::string Sandbox::profilePath(const std::string& name) const {
  return home() + "/.config/tessary/sandbox/" + name + ".yaml";
}

void Sandbox::writeProfile(const std::string& name, const std::string& yaml) const {
  std::ofstream(profilePath(name)) << yaml;
}

std::vector<std::string> Sandbox::env() const {
  return {"HOME=" + home(), "PATH=" + bin() + ":/usr/bin:/bin", "USER=tester"};
}

// Each early return leaves pid_ at -1, so started() reports the failure.
Server::Server(const Sandbox& sandbox, ChildSetup setup) : errPath_(sandbox.root() + "/err") {
  Result<Pipe> toServer = makePipe();
  Result<Pipe> fromServer = makePipe();
  UniqueFd err(::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!toServer || !fromServer || !err) return;
  // envp only points into these strings, so env must live until the exec. The child gets this list
  // instead of the test's own environment.
  const std::vector<std::string> env = sandbox.env();
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string work = sandbox.work();

  const pid_t pid = ::fork();
  if (pid < 0) return;
  if (pid == 0) {
    // Descriptors made by dup2 do not carry close-on-exec, so 0, 1 and 2 survive the exec although
    // err was opened with O_CLOEXEC.
    if (::dup2(toServer->read.get(), 0) < 0 || ::dup2(fromServer->write.get(), 1) < 0 ||
        ::dup2(err.get(), 2) < 0 || ::chdir(work.c_str()) != 0) {
      ::_exit(126);
    }
    ::signal(SIGPIPE, SIG_DFL);
    // By now the parent may already count the server as started, so a failed setup shows only in
    // wait(), as exit code 125; 126 means failed redirection or chdir, 127 a failed exec.
    if (setup && !setup()) ::_exit(kSetupFailed);
    char* const argv[] = {const_cast<char*>("tessgate"), nullptr};
    ::execve(TESSGATE_BIN_DIR "/tessgate", argv, envp.data());
    ::_exit(127);
  }
  pid_ = pid;
  // Keep only these two ends: a write end of the reply pipe left open in this process would stop
  // readLine from seeing end of output.
  in_ = std::move(toServer->write);
  out_ = std::move(fromServer->read);
}

Server::~Server() {
  // A reaped pid may belong to another process by now, so it must not be signalled.
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

bool Server::send(std::string_view text) { return in_ && writeAll(in_.get(), text) == 0; }

// One read may bring several lines or part of one. After "a\nb" arrives, this call returns "a" and
// "b" waits in pending_ for its line feed. Buffered lines are served first, even after
// closeStdout.
std::optional<std::string> Server::readLine(Seconds timeout) {
  // Fixed once, so that output trickling in without a line feed cannot extend the wait.
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    if (const size_t nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    if (!out_) return std::nullopt;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{.fd = out_.get(), .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[1 << 16];
    const ssize_t n = ::read(out_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

// Replies are taken in order and not matched by id, so read earlier replies before calling this.
std::optional<std::string> Server::request(std::string_view line, Seconds timeout) {
  if (!send(line)) return std::nullopt;
  return readLine(timeout);
}

std::optional<int> Server::wait(Seconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  const Clock::time_point deadline = Clock::now() + timeout;
  int status = 0;
  for (;;) {
    // Polling without blocking is what lets the timeout apply.
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) break;
    if (got < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      // Stored even though this call returns nullopt: a later wait() returns the kill status at
      // once.
      status_ = status;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  status_ = status;
  return status_;
}

std::string Server::diagnostics() const {
  Result<std::string> text = readFile(errPath_);
  return text ? *text : "";
}

int openFdCount(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

int64_t statusKiB(pid_t pid, std::string_view field) {
  Result<std::string> status = readFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return -1;
  std::istringstream in(*status);
  for (std::string line; std::getline(in, line);) {
    // The colon check demands the full field name: "VmRSS" matches "VmRSS:  1234 kB" and gives
    // 1234, while "Vm" matches nothing.
    if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':') {
      return std::strtoll(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

std::vector<pid_t> processesNamed(std::string_view name) {
  std::vector<pid_t> found;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return found;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    Result<std::string> cmdline = readFile("/proc/" + std::string(e->d_name) + "/cmdline");
    // Arguments in cmdline are separated by NUL bytes, so the view built from c_str() ends after
    // argument zero.
    if (cmdline && std::string_view(cmdline->c_str()) == name) {
      found.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(dir);
  return found;
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// codeJson and moreArgs are pasted in as they are, so they must already be valid JSON; quote()
// prepares plain text.
std::string callLine(int64_t id, std::string_view codeJson, std::string_view moreArgs) {
  std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                     R"(,"method":"tools/call","params":{"name":"execute_code",)"
                     R"("arguments":{"code":)";
  line += codeJson;
  if (!moreArgs.empty()) {
    line += ',';
    line += moreArgs;
  }
  return line + "}}}\n";
}

// Tests compare replies byte for byte, so member order and spacing matter. There is no line feed
// because readLine strips it.
std::string resultLine(std::string_view idJson, std::string_view textJson) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(idJson) + R"(,"result":{"content":[{"text":)" +
         std::string(textJson) + R"(,"type":"text"}]}})";
}

std::string errorLine(std::string_view idJson, int code, std::string_view messageJson) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(idJson) + R"(,"error":{"code":)" +
         std::to_string(code) + R"(,"message":)" + std::string(messageJson) + "}}";
}

std::string initializeLine(std::string_view idJson) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(idJson) + R"(,"method":"initialize"})" "\n";
}

std::string initializeReply(std::string_view idJson) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(idJson) +
         R"(,"result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
         R"("serverInfo":{"name":"tessgate","version":"0.1.0"}}})";
}

std::vector<std::string> fileLines(const std::string& path, std::string* tail) {
  std::vector<std::string> lines;
  Result<std::string> text = readFile(path);
  // Cleared before the read is checked, so an unreadable file leaves no stale tail.
  if (tail != nullptr) tail->clear();
  if (!text) return lines;
  size_t from = 0;
  for (size_t nl; (nl = text->find('\n', from)) != std::string::npos; from = nl + 1) {
    lines.push_back(text->substr(from, nl - from));
  }
  // For "a\nb" the lines are {"a"} and the tail is "b"; for "a\n" the tail is empty.
  if (tail != nullptr) *tail = text->substr(from);
  return lines;
}

}  // namespace tessgate::hardening
