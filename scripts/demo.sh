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
. "$(dirname "$0")/loopback-service.sh"
loopback_service_start "$build"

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
# The service prints its counters when it ends.
if [ "$status" -ne 0 ]; then loopback_service_report; fi
exit "$status"
