// Fuzz target for the stored end-to-end state reader, which also reads states
// that arrive with another user's profile. Bit 0 of the first input byte
// picks the target (1: the own state into a context, 0: a peer state); the
// rest is the state. Whatever is read must encode again (its buffer growing
// as needed), and reading that encoding back must give the same bytes once
// more.
#include <cstdint>
#include <cstring>

#include "engine/e2e.h"
#include "engine/e2e_store.h"
#include "runtime/thread.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

E2eContext* context() {
  static E2eContext* ctx = e2e_context_new();
  return ctx;
}

void reset_context(E2eContext* c) {
  e2e_key_record_clear(&c->identity);
  e2e_key_record_clear(&c->identity_public);
  c->identity_id = 0;
  c->version = 0;
}

// A certificate identity that runs out between two reads would empty the
// state on the second one only.
bool expiry_near(const E2ePeerState* p) {
  const uint64_t e = p->identity.expiry;
  const uint64_t now = now_us();
  const uint64_t hour = 3600ull * 1000000;
  return e && e > now - hour && e < now + hour;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool own = data[0] & 1;
  const uint8_t* state = data + 1;
  const uint32_t len = uint32_t(size - 1);

  E2eContext* ctx = context();
  check(ctx != nullptr);
  E2ePeerState* peer = e2e_peer_state_new("peer");
  check(peer != nullptr);
  Blob first = {0, 0, nullptr};
  Blob second = {0, 0, nullptr};
  int n1, n2;
  if (own) {
    reset_context(ctx);
    e2e_state_decode(ctx, nullptr, state, len);
    n1 = e2e_state_encode_grow(ctx, nullptr, &first, 64);
  } else {
    e2e_state_decode(nullptr, peer, state, len);
    check(strcmp(peer->address, "peer") == 0);
    n1 = e2e_state_encode_grow(nullptr, peer, &first, 64);
  }
  check(n1 >= 0);
  if (n1 > 0 && !(!own && expiry_near(peer))) {
    if (own) {
      reset_context(ctx);
      e2e_state_decode(ctx, nullptr, first.data, uint32_t(n1));
      n2 = e2e_state_encode_grow(ctx, nullptr, &second, 64);
    } else {
      e2e_state_decode(nullptr, peer, first.data, uint32_t(n1));
      n2 = e2e_state_encode_grow(nullptr, peer, &second, 64);
    }
    check(n2 == n1);
    check(memcmp(first.data, second.data, size_t(n1)) == 0);
  }
  blob_free(&first);
  blob_free(&second);
  e2e_peer_state_free(peer);
  return 0;
}
