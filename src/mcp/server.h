// The server loop: one line at a time from the client, each handled to
// completion (its reply written) before the next is read, so replies leave
// in request order.
#pragma once

#include <string_view>

#include "mcp/reply.h"

namespace tessgate::mcp {

// Handles one line: diagnoses it, reads it as a request and answers it
// through `sink`. A line that does not read gets -32700 with a null id.
// Methods are matched exactly: "initialize", "tools/list", "tools/call",
// "ping" (an empty result), "notifications/initialized" (no reply); every
// other method, the empty one included, gets -32601 with the request's id.
void handleLine(std::string_view line, Sink& sink);

// Handles every line of `inFd` until end of input, a read error or a line
// too long for the reader; none of the three is reported.
void serveLoop(int inFd, Sink& sink);

}  // namespace tessgate::mcp
