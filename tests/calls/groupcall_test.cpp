// Group calls on one engine without a connection: the PDUs its operations
// send (recorded at the message operation) and what it makes of PDUs handed
// to groupcall_process_message, built with the codec's encoders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calls/groupcall_fixture.h"
#include "engine/peer_tables.h"
#include "engine/peers.h"
#include "runtime/clock.h"
#include "runtime/maps.h"
#include "support/log_capture.h"

namespace {

using gc::Bytes;
using gc::Event;
using gc::Pdu;
using gc::record;

// The engine under test runs as kOwn, and kSystem is the uid from which the SFU's PDUs arrive.
// kConf is the conference the tests start, kOther a second group they never join. The values all
// differ, so a uid or group id reported in the wrong field fails its comparison.
constexpr uint32_t kOwn = 1001;
constexpr uint32_t kBob = 1002;
constexpr uint32_t kCarol = 1003;
constexpr uint32_t kSystem = 1;
constexpr uint32_t kConf = 500;
constexpr uint32_t kOther = 600;
// An announcement needs both bits: the tests below use ACTIVE without ADD as a removal, and ADD
// without ACTIVE from another uid is ignored unless the record is addressed to this engine.
constexpr uint32_t kActiveAdd = SFU_PART_ACTIVE | SFU_PART_ADD;

// Holds the pointer beyond the test that made it. Nothing here deletes an engine, so anything that
// still refers to one after the fixture is gone finds the object in place.
gc::RecordingEngine* keep(gc::RecordingEngine* e) {
  static std::vector<gc::RecordingEngine*> kept;
  kept.push_back(e);
  return e;
}

// googletest builds a new fixture object for each test, so tests share no conference, stream or
// participant. The clock is process-wide, which is why it is set and restored around each test.
class GroupCallTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Time stands still at this value unless a test moves it, so results do not depend on how fast
    // the test runs.
    engine_clock_manual(1000000000);
    e = keep(new gc::RecordingEngine());
    e->uid = kOwn;
    e->system_uid = kSystem;
    e->platform = 3;
    e->add_listener(0, &listener, 1);
  }
  void TearDown() override {
    // The result is not checked because a test may have no conference left, or never start one,
    // and leaving then returns -1.
    e->groupcall_leave(0);
    // Without this, tests that run later in the same process would go on with the frozen clock.
    engine_clock_system();
  }

  // Starts the conference and forgets the join.
  void start() {
    // A failed ASSERT returns from start() alone; the calling test carries on, without a
    // conference and without forget() having run.
    ASSERT_EQ(0, e->groupcall_start(kConf));
    e->forget();
  }
  // Hands a PDU to the receive path as sent by uid to group gid, about refid.
  void receive(const Bytes& pdu, uint32_t uid, uint32_t gid, uint64_t refid) {
    MessageParams p;
    // Fields not set below are handed over as zero instead of stack contents.
    memset(&p, 0, sizeof p);
    p.uid = uid;
    p.groupid = gid;
    p.refid = refid;
    // Channel 144 and type 21 are the values the engine's own conference PDUs carry, as
    // StartJoinsAndLeaveSendsOperation12 checks.
    p.channel = 144;
    p.type = 21;
    // Zero is expected even for PDUs that the engine ignores or refuses, so tests must judge the
    // outcome by the maps, the reported events and the recorded sends.
    EXPECT_EQ(0, groupcall_process_message(e, &p, pdu.data(), (int32_t)pdu.size()));
  }
  // Stands for the service: the system uid as sender and no group id. refid names the stream entry
  // the PDU is about, and 0 means none.
  void from_sfu(const Pdu& pdu, uint64_t refid) { receive(gc::encode(pdu), kSystem, 0, refid); }
  // A stream entry is filed in one map under two keys, its 64-bit id and the key built from uid
  // and stream id. entry() takes either key, while stream() builds the second; both give null when
  // nothing is filed.
  GroupCallEntry* entry(uint64_t key) { return static_cast<GroupCallEntry*>(e->groupcall.streams->get(key)); }
  GroupCallEntry* stream(uint32_t uid, uint32_t id) { return entry(groupcall_stream_key(uid, id)); }
  // Participant records live in a map of their own, so a record can exist without a stream entry
  // and can outlast one.
  SfuParticipant* participant(uint32_t uid, uint32_t id) {
    return static_cast<SfuParticipant*>(e->groupcall.participants->get(groupcall_participant_key(uid, id)));
  }
  // Publishes own stream id (announced first) and returns its entry id.
  uint64_t publish(uint32_t id, uint32_t flags = 6) {
    // Uid 0 stands for the engine's own streams. The announcement has to come first, because
    // groupcall_call on an unannounced own stream returns -1.
    EXPECT_EQ(0, e->groupcall_add_local_stream(id, flags));
    EXPECT_EQ(0, e->groupcall_call(0, id, flags, 0, 0));
    // The call chooses the entry id, so it is read back through the stream key. A missing entry
    // gives 0, which the tests treat as no id.
    GroupCallEntry* x = stream(0, id);
    return x ? x->id : 0;
  }
  // Files bob's stream as the SFU announces it, then subscribes to it.
  uint64_t subscribe(uint32_t uid, uint32_t id, uint32_t size, uint32_t flags = 6) {
    Pdu room;
    room.header.operation = GROUPCALL_OP_ROOM;
    // The fourth argument is the record's stamp, here 1. The name is "bob" for whatever uid is
    // passed, so a test that subscribes to kCarol announces her under that name too.
    room.records.push_back(record(uid, id, kActiveAdd, 1, "bob"));
    from_sfu(room, 0);
    // size packs the width into the low 16 bits and the height into the high 16 bits; 0 asks for
    // no particular size.
    EXPECT_EQ(0, e->groupcall_call(uid, id, flags, size, 0));
    GroupCallEntry* x = stream(uid, id);
    return x ? x->id : 0;
  }
  // The SFU's answer to a publish: operation 2 with a new id and the allowed bits.
  void answer(uint64_t old_id, uint64_t new_id, uint32_t allowed) {
    SfuMediaParams m{};
    m.flags = allowed;
    Pdu p;
    // The two ids play different parts: old_id travels as refid and finds the entry, while new_id
    // in the header is the id to file it under. Passing the same id twice changes the allowed bits
    // and leaves the keys alone.
    p.header.operation = GROUPCALL_OP_PUBLISHED;
    p.header.id = new_id;
    p.media = &m;
    from_sfu(p, old_id);
  }

  gc::RecordingEngine* e = nullptr;
  gc::Collector listener;
};

TEST_F(GroupCallTest, StartJoinsAndLeaveSendsOperation12) {
  ASSERT_EQ(0, e->groupcall_start(kConf));
  EXPECT_EQ(kConf, e->groupcall_get_gid());
  ASSERT_EQ(0, e->groupcall_leave(0));
  EXPECT_EQ(0u, e->groupcall_get_gid());
  std::vector<gc::Sent> sent = e->all_sent();
  ASSERT_EQ(2u, sent.size());
  for (const gc::Sent& s : sent) {
    // The leave PDU still names kConf although groupcall_get_gid() reads 0 afterwards, so the id
    // has to be taken for the send before it is cleared.
    EXPECT_EQ(kConf, s.p.groupid);
    EXPECT_EQ("", s.to);
    EXPECT_EQ(144, s.p.channel);
    EXPECT_EQ(21, s.p.type);
    EXPECT_EQ(5, s.p.expiry);
    EXPECT_EQ(0x404u, s.p.flags);
    // Joining and leaving concern the whole conference and no stream entry, hence no refid.
    EXPECT_EQ(0u, s.p.refid);
  }
  EXPECT_EQ(GROUPCALL_OP_ROOM, sent[0].decoded().pdu.operation);
  EXPECT_EQ(GROUPCALL_OP_LEAVE, sent[1].decoded().pdu.operation);
  // Without a conference nothing is sent and the operations fail.
  e->forget();
  EXPECT_EQ(-1, e->groupcall_join(0));
  EXPECT_EQ(-1, e->groupcall_leave(0));
  EXPECT_EQ(-1, e->groupcall_send_text(1, 2, "hi"));
  // No result is checked for this call; the empty send list at the end shows that it did nothing.
  e->groupcall_send_message(110, 1, 2, 3, 4, nullptr, 0);
  EXPECT_EQ(-1, e->groupcall_call(0, 7, 6, 0, 0));
  // Group id 0 means no conference, so it cannot be started.
  EXPECT_EQ(-1, e->groupcall_start(0));
  EXPECT_TRUE(e->all_sent().empty());
}

TEST_F(GroupCallTest, PublishIsReFiledByTheAnswerAndItsPingEchoed) {
  start();
  EXPECT_EQ(-1, e->groupcall_call(0, 7, 6, 0, 0));  // never announced
  EXPECT_TRUE(e->all_sent().empty());
  const uint64_t id = publish(7);
  ASSERT_NE(0u, id);
  std::vector<gc::Sent> sent = e->all_sent();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(id, sent[0].p.refid);
  gc::Decoded d = sent[0].decoded();
  ASSERT_EQ(0, d.rc);
  EXPECT_EQ(GROUPCALL_OP_PUBLISH, d.pdu.operation);
  ASSERT_EQ(1, d.pdu.participant_count);
  EXPECT_EQ(kOwn, d.records[0].uid);
  EXPECT_EQ(0u, d.records[0].target_uid);
  // Stream id and value9 are both 7 by coincidence: the id is the argument of publish(7), while
  // value9 comes from the default flags, 6 | 1 = 7.
  EXPECT_EQ(7u, d.records[0].stream_id);
  EXPECT_EQ(7u, d.records[0].value9);  // flags | 1
  EXPECT_EQ((uint32_t)SFU_PART_REQUEST, d.records[0].flags);
  // Copied from the platform that SetUp gave the engine.
  EXPECT_EQ(3u, d.pdu.media.platform);

  e->forget();
  // The id needs more than 32 bits, so a lookup or a PDU field that cut it short would fail the
  // checks below.
  const uint64_t sfu_id = 0x1234567890ull;
  answer(id, sfu_id, GROUPCALL_AUDIO);
  // Re-filing swaps the id key and keeps the entry: the old id finds nothing, and the new id and
  // the stream key lead to the same object.
  EXPECT_EQ(nullptr, entry(id));
  ASSERT_NE(nullptr, entry(sfu_id));
  EXPECT_EQ(entry(sfu_id), stream(0, 7));
  EXPECT_EQ((uint32_t)GROUPCALL_AUDIO, stream(0, 7)->allowed);
  std::vector<Event> reported = listener.with_code(GROUPCALL_OP_PUBLISHED);
  ASSERT_EQ(1u, reported.size());
  // An own stream is reported with uid 0, as in the calls, and not with kOwn.
  EXPECT_EQ(0u, reported[0].a);
  EXPECT_EQ(7u, reported[0].b);
  EXPECT_EQ((uint32_t)GROUPCALL_AUDIO, reported[0].g);

  Pdu ping;
  ping.header.operation = GROUPCALL_OP_PING;
  ping.header.id = sfu_id;
  from_sfu(ping, sfu_id);
  sent = e->all_sent();
  // The sends were forgotten before the answer came, so a count of one also proves that the answer
  // itself triggered no PDU.
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(0u, sent[0].p.refid);
  EXPECT_EQ(GROUPCALL_OP_PING, sent[0].decoded().pdu.operation);
  EXPECT_EQ(sfu_id, sent[0].decoded().pdu.id);
  // A ping about an id no entry has is not echoed.
  e->forget();
  // This is the key the entry had before the answer re-filed it.
  ping.header.id = id;
  from_sfu(ping, id);
  EXPECT_TRUE(e->all_sent().empty());
}

TEST_F(GroupCallTest, MuteOfOwnStreamsAndSubscriptions) {
  start();
  const uint64_t own = publish(7);
  // The id stays the same, so this narrows the allowed bits and nothing else. The stream was
  // published with flags 6 and is left with video as its active part.
  answer(own, own, GROUPCALL_VIDEO);  // audio not allowed
  const uint64_t sub = subscribe(kBob, 5, 320 | 240 << 16, GROUPCALL_AUDIO | GROUPCALL_VIDEO);
  e->forget();
  // The rows run in order on the same two entries, so each starts from what the last one left. The
  // own stream goes from video to 0 when muted, stays 0 on the repeat, and returns to video alone
  // when both are unmuted. The subscription starts with both parts, loses audio, and regains it in
  // the last row. A change to an own stream returns 1 and sends nothing, while one to a
  // subscription returns 0 and sends an update.
  struct Case {
    uint32_t uid, stream;
    int32_t audio, video, mute;
    int32_t result;
    uint32_t active_after;
    bool sends;
  } cases[] = {
      {0, 9, 1, 0, 1, -1, 0, false},                  // no such stream
      {0, 7, 1, 0, 1, -1, GROUPCALL_VIDEO, false},    // audio not allowed
      {0, 7, 0, 0, 1, -1, GROUPCALL_VIDEO, false},    // nothing named
      {0, 7, 0, 1, 1, 1, 0, false},                   // own change: 1, nothing sent
      {0, 7, 0, 1, 1, 0, 0, false},                   // no change
      {0, 7, 1, 1, 0, 1, GROUPCALL_VIDEO, false},     // audio dropped, video unmuted
      {kBob, 5, 1, 0, 1, 0, GROUPCALL_VIDEO, true},   // subscription: an update
      {kBob, 5, 1, 0, 1, 0, GROUPCALL_VIDEO, false},  // no change
      {kBob, 5, 1, 1, 0, 0, GROUPCALL_AUDIO | GROUPCALL_VIDEO, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.uid << "/" << c.stream << " a" << c.audio << " v" << c.video << " m"
                                    << c.mute);
    e->forget();
    EXPECT_EQ(c.result, e->groupcall_mute(c.uid, c.stream, c.audio, c.video, c.mute));
    GroupCallEntry* x = stream(c.uid, c.stream);
    // The first row names a stream that has no entry, so its active_after is not compared.
    if (x) {
      EXPECT_EQ(c.active_after, x->active);
    }
    std::vector<gc::Sent> sent = e->all_sent();
    ASSERT_EQ(c.sends ? 1u : 0u, sent.size());
    if (!c.sends) continue;
    EXPECT_EQ(sub, sent[0].p.refid);
    gc::Decoded d = sent[0].decoded();
    EXPECT_EQ(GROUPCALL_OP_UPDATE, d.pdu.operation);
    EXPECT_EQ(sub, d.pdu.id);
    ASSERT_EQ(1, d.pdu.participant_count);
    // The record carries the new active bits beside the request bit. Uid and stream id stay 0
    // because the header id already names the subscription.
    EXPECT_EQ((uint32_t)SFU_PART_REQUEST | c.active_after, d.records[0].flags);
    EXPECT_EQ(0u, d.records[0].uid);
    EXPECT_EQ(0u, d.records[0].stream_id);
    EXPECT_FALSE(d.pdu.media.present);
  }
}

TEST_F(GroupCallTest, ResolutionAndLoadCounters) {
  start();
  publish(7);
  // The shift binds tighter than the or, so this is 320 + 240 * 65536 = 15728960, width low and
  // height high.
  subscribe(kBob, 5, 320 | 240 << 16);
  e->forget();
  // A second subscription counts each filed entry under both of its keys.
  const uint64_t second = subscribe(kCarol, 6, 640 | 480 << 16);
  std::vector<gc::Sent> sent = e->all_sent();
  ASSERT_EQ(1u, sent.size());
  gc::Decoded d = sent[0].decoded();
  EXPECT_EQ(640u, d.pdu.media.width);
  EXPECT_EQ(480u, d.pdu.media.height);
  // Bob's entry counts twice, once per key: 2 subscribed and 320 + 320 = 640 wide. The own stream
  // likewise gives 2 published. Carol's entry adds nothing yet, so the counters are taken before
  // the new subscription is filed.
  EXPECT_EQ(2u, d.pdu.media.subscribed);
  EXPECT_EQ(640u, d.pdu.media.width_sum);
  EXPECT_EQ(2u, d.pdu.media.published);
  EXPECT_EQ((uint32_t)SFU_PART_REQUEST, d.records[0].flags);
  // In a subscription request the target names the publisher; a publish request has target 0 and
  // the own uid as sender.
  EXPECT_EQ(kCarol, d.records[0].target_uid);

  e->forget();
  EXPECT_EQ(0, e->groupcall_set_resolution(kCarol, 6, 640 | 480 << 16, 0));  // unchanged
  EXPECT_TRUE(e->all_sent().empty());
  EXPECT_EQ(0, e->groupcall_set_resolution(kCarol, 6, 1280 | 720 << 16, 0));
  sent = e->all_sent();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(second, sent[0].p.refid);
  d = sent[0].decoded();
  EXPECT_EQ(GROUPCALL_OP_UPDATE, d.pdu.operation);
  EXPECT_EQ(second, d.pdu.id);
  EXPECT_EQ(1280u, d.pdu.media.width);
  EXPECT_EQ(720u, d.pdu.media.height);
  // Carol's entry is filed by now and counts twice as well. The width sum of 2 * (320 + 1280) =
  // 3200 contains her new width, so the entry has to be updated before the counters are taken.
  EXPECT_EQ(4u, d.pdu.media.subscribed);
  EXPECT_EQ(2 * (320u + 1280u), d.pdu.media.width_sum);
  EXPECT_EQ(2u, d.pdu.media.published);
  EXPECT_EQ(-1, e->groupcall_set_resolution(kCarol, 9, 1, 0));
}

TEST_F(GroupCallTest, HangupRemovesTheEntryAndTheRecordWithoutEvent) {
  start();
  const uint64_t sub = subscribe(kBob, 5, 0);
  // subscribe() announces the stream first, and that announcement is itself reported; clearing it
  // leaves events of the hangup alone.
  listener.forget();
  e->forget();
  EXPECT_EQ(-1, e->groupcall_hangup(kBob, 9));
  EXPECT_EQ(0, e->groupcall_hangup(kBob, 5));
  EXPECT_EQ(nullptr, entry(sub));
  EXPECT_EQ(nullptr, stream(kBob, 5));
  EXPECT_EQ(nullptr, participant(kBob, 5));
  std::vector<gc::Sent> sent = e->all_sent();
  // One PDU for two calls: the hangup of the unknown stream 9 failed without sending.
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(sub, sent[0].p.refid);
  EXPECT_EQ(GROUPCALL_OP_STOP, sent[0].decoded().pdu.operation);
  EXPECT_EQ(sub, sent[0].decoded().pdu.id);
  // The caller asked for this removal, so it is not reported back. A removal that arrives from the
  // SFU is, as RemoveRecordAndRecordWithUidZeroTakeTheEntry shows.
  EXPECT_TRUE(listener.group_events().empty());
}

TEST_F(GroupCallTest, RoomStateOfAnotherGroup) {
  start();
  SfuMediaParams m{};
  m.flags = 6;  // call type (6 >> 1) & 3 = 3
  Pdu room;
  room.header.operation = GROUPCALL_OP_ROOM;
  room.header.value11 = 3;
  room.header.value12 = 100;
  room.media = &m;
  SfuParticipant first = record(kCarol, 1, SFU_PART_ACTIVE, 0, "carol");
  // value9 and value21 differ so that the check on the event's g shows which one is reported; it
  // is value21.
  first.value9 = 9;
  first.value21 = 21;
  room.records.push_back(first);
  const Bytes pdu = gc::encode(room);
  // The message names kOther while the engine sits in kConf, so the PDU is reported as the state
  // of another group, with the current conference in b.
  receive(pdu, kSystem, kOther, 0);
  std::vector<Event> ev = listener.with_code(GROUPCALL_CODE_GROUP_STATE);
  ASSERT_EQ(1u, ev.size());
  EXPECT_EQ(kOther, ev[0].a);
  EXPECT_EQ(kConf, ev[0].b);
  EXPECT_EQ(21u, ev[0].g);
  EXPECT_EQ("carol", ev[0].text);
  EXPECT_EQ("<null>", ev[0].text2);
  EXPECT_EQ(3u, ev[0].h);
  GroupEntry* g = get_group(e, kOther, 0);
  ASSERT_NE(nullptr, g);
  // The group keeps what the PDU said: value11 as the mark and value12 as the time, against which
  // later PDUs are compared.
  EXPECT_EQ(3, g->call_mark);
  EXPECT_EQ(100u, g->groupcall_time);
  EXPECT_EQ(3, g->call_type);
  // The record alone brought this peer into being; no test step added carol before.
  PeerEntry* carol = get_peer(e, "carol", 0);
  ASSERT_NE(nullptr, carol);
  EXPECT_EQ(kCarol, peer_uid(carol));

  receive(pdu, kSystem, kOther, 0);  // the same time again: nothing
  EXPECT_EQ(1u, listener.with_code(GROUPCALL_CODE_GROUP_STATE).size());
  room.header.value12 = 101;  // a newer time while active
  receive(gc::encode(room), kSystem, kOther, 0);
  EXPECT_EQ(2u, listener.with_code(GROUPCALL_CODE_GROUP_STATE).size());
  // value12 stays at 101, the time already stored, so the rule that silenced the repeat above does
  // not hold back the end of a call.
  room.header.value11 = 0;  // ended, without records
  room.records.clear();
  receive(gc::encode(room), kSystem, kOther, 0);
  ev = listener.with_code(GROUPCALL_CODE_GROUP_STATE);
  ASSERT_EQ(3u, ev.size());
  EXPECT_EQ(0u, ev[2].h);
  // With no record to draw from, the event has neither a value21 nor a name.
  EXPECT_EQ(0u, ev[2].g);
  EXPECT_EQ("<null>", ev[2].text);
}

TEST_F(GroupCallTest, OlderStampRemovesTheStreamBeforeTheRecordIsReplaced) {
  start();
  const uint64_t sub = subscribe(kBob, 5, 0);  // filed with stamp 1
  listener.forget();
  Pdu p;
  p.header.operation = GROUPCALL_OP_UPDATE;
  p.header.id = sub;
  // Same uid and stream as the filed record but stamp 20 against 1, so the subscription belongs to
  // an older run of the stream.
  p.records.push_back(record(kBob, 5, kActiveAdd, 20, "bob"));
  from_sfu(p, sub);
  std::vector<Event> ev = listener.group_events();
  // The order matters to a listener: it hears that the old stream is gone before it hears of the
  // record that replaces it.
  ASSERT_EQ(2u, ev.size());
  EXPECT_EQ("call", ev[0].kind);
  EXPECT_EQ(kBob, ev[0].a);
  EXPECT_EQ(5u, ev[0].b);
  EXPECT_EQ(GROUPCALL_EVENT_REMOVED, ev[0].code);
  EXPECT_EQ("<null>", ev[0].text);
  EXPECT_EQ("part", ev[1].kind);
  EXPECT_EQ("bob", ev[1].text);
  EXPECT_EQ(nullptr, entry(sub));
  EXPECT_EQ(nullptr, stream(kBob, 5));
  ASSERT_NE(nullptr, participant(kBob, 5));
  EXPECT_EQ(20u, participant(kBob, 5)->stamp);
  // The record was replaced under its key, not added beside the old one.
  EXPECT_EQ(1u, e->groupcall.participants->count());
}

TEST_F(GroupCallTest, RemoveRecordAndRecordWithUidZeroTakeTheEntry) {
  start();
  const uint64_t sub = subscribe(kBob, 5, 0);
  listener.forget();
  Pdu p;
  p.header.operation = GROUPCALL_OP_STOP;
  p.header.id = sub;
  p.records.push_back(record(0, 0, SFU_PART_ACTIVE));  // remove, naming the entry's stream
  from_sfu(p, sub);
  std::vector<Event> ev = listener.group_events();
  ASSERT_EQ(2u, ev.size());
  EXPECT_EQ("call", ev[0].kind);
  // The record held 0 for uid and stream id, so kBob and 5 in these events come from the entry
  // that refid found.
  EXPECT_EQ(kBob, ev[0].a);
  EXPECT_EQ("part", ev[1].kind);
  EXPECT_EQ(kBob, ev[1].a);
  EXPECT_EQ(5u, ev[1].b);
  EXPECT_EQ(nullptr, participant(kBob, 5));
  // Zero covers both keys of the entry; a leftover under either one would still be counted.
  EXPECT_EQ(0u, e->groupcall.streams->count());
}

TEST_F(GroupCallTest, RecordsTheEngineIgnores) {
  start();
  // The capture has to exist before the PDU is handed over, since the refusal of the first record
  // shows up in the log and in no event.
  LogCapture log;
  Pdu p;
  p.header.operation = GROUPCALL_OP_ROOM;
  SfuParticipant other = record(kBob, 5, kActiveAdd);
  other.target_uid = kCarol;
  p.records.push_back(other);                           // addressed to someone else
  p.records.push_back(record(kOwn, 8, kActiveAdd));     // the own uid
  p.records.push_back(record(kBob, 6, SFU_PART_ADD));   // not active
  SfuParticipant mine = record(kBob, 7, SFU_PART_ADD);  // addressed to this engine: reported only
  mine.target_uid = kOwn;
  p.records.push_back(mine);
  from_sfu(p, 0);
  // The two numbers are kOwn and kCarol, the target, so this line belongs to the first record.
  EXPECT_TRUE(log.contains(
      "(groupcall_add_remote_participant): *** BUG *** groupcall_add_remote_participant: bad participant 1001 1003"));
  std::vector<Event> ev = listener.group_events();
  // Four records yield one event, for stream 7, and even that record is not filed.
  ASSERT_EQ(1u, ev.size());
  EXPECT_EQ(7u, ev[0].b);
  EXPECT_EQ(0u, e->groupcall.participants->count());
}

TEST_F(GroupCallTest, DataTextsAreReportedWithTheirLineEnd) {
  start();
  const uint64_t sub = subscribe(kBob, 5, 0);
  listener.forget();
  // A text that ends in neither a NUL nor a newline gets "\r\n" appended; the other two forms are
  // reported unchanged. Types 1 to 3 map to GROUPCALL_CODE_DATA_FIRST + type - 1, while type 7
  // falls outside that range and is reported under the operation's own code.
  struct Case {
    const char* text;
    uint32_t len;  // bytes of the item
    const char* reported;
    uint16_t type;
    int32_t code;
  } cases[] = {
      {"abc", 3, "abc\r\n", 1, GROUPCALL_CODE_DATA_FIRST},
      {"abc", 4, "abc", 2, GROUPCALL_CODE_DATA_FIRST + 1},  // with its NUL
      {"ab\n", 3, "ab\n", 3, GROUPCALL_CODE_DATA_FIRST + 2},
      {"xyz", 3, "xyz\r\n", 7, GROUPCALL_OP_MEDIA_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported);
    listener.forget();
    SfuData data{};
    data.type = c.type;
    data.text = c.text;
    data.text_len = c.len;
    data.value6 = 66;
    SfuMediaParams m{};
    m.width = 320;
    m.height = 240;
    m.value5 = 55;
    m.value13 = 13;
    Pdu p;
    p.header.operation = GROUPCALL_OP_MEDIA_DATA;
    p.header.id = sub;
    p.media = &m;
    p.data = &data;
    const Bytes pdu = gc::encode(p);
    Bytes copy = pdu;  // the buffer handed over must stay as it was
    receive(copy, kSystem, 0, sub);
    EXPECT_EQ(pdu, copy);
    std::vector<Event> ev = listener.group_events();
    ASSERT_EQ(1u, ev.size());
    EXPECT_EQ(c.code, ev[0].code);
    EXPECT_EQ(kBob, ev[0].a);
    EXPECT_EQ(5u, ev[0].b);
    EXPECT_EQ(0u, ev[0].c);
    // The media size is reported packed, in the same form the calls take it: width low, height
    // high.
    EXPECT_EQ(320u | 240u << 16, ev[0].d);
    EXPECT_EQ(55u, ev[0].e);
    EXPECT_EQ(13u, ev[0].f);
    EXPECT_EQ(c.reported, ev[0].text);
    // value6 is 66 in all four PDUs, yet it reaches the listener with type 3 alone.
    EXPECT_EQ(c.type == 3 ? 66u : 0u, ev[0].h);
  }
}

TEST_F(GroupCallTest, MediaDataSentCarriesTextsWithTheirNul) {
  start();
  const uint64_t own = publish(7);
  e->forget();
  ASSERT_EQ(0, e->groupcall_send_media_data(0, 7, 320 | 240 << 16, 1, "abc", nullptr, 0));
  ASSERT_EQ(0, e->groupcall_send_media_data(0, 7, 0, 3, "ab", "cd", 9));
  // Stream 8 was never published, so there is no entry whose id the PDU could carry.
  EXPECT_EQ(-1, e->groupcall_send_media_data(0, 8, 0, 1, "abc", nullptr, 0));
  std::vector<gc::Sent> sent = e->all_sent();
  ASSERT_EQ(2u, sent.size());
  gc::Decoded d = sent[0].decoded();
  EXPECT_EQ(own, sent[0].p.refid);
  EXPECT_EQ(GROUPCALL_OP_MEDIA_DATA, d.pdu.operation);
  EXPECT_EQ(own, d.pdu.id);
  ASSERT_EQ(1, d.pdu.participant_count);  // the own record
  EXPECT_EQ(kOwn, d.records[0].uid);
  EXPECT_TRUE(d.pdu.media.present);
  EXPECT_EQ(320u, d.pdu.media.width);
  // The explicit length 4 makes the expected string include the NUL; comparing with plain "abc"
  // would fail on the length.
  EXPECT_EQ(std::string("abc", 4), std::string(d.pdu.data.text, d.pdu.data.text_len));
  d = sent[1].decoded();
  EXPECT_FALSE(d.pdu.media.present);  // type 3 has none
  EXPECT_EQ(9, d.pdu.data.value6);
  EXPECT_EQ(std::string("cd", 3), std::string(d.pdu.data.text2, d.pdu.data.text2_len));
}

TEST_F(GroupCallTest, ApplicationMessagesAndRoomTexts) {
  start();
  // Two pairs, (11, 12) and (21, 22); the count passed with them is in pairs, not in numbers.
  const uint32_t pairs[] = {11, 12, 21, 22};
  e->groupcall_send_message(99, 1, 2, 3, 4, pairs, 2);                         // below 100: nothing
  e->groupcall_send_message(102, 1, 2, 3, 0x0000000500000007ull, nullptr, 0);  // 102 without a pair
  EXPECT_TRUE(e->all_sent().empty());
  // The 64-bit argument splits into 5 (high half) and 7 (low half), and the code decides its use.
  // Code 102 sends one pair, (11, 5), its second number replaced by the high half, and value18
  // stays 0. Code 103 sends the pair (11, 12) as given with value18 = 7. Code 110 sends both
  // pairs.
  e->groupcall_send_message(102, 1, 2, 3, 0x0000000500000007ull, pairs, 2);
  e->groupcall_send_message(103, 1, 2, 3, 0x0000000500000007ull, pairs, 2);
  // 0x10002 does not fit in 16 bits and arrives as value10 = 2, its low half.
  e->groupcall_send_message(110, 1, 0x10002, 3, 0x0000000500000007ull, pairs, 2);
  ASSERT_EQ(0, e->groupcall_send_text(4, 5, "hello"));
  std::vector<gc::Sent> sent = e->all_sent();
  ASSERT_EQ(4u, sent.size());
  gc::Decoded d = sent[0].decoded();
  EXPECT_EQ(102, d.pdu.operation);
  ASSERT_EQ(1u, d.pdu.app.pair_count);
  EXPECT_EQ(11u, d.pairs[0].first);
  EXPECT_EQ(5u, d.pairs[0].second);  // the high half of d
  EXPECT_EQ(0u, d.pdu.app.value18);
  EXPECT_EQ(5u, d.pdu.app.value19);
  EXPECT_EQ(kConf, d.pdu.app.gid);
  d = sent[1].decoded();
  ASSERT_EQ(1u, d.pdu.app.pair_count);
  EXPECT_EQ(12u, d.pairs[0].second);
  EXPECT_EQ(7u, d.pdu.app.value18);
  d = sent[2].decoded();
  ASSERT_EQ(2u, d.pdu.app.pair_count);
  EXPECT_EQ(22u, d.pairs[1].second);
  EXPECT_EQ(1u, d.pdu.app.value6);
  EXPECT_EQ(2, d.pdu.app.value10);
  EXPECT_EQ(3, d.pdu.app.value11);
  d = sent[3].decoded();
  EXPECT_EQ(GROUPCALL_OP_TEXT, d.pdu.operation);
  EXPECT_EQ(4u, d.pdu.text.value4);
  EXPECT_EQ(5u, d.pdu.text.value5);
  EXPECT_STREQ("hello", d.pdu.text.text);

  // Received: a member's application message of the conference is reported;
  // one of another conference or with the own uid as sender is not.
  SfuAppMessage app{};
  app.gid = kConf;
  app.sender_uid = kBob;
  app.text = "ping";
  app.value6 = 6;
  app.value10 = 10;
  app.value11 = 11;
  app.value12 = 12;
  app.value13 = 13;
  Pdu p;
  p.header.operation = 120;
  p.app = &app;
  p.pairs = {{31, 32}};
  receive(gc::encode(p), kBob, kConf, 0);
  // p.app points at app, so encoding p again picks up this change. The message still comes with
  // group id kConf; it is the gid inside the PDU that rules it out.
  app.gid = kOther;
  receive(gc::encode(p), kBob, kConf, 0);
  app.gid = kConf;
  app.sender_uid = kOwn;
  receive(gc::encode(p), kBob, kConf, 0);
  std::vector<Event> ev = listener.with_code(120);
  ASSERT_EQ(1u, ev.size());
  // The event orders the fields differently from the PDU, so every input has its own number and a
  // swapped pair would show.
  EXPECT_EQ(31u, ev[0].a);
  EXPECT_EQ(32u, ev[0].b);
  EXPECT_EQ(10u, ev[0].c);
  EXPECT_EQ(12u, ev[0].d);
  EXPECT_EQ(11u, ev[0].e);
  EXPECT_EQ(kBob, ev[0].f);
  EXPECT_EQ(6u, ev[0].g);
  EXPECT_EQ("ping", ev[0].text);
  EXPECT_EQ(13u, ev[0].h);

  SfuText t{};
  t.value5 = 77;
  t.text = "hi all";
  Pdu text;
  text.header.operation = GROUPCALL_OP_TEXT;
  text.text = &t;
  // This text has no application part naming a sender, so the uid of the message itself is
  // reported.
  receive(gc::encode(text), kBob, kConf, 0);
  text.app = &app;  // bob names another sender (the own uid): dropped
  text.pairs = {{kOwn, 1}};
  receive(gc::encode(text), kBob, kConf, 0);
  ev = listener.with_code(GROUPCALL_OP_TEXT);
  ASSERT_EQ(1u, ev.size());
  EXPECT_EQ(kBob, ev[0].a);  // the member that sent it
  EXPECT_EQ(77u, ev[0].c);
  EXPECT_EQ("<null>", ev[0].text);
  EXPECT_EQ("hi all", ev[0].text2);
}

TEST_F(GroupCallTest, OnlyTheServiceChangesTheConferenceWithoutAGroupId) {
  start();
  const uint64_t own = publish(7);
  const uint64_t sub = subscribe(kBob, 5, 0);
  listener.forget();
  e->forget();
  // Bob, a member, forges the SFU's answer and a removal without a group id.
  Pdu forged;
  forged.header.operation = GROUPCALL_OP_PUBLISHED;
  forged.header.id = 0x999;
  // ACTIVE without ADD: a removal of the stream the test has subscribed to.
  forged.records.push_back(record(kBob, 5, SFU_PART_ACTIVE));
  receive(gc::encode(forged), kBob, 0, own);
  receive(gc::encode(forged), kBob, 0, sub);
  // With the conference's group id he can neither re-key nor remove, and
  // only his own records are taken.
  forged.records.push_back(record(kCarol, 3, kActiveAdd, 0, "carol"));
  forged.records.push_back(record(kBob, 4, kActiveAdd, 0, "bob"));
  // Three records go through one PDU: the removal of bob's stream 5, carol's stream 3, which is
  // not his to announce, and his own stream 4.
  receive(gc::encode(forged), kBob, kConf, sub);
  EXPECT_EQ(own, stream(0, 7)->id);
  // The removal took bob's participant record but not the subscription, which remains filed under
  // its id and its stream key.
  EXPECT_EQ(sub, stream(kBob, 5)->id);
  EXPECT_NE(nullptr, entry(own));
  EXPECT_EQ(nullptr, entry(0x999));
  EXPECT_EQ(nullptr, participant(kCarol, 3));
  ASSERT_NE(nullptr, participant(kBob, 4));
  EXPECT_EQ(nullptr, participant(kBob, 5));  // bob's own removal of his own record is his to make
  EXPECT_TRUE(e->all_sent().empty());
  // Events of kind "part" are allowed here, since bob's own records were taken; a "call" event
  // would mean that a stream entry was changed.
  for (const Event& ev : listener.group_events()) EXPECT_NE("call", ev.kind);
}

TEST_F(GroupCallTest, SfuModeSendsGoAsServerMessages) {
  // No conference is started in this test: these sends depend on the server flag and not on a
  // joined group.
  SfuParticipant r = record(kBob, 5, SFU_PART_ACTIVE, 0, "bob");
  SfuInfo info{};
  info.flags = 0x10;
  info.value3 = 3;
  info.text = "info";
  const uint8_t raw[] = {1, 2, 3};
  EXPECT_EQ(-1, e->sfu_send_participant(&r, SFU_PART_MODE_ADD));
  EXPECT_EQ(-1, e->sfu_send_info(&info, 1));
  EXPECT_EQ(-1, e->sfu_send(kConf, raw, sizeof raw));
  EXPECT_TRUE(e->all_sent().empty());

  // Bit 16 is what opens these operations; the same calls returned -1 just before.
  e->server_flags |= 1u << 16;
  ASSERT_EQ(1, e->get_server_flag_16());
  EXPECT_EQ(0, e->sfu_send_participant(&r, SFU_PART_MODE_ADD));
  EXPECT_EQ(0, e->sfu_send_info(&info, 1));
  EXPECT_EQ(0, e->sfu_send_info(&info, 0));
  EXPECT_EQ(0x10u, info.flags);  // the caller's record stays as it was
  std::vector<gc::Sent> sent = e->all_sent();
  ASSERT_EQ(3u, sent.size());
  for (const gc::Sent& s : sent) {
    // The system uid kSystem, written as text.
    EXPECT_EQ("1", s.to);
    EXPECT_EQ(0u, s.p.groupid);
    EXPECT_EQ(0, s.p.channel);
    EXPECT_EQ(20, s.p.type);
    EXPECT_EQ((int32_t)0xffffffffu, s.p.expiry);
    EXPECT_EQ((uint64_t)MSG_FLAG_SYSTEM, s.p.flags);
  }
  gc::Decoded d = sent[0].decoded();
  EXPECT_EQ(GROUPCALL_OP_PARTICIPANT, d.pdu.operation);
  ASSERT_EQ(1, d.pdu.participant_count);
  EXPECT_EQ(kBob, d.records[0].uid);
  // The caller's record had ACTIVE alone; the mode argument contributed ADD.
  EXPECT_EQ((uint32_t)(SFU_PART_ACTIVE | SFU_PART_ADD), d.records[0].flags);
  d = sent[1].decoded();
  EXPECT_EQ(GROUPCALL_OP_INFO, d.pdu.operation);
  // The second argument of sfu_send_info picks the bit added to the flags: 0x10 | 1 = 0x11 for 1,
  // and 0x10 | 2 = 0x12 for 0. The bit goes into a copy, as the check on info.flags shows.
  EXPECT_EQ(0x11u, d.pdu.info.flags);
  EXPECT_STREQ("info", d.pdu.info.text);
  EXPECT_EQ(0x12u, sent[2].decoded().pdu.info.flags);
}

TEST_F(GroupCallTest, EntriesAreNeverFiledTwiceNorReKeyedOntoAnotherEntry) {
  start();
  const uint64_t own = publish(7);
  const uint64_t sub = subscribe(kBob, 5, 0);
  EXPECT_EQ(-1, e->groupcall_call(kBob, 5, 6, 0, 0));           // subscribed already
  EXPECT_EQ(-1, e->groupcall_call(0, 7, 6, 0, 0));              // published already
  // Accepting either of the first two ids would put the own stream under a key that bob's entry
  // occupies, and lookups for his subscription would then find the wrong stream.
  answer(own, sub, GROUPCALL_AUDIO);                            // the other entry's id
  answer(own, groupcall_stream_key(kBob, 5), GROUPCALL_AUDIO);  // its stream key
  answer(own, 0, GROUPCALL_AUDIO);                              // no id at all
  EXPECT_EQ(own, stream(0, 7)->id);
  EXPECT_EQ(stream(0, 7), entry(own));
  EXPECT_EQ(stream(kBob, 5), entry(sub));
  // Two entries under two keys each; a refused answer must neither drop a key nor leave an extra
  // one.
  EXPECT_EQ(4u, e->groupcall.streams->count());
}

TEST_F(GroupCallTest, ParticipantRecordsNeverReMapAPeer) {
  start();
  Pdu p;
  p.header.operation = GROUPCALL_OP_ROOM;
  p.records.push_back(record(kBob, 1, kActiveAdd, 1, "bob"));
  from_sfu(p, 0);
  PeerEntry* bob = get_peer(e, "bob", 0);
  ASSERT_NE(nullptr, bob);
  EXPECT_EQ(kBob, peer_uid(bob));
  // Three conflicts in one PDU: bob's uid under a new name, a new uid under bob's name, and the
  // engine's own uid.
  p.records = {record(kBob, 2, kActiveAdd, 1, "mallory"), record(kCarol, 3, kActiveAdd, 1, "bob"),
               record(kOwn, 4, SFU_PART_ACTIVE | SFU_PART_ADD, 1, "me")};
  // Without this target the record would be dropped for carrying the own uid, and the test would
  // not reach the peer question.
  p.records[2].target_uid = kOwn;  // addressed to this engine: reported, never a peer
  from_sfu(p, 0);
  // One event from the first PDU and three from the second: the conflicting records are still
  // reported, they just leave the peer tables alone.
  EXPECT_EQ(4u, listener.group_events().size());
  EXPECT_EQ(nullptr, get_peer(e, "mallory", 0));
  EXPECT_EQ(nullptr, get_peer(e, "me", 0));
  EXPECT_EQ(bob, get_peer(e, "bob", 0));
  EXPECT_EQ(kBob, peer_uid(bob));
  // Both directions are checked, name to peer and uid to peer, because a re-mapping could damage
  // one table and leave the other intact.
  EXPECT_EQ(bob, e->peers_by_uid.get(kBob));
  EXPECT_EQ(nullptr, e->peers_by_uid.get(kCarol));
}

}  // namespace
