// File transfers from many threads at once: fifty transfers each end with
// exactly one outcome and the active count returns to 0; stop_all ends
// stalled transfers; stops racing with completions free every transfer once
// (ASan and ThreadSanitizer watch the records).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "services/file_transfer_fixture.h"
#include "support/log_capture.h"

namespace {

using FileTransferMany = FtFixture;

const int kTransfers = 50;

// The number of outcomes of every transfer id in [first, first + n) of the
// type, as "id:count" for those that do not have exactly one.
std::string not_once(FtEngine* engine, uint64_t first, int n, int32_t type) {
  std::string bad;
  for (int i = 0; i < n; i++) {
    size_t count = engine->outcomes(first + i, type).size();
    if (count != 1) bad += std::to_string(first + i) + ":" + std::to_string(count) + " ";
  }
  return bad;
}

TEST_F(FileTransferMany, FiftyAtOnceEachEndOnce) {
  PlainServer s;
  HtsReply upload;
  upload.kind = HTS_UPLOAD;
  upload.repeat = 1;
  http_test_server_add(&s.server, "/api", upload);
  std::string entity = pattern(64000, 3);
  HtsReply file = hts_file("", entity);
  file.repeat = 1;
  http_test_server_add(&s.server, "/f.bin", file);
  ASSERT_EQ(0, engine->file_transfer_set_url(s.url("/api").c_str(), "a"));
  write_all(path("up.bin"), pattern(64000, 4));

  // Half message transfers, half typed ones; half uploads, half downloads;
  // started from several threads.
  std::vector<std::thread> threads;
  for (int t = 0; t < 5; t++) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kTransfers; i += 5) {
        uint64_t id = 1000 + i;
        std::string target = path("many/" + std::to_string(id) + ".bin");
        bool down = i % 2 == 0;
        if (i < kTransfers / 2) {
          std::string up = path("up" + std::to_string(id) + ".bin");
          if (!down) write_all(up, "x" + std::to_string(id));
          EXPECT_GT(add_message(id, down ? target : up, down ? s.url("/f.bin") : "", 64000), 0);
          EXPECT_EQ(0, engine->file_transfer_start(id, 0, nullptr, nullptr));
        } else {
          EXPECT_GT(engine->file_transfer_add(id, 5, 0, down ? target.c_str() : path("up.bin").c_str(),
                                              down ? s.url("/f.bin").c_str() : nullptr),
                    0);
          EXPECT_EQ(0, engine->file_transfer_start(id, 5, nullptr, nullptr));
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(wait_for(
      [&] {
        return not_once(engine, 1000, kTransfers / 2, 0).empty() &&
               not_once(engine, 1000 + kTransfers / 2, kTransfers / 2, 5).empty() &&
               engine->file_transfer_active_count() == 0;
      },
      60000))
      << not_once(engine, 1000, kTransfers / 2, 0) << not_once(engine, 1000 + kTransfers / 2, kTransfers / 2, 5);
  for (int i = 0; i < kTransfers; i++) {
    uint64_t id = 1000 + i;
    FtReport out = engine->outcomes(id, i < kTransfers / 2 ? 0 : 5)[0];
    EXPECT_EQ(100, out.percent) << id;
    if (i % 2 == 0) {
      EXPECT_TRUE(entity == read_all(path("many/" + std::to_string(id) + ".bin"))) << id;
    }
  }
  EXPECT_EQ(kTransfers, (int)http_test_server_requests(&s.server).size());
  // Every transfer left the registries.
  EXPECT_EQ(0u, engine->transfers_by_mid.count());
  EXPECT_EQ(0u, engine->transfers_by_path.count());
  EXPECT_EQ(0u, engine->transfers_typed.count());
}

// A server that holds every answer until the client goes away.
HtsReply stalled_file(size_t size) {
  HtsReply r = hts_answer(200, pattern(size, 9));
  r.stop = HTS_STOP_STALL;
  r.stop_at = 100;
  r.repeat = 1;
  return r;
}

TEST_F(FileTransferMany, StopAllEndsStalledTransfers) {
  {
    // Nothing active: nothing to say, no wait.
    LogCapture log;
    file_transfer_stop_all(engine);
    EXPECT_FALSE(log.contains("stopping file transfers"));
  }
  PlainServer s;
  http_test_server_add(&s.server, "", stalled_file(500000));
  const int n = 6;  // more than the queue's four workers: some still wait in the queue
  for (int i = 0; i < n; i++) {
    uint64_t id = 2000 + i;
    ASSERT_EQ(FILE_TRANSFER_DOWNLOAD, add_message(id, path("stall/" + std::to_string(id)), s.url("/s.jpg"), 500000));
    ASSERT_EQ(0, engine->file_transfer_start(id, 0, nullptr, nullptr));
  }
  ASSERT_TRUE(http_test_server_wait_requests(&s.server, 4, 10000));
  EXPECT_EQ(n, engine->file_transfer_active_count());
  LogCapture log;
  auto begin = std::chrono::steady_clock::now();
  file_transfer_stop_all(engine);
  EXPECT_TRUE(log.contains("stopping file transfers"));
  // The body time-out is 30 s: the stop, not the time-out, ends them.
  ASSERT_TRUE(wait_for([&] { return not_once(engine, 2000, n, 0).empty(); }, 20000)) << not_once(engine, 2000, n, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
  for (int i = 0; i < n; i++) EXPECT_EQ(-1, engine->outcomes(2000 + i)[0].percent);
  EXPECT_TRUE(wait_for([&] { return engine->file_transfer_active_count() == 0; }));
}

TEST_F(FileTransferMany, StopsRacingWithCompletionsFreeEachTransferOnce) {
  PlainServer s;
  HtsReply file = hts_file("", pattern(20000, 5));
  file.repeat = 1;
  http_test_server_add(&s.server, "/f.bin", file);
  for (int round = 0; round < 3; round++) {
    uint64_t first = 3000 + round * 100;
    std::atomic<int> starter_done{0};
    std::thread starter([&] {
      for (int i = 0; i < kTransfers; i++) {
        uint64_t id = first + i;
        ASSERT_EQ(FILE_TRANSFER_DOWNLOAD, engine->file_transfer_add(id, 7, 0, path("r/" + std::to_string(id)).c_str(),
                                                                    s.url("/f.bin").c_str()));
        // The stopper may have freed it already: the start then finds nothing.
        if (i % 3 != 0) engine->file_transfer_start(id, 7, nullptr, nullptr);
      }
      starter_done = 1;
    });
    std::thread stopper([&] {
      // Stops whatever it finds: idle, queued, running or already gone.
      int last_pass = 0;
      while (!last_pass) {
        last_pass = starter_done.load();
        for (int i = kTransfers - 1; i >= 0; i--) engine->file_transfer_stop(first + i, 7);
      }
    });
    starter.join();
    stopper.join();
    ASSERT_TRUE(wait_for([&] { return engine->file_transfer_active_count() == 0; }, 30000));
    for (int i = 0; i < kTransfers; i++) {
      EXPECT_LE(engine->outcomes(first + i, 7).size(), 1u) << first + i;
      EXPECT_EQ(-1, engine->file_transfer_stop(first + i, 7)) << first + i;
    }
  }
  EXPECT_EQ(0u, engine->transfers_typed.count());
}

}  // namespace
