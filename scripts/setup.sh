#!/usr/bin/env bash
# Installs what Zarnik's build, tests and benchmarks need (Debian packages),
# then configures and builds it in build/. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential cmake pkg-config libgtest-dev libbenchmark-dev
          tmux socat picocom libvterm-dev libtsm-dev clang libclang-rt-14-dev gnuplot-nox strace
          lintian python3 libvips-dev g++-mingw-w64-x86-64-posix wine wine64 groff-base)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The ENiGMA½ test runs on Node.js and npm; a Node.js that is there already
# (20 or later, from any source) is kept.
command -v node >/dev/null 2>&1 || missing+=(nodejs libnode-dev)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

build=${ZK_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"
