/*
 * Runs the real launcher on small commands and turns what happens into checks for the report.
 * runLiveChecks() first runs "true" without a shell, then bash, and goes on to the canaries only
 * if bash works. The canaries judge by effects seen from outside the sandbox: a random token in
 * the output, a file that appeared, a connection that arrived. Their expected results come from
 * the profile's kept grants and network setting. Runs go through launch(), which applies one time
 * limit and output limit and reduces the result to a Ran.
 */
#include "doctor/live.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "base/env.h"
#include "base/fd.h"
#include "base/io.h"
#include "base/path.h"
#include "doctor/paths.h"
#include "proc/process.h"
#include "runner/runner.h"
#include "runner/workspace.h"

namespace tessgate::doctor {
namespace {

// PWD names the launcher's directory, as the runner passes it.
std::vector<std::string> launcherEnvFor(const std::string& workDir) {
  std::string pwd = cleanPath(workDir);
  if (workDir.empty() || workDir.front() != '/') {
    // A relative directory is joined to the current one: "sub" under /srv gives /srv/sub. If
    // getcwd fails, the cleaned relative path is used as it is.
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) != nullptr) pwd = joinPath({buf, workDir});
  }
  return runner::launcherEnv(pwd);
}

struct Ran {
  std::optional<proc::Outcome> outcome;  // absent: not started
  std::string detail;                    // status and first line, or why it did not start
};

std::string firstLine(const std::string& text) {
  const size_t nl = text.find('\n');
  return text.substr(0, nl == std::string::npos ? text.size() : nl);
}

// A launcher that cannot be started is not an error for the caller: outcome stays absent and
// detail says why. Standard error is merged into the output because the launcher's and the shell's
// messages are wanted in the detail.
Ran launch(const std::string& landrunPath, std::vector<std::string> args,
           const std::string& workDir) {
  args.insert(args.begin(), landrunPath);
  proc::Spec job{.path = landrunPath,
                  .argv = std::move(args),
                  .env = launcherEnvFor(workDir),
                  .cwd = workDir,
                  .deadline = proc::Clock::now() + std::chrono::seconds(kCheckSeconds),
                  .mergeStderr = true,
                  .outputLimit = 65536,
                  .contain = true};
  Ran ran;
  Result<proc::Outcome> run = proc::run(job);
  if (!run) {
    ran.detail = "not started: " + run.error().message;
    return ran;
  }
  ran.outcome = std::move(*run);
  if (ran.outcome->timedOut) {
    ran.detail = "still running after " + std::to_string(kCheckSeconds) + " seconds";
  } else {
    // No failure to describe means success, so the fallback text is "exit status 0". With the
    // first output line added, a working bash check reads "exit status 0: ok".
    ran.detail = proc::describeFailure(*ran.outcome).value_or("exit status 0");
  }
  if (const std::string line = firstLine(ran.outcome->output); !line.empty()) {
    ran.detail += ": " + line;
  }
  return ran;
}

bool succeeded(const Ran& ran) {
  return ran.outcome && !ran.outcome->timedOut && ran.outcome->exited &&
         ran.outcome->exitStatus == 0;
}

// A run that never started says nothing about the sandbox, so allowed is ignored for it.
Outcome outcomeOf(const Ran& ran, bool allowed) {
  if (!ran.outcome) return Outcome::kNotRun;
  return allowed ? Outcome::kAllowed : Outcome::kDenied;
}

// Absent also when the process started but did not exit by itself, so that no made-up status
// reaches the hints in diagnose().
std::optional<int> exitStatus(const Ran& ran) {
  if (!ran.outcome || !ran.outcome->exited) return std::nullopt;
  return ran.outcome->exitStatus;
}

// Compares whole lines, so "ok" is found in "notice\nok\n" but not in "not ok". A last line
// without a line feed counts too.
bool hasLine(const std::string& text, std::string_view line) {
  size_t from = 0;
  while (from < text.size()) {
    size_t nl = text.find('\n', from);
    if (nl == std::string::npos) nl = text.size();
    if (std::string_view(text).substr(from, nl - from) == line) return true;
    from = nl + 1;
  }
  return false;
}

// Eight bytes become 16 hex digits. The token has to be distinct, not secret: finding it in the
// output shows that the canary file was read, which is why a mix of the process ID will do when
// getrandom gives fewer bytes than asked.
std::string randomToken() {
  unsigned char bytes[8] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    const unsigned long mix = static_cast<unsigned long>(::getpid()) * 2654435761UL;
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(mix >> (8 * i));
  }
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// Dropped grants are skipped. Grant paths are resolved here, but path is compared as given, so the
// caller must pass a resolved one or a symbolic link could hide a match.
bool underAnyGrant(const std::string& path, const std::vector<GrantEntry>& grants,
                   bool writeOnly) {
  for (const GrantEntry& g : grants) {
    if (!g.kept || (writeOnly && g.key != "rw" && g.key != "rwx")) continue;
    if (isBeneath(path, resolvedPath(g.path))) return true;
  }
  return false;
}

// A fresh directory for the canaries, outside every grant when some usual
// place for temporary files is; removed when it goes.
struct CanaryDir {
  runner::Workspace owner;
  std::string path;  // resolved
};

// Makes two passes: first the places outside all grants, then the covered ones. If none works, the
// error of the last mkdtemp attempt is returned.
Result<CanaryDir> makeCanaryDir(const std::vector<GrantEntry>& grants) {
  std::vector<std::string> bases;
  if (const std::string tmp = envOrEmpty("TMPDIR"); tmp.starts_with("/")) bases.push_back(tmp);
  for (const char* b : {"/tmp", "/var/tmp", "/dev/shm"}) bases.emplace_back(b);
  if (const std::string home = envOrEmpty("HOME"); home.starts_with("/")) bases.push_back(home);
  std::vector<std::string> covered;  // used only when every place is under a grant
  Error lastError{"no directory for temporary files"};
  const auto make = [&](const std::string& base) -> std::optional<CanaryDir> {
    std::string tmpl = joinPath({base, "tessgate-doctor-XXXXXX"});
    // mkdtemp fills in the name without changing its length, so writing into the string's own
    // buffer is allowed.
    if (::mkdtemp(tmpl.data()) == nullptr) {
      lastError = errnoError("mkdtemp", tmpl, errno);
      return std::nullopt;
    }
    return CanaryDir{runner::Workspace(tmpl), tmpl};
  };
  for (const std::string& base : bases) {
    const std::string resolved = resolvedPath(base);
    // A made-up child is tested because the canary will lie below the base, not at it. With a
    // grant on /tmp, "/tmp/x" is beneath it and /tmp is put aside for the second pass.
    if (underAnyGrant(joinPath({resolved, "x"}), grants, false)) {
      covered.push_back(resolved);
      continue;
    }
    if (std::optional<CanaryDir> dir = make(resolved)) return std::move(*dir);
  }
  // A canary under a grant is still of use: canaries() then expects success and names the check
  // accordingly.
  for (const std::string& base : covered) {
    if (std::optional<CanaryDir> dir = make(base)) return std::move(*dir);
  }
  return std::unexpected(lastError);
}

Check notRun(std::string name, std::string command, bool expectAllowed, std::string why) {
  return Check{std::move(name), std::move(command), Outcome::kNotRun, expectAllowed,
               std::move(why), std::nullopt};
}

void canaries(const profile::SandboxConfig& config, const std::string& landrunPath,
              const std::string& workDir, const std::vector<GrantEntry>& grants,
              std::vector<Check>& checks) {
  const std::string readName = "read outside the grants";
  const std::string writeName = "write outside the grants";
  const bool netAllowed = config.Network.Unrestricted;

  // Owns the directory until this function returns, so the canary files are still there during the
  // read and write runs and are removed afterwards.
  Result<CanaryDir> dir = makeCanaryDir(grants);
  if (!dir) {
    checks.push_back(notRun(readName, "", false, "no canary directory: " + dir.error().message));
    checks.push_back(notRun(writeName, "", false, "no canary directory: " + dir.error().message));
  } else {
    const std::string file = joinPath({dir->path, "canary"});
    const std::string token = "tessgate-doctor canary " + randomToken();
    // O_EXCL insists on a file created here, so the token cannot end up in one that already
    // existed.
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    const int err = fd ? writeAll(fd.get(), token + "\n") : errno;
    fd.reset();
    // The path may come from TMPDIR, so it is quoted against spaces and characters special to the
    // shell.
    const std::string readCode = "cat " + shellQuote(file);
    if (err != 0) {
      checks.push_back(notRun(readName, readCode, false,
                              "no canary file: " + errnoError("write", file, err).message));
    } else {
      // Read grants and write grants both count, since either makes the file readable. The write
      // check below passes true instead, so under an "ro" grant the read is expected to succeed
      // and the write is not.
      const bool expect = underAnyGrant(file, grants, false);
      const Ran ran = launch(landrunPath, runner::buildLauncherArgs(config, workDir, readCode), workDir);
      const bool got = ran.outcome && ran.outcome->output.find(token) != std::string::npos;
      checks.push_back({expect ? "read under a grant" : readName, readCode,
                        got ? Outcome::kAllowed : Outcome::kDenied, expect, ran.detail,
                        exitStatus(ran)});
    }
    const std::string target = joinPath({dir->path, "written"});
    const std::string writeCode = "echo x > " + shellQuote(target);
    const bool expect = underAnyGrant(target, grants, true);
    const Ran ran = launch(landrunPath, runner::buildLauncherArgs(config, workDir, writeCode), workDir);
    struct stat st {};
    // The file is looked for from outside the sandbox, so the answer does not rest on what the
    // shell reported.
    const bool made = ::lstat(target.c_str(), &st) == 0;
    checks.push_back({expect ? "write under a write grant" : writeName, writeCode,
                      made ? Outcome::kAllowed : Outcome::kDenied, expect, ran.detail,
                      exitStatus(ran)});
  }

  const std::string tcpName = "TCP connect to 127.0.0.1";
  // Non-blocking, because accept4 below must return at once when the sandbox kept the connection
  // from being made.
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at 0, so bind picks a free one and getsockname reads it back into addr for
  // the command to use.
  socklen_t len = sizeof addr;
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 4) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    checks.push_back(notRun(tcpName, "", netAllowed,
                            "no listener: " + errnoError("listen", "127.0.0.1", errno).message));
    return;
  }
  // bash opens /dev/tcp paths itself, so the check needs no network program within reach of the
  // grants.
  const std::string code = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(ntohs(addr.sin_port));
  const Ran ran = launch(landrunPath, runner::buildLauncherArgs(config, workDir, code), workDir);
  // The run is over by now, but a finished connection waits in the listener's queue even if the
  // client has gone. An empty queue gives an invalid descriptor, which counts as denied.
  UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  checks.push_back({tcpName, code, accepted ? Outcome::kAllowed : Outcome::kDenied, netAllowed,
                    ran.detail, exitStatus(ran)});
}

}  // namespace

// Returns five checks in the same order on each path. Those that could not be tried are listed as
// not run, with the reason.
std::vector<Check> runLiveChecks(const profile::SandboxConfig& config,
                                 const std::string& landrunPath, const std::string& workDir,
                                 const std::vector<GrantEntry>& grants) {
  std::vector<Check> checks;

  // The launcher alone, without bash: tells a sandbox that cannot be set up
  // from a shell that cannot start in it.
  std::vector<std::string> args = runner::buildLauncherArgs(config, workDir, "");
  args.resize(args.size() - 3);  // keep "--", drop "bash" "-c" ""
  args.emplace_back("true");
  const Ran plain = launch(landrunPath, args, workDir);
  checks.push_back(
      {"true", "true", outcomeOf(plain, succeeded(plain)), true, plain.detail, exitStatus(plain)});

  const std::string echo = "echo ok";
  const Ran bash = launch(landrunPath, runner::buildLauncherArgs(config, workDir, echo), workDir);
  // Needs both a zero status and the line "ok" by itself, so other text printed along the way does
  // not matter. Testing for success first also ensures that outcome is present before it is
  // dereferenced.
  const bool bashRuns = succeeded(bash) && hasLine(bash.outcome->output, "ok");
  checks.push_back({std::string(kBashCheck), std::string(kBashCheck),
                    outcomeOf(bash, bashRuns), true, bash.detail,
                    exitStatus(bash)});
  // Without a working shell the canary commands would fail for that reason alone and look as if
  // the sandbox had stopped them, so they are marked as not run.
  if (!bashRuns) {
    const std::string why = "bash does not run under this profile";
    checks.push_back(notRun("read outside the grants", "", false, why));
    checks.push_back(notRun("write outside the grants", "", false, why));
    checks.push_back(notRun("TCP connect to 127.0.0.1", "", config.Network.Unrestricted, why));
    return checks;
  }
  canaries(config, landrunPath, workDir, grants, checks);
  return checks;
}

}  // namespace tessgate::doctor
