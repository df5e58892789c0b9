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
#include "engine/peers.h"
#include "store/control.h"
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

}  // namespace
