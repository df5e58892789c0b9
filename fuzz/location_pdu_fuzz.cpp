// Fuzz target for the location PDU decoder, which reads what peers and the
// service send. Every decoded blob must point into the input; a record read
// up to its end item must encode again and read back field for field.
#include <cstdint>
#include <cstring>
#include <vector>

#include "services/location.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void check_inside(const Blob& b, const uint8_t* lo, size_t size) {
  if (b.len == 0) return;
  check(b.data >= lo && b.data + b.len <= lo + size);
}

bool same(const Blob& a, const Blob& b) { return a.len == b.len && (a.len == 0 || memcmp(a.data, b.data, a.len) == 0); }

bool same_numbers(const LocationPdu& a, const LocationPdu& b) {
  return a.type == b.type && a.latitude == b.latitude && a.longitude == b.longitude && a.accuracy == b.accuracy &&
         a.age == b.age && a.point_latitude == b.point_latitude && a.point_longitude == b.point_longitude &&
         a.distance == b.distance && a.box_lat_delta == b.box_lat_delta && a.box_lon_delta == b.box_lon_delta &&
         a.box_distance == b.box_distance && a.id == b.id && a.search_id == b.search_id && a.group_id == b.group_id &&
         a.uid == b.uid && a.flags == b.flags && a.duration == b.duration && a.expiry == b.expiry &&
         a.extra_distance == b.extra_distance && a.speed == b.speed && a.visibility == b.visibility &&
         a.answer == b.answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::vector<uint8_t> in(data, data + size);
  LocationPdu pdu;
  int r = location_pdu_decode(in.data(), (int32_t)in.size(), &pdu);
  check(r == 2 || r == -1 || r == -2 || (size == 0 && r == 0));
  check_inside(pdu.address, in.data(), in.size());
  check_inside(pdu.exclude, in.data(), in.size());
  check_inside(pdu.results, in.data(), in.size());
  if (r != 2) return 0;

  // Blobs too large for one PDU are left out by the encoder.
  uint8_t buf[4 * LOCATION_PDU_MAX];
  Blob out;
  check(location_pdu_encode(&pdu, &out, buf, sizeof buf) == 0);
  LocationPdu back;
  check(location_pdu_decode(out.data, (int32_t)out.len, &back) == 2);
  check(same_numbers(pdu, back));
  check(same(pdu.address, back.address) && same(pdu.exclude, back.exclude) && same(pdu.results, back.results));
  return 0;
}
