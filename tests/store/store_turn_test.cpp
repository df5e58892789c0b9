// The store's life across the worker's turn: a store an application thread
// replaces while the worker is between two waits stays open until the worker
// waits again. (Checked under AddressSanitizer: an open_database made while
// the worker logs in also reads identity fields the login writes, which a
// thread checker reports apart from the store's life.)
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app_pair_fixture.h"

using store_test::AppPairTest;
using store_test::plain;

namespace {

class StoreTurnTest : public AppPairTest {};

// The resend pass runs on the worker over the open store at a login while
// an application thread opens the database again and again.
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
