// Jobs shared by the process tests.
#pragma once

#include <chrono>
#include <string>

#include "proc/process.h"

namespace tessgate::proc::testing {

// `bash -c code` with a minimal environment and a deadline `timeout` away.
inline Spec bash(std::string code,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  Spec job;
  job.path = "/bin/bash";
  job.argv = {"bash", "-c", std::move(code)};
  job.env = {"PATH=/usr/bin:/bin"};
  job.deadline = Clock::now() + timeout;
  return job;
}

}  // namespace tessgate::proc::testing
