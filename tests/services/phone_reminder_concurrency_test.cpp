// The reminder thread on the manual engine clock (it asks after its due
// time, waits between unanswered asks and ends once a sync is begun), and
// the sync state shared by application threads and the reminder.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include <dirent.h>
#include <unistd.h>

#include "services/phone_sync_fixture.h"

using namespace ps;

namespace {

class PhoneReminderTest : public PhoneSyncTest {
 protected:
  // The earliest engine-clock deadline being slept for is at.
  static bool waits_until(uint64_t deadline_us) {
    return wait_for([&] { return engine_clock_next_wait() == deadline_us; });
  }
};

TEST_F(PhoneReminderTest, AsksAfter50MsAndAgainOnlyAfterItsWait) {
  PhoneListener& listener = new_listener();
  SyncApp* e = engine(&listener);
  PhoneNumberInfo info;
  ASSERT_EQ(0, e->phone_set_country("DE", &info));  // an own country: nothing to find first
  uint64_t t0 = engine_clock_us();
  ASSERT_EQ(0, e->contacts_sync_schedule());
  EXPECT_EQ(1, e->contacts_sync_schedule());  // already scheduled
  EXPECT_EQ(1, thread_running(e));

  // Before any sync ran, in the foreground: the ask is due after 50 ms.
  ASSERT_TRUE(waits_until(t0 + 50 * kClockMs));
  EXPECT_EQ(0u, listener.ask_count());
  engine_clock_advance(50 * kClockMs);
  ASSERT_TRUE(wait_for([&] { return listener.ask_count() == 1; }));

  // Left unanswered, the thread sleeps for its wait, having asked once (a
  // thread that asked again at once would never announce this wait).
  uint64_t again = t0 + 50 * kClockMs + PHONE_SYNC_ASK_AGAIN_MS * kClockMs;
  ASSERT_TRUE(waits_until(again));
  EXPECT_EQ(1u, listener.ask_count());
  engine_clock_advance(again - 1 - engine_clock_us());
  ASSERT_TRUE(waits_until(again));
  EXPECT_EQ(1u, listener.ask_count());
  EXPECT_EQ(PHONE_SYNC_ASK_CODE, listener.asks[0]);

  // The application answers the second ask by beginning a sync: the thread ends.
  listener.on_ask = [e] { EXPECT_EQ(0, e->contacts_sync_begin(kNoCount, kAllToApp, 0)); };
  engine_clock_advance(1);
  ASSERT_TRUE(wait_for([&] { return listener.ask_count() == 2 && !thread_running(e); }));
  EXPECT_EQ(0, e->contacts_sync_end());
  EXPECT_EQ(2u, listener.ask_count());
}

TEST_F(PhoneReminderTest, NoAskWithinAMinuteOfTheLastSync) {
  PhoneListener& listener = new_listener();
  SyncApp* e = engine(&listener);
  PhoneNumberInfo info;
  ASSERT_EQ(0, e->phone_set_own_number("+49 30 123456", nullptr, &info));
  ASSERT_EQ(1, sync(e, {number(1)}));
  uint64_t t0 = engine_clock_us();
  // After a sync, in the foreground: due in 10 s; the sync ended just now,
  // so the ask waits until 61 s after it.
  ASSERT_EQ(0, e->contacts_sync_schedule());
  ASSERT_TRUE(waits_until(t0 + PHONE_SYNC_DELAY_FG_MS * kClockMs));
  engine_clock_advance(PHONE_SYNC_DELAY_FG_MS * kClockMs);
  ASSERT_TRUE(waits_until(t0 + PHONE_SYNC_QUIET_WAIT_MS * kClockMs));
  EXPECT_EQ(0u, listener.ask_count());
  engine_clock_advance((PHONE_SYNC_QUIET_WAIT_MS - PHONE_SYNC_DELAY_FG_MS) * kClockMs);
  ASSERT_TRUE(wait_for([&] { return listener.ask_count() == 1; }));
}

TEST_F(PhoneReminderTest, ScheduleCallsInQuickSuccessionPutTheAskOff) {
  PhoneListener& listener = new_listener();
  SyncApp* e = engine(&listener);
  PhoneNumberInfo info;
  ASSERT_EQ(0, e->phone_set_country("DE", &info));
  ASSERT_EQ(1, sync(e, {number(1)}));
  engine_clock_advance(2 * PHONE_SYNC_QUIET_MS * kClockMs);  // the sync is long past
  uint64_t t0 = engine_clock_us();
  ASSERT_EQ(0, e->contacts_sync_schedule());
  ASSERT_TRUE(waits_until(t0 + PHONE_SYNC_DELAY_FG_MS * kClockMs));
  engine_clock_advance(3000 * kClockMs);
  EXPECT_EQ(1, e->contacts_sync_schedule());  // 3 s later: the ask moves 3 s later
  ASSERT_TRUE(waits_until(t0 + (PHONE_SYNC_DELAY_FG_MS + 3000) * kClockMs));
  EXPECT_EQ(0u, listener.ask_count());
}

// Application threads parse, sync and schedule while the reminder runs; the
// sync state stays whole (ThreadSanitizer watches the shared fields).
TEST_F(PhoneReminderTest, ApplicationThreadsAndTheReminderShareTheState) {
  PhoneListener& listener = new_listener();
  SyncApp* e = engine(&listener);
  PhoneNumberInfo own;
  ASSERT_EQ(0, e->phone_set_country("DE", &own));
  std::atomic<bool> done{false};
  std::atomic<int> passes{0}, names_found{0};
  std::thread parser([&] {
    PhoneNumberInfo info;
    while (!done) {
      memset(&info, 0, sizeof info);
      if (e->phone_parse(number(1).c_str(), PHONE_NAME_ONLY, nullptr, &info) == 0 && info.contact_name) names_found++;
      e->contacts_sync_schedule();
      passes++;
    }
  });
  std::thread clock([&] {
    while (!done) engine_clock_advance(kClockSecond);
  });
  // The parser is under way before the syncs begin; on a loaded machine it
  // may still not be scheduled again until they are over, so its finding a
  // kept name is awaited (number 1 is in every round's list) rather than
  // expected of the rounds' time.
  EXPECT_TRUE(wait_for([&] { return passes.load() > 0; }, 30000));
  int completed = 0;
  for (int round = 0; round < 40; round++) {
    if (e->contacts_sync_begin(kNoCount, kAllToApp | PHONE_SYNC_KEEP_NAMES, 0) != 0) continue;
    for (int i = 0; i < 20; i++) e->contacts_sync_add(number(i + round % 2).c_str(), "Name");
    if (e->contacts_sync_end() >= 0) completed++;
  }
  EXPECT_TRUE(wait_for([&] { return names_found.load() > 0; }, 30000));
  done = true;
  parser.join();
  clock.join();
  EXPECT_EQ(40, completed);
  // Every sync after the first hands on the one number that came or went.
  EXPECT_EQ(20u + 39u * 2u, [&] {
    size_t n = 0;
    for (const Batch& b : listener.all()) n += b.numbers.size();
    return n;
  }());
}

// The engine's release ends its sync state and its reminder thread: the
// thread, asleep after an unanswered ask, is gone once the release returned
// (it would otherwise wake into the freed engine), and the engine's address
// names no sync state any more (an engine made there later would start
// with the released one's list).
TEST_F(PhoneReminderTest, ReleaseEndsTheReminderAndTheSyncState) {
  PhoneListener& listener = new_listener();
  std::atomic<uint32_t> reminder_tid{0};
  listener.on_ask = [&] { reminder_tid = sys_gettid(); };
  // The engine's own blocks outlive its destructor (an engine is made for
  // the process): its storage stays reachable for the leak checker.
  alignas(CAPI) static unsigned char storage[sizeof(CAPI)];
  CAPI* e = new (storage) CAPI(dir_.c_str(), 0);
  services_setup(e);
  e->add_listener(0, &listener, 1);
  PhoneNumberInfo info;
  ASSERT_EQ(0, e->phone_set_country("DE", &info));
  ASSERT_EQ(2, sync(e, {number(1), number(2)}));
  ASSERT_NE(nullptr, phone_sync_of(e)->previous.numbers);
  ASSERT_EQ(0, e->contacts_sync_schedule());
  engine_clock_advance(2 * PHONE_SYNC_QUIET_MS * kClockMs);  // past the quiet time and the due time
  ASSERT_TRUE(wait_for([&] { return reminder_tid.load() != 0; }));
  listener.on_ask = nullptr;
  std::string task = "/proc/self/task/" + std::to_string(reminder_tid.load());
  ASSERT_EQ(0, access(task.c_str(), F_OK));

  e->~CAPI();
  // Left alone, the thread would sleep 60 s of the engine clock, which stands still.
  EXPECT_TRUE(wait_for([&] { return access(task.c_str(), F_OK) != 0; })) << "the reminder thread outlived its engine";
  // An engine made later at the same address (the released one's blocks
  // stay reachable for the leak checker through a copy of its bytes).
  alignas(CAPI) static unsigned char storage_before[sizeof(CAPI)];
  memcpy(storage_before, storage, sizeof storage);
  CAPI* again = new (storage) CAPI(dir_.c_str(), 0);
  services_setup(again);
  PhoneSync* fresh = phone_sync_of(again);
  ASSERT_NE(nullptr, fresh);
  EXPECT_EQ(nullptr, fresh->previous.numbers);
  again->~CAPI();
}

// Threads of this process. A sanitizer's runtime starts a thread of its own
// at the first thread the process makes: one made and ended first keeps
// that one out of a later difference.
size_t task_count() {
  static const bool runtime_started = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)runtime_started;
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return 0;
  while (struct dirent* entry = readdir(d)) n += entry->d_name[0] != '.';
  closedir(d);
  return n;
}

// A storage-backed engine in storage of its own, which a test releases as
// the application would (the engine's blocks stay reachable for the leak
// checker: an engine is made for the process).
SyncApp* engine_in_storage(const std::string& folder) {
  alignas(SyncApp) static unsigned char storage[2][sizeof(SyncApp)];
  static int next = 0;
  return new (storage[next++ % 2]) SyncApp(folder);
}

// The application answers the reminder's ask slowly while the engine is
// released on another thread: the release ends the reminder before any part
// of the engine is destroyed, and what the answer calls (a schedule, an own
// number) is refused instead of making a new state and a new reminder for
// the dying engine.
TEST_F(PhoneReminderTest, ReleaseWhileTheAskIsAnsweredStartsNothingNew) {
  PhoneListener& listener = new_listener();
  const size_t threads_before = task_count();
  SyncApp* e = engine_in_storage(dir_);
  set_up(e, &listener);
  PhoneNumberInfo info;
  ASSERT_EQ(0, e->phone_set_country("DE", &info));
  CAPI* engine = e;
  const uint32_t releasing_tid = sys_gettid();
  std::atomic<int> schedule_result{-2};
  std::atomic<int> answered{0};
  std::atomic<bool> releasing{false};
  listener.on_ask = [&] {
    // Answers once the release began and waits for this thread.
    if (!wait_for([&] { return releasing.load() && thread_is_blocked(releasing_tid); })) return;
    // The engine's own operations, named: its type is not read while its
    // destructor runs on the other thread.
    schedule_result = engine->CAPI::contacts_sync_schedule();
    PhoneNumberInfo own;
    engine->CAPI::phone_set_own_number("+49 30 1234567", nullptr, &own);
    answered = 1;
  };
  ASSERT_EQ(0, engine->contacts_sync_schedule());
  engine_clock_advance(2 * PHONE_SYNC_QUIET_MS * kClockMs);
  ASSERT_TRUE(wait_for([&] { return listener.ask_count() > 0; }));
  releasing = true;
  static_cast<IKestro*>(e)->~IKestro();
  EXPECT_EQ(1, answered.load());
  EXPECT_EQ(-1, schedule_result.load());
  // No reminder is left behind (it would sleep for good on the clock that
  // stands still, and wake into the released engine).
  EXPECT_TRUE(wait_for([&] { return task_count() == threads_before; }))
      << task_count() << " threads, " << threads_before << " before";
}

// The application releases the engine from inside the reminder's ask, on
// the reminder thread: the release does not wait for its own thread, which
// ends once the ask returned.
TEST_F(PhoneReminderTest, ReleaseFromInsideTheAskReturns) {
  PhoneListener& listener = new_listener();
  const size_t threads_before = task_count();
  SyncApp* e = engine_in_storage(dir_);
  set_up(e, &listener);
  PhoneNumberInfo info;
  ASSERT_EQ(0, e->phone_set_country("DE", &info));
  std::atomic<int> released{0};
  listener.on_ask = [&] {
    static_cast<IKestro*>(e)->~IKestro();
    released = 1;
  };
  ASSERT_EQ(0, e->contacts_sync_schedule());
  engine_clock_advance(2 * PHONE_SYNC_QUIET_MS * kClockMs);
  // Before, the release waited for its own thread for good.
  EXPECT_TRUE(wait_for([&] { return released.load() == 1; }, 20000)) << "the release from the ask did not return";
  EXPECT_TRUE(wait_for([&] { return task_count() == threads_before; }))
      << task_count() << " threads, " << threads_before << " before";
}

}  // namespace

namespace {

// The application takes a batch of a finished sync and waits for another
// of its threads that uses the phone operations: the batch is handed on
// with the sync's lock let go, so that thread is not kept waiting; the sync
// being handed on counts as not open for an end called meanwhile.
TEST_F(PhoneReminderTest, BatchCallbackMayWaitForAnotherThreadUsingTheSync) {
  PhoneListener& listener = new_listener();
  SyncApp* e = engine(&listener);
  PhoneNumberInfo info;
  ASSERT_EQ(0, e->phone_set_country("DE", &info));
  std::atomic<int> batches{0};
  std::atomic<int> other_in_time{0};
  std::atomic<int> nested_end{-2};
  std::atomic<int> done{0};
  std::thread other;
  listener.on_batch = [&] {
    if (batches.fetch_add(1) != 0) return;
    other = std::thread([&] {
      PhoneNumberInfo parsed;
      e->phone_parse(number(7).c_str(), 0, nullptr, &parsed);
      done = 1;
    });
    // Before, the other thread waited for the lock this callback ran under.
    other_in_time = wait_for([&] { return done.load() == 1; }, 20000) ? 1 : 0;
    nested_end = e->contacts_sync_end();
  };
  EXPECT_EQ(2, sync(e, {number(1), number(2)}));
  other.join();
  EXPECT_EQ(1, batches.load());
  EXPECT_EQ(1, other_in_time.load());
  EXPECT_EQ(-1, nested_end.load());
  EXPECT_EQ(2u, stored(e).size() - 2);  // the marker, two numbers, the end
}

}  // namespace
