/*
 * Turns the launcher's argument list into an Options value and finds the program file to execute.
 * parseOptions makes one pass from left to right, stops at the first "--" and copies what follows
 * as the command; the first bad argument ends it with an error. resolveCommand works on the file
 * system instead: it sorts candidates with check and answers with a path, or with an exit code and
 * a message. The two share no state; the launcher passes the first word of the parsed command to
 * the search.
 */
#include "options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tessgate::landrun {

const std::string_view kUsage =
    "usage: landrun [--ro PATH]... [--rox PATH]... [--rw PATH]... [--rwx PATH]...\n"
    "               [--unrestricted-network] [--env NAME]... [--best-effort]\n"
    "               -- COMMAND [ARG]...\n"
    "\n"
    "Runs COMMAND under Landlock with access only to the granted paths.\n"
    "  --ro PATH               read files and list directories below PATH\n"
    "  --rox PATH              as --ro, and execute\n"
    "  --rw PATH               as --ro, and write, truncate, create, remove and rename\n"
    "  --rwx PATH              as --rw, and execute\n"
    "  --unrestricted-network  allow every kind of socket and TCP bind/connect\n"
    "  --env NAME              pass the variable NAME (nothing else is passed)\n"
    "  --best-effort           run with what the kernel supports instead of failing\n"
    "COMMAND is looked up on PATH. Exit status: COMMAND's, or 1 when the sandbox\n"
    "cannot be set up, 2 for a usage error, 126/127 when COMMAND cannot be run.\n";

namespace {

struct PathFlag {
  std::string_view name;
  landlock::Access access;
};
// Whole names are compared, so "--ro" cannot match "--rox" and the order of the rows is free. A
// new row also needs its line in kUsage.
constexpr PathFlag kPathFlags[] = {
    {"--ro", landlock::Access::kRo},
    {"--rox", landlock::Access::kRox},
    {"--rw", landlock::Access::kRw},
    {"--rwx", landlock::Access::kRwx},
};

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

}  // namespace

Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options opts;
  size_t i = 0;
  // A flag's value is the next argument, whatever it looks like, except "--":
  // "--ro --" is a flag missing its value, not a grant of a path named "--".
  auto value = [&](std::string_view flag) -> Result<std::string> {
    // Here i is still on the flag. The size test must come first, or args[i + 1] could read past
    // the end: for {"--ro"} it is 0 + 1 >= 1.
    if (i + 1 >= args.size() || args[i + 1] == "--") {
      return fail(std::string(flag) + (flag == "--env" ? " needs a variable name" : " needs a path"));
    }
    // Moves i onto the value, so the loop's own ++i steps past it and the value is not read as a
    // flag.
    return args[++i];
  };
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    if (arg == "--help") {
      // A fresh object drops whatever was gathered before --help. Returning at once also leaves
      // the later arguments unchecked, a missing "--" included.
      Options help;
      help.help = true;
      return help;
    }
    if (arg == "--unrestricted-network") {
      opts.unrestrictedNetwork = true;
      continue;
    }
    if (arg == "--best-effort") {
      opts.bestEffort = true;
      continue;
    }
    if (arg == "--env") {
      Result<std::string> name = value(arg);
      if (!name) return std::unexpected(name.error());
      // The launcher builds NAME=value entries from these names, so a "=" inside one would move
      // the border between name and value.
      if (name->empty() || name->find('=') != std::string::npos) {
        return fail("--env takes a variable name, not " + quoted(*name));
      }
      if (std::find(opts.envNames.begin(), opts.envNames.end(), *name) == opts.envNames.end()) {
        opts.envNames.push_back(*name);
      }
      continue;
    }
    const auto flag = std::find_if(std::begin(kPathFlags), std::end(kPathFlags),
                                   [&](const PathFlag& f) { return f.name == arg; });
    if (flag != std::end(kPathFlags)) {
      Result<std::string> path = value(arg);
      if (!path) return std::unexpected(path.error());
      if (path->empty()) return fail(arg + " needs a path, not an empty text");
      opts.grants.push_back({flag->access, *path});
      continue;
    }
    if (arg.starts_with("-")) return fail("unknown option " + quoted(arg));
    return fail("unexpected argument " + quoted(arg) + " (the command goes after \"--\")");
  }
  if (i >= args.size()) return fail("missing \"--\" before the command");
  // The loop left i on the "--", so the command starts one further: for {"--", "true"} i is 0 and
  // the copy begins at 1.
  opts.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  if (opts.command.empty()) return fail("missing command after \"--\"");
  return opts;
}

namespace {

enum class Candidate { kMissing, kNotExecutable, kExecutable };

// stat follows symbolic links, so a link to a program counts as that program. The regular-file
// test is needed because an execute bit on a directory means search permission. AT_EACCESS asks
// with the effective ids, as execve does, not the real ones.
Candidate check(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Candidate::kMissing;
  if (!S_ISREG(st.st_mode) || ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) {
    return Candidate::kNotExecutable;
  }
  return Candidate::kExecutable;
}

}  // namespace

ResolvedCommand resolveCommand(const std::string& name, const std::optional<std::string>& pathVar) {
  if (name.empty()) return {"", CommandError{127, "exec \"\": no such file or directory"}};
  if (name.find('/') != std::string::npos) {
    switch (check(name)) {
      case Candidate::kMissing:
        return {"", CommandError{127, "exec " + name + ": no such file or directory"}};
      case Candidate::kNotExecutable:
        return {"", CommandError{126, "exec " + name + ": permission denied"}};
      case Candidate::kExecutable:
        return {name, std::nullopt};
    }
  }
  const std::string dirs = pathVar.value_or("/bin:/usr/bin");
  bool sawNotExecutable = false;
  size_t start = 0;
  for (;;) {
    // Without a further colon find gives npos, which min cuts to the size, so the last entry is
    // handled like the others.
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    switch (check(candidate)) {
      case Candidate::kExecutable:
        return {candidate, std::nullopt};
      case Candidate::kNotExecutable:
        // Only remembered, since a later directory may still hold a program that runs; it turns
        // the final 127 into 126.
        sawNotExecutable = true;
        break;
      case Candidate::kMissing:
        break;
    }
    // Tested after the entry was searched, so a trailing colon still yields its empty entry. With
    // "/a:" end is 2 and start becomes 3, the size; the next round searches "." and stops.
    if (end >= dirs.size()) break;
    start = end + 1;
  }
  if (sawNotExecutable) return {"", CommandError{126, "exec " + name + ": permission denied"}};
  return {"", CommandError{127, "exec " + name + ": not found in PATH"}};
}

}  // namespace tessgate::landrun
