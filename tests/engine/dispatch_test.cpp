// The receive path on batches built by the loopback service's own encoder:
// who sent each record, ids and times, the sticky values of a batch, status
// records and forced statuses, routing by channel and type, records that are
// skipped alone, profile-time notices, push-token confirmations, and the
// end-to-end state of a peer that sends in the clear.
#include "engine/dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/capi.h"
#include "engine/e2e.h"
#include "engine/msgparams.h"
#include "engine/peer_tables.h"
#include "engine/peers.h"
#include "engine/queue.h"
#include "engine/queue_fixture.h"
#include "support/log_capture.h"

using qf::Collector;
using qf::offline_engine;
using qf::Seen;

namespace {

constexpr uint64_t kHigh7 = 7ull << 32;

// One record of a pushed batch; with_sender writes the sender's tags 5 and 4
// (each when set).
struct Rec {
  TsMessage m;
  int with_sender = 1;
};

Rec from(uint32_t uid, const std::string& address, uint64_t id, const std::string& text) {
  Rec r;
  r.m.uid = uid;
  r.m.address = address;
  r.m.id = id;
  r.m.data.assign(text.begin(), text.end());
  return r;
}
Rec anonymous(uint64_t id, const std::string& text) {
  Rec r = from(0, "", id, text);
  r.with_sender = 0;
  return r;
}

std::vector<uint8_t> batch(const std::vector<Rec>& recs) {
  std::vector<uint8_t> out;
  for (const Rec& r : recs) ts_message_encode(&r.m, r.with_sender, &out);
  return out;
}

int decode(CAPI* e, const std::vector<Rec>& recs, int echo = 0) {
  std::vector<uint8_t> b = batch(recs);
  return message_decode(e, FRAME_TYPE_PUSH, b.data(), (uint32_t)b.size(), echo);
}

std::string peer_address(const PeerEntry* p) {
  return p ? std::string(reinterpret_cast<const char*>(p->address.data), p->address.len) : "(none)";
}

TEST(Senders, RecordsWithoutSenderContinueWithThePreviousOne) {
  Collector l;
  CAPI* e = offline_engine(&l);
  ASSERT_EQ(0, decode(e, {from(7, "seven", 1, "a"), anonymous(2, "b"), anonymous(3, "c")}));
  // A later batch that names no sender continues too.
  ASSERT_EQ(0, decode(e, {anonymous(4, "d")}));
  std::vector<Seen> m = l.all_messages();
  ASSERT_EQ(4u, m.size());
  for (size_t i = 0; i < m.size(); i++) {
    EXPECT_EQ(7u, m[i].p.uid);
    EXPECT_EQ(kHigh7 | (i + 1), m[i].p.id);
    EXPECT_EQ("seven", m[i].peer);
    EXPECT_EQ("seven", peer_address(m[i].p.peer));
    EXPECT_EQ(MSG_STATUS_RECEIVED, m[i].p.status);
  }
  EXPECT_EQ("abcd", m[0].data + m[1].data + m[2].data + m[3].data);
  // After a login forgot the uid, the current sender's own uid continues.
  dispatch_forget_sender(e);
  ASSERT_EQ(0, decode(e, {anonymous(5, "e")}));
  EXPECT_EQ(kHigh7 | 5, l.all_messages().back().p.id);
}

TEST(Senders, AddressOnlyRecordIsAttributedToThatAddress) {
  Collector l;
  CAPI* e = offline_engine(&l);
  e->set_profile_time_mask(19);
  Rec eight = from(0, "eight", 2, "by address");
  eight.m.version = 0x20700;
  eight.m.profile_time = 500;
  ASSERT_EQ(0, decode(e, {from(7, "seven", 1, "a"), eight, anonymous(3, "after")}));
  std::vector<Seen> m = l.all_messages();
  ASSERT_EQ(3u, m.size());
  EXPECT_EQ("seven", m[0].peer);
  EXPECT_EQ("eight", m[1].peer);
  EXPECT_EQ("eight", peer_address(m[1].p.peer));
  EXPECT_EQ(2u, m[1].p.id);  // no uid known for "eight": not widened with 7's
  EXPECT_EQ(0u, m[1].p.uid);
  EXPECT_EQ("eight", m[2].peer);
  PeerEntry* seven = get_peer(e, "seven", 0);
  PeerEntry* p8 = get_peer(e, "eight", 0);
  ASSERT_NE(nullptr, seven);
  ASSERT_NE(nullptr, p8);
  EXPECT_EQ(0x20700u, p8->version);
  EXPECT_EQ(0u, seven->version);
  EXPECT_EQ(500u, p8->profile_time);
  EXPECT_EQ(0u, seven->profile_time);
  EXPECT_GT(p8->last_rx_ms, 0u);
  ASSERT_EQ(1u, l.profile_times.size());
  EXPECT_EQ("eight", l.profile_times[0].address);

  // When the address's uid is known, ids are widened with it; the message's
  // uid stays 0: no uid vouched for the sender.
  l.clear();
  PeerEntry* nine = peer_get_or_create(e, 9, "nine", 4);
  ASSERT_NE(nullptr, nine);
  ASSERT_EQ(0, decode(e, {from(0, "nine", 4, "x")}));
  ASSERT_EQ(1u, l.message_count());
  EXPECT_EQ((9ull << 32) | 4, l.all_messages()[0].p.id);
  EXPECT_EQ(0u, l.all_messages()[0].p.uid);
}

// A message's uid is the one the service stamped (tag 5), also on records
// that continue a sender named by uid; a sender named by address alone
// leaves it 0, even when its record knows a uid.
TEST(Senders, MessageUidIsSetOnlyByAStampedUid) {
  struct Case {
    const char* name;
    std::vector<Rec> recs;
    std::vector<uint32_t> uids;
  };
  const std::vector<Case> cases = {
      {"uid and address", {from(9, "nine", 1, "a")}, {9}},
      {"uid alone", {from(9, "", 1, "a")}, {9}},
      {"continues a uid", {from(9, "nine", 1, "a"), anonymous(2, "b")}, {9, 9}},
      {"address alone", {from(0, "nine", 1, "a")}, {0}},
      {"continues an address", {from(0, "nine", 1, "a"), anonymous(2, "b")}, {0, 0}},
      {"uid after an address", {from(0, "nine", 1, "a"), from(9, "", 2, "b")}, {0, 9}},
  };
  for (const Case& c : cases) {
    Collector l;
    CAPI* e = offline_engine(&l);
    ASSERT_NE(nullptr, peer_get_or_create(e, 9, "nine", 4));
    ASSERT_EQ(0, decode(e, c.recs)) << c.name;
    std::vector<Seen> m = l.all_messages();
    ASSERT_EQ(c.uids.size(), m.size()) << c.name;
    for (size_t i = 0; i < m.size(); i++) {
      EXPECT_EQ(c.uids[i], m[i].p.uid) << c.name << " " << i;
      EXPECT_EQ(9u, m[i].p.id >> 32) << c.name << " " << i;  // widened with the sender's uid either way
      EXPECT_EQ("nine", m[i].peer) << c.name << " " << i;
    }
  }
}

TEST(Senders, LongAddressesAreKeptWholeOrSkipped) {
  Collector l;
  CAPI* e = offline_engine(&l);
  const std::string a200(200, 'a'), b255(255, 'b'), c256(256, 'c');
  LogCapture log;
  int r = decode(e, {from(0, a200, 1, "address only"), from(12, b255, 2, "uid and address"),
                     from(0, c256, 3, "too long"), anonymous(4, "still c256's"), from(13, "ok", 5, "next")});
  EXPECT_EQ(-1, r);
  std::vector<Seen> m = l.all_messages();
  ASSERT_EQ(4u, m.size());
  EXPECT_EQ(a200, m[0].peer);
  EXPECT_EQ(b255, m[1].peer);
  // The record without sender after the refused one continues with the
  // sender before it: the refused address never became a sender.
  EXPECT_EQ(b255, m[2].peer);
  EXPECT_EQ("still c256's", m[2].data);
  EXPECT_EQ("ok", m[3].peer);
  EXPECT_TRUE(log.contains("sender address too long: 256"));
  ASSERT_NE(nullptr, debug_report_frame(e));
}

TEST(Senders, UnresolvableRecordsAreSkippedAlone) {
  Collector l;
  CAPI* e = offline_engine(&l);
  LogCapture log;
  // No sender yet at all.
  EXPECT_EQ(-1, decode(e, {anonymous(1, "lost"), from(7, "seven", 2, "kept")}));
  EXPECT_TRUE(log.contains("*** BUG *** missing address and uid"));
  // A uid whose address nobody knows: it and the records that continue with
  // it are lost; the records of other senders after them still arrive.
  Rec unknown = from(55, "", 3, "lost too");
  EXPECT_EQ(-1, decode(e, {unknown, anonymous(4, "lost as well"), from(7, "seven", 5, "kept too")}));
  EXPECT_TRUE(log.contains("*** BUG *** missing address for uid: 55"));
  std::vector<Seen> m = l.all_messages();
  ASSERT_EQ(2u, m.size());
  EXPECT_EQ("kept", m[0].data);
  EXPECT_EQ("kept too", m[1].data);
  PacketHeader* report = debug_report_frame(e);
  ASSERT_NE(nullptr, report);
  EXPECT_EQ(FRAME_KIND_REPORT, report->kind);

  // A uid the listener can map is resolved through it.
  l.directory[56] = "fifty-six";
  EXPECT_EQ(0, decode(e, {from(56, "", 6, "mapped")}));
  EXPECT_EQ("fifty-six", l.all_messages().back().peer);
}

TEST(Ids, HistoryRowKeepsItsId) {
  Collector l;
  CAPI* e = offline_engine(&l);
  Rec r = from(7, "seven", 7, "history");
  r.m.syncid = 99;
  r.m.status = 1;
  ASSERT_EQ(0, decode(e, {r}));
  ASSERT_EQ(1u, l.message_count());
  EXPECT_EQ(7u, l.all_messages()[0].p.id);
  EXPECT_EQ(1, l.all_messages()[0].p.passive);
  Rec fresh = from(7, "seven", 8, "received");
  fresh.m.refid = 3;
  ASSERT_EQ(0, decode(e, {fresh}));
  EXPECT_EQ(kHigh7 | 8, l.all_messages()[1].p.id);
  EXPECT_EQ(kHigh7 | 3, l.all_messages()[1].p.refid);
}

TEST(Times, OrderedWithinThreeSecondsOfTheLastMessage) {
  Collector l;
  CAPI* e = offline_engine(&l);
  Rec a = from(7, "seven", 1, "a"), b = anonymous(2, "b"), c = anonymous(3, "c");
  a.m.age_ms = 5000;
  b.m.age_ms = 5500;  // 500 ms before a: placed right after it
  c.m.age_ms = 8001;  // 3001 ms before b's new time: kept
  ASSERT_EQ(0, decode(e, {a, b, c}));
  std::vector<Seen> m = l.all_messages();
  ASSERT_EQ(3u, m.size());
  EXPECT_EQ(m[0].p.when + 1, m[1].p.when);
  EXPECT_EQ(m[0].p.when - 3001, m[2].p.when);

  // Never later than now.
  l.clear();
  Rec n = from(8, "eight", 1, "now"), older = anonymous(2, "older");
  older.m.age_ms = 100;
  ASSERT_EQ(0, decode(e, {n, older}));
  m = l.all_messages();
  ASSERT_EQ(2u, m.size());
  EXPECT_EQ(m[0].p.when, m[1].p.when);

  // A time far in the past is logged and replaced by now.
  l.clear();
  Rec bogus = from(8, "eight", 3, "bogus");
  bogus.m.age_s = ~0ull / 2;
  LogCapture log;
  ASSERT_EQ(0, decode(e, {bogus}));
  EXPECT_TRUE(log.contains("`when` has bad value"));
  ASSERT_EQ(1u, l.message_count());
}

TEST(Sticky, ActivityAndHiddenPresenceLastUntilAnotherSender) {
  Collector l;
  CAPI* e = offline_engine(&l);
  Rec a = from(7, "seven", 1, "a");
  a.m.activity = 5;
  Rec b = anonymous(2, "b"), c = from(8, "eight", 3, "c");
  ASSERT_EQ(0, decode(e, {a, b, c}));
  std::vector<Seen> m = l.all_messages();
  ASSERT_EQ(3u, m.size());
  EXPECT_EQ(5u, m[1].p.activity);
  EXPECT_EQ(0, m[1].p.fresh_online);
  EXPECT_EQ(1, m[1].p.fresh);
  EXPECT_NE(0u, m[1].p.flags & MSG_FLAG_HIDDEN_PRESENCE);
  EXPECT_EQ(0u, m[2].p.activity);
  EXPECT_EQ(1, m[2].p.fresh_online);
  EXPECT_EQ(0u, m[2].p.flags & MSG_FLAG_HIDDEN_PRESENCE);
}

TEST(Statuses, ReportedToTheChannelListenerWithIsLast) {
  Collector l;
  CAPI* e = offline_engine(&l);
  Rec d = from(7, "seven", 11, ""), r = anonymous(12, "");
  d.m.status = MSG_STATUS_DELIVERED;
  r.m.status = MSG_STATUS_READ;
  r.m.age_ms = 10;
  ASSERT_EQ(0, decode(e, {d, r}));
  std::vector<Seen> s = l.all_statuses();
  ASSERT_EQ(2u, s.size());
  EXPECT_EQ(MSG_STATUS_DELIVERED, s[0].p.status);
  EXPECT_EQ(0, s[0].value);
  EXPECT_EQ(MSG_STATUS_READ, s[1].p.status);
  EXPECT_EQ(1, s[1].value);
  EXPECT_EQ(7u, s[1].p.uid);  // a status without uid takes the sender's
  EXPECT_EQ(11u, s[0].p.id);  // the ids of own messages stay as they are
  EXPECT_EQ("seven", s[1].peer);
  EXPECT_EQ(0u, l.message_count());
  EXPECT_EQ(s[1].p.when, get_peer(e, "seven", 0)->last_heard_ms);
}

TEST(Statuses, ForcedStatusHoldsUntilTheNextMessage) {
  Collector l;
  CAPI* e = offline_engine(&l);
  e->system_uid = 1;
  Rec f = from(7, "seven", 1, "");
  f.m.status = MSG_STATUS_FORCED_B;
  Rec g = from(1, "1", 2, "");  // a group's: the service's
  g.m.status = MSG_STATUS_FORCED_A;
  g.m.groupid = 40;
  ASSERT_EQ(0, decode(e, {f, g}));
  PeerEntry* seven = get_peer(e, "seven", 0);
  GroupEntry* group = get_group(e, 40, 0);
  ASSERT_NE(nullptr, seven);
  ASSERT_NE(nullptr, group);
  uint32_t now_s = (uint32_t)(e->now_ms() / 1000);
  EXPECT_EQ(MSG_STATUS_FORCED_B, seven->forced_status);
  EXPECT_NEAR((double)now_s + 900, (double)seven->forced_until, 2);
  EXPECT_EQ(MSG_STATUS_FORCED_A, group->forced_status);
  ASSERT_EQ(0, decode(e, {from(7, "seven", 3, "hello again")}));
  EXPECT_EQ(0, seven->forced_status);
}

// A group's forced status holds the account's sends to the whole group:
// only the service gives it. From a peer, a member or not, it holds
// nothing and reaches no listener; the peer's own forced status (no group)
// holds the sends to that peer alone, and the service's holds the group.
TEST(Statuses, AGroupsForcedStatusOnlyFromTheService) {
  struct Case {
    const char* name;
    uint32_t uid;
    const char* address;
    uint32_t gid;
    bool holds;
  };
  const Case cases[] = {
      {"a peer's for a group", 7, "seven", 40, false},
      {"a peer's for a group, named by address alone", 0, "seven", 41, false},
      {"a peer's for itself", 7, "seven", 0, true},
      {"the service's for a group", 1, "1", 42, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collector l;
    CAPI* e = offline_engine(&l);
    e->system_uid = 1;
    for (uint16_t status : {MSG_STATUS_FORCED_A, MSG_STATUS_FORCED_B}) {
      Rec r = from(c.uid, c.address, 5, "");
      r.m.status = status;
      r.m.groupid = c.gid;
      ASSERT_EQ(0, decode(e, {r}));
      PeerEntry* target = c.gid ? get_group(e, c.gid, 0) : get_peer(e, c.address, 0);
      const uint8_t forced = target ? peer_forced_now(e, target, (uint32_t)(e->now_ms() / 1000)) : 0;
      EXPECT_EQ(c.holds ? status : 0, forced);
      EXPECT_EQ(c.holds ? 1u : 0u, l.all_statuses().size());
      l.clear();
    }
  }
}

// ---------------------------------------------------------------------------
// Routing
// ---------------------------------------------------------------------------

struct RouteCase {
  const char* name;
  uint16_t channel;
  uint32_t groupid;
  uint64_t flags;
  uint16_t type;
  uint32_t server_flags;
  bool delivered;
};

TEST(Routing, ChannelsAndSystemTypes) {
  const RouteCase cases[] = {
      {"plain", 0, 0, 0, 0, 0, true},
      {"application channel", 9, 0, 0, 0, 0, true},
      {"call signalling", 128, 0, 0, 0, 0, false},
      {"call channel in a group", 128, 5, 0, 0, 0, true},
      {"group call", 144, 5, 0, 0, 0, false},
      {"group call, server flag 16", 144, 5, 0, 0, 1u << 16, true},
      {"end-to-end control", 0, 0, MSG_FLAG_SYSTEM, 528, 0, false},
      {"location packet", 0, 0, MSG_FLAG_SYSTEM, 63, 0, false},
      {"other system message", 0, 0, MSG_FLAG_SYSTEM, 64, 0, true},
      {"dropped by flag", 0, 0, MSG_FLAG_DROP, 0, 0, false},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    Collector l;
    CAPI* e = offline_engine(&l);
    e->server_flags = c.server_flags;
    Rec r = from(7, "seven", 1, "payload");
    r.m.channel = c.channel;
    r.m.groupid = c.groupid;
    r.m.flags = c.flags;
    r.m.type = c.type;
    LogCapture quiet;
    ASSERT_EQ(0, decode(e, {r}));
    EXPECT_EQ(c.delivered ? 1u : 0u, l.message_count());
    if (c.delivered) {
      EXPECT_EQ(c.flags == MSG_FLAG_SYSTEM ? 1 : 0, l.all_messages()[0].p.system);
    }
  }
}

TEST(Routing, ChannelSelectsTheListener) {
  Collector fallback, nine;
  CAPI* e = offline_engine(&fallback);
  ASSERT_EQ(0, e->add_listener(9, &nine, 0));
  Rec a = from(7, "seven", 1, "to nine"), b = anonymous(2, "default");
  a.m.channel = 0x0109;  // the low byte selects
  ASSERT_EQ(0, decode(e, {a, b}));
  ASSERT_EQ(1u, nine.message_count());
  EXPECT_EQ("to nine", nine.all_messages()[0].data);
  ASSERT_EQ(1u, fallback.message_count());
  EXPECT_EQ("default", fallback.all_messages()[0].data);
}

TEST(Routing, RecordsWithoutDataAndCutRecords) {
  Collector l;
  CAPI* e = offline_engine(&l);
  std::vector<uint8_t> b = batch({from(7, "seven", 1, "first"), anonymous(2, ""), anonymous(3, "cut short")});
  // The last record loses the end of its data item.
  b.resize(b.size() - 4);
  EXPECT_EQ(0, message_decode(e, FRAME_TYPE_PUSH, b.data(), (uint32_t)b.size(), 0));
  ASSERT_EQ(1u, l.message_count());
  EXPECT_EQ("first", l.all_messages()[0].data);
  EXPECT_EQ(-1, message_decode(e, FRAME_TYPE_PUSH, b.data(), 0, 0));
}

// ---------------------------------------------------------------------------
// Notices and confirmations
// ---------------------------------------------------------------------------

TEST(Notices, ProfileTimeOncePerNewTimeAsTheMaskAllows) {
  Collector l;
  CAPI* e = offline_engine(&l);
  e->set_profile_time_mask(1);  // one-to-one only
  Rec a = from(7, "seven", 1, "a");
  a.m.profile_time = 100;
  Rec again = a, group = a;
  again.m.id = 2;
  group.m.id = 3;
  group.m.groupid = 4;
  group.m.profile_time = 200;
  ASSERT_EQ(0, decode(e, {a, again, group}));
  ASSERT_EQ(1u, l.profile_times.size());
  EXPECT_EQ(7u, l.profile_times[0].uid);
  EXPECT_EQ("seven", l.profile_times[0].address);
  EXPECT_EQ(100u, l.profile_times[0].new_time);
  EXPECT_EQ(0u, l.profile_times[0].old_time);
  e->set_profile_time_mask(3);
  ASSERT_EQ(0, decode(e, {group}));
  ASSERT_EQ(2u, l.profile_times.size());
  EXPECT_EQ(4u, l.profile_times[1].gid);
  EXPECT_EQ(100u, l.profile_times[1].old_time);
}

TEST(Notices, EchoedPushTokenIsAcknowledged) {
  Collector l;
  CAPI* e = offline_engine(&l);
  e->push_tokens[0] = "token-zero";
  e->push_tokens[1] = "token-one";
  Rec t = from(0, "1", 5, "");
  t.m.flags = MSG_FLAG_SYSTEM;
  t.m.type = 11;
  LogCapture quiet;
  ASSERT_EQ(0, decode(e, {t}, 1));
  EXPECT_EQ(nullptr, e->push_tokens_acked[0]);
  ASSERT_NE(nullptr, e->push_tokens_acked[1]);
  EXPECT_STREQ("token-one", e->push_tokens_acked[1]);
  EXPECT_EQ(0u, l.status_count());  // system echoes are not reported
}

// ---------------------------------------------------------------------------
// End-to-end state of a peer that sends in the clear
// ---------------------------------------------------------------------------

// The service confirms a push token: a system status of the token's type
// from a peer confirms nothing, the service's confirms it.
TEST(Notices, APushTokenIsConfirmedOnlyByTheService) {
  struct Case {
    const char* name;
    uint32_t uid;
    const char* address;
    bool confirmed;
  };
  const Case cases[] = {
      {"a peer's", 7, "seven", false},
      {"a peer's, named by address alone", 0, "seven", false},
      {"the service's", 1, "1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collector l;
    CAPI* e = offline_engine(&l);
    e->system_uid = 1;
    e->push_tokens[0] = "token-zero";
    Rec t = from(c.uid, c.address, 5, "");
    t.m.flags = MSG_FLAG_SYSTEM;
    t.m.type = 10;
    t.m.status = MSG_STATUS_SENT;
    LogCapture quiet;
    ASSERT_EQ(0, decode(e, {t}));
    EXPECT_EQ(c.confirmed ? e->push_tokens[0] : nullptr, e->push_tokens_acked[0]);
  }
}

TEST(EndToEnd, PlainMessageDoesNotSwitchProtectionOff) {
  for (uint64_t flags : {(uint64_t)0, (uint64_t)MSG_FLAG_E2E}) {
    SCOPED_TRACE(flags);
    Collector l;
    CAPI* e = offline_engine(&l);
    e->e2e_level = 5;
    PeerEntry* seven = peer_get_or_create(e, 7, "seven", 5);
    ASSERT_NE(nullptr, seven);
    if (!seven->e2e) seven->e2e = e2e_peer_state_new(reinterpret_cast<const char*>(seven->address.data));
    ASSERT_NE(nullptr, seven->e2e);
    seven->e2e_present = 1;
    seven->e2e->status = E2E_STATUS_ACTIVE;
    seven->e2e->previous_status = E2E_STATUS_ACTIVE;
    Rec r = from(7, "seven", 1, "in the clear");
    r.m.flags = flags;
    ASSERT_EQ(0, decode(e, {r}));
    ASSERT_EQ(1u, l.message_count());
    Seen m = l.all_messages()[0];
    EXPECT_EQ("in the clear", m.data);
    EXPECT_EQ(0u, m.p.flags & MSG_FLAG_ENCRYPTED);  // delivered as not protected
    EXPECT_EQ(E2E_STATUS_ACTIVE, seven->e2e->status);
    EXPECT_TRUE(l.e2e.empty());
  }
}

// The encrypted mark (0x80) is the sender's claim, which anyone who writes a
// record can make: a record that the engine did not decrypt (one without the
// end-to-end flag 0x20, or one for a linked device) is delivered without it.
TEST(EndToEnd, EncryptedMarkStaysOnlyOnWhatWasDecrypted) {
  struct Case {
    const char* name;
    uint64_t flags;
    uint32_t linked_uid;
  };
  const Case cases[] = {
      {"mark without the end-to-end flag", MSG_FLAG_ENCRYPTED, 0},
      {"for a linked device", MSG_FLAG_ENCRYPTED | MSG_FLAG_E2E, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collector l;
    CAPI* e = offline_engine(&l);
    e->e2e_level = 5;
    e->linked_uid = c.linked_uid;
    Rec r = from(7, "seven", 1, "claims protection");
    r.m.flags = c.flags;
    r.m.to_uid = 12345;
    ASSERT_EQ(0, decode(e, {r}));
    ASSERT_EQ(1u, l.message_count());
    EXPECT_EQ(0u, l.all_messages()[0].p.flags & MSG_FLAG_ENCRYPTED);
  }
}

// ---------------------------------------------------------------------------
// Activity timers
// ---------------------------------------------------------------------------

TEST(ActivityTimers, ArmRearmAndStop) {
  Collector l;
  CAPI* e = offline_engine(&l);
  PeerEntry* p = peer_get_or_create(e, 7, "seven", 5);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(0, activity_timer_set(e, 60000, &p->offline_timer, PEER_TIMER_KIND, PEER_TIMER_OFFLINE));
  EXPECT_EQ(1, p->offline_timer.armed);
  EXPECT_EQ(PEER_TIMER_OFFLINE, p->offline_timer.sub_kind);
  EXPECT_GT(e->timers.remaining(&p->offline_timer), 50000);
  EXPECT_EQ(0, activity_timer_set(e, 1000, &p->offline_timer, PEER_TIMER_KIND, PEER_TIMER_OFFLINE));
  EXPECT_LE(e->timers.remaining(&p->offline_timer), 1000);
  EXPECT_EQ(0, activity_timer_set(e, 0, &p->offline_timer, PEER_TIMER_KIND, PEER_TIMER_OFFLINE));
  EXPECT_EQ(0, p->offline_timer.armed);
  EXPECT_EQ(-1, activity_timer_clear(e, &p->offline_timer));
}

}  // namespace
