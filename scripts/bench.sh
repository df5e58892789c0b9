#!/usr/bin/env bash
# Runs every benchmark of a build folder (default: build).
set -euo pipefail
build=${1:-build}
for b in "$build"/*_bench; do
  [ -x "$b" ] || continue
  [ "$(basename "$b")" = peers_bench ] && continue  # make bench-peers runs it
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
