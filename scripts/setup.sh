#!/usr/bin/env bash
# Installs what the build, the tests, the fuzzers and the benchmarks need.
# Safe to run again: packages already present are not fetched.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  clang libclang-rt-dev            # libFuzzer and the sanitizer runtimes
  libjson-c-dev libsodium-dev libicu-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xz-utils util-linux coreutils e2fsprogs
  jq                               # runs the cluster message handler branches in the tests
  python3 python3-jsonschema       # reads kest-rehearse's reports back as a CI would
  chromium                         # loads kest-rehearse's page headless, as a release engineer's browser would
  dpkg-dev lintian man-db          # the Debian package: its dependencies, Debian's checks of it, its manual page
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
