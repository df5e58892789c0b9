// New message ids from many threads at once (also run under
// ThreadSanitizer): the list of recent ids has a lock of its own, so it
// stays whole, and a thread that holds the send lock (as the end-to-end
// notice path does while it stores a notice) never holds ids up.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "store/dbapp.h"
#include "store_fixture.h"
#include "support/wait.h"

using store_test::StoreTest;

namespace {

class MessageIdConcurrency : public StoreTest {};

TEST_F(MessageIdConcurrency, RecentIdsStayWholeUnderManyThreads) {
  DBApp* a = app(7);
  ASSERT_NE(nullptr, a);
  ASSERT_EQ(0, a->open_database("ids.db"));
  std::mutex lock;
  std::set<uint32_t> given;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      std::vector<uint32_t> mine;
      for (int i = 0; i < 300; i++) mine.push_back(a->new_message_id());
      std::lock_guard<std::mutex> hold(lock);
      given.insert(mine.begin(), mine.end());
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<uint32_t> recent(a->recent_ids, a->recent_ids + DBAPP_RECENT_IDS);
  EXPECT_EQ((size_t)DBAPP_RECENT_IDS, recent.size());  // no id lost or doubled by a torn shift
  for (uint32_t id : recent) EXPECT_EQ(1u, given.count(id)) << id;
  EXPECT_EQ(0u, given.count(0));
}

TEST_F(MessageIdConcurrency, TheSendLockDoesNotHoldIdsUp) {
  DBApp* a = app(7);
  ASSERT_NE(nullptr, a);
  ASSERT_EQ(0, a->open_database("ids.db"));
  mutex_lock(&a->send_lock);
  std::atomic<uint32_t> id{0};
  std::thread other([&] { id = a->new_message_id(); });
  // Bound: only an id that waits for the send lock (forever) fails it.
  bool got = wait_for([&] { return id.load() != 0; }, 20000);
  mutex_unlock(&a->send_lock);
  other.join();
  EXPECT_TRUE(got);
}

}  // namespace
