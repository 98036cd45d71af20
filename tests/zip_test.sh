#!/bin/sh
# The Windows zip as a sysop unpacks it: CPack makes it from the Windows build
# into a temporary directory, and it holds the programs, the man pages as text,
# the sample templates, the licence, the README and the guides beside it, with
# every link of the guides working and no hole in a text page (tests/doc_links.sh).
# Usage: zip_test.sh BUILD_DIR   (the Windows build, build-windows/)
set -eu
build=$(cd "$1" && pwd)
source=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zk-zip-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

if ! (cd "$tmp" && cpack -G ZIP --config "$build/CPackConfig.cmake" -B "$tmp/pkg") \
  >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log" >&2
  echo "FAIL: cpack -G ZIP failed" >&2
  exit 1
fi
zip=$(ls "$tmp"/pkg/zarnik-*-windows-x64.zip)
mkdir "$tmp/unpacked"
(cd "$tmp/unpacked" && cmake -E tar xf "$zip") || fail "$zip cannot be unpacked"

for f in ZK120LI.exe ZK120LO.exe zk-render.exe zk-alerts.exe \
  man/ZK120LI.txt man/ZK120LO.txt man/zk-render.txt man/zk-alerts.txt \
  examples/ZARNIKT.ANS examples/ZARNIKT.ASC README.md LICENSE \
  docs/windows.md docs/sysop-guide.md docs/settings.md docs/files.md docs/faults.md \
  docs/exit-codes.md; do
  [ -f "$tmp/unpacked/$f" ] || fail "not in the zip: $f"
done
cmp -s "$source/LICENSE" "$tmp/unpacked/LICENSE" 2>/dev/null ||
  fail "the zip's LICENSE is not the source's"
sh "$source/tests/doc_links.sh" "$tmp/unpacked" >/dev/null ||
  fail "the zip's documents link to files that are not in it, or a text page has holes"

[ "$failures" -eq 0 ] || exit 1
echo "the zip holds every file, and its documents' links work"
