// Timers armed, re-armed and stopped from several threads while one thread
// takes the due entries, as the engine's worker does.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "runtime/clock.h"
#include "runtime/timer.h"

namespace {

constexpr int kProducers = 4;
constexpr int kPerProducer = 16;
constexpr int kEntries = kProducers * kPerProducer;

struct Check {
  int count;
  int64_t last_due;
  bool sorted;
  bool all_armed;
};

int check_entry(TimerEntry* e, void* user) {
  Check* c = (Check*)user;
  if (c->count > 0 && e->due < c->last_due) c->sorted = false;
  if (!e->armed) c->all_armed = false;
  c->last_due = e->due;
  c->count++;
  return 0;
}

TEST(TimerConcurrency, ArmAndStopWhilePopping) {
  TimerList list;
  ASSERT_EQ(0, list.init());
  static TimerEntry entries[kEntries];
  memset(entries, 0, sizeof entries);
  for (int i = 0; i < kEntries; i++) {
    entries[i].owner = &entries[i];
    entries[i].kind = 1;
    entries[i].sub_kind = (uint8_t)(i % kPerProducer);
  }

  std::atomic<bool> stop{false};
  std::atomic<long> pops{0};
  std::atomic<bool> bad_pop{false};
  std::atomic<bool> bad_list{false};

  // The popper may first run only after the producers are done: a pass
  // that begins after stop is its last, so every entry armed by then is
  // taken whatever the scheduler did.
  std::thread popper([&] {
    for (bool last = false; !last;) {
      last = stop.load();
      int64_t ms;
      while (TimerEntry* e = list.pop_due(&ms)) {
        if (e < entries || e >= entries + kEntries) bad_pop = true;
        pops++;
      }
      Check c{0, 0, true, true};
      list.visit(check_entry, &c);
      if (!c.sorted || !c.all_armed || c.count > kEntries) bad_list = true;
    }
  });

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&, p] {
      std::mt19937 rng(p + 1);
      TimerEntry* mine = entries + p * kPerProducer;
      for (int n = 0; n < 20000; n++) {
        TimerEntry* e = &mine[rng() % kPerProducer];
        switch (rng() % 6) {
          case 0:
          case 1: list.start((int64_t)(rng() % 7) - 3, e); break;
          case 2: list.stop(e); break;
          case 3: list.start_sooner((int64_t)(rng() % 5), e); break;
          case 4: list.stop_match(e->owner, 1, e->sub_kind); break;
          default:
            (void)list.remaining(e);
            (void)list.find_owner(e->owner);
            break;
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  // Entries were armed at most a few milliseconds ahead: a minute on the
  // engine clock makes every one still linked due for the last pass.
  engine_clock_manual(0);
  engine_clock_advance(60ull * 1000 * 1000);
  stop = true;
  popper.join();

  EXPECT_FALSE(bad_pop.load());
  EXPECT_FALSE(bad_list.load());
  EXPECT_GT(pops.load(), 0);

  // The last pass took every entry: none is linked or armed.
  Check c{0, 0, true, true};
  list.visit(check_entry, &c);
  int armed = 0;
  for (const auto& e : entries) armed += e.armed;
  EXPECT_EQ(0, c.count);
  EXPECT_EQ(0, armed);
  EXPECT_EQ(nullptr, list.head);

  // Every entry armed once more as due comes out exactly once.
  for (auto& e : entries) list.start(-1, &e);
  std::vector<int> seen(kEntries, 0);
  int64_t ms;
  while (TimerEntry* e = list.pop_due(&ms)) seen[e - entries]++;
  EXPECT_EQ(std::vector<int>(kEntries, 1), seen);
  EXPECT_EQ(nullptr, list.head);
  engine_clock_system();
}

}  // namespace
