// Fuzz target for the message-record decoder, which reads batches the server
// and other users' clients wrote. The first input byte picks the status-only
// mode (bit 0); the rest is a batch payload. Records are decoded until the
// last one: every call must consume at least one item, every view it hands
// out must lie inside the payload, and a record without [12] must read as
// status 18. The decoded time then goes through the receive-side reading.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/msgparams.h"
#include "runtime/tlv.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool inside(const uint8_t* p, uint32_t len, const uint8_t* buf, size_t size) {
  if (len == 0) return true;
  return p >= buf && p + len <= buf + size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  const int status_only = data[0] & 1;
  // A heap copy of exactly the payload: reads past it are caught.
  size_t n = size - 1;
  uint8_t* payload = static_cast<uint8_t*>(malloc(n ? n : 1));
  if (n) memcpy(payload, data + 1, n);

  TlvCursor c;
  tlv_init(&c, payload, (uint32_t)n);
  for (;;) {
    int32_t before = c.pos;
    MessageParams p;
    PeerEntry sender;
    Blob body;
    int is_status = -1, is_last = -1;
    int r = message_params_decode(nullptr, &c, status_only, &p, &sender, &body, &is_status, &is_last);
    if (r != 0) {
      check(r == -1);
      break;
    }
    check(c.pos > before && (uint32_t)c.pos <= n);
    check(is_status == 0 || is_status == 1);
    check(is_last == 0 || is_last == 1);
    check(is_status || p.status == 18);
    check(inside(sender.address.data, sender.address.len, payload, n));
    check(inside(body.data, body.len, payload, n));
    check(inside(p.e2e.data, p.e2e.len, payload, n));
    if (status_only) check(body.len == 0 && p.e2e.len == 0 && p.tid == 0 && !is_status);
    message_params_set_when(&p, 1700000000000ull);
    check(p.when <= 1700000000000ull);
    if (is_last) break;
  }
  free(payload);
  return 0;
}
