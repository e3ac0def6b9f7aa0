// Fixtures for tests that touch the real process state: environment
// variables, a throw-away directory, the current directory, and files. Each
// restores what it changed when it goes out of scope. gtest_discover_tests
// runs every test case in a process of its own, so changing them is safe.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/io.h"

namespace tessgate::testkit {

// Sets (or, with nullopt, unsets) one variable for the helper's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
    ::tzset();  // takes effect only when the variable is TZ
  }
  std::string name_;
  std::optional<std::string> old_;
};

// Writes `content` to `path`, making the missing parent directories; the
// file gets exactly `mode`, whatever the umask.
inline void writeFile(const std::string& path, std::string_view content, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  ASSERT_TRUE(fd) << "open " << path;
  ASSERT_EQ(writeAll(fd.get(), content), 0) << "write " << path;
  ASSERT_EQ(::fchmod(fd.get(), mode), 0);
}

// The whole file, or "" when it cannot be read.
inline std::string slurp(const std::string& path) {
  Result<std::string> data = readFile(path);
  return data ? *data : std::string();
}

// The lines of `text`, without their line feeds.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A fresh directory under /tmp, removed with everything in it afterwards.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/tessgate-test-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

  void mkdir(std::string_view rel) const { std::filesystem::create_directories(*this / rel); }
  void write(std::string_view rel, std::string_view text, mode_t mode = 0644) const {
    writeFile(*this / rel, text, mode);
  }

 private:
  std::string path_;
};

// Enters `dir` and goes back to where the test was afterwards.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedChdir() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  std::filesystem::path old_;
};

}  // namespace tessgate::testkit
