// The built-in media proxy (ProxyRtc), in a test program of its own: the
// proxy is one object per process, shared by the engines of the process.
// Per call: its events to the application's listener and the
// application's answers through call_observer_event, also from inside an
// event raised under the call lock; several engines' calls kept apart, and
// an engine's end; its own operations; and the fixed slot order of a media
// object.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "call_pair_fixture.h"
#include "calls/proxy_rtc.h"
#include "runtime/log.h"
#include "runtime/thread.h"
#include "support/log_capture.h"

namespace call_test {
namespace {

constexpr int32_t kCodeStart = 0;
constexpr int32_t kCodeConnect = 1;
constexpr int32_t kCodeRemoteData = 2;
constexpr int32_t kCodeAddRemoteData = 3;
constexpr int32_t kCodeMute = 7;

// "code flags uid data" of each proxy event.
std::vector<std::string> proxy_log(CallSide* s, uint32_t call_id) {
  std::vector<std::string> out;
  for (const CallEvent& ev : s->rec.proxy_events()) {
    EXPECT_EQ(call_id, ev.call_id);
    EXPECT_EQ(0u, ev.value1);
    out.push_back(std::to_string(ev.status) + " " + FakeCall::hex((uint32_t)(ev.flags & ~kProxyEvent)) + " " +
                  std::to_string(ev.uid) + " " + ev.data);
  }
  return out;
}

class ProxyCalls : public CallPairTest {
 public:
  // alice registers no factory of her own: the proxy serves her calls. Her
  // application answers each proxy event through answer (on the thread
  // that raised it, possibly under the call lock).
  bool up_with_proxy() {
    if (!both_up()) return false;
    alice.app->set_call_factory(0, nullptr);
    alice.app->set_call_factory(1, nullptr);
    return alice.app->calls.audio_factory == proxy_rtc_factory && alice.app->calls.video_factory == proxy_rtc_factory;
  }
  void answer_with(std::function<void(const CallEvent&)> answer) {
    alice.rec.call_hook = [this, answer](const CallEvent& ev) {
      if (ev.flags & kProxyEvent) answer(ev);
    };
  }
};

// An outgoing audio call with early media: start with audio muted (0x11),
// the callee's first data (code 2), the mute after the answer (0x60: audio
// unmuted, video muted), further data (code 3 with the peer's uid). The
// application answers code 2 with state 2 and code 3 with local data from
// inside the events; state 16 from outside ends the call with 98 sent.
TEST_F(ProxyCalls, OutgoingAudioCallThroughTheProxy) {
  ASSERT_TRUE(up_with_proxy());
  answer_with([this](const CallEvent& ev) {
    if (ev.status == kCodeRemoteData) {
      EXPECT_EQ(0, alice.app->call_observer_event(2, nullptr, 0));
    }
    if (ev.status == kCodeAddRemoteData) {
      EXPECT_EQ(0, alice.app->call_observer_event(8, "A1", 2));
    }
  });
  const uint32_t id = ring(0, true);
  ASSERT_NE(0u, id);
  ASSERT_TRUE(alice.rec.wait_call(CALL_STATUS_MEDIA_CONNECTED));
  bob.fake.send_data("B2");
  ASSERT_TRUE(bob.fake.wait_op("add " + std::to_string(kAlice) + " A1"));
  const std::vector<std::string> want = {"0 0x11 0 ", "2 0x0 0 B1", "7 0x60 0 ",
                                         "3 0x0 " + std::to_string(kBob) + " B2"};
  EXPECT_EQ(want, proxy_log(&alice, id));

  alice.rec.call_hook = nullptr;
  EXPECT_EQ(0, alice.app->call_observer_event(16, nullptr, 0));
  ASSERT_TRUE(alice.rec.wait_call(CALL_STATUS_DISCONNECTED));
  ASSERT_TRUE(bob.rec.wait_call(CALL_STATUS_DISCONNECTED));
  EXPECT_EQ(0u, alice.app->call_get_id());
  EXPECT_EQ((uint32_t)CALL_STATUS_DISCONNECTED, sent_statuses(&alice, "bob").back());
  EXPECT_EQ(-1, alice.app->call_observer_event(2, nullptr, 0)) << "no call";
}

// An incoming video call: start with both tracks (3, no early media for
// video), connect on the answer (code 1) and the answer's mute (0xa0). The
// first local data carries the pending answer; 3 reports 50.
TEST_F(ProxyCalls, IncomingVideoCallThroughTheProxy) {
  ASSERT_TRUE(up_with_proxy());
  // From inside the connect event: state 3, raised with the call in use.
  answer_with([this](const CallEvent& ev) {
    if (ev.status == kCodeConnect) {
      EXPECT_EQ(0, alice.app->call_observer_event(3, nullptr, 0));
    }
  });
  ASSERT_EQ(0, bob.app->call_place("alice", 1));
  ASSERT_TRUE(alice.rec.wait_call(CALL_STATUS_REQUEST));
  const uint32_t id = alice.app->call_get_id();
  ASSERT_EQ(0, alice.app->call_prepare_media(0));
  ASSERT_EQ(0, alice.app->call_answer(0, 1, 0));
  ASSERT_TRUE(alice.rec.wait_call(CALL_STATUS_MEDIA_INTERRUPTED));
  EXPECT_EQ(0, alice.app->call_observer_event(8, "L1", 2));
  ASSERT_TRUE(bob.rec.wait_call(CALL_STATUS_ANSWERED));
  ASSERT_TRUE(bob.fake.wait_op("remote " + std::to_string(kAlice) + " L1"));
  const std::vector<std::string> want = {"0 0x3 0 ", "1 0x0 0 ", "7 0xa0 0 "};
  EXPECT_EQ(want, proxy_log(&alice, id));
  EXPECT_EQ(0, alice.app->call_hangup(0, -1, 0));
  ASSERT_TRUE(bob.rec.wait_call(CALL_STATUS_HUNG_UP));
}

// The application releases its engine from the proxy's connect event, raised
// on its own thread inside call_answer, which goes on with the engine (its
// call lock, the call) once the media object's connect returns: the release
// is refused (the process ends, after a line naming the release and the
// reason). Before, call_answer went on in the freed engine.
using ProxyCallsDeathTest = ProxyCalls;
TEST_F(ProxyCallsDeathTest, ReleaseFromTheConnectEventInsideCallAnswerIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto released_from_connect = [&] {
    log_set_fd(2);  // the refusal's line, where the death test reads
    if (!up_with_proxy()) return;
    answer_with([this](const CallEvent& ev) {
      if (ev.status == kCodeConnect) delete static_cast<IKestro*>(alice.app);
    });
    if (bob.app->call_place("alice", 1) < 0 || !alice.rec.wait_call(CALL_STATUS_REQUEST)) return;
    if (alice.app->call_prepare_media(0) != 0) return;
    alice.app->call_answer(0, 1, 0);
  };
  EXPECT_DEATH(
      released_from_connect(),
      "release refused: called from a callback on the engine's application thread inside call_answer, which goes on");
}

// Answers from inside every kind of event, many times over, all raised
// under the call lock or with the call in use: none deadlocks, and the
// answers arrive in the order made.
TEST_F(ProxyCalls, AnswersFromInsideEventsKeepTheirOrder) {
  ASSERT_TRUE(up_with_proxy());
  std::atomic<int> answered{0};
  answer_with([&](const CallEvent& ev) {
    if (ev.status != kCodeAddRemoteData) return;
    const std::string reply = "R" + ev.data;
    EXPECT_EQ(0, alice.app->call_observer_event(8, reply.data(), (int32_t)reply.size()));
    answered++;
  });
  ASSERT_NE(0u, ring(0, true));
  for (int i = 0; i < 20; i++) bob.fake.send_data("b" + std::to_string(i));
  ASSERT_TRUE(wait_for([&] { return answered.load() == 20; }));
  ASSERT_TRUE(bob.fake.wait_op("add " + std::to_string(kAlice) + " Rb19"));
  std::vector<std::string> got;
  for (const std::string& op : bob.fake.ops())
    if (op.rfind("add ", 0) == 0) got.push_back(op);
  ASSERT_EQ(20u, got.size());
  for (int i = 0; i < 20; i++) EXPECT_EQ("add " + std::to_string(kAlice) + " Rb" + std::to_string(i), got[i]);
}

// Engines of one process that all register no call factory of their own:
// the one proxy serves each one's calls.
class ProxyEngines : public ProxyCalls {
 public:
  bool on_proxy(CallSide* s) {
    s->app->set_call_factory(0, nullptr);
    s->app->set_call_factory(1, nullptr);
    return s->app->calls.audio_factory == proxy_rtc_factory;
  }
  // Waits until the side's listener has the proxy event line.
  bool wait_proxy(CallSide* s, uint32_t call_id, const std::string& line) {
    return wait_for([&] {
      for (const std::string& got : proxy_log(s, call_id))
        if (got == line) return true;
      return false;
    });
  }
};

// alice calls bob, both served by the proxy, bob answers from his media
// engine: each listener gets the start, the peer's data (code 2), the
// connect (code 1) and the mutes (code 7) of its own engine's call only.
TEST_F(ProxyEngines, EachListenerGetsItsOwnCallsEvents) {
  ASSERT_TRUE(up_with_proxy());
  ASSERT_TRUE(on_proxy(&bob));
  ASSERT_GE(alice.app->call_place("bob", 0), 0);
  ASSERT_TRUE(bob.rec.wait_call(CALL_STATUS_REQUEST));
  ASSERT_TRUE(alice.rec.wait_call(CALL_STATUS_RINGING));
  const uint32_t id = alice.app->call_get_id();
  ASSERT_EQ(0, bob.app->call_prepare_media(0));
  ASSERT_EQ(0, bob.app->call_answer(0, 0, 0));
  // bob's media engine: its first local data carries the answer.
  ASSERT_EQ(0, bob.app->call_observer_event(8, "B1", 2));
  ASSERT_TRUE(alice.rec.wait_call(CALL_STATUS_ANSWERED));
  ASSERT_TRUE(wait_proxy(&alice, id, "7 0x60 0 "));
  ASSERT_EQ(0, alice.app->call_mute(1, 0, 1));
  ASSERT_EQ(0, bob.app->call_mute(0, 1, 1));
  const std::vector<std::string> want_alice = {"0 0x11 0 ", "2 0x0 0 B1", "7 0x60 0 ", "7 0x10 0 "};
  const std::vector<std::string> want_bob = {"0 0x1 0 ", "1 0x0 0 ", "7 0x60 0 ", "7 0x40 0 "};
  EXPECT_EQ(want_alice, proxy_log(&alice, id));
  EXPECT_EQ(want_bob, proxy_log(&bob, id));
  EXPECT_EQ(0, alice.app->call_hangup(0, -1, 0));
  ASSERT_TRUE(bob.rec.wait_call(CALL_STATUS_HUNG_UP));
}

// carol, a third engine on the proxy, places a call, hangs up and is
// released (her listener lives on) while alice's call runs: alice's later
// events reach alice's listener, and nothing reaches the released engine.
TEST_F(ProxyEngines, ReleasedEngineIsHandedNothing) {
  ASSERT_TRUE(up_with_proxy());
  const uint32_t id = ring(0, true);
  ASSERT_NE(0u, id);
  ASSERT_TRUE(wait_proxy(&alice, id, "2 0x0 0 B1"));
  CallSide carol;
  carol.token = carol_token;
  ASSERT_TRUE(up(&carol, kCarol, "carol"));
  ASSERT_TRUE(on_proxy(&carol));
  ASSERT_GE(carol.app->call_place("dave", 0), 0);
  const uint32_t carol_id = carol.app->call_get_id();
  ASSERT_TRUE(wait_proxy(&carol, carol_id, "0 0x11 0 "));
  ASSERT_EQ(0, carol.app->call_hangup(0, -1, 0));
  release(&carol);

  bob.fake.send_data("B2");
  ASSERT_TRUE(wait_proxy(&alice, id, "3 0x0 " + std::to_string(kBob) + " B2"));
  ASSERT_EQ(0, alice.app->call_mute(1, 0, 1));
  const std::vector<std::string> want = {"0 0x11 0 ", "2 0x0 0 B1", "7 0x60 0 ",
                                         "3 0x0 " + std::to_string(kBob) + " B2", "7 0x10 0 "};
  EXPECT_EQ(want, proxy_log(&alice, id));
  EXPECT_EQ(std::vector<std::string>{"0 0x11 0 "}, proxy_log(&carol, carol_id));
  EXPECT_EQ(0, alice.app->call_hangup(0, -1, 0));
  ASSERT_TRUE(bob.rec.wait_call(CALL_STATUS_HUNG_UP));
}

// The proxy's own operations, called directly: reset state, a mute before
// the start folded into the start flags and not sent, the mute events
// after, data checks, the mute query, STUN and TURN servers to
// on_ice_servers, release, and the results of the unnamed slots.
TEST(ProxyRtc, OperationsOnTheProcessWideObject) {
  KestroCall* proxy = proxy_rtc_factory(nullptr, 0);
  ASSERT_NE(nullptr, proxy);
  EXPECT_EQ(proxy, proxy_rtc_factory(reinterpret_cast<void*>(proxy_rtc_factory), 1));
  CallRecorder rec;
  proxy->rtc_reset();
  proxy->rtc_set_listener(&rec, 77);
  EXPECT_EQ(0, proxy->rtc_mute(0x10 | 0x80));
  EXPECT_TRUE(rec.proxy_events().empty()) << "nothing before the start";
  EXPECT_EQ(1, proxy->rtc_is_muted(0));
  EXPECT_EQ(0, proxy->rtc_is_muted(1));
  EXPECT_EQ(0, proxy->rtc_start(0x3, 1));
  EXPECT_EQ(0, proxy->rtc_mute(0x40));
  EXPECT_EQ(1, proxy->rtc_is_muted(1));
  EXPECT_EQ(-1, proxy->rtc_add_remote_data(5, nullptr, 0));
  EXPECT_EQ(-1, proxy->rtc_add_remote_data(5, "x", 0));
  EXPECT_EQ(0, proxy->rtc_add_remote_data(5, "xy", 2));
  EXPECT_EQ(0, proxy->rtc_set_remote_data(5, "z", 1));
  EXPECT_EQ(0, proxy->rtc_connect());
  std::vector<std::string> got;
  for (const CallEvent& ev : rec.proxy_events()) {
    EXPECT_EQ(77u, ev.call_id);
    got.push_back(std::to_string(ev.status) + " " + FakeCall::hex((uint32_t)(ev.flags & ~kProxyEvent)) + " " +
                  std::to_string(ev.uid) + " " + ev.data);
  }
  const std::vector<std::string> want = {"0 0x13 0 ", "7 0x40 0 ", "3 0x0 5 xy", "2 0x0 0 z", "1 0x0 0 "};
  EXPECT_EQ(want, got);
  proxy->rtc_add_stun_server("stun:a.example:3478");
  proxy->rtc_add_turn_server("turn:b.example:3478", "user", "secret");
  const std::vector<std::string> ice = {"0 stun:a.example:3478", "1 turn:b.example:3478"};
  EXPECT_EQ(ice, rec.ice_list());
  EXPECT_EQ("NULL NULL", rec.ice_credentials[0]);
  EXPECT_EQ("user secret", rec.ice_credentials[1]);
  EXPECT_EQ(0, proxy->rtc_release());
  EXPECT_EQ(-1, proxy->rtc_unused_1(nullptr));
  EXPECT_EQ(-1, proxy->rtc_unused_2(nullptr));
  EXPECT_EQ(0, proxy->rtc_unused_3(nullptr));
  // A reset clears the mute state; the object lives on for the next call.
  proxy->rtc_reset();
  EXPECT_EQ(0, proxy->rtc_is_muted(0));
  EXPECT_EQ(0, proxy->rtc_is_muted(1));
  proxy->rtc_set_listener(nullptr, 0);
}

// alice's account ends at a switch while an event of her call is being
// handed to her listener on her application's thread (the mute of
// call_mute), which waits until the switch is over: the switch waits for
// it PROXY_RTC_ACCOUNT_END_WAIT_MS at most, says so and goes on; the event
// then ends, and the ended call raised nothing more.
TEST_F(ProxyEngines, SwitchWaitsBoundedForAnEventBeingHanded) {
  ASSERT_TRUE(up_with_proxy());
  const uint32_t id = ring(0, true);
  ASSERT_NE(0u, id);
  ASSERT_TRUE(wait_proxy(&alice, id, "7 0x60 0 "));
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false;
  bool switched = false;
  alice.rec.call_hook = [&](const CallEvent& ev) {
    if (!(ev.flags & kProxyEvent) || ev.status != kCodeMute) return;
    std::unique_lock<std::mutex> g(mu);
    inside = true;
    cv.notify_all();
    cv.wait(g, [&] { return switched; });
  };
  std::thread muting([&] { EXPECT_EQ(0, alice.app->call_mute(1, 0, 1)); });
  {
    std::unique_lock<std::mutex> g(mu);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return inside; }));
  }
  LogCapture log;
  const int32_t result = alice.app->set_credentials(carol_token.text);
  {
    std::lock_guard<std::mutex> g(mu);
    switched = true;
    cv.notify_all();
  }
  muting.join();
  alice.rec.call_hook = nullptr;
  EXPECT_EQ(0, result);
  EXPECT_EQ(1u, log.count("still being handed to the ended engine after 5000 ms")) << "waited at each step";
  const std::vector<std::string> want = {"0 0x11 0 ", "2 0x0 0 B1", "7 0x60 0 ", "7 0x10 0 "};
  EXPECT_EQ(want, proxy_log(&alice, id));
}

// Two engines as the proxy knows them: only their addresses count.
char g_engine_tags[2];
const CAPI* const kEngineA = reinterpret_cast<const CAPI*>(&g_engine_tags[0]);
const CAPI* const kEngineB = reinterpret_cast<const CAPI*>(&g_engine_tags[1]);

// A call of the engine set up on the proxy (reset, listener, start) under
// its scope, its events deferred (defer) or handed at once.
void start_call(KestroCall* proxy, const CAPI* engine, uint64_t call_id, INotify* listener, int defer) {
  ProxyRtcScope scope;
  proxy_rtc_enter(&scope, engine, call_id, defer);
  proxy->rtc_reset();
  proxy->rtc_set_listener(listener, (uint32_t)call_id);
  proxy->rtc_start(0x1, 1);
  proxy_rtc_leave(&scope);
}

// One operation under the engine's scope.
void under(const CAPI* engine, uint64_t call_id, int defer, const std::function<void()>& op) {
  ProxyRtcScope scope;
  proxy_rtc_enter(&scope, engine, call_id, defer);
  op();
  proxy_rtc_leave(&scope);
}

// A listener whose on_call waits, for the proxy events of one code, until
// it is let go.
class GateListener : public CallRecorder {
 public:
  int32_t code = kCodeConnect;
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false;
  bool open = false;
  int32_t on_call(uint32_t uid, uint32_t call_id, int32_t status, const void* address, int32_t len, uint64_t flags,
                  uint64_t value1, uint64_t value2, int32_t extra) override {
    if ((flags & kProxyEvent) && status == code) {
      std::unique_lock<std::mutex> g(mu);
      inside = true;
      cv.notify_all();
      cv.wait(g, [this] { return open; });
      inside = false;
    }
    return CallRecorder::on_call(uid, call_id, status, address, len, flags, value1, value2, extra);
  }
  bool wait_inside() {
    return wait_for([this] {
      std::lock_guard<std::mutex> g(mu);
      return inside;
    });
  }
  void let_go() {
    std::lock_guard<std::mutex> g(mu);
    open = true;
    cv.notify_all();
  }
};

// The engine's end without limit (its release) on a thread of its own.
class Ender {
 public:
  explicit Ender(const CAPI* engine)
      : thread_([this, engine] {
          tid_ = sys_gettid();
          proxy_rtc_engine_end(engine, 0);
          ended_ = true;
        }) {}
  ~Ender() {
    if (thread_.joinable()) thread_.join();
  }
  // It is asleep in the end, which has not returned.
  bool waits() {
    if (!wait_for([this] { return tid_.load() != 0 && thread_is_blocked(tid_.load()); })) return false;
    return !ended_.load();
  }
  void join() {
    thread_.join();
    EXPECT_TRUE(ended_.load());
  }

 private:
  std::atomic<uint32_t> tid_{0};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// An engine's end waits while an event is being handed to its listener on
// another thread, and returns once the listener did; the call raises
// nothing more. The other engine's call goes on.
TEST(ProxyRtcEngines, EndWaitsForAnEventBeingHanded) {
  KestroCall* proxy = proxy_rtc_factory(nullptr, 0);
  GateListener a;
  CallRecorder b;
  start_call(proxy, kEngineA, 11, &a, 0);
  start_call(proxy, kEngineB, 12, &b, 0);
  std::thread handing([&] { under(kEngineA, 11, 0, [&] { proxy->rtc_connect(); }); });
  ASSERT_TRUE(a.wait_inside());
  Ender ender(kEngineA);
  ASSERT_TRUE(ender.waits());
  a.let_go();
  handing.join();
  ender.join();
  under(kEngineA, 11, 0, [&] { proxy->rtc_set_remote_data(7, "late", 4); });
  under(kEngineB, 12, 0, [&] { proxy->rtc_set_remote_data(7, "B", 1); });
  std::vector<std::string> got_a, got_b;
  for (const CallEvent& ev : a.proxy_events()) got_a.push_back(std::to_string(ev.status) + " " + ev.data);
  for (const CallEvent& ev : b.proxy_events()) got_b.push_back(std::to_string(ev.status) + " " + ev.data);
  EXPECT_EQ((std::vector<std::string>{"0 ", "1 "}), got_a);
  EXPECT_EQ((std::vector<std::string>{"0 ", "2 B"}), got_b);
  under(kEngineB, 12, 0, [&] { proxy->rtc_release(); });
}

// An engine's end asked from inside an event handed to its own listener
// (the account switched from the listener) does not wait for itself.
TEST(ProxyRtcEngines, EndFromInsideItsOwnEvent) {
  KestroCall* proxy = proxy_rtc_factory(nullptr, 0);
  CallRecorder a;
  bool returned = false;
  a.call_hook = [&](const CallEvent& ev) {
    if (ev.status != kCodeConnect) return;
    proxy_rtc_engine_end(kEngineA, 0);
    returned = true;
  };
  start_call(proxy, kEngineA, 21, &a, 0);
  finish_within([&] { under(kEngineA, 21, 0, [&] { proxy->rtc_connect(); }); }, 10000, "end inside own event");
  EXPECT_TRUE(returned);
}

// Events that wait on a thread when their engine ends are dropped; those
// of a call that ended by rtc_release (its engine lives on) still go, in
// order, and so does the other engine's.
TEST(ProxyRtcEngines, HeldEventsOfAnEndedEngineAreDropped) {
  KestroCall* proxy = proxy_rtc_factory(nullptr, 0);
  CallRecorder a, b;
  start_call(proxy, kEngineA, 31, &a, 1);
  start_call(proxy, kEngineB, 32, &b, 1);
  under(kEngineB, 32, 1, [&] {
    proxy->rtc_add_remote_data(7, "b1", 2);
    proxy->rtc_release();
    proxy->rtc_add_remote_data(7, "b2", 2);
  });
  under(kEngineA, 31, 1, [&] { proxy->rtc_add_remote_data(7, "a1", 2); });
  proxy_rtc_engine_end(kEngineA, 0);
  EXPECT_TRUE(a.proxy_events().empty()) << "nothing before the deferral ends";
  proxy_rtc_deliver();
  std::vector<std::string> got_b;
  for (const CallEvent& ev : b.proxy_events()) got_b.push_back(std::to_string(ev.status) + " " + ev.data);
  EXPECT_TRUE(a.proxy_events().empty());
  EXPECT_EQ((std::vector<std::string>{"0 ", "3 b1"}), got_b);
}

// An account's end waits a bounded time: a listener that never returns
// while the switch runs holds it no longer than the limit, and a second
// bounded end (the switch's next step) does not wait for it again; the
// engine's release still does. The engine's calls raise nothing more
// meanwhile.
TEST(ProxyRtcEngines, BoundedEndGoesOnPastAStuckListener) {
  KestroCall* proxy = proxy_rtc_factory(nullptr, 0);
  GateListener a;
  start_call(proxy, kEngineA, 41, &a, 0);
  std::thread handing([&] { under(kEngineA, 41, 0, [&] { proxy->rtc_connect(); }); });
  ASSERT_TRUE(a.wait_inside());
  LogCapture log;
  finish_within([&] { proxy_rtc_engine_end(kEngineA, 1); }, 10000, "bounded end");
  EXPECT_EQ(1u, log.count("still being handed"));
  finish_within([&] { proxy_rtc_engine_end(kEngineA, 60000); }, 10000, "second bounded end");
  under(kEngineA, 41, 0, [&] { proxy->rtc_set_remote_data(7, "late", 4); });
  Ender releaser(kEngineA);
  ASSERT_TRUE(releaser.waits());
  a.let_go();
  handing.join();
  releaser.join();
  EXPECT_EQ(2u, a.proxy_events().size()) << "start and connect only";
}

// A media object's log line goes to the engine's log with its prefix and
// the formatted text.
TEST_F(ProxyCalls, MediaObjectLogLines) {
  ASSERT_TRUE(up_with_proxy());
  LogCapture log;
  EXPECT_EQ(0, alice.app->call_observer()->on_call_log("ice state %s after %d ms", "checking", 120));
  EXPECT_TRUE(log.contains("KestroJNIWebrtc: ice state checking after 120 ms"));
}

// Engines of one process ask for the proxy from several threads at once
// (each under its own call lock): all get the one object.
TEST(ProxyRtc, MadeOnceForConcurrentFirstCalls) {
  std::vector<std::thread> threads;
  std::vector<KestroCall*> got(8, nullptr);
  for (int i = 0; i < 8; i++) threads.emplace_back([&got, i] { got[i] = proxy_rtc_factory(nullptr, 0); });
  for (std::thread& t : threads) t.join();
  for (KestroCall* p : got) EXPECT_EQ(proxy_rtc_factory(nullptr, 0), p);
}

// A media object that records the number of each slot called; the numbers
// are the slots of the fixed table (0 and 1: the destructors).
class SlotCall : public KestroCall {
 public:
  ~SlotCall() override { destroyed = true; }
  void rtc_reset() override { hit(2); }
  void rtc_set_uid(uint32_t) override { hit(3); }
  void rtc_set_flag(uint8_t) override { hit(4); }
  void rtc_unused_pair(uint32_t, uint32_t) override { hit(5); }
  void rtc_unused_value(uint32_t) override { hit(6); }
  void rtc_set_observer(KestroCallObserver*) override { hit(7); }
  void rtc_set_listener(INotify*, uint32_t) override { hit(8); }
  void rtc_set_mode(int32_t) override { hit(9); }
  void rtc_unused_four(uint32_t, uint32_t, uint32_t, void*) override { hit(10); }
  int32_t rtc_start(uint32_t, int32_t) override { return hit(11); }
  int32_t rtc_connect() override { return hit(12); }
  int32_t rtc_set_remote_data(uint32_t, const void*, uint32_t) override { return hit(13); }
  int32_t rtc_unused_1(void*) override { return hit(14); }
  int32_t rtc_release() override { return hit(15); }
  int32_t rtc_mute(uint32_t) override { return hit(16); }
  int32_t rtc_is_muted(int32_t) override { return hit(17); }
  void rtc_add_stun_server(const char*) override { hit(18); }
  void rtc_add_turn_server(const char*, const char*, const char*) override { hit(19); }
  int32_t rtc_unused_2(void*) override { return hit(20); }
  int32_t rtc_add_remote_data(uint32_t, const void*, uint32_t) override { return hit(21); }
  int32_t rtc_unused_3(void*) override { return hit(22); }

  int32_t hit(int slot) {
    std::lock_guard<std::mutex> g(mu);
    slots.push_back(slot);
    return 0;
  }
  std::vector<int> taken() {
    std::lock_guard<std::mutex> g(mu);
    return slots;
  }
  std::mutex mu;
  std::vector<int> slots;
  bool destroyed = false;
};

#if defined(__x86_64__) || defined(__aarch64__)
// Each slot of the table, called through the object's virtual table by its
// number (integer and pointer arguments travel in registers on these
// machines, so one call form serves every slot), reaches the operation of
// that number.
TEST(MediaObjectSlots, OperationsSitInTheirFixedSlots) {
  SlotCall call;
  using AnySlot = intptr_t (*)(KestroCall*, intptr_t, intptr_t, intptr_t, intptr_t);
  void** table = *reinterpret_cast<void***>(static_cast<KestroCall*>(&call));
  for (int slot = 2; slot <= 22; slot++) {
    reinterpret_cast<AnySlot>(table[slot])(&call, 0, 0, 0, 0);
    ASSERT_FALSE(call.taken().empty());
    EXPECT_EQ(slot, call.taken().back());
  }
}
#endif

SlotCall* g_slot_call = nullptr;
KestroCall* slot_factory(void*, int32_t) { return g_slot_call; }

// Through a whole call the engine calls only named slots, and never
// deletes the object.
TEST_F(ProxyCalls, EngineCallsNoUnnamedSlotAndDeletesNothing) {
  SlotCall call;
  g_slot_call = &call;
  ASSERT_TRUE(both_up());
  alice.app->set_call_factory(0, slot_factory);
  const uint32_t id = ring(0, true);
  ASSERT_NE(0u, id);
  bob.fake.send_data("B2");
  ASSERT_TRUE(wait_for([&] {
    std::vector<int> s = call.taken();
    return std::find(s.begin(), s.end(), 21) != s.end();
  }));
  ASSERT_EQ(0, alice.app->call_mute(1, 0, 1));
  ASSERT_EQ(0, alice.app->call_hangup(0, -1, 0));
  ASSERT_TRUE(bob.rec.wait_call(CALL_STATUS_HUNG_UP));
  std::vector<int> taken = call.taken();
  for (int unnamed : {5, 6, 10, 14, 17, 18, 19, 20, 22})
    EXPECT_EQ(taken.end(), std::find(taken.begin(), taken.end(), unnamed)) << "slot " << unnamed;
  // Set-up order, then start; release last.
  const std::vector<int> setup = {2, 8, 7, 9, 3, 4, 11};
  ASSERT_GE(taken.size(), setup.size());
  EXPECT_EQ(setup, std::vector<int>(taken.begin(), taken.begin() + 7));
  EXPECT_EQ(15, taken.back());
  EXPECT_FALSE(call.destroyed);
  down();
  EXPECT_FALSE(call.destroyed);
  g_slot_call = nullptr;
}

}  // namespace
}  // namespace call_test
