// User profile codec: the TLV record that describes one user or group as it
// travels in profile messages and as the store keeps it.
//
// Wire layout (TLV items, see runtime/tlv.h):
//
//   21 00            start tag (type 1, one zero byte); ignored by the reader
//   ...              field items, any order on reading; unknown tags skipped
//   22 00            end tag (type 2, one zero byte); ends this profile
//
// Several profiles may follow one another in one buffer (a profile list), each
// closed by its own end tag. Integers are little-endian with trailing zero
// bytes dropped and are left out when 0; the reader zero-extends a shorter
// value and leaves the member 0 when the value is wider than the member.
// Texts and byte strings carry no terminating zero.
//
// Tags and member widths (the meanings the codec does not name belong to the
// store and the service and are carried unchanged):
//   4 u32   5 u32 owner uid   6 text address (<= 256 bytes, also list items)
//   7 u32 group id   8 name   9 status text   10 information text
//   11 picture key   12 thumbnail bytes   13 i32   14 u64 request argument
//   15 u32 flags   16, 17, 18 u32   19 u64   20 text   22 bytes
//   23 u32 mask of private fields a receiver may keep (bit n: tag 97 + n)
//   42, 48 u32   43 u64   58, 60 u32   59 u16   64, 66, 67, 69-74 u32
//   65 u32 group flags (bit 31: remove the group)   68 u32 flags
//   80 bytes   90 16-byte private-field key   96-103 private fields 0-7
//   128 u32   258, 259 bytes written only on request
//
// Private fields. With a non-zero key number (the application's numeric id)
// the encoder draws a fresh 16-byte key, writes it as tag 90 and encrypts
// each private field with AES-128-CBC under that key and a fixed IV, both
// passed through profile_key_mix with the key number first. The plaintext of
// an encrypted field is a JSON object; a reader with another key number sees
// the field emptied. The key travels beside the data: this keeps the fields
// away from applications with another id, it is not secrecy from the
// service.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/pool.h"  // Blob
#include "runtime/tlv.h"   // TlvCursor

enum : uint32_t {
  PROFILE_TAG_START = 1,
  PROFILE_TAG_END = 2,
  PROFILE_TAG_ADDRESS = 6,
  PROFILE_TAG_KEY = 90,
  PROFILE_TAG_PRIVATE = 96,  // private field j is tag 96 + j
  PROFILE_PRIVATE_COUNT = 8,
  PROFILE_KEY_LEN = 16,
  PROFILE_ITEM_MAX = 256,      // longest address item
  PROFILE_PRIVATE_MIN = 7,     // shorter private fields are not written
  PROFILE_CIPHER_MIN = 16,     // shorter private fields are never decrypted
  PROFILE_ENCODE_SLACK = 512,  // room for headers and integers in a bound
};

// One decoded profile. The decoder zero-fills it first; every Blob points
// into the decoded buffer, which must outlive the record. For encoding, a
// text Blob (tags 8 to 12, 20, 80, 258, 259) with length 0 whose data points
// at a non-blank NUL-terminated text is written with that text's length.
struct ProfileRecord {
  uint32_t uid;                      // 5
  uint32_t group_id;                 // 7
  uint32_t value4;                   // 4
  uint32_t value17;                  // 17
  uint32_t value18;                  // 18
  int32_t value13;                   // 13
  uint32_t value48;                  // 48
  uint32_t flags;                    // 15
  uint32_t value16;                  // 16
  uint32_t value42;                  // 42
  uint32_t private_allowed;          // 23
  uint32_t value128;                 // 128
  uint64_t value19;                  // 19
  uint64_t request_arg;              // 14
  uint64_t value43;                  // 43
  uint32_t value64;                  // 64
  uint32_t value66;                  // 66
  uint32_t value72;                  // 72
  uint32_t group_flags;              // 65
  uint32_t value71;                  // 71
  uint32_t flags68;                  // 68
  uint32_t value67;                  // 67
  uint32_t value69;                  // 69
  uint32_t value70;                  // 70
  uint32_t value73;                  // 73
  uint32_t value74;                  // 74
  Blob bytes80;                      // 80
  uint32_t value58;                  // 58
  uint32_t value60;                  // 60
  uint16_t value59;                  // 59
  Blob bytes22;                      // 22
  Blob address;                      // 6: the own address, or the last list item read
  Blob name;                         // 8
  Blob status;                       // 9
  Blob info;                         // 10
  Blob picture_key;                  // 11
  Blob thumbnail;                    // 12
  Blob text20;                       // 20
  Blob priv[PROFILE_PRIVATE_COUNT];  // 96 to 103
  Blob priv_key;                     // 90
  Blob extra258;                     // 258
  Blob extra259;                     // 259
  int32_t item_count;                // list items taken (decode) or written (encode)
  uint32_t items_len;                // total length of the list items taken
  uint64_t priv_present;             // bit n: tag 97 + n was read (tag 96 has none)
};

// Answers non-zero for an item that profile_reencode is to remove.
typedef int (*ProfileFilter)(void* context, uint32_t tag, uint32_t len);

// ---- Decoding --------------------------------------------------------------

// Decodes one profile from buf. Address items (tag 6) are also stored in
// items (when given) while fewer than capacity were taken. A zero byte where
// an item starts returns 0 when zero_tag_ok is set, otherwise it is logged as
// a bug and refused. With a non-zero key number the private fields of a
// profile that carries a key are decrypted in place in buf (a field that
// does not decrypt to a JSON object is emptied). Returns the bytes consumed,
// end tag included; -1 for a missing buffer, a length below 2, a malformed
// item, or data that ends before the end tag.
int32_t profile_decode(uint8_t* buf, uint32_t len, ProfileRecord* rec, Blob* items, int32_t capacity, int zero_tag_ok,
                       uint32_t key_number);
// profile_decode without decryption and with zero tags refused.
int32_t profile_decode_plain(uint8_t* buf, uint32_t len, ProfileRecord* rec, Blob* items, int32_t capacity);

// Removes in place, from the first profile in buf, every item for which the
// filter answers non-zero. Returns the new length of the whole buffer when
// the walk reaches the end tag, a zero byte or the end of the data; -1 for a
// missing buffer, a length below 2 or a malformed item.
int32_t profile_reencode(uint8_t* buf, uint32_t len, ProfileFilter filter, void* context);
// The filter for the tag-23 mask: context points at the allowed mask (u32);
// answers 1 for tags 97 to 111 whose bit (tag - 97) the mask lacks.
int profile_filter_private(void* context, uint32_t tag, uint32_t len);

// ---- Encoding --------------------------------------------------------------

// A size that holds every field of the record: its texts and byte strings,
// each private field plus 16, plus PROFILE_ENCODE_SLACK; 0 without a record.
// Callers add 1. Saturates at INT32_MAX.
int32_t profile_encode_min_size(const ProfileRecord* rec);
// profile_encode_min_size plus each item's length + 8.
int32_t profile_encode_size(const ProfileRecord* rec, const Blob* items, int32_t count);

// Opens the encoder over buf and writes the start tag. The length so far, or
// -1 (logged as a bug) when size is below profile_encode_min_size.
int32_t profile_encode_start(TlvCursor* enc, uint8_t* buf, uint32_t size, const ProfileRecord* rec);
// Appends one address as tag 6. Blank or longer than 256 bytes: skipped with
// 0. A zero length means the NUL-terminated text's length, which is stored
// back into the item. -1 when the encoder would come within 64 bytes of its
// end; otherwise the record's item count grows and the encoder length is
// returned.
int32_t profile_encode_item(TlvCursor* enc, Blob* item, ProfileRecord* rec);
// Appends every field of the record; tags 258 and 259 only with
// with_request. Fields that do not fit are left out. With a non-zero key
// number and at least one private field, the private fields are encrypted
// under a fresh key (a field that cannot be encrypted is left out).
// Returns the encoder length.
int32_t profile_encode(TlvCursor* enc, ProfileRecord* rec, int with_request, uint32_t key_number);
int32_t profile_encode_fields(TlvCursor* enc, ProfileRecord* rec, int with_request);
// Writes the end tag: the final length, or -1 when it does not fit.
int32_t profile_encode_end(TlvCursor* enc);
// Start, each item, all fields, end: the final length, or -1.
int32_t profile_encode_full(uint8_t* buf, uint32_t size, ProfileRecord* rec, int with_request, Blob* items,
                            int32_t count, uint32_t key_number);
int32_t profile_encode_no_items(uint8_t* buf, uint32_t size, ProfileRecord* rec, int with_request);
int32_t profile_encode_simple(uint8_t* buf, uint32_t size, ProfileRecord* rec);

// Short forms, each returning the encoded length (or -1 when the buffer
// cannot hold the form's fixed tags):
// start; tags 5, 16, 13; the own address; end.
int32_t profile_encode_brief(uint8_t* buf, uint32_t size, ProfileRecord* rec);
// tags 4, 13, 48, 16, 23, 67, 68; end (no start tag).
int32_t profile_encode_partial(uint8_t* buf, uint32_t size, const ProfileRecord* rec);
// the single item of tag 22 (no start or end tag); 0 when it is empty.
int32_t profile_encode_tag22(uint8_t* buf, uint32_t size, const ProfileRecord* rec);

// ---- Private-field key ---------------------------------------------------

// Adds to byte i (0 to 15) its index plus bit i of the key number, mod 256.
void profile_key_mix(uint8_t bytes[PROFILE_KEY_LEN], uint32_t key_number);
// The cipher key (the profile's key mixed) and IV (the fixed block mixed).
// 0, or -1 when the key is not exactly 16 bytes.
int profile_key_derive(const Blob* key, uint32_t key_number, uint8_t key_out[PROFILE_KEY_LEN],
                       uint8_t iv_out[PROFILE_KEY_LEN]);
// Takes the IV from area + offset unchanged and the key from 30 bytes
// further on, mixed. 0, or -1 when the 46 bytes do not lie within area_len.
int profile_key_from_area(const uint8_t* area, size_t area_len, size_t offset, uint32_t key_number,
                          uint8_t key_out[PROFILE_KEY_LEN], uint8_t iv_out[PROFILE_KEY_LEN]);
