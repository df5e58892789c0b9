// The life of the engine's store while other threads use it: the worker's
// storage write probe runs while an application thread opens databases,
// each open replacing (and closing) the store the probe may be using.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app_fixture.h"
#include "store/message_store.h"

using store_test::AppTest;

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

}  // namespace
