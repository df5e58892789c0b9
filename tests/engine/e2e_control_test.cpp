// End-to-end headers and key requests between two contexts: the bytes of
// each kind of header, what a received header changes, crossed requests,
// stale replies, announcements, the request throttle and budget on a clock
// the test moves, and the items that would weaken active protection, which
// need proof from the peer.
#include "engine/e2e_control.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "e2e_pair_fixture.h"
#include "engine/e2e_protect.h"
#include "engine/keys.h"
#include "support/log_capture.h"
#include "support/test_service.h"

namespace {

using namespace e2e_pair;

std::vector<uint8_t> encode(const TsItems& items) {
  std::vector<uint8_t> out;
  ts_items_encode(items, &out);
  return out;
}

E2eKeyRecord key_record(uint8_t fill, uint16_t len, uint64_t id) {
  E2eKeyRecord r;
  memset(&r, 0, sizeof r);
  memset(r.key, fill, len);
  r.key_len = len;
  r.key_id = id;
  return r;
}

// ---- Writing -------------------------------------------------------------------------

struct Writers : ::testing::Test {
  Side s{"alice", "bob", 1};
  void SetUp() override {
    s.c()->identity_id = 0x11223344;
    s.c()->session_id = 0x55;
    s.c()->enabled_ciphers = 0x03;
  }
};

TEST_F(Writers, AnnouncementBytesAndOncePerPeer) {
  Blob out;
  ASSERT_GT(e2e_write_announcement(s.c(), s.p(), &out), 0);
  TsItems want;
  ts_items_add_uint(&want, 3, 2);
  ts_items_add_uint(&want, 20, 0x11223344);
  ts_items_add_uint(&want, 23, 0x55);
  ts_items_add_uint(&want, 5, 4);
  ts_items_add_uint(&want, 22, 16);
  ts_items_add_uint(&want, 21, 3);
  EXPECT_EQ(encode(want), bytes_of(out));
  EXPECT_TRUE(s.p()->flags & E2E_PEER_ANNOUNCED);
  EXPECT_EQ(1, s.p()->dirty);
  EXPECT_EQ(0, e2e_write_announcement(s.c(), s.p(), &out));
  EXPECT_EQ(0u, out.len);
}

TEST_F(Writers, FullHeaderItemsInOrder) {
  E2eKeyRecord identity = key_record(0xA1, 32, 0);
  E2eKeyRecord root = key_record(0xB2, 32, 0x01020304);
  E2eKeyRecord signature = key_record(0xC3, 64, 0);
  E2eKeyRecord dh = key_record(0xD4, 32, 0x0A0B0C0D);
  E2eHeaderFields f;
  memset(&f, 0, sizeof f);
  f.resend_id = 0x1122334455667788ull;
  f.flags = E2E_FLAG_REQUEST;
  f.salt = 0x99;
  f.dh_ack = 0x77;
  f.root_ack = 0x66;
  f.cipher = 0x01;
  f.identity = &identity;
  f.root_public = &root;
  f.root_signature = &signature;
  f.dh_public = &dh;
  Blob out;
  ASSERT_GT(e2e_write_header(s.c(), s.p(), &f, &out), 0);
  std::vector<uint8_t> h = bytes_of(out);
  EXPECT_EQ((std::vector<uint16_t>{3, 20, 23, 4, 21, 22, 5, 24, 10, 11, 12, 13, 14, 15, 6, 7, 8, 9}), tags_of(h));
  // The request drew an id, counted the request and reset the acks.
  EXPECT_NE(0u, s.p()->request_id);
  EXPECT_EQ(f.request_id, s.p()->request_id);
  EXPECT_EQ(s.p()->request_id, item_uint(h, 24));
  EXPECT_EQ(1, s.p()->request_count);
  EXPECT_EQ(0x01020304u, item_uint(h, 13));
  EXPECT_EQ(0x1122334455667788ull, item_uint(h, 4));
  EXPECT_EQ(3u, s.p()->announced_ciphers);
  // Widths: trimmed integers; key bytes as they are.
  TsItems items = items_of(h);
  EXPECT_EQ(1u, ts_items_find(items, 3)->value.size());
  EXPECT_EQ(1u, ts_items_find(items, 22)->value.size());
  EXPECT_EQ(64u, ts_items_find(items, 12)->value.size());

  // Nothing to say: nothing written (the cipher set was announced above).
  E2eHeaderFields none;
  memset(&none, 0, sizeof none);
  EXPECT_EQ(0, e2e_write_header(s.c(), s.p(), &none, &out));
  // A password adds the flag 0x10 to every header.
  e2e_blob_assign(&s.p()->password, std::string(32, 'p').data(), 32);
  ASSERT_GT(e2e_write_header(s.c(), s.p(), &none, &out), 0);
  EXPECT_EQ((std::vector<uint16_t>{5}), tags_of(bytes_of(out)));
  EXPECT_EQ(0x10u, item_uint(bytes_of(out), 5));
}

TEST_F(Writers, ShortNoticeResendAndLevelZeroHeaders) {
  E2eHeaderFields f;
  memset(&f, 0, sizeof f);
  f.salt = 5;
  f.dh_ack = 6;
  f.cipher = 2;
  Blob out;
  e2e_write_short_header(s.c(), s.p(), &f, &out);
  EXPECT_EQ(s.c()->short_header_buffer, out.data);
  EXPECT_EQ((std::vector<uint16_t>{6, 7, 9}), tags_of(bytes_of(out)));

  // The notice names the message only (its cipher set goes once).
  s.p()->announced_ciphers = s.c()->enabled_ciphers;
  e2e_write_notice_header(s.c(), s.p(), 42, &out);
  EXPECT_EQ((std::vector<uint16_t>{4}), tags_of(bytes_of(out)));

  EXPECT_EQ(0, e2e_write_resend_header(s.c(), s.p(), &out));
  s.p()->pending_resend_id = 77;
  e2e_write_resend_header(s.c(), s.p(), &out);
  EXPECT_EQ((std::vector<uint16_t>{3, 4}), tags_of(bytes_of(out)));
  EXPECT_EQ(77u, item_uint(bytes_of(out), 4));

  // Level 0: version, ids, resend id and "off"; a signed root key may follow.
  s.c()->level = 0;
  e2e_write_notice_header(s.c(), s.p(), 42, &out);
  EXPECT_EQ((std::vector<uint16_t>{3, 20, 23, 4, 5}), tags_of(bytes_of(out)));
  EXPECT_EQ(uint64_t(E2E_FLAG_OFF), item_uint(bytes_of(out), 5));
  E2eKeyRecord root = key_record(1, 32, 9), signature = key_record(2, 64, 0);
  memset(&f, 0, sizeof f);
  f.root_public = &root;
  f.root_signature = &signature;
  e2e_write_header(s.c(), s.p(), &f, &out);
  EXPECT_EQ((std::vector<uint16_t>{3, 20, 23, 5, 11, 12, 13}), tags_of(bytes_of(out)));
}

// ---- Reading ---------------------------------------------------------------------------

TEST(Parse, ItemsUpdateThePeerAndCipherItemsAccumulate) {
  for (int level : {1, 0}) {
    SCOPED_TRACE(level);
    Side s("alice", "bob", 1);
    s.c()->level = uint8_t(level);
    TsItems items;
    ts_items_add_uint(&items, 3, 2);
    ts_items_add_uint(&items, 20, 0xABCD);
    ts_items_add_uint(&items, 23, 0x1234);
    ts_items_add_uint(&items, 21, 0x01);
    ts_items_add_uint(&items, 22, 8);
    ts_items_add_uint(&items, 9, 0x02);
    ts_items_add_uint(&items, 7, 0x4444);
    ts_items_add_uint(&items, 8, 0x5555);
    ts_items_add_bytes(&items, 10, std::string(32, 'i').data(), 32);  // level 0: not taken
    E2eHeaderInfo h;
    std::vector<uint8_t> bytes = encode(items);
    ASSERT_EQ(0, e2e_parse_header(s.c(), s.p(), &h, bytes.data(), uint32_t(bytes.size())));
    EXPECT_EQ(2, s.p()->version);
    EXPECT_EQ(0xABCDu, h.identity_id);
    EXPECT_EQ(0x1234u, h.session_id);
    EXPECT_EQ(0x03u, s.p()->peer_ciphers);  // item 9 adds to the set item 21 gave
    EXPECT_EQ(0x02u, s.p()->peer_cipher);
    EXPECT_EQ(8, s.p()->tag_length);
    EXPECT_EQ(0x4444u, s.p()->dh.peer_acked_key_id);
    EXPECT_EQ(0x5555u, s.p()->root.peer_acked_key_id);
    EXPECT_EQ(level ? 32 : 0, s.p()->identity.key_len);
    // A later item 21 replaces the set.
    TsItems again;
    ts_items_add_uint(&again, 21, 0x02);
    bytes = encode(again);
    e2e_parse_header(s.c(), s.p(), &h, bytes.data(), uint32_t(bytes.size()));
    EXPECT_EQ(0x02u, s.p()->peer_ciphers);
  }
}

TEST(Parse, OverLongIntegersReadAsZeroAndCutHeadersKeepWhatWasRead) {
  Side s("alice", "bob", 1);
  TsItems items;
  ts_items_add_bytes(&items, 3, "\x02\x00\x00", 3);  // wider than 2 bytes
  ts_items_add_uint(&items, 6, 0x12345678);
  std::vector<uint8_t> bytes = encode(items);
  bytes.push_back(0xA9);  // item 9 with 5 bytes announced, none there
  E2eHeaderInfo h;
  EXPECT_EQ(0, e2e_parse_header(s.c(), s.p(), &h, bytes.data(), uint32_t(bytes.size())));
  EXPECT_EQ(0, s.p()->version);
  EXPECT_EQ(0x12345678u, h.salt);
  EXPECT_EQ(0u, s.p()->peer_cipher);
}

TEST(Parse, BadRootSignatureEndsTheHeaderAndKeepsTheRootKey) {
  LogCapture log;
  Pair pair;
  ASSERT_TRUE(pair.up());
  const uint64_t root_before = pair.b.p()->root.peer_key.key_id;
  // Alice's identity and a root key whose signature is broken, then a DH key.
  TsItems items;
  ts_items_add_bytes(&items, 10, pair.a.c()->identity_public.key, pair.a.c()->identity_public.key_len);
  ts_items_add_bytes(&items, 11, std::string(32, 'r').data(), 32);
  ts_items_add_bytes(&items, 12, std::string(64, 's').data(), 64);
  ts_items_add_uint(&items, 13, 0x7777);
  ts_items_add_bytes(&items, 14, std::string(32, 'd').data(), 32);
  ts_items_add_uint(&items, 15, 0x8888);
  ts_items_add_uint(&items, 5, E2E_FLAG_OFF);
  Got g = control(pair.b, encode(items));
  EXPECT_EQ(E2E_STATUS_FAILED, pair.b.status());
  EXPECT_EQ(root_before, pair.b.p()->root.peer_key.key_id);
  EXPECT_NE(0x8888u, pair.b.p()->dh.peer_key.key_id);  // the rest was not read
  EXPECT_TRUE(e2e_protection_active(pair.b.p()));      // and no "off" either
  EXPECT_TRUE(g.reply.empty());
  EXPECT_TRUE(log.contains("**C**"));
}

TEST(Parse, KeyIdTakesOnlyItsOwnKeyOnce) {
  Pair pair;
  ASSERT_TRUE(pair.up());
  E2ePeerState* p = pair.b.p();
  const uint64_t dh_before = p->dh.peer_key.key_id;
  // A signed root key, then a DH key id without DH key bytes: the root key's
  // bytes must not become the DH key.
  E2eKeyRecord pub, sig;
  ASSERT_EQ(0, e2e_new_root_key(pair.a.c(), pair.a.p(), &pub, &sig));
  TsItems items;
  ts_items_add_bytes(&items, 11, pub.key, pub.key_len);
  ts_items_add_bytes(&items, 12, sig.key, sig.key_len);
  ts_items_add_uint(&items, 13, pub.key_id);
  ts_items_add_uint(&items, 15, 0x4242);
  control(pair.b, encode(items));
  EXPECT_EQ(pub.key_id, p->root.peer_key.key_id);
  EXPECT_EQ(dh_before, p->dh.peer_key.key_id);
  EXPECT_EQ(E2E_STATUS_ACTIVE, pair.b.status());
  // DH key bytes, then a root key id: refused, nothing installed.
  TsItems wrong;
  ts_items_add_bytes(&wrong, 14, std::string(32, 'd').data(), 32);
  ts_items_add_bytes(&wrong, 12, sig.key, sig.key_len);
  ts_items_add_uint(&wrong, 13, 0x5151);
  E2eHeaderInfo h;
  std::vector<uint8_t> bytes = encode(wrong);
  EXPECT_EQ(-1, e2e_parse_header(pair.b.c(), p, &h, bytes.data(), uint32_t(bytes.size())));
  EXPECT_EQ(E2E_HEADER_BAD_ROOT_KEY, h.error);
  EXPECT_EQ(pub.key_id, p->root.peer_key.key_id);
  EXPECT_EQ(std::vector<uint8_t>(pub.key, pub.key + pub.key_len),
            std::vector<uint8_t>(p->root.peer_key.key, p->root.peer_key.key + p->root.peer_key.key_len));
  EXPECT_EQ(dh_before, p->dh.peer_key.key_id);
}

TEST(Parse, OwnIdentityOrAnEmptyOneIsRefused) {
  Pair pair;
  for (bool own : {true, false}) {
    SCOPED_TRACE(own);
    TsItems items;
    if (own) ts_items_add_bytes(&items, 10, pair.b.c()->identity_public.key, pair.b.c()->identity_public.key_len);
    else ts_items_add_bytes(&items, 10, "", 0);
    E2eHeaderInfo h;
    std::vector<uint8_t> bytes = encode(items);
    EXPECT_EQ(-1, e2e_parse_header(pair.b.c(), pair.b.p(), &h, bytes.data(), uint32_t(bytes.size())));
    EXPECT_EQ(E2E_HEADER_BAD_IDENTITY, h.error);
    EXPECT_EQ(E2E_STATUS_IDENTITY_REJECTED, pair.b.status());
    Got g = control(pair.b, bytes);
    EXPECT_EQ(E2E_STATUS_FAILED, pair.b.status());
  }
}

// ---- Requests and replies ---------------------------------------------------------------

TEST(Requests, FirstContactAnnouncementRequestAndReply) {
  Pair pair;
  Wire first = send(pair.a, "hello", 1);
  EXPECT_EQ(1, first.result);
  EXPECT_EQ("hello", first.data);
  EXPECT_EQ(uint64_t(E2E_FLAG_ANNOUNCE), item_uint(first.header, 5));
  Got atb = deliver(pair.b, first);
  EXPECT_EQ("hello", atb.data);  // delivered as it came
  EXPECT_EQ(E2E_STATUS_OFF, pair.b.status());
  // Bob asks: identity, root key, DH key, request id.
  EXPECT_EQ(uint64_t(E2E_FLAG_REQUEST), item_uint(atb.reply, 5));
  for (uint16_t tag : {10, 11, 12, 13, 14, 15, 24}) EXPECT_TRUE(has_item(atb.reply, tag)) << tag;
  const uint32_t request = pair.b.p()->request_id;
  EXPECT_EQ(request, item_uint(atb.reply, 24));
  Got ata = control(pair.a, atb.reply);
  EXPECT_EQ(E2E_STATUS_ACTIVE, pair.a.status());
  EXPECT_EQ(uint64_t(E2E_FLAG_REPLY), item_uint(ata.reply, 5));
  EXPECT_EQ(request, item_uint(ata.reply, 24));
  control(pair.b, ata.reply);
  EXPECT_EQ(E2E_STATUS_ACTIVE, pair.b.status());
  EXPECT_EQ(0u, pair.b.p()->request_id);
  EXPECT_TRUE(e2e_protection_active(pair.a.p()));
  EXPECT_TRUE(e2e_protection_active(pair.b.p()));
  EXPECT_TRUE(pair.round_trip(2));
}

TEST(Requests, CrossedRequestsEndActiveOnBothSides) {
  Pair pair;
  Blob out;
  e2e_lock(pair.a.c());
  e2e_request_keys(pair.a.c(), pair.a.p(), 0, 1, &out);
  std::vector<uint8_t> from_a = bytes_of(out);
  e2e_unlock(pair.a.c());
  e2e_request_keys(pair.b.c(), pair.b.p(), 0, 1, &out);
  std::vector<uint8_t> from_b = bytes_of(out);
  const bool a_lower = pair.a.p()->request_id < pair.b.p()->request_id;
  Side& lower = a_lower ? pair.a : pair.b;
  Side& higher = a_lower ? pair.b : pair.a;
  const std::vector<uint8_t>& from_lower = a_lower ? from_a : from_b;
  const std::vector<uint8_t>& from_higher = a_lower ? from_b : from_a;

  // The side with the higher id holds its request and answers without keys;
  // the other takes the keys and answers with its own.
  Got at_higher = control(higher, from_lower);
  EXPECT_EQ(uint64_t(E2E_FLAG_REPLY), item_uint(at_higher.reply, 5));
  EXPECT_FALSE(has_item(at_higher.reply, 10));
  EXPECT_FALSE(has_item(at_higher.reply, 13));
  Got at_lower = control(lower, from_higher);
  EXPECT_TRUE(has_item(at_lower.reply, 13));
  EXPECT_EQ(uint64_t(E2E_FLAG_REPLY), item_uint(at_lower.reply, 5));
  control(higher, at_lower.reply);
  control(lower, at_higher.reply);
  EXPECT_EQ(E2E_STATUS_ACTIVE, pair.a.status());
  EXPECT_EQ(E2E_STATUS_ACTIVE, pair.b.status());
  EXPECT_EQ(0u, pair.a.p()->request_id);
  EXPECT_EQ(0u, pair.b.p()->request_id);
  EXPECT_TRUE(pair.round_trip(10));
}

TEST(Requests, ReplyToAnotherRequestIsIgnoredWithItsKeys) {
  Pair pair;
  ASSERT_TRUE(pair.up());
  const uint64_t dh_before = pair.b.p()->dh.peer_key.key_id;
  Blob out;
  e2e_request_keys(pair.b.c(), pair.b.p(), 0, 1, &out);  // Bob's outstanding request
  E2eHeaderFields f;
  memset(&f, 0, sizeof f);
  f.request_id = pair.b.p()->request_id + 1;
  e2e_build_header(pair.a.c(), pair.a.p(), &f, 1, 1, 1, E2E_FLAG_REPLY, &out);
  Got g = control(pair.b, bytes_of(out));
  EXPECT_EQ(0, g.result);
  EXPECT_EQ(dh_before, pair.b.p()->dh.peer_key.key_id);
  EXPECT_NE(0u, pair.b.p()->request_id);
}

TEST(Requests, AnnouncementSoonAfterOwnRequestIsIgnored) {
  ClockScope clock;
  Pair pair;
  Blob out;
  e2e_request_keys(pair.b.c(), pair.b.p(), 0, 1, &out);
  e2e_write_announcement(pair.a.c(), pair.a.p(), &out);
  std::vector<uint8_t> announcement = bytes_of(out);
  advance(30);
  EXPECT_TRUE(control(pair.b, announcement).reply.empty());
  // Sent before the request (it is 40 s old now): ignored as well.
  EXPECT_TRUE(control(pair.b, announcement, 40).reply.empty());
  advance(31);
  Got g = control(pair.b, announcement);
  EXPECT_EQ(uint64_t(E2E_FLAG_REQUEST), item_uint(g.reply, 5));
}

TEST(Requests, ThrottleIntervals) {
  ClockScope clock;
  Side s("alice", "bob", 1);
  E2ePeerState* p = s.p();
  EXPECT_EQ(0, e2e_request_throttled(p));  // never asked
  p->last_request = test_clock();
  p->request_count = 1;
  struct Case {
    uint32_t request_id;
    uint8_t count;
    bool root_after;
    uint64_t free_after_s;  // the interval (upper end)
    uint64_t busy_at_s;
  } cases[] = {
      {0, 1, false, 15, 14},    // nothing outstanding
      {9, 1, false, 60, 59},    // outstanding
      {9, 1, true, 38, 29},     // outstanding, the peer's root key came since
      {0, 8, false, 600, 599},  // beyond the budget
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.free_after_s);
    p->last_request = test_clock();
    p->request_id = c.request_id;
    p->request_count = c.count;
    p->root.peer_key.created = c.root_after ? p->last_request + 1 : 0;
    advance(c.busy_at_s);
    EXPECT_EQ(1, e2e_request_throttled(p));
    advance(c.free_after_s - c.busy_at_s);
    EXPECT_EQ(0, e2e_request_throttled(p));
  }
}

TEST(Requests, BudgetOfEightThenOnlyTheResendIdUntilAQuietHour) {
  ClockScope clock;
  Pair pair;
  ASSERT_TRUE(pair.up());
  Side& b = pair.b;
  advance(3601);  // a new window: first contact's request is an hour old
  int requests = 0, notices = 0;
  for (int i = 0; i < 12; i++) {
    Blob out;
    e2e_request_keys(b.c(), b.p(), 1000 + uint64_t(i), 0, &out);
    std::vector<uint8_t> h = bytes_of(out);
    if (item_uint(h, 5) & E2E_FLAG_REQUEST) {
      requests++;
      control(b, control(pair.a, h).reply);  // answered: nothing outstanding
    } else {
      notices++;
      EXPECT_EQ((std::vector<uint16_t>{4}), tags_of(h));
      EXPECT_EQ(1000u + uint64_t(i), item_uint(h, 4));
    }
    advance(16);
  }
  EXPECT_EQ(8, requests);
  EXPECT_EQ(4, notices);
  // The window restarts an hour after the last request.
  advance(3600);
  Blob out;
  e2e_request_keys(b.c(), b.p(), 2000, 0, &out);
  EXPECT_EQ(uint64_t(E2E_FLAG_REQUEST), item_uint(bytes_of(out), 5));
  EXPECT_EQ(1, b.p()->request_count);
}

TEST(Requests, ThrottledRequestRemembersTheFirstFailedMessage) {
  ClockScope clock;
  Pair pair;
  ASSERT_TRUE(pair.up());
  advance(16);  // first contact's request is past its interval
  Blob out;
  e2e_request_keys(pair.b.c(), pair.b.p(), 500, 0, &out);
  EXPECT_EQ(500u, item_uint(bytes_of(out), 4));
  EXPECT_EQ(500u, pair.b.p()->pending_resend_id);
  e2e_request_keys(pair.b.c(), pair.b.p(), 501, 0, &out);
  EXPECT_EQ(0u, out.len);  // throttled
  EXPECT_EQ(500u, pair.b.p()->pending_resend_id);
  advance(61);
  e2e_request_keys(pair.b.c(), pair.b.p(), 502, 0, &out);
  EXPECT_FALSE(has_item(bytes_of(out), 4));  // the first one was named already
  // The reply clears it; the receiver of the request sends again from 500.
  Got g = control(pair.a, bytes_of(out));
  control(pair.b, g.reply);
  EXPECT_EQ(0u, pair.b.p()->pending_resend_id);
}

// ---- Items that weaken active protection -------------------------------------------------

struct Weakening : ::testing::Test {
  Pair pair;
  void SetUp() override { ASSERT_TRUE(pair.up()); }
  // A header from "Alice" that carries a root key signed with her identity.
  std::vector<uint8_t> signed_root_items(TsItems items) {
    E2eKeyRecord pub, sig;
    EXPECT_EQ(0, e2e_new_root_key(pair.a.c(), pair.a.p(), &pub, &sig));
    ts_items_add_bytes(&items, 11, pub.key, pub.key_len);
    ts_items_add_bytes(&items, 12, sig.key, sig.key_len);
    ts_items_add_uint(&items, 13, pub.key_id);
    return encode(items);
  }
};

TEST_F(Weakening, OffWithoutProofIsIgnoredWithItsResendId) {
  LogCapture log;
  TsItems items;
  ts_items_add_uint(&items, 4, 77);
  ts_items_add_uint(&items, 5, E2E_FLAG_OFF);
  Got g = control(pair.b, encode(items));
  EXPECT_EQ(E2E_STATUS_ACTIVE, pair.b.status());
  EXPECT_TRUE(e2e_protection_active(pair.b.p()));
  EXPECT_EQ(0u, g.resend_id);
  EXPECT_TRUE(log.contains("unauthenticated end-to-end off from alice ignored"));
  EXPECT_TRUE(pair.round_trip(5));
}

TEST_F(Weakening, OffWithASignedRootKeyTurnsProtectionOff) {
  TsItems items;
  ts_items_add_uint(&items, 4, 77);
  ts_items_add_uint(&items, 5, E2E_FLAG_OFF);
  Got g = control(pair.b, signed_root_items(items));
  EXPECT_EQ(E2E_STATUS_OFF, pair.b.status());
  EXPECT_FALSE(e2e_protection_active(pair.b.p()));
  EXPECT_EQ(77u, g.resend_id);
  // Bob now sends in clear to Alice.
  Wire w = send(pair.b, "plain", 9);
  EXPECT_EQ(1, w.result);
  EXPECT_EQ("plain", w.data);
}

TEST_F(Weakening, OffSignedByAReplacedIdentityIsNoProof) {
  // Someone else's identity, and a root key it signed for Bob.
  Side mallory("alice", "bob", 1);
  TsItems items;
  ts_items_add_bytes(&items, 10, mallory.c()->identity_public.key, mallory.c()->identity_public.key_len);
  ts_items_add_uint(&items, 5, E2E_FLAG_OFF);
  E2eKeyRecord pub, sig;
  ASSERT_EQ(0, e2e_new_root_key(mallory.c(), mallory.p(), &pub, &sig));
  ts_items_add_bytes(&items, 11, pub.key, pub.key_len);
  ts_items_add_bytes(&items, 12, sig.key, sig.key_len);
  ts_items_add_uint(&items, 13, pub.key_id);
  control(pair.b, encode(items));
  EXPECT_EQ(E2E_STATUS_IDENTITY_CHANGED, pair.b.status());
  EXPECT_TRUE(e2e_protection_active(pair.b.p()));
}

TEST_F(Weakening, OffWhileTheOwnLevelIsZeroOnlyShowsInTheStatus) {
  pair.b.c()->level = 0;
  TsItems items;
  ts_items_add_uint(&items, 5, E2E_FLAG_OFF);
  control(pair.b, encode(items));
  EXPECT_EQ(E2E_STATUS_OFF, pair.b.status());
  EXPECT_TRUE(e2e_protection_active(pair.b.p()));
}

TEST_F(Weakening, CipherSetWithoutACommonRowNeedsProof) {
  const uint32_t before = pair.b.p()->peer_ciphers;
  TsItems items;
  ts_items_add_uint(&items, 21, 0x20);  // a row Bob does not enable
  control(pair.b, encode(items));
  EXPECT_EQ(before, pair.b.p()->peer_ciphers);
  EXPECT_TRUE(pair.round_trip(5));
  // A set that keeps a common row is taken at once.
  TsItems keep;
  ts_items_add_uint(&keep, 21, 0x02);
  control(pair.b, encode(keep));
  EXPECT_EQ(0x02u, pair.b.p()->peer_ciphers);
  // With Alice's signed root key the set is hers.
  control(pair.b, signed_root_items(items));
  EXPECT_EQ(0x20u, pair.b.p()->peer_ciphers);
}

TEST_F(Weakening, ShorterTagNeedsProofLongerIsTakenTooLongNever) {
  ASSERT_EQ(16, pair.b.p()->tag_length);
  TsItems shorter;
  ts_items_add_uint(&shorter, 22, 4);
  control(pair.b, encode(shorter));
  EXPECT_EQ(16, pair.b.p()->tag_length);
  TsItems automatic;
  ts_items_add_uint(&automatic, 22, 0);
  control(pair.b, encode(automatic));
  EXPECT_EQ(16, pair.b.p()->tag_length);
  TsItems too_long;
  ts_items_add_uint(&too_long, 22, 200);
  control(pair.b, encode(too_long));
  EXPECT_EQ(16, pair.b.p()->tag_length);
  control(pair.b, signed_root_items(shorter));
  EXPECT_EQ(4, pair.b.p()->tag_length);
  TsItems longer;
  ts_items_add_uint(&longer, 22, 12);
  control(pair.b, encode(longer));
  EXPECT_EQ(12, pair.b.p()->tag_length);
}

TEST_F(Weakening, HeldItemsTakeEffectWhenTheirMessageDecrypts) {
  // Alice shortens her own tag: her next header with a cipher item carries
  // the option, riding along an encrypted message.
  e2e_apply_tag_length(pair.a.c(), 8);
  pair.a.p()->send_cipher = 0;  // the next message names its cipher again
  Wire w = send(pair.a, "short tags from now on", 20);
  ASSERT_TRUE(w.encrypted);
  ASSERT_EQ(8u, item_uint(w.header, 22));
  // Bob decrypts (with his own tag length) and then takes her option.
  Got g = deliver(pair.b, w);
  EXPECT_EQ("short tags from now on", g.data);
  EXPECT_EQ(8, pair.b.p()->tag_length);
  EXPECT_TRUE(pair.round_trip(21));
  // A forged copy of that header on a message that does not decrypt changes
  // nothing.
  pair.b.p()->tag_length = 16;
  Got forged = recv(pair.b, w.header, "garbage that is not ciphertext", 22, true);
  EXPECT_FALSE(forged.delivered);
  EXPECT_EQ(16, pair.b.p()->tag_length);
}

}  // namespace
