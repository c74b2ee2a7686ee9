#!/usr/bin/env bash
# The Debian package as a release engineer takes it: scripts/package.sh
# packages this build tree, then its file list, its dependencies and
# lintian's findings (against the README's list) are checked, and dpkg
# installs it into a throw-away root in the build tree, where the
# installed program answers --version and --help.
# Usage: package_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
out=$build/package-test
rm -rf "$out"
mkdir -p "$out"
fail() {
  echo "package_test: $*" >&2
  exit 1
}

"$src/scripts/package.sh" --from "$build" --out "$out" >"$out/package.log" 2>&1 || {
  cat "$out/package.log"
  fail "scripts/package.sh failed"
}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb=$out/kest-rehearse_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $deb"

# What it holds: the program, its parts, its data, its documentation; no
# file of the build tree's own (the tests' updater, the cache).
arch=$(uname -m)
expected="./usr/bin/kest-rehearse
./usr/lib/kest-rehearse/$arch/libkestcut.so
./usr/lib/kest-rehearse/$arch/libkestmtdsim.so
./usr/lib/kest-rehearse/$arch/libkestplant.so
./usr/lib/kest-rehearse/kest-cksum
./usr/share/doc/kest-rehearse/changelog.gz
./usr/share/doc/kest-rehearse/copyright
./usr/share/kest-rehearse/appliances/cluster-active.appliance
./usr/share/kest-rehearse/appliances/emmc.appliance
./usr/share/kest-rehearse/appliances/mtd.appliance
./usr/share/kest-rehearse/report.schema.json
./usr/share/man/man1/kest-rehearse.1.gz"
expected=$(LC_ALL=C sort <<<"$expected")
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | LC_ALL=C sort)
[ "$files" = "$expected" ] || fail "the package holds:
$files
and should hold:
$expected"
dpkg-deb -c "$deb" | awk '$2 != "root/root" { bad = 1; print } END { exit bad }' || fail "files not root's (above)"

# The libraries it links, as dpkg-shlibdeps found them, and the programs
# it runs.
depends=$(dpkg-deb -f "$deb" Depends)
for need in 'libc6 ' 'libstdc\+\+6 ' 'libjson-c[0-9]+ ' 'libsodium[0-9]+ ' 'libicu[0-9]+ ' 'zlib1g ' 'e2fsprogs' 'xz-utils'; do
  grep -Eq "(^|, )$need" <<<"$depends" || fail "Depends lacks $need: $depends"
done
[ "$(dpkg-deb -f "$deb" Suggests)" = "qemu-user-static, binfmt-support" ] || fail "Suggests: $(dpkg-deb -f "$deb" Suggests)"

# lintian's findings (package.sh refused any error or warning) are the
# README's list, no more and no fewer.
found=$(sed -nE 's/^[EWI]: kest-rehearse: ([a-z0-9-]+).*/\1/p' "${deb%.deb}.lintian" | LC_ALL=C sort -u)
listed=$(sed -n '/<!-- lintian -->/,/<!-- \/lintian -->/p' "$src/README.md" | sed -nE 's/^\| `([a-z0-9-]+)`.*/\1/p' | LC_ALL=C sort -u)
[ "$found" = "$listed" ] || fail "lintian finds:
$found
the README lists:
$listed"

# Installed by dpkg into an empty root of its own (the dependencies are
# this machine's: --force-depends).
root=$out/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --force-depends --log=/dev/null -i "$deb" >"$out/dpkg.log" 2>&1 || {
  cat "$out/dpkg.log"
  fail "dpkg -i failed"
}
tool=$root/usr/bin/kest-rehearse
[ "$("$tool" --version)" = "$("$build/sim/kest-rehearse" --version)" ] || fail "--version: $("$tool" --version)"
"$tool" --version | grep -Eq "^kest-rehearse $version \(commit ([0-9a-f]{40}|unknown)\)$" || fail "--version: $("$tool" --version)"
"$tool" --help >"$out/help.out" 2>"$out/help.err" || fail "--help exited $?"
[ ! -s "$out/help.err" ] && grep -q '^usage: kest-rehearse PATCH_DIR' "$out/help.out" || fail "--help does not go to stdout"
"$tool" --plant list | grep -q '^truncated-archive: ' || fail "--plant list"
# Nothing of the machine that built it is compiled in.
if grep -rlF -e "$src" -e "$build" "$root/usr"; then
  fail "the installed files above name the build's paths"
fi
rm -rf "$out"
echo "package_test: $(basename "$deb") passed"
