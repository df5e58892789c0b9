// Calls into the application made while a lock of the library is held.
//
// A listener may call any operation of the interface from any callback (it
// may send, switch the location service off, stop, open a database). So no
// lock of the library may be held while the application runs: a scope that
// holds such a lock across code that may reach the application (the store's
// send_lock, the location service's send order) is marked with
// app_calls_hold / app_calls_release, and the calls to the application made
// inside it are kept, with copies of what they hand over, and made in the
// order kept once the thread's outermost such scope has ended and its lock
// is let go. Outside a scope every call is made at once.
//
// Per thread: a thread sees only its own scopes and kept calls. A kept call
// answers 0 to its caller (the application's answer is not known yet).
#pragma once

#include <cstdint>

#include "engine/interfaces.h"

class CAPI;

// A scope that holds a lock of the library begins on this thread.
void app_calls_hold(void);
// The scope ends (its lock already let go): at the outermost, the calls
// kept meanwhile are made, in order.
void app_calls_release(void);
// Whether this thread is inside such a scope.
int app_calls_held(void);

// listener->on_message(p, peer, data, len), at once or kept (the record,
// the peer, the data, the thumbnail and the file path copied; its
// end-to-end header view is not handed on). While it is kept, engine (when
// given) builds no batch (queue_echo_hold), so a record's acknowledgement
// never overtakes its echo. The listener's answer, or 0 when kept; with no
// memory for the copies the call is made at once (logged).
int32_t app_call_message(INotify* listener, MessageParams* p, const char* peer, const void* data, int32_t len,
                         CAPI* engine);
// listener->on_message_status(p, peer, value), as app_call_message.
int32_t app_call_status(INotify* listener, MessageParams* p, const char* peer, int32_t value);
// The statuses this thread has handed to the application through
// app_call_status (made or kept), counted since it began: what a listener
// of the library (the store) took and told nobody leaves it unchanged.
uint64_t app_call_status_count(void);
// listener->on_e2e_status(address, state), as app_call_message.
int32_t app_call_e2e_status(INotify* listener, const char* address, int32_t state);
