// Walking a JSON text that checkSyntax has accepted. Because the grammar is
// already known to hold, no step re-checks it. Internal to the json module.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "json/value.h"

namespace tessgate::json::detail {

class Cursor {
 public:
  explicit Cursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The first byte of the value at the cursor, after skipping white space.
  char peek() {
    skipSpace();
    return *p_;
  }
  const char* pos() const { return p_; }

  // Consumes the string at the cursor into `out` (replaced), decoded.
  void readString(std::string& out);
  // Consumes the value at the cursor, whatever it is.
  void skipValue();
  // Consumes the value at the cursor into `out`. Fails only for a number
  // beyond the double range.
  Status readValue(Value& out);

  // Object members: enterObject() at '{', then nextKey() until it returns
  // false (having consumed '}'); after each true the caller consumes the
  // member's value.
  void enterObject() {
    skipSpace();
    ++p_;
  }
  bool nextKey(std::string& key);

 private:
  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n')) ++p_;
  }
  void skipString();
  Status readNumber(double& out);

  const char* p_;
  const char* end_;
};

// The JSON kind that a value's first byte announces: "object", "array",
// "string", "boolean", "null" or "number". For messages.
std::string_view kindName(char first);

}  // namespace tessgate::json::detail
