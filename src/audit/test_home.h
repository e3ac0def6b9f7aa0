// Test helpers for code that writes the audit logs: a throw-away HOME and a
// time zone and umask set for the life of one test. Never the user's HOME.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/io.h"

namespace tessgate::audit::testing {

// Sets (or, with nullopt, unsets) an environment variable and restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
    ::tzset();  // a no-op unless the variable is TZ
  }
  const char* name_;
  std::optional<std::string> old_;
};

// HOME set to a fresh directory under /tmp, removed again afterwards, with
// umask 022 so that creation modes are predictable.
class TempHome {
 public:
  TempHome() : home_(makeTemp()), env_("HOME", home_) { oldMask_ = ::umask(022); }
  ~TempHome() {
    ::umask(oldMask_);
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return home_; }
  std::string logDir() const { return home_ + "/.local/state/tessgate"; }
  std::string logFile(const std::string& name) const { return logDir() + "/" + name; }
  // The whole log file, or "" when it does not exist.
  std::string read(const std::string& name) const {
    Result<std::string> text = readFile(logFile(name));
    return text ? *text : std::string();
  }

 private:
  static std::string makeTemp() {
    char dir[] = "/tmp/tessgate-home-XXXXXX";
    if (::mkdtemp(dir) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    return dir;
  }
  std::string home_;
  ScopedEnv env_;
  mode_t oldMask_ = 022;
};

}  // namespace tessgate::audit::testing
