// End-to-end keys and sessions: own identity, levels and rotation, cipher
// choice, peer identities and keys with their statuses, agreement and the
// message-key derivation, checked against an independent computation
// (Python's cryptography for X25519/Ed25519, hashlib for the derivation).
#include "engine/e2e.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include "support/command.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "engine/e2e_store.h"
#include "engine/keys.h"
#include "runtime/thread.h"
#include "support/log_capture.h"

namespace {

using e2e_fixture::Context;
using e2e_fixture::new_context;
using e2e_fixture::Peer;

// The engine's clock now_us() and the keys' created and expiry fields count microseconds, so an
// hour is 3600 * kSecond = 3600000000. The constant is unsigned; an offset that may be negative
// has to be multiplied by int64_t(kSecond) instead.
constexpr uint64_t kSecond = 1000000;

// Hex text; "-" for no bytes (an argument of the independent side).
std::string hex(const void* data, size_t n) {
  // An empty string would vanish from the space-joined command line and move every later argument
  // one place forward. The script's h() turns "-" back into no bytes.
  std::string s = e2e_fixture::hex(data, n);
  return s.empty() ? "-" : s;
}
std::string hex(const std::string& s) { return hex(s.data(), s.size()); }
std::string hex(const E2eKeyRecord& r) { return hex(r.key, r.key_len); }

std::string run(const std::string& cmd, bool* ok) { return run_command(cmd, ok); }

// The independent side: X25519 agreement, Ed25519 public key and signature
// check, and the message-key derivation written from its description.
const char kOracle[] =
    "import sys,hashlib,struct\n"
    "from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey,X25519PublicKey\n"
    "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey,Ed25519PublicKey\n"
    "from cryptography.hazmat.primitives import serialization as s\n"
    "h=lambda x:b\"\" if x==\"-\" else bytes.fromhex(x)\n"
    "a=sys.argv[1:]\n"
    "if a[0]==\"x25519\":\n"
    " print(X25519PrivateKey.from_private_bytes(h(a[1])).exchange(X25519PublicKey.from_public_bytes(h(a[2]))).hex())\n"
    "elif a[0]==\"ed25519pub\":\n"
    " print(Ed25519PrivateKey.from_private_bytes(h(a[1])).public_key().public_bytes(s.Encoding.Raw,s.PublicFormat.Raw)."
    "hex())\n"
    "elif a[0]==\"verify\":\n"
    " Ed25519PublicKey.from_public_bytes(h(a[1])).verify(h(a[2]),h(a[3]))\n"
    " print(\"ok\")\n"
    "elif a[0]==\"derive\":\n"
    " mid,salt=int(a[1]),int(a[2])\n"
    " i=struct.pack(\"<I\",(mid if mid else salt*salt)&0xffffffff)\n"
    " d=i+h(a[3])+h(a[4])+struct.pack(\"<I\",salt)+h(a[5])+h(a[6])+h(a[7])+h(a[8])+h(a[9])\n"
    " print(hashlib.sha256(d).hexdigest(),hashlib.md5(d[1:]).hexdigest(),hashlib.md5(i+h(a[8])).hexdigest())\n";

const std::string& python() { return python_with_cryptography(); }

// The script goes to the shell in single quotes, so it may not contain one itself. The arguments
// are not quoted at all, which works because they are hex, decimal numbers, mode words or "-". A
// Python exception, such as a signature that does not verify, makes the command fail and comes
// back as "failed"; so does an interpreter that does not start, which is why a "failed"
// expectation needs an "ok" beside it.
std::string oracle(const std::vector<std::string>& args) {
  std::string cmd = python() + " -c '" + kOracle + "'";
  for (const std::string& a : args) cmd += " " + a;
  bool ok = false;
  std::string out = run(cmd + " 2>/dev/null", &ok);
  return ok ? out : "failed";
}

// The Blob borrows the record's bytes without copying them. It must not be given to blob_free, and
// the record has to outlive it.
Blob view(const E2eKeyRecord& r) { return Blob{0, r.key_len, const_cast<uint8_t*>(r.key)}; }

// Alice (a) and Bob (b), each with the other's peer state, after the key
// exchange a request and its reply carry: identities, signed root keys and
// DH keys both ways.
struct Pair {
  // Each state pairs with the context that owns the view: a_bob is what Alice knows of Bob and
  // goes with a, b_alice is what Bob knows of Alice and goes with b. Swapping them would mix one
  // side's private keys with the other's.
  Context a = new_context("alice");
  Context b = new_context("bob");
  Peer a_bob{e2e_peer_state_new("bob")};
  Peer b_alice{e2e_peer_state_new("alice")};

  // side's own new key into the other side's state.
  int send_root(E2eContext* from, E2ePeerState* from_state, E2eContext* to, E2ePeerState* to_state) {
    // The new private key stays in from_state's root chain; pub and sig are the outgoing copies.
    // The receiver checks sig against the identity it already holds for the sender, so
    // e2e_set_peer_identity has to come first.
    E2eKeyRecord pub, sig;
    if (e2e_new_root_key(from, from_state, &pub, &sig) != 0) return -1;
    Blob k = view(pub), s = view(sig);
    return e2e_set_peer_key(to, to_state, &to_state->root, pub.key_id, &k, &s);
  }
  // Like send_root, but a DH key travels without a signature, hence the nullptr.
  int send_dh(E2eContext* from, E2ePeerState* from_state, E2eContext* to, E2ePeerState* to_state) {
    E2eKeyRecord pub;
    if (e2e_new_dh_key(from, from_state, &pub) != 0) return -1;
    Blob k = view(pub);
    return e2e_set_peer_key(to, to_state, &to_state->dh, pub.key_id, &k, nullptr);
  }
  // Identities come first because each root key's signature is checked against them. Version 2
  // makes the identities part of the message keys. No secret is agreed here: a test calls
  // e2e_update_secret for each chain it needs. A failed ASSERT_EQ leaves this function but not the
  // test that called it.
  void establish() {
    a_bob->version = 2;
    b_alice->version = 2;
    ASSERT_EQ(0, e2e_set_peer_identity(b.get(), b_alice.get(), a->identity_public.key, a->identity_public.key_len));
    ASSERT_EQ(0, e2e_set_peer_identity(a.get(), a_bob.get(), b->identity_public.key, b->identity_public.key_len));
    ASSERT_EQ(0, send_root(a.get(), a_bob.get(), b.get(), b_alice.get()));
    ASSERT_EQ(0, send_root(b.get(), b_alice.get(), a.get(), a_bob.get()));
    ASSERT_EQ(0, send_dh(a.get(), a_bob.get(), b.get(), b_alice.get()));
    ASSERT_EQ(0, send_dh(b.get(), b_alice.get(), a.get(), a_bob.get()));
  }
};

// ---- Context and own identity -------------------------------------------------

TEST(E2eContext, NewContextEnablesEveryKnownCipherAndPrefersAesGcm) {
  Context c(e2e_context_new());
  ASSERT_TRUE(c);
  // 0x63 is 0x01 | 0x02 | 0x20 | 0x40, four bits for the four cipher rows.
  EXPECT_EQ(0x63u, c->supported_ciphers);  // all four rows are in the crypto library
  EXPECT_EQ(c->supported_ciphers, c->enabled_ciphers);
  ASSERT_NE(nullptr, c->cipher);
  EXPECT_STREQ("aes-256-gcm", c->cipher->name);
  EXPECT_EQ(NID_aes_256_gcm, EVP_CIPHER_nid(c->message_cipher.default_cipher));
  EXPECT_EQ(0, c->initialised);
  EXPECT_EQ(0u, c->identity.key_len);
  EXPECT_EQ(0u, c->root_limits.min_count);
}

TEST(E2eContext, FirstStartMakesAnEd25519IdentityOnce) {
  Context c(e2e_context_new());
  // Given a context, e2e_init fills it and returns the same pointer; given null, as in the next
  // test, it returns a context of its own. The null blob of length 0 means there is no stored
  // state, which is what forces a new identity.
  ASSERT_EQ(c.get(), e2e_init(c.get(), 2, nullptr, 0));
  EXPECT_EQ(1, c->initialised);
  EXPECT_EQ(1, c->dirty);
  EXPECT_EQ(2, c->level);  // a new identity applies the level
  EXPECT_EQ(20u, c->dh_limits.min_count);
  EXPECT_NE(0u, c->identity_id);
  EXPECT_NE(0u, c->session_id);
  EXPECT_EQ(E2E_KEY_IDENTITY_PRIVATE, c->identity.type);
  EXPECT_EQ(E2E_KEY_IDENTITY_PUBLIC, c->identity_public.type);
  ASSERT_EQ(32u, c->identity.key_len);
  ASSERT_EQ(32u, c->identity_public.key_len);
  EXPECT_NE(nullptr, c->identity.handle);
  // An expiry of 0 means the identity does not run out: the next test stores one like this and
  // gets it back unchanged.
  EXPECT_EQ(0u, c->identity.expiry);
  EXPECT_NE(0u, c->identity.created);

  // Another start of the same context changes nothing.
  const uint32_t session = c->session_id;
  const std::string pub = hex(c->identity_public);
  c->dirty = 0;
  e2e_init(c.get(), 1, nullptr, 0);
  EXPECT_EQ(session, c->session_id);
  EXPECT_EQ(pub, hex(c->identity_public));
  EXPECT_EQ(0, c->dirty);

  // GTEST_SKIP returns from the test, so the independent check stands last and the checks above it
  // run on machines without the Python package too.
  if (python().empty()) GTEST_SKIP() << "no python3 with the cryptography package";
  EXPECT_EQ(pub, oracle({"ed25519pub", hex(c->identity)}));
}

// Each part encodes Alice's context into blob, starts a fresh context from it and looks at whether
// the identity came back or was replaced. The dirty flag tells the two apart: 0 when the stored
// identity is used, 1 when a new one was made.
TEST(E2eContext, StoredIdentitySurvivesAndUnloadableOrExpiredOnesAreReplaced) {
  Context first = new_context("alice");
  uint8_t blob[512];
  const int n = e2e_state_encode(first.get(), nullptr, blob, sizeof blob);
  ASSERT_GT(n, 0);

  Context again(e2e_init(nullptr, 1, blob, uint32_t(n)));
  EXPECT_EQ(first->identity_id, again->identity_id);
  EXPECT_EQ(hex(first->identity), hex(again->identity));
  EXPECT_EQ(hex(first->identity_public), hex(again->identity_public));
  EXPECT_NE(nullptr, again->identity.handle);
  EXPECT_EQ(0, again->dirty);
  EXPECT_EQ(2u, again->version);
  EXPECT_NE(first->session_id, again->session_id);  // drawn at every first start
  // The re-created handle signs for the stored public key.
  uint8_t sig[64];
  const uint8_t text[] = "text";
  // sign returns the signature's length, 64 bytes for Ed25519, while verify_raw returns 0 for a
  // good signature. The length 4 leaves out the terminating zero of "text".
  ASSERT_EQ(64, again->signing_key->sign(again->identity.handle, text, 4, sig, sizeof sig));
  EXPECT_EQ(0, again->signing_key->verify_raw(first->identity_public.key, 32, text, 4, sig, 64));

  // A certificate identity still valid is kept, one that ran out is replaced.
  struct Case {
    int64_t expiry_offset_s;
    bool kept;
  } cases[] = {{3600, true}, {-1, false}};
  for (const Case& k : cases) {
    // The cast keeps the product signed: for the second case it is -1000000, an expiry one second
    // in the past. For the first it is 3600000000, an hour ahead.
    first->identity.expiry = now_us() + k.expiry_offset_s * int64_t(kSecond);
    const int m = e2e_state_encode(first.get(), nullptr, blob, sizeof blob);
    Context c(e2e_init(nullptr, 1, blob, uint32_t(m)));
    EXPECT_EQ(k.kept, hex(first->identity) == hex(c->identity)) << k.expiry_offset_s;
    EXPECT_EQ(k.kept ? 0 : 1, c->dirty);
    if (!k.kept) {
      EXPECT_EQ(0u, c->identity.expiry);
      EXPECT_NE(first->identity_id, c->identity_id);
    }
  }

  // Private bytes that are no key at all: a new identity.
  first->identity.expiry = 0;
  // The last case above left the expiry in the past, so it was put back to 0 first. Otherwise the
  // identity would be replaced for having expired, and its 7 bytes, where an Ed25519 private key
  // has 32, would go untested.
  first->identity.key_len = 7;
  const int m = e2e_state_encode(first.get(), nullptr, blob, sizeof blob);
  Context bad(e2e_init(nullptr, 1, blob, uint32_t(m)));
  EXPECT_EQ(32u, bad->identity.key_len);
  EXPECT_NE(nullptr, bad->identity.handle);
  EXPECT_EQ(1, bad->dirty);
}

// ---- Levels and rotation -------------------------------------------------------

struct LevelRow {
  int32_t level;
  // The level in force after asking for level. The two differ for values without limits of their
  // own: 7 and 3 both end up as 5.
  int32_t effective;
  // Two use counts, then two durations in seconds, each a lower and an upper bound for a random
  // draw.
  E2eLimits dh;
  uint32_t root_min_s, root_max_s;
};
// The upper bound is not reached by a draw, so some rows leave no choice. Level 75 has counts {1,
// 2}, which always gives a use limit of 1, and root seconds 30 to 31, which always gives 30. Level
// 1 draws DH use limits of 10 to 14.
const LevelRow kLevels[] = {
    {1, 1, {10, 15, 60, 90}, 3600, 7200},       {2, 2, {20, 30, 90, 180}, 7200, 14400},
    {10, 10, {50, 100, 300, 600}, 7200, 36000}, {75, 75, {1, 2, 10, 20}, 30, 31},
    {78, 78, {1, 2, 10, 20}, 60, 90},           {100, 100, {100, 500, 300, 900}, 7200, 72000},
    {7, 5, {30, 60, 300, 900}, 3600, 7200},     {3, 5, {30, 60, 300, 900}, 3600, 7200},
};

// random_range(a, b) gives a..b-1, and a when b <= a.
bool in_draw_range(uint64_t v, uint64_t a, uint64_t b) { return b <= a ? v == a : (v >= a && v < b); }

// For each row the level is applied, its limits are read back, keys are drawn against them, and
// the last DH key is then used to walk through the rotation rules. A fresh context and peer in
// each round keep one level's keys out of the next.
TEST(E2eLevels, EachLevelSetsItsLimitsAndNewKeysDrawWithinThem) {
  for (const LevelRow& row : kLevels) {
    SCOPED_TRACE(row.level);
    Context c = new_context("alice");
    Peer p(e2e_peer_state_new("bob"));
    EXPECT_EQ(row.effective, e2e_apply_level(c.get(), row.level));
    EXPECT_EQ(row.effective, c->level);
    E2eLimits dh, root;
    e2e_limits(c.get(), &dh, &root);
    // Compares all limits in one go, which holds as long as E2eLimits has no padding bytes.
    EXPECT_EQ(0, memcmp(&row.dh, &dh, sizeof dh));
    EXPECT_EQ(0u, root.min_count);  // only the limits operation sets root counts
    EXPECT_EQ(0u, root.max_count);
    EXPECT_EQ(row.root_min_s, root.min_seconds);
    EXPECT_EQ(row.root_max_s, root.max_seconds);

    E2eKeyRecord pub, sig;
    // The limits are random, so one key would prove little. Thirty draws cover a narrow range such
    // as level 1's five use counts well, and sample a wide one such as level 100's 400.
    for (int i = 0; i < 30; i++) {
      ASSERT_EQ(0, e2e_new_dh_key(c.get(), p.get(), &pub));
      const E2eKeyRecord& k = p->dh.own_key;
      EXPECT_TRUE(in_draw_range(k.use_limit, dh.min_count, dh.max_count)) << k.use_limit;
      EXPECT_TRUE(
          in_draw_range(k.expiry - k.created, uint64_t(dh.min_seconds) * kSecond, uint64_t(dh.max_seconds) * kSecond));
      // The lifetime is drawn in whole seconds and then scaled, so created plus 60 to 89 seconds
      // is possible at level 1, but nothing in between two seconds.
      EXPECT_EQ(0u, (k.expiry - k.created) % kSecond);
    }
    for (int i = 0; i < 5; i++) {
      ASSERT_EQ(0, e2e_new_root_key(c.get(), p.get(), &pub, &sig));
      const E2eKeyRecord& k = p->root.own_key;
      // With both root counts at 0 the draw is random_range(0, 0), which gives 0. Root keys
      // therefore carry no use limit and are bounded by time.
      EXPECT_EQ(0u, k.use_limit);
      EXPECT_TRUE(in_draw_range(k.expiry - k.created, uint64_t(root.min_seconds) * kSecond,
                                uint64_t(root.max_seconds) * kSecond));
    }

    // Rotation of a DH key of this level, against a peer key newer than it.
    E2eKeyRecord own = p->dh.own_key;
    // own is a copy of the record, so the changes below leave the key in p as it was. Its handle
    // still belongs to the key in p and must not be freed through the copy.
    E2eKeyRecord peer_key;
    memset(&peer_key, 0, sizeof peer_key);
    peer_key.created = own.created + 1;
    EXPECT_EQ(0, e2e_rotation_due(&own, &peer_key)) << "never used";
    // A last use other than 0 marks the key as used. Without it the key would stay "never used"
    // and the count checks would not be reached.
    own.last_used = own.created;
    own.use_count = own.use_limit;
    EXPECT_EQ(0, e2e_rotation_due(&own, &peer_key)) << "at its limit";
    own.use_count = own.use_limit + 1;
    EXPECT_EQ(1, e2e_rotation_due(&own, &peer_key)) << "above its limit";
    // Back to 0 so that the count can no longer be the reason, and the expiry alone makes the key
    // due.
    own.use_count = 0;
    own.expiry = now_us() - 1;
    EXPECT_EQ(1, e2e_rotation_due(&own, &peer_key)) << "expired";
    // A peer key older than the own one: keys with a limit of 1 to 3 wait for
    // the peer's next key, the others rotate.
    peer_key.created = own.created - 1;
    // The key is still expired here. At levels 75 and 78 the use limit is 1, so even an expired
    // key waits for the peer; at level 1, with a limit of at least 10, it rotates at once.
    EXPECT_EQ(own.use_limit <= 3 ? 0 : 1, e2e_rotation_due(&own, &peer_key));
  }
}

TEST(E2eLevels, LevelZeroKeepsTheLimits) {
  Context c = new_context("alice", 10);
  const E2eLimits before = c->dh_limits;
  // Level 0 is taken as it is, unlike 3 and 7 in the table above, which turn into 5. It returns 0
  // and becomes the level in force while the earlier limits keep applying.
  EXPECT_EQ(0, e2e_apply_level(c.get(), 0));
  EXPECT_EQ(0, c->level);
  EXPECT_EQ(0, memcmp(&before, &c->dh_limits, sizeof before));
}

// Follows one key through the rule for small use limits: a count above the limit is not enough,
// the peer's key must also be newer than the own one.
TEST(E2eLevels, Level75RotatesAfterTwoMessagesOnceThePeerKeyIsNewer) {
  Pair s;
  s.establish();
  e2e_apply_level(s.a.get(), 75);
  E2eKeyRecord pub;
  ASSERT_EQ(0, e2e_new_dh_key(s.a.get(), s.a_bob.get(), &pub));
  E2eKeyRecord* own = &s.a_bob->dh.own_key;
  EXPECT_EQ(1u, own->use_limit);
  // The new own key has a new id, so the secret has to be agreed again before message keys are
  // derived from it. This also sets the key's last use, which takes it out of the "never used"
  // case.
  ASSERT_EQ(0, e2e_update_secret(s.a.get(), s.a_bob.get(), &s.a_bob->dh, own->key_id));
  MessageCipherParams params;
  memset(&params, 0, sizeof params);
  for (int i = 0; i < 2; i++) {
    // The count is 0 in the first round and 1 in the second, which equals the limit but is not
    // above it. The derivation that follows raises it by one each time.
    EXPECT_EQ(0, e2e_rotation_due(own, &s.a_bob->dh.peer_key)) << i;
    e2e_derive_keys(s.a.get(), s.a_bob.get(), &s.a->identity_public, "alice", &s.a_bob->identity, "bob", 5, 9, 0,
                    &params);
  }
  // Two messages made: due, but Bob's key predates this one.
  EXPECT_EQ(2u, own->use_count);
  EXPECT_EQ(0, e2e_rotation_due(own, &s.a_bob->dh.peer_key));
  // Bob's fresh key enters Alice's state after her own key was made. That makes the peer key the
  // newer one, and the rotation held back so far becomes due.
  ASSERT_EQ(0, s.send_dh(s.b.get(), s.b_alice.get(), s.a.get(), s.a_bob.get()));
  EXPECT_EQ(1, e2e_rotation_due(own, &s.a_bob->dh.peer_key));
}

// ---- Ciphers and tag length -------------------------------------------------------

TEST(E2eCiphers, ChoiceForPreferringSendingAndReceiving) {
  Context c(e2e_context_new());
  // The second mask is the preferred one. Both are enabled, 0x20 | 0x40 = 0x60, and 0x40 selects
  // ChaCha20 for sending.
  EXPECT_EQ(0, e2e_apply_ciphers(c.get(), 0x20, 0x40));
  EXPECT_EQ(0x60u, c->enabled_ciphers);
  EXPECT_STREQ("ChaCha20", c->cipher->name);
  EXPECT_EQ(NID_chacha20, EVP_CIPHER_nid(c->message_cipher.default_cipher));

  // Sending: first row sharing a bit; receiving: the exact row.
  EXPECT_STREQ("aes-256-cbc", e2e_cipher_common(c.get(), 0xff)->name);
  // 0x03 & 0x60 is 0, so no enabled row is left. The 0xff above leaves 0x60, where the row for
  // 0x20 comes before the one for 0x40.
  EXPECT_EQ(nullptr, e2e_cipher_common(c.get(), 0x03));
  EXPECT_STREQ("ChaCha20", e2e_cipher_exact(c.get(), 0x41)->name);  // 0x41 & enabled = 0x40
  // 0x60 & enabled is still 0x60, two bits at once, and no single row has that mask. A received
  // mask must come down to exactly one cipher.
  EXPECT_EQ(nullptr, e2e_cipher_exact(c.get(), 0x60));
  // The row after the four ciphers has mask 0, which shares no bit with any mask.
  EXPECT_EQ(0, e2e_cipher_table[4].mask);
  EXPECT_EQ(NID_aes_256_cbc, EVP_CIPHER_nid(e2e_cipher_handle(e2e_cipher_common(c.get(), 0x20))));

  // No enabled row for the preferred mask: -1, the preferred row stays.
  EXPECT_EQ(-1, e2e_apply_ciphers(c.get(), 0x01, 0x100));
  // 0x100 is not among the supported bits 0x63, so only 0x01 of the two masks is enabled.
  EXPECT_EQ(0x01u, c->enabled_ciphers);
  EXPECT_STREQ("ChaCha20", c->cipher->name);
  // 0xff & 0x01 leaves the row for aes-256-gcm, which now replaces ChaCha20 as the cipher in use.
  EXPECT_EQ(0, e2e_choose_cipher(c.get(), 0xff));
  EXPECT_STREQ("aes-256-gcm", c->cipher->name);
}

TEST(E2eCiphers, TagLengthOption) {
  Context c(e2e_context_new());
  // Pairs of the option given and the length that results. Odd values go down (5 to 4, 13 to 12),
  // values above 16 are cut to 16, and values below 4, negative ones included, give 0.
  const int32_t cases[][2] = {{0, 0}, {3, 0}, {4, 4}, {5, 4}, {13, 12}, {16, 16}, {17, 16}, {100, 16}, {-4, 0}};
  for (const auto& k : cases) {
    EXPECT_EQ(k[1], e2e_apply_tag_length(c.get(), k[0])) << k[0];
    EXPECT_EQ(k[1], c->tag_length);
  }
}

TEST(E2eCiphers, BufferReserveGrowsOnlyWhenTheOutputCannotFit) {
  uint8_t* buf = nullptr;
  uint32_t size = 0;
  // A null buffer of size 0 is a valid start. Growing allocates the data length plus 2048, here
  // 2148 bytes, and the caller frees the buffer.
  ASSERT_EQ(0, e2e_buffer_reserve(&buf, &size, 100));
  EXPECT_EQ(100u + 2048, size);
  uint8_t* first = buf;
  ASSERT_EQ(0, e2e_buffer_reserve(&buf, &size, 2148 - 32));  // data + 32 fits exactly
  EXPECT_EQ(first, buf);
  EXPECT_EQ(2148u, size);
  // One byte more: 2117 + 32 = 2149 no longer fits into 2148, so the buffer grows to 2117 + 2048 =
  // 4165.
  ASSERT_EQ(0, e2e_buffer_reserve(&buf, &size, 2148 - 31));
  EXPECT_EQ(2117u + 2048, size);
  free(buf);
}

// ---- Peer identity --------------------------------------------------------------------

TEST(E2ePeerIdentity, StatusesOfAcceptedChangedAndRefusedIdentities) {
  Context c = new_context("alice");
  Context other = new_context("bob");
  // A second context for the same address has its own random identity, which stands for Bob
  // turning up with a different key.
  Context third = new_context("bob");
  Peer p(e2e_peer_state_new("bob"));
  const E2eKeyRecord& k1 = other->identity_public;
  const E2eKeyRecord& k2 = third->identity_public;

  // First identity: accepted, the status stays.
  p->dh.acked_peer_key_id = 9;
  EXPECT_EQ(0, e2e_set_peer_identity(c.get(), p.get(), k1.key, k1.key_len));
  EXPECT_EQ(E2E_STATUS_NONE, p->status);
  EXPECT_EQ(hex(k1), hex(p->identity));
  EXPECT_EQ(E2E_KEY_IDENTITY_PUBLIC, p->identity.type);
  EXPECT_EQ(0u, p->dh.acked_peer_key_id);  // acknowledgements are reset
  EXPECT_EQ(1, p->dirty);

  // The same key again: nothing changes.
  p->dirty = 0;
  const uint64_t created = p->identity.created;
  EXPECT_EQ(0, e2e_set_peer_identity(c.get(), p.get(), k1.key, k1.key_len));
  EXPECT_EQ(created, p->identity.created);
  EXPECT_EQ(E2E_STATUS_NONE, p->status);

  // A changed identity is accepted and reported as such.
  EXPECT_EQ(0, e2e_set_peer_identity(c.get(), p.get(), k2.key, k2.key_len));
  EXPECT_EQ(E2E_STATUS_IDENTITY_CHANGED, p->status);
  EXPECT_EQ(hex(k2), hex(p->identity));
  EXPECT_EQ(0, p->blocked);

  // Refused: the own identity, an empty or over-long key; the identity stays.
  uint8_t long_key[129] = {1};
  // The last two cases pass a readable pointer, so the length alone is the reason to refuse them.
  struct Refusal {
    const uint8_t* key;
    uint32_t len;
  } refusals[] = {{c->identity_public.key, c->identity_public.key_len}, {long_key, 0}, {long_key, 129}};
  for (const Refusal& r : refusals) {
    // Cleared each time, so that every refusal has to set the status again and cannot pass on the
    // one before.
    p->status = 0;
    EXPECT_EQ(-1, e2e_set_peer_identity(c.get(), p.get(), r.key, r.len)) << r.len;
    EXPECT_EQ(E2E_STATUS_IDENTITY_REJECTED, p->status);
    EXPECT_EQ(hex(k2), hex(p->identity));
  }
}

TEST(E2ePeerIdentity, CertificateIdentityPinsThePeerUntilItExpires) {
  Context c = new_context("alice");
  Context pinned = new_context("bob");
  Context other = new_context("bob");
  Peer p(e2e_peer_state_new("bob"));
  E2eKeyRecord& id = p->identity;
  memcpy(id.key, pinned->identity_public.key, 32);
  id.key_len = 32;
  id.type = E2E_KEY_IDENTITY_CERT;
  id.expiry = now_us() + 3600 * kSecond;
  id.organisation = strdup("Org");

  // Another key: accepted as a header (0) but the peer is blocked.
  EXPECT_EQ(0, e2e_set_peer_identity(c.get(), p.get(), other->identity_public.key, 32));
  // The return value does not tell that the key was turned down. A caller has to look at blocked
  // or at the status as well.
  EXPECT_EQ(1, p->blocked);
  EXPECT_EQ(E2E_STATUS_IDENTITY_REJECTED, p->status);
  EXPECT_EQ(hex(pinned->identity_public), hex(id));
  // The certificate's key again unblocks it.
  EXPECT_EQ(0, e2e_set_peer_identity(c.get(), p.get(), pinned->identity_public.key, 32));
  EXPECT_EQ(0, p->blocked);
  EXPECT_EQ(E2E_KEY_IDENTITY_CERT, id.type);

  // Expired: a different key replaces it (identity changed), and nothing of
  // the certificate stays.
  id.expiry = now_us() - 1;
  EXPECT_EQ(0, e2e_set_peer_identity(c.get(), p.get(), other->identity_public.key, 32));
  EXPECT_EQ(0, p->blocked);
  EXPECT_EQ(E2E_STATUS_IDENTITY_CHANGED, p->status);
  EXPECT_EQ(E2E_KEY_IDENTITY_PUBLIC, id.type);
  EXPECT_EQ(0u, id.expiry);
  EXPECT_EQ(nullptr, id.organisation);
}

// ---- Peer keys -----------------------------------------------------------------------

TEST(E2ePeerKeys, RootKeyIsSignedOverKeyAndBothAddresses) {
  // Without establish(), this shows the least a signed root key needs: the receiver must already
  // hold the sender's identity, which is set next.
  Pair s;
  s.a_bob->version = 2;
  ASSERT_EQ(0, e2e_set_peer_identity(s.b.get(), s.b_alice.get(), s.a->identity_public.key, 32));
  E2eKeyRecord pub, sig;
  ASSERT_EQ(0, e2e_new_root_key(s.a.get(), s.a_bob.get(), &pub, &sig));
  EXPECT_EQ(32u, pub.key_len);
  // The signature travels in a key record too: key holds its 64 bytes and key_len their number.
  EXPECT_EQ(64u, sig.key_len);
  EXPECT_EQ(s.a_bob->root.own_key.key_id, pub.key_id);
  EXPECT_NE(0u, pub.key_id);
  EXPECT_EQ(E2E_KEY_ROOT_OWN, s.a_bob->root.own_key.type);

  Blob k = view(pub), g = view(sig);
  EXPECT_EQ(0, e2e_set_peer_key(s.b.get(), s.b_alice.get(), &s.b_alice->root, pub.key_id, &k, &g));
  EXPECT_EQ(E2E_STATUS_ACTIVE, s.b_alice->status);
  const E2eKeyRecord& got = s.b_alice->root.peer_key;
  EXPECT_EQ(hex(pub), hex(got));
  EXPECT_EQ(pub.key_id, got.key_id);
  EXPECT_EQ(E2E_KEY_ROOT_PEER, got.type);
  EXPECT_EQ(E2E_KEY_ROOT_SECRET, s.b_alice->root.secret.type);

  if (python().empty()) GTEST_SKIP() << "no python3 with the cryptography package";
  // The signed text is the 32 raw key bytes, then the sender's address, then the receiver's, with
  // nothing between them. Joining the hex strings joins the bytes, as each byte is two digits.
  EXPECT_EQ("ok", oracle({"verify", hex(s.a->identity_public), hex(sig), hex(pub) + hex(std::string("alicebob"))}));
  // The same key and signature with the addresses swapped must fail: a root key signed for Alice
  // to Bob does not count as one from Bob to Alice.
  EXPECT_EQ("failed", oracle({"verify", hex(s.a->identity_public), hex(sig), hex(pub) + hex(std::string("bobalice"))}));
}

TEST(E2ePeerKeys, BadRootSignatureIsRefusedAndThePreviousKeyStays) {
  Pair s;
  s.establish();
  const std::string before = hex(s.b_alice->root.peer_key);
  E2eKeyRecord pub, sig;
  ASSERT_EQ(0, e2e_new_root_key(s.a.get(), s.a_bob.get(), &pub, &sig));
  // One flipped bit out of the signature's 512 is enough to make it invalid, while key, id and
  // lengths stay correct.
  sig.key[10] ^= 1;
  Blob k = view(pub), g = view(sig);
  LogCapture log;
  EXPECT_EQ(-1, e2e_set_peer_key(s.b.get(), s.b_alice.get(), &s.b_alice->root, pub.key_id, &k, &g));
  EXPECT_EQ(E2E_STATUS_IDENTITY_REJECTED, s.b_alice->status);
  EXPECT_EQ(before, hex(s.b_alice->root.peer_key));
  EXPECT_TRUE(log.contains("(e2e_critical):  ========================================================== \n"));
  // Without a signature, or signed by another identity (Bob's key for Alice): refused too.
  EXPECT_EQ(-1, e2e_set_peer_key(s.b.get(), s.b_alice.get(), &s.b_alice->root, pub.key_id, &k, nullptr));
  E2eKeyRecord pub2, sig2;
  ASSERT_EQ(0, e2e_new_root_key(s.b.get(), s.b_alice.get(), &pub2, &sig2));
  Blob k2 = view(pub2), g2 = view(sig2);
  // The signature is valid for Bob's identity, but b_alice holds Alice's identity and that is the
  // one it is checked against.
  EXPECT_EQ(-1, e2e_set_peer_key(s.b.get(), s.b_alice.get(), &s.b_alice->root, pub2.key_id, &k2, &g2));
  EXPECT_EQ(before, hex(s.b_alice->root.peer_key));
}

TEST(E2ePeerKeys, RepeatedDhKeyIsReportedAsReusedAndNotTaken) {
  Pair s;
  s.establish();
  E2eKeyRecord& current = s.b_alice->dh.peer_key;
  const uint64_t id = current.key_id;
  const uint64_t created = current.created;
  s.b_alice->dh.acked_peer_key_id = id;
  Blob again = view(current);
  LogCapture log;
  // The id 77 is new but the bytes are the current key's, so reuse is recognised by the key itself
  // and not by its id. The blob points into the very record that would be overwritten, and a
  // refusal must leave that record untouched.
  EXPECT_EQ(-1, e2e_set_peer_key(s.b.get(), s.b_alice.get(), &s.b_alice->dh, 77, &again, nullptr));
  EXPECT_EQ(E2E_STATUS_KEY_REUSED, s.b_alice->status);
  EXPECT_EQ(id, current.key_id);
  EXPECT_EQ(created, current.created);
  EXPECT_EQ(id, s.b_alice->dh.acked_peer_key_id);
  EXPECT_TRUE(log.contains("(e2e_set_peer_key): *** BUG *** peer reusig key\n"));

  // Empty and over-long keys are never copied.
  uint8_t big[129] = {0};
  Blob too_long = {0, 129, big};
  Blob empty = {0, 0, big};
  EXPECT_EQ(-1, e2e_set_peer_key(s.b.get(), s.b_alice.get(), &s.b_alice->dh, 78, &too_long, nullptr));
  EXPECT_EQ(-1, e2e_set_peer_key(s.b.get(), s.b_alice.get(), &s.b_alice->dh, 79, &empty, nullptr));
  EXPECT_EQ(E2E_STATUS_FAILED, s.b_alice->status);
  EXPECT_EQ(id, current.key_id);
}

TEST(E2ePeerKeys, NewKeysKeepThePreviousPairAndCountRootUses) {
  Pair s;
  s.establish();
  E2eKeyChain& dh = s.a_bob->dh;
  const uint64_t first = dh.own_key.key_id;
  const uint32_t root_uses = s.a_bob->root.own_key.use_count;
  E2eKeyRecord pub;
  ASSERT_EQ(0, e2e_new_dh_key(s.a.get(), s.a_bob.get(), &pub));
  EXPECT_EQ(first, dh.own_previous.key_id);
  EXPECT_EQ(E2E_KEY_DH_PREVIOUS, dh.own_previous.type);
  EXPECT_EQ(pub.key_id, dh.own_key.key_id);
  EXPECT_EQ(E2E_KEY_DH_OWN, dh.own_key.type);
  EXPECT_EQ(0u, dh.own_key.use_count);
  EXPECT_EQ(0u, dh.own_key.last_used);
  // Making a DH key counts as one use of the root key it goes with.
  EXPECT_EQ(root_uses + 1, s.a_bob->root.own_key.use_count);
  EXPECT_NE(nullptr, dh.own_key.handle);
}

// ---- Agreement and message keys ------------------------------------------------------

TEST(E2eAgreement, BothSidesAgreeAndMatchAnIndependentX25519) {
  Pair s;
  s.establish();
  E2ePeerState* a = s.a_bob.get();
  E2ePeerState* b = s.b_alice.get();
  // Alice sends with her own keys; Bob uses the ids of his own keys that she used.
  ASSERT_EQ(0, e2e_update_secret(s.a.get(), a, &a->dh, a->dh.own_key.key_id));
  ASSERT_EQ(0, e2e_update_secret(s.a.get(), a, &a->root, a->root.own_key.key_id));
  ASSERT_EQ(0, e2e_update_secret(s.b.get(), b, &b->dh, b->dh.own_key.key_id));
  ASSERT_EQ(0, e2e_update_secret(s.b.get(), b, &b->root, b->root.own_key.key_id));
  EXPECT_EQ(32u, a->dh.secret.key_len);
  EXPECT_EQ(hex(a->dh.secret), hex(b->dh.secret));
  EXPECT_EQ(hex(a->root.secret), hex(b->root.secret));
  EXPECT_NE(hex(a->root.secret), hex(a->dh.secret));
  // The secret's id is the own key's id in the high 32 bits and the peer's in the low ones: own 5
  // and peer 7 give 0x0000000500000007. Bob holds the same secret bytes under the halves swapped.
  EXPECT_EQ((a->dh.own_key.key_id << 32) | a->dh.peer_key.key_id, a->dh.secret.key_id);
  EXPECT_NE(0u, a->dh.own_key.last_used);

  // Cached while both ids stay: the key's last use does not move.
  const uint64_t used = a->dh.own_key.last_used;
  // The same two ids give the same secret id, so the stored secret is kept and no new agreement is
  // made.
  ASSERT_EQ(0, e2e_update_secret(s.a.get(), a, &a->dh, a->dh.own_key.key_id));
  EXPECT_EQ(used, a->dh.own_key.last_used);

  if (python().empty()) GTEST_SKIP() << "no python3 with the cryptography package";
  // An own key's record holds the raw private bytes and the peer key's record the public ones,
  // just what the script's exchange takes. The root secret below is computed from Bob's records,
  // so both directions are covered.
  EXPECT_EQ(hex(a->dh.secret), oracle({"x25519", hex(a->dh.own_key), hex(a->dh.peer_key)}));
  EXPECT_EQ(hex(a->root.secret), oracle({"x25519", hex(b->root.own_key), hex(b->root.peer_key)}));
}

// A message names the receiver's key it was made for by id. One previous own key is kept for
// messages still under way, so a rotation must not break them, while a second rotation pushes that
// key out.
TEST(E2eAgreement, PreviousOwnKeyStillAgreesButNotOneTwoRotationsOld) {
  Pair s;
  s.establish();
  E2ePeerState* a = s.a_bob.get();
  E2ePeerState* b = s.b_alice.get();
  const uint64_t bob_key = b->dh.own_key.key_id;
  ASSERT_EQ(0, e2e_update_secret(s.a.get(), a, &a->dh, a->dh.own_key.key_id));

  // Bob rotates; Alice's message was made with his previous key.
  E2eKeyRecord pub;
  ASSERT_EQ(0, e2e_new_dh_key(s.b.get(), b, &pub));
  EVP_PKEY_free(b->dh.own_previous.handle);  // as after a restart: re-made from its bytes
  // Null makes e2e_update_secret build the handle again from the key bytes, and keeps the freed
  // one from being used or freed a second time.
  b->dh.own_previous.handle = nullptr;
  ASSERT_EQ(0, e2e_update_secret(s.b.get(), b, &b->dh, bob_key));
  EXPECT_EQ(hex(a->dh.secret), hex(b->dh.secret));

  // Two rotations on, the key is gone.
  ASSERT_EQ(0, e2e_new_dh_key(s.b.get(), b, &pub));
  // Clears the id of the secret agreed above. While it matched the pair of ids asked for, the call
  // could be answered from that stored secret without looking for the lost key.
  b->dh.secret.key_id = 0;
  LogCapture log;
  EXPECT_EQ(-1, e2e_update_secret(s.b.get(), b, &b->dh, bob_key));
  EXPECT_TRUE(log.contains(
      "(e2e_update_secret): *** BUG *** sender sent unknown kid: " + std::to_string(uint32_t(bob_key)) + "\n"));
  EXPECT_TRUE(log.contains("(e2e_critical)"));
}

TEST(E2eAgreement, MissingPrivateKeyOrPeerKeyFails) {
  Pair s;
  s.establish();
  E2ePeerState* a = s.a_bob.get();
  E2eKeyRecord& own = a->dh.own_key;
  EVP_PKEY_free(own.handle);
  own.handle = nullptr;
  // Without a handle the key could still be rebuilt from its bytes, so those are taken away too.
  // The id stays, which lets the lookup find the record and fail on the key itself.
  own.key_len = 0;
  LogCapture log;
  EXPECT_EQ(-1, e2e_update_secret(s.a.get(), a, &a->dh, own.key_id));
  EXPECT_TRUE(log.contains("*** BUG *** dh key null: " + std::to_string(uint32_t(own.key_id)) + "\n"));

  Pair t;
  t.establish();
  E2ePeerState* p = t.a_bob.get();
  p->dh.peer_key.key_len = 0;
  // The new id differs from the one the pair was set up with and is what the log line must show
  // after "id", next to the length 0.
  p->dh.peer_key.key_id = 5;
  EXPECT_EQ(-1, e2e_update_secret(t.a.get(), p, &p->dh, p->dh.own_key.key_id));
  EXPECT_TRUE(log.contains("*** BUG *** dh key agreement failed: ks "));
  EXPECT_TRUE(log.contains(" plen 0 id 5\n"));
}

struct DeriveCase {
  const char* name;
  uint64_t message_id;
  uint32_t salt;
  uint16_t version;
  const char* peer_password;  // hashed to 32 bytes; "" none; "short" a 5-byte value
  const char* own_password;
  // Nonzero asks for hmac_key as well; with 0 it must come out as an empty string.
  int hmac;
};
// The id enters the derivation as 32 bits, little-endian. 0x1122334455667788 is cut to 0x55667788,
// so the bytes are 88 77 66 55. For id 0 the salt is squared instead: 0x10001 * 0x10001 =
// 0x100020001, cut to 0x00020001.
const DeriveCase kDerive[] = {
    {"plain", 0x1122334455667788ull, 0xdeadbeef, 2, "", "", 1}, {"id 0 uses salt squared", 0, 0x10001, 2, "", "", 1},
    {"version 1 leaves identities out", 42, 7, 1, "", "", 0},   {"own password", 42, 7, 2, "", "secret", 0},
    {"peer password wins", 42, 7, 2, "theirs", "secret", 1},    {"only 32-byte hashes count", 42, 7, 2, "short", "", 0},
};

// Frees the old value first, so it can be called on a blob already in use. The bytes come from
// malloc because the blob owns them from then on. Type 1 marks a password that is set, also for
// the 5-byte one, which the derivation must then ignore for its length.
void set_password(Blob* b, const char* text) {
  blob_free(b);
  b->type = 0;
  if (!*text) return;
  if (!strcmp(text, "short")) {
    b->data = static_cast<uint8_t*>(malloc(5));
    memcpy(b->data, "short", 5);
    b->len = 5;
  } else {
    b->data = static_cast<uint8_t*>(malloc(32));
    unsigned n = 32;
    EVP_Digest(text, strlen(text), b->data, &n, EVP_sha256(), nullptr);
    b->len = 32;
  }
  b->type = 1;
}

// For each case both sides agree on the secrets and derive keys by themselves. The results are
// compared with each other, used to seal and open a message, and then checked against the script.
TEST(E2eAgreement, MessageKeysMatchOnBothSidesAndAnIndependentDerivation) {
  for (const DeriveCase& k : kDerive) {
    SCOPED_TRACE(k.name);
    Pair s;
    s.establish();
    E2ePeerState* a = s.a_bob.get();
    E2ePeerState* b = s.b_alice.get();
    a->version = b->version = k.version;
    set_password(&a->password, k.peer_password);
    set_password(&b->password, k.peer_password);
    set_password(&s.a->password, k.own_password);
    set_password(&s.b->password, k.own_password);
    ASSERT_EQ(0, e2e_update_secret(s.a.get(), a, &a->dh, a->dh.own_key.key_id));
    ASSERT_EQ(0, e2e_update_secret(s.a.get(), a, &a->root, a->root.own_key.key_id));
    ASSERT_EQ(0, e2e_update_secret(s.b.get(), b, &b->dh, b->dh.own_key.key_id));
    ASSERT_EQ(0, e2e_update_secret(s.b.get(), b, &b->root, b->root.own_key.key_id));

    MessageCipherParams pa, pb;
    memset(&pa, 0, sizeof pa);
    // The garbage fill shows that e2e_derive_keys writes its outputs in full, down to the
    // terminator of an empty hmac_key, and does not lean on zeroed memory. The two pointers are
    // reset because 0x5a bytes are no valid address.
    memset(&pb, 0x5a, sizeof pb);
    pb.cipher = nullptr;
    pb.cipher_name = nullptr;
    const uint32_t uses = a->dh.own_key.use_count;
    ASSERT_EQ(0, e2e_derive_keys(s.a.get(), a, &s.a->identity_public, "alice", &a->identity, "bob", k.message_id,
                                 k.salt, k.hmac, &pa));
    // Sender comes before receiver on both sides, whoever calls. Bob therefore passes Alice's
    // identity from his peer state first and his own second; the reverse order would give other
    // keys.
    ASSERT_EQ(0, e2e_derive_keys(s.b.get(), b, &b->identity, "alice", &s.b->identity_public, "bob", k.message_id,
                                 k.salt, k.hmac, &pb));
    EXPECT_EQ(uses + 1, a->dh.own_key.use_count);
    EXPECT_EQ(hex(pa.key, 32), hex(pb.key, 32));
    EXPECT_EQ(hex(pa.iv, 16), hex(pb.iv, 16));
    EXPECT_STREQ(pa.hmac_key, pb.hmac_key);
    EXPECT_EQ(k.hmac ? 32u : 0u, strlen(pa.hmac_key));

    // The keys protect a message from one side to the other.
    pa.cipher = pb.cipher = EVP_aes_256_gcm();
    const uint8_t text[] = "hello bob";
    // sizeof text is 10 with the terminating zero, and GCM adds no padding, so 10 bytes and a
    // 16-byte tag fit easily into 64.
    uint8_t sealed[64], opened[64];
    const int n = encrypt_data(&s.a->message_cipher, &pa, text, sizeof text, 16, sealed);
    ASSERT_GT(n, 0);
    EXPECT_EQ(int(sizeof text), decrypt_data(&s.b->message_cipher, &pb, sealed, uint32_t(n), 16, opened));

    if (python().empty()) continue;
    const Blob* pw = e2e_password_for(s.a.get(), a);
    const std::string pw_hex = pw && pw->len == 32 ? hex(pw->data, 32) : "-";
    // Identities enter the derivation from version 2 on. For version 1 the script gets "-" in both
    // places and adds nothing there.
    const bool ids = k.version > 1;
    const std::string expected = oracle({"derive", std::to_string(k.message_id), std::to_string(k.salt),
                                         hex(a->root.secret), hex(a->dh.secret), pw_hex,
                                         ids ? hex(s.a->identity_public) : "-", ids ? hex(a->identity) : "-",
                                         hex(std::string("alice")), hex(std::string("bob"))});
    // The script prints three digests: SHA-256 of the whole input for the key, MD5 of the input
    // without its first byte for the IV, and MD5 of the message id and the sender's address for
    // hmac_key. The first two with their spaces take 64 + 1 + 32 + 1 = 98 characters, and the rest
    // is compared only when an hmac_key was asked for.
    std::string got = hex(pa.key, 32) + " " + hex(pa.iv, 16) + " ";
    EXPECT_EQ(expected.substr(0, got.size()), got);
    if (k.hmac) {
      EXPECT_EQ(expected.substr(got.size()), std::string(pa.hmac_key));
    }
  }
}

TEST(E2eAgreement, LongAddressesEnterTheKeysWhole) {
  Pair s;
  s.establish();
  E2ePeerState* a = s.a_bob.get();
  ASSERT_EQ(0, e2e_update_secret(s.a.get(), a, &a->dh, a->dh.own_key.key_id));
  ASSERT_EQ(0, e2e_update_secret(s.a.get(), a, &a->root, a->root.own_key.key_id));
  // Two receivers that differ only past the stack buffer's room.
  std::string r1(900, 'x'), r2(900, 'x');
  // Only the last of 900 characters differs, so cutting the address short anywhere would give both
  // receivers the same keys.
  r2[899] = 'y';
  MessageCipherParams p1, p2;
  memset(&p1, 0, sizeof p1);
  memset(&p2, 0, sizeof p2);
  ASSERT_EQ(0, e2e_derive_keys(s.a.get(), a, &s.a->identity_public, "alice", &a->identity, r1.c_str(), 1, 2, 1, &p1));
  ASSERT_EQ(0, e2e_derive_keys(s.a.get(), a, &s.a->identity_public, "alice", &a->identity, r2.c_str(), 1, 2, 1, &p2));
  EXPECT_NE(hex(p1.key, 32), hex(p2.key, 32));

  // A root key signed over a long address verifies on the other side.
  std::string long_bob(1100, 'b');
  Pair t;
  // Both places need the long address: Alice signs over a_bob->address, Bob checks against his
  // own_address. The pointers lead into long_bob, which is declared before t and so is destroyed
  // after it.
  t.b->own_address = long_bob.c_str();
  t.a_bob->address = long_bob.c_str();
  ASSERT_EQ(0, e2e_set_peer_identity(t.b.get(), t.b_alice.get(), t.a->identity_public.key, 32));
  EXPECT_EQ(0, t.send_root(t.a.get(), t.a_bob.get(), t.b.get(), t.b_alice.get()));
  if (python().empty()) GTEST_SKIP() << "no python3 with the cryptography package";
  // The inputs of p1 again: message id 1, salt 2, no password, and r1 as the receiver.
  const std::string expected = oracle({"derive", "1", "2", hex(a->root.secret), hex(a->dh.secret), "-",
                                       hex(s.a->identity_public), hex(a->identity), hex(std::string("alice")),
                                       hex(r1)});
  // The first 64 characters are the SHA-256 digest, the message key.
  EXPECT_EQ(hex(p1.key, 32), expected.substr(0, 64));
}

TEST(E2eCritical, BannerLine) {
  LogCapture log;
  e2e_critical();
  ASSERT_EQ(1u, log.lines().size());
  const std::string line = log.lines()[0];
  EXPECT_EQ(0u, line.find("**C**("));
  // Only the two ends of the line are compared, so what stands between the prefix and the function
  // name may vary. The tail includes two spaces before the 58 equals signs and one after them.
  const std::string tail = "(e2e_critical):  " + std::string(58, '=') + " \n";
  EXPECT_EQ(tail, line.substr(line.size() - tail.size()));
}

}  // namespace
