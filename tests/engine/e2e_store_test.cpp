// Stored end-to-end states: the bytes of the own and peer states, every stored
// field across a restart (through the session state and an engine whose store
// keeps peer states in memory), the fields rebuilt after it, and the reader's
// handling of empty, stray, unknown and over-long items.
#include "engine/e2e_store.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "engine/capi.h"
#include "engine/keys.h"
#include "engine/session_state.h"
#include "runtime/tlv.h"
#include "support/mem_settings.h"

namespace {

using e2e_fixture::Context;
using e2e_fixture::new_context;
using e2e_fixture::Peer;

constexpr uint64_t kSecond = 1000000;
using Bytes = std::vector<uint8_t>;

void set_blob(Blob* b, const std::string& bytes) { e2e_blob_assign(b, bytes.data(), uint32_t(bytes.size())); }

std::string blob_text(const Blob& b) {
  return b.type && b.data ? std::string(reinterpret_cast<const char*>(b.data), b.len) : std::string();
}

// Every stored field of a record, as text, for comparisons.
std::string stored(const E2eKeyRecord& r) {
  auto text = [](const char* s) { return s ? std::string(s) : std::string("<none>"); };
  return std::to_string(r.type) + "/" + std::to_string(r.key_id) + "/" + std::to_string(r.created) + "/" +
         std::to_string(r.last_used) + "/" + std::to_string(r.expiry) + "/" + std::to_string(r.use_count) + "/" +
         std::to_string(r.use_limit) + "/" + hex(r.key, r.key_len) + "/" + text(r.organisation) + "/" +
         text(r.common_name) + "/" + text(r.uid);
}
std::string stored(const E2eKeyChain& c) {
  return stored(c.own_key) + " " + stored(c.peer_key) + " " + stored(c.own_previous) + " " + stored(c.secret) + " " +
         std::to_string(c.acked_peer_key_id) + "/" + std::to_string(c.peer_acked_key_id);
}
std::string stored(const E2ePeerState& p) {
  return std::to_string(p.version) + "/" + std::to_string(p.identity_id) + "/" + std::to_string(p.peer_ciphers) + "/" +
         std::to_string(p.announced_ciphers) + "/" + std::to_string(p.flags) + "/" + std::to_string(p.tag_length) +
         "/" + std::to_string(p.peer_cipher) + "/" + std::to_string(p.status) + "/" +
         hex(blob_text(p.password).data(), p.password.type ? p.password.len : 0) + "/" + blob_text(p.aad) + "/" +
         std::to_string(p.pending_resend_id) + "/" + std::to_string(p.request_id) + " | " + stored(p.identity) + " | " +
         stored(p.root) + " | " + stored(p.dh);
}
std::string stored(const E2eContext& c) {
  return std::to_string(c.identity_id) + "/" + hex(blob_text(c.password).data(), c.password.type ? c.password.len : 0) +
         "/" + blob_text(c.aad) + " | " + stored(c.identity) + " | " + stored(c.identity_public);
}

// Alice's state of Bob after a full key exchange, with every stored field set.
struct Session {
  Context alice = new_context("alice", 10);
  Context bob = new_context("bob", 10);
  Peer state{e2e_peer_state_new("bob")};     // Alice's state of Bob
  Peer mirror{e2e_peer_state_new("alice")};  // Bob's state of Alice

  Session() {
    E2eKeyRecord pub, sig;
    e2e_set_peer_identity(alice.get(), state.get(), bob->identity_public.key, 32);
    e2e_set_peer_identity(bob.get(), mirror.get(), alice->identity_public.key, 32);
    for (int i = 0; i < 2; i++) {  // twice: own_previous is filled too
      e2e_new_root_key(bob.get(), mirror.get(), &pub, &sig);
      Blob k{0, pub.key_len, pub.key}, s{0, sig.key_len, sig.key};
      e2e_set_peer_key(alice.get(), state.get(), &state->root, pub.key_id, &k, &s);
      e2e_new_dh_key(bob.get(), mirror.get(), &pub);
      Blob d{0, pub.key_len, pub.key};
      e2e_set_peer_key(alice.get(), state.get(), &state->dh, pub.key_id, &d, nullptr);
      e2e_new_root_key(alice.get(), state.get(), &pub, &sig);
      e2e_new_dh_key(alice.get(), state.get(), &pub);
    }
    e2e_update_secret(alice.get(), state.get(), &state->root, state->root.own_key.key_id);
    e2e_update_secret(alice.get(), state.get(), &state->dh, state->dh.own_key.key_id);
    E2ePeerState* p = state.get();
    p->version = 2;
    p->identity_id = 0x01020304;
    p->session_id = 77;
    p->flags = E2E_PEER_ANNOUNCED;
    p->pending_resend_id = 0x1122334455667788ull;
    p->tag_length = 8;
    set_blob(&p->password, std::string(32, 'p'));
    set_blob(&p->aad, "associated");
    p->send_cipher = 2;
    p->peer_cipher = 1;
    p->peer_ciphers = 0x63;
    p->announced_ciphers = 0x23;
    p->last_request = 99;
    p->request_id = 0xabcdef;
    p->request_count = 3;
    p->blocked = 1;
    p->previous_status = 3;
    p->status = E2E_STATUS_ACTIVE;
    p->root.acked_peer_key_id = p->root.peer_key.key_id;
    p->root.peer_acked_key_id = p->root.own_key.key_id;
    p->dh.acked_peer_key_id = p->dh.peer_key.key_id;
    p->dh.peer_acked_key_id = p->dh.own_previous.key_id;
    p->dh.own_key.use_count = 5;
    p->dh.own_key.last_used = now_us();
    p->identity.organisation = strdup("Org");
    p->identity.common_name = strdup("kestro");
    p->identity.uid = strdup("bob");
  }
};

Bytes encode(const E2eContext* c, const E2ePeerState* p) {
  Blob buf = {0, 0, nullptr};
  int n = e2e_state_encode_grow(c, p, &buf, 64);
  Bytes out;
  if (n > 0) out.assign(buf.data, buf.data + n);
  blob_free(&buf);
  return out;
}

// ---- Bytes --------------------------------------------------------------------------

TEST(E2eStoreBytes, OwnStateLayout) {
  Context c = new_context("alice");
  uint8_t buf[512];
  const int n = e2e_state_encode(c.get(), nullptr, buf, sizeof buf);
  ASSERT_GT(n, 0);
  // 25 02: item 5 = 2; item 3 = identity id (trimmed); 08, 0f: empty
  // password and associated data; then type 1 and its record.
  Bytes expected = {0x25, 0x02};
  uint32_t id = c->identity_id;
  uint32_t id_len = id > 0xffffff ? 4 : id > 0xffff ? 3 : id > 0xff ? 2 : 1;
  expected.push_back(uint8_t(0x03 | (id_len << 5)));
  for (uint32_t i = 0; i < id_len; i++) expected.push_back(uint8_t(id >> (8 * i)));
  for (uint8_t b : {0x08, 0x0f, 0x34, 0x01}) expected.push_back(b);
  ASSERT_GE(size_t(n), expected.size());
  EXPECT_EQ(hex(expected), hex(buf, expected.size()));

  // No identity private key: nothing to store.
  Context empty(e2e_context_new());
  EXPECT_EQ(0, e2e_state_encode(empty.get(), nullptr, buf, sizeof buf));
  Peer p(e2e_peer_state_new("bob"));
  p->status = 2;
  p->root.own_key.type = E2E_KEY_ROOT_OWN;
  EXPECT_EQ(0, e2e_state_encode(nullptr, p.get(), buf, sizeof buf));
}

TEST(E2eStoreBytes, PeerStateItemsInOrderAndEmptyRecordsWriteNothing) {
  Peer p(e2e_peer_state_new("bob"));
  p->identity.type = E2E_KEY_IDENTITY_PUBLIC;
  p->identity.key_len = 2;
  p->identity.key[0] = 0xaa;
  p->identity.key[1] = 0xbb;
  uint8_t buf[256];
  const int n = e2e_state_encode(nullptr, p.get(), buf, sizeof buf);
  // 14 tag length, 16 status (always), 8 and 15 empty, 17 request id (always),
  // the identity record (20 = 2, 27 key, 28 empty); the two chains are empty.
  const Bytes expected = {0x2e, 0x00, 0x30, 0x00, 0x08, 0x0f, 0x31, 0x00, 0x34, 0x02, 0x5b, 0xaa, 0xbb, 0x1c};
  EXPECT_EQ(hex(expected), hex(buf, size_t(n > 0 ? n : 0)));

  // An empty record between two others: the one before keeps its key.
  p->root.own_key.type = E2E_KEY_ROOT_OWN;
  p->root.own_key.key_len = 1;
  p->root.own_key.key[0] = 0x11;
  p->root.own_previous.type = E2E_KEY_ROOT_PREVIOUS;
  p->root.own_previous.key_len = 1;
  p->root.own_previous.key[0] = 0x33;
  p->root.peer_acked_key_id = 6;
  Bytes bytes = encode(nullptr, p.get());
  Peer q(e2e_peer_state_new("bob"));
  e2e_state_decode(nullptr, q.get(), bytes.data(), uint32_t(bytes.size()));
  EXPECT_EQ(stored(*p), stored(*q));
  EXPECT_EQ(1u, q->root.own_key.key_len);
  EXPECT_EQ(0x11, q->root.own_key.key[0]);
}

// ---- Decoder ----------------------------------------------------------------------------

// Items as (type, value) pairs, encoded untrimmed.
Bytes items(const std::vector<std::pair<uint32_t, Bytes>>& list) {
  Bytes out(4096);
  TlvCursor c;
  tlv_init(&c, out.data(), uint32_t(out.size()));
  for (const auto& it : list) EXPECT_EQ(0, tlv_add(&c, it.first, uint32_t(it.second.size()), it.second.data(), 0));
  out.resize(size_t(c.pos));
  return out;
}

TEST(E2eStoreDecoder, RecordWithoutTypeDoesNotEmptyTheRecordBeforeIt) {
  // As a writer that writes items 27 and 28 for an empty record would leave it:
  // the root peer key, then an untyped record, then the root chain's item 7.
  const Bytes key = {1, 2, 3};
  const Bytes bytes = items(
      {{20, {2}}, {27, {9}}, {28, {}}, {20, {5}}, {21, {7}}, {27, key}, {28, {'O'}}, {27, {}}, {28, {}}, {7, {4}}});
  Peer p(e2e_peer_state_new("bob"));
  e2e_state_decode(nullptr, p.get(), bytes.data(), uint32_t(bytes.size()));
  EXPECT_EQ(hex(key), hex(p->root.peer_key.key, p->root.peer_key.key_len));
  EXPECT_STREQ("O", p->root.peer_key.organisation);
  EXPECT_EQ(7u, p->root.peer_key.key_id);
  EXPECT_EQ(4u, p->root.peer_acked_key_id);
}

TEST(E2eStoreDecoder, OddItems) {
  Peer p(e2e_peer_state_new("bob"));
  const char* address = p->address;
  struct Case {
    const char* name;
    Bytes bytes;
    std::string expect;  // a field read back
  };
  auto read = [&](const Bytes& b) {
    e2e_state_decode(nullptr, p.get(), b.data(), uint32_t(b.size()));
    EXPECT_EQ(address, p->address);  // kept by every load
  };

  // An item 27 of 129 bytes leaves the record's key as it was.
  read(items({{20, {11}}, {27, Bytes(129, 7)}}));
  EXPECT_EQ(11, p->dh.peer_key.type);
  EXPECT_EQ(0u, p->dh.peer_key.key_len);
  Context c = new_context("alice");
  const std::string identity = hex(c->identity_public.key, c->identity_public.key_len);
  const Bytes long_key = items({{20, {2}}, {27, Bytes(129, 7)}});
  e2e_state_decode(c.get(), nullptr, long_key.data(), uint32_t(long_key.size()));
  EXPECT_EQ(identity, hex(c->identity_public.key, c->identity_public.key_len));

  // Item 20 of type 9 (and items before any 20) go to a scratch record.
  read(items({{27, {5}}, {21, {1}}, {20, {9}}, {27, {6}}, {6, {1}}, {20, {10}}, {27, {8}}}));
  EXPECT_EQ("08", hex(p->dh.own_key.key, p->dh.own_key.key_len));
  EXPECT_EQ(0u, p->dh.own_key.key_id);
  EXPECT_EQ(0u, p->dh.acked_peer_key_id);
  EXPECT_EQ(0u, p->identity.key_len);

  // Chain items after a non-chain type are ignored; integers longer than
  // their field leave it 0; unknown items are skipped; type 0 ends.
  read(items({{20, {2}},
              {27, {1}},
              {6, {5}},
              {16, {1, 0}},
              {14, {8}},
              {99, {1, 2, 3}},
              {17, {1, 2, 3, 4, 5}},
              {5, {2, 0, 0}},
              {3, {9}},
              {0, {}},
              {18, {1}}}));
  EXPECT_EQ(0u, p->root.acked_peer_key_id);
  EXPECT_EQ(0u, p->dh.acked_peer_key_id);
  EXPECT_EQ(0, p->status);
  EXPECT_EQ(8, p->tag_length);
  EXPECT_EQ(0u, p->request_id);
  EXPECT_EQ(0u, p->version);
  EXPECT_EQ(9u, p->identity_id);
  EXPECT_EQ(0u, p->flags);

  // A cut item ends the state; what was read before stays.
  Bytes cut = items({{3, {4}}, {16, {1}}});
  cut.push_back(0x45);  // type 5, two bytes announced, none there
  read(cut);
  EXPECT_EQ(4u, p->identity_id);
  EXPECT_EQ(1, p->status);

  // An unset password is stored as an empty item and loads cleared.
  set_blob(&p->password, std::string(32, 'x'));
  p->identity.type = 2;
  p->identity.key_len = 1;
  Bytes b = encode(nullptr, p.get());
  Peer q(e2e_peer_state_new("bob"));
  set_blob(&q->password, "old");
  e2e_state_decode(nullptr, q.get(), b.data(), uint32_t(b.size()));
  EXPECT_EQ(std::string(32, 'x'), blob_text(q->password));
  blob_free(&p->password);
  p->password.type = 0;
  b = encode(nullptr, p.get());
  e2e_state_decode(nullptr, q.get(), b.data(), uint32_t(b.size()));
  EXPECT_EQ(0, q->password.type);
  EXPECT_EQ(nullptr, q->password.data);
}

TEST(E2eStoreDecoder, ExpiredCertificateIdentityLoadsAnEmptyState) {
  Session s;
  s.state->identity.type = E2E_KEY_IDENTITY_CERT;
  struct Case {
    int64_t expiry_offset_s;
    bool kept;
  } cases[] = {{600, true}, {-1, false}};
  for (const Case& k : cases) {
    s.state->identity.expiry = now_us() + k.expiry_offset_s * int64_t(kSecond);
    Bytes b = encode(nullptr, s.state.get());
    Peer q(e2e_peer_state_new("bob"));
    e2e_state_decode(nullptr, q.get(), b.data(), uint32_t(b.size()));
    EXPECT_STREQ("bob", q->address);
    if (k.kept) {
      EXPECT_EQ(stored(*s.state), stored(*q));
    } else {
      EXPECT_EQ(0u, q->identity.key_len);
      EXPECT_EQ(0u, q->root.own_key.key_len);
      EXPECT_EQ(0, q->status);
      EXPECT_EQ(0, q->password.type);
    }
  }
}

TEST(E2eStoreDecoder, ChainItemsOfAChainWithoutKeysAreNotGivenToAnother) {
  Session s;
  E2ePeerState* p = s.state.get();
  for (E2eKeyRecord* r : {&p->dh.own_key, &p->dh.peer_key, &p->dh.own_previous, &p->dh.secret}) e2e_key_record_clear(r);
  p->dh.peer_acked_key_id = 12345;
  p->dh.acked_peer_key_id = 678;
  const uint64_t root_acks[2] = {p->root.acked_peer_key_id, p->root.peer_acked_key_id};
  Bytes b = encode(nullptr, p);
  Peer q(e2e_peer_state_new("bob"));
  e2e_state_decode(nullptr, q.get(), b.data(), uint32_t(b.size()));
  EXPECT_EQ(root_acks[0], q->root.acked_peer_key_id);
  EXPECT_EQ(root_acks[1], q->root.peer_acked_key_id);
  EXPECT_EQ(0u, q->dh.peer_acked_key_id);
}

// ---- Buffers ------------------------------------------------------------------------------

TEST(E2eStoreBuffers, StateThatDoesNotFitIsRefusedOrGrowsItsBuffer) {
  Context c = new_context("alice");
  set_blob(&c->aad, std::string(600, 'a'));
  uint8_t small[512];
  EXPECT_EQ(-1, e2e_state_encode(c.get(), nullptr, small, sizeof small));

  Blob buf = {0, 0, nullptr};
  const int n = e2e_state_encode_grow(c.get(), nullptr, &buf, E2E_OWN_STATE_BUFFER);
  ASSERT_GT(n, 600);
  EXPECT_GE(buf.len, uint32_t(n));
  Context again(e2e_init(nullptr, 1, buf.data, uint32_t(n)));
  EXPECT_EQ(stored(*c), stored(*again));
  EXPECT_EQ(0, again->dirty);  // the identity came back: no new one
  blob_free(&buf);

  // Beyond the cap: -1, nothing to store.
  Session s;
  set_blob(&s.state->aad, std::string(E2E_STATE_MAX, 'z'));
  Blob big = {0, 0, nullptr};
  EXPECT_EQ(-1, e2e_state_encode_grow(nullptr, s.state.get(), &big, E2E_PEER_STATE_BUFFER));
  blob_free(&big);
}

// ---- Saving and loading through an engine ----------------------------------------------------

// An engine whose store keeps peer states in memory, per address.
class MemEngine : public CAPI {
 public:
  MemEngine() : CAPI(nullptr, 0) {}
  std::map<std::string, std::string> states;
  std::map<std::string, uint32_t> uids;
  int saves = 0;
  int32_t save_result = 0;
  bool claim_too_much = false;  // answers a length beyond the offered buffer, in it
  int32_t save_e2e_state(uint32_t uid, const char* address, const void* bytes, int32_t len) override {
    saves++;
    states[address] = std::string(static_cast<const char*>(bytes), size_t(len));
    uids[address] = uid;
    return save_result;
  }
  int32_t load_e2e_state(const char* address, Blob* state) override {
    auto it = states.find(address);
    if (it == states.end()) return -1;
    const std::string& v = it->second;
    if (claim_too_much) {
      state->len = state->len + 1;
      return 0;
    }
    if (v.size() > state->len) {  // the offered buffer is too small: one of ours
      state->data = static_cast<uint8_t*>(malloc(v.size()));
      state->type = 1;
    }
    memcpy(state->data, v.data(), v.size());
    state->len = uint32_t(v.size());
    return 0;
  }
};

// Engines live as long as the process.
MemEngine* g_engines[16];
size_t g_engine_count = 0;
MemEngine* make_engine(const char* own_address) {
  MemEngine* e = new MemEngine();
  if (g_engine_count < 16) g_engines[g_engine_count++] = e;
  e->own_address = own_address;
  e->e2e->own_address = own_address;
  return e;
}

PeerEntry* make_entry(const char* address, uint32_t uid) {
  const size_t len = strlen(address);
  PeerEntry* p = static_cast<PeerEntry*>(calloc(1, sizeof(PeerEntry) + len + 1));
  char* text = reinterpret_cast<char*>(p + 1);
  memcpy(text, address, len + 1);
  p->address = Blob{0, uint32_t(len), reinterpret_cast<uint8_t*>(text)};
  p->uid = uid;
  return p;
}
void free_entry(PeerEntry* p) {
  e2e_peer_state_free(p->e2e);
  free(p);
}

TEST(E2eStoreEngine, OwnAndPeerStatesSurviveARestart) {
  MemEngine* first = make_engine("alice");
  MemSettings settings;
  session_set_store(first, &settings);
  ASSERT_EQ(first->e2e, e2e_init(first->e2e, 10, nullptr, 0));
  set_blob(&first->e2e->password, std::string(32, 'w'));
  set_blob(&first->e2e->aad, std::string(700, 'd'));  // more than the first 512 bytes
  first->e2e->identity.organisation = strdup("Org");
  ASSERT_EQ(0, save_own_e2e_state(first));
  EXPECT_EQ(0, first->e2e->dirty);
  ASSERT_EQ(1u, settings.values.count(SESSION_SETTING_NAME));

  // A peer state, saved through the store.
  Session s;
  PeerEntry* bob = make_entry("bob", 4242);
  bob->e2e = s.state.release();
  bob->e2e->dirty = 1;
  ASSERT_EQ(0, save_peer_e2e_state(first, bob));
  EXPECT_EQ(1, first->saves);
  EXPECT_EQ(4242u, first->uids["bob"]);
  EXPECT_EQ(0, bob->e2e->dirty);

  // Restart: a new engine loads the session state and the peer's state.
  MemEngine* second = make_engine("alice");
  session_set_store(second, &settings);
  std::string blob = settings.values[SESSION_SETTING_NAME];
  uint8_t* copy = static_cast<uint8_t*>(malloc(blob.size()));
  memcpy(copy, blob.data(), blob.size());
  ASSERT_EQ(0, load_settings(second, copy, uint32_t(blob.size())));
  const StateBuffer& own = second->session->e2e_own;
  ASSERT_GT(own.len, 700u);
  e2e_init(second->e2e, 10, own.data, own.len);
  EXPECT_EQ(stored(*first->e2e), stored(*second->e2e));
  EXPECT_EQ(0, second->e2e->dirty);
  EXPECT_NE(nullptr, second->e2e->identity.handle);
  EXPECT_NE(first->e2e->session_id, second->e2e->session_id);

  second->states = first->states;
  PeerEntry* bob2 = make_entry("bob", 4242);
  ASSERT_EQ(0, load_peer_e2e_state(second, bob2));
  ASSERT_NE(nullptr, bob2->e2e);
  EXPECT_EQ(1, bob2->e2e_present);
  const E2ePeerState& before = *bob->e2e;
  const E2ePeerState& after = *bob2->e2e;
  EXPECT_EQ(stored(before), stored(after));
  EXPECT_EQ(reinterpret_cast<const char*>(bob2->address.data), after.address);
  // Not stored, so rebuilt: ids of this run, request bookkeeping, marks, handles.
  EXPECT_EQ(0u, after.session_id);
  EXPECT_EQ(0u, after.send_cipher);
  EXPECT_EQ(0u, after.last_request);
  EXPECT_EQ(0, after.request_count);
  EXPECT_EQ(0, after.dirty);
  EXPECT_EQ(0, after.blocked);
  EXPECT_EQ(0, after.previous_status);
  EXPECT_EQ(nullptr, after.root.own_key.handle);
  EXPECT_EQ(nullptr, after.dh.own_previous.handle);

  // The handles come back from the stored private keys: the reloaded state
  // agrees on the same secrets as before (forced by forgetting the cache).
  const std::string root_secret = hex(before.root.secret.key, before.root.secret.key_len);
  bob2->e2e->root.secret.key_id = 0;
  bob2->e2e->dh.secret.key_id = 0;
  ASSERT_EQ(0, e2e_update_secret(second->e2e, bob2->e2e, &bob2->e2e->root, after.root.own_key.key_id));
  ASSERT_EQ(0, e2e_update_secret(second->e2e, bob2->e2e, &bob2->e2e->dh, after.dh.own_previous.key_id));
  EXPECT_EQ(root_secret, hex(after.root.secret.key, after.root.secret.key_len));
  E2eKeyRecord pub;
  EXPECT_EQ(0, e2e_new_dh_key(second->e2e, bob2->e2e, &pub));

  session_set_store(first, nullptr);
  session_set_store(second, nullptr);
  free_entry(bob);
  free_entry(bob2);
}

TEST(E2eStoreEngine, PeerSavingFollowsTheDirtyMark) {
  MemEngine* e = make_engine("alice");
  e2e_init(e->e2e, 1, nullptr, 0);
  PeerEntry* carol = make_entry("carol", 7);
  ASSERT_EQ(0, load_peer_e2e_state(e, carol));  // nothing stored: an empty state
  ASSERT_NE(nullptr, carol->e2e);
  EXPECT_EQ(0, carol->e2e_present);
  EXPECT_STREQ("carol", carol->e2e->address);

  // Dirty without an identity key: not stored, stays dirty.
  carol->e2e->status = E2E_STATUS_OFF;
  carol->e2e->dirty = 1;
  save_peer_e2e_state(e, carol);
  EXPECT_EQ(0, e->saves);
  EXPECT_EQ(1, carol->e2e->dirty);

  // With an identity: stored once; a store failure still clears the mark.
  Context other = new_context("carol");
  e2e_set_peer_identity(e->e2e, carol->e2e, other->identity_public.key, 32);
  e->save_result = -1;
  save_peer_e2e_state(e, carol);
  EXPECT_EQ(1, e->saves);
  EXPECT_EQ(0, carol->e2e->dirty);
  save_peer_e2e_state(e, carol);  // not dirty: nothing to do
  EXPECT_EQ(1, e->saves);

  // A state larger than the shared 1024-byte buffer is stored whole.
  set_blob(&carol->e2e->aad, std::string(3000, 'q'));
  carol->e2e->dirty = 1;
  save_peer_e2e_state(e, carol);
  EXPECT_EQ(2, e->saves);
  EXPECT_GT(e->states["carol"].size(), 3000u);

  // Loading a state larger than the offered buffer: the store's own block.
  PeerEntry* again = make_entry("carol", 7);
  ASSERT_EQ(0, load_peer_e2e_state(e, again));
  EXPECT_EQ(std::string(3000, 'q'), blob_text(again->e2e->aad));
  EXPECT_EQ(hex(other->identity_public.key, 32), hex(again->e2e->identity.key, again->e2e->identity.key_len));

  // A store that claims more bytes than the buffer it was offered: not read.
  e->claim_too_much = true;
  PeerEntry* third = make_entry("carol", 7);
  ASSERT_EQ(0, load_peer_e2e_state(e, third));
  EXPECT_EQ(0, third->e2e_present);
  EXPECT_EQ(0u, third->e2e->identity.key_len);

  // A live state (with an identity) is never loaded over.
  carol->e2e->tag_length = 12;
  e->claim_too_much = false;
  ASSERT_EQ(0, load_peer_e2e_state(e, carol));
  EXPECT_EQ(12, carol->e2e->tag_length);

  free_entry(carol);
  free_entry(again);
  free_entry(third);
}

TEST(E2eStoreEngine, OwnStateIsSavedOnlyWhenDirtyAndWithAnIdentity) {
  MemEngine* e = make_engine("alice");
  MemSettings settings;
  session_set_store(e, &settings);
  e->e2e->dirty = 1;  // no identity yet: nothing to keep
  EXPECT_EQ(0, save_own_e2e_state(e));
  EXPECT_EQ(1, e->e2e->dirty);
  EXPECT_EQ(0u, settings.values.count(SESSION_SETTING_NAME));

  e2e_init(e->e2e, 1, nullptr, 0);
  ASSERT_EQ(0, save_own_e2e_state(e));
  ASSERT_EQ(1u, settings.values.count(SESSION_SETTING_NAME));
  const std::string saved = settings.values[SESSION_SETTING_NAME];
  const Bytes own(e->session->e2e_own.data, e->session->e2e_own.data + e->session->e2e_own.len);
  EXPECT_EQ(hex(encode(e->e2e, nullptr)), hex(own));
  settings.values.clear();
  EXPECT_EQ(0, save_own_e2e_state(e));  // clean: no save
  EXPECT_EQ(0u, settings.values.count(SESSION_SETTING_NAME));
  session_set_store(e, nullptr);
}

}  // namespace
