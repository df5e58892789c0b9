// The send path of a DBApp without a connection: what message refuses and
// why, rows written at the engine's hand-back, the engine's refusals
// absorbed while rows wait, the resend pass, read receipts, presence
// repeats, the recent-send cache, and listeners that send from their
// callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "engine/peer_tables.h"
#include "engine/peers.h"
#include "engine/queue.h"
#include "runtime/ratelimit.h"
#include "runtime/ring.h"
#include "store/message_rows.h"
#include "store/send.h"
#include "store/status_history.h"
#include "support/log_capture.h"
#include "support/store_now.h"
#include "support/wait.h"

using store_test::AppTest;
using store_test::kPeer;
using store_test::RawDb;

namespace {

class SendTest : public AppTest {
 protected:
  uint32_t ring_used() { return (uint32_t)ringbuf_used(a->out_ring); }
  // Fills the outgoing ring (no worker empties it) until the engine refuses
  // with 158, with the ids from first on; each record, the refused one too,
  // left its row at the hand-back. The next id no row holds.
  uint32_t fill_ring(uint32_t first) {
    std::string big(30000, 'x');
    uint32_t id = first;
    for (; id < first + 100; id++) {
      MessageParams p = outgoing(id);
      if (in_store_call(a, [&] { return a->CAPI::message(&p, kPeer, big.data(), (int32_t)big.size()); }) == KR_NO_ROOM)
        return id + 1;
    }
    return id;
  }
};

TEST_F(SendTest, PlainMessageIsStoredAtTheHandBackAndQueued) {
  MessageParams p = outgoing(10);
  EXPECT_EQ(0, send(&p, "hi"));
  EXPECT_EQ(0, status_of(10));
  EXPECT_GT(ring_used(), 0u);
  EXPECT_EQ(0u, rec.message_count());  // message shows nothing itself
  EXPECT_EQ(0, a->pending.load());
}

TEST_F(SendTest, ForwardedMessageKeepsTheTransferredFileOfItsRow) {
  struct Case {
    const char* name;
    uint64_t row_flags;
    uint64_t new_id;
    const char* path;  // of the new row; "" none
    const char* thumbnail;
  } cases[] = {
      {"file transferred", MSG_FLAG_FILE_DONE, 30, "/data/Images/a.jpg", "0102"},
      {"not transferred", 0, 31, "", ""},
  };
  uint32_t low = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t stored = store_test::peer_id(low++);
    MessageParams in = received(stored, a->now_ms());
    ASSERT_EQ(0, receive(&in, "photo"));
    RawDb raw(db_path);
    raw.exec("update messages set filepath='/data/Images/a.jpg', thumbnail=x'0102', flag=flag|" +
             std::to_string(c.row_flags) + " where mid='" + std::to_string(stored) + "'");
    MessageParams p = outgoing(c.new_id);
    ASSERT_EQ(0, a->forward_message(&p, "carol", stored, 1));
    const std::string mid = std::to_string(c.new_id);
    EXPECT_EQ(1, raw.number("select count(*) from messages where mid='" + mid + "'"));
    EXPECT_EQ(c.path, raw.column("select ifnull(filepath, '') from messages where mid='" + mid + "'"));
    EXPECT_EQ(c.thumbnail, raw.column("select ifnull(hex(thumbnail), '') from messages where mid='" + mid + "'"));
  }
}

TEST_F(SendTest, Refusals) {
  struct Case {
    const char* name;
    uint64_t id;
    uint32_t gid;
    uint64_t flags;
    uint16_t channel;
    uint32_t permissions;
    bool no_data;
    int32_t want;
  } cases[] = {
      {"no data", 20, 0, 0, 0, ~0u, true, KR_BAD_REQUEST},
      {"id of 2^32", 1ull << 32, 0, 0, 0, ~0u, false, KR_BAD_REQUEST},
      {"plain without bit 2", 21, 0, 0, 0, ~0u & ~2u, false, KR_NOT_PERMITTED},
      {"group without bit 8", 22, 77, 0, 0, ~0u & ~8u, false, KR_NOT_PERMITTED},
      {"rich without bit 4", 23, 0, MSG_FLAG_RICH, 0, ~0u & ~4u, false, KR_NOT_PERMITTED},
      {"group with bit 8", 24, 77, 0, 0, ~0u & ~4u, false, 0},
      {"rich system message without bit 4", 25, 0, MSG_FLAG_RICH | MSG_FLAG_SYSTEM, 0, ~0u & ~4u, false, 0},
      {"plain on a channel without bit 2", 26, 0, 0, 129, ~0u & ~2u, false, 0},
  };
  for (const Case& c : cases) {
    a->permissions = c.permissions;
    MessageParams p = outgoing(c.id);
    p.groupid = c.gid;
    p.flags = c.flags;
    p.channel = c.channel;
    int32_t r = c.no_data ? a->message(&p, kPeer, nullptr, 0) : send(&p, "body");
    EXPECT_EQ(c.want, r) << c.name;
    if (c.want != 0) {
      EXPECT_EQ(0, rows_of(c.id)) << c.name;
    }
  }
  a->permissions = ~0u;
}

TEST_F(SendTest, RateLimitRefusesWith140) {
  rate_limit_rebuild(&a->config.message_limit, 2, 60, 0);
  MessageParams p = outgoing(30);
  EXPECT_EQ(0, send(&p, "one"));
  p = outgoing(31);
  EXPECT_EQ(0, send(&p, "two"));
  p = outgoing(32);
  EXPECT_EQ(KR_RATE_LIMITED, send(&p, "three"));
  EXPECT_EQ(0, rows_of(32));
  // Not user messages: not counted.
  p = outgoing(33);
  p.channel = 129;
  EXPECT_EQ(0, send(&p, "receipt"));
}

TEST_F(SendTest, ForcedStatusIsReportedNothingStored) {
  PeerEntry* peer = get_peer(a, kPeer, 1);
  ASSERT_NE(nullptr, peer);
  peer->forced_status = 131;
  peer->forced_until = (uint32_t)(a->now_ms() / 1000) + 100;
  MessageParams p = outgoing(40);
  EXPECT_EQ(0, send(&p, "x"));
  EXPECT_EQ(0, rows_of(40));
  EXPECT_EQ(0u, ring_used());
  ASSERT_EQ(1u, rec.status_count());
  EXPECT_EQ(131, rec.all_statuses()[0].p.status);
  // Once the time has passed, messages go again.
  peer->forced_until = (uint32_t)(a->now_ms() / 1000) - 1;
  p = outgoing(41);
  EXPECT_EQ(0, send(&p, "y"));
  EXPECT_EQ(0, status_of(41));
}

// A forced status holds messages the application is told nothing of too
// (a receipt, a control message): such a one, neither sent nor stored, is
// refused, never answered 0.
TEST_F(SendTest, ForcedStatusRefusesWhatTheApplicationIsNotToldOf) {
  PeerEntry* peer = get_peer(a, kPeer, 1);
  ASSERT_NE(nullptr, peer);
  peer->forced_status = 131;
  peer->forced_until = (uint32_t)(a->now_ms() / 1000) + 100;
  for (uint16_t channel : {129, 130}) {
    SCOPED_TRACE(channel);
    MessageParams p = outgoing(42 + channel);
    p.channel = channel;
    EXPECT_EQ(-1, send(&p, "x"));
    EXPECT_EQ(0, rows_of(42 + channel));
  }
  EXPECT_EQ(0u, ring_used());
  EXPECT_EQ(0u, rec.status_count());
}

TEST_F(SendTest, FullQueueIsAbsorbedAndLaterMessagesOnlyStored) {
  ASSERT_EQ(0, a->set_queue_size(QUEUE_MIN_SIZE, 0));
  uint32_t next = fill_ring(100);
  uint32_t used = ring_used();
  MessageParams p = outgoing(next);
  std::string big(30000, 'y');
  EXPECT_EQ(0, a->message(&p, kPeer, big.data(), (int32_t)big.size()));  // 158 absorbed
  EXPECT_EQ(0, status_of(next));
  EXPECT_EQ(1, a->pending.load());
  // While rows wait, a small message is stored and not queued, even though
  // it would fit; a control message is queued all the same.
  MessageParams q = outgoing(next + 1);
  EXPECT_EQ(0, send(&q, "small"));
  EXPECT_EQ(0, status_of(next + 1));
  EXPECT_EQ(used, ring_used());
  MessageParams c = outgoing(0);
  c.channel = 130;
  c.flags = MSG_FLAG_SYSTEM;
  c.type = 9;
  EXPECT_EQ(0, a->message(&c, "1", "c", 1));
  EXPECT_GT(ring_used(), used);
}

// A message whose row is refused is answered -1 and never leaves, whether
// it was only to be stored (rows wait), offline or online: a row of its id
// that stands (the message object was sent before: that row and its record
// stay as they were; retry_message is the way to send again), and a write
// that fails.
TEST_F(SendTest, MessageWhoseRowIsRefusedNeverLeaves) {
  const struct {
    const char* name;
    int32_t pending;
    uint8_t conn;
  } states[] = {
      {"only to be stored", 1, 0},
      {"offline", 0, 0},
      {"online", 0, CONN_ONLINE},
  };
  uint32_t id = 60;
  for (const auto& st : states) {
    SCOPED_TRACE(st.name);
    a->conn_status.store(st.conn);
    MessageParams first = outgoing(++id);
    ASSERT_EQ(0, send(&first, "first"));
    const uint32_t used = ring_used();
    const size_t handed = a->handed.count();
    a->pending = st.pending;
    MessageParams again = outgoing(id);
    LogCapture log;
    EXPECT_EQ(-1, send(&again, "again"));
    EXPECT_TRUE(log.contains("not sent: its row could not be written"));
    a->pending = 0;
    EXPECT_EQ(used, ring_used());
    EXPECT_EQ(handed, a->handed.count());  // the first record is the engine's still
    EXPECT_EQ(1, rows_of(id));
    EXPECT_EQ("first", RawDb(db_path).column("select message from messages where mid='" + std::to_string(id) + "'"));
  }
  { RawDb(db_path).exec("drop table messages"); }
  for (const auto& st : states) {
    SCOPED_TRACE(std::string("failing write, ") + st.name);
    a->conn_status.store(st.conn);
    a->pending = st.pending;
    const uint32_t used = ring_used();
    MessageParams p = outgoing(++id);
    EXPECT_EQ(-1, send(&p, "lost"));
    EXPECT_EQ(used, ring_used());
    a->pending = 0;
  }
  a->conn_status.store(0);
}

// Offline, a message goes to the engine once its row is written: a stop
// before the connection leaves the row, which the connection's pass sends.
TEST_F(SendTest, OfflineMessageIsQueuedOnceItsRowIsWritten) {
  MessageParams p = outgoing(53);
  EXPECT_EQ(0, send(&p, "kept"));
  EXPECT_EQ(0, status_of(53));
  EXPECT_GT(ring_used(), 0u);
  EXPECT_EQ(1u, a->handed.count());
  EXPECT_EQ(0u, rec.message_count());
}

// A caller that asks for the message to be only stored (bit 56): its row
// keeps the bit, is not taken for one the engine holds, and no pass (nor a
// connection) ever sends it; nor does it expire into a failure.
// The account's queue ends (a switch, the release) while a record is queued:
// it is left to its row only when the row is one the next login's resend
// pass sends; a record whose row went already (an edit of an acknowledged
// message), is held or only to be stored is reported undeliverable.
TEST_F(SendTest, EndingQueueLeavesARecordOnlyToARowThatWaitsToBeSent) {
  struct Case {
    const char* name;
    uint64_t id;
    const char* row_change;  // SQL set clause on the row before the record is queued; "" none
    uint64_t flags;          // of the queued record
    bool told;
  } cases[] = {
      {"row waits", 90, "", 0, false},
      {"edit of an acknowledged message", 91, "status=1", MSG_FLAG_UPDATE, true},
      {"edit of a waiting message", 92, "", MSG_FLAG_UPDATE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageParams first = outgoing(c.id);
    ASSERT_EQ(0, send(&first, "hi"));
    if (c.flags) {
      queue_end(a);  // the first record went
      if (*c.row_change)
        RawDb(db_path).exec(std::string("update messages set ") + c.row_change + " where mid='" + std::to_string(c.id) +
                            "'");
      MessageParams edit = outgoing(c.id);
      edit.flags = c.flags;
      ASSERT_EQ(0, send(&edit, "hi, edited"));
    }
    ASSERT_GT(ring_used(), 0u);
    rec.clear();
    queue_end(a);
    EXPECT_EQ(0u, ring_used());
    int undeliverable = 0;
    for (const auto& s : rec.all_statuses()) undeliverable += s.p.id == c.id && s.p.status == MSG_STATUS_UNDELIVERABLE;
    EXPECT_EQ(c.told ? 1 : 0, undeliverable);
  }
}

TEST_F(SendTest, MessageOnlyToBeStoredNeverLeaves) {
  MessageParams p = outgoing(40);
  p.flags |= MSG_FLAG_LOCAL_ONLY;
  p.expiry = 1;
  EXPECT_EQ(0, send(&p, "kept here"));
  EXPECT_EQ(0, status_of(40));
  EXPECT_EQ(std::to_string(MSG_FLAG_LOCAL_ONLY),
            RawDb(db_path).column("select flag & " + std::to_string(MSG_FLAG_LOCAL_ONLY) + " from messages"));
  EXPECT_EQ(0u, ring_used());
  EXPECT_EQ(0u, a->handed.count()) << "taken for a message the engine holds";
  EXPECT_EQ(0, in_store_call(a, [&] { return send_pending(a); }));
  in_store_call(a, [&] { return a->on_connection_status(CONN_ONLINE, 0, 0, nullptr); });
  EXPECT_EQ(0u, ring_used()) << "an only-stored row was sent";
  EXPECT_EQ(0, expireMessages(store_now(a)));
  EXPECT_EQ(0, status_of(40));
}

// A peer's requests to send its messages again: each row goes again at most
// once per SEND_RESEND_INTERVAL_MS, however often the peer asks; the
// requests beyond that are logged. Past the interval it goes again.
TEST_F(SendTest, PeerResendRequestsAreBoundedPerRow) {
  ManualClockScope clock(1750000000000ull);
  constexpr uint64_t kRows = 10;
  auto all_sent = [&] {
    for (uint64_t id = 1; id <= kRows; id++) {
      MessageParams s = outgoing(id);
      s.status = MSG_STATUS_SENT;
      in_store_call(a, [&] { return a->on_message_status(&s, kPeer, 1); });
    }
  };
  for (uint64_t id = 1; id <= kRows; id++) {
    MessageParams p = outgoing(id);
    p.when = a->now_ms() + id;
    ASSERT_EQ(0, send(&p, "m" + std::to_string(id)));
  }
  all_sent();
  LogCapture log;
  int resent = 0;  // requests that made the rows waiting again
  for (int request = 0; request < 20; request++) {
    if (a->resend_from(kPeer, 1) == 0) resent++;
    if (status_of(1) == MSG_STATUS_PENDING) all_sent();  // the engine sent them again
  }
  EXPECT_EQ(1, resent);
  EXPECT_TRUE(log.contains("10 of 10 rows resent within 60 s already"));
  engine_clock_advance((uint64_t)SEND_RESEND_INTERVAL_MS * 1000);
  EXPECT_EQ(0, a->resend_from(kPeer, 1));
  EXPECT_EQ(MSG_STATUS_PENDING, status_of(kRows));
}

TEST_F(SendTest, ResendPassSendsWaitingRowsOldestFirstAndDropsRefusedOnes) {
  // Three waiting rows: the middle one can never be sent (too long).
  std::string too_long(QUEUE_DATA_FIT + 1, 'z');
  struct Row {
    uint64_t id;
    std::string body;
  } rows[] = {{61, "first"}, {62, too_long}, {63, "third"}};
  uint64_t when = a->now_ms() - 3000;
  for (const Row& r : rows) {
    MessageParams p = outgoing(r.id);
    p.when = when++;
    ASSERT_EQ(0, a->add_message(&p, kPeer, r.body.data(), (int32_t)r.body.size()));
  }
  rec.clear();
  a->pending = 1;
  EXPECT_EQ(3, in_store_call(a, [&] { return send_pending(a); }));
  EXPECT_EQ(1, a->resend_started.load());
  EXPECT_EQ(0, rows_of(62));  // refused with 133: deleted
  EXPECT_EQ(1, rows_of(61));
  // 61 and 63 are in the ring, in that order.
  std::vector<uint8_t> buf(ring_used());
  ASSERT_FALSE(buf.empty());
  a->queue_lock();
  ringbuf_read(a->out_ring, buf.data(), (uint32_t)buf.size());
  a->queue_unlock();
  std::string text(buf.begin(), buf.end());
  size_t first = text.find("first"), third = text.find("third");
  EXPECT_NE(std::string::npos, first);
  EXPECT_NE(std::string::npos, third);
  EXPECT_LT(first, third);
  // The rows stay waiting until acknowledged; a pass with none clears pending.
  { RawDb(db_path).exec("update messages set status=1"); }
  EXPECT_EQ(0, in_store_call(a, [&] { return send_pending(a); }));
  EXPECT_EQ(0, a->pending.load());
}

TEST_F(SendTest, ReceiptAndPresenceBodies) {
  EXPECT_EQ(-1, a->send_read_receipt(1, "", 0, 5));
  EXPECT_EQ(0, a->send_read_receipt(1, kPeer, 0, ((uint64_t)2000 << 32) | 5));
  RawDb raw(db_path);
  std::vector<std::string> row = raw.rows("select channel, expiry, flag, hex(message) from messages where channel=129");
  ASSERT_EQ(1u, row.size());
  EXPECT_EQ("129,62208000,256,B40605000000D007", row[0]);

  // Presences go out with expiry 0 (offline here: not queued); what was
  // sent last is kept in the peer's entry.
  ManualClockScope clock;
  PeerEntry* peer = get_peer(a, kPeer, 1);
  MessageParams p = outgoing(0);
  EXPECT_EQ(-1, a->send_presence(&p, "", 1, 1, 0));
  EXPECT_EQ(0, a->send_presence(&p, kPeer, 3, 0, 4000));
  const uint64_t first = peer->sent_presence_ms;
  EXPECT_EQ(a->now_ms(), first);
  EXPECT_EQ(3u, peer->sent_presence_type);
  EXPECT_EQ(0x40000010104ull & ~0x10000ull, p.flags);
  // The same typing presence within its interval is not sent again...
  engine_clock_advance(1000 * kClockMs);
  p = outgoing(0);
  EXPECT_EQ(0, a->send_presence(&p, kPeer, 3, 0, 4000));
  EXPECT_EQ(first, peer->sent_presence_ms);
  EXPECT_EQ(0u, p.flags);  // untouched: not sent
  // ... unless a plain message went to the peer meanwhile.
  MessageParams m = outgoing(70);
  send(&m, "text");
  EXPECT_EQ(0u, peer->sent_presence_ms);
  p = outgoing(0);
  EXPECT_EQ(0, a->send_presence(&p, kPeer, 3, 0, 4000));
  EXPECT_EQ(a->now_ms(), peer->sent_presence_ms);
  // Online and offline presences carry bit 16.
  p = outgoing(0);
  EXPECT_EQ(0, a->send_presence(&p, kPeer, 1, 1, 0));
  EXPECT_EQ(0x40000010104ull, p.flags);
  EXPECT_EQ(0, rows_of(0));  // presences are not stored
}

TEST_F(SendTest, RecentSendCacheKeepsTheNewestEight) {
  for (uint32_t i = 1; i <= 9; i++) {
    MessageParams p = outgoing(80 + i);
    p.flags = 0x4 | 0x1;  // not stored, delivery receipt asked
    EXPECT_EQ(0, send(&p, "unsaved"));
  }
  EXPECT_EQ(-1, sent_cache_find(a, 81, nullptr, nullptr, 0));
  for (uint32_t i = 2; i <= 9; i++) EXPECT_GE(sent_cache_find(a, 80 + i, nullptr, nullptr, 0), 0) << i;
  // Its delivery status finds the peer and keeps the entry for the read
  // that may follow; the read finds it too and empties it.
  MessageParams s = outgoing(85);
  s.status = MSG_STATUS_DELIVERED;
  in_store_call(a, [&] { return a->on_message_status(&s, nullptr, 1); });
  ASSERT_EQ(1u, rec.status_count());
  EXPECT_EQ(kPeer, rec.all_statuses()[0].peer);
  EXPECT_GE(sent_cache_find(a, 85, nullptr, nullptr, 0), 0);
  s = outgoing(85);
  s.status = MSG_STATUS_READ;
  in_store_call(a, [&] { return a->on_message_status(&s, nullptr, 1); });
  ASSERT_EQ(2u, rec.status_count());
  EXPECT_EQ(kPeer, rec.all_statuses()[1].peer);
  EXPECT_EQ(-1, sent_cache_find(a, 85, nullptr, nullptr, 0));
}

TEST_F(SendTest, ListenerSendingFromItsCallbacksDoesNotDeadlock) {
  // A message with expiry 0 while offline is reported undeliverable from
  // inside the engine's message, with send_lock held; the listener sends
  // from that status callback and from the notice of the stored row.
  std::atomic<int> sent{0};
  rec.status_hook = [&](MessageParams* p, const char*, int32_t) {
    if (p->id != 90) return;
    MessageParams q = outgoing(91);
    if (a->message(&q, kPeer, "from status", 11) == 0) sent++;
  };
  rec.message_hook = [&](MessageParams* p, const char*, const void*, int32_t) {
    if (p->status != 35) return;
    MessageParams q = outgoing(92);
    if (a->message(&q, kPeer, "from notice", 11) == 0) sent++;
  };
  auto done = std::async(std::launch::async, [&] {
    MessageParams p = outgoing(90);
    p.expiry = 0;
    a->message(&p, kPeer, "now or never", 12);
    a->on_e2e_status(kPeer, 3);
    return 0;
  });
  ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(20)));
  EXPECT_EQ(2, sent.load());
  EXPECT_EQ(0, status_of(91));
  EXPECT_EQ(0, status_of(92));
}

}  // namespace
