// One-to-one calls between two engines on the loopback service: placing,
// ringing, answering with the callee's first media data, media data both
// ways, mute, hold, info and the hang-up; the refusals; the waiting call;
// a failed delivery; and the payload checks on received statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "call_pair_fixture.h"
#include "engine/e2e.h"
#include "engine/peer_tables.h"
#include "runtime/clock.h"
#include "store/contact_checks.h"
#include "store/linked_sync.h"
#include "store/synced_store.h"
#include "store/uid_map.h"
#include "support/log_capture.h"
#include "support/store_now.h"

namespace call_test {
namespace {

bool has(const std::vector<std::string>& ops, const std::string& op) {
  return std::find(ops.begin(), ops.end(), op) != ops.end();
}

// The index of op in ops, or -1.
int index_of(const std::vector<std::string>& ops, const std::string& op) {
  auto it = std::find(ops.begin(), ops.end(), op);
  return it == ops.end() ? -1 : (int)(it - ops.begin());
}

class CallSignalling : public CallPairTest {};

// An audio and a video call from request to hang-up; what each media object
// was told and what each listener heard.
TEST_F(CallSignalling, AudioAndVideoCallsEndToEnd) {
  ASSERT_TRUE(both_up());
  for (int video = 0; video <= 1; video++) {
    SCOPED_TRACE(video ? "video" : "audio");
    alice.rec.clear_calls();
    bob.rec.clear_calls();
    alice.fake.clear();
    bob.fake.clear();
    const uint32_t id = ring(video, true);
    ASSERT_NE(0u, id);
    // Request sent (2), ringing (3), answer (5) at the caller, in order.
    std::vector<int32_t> caller = alice.rec.statuses_seen();
    ASSERT_GE(caller.size(), 3u);
    EXPECT_EQ(std::vector<int32_t>({CALL_STATUS_REQUEST_SENT, CALL_STATUS_RINGING, CALL_STATUS_ANSWERED}),
              std::vector<int32_t>(caller.begin(), caller.begin() + 3));
    CallEvent req = bob.rec.last(CALL_STATUS_REQUEST);
    EXPECT_TRUE(req.has_address);
    EXPECT_EQ("alice", req.address);
    EXPECT_EQ(id, req.call_id);
    EXPECT_EQ(kAlice, req.uid);
    EXPECT_EQ(video ? CALL_FLAG_VIDEO : 0u, req.flags & CALL_FLAG_VIDEO);
    EXPECT_FALSE(alice.rec.last(CALL_STATUS_RINGING).has_address);
    // The callee's first local data travelled with the pending answer.
    ASSERT_TRUE(alice.fake.wait_op("remote " + std::to_string(kBob) + " B1"));
    std::vector<CallStatusPayload> answers;
    for (const CallStatusPayload& p : sent(&bob, "alice"))
      if (p.status == CALL_STATUS_ANSWERED) answers.push_back(p);
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(2u, answers[0].media_len);
    EXPECT_EQ(video ? CALL_FLAG_VIDEO : 0u, answers[0].flags & CALL_FLAG_VIDEO);
    // Media data both ways goes to rtc_add_remote_data after the first.
    alice.fake.send_data("A1");
    ASSERT_TRUE(bob.fake.wait_op("add " + std::to_string(kAlice) + " A1"));
    bob.fake.send_data("B2");
    ASSERT_TRUE(alice.fake.wait_op("add " + std::to_string(kBob) + " B2"));

    // The media objects' set-up, in order.
    const std::string start = video ? "start 0x3 1" : "start 0x1 1";
    for (FakeCall* f : {&alice.fake, &bob.fake}) {
      std::vector<std::string> ops = f->ops();
      ASSERT_GE(ops.size(), 8u);
      const std::string listener = "listener set " + std::to_string(id);
      const std::string uid = "uid " + std::to_string(f == &alice.fake ? kAlice : kBob);
      std::vector<std::string> want = {"reset", listener, "observer", "mode 3", uid, "flag 1"};
      EXPECT_EQ(want, std::vector<std::string>(ops.begin() + 1, ops.begin() + 7));
    }
    // The caller's audio call starts muted with early media; bob's
    // request carried flag 4 (no early media), so bob starts unmuted.
    EXPECT_TRUE(has(alice.fake.ops(), video ? "start 0x3 1" : "start 0x11 1"));
    EXPECT_TRUE(has(bob.fake.ops(), start));
    // After the answer each side unmutes audio, and video for a video call.
    const std::string unmute = video ? "mute 0xa0" : "mute 0x60";
    EXPECT_TRUE(has(alice.fake.ops(), unmute));
    EXPECT_TRUE(has(bob.fake.ops(), unmute));
    // The callee answered before media ran: it connected without peer data.
    EXPECT_GE(index_of(bob.fake.ops(), "connect"), 0);
    EXPECT_LT(index_of(bob.fake.ops(), "connect"), index_of(bob.fake.ops(), "add " + std::to_string(kAlice) + " A1"));

    // Mute, hold, resume and info reach the peer with flags and values.
    ASSERT_EQ(0, alice.app->call_mute(1, 0, 1));
    ASSERT_TRUE(bob.rec.wait_call(CALL_STATUS_MUTE));
    EXPECT_EQ(CALL_FLAG_AUDIO, bob.rec.last(CALL_STATUS_MUTE).flags & 3);
    EXPECT_EQ(1, alice.app->call_get_mute_state());
    ASSERT_EQ(0, alice.app->call_mute(1, video, 0));
    ASSERT_TRUE(bob.rec.wait_call(CALL_STATUS_UNMUTE));
    EXPECT_EQ(video ? 3u : 1u, bob.rec.last(CALL_STATUS_UNMUTE).flags & 3);
    ASSERT_EQ(0, alice.app->call_hold(1));
    ASSERT_TRUE(bob.rec.wait_call(CALL_STATUS_HOLD));
    EXPECT_EQ(1, alice.rec.count(CALL_STATUS_HOLD));  // reported locally too
    EXPECT_EQ(4, alice.app->call_get_mute_state());
    EXPECT_TRUE(alice.fake.wait_op("mute 0x50"));  // held: both tracks muted
    EXPECT_TRUE(bob.fake.wait_op("mute 0x50"));
    ASSERT_EQ(0, alice.app->call_hold(0));
    ASSERT_TRUE(bob.rec.wait_call(CALL_STATUS_RESUME));
    EXPECT_EQ(1, alice.rec.count(CALL_STATUS_RESUME));
    ASSERT_EQ(0, alice.app->call_send_info(0x123456789ull, 7, 9));
    ASSERT_TRUE(bob.rec.wait_call(CALL_STATUS_INFO));
    CallEvent info = bob.rec.last(CALL_STATUS_INFO);
    EXPECT_EQ(0x123456789ull, info.value1);
    EXPECT_EQ(7u | 9u << 16, info.value2);
    EXPECT_EQ(id, info.call_id);
    EXPECT_EQ(video ? 3 : 2, bob.app->call_get_type(0, 0));

    // The channel-128 statuses of the current call stay with the call.
    for (const qf::Seen& s : alice.rec.all_statuses()) EXPECT_NE(CALL_CHANNEL, s.p.channel);
    for (const qf::Seen& s : bob.rec.all_statuses()) EXPECT_NE(CALL_CHANNEL, s.p.channel);

    // Bob hangs up: each side reports 64 once; nothing follows an end.
    ASSERT_EQ(0, bob.app->call_hangup(0, -1, 0));
    ASSERT_TRUE(alice.rec.wait_call(CALL_STATUS_HUNG_UP));
    EXPECT_EQ(1, bob.rec.count(CALL_STATUS_HUNG_UP));
    EXPECT_EQ(0u, alice.app->call_get_id());
    EXPECT_EQ(0u, bob.app->call_get_id());
    EXPECT_EQ(-1, alice.app->call_mute(1, 0, 1));
    EXPECT_EQ(-1, bob.app->call_send_info(1, 2, 3));
    EXPECT_EQ(0, bob.app->call_get_type(0, 0));
    bob.fake.send_data("late");  // media after the end is dropped
    ASSERT_TRUE(bob.fake.drain());
    ASSERT_TRUE(barrier(&bob, &alice));
    ASSERT_TRUE(barrier(&alice, &bob));
    EXPECT_EQ(1, alice.rec.count(CALL_STATUS_HUNG_UP));
    EXPECT_EQ(1, bob.rec.count(CALL_STATUS_HUNG_UP));
    EXPECT_EQ(1, alice.fake.count("release"));
    EXPECT_EQ(1, bob.fake.count("release"));
    EXPECT_FALSE(alice.fake.wait_op("add " + std::to_string(kBob) + " late", 0));
    // Bob's 64 was his last status; alice answers an end state with nothing.
    std::vector<uint32_t> by_bob = sent_statuses(&bob, "alice");
    ASSERT_FALSE(by_bob.empty());
    EXPECT_EQ((uint32_t)CALL_STATUS_HUNG_UP, by_bob.back());
    for (uint32_t st : sent_statuses(&alice, "bob")) EXPECT_FALSE(call_is_end(st)) << st;
    test_service_clear(&service);
  }
}

// With TURN off the callee's listener gets only the end of the list.
TEST_F(CallSignalling, PrepareMediaWithTurnOffHandsOverTheEndOfTheList) {
  ASSERT_TRUE(both_up());
  ASSERT_NE(0u, ring(0, false));
  LogCapture log;
  ASSERT_EQ(0, bob.app->call_prepare_media(0));
  EXPECT_EQ(std::vector<std::string>({"1 NULL"}), bob.rec.ice);
  EXPECT_TRUE(log.contains("turn server disabled for this call"));
  EXPECT_EQ(-1, alice.app->call_prepare_media(0)) << "an outgoing call gets no list";
}

// The side's own sync flags for a contact, as contact sync stores them; the
// mirror is read again at the next check.
void set_sync_flags(CallSide* side, const char* contact, uint32_t flags) {
  ASSERT_LE(0, addUser(store_now(side->app), CallPairTest::uid_of(contact), contact));
  Blob address = {0, (uint32_t)strlen(contact), (uint8_t*)contact};
  ASSERT_EQ(0, addContactsToSync(store_now(side->app), &address, 1, flags, 0xffffffffu, 0, 0));
  PeerEntry* peer = get_peer(side->app, contact, 1);
  ASSERT_NE(nullptr, peer);
  __atomic_store_n(&peer->flags_time, 0, __ATOMIC_RELAXED);
}

void feature_permissions(TestServiceConfig* c, uint32_t bits) { ts_items_add_uint(&c->feature_items, 16, bits); }
void call_restrictions(TestServiceConfig* c, uint32_t bits) { ts_items_add_uint(&c->response_extra, 17, bits); }

// Every way a call is refused, by the caller's engine (local: uid and call
// id 0, the callee's address) or by the callee's (its reply ends the call).
TEST_F(CallSignalling, RefusalTable) {
  struct Case {
    const char* name;
    std::function<void(TestServiceConfig*)> config;
    std::function<void(CallPairTest*)> before;
    int video;
    int32_t place_result;
    int32_t status;   // what alice hears; 0 nothing
    bool local;       // a refusal of call_place
    uint32_t reply;   // what bob sends back; 0 nothing
    const char* log;  // a line bob's engine logs
  };
  auto ring_first = [](CallPairTest* t) {
    ASSERT_GE(t->alice.app->call_place("bob", 0), 0);
    ASSERT_TRUE(t->alice.rec.wait_call(CALL_STATUS_RINGING));
  };
  const Case cases[] = {
      {"calls not permitted", [](TestServiceConfig* c) { feature_permissions(c, 0x37); }, nullptr, 0, -1,
       CALL_STATUS_NOT_ALLOWED, true, 0, nullptr},
      {"outgoing audio restricted", [](TestServiceConfig* c) { call_restrictions(c, 2); }, nullptr, 0, -1,
       CALL_STATUS_NOT_ALLOWED, true, 0, nullptr},
      {"audio not permitted", [](TestServiceConfig* c) { feature_permissions(c, 0x3e); }, nullptr, 0, -1,
       CALL_STATUS_NOT_ALLOWED, true, 0, nullptr},
      {"outgoing video restricted", [](TestServiceConfig* c) { call_restrictions(c, 8); }, nullptr, 1, -1,
       CALL_STATUS_NOT_ALLOWED, true, 0, nullptr},
      {"video not permitted", [](TestServiceConfig* c) { feature_permissions(c, 0x3d); }, nullptr, 1, -1,
       CALL_STATUS_NOT_ALLOWED, true, 0, nullptr},
      {"incoming audio restricted", [](TestServiceConfig* c) { call_restrictions(c, 1); }, nullptr, 0, 0,
       CALL_STATUS_NOT_ALLOWED, false, CALL_STATUS_NOT_ALLOWED, "Incoming calls are not allowed: f "},
      {"incoming video restricted", [](TestServiceConfig* c) { call_restrictions(c, 4); }, nullptr, 1, 0,
       CALL_STATUS_NOT_ALLOWED, false, CALL_STATUS_NOT_ALLOWED, "Incoming calls are not allowed: f "},
      {"incoming calls not permitted", [](TestServiceConfig* c) { feature_permissions(c, 0x3b); }, nullptr, 0, 0,
       CALL_STATUS_NOT_ALLOWED, false, CALL_STATUS_NOT_ALLOWED, "Incoming calls are not allowed: f "},
      {"no factory at the callee", nullptr,
       [](CallPairTest* t) {
         // Never registered (registering NULL picks the built-in proxy).
         t->bob.app->calls.audio_factory = nullptr;
         t->bob.app->calls.video_factory = nullptr;
       },
       0, 0, CALL_STATUS_NOT_ALLOWED, false, CALL_STATUS_NOT_ALLOWED, "KestroCall is not initialized"},
      {"permission mode refuses the caller", nullptr,
       [](CallPairTest* t) { t->bob.app->state->contact_permission = 2; }, 0, 0, CALL_STATUS_NOT_ALLOWED, false,
       CALL_STATUS_NOT_ALLOWED, nullptr},
      {"a call running", nullptr, ring_first, 0, -1, CALL_STATUS_IN_A_CALL, true, 0, nullptr},
      {"blocked contact", nullptr, [](CallPairTest* t) { set_sync_flags(&t->alice, "bob", SYNC_FLAG_BLOCK_CALLS); }, 0,
       0, CALL_STATUS_BLOCKED, true, 0, nullptr},
      {"blocked caller: dropped", nullptr,
       [](CallPairTest* t) { set_sync_flags(&t->bob, "alice", SYNC_FLAG_BLOCK_CALLS); }, 0, 0, 0, false, 0, nullptr},
      {"2 s after call_place(NULL)", nullptr, [](CallPairTest* t) { ASSERT_EQ(0, t->bob.app->call_place(nullptr, 0)); },
       0, 0, CALL_STATUS_BUSY, false, CALL_STATUS_BUSY, nullptr},
      {"external busy status", nullptr,
       [](CallPairTest* t) { ASSERT_EQ(0, t->bob.app->call_set_external_state(CALL_STATUS_UNREACHABLE, 0)); }, 0, 0,
       CALL_STATUS_UNREACHABLE, false, CALL_STATUS_UNREACHABLE, nullptr},
      {"video busy by sync flag 0x10", nullptr,
       [](CallPairTest* t) { set_sync_flags(&t->bob, "alice", SYNC_FLAG_VIDEO_BUSY); }, 1, 0, CALL_STATUS_BUSY, false,
       CALL_STATUS_BUSY, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(both_up(c.config));
    LogCapture log;
    if (c.before) c.before(this);
    const uint32_t running = alice.app->call_get_id();
    EXPECT_EQ(c.place_result, alice.app->call_place("bob", c.video));
    if (c.status) {
      ASSERT_TRUE(alice.rec.wait_call(c.status));
      CallEvent ev = alice.rec.last(c.status);
      EXPECT_EQ(c.local ? 0u : alice.app->calls.last_call_id, ev.call_id);
      EXPECT_EQ(c.local, ev.has_address);
      if (c.local) {
        EXPECT_EQ("bob", ev.address);
        EXPECT_EQ(0u, ev.uid);
      }
    }
    bob.app->state->contact_permission = 0;  // lets the barrier through
    ASSERT_TRUE(barrier(&alice, &bob));
    ASSERT_TRUE(barrier(&bob, &alice));
    // Neither a refused nor a dropped request rings.
    const bool first_call = running != 0;
    // (A request refused as busy is reported as a missed call: flag 0x800000.)
    int rang = 0;
    for (const CallEvent& ev : bob.rec.events()) rang += ev.status == CALL_STATUS_REQUEST && !(ev.flags & 0x800000);
    EXPECT_EQ(first_call ? 1 : 0, rang);
    std::vector<uint32_t> replies = sent_statuses(&bob, "alice");
    if (first_call) replies.erase(replies.begin());  // the first call's ringing
    EXPECT_EQ(c.reply ? std::vector<uint32_t>{c.reply} : std::vector<uint32_t>{}, replies);
    if (c.local) {
      EXPECT_EQ(running, alice.app->call_get_id());
    } else if (c.status) {
      EXPECT_EQ(0u, alice.app->call_get_id()) << "the reply ends the call";
    }
    if (c.log) {
      EXPECT_TRUE(log.contains(c.log));
    }
    down();
  }
}

// A call status as a linked device or the replay path hands it to the
// engine: params of a message from peer with its payload.
struct Handed {
  MessageParams p;
  std::vector<uint8_t> body;
};
Handed handed(CAPI* e, uint32_t call_id, uint32_t status, uint32_t flags, uint64_t when_ms) {
  Handed h;
  memset(&h.p, 0, sizeof h.p);
  h.p.id = 77;
  h.p.channel = CALL_CHANNEL;
  h.p.refid = call_id;
  h.p.when = when_ms;
  h.p.status = 18;
  CallStatusPayload pl;
  memset(&pl, 0, sizeof pl);
  pl.call_id = call_id;
  pl.status = status;
  pl.flags = flags;
  uint32_t len = 0;
  uint8_t* body = callstatus_encode(e, &pl, &len);
  h.body.assign(body, body + len);
  free(body);
  return h;
}

// Statuses that belong to no current call: a status of an unknown call is
// answered with 65 (not with server bit 14, never for an end state); a late
// status of the peer's previous call is one of them.
TEST_F(CallSignalling, StatusesOfOtherCalls) {
  struct Case {
    const char* name;
    uint32_t server_flags;
    bool calling;   // alice calls bob first; the statuses go to alice from bob
    int id_offset;  // the status's call id: the current one minus this (no call: 555)
    uint32_t status;
    bool replied;  // 65 goes back
  };
  const Case cases[] = {
      {"ringing of an unknown call", 0, false, 0, CALL_STATUS_RINGING, true},
      {"unknown call, server bit 14", 1u << 14, false, 0, CALL_STATUS_RINGING, false},
      {"end state of an unknown call", 0, false, 0, CALL_STATUS_HUNG_UP, false},
      {"late answer of the previous call", 0, true, 1, CALL_STATUS_ANSWERED, true},
      {"late hang-up of the previous call", 0, true, 1, CALL_STATUS_HUNG_UP, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(both_up([&](TestServiceConfig* cf) { cf->server_flags = c.server_flags; }));
    uint32_t current = 0;
    if (c.calling) {
      current = ring(0, false);
      ASSERT_NE(0u, current);
    }
    const uint32_t id = c.calling ? current - c.id_offset : 555;
    inject(&alice, kBob, "bob", id, c.status);
    if (c.replied) {
      ASSERT_TRUE(wait_sent(&alice, "bob", CALL_STATUS_CANCELLED));
    }
    ASSERT_TRUE(barrier(&bob, &alice));
    ASSERT_TRUE(barrier(&alice, &bob));
    int replies = 0;
    for (const CallStatusPayload& p : sent(&alice, "bob")) {
      if (p.status != CALL_STATUS_CANCELLED) continue;
      replies++;
      EXPECT_EQ(id, p.call_id);
    }
    EXPECT_EQ(c.replied ? 1 : 0, replies);
    // The current call goes on untouched.
    EXPECT_EQ(current, alice.app->call_get_id());
    EXPECT_EQ(0, alice.rec.count((int32_t)c.status));
    down();
  }
}

// A new request from the current peer is refused with 67 and ends the
// current call, which the caller hears as 67.
TEST_F(CallSignalling, NewRequestFromTheCurrentPeerEndsTheCall) {
  ASSERT_TRUE(both_up());
  const uint32_t id = ring(0, false);
  ASSERT_NE(0u, id);
  inject(&bob, kAlice, "alice", id + 7, CALL_STATUS_REQUEST);
  ASSERT_TRUE(alice.rec.wait_call(CALL_STATUS_BUSY));
  EXPECT_EQ(id, alice.rec.last(CALL_STATUS_BUSY).call_id);
  EXPECT_EQ(0u, bob.app->call_get_id());
  EXPECT_EQ(0u, alice.app->call_get_id());
  std::vector<CallStatusPayload> replies = sent(&bob, "alice");
  int busy_new = 0;
  for (const CallStatusPayload& p : replies) busy_new += p.status == CALL_STATUS_BUSY && p.call_id == id + 7;
  EXPECT_EQ(1, busy_new);
  // The second request does not ring: it is reported as a missed call.
  int rang = 0, missed = 0;
  for (const CallEvent& ev : bob.rec.events()) {
    if (ev.status != CALL_STATUS_REQUEST) continue;
    if (ev.flags & 0x800000) missed++;
    else rang++;
  }
  EXPECT_EQ(1, rang);
  EXPECT_EQ(1, missed);
}

// A linked device's copy of an answer or end state takes over the ringing
// call only when it carries that call's id.
TEST_F(CallSignalling, LinkedCopiesEndOnlyTheirOwnCall) {
  ASSERT_TRUE(both_up());
  const uint32_t id = ring(0, false);
  ASSERT_NE(0u, id);
  for (uint32_t status : {(uint32_t)CALL_STATUS_ANSWERED, (uint32_t)CALL_STATUS_HUNG_UP}) {
    Handed old = handed(bob.app, id - 1, status, 0, engine_clock_ms());
    EXPECT_EQ(0, process_call_message(bob.app, &old.p, "alice", old.body.data(), (int32_t)old.body.size(), 1, 0));
    EXPECT_EQ(id, bob.app->call_get_id()) << status;
  }
  EXPECT_EQ(0, bob.rec.count(CALL_STATUS_CANCELLED));
  Handed own = handed(bob.app, id, CALL_STATUS_ANSWERED, 0, engine_clock_ms());
  EXPECT_EQ(0, process_call_message(bob.app, &own.p, "alice", own.body.data(), (int32_t)own.body.size(), 1, 0));
  EXPECT_EQ(0u, bob.app->call_get_id());
  EXPECT_EQ(1, bob.rec.count(CALL_STATUS_CANCELLED));  // answered on another device
  EXPECT_EQ(0, bob.rec.count(CALL_STATUS_ANSWERED));
}

// A call message copied from another device of the account (code 14) goes
// to the call path only while it is younger than its expiry: an answer
// copied 120 s after it was sent, with an expiry of 60 s, leaves the ringing
// call alone; the same answer copied at once takes it over.
TEST_F(CallSignalling, ACopiedCallOlderThanItsExpiryIsDropped) {
  ASSERT_TRUE(both_up());
  const uint32_t id = ring(0, false);
  ASSERT_NE(0u, id);
  const Blob alice = {0, 5, (uint8_t*)"alice"};
  for (uint64_t age_ms : {120000ull, 0ull}) {
    const uint64_t when = engine_clock_ms() - age_ms;
    Handed copy = handed(bob.app, id, CALL_STATUS_ANSWERED, 0, when);
    copy.p.expiry = 60;
    const Blob body = {0, (uint32_t)copy.body.size(), copy.body.data()};
    in_store_call(bob.app, [&] { apply_linked_message(bob.app, &copy.p, &alice, &body, when); });
    if (age_ms) {
      EXPECT_EQ(id, bob.app->call_get_id());
      EXPECT_EQ(0, bob.rec.count(CALL_STATUS_CANCELLED));
    }
  }
  EXPECT_EQ(0u, bob.app->call_get_id());
  EXPECT_EQ(1, bob.rec.count(CALL_STATUS_CANCELLED));  // answered on another device
}

// The age of a request is a signed difference: a sender clock ahead of
// ours rings; a request older than its lifetime is a missed call that
// neither rings nor gets a reply.
TEST_F(CallSignalling, RequestAgeIsSigned) {
  ASSERT_TRUE(both_up());
  Handed ahead = handed(bob.app, 4242, CALL_STATUS_REQUEST, 0, engine_clock_ms() + 600000);
  EXPECT_EQ(0, process_call_message(bob.app, &ahead.p, "carol", ahead.body.data(), (int32_t)ahead.body.size(), 0, 0));
  ASSERT_TRUE(bob.rec.wait_call(CALL_STATUS_REQUEST));
  EXPECT_EQ("carol", bob.rec.last(CALL_STATUS_REQUEST).address);
  EXPECT_EQ(4242u, bob.app->call_get_id());
  ASSERT_EQ(0, bob.app->call_hangup(0, -1, 0));
  Handed old = handed(bob.app, 4243, CALL_STATUS_REQUEST, 0, engine_clock_ms() - 65000);
  EXPECT_EQ(0, process_call_message(bob.app, &old.p, "carol", old.body.data(), (int32_t)old.body.size(), 0, 0));
  EXPECT_EQ(1, bob.rec.count(CALL_STATUS_REQUEST));
  EXPECT_EQ(0u, bob.app->call_get_id());
  for (const CallStatusPayload& p : sent(&bob, "carol")) EXPECT_NE(4243u, p.call_id);
}

// A request during an answered call is held as the waiting call: its
// caller hears 3 with flags 8, the listener 1 with flags 8; another caller
// gets 67 with flags 8; only the waiting call's own caller can drop it.
TEST_F(CallSignalling, WaitingCall) {
  ASSERT_TRUE(both_up());
  const uint32_t id = ring(0, true);
  ASSERT_NE(0u, id);
  inject(&bob, kCarol, "carol", 3001, CALL_STATUS_REQUEST);
  ASSERT_TRUE(wait_sent(&bob, "carol", CALL_STATUS_RINGING));
  ASSERT_TRUE(bob.rec.wait_call(CALL_STATUS_REQUEST, 2));
  CallEvent held = bob.rec.events().back();
  EXPECT_EQ(CALL_STATUS_REQUEST, held.status);
  EXPECT_EQ(3001u, held.call_id);
  EXPECT_EQ("carol", held.address);
  EXPECT_EQ(CALL_FLAG_OTHER_CALL, held.flags & CALL_FLAG_OTHER_CALL);
  EXPECT_EQ(CALL_FLAG_OTHER_CALL, sent(&bob, "carol").back().flags & CALL_FLAG_OTHER_CALL);
  EXPECT_EQ(1, bob.app->call_has_waiting());
  EXPECT_EQ(id, bob.app->call_get_id()) << "the current call goes on";

  // Another caller: busy, flagged as in another call.
  inject(&bob, kDave, "dave", 4001, CALL_STATUS_REQUEST);
  ASSERT_TRUE(wait_sent(&bob, "dave", CALL_STATUS_BUSY));
  EXPECT_EQ(CALL_FLAG_OTHER_CALL, sent(&bob, "dave").back().flags & CALL_FLAG_OTHER_CALL);
  // The waiting call's id from another address drops nothing.
  inject(&bob, kDave, "dave", 3001, CALL_STATUS_CANCELLED);
  ASSERT_TRUE(barrier(&alice, &bob));
  inject(&bob, kAlice, "alice", 3001, CALL_STATUS_CANCELLED);
  ASSERT_TRUE(barrier(&alice, &bob));
  EXPECT_EQ(1, bob.app->call_has_waiting());
  EXPECT_EQ(0, bob.rec.count(CALL_STATUS_CANCELLED));
  EXPECT_EQ(id, bob.app->call_get_id());
  // Its caller's end state drops it, reported as the waiting call's.
  inject(&bob, kCarol, "carol", 3001, CALL_STATUS_CANCELLED);
  ASSERT_TRUE(bob.rec.wait_call(CALL_STATUS_CANCELLED));
  CallEvent dropped = bob.rec.last(CALL_STATUS_CANCELLED);
  EXPECT_EQ(3001u, dropped.call_id);
  EXPECT_EQ(CALL_FLAG_OTHER_CALL, dropped.flags & CALL_FLAG_OTHER_CALL);
  EXPECT_EQ(0, bob.app->call_has_waiting());
  EXPECT_EQ(id, bob.app->call_get_id());
  // The user rejects a new waiting call.
  inject(&bob, kCarol, "carol", 3002, CALL_STATUS_REQUEST);
  ASSERT_TRUE(wait_for([&] { return bob.app->call_has_waiting() == 1; }));
  EXPECT_EQ(0, bob.app->call_hangup(0, -1, 1));
  EXPECT_EQ(0, bob.app->call_has_waiting());
  EXPECT_EQ(-1, bob.app->call_hangup(0, -1, 1));
  ASSERT_TRUE(wait_for([&] {
    std::vector<CallStatusPayload> to_carol = sent(&bob, "carol");
    return !to_carol.empty() && to_carol.back().call_id == 3002 && to_carol.back().status == CALL_STATUS_BUSY;
  }));
  EXPECT_EQ(id, bob.app->call_get_id());
}

// A failed delivery ends the call with 98.
TEST_F(CallSignalling, FailedDeliveryEndsTheCall) {
  ASSERT_TRUE(both_up());
  test_service_fail_delivery(&service, kAlice, kBob, 1);
  ASSERT_GE(alice.app->call_place("bob", 0), 0);
  ASSERT_TRUE(alice.rec.wait_call(CALL_STATUS_DISCONNECTED));
  EXPECT_EQ(0u, alice.app->call_get_id());
  EXPECT_EQ(1, alice.fake.count("release"));
  ASSERT_TRUE(barrier(&alice, &bob));
  EXPECT_EQ(0, bob.rec.count(CALL_STATUS_REQUEST));
  for (const qf::Seen& st : alice.rec.all_statuses()) EXPECT_NE(CALL_CHANNEL, st.p.channel);
}

// A status record carries no call id: only a status of a message the call
// sent to its peer touches the call. A failure of alice's reply to a waiting
// caller, a status of an id alice never sent, and a status of one of her
// call messages to bob reported as carol's leave the call with bob as it
// is; the same status reported as bob's ends it.
TEST_F(CallSignalling, StatusesOfOtherMessagesLeaveTheCall) {
  ASSERT_TRUE(both_up());
  const uint32_t id = ring(0, true);
  ASSERT_NE(0u, id);
  // Carol calls; alice's reply to her cannot be delivered.
  test_service_fail_delivery(&service, kAlice, kCarol, 1);
  inject(&alice, kCarol, "carol", 3001, CALL_STATUS_REQUEST);
  ASSERT_TRUE(wait_sent(&alice, "carol", CALL_STATUS_RINGING));
  ASSERT_TRUE(barrier(&bob, &alice));  // the service's status came before it
  EXPECT_EQ(id, alice.app->call_get_id());
  EXPECT_EQ(1, alice.app->call_has_waiting());

  uint64_t to_bob = 0;
  for (const TsRecord& r : test_service_records(&service))
    if (r.from_uid == kAlice && r.msg.channel == CALL_CHANNEL && r.msg.refid == id) to_bob = r.msg.id;
  ASSERT_NE(0u, to_bob);
  struct Case {
    const char* name;
    uint32_t uid;
    const char* address;
    uint64_t id;
  } cases[] = {
      {"an id alice never sent", kBob, "bob", 0x7123456},
      {"her message to bob reported as carol's", kCarol, "carol", to_bob},
  };
  // The service's status record: the message id was not delivered to uid.
  auto undeliverable = [&](uint32_t uid, const char* address, uint64_t message_id) {
    TsMessage m;
    m.uid = uid;
    m.address = address;
    m.id = message_id;
    m.channel = CALL_CHANNEL;
    m.status = MSG_STATUS_UNDELIVERABLE;
    return test_service_push(&service, kAlice, {m}, TS_SENDER_UID_ADDRESS);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, undeliverable(c.uid, c.address, c.id));
    ASSERT_TRUE(barrier(&bob, &alice));
    EXPECT_EQ(id, alice.app->call_get_id());
  }
  EXPECT_EQ(0, alice.rec.count(CALL_STATUS_DISCONNECTED));
  EXPECT_EQ(id, bob.app->call_get_id());

  // The call's own message, reported by bob's side: the call ends.
  ASSERT_EQ(0, undeliverable(kBob, "bob", to_bob));
  ASSERT_TRUE(alice.rec.wait_call(CALL_STATUS_DISCONNECTED));
}

// A request with the current call's id from anyone else names nothing: the
// call id travels in clear text (the message's refid), so only the call's
// own peer can end or replace the call this way. Carol, who learned the id,
// is answered busy like any caller while bob's phone rings; the call with
// alice goes on.
TEST_F(CallSignalling, RequestWithTheCallIdFromAnotherAddressEndsNothing) {
  ASSERT_TRUE(both_up());
  const uint32_t id = ring(0, false);
  ASSERT_NE(0u, id);
  inject(&bob, kCarol, "carol", id, CALL_STATUS_REQUEST);
  ASSERT_TRUE(wait_sent(&bob, "carol", CALL_STATUS_BUSY));
  ASSERT_TRUE(barrier(&bob, &alice));
  EXPECT_EQ(id, bob.app->call_get_id());
  EXPECT_EQ(id, alice.app->call_get_id());
  EXPECT_EQ(0, alice.rec.count(CALL_STATUS_BUSY));
  for (const CallStatusPayload& p : sent(&bob, "alice")) EXPECT_FALSE(call_is_end(p.status));
  const CallStatusPayload to_carol = sent(&bob, "carol").back();
  EXPECT_EQ(id, to_carol.call_id);
  EXPECT_TRUE(to_carol.flags & CALL_FLAG_OTHER_CALL);
  // The call goes on: bob answers it.
  ASSERT_EQ(0, bob.app->call_prepare_media(0));
  ASSERT_EQ(0, bob.app->call_answer(0, 0, 0));
  ASSERT_TRUE(bob.fake.wait_op("connect"));
  bob.fake.send_data("B1");
  ASSERT_TRUE(alice.rec.wait_call(CALL_STATUS_ANSWERED));
}

// While protection with bob is active, alice takes only protected call
// messages from him: a plain hang-up "from bob" (written by the service,
// which knows the call id from the refid) is dropped and logged, and the
// call goes on; bob's own protected refusal still ends it.
TEST_F(CallSignalling, PlainCallMessagesAreDroppedWhileProtectionIsActive) {
  ASSERT_TRUE(both_up());
  alice.app->e2e_set_level(1, 0);
  bob.app->e2e_set_level(1, 0);
  ASSERT_TRUE(barrier(&alice, &bob));
  ASSERT_TRUE(wait_for(
      [&] {
        return alice.app->e2e_get_peer_status("bob") == E2E_STATUS_ACTIVE &&
               bob.app->e2e_get_peer_status("alice") == E2E_STATUS_ACTIVE;
      },
      30000));  // announcements, requests and replies both ways, each with key work
  ASSERT_TRUE(barrier(&bob, &alice));
  const uint32_t id = ring(0, false);
  ASSERT_NE(0u, id);
  for (const TsRecord& r : test_service_records(&service))
    if (r.from_uid == kAlice && r.msg.channel == CALL_CHANNEL) {
      EXPECT_TRUE(r.msg.flags & MSG_FLAG_ENCRYPTED);
    }

  LogCapture log;
  for (uint32_t status : {CALL_STATUS_HUNG_UP, CALL_STATUS_HOLD, CALL_STATUS_ANSWERED}) {
    SCOPED_TRACE(status);
    inject(&alice, kBob, "bob", id, status);
    ASSERT_TRUE(barrier(&bob, &alice));
    EXPECT_EQ(id, alice.app->call_get_id());
    EXPECT_EQ(0, alice.rec.count((int32_t)status));
  }
  EXPECT_EQ(3, log.count("unprotected call message"));
  // Bob's refusal is protected: it ends the call.
  ASSERT_EQ(0, bob.app->call_hangup(0, -1, 0));
  ASSERT_TRUE(alice.rec.wait_call(CALL_STATUS_BUSY));
  EXPECT_EQ(0u, alice.app->call_get_id());
}

// The peer address of a call stays readable after the call ended: it is a
// copy the engine keeps as long as it lives. A thread reads
// it while the call rings and ends (under AddressSanitizer a freed text would
// be reported).
TEST_F(CallSignalling, PeerAddressOutlivesTheCall) {
  ASSERT_TRUE(both_up());
  const uint32_t id = ring(0, false);
  ASSERT_NE(0u, id);
  const char* peer = bob.app->call_get_peer();
  ASSERT_NE(nullptr, peer);
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  std::thread reader([&] {
    while (!stop.load()) mismatches += strcmp(peer, "alice") != 0;
  });
  ASSERT_EQ(0, alice.app->call_hangup(0, -1, 0));
  ASSERT_TRUE(bob.rec.wait_call(CALL_STATUS_CANCELLED));
  EXPECT_EQ(0u, bob.app->call_get_id());
  EXPECT_EQ(nullptr, bob.app->call_get_peer());
  stop = true;
  reader.join();
  EXPECT_STREQ("alice", peer);  // read after the call ended
  EXPECT_EQ(0, mismatches.load());
}

}  // namespace
}  // namespace call_test
