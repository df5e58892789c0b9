// Group calls of engines in one conference over the loopback service and the
// SFU simulator (written from the PDU description alone): publishing and
// the SFU's answer, pings, mute, resolution and load counters, room state,
// ordering stamps, media data texts, application messages, SFU-mode sends
// refused outside SFU mode, and the PDUs of a member that forges the SFU's.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "calls/groupcall.h"
#include "calls/groupcall_collector.h"
#include "engine/peer_tables.h"
#include "engine/peers.h"
#include "runtime/clock.h"
#include "runtime/maps.h"
#include "support/sfu_sim.h"
#include "support/test_service.h"

namespace {

using gc::Event;

// Runs three engines against a loopback service with an SFU simulator attached, and compares two
// views of the same traffic: the PDUs the simulator received and the events each engine's listener
// recorded. A test attaches the simulator before it starts a conference, then publishes or
// subscribes through the fixture, whose helpers return the entry id that later PDUs must name.
// Delivery is asynchronous, so checks first wait for a PDU or an event. To show that something did
// not happen, a test sends a marker text afterwards and looks once that has been reported. Stream
// entries are filed under two keys, which doubles the counts taken from the table.
constexpr uint32_t kConf = 500;
constexpr uint32_t kOther = 600;
constexpr uint32_t kAlice = 1001, kBob = 1002, kCarol = 1003;
constexpr int kWaitMs = 20000;

// Sets only the identity, stamp and address; flags and v9 keep the simulator's defaults. A caller
// that needs a removal or another value overwrites them on the result.
SfuSimParticipant announced(uint32_t uid, uint32_t stream, uint64_t stamp, const char* address) {
  SfuSimParticipant p;
  p.uid = uid;
  p.stream = stream;
  p.stamp = stamp;
  p.address = address;
  return p;
}

// Members are destroyed in reverse order of declaration: the simulator, the peers, the network,
// then the collectors. TearDown detaches the simulator while the service it is attached to still
// exists. Keep this order when adding members.
class GroupCallSfuTest : public ::testing::Test {
 public:
  void SetUp() override {
    engine_clock_manual(1000000000);
    // Must be set before the peers log in, because they learn the flags at login. The default of 0
    // leaves bit 16 clear, so these engines are not in SFU mode.
    net.config.server_flags = server_flags;
    ASSERT_TRUE(net.start());
    ASSERT_TRUE(alice.make(&net, kAlice, "alice"));
    ASSERT_TRUE(bob.make(&net, kBob, "bob"));
    ASSERT_TRUE(carol.make(&net, kCarol, "carol"));
    ASSERT_EQ(0, test_service_add_group(&net.service, kConf, {kAlice, kBob, kCarol}));
    for (qf::Peer* p : {&alice, &bob, &carol}) ASSERT_TRUE(p->online());
    // Listeners are added after login, so the collectors hold nothing from the login itself.
    alice.e->add_listener(0, &a, 1);
    bob.e->add_listener(0, &b, 1);
    carol.e->add_listener(0, &c, 1);
  }
  void TearDown() override {
    // The result is not checked, since a peer may have left already or, like carol, never have
    // started a conference.
    for (qf::Peer* p : {&alice, &bob, &carol}) p->e->groupcall_leave(0);
    sfu_sim_detach(&sim);
    engine_clock_system();
  }
  void attach(uint32_t media_flags = GROUPCALL_AUDIO | GROUPCALL_VIDEO) {
    // These are the media the simulator grants in its answers. An engine copies them to the
    // entry's allowed field, which decides what can be muted later.
    sim.config.media_flags = media_flags;
    ASSERT_EQ(0, sfu_sim_attach(&sim, &net.service));
  }

  // The key is either an entry id or a groupcall_stream_key value. A missing entry gives null, but
  // the conference must be running: leaving sets streams itself to null. The entry belongs to the
  // engine and is gone once the stream is removed.
  GroupCallEntry* entry(qf::Peer* p, uint64_t key) {
    return static_cast<GroupCallEntry*>(p->e->groupcall.streams->get(key));
  }
  // A uid of 0 means the engine's own published stream, so alice's stream 7 is (0, 7) in her table
  // while bob's stream 5 is (kBob, 5).
  GroupCallEntry* stream(qf::Peer* p, uint32_t uid, uint32_t id) { return entry(p, groupcall_stream_key(uid, id)); }
  // The PDU of operation op from uid the simulator received (waiting for it).
  bool received(uint32_t uid, uint16_t op, SfuSimReceived* out,
                const std::function<bool(const SfuSimReceived&)>& more = nullptr) {
    // The optional predicate separates PDUs with the same operation and sender, such as a publish
    // and a subscription. out may be null when only the arrival matters.
    return sfu_sim_wait(
               &sim, [&](const SfuSimReceived& r) { return r.from_uid == uid && r.pdu.op == op && (!more || more(r)); },
               kWaitMs, out) == 1;
  }
  size_t count_received(uint32_t uid, uint16_t op) {
    // Takes a snapshot and does not wait, so the caller must first wait for something sent later
    // than the PDUs it counts.
    size_t n = 0;
    for (const SfuSimReceived& r : sfu_sim_received(&sim)) n += r.from_uid == uid && r.pdu.op == op;
    return n;
  }
  static bool wait_events(gc::Collector* l, const std::function<bool(const std::vector<Event>&)>& pred) {
    // The predicate gets a copy of the whole event list on each poll and so runs without the
    // collector's lock. Events from before the call match too; use forget() first when a second
    // event of the same kind is awaited.
    return qf::wait_until([&] { return pred(l->group_events()); }, kWaitMs);
  }
  static size_t count(const std::vector<Event>& ev, const char* kind, int32_t code) {
    size_t n = 0;
    for (const Event& e : ev) n += e.kind == kind && e.code == code;
    return n;
  }
  // A room text from the service to uid; once it is reported, everything
  // the service sent the member before it was handled.
  void marker(qf::Peer* p, gc::Collector* l) {
    // Counted before sending, so earlier room texts cannot satisfy the wait. The peer must be in a
    // conference, as an engine outside one reports no room text. A failed ASSERT here returns from
    // marker only; the calling test goes on.
    const size_t before = l->with_code(GROUPCALL_OP_TEXT).size();
    SfuSimPdu text;
    text.op = SFU_OP_TEXT;
    text.text.present = 1;
    // Seven bytes: the six letters and the terminating NUL.
    text.text.text = std::string("marker", 7);
    SfuSimSend to;
    to.to_uid = p->uid;
    ASSERT_EQ(1, sfu_sim_send(&sim, &to, &text));
    ASSERT_TRUE(qf::wait_until([&] { return l->with_code(GROUPCALL_OP_TEXT).size() > before; }, kWaitMs));
  }
  // Publishes p's stream id and waits for the SFU's answer: the new id.
  uint64_t publish(qf::Peer* p, gc::Collector* l, uint32_t id) {
    // The stream has to be added before the call, which otherwise returns -1. EXPECT is used
    // because ASSERT needs a function returning void; callers check for the 0 that stands for
    // failure.
    EXPECT_EQ(0, p->e->groupcall_add_local_stream(id, GROUPCALL_AUDIO | GROUPCALL_VIDEO));
    EXPECT_EQ(0, p->e->groupcall_call(0, id, GROUPCALL_AUDIO | GROUPCALL_VIDEO, 0, 0));
    // Any earlier PUBLISHED event in l ends this wait at once, so a second publish with the same
    // collector needs forget() before it.
    EXPECT_TRUE(wait_events(l, [](const std::vector<Event>& ev) { return count(ev, "msg", GROUPCALL_OP_PUBLISHED); }));
    // The id comes from the simulator's table, not the engine's, which lets a test compare the two
    // sides. target is 0 for a publication and the publisher's uid for a subscription.
    for (const SfuSimStream& s : sfu_sim_streams(&sim))
      if (s.member == p->uid && s.target == 0 && s.stream == id) return s.id;
    return 0;
  }
  // The SFU announces uid's stream to p; p subscribes to it. p's entry id.
  uint64_t subscribe(qf::Peer* p, gc::Collector* l, uint32_t uid, uint32_t id, uint32_t size, uint64_t stamp = 1) {
    // The announcement must have been reported before the engine subscribes, hence the wait
    // between the two. uid has to be kAlice or kBob, because any other value would be announced
    // under alice's address. size packs the width in the low 16 bits and the height above it: 320
    // | 240 << 16 is 0x00F00140.
    SfuSimSend to;
    to.to_uid = p->uid;
    SfuSimParticipant s = announced(uid, id, stamp, uid == kBob ? "bob" : "alice");
    EXPECT_EQ(1, sfu_sim_add_stream(&sim, &to, &s));
    EXPECT_TRUE(wait_events(l, [&](const std::vector<Event>& ev) {
      for (const Event& e : ev)
        if (e.kind == "part" && e.a == uid && e.b == id) return true;
      return false;
    }));
    EXPECT_EQ(0, p->e->groupcall_call(uid, id, GROUPCALL_AUDIO | GROUPCALL_VIDEO, size, 1));
    GroupCallEntry* x = stream(p, uid, id);
    return x ? x->id : 0;
  }

  uint32_t server_flags = 0;
  gc::Collector a, b, c;  // outlive the engines, which stop first
  qf::Network net;
  qf::Peer alice, bob, carol;
  SfuSim sim;
};

TEST_F(GroupCallSfuTest, TheAnswerReFilesThePublishAndItsPingIsEchoed) {
  attach();
  ASSERT_EQ(0, alice.e->groupcall_start(kConf));
  SfuSimReceived join;
  ASSERT_TRUE(received(kAlice, SFU_OP_ROOM, &join));
  EXPECT_EQ(kConf, join.msg.groupid);
  EXPECT_EQ(-1, alice.e->groupcall_call(0, 9, 6, 0, 0));  // never announced
  ASSERT_EQ(0, alice.e->groupcall_add_local_stream(7, 6));
  ASSERT_EQ(0, alice.e->groupcall_call(0, 7, 6, 0, 0));
  // The engine's provisional id. The publish carries it as refid, and the answer must replace it
  // with the simulator's id.
  const uint64_t first = stream(&alice, 0, 7)->id;
  SfuSimReceived pub;
  ASSERT_TRUE(received(kAlice, SFU_OP_PUBLISH, &pub));
  EXPECT_EQ(first, pub.msg.refid);
  EXPECT_EQ(kConf, pub.msg.groupid);
  ASSERT_EQ(1u, pub.pdu.participants.size());
  EXPECT_EQ(7u, pub.pdu.participants[0].stream);
  EXPECT_EQ(kAlice, pub.pdu.participants[0].uid);
  ASSERT_TRUE(wait_events(&a, [](const std::vector<Event>& ev) { return count(ev, "msg", GROUPCALL_OP_PUBLISHED); }));
  EXPECT_EQ(1u, count_received(kAlice, SFU_OP_PUBLISH));  // stream 9 sent nothing

  uint64_t answered = 0;
  for (const SfuSimStream& s : sfu_sim_streams(&sim))
    if (s.member == kAlice && s.stream == 7) answered = s.id;
  ASSERT_NE(0u, answered);
  ASSERT_NE(first, answered);
  // Re-filing moves the same entry: the old id finds nothing, the new id finds x, and the stream
  // key still leads to x.
  EXPECT_EQ(nullptr, entry(&alice, first));
  GroupCallEntry* x = entry(&alice, answered);
  ASSERT_NE(nullptr, x);
  EXPECT_EQ(x, stream(&alice, 0, 7));
  EXPECT_EQ((uint32_t)(GROUPCALL_AUDIO | GROUPCALL_VIDEO), x->allowed);

  ASSERT_EQ(1, sfu_sim_ping(&sim, kAlice, answered));
  ASSERT_TRUE(qf::wait_until(
      [&] {
        for (const SfuSimStream& s : sfu_sim_streams(&sim))
          if (s.id == answered && s.echoes >= 1) return true;
        return false;
      },
      kWaitMs));
  ASSERT_EQ(1, sfu_sim_ping(&sim, kAlice, first));  // the old id is no entry's any more
  // The marker follows the ping to alice, so the ping has been handled once it is reported. The
  // count of 1 is the echo of the first ping.
  marker(&alice, &a);
  EXPECT_EQ(1u, count_received(kAlice, SFU_OP_PING));
}

TEST_F(GroupCallSfuTest, MuteResolutionAndLoadCounters) {
  attach(GROUPCALL_VIDEO);  // audio is not allowed on published streams
  ASSERT_EQ(0, alice.e->groupcall_start(kConf));
  ASSERT_NE(0u, publish(&alice, &a, 7));
  // The third argument selects audio, the fourth video, and the last turns the mute on. Only video
  // was granted, so muting audio returns -1, while muting video returns 1 and leaves no active
  // media.
  EXPECT_EQ(-1, alice.e->groupcall_mute(0, 7, 1, 0, 1));
  EXPECT_EQ(1, alice.e->groupcall_mute(0, 7, 0, 1, 1));
  EXPECT_EQ(0u, stream(&alice, 0, 7)->active);

  const uint64_t sub = subscribe(&alice, &a, kBob, 5, 320 | 240 << 16);
  SfuSimReceived s;
  // Alice's own publish has the same operation and was received earlier, so the predicate picks
  // the PDU whose target is bob. It tests for an empty list before reading the first record.
  ASSERT_TRUE(received(kAlice, SFU_OP_PUBLISH, &s, [](const SfuSimReceived& r) {
    return !r.pdu.participants.empty() && r.pdu.participants[0].target == kBob;
  }));
  EXPECT_EQ(sub, s.msg.refid);
  EXPECT_EQ(5u, s.pdu.participants[0].stream);
  EXPECT_EQ(320u, s.pdu.media.width);
  EXPECT_EQ(240u, s.pdu.media.height);
  EXPECT_EQ((uint32_t)SFU_MEDIA_ASK, s.pdu.media.flags);
  EXPECT_EQ(0u, s.pdu.media.subscribed);  // counted before the subscription is filed
  EXPECT_EQ(2u, s.pdu.media.published);   // the own stream, under both of its keys

  ASSERT_EQ(0, alice.e->groupcall_mute(kBob, 5, 1, 0, 1));
  SfuSimReceived update;
  ASSERT_TRUE(received(kAlice, SFU_OP_UPDATE, &update));
  EXPECT_EQ(sub, update.pdu.id);
  ASSERT_EQ(1u, update.pdu.participants.size());
  // Both media were subscribed; with audio muted, the request is left with video alone.
  EXPECT_EQ((uint32_t)(SFU_PART_REQUEST | SFU_MEDIA_VIDEO), update.pdu.participants[0].flags);

  // Drops the mute's update, so that the wait and the final count concern only the resolution's
  // update.
  sfu_sim_clear(&sim);
  ASSERT_EQ(0, alice.e->groupcall_set_resolution(kBob, 5, 640 | 480 << 16, 0));
  ASSERT_TRUE(received(kAlice, SFU_OP_UPDATE, &update));
  EXPECT_EQ(sub, update.pdu.id);
  EXPECT_EQ(640u, update.pdu.media.width);
  EXPECT_EQ(480u, update.pdu.media.height);
  // The counters walk the table, where the subscription appears under its id and its stream key: 2
  // entries counted, and a width sum of 2 * 640 = 1280.
  EXPECT_EQ(2u, update.pdu.media.subscribed);
  EXPECT_EQ(1280u, update.pdu.media.width_sum);
  EXPECT_EQ(2u, update.pdu.media.published);
  // The own stream's mute changed nothing at the SFU: one update, the resolution's.
  ASSERT_EQ(0, alice.e->groupcall_send_text(0, 0, "after"));
  ASSERT_TRUE(received(kAlice, SFU_OP_TEXT, nullptr));
  EXPECT_EQ(1u, count_received(kAlice, SFU_OP_UPDATE));
}

TEST_F(GroupCallSfuTest, RoomStateOfAnotherGroupAndOrderingStamps) {
  attach();
  ASSERT_EQ(0, alice.e->groupcall_start(kConf));
  SfuSimSend to;
  to.to_uid = kAlice;
  // Alice's conference is kConf, so this state concerns a group she is not in a call with. It is
  // still reported, with the state's group in a and her own conference in b.
  to.groupid = kOther;
  SfuSimRoom room;
  room.active = 3;
  room.time = 100;
  room.media_flags = GROUPCALL_VIDEO | GROUPCALL_AUDIO;
  SfuSimParticipant first = announced(kCarol, 1, 0, "carol");
  first.v9 = 9;
  room.participants.push_back(first);
  ASSERT_EQ(1, sfu_sim_send_room_state(&sim, &to, &room));
  ASSERT_EQ(1, sfu_sim_send_room_state(&sim, &to, &room));  // a repeat with the same time
  marker(&alice, &a);
  std::vector<Event> ev = a.with_code(GROUPCALL_CODE_GROUP_STATE);
  ASSERT_EQ(1u, ev.size());
  EXPECT_EQ(kOther, ev[0].a);
  EXPECT_EQ(kConf, ev[0].b);
  // g carries the first participant's v9, and h the room's active value, which is also stored as
  // the group's call_type.
  EXPECT_EQ(9u, ev[0].g);
  EXPECT_EQ("carol", ev[0].text);
  EXPECT_EQ(3u, ev[0].h);
  GroupEntry* g = get_group(alice.e, kOther, 0);
  ASSERT_NE(nullptr, g);
  EXPECT_EQ(3, g->call_type);

  // bob's stream, subscribed, is announced again with a newer stamp: the
  // stream is removed (event 64) before the record is replaced.
  const uint64_t sub = subscribe(&alice, &a, kBob, 5, 0, 10);
  // Clears the first announcement, so that ev[0] and ev[1] below are the removal and the new
  // announcement. The stamps are 10 for the subscribed stream and 20 for the repeat.
  a.forget();
  SfuSimSend again;
  again.to_uid = kAlice;
  again.refid = sub;
  SfuSimParticipant newer = announced(kBob, 5, 20, "bob");
  ASSERT_EQ(1, sfu_sim_add_stream(&sim, &again, &newer));
  // Events of kind "part" leave code at 0, so this counts all of them.
  ASSERT_TRUE(wait_events(&a, [](const std::vector<Event>& e) { return count(e, "part", 0) >= 1; }));
  ev = a.group_events();
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ("call", ev[0].kind);
  EXPECT_EQ(GROUPCALL_EVENT_REMOVED, ev[0].code);
  EXPECT_EQ(kBob, ev[0].a);
  EXPECT_EQ(5u, ev[0].b);
  EXPECT_EQ("part", ev[1].kind);
  // The new announcement does not carry the subscription over: the entry is gone under both keys,
  // and the engine would have to subscribe again.
  EXPECT_EQ(nullptr, entry(&alice, sub));
  EXPECT_EQ(nullptr, stream(&alice, kBob, 5));

  // Leaving frees what is filed (each entry once: AddressSanitizer's leak
  // and double-free checks watch).
  ASSERT_NE(0u, publish(&alice, &a, 7));
  ASSERT_NE(0u, subscribe(&alice, &a, kBob, 6, 320));
  // Two entries, the own stream 7 and bob's stream 6, each under two keys.
  EXPECT_EQ(4u, alice.e->groupcall.streams->count());
  ASSERT_EQ(0, alice.e->groupcall_leave(0));
  EXPECT_EQ(nullptr, alice.e->groupcall.streams);
  EXPECT_EQ(0u, alice.e->groupcall_get_gid());
  ASSERT_TRUE(received(kAlice, SFU_OP_LEAVE, nullptr));
}

TEST_F(GroupCallSfuTest, MediaDataTextsWithAndWithoutTheirNul) {
  attach();
  ASSERT_EQ(0, alice.e->groupcall_start(kConf));
  ASSERT_EQ(0, bob.e->groupcall_start(kConf));
  ASSERT_NE(0u, publish(&alice, &a, 7));
  const uint64_t sub = subscribe(&bob, &b, kAlice, 7, 320 | 240 << 16);
  ASSERT_EQ(0, alice.e->groupcall_send_media_data(0, 7, 320 | 240 << 16, 1, "abc", nullptr, 0));
  SfuSimReceived data;
  ASSERT_TRUE(received(kAlice, SFU_OP_DATA, &data));
  EXPECT_EQ(std::string("abc", 4), data.pdu.data.text);  // sent with its NUL
  EXPECT_EQ(320u, data.pdu.media.width);

  // The SFU forwards it to bob's subscription; then the same text without
  // its NUL.
  SfuSimSend to;
  to.to_uid = kBob;
  to.refid = sub;
  // Reuses the decoded PDU, but names bob's subscription in both the id and refid. The
  // participants are cleared so that only the media and data blocks are forwarded.
  SfuSimPdu fwd = data.pdu;
  fwd.id = sub;
  fwd.participants.clear();
  ASSERT_EQ(1, sfu_sim_send(&sim, &to, &fwd));
  fwd.data.text = "abc";
  ASSERT_EQ(1, sfu_sim_send(&sim, &to, &fwd));
  ASSERT_TRUE(qf::wait_until([&] { return b.with_code(GROUPCALL_CODE_DATA_FIRST).size() >= 2; }, kWaitMs));
  std::vector<Event> ev = b.with_code(GROUPCALL_CODE_DATA_FIRST);
  EXPECT_EQ(kAlice, ev[0].a);
  EXPECT_EQ(7u, ev[0].b);
  EXPECT_EQ(320u | 240u << 16, ev[0].d);
  // A text that arrives with its NUL is reported unchanged; one without it gets a line end, so
  // "abc" becomes "abc\r\n".
  EXPECT_EQ("abc", ev[0].text);
  EXPECT_EQ("abc\r\n", ev[1].text);
}

TEST_F(GroupCallSfuTest, ApplicationMessagesThroughTheSfu) {
  attach();
  ASSERT_EQ(0, alice.e->groupcall_start(kConf));
  ASSERT_EQ(0, bob.e->groupcall_start(kConf));
  const uint32_t pairs[] = {41, 42};
  // One pair is passed, so 41 is sent as its first value and 42 is not used. The 64-bit argument
  // has 7 in its high half and 3 in its low half; for message 102 the high half becomes the pair's
  // second value and v19.
  alice.e->groupcall_send_message(102, 6, 10, 11, 0x0000000700000003ull, pairs, 1);
  SfuSimReceived m;
  ASSERT_TRUE(received(kAlice, 102, &m));
  EXPECT_EQ(kConf, m.pdu.app.groupid);
  EXPECT_EQ(0u, m.pdu.app.sender);
  ASSERT_EQ(1u, m.pdu.app.pairs.size());
  EXPECT_EQ(41u, m.pdu.app.pairs[0].first);
  EXPECT_EQ(7u, m.pdu.app.pairs[0].second);
  EXPECT_EQ(0u, m.pdu.app.v18);
  EXPECT_EQ(7u, m.pdu.app.v19);
  // The SFU forwards it naming its sender; alice's own is not reported back.
  SfuSimPdu fwd = m.pdu;
  fwd.app.sender = kAlice;
  SfuSimSend to;
  // Addressing the room reaches all three members, alice included, hence the result of 3. That
  // gives her engine the chance to drop the message that names her as sender.
  to.room = kConf;
  ASSERT_EQ(3, sfu_sim_send(&sim, &to, &fwd));
  ASSERT_TRUE(qf::wait_until([&] { return !b.with_code(102).empty(); }, kWaitMs));
  std::vector<Event> ev = b.with_code(102);
  EXPECT_EQ(41u, ev[0].a);
  EXPECT_EQ(7u, ev[0].b);
  EXPECT_EQ(kAlice, ev[0].f);
  marker(&alice, &a);
  EXPECT_TRUE(a.with_code(102).empty());
  // Carol is in no conference: a room text is nothing to her either, so
  // another group's room state marks the end.
  SfuSimSend other;
  other.to_uid = kCarol;
  other.groupid = kOther;
  SfuSimRoom room;
  room.active = 1;
  room.time = 5;
  ASSERT_EQ(1, sfu_sim_send_room_state(&sim, &other, &room));
  ASSERT_TRUE(qf::wait_until([&] { return !c.with_code(GROUPCALL_CODE_GROUP_STATE).empty(); }, kWaitMs));
  std::vector<Event> carol_ev = c.group_events();
  ASSERT_EQ(1u, carol_ev.size());
  EXPECT_EQ(0u, carol_ev[0].b);  // no conference
}

TEST_F(GroupCallSfuTest, AMembersForgedPdusChangeNothing) {
  attach();
  ASSERT_EQ(0, alice.e->groupcall_start(kConf));
  ASSERT_NE(0u, publish(&alice, &a, 7));
  const uint64_t sub = subscribe(&alice, &a, kBob, 5, 320);
  const uint64_t own = stream(&alice, 0, 7)->id;
  a.forget();
  // Bob re-keys and removes alice's entries: without a group id, and with
  // the conference's; he also announces carol's stream.
  SfuSimPdu forged;
  // If applied, this PDU would leave several traces: an entry under 0x777, allowed media of 0, a
  // removed stream, and a participant and peer named mallory. The checks after the marker look for
  // each of them.
  forged.op = SFU_OP_ANSWER;
  forged.id = 0x777;
  forged.media.present = 1;
  forged.media.flags = 0;
  SfuSimParticipant removal = announced(0, 0, 0, "");
  // ACTIVE without ADD marks a removal, while ACTIVE with ADD marks an announcement.
  removal.flags = SFU_PART_ACTIVE;
  forged.participants.push_back(removal);
  SfuSimParticipant other = announced(kCarol, 3, 1, "mallory");
  other.flags = SFU_PART_ACTIVE | SFU_PART_ADD;
  forged.participants.push_back(other);
  for (uint32_t gid : {0u, kConf}) {
    // The refids are those of real entries, so an unknown id cannot be the reason the PDUs are
    // dropped. Two group ids and two refids make four PDUs, all with bob as their sender.
    for (uint64_t refid : {own, sub}) {
      SfuSimSend to;
      to.to_uid = kAlice;
      to.groupid = gid;
      to.refid = refid;
      to.from_uid = kBob;
      to.from_address = "bob";
      ASSERT_EQ(1, sfu_sim_send(&sim, &to, &forged));
    }
  }
  SfuSimSend raw_to;
  raw_to.to_uid = kAlice;
  ASSERT_EQ(1, sfu_sim_send_raw(&sim, &raw_to, {0x21, 0x00, 0x23, 0x01}));  // cut short
  // Sent last, so its report shows that alice got past the four forgeries and the truncated PDU.
  marker(&alice, &a);
  EXPECT_EQ(own, stream(&alice, 0, 7)->id);
  EXPECT_EQ(sub, stream(&alice, kBob, 5)->id);
  EXPECT_EQ((uint32_t)(GROUPCALL_AUDIO | GROUPCALL_VIDEO), stream(&alice, 0, 7)->allowed);
  EXPECT_EQ(nullptr, entry(&alice, 0x777));
  EXPECT_EQ(nullptr, alice.e->groupcall.participants->get(groupcall_participant_key(kCarol, 3)));
  EXPECT_EQ(nullptr, get_peer(alice.e, "mallory", 0));
  for (const Event& ev : a.group_events()) EXPECT_NE("call", ev.kind);
  EXPECT_EQ(0u, count(a.group_events(), "msg", GROUPCALL_OP_PUBLISHED));
}

// What a member posts through the service: room state (of any group) is
// the SFU's alone; an application message or room text is reported with
// the member as its sender, and dropped when it names another one.
TEST_F(GroupCallSfuTest, AMembersRoomStateIsDroppedAndItsMessagesNameTheMember) {
  attach();
  ASSERT_EQ(0, alice.e->groupcall_start(kConf));
  SfuSimSend from_bob;
  from_bob.to_uid = kAlice;
  from_bob.from_uid = kBob;
  from_bob.from_address = "bob";
  SfuSimRoom room;
  room.active = 3;
  room.time = 100;
  room.media_flags = GROUPCALL_VIDEO | GROUPCALL_AUDIO;
  room.participants.push_back(announced(kCarol, 1, 0, "mallory"));
  // Tried for a group other than her conference and for the conference itself, since room state is
  // accepted for both when the SFU sends it.
  for (uint32_t gid : {kOther, kConf}) {
    SfuSimSend to = from_bob;
    to.groupid = gid;
    ASSERT_EQ(1, sfu_sim_send_room_state(&sim, &to, &room));
  }
  // what serves as the failure message, as the text that is sent, and as the key that finds the
  // report again, so it must differ from case to case.
  struct Case {
    const char* what;
    uint16_t op;
    uint32_t names;  // the sender the PDU names (0: none)
    bool reported;
  };
  const Case cases[] = {
      {"an application message naming carol", 120, kCarol, false},
      {"an application message naming bob", 121, kBob, true},
      {"an application message naming none", 122, 0, true},
      {"a room text naming carol", SFU_OP_TEXT, kCarol, false},
      {"a room text naming none", SFU_OP_TEXT, 0, true},
  };
  SfuSimSend to = from_bob;
  to.groupid = kConf;
  // Inside the loops over cases, c is the case and hides the fixture's collector for carol.
  for (const Case& c : cases) {
    SfuSimPdu pdu;
    pdu.op = c.op;
    // A room text has no sender field of its own; it names one through the first pair of the
    // application block. The block is therefore present for a text only when a sender is named.
    pdu.app.present = c.op != SFU_OP_TEXT || c.names;
    pdu.app.groupid = kConf;
    if (c.op == SFU_OP_TEXT) {
      pdu.text.present = 1;
      pdu.text.text = std::string(c.what, strlen(c.what) + 1);
      if (c.names) pdu.app.pairs = {{c.names, 1}};
    } else {
      pdu.app.sender = c.names;
      pdu.app.text = std::string(c.what, strlen(c.what) + 1);
      pdu.app.pairs = {{31, 32}};
    }
    ASSERT_EQ(1, sfu_sim_send(&sim, &to, &pdu)) << c.what;
  }
  marker(&alice, &a);

  EXPECT_TRUE(a.with_code(GROUPCALL_CODE_GROUP_STATE).empty());
  GroupEntry* other = get_group(alice.e, kOther, 0);
  // The group entry may or may not exist for other reasons, so only its call fields are checked:
  // they must still be zero.
  EXPECT_TRUE(!other || other->call_mark == 0);
  GroupEntry* conf = get_group(alice.e, kConf, 0);
  EXPECT_TRUE(!conf || (conf->call_mark == 0 && conf->groupcall_time == 0));
  EXPECT_EQ(nullptr, get_peer(alice.e, "mallory", 0));
  EXPECT_EQ(nullptr, alice.e->groupcall.participants->get(groupcall_participant_key(kCarol, 1)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Event> seen;
    for (const Event& ev : a.group_events())
      if (ev.kind == "msg" && (ev.text == c.what || ev.text2 == c.what)) seen.push_back(ev);
    ASSERT_EQ(c.reported ? 1u : 0u, seen.size());
    if (!c.reported) continue;
    EXPECT_EQ(kBob, c.op == SFU_OP_TEXT ? seen[0].a : seen[0].f);  // the sender's place in each report
  }
}

TEST_F(GroupCallSfuTest, SfuSendsOutsideSfuModeFail) {
  attach();
  EXPECT_EQ(-1, alice.e->sfu_send_participant(nullptr, 0));
  // Zeroed storage in place of a record, so that this failure cannot be put down to the null
  // pointer of the call before.
  char record[256] = {};
  EXPECT_EQ(-1, alice.e->sfu_send_participant(record, 0));
  EXPECT_EQ(-1, alice.e->sfu_send_info(record, 1));
  EXPECT_EQ(0, alice.e->get_server_flag_16());
  ASSERT_EQ(0, alice.e->groupcall_start(kConf));
  ASSERT_TRUE(received(kAlice, SFU_OP_ROOM, nullptr));
  // The join still goes out, but as an ordinary group-call PDU: nothing the simulator received was
  // sent in SFU mode.
  for (const SfuSimReceived& r : sfu_sim_received(&sim)) EXPECT_EQ(0, r.sfu_mode);
}

}  // namespace
