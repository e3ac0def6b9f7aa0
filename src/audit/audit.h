// The three append-only audit trails (JSON Lines under ~/.local/state/tessgate),
// the code fingerprint and the token estimate.
//
// Logging is best effort: every writer returns a Status that callers are free
// to discard. The writers keep no state, take no lock and never call back into
// the screening code, so they may run on any thread, also while a caller holds
// its own lock. Each line reaches the file as one write(2) in append mode, so
// concurrent writers (threads or processes) never interleave within a line.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessgate::audit {

// A wall-clock instant with nanosecond resolution, rendered in the local zone.
using WallTime = std::chrono::system_clock::time_point;

// One execution attempt ("executions.jsonl", created 0644).
struct ExecutionLog {
  WallTime Timestamp;   // when the attempt began
  std::string CodeHash;  // hashCode of the snippet as received
  std::string Language;
  int64_t Duration = 0;  // nanoseconds from the start of the attempt
  bool Success = false;
  int64_t OutputSize = 0;  // bytes of captured output
  std::string Error;       // left out of the line when empty
};

// One token estimate ("tokens.jsonl", created 0644).
struct TokenLog {
  WallTime Timestamp;
  std::string Method;
  int64_t DirectTokens = 0;
  int64_t CodeExecTokens = 0;
  double Reduction = 0;  // must be finite, or the record cannot be encoded
};

// One security event ("security.jsonl", created 0600: it names refused code).
struct SecurityEvent {
  WallTime Timestamp;
  std::string EventType;
  std::string Language;  // always written, also when empty
  std::string Details;
};

// SHA-256 of the bytes of `code`, as 64 lowercase hexadecimal digits.
std::string hashCode(std::string_view code);

// The byte length divided by 4, rounded down.
int64_t estimateTokens(std::string_view text);

// Append one record as one line to its log under $HOME/.local/state/tessgate,
// creating the directories (0755) and the file as needed; an existing file
// keeps its mode and content. Fails, creating nothing, when HOME is unset or
// empty or the record cannot be encoded; otherwise returns the failing system
// call's error. Nothing is cached: every call reads HOME and opens the file.
Status logExecution(const ExecutionLog& log);
Status logTokens(const TokenLog& log);
Status logSecurityEvent(const SecurityEvent& event);

// RFC 3339 in the process's local zone (TZ respected): seconds, then "." and
// the nanoseconds with trailing zeros removed unless they are zero, then "Z"
// for a zero offset or "+hh:mm"/"-hh:mm". Fails for a year outside 0..9999.
Result<std::string> formatTimestamp(WallTime t);

// The JSON object of each record, without the line feed that ends its line.
Result<std::string> encode(const ExecutionLog& log);
Result<std::string> encode(const TokenLog& log);
Result<std::string> encode(const SecurityEvent& event);

}  // namespace tessgate::audit
