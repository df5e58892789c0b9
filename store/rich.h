// The rich content body: the TLV body a message carries instead of plain
// bytes when its flags hold MSG_FLAG_RICH, read into and written from a
// RichInfo; and the 64-bit packed location it may hold.
//
// Body: compact TLV items (runtime/tlv.h) in the order of the tags below,
// each written only when its field is set (a text not blank, a number not
// zero); numbers little-endian with trailing zero bytes dropped, texts with
// their NUL, the thumbnail as raw bytes; always closed by the two end items
// RICH_TAG_END_MARK and RICH_TAG_END, each one zero byte. A record whose only
// field is message "hi":
//
//   62 68 69 00   3f 00   20 00
//
// Read receipts and presence reports build their bodies directly (tags 20 to
// 23); the decoder reads those, and tag 14, which the encoder never writes.
//
// Decoded texts and the thumbnail point into the body and are never copied:
// the body must outlive the record.
#pragma once

#include <cstdint>

#include "engine/records.h"
#include "runtime/pool.h"  // Blob

enum : uint32_t {
  RICH_TAG_END = 0,                 // end of the body (the last item)
  RICH_TAG_TITLE = 1,               // text
  RICH_TAG_MESSAGE = 2,             // text
  RICH_TAG_THUMBNAIL = 4,           // JPEG bytes
  RICH_TAG_LOCATION = 6,            // 8 bytes, location_pack
  RICH_TAG_LOCATION_EXTRA = 7,      // 2 bytes, only beside a location
  RICH_TAG_SUBTITLE = 8,            // text
  RICH_TAG_FOOTER = 9,              // text
  RICH_TAG_MIMETYPE = 10,           // text
  RICH_TAG_FILESUBTYPE = 11,        // 2 bytes
  RICH_TAG_FILENAME = 12,           // text
  RICH_TAG_TEXT = 14,               // text, read only
  RICH_TAG_CUSTOM = 15,             // text
  RICH_TAG_FILETYPE = 16,           // 2 bytes
  RICH_TAG_FILESIZE = 17,           // 4 bytes
  RICH_TAG_FILEFLAGS = 18,          // 4 bytes
  RICH_TAG_FILEURL = 19,            // text
  RICH_TAG_ACKED_MID = 20,          // 8 bytes, read receipts
  RICH_TAG_PRESENCE_TYPE = 21,      // 4 bytes; its presence sets has_presence
  RICH_TAG_PRESENCE_VALUE = 22,     // 4 bytes
  RICH_TAG_PRESENCE_INTERVAL = 23,  // 4 bytes, ms
  RICH_TAG_AUX16 = 26,              // 2 bytes
  RICH_TAG_AUX64 = 30,              // 8 bytes
  RICH_TAG_END_MARK = 31,           // ends the body (written before RICH_TAG_END)
};

enum : uint32_t {
  RICH_CONTENT_MAX = 31871,  // largest content size rich_encode accepts
  RICH_ENCODE_SLACK = 1024,  // room for item headers and numbers beyond the content
};

// Encodes rich into a body allocated with malloc: 0 with out holding the
// bytes and their length (the caller frees out->data), or -1 with out empty
// when the content size (each text's length + 1, 1 for a null one, plus a
// positive thumbnail_len) exceeds RICH_CONTENT_MAX or the allocation fails. The
// location is written when location_valid holds for (float)lat, (float)lon
// or `location` is set; a zero `location` is packed from lat, lon on the way
// (rich itself is not changed).
int rich_encode(const RichInfo* rich, Blob* out);
// Zeroes rich (lat, lon -720.0) and reads the body into it up to its end
// item or its last complete item: 0, or -1 (logged) for a null body, len <= 1
// or an item cut short. Texts whose last byte is not a NUL are ignored;
// numbers longer than their field read as 0.
int rich_decode(const uint8_t* body, int32_t len, RichInfo* rich);

// 1 unless latitude lies outside [-90, 90], longitude outside [-180, 180],
// or both lie in [0, 0.01) (no position); else 0.
int location_valid(float latitude, float longitude);
// Latitude units (lat + 90) x GEO_LAT_UNITS in the high half, longitude
// units (lon + 180) x GEO_LON_UNITS in the low half, truncated; 0 for an
// invalid location.
uint64_t location_pack(float latitude, float longitude);
// Sets rich->lat and rich->lon from the packed units (each quotient rounded
// to single precision before the offset is taken off) and has_location to 1
// when they form a valid location (unchanged otherwise).
void location_unpack(uint64_t packed, RichInfo* rich);
