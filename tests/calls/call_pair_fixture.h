// Two storage-backed engines, alice and bob, logged in to one loopback
// service, each with a fake media object registered as its audio and video
// factory, and a listener that records every call event. Callers without an
// engine (carol, dave) are played by pushing their records through the
// service.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../engine/queue_fixture.h"
#include "../store/store_fixture.h"
#include "calls/call_signalling.h"
#include "calls/callstatus.h"
#include "engine/call_interfaces.h"
#include "runtime/ssl.h"
#include "store/dbapp.h"
#include "support/http_test_server.h"
#include "support/loopback_engine.h"
#include "support/test_service.h"
#include "support/wait.h"

namespace call_test {

// A media object that records each operation with its arguments ("start
// 0x3 1") and makes its reports (local media data, states) from a thread of
// its own, as a media engine does. One per side, reused for every call.
class FakeCall : public KestroCall {
 public:
  FakeCall() : thread_([this] { run(); }) {}
  ~FakeCall() override {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
      release_connect_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void rtc_reset() override { rec("reset"); }
  void rtc_set_uid(uint32_t uid) override { rec("uid " + std::to_string(uid)); }
  void rtc_set_flag(uint8_t flag) override { rec("flag " + std::to_string(flag)); }
  void rtc_unused_pair(uint32_t, uint32_t) override { rec("unused"); }
  void rtc_unused_value(uint32_t) override { rec("unused"); }
  void rtc_set_observer(KestroCallObserver* o) override {
    observer_ = o;
    rec("observer");
  }
  void rtc_set_listener(INotify* l, uint32_t call_id) override {
    rec(std::string("listener ") + (l ? "set " : "NULL ") + std::to_string(call_id));
  }
  void rtc_set_mode(int32_t mode) override { rec("mode " + std::to_string(mode)); }
  void rtc_unused_four(uint32_t, uint32_t, uint32_t, void*) override { rec("unused"); }
  int32_t rtc_start(uint32_t flags, int32_t one) override {
    rec("start " + hex(flags) + " " + std::to_string(one));
    return 0;
  }
  int32_t rtc_connect() override {
    rec("connect");
    std::unique_lock<std::mutex> g(mu_);
    if (!block_connect_) return 0;
    in_connect_ = true;
    cv_.notify_all();
    cv_.wait(g, [this] { return release_connect_; });
    in_connect_ = false;
    return 0;
  }
  int32_t rtc_set_remote_data(uint32_t uid, const void* data, uint32_t len) override {
    rec("remote " + std::to_string(uid) + " " + std::string(static_cast<const char*>(data), len));
    return 0;
  }
  int32_t rtc_unused_1(void*) override { return -1; }
  // Recorded as "release inside connect" while rtc_connect has not returned.
  int32_t rtc_release() override {
    bool inside;
    {
      std::lock_guard<std::mutex> g(mu_);
      inside = in_connect_;
    }
    rec(inside ? "release inside connect" : "release");
    return 0;
  }
  int32_t rtc_mute(uint32_t bits) override {
    rec("mute " + hex(bits));
    return 0;
  }
  int32_t rtc_is_muted(int32_t) override { return 0; }
  void rtc_add_stun_server(const char*) override { rec("stun"); }
  void rtc_add_turn_server(const char*, const char*, const char*) override { rec("turn"); }
  int32_t rtc_unused_2(void*) override { return -1; }
  int32_t rtc_add_remote_data(uint32_t uid, const void* data, uint32_t len) override {
    rec("add " + std::to_string(uid) + " " + std::string(static_cast<const char*>(data), len));
    return 0;
  }
  int32_t rtc_unused_3(void*) override { return 0; }

  // Reports made from the fake's thread.
  void send_data(const std::string& bytes) {
    post([this, bytes] { observer_->on_call_data(bytes.data(), (int32_t)bytes.size()); });
  }
  void send_state(int32_t state) {
    post([this, state] { observer_->on_call_state(state); });
  }
  // Waits until every report posted so far was made.
  bool drain(int ms = 10000) {
    return wait_for(
        [this] {
          std::lock_guard<std::mutex> g(mu_);
          return jobs_.empty() && !busy_;
        },
        ms);
  }

  // rtc_connect waits until release_connect.
  void block_connect() {
    std::lock_guard<std::mutex> g(mu_);
    block_connect_ = true;
    release_connect_ = false;
  }
  bool wait_in_connect(int ms = 10000) {
    return wait_for(
        [this] {
          std::lock_guard<std::mutex> g(mu_);
          return in_connect_;
        },
        ms);
  }
  void release_connect() {
    {
      std::lock_guard<std::mutex> g(mu_);
      release_connect_ = true;
      block_connect_ = false;
    }
    cv_.notify_all();
  }

  void rec(const std::string& op) {
    std::lock_guard<std::mutex> g(mu_);
    ops_.push_back(op);
  }
  std::vector<std::string> ops() {
    std::lock_guard<std::mutex> g(mu_);
    return ops_;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    ops_.clear();
  }
  int count(const std::string& op) {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (const std::string& o : ops_) n += o == op;
    return n;
  }
  bool wait_op(const std::string& op, int ms = 10000) {
    return wait_for([&] { return count(op) > 0; }, ms);
  }

  static std::string hex(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "0x%x", v);
    return b;
  }

 private:
  void post(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> g(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_all();
  }
  void run() {
    std::unique_lock<std::mutex> g(mu_);
    for (;;) {
      cv_.wait(g, [this] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
      g.unlock();
      job();
      g.lock();
      busy_ = false;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> ops_;
  std::deque<std::function<void()>> jobs_;
  bool busy_ = false;
  bool stop_ = false;
  bool block_connect_ = false;
  bool release_connect_ = false;
  bool in_connect_ = false;
  KestroCallObserver* observer_ = nullptr;
  std::thread thread_;
};

// An ICE provider on loopback over https, trusted by the engines' HTTP
// client, answering every request at "/ice" with body. 0, or -1.
inline int ice_provider_start(HttpTestServer* ice, const std::string& body) {
  HttpTestServerConfig tls;
  tls.tls = HTS_TLS;
  if (http_test_server_start(ice, &tls) != 0) return -1;
  if (ssl_set_ca_location(ice->ca_path, nullptr) != 0) return -1;
  HtsReply r = hts_answer(200, body);
  r.repeat = 1;
  http_test_server_add(ice, "/ice", r);
  return 0;
}

// The fakes of the two sides, reached by their factories.
inline FakeCall* g_fakes[2];

template <int kSide>
KestroCall* fake_factory(void*, int32_t early) {
  g_fakes[kSide]->rec("create " + std::to_string(early));
  return g_fakes[kSide];
}

// One on_call event.
struct CallEvent {
  uint32_t uid;
  uint32_t call_id;
  int32_t status;
  bool has_address;
  std::string address;
  uint64_t flags, value1, value2;
  std::string data;  // a media proxy's event: the data it passed (length given)
};

// Flag of the events of the built-in media proxy.
constexpr uint64_t kProxyEvent = 0x40000000;

// The application listener: records call events and ICE servers; the call
// hook runs first, on the reporting thread, without the recorder's lock.
class CallRecorder : public qf::Collector {
 public:
  std::function<void(const CallEvent&)> call_hook;

  int32_t on_call(uint32_t uid, uint32_t call_id, int32_t status, const void* address, int32_t len, uint64_t flags,
                  uint64_t value1, uint64_t value2, int32_t) override {
    CallEvent ev{0, 0, 0, false, "", 0, 0, 0, ""};
    ev.uid = uid;
    ev.call_id = call_id;
    ev.status = status;
    ev.flags = flags;
    ev.value1 = value1;
    ev.value2 = value2;
    if (flags & kProxyEvent) {
      if (address && len > 0) ev.data.assign(static_cast<const char*>(address), (size_t)len);
    } else if (address) {
      ev.has_address = true;
      ev.address = static_cast<const char*>(address);
    }
    if (call_hook) call_hook(ev);
    std::lock_guard<std::mutex> g(mu);
    calls.push_back(ev);
    return 0;
  }
  int32_t on_ice_servers(uint32_t kind, const char* url, const char* user, const char* credential) override {
    std::lock_guard<std::mutex> g(mu);
    ice.push_back(std::to_string(kind) + " " + (url ? url : "NULL"));
    ice_credentials.push_back(std::string(user ? user : "NULL") + " " + (credential ? credential : "NULL"));
    return 0;
  }
  std::vector<std::string> ice_list() {
    std::lock_guard<std::mutex> g(mu);
    return ice;
  }
  // The call events (a media proxy's events left out) and the proxy's.
  std::vector<CallEvent> events() { return select(false); }
  std::vector<CallEvent> proxy_events() { return select(true); }
  std::vector<int32_t> statuses_seen() {
    std::vector<int32_t> out;
    for (const CallEvent& e : events()) out.push_back(e.status);
    return out;
  }
  int count(int32_t status) {
    int n = 0;
    for (const CallEvent& e : events()) n += e.status == status;
    return n;
  }
  // The last event of that status (status -1 when none).
  CallEvent last(int32_t status) {
    CallEvent found{0, 0, -1, false, "", 0, 0, 0, ""};
    for (const CallEvent& e : events())
      if (e.status == status) found = e;
    return found;
  }
  bool wait_call(int32_t status, int n = 1, int ms = 10000) {
    return wait_for([&] { return count(status) >= n; }, ms);
  }
  void clear_calls() {
    std::lock_guard<std::mutex> g(mu);
    calls.clear();
    ice.clear();
    ice_credentials.clear();
  }
  std::vector<CallEvent> select(bool proxy) {
    std::lock_guard<std::mutex> g(mu);
    std::vector<CallEvent> out;
    for (const CallEvent& e : calls)
      if (((e.flags & kProxyEvent) != 0) == proxy) out.push_back(e);
    return out;
  }

  std::vector<CallEvent> calls;
  std::vector<std::string> ice;              // "kind url"
  std::vector<std::string> ice_credentials;  // "user credential" of each, "NULL" for none
};

struct CallSide {
  DBApp* app = nullptr;
  CallRecorder rec;
  FakeCall fake;
  TestToken token{};
  uint32_t uid = 0;
  std::string address;
};

// Members are public: table cases reach the sides through the fixture.
class CallPairTest : public store_test::StoreTest {
 public:
  static constexpr uint32_t kAlice = 1001;
  static constexpr uint32_t kBob = 1002;
  static constexpr uint32_t kCarol = 1003;
  static constexpr uint32_t kDave = 1004;

  void SetUp() override {
    StoreTest::SetUp();
    g_fakes[0] = &alice.fake;
    g_fakes[1] = &bob.fake;
  }
  void TearDown() override {
    for (CallSide* s : {&alice, &bob}) stop(s);
    if (started) test_service_stop(&service);
    StoreTest::TearDown();
  }

  // Starts the service (change adjusts its configuration) and both sides,
  // each with its fake as audio and video factory (factories: 0 none).
  bool both_up(const std::function<void(TestServiceConfig*)>& change = nullptr, int factories = 1) {
    config.send_delay_units = 0;
    config.delivery_status = 1;
    if (change) change(&config);
    if (test_service_start(&service, &config) != 0) return false;
    started = true;
    port = service.port;
    if (test_service_add_user(&service, kAlice, "alice", &alice.token) != 0 ||
        test_service_add_user(&service, kBob, "bob", &bob.token) != 0 ||
        test_service_add_user(&service, kCarol, "carol", &carol_token) != 0 ||
        test_service_add_user(&service, kDave, "dave", &dave_token) != 0)
      return false;
    if (!up(&alice, kAlice, "alice") || !up(&bob, kBob, "bob")) return false;
    if (factories) {
      alice.app->set_call_factory(0, fake_factory<0>);
      alice.app->set_call_factory(1, fake_factory<0>);
      bob.app->set_call_factory(0, fake_factory<1>);
      bob.app->set_call_factory(1, fake_factory<1>);
    }
    return true;
  }
  bool up(CallSide* s, uint32_t uid, const char* address) {
    s->uid = uid;
    s->address = address;
    std::string folder = dir_ + "/" + address + std::to_string(round);
    mkdir(folder.c_str(), 0700);
    s->app = store_test::make_app(folder, 0);
    if (!s->app) return false;
    apps_.push_back(s->app);
    if (loopback_engine_setup(s->app, &service, config.app_id.c_str(), &port, &s->rec, &s->token) != 0) return false;
    if (s->app->open_database("m.db") != 0) return false;
    if (s->app->start() != 0) return false;
    return run_clock_until([&] { return s->app->get_connection_status() == CONN_ONLINE; });
  }
  // Both sides and the service stopped; the next both_up starts afresh in
  // new folders.
  void down() {
    for (CallSide* s : {&alice, &bob}) {
      stop(s);
      s->rec.clear_calls();
      s->rec.clear();
      s->fake.clear();
    }
    if (started) test_service_stop(&service);
    started = false;
    service = TestService();
    config = TestServiceConfig();
    round++;
  }
  void stop(CallSide* s) {
    if (!s->app) return;
    s->app->stop();
    s->app->join();
    s->app = nullptr;
  }
  // The side stopped and its engine released; its listener lives on. The
  // blocks the release leaves (engines live for the process) stay
  // reachable for the leak checker through a copy of the object.
  void release(CallSide* s) {
    DBApp* app = s->app;
    if (!app) return;
    stop(s);
    apps_.erase(std::remove(apps_.begin(), apps_.end(), app), apps_.end());
    static unsigned char copies[8][sizeof(DBApp)];
    static size_t next = 0;
    memcpy(copies[next++ % 8], static_cast<const void*>(app), sizeof(DBApp));
    delete static_cast<IKestro*>(app);
  }

  // alice calls bob (video or audio) and bob's phone rings on both sides;
  // with answer, bob prepares media and answers, and the answer with bob's
  // first media data reaches alice. The call id, 0 on failure.
  // Both listeners' call events are cleared first.
  uint32_t ring(int video, bool answer) {
    alice.rec.clear_calls();
    bob.rec.clear_calls();
    if (alice.app->call_place("bob", video) < 0) return 0;
    if (!bob.rec.wait_call(CALL_STATUS_REQUEST) || !alice.rec.wait_call(CALL_STATUS_RINGING)) return 0;
    const uint32_t id = alice.app->call_get_id();
    if (!answer) return id;
    if (bob.app->call_prepare_media(0) != 0 || bob.app->call_answer(0, video, 0) != 0) return 0;
    if (!bob.fake.wait_op("connect")) return 0;
    bob.fake.send_data("B1");
    if (!alice.rec.wait_call(CALL_STATUS_ANSWERED)) return 0;
    return id;
  }

  // A call status from a caller without an engine here (uid, address),
  // pushed to the side, age_s old. Its payload is encoded by the side's own
  // engine.
  void inject(CallSide* to, uint32_t from_uid, const char* from, uint32_t call_id, uint32_t status, uint32_t flags = 0,
              uint64_t age_s = 0) {
    inject_to(to, to->uid, from_uid, from, call_id, status, flags, age_s);
  }
  // As inject, to the account to_uid the side's engine runs as now.
  void inject_to(CallSide* to, uint32_t to_uid, uint32_t from_uid, const char* from, uint32_t call_id, uint32_t status,
                 uint32_t flags = 0, uint64_t age_s = 0) {
    CallStatusPayload pl;
    memset(&pl, 0, sizeof pl);
    pl.call_id = call_id;
    pl.status = status;
    pl.flags = flags;
    uint32_t len = 0;
    uint8_t* body = callstatus_encode(to->app, &pl, &len);
    ASSERT_NE(nullptr, body);
    TsMessage m;
    m.uid = from_uid;
    m.address = from;
    m.id = ++injected_id;
    m.channel = CALL_CHANNEL;
    m.refid = call_id;
    m.expiry = 60;
    m.flags = 0x205;
    m.age_s = age_s;
    m.data.assign(body, body + len);
    free(body);
    ASSERT_EQ(0, test_service_push(&service, to_uid, {m}, TS_SENDER_UID_ADDRESS));
  }

  static uint32_t uid_of(const std::string& address) {
    if (address == "alice") return kAlice;
    if (address == "bob") return kBob;
    if (address == "carol") return kCarol;
    return address == "dave" ? kDave : 0;
  }
  // The call statuses the side sent to the address (named by address or by
  // uid), decoded.
  std::vector<CallStatusPayload> sent(CallSide* from, const std::string& to) {
    std::vector<CallStatusPayload> out;
    for (const TsRecord& r : test_service_records(&service)) {
      if (r.from_uid != from->uid || r.msg.channel != CALL_CHANNEL) continue;
      if (r.msg.address != to && (r.msg.uid == 0 || r.msg.uid != uid_of(to))) continue;
      CallStatusPayload pl;
      callstatus_decode(from->app, &pl, r.msg.data.data(), (int32_t)r.msg.data.size());
      pl.media = nullptr;  // points into the record copy
      out.push_back(pl);
    }
    return out;
  }
  std::vector<uint32_t> sent_statuses(CallSide* from, const std::string& to) {
    std::vector<uint32_t> out;
    for (const CallStatusPayload& p : sent(from, to)) out.push_back(p.status);
    return out;
  }
  bool wait_sent(CallSide* from, const std::string& to, uint32_t status, int ms = 10000) {
    return wait_for(
        [&] {
          for (uint32_t s : sent_statuses(from, to))
            if (s == status) return true;
          return false;
        },
        ms);
  }

  // A text message from one side to the other, received: every call status
  // the sender sent before it has been handled by the receiver.
  bool barrier(CallSide* from, CallSide* to) {
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.id = from->app->new_message_id();
    p.expiry = 600;
    const size_t before = to->rec.message_count();
    if (from->app->message(&p, to->address.c_str(), "barrier", 7) < 0) return false;
    return wait_for([&] { return to->rec.message_count() > before; });
  }

  ClockRunner clock;
  TestServiceConfig config;
  TestService service;
  bool started = false;
  uint16_t port = 0;
  uint64_t injected_id = 9000;
  int round = 0;
  CallSide alice, bob;
  TestToken carol_token{}, dave_token{};  // the accounts without an engine of their own
};

}  // namespace call_test
