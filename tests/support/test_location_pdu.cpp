/*
 * Writes and reads location PDUs as a flat run of TLV items closed by an end item, and converts
 * between degrees and the 32-bit units used for coordinates. Encoding appends to the caller's
 * buffer field by field through put_item; decoding walks the items and hands each to take_item,
 * which stores it by tag. A variant of the encoder produces deliberately broken PDUs by adding
 * bytes, leaving out the end item or cutting the tail.
 */
#include "support/test_location_pdu.h"

#include "runtime/tlv.h"

namespace {

// Units per degree, chosen so that the full range fits 32 bits: 180 * 23860800 and 360 * 11930400
// both give 4294944000, just below 2^32 = 4294967296.
const double kLatUnits = 23860800.0;
const double kLonUnits = 11930400.0;

// Grows the buffer by the largest possible item, encodes in place and shrinks it to the bytes
// used. When tlv_encode answers 0 or less, out ends at its old size, so the item is left out
// without a sign to the caller.
void put_item(std::vector<uint8_t>* out, uint16_t tag, const void* value, uint32_t len, int trim) {
  size_t old = out->size();
  out->resize(old + len + TLV_MAX_HEADER);
  int n = tlv_encode(out->data() + old, len + TLV_MAX_HEADER, tag, len, value, trim, 0);
  out->resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
}

// An integer field, when non-zero.
void put_uint(std::vector<uint8_t>* out, uint16_t tag, uint64_t value) {
  if (!value) return;
  uint8_t bytes[8];
  for (int i = 0; i < 8; i++) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  // Trimming is essential here: all 8 bytes are passed whatever the field's width, and field()
  // reads an item longer than its field as 0.
  put_item(out, tag, bytes, 8, 1);
}

void put_bytes(std::vector<uint8_t>* out, uint16_t tag, const void* data, size_t len) {
  if (len) put_item(out, tag, data, static_cast<uint32_t>(len), 0);
}

// Packs each id as four little-endian bytes, untrimmed so that take_exclude can split by position:
// ids 1 and 2 become 01 00 00 00 02 00 00 00. An empty list writes no item.
void put_exclude(std::vector<uint8_t>* out, const std::vector<uint32_t>& ids) {
  std::vector<uint8_t> bytes;
  for (uint32_t id : ids) {
    for (int i = 0; i < 4; i++) bytes.push_back(static_cast<uint8_t>(id >> (8 * i)));
  }
  put_bytes(out, TS_PDU_TAG_EXCLUDE, bytes.data(), bytes.size());
}

// Every field that is set, in wire order, without the end item.
void encode_fields(const TsPdu* p, std::vector<uint8_t>* out) {
  put_uint(out, TS_PDU_TAG_TYPE, p->type);
  put_uint(out, TS_PDU_TAG_ID, p->id);
  put_uint(out, TS_PDU_TAG_SEARCH_ID, p->search_id);
  put_uint(out, TS_PDU_TAG_FLAGS, p->flags);
  put_uint(out, TS_PDU_TAG_GROUPID, p->groupid);
  put_uint(out, TS_PDU_TAG_UID, p->uid);
  put_bytes(out, TS_PDU_TAG_ADDRESS, p->address.data(), p->address.size());
  put_exclude(out, p->exclude);
  put_bytes(out, TS_PDU_TAG_RESULTS, p->results.data(), p->results.size());
  put_uint(out, TS_PDU_TAG_DURATION, p->duration);
  put_uint(out, TS_PDU_TAG_EXPIRY, p->expiry);
  put_uint(out, TS_PDU_TAG_EXTRA_DISTANCE, p->extra_distance);
  put_uint(out, TS_PDU_TAG_SPEED, p->speed);
  put_uint(out, TS_PDU_TAG_VISIBILITY, p->visibility);
  put_uint(out, TS_PDU_TAG_ANSWER, p->answer);
  put_uint(out, TS_PDU_TAG_LAT, p->lat);
  put_uint(out, TS_PDU_TAG_LON, p->lon);
  put_uint(out, TS_PDU_TAG_ACCURACY, p->accuracy);
  put_uint(out, TS_PDU_TAG_AGE, p->age);
  put_uint(out, TS_PDU_TAG_POINT_LAT, p->point_lat);
  put_uint(out, TS_PDU_TAG_POINT_LON, p->point_lon);
  put_uint(out, TS_PDU_TAG_DISTANCE, p->distance);
  put_uint(out, TS_PDU_TAG_BOX_LAT, p->box_lat);
  put_uint(out, TS_PDU_TAG_BOX_LON, p->box_lon);
  put_uint(out, TS_PDU_TAG_BOX_DISTANCE, p->box_distance);
}

void put_end(std::vector<uint8_t>* out) {
  uint8_t zero = 0;
  put_item(out, TS_PDU_TAG_END, &zero, 1, 0);
}

// A numeric item into a field of width bytes: a longer item leaves 0.
uint64_t field(const uint8_t* v, uint32_t n, uint32_t width) {
  if (n > width) return 0;
  uint64_t x = 0;
  // Little-endian: bytes 34 12 give 0x1234, and an empty item gives 0. Callers pass a width of at
  // most 8, which keeps the shift below 64 bits.
  for (uint32_t i = 0; i < n; i++) x |= static_cast<uint64_t>(v[i]) << (8 * i);
  return x;
}

uint32_t u32(const uint8_t* v, uint32_t n) { return static_cast<uint32_t>(field(v, n, 4)); }
uint16_t u16(const uint8_t* v, uint32_t n) { return static_cast<uint16_t>(field(v, n, 2)); }

void take_exclude(const uint8_t* v, uint32_t n, std::vector<uint32_t>* ids) {
  ids->clear();
  // One to three bytes left over at the end are ignored: 10 bytes give two ids.
  for (uint32_t i = 0; i + 4 <= n; i += 4) ids->push_back(u32(v + i, 4));
}

// The u32 field of a tag, or none.
uint32_t* u32_field(TsPdu* p, uint16_t tag) {
  switch (tag) {
    case TS_PDU_TAG_SEARCH_ID: return &p->search_id;
    case TS_PDU_TAG_FLAGS: return &p->flags;
    case TS_PDU_TAG_GROUPID: return &p->groupid;
    case TS_PDU_TAG_UID: return &p->uid;
    case TS_PDU_TAG_DURATION: return &p->duration;
    case TS_PDU_TAG_EXPIRY: return &p->expiry;
    case TS_PDU_TAG_EXTRA_DISTANCE: return &p->extra_distance;
    case TS_PDU_TAG_SPEED: return &p->speed;
    case TS_PDU_TAG_LAT: return &p->lat;
    case TS_PDU_TAG_LON: return &p->lon;
    case TS_PDU_TAG_ACCURACY: return &p->accuracy;
    case TS_PDU_TAG_AGE: return &p->age;
    case TS_PDU_TAG_POINT_LAT: return &p->point_lat;
    case TS_PDU_TAG_POINT_LON: return &p->point_lon;
    case TS_PDU_TAG_DISTANCE: return &p->distance;
    case TS_PDU_TAG_BOX_LAT: return &p->box_lat;
    case TS_PDU_TAG_BOX_LON: return &p->box_lon;
    case TS_PDU_TAG_BOX_DISTANCE: return &p->box_distance;
    default: return nullptr;
  }
}

void take_item(TsPdu* p, uint16_t tag, const uint8_t* v, uint32_t n) {
  // The 32-bit fields share one path through the lookup; the switch below handles the other widths
  // and the byte strings. A repeated tag overwrites the earlier value.
  if (uint32_t* f = u32_field(p, tag)) {
    *f = u32(v, n);
    return;
  }
  switch (tag) {
    case TS_PDU_TAG_TYPE: p->type = static_cast<uint8_t>(field(v, n, 1)); break;
    case TS_PDU_TAG_ID: p->id = field(v, n, 8); break;
    case TS_PDU_TAG_VISIBILITY: p->visibility = u16(v, n); break;
    case TS_PDU_TAG_ANSWER: p->answer = u16(v, n); break;
    case TS_PDU_TAG_ADDRESS: p->address.assign(reinterpret_cast<const char*>(v), n); break;
    case TS_PDU_TAG_EXCLUDE: take_exclude(v, n, &p->exclude); break;
    case TS_PDU_TAG_RESULTS: p->results.assign(v, v + n); break;
    // Unknown tags are skipped, so additional items do not stop the decoding.
    default: break;
  }
}

}  // namespace

int ts_geo_pack(double lat, double lon, uint32_t* lat_unit, uint32_t* lon_unit) {
  *lat_unit = 0;
  *lon_unit = 0;
  // Written as a negated range test so that NaN, for which every comparison is false, is refused
  // too.
  if (!(lat >= -90.0 && lat <= 90.0 && lon >= -180.0 && lon <= 180.0)) return -1;
  // The small square at 0,0 is refused as well, with both units left at 0. Elsewhere the fraction
  // of a unit is dropped: 45 degrees north gives 135 * 23860800 = 3221208000.
  if (lat >= 0.0 && lat < 0.01 && lon >= 0.0 && lon < 0.01) return -1;
  *lat_unit = static_cast<uint32_t>((lat + 90.0) * kLatUnits);
  *lon_unit = static_cast<uint32_t>((lon + 180.0) * kLonUnits);
  return 0;
}

// Unit 0 is the lower end of the range, not the equator: it unpacks to -90 here and to -180 for
// the longitude.
double ts_geo_unpack_lat(uint32_t unit) { return unit / kLatUnits - 90.0; }
double ts_geo_unpack_lon(uint32_t unit) { return unit / kLonUnits - 180.0; }

void ts_pdu_encode(const TsPdu* pdu, std::vector<uint8_t>* out) {
  encode_fields(pdu, out);
  put_end(out);
}

void ts_pdu_encode_damaged(const TsPdu* pdu, const TsPduDamage* damage, std::vector<uint8_t>* out) {
  size_t start = out->size();
  encode_fields(pdu, out);
  // The extra bytes go in before the end item, because a decoder stops there and would not reach
  // them.
  out->insert(out->end(), damage->extra.begin(), damage->extra.end());
  if (!damage->no_end) put_end(out);
  size_t written = out->size() - start;
  // The cut counts from the tail and is limited to what this call wrote, so bytes already in out
  // survive even an oversized cut.
  out->resize(out->size() - (damage->cut < written ? damage->cut : written));
}

int ts_pdu_decode(const uint8_t* data, size_t len, TsPdu* out) {
  *out = TsPdu();
  // Empty input answers 0, with *out already reset.
  if (len < 1) return static_cast<int>(len);
  size_t pos = 0;
  while (pos < len) {
    uint16_t tag;
    uint32_t n;
    const uint8_t* v = nullptr;
    int r = tlv_decode(data + pos, static_cast<uint32_t>(len - pos), &tag, &n, &v);
    // Fields taken before the damaged item stay in *out, so a caller can still look at them.
    if (r <= 0) return TS_PDU_CUT;
    // Anything behind the end item is left unread.
    if (tag == TS_PDU_TAG_END) return TS_PDU_END;
    take_item(out, tag, v, n);
    pos += static_cast<size_t>(r);
  }
  // The items ran out exactly at the end of the data, each one whole, but no end item was among
  // them.
  return TS_PDU_NO_END;
}
