#!/usr/bin/env bash
# Builds for the appliance's 64-bit ARM (aarch64-linux-gnu) with Debian's
# cross compiler and the arm64 multiarch libraries, and runs the suite
# against it: the library's and the in-process tests under qemu user-mode
# emulation, then the appliance scenarios (the sandbox tests and the
# rehearsals, which drive the updater binary) from the host's build against
# the aarch64 updater, run under emulation with the aarch64 flash simulation
# and power-cut library; the stand-ins for the appliance's tools (dd, the
# checksum tool) are the host's there. Needs root: it installs packages,
# registers the binfmt_misc entry, and the sandbox tests use private mount
# namespaces.
# Usage: aarch64.sh [--build-only | --no-tests | --tests-only] [build dir] [host build dir]
#   (defaults build-aarch64 and build; the host build is made when missing)
# --no-tests builds the whole aarch64 tree and stops; --tests-only runs the
# tests of a tree built so (the suite times the two apart).
# --build-only installs the cross toolchain, registers the emulation and
# builds only the appliance's updater (<build dir>/updater/updater) and what
# kest-rehearse needs to run an aarch64 updater: the aarch64 flash
# simulation and power-cut library (<build dir>/sim/) and the target's dd
# (<build dir>/target-tools/dd), with the planted faults' library
# (<build dir>/sim/libkestplant.so).
set -euo pipefail
cd "$(dirname "$0")/.."
build_only=0
run_tests=1
build_tree=1
case "${1:-}" in
--build-only) build_only=1 ;;
--no-tests) run_tests=0 ;;
--tests-only) build_tree=0 ;;
esac
[[ "${1:-}" == --* ]] && shift
dir=${1:-build-aarch64}
host=${2:-build}
jobs=$(nproc)
# Tests at once (scripts/test.sh sets it): most of their time they wait.
test_jobs=${KEST_TEST_JOBS:-$((jobs * 2 + 4))}

die() {
  echo "aarch64: $*" >&2
  exit 1
}

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

echo "--- packages"
packages=(
  cmake ninja-build pkg-config
  g++-aarch64-linux-gnu qemu-user-static binfmt-support
  libc6:arm64 libstdc++6:arm64
  libjson-c-dev:arm64 libsodium-dev:arm64 libicu-dev:arm64 zlib1g-dev:arm64
  libgtest-dev:arm64 libgmock-dev:arm64
)
update=0
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $sudo dpkg --add-architecture arm64
  update=1
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  update=1
fi
if ((update)); then
  $sudo apt-get update -qq
fi
if ((${#missing[@]})); then
  echo "aarch64: installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=600 "${missing[@]}"
fi

echo "--- binfmt_misc entry for aarch64"
# The F flag makes the kernel open the emulator once, when the entry is
# registered, so aarch64 programs start in any root they run in (the
# sandbox's chroot, a mount namespace) whether the emulator's path exists
# there or not.
binfmt=/proc/sys/fs/binfmt_misc
if ! mountpoint -q "$binfmt"; then
  $sudo mount -t binfmt_misc binfmt_misc "$binfmt" || die "cannot mount $binfmt"
fi
entry=$binfmt/qemu-aarch64
if [ -e "$entry" ] && ! grep -Eq '^flags: [A-Z]*F' "$entry"; then
  echo "aarch64: $entry was registered without the F flag; registering it again"
  echo -1 | $sudo tee "$entry" >/dev/null
fi
$sudo update-binfmts --enable qemu-aarch64 2>&1 | grep -v "already enabled" || true
[ -r "$entry" ] || die "no binfmt_misc entry $entry after update-binfmts --enable qemu-aarch64"
if [ "$(head -n 1 "$entry")" != enabled ]; then
  cat "$entry" >&2
  die "the binfmt_misc entry for aarch64 is not enabled"
fi
if ! grep -Eq '^flags: [A-Z]*F' "$entry"; then
  cat "$entry" >&2
  die "the binfmt_misc entry for aarch64 lacks the F (fix binary) flag"
fi

echo "--- target tools"
# The programs the updater starts on a flash device must be aarch64 ones,
# able to load the aarch64 flash simulation the sandbox preloads. dd comes
# out of the arm64 coreutils package, unpacked only: installing
# coreutils:arm64 would replace the host's coreutils.
tools=$PWD/$dir/target-tools
if [ ! -x "$tools/dd" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  download() { (cd "$work" && apt-get download -q -o APT::Sandbox::User=root coreutils:arm64 >/dev/null); }
  download || { $sudo apt-get update -qq && download; }
  dpkg -x "$work"/coreutils_*_arm64.deb "$work/root"
  dd=$(find "$work/root" -path '*/bin/dd' -type f | head -n 1)
  [ -n "$dd" ] || die "no dd in coreutils:arm64"
  install -D -m 0755 "$dd" "$tools/dd"
fi
aarch64-linux-gnu-readelf -h "$tools/dd" | grep -q 'Machine: *AArch64' || die "$tools/dd is not an aarch64 program"
# Started directly, through the binfmt_misc entry: the proof that it works.
"$tools/dd" --version | head -n 1 | grep -q coreutils || die "$tools/dd does not run through binfmt_misc"

# A Release build, as a packager builds the appliance's updater: the suite's
# one tree of that type, so that every build type a user may pick keeps
# building (GCC warns of other things at -O3).
configure() {
  cmake -S . -B "$dir" -G Ninja --toolchain cmake/aarch64-linux-gnu.cmake -DCMAKE_BUILD_TYPE=Release \
    -DKEST_BENCH=OFF -DKEST_APPLIANCE_ONLY=ON -DKEST_TARGET_TOOLS="$tools" >/dev/null
}

if ((build_only)); then
  configure
  cmake --build "$dir" --parallel "$jobs" --target updater kestmtdsim kestcut kestplant
  echo "aarch64: the appliance's updater is $dir/updater/updater"
  echo "aarch64: kest-rehearse runs aarch64 updaters with $dir/sim/libkestmtdsim.so, $dir/sim/libkestcut.so and $tools/dd"
  echo "aarch64: and plants its self-test's faults with $dir/sim/libkestplant.so"
  exit 0
fi

if ((build_tree)); then
  echo "--- build ($dir)"
  start=$SECONDS
  configure
  cmake --build "$dir" --parallel "$jobs"
  echo "aarch64: build took $((SECONDS - start)) s"
fi
file_info=$(aarch64-linux-gnu-readelf -h "$dir/updater/updater" | grep 'Machine:')
echo "aarch64: $dir/updater/updater:${file_info#*:}"
((run_tests)) || exit 0

echo "--- the library's and the in-process tests under emulation"
start=$SECONDS
# The power-cut sweep runs in the native build only.
(cd "$dir" && ctest --output-on-failure -j "$test_jobs" -LE sweep)
echo "aarch64: they took $((SECONDS - start)) s"

echo "--- the appliance scenarios against the aarch64 updater, from $host"
start=$SECONDS
if [ ! -f "$host/CMakeCache.txt" ]; then
  cmake -S . -B "$host" -G Ninja >/dev/null
fi
cmake --build "$host" --target sandbox_tests
build=$(cd "$dir" && pwd)
(cd "$host" && KEST_APPLIANCE_BUILD=$build KEST_AARCH64_BUILD=$build \
  ctest --output-on-failure -j "$test_jobs" -L appliance)
echo "aarch64: they took $((SECONDS - start)) s"
