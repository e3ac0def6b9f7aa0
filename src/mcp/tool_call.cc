#include "mcp/tool_call.h"

namespace tessgate::mcp {

void handleToolCall(const json::MCPRequest& request, Sink& sink) {
  sendError(sink, request.ID, kMethodNotFound, "Method not found");
}

}  // namespace tessgate::mcp
