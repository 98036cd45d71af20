#!/usr/bin/env bash
# The Windows programs, cross-built with MinGW-w64 in build-windows/: the
# unit tests and the Windows end-to-end tests run under Wine, headless, and
# the zip is made with CPack.
#   scripts/windows.sh            build, test, zip
#   scripts/windows.sh build      build only
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ZK_WINDOWS_BUILD_DIR:-build-windows}
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))

cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$jobs"
[ "${1:-}" = build ] && exit 0

# Wine without a display, in a prefix of the build's own (made on first use).
export WINEPREFIX="$PWD/$build/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
[ -d "$WINEPREFIX" ] || wineboot --init </dev/null >/dev/null 2>&1 || true
ctest --test-dir "$build" --output-on-failure </dev/null
(cd "$build" && cpack >/dev/null && ls zarnik-*-windows-x64.zip)
