// A listener called back from the send path calls the library again while
// other threads (an application thread, the worker) take the same locks:
// the store's send_lock and the location service's send order are never
// held while the application runs, so neither order of taking them can
// deadlock. A hang is turned into a failure by a deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app_fixture.h"
#include "engine/records.h"
#include "runtime/clock.h"
#include "runtime/thread.h"
#include "services/location.h"
#include "support/wait.h"

using store_test::AppTest;

namespace {

constexpr uint32_t kLocationOption = 0x10;  // set_options: the location service
constexpr int kHangMs = 20000;              // a deadlock never ends; each step here takes milliseconds

class CallbackLocksTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    engine_clock_manual(kNow);
    a->set_options(kLocationOption, 1);
    ASSERT_EQ(0, a->location_set(0, LOCATION_FIX_DEVICE, 0, 48.0, 11.5, 10));
  }
  void TearDown() override {
    rec.status_hook = nullptr;
    rec.message_hook = nullptr;
    engine_clock_system();
    AppTest::TearDown();
  }
  // Runs fn on a thread of its own and waits until it finished or is
  // blocked (on a lock the caller may hold).
  static void run_until_done_or_blocked(std::thread* t, std::atomic<int>* done, const std::function<void()>& fn) {
    std::atomic<uint32_t> tid{0};
    *t = std::thread([fn, &tid, done] {
      tid = sys_gettid();
      fn();
      *done = 1;
    });
    EXPECT_TRUE(wait_for([&] { return done->load() || (tid.load() && thread_is_blocked(tid.load())); }));
  }
  static constexpr uint64_t kNow = 1700000000000ull;
};

// Offline, a message with expiry 0 is reported undeliverable from within
// the send; the status callback switches the location service off while
// another application thread switches it off at the same moment. Before,
// the callback ran under send_lock and waited for the send order, which the
// other thread held while it waited for send_lock.
TEST_F(CallbackLocksTest, StatusCallbackSwitchesLocationOffWhileAnotherThreadDoes) {
  std::thread other;
  std::atomic<int> other_done{0};
  std::atomic<int> statuses{0};
  rec.status_hook = [&](MessageParams*, const char*, int32_t) {
    if (statuses.fetch_add(1) != 0) return;
    run_until_done_or_blocked(&other, &other_done, [&] { location_enable(a, 0); });
    location_enable(a, 0);
  };
  finish_within(
      [&] {
        MessageParams p = outgoing(11);
        p.expiry = 0;
        send(&p, "now or never");
        if (other.joinable()) other.join();
      },
      kHangMs, "a status callback that switches location off while another thread does");
  EXPECT_GE(statuses.load(), 1);
  EXPECT_EQ(1, other_done.load());
}

// The application sits in a callback of its own send (the undeliverable
// report of a message with expiry 0) and waits for the worker, whose
// location timer hands an update on meanwhile. Before, the callback held
// send_lock, which the update needs: the worker could not go on (for good,
// had the application waited for good).
TEST_F(CallbackLocksTest, WorkerSendsALocationUpdateWhileTheApplicationIsInACallback) {
  engine_clock_advance(5 * kClockSecond);
  std::thread worker;
  std::atomic<int> worker_done{0};
  std::atomic<int> statuses{0};
  std::atomic<int> worker_finished_in_callback{0};
  rec.status_hook = [&](MessageParams*, const char*, int32_t) {
    if (statuses.fetch_add(1) != 0) return;
    a->logged_in = 1;  // the connection came up meanwhile: the update goes
    run_until_done_or_blocked(&worker, &worker_done, [&] { location_timer(a); });
    worker_finished_in_callback = wait_for([&] { return worker_done.load() == 1; }, kHangMs) ? 1 : 0;
  };
  finish_within(
      [&] {
        MessageParams p = outgoing(12);
        p.expiry = 0;
        send(&p, "while the worker sends");
        if (worker.joinable()) worker.join();
      },
      2 * kHangMs, "a callback that waits for the worker's location update");
  EXPECT_GE(statuses.load(), 1);
  EXPECT_EQ(1, worker_finished_in_callback.load()) << "the worker waited for a lock the callback held";
}

}  // namespace
