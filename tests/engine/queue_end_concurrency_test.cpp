// The batch in flight when an account ends: a switch (set_credentials to
// another user) or the release of the engine while its connection is up
// lets the service answer the batch it has received before the queue ends,
// so a message the peer may already have is told sent, never undeliverable,
// and a message with a row is not left to go again at the next login.
//
// The service keeps its acknowledgement back until the end has begun, then
// answers; plain and storage-backed engines, with and without a row.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/account.h"
#include "engine/capi.h"
#include "kept_release.h"
#include "kestro/engine_entry.h"
#include "quiet_listener.h"
#include "runtime/clock.h"
#include "store/dbapp.h"
#include "support/log_capture.h"
#include "support/loopback_engine.h"
#include "support/temp_folder.h"
#include "support/test_service.h"
#include "support/wait.h"

namespace {

constexpr int kEventMs = 30000;
constexpr uint32_t kId = 4242;

// Keeps what the engine tells of its messages and whether it is online.
class StatusListener : public QuietListener {
 public:
  int32_t on_connection_status(int32_t status, int32_t, uint8_t, void*) override {
    events++;
    if (status == CONN_ONLINE) online = 1;
    return 0;
  }
  int32_t on_message_status(MessageParams* p, const char*, int32_t) override {
    events++;
    std::lock_guard<std::mutex> hold(lock_);
    told_.push_back({(uint32_t)p->id, (int)p->status});
    return 0;
  }
  // How often the message id was told status.
  int told(uint32_t id, int status) {
    std::lock_guard<std::mutex> hold(lock_);
    int n = 0;
    for (const auto& t : told_) n += t.first == id && t.second == status;
    return n;
  }
  // Every id told undeliverable.
  std::vector<uint32_t> undeliverable() {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<uint32_t> out;
    for (const auto& t : told_)
      if (t.second == MSG_STATUS_UNDELIVERABLE) out.push_back(t.first);
    return out;
  }
  std::atomic<int> online{0};
  std::atomic<uint64_t> events{0};  // statuses and connection statuses told

 private:
  std::mutex lock_;
  std::vector<std::pair<uint32_t, int>> told_;
};

void release(CAPI* engine) { release_keeping_blocks(engine); }

enum class End { kSwitch, kRelease };

struct Case {
  const char* name;
  bool store;  // storage-backed engine
  bool row;    // a database is open: the message has a row
  End end;
  bool back;  // the engine ran as carol before and was switched back to alice
};

// The loopback service with alice, bob and carol; alice's engine online,
// its acknowledgements held back.
struct Scene {
  // The engine clock stands still (the tests move it), or keeps pace with
  // real time (running).
  explicit Scene(bool running = false) {
    if (running) runner.reset(new ClockRunner);
    else still.reset(new ManualClockScope);
  }
  std::unique_ptr<ManualClockScope> still;
  std::unique_ptr<ClockRunner> runner;
  TestServiceConfig config;
  TestService service;
  TestToken alice{}, bob{}, carol{};
  uint16_t port = 0;
  bool started = false;
  CAPI* e = nullptr;
  StatusListener listener;

  bool up(const Case& c) {
    if (test_service_start(&service, &config) != 0) return false;
    started = true;
    if (test_service_add_user(&service, 1001, "alice", &alice) != 0 ||
        test_service_add_user(&service, 1002, "bob", &bob) != 0 ||
        test_service_add_user(&service, 1003, "carol", &carol) != 0)
      return false;
    port = service.port;
    e = static_cast<CAPI*>(c.store ? query_kestro(nullptr, 0) : query_kestro_base(nullptr, 0));
    if (!e || loopback_engine_setup(e, &service, config.app_id.c_str(), &port, &listener, &alice) != 0) return false;
    if (c.row) {
      const std::string root = temp_dir();
      Blob folder = {0, (uint32_t)root.size(), (uint8_t*)root.data()};
      if (e->set_path(&folder, nullptr, 0) != 0 || e->open_database("m.db") != 0) return false;
    }
    if (c.back) {
      if (e->set_credentials(carol.text) != 0 || e->start() != 0 ||
          !wait_for([&] { return listener.online.load() == 1; }, kEventMs))
        return false;
      listener.online = 0;
      if (e->set_credentials(alice.text) != 0) return false;
    }
    return e->start() == 0 && wait_for([&] { return listener.online.load() == 1; }, kEventMs);
  }
  // Alice's message id to bob; the pause the engine keeps between two
  // requests passes.
  int32_t send(uint32_t id) {
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.id = id;
    p.expiry = 3600;
    const int32_t r = e->message(&p, "bob", "hello bob", 9);
    if (still) engine_clock_advance(kClockSecond);
    return r;
  }
  bool at_service(uint32_t id) {
    return wait_for(
        [&] {
          for (const TsRecord& r : test_service_records(&service))
            if (r.from_uid == 1001 && (uint32_t)r.msg.id == id) return true;
          return false;
        },
        kEventMs);
  }
  // Alice's message kId to bob has reached the service, unanswered. A
  // first message, answered, makes bob a known peer.
  bool sent_unanswered() {
    if (send(kId - 1) != 0 || !wait_for([&] { return listener.told(kId - 1, MSG_STATUS_SENT) == 1; }, kEventMs))
      return false;
    test_service_configure(&service, [](TestServiceConfig* c) { c->ack_mode = TS_ACK_WITHHOLD; });
    return send(kId) == 0 && at_service(kId);
  }
  ~Scene() {
    if (e) release(e);
    if (started) test_service_stop(&service);
  }
};

// The line the engine logs when it waits for the batch in flight.
const char kWaitLine[] = "waiting for the service to answer the batch in flight";

class BatchInFlightTest : public ::testing::TestWithParam<Case> {};

TEST_P(BatchInFlightTest, IsAnsweredBeforeTheQueueEnds) {
  const Case& c = GetParam();
  LogCapture log;
  Scene s;
  ASSERT_TRUE(s.up(c));
  ASSERT_TRUE(s.sent_unanswered());
  ASSERT_EQ(0, s.listener.told(kId, MSG_STATUS_SENT));

  // The end runs on a thread of the application's; the service answers
  // once it has begun.
  std::atomic<int> done{0};
  std::atomic<int32_t> result{-99};
  CAPI* e = s.e;
  std::thread ender([&] {
    if (c.end == End::kSwitch) {
      result = e->set_credentials(s.carol.text);
    } else {
      release(e);
      result = 0;
    }
    done = 1;
  });
  if (c.end == End::kRelease) s.e = nullptr;
  EXPECT_TRUE(wait_for(
      [&] {
        if (c.end == End::kSwitch && e->account_switch.load() != ACCOUNT_STEADY) return true;
        return log.contains(kWaitLine) || done.load() != 0;
      },
      kEventMs));
  EXPECT_EQ(1, test_service_release_acks(&s.service));
  ender.join();
  EXPECT_EQ(0, result.load());

  EXPECT_EQ(1, s.listener.told(kId, MSG_STATUS_SENT)) << "the answered message was not told sent";
  EXPECT_TRUE(s.listener.undeliverable().empty()) << "a message the service received was told undeliverable";
  if (c.end == End::kRelease) {
    EXPECT_EQ(1u, log.count(kWaitLine));
  }
}

const Case kCases[] = {
    {"PlainSwitch", false, false, End::kSwitch, false},
    {"StorageSwitchWithoutRow", true, false, End::kSwitch, false},
    {"StorageSwitchWithRow", true, true, End::kSwitch, false},
    {"StorageSwitchedBackWithoutRow", true, false, End::kSwitch, true},
    {"PlainRelease", false, false, End::kRelease, false},
    {"StorageReleaseWithoutRow", true, false, End::kRelease, false},
    {"StorageReleaseWithRow", true, true, End::kRelease, false},
    {"StorageSwitchedBackReleaseWithoutRow", true, false, End::kRelease, true},
};

// Three application threads send while the application switches between
// alice and carol six times, the service keeping its acknowledgements back
// until each switch waits for them: no message the service received is told
// undeliverable, and every one told so never reached it (it ended in the
// queue). Before, messages the worker sent just before the switch stopped
// it were told undeliverable though the service had them.
TEST(BatchInFlight, SendsDuringSwitchesAreNeverToldUndeliverableOnceReceived) {
  LogCapture log;
  Scene s(true);
  // Storage-backed, no database open: no message has a row to wait in.
  const Case storage = {"storage-backed", true, false, End::kSwitch, false};
  ASSERT_TRUE(s.up(storage));
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (uint32_t t = 1; t <= 3; t++) {
    senders.emplace_back([&, t] {
      for (uint32_t n = 1; !stop.load(); n++) {
        // A full queue (KR_NO_ROOM) has room again once something is told: an
        // acknowledgement's statuses, a switch's end, a connection status.
        const uint64_t seen = s.listener.events.load();
        if (s.send(t * 1000000 + n) != 0) wait_for([&] { return stop.load() || s.listener.events.load() != seen; });
      }
    });
  }
  for (int round = 0; round < 6; round++) {
    SCOPED_TRACE("switch " + std::to_string(round));
    const TsStats before = test_service_stats(&s.service);
    test_service_configure(&s.service, [](TestServiceConfig* c) { c->ack_mode = TS_ACK_WITHHOLD; });
    ASSERT_TRUE(
        wait_for([&] { return test_service_stats(&s.service).acks_withheld > before.acks_withheld; }, kEventMs));
    const size_t waits = log.count("waiting for the service to answer");
    const TestToken* next = round % 2 ? &s.alice : &s.carol;
    std::atomic<int> done{0};
    std::thread switcher([&] {
      EXPECT_EQ(0, s.e->set_credentials(next->text));
      done = 1;
    });
    EXPECT_TRUE(
        wait_for([&] { return log.count("waiting for the service to answer") > waits || done.load(); }, kEventMs));
    test_service_configure(&s.service, [](TestServiceConfig* c) { c->ack_mode = TS_ACK_NOW; });
    test_service_release_acks(&s.service);
    switcher.join();
    s.listener.online = 0;
    ASSERT_EQ(0, s.e->start());
    ASSERT_TRUE(wait_for([&] { return s.listener.online.load() == 1; }, kEventMs));
  }
  stop = true;
  for (std::thread& t : senders) t.join();
  std::set<uint32_t> received;
  for (const TsRecord& r : test_service_records(&s.service)) received.insert((uint32_t)r.msg.id);
  size_t told = 0;
  for (uint32_t id : s.listener.undeliverable()) {
    told++;
    EXPECT_EQ(0u, received.count(id)) << "message " << id << " reached the service and was told undeliverable";
  }
  RecordProperty("undeliverable", (int)told);
}

INSTANTIATE_TEST_SUITE_P(Ends, BatchInFlightTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
