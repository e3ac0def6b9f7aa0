// Encoding primitives of the wire and log format: the escapes that keep a
// line one line and safe to embed in HTML, and the shortest round-tripping
// double. Shared by the protocol writer and the audit logs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.h"

namespace tessgate::json {

// Appends `s` as a quoted JSON string. Valid UTF-8 is copied unchanged except
// for the quotation mark, backslash, controls, "<", ">", "&", U+2028 and
// U+2029; every byte that is not part of valid UTF-8 becomes "\ufffd".
void appendString(std::string& out, std::string_view s);

// The number of bytes appendString(out, s) appends; for sizing a buffer once
// when `s` is large.
size_t escapedLength(std::string_view s);

// Appends the shortest decimal text that reads back to `d`: plain notation
// for 0 and magnitudes in [1e-6, 1e21), exponent notation ("1e+21", "1.5e-7")
// otherwise. Returns false, appending nothing, for NaN and infinities.
[[nodiscard]] bool appendDouble(std::string& out, double d);

void appendInt(std::string& out, int64_t v);

// Appends `v` as compact JSON: absent as null, map entries in ascending key
// order, strings and numbers as above. A NaN or infinity, which the reader
// never produces, is written as null. Uses no recursion, whatever the depth.
void appendValue(std::string& out, const Value& v);

// appendValue into a new string.
std::string encode(const Value& v);

}  // namespace tessgate::json
