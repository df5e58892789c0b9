// The message format of group calls: PDUs exchanged with the selective
// forwarding unit (SFU) on channel 144. A PDU is a flat run of TLV items
// (runtime/tlv.h); blocks are delimited by a start and an end marker item
// instead of being nested:
//
//   start marker [1]
//   header       [5] session or entry id u64, [3] operation u16, [6] u16,
//                [10] u64, [11] u16, [12] u32, [19] u16 (in this order)
//   blocks       participant records [20]..[30] (any number), media
//                parameters [21]..[20], information [22]..[20], media data
//                [23]..[10], application message [25]..[20], room text
//                [26]..[20] (at most one of each), in the sender's order
//   end marker   [2]
//
// A marker item carries one zero byte. Integers are little-endian with
// trailing zero bytes dropped and, unless a block says otherwise, written
// only when non-zero; a reader takes an integer item only when it is no
// longer than its field (else the field stays 0) and skips tags it does not
// know. A "text with NUL" item carries its terminating zero byte; one whose
// last byte is not 0 fails its block, so no text read from a PDU runs past
// its item.
//
// Decoded texts point into the PDU and own nothing: the PDU must outlive the
// record. sfu_participant_copy makes the one copy that may outlive it.
#pragma once

#include <cstdint>

struct TlvCursor;

// Item tags of the PDU level.
enum : uint16_t {
  SFU_START = 1,
  SFU_END = 2,
  SFU_HDR_OPERATION = 3,
  SFU_HDR_ID = 5,
  SFU_HDR_6 = 6,
  SFU_HDR_10 = 10,
  SFU_HDR_11 = 11,
  SFU_HDR_12 = 12,
  SFU_HDR_19 = 19,
  SFU_PARTICIPANT = 20,  // start of a participant record
  SFU_PARTICIPANT_END = 30,
  SFU_MEDIA = 21,  // start of the media parameters
  SFU_INFO = 22,
  SFU_DATA = 23,
  SFU_DATA_END = 10,
  SFU_APP_MESSAGE = 25,
  SFU_TEXT = 26,
  SFU_BLOCK_END = 20,  // end of the media, information, application message and room text blocks
};

// Participant flags (tag 17).
enum : uint32_t {
  SFU_PART_ADD = 0x1,
  SFU_PART_REQUEST = 0x2,
  SFU_PART_ACTIVE = 0x100,
  SFU_PART_MODE_ADD = 0x1,          // sfu_encode_participant mode: an added record
  SFU_PART_MODE_CARRIED = 0x11000,  // mode bits carried into an added record's flags
};

enum : uint32_t {
  SFU_DATA_TYPE_WITH_SECOND = 3,  // media data of this type carries tags 6 and 7
};

// One participant record, block [20]..[30]; inside it, tag 20 is a field.
//
//   [7] target uid, always first (an empty item when 0); [11] always second
//   (an empty item when 0); [17] flags when non-zero, third; then [4] [5] [6]
//   [10] [12] [9] [21] [16] [14] [15] [3] [18] [19] [20] when non-zero; [8]
//   address and [13] name (texts without NUL) when not blank.
struct SfuParticipant {
  uint32_t target_uid;   // [7] 0 in a stream announcement
  uint32_t value11;      // [11]
  uint32_t flags;        // [17] SFU_PART_*; written from an 8-byte value
  uint32_t uid;          // [4]
  uint32_t value5;       // [5]
  uint32_t stream_id;    // [6]
  uint32_t value10;      // [10]
  uint32_t value12;      // [12]
  uint32_t value9;       // [9]
  uint32_t value21;      // [21]
  uint32_t value16;      // [16]
  uint64_t stamp;        // [14] ordering stamp
  uint64_t value15;      // [15]
  uint64_t value3;       // [3]
  uint64_t value18;      // [18]
  uint32_t value19;      // [19]
  uint32_t value20;      // [20]
  const char* address;   // [8] not NUL-terminated when decoded; NULL when absent
  uint32_t address_len;  // 0 on encoding: the address's string length
  const char* name;      // [13] as address
  uint32_t name_len;
};

// Media parameters, block [21]..[20], written in the order 3, 4, 5, 6, 7, 8,
// 9, 10, 11, 12, 13, 18, 17 ([17] always, empty when none).
struct SfuMediaParams {
  uint8_t present;        // decoding: any integer item of the block was met
  uint32_t width;         // [3]
  uint32_t height;        // [4]
  uint32_t value5;        // [5]
  uint32_t flags;         // [6] media flags (0x100: asked for by a subscription)
  uint32_t value7;        // [7]
  uint32_t value8;        // [8]
  uint32_t width_sum;     // [9] sum of the widths of subscribed streams
  uint32_t value10;       // [10]
  uint32_t subscribed;    // [11] number of subscribed streams
  uint32_t published;     // [12] number of published streams
  uint32_t value13;       // [13]
  uint32_t platform;      // [18] platform code of the sender
  const uint8_t* params;  // [17] opaque parameters
  uint32_t params_len;
};

// Information, block [22]..[20], written in the order 7, 3, 5, 6, 8, 9, 10,
// 11, 12.
struct SfuInfo {
  uint8_t present;                                                    // decoding: the block was met
  uint32_t flags;                                                     // [7]
  uint32_t value3, value5, value6, value8, value9, value10, value11;  // [3] [5] [6] [8] [9] [10] [11]
  const char* text;                                                   // [12] text with NUL; written when not NULL
};

// Media data, block [23]..[10]: [3] type, [4] when non-zero, [5] text
// (always; the block is left out when the text is blank), and for type 3
// only, [6] always and [7] second text (empty when none). A text is written
// with its given length, or with its string length when the length is 0.
struct SfuData {
  uint8_t present;   // decoding: the block was met
  uint16_t type;     // [3]
  uint16_t value4;   // [4]
  const char* text;  // [5] not NUL-terminated when decoded; NULL when empty
  uint32_t text_len;
  uint16_t value6;    // [6]
  const char* text2;  // [7] as text
  uint32_t text2_len;
};

// One pair of an application message: [9] second value, then [8] first
// value. [9] is written when non-zero, [8] always (a zero first value as one
// zero byte), so each pair ends with its [8].
struct SfuPair {
  uint32_t first;   // [8]
  uint32_t second;  // [9]
};

// Application message, block [25]..[20], written in the order 5, 3, 4, 6,
// 10, 11, 12, 13, 18, 19, 7, then the pairs.
struct SfuAppMessage {
  uint8_t present;                     // decoding: the block was met
  uint32_t gid;                        // [5] group id
  uint32_t sender_uid;                 // [3] left 0 by a sending engine; read by receivers
  const char* text;                    // [4] text with NUL; written when not NULL
  uint32_t value6;                     // [6]
  uint16_t value10, value11, value12;  // [10] [11] [12]
  uint32_t value13, value18, value19;  // [13] [18] [19]
  uint32_t pair_count;                 // decoding: pairs stored in the caller's array ([7] is written, not read)
};

// Room text, block [26]..[20], written in the order 3, 4, 5, 6, 10.
struct SfuText {
  uint8_t present;                  // decoding: the block was met
  uint32_t value3, value4, value5;  // [3] [4] [5]
  uint8_t value6;                   // [6]
  const char* text;                 // [10] text with NUL; written when not NULL
};

// A decoded PDU: the header and the one-of-a-kind blocks. Participant
// records and application-message pairs go to arrays of the caller.
struct SfuPdu {
  uint64_t id;                 // [5] session or entry id
  uint64_t value10;            // [10]
  uint16_t operation;          // [3]
  uint16_t value6;             // [6]
  uint16_t participant_count;  // records stored in the caller's array
  uint16_t value11;            // [11]
  uint16_t value19;            // [19]
  uint32_t value12;            // [12]
  SfuMediaParams media;
  SfuData data;
  SfuInfo info;
  SfuAppMessage app;
  SfuText text;
};

// Decodes len bytes at data into *pdu (zeroed first). Participant records go
// to participants (room for participants_size / sizeof(SfuParticipant)
// records; further records are skipped to their end markers), pairs to pairs
// (room for pair_capacity; further pairs are skipped). 0, or -1 when the PDU
// does not start with its start marker (logged), ends before its end marker,
// holds a cut item, or a block that fails (a cut block, a text with NUL
// without its NUL). Never reads past len bytes.
int sfu_decode(SfuPdu* pdu, const void* data, int32_t len, SfuParticipant* participants, uint32_t participants_size,
               SfuPair* pairs, uint32_t pair_capacity);

// One malloc'd block holding the record followed by its address and name,
// each NUL-terminated (empty when absent), the pointers moved to them; the
// caller frees it with free. NULL when memory runs out.
SfuParticipant* sfu_participant_copy(const SfuParticipant* record);

// Encoders. sfu_encode_start allocates size bytes plus the length of the
// PDU's media-data text into c (the caller frees c->data) and writes the
// start marker and the header; 0, or -1 (nothing allocated) when memory runs
// out or the header does not fit. Each block encoder writes its whole block
// and returns 0, or writes nothing and returns -1 when it does not fit.
int sfu_encode_start(TlvCursor* c, uint32_t size, const SfuPdu* pdu);
int sfu_encode_header(TlvCursor* c, const SfuPdu* pdu);
// mode with SFU_PART_MODE_ADD: flags = (record flags without REQUEST) | ADD
// | (mode & SFU_PART_MODE_CARRIED); otherwise flags = (record flags without
// ADD and 0x1000) | REQUEST.
int sfu_encode_participant(TlvCursor* c, const SfuParticipant* record, uint32_t mode);
int sfu_encode_media(TlvCursor* c, const SfuMediaParams* media);
int sfu_encode_info(TlvCursor* c, const SfuInfo* info);
// Writes nothing (0) when the text is blank.
int sfu_encode_data(TlvCursor* c, const SfuData* data);
int sfu_encode_app_message(TlvCursor* c, const SfuAppMessage* message, const SfuPair* pairs, uint32_t count);
int sfu_encode_text(TlvCursor* c, const SfuText* text);
int sfu_encode_end(TlvCursor* c);
