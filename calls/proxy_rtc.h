// ProxyRtc: the media object used when the application registers no call
// factory of its own. One object serves every call of the process: it turns
// each media operation into an on_call event of the listener it was given
// (flag PROXY_RTC_FLAG), so that a media engine outside the process can do
// the work and answer through IKestro::call_observer_event:
//
//   operation            event code  uid       data
//   rtc_start            0           0         none; flags: the start flags
//                                              plus 0x10 / 0x40 while audio /
//                                              video is muted
//   rtc_connect          1           0         none
//   rtc_set_remote_data  2           0         the peer's first media data
//   rtc_add_remote_data  3           peer uid  further media data
//   rtc_mute             7           0         none; flags: the mute bits
//                                              (only once started)
//
// The events go to on_call as (uid, call id, code, data, length, flags |
// PROXY_RTC_FLAG, 0, 0, 0). STUN and TURN servers given to it reach the
// listener's on_ice_servers (kind 0 and 1).
//
// Several engines of one process share the object: it keeps each call apart
// (its listener, observer, uid, call id, start and mute state) under the
// engine and call it belongs to, which the engine names around every call
// into a media object (proxy_rtc_enter), and hands a call's events to that
// call's listener only. Operations made outside any proxy_rtc_enter (by
// no engine) share one call of their own. A call's rtc_release ends it: it
// raises nothing more, and the events it raised that still wait on a thread
// go to its listener as before (its engine lives on; the release is made
// under the call lock, which a listener's call operation takes, so it waits
// for nothing). An engine's end (proxy_rtc_engine_end: its
// release, its account's end at a switch) ends its calls and waits for the
// events being handed to its listeners: nothing is handed to an engine that
// ended.
//
// Locking: its own mutex guards every call's state, a leaf lock; a listener
// is called with it released, an event being handed counted on its call,
// which lives until that count is back to zero. The engine calls it under
// the call lock and defers its events meanwhile: they reach the listener
// once the lock is released, so that the listener may call any call
// operation from them. Reports the application makes from inside an event
// are still handled by the worker (calls/media.h).
#pragma once

#include <cstdint>

#include "engine/call_interfaces.h"

class CAPI;

enum : uint32_t {
  PROXY_RTC_FLAG = 0x40000000,
  // Longest wait of an account's end for an event being handed to the
  // engine's listener on another thread: a listener that waits for the
  // switching thread would hold the switch for good. The engine lives on,
  // so its calls end without the wait; the event returns later.
  PROXY_RTC_ACCOUNT_END_WAIT_MS = 5000,
};

// The engine and the call (its call id) for which the calling thread calls
// a media object, from proxy_rtc_enter to the matching proxy_rtc_leave
// (pairs nest: the innermost counts). With defer, the events the proxy
// raises meanwhile wait on the thread (nested deferring pairs count);
// proxy_rtc_deliver, called with no deferring pair open, hands every
// waiting event of the thread to its call's listener, oldest first (also
// those raised meanwhile). An event raised outside a deferring pair first
// delivers those that wait. The scope lives on the caller's stack.
struct ProxyRtcScope {
  const CAPI* engine;
  uint64_t call_id;
  int defer;
  ProxyRtcScope* outer;
};
void proxy_rtc_enter(ProxyRtcScope* scope, const CAPI* engine, uint64_t call_id, int defer);
void proxy_rtc_leave(ProxyRtcScope* scope);
void proxy_rtc_deliver(void);

// The engine's calls on the proxy end, and then their events that still
// wait on a thread are dropped; returns once no event is being handed to
// the engine's listeners on another thread (those on the calling thread,
// which called this from inside one, are not waited for), or after
// limit_ms (0: no limit; logged when it ran out: a later bounded end does
// not wait for those events again, an end without limit does). Called with no lock of the
// engine held, once the engine's calls have ended and before its listener
// may go.
void proxy_rtc_engine_end(const CAPI* engine, uint32_t limit_ms);

// The call factory of ProxyRtc: the process-wide object, made at the first
// call (thread-safe) and never destroyed. Both arguments are ignored.
KestroCall* proxy_rtc_factory(void* factory, int32_t early_media);
