// The JSON-RPC records of the protocol: how a request line and the params of
// a tool call are read, and how a response and the offered tool are written.
//
// Reading: the whole text must pass checkSyntax first. Object keys are
// matched to fields exactly, else under simple case folding ("METHOD" sets
// Method); a key spelled exactly as its field wins over a case-folded one
// wherever it stands, and of keys matched alike the later wins. Keys that
// match no field are skipped. Every value given for a field must have the
// field's type, or the whole reading fails; null leaves a field empty.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/value.h"

namespace tessgate::json {

// One incoming message.
struct MCPRequest {
  std::string JSONRPC;  // "jsonrpc": string or null; read, never examined
  Value ID;             // "id": any value; absent when missing or null
  std::string Method;   // "method": string or null; empty when missing or null
  // "params": the exact bytes of the value as they stand in the line, not
  // decoded; empty when the key is missing, "null" when the value is null.
  std::string Params;
};

struct MCPError {
  int64_t Code = 0;
  std::string Message;
};

// One outgoing message, as a view for writing: the id and the result are
// borrowed and must outlive the call that writes the record.
struct MCPResponse {
  std::string_view JSONRPC = "2.0";
  const Value* ID = nullptr;                 // written as null when null or absent
  std::optional<std::string_view> Result{};  // encoded JSON text; left out when absent
  std::optional<MCPError> Error{};           // left out when absent
};

// The params of a tools/call request.
struct ToolCallParams {
  std::string Name;                     // "name": string or null
  std::optional<Value::Map> Arguments;  // "arguments": object or null; keys kept as sent
};

// A top-level null reads as an empty record; anything but an object or null
// (a batch list, for one) fails.
Result<MCPRequest> readRequest(std::string_view line);
// As readRequest; an empty text fails like any text that is not JSON.
Result<ToolCallParams> readToolCallParams(std::string_view params);

// Appends {"jsonrpc":..,"id":..,"result":..,"error":{"code":..,"message":..}}
// in that field order, compact, without a line feed.
void appendResponse(std::string& out, const MCPResponse& response);

// The description of an offered tool, written in field order.
struct Items {
  std::string Type;
};
struct Property {
  std::string Type;
  std::string Description;
  std::optional<json::Items> Items{};  // left out when absent
  std::vector<std::string> Enum{};     // left out when empty
};
struct InputSchema {
  std::string Type;
  std::map<std::string, Property> Properties{};  // written in ascending key order
  std::vector<std::string> Required{};           // left out when empty
};
struct Tool {
  std::string Name;
  std::string Description;
  json::InputSchema InputSchema;
};

void appendTool(std::string& out, const Tool& tool);

}  // namespace tessgate::json
