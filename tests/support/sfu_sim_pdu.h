// Group-call PDUs as the simulated forwarding unit (support/sfu_sim.h) reads
// and writes them, coded here on the service's side, apart from the client's
// codec.
//
//   SfuSimPdu ping;
//   ping.op = SFU_OP_PING;
//   ping.id = 0x1234;
//   std::vector<uint8_t> bytes;
//   sfu_sim_pdu_encode(&ping, &bytes);      // 21 00  45 34 12  23 09  22 00
//   SfuSimPdu back;
//   ASSERT_EQ(0, sfu_sim_pdu_decode(bytes.data(), bytes.size(), &back, nullptr));
//
// Wire form: a flat run of TLV items. A start marker (tag 1, one zero byte)
// comes first, then the header items 5 (id), 3 (operation), 6, 10, 11, 12,
// 19, each when non-zero and in this order, then the blocks, then the end
// marker (tag 2, one zero byte). Blocks are not nested: each opens with its
// start tag (one zero byte) and runs to its own end marker:
//   participant record  20 .. 30     media parameters  21 .. 20
//   information         22 .. 20     media data        23 .. 10
//   application message 25 .. 20     room text         26 .. 20
// Integers are little-endian with trailing zero bytes dropped (zero is an
// empty item where one is written). A reader copies an integer item into its
// field only when the item is no longer than the field (else 0), and skips
// tags it does not know. Texts are the bytes as they came: whether a
// terminating zero is part of the value is the sender's choice, and the
// fields below keep it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Operations (header tag 3).
enum : uint16_t {
  SFU_OP_PUBLISH = 1,   // member: publish an own stream (target 0) or subscribe
  SFU_OP_ANSWER = 2,    // SFU: answer to a publish, with the stream's new id
  SFU_OP_DATA = 3,      // media data
  SFU_OP_UPDATE = 4,    // mute state, size, load counters
  SFU_OP_STOP = 5,      // stop a stream
  SFU_OP_PING = 9,      // SFU: ping; member: its echo
  SFU_OP_ROOM = 10,     // member: join; SFU: room state
  SFU_OP_TEXT = 11,     // room text
  SFU_OP_LEAVE = 12,    // member: leave
  SFU_OP_INFO = 15,     // SFU process: information block
  SFU_OP_PARTICIPANT = 16,  // SFU process: one participant record
  SFU_OP_APP_FIRST = 100,   // application messages from here
};

// Participant flags (record tag 17).
enum : uint32_t {
  SFU_PART_ADD = 0x1,
  SFU_PART_REQUEST = 0x2,
  SFU_PART_ACTIVE = 0x100,
};

// Media bits (media flags, tag 6 of block 21).
enum : uint32_t {
  SFU_MEDIA_VIDEO = 0x2,
  SFU_MEDIA_AUDIO = 0x4,
  SFU_MEDIA_ASK = 0x100,  // set by a subscription that asks for the stream
};

// One participant record (tags in brackets).
struct SfuSimParticipant {
  uint32_t target = 0;  // [7] the member it is addressed to; 0 a stream announcement
  uint32_t v11 = 0;     // [11]
  uint32_t flags = 0;   // [17] SFU_PART_*
  uint32_t uid = 0;     // [4]
  uint32_t v5 = 0;      // [5]
  uint32_t stream = 0;  // [6] stream id
  uint32_t v10 = 0, v12 = 0;
  uint32_t v9 = 0;   // [9] the member's media flags
  uint32_t v21 = 0;  // [21]
  uint32_t v16 = 0;
  uint64_t stamp = 0;  // [14] ordering stamp
  uint64_t v15 = 0, v3 = 0, v18 = 0;
  uint32_t v19 = 0, v20 = 0;  // [20] is a field inside a record
  std::string address;        // [8]
  std::string name;           // [13]
};

struct SfuSimMedia {  // block 21
  int present = 0;    // the block was met (decoding) / is written (encoding)
  uint32_t width = 0, height = 0;  // [3], [4]
  uint32_t v5 = 0;
  uint32_t flags = 0;  // [6] SFU_MEDIA_*
  uint32_t v7 = 0, v8 = 0;
  uint32_t width_sum = 0;  // [9] widths of the subscribed streams
  uint32_t v10 = 0;
  uint32_t subscribed = 0;  // [11] subscribed streams
  uint32_t published = 0;   // [12] published streams
  uint32_t v13 = 0;
  uint32_t platform = 0;          // [18] the sender's platform code
  std::vector<uint8_t> params;    // [17] opaque parameters (always written)
};

struct SfuSimInfo {  // block 22
  int present = 0;
  uint32_t flags = 0;  // [7]
  uint32_t v3 = 0, v5 = 0, v6 = 0, v8 = 0, v9 = 0, v10 = 0, v11 = 0;
  std::string text;  // [12], written when not empty
};

struct SfuSimData {  // block 23
  int present = 0;
  uint16_t type = 0;   // [3]
  uint16_t v4 = 0;     // [4]
  std::string text;    // [5] (always written)
  uint16_t v6 = 0;     // [6] type 3 only
  std::string text2;   // [7] type 3 only (always written then)
};

struct SfuSimApp {  // block 25
  int present = 0;
  uint32_t groupid = 0;  // [5]
  uint32_t sender = 0;   // [3] the sending member (filled by the SFU)
  std::string text;      // [4]
  uint32_t v6 = 0;
  uint16_t v10 = 0, v11 = 0, v12 = 0;
  uint32_t v13 = 0, v18 = 0, v19 = 0;
  uint32_t count = 0;  // [7] as read; the encoder writes pairs.size()
  // (first, second): each written as 9 = second, then 8 = first.
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
};

struct SfuSimText {  // block 26
  int present = 0;
  uint32_t v3 = 0, v4 = 0, v5 = 0;
  uint8_t v6 = 0;
  std::string text;  // [10]
};

struct SfuSimPdu {
  uint64_t id = 0;   // [5] session or stream id
  uint16_t op = 0;   // [3] SFU_OP_*
  uint16_t v6 = 0;   // [6]
  uint64_t v10 = 0;  // [10]
  uint16_t active = 0;  // [11] room state: active value
  uint32_t time = 0;    // [12] room state: time value
  uint16_t v19 = 0;     // [19]
  std::vector<SfuSimParticipant> participants;  // in order
  SfuSimMedia media;
  SfuSimInfo info;
  SfuSimData data;
  SfuSimApp app;
  SfuSimText text;
};

// Appends the PDU: start marker, header, the participant records, then the
// blocks that are present in the order media, information, data,
// application message, room text, then the end marker.
void sfu_sim_pdu_encode(const SfuSimPdu* pdu, std::vector<uint8_t>* out);
// One participant record, start tag 20 to end marker 30: 7 and 11 always
// (empty items when 0), 17 when non-zero, then 4, 5, 6, 10, 12, 9, 21, 16,
// 14, 15, 3, 18, 19, 20 when non-zero, 8 and 13 when not empty.
void sfu_sim_participant_encode(const SfuSimParticipant* p, std::vector<uint8_t>* out);
// Reads a PDU up to its end marker into *out (cleared first): 0, or -1 when
// it does not start with the start marker, an item is cut short or the data
// (or a block) ends before its end marker; *error (may be NULL) says which.
// Items after the end marker are not read.
int sfu_sim_pdu_decode(const uint8_t* data, size_t len, SfuSimPdu* out, std::string* error);
