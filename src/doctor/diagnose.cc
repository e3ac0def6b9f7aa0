// The report, section by section, in the order the server meets each step
// of a call: the profile, the launcher and kernel, the working directory,
// the grants, the command line, and the run itself.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/env.h"
#include "base/io.h"
#include "base/path.h"
#include "doctor/doctor.h"
#include "doctor/live.h"
#include "landlock/kernel.h"
#include "landlock/policy.h"
#include "proc/process.h"
#include "profile/placeholders.h"
#include "runner/runner.h"
#include "runner/workspace.h"

namespace tessgate::doctor {
namespace {

// Fills in what is known even when loading fails, so the report can still name the candidate file.
// On failure it sets the profile error and returns nullopt with loaded still false; decide()
// dereferences that error whenever loaded is false, so the two must change together.
std::optional<profile::SandboxConfig> profileFacts(Report& r, const std::string& name) {
  // Set before the lookup, so that a name for which no location is found still appears in the
  // report.
  r.profile.name = name.empty() ? "tessgate" : name;
  if (Result<profile::ProfileLocation> loc = profile::locateProfile(name); loc) {
    r.profile.name = loc->name;
    r.profile.path = loc->path;
    r.profile.source = loc->source == profile::ProfileLocation::Source::kUser ? "user" : "local";
    r.profile.reason = loc->reason;
  }
  // The server's loader, for its exact error; the decoder once more on the
  // same bytes for the keys it ignored.
  Result<profile::SandboxConfig> config = profile::loadSandboxConfig(name);
  if (!config) {
    r.profile.error = config.error().message;
    return std::nullopt;
  }
  r.loaded = true;
  // The file is read a second time. If that read fails, the list of ignored keys just stays empty,
  // since the profile itself has already loaded.
  if (Result<std::string> bytes = readFile(r.profile.path); bytes) {
    (void)profile::decodeSandboxConfig(*bytes, &r.profile.ignored);
  }
  return std::move(*config);
}

// A missing landrun makes decide() fail the report. A missing bash is merely recorded here; the
// verdict on bash comes from running it.
void launcherFacts(Report& r) {
  const std::string path = envOrEmpty("PATH");
  if (Result<std::string> found = proc::lookPath("landrun", path); found) {
    r.launcher.landrunPath = *found;
  } else {
    r.launcher.landrunError = wrap("landrun not found", found.error()).error().message;
  }
  if (Result<std::string> found = proc::lookPath("bash", path); found) {
    r.launcher.bashPath = *found;
  } else {
    r.launcher.bashError = found.error().message;
  }
}

// If the probe fails, abi keeps its default of 0, which is below every threshold used here, so the
// Landlock rows come out as "not enforced" without a separate branch.
void kernelFacts(Report& r, bool unrestricted) {
  KernelFacts& k = r.kernel;
  if (Result<int> abi = landlock::probeAbi(); abi) {
    k.abi = *abi;
  } else {
    k.error = abi.error().message;
  }
  const int abi = k.abi;
  // Picks both the state and its explanation from one comparison. With ABI 4, TRUNCATE (since 3)
  // reads "enforced" and takes the how text, while IOCTL_DEV (since 5) reads "not enforced" and
  // takes the instead text.
  const auto landlockFeature = [&](std::string what, int since, std::string how,
                                   std::string instead) {
    Feature f{std::move(what), since, abi >= since ? "enforced" : "not enforced",
              abi >= since ? std::move(how) : std::move(instead)};
    k.features.push_back(std::move(f));
  };
  landlockFeature("file access: read, write, execute, create and remove", 1, "Landlock",
                  "nothing restricts the file system");
  landlockFeature("REFER: links and renames across directories", 2,
                  "Landlock; allowed where both ends have a write grant",
                  "Landlock refuses every link and rename across directories");
  landlockFeature("TRUNCATE: truncating files", 3, "Landlock; a write grant allows it",
                  "truncation is not restricted");
  // The profile's choice is looked at before the ABI, so an unrestricted network reads "lifted" on
  // any kernel, including those where Landlock has no TCP rights.
  if (unrestricted) {
    k.features.push_back({"TCP bind and connect", 4, "lifted",
                          "network.unrestricted is true"});
  } else {
    landlockFeature("TCP bind and connect", 4, "Landlock; no port is allowed",
                    "TCP is not restricted");
  }
  landlockFeature("IOCTL_DEV: ioctls on devices", 5, "Landlock; a write grant allows it",
                  "device ioctls are not restricted");
  landlockFeature("scopes: signals and abstract unix sockets outside the sandbox", 6,
                  "Landlock", "signals and abstract unix sockets are not scoped");
  if (unrestricted) {
    k.features.push_back({"other socket families (UDP, raw, netlink, ...) and listen()", 0,
                          "lifted", "network.unrestricted is true"});
  } else {
    k.features.push_back({"other socket families (UDP, raw, netlink, ...) and listen()", 0,
                          "enforced", "the launcher's seccomp filter, at any ABI"});
  }
  // Both branches say "enforced"; what changes is the mechanism, and with it whether a write grant
  // can open the way to a socket.
  if (landlock::kernelGuardsUnixConnect(abi)) {
    k.features.push_back({"unix sockets by path", 9, "enforced",
                          "Landlock; reachable only below a write grant on a directory"});
  } else {
    k.features.push_back({"unix sockets by path", 9, "enforced",
                          "the launcher's seccomp filter refuses socket(AF_UNIX) altogether, "
                          "since Landlock below ABI 9 cannot check connect()"});
  }
  if (abi > landlock::kNewestKnownAbi) {
    k.features.push_back({"rights newer than ABI " + std::to_string(landlock::kNewestKnownAbi),
                          abi, "not enforced", "the launcher does not know them"});
  }
  // The flag is inverted because it tells whether network limits are wanted. diagnose() turns a
  // non-empty result into a warning.
  k.missing = landlock::missingRestrictions(abi, !unrestricted);
}

Result<std::string> currentDir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return std::unexpected(errnoError("getwd", "", errno));
  return std::string(buf);
}

// The server's choice of working directory. A workspace is made for real so
// that "{CWD}" grants are checked against a directory that exists, and it is
// shown by its pattern, since every call gets a new one.
void chooseWorkDir(Report& r, const profile::SandboxConfig& config, const std::string& home,
                   runner::Workspace& workspace, std::string& workDir) {
  // workDir is left empty when no directory could be determined, and diagnose() then falls back to
  // the shown text. workspace takes over a directory only if it was created here; a directory
  // named by the profile must never be given to it, because a workspace is removed at the end.
  WorkDirFacts& w = r.workDir;
  w.cwd = config.CWD;
  if (config.CWD.empty() || config.CWD == "temp") {
    w.workspace = true;
    const std::string base = joinPath({home, ".cache", "tessary", "exec"});
    w.shown = base + "/tessgate-N";
    w.explanation = "a fresh workspace for every call, removed afterwards";
    if (home.empty()) {
      w.shown = "~/.cache/tessary/exec/tessgate-N";
      w.error = "failed to get home dir: $HOME is not defined";
      return;
    }
    Result<std::string> made = runner::makeWorkspace(base);
    if (!made) {
      w.error = made.error().message;
      return;
    }
    workDir = *made;
    // The owner is the caller's object, so the directory outlives this function and is still there
    // for the grant analysis and the live checks.
    workspace = runner::Workspace(workDir);
    return;
  }
  // The server stops here without a home, whatever the profile's cwd says.
  if (home.empty()) w.error = "failed to get home dir: $HOME is not defined";
  workDir = profile::expandPath(config.CWD);
  // Covers a cwd made up of placeholders that expand to nothing; this process's own directory then
  // stands in for the server's.
  if (workDir.empty()) {
    Result<std::string> cwd = currentDir();
    if (!cwd) {
      // An error about the missing home was met first and is kept.
      if (!w.error) w.error = "failed to get working directory: " + cwd.error().message;
      return;
    }
    workDir = *cwd;
    w.explanation = "\"" + config.CWD + "\" expands to nothing, so the server's own directory";
  } else if (workDir.front() != '/') {
    w.explanation = "a relative path, taken from the server's own directory";
  } else {
    w.explanation = "the profile's own directory, used as it is and never removed";
  }
  w.shown = workDir;
  if (w.error) return;
  // Not checked by the server beforehand; entering it is the run's first step.
  struct stat st {};
  // Derives the error that entering the directory would give: stat's own errno, such as ENOENT for
  // a missing path, or ENOTDIR when the path is, say, a regular file.
  int err = 0;
  if (::stat(workDir.c_str(), &st) != 0) {
    err = errno;
  } else if (!S_ISDIR(st.st_mode)) {
    err = ENOTDIR;
  }
  if (err != 0) {
    w.error = "execution failed: " + errnoError("chdir", workDir, err).message;
    // Marks the error as one the run itself meets: diagnose() still does the live checks, and
    // decide() reports a missing launcher ahead of it.
    w.failsAtRun = true;
  }
}

// An empty search text would match at every position and never finish, hence the early return.
// Moving on by the length of the replacement skips the text just put in, so a replacement that
// contains the search text is not expanded again.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
}

// Without a line feed, find returns npos and substr takes the whole text.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// What a failed run of bash most likely means, from the launcher's exit
// status and what it or the dynamic loader printed.
std::string bashFailureHint(const Check& c) {
  // This must come before the tests on the exit status: the dynamic loader exits with 127 in this
  // case as well, and the hint would otherwise blame PATH.
  if (c.detail.find("error while loading shared libraries") != std::string::npos) {
    return "bash starts but cannot read its shared libraries: grant their directories "
           "(/lib, /lib64, /usr/lib) with ro or rox";
  }
  if (!c.exitStatus) return "";
  if (*c.exitStatus == 127) return "the launcher finds no bash on the PATH it inherits";
  if (*c.exitStatus == 126) {
    return "the kernel refuses to run bash: bash itself, its dynamic loader or its libraries "
           "lie outside every rox or rwx grant (/usr/bin/bash needs /usr, and /lib64 or /lib for "
           "the loader)";
  }
  // Status 1 is also an ordinary failure of a command, so the launcher's own prefix has to be in
  // the output before it gets the blame.
  if (*c.exitStatus == 1 && c.detail.find(": landrun: ") != std::string::npos) {
    return "the launcher could not set up the sandbox; nothing ran";
  }
  return "";
}

// The first failure found becomes the verdict, and ok turns true only once all the tests have
// passed. It needs a finished report, because it copies check details and counts findings.
void decide(Report& r) {
  r.ok = false;
  if (!r.loaded) {
    r.verdict = "FAIL — the profile does not load: " + firstLine(*r.profile.error);
    return;
  }
  // In the server's order: the home and workspace come before the launcher
  // lookup, entering the directory comes after it.
  if (r.workDir.error && !r.workDir.failsAtRun) {
    r.verdict = "FAIL — " + firstLine(*r.workDir.error);
    return;
  }
  if (r.launcher.landrunError) {
    r.verdict = "FAIL — " + *r.launcher.landrunError;
    return;
  }
  if (r.workDir.error) {
    r.verdict = "FAIL — " + firstLine(*r.workDir.error);
    return;
  }
  // The reasons for which diagnose() skips the live checks have all returned by now, so the bash
  // check is in the list. Other checks do not fail the report; an unexpected success among them
  // counts as a warning instead.
  for (const Check& c : r.checks) {
    if (c.name == kBashCheck && c.outcome != Outcome::kAllowed) {
      r.verdict = "FAIL — bash does not run under this profile: " + c.detail;
      return;
    }
  }
  r.ok = true;
  r.verdict = "OK — the profile loads and bash runs under it";
  size_t warnings = 0;
  // Each comparison adds 0 or 1. One warning and two notes give " (1 warning)", since notes are
  // not counted.
  for (const Finding& f : r.findings) warnings += f.severity == Severity::kWarning;
  if (warnings > 0) {
    r.verdict += " (" + std::to_string(warnings) + (warnings == 1 ? " warning)" : " warnings)");
  }
}

}  // namespace

Report diagnose(const Options& options) {
  Report r;
  // A default config stands in for a profile that did not load, so the launcher and kernel
  // sections are filled in either way.
  const profile::SandboxConfig config =
      profileFacts(r, options.profileName).value_or(profile::SandboxConfig{});
  launcherFacts(r);
  r.unrestrictedNetwork = config.Network.Unrestricted;
  kernelFacts(r, r.unrestrictedNetwork);
  if (!r.loaded) {
    decide(r);
    return r;
  }

  const std::string home = envOrEmpty("HOME");
  runner::Workspace workspace;  // removed when the report is done
  std::string workDir;
  chooseWorkDir(r, config, home, workspace, workDir);
  // Without a real directory the displayed pattern is used, so the grants and the command line can
  // still be listed.
  const std::string grantDir = workDir.empty() ? r.workDir.shown : workDir;

  r.grants = analyzeGrants(config, grantDir);
  r.env = analyzeEnv(config.Env);
  r.findings = riskyGrants(r.grants, home, knownSockets(), r.kernel.abi, r.unrestrictedNetwork);
  // Appended after riskyGrants() has been assigned to findings, since that assignment replaces the
  // whole list.
  if (!r.kernel.missing.empty()) {
    std::string list;
    for (const std::string& m : r.kernel.missing) list += (list.empty() ? "" : ", ") + m;
    r.findings.push_back({Severity::kWarning,
                          "the launcher refuses to run on this kernel: it cannot restrict " + list});
  }

  r.commandLine = runner::buildLauncherArgs(config, grantDir, "<CODE>");
  r.commandLine.insert(r.commandLine.begin(),
                       r.launcher.landrunPath.empty() ? "landrun" : r.launcher.landrunPath);

  // A directory that cannot be entered is left to the real run to report.
  if (!r.launcher.landrunError && !workDir.empty() && (!r.workDir.error || r.workDir.failsAtRun)) {
    r.checks = runLiveChecks(config, r.launcher.landrunPath, workDir, r.grants);
  }
  for (const Check& c : r.checks) {
    // A bash that was denied may add a hint as a note, because the verdict already reports the
    // failure; one that was not run gets none. The other branch catches the opposite surprise,
    // such as a file outside the grants that could be read.
    if (c.outcome == Outcome::kDenied && c.expectAllowed && c.name == kBashCheck) {
      if (const std::string hint = bashFailureHint(c); !hint.empty()) {
        r.findings.push_back({Severity::kNote, hint});
      }
    } else if (c.outcome == Outcome::kAllowed && !c.expectAllowed) {
      r.findings.push_back({Severity::kWarning, "the sandbox did not stop \"" + c.name + "\""});
    }
  }

  // The path is empty unless a workspace was made, so a directory chosen by the profile keeps its
  // real name. This has to wait until the live checks are done, as they need the real paths.
  if (!workspace.path().empty()) {
    // Every call has its own workspace: show its pattern, not this one.
    for (GrantEntry& g : r.grants) {
      replaceAll(g.path, workDir, r.workDir.shown);
      replaceAll(g.reason, workDir, r.workDir.shown);
    }
    for (std::string& a : r.commandLine) replaceAll(a, workDir, r.workDir.shown);
    for (Check& c : r.checks) replaceAll(c.detail, workDir, r.workDir.shown);
  }
  // Comes after the replacement, so the verdict quotes the pattern and not the temporary name.
  decide(r);
  return r;
}

}  // namespace tessgate::doctor
