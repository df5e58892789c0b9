// The HTTP layer: the simple blocking HTTP/1.0 request of the UPnP client.
// Its one-time set-up, http_init, which the engine calls, is declared in
// engine/upcalls.h.
#pragma once

#include <cstdint>

#include "engine/upcalls.h"

// Splits an "http://" or "https://" URL (scheme matched ignoring case,
// leading blanks skipped). host receives the host text (host_size bytes,
// NUL included); port the explicit port or 80 / 443; path points into url
// after the host and port with every leading '/' skipped; tls is 1 for
// https. 0, or -1 (bad scheme, empty or too long host, bad port).
int httprequest_parse_url(const char* url, char* host, uint32_t host_size, uint16_t* port, const char** path, int* tls);

// One blocking request: a GET of the URL, or with a body a form POST
// ("application/x-www-form-urlencoded", len 0: the body's text length).
// host_suffix is appended to the Host header's value. The reply is read
// into buf (size bytes) until Content-Length body bytes arrived, the buffer
// is full, the peer closes or timeout_ms pass; the head is removed and the
// body, NUL-terminated, starts at buf. Returns the body length, -1 (bad URL,
// connection or TLS failure), -2 (no "HTTP/1." reply or a status other than
// 200) or -8 (time ran out before a read). https verifies the server's
// certificate against its host name.
int httprequest(const char* url, const char* host_suffix, const char* body, int32_t len, char* buf, int32_t size,
                int32_t timeout_ms);
