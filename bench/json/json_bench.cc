// Speed of the JSON writer and reader on the texts the server handles: a
// request line near the line limit and a tool result at the output cap, as
// plain ASCII text and as control bytes (the worst case of escaping). Each
// run times a memcpy of the same bytes in the same iterations; the counter
// x_memcpy is the operation's time divided by that copy's time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>

#include "json/message.h"
#include "json/write.h"
#include "mcp/reply.h"

namespace tessgate::json {
namespace {

enum class Text { kAscii, kControl };

// ASCII: words and spaces in lines of about 70 bytes, as program output
// looks. Control: every byte below 0x20 in turn, most of which take six
// bytes once escaped.
std::string makeText(Text kind, size_t size) {
  std::string s;
  s.reserve(size);
  static constexpr std::string_view kWords[] = {"total ", "drwxr-xr-x ", "2 ", "root ",
                                                "4096 ", "Dec ", "21 ", "09:03 ", "src/",
                                                "main.cc ", "-rw-r--r-- ", "README.md "};
  size_t word = 0;
  size_t column = 0;
  while (s.size() < size) {
    if (kind == Text::kControl) {
      s += static_cast<char>(s.size() % 0x20);
      continue;
    }
    const std::string_view w = kWords[word++ % std::size(kWords)];
    s += w;
    column += w.size();
    if (column > 70) {
      s += '\n';
      column = 0;
    }
  }
  s.resize(size);
  return s;
}

std::string toolCallLine(const std::string& code) {
  std::string line =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"execute_code",)"
      R"("arguments":{"code":)";
  appendString(line, code);
  line += "}}}";
  return line;
}

using Clock = std::chrono::steady_clock;

// Takes the lines that would go to the client and keeps only their size.
class LineCounter final : public mcp::Sink {
 public:
  void send(std::string_view message) override { bytes += message.size(); }
  void diag(std::string_view) override {}
  size_t bytes = 0;
};

// Times `op` against a memcpy of `baseline`, both in every iteration.
template <typename Op>
void againstMemcpy(benchmark::State& state, const std::string& baseline, Op op) {
  std::string copy(baseline.size(), '\0');
  double opSeconds = 0;
  double copySeconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::memcpy(copy.data(), baseline.data(), baseline.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
    const auto t1 = Clock::now();
    op();
    const auto t2 = Clock::now();
    const double seconds = std::chrono::duration<double>(t2 - t1).count();
    copySeconds += std::chrono::duration<double>(t1 - t0).count();
    opSeconds += seconds;
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * baseline.size()));
  state.counters["x_memcpy"] = opSeconds / copySeconds;
}

// The escaping writer alone, into a buffer that is reused.
void BM_WriteString(benchmark::State& state, Text kind, size_t size) {
  const std::string text = makeText(kind, size);
  std::string out;
  againstMemcpy(state, text, [&] {
    out.clear();
    appendString(out, text);
    benchmark::DoNotOptimize(out.data());
  });
}

// A whole tool-call result line as the server sends it, in a fresh string.
void BM_WriteToolResult(benchmark::State& state, Text kind, size_t size) {
  const std::string text = makeText(kind, size);
  const Value id(1);
  LineCounter sink;
  againstMemcpy(state, text, [&] { mcp::sendToolResult(sink, id, text); });
  if (sink.bytes == 0) state.SkipWithError("nothing sent");
}

// A tools/call line read as the server reads it: the request, then its params.
void BM_ReadToolCall(benchmark::State& state, Text kind, size_t size) {
  const std::string line = toolCallLine(makeText(kind, size));
  againstMemcpy(state, line, [&] {
    Result<MCPRequest> request = readRequest(line);
    if (!request) state.SkipWithError(request.error().message.c_str());
    Result<ToolCallParams> params = readToolCallParams(request->Params);
    if (!params) state.SkipWithError(params.error().message.c_str());
    benchmark::DoNotOptimize(params->Arguments);
  });
}

constexpr size_t kRequestLine = 64 << 10;
constexpr size_t kToolResult = 10 << 20;

BENCHMARK_CAPTURE(BM_WriteString, ascii_64KiB, Text::kAscii, kRequestLine)->UseManualTime();
BENCHMARK_CAPTURE(BM_WriteString, ascii_10MiB, Text::kAscii, kToolResult)->UseManualTime();
BENCHMARK_CAPTURE(BM_WriteString, control_10MiB, Text::kControl, kToolResult)->UseManualTime();
BENCHMARK_CAPTURE(BM_WriteToolResult, ascii_64KiB, Text::kAscii, kRequestLine)->UseManualTime();
BENCHMARK_CAPTURE(BM_WriteToolResult, ascii_10MiB, Text::kAscii, kToolResult)->UseManualTime();
BENCHMARK_CAPTURE(BM_WriteToolResult, control_10MiB, Text::kControl, kToolResult)->UseManualTime();
BENCHMARK_CAPTURE(BM_ReadToolCall, ascii_64KiB, Text::kAscii, kRequestLine)->UseManualTime();
BENCHMARK_CAPTURE(BM_ReadToolCall, ascii_10MiB, Text::kAscii, kToolResult)->UseManualTime();
BENCHMARK_CAPTURE(BM_ReadToolCall, control_10MiB, Text::kControl, kToolResult)->UseManualTime();

}  // namespace
}  // namespace tessgate::json

BENCHMARK_MAIN();
