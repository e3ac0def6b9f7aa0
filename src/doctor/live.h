// The live checks: the profile's launcher command line run for real.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "doctor/doctor.h"
#include "profile/profile.h"

namespace tessgate::doctor {

inline constexpr int kCheckSeconds = 5;  // per check; only a hang comes near it
inline constexpr std::string_view kBashCheck = "bash -c 'echo ok'";  // the check that decides

// Runs, through `landrunPath` with the grants the server would give in
// `workDir`: `true`, bash printing "ok", and, when bash runs, a read and a
// write in a fresh directory outside the grants and a TCP connect to a
// listener on 127.0.0.1, all three made here and gone afterwards. Whether
// a canary got through is seen from outside: the file's contents in the
// output, the file on disk, the connection at the listener.
std::vector<Check> runLiveChecks(const profile::SandboxConfig& config,
                                 const std::string& landrunPath, const std::string& workDir,
                                 const std::vector<GrantEntry>& grants);

}  // namespace tessgate::doctor
