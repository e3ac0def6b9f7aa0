// tessgate-doctor: explains what the server will do with one sandbox profile
// and why a snippet may fail under it. Everything it reports comes from the
// server's own code: the profile loader, the placeholder expansion, the
// launcher command line and the launcher itself, run for real.
//
// A profile fails quietly by design (dropped grants, unknown keys); the
// doctor is the one place that says so out loud.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "profile/profile.h"

namespace tessgate::doctor {

enum class Severity { kNote, kWarning };

struct Finding {
  Severity severity = Severity::kNote;
  std::string text;
};

struct ProfileFacts {
  std::string name;    // after defaulting ("" becomes "tessgate")
  std::string path;    // the candidate the server reads; "" for an invalid name
  std::string source;  // "user" or "local"; "" for an invalid name
  std::string reason;  // why that candidate
  std::optional<std::string> error;  // the server's own error text, word for word
  std::vector<profile::IgnoredKey> ignored;
};

struct LauncherFacts {
  std::string landrunPath;  // "" when not found
  std::optional<std::string> landrunError;  // "landrun not found: ..."
  std::string bashPath;     // where the launcher will find bash on PATH
  std::optional<std::string> bashError;
};

// One restriction and whether this kernel, this launcher and this profile
// give it.
struct Feature {
  std::string what;
  int sinceAbi = 0;          // 0: not a Landlock feature (the seccomp filter)
  std::string state;         // "enforced", "not enforced", or "lifted" by the profile
  std::string how;           // one short line on what enforces it, or what happens instead
};

struct KernelFacts {
  int abi = 0;                         // 0 when Landlock is unavailable
  std::optional<std::string> error;    // why the probe failed
  std::vector<Feature> features;
  // What the launcher will not run without; when not empty it refuses to run
  // (the server never asks it to make do).
  std::vector<std::string> missing;
};

struct WorkDirFacts {
  std::string cwd;       // as written in the profile
  bool workspace = false;  // a fresh directory per call
  std::string shown;     // the directory as the report shows it
  std::string explanation;
  std::optional<std::string> error;  // the server's error when it cannot get there
  bool failsAtRun = false;  // the error comes when the launcher starts, after its lookup
};

struct GrantEntry {
  std::string key;       // "ro", "rox", "rw" or "rwx"
  std::string entry;     // as written
  std::string expanded;  // expandPath(entry)
  std::string path;      // what the launcher gets; "" when dropped
  bool kept = false;
  std::string reason;
  std::vector<std::string> notes;
};

struct EnvEntry {
  std::string name;  // as written
  bool kept = false;
  std::string reason;
};

enum class Outcome { kAllowed, kDenied, kNotRun };

struct Check {
  std::string name;     // "true", "bash -c 'echo ok'", "read outside the grants", ...
  std::string command;  // what ran after the launcher's "--"
  Outcome outcome = Outcome::kNotRun;
  bool expectAllowed = true;
  std::string detail;   // exit status and first line of output, or why it did not run
  std::optional<int> exitStatus;  // when it ran and exited
};

struct Report {
  ProfileFacts profile;
  LauncherFacts launcher;
  KernelFacts kernel;
  bool loaded = false;  // the profile loads; the sections below need it
  WorkDirFacts workDir;
  std::vector<GrantEntry> grants;
  std::vector<EnvEntry> env;
  bool unrestrictedNetwork = false;
  std::vector<Finding> findings;
  std::vector<std::string> commandLine;  // argv[0] first; "<CODE>" for the snippet
  std::vector<Check> checks;
  bool ok = false;      // the profile loads and bash runs under it
  std::string verdict;  // one line, without the "verdict: " label
};

struct Options {
  std::string profileName;  // "" means the default profile
};

// Everything the report says, found the way the server would: HOME, PATH
// and the current directory of this process are the server's. A temporary
// workspace and canary directory are made for the live checks and removed
// before it returns. Never fails: every problem is part of the report.
Report diagnose(const Options& options);

std::string renderText(const Report& report);
// One JSON object with the same facts; a line feed at the end.
std::string renderJson(const Report& report);

// The pieces of the analysis, for tests. Each reads the process environment
// and the file system as the server would at the moment of the call.

// Every grant entry of the four lists in launcher order, kept or dropped as
// the server's launcher command line for `workDir` keeps or drops it.
std::vector<GrantEntry> analyzeGrants(const profile::SandboxConfig& config,
                                      const std::string& workDir);

std::vector<EnvEntry> analyzeEnv(const std::vector<std::string>& names);

// A hint for a key the decoder ignored ("" when there is none to give).
std::string ignoredKeyHint(const profile::IgnoredKey& key);

// Where a snippet could do harm through a grant: write access to `home`,
// to one of its parents or to /; a socket of `sockets` (paths of a session
// bus or a container engine that exist) beneath a kept grant; unrestricted
// network. `abi` decides whether a unix socket is reachable at all.
std::vector<Finding> riskyGrants(const std::vector<GrantEntry>& grants, const std::string& home,
                                 const std::vector<std::string>& sockets, int abi,
                                 bool unrestrictedNetwork);

// The session-bus and container-engine sockets that exist on this machine.
std::vector<std::string> knownSockets();

}  // namespace tessgate::doctor
