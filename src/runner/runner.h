// The code runner: screens a snippet, loads its sandbox profile, and runs it
// as `bash -c` under the landrun launcher with the profile's grants, in a
// workspace or a directory the profile names, under a deadline, with stdout
// and stderr captured together up to 10 MiB. Every attempt past screening's
// refusal or a run is recorded in the audit logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "profile/profile.h"

namespace tessgate::runner {

inline constexpr int64_t kOutputLimit = 10485760;  // 10 MiB
inline constexpr std::string_view kTruncationMarker = "\n[output truncated at 10MB]";
inline constexpr int64_t kDefaultTimeoutSeconds = 30;

struct ExecResult {
  std::string output;          // may be non-empty beside an error
  std::optional<Error> error;  // absent on success
};

// `timeout` is in seconds; 0 or less means 30. A profile name "" means the
// default profile.
ExecResult executeCode(std::string_view code, std::string_view language, int64_t timeout,
                       std::string_view sandbox);

// Launcher arguments for one profile, after argument zero: the grant flags,
// "--unrestricted-network", the "--env" names, then "--" "bash" "-c" code.
// Grant entries are expanded; entries that expand to nothing or name no
// existing path are dropped; "{CWD}" in an entry stands for `workDir`.
std::vector<std::string> buildLauncherArgs(const profile::SandboxConfig& config,
                                           const std::string& workDir, std::string_view code);

// The launcher's environment: the server's whole environment with PWD set to
// `pwd`, the absolute, cleaned working directory of the run.
std::vector<std::string> launcherEnv(const std::string& pwd);

// Whether an `env` entry of a profile is handed to the launcher: set with a
// non-empty value in our environment, or one of HOME, USER and PATH.
bool keepEnvName(const std::string& name);

}  // namespace tessgate::runner
