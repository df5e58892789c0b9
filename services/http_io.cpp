// The HTTP client's connection and I/O: connecting (directly, through a
// proxy, through a proxy's tunnel), TLS, writes, reads with the exchange's
// time-outs, header lines, and the multipart upload streamed from a file.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/log.h"
#include "runtime/platform.h"
#include "runtime/socket.h"
#include "runtime/ssl.h"
#include "runtime/thread.h"
#include "services/http_exchange.h"
#include "services/http_pool.h"

#if defined(KESTRO_MACOS)
#include "runtime/macos.h"
#endif

namespace {

const int kDefaultBodyTimeoutMs = 60000;
// Longest single wait: a cancel set meanwhile is seen within this time.
const int kWaitSliceMs = 200;

// A client context made for an earlier CA setting; kept, as connections
// made from it may still be in use.
struct RetiredContext {
  TlsContext* context;
  RetiredContext* next;
};

mutex_t g_tls_mutex = PTHREAD_MUTEX_INITIALIZER;
TlsContext* g_tls_context = nullptr;      // g_tls_mutex
uint32_t g_tls_context_generation = 0;    // g_tls_mutex: the CA setting it was made with
RetiredContext* g_tls_retired = nullptr;  // g_tls_mutex

// Keeps a replaced context reachable (it is never freed).
void retire_context(TlsContext* context) {
  RetiredContext* node = static_cast<RetiredContext*>(malloc(sizeof(RetiredContext)));
  if (!node) return;
  node->context = context;
  node->next = g_tls_retired;
  g_tls_retired = node;
}

}  // namespace

TlsContext* http_tls_context() {
  mutex_lock(&g_tls_mutex);
  uint32_t generation = ssl_ca_generation();
  bool other_trust = false;
  if (!g_tls_context || g_tls_context_generation != generation) {
    TlsContext* made = ssl_context_client();
    if (made) {
      if (g_tls_context) {
        other_trust = memcmp(made->trust, g_tls_context->trust, TLS_TRUST_LEN) != 0;
        retire_context(g_tls_context);
      }
      g_tls_context = made;
      g_tls_context_generation = generation;
    }
  }
  TlsContext* c = g_tls_context;
  mutex_unlock(&g_tls_mutex);
  // Parked connections were verified under the old trust: none serves again.
  if (other_trust) http_keepalive_close_tls();
  return c;
}

namespace {

// The host as the resolver and the certificate check want it: an IPv6
// literal without its brackets.
void bare_host(const char* host, char* out, size_t size) {
  size_t len = strlen(host);
  if (len >= 2 && host[0] == '[' && host[len - 1] == ']') {
    snprintf(out, size, "%.*s", (int)(len - 2), host + 1);
  } else {
    snprintf(out, size, "%s", host);
  }
}

#if defined(KESTRO_MACOS)
#define HTTP_CORK_OPTION TCP_NOPUSH
#elif defined(_WIN32)
#define HTTP_CORK_OPTION 0  // Windows has no cork: TCP_NODELAY alone
#else
#define HTTP_CORK_OPTION TCP_CORK
#endif

// corked: hold partial segments while a file goes out; else send at once.
void socket_cork(int fd, int corked) {
  int nodelay = corked ? 0 : 1;
  if (corked) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
  if (HTTP_CORK_OPTION) setsockopt(fd, IPPROTO_TCP, HTTP_CORK_OPTION, &corked, sizeof corked);
  if (!corked) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
}

int fail_errno(HttpExchange* ex, const char* what) {
  http_set_errno(ex);
  LOG_E("%s\n", what);
  return -1;
}

// The rule of HTTP_PUBLIC_ONLY requests; none: sockaddr_is_public.
std::atomic<HttpAddressPolicy> g_address_policy{nullptr};

// An address a public-only request may connect to.
int address_allowed(const struct sockaddr* addr) {
  HttpAddressPolicy policy = g_address_policy.load();
  return policy ? policy(addr) : sockaddr_is_public(addr);
}

// The request of the exchange was cancelled: asked during the connect's,
// the handshake's and each write's waits (SocketStopped).
int exchange_cancelled(void* ex) { return http_cancelled(static_cast<HttpExchange*>(ex)->request) ? 1 : 0; }

// The socket of the exchange's own connection: to the proxy when there is
// one (a TLS URL is then tunnelled), else to the URL's host. A public-only
// request tries only the addresses the rule allows, and no proxy. 0, or -1.
int connect_socket(HttpExchange* ex) {
  KeepAliveSlot* c = &ex->own_conn;
  const HttpUrl* to = ex->has_proxy ? &ex->proxy : &ex->url;
  char host[HTTP_HOST_MAX + 1];
  bare_host(to->host, host, sizeof host);
  int32_t limit = (int32_t)std::min<uint32_t>(ex->request->connect_timeout, INT32_MAX);
  bool public_only = (ex->request->flags & HTTP_PUBLIC_ONLY) != 0;
  if (public_only && ex->has_proxy) {
    errno = EPERM;
    return fail_errno(ex, "http public-only request refused through a proxy");
  }
  // The total time-out bounds the connect too: every address tried gets
  // the connect time-out, or what is left of the total when that is less.
  // A cancel ends it within SOCKET_STOP_SLICE_MS (the name's look-up aside).
  int fd = tcp_connect_name_within(host, to->port, limit, http_total_left_ms(ex),
                                   public_only ? address_allowed : nullptr, exchange_cancelled, ex);
  if (fd < 0 && public_only && errno == EACCES) {
    errno = EPERM;
    return fail_errno(ex, "http connect refused: no public address");
  }
  if (fd < 0 && errno == ECANCELED) return -1;  // a cancel keeps the class set so far
  if (fd < 0) return fail_errno(ex, "httphelper connect failed");
  c->fd = fd;
  c->port = to->port;
  ex->conn = c;
  socket_cork(fd, 0);
  return 0;
}

// Sends the CONNECT for the URL's host, written after the request head that
// waits at the buffer's start; once the proxy has challenged, with its
// credentials (a digest signs "CONNECT host:port").
int send_connect(HttpExchange* ex, uint32_t head_len) {
  const HttpUrl* u = &ex->url;
  char target[HTTP_HOST_MAX + 8];
  snprintf(target, sizeof target, "%s:%u", u->host, (unsigned)u->port);
  int r = http_write_line(ex, "CONNECT %s HTTP/1.1", target);
  r |= http_write_line(ex, "Host: %s", target);
  const char* method = ex->method;
  ex->method = "CONNECT";
  r |= http_proxy_auth_line(ex, target);
  ex->method = method;
  r |= http_write_line(ex, "%s", "");
  uint32_t connect_len = ex->fill - head_len;
  ex->fill = ex->pos = head_len;
  if (r != 0 || http_write(ex, ex->buf + head_len, connect_len) < 0) return -1;
  return 0;
}

// The proxy's answer to the CONNECT: 0 for 200, the tunnel is open; 1 for
// its first 407, whose challenges are read for the next CONNECT; -1 for
// anything else (a second 407 among them), the status as the request's
// error.
int read_connect_answer(HttpExchange* ex) {
  int status = http_read_status(ex);
  bool challenged = status == 407 && !ex->proxy_auth.received;
  if (status != 200 && !challenged) {
    if (status < 0 || status == HTTP_CODE_PROTOCOL) http_set_status(ex, HTTP_CODE_PROTOCOL);
    LOG_E("http proxy tunnel refused: %d\n", status);
    return -1;
  }
  if (challenged) http_trace(ex, "proxy requires authorization");
  char* value = nullptr;
  int id;
  while ((id = http_next_header(ex, &value)) > HTTP_HDR_END) {
    if (challenged && id == HTTP_HDR_PROXY_AUTHENTICATE) http_parse_challenge(value, &ex->proxy_auth);
  }
  if (id < 0) {
    http_set_status(ex, HTTP_CODE_PROTOCOL);
    return -1;
  }
  if (!challenged) return 0;
  if (!ex->proxy_auth.received) {
    LOG_E("401/7 and no auth header\n");
    return -1;
  }
  return 1;
}

// CONNECT through the proxy to the URL's host; the answer must be 200. A
// first 407 is answered with the proxy's credentials, on a new connection
// (what came with the refusal is not read). The tunnel uses the room after
// the request head.
int open_tunnel(HttpExchange* ex) {
  uint32_t head_len = ex->fill;
  for (;;) {
    if (send_connect(ex, head_len) != 0) return -1;
    int r = read_connect_answer(ex);
    ex->fill = head_len;
    ex->pos = 0;
    if (r <= 0) return r;
    ex->error_class = HTTP_ERR_NONE;
    ex->error_text = nullptr;
    KeepAliveSlot* c = ex->conn;
    ex->conn = nullptr;
    socket_close(c->fd);
    c->fd = -1;
    if (connect_socket(ex) != 0) return -1;
  }
}

int start_tls(HttpExchange* ex) {
  TlsContext* ctx = http_tls_context();
  Ssl* tls = ctx ? ssl_create(ctx) : nullptr;
  char host[HTTP_HOST_MAX + 1];
  bare_host(ex->url.host, host, sizeof host);
  if (tls) {
    int32_t limit = (int32_t)std::min<uint32_t>(ex->request->connect_timeout, INT32_MAX);
    tls->set_timeouts(limit, limit);
    tls->set_stop(exchange_cancelled, ex);
  }
  // The server is always verified against the URL's host, whatever the
  // request's certificate-check text says.
  if (!tls || tls->start(ex->conn->fd, host, 1, nullptr, nullptr) != 0) {
    const bool cancelled = tls && errno == ECANCELED;
    delete tls;
    if (cancelled) return -1;  // a cancel keeps the class set so far
    LOG_E("ssl start failed\n");
    http_set_status(ex, HTTP_CODE_TLS);
    return -1;
  }
  ex->conn->tls = tls;
  ssl_verified_under(ctx, host, ex->conn->trust);
  return 0;
}

// Waits for bytes and reads them into p: the count, 0 at the end of the
// stream, -1 (errno set) on failure, cancel or when wait_ms ran out.
int recv_within(HttpExchange* ex, char* p, size_t room, int64_t wait_ms) {
  KeepAliveSlot* c = ex->conn;
  uint64_t start = now_us();
  for (;;) {
    if (http_cancelled(ex->request)) {
      errno = ECANCELED;
      return -1;
    }
    int64_t left = wait_ms - (int64_t)((now_us() - start) / 1000);
    if (left <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    int slice = (int)std::min<int64_t>(left, kWaitSliceMs);
    if (c->tls) {
      errno = 0;
      int n = c->tls->read(p, (int32_t)std::min<size_t>(room, INT32_MAX), slice);
      if (n >= 0) return n;
      if (errno == EAGAIN) continue;
      return -1;
    }
    // Read first and wait only when nothing was there: a download mostly
    // finds bytes waiting, and then costs one system call a read.
    ssize_t n = recv(c->fd, p, room, MSG_DONTWAIT);
    if (n >= 0) return (int)n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    int w = socket_wait3(c->fd, -1, -1, slice);
    if (w < 0 && errno != EINTR) return -1;
  }
}

}  // namespace

void http_tls_trust(const HttpExchange* ex, uint8_t out[TLS_TRUST_LEN]) {
  memset(out, 0, TLS_TRUST_LEN);
  if (!ex->url.tls) return;
  char host[HTTP_HOST_MAX + 1];
  bare_host(ex->url.host, host, sizeof host);
  ssl_verified_under(http_tls_context(), host, out);
}

HttpAddressPolicy http_set_address_policy(HttpAddressPolicy policy) { return g_address_policy.exchange(policy); }

int64_t http_total_left_ms(const HttpExchange* ex) {
  uint32_t total = ex->request->total_timeout;
  if (!total) return INT64_MAX;
  return (int64_t)total - (int64_t)((now_us() - ex->total_start_us) / 1000);
}

namespace {

// How long the next read may wait under the exchange's time-outs; -1 when
// one of them is already exceeded (errno ETIMEDOUT).
int64_t read_wait_ms(HttpExchange* ex) {
  const HttpRequest* req = ex->request;
  int64_t elapsed = (int64_t)((now_us() - ex->response_start_us) / 1000);
  int64_t wait;
  if (ex->state == HTTP_STATE_HEADERS) {
    if (elapsed > req->header_timeout) {
      LOG_E("header timeout\n");
      errno = ETIMEDOUT;
      return -1;
    }
    wait = req->header_timeout - elapsed;
  } else {
    wait = req->body_timeout ? req->body_timeout : kDefaultBodyTimeoutMs;
  }
  int64_t total_left = http_total_left_ms(ex);
  if (total_left < 0) {
    LOG_E("total timeout reached\n");
    errno = ETIMEDOUT;
    return -1;
  }
  return std::min<int64_t>(wait, total_left);
}

// ---- Multipart ------------------------------------------------------------------------

int flush_parts(HttpExchange* ex) {
  if (ex->fill == 0) return 0;
  uint32_t len = ex->fill;
  ex->fill = 0;
  return http_write(ex, ex->buf, len) < 0 ? -1 : 0;
}

// Writes pending parts first when fewer than room bytes are free.
int reserve_parts(HttpExchange* ex, int measure, size_t room) {
  if (measure || ex->buf_size - ex->fill >= room) return 0;
  return flush_parts(ex);
}

// Adds bytes to the parts (counting only, when measuring).
int put_part(HttpExchange* ex, int measure, uint64_t* total, const char* data, size_t len) {
  *total += len;
  if (measure) return 0;
  while (len > 0) {
    if (ex->fill == ex->buf_size && flush_parts(ex) != 0) return -1;
    size_t n = std::min<size_t>(len, ex->buf_size - ex->fill);
    memcpy(ex->buf + ex->fill, data, n);
    ex->fill += (uint32_t)n;
    data += n;
    len -= n;
  }
  return 0;
}

int put_text(HttpExchange* ex, int measure, uint64_t* total, const char* text) {
  return put_part(ex, measure, total, text, strlen(text));
}

// "--boundary", the Content-Disposition of a form field, and the empty line.
int put_field_head(HttpExchange* ex, int measure, uint64_t* total, const char* name, size_t name_len) {
  int r = put_text(ex, measure, total, "--");
  r |= put_text(ex, measure, total, ex->boundary);
  r |= put_text(ex, measure, total, "\r\nContent-Disposition: form-data; name=\"");
  r |= put_part(ex, measure, total, name, name_len);
  r |= put_text(ex, measure, total, "\"\r\n\r\n");
  return r;
}

// The name=value pairs of the form text, each as a part of its own.
int put_form_pairs(HttpExchange* ex, const char* form, int measure, uint64_t* total) {
  const char* p = form ? form : "";
  while (*p) {
    size_t len = strcspn(p, "&");
    if (len > 0) {
      const char* eq = static_cast<const char*>(memchr(p, '=', len));
      if (!eq) {
        LOG_E("bad post data\n");
        return -1;
      }
      size_t name_len = (size_t)(eq - p);
      if (reserve_parts(ex, measure, len + 128) != 0) return -1;
      int r = put_field_head(ex, measure, total, p, name_len);
      r |= put_part(ex, measure, total, eq + 1, len - name_len - 1);
      r |= put_text(ex, measure, total, "\r\n");
      if (r != 0) return -1;
    }
    p += len;
    if (*p == '&') p++;
  }
  return 0;
}

int put_offset_part(HttpExchange* ex, int measure, uint64_t* total) {
  const HttpRequest* req = ex->request;
  if (req->upload_offset == 0) return 0;
  const char* field = req->offset_field ? req->offset_field : "file_offset";
  char number[32];
  snprintf(number, sizeof number, "%" PRIu64 "\r\n", req->upload_offset);
  if (reserve_parts(ex, measure, 200) != 0) return -1;
  int r = put_field_head(ex, measure, total, field, strlen(field));
  r |= put_text(ex, measure, total, number);
  return r;
}

int put_file_head(HttpExchange* ex, int measure, uint64_t* total) {
  const HttpRequest* req = ex->request;
  const char* type = req->upload_type ? req->upload_type : "application/octet-stream";
  char length[64];
  snprintf(length, sizeof length, "%" PRIu64 "\r\n\r\n", req->upload_size - req->upload_offset);
  if (reserve_parts(ex, measure, 512) != 0) return -1;
  int r = put_text(ex, measure, total, "--");
  r |= put_text(ex, measure, total, ex->boundary);
  r |= put_text(ex, measure, total, "\r\nContent-Disposition: form-data; name=\"");
  r |= put_text(ex, measure, total, req->upload_field);
  r |= put_text(ex, measure, total, "\";filename=\"");
  r |= put_text(ex, measure, total, req->upload_name);
  r |= put_text(ex, measure, total, "\"\r\nContent-Type: ");
  r |= put_text(ex, measure, total, type);
  r |= put_text(ex, measure, total, "\r\nContent-Transfer-Encoding: binary\r\nContent-length: ");
  r |= put_text(ex, measure, total, length);
  return r;
}

int file_part_failed(HttpExchange* ex, int err) {
  errno = err;
  http_set_status(ex, HTTP_CODE_FILE);
  LOG_E("http upload file read failed: %d\n", err);
  return -1;
}

// The file's bytes in buffer-sized pieces; the announced length exactly,
// even when the file grew meanwhile. Plain connections too: a server that
// reads the body in small pieces (nginx, 4 KB) took copied segments faster
// than sendfile's file pages.
int send_file_read(HttpExchange* ex, uint64_t offset, uint64_t left) {
  const HttpRequest* req = ex->request;
  while (left > 0) {
    size_t want = (size_t)std::min<uint64_t>(left, ex->buf_size);
    ssize_t n = pread(req->upload_fd, ex->buf, want, (off_t)offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return file_part_failed(ex, n < 0 ? errno : EIO);
    if (http_write(ex, ex->buf, (size_t)n) < 0) return -1;
    offset += (uint64_t)n;
    left -= (uint64_t)n;
  }
  return 0;
}

int send_file_bytes(HttpExchange* ex) {
  const HttpRequest* req = ex->request;
  uint64_t left = req->upload_size - req->upload_offset;
  socket_cork(ex->conn->fd, 1);
  int r = send_file_read(ex, req->upload_offset, left);
  socket_cork(ex->conn->fd, 0);
  return r;
}

}  // namespace

// ---- Connection -------------------------------------------------------------------------

int http_connect(HttpExchange* ex) {
  KeepAliveSlot* c = &ex->own_conn;
  memset(c, 0, sizeof *c);
  c->fd = -1;
  c->remaining_uses = HTTP_CONN_USES;
  if (connect_socket(ex) != 0) return -1;
  if (ex->url.tls && ex->has_proxy && open_tunnel(ex) != 0) return -1;
  if (ex->url.tls && start_tls(ex) != 0) return -1;
  return 0;
}

void http_close_connection(HttpExchange* ex) {
  KeepAliveSlot* c = ex->conn;
  if (!c) return;
  ex->conn = nullptr;
  // A connection lent by the pool goes back to it, closed.
  if (c->owner) return http_keepalive_release(c, 1);
  if (c->tls) {
    c->tls->close();
    delete c->tls;
    c->tls = nullptr;
  }
  if (c->fd >= 0) socket_close(c->fd);
  c->fd = -1;
}

// ---- Writing and reading ------------------------------------------------------------------

int64_t http_write(HttpExchange* ex, const void* bytes, size_t len) {
  const char* p = static_cast<const char*>(bytes);
  size_t done = 0;
  while (done < len) {
    if (http_cancelled(ex->request)) return -1;
    size_t left = len - done;
    // A write waiting for room sees a cancel as a read waiting for bytes does.
    const int32_t piece = (int32_t)std::min<size_t>(left, INT32_MAX);
    int n = ex->conn->tls ? ex->conn->tls->write_unless(p + done, piece, exchange_cancelled, ex)
                          : socket_send_unless(ex->conn->fd, p + done, left, exchange_cancelled, ex);
    if (n < 1 && errno == ECANCELED) return -1;  // a cancel keeps the class set so far
    if (n < 1) {
      http_set_errno(ex);
      LOG_E("httphelper write failed: %d %zu\n", n, left);
      return -1;
    }
    done += (size_t)n;
  }
  if (ex->state == HTTP_STATE_UPLOAD) {
    ex->sent += done;
    if (len > 1 && ex->request->upload_fd > 0 && http_progress(ex) != 0) return -1;
  }
  return (int64_t)done;
}

int http_read(HttpExchange* ex) {
  if (http_cancelled(ex->request)) return -1;
  if (ex->state == HTTP_STATE_HEADERS && ex->pos != 0 && ex->buf_size - ex->fill < 64) {
    memmove(ex->buf, ex->buf + ex->pos, ex->fill - ex->pos);
    ex->fill -= ex->pos;
    ex->pos = 0;
  }
  int64_t wait = read_wait_ms(ex);
  if (wait < 0) {
    http_set_errno(ex);
    return -1;
  }
  if (ex->fill >= ex->buf_size) {
    LOG_E("http helper read failed: buffer full\n");
    http_set_status(ex, HTTP_CODE_PROTOCOL);
    return -1;
  }
  int n = recv_within(ex, ex->buf + ex->fill, ex->buf_size - ex->fill, wait);
  if (n < 0) {
    // A cancel keeps the class set so far.
    if (errno != ECANCELED) http_set_errno(ex);
    LOG_E("http helper read failed\n");
    return -1;
  }
  ex->fill += (uint32_t)n;
  return n;
}

namespace {

bool secret_header(const char* line) {
  static const char* const kNames[] = {"Authorization:", "Proxy-Authorization:", "Cookie:", "Set-Cookie:"};
  for (const char* name : kNames) {
    if (strncasecmp(line, name, strlen(name)) == 0) return true;
  }
  return false;
}

// Header lines reach the trace without the values of credentials and
// cookies.
void trace_line(HttpExchange* ex, const char* line) {
  if (!(ex->request->flags & HTTP_TRACE)) return;
  if (secret_header(line)) {
    LOG_E("readline: %.*s (hidden)\n", (int)(strchr(line, ':') - line + 1), line);
  } else {
    LOG_E("readline: %s\n", line);
  }
}

}  // namespace

int http_readline(HttpExchange* ex, char** line, int fold) {
  size_t scanned = 0;  // from the read position: bytes known to hold no line end
  for (;;) {
    char* start = ex->buf + ex->pos;
    size_t avail = ex->fill - ex->pos;
    char* lf = static_cast<char*>(memchr(start + scanned, '\n', avail - scanned));
    if (lf) {
      size_t len = (size_t)(lf - start);
      bool empty = len == 0 || (len == 1 && start[0] == '\r');
      bool more_known = lf + 1 < ex->buf + ex->fill;
      if (fold && !empty && more_known && (lf[1] == ' ' || lf[1] == '\t')) {
        if (len > 0 && lf[-1] == '\r') lf[-1] = ' ';
        *lf = ' ';
        scanned = len + 1;
        continue;
      }
      if (!fold || empty || more_known) {
        *lf = 0;
        ex->pos += (uint32_t)len + 1;
        while (len > 0 && isspace((unsigned char)start[len - 1])) start[--len] = 0;
        trace_line(ex, start);
        *line = start;
        return (int)len;
      }
      scanned = len;  // complete, but a continuation may follow: read on
    } else {
      scanned = avail;
    }
    int n = http_read(ex);
    if (n < 0) return -1;
    if (n == 0) {
      if (!lf) return -1;
      fold = 0;  // the stream ended: the line is complete
    }
  }
}

int http_write_line(HttpExchange* ex, const char* fmt, ...) {
  size_t room = ex->buf_size - ex->fill;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(ex->buf + ex->fill, room, fmt, ap);
  va_end(ap);
  if (n < 0 || (size_t)n + 2 >= room) return -1;
  memcpy(ex->buf + ex->fill + n, "\r\n", 2);
  ex->fill += (uint32_t)n + 2;
  return 0;
}

void http_trace(HttpExchange* ex, const char* fmt, ...) {
  if (!(ex->request->flags & HTTP_TRACE)) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
}

int64_t http_send_multipart(HttpExchange* ex, const char* form, int measure_only) {
  uint64_t total = 0;
  if (!measure_only) ex->fill = 0;
  if (put_form_pairs(ex, form, measure_only, &total) != 0) return -1;
  if (put_offset_part(ex, measure_only, &total) != 0) return -1;
  if (put_file_head(ex, measure_only, &total) != 0) return -1;
  if (!measure_only && (flush_parts(ex) != 0 || send_file_bytes(ex) != 0)) return -1;
  total += ex->request->upload_size - ex->request->upload_offset;
  char tail[64];
  snprintf(tail, sizeof tail, "\r\n--%s--\r\n", ex->boundary);
  if (put_text(ex, measure_only, &total, tail) != 0) return -1;
  if (!measure_only && flush_parts(ex) != 0) return -1;
  return (int64_t)total;
}
