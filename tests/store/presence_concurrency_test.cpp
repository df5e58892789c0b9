// The presence queries on application threads (is_online, last_seen,
// has_activity, in_activity) while bob's worker takes alice's presence
// items, the service's code-38 answers and pushes, and fires the peer
// timers: the fields they share are read and written under the presence
// lock (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "presence_pair_fixture.h"

using presence_test::kAlice;
using presence_test::PresencePairTest;

namespace {

TEST_F(PresencePairTest, QueriesOnApplicationThreadsWhileTheWorkerUpdates) {
  ASSERT_TRUE(start());
  TsPresence online_20s;
  online_20s.duration_s = 20;
  ASSERT_EQ(0, test_service_set_presence(&service, kAlice, &online_20s));
  std::atomic<bool> done{false};
  std::atomic<uint64_t> queries{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; t++) {
    readers.emplace_back([&] {
      while (!done) {
        bob.app->is_online("alice");
        bob.app->last_seen("alice");
        bob.app->has_activity("alice", 0);
        bob.app->in_activity("alice", 0);
        queries++;
      }
    });
  }
  const uint32_t types[] = {PRESENCE_TIMED, PRESENCE_ACTIVITY, PRESENCE_TIMED_END, PRESENCE_ONLINE,
                            PRESENCE_ACTIVITY_END, PRESENCE_OFFLINE};
  for (int round = 0; round < 20; round++) {
    for (uint32_t type : types) ASSERT_EQ(0, send(&alice, "bob", type, 0));
    ASSERT_EQ(0, push_last_seen("alice", round % 3, round % 2 ? 20 : 0));
    advance_ms(3000);  // timers fall due meanwhile
  }
  // The last item, once taken, leaves alice active. The clock runs on, as
  // sends held by the send rate wait for it.
  ASSERT_EQ(0, send(&alice, "bob", PRESENCE_ACTIVITY, 9));
  const bool last = run_clock_until([&] {
    for (const presence_test::Report& r : bob.rec.of("alice", PRESENCE_ACTIVITY))
      if (r.value == 9) return true;
    return false;
  });
  ASSERT_TRUE(wait_for([&] { return queries.load() > 100; }));
  done = true;
  for (std::thread& t : readers) t.join();
  ASSERT_TRUE(last);
  EXPECT_EQ(1, bob.app->has_activity("alice", 0));
  EXPECT_FALSE(subscriptions("alice").empty());
}

}  // namespace
