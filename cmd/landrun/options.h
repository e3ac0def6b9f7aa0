// The launcher's command line:
//   landrun [--ro PATH]... [--rox PATH]... [--rw PATH]... [--rwx PATH]...
//           [--unrestricted-network] [--env NAME]... [--best-effort]
//           -- COMMAND [ARG]...
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "landlock/policy.h"

namespace tessgate::landrun {

extern const std::string_view kUsage;

struct Grant {
  landlock::Access access;
  std::string path;  // taken whole: commas and blanks are part of it
};

struct Options {
  std::vector<Grant> grants;          // in command-line order
  std::vector<std::string> envNames;  // in order, without repeats
  bool unrestrictedNetwork = false;
  bool bestEffort = false;
  bool help = false;                  // --help came before "--"; nothing else is set
  std::vector<std::string> command;   // COMMAND and its arguments, never empty
};

// Parses the arguments after argument zero. Nothing after the first "--" is
// read as a flag. The error is one line for the user, e.g.
// `unknown option "--x"` or `--ro needs a path`.
Result<Options> parseOptions(const std::vector<std::string>& args);

// An execvp-like search, done before the sandbox exists: `name` holding a "/"
// is taken as it is, anything else is looked for in the directories of
// `pathVar` (an empty entry is the current directory; unset means
// "/bin:/usr/bin"). The first regular file we may execute wins.
struct CommandError {
  int exitCode;  // 127: not found; 126: found but not executable
  std::string message;
};
struct ResolvedCommand {
  std::string path;
  std::optional<CommandError> error;
};
ResolvedCommand resolveCommand(const std::string& name, const std::optional<std::string>& pathVar);

}  // namespace tessgate::landrun
