#!/usr/bin/env bash
# Installs the Debian packages Zarnik needs, then configures and builds it in
# build/ (ZK_BUILD_DIR to change it). Safe to run again: only what is missing
# is installed, and only what changed is built.
#   scripts/setup.sh            what the build and the demo need
#   scripts/setup.sh --all      also what the tests need: the Windows
#                               cross-build and Wine, clang for the fuzz targets,
#                               a reference terminal, lintian, Node.js
#   scripts/setup.sh --bench    also what the benchmarks need (bench/run.sh
#                               passes it): Google Benchmark, a second reference
#                               terminal, gnuplot for the plot
#   scripts/setup.sh --no-build the packages only (with the others or without)
set -euo pipefail
cd "$(dirname "$0")/.."

all=0 bench=0 build_it=1
for arg in "$@"; do
  case $arg in
    --all) all=1 ;;
    --bench) bench=1 ;;
    --no-build) build_it=0 ;;
    *) echo "usage: scripts/setup.sh [--all] [--bench] [--no-build]" >&2; exit 2 ;;
  esac
done

# The build (GoogleTest: the unit tests are part of it) and the demo (tmux is
# the sysop's screen, socat makes the modem line).
packages=(build-essential cmake libgtest-dev tmux socat)
# The tests: picocom and libvterm are the reference terminals some tests play
# the door's output into, strace watches the logoff's system calls.
if ((all)); then
  packages+=(picocom libvterm-dev clang libclang-rt-14-dev strace lintian python3
             g++-mingw-w64-x86-64-posix wine wine64 groff-base)
fi
# The benchmarks, which the test builds leave out (ZK_BENCH is off there).
if ((bench)); then
  packages+=(pkg-config libbenchmark-dev libvterm-dev libtsm-dev gnuplot-nox strace)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((all)); then
  # The ENiGMA½ test runs on Node.js and npm; a Node.js that is there already
  # (20 or later, from any source) is kept.
  command -v node >/dev/null 2>&1 || missing+=(nodejs libnode-dev)
  command -v npm >/dev/null 2>&1 || missing+=(npm)
fi
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "setup: installing ${missing[*]} (apt-get)"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
((build_it)) || exit 0

build=${ZK_BUILD_DIR:-build}
# With the flags of scripts/test.sh's builds (ZK_WERROR), so that it builds nothing again.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZK_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
