#!/usr/bin/env bash
# Builds every fuzz target (fuzz/*_fuzz.cc) with clang and runs each for the
# given number of seconds (default 20). Findings stop the run with the crash
# input saved in the build directory; the corpus grown there is kept.
#   fuzz/run.sh [SECONDS]     ZK_FUZZ_BUILD_DIR (default build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
build=${ZK_FUZZ_BUILD_DIR:-build-fuzz}
jobs=$(nproc)

# Seed inputs beyond fuzz/seeds/<target>/, by target.
declare -A extra_seeds=(
  [local_writer_fuzz]=../shared/corpus/art
)

cmake -S . -B "$build" -DZK_FUZZ=ON -DZK_BENCH=OFF -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=()
for src in fuzz/*_fuzz.cc; do targets+=("$(basename "$src" .cc)"); done
cmake --build "$build" -j"$jobs" --target "${targets[@]}"

for target in "${targets[@]}"; do
  echo "== $target, ${seconds} s"
  corpus="$build/fuzz/corpus/$target"
  mkdir -p "$corpus" "$build/fuzz/crashes"
  seeds=()
  [ -d "fuzz/seeds/$target" ] && seeds+=("fuzz/seeds/$target")
  extra=${extra_seeds[$target]:-}
  [ -n "$extra" ] && [ -d "$extra" ] && seeds+=("$extra")
  "$build/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$build/fuzz/crashes/$target-" "$corpus" "${seeds[@]}"
done
