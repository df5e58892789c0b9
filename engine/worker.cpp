// The worker thread: connection attempts with pacing and back-off, the
// online loop, sending and replies, keepalives, the wake pair.
#include "engine/worker.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "engine/capi.h"
#include "engine/config.h"
#include "engine/dispatch.h"
#include "engine/frames.h"
#include "engine/login.h"
#include "engine/queue.h"
#include "engine/servers.h"
#include "engine/session_state.h"
#include "engine/upcalls.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/random.h"
#include "runtime/socket.h"
#include "runtime/ssl.h"

namespace {

constexpr uint64_t kSecond = 1000000;
constexpr uint64_t kOversleepLogS = 30;
constexpr uint64_t kBackoffPerFailureS = 3;
constexpr uint64_t kBackoffMinS = 5;
constexpr uint64_t kBackoffMaxS = 15;
constexpr uint64_t kDiscoveryWaitUs = 3 * kSecond;
constexpr uint64_t kDiscoveryStepUs = 100000;
constexpr uint64_t kDiscoveryLogUs = 10 * kSecond;
constexpr uint64_t kRefreshAboveUs = 5 * kSecond;
constexpr uint32_t kRefreshAfterFailures = 3;
constexpr uint64_t kReconnectLowUs = 2000000;
constexpr uint64_t kReconnectHighUs = 3000000;
constexpr uint64_t kStaleConnectionUs = 3 * kSecond;
constexpr uint64_t kMaxBatchDelayMs = 29999;
constexpr uint32_t kHoldDefaultMs = 1000;
constexpr int kMaxPollMs = 0x7FFFFFFF;

// Server option word bits read here.
constexpr uint32_t kFlagFastRetry = 1u << 16;
constexpr uint32_t kFlagNoticeFlagged = 1u << 28;

// ---- What the worker reads and counts in the login, server and
// session-state parts ---------------------------------------------------------

uint32_t keepalive_interval_s(CAPI* e) { return e->config.session.keepalive_s; }

// The token is the one the server refused (an authentication failure was
// recorded for it, or for a newer one).
bool token_known_refused(CAPI* e) {
  return e->session && login_refused_by_auth(e) && e->token_id <= e->session->refused_token_id;
}

// A new token since the last login: what the server said about the old one
// no longer counts.
void note_token(CAPI* e) {
  SessionState* s = e->session;
  if (!s || e->token_id == s->login_token_id) return;
  session_lock(e);
  s->server_time_us = 0;
  s->login_response_s = 0;
  session_unlock(e);
  e->login.failed_run = 0;
  session_mark_save(e);
}

uint32_t failed_logins(CAPI* e) { return e->session ? e->session->failed_logins : 0; }

void count_failed_login(CAPI* e) {
  session_lock(e);
  if (e->session) e->session->failed_logins++;
  session_unlock(e);
  e->login.failed_run++;
}

// The attempt got as far as the server: TCP connected, or actively refused.
bool reached_server(CAPI* e) { return e->servers.connected || e->servers.refused; }

uint32_t host_failures(CAPI* e) { return e->servers.current ? e->servers.current->failures : 0; }

uint32_t ttl_left_s(CAPI* e) {
  uint64_t now_s = engine_clock_s();
  return e->login.ttl_end_s > now_s ? (uint32_t)(e->login.ttl_end_s - now_s) : 0;
}

void note_server_activity(CAPI* e) {
  session_lock(e);
  if (e->session) e->session->last_activity_s = (uint32_t)engine_clock_mono_s();
  session_unlock(e);
  session_mark_save(e);
}

// The login response named the sequence of the last batch the server
// received: when the pending batch carried it, the server has it.
void batch_acked_at_login(CAPI* e) {
  LoginState* l = &e->login;
  if (l->has_acked_seq) {
    queue_set_server_sequence(e, l->acked_seq);
    l->has_acked_seq = 0;
  }
  queue_ack_at_login(e);
}

void set_pending(WorkerState* w, uint8_t bits) { w->pending.fetch_or(bits); }
void clear_pending(WorkerState* w, uint8_t bits) { w->pending.fetch_and((uint8_t)~bits); }

int ipc_init_locked(CAPI* e) {
  for (int i = 0; i < 2; i++) {
    if (e->wake_fds[i] >= 0) socket_close(e->wake_fds[i]);
    e->wake_fds[i] = -1;
  }
  // A new pair holds no byte: the next wake must write one.
  e->worker.wake_armed.store(0);
  int pair[2] = {-1, -1};
  if (wake_channel_open(&pair[0], &pair[1]) != 0) {
    int err = errno;
    LOG_C("ipc_init", "aux sockpair failed: %s (errno %d)\n", strerror(err), err);
    return -1;
  }
  e->wake_fds[0] = pair[0];
  e->wake_fds[1] = pair[1];
  return 0;
}

int wake_fd(CAPI* e) {
  mutex_lock(&e->worker.wake_lock);
  int fd = e->wake_fds[0];
  mutex_unlock(&e->worker.wake_lock);
  return fd;
}

void log_online_texts(CAPI* e) {
  const Blob* texts = e->config.session.online_log;
  for (int i = 0; i < 2; i++) {
    if (texts[i].data && texts[i].len > 0) LOG_E("%.*s\n", (int)texts[i].len, (const char*)texts[i].data);
  }
}

int discovery_over(void* arg) { return !static_cast<CAPI*>(arg)->network_discovery || worker_stop_asked(arg); }

// Waits while the application reports network discovery, at most 3 s.
void wait_for_discovery(CAPI* e) {
  if (!e->network_discovery) return;
  uint64_t start = engine_clock_us();
  uint64_t next_log = start;
  while (!discovery_over(e)) {
    uint64_t now = engine_clock_us();
    if (now - start >= kDiscoveryWaitUs) break;
    if (now >= next_log) {
      LOG_E("waiting for network discovery (%lu)\n", (unsigned long)((now - start) / 1000));
      next_log += kDiscoveryLogUs;
    }
    uint64_t until = now + kDiscoveryStepUs;
    if (until > start + kDiscoveryWaitUs) until = start + kDiscoveryWaitUs;
    engine_clock_sleep_until_fn(until, discovery_over, e);
  }
  if (e->network_discovery) LOG_E("initiating network connection\n");
}

// The wait before the next attempt after a connection ended.
// The wait after a batch the store could not take, between attempts: 1
// while it lasts, with *wait the time until the next look (the end, or the
// next try of the store); 0 when it is over, ended by store_ready, or the
// store took a write again after the try before failed.
bool store_backoff(CAPI* e, uint64_t* wait) {
  WorkerState* w = &e->worker;
  const uint64_t until = w->store_until_us.load();
  if (!until) return false;
  uint64_t now = engine_clock_us();
  if (now < until && now >= w->store_probe_us) {
    const int writable = e->store_writable();
    const uint8_t failed_before = w->store_probe_failed;
    w->store_probe_failed = writable != 0 ? 1 : 0;
    if (writable == 0 && failed_before) {
      LOG_E("the store takes writes again: connecting\n");
      w->store_until_us = 0;
      return false;
    }
    now = engine_clock_us();
    w->store_probe_us = now + WORKER_STORE_PROBE_US;
  }
  if (now >= until) {
    uint64_t expected = until;
    w->store_until_us.compare_exchange_strong(expected, 0);
    return false;
  }
  const uint64_t next = w->store_probe_us < until ? w->store_probe_us : until;
  *wait = next > now ? next - now : WORKER_MIN_WAIT_US;
  return true;
}

uint64_t wait_after_connection(CAPI* e, uint64_t ended_us) {
  if (e->server_flags & kFlagFastRetry) return WORKER_FAST_RETRY_US;
  if (__atomic_load_n(&e->calls.current, __ATOMIC_RELAXED)) return WORKER_FAST_RETRY_US;
  uint64_t wait = pm_random_step1000(kReconnectLowUs, kReconnectHighUs);
  uint64_t last_frame = e->worker.recv_time_us;
  if (recently_foreground(e) || e->worker.pending.load() != 0 ||
      (last_frame && ended_us > last_frame && ended_us - last_frame > kStaleConnectionUs) ||
      e->recv_buffer[1] == FRAME_TYPE_CLOSE)
    wait = WORKER_PACING_US;
  return wait;
}

}  // namespace

// ---------------------------------------------------------------------------
// Wake pair
// ---------------------------------------------------------------------------

int ipc_init(CAPI* e) {
  mutex_lock(&e->worker.wake_lock);
  int r = ipc_init_locked(e);
  mutex_unlock(&e->worker.wake_lock);
  return r;
}

int ipc_wake(CAPI* e) {
  WorkerState* w = &e->worker;
  w->wakes.fetch_add(1);
  // A byte written since the worker's last drain is still in the pair or
  // being drained, and the worker looks at its work after a drain; or the
  // worker is awake and looks at the wake count before it waits (the count
  // went up before this load, and it sets WAKE_IDLE before it looks): no
  // lock, no system call.
  if (w->wake_armed.load() != WAKE_IDLE) return 0;
  mutex_lock(&w->wake_lock);
  // Set under the lock, so a drain that finds WAKE_BYTE, and takes the lock
  // after, reads the byte.
  uint8_t idle = WAKE_IDLE;
  if (!w->wake_armed.compare_exchange_strong(idle, WAKE_BYTE)) {
    mutex_unlock(&w->wake_lock);
    return 0;
  }
  int r = 0;
  if (!wake_channel_signal(e->wake_fds[1])) {
    r = -1;
    if (ipc_init_locked(e) == 0 && wake_channel_signal(e->wake_fds[1])) r = 0;
    // The new pair cleared the flag; set only with a byte in it.
    w->wake_armed.store(r == 0 ? WAKE_BYTE : WAKE_IDLE);
  }
  mutex_unlock(&w->wake_lock);
  return r;
}

void ipc_clock_waker(void* arg) {
  CAPI* e = static_cast<CAPI*>(arg);
  mutex_lock(&e->worker.wake_lock);
  wake_channel_signal(e->wake_fds[1]);
  mutex_unlock(&e->worker.wake_lock);
}

int wake_worker(CAPI* e) {
  if (e->service_refused || !e->worker.alive || e->stop_reason) return -1;
  ipc_wake(e);
  return 0;
}

namespace {

// The worker is back from a wait (readable: the pair was readable), or at
// the online loop's look (owed: the last return left the pair to it).
void awake(CAPI* e, bool readable, bool owed) {
  WorkerState* w = &e->worker;
  w->wakes_drained = w->wakes.load();
  // From here wakes write nothing. One that wrote before set WAKE_BYTE and
  // holds the lock until its byte is in the pair. While it does, a return
  // from a wait leaves the pair to the online loop's next look (drain_owed),
  // not waited for: the waker holds the lock through its write, whose
  // wake-up may well have put this thread on the waker's core, and waiting
  // for the lock would hand the core back and forth. (Elsewhere the byte
  // ends the next wait at once, and that wait's return reads it.) The look
  // waits for the lock: that waker has written its byte by now, or is about
  // to, and the pair is read before the loop looks at its work and the time
  // (a clock advance's byte may be among them).
  if (w->wake_armed.exchange(WAKE_AWAKE) != WAKE_BYTE && !readable && !owed) return;
  if (owed) {
    mutex_lock(&w->wake_lock);
  } else if (mutex_trylock(&w->wake_lock) != 0) {
    w->drain_owed = 1;
    return;
  }
  w->drain_owed = 0;
  wake_channel_drain(e->wake_fds[0]);
  mutex_unlock(&w->wake_lock);
}

}  // namespace

void ipc_awake(CAPI* e) { awake(e, false, e->worker.drain_owed != 0); }

int ipc_drain(CAPI* e) {
  e->worker.drain_owed = 0;
  e->worker.wakes_drained = e->worker.wakes.load();
  mutex_lock(&e->worker.wake_lock);
  // Cleared before the reads, under the lock a wake writes under. A wake
  // that found the flag set made its change (a queued record, a flag)
  // before its own exchange, so this exchange makes the change visible to
  // the worker, which looks at its work after the drain. A wake after it
  // finds 0 and writes a byte, but only once the reads below are done, so
  // the byte stays for the next poll. (Cleared before the lock, that byte
  // could be read here and leave the flag set over an empty pair: every
  // later wake would be lost.)
  e->worker.wake_armed.exchange(WAKE_IDLE);
  int r = wake_channel_drain(e->wake_fds[0]);
  mutex_unlock(&e->worker.wake_lock);
  return r;
}

int wait_event(CAPI* e, int fd, uint64_t timeout_us) { return wait_event_woken(e, fd, timeout_us, nullptr); }

int wait_event_woken(CAPI* e, int fd, uint64_t timeout_us, int* woken) {
  if (woken) *woken = 0;
  if (fd < 0) return -1;
  if (timeout_us == WAIT_NONE) return 0;
  if (timeout_us >> 63) {
    LOG_BUG("wait_event", "Timeout is negative: %lld\n", (long long)timeout_us);
    timeout_us = WORKER_MIN_WAIT_US;
  }
  // poll counts milliseconds: a part of one is waited in full, so that a
  // short wait never turns into a check that returns at once (a spin until
  // the clock moves).
  uint64_t ms = timeout_us / 1000 + (timeout_us % 1000 != 0);
  if (ms > (uint64_t)kMaxPollMs) ms = kMaxPollMs;
  WorkerState* w = &e->worker;
  // Wakes write a byte from here on. One counted while the worker was awake
  // wrote none: the caller looks again instead of waiting. (The wake
  // counted before it loaded the flag; this exchange comes before this load
  // of the count: one of the two sees the other.) Once only: the flag is
  // WAKE_IDLE for the next wait. WAKE_BYTE here has its byte in the pair
  // (set and written under the lock, and every drain reads under it after
  // setting another state), which ends the wait at once.
  if (w->wake_armed.exchange(WAKE_IDLE) == WAKE_AWAKE && w->wakes.load() != w->wakes_drained.load()) {
    w->wait_ends.fetch_add(1);
    if (woken) *woken = 1;
    return 0;
  }
  int wake = wake_fd(e);
  int server = e->server_fd;
  int rc = socket_wait3(wake, server, -1, (int)ms);
  w->wait_ends.fetch_add(1);
  if (rc == 0) return 0;
  if (rc < 0) return errno == EINTR ? 0 : -1;
  if (rc & WAIT3_ERROR_FIRST) {
    ipc_init(e);
    return -1;
  }
  if (rc & WAIT3_ERROR_SECOND) return -1;
  // Awake until the next wait: wakes meanwhile write nothing.
  awake(e, (rc & WAIT3_READ_FIRST) != 0, false);
  if (woken) *woken = (rc & WAIT3_READ_FIRST) != 0;
  return (rc & WAIT3_READ_SECOND) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------

void close_connection(CAPI* e) {
  // Under the socket lock, so that stop never shuts down a descriptor number
  // that was closed here and handed out again.
  mutex_lock(&e->worker.socket_lock);
  int fd = e->server_fd;
  e->server_fd = -1;
  // The TLS state writes to the number it was started on: it ends while
  // that is still this connection's (its alert never waits for room).
  if (e->tls) e->tls->close();
  e->tls_active = 0;
  if (fd >= 0) socket_close(fd);
  mutex_unlock(&e->worker.socket_lock);
  e->logged_in = 0;
  e->worker.frame_got = 0;  // a frame begun is lost with the connection
}

int worker_stop_asked(void* e) { return static_cast<CAPI*>(e)->stop_reason.load() != 0 ? 1 : 0; }

void store_ready(CAPI* e) {
  if (e->worker.store_until_us.exchange(0) != 0) ipc_wake(e);
}

void worker_wait(CAPI* e, uint64_t wait_us) {
  if (wait_us == WAIT_NONE) return;
  WorkerState* w = &e->worker;
  e->worker_turn(0);
  uint32_t seen = w->wakes_drained.load();
  uint64_t deadline = engine_clock_us() + wait_us;
  int handle = engine_clock_wait_begin(deadline);
  for (;;) {
    uint64_t now = engine_clock_us();
    if (now >= deadline) break;
    // Poll the wake pair for the time left as if it passed in real time: a
    // manual clock's advance writes a wake byte, so the loop looks again.
    if (wait_event(e, 0, deadline - now) < 0) break;
    if (e->stop_reason || w->wakes.load() != seen) break;
  }
  engine_clock_wait_end(handle);
  e->worker_turn(1);
}

// ---------------------------------------------------------------------------
// Sending and replies
// ---------------------------------------------------------------------------

int send_frame(CAPI* e, PacketHeader* frame) {
  if (e->stop_reason) return KR_CLOSED;
  if (is_held(e, nullptr)) return KR_HELD;
  if (unreachable_active(e, UNREACHABLE_SEND, 0)) return 0;
  int len = (int)frame_send_length(frame);
  if (e->server_fd >= 0 && frame_send(e, frame, len) == len) {
    schedule_keepalive(e, 0);
    return 0;
  }
  e->worker.last_error = errno;
  close_connection(e);
  return KR_CLOSED;
}

int send_request(CAPI* e, PacketHeader* frame, int stamp) {
  if (stamp) e->last_request_us = engine_clock_us();
  int r = send_frame(e, frame);
  if (r != 0) e->worker.pending = 0;
  return r;
}

int request_flush(CAPI* e, uint8_t bit) {
  if (e->stop_reason) return KR_CLOSED;
  if (is_held(e, nullptr)) return KR_HELD;
  if (!(e->worker.pending.load() & bit)) wake_worker(e);
  return 0;
}

void mark_pending(CAPI* e, uint8_t kind) {
  WorkerState* w = &e->worker;
  uint8_t bit = 0;
  uint32_t count = 0;
  switch (kind) {
    case FRAME_KIND_BATCH:
      bit = PENDING_BATCH;
      count = 5;
      break;
    case FRAME_KIND_KEEPALIVE:
      bit = PENDING_KEEPALIVE;
      count = 1;
      break;
    case FRAME_KIND_REPORT:
      bit = PENDING_REPORT;
      count = 1;
      break;
    default: return;
  }
  set_pending(w, bit);
  uint32_t zero = 0;
  w->quick_reconnect.compare_exchange_strong(zero, count);
}

int on_reply_kind(CAPI* e, uint8_t kind) {
  WorkerState* w = &e->worker;
  if (w->pending.load() == 0) return 0;
  queue_ack_read(e, kind);
  switch (kind) {
    case FRAME_KIND_BATCH:
      on_bundle_ack(e);
      clear_pending(w, PENDING_BATCH);
      break;
    case FRAME_KIND_KEEPALIVE: clear_pending(w, PENDING_KEEPALIVE); break;
    case FRAME_KIND_REPORT: clear_pending(w, PENDING_REPORT); break;
    default: break;
  }
  return 0;
}

uint64_t response_timeout(CAPI* e) {
  uint64_t t = e->response_timeout_base_us;
  if (e->server_extra_s) {
    t += (uint64_t)e->server_extra_s * kSecond;
    if (t > WORKER_RESPONSE_CAP_US) t = WORKER_RESPONSE_CAP_US;
  }
  return t;
}

void schedule_keepalive(CAPI* e, int doubled) {
  uint32_t a = keepalive_interval_s(e);
  if (a <= 1) return;
  if (doubled) a *= 2;
  uint64_t s = pm_random_range(a, a + a / 2);
  e->next_keepalive_us = engine_clock_us() + s * kSecond;
}

uint64_t keepalive(CAPI* e, uint32_t quick_count) {
  WorkerState* w = &e->worker;
  // An interval of 1 s schedules nothing (schedule_keepalive), so it means
  // no periodic keepalive, as 0 does.
  uint32_t interval = keepalive_interval_s(e);
  if (interval <= 1) interval = 0;
  if (quick_count == 0 && !w->keepalive_now && w->batch_arg == 0) {
    if (interval == 0) return 0;
    uint64_t now = engine_clock_us();
    if (e->next_keepalive_us > now) {
      uint64_t left = e->next_keepalive_us - now;
      return recently_foreground(e) ? left / 2 : left;
    }
  }
  if (w->batch_arg == 0) e->areas.location->report_due(e);
  w->keepalive_now = 0;
  PacketHeader* h = reinterpret_cast<PacketHeader*>(e->keepalive_header);
  frame_header_set(h, FRAME_KIND_KEEPALIVE, e->foreground ? 0 : 1, 0, 0);
  mark_pending(e, FRAME_KIND_KEEPALIVE);
  attach_ack(e, h);
  send_request(e, h, 1);
  if (interval == 0) return 0;
  uint64_t now = engine_clock_us();
  return e->next_keepalive_us > now ? e->next_keepalive_us - now : 1;
}

uint64_t next_send_delay(CAPI* e, int first_pass) {
  WorkerState* w = &e->worker;
  uint64_t left = 0;
  if (is_held(e, &left)) return left;
  uint64_t now = engine_clock_us();
  if (!first_pass && w->batch_arg == 0 && !__atomic_load_n(&e->calls.current, __ATOMIC_RELAXED)) {
    if (e->send_delay_until_us > now) return e->send_delay_until_us - now;
    // The pause since the last request, from differences: no sum that
    // could wrap.
    uint64_t since = now > e->last_request_us ? now - e->last_request_us : 0;
    uint64_t pause = e->config.session.send_delay_us;
    if (since < pause) return pause - since;
  }
  if (w->pending.load() & PENDING_REPORT) {
    PacketHeader* report = debug_report_frame(e);
    if (report && send_request(e, report, 0) == 0) {
      debug_report_sent(e);
      clear_pending(w, PENDING_REPORT);
    }
  }
  send_bundle(e);
  uint64_t result = kSecond;
  if (w->pending.load() == 0) result = keepalive(e, w->quick_reconnect);
  // A request sent now or before waits for its reply.
  if (w->pending.load() != 0) {
    uint64_t due = e->last_request_us + response_timeout(e);
    now = engine_clock_us();
    result = due > now ? due - now : 1000;
  }
  return result;
}

int64_t timers_expire(CAPI* e) {
  int64_t next_ms = 0;
  for (;;) {
    TimerEntry* t = e->timers.pop_due(&next_ms);
    if (!t) break;
    if (t->kind == 1) e->on_activity_timeout(t->owner, t->sub_kind);
  }
  return next_ms;
}

// ---------------------------------------------------------------------------
// The online loop
// ---------------------------------------------------------------------------

int main_loop(CAPI* e) {
  WorkerState* w = &e->worker;
  w->pending = 0;
  batch_acked_at_login(e);

  int result = 0;
  int first = 1;
  while (!e->stop_reason && !e->service_refused && e->server_fd >= 0) {
    ipc_awake(e);
    unreachable_active(e, UNREACHABLE_READ, 1);

    uint64_t b = next_send_delay(e, first);
    first = 0;
    if (b == 0) b = WORKER_IDLE_US;
    else if (b < WORKER_MIN_WAIT_US) b = WORKER_MIN_WAIT_US;
    int64_t call_ms = e->call_area->check_timers(e);
    if (call_ms > 0 && (uint64_t)call_ms * 1000 < b) b = (uint64_t)call_ms * 1000;
    uint64_t loc_us = e->areas.location->timer(e);
    if (loc_us > 0) {
      if (loc_us < 1000) loc_us = 1000;
      if (loc_us < b) b = loc_us;
    }
    int64_t timer_ms = timers_expire(e);
    if (timer_ms > 0 && (uint64_t)timer_ms * 1000 < b) b = (uint64_t)timer_ms * 1000;

    e->worker_turn(0);
    int r = frame_read(e, b);
    e->worker_turn(1);
    if (r < 0) break;
    if (r == 0) {
      if (w->pending.load() && time_left(engine_clock_us(), e->last_request_us, response_timeout(e)) == 0) break;
      continue;
    }

    w->quick_reconnect = 0;
    PacketHeader* h = frame_last(e);
    const uint8_t* body = e->recv_buffer + FRAME_HEADER_SIZE;
    if (h->type < FRAME_TYPE_STATUS) note_server_activity(e);

    if (h->type >= FRAME_TYPE_AUTH_FAIL) {
      e->set_connection_status(CONN_AUTH_FAILED, h->type);
      e->stop_reason = STOP_AUTH_FAIL;
      result = -1;
      break;
    }
    if (h->type == FRAME_TYPE_PUSH) {
      if (message_decode(e, h->type, body, w->recv_len, 0) == DISPATCH_NOT_STORED) {
        result = MAIN_LOOP_NOT_STORED;  // not acknowledged: the service sends the batch again
        break;
      }
      w->store_retry_us = 0;
      w->store_probe_failed = 0;
      session_lock(e);
      w->batch_arg = h->argument;
      session_unlock(e);
      session_mark_save(e);
    } else if (h->type == FRAME_TYPE_HOLD) {
      hold_sends(e, h->argument ? h->argument : kHoldDefaultMs);
    } else if (h->type == FRAME_TYPE_KEEPALIVE_NOW) {
      w->keepalive_now = 1;
    } else if (h->type == FRAME_TYPE_CLOSE) {
      if (h->argument & 1) {
        forget_login_state(e);
        save_settings(e);
      }
      break;
    } else if (h->type == FRAME_TYPE_ELSEWHERE) {
      LOG_E("kestro - user signed-in from another device...exiting\n");
      e->stop_reason = STOP_ELSEWHERE;
      e->set_connection_status(CONN_SIGNED_IN_ELSEWHERE, 0);
      result = -1;
      break;
    }

    if (h->type & FRAME_TYPE_NOT_REPLY) continue;
    if (h->kind == FRAME_KIND_BATCH && h->argument >= 1 && h->argument <= kMaxBatchDelayMs)
      e->send_delay_until_us = engine_clock_us() + (uint64_t)h->argument * 1000;
    e->server_extra_s = 0;
    on_reply_kind(e, h->kind);
  }
  close_connection(e);
  return result;
}

// ---------------------------------------------------------------------------
// The worker's life
// ---------------------------------------------------------------------------

void* worker_entry(void* arg) {
  CAPI* e = static_cast<CAPI*>(arg);
  EngineUse use;
  engine_in_use_begin(&use, e, "worker");
  e->worker_turn(1);
  int ended;
  while ((ended = main_thread(e, &use)) == 1) {
  }
  if (ended == WORKER_RELEASED) return nullptr;  // the engine is gone, and so is the mark
  engine_in_use_end(&use);
  e->worker_turn(0);
  return nullptr;
}

int main_thread(CAPI* e, EngineUse* use) {
  WorkerState* w = &e->worker;
  if (mutex_lock_timeout(&e->thread_mutex, WORKER_THREAD_LOCK_MS) != 0) {
    LOG_E("Unable to acquire thread lock\n");
    e->running = 0;
    return -1;
  }
  w->thread_id = sys_gettid();

  if (token_known_refused(e)) {
    LOG_E("kestro - expired token\n");
    e->stop_reason = STOP_TOKEN_REFUSED;
    w->thread_id = 0;
    e->running = 0;
    mutex_unlock(&e->thread_mutex);
    return -1;
  }
  note_token(e);

  // The stop reason is cleared by start before the thread is made, so a
  // stop that comes before this point is not lost.
  w->quick_reconnect = 0;
  w->store_until_us = 0;
  w->alive = 1;

  uint64_t wait = WAIT_NONE;
  uint64_t prev_cycle = 0;
  int first = 1;
  while (!e->stop_reason && !e->service_refused) {
    if (w->quick_reconnect > 0 && wait != WAIT_NONE && wait > WORKER_QUICK_WAIT_US) wait = WORKER_QUICK_WAIT_US;

    uint64_t t0 = engine_clock_us();
    worker_wait(e, wait);
    ipc_drain(e);
    if (e->stop_reason) {
      LOG_E("kestro api stopped: reason %d (1)\n", (int)e->stop_reason);
      break;
    }
    uint64_t held_left = 0;
    if (is_held(e, &held_left)) {
      wait = held_left;
      continue;
    }
    if (store_backoff(e, &wait)) continue;

    uint64_t t1 = engine_clock_us();
    if (wait != WAIT_NONE && t1 - t0 > wait + 2 * kSecond) {
      uint64_t over_s = (t1 - t0 - wait) / kSecond;
      if (over_s > kOversleepLogS) LOG_E("awaken from the sleep (%d)\n", (int)over_s);
    }

    // Pacing: attempts at least 2 s apart (1 s while reconnecting quickly).
    uint64_t d = t1 - prev_cycle;
    if (w->quick_reconnect > 0) d *= 2;
    if (d < WORKER_PACING_US) {
      wait = WORKER_PACING_US - d;
      continue;
    }

    // Back-off after failed logins of earlier runs, first cycle only.
    if (first) {
      uint32_t n = failed_logins(e);
      if (n) {
        uint64_t gap_s = kBackoffPerFailureS * n;
        if (gap_s < kBackoffMinS) gap_s = kBackoffMinS;
        if (gap_s > kBackoffMaxS) gap_s = kBackoffMaxS;
        uint64_t gap = gap_s * kSecond;
        uint64_t since = t1 - (uint64_t)w->last_attempt_s.load() * kSecond;
        if ((uint64_t)w->last_attempt_s.load() * kSecond > t1) since = 0;
        if (since < gap) {
          wait = gap - since;
          continue;
        }
      }
    }

    w->last_attempt_s = (uint32_t)engine_clock_mono_s();
    if (first) save_settings(e);
    first = 0;
    uint32_t q = w->quick_reconnect;
    while (q > 0 && !w->quick_reconnect.compare_exchange_weak(q, q - 1)) {
    }
    prev_cycle = t1;

    wait_for_discovery(e);

    // The application asked (foreground, network change) to count this
    // run's failed logins from 0 again.
    if (w->clear_failed_run.exchange(0)) e->login.failed_run = 0;
    e->set_connection_status(CONN_CONNECTING, 0);
    int64_t r = start_login(e);
    if (r != 0 && reached_server(e)) count_failed_login(e);

    if (e->stop_reason || e->service_refused || r < 0) {
      LOG_E("kestro api stopped: reason %d %d (2)\n", (int)e->stop_reason, (int)e->service_refused);
      if (r < 0 && e->recv_buffer[1] == LOGIN_RESULT_REFUSED) e->set_connection_status(CONN_NOTICE, 0);
      break;
    }

    if (r > 0) {
      if (e->network_discovery) {
        e->set_connection_status(CONN_NO_NETWORK, 0);
        wait = WORKER_NO_NETWORK_WAIT_US;
      } else {
        e->set_connection_status(CONN_FAILED_RETRYING, 0);
        wait = (uint64_t)r;
      }
      int64_t call_ms = e->call_area->check_timers(e);
      if (call_ms > 0 && (uint64_t)call_ms * 1000 < wait) wait = (uint64_t)call_ms * 1000;
      if (e->server_flags & kFlagFastRetry) wait = WORKER_FAST_RETRY_US;
      uint64_t deadline = engine_clock_us() + wait;
      if (wait > kRefreshAboveUs) {
        if (!e->servers.outage_reported && !e->network_discovery && host_failures(e) > kRefreshAfterFailures)
          hostcache_refresh_stale(&e->servers.cache, (uint32_t)e->created_s, (uint32_t)(wait / 1000));
        e->cleanup_images(0);
      }
      uint64_t now = engine_clock_us();
      wait = deadline > now ? deadline - now : 0;
      if (wait < WORKER_MIN_WAIT_US) wait = WORKER_MIN_WAIT_US;
      continue;
    }

    // Logged in.
    e->login.first_login = 0;
    e->set_connection_status(CONN_ONLINE, (int32_t)ttl_left_s(e));
    send_presence_mode(e);
    uint32_t notice = e->login.notice;
    if (notice)
      e->set_connection_status((e->server_flags & kFlagNoticeFlagged) ? CONN_NOTICE_FLAGGED : CONN_NOTICE,
                               (int32_t)notice);
    w->quick_reconnect = 0;
    log_online_texts(e);

    int u = main_loop(e);

    e->logged_in = 0;
    e->conn_status.store(0);
    w->presence_sent = 0;
    e->set_connection_status(CONN_OFFLINE, 0);
    uint64_t ended = engine_clock_us();
    unreachable_active(e, 0xFFFF, 1);
    ipc_drain(e);
    if (u < 0) break;
    wait = wait_after_connection(e, ended);
    if (u == MAIN_LOOP_NOT_STORED) {
      // The store failed (a full disk, say): the engine stays up and the
      // service keeps the batch; it comes again after a growing wait.
      uint64_t next = w->store_retry_us ? w->store_retry_us * 2 : WORKER_STORE_RETRY_US;
      w->store_retry_us = next < WORKER_STORE_RETRY_MAX_US ? next : WORKER_STORE_RETRY_MAX_US;
      const uint64_t now = engine_clock_us();
      w->store_until_us = now + w->store_retry_us;
      w->store_probe_us = now + WORKER_STORE_PROBE_US;
      LOG_E("received batch not stored: trying again in %u s\n", (unsigned)(w->store_retry_us / kSecond));
      wait = w->store_retry_us < WORKER_STORE_PROBE_US ? w->store_retry_us : WORKER_STORE_PROBE_US;
      e->set_connection_status(CONN_FAILED_RETRYING, 0);
    }
  }

  LOG_E("kestro api stopped: reason %d %d (3)\n", (int)e->stop_reason, (int)e->service_refused);
  close_connection(e);
  // The engine's transfers and previews end with the worker, before it
  // reports stopped: once a join returns, none calls the application.
  account_holds_work_end(e);
  // From here a start asks for a restart (a start made while a stop was
  // pending already did).
  uint8_t state = WORKER_RUNNING;
  e->running.compare_exchange_strong(state, WORKER_ENDING);
  // A listener may release the engine from the stop report: the worker then
  // touches nothing of it afterwards.
  engine_in_use_end(use);
  e->set_connection_status(CONN_STOPPED, 0);
  if (engine_released_here(e)) return WORKER_RELEASED;
  engine_in_use_begin(use, e, "worker");
  w->thread_id = 0;
  w->alive = 0;
  e->logged_in = 0;
  e->stop_reason = STOP_NONE;
  // Ended, unless a start asked for a restart: then the engine stays running
  // and this thread runs the worker again.
  state = WORKER_ENDING;
  const int again = !e->running.compare_exchange_strong(state, WORKER_NONE);
  if (again) e->running = WORKER_RUNNING;
  mutex_unlock(&e->thread_mutex);
  return again;
}
