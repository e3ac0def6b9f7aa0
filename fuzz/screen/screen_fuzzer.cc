// Screening of arbitrary bytes. Properties: the normalised text is one line
// of valid UTF-8 with no run of white space left; ASCII case never changes the
// verdict (ASCII lower-casing is exact); and validateCode refuses exactly what
// the patterns match, with the refusal text.
#include <re2/re2.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "screen/screen.h"

namespace {

using tessgate::screen::Clock;
using tessgate::screen::Screener;

// Every reading is 61 s after the one before, so no run of failures ever
// reaches a block.
Clock::time_point fakeNow() {
  static Clock::time_point t;
  return t += std::chrono::seconds(61);
}

Screener& screener() {
  // Without HOME the security log cannot be written, which screening must
  // shrug off; it also keeps the fuzzer from writing files.
  static const bool noHome = ::unsetenv("HOME") == 0;
  (void)noHome;
  static Screener s(fakeNow);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;  // the server reads no longer line
  const std::string_view code(reinterpret_cast<const char*>(data), size);
  const std::string normalized = tessgate::screen::normalize(code);

  if (normalized.find_first_of("\t\n\f\r") != std::string::npos) __builtin_trap();
  if (normalized.find("  ") != std::string::npos) __builtin_trap();
  // Valid UTF-8 throughout, or "." in a pattern could not step over a byte.
  static const RE2 wholeText("(?s).*");
  if (!RE2::FullMatch(normalized, wholeText)) __builtin_trap();

  std::string upper(code);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  }
  if (tessgate::screen::normalize(upper) != normalized) __builtin_trap();

  const bool matched = tessgate::screen::firstMatch(normalized).has_value();
  const tessgate::Status verdict = screener().validateCode(code);
  if (verdict.has_value() == matched) __builtin_trap();
  if (!verdict && verdict.error().message != "dangerous pattern detected") __builtin_trap();
  return 0;
}
