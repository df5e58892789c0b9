// A listener switches the account (set_credentials to another user) from a
// callback the worker runs. The worker cannot stop, nor write the leaving
// account's queue, while it runs the callback: the switch is refused at
// once. Before, it ended the leaving account's calls, waited out the leave
// deadline (3 s) for a queue only the worker writes, then waited for the
// worker to stop (1 s), and still refused.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "app_pair_fixture.h"
#include "engine/account.h"
#include "engine/token.h"

using store_test::AppPairTest;
using store_test::plain;

namespace {

constexpr uint32_t kCarol = 1003;
// A switch that does not wait for its own callback takes milliseconds; one
// that does waits out ACCOUNT_LEAVE_FLUSH_MS.
constexpr int64_t kSwitchBoundMs = ACCOUNT_LEAVE_FLUSH_MS / 2;

int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

class CallbackCredentialsTest : public AppPairTest {
 protected:
  void TearDown() override {
    alice.rec.message_hook = nullptr;
    alice.rec.status_hook = nullptr;
    AppPairTest::TearDown();
  }
  bool carol_added() { return test_service_add_user(&service, kCarol, "carol", &carol) == 0; }
  TestToken carol{};
};

// The worker: a callback it runs (the status of a sent message) switches to
// carol. The worker cannot stop while it runs the callback, so the switch
// is refused at once (KR_BUSY), the leaving account's calls are left alone
// and the stop stands.
TEST_F(CallbackCredentialsTest, SwitchFromAWorkerCallbackIsRefusedAtOnce) {
  ASSERT_TRUE(start_service());
  ASSERT_TRUE(carol_added());
  ASSERT_TRUE(up(&bob, kBob, "bob"));
  ASSERT_TRUE(up(&alice, kAlice, "alice"));
  std::atomic<int32_t> answer{-99};
  std::atomic<int64_t> took_ms{-1};
  alice.rec.status_hook = [&](MessageParams* p, const char*, int32_t) {
    if ((uint32_t)p->id != 8 || took_ms.load() >= 0) return;
    // Something of alice's waits in the queue while the worker is here.
    MessageParams more = plain(9);
    alice.app->message(&more, "bob", "more", 4);
    const auto began = std::chrono::steady_clock::now();
    answer = alice.app->set_credentials(carol.text);
    took_ms = elapsed_ms(began);
  };
  MessageParams p = plain(8);
  ASSERT_EQ(0, alice.app->message(&p, "bob", "hello bob", 9));
  ASSERT_TRUE(run_clock_until([&] { return took_ms.load() >= 0; }, 30000));
  EXPECT_EQ(KR_BUSY, answer.load());
  EXPECT_LT(took_ms.load(), kSwitchBoundMs) << "the worker waited for itself";
  EXPECT_TRUE(run_clock_until([&] { return alice.app->running.load() == 0; }, 30000)) << "the stop did not stand";
  EXPECT_EQ(kAlice, alice.app->uid);
}

}  // namespace
