// Throughput of screening harmless snippets of growing size. The patterns run
// in linear time, so the cost per byte at 1 MiB should stay close to that at
// 1 KiB; the ratio of the two, measured in this run, is printed at the end.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "screen/screen.h"

namespace {

using tessgate::screen::Screener;

// Everyday shell with upper case, non-ASCII text and every kind of white
// space, none of it refused.
std::string harmless(size_t size) {
  static const std::string chunk =
      "for f in *.TXT; do\n"
      "\techo \"$f\" | tr a-z A-Z >> build/Out.log\r\n"
      "done\n"
      "# \xc3\x9c" "bersicht \xe2\x80\x94 \xce\x94 \xe2\x84\xaa\n"
      "ls -la ./build && rm -rf build/tmp\f\n"
      "grep -n 'TODO' src/*.cc | sort | uniq -c   \n";
  std::string out;
  while (out.size() < size) out += chunk;
  out.resize(size);
  return out;
}

void BM_ValidateCode(benchmark::State& state) {
  const std::string code = harmless(static_cast<size_t>(state.range(0)));
  Screener screener;
  if (!screener.validateCode(code)) {
    state.SkipWithError("the benchmark snippet was refused");
    return;
  }
  for (auto _ : state) {
    tessgate::Status s = screener.validateCode(code);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ValidateCode)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);

// The lower-casing and white-space pass alone, to show its share of the whole.
void BM_Normalize(benchmark::State& state) {
  const std::string code = harmless(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tessgate::screen::normalize(code));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Normalize)->Arg(1 << 10)->Arg(1 << 20);

// Prints as usual and keeps the seconds per byte of each size.
class Recorder : public benchmark::ConsoleReporter {
 public:
  // Colour only on a terminal, so that saved output stays plain text.
  Recorder() : ConsoleReporter(::isatty(1) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      const double bytes = std::stod(run.run_name.args);
      secondsPerByte[{run.run_name.function_name, static_cast<int64_t>(bytes)}] =
          run.real_accumulated_time / static_cast<double>(run.iterations) / bytes;
    }
  }
  // keyed by benchmark function and size in bytes
  std::map<std::pair<std::string, int64_t>, double> secondsPerByte;

  double get(const std::string& function, int64_t size) const {
    const auto it = secondsPerByte.find({function, size});
    return it == secondsPerByte.end() ? 0 : it->second;
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tessgate::screen::startup();
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();
  const double small = recorder.get("BM_ValidateCode", 1 << 10);
  const double large = recorder.get("BM_ValidateCode", 1 << 20);
  const double normalizeLarge = recorder.get("BM_Normalize", 1 << 20);
  if (small > 0 && large > 0) {
    std::printf("validateCode per-byte cost, 1 MiB / 1 KiB: %.2f (1.00 is perfectly linear)\n",
                large / small);
  }
  if (large > 0 && normalizeLarge > 0) {
    std::printf("normalize / validateCode per-byte cost at 1 MiB: %.2f\n", normalizeLarge / large);
  }
  return 0;
}
