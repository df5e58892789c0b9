// The HTTP client's keep-alive pool: connections that the server agreed to
// keep open are parked per host and lent to later requests for the same
// host, port and TLS-ness (and for TLS the trust it was verified under), so
// a burst of requests to one server pays for one TCP and TLS handshake. Process-wide: a map from host to an entry of
// HTTP_POOL_SLOTS connection records (KeepAliveSlot, http_exchange.h).
//
// A slot is free (fd -1), parked (a socket, not lent) or lent to one
// exchange, which alone uses it until it gives it back with
// http_keepalive_release. Idle times run on the engine clock.
//
// A connection tunnelled through a proxy is pooled under the proxy and the
// origin together (http_pool_key), so it is never lent to another origin nor
// to a direct request.
//
// Locks: the pool mutex guards only the creation of entries; each entry's
// mutex guards its slots; the host map has its own. An entry's mutex is never
// held while another is taken.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/thread.h"
#include "services/http_exchange.h"

enum {
  HTTP_POOL_SLOTS = 8,                         // connections parked or lent per host (all ports together)
  HTTP_POOL_KEY_MAX = 2 * HTTP_HOST_MAX + 16,  // a pool key: host, or origin host "@" proxy host ":" port
};

// One host's connections. Made on the host's first parking, never freed.
struct KeepAliveEntry {
  char* host;                            // owned; the host map's key
  KeepAliveSlot slots[HTTP_POOL_SLOTS];  // mutex
  mutex_t mutex;
};

// Creates the host map once; makes SIGPIPE harmless when its action is the
// default one (a handler or "ignore" stays).
void http_keepalive_init(void);
// The host's entry, made when create is set and it does not exist. None
// when absent (or not made).
KeepAliveEntry* http_keepalive_entry(const char* host, int create);
// Lends a parked connection to the same host and port that has not idled
// more than idle_limit_s seconds (0: any idle time): a plain one without
// trust, else a TLS one verified under that trust (ssl_verified_under). A
// parked TLS connection of the host verified under another trust is closed
// (the trust changed since it was made). None when no slot qualifies. The
// caller gives it back with http_keepalive_release.
KeepAliveSlot* http_keepalive_get(const char* host, int32_t port, const uint8_t* trust, int32_t idle_limit_s);
// Parks a new connection (fd, TLS object, port, keep-alive seconds and
// remaining uses are taken from conn). 0 when parked (conn is then the
// pool's; the caller clears its copy), -1 when not (the caller closes it).
int http_keepalive_put(const char* host, const KeepAliveSlot* conn);
// Gives a lent connection back: closed with close, else parked again.
void http_keepalive_release(KeepAliveSlot* conn, int close);
// The keep-alive seconds to offer on a new connection: 5 to a plain host
// that has connections lent right now, else 30.
int32_t http_keepalive_timeout(const char* host, int tls);
// Closes the entry's stale parked connections (the peer closed or sent
// something unasked, idle longer than their keep-alive seconds, no uses
// left); with lock the entry's mutex is taken here. The number of the
// entry's connections lent.
int http_keepalive_purge(KeepAliveEntry* entry, int lock);
void http_keepalive_purge_all(void);
// Closes every parked TLS connection: the client's trust changed. One lent
// now is parked again and closed at its host's next lending.
void http_keepalive_close_tls(void);
// Connections lent right now, in all entries (atomic).
int32_t http_keepalive_lent(void);

// The pool key of the exchange's connection target into out: the target's
// host, or for a TLS URL through a proxy the URL's host "@" the proxy's host
// and port.
void http_pool_key(const HttpExchange* ex, char* out, size_t size);
// The end-of-exchange decision: a connection the server agreed to keep is
// parked (a new one) or given back (a lent one); any other is closed.
void http_release_connection(HttpExchange* ex);
// The keep-alive seconds to offer and, when a parked connection is found for
// the target, that connection (ex->conn) with its seconds and remaining uses
// (*max). A body over 1,000,000 bytes takes only a connection idle for at
// most 5 seconds; a public-only request (HTTP_PUBLIC_ONLY) takes none.
void http_pool_offer(HttpExchange* ex, int32_t* max);
// Writes the request head (fill bytes at the buffer's start) on the
// exchange's connection: a lent one gets its first byte in a write of its
// own, and one that fails is closed and replaced by another parked or a new
// connection. 0, or -1.
int http_pool_send_head(HttpExchange* ex);
