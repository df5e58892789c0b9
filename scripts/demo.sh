#!/usr/bin/env bash
# Runs the demo programs from a build folder (default: build): first the
# library's entry points, then two engines that talk through the loopback
# service (chat_demo), which prints every callback the engines make.
#
# The loopback service listens on a free port of 127.0.0.1; the engine
# connects to its host on its own port list (8443, 5223: the demo leaves out
# 443), so a small relay on the first free port of that list forwards to the
# service. TLS runs end to end through the relay; the engine trusts the
# service's CA file.
set -euo pipefail
build=${1:-build}
"$build/demo"

if [ ! -x "$build/chat_demo" ] || [ ! -x "$build/kestro_test_service" ]; then
  echo "chat_demo or kestro_test_service not built in $build: skipping the chat demo"
  exit 0
fi

work=$(mktemp -d)
service_pid=""
relay_pid=""
cleanup() {
  [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null || true
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true
  [ -n "$service_pid" ] && wait "$service_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$build/kestro_test_service" --users 2 --seconds 120 >"$work/service.out" 2>"$work/service.err" &
service_pid=$!
for _ in $(seq 1 100); do
  grep -q '^ready$' "$work/service.out" && break
  sleep 0.1
done
grep -q '^ready$' "$work/service.out" || { echo "the loopback service did not start"; exit 1; }
port=$(awk '$1 == "port" { print $2 }' "$work/service.out")
ca=$(awk '$1 == "ca" { print $2 }' "$work/service.out")
tokens=$(awk '$1 == "tokens" { print $2 }' "$work/service.out")

# The relay: the first port of the engine's list that is free on 127.0.0.1.
relay_port=""
for candidate in 8443 5223; do
  if python3 - "$candidate" <<'EOF' 2>/dev/null; then relay_port=$candidate; break; fi
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
EOF
done
[ -n "$relay_port" ] || { echo "ports 8443 and 5223 are both taken on 127.0.0.1"; exit 1; }
python3 - "$relay_port" "$port" <<'EOF' &
import asyncio, sys

listen_port, service_port = int(sys.argv[1]), int(sys.argv[2])

async def pipe(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        writer.close()

async def relay(client_reader, client_writer):
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", service_port)
    except OSError:
        client_writer.close()
        return
    await asyncio.gather(pipe(client_reader, writer), pipe(reader, client_writer))

async def main():
    server = await asyncio.start_server(relay, "127.0.0.1", listen_port, reuse_address=True)
    async with server:
        await server.serve_forever()

asyncio.run(main())
EOF
relay_pid=$!
for _ in $(seq 1 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$relay_port") 2>/dev/null && break
  sleep 0.1
done

status=0
"$build/chat_demo" --host 127.0.0.1 --port "$relay_port" --ca "$ca" --tokens "$tokens" || status=$?
if [ "$status" -ne 0 ]; then
  # The service prints its counters when it ends.
  kill "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  service_pid=""
  cat "$work/service.err" >&2
fi
exit "$status"
