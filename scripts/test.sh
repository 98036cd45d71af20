#!/usr/bin/env bash
# The whole test suite: the normal build, the Windows programs under Wine, the
# same tests again under AddressSanitizer and UndefinedBehaviorSanitizer, and
# each fuzz target briefly. Every ctest run is followed by its counts and the
# tests it skipped, each with its reason; the run ends with the time each
# stage took and a closing line that counts all runs:
#   tests: N passed, N failed, N skipped (the names of the skipped tests)
# ZK_QUICK=1 runs only the normal and the Windows tests. docs/testing.md says
# what each stage costs.
set -euo pipefail
cd "$(dirname "$0")/.."
# A compiler warning in any of the builds fails the run.
export ZK_WERROR=ON
jobs=$(nproc)

# stage NAME: the stage before it ends and its time is kept for the end.
stage_times=() stage_name="" stage_start=$SECONDS
stage() {
  [ -z "$stage_name" ] || stage_times+=("$stage_name $((SECONDS - stage_start)) s")
  stage_name=$1 stage_start=$SECONDS
  [ -z "$1" ] || echo "== $1"
}
# Runs one ctest and keeps its JUnit results (and the GoogleTest reports of
# the Windows tests, Testing/gtest/) for the counts; a failure is counted and
# the stages after it still run. ctest's own summary, "100% tests passed",
# counts a skipped test as passed: the counts after it take its place.
runs=()
run_ctest() {
  local results="$PWD/$1/Testing/results.xml"
  rm -rf "$results" "$PWD/$1/Testing/gtest"
  ctest --test-dir "$1" -j"$jobs" --output-on-failure --output-junit "$results" 2>&1 |
    scripts/ctest-results.py --filter || true
  runs+=("$1=$results")
  scripts/ctest-results.py "$1=$results"
}
# The stage times and the closing line; fails the run when a test or a fuzz
# target failed.
fuzz_failed=0
finish() {
  stage ""
  local IFS=,
  echo "stages:${stage_times[*]/#/ }"
  ((!fuzz_failed)) || echo "fuzz: a target found a fault (above)"
  scripts/ctest-results.py --total "${runs[@]}" && ((!fuzz_failed))
}

stage "packages and the build"
scripts/setup.sh --all

stage "tests"
run_ctest build

stage "Windows build"
scripts/windows.sh build
stage "Windows programs under Wine"
# Headless: Wine without a display, in a prefix of the build's own.
display=${DISPLAY-}
unset DISPLAY WAYLAND_DISPLAY
export WINEPREFIX="$PWD/build-windows/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
[ -d "$WINEPREFIX" ] || wineboot --init </dev/null >/dev/null 2>&1 || true
run_ctest build-windows </dev/null
# Wine keeps its server's directory (wine-XXXXXX/server-DEV-INODE of the
# prefix, in the temporary directory) after the server has ended: removed.
wineserver -w >/dev/null 2>&1 || true
if [ -d "$WINEPREFIX" ]; then
  wine_server=$(printf 'server-%x-%x' $(stat -c '%d %i' "$WINEPREFIX"))
  for dir in "${TMPDIR:-/tmp}"/wine-*/"$wine_server"; do
    if [ -d "$dir" ]; then rm -rf "$(dirname "$dir")"; fi
  done
fi
unset WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
[ -z "$display" ] || export DISPLAY="$display"

if [ "${ZK_QUICK:-0}" = 1 ]; then
  finish
  exit
fi

stage "sanitizer build"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DZK_SANITIZE=ON -DZK_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"
stage "tests under AddressSanitizer and UndefinedBehaviorSanitizer"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1
run_ctest build-asan
unset ASAN_OPTIONS UBSAN_OPTIONS

if [ -x fuzz/run.sh ]; then
  stage "fuzz targets"
  fuzz/run.sh "${ZK_FUZZ_SECONDS:-20}" || fuzz_failed=1
fi

finish
