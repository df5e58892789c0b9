// Fuzz target for received end-to-end headers: any sender (or the server)
// can write one. The first input byte picks the set-up: bit 0 the own level
// (1 or 0), bit 1 a peer with whom protection is active (else a new one),
// bit 2 the header rides along an encrypted message (the next 24 bytes of
// input are its data), bit 3 the header arrives as a control message of an
// unencrypted message. The rest is the header.
//
// Whatever it holds: nothing is read or written out of bounds, an answer fits
// the header buffer, every key stays within its record, and active protection
// is never turned off by a header that carries no root key.
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/e2e.h"
#include "engine/e2e_control.h"
#include "engine/e2e_protect.h"
#include "engine/e2e_store.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

struct World {
  E2eContext* bob = nullptr;    // this side
  E2eContext* alice = nullptr;  // the peer that set up the active session
  std::string active_state;     // Bob's stored state of Alice after the exchange
};

E2eMessageInfo info_for(const uint8_t* header, uint32_t len) {
  E2eMessageInfo i;
  memset(&i, 0, sizeof i);
  i.address = "alice";
  i.header.data = const_cast<uint8_t*>(header);
  i.header.len = len;
  return i;
}

// Runs first contact between Alice and Bob once and keeps Bob's state of
// Alice.
World* world() {
  static World* w = [] {
    World* made = new World();
    made->bob = e2e_init(nullptr, 1, nullptr, 0);
    made->alice = e2e_init(nullptr, 1, nullptr, 0);
    made->bob->own_address = "bob";
    made->alice->own_address = "alice";
    E2ePeerState* at_bob = e2e_peer_state_new("alice");
    E2ePeerState* at_alice = e2e_peer_state_new("bob");
    Blob out = {0, 0, nullptr};
    e2e_request_keys(made->bob, at_bob, 0, 1, &out);
    std::string request(reinterpret_cast<const char*>(out.data), out.len);
    E2eMessageInfo i = info_for(reinterpret_cast<const uint8_t*>(request.data()), uint32_t(request.size()));
    e2e_recv(made->alice, at_alice, &i);
    std::string reply(reinterpret_cast<const char*>(i.header.data), i.header.len);
    i = info_for(reinterpret_cast<const uint8_t*>(reply.data()), uint32_t(reply.size()));
    e2e_recv(made->bob, at_bob, &i);
    check(e2e_protection_active(at_bob) == 1);
    Blob buf = {0, 0, nullptr};
    const int n = e2e_state_encode_grow(nullptr, at_bob, &buf, E2E_PEER_STATE_BUFFER);
    check(n > 0);
    made->active_state.assign(reinterpret_cast<const char*>(buf.data), size_t(n));
    blob_free(&buf);
    e2e_peer_state_free(at_bob);
    e2e_peer_state_free(at_alice);
    return made;
  }();
  return w;
}

bool carries_root_key(const uint8_t* data, uint32_t len) {
  uint32_t l = 0;
  const uint8_t* v = nullptr;
  return tlv_find(data, len, E2E_ITEM_ROOT_KEY_ID, &l, &v) == 0;
}

void check_record(const E2eKeyRecord& r) { check(r.key_len <= E2E_KEY_MAX); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  World* w = world();
  const uint8_t mode = data[0];
  const uint8_t* rest = data + 1;
  size_t rest_len = size - 1;
  uint8_t cipher_text[24];
  uint32_t cipher_len = 0;
  if ((mode & 4) && rest_len >= sizeof cipher_text) {
    memcpy(cipher_text, rest, sizeof cipher_text);
    cipher_len = sizeof cipher_text;
    rest += sizeof cipher_text;
    rest_len -= sizeof cipher_text;
  }
  // An exact copy, so reads beyond the header are caught.
  uint8_t* header = new uint8_t[rest_len ? rest_len : 1];
  if (rest_len) memcpy(header, rest, rest_len);

  E2eContext* ctx = w->bob;
  e2e_lock(ctx);
  ctx->level = (mode & 1) ? 1 : 0;
  E2ePeerState* peer = e2e_peer_state_new("alice");
  check(peer != nullptr);
  if (mode & 2)
    e2e_state_decode(nullptr, peer, reinterpret_cast<const uint8_t*>(w->active_state.data()),
                     uint32_t(w->active_state.size()));
  const bool was_active = e2e_protection_active(peer) != 0;

  E2eMessageInfo i = info_for(header, uint32_t(rest_len));
  i.message_id = 0x1234;
  i.expiry = E2E_LONG_EXPIRY_S;
  static const char kPlain[] = "plain text";
  if (cipher_len) {
    i.data = cipher_text;
    i.data_len = cipher_len;
    i.encrypted = 1;
  } else if (mode & 8) {
    i.data = reinterpret_cast<const uint8_t*>(kPlain);
    i.data_len = sizeof kPlain - 1;
  }
  const int r = e2e_recv(ctx, peer, &i);
  check(r == 0 || r == -1);
  check(i.header.len <= E2E_HEADER_BUFFER);
  if (i.header.len) check(i.header.data != nullptr);
  if (was_active && !e2e_protection_active(peer) && peer->identity.key_len && peer->root.peer_key.key_len &&
      peer->dh.peer_key.key_len)
    check(carries_root_key(header, uint32_t(rest_len)));
  check_record(peer->identity);
  check_record(peer->root.peer_key);
  check_record(peer->dh.peer_key);
  check(peer->tag_length <= 16);
  // What was read must store again.
  Blob buf = {0, 0, nullptr};
  check(e2e_state_encode_grow(nullptr, peer, &buf, E2E_PEER_STATE_BUFFER) >= 0);
  blob_free(&buf);
  e2e_peer_state_free(peer);
  ctx->level = 1;
  e2e_unlock(ctx);
  delete[] header;
  return 0;
}
