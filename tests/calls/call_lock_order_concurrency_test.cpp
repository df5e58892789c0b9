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

// call_answer works on the call outside the lock while media starts (the
// media object blocks in rtc_connect); the caller's hang-up ends the call
// meanwhile. Nothing touches the ended call, and no answer goes out.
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
  bob.fake.release_connect();
  answering.join();
  EXPECT_EQ(0, answered.load());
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
