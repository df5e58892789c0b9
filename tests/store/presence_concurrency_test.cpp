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
  // The readers' is_online subscribes before alice's first item arrives
  // (once bob has heard from her, nothing is asked until it expires), so the
  // service's code-38 answer comes in among the items.
  ASSERT_TRUE(wait_for([&] { return !subscriptions("alice").empty(); }));
  const uint32_t types[] = {PRESENCE_TIMED,  PRESENCE_ACTIVITY,     PRESENCE_TIMED_END,
                            PRESENCE_ONLINE, PRESENCE_ACTIVITY_END, PRESENCE_OFFLINE};
  // alice's records the service has taken.
  auto records = [&] {
    size_t n = 0;
    for (const TsRecord& r : test_service_records(&service)) n += r.from_uid == kAlice ? 1 : 0;
    return n;
  };
  // Waits until the service has n of them; the clock moves on meanwhile (a
  // queue that waits for engine time goes on).
  auto sent = [&](size_t n) {
    for (int i = 0; i < 1000; i++) {
      if (wait_for([&] { return records() >= n; }, 20)) return true;
      advance_ms(20);
    }
    return false;
  };
  size_t items = 0;
  for (int round = 0; round < 20; round++) {
    for (uint32_t type : types) ASSERT_EQ(0, send(&alice, "bob", type, 0));
    items += sizeof types / sizeof types[0];
    ASSERT_EQ(0, push_last_seen("alice", round % 3, round % 2 ? 20 : 0));
    ASSERT_TRUE(sent(items));
    advance_ms(3000);  // timers fall due meanwhile
  }
  // The last item, once taken, leaves alice active.
  ASSERT_EQ(0, send(&alice, "bob", PRESENCE_ACTIVITY, 9));
  ASSERT_TRUE(sent(items + 1));
  auto taken = [&] {
    for (const presence_test::Report& r : bob.rec.of("alice", PRESENCE_ACTIVITY))
      if (r.value == 9) return true;
    return false;
  };
  const bool last = wait_for(taken, 20000);
  ASSERT_TRUE(wait_for([&] { return queries.load() > 100; }));
  done = true;
  for (std::thread& t : readers) t.join();
  ASSERT_TRUE(last);
  EXPECT_EQ(1, bob.app->has_activity("alice", 0));
  EXPECT_FALSE(subscriptions("alice").empty());
}

}  // namespace
