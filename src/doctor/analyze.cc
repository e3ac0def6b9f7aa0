// The static part of the report: grant entries, environment names, ignored
// keys and risky grants. Kept or dropped is always decided by the runner's
// own command-line builder; this file only says why.
#include <glob.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cctype>

#include "base/env.h"
#include "base/path.h"
#include "doctor/doctor.h"
#include "doctor/paths.h"
#include "landlock/policy.h"
#include "profile/placeholders.h"
#include "runner/runner.h"

namespace tessgate::doctor {
namespace {

// The names of the {NAME} placeholders in `text`, left to right, found by the
// same rule as the expansion: a brace, an uppercase letter or '_', then
// uppercase letters, digits or '_', and a closing brace.
std::vector<std::string> placeholderNames(std::string_view text) {
  // After a full match the scan resumes behind the closing brace; after a failed one it moves a
  // single character, so "{A{B}" still yields B.
  std::vector<std::string> names;
  const auto first = [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; };
  const auto rest = [&](char c) { return first(c) || (c >= '0' && c <= '9'); };
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '{' || i + 1 >= text.size() || !first(text[i + 1])) continue;
    size_t end = i + 2;
    while (end < text.size() && rest(text[end])) ++end;
    if (end < text.size() && text[end] == '}') {
      names.emplace_back(text.substr(i + 1, end - i - 1));
      i = end;
    }
  }
  return names;
}

// Works in one pass: the scan continues behind the 5 characters of "{CWD}" in the entry, so an
// inserted workDir that itself holds "{CWD}" is not replaced again.
std::string replaceCwd(const std::string& entry, const std::string& workDir) {
  std::string out;
  size_t from = 0;
  for (size_t at; (at = entry.find("{CWD}", from)) != std::string::npos; from = at + 5) {
    out.append(entry, from, at - from);
    out += workDir;
  }
  out.append(entry, from);
  return out;
}

// What the launcher would get for this one entry: the runner's own builder
// run on a profile that holds nothing else.
std::optional<std::string> keptPath(const std::string& key, const std::string& entry,
                                    const std::string& workDir) {
  // The config starts out empty and receives one entry, so whatever grant the builder emits must
  // come from it. A key other than ro, rox or rw lands in the RWX list.
  profile::SandboxConfig one;
  profile::PathGrants& fs = one.Filesystem;
  std::vector<std::string>& list = key == "ro"    ? fs.RO
                                   : key == "rox" ? fs.ROX
                                   : key == "rw"  ? fs.RW
                                                  : fs.RWX;
  list.push_back(entry);
  const std::vector<std::string> args = runner::buildLauncherArgs(one, workDir, "");
  // The entry counts as kept only if its own flag leads the arguments; the path is then taken as
  // the builder wrote it, which may differ from the entry.
  if (args.size() >= 2 && args[0] == "--" + key) return args[1];
  return std::nullopt;
}

// stat follows links, so a link is described by its target. A failed stat gives the same neutral
// "exists" as an unlisted type, because the caller asks only about paths the builder has already
// kept.
std::string kindOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "exists";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISREG(st.st_mode)) return "a file";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISFIFO(st.st_mode)) return "a named pipe";
  return "exists";
}

// Settles the verdict first (kept, path, reason) and then collects notes on the spelling of the
// entry. The notes don't depend on the verdict, so a kept entry can carry them too.
GrantEntry analyzeEntry(const std::string& key, const std::string& entry,
                        const std::string& workDir) {
  GrantEntry g;
  g.key = key;
  g.entry = entry;
  g.expanded = profile::expandPath(entry);
  // An entry with {CWD} has only that placeholder replaced, so its candidate is built from the raw
  // entry and not from g.expanded. With workDir "/w", "{CWD}/{HOME}" becomes "/w/{HOME}". The
  // candidate serves only to explain a drop and to spot relative paths; it never decides what is
  // kept.
  const bool hasCwd = entry.find("{CWD}") != std::string::npos;
  std::string candidate = g.expanded;
  if (!g.expanded.empty() && hasCwd) candidate = replaceCwd(entry, workDir);

  if (std::optional<std::string> kept = keptPath(key, entry, workDir)) {
    g.kept = true;
    g.path = *kept;
    g.reason = kindOf(g.path);
  } else if (g.expanded.empty()) {
    g.reason = entry == "{CWD}"
                   ? "\"{CWD}\" alone expands to nothing; \"{CWD}/\" grants the working directory"
                   : "expands to nothing";
  } else {
    struct stat st {};
    // errno is read only when stat fails. If the path can be examined and the builder still
    // dropped it, all that can be said is "not passed".
    const int err = ::stat(candidate.c_str(), &st) == 0 ? 0 : errno;
    g.reason = err != 0 ? errnoError("stat", candidate, err).message : "not passed";
  }

  const std::vector<std::string> names = placeholderNames(entry);
  // Two different rules apply: beside {CWD} other placeholders stay literal, so one note naming
  // the first of them is enough. Otherwise they are looked up in the environment, and each one
  // that is unset or empty gets its own note.
  if (hasCwd && !g.expanded.empty()) {
    g.notes.push_back("{CWD} becomes the working directory");
    for (const std::string& n : names) {
      if (n == "CWD") continue;
      g.notes.push_back("{" + n + "} stays as written: only {CWD} is replaced in an entry that "
                        "holds it");
      break;
    }
  } else {
    for (const std::string& n : names) {
      // These two are not checked against the environment, so an "unset" note would mislead.
      if (n == "CWD" || n == "NAMESPACE") continue;
      if (envOrEmpty(n).empty()) g.notes.push_back("{" + n + "} is unset or empty here");
    }
  }
  if (entry.find(',') != std::string::npos) {
    g.notes.push_back("holds a comma: a path is taken whole; several paths are written as a "
                      "list, [a, b]");
  }
  if (entry.starts_with("~")) {
    g.notes.push_back("~ is not the home directory in a profile; write {HOME}");
  }
  if (entry.find('$') != std::string::npos) {
    g.notes.push_back("'$' stays as written; a variable is written {NAME}");
  }
  // Looks at the candidate and not the entry, since "{HOME}/x" is relative as text but usually
  // absolute once expanded.
  if (!candidate.empty() && candidate.front() != '/') {
    g.notes.push_back("relative: the server checks it from its own directory, the launcher "
                      "opens it from the working directory");
  }
  return g;
}

bool isWrite(const GrantEntry& g) { return g.key == "rw" || g.key == "rwx"; }

std::string grantLabel(const GrantEntry& g) { return g.key + ": " + g.entry; }

// The last return is a catch-all that fits the list from knownSockets, which holds only bus and
// container-engine sockets. A new kind of socket there needs a case here and in socketHarm.
std::string socketKind(const std::string& path) {
  if (path.find("system_bus_socket") != std::string::npos) return "system-bus socket";
  if (path.ends_with("/bus")) return "session-bus socket";
  return "container-engine socket";
}

// Compares the exact words returned by socketKind; rewording one there without changing it here
// would fall through to the container text.
std::string socketHarm(const std::string& kind) {
  if (kind == "session-bus socket") {
    return " and have the desktop's service manager run commands outside the sandbox";
  }
  if (kind == "system-bus socket") return " and talk to system services outside the sandbox";
  return " and start a container that mounts the host's file system";
}

}  // namespace

// realpath needs the path to exist. When it fails, the result is only cleaned lexically: links
// stay unresolved and a relative path stays relative. An empty path comes back as ".", so callers
// must rule it out where it means "not set".
std::string resolvedPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) != nullptr) return buf;
  return cleanPath(path);
}

// Expects clean paths without a trailing slash. The character after the prefix must be a
// separator, so "/home/user2" is not beneath "/home/user". The root needs its own case: "/x"
// starts with "/", but its next character is 'x'. A path counts as beneath itself.
bool isBeneath(const std::string& path, const std::string& dir) {
  if (dir == "/") return !path.empty() && path.front() == '/';
  return path == dir || (path.starts_with(dir) && path[dir.size()] == '/');
}

// Inside single quotes only the quote itself needs care: it closes the string, adds an escaped
// quote and opens a new one, so it's becomes 'it'\''s'. An empty word is not plain and becomes '',
// which keeps it as an argument.
std::string shellQuote(std::string_view word) {
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789-_./=:,+@%") == std::string_view::npos;
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::vector<GrantEntry> analyzeGrants(const profile::SandboxConfig& config,
                                      const std::string& workDir) {
  std::vector<GrantEntry> out;
  // The keys must be the ones keptPath knows, as they select the list there and form the launcher
  // flag. Entries come out in this order, and riskyGrants depends on it when it names the first
  // grant over a socket.
  const std::pair<const char*, const std::vector<std::string>*> lists[] = {
      {"ro", &config.Filesystem.RO},
      {"rox", &config.Filesystem.ROX},
      {"rw", &config.Filesystem.RW},
      {"rwx", &config.Filesystem.RWX}};
  for (const auto& [key, entries] : lists) {
    for (const std::string& entry : *entries) out.push_back(analyzeEntry(key, entry, workDir));
  }
  return out;
}

std::vector<EnvEntry> analyzeEnv(const std::vector<std::string>& names) {
  std::vector<EnvEntry> out;
  for (const std::string& name : names) {
    EnvEntry e;
    e.name = name;
    e.kept = runner::keepEnvName(name);
    // A name holding '=' is not looked up; value stays empty and a branch below explains the
    // entry.
    const std::optional<std::string> value =
        name.find('=') == std::string::npos ? getEnv(name) : std::nullopt;
    // Tested before e.kept so that these three get their own wording whatever keepEnvName answers.
    if (name == "HOME" || name == "USER" || name == "PATH") {
      e.reason = value && !value->empty()
                     ? "always passed"
                     : "always passed; unset here, so the launcher skips it";
    } else if (e.kept) {
      e.reason = "set";
    } else if (name.find('=') != std::string::npos) {
      e.reason = "NAME=value names no variable; the value always comes from the server's "
                 "environment";
    } else if (!placeholderNames(name).empty()) {
      e.reason = "entries are variable names, not placeholders";
    } else {
      e.reason = value ? "set but empty here" : "unset here";
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Compares without regard to case and stops at the first known key. "RO" under filesystem gets the
// lower-case hint, "ro" under network is sent to "filesystem:", and "env" under network is sent to
// the top level. An unknown word gives an empty hint. Correctly placed lower-case keys would also
// match, so pass only keys that were ignored.
std::string ignoredKeyHint(const profile::IgnoredKey& key) {
  static const std::pair<const char*, std::vector<std::string>> sections[] = {
      {"", {"cwd", "filesystem", "env", "network"}},
      {"filesystem", {"ro", "rox", "rw", "rwx"}},
      {"network", {"unrestricted"}}};
  std::string lower;
  for (char c : key.key) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [section, keys] : sections) {
    for (const std::string& known : keys) {
      if (lower != known) continue;
      if (section == key.section) return "keys are lower case: \"" + known + "\"";
      if (*section == '\0') return "\"" + known + "\" belongs at the top level";
      return "\"" + known + "\" belongs under " + section + ":";
    }
  }
  return "";
}

// Makes two passes over the kept grants: one for write access to the home or profile directories,
// one for sockets lying under a grant. Dropped grants are skipped in both, as the launcher never
// receives them.
std::vector<Finding> riskyGrants(const std::vector<GrantEntry>& grants, const std::string& home,
                                 const std::vector<std::string>& sockets, int abi,
                                 bool unrestrictedNetwork) {
  std::vector<Finding> out;
  // An unset home must stay empty here: resolvedPath would turn it into ".", which the checks
  // below would take for a real directory.
  const std::string homeDir = home.empty() ? "" : resolvedPath(home);
  const std::string profileDir =
      homeDir.empty() ? "" : joinPath({homeDir, ".config", "tessary", "sandbox"});
  for (const GrantEntry& g : grants) {
    if (!g.kept || !isWrite(g)) continue;
    const std::string p = resolvedPath(g.path);
    const std::string via = " through \"" + grantLabel(g) + "\"";
    // Goes from the widest grant to the narrowest, since "/" is also a parent of home, and home a
    // parent of the profiles. With home "/home/u", "/home" reaches the third branch and
    // "/home/u/.config" the fourth. A grant yields at most one finding.
    if (p == "/") {
      out.push_back({Severity::kWarning, "write access to / (the whole file system)" + via});
    } else if (!homeDir.empty() && p == homeDir) {
      out.push_back({Severity::kWarning,
                     "write access to the home directory " + homeDir + via +
                         ": a snippet can change shell start-up files and these profiles"});
    } else if (!homeDir.empty() && isBeneath(homeDir, p)) {
      out.push_back({Severity::kWarning, "write access to " + p +
                                             ", a parent of the home directory " + homeDir + via});
    } else if (!profileDir.empty() && isBeneath(profileDir, p)) {
      out.push_back({Severity::kWarning,
                     "write access to the profile directory " + profileDir + via +
                         ": a snippet can widen the grants of the next call"});
    }
  }

  for (const std::string& socket : sockets) {
    const std::string s = resolvedPath(socket);
    const GrantEntry* over = nullptr;
    bool reachable = false;
    for (const GrantEntry& g : grants) {
      if (!g.kept) continue;
      const std::string p = resolvedPath(g.path);
      // Also true when the grant names the socket itself; such a grant covers it but is no
      // directory, so it does not open it.
      if (!isBeneath(s, p)) continue;
      struct stat st {};
      // Connecting by path is a right of write grants on directories only.
      const bool opens = isWrite(g) && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      // Remembers the first grant covering the socket, then swaps it once for the first that
      // allows connecting. With "ro: /run" followed by "rw: /run/user/1000", the bus socket of
      // that user is reported under the second. Later grants change nothing.
      if (over == nullptr || (opens && !reachable)) over = &g;
      reachable = reachable || opens;
    }
    if (over == nullptr) continue;
    const std::string kind = socketKind(socket);
    std::string text = kind + " " + socket + " is under the grant \"" + grantLabel(*over) + "\"";
    // A socket that is covered but closed is only a note. A reachable one is a warning on every
    // kernel; the ABI merely decides whether the text speaks of now or of a later kernel.
    if (!reachable) {
      text += "; connecting needs a write grant on a directory above it, so it stays closed";
      out.push_back({Severity::kNote, text});
    } else if (landlock::kernelGuardsUnixConnect(abi)) {
      out.push_back({Severity::kWarning, text + ": a snippet can connect to it" + socketHarm(kind)});
    } else {
      out.push_back({Severity::kWarning,
                     text + ": the launcher refuses unix sockets on this kernel (Landlock ABI " +
                         std::to_string(abi) + "), but from ABI 9 a snippet could connect to it" +
                         socketHarm(kind)});
    }
  }

  if (unrestrictedNetwork) {
    out.push_back({Severity::kWarning,
                   "network.unrestricted is true: snippets may bind, listen and connect over TCP "
                   "and open any socket family (UDP, raw, netlink)"});
  }
  return out;
}

// Gathers candidates from the caller's runtime directory, from those of all users and from fixed
// system paths, then keeps the ones that exist as sockets. The order matters: of several names for
// one socket, the first is reported.
std::vector<std::string> knownSockets() {
  std::vector<std::string> candidates;
  if (const std::string runtime = envOrEmpty("XDG_RUNTIME_DIR"); !runtime.empty()) {
    candidates.push_back(joinPath({runtime, "bus"}));
    candidates.push_back(joinPath({runtime, "podman", "podman.sock"}));
    candidates.push_back(joinPath({runtime, "docker.sock"}));
  }
  for (const char* pattern : {"/run/user/*/bus", "/run/user/*/podman/podman.sock",
                              "/run/user/*/docker.sock"}) {
    glob_t found{};
    // glob also returns non-zero when nothing matches, which simply adds no candidates.
    if (::glob(pattern, 0, nullptr, &found) == 0) {
      for (size_t i = 0; i < found.gl_pathc; ++i) candidates.emplace_back(found.gl_pathv[i]);
    }
    ::globfree(&found);
  }
  for (const char* path : {"/run/dbus/system_bus_socket", "/var/run/dbus/system_bus_socket",
                           "/run/docker.sock", "/var/run/docker.sock", "/run/podman/podman.sock",
                           "/run/containerd/containerd.sock"}) {
    candidates.emplace_back(path);
  }
  // seen holds resolved paths for comparison, out the names as first met. Where /var/run is a link
  // to /run, both spellings of docker.sock resolve alike and only "/run/docker.sock" is returned.
  std::vector<std::string> out, seen;
  for (const std::string& c : candidates) {
    struct stat st {};
    if (::stat(c.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    const std::string r = resolvedPath(c);
    bool dup = false;
    for (const std::string& s : seen) dup = dup || s == r;
    if (dup) continue;
    seen.push_back(r);
    out.push_back(c);
  }
  return out;
}

}  // namespace tessgate::doctor
