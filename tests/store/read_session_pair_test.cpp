// Read sessions between two storage-backed engines through the loopback
// service: read receipts of a conversation on screen, and the server sync
// of older messages (the service answers a session's request with scripted
// rows).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "app_pair_fixture.h"
#include "engine/peer_tables.h"
#include "engine/peers.h"
#include "store/contact_checks.h"
#include "store/contacts_store.h"
#include "store/control.h"
#include "store/message_query.h"
#include "store/read_session.h"

namespace {

// The application listener of bob: records like the pair's, and the ends
// of server syncs.
class SyncListener : public qf::Collector {
 public:
  void on_sync_end(uint32_t sync_id, uint32_t count, uint64_t flags) override {
    std::lock_guard<std::mutex> g(mu);
    ends.push_back({sync_id, count, flags});
  }
  struct End {
    uint32_t id, count;
    uint64_t flags;
  };
  std::vector<End> ends_seen() {
    std::lock_guard<std::mutex> g(mu);
    return ends;
  }
  std::vector<End> ends;
};

class ReadSessionPairTest : public store_test::AppPairTest {
 protected:
  ReadSessionPairTest() { memory_folder = true; }
  static constexpr uint32_t kServerSync = 1u << 12;  // login flag: the server offers synchronisation

  MessageParams plain(uint32_t id, uint64_t flags = 0) {
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.id = id;
    p.expiry = 86400;
    p.flags = flags;
    return p;
  }
  // A row of the service's answer: from alice, older by age_s.
  static TsMessage older_row(uint32_t id, uint64_t age_s, const std::string& text) {
    TsMessage m;
    m.uid = kAlice;
    m.address = "alice";
    m.id = id;
    m.expiry = 86400;
    m.age_s = age_s;
    m.data.assign(text.begin(), text.end());
    return m;
  }
  bool stored(store_test::PairSide* s, const std::string& where, int64_t n) {
    return run_clock_until([&] { return number(s, "select count(*) from messages where " + where) == n; });
  }
  SyncListener listener;  // outlives the engines (stopped in TearDown)
};

TEST_F(ReadSessionPairTest, AReceiptAskedWhileTheConversationIsOnScreenIsSentAtOnce) {
  ASSERT_TRUE(start_service());
  ASSERT_TRUE(both_up());
  bob.app->set_foreground(1);
  int screen = 0;
  uint32_t id = bob.app->read_session_open(0, RS_RECEIPTS | RS_NO_PRESENCE, 0, "alice", 0, nullptr,
                                           reinterpret_cast<KestroListener*>(&screen));
  ASSERT_NE(0u, id);

  MessageParams asks = plain(101, 0x2);  // a read receipt is asked
  ASSERT_EQ(0, alice.app->message(&asks, "bob", "look", 4));
  MessageParams plain_one = plain(102);
  ASSERT_EQ(0, alice.app->message(&plain_one, "bob", "no receipt", 10));
  // Bob stores both as read; only the first answers with a receipt.
  ASSERT_TRUE(stored(&bob, "sender='alice' and channel=0 and status=19", 2));
  ASSERT_TRUE(stored(&alice, "mid='101' and status=3", 1))
      << number(&alice, "select status from messages where mid='101'");
  EXPECT_EQ(0, number(&bob, "select count(*) from messages where sender='alice' and status=18"));
  EXPECT_EQ(1, number(&bob, "select count(*) from messages where channel=129 and sender='alice'"));
  PeerEntry* entry = get_peer(bob.app, "alice", 0);
  ASSERT_NE(nullptr, entry);
  EXPECT_EQ(0, peer_unread(bob.app, entry, nullptr));
  // This server offers no synchronisation: nothing is asked.
  EXPECT_EQ(0, bob.app->read_session_sync(id, 10));
  EXPECT_EQ(0u, test_service_sync_requests(&service).size());
}

// A change given with the id of a closed session, and a close without an
// id, open nothing: no session stays on the conversation (nor its counts in
// the peer entry), and a message that arrives afterwards is stored unread,
// also with bob in the foreground.
TEST_F(ReadSessionPairTest, AChangeOfAClosedSessionOpensNothing) {
  ASSERT_TRUE(start_service());
  ASSERT_TRUE(both_up());
  bob.app->set_foreground(1);
  const struct {
    const char* name;
    bool with_id;
    uint32_t flags;
  } cases[] = {
      {"close again", true, RS_CLOSE},
      {"receipts resumed", true, RS_RECEIPTS},
      {"receipts paused", true, 0},
      {"close without an id", false, RS_CLOSE},
  };
  uint32_t next = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int screen = 0;
    KestroListener* listener = reinterpret_cast<KestroListener*>(&screen);
    const uint32_t id = bob.app->read_session_open(0, RS_RECEIPTS | RS_NO_PRESENCE, 0, "alice", 0, nullptr, listener);
    ASSERT_NE(0u, id);
    ASSERT_EQ(0u, bob.app->read_session_open(id, RS_CLOSE, 0, "alice", 0, nullptr, listener));
    EXPECT_EQ(
        0u, bob.app->read_session_open(c.with_id ? id : 0, c.flags | RS_NO_PRESENCE, 0, "alice", 0, nullptr, listener));
    EXPECT_EQ(nullptr, bob.app->read_sessions->head);
    PeerEntry* entry = get_peer(bob.app, "alice", 0);
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(0, entry->rs_open);
    EXPECT_EQ(0, entry->rs_receipts);

    MessageParams p = plain(++next, 0x2);  // a read receipt is asked
    ASSERT_EQ(0, alice.app->message(&p, "bob", "later", 5));
    const std::string row = "mid='" + std::to_string(((uint64_t)kAlice << 32) | next) + "'";
    ASSERT_TRUE(stored(&bob, row, 1));
    EXPECT_EQ(MSG_STATUS_RECEIVED, number(&bob, "select status from messages where " + row));
  }
}

TEST_F(ReadSessionPairTest, ServerSyncAsksOnceAndStoresTheAnswer) {
  ASSERT_TRUE(start_service([](TestServiceConfig* c) { c->server_flags = kServerSync; }));
  ASSERT_TRUE(both_up());
  bob.app->add_listener(0, &listener, 1);
  MessageParams recent = plain(200);
  ASSERT_EQ(0, alice.app->message(&recent, "bob", "recent", 6));
  ASSERT_TRUE(stored(&bob, "sender='alice' and channel=0", 1));
  const int64_t oldest_ms = number(&bob, "select min(ts) from messages where sender='alice' and channel=0");

  test_service_script_sync(&service, kBob,
                           {older_row(150, 7200, "two hours ago"), older_row(151, 3600, "an hour ago")});
  test_service_script_sync(&service, kBob, {older_row(140, 9000, "oldest")});
  uint32_t id = bob.app->read_session_open(0, RS_NO_PRESENCE, 0, "alice", 0, nullptr, nullptr);
  EXPECT_EQ(1, bob.app->read_session_sync(id, 30));
  EXPECT_EQ(0, bob.app->read_session_sync(id, 30));  // asked already
  ASSERT_TRUE(stored(&bob, "sender='alice' and channel=0", 3));
  ASSERT_TRUE(run_clock_until([&] { return listener.ends_seen().size() == 1; }));
  EXPECT_EQ(id, listener.ends_seen()[0].id);

  std::vector<TsSyncRequest> requests = test_service_sync_requests(&service);
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ(CTRL_HISTORY, requests[0].code);
  EXPECT_EQ(id, requests[0].syncid);
  EXPECT_EQ(30, requests[0].count);
  EXPECT_EQ("alice", requests[0].address);
  EXPECT_EQ((uint64_t)oldest_ms / 1000, requests[0].msg.syncref);  // the oldest stored message
  EXPECT_EQ(((uint64_t)kAlice << 32) | 200, requests[0].msg.refid);

  // The answer said nothing older remains: no second request.
  EXPECT_EQ(0, bob.app->read_session_sync(id, 30));
  EXPECT_EQ(1u, test_service_sync_requests(&service).size());

  // A summary asks with code 26, addressed to the service.
  uint32_t summary = bob.app->read_session_open(0, RS_SUMMARY, 0, nullptr, 0, nullptr, nullptr);
  EXPECT_EQ(1, bob.app->read_session_sync(summary, 10));
  ASSERT_TRUE(stored(&bob, "sender='alice' and channel=0", 4));
  ASSERT_TRUE(run_clock_until([&] { return listener.ends_seen().size() == 2; }));
  requests = test_service_sync_requests(&service);
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ(CTRL_SUMMARY, requests[1].code);
  EXPECT_EQ(summary, requests[1].syncid);
  EXPECT_EQ(0u, requests[1].msg.refid);  // no conversation: no id
  EXPECT_EQ(summary, listener.ends_seen()[1].id);
}

// Records that carry a history-request id, pushed to alice: bob is a
// stranger to her; carol is a contact alice wrote to.
class HistoryRowTest : public ReadSessionPairTest {
 protected:
  static constexpr uint32_t kCarol = 1003;
  static constexpr uint64_t kStatusUpdate = 0x80000000000ull;  // the store's "updates a shown message" bit
  static constexpr uint64_t kBlanked = 0x200000000000000ull;   // deleted for everyone

  bool start() {
    if (!start_service([](TestServiceConfig* c) { c->server_flags = kServerSync; })) return false;
    if (!up(&alice, kAlice, "alice")) return false;
    alice.app->add_listener(0, &listener, 1);
    // Alice's own messages to carol, sent.
    for (uint32_t id : {51u, 52u}) {
      MessageParams p = plain(id);
      const std::string text = "to carol " + std::to_string(id);
      if (alice.app->message(&p, "carol", text.data(), (int32_t)text.size()) != 0) return false;
    }
    return stored(&alice, "sender='carol' and status=1", 2);
  }
  static TsMessage row(uint32_t uid, const std::string& address, uint32_t id, const std::string& text) {
    TsMessage m;
    m.uid = uid;
    m.address = address;
    m.id = id;
    m.expiry = 86400;
    m.data.assign(text.begin(), text.end());
    return m;
  }
  // Pushes the records to alice, then a plain message from carol, and waits
  // until that one is stored: the records before it were taken or dropped.
  bool push(std::vector<TsMessage> records) {
    const uint32_t marker = ++markers;
    records.push_back(row(kCarol, "carol", 9000 + marker, "marker"));
    if (test_service_push(&service, kAlice, records, TS_SENDER_UID_ADDRESS) != 0) return false;
    return stored(&alice, "mid='" + std::to_string(((uint64_t)kCarol << 32) | (9000 + marker)) + "'", 1);
  }
  std::string column(const std::string& sql) { return store_test::RawDb(alice.db).column(sql); }
  // The rows of alice's that carol did not send: mid, sender, gid, status, flag, body.
  std::string rows_but_markers() {
    return column("select mid||' '||sender||' '||gid||' '||status||' '||flag||' '||message from messages "
                  "where sender!='carol' or status=1 order by mid");
  }
  void block_bob() {
    ContactRecord c;
    memset(&c, 0, sizeof c);
    static const char kBobAddress[] = "bob";
    c.profile.address = Blob{0, 3, (uint8_t*)kBobAddress};
    c.synced = SYNC_FLAG_BLOCK_MESSAGES;
    ASSERT_EQ(0, alice.app->set_contact(&c));
  }
  uint32_t markers = 0;
};

// A stranger's records with a history-request id, while alice has asked
// for no history and while her request for carol's conversation is out
// (the id guessed right): none edits, blanks or adds a row; alice's own
// rows stay as they were.
TEST_F(HistoryRowTest, AStrangersRecordWithASyncIdChangesAndAddsNothing) {
  ASSERT_TRUE(start());
  const std::string before = rows_but_markers();
  const uint32_t carols = alice.app->read_session_open(0, RS_NO_PRESENCE, 0, "carol", 0, nullptr, nullptr);
  ASSERT_NE(0u, carols);
  // 77: no request of alice's; then the id of her request for carol's
  // history.
  for (uint64_t syncid : {(uint64_t)77, (uint64_t)0, (uint64_t)carols}) {
    SCOPED_TRACE(syncid);
    if (syncid == 0) {
      // Carol's history is asked for and stays unanswered: the request is out.
      ASSERT_EQ(1, alice.app->read_session_sync(carols, 30));
      continue;
    }
    struct Case {
      const char* name;
      TsMessage m;
    } cases[] = {
        {"edits alice's message to carol", row(kBob, "bob", 51, "EDITED BY BOB")},
        {"blanks alice's other message to carol", row(kBob, "bob", 52, " ")},
        {"plants a row as alice's own sent message", row(kBob, "bob", 99, "alice never said this")},
        {"plants a row in a group bob is not in", row(kBob, "bob", 100, "in group 4242")},
        {"a plain record with the id", row(kBob, "bob", 101, "hello with an id")},
        {"the last row of an answer", row(kBob, "bob", 102, "the end")},
    };
    cases[0].m.status = MSG_STATUS_SENT;
    cases[0].m.flags = kStatusUpdate;
    cases[1].m.status = MSG_STATUS_SENT;
    cases[1].m.flags = kStatusUpdate | kBlanked;
    cases[2].m.status = MSG_STATUS_SENT;
    cases[3].m.groupid = 4242;
    cases[5].m.flags = MSG_FLAG_LAST_ROW | MSG_FLAG_NO_MORE_ROWS;
    for (Case& c : cases) {
      SCOPED_TRACE(c.name);
      c.m.syncid = syncid;
      ASSERT_TRUE(push({c.m}));
      EXPECT_EQ(before, rows_but_markers());
      EXPECT_EQ("0", column("select count(*) from messages where gid=4242 or sender='bob'"));
    }
  }
  // In carol's own conversation too, an id longer than a request's is none.
  TsMessage longer = row(kCarol, "carol", 103, "a longer id");
  longer.syncid = (1ull << 32) | carols;
  longer.flags = MSG_FLAG_LAST_ROW;
  ASSERT_TRUE(push({longer}));
  EXPECT_EQ("0", column("select count(*) from messages where message='a longer id'"));
  EXPECT_TRUE(listener.ends_seen().empty());  // the request for carol's history is still out
}

// The history of a group: rows of that group are stored; a row of
// another group and a one-to-one row in the answer are not.
TEST_F(HistoryRowTest, AGroupsHistoryStoresOnlyThatGroupsRows) {
  ASSERT_TRUE(start());
  TsMessage ours = row(kBob, "bob", 40, "in group 77");
  ours.groupid = 77;
  TsMessage other = row(kBob, "bob", 41, "in group 4242");
  other.groupid = 4242;
  TsMessage direct = row(kBob, "bob", 42, "to alice alone");
  test_service_script_sync(&service, kAlice, {other, direct, ours});  // the last row ends the answer
  const uint32_t id = alice.app->read_session_open(0, RS_NO_PRESENCE, 0, nullptr, 77, nullptr, nullptr);
  ASSERT_EQ(1, alice.app->read_session_sync(id, 30));
  ASSERT_TRUE(run_clock_until([&] { return listener.ends_seen().size() == 1; }));
  EXPECT_EQ("77 in group 77", column("select gid||' '||message from messages where sender='bob' and channel=0"));
}

// Blocked, bob's plain text is refused, and so is the same text with a
// history-request id.
TEST_F(HistoryRowTest, ABlockedStrangersRecordWithASyncIdIsRefused) {
  ASSERT_TRUE(start());
  block_bob();
  TsMessage with_id = row(kBob, "bob", 61, "blocked, with an id");
  with_id.syncid = 5;
  ASSERT_TRUE(push({row(kBob, "bob", 60, "blocked, plain"), with_id}));
  EXPECT_EQ("0", column("select count(*) from messages where sender='bob' and channel=0"));
}

// The history alice asks for of bob's conversation, after she blocked him:
// its rows are stored (bob's older messages and her own to him), except a
// row of another conversation and a row whose id the store holds, which
// stays as it was; once the answer ended, rows with its id are dropped.
TEST_F(HistoryRowTest, TheSyncAskedForStoresItsRowsAlsoOfAPeerBlockedSince) {
  ASSERT_TRUE(start());
  block_bob();
  const std::string carols_rows = column("select mid||' '||flag||' '||message from messages where sender='carol'");
  TsMessage older = row(kBob, "bob", 30, "bob, a week ago");
  older.age_s = 7 * 86400;
  TsMessage own = row(kBob, "bob", 31, "alice to bob, six days ago");
  own.age_s = 6 * 86400;
  own.status = MSG_STATUS_DELIVERED;  // her own message: its id as she gave it
  TsMessage other = row(kCarol, "carol", 32, "carol, in bob's history");
  other.age_s = 5 * 86400;
  TsMessage taken = row(kBob, "bob", 51, "EDITED IN HISTORY");
  taken.status = MSG_STATUS_SENT;
  taken.flags = kStatusUpdate;
  test_service_script_sync(&service, kAlice, {older, own, other, taken});
  const uint32_t id = alice.app->read_session_open(0, RS_NO_PRESENCE, 0, "bob", 0, nullptr, nullptr);
  ASSERT_EQ(1, alice.app->read_session_sync(id, 30));
  ASSERT_TRUE(run_clock_until([&] { return listener.ends_seen().size() == 1; }));
  EXPECT_EQ(id, listener.ends_seen()[0].id);
  const std::string bobs = std::to_string(((uint64_t)kBob << 32) | 30);
  EXPECT_EQ(bobs + " 18 bob, a week ago|31 2 alice to bob, six days ago",
            column("select mid||' '||status||' '||message from messages where sender='bob' and channel=0 order by ts"));
  EXPECT_EQ(carols_rows, column("select mid||' '||flag||' '||message from messages where sender='carol'"));
  EXPECT_EQ("0", column("select count(*) from messages where message='carol, in bob''s history'"));

  // The answer ended (nothing older remains): a row with its id is no
  // answer any more.
  TsMessage late = row(kBob, "bob", 33, "after the end");
  late.syncid = id;
  ASSERT_TRUE(push({late}));
  EXPECT_EQ("2", column("select count(*) from messages where sender='bob' and channel=0"));
}

}  // namespace
