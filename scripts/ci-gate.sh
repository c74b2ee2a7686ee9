#!/usr/bin/env bash
# The release gate as a CI pipeline runs it: the rehearsal split into N
# shards on N runners, their JSON reports merged into one, the page drawn
# from the merged report, the JUnit published. Each step is one command of
# this script, so that a pipeline's jobs call it as they are:
#
#   ci-gate.sh shard K/N PATCH_DIR [OPTIONS...]   one runner of the matrix (K = 1..N)
#   ci-gate.sh merge                               the job after them all
#   ci-gate.sh local N PATCH_DIR [OPTIONS...]     all of it here: N shards at once, then merge
#
# OPTIONS are kest-rehearse's (--faults, --power-cuts, --allow-exit 23,
# --appliance FILE...), the same on every shard: the shards are parts of
# one rehearsal, and the merge refuses reports of different ones. --jobs
# may differ from runner to runner (each defaults to its own cores).
# Files go to $KEST_GATE_DIR (default gate-report): shard-K.json and
# shard-K.log from each shard, which the merge job collects as artifacts,
# then report.json, report.xml (JUnit, for the pipeline's test view) and
# report.html (the page, an artifact to open). kest-rehearse is the one on
# the path, or $KEST_REHEARSE.
#
# Exit status, what the pipeline gates on:
#   shard: kest-rehearse's own: 0 passed, 1 a case failed (the merge still
#     runs: let the job fail or pass on to the merge), 2 bad input, 130
#     interrupted.
#   merge, local: 0 the gate passed; 1 it failed (a case failed, did not run
#     or was interrupted: the reports say which); 2 the reports are not the
#     shards of one rehearsal, a shard is missing or cut short, or a shard
#     had bad input: the gate did not run whole, fix the pipeline.
set -euo pipefail
tool=${KEST_REHEARSE:-kest-rehearse}
dir=${KEST_GATE_DIR:-gate-report}

usage() {
  sed -n '7,9p' "$0" | sed 's/^# *//' >&2
  exit 2
}

shard() {
  local k=${1%/*} n=${1#*/}
  shift
  mkdir -p "$dir"
  local rc=0
  "$tool" "$@" --shard "$k/$n" --json "$dir/shard-$k.json" >"$dir/shard-$k.log" 2>&1 || rc=$?
  tail -n 1 "$dir/shard-$k.log"
  return "$rc"
}

merge() {
  local reports=("$dir"/shard-*.json)
  [ -f "${reports[0]}" ] || { echo "ci-gate: no shard reports in $dir" >&2; return 2; }
  local rc=0
  "$tool" merge "${reports[@]}" --json "$dir/report.json" --junit "$dir/report.xml" || rc=$?
  if ((rc == 2)); then
    return 2
  fi
  # The page from the merged report alone, as a later job or a person
  # draws it again from the artifact.
  "$tool" render "$dir/report.json" --html "$dir/report.html" || return 2
  echo "ci-gate: $dir/report.json, $dir/report.xml (JUnit), $dir/report.html"
  return "$rc"
}

local_run() {
  local n=$1
  shift
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || usage
  rm -f "$dir"/shard-*.json "$dir"/shard-*.log
  local pids=() k
  for ((k = 1; k <= n; k++)); do
    shard "$k/$n" "$@" &
    pids+=($!)
  done
  local worst=0 rc
  for k in "${!pids[@]}"; do
    rc=0
    wait "${pids[$k]}" || rc=$?
    # A case that failed is the merge's to report; anything else means
    # the shard did not rehearse its part.
    if ((rc != 0 && rc != 1)); then
      echo "ci-gate: shard $((k + 1))/$n ended with $rc (see $dir/shard-$((k + 1)).log)" >&2
      worst=2
    fi
  done
  ((worst == 0)) || return "$worst"
  merge
}

case "${1:-}" in
shard)
  [ $# -ge 3 ] && [[ "$2" =~ ^[0-9]+/[0-9]+$ ]] || usage
  shift
  shard "$@"
  ;;
merge)
  [ $# -eq 1 ] || usage
  merge
  ;;
local)
  [ $# -ge 3 ] || usage
  shift
  local_run "$@"
  ;;
*) usage ;;
esac
