// Two storage-backed engines, each with its own database file, talk through
// the loopback service: every message stored once on both sides, the
// sender's rows moving through sent, delivered and read, batches delivered
// again (also after a restart), and a full queue whose waiting rows go out
// oldest first, each once, once acknowledgements return.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../engine/queue_fixture.h"
#include "app_pair_fixture.h"
#include "engine/e2e.h"
#include "engine/e2e_store.h"
#include "engine/peer_tables.h"
#include "engine/peers.h"
#include "engine/queue.h"
#include "store/dbapp.h"
#include "store/message_store.h"
#include "store_fixture.h"
#include "support/loopback_engine.h"
#include "support/store_now.h"
#include "support/test_service.h"
#include "support/wait.h"

using store_test::RawDb;
using store_test::StoreTest;

namespace {

// A queue that holds every message of the thousand while none is
// acknowledged (none is refused for room).
constexpr int32_t kRoomForAll = 4 << 20;
#ifndef N_MESSAGES
#define N_MESSAGES 1000
#endif

using Side = store_test::PairSide;
using store_test::plain;

class TwoAppsTest : public store_test::AppPairTest {
 protected:
  TwoAppsTest() { memory_folder = true; }
  void TearDown() override {
    for (Side& s : members) stop(&s);
    AppPairTest::TearDown();
  }

  // Rows of the side's database (read while its engine writes: waits out
  // the writer's lock); -1 when the read failed.
  int64_t count(Side* s, const std::string& where) {
    sqlite3* db = nullptr;
    int64_t n = -1;
    if (sqlite3_open_v2(s->db.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 10000);
      sqlite3_stmt* st = nullptr;
      std::string sql = "select count(*) from messages where " + where;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
  }
  // Ids (low halves) of what the side's listener saw with each status.
  std::map<int, std::map<uint32_t, int>> statuses(Side* s) {
    std::map<int, std::map<uint32_t, int>> out;
    for (const qf::Seen& seen : s->rec.all_statuses()) out[seen.p.status][(uint32_t)seen.p.id]++;
    return out;
  }

  // What the service took of alice's messages to bob with ids first..last:
  // per id the sequences of the batches that carried it (a batch sent again
  // on a new connection keeps its sequence), the records in all, and those
  // of batches already taken on an earlier connection.
  struct Carried {
    std::map<uint32_t, std::set<uint16_t>> batches;
    size_t records = 0;
    size_t again = 0;
  };
  Carried carried(uint32_t first, uint32_t last) {
    Carried c;
    std::map<uint16_t, int> taken_on;  // batch sequence -> the connection that first carried it
    for (const TsRecord& r : test_service_records(&service)) {
      if (r.from_uid != kAlice || r.msg.channel != 0 || r.msg.id < first || r.msg.id > last) continue;
      if (r.msg.uid != kBob && r.msg.address != "bob") continue;
      c.records++;
      if (taken_on.emplace(r.seq, r.conn).first->second != r.conn) c.again++;
      c.batches[(uint32_t)r.msg.id].insert(r.seq);
    }
    return c;
  }
  // Each message of ids first..last went out in one batch (only a new
  // connection repeats a batch) and alice's listener saw it sent once.
  // Records per message.
  double expect_each_sent_once(uint32_t first, uint32_t last) {
    const uint32_t n = last - first + 1;
    Carried c = carried(first, last);
    EXPECT_EQ(n, c.batches.size());
    for (const auto& it : c.batches) EXPECT_EQ(1u, it.second.size()) << "id " << it.first;
    EXPECT_EQ(n, c.records - c.again) << c.again << " records of batches sent again";
    EXPECT_TRUE(wait_for([&] {
      const std::map<uint32_t, int> sent = statuses(&alice)[MSG_STATUS_SENT];
      uint32_t seen = 0;
      for (uint32_t id = first; id <= last; id++) seen += sent.count(id) ? 1 : 0;
      return seen == n;
    }));
    std::map<uint32_t, int> sent = statuses(&alice)[MSG_STATUS_SENT];
    for (uint32_t id = first; id <= last; id++) EXPECT_EQ(1, sent[id]) << "id " << id;
    return (double)c.records / n;
  }
  // Alice sends n messages of size bytes to bob through a queue too small
  // for them while the service withholds its acknowledgements: the queue
  // refuses one (158) and the rest wait as rows. Then acknowledgements
  // return, every status 11 starting a pass, until bob has all (ms at most).
  // Records per message.
  double backlog(uint32_t n, size_t size, int ms) {
    EXPECT_TRUE(start_service([](TestServiceConfig* c) { c->ack_mode = TS_ACK_WITHHOLD; }));
    EXPECT_TRUE(up(&alice, kAlice, "alice", QUEUE_MIN_SIZE));
    EXPECT_TRUE(up(&bob, kBob, "bob"));
    const std::string body(size, 'q');
    for (uint32_t i = 1; i <= n; i++) {
      MessageParams p = plain(i);
      std::string text = std::to_string(i) + ":" + body;
      EXPECT_EQ(0, alice.app->message(&p, "bob", text.data(), (int32_t)text.size())) << i;
    }
    EXPECT_EQ(1, alice.app->pending.load());  // the queue refused (158): rows wait
    EXPECT_GT(count(&alice, "status = 0"), 0);
    EXPECT_EQ(n, (uint32_t)count(&alice, "1"));
    EXPECT_TRUE(run_clock_until(
        [&] {
          test_service_release_acks(&service);
          return count(&bob, "status in (18, 19)") == n && count(&alice, "status = 0") == 0;
        },
        ms))
        << count(&bob, "1") << " " << count(&alice, "status = 0");
    // B showed each once, oldest first.
    std::vector<qf::Seen> got = bob.rec.all_messages();
    EXPECT_EQ(n, got.size());
    for (uint32_t i = 0; i < n && i < got.size(); i++) EXPECT_EQ(i + 1, (uint32_t)got[i].p.id) << i;
    // A pass hands only what the engine does not hold already.
    return expect_each_sent_once(1, n);
  }

  // Protection refuses every message from s to peer (138), as when the
  // peer's identity no longer matches a certificate pinned for it.
  void block_peer(Side* s, const char* peer) {
    s->app->e2e_set_level(1, 0);
    ASSERT_NE(nullptr, s->app->e2e);
    PeerEntry* entry = get_peer(s->app, peer, 1);
    ASSERT_NE(nullptr, entry);
    if (!entry->e2e) load_peer_e2e_state(s->app, entry);
    ASSERT_NE(nullptr, entry->e2e);
    e2e_lock(s->app->e2e);
    entry->e2e->blocked = 1;
    e2e_unlock(s->app->e2e);
  }
  // A message to carol that protection refuses for good, then twenty to bob:
  // sent at once, or (behind_full_queue) stored while earlier messages wait
  // for room and handed by the resend passes. Carol's row fails, the
  // application is told once, and the twenty reach bob.
  void refused_row_then_twenty(bool behind_full_queue) {
    ASSERT_TRUE(start_service([](TestServiceConfig* c) { c->ack_mode = TS_ACK_WITHHOLD; }));
    ASSERT_TRUE(up(&alice, kAlice, "alice", QUEUE_MIN_SIZE));
    ASSERT_TRUE(up(&bob, kBob, "bob"));
    block_peer(&alice, "carol");
    uint32_t filled = 0;
    const std::string big(9000, 'f');
    while (behind_full_queue && !alice.app->pending.load()) {
      MessageParams p = plain(1000 + ++filled);
      ASSERT_EQ(0, alice.app->message(&p, "bob", big.data(), (int32_t)big.size()));
      ASSERT_LT(filled, 100u);
    }
    MessageParams refused = plain(1);
    ASSERT_EQ(0, alice.app->message(&refused, "carol", "not for carol", 13));
    for (uint32_t i = 2; i <= 21; i++) {
      MessageParams p = plain(i);
      std::string text = "after " + std::to_string(i);
      ASSERT_EQ(0, alice.app->message(&p, "bob", text.data(), (int32_t)text.size())) << i;
    }
    ASSERT_TRUE(run_clock_until(
        [&] {
          test_service_release_acks(&service);
          return count(&bob, "status in (18, 19)") == filled + 20 && count(&alice, "status = 0") == 0;
        },
        60000))
        << count(&bob, "1") << " at bob, " << count(&alice, "status = 0") << " waiting";
    EXPECT_EQ(1, count(&alice, "mid = 1 and status = " + std::to_string(KR_E2E_BLOCKED)));
    EXPECT_EQ(1, statuses(&alice)[KR_E2E_BLOCKED][1]);
    EXPECT_EQ(0u, statuses(&alice)[MSG_STATUS_SENT].count(1));
    for (uint32_t i = 2; i <= 21; i++)
      EXPECT_EQ(1, count(&bob, "mid = " + std::to_string(((uint64_t)kAlice << 32) | i))) << i;
  }

  // A message from one side to the other, shown: what the sender sent
  // before it has been handled.
  void barrier(Side* from, Side* to, uint32_t id) {
    MessageParams p = plain(id);
    const size_t before = to->rec.message_count();
    ASSERT_EQ(0, from->app->message(&p, to->address.c_str(), "hello", 5));
    ASSERT_TRUE(wait_for([&] { return to->rec.message_count() > before; }, 30000));
  }
  // Alice and bob protect what they send each other (status active both
  // ways), and every key message between them has been handled.
  void protect_alice_and_bob() {
    alice.app->e2e_set_level(1, 0);
    bob.app->e2e_set_level(1, 0);
    barrier(&alice, &bob, 100);
    barrier(&bob, &alice, 101);
    ASSERT_TRUE(wait_for(
        [&] {
          return alice.app->e2e_get_peer_status("bob") == E2E_STATUS_ACTIVE &&
                 bob.app->e2e_get_peer_status("alice") == E2E_STATUS_ACTIVE;
        },
        30000));  // announcements, requests and replies both ways, each with key work
    barrier(&alice, &bob, 102);
    barrier(&bob, &alice, 103);
  }
  // The own address as protection sees it: blank, as before the first
  // login of a run, or the engine's again.
  void forget_own_address(Side* s, bool forget) {
    e2e_lock(s->app->e2e);
    s->app->e2e->own_address = forget ? "" : s->app->get_address();
    e2e_unlock(s->app->e2e);
  }
  // Alice's records of message id that reached the service, and whether
  // each went protected (never in clear).
  std::vector<bool> carried_protected(uint32_t id, uint32_t to_uid, const std::string& text) {
    std::vector<bool> out;
    for (const TsRecord& r : test_service_records(&service)) {
      if (r.from_uid != kAlice || r.msg.channel != 0 || (uint32_t)r.msg.id != id || r.msg.data.empty()) continue;
      if (r.msg.uid != to_uid) continue;
      const bool clear = std::string(r.msg.data.begin(), r.msg.data.end()).find(text) != std::string::npos;
      out.push_back((r.msg.flags & MSG_FLAG_ENCRYPTED) && !clear);
    }
    return out;
  }

  static constexpr int kMembers = 5;
  Side members[kMembers];  // of a group, besides alice
};

TEST_F(TwoAppsTest, ThousandMessagesGoThroughWaitingSentDeliveredRead) {
  // The engine clock stands still: a busy machine can take longer to queue
  // the thousand messages than the response time-out, which would end the
  // connection whose acknowledgements the service withholds.
  ManualClockScope still(1700000000000ull);
  // The service reports delivery (status 2) once B acknowledged each push.
  ASSERT_TRUE(start_service([](TestServiceConfig* c) {
    c->ack_mode = TS_ACK_WITHHOLD;
    c->delivery_status = 1;
  }));
  ASSERT_TRUE(up(&alice, kAlice, "alice", kRoomForAll));
  ASSERT_TRUE(up(&bob, kBob, "bob"));
  const uint32_t n = N_MESSAGES;
  for (uint32_t i = 1; i <= n; i++) {
    MessageParams p = plain(i);
    std::string text = "m" + std::to_string(i);
    ASSERT_EQ(0, alice.app->message(&p, "bob", text.data(), (int32_t)text.size())) << i;
  }
  // Queued, none acknowledged by the service: every row waits with status
  // 0, but for those of the first batch, which the service routed at once:
  // bob's acknowledgement of their push may already have reported them
  // delivered (2) on a slow machine.
  EXPECT_EQ(0, alice.app->pending.load());
  EXPECT_EQ(n, (uint32_t)count(&alice, "1"));
  EXPECT_EQ(0, count(&alice, "status not in (0, 2)"))
      << count(&alice, "status = 0") << " waiting, " << count(&alice, "status = 1") << " sent";
  test_service_configure(&service, [](TestServiceConfig* c) { c->ack_mode = TS_ACK_NOW; });
  test_service_release_acks(&service);

  ASSERT_TRUE(wait_for([&] { return count(&bob, "status in (18, 19)") == n; }, 60000)) << count(&bob, "1");
  ASSERT_TRUE(wait_for([&] { return count(&alice, "status = 2") == n; }, 60000)) << count(&alice, "status = 2");
  // B stored each once and showed each once.
  std::map<uint64_t, int> shown;
  for (const qf::Seen& s : bob.rec.all_messages()) shown[s.p.id]++;
  EXPECT_EQ(n, shown.size());
  for (const auto& it : shown) EXPECT_EQ(1, it.second) << it.first;

  // B reads them: one receipt each.
  for (const auto& it : shown) ASSERT_EQ(0, bob.app->send_read_receipt(0, "alice", 0, it.first));
  ASSERT_TRUE(wait_for([&] { return count(&alice, "status = 3") == n; }, 60000)) << count(&alice, "status = 3");
  // The listener hears of a row's change after it was written.
  ASSERT_TRUE(wait_for([&] { return statuses(&alice)[MSG_STATUS_READ].size() == n; }, 60000));

  // A's listener saw each message sent, delivered and read, once each and
  // in that order, none of them partial.
  std::map<uint32_t, std::vector<int>> seen;
  for (const qf::Seen& s : alice.rec.all_statuses()) {
    seen[(uint32_t)s.p.id].push_back(s.p.status);
    EXPECT_EQ(0, s.p.status_flags) << s.p.id;
  }
  EXPECT_EQ(n, seen.size());
  const std::vector<int> expected = {MSG_STATUS_SENT, MSG_STATUS_DELIVERED, MSG_STATUS_READ};
  for (const auto& it : seen) EXPECT_EQ(expected, it.second) << it.first;
}

// A group message to five members: every member's delivery report but the
// last is shown as partial and leaves the row sent; the fifth makes it
// delivered.
TEST_F(TwoAppsTest, GroupMessageStaysPartialUntilTheFifthReport) {
  constexpr uint32_t kGroup = 77;
  constexpr uint64_t kId = 7;
  ASSERT_TRUE(start_service([](TestServiceConfig* c) { c->delivery_status = 1; }));
  std::vector<uint32_t> uids = {kAlice};
  for (int i = 0; i < kMembers; i++) {
    members[i].address = "member" + std::to_string(i + 1);
    ASSERT_EQ(0, test_service_add_user(&service, 2001 + (uint32_t)i, members[i].address.c_str(), &members[i].token));
    uids.push_back(2001 + (uint32_t)i);
  }
  ASSERT_EQ(0, test_service_add_group(&service, kGroup, uids));
  ASSERT_TRUE(up(&alice, kAlice, "alice"));
  // The group's member count as the contact sync would have stored it.
  RawDb(alice.db).exec("insert into contacts (uid, gid, address, gmc, gmts) values (0, " + std::to_string(kGroup) +
                       ", '', " + std::to_string(kMembers) + ", 1)");
  MessageParams p = plain(kId);
  p.groupid = kGroup;
  ASSERT_EQ(0, alice.app->message(&p, nullptr, "hello all", 9));
  ASSERT_TRUE(wait_for([&] { return count(&alice, "mid = 7 and status = 1") == 1; }, 30000));

  // The members come online one by one; each acknowledges its push.
  for (int i = 0; i < kMembers; i++) {
    Side* m = &members[i];
    ASSERT_TRUE(up(m, 2001 + (uint32_t)i, m->address.c_str())) << i;
    ASSERT_TRUE(wait_for([&] { return statuses(&alice)[MSG_STATUS_DELIVERED][kId] == i + 1; }, 30000)) << i;
    const qf::Seen last = alice.rec.all_statuses().back();
    EXPECT_EQ(m->uid, last.p.uid) << i;
    EXPECT_EQ(kGroup, last.p.groupid) << i;
    const bool fifth = i + 1 == kMembers;
    EXPECT_EQ(fifth ? 0 : 1, last.p.status_flags) << i;
    EXPECT_EQ(1, count(&alice, fifth ? "mid = 7 and status = 2" : "mid = 7 and status = 1")) << i;
    stop(m);
  }
}

TEST_F(TwoAppsTest, BatchDeliveredAgainIsShownOnceAlsoAfterARestart) {
  ASSERT_TRUE(start_service());
  ASSERT_TRUE(up(&bob, kBob, "bob"));
  std::vector<uint8_t> payload;
  for (uint32_t i = 1; i <= 5; i++) {
    TsMessage m;
    m.uid = kAlice;
    m.address = "alice";
    m.id = i;
    m.expiry = 3600;
    std::string text = "again" + std::to_string(i);
    m.data.assign(text.begin(), text.end());
    ts_message_encode(&m, 1, &payload);
  }
  ASSERT_EQ(0, test_service_push_raw(&service, kBob, payload, 0));
  ASSERT_TRUE(wait_for([&] { return bob.rec.message_count() == 5; }));
  ASSERT_EQ(0, test_service_push_raw(&service, kBob, payload, 0));  // the same batch again
  // A marker after it shows the repeat was handled.
  std::vector<uint8_t> marker;
  TsMessage m;
  m.uid = kAlice;
  m.address = "alice";
  m.id = 99;
  m.data = {'z'};
  ts_message_encode(&m, 1, &marker);
  ASSERT_EQ(0, test_service_push_raw(&service, kBob, marker, 0));
  ASSERT_TRUE(wait_for([&] { return bob.rec.message_count() == 6; }));
  EXPECT_EQ(6, count(&bob, "1"));

  // A new engine over the same file: its ring is empty, the store knows.
  stop(&bob);
  bob.rec.clear();
  ASSERT_TRUE(up(&bob, kBob, "bob"));
  ASSERT_EQ(0, test_service_push_raw(&service, kBob, payload, 0));
  m.id = 100;
  marker.clear();
  ts_message_encode(&m, 1, &marker);
  ASSERT_EQ(0, test_service_push_raw(&service, kBob, marker, 0));
  ASSERT_TRUE(wait_for([&] { return bob.rec.message_count() >= 1; }));
  ASSERT_TRUE(wait_for([&] { return count(&bob, "1") == 7; }));
  std::vector<qf::Seen> after = bob.rec.all_messages();
  ASSERT_EQ(1u, after.size());
  EXPECT_EQ(((uint64_t)kAlice << 32) | 100, after[0].p.id);
}

TEST_F(TwoAppsTest, FullQueueWaitsThenGoesOutOldestFirst) {
  const double per_message = backlog(60, 9000, 60000);
  RecordProperty("records_per_message", std::to_string(per_message));
  printf("records the service took from alice for 60 messages: %lu\n", (unsigned long)carried(1, 60).records);
}

// A backlog of a thousand rows behind a full queue: each goes out once, so
// the records stay about one per message however long the backlog (rows
// handed again at every acknowledgement made them grow with its square).
TEST_F(TwoAppsTest, ThousandWaitingRowsGoOutOnceEach) {
  // Under the sanitizers the thousand took 7 s on an idle machine.
  const double per_message = backlog(1000, 2000, 180000);
  EXPECT_LT(per_message, 1.1);
  RecordProperty("records_per_message", std::to_string(per_message));
  printf("records per message for a backlog of 1000: %.3f\n", per_message);
}

TEST_F(TwoAppsTest, ARowRefusedForGoodFailsAndTheRestGo) { refused_row_then_twenty(false); }

TEST_F(TwoAppsTest, AWaitingRowRefusedForGoodFailsAndThePassGoesOn) { refused_row_then_twenty(true); }

// A row that waits with nothing in flight (the queue was busy, 157) goes
// when the connection comes back, without a new message or a restart: every
// new connection starts a pass, not the first one alone.
TEST_F(TwoAppsTest, AWaitingRowGoesWhenTheConnectionComesBack) {
  ASSERT_TRUE(start_service());
  ASSERT_TRUE(both_up());
  for (uint32_t round = 1; round <= 3; round++) {
    const std::string row = "mid = " + std::to_string(round);
    MessageParams p = plain(round);
    p.flags = MSG_FLAG_NO_WAIT;
    // Another thread is queuing (the queue lock is recursive: held by a
    // thread of its own).
    std::atomic<int> step(0);
    std::thread holder([&] {
      alice.app->queue_lock();
      step = 1;
      while (step.load() != 2) std::this_thread::yield();
      alice.app->queue_unlock();
    });
    while (step.load() != 1) std::this_thread::yield();
    const int32_t r = alice.app->message(&p, "bob", "busy", 4);
    step = 2;
    holder.join();
    ASSERT_EQ(0, r) << round;
    ASSERT_EQ(1, alice.app->pending.load()) << round;
    ASSERT_EQ(1, count(&alice, row + " and status = 0")) << round;
    const int online = alice.rec.connection_count(CONN_ONLINE);
    ASSERT_EQ(0, test_service_close(&service, kAlice)) << round;
    ASSERT_TRUE(run_clock_until([&] { return count(&bob, "status in (18, 19)") == round; }, 30000)) << round;
    EXPECT_GT(alice.rec.connection_count(CONN_ONLINE), online) << round;
    EXPECT_TRUE(wait_for([&] { return count(&alice, row + " and status = 1") == 1; })) << round;
  }
}

// A message that protection cannot seal for a reason that passes (here the
// own address, not known yet) is refused for now, not for good: its row
// waits (status 0), nothing of it goes in clear, and nothing else waits
// behind it: later messages to others go at once. The next pass comes by
// itself within seconds (no connection, no acknowledgement starts one) and,
// once the cause passed, sends it once, protected; a row left waiting when
// the process ends goes after the restart.
TEST_F(TwoAppsTest, MessageRefusedForAPassingCauseWaitsAndGoesOnce) {
  constexpr uint32_t kCarol = 1003;
  Side* carol = &members[0];
  carol->address = "carol";
  ASSERT_TRUE(start_service());
  ASSERT_EQ(0, test_service_add_user(&service, kCarol, "carol", &carol->token));
  ASSERT_TRUE(both_up());
  ASSERT_TRUE(up(carol, kCarol, "carol"));
  protect_alice_and_bob();
  if (HasFatalFailure()) return;
  auto row = [](uint32_t id, int status) {
    return "mid = " + std::to_string(id) + " and status = " + std::to_string(status);
  };
  auto at = [](uint32_t id) { return "mid = " + std::to_string(((uint64_t)kAlice << 32) | id); };
  auto send = [&](uint32_t id, Side* to) {
    MessageParams p = plain(id);
    const std::string text = "secret " + std::to_string(id);
    return alice.app->message(&p, to->address.c_str(), text.data(), (int32_t)text.size());
  };
  // Bob is away and alice has nothing in flight, and alice takes nothing
  // while her address is blank (a header from bob would not verify
  // without it).
  stop(&bob);
  barrier(carol, &alice, 104);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_answered({alice.app}));

  const int connections = alice.rec.connection_count(CONN_ONLINE);
  forget_own_address(&alice, true);
  ASSERT_EQ(0, send(1, &bob));
  EXPECT_EQ(1, count(&alice, row(1, 0)));
  EXPECT_EQ(0, alice.app->pending.load()) << "later messages held behind the row";
  // Nothing waits behind it: a message to carol goes at once, one to bob
  // waits as well.
  ASSERT_EQ(0, send(2, carol));
  ASSERT_TRUE(wait_for([&] { return count(carol, at(2)) == 1; }, 30000));
  ASSERT_EQ(0, send(3, &bob));
  ASSERT_EQ(0, send(4, carol));
  ASSERT_TRUE(wait_for([&] { return count(carol, at(4)) == 1; }, 30000));
  EXPECT_EQ(2, count(&alice, "mid in (1, 3) and status = 0"));
  EXPECT_TRUE(carried_protected(1, kBob, "secret 1").empty());
  EXPECT_TRUE(carried_protected(3, kBob, "secret 3").empty());

  // The cause passed: the next pass comes by itself (alice's connection
  // stays as it is) and sends them once, protected.
  forget_own_address(&alice, false);
  ASSERT_TRUE(up(&bob, kBob, "bob"));
  bob.app->e2e_set_level(1, 0);
  ASSERT_TRUE(wait_for([&] { return count(&bob, at(1)) == 1 && count(&bob, at(3)) == 1; }, 30000));
  ASSERT_TRUE(wait_for([&] { return count(&alice, "mid in (1, 3) and status = 1") == 2; }, 30000));
  EXPECT_EQ(std::vector<bool>{true}, carried_protected(1, kBob, "secret 1"));
  EXPECT_EQ(std::vector<bool>{true}, carried_protected(3, kBob, "secret 3"));
  EXPECT_EQ(connections, alice.rec.connection_count(CONN_ONLINE)) << "the pass waited for a new connection";

  // Waiting when the process ends: it goes after the restart, once (as the
  // new run sends: it has not turned protection on before its first pass).
  forget_own_address(&alice, true);
  ASSERT_EQ(0, send(7, &bob));
  EXPECT_EQ(1, count(&alice, row(7, 0)));
  stop(&alice);
  ASSERT_TRUE(up(&alice, kAlice, "alice"));
  ASSERT_TRUE(wait_for([&] { return count(&bob, at(7)) == 1 && count(&alice, row(7, 1)) == 1; }, 30000));

  // Each went once, and none was ever reported failed.
  std::map<int, std::map<uint32_t, int>> told = statuses(&alice);
  for (uint32_t id : {1u, 3u, 7u}) {
    EXPECT_EQ(1, told[MSG_STATUS_SENT][id]) << id;
    EXPECT_EQ(1, count(&bob, at(id))) << id;
  }
  for (const auto& it : told) EXPECT_LT(it.first, 128) << "a row reported failed";
  EXPECT_EQ(0, count(&alice, "status >= 128"));
}

// Messages alice makes before her engine is online: each answered 0 leaves
// at her login and bob sees it once, also one sent without a history row
// (flag bit 2), which gets no row to be sent from; that one is not kept
// across a stop (it has no row). A presence item (expiry 0) is not kept for
// a later connection: it is reported undeliverable and never leaves.
TEST_F(TwoAppsTest, MessagesMadeOfflineLeaveAtTheLoginOnce) {
  ASSERT_TRUE(start_service());
  ASSERT_TRUE(up(&bob, kBob, "bob"));
  alice.uid = kAlice;
  alice.address = "alice";
  const std::string folder = dir_ + "/alice";
  mkdir(folder.c_str(), 0700);
  alice.app = store_test::make_app(folder, 0);
  ASSERT_NE(nullptr, alice.app);
  apps_.push_back(alice.app);
  ASSERT_EQ(0, loopback_engine_setup(alice.app, &service, config.app_id.c_str(), &port, &alice.rec, &alice.token));
  ASSERT_EQ(0, alice.app->open_database("m.db"));
  alice.db = store_now(alice.app)->path;
  struct Case {
    const char* name;
    uint32_t id;
    uint64_t flags;
  } const cases[] = {
      {"with a row", 31, 0},
      {"without a row (bit 2)", 32, 0x4},
      {"without a row, delivery receipt asked", 33, 0x4 | 0x1},
  };
  for (const Case& c : cases) {
    MessageParams p = plain(c.id);
    p.flags = c.flags;
    EXPECT_EQ(0, alice.app->message(&p, "bob", c.name, (int32_t)strlen(c.name))) << c.name;
  }
  MessageParams presence = plain(34);
  EXPECT_EQ(0, alice.app->send_presence(&presence, "bob", 3, 0, 0));
  ASSERT_EQ(0, alice.app->start());
  ASSERT_TRUE(run_clock_until([&] { return alice.app->get_connection_status() == CONN_ONLINE; }));
  // A marker sent online behind them shows that nothing else is coming.
  MessageParams marker = plain(35);
  ASSERT_EQ(0, alice.app->message(&marker, "bob", "marker", 6));
  ASSERT_TRUE(run_clock_until([&] {
    for (const qf::Seen& seen : bob.rec.all_messages())
      if ((uint32_t)seen.p.id == 35) return true;
    return false;
  }));
  std::map<uint32_t, int> shown;
  for (const qf::Seen& seen : bob.rec.all_messages()) shown[(uint32_t)seen.p.id]++;
  for (const Case& c : cases) EXPECT_EQ(1, shown[c.id]) << c.name;
  EXPECT_EQ(0, shown[34]) << "a presence item kept for a later connection";
  EXPECT_EQ(1, count(&alice, "mid = '31'"));
  EXPECT_EQ(0, count(&alice, "mid in ('32', '33', '34')"));
  EXPECT_TRUE(wait_for([&] { return statuses(&alice)[MSG_STATUS_UNDELIVERABLE][34] == 1; }))
      << "the presence item's failure was not told";
}

}  // namespace

// A message sent online with a row carries the sender's protocol version to
// a peer not told it for half an hour, as a message of the plain engine
// does: the row written before the record is queued is not a send to the
// peer.
TEST_F(TwoAppsTest, OnlineMessageWithARowCarriesTheProtocolVersion) {
  ASSERT_TRUE(start_service());
  ASSERT_TRUE(both_up());
  MessageParams p = plain(41);  // a day's expiry: the announcement is kept
  ASSERT_EQ(0, alice.app->message(&p, "bob", "hello", 5));
  ASSERT_TRUE(run_clock_until([&] {
    for (const qf::Seen& seen : bob.rec.all_messages())
      if ((uint32_t)seen.p.id == 41) return true;
    return false;
  }));
  std::vector<uint32_t> versions;
  for (const TsRecord& r : test_service_records(&service))
    if (r.from_uid == kAlice && r.msg.channel == 0 && (uint32_t)r.msg.id == 41) versions.push_back(r.msg.version);
  ASSERT_EQ(1u, versions.size());
  EXPECT_EQ(alice.app->protocol_version, versions[0]);
}
