// Presence between two storage-backed engines, alice and bob, logged in to
// one loopback service on a manual engine clock: presence items crossing
// from one to the other (timed activities and their timer, the codes and
// how the application's presence object reads them, requests for the own
// presence per presence class), last-seen and online information of code
// 38, the subscription (code 39) and its renewal, the offline check, and
// the sender check of code 38; then the three timers on the system clock.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/peer_tables.h"
#include "presence_pair_fixture.h"

using namespace presence_test;

namespace {

// ---- Items crossing from alice to bob ---------------------------------------------------

// A timed activity (typing) without an interval runs min_activity (5 s) and
// ends by its own timer; a second one while it runs moves its end and is
// not reported again.
TEST_F(PresencePairTest, TimedActivityEndsByItselfAndASecondOneExtendsIt) {
  ASSERT_TRUE(start());
  ASSERT_EQ(0, send(&alice, "bob", PRESENCE_TIMED, 0));
  ASSERT_TRUE(wait_report(&bob, "alice", PRESENCE_TIMED));
  PeerEntry* e = get_peer(bob.app, "alice", 0);
  ASSERT_NE(nullptr, e);
  const uint64_t first_start = entry_field(&bob, "alice", [](PeerEntry* p) { return p->timed_start_ms; });
  EXPECT_EQ(5000u, entry_field(&bob, "alice", [](PeerEntry* p) { return p->timed_end_ms - p->timed_start_ms; }));
  EXPECT_EQ(5000, bob.app->timers.remaining(&e->timed_timer));
  EXPECT_EQ(1, bob.app->has_activity("alice", 0));

  advance_ms(2000);
  ASSERT_EQ(0, send(&alice, "bob", PRESENCE_TIMED, 0));
  ASSERT_TRUE(wait_for([&] {
    return entry_field(&bob, "alice", [](PeerEntry* p) { return p->timed_start_ms; }) == first_start + 2000;
  }));
  EXPECT_EQ(5000, bob.app->timers.remaining(&e->timed_timer));
  EXPECT_EQ(1, bob.app->in_activity("alice", 0));
  EXPECT_EQ(0, bob.app->in_activity("alice", 7));

  advance_ms(4999);
  EXPECT_EQ(1, bob.app->timers.remaining(&e->timed_timer));
  advance_ms(1);
  // From here on the clock may run to the waits of a reconnection (a long
  // advance can outlast a response time-out); the timers run once online.
  ASSERT_TRUE(run_clock_until([&] { return !bob.rec.of("alice", PRESENCE_TIMED_END).empty(); }));
  EXPECT_EQ(1u, bob.rec.of("alice", PRESENCE_TIMED).size());
  EXPECT_EQ(1u, bob.rec.of("alice", PRESENCE_TIMED_END).size());
  EXPECT_EQ(0, bob.app->in_activity("alice", 0));
}

// Every code crosses as itself, and the presence object the application
// gets answers its predicates per code and value.
TEST_F(PresencePairTest, CodesCrossAndTheObjectReadsThem) {
  struct Case {
    uint32_t type, value;
    const char* predicates;  // empty online offline timed timed-end activity has-activity activity-end
    int has_activity;        // bob's has_activity("alice", 0) afterwards
  };
  const Case cases[] = {
      {PRESENCE_ACTIVITY, 0, "00000110", 1},      // startActivity, beginActivity
      {PRESENCE_ACTIVITY_END, 0, "00000001", 0},  // endActivity
      {PRESENCE_TIMED, 0, "00010000", 1},         // startTimedActivity
      {PRESENCE_TIMED_END, 0, "00001000", 1},     // endTimedActivity
      {PRESENCE_ONLINE, 0, "01000000", 1},        // sendOnline (still active)
      {PRESENCE_OFFLINE, 0, "00100000", 0},       // sendOffline
      {PRESENCE_ONLINE, 2, "00100000", 0},        // online with value 2: offline
      {PRESENCE_ACTIVITY, 5, "00000110", 1},      //
  };
  ASSERT_TRUE(start());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.value));
    const size_t before = bob.rec.count();
    ASSERT_EQ(0, send(&alice, "bob", c.type, c.value));
    // The message's own online mark may come first, as a report of type 1 value 0.
    Report r{};
    ASSERT_TRUE(wait_for([&] {
      for (const Report& x : bob.rec.of("alice", c.type, before))
        if (x.value == c.value) r = x;
      return r.type == c.type;
    }));
    EXPECT_EQ(0u, r.gid);
    EXPECT_EQ(std::string(c.predicates), r.predicates);
    EXPECT_EQ(c.has_activity, bob.app->has_activity("alice", 0));
  }
}

// A request for the own presence (type 0, value 1) is answered by presence
// class: 0 always, 1 only to a synced contact with sync bit 0 (otherwise
// the item is ignored), 2 never (the item still counts: its sender is
// online), 3 ignored. A user who shows as offline answers offline and takes
// nothing from the item. alice hides her presence, so that her messages
// carry no online mark of their own.
TEST_F(PresencePairTest, RequestsAreAnsweredPerPresenceClass) {
  struct Case {
    uint8_t presence_class;
    int synced_bit0;
    int shows_online;
    int answer;          // 0 none, else the type alice receives
    int bob_reports_it;  // bob reports alice online (the request counts as online)
  };
  const Case cases[] = {
      {0, 0, 1, PRESENCE_ONLINE, 1},
      {0, 1, 1, PRESENCE_ONLINE, 1},
      {1, 1, 1, PRESENCE_ONLINE, 1},
      {1, 0, 1, 0, 0},
      {2, 0, 1, 0, 1},
      {2, 1, 1, 0, 1},
      {3, 1, 1, 0, 0},
      {3, 0, 1, 0, 0},
      {0, 0, 0, PRESENCE_OFFLINE, 0},
  };
  ASSERT_TRUE(start());
  alice.app->set_presence_mode(0);
  {
    RawDb raw(bob.db);
    sqlite3_busy_timeout(raw.db(), 10000);
    raw.exec("insert into synced (address, f) values('alice', 0)");
  }
  uint32_t marker = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE("class " + std::to_string(c.presence_class) + " bit0 " + std::to_string(c.synced_bit0) + " online " +
                 std::to_string(c.shows_online));
    {
      RawDb raw(bob.db);
      sqlite3_busy_timeout(raw.db(), 10000);
      raw.exec("update synced set f=" + std::to_string(c.synced_bit0 ? 3 : 2) + " where address='alice'");
    }
    bob.app->set_presence_class(c.presence_class);
    bob.app->set_presence_mode((uint8_t)(c.shows_online ? (int)ENGINE_PRESENCE_MODE : 0));
    // bob forgets alice's state; alice forgets what she was told.
    PeerEntry* e = get_peer(bob.app, "alice", 1);
    mutex_lock(&bob.app->presence_lock);
    e->online = 0;
    mutex_unlock(&bob.app->presence_lock);
    const size_t bob_before = bob.rec.count();
    const size_t alice_before = alice.rec.count();

    ASSERT_EQ(0, send(&alice, "bob", PRESENCE_REQUEST, PRESENCE_VALUE_ASK));
    // Markers both ways: everything the request caused has arrived once they have.
    ASSERT_EQ(0, send(&alice, "bob", PRESENCE_ACTIVITY_END, marker));
    ASSERT_TRUE(wait_for([&] {
      for (const Report& r : bob.rec.of("alice", PRESENCE_ACTIVITY_END, bob_before))
        if (r.value == marker) return true;
      return false;
    }));
    ASSERT_EQ(0, send(&bob, "alice", PRESENCE_ACTIVITY_END, marker));
    ASSERT_TRUE(wait_for([&] {
      for (const Report& r : alice.rec.of("bob", PRESENCE_ACTIVITY_END, alice_before))
        if (r.value == marker) return true;
      return false;
    }));
    marker++;

    // Answers are forced reports: online with value 1, or offline (bob's
    // messages also carry online marks, reported as type 1 value 0).
    std::vector<Report> answers;
    for (const Report& r : alice.rec.of("bob", ~0u, alice_before))
      if ((r.type == PRESENCE_ONLINE && r.value == 1) || r.type == PRESENCE_OFFLINE) answers.push_back(r);
    if (c.answer) {
      ASSERT_EQ(1u, answers.size());
      EXPECT_EQ((uint32_t)c.answer, answers[0].type);
      EXPECT_EQ(c.answer == PRESENCE_ONLINE ? 1u : 0u, answers[0].value);
    } else {
      EXPECT_TRUE(answers.empty());
    }
    std::vector<Report> seen = bob.rec.of("alice", PRESENCE_ONLINE, bob_before);
    EXPECT_EQ(c.bob_reports_it ? 1u : 0u, seen.size());
    if (!seen.empty()) {
      EXPECT_EQ(0u, seen[0].value);
    }
  }
}

// ---- Code 38, the subscription and its timers -----------------------------------------

// is_online subscribes at most once per 15 s (a new subscription for
// presence_duration, group 0, tags 59 = 0 and 60 = 1); the service's code
// 38 answer makes the contact online for that long, and while it runs
// nothing is asked again.
TEST_F(PresencePairTest, IsOnlineSubscribesOncePer15SecondsAndCode38MakesTheContactOnline) {
  ASSERT_TRUE(start());
  add_contact(&bob, "alice", kAlice);
  test_service_configure(&service, [](TestServiceConfig* c) { c->answer_presence = 0; });
  EXPECT_EQ(0, bob.app->is_online("alice"));
  ASSERT_TRUE(wait_for([&] { return subscriptions("alice").size() == 1; }));
  TsPresenceSub r = subscriptions("alice")[0];
  EXPECT_EQ(kSubscriptionS, r.duration_s);
  EXPECT_EQ(0u, r.flags);
  EXPECT_EQ(0u, r.groupid);
  EXPECT_EQ(0u, r.value59);
  EXPECT_EQ(1u, r.value60);
  EXPECT_EQ(bob.app->current_contact.load(), get_peer(bob.app, "alice", 0));

  advance_ms(14999);
  EXPECT_EQ(0, bob.app->is_online("alice"));
  test_service_configure(&service, [](TestServiceConfig* c) { c->answer_presence = 1; });
  advance_ms(1);
  const int64_t asked = (int64_t)bob.app->now_ms();
  bob.app->is_online("alice");  // the answer may already have come when it looks
  ASSERT_TRUE(wait_report(&bob, "alice", PRESENCE_ONLINE));
  ASSERT_EQ(2u, subscriptions("alice").size());
  EXPECT_EQ(1u, subscriptions("alice")[1].answered);
  EXPECT_EQ(1, bob.app->is_online("alice"));
  EXPECT_EQ(bob.app->now_ms(), bob.app->last_seen("alice"));
  EXPECT_EQ(asked, stored(&bob, "select lastseen from contacts where address='alice'"));
  // The subscription runs from the answer's time (its age counts in whole seconds).
  const int64_t until = stored(&bob, "select oets from contacts where address='alice'");
  EXPECT_LE(until, asked + kSubscriptionS * 1000);
  EXPECT_GE(until, asked + kSubscriptionS * 1000 - 2000);

  // Asked and heard since the connection came up: nothing more while it runs.
  advance_ms(16000);
  bob.app->is_online("alice");
  EXPECT_EQ(2u, subscriptions("alice").size());
}

// A contact that blocks the account: its subscription is cancelled (flags
// 8, duration 0) and its online expiry forgotten, in memory and stored.
TEST_F(PresencePairTest, BlockNoticeCancelsTheSubscription) {
  ASSERT_TRUE(start());
  add_contact(&bob, "alice", kAlice);
  bob.app->is_online("alice");
  ASSERT_TRUE(wait_report(&bob, "alice", PRESENCE_ONLINE));
  ASSERT_GT(stored(&bob, "select oets from contacts where address='alice'"), 0);
  TsControlPush notice;
  notice.to_uid = kBob;
  notice.code = CTRL_CONTACT_FLAGS;
  notice.arg = NOTICE_BLOCKS_MESSAGES;
  notice.msg.uid = kAlice;
  notice.msg.address = "alice";
  ASSERT_EQ(0, test_service_push_control(&service, &notice));
  ASSERT_TRUE(wait_for([&] { return subscriptions("alice").size() == 2; }));
  TsPresenceSub cancel = subscriptions("alice")[1];
  EXPECT_EQ((uint32_t)TS_PRESENCE_CANCEL, cancel.flags);
  EXPECT_EQ(0u, cancel.duration_s);
  EXPECT_EQ(0u, cancel.answered);
  ASSERT_TRUE(wait_for([&] { return stored(&bob, "select oets from contacts where address='alice'") == 0; }));
  EXPECT_EQ(0u, entry_field(&bob, "alice", [](PeerEntry* p) { return p->online_until_ms; }));
  EXPECT_EQ(0, bob.app->is_online("alice"));  // blocked
}

// contacts.lastseen is written at most every 30 s, at once for an unknown
// time (offline, stored as 0); repeated online states are reported once.
TEST_F(PresencePairTest, LastSeenIsStoredAtMostEvery30Seconds) {
  ASSERT_TRUE(start());
  add_contact(&bob, "alice", kAlice);
  auto lastseen = [&] { return stored(&bob, "select lastseen from contacts where address='alice'"); };
  // Code 38 about alice, then one about zed: once zed's is taken, alice's
  // was taken whole (the worker takes them in order).
  auto pushed = [&](uint32_t seconds) {
    const uint64_t now = bob.app->now_ms();
    EXPECT_EQ(0, push_last_seen("alice", seconds, 3600));
    EXPECT_EQ(0, push_last_seen("zed", 0, 3600));
    return wait_for([&] { return presence_ms("zed") == now; });
  };
  const int64_t t0 = (int64_t)bob.app->now_ms();
  ASSERT_TRUE(pushed(0));
  EXPECT_EQ(t0, lastseen());
  advance_ms(10000);
  ASSERT_TRUE(pushed(0));
  EXPECT_EQ(t0, lastseen());
  advance_ms(20001);
  const auto third = std::chrono::steady_clock::now();
  ASSERT_TRUE(pushed(0));
  // The record's real milliseconds in the service's queue lie within this
  // (on a loaded machine they can pass a second).
  const int64_t queued_at_most_ms =
      1 + std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - third).count();
  EXPECT_EQ(t0 + 30001, lastseen());
  EXPECT_EQ(1u, bob.rec.of("alice", PRESENCE_ONLINE).size());
  // The online end counts from the record's time, which is the engine's now
  // less the age the service gives it (real milliseconds in its queue).
  const int64_t oets = stored(&bob, "select oets from contacts where address='alice'");
  EXPECT_LE(oets, t0 + 30001 + 3600000);
  EXPECT_GE(oets, t0 + 30001 + 3600000 - queued_at_most_ms);

  advance_ms(1000);
  ASSERT_TRUE(pushed(PRESENCE_SEEN_UNKNOWN));
  EXPECT_EQ(0, lastseen());
  ASSERT_EQ(1u, bob.rec.of("alice", PRESENCE_OFFLINE).size());
  EXPECT_EQ(0u, bob.app->last_seen("alice"));
}

// The renewal timer falls due 4 s before the subscription ends: it
// subscribes again while a read session is open on the contact; without
// one the application lost interest and nothing is renewed.
TEST_F(PresencePairTest, SubscriptionIsRenewedBeforeItsEndOnlyWhileAReaderIsOpen) {
  ASSERT_TRUE(start());
  TsPresence online_20s;
  online_20s.duration_s = 20;
  ASSERT_EQ(0, test_service_set_presence(&service, kAlice, &online_20s));
  for (int reader : {1, 0}) {
    SCOPED_TRACE(reader ? "with a reader" : "without");
    const char* contact = reader ? "alice" : "carol";
    uint32_t session = 0;
    if (reader) {
      session = bob.app->read_session_open(0, RS_NO_PRESENCE, 0, contact, 0, nullptr, nullptr);
      ASSERT_NE(0u, session);
    }
    // alice's account may have answered before is_online looks; carol's
    // answer comes only when the service is told to give it.
    const int32_t online = bob.app->is_online(contact);
    if (!reader) {
      EXPECT_EQ(0, online);
    }
    ASSERT_TRUE(wait_for([&] { return subscriptions(contact).size() == 1; }));
    // alice's account answers by itself; carol has none, the service speaks for her.
    if (!reader) {
      ASSERT_EQ(0, push_last_seen(contact, 0, 20));
    }
    ASSERT_TRUE(wait_report(&bob, contact, PRESENCE_ONLINE));
    PeerEntry* e = get_peer(bob.app, contact, 0);
    ASSERT_NE(nullptr, e);
    const int64_t due = bob.app->timers.remaining(&e->presence_timer);
    EXPECT_GE(due, 15000);  // 20 s from the message's time, less 4 s
    EXPECT_LE(due, 16000);
    advance_ms((uint64_t)due - 1);
    EXPECT_EQ(1, bob.app->timers.remaining(&e->presence_timer));
    advance_ms(1);
    if (reader) {
      ASSERT_TRUE(run_clock_until([&] { return subscriptions(contact).size() == 2; }));
      EXPECT_EQ(kSubscriptionS, subscriptions(contact)[1].duration_s);
      EXPECT_EQ(0u, subscriptions(contact)[1].flags);
      EXPECT_EQ(0u, bob.app->read_session_open(session, RS_CLOSE, 0, nullptr, 0, nullptr, nullptr));
    } else {
      ASSERT_TRUE(run_clock_until([&] { return bob.app->current_contact.load() == nullptr; }));
      EXPECT_EQ(1u, subscriptions(contact).size());
    }
  }
}

// An online contact whose subscription ended is reported offline 16 s
// after its last sign of life.
TEST_F(PresencePairTest, OnlineContactIsCheckedForOffline16SecondsAfterTheSubscriptionEnded) {
  ASSERT_TRUE(start());
  ASSERT_EQ(0, push_last_seen("alice", 0, 0));
  ASSERT_TRUE(wait_report(&bob, "alice", PRESENCE_ONLINE));
  PeerEntry* e = get_peer(bob.app, "alice", 0);
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(16000, bob.app->timers.remaining(&e->offline_timer));
  advance_ms(15999);
  EXPECT_EQ(1, bob.app->timers.remaining(&e->offline_timer));
  EXPECT_TRUE(bob.rec.of("alice", PRESENCE_OFFLINE).empty());
  advance_ms(1);
  ASSERT_TRUE(run_clock_until([&] { return !bob.rec.of("alice", PRESENCE_OFFLINE).empty(); }));
}

// A contact never seen: last_seen 0, the store read once (a time written
// there later is not read again).
TEST_F(PresencePairTest, LastSeenOfANeverSeenContactReadsTheStoreOnce) {
  ASSERT_TRUE(start());
  add_contact(&bob, "carol", 1003);
  add_contact(&bob, "dave", 1004);
  {
    RawDb raw(bob.db);
    raw.exec("update contacts set lastseen=1700000000000 where address='dave'");
  }
  EXPECT_EQ(0u, bob.app->last_seen("carol"));
  EXPECT_EQ(1u, entry_field(&bob, "carol", [](PeerEntry* p) { return p->last_seen_ms; }));
  {
    RawDb raw(bob.db);
    raw.exec("update contacts set lastseen=1700000000000 where address='carol'");
  }
  EXPECT_EQ(0u, bob.app->last_seen("carol"));
  EXPECT_EQ(1700000000000u, bob.app->last_seen("dave"));
  EXPECT_EQ(0u, bob.app->last_seen("erin"));  // no row at all
}

// Code 38 from another account (not the service, not the own account)
// changes nothing; the same from the service does.
TEST_F(PresencePairTest, Code38FromAnotherAccountChangesNothing) {
  ASSERT_TRUE(start());
  add_contact(&bob, "carol", 1003);
  ASSERT_EQ(0, push_last_seen("carol", 0, kSubscriptionS, kAlice, "alice"));
  ASSERT_EQ(0, push_last_seen("dave", 0, kSubscriptionS));
  ASSERT_TRUE(wait_report(&bob, "dave", PRESENCE_ONLINE));
  EXPECT_TRUE(bob.rec.of("carol").empty());
  EXPECT_EQ(0u, entry_field(&bob, "carol", [](PeerEntry* p) { return p->presence_ms; }));
  EXPECT_EQ(0u, entry_field(&bob, "carol", [](PeerEntry* p) { return p->online_until_ms; }));
  EXPECT_EQ(0, stored(&bob, "select lastseen from contacts where address='carol'"));
  EXPECT_EQ(0, stored(&bob, "select oets from contacts where address='carol'"));
}

// ---- The timers on the system clock ------------------------------------------------------

class PresenceRealTimeTest : public PresencePairTest {
 protected:
  PresenceRealTimeTest() { clock.reset(); }
};

// The three peer timers fire by themselves on the system clock: the end of
// a timed activity 5 s after it began, the renewal 4 s before the
// subscription ends (a 20 s one: 16 s), the offline check 16 s after the last
// sign of life. Bounds: not before the rule's time, and within a minute of
// the wait (a timer the worker never runs; the renewal is due some 16 s in,
// too close to 20 s for a loaded machine).
TEST_F(PresenceRealTimeTest, PeerTimersFireOnTheSystemClock) {
  typedef std::chrono::steady_clock Clock;
  auto ms_since = [](Clock::time_point t) {
    return (int64_t)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
  };
  ASSERT_TRUE(start());
  TsPresence online_20s;
  online_20s.duration_s = 20;
  ASSERT_EQ(0, test_service_set_presence(&service, kAlice, &online_20s));
  const uint32_t session = bob.app->read_session_open(0, RS_NO_PRESENCE, 0, "alice", 0, nullptr, nullptr);
  ASSERT_NE(0u, session);

  ASSERT_EQ(0, send(&alice, "bob", PRESENCE_TIMED, 0));
  ASSERT_EQ(0, push_last_seen("carol", 0, 0));
  ASSERT_TRUE(wait_report(&bob, "alice", PRESENCE_TIMED));
  const Clock::time_point typing = Clock::now();
  ASSERT_TRUE(wait_report(&bob, "carol", PRESENCE_ONLINE));
  const Clock::time_point carol_seen = Clock::now();
  bob.app->is_online("alice");
  ASSERT_TRUE(wait_for([&] { return subscriptions("alice").size() == 1 && subscriptions("alice")[0].answered; }));
  const Clock::time_point subscribed = Clock::now();

  ASSERT_TRUE(wait_for([&] { return subscriptions("alice").size() == 2; }, 60000));
  EXPECT_GE(ms_since(subscribed), 16000 - 1000);  // the answer's age counts in whole seconds
  ASSERT_TRUE(wait_for([&] { return !bob.rec.of("alice", PRESENCE_TIMED_END).empty(); }, 60000));
  EXPECT_GE(ms_since(typing), 5000 - 50);
  ASSERT_TRUE(wait_for([&] { return !bob.rec.of("carol", PRESENCE_OFFLINE).empty(); }, 60000));
  EXPECT_GE(ms_since(carol_seen), 16000 - 50);
  EXPECT_EQ(0u, bob.app->read_session_open(session, RS_CLOSE, 0, nullptr, 0, nullptr, nullptr));
}

}  // namespace
