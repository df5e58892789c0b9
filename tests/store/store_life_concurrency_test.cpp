// The life of the engine's store while other threads use it: the worker's
// storage write probe, and an application thread's sends with what the
// engine reports on that thread, run while another application thread
// opens databases, each open replacing (and closing) the store they may be
// using.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "app_fixture.h"
#include "store/message_store.h"
#include "support/wait.h"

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

// Sends without a row and with expiry 0 before any login are reported
// undeliverable (132) on the sending thread, through the store's status
// path; the send's contact checks read the store too. Each send answers 0
// and is told once, from a store that stays open while the send runs.
TEST_F(StoreLifeTest, SendsReportedOnTheirThreadWhileAnotherThreadOpensDatabases) {
  constexpr int kOpens = 40;
  std::atomic<bool> done{false};
  std::atomic<uint32_t> sends{0};
  std::atomic<int> refused{0};
  std::thread sender([&] {
    for (uint32_t id = 1; !done.load(); id++) {
      MessageParams p;
      memset(&p, 0, sizeof p);
      p.id = id;
      p.flags = 0xC;  // no row
      p.expiry = 0;
      if (a->message(&p, store_test::kPeer, "x", 1) != 0) refused++;
      sends++;
    }
  });
  for (int i = 0; i < kOpens; i++) {
    const uint32_t before = sends.load();
    EXPECT_EQ(0, a->open_database(i % 2 ? "t.db" : "u.db")) << i;
    ASSERT_TRUE(wait_for([&] { return sends.load() > before; })) << "no send during open " << i;
  }
  done = true;
  sender.join();
  EXPECT_EQ(0, refused.load());
  uint32_t undeliverable = 0;
  for (const qf::Seen& seen : rec.all_statuses()) undeliverable += seen.p.status == MSG_STATUS_UNDELIVERABLE;
  EXPECT_EQ(sends.load(), undeliverable);
}

}  // namespace
