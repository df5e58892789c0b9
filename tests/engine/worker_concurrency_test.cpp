// The worker against application threads that start, stop, join and wake it
// at the same time (also run under ThreadSanitizer): every run ends with the
// worker gone and joined, and the engine still comes online afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/capi.h"
#include "engine/servers.h"
#include "engine/worker.h"
#include "kestro/engine_entry.h"
#include "quiet_listener.h"
#include "support/loopback_engine.h"
#include "support/test_service.h"
#include "support/wait.h"

namespace {

CAPI* g_engine = nullptr;

class Counter : public QuietListener {
 public:
  int32_t on_connection_status(int32_t status, int32_t, uint8_t, void*) override {
    if (status == CONN_ONLINE) online++;
    if (status == CONN_STOPPED) stopped++;
    return 0;
  }
  std::atomic<int> online{0};
  std::atomic<int> stopped{0};
};

TEST(WorkerConcurrency, StartStopJoinAndWakesFromManyThreads) {
  TestServiceConfig config;
  config.keepalive_s = 2;
  TestService service;
  ASSERT_EQ(0, test_service_start(&service, &config));
  TestToken token{};
  ASSERT_EQ(0, test_service_add_user(&service, 1001, "alice", &token));

  Counter listener;
  CAPI* e = static_cast<CAPI*>(query_kestro_base(nullptr, 0));
  g_engine = e;
  ASSERT_NE(nullptr, e);
  ClockRunner clock;  // reconnects at once
  uint16_t port = service.port;
  ASSERT_EQ(0, loopback_engine_setup(e, &service, config.app_id.c_str(), &port, &listener, &token));

  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  // Two threads start and stop; one joins; one asks the worker to send.
  for (int t = 0; t < 2; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; i++) {
        e->start();
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        e->stop();
      }
    });
  }
  threads.emplace_back([&] {
    while (!done) {
      e->join();
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  threads.emplace_back([&] {
    while (!done) {
      e->request_send();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  threads[0].join();
  threads[1].join();
  e->stop();
  e->join();
  done = 1;
  threads[2].join();
  threads[3].join();

  EXPECT_EQ(0, e->running.load());
  EXPECT_EQ(0u, e->worker.alive.load());
  EXPECT_GT(listener.stopped.load(), 0);

  // And it still comes online afterwards.
  ASSERT_EQ(0, e->start());
  // A login over TLS: the bound only catches one that never comes.
  EXPECT_TRUE(wait_for([&] { return listener.online.load() > 0; }, 20000));
  e->stop();
  e->join();
  test_service_stop(&service);
}

}  // namespace
