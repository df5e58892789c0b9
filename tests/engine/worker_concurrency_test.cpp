// The worker against application threads that start, stop, join and wake it
// at the same time (also run under ThreadSanitizer): every run ends with the
// worker gone and joined, and the engine still comes online afterwards; and
// no wake of a sending thread is lost however it meets the worker's round.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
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

// The wake pair alone, with a thread in the worker's part: it drains the
// pair and then looks at what was posted, as the worker looks at the queue.
// Senders post, wake and wait until a look saw their post. A drain that
// reads a byte written after it cleared the wake flag leaves the flag set
// over an empty pair: later wakes write nothing, the worker sleeps out its
// 60 s wait and a sender's bound ends first. Rounds of both drains: the
// plain one (between connection attempts) and the online loop's, after
// which wakes write nothing until the next wait, whose return leaves the
// pair to the next look when a waker holds its lock.
void wakes_racing_the_drains(bool online) {
  const int kSendersHere = 3, kEach = 10000;
  CAPI* e = static_cast<CAPI*>(query_kestro_base(nullptr, 0));
  ASSERT_NE(nullptr, e);
  std::atomic<uint32_t> posted{0}, seen{0};
  std::atomic<bool> done{false};
  std::mutex mu;
  std::condition_variable looked;
  std::thread worker([&] {
    // The worker's round: drain, look, wait (which drains too). The
    // senders it lets go post while it goes on to its wait.
    while (!done.load()) {
      if (online) ipc_awake(e);
      else ipc_drain(e);
      seen.store(posted.load());
      { std::lock_guard<std::mutex> g(mu); }
      looked.notify_all();
      wait_event(e, 0, 60000000);
    }
  });
  std::atomic<uint32_t> lost{0};  // the first post no look saw
  std::vector<std::thread> senders;
  for (int t = 0; t < kSendersHere; t++) {
    senders.emplace_back([&] {
      for (int i = 0; i < kEach && lost.load() == 0; i++) {
        uint32_t ticket = posted.fetch_add(1) + 1;
        ipc_wake(e);
        std::unique_lock<std::mutex> g(mu);
        if (!looked.wait_for(g, std::chrono::seconds(15), [&] { return seen.load() >= ticket; })) {
          uint32_t none = 0;
          lost.compare_exchange_strong(none, ticket);
        }
      }
    });
  }
  for (std::thread& s : senders) s.join();
  done = true;
  // Written whatever the wake flag says, so the thread ends even when a
  // wake was lost.
  ipc_clock_waker(e);
  worker.join();
  EXPECT_EQ(0u, lost.load()) << "post never seen";
  EXPECT_EQ((uint32_t)(kSendersHere * kEach), seen.load());
}

TEST(WorkerConcurrency, WakesRacingTheDrainsAreNeverLost) {
  for (bool online : {false, true}) {
    SCOPED_TRACE(online ? "online loop" : "drain");
    wakes_racing_the_drains(online);
  }
}

// Acknowledgements of the messages of each sending thread (ids
// t * kIdsPerThread + i + 1), and the connection coming online.
constexpr uint32_t kIdsPerThread = 100000;
constexpr int kSenders = 4;

class Acks : public QuietListener {
 public:
  int32_t on_connection_status(int32_t status, int32_t, uint8_t, void*) override {
    if (status == CONN_ONLINE) online++;
    return 0;
  }
  int32_t on_message_status(MessageParams* p, const char*, int32_t) override {
    if (p->status != MSG_STATUS_SENT) return 0;
    std::lock_guard<std::mutex> g(mu);
    uint32_t t = (uint32_t)(p->id - 1) / kIdsPerThread;
    if (t < (uint32_t)kSenders) acked[t]++;
    cv.notify_all();
    return 0;
  }
  // Until thread t's count reaches n, at most until deadline.
  bool wait_acked(int t, int n, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_until(g, deadline, [&] { return acked[t] >= n; });
  }
  int acked_of(int t) {
    std::lock_guard<std::mutex> g(mu);
    return acked[t];
  }

  std::atomic<int> online{0};
  std::mutex mu;
  std::condition_variable cv;
  int acked[kSenders] = {};
};

// The service, stopped when the test leaves.
struct Service {
  TestServiceConfig config;
  TestService service;
  bool started = false;
  bool start() {
    started = test_service_start(&service, &config) == 0;
    return started;
  }
  ~Service() {
    if (started) test_service_stop(&service);
  }
};

// Engines live for the process; their workers are stopped and joined when
// the test leaves, before its listeners go.
CAPI* kept_engines[2];
struct StopOnExit {
  ~StopOnExit() {
    for (CAPI* e : kept_engines) {
      if (!e) continue;
      e->stop();
      e->join();
    }
  }
};

// Each thread sends a message, waits for its acknowledgement and sends the
// next, so the wakes land anywhere in the worker's round: while it reads
// the previous acknowledgement, drains the pair or is about to poll. The
// engine clock stands still: no keepalive, time-out or clock byte gets the
// worker to the queue, only the wakes.
TEST(WorkerConcurrency, EveryWakeOfManySendersReachesTheWorker) {
  const int kEach = 150;
  ManualClockScope clock;
  Service net;
  net.config.record = 0;
  net.config.send_delay_units = 0;  // a delay asked by the service runs on the clock
  ASSERT_TRUE(net.start());
  TestToken tokens[2] = {};
  ASSERT_EQ(0, test_service_add_user(&net.service, 1001, "alice", &tokens[0]));
  ASSERT_EQ(0, test_service_add_user(&net.service, 1002, "bob", &tokens[1]));
  Acks listeners[2];
  StopOnExit stop_on_exit;
  uint16_t port = net.service.port;
  for (int i = 0; i < 2; i++) {
    kept_engines[i] = static_cast<CAPI*>(query_kestro_base(nullptr, 0));
    ASSERT_NE(nullptr, kept_engines[i]);
    ASSERT_EQ(0, loopback_engine_setup(kept_engines[i], &net.service, net.config.app_id.c_str(), &port, &listeners[i],
                                       &tokens[i]));
    ASSERT_EQ(0, kept_engines[i]->start());
  }
  CAPI* alice = kept_engines[0];
  // Logins over TLS: the bound only catches one that never comes.
  ASSERT_TRUE(wait_for([&] { return listeners[0].online.load() > 0 && listeners[1].online.load() > 0; }, 30000));

  // A lost wake leaves its message unsent for ever: the bound only has to
  // end the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  std::atomic<int> stuck{-1};  // the first message left unacknowledged
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; t++) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach && stuck.load() < 0; i++) {
        const uint32_t id = (uint32_t)t * kIdsPerThread + (uint32_t)i + 1;
        MessageParams p = {};
        p.id = id;
        p.expiry = 86400;
        if (alice->message(&p, "bob", "ping", 4) != 0 || !listeners[0].wait_acked(t, i + 1, deadline)) {
          int none = -1;
          stuck.compare_exchange_strong(none, (int)id);
        }
      }
    });
  }
  for (std::thread& s : senders) s.join();
  EXPECT_EQ(-1, stuck.load()) << "message id never acknowledged";
  for (int t = 0; t < kSenders; t++) EXPECT_EQ(kEach, listeners[0].acked_of(t)) << t;
}

}  // namespace
