// The call status payload: its exact bytes, round trips of every field, the
// platform code and the internal flags on the wire, hostile payloads read
// from exact-size heap copies, and the clear-text summary between two
// engines on the loopback service.
#include "calls/callstatus.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/capi.h"
#include "engine/e2e.h"
#include "engine/queue_fixture.h"
#include "runtime/tlv.h"
#include "support/heap_copy.h"
#include "support/test_service.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appears in the byte examples as item 23, 0x57 0xe9 0x03: low byte first, with the two zero high
// bytes dropped. A new value means new expected bytes there.
constexpr uint32_t kOwnUid = 1001;  // 0x3e9
// Written as item 19 (0x33 0x03) for the statuses that carry a platform code, so the byte examples
// depend on this value too.
constexpr uint8_t kPlatform = 3;

// An engine that knows its uid and platform; it lives for the process.
CAPI* engine() {
  // One engine is shared by all payload tests. The encoder takes the sender uid and the platform
  // code from the engine, not from the record, so both are set before the first use.
  static CAPI* e = nullptr;
  if (!e) {
    e = qf::new_engine();
    e->uid = kOwnUid;
    e->platform = kPlatform;
  }
  return e;
}

// Starting point for records to encode. A zero number or a null blob is left out of the payload,
// so a test sets just the items it wants to see; call id and status are written even when 0.
CallStatusPayload zeroed() {
  CallStatusPayload p;
  memset(&p, 0, sizeof p);
  return p;
}

Bytes encode(const CallStatusPayload& p) {
  uint32_t n = 0;
  // The encoder hands back a malloc'd buffer that the caller owns. The bytes are copied out first,
  // so callers of this helper have nothing to free.
  uint8_t* buf = callstatus_encode(engine(), &p, &n);
  EXPECT_NE(nullptr, buf);
  Bytes out(buf, buf + n);
  free(buf);
  return out;
}

// The blobs of the returned record point into the given copy, so the copy has to outlive the
// record.
CallStatusPayload decode(const HeapCopy& in) {
  CallStatusPayload p;
  memset(&p, 0xAB, sizeof p);  // decoding must clear what it does not fill
  EXPECT_EQ(0, callstatus_decode(engine(), &p, in.p, in.n));
  return p;
}

// Lists the tags in wire order. The closing item 0 is part of the list, which is why expected
// lists finish with CST_END.
std::vector<uint16_t> tags_of(const Bytes& b) {
  TsItems items;
  EXPECT_EQ(0, ts_items_decode(b.data(), b.size(), &items));
  std::vector<uint16_t> tags;
  for (const TsItem& i : items) tags.push_back(i.tag);
  return tags;
}

bool has_tag(const Bytes& b, uint16_t tag) {
  for (uint16_t t : tags_of(b))
    if (t == tag) return true;
  return false;
}

bool inside(const uint8_t* p, uint32_t len, const HeapCopy& buf) {
  // An absent blob is a null pointer, and then its length has to be 0 as well.
  if (!p) return len == 0;
  // A present but empty blob may sit exactly at the end of the buffer, hence <= for the end and
  // not <.
  return p >= buf.p && p + len <= buf.p + buf.n;
}

// Null and empty blobs both become an empty string; a test that has to tell them apart checks the
// pointer itself.
std::string blob(const uint8_t* p, uint32_t len) { return p ? std::string(reinterpret_cast<const char*>(p), len) : ""; }

// ---- Byte examples ------------------------------------------------------------

struct EncodeCase {
  const char* what;
  // Receives a zeroed record and sets the fields of the case.
  std::function<void(CallStatusPayload*)> fill;
  // The whole expected payload, including the sender uid and the closing items, which are there
  // whatever the case sets.
  Bytes bytes;
};

// How to read the bytes: the low 5 bits of a header are the tag, the high 3 bits the length.
// Values 0 to 4 are the length itself, 5 and 6 mean one or two length bytes follow, and 7 is the
// long form, whose next byte adds the high tag bits. So 0x57 is tag 23 with 2 bytes, 0xb4 0x05 is
// tag 20 with 5 bytes, and 0xf1 0x01 0x00 is tag 32 + 17 = 49 with length 0. The last 0x00 is item
// 0.
TEST(CallStatusPayload, EncodesTheseBytes) {
  static const char kMedia[] = "abc";
  const EncodeCase cases[] = {
      {"call id 7, status 64, nothing else",
       [](CallStatusPayload* p) {
         p->call_id = 7;
         p->status = CALL_STATUS_HUNG_UP;
       },
       {0x21, 0x07, 0x22, 0x40, 0x57, 0xe9, 0x03, 0xf1, 0x01, 0x00, 0x00}},
      {"request with flags and time-outs: platform code after them",
       [](CallStatusPayload* p) {
         p->call_id = 7;
         p->status = CALL_STATUS_REQUEST;
         // Together 0x080005, written as 0x64 0x05 0x00 0x08: tag 4 with three bytes, since the
         // top byte is zero.
         p->flags = CALL_FLAG_TURN_VALID | CALL_FLAG_NO_EARLY_MEDIA | CALL_FLAG_AUDIO;
         // 15000 is 0x3a98, so item 7 reads 0x47 0x98 0x3a; the two values of 60000 (0xea60)
         // follow as items 8 and 9.
         p->ack_timeout_ms = 15000;
         p->answer_timeout_ms = 60000;
         p->request_lifetime_ms = 60000;
       },
       {0x21, 0x07, 0x22, 0x01, 0x57, 0xe9, 0x03, 0x64, 0x05, 0x00, 0x08, 0x47, 0x98,
        0x3a, 0x48, 0x60, 0xea, 0x49, 0x60, 0xea, 0x33, 0x03, 0xf1, 0x01, 0x00, 0x00}},
      {"call id and status 0 are one zero byte each",
       [](CallStatusPayload*) {},
       {0x21, 0x00, 0x22, 0x00, 0x57, 0xe9, 0x03, 0xf1, 0x01, 0x00, 0x00}},
      {"answer with media data: the blob, then the platform code",
       [](CallStatusPayload* p) {
         // All four bytes are needed here, so the header is 0x81 and the value follows low byte
         // first: 04 03 02 01.
         p->call_id = 0x01020304;
         p->status = CALL_STATUS_ANSWERED;
         p->media = reinterpret_cast<const uint8_t*>(kMedia);
         // Three bytes still fit the short header, so 0x65 (tag 5, length 3) is followed directly
         // by the data, without a length byte.
         p->media_len = 3;
       },
       {0x81, 0x04, 0x03, 0x02, 0x01, 0x22, 0x05, 0x57, 0xe9, 0x03,
        0x65, 'a',  'b',  'c',  0x33, 0x03, 0xf1, 0x01, 0x00, 0x00}},
      {"info: tags 20 and 21 trimmed, no platform code",
       [](CallStatusPayload* p) {
         p->call_id = 9;
         p->status = CALL_STATUS_INFO;
         // Five significant bytes are one more than the short header can express, so a length byte
         // appears: 0xb4 0x05.
         p->info_value = 0x1122334455ull;
         // The value is 0x00030002. Only leading zero bytes are trimmed, so the zero in the middle
         // stays: 02 00 03.
         p->info_word = 2 | 3u << 16;
       },
       {0x21, 0x09, 0x22, 0x23, 0x57, 0xe9, 0x03, 0xb4, 0x05, 0x55, 0x44,
        0x33, 0x22, 0x11, 0x75, 0x02, 0x00, 0x03, 0xf1, 0x01, 0x00, 0x00}},
      {"ringing for a waiting call: internal flags dropped",
       [](CallStatusPayload* p) {
         p->call_id = 7;
         p->status = CALL_STATUS_RINGING;
         // Just CALL_FLAG_REPLAYED is internal here; the other two remain as the single byte 0x0c.
         p->flags = CALL_FLAG_OTHER_CALL | CALL_FLAG_NO_EARLY_MEDIA | CALL_FLAG_REPLAYED;
       },
       {0x21, 0x07, 0x22, 0x03, 0x57, 0xe9, 0x03, 0x24, 0x0c, 0x33, 0x03, 0xf1, 0x01, 0x00, 0x00}},
      {"reserved word and value, empty reserved blobs",
       [](CallStatusPayload* p) {
         p->call_id = 7;
         p->status = CALL_STATUS_MEDIA_DATA;
         p->reserved_word = 0x100;
         // Bit 32 is in the fifth byte, so the four zero bytes below it are written too: 0xb1 0x05
         // 00 00 00 00 01.
         p->reserved_value = 1ull << 32;
         // The lengths stay 0 while the pointers are set. That makes each blob a bare header, 0x10
         // for tag 16 and 0x12 for tag 18.
         p->reserved_blob_1 = reinterpret_cast<const uint8_t*>(kMedia);
         p->reserved_blob_2 = reinterpret_cast<const uint8_t*>(kMedia);
       },
       {0x21, 0x07, 0x22, 0x08, 0x57, 0xe9, 0x03, 0x43, 0x00, 0x01, 0xb1, 0x05,
        0x00, 0x00, 0x00, 0x00, 0x01, 0x10, 0x12, 0xf1, 0x01, 0x00, 0x00}},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    CallStatusPayload p = zeroed();
    c.fill(&p);
    EXPECT_EQ(c.bytes, encode(p));
  }
}

struct DecodeCase {
  const char* what;
  Bytes bytes;
  // Expected values after decoding. The lifetime is 60000 unless the payload has a non-zero item
  // 9; the other numbers are 0 when their item is missing, too long for the field or cut off.
  uint32_t call_id, status, flags, lifetime, sender_uid;
  uint64_t info_value;
};

// A damaged payload is not an error: decode() expects a return of 0 for each case. An over-long
// number leaves its field at 0 and reading goes on with the next item, while a cut item ends the
// reading and keeps what came before it.
TEST(CallStatusPayload, DecodesTheseBytes) {
  const DecodeCase cases[] = {
      {"the encoder's output",
       {0x21, 0x07, 0x22, 0x40, 0x57, 0xe9, 0x03, 0xf1, 0x01, 0x00, 0x00},
       7,
       64,
       0,
       60000,
       kOwnUid,
       0},
      {"item 1 of 5 bytes: call id 0", {0xa1, 0x05, 1, 2, 3, 4, 5, 0x22, 0x05, 0x00}, 0, 5, 0, 60000, 0, 0},
      {"item 1 of 4 bytes", {0x81, 1, 2, 3, 4, 0x00}, 0x04030201, 0, 0, 60000, 0, 0},
      {"request without item 9: lifetime 60000", {0x21, 0x07, 0x22, 0x01, 0x00}, 7, 1, 0, 60000, 0, 0},
      {"request with item 9", {0x21, 0x07, 0x22, 0x01, 0x49, 0x10, 0x27, 0x00}, 7, 1, 0, 10000, 0, 0},
      {"item 9 of 0: lifetime 60000", {0x29, 0x00, 0x00}, 0, 0, 0, 60000, 0, 0},
      {"stops at item 49", {0x21, 0x07, 0xf1, 0x01, 0x00, 0x22, 0x05, 0x00}, 7, 0, 0, 60000, 0, 0},
      {"stops at item 0", {0x21, 0x07, 0x00, 0x22, 0x05}, 7, 0, 0, 60000, 0, 0},
      {"no end item at all", {0x21, 0x07, 0x22, 0x05}, 7, 5, 0, 60000, 0, 0},
      {"unknown items skipped",
       {0x21, 0x07, 0x46, 0x01, 0x02, 0xe8, 0x01, 0x00, 0x22, 0x05, 0x00},
       7,
       5,
       0,
       60000,
       0,
       0},
      {"platform code skipped", {0x21, 0x07, 0x33, 0x03, 0x22, 0x01, 0x00}, 7, 1, 0, 60000, 0, 0},
      {"cut in the middle of an item", {0x21, 0x07, 0x44, 0x01}, 7, 0, 0, 60000, 0, 0},
      {"cut after a header byte", {0x21, 0x07, 0x22}, 7, 0, 0, 60000, 0, 0},
      {"cut in a length byte of the long form", {0x21, 0x07, 0xe5}, 7, 0, 0, 60000, 0, 0},
      {"empty payload", {}, 0, 0, 0, 60000, 0, 0},
      {"flags of 5 bytes stay 0", {0xa4, 0x05, 1, 0, 0, 0, 0, 0x22, 0x05}, 0, 5, 0, 60000, 0, 0},
      {"info value of 8 bytes", {0xb4, 0x08, 1, 2, 3, 4, 5, 6, 7, 8, 0x00}, 0, 0, 0, 60000, 0, 0x0807060504030201ull},
      {"info value of 9 bytes stays 0", {0xb4, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x00}, 0, 0, 0, 60000, 0, 0},
      {"a later item replaces an earlier one", {0x21, 0x07, 0x21, 0x08, 0x00}, 8, 0, 0, 60000, 0, 0},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The copy has exactly the size of the payload, so a read past the end leaves the allocation,
    // where a memory checker can notice it.
    HeapCopy in(c.bytes);
    CallStatusPayload p = decode(in);
    EXPECT_EQ(c.call_id, p.call_id);
    EXPECT_EQ(c.status, p.status);
    EXPECT_EQ(c.flags, p.flags);
    EXPECT_EQ(c.lifetime, p.request_lifetime_ms);
    EXPECT_EQ(c.sender_uid, p.sender_uid);
    EXPECT_EQ(c.info_value, p.info_value);
    // None of the cases holds a complete item 5, so the media fields have to be cleared from the
    // 0xAB fill.
    EXPECT_EQ(nullptr, p.media);
    EXPECT_EQ(0u, p.media_len);
  }
}

TEST(CallStatusPayload, NullOrNegativeInputDecodesAsEmpty) {
  CallStatusPayload p;
  memset(&p, 0xAB, sizeof p);
  // The length of 10 must not be believed when there is no buffer.
  EXPECT_EQ(0, callstatus_decode(engine(), &p, nullptr, 10));
  EXPECT_EQ(0u, p.call_id);
  EXPECT_EQ(60000u, p.request_lifetime_ms);
  // Well-formed bytes with call id 7; a result of 0 shows that they are not read under a negative
  // length.
  const uint8_t b[] = {0x21, 0x07};
  EXPECT_EQ(0, callstatus_decode(engine(), &p, b, -1));
  EXPECT_EQ(0u, p.call_id);
}

// ---- Round trips ----------------------------------------------------------------

TEST(CallStatusPayload, EveryFieldRoundTrips) {
  const std::string media(3000, 'm');  // larger than the encoder's base buffer
  // The sizes use different length forms: 14 bytes need one length byte, 300 bytes need two.
  const std::string blob1 = "first reserved", blob2(300, 'r');
  struct Case {
    const char* what;
    uint32_t u32;
    uint64_t u64;
  } values[] = {{"small", 1, 1}, {"middle", 0x123456, 0x123456789aull}, {"largest", 0xffffffffu, ~0ull}};
  for (const Case& v : values) {
    SCOPED_TRACE(v.what);
    CallStatusPayload p = zeroed();
    p.call_id = v.u32;
    p.status = v.u32;
    // The encoder drops the internal flags, so they are masked out here; with them the comparison
    // after decoding would fail for the largest value.
    p.flags = v.u32 & ~uint32_t(CALL_FLAGS_INTERNAL);
    p.ack_timeout_ms = v.u32;
    p.request_lifetime_ms = v.u32;
    p.answer_timeout_ms = v.u32;
    p.sender_uid = 5;  // not what is written: the engine's own uid is
    p.reserved_value = v.u64;
    p.info_value = v.u64;
    p.info_word = v.u64;
    p.reserved_word = v.u32;
    p.media = reinterpret_cast<const uint8_t*>(media.data());
    p.media_len = uint32_t(media.size());
    p.reserved_blob_1 = reinterpret_cast<const uint8_t*>(blob1.data());
    p.reserved_blob_1_len = uint32_t(blob1.size());
    p.reserved_blob_2 = reinterpret_cast<const uint8_t*>(blob2.data());
    p.reserved_blob_2_len = uint32_t(blob2.size());
    Bytes wire = encode(p);
    // Stays in scope until the blob checks below are done, since the decoded pointers refer to
    // this copy.
    HeapCopy in(wire);
    CallStatusPayload d = decode(in);
    EXPECT_EQ(p.call_id, d.call_id);
    EXPECT_EQ(p.status, d.status);
    EXPECT_EQ(p.flags, d.flags);
    EXPECT_EQ(p.ack_timeout_ms, d.ack_timeout_ms);
    EXPECT_EQ(p.request_lifetime_ms, d.request_lifetime_ms);
    EXPECT_EQ(p.answer_timeout_ms, d.answer_timeout_ms);
    EXPECT_EQ(kOwnUid, d.sender_uid);
    EXPECT_EQ(p.reserved_value, d.reserved_value);
    EXPECT_EQ(p.info_value, d.info_value);
    EXPECT_EQ(p.info_word, d.info_word);
    EXPECT_EQ(p.reserved_word, d.reserved_word);
    // The blobs point into the buffer they were decoded from.
    EXPECT_TRUE(inside(d.media, d.media_len, in));
    EXPECT_TRUE(inside(d.reserved_blob_1, d.reserved_blob_1_len, in));
    EXPECT_TRUE(inside(d.reserved_blob_2, d.reserved_blob_2_len, in));
    EXPECT_EQ(media, blob(d.media, d.media_len));
    EXPECT_EQ(blob1, blob(d.reserved_blob_1, d.reserved_blob_1_len));
    EXPECT_EQ(blob2, blob(d.reserved_blob_2, d.reserved_blob_2_len));
  }
}

TEST(CallStatusPayload, ZeroFieldsAndAbsentBlobsAreLeftOut) {
  CallStatusPayload p = zeroed();
  p.call_id = 7;
  // A status without a platform code, so that item does not show up in the expected tags.
  p.status = CALL_STATUS_MEDIA_DATA;
  p.media_len = 50;  // without a pointer: no media data
  Bytes wire = encode(p);
  EXPECT_EQ((std::vector<uint16_t>{CST_CALL_ID, CST_STATUS, CST_SENDER_UID, CST_MARKER, CST_END}), tags_of(wire));
  // An empty blob that is present is written and read back as present.
  p.media = reinterpret_cast<const uint8_t*>("");
  // Presence is decided by the pointer and not by the length: null with length 50 gives no item,
  // non-null with length 0 gives an empty one.
  p.media_len = 0;
  wire = encode(p);
  EXPECT_TRUE(has_tag(wire, CST_MEDIA));
  HeapCopy in(wire);
  CallStatusPayload d = decode(in);
  // The pointer is the only thing that tells an empty blob from a missing one after decoding.
  EXPECT_NE(nullptr, d.media);
  EXPECT_EQ(0u, d.media_len);
}

// ---- Platform code and internal flags -------------------------------------------

TEST(CallStatusPayload, PlatformCodeOnlyForRequestRingingAndAnswerAndNeverDecoded) {
  // Covers all statuses below 128, named or not, so a new status that should carry the platform
  // code has to be added to the condition below.
  for (uint32_t status = 0; status < 128; status++) {
    SCOPED_TRACE(status);
    CallStatusPayload p = zeroed();
    p.call_id = 7;
    p.status = status;
    p.info_value = 1;
    Bytes wire = encode(p);
    const bool expected = status == CALL_STATUS_REQUEST || status == CALL_STATUS_RINGING ||
                          status == CALL_STATUS_ANSWERED;
    uint32_t len = 0;
    const uint8_t* value = nullptr;
    const int found = tlv_find(wire.data(), uint32_t(wire.size()), CST_PLATFORM, &len, &value);
    // A fatal check, because value stays null when the item is not found and is dereferenced
    // below.
    ASSERT_EQ(expected ? 0 : -1, found);
    if (!expected) continue;
    EXPECT_EQ(1u, len);
    EXPECT_EQ(kPlatform, value[0]);
    // With and without the platform item, the record read is the same.
    Bytes without = wire;
    // tlv_remove edits the buffer in place and returns the new length, so the vector is cut to
    // that size.
    without.resize(size_t(tlv_remove(without.data(), uint32_t(without.size()), CST_PLATFORM)));
    HeapCopy a(wire), b(without);
    CallStatusPayload da = decode(a), db = decode(b);
    // Comparing the raw records works because no blob is set. Blob pointers would refer to two
    // different copies and differ even for equal content.
    EXPECT_EQ(0, memcmp(&da, &db, sizeof da));
  }
}

TEST(CallStatusPayload, InternalFlagsAreNeverEncoded) {
  // Each internal flag alone, then the combined mask.
  const uint32_t internal[] = {CALL_FLAG_REPLAYED, CALL_FLAG_ANSWER_NOW, CALL_FLAG_PROXY, CALL_FLAGS_INTERNAL};
  for (uint32_t bits : internal) {
    SCOPED_TRACE(bits);
    CallStatusPayload p = zeroed();
    p.call_id = 7;
    p.status = CALL_STATUS_REQUEST;
    p.flags = bits;
    // With the internal bits removed the flags are 0, and a zero field is left out, so the whole
    // item is missing.
    EXPECT_FALSE(has_tag(encode(p), CST_FLAGS));  // nothing else was set
    // Mixed with ordinary flags, the item is written but holds only the ordinary ones.
    p.flags = bits | CALL_FLAG_VIDEO | CALL_FLAG_AUDIO;
    Bytes wire = encode(p);
    HeapCopy in(wire);
    EXPECT_EQ(uint32_t(CALL_FLAG_VIDEO | CALL_FLAG_AUDIO), decode(in).flags);
  }
}

// ---- Hostile payloads ------------------------------------------------------------

// Every prefix of a full payload, each read from an exact-size heap copy:
// every field read is the full payload's (or still empty), and the blobs lie
// inside the copy.
TEST(CallStatusPayload, EveryPrefixReadsOnlyWhatIsThere) {
  const std::string media(200, 'm');
  CallStatusPayload p = zeroed();
  p.call_id = 0x01020304;
  p.status = CALL_STATUS_ANSWERED;
  p.flags = CALL_FLAG_TURN_VALID | CALL_FLAG_AUDIO;
  p.reserved_word = 3;
  p.ack_timeout_ms = 15000;
  p.answer_timeout_ms = 60000;
  // Chosen to differ from the default of 60000, so that a lifetime read from the payload can be
  // told from one filled in.
  p.request_lifetime_ms = 30000;
  p.reserved_value = 17;
  p.info_value = 20;
  p.info_word = 21;
  p.media = reinterpret_cast<const uint8_t*>(media.data());
  p.media_len = uint32_t(media.size());
  // The three blobs share their bytes and differ in length (200, 5 and 7).
  p.reserved_blob_1 = p.media;
  p.reserved_blob_1_len = 5;
  p.reserved_blob_2 = p.media;
  p.reserved_blob_2_len = 7;
  const Bytes wire = encode(p);
  HeapCopy whole(wire);
  const CallStatusPayload full = decode(whole);
  // Runs from the empty payload up to and including the complete one.
  for (size_t n = 0; n <= wire.size(); n++) {
    SCOPED_TRACE(n);
    HeapCopy in(Bytes(wire.begin(), wire.begin() + long(n)));
    CallStatusPayload d = decode(in);
    const uint32_t u32[][2] = {{d.call_id, full.call_id},
                               {d.status, full.status},
                               {d.flags, full.flags},
                               {d.reserved_word, full.reserved_word},
                               {d.ack_timeout_ms, full.ack_timeout_ms},
                               {d.answer_timeout_ms, full.answer_timeout_ms},
                               {d.sender_uid, full.sender_uid}};
    // A number is read whole or not at all. The call id is sent as 81 04 03 02 01; a cut after 04
    // 03 has to give 0, not a value made of two bytes.
    for (auto& f : u32) EXPECT_TRUE(f[0] == 0 || f[0] == f[1]);
    // Checked apart from the others because a missing lifetime reads as 60000 and not as 0.
    EXPECT_TRUE(d.request_lifetime_ms == 60000 || d.request_lifetime_ms == full.request_lifetime_ms);
    const uint64_t u64[][2] = {
        {d.reserved_value, full.reserved_value}, {d.info_value, full.info_value}, {d.info_word, full.info_word}};
    for (auto& f : u64) EXPECT_TRUE(f[0] == 0 || f[0] == f[1]);
    EXPECT_TRUE(inside(d.media, d.media_len, in));
    EXPECT_TRUE(inside(d.reserved_blob_1, d.reserved_blob_1_len, in));
    EXPECT_TRUE(inside(d.reserved_blob_2, d.reserved_blob_2_len, in));
    if (d.media) {
      // A cut blob is dropped and not shortened, so media data that is present has all 200 bytes.
      EXPECT_EQ(media, blob(d.media, d.media_len));
    }
  }
}

TEST(CallStatusPayload, BlobLongerThanThePayloadIsNotRead) {
  // Media items whose length runs past the end, in each length form.
  const Bytes cases[] = {
      {0x21, 0x07, 0xa5, 0x10, 'a', 'b'},                // 1 length byte
      {0x21, 0x07, 0xc5, 0x00, 0x01, 'a'},               // 2 length bytes
      {0x21, 0x07, 0xe5, 0xc0, 0xff, 0xff, 0xff, 0x7f},  // long form, 4 length bytes
  };
  // The claimed lengths are 16, 256 and 0x7fffffff, with 2, 1 and 0 bytes left. The last is the
  // largest signed 32-bit value, so a bounds check that adds an offset to it in int would
  // overflow.
  for (const Bytes& b : cases) {
    HeapCopy in(b);
    CallStatusPayload d = decode(in);
    // The item before the bad one is kept.
    EXPECT_EQ(7u, d.call_id);
    EXPECT_EQ(nullptr, d.media);
    EXPECT_EQ(0u, d.media_len);
  }
}

// ---- The clear-text summary between two engines ------------------------------------

struct SummaryPair {
  // Declared before the peers, so it is destroyed after them.
  qf::Network net;
  qf::Peer a, b;
  // Starts the service and brings both peers online with the given protection level, which is set
  // before they connect. False means the set-up failed and the pair is not usable.
  bool up(int level) {
    net.config.send_delay_units = 0;
    if (!net.start()) return false;
    if (!a.make(&net, 1001, "alice") || !b.make(&net, 1002, "bob")) return false;
    a.e->e2e_set_level(level, 0);
    b.e->e2e_set_level(level, 0);
    return a.online() && b.online();
  }
  // Alice's first message and the key exchange that follows it.
  bool protect() {
    MessageParams m = qf::plain_message(1);
    if (a.e->message(&m, "bob", "hello bob", 9) != 0) return false;
    // Both directions have to be active; one side can get there before the other.
    return qf::wait_until(
        [&] {
          return a.e->e2e_get_peer_status("bob") == E2E_STATUS_ACTIVE &&
                 b.e->e2e_get_peer_status("alice") == E2E_STATUS_ACTIVE;
        },
        30000);  // announcements, requests and replies both ways, each with key work
  }
  // What a call message would do after the summary: one more message, which
  // wakes the worker; it arrives after everything queued before it.
  bool follow_up(uint32_t id) {
    // Each call needs its own id, because the text built from it ("after 2") is what the wait
    // looks for. Id 1 is used by protect().
    MessageParams m = qf::plain_message(id);
    const std::string text = "after " + std::to_string(id);
    if (a.e->message(&m, "bob", text.data(), int32_t(text.size())) != 0) return false;
    return qf::wait_until(
        [&] {
          for (const qf::Seen& s : b.listener.all_messages())
            if (s.data == text) return true;
          return false;
        },
        10000);
  }
  // Reads the service's records, not Bob's listener, so the tests see a summary as it was sent:
  // flags, expiry and raw payload.
  std::vector<TsMessage> summaries() {
    std::vector<TsMessage> out;
    for (const TsRecord& r : test_service_records(&net.service))
      if (r.from_uid == a.uid && r.msg.channel == CALLSTATUS_SUMMARY_CHANNEL && r.msg.type == CALLSTATUS_SUMMARY_TYPE)
        out.push_back(r.msg);
    return out;
  }
};

CallStatusPayload full_request() {
  // Static because the returned record points to it.
  static const char kMedia[] = "offer: media data";
  CallStatusPayload p = zeroed();
  p.call_id = 0x4321;
  p.status = CALL_STATUS_REQUEST;
  // CALL_FLAG_REPLAYED is internal and is included to show that the summary drops it.
  p.flags = CALL_FLAG_TURN_VALID | CALL_FLAG_NO_EARLY_MEDIA | CALL_FLAG_VIDEO | CALL_FLAG_AUDIO | CALL_FLAG_REPLAYED;
  p.reserved_word = 9;
  // The time-outs, reserved value, media data and first reserved blob are set so that their
  // absence from the summary means something.
  p.ack_timeout_ms = 15000;
  p.answer_timeout_ms = 60000;
  p.request_lifetime_ms = 60000;
  p.reserved_value = 0x77;
  p.info_value = 0x1234;
  p.info_word = 0x50006;
  p.media = reinterpret_cast<const uint8_t*>(kMedia);
  p.media_len = sizeof kMedia - 1;
  p.reserved_blob_1 = p.media;
  p.reserved_blob_1_len = 4;
  return p;
}

TEST(CallStatusSummary, NothingSentWithoutProtection) {
  SummaryPair pair;
  ASSERT_TRUE(pair.up(0));
  CallStatusPayload p = full_request();
  EXPECT_EQ(-1, send_callstatus_summary(pair.a.e, &p, "bob"));
  // Once Bob has this message, anything queued earlier has reached the service, so an empty list
  // really means that nothing was sent.
  ASSERT_TRUE(pair.follow_up(2));
  EXPECT_TRUE(pair.summaries().empty());
}

TEST(CallStatusSummary, SentInClearOnlyWhileProtectionIsActive) {
  SummaryPair pair;
  ASSERT_TRUE(pair.up(1));
  CallStatusPayload p = full_request();
  // Before the key exchange: protection is not active yet.
  EXPECT_EQ(-1, send_callstatus_summary(pair.a.e, &p, "bob"));
  EXPECT_EQ(-1, send_callstatus_summary(pair.a.e, &p, "carol"));  // a peer never met
  EXPECT_EQ(-1, send_callstatus_summary(pair.a.e, &p, nullptr));
  ASSERT_TRUE(pair.protect());
  // Pushes out whatever the refused calls might have queued before the list is checked.
  ASSERT_TRUE(pair.follow_up(2));
  EXPECT_TRUE(pair.summaries().empty());

  EXPECT_EQ(0, send_callstatus_summary(pair.a.e, &p, "bob"));
  // Sent after the request, so it is the second summary below.
  CallStatusPayload hangup = zeroed();
  hangup.call_id = 0x4321;
  hangup.status = CALL_STATUS_HUNG_UP;
  EXPECT_EQ(0, send_callstatus_summary(pair.a.e, &hangup, "bob"));
  ASSERT_TRUE(pair.follow_up(3));
  // The follow-up went protected; the summaries in clear text.
  for (const TsRecord& r : test_service_records(&pair.net.service))
    if (r.from_uid == pair.a.uid && r.msg.id == 3) {
      EXPECT_TRUE(r.msg.flags & MSG_FLAG_ENCRYPTED);
    }
  std::vector<TsMessage> seen = pair.summaries();
  // Fatal, because both entries are indexed below.
  ASSERT_EQ(2u, seen.size());
  for (const TsMessage& m : seen) {
    EXPECT_FALSE(m.flags & MSG_FLAG_ENCRYPTED);
    EXPECT_TRUE(m.flags & MSG_FLAG_SYSTEM);
    EXPECT_TRUE(m.e2e.empty());
    EXPECT_EQ(int32_t(CALLSTATUS_SUMMARY_EXPIRY_S), m.expiry);
    // The recipient may be recorded by name or by uid; either one identifies Bob.
    EXPECT_TRUE(m.address == "bob" || m.uid == pair.b.uid);
  }
  // Only the summary's items: no sender uid, time-outs or media data.
  TsItems request, end;
  ASSERT_EQ(0, ts_items_decode(seen[0].data.data(), seen[0].data.size(), &request));
  std::vector<uint16_t> tags;
  for (const TsItem& i : request) tags.push_back(i.tag);
  // Exact list and order. The item 49 that a full payload carries before its end is not part of a
  // summary.
  EXPECT_EQ((std::vector<uint16_t>{CST_CALL_ID, CST_STATUS, CST_RESERVED_WORD, CST_FLAGS, CST_PLATFORM, CST_INFO_VALUE,
                                   CST_INFO_WORD, CST_END}),
            tags);
  uint64_t v = 0;
  EXPECT_EQ(0, ts_items_uint(request, CST_CALL_ID, &v));
  EXPECT_EQ(0x4321u, v);
  EXPECT_EQ(0, ts_items_uint(request, CST_FLAGS, &v));
  // The flags of full_request() without CALL_FLAG_REPLAYED.
  EXPECT_EQ(uint64_t(CALL_FLAG_TURN_VALID | CALL_FLAG_NO_EARLY_MEDIA | CALL_FLAG_VIDEO | CALL_FLAG_AUDIO), v);
  EXPECT_EQ(0, ts_items_uint(request, CST_PLATFORM, &v));
  EXPECT_EQ(uint64_t(pair.a.e->platform), v);
  EXPECT_EQ(0, ts_items_uint(request, CST_INFO_WORD, &v));
  EXPECT_EQ(0x50006u, v);
  // The hang-up: call id, status and the end item.
  ASSERT_EQ(0, ts_items_decode(seen[1].data.data(), seen[1].data.size(), &end));
  // A hang-up carries no platform code, and its remaining fields are zero and left out, so three
  // items remain.
  ASSERT_EQ(3u, end.size());
  EXPECT_EQ(CST_CALL_ID, end[0].tag);
  EXPECT_EQ(CST_STATUS, end[1].tag);
  EXPECT_EQ(Bytes{uint8_t(CALL_STATUS_HUNG_UP)}, end[1].value);
  EXPECT_EQ(CST_END, end[2].tag);
}

}  // namespace
