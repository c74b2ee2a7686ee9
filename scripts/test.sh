#!/usr/bin/env bash
# Sets up, builds and runs the whole suite three times: a normal build, an
# aarch64 cross build run under qemu user-mode emulation, then an
# AddressSanitizer + UndefinedBehaviorSanitizer build with clang, whose fuzz
# targets also get a short libFuzzer run each. The power-cut sweep (label
# "sweep": every kind of file-system change and flash request of three
# upgrade runs, each cut and run again) runs in the normal build only.
# Needs root (the sandbox tests use private mount namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."
FUZZ_SECONDS=${FUZZ_SECONDS:-15}
jobs=$(nproc)

scripts/setup.sh

echo "=== normal build"
scripts/build.sh build
(cd build && ctest --output-on-failure -j "$jobs")

echo "=== aarch64 build (the appliance's), whole suite under qemu user-mode emulation"
# Cross-built without the benchmarks; scripts/aarch64.sh installs the cross
# toolchain and registers the binfmt_misc entry it needs.
scripts/aarch64.sh build-aarch64

echo "=== sanitizer build (ASan + UBSan)"
CC=clang CXX=clang++ scripts/build.sh build-asan -DKEST_SANITIZE=ON -DKEST_FUZZ=ON -DKEST_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=Debug
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest --output-on-failure -j "$jobs" -LE sweep)

echo "=== fuzzing, ${FUZZ_SECONDS}s per target"
for target in build-asan/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus=$(mktemp -d)
  cp fuzz/corpus/"${name#fuzz_}"/* "$corpus"/
  if ! "$target" -max_total_time="$FUZZ_SECONDS" -max_len=4096 -print_final_stats=0 "$corpus" \
       >"$corpus.log" 2>&1; then
    tail -n 40 "$corpus.log"
    echo "fuzz target $name failed"
    exit 1
  fi
  echo "$name: $(grep -c . <(ls "$corpus")) corpus entries after the run"
  rm -rf "$corpus" "$corpus.log"
done
echo "all suites passed"
