// Read sessions used from several threads at once: an application thread
// pages through a session and asks for a sync while another closes it and
// the receive path (here a thread of its own) finds it for the rows of a
// sync answer, and receives messages that move the unread counters and the
// waiting receipt. A session closed under a user must not be freed under
// it (AddressSanitizer), and the read state of the conversation is shared
// under its lock (ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "app_fixture.h"
#include "engine/peer_tables.h"
#include "engine/peers.h"
#include "store/message_query.h"
#include "store/message_reader.h"
#include "store/read_session.h"

using store_test::AppTest;
using store_test::kPeer;
using store_test::peer_id;

namespace {

class ReadSessionConcurrencyTest : public AppTest {
 protected:
  ReadSessionConcurrencyTest() { memory_folder = true; }
};

TEST_F(ReadSessionConcurrencyTest, ClosingWhileOtherThreadsUseTheSession) {
  for (uint32_t i = 1; i <= 20; i++) {
    MessageParams p = received(peer_id(i), 1700000000000ull + i);
    ASSERT_EQ(0, receive(&p, "row " + std::to_string(i)));
  }
  const int kRounds = 60;
  for (int round = 0; round < kRounds; round++) {
    uint32_t id = a->read_session_open(0, RS_RECEIPTS | RS_NO_PRESENCE, 0, kPeer, 0, nullptr, nullptr);
    ASSERT_NE(0u, id);
    std::atomic<int> reads{0};
    std::thread reader([&] {
      while (a->read_session_read(id, 2) >= 0) {
        a->read_session_count(id, COUNT_ANY);
        a->read_session_sync(id, 5);
        reads++;
      }
    });
    std::thread worker([&] {
      // Last rows of a sync answer for the session, until it is gone.
      for (uint32_t n = 0; n < 200; n++) {
        MessageParams row = received(peer_id(1000 + (uint32_t)round * 200 + n), 1600000000000ull);
        row.syncid = id;
        row.sync_left = 3;
        row.flags = MSG_FLAG_LAST_ROW;
        in_store_call(a, [&] { return a->on_message(&row, kPeer, "x", 1); });
        if (a->read_session_count(id, COUNT_ANY) < 0) break;
      }
    });
    while (reads.load() < 2) std::this_thread::yield();
    EXPECT_EQ(0u, a->read_session_open(id, RS_CLOSE, 0, nullptr, 0, nullptr, nullptr));
    reader.join();
    worker.join();
    EXPECT_EQ(-1, a->read_session_read(id, 1));
  }
  PeerEntry* bob = get_peer(a, kPeer, 0);
  ASSERT_NE(nullptr, bob);
  mutex_lock(&a->rs_lock);
  EXPECT_EQ(0, bob->rs_open);
  EXPECT_EQ(0, bob->rs_receipts);
  EXPECT_EQ(0, bob->rs_active);
  mutex_unlock(&a->rs_lock);
}

TEST_F(ReadSessionConcurrencyTest, ReadStateIsSharedBetweenTheReceivePathAndTheApplication) {
  a->set_foreground(1);
  uint32_t id = a->read_session_open(0, RS_RECEIPTS | RS_NO_PRESENCE, 0, kPeer, 0, nullptr, nullptr);
  uint32_t summary = a->read_session_open(0, RS_SUMMARY, 0, nullptr, 0, nullptr, nullptr);
  std::atomic<bool> done{false};
  std::thread wire([&] {
    for (uint32_t i = 1; i <= 300; i++) {
      MessageParams p = received(peer_id(i), 1700000000000ull + i);
      p.flags = 0x2;  // a read receipt is asked
      receive(&p, "m");
    }
    done = true;
  });
  int rounds = 0;
  while (!done.load() || rounds < 3) {
    a->read_session_open(id, (rounds % 2 ? (uint32_t)RS_RECEIPTS : 0u) | RS_NO_PRESENCE, 0, kPeer, 0, nullptr, nullptr);
    a->read_session_read(id, 5);
    a->read_session_read(summary, 3);  // sets the unread counter
    a->flush_store(1);
    a->mark_conversation_read(kPeer, 0, 1);
    a->mark_unread(kPeer, 0, 0);
    peer_unread(a, get_peer(a, kPeer, 1), nullptr);
    rounds++;
  }
  wire.join();
  a->read_session_open(id, RS_RECEIPTS | RS_NO_PRESENCE, 0, kPeer, 0, nullptr, nullptr);
  store_test::RawDb raw(db_path);
  EXPECT_EQ(300, raw.number("select count(*) from messages where channel=0 and sender='bob'"));
}

}  // namespace
