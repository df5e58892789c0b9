// Fuzz target for the SFU PDU decoder, which reads what the SFU and the other
// members of a group call sent. The first input byte picks the room the
// caller gives (bits 0-2: participant records, bits 3-5: pairs); the rest is
// the PDU, read from an exact-size heap copy with exact-size arrays. Every
// text handed out must lie inside the PDU (a text with NUL with its NUL),
// the counts within the room, and the PDU encoded again must decode to the
// same header, records and blocks.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "calls/sfu.h"
#include "runtime/tlv.h"

namespace {

struct Room {
  uint8_t* pdu;
  size_t size;
  uint32_t participant_cap;
  uint32_t pair_cap;
};

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool inside(const void* p, uint32_t len, const Room& r) {
  if (!p) return len == 0;
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return len > 0 && b >= r.pdu && b + len <= r.pdu + r.size;
}

// A text with NUL: its NUL lies inside the PDU.
bool text_inside(const char* t, const Room& r) {
  if (!t) return true;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(t);
  if (b < r.pdu || b >= r.pdu + r.size) return false;
  return memchr(b, 0, size_t(r.pdu + r.size - b)) != nullptr;
}

bool same_text(const char* a, const char* b) { return (!a && !b) || (a && b && strcmp(a, b) == 0); }

bool same_view(const void* a, uint32_t alen, const void* b, uint32_t blen) {
  return alen == blen && (alen == 0 || memcmp(a, b, alen) == 0);
}

void check_views(const SfuPdu& p, const SfuParticipant* parts, const SfuPair*, const Room& r) {
  check(p.participant_count <= r.participant_cap && p.app.pair_count <= r.pair_cap);
  for (uint32_t i = 0; i < p.participant_count; i++) {
    check(inside(parts[i].address, parts[i].address_len, r) && inside(parts[i].name, parts[i].name_len, r));
    SfuParticipant* copy = sfu_participant_copy(&parts[i]);
    check(copy && strlen(copy->address) <= parts[i].address_len && strlen(copy->name) <= parts[i].name_len);
    free(copy);
  }
  check(inside(p.media.params, p.media.params_len, r));
  check(inside(p.data.text, p.data.text_len, r) && inside(p.data.text2, p.data.text2_len, r));
  check(text_inside(p.info.text, r) && text_inside(p.app.text, r) && text_inside(p.text.text, r));
}

// The decoded PDU written again with the encoders; the caller frees c->data.
void encode_again(TlvCursor* c, const SfuPdu& p, const SfuParticipant* parts, const SfuPair* pairs, size_t size) {
  check(sfu_encode_start(c, uint32_t(2 * size + 1024), &p) == 0);
  for (uint32_t i = 0; i < p.participant_count; i++) check(sfu_encode_participant(c, &parts[i], 0) == 0);
  if (p.media.present || p.media.params) check(sfu_encode_media(c, &p.media) == 0);
  if (p.info.present) check(sfu_encode_info(c, &p.info) == 0);
  if (p.data.present) check(sfu_encode_data(c, &p.data) == 0);
  if (p.app.present) check(sfu_encode_app_message(c, &p.app, pairs, p.app.pair_count) == 0);
  if (p.text.present) check(sfu_encode_text(c, &p.text) == 0);
  check(sfu_encode_end(c) == 0);
}

void check_participant(const SfuParticipant& a, const SfuParticipant& b) {
  check(a.target_uid == b.target_uid && a.value11 == b.value11 && a.uid == b.uid && a.value5 == b.value5);
  check(a.flags == ((b.flags & ~uint32_t(SFU_PART_ADD | 0x1000)) | SFU_PART_REQUEST));
  check(a.stream_id == b.stream_id && a.value10 == b.value10 && a.value12 == b.value12 && a.value9 == b.value9);
  check(a.value21 == b.value21 && a.value16 == b.value16 && a.stamp == b.stamp && a.value15 == b.value15);
  check(a.value3 == b.value3 && a.value18 == b.value18 && a.value19 == b.value19 && a.value20 == b.value20);
}

void check_same(const SfuPdu& a, const SfuParticipant* ap, const SfuPair* apairs, const SfuPdu& b,
                const SfuParticipant* bp, const SfuPair* bpairs) {
  check(a.id == b.id && a.value10 == b.value10 && a.operation == b.operation && a.value6 == b.value6);
  check(a.value11 == b.value11 && a.value19 == b.value19 && a.value12 == b.value12);
  check(a.participant_count == b.participant_count);
  for (uint32_t i = 0; i < a.participant_count; i++) check_participant(ap[i], bp[i]);
  // An empty integer item marks the media block present but is not written
  // again.
  check((!a.media.present || b.media.present) && a.media.width == b.media.width && a.media.flags == b.media.flags &&
        a.media.platform == b.media.platform);
  check(same_view(a.media.params, a.media.params_len, b.media.params, b.media.params_len));
  check(a.info.present == b.info.present && a.info.flags == b.info.flags && a.info.value11 == b.info.value11);
  check(same_text(a.info.text, b.info.text));
  if (a.data.present) {
    check(a.data.type == b.data.type && a.data.value4 == b.data.value4);
    check(same_view(a.data.text, a.data.text_len, b.data.text, b.data.text_len));
  }
  check(a.app.present == b.app.present && a.app.gid == b.app.gid && a.app.value19 == b.app.value19);
  check(same_text(a.app.text, b.app.text) && a.app.pair_count == b.app.pair_count);
  for (uint32_t i = 0; i < a.app.pair_count; i++)
    check(apairs[i].first == bpairs[i].first && apairs[i].second == bpairs[i].second);
  check(a.text.present == b.text.present && a.text.value6 == b.text.value6 && same_text(a.text.text, b.text.text));
}

template <typename T>
T* exact_array(uint32_t n) {
  return static_cast<T*>(malloc(n ? n * sizeof(T) : 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  Room r;
  r.participant_cap = data[0] & 7;
  r.pair_cap = (data[0] >> 3) & 7;
  r.size = size - 1;
  r.pdu = static_cast<uint8_t*>(malloc(r.size ? r.size : 1));
  if (r.size) memcpy(r.pdu, data + 1, r.size);
  SfuParticipant* parts = exact_array<SfuParticipant>(r.participant_cap);
  SfuPair* pairs = exact_array<SfuPair>(r.pair_cap);
  SfuPdu pdu;
  const int rc = sfu_decode(&pdu, r.pdu, int32_t(r.size), r.participant_cap ? parts : nullptr,
                            uint32_t(r.participant_cap * sizeof(SfuParticipant)), r.pair_cap ? pairs : nullptr,
                            r.pair_cap);
  check(rc == 0 || rc == -1);
  if (rc == 0) {
    check_views(pdu, parts, pairs, r);
    TlvCursor c;
    encode_again(&c, pdu, parts, pairs, r.size);
    SfuParticipant* parts2 = exact_array<SfuParticipant>(r.participant_cap);
    SfuPair* pairs2 = exact_array<SfuPair>(r.pair_cap);
    SfuPdu again;
    check(sfu_decode(&again, c.data, c.pos, r.participant_cap ? parts2 : nullptr,
                     uint32_t(r.participant_cap * sizeof(SfuParticipant)), r.pair_cap ? pairs2 : nullptr,
                     r.pair_cap) == 0);
    check_same(again, parts2, pairs2, pdu, parts, pairs);
    free(parts2);
    free(pairs2);
    free(c.data);
  }
  free(parts);
  free(pairs);
  free(r.pdu);
  return 0;
}
