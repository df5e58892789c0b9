// The keep-alive pool: host entries of parked and lent connections, their
// purge, and the exchange's use of them (the offer, the head's first write,
// the decision at the end of a request).
#include "services/http_pool.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/maps.h"
#include "runtime/socket.h"
#include "runtime/ssl.h"

namespace {

const int32_t kOfferSeconds = 30;     // keep-alive offered to a host with nothing lent
const int32_t kBusyOfferSeconds = 5;  // ... to a plain host with connections lent
const uint64_t kLargeBody = 1000000;  // a longer body takes only a recently used connection
const int32_t kLargeBodyIdleS = 5;
const int kProbeIntervalS = 2;  // TCP keep-alive of a parked socket
const int kProbeCount = 5;
const uint64_t kSecondUs = 1000000;

pthread_once_t g_pool_once = PTHREAD_ONCE_INIT;
StrMap g_hosts;                                    // host -> KeepAliveEntry*; its own mutex
std::atomic<int> g_hosts_ready{0};                 // g_hosts was made
mutex_t g_pool_mutex = PTHREAD_MUTEX_INITIALIZER;  // guards the creation of entries
std::atomic<int32_t> g_lent{0};                    // connections lent, all entries

void ignore_signal(int) {}

void init_once() {
  if (g_hosts.init() == 0) g_hosts_ready.store(1, std::memory_order_release);
  struct sigaction old;
  if (sigaction(SIGPIPE, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL) {
    struct sigaction act;
    memset(&act, 0, sizeof act);
    act.sa_handler = ignore_signal;
    sigemptyset(&act.sa_mask);
    sigaction(SIGPIPE, &act, nullptr);
  }
}

uint64_t now() { return engine_clock_us(); }

void slot_clear(KeepAliveSlot* s) {
  s->fd = -1;
  s->tls = nullptr;
  s->last_use_us = 0;
  s->remaining_uses = 0;
  s->in_use = 0;
  memset(s->trust, 0, sizeof s->trust);
}

// Closes the slot's connection; the slot becomes free.
void slot_close(KeepAliveSlot* s) {
  if (s->tls) {
    s->tls->close();
    delete s->tls;
  }
  if (s->fd >= 0) socket_close(s->fd);
  slot_clear(s);
}

// A parked connection that cannot carry a request: the peer closed it, reset
// it, or sent bytes nobody asked for (a TLS close_notify among them).
bool peer_gone(int fd) {
  char c;
  ssize_t r;
  do {
    r = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (r < 0 && errno == EINTR);
  return r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

bool idle_over(const KeepAliveSlot* s, uint64_t at, int32_t seconds) {
  return at > (uint64_t)s->last_use_us && at - (uint64_t)s->last_use_us > (uint64_t)seconds * kSecondUs;
}

bool stale(const KeepAliveSlot* s, uint64_t at) {
  return s->remaining_uses < 1 || idle_over(s, at, s->keepalive_seconds) || peer_gone(s->fd);
}

// A parked TLS connection verified under another trust than a request for
// the entry's host is now (a resumed exchange checks no certificate again).
bool other_trust(const KeepAliveSlot* s, const uint8_t* trust) {
  return trust && s->tls && !s->in_use && s->fd >= 0 && !ssl_trust_same(s->trust, trust);
}

// A parked slot that fits the request: plain for no trust, else TLS
// verified under that trust.
bool lendable(const KeepAliveSlot* s, int32_t port, const uint8_t* trust, int32_t idle_limit_s, uint64_t at) {
  if (s->in_use || s->fd < 0 || s->port != port || (s->tls != nullptr) != (trust != nullptr)) return false;
  if (trust && !ssl_trust_same(s->trust, trust)) return false;
  return idle_limit_s <= 0 || !idle_over(s, at, idle_limit_s);
}

KeepAliveSlot* lend(KeepAliveEntry* e, int32_t port, const uint8_t* trust, int32_t idle_limit_s) {
  uint64_t at = now();
  for (KeepAliveSlot& s : e->slots) {
    // The entry's TLS connections all verified its one host: one under
    // another trust was made before the trust changed, and never serves.
    if (other_trust(&s, trust)) slot_close(&s);
    if (!lendable(&s, port, trust, idle_limit_s, at)) continue;
    s.in_use = 1;
    s.last_use_us = (int64_t)at;
    s.remaining_uses--;
    g_lent.fetch_add(1);
    return &s;
  }
  return nullptr;
}

// Takes a new connection into the first free slot. The slot, or none.
KeepAliveSlot* park(KeepAliveEntry* e, const KeepAliveSlot* conn) {
  for (KeepAliveSlot& s : e->slots) {
    if (s.fd >= 0) continue;
    s = *conn;
    s.in_use = 0;
    s.last_use_us = (int64_t)now();
    s.pooled = 1;
    s.owner = e;
    return &s;
  }
  return nullptr;
}

int lent_in(KeepAliveEntry* e) {
  mutex_lock(&e->mutex);
  int lent = 0;
  for (const KeepAliveSlot& s : e->slots) lent += s.in_use;
  mutex_unlock(&e->mutex);
  return lent;
}

KeepAliveEntry* make_entry(const char* host) {
  KeepAliveEntry* e = static_cast<KeepAliveEntry*>(calloc(1, sizeof(KeepAliveEntry)));
  char* copy = e ? strdup(host) : nullptr;
  if (!copy) {
    free(e);
    LOG_C("http_keepalive_entry", "calloc failed for keepalive entry\n");
    return nullptr;
  }
  mutex_init(&e->mutex);
  e->host = copy;
  for (KeepAliveSlot& s : e->slots) slot_clear(&s);
  return e;
}

// The keep-alive seconds offered on a new connection.
int32_t offer_seconds(const HttpExchange* ex, const char* key) {
  const HttpRequest* req = ex->request;
  if (ex->has_proxy) return 0;
  if (req->keepalive_seconds != 0) return std::min<int32_t>(req->keepalive_seconds, HTTP_KEEPALIVE_MAX_S);
  return (req->flags & HTTP_NO_KEEPALIVE) ? 0 : http_keepalive_timeout(key, ex->url.tls);
}

int32_t idle_limit(const HttpExchange* ex) { return ex->body_total > kLargeBody ? kLargeBodyIdleS : 0; }

// The head on the connection; a lent one gets its first byte on its own.
int write_head(HttpExchange* ex, uint32_t len) {
  uint32_t first = ex->conn->pooled && len > 1 ? 1 : 0;
  if (first && http_write(ex, ex->buf, first) < 0) return -1;
  return http_write(ex, ex->buf + first, len - first) < 0 ? -1 : 0;
}

}  // namespace

// A parked connection for the exchange's target: of the same port, plain or
// TLS verified under the trust the exchange's would be now.
static KeepAliveSlot* lend_for(const HttpExchange* ex, const char* key) {
  uint8_t trust[TLS_TRUST_LEN];
  http_tls_trust(ex, trust);
  return http_keepalive_get(key, ex->target->port, ex->url.tls ? trust : nullptr, idle_limit(ex));
}

void http_keepalive_init(void) { pthread_once(&g_pool_once, init_once); }

KeepAliveEntry* http_keepalive_entry(const char* host, int create) {
  if (!host || !g_hosts_ready.load(std::memory_order_acquire)) return nullptr;
  KeepAliveEntry* e = static_cast<KeepAliveEntry*>(g_hosts.get(host));
  if (e || !create) return e;
  mutex_lock(&g_pool_mutex);
  e = static_cast<KeepAliveEntry*>(g_hosts.get(host));
  if (!e && (e = make_entry(host)) != nullptr && g_hosts.put(e->host, e) < 0) {
    mutex_destroy(&e->mutex);
    free(e->host);
    free(e);
    e = nullptr;
  }
  mutex_unlock(&g_pool_mutex);
  return e;
}

int http_keepalive_purge(KeepAliveEntry* entry, int lock) {
  if (lock) mutex_lock(&entry->mutex);
  int lent = 0;
  uint64_t at = now();
  for (KeepAliveSlot& s : entry->slots) {
    if (s.in_use) {
      lent++;
    } else if (s.fd >= 0 && stale(&s, at)) {
      slot_close(&s);
    }
  }
  if (lock) mutex_unlock(&entry->mutex);
  return lent;
}

void http_keepalive_close_tls(void) {
  if (!g_hosts_ready.load(std::memory_order_acquire)) return;
  void** entries = nullptr;
  int n = g_hosts.values(&entries, nullptr);
  for (int i = 0; i < n; i++) {
    KeepAliveEntry* e = static_cast<KeepAliveEntry*>(entries[i]);
    mutex_lock(&e->mutex);
    for (KeepAliveSlot& s : e->slots)
      if (!s.in_use && s.fd >= 0 && s.tls) slot_close(&s);
    mutex_unlock(&e->mutex);
  }
  free(entries);
}

void http_keepalive_purge_all(void) {
  if (!g_hosts_ready.load(std::memory_order_acquire)) return;
  void** entries = nullptr;
  int n = g_hosts.values(&entries, nullptr);
  for (int i = 0; i < n; i++) http_keepalive_purge(static_cast<KeepAliveEntry*>(entries[i]), 1);
  free(entries);
}

KeepAliveSlot* http_keepalive_get(const char* host, int32_t port, const uint8_t* trust, int32_t idle_limit_s) {
  KeepAliveEntry* e = http_keepalive_entry(host, 0);
  if (!e) return nullptr;
  mutex_lock(&e->mutex);
  http_keepalive_purge(e, 0);
  KeepAliveSlot* s = lend(e, port, trust, idle_limit_s);
  mutex_unlock(&e->mutex);
  return s;
}

int http_keepalive_put(const char* host, const KeepAliveSlot* conn) {
  if (!host || !conn || conn->fd < 0 || conn->remaining_uses <= 1) return -1;
  http_keepalive_init();
  KeepAliveEntry* e = http_keepalive_entry(host, 1);
  if (!e) return -1;
  mutex_lock(&e->mutex);
  int lent = http_keepalive_purge(e, 0);
  KeepAliveSlot* s = park(e, conn);
  if (s && s->keepalive_seconds == 0) s->keepalive_seconds = lent > 0 ? kBusyOfferSeconds : kOfferSeconds;
  int fd = s ? s->fd : -1;
  int seconds = s ? s->keepalive_seconds : 0;
  mutex_unlock(&e->mutex);
  if (fd < 0) return -1;
  socket_keepalive(fd, seconds - 1, kProbeIntervalS, kProbeCount);
  return 0;
}

void http_keepalive_release(KeepAliveSlot* conn, int close) {
  KeepAliveEntry* e = conn ? conn->owner : nullptr;
  if (!e) return;
  mutex_lock(&e->mutex);
  g_lent.fetch_sub(1);
  if (close) {
    slot_close(conn);
  } else {
    conn->last_use_us = (int64_t)now();
    conn->in_use = 0;
  }
  // With nothing lent anywhere every entry is purged, this one among them.
  bool all = g_lent.load() == 0;
  if (!all) http_keepalive_purge(e, 0);
  mutex_unlock(&e->mutex);
  if (all) http_keepalive_purge_all();
}

int32_t http_keepalive_timeout(const char* host, int tls) {
  KeepAliveEntry* e = tls ? nullptr : http_keepalive_entry(host, 0);
  // A purge never changes what is lent: the count alone answers.
  return e && lent_in(e) > 0 ? kBusyOfferSeconds : kOfferSeconds;
}

int32_t http_keepalive_lent(void) { return g_lent.load(); }

void http_pool_key(const HttpExchange* ex, char* out, size_t size) {
  if (ex->has_proxy && ex->url.tls) {
    snprintf(out, size, "%s@%s:%u", ex->url.host, ex->proxy.host, (unsigned)ex->proxy.port);
  } else {
    snprintf(out, size, "%s", ex->target->host);
  }
}

void http_pool_offer(HttpExchange* ex, int32_t* max) {
  char key[HTTP_POOL_KEY_MAX];
  http_pool_key(ex, key, sizeof key);
  *max = HTTP_CONN_USES;
  ex->keepalive_seconds = offer_seconds(ex, key);
  // A public-only request connects anew: its addresses are judged then.
  if (ex->conn || (ex->request->flags & HTTP_PUBLIC_ONLY)) return;
  KeepAliveSlot* s = lend_for(ex, key);
  if (!s) return;
  ex->conn = s;
  ex->keepalive_seconds = s->keepalive_seconds;
  *max = s->remaining_uses;
  if (ex->request->flags & HTTP_TRACE) LOG_E("using existing keepalive: %s\n", key);
}

int http_pool_send_head(HttpExchange* ex) {
  uint32_t len = ex->fill;
  char key[HTTP_POOL_KEY_MAX];
  http_pool_key(ex, key, sizeof key);
  for (;;) {
    // A public-only request connects anew: its addresses are judged then.
    if (!ex->conn && ex->keepalive_seconds > 0 && !(ex->request->flags & HTTP_PUBLIC_ONLY)) {
      ex->conn = lend_for(ex, key);
      if (ex->conn) ex->conn->keepalive_seconds = ex->keepalive_seconds;
    }
    if (!ex->conn && http_connect(ex) != 0) {
      LOG_E("http connect failed\n");
      return -1;
    }
    bool lent = ex->conn->owner != nullptr;
    if (write_head(ex, len) == 0) break;
    if (!lent || http_cancelled(ex->request)) return -1;
    // A parked connection that the server dropped: another one, unnoticed.
    http_close_connection(ex);
    ex->error_class = HTTP_ERR_NONE;
    ex->error_text = nullptr;
  }
  ex->fill = 0;
  ex->pos = 0;
  return 0;
}

void http_release_connection(HttpExchange* ex) {
  KeepAliveSlot* c = ex->conn;
  if (!c) return;
  // Kept only after a clean answer that said Keep-Alive, read to its end
  // with nothing of it left unread.
  bool keep = ex->result == 0 && ex->keepalive_seconds > 0 && ex->connection_header && ex->response_read &&
              ex->pos == ex->fill;
  if (c->owner) {
    c->keepalive_seconds = ex->keepalive_seconds;
    http_keepalive_release(c, keep ? 0 : 1);
    ex->conn = nullptr;
    return;
  }
  if (keep) {
    char key[HTTP_POOL_KEY_MAX];
    http_pool_key(ex, key, sizeof key);
    c->port = ex->target->port;
    c->keepalive_seconds = ex->keepalive_seconds;
    if (http_keepalive_put(key, c) == 0) {
      c->fd = -1;
      c->tls = nullptr;
      ex->conn = nullptr;
      return;
    }
  }
  http_close_connection(ex);
}
