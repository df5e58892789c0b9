// ProxyRtc: the built-in media object that forwards every media operation
// to the application as an on_call event.
#include "calls/proxy_rtc.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "calls/media.h"
#include "engine/interfaces.h"
#include "runtime/log.h"
#include "runtime/thread.h"

namespace {

enum : int32_t {
  kCodeStart = 0,
  kCodeConnect = 1,
  kCodeRemoteData = 2,
  kCodeAddRemoteData = 3,
  kCodeMute = 7,
};
constexpr uint32_t kStartAudio = 0x1;
constexpr uint32_t kStartVideo = 0x2;
constexpr uint32_t kStartThird = 0x4;
constexpr uint32_t kAudioMuted = 0x10;
constexpr uint32_t kAudioUnmuted = 0x20;
constexpr uint32_t kVideoMuted = 0x40;
constexpr uint32_t kVideoUnmuted = 0x80;
constexpr uint32_t kIceStun = 0;
constexpr uint32_t kIceTurn = 1;

// One call the proxy serves: its engine and call id (the scope its
// operations come under), its state, and what holds it beyond its end.
// Every field is guarded by g_calls.lock. Freed by whoever sees it ended
// with nothing holding it (call_drop).
struct ProxyCall {
  ProxyCall* next;
  const CAPI* engine;            // NULL: operations made by no engine
  uint64_t scope_id;             // the engine's call id
  uint8_t state;                 // kLive, kReleased, kEnded
  uint32_t held;                 // its events waiting on some thread
  uint32_t handing;              // its events being handed to its listener now
  uint8_t given_up;              // a bounded end stopped waiting for them
  INotify* listener;             // listener of channel 0; not owned
  KestroCallObserver* observer;  // the engine's; not owned
  uint32_t uid;                  // own uid; -1 after reset
  uint32_t call_id;              // the call id its events carry
  uint8_t flag;
  uint8_t audio;  // start flags 1, 2 and 4
  uint8_t video;
  uint8_t third;
  uint8_t audio_muted;
  uint8_t video_muted;
  uint8_t started;
  uint32_t pair_a;  // values of the two setters the engine never calls
  uint32_t pair_b;
  uint32_t value;
};

enum : uint8_t {
  kLive = 0,      // raises events and takes operations
  kReleased = 1,  // rtc_release: raises nothing; what it raised still goes
  kEnded = 2,     // its engine ended: nothing more is handed to it
};

// Every call the proxy serves.
struct ProxyCalls {
  mutex_t lock;
  cond_t handed;  // signalled when an event was handed (ProxyCall::handing)
  ProxyCall* head;
};
ProxyCalls g_calls = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, nullptr};

// An event raised while its thread defers them, with a copy of its data;
// counted in its call's held.
struct HeldEvent {
  HeldEvent* next;
  ProxyCall* call;
  INotify* listener;
  uint32_t uid;
  uint32_t call_id;
  int32_t code;
  uint32_t flags;
  uint32_t len;
  uint8_t data[1];
};

// A call whose event this thread is handing to its listener (nested: the
// outer one is handing an event too).
struct Handing {
  ProxyCall* call;
  Handing* outer;
};

// The calling thread's scope, deferral depth, waiting events (oldest
// first) and the events it is handing.
thread_local ProxyRtcScope* t_scope = nullptr;
thread_local int t_defer_depth = 0;
thread_local HeldEvent* t_held_head = nullptr;
thread_local HeldEvent* t_held_tail = nullptr;
thread_local Handing* t_handing = nullptr;

// The live call of the thread's scope; with create, made when missing
// (NULL when there is no memory for it). g_calls.lock held.
ProxyCall* scope_call(bool create) {
  const CAPI* engine = t_scope ? t_scope->engine : nullptr;
  const uint64_t id = t_scope ? t_scope->call_id : 0;
  for (ProxyCall* c = g_calls.head; c; c = c->next)
    if (c->state == kLive && c->engine == engine && c->scope_id == id) return c;
  if (!create) return nullptr;
  ProxyCall* c = static_cast<ProxyCall*>(calloc(1, sizeof(ProxyCall)));
  if (!c) {
    LOG_E("media proxy call dropped: out of memory\n");
    return nullptr;
  }
  c->engine = engine;
  c->scope_id = id;
  c->uid = (uint32_t)-1;
  c->flag = 1;
  c->next = g_calls.head;
  g_calls.head = c;
  return c;
}

// Frees the call once it ended and nothing holds it. g_calls.lock held.
void call_drop(ProxyCall* c) {
  if (c->state == kLive || c->held || c->handing) return;
  for (ProxyCall** p = &g_calls.head; *p; p = &(*p)->next) {
    if (*p != c) continue;
    *p = c->next;
    free(c);
    return;
  }
}

// The end of an event handed to the call's listener (its handing count).
void handed(ProxyCall* c) {
  mutex_lock(&g_calls.lock);
  c->handing--;
  call_drop(c);
  cond_broadcast(&g_calls.handed);
  mutex_unlock(&g_calls.lock);
}

// One event to its listener, with g_calls.lock released and the event
// counted in its call's handing, which this ends; reports the application
// makes from inside it wait for the worker.
void deliver(ProxyCall* c, INotify* l, uint32_t uid, uint32_t call_id, int32_t code, const void* data, uint32_t len,
             uint32_t flags) {
  Handing here = {c, t_handing};
  t_handing = &here;
  media_event_begin();
  l->on_call(uid, call_id, code, data, (int32_t)len, (uint64_t)flags | PROXY_RTC_FLAG, 0, 0, 0);
  media_event_end();
  t_handing = here.outer;
  handed(c);
}

// Keeps the event for proxy_rtc_deliver, counted in its call's held
// (dropped and logged when there is no memory for it).
void hold(ProxyCall* c, INotify* l, uint32_t uid, uint32_t call_id, int32_t code, const void* data, uint32_t len,
          uint32_t flags) {
  const uint32_t n = data ? len : 0;
  HeldEvent* ev = static_cast<HeldEvent*>(malloc(sizeof(HeldEvent) + n));
  if (!ev) {
    LOG_E("media event %d dropped: out of memory\n", (int)code);
    mutex_lock(&g_calls.lock);
    c->held--;
    call_drop(c);
    mutex_unlock(&g_calls.lock);
    return;
  }
  ev->next = nullptr;
  ev->call = c;
  ev->listener = l;
  ev->uid = uid;
  ev->call_id = call_id;
  ev->code = code;
  ev->flags = flags;
  ev->len = n;
  if (n) memcpy(ev->data, data, n);
  if (t_held_tail) t_held_tail->next = ev;
  else t_held_head = ev;
  t_held_tail = ev;
}

// Whether an event of one of the engine's calls is being handed on another
// thread than this one; bounded: not counting the calls an earlier bounded
// end gave up on. g_calls.lock held.
bool handed_elsewhere(const CAPI* engine, bool bounded) {
  for (ProxyCall* c = g_calls.head; c; c = c->next) {
    if (c->engine != engine || (bounded && c->given_up)) continue;
    uint32_t here = 0;
    for (Handing* h = t_handing; h; h = h->outer) here += h->call == c;
    if (c->handing > here) return true;
  }
  return false;
}

// Every operation works on the call of the thread's scope.
class ProxyRtc : public KestroCall {
 public:
  void rtc_reset() override {
    with_call(true, [](ProxyCall* c) {
      c->uid = (uint32_t)-1;
      c->call_id = 0;
      c->flag = 1;
      c->audio = c->video = c->third = 0;
      c->audio_muted = c->video_muted = 0;
      c->started = 0;
      c->pair_a = c->pair_b = c->value = 0;
    });
  }
  void rtc_set_uid(uint32_t own_uid) override {
    with_call(true, [&](ProxyCall* c) { c->uid = own_uid; });
  }
  void rtc_set_flag(uint8_t flag) override {
    with_call(true, [&](ProxyCall* c) { c->flag = flag; });
  }
  void rtc_unused_pair(uint32_t a, uint32_t b) override {
    with_call(true, [&](ProxyCall* c) {
      c->pair_a = a;
      c->pair_b = b;
    });
  }
  void rtc_unused_value(uint32_t a) override {
    with_call(true, [&](ProxyCall* c) { c->value = a; });
  }
  void rtc_set_observer(KestroCallObserver* observer) override {
    with_call(true, [&](ProxyCall* c) { c->observer = observer; });
  }
  void rtc_set_listener(INotify* listener, uint32_t call_id) override {
    with_call(true, [&](ProxyCall* c) {
      c->listener = listener;
      c->call_id = call_id;
    });
  }
  void rtc_set_mode(int32_t) override {}
  void rtc_unused_four(uint32_t, uint32_t, uint32_t, void*) override {}

  int32_t rtc_start(uint32_t flags, int32_t) override {
    uint32_t sent = flags;
    with_call(true, [&](ProxyCall* c) {
      c->audio = (flags & kStartAudio) ? 1 : 0;
      c->video = (flags & kStartVideo) ? 1 : 0;
      c->third = (flags & kStartThird) ? 1 : 0;
      if (c->audio_muted) sent |= kAudioMuted;
      if (c->video_muted) sent |= kVideoMuted;
    });
    emit(0, kCodeStart, nullptr, 0, sent);
    with_call(false, [](ProxyCall* c) { c->started = 1; });
    return 0;
  }
  int32_t rtc_connect() override {
    emit(0, kCodeConnect, nullptr, 0, 0);
    return 0;
  }
  int32_t rtc_set_remote_data(uint32_t, const void* data, uint32_t len) override {
    emit(0, kCodeRemoteData, data, len, 0);
    return 0;
  }
  int32_t rtc_unused_1(void*) override { return -1; }
  // The call ends: it raises nothing more.
  int32_t rtc_release() override {
    with_call(false, [](ProxyCall* c) {
      c->state = kReleased;
      call_drop(c);
    });
    return 0;
  }
  int32_t rtc_mute(uint32_t bits) override {
    bool started = false;
    with_call(true, [&](ProxyCall* c) {
      if (bits & (kAudioMuted | kAudioUnmuted)) c->audio_muted = (bits & kAudioMuted) ? 1 : 0;
      if (bits & (kVideoMuted | kVideoUnmuted)) c->video_muted = (bits & kVideoMuted) ? 1 : 0;
      started = c->started != 0;
    });
    if (started) emit(0, kCodeMute, nullptr, 0, bits);
    return 0;
  }
  int32_t rtc_is_muted(int32_t video) override {
    int32_t muted = 0;
    with_call(false, [&](ProxyCall* c) { muted = video ? c->video_muted : c->audio_muted; });
    return muted;
  }
  void rtc_add_stun_server(const char* url) override { ice_server(kIceStun, url, nullptr, nullptr); }
  void rtc_add_turn_server(const char* url, const char* user, const char* credential) override {
    ice_server(kIceTurn, url, user, credential);
  }
  int32_t rtc_unused_2(void*) override { return -1; }
  int32_t rtc_add_remote_data(uint32_t peer_uid, const void* data, uint32_t len) override {
    if (!data || len == 0) return -1;
    emit(peer_uid, kCodeAddRemoteData, data, len, 0);
    return 0;
  }
  int32_t rtc_unused_3(void*) override { return 0; }

 private:
  // f on the live call of the thread's scope (made first with create),
  // under g_calls.lock; nothing when there is none.
  template <typename F>
  void with_call(bool create, F f) {
    mutex_lock(&g_calls.lock);
    ProxyCall* c = scope_call(create);
    if (c) f(c);
    mutex_unlock(&g_calls.lock);
  }
  // The call's listener with an event counted in its handing; NULL (nothing
  // counted) when the thread's scope has no live call or it no listener.
  static INotify* listener_for_event(ProxyCall** call, uint32_t* call_id, bool defer) {
    mutex_lock(&g_calls.lock);
    ProxyCall* c = scope_call(false);
    INotify* l = c ? c->listener : nullptr;
    if (l) {
      if (defer) c->held++;
      else c->handing++;
      *call = c;
      *call_id = c->call_id;
    }
    mutex_unlock(&g_calls.lock);
    return l;
  }
  void ice_server(uint32_t kind, const char* url, const char* user, const char* credential) {
    ProxyCall* c = nullptr;
    uint32_t call_id = 0;
    INotify* l = listener_for_event(&c, &call_id, false);
    if (!l) return;
    Handing here = {c, t_handing};
    t_handing = &here;
    l->on_ice_servers(kind, url, user, credential);
    t_handing = here.outer;
    handed(c);
  }
  // One event to the listener of the thread's call, the proxy's lock
  // released; reports the application makes from inside it wait for the
  // worker. While the thread defers events (it holds the engine's call
  // lock) the event waits for proxy_rtc_deliver.
  void emit(uint32_t uid, int32_t code, const void* data, uint32_t len, uint32_t flags) {
    const bool defer = t_defer_depth > 0;
    if (!defer) proxy_rtc_deliver();  // what waits goes first
    ProxyCall* c = nullptr;
    uint32_t call_id = 0;
    INotify* l = listener_for_event(&c, &call_id, defer);
    if (!l) return;
    if (defer) hold(c, l, uid, call_id, code, data, len, flags);
    else deliver(c, l, uid, call_id, code, data, len, flags);
  }
};

pthread_once_t g_proxy_once = PTHREAD_ONCE_INIT;
ProxyRtc* g_proxy = nullptr;  // made once, never destroyed

void proxy_make(void) { g_proxy = new (std::nothrow) ProxyRtc(); }

}  // namespace

void proxy_rtc_enter(ProxyRtcScope* scope, const CAPI* engine, uint64_t call_id, int defer) {
  scope->engine = engine;
  scope->call_id = call_id;
  scope->defer = defer;
  scope->outer = t_scope;
  t_scope = scope;
  if (defer) t_defer_depth++;
}

void proxy_rtc_leave(ProxyRtcScope* scope) {
  if (scope->defer) t_defer_depth--;
  t_scope = scope->outer;
}

void proxy_rtc_deliver(void) {
  if (t_defer_depth > 0) return;
  while (HeldEvent* ev = t_held_head) {
    t_held_head = ev->next;
    if (!t_held_head) t_held_tail = nullptr;
    ProxyCall* c = ev->call;
    mutex_lock(&g_calls.lock);
    c->held--;
    const bool ended = c->state == kEnded;
    if (ended) call_drop(c);
    else c->handing++;
    mutex_unlock(&g_calls.lock);
    if (!ended)
      deliver(c, ev->listener, ev->uid, ev->call_id, ev->code, ev->len ? ev->data : nullptr, ev->len, ev->flags);
    free(ev);
  }
}

void proxy_rtc_engine_end(const CAPI* engine, uint32_t limit_ms) {
  if (!engine) return;
  mutex_lock(&g_calls.lock);
  for (ProxyCall* c = g_calls.head; c; c = c->next)
    if (c->engine == engine) c->state = kEnded;
  const uint64_t began = now_us();
  bool late = false;
  while (!late && handed_elsewhere(engine, limit_ms != 0)) {
    const uint64_t left = limit_ms ? ms_left(now_us(), began, limit_ms) : 0;
    late = limit_ms && left == 0;
    if (!late) cond_wait_timeout(&g_calls.handed, &g_calls.lock, (uint32_t)left);
  }
  for (ProxyCall* c = g_calls.head; c;) {
    ProxyCall* next = c->next;
    if (c->engine == engine) {
      if (late && c->handing) c->given_up = 1;
      call_drop(c);
    }
    c = next;
  }
  mutex_unlock(&g_calls.lock);
  if (late) LOG_E("media proxy: an event still being handed to the ended engine after %u ms\n", (unsigned)limit_ms);
}

KestroCall* proxy_rtc_factory(void*, int32_t) {
  pthread_once(&g_proxy_once, proxy_make);
  return g_proxy;
}
