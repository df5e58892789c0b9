// Life-cycle and configuration operations of the engine: start, stop and
// join, the application's settings, push tokens, network and foreground
// changes, the server-status handler and the hold-back of sends, the clocks.
#include <sys/socket.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "engine/account.h"
#include "engine/capi.h"
#include "engine/config.h"
#include "engine/e2e.h"
#include "engine/e2e_store.h"
#include "engine/frames.h"
#include "engine/login.h"
#include "engine/queue.h"
#include "engine/servers.h"
#include "engine/session_state.h"
#include "engine/upcalls.h"
#include "engine/worker.h"
#include "runtime/binutil.h"
#include "runtime/clock.h"
#include "runtime/digest.h"
#include "runtime/geo.h"
#include "runtime/log.h"
#include "runtime/platform.h"
#include "runtime/random.h"
#include "runtime/socket.h"
#include "runtime/strutil.h"
#include "runtime/tlv.h"

namespace {

constexpr uint64_t kSecond = 1000000;

// Platforms.
constexpr uint8_t kPlatformAndroid = 1;
constexpr uint8_t kPlatformIos = 2;
const char* const kPlatformNames[] = {"",           "android", "ios",        "c++", "python",
                                      "javascript", "c++ sfu", "unassigned", "go",  "rust"};
constexpr size_t kIdentLineMax = 512;
#define DEFAULT_APP_ID "com.kestro.default"

// Token checks at start.
constexpr uint64_t kOldestTokenId = 3823239;  // ids up to this one are refused
constexpr uint32_t kTokenFlagNoAppId = 4;
constexpr uint16_t kMaxRefusalClears = 2;

// Server statuses.
constexpr uint8_t kStatusDenied = 147;
constexpr uint8_t kLoginStatusLast = 159;
constexpr uint32_t kHoldScaledBit = 1u << 27;

// Foreground.
constexpr uint64_t kForegroundSettleUs = 3 * kSecond;
constexpr uint64_t kRecentForegroundUs = 59999999;
constexpr uint64_t kBackgroundWakeAfterS = 15;
constexpr uint32_t kQuickReconnects = 5;

// Presence.
constexpr uint8_t kPresenceAlways = 1;
constexpr uint8_t kPresenceForeground = 2;

// Options.
constexpr uint32_t kOptionLocation = 0x10;

// Push tokens.
#define PUSH_TOKEN_DELETE "DELETE"
constexpr uint16_t kPushTypeKind0 = 10;
constexpr uint16_t kPushTypeKind1 = 11;
constexpr uint32_t kPushBodyMax = 1024;

// Unreachable switch.
constexpr uint64_t kUnreachableStepUs = 100000;

#define STATIC_MAP_HOST "maps.kestro.invalid"

const char* platform_name(uint8_t p) {
  return p < sizeof kPlatformNames / sizeof kPlatformNames[0] ? kPlatformNames[p] : "";
}
bool is_mobile(uint8_t p) { return p == kPlatformAndroid || p == kPlatformIos; }
bool is_authfail_type(uint32_t t) { return (t & FRAME_TYPE_AUTH_FAIL) == FRAME_TYPE_AUTH_FAIL; }

// The session-state block, made on first use.
SessionState* state(CAPI* e) {
  if (!e->session) session_state_init(e);
  return e->session;
}

INotify* default_notify(CAPI* e) { return e->default_listener >= 0 ? e->listeners[e->default_listener] : nullptr; }

// The hold-off of a server status: the argument's low 16 bits in seconds,
// times 64 with bit 27 (times 4096 for 0xFFFF).
uint64_t holdoff_seconds(uint32_t argument) {
  uint64_t d = argument & 0xFFFF;
  if (argument & kHoldScaledBit) d *= (d == 0xFFFF) ? 4096 : 64;
  return d;
}

bool hold_ahead(CAPI* e) { return e->worker.hold_until_us.load() > engine_clock_us(); }

void log_invalid_app_id(CAPI* e) {
  const char* id = e->app_id ? e->app_id : "";
  if (e->platform == kPlatformAndroid)
    LOG_E("Invalid Android package name: %s. A valid Android package name should be in lowercase, follow the "
          "reverse domain name notation, for example, com.example.myapp. Refer to the Android Studio documentation "
          "to learn how to define a valid package name for your app.\n",
          id);
  else if (e->platform == kPlatformIos)
    LOG_E("Invalid Bundle ID: %s. A valid Bundle ID should be in lowercase, follow the reverse domain name "
          "notation, for example, com.example.myapp. Refer to the Xcode documentation to learn how to define a "
          "valid Bundle ID for your app.\n",
          id);
  else
    LOG_E("Invalid App ID: %s. Use setAppId() API to set valid app id for which this token was generated. You can "
          "also generate v2 token without appid\n",
          id);
  // The line above keeps its established wording; setAppId is deprecated,
  // so what to do is said once more.
  if (e->platform != kPlatformAndroid && e->platform != kPlatformIos)
    LOG_E("start: the access token is bound to an application id and none valid was given: make the token "
          "without an application id (setAppId is deprecated)\n");
}

// Token and refusal checks of start (no listener is called): 0 to go on,
// -1 refused with status 4.
int start_token_checks(CAPI* e) {
  if (e->uid == 0 || e->app_account_id == 0) return -1;
  SessionState* s = state(e);
  uint64_t t = e->token_id;
  uint64_t refused = s ? s->refused_token_id : 0;
  uint32_t status = s ? s->refusal_type : 0;
  int reason = 0;
  if (t == 0 || t <= kOldestTokenId || t < refused) reason = 1;
  else if (is_authfail_type(status) && t == refused) reason = 2;
  else if (s && t < s->login_token_id && e->uid == s->saved_uid) reason = 3;
  if (reason) {
    LOG_E("Invalid kestro access token OR account (uid %u). Please update the token (reason %d)\n",
          s ? s->saved_uid : 0, reason);
    return -1;
  }
  // A newer token than the refused one clears the refusal, a few times.
  if (s && refused && t > refused && e->app_account_id == s->owner_account_id &&
      s->authfail_clears <= kMaxRefusalClears) {
    session_lock(e);
    s->refusal_type = 0;
    e->worker.hold_until_us = 0;
    s->refused_token_id = 0;
    s->authfail_clears++;
    session_unlock(e);
    session_mark_save(e);
  }
  if (s && s->refusal_type && hold_ahead(e) && is_authfail_type(s->refusal_type)) return -1;
  return 0;
}

void start_e2e(CAPI* e) {
  const uint8_t* own = nullptr;
  uint32_t own_len = 0;
  if (e->session && e->session->e2e_own.len) {
    own = e->session->e2e_own.data;
    own_len = e->session->e2e_own.len;
  }
  E2eContext* ctx = e2e_init(e->e2e, e->e2e_level, own, own_len);
  if (!ctx) return;
  // Written only when they change: a send on another thread reads them.
  if (e->e2e != ctx) e->e2e = ctx;
  if (ctx->own_address != e->own_address) ctx->own_address = e->own_address;
  save_own_e2e_state(e);
}

// Joins of worker threads under way, process-wide. A join lets go of the
// engine's handle lock before it waits and touches nothing of the engine
// afterwards (a listener may release the engine from the worker's stop
// report meanwhile); another join of that thread, and a start, wait for it
// here instead. g_joins_lock is a leaf, taken under the handle lock.
struct JoinUnderWay {
  const CAPI* engine;  // compared only
  thread_t thread;
  JoinUnderWay* next;
};
mutex_t g_joins_lock = PTHREAD_MUTEX_INITIALIZER;
cond_t g_joins_ended = PTHREAD_COND_INITIALIZER;
JoinUnderWay* g_joins = nullptr;  // g_joins_lock

bool join_under_way(const CAPI* e, thread_t thread) {
  for (const JoinUnderWay* j = g_joins; j; j = j->next)
    if (j->engine == e && pthread_equal(j->thread, thread)) return true;
  return false;
}

// Joins the worker thread whose handle the caller holds the handle lock over;
// returns with that lock let go and without touching the engine after the
// thread ended.
void join_handle(CAPI* e) {
  JoinUnderWay join = {e, e->worker_thread, nullptr};
  e->worker_started = 0;
  mutex_lock(&g_joins_lock);
  join.next = g_joins;
  g_joins = &join;
  mutex_unlock(&g_joins_lock);
  mutex_unlock(&e->worker.handle_lock);
  pthread_join(join.thread, nullptr);
  mutex_lock(&g_joins_lock);
  JoinUnderWay** at = &g_joins;
  while (*at != &join) at = &(*at)->next;
  *at = join.next;
  cond_broadcast(&g_joins_ended);
  mutex_unlock(&g_joins_lock);
}

// Returns once no join of the engine's worker thread is under way.
void wait_joined(const CAPI* e, thread_t thread) {
  mutex_lock(&g_joins_lock);
  while (join_under_way(e, thread)) cond_wait_timeout(&g_joins_ended, &g_joins_lock, 0);
  mutex_unlock(&g_joins_lock);
}

int create_worker(CAPI* e) {
  WorkerState* w = &e->worker;
  // A worker that ended without being joined is reaped first; one that a
  // join took is waited for.
  if (e->worker_started) {
    pthread_join(e->worker_thread, nullptr);
    e->worker_started = 0;
  } else {
    wait_joined(e, e->worker_thread);
  }
  e->stop_reason = STOP_NONE;
  e->running = 1;
  if (thread_create(&e->worker_thread, worker_entry, e, 0) != 0) {
    e->running = 0;
    return -1;
  }
  e->worker_started = 1;
#if defined(__linux__) && !defined(KESTRO_MACOS)
  pthread_setname_np(e->worker_thread, "kestro-api");  // the macOS build names no thread
#endif
  (void)w;
  return 0;
}

void send_waiting_push_tokens(CAPI* e) {
  e->table_lock();
  uint8_t bits = e->push_pending;
  e->push_pending = 0;
  const char* tokens[2] = {e->push_tokens[0], e->push_tokens[1]};
  e->table_unlock();
  for (int kind = 0; kind < 2; kind++) {
    if ((bits & (1 << kind)) && tokens[kind]) send_push_token(e, tokens[kind], kind);
  }
}

// A start while a worker is there: nothing to do while it goes on running.
// While it is ending (a stop is pending, or it has left its loops) the token
// checks of a start are made and the worker is asked to run again once it
// has ended. 1 answered (the engine runs, or will run again), -1 refused by
// the checks (status 4 owed to the listener), 0 when no worker is left and
// one is to be made. Takes no lock a joining thread may hold.
int worker_restart(CAPI* e) {
  int checked = 0;
  for (;;) {
    uint8_t state = e->running.load();
    if (state == WORKER_NONE) return 0;
    if (state == WORKER_RESTART || (state == WORKER_RUNNING && !e->stop_reason)) return 1;
    if (!checked && start_token_checks(e) != 0) return -1;
    checked = 1;
    if (e->running.compare_exchange_weak(state, WORKER_RESTART)) {
      LOG_E("start called while stopping: kestro starts again once stopped\n");
      send_waiting_push_tokens(e);
      return 1;
    }
  }
}

// The service's start texts are views into the session configuration block,
// which the worker of an earlier start may replace at login: copied out under
// the session lock, logged outside it.
void log_start_texts(CAPI* e) {
  char* copies[2] = {};
  uint32_t lens[2] = {};
  session_lock(e);
  const Blob* texts = e->config.session.start_log;
  for (int i = 0; i < 2; i++) {
    if (!texts[i].data || !texts[i].len) continue;
    copies[i] = static_cast<char*>(malloc(texts[i].len));
    if (!copies[i]) continue;
    memcpy(copies[i], texts[i].data, texts[i].len);
    lens[i] = texts[i].len;
  }
  session_unlock(e);
  for (int i = 0; i < 2; i++) {
    if (copies[i]) LOG_E("%.*s\n", (int)lens[i], copies[i]);
    free(copies[i]);
  }
}

}  // namespace

int account_switch_lock(CAPI* e, const char* what, bool waits) {
  const uint32_t self = sys_gettid();
  const bool worker = e->worker.thread_id.load() == self;
  if (e->switch_owner.load() != self) {
    if (mutex_trylock(&e->switch_lock) == 0) return 0;
    if (!worker && account_hold_here(e)) {
      // A switch that takes the lock next would wait for this thread's hold.
      if (account_hold_switch_lock(e) == 0) return 0;
    } else if (!worker && (waits || e->switch_owner.load() == 0)) {
      mutex_lock(&e->switch_lock);  // another start or open, or a switch
      return 0;
    }
  }
  if (e->switch_owner.load()) LOG_EF(what, "%s refused: the account is being switched\n", what);
  else if (worker) LOG_EF(what, "%s refused: called on the worker while another start or open runs\n", what);
  else LOG_EF(what, "%s refused: called from work that holds the account while it or the engine ends\n", what);
  return -1;
}

void account_switch_unlock(CAPI* e) {
  mutex_unlock(&e->switch_lock);
  account_holds_switch_unlocked(e);
}

namespace {

// The worker runs, or will run again, when this gives 0; -1 when it could
// not be made; START_TOKEN_REFUSED when the token checks refused the start
// (status 4 owed to the listener, told once the switch lock is let go).
enum { START_TOKEN_REFUSED = 1 };
int start_worker(CAPI* e) {
  // Also answers a listener that calls start from the worker's own status
  // report while another thread joins it (holding the handle lock).
  int answered = worker_restart(e);
  if (answered) return answered > 0 ? 0 : START_TOKEN_REFUSED;
  mutex_lock(&e->worker.handle_lock);
  answered = worker_restart(e);
  if (!answered && start_token_checks(e) != 0) answered = -1;
  if (answered) {
    mutex_unlock(&e->worker.handle_lock);
    return answered > 0 ? 0 : START_TOKEN_REFUSED;
  }
  account_scope_begin(e);
  start_e2e(e);
  int made = create_worker(e);
  mutex_unlock(&e->worker.handle_lock);
  if (made != 0) return -1;
  send_waiting_push_tokens(e);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Life cycle
// ---------------------------------------------------------------------------

int32_t CAPI::start() {
  if (account_switch_lock(this, "start", false) != 0) return -1;
  const int started = start_checked();
  account_switch_unlock(this);
  if (started == START_TOKEN_REFUSED) set_connection_status(CONN_AUTH_FAILED, 0);
  return started == 0 ? 0 : -1;
}

int CAPI::start_checked() {
  log_start_texts(this);
  LOG_E("%s\n", ident_line ? ident_line : "");
  LOG_E("starting kestro\n");

  if (!is_mobile(platform) && (token_flags & kTokenFlagNoAppId)) app_id = pool_strdup(this, DEFAULT_APP_ID);
  if (str_is_blank(app_id) || !strchr(app_id, '.')) {
    log_invalid_app_id(this);
    return -1;
  }

  upgrade_profile_images();
  if (wake_fds[0] < 0 || wake_fds[1] < 0) ipc_init(this);

  if (service_refused) {
    LOG_E("service denied\n");
    return -1;
  }
  if (!default_notify(this)) {
    LOG_BUG("start", "default notify NULL - can't start\n");
    return -1;
  }

  // The application's stop wins over a start asked from the worker's own
  // reports while that stop is in effect (a listener that restarts on every
  // stop would otherwise undo it, and a join after the stop never returns).
  if (stop_reason.load() == STOP_API && worker.thread_id.load() == sys_gettid()) {
    LOG_EF("start", "start refused: called on the worker while the application's stop is in effect\n");
    return -1;
  }
  return start_worker(this);
}

int32_t CAPI::stop() {
  // Counted while it runs: the worker may end, and a listener release the
  // engine from the stop report, before this returns (worker_release waits).
  worker.stops_under_way.fetch_add(1);
  // A restart asked of an ending worker is taken back first: the worker ends.
  uint8_t asked = WORKER_RESTART;
  running.compare_exchange_strong(asked, WORKER_ENDING);
  stop_reason = STOP_API;
  mutex_lock(&worker.socket_lock);
  int fd = server_fd;
  mutex_unlock(&worker.socket_lock);
  if (fd >= 0) {
    LOG_E("stop called by API, s: %d\n", fd);
    mutex_lock(&worker.socket_lock);
    if (server_fd >= 0) shutdown(server_fd, SHUT_RDWR);
    mutex_unlock(&worker.socket_lock);
  }
  // The engine's transfers and previews end with it, connected or not; the
  // worker's end (or a join when none runs) waits for them.
  account_holds_work_cancel(this);
  // A worker waiting between attempts (back-off, the server's hold, no
  // network) learns of the stop now rather than when its wait runs out.
  if (worker.alive) ipc_wake(this);
  worker.stops_under_way.fetch_sub(1);  // the last touch of the engine
  return 0;
}

int32_t CAPI::join() {
  // The worker cannot wait for itself (a listener called on it), nor can a
  // transfer or a preview, which the worker's end waits for.
  if (worker.thread_id.load() == sys_gettid()) return 0;
  if (account_hold_here(this)) {
    LOG_EF("join", "join returns at once: called from a transfer or a link preview, which the stop waits for\n");
    return 0;
  }
  // The worker ends the engine's work before it reports stopped; with none
  // running, what began since (from the application's threads) ends here,
  // and nothing can release the engine meanwhile.
  if (running.load() == WORKER_NONE) account_holds_work_end(this);
  mutex_lock(&worker.handle_lock);
  if (worker_started) {
    join_handle(this);  // lets go of the handle lock
    return 0;
  }
  const thread_t last = worker_thread;
  mutex_unlock(&worker.handle_lock);
  wait_joined(this, last);  // another join took it
  return 0;
}

int worker_release(CAPI* e) {
  WorkerState* w = &e->worker;
  if (w->thread_id.load() == sys_gettid()) {
    // The application's stop that ended the worker may not have returned
    // yet; it takes no lock and waits for nothing.
    while (w->stops_under_way.load() != 0) sleep_ms(1);
    mutex_lock(&w->handle_lock);
    if (e->worker_started) {
      pthread_detach(e->worker_thread);
      e->worker_started = 0;
    }
    mutex_unlock(&w->handle_lock);
    return WORKER_RELEASED;
  }
  if (e->running.load() != WORKER_NONE) e->CAPI::stop();
  e->CAPI::join();
  return 0;
}

int32_t CAPI::unreachable(uint32_t kinds, uint32_t ms) {
  LOG_E("%s\n",
        "Warning: unreachable() API is intended for debugging and testing purposes only. It disables responding to "
        "the server without disconnecting the socket. Use it cautiously, preferably in conjunction with setting the "
        "app's background status. Avoid using it in production environments.");
  unreachable_kinds = (uint16_t)kinds;
  unreachable_until_us = engine_clock_us() + (uint64_t)ms * 1000;
  return wake_worker(this);
}

int unreachable_active(CAPI* e, uint16_t kinds, int sleep) {
  if (!(e->unreachable_kinds & kinds)) return 0;
  if (engine_clock_us() >= e->unreachable_until_us) return 0;
  if (!sleep) return 1;
  // The application may move the end (unreachable again) while this waits.
  while (engine_clock_us() < e->unreachable_until_us && !e->stop_reason) {
    uint64_t end = e->unreachable_until_us;
    uint64_t step = engine_clock_us() + kUnreachableStepUs;
    uint64_t until = end < step ? end : step;
    engine_clock_sleep_until_fn(until, worker_stop_asked, e);
  }
  return 1;
}

int32_t CAPI::is_auth_blocked() {
  uint32_t status = session ? session->refusal_type : 0;
  return (status && hold_ahead(this) && is_authfail_type(status)) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Server status and hold-back
// ---------------------------------------------------------------------------

void hold_sends(CAPI* e, uint64_t ms) {
  uint64_t until = engine_clock_us() + ms * 1000;
  uint64_t cur = e->worker.hold_until_us.load();
  while (cur < until && !e->worker.hold_until_us.compare_exchange_weak(cur, until)) {
  }
}

int is_held(CAPI* e, uint64_t* left_us) {
  uint64_t until = e->worker.hold_until_us.load();
  if (!until) return 0;
  uint64_t now = engine_clock_us();
  if (now + 1000 < until) {
    if (left_us) *left_us = until - now;
    return 1;
  }
  e->worker.hold_until_us.compare_exchange_strong(until, 0);
  return 0;
}

int is_authfail(CAPI* e, uint8_t kind, uint8_t type, uint32_t argument, const uint8_t*, uint32_t) {
  if (!(type & FRAME_TYPE_STATUS)) return 0;
  SessionState* s = state(e);
  if (is_authfail_type(type)) {
    INotify* l = default_notify(e);
    if (l) l->on_uid_mapping(0, nullptr, nullptr);
    uint64_t d = holdoff_seconds(argument);
    session_lock(e);
    if (s) s->refusal_type = type;
    if (d) hold_sends(e, d * 1000);
    e->service_refused = 1;
    e->worker.authfail_time_s = (uint32_t)engine_clock_mono_s();
    if (s) s->refused_token_id = e->token_id;
    session_unlock(e);
    save_settings(e);
    __atomic_store_n(&e->uid, 0u, __ATOMIC_RELAXED);
    return 1;
  }
  if (type <= kLoginStatusLast && kind == FRAME_KIND_LOGIN && argument != 0) {
    uint64_t d = holdoff_seconds(argument);
    session_lock(e);
    if (s) s->refusal_type = type;
    session_unlock(e);
    if (d) hold_sends(e, d * 1000);
    if (type == kStatusDenied) e->service_refused = 1;
    save_settings(e);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Foreground and presence
// ---------------------------------------------------------------------------

void CAPI::set_foreground(int32_t on) {
  uint8_t fg = on ? 1 : 0;
  uint64_t now = engine_clock_us();
  if (fg != foreground) {
    foreground_changed_us = now;
    if (fg) {
      worker.clear_failed_run = 1;
      areas.location->on_foreground(this, now);
    }
  }
  foreground = fg;
  flush_store(fg);
  if (service_refused || !worker.alive || stop_reason) return;

  int wake = 0;
  if (fg) {
    if (!(foreground_since_us && now - foreground_since_us < kForegroundSettleUs)) {
      worker.quick_reconnect = kQuickReconnects;
      wake = 1;
    }
    foreground_since_us = now;
  } else {
    foreground_since_us = 0;
    if (engine_clock_mono_s() - worker.last_attempt_s.load() > kBackgroundWakeAfterS) wake = 1;
  }
  send_presence_mode(this);
  if (wake) wake_worker(this);
  session_save_if_marked(this);
}

void CAPI::set_foreground_state(int32_t on) { set_foreground(on); }

int recently_foreground(CAPI* e) {
  uint64_t since = e->foreground_since_us;
  if (!since) return 0;
  uint64_t now = engine_clock_us();
  return (now >= since && now - since <= kRecentForegroundUs) ? 1 : 0;
}

int is_presence_online(CAPI* e, int require_login) {
  if (require_login && !e->logged_in) return 0;
  if (e->presence_mode == kPresenceAlways) return 1;
  if (e->presence_mode == kPresenceForeground) return e->foreground ? 1 : 0;
  return 0;
}

void send_presence_mode(CAPI* e) {
  if (!e->logged_in || !e->presence_setting || e->presence_mode != kPresenceForeground) return;
  uint8_t v = e->foreground ? 1 : 0;
  if (e->worker.presence_sent.exchange(v) == v) return;
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.groupid = e->presence_setting;
  e->send_presence(&p, nullptr, v ? 1 : 2, 0, 0);
}

void CAPI::set_presence_mode(uint8_t mode) { presence_mode = mode; }

void CAPI::set_presence_type(uint32_t value) {
  presence_setting = value;
  if (value >= 33) presence_class = 2;
  else if (value == 3 || value == 5 || value == 7 || value == 8) presence_class = 1;
  else presence_class = 0;
}

void CAPI::set_presence_class(uint8_t c) { presence_class = c; }

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

int32_t CAPI::set_device(int32_t p, const char* kind, const char* id, const char* api, const char* os,
                         const char* time_sample) {
  platform = (uint8_t)p;
  if (api) api_version = version_number(api);
  if (os) os_version = version_number(os);
  char line[kIdentLineMax];
  snprintf(line, sizeof line, "kestro %s api: %s protocol: %s os: %s app: %s", platform_name(platform),
           api ? api : ENGINE_PROTOCOL_VERSION, ENGINE_PROTOCOL_VERSION, os ? os : "unknown", id ? id : "");
  ident_line = pool_strdup(this, line);
  if (kind) client_kind = pool_strdup(this, kind);
  if (id) {
    char* copy = pool_strdup(this, id);
    if (copy) str_lower_n(copy, strlen(copy));
    app_id = copy;
    if (copy && is_mobile(platform) && strcmp(copy, DEFAULT_APP_ID) == 0) {
      LOG_E("invalid appid\n");
      return -1;
    }
  }
  clock_format = (uint8_t)looks_like_time(time_sample);
  return 0;
}

void CAPI::set_device_flag() { worker.device_flag = 1; }

void CAPI::set_network_operator(uint16_t mcc, uint16_t mnc, const char* name) {
  if (mcc && mnc && mcc <= 999) {
    worker.mcc = mcc;
    worker.mnc = mnc;
  }
  if (!str_is_blank(name)) worker.operator_name = pool_strdup(this, name);
}

void CAPI::set_cpu_info(int32_t count, uint64_t word, int32_t value) {
  worker.cpu_count = count;
  worker.cpu_word = word;
  worker.cpu_value = value;
  LOG_E("cpu: %d %lx %d\n", count, (unsigned long)word, value);
}

void CAPI::set_options(uint32_t bits, int32_t on) {
  SessionState* s = state(this);
  if (!s) return;
  session_lock(this);
  const bool location_on = (s->options & kOptionLocation) != 0;
  session_unlock(this);
  if ((bits & kOptionLocation) && !on && location_on) areas.location->enable(this, 0);
  session_lock(this);
  if (on) s->options |= bits;
  else s->options &= ~bits;
  session_unlock(this);
  save_settings(this);
}

void CAPI::set_port_mode(uint8_t mode) { servers.port_mode = mode; }
void CAPI::set_reserved_value(int32_t, uint32_t value) { worker.reserved_value = value; }
void CAPI::set_login_flags(uint32_t flags) { worker.login_flags = flags; }

void CAPI::set_login_mode(int32_t mode, const char* text) {
  login_mode = mode;
  login_mode_text = (mode == 10 && text) ? pool_strdup(this, text) : nullptr;
}

int32_t CAPI::set_network(int32_t type, uint32_t address, uint32_t value, const char* mac_text, int32_t) {
  if (uid == 0 || !running) {
    network_type = (uint8_t)type;
    return 0;
  }
  if (type == ENGINE_NETWORK_UNKNOWN) {
    next_keepalive_us = 0;
    network_discovery = 1;
  } else {
    if ((uint8_t)type != network_type) {
      worker.clear_failed_run = 1;
      servers.network_changed_us = engine_clock_us();
    }
    network_discovery = 0;
    if (type != 0 && ipv4_is_private(address) == 0) {
      if (uid == 3)
        debug_global(this, "Wrong network type detected: %s type %u\n", ipv4_to_text(address), (unsigned)type);
      type = 0;
    }
    gateway_mac = type == 0 ? mac_from_text(mac_text) : 0;
    ipv4 = address;
    worker.network_value = value;
    network_type = (uint8_t)type;
  }
  wake_worker(this);
  return 0;
}

// ---------------------------------------------------------------------------
// Push tokens
// ---------------------------------------------------------------------------

void CAPI::set_push_token(const char* token, int32_t kind) {
  const char* text = token ? token : PUSH_TOKEN_DELETE;
  int slot = kind == 0 ? 0 : 1;
  table_lock();
  if (push_tokens[slot] && strcmp(push_tokens[slot], text) == 0) {
    table_unlock();
    return;
  }
  push_tokens[slot] = pool_strdup(this, text);
  if (!running) {
    push_pending |= (uint8_t)(1 << slot);
    table_unlock();
    return;
  }
  const char* acked = push_tokens_acked[slot];
  const char* current = push_tokens[slot];
  table_unlock();
  if (acked && strcasecmp(acked, text) == 0) return;
  if (current) send_push_token(this, current, slot);
}

int send_push_token(CAPI* e, const char* token, int kind) {
  if (!token) return -1;
  uint8_t body[kPushBodyMax];
  MessageParams p;
  memset(&p, 0, sizeof p);
  e->table_lock();
  p.id = e->new_message_id();
  p.groupid = 0;
  p.channel = 0;
  p.type = kind == 0 ? kPushTypeKind0 : kPushTypeKind1;
  p.expiry = -1;
  p.flags = 0;
  TlvCursor c;
  tlv_init(&c, body, sizeof body);
  uint32_t len = (uint32_t)strlen(token);
  uint32_t crc = (uint32_t)crc32_compute(token, len);
  int bad = tlv_add(&c, 3, len, token, 0);
  c.explicit_len = 1;
  bad |= tlv_add(&c, 4, sizeof crc, &crc, 0);
  c.explicit_len = 0;
  bad |= tlv_add(&c, 2, 0, nullptr, 0);
  e->table_unlock();
  if (bad) return -1;
  return send_server_message(e, &p, body, c.pos);
}

int send_push_tokens(CAPI* e) {
  for (int kind = 0; kind < 2; kind++) {
    e->table_lock();
    const char* t = e->push_tokens[kind];
    e->table_unlock();
    if (!str_is_blank(t)) send_push_token(e, t, kind);
  }
  return 0;
}

int resend_push_tokens(CAPI* e) { return send_push_tokens(e); }

// ---------------------------------------------------------------------------
// Saved state
// ---------------------------------------------------------------------------

void forget_login_state(CAPI* e) { redirect_record_clear(e, 0); }

int32_t CAPI::open_database(const char*) {
  if (!__atomic_load_n(&storage_enabled, __ATOMIC_RELAXED)) return -1;
  if (running) return 0;
  load_session_state(this);
  return 0;
}

int load_session_state(CAPI* e) {
  Blob blob;
  memset(&blob, 0, sizeof blob);
  session_store_get_binary(e, SESSION_SETTING_NAME, &blob);
  if (blob.data && blob.len) {
    uint8_t* data = static_cast<uint8_t*>(blob.data);
    if (load_settings(e, data, blob.len) != 0) free(data);
    else if (e->session && e->session->prev_protocol_version == e->protocol_version) e->login.first_login = 0;
  } else {
    free(blob.data);
    // A file with no saved state of its own takes none of the one before.
    session_forget_another(e);
    e->fresh_state = 1;
    migrate_legacy_settings(e);
  }
  hostcache_init(&e->servers.cache, e->servers.entries, HOST_ENTRIES, e->session ? &e->session->lock : nullptr, 0,
                 HOST_MAX_AGE_S);
  if (e->installation_id == 0) {
    e->installation_id = random32();
    save_settings(e);
  }
  tls_session_drop(e, 1);
  tls_session_restore(e);
  redirect_restore(e);
  return 0;
}

// ---------------------------------------------------------------------------
// Clocks and URLs
// ---------------------------------------------------------------------------

uint64_t CAPI::now_ms() { return engine_clock_ms(); }

uint64_t CAPI::server_time_us() {
  SessionState* s = session;
  uint64_t now = engine_clock_us();
  if (s && s->server_time_us && s->server_time_local_us) return now + (s->server_time_us - s->server_time_local_us);
  return now;
}

uint64_t CAPI::server_time_s() { return server_time_us() / kSecond; }

int32_t CAPI::static_map_url(int32_t zoom, const char* key, char* buf, int32_t size, double latitude,
                             double longitude) {
  if (!buf || size <= 0) return -1;
  if (str_is_blank(key)) return map_tile_url(zoom, buf, (size_t)size, (float)latitude, (float)longitude);
  int n = snprintf(buf, (size_t)size,
                   "https://" STATIC_MAP_HOST
                   "/maps/api/staticmap?zoom=%d&size=800x600&maptype=roadmap&markers=color:red%%7Clabel:C%%7C%f,%f&"
                   "key=%s",
                   zoom, latitude, longitude, key);
  if (n < 0 || n >= size) {
    buf[0] = 0;
    return -1;
  }
  return n;
}
