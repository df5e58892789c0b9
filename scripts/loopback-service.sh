# Sourced by the scripts that run applications against the loopback service
# (demo.sh, quickstart-test.sh). loopback_service_start BUILD [OPTIONS...]
# starts BUILD/kestro_test_service with two users whose tokens are made
# without an application id, plus OPTIONS, on a free port of 127.0.0.1 with
# a certificate made for the run, and sets:
#   work     a temporary folder, removed at exit
#   port     the service's port
#   ca       its CA file (for SSL_CERT_FILE)
#   tokens   its tokens file: one "<uid> <address> <token>" line per user
# The service and every pid added to pids are ended at exit.
work=$(mktemp -d)
service_pid=""
pids=()

loopback_service_cleanup() {
  for pid in "${pids[@]}" $service_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap loopback_service_cleanup EXIT

loopback_service_start() {
  local build=$1
  shift
  "$build/kestro_test_service" --users 2 --no-app-id --seconds 300 "$@" >"$work/service.out" 2>"$work/service.err" &
  service_pid=$!
  for _ in $(seq 1 300); do
    grep -q '^ready$' "$work/service.out" && break
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q '^ready$' "$work/service.out"; then
    echo "the loopback service did not start" >&2
    cat "$work/service.err" >&2
    return 1
  fi
  port=$(awk '$1 == "port" { print $2 }' "$work/service.out")
  ca=$(awk '$1 == "ca" { print $2 }' "$work/service.out")
  tokens=$(awk '$1 == "tokens" { print $2 }' "$work/service.out")
}

# Ends the service and prints its counters (to standard error): for a run
# that failed.
loopback_service_report() {
  kill "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  service_pid=""
  cat "$work/service.err" >&2
}
