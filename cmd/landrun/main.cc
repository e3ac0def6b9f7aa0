// landrun: runs one command under Landlock, with access only to the paths it
// is granted, no capabilities, and a seccomp filter over the sockets that
// Landlock does not cover. It fails closed: when any step cannot be done the
// command is not run, unless --best-effort asks to run with what the kernel
// supports. It never forks: the command replaces it, so the caller sees the
// command's own exit status or signal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/io.h"
#include "landlock/filter.h"
#include "landlock/kernel.h"
#include "landlock/policy.h"
#include "landlock/privileges.h"
#include "landrun_filters.h"
#include "options.h"

namespace tessgate::landrun {
namespace {

constexpr int kExitSetupFailed = 1;
constexpr int kExitUsage = 2;

void say(std::string_view text) {
  std::string line = "landrun: ";
  line += text;
  line += '\n';
  (void)writeAll(STDERR_FILENO, line);  // nothing better to do if stderr is gone
}

[[noreturn]] void die(std::string_view text, int status = kExitSetupFailed) {
  say(text);
  std::_Exit(status);
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

struct OpenGrant {
  UniqueFd fd;
  uint64_t rights;
  const std::string* path;
};

int run(int argc, char** argv) {
  // 1. Parse and validate every argument before touching the kernel.
  Result<Options> parsed = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed) die(parsed.error().message, kExitUsage);
  const Options& opts = *parsed;
  if (opts.help) {
    if (writeAll(STDOUT_FILENO, kUsage) != 0) return kExitSetupFailed;
    return 0;
  }
  const bool restrictNetwork = !opts.unrestrictedNetwork;
  std::vector<std::string> degraded;  // what --best-effort runs without

  // 2. Probe the Landlock ABI; refuse a kernel that cannot give every
  // restriction we need, unless asked to make do.
  int abi = 0;
  if (Result<int> probed = landlock::probeAbi(); probed) {
    abi = *probed;
  } else if (!opts.bestEffort) {
    die(probed.error().message);
  } else {
    degraded.push_back("Landlock (" + probed.error().message + ")");
  }
  if (abi > 0) {
    const std::vector<std::string> missing = landlock::missingRestrictions(abi, restrictNetwork);
    if (!missing.empty()) {
      if (!opts.bestEffort) {
        die("landlock: kernel ABI " + std::to_string(abi) + " cannot restrict " + join(missing) +
            " (--best-effort runs without)");
      }
      for (const std::string& m : missing) degraded.push_back(m);
    }
  }
  const landlock::Handled handled = landlock::handledFor(abi, restrictNetwork);

  // 3. Open every grant path. A path we cannot open is a grant we cannot
  // give: stop, naming the path and the reason.
  std::vector<OpenGrant> opened;
  opened.reserve(opts.grants.size());
  for (const Grant& g : opts.grants) {
    UniqueFd fd(::open(g.path.c_str(), O_PATH | O_CLOEXEC));
    if (!fd) die(errnoError("open", g.path, errno).message);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) die(errnoError("stat", g.path, errno).message);
    const uint64_t rights = landlock::grantRights(g.access, S_ISDIR(st.st_mode), handled.fs);
    opened.push_back({std::move(fd), rights, &g.path});
  }

  // 4. Build the ruleset. The path descriptors are closed as soon as their
  // rules are in: the ruleset keeps its own references to the objects.
  std::optional<landlock::Ruleset> ruleset;
  if (abi > 0) {
    Result<landlock::Ruleset> created = landlock::Ruleset::create(handled, abi);
    if (!created) die(created.error().message);
    ruleset.emplace(std::move(*created));
    for (OpenGrant& g : opened) {
      if (Status added = ruleset->allowBeneath(g.fd.get(), g.rights, *g.path); !added) {
        die(added.error().message);
      }
    }
  }
  opened.clear();

  // 5. Find the command on the PATH we inherited (whether or not PATH is
  // passed on), while we can still see the whole file system.
  const char* inheritedPath = std::getenv("PATH");
  const ResolvedCommand command = resolveCommand(
      opts.command[0], inheritedPath ? std::optional<std::string>(inheritedPath) : std::nullopt);
  if (command.error) die(command.error->message, command.error->exitCode);

  // The command's environment: only the names asked for, with our values.
  std::vector<std::string> envStore;
  for (const std::string& name : opts.envNames) {
    if (const char* v = std::getenv(name.c_str())) envStore.push_back(name + "=" + v);
  }
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore(opts.command);
  std::vector<char*> args;
  for (std::string& a : argStore) args.push_back(a.data());
  args.push_back(nullptr);

  // 6. Close every descriptor above 2 that we inherited or opened; only the
  // ruleset (close-on-exec, closed below) stays until it is enforced.
  if (Status closed = landlock::closeDescriptorsFrom3(ruleset ? ruleset->fd() : -1); !closed) {
    die(closed.error().message);
  }

  // 7. No execve from here on may gain privileges; Landlock and seccomp
  // both need this once the capabilities are gone.
  if (Status nnp = landlock::setNoNewPrivs(); !nnp) die(nnp.error().message);

  // 8. Drop every capability: root keeps CAP_SYS_ADMIN and friends inside a
  // Landlock domain otherwise.
  if (Status dropped = landlock::dropAllCapabilities(); !dropped) die(dropped.error().message);

  // 9. The seccomp filter, for what Landlock leaves open.
  const std::span<const sock_filter> filter =
      builtFilter(restrictNetwork, !landlock::kernelGuardsUnixConnect(abi));
  if (Status loaded = landlock::loadFilter(filter); !loaded) {
    if (!opts.bestEffort) die(loaded.error().message);
    degraded.push_back("the seccomp filter (" + loaded.error().message + ")");
  }

  // 10. Enforce the ruleset, then let its descriptor go.
  if (ruleset) {
    if (Status restricted = ruleset->restrictSelf(); !restricted) die(restricted.error().message);
    ruleset->close();
  }

  // 11. Run the command. Silent unless something is weaker than asked.
  if (!degraded.empty()) say("best effort: running without " + join(degraded));
  ::execve(command.path.c_str(), args.data(), envp.data());
  const int err = errno;
  die(errnoError("exec", command.path, err).message, err == ENOENT ? 127 : 126);
}

}  // namespace
}  // namespace tessgate::landrun

int main(int argc, char** argv) { return tessgate::landrun::run(argc, argv); }
