// Call timers between two engines on the loopback service: every ending of
// a call by time, the caller's still-calling status, the worker woken for a
// timer, the waiting call replayed; missed calls reported at once and in
// batches of the oldest; and the call logs the store keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "call_pair_fixture.h"
#include "calls/timers.h"
#include "engine/peer_tables.h"
#include "runtime/clock.h"

namespace call_test {
namespace {

constexpr uint64_t kMissedFlag = 0x800000;
constexpr uint64_t kReplayed = 0x100000;
constexpr uint64_t kAnswerNow = 0x200000;

class CallTimers : public CallPairTest {
 public:
  // Moves the engine clock on by ms in steps of at most a second; after
  // each step both engines have heard everything the other sent before (a
  // message both ways), so that no exchange of the calls lags behind the
  // clock, and have their answers from the service (a jump past a response
  // time-out would drop the connection).
  // The clock also keeps pace with real time (the fixture's ClockRunner):
  // each step is measured from the clock's reading.
  void advance_ms(uint64_t ms) { advance_to_us(engine_clock_us() + ms * 1000); }
  void quiet() {
    for (CallSide* s : {&alice, &bob})
      if (s->app) wait_for([s] { return s->app->worker.pending.load() == 0; });
  }
  // Runs the clock up to at_us (engine clock) when it lies ahead.
  void advance_to_us(uint64_t at_us) {
    for (uint64_t now = engine_clock_us(); now < at_us; now = engine_clock_us()) {
      engine_clock_advance(std::min<uint64_t>(at_us - now, 1000000));
      settle();
      quiet();
    }
  }
  // A field of the side's current call, read under the call lock (0 without
  // a call).
  uint64_t field(CallSide* s, uint64_t CallContext::*f) {
    mutex_lock(&s->app->calls.lock);
    CallContext* c = s->app->calls.current;
    const uint64_t v = c ? c->*f : 0;
    mutex_unlock(&s->app->calls.lock);
    return v;
  }
  uint32_t delivery_state(CallSide* s) {
    mutex_lock(&s->app->calls.lock);
    CallContext* c = s->app->calls.current;
    const uint32_t v = c ? c->delivery_state : 0;
    mutex_unlock(&s->app->calls.lock);
    return v;
  }
  // Both sides heard everything the other sent before.
  void settle() {
    ASSERT_TRUE(barrier(&alice, &bob));
    ASSERT_TRUE(barrier(&bob, &alice));
  }
  // The call logs the side's store holds: "id,status,time,duration,type",
  // in call id order.
  std::vector<std::string> logs(CallSide* s) {
    store_test::RawDb db(db_path(s));
    return db.rows(
        "select mid, status, ts, expiry, type from messages where status in (21, 22, 23) order by cast(mid as "
        "integer), status");
  }
  // The side's database file: named with the uid once logged in.
  static std::string db_path(CallSide* s) {
    char path[1024];
    for (uint32_t uid : {s->app->get_linked_or_own_uid(), 0u}) {
      struct stat st;
      if (database_file_name("m.db", s->app->databases_path(), uid, path, sizeof path) == 0 && stat(path, &st) == 0)
        return path;
    }
    ADD_FAILURE() << "no database of " << s->address;
    return "";
  }
  static std::string log(uint64_t id, int status, uint64_t time_ms, int duration, int type) {
    return std::to_string(id) + "," + std::to_string(status) + "," + std::to_string(time_ms) + "," +
           std::to_string(duration) + "," + std::to_string(type);
  }
  std::vector<CallEvent> missed(CallSide* s) {
    std::vector<CallEvent> out;
    for (const CallEvent& ev : s->rec.events())
      if (ev.status == CALL_STATUS_REQUEST && (ev.flags & kMissedFlag)) out.push_back(ev);
    return out;
  }
};

// Where a case's timer starts and which side it ends.
struct TimerStart {
  CallSide* side;
  uint64_t from_us;  // the rule's start, engine clock
};

struct TimerCase {
  const char* name;
  std::function<TimerStart(CallTimers*)> setup;
  uint64_t after_ms;    // from the start to the end
  int32_t end_status;   // reported at the side
  uint32_t sent;        // status the side sends its peer as it ends (0: none)
  const char* peer;     // the peer's address
  int32_t peer_status;  // what the peer then reports (0: nothing checked)
};

// Each timer ending: nothing a second before the rule's moment, the end
// status at it (read on the engine clock as the event is raised), and the
// status sent to the peer, if any.
TEST_F(CallTimers, EndingsByTime) {
  const std::vector<TimerCase> cases = {
      {"request never delivered",
       [](CallTimers* t) {
         EXPECT_EQ(0, t->alice.app->call_place("carol", 0));
         EXPECT_TRUE(t->wait_sent(&t->alice, "carol", CALL_STATUS_REQUEST));
         t->quiet();
         EXPECT_EQ((uint32_t)CALL_DELIVERY_SENT, t->delivery_state(&t->alice));
         return TimerStart{&t->alice, t->field(&t->alice, &CallContext::last_sent_at_us)};
       },
       60000, CALL_STATUS_UNREACHABLE, 0, "carol", 0},
      {"no answer",
       [](CallTimers* t) {
         EXPECT_NE(0u, t->ring(0, false));
         return TimerStart{&t->alice, t->field(&t->alice, &CallContext::created_us)};
       },
       60000, CALL_STATUS_NO_ANSWER, 0, "bob", 0},
      {"answer time passed at the callee",
       [](CallTimers* t) {
         EXPECT_NE(0u, t->ring(0, false));
         return TimerStart{&t->bob, t->field(&t->bob, &CallContext::created_us)};
       },
       60000, CALL_STATUS_CANCELLED, 0, "alice", 0},
      {"caller silent towards the callee",
       [](CallTimers* t) {
         t->inject(&t->bob, kCarol, "carol", 5151, CALL_STATUS_REQUEST, 0, 0);
         EXPECT_TRUE(t->bob.rec.wait_call(CALL_STATUS_REQUEST));
         EXPECT_TRUE(t->wait_sent(&t->bob, "carol", CALL_STATUS_RINGING));
         // carol's device took bob's ringing reply.
         for (const TsRecord& r : test_service_records(&t->service))
           if (r.from_uid == kBob && r.msg.channel == CALL_CHANNEL) {
             EXPECT_EQ(0, test_service_send_status(&t->service, kBob, r.msg.id, kCarol, 2));
           }
         EXPECT_TRUE(wait_for([t] { return t->delivery_state(&t->bob) == CALL_DELIVERY_DELIVERED; }));
         return TimerStart{&t->bob, t->field(&t->bob, &CallContext::last_peer_msg_us)};
       },
       30000, CALL_STATUS_DISCONNECTED, 0, "carol", 0},
      {"media inactive",
       [](CallTimers* t) {
         EXPECT_NE(0u, t->ring(0, true));
         t->alice.fake.send_data("A1");
         EXPECT_TRUE(t->bob.fake.wait_op("add " + std::to_string(kAlice) + " A1"));
         t->settle();
         return TimerStart{&t->bob, t->field(&t->bob, &CallContext::last_media_us)};
       },
       60000, CALL_STATUS_DISCONNECTED, 0, "alice", 0},
      {"longest call",
       [](CallTimers* t) {
         t->alice.app->calls.max_duration_s = 600;
         EXPECT_NE(0u, t->ring(0, true));
         t->alice.fake.send_data("A1");
         t->alice.fake.send_state(2);
         t->bob.fake.send_state(2);
         EXPECT_TRUE(t->alice.rec.wait_call(CALL_STATUS_MEDIA_CONNECTED));
         EXPECT_TRUE(t->bob.rec.wait_call(CALL_STATUS_MEDIA_CONNECTED));
         return TimerStart{&t->alice, t->field(&t->alice, &CallContext::answered_at_us)};
       },
       600000, CALL_STATUS_MAX_DURATION, CALL_STATUS_MAX_DURATION, "bob", CALL_STATUS_MAX_DURATION},
  };
  for (const TimerCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(both_up());
    const TimerStart start = c.setup(this);
    ASSERT_FALSE(HasFailure());
    ASSERT_NE(0u, start.from_us);
    CallSide* side = start.side;
    std::atomic<uint64_t> ended_at{0};
    side->rec.call_hook = [&](const CallEvent& ev) {
      if (ev.status == c.end_status) ended_at = engine_clock_us();
    };
    const uint64_t at = start.from_us + c.after_ms * 1000;
    // The clock also runs with real time: on a slow machine it may pass a
    // chosen "a second early" before a look, so the end is judged by the
    // engine time it was reported at.
    advance_to_us(at + 100000);
    ASSERT_TRUE(side->rec.wait_call(c.end_status));
    EXPECT_GE(ended_at.load(), at) << "ended early";
    EXPECT_EQ(0u, side->app->call_get_id());
    std::vector<uint32_t> sent_to_peer = sent_statuses(side, c.peer);
    const int ends_sent = (int)std::count_if(sent_to_peer.begin(), sent_to_peer.end(),
                                             [](uint32_t s) { return call_is_end(s); });
    if (c.sent) {
      EXPECT_EQ(c.sent, sent_to_peer.back());
      EXPECT_EQ(1, ends_sent);
    } else {
      EXPECT_EQ(0, ends_sent) << "an own time-out is not sent";
    }
    CallSide* peer = side == &alice ? &bob : &alice;
    if (c.peer_status) {
      EXPECT_TRUE(peer->rec.wait_call(c.peer_status));
    }
    side->rec.call_hook = nullptr;
    down();
  }
}

// The caller repeats 6 (still calling) each time the callee's device took
// its last status and the acknowledgement time passed: at 15, 30 and 45 s
// with the defaults, and the callee keeps ringing meanwhile.
TEST_F(CallTimers, CallerRepeatsStillCallingAfterEachDelivery) {
  ASSERT_TRUE(both_up());
  const uint32_t id = ring(0, false);
  ASSERT_NE(0u, id);
  const uint64_t created = field(&alice, &CallContext::created_us);
  // The clock also runs with real time: on a slow machine it may pass a
  // chosen "a second early" before a look, so each 6 is judged by the engine
  // time the service took it at (after alice sent it).
  struct Taken {
    std::mutex mu;
    std::vector<uint64_t> at;
  };
  auto taken = std::make_shared<Taken>();
  const uint32_t from = alice.uid;
  test_service_set_record_hook(&service, [taken, from](const TsRecord& r) {
    if (r.from_uid != from || r.msg.channel != CALL_CHANNEL) return 0;
    CallStatusPayload pl;
    callstatus_decode(nullptr, &pl, r.msg.data.data(), (int32_t)r.msg.data.size());
    if (pl.status == CALL_STATUS_CALLING) {
      std::lock_guard<std::mutex> g(taken->mu);
      taken->at.push_back(engine_clock_us());
    }
    return 0;
  });
  auto taken_at = [&](size_t i) {
    std::lock_guard<std::mutex> g(taken->mu);
    return i < taken->at.size() ? taken->at[i] : 0;
  };
  for (int round = 1; round <= 3; round++) {
    ASSERT_TRUE(wait_for([&] { return delivery_state(&alice) == CALL_DELIVERY_DELIVERED; }));
    const uint64_t delivered = field(&alice, &CallContext::delivered_at_us);
    auto count6 = [&] {
      std::vector<uint32_t> s = sent_statuses(&alice, "bob");
      return std::count(s.begin(), s.end(), (uint32_t)CALL_STATUS_CALLING);
    };
    advance_to_us(delivered + 15100000);
    ASSERT_TRUE(wait_for([&] { return count6() == round && taken_at(round - 1) != 0; })) << "round " << round;
    EXPECT_GE(taken_at(round - 1), delivered + 15000000) << "round " << round << ": sent early";
  }
  test_service_set_record_hook(&service, nullptr);
  EXPECT_GE(engine_clock_us() - created, 45000000u);
  EXPECT_EQ(id, bob.app->call_get_id());
  EXPECT_EQ(0, bob.rec.count(CALL_STATUS_DISCONNECTED));
}

// Real time with the smallest accepted options: the worker, idle for hours
// otherwise, wakes for the call timer. The request to an offline callee
// ends with 68 after 10001 ms; the caller's 6 follows 7501 ms after the
// delivery of its request.
TEST_F(CallTimers, WorkerWakesForTheTimerInRealTime) {
  ASSERT_TRUE(both_up());
  ASSERT_EQ(0, alice.app->set_call_option(CALL_OPT_REQUEST_TIMEOUT, 10001, nullptr));
  ASSERT_EQ(0, alice.app->set_call_option(CALL_OPT_ACK_TIMEOUT, 7501, nullptr));
  const uint64_t start = engine_clock_us();
  ASSERT_EQ(0, alice.app->call_place("carol", 0));
  // Ends well before the 20 s bound; the worker's idle wait is 8 h.
  ASSERT_TRUE(alice.rec.wait_call(CALL_STATUS_UNREACHABLE, 1, 20000));
  EXPECT_GE(engine_clock_us() - start, 10001000u);

  const uint32_t id = ring(0, false);
  ASSERT_NE(0u, id);
  ASSERT_TRUE(wait_for([&] { return delivery_state(&alice) == CALL_DELIVERY_DELIVERED; }));
  const uint64_t delivered = field(&alice, &CallContext::delivered_at_us);
  ASSERT_TRUE(wait_sent(&alice, "bob", CALL_STATUS_CALLING, 20000));
  EXPECT_GE(engine_clock_us() - delivered, 7501000u);
}

// The waiting call is replayed at the next timer run once the current call
// ended by the peer's hang-up: it rings as a fresh request with replay flag
// 0x100000 alone.
TEST_F(CallTimers, WaitingCallReplayedWhenThePeerHangsUp) {
  ASSERT_TRUE(both_up());
  const uint32_t id = ring(0, true);
  ASSERT_NE(0u, id);
  inject(&bob, kCarol, "carol", 3001, CALL_STATUS_REQUEST);
  ASSERT_TRUE(bob.rec.wait_call(CALL_STATUS_REQUEST, 2));
  ASSERT_EQ(1, bob.app->call_has_waiting());
  ASSERT_EQ(0, alice.app->call_hangup(0, -1, 0));
  ASSERT_TRUE(bob.rec.wait_call(CALL_STATUS_REQUEST, 3));
  CallEvent replay = bob.rec.events().back();
  EXPECT_EQ(3001u, replay.call_id);
  EXPECT_EQ("carol", replay.address);
  EXPECT_EQ(kReplayed, replay.flags & (kReplayed | kAnswerNow));
  EXPECT_EQ(3001u, bob.app->call_get_id());
  EXPECT_EQ(0, bob.app->call_has_waiting());
  EXPECT_EQ(1, bob.rec.count(CALL_STATUS_HUNG_UP));
}

// Taking the waiting call: the current call gets 77 and is hung up, and no
// 64 is reported after it; the waiting call rings 1.5 s later, not before,
// with 0x100000 and 0x200000.
TEST_F(CallTimers, TakingTheWaitingCallReplaysItAfterASecondAndAHalf) {
  ASSERT_TRUE(both_up());
  const uint32_t id = ring(0, true);
  ASSERT_NE(0u, id);
  inject(&bob, kCarol, "carol", 3002, CALL_STATUS_REQUEST);
  ASSERT_TRUE(bob.rec.wait_call(CALL_STATUS_REQUEST, 2));
  // The clock runs on with real time too, so the replay's time is taken
  // when it is reported rather than ruled out at a chosen moment.
  auto replayed_at = std::make_shared<std::atomic<uint64_t>>(0);
  bob.rec.call_hook = [replayed_at](const CallEvent& ev) {
    if (ev.status == CALL_STATUS_REQUEST && ev.call_id == 3002) *replayed_at = engine_clock_us();
  };
  ASSERT_EQ(0, bob.app->call_answer(0, 0, 1));
  const uint64_t taken = engine_clock_us();
  ASSERT_TRUE(bob.rec.wait_call(CALL_STATUS_SWITCHED));
  EXPECT_EQ(id, bob.rec.last(CALL_STATUS_SWITCHED).call_id);
  ASSERT_TRUE(alice.rec.wait_call(CALL_STATUS_HUNG_UP));
  advance_to_us(taken + 1600000);
  ASSERT_TRUE(bob.rec.wait_call(CALL_STATUS_REQUEST, 3));
  // Replayed up to 10 ms ahead of its due time, 1.5 s after the switch.
  EXPECT_GE(replayed_at->load(), taken + 1490000) << "not before 1.5 s";
  CallEvent replay = bob.rec.events().back();
  EXPECT_EQ(3002u, replay.call_id);
  EXPECT_EQ(kReplayed | kAnswerNow, replay.flags & (kReplayed | kAnswerNow));
  EXPECT_EQ(0, bob.rec.count(CALL_STATUS_HUNG_UP)) << "no 64 after 77";
  // carol's replayed call rings at her side.
  EXPECT_TRUE(wait_sent(&bob, "carol", CALL_STATUS_RINGING));
}

// Missed calls: a fresh one with nothing pending is reported at once; an
// aged one arms a batch 3 s ahead (2 s up to 119 ms of age), and each new
// one moves it; one older than 604800 ms is only recorded and goes with the
// next batch.
TEST_F(CallTimers, MissedCallsAtOnceAndInBatches) {
  ASSERT_TRUE(both_up());
  // Busy for 2 s: a refused request is missed with age 0.
  ASSERT_EQ(0, bob.app->call_place(nullptr, 0));
  inject(&bob, kCarol, "carol", 7001, CALL_STATUS_REQUEST, CALL_FLAG_VIDEO, 0);
  ASSERT_TRUE(wait_for([&] { return missed(&bob).size() == 1; }));
  CallEvent now = missed(&bob)[0];
  EXPECT_EQ(0u, now.uid);
  EXPECT_EQ(0u, now.call_id);
  EXPECT_EQ("carol", now.address);
  EXPECT_EQ(CALL_FLAG_VIDEO, now.flags & CALL_FLAG_VIDEO);
  EXPECT_NEAR((double)engine_clock_ms(), (double)now.value1, 5000);
  EXPECT_EQ(0u, bob.app->calls.missed_batch_ms);
  EXPECT_TRUE(wait_sent(&bob, "carol", CALL_STATUS_BUSY));

  // 70 s old: missed while away; a batch 3 s ahead.
  inject(&bob, kDave, "dave", 7002, CALL_STATUS_REQUEST, 0, 70);
  ASSERT_TRUE(wait_for([&] { return bob.app->calls.missed_batch_ms != 0; }));
  const uint64_t armed = engine_clock_ms();
  EXPECT_NEAR((double)(armed + 3000), (double)bob.app->calls.missed_batch_ms, 500);
  // Older than 604800 ms: recorded, no batch of its own.
  auto batch_at = std::make_shared<std::atomic<uint64_t>>(0);
  bob.rec.call_hook = [batch_at](const CallEvent& ev) {
    uint64_t none = 0;
    if (ev.status == CALL_STATUS_REQUEST && (ev.flags & kMissedFlag))
      batch_at->compare_exchange_strong(none, engine_clock_ms());
  };
  inject(&bob, kAlice, "alice", 7003, CALL_STATUS_REQUEST, 0, 700);
  settle();
  const uint64_t due = bob.app->calls.missed_batch_ms;
  // The clock also runs with real time, so the batch's time is taken when
  // it is reported rather than ruled out at a chosen moment.
  advance_ms(3200);
  ASSERT_TRUE(wait_for([&] { return missed(&bob).size() == 3; }));
  EXPECT_GE(batch_at->load(), due) << "before the batch time";
  std::vector<CallEvent> batch = missed(&bob);
  // Oldest first; the time is the missed time in whole seconds, as ms.
  EXPECT_EQ("alice", batch[1].address);
  EXPECT_EQ("dave", batch[2].address);
  EXPECT_LT(batch[1].value1, batch[2].value1);
  EXPECT_EQ(0u, batch[2].value1 % 1000);
  EXPECT_NEAR((double)(armed - 70000), (double)batch[2].value1, 3000);
  EXPECT_EQ(kMissedFlag, batch[2].flags);
  EXPECT_EQ(0u, bob.app->calls.missed_batch_ms);
  // Reported once: the records were cleared.
  settle();
  EXPECT_EQ(0u, get_peer(bob.app, "dave", 0)->missed_call_time);
  EXPECT_EQ(3u, missed(&bob).size());
}

// 40 pending missed calls, made in an order unlike their age: the first
// batch reports the 32 oldest in ascending order, the other 8 stay
// recorded and go with the next batch.
TEST_F(CallTimers, BatchReportsTheOldestThirtyTwo) {
  ASSERT_TRUE(both_up());
  std::vector<std::string> oldest_first;
  std::vector<int> ages;  // s, one per caller
  for (int i = 0; i < 40; i++) ages.push_back(80 + ((i * 17) % 40) * 5);
  for (int i = 0; i < 40; i++) {
    const std::string address = "m" + std::to_string(100 + i);
    inject(&bob, 5000 + i, address.c_str(), 8000 + i, CALL_STATUS_REQUEST, 0, ages[i]);
  }
  settle();
  ASSERT_TRUE(wait_for([&] { return bob.app->calls.missed_batch_ms != 0; }));
  // Oldest first by the missed times the engine recorded: the clock runs
  // with real time, so on a slow machine the injections' own spread can
  // reorder callers whose ages lie 5 s apart.
  auto recorded = [&] {
    for (int i = 0; i < 40; i++) {
      PeerEntry* p = get_peer(bob.app, ("m" + std::to_string(100 + i)).c_str(), 0);
      if (!p || !p->missed_call_time) return false;
    }
    return true;
  };
  ASSERT_TRUE(wait_for(recorded));
  std::vector<std::pair<int, std::string>> by_age;  // (missed time, caller)
  for (int i = 0; i < 40; i++) {
    const std::string address = "m" + std::to_string(100 + i);
    by_age.push_back({(int)get_peer(bob.app, address.c_str(), 0)->missed_call_time, address});
  }
  std::sort(by_age.begin(), by_age.end());
  for (const auto& a : by_age) oldest_first.push_back(a.second);
  advance_ms(3200);
  ASSERT_TRUE(wait_for([&] { return missed(&bob).size() >= 32; }));
  settle();
  std::vector<CallEvent> first = missed(&bob);
  ASSERT_EQ(32u, first.size());
  for (size_t i = 0; i < first.size(); i++) {
    // Callers missed in the same second may come in either order.
    EXPECT_EQ((uint64_t)by_age[i].first * 1000, first[i].value1) << i;
    if (by_age[i].first != by_age[i + 1].first && (!i || by_age[i].first != by_age[i - 1].first)) {
      EXPECT_EQ(oldest_first[i], first[i].address) << i;
    }
    if (i) {
      EXPECT_LE(first[i - 1].value1, first[i].value1);
    }
  }
  for (size_t i = 32; i < 40; i++) EXPECT_NE(0u, get_peer(bob.app, oldest_first[i].c_str(), 0)->missed_call_time);
  // The next missed call arms another batch, which reports the 8 and it.
  inject(&bob, kCarol, "carol", 8100, CALL_STATUS_REQUEST, 0, 75);
  ASSERT_TRUE(wait_for([&] { return bob.app->calls.missed_batch_ms != 0; }));
  advance_ms(3200);
  ASSERT_TRUE(wait_for([&] { return missed(&bob).size() >= 41; }));
  std::vector<CallEvent> all = missed(&bob);
  std::vector<std::string> second;
  for (size_t i = 32; i < all.size(); i++) second.push_back(all[i].address);
  std::vector<std::string> want(oldest_first.begin() + 32, oldest_first.end());
  want.push_back("carol");
  EXPECT_EQ(want, second);
}

// Every call leaves its log in the store: status 21, 22 or 23, the
// creation time, the whole seconds since the answer, the video and busy
// bits.
TEST_F(CallTimers, CallLogsInTheStore) {
  ASSERT_TRUE(both_up());
  // An answered video call alice hangs up 42 s after the answer.
  uint32_t id = ring(1, true);
  ASSERT_NE(0u, id);
  const uint64_t alice_created = field(&alice, &CallContext::created_ms);
  const uint64_t bob_created = field(&bob, &CallContext::created_ms);
  alice.fake.send_data("A1");
  alice.fake.send_state(2);
  bob.fake.send_state(2);
  ASSERT_TRUE(alice.rec.wait_call(CALL_STATUS_MEDIA_CONNECTED));
  ASSERT_TRUE(bob.rec.wait_call(CALL_STATUS_MEDIA_CONNECTED));
  // The clock also runs with real time: on a slow machine it passes more
  // than the 0.8 s to the next whole second while the clock is moved and the
  // hang-up reaches bob, so each duration is judged by the engine times
  // around the call's end at that side.
  const uint64_t alice_answered = field(&alice, &CallContext::answered_at_us);
  const uint64_t bob_answered = field(&bob, &CallContext::answered_at_us);
  auto bob_ended = std::make_shared<std::atomic<uint64_t>>(0);
  bob.rec.call_hook = [bob_ended](const CallEvent& ev) {
    uint64_t none = 0;
    if (ev.status == CALL_STATUS_HUNG_UP) bob_ended->compare_exchange_strong(none, engine_clock_us());
  };
  advance_to_us(alice_answered + 42200000);
  const uint64_t hangup_from = engine_clock_us();
  ASSERT_EQ(0, alice.app->call_hangup(0, -1, 0));
  const uint64_t hangup_to = engine_clock_us();
  ASSERT_TRUE(bob.rec.wait_call(CALL_STATUS_HUNG_UP));
  const uint32_t video_id = id;
  // An audio call bob refuses (67 at alice: the busy bit).
  id = ring(0, false);
  ASSERT_NE(0u, id);
  const uint64_t refused_created = field(&alice, &CallContext::created_ms);
  const uint64_t refused_bob = field(&bob, &CallContext::created_ms);
  ASSERT_EQ(0, bob.app->call_hangup(0, -1, 0));
  ASSERT_TRUE(alice.rec.wait_call(CALL_STATUS_BUSY));
  const uint32_t refused_id = id;
  // An audio call alice cancels before the answer: missed at bob.
  id = ring(0, false);
  ASSERT_NE(0u, id);
  const uint64_t cancelled_bob = field(&bob, &CallContext::created_ms);
  const uint64_t cancelled_alice = field(&alice, &CallContext::created_ms);
  ASSERT_EQ(0, alice.app->call_hangup(0, -1, 0));
  ASSERT_TRUE(bob.rec.wait_call(CALL_STATUS_CANCELLED));
  const uint32_t cancelled_id = id;
  settle();

  std::vector<std::string> a = logs(&alice);
  std::vector<std::string> b = logs(&bob);
  // The answered call's whole seconds: at least 42, and no more than at the
  // latest moment its end was logged (alice: as the hang-up returned; bob:
  // as he reported it).
  auto seconds = [](uint64_t from_us, uint64_t to_us) { return (int)((to_us - from_us) / 1000000); };
  auto duration_of = [&](const std::vector<std::string>& rows) {
    const std::string head = std::to_string(video_id) + ",";
    for (const std::string& r : rows)
      if (r.compare(0, head.size(), head) == 0)
        return std::stoi(r.substr(r.find(',', r.find(',', head.size()) + 1) + 1));
    return -1;
  };
  const int alice_s = duration_of(a), bob_s = duration_of(b);
  EXPECT_GE(alice_s, seconds(alice_answered, hangup_from));
  EXPECT_LE(alice_s, seconds(alice_answered, hangup_to));
  EXPECT_GE(bob_s, seconds(bob_answered, hangup_from));
  EXPECT_LE(bob_s, seconds(bob_answered, bob_ended->load()));
  std::vector<std::string> want_a = {log(video_id, 23, alice_created, alice_s, 1),
                                     log(refused_id, 23, refused_created, 0, 2),
                                     log(cancelled_id, 23, cancelled_alice, 0, 0)};
  std::vector<std::string> want_b = {log(video_id, 22, bob_created, bob_s, 1), log(refused_id, 22, refused_bob, 0, 0),
                                     log(cancelled_id, 21, cancelled_bob, 0, 0)};
  std::sort(want_a.begin(), want_a.end());
  std::sort(want_b.begin(), want_b.end());
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(want_a, a);
  EXPECT_EQ(want_b, b);
}

// Requests that never ring are logged as missed (21) with their video bit
// and no duration: too old, refused as busy, a second waiting call; a
// linked device's copy of its own request is an outgoing log (23).
TEST_F(CallTimers, LogsOfRequestsThatDidNotRing) {
  ASSERT_TRUE(both_up());
  inject(&bob, kCarol, "carol", 9001, CALL_STATUS_REQUEST, CALL_FLAG_VIDEO, 90);  // too old
  ASSERT_EQ(0, bob.app->call_place(nullptr, 0));
  inject(&bob, kDave, "dave", 9002, CALL_STATUS_REQUEST, 0, 0);  // busy for 2 s
  ASSERT_TRUE(wait_sent(&bob, "dave", CALL_STATUS_BUSY));
  advance_ms(2100);
  const uint32_t id = ring(0, true);
  ASSERT_NE(0u, id);
  inject(&bob, kCarol, "carol", 9003, CALL_STATUS_REQUEST, 0, 0);  // held as waiting
  ASSERT_TRUE(wait_sent(&bob, "carol", CALL_STATUS_RINGING));
  inject(&bob, kDave, "dave", 9004, CALL_STATUS_REQUEST, CALL_FLAG_VIDEO, 0);  // a second waiting call
  ASSERT_TRUE(wait_sent(&bob, "dave", CALL_STATUS_BUSY));
  // The copy of a request bob's account placed on another device.
  CallStatusPayload pl;
  memset(&pl, 0, sizeof pl);
  pl.call_id = 9005;
  pl.status = CALL_STATUS_REQUEST;
  pl.flags = CALL_FLAG_VIDEO;
  uint32_t len = 0;
  uint8_t* body = callstatus_encode(bob.app, &pl, &len);
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.id = 91;
  p.channel = CALL_CHANNEL;
  p.when = engine_clock_ms() - 1000;
  p.status = 18;
  EXPECT_EQ(0, process_call_message(bob.app, &p, "dave", body, (int32_t)len, 1, 0));
  free(body);
  settle();
  std::vector<std::string> rows = logs(&bob);
  std::vector<std::string> got;
  for (const std::string& r : rows) {
    // id, status, duration, type (the time is checked below).
    std::vector<std::string> f;
    size_t at = 0;
    for (size_t next; (next = r.find(',', at)) != std::string::npos; at = next + 1)
      f.push_back(r.substr(at, next - at));
    f.push_back(r.substr(at));
    got.push_back(f[0] + "," + f[1] + "," + f[3] + "," + f[4]);
  }
  std::vector<std::string> want = {"9001,21,0,1", "9002,21,0,0", "9004,21,0,1", "9005,23,0,1"};
  EXPECT_EQ(want, got);
  store_test::RawDb db(db_path(&bob));
  EXPECT_EQ(std::to_string(p.when), db.column("select ts from messages where mid = '9005'"));
  EXPECT_EQ("carol", db.column("select sender from messages where mid = '9001'"));
  EXPECT_EQ(" ", db.column("select cast(message as text) from messages where mid = '9001'"));
}

}  // namespace
}  // namespace call_test
