#!/usr/bin/env bash
# Runs the demo programs from a build folder (default: build): first the
# library's entry points, then two engines that talk through the loopback
# service (chat_demo), which prints every callback the engines make.
#
# The engines use their second port list (8443, then 5223), so the loopback
# service listens on the first of those that is free on 127.0.0.1. TLS is
# verified: the engines trust the service's test-made CA file.
set -euo pipefail
build=${1:-build}
"$build/demo"

if [ ! -x "$build/chat_demo" ] || [ ! -x "$build/kestro_test_service" ]; then
  echo "chat_demo or kestro_test_service not built in $build: skipping the chat demo"
  exit 0
fi

work=$(mktemp -d)
service_pid=""
cleanup() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

for port in 8443 5223; do
  "$build/kestro_test_service" --port "$port" --users 2 --seconds 120 >"$work/service.out" 2>"$work/service.err" &
  service_pid=$!
  for _ in $(seq 1 100); do
    grep -q '^ready$' "$work/service.out" && break
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q '^ready$' "$work/service.out" && break
  wait "$service_pid" 2>/dev/null || true
  service_pid=""
done
[ -n "$service_pid" ] || { echo "the loopback service could not listen on 8443 or 5223"; cat "$work/service.err" >&2; exit 1; }
port=$(awk '$1 == "port" { print $2 }' "$work/service.out")
ca=$(awk '$1 == "ca" { print $2 }' "$work/service.out")
tokens=$(awk '$1 == "tokens" { print $2 }' "$work/service.out")

status=0
"$build/chat_demo" --host 127.0.0.1 --port "$port" --ca "$ca" --tokens "$tokens" || status=$?
if [ "$status" -ne 0 ]; then
  # The service prints its counters when it ends.
  kill "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  service_pid=""
  cat "$work/service.err" >&2
fi
exit "$status"
