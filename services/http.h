// The HTTP layer: its one-time set-up, and the simple blocking HTTP/1.0
// request of the UPnP client.
#pragma once

#include <cstdint>

#include "engine/upcalls.h"

// The process-wide set-up of the HTTP layer (the sockets, the HTTP job
// queue, the random generators), run by services_setup. The first call does
// the work; later calls return 0 at once. Thread-safe.
int http_init(void);

// Splits an "http://" or "https://" URL (scheme matched ignoring case,
// leading blanks skipped). host receives the host text (host_size bytes,
// NUL included); port the explicit port or 80 / 443; path points into url
// after the host and port with every leading '/' skipped; tls is 1 for
// https. 0, or -1 (bad scheme, empty or too long host, bad port).
int httprequest_parse_url(const char* url, char* host, uint32_t host_size, uint16_t* port, const char** path, int* tls);

// One blocking request: a GET of the URL, or with a body a form POST
// ("application/x-www-form-urlencoded", len 0: the body's text length).
// host_suffix is appended to the Host header's value. timeout_ms bounds the
// connection and, counted from the start of sending, the whole answer; with
// 0 the request is sent and 0 returned without reading. The answer is read
// into buf (size bytes) until Content-Length body bytes arrived, the buffer
// is full, the peer closes or the time is up; the head is removed and the
// body, NUL-terminated, starts at buf. Returns the body length; 0 also when
// no byte arrived within the time-out; -1 (bad URL, a host longer than 255
// bytes, connection, TLS or write failure); -2 (no "HTTP/1." answer, a
// status other than 200, or an answer that ended before its head was
// complete); -8 (the time ran out while the answer was still arriving: its
// head, or a body short of its Content-Length). https verifies the server's
// certificate against its host name (sent as SNI for names).
int httprequest(const char* url, const char* host_suffix, const char* body, int32_t len, char* buf, int32_t size,
                int32_t timeout_ms);

// One blocking form POST for the layers beside the services, as
// HttpArea::fetch says (the area the services register, HttpService).
int http_fetch(HttpFetch* fetch);

class HttpService final : public HttpArea {
 public:
  int fetch(HttpFetch* request) override { return http_fetch(request); }
};
