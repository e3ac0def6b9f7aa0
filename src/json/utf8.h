// UTF-8 and byte-class facts shared by the JSON reader and writer. Internal to
// the json module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace tessgate::json::detail {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not begin one (overlong forms, surrogates and values above U+10FFFF are
// invalid). Requires i < s.size().
size_t utf8SequenceLength(std::string_view s, size_t i);

// The code point of the valid sequence of `len` bytes at `p`.
char32_t utf8Decode(const char* p, size_t len);

// Appends the UTF-8 form of `cp`, which must be a scalar value (no surrogate).
void appendUtf8(std::string& out, char32_t cp);

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Which bytes end a run that can be copied as it stands.
enum class Stop {
  kSyntax,  // '"', '\\' and controls: what the grammar looks at inside a string
  kDecode,  // the same and every byte >= 0x80, whose UTF-8 validity must be checked
  kEncode,  // kDecode and '<', '>', '&', which the writer escapes
};

// Number of leading bytes of [p, p+n) that `stop` does not stop at. Strings
// are mostly such runs, so this loop sets the speed of both reader and writer.
template <Stop stop>
inline size_t plainRun(const char* p, size_t n) {
  size_t i = 0;
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash));
    if constexpr (stop == Stop::kSyntax) {
      // Unsigned x <= 0x1f: min(x, 0x1f) == x.
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1f)), x));
    } else {
      // Signed x < 0x20 holds for the controls and for every byte >= 0x80.
      hit = _mm_or_si128(hit, _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)));
    }
    if constexpr (stop == Stop::kEncode) {
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(x, _mm_set1_epi8('<')));
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(x, _mm_set1_epi8('>')));
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(x, _mm_set1_epi8('&')));
    }
    if (const int mask = _mm_movemask_epi8(hit); mask != 0) {
      return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
  }
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == '"' || c == '\\') break;
    if constexpr (stop != Stop::kSyntax) {
      if (c >= 0x80) break;
    }
    if constexpr (stop == Stop::kEncode) {
      if (c == '<' || c == '>' || c == '&') break;
    }
  }
  return i;
}

}  // namespace tessgate::json::detail
