#!/usr/bin/env bash
# Makes doc/rehearsal-page.png, the README's picture of kest-rehearse's page,
# from the demo's own rehearsal (scripts/demo.sh's), at a desktop's width
# and at a phone's, with Debian's chromium headless. Needs root, as the
# demo does.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target kest-demo
out=$(realpath "$(mktemp -d -p build page-shot.XXXXXX)")
trap 'rm -rf "$out"' EXIT
build/sim/kest-demo "$out" >"$out/demo.log"
flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
       --disable-component-update --disable-sync --hide-scrollbars "--user-data-dir=$out/profile")
# Chromium refuses to start as root with its own sandbox on.
[ "$(id -u)" -ne 0 ] || flags+=(--no-sandbox)
chromium "${flags[@]}" --window-size=1400,1000 --screenshot="$PWD/doc/rehearsal-page.png" "file://$out/page.html" 2>/dev/null
chromium "${flags[@]}" --window-size=390,844 --screenshot="$PWD/doc/rehearsal-page-phone.png" "file://$out/page.html" 2>/dev/null
ls -l doc/rehearsal-page.png doc/rehearsal-page-phone.png
