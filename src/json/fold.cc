#include "json/fold.h"

#include <utf8proc.h>

#include <algorithm>

#include "json/utf8.h"

namespace tessgate::json {
namespace {

// Full case folding of one code point; utf8proc offers only full folding
// (C and F mappings), at most three code points long.
struct Folded {
  utf8proc_int32_t cp[4];
  utf8proc_ssize_t n;
  bool operator==(const Folded& o) const { return n == o.n && std::equal(cp, cp + n, o.cp); }
};

Folded fullFold(char32_t c) {
  Folded f{};
  int boundclass = 0;
  f.n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), f.cp, 4, UTF8PROC_CASEFOLD,
                                &boundclass);
  if (f.n < 1 || f.n > 4) {
    f.cp[0] = static_cast<utf8proc_int32_t>(c);
    f.n = 1;
  }
  return f;
}

// Simple folding from full folding: a single-code-point full folding is the
// simple one. An expanding folding (U+00DF to "ss") has a simple counterpart
// only where an upper-case form folds like its lower-case form (U+1E9E to
// U+00DF); otherwise the code point folds to itself. This keeps U+0130, whose
// full folding begins with "i", apart from "i", as simple folding does.
char32_t simpleFold(char32_t c) {
  const Folded f = fullFold(c);
  if (f.n == 1) return static_cast<char32_t>(f.cp[0]);
  const auto lower = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
  if (lower != c && fullFold(lower) == f) return lower;
  return c;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The code point at s[i], advancing i; an invalid byte is U+FFFD, one byte.
char32_t next(std::string_view s, size_t& i) {
  const size_t len = detail::utf8SequenceLength(s, i);
  if (len == 0) {
    ++i;
    return 0xFFFD;
  }
  const char32_t cp = detail::utf8Decode(s.data() + i, len);
  i += len;
  return cp;
}

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (asciiLower(a[i]) != asciiLower(b[j])) return false;
      ++i;
      ++j;
      continue;
    }
    const char32_t ra = next(a, i);
    const char32_t rb = next(b, j);
    if (ra != rb && simpleFold(ra) != simpleFold(rb)) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace tessgate::json
