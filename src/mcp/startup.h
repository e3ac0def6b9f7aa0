// Process-wide state built once, before the first line is read, and kept
// until the process ends.
#pragma once

namespace tessgate::mcp {

// Builds that state. Call it once from main, before the server loop; it holds
// nothing yet, as nothing the loop runs needs state beyond one request.
void startup();

}  // namespace tessgate::mcp
