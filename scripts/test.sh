#!/usr/bin/env bash
# The whole test suite: the normal build, the same tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer, and each fuzz target briefly.
# ZK_QUICK=1 runs only the normal build's tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)

echo "== tests"
ctest --test-dir build -j"$jobs" --output-on-failure

[ "${ZK_QUICK:-0}" = 1 ] && exit 0

echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DZK_SANITIZE=ON -DZK_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -j"$jobs" --output-on-failure

if [ -x fuzz/run.sh ]; then
  echo "== fuzz targets"
  fuzz/run.sh "${ZK_FUZZ_SECONDS:-20}"
fi
