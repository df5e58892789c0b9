// The engine's worker thread and its service loop, and the engine functions
// of the life-cycle operations that other parts of the engine call.
//
// One worker per engine owns the connection to the service: it paces and
// backs off connection attempts, logs in, then serves the connection (reads
// and dispatches frames, sends queued batches, keepalives and reports, runs
// the timers) until it ends, reports every connection status and starts over
// until it is stopped. Application threads never touch the connection: they
// set flags and times in the engine and wake the worker through its wake
// pair, a wake channel (runtime/socket.h: an eventfd on Linux, a local
// socket pair elsewhere; a wake signals the second descriptor, the worker
// waits on the first).
//
// Time: every wait and time-out the worker sets runs on the engine clock
// (runtime/clock.h); the engine registers a clock waker that writes a wake
// byte, so an advance of a manual clock ends the current wait and the worker
// looks at its deadlines again. Only socket and TLS time-outs run on real
// time.
//
// Threads: the worker holds the engine's thread lock for its whole run. The
// fields below that application threads write and the worker reads are
// atomic words; the wake pair is replaced only under wake_lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/thread.h"

class CAPI;
struct EngineUse;
struct PacketHeader;

// Stop reasons.
enum : uint8_t {
  STOP_NONE = 0,
  STOP_API = 1,            // stop was called
  STOP_AUTH_FAIL = 2,      // the server reported an authentication failure
  STOP_TOKEN_REFUSED = 3,  // the token was known to be refused at start
  STOP_ELSEWHERE = 4,      // the user signed in on another device
};

// The engine's running word (CAPI::running). A start while the worker is
// ending (a stop was asked, or it has left its loops) asks for a restart
// instead of doing nothing: the worker then runs again, in the same thread,
// once its end is done; a stop before that takes the request back.
enum : uint8_t {
  WORKER_NONE = 0,     // no worker
  WORKER_RUNNING = 1,  // the worker runs
  WORKER_ENDING = 2,   // the worker has left its loops and reports its end
  WORKER_RESTART = 3,  // ending, and a start asked it to run again
};

// States of the wake pair (WorkerState::wake_armed).
enum : uint8_t {
  WAKE_IDLE = 0,   // a wake must write a byte
  WAKE_BYTE = 1,   // a wake's byte is in the pair
  WAKE_AWAKE = 2,  // the worker will look at the wake count before waiting
};

// Requests awaiting the server's reply (WorkerState::pending).
enum : uint8_t {
  PENDING_BATCH = 1,      // kind 2
  PENDING_KEEPALIVE = 2,  // kind 14
  PENDING_REPORT = 4,     // kind 15
};

// Unreachable switch kinds (a debugging aid of the application).
enum : uint16_t {
  UNREACHABLE_READ = 1,  // the online loop stops reading
  UNREACHABLE_SEND = 2,  // sends are dropped silently
};

enum : uint64_t {
  WAIT_NONE = ~0ull,                // wait_event: do not wait
  WORKER_IDLE_US = 28800000000ull,  // online loop with nothing due: 8 h
  WORKER_MIN_WAIT_US = 10000,       // shortest wait of the loops
  WORKER_PACING_US = 2000000,       // connection attempts at least 2 s apart
  WORKER_QUICK_WAIT_US = 2000000,   // longest wait while reconnecting quickly
  WORKER_NO_NETWORK_WAIT_US = 30000000,
  WORKER_FAST_RETRY_US = 500000,      // server flag bit 16, or a call active
  WORKER_RESPONSE_CAP_US = 60000000,  // response time-out with extra seconds
  WORKER_THREAD_LOCK_MS = 10000,
  // A received batch that the store could not take: the worker reconnects
  // after this wait, doubled after each further failure up to the most.
  WORKER_STORE_RETRY_US = 2000000,
  WORKER_STORE_RETRY_MAX_US = 300000000,
  // Meanwhile the store is tried this often with a local write
  // (CAPI::store_writable): once it takes one after it failed one, the
  // worker connects at once. The wait's growth stays until a batch is
  // stored.
  WORKER_STORE_PROBE_US = 2000000,
};

// Everything the worker and the life-cycle operations keep beyond the
// fields CAPI lists itself. One member of CAPI (CAPI::worker); its
// initialisers are the values of a new engine.
struct WorkerState {
  // wake_lock: the wake pair may be re-made on any thread (a failed wake
  // re-makes it), so replacing its descriptors and using them are
  // serialised. socket_lock: closing the server socket and stop's shutdown
  // of it, so stop never shuts down a number that was closed and handed
  // out again. handle_lock: the worker thread handle (start, join).
  mutex_t wake_lock = PTHREAD_MUTEX_INITIALIZER;
  mutex_t socket_lock = PTHREAD_MUTEX_INITIALIZER;
  mutex_t handle_lock = PTHREAD_MUTEX_INITIALIZER;

  std::atomic<uint32_t> alive{0};            // 1 while main_thread runs its loops
  std::atomic<uint32_t> stops_under_way{0};  // stop() calls that have not returned
  std::atomic<uint32_t> thread_id{0};        // the worker's kernel thread id
  std::atomic<uint8_t> pending{0};           // PENDING_* awaiting replies
  std::atomic<uint32_t> quick_reconnect{0};  // attempts left with short waits
  std::atomic<uint16_t> keepalive_now{0};    // the server asked for a keepalive
  // The application asked to count this run's failed logins (LoginState::
  // failed_run, the worker's) from 0 again; applied before the next attempt.
  std::atomic<uint8_t> clear_failed_run{0};
  // Wakes asked through ipc_wake (the application's and stop's; a clock
  // advance's are not counted), and the count when the worker last drained
  // the pair: a wait between attempts ends on a wake counted after that.
  std::atomic<uint32_t> wakes{0};
  std::atomic<uint32_t> wakes_drained{0};
  // WAKE_BYTE while a byte ipc_wake wrote may still be in the pair: set,
  // under wake_lock, by the wake that writes it; cleared by the worker's
  // drain and by a new pair. WAKE_AWAKE while the worker runs its online
  // loop between two waits: it compares the wake count with wakes_drained
  // before it waits again. A wake writes a byte only over WAKE_IDLE.
  std::atomic<uint8_t> wake_armed{0};
  // The worker found the pair's lock held when it woke: it reads the pair
  // before its next wait (the worker's).
  uint8_t drain_owed = 0;
  // Returns from the worker's waits (wait_event), whatever ended them: after
  // a clock advance, one more means the worker has looked at the new time.
  std::atomic<uint32_t> wait_ends{0};
  // The wait before the next attempt after a received batch was not stored
  // (0: the last batch was); the worker's.
  uint64_t store_retry_us = 0;
  // The end of that wait (engine clock, us; 0: none). Nothing but a stop, the
  // store taking a write again, or a store newly opened (store_ready) ends it
  // sooner: wakes of sends and timers do not. store_probe_us: when the store
  // is tried next (the worker's).
  std::atomic<uint64_t> store_until_us{0};
  uint64_t store_probe_us = 0;
  // 1 when the last try of the store failed (the worker's; 0 again once a
  // batch is stored): only a try that succeeds after a failed one ends the
  // wait early. A store that takes the small write while it failed the
  // batch says nothing of the batch.
  uint8_t store_probe_failed = 0;

  // Saved with the session state.
  std::atomic<uint32_t> last_attempt_s{0};  // start of the last connection attempt (tag 42)
  std::atomic<uint64_t> hold_until_us{0};   // sending and connecting wait until then (tag 20)
  uint32_t batch_arg = 0;                   // argument of the last received message batch,
                                            // owed to the server as acknowledgement and not
                                            // yet written on this connection (session lock)
  // The last acknowledgement written, still owed until the reply to the frame
  // that carried it (of batch_ack_kind) shows the server read it; the next
  // login repeats it when the connection drops first (session lock). Tag 63
  // saves batch_arg, or this when batch_arg is 0.
  uint32_t batch_ack_written = 0;
  uint8_t batch_ack_kind = 0;

  // Receive side (worker only).
  uint32_t recv_len = 0;      // body length of the last frame read
  uint64_t recv_time_us = 0;  // when the last whole frame arrived
  // When the TLS record the connection holds was found to have arrived in
  // part (real clock); 0: none is.
  uint64_t record_part_us = 0;
  // The frame being read: its bytes in the receive buffer so far (0: none
  // begun), and when its current part (the header's rest, or the body)
  // began (real clock).
  uint32_t frame_got = 0;
  uint64_t frame_part_us = 0;
  int32_t last_error = 0;  // errno of the last failed receive or send

  // The server's last authentication failure: when (engine clock seconds).
  uint32_t authfail_time_s = 0;

  // Application settings of the life-cycle operations.
  std::atomic<uint8_t> presence_sent{0};  // presence value last sent (1 online)
  uint8_t device_flag = 0;
  uint16_t mcc = 0;
  uint16_t mnc = 0;
  const char* operator_name = nullptr;  // pool copy
  int32_t cpu_count = 0;
  uint64_t cpu_word = 0;
  int32_t cpu_value = 0;
  uint32_t login_flags = 0;
  uint32_t reserved_value = 0;
  uint32_t network_value = 0;  // set_network's value
};

// ---- Worker ----------------------------------------------------------------

// main_thread's answer, and worker_release's, when a listener released the
// engine from the worker's stop report.
enum : int { WORKER_RELEASED = 2 };

// Thread entry: runs main_thread, again as long as it asks to. The thread
// marks the engine in use (engine_in_use_begin) for its whole life but the
// stop report.
void* worker_entry(void* engine);
// The worker's life: 0 when it ran and ended, 1 when it ended and a start
// asked it to run again (the engine stays running), -1 when it could not run,
// WORKER_RELEASED when a listener released the engine from the stop report:
// then nothing of the engine is touched after the report. use: the
// thread's mark of the engine, let go for the report.
int main_thread(CAPI* engine, EngineUse* use);
// The worker's part of the engine's release (engine_end_services). On the
// worker, which can only be in its stop report here, the thread's handle is
// let go unless a join has it (the thread ends by itself once the report
// returns): WORKER_RELEASED. Elsewhere a running worker is stopped and
// joined: 0 once no worker is left.
int worker_release(CAPI* engine);
// The online loop after a login: 0 when the connection ended normally, -1
// when it ended for good (signed in elsewhere, authentication failure),
// MAIN_LOOP_NOT_STORED when it was closed because a received batch could
// not be stored (it stays unacknowledged).
enum : int { MAIN_LOOP_NOT_STORED = 1 };
int main_loop(CAPI* engine);
// Waits for the wake descriptor and the engine's server socket (fd only
// selects "no socket" when negative) for timeout_us: 1 the server socket is
// readable, 0 time-out or woken, -1 failure. WAIT_NONE returns 0 at once,
// and so does a wait after ipc_awake when a wake was counted since.
int wait_event(CAPI* engine, int fd, uint64_t timeout_us);
// wait_event, telling in *woken whether the worker was woken (the wake
// descriptor was readable, or a wake counted while it was awake ended the
// wait at once): a caller that waits again instead of returning to the
// online loop does so only when it was not.
int wait_event_woken(CAPI* engine, int fd, uint64_t timeout_us, int* woken);

// The store works again (a store was opened): a wait after a batch the
// store could not take ends now. Any thread.
void store_ready(CAPI* engine);

// Waits between attempts: until wait_us (WAIT_NONE: not at all) has passed
// on the engine clock, or the application wakes or stops the worker.
void worker_wait(CAPI* engine, uint64_t wait_us);
// 1 when a stop reason is set: the stop test of the engine's clock sleeps
// (engine_clock_sleep_until_fn).
int worker_stop_asked(void* engine);

// Wake pair. ipc_wake counts the wake (WorkerState::wakes) and writes a
// byte only when none it wrote is waiting undrained and the worker is not
// between its online loop's look at its work and its next wait
// (wake_armed); the clock's waker (registered by the engine for its life)
// writes a byte uncounted. Whoever drains the pair looks at the queue and
// the engine's flags after it. ipc_awake is the online loop's drain: it
// reads the pair only when a byte may be in it, and lets wakes write
// nothing until the next wait (wait_event), which then ends at once when a
// wake was counted meanwhile.
int ipc_init(CAPI* engine);
int ipc_drain(CAPI* engine);
void ipc_awake(CAPI* engine);
int ipc_wake(CAPI* engine);
void ipc_clock_waker(void* engine);
// Wakes a running worker; -1 (nothing written) when the service refused the
// engine, the worker is not alive or a stop reason is set.
int wake_worker(CAPI* engine);

// Ends the TLS connection state over the server socket (close_notify when
// there is room for it), then closes the socket when open and clears the
// logged-in flag. The TLS object stays, for the next connection: it never
// holds a state bound to a descriptor number that is closed (and may be
// another connection's by then).
void close_connection(CAPI* engine);

// Sending. 0 sent (or dropped while the unreachable switch covers sends),
// 155 stopping or failed (the connection is closed), 134 held back.
int send_frame(CAPI* engine, PacketHeader* frame);
// send_frame; with stamp the request time is recorded first. Any failure
// forgets every pending reply.
int send_request(CAPI* engine, PacketHeader* frame, int stamp);
// Asks the worker to send what waits for the pending bit: 155 stopping, 134
// held back, else 0 (the worker is woken unless that bit is pending).
int request_flush(CAPI* engine, uint8_t bit);
void mark_pending(CAPI* engine, uint8_t kind);
int on_reply_kind(CAPI* engine, uint8_t kind);
void schedule_keepalive(CAPI* engine, int doubled);
// Sends a keepalive when due; microseconds until the next one (0: never).
uint64_t keepalive(CAPI* engine, uint32_t quick_count);
// Sends what is due; microseconds until the worker must act again (0:
// nothing scheduled).
uint64_t next_send_delay(CAPI* engine, int first_pass);
uint64_t response_timeout(CAPI* engine);
// Runs the due timers of the engine's timer list; ms until the next (0 none).
int64_t timers_expire(CAPI* engine);

// ---- Life cycle (engine/lifecycle.cpp) --------------------------------------

// 1 while sending is held back (time left in *left_us when given), else 0.
int is_held(CAPI* engine, uint64_t* left_us);
// Holds sending back until now + ms, never shortening a longer hold.
void hold_sends(CAPI* engine, uint64_t ms);
// The server-status handler; every frame read passes through it. 1 when it
// recorded an authentication failure, else 0.
int is_authfail(CAPI* engine, uint8_t kind, uint8_t type, uint32_t argument, const uint8_t* body, uint32_t len);
int is_presence_online(CAPI* engine, int require_login);
void send_presence_mode(CAPI* engine);
// 1 while the unreachable switch covers one of the kinds; with sleep, after
// sleeping until it ends (or a stop is asked).
int unreachable_active(CAPI* engine, uint16_t kinds, int sleep);
int recently_foreground(CAPI* engine);
void forget_login_state(CAPI* engine);
int load_session_state(CAPI* engine);
int send_push_token(CAPI* engine, const char* token, int kind);
int send_push_tokens(CAPI* engine);
int resend_push_tokens(CAPI* engine);
