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

// The engine's TLS objects are always made by ssl_create, which makes
// OpenSsl connections.
SSL* tls_state(CAPI* e) { return static_cast<OpenSsl*>(e->tls)->ssl; }

// Bytes the TLS layer holds that the socket will not signal, so they are
// served without waiting: decrypted ones, or records read ahead (one
// receive may bring several) not yet found to end in part. The rest of a
// record that arrived in part comes through the socket, and is waited for
// like anything else that has not arrived.
bool tls_ready(CAPI* e) {
  if (!tls_on(e)) return false;
  SSL* ssl = tls_state(e);
  if (!ssl) return false;
  if (SSL_pending(ssl) > 0) return true;
  return e->worker.record_part_us == 0 && SSL_has_pending(ssl) == 1;
}

// What has arrived of a frame over TLS, without waiting: the bytes read;
// 0 when no whole record has (one that arrived in part is noted, and its
// part time-out starts); -1 when the connection closed or failed.
int tls_recv_now(CAPI* e, void* buf, int n) {
  WorkerState* w = &e->worker;
  int r = e->tls->read_now(buf, n);
  if (r > 0) {
    w->record_part_us = 0;
    return r;
  }
  if (r == 0 || errno != EAGAIN) return -1;
  SSL* ssl = tls_state(e);
  if (!ssl || SSL_has_pending(ssl) != 1) w->record_part_us = 0;
  else if (w->record_part_us == 0) w->record_part_us = now_us();
  return 0;
}

bool is_retry_status(uint8_t type) {
  for (uint8_t t : kRetryStatuses)
    if (t == type) return true;
  return false;
}

// Microseconds (whole milliseconds) the rest of a record that arrived in
// part, or of a frame begun, may still take; WAIT_NONE when neither is in
// part.
uint64_t part_left_us(CAPI* e) {
  const uint64_t now = now_us();
  uint64_t left = WAIT_NONE;
  if (e->worker.record_part_us) left = ms_left(now, e->worker.record_part_us, FRAME_PART_TIMEOUT_MS) * 1000;
  if (e->worker.frame_got) {
    uint64_t frame_left = ms_left(now, e->worker.frame_part_us, FRAME_PART_TIMEOUT_MS) * 1000;
    if (frame_left < left) left = frame_left;
  }
  return left;
}

// What has arrived on the plain socket, which was found readable: the bytes
// read; -1 when the connection closed or failed.
int plain_recv_now(CAPI* e, void* buf, int n) {
  int r = frame_recv(e, buf, n, 1);
  return r == 0 && e->server_fd < 0 ? -1 : r;
}

// Up to n bytes of the frame into buf. What the TLS layer holds is served
// at once; otherwise the worker waits for the server socket or the wake
// socket and takes what has arrived. A frame begun, and a record that
// arrived in part, are waited for the same way, within the read's time-out,
// and must go on within the part time-out. The bytes received; 0 when none
// came in time or the worker was woken; -1 on failure, a closed connection,
// or a frame or record still in part after its part time-out.
int frame_take(CAPI* e, uint8_t* buf, int n, uint64_t timeout_us) {
  uint64_t start = now_us();
  for (;;) {
    int woken = 0;
    if (!tls_ready(e)) {
      uint64_t part_left = part_left_us(e);
      uint64_t wait = timeout_us;
      // A part whose time is up is looked at once more, even by a read
      // that does not wait.
      if (part_left < wait && (wait != WAIT_NONE || part_left == 0)) wait = part_left;
      int w = wait_event_woken(e, e->server_fd, wait, &woken);
      if (w == 0 && !woken && wait == part_left && part_left_us(e) == 0) {
        errno = ETIMEDOUT;
        e->worker.last_error = ETIMEDOUT;
        return -1;
      }
      if (w != 1) return w;
    }
    int r = tls_on(e) ? tls_recv_now(e, buf, n) : plain_recv_now(e, buf, n);
    if (r < 0) e->worker.last_error = errno;
    if (r != 0 || woken || (timeout_us >> 63)) return r;
    // Nothing whole yet: the wake, the sends and the timers come first
    // when the worker was woken; otherwise wait on for what is left.
    uint64_t now = now_us();
    if (now - start >= timeout_us) return 0;
    timeout_us -= now - start;
    start = now;
  }
}

// The header is whole: the body length is taken, the kind kept alone, and
// the buffer grown to hold the body. 0, or -1 when out of memory.
int frame_header_done(CAPI* e) {
  PacketHeader* h = frame_last(e);
  uint32_t body = frame_body_length(h);
  h->kind &= 0x0F;
  e->worker.recv_len = body;
  e->worker.frame_part_us = now_us();
  if (body + FRAME_HEADER_SIZE <= e->recv_size) return 0;
  uint32_t size = body + FRAME_HEADER_SIZE;
  uint8_t* grown = static_cast<uint8_t*>(malloc(size));
  if (!grown) return -1;
  memcpy(grown, e->recv_buffer, FRAME_HEADER_SIZE);
  free(e->recv_buffer);
  e->recv_buffer = grown;
  e->recv_size = size;
  return 0;
}

// The frame is whole: its time noted and the server-status handler run.
void frame_done(CAPI* e) {
  PacketHeader* h = frame_last(e);
  e->worker.frame_got = 0;
  e->worker.recv_time_us = engine_clock_us();
  e->worker.quick_reconnect = 0;
  if (h->argument == 0 && is_retry_status(h->type)) h->argument = pm_random_range(kRetrySpreadLow, kRetrySpreadHigh);
  is_authfail(e, h->kind, h->type, h->argument, e->recv_buffer + FRAME_HEADER_SIZE, e->worker.recv_len);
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
  e->worker.record_part_us = 0;
  e->worker.frame_got = 0;
}

PacketHeader* frame_last(CAPI* e) { return reinterpret_cast<PacketHeader*>(e->recv_buffer); }

int frame_read(CAPI* e, uint64_t timeout_us) {
  errno = 0;
  WorkerState* w = &e->worker;
  if (w->frame_got == 0) e->recv_buffer[1] = 0;
  if (e->server_fd < 0) return -1;

  // Every part of the frame is read as its first bytes are: a wake or the
  // end of the time-out returns 0 and the frame stays begun, to be read on
  // by the next call; its header, and then its body, must come within the
  // part time-out (TCP and TLS may split them anywhere).
  const uint64_t start = now_us();
  for (;;) {
    const bool header = w->frame_got >= FRAME_HEADER_SIZE;
    const uint32_t want = header ? FRAME_HEADER_SIZE + w->recv_len : FRAME_HEADER_SIZE;
    if (header && w->frame_got == want) break;
    uint64_t left = timeout_us;
    if (!(timeout_us >> 63)) {
      uint64_t spent = now_us() - start;
      left = spent >= timeout_us ? 0 : timeout_us - spent;
    }
    int r = frame_take(e, e->recv_buffer + w->frame_got, (int)(want - w->frame_got), left);
    if (r < 0) {
      w->frame_got = 0;
      return -1;
    }
    if (r == 0) return 0;
    if (w->frame_got == 0) w->frame_part_us = now_us();
    w->frame_got += (uint32_t)r;
    if (w->frame_got == FRAME_HEADER_SIZE && frame_header_done(e) != 0) {
      w->frame_got = 0;
      return -1;
    }
  }
  frame_done(e);
  return (int)FRAME_HEADER_SIZE;
}
