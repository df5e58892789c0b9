#include "runtime/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/thread.h"
#include "support/wait.h"

namespace {

struct ManualClockTest : ::testing::Test {
  void TearDown() override { engine_clock_system(); }
};

TEST_F(ManualClockTest, StandsStillUntilAdvancedAndMovesBothReadingsTogether) {
  engine_clock_manual(1700000000000ULL);
  ASSERT_EQ(engine_clock_is_manual(), 1);
  uint64_t us = engine_clock_us();
  EXPECT_EQ(engine_clock_ms(), 1700000000000ULL);
  EXPECT_EQ(engine_clock_us(), us);
  ASSERT_EQ(engine_clock_advance(60ULL * 1000000), 0);
  EXPECT_EQ(engine_clock_us(), us + 60ULL * 1000000);
  EXPECT_EQ(engine_clock_ms(), 1700000060000ULL);
  EXPECT_EQ(engine_clock_s(), 1700000060ULL);
}

TEST_F(ManualClockTest, SystemClockCannotBeAdvanced) {
  engine_clock_system();
  EXPECT_EQ(engine_clock_is_manual(), 0);
  EXPECT_EQ(engine_clock_advance(1000), -1);
  uint64_t a = engine_clock_us();
  EXPECT_GE(engine_clock_us(), a);
}

void count_wake(void* arg) { static_cast<std::atomic<int>*>(arg)->fetch_add(1); }

TEST_F(ManualClockTest, AdvanceCallsEveryWakerUntilRemoved) {
  std::atomic<int> a{0}, b{0};
  ASSERT_EQ(engine_clock_add_waker(count_wake, &a), 0);
  ASSERT_EQ(engine_clock_add_waker(count_wake, &b), 0);
  engine_clock_manual(0);
  int after_switch = a.load();
  engine_clock_advance(1);
  EXPECT_EQ(a.load(), after_switch + 1);
  engine_clock_remove_waker(count_wake, &a);
  engine_clock_advance(1);
  EXPECT_EQ(a.load(), after_switch + 1);
  EXPECT_EQ(b.load(), after_switch + 2);
  engine_clock_remove_waker(count_wake, &b);
}

// A 60 s engine sleep ends when the test advances the clock by 60 s, and not
// while it has moved less.
TEST_F(ManualClockTest, SleepEndsOnAdvanceNotBefore) {
  engine_clock_manual(0);
  std::atomic<int> done{0};
  std::atomic<uint32_t> tid{0};
  const uint64_t deadline = engine_clock_us() + 60ULL * 1000000;
  std::thread sleeper([&] {
    tid = sys_gettid();
    engine_clock_sleep_until_us(deadline, nullptr);
    done = 1;
  });
  ASSERT_TRUE(wait_for([&] { return engine_clock_next_wait() == deadline; }));  // the sleep has begun
  engine_clock_advance(59ULL * 1000000);
  // Woken or not by the advance, the sleeper is asleep again (or returned
  // early, wrongly).
  EXPECT_TRUE(wait_for([&] { return done.load() != 0 || thread_is_blocked(tid); }));
  EXPECT_EQ(done.load(), 0);
  engine_clock_advance(1ULL * 1000000);
  sleeper.join();
  EXPECT_EQ(done.load(), 1);
}

TEST_F(ManualClockTest, SleepEndsOnStopWord) {
  engine_clock_manual(0);
  volatile int stop = 0;
  std::thread sleeper([&] { EXPECT_EQ(engine_clock_sleep_us(3600ULL * 1000000, &stop), 1); });
  stop = 1;
  sleeper.join();
}

// A sleep announces its deadline while it lasts; the earliest announced
// one is the next wait.
TEST_F(ManualClockTest, SleepsAnnounceTheirDeadlines) {
  engine_clock_manual(0);
  EXPECT_EQ(0u, engine_clock_next_wait());
  const uint64_t now = engine_clock_us();
  int later = engine_clock_wait_begin(now + 90ULL * 1000000);
  ASSERT_GE(later, 0);
  std::thread sleeper([&] { engine_clock_sleep_until_us(now + 30ULL * 1000000, nullptr); });
  EXPECT_TRUE(wait_for([&] { return engine_clock_next_wait() == now + 30ULL * 1000000; }));
  EXPECT_EQ(30ULL * 1000000, engine_clock_advance_to_next_wait());
  sleeper.join();
  EXPECT_EQ(now + 90ULL * 1000000, engine_clock_next_wait());
  engine_clock_wait_end(later);
  EXPECT_EQ(0u, engine_clock_next_wait());
  EXPECT_EQ(0u, engine_clock_advance_to_next_wait());  // a withdrawn wait is not jumped to
}

}  // namespace
