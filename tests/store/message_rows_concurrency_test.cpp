// saveMessage's one kept statement serves several threads at once: every
// row is stored whole, with its own id, sender and body.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "rows_fixture.h"

using store_test::MessageRowsTest;
using store_test::RawDb;

namespace {

TEST_F(MessageRowsTest, ThreadsShareTheKeptInsert) {
  const int kThreads = 4;
  const int kRows = 150;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      std::string peer = "peer" + std::to_string(t);
      for (int i = 0; i < kRows; i++) {
        std::string body = peer + "/" + std::to_string(i);
        MessageParams p = store_test::row_params({(uint64_t)(t * 1000 + i + 1), 1, nullptr, "", 0, 0});
        if (saveMessage(s_, &p, peer.c_str(), body.c_str(), (int32_t)body.size()) != 0) failed++;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, failed.load());
  RawDb raw(path("m.db"));
  EXPECT_EQ(kThreads * kRows, raw.number("select count(1) from messages"));
  // Each row holds the values bound for it, not another thread's.
  EXPECT_EQ(0, raw.number("select count(1) from messages where cast(message as text) != sender||'/'||"
                          "((cast(mid as integer)-1) % 1000) or sender != 'peer'||((cast(mid as integer)-1)/1000)"));
}

}  // namespace
