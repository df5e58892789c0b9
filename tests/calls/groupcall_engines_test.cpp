// Group calls between engines through the loopback service, without an
// SFU: application messages and room texts between members, PDUs that the
// service sends as the system sender, and what a member's forged PDUs
// cannot do to another engine's conference.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calls/groupcall_fixture.h"
#include "runtime/clock.h"
#include "runtime/maps.h"
#include "support/test_service.h"

namespace {

using gc::Bytes;
using gc::Event;
using gc::Pdu;
using gc::record;

constexpr uint32_t kConf = 500;
constexpr uint32_t kSystem = 1;  // the service's system uid (TestServiceConfig::system_uid)

class GroupCallEnginesTest : public ::testing::Test {
 public:
  void SetUp() override {
    engine_clock_manual(1000000000);
    ASSERT_TRUE(net.start());
    ASSERT_TRUE(alice.make(&net, 1001, "alice"));
    ASSERT_TRUE(bob.make(&net, 1002, "bob"));
    ASSERT_TRUE(carol.make(&net, 1003, "carol"));
    ASSERT_EQ(0, test_service_add_group(&net.service, kConf, {1001, 1002, 1003}));
    for (qf::Peer* p : {&alice, &bob, &carol}) ASSERT_TRUE(p->online());
    alice.e->add_listener(0, &a, 1);
    bob.e->add_listener(0, &b, 1);
    carol.e->add_listener(0, &c, 1);
  }
  void TearDown() override {
    for (qf::Peer* p : {&alice, &bob, &carol}) p->e->groupcall_leave(0);
    engine_clock_system();
  }

  static bool wait_code(gc::Collector* l, int32_t code, size_t n) {
    return qf::wait_until([&] { return l->with_code(code).size() >= n; }, 20000);
  }
  // The group-call PDUs the service took from uid, decoded.
  std::vector<gc::Decoded> sent_by(uint32_t uid) {
    std::vector<gc::Decoded> out;
    for (const TsRecord& r : test_service_records(&net.service))
      if (r.from_uid == uid && r.msg.channel == 144) out.emplace_back(r.msg.data);
    return out;
  }
  // A PDU the service pushes to uid as the system sender.
  int push_from_service(uint32_t to, const Bytes& pdu, uint32_t gid, uint64_t refid) {
    TsMessage m;
    m.uid = kSystem;
    m.address = "1";
    m.id = ++next_id;
    m.channel = 144;
    m.type = 21;
    m.groupid = gid;
    m.refid = refid;
    m.expiry = 5;
    m.data = pdu;
    return test_service_push(&net.service, to, {m}, TS_SENDER_UID_ADDRESS);
  }
  // A PDU a member sends with the engine's message operation: to the group,
  // or to one peer without a group id.
  int member_send(qf::Peer* from, const Bytes& pdu, const char* to, uint64_t refid) {
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.id = from->e->new_message_id();
    p.groupid = to ? 0 : kConf;
    p.channel = 144;
    p.type = 21;
    p.refid = refid;
    p.expiry = 5;
    p.flags = MSG_FLAG_SYSTEM | MSG_FLAG_SYSTEM_QUEUED;
    return from->e->message(&p, to, pdu.data(), (int32_t)pdu.size());
  }
  GroupCallEntry* entry(qf::Peer* p, uint64_t key) {
    return static_cast<GroupCallEntry*>(p->e->groupcall.streams->get(key));
  }

  gc::Collector a, b, c;  // outlive the engines, which stop first
  qf::Network net;
  qf::Peer alice, bob, carol;
  uint64_t next_id = 100;
};

TEST_F(GroupCallEnginesTest, ApplicationMessagesAndRoomTextsReachTheOtherMembers) {
  ASSERT_EQ(0, alice.e->groupcall_start(kConf));
  ASSERT_EQ(0, bob.e->groupcall_start(kConf));  // carol stays out of the conference
  const uint32_t pairs[] = {11, 12, 21, 22};
  alice.e->groupcall_send_message(110, 6, 10, 11, 0x0000000900000008ull, pairs, 2);
  alice.e->groupcall_send_message(102, 6, 10, 11, 0x0000000900000008ull, pairs, 2);
  alice.e->groupcall_send_message(103, 6, 10, 11, 0x0000000900000008ull, pairs, 2);
  ASSERT_EQ(0, alice.e->groupcall_send_text(4, 5, "hello room"));
  ASSERT_EQ(0, bob.e->groupcall_send_text(4, 7, "hi alice"));
  ASSERT_TRUE(wait_code(&b, GROUPCALL_OP_TEXT, 1));
  ASSERT_TRUE(wait_code(&a, GROUPCALL_OP_TEXT, 1));

  std::vector<Event> ev = b.with_code(110);
  ASSERT_EQ(1u, ev.size());
  EXPECT_EQ(11u, ev[0].a);  // the first pair
  EXPECT_EQ(12u, ev[0].b);
  EXPECT_EQ(10u, ev[0].c);
  EXPECT_EQ(11u, ev[0].e);
  EXPECT_EQ(6u, ev[0].g);
  ev = b.with_code(102);
  ASSERT_EQ(1u, ev.size());
  EXPECT_EQ(11u, ev[0].a);
  EXPECT_EQ(9u, ev[0].b);  // the high half of d
  ev = b.with_code(103);
  ASSERT_EQ(1u, ev.size());
  EXPECT_EQ(12u, ev[0].b);
  ev = b.with_code(GROUPCALL_OP_TEXT);
  ASSERT_EQ(1u, ev.size());
  EXPECT_EQ("hello room", ev[0].text2);
  EXPECT_EQ(5u, ev[0].c);
  ev = a.with_code(GROUPCALL_OP_TEXT);
  ASSERT_EQ(1u, ev.size());
  EXPECT_EQ("hi alice", ev[0].text2);
  EXPECT_EQ(7u, ev[0].c);
  EXPECT_TRUE(a.with_code(110).empty());  // nothing comes back to the sender
  // Carol received all of it outside a conference: nothing is reported. A
  // plain message sent after it marks the end.
  MessageParams plain = qf::plain_message(alice.e->new_message_id());
  ASSERT_EQ(0, alice.e->message(&plain, "carol", "end", 3));
  ASSERT_TRUE(qf::wait_until(
      [&] {
        std::lock_guard<std::mutex> g(c.mu);
        return !c.messages.empty();
      },
      20000));
  EXPECT_TRUE(c.group_events().empty());
  // What went out: each PDU once, to the group, none of them an SFU-mode send.
  std::vector<gc::Decoded> out = sent_by(1001);
  ASSERT_EQ(5u, out.size());  // join, three messages, the text
  EXPECT_EQ(GROUPCALL_OP_ROOM, out[0].pdu.operation);
}

TEST_F(GroupCallEnginesTest, ServicePdusReKeyAndPingWhileAMembersForgeriesChangeNothing) {
  ASSERT_EQ(0, alice.e->groupcall_start(kConf));
  ASSERT_EQ(0, bob.e->groupcall_start(kConf));
  ASSERT_EQ(0, alice.e->groupcall_add_local_stream(7, 6));
  ASSERT_EQ(0, alice.e->groupcall_call(0, 7, 6, 0, 0));
  const uint64_t id = entry(&alice, groupcall_stream_key(0, 7))->id;

  // Bob forges the SFU's answer: to alice alone (no group id) and to the
  // group, with a removal of alice's stream; a room text marks the end.
  SfuMediaParams m{};
  m.flags = GROUPCALL_AUDIO | GROUPCALL_VIDEO;
  Pdu forged;
  forged.header.operation = GROUPCALL_OP_PUBLISHED;
  forged.header.id = 0x4242;
  forged.media = &m;
  forged.records.push_back(record(0, 0, SFU_PART_ACTIVE));
  forged.records.push_back(record(1001, 7, SFU_PART_ACTIVE));
  ASSERT_EQ(0, member_send(&bob, gc::encode(forged), "alice", id));
  ASSERT_EQ(0, member_send(&bob, gc::encode(forged), nullptr, id));
  ASSERT_EQ(0, bob.e->groupcall_send_text(0, 0, "marker"));
  ASSERT_TRUE(wait_code(&a, GROUPCALL_OP_TEXT, 1));
  GroupCallEntry* x = entry(&alice, groupcall_stream_key(0, 7));
  ASSERT_NE(nullptr, x);
  EXPECT_EQ(id, x->id);
  EXPECT_EQ(0u, x->allowed);
  EXPECT_EQ(nullptr, entry(&alice, 0x4242));
  EXPECT_TRUE(a.with_code(GROUPCALL_OP_PUBLISHED).empty());

  // The same answer from the service re-files the entry; its ping is echoed.
  forged.records.clear();
  ASSERT_EQ(0, push_from_service(1001, gc::encode(forged), 0, id));
  ASSERT_TRUE(wait_code(&a, GROUPCALL_OP_PUBLISHED, 1));
  EXPECT_EQ(nullptr, entry(&alice, id));
  EXPECT_EQ(x, entry(&alice, 0x4242));
  EXPECT_EQ((uint32_t)(GROUPCALL_AUDIO | GROUPCALL_VIDEO), x->allowed);
  Pdu ping;
  ping.header.operation = GROUPCALL_OP_PING;
  ping.header.id = 0x4242;
  ASSERT_EQ(0, push_from_service(1001, gc::encode(ping), 0, 0x4242));
  ASSERT_TRUE(qf::wait_until(
      [&] {
        for (const gc::Decoded& d : sent_by(1001))
          if (d.pdu.operation == GROUPCALL_OP_PING && d.pdu.id == 0x4242) return true;
        return false;
      },
      20000));
}

}  // namespace
