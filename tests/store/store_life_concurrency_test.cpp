// The life of the engine's store while other threads use it: the worker's
// storage write probe, and the worker's resend pass at a login, run while an
// application thread opens databases, each open replacing (and closing) the
// store the worker may be using.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app_fixture.h"
#include "app_pair_fixture.h"
#include "store/message_store.h"

using store_test::AppPairTest;
using store_test::AppTest;
using store_test::plain;

namespace {

class StoreLifeTest : public AppTest {};

// Every probe answers from a store that stays open while it runs: 0 (the
// store takes a write); never a read of a store closed under it.
TEST_F(StoreLifeTest, WriteProbeWhileAnotherThreadOpensDatabases) {
  constexpr int kOpens = 40;
  std::atomic<bool> done{false};
  std::atomic<int> probes{0};
  std::atomic<int> refused{0};
  std::thread worker([&] {
    while (!done.load()) {
      if (a->store_writable() != 0) refused++;
      probes++;
    }
  });
  for (int i = 0; i < kOpens; i++) EXPECT_EQ(0, a->open_database(i % 2 ? "t.db" : "u.db")) << i;
  done = true;
  worker.join();
  EXPECT_GT(probes.load(), 0);
  EXPECT_EQ(0, refused.load());
}

class StoreTurnTest : public AppPairTest {};

// The resend pass runs on the worker over the open store while an
// application thread opens the database again and again: a store replaced
// during the worker's turn stays open until the worker waits again.
TEST_F(StoreTurnTest, OpenDatabaseDuringTheLoginPass) {
  constexpr int kWaiting = 400;  // rows the pass sends at the next login
  constexpr int kOpens = 40;
  ASSERT_TRUE(start_service());
  ASSERT_TRUE(up(&bob, kBob, "bob"));
  ASSERT_TRUE(up(&alice, kAlice, "alice"));
  alice.app->stop();
  alice.app->join();
  for (int i = 0; i < kWaiting; i++) {
    MessageParams p = plain(100 + (uint32_t)i);
    ASSERT_EQ(0, alice.app->message(&p, "bob", "waiting for the pass", 20));
  }
  std::atomic<int> opened{0};
  ASSERT_EQ(0, alice.app->start());
  std::thread opener([&] {
    for (int i = 0; i < kOpens; i++)
      if (alice.app->open_database("m.db") >= 0) opened++;
  });
  EXPECT_TRUE(run_clock_until([&] { return alice.app->get_connection_status() == CONN_ONLINE; }, 30000));
  opener.join();
  EXPECT_EQ(kOpens, opened.load());
}

}  // namespace
