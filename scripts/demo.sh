#!/usr/bin/env bash
# Sets up, builds, and runs the updater on a simulated appliance (needs root:
# the appliance lives in a private mount namespace).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build
exec build/tests/kest-demo
