#!/usr/bin/env bash
# The library as an application developer gets it: builds it (Release, in a
# build folder of its own), installs it into a temporary prefix, then builds
# the consumer project examples/consumer against that install twice, through
# find_package(Kestro) and through pkg-config, and runs each build against a
# second engine and the loopback service (kestro_consumer_peer, built from the
# tree: the consumer itself links only the installed library).
#   scripts/test-consumer.sh [BUILD_FOLDER]   (default build-consumer; JOBS=n)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-consumer}
jobs=${JOBS:-$(nproc)}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRO_WERROR=ON -DKESTRO_TESTS=ON -DKESTRO_BENCH=OFF
cmake --build "$build" -j "$jobs" --target kestro kestro_consumer_peer

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix"
pc=$(find "$prefix" -name kestro.pc)
[ -n "$pc" ] || { echo "test-consumer: no kestro.pc installed"; exit 1; }
# The packages find everything from where they are installed.
if grep -rl -e "$PWD" -e "$(cd "$build" && pwd)" "$(dirname "$pc")" "$prefix"/lib*/cmake "$prefix"/include; then
  echo "test-consumer: installed files name the source or build folder"
  exit 1
fi

cmake -S examples/consumer -B "$work/find_package" -G Ninja -DCMAKE_PREFIX_PATH="$prefix"
cmake --build "$work/find_package"
echo "pkg-config --cflags --libs kestro: $(PKG_CONFIG_PATH="$(dirname "$pc")" pkg-config --cflags --libs kestro)"
PKG_CONFIG_PATH="$(dirname "$pc")" \
  cmake -S examples/consumer -B "$work/pkg-config" -G Ninja -DKESTRO_CONSUMER_PKG_CONFIG=ON
cmake --build "$work/pkg-config"

for way in find_package pkg-config; do
  consumer="$work/$way/consumer"
  lib=$(ldd "$consumer" | awk '$1 ~ /^libkestro\.so/ { print $3 }')
  case "$lib" in
    "$prefix"/*) ;;
    *) echo "test-consumer: the $way build loads libkestro from '$lib', not from the install"; exit 1 ;;
  esac
  echo "test-consumer: $way build, $lib"
  "$build/kestro_consumer_peer" "$consumer"
done
echo "test-consumer: both builds exchanged a message with a second engine"
