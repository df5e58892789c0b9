// The call lock against the application: a listener that calls call
// operations from on_call, also for the reports made while a call ends, for
// 77 and for the end of the waiting call; and call_answer starting media
// outside the lock while the peer's hang-up ends the call.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "call_pair_fixture.h"

namespace call_test {
namespace {

class CallLockOrder : public CallPairTest {};

// Bob's listener places and hangs up a call from inside every end report
// and 77 (once per report, not from its own reports).
TEST_F(CallLockOrder, ListenerCallsOperationsFromEveryReport) {
  ASSERT_TRUE(both_up());
  std::atomic<int> reentered{0};
  thread_local int depth = 0;
  bob.rec.call_hook = [&](const CallEvent& ev) {
    if (depth || !(call_is_end((uint32_t)ev.status))) return;
    depth++;
    bob.app->call_hangup(0, -1, 0);
    bob.app->call_get_id();
    bob.app->call_has_waiting();
    if (bob.app->call_get_id() == 0 && bob.app->call_place("dave", 0) >= 0) bob.app->call_hangup(0, -1, 0);
    reentered++;
    depth--;
  };

  // The end of a call, reported while the call ends.
  ASSERT_NE(0u, ring(0, true));
  ASSERT_EQ(0, alice.app->call_hangup(0, -1, 0));
  ASSERT_TRUE(bob.rec.wait_call(CALL_STATUS_HUNG_UP));
  ASSERT_TRUE(wait_for([&] { return reentered >= 1; }));
  ASSERT_TRUE(wait_sent(&bob, "dave", CALL_STATUS_CANCELLED)) << "the call placed from the listener was hung up";

  // 77 when the user takes the waiting call.
  const uint32_t switched = ring(0, true);
  ASSERT_NE(0u, switched);
  inject(&bob, kCarol, "carol", 3001, CALL_STATUS_REQUEST);
  ASSERT_TRUE(wait_for([&] { return bob.app->call_has_waiting() == 1; }));
  const int before = reentered;
  ASSERT_EQ(0, bob.app->call_answer(0, 0, 1));
  EXPECT_EQ(1, bob.rec.count(CALL_STATUS_SWITCHED));
  for (const CallEvent& ev : bob.rec.events()) {
    if (ev.call_id == switched) {
      EXPECT_NE(CALL_STATUS_HUNG_UP, ev.status) << "nothing is reported after 77";
    }
  }
  EXPECT_GT(reentered, before);
  ASSERT_TRUE(alice.rec.wait_call(CALL_STATUS_HUNG_UP));

  // The end of the waiting call, from its caller.
  const int before_end = reentered;
  inject(&bob, kCarol, "carol", 3001, CALL_STATUS_CANCELLED);
  ASSERT_TRUE(bob.rec.wait_call(CALL_STATUS_CANCELLED));
  ASSERT_TRUE(wait_for([&] { return reentered > before_end; }));
  EXPECT_EQ(0, bob.app->call_has_waiting());
  bob.rec.call_hook = nullptr;
}

// Alice's application stands behind the built-in media proxy and calls call
// operations from inside its events, which the engine raises while it
// changes the call: mute and the mute query from the start (on the thread
// that places the call), hang-up from the mute that follows the answer (on
// the worker). Neither waits for the call lock its own thread holds.
TEST_F(CallLockOrder, ListenerCallsOperationsFromTheProxysEvents) {
  constexpr int32_t kCodeStart = 0;
  constexpr int32_t kCodeMute = 7;
  ASSERT_TRUE(both_up());
  alice.app->set_call_factory(0, nullptr);
  alice.app->set_call_factory(1, nullptr);
  std::atomic<int> muted{-1};
  std::atomic<int> hung_up{-2};
  alice.rec.call_hook = [&](const CallEvent& ev) {
    if (!(ev.flags & kProxyEvent)) return;
    if (ev.status == kCodeStart) {
      EXPECT_EQ(0, alice.app->call_mute(0, 1, 1));
      muted = alice.app->call_get_mute_state();
    }
    if (ev.status == kCodeMute && hung_up == -2) hung_up = alice.app->call_hangup(0, -1, 0);
  };
  const uint32_t id = ring(0, true);
  ASSERT_NE(0u, id);
  EXPECT_EQ(2, muted.load());  // video muted by the user
  ASSERT_TRUE(wait_for([&] { return hung_up.load() != -2; }));
  EXPECT_EQ(0, hung_up.load());
  ASSERT_TRUE(bob.rec.wait_call(CALL_STATUS_HUNG_UP));
  EXPECT_EQ(0u, alice.app->call_get_id());
  alice.rec.call_hook = nullptr;
}

// call_answer works on the call outside the lock while media starts (the
// media object blocks in rtc_connect); the caller's hang-up ends the call
// meanwhile. Nothing touches the ended call, no answer goes out, call_answer
// says it failed, and the media object is released only once rtc_connect
// returned (an object that frees itself on release would otherwise be used
// after it was freed).
TEST_F(CallLockOrder, AnswerRacesThePeersHangUp) {
  ASSERT_TRUE(both_up());
  const uint32_t id = ring(1, false);  // video: no early media, answer connects
  ASSERT_NE(0u, id);
  ASSERT_EQ(0, bob.app->call_prepare_media(0));
  bob.fake.block_connect();
  std::atomic<int32_t> answered{-2};
  std::thread answering([&] { answered = bob.app->call_answer(0, 1, 0); });
  ASSERT_TRUE(bob.fake.wait_in_connect());
  ASSERT_EQ(0, alice.app->call_hangup(0, -1, 0));
  ASSERT_TRUE(bob.rec.wait_call(CALL_STATUS_CANCELLED));
  EXPECT_EQ(0u, bob.app->call_get_id());
  EXPECT_EQ(0, bob.fake.count("release inside connect"));
  bob.fake.release_connect();
  answering.join();
  EXPECT_EQ(0, bob.fake.count("release inside connect"));
  EXPECT_EQ(-1, answered.load());
  // The media object's first data after the end sends nothing.
  bob.fake.send_data("B1");
  ASSERT_TRUE(bob.fake.drain());
  ASSERT_TRUE(barrier(&bob, &alice));
  for (const CallStatusPayload& p : sent(&bob, "alice")) EXPECT_NE((uint32_t)CALL_STATUS_ANSWERED, p.status);
  EXPECT_EQ(0, alice.rec.count(CALL_STATUS_ANSWERED));
  EXPECT_EQ(1, bob.fake.count("release"));
  // A new call works after it.
  bob.fake.clear();
  ASSERT_NE(0u, ring(1, true));
}

}  // namespace
}  // namespace call_test
