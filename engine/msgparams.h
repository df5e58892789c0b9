// Message parameters on the wire: the message TLV group of a batch.
//
// One record is a run of TLV items that starts with an empty type-1 item and
// ends where the next type-1 item, a type-2 item or the end of the payload
// begins; no end item is written. Numbers are little-endian with trailing
// zero bytes dropped; the address, end-to-end header and data are written
// whole. The group is not symmetric:
//
//   tag width field          written                      read
//    1   0    record start   always, first                skipped
//    3   4    id             low 32 bits, when non-zero   <= 8 bytes
//   11   2    type           when non-zero                yes
//    9   4    flags          low 32 bits (+0x200000 while
//                            presence is hidden), when
//                            the word is non-zero         <= 8 bytes
//   10   2    channel        when non-zero                yes
//    6   4    groupid        when non-zero                yes
//   14   2    member count   after [6], when the group
//                            record holds one             no
//    5   4    uid            see message_params_encode    yes (sender uid)
//    4   n    address        see message_params_encode    sender address
//    8   4    expiry         always                       yes
//   25-27 4   age_sent/recv/read  when non-zero           yes
//   40   8    tid            when non-zero                yes
//   41   8    userdata       when non-zero                yes
//   42   4    sensitivity    when non-zero                yes
//   13   8    refid          when non-zero                yes
//   50   4    own version    when `version` is non-zero   into `version`
//   15   8    ackid          when non-zero                yes
//   29   8    syncid         when non-zero                yes
//   30   2    sync_left      right after [29]             yes
//   28   8    syncref        when syncid or syncref set   no
//   18   n    e2e header     when given, length > 0       view into `e2e`
//    7   n    data           when given                   view out
//   12   2    status         no                           yes, marks a status record
//   16   8    age (s)        no                           into `when`
//   43   8    extra age (ms) no                           into `age_ms`
//   20-22 4   activity, aux_uid, to_uid   no              yes
//   23   4    profile_time   no                           yes
//
// A reader takes a number of up to the field's width, zero-extended, and
// ignores a longer one (the field stays 0). Other tags are skipped.
#pragma once

#include <cstdint>

#include "engine/records.h"

class CAPI;
struct TlvCursor;

enum : uint32_t {
  MSGP_NO_ROOM = 158,           // an item did not fit
  MSGP_UID_TRUSTED_S = 604800,  // a peer's uid younger than this replaces its address
};
constexpr uint64_t MSGP_WHEN_TOLERANCE_MS = 86400000ull;  // a message time this far beyond now is bogus

// 1 when a message time lies more than MSGP_WHEN_TOLERANCE_MS beyond now_ms
// (a clock far ahead, or a corrupt value), else 0. The receive path and the
// store judge times with this one bound.
inline int message_when_bogus(uint64_t when, uint64_t now_ms) { return when > now_ms + MSGP_WHEN_TOLERANCE_MS; }

// Message TLV tags.
enum : uint16_t {
  MSGT_START = 1,
  MSGT_END = 2,
  MSGT_ID = 3,
  MSGT_ADDRESS = 4,
  MSGT_UID = 5,
  MSGT_GROUP = 6,
  MSGT_DATA = 7,
  MSGT_EXPIRY = 8,
  MSGT_FLAGS = 9,
  MSGT_CHANNEL = 10,
  MSGT_TYPE = 11,
  MSGT_STATUS = 12,
  MSGT_REFID = 13,
  MSGT_MEMBERS = 14,
  MSGT_ACKID = 15,
  MSGT_AGE = 16,
  MSGT_E2E = 18,
  MSGT_ACTIVITY = 20,
  MSGT_AUX_UID = 21,
  MSGT_TO_UID = 22,
  MSGT_PROFILE_TIME = 23,
  MSGT_AGE_SENT = 25,
  MSGT_AGE_RECV = 26,
  MSGT_AGE_READ = 27,
  MSGT_SYNCREF = 28,
  MSGT_SYNCID = 29,
  MSGT_SYNC_LEFT = 30,
  MSGT_TID = 40,
  MSGT_USERDATA = 41,
  MSGT_SENSITIVITY = 42,
  MSGT_AGE_MS = 43,
  MSGT_VERSION = 50,
};

// Encodes one record into out (room bytes). Destination: a group message
// carries [6] (and [14] from the group's record, made when missing); else a
// non-zero uid goes as [5]; else, when the address's record (not made) holds
// a uid confirmed less than MSGP_UID_TRUSTED_S ago, that uid goes as [5];
// else the address as [4]. address_len is not used (the address is a
// NUL-terminated text or NULL); e2e may be NULL. The number of bytes
// written, or MSGP_NO_ROOM when an item did not fit (the partly written
// record is the caller's to discard). Runs with the queue lock held.
int message_params_encode(CAPI* engine, const MessageParams* params, const char* address, int32_t address_len,
                          const void* data, int32_t len, const Blob* e2e, uint8_t* out, uint32_t room);

// Decodes the record at the cursor. params, sender (a scratch record: the
// sender's uid, and its address as a view into the batch, not terminated)
// and data (a view into the batch) are zeroed first; status becomes 18.
// With status_only (local echoes) only tags 3, 4, 5, 6, 9, 10, 11, 13, 15
// and 25-27 are taken. The first item is consumed whatever its type; the
// record ends at a type-1 item (left at the cursor for the next call, which
// starts the next record with it; is_last 0), a type-2 item, the end of the
// data or an item cut short (is_last 1). 0 when a record was read, -1 when
// the cursor held no item at all.
int message_params_decode(CAPI* engine, TlvCursor* cursor, int status_only, MessageParams* params, PeerEntry* sender,
                          Blob* data, int* is_status, int* is_last);

// What the receive path makes of a decoded record.
// `when` arrives as the age in seconds ([16], with [43] extra ms): it becomes
// now_ms - (age * 1000 + age_ms). A bogus result (message_when_bogus), or an
// age beyond now, is logged as a bug (under the receive path's name,
// "message_decode") and replaced by now_ms.
void message_params_set_when(MessageParams* params, uint64_t now_ms);
// Ids of a received record, given the uid of its sender (the last [5] seen):
// an id below 2^32 takes the sender's uid as its high half unless the row
// answers a history request with a status other than 18 or 19; so does a
// refid of a channel-0, non-system message, while such a refid of 2^32 or
// more whose high half is the own or linked uid is cut to its low half.
void message_params_widen_ids(CAPI* engine, MessageParams* params, uint32_t sender_uid);

// Debug dumps: one log line per field.
void printMessageParams(const MessageParams* params);
void printMessageBundle(const RichInfo* rich);
