#!/usr/bin/env bash
# Runs the demo programs from a build folder (default: build): first the
# library's entry points (demo), then two applications, each a process of
# its own, that message each other through the loopback service (chat) and
# print every listener callback they receive.
#
# The service (kestro_test_service) listens on a free port of 127.0.0.1
# with a certificate made for the run; the applications reach it through
# KESTRO_SERVICE and trust its CA through SSL_CERT_FILE, and keep their data
# below a temporary home folder each.
set -euo pipefail
build=${1:-build}
"$build/demo"

for program in chat kestro_test_service; do
  [ -x "$build/$program" ] || { echo "$program not built in $build"; exit 1; }
done

work=$(mktemp -d)
service_pid=""
pids=()
cleanup() {
  for pid in "${pids[@]}" $service_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

"$build/kestro_test_service" --users 2 --seconds 300 >"$work/service.out" 2>"$work/service.err" &
service_pid=$!
for _ in $(seq 1 300); do
  grep -q '^ready$' "$work/service.out" && break
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q '^ready$' "$work/service.out" || { echo "the loopback service did not start"; cat "$work/service.err" >&2; exit 1; }
port=$(awk '$1 == "port" { print $2 }' "$work/service.out")
ca=$(awk '$1 == "ca" { print $2 }' "$work/service.out")
tokens=$(awk '$1 == "tokens" { print $2 }' "$work/service.out")

# The library's own log lines begin with "E<date>"; the demo shows the
# callbacks and the programs' lines.
for side in 1 0; do
  mkdir -p "$work/home$side"
  HOME="$work/home$side" KESTRO_SERVICE="127.0.0.1:$port" SSL_CERT_FILE="$ca" \
    "$build/chat" "$tokens" "$side" > >(grep --line-buffered -v '^E[0-9]' || true) 2>&1 &
  pids+=($!)
done

status=0
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done
pids=()
if [ "$status" -ne 0 ]; then
  # The service prints its counters when it ends.
  kill "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  service_pid=""
  cat "$work/service.err" >&2
fi
exit "$status"
