// The receive path of a DBApp, fed as the engine feeds it: the filters of
// received messages in their order (duplicates, age limit, the edit window
// of updates), what is stored and shown, statuses and group counts, read
// receipts, connection statuses and end-to-end notices.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>

#include "app_fixture.h"
#include "engine/msgparams.h"
#include "store/message_status.h"
#include "store/receive.h"
#include "store/status_history.h"
#include "support/fault_inject.h"
#include "support/log_capture.h"
#include "support/wait.h"

using store_test::AppTest;
using store_test::kOwnUid;
using store_test::kPeer;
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
    a->on_message(&p, kPeer, "out", 3);
    MessageParams sent = outgoing(id);
    sent.status = MSG_STATUS_SENT;
    a->on_message_status(&sent, kPeer, 1);
  }
};

TEST_F(ReceiveTest, ReceivedMessageIsStoredOnceAndShown) {
  MessageParams p = received(peer_id(1), kT0);
  EXPECT_EQ(0, receive(&p, "hello"));
  EXPECT_EQ(18, status_of(peer_id(1)));
  ASSERT_EQ(1u, rec.message_count());
  EXPECT_EQ("hello", rec.all_messages()[0].data);
  EXPECT_EQ(kPeer, rec.all_messages()[0].peer);

  // The same id again (a batch delivered twice): the ring drops it without
  // asking the store, even after the row is gone.
  { RawDb(db_path).exec("delete from messages"); }
  p = received(peer_id(1), kT0);
  EXPECT_EQ(0, receive(&p, "hello"));
  EXPECT_EQ(0, row_count());
  EXPECT_EQ(1u, rec.message_count());

  // A 32-bit id is never checked against the ring.
  for (int i = 0; i < 2; i++) {
    p = received(7, kT0);
    receive(&p, "small");
  }
  EXPECT_EQ(3u, rec.message_count());
}

TEST_F(ReceiveTest, StoredDuplicateIsDroppedAfterTheRingForgotIt) {
  MessageParams p = received(peer_id(100), kT0);
  receive(&p, "first");
  // 32 other ids push it out of the ring; the store still knows it.
  for (uint32_t i = 0; i < DBAPP_RECEIVED_IDS; i++) {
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
  EXPECT_EQ(0, a->on_message(&p, kPeer, "out", 3));
  EXPECT_EQ(0, status_of(42));
  EXPECT_EQ(0u, rec.message_count());

  // Flag bit 2: neither stored nor shown.
  p = outgoing(43);
  p.when = kT0;
  p.flags = 0x4;
  a->on_message(&p, kPeer, "out", 3);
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
  a->on_message(&p, kPeer, "out", 3);
  for (int status : {1, 2, 3}) {
    MessageParams s = outgoing(77);
    s.status = (uint16_t)status;
    s.uid = 2000;
    s.when = kT0 + 1000;
    a->on_message_status(&s, kPeer, status == 2 ? 0 : 1);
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
  a->on_message(&p, "", "to the group", 12);
  set_group_sent_count(a->store, gid, 88, 5, kT0);
  MessageParams s = outgoing(88);
  s.status = 1;
  s.groupid = gid;
  a->on_message_status(&s, nullptr, 1);
  for (uint32_t member = 1; member <= 5; member++) {
    MessageParams r = outgoing(88);
    r.status = MSG_STATUS_DELIVERED;
    r.uid = 3000 + member;
    r.when = kT0 + member;
    a->on_message_status(&r, nullptr, 1);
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
  EXPECT_EQ(0, a->on_message(&r, kPeer, "x", 1));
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
  a->on_message(&r, kPeer, "x", 1);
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
  a->on_connection_status(CONN_BATCH_ACKED, 0, 0, nullptr);
  a->on_connection_status(CONN_ONLINE, 0, 0, nullptr);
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
    a->on_message(&p, kPeer, "x", 1);
    const int32_t r = a->batch_end();
    fault_disarm();
    return r;
  }
};

TEST_F(ReceiveFaultTest, BatchWhoseWriteFailsComesAgain) {
  own_sent(55);
  MessageParams row = received(peer_id(50), kT0 - 5000);
  row.syncid = 7;
  MessageParams receipt = received(peer_id(900), kT0);
  receipt.channel = CHANNEL_RECEIPT;
  receipt.ackid = ((uint64_t)kOwnUid << 32) | 55;
  struct Case {
    const char* name;
    MessageParams p;
    std::function<bool()> stored;
    size_t reports;  // statuses the application hears once it is stored
  } cases[] = {
      {"history row", row, [&] { return rows_of(peer_id(50)) == 1; }, 0},
      {"read receipt", receipt, [&] { return status_of(55) == MSG_STATUS_READ; }, 1},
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

}  // namespace
