// The macOS engine clock: Mach ticks since the first call, scaled by the
// time base, plus the wall-clock time read at the first call.
//
// The first call happens once per process, so each case runs in a child
// process of its own, in which nothing has read the clock yet (the test
// program itself never does).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "platform/macos/standin.h"
#include "runtime/thread.h"

namespace {

// Runs body in a child process; the child's exit status tells whether its
// expectations held (their messages appear in the output as they fail).
void in_child(const std::function<void()>& body) {
  fflush(stdout);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (standin_timebase_queries() != 0) {
      fprintf(stderr, "the clock was read before the child started\n");
      _exit(2);
    }
    body();
    fflush(stdout);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// The expected reading: the first reading plus ticks scaled exactly.
uint64_t reference(uint64_t first, uint64_t ticks, uint32_t numer, uint32_t denom) {
  return first + (uint64_t)((unsigned __int128)ticks * numer / denom);
}

TEST(MacosClock, TheFirstCallReadsTheWallClock) {
  in_child([] {
    standin_freeze_ticks(123456789);
    uint64_t before = wallclock_us() * 1000;
    uint64_t first = clock_ns();
    uint64_t after = wallclock_us() * 1000;
    EXPECT_LE(before, first);
    EXPECT_GE(after, first);
    // Frozen ticks: no time passes for the clock.
    EXPECT_EQ(first, clock_ns());
    EXPECT_EQ(1u, standin_timebase_queries());
  });
}

// With timebase 125/3 (ticks of 41.67 ns) every reading is the first one
// plus the ticks since then, scaled exactly, also where ticks times 125 no
// longer fit 64 bits.
TEST(MacosClock, TicksSinceTheFirstCallScaledByTheTimeBase) {
  in_child([] {
    ASSERT_EQ(0, standin_set_timebase(125, 3));
    standin_freeze_ticks(1ULL << 62);  // a large start: only ticks since it count
    uint64_t first = clock_ns();
    const uint64_t steps[] = {1, 1, 1, 2, 1000, 123456789, 1ULL << 40, (1ULL << 57) + (1ULL << 56), 7};
    uint64_t ticks = 0;
    uint64_t last = first;
    for (uint64_t step : steps) {
      standin_step_ticks(step);
      ticks += step;
      uint64_t now = clock_ns();
      EXPECT_EQ(reference(first, ticks, 125, 3), now) << ticks;
      EXPECT_GE(now, last);
      last = now;
    }
  });
}

TEST(MacosClock, ReadingsNeverDecrease) {
  in_child([] {
    ASSERT_EQ(0, standin_set_timebase(125, 3));
    uint64_t last = clock_ns();
    std::vector<std::thread> readers;
    std::atomic<int> backwards{0};
    for (int t = 0; t < 4; t++) {
      readers.emplace_back([&backwards] {
        uint64_t prev = clock_ns();
        for (int i = 0; i < 100000; i++) {
          uint64_t now = clock_ns();
          if (now < prev) backwards++;
          prev = now;
        }
      });
    }
    for (auto& r : readers) r.join();
    EXPECT_EQ(0, backwards.load());
    EXPECT_GE(clock_ns(), last);
  });
}

// Threads whose first calls meet share one time base, one start and one
// wall-clock base: with frozen ticks they all read the same value.
TEST(MacosClock, ThreadsMakingTheFirstCallTogetherShareTheBaseReadings) {
  in_child([] {
    standin_freeze_ticks(5000);
    const int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<uint64_t> readings(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        ready++;
        while (ready.load() < kThreads) std::this_thread::yield();
        readings[t] = clock_ns();
      });
    }
    for (auto& t : threads) t.join();
    for (int t = 1; t < kThreads; t++) EXPECT_EQ(readings[0], readings[t]) << t;
    EXPECT_EQ(1u, standin_timebase_queries());
    standin_step_ticks(3);
    EXPECT_EQ(readings[0] + 3, clock_ns());
  });
}

}  // namespace
