// One input line through the request reader and the server's line handler.
// Properties: whatever the reader accepts re-encodes to a text that reads
// back to the same record and the same encoding (catches lossy escapes,
// number printing, key matching and depth faults); "params" is a piece of
// the line that is itself JSON; the handler answers a line with exactly one
// well-formed reply line (none for the initialized notification), and a line
// the reader refuses with the parse error. Tool calls are read, not handled.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/message.h"
#include "json/read.h"
#include "json/write.h"
#include "mcp/server.h"

namespace {

using tessgate::json::MCPRequest;

#define CHECK(cond) \
  do {              \
    if (!(cond)) __builtin_trap(); \
  } while (0)

// A request as a client would write it; fields left empty are left out.
std::string encodeRequest(const MCPRequest& r) {
  std::string out = "{\"jsonrpc\":";
  tessgate::json::appendString(out, r.JSONRPC);
  if (!r.ID.isAbsent()) {
    out += ",\"id\":";
    tessgate::json::appendValue(out, r.ID);
  }
  out += ",\"method\":";
  tessgate::json::appendString(out, r.Method);
  if (!r.Params.empty()) {
    out += ",\"params\":";
    out += r.Params;
  }
  out += '}';
  return out;
}

class CountingSink final : public tessgate::mcp::Sink {
 public:
  void send(std::string_view message) override {
    // One line: a line feed at the end and nowhere else, no carriage return.
    CHECK(!message.empty() && message.find('\n') == message.size() - 1);
    CHECK(message.find('\r') == std::string_view::npos);
    CHECK(tessgate::json::checkSyntax(message.substr(0, message.size() - 1)));
    last.assign(message);
    ++replies;
  }
  void diag(std::string_view) override {}
  int replies = 0;
  std::string last;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 65536) return 0;  // longer lines never reach the reader
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (line.find('\n') != std::string_view::npos) return 0;  // the line reader splits there

  tessgate::Result<MCPRequest> first = tessgate::json::readRequest(line);
  // A tool call would run the fuzzed code for real; the handler that runs it
  // is no part of what this target checks.
  const bool toolCall = first && first->Method == "tools/call";
  CountingSink sink;
  if (!toolCall) tessgate::mcp::handleLine(line, sink);
  if (!first) {
    CHECK(sink.replies == 1);
    CHECK(sink.last ==
          R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"
          "\n");
    return 0;
  }
  if (!toolCall) CHECK(sink.replies == (first->Method == "notifications/initialized" ? 0 : 1));

  if (!first->Params.empty()) {
    CHECK(line.find(first->Params) != std::string_view::npos);
    CHECK(tessgate::json::checkSyntax(first->Params));
  }
  const std::string encoded = encodeRequest(*first);
  tessgate::Result<MCPRequest> again = tessgate::json::readRequest(encoded);
  CHECK(again.has_value());
  CHECK(again->JSONRPC == first->JSONRPC);
  CHECK(again->Method == first->Method);
  CHECK(again->Params == first->Params);
  CHECK(tessgate::json::encode(again->ID) == tessgate::json::encode(first->ID));
  CHECK(encodeRequest(*again) == encoded);
  return 0;
}
