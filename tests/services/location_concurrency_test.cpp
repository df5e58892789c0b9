// Application threads store samples, change settings and read the own
// location while another thread runs the location timer and the receive
// path hands PDUs in, as the worker does; the switch-off while an update is
// being handed on. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <vector>

#include "services/location_fixture.h"
#include "support/wait.h"

using namespace lf;

namespace {

TEST_F(LocationTest, SamplesSettingsAndTimerOnSeveralThreads) {
  e->config.feature.loc_32 |= 0x100;  // type-2 fixes too
  std::atomic<int> stop{0};
  std::atomic<int> stored{0};
  std::thread worker([&] {
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.uid = 1002;
    uint8_t request[] = {0x23, LOCATION_PDU_REQUEST, 0x22, 0x00};
    // At least one round: the application threads may be done before this
    // thread first runs.
    do {
      location_timer(e);
      location_report_due(e);
      location_take_pending_age(e, 1);
      location_last_sent_age(e);
      p.when += 1800000;
      location_process_pdu(e, &p, "bob", request, sizeof request);
      engine_clock_advance(kSecond);
    } while (!stop.load());
  });
  std::vector<std::thread> apps;
  for (int t = 0; t < 3; t++) {
    apps.emplace_back([&, t] {
      for (int i = 0; i < 300; i++) {
        double lat = 48.0 + 0.0005 * (i % 50) + 0.01 * t;
        if (e->location_set(0, 1 + (i % 3 == 2), 0, lat, 11.5, 10 + i % 7) == 0) stored++;
        if (i % 10 == 0) e->location_set(0, LOCATION_FIX_MANUAL, 30, lat, 11.6, 0);
        if (i % 25 == 0) e->location_set_visibility((uint32_t)i);
        if (i % 30 == 0) e->location_set_searchable_dist(1000 + (uint32_t)i);
        if (i % 40 == 0) e->location_meter_set(1, 0);
        LocationFix f;
        GeoResult r;
        e->location_get_own(&f, &r, i & 1);
        e->location_meter_get();
        if (i % 100 == 99) location_on_foreground(e, engine_clock_us());
      }
    });
  }
  for (std::thread& a : apps) a.join();
  stop = 1;
  worker.join();
  // The samples stored last are sent once their time comes.
  for (int i = 0; i < 10; i++) {
    engine_clock_advance(10 * kSecond);
    location_timer(e);
  }
  EXPECT_GT(stored.load(), 0);
  EXPECT_FALSE(e->all_sent().empty());
  EXPECT_GT(listener.count(LOCATION_PDU_REQUEST), 0);
}

// An engine whose message operation holds each own update until released.
class HoldingEngine : public LocEngine {
 public:
  int32_t message(MessageParams* p, const char* to, const void* data, int32_t len) override {
    LocationPdu pdu;
    location_pdu_decode(data, len, &pdu);
    if (pdu.type == LOCATION_PDU_UPDATE) {
      std::unique_lock<std::mutex> g(hold_mu);
      held = 1;
      released.wait(g, [this] { return go; });
    }
    return LocEngine::message(p, to, data, len);
  }
  void release() {
    std::lock_guard<std::mutex> g(hold_mu);
    go = 1;
    released.notify_all();
  }
  std::mutex hold_mu;
  std::condition_variable released;
  std::atomic<int> held{0};
  int go = 0;  // hold_mu
};

// The worker hands an update on while an application thread switches the
// service off: the off PDU follows the update, never the other way round.
TEST_F(LocationTest, SwitchOffFollowsTheUpdateBeingHandedOn) {
  auto* held = new HoldingEngine();
  keep(held);
  e = held;
  e->uid = kOwnUid;
  e->system_uid = kSystemUid;
  e->logged_in = 1;
  ASSERT_EQ(0, e->location_set(0, LOCATION_FIX_DEVICE, 0, 48.0, 11.5, 10));
  engine_clock_advance(5 * kSecond);
  std::thread worker([&] { location_timer(e); });
  ASSERT_TRUE(wait_for([&] { return held->held.load() == 1; }));
  std::atomic<uint32_t> tid{0};
  std::atomic<int> done{0};
  std::thread app([&] {
    tid = sys_gettid();
    e->set_options(0x10, 0);
    done = 1;
  });
  // The switch-off either finishes (the fault) or waits for the update.
  auto off_sent = [&] {
    for (const Sent& m : e->all_sent())
      if (m.pdu().type == LOCATION_PDU_OFF) return true;
    return false;
  };
  EXPECT_TRUE(wait_for([&] { return off_sent() || done.load() || (tid.load() && thread_is_blocked(tid.load())); }));
  held->release();
  worker.join();
  app.join();
  std::vector<Sent> sent = e->all_sent();
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ(LOCATION_PDU_UPDATE, sent[0].pdu().type);
  EXPECT_EQ(LOCATION_PDU_OFF, sent[1].pdu().type);
}

}  // namespace
