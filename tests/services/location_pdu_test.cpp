// The location PDU codec: packed positions, exact bytes, records that round-
// trip, damaged and over-long items, and items that do not fit the buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/geo.h"
#include "services/location.h"

namespace {

// Encodes into a buffer of size bytes and trims it to the length reported in out. Expecting 0 here
// means an item left out for lack of room is not an error to the encoder, and the data check shows
// that the result lies in the caller's buffer. EXPECT is used because ASSERT cannot return from a
// function with a value.
std::vector<uint8_t> encode(const LocationPdu& p, uint32_t size = LOCATION_PDU_MAX) {
  std::vector<uint8_t> buf(size);
  Blob out;
  EXPECT_EQ(0, location_pdu_encode(&p, &out, buf.data(), size));
  EXPECT_EQ(out.data, buf.data());
  buf.resize(out.len);
  return buf;
}

// Starting from zero matters because a zero field produces no item, so a test sees only the items
// it sets.
LocationPdu zero() {
  LocationPdu p;
  memset(&p, 0, sizeof p);
  return p;
}

// The blob borrows the string's bytes, so the string must outlive every use of the record; passing
// a temporary would leave a dangling pointer.
Blob view(const std::string& s) { return Blob{0, (uint32_t)s.size(), (uint8_t*)s.data()}; }

// Copies by length, not up to a terminator, so ids that contain zero bytes compare in full.
std::string text(const Blob& b) { return std::string(reinterpret_cast<const char*>(b.data), b.len); }

// Compares field by field, since a memcmp would also compare blob pointers, and after decoding
// those point into the encoded bytes instead of the original strings. A field added to LocationPdu
// needs a line here to be covered.
void expect_same(const LocationPdu& a, const LocationPdu& b) {
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.latitude, b.latitude);
  EXPECT_EQ(a.longitude, b.longitude);
  EXPECT_EQ(a.accuracy, b.accuracy);
  EXPECT_EQ(a.age, b.age);
  EXPECT_EQ(a.point_latitude, b.point_latitude);
  EXPECT_EQ(a.point_longitude, b.point_longitude);
  EXPECT_EQ(a.distance, b.distance);
  EXPECT_EQ(a.box_lat_delta, b.box_lat_delta);
  EXPECT_EQ(a.box_lon_delta, b.box_lon_delta);
  EXPECT_EQ(a.box_distance, b.box_distance);
  EXPECT_EQ(text(a.address), text(b.address));
  EXPECT_EQ(text(a.exclude), text(b.exclude));
  EXPECT_EQ(text(a.results), text(b.results));
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.search_id, b.search_id);
  EXPECT_EQ(a.group_id, b.group_id);
  EXPECT_EQ(a.uid, b.uid);
  EXPECT_EQ(a.flags, b.flags);
  EXPECT_EQ(a.duration, b.duration);
  EXPECT_EQ(a.expiry, b.expiry);
  EXPECT_EQ(a.extra_distance, b.extra_distance);
  EXPECT_EQ(a.speed, b.speed);
  EXPECT_EQ(a.visibility, b.visibility);
  EXPECT_EQ(a.answer, b.answer);
}

TEST(LocationPdu, PackedUnits) {
  GeoPair p;
  // The values correspond to (48 + 90) * 23860800 and (11.5 + 180) * 11930400, so both are offset
  // to stay non-negative and a latitude degree has twice as many units as a longitude degree.
  EXPECT_NE(0u, geo_pack(&p, 48.0, 11.5));
  EXPECT_EQ(3292790400u, p.lat);
  EXPECT_EQ(2284671600u, p.lon);
}

TEST(LocationPdu, ExactBytes) {
  struct Case {
    const char* name;
    LocationPdu pdu;
    std::vector<uint8_t> bytes;
  };
  LocationPdu off = zero();
  off.type = LOCATION_PDU_OFF;
  // Items in wire order whatever the field order: type, id, flags, uid,
  // address, duration, visibility, latitude, distance; 8-byte id trimmed.
  LocationPdu mixed = zero();
  std::string bob = "bob";
  mixed.type = 4;
  mixed.distance = 0x123;
  mixed.latitude = 3292790400u;
  mixed.visibility = 2;
  mixed.duration = 600;
  mixed.address = view(bob);
  mixed.uid = 1002;
  mixed.flags = LOCATION_FLAG_SHARE;
  mixed.id = 0x0102030405ull;
  // The low five bits of an item's first byte hold the tag and the top three a length code. Codes
  // up to 4 are the length itself: 0x47 is tag 7 with 2 bytes. Code 5 puts the length in the next
  // byte, as in 0xA4 0x05. Code 7 adds a byte of higher tag bits before the length: 0xF4 0x01
  // gives 20 + 32 = 52. Numbers are little-endian without their leading zero bytes, so 600 is 0x58
  // 0x02.
  std::vector<Case> cases = {
      {"type 32 alone", off, {0x23, 0x20, 0x22, 0x00}},
      {"empty record: the end item", zero(), {0x22, 0x00}},
      {"wire order", mixed, {0x23, 0x04,                                // 3 type
                             0xA4, 0x05, 0x05, 0x04, 0x03, 0x02, 0x01,  // 4 id, 5 bytes
                             0x29, 0x20,                                // 9 flags
                             0x47, 0xEA, 0x03,                          // 7 uid
                             0x68, 'b',  'o',  'b',                     // 8 address
                             0xF4, 0x01, 0x02, 0x58, 0x02,              // 52 duration (long form)
                             0x35, 0x02,                                // 21 visibility
                             0x8B, 0x80, 0xFE, 0x43, 0xC4,              // 11 latitude
                             0x51, 0x23, 0x01,                          // 17 distance
                             0x22, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.bytes, encode(c.pdu));
  }
  Blob out;
  uint8_t buf[8];
  // A null record is refused with -1, even though the buffer has room.
  EXPECT_EQ(-1, location_pdu_encode(nullptr, &out, buf, sizeof buf));
}

TEST(LocationPdu, RecordsRoundTrip) {
  // The explicit length keeps the zero bytes in ids; without it the string would stop after the
  // first byte.
  std::string address = "alice@example", ids("\x01\x00\x00\x00\x02\x00\x00\x00", 8), list = "profiles...";
  std::vector<LocationPdu> records;
  LocationPdu update = zero();
  update.type = LOCATION_PDU_UPDATE;
  // The records mix extreme values, such as all bits set, with small ones, so a field stored or
  // read too narrowly shows up as a difference.
  update.visibility = 0xFFFF;
  update.box_lat_delta = 1;
  update.box_lon_delta = 0xFFFFFFFFu;
  update.box_distance = 5000;
  update.latitude = 3292790400u;
  update.longitude = 2284671600u;
  update.accuracy = 12;
  update.point_latitude = 3292790401u;
  update.point_longitude = 2284671599u;
  update.distance = LOCATION_DISTANCE_UNKNOWN;
  update.age = 86400;
  update.flags = LOCATION_FLAG_NO_CHANGE | LOCATION_FLAG_MANUAL;
  update.duration = 3600;
  update.extra_distance = 250;
  update.speed = 90;
  records.push_back(update);
  LocationPdu search = zero();
  search.type = LOCATION_PDU_NEARBY;
  search.search_id = 0x80000000u;
  search.id = 0xFFFFFFFFFFFFFFFFull;
  search.expiry = 60;
  search.exclude = view(ids);
  search.results = view(list);
  records.push_back(search);
  LocationPdu answer = zero();
  answer.type = LOCATION_PDU_QUERY;
  // Needs two bytes, so an answer cut to one byte would come back as 1.
  answer.answer = 0x101;
  answer.address = view(address);
  answer.group_id = 77;
  answer.uid = 1;
  records.push_back(answer);
  records.push_back(zero());
  for (const LocationPdu& p : records) {
    SCOPED_TRACE((int)p.type);
    std::vector<uint8_t> bytes = encode(p);
    LocationPdu back;
    // The decoder returns 2 when it reaches the end item. The blobs in back point into bytes,
    // which therefore has to live until the comparison is done.
    ASSERT_EQ(2, location_pdu_decode(bytes.data(), (int32_t)bytes.size(), &back));
    expect_same(p, back);
  }
}

TEST(LocationPdu, DamagedAndOverLongItems) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int result;
    uint8_t type;
    uint64_t id;
    uint16_t visibility;
  };
  // A missing end item gives -2 and an item that runs past the data gives -1, yet the type read
  // before the damage is kept. A number too long for its field is skipped and decoding goes on:
  // the three-byte visibility stays 0 while the type after it is read as 1.
  std::vector<Case> cases = {
      {"no end item", {0x23, 0x05}, -2, 5, 0, 0},
      {"item cut short", {0x23, 0x05, 0xA4, 0x05, 0x01, 0x02}, -1, 5, 0, 0},
      {"length byte missing", {0x23, 0x05, 0xA4 | 0x20}, -1, 5, 0, 0},
      {"type longer than a byte", {0x43, 0x05, 0x00, 0x22, 0x00}, 2, 0, 0, 0},
      {"id of nine bytes", {0xA4, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x22, 0x00}, 2, 0, 0, 0},
      {"visibility of three bytes", {0x75, 1, 2, 3, 0x23, 0x01, 0x22, 0x00}, 2, 1, 0, 0},
      {"unknown tag skipped", {0x3F, 0x09, 0x23, 0x02, 0x22, 0x00}, 2, 2, 0, 0},
      {"items after the end item are not read", {0x22, 0x00, 0x23, 0x07}, 2, 0, 0, 0},
      {"zero-length id", {0x04, 0x35, 0x07, 0x22, 0x00}, 2, 0, 0, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocationPdu p;
    // The fill pattern proves that the decoder clears the record itself, since fields without an
    // item are expected to be 0.
    memset(&p, 0xAB, sizeof p);
    EXPECT_EQ(c.result, location_pdu_decode(c.bytes.data(), (int32_t)c.bytes.size(), &p));
    EXPECT_EQ(c.type, p.type);
    EXPECT_EQ(c.id, p.id);
    EXPECT_EQ(c.visibility, p.visibility);
  }
  LocationPdu p;
  uint8_t one = 0;
  // A length of zero or less comes back as the result, and the record is still cleared.
  EXPECT_EQ(0, location_pdu_decode(&one, 0, &p));
  EXPECT_EQ(-5, location_pdu_decode(&one, -5, &p));
  EXPECT_EQ(0, p.type);
}

TEST(LocationPdu, ItemThatDoesNotFitIsLeftOut) {
  // The text alone is as long as the largest PDU, so no room remains for its header.
  std::string big(LOCATION_PDU_MAX, 'r'), small = "alice";
  LocationPdu p = zero();
  p.type = LOCATION_PDU_NEARBY;
  p.address = view(small);
  p.results = view(big);  // cannot fit: left out
  p.duration = 30;
  p.latitude = 3292790400u;
  p.box_distance = 700;
  std::vector<uint8_t> bytes = encode(p);
  // The other items must survive, which shows that the encoder skips just the oversized one
  // instead of stopping there.
  LocationPdu back;
  ASSERT_EQ(2, location_pdu_decode(bytes.data(), (int32_t)bytes.size(), &back));
  EXPECT_EQ(0u, back.results.len);
  EXPECT_EQ("alice", text(back.address));
  EXPECT_EQ(30u, back.duration);
  EXPECT_EQ(3292790400u, back.latitude);
  EXPECT_EQ(700u, back.box_distance);

  // A buffer filled to its last bytes still ends with the end item.
  std::string fits(LOCATION_PDU_MAX - 2 - 4 - 2, 'x');  // type, blob header, end
  p = zero();
  p.type = 3;
  p.results = view(fits);
  p.speed = 9;  // no room left: dropped
  bytes = encode(p);
  // The sizes add up exactly: 2 for the type, 4 for the blob header, the text, and 2 for the end
  // item. Speed must not take the end item's place, or the decoder would return -2.
  ASSERT_EQ((size_t)LOCATION_PDU_MAX, bytes.size());
  EXPECT_EQ(0x22, bytes[bytes.size() - 2]);
  ASSERT_EQ(2, location_pdu_decode(bytes.data(), (int32_t)bytes.size(), &back));
  EXPECT_EQ(fits.size(), back.results.len);
  EXPECT_EQ(0u, back.speed);
}

}  // namespace
