#!/usr/bin/env bash
# Sets up, builds and runs the whole suite three times: a normal build, an
# aarch64 cross build run under qemu user-mode emulation, then an
# AddressSanitizer + UndefinedBehaviorSanitizer build with clang, whose fuzz
# targets also get a short libFuzzer run each. The last two build only what
# runs on the appliance (KEST_APPLIANCE_ONLY); the normal build's test
# program drives their updaters through every appliance scenario. The
# power-cut sweep (label "sweep": every kind of file-system change and flash
# request of three upgrade runs, each cut and run again) runs in the normal
# build only; so does a smoke run of every benchmark (a few iterations, no
# figure judged).
# Ends with a table of each stage's wall and CPU time (what it and every
# program it started used), also when a stage fails.
# Needs root (the sandbox tests use private mount namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."
FUZZ_SECONDS=${FUZZ_SECONDS:-15}
jobs=$(nproc)
# Tests run twice as many at once as there are cores, and four more: many
# of them wait (on their children, a peer's reply, a full process table's
# retries, the loop devices' I/O), and one per core left the cores a third
# idle. The four are for the few that wait nearly all their time (a full
# process table's run takes a minute): at twice the cores alone they held
# half of a two-core machine's slots, and the stages of tests took 9% to
# 16% longer (two cores: 8 at once against 4, the native tests 203 s
# against 185 s, the sanitized ones 82 s against 69 s).
export KEST_TEST_JOBS=${KEST_TEST_JOBS:-$((jobs * 2 + 4))}

stage_rows=()
suite_start=$(date +%s.%N)

cpu_file=$(mktemp -p "$PWD" .suite-cpu.XXXXXX)
# cpu_now: CPU seconds (user + system) of this shell's finished children so
# far, into $cpu. The builtin runs in this shell itself (a command
# substitution would report the subshell's children instead).
cpu_now() {
  times >"$cpu_file"
  cpu=$(awk 'NR == 2 {
    s = 0
    for (i = 1; i <= NF; i++) {
      split($i, ms, "m"); sub("s", "", ms[2]); s += ms[1] * 60 + ms[2]
    }
    printf "%.1f", s
  }' "$cpu_file")
}

minus() {
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", a - b }'
}

# The cores this suite may use (its affinity, what nproc counts).
cores=$(awk '/^Cpus_allowed_list/ { print $2 }' /proc/self/status)
# busy_now: the busy and the total time of those cores so far, from
# /proc/stat, into $busy. Unlike the CPU column it counts the kernel's own
# work for the tests (the loop devices' I/O runs in kernel threads), and
# whatever else runs on those cores.
busy_now() {
  busy=$(awk -v list="$cores" '
    BEGIN {
      n = split(list, ranges, ",")
      for (i = 1; i <= n; i++) {
        if (split(ranges[i], r, "-") == 1) r[2] = r[1]
        for (c = r[1]; c <= r[2]; c++) mine["cpu" c] = 1
      }
    }
    $1 in mine { b += $2 + $3 + $4 + $7 + $8; t += $2 + $3 + $4 + $5 + $6 + $7 + $8 }
    END { print b, t }' /proc/stat)
}
# busy_share B0 T0 B1 T1: how busy the cores were between two readings.
busy_share() {
  awk -v b="$(($3 - $1))" -v t="$(($4 - $2))" 'BEGIN { printf "%.0f%%", (t > 0 ? 100 * b / t : 0) }'
}
busy_now
suite_busy=$busy

print_stages() {
  local end
  end=$(date +%s.%N)
  cpu_now
  busy_now
  rm -f "$cpu_file"
  echo
  echo "=== stage times (wall and CPU seconds, CPU of every core counted; how busy the $jobs cores were)"
  printf '%-34s %9s %9s %6s\n' stage wall cpu busy
  local row
  for row in "${stage_rows[@]}"; do
    printf '%s\n' "$row"
  done
  # shellcheck disable=SC2086 # two numbers each
  printf '%-34s %9.1f %9s %6s\n' "whole suite" "$(minus "$end" "$suite_start")" "$cpu" \
    "$(busy_share $suite_busy $busy)"
}
trap print_stages EXIT

# stage_row NAME T0 C0 T1 C1 RC B0 B1: the table's row of a stage (B0 and
# B1 each a busy_now reading of two numbers, word-split).
stage_row() {
  # shellcheck disable=SC2086
  printf '%-34s %9.1f %9.1f %6s%s' "$1" "$(minus "$4" "$2")" "$(minus "$5" "$3")" "$(busy_share $7 $8)" \
    "$([ "$6" -eq 0 ] || echo "  FAILED ($6)")"
}

# stage NAME COMMAND...: runs the command as one timed stage.
stage() {
  local name=$1
  shift
  echo "=== $name"
  local t0 c0 b0 t1 c1 b1 rc=0
  t0=$(date +%s.%N)
  cpu_now
  c0=$cpu
  busy_now
  b0=$busy
  ("$@") || rc=$?
  t1=$(date +%s.%N)
  cpu_now
  c1=$cpu
  busy_now
  b1=$busy
  stage_rows+=("$(stage_row "$name" "$t0" "$c0" "$t1" "$c1" "$rc" "$b0" "$b1")")
  return "$rc"
}

fuzz_one() {
  local target=$1 name corpus
  name=$(basename "$target")
  # The scratch copy lives in the build tree: nothing of the suite's goes
  # to the machine's /tmp.
  corpus=$(mktemp -d -p build-asan fuzz-corpus.XXXXXX)
  cp fuzz/corpus/"${name#fuzz_}"/* "$corpus"/
  if ! "$target" -max_total_time="$FUZZ_SECONDS" -max_len=4096 -print_final_stats=0 "$corpus" \
       >"$corpus.log" 2>&1; then
    tail -n 40 "$corpus.log"
    echo "fuzz target $name failed"
    rm -rf "$corpus" "$corpus.log"
    return 1
  fi
  echo "$name: $(find "$corpus" -type f | wc -l) corpus entries after the run"
  rm -rf "$corpus" "$corpus.log"
}

# Each target runs on one core: as many at once as there are cores.
fuzz_all() {
  local failed=0 running=0 target
  for target in build-asan/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    fuzz_one "$target" &
    running=$((running + 1))
    if ((running >= jobs)); then
      wait -n || failed=1
      running=$((running - 1))
    fi
  done
  while ((running > 0)); do
    wait -n || failed=1
    running=$((running - 1))
  done
  return "$failed"
}

native_tests() {
  cd build && ctest --output-on-failure -j "$KEST_TEST_JOBS"
}

# The sanitized build runs its unit, in-process and corpus tests itself; the
# appliance scenarios (sandbox tests, rehearsals) run from the normal build
# against its sanitized updater and its sanitized kest-rehearse.
asan_tests() {
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  (cd build-asan && ctest --output-on-failure -j "$KEST_TEST_JOBS" -LE sweep)
  (cd build && KEST_APPLIANCE_BUILD=$PWD/../build-asan ctest --output-on-failure -j "$KEST_TEST_JOBS" -L appliance)
}

# The aarch64 tree, cross-built as Release (the suite's tree of that type):
# the updater and what it loads and starts, the library's and the
# in-process tests. scripts/aarch64.sh installs the cross toolchain and
# registers the binfmt_misc entry it needs.
aarch64_build() {
  scripts/aarch64.sh --no-tests build-aarch64 build
}
# Under qemu the aarch64 tree's own tests; then this build's appliance
# scenarios (the sandbox tests and rehearsals, an aarch64 rehearsal with a
# planted fault among them) drive the aarch64 updater.
aarch64_tests() {
  scripts/aarch64.sh --tests-only build-aarch64 build
}

# The stages run one after the other: built beside the tests (at the lowest
# priority), the other trees slowed the tests by more than their own time.
stage "setup" scripts/setup.sh
stage "normal build" scripts/build.sh build
stage "normal tests (with the sweep)" native_tests
stage "aarch64 build" aarch64_build
stage "aarch64 tests (qemu)" aarch64_tests
stage "sanitizer build (ASan + UBSan)" env CC=clang CXX=clang++ scripts/build.sh build-asan -DKEST_SANITIZE=ON \
  -DKEST_FUZZ=ON -DKEST_BENCH=OFF -DKEST_APPLIANCE_ONLY=ON -DCMAKE_BUILD_TYPE=Debug
stage "sanitizer tests" asan_tests
stage "fuzzing, ${FUZZ_SECONDS}s per target" fuzz_all
echo "all suites passed"
