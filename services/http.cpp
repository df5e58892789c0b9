// The HTTP layer's set-up (sockets, the HTTP job queue, random seeding) and
// the simple blocking HTTP/1.0 request.
#include "services/http.h"

#include <strings.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/log.h"
#include "runtime/random.h"
#include "runtime/socket.h"
#include "runtime/ssl.h"
#include "runtime/thread.h"
#include "services/http_exchange.h"
#include "services/http_request.h"

namespace {

std::atomic<int> g_http_ready{0};
mutex_t g_http_init_mutex = PTHREAD_MUTEX_INITIALIZER;

// Texts that go into the request head must not be able to end a line or add
// a header: control characters and blanks are refused.
bool head_safe(const char* text, size_t len) {
  for (size_t i = 0; i < len; i++) {
    unsigned char c = (unsigned char)text[i];
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

// One connection: plain, or TLS over it.
struct Conn {
  int fd;
  Ssl* tls;
};

int conn_send(Conn* c, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    int n = c->tls ? c->tls->write(p, (int32_t)len) : socket_send(c->fd, p, len);
    if (n <= 0) return -1;
    p += n;
    len -= (size_t)n;
  }
  return 0;
}

// Bytes read, 0 at the end of the stream, -1 on failure, -8 when no byte
// arrived within timeout_ms.
int conn_recv(Conn* c, char* buf, size_t len, int timeout_ms) {
  if (timeout_ms <= 0) return -8;
  if (c->tls) {
    errno = 0;
    int n = c->tls->read(buf, (int32_t)len, timeout_ms);
    if (n > 0) return n;
    if (n < 0 && errno == EAGAIN) return -8;
    return n == 0 ? 0 : -1;
  }
  int w = socket_wait_readable_retry(c->fd, timeout_ms);
  if (w == 0) return -8;
  if (w < 0) return -1;
  int n = socket_recv_wait(c->fd, buf, len, timeout_ms);
  return n < 0 ? -1 : n;
}

// The announced body length of a complete head, or -1 when none is given.
long content_length(const char* head, size_t head_len) {
  static const char kName[] = "content-length:";
  const char* p = head;
  const char* end = head + head_len;
  while (p < end) {
    const char* line_end = static_cast<const char*>(memchr(p, '\n', (size_t)(end - p)));
    if (!line_end) line_end = end;
    if ((size_t)(line_end - p) > sizeof kName - 1 && strncasecmp(p, kName, sizeof kName - 1) == 0) {
      char* stop = nullptr;
      long v = strtol(p + sizeof kName - 1, &stop, 10);
      return v >= 0 ? v : -1;
    }
    p = line_end + 1;
  }
  return -1;
}

// What has arrived of an answer (got bytes at buf, NUL after them).
struct Answer {
  size_t got;
  size_t body_at;  // offset of the body once the head is complete, else 0
  long want;       // announced body length, -1 when none
};

// The status line is checked as soon as it can be, the head's end and its
// Content-Length once they are there. 1 the head is complete, 0 more is
// needed, -2 no "HTTP/1." answer or a status other than 200.
int answer_head(const char* buf, Answer* a) {
  if (a->got < 12) return 0;
  if (strncasecmp(buf, "HTTP/1.", 7) != 0) return -2;
  char* stop = nullptr;
  long status = strtol(buf + 9, &stop, 10);
  if (stop == buf + 9 || status != 200) return -2;
  const char* end = strstr(buf, "\r\n\r\n");
  if (!end) return 0;
  a->body_at = (size_t)(end - buf) + 4;
  a->want = content_length(buf, a->body_at);
  return 1;
}

bool answer_complete(const Answer* a) { return a->body_at && a->want >= 0 && a->got - a->body_at >= (size_t)a->want; }

// Reads the answer into buf until it is complete, the peer closes, the
// buffer is full or the time is up, then moves the body to buf's start.
// The body length; -2 (see answer_head, or an answer that ended before its
// head was complete); -8 the time ran out while the answer was arriving; 0
// when no byte came in the whole time.
int read_answer(Conn* conn, char* buf, size_t size, uint64_t start_us, int timeout_ms) {
  Answer a = {0, 0, -1};
  size_t cap = size - 1;  // one byte stays for the NUL
  bool timed_out = false;
  buf[0] = 0;
  while (a.got < cap && !answer_complete(&a)) {
    int left = (int)ms_left(now_us(), start_us, (uint64_t)timeout_ms);
    int n = conn_recv(conn, buf + a.got, cap - a.got, left);
    if (n == -8) timed_out = true;
    if (n <= 0) break;
    a.got += (size_t)n;
    buf[a.got] = 0;
    if (!a.body_at && answer_head(buf, &a) < 0) return -2;
  }
  if (!a.body_at) return timed_out && a.got == 0 ? 0 : timed_out ? -8 : -2;
  size_t body = a.got - a.body_at;
  // A body still short of its announced length when the time ran out.
  if (timed_out && a.want >= 0 && body < (size_t)a.want) return -8;
  if (a.want >= 0 && (size_t)a.want < body) body = (size_t)a.want;
  memmove(buf, buf + a.body_at, body);
  buf[body] = 0;
  return (int)body;
}

}  // namespace

int http_init(void) {
  if (g_http_ready.load(std::memory_order_acquire)) return 0;
  mutex_lock(&g_http_init_mutex);
  if (!g_http_ready.load(std::memory_order_relaxed)) {
    socket_init();
    http_queue_init();
    random_init();
    g_http_ready.store(1, std::memory_order_release);
  }
  mutex_unlock(&g_http_init_mutex);
  return 0;
}

int httprequest_parse_url(const char* url, char* host, uint32_t host_size, uint16_t* port, const char** path,
                          int* tls) {
  if (!url || !host || host_size == 0 || !port || !path || !tls) return -1;
  host[0] = 0;
  while (*url == ' ' || *url == '\t') url++;
  const char* p;
  if (strncasecmp(url, "http://", 7) == 0) {
    p = url + 7;
    *port = 80;
    *tls = 0;
  } else if (strncasecmp(url, "https://", 8) == 0) {
    p = url + 8;
    *port = 443;
    *tls = 1;
  } else {
    return -1;
  }
  size_t n = strcspn(p, ":/");
  if (n == 0 || n >= host_size) return -1;
  memcpy(host, p, n);
  host[n] = 0;
  p += n;
  if (*p == ':') {
    p++;
    char* stop = nullptr;
    long v = strtol(p, &stop, 10);
    if (stop == p || v <= 0 || v > 65535) return -1;
    *port = (uint16_t)v;
    p = stop;
  }
  while (*p == '/') p++;
  *path = p;
  return 0;
}

int httprequest(const char* url, const char* host_suffix, const char* body, int32_t len, char* buf, int32_t size,
                int32_t timeout_ms) {
  char host[256];
  uint16_t port = 0;
  const char* path = nullptr;
  int use_tls = 0;
  if (!buf || size < 2 || httprequest_parse_url(url, host, sizeof host, &port, &path, &use_tls) != 0) return -1;
  if (!host_suffix) host_suffix = "";
  if (!head_safe(path, strlen(path)) || !head_safe(host, strlen(host)) || !head_safe(host_suffix, strlen(host_suffix)))
    return -1;
  size_t body_len = body ? (len > 0 ? (size_t)len : strlen(body)) : 0;

  // The head is written into the reply buffer, behind the body when the
  // body lies in that buffer.
  char* head = buf;
  size_t room = (size_t)size;
  if (body && body >= buf && body < buf + size) {
    if (body + body_len > buf + size) return -1;
    head = const_cast<char*>(body) + body_len;
    room = (size_t)(buf + size - head);
  }
  int head_len;
  if (body) {
    head_len = snprintf(head, room,
                        "POST /%s HTTP/1.0\r\nHost: %s%s\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                        "Content-Length: %zu\r\nConnection: Close\r\n\r\n",
                        path, host, host_suffix, body_len);
  } else {
    head_len = snprintf(head, room, "GET /%s HTTP/1.0\r\nHost: %s%s\r\n\r\n", path, host, host_suffix);
  }
  if (head_len < 0 || (size_t)head_len >= room) return -1;

  Conn conn = {tcp_connect_name(host, port, 0, timeout_ms > 0 ? timeout_ms : 0), nullptr};
  if (conn.fd < 0) return -1;
  if (use_tls) {
    TlsContext* ctx = http_tls_context();
    conn.tls = ctx ? ssl_create(ctx) : nullptr;
    // The handshake is part of connecting: bounded by the same time-out.
    if (conn.tls && timeout_ms > 0) conn.tls->set_timeouts(timeout_ms, timeout_ms);
    if (!conn.tls || conn.tls->start(conn.fd, host, 1, nullptr, nullptr) != 0) {
      LOG_E("SSL ssl failed\n");
      delete conn.tls;
      socket_close(conn.fd);
      return -1;
    }
  }

  // The time-out counts from the start of sending; with none the request
  // is only sent.
  uint64_t start = now_us();
  int result = -1;
  if (conn_send(&conn, head, (size_t)head_len) == 0 && (body_len == 0 || conn_send(&conn, body, body_len) == 0)) {
    result = timeout_ms > 0 ? read_answer(&conn, buf, (size_t)size, start, timeout_ms) : 0;
  }
  if (conn.tls) {
    conn.tls->close();
    delete conn.tls;
  }
  socket_close(conn.fd);
  return result;
}
