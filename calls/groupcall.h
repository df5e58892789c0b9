// Group calls: the engine's one conference over a selective forwarding unit
// (SFU). The engine speaks to the SFU with the PDUs of calls/sfu.h, carried
// as group messages on channel 144, and keeps the conference in
// GroupCallState (engine/service_state.h):
//
//   participants  (stream id << 32 | uid) -> the room's participant records,
//                 each an owned sfu_participant_copy (freed with free)
//   streams       each own published or subscribed stream (GroupCallEntry,
//                 malloc'd) under two keys: its entry id and its stream key
//                 ((stream id | 0x80000000) << 32 | peer uid); freed once,
//                 when it leaves both
//
// The IKestroConf operations (engine/capi.h; application threads) and
// groupcall_process_message (below; the worker) read and change
// the tables under the call lock (CallState::lock, taken before each table's
// own mutex) and send with it held; the listener of channel 0 hears of the
// changes once it is released.
//
// Who may change the conference: a PDU without a group id (the form of the
// SFU's answers) only when the service sends it (the system uid). A member's
// PDU with the conference's group id re-keys and removes none of this
// engine's entries, and only the member's own participant records are taken
// from it. Room state (operation 10, of any group) is taken from the
// service alone. An application message or room text a member sends is
// reported with that member as its sender, and dropped when it names another
// one; those the service relays name their sender themselves. A participant
// record never re-maps a peer: a peer record is made for its uid and address
// only when neither is known yet.
#pragma once

#include <cstdint>

class CAPI;
struct MessageParams;

// Operations (PDU header tag 3).
enum : uint16_t {
  GROUPCALL_OP_PUBLISH = 1,          // member: publish an own stream or subscribe
  GROUPCALL_OP_PUBLISHED = 2,        // SFU: answer to publishing (allowed and active media bits)
  GROUPCALL_OP_MEDIA_DATA = 3,       // both: typed media data
  GROUPCALL_OP_UPDATE = 4,           // both: mute state, size, load counters
  GROUPCALL_OP_STOP = 5,             // both: stop a stream
  GROUPCALL_OP_PING = 9,             // SFU: echoed with the entry id
  GROUPCALL_OP_ROOM = 10,            // member: join; SFU: room state
  GROUPCALL_OP_TEXT = 11,            // both: room text
  GROUPCALL_OP_LEAVE = 12,           // member: leave
  GROUPCALL_OP_INFO = 15,            // SFU process: information
  GROUPCALL_OP_PARTICIPANT = 16,     // SFU process: one participant record
  GROUPCALL_OP_APP_FIRST = 100,      // application messages from here up
  GROUPCALL_APP_PAIR_FROM_ID = 102,  // the first pair's second value carries the high half of d
  GROUPCALL_APP_ONE_PAIR = 103,      // with 102: at least one pair, only the first sent
};

// Media bits of a stream (allowed and active).
enum : uint32_t {
  GROUPCALL_VIDEO = 2,
  GROUPCALL_AUDIO = 4,
};

// Codes reported to the listener.
enum : int32_t {
  GROUPCALL_CODE_DATA_FIRST = 25,   // media data of types 1, 2, 3: codes 25, 26, 27
  GROUPCALL_CODE_GROUP_STATE = 41,  // another group's call state changed (on_group_call_message)
  GROUPCALL_EVENT_REMOVED = 64,     // a stream removed (on_call)
};

// One own published stream (peer uid 0) or subscribed stream.
struct GroupCallEntry {
  uint64_t id;        // random until the SFU answers with its own
  uint32_t peer_uid;  // 0 for an own published stream
  uint32_t stream_id;
  uint32_t allowed;  // GROUPCALL_AUDIO | GROUPCALL_VIDEO the SFU allows (set by its answer)
  uint32_t active;   // active media bits
  uint32_t width;
  uint32_t height;
};

// Keys of the two tables.
inline uint64_t groupcall_participant_key(uint32_t uid, uint32_t stream) { return (uint64_t)stream << 32 | uid; }
inline uint64_t groupcall_stream_key(uint32_t peer_uid, uint32_t stream) {
  return (uint64_t)(stream | 0x80000000u) << 32 | peer_uid;
}

// One received group-call packet (channel 144). 0.
int groupcall_process_message(CAPI* engine, MessageParams* params, const void* data, int32_t len);
