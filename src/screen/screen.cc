#include "screen/screen.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include <cstdlib>
#include <memory>
#include <utility>

#include "base/diag.h"

namespace tessgate::screen {
namespace {

struct Patterns {
  std::vector<std::unique_ptr<RE2>> dangerousPatterns;
  std::unique_ptr<RE2> whitespacePattern;
};

std::unique_ptr<RE2> compileOrDie(const std::string& text) {
  auto re = std::make_unique<RE2>(text, RE2::Quiet);
  if (!re->ok()) {
    // The texts are constants; a failure here is a bug, and screening with a
    // pattern missing would let what it guards against through.
    diag("screening pattern " + text + " does not compile: " + re->error());
    std::abort();
  }
  return re;
}

const Patterns& patterns() {
  static const Patterns compiled = [] {
    Patterns p;
    for (const std::string& text : dangerousPatternTexts()) {
      p.dangerousPatterns.push_back(compileOrDie(text));
    }
    p.whitespacePattern = compileOrDie(R"(\s+)");
    return p;
  }();
  return compiled;
}

void appendCodePoint(std::string& out, utf8proc_int32_t cp) {
  utf8proc_uint8_t buf[4];
  const utf8proc_ssize_t n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

}  // namespace

const std::vector<std::string>& dangerousPatternTexts() {
  static const std::vector<std::string> texts = {
      R"(rm\s+(-[a-z]*r[a-z]*\s+)*-[a-z]*f[a-z]*\s*/(home|var|usr|etc|boot|root|bin|sbin|lib|opt|srv)?)",
      R"(rm\s+(-[a-z]*f[a-z]*\s+)*-[a-z]*r[a-z]*\s*/(home|var|usr|etc|boot|root|bin|sbin|lib|opt|srv)?)",
      R"(rm\s+.*--recursive.*--force)",
      R"(rm\s+.*--force.*--recursive)",
      R"(rm\s+(-[a-z]*r[a-z]*\s+)*-[a-z]*f[a-z]*\s+\.\.?(/|$))",
      R"(rm\s+(-[a-z]*r[a-z]*\s+)*-[a-z]*f[a-z]*\s+~)",
      R"(rm\s+(-[a-z]*r[a-z]*\s+)*-[a-z]*f[a-z]*\s+\*)",
      R"(:\s*\(\s*\)\s*\{\s*:\s*\|\s*:\s*&)",
      R"(\bmkfs\b)",
      R"(\bdd\b.*\bif=/dev/)",
      R"(>\s*/dev/sd)",
      R"(\beval\s+".*\$)",
      R"(\b(sudo|su)\s)",
      R"(/etc/(shadow|sudoers))",
  };
  return texts;
}

std::string normalize(std::string_view code) {
  std::string lowered;
  lowered.reserve(code.size());
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(code.data());
  const size_t n = code.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = bytes[i];
    if (c < 0x80) {  // ASCII, the common case, without a table lookup in utf8proc
      lowered += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t len =
        utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(n - i), &cp);
    if (len < 0) {
      // RE2's "." does not match a stray byte, so "eval \"<0xff>$x\"" would
      // slip past the eval pattern if the byte stayed.
      appendCodePoint(lowered, 0xFFFD);
      ++i;
    } else {
      appendCodePoint(lowered, utf8proc_tolower(cp));
      i += static_cast<size_t>(len);
    }
  }
  RE2::GlobalReplace(&lowered, *patterns().whitespacePattern, " ");
  return lowered;
}

std::optional<int> firstMatch(std::string_view normalized) {
  const auto& list = patterns().dangerousPatterns;
  for (size_t k = 0; k < list.size(); ++k) {
    if (RE2::PartialMatch(normalized, *list[k])) return static_cast<int>(k + 1);
  }
  return std::nullopt;
}

Screener::Screener(std::function<Clock::time_point()> nowFn,
                   std::function<audit::WallTime()> wallNowFn)
    : now(std::move(nowFn)), wallNow(std::move(wallNowFn)) {}

Status Screener::validateCode(std::string_view code) {
  if (Status open = checkRateLimit(); !open) return open;
  // No lock from here to the recording: two screenings may both pass the check.
  const std::optional<int> hit = firstMatch(normalize(code));
  if (!hit) return {};
  recordValidationFailure();
  // Read after the recording, so on the fifth failure this event follows the
  // block's event in time as well as in the file.
  (void)audit::logSecurityEvent(audit::SecurityEvent{
      wallNow(), "validation_failure", "",
      "dangerous pattern: " + dangerousPatternTexts()[static_cast<size_t>(*hit - 1)]});
  return fail("dangerous pattern detected");
}

Status Screener::checkRateLimit() {
  std::lock_guard lock(rateLimitMu);
  const Clock::time_point t = now();
  if (!blockedUntil || t >= *blockedUntil) return {};
  const Clock::duration remaining = *blockedUntil - t;
  const int64_t secs = (remaining + std::chrono::milliseconds(500)) / std::chrono::seconds(1);
  return fail("rate limited: too many validation failures, blocked for " + std::to_string(secs) +
              "s");
}

void Screener::recordValidationFailure() {
  std::lock_guard lock(rateLimitMu);
  const Clock::time_point t = now();
  const audit::WallTime stamp = wallNow();
  if (!lastFailure || t - *lastFailure > kFailureGap) validationFailures = 0;
  ++validationFailures;
  lastFailure = t;
  if (validationFailures < kThreshold) return;
  blockedUntil = t + kBlockLength;
  validationFailures = 0;
  // Appended under the lock: the writers take no lock of their own.
  (void)audit::logSecurityEvent(audit::SecurityEvent{
      stamp, "rate_limit_triggered", "",
      "blocked for " + std::to_string(kBlockLength.count()) + "s after " +
          std::to_string(kThreshold) + " failures"});
}

void startup() {
  (void)patterns();
  (void)defaultScreener();
}

Screener& defaultScreener() {
  static Screener screener;
  return screener;
}

Status validateCode(std::string_view code) { return defaultScreener().validateCode(code); }

}  // namespace tessgate::screen
