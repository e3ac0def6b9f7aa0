#include "mcp/reply.h"

#include <unistd.h>

#include <string>

#include "base/diag.h"
#include "base/io.h"
#include "json/message.h"

namespace tessgate::mcp {
namespace {

void sendRecord(Sink& sink, const json::MCPResponse& response) {
  std::string line;
  json::appendResponse(line, response);
  line += '\n';
  sink.send(line);
}

}  // namespace

void StdioSink::send(std::string_view message) {
  (void)writeAll(STDOUT_FILENO, message);  // a lost reply is not reported anywhere
  (void)::fsync(STDOUT_FILENO);            // fails on a pipe; only a file needs it
}

void StdioSink::diag(std::string_view text) { tessgate::diag(text); }

void sendResponse(Sink& sink, const json::Value& id, std::string_view result) {
  sendRecord(sink, {.ID = &id, .Result = result});
}

void sendError(Sink& sink, const json::Value& id, int64_t code, std::string_view message) {
  sendRecord(sink, {.ID = &id, .Error = json::MCPError{code, std::string(message)}});
}

}  // namespace tessgate::mcp
