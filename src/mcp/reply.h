// Where the server's output goes, and the two ways a reply is sent. Every
// message leaves as one line, text and line feed in a single piece, so a
// client never sees half a message or two messages run together.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "json/value.h"

namespace tessgate::mcp {

class Sink {
 public:
  virtual ~Sink() = default;
  // One encoded message followed by its line feed.
  virtual void send(std::string_view message) = 0;
  // One message given in consecutive pieces, so that a large part need not
  // be copied into a line first. By default the pieces are joined and sent.
  virtual void sendPieces(std::span<const std::string_view> pieces);
  // One diagnostic, without the "[tessgate] " prefix and the line feed.
  virtual void diag(std::string_view text) = 0;
};

// Messages to standard output with one write (continued after a short
// write), then an fsync whose failure (a pipe) is ignored; diagnostics to
// standard error. A failed write is not reported: the message is lost. A
// closed reader raises SIGPIPE with whatever disposition the parent left.
class StdioSink final : public Sink {
 public:
  void send(std::string_view message) override;
  // All pieces with one writev, continued after a short write.
  void sendPieces(std::span<const std::string_view> pieces) override;
  void diag(std::string_view text) override;
};

// {"jsonrpc":"2.0","id":ID,"result":RESULT}; `result` is encoded JSON text
// and an absent id is written as null.
void sendResponse(Sink& sink, const json::Value& id, std::string_view result);
// {"jsonrpc":"2.0","id":ID,"error":{"code":CODE,"message":MESSAGE}}
void sendError(Sink& sink, const json::Value& id, int64_t code, std::string_view message);
// The success result of tools/call: sendResponse with the result
// {"content":[{"text":OUTPUT,"type":"text"}]}, built in place in the line.
void sendToolResult(Sink& sink, const json::Value& id, std::string_view output);

// The codes and texts of the errors the server sends.
inline constexpr int64_t kParseError = -32700;
inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kInvalidParams = -32602;
inline constexpr int64_t kExecutionFailed = -32000;

}  // namespace tessgate::mcp
