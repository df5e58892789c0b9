#!/usr/bin/env bash
# The Windows consumer (examples/consumer over kestro.dll, the program named
# by KESTRO_WINDOWS_CONSUMER) as kestro_consumer_peer's CONSUMER: run under
# wine in the caller's WINEPREFIX, with SSL_CERT_FILE given as the Windows
# path of the same file, as a Windows user would set it.
set -euo pipefail
: "${KESTRO_WINDOWS_CONSUMER:?the Windows consumer program}"
if [ -n "${SSL_CERT_FILE:-}" ]; then
  SSL_CERT_FILE=$(winepath -w "$SSL_CERT_FILE" 2>/dev/null)
  export SSL_CERT_FILE
fi
exec wine "$KESTRO_WINDOWS_CONSUMER"
