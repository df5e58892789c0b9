// The crew's helpers against the threads that hand them work (also run under
// ThreadSanitizer): every item of a job runs once, a posted job taken back
// leaves no helper touching it, and work made visible before a notify is
// never left waiting, however it meets a helper going to sleep.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/crew.h"

namespace {

// Waits for pred with a deadline, yielding between looks (a wake-up takes
// microseconds; the 2 ms polls of wait_for would set the pace).
bool soon(const std::function<bool()>& pred, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::yield();
  }
  return true;
}

struct CrewGuard {
  Crew crew;
  explicit CrewGuard(int helpers, crew_poll_fn poll = nullptr, crew_ready_fn ready = nullptr, void* arg = nullptr) {
    EXPECT_EQ(0, crew_start(&crew, helpers, poll, ready, arg));
  }
  ~CrewGuard() { crew_stop(&crew); }
};

// A posted job whose items the caller also takes, in order, by claiming
// them: each runs once, and after crew_finish no helper touches the job
// (it is freed at once; the sanitizers see any late touch).
struct Claimed {
  std::vector<std::atomic<int>> state;  // 0 free, 1 taken, 2 done
  std::vector<int> value;
  std::vector<std::atomic<int>> handed;  // times the crew handed the item out
  explicit Claimed(size_t n) : state(n), value(n, 0), handed(n) {}
  void run(uint32_t i) {
    int free_ = 0;
    if (state[i].compare_exchange_strong(free_, 1)) {
      value[i] = int(i) * 3 + 1;
      state[i].store(2);
      return;
    }
    while (state[i].load() != 2) std::this_thread::yield();
  }
};

void claim_item(void* arg, uint32_t i) {
  Claimed* job = static_cast<Claimed*>(arg);
  job->handed[i].fetch_add(1);
  job->run(i);
}

TEST(CrewConcurrency, APostedJobIsSharedWithTheCallerAndTakenBack) {
  CrewGuard g(2);
  for (int round = 0; round < 300; round++) {
    const uint32_t n = 1 + uint32_t(round % 50);
    std::unique_ptr<Claimed> job(new Claimed(n));
    ASSERT_EQ(0, crew_post(&g.crew, n, claim_item, job.get()));
    // Some rounds take only the first items before taking the job back.
    const uint32_t walk = round % 3 == 0 ? n / 2 : n;
    for (uint32_t i = 0; i < walk; i++) {
      job->run(i);
      ASSERT_EQ(int(i) * 3 + 1, job->value[i]);
    }
    crew_finish(&g.crew);
    for (uint32_t i = 0; i < n; i++) {
      const int s = job->state[i].load();
      ASSERT_TRUE(s == 0 || s == 2) << "item " << i << " still running after crew_finish";
    }
    job.reset();
  }
}

TEST(CrewConcurrency, EveryItemOfEveryJobRunsOnce) {
  // With helpers asleep between jobs (no spinning) and awake (spinning);
  // the caller goes through the items in order, as the engine does.
  for (uint64_t spin_ns : {uint64_t(0), uint64_t(CREW_SPIN_US) * 1000u}) {
    CrewGuard g(3);
    ASSERT_EQ(3, g.crew.count);
    g.crew.spin_ns.store(spin_ns);
    for (uint32_t n : {0u, 1u, 2u, 7u, 64u, 500u}) {
      for (int round = 0; round < 20; round++) {
        std::unique_ptr<Claimed> job(new Claimed(n));
        ASSERT_EQ(0, crew_post(&g.crew, n, claim_item, job.get()));
        for (uint32_t i = 0; i < n; i++) job->run(i);
        crew_finish(&g.crew);
        for (uint32_t i = 0; i < n; i++) {
          ASSERT_EQ(int(i) * 3 + 1, job->value[i]) << "item " << i << " of " << n;
          ASSERT_LE(job->handed[i].load(), 1) << "item " << i << " of " << n << " handed out twice";
        }
      }
    }
  }
}

TEST(CrewConcurrency, WithoutHelpersNothingIsPosted) {
  CrewGuard g(0);
  EXPECT_EQ(0, g.crew.count);
  Claimed job(10);
  EXPECT_EQ(-1, crew_post(&g.crew, 10, claim_item, &job));
  crew_notify(&g.crew);  // nothing to wake
  for (auto& st : job.state) EXPECT_EQ(0, st.load());
}

// Polled work: a counter of items waiting, taken by the helpers.
struct Stream {
  std::atomic<int> waiting{0};
  std::atomic<int> done{0};
};

int take_one(void* arg) {
  Stream* s = static_cast<Stream*>(arg);
  int w = s->waiting.load();
  while (w > 0)
    if (s->waiting.compare_exchange_weak(w, w - 1)) {
      s->done.fetch_add(1);
      return 1;
    }
  return 0;
}

int any_waiting(void* arg) { return static_cast<Stream*>(arg)->waiting.load() > 0 ? 1 : 0; }

TEST(CrewConcurrency, NotifiedWorkIsTakenEvenWhenItMeetsAHelperFallingAsleep) {
  Stream s;
  CrewGuard g(2, take_one, any_waiting, &s);
  g.crew.spin_ns.store(0);  // helpers go to sleep at once: every item meets a sleeper or one about to be
  for (int i = 1; i <= 20000; i++) {
    s.waiting.fetch_add(1);
    crew_notify(&g.crew);
    // A lost wake-up leaves the item waiting for good: 20 s is far beyond
    // any wake-up on a loaded machine.
    ASSERT_TRUE(soon([&] { return s.done.load() == i; }, 20000)) << "item " << i;
  }
  // Idle now: both helpers are asleep, and one notify wakes one for new work.
  ASSERT_TRUE(soon([&] { return g.crew.sleeping.load() == 2; }, 20000));
  s.waiting.fetch_add(5);
  crew_notify(&g.crew);
  EXPECT_TRUE(soon([&] { return s.done.load() == 20005; }, 20000));
}

TEST(CrewConcurrency, NotifiesFromManyThreadsLoseNothing) {
  Stream s;
  CrewGuard g(2, take_one, any_waiting, &s);
  g.crew.spin_ns.store(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; i++) {
        s.waiting.fetch_add(1);
        crew_notify(&g.crew);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(soon([&] { return s.done.load() == 8000; }, 20000));
}

TEST(CrewConcurrency, StopEndsHelpersThatSleepOrSpin) {
  for (uint64_t spin_ns : {uint64_t(0), uint64_t(60) * 1000000000u}) {
    Stream s;
    Crew crew;
    ASSERT_EQ(0, crew_start(&crew, 3, take_one, any_waiting, &s));
    crew.spin_ns.store(spin_ns);
    s.waiting.fetch_add(10);
    crew_notify(&crew);
    ASSERT_TRUE(soon([&] { return s.done.load() == 10; }, 20000));
    // A stop must not wait for a minute of spinning, nor for a wake that
    // never comes: 20 s.
    auto t0 = std::chrono::steady_clock::now();
    crew_stop(&crew);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    EXPECT_EQ(0, crew.count);
  }
}

TEST(CrewConcurrency, HelpersSpinOnlyOnTimeTheirWorkEarned) {
  // However long the crew lets a helper spin, one whose work dried up
  // spins a share of the time it worked, then sleeps: here a few items of
  // microseconds, against a cap of a minute. A helper spinning to the cap
  // would not be asleep within 20 s; the wakes that follow find them again.
  Stream s;
  CrewGuard g(2, take_one, any_waiting, &s);
  g.crew.spin_ns.store(uint64_t(60) * 1000000000u);
  for (int round = 1; round <= 3; round++) {
    s.waiting.fetch_add(20);
    crew_notify(&g.crew);
    ASSERT_TRUE(soon([&] { return s.done.load() == 20 * round; }, 20000)) << "round " << round;
    ASSERT_TRUE(soon([&] { return g.crew.sleeping.load() == 2; }, 20000)) << "a helper still spins, round " << round;
  }
}

TEST(CrewConcurrency, PostedJobWithEveryItemTakenLetsHelpersSleep) {
  // The owner took every item and has not finished the job yet: nothing is
  // left for the helpers, which sleep instead of coming back for it.
  CrewGuard g(2);
  g.crew.spin_ns.store(uint64_t(60) * 1000000000u);
  std::unique_ptr<Claimed> job(new Claimed(4));
  ASSERT_EQ(0, crew_post(&g.crew, 4, claim_item, job.get()));
  for (uint32_t i = 0; i < 4; i++) job->run(i);
  EXPECT_TRUE(soon([&] { return g.crew.sleeping.load() == 2; }, 20000));
  crew_finish(&g.crew);
}

#if defined(__linux__)
TEST(CrewConcurrency, ProcessConfinedToOneCoreGetsNoHelpers) {
  // The cores counted are the ones the thread may run on, not the
  // machine's: a process pinned to one core has no core to give a helper.
  int cores = 0, helpers = -1;
  std::thread t([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return;
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &set)) first++;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) return;
    cores = crew_cores();
    helpers = crew_helpers_for_machine(int(CREW_HELPERS_MAX));
  });
  t.join();
  EXPECT_EQ(1, cores);
  EXPECT_EQ(0, helpers);
}
#endif

}  // namespace
