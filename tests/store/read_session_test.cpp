// Read sessions of a storage-backed engine: opening, pausing and closing
// with the counters of the conversation, pages through the application
// listener, receipts, server-sync requests, unread counters and the
// conversation-level read operations. Real SQLite files; the engine is not
// connected (what it sends is stored and stays queued).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "engine/peer_tables.h"
#include "engine/peers.h"
#include "store/members_store.h"
#include "store/message_query.h"
#include "store/message_reader.h"
#include "store/read_session.h"
#include "support/store_now.h"

using store_test::AppTest;
using store_test::kPeer;
using store_test::peer_id;
using store_test::RawDb;

namespace {

struct Counters {
  int open, receipts, active;
  bool operator==(const Counters& o) const { return open == o.open && receipts == o.receipts && active == o.active; }
};

std::ostream& operator<<(std::ostream& out, const Counters& c) {
  return out << "{" << c.open << "," << c.receipts << "," << c.active << "}";
}

class ReadSessionTest : public AppTest {
 protected:
  ReadSessionTest() { memory_folder = true; }
  void SetUp() override {
    AppTest::SetUp();
    engine_clock_manual(kNow);
  }
  void TearDown() override {
    engine_clock_system();
    AppTest::TearDown();
  }
  uint32_t open(uint32_t flags, const char* address = kPeer, uint32_t gid = 0, const char* search = nullptr,
                void* listener = nullptr, uint32_t id = 0) {
    return a->read_session_open(id, flags | RS_NO_PRESENCE, 0, address, gid, search,
                                static_cast<KestroListener*>(listener ? listener : &rec));
  }
  Counters counters(const char* address = kPeer, uint32_t gid = 0) {
    PeerEntry* e = gid ? get_group(a, gid, 1) : get_peer(a, address, 1);
    mutex_lock(&a->rs_lock);
    Counters c = {e->rs_open, e->rs_receipts, e->rs_active};
    mutex_unlock(&a->rs_lock);
    return c;
  }
  int32_t unread(const char* address = kPeer) { return peer_unread(a, get_peer(a, address, 1), nullptr); }
  // Receives a message from bob, asking for a read receipt when asked.
  void from_bob(uint32_t low, uint64_t when, bool receipt = false) {
    MessageParams p = received(peer_id(low), when);
    if (receipt) p.flags |= 0x2;  // a read receipt is asked
    ASSERT_EQ(0, receive(&p, "hello " + std::to_string(low)));
  }
  int64_t receipts_to(const char* address = kPeer) {
    RawDb raw(db_path);
    return raw.number(std::string("select count(*) from messages where channel=129 and sender='") + address + "'");
  }
  int64_t count_status(int status) {
    RawDb raw(db_path);
    return raw.number("select count(*) from messages where channel=0 and status=" + std::to_string(status));
  }
  static constexpr uint64_t kNow = 1700000000000ull;
};

TEST_F(ReadSessionTest, OpeningCountsOnlySingleConversations) {
  struct Case {
    const char* what;
    uint32_t flags;
    const char* address;
    uint32_t gid;
    const char* search;
    Counters bob, group;
  } cases[] = {
      {"one-to-one", 0, kPeer, 0, nullptr, {1, 0, 0}, {0, 0, 0}},
      {"with receipts", RS_RECEIPTS, kPeer, 0, nullptr, {1, 1, 1}, {0, 0, 0}},
      {"a group", RS_RECEIPTS, nullptr, 9, nullptr, {0, 0, 0}, {1, 1, 1}},
      {"a group with a blank address", 0, "  ", 9, nullptr, {0, 0, 0}, {1, 0, 0}},
      {"both a gid and an address", RS_RECEIPTS, kPeer, 9, nullptr, {0, 0, 0}, {0, 0, 0}},
      {"neither", RS_RECEIPTS, nullptr, 0, nullptr, {0, 0, 0}, {0, 0, 0}},
      {"a summary", RS_RECEIPTS | RS_SUMMARY, kPeer, 0, nullptr, {0, 0, 0}, {0, 0, 0}},
      {"a search", RS_RECEIPTS, kPeer, 0, "hi", {0, 0, 0}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t id = open(c.flags, c.address, c.gid, c.search);
    ASSERT_NE(0u, id);
    EXPECT_EQ(c.bob, counters());
    EXPECT_EQ(c.group, counters(nullptr, 9));
    EXPECT_EQ(0u, open(RS_CLOSE, nullptr, 0, nullptr, &rec, id));  // closing gives 0
    EXPECT_EQ((Counters{0, 0, 0}), counters());
    EXPECT_EQ((Counters{0, 0, 0}), counters(nullptr, 9));
    EXPECT_EQ(-1, a->read_session_read(id, 1));  // gone
  }
  // A second close finds no session, and opens none.
  uint32_t id = open(0);
  EXPECT_EQ(0u, open(RS_CLOSE, kPeer, 0, nullptr, &rec, id));
  EXPECT_EQ(0u, open(RS_CLOSE, kPeer, 0, nullptr, &rec, id));
  EXPECT_EQ((Counters{0, 0, 0}), counters());
  EXPECT_EQ(nullptr, a->read_sessions->head);
  uint32_t again = open(0);
  EXPECT_NE(0u, again);
  EXPECT_EQ(again, open(0, kPeer, 0, nullptr, &rec, again));  // an open id is given back
}

TEST_F(ReadSessionTest, ASecondReceiptsSessionOfTheListenerPausesTheFirst) {
  int other_listener = 0;
  uint32_t first = open(RS_RECEIPTS);
  uint32_t second = open(RS_RECEIPTS);
  EXPECT_EQ((Counters{2, 2, 1}), counters());
  uint32_t elsewhere = open(RS_RECEIPTS, kPeer, 0, nullptr, &other_listener);
  EXPECT_EQ((Counters{3, 3, 2}), counters());  // another listener pauses nothing
  open(RS_RECEIPTS, "carol");
  EXPECT_EQ((Counters{3, 3, 2}), counters());  // nor does another conversation

  open(0, kPeer, 0, nullptr, &rec, second);  // without RS_RECEIPTS: paused
  EXPECT_EQ((Counters{3, 3, 1}), counters());
  open(RS_RECEIPTS, kPeer, 0, nullptr, &rec, first);  // resumed
  EXPECT_EQ((Counters{3, 3, 2}), counters());
  open(RS_CLOSE, kPeer, 0, nullptr, &rec, second);  // a paused one closes without touching rs_active
  EXPECT_EQ((Counters{2, 2, 2}), counters());
  open(RS_CLOSE, kPeer, 0, nullptr, &rec, first);
  open(RS_CLOSE, kPeer, 0, nullptr, &rec, elsewhere);
  EXPECT_EQ((Counters{0, 0, 0}), counters());
}

TEST_F(ReadSessionTest, PagesReachTheListenerAndMarkTheConversationRead) {
  for (uint32_t i = 1; i <= 3; i++) from_bob(i, kNow - 1000 + i);
  MessageParams own = outgoing(7);
  own.when = kNow - 10;
  ASSERT_EQ(0, send(&own, "mine"));
  EXPECT_EQ(3, unread());
  rec.clear();

  int session_listener = 0;
  uint32_t id = open(RS_RECEIPTS, kPeer, 0, nullptr, &session_listener);
  EXPECT_EQ(4, a->read_session_count(id, COUNT_ANY));
  EXPECT_EQ(3, a->read_session_count(id, MSG_STATUS_RECEIVED));
  EXPECT_EQ(3, a->read_session_read(id, 3));
  std::vector<qf::Seen> rows = rec.all_messages();
  ASSERT_EQ(3u, rows.size());
  EXPECT_EQ(7u, rows[0].p.id);
  EXPECT_EQ(peer_id(3), rows[1].p.id);
  for (const qf::Seen& row : rows) {
    EXPECT_EQ(id, row.p.read_session_id);
    EXPECT_EQ(static_cast<void*>(&session_listener), static_cast<void*>(row.p.listener));
    EXPECT_EQ(READ_MODE_SESSION, row.p.origin);
  }
  EXPECT_EQ(MSG_FLAG_LAST_ROW, rows[2].p.flags & (MSG_FLAG_LAST_ROW | MSG_FLAG_NO_MORE_ROWS));
  EXPECT_EQ(1, unread());  // two unread rows were read
  EXPECT_EQ(2, count_status(MSG_STATUS_RECEIVED_READ));
  EXPECT_EQ(1, a->read_session_read(id, 3));
  EXPECT_EQ(MSG_FLAG_LAST_ROW | MSG_FLAG_NO_MORE_ROWS,
            rec.all_messages().back().p.flags & (MSG_FLAG_LAST_ROW | MSG_FLAG_NO_MORE_ROWS));
  EXPECT_EQ(0, count_status(MSG_STATUS_RECEIVED));
  EXPECT_EQ(0, unread());
}

// The listener opens another database from the first row of a read: the
// read keeps the store it reads until it ends and hands no further row of
// it on; the replaced store is closed once the read is over (its file
// whole), and the new one is in use.
TEST_F(ReadSessionTest, AListenerMayOpenAnotherDatabaseDuringARead) {
  for (uint32_t i = 1; i <= 5; i++) from_bob(i, kNow - 1000 + i);
  rec.clear();
  int opened = -2;
  rec.message_hook = [&](MessageParams* p, const char*, const void*, int32_t) {
    if (p->origin == READ_MODE_SESSION && opened == -2) opened = a->open_database("other.db");
  };
  uint32_t id = open(0);
  a->read_session_read(id, 5);
  rec.message_hook = nullptr;
  EXPECT_EQ(0, opened);
  EXPECT_EQ(1u, rec.all_messages().size());
  ASSERT_NE(nullptr, store_now(a));
  EXPECT_NE(std::string::npos, std::string(store_now(a)->path).find("other")) << store_now(a)->path;
  RawDb raw(db_path);
  EXPECT_EQ(5, raw.number("select count(*) from messages where channel=0"));
  rec.clear();
  EXPECT_EQ(0, a->read_session_read(open(0), 5));
  EXPECT_EQ(0u, rec.all_messages().size());
}

TEST_F(ReadSessionTest, UnsentRowPastItsExpiryArrivesAsExpired) {
  MessageParams own = outgoing(7);
  own.when = kNow - 7200000;
  own.expiry = 60;
  ASSERT_EQ(0, a->add_message(&own, kPeer, "late", 4));
  rec.clear();
  uint32_t id = open(0);
  EXPECT_EQ(1, a->read_session_read(id, 5));
  ASSERT_EQ(1u, rec.message_count());
  EXPECT_EQ(MSG_STATUS_UNDELIVERABLE, rec.all_messages()[0].p.status);
  EXPECT_EQ(MSG_STATUS_UNDELIVERABLE, status_of(7));
}

TEST_F(ReadSessionTest, SummaryRowsSetTheUnreadCounters) {
  from_bob(1, kNow - 300);
  from_bob(2, kNow - 200);
  MessageParams g = received(peer_id(3), kNow - 100);
  g.groupid = 9;
  setMember(store_now(a), 9, kPeer, (int32_t)strlen(kPeer), 0, MEMBER_ADD);  // the sender is a known member
  ASSERT_EQ(0, receive(&g, "to the group"));
  mutex_lock(&a->rs_lock);
  get_peer(a, kPeer, 1)->unread = 40;  // a stale count
  mutex_unlock(&a->rs_lock);
  rec.clear();
  uint32_t id = open(RS_SUMMARY, nullptr);
  EXPECT_EQ(2, a->read_session_read(id, 10));
  std::vector<qf::Seen> rows = rec.all_messages();
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ(9u, rows[0].p.groupid);
  EXPECT_EQ(1, rows[0].p.channel);
  EXPECT_EQ(READ_MODE_SUMMARY, rows[0].p.origin);
  uint64_t taken = 0;
  EXPECT_EQ(2, peer_unread(a, get_peer(a, kPeer, 1), &taken));
  EXPECT_EQ(kNow, taken);
  EXPECT_EQ(1, peer_unread(a, get_group(a, 9, 1), nullptr));
  EXPECT_EQ(3, count_status(MSG_STATUS_RECEIVED));  // the summary marks nothing read
}

TEST_F(ReadSessionTest, MarkConversationReadAndMarkUnread) {
  for (uint32_t i = 1; i <= 3; i++) from_bob(i, kNow - 1000 + i);
  EXPECT_EQ(3, a->message_count(0, kPeer, 0, MSG_STATUS_RECEIVED));
  EXPECT_EQ(0, receipts_to());
  EXPECT_EQ(3, a->mark_conversation_read(kPeer, 0, 1));
  EXPECT_EQ(1, receipts_to());  // one receipt, for the newest
  EXPECT_EQ(0, a->message_count(0, kPeer, 0, MSG_STATUS_RECEIVED));
  EXPECT_EQ(0, a->mark_conversation_read(kPeer, 0, 1));
  EXPECT_EQ(1, receipts_to());

  EXPECT_EQ(1, a->mark_unread(kPeer, 0, 0));  // the newest received back to 18
  EXPECT_EQ(MSG_STATUS_RECEIVED, status_of(peer_id(3)));
  EXPECT_EQ(1, a->mark_unread(kPeer, 0, 0));  // something is unread: the count
  EXPECT_EQ(0, a->mark_unread(kPeer, 0, 5));  // a 32-bit id: nothing
  EXPECT_EQ(0, a->mark_unread(kPeer, 0, peer_id(1)));
  EXPECT_EQ(MSG_STATUS_RECEIVED, status_of(peer_id(1)));
  EXPECT_EQ(2, a->message_count(0, kPeer, 0, MSG_STATUS_RECEIVED));
  EXPECT_EQ(2, a->mark_conversation_read(kPeer, 0, 0));  // no receipt
  EXPECT_EQ(1, receipts_to());
  EXPECT_EQ(0, a->mark_unread("carol", 0, 0));  // nothing received from carol
}

TEST_F(ReadSessionTest, ReceiptsFollowTheForeground) {
  a->set_foreground(0);
  uint32_t id = open(RS_RECEIPTS);
  from_bob(1, kNow - 100, true);  // in the background: stored unread, the receipt waits
  EXPECT_EQ(MSG_STATUS_RECEIVED, status_of(peer_id(1)));
  EXPECT_EQ(0, receipts_to());
  a->set_foreground(1);  // the active session completes its read
  EXPECT_EQ(MSG_STATUS_RECEIVED_READ, status_of(peer_id(1)));
  EXPECT_EQ(1, receipts_to());

  from_bob(2, kNow - 50, true);  // in the foreground: stored read, receipt at once
  EXPECT_EQ(MSG_STATUS_RECEIVED_READ, status_of(peer_id(2)));
  EXPECT_EQ(2, receipts_to());
  open(0, kPeer, 0, nullptr, &rec, id);  // paused: no longer on screen
  from_bob(3, kNow - 20, true);
  EXPECT_EQ(MSG_STATUS_RECEIVED, status_of(peer_id(3)));
  EXPECT_EQ(2, receipts_to());
  open(RS_RECEIPTS, kPeer, 0, nullptr, &rec, id);  // back: marked read, receipt sent
  EXPECT_EQ(MSG_STATUS_RECEIVED_READ, status_of(peer_id(3)));
  EXPECT_EQ(3, receipts_to());
}

// The end of each request is told once, also when the batch with its last
// row comes again.
TEST_F(ReadSessionTest, ServerSyncIsAskedOnceUntilTheReply) {
  struct Ends : qf::Collector {
    std::vector<uint32_t> ends;
    void on_sync_end(uint32_t sync_id, uint32_t, uint64_t) override { ends.push_back(sync_id); }
  } ends;
  a->add_listener(0, &ends, 1);
  uint32_t id = open(0);
  EXPECT_EQ(1, a->read_session_sync(id, 20));
  EXPECT_EQ(0, a->read_session_sync(id, 20));
  EXPECT_EQ(-1, a->read_session_sync(id + 1, 20));
  // The last row of the reply, more remaining: a new request may go.
  MessageParams last = received(peer_id(50), kNow - 5000);
  last.syncid = id;
  last.sync_left = 30;
  last.flags = MSG_FLAG_LAST_ROW;
  ASSERT_EQ(0, receive(&last, "older"));
  ASSERT_EQ(0, receive(&last, "older"));  // its batch again
  EXPECT_EQ(1, rows_of(peer_id(50)));
  EXPECT_EQ(1u, ends.ends.size());
  EXPECT_EQ(1, a->read_session_sync(id, 20));
  last.id = peer_id(51);
  last.flags = MSG_FLAG_LAST_ROW | MSG_FLAG_NO_MORE_ROWS;  // nothing older remains
  ASSERT_EQ(0, receive(&last, "oldest"));
  ASSERT_EQ(0, receive(&last, "oldest"));
  EXPECT_EQ(0, a->read_session_sync(id, 20));
  EXPECT_EQ((std::vector<uint32_t>{id, id}), ends.ends);
}

class NoStoreTest : public store_test::StoreTest {};

TEST_F(NoStoreTest, WithoutAStoreSessionsOpenButNothingReads) {
  DBApp* a = app(1001);
  ASSERT_NE(nullptr, a);
  uint32_t id = a->read_session_open(0, RS_RECEIPTS | RS_NO_PRESENCE, 0, "bob", 0, nullptr, nullptr);
  EXPECT_NE(0u, id);
  EXPECT_EQ(-1, a->read_session_read(id, 5));
  EXPECT_EQ(-1, a->read_session_sync(id, 5));
  EXPECT_EQ(-1, a->read_session_count(id, COUNT_ANY));
  EXPECT_EQ(-1, a->message_count(0, "bob", 0, COUNT_ANY));
  EXPECT_EQ(-1, a->mark_conversation_read("bob", 0, 1));
  EXPECT_EQ(0, a->mark_unread("bob", 0, 0));
  a->flush_store(0);
  a->flush_store(1);
  EXPECT_EQ(0u, a->read_session_open(id, RS_CLOSE, 0, nullptr, 0, nullptr, nullptr));
}

}  // namespace
