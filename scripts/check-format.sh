#!/usr/bin/env bash
# Fails (listing each place) when a source of the library, tests, benchmarks,
# fuzz targets or examples differs from clang-format's layout (.clang-format).
# scripts/format.sh fixes them.
set -euo pipefail
if ! bash "$(dirname "$0")/format.sh" --check; then
  echo "format check failed: run scripts/format.sh" >&2
  exit 1
fi
echo "format check: every source is formatted"
