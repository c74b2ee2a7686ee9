#!/usr/bin/env bash
# Makes the Debian package of kest-rehearse, dist/kest-rehearse_<version>_<arch>.deb,
# with CPack's DEB generator from the tree's install rules (what
# `cmake --install` puts under /usr, its dependencies read by dpkg-shlibdeps
# from the libraries it links, cmake/package.cmake), then runs Debian's
# lintian on it: the package is refused (exit 1) when lintian reports an
# error or a warning. Its findings go to dist/kest-rehearse_..._<arch>.lintian,
# the informational ones too, which the README lists and explains.
# Usage: package.sh [--from BUILD_DIR] [--out DIR]
#   Without --from it configures and builds a tree of its own, build-package
#   (Release, as a packager builds, and only what the package holds); with
#   it, it packages a tree already built (the suite's test packages build).
#   --out: where the package goes (default dist).
set -euo pipefail
cd "$(dirname "$0")/.."
from=""
out=dist
while (($#)); do
  case $1 in
  --from) from=$2; shift 2 ;;
  --out) out=$2; shift 2 ;;
  *)
    echo "usage: package.sh [--from BUILD_DIR] [--out DIR]" >&2
    exit 2
    ;;
  esac
done

if [ -z "$from" ]; then
  from=build-package
  cmake -S . -B "$from" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEST_BENCH=OFF >/dev/null
  cmake --build "$from" --target kest-rehearse kestmtdsim kestcut kestplant kest-cksum kest-docs
fi
[ -f "$from/CPackConfig.cmake" ] || { echo "package: $from is no configured build tree" >&2; exit 2; }

mkdir -p "$out"
# CPack's scratch inside the tree it packages: nothing goes to the
# machine's /tmp.
work=$(mktemp -d -p "$from" package.XXXXXX)
trap 'rm -rf "$work"' EXIT
if ! cpack --config "$from/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  exit 1
fi
debs=("$work"/*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || { cat "$work/cpack.log" >&2; exit 1; }
deb=$out/$(basename "${debs[0]}")
mv "${debs[0]}" "$deb"
echo "package: $deb ($(stat -c %s "$deb") bytes)"

# lintian says it should not run as root, and runs all the same; that
# line is not a finding.
lint=${deb%.deb}.lintian
rc=0
lintian --display-info --fail-on error,warning "$deb" >"$lint.all" 2>&1 || rc=$?
grep -v '^running with root privileges' "$lint.all" >"$lint" || true
rm -f "$lint.all"
cat "$lint"
if ((rc != 0)); then
  echo "package: lintian reports errors or warnings (above); the package is not fit to ship" >&2
  exit 1
fi
echo "package: lintian: no errors, no warnings ($(grep -c '^I:' "$lint" || true) informational findings, in $lint)"
