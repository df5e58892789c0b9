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
#include "kestro/engine_entry.h"
#include "support/loopback_engine.h"

using store_test::AppPairTest;
using store_test::plain;

namespace {

constexpr uint32_t kCarol = 1003;
// The plain engine lives for the process: kept reachable for the leak
// checker, as the engine tests keep theirs.
CAPI* g_plain_engine = nullptr;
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

// The application's own thread: on the end-to-end path the echo of a
// message reaches the listener of a plain engine (no store) inside the
// send, which holds the account. The listener switches to carol: the switch
// would wait for the very send it runs in, and the message alice's call
// carries would leave from carol, so it is refused at once (KR_BUSY) and
// alice stays installed.
TEST_F(CallbackCredentialsTest, SwitchFromTheEchoOfAnOwnMessageIsRefusedAtOnce) {
  ASSERT_TRUE(start_service());
  ASSERT_TRUE(carol_added());
  CAPI* plain_engine = static_cast<CAPI*>(query_kestro_base(nullptr, 0));
  ASSERT_NE(nullptr, plain_engine);
  g_plain_engine = plain_engine;
  qf::Collector rec;
  uint16_t plain_port = port;
  ASSERT_EQ(0, loopback_engine_setup(plain_engine, &service, config.app_id.c_str(), &plain_port, &rec, &alice.token));
  ASSERT_EQ(0, plain_engine->start());
  ASSERT_TRUE(run_clock_until([&] { return plain_engine->get_connection_status() == CONN_ONLINE; }));
  plain_engine->e2e_level = 1;
  std::atomic<int32_t> answer{-99};
  std::atomic<int64_t> took_ms{-1};
  rec.message_hook = [&](MessageParams* p, const char*, const void*, int32_t) {
    if ((uint32_t)p->id != 7 || took_ms.load() >= 0) return;
    const auto began = std::chrono::steady_clock::now();
    answer = plain_engine->set_credentials(carol.text);
    took_ms = elapsed_ms(began);
  };
  MessageParams p = plain(7);
  const int32_t sent = plain_engine->message(&p, "bob", "hello bob", 9);
  rec.message_hook = nullptr;
  plain_engine->stop();
  plain_engine->join();
  EXPECT_EQ(0, sent);
  ASSERT_GE(took_ms.load(), 0) << "the echo never reached the listener";
  EXPECT_EQ(KR_BUSY, answer.load());
  EXPECT_LT(took_ms.load(), kSwitchBoundMs) << "the switch waited for the echo its own callback holds";
  EXPECT_EQ(kAlice, plain_engine->get_uid());
}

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
