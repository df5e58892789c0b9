// Plain records that travel between the engine, the store, the facade and
// the services: the parameters of one message, the record of one peer or
// group, and the rich content beside a message.
//
// Every record is zero-filled by its creator before use; a zeroed record is a
// valid empty one. Texts are NUL-terminated UTF-8 and are never owned by the
// record unless a field says so.
#pragma once

#include <cstdint>

#include "engine/image.h"
#include "runtime/pool.h"   // Blob
#include "runtime/timer.h"  // TimerEntry

class KestroListener;
struct E2ePeerState;

struct PeerEntry;

// ---------------------------------------------------------------------------
// Message flag bits the engine sets or tests (other bits pass through).
// Only the low 32 bits travel on the wire.
// ---------------------------------------------------------------------------
enum : uint64_t {
  MSG_FLAG_SYSTEM_QUEUED = 0x4ull,                  // set before queuing on system messages
  MSG_FLAG_BROADCAST = 0x8ull,                      // no uid, address or group: group 30
  MSG_FLAG_DROP = 0x10ull,                          // a received message that carries it is dropped
  MSG_FLAG_E2E = 0x20ull,                           // end-to-end processing applies
  MSG_FLAG_ENCRYPTED = 0x80ull,                     // the data is ciphertext
  MSG_FLAG_RICH = 0x100ull,                         // rich body (RichInfo encoding)
  MSG_FLAG_SYSTEM = 0x400ull,                       // server or engine control message
  MSG_FLAG_PASSIVE = 0x1000ull,                     // received: marks the record passive
  MSG_FLAG_UPDATE = 0x40000ull,                     // update of an earlier message
  MSG_FLAG_HIDDEN_PRESENCE = 0x200000ull,           // the sender's presence is hidden
  MSG_FLAG_NO_WAKE = 0x10000000000ull,              // do not wake the worker after queuing
  MSG_FLAG_NO_WAIT = 0x20000000000ull,              // refuse with 157 when the queue lock is taken
  MSG_FLAG_NO_ECHO = 0x40000000000ull,              // not handed back to the channel listener
  MSG_FLAG_STATUS_UPDATE = 0x80000000000ull,        // bit 43: an update of a shown message
  MSG_FLAG_LOCAL_ONLY = 0x100000000000000ull,       // echoed, not queued (cleared)
  MSG_FLAG_BLANKED = 0x200000000000000ull,          // bit 57: deleted for everyone
  MSG_FLAG_TRANSFER_FAILED = 0x800000000000000ull,  // bit 59
  MSG_FLAG_HELD = 0x1000000000000000ull,            // bit 60: echoed, not queued
};

// Message statuses the engine produces or tests.
enum : uint16_t {
  MSG_STATUS_PENDING = 0,
  MSG_STATUS_SENT = 1,
  MSG_STATUS_DELIVERED = 2,
  MSG_STATUS_READ = 3,
  MSG_STATUS_RECEIVED = 18,
  MSG_STATUS_RECEIVED_READ = 19,
  MSG_STATUS_FORCED_A = 130,
  MSG_STATUS_FORCED_B = 131,
  MSG_STATUS_UNDELIVERABLE = 132,
};

// ---------------------------------------------------------------------------
// MessageParams: the parameters of one message. The data and the peer's
// address travel beside it, never inside it. Copied by value into the send
// queue. Wire tags of the message TLV group in brackets.
// ---------------------------------------------------------------------------
struct MessageParams {
  uint64_t id;            // [3] message id; 32-bit when drawn by the sender
  uint64_t refid;         // [13] the message this one refers to
  uint64_t syncid;        // [29] history request this row answers (non-zero: from history)
  uint64_t ackid;         // [15] the message acknowledged (a receipt's read id, a control argument)
  uint64_t tid;           // [40] thread id
  uint64_t userdata;      // [41] application value
  uint32_t uid;           // [5] the peer: sender on receipt, recipient when sending
  uint32_t aux_uid;       // [21] carried, not interpreted
  uint32_t to_uid;        // [22] the uid the message was addressed to
  uint32_t groupid;       // [6] 0 for one-to-one messages
  int32_t expiry;         // [8] seconds; negative on sending: the server's default
  uint64_t flags;         // [9] MSG_FLAG_*
  uint64_t when;          // wall-clock ms; [16] carries the age in seconds
  uint64_t age_ms;        // [43] extra age in ms
  uint64_t syncref;       // [28] value sent with history requests
  uint32_t profile_time;  // [23] the sender's profile time
  uint32_t sensitivity;   // [42]
  uint32_t version;       // [50] the sender's library version number
  uint32_t activity;      // [20] seconds since last seen (0 online) / activity value
  uint16_t status;        // [12] 18 when a received record has none
  uint16_t channel;       // [10] low byte selects the listener
  uint16_t type;          // [11]
  uint16_t sync_left;     // [30] rows the server still holds for the history request
  uint8_t origin;         // 0 wire or just sent, 1 read-session row, 2 summary row, 3 waiting row re-sent
  uint8_t saved;          // the store's "stored" mark; cleared by the send operation
  uint8_t status_flags;   // 1 = partial group status; not interpreted by the engine
  uint32_t age_sent;      // [25] retention ages in seconds
  uint32_t age_recv;      // [26]
  uint32_t age_read;      // [27]
  uint8_t passive;        // derived on receipt; 0 on sending
  uint8_t system;
  uint8_t fresh;             // the message carries presence information
  uint8_t fresh_online;      // ... and the sender is online
  KestroListener* listener;  // takes this message instead of the application's listener
  Blob e2e;                  // [18] end-to-end header (caller's or the batch's bytes)
  PeerEntry* peer;           // the peer record (the sender on receipt)
  // Fields of the store and the facade.
  uint32_t uflags;           // local user flags (stored column uflags)
  uint32_t thumbnail_len;    // stored thumbnail
  uint8_t* thumbnail;        // heap bytes; freed by whoever read the row
  char* filepath;            // local file path, heap text
  uint32_t read_session_id;  // the read session that produced the row
  uint8_t date_fields[8];    // weekday, 0, s, min, h, day, month 1-12, year - 2000
};

// ---------------------------------------------------------------------------
// PeerEntry: the record of one user (found by address or uid) or one group
// (found by group id; no address). Kept for the life of the engine. A user's
// address text, with its NUL, is stored directly behind the record in the
// same allocation; the record serves as a counted address through `address`.
// ---------------------------------------------------------------------------
struct PeerEntry {
  Blob address;
  uint32_t uid;            // 0 until known
  uint32_t gid;            // group records only
  uint32_t profile_time;   // newest profile time seen from the peer
  uint32_t uid_checked;    // s: uid-to-address mapping last confirmed (0: refresh)
  uint32_t version;        // the peer's library version number
  uint32_t version_sent;   // s: own version last announced to the peer
  E2ePeerState* e2e;       // the peer's end-to-end state; owned by the end-to-end code; set once (peer_e2e)
  uint8_t e2e_present;     // 1 when an end-to-end state is known for the peer
  uint64_t last_rx_ms;     // newest ordered message from the peer
  uint64_t last_heard_ms;  // last message or read report from the peer
  uint64_t prev_heard_ms;  // previous last_heard_ms
  uint64_t last_tx_ms;     // last message sent to the peer
  uint64_t prev_tx_ms;     // previous last_tx_ms

  // Presence, contact and read-session state of the store.
  uint32_t contact_flags;  // the store's contact flags of the peer; atomic (relaxed)
  uint32_t sync_flags;     // the store's sync flags of the peer; atomic (relaxed)
  uint64_t flags_time;     // ms the two were read; 0 = not loaded; atomic (relaxed)
  uint8_t rs_open;
  uint8_t rs_receipts;
  uint8_t rs_active;
  uint16_t receipt_type;
  uint64_t receipt_mid;
  uint64_t receipt_ms;
  int32_t unread;
  uint64_t unread_ms;
  uint8_t presence_notified;
  uint8_t online;
  uint8_t active;
  uint8_t timed_active;
  uint64_t last_seen_ms;
  uint64_t online_until_ms;
  uint64_t subscribed_ms;
  uint64_t asked_ms;
  uint64_t presence_ms;
  uint64_t timed_start_ms;
  uint64_t timed_end_ms;
  uint64_t lastseen_saved_ms;
  uint32_t activity_gid;
  uint32_t timed_gid;
  // Owner is this record, kind PEER_TIMER_KIND; sub-kinds 1, 2 and 3.
  TimerEntry presence_timer;
  TimerEntry offline_timer;
  TimerEntry timed_timer;
  uint32_t sent_presence_gid;
  uint32_t sent_presence_type;
  uint32_t sent_presence_value;
  uint64_t sent_presence_ms;

  uint16_t member_count;  // groups: number of members

  // Call state of the peer.
  uint16_t call_mark;  // in a call; for groups the group-call active value
  uint8_t call_type;   // 2 audio, 3 video (groups: (media flags >> 1) & 3)
  uint32_t groupcall_time;
  uint32_t missed_call_time;  // s since 1970; 0 none
  uint8_t missed_call_video;

  // The peer's shared location.
  uint32_t loc_last_request_time;  // s since 1970, when loc_request_seen
  uint8_t loc_request_seen;        // a location request of the peer was accepted
  uint32_t loc_expiry;
  uint32_t loc_distance_time;
  uint32_t loc_distance;
  uint32_t loc_speed;
  uint32_t loc_flags;
  uint32_t loc_latitude;  // packed units
  uint32_t loc_longitude;
  uint32_t loc_accuracy;
  uint32_t loc_fix_time;

  // Set by the worker, read by sending threads: the engine's table lock
  // (engine/peers.h, peer_forced_*). A lock, not atomics: the two go
  // together, and a sender reads the status it checked.
  uint8_t forced_status;  // 130 or 131 forced by the server, 0 none
  uint32_t forced_until;  // s
};

// Group records are PeerEntry records with gid set and no address.
typedef PeerEntry GroupEntry;

enum : uint8_t {
  PEER_TIMER_KIND = 1,  // TimerEntry::kind of the three peer timers
  PEER_TIMER_PRESENCE = 1,
  PEER_TIMER_OFFLINE = 2,
  PEER_TIMER_TIMED = 3,
};

// ---------------------------------------------------------------------------
// RichInfo: the rich content beside a message whose flags carry
// MSG_FLAG_RICH. After decoding, texts point into the body. Body tags in
// brackets.
// ---------------------------------------------------------------------------
struct RichInfo {
  const uint8_t* data;  // plain message bytes when the message is not rich
  int32_t datalen;
  const char* message;         // [2]
  const char* title;           // [1]
  const char* subtitle;        // [8]
  const char* footer;          // [9]
  uint32_t filesize;           // [17]
  uint32_t fileflags;          // [18]
  uint32_t localflags;         // 0x10000 thumbnail present, 0x20000 location present
  uint32_t passthrough;        // local: size below which a file is sent unprocessed (0: 300000)
  uint32_t url_transfer_size;  // local, memory only
  uint32_t preview_max_age;    // local: s an earlier link preview may be reused (0: any)
  uint16_t filetype;           // [16]
  uint16_t filesubtype;        // [11]
  uint16_t transfer_mode;      // local: 0 none, 1 upload, 2 download, 3 running
  uint16_t aux16;              // [26]
  uint64_t aux64;              // [30]
  const char* fileurl;         // [19]
  const char* filepath;        // local path of the file
  const char* filename;        // [12]
  const char* mimetype;        // [10]
  const char* custom;          // [15]
  const char* text;            // [14] read by the decoder only
  int16_t progress;            // local transfer progress
  uint16_t source;             // local: non-zero when the application filled the record
  ImageOptions image_options;  // local: processing asked for an image that is sent
  ImageBuffer image_buffer;    // local: raw image sent instead of a file
  // The thumbnail, laid out so that these fields read as an ImageBuffer.
  uint8_t thumbnail_format;
  uint8_t thumbnail_layout;
  uint8_t thumbnail_channel_order;
  int32_t thumbnail_len;     // [4]
  const uint8_t* thumbnail;  // [4] JPEG bytes
  uint16_t thumbnail_width;
  uint16_t thumbnail_height;
  uint16_t thumbnail_side;  // requested thumbnail side
  double aspect;            // requested aspect limit
  int32_t has_location;     // 1 when lat/lon hold a usable location
  double lat;               // [6] degrees; -720.0 when absent after decoding
  double lon;
  uint64_t location;           // [6] packed location
  uint8_t local[8];            // not carried
  uint16_t location_extra;     // [7]
  uint64_t acked_mid;          // [20] id of a message that was read
  uint32_t presence_type;      // [21]
  uint32_t presence_value;     // [22]
  uint32_t presence_interval;  // [23] ms
  int32_t has_presence;        // 1 when tag 21 was present
};
