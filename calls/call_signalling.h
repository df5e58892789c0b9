// One-to-one call signalling: the statuses sent and received on channel 128
// with a call status payload, the current and the waiting call, and the
// reports to the listener of channel 0. The engine reaches it through the
// calls area (calls/call_area.h): process_call_message and
// process_call_delivery (calls/calls.h) and the call operations of IKestro;
// the media object's side is calls/media.h.
//
// Reports: every call event is collected under the call lock into a
// CallNotes and handed to the listener's on_call by call_notes_flush after
// the lock is released, in the order they were made, so a listener may call
// any call operation from on_call.
#pragma once

#include <cstdint>

#include "calls/calls.h"
#include "calls/callstatus.h"

class CAPI;

enum : uint32_t {
  CALL_NOTES_MAX = 4,  // reports one operation makes at most
  CALL_CHANNEL = 128,
  CALL_BUSY_WINDOW_US = 2000000,    // after call_place(NULL): requests are answered busy
  CALL_WAITING_DELAY_US = 1500000,  // a waiting call the user takes is replayed after this
  CALL_EXPIRY_S = 30,
  CALL_EXPIRY_END_S = 60,
  CALL_EXPIRY_REQUEST_S = 2592000,
};

// The message flags of a call status: receipts, not stored, neither stored
// nor handed back.
constexpr uint64_t CALL_MESSAGE_FLAGS = 0x40000000205ull;

// One report: the arguments of on_call (the address is copied, "" none).
struct CallNote {
  uint32_t uid;
  uint32_t call_id;
  int32_t status;
  uint64_t flags;
  uint64_t value1;
  uint64_t value2;
  uint8_t has_address;
  char address[PEER_ADDRESS_MAX + 1];
};

struct CallNotes {
  CallNote note[CALL_NOTES_MAX];
  uint32_t count;
};

inline int call_is_end(uint32_t status) { return (status & CALL_STATUS_END_STATE) != 0; }

// Adds one report as it is.
void call_note(CallNotes* notes, uint32_t uid, uint32_t call_id, int32_t status, const char* address, uint64_t flags,
               uint64_t value1, uint64_t value2);
// Hands every collected report to the listener of channel 0 and empties
// notes; then the events ProxyRtc deferred on this thread go to their
// listener. Call lock released.
void call_notes_flush(CAPI* engine, CallNotes* notes);
// A report of the current call (call id 0: its id), or of the waiting call
// for flags with CALL_FLAG_OTHER_CALL while one is held. Nothing once an end
// state was reported for the current call. Call lock held.
void notify_call_status(CAPI* engine, CallNotes* notes, uint32_t status, uint64_t flags, uint64_t value1,
                        uint64_t value2, uint64_t call_id);

// Sends a status to the address (NULL: the current call's peer) under the
// call id (0: the current call's). The result of the message operation, or
// -1: no address, or an end state was sent on the current call already.
// Call lock held.
int32_t send_callstatus(CAPI* engine, uint64_t call_id, const char* address, uint32_t status, const void* data,
                        uint32_t len, uint32_t extra_flags);
// A reply not tied to the current call: call id, status and flags only.
int32_t send_callstatus_reply(CAPI* engine, uint64_t call_id, const char* address, uint32_t status, uint32_t flags);

// Ends the current call: drops its media object, reports report_status when
// positive, clears the peer's in-call mark and frees the context (a negative
// log_status stands for the last notified status). Call lock held.
void call_free(CAPI* engine, CallNotes* notes, int32_t report_status, int32_t log_status);
inline void call_end(CAPI* engine, CallNotes* notes, int32_t status) { call_free(engine, notes, status, status); }
// Sends the given status (negative: 64 answered, 67 unanswered incoming, 65
// unanswered outgoing) and ends the call with it (64 when not positive).
// Call lock held.
void call_terminate(CAPI* engine, CallNotes* notes, int32_t status, int by_user);
// Mutes or unmutes both tracks for hold bit changes and answers, never
// unmuting what the user muted or while held; nothing before answer. Call
// lock held.
void call_apply_mute(CAPI* engine, int audio_muted, int video_muted);
