// The call service: its option ids and the records of the one current call
// and the held waiting call. The call state it keeps in the engine is
// CallState (engine/service_state.h); its set-up, its timers and the
// dispatch of call-signalling messages and their delivery reports, which the
// engine reaches through the calls area (calls/call_area.h), are declared
// at the end.
//
// Locking: the engine's call lock (CallState::lock, an ordinary mutex)
// guards CallState::current, CallState::waiting and every field of both
// records. It is taken before the locks of the send path (calls send with it
// held) and never held while the application's listener is called: reports
// are collected under it (CallNotes, calls/call_signalling.h) and delivered
// once it is released.
#pragma once

#include <cstdint>

#include "engine/peers.h"
#include "engine/records.h"
#include "engine/service_state.h"

// Call options (set_call_option ids) and their defaults.
enum : int32_t {
  CALL_OPT_CAPABILITY = 256,
  CALL_OPT_NO_EARLY_MEDIA = 257,
  CALL_OPT_WAITING = 258,
  CALL_OPT_REQUEST_TIMEOUT = 272,
  CALL_OPT_ANSWER_TIMEOUT = 273,
  CALL_OPT_MEDIA_TIMEOUT = 274,
  CALL_OPT_ACK_TIMEOUT = 276,
};

enum : uint32_t {
  CALL_HOLD_USER = 1,       // held by the local user
  CALL_HOLD_PEER = 2,       // held by the peer (11 received)
  CALL_HOLD_EXTERNAL = 4,   // held by the application's external state
  CALL_MEDIA_SENT = 1,      // media flags: local media data sent
  CALL_MEDIA_RECEIVED = 2,  // peer media data received
  CALL_DELIVERY_NONE = 0,
  CALL_DELIVERY_SENT = 1,  // last status sent, not yet delivered
  CALL_DELIVERY_DELIVERED = 2,
  CALL_WAITING_PAYLOAD_MAX = 1023,
  CALL_SENT_IDS = 32,  // ids of the latest messages of a call that its statuses are matched against
};

// The one current call. Zeroed on creation; the engine holds the only
// pointer (CallState::current); every field is read and written under the
// call lock. Freed by call_free, or by call_answer when it still works on
// the context outside the lock (in_use) at that moment; the media object is
// then released by call_answer too, once its call into it has returned.
struct CallContext {
  char* peer_address;         // the other party's address; owned
  PeerEntry* peer;            // the peer's record (freed at an account's end, after its calls)
  uint32_t peer_uid;          // from the peer record: set on an accepted request and on the answer
  uint32_t answering_uid;     // sender uid of the answer: which of the peer's devices answered
  uint64_t call_id;           // the call id
  uint32_t call_flags;        // the request's flags (incoming calls only)
  uint32_t last_notified;     // status last reported to the listener
  uint32_t last_sent;         // status last sent to the peer
  uint32_t delivery_state;    // CALL_DELIVERY_*
  uint32_t incoming;          // 1 incoming, 0 outgoing
  uint32_t timeout_ms;        // current time-out: option 276 after a status, 272 after the request
  uint32_t video;             // 1 video call
  uint32_t answered;          // 5 sent or received
  uint32_t user_audio_mute;   // the local user muted audio
  uint32_t user_video_mute;   // ... video
  uint32_t hold_bits;         // CALL_HOLD_*
  uint32_t answer_pending;    // 5 goes out with the first local media data
  uint32_t media_started;     // the media object was given peer data or told to connect
  uint32_t media_flags;       // CALL_MEDIA_*
  uint32_t ended_by_user;     // the local user hung up
  uint32_t early_media;       // incoming: media may start before answer
  uint32_t incoming_request;  // an accepted incoming request (call_prepare_media)
  uint32_t media_connected;   // the media object last reported state 2
  uint64_t answered_at_us;    // engine clock, us
  uint64_t last_sent_at_us;
  uint64_t last_peer_msg_us;
  uint64_t created_us;
  uint64_t delivered_at_us;
  uint64_t media_connect_us;  // when rtc_connect was called; non-zero: media starts once
  uint64_t deadline_us;       // answered time plus the longest call; 0 none
  uint64_t last_media_us;     // last media data, media state change or answer
  uint64_t created_ms;        // wall clock, ms (call log)
  uint64_t info_value;        // values of the next status 35
  uint16_t info_a;
  uint16_t info_b;
  int16_t in_use;            // call_answer works on the context outside the lock
  uint8_t detached;          // ended while in use: the last user releases the media object and frees it
  KestroCall* rtc;           // the media object; not owned
  uint32_t audio_mute_sent;  // last mute state given to the media object
  uint32_t video_mute_sent;
  uint32_t sent_ids[CALL_SENT_IDS];  // ids of the latest messages sent to the peer in this call (a ring)
  uint32_t sent_next;                // the ring's next slot
};

// A second incoming call held while the current one is answered. Allocated
// zeroed; freed by whoever takes it out of CallState::waiting.
struct WaitingCall {
  uint64_t call_id;                         // id of the held request
  uint64_t last_message_us;                 // last message of this call from its caller
  uint64_t due_us;                          // when it is replayed; 0: at the next timer run
  uint32_t peer_uid;                        // from the peer record
  uint8_t answer_requested;                 // the user asked to take it
  MessageParams params;                     // the request's parameters (pointers cleared)
  char peer_address[PEER_ADDRESS_MAX + 1];  // the caller's address
  uint32_t payload_len;                     // at most CALL_WAITING_PAYLOAD_MAX
  uint8_t payload[CALL_WAITING_PAYLOAD_MAX];
};

// Clears the current and the waiting call and the missed-call batch, makes
// the call state's pool and lock and applies the option defaults. 0, or -1
// when the pool cannot be made.
int calls_init(CAPI* engine);
// Runs the due call timers; milliseconds until the next one, 0 when none.
int64_t check_call_timers(CAPI* engine);
// Frees the media objects' reports still waiting for the worker. Engine
// destruction.
void call_observer_release(CAPI* engine);
// A status record of an own outgoing message: 0 when it concerns the
// current one-to-one call (channel 128, an id of a message the call sent,
// params->peer NULL or the call's peer), else -1; the engine reports the
// record to its listener only then.
int process_call_delivery(CAPI* engine, MessageParams* params);
// A received call-signalling message (channel 128, no group). linked 1: a
// copy from a linked device; replay 1 or 2: a waiting call replayed.
int process_call_message(CAPI* engine, MessageParams* params, const char* peer, const void* data, int32_t len,
                         int linked, int replay);
