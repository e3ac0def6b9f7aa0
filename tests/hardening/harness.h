// The real server binary behind pipes, for tests that talk to it line by line
// and look at it from outside (/proc) while it serves.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"

namespace tessgate::hardening {

using Seconds = std::chrono::seconds;

// A temporary tree: root/home is HOME, root/bin leads PATH and holds a link to
// the real launcher, root/work is the server's current directory. The default
// profile lets bash and the usual tools run and write the working directory.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  bool ok() const { return !root_.empty(); }
  const std::string& root() const { return root_; }
  std::string home() const { return root_ + "/home"; }
  std::string bin() const { return root_ + "/bin"; }
  std::string work() const { return root_ + "/work"; }
  std::string profilePath(const std::string& name) const;
  std::string logDir() const { return home() + "/.local/state/tessgate"; }
  std::string workspaceBase() const { return home() + "/.cache/tessary/exec"; }

  void writeProfile(const std::string& name, const std::string& yaml) const;
  // The environment the server starts with.
  std::vector<std::string> env() const;

 private:
  std::string root_;
};

// Runs in the forked child just before exec; returns false to make the child
// exit with kSetupFailed instead of starting the server.
using ChildSetup = std::function<bool()>;
inline constexpr int kSetupFailed = 125;

class Server {
 public:
  // Starts the server in `sandbox` (stderr goes to root/err).
  explicit Server(const Sandbox& sandbox, ChildSetup setup = {});
  ~Server();  // kills the server if it still runs
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Writes the text as it is (add the line feed yourself).
  bool send(std::string_view text);
  // The next reply line without its line feed; nullopt at end of output or
  // when nothing complete arrives within `timeout`.
  std::optional<std::string> readLine(Seconds timeout = Seconds(60));
  // Sends one line and returns the one reply line to it.
  std::optional<std::string> request(std::string_view line, Seconds timeout = Seconds(60));

  void closeStdin() { in_.reset(); }
  void closeStdout() { out_.reset(); }
  // The wait status once the server has ended; nullopt (and the server
  // killed) when it does not end within `timeout`.
  std::optional<int> wait(Seconds timeout = Seconds(60));
  // Everything the server wrote to standard error so far.
  std::string diagnostics() const;

 private:
  std::string errPath_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  UniqueFd in_, out_;
  std::string pending_;
};

// Figures of a live process, from /proc.
int openFdCount(pid_t pid);
// A "VmRSS"-style line of /proc/PID/status, in KiB; -1 when missing.
int64_t statusKiB(pid_t pid, std::string_view field);
// Processes whose argument zero is exactly `name`.
std::vector<pid_t> processesNamed(std::string_view name);

// One tools/call line running `code` with the other arguments given as JSON
// members (e.g. R"("timeout":5)"), or none.
std::string callLine(int64_t id, std::string_view codeJson, std::string_view moreArgs = "");
// A JSON string literal holding `text`, for code without quotes to escape
// beyond '"' and '\\'.
std::string quote(std::string_view text);
// Exact reply lines.
std::string resultLine(std::string_view idJson, std::string_view textJson);
std::string errorLine(std::string_view idJson, int code, std::string_view messageJson);
std::string initializeLine(std::string_view idJson);
std::string initializeReply(std::string_view idJson);

// The lines of a file, each without its line feed; a last piece without a
// line feed goes to *tail when given (else it is dropped).
std::vector<std::string> fileLines(const std::string& path, std::string* tail = nullptr);

}  // namespace tessgate::hardening
