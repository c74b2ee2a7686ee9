#!/usr/bin/env bash
# Sets up, builds, and runs the updater on a simulated appliance (needs root:
# the appliance lives in a private mount namespace).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# Only what the demo runs: the updater, the simulated appliance and
# kest-rehearse (the whole suite is scripts/test.sh).
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target kest-demo
exec build/sim/kest-demo
