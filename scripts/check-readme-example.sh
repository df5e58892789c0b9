#!/usr/bin/env bash
# The README's first C++ block must be the part of examples/quickstart.cpp
# between its two marks, word for word: that program is built and run by
# the tests (scripts/quickstart-test.sh), so the README's code compiles and
# runs.
#   scripts/check-readme-example.sh [SOURCE_DIR]
set -euo pipefail
root=${1:-$(dirname "$0")/..}
shown=$(awk '/^```cpp$/ { inside = 1; next } inside && /^```$/ { exit } inside { print }' "$root/README.md")
source=$(awk '/^\/\/ ---- end of what README.md shows ----$/ { exit } inside { print } /^\/\/ ---- shown in README.md ----$/ { inside = 1 }' \
  "$root/examples/quickstart.cpp")
if [ -z "$shown" ] || [ -z "$source" ]; then
  echo "no example in README.md or no marks in examples/quickstart.cpp" >&2
  exit 1
fi
if [ "$shown" != "$source" ]; then
  echo "README.md's example differs from examples/quickstart.cpp:" >&2
  diff <(printf '%s\n' "$source") <(printf '%s\n' "$shown") >&2 || true
  exit 1
fi
echo "README.md shows examples/quickstart.cpp as it is"
