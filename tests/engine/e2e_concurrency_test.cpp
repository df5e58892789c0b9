// End-to-end operations from several threads at once (the sending threads and
// the worker): each holds the context's lock for one whole operation, and a
// peer record that first shows up on several threads gets its stored state
// loaded once, never over a state already in use.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_fixture.h"
#include "engine/capi.h"
#include "engine/e2e.h"
#include "engine/e2e_store.h"

namespace {

using e2e_fixture::Context;
using e2e_fixture::new_context;
using e2e_fixture::Peer;

constexpr int kThreads = 4;
constexpr int kRounds = 40;

// An engine whose store keeps peer states in memory; the store is called
// from several threads.
class MemEngine : public CAPI {
 public:
  MemEngine() : CAPI(nullptr, 0) {}
  std::mutex mu;
  std::map<std::string, std::string> states;
  int saves = 0;
  int32_t save_e2e_state(uint32_t, const char* address, const void* bytes, int32_t len) override {
    std::lock_guard<std::mutex> g(mu);
    states[address] = std::string(static_cast<const char*>(bytes), size_t(len));
    saves++;
    return 0;
  }
  int32_t load_e2e_state(const char* address, Blob* state) override {
    std::lock_guard<std::mutex> g(mu);
    auto it = states.find(address);
    if (it == states.end()) return -1;
    if (it->second.size() > state->len) {
      state->data = static_cast<uint8_t*>(malloc(it->second.size()));
      state->type = 1;
    }
    memcpy(state->data, it->second.data(), it->second.size());
    state->len = uint32_t(it->second.size());
    return 0;
  }
};

MemEngine* g_engine = nullptr;  // lives as long as the process

TEST(E2eConcurrency, OperationsFromManyThreadsAreSerialised) {
  g_engine = new MemEngine();
  MemEngine* e = g_engine;
  e->own_address = "alice";
  ASSERT_NE(nullptr, e->e2e);
  e2e_init(e->e2e, 10, nullptr, 0);
  e->e2e->own_address = "alice";

  // Bob's stored state as Alice keeps it: his identity and keys, her keys.
  Context bob = new_context("bob", 10);
  Peer seed(e2e_peer_state_new("bob"));
  seed->version = 2;
  ASSERT_EQ(0, e2e_set_peer_identity(e->e2e, seed.get(), bob->identity_public.key, 32));
  Peer mirror(e2e_peer_state_new("alice"));
  ASSERT_EQ(0, e2e_set_peer_identity(bob.get(), mirror.get(), e->e2e->identity_public.key, 32));
  E2eKeyRecord pub, sig;
  ASSERT_EQ(0, e2e_new_root_key(bob.get(), mirror.get(), &pub, &sig));
  Blob k{0, pub.key_len, pub.key}, s{0, sig.key_len, sig.key};
  ASSERT_EQ(0, e2e_set_peer_key(e->e2e, seed.get(), &seed->root, pub.key_id, &k, &s));
  ASSERT_EQ(0, e2e_new_dh_key(bob.get(), mirror.get(), &pub));
  Blob d{0, pub.key_len, pub.key};
  ASSERT_EQ(0, e2e_set_peer_key(e->e2e, seed.get(), &seed->dh, pub.key_id, &d, nullptr));
  ASSERT_EQ(0, e2e_new_root_key(e->e2e, seed.get(), &pub, &sig));
  seed->dirty = 1;
  Blob buf = {0, 0, nullptr};
  const int n = e2e_state_encode_grow(nullptr, seed.get(), &buf, E2E_PEER_STATE_BUFFER);
  ASSERT_GT(n, 0);
  e->states["bob"] = std::string(reinterpret_cast<char*>(buf.data), size_t(n));
  blob_free(&buf);

  const size_t len = 3;
  PeerEntry* entry = static_cast<PeerEntry*>(calloc(1, sizeof(PeerEntry) + len + 1));
  char* text = reinterpret_cast<char*>(entry + 1);
  memcpy(text, "bob", len + 1);
  entry->address = Blob{0, uint32_t(len), reinterpret_cast<uint8_t*>(text)};
  entry->uid = 5;

  // Every thread finds the record without a state at first; each round makes
  // a DH key (one use of the root key), derives a message key and saves.
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([e, entry] {
      for (int i = 0; i < kRounds; i++) {
        ASSERT_EQ(0, load_peer_e2e_state(e, entry));
        E2eContext* ctx = e->e2e;
        e2e_lock(ctx);
        E2ePeerState* p = entry->e2e;
        E2eKeyRecord own_pub;
        EXPECT_EQ(0, e2e_new_dh_key(ctx, p, &own_pub));
        EXPECT_EQ(0, e2e_update_secret(ctx, p, &p->dh, p->dh.own_key.key_id));
        EXPECT_EQ(0, e2e_update_secret(ctx, p, &p->root, p->root.own_key.key_id));
        MessageCipherParams params;
        memset(&params, 0, sizeof params);
        EXPECT_EQ(0, e2e_derive_keys(ctx, p, &ctx->identity_public, "alice", &p->identity, "bob", uint64_t(i) + 1, 7, 1,
                                     &params));
        save_peer_e2e_state(e, entry);
        e2e_unlock(ctx);
      }
    });
  }
  for (std::thread& t : threads) t.join();

  ASSERT_NE(nullptr, entry->e2e);
  EXPECT_EQ(1, entry->e2e_present);
  // No load went over the state in use: every DH key counted on the one root key.
  EXPECT_EQ(uint32_t(kThreads * kRounds), entry->e2e->root.own_key.use_count);
  EXPECT_EQ(e2e_fixture::hex(bob->identity_public.key, 32),
            e2e_fixture::hex(entry->e2e->identity.key, entry->e2e->identity.key_len));
  EXPECT_EQ(kThreads * kRounds, e->saves);
  e2e_peer_state_free(entry->e2e);
  free(entry);
}

}  // namespace
