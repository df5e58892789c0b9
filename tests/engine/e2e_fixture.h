// Shared by the end-to-end tests: hex text, and owners that give contexts
// and peer states back (the library keeps its context for the engine's life).
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "engine/e2e.h"
#include "engine/keys.h"
#include "runtime/thread.h"
#include "support/hex.h"

namespace e2e_fixture {

using ::hex;  // support/hex.h

inline void free_context(E2eContext* c) {
  if (!c) return;
  e2e_key_record_clear(&c->identity);
  e2e_key_record_clear(&c->identity_public);
  delete c->signing_key;
  delete c->agreement_key;
  message_cipher_release(&c->message_cipher);
  free(c->send_buffer);
  free(c->recv_buffer);
  blob_free(&c->password);
  blob_free(&c->aad);
  blob_free(&c->peer_buffer);
  mutex_destroy(&c->lock);
  free(c);
}
struct ContextFree {
  void operator()(E2eContext* c) const { free_context(c); }
};
struct PeerFree {
  void operator()(E2ePeerState* p) const { e2e_peer_state_free(p); }
};
using Context = std::unique_ptr<E2eContext, ContextFree>;
using Peer = std::unique_ptr<E2ePeerState, PeerFree>;

// A started context (identity made, level applied) with an own address.
inline Context new_context(const char* own_address, int level = 1) {
  Context c(e2e_init(nullptr, level, nullptr, 0));
  if (c) c->own_address = own_address;
  return c;
}

}  // namespace e2e_fixture
