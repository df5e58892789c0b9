// Deletion between storage-backed engines of two accounts and a linked
// device, through the loopback service: recalls of own messages (517) from
// a peer and a group, the notice to the account's other device (27, copied
// to it by the service as 14), the edit window, and conversations deleted
// on both devices.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app_pair_fixture.h"
#include "runtime/clock.h"
#include "store/contact_flags.h"
#include "store/control.h"
#include "store/linked_sync.h"
#include "store/message_rows.h"
#include "support/store_now.h"

using store_test::AppPairTest;
using store_test::PairSide;
using store_test::RawDb;

namespace {

constexpr uint32_t kServerFlagSync = 1u << 12;
constexpr uint32_t kAlice2 = 1003;  // alice's second device
constexpr uint32_t kGroup = 4242;   // alice and bob

MessageParams blank() {
  MessageParams p;
  memset(&p, 0, sizeof p);
  return p;
}

std::string quoted(uint64_t id) { return "'" + std::to_string(id) + "'"; }

class DeletionPair : public AppPairTest {
 protected:
  void TearDown() override {
    stop(&alice2);
    AppPairTest::TearDown();
  }
  // alice, her second device and bob online; alice and bob in kGroup.
  bool start() {
    return start_service([](TestServiceConfig* c) { c->server_flags = kServerFlagSync; }) &&
           test_service_add_user(&service, kAlice2, "alice2", &alice2.token) == 0 &&
           test_service_link_device(&service, kAlice2, kAlice) == 0 &&
           test_service_add_group(&service, kGroup, {kAlice, kBob}) == 0 && both_up() && up(&alice2, kAlice2, "alice2");
  }
  // A text to address, or to the group gid; its id. Each message gets a
  // time of its own: later than the clock read once the one before was
  // given its time.
  uint32_t send(PairSide* from, const char* to, uint32_t gid, const std::string& text) {
    EXPECT_TRUE(wait_for([&] { return from->app->now_ms() > last_ms; }));
    MessageParams p = blank();
    p.id = from->app->new_message_id();
    p.groupid = gid;
    p.expiry = 3600;
    EXPECT_EQ(0, from->app->message(&p, to, text.data(), (int32_t)text.size()));
    last_ms = from->app->now_ms();
    return (uint32_t)p.id;
  }
  int64_t count(PairSide* s, const std::string& where) {
    return number(s, "select count(*) from messages where " + where);
  }
  // Waits until every id is stored at the side.
  bool stored(PairSide* s, const std::vector<uint64_t>& ids) {
    std::string list;
    for (uint64_t id : ids) list += (list.empty() ? "" : ",") + quoted(id);
    return wait_for([&] { return count(s, "mid in (" + list + ")") == (int64_t)ids.size(); }, 30000);
  }
  // "blanked", "kept" or "gone" for the row of id.
  std::string state(PairSide* s, uint64_t id) {
    std::vector<std::string> r = rows(s, "select (flag & " + std::to_string(MSG_FLAG_BLANKED) +
                                             ") != 0 and message=' - ' from messages where "
                                             "mid=" +
                                             quoted(id));
    if (r.empty()) return "gone";
    return r[0] == "1" ? "blanked" : "kept";
  }
  bool states(PairSide* s, const std::vector<uint64_t>& ids, const std::string& want) {
    return wait_for(
        [&] {
          for (uint64_t id : ids)
            if (state(s, id) != want) return false;
          return true;
        },
        30000);
  }
  // The records of a type alice sent.
  std::vector<TsRecord> from_alice(uint16_t type) {
    std::vector<TsRecord> out;
    for (const TsRecord& r : test_service_records(&service))
      if (r.from_uid == kAlice && r.msg.type == type) out.push_back(r);
    return out;
  }
  // A text from one side to the other, stored by the receiver: what the
  // sender sent before it has reached the service and been handled.
  void barrier(PairSide* from, PairSide* to) {
    const uint32_t id = send(from, to->address.c_str(), 0, "barrier");
    ASSERT_TRUE(stored(to, {(uint64_t)from->uid << 32 | id}));
  }
  static std::vector<uint8_t> ids32(const std::vector<uint32_t>& ids) {
    std::vector<uint8_t> out(ids.size() * 4);
    memcpy(out.data(), ids.data(), out.size());
    return out;
  }
  static std::vector<uint8_t> ids64(const std::vector<uint64_t>& ids) {
    std::vector<uint8_t> out(ids.size() * 8);
    memcpy(out.data(), ids.data(), out.size());
    return out;
  }

  PairSide alice2;
  uint64_t last_ms = 0;
};

uint64_t at_peer(uint32_t uid, uint32_t id) { return (uint64_t)uid << 32 | id; }

// One list blanks a message of bob's, an own message older than the edit
// window, three own messages to bob, a failed one and two to the group:
// bob is asked once for the three and the group once for its two; the old
// one is blanked here only; the failed one is deleted. Bob blanks the read
// three and removes the two unread group messages. Alice's other device
// hears of every id (27) and blanks them too.
TEST_F(DeletionPair, RecallAsksEachConversationOnceAndTellsTheOtherDevice) {
  ASSERT_TRUE(start());
  const uint64_t from_bob = at_peer(kBob, send(&bob, "alice", 0, "hi alice"));
  ASSERT_TRUE(stored(&alice, {from_bob}));
  ASSERT_TRUE(stored(&alice2, {from_bob}));
  ASSERT_EQ(60, alice.app->set_edit_limits(60, -1));
  const uint32_t old = send(&alice, "bob", 0, "old");
  ASSERT_TRUE(stored(&bob, {at_peer(kAlice, old)}));
  ASSERT_TRUE(stored(&alice2, {old}));
  ASSERT_TRUE(wait_answered({alice.app, alice2.app, bob.app}));
  engine_clock_advance(61 * kClockSecond);  // old is past alice's window

  std::vector<uint32_t> to_bob, to_group;
  for (const char* text : {"a1", "a2", "a3"}) to_bob.push_back(send(&alice, "bob", 0, text));
  for (const char* text : {"g1", "g2"}) to_group.push_back(send(&alice, nullptr, kGroup, text));
  std::vector<uint64_t> at_bob, own;
  for (uint32_t id : to_bob) at_bob.push_back(at_peer(kAlice, id));
  for (uint32_t id : to_group) at_bob.push_back(at_peer(kAlice, id));
  for (uint32_t id : to_bob) own.push_back(id);
  for (uint32_t id : to_group) own.push_back(id);
  ASSERT_TRUE(stored(&bob, at_bob));
  ASSERT_TRUE(stored(&alice2, own));
  MessageParams failed = blank();
  failed.id = alice.app->new_message_id();
  failed.status = MSG_STATUS_UNDELIVERABLE;
  failed.when = alice.app->now_ms();
  failed.expiry = 3600;
  ASSERT_EQ(0, saveMessage(store_now(alice.app), &failed, "bob", "failed", 6));
  ASSERT_EQ(4, bob.app->mark_conversation_read("alice", 0, 0));
  test_service_clear(&service);

  const std::vector<uint64_t> list = {from_bob,  old, to_bob[0],   to_bob[1],  to_bob[2],
                                      failed.id, 0,   to_group[0], to_group[1]};
  ASSERT_EQ(0, alice.app->delete_message_list(list.data(), (int32_t)list.size(), 1, 1));
  EXPECT_TRUE(states(&alice, {from_bob, old, to_bob[0], to_bob[1], to_bob[2], to_group[0], to_group[1]}, "blanked"));
  EXPECT_EQ("gone", state(&alice, failed.id));

  EXPECT_TRUE(states(&bob, {at_bob[0], at_bob[1], at_bob[2]}, "blanked"));  // read: markers stay
  EXPECT_TRUE(states(&bob, {at_bob[3], at_bob[4]}, "gone"));                // unread: removed
  barrier(&alice, &bob);
  EXPECT_EQ("kept", state(&bob, at_peer(kAlice, old)));
  std::vector<TsRecord> asked = from_alice(CTRL_REMOTE_OPS);
  ASSERT_EQ(2u, asked.size());
  EXPECT_TRUE(asked[0].msg.address == "bob" || asked[0].msg.uid == kBob) << asked[0].msg.address;
  EXPECT_EQ(0u, asked[0].msg.groupid);
  EXPECT_EQ(REMOTE_OP_BLANK, asked[0].msg.ackid);
  EXPECT_EQ(ids32(to_bob), asked[0].msg.data);
  EXPECT_EQ(kGroup, asked[1].msg.groupid);
  EXPECT_EQ(REMOTE_OP_BLANK, asked[1].msg.ackid);
  EXPECT_EQ(ids32(to_group), asked[1].msg.data);

  std::vector<TsRecord> told = from_alice(CTRL_DELETE_SYNC);
  ASSERT_EQ(1u, told.size());
  EXPECT_EQ("1", told[0].msg.address);
  EXPECT_EQ(LINKED_DELETE_KEEP, told[0].msg.ackid);
  EXPECT_EQ(ids64(list), told[0].msg.data);
  EXPECT_TRUE(states(&alice2, {from_bob, old, to_bob[0], to_bob[1], to_bob[2], to_group[0], to_group[1]}, "blanked"));
}

// A window of 0: alice recalls nothing (her message is blanked at home
// only), and bob refuses alice's request to blank hers.
TEST_F(DeletionPair, AWindowOfZeroRecallsNothingAndRefusesPeers) {
  ASSERT_TRUE(start());
  const uint32_t mine = send(&alice, "bob", 0, "stays at bob");
  const uint32_t asked = send(&alice, "bob", 0, "bob refuses");
  ASSERT_TRUE(stored(&bob, {at_peer(kAlice, mine), at_peer(kAlice, asked)}));
  ASSERT_EQ(0, alice.app->set_edit_limits(0, -1));
  const uint64_t list[] = {mine};
  ASSERT_EQ(0, alice.app->delete_message_list(list, 1, 1, 1));
  EXPECT_EQ("blanked", state(&alice, mine));

  ASSERT_EQ(0, bob.app->set_edit_limits(0, -1));
  bob.app->mark_conversation_read("alice", 0, 0);  // read messages would be blanked, not removed
  ASSERT_EQ(0, send_delete_request(alice.app, &asked, 1, "bob", 0, 1));
  barrier(&alice, &bob);
  EXPECT_EQ(1u, from_alice(CTRL_REMOTE_OPS).size());  // only the direct request
  EXPECT_EQ("kept", state(&bob, at_peer(kAlice, mine)));
  EXPECT_EQ("kept", state(&bob, at_peer(kAlice, asked)));
}

// A message by id, the group up to a time (the other device keeps the
// newer message), then the group without a time: alice has left it, so
// with its last message its contact row goes too, on both devices. Bob's
// copy of the group stays.
TEST_F(DeletionPair, ConversationsAreDeletedOnBothDevices) {
  ASSERT_TRUE(start());
  const uint32_t single = send(&alice, "bob", 0, "single");
  std::vector<uint32_t> group;
  for (const char* text : {"x1", "x2", "x3"}) group.push_back(send(&alice, nullptr, kGroup, text));
  std::vector<uint64_t> copies = {single, group[0], group[1], group[2]};
  ASSERT_TRUE(stored(&alice2, copies));
  ASSERT_TRUE(stored(&bob, {at_peer(kAlice, group[0]), at_peer(kAlice, group[1]), at_peer(kAlice, group[2])}));
  const std::string in_group = "gid=" + std::to_string(kGroup);

  EXPECT_EQ(1, alice.app->delete_conversation(single, nullptr, 0, 0));
  EXPECT_TRUE(states(&alice2, {single}, "gone"));

  const uint64_t up_to = (uint64_t)number(&alice, "select ts from messages where mid=" + quoted(group[1]));
  EXPECT_EQ(2, alice.app->delete_conversation(0, nullptr, kGroup, up_to));
  EXPECT_TRUE(states(&alice2, {group[0], group[1]}, "gone"));
  EXPECT_EQ("kept", state(&alice2, group[2]));

  for (PairSide* s : {&alice, &alice2}) {
    RawDb raw(s->db);
    sqlite3_busy_timeout(raw.db(), 10000);
    if (raw.number("select count(*) from contacts where " + in_group) == 0)
      raw.exec("insert into contacts (uid, gid, address, flag) values (0, " + std::to_string(kGroup) + ", '', 0)");
    raw.exec("update contacts set flag=flag|" + std::to_string(CONTACT_FLAG_LEFT) + " where " + in_group);
  }
  EXPECT_EQ(1, alice.app->delete_conversation(0, nullptr, kGroup, 0));
  EXPECT_EQ(0, count(&alice, in_group));
  EXPECT_EQ(0, number(&alice, "select count(*) from contacts where " + in_group));
  EXPECT_TRUE(wait_for([&] { return number(&alice2, "select count(*) from contacts where " + in_group) == 0; }, 30000));
  EXPECT_EQ(0, count(&alice2, in_group));
  barrier(&alice, &bob);
  EXPECT_EQ(3, count(&bob, in_group));
}

}  // namespace
