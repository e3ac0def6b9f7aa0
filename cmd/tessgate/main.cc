// The tessgate MCP server: requests on standard input, one reply per line on
// standard output, diagnostics on standard error. No options.
#include <unistd.h>

#include "base/diag.h"
#include "mcp/reply.h"
#include "mcp/server.h"
#include "mcp/startup.h"

int main() {
  tessgate::mcp::startup();
  tessgate::diag("Starting MCP server");
  tessgate::mcp::StdioSink sink;
  tessgate::mcp::serveLoop(STDIN_FILENO, sink);
  return 0;
}
