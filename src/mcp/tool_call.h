// Answering tools/call: the one place where the protocol meets execution.
#pragma once

#include "json/message.h"
#include "mcp/reply.h"

namespace tessgate::mcp {

// Answers one tools/call request with exactly one reply through `sink`,
// carrying the request's id, before it returns: the tool's output, or a
// JSON-RPC error with the failure's text. Runs execute_code through the code
// runner while holding one slot of the execution semaphore, given back after
// the reply, and writes a token record for every run.
void handleToolCall(const json::MCPRequest& request, Sink& sink);

}  // namespace tessgate::mcp
