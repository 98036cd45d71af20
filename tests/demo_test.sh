#!/usr/bin/env bash
# scripts/demo.sh on the programs of a build, as a newcomer sees it without a
# terminal, run from a copy of the clone under a path longer than the
# configuration's 50-character field: it ends well, every line fits 80
# columns, its five pages each show something of their own, and it leaves no
# process and no file behind, in the temporary directory or in the tree.
#   tests/demo_test.sh BUILD_DIR
set -uo pipefail
for tool in tmux socat; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed (scripts/setup.sh)"; exit 77; }
done
build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

mkdir "$tmp/tmpdir" "$tmp/bin"
# Only the programs the demo builds on a fresh clone, so that one it runs
# without building it fails here too.
programs=$(sed -n 's/^programs=(\(.*\))$/\1/p' "$source_dir/scripts/demo.sh")
[ -n "$programs" ] || fail "scripts/demo.sh names no programs=(...) to build"
for p in $programs; do cp "$build/$p" "$tmp/bin/" || fail "the build has no $p"; done
# The demo's part of the clone (it reads scripts/ and examples/), under a path
# of 70 characters or more: a clone in a deep home directory.
clone=$tmp/home/a-sysop-with-a-long-name/Documents/github-projects/zarnik
while ((${#clone} < 70)); do clone=$clone-clone; done
mkdir -p "$clone"
cp -R "$source_dir/scripts" "$source_dir/examples" "$clone/"
(cd "$clone" && find . | sort) >"$tmp/tree.before"
rc=0
TMPDIR="$tmp/tmpdir" ZK_BUILD_DIR="$tmp/bin" \
  "$clone/scripts/demo.sh" --no-pause --no-setup >"$tmp/out" 2>&1 </dev/null || rc=$?
[ "$rc" -eq 0 ] || fail "the demo ended with exit code $rc"
(cd "$clone" && find . | sort) >"$tmp/tree.after"
cmp -s "$tmp/tree.before" "$tmp/tree.after" ||
  fail "the demo left files in the clone: $(comm -13 "$tmp/tree.before" "$tmp/tree.after" | tr '\n' ' ')"
sed 's/\x1b\[[0-9;]*m//g' "$tmp/out" >"$tmp/plain"

# Wider lines wrap on an 80-column terminal (the characters counted as UTF-8).
export LC_ALL=C.UTF-8
n=0
while IFS= read -r line; do
  n=$((n + 1))
  ((${#line} <= 80)) || fail "line $n is ${#line} columns: $line"
done <"$tmp/plain"

# The pages, split at their titles "1. " to "5. ".
awk -v dir="$tmp" '/^[1-5]\. / { page = substr($0, 1, 1) } page { print > (dir "/page" page) }' "$tmp/plain"
for n in 1 2 3 4 5; do
  [ -s "$tmp/page$n" ] || fail "page $n is missing"
done
for a in 1 2 3 4 5; do
  for b in 1 2 3 4 5; do
    ((a < b)) || continue
    # Each page without its title: no two show the same.
    if [ -s "$tmp/page$a" ] && cmp -s <(tail -n +2 "$tmp/page$a") <(tail -n +2 "$tmp/page$b"); then
      fail "pages $a and $b show the same"
    fi
  done
done
grep -q "Jade Willows has just logged into Node 2" "$tmp/page3" 2>/dev/null ||
  fail "page 3 does not show the logon alert"
grep -q "Jade Willows has just logged off Node 2" "$tmp/page3" 2>/dev/null ||
  fail "page 3 does not show the logoff alert"
grep -q "NODE3.RA  0 bytes" "$tmp/page5" 2>/dev/null || fail "page 5 does not show NODE3.RA emptied"

# Nothing left: the tmux server, socat and the reader of the modem line have
# ended, and the temporary directory of the tmux socket is gone.
for _ in $(seq 50); do
  pgrep -f "$tmp/" >/dev/null || break
  sleep 0.1
done
if pgrep -f "$tmp/" >/dev/null; then
  fail "processes left running: $(pgrep -af "$tmp/" | tr '\n' ';')"
fi
[ -z "$(ls -A "$tmp/tmpdir")" ] || fail "left in the temporary directory: $(ls -A "$tmp/tmpdir")"

if ((failures)); then
  echo "--- the demo's output:"
  cat "$tmp/out"
  exit 1
fi
echo "ok: the demo's five pages, each its own, within 80 columns, nothing left behind"
