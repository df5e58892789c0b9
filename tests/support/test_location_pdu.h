// Location PDUs as the loopback service reads and writes them: the compact
// TLV record carried as the data of a system message (flag 0x400) of type 63,
// coded here on the service's side, apart from the client's codec.
//
//   TsPdu pdu;
//   pdu.type = TS_PDU_OWN_UPDATE;
//   ts_geo_pack(48.0, 11.5, &pdu.lat, &pdu.lon);
//   std::vector<uint8_t> bytes;
//   ts_pdu_encode(&pdu, &bytes);            // ... 22 00
//   TsPdu back;
//   ASSERT_EQ(TS_PDU_END, ts_pdu_decode(bytes.data(), bytes.size(), &back));
//
// Wire form: TLV items, each field only when non-zero (a list or text only
// when not empty), in the order 3, 4, 5, 9, 6, 7, 8, 53, 54, 52, 10, 22, 23,
// 21, 51, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, then the end item: tag 2
// with the one-byte value 0. Integers are little-endian without high-order
// zero bytes (at least one byte stays); the exclude list holds each id as 4
// little-endian bytes. Type 32 alone is 23 20 22 00.
//
// Packed positions: latitude unit = truncate((latitude + 90) x 23860800),
// longitude unit = truncate((longitude + 180) x 11930400). A position outside
// +-90 / +-180, or with both coordinates in [0, 0.01), is invalid and packs
// to 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum : uint16_t {
  TS_MSG_TYPE_LOCATION = 63,   // message type (tag 11) of a location PDU
  TS_MSG_FLAG_SYSTEM = 0x400,  // message flag (tag 9) of a system message
};

// PDU types (tag 3).
enum : uint8_t {
  TS_PDU_OWN_UPDATE = 1,  // client -> service
  TS_PDU_QUERY = 2,       // peer -> peer or group
  TS_PDU_NEARBY = 3,      // client -> service: search; service -> client: results
  TS_PDU_SHARE = 4,       // peer -> peer or group
  TS_PDU_REQUEST = 5,     // a location request (from a peer or the service)
  TS_PDU_UNSUBSCRIBE = 6,
  TS_PDU_TYPE_7 = 7,
  TS_PDU_WINDOW = 8,  // service -> client: location window
  TS_PDU_CANCEL = 9,  // cancels the subscription to its peer
  TS_PDU_OFF = 32,    // client -> service: location service switched off
  TS_PDU_HOLD = 50,   // service -> client: hold samples for the duration
};

// PDU item tags.
enum : uint16_t {
  TS_PDU_TAG_END = 2,
  TS_PDU_TAG_TYPE = 3,
  TS_PDU_TAG_ID = 4,
  TS_PDU_TAG_SEARCH_ID = 5,
  TS_PDU_TAG_GROUPID = 6,
  TS_PDU_TAG_UID = 7,
  TS_PDU_TAG_ADDRESS = 8,
  TS_PDU_TAG_FLAGS = 9,
  TS_PDU_TAG_EXPIRY = 10,
  TS_PDU_TAG_LAT = 11,
  TS_PDU_TAG_LON = 12,
  TS_PDU_TAG_ACCURACY = 13,
  TS_PDU_TAG_AGE = 14,
  TS_PDU_TAG_POINT_LAT = 15,
  TS_PDU_TAG_POINT_LON = 16,
  TS_PDU_TAG_DISTANCE = 17,
  TS_PDU_TAG_BOX_LAT = 18,
  TS_PDU_TAG_BOX_LON = 19,
  TS_PDU_TAG_BOX_DISTANCE = 20,
  TS_PDU_TAG_VISIBILITY = 21,
  TS_PDU_TAG_EXTRA_DISTANCE = 22,
  TS_PDU_TAG_SPEED = 23,
  TS_PDU_TAG_ANSWER = 51,
  TS_PDU_TAG_DURATION = 52,
  TS_PDU_TAG_EXCLUDE = 53,
  TS_PDU_TAG_RESULTS = 54,
};

// Results of ts_pdu_decode.
enum {
  TS_PDU_END = 2,      // the end item was reached
  TS_PDU_CUT = -1,     // an item cut short
  TS_PDU_NO_END = -2,  // the data ended without an end item
};

// One PDU, all fields zero unless set (tags in brackets).
struct TsPdu {
  uint8_t type = 0;               // [3]
  uint64_t id = 0;                // [4] query id
  uint32_t search_id = 0;         // [5]
  uint32_t flags = 0;             // [9]
  uint32_t groupid = 0;           // [6]
  uint32_t uid = 0;               // [7]
  std::string address;            // [8] bytes as they came (a zero kept)
  std::vector<uint32_t> exclude;  // [53] ids already received
  std::vector<uint8_t> results;   // [54] a profile list
  uint32_t duration = 0;          // [52] seconds
  uint32_t expiry = 0;            // [10] seconds
  uint32_t extra_distance = 0;    // [22]
  uint32_t speed = 0;             // [23] km/h
  uint16_t visibility = 0;        // [21]
  uint16_t answer = 0;            // [51] non-zero in the service's answers
  uint32_t lat = 0, lon = 0;      // [11], [12] packed position
  uint32_t accuracy = 0;          // [13] metres (or a distance)
  uint32_t age = 0;               // [14] seconds
  uint32_t point_lat = 0;         // [15] packed second position
  uint32_t point_lon = 0;         // [16]
  uint32_t distance = 0;          // [17] metres
  uint32_t box_lat = 0;           // [18] search box latitude delta
  uint32_t box_lon = 0;           // [19] longitude delta
  uint32_t box_distance = 0;      // [20] metres
};

// Ways to spoil an encoded PDU, for tests of the client's decoder.
struct TsPduDamage {
  std::vector<uint8_t> extra;  // bytes written before the end item, as given
  int no_end = 0;              // leave out the end item
  uint32_t cut = 0;            // drop this many bytes from the end
};

// Packs a position: 0 with both units, -1 (both 0) when it is invalid.
int ts_geo_pack(double lat, double lon, uint32_t* lat_unit, uint32_t* lon_unit);
double ts_geo_unpack_lat(uint32_t unit);
double ts_geo_unpack_lon(uint32_t unit);

// Appends the wire form of the fields that are set, then the end item.
void ts_pdu_encode(const TsPdu* pdu, std::vector<uint8_t>* out);
// The same, spoiled as damage says.
void ts_pdu_encode_damaged(const TsPdu* pdu, const TsPduDamage* damage, std::vector<uint8_t>* out);
// Clears *out, then reads items up to the end item: TS_PDU_END, TS_PDU_CUT or
// TS_PDU_NO_END (fields read before stay set), or len itself when it is 0.
// A numeric item longer than its field leaves the field 0; items after the
// end item and unknown tags are skipped.
int ts_pdu_decode(const uint8_t* data, size_t len, TsPdu* out);
