#!/usr/bin/env bash
# Cross-builds the Windows platform layer, kestro.dll and their tests with
# mingw-w64 (cmake/mingw-w64.cmake) against the cross-built dependencies
# (scripts/build-windows-deps.sh: cached, built only when missing) and runs
# the tests under wine in a temporary prefix, which is removed afterwards;
# among them an application's session over the DLL against the loopback
# service and a second engine run on the Linux side.
# Times are read in universal time (TZ=UTC).
#   scripts/windows-test.sh [BUILD_DIR]   (default build-windows)
# JOBS sets the build's parallelism (default: all cores).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-windows}
jobs=${JOBS:-$(nproc)}

deps=$(JOBS=$jobs bash "$root/scripts/build-windows-deps.sh" | tail -n 1)
# The Linux side of the DLL's session test: the loopback service and a second
# engine (kestro_consumer_peer), from the consumer check's build
# (scripts/test-consumer.sh, which make test runs; configured the same way).
# KESTRO_PEER_BUILD names another configured Linux build to take it from.
peer_build=${KESTRO_PEER_BUILD:-$root/build-consumer}
if [ ! -f "$peer_build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$peer_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRO_WERROR=ON -DKESTRO_TESTS=ON \
    -DKESTRO_BENCH=OFF >/dev/null
fi
cmake --build "$peer_build" -j "$jobs" --target kestro_consumer_peer
cmake -S "$root/platform/windows" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DKESTRO_WERROR=ON -DKESTRO_WINDOWS_DEPS="$deps" \
  -DKESTRO_CONSUMER_PEER="$(cd "$peer_build" && pwd)/kestro_consumer_peer"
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
