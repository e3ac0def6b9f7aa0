// What the launcher adds to one sandboxed run: `landrun --rox ... -- bash -c
// true` against `bash -c true` started directly, measured in the same run.
// LANDRUN_BENCH_BINARY names another launcher build to compare (for example
// one linked dynamically).
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

extern "C" char** environ;

std::vector<std::string> landrunArgv() {
  const char* override = std::getenv("LANDRUN_BENCH_BINARY");
  std::vector<std::string> argv = {override != nullptr ? override : LANDRUN_PATH};
  for (const char* d : {"/usr", "/bin", "/lib", "/lib64"}) {
    struct stat st;
    if (::stat(d, &st) == 0) argv.insert(argv.end(), {"--rox", d});
  }
  argv.insert(argv.end(), {"--rw", "/dev/null", "--env", "PATH", "--", "bash", "-c", "true"});
  return argv;
}

const std::vector<std::string> kDirect = {"/bin/bash", "-c", "true"};

// Starts argv with stdout and stderr on /dev/null and waits for it. Returns
// false when it could not start or did not exit with 0.
bool runOnce(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0) {
  }
  return WIFEXITED(ws) && WEXITSTATUS(ws) == 0;
}

void run(benchmark::State& state, const std::vector<std::string>& argv) {
  for (auto _ : state) {
    if (!runOnce(argv)) {
      state.SkipWithError(("failed: " + argv[0]).c_str());
      return;
    }
  }
}

void BM_DirectBashTrue(benchmark::State& state) { run(state, kDirect); }
void BM_LandrunBashTrue(benchmark::State& state) { run(state, landrunArgv()); }

// Both, alternating, so that drift in the machine's load hits both alike;
// the counters give the mean of each and their ratio.
void BM_LandrunOverDirect(benchmark::State& state) {
  const std::vector<std::string> sandboxed = landrunArgv();
  using Clock = std::chrono::steady_clock;
  Clock::duration direct{}, landrun{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const bool a = runOnce(kDirect);
    const auto t1 = Clock::now();
    const bool b = runOnce(sandboxed);
    const auto t2 = Clock::now();
    if (!a || !b) {
      state.SkipWithError("a run failed");
      return;
    }
    direct += t1 - t0;
    landrun += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  const double directUs = std::chrono::duration<double, std::micro>(direct).count() / n;
  const double landrunUs = std::chrono::duration<double, std::micro>(landrun).count() / n;
  state.counters["direct_us"] = directUs;
  state.counters["landrun_us"] = landrunUs;
  state.counters["ratio"] = landrunUs / directUs;
}

BENCHMARK(BM_DirectBashTrue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LandrunBashTrue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LandrunOverDirect)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
