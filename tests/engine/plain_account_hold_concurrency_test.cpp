// The plain engine holds its account as the storage-backed one does: a send
// holds the installed account from its start to its end, so a switch of
// account on another thread waits for the sends under way, and a send
// during a switch waits for it and goes with the next account. Nothing a
// send touches (its peer record, the uid, the queue) is ended under it; a
// message answered 0 reaches the service once or is told undeliverable
// once, and leaves from the account installed for the whole of its call.
// A send's echo that switches the account is refused at once on both
// engines. And the lines the account's end logs name only what happened.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/account.h"
#include "engine/capi.h"
#include "engine/worker.h"
#include "kept_release.h"
#include "kestro/engine_entry.h"
#include "quiet_listener.h"
#include "runtime/clock.h"
#include "store/dbapp.h"
#include "support/log_capture.h"
#include "support/loopback_engine.h"
#include "support/test_service.h"
#include "support/wait.h"

namespace {

constexpr int kEventMs = 30000;
constexpr uint32_t kAlice = 1001, kCarol = 1003;

// Keeps every status the engine tells of a message, and whether it is online.
class Listener : public QuietListener {
 public:
  int32_t on_connection_status(int32_t status, int32_t, uint8_t, void*) override {
    events++;
    if (status == CONN_ONLINE) online = 1;
    return 0;
  }
  int32_t on_message_status(MessageParams* p, const char*, int32_t) override {
    events++;
    std::lock_guard<std::mutex> hold(lock_);
    told_[(uint32_t)p->id][(int)p->status]++;
    return 0;
  }
  // How often the message id was told status.
  int told(uint32_t id, int status) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = told_.find(id);
    if (it == told_.end()) return 0;
    auto st = it->second.find(status);
    return st == it->second.end() ? 0 : st->second;
  }
  // Ids told anything.
  size_t told_ids() {
    std::lock_guard<std::mutex> hold(lock_);
    return told_.size();
  }
  std::atomic<int> online{0};
  std::atomic<uint64_t> events{0};  // statuses and connection statuses told

 private:
  std::mutex lock_;
  std::map<uint32_t, std::map<int, int>> told_;
};

void release(CAPI* engine) { release_keeping_blocks(engine); }

// The loopback service with alice, bob and carol, and alice's engine
// (plain or storage-backed; started or not), its listener given.
struct Scene {
  ClockRunner clock;
  TestServiceConfig config;
  TestService service;
  TestToken alice{}, bob{}, carol{};
  uint16_t port = 0;
  bool started = false;
  CAPI* e = nullptr;

  bool up(bool store, INotify* listener, bool online, Listener* watch) {
    if (test_service_start(&service, &config) != 0) return false;
    started = true;
    if (test_service_add_user(&service, kAlice, "alice", &alice) != 0 ||
        test_service_add_user(&service, 1002, "bob", &bob) != 0 ||
        test_service_add_user(&service, kCarol, "carol", &carol) != 0)
      return false;
    port = service.port;
    e = static_cast<CAPI*>(store ? query_kestro(nullptr, 0) : query_kestro_base(nullptr, 0));
    if (!e || loopback_engine_setup(e, &service, config.app_id.c_str(), &port, listener, &alice) != 0) return false;
    return !online || go_online(watch);
  }
  bool go_online(Listener* watch) {
    watch->online = 0;
    return e->start() == 0 && wait_for([&] { return watch->online.load() == 1; }, kEventMs);
  }
  int32_t send(uint32_t id, uint16_t channel = 0) {
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.id = id;
    p.channel = channel;
    p.expiry = 3600;
    return e->message(&p, "bob", "hello bob", 9);
  }
  // The uid each message id reached the service from, every time it did.
  std::map<uint32_t, std::vector<uint32_t>> received() {
    std::map<uint32_t, std::vector<uint32_t>> out;
    for (const TsRecord& r : test_service_records(&service)) out[(uint32_t)r.msg.id].push_back(r.from_uid);
    return out;
  }
  bool at_service(uint32_t id) {
    return wait_for([&] { return received().count(id) != 0; }, kEventMs);
  }
  ~Scene() {
    if (e) release(e);
    if (started) test_service_stop(&service);
  }
};

// ---------------------------------------------------------------------------
// One sender, one switcher
// ---------------------------------------------------------------------------

// A message the sender was answered 0 for, with the switches finished when
// its call began and begun when it returned: equal, no switch overlapped the
// call, and the account installed after that many switches sent it.
struct Answered {
  uint32_t id;
  uint32_t done_before;
  uint32_t begun_after;
};

struct RaceCase {
  const char* name;
  bool online;
  int switches;
};

class PlainSendRacingSwitch : public ::testing::TestWithParam<RaceCase> {};

// One application thread sends to bob in a loop while another switches the
// plain engine between alice and carol (and, online, starts it again after
// each switch). Before, the send used peer records the switch freed (a
// heap-use-after-free under AddressSanitizer), a send queued while the
// switch emptied the queue was lost untold, and a send could leave from
// the account installed in the middle of its call.
TEST_P(PlainSendRacingSwitch, EveryAnsweredMessageLeavesOnceOrIsToldOnce) {
  const RaceCase& c = GetParam();
  Listener listener;
  Scene s;
  ASSERT_TRUE(s.up(false, &listener, c.online, &listener));

  std::atomic<uint32_t> begun{0}, done{0};
  std::atomic<uint64_t> calls{0};  // sends made, answered or not
  std::atomic<bool> stop{false};
  std::vector<Answered> answered;
  std::thread sender([&] {
    for (uint32_t id = 1; !stop.load(); id++) {
      const uint32_t before = done.load();
      const int32_t r = s.send(id);
      const uint32_t after = begun.load();
      calls++;
      // A full queue (KR_NO_ROOM) has room again once a switch's end
      // reported what it held: the sender goes on meanwhile, each send
      // looking its peer up as any other.
      if (r == 0) answered.push_back({id, before, after});
      else if (r != KR_NO_ROOM) ADD_FAILURE() << "message " << id << " answered " << r;
    }
  });
  for (int k = 0; k < c.switches; k++) {
    // The sender is under way between two switches.
    const uint64_t made = calls.load();
    if (!wait_for([&] { return calls.load() > made + 1; }, kEventMs)) ADD_FAILURE() << "the sender stopped";
    const TestToken* next = k % 2 ? &s.alice : &s.carol;
    begun++;
    EXPECT_EQ(0, s.e->set_credentials(next->text)) << "switch " << k;
    done++;
    if (c.online && !s.go_online(&listener)) {
      ADD_FAILURE() << "not online after switch " << k;
      break;
    }
  }
  stop = true;
  sender.join();
  // What the queue still holds leaves (online), then ends with the engine.
  if (c.online) {
    wait_for([&] {
      for (const Answered& a : answered)
        if (!listener.told(a.id, MSG_STATUS_SENT) && !listener.told(a.id, MSG_STATUS_UNDELIVERABLE)) return false;
      return true;
    });
  }
  release(s.e);
  s.e = nullptr;

  const std::map<uint32_t, std::vector<uint32_t>> received = s.received();
  size_t left = 0, failed = 0, wrong_account = 0, lost = 0, twice = 0;
  for (const Answered& a : answered) {
    auto it = received.find(a.id);
    const size_t reached = it == received.end() ? 0 : it->second.size();
    const int undeliverable = listener.told(a.id, MSG_STATUS_UNDELIVERABLE);
    left += reached;
    failed += (size_t)undeliverable;
    if (reached + (size_t)undeliverable == 0) {
      if (lost++ < 5) ADD_FAILURE() << "message " << a.id << " answered 0 never left nor was told undeliverable";
    } else if (reached + (size_t)undeliverable > 1 && twice++ < 5) {
      ADD_FAILURE() << "message " << a.id << " reached the service " << reached << " times and was told "
                    << undeliverable << " times undeliverable";
    }
    const uint32_t installed = a.done_before % 2 ? kCarol : kAlice;
    if (reached && a.done_before == a.begun_after && it->second[0] != installed && wrong_account++ < 5) {
      ADD_FAILURE() << "message " << a.id << " left from " << it->second[0] << ", the call ran under " << installed;
    }
  }
  EXPECT_EQ(0u, lost);
  EXPECT_EQ(0u, twice);
  EXPECT_EQ(0u, wrong_account);
  EXPECT_FALSE(answered.empty());
  RecordProperty("answered", (int)answered.size());
  RecordProperty("left", (int)left);
  RecordProperty("undeliverable", (int)failed);
}

const RaceCase kRaceCases[] = {
    {"Offline", false, 200},
    {"Online", true, 10},
};

INSTANTIATE_TEST_SUITE_P(Engines, PlainSendRacingSwitch, ::testing::ValuesIn(kRaceCases),
                         [](const ::testing::TestParamInfo<RaceCase>& param) { return std::string(param.param.name); });

// ---------------------------------------------------------------------------
// A send's echo that switches the account
// ---------------------------------------------------------------------------

constexpr uint32_t kEchoId = 7001;

// Switches to carol from a callback the send of alice's message kEchoId
// raises on the sending thread: its echo, or its status while offline.
class SwitchingListener : public Listener {
 public:
  int32_t on_message(MessageParams* p, const char*, const void*, int32_t) override {
    if ((uint32_t)p->id == kEchoId && p->status == 0) switch_now();
    return 0;
  }
  int32_t on_message_status(MessageParams* p, const char* peer, int32_t value) override {
    if ((uint32_t)p->id == kEchoId && p->status == MSG_STATUS_UNDELIVERABLE) switch_now();
    return Listener::on_message_status(p, peer, value);
  }
  void switch_now() {
    if (engine && !asked.exchange(1)) switched = engine->set_credentials(carol);
  }
  CAPI* engine = nullptr;
  const char* carol = nullptr;
  std::atomic<int> asked{0};
  std::atomic<int32_t> switched{-99};
};

struct CallbackCase {
  const char* name;
  bool store;
  bool online;  // online: the echo switches; offline: the status of a message that cannot wait (expiry 0)
};

class SendCallbackSwitch : public ::testing::TestWithParam<CallbackCase> {};

// The switch would wait for the send whose callback asks it: refused (157)
// at once, and the message leaves from the account whose call sent it.
// Before, the plain engine switched to carol meanwhile, and the message
// alice's call carried left from carol.
TEST_P(SendCallbackSwitch, IsRefusedAndTheMessageStaysWithItsAccount) {
  const CallbackCase& c = GetParam();
  SwitchingListener listener;
  Scene s;
  ASSERT_TRUE(s.up(c.store, &listener, c.online, &listener));
  listener.carol = s.carol.text;
  listener.engine = s.e;
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.id = kEchoId;
  p.expiry = c.online ? 3600 : 0;
  ASSERT_EQ(0, s.e->message(&p, "bob", "hello bob", 9));
  ASSERT_EQ(1, listener.asked.load()) << "no callback of the send";
  EXPECT_EQ(KR_BUSY, listener.switched.load());
  EXPECT_EQ(kAlice, s.e->get_uid());
  if (c.online) {
    ASSERT_TRUE(s.at_service(kEchoId));
    EXPECT_EQ(std::vector<uint32_t>{kAlice}, s.received()[kEchoId]);
  } else {
    EXPECT_EQ(1, listener.told(kEchoId, MSG_STATUS_UNDELIVERABLE));
  }
}

const CallbackCase kCallbackCases[] = {
    {"PlainEcho", false, true},
    {"PlainStatus", false, false},
    {"StorageBackedStatus", true, false},
};

INSTANTIATE_TEST_SUITE_P(Engines, SendCallbackSwitch, ::testing::ValuesIn(kCallbackCases),
                         [](const ::testing::TestParamInfo<CallbackCase>& param) {
                           return std::string(param.param.name);
                         });

// ---------------------------------------------------------------------------
// The lines the account's end logs
// ---------------------------------------------------------------------------

const char kNotAnswered[] = "not answered within";
const char kNotSent[] = "not sent within";

// Alice's batch in flight is answered late, after the switch's first wait
// ran out while its second waited: nothing ended unanswered, and nothing is
// said to have. Before, "not answered within 3000 ms" was logged whenever
// the first wait ran out.
TEST(AccountEndLog, ABatchAnsweredInTheSecondWaitIsNotSaidUnanswered) {
  LogCapture log;
  Listener listener;
  Scene s;
  ASSERT_TRUE(s.up(false, &listener, true, &listener));
  test_service_configure(&s.service, [](TestServiceConfig* c) { c->ack_mode = TS_ACK_WITHHOLD; });
  ASSERT_EQ(0, s.send(11));
  ASSERT_TRUE(s.at_service(11));
  ASSERT_EQ(0, s.send(12));  // waits in the ring behind the batch in flight
  std::atomic<int32_t> result{-99};
  std::thread switcher([&] { result = s.e->set_credentials(s.carol.text); });
  EXPECT_TRUE(wait_for([&] { return log.contains("waiting for the service to answer"); }, kEventMs));
  // The first batch is answered and the second leaves, its answer kept
  // until the first wait ran out.
  EXPECT_EQ(1, test_service_release_acks(&s.service));
  EXPECT_TRUE(s.at_service(12));
  EXPECT_TRUE(wait_for([&] { return s.e->queue.batches_closed.load() == 1; }, kEventMs));
  EXPECT_TRUE(wait_for([&] { return test_service_release_acks(&s.service) == 1; }, kEventMs));
  switcher.join();
  EXPECT_EQ(0, result.load());
  EXPECT_EQ(1, listener.told(11, MSG_STATUS_SENT));
  EXPECT_EQ(1, listener.told(12, MSG_STATUS_SENT));
  EXPECT_EQ(0u, log.count(kNotAnswered));
  EXPECT_EQ(0u, log.count(kNotSent));
}

// The batch in flight is never answered: said once, and it ends told
// undeliverable.
TEST(AccountEndLog, ABatchLeftUnansweredIsSaidOnce) {
  LogCapture log;
  Listener listener;
  Scene s;
  ASSERT_TRUE(s.up(false, &listener, true, &listener));
  test_service_configure(&s.service, [](TestServiceConfig* c) { c->ack_mode = TS_ACK_WITHHOLD; });
  ASSERT_EQ(0, s.send(21));
  ASSERT_TRUE(s.at_service(21));
  EXPECT_EQ(0, s.e->set_credentials(s.carol.text));
  EXPECT_EQ(1u, log.count(kNotAnswered));
  EXPECT_EQ(0u, log.count(kNotSent));
  EXPECT_EQ(1, listener.told(21, MSG_STATUS_UNDELIVERABLE));
}

// The batch in flight is never answered and a message waits in the ring
// behind it: each is said once, and both end told undeliverable.
TEST(AccountEndLog, AMessageLeftInTheRingIsSaidNotSent) {
  LogCapture log;
  Listener listener;
  Scene s;
  ASSERT_TRUE(s.up(false, &listener, true, &listener));
  test_service_configure(&s.service, [](TestServiceConfig* c) { c->ack_mode = TS_ACK_WITHHOLD; });
  ASSERT_EQ(0, s.send(41));
  ASSERT_TRUE(s.at_service(41));
  ASSERT_EQ(0, s.send(42));  // waits in the ring behind the batch in flight
  EXPECT_EQ(0, s.e->set_credentials(s.carol.text));
  EXPECT_EQ(1u, log.count(kNotSent));
  EXPECT_EQ(1u, log.count(kNotAnswered));
  EXPECT_EQ(1, listener.told(41, MSG_STATUS_UNDELIVERABLE));
  EXPECT_EQ(1, listener.told(42, MSG_STATUS_UNDELIVERABLE));
  EXPECT_EQ(0u, s.received().count(42));
}

struct EndCase {
  const char* name;
  bool store;
  int told;  // statuses the application hears
};

class QueueEndLog : public ::testing::TestWithParam<EndCase> {};

// A message on a channel the store keeps from the application (above the
// application's channels) ends in the queue of an engine never started: the
// plain engine tells the application, the storage-backed one keeps the
// status to itself, and the count logged is what the application was told.
// Before, the storage-backed engine logged "1 reported undeliverable".
TEST_P(QueueEndLog, CountsOnlyWhatTheApplicationWasTold) {
  const EndCase& c = GetParam();
  LogCapture log;
  Listener listener;
  Scene s;
  ASSERT_TRUE(s.up(c.store, &listener, false, &listener));
  ASSERT_EQ(0, s.send(31, 70));
  EXPECT_EQ(0, s.e->set_credentials(s.carol.text));
  EXPECT_EQ(c.told, listener.told(31, MSG_STATUS_UNDELIVERABLE));
  const std::string line = "the account's queue ended with 1 messages: 0 wait in its file, " + std::to_string(c.told) +
                           " reported undeliverable";
  EXPECT_EQ(1u, log.count(line)) << line;
}

const EndCase kEndCases[] = {
    {"Plain", false, 1},
    {"StorageBacked", true, 0},
};

INSTANTIATE_TEST_SUITE_P(Engines, QueueEndLog, ::testing::ValuesIn(kEndCases),
                         [](const ::testing::TestParamInfo<EndCase>& param) { return std::string(param.param.name); });

// ---------------------------------------------------------------------------
// The uid forgotten by a refused login
// ---------------------------------------------------------------------------

// A refused login forgets the uid on the worker (a thread stands for it
// here) while the application reads it (get_uid) and sends (message checks
// it): under ThreadSanitizer, a plain write racing those reads was a data
// race. The reads see the uid or 0, and a send after 0 is refused.
TEST(RefusedLogin, ForgetsTheUidWhileTheApplicationReadsAndSends) {
  Listener listener;
  Scene s;
  ASSERT_TRUE(s.up(false, &listener, false, &listener));
  ASSERT_EQ(kAlice, s.e->get_uid());
  std::atomic<bool> go{false};
  std::thread worker([&] {
    while (!go.load()) std::this_thread::yield();
    EXPECT_EQ(1, is_authfail(s.e, 0, 0xC5, 0, nullptr, 0));
  });
  uint32_t id = 1;
  go = true;
  const bool forgotten = wait_for(
      [&] {
        const uint32_t seen = s.e->get_uid();
        EXPECT_TRUE(seen == kAlice || seen == 0) << seen;
        s.send(id++);
        return seen == 0;
      },
      kEventMs);
  worker.join();
  EXPECT_TRUE(forgotten);
  EXPECT_EQ(KR_BAD_REQUEST, s.send(id));
}

}  // namespace
