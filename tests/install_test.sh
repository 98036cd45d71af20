#!/bin/sh
# The installation as a sysop gets it: `cmake --install` into a temporary
# prefix puts the programs, the man pages, the sample templates and the guides
# in their usual places, the installed programs run, the man pages render
# without a warning and fit 80 columns, the programs are stripped and
# hardened, every link of the installed guides works, and CPack
# builds a Debian package that holds the same files, passes lintian with no
# error, and installs and removes cleanly with dpkg.
# Usage: install_test.sh BUILD_DIR
set -eu
build=$(cd "$1" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zk-install-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The files of an installation under a prefix, one path a line.
wanted="bin/ZK120LI
bin/ZK120LO
bin/zk-render
bin/zk-alerts
bin/zk-setup
share/man/man1/ZK120LI.1.gz
share/man/man1/ZK120LO.1.gz
share/man/man1/zk-render.1.gz
share/man/man1/zk-alerts.1.gz
share/man/man1/zk-setup.1.gz
share/zarnik/examples/ZARNIKT.ANS
share/zarnik/examples/ZARNIKT.ASC
share/zarnik/enigma/zarnik/index.js
share/zarnik/enigma/zarnik/run_program.js
share/zarnik/enigma/zarnik/package.json
share/zarnik/synchronet/zarnik-logout.js
share/doc/zarnik/README.md
share/doc/zarnik/docs/sysop-guide.md
share/doc/zarnik/docs/settings.md
share/doc/zarnik/docs/files.md
share/doc/zarnik/docs/faults.md
share/doc/zarnik/docs/exit-codes.md
share/doc/zarnik/changelog.gz
share/doc/zarnik/copyright"

prefix=$tmp/usr
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log" >&2; fail "cmake --install failed"; }
for f in $wanted; do
  [ -f "$prefix/$f" ] || fail "not installed: $f"
done
for p in ZK120LI ZK120LO zk-render zk-alerts zk-setup; do
  [ -x "$prefix/bin/$p" ] || fail "not executable: bin/$p"
done

# The programs are installed stripped, as in the Debian package (no symbol
# table, no debugging information), and, but in a sanitizer build, hardened
# as Debian builds its packages: a position-independent executable, its
# relocations read-only and bound at start, the stack protector and the
# fortified C library calls.
sanitized=0
grep -q '^ZK_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null && sanitized=1
if command -v readelf >/dev/null 2>&1; then
  for p in ZK120LI ZK120LO zk-render zk-alerts; do
    f=$prefix/bin/$p
    readelf -SW "$f" | grep -q -e ' \.symtab ' -e ' \.debug_' && fail "bin/$p is not stripped"
    [ "$sanitized" -eq 1 ] && continue
    readelf -hW "$f" | grep -q 'Type: *DYN' || fail "bin/$p is not a position-independent executable"
    readelf -lW "$f" | grep -q GNU_RELRO || fail "bin/$p has no read-only relocations (relro)"
    readelf -dW "$f" | grep -q 'FLAGS.*NOW' || fail "bin/$p does not bind its symbols at start (now)"
    readelf -sW --dyn-syms "$f" >"$tmp/symbols"
    grep -q ' __stack_chk_fail' "$tmp/symbols" || fail "bin/$p has no stack protector"
    grep ' __[a-z]*_chk' "$tmp/symbols" | grep -vq stack_chk ||
      fail "bin/$p calls no fortified C library function (_FORTIFY_SOURCE)"
  done
fi
# Zarnik's licence, in the machine-readable form Debian reads.
grep -qx 'License: BSD-2-Clause' "$prefix/share/doc/zarnik/copyright" ||
  fail "share/doc/zarnik/copyright does not give the BSD 2-Clause licence"
grep -q '"license": "BSD-2-Clause"' "$prefix/share/zarnik/enigma/zarnik/package.json" ||
  fail "the ENiGMA½ plug-in's package.json does not give its licence"

# The installed programs run: a drop file that is not there is the door's
# error end (exit code 0); every program answers --help and --version.
mkdir "$tmp/node"
out=$(cd "$tmp/node" && "$prefix/bin/ZK120LI" /no/such/DOOR.SYS </dev/null 2>&1) ||
  fail "installed ZK120LI exited with $?"
case $out in
  *"ERROR: /NO/SUCH/DOOR.SYS not found or BBS type not recognized"*) ;;
  *) fail "installed ZK120LI said: $out" ;;
esac
for p in ZK120LI ZK120LO zk-render zk-alerts zk-setup; do
  [ "$("$prefix/bin/$p" --version)" = "$p (Zarnik) 1.20" ] || fail "installed $p --version failed"
  "$prefix/bin/$p" --help >/dev/null || fail "installed $p --help failed"
done
"$prefix/bin/zk-render" "$prefix/share/zarnik/examples/ZARNIKT.ANS" >/dev/null ||
  fail "installed zk-render cannot show the sample template"
# The installed zk-setup finds the templates, plug-in and module in share/zarnik beside it.
mkdir "$tmp/sem"
out=$("$prefix/bin/zk-setup" install ra "$tmp/sem" --door-dir "$tmp/door" --nodes 2 </dev/null 2>&1) ||
  fail "installed zk-setup install ra failed: $out"
cmp -s "$tmp/door/ZARNIKT.ANS" "$prefix/share/zarnik/examples/ZARNIKT.ANS" ||
  fail "installed zk-setup did not copy the default template"
"$prefix/bin/zk-setup" remove ra "$tmp/sem" --door-dir "$tmp/door" </dev/null >/dev/null 2>&1 ||
  fail "installed zk-setup remove ra failed"
[ -e "$tmp/door" ] && fail "installed zk-setup remove left $tmp/door"

# Every man page renders without a warning from groff (-ww: all of them), for
# a plain ASCII terminal, where a character such as the section sign has no
# glyph, as for a UTF-8 one (man itself shows no warning of a missing glyph);
# and the text pages of the Windows zip are made without one.
source=$(cd "$(dirname "$0")/.." && pwd)
if command -v groff >/dev/null 2>&1; then
  for page in "$prefix"/share/man/man1/*.1.gz; do
    for device in ascii utf8; do
      gzip -dc "$page" | groff -man -ww -z -T"$device" 2>"$tmp/groff.err" ||
        fail "groff cannot render $page"
      [ -s "$tmp/groff.err" ] && fail "$page warns (-T$device): $(cat "$tmp/groff.err")"
    done
    if command -v man >/dev/null 2>&1; then
      MANWIDTH=80 man -l "$page" >"$tmp/man.txt" 2>/dev/null
      case $(cat "$tmp/man.txt") in
        *NAME*SYNOPSIS*DESCRIPTION*) ;;
        *) fail "$page has no NAME, SYNOPSIS and DESCRIPTION" ;;
      esac
      # On an 80-column terminal a wider line wraps.
      wide=$(LC_ALL=C.UTF-8 grep -n '.\{81\}' "$tmp/man.txt") &&
        fail "$(basename "$page") has lines wider than 80 columns at MANWIDTH=80: $wide"
    fi
  done
  for page in "$source"/docs/man/*.1; do
    name=$(basename "$page" .1)
    sh "$source/scripts/man-to-text.sh" "$page" "$tmp/text/man/$name.txt" 2>"$tmp/text.err" ||
      fail "the text page of $name.1 cannot be made: $(cat "$tmp/text.err")"
  done
fi

# The installed README and guides link only to files installed with them,
# and the text pages have no holes (tests/doc_links.sh).
sh "$source/tests/doc_links.sh" "$prefix/share/doc/zarnik" >/dev/null ||
  fail "the installed documents link to files that are not installed"
if [ -d "$tmp/text" ]; then
  sh "$source/tests/doc_links.sh" "$tmp/text" >/dev/null || fail "the text pages have holes"
fi

# The Debian package holds the same files under /usr.
if command -v cpack >/dev/null 2>&1 && command -v dpkg-deb >/dev/null 2>&1; then
  if (cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg") \
    >"$tmp/cpack.log" 2>&1; then
    deb=$(ls "$tmp"/pkg/*.deb)
    dpkg-deb -c "$deb" | awk '{ print $6 }' >"$tmp/contents"
    for f in $wanted; do
      grep -qx "./usr/$f" "$tmp/contents" || fail "not in the package: /usr/$f"
    done
    [ "$(dpkg-deb -f "$deb" Package)" = zarnik ] || fail "the package is not named zarnik"
    dpkg-deb -x "$deb" "$tmp/deb"
    sh "$source/tests/doc_links.sh" "$tmp/deb/usr/share/doc/zarnik" >/dev/null ||
      fail "the package's documents link to files that are not in it"
    # Debian's own package checker: errors would keep the package out of any archive.
    if command -v lintian >/dev/null 2>&1; then
      # lintian leaves a cache file (mldbm-elf-*) in its temporary directory:
      # one of this test's own, removed with it.
      mkdir -p "$tmp/lintian-tmp"
      TMPDIR="$tmp/lintian-tmp" lintian --pedantic --display-info --tag-display-limit 0 "$deb" \
        >"$tmp/lintian.log" 2>&1 || true
      grep '^E: ' "$tmp/lintian.log" >&2 && fail "lintian finds errors in the package"
      # Its notes on programs built without the distribution's hardening flags
      # (a sanitizer build has flags of its own).
      if [ "$sanitized" -eq 0 ] && grep ' hardening-' "$tmp/lintian.log" >&2; then
        fail "lintian finds programs built without hardening"
      fi
    else
      fail "lintian is not installed (scripts/setup.sh installs it)"
    fi
    # Installing and removing it for real needs root, and a machine where
    # Zarnik is not installed already (a sysop's installation is left alone).
    if [ "$(id -u)" -eq 0 ] && ! dpkg-query -W zarnik >/dev/null 2>&1; then
      if dpkg -i "$deb" >"$tmp/dpkg.log" 2>&1; then
        for f in $wanted; do
          [ -f "/usr/$f" ] || fail "dpkg -i did not install /usr/$f"
        done
        out=$(cd "$tmp/node" && /usr/bin/ZK120LI /no/such/DOOR.SYS </dev/null 2>&1) ||
          fail "ZK120LI from the package exited with $?"
        case $out in *"not found or BBS type not recognized"*) ;; *) fail "ZK120LI from the package said: $out" ;; esac
        dpkg -r zarnik >>"$tmp/dpkg.log" 2>&1 || fail "dpkg -r zarnik failed: $(tail -5 "$tmp/dpkg.log")"
        for f in $wanted; do
          [ -e "/usr/$f" ] && fail "dpkg -r left /usr/$f"
        done
        dpkg-query -W zarnik >/dev/null 2>&1 && { dpkg -P zarnik >/dev/null 2>&1; fail "zarnik still registered after dpkg -r"; }
      else
        fail "dpkg -i failed: $(tail -5 "$tmp/dpkg.log")"
      fi
    else
      echo "not root, or zarnik already installed: dpkg -i and -r not tried"
    fi
  else
    cat "$tmp/cpack.log" >&2
    fail "cpack -G DEB failed"
  fi
fi

[ "$failures" -eq 0 ] || exit 1
echo "installation and package hold every file"
