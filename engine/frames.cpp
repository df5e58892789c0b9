// Frame transport: receive with a time-out, receive an exact length, send a
// frame, read one whole frame into the engine's receive buffer.
#include "engine/frames.h"

#include <openssl/ssl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/capi.h"
#include "engine/worker.h"
#include "runtime/clock.h"
#include "runtime/random.h"
#include "runtime/socket.h"
#include "runtime/ssl.h"
#include "runtime/thread.h"

namespace {

// Server statuses whose argument is a retry delay in seconds; a delay of 0
// is spread over 30..179 s so that clients told to retry do not all return
// at once.
constexpr uint8_t kRetryStatuses[] = {129, 133, 134};
constexpr uint32_t kRetrySpreadLow = 30;
constexpr uint32_t kRetrySpreadHigh = 180;

bool tls_on(CAPI* e) { return e->tls_active && e->tls; }

// Bytes the TLS layer already holds, decrypted or not (the connection reads
// ahead: one receive may bring several records): the socket will not signal
// them, so they must be served without waiting. The engine's TLS objects
// are always made by ssl_create, which makes OpenSsl connections.
bool tls_buffered(CAPI* e) {
  if (!tls_on(e)) return false;
  SSL* ssl = static_cast<OpenSsl*>(e->tls)->ssl;
  return ssl && SSL_has_pending(ssl) == 1;
}

bool is_retry_status(uint8_t type) {
  for (uint8_t t : kRetryStatuses)
    if (t == type) return true;
  return false;
}

}  // namespace

int frame_recv(CAPI* e, void* buf, int n, int timeout_ms) {
  if (tls_on(e)) {
    int r = e->tls->read(buf, n, timeout_ms);
    if (timeout_ms <= 0) return r;
    if (r < 0 && errno == EAGAIN) return 0;
    if (r == 0) return -1;
    return r;
  }
  return socket_recv_timeout(e->server_fd, buf, (size_t)n, timeout_ms);
}

int frame_recv_all(CAPI* e, void* buf, int n, int timeout_ms) {
  if (n <= 0) return 0;
  uint8_t* p = static_cast<uint8_t*>(buf);
  uint64_t start = now_us();
  int each = timeout_ms;
  int got = 0;
  int r;
  do {
    r = frame_recv(e, p + got, n - got, each);
    if (r < 0) return -1;
    got += r;
    if (r > 0 && timeout_ms > 0) {
      uint64_t left = ms_left(now_us(), start, (uint64_t)timeout_ms);
      if (left == 0) break;
      each = (int)left;
    }
  } while (got < n && r > 0);
  return got;
}

int frame_send(CAPI* e, const void* frame, int len) {
  const uint8_t* p = static_cast<const uint8_t*>(frame);
  if (tls_on(e)) {
    int total = 0;
    while (total < len) {
      int piece = len - total;
      if (piece > (int)FRAME_TLS_WRITE_MAX) piece = (int)FRAME_TLS_WRITE_MAX;
      int w = e->tls->write(p + total, piece);
      if (w < piece) return w;
      total += w;
    }
    return total;
  }
  // A blocking send may still stop short when a signal interrupts it after
  // some bytes went out; the rest follows instead of breaking the link.
  int total = 0;
  while (total < len) {
    int w = socket_send(e->server_fd, p + total, (size_t)(len - total));
    if (w <= 0) return total > 0 ? total : w;
    total += w;
  }
  return total;
}

void frame_tls_started(CAPI* e) {
  SSL* ssl = e->tls ? static_cast<OpenSsl*>(e->tls)->ssl : nullptr;
  if (ssl) SSL_set_read_ahead(ssl, 1);
}

PacketHeader* frame_last(CAPI* e) { return reinterpret_cast<PacketHeader*>(e->recv_buffer); }

int frame_read(CAPI* e, uint64_t timeout_us) {
  errno = 0;
  e->recv_buffer[1] = 0;
  if (e->server_fd < 0) return -1;

  if (!tls_buffered(e)) {
    int w = wait_event(e, e->server_fd, timeout_us);
    if (w != 1) return w;
  }

  // The header: whatever the first receive brings, the rest of it must
  // follow within the part time-out (TCP and TLS may split it anywhere).
  // The socket is readable now, so the first receive waits no longer than
  // a part either: a TLS record that stalls half-way must not hold the
  // worker past its timers.
  uint64_t ms = timeout_us / 1000;
  if (ms == 0) ms = 1;
  if (ms > FRAME_PART_TIMEOUT_MS) ms = FRAME_PART_TIMEOUT_MS;
  int r = frame_recv(e, e->recv_buffer, FRAME_HEADER_SIZE, (int)ms);
  if (r <= 0) {
    e->worker.last_error = errno;
    return (r == 0 && e->server_fd >= 0) ? 0 : -1;
  }
  if (r < (int)FRAME_HEADER_SIZE) {
    int more = frame_recv_all(e, e->recv_buffer + r, (int)FRAME_HEADER_SIZE - r, FRAME_PART_TIMEOUT_MS);
    if (more != (int)FRAME_HEADER_SIZE - r) {
      e->worker.last_error = errno;
      return -1;
    }
  }

  PacketHeader* h = frame_last(e);
  uint32_t body = frame_body_length(h);
  h->kind &= 0x0F;
  e->worker.recv_len = body;

  if (body + FRAME_HEADER_SIZE > e->recv_size) {
    uint32_t size = body + FRAME_HEADER_SIZE;
    uint8_t* grown = static_cast<uint8_t*>(malloc(size));
    if (!grown) return -1;
    memcpy(grown, e->recv_buffer, FRAME_HEADER_SIZE);
    free(e->recv_buffer);
    e->recv_buffer = grown;
    e->recv_size = size;
    h = frame_last(e);
  }

  uint8_t* payload = e->recv_buffer + FRAME_HEADER_SIZE;
  if (body > 0 && frame_recv_all(e, payload, (int)body, FRAME_PART_TIMEOUT_MS) != (int)body) {
    e->worker.last_error = errno;
    return -1;
  }

  e->worker.recv_time_us = engine_clock_us();
  e->worker.quick_reconnect = 0;

  if (h->argument == 0 && is_retry_status(h->type)) h->argument = pm_random_range(kRetrySpreadLow, kRetrySpreadHigh);

  is_authfail(e, h->kind, h->type, h->argument, payload, body);
  return (int)FRAME_HEADER_SIZE;
}
