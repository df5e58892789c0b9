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
// Locking: its own mutex guards its state; the listener is called with it
// released. The engine calls it under the call lock and defers its events
// meanwhile: they reach the listener once the lock is released, so that the
// listener may call any call operation from them. Reports the application
// makes from inside an event are still handled by the worker
// (calls/media.h).
#pragma once

#include <cstdint>

#include "engine/call_interfaces.h"

enum : uint32_t { PROXY_RTC_FLAG = 0x40000000 };

// Events the proxy raises on a thread between proxy_rtc_defer_begin and
// proxy_rtc_defer_end (nested pairs count) wait on that thread;
// proxy_rtc_deliver, called with no such pair open, hands every waiting
// event of the thread to its listener, oldest first (also those raised
// meanwhile). An event raised outside a pair first delivers those that wait.
void proxy_rtc_defer_begin(void);
void proxy_rtc_defer_end(void);
void proxy_rtc_deliver(void);

// The call factory of ProxyRtc: the process-wide object, made at the first
// call (thread-safe) and never destroyed. Both arguments are ignored.
KestroCall* proxy_rtc_factory(void* factory, int32_t early_media);
