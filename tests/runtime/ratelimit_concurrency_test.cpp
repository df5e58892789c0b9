// The guarded limiter while application threads check it and the worker
// rebuilds it.
#include "runtime/ratelimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace {

// Four threads hit one limiter and the totals must be exact, so an increment lost between threads
// shows as a count below 20000.
TEST(RateLimitConcurrency, EveryHitIsCounted) {
  ManualClockScope clock;  // one window for every hit
  RateLimit limit;
  rate_limit_init(&limit);
  // 0x22 doubles both window and maximum for the second rule, giving (3600,1000000)
  // (7200,2000000), far above the 20000 hits made here.
  ASSERT_EQ(rate_limit_rebuild(&limit, 1000000, 3600, 0x22), 2);

  constexpr int kThreads = 4, kHits = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < kHits; i++) rate_limit_hit(&limit);
    });
  for (auto& t : threads) t.join();

  RateRule rules[RATE_RULES_MAX];
  rate_limit_get(&limit, rules);
  EXPECT_EQ(rules[0].count, kThreads * kHits);
  EXPECT_EQ(rules[1].count, kThreads * kHits);
  rate_limit_destroy(&limit);
}

TEST(RateLimitConcurrency, ReadersNeverSeeAHalfRebuiltList) {
  ManualClockScope clock;
  RateLimit limit;
  rate_limit_init(&limit);
  std::atomic<bool> done{false};

  // The worker switches between two configurations.
  std::thread worker([&] {
    for (int i = 0; i < 20000; i++) {
      // The high hex digit multiplies the window, the low one the maximum: 0x63 gives 10*6=60 and
      // 2*3=6.
      if (i % 2) rate_limit_rebuild(&limit, 2, 10, 0x63);  // (10,2) (60,6)
      else rate_limit_rebuild(&limit, 7, 5, 0x32);         // (5,7) (15,14)
    }
    done = true;
  });
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; t++)
    readers.emplace_back([&] {
      while (!done) {
        rate_limit_hit(&limit);
        RateRule r[RATE_RULES_MAX];
        rate_limit_get(&limit, r);
        bool a = r[0].window == 10 && r[0].max == 2 && r[1].window == 60 && r[1].max == 6;
        bool b = r[0].window == 5 && r[0].max == 7 && r[1].window == 15 && r[1].max == 14;
        bool empty = r[0].window == 0;  // before the first rebuild
        // Counts are not compared, as hits keep changing them. Both configurations have two rules,
        // so a third window must be 0.
        if (!(a || b || empty) || r[2].window != 0) torn++;
      }
    });
  // The worker sets done, which ends the readers' loops; destroy must wait until all have joined.
  worker.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  rate_limit_destroy(&limit);
}

}  // namespace
