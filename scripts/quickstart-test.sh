#!/usr/bin/env bash
# Runs examples/quickstart.cpp as two applications, each a process of its
# own with a data folder of its own, against the loopback service: each
# sends one text to the other and must receive the other's. Then with a
# data folder that cannot be made and with a token that does not decode:
# each must stop at once, exit 1 and say at which step.
#   scripts/quickstart-test.sh BUILD_DIR
set -euo pipefail
build=${1:-build}
for program in quickstart kestro_test_service; do
  [ -x "$build/$program" ] || { echo "$program not built in $build"; exit 1; }
done
. "$(dirname "$0")/loopback-service.sh"
loopback_service_start "$build"

addresses=()
users=()
while read -r uid address token; do
  addresses+=("$address")
  users+=("$token")
done <"$tokens"

for side in 0 1; do
  APP_TOKEN="${users[$side]}" KESTRO_SERVICE="127.0.0.1:$port" SSL_CERT_FILE="$ca" \
    "$build/quickstart" "$work/data$side" "${addresses[1 - side]}" >"$work/out$side" 2>&1 &
  pids+=($!)
done

status=0
for side in 0 1; do
  if ! wait "${pids[$side]}"; then
    echo "quickstart ${addresses[$side]} failed" >&2
    status=1
  fi
  if ! grep -qx 'received: Hello from quickstart' "$work/out$side"; then
    echo "quickstart ${addresses[$side]} did not print the other's text" >&2
    status=1
  fi
done
pids=()

# A step that fails stops the program at once with a line saying which:
# a data folder below a plain file, a token that does not decode.
touch "$work/plain"
while IFS='|' read -r folder token says; do
  code=0
  APP_TOKEN="$token" KESTRO_SERVICE="127.0.0.1:$port" SSL_CERT_FILE="$ca" timeout 20 \
    "$build/quickstart" "$folder" "${addresses[1]}" >"$work/stopped" 2>&1 || code=$?
  if [ "$code" -ne 1 ] || ! grep -qx "quickstart: $says" "$work/stopped"; then
    echo "quickstart with $folder and token ${token:0:8}...: exit $code, not 1 with \"quickstart: $says\"" >&2
    cat "$work/stopped" >&2
    status=1
  fi
done <<EOF_CASES
$work/plain/data|${users[0]}|no data folder
$work/data2|not-a-token|access token refused
EOF_CASES

if [ "$status" -ne 0 ]; then
  for side in 0 1; do
    echo "---- ${addresses[$side]}" >&2
    cat "$work/out$side" >&2
  done
  loopback_service_report
fi
[ "$status" -eq 0 ] && echo "both applications received the other's message; the failing steps were named"
exit "$status"
