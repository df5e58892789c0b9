// The compact type-length-value codec: the one binary encoding of every
// frame payload and every stored record.
//
// Item layout (no gaps, no alignment, no count, no terminator):
//
//   byte 0      bits 0-4  type (short forms) / type bits 0-4 (long form)
//               bits 5-7  length code
//   code 0-4    inline: value length = code, no length bytes, types 0-31
//   code 5      1 length byte  (0-255),   types 0-31
//   code 6      2 length bytes (0-65535), types 0-31
//   code 7      long form: byte 1 = (length bytes - 1) << 6 | type bits 5-10,
//               then 1-4 length bytes; types 0-2047
//   length bytes are little-endian; the value follows them.
//
//   type 3, integer 0x1234 trimmed  -> 43 34 12
//   type 4, "hello"                 -> a4 05 68 65 6c 6c 6f
//   type 40, 01 02                  -> e8 01 02 01 02
//   type 2047, empty                -> ff 3f 00
//
// The writer always picks the shortest form (an explicit-length writer never
// uses the inline form); the reader accepts every legal form. Integers are
// written little-endian with trailing zero bytes dropped (at least one byte
// stays); the hosts this library runs on are little-endian, so a trimmed
// integer item is simply the integer's own first bytes.
//
// Nothing here allocates; a reader gets pointers into the caller's buffer.
// Sizes handled are below 2^31: an item (or buffer) larger than INT32_MAX
// bytes is refused, as the cursor position is a signed 32-bit offset.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/pool.h"  // Blob

enum : uint32_t {
  TLV_MAX_TYPE = 2047,
  TLV_MAX_HEADER = 6,  // header bytes plus length bytes, at most
};

struct TlvCursor {
  uint8_t* data;          // caller's buffer; not owned
  int32_t pos;            // offset of the next byte to write or read
  uint32_t size;          // buffer size (writing) or data size (reading)
  uint32_t explicit_len;  // non-zero: items added never use the inline form
};

// One item into out (room bytes available). A positive trim drops trailing
// zero bytes of the value (at least one stays); a NULL value writes length
// zero bytes. Returns the item size, or -1 (nothing written) when the type is
// above 2047, when room is below the untrimmed length or below the item size.
int tlv_encode(uint8_t* out, uint32_t room, uint32_t type, uint32_t len, const void* value, int trim, int explicit_len);
// One item from buf (avail bytes). Returns the item size; 0 for an empty
// buffer; -1 for an item cut short. type and len are required (both set to 0
// first); value (may be NULL) is set only on success. Never reads beyond
// avail bytes.
int tlv_decode(const uint8_t* buf, uint32_t avail, uint16_t* type, uint32_t* len, const uint8_t** value);
// The length without trailing zero bytes, at least 1; 1 for a NULL value;
// 0 for length 0.
uint32_t tlv_trim_zeros(const void* value, uint32_t len);
int tlv_max_header(void);
// Writes count zero bytes at buf (each reads back as an empty type-0 item)
// and returns count; 0 and nothing written when count is 0, above 255 or
// above size.
int tlv_pad(uint8_t* buf, uint32_t size, uint32_t count);

// Cursor. tlv_init zeroes the cursor and sets data and size; returns 0.
int tlv_init(TlvCursor* c, void* buf, uint32_t size);
// Appends one item with the cursor's explicit_len. 0, or -1 when it does not
// fit or the type is above 2047 (cursor and buffer unchanged).
int tlv_add(TlvCursor* c, uint32_t type, uint32_t len, const void* value, int trim);
// Appends count zero bytes. 0, or -1 unless pos + count stays below size
// (it never fills the buffer up to its last byte).
int tlv_skip(TlvCursor* c, uint32_t count);
// Reads the next item. 0, or -1 at the end of the data, on an item cut short,
// or when pos lies beyond size (logged as a bug).
int tlv_get(TlvCursor* c, uint16_t* type, uint32_t* len, const uint8_t** value);
// Reads the next item into a Blob view. 0 with the item; 0 with type and len
// 0 (data untouched) at the end of the data; -1 on an item cut short or when
// pos lies beyond size.
int tlv_get_item(TlvCursor* c, Blob* item);

// The first item of that type: 0 with its length and value (value may be
// NULL), or -1 (len 0) when the data ends or turns bad before it.
int tlv_find(const uint8_t* buf, uint32_t size, uint32_t type, uint32_t* len, const uint8_t** value);
// Removes the first item of that type, moving the rest down. Returns the new
// size; size unchanged when there is none (or the data turns bad first); -1
// for a NULL buffer, a size below 2 or above INT32_MAX.
int tlv_remove(uint8_t* buf, uint32_t size, uint32_t type);
// Logs the items (type and length; with hex, also the value through the
// debug hex dump) up to the end, a bad item or the first empty item.
void tlv_dump(const uint8_t* buf, uint32_t size, const char* label, int hex);
