#!/usr/bin/env bash
# The manual page kest-rehearse(1): man renders it without a warning, it
# names the project's version, and it documents every option the usage of
# sim/gate/main.cpp names.
# Usage: manpage_test.sh SOURCE_DIR VERSION
set -euo pipefail
src=$1
version=$2
page=$src/sim/gate/kest-rehearse.1
fail() {
  echo "manpage_test: $*" >&2
  exit 1
}
warnings=$(MANWIDTH=80 man -l "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man warns: $warnings"
warnings=$(groff -man -ww -z "$page" 2>&1)
[ -z "$warnings" ] || fail "groff warns: $warnings"
grep -q "^\.TH KEST-REHEARSE 1 .* \"kest-rehearse $version\"" "$page" || fail "its .TH line does not name version $version"
options=$(sed -n '/^const char\* usage()/,/^}/p' "$src/sim/gate/main.cpp" | grep -oE -- '--[a-z][a-z-]*' | sort -u)
[ -n "$options" ] || fail "no options found in main.cpp's usage"
for o in $options; do
  # roff writes each hyphen of an option as \-.
  grep -qF -- "${o//-/\\-}" "$page" || fail "$o is not in the manual page"
done
echo "manpage_test: $(wc -w <<<"$options") options documented"
