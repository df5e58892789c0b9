// Fuzz target for the call status payload decoder, which reads what the
// peer of a call sent. The input is the payload, read from an exact-size
// heap copy: every blob handed out must lie inside it, the request lifetime
// is never 0, and the record encoded again (by an engine with its own uid)
// decodes to the same fields, the sender uid and internal flags aside.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "calls/callstatus.h"
#include "engine/capi.h"
#include "kestro/engine_entry.h"

namespace {

constexpr uint32_t kOwnUid = 0x10203;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool inside(const uint8_t* p, uint32_t len, const uint8_t* buf, size_t size) {
  if (!p) return len == 0;
  return p >= buf && p + len <= buf + size;
}

bool same_blob(const uint8_t* a, uint32_t alen, const uint8_t* b, uint32_t blen) {
  if (!a || !b) return !a && !b;
  return alen == blen && (alen == 0 || memcmp(a, b, alen) == 0);
}

CAPI* engine() {
  static CAPI* e = nullptr;
  if (!e) {
    e = static_cast<CAPI*>(query_kestro_base(nullptr, 0));
    e->uid = kOwnUid;
    e->platform = 3;
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  uint8_t* payload = static_cast<uint8_t*>(malloc(size ? size : 1));
  if (size) memcpy(payload, data, size);

  CallStatusPayload d;
  check(callstatus_decode(engine(), &d, payload, int32_t(size)) == 0);
  check(d.request_lifetime_ms != 0);
  check(inside(d.media, d.media_len, payload, size));
  check(inside(d.reserved_blob_1, d.reserved_blob_1_len, payload, size));
  check(inside(d.reserved_blob_2, d.reserved_blob_2_len, payload, size));

  uint32_t n = 0;
  uint8_t* wire = callstatus_encode(engine(), &d, &n);
  check(wire != nullptr);
  const uint64_t blobs = uint64_t(d.media ? d.media_len : 0) + (d.reserved_blob_1 ? d.reserved_blob_1_len : 0) +
                         (d.reserved_blob_2 ? d.reserved_blob_2_len : 0);
  check(n <= CALLSTATUS_ENCODE_BASE + blobs);
  CallStatusPayload again;
  check(callstatus_decode(engine(), &again, wire, int32_t(n)) == 0);
  check(again.call_id == d.call_id && again.status == d.status && again.reserved_word == d.reserved_word);
  check(again.flags == (d.flags & ~uint32_t(CALL_FLAGS_INTERNAL)));
  check(again.ack_timeout_ms == d.ack_timeout_ms && again.answer_timeout_ms == d.answer_timeout_ms);
  check(again.request_lifetime_ms == d.request_lifetime_ms && again.sender_uid == kOwnUid);
  check(again.reserved_value == d.reserved_value && again.info_value == d.info_value && again.info_word == d.info_word);
  check(same_blob(again.media, again.media_len, d.media, d.media_len));
  check(same_blob(again.reserved_blob_1, again.reserved_blob_1_len, d.reserved_blob_1, d.reserved_blob_1_len));
  check(same_blob(again.reserved_blob_2, again.reserved_blob_2_len, d.reserved_blob_2, d.reserved_blob_2_len));
  free(wire);
  free(payload);
  return 0;
}
