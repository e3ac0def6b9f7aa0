// Screening of snippets against destructive shell patterns, with a rate limit
// on refusals: five refusals in a row, each at most 60 s after the one before,
// block all screening (and so all execution) for 30 s.
//
// The patterns are compiled once for the process and shared by every Screener
// without a lock. The rate-limit state is per Screener; production uses the
// one defaultScreener(), tests make their own with fake clocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/audit.h"
#include "base/error.h"

namespace tessgate::screen {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kFailureGap{60};  // a longer gap starts a new run
inline constexpr int64_t kThreshold = 5;                // the fifth failure of a run blocks
inline constexpr std::chrono::seconds kBlockLength{30};

class Screener {
 public:
  // `now` serves the run gap and the block (monotonic, so wall-clock changes
  // neither lengthen nor shorten them); `wallNow` stamps the security events.
  explicit Screener(std::function<Clock::time_point()> now = Clock::now,
                    std::function<audit::WallTime()> wallNow = std::chrono::system_clock::now);
  Screener(const Screener&) = delete;
  Screener& operator=(const Screener&) = delete;

  // None when the snippet may run. Otherwise the rate-limit error (nothing
  // screened, counted or logged), or "dangerous pattern detected" after the
  // failure was counted and a "validation_failure" event appended.
  Status validateCode(std::string_view code);

  // None unless a block is in force; then "rate limited: too many validation
  // failures, blocked for Ns" with the time left rounded half up to seconds.
  Status checkRateLimit();

  // Counts one failure; the fifth of a run starts a block and appends a
  // "rate_limit_triggered" event while still holding the lock.
  void recordValidationFailure();

 private:
  std::function<Clock::time_point()> now;
  std::function<audit::WallTime()> wallNow;

  std::mutex rateLimitMu;  // guards the three members below, nothing else
  int64_t validationFailures = 0;
  std::optional<Clock::time_point> lastFailure;   // unset: no failure yet
  std::optional<Clock::time_point> blockedUntil;  // unset: never blocked
};

// Compiles the patterns, so that the first request pays nothing and a broken
// pattern text stops the process before it serves anyone.
void startup();

// The process's screener, on the real clocks.
Screener& defaultScreener();

// defaultScreener().validateCode(code).
Status validateCode(std::string_view code);

// The 14 pattern texts in matching order, exactly as compiled.
const std::vector<std::string>& dangerousPatternTexts();

// The text the patterns see: every character lower-cased with the Unicode
// simple mapping, each byte that is not valid UTF-8 replaced by U+FFFD (so
// that "." still spans it), then every run of tab, line feed, form feed,
// carriage return and space collapsed to one space.
std::string normalize(std::string_view code);

// The number (1 to 14) of the first pattern in order that matches anywhere in
// `normalized`, or nullopt when none does.
std::optional<int> firstMatch(std::string_view normalized);

}  // namespace tessgate::screen
