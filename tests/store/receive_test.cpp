// The receive path of a DBApp, fed as the engine feeds it: the filters of
// received messages in their order (duplicates, age limit, the edit window
// of updates), what is stored and shown, statuses and group counts, read
// receipts, connection statuses and end-to-end notices.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "engine/msgparams.h"
#include "store/contact_flags.h"
#include "store/members_store.h"
#include "store/message_query.h"
#include "store/message_rows.h"
#include "store/message_status.h"
#include "store/message_store.h"
#include "store/read_session.h"
#include "store/receive.h"
#include "store/status_history.h"
#include "support/fault_inject.h"
#include "support/log_capture.h"
#include "support/store_now.h"
#include "support/wait.h"

using store_test::AppTest;
using store_test::kOwnUid;
using store_test::kPeer;
using store_test::kPeerUid;
using store_test::peer_id;
using store_test::RawDb;

namespace {

constexpr uint64_t kT0 = 1750000000000ull;  // a fixed wall time, ms

class ReceiveTest : public AppTest {
 protected:
  ManualClockScope clock{kT0};
  // An own message to the peer, stored and reported sent.
  void own_sent(uint64_t id) {
    MessageParams p = outgoing(id);
    p.when = kT0;
    in_store_call(a, [&] { return a->on_message(&p, kPeer, "out", 3); });
    MessageParams sent = outgoing(id);
    sent.status = MSG_STATUS_SENT;
    in_store_call(a, [&] { return a->on_message_status(&sent, kPeer, 1); });
  }
};

TEST_F(ReceiveTest, ReceivedMessageIsStoredOnceAndShown) {
  MessageParams p = received(peer_id(1), kT0);
  EXPECT_EQ(0, receive(&p, "hello"));
  EXPECT_EQ(18, status_of(peer_id(1)));
  ASSERT_EQ(1u, rec.message_count());
  EXPECT_EQ("hello", rec.all_messages()[0].data);
  EXPECT_EQ(kPeer, rec.all_messages()[0].peer);

  // Whether it is new is the store's answer: once the row is gone, the same
  // id is a new message (no memory beside the store says otherwise).
  { RawDb(db_path).exec("delete from messages"); }
  p = received(peer_id(1), kT0);
  EXPECT_EQ(0, receive(&p, "hello"));
  EXPECT_EQ(1, row_count());
  EXPECT_EQ(2u, rec.message_count());

  // A 32-bit id that hits a stored row is a repeat too: shown once.
  for (int i = 0; i < 2; i++) {
    p = received(7, kT0);
    receive(&p, "small");
  }
  EXPECT_EQ(3u, rec.message_count());
}

TEST_F(ReceiveTest, StoredDuplicateIsDroppedAmongManyOthers) {
  MessageParams p = received(peer_id(100), kT0);
  receive(&p, "first");
  for (uint32_t i = 0; i < 40; i++) {
    p = received(peer_id(200 + i), kT0);
    receive(&p, "other");
  }
  size_t shown = rec.message_count();
  p = received(peer_id(100), kT0);
  receive(&p, "first");
  EXPECT_EQ(shown, rec.message_count());
  EXPECT_EQ(1, rows_of(peer_id(100)));
}

TEST_F(ReceiveTest, AgeLimitAndRemainingLifetime) {
  struct Case {
    uint64_t old_s;
    bool kept;
    uint32_t age_sent_shown;
  } cases[] = {{11, false, 0}, {10, true, 10}, {4, true, 6}};
  uint32_t n = 1;
  for (const Case& c : cases) {
    rec.clear();
    MessageParams p = received(peer_id(n), kT0 - c.old_s * 1000);
    p.age_sent = 10;
    receive(&p, "timed");
    EXPECT_EQ(c.kept ? 1 : 0, rows_of(peer_id(n))) << c.old_s;
    ASSERT_EQ(c.kept ? 1u : 0u, rec.message_count()) << c.old_s;
    if (c.kept) {
      EXPECT_EQ(c.age_sent_shown, rec.all_messages()[0].p.age_sent) << c.old_s;
    }
    n++;
  }
}

TEST_F(ReceiveTest, UpdatesWithinTheEditWindow) {
  MessageParams p = received(peer_id(5), kT0);
  receive(&p, "original");
  struct Case {
    const char* name;
    uint64_t after_s;
    uint32_t remote_ops;
    bool applied;
  } cases[] = {
      {"at the window's end", 28800, 0xffff, true},
      {"one second later", 28801, 0xffff, false},
      {"updates not accepted", 10, 0xfffe, false},
  };
  for (const Case& c : cases) {
    engine_clock_manual(kT0 + c.after_s * 1000);
    a->remote_ops = c.remote_ops;
    rec.clear();
    MessageParams u = received(peer_id(5), kT0 + c.after_s * 1000);
    u.flags = MSG_FLAG_UPDATE;
    std::string text = std::string("edited ") + c.name;
    receive(&u, text);
    RawDb raw(db_path);
    std::string stored = raw.column("select message from messages where mid='" + std::to_string(peer_id(5)) + "'");
    if (c.applied) {
      EXPECT_EQ(text, stored) << c.name;
      ASSERT_EQ(1u, rec.message_count()) << c.name;
      EXPECT_TRUE(rec.all_messages()[0].p.flags & MSG_FLAG_STATUS_UPDATE) << c.name;
    } else {
      EXPECT_NE(text, stored) << c.name;
      EXPECT_EQ(0u, rec.message_count()) << c.name;
    }
  }
  // An update of a message never stored is dropped.
  rec.clear();
  a->remote_ops = 0xffff;
  MessageParams u = received(peer_id(6), kT0);
  u.flags = MSG_FLAG_UPDATE;
  receive(&u, "edit of nothing");
  EXPECT_EQ(0u, rec.message_count());
  EXPECT_EQ(0, rows_of(peer_id(6)));
}

TEST_F(ReceiveTest, EchoOfAnOutgoingMessageIsStoredNotShown) {
  MessageParams p = outgoing(42);
  p.when = kT0;
  EXPECT_EQ(0, in_store_call(a, [&] { return a->on_message(&p, kPeer, "out", 3); }));
  EXPECT_EQ(0, status_of(42));
  EXPECT_EQ(0u, rec.message_count());

  // Flag bit 2: neither stored nor shown.
  p = outgoing(43);
  p.when = kT0;
  p.flags = 0x4;
  in_store_call(a, [&] { return a->on_message(&p, kPeer, "out", 3); });
  EXPECT_EQ(0, rows_of(43));
  EXPECT_EQ(0u, rec.message_count());
}

TEST_F(ReceiveTest, ImplausibleTimeIsReplacedOnlyBeyondADay) {
  LogCapture log;
  MessageParams p = received(peer_id(1), kT0 + 86400000);
  receive(&p, "a day ahead");
  MessageParams q = received(peer_id(2), kT0 + 86400001);
  receive(&q, "further");
  ASSERT_EQ(2u, rec.message_count());
  EXPECT_EQ(kT0 + 86400000, rec.all_messages()[0].p.when);
  EXPECT_EQ(kT0, rec.all_messages()[1].p.when);
  EXPECT_EQ(1u, log.count("(on_message): *** BUG *** `when` has bad value: "));
}

TEST_F(ReceiveTest, StatusesMoveTheRowForwardAndPassIsLastOn) {
  MessageParams p = outgoing(77);
  p.when = kT0;
  in_store_call(a, [&] { return a->on_message(&p, kPeer, "out", 3); });
  for (int status : {1, 2, 3}) {
    MessageParams s = outgoing(77);
    s.status = (uint16_t)status;
    s.uid = 2000;
    s.when = kT0 + 1000;
    in_store_call(a, [&] { return a->on_message_status(&s, kPeer, status == 2 ? 0 : 1); });
    EXPECT_EQ(status, status_of(77));
  }
  std::vector<qf::Seen> seen = rec.all_statuses();
  ASSERT_EQ(3u, seen.size());
  EXPECT_EQ(0, seen[1].value);  // the engine's value, unchanged
  EXPECT_EQ(1, seen[2].value);
}

TEST_F(ReceiveTest, GroupMessageStaysPartialUntilTheLastMember) {
  const uint32_t gid = 900;
  MessageParams p = outgoing(88);
  p.groupid = gid;
  p.when = kT0;
  in_store_call(a, [&] { return a->on_message(&p, "", "to the group", 12); });
  set_group_sent_count(store_now(a), gid, 88, 5, kT0);
  MessageParams s = outgoing(88);
  s.status = 1;
  s.groupid = gid;
  in_store_call(a, [&] { return a->on_message_status(&s, nullptr, 1); });
  for (uint32_t member = 1; member <= 5; member++) {
    MessageParams r = outgoing(88);
    r.status = MSG_STATUS_DELIVERED;
    r.uid = 3000 + member;
    r.when = kT0 + member;
    in_store_call(a, [&] { return a->on_message_status(&r, nullptr, 1); });
    EXPECT_EQ(member < 5 ? 1 : 2, status_of(88)) << member;
    EXPECT_EQ(member < 5 ? 1 : 0, rec.all_statuses().back().p.status_flags) << member;
  }
}

TEST_F(ReceiveTest, ReadReceipts) {
  own_sent(55);
  rec.clear();
  // A receipt names the own id with the own uid in its high half.
  MessageParams r = received(peer_id(900), kT0);
  r.channel = CHANNEL_RECEIPT;
  r.ackid = ((uint64_t)kOwnUid << 32) | 55;
  EXPECT_EQ(0, in_store_call(a, [&] { return a->on_message(&r, kPeer, "x", 1); }));
  EXPECT_EQ(3, status_of(55));
  ASSERT_EQ(1u, rec.status_count());
  EXPECT_EQ(55u, rec.all_statuses()[0].p.id);
  EXPECT_EQ(3, rec.all_statuses()[0].p.status);
  EXPECT_EQ(0u, rec.message_count());

  // One whose high half is another user's, one-to-one: ignored.
  own_sent(56);
  rec.clear();
  r = received(peer_id(901), kT0);
  r.channel = CHANNEL_RECEIPT;
  r.ackid = ((uint64_t)4242 << 32) | 56;
  in_store_call(a, [&] { return a->on_message(&r, kPeer, "x", 1); });
  EXPECT_EQ(1, status_of(56));
  EXPECT_EQ(0u, rec.status_count());
}

TEST_F(ReceiveTest, ConnectionStatusElevenIsNotForwarded) {
  struct Counter : qf::Collector {
    std::vector<int32_t> seen;
    int32_t on_connection_status(int32_t s, int32_t, uint8_t, void*) override {
      seen.push_back(s);
      return 0;
    }
  } counter;
  a->add_listener(0, &counter, 1);
  in_store_call(a, [&] { return a->on_connection_status(CONN_BATCH_ACKED, 0, 0, nullptr); });
  in_store_call(a, [&] { return a->on_connection_status(CONN_ONLINE, 0, 0, nullptr); });
  EXPECT_EQ(std::vector<int32_t>{CONN_ONLINE}, counter.seen);
  EXPECT_EQ(kT0, a->online_since_ms);
}

TEST_F(ReceiveTest, EndToEndNoticeIsStoredShownAndForwarded) {
  a->on_e2e_status(kPeer, 4);
  RawDb raw(db_path);
  EXPECT_EQ("35,4, ", raw.column("select status || ',' || type || ',' || message from messages"));
  ASSERT_EQ(1u, rec.message_count());
  EXPECT_EQ(35, rec.all_messages()[0].p.status);
  ASSERT_EQ(1u, rec.e2e.size());
  EXPECT_EQ(4, rec.e2e[0].second);
}

TEST_F(ReceiveTest, BookkeepingMemberRowsAreNotForwarded) {
  struct Members : qf::Collector {
    std::vector<int32_t> types;
    int32_t on_group_member(uint32_t, const Blob*, const Blob*, const Blob*, int32_t type, uint64_t, int32_t) override {
      types.push_back(type);
      return 0;
    }
  } members;
  a->add_listener(0, &members, 1);
  for (int32_t type : {0, 10, 11, 12, 13, 14}) a->on_group_member(5, nullptr, nullptr, nullptr, type, 0, 0);
  EXPECT_EQ((std::vector<int32_t>{0, 10, 14}), members.types);
}

// What is shown and told is what the store took: a batch that comes again
// (its acknowledgement lost with the connection, or to a kill after the
// batch was stored) shows nothing twice, on any channel and after a restart
// too; a status is told when it changes the row.
class ShownOnceTest : public ReceiveTest {
 protected:
  // The engine's feeding of one received batch; batch_end's answer.
  int32_t batch(std::vector<MessageParams> ps, const std::vector<std::string>& texts) {
    a->batch_begin();
    for (size_t i = 0; i < ps.size(); i++) receive(&ps[i], texts[i]);
    return a->batch_end();
  }
  // Three received messages from the peer, ids peer_id(from) on, in one batch.
  int32_t batch_of_three(uint64_t from) {
    std::vector<MessageParams> ps;
    for (uint64_t i = 0; i < 3; i++) ps.push_back(received(peer_id(from + i), kT0));
    return batch(ps, {"one", "two", "three"});
  }
  int32_t status_batch(uint64_t id, int status) {
    MessageParams s = outgoing(id);
    s.status = (uint16_t)status;
    s.when = kT0 + 1000;
    a->batch_begin();
    in_store_call(a, [&] { return a->on_message_status(&s, kPeer, 1); });
    return a->batch_end();
  }
  // The process ends and a new one opens the same database.
  void restart() {
    store_replace(a, nullptr);
    a = app(kOwnUid);
    ASSERT_NE(nullptr, a);
    ASSERT_EQ(0, a->open_database("t.db"));
    a->add_listener(0, &rec, 1);
  }
  // The worker's first turn on the store (its start).
  void start_turn() {
    a->worker_turn(1);
    a->worker_turn(0);
  }
  std::vector<uint16_t> told() {
    std::vector<uint16_t> out;
    for (const qf::Seen& seen : rec.all_statuses()) out.push_back(seen.p.status);
    return out;
  }
  void mark_untold(uint64_t id) {
    RawDb(db_path).exec("update messages set flag=flag|" + std::to_string(MSG_FLAG_UNTOLD) + " where mid='" +
                        std::to_string(id) + "'");
  }
  int64_t untold_rows() {
    return RawDb(db_path).number("select count(*) from messages where (flag&" + std::to_string(MSG_FLAG_UNTOLD) +
                                 ")!=0");
  }
};

TEST_F(ShownOnceTest, BatchThatComesAgainAfterARestartShowsNothingTwice) {
  MessageParams five = received(peer_id(5), kT0);
  five.channel = 5;
  MessageParams zero = received(peer_id(6), kT0);
  EXPECT_EQ(0, batch({five, zero}, {"on five", "on zero"}));
  EXPECT_EQ(2u, rec.message_count());
  EXPECT_EQ(0, untold_rows());
  // Ended before its acknowledgement left: the batch comes again to the
  // next process, and again within it.
  restart();
  for (int round = 0; round < 2; round++) {
    EXPECT_EQ(0, batch({five, zero}, {"on five", "on zero"}));
    EXPECT_EQ(2u, rec.message_count()) << "round " << round;
  }
  EXPECT_EQ(1, rows_of(peer_id(5)));
}

TEST_F(ShownOnceTest, RowMarkedUntoldByAnEarlierVersionIsShownOnceAtTheStart) {
  // A kill between the commit and the listener left the row marked untold
  // in an earlier version: the next start shows it, once.
  MessageParams five = received(peer_id(5), kT0);
  five.channel = 5;
  MessageParams zero = received(peer_id(6), kT0);
  EXPECT_EQ(0, batch({five, zero}, {"on five", "on zero"}));
  mark_untold(peer_id(5));
  restart();
  rec.clear();
  start_turn();
  MessageParams read;
  ASSERT_EQ(0, a->get_message(peer_id(5), &read, nullptr, nullptr, nullptr));
  EXPECT_EQ(0u, read.flags & MSG_FLAG_UNTOLD);
  read_message_release(&read, nullptr, nullptr);
  for (int round = 0; round < 2; round++) EXPECT_EQ(0, batch({five, zero}, {"on five", "on zero"}));
  ASSERT_EQ(1u, rec.message_count());
  EXPECT_EQ("on five", rec.all_messages()[0].data);
  EXPECT_EQ(0, untold_rows());
}

TEST_F(ShownOnceTest, ReusedIdWithANewBodyIsShownAsTheStoreKeepsIt) {
  MessageParams first = received(peer_id(9), kT0);
  EXPECT_EQ(0, batch({first}, {"first text"}));
  MessageParams second = received(peer_id(9), kT0 + MSG_DUPLICATE_WINDOW_MS + 2000);
  EXPECT_EQ(0, batch({second}, {"second, new text"}));
  ASSERT_EQ(2u, rec.message_count());
  EXPECT_EQ("second, new text", rec.all_messages()[1].data);
  EXPECT_EQ(2, RawDb(db_path).number("select count(*) from messages where status=18"));
}

TEST_F(ShownOnceTest, ReusedIdWithANewBodyFromAWideUidIsShownOnce) {
  // Ids of senders whose uid has its top bit set are 2^63 or more.
  for (uint32_t uid : {0x80000000u, 0xffffffffu}) {
    rec.clear();
    const uint64_t id = ((uint64_t)uid << 32) | 9;
    MessageParams first = received(id, kT0);
    first.uid = uid;
    EXPECT_EQ(0, batch({first}, {"first text"}));
    EXPECT_EQ(0, batch({first}, {"first text"}));  // the same message again: not shown
    MessageParams second = received(id, kT0 + MSG_DUPLICATE_WINDOW_MS + 2000);
    second.uid = uid;
    EXPECT_EQ(0, batch({second}, {"second, new text"}));
    EXPECT_EQ(0, batch({second}, {"second, new text"}));
    ASSERT_EQ(2u, rec.message_count()) << uid;
    EXPECT_EQ("second, new text", rec.all_messages()[1].data);
    EXPECT_EQ(1, rows_of(id)) << uid;
    RawDb(db_path).exec("delete from messages");
  }
}

TEST_F(ShownOnceTest, EveryStatusThatChangesTheRowIsToldOnce) {
  own_sent(60);
  rec.clear();
  EXPECT_EQ(0, status_batch(60, MSG_STATUS_UNDELIVERABLE));
  EXPECT_EQ(0, status_batch(60, MSG_STATUS_UNDELIVERABLE));  // the batch again
  ASSERT_EQ(0, a->retry_message(60));
  EXPECT_EQ(0, status_of(60));
  EXPECT_EQ(0, status_batch(60, MSG_STATUS_SENT));
  EXPECT_EQ(0, status_batch(60, MSG_STATUS_UNDELIVERABLE));  // failed again: told
  EXPECT_EQ(MSG_STATUS_UNDELIVERABLE, status_of(60));
  EXPECT_EQ((std::vector<uint16_t>{MSG_STATUS_UNDELIVERABLE, MSG_STATUS_SENT, MSG_STATUS_UNDELIVERABLE}), told());
  EXPECT_EQ(0, untold_rows());
}

TEST_F(ShownOnceTest, StatusWrittenButNotToldIsToldAfterARestart) {
  own_sent(61);
  EXPECT_EQ(0, status_batch(61, MSG_STATUS_DELIVERED));
  // As a kill between the write and the listener leaves it.
  mark_untold(61);
  restart();
  rec.clear();
  start_turn();
  EXPECT_EQ(0, status_batch(61, MSG_STATUS_DELIVERED));
  EXPECT_EQ(0, status_batch(61, MSG_STATUS_DELIVERED));
  EXPECT_EQ((std::vector<uint16_t>{MSG_STATUS_DELIVERED}), told());
  EXPECT_EQ(0, untold_rows());
}

// A listener that does something of its own inside the first message's
// callback of a batch, once.
class FirstMessageCollector : public qf::Collector {
 public:
  int32_t on_message(MessageParams* p, const char* peer, const void* data, int32_t len) override {
    if (first) {
      std::function<void()> once = std::move(first);
      first = nullptr;
      once();
    }
    return qf::Collector::on_message(p, peer, data, len);
  }
  std::function<void()> first;
};

// The listener opens another database inside the first message's callback
// of a batch: the batch keeps its store from its begin to its commit, all
// of it is stored there and shown, and that store keeps no mark or record
// of the telling.
TEST_F(ShownOnceTest, DatabaseOpenedInsideABatchsCallbackLeavesTheBatchWhole) {
  FirstMessageCollector switching;
  switching.first = [this] { a->open_database("other.db"); };
  a->add_listener(0, &switching, 1);
  EXPECT_EQ(0, batch_of_three(70));
  EXPECT_EQ(3u, switching.message_count());
  EXPECT_EQ(3, row_count());
  EXPECT_EQ(0, untold_rows());
  EXPECT_EQ(0, RawDb(db_path).number("select count(*) from settings where name like char(1)||'kestro.told-%'"));
  ASSERT_EQ(0, a->open_database("t.db"));
  MessageParams read;
  Blob body{};
  char* sender = nullptr;
  ASSERT_EQ(0, a->get_message(peer_id(71), &read, nullptr, &body, &sender));
  EXPECT_EQ(0u, read.flags & MSG_FLAG_UNTOLD);
  free(body.data);
  free(sender);
  read_message_release(&read, nullptr, nullptr);
}

// What a batch does after a callback opened another database acts on the
// batch's own store: a read receipt for an own message and a contact's
// deletion of its message reach the rows of the database the batch began
// with, not those of the same ids in the one now open.
TEST_F(ShownOnceTest, ReceiptsAndDeletionsAfterACallbackOpenedAnotherDatabaseActOnTheBatchsStore) {
  const uint64_t own = 62;
  const uint64_t theirs = peer_id(63);
  // Both databases hold an own message 62, sent, and the contact's 63.
  ASSERT_EQ(0, a->open_database("other.db"));
  const std::string other_path = store_now(a)->path;
  for (int i = 0; i < 2; i++) {
    own_sent(own);
    MessageParams p = received(theirs, kT0);
    ASSERT_EQ(0, receive(&p, "theirs"));
    ASSERT_EQ(0, a->open_database("t.db"));
  }
  struct Case {
    const char* name;
    std::function<void()> act;  // after the callback: on the batch's thread, inside it
    std::string changed;        // the row that must change, as a query of one number
    int64_t expected;
  };
  const std::string mid_own = "select status from messages where mid='" + std::to_string(own) + "'";
  const std::string mid_theirs = "select count(*) from messages where mid='" + std::to_string(theirs) + "'";
  const Case cases[] = {
      {"read receipt",
       [&] {
         MessageParams r = received(peer_id(900), kT0);
         r.channel = CHANNEL_RECEIPT;
         r.ackid = ((uint64_t)kOwnUid << 32) | own;
         receive(&r, "x");
       },
       mid_own, MSG_STATUS_READ},
      {"contact's deletion",
       [&] {
         const uint32_t ids[] = {(uint32_t)theirs};
         in_store_call(a, [&] { return process_deletions(a, kPeerUid, kPeer, ids, 4, REMOTE_OP_DELETE); });
       },
       mid_theirs, 0},
  };
  uint32_t next = 300;
  for (const Case& c : cases) {
    ASSERT_EQ(0, a->open_database("t.db")) << c.name;
    const int64_t other_before = RawDb(other_path).number(c.changed);
    FirstMessageCollector switching;
    switching.first = [this] { a->open_database("other.db"); };
    a->add_listener(0, &switching, 1);
    a->batch_begin();
    MessageParams m1 = received(peer_id(next), kT0);
    receive(&m1, "m1");
    // An edit of m1 is not held: m1 is shown first, and its callback opens other.db.
    MessageParams edit = received(peer_id(next++), kT0);
    edit.flags = MSG_FLAG_UPDATE;
    receive(&edit, "m1 edited");
    c.act();
    EXPECT_EQ(0, a->batch_end()) << c.name;
    EXPECT_EQ(c.expected, RawDb(db_path).number(c.changed)) << c.name << ": the batch's database";
    EXPECT_EQ(other_before, RawDb(other_path).number(c.changed)) << c.name << ": the database opened meanwhile";
    a->add_listener(0, &rec, 1);
  }
}

// A status reported on an application thread while the worker tells a
// batch (an offline record's failure) leaves the batch's told record as it
// is: were it replaced, a kill would lose the batch's messages not yet told.
TEST_F(ShownOnceTest, AStatusOnAnotherThreadLeavesTheBatchsRecord) {
  FirstMessageCollector other;
  int64_t record_bytes = -1;
  other.first = [&] {
    std::thread reporter([this] {
      MessageParams failed;
      memset(&failed, 0, sizeof failed);
      failed.id = 4242;  // a record without a row
      failed.status = MSG_STATUS_UNDELIVERABLE;
      failed.when = 1;
      in_store_call(a, [&] { return a->on_message_status(&failed, nullptr, 1); });
    });
    reporter.join();
    record_bytes = RawDb(db_path).number("select length(vb) from settings where name like char(1)||'kestro.told-%'");
  };
  a->add_listener(0, &other, 1);
  EXPECT_EQ(0, batch_of_three(80));
  EXPECT_EQ(3u, other.message_count());
  EXPECT_EQ(16 + 12 * 3, record_bytes) << "the batch's record was replaced";
  size_t failures = 0;
  for (const qf::Seen& seen : other.all_statuses()) failures += seen.p.id == 4242 ? 1 : 0;
  EXPECT_EQ(1u, failures) << "the failure was not told";
}

// Messages that share a 32-bit id (their senders are named by address
// only) are distinct messages: each is stored and shown, the later one
// under a new id; the same message coming again stays a repeat.
TEST_F(ShownOnceTest, DistinctMessagesSharingAnIdAreStoredAndShown) {
  struct Case {
    const char* sender;
    uint64_t at;
    const char* text;
    bool shown;
  };
  const Case cases[] = {
      {"carol", kT0, "carols 21", true},
      {"dave", kT0, "daves 21", true},
      {"carol", kT0, "carols 21", false},                 // her batch again
      {"dave", kT0, "daves 21", false},                   // his batch again
      {"carol", kT0 + 400000, "carols new 21", true},     // reused 400 s later
      {"carol", kT0 + 1000, "edited in transit", false},  // the batch again with another body
  };
  size_t shown = 0;
  for (const Case& c : cases) {
    MessageParams p = received(21, c.at);
    a->batch_begin();
    in_store_call(a, [&] { return a->on_message(&p, c.sender, c.text, (int32_t)strlen(c.text)); });
    EXPECT_EQ(0, a->batch_end()) << c.text;
    if (c.shown) shown++;
    ASSERT_EQ(shown, rec.message_count()) << c.text;
    if (c.shown) {
      EXPECT_EQ(c.text, rec.all_messages().back().data);
    }
  }
  EXPECT_EQ(3, row_count());
  for (const Case& c : cases) {
    if (!c.shown) continue;
    EXPECT_EQ(1, RawDb(db_path).number(std::string("select count(*) from messages where cast(message as text)='") +
                                       c.text + "'"))
        << c.text;
  }
}

// Messages whose id was taken when they came, for every width of id: a
// sender named by address only (32-bit ids), a uid in the high half, and
// uids whose top bit is set (ids of 2^63 and more).
class MovedMessageTest : public ShownOnceTest {
 protected:
  struct Width {
    const char* name;
    uint32_t uid;        // 0: named by address only
    const char* sender;  // its address
    uint64_t id(uint32_t low) const { return ((uint64_t)uid << 32) | low; }
  };
  static constexpr Width kWidths[] = {
      {"address only", 0, "carol"},
      {"uid high half", kPeerUid, kPeer},
      {"2^63", 0x80000000u, "wide"},
      {"all ones", 0xffffffffu, "widest"},
  };
  // One message of sender in a batch of its own, the clock at its time: the
  // id it was shown with, 0 when not shown.
  uint64_t arrive(const Width& w, const char* sender, uint64_t id, uint64_t at_ms, const std::string& text,
                  uint64_t flags = 0) {
    engine_clock_manual(at_ms);
    const size_t before = rec.message_count();
    MessageParams p = received(id, at_ms);
    p.uid = w.uid;
    p.flags = flags;
    a->batch_begin();
    in_store_call(a, [&] { return a->on_message(&p, sender, text.data(), (int32_t)text.size()); });
    EXPECT_EQ(0, a->batch_end()) << text;
    return rec.message_count() > before ? rec.all_messages().back().p.id : 0;
  }
  // The sender's id comes with "first", and with "second" at kReusedAt
  // (empty store first): the id the second was shown with, 0 if not shown.
  uint64_t reused(const Width& w, uint64_t id) {
    empty();
    EXPECT_EQ(id, arrive(w, w.sender, id, kT0, "first"));
    return arrive(w, w.sender, id, kReusedAt, "second");
  }
  static constexpr uint64_t kReusedAt = kT0 + 400000;
  uint64_t edit(const Width& w, const char* sender, uint64_t id, uint64_t at_ms, const std::string& text) {
    return arrive(w, sender, id, at_ms, text, MSG_FLAG_UPDATE);
  }
  std::string body_at(uint64_t id) {
    return RawDb(db_path).column("select cast(message as text) from messages where mid='" + std::to_string(id) + "'");
  }
  void empty() {
    RawDb(db_path).exec("delete from messages");
    rec.clear();
  }
};

// A sender's id that comes again with a new body more than 180 s later is
// a new message: it gets the new id, and the message shown before keeps
// the id it was shown with, so each is deleted by the id it was told with.
TEST_F(MovedMessageTest, AReusedIdMovesTheNewMessageForEveryWidthOfId) {
  for (const Width& w : kWidths) {
    SCOPED_TRACE(w.name);
    const uint64_t id = w.id(31);
    const uint64_t second = reused(w, id);
    ASSERT_NE(0u, second);
    EXPECT_NE(id, second) << "the new message took the id the first was shown with";
    EXPECT_EQ(id >> 32, second >> 32);
    EXPECT_EQ("first", body_at(id));
    EXPECT_EQ("second", body_at(second));
    EXPECT_EQ(0u, arrive(w, w.sender, id, kT0, "first")) << "its batch again";
    EXPECT_EQ(0u, arrive(w, w.sender, id, kReusedAt, "second")) << "its batch again";
    EXPECT_EQ(2, row_count());

    ASSERT_EQ(0, a->delete_message_list(&id, 1, 0, 0));
    EXPECT_EQ("", body_at(id));
    EXPECT_EQ("second", body_at(second));
    if (!w.uid) continue;
    // The sender's recall of its id reaches its latest message under it.
    const uint32_t low = 31;
    EXPECT_EQ(0, in_store_call(a, [&] { return process_deletions(a, w.uid, w.sender, &low, 4, REMOTE_OP_DELETE); }));
    EXPECT_EQ(0, row_count());
  }
}

// A moved message that comes again is a repeat as one under its own id
// is: with another time close to its own, with its body edited since, for
// every width of id.
TEST_F(MovedMessageTest, AMovedMessageComingAgainIsNotShownAgain) {
  for (const Width& w : kWidths) {
    SCOPED_TRACE(w.name);
    const uint64_t id = w.id(51);
    const uint64_t second = reused(w, id);
    ASSERT_NE(0u, second);
    EXPECT_EQ(0u, arrive(w, w.sender, id, kReusedAt + 1000, "second")) << "again, another time";
    EXPECT_EQ(0u, arrive(w, w.sender, id, kReusedAt + 2000, "second in transit")) << "again, another body";
    EXPECT_EQ(second, edit(w, w.sender, id, kReusedAt + 60000, "second, edited"));
    EXPECT_EQ(0u, arrive(w, w.sender, id, kReusedAt, "second")) << "again after its edit";
    EXPECT_EQ(2, row_count());
    EXPECT_EQ("second, edited", body_at(second));
  }
}

// A moved message whose batch comes again after the message shown first
// under its id was deleted is still a repeat: not stored at the id now
// free, not shown again; a new message of that id later still is, for
// every width of id.
TEST_F(MovedMessageTest, AMovedMessageComingAgainAfterTheFirstWasDeletedIsNotShownAgain) {
  for (const Width& w : kWidths) {
    SCOPED_TRACE(w.name);
    const uint64_t id = w.id(61);
    const uint64_t second = reused(w, id);
    ASSERT_NE(0u, second);
    ASSERT_EQ(0, a->delete_message_list(&id, 1, 0, 0));
    EXPECT_EQ(0u, arrive(w, w.sender, id, kReusedAt, "second")) << "its batch again, shown twice";
    EXPECT_EQ(0u, arrive(w, w.sender, id, kReusedAt + 1000, "second")) << "again, another time";
    EXPECT_EQ(1, row_count());
    EXPECT_EQ("", body_at(id)) << "stored twice";
    EXPECT_EQ(id, arrive(w, w.sender, id, kReusedAt + 400000, "third")) << "a new message of the id";
  }
}

// An edit changes its sender's message only, also where the store moved it:
// another sender's row under the id stays as it is, and the application is
// told of the update under the id it was shown the message with.
TEST_F(MovedMessageTest, AnEditReachesItsSendersRowWhereverItWasMoved) {
  const Width& carol = kWidths[0];
  const uint64_t edited_at = kT0 + 60000;
  EXPECT_EQ(21u, arrive(carol, "carol", 21, kT0, "carols 21"));
  const uint64_t daves = arrive(carol, "dave", 21, kT0, "daves 21");
  ASSERT_NE(0u, daves);
  EXPECT_NE(21u, daves);
  EXPECT_EQ(daves, edit(carol, "dave", 21, edited_at, "daves edit"));
  EXPECT_EQ("carols 21", body_at(21));
  EXPECT_EQ("daves edit", body_at(daves));
  EXPECT_TRUE(rec.all_messages().back().p.flags & MSG_FLAG_STATUS_UPDATE);
  EXPECT_EQ(21u, edit(carol, "carol", 21, edited_at, "carols edit"));
  EXPECT_EQ("carols edit", body_at(21));
  EXPECT_EQ("daves edit", body_at(daves));
  // An id the editing sender never sent: nothing changes, nothing is told.
  EXPECT_EQ(22u, arrive(carol, "carol", 22, kT0, "carols 22"));
  EXPECT_EQ(0u, edit(carol, "dave", 22, edited_at, "daves forgery"));
  EXPECT_EQ("carols 22", body_at(22));

  // A sender's reused id: its edit reaches the new message, which moved.
  for (const Width& w : kWidths) {
    SCOPED_TRACE(w.name);
    const uint64_t id = w.id(41);
    const uint64_t second = reused(w, id);
    ASSERT_NE(0u, second);
    EXPECT_EQ(second, edit(w, w.sender, id, kReusedAt + 60000, "second, edited"));
    EXPECT_EQ("second, edited", body_at(second));
    EXPECT_EQ("first", body_at(id));
  }
}

// A status comes again with its batch: once a later write of the batch
// failed (the batch was not acknowledged), and once more after a restart
// before its acknowledgement left. Whether it was told is the store's
// answer: each kind is told once, also those whose row does not show it (a
// one-to-one "read", a message sent without a row) and a group member's
// failures.
class StatusComesAgainTest : public ShownOnceTest {
 protected:
  FaultScope faults;  // in place before the database opens
  // The batch: the status, then a received message whose write fails when
  // fail_after (armed once the status was told).
  int32_t status_then_message(const std::function<void()>& status, bool fail_after) {
    rec.status_hook = [&](MessageParams*, const char*, int32_t) {
      if (fail_after) fault_arm({FAULT_WRITE, 1, SQLITE_FULL, 1, db_path});
    };
    MessageParams after = received(peer_id(77), kT0);
    a->batch_begin();
    status();
    receive(&after, "behind the status");
    const int32_t r = a->batch_end();
    fault_disarm();
    rec.status_hook = nullptr;
    return r;
  }
  size_t told_of(uint64_t id, int status) {
    size_t n = 0;
    for (const qf::Seen& seen : rec.all_statuses()) n += seen.p.id == id && seen.p.status == status ? 1 : 0;
    return n;
  }
  // An own message to group gid of two members, stored.
  void own_group_stored(uint64_t id, uint32_t gid) {
    MessageParams p = outgoing(id);
    p.groupid = gid;
    p.when = kT0;
    in_store_call(a, [&] { return a->on_message(&p, "", "to the group", 12); });
    set_group_sent_count(store_now(a), gid, id, 2, kT0);
  }
  // An own message to group gid of two members, sent.
  void own_group_sent(uint64_t id, uint32_t gid) {
    own_group_stored(id, gid);
    MessageParams sent = outgoing(id);
    sent.status = MSG_STATUS_SENT;
    sent.groupid = gid;
    in_store_call(a, [&] { return a->on_message_status(&sent, nullptr, 1); });
  }
};

TEST_F(StatusComesAgainTest, EachKindIsToldOnce) {
  constexpr uint32_t kGid = 900;
  auto status = [&](uint64_t id, int value, uint32_t gid) {
    return [this, id, value, gid] {
      MessageParams s = outgoing(id);
      s.status = (uint16_t)value;
      s.groupid = gid;
      s.uid = gid ? 3001 : kPeerUid;
      s.when = kT0 + 1000;
      in_store_call(a, [&] { return a->on_message_status(&s, gid ? nullptr : kPeer, 1); });
    };
  };
  auto receipt = [&](uint64_t id) {
    return [this, id] {
      MessageParams r = received(peer_id(900 + id), kT0 + 1000);
      r.channel = CHANNEL_RECEIPT;
      r.ackid = ((uint64_t)kOwnUid << 32) | id;
      in_store_call(a, [&] { return a->on_message(&r, kPeer, "x", 1); });
    };
  };
  struct Case {
    const char* name;
    uint64_t id;
    int status;
    std::function<void()> set_up;  // the message the status is of
    std::function<void()> feed;    // the status as the batch brings it
  };
  const Case cases[] = {
      {"group member failed (132)", 40, MSG_STATUS_UNDELIVERABLE, [&] { own_group_sent(40, kGid); },
       status(40, MSG_STATUS_UNDELIVERABLE, kGid)},
      {"group member refused (145)", 41, 145, [&] { own_group_sent(41, kGid); }, status(41, 145, kGid)},
      {"one-to-one read", 42, MSG_STATUS_READ, [&] { own_sent(42); }, status(42, MSG_STATUS_READ, 0)},
      {"one-to-one read receipt", 43, MSG_STATUS_READ, [&] { own_sent(43); }, receipt(43)},
      {"delivered, sent without a row", 44, MSG_STATUS_DELIVERED,
       [&] {
         MessageParams p = outgoing(44);
         p.flags = 0x4 | 0x1;  // no row, delivery receipt asked
         send(&p, "unsaved");
       },
       status(44, MSG_STATUS_DELIVERED, 0)},
      {"failed, of a message without a row", 45, MSG_STATUS_UNDELIVERABLE, [] {},
       status(45, MSG_STATUS_UNDELIVERABLE, 0)},
      {"group sent", 46, MSG_STATUS_SENT, [&] { own_group_stored(46, kGid); }, status(46, MSG_STATUS_SENT, kGid)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.set_up();
    rec.clear();
    EXPECT_EQ(-1, status_then_message(c.feed, true)) << "a batch whose write failed was acknowledged";
    EXPECT_EQ(1u, told_of(c.id, c.status));
    EXPECT_EQ(0, status_then_message(c.feed, false));  // sent again
    EXPECT_EQ(1u, told_of(c.id, c.status)) << "told again when its batch came again";
    restart();
    start_turn();
    EXPECT_EQ(0, status_then_message(c.feed, false));  // the acknowledgement did not leave
    EXPECT_EQ(1u, told_of(c.id, c.status)) << "told again after a restart";
    RawDb(db_path).exec("delete from messages where mid='" + std::to_string(peer_id(77)) + "'");
  }
}

// A group message's "sent" that comes after its members' "delivered"
// changes nothing and is not told; nor is it told when it comes again.
TEST_F(StatusComesAgainTest, GroupSentAfterDeliveredIsNotTold) {
  constexpr uint32_t kGid = 901;
  own_group_stored(47, kGid);
  auto feed = [&](int value, uint32_t member) {
    MessageParams s = outgoing(47);
    s.status = (uint16_t)value;
    s.groupid = kGid;
    s.uid = member;
    s.when = kT0 + 1000;
    a->batch_begin();
    in_store_call(a, [&] { return a->on_message_status(&s, nullptr, 1); });
    return a->batch_end();
  };
  rec.clear();
  EXPECT_EQ(0, feed(MSG_STATUS_SENT, 0));
  EXPECT_EQ(0, feed(MSG_STATUS_SENT, 0));  // its batch again
  for (uint32_t member : {3001u, 3002u}) EXPECT_EQ(0, feed(MSG_STATUS_DELIVERED, member));
  const int64_t delivered = status_of(47);
  const size_t told = rec.all_statuses().size();
  EXPECT_EQ(0, feed(MSG_STATUS_SENT, 0));  // late, or its batch again
  EXPECT_EQ(told, rec.all_statuses().size()) << "a \"sent\" after \"delivered\" was told";
  EXPECT_EQ(delivered, status_of(47));
  EXPECT_EQ(1u, told_of(47, MSG_STATUS_SENT));
}

// A status of a message without a row, on a disk full before it comes: told
// all the same (nothing else would bring it), and neither again when its
// batch comes again nor after a restart: its note is written later.
TEST_F(StatusComesAgainTest, RowlessStatusWhoseNoteCannotBeWrittenIsToldOnce) {
  struct Case {
    const char* name;
    uint64_t id;
    int status;
    bool sent;         // sent by the engine without a row, else unknown to it
    bool again_first;  // the batch comes again before the restart
  };
  const Case cases[] = {
      {"delivered, sent without a row", 64, MSG_STATUS_DELIVERED, true, true},
      {"failed, of a message without a row", 65, MSG_STATUS_UNDELIVERABLE, false, true},
      {"delivered, restarted before it comes again", 66, MSG_STATUS_DELIVERED, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.sent) {
      MessageParams p = outgoing(c.id);
      p.flags = 0x4 | 0x1;  // no row, delivery receipt asked
      send(&p, "unsaved");
    }
    auto feed = [&] {
      MessageParams s = outgoing(c.id);
      s.status = (uint16_t)c.status;
      s.uid = kPeerUid;
      s.when = kT0 + 1000;
      in_store_call(a, [&] { return a->on_message_status(&s, kPeer, 1); });
    };
    rec.clear();
    fault_arm({FAULT_WRITE, 1, SQLITE_FULL, 1, db_path});
    EXPECT_EQ(-1, status_then_message(feed, false)) << "a batch whose write failed was acknowledged";
    EXPECT_EQ(1u, told_of(c.id, c.status)) << "not told on a full disk";
    if (c.again_first) {
      EXPECT_EQ(0, status_then_message(feed, false));  // sent again
      EXPECT_EQ(1u, told_of(c.id, c.status)) << "told again when its batch came again";
    }
    restart();
    start_turn();
    EXPECT_EQ(0, status_then_message(feed, false));  // the acknowledgement did not leave
    EXPECT_EQ(1u, told_of(c.id, c.status)) << "told again after a restart";
    const std::string note = "kestro.status-told-" + std::to_string(c.id) + "-" + std::to_string(c.status);
    EXPECT_EQ(1, RawDb(db_path).number("select count(*) from settings where name=char(1)||'" + note + "'"));
    RawDb(db_path).exec("delete from messages where mid='" + std::to_string(peer_id(77)) + "'");
  }
}

// A received batch whose writes fail is not acknowledged, so the service
// sends it again; nothing of it is reported until it is stored. A row for a
// read session's sync request, and the read status a receipt brings.
class ReceiveFaultTest : public ReceiveTest {
 protected:
  FaultScope faults;  // in place before the database opens
  // The engine's feeding of a batch of one message, on a full disk when
  // full; batch_end's answer (-1: not acknowledged).
  int32_t batch(MessageParams p, bool full) {
    if (full) fault_arm({FAULT_WRITE, 1, SQLITE_FULL, 1, db_path});
    a->batch_begin();
    in_store_call(a, [&] { return a->on_message(&p, kPeer, "x", 1); });
    const int32_t r = a->batch_end();
    fault_disarm();
    return r;
  }
};

TEST_F(ReceiveFaultTest, BatchWhoseWriteFailsComesAgain) {
  own_sent(55);
  // A row of the answer to the peer's history, asked for.
  const uint32_t session = a->read_session_open(0, RS_NO_PRESENCE, 0, kPeer, 0, nullptr, nullptr);
  ASSERT_EQ(1, a->read_session_sync(session, 20));
  MessageParams row = received(peer_id(50), kT0 - 5000);
  row.syncid = session;
  MessageParams receipt = received(peer_id(900), kT0);
  receipt.channel = CHANNEL_RECEIPT;
  receipt.ackid = ((uint64_t)kOwnUid << 32) | 55;
  // An own message to a group of two, sent; one member's read receipt.
  const uint32_t gid = 900;
  MessageParams to_group = outgoing(58);
  to_group.groupid = gid;
  to_group.when = kT0;
  in_store_call(a, [&] { return a->on_message(&to_group, "", "to the group", 12); });
  set_group_sent_count(store_now(a), gid, 58, 2, kT0);
  setMember(store_now(a), gid, kPeer, (int32_t)strlen(kPeer), 0, MEMBER_ADD);  // the reader is a known member
  MessageParams group_receipt = received(peer_id(902), kT0);
  group_receipt.channel = CHANNEL_RECEIPT;
  group_receipt.groupid = gid;
  group_receipt.ackid = ((uint64_t)kOwnUid << 32) | 58;
  struct Case {
    const char* name;
    MessageParams p;
    std::function<bool()> stored;
    size_t reports;  // statuses the application hears once it is stored
  } cases[] = {
      {"history row", row, [&] { return rows_of(peer_id(50)) == 1; }, 0},
      {"read receipt", receipt, [&] { return status_of(55) == MSG_STATUS_READ; }, 1},
      {"group read receipt", group_receipt,
       [&] { return RawDb(db_path).number("select count(*) from mstatus where id=58 and rts>0") == 1; }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec.clear();
    EXPECT_EQ(-1, batch(c.p, true)) << "acknowledged, and not stored";
    EXPECT_LT(0, fault_fired());
    EXPECT_FALSE(c.stored());
    EXPECT_EQ(0u, rec.status_count());
    EXPECT_EQ(0, batch(c.p, false));  // sent again
    EXPECT_TRUE(c.stored());
    EXPECT_EQ(c.reports, rec.status_count());
  }
}

// An ack while the disk is full owes the row its "sent"; a failure told
// after the disk is back is what the row keeps: the owed "sent" is dropped,
// not written over it.
TEST_F(ReceiveFaultTest, OwedSentNeverOverwritesALaterFailure) {
  MessageParams p = outgoing(70);
  p.when = kT0;
  in_store_call(a, [&] { return a->on_message(&p, kPeer, "out", 3); });
  MessageParams sent = outgoing(70);
  sent.status = MSG_STATUS_SENT;
  fault_arm({FAULT_WRITE, 1, SQLITE_FULL, 1, db_path});
  in_store_call(a, [&] { return a->on_message_status(&sent, kPeer, 1); });
  fault_disarm();
  EXPECT_EQ(0, status_of(70));
  MessageParams failed = outgoing(70);
  failed.status = MSG_STATUS_UNDELIVERABLE;
  in_store_call(a, [&] { return a->on_message_status(&failed, kPeer, 1); });
  in_store_call(
      a, [&] { return a->on_connection_status(CONN_BATCH_ACKED, 0, 0, nullptr); });  // owed statuses are written here
  EXPECT_EQ(MSG_STATUS_UNDELIVERABLE, status_of(70));
  std::vector<qf::Seen> seen = rec.all_statuses();
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(MSG_STATUS_UNDELIVERABLE, seen.back().p.status);
}

}  // namespace
