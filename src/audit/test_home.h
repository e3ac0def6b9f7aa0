// Test helper for code that writes the audit logs: a throw-away HOME with
// umask 022 for the life of one test. Never the user's HOME.
#pragma once

#include <sys/stat.h>

#include <string>

#include "testing/testkit.h"

namespace tessgate::audit::testing {

using testkit::ScopedEnv;

class TempHome {
 public:
  TempHome() : env_("HOME", dir_.path()) { oldMask_ = ::umask(022); }
  ~TempHome() { ::umask(oldMask_); }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return dir_.path(); }
  std::string logDir() const { return path() + "/.local/state/tessgate"; }
  std::string logFile(const std::string& name) const { return logDir() + "/" + name; }
  // The whole log file, or "" when it does not exist.
  std::string read(const std::string& name) const { return testkit::slurp(logFile(name)); }

 private:
  testkit::TempDir dir_;
  ScopedEnv env_;
  mode_t oldMask_ = 022;
};

}  // namespace tessgate::audit::testing
