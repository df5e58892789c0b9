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

// An event raised while its thread defers them, with a copy of its data.
struct HeldEvent {
  HeldEvent* next;
  INotify* listener;
  uint32_t uid;
  uint32_t call_id;
  int32_t code;
  uint32_t flags;
  uint32_t len;
  uint8_t data[1];
};

// The calling thread's deferral depth and its waiting events, oldest first.
thread_local int t_defer_depth = 0;
thread_local HeldEvent* t_held_head = nullptr;
thread_local HeldEvent* t_held_tail = nullptr;

void deliver(INotify* l, uint32_t uid, uint32_t call_id, int32_t code, const void* data, uint32_t len, uint32_t flags) {
  media_event_begin();
  l->on_call(uid, call_id, code, data, (int32_t)len, (uint64_t)flags | PROXY_RTC_FLAG, 0, 0, 0);
  media_event_end();
}

// Keeps the event for proxy_rtc_deliver (dropped and logged when there is
// no memory for it).
void hold(INotify* l, uint32_t uid, uint32_t call_id, int32_t code, const void* data, uint32_t len, uint32_t flags) {
  const uint32_t n = data ? len : 0;
  HeldEvent* ev = static_cast<HeldEvent*>(malloc(sizeof(HeldEvent) + n));
  if (!ev) {
    LOG_E("media event %d dropped: out of memory\n", (int)code);
    return;
  }
  ev->next = nullptr;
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

class ProxyRtc : public KestroCall {
 public:
  ProxyRtc() { mutex_init(&lock_); }

  void rtc_reset() override {
    mutex_lock(&lock_);
    uid_ = (uint32_t)-1;
    call_id_ = 0;
    flag_ = 1;
    audio_ = video_ = third_ = 0;
    audio_muted_ = video_muted_ = 0;
    started_ = 0;
    pair_a_ = pair_b_ = value_ = 0;
    mutex_unlock(&lock_);
  }
  void rtc_set_uid(uint32_t own_uid) override {
    locked([&] { uid_ = own_uid; });
  }
  void rtc_set_flag(uint8_t flag) override {
    locked([&] { flag_ = flag; });
  }
  void rtc_unused_pair(uint32_t a, uint32_t b) override {
    locked([&] {
      pair_a_ = a;
      pair_b_ = b;
    });
  }
  void rtc_unused_value(uint32_t a) override {
    locked([&] { value_ = a; });
  }
  void rtc_set_observer(KestroCallObserver* observer) override {
    locked([&] { observer_ = observer; });
  }
  void rtc_set_listener(INotify* listener, uint32_t call_id) override {
    locked([&] {
      listener_ = listener;
      call_id_ = call_id;
    });
  }
  void rtc_set_mode(int32_t) override {}
  void rtc_unused_four(uint32_t, uint32_t, uint32_t, void*) override {}

  int32_t rtc_start(uint32_t flags, int32_t) override {
    mutex_lock(&lock_);
    audio_ = (flags & kStartAudio) ? 1 : 0;
    video_ = (flags & kStartVideo) ? 1 : 0;
    third_ = (flags & kStartThird) ? 1 : 0;
    uint32_t sent = flags;
    if (audio_muted_) sent |= kAudioMuted;
    if (video_muted_) sent |= kVideoMuted;
    mutex_unlock(&lock_);
    emit(0, kCodeStart, nullptr, 0, sent);
    locked([&] { started_ = 1; });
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
  int32_t rtc_release() override { return 0; }
  int32_t rtc_mute(uint32_t bits) override {
    mutex_lock(&lock_);
    if (bits & (kAudioMuted | kAudioUnmuted)) audio_muted_ = (bits & kAudioMuted) ? 1 : 0;
    if (bits & (kVideoMuted | kVideoUnmuted)) video_muted_ = (bits & kVideoMuted) ? 1 : 0;
    const bool started = started_ != 0;
    mutex_unlock(&lock_);
    if (started) emit(0, kCodeMute, nullptr, 0, bits);
    return 0;
  }
  int32_t rtc_is_muted(int32_t video) override {
    mutex_lock(&lock_);
    const int32_t muted = video ? video_muted_ : audio_muted_;
    mutex_unlock(&lock_);
    return muted;
  }
  void rtc_add_stun_server(const char* url) override {
    INotify* l = listener();
    if (l) l->on_ice_servers(kIceStun, url, nullptr, nullptr);
  }
  void rtc_add_turn_server(const char* url, const char* user, const char* credential) override {
    INotify* l = listener();
    if (l) l->on_ice_servers(kIceTurn, url, user, credential);
  }
  int32_t rtc_unused_2(void*) override { return -1; }
  int32_t rtc_add_remote_data(uint32_t peer_uid, const void* data, uint32_t len) override {
    if (!data || len == 0) return -1;
    emit(peer_uid, kCodeAddRemoteData, data, len, 0);
    return 0;
  }
  int32_t rtc_unused_3(void*) override { return 0; }

 private:
  template <typename F>
  void locked(F f) {
    mutex_lock(&lock_);
    f();
    mutex_unlock(&lock_);
  }
  INotify* listener() {
    mutex_lock(&lock_);
    INotify* l = listener_;
    mutex_unlock(&lock_);
    return l;
  }
  // One event to the listener, its own lock released; reports the
  // application makes from inside it wait for the worker. While the thread
  // defers events (it holds the engine's call lock) the event waits for
  // proxy_rtc_deliver.
  void emit(uint32_t uid, int32_t code, const void* data, uint32_t len, uint32_t flags) {
    mutex_lock(&lock_);
    INotify* l = listener_;
    const uint32_t call_id = call_id_;
    mutex_unlock(&lock_);
    if (!l) return;
    if (t_defer_depth > 0) {
      hold(l, uid, call_id, code, data, len, flags);
      return;
    }
    proxy_rtc_deliver();  // what waits goes first
    deliver(l, uid, call_id, code, data, len, flags);
  }

  mutex_t lock_;
  uint32_t uid_ = (uint32_t)-1;  // own uid; -1 after reset
  uint32_t call_id_ = 0;
  uint8_t flag_ = 1;
  uint8_t audio_ = 0;  // start flags 1, 2 and 4
  uint8_t video_ = 0;
  uint8_t third_ = 0;
  uint8_t audio_muted_ = 0;
  uint8_t video_muted_ = 0;
  uint8_t started_ = 0;
  uint32_t pair_a_ = 0;  // values of the two setters the engine never calls
  uint32_t pair_b_ = 0;
  uint32_t value_ = 0;
  KestroCallObserver* observer_ = nullptr;  // the engine's; not owned
  INotify* listener_ = nullptr;             // listener of channel 0; not owned
};

pthread_once_t g_proxy_once = PTHREAD_ONCE_INIT;
ProxyRtc* g_proxy = nullptr;  // made once, never destroyed

void proxy_make(void) { g_proxy = new (std::nothrow) ProxyRtc(); }

}  // namespace

void proxy_rtc_defer_begin(void) { t_defer_depth++; }
void proxy_rtc_defer_end(void) { t_defer_depth--; }

void proxy_rtc_deliver(void) {
  if (t_defer_depth > 0) return;
  while (HeldEvent* ev = t_held_head) {
    t_held_head = ev->next;
    if (!t_held_head) t_held_tail = nullptr;
    deliver(ev->listener, ev->uid, ev->call_id, ev->code, ev->len ? ev->data : nullptr, ev->len, ev->flags);
    free(ev);
  }
}

KestroCall* proxy_rtc_factory(void*, int32_t) {
  pthread_once(&g_proxy_once, proxy_make);
  return g_proxy;
}
