// The params of a tool call through their reader. Properties: accepted params
// re-encode to a text that reads back to the same name and arguments with the
// same encoding; accepted params are valid JSON, and any JSON value that is
// not an object or null is refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/message.h"
#include "json/read.h"
#include "json/write.h"

namespace {

using tessgate::json::ToolCallParams;
using tessgate::json::Value;

#define CHECK(cond) \
  do {              \
    if (!(cond)) __builtin_trap(); \
  } while (0)

std::string encodeParams(const ToolCallParams& p) {
  std::string out = "{\"name\":";
  tessgate::json::appendString(out, p.Name);
  if (p.Arguments) {
    out += ",\"arguments\":";
    tessgate::json::appendValue(out, Value(*p.Arguments));
  }
  out += '}';
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 65536) return 0;  // params come from one line
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tessgate::Result<ToolCallParams> first = tessgate::json::readToolCallParams(text);
  tessgate::Result<Value> generic = tessgate::json::readValue(text);
  if (generic && !generic->isAbsent() && generic->map() == nullptr) CHECK(!first);
  if (!first) return 0;
  CHECK(tessgate::json::checkSyntax(text));

  const std::string encoded = encodeParams(*first);
  tessgate::Result<ToolCallParams> again = tessgate::json::readToolCallParams(encoded);
  CHECK(again.has_value());
  CHECK(again->Name == first->Name);
  CHECK(again->Arguments.has_value() == first->Arguments.has_value());
  CHECK(encodeParams(*again) == encoded);
  return 0;
}
