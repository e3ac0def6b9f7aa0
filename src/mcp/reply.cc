#include "mcp/reply.h"

#include <unistd.h>

#include <string>

#include "base/diag.h"
#include "base/io.h"
#include "json/message.h"
#include "json/write.h"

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

void Sink::sendPieces(std::span<const std::string_view> pieces) {
  std::string line;
  for (std::string_view p : pieces) line += p;
  send(line);
}

void StdioSink::sendPieces(std::span<const std::string_view> pieces) {
  (void)writeAllPieces(STDOUT_FILENO, pieces);
  (void)::fsync(STDOUT_FILENO);
}

void StdioSink::diag(std::string_view text) { tessgate::diag(text); }

void sendResponse(Sink& sink, const json::Value& id, std::string_view result) {
  sendRecord(sink, {.ID = &id, .Result = result});
}

void sendError(Sink& sink, const json::Value& id, int64_t code, std::string_view message) {
  sendRecord(sink, {.ID = &id, .Error = json::MCPError{code, std::string(message)}});
}

void sendToolResult(Sink& sink, const json::Value& id, std::string_view output) {
  // The output may be megabytes: escaping it straight into the line saves
  // encoding the result apart and copying it in.
  std::string line = R"({"jsonrpc":"2.0","id":)";
  json::appendValue(line, id);
  static constexpr std::string_view kHead = R"(,"result":{"content":[{"text":)";
  static constexpr std::string_view kTail = R"(,"type":"text"}]}})" "\n";
  const size_t escaped = json::escapedLength(output);
  if (escaped == output.size() + 2) {
    // Nothing to escape (plain text, the usual case): the output goes out as
    // it is, beside the frame, without a second copy of megabytes.
    line += kHead;
    line += '"';
    static constexpr std::string_view kQuotedTail = R"(","type":"text"}]}})" "\n";
    const std::string_view pieces[] = {line, output, kQuotedTail};
    sink.sendPieces(pieces);
    return;
  }
  // Sized once: growing a buffer of tens of megabytes step by step would copy
  // it and fault its pages in again at every step.
  line.reserve(line.size() + kHead.size() + escaped + kTail.size());
  line += kHead;
  json::appendString(line, output);
  line += kTail;
  sink.send(line);
}

}  // namespace tessgate::mcp
