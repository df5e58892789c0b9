// End-to-end protection of messages between two contexts: which messages
// take part, first contact, encryption both ways, the previous key, rotation,
// passwords on one side, a receiver at level 0, refusals instead of clear
// text for a peer with active protection, and the header that must still
// reach the peer when encryption fails.
#include "engine/e2e_protect.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "e2e_pair_fixture.h"
#include "engine/capi.h"
#include "engine/e2e_control.h"
#include "queue_fixture.h"
#include "support/log_capture.h"

namespace {

using namespace e2e_pair;

// Makes the own DH key due for rotation (it has been used; its time is up).
void expire_dh(Side& s) {
  ASSERT_NE(0u, s.p()->dh.own_key.last_used);
  s.p()->dh.own_key.expiry = 1;
}

TEST(Applies, WhichMessagesTakePart) {
  qf::Collector l;
  CAPI* e = qf::offline_engine(&l);
  struct Case {
    int sending;
    uint8_t level;
    uint64_t flags;
    uint16_t type;
    uint16_t channel;
    uint32_t group;
    int want;
  } cases[] = {
      {1, 5, 0, 0, 0, 0, 1},                   // a one-to-one message
      {1, 0, 0, 0, 0, 0, 0},                   // level 0
      {0, 0, MSG_FLAG_ENCRYPTED, 0, 0, 0, 1},  // received ciphertext, whatever the level
      {1, 5, 0, 0, 0, 7, 0},                   // group
      {1, 5, 0x800, 0, 0, 0, 0},
      {1, 5, 0x1000, 0, 0, 0, 0},
      {1, 5, MSG_FLAG_SYSTEM, 528, 0, 0, 0},  // control messages
      {1, 5, MSG_FLAG_SYSTEM, 592, 0, 0, 0},
      {1, 5, MSG_FLAG_SYSTEM, 199, 0, 0, 0},
      {1, 5, MSG_FLAG_SYSTEM, 200, 0, 0, 1},  // other system types
      {1, 5, 0, 528, 0, 0, 1},                // type 528 that is no system message
      {1, 5, 0, 0, 128, 0, 1},
      {1, 5, 0, 0, 129, 0, 1},
      {1, 5, 0, 0, 64, 0, 0},
      {1, 5, 0, 0, 63, 0, 1},
      {0, 5, 0, 0, 0, 0, 0},  // received without 0x20
      {0, 5, MSG_FLAG_E2E, 0, 0, 0, 1},
      {0, 5, MSG_FLAG_E2E, 0, 0, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sending << " " << int(c.level) << " " << c.flags << " " << c.type << " "
                                      << c.channel << " " << c.group);
    e->e2e_level = c.level;
    MessageParams p = qf::plain_message(1);
    p.flags = c.flags;
    p.type = c.type;
    p.channel = c.channel;
    p.groupid = c.group;
    EXPECT_EQ(c.want, e2e_applies(e, &p, c.sending));
  }
}

TEST(Defaults, SixteenByteTagsAndNoPublicHmacRows) {
  Side s("alice", "bob", 1);
  EXPECT_EQ(16, s.c()->tag_length);
  EXPECT_EQ(0u, s.c()->enabled_ciphers & E2E_PUBLIC_HMAC_CIPHERS);
  EXPECT_EQ(0x01, s.c()->cipher->mask);
  // The application may still enable them.
  EXPECT_EQ(0, e2e_apply_ciphers(s.c(), 0x23, 0x01));
  EXPECT_EQ(0x21u, s.c()->enabled_ciphers & 0x21);
}

TEST(FirstContact, AnnouncementOnlyWithLongMessagesAndOnce) {
  struct Case {
    uint32_t expiry;
    uint64_t id;
    bool announced;
  } cases[] = {{kLong - 1, 1, false}, {kLong, 0, false}, {kLong, 1, true}, {kLong, 2, false}};
  Side s("alice", "bob", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expiry);
    Wire w = send(s, "hi", c.id, c.expiry);
    EXPECT_EQ(1, w.result);
    EXPECT_EQ("hi", w.data);
    EXPECT_EQ(c.announced, !w.header.empty());
  }
}

TEST(FirstContact, LevelZeroOrNoOwnAddressSendsOffWithoutHeader) {
  for (bool level_zero : {true, false}) {
    SCOPED_TRACE(level_zero);
    Side s("alice", "bob", 1);
    if (level_zero) s.c()->level = 0;
    else s.c()->own_address = "";
    Wire w = send(s, "hi", 1);
    EXPECT_EQ(1, w.result);
    EXPECT_TRUE(w.header.empty());
    EXPECT_EQ(E2E_STATUS_OFF, s.status());
  }
}

TEST(Protection, EncryptedBothWaysWithSixteenByteTags) {
  Pair pair;
  ASSERT_TRUE(pair.up());
  const std::string text = "a secret of some length";
  Wire w = send(pair.a, text, 7);
  ASSERT_EQ(0, w.result);
  EXPECT_EQ(text.size() + 16, w.data.size());
  EXPECT_EQ(std::string::npos, w.data.find("secret"));
  EXPECT_TRUE(has_item(w.header, E2E_ITEM_SALT));
  Got g = deliver(pair.b, w);
  EXPECT_EQ(0, g.result);
  EXPECT_EQ(text, g.data);
  // The same ciphertext under another id does not decrypt.
  Got wrong = recv(pair.b, w.header, w.data, 8, true);
  EXPECT_FALSE(wrong.delivered);
  EXPECT_EQ(E2E_STATUS_FAILED, pair.b.status());
  control(pair.b, control(pair.a, wrong.reply).reply);  // Bob's key request and its answer
  for (uint64_t id = 10; id < 20; id++) EXPECT_TRUE(pair.round_trip(id, id % 2 ? kLong : 60)) << id;
  EXPECT_EQ(E2E_STATUS_ACTIVE, pair.b.status());
}

TEST(Protection, PreviousDhKeyDecryptsAndNoSecondNewKeyBeforeThePeerUsedIt) {
  Pair pair;
  ASSERT_TRUE(pair.up());
  ASSERT_TRUE(pair.round_trip(2));
  const uint64_t k1 = pair.b.p()->dh.own_key.key_id;
  expire_dh(pair.b);
  Wire held1 = send(pair.b, "rotated once", 3);  // carries Bob's new key; Alice does not get it yet
  ASSERT_TRUE(has_item(held1.header, E2E_ITEM_DH_KEY));
  EXPECT_EQ(k1, pair.b.p()->dh.own_previous.key_id);
  const uint64_t k2 = pair.b.p()->dh.own_key.key_id;
  Wire old1 = send(pair.a, "under the previous key", 4);
  EXPECT_EQ("under the previous key", deliver(pair.b, old1).data);

  // Due again, but Alice has not used the new key yet: Bob keeps it, so what
  // she still makes with the first key decrypts.
  expire_dh(pair.b);
  Wire kept = send(pair.b, "no new key yet", 5);
  EXPECT_FALSE(has_item(kept.header, E2E_ITEM_DH_KEY));
  EXPECT_EQ(k2, pair.b.p()->dh.own_key.key_id);
  Wire old2 = send(pair.a, "still the first key", 6);
  EXPECT_EQ("still the first key", deliver(pair.b, old2).data);

  // Once Alice has used it, the due key is replaced (here by the header
  // Bob answers her message with).
  EXPECT_EQ("rotated once", deliver(pair.a, held1).data);
  EXPECT_EQ("no new key yet", deliver(pair.a, kept).data);
  Got g = deliver(pair.b, send(pair.a, "under the second key", 7));
  EXPECT_EQ("under the second key", g.data);
  EXPECT_NE(k2, pair.b.p()->dh.own_key.key_id);
  EXPECT_EQ(k2, pair.b.p()->dh.own_previous.key_id);
  if (!g.reply.empty()) control(pair.a, g.reply);
  EXPECT_TRUE(pair.round_trip(9));
}

// A message naming a key two generations back is not opened: Bob asks for
// it again and the request mends the session. (Bob is made to believe that
// Alice used his second key, so that he replaces it before she has it, and
// Alice names the key she used again, as a side that lost its state would.)
TEST(Protection, MessageTwoKeysBehindIsAskedForAgain) {
  LogCapture log;
  Pair pair;
  ASSERT_TRUE(pair.up());
  ASSERT_TRUE(pair.round_trip(2));
  expire_dh(pair.b);
  Wire held1 = send(pair.b, "rotated once", 3);
  ASSERT_TRUE(has_item(held1.header, E2E_ITEM_DH_KEY));
  expire_dh(pair.b);
  pair.b.p()->dh.peer_acked_key_id = uint32_t(pair.b.p()->dh.own_key.key_id);
  Wire held2 = send(pair.b, "rotated twice", 5);
  ASSERT_TRUE(has_item(held2.header, E2E_ITEM_DH_KEY));
  pair.a.p()->dh.acked_peer_key_id = 0;
  Wire old2 = send(pair.a, "two keys behind", 6);
  Got g = deliver(pair.b, old2);
  EXPECT_FALSE(g.delivered);
  EXPECT_TRUE(log.contains("sender sent unknown kid"));
  EXPECT_EQ(uint64_t(E2E_FLAG_REQUEST), item_uint(g.reply, E2E_ITEM_FLAGS));
  EXPECT_EQ(6u, item_uint(g.reply, E2E_ITEM_RESEND_ID));
  // The held messages still arrive, and the request mends the session.
  EXPECT_EQ("rotated once", deliver(pair.a, held1).data);
  EXPECT_EQ("rotated twice", deliver(pair.a, held2).data);
  Got answer = control(pair.a, g.reply);
  EXPECT_EQ(6u, answer.resend_id);
  control(pair.b, answer.reply);
  EXPECT_TRUE(pair.round_trip(7));
}

TEST(Protection, KeysRotateAtLevel75) {
  Pair pair(75);
  ASSERT_TRUE(pair.up());
  std::vector<uint64_t> a_keys, b_keys;
  for (uint64_t id = 2; id < 40; id++) {
    ASSERT_TRUE(pair.round_trip(id)) << id;
    if (a_keys.empty() || a_keys.back() != pair.a.p()->dh.own_key.key_id)
      a_keys.push_back(pair.a.p()->dh.own_key.key_id);
    if (b_keys.empty() || b_keys.back() != pair.b.p()->dh.own_key.key_id)
      b_keys.push_back(pair.b.p()->dh.own_key.key_id);
  }
  EXPECT_GE(a_keys.size(), 5u);
  EXPECT_GE(b_keys.size(), 5u);
}

TEST(Protection, PasswordOnOneSideAsksForNoKeys) {
  Pair pair;
  ASSERT_TRUE(pair.up());
  const std::string secret(32, 'k');
  e2e_blob_assign(&pair.a.c()->password, secret.data(), 32);
  Wire w = send(pair.a, "with a password", 3);
  ASSERT_EQ(0, w.result);
  EXPECT_EQ(uint64_t(E2E_FLAG_PASSWORD), item_uint(w.header, E2E_ITEM_FLAGS));
  Got g = deliver(pair.b, w);
  EXPECT_FALSE(g.delivered);
  EXPECT_TRUE(g.reply.empty());  // new keys cannot mend this
  EXPECT_EQ(E2E_STATUS_FAILED, pair.b.status());
  Got back = deliver(pair.a, send(pair.b, "without", 4));
  EXPECT_FALSE(back.delivered);
  EXPECT_TRUE(back.reply.empty());

  // The same password on both sides: the keys in place work again.
  e2e_blob_assign(&pair.b.c()->password, secret.data(), 32);
  EXPECT_TRUE(pair.round_trip(5));
  // Different passwords on both sides: a failure asks for keys.
  const std::string other(32, 'x');
  e2e_blob_assign(&pair.b.p()->password, other.data(), 32);
  Got mismatch = deliver(pair.b, send(pair.a, "other password", 6));
  EXPECT_FALSE(mismatch.delivered);
  EXPECT_EQ(uint64_t(E2E_FLAG_REQUEST | E2E_FLAG_PASSWORD), item_uint(mismatch.reply, E2E_ITEM_FLAGS));
}

TEST(Protection, ReceiverAtLevelZeroTurnsTheSenderOffWithProof) {
  Pair pair;
  ASSERT_TRUE(pair.up());
  pair.b.c()->level = 0;
  Wire w = send(pair.a, "dropped at level 0", 9);
  Got g = deliver(pair.b, w);
  EXPECT_FALSE(g.delivered);
  EXPECT_EQ(E2E_STATUS_OFF, pair.b.status());
  EXPECT_EQ(9u, item_uint(g.reply, E2E_ITEM_RESEND_ID));
  EXPECT_EQ(uint64_t(E2E_FLAG_OFF), item_uint(g.reply, E2E_ITEM_FLAGS));
  EXPECT_TRUE(has_item(g.reply, E2E_ITEM_ROOT_KEY_ID));
  Got at_a = control(pair.a, g.reply);
  EXPECT_EQ(E2E_STATUS_OFF, pair.a.status());
  EXPECT_FALSE(e2e_protection_active(pair.a.p()));
  EXPECT_EQ(9u, at_a.resend_id);  // sent again, now in clear
  Wire again = send(pair.a, "dropped at level 0", 9);
  EXPECT_EQ(1, again.result);
  EXPECT_EQ("dropped at level 0", deliver(pair.b, again).data);
}

TEST(Protection, ActivePeerGetsRefusalsNeverClearText) {
  enum Fault { kNoCommonCipher, kBadPeerKey, kCipherRefuses, kNoOwnAddress };
  for (Fault fault : {kNoCommonCipher, kBadPeerKey, kCipherRefuses, kNoOwnAddress}) {
    for (bool active : {true, false}) {
      SCOPED_TRACE(::testing::Message() << fault << " active " << active);
      Pair pair;
      ASSERT_TRUE(pair.up());
      ASSERT_TRUE(pair.round_trip(2));
      if (!active) e2e_set_protected(pair.a.p(), 0);
      switch (fault) {
        case kNoCommonCipher: ASSERT_EQ(0, e2e_apply_ciphers(pair.a.c(), 0x40, 0x40)); break;
        case kBadPeerKey:  // a DH key no agreement can use
          memset(pair.a.p()->dh.peer_key.key, 0, 32);
          pair.a.p()->dh.peer_key.key_id ^= 1;
          break;
        case kCipherRefuses: pair.a.p()->tag_length = 20; break;
        case kNoOwnAddress: pair.a.c()->own_address = ""; break;
      }
      Wire w = send(pair.a, "must not leak", 3);
      if (active) {
        EXPECT_EQ(-1, w.result);
        EXPECT_TRUE(w.header.empty());
      } else {
        EXPECT_EQ(1, w.result);
        EXPECT_EQ("must not leak", w.data);  // protection was off: clear text, as peers expect
      }
    }
  }
}

TEST(Protection, NewKeyTravelsWithAMessageWhoseEncryptionFailed) {
  Pair pair;
  ASSERT_TRUE(pair.up());
  ASSERT_TRUE(pair.round_trip(2));
  e2e_set_protected(pair.a.p(), 0);  // protection not active: the message may go in clear
  expire_dh(pair.a);
  pair.a.p()->tag_length = 20;  // the cipher refuses
  Wire w = send(pair.a, "plain after a failure", 3);
  ASSERT_EQ(1, w.result);
  ASSERT_TRUE(has_item(w.header, E2E_ITEM_DH_KEY));
  const uint64_t new_key = pair.a.p()->dh.own_key.key_id;
  EXPECT_EQ(new_key, item_uint(w.header, E2E_ITEM_DH_KEY_ID));
  Got g = deliver(pair.b, w);
  EXPECT_EQ("plain after a failure", g.data);
  EXPECT_EQ(new_key, pair.b.p()->dh.peer_key.key_id);
}

TEST(Protection, BlockedPeerIsRefused) {
  Pair pair;
  ASSERT_TRUE(pair.up());
  pair.a.p()->blocked = 1;
  EXPECT_EQ(-1, send(pair.a, "no", 3).result);
}

TEST(Receive, EncryptedFromAnUnknownPeerIsDroppedEvenWithinAMinute) {
  Pair pair;
  ASSERT_TRUE(pair.up());
  ASSERT_TRUE(pair.round_trip(2));
  e2e_peer_state_reset(pair.b.p());  // Bob forgot Alice
  Got first = deliver(pair.b, send(pair.a, "one", 3));
  EXPECT_FALSE(first.delivered);
  EXPECT_EQ(E2E_STATUS_OFF, pair.b.status());
  EXPECT_EQ(3u, item_uint(first.reply, E2E_ITEM_RESEND_ID));
  Got second = deliver(pair.b, send(pair.a, "two", 4));
  EXPECT_FALSE(second.delivered);
  EXPECT_TRUE(second.reply.empty());
  // Alice answers the request with keys and names the message to send again.
  Got answer = control(pair.a, first.reply);
  EXPECT_EQ(3u, answer.resend_id);
  control(pair.b, answer.reply);
  EXPECT_TRUE(pair.round_trip(5));
}

TEST(Receive, PlainMessageFromAnActivePeerKeepsProtection) {
  Pair pair;
  ASSERT_TRUE(pair.up());
  ASSERT_TRUE(pair.round_trip(2));
  Got g = recv(pair.b, {}, "in the clear", 3, false);
  EXPECT_EQ(-1, g.result);
  EXPECT_EQ("in the clear", g.data);  // delivered as what it is
  EXPECT_EQ(E2E_STATUS_ACTIVE, pair.b.status());
  EXPECT_TRUE(e2e_protection_active(pair.b.p()));
  EXPECT_EQ(uint64_t(E2E_FLAG_REQUEST), item_uint(g.reply, E2E_ITEM_FLAGS));
  // Bob keeps encrypting to Alice.
  EXPECT_EQ(0, send(pair.b, "still protected", 4).result);
}

TEST(Receive, IdentityChangeShowsAsStatusThree) {
  Pair pair;
  ASSERT_TRUE(pair.up());
  // Alice starts over with a new identity: her request brings it.
  Side alice2("alice", "bob", 1);
  Blob out;
  e2e_request_keys(alice2.c(), alice2.p(), 0, 1, &out);
  Got g = control(pair.b, bytes_of(out));
  EXPECT_EQ(E2E_STATUS_IDENTITY_CHANGED, pair.b.status());
  control(alice2, g.reply);
  EXPECT_EQ(E2E_STATUS_ACTIVE, alice2.status());
}

}  // namespace

// ---- Sealing left for the crew, and decryption ahead ----------------------

namespace {

// Alice's message with its sealing left to a job; the job then run as a
// helper would, in place.
struct LaterSeal {
  bool deferred = false;
  Wire wire;
};
LaterSeal seal_later(Side& from, const std::string& text, uint64_t id) {
  LaterSeal out;
  E2eCryptJob job;
  memset(&job, 0, sizeof job);
  out.wire = send(from, text, id, kLong, &job, &out.deferred);
  if (out.deferred) {
    uint8_t* bytes = reinterpret_cast<uint8_t*>(&out.wire.data[0]);
    job.in = job.out = bytes;
    e2e_crypt_job(&job, 1);
    EXPECT_EQ(int(out.wire.data.size()), job.result);
  }
  return out;
}

}  // namespace

TEST(LaterSealing, TheJobsSealDecryptsAndCountsTheKeyOnce) {
  Pair pair;
  ASSERT_TRUE(pair.up());
  for (size_t len : {size_t(1), size_t(100), size_t(1000), size_t(5000)}) {
    SCOPED_TRACE(len);
    const std::string text(len, char('a' + len % 26));
    const uint32_t uses = pair.a.p()->dh.own_key.use_count;
    LaterSeal s = seal_later(pair.a, text, 40 + len);
    ASSERT_EQ(0, s.wire.result);
    ASSERT_TRUE(s.deferred);
    EXPECT_EQ(uses + 1, pair.a.p()->dh.own_key.use_count);
    EXPECT_EQ(text.size() + 16, s.wire.data.size());
    // Eight bytes of the text do not show in the sealed bytes (a shorter
    // text could by chance).
    if (len >= 8) {
      EXPECT_EQ(std::string::npos, s.wire.data.find(text.substr(0, 8)));
    }
    Got g = deliver(pair.b, s.wire);
    EXPECT_EQ(0, g.result);
    EXPECT_EQ(text, g.data);
  }
  EXPECT_TRUE(pair.round_trip(60));
}

TEST(LaterSealing, AKeyInputTooLongForAJobIsSealedAtOnce) {
  Pair pair;
  ASSERT_TRUE(pair.up());
  // The own address is part of the key input: 600 bytes of it do not fit a
  // job, and the message is sealed the way it always was.
  const std::string long_address(600, 'x');
  pair.a.c()->own_address = long_address.c_str();
  pair.b.p()->address = long_address.c_str();
  LaterSeal s = seal_later(pair.a, "still protected", 70);
  EXPECT_EQ(0, s.wire.result);
  EXPECT_FALSE(s.deferred);
  Got g = deliver(pair.b, s.wire);
  EXPECT_EQ("still protected", g.data);
  pair.a.c()->own_address = "alice";
  pair.b.p()->address = "alice";
}

namespace {

struct AheadTable {
  std::unique_ptr<E2eAheadTable> t{new E2eAheadTable()};
  ~AheadTable() {
    e2e_ahead_use(nullptr);
    e2e_ahead_release(t.get());
  }
  // Bob's jobs for Alice's wires, from his state as it is now.
  int prepare(Side& bob, const std::vector<Wire>& wires) {
    int made = 0;
    e2e_lock(bob.c());
    for (const Wire& w : wires) {
      Blob header{0, uint32_t(w.header.size()), const_cast<uint8_t*>(w.header.data())};
      if (e2e_ahead_prepare(bob.c(), bob.p(), bob.peer->address, w.id, &header,
                            reinterpret_cast<const uint8_t*>(w.data.data()), uint32_t(w.data.size()), t.get()) == 0)
        made++;
    }
    e2e_unlock(bob.c());
    return made;
  }
  void run_all() {
    EXPECT_EQ(0, e2e_ahead_ready(t.get()));
    for (uint32_t k = 0; k < t->count; k++) e2e_ahead_run(t.get(), k, 0);
  }
};

}  // namespace

TEST(DecryptAhead, AResultIsUsedOnlyWhileItsInputsHold) {
  Pair pair;
  ASSERT_TRUE(pair.up());
  ASSERT_TRUE(pair.round_trip(2));
  std::vector<Wire> wires;
  for (uint64_t id = 10; id < 13; id++) wires.push_back(send(pair.a, "text " + std::to_string(id), id));
  AheadTable ahead;
  ASSERT_EQ(3, ahead.prepare(pair.b, wires));
  // The third job's key input is damaged: its result (no plaintext) must
  // not be used.
  ahead.t->jobs[2].input[ahead.t->jobs[2].input_len / 2] ^= 1;
  ahead.run_all();
  for (uint32_t k = 0; k < 2; k++) EXPECT_EQ(int(wires[k].data.size()) - 16, ahead.t->jobs[k].result);
  EXPECT_EQ(-1, ahead.t->jobs[2].result);
  // The second result is replaced (the same length): if it is used, it
  // shows.
  memset(ahead.t->jobs[1].out, 'X', size_t(ahead.t->jobs[1].result));
  const uint32_t uses = pair.b.p()->dh.own_key.use_count;
  e2e_ahead_use(ahead.t.get());
  EXPECT_EQ("text 10", deliver(pair.b, wires[0]).data);
  EXPECT_EQ(std::string(7, 'X'), deliver(pair.b, wires[1]).data);
  EXPECT_EQ("text 12", deliver(pair.b, wires[2]).data);
  // Each message key counted once, made ahead or not.
  EXPECT_EQ(uses + 3, pair.b.p()->dh.own_key.use_count);
  e2e_ahead_use(nullptr);
  // Cleared: key inputs and plaintext wiped.
  const E2eCryptJob first = ahead.t->jobs[0];
  e2e_ahead_clear(ahead.t.get());
  EXPECT_EQ(0u, ahead.t->count);
  for (uint32_t b = 0; b < first.input_len; b++) ASSERT_EQ(0, ahead.t->jobs[0].input[b]) << b;
  for (size_t b = 0; b < size_t(first.result); b++) ASSERT_EQ(0, ahead.t->plain[b]) << b;
}

TEST(DecryptAhead, AKeyChangeInsideTheBatchFallsBackToDecryptingInOrder) {
  // Bob's DH key is due: his message takes a new one to Alice. Her messages
  // made before she had it use his key before; the ones after it
  // acknowledge the new key and are made with it. Bob's jobs for a batch of
  // both kinds were all made from his state before the batch, with the key
  // before: the later ones give no plaintext, and those messages must be
  // decrypted in order instead.
  Pair pair;
  ASSERT_TRUE(pair.up());
  ASSERT_TRUE(pair.round_trip(2));
  Wire early = send(pair.a, "text 9", 9);
  std::vector<Wire> wires;
  wires.push_back(send(pair.a, "text 10", 10));
  expire_dh(pair.b);
  ASSERT_EQ("new key inside", deliver(pair.a, send(pair.b, "new key inside", 11)).data);
  for (uint64_t id = 12; id < 16; id++) wires.push_back(send(pair.a, "text " + std::to_string(id), id));
  ASSERT_EQ("text 9", deliver(pair.b, early).data);  // Bob is back on his key before
  AheadTable ahead;
  ASSERT_EQ(5, ahead.prepare(pair.b, wires));
  ahead.run_all();
  EXPECT_LT(0, ahead.t->jobs[0].result);
  for (uint32_t k = 1; k < 5; k++) EXPECT_EQ(-1, ahead.t->jobs[k].result) << k;  // made with the key before
  e2e_ahead_use(ahead.t.get());
  for (const Wire& w : wires) EXPECT_EQ("text " + std::to_string(w.id), deliver(pair.b, w).data) << w.id;
}

TEST(DecryptAhead, NothingIsPreparedBeforeTheSecretsOrWithoutRoom) {
  Pair pair;
  ASSERT_TRUE(pair.up());
  AheadTable ahead;
  // Keys agreed, but Bob derives the secrets of Alice's keys with her first
  // message: nothing ahead before it.
  Wire w = send(pair.a, "first", 5);
  EXPECT_EQ(0, ahead.prepare(pair.b, {w}));
  EXPECT_EQ("first", deliver(pair.b, w).data);
  w = send(pair.a, "second", 6);
  ahead.t->count = E2E_AHEAD_MAX;
  EXPECT_EQ(0, ahead.prepare(pair.b, {w}));
  ahead.t->count = 0;
  EXPECT_EQ(1, ahead.prepare(pair.b, {w}));
}
