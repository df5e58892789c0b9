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
#include "services/http_request.h"

namespace {

std::atomic<int> g_http_ready{0};
mutex_t g_http_init_mutex = PTHREAD_MUTEX_INITIALIZER;

mutex_t g_tls_mutex = PTHREAD_MUTEX_INITIALIZER;
TlsContext* g_tls_context = nullptr;

// The client context of this request path, made once and kept.
TlsContext* tls_context() {
  mutex_lock(&g_tls_mutex);
  if (!g_tls_context) g_tls_context = ssl_context_client();
  TlsContext* c = g_tls_context;
  mutex_unlock(&g_tls_mutex);
  return c;
}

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

// Bytes read, 0 at the end of the stream, -1 on failure, -8 when the time
// ran out.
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

  uint64_t start = now_us();
  Conn conn = {tcp_connect_name(host, port, 0, timeout_ms), nullptr};
  if (conn.fd < 0) return -1;
  if (use_tls) {
    TlsContext* ctx = tls_context();
    conn.tls = ctx ? ssl_create(ctx) : nullptr;
    if (!conn.tls || conn.tls->start(conn.fd, host, 1, nullptr, nullptr) != 0) {
      LOG_E("SSL ssl failed\n");
      delete conn.tls;
      socket_close(conn.fd);
      return -1;
    }
  }

  int result = -1;
  if (conn_send(&conn, head, (size_t)head_len) == 0 && (body_len == 0 || conn_send(&conn, body, body_len) == 0)) {
    // The reply overwrites the buffer from its start; one byte stays for the
    // terminating NUL.
    size_t got = 0;
    size_t cap = (size_t)size - 1;
    long want = -1;      // body bytes announced
    size_t body_at = 0;  // offset of the body once the head is complete
    result = 0;
    while (got < cap) {
      int left = (int)ms_left(now_us(), start, (uint64_t)timeout_ms);
      int n = conn_recv(&conn, buf + got, cap - got, left);
      if (n == -8) {
        if (got == 0) result = -8;
        break;
      }
      if (n <= 0) break;
      got += (size_t)n;
      if (!body_at) {
        buf[got] = 0;
        const char* end = strstr(buf, "\r\n\r\n");
        if (end) {
          body_at = (size_t)(end - buf) + 4;
          want = content_length(buf, body_at);
        }
      }
      if (body_at && want >= 0 && got - body_at >= (size_t)want) break;
    }
    if (result == 0) {
      buf[got] = 0;
      if (!body_at) {
        const char* end = strstr(buf, "\r\n\r\n");
        body_at = end ? (size_t)(end - buf) + 4 : got;
      }
      int status = 0;
      if (strncmp(buf, "HTTP/1.", 7) != 0 || sscanf(buf + 7, "%*c %d", &status) != 1 || status != 200) {
        result = -2;
      } else {
        size_t n = got - body_at;
        if (want >= 0 && (size_t)want < n) n = (size_t)want;
        memmove(buf, buf + body_at, n);
        buf[n] = 0;
        result = (int)n;
      }
    }
  }
  if (conn.tls) {
    conn.tls->close();
    delete conn.tls;
  }
  socket_close(conn.fd);
  return result;
}
