// The call status payload: the body of every one-to-one call-signalling
// message (channel 128), its encoder and decoder, and the short clear-text
// summary sent beside a call message while end-to-end protection is active
// with the peer.
//
// Wire form: TLV items (runtime/tlv.h), integers little-endian with trailing
// zero bytes dropped (a zero value is one zero byte), in this order:
//
//   tag width field              written                       read
//    1   4    call id            always, first                 <= 4 bytes
//    2   4    status             always                        <= 4 bytes
//   23   4    sender uid         always: the engine's own uid  <= 4 bytes
//    3   4    reserved word      when non-zero                 <= 4 bytes
//    4   4    flags              when non-zero, internal bits  <= 4 bytes
//                                (CALL_FLAGS_INTERNAL) never
//    7   4    ack time-out       when non-zero                 <= 4 bytes
//    8   4    answer time-out    when non-zero                 <= 4 bytes
//    9   4    request lifetime   when non-zero                 <= 4 bytes; 60000 when 0
//   17   8    reserved value     when non-zero                 <= 8 bytes
//    5   n    media data         when present                  view into the buffer
//   16   n    reserved blob 1    when present                  view into the buffer
//   18   n    reserved blob 2    when present                  view into the buffer
//   19   1    platform code      statuses 1, 3 and 5 only      never
//   20   8    info value         when non-zero                 <= 8 bytes
//   21   8    info word          when non-zero                 <= 8 bytes
//   49   0    marker             always                        reading stops
//    0   0    end                always                        reading stops
//
// A longer integer item than its field leaves the field 0; other tags are
// skipped.
#pragma once

#include <cstdint>

#include "engine/records.h"

class CAPI;

// Call statuses; those with CALL_STATUS_END_STATE set end a call.
enum : uint32_t {
  CALL_STATUS_REQUEST = 1,
  CALL_STATUS_REQUEST_SENT = 2,  // the server took the request (local)
  CALL_STATUS_RINGING = 3,
  CALL_STATUS_ANSWERED = 5,
  CALL_STATUS_CALLING = 6,  // still calling
  CALL_STATUS_MEDIA_DATA = 8,
  CALL_STATUS_MUTE = 9,
  CALL_STATUS_UNMUTE = 10,
  CALL_STATUS_HOLD = 11,
  CALL_STATUS_RESUME = 12,
  CALL_STATUS_LOG_MISSED = 21,  // call logs, stored locally
  CALL_STATUS_LOG_INCOMING = 22,
  CALL_STATUS_LOG_OUTGOING = 23,
  CALL_STATUS_INFO = 35,
  CALL_STATUS_MEDIA_CONNECTED = 48,
  CALL_STATUS_MEDIA_INTERRUPTED = 50,
  CALL_STATUS_END_STATE = 0x40,
  CALL_STATUS_HUNG_UP = 64,
  CALL_STATUS_CANCELLED = 65,
  CALL_STATUS_NO_ANSWER = 66,
  CALL_STATUS_BUSY = 67,
  CALL_STATUS_UNREACHABLE = 68,
  CALL_STATUS_IN_A_CALL = 71,
  CALL_STATUS_MEDIA_FAILED = 72,
  CALL_STATUS_NOT_ALLOWED = 74,
  CALL_STATUS_BLOCKED = 75,
  CALL_STATUS_MAX_DURATION = 76,
  CALL_STATUS_SWITCHED = 77,  // switched to the waiting call
  CALL_STATUS_DISCONNECTED = 98,
};

// Call flags (payload tag 4).
enum : uint32_t {
  CALL_FLAG_AUDIO = 0x1,           // 1 and 5; with 9/10: the audio track
  CALL_FLAG_VIDEO = 0x2,           // 1 and 5 of a video call; with 9/10: the video track
  CALL_FLAG_NO_EARLY_MEDIA = 0x4,  // every request; echoed in the ringing reply
  CALL_FLAG_OTHER_CALL = 0x8,      // the callee is in another call / the event is the waiting call's
  CALL_FLAG_NETWORK_0 = 0x10,      // sender's network type 0
  CALL_FLAG_NETWORK_1_2 = 0x20,    // sender's network type 1 or 2
  CALL_FLAG_CAPABILITY = 0x800,    // call option 256 carried bit 0x800
  CALL_FLAG_TURN_UDP = 0x10000,
  CALL_FLAG_TURN_TCP = 0x20000,
  CALL_FLAG_TURN_20 = 0x40000,      // TURN bit 0x20 of the login configuration
  CALL_FLAG_TURN_VALID = 0x80000,   // CALL_FLAG_TURN_UDP and _TCP are meaningful
  CALL_FLAG_REPLAYED = 0x100000,    // local: a replayed waiting call
  CALL_FLAG_ANSWER_NOW = 0x200000,  // local: a replayed waiting call the user asked to take
  CALL_FLAG_PROXY = 0x40000000,     // local: an event of the proxy media object
  CALL_FLAGS_INTERNAL = CALL_FLAG_REPLAYED | CALL_FLAG_ANSWER_NOW | CALL_FLAG_PROXY,  // never in a payload
};

// Payload item tags.
enum : uint16_t {
  CST_END = 0,
  CST_CALL_ID = 1,
  CST_STATUS = 2,
  CST_RESERVED_WORD = 3,
  CST_FLAGS = 4,
  CST_MEDIA = 5,
  CST_ACK_TIMEOUT = 7,
  CST_ANSWER_TIMEOUT = 8,
  CST_REQUEST_LIFETIME = 9,
  CST_RESERVED_BLOB_1 = 16,
  CST_RESERVED_VALUE = 17,
  CST_RESERVED_BLOB_2 = 18,
  CST_PLATFORM = 19,
  CST_INFO_VALUE = 20,
  CST_INFO_WORD = 21,
  CST_SENDER_UID = 23,
  CST_MARKER = 49,
};

enum : uint32_t {
  CALLSTATUS_DEFAULT_LIFETIME_MS = 60000,  // request lifetime when the payload has none
  CALLSTATUS_ENCODE_BASE = 1024,           // encoder buffer besides the blobs
  CALLSTATUS_SUMMARY_MAX = 512,            // body of the clear-text summary
  CALLSTATUS_SUMMARY_CHANNEL = 130,
  CALLSTATUS_SUMMARY_TYPE = 70,  // a system type below 200: never protected
  CALLSTATUS_SUMMARY_EXPIRY_S = 30,
};
// The summary's message flags: a system message, not handed back, and not
// waking the worker (the call message sent right after it does).
constexpr uint64_t CALLSTATUS_SUMMARY_FLAGS = MSG_FLAG_SYSTEM | MSG_FLAG_NO_ECHO | MSG_FLAG_NO_WAKE;
static_assert(CALLSTATUS_SUMMARY_FLAGS == 0x50000000400ull, "summary flags");

// One payload. A decoded record's blob pointers point into the message
// buffer it was decoded from and own nothing: the buffer must outlive the
// record (copy what must outlive it). For encoding, a blob is present when
// its pointer is set; its bytes stay the caller's.
struct CallStatusPayload {
  uint32_t call_id;              // [1] the caller's call id (the message's refid)
  uint32_t flags;                // [4] CALL_FLAG_*
  uint32_t ack_timeout_ms;       // [7] caller's status acknowledgement time-out (request only)
  uint32_t request_lifetime_ms;  // [9] caller's request time-out (request only); 60000 when absent
  uint32_t answer_timeout_ms;    // [8] caller's answer time-out (request only)
  uint32_t sender_uid;           // [23] uid of the sending device's user (decoded; the encoder writes its own)
  uint64_t reserved_value;       // [17] carried, never set here
  uint64_t info_value;           // [20] value of an info status
  uint64_t info_word;            // [21] second value of an info status: a | b << 16
  uint32_t status;               // [2] CALL_STATUS_*
  uint32_t reserved_word;        // [3] carried, never set here
  const uint8_t* media;          // [5] the media object's opaque data (statuses 5 and 8)
  uint32_t media_len;
  const uint8_t* reserved_blob_1;  // [16] carried, never set here
  uint32_t reserved_blob_1_len;
  const uint8_t* reserved_blob_2;  // [18] carried, never set here
  uint32_t reserved_blob_2_len;
};

// The payload's items with the engine's own uid as sender and, for statuses
// 1, 3 and 5, its platform code. Returns a malloc'd buffer the caller frees
// and its length in *out_len; NULL (*out_len 0) when it cannot be allocated
// or would exceed 2^31 bytes: nothing is then to be sent.
uint8_t* callstatus_encode(CAPI* engine, const CallStatusPayload* payload, uint32_t* out_len);
// Fills *out from len bytes at data; never reads past them. Reading stops at
// the end, at a bad or cut item, or at an item of tag 0 or 49: a truncated
// payload yields the fields read so far. Always 0.
int callstatus_decode(CAPI* engine, CallStatusPayload* out, const void* data, int32_t len);
// While end-to-end protection is active with peer, sends the clear-text
// summary of the payload to it (call id, status, reserved word, flags,
// platform code for statuses 1, 3 and 5, info values; never the sender uid,
// time-outs or media data). The result of the engine's message operation,
// or -1 (nothing sent) when protection is not active.
int32_t send_callstatus_summary(CAPI* engine, const CallStatusPayload* payload, const char* peer);
