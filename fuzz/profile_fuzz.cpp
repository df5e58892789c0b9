// Fuzz target for the profile decoder, which reads profiles written by other
// users. The first input byte picks the options (bit 0: zero tags end the
// list; bit 1: decrypt with a key number; bits 2-3: item capacity; the whole
// byte: the re-encode mask); the rest is a profile list. Every profile
// decoded must point only into its own bytes, must encode again into a
// buffer of the advertised size, and must read back field for field.
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/profile.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

typedef uint64_t (*Get)(const ProfileRecord&);

#define INT_FIELD(m) [](const ProfileRecord& r) -> uint64_t { return (uint64_t)r.m; }
const Get kInts[] = {
    INT_FIELD(uid),     INT_FIELD(group_id),    INT_FIELD(value4),          INT_FIELD(value17),
    INT_FIELD(value18), INT_FIELD(value13),     INT_FIELD(value48),         INT_FIELD(flags),
    INT_FIELD(value16), INT_FIELD(value42),     INT_FIELD(private_allowed), INT_FIELD(value128),
    INT_FIELD(value19), INT_FIELD(request_arg), INT_FIELD(value43),         INT_FIELD(value64),
    INT_FIELD(value66), INT_FIELD(value72),     INT_FIELD(group_flags),     INT_FIELD(value71),
    INT_FIELD(flags68), INT_FIELD(value67),     INT_FIELD(value69),         INT_FIELD(value70),
    INT_FIELD(value73), INT_FIELD(value74),     INT_FIELD(value58),         INT_FIELD(value60),
    INT_FIELD(value59),
};
#undef INT_FIELD

// Blobs written whenever they have a length.
Blob ProfileRecord::*const kTexts[] = {
    &ProfileRecord::name,      &ProfileRecord::status,   &ProfileRecord::info,     &ProfileRecord::picture_key,
    &ProfileRecord::thumbnail, &ProfileRecord::text20,   &ProfileRecord::bytes80,  &ProfileRecord::bytes22,
    &ProfileRecord::priv_key,  &ProfileRecord::extra258, &ProfileRecord::extra259,
};

bool same(const Blob& a, const Blob& b) { return a.len == b.len && (a.len == 0 || memcmp(a.data, b.data, a.len) == 0); }

void check_inside(const Blob& b, const uint8_t* lo, const uint8_t* hi) {
  if (b.len == 0) return;
  check(b.data >= lo && b.data + b.len <= hi);
}

bool blank(const Blob& b) {
  for (uint32_t i = 0; i < b.len; i++) {
    uint8_t c = b.data[i];
    if (!(c == ' ' || (c >= '\t' && c <= '\r'))) return false;
  }
  return true;
}

void round_trip(ProfileRecord* rec) {
  std::vector<uint8_t> out((size_t)profile_encode_size(rec, nullptr, 0) + 1);
  int32_t n = profile_encode_full(out.data(), (uint32_t)out.size(), rec, 1, nullptr, 0, 0);
  check(n > 0 && (size_t)n <= out.size());
  ProfileRecord back;
  check(profile_decode_plain(out.data(), (uint32_t)n, &back, nullptr, 0) == n);
  for (Get get : kInts) check(get(*rec) == get(back));
  for (Blob ProfileRecord::*m : kTexts) check(same(rec->*m, back.*m));
  for (uint32_t j = 0; j < PROFILE_PRIVATE_COUNT; j++) {
    if (rec->priv[j].len >= PROFILE_PRIVATE_MIN) check(same(rec->priv[j], back.priv[j]));
    else check(back.priv[j].len == 0);
  }
  const Blob& a = rec->address;
  if (a.len > 0 && a.len <= PROFILE_ITEM_MAX && !blank(a)) check(same(a, back.address));
  else check(back.address.len == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  const uint8_t opts = data[0];
  const int zero_tag_ok = opts & 1;
  const uint32_t key_number = (opts & 2) ? 0x5a17 : 0;
  const int32_t capacity = (opts >> 2) & 3;
  std::vector<uint8_t> buf(data + 1, data + size);

  size_t off = 0;
  while (off < buf.size()) {
    uint8_t* at = buf.data() + off;
    const uint32_t avail = (uint32_t)(buf.size() - off);
    ProfileRecord rec;
    Blob items[3];
    int32_t n = profile_decode(at, avail, &rec, capacity ? items : nullptr, capacity, zero_tag_ok, key_number);
    if (n <= 0) break;
    check((uint32_t)n <= avail);
    const uint8_t* end = at + n;
    for (Blob ProfileRecord::*m : kTexts) check_inside(rec.*m, at, end);
    for (const Blob& f : rec.priv) check_inside(f, at, end);
    check_inside(rec.address, at, end);
    check(rec.item_count >= 0 && rec.item_count <= capacity);
    uint64_t total = 0;
    for (int32_t i = 0; i < rec.item_count; i++) {
      check_inside(items[i], at, end);
      total += items[i].len;
    }
    check(total == rec.items_len);
    round_trip(&rec);
    off += (size_t)n;
  }

  // The re-encode filter on the raw bytes: the result never grows, and no
  // item it should have stripped remains before the end of the profile.
  std::vector<uint8_t> copy(data + 1, data + size);
  uint32_t mask = opts;
  int32_t r = profile_reencode(copy.data(), (uint32_t)copy.size(), profile_filter_private, &mask);
  check(r == -1 || (r >= 0 && (size_t)r <= copy.size()));
  if (r > 0) {
    uint32_t pos = 0;
    while (pos < (uint32_t)r) {
      uint16_t tag;
      uint32_t len;
      int sz = tlv_decode(copy.data() + pos, (uint32_t)r - pos, &tag, &len, nullptr);
      if (sz <= 0 || tag == 0 || tag == PROFILE_TAG_END) break;
      check(!profile_filter_private(&mask, tag, len));
      pos += (uint32_t)sz;
    }
  }
  return 0;
}
