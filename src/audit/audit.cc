/*
 * Encodes audit records as JSON text and appends each as one line to its log, and computes the
 * fingerprint, token estimate and time stamp used alongside them. Each log function passes the
 * result of its encode overload straight to appendLine, so a failed time stamp or number travels
 * there as an error and stops the write. The encoders share formatTimestamp and the json helpers.
 * Failures come back as Status or Result, except in hashCode, which aborts the process. No state
 * outlives a call.
 */
#include "audit/audit.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/diag.h"
#include "base/env.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/path.h"
#include "json/write.h"

namespace tessgate::audit {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The width is a minimum, filled with zeros: 1 at width 2 gives "01", while a longer value is
// written in full. The buffer holds any 64-bit long, sign and terminator included.
void appendDigits(std::string& out, long value, int width) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%0*ld", width, value);
  out += buf;
}

// The one append procedure of the three logs. The line is encoded before
// anything is touched, so a record that cannot be encoded leaves no empty file.
Status appendLine(const char* fileName, mode_t createMode, Result<std::string> line) {
  if (!line) return std::unexpected(line.error());
  const std::string home = envOrEmpty("HOME");
  if (home.empty()) return fail("HOME is not set");
  const std::string logDir = joinPath({home, ".local", "state", "tessgate"});
  if (Status made = makeDirs(logDir, 0755); !made) return made;
  const std::string logFile = joinPath({logDir, fileName});
  // The mode counts only when O_CREAT makes the file, and the umask can narrow it. O_APPEND moves
  // to the current end as part of each write, so lines of other appenders are not overwritten.
  UniqueFd fd(::open(logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, createMode));
  if (!fd) return std::unexpected(errnoError("open", logFile, errno));
  *line += '\n';
  // A single write keeps the line whole against other appenders; a retry
  // after a partial write could land behind someone else's line.
  ssize_t n;
  // EINTR means nothing was written yet, so trying again cannot duplicate part of the line.
  do {
    n = ::write(fd.get(), line->data(), line->size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(errnoError("write", logFile, errno));
  if (static_cast<size_t>(n) != line->size()) {
    return fail("write " + logFile + ": short write of " + std::to_string(n) + " of " +
                std::to_string(line->size()) + " bytes");
  }
  return {};
}

}  // namespace

std::string hashCode(std::string_view code) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(code.data(), code.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    // Only an allocation failure inside OpenSSL gets here; a wrong fingerprint
    // in the audit trail would be worse than stopping.
    diag("SHA-256 failed");
    std::abort();
  }
  std::string hex;
  hex.reserve(2 * size);
  // The high half of each byte goes first: 0xba becomes "ba". SHA-256 fills 32 bytes, hence 64
  // digits.
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

int64_t estimateTokens(std::string_view text) { return static_cast<int64_t>(text.size() / 4); }

Result<std::string> formatTimestamp(WallTime t) {
  using namespace std::chrono;
  // floor, not a cast: an instant before 1970 still gets a fraction in [0, 1 s).
  const auto secs = floor<seconds>(t);
  // For 500 ms before the epoch, secs is -1 s and nanos is 500000000, which prints below as ".5".
  const int64_t nanos = duration_cast<nanoseconds>(t - secs).count();
  const time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm tm;
  if (::localtime_r(&tt, &tm) == nullptr) return fail("time stamp out of range");
  const long year = static_cast<long>(tm.tm_year) + 1900;
  // Outside this range appendDigits would write a fifth digit or a minus sign and break the
  // four-digit year.
  if (year < 0 || year > 9999) {
    return fail("time stamp year " + std::to_string(year) + " outside 0 to 9999");
  }
  std::string out;
  // The longest form has 35 characters: 19 up to the seconds, 10 for the fraction and 6 for the
  // offset.
  out.reserve(35);
  appendDigits(out, year, 4);
  out += '-';
  appendDigits(out, tm.tm_mon + 1, 2);
  out += '-';
  appendDigits(out, tm.tm_mday, 2);
  out += 'T';
  appendDigits(out, tm.tm_hour, 2);
  out += ':';
  appendDigits(out, tm.tm_min, 2);
  out += ':';
  appendDigits(out, tm.tm_sec, 2);
  if (nanos != 0) {
    std::string frac;
    // Padding to nine digits before trimming keeps the place value: 120 ms becomes "120000000",
    // then "12", while 1 ns stays "000000001". Since nanos is not zero, a digit is left after
    // trimming.
    appendDigits(frac, static_cast<long>(nanos), 9);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  const long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    // Old local-mean-time zones have offsets with seconds; the form has none.
    const long abs = offset < 0 ? -offset : offset;
    out += offset < 0 ? '-' : '+';
    // The sign is already out, so both parts divide a positive number: 12600 s gives 12600 / 3600
    // = 3 and 210 % 60 = 30, written "03:30".
    appendDigits(out, abs / 3600, 2);
    out += ':';
    appendDigits(out, abs / 60 % 60, 2);
  }
  return out;
}

Result<std::string> encode(const ExecutionLog& log) {
  Result<std::string> ts = formatTimestamp(log.Timestamp);
  if (!ts) return ts;
  std::string out = "{\"timestamp\":";
  json::appendString(out, *ts);
  out += ",\"code_hash\":";
  json::appendString(out, log.CodeHash);
  out += ",\"language\":";
  json::appendString(out, log.Language);
  out += ",\"duration\":";
  json::appendInt(out, log.Duration);
  out += log.Success ? ",\"success\":true" : ",\"success\":false";
  out += ",\"output_size\":";
  json::appendInt(out, log.OutputSize);
  if (!log.Error.empty()) {
    out += ",\"error\":";
    json::appendString(out, log.Error);
  }
  out += '}';
  return out;
}

Result<std::string> encode(const TokenLog& log) {
  Result<std::string> ts = formatTimestamp(log.Timestamp);
  if (!ts) return ts;
  std::string out = "{\"timestamp\":";
  json::appendString(out, *ts);
  out += ",\"method\":";
  json::appendString(out, log.Method);
  out += ",\"direct_tokens\":";
  json::appendInt(out, log.DirectTokens);
  out += ",\"code_exec_tokens\":";
  json::appendInt(out, log.CodeExecTokens);
  out += ",\"reduction_percent\":";
  // JSON has no form for NaN or infinity. Failing here drops the half-built text, so no caller
  // sees it.
  if (!json::appendDouble(out, log.Reduction)) {
    return fail("reduction_percent is not a finite number");
  }
  out += '}';
  return out;
}

Result<std::string> encode(const SecurityEvent& event) {
  Result<std::string> ts = formatTimestamp(event.Timestamp);
  if (!ts) return ts;
  std::string out = "{\"timestamp\":";
  json::appendString(out, *ts);
  out += ",\"event_type\":";
  json::appendString(out, event.EventType);
  out += ",\"language\":";
  json::appendString(out, event.Language);
  out += ",\"details\":";
  json::appendString(out, event.Details);
  out += '}';
  return out;
}

Status logExecution(const ExecutionLog& log) {
  return appendLine("executions.jsonl", 0644, encode(log));
}

Status logTokens(const TokenLog& log) { return appendLine("tokens.jsonl", 0644, encode(log)); }

Status logSecurityEvent(const SecurityEvent& event) {
  return appendLine("security.jsonl", 0600, encode(event));
}

}  // namespace tessgate::audit
