// Unicode simple case folding, for matching object keys to record fields.
#pragma once

#include <string_view>

namespace tessgate::json {

// True when `a` and `b` are equal under Unicode simple case folding, code
// point by code point: "METHOD" equals "method", the Kelvin sign (U+212A)
// equals "k" and the long s (U+017F) equals "s", but "ss" does not equal
// "\u00df" and the dotless i (U+0131) does not equal "i". A byte that is not
// valid UTF-8 counts as U+FFFD.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace tessgate::json
