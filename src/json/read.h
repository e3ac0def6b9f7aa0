// Reading JSON text. A text is accepted only as exactly one value with JSON
// white space (blank, tab, carriage return, line feed) around it, nested at
// most kMaxDepth lists and maps deep. The protocol records built on this are
// in json/message.h.
#pragma once

#include <string_view>

#include "base/error.h"
#include "json/value.h"

namespace tessgate::json {

inline constexpr int kMaxDepth = 10000;

// Checks the grammar of the whole text (strict JSON numbers, escapes, no
// control bytes in strings, nothing after the value) and the depth bound.
// The message names the first fault, e.g. "invalid character 'x' looking for
// beginning of value" or "unexpected end of JSON input".
Status checkSyntax(std::string_view text);

// The value of a text that checkSyntax accepts. Escapes are decoded; bytes
// that are not valid UTF-8 and escaped surrogates that do not pair become
// U+FFFD; numbers become the nearest double (one that underflows becomes 0),
// and a number beyond the double range fails; of duplicate map keys the last
// wins.
Result<Value> readValue(std::string_view text);

}  // namespace tessgate::json
