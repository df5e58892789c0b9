// The media object of the current call and its reports to the engine.
#include "calls/media.h"

#include <cstdlib>
#include <cstring>

#include "calls/call_area.h"
#include "calls/call_signalling.h"
#include "calls/proxy_rtc.h"
#include "engine/capi.h"
#include "engine/worker.h"
#include "runtime/clock.h"
#include "runtime/log.h"

namespace {

// Drives the current call's media object and turns what it reports into call status. Commands go
// to the object held in the call context, each inside a proxy_rtc_enter and proxy_rtc_leave pair,
// and expect the call lock to be held. Reports come back through call_observer_event, which
// handles them at once or queues them for call_observer_drain. The queue has its own lock, so a
// thread that already holds the call lock can still report.
constexpr int32_t kRtcMode = 3;
constexpr uint32_t kStartAudio = 0x1;
constexpr uint32_t kStartVideo = 0x2;
constexpr uint32_t kAudioMuted = 0x10;
constexpr uint32_t kAudioUnmuted = 0x20;
constexpr uint32_t kVideoMuted = 0x40;
constexpr uint32_t kVideoUnmuted = 0x80;
constexpr int32_t kStateConnected = 2;
constexpr int32_t kStateInterrupted = 3;
constexpr int32_t kStateClosed = 16;
constexpr int32_t kEventMediaData = 8;

// Depth of media object events running on this thread.
thread_local int t_media_event_depth = 0;

// The object set up for the call and started.
void start_rtc(CAPI* e, CallContext* c, KestroCall* rtc, int early) {
  ProxyRtcScope scope;
  // The scope tells ProxyRtc which engine and call the operations belong to. With the last
  // argument 1 its events wait on this thread, because the call lock is held; leaving the scope
  // does not deliver them, proxy_rtc_deliver does.
  proxy_rtc_enter(&scope, e, c->call_id, 1);
  // Must come first: ProxyRtc's reset clears the uid, call id, flag and mute state that the
  // following calls set.
  rtc->rtc_reset();
  rtc->rtc_set_listener(e->get_listener(0), (uint32_t)c->call_id);
  rtc->rtc_set_observer(e->call_observer());
  rtc->rtc_set_mode(kRtcMode);
  rtc->rtc_set_uid(e->uid);
  rtc->rtc_set_flag(1);
  // An early video call starts with 0x1 | 0x2 | 0x10 | 0x40 = 0x53, a normal audio call with 0x1.
  uint32_t flags = c->video ? (kStartAudio | kStartVideo) : kStartAudio;
  if (early) {
    flags |= kAudioMuted;
    c->audio_mute_sent = 1;
    if (c->video) {
      flags |= kVideoMuted;
      c->video_mute_sent = 1;
    }
  }
  // Comes after the listener is set, since ProxyRtc raises its start event here and drops it when
  // it has no listener.
  rtc->rtc_start(flags, 1);
  proxy_rtc_leave(&scope);
}

}  // namespace

// One deferred report: a state, or local media data (event 8) copied behind
// the record.
struct CallObserverEvent {
  CallObserverEvent* next;
  int32_t event;
  int32_t len;
  uint8_t data[1];
};

namespace {

// Queues the report when it must wait for the worker; true when queued (or
// dropped for want of memory, which is logged).
bool defer_report(CAPI* e, int32_t event, const void* data, int32_t len) {
  CallState* cs = &e->calls;
  mutex_lock(&cs->events_lock);
  // A waiting report forces later ones into the queue too, even from outside an event; handled
  // directly they would overtake it.
  if (t_media_event_depth == 0 && !cs->events_head) {
    mutex_unlock(&cs->events_lock);
    return false;
  }
  const size_t n = (event == kEventMediaData && data && len > 0) ? (size_t)len : 0;
  CallObserverEvent* ev = static_cast<CallObserverEvent*>(malloc(sizeof(CallObserverEvent) + n));
  if (ev) {
    ev->next = nullptr;
    ev->event = event;
    ev->len = (int32_t)n;
    // Copied because the caller's buffer need not outlive this call.
    if (n) memcpy(ev->data, data, n);
    if (cs->events_tail) cs->events_tail->next = ev;
    else cs->events_head = ev;
    cs->events_tail = ev;
  }
  mutex_unlock(&cs->events_lock);
  if (!ev) LOG_E("call report %d dropped: out of memory\n", (int)event);
  else ipc_wake(e);
  // True even after a failed allocation: false would make the caller handle the report here and
  // take the call lock, which this thread may already hold.
  return true;
}

// Takes the oldest queued report off the queue; NULL when none.
CallObserverEvent* next_report(CAPI* e) {
  CallState* cs = &e->calls;
  mutex_lock(&cs->events_lock);
  CallObserverEvent* ev = cs->events_head;
  if (ev) {
    cs->events_head = ev->next;
    // Otherwise the next report would be linked to a record already freed.
    if (!cs->events_head) cs->events_tail = nullptr;
  }
  mutex_unlock(&cs->events_lock);
  return ev;
}

}  // namespace

void media_event_begin(void) { t_media_event_depth++; }
void media_event_end(void) { t_media_event_depth--; }

void call_observer_drain(CAPI* e) {
  // Each record is unlinked and events_lock released before it is handled, so handling may queue
  // further reports; the loop takes those as well.
  while (CallObserverEvent* ev = next_report(e)) {
    if (ev->event == kEventMediaData) e->on_call_data(ev->data, ev->len);
    else e->on_call_state(ev->event);
    free(ev);
  }
}

// Discards what is still queued without handling it.
void call_observer_release(CAPI* e) {
  while (CallObserverEvent* ev = next_report(e)) free(ev);
}

int create_rtc_call(CAPI* e, int early) {
  CallContext* c = e->calls.current;
  if (!c) return -1;
  // An existing object counts as success and is not started again.
  if (c->rtc) return 0;
  CallFactory factory = c->video ? e->calls.video_factory : e->calls.audio_factory;
  KestroCall* rtc = factory ? factory(reinterpret_cast<void*>(factory), early) : nullptr;
  if (!rtc) {
    LOG_C("create_rtc_call", "call factory failed\n");
    return -1;
  }
  c->rtc = rtc;
  start_rtc(e, c, rtc, early);
  return 0;
}

int make_rtc_call(CAPI* e, uint32_t peer_uid, const void* data, uint32_t len) {
  CallContext* c = e->calls.current;
  if (!c) return -1;
  c->media_started = 1;
  if (data && len) {
    if (!c->rtc) {
      LOG_BUG("make_rtc_call", "NULL rtc call\n");
      return -1;
    }
    ProxyRtcScope scope;
    proxy_rtc_enter(&scope, e, c->call_id, 1);
    c->rtc->rtc_set_remote_data(peer_uid, data, len);
    proxy_rtc_leave(&scope);
    return 0;
  }
  if (!c->rtc) return -1;
  // The connect time doubles as the once-only mark: a second call without data finds it non-zero
  // and returns 0. Calls with peer data return earlier and never set it.
  if (c->media_connect_us) return 0;
  c->media_connect_us = engine_clock_us();
  ProxyRtcScope scope;
  proxy_rtc_enter(&scope, e, c->call_id, 1);
  c->rtc->rtc_connect();
  proxy_rtc_leave(&scope);
  return 0;
}

// The audio and video arguments select the tracks to change. Muting audio while unmuting video
// sends 0x10 | 0x80 = 0x90. The choice is recorded even when the call has no media object yet.
void rtc_call_mute(CAPI* e, int audio, int audio_muted, int video, int video_muted) {
  CallContext* c = e->calls.current;
  if (!c) return;
  uint32_t bits = 0;
  if (audio) {
    c->audio_mute_sent = audio_muted ? 1 : 0;
    bits |= audio_muted ? kAudioMuted : kAudioUnmuted;
  }
  if (video) {
    c->video_mute_sent = video_muted ? 1 : 0;
    bits |= video_muted ? kVideoMuted : kVideoUnmuted;
  }
  if (!bits || !c->rtc) return;
  ProxyRtcScope scope;
  proxy_rtc_enter(&scope, e, c->call_id, 1);
  c->rtc->rtc_mute(bits);
  proxy_rtc_leave(&scope);
}

void CallsArea::set_call_factory(CAPI* e, int32_t video, CallFactory factory) {
  // NULL restores the built-in proxy, so a later create_rtc_call still has a factory.
  if (!factory) factory = proxy_rtc_factory;
  mutex_lock(&e->calls.lock);
  if (video) e->calls.video_factory = factory;
  else e->calls.audio_factory = factory;
  mutex_unlock(&e->calls.lock);
}

int32_t CallsArea::call_observer_event(CAPI* e, int32_t event, const void* data, int32_t len) {
  // The current call is stored atomically: it is read here without the
  // call lock, which this thread may hold (see media.h).
  if (!__atomic_load_n(&e->calls.current, __ATOMIC_RELAXED)) return -1;
  // Must precede the handlers below, which take the call lock.
  if (defer_report(e, event, data, len)) return 0;
  if (event == kEventMediaData) return on_call_data(e, data, len);
  return on_call_state(e, event);
}

int32_t CallsArea::on_call_state(CAPI* e, int32_t state) {
  // Filled under the call lock and flushed only after it is released.
  CallNotes notes;
  notes.count = 0;
  mutex_lock(&e->calls.lock);
  CallContext* c = e->calls.current;
  if (c) {
    c->last_media_us = engine_clock_us();
    // Every state but connected clears this, including those that raise no status below.
    c->media_connected = state == kStateConnected ? 1 : 0;
    if (state != kStateConnected && state != kStateClosed) ipc_wake(e);
    if (state == kStateClosed) {
      // Cleared first, so call_terminate finds no media object to work on.
      c->rtc = nullptr;
      call_terminate(e, &notes, CALL_STATUS_DISCONNECTED, 0);
    } else if (state == kStateConnected) {
      notify_call_status(e, &notes, CALL_STATUS_MEDIA_CONNECTED, 0, 0, 0, 0);
    } else if (state == kStateInterrupted) {
      notify_call_status(e, &notes, CALL_STATUS_MEDIA_INTERRUPTED, 0, 0, 0, 0);
    }
  }
  mutex_unlock(&e->calls.lock);
  call_notes_flush(e, &notes);
  return 0;
}

int32_t CallsArea::on_call_data(CAPI* e, const void* data, int32_t len) {
  mutex_lock(&e->calls.lock);
  CallContext* c = e->calls.current;
  if (c) {
    c->last_media_us = engine_clock_us();
    c->media_flags |= CALL_MEDIA_SENT;
    // The first data after an answer carries the ANSWERED status; clearing answer_pending makes
    // later data go out as MEDIA_DATA.
    const uint32_t status = c->answer_pending ? CALL_STATUS_ANSWERED : CALL_STATUS_MEDIA_DATA;
    c->answer_pending = 0;
    send_callstatus(e, 0, nullptr, status, data, len > 0 ? (uint32_t)len : 0, 0);
  }
  mutex_unlock(&e->calls.lock);
  return 0;
}
