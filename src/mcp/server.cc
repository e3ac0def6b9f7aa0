#include "mcp/server.h"

#include <string>

#include "json/message.h"
#include "json/write.h"
#include "mcp/line_reader.h"
#include "mcp/tool_call.h"

namespace tessgate::mcp {
namespace {

using json::Value;

// The results that never change, encoded once. Results that are maps are
// built as maps so that their keys come out in ascending order; the tool is a
// record and keeps its field order.
const std::string& initializeResult() {
  static const std::string text = json::encode(Value(Value::Map{
      {"protocolVersion", "2024-11-05"},
      {"capabilities", Value::Map{{"tools", Value::Map{}}}},
      {"serverInfo", Value::Map{{"name", "tessgate"}, {"version", "0.1.0"}}},
  }));
  return text;
}

const std::string& toolsListResult() {
  static const std::string text = [] {
    const json::Tool tool{
        .Name = "execute_code",
        .Description = "Execute bash code as a subprocess with timeout",
        .InputSchema =
            {
                .Type = "object",
                .Properties =
                    {
                        {"code", {.Type = "string", .Description = "Bash code to execute"}},
                        {"language",
                         {.Type = "string",
                          .Description = "Programming language (bash)",
                          .Enum = {"bash"}}},
                        {"sandbox",
                         {.Type = "string",
                          .Description = "Sandbox config name (default: default)"}},
                        {"timeout",
                         {.Type = "integer", .Description = "Timeout in seconds (default: 30)"}},
                    },
                .Required = {"code"},
            },
    };
    std::string out = "{\"tools\":[";
    json::appendTool(out, tool);
    out += "]}";
    return out;
  }();
  return text;
}

}  // namespace

void handleLine(std::string_view line, Sink& sink) {
  std::string text = "Received: ";
  text += line;
  sink.diag(text);

  Result<json::MCPRequest> read = json::readRequest(line);
  if (!read) {
    sink.diag("Parse error: " + read.error().message);
    sendError(sink, Value(), kParseError, "Parse error");
    return;
  }
  const json::MCPRequest& request = *read;
  sink.diag("Method: " + request.Method);

  const std::string& method = request.Method;
  if (method == "initialize") {
    sendResponse(sink, request.ID, initializeResult());
  } else if (method == "tools/list") {
    sendResponse(sink, request.ID, toolsListResult());
  } else if (method == "tools/call") {
    handleToolCall(request, sink);
  } else if (method == "notifications/initialized") {
    sink.diag("Initialized notification received");
  } else if (method == "ping") {
    // Either side may ping the other at any time and must get an empty
    // result back; clients use it to tell a live server from a hung one.
    sendResponse(sink, request.ID, "{}");
  } else {
    sendError(sink, request.ID, kMethodNotFound, "Method not found");
  }
}

void serveLoop(int inFd, Sink& sink) {
  LineReader reader(inFd);
  std::string_view line;
  while (reader.next(line) == LineReader::Status::kLine) handleLine(line, sink);
}

}  // namespace tessgate::mcp
