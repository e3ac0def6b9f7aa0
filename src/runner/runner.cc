/*
 * Runs one bash snippet under the landrun launcher and returns its output, an error, or both.
 * Control passes through screening, profile loading, the choice of a working directory, the
 * deadline, the launcher lookup, the command line and at last the process. A screening refusal and
 * a finished or failed run write an execution record; failures in between return without one. The
 * temporary workspace belongs to a local object, so the return paths after its creation release
 * it.
 */
#include "runner/runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>

#include "audit/audit.h"
#include "base/env.h"
#include "base/path.h"
#include "profile/placeholders.h"
#include "proc/process.h"
#include "runner/workspace.h"
#include "screen/screen.h"

extern char** environ;

namespace tessgate::runner {
namespace {

using Mono = std::chrono::steady_clock;

// The deadline is a nanosecond count; a limit that does not fit is clamped to
// the farthest representable moment instead of wrapping into the past.
Mono::time_point deadlineAfter(Mono::time_point now, int64_t seconds) {
  const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // The room left is compared in whole seconds, so the limit is never multiplied before it is
  // known to fit. With the clock at 1000 s, about 9223371036 s remain, and a limit of 9223372037
  // gives time_point::max().
  const int64_t room = INT64_MAX - nowNs;
  if (seconds > room / 1000000000) return Mono::time_point::max();
  return now + std::chrono::seconds(seconds);
}

Result<std::string> currentDir() {
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) {
    return std::unexpected(errnoError("getwd", "", errno));
  }
  // Cuts the zero padding behind the path that getcwd wrote.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

void addGrants(std::vector<std::string>& args, std::string_view flag,
               const std::vector<std::string>& paths, const std::string& workDir) {
  for (const std::string& entry : paths) {
    // Expanded first only to drop entries that come out empty; entries with {CWD} are then rebuilt
    // from the original text.
    std::string expanded = profile::expandPath(entry);
    if (expanded.empty()) continue;
    if (entry.find("{CWD}") != std::string::npos) {
      // Only {CWD} is replaced here; the entry's other placeholders stay as
      // written, which is how an entry like {CWD}/{HOME} has always behaved.
      expanded.clear();
      size_t from = 0;
      // Searches the entry, not the result, so a work directory whose own name contains "{CWD}" is
      // not expanded again. The 5 is the length of "{CWD}": with workDir "/w", "{CWD}/a" becomes
      // "/w/a".
      for (size_t at; (at = entry.find("{CWD}", from)) != std::string::npos; from = at + 5) {
        expanded.append(entry, from, at - from);
        expanded += workDir;
      }
      expanded.append(entry, from);
    }
    struct stat st {};
    // stat follows links, so a dangling symlink is dropped like a missing path.
    if (::stat(expanded.c_str(), &st) != 0) continue;
    args.emplace_back(flag);
    args.push_back(std::move(expanded));
  }
}

}  // namespace

std::vector<std::string> launcherEnv(const std::string& pwd) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("PWD=")) continue;  // replaced below
    env.emplace_back(*e);
  }
  env.push_back("PWD=" + pwd);
  return env;
}

bool keepEnvName(const std::string& name) {
  // These three names are passed on even when unset or empty.
  if (name == "HOME" || name == "USER" || name == "PATH") return true;
  return !envOrEmpty(name).empty();
}

std::vector<std::string> buildLauncherArgs(const profile::SandboxConfig& config,
                                           const std::string& workDir, std::string_view code) {
  std::vector<std::string> args;
  addGrants(args, "--ro", config.Filesystem.RO, workDir);
  addGrants(args, "--rox", config.Filesystem.ROX, workDir);
  addGrants(args, "--rw", config.Filesystem.RW, workDir);
  addGrants(args, "--rwx", config.Filesystem.RWX, workDir);
  if (config.Network.Unrestricted) args.emplace_back("--unrestricted-network");
  for (const std::string& name : config.Env) {
    if (!keepEnvName(name)) continue;
    args.emplace_back("--env");
    args.push_back(name);
  }
  // "--" ends the launcher's own options, so nothing after it is taken for one. The snippet is a
  // single argument and needs no quoting.
  args.insert(args.end(), {"--", "bash", "-c", std::string(code)});
  return args;
}

ExecResult executeCode(std::string_view code, std::string_view language, int64_t timeout,
                       std::string_view sandbox) {
  // The wall clock stamps the record; the steady clock measures the duration, so setting the
  // system time during a run does not distort it.
  const audit::WallTime startWall = std::chrono::system_clock::now();
  const Mono::time_point start = Mono::now();
  const auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Mono::now() - start).count();
  };
  const int64_t effectiveTimeout = timeout >= 1 ? timeout : kDefaultTimeoutSeconds;

  // Comes before the profile is loaded, so a refused snippet is recorded even when the profile
  // name is bad.
  if (Status screened = screen::validateCode(code); !screened) {
    (void)audit::logExecution({.Timestamp = startWall,
                               .CodeHash = audit::hashCode(code),
                               .Language = std::string(language),
                               .Duration = elapsed(),
                               .Success = false,
                               .OutputSize = 0,
                               .Error = screened.error().message});
    return {"", screened.error()};
  }

  Result<profile::SandboxConfig> config = profile::loadSandboxConfig(sandbox);
  if (!config) return {"", config.error()};

  // Required even when the profile names its own directory and no workspace is made.
  const std::string home = envOrEmpty("HOME");
  if (home.empty()) return {"", Error{"failed to get home dir: $HOME is not defined"}};

  // Declared before the deadline so that it is removed after everything else
  // of the call has ended.
  Workspace workspace;
  std::string workDir;
  if (config->CWD.empty() || config->CWD == "temp") {
    Result<std::string> made = makeWorkspace(joinPath({home, ".cache", "tessary", "exec"}));
    if (!made) return {"", made.error()};
    workDir = *made;
    // Nothing owns the new directory until this assignment, so no return may be placed between its
    // creation and here.
    workspace = Workspace(workDir);
  } else {
    workDir = profile::expandPath(config->CWD);
  }
  // An empty directory would make "{CWD}" grants name paths from the root,
  // so a server that cannot tell where it is refuses to run.
  std::string serverDir;
  // An absolute directory skips this, so it still works when the server's own directory has been
  // deleted.
  if (workDir.empty() || workDir.front() != '/') {
    Result<std::string> cwd = currentDir();
    if (!cwd) return {"", wrap("failed to get working directory", cwd.error()).error()};
    serverDir = std::move(*cwd);
    if (workDir.empty()) workDir = serverDir;
  }

  // Starts after the workspace is ready, so preparing it does not use up the snippet's time.
  const Mono::time_point deadline = deadlineAfter(Mono::now(), effectiveTimeout);

  Result<std::string> landrunPath = proc::lookPath("landrun", envOrEmpty("PATH"));
  if (!landrunPath) return {"", wrap("landrun not found", landrunPath.error()).error()};

  // By now a workspace may exist; returning here releases it.
  if (language != "" && language != "bash") {
    return {"", Error{"unsupported language: " + std::string(language) + " (only bash supported)"}};
  }

  std::vector<std::string> argv = buildLauncherArgs(*config, workDir, code);
  argv.insert(argv.begin(), *landrunPath);
  // A relative workDir always went through the branch above, so serverDir is filled whenever it is
  // used here.
  const std::string absWorkDir =
      workDir.front() == '/' ? cleanPath(workDir) : joinPath({serverDir, workDir});

  proc::Spec job{.path = *landrunPath,
                  .argv = std::move(argv),
                  .env = launcherEnv(absWorkDir),
                  .cwd = workDir,
                  .deadline = deadline,
                  .mergeStderr = true,
                  .outputLimit = kOutputLimit,
                  .contain = true};
  Result<proc::Outcome> run = proc::run(job);

  std::string output;
  std::optional<std::string> runError;
  // A run that ends by itself but past the deadline counts as a timeout too.
  bool timedOut = Mono::now() >= deadline;
  if (run) {
    output = std::move(run->output);
    // Added before the record is built, so the logged size includes the marker: 10485760 + 27 =
    // 10485787.
    if (run->truncated) output += kTruncationMarker;
    timedOut = timedOut || run->timedOut;
    runError = proc::describeFailure(*run);
  } else {
    runError = run.error().message;
  }

  audit::ExecutionLog record{.Timestamp = startWall,
                             .CodeHash = audit::hashCode(code),
                             .Language = std::string(language),
                             .Duration = elapsed(),
                             .Success = !runError && !timedOut,
                             .OutputSize = static_cast<int64_t>(output.size()),
                             .Error = {}};
  // Tested before runError, so the timeout text wins when both are set. The output is dropped from
  // the result, though its size stays in the record.
  if (timedOut) {
    const std::string text = "execution timeout after " + std::to_string(effectiveTimeout) + " seconds";
    record.Error = text;
    (void)audit::logExecution(record);
    (void)audit::logSecurityEvent({.Timestamp = startWall,
                                   .EventType = "timeout",
                                   .Language = std::string(language),
                                   .Details = "timeout after " + std::to_string(effectiveTimeout) + " seconds"});
    return {"", Error{text}};
  }
  if (runError) {
    record.Error = *runError;
    (void)audit::logExecution(record);
    // The output is returned twice, in its own field and inside the message: "x" with exit status
    // 2 gives "execution failed: exit status 2\nOutput: x".
    return {output, Error{"execution failed: " + *runError + "\nOutput: " + output}};
  }
  (void)audit::logExecution(record);
  return {std::move(output), std::nullopt};
}

}  // namespace tessgate::runner
