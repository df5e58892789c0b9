#!/usr/bin/env bash
# Cross-builds the Windows platform layer, kestro.dll and their tests with
# mingw-w64 (cmake/mingw-w64.cmake) against the cross-built dependencies
# (scripts/build-windows-deps.sh: cached, built only when missing) and runs
# the tests under wine in a temporary prefix, which is removed afterwards.
# Times are read in universal time (TZ=UTC).
#   scripts/windows-test.sh [BUILD_DIR]   (default build-windows)
# JOBS sets the build's parallelism (default: all cores).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-windows}
jobs=${JOBS:-$(nproc)}

deps=$(JOBS=$jobs bash "$root/scripts/build-windows-deps.sh" | tail -n 1)
cmake -S "$root/platform/windows" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DKESTRO_WERROR=ON -DKESTRO_WINDOWS_DEPS="$deps"
cmake --build "$build" -j "$jobs"

prefix=$(mktemp -d "${TMPDIR:-/tmp}/kestro-wine.XXXXXX")
cleanup() {
  WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
  rm -rf "$prefix"
}
trap cleanup EXIT
# No Mono or Gecko prompts; no wine debug chatter; one time zone everywhere.
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" TZ=UTC
wineboot --init >/dev/null 2>&1 || true
cd "$build" && ctest --output-on-failure --timeout 300 -j "$jobs"
