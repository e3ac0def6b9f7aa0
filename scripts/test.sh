#!/usr/bin/env bash
# Builds tessgate and runs every test. Non-zero on any failure.
#   scripts/test.sh              normal build and ctest
#   scripts/test.sh --sanitize   also an ASan+UBSan build running all of ctest
#   scripts/test.sh --fuzz       also the libFuzzer targets, each for FUZZ_SECONDS (30)
#   scripts/test.sh --all        both (what CI runs)
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=0 fuzz=0
for arg in "$@"; do
  case "$arg" in
    --sanitize) sanitize=1 ;;
    --fuzz) fuzz=1 ;;
    --all) sanitize=1 fuzz=1 ;;
    *) echo "usage: scripts/test.sh [--sanitize] [--fuzz] [--all]" >&2; exit 2 ;;
  esac
done

scripts/deps.sh
jobs=$(nproc)
werror=OFF
[[ "${CI:-}" == "true" ]] && werror=ON
# In CI a machine without Landlock must fail the launcher tests, not skip them.
[[ "${CI:-}" == "true" ]] && export TESSGATE_MUST_SANDBOX=1

build() {  # build DIR CMAKE-ARGS...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DTESSGATE_WERROR=$werror "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

echo "== build (RelWithDebInfo)"
build build
echo "== ctest"
ctest --test-dir build --output-on-failure -j "$jobs"

if ((sanitize)); then
  echo "== build (ASan+UBSan)"
  build build-asan -DCMAKE_BUILD_TYPE=Debug -DTESSGATE_SANITIZE=ON -DTESSGATE_BENCH=OFF
  echo "== ctest (ASan+UBSan)"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs"
fi

if ((fuzz)); then
  echo "== build (libFuzzer, clang)"
  build build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSGATE_FUZZ=ON -DTESSGATE_BENCH=OFF \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
  seconds=${FUZZ_SECONDS:-30}
  # So that a finding comes with a readable stack.
  if symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer); then
    export ASAN_SYMBOLIZER_PATH=$symbolizer
  fi
  shopt -s nullglob
  for target in build-fuzz/fuzz-bin/*; do
    name=$(basename "$target")
    corpus=fuzz/${name%_fuzzer}/corpus
    work=$(mktemp -d)
    echo "== fuzz $name for ${seconds}s"
    "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/" "$work" "$corpus" 2>&1 | grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|==|SUMMARY|INFO: Seed)' || true
    if compgen -G "$work/crash-*" >/dev/null || compgen -G "$work/leak-*" >/dev/null || compgen -G "$work/timeout-*" >/dev/null; then
      echo "fuzz $name: finding in $work" >&2
      exit 1
    fi
    rm -rf "$work"
  done
fi
echo "== all tests passed"
