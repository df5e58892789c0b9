#!/usr/bin/env bash
# Formats the C++ sources of the library, tests, benchmarks, fuzz targets and
# examples in place with clang-format (.clang-format). With --check, changes
# nothing and fails when a file differs from its formatted form
# (scripts/check-format.sh). CLANG_FORMAT names another binary.
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format=${CLANG_FORMAT:-clang-format}
mode=(-i)
if [ "${1:-}" = "--check" ]; then mode=(--dry-run -Werror); fi

if ! "$clang_format" --version | grep -q 'version 14\.'; then
  echo "warning: $("$clang_format" --version) is not clang-format 14, which the layout was tuned with" >&2
fi

folders=()
for d in include runtime engine store api services calls platform tests bench fuzz examples; do
  if [ -d "$d" ]; then folders+=("$d"); fi
done

# Fuzz corpora and build folders hold no sources of ours; generated sources
# keep their generator's layout (a test compares them with a rerun).
generated=(services/phone_tables.cpp)
find "${folders[@]}" -type d \( -name corpus -o -name 'build*' \) -prune -o -type f \( -name '*.cpp' -o -name '*.h' \) -print0 |
  grep -zvxF "${generated[@]/#/-e}" |
  sort -z | xargs -0 -n 16 -P "$(nproc)" "$clang_format" "${mode[@]}"
