#!/usr/bin/env bash
# Runs README.md's "Running the quickstart by hand" block as it is written:
# both quickstarts must print the other's text, and the run must keep
# everything it writes in a folder of its own (made by mktemp -d, removed
# by the block's last line).
#   scripts/readme-by-hand.sh BUILD_DIR   the lines after the two build
#       lines, with build/ being BUILD_DIR (built already: the test
#       readme_by_hand); the two build lines are checked to be as below
#   scripts/readme-by-hand.sh --fresh     every line, the build too, in a
#       copy of the tracked sources of its own (CI)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
configure='cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRO_BENCH=OFF'
build_line='cmake --build build --target quickstart kestro_test_service'

# The block: the first indented lines after the heading.
block=$(awk '/^## Running the quickstart by hand$/ { section = 1; next }
  section && /^## / { exit }
  section && /^    / { inside = 1; print substr($0, 5); next }
  section && inside && !/^$/ { exit }' "$root/README.md")
if [ -z "$block" ]; then
  echo "README.md has no block under \"Running the quickstart by hand\"" >&2
  exit 1
fi
if [ "$(sed -n 1p <<<"$block")" != "$configure" ] || [ "$(sed -n 2p <<<"$block")" != "$build_line" ]; then
  echo "README.md's by-hand block no longer begins with the build lines this check knows:" >&2
  printf '%s\n' "$block" >&2
  exit 1
fi
if grep -q '/tmp' <<<"$block" || ! grep -q 'mktemp -d' <<<"$block"; then
  echo "README.md's by-hand block writes outside a folder of its own (mktemp -d)" >&2
  exit 1
fi

work=$(mktemp -d)
group=""
cleanup() {
  [ -n "$group" ] && kill -- "-$group" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# The block's mktemp -d makes its folder here, so what it leaves is seen.
mkdir "$work/tmp" "$work/run"
if [ "${1:-}" = "--fresh" ]; then
  (cd "$root" && git ls-files -z | tar --null -T - -cf -) | tar -xf - -C "$work/run"
  script=$block
  limit=3600
else
  build=$(cd "${1:?BUILD_DIR or --fresh}" && pwd)
  for program in quickstart kestro_test_service; do
    [ -x "$build/$program" ] || { echo "$program not built in $build" >&2; exit 1; }
  done
  ln -s "$build" "$work/run/build"
  script=$(sed 1,2d <<<"$block")
  limit=120
fi

# In a session of its own, so that whatever it started ends with it.
(cd "$work/run" && TMPDIR="$work/tmp" exec setsid bash -c "$script") >"$work/out" 2>&1 &
group=$!
for ((waited = 0; waited < limit * 10; waited++)); do
  kill -0 "$group" 2>/dev/null || break
  sleep 0.1
done
status=0
if kill -0 "$group" 2>/dev/null; then
  echo "the by-hand block did not end within $limit s" >&2
  status=1
fi
wait "$group" 2>/dev/null || true
kill -- "-$group" 2>/dev/null || true
group=""
if [ "$(grep -cx 'received: Hello from quickstart' "$work/out")" != 2 ]; then
  echo "the two quickstarts did not each print the other's text" >&2
  status=1
fi
if [ -n "$(ls -A "$work/tmp")" ]; then
  echo "the block left its folder behind: $(ls -A "$work/tmp")" >&2
  status=1
fi
if [ "$status" -ne 0 ]; then
  cat "$work/out" >&2
  exit 1
fi
echo "README.md's by-hand block ran as written: both quickstarts received the other's text"
