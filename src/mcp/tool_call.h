// Answering tools/call: the one place where the protocol meets execution.
#pragma once

#include "json/message.h"
#include "mcp/reply.h"

namespace tessgate::mcp {

// Answers one tools/call request with exactly one reply through `sink`,
// carrying the request's id, before it returns. Until execution is wired
// in, every call is answered -32601 "Method not found".
void handleToolCall(const json::MCPRequest& request, Sink& sink);

}  // namespace tessgate::mcp
