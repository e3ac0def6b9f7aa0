// Sandbox profiles: the user's YAML files that say what a snippet may reach.
// Every load reads its file afresh; nothing here caches, creates or writes
// anything, and no call touches shared state, so calls may run concurrently.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessgate::profile {

// Path entries may hold {NAME} placeholders (see placeholders.h).
struct PathGrants {
  std::vector<std::string> RO, ROX, RW, RWX;
};

struct NetworkGrant {
  bool Unrestricted = false;
};

struct SandboxConfig {
  std::string CWD;  // "" or "temp": a throw-away workspace; else a path
  PathGrants Filesystem;
  std::vector<std::string> Env;  // variable names, never expanded
  NetworkGrant Network;
};

// Profile names are ASCII letters, digits, '-' and '_'; nothing else, so a
// name can never leave the profile directory. "" is not valid here (the
// loader maps it to the default first).
bool isValidProfileName(std::string_view name);

// Where a profile was looked for and which file was chosen.
struct ProfileLocation {
  enum class Source { kUser, kLocal };
  std::string name;      // after defaulting: "tessgate" for ""
  std::string userPath;  // HOME/.config/tessary/sandbox/NAME.yaml (relative when HOME is empty)
  std::string path;      // the chosen candidate: userPath or cfg/sandbox/NAME.yaml
  Source source = Source::kUser;
  int userStatErrno = 0;  // why the user candidate's status query failed; 0 when it succeeded
  std::string reason;     // one line for a person: which candidate and why
};

// Validates the name and picks the candidate file without reading it. Only
// a missing user profile (ENOENT, also for a dangling link or a missing
// directory) sends the lookup to the local candidate; any other outcome of
// the status query, a directory or an unreadable file included, chooses the
// user path. Fails only with "invalid sandbox name: NAME".
Result<ProfileLocation> locateProfile(std::string_view name);

// Finds, reads and decodes the profile `name` ("" means "tessgate"). Errors:
//   invalid sandbox name: NAME
//   failed to load sandbox config NAME: open PATH: reason   (or read PATH: ...)
//   failed to parse sandbox config: <decoder message>
Result<SandboxConfig> loadSandboxConfig(std::string_view name);

// A key that matched no field and was skipped.
struct IgnoredKey {
  std::string section;  // "" for the top level, else "filesystem" or "network"
  std::string key;
  int line = 0;
};

// Decodes profile bytes without touching the file system: the first YAML
// document only; an empty or null document gives the defaults. A syntax or
// fatal decoding error is one line, "yaml: line N: problem". Duplicate keys
// and type errors are all collected:
//   yaml: unmarshal errors:
//     line 3: cannot unmarshal !!str `/usr` into list of strings
//     line 7: mapping key "cwd" already defined at line 1
// `ignored`, when given, receives the keys that matched no field.
Result<SandboxConfig> decodeSandboxConfig(std::string_view yamlBytes,
                                          std::vector<IgnoredKey>* ignored = nullptr);

}  // namespace tessgate::profile
