// The acceptance check and the contact flags of one storage-backed engine,
// fed as the receive path feeds it: permission modes, the block of each
// kind on each side, code 518 from a contact, the sender check of the
// dispatcher, the small account codes, and the contact-row methods beneath.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../engine/quiet_listener.h"
#include "app_fixture.h"
#include "engine/peer_tables.h"
#include "engine/peers.h"
#include "engine/profile.h"
#include "store/contact_checks.h"
#include "store/contact_flags.h"
#include "store/contact_rows.h"
#include "store/control.h"
#include "store/message_rows.h"
#include "store/status_history.h"
#include "store/synced_store.h"
#include "store/uid_map.h"
#include "support/store_now.h"

using store_test::AppTest;
using store_test::kPeer;
using store_test::kPeerUid;
using store_test::peer_id;
using store_test::RawDb;

namespace {

class GroupRecorder : public QuietListener {
 public:
  int32_t on_group_profile(ProfileRecord* p) override {
    profiles.push_back(*p);
    return 0;
  }
  int32_t on_group_status(ProfileRecord* p) override {
    statuses.push_back(*p);
    return 0;
  }
  std::vector<ProfileRecord> profiles, statuses;
};

class ContactChecksTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    a->add_listener(0, &groups, 1);
    ASSERT_LE(0, addUser(store_now(a), kPeerUid, kPeer));
    bob = get_peer(a, kPeer, 1);
    ASSERT_NE(nullptr, bob);
  }
  // Bob's stored words; the mirrors are read again at the next check.
  void words(uint32_t sync, uint32_t contact) {
    Blob address = {0, (uint32_t)strlen(kPeer), (uint8_t*)kPeer};
    ASSERT_EQ(0, addContactsToSync(store_now(a), &address, 1, sync, 0xffffffffu, 0, 0));
    ASSERT_EQ(0, setContactFlagsByAddress(store_now(a), kPeer, contact, 0xffffffffu));
    __atomic_store_n(&bob->flags_time, 0, __ATOMIC_RELAXED);
  }
  int64_t stored_contact_flags() { return RawDb(db_path).number("select flag from contacts where address='bob'"); }
  // A control message as the engine hands it over from sender uid.
  MessageParams control(uint16_t code, uint32_t uid, uint64_t arg, uint64_t refid) {
    MessageParams p = received(0, a->now_ms());
    p.channel = CHANNEL_CONTROL;
    p.flags = MSG_FLAG_SYSTEM;
    p.type = code;
    p.uid = uid;
    p.ackid = arg;
    p.refid = refid;
    return p;
  }
  int32_t dispatch(MessageParams p, const char* peer, const std::string& body) {
    return in_store_call(a, [&] { return a->dispatch_system_message(&p, peer, body.data(), (int32_t)body.size()); });
  }

  GroupRecorder groups;
  PeerEntry* bob = nullptr;
};

// Who may write in each permission mode.
TEST_F(ContactChecksTest, PermissionModes) {
  struct Case {
    uint16_t mode;
    uint32_t sync;
    int with_params;
    uint32_t uid;  // 1: the system uid
    uint64_t flags;
    int32_t allowed;
    int own = 0;  // the account's own send (else a received record)
  };
  const Case cases[] = {
      {PERMIT_ANYONE, 0, 1, 0, 0, 1},
      {PERMIT_CLASS_B, SYNC_FLAG_CLASS_B, 1, 0, 0, 1},
      {PERMIT_CLASS_B, SYNC_FLAG_CLASS_A, 1, 0, 0, 0},
      {PERMIT_CLASS_A, SYNC_FLAG_CLASS_A, 1, 0, 0, 1},
      {PERMIT_CLASS_A, SYNC_FLAG_CLASS_B, 1, 0, 0, 0},
      {PERMIT_CLASS_C, SYNC_FLAG_CLASS_C, 1, 0, 0, 1},
      {PERMIT_CLASS_C, SYNC_FLAG_CLASS_A | SYNC_FLAG_CLASS_B, 1, 0, 0, 0},
      {PERMIT_CLASS_A, 0, 1, 1, 0, 1},
      {PERMIT_CLASS_A, 0, 1, 0, MSG_FLAG_SYSTEM, 1},
      {PERMIT_CLASS_A, 0, 1, 0, 0x1000, 0},     // passive: the sender's flag
      {PERMIT_CLASS_A, 0, 1, 0, 0x1000, 1, 1},  // passive, of an own send
      {PERMIT_CLASS_A, SYNC_FLAG_CLASS_A, 0, 0, 0, 1},
      {PERMIT_CLASS_A, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    words(c.sync, 0);
    a->state->contact_permission = c.mode;
    MessageParams p = received(peer_id(1), a->now_ms());
    p.uid = c.uid ? a->get_system_uid() : kPeerUid;
    p.flags = c.flags;
    if (c.own) p.status = MSG_STATUS_PENDING;
    EXPECT_EQ(c.allowed, in_store_call(a, [&] { return check_permission(a, c.with_params ? &p : nullptr, bob); }))
        << "mode " << c.mode << " sync " << c.sync << " uid " << c.uid << " flags " << c.flags;
  }
  // The receive path drops what the mode refuses.
  a->state->contact_permission = PERMIT_CLASS_A;
  words(SYNC_FLAG_CLASS_B, 0);
  MessageParams p = received(peer_id(2), a->now_ms());
  EXPECT_EQ(0, receive(&p, "refused"));
  EXPECT_EQ(0, rows_of(peer_id(2)));
  words(SYNC_FLAG_CLASS_A, 0);
  p = received(peer_id(3), a->now_ms());
  EXPECT_EQ(0, receive(&p, "allowed"));
  EXPECT_EQ(1, rows_of(peer_id(3)));
}

// check_sender over the blocks of both sides, channels and directions.
TEST_F(ContactChecksTest, SenderCheckTable) {
  struct Case {
    const char* name;
    uint32_t sync, contact;
    uint16_t channel;
    uint32_t gid;
    int32_t incoming;
    uint64_t flags;
    uint16_t type, status;
    int32_t answer;
    uint32_t contact_after;  // the stored contact flags afterwards
  };
  const uint16_t kRx = MSG_STATUS_RECEIVED;
  const Case cases[] = {
      {"own block, incoming text", SYNC_FLAG_BLOCK_MESSAGES, 0, 0, 0, 1, 0, 0, kRx, CHECK_BLOCKED, 0},
      {"own block, outgoing text", SYNC_FLAG_BLOCK_MESSAGES, 0, 0, 0, 0, 0, 0, 0, CHECK_BLOCKED, 0},
      {"own block, receipt", SYNC_FLAG_BLOCK_MESSAGES, 0, 129, 0, 1, 0, 0, kRx, CHECK_BLOCKED, 0},
      {"own block, channel 62", SYNC_FLAG_BLOCK_MESSAGES, 0, 62, 0, 1, 0, 0, kRx, CHECK_ACCEPT, 0},
      {"own block, a status", SYNC_FLAG_BLOCK_MESSAGES, 0, 0, 0, 1, 0, 0, MSG_STATUS_DELIVERED, CHECK_ACCEPT, 0},
      {"own block, code 518", SYNC_FLAG_BLOCK_MESSAGES, 0, 0, 0, 1, MSG_FLAG_SYSTEM, 518, kRx, CHECK_ACCEPT, 0},
      {"own call block, text", SYNC_FLAG_BLOCK_CALLS, 0, 0, 0, 1, 0, 0, kRx, CHECK_ACCEPT, 0},
      {"own call block, call", SYNC_FLAG_BLOCK_CALLS, 0, 128, 0, 1, 0, 0, kRx, CHECK_BLOCKED, 0},
      {"their block, outgoing", 0, CONTACT_FLAG_BLOCKS_MESSAGES, 0, 0, 0, 0, 0, 0, CHECK_HOLD,
       CONTACT_FLAG_BLOCKS_MESSAGES},
      {"their block, incoming lifts it", 0, CONTACT_FLAG_BLOCKS_MESSAGES | CONTACT_FLAG_BLOCKS_CALLS, 0, 0, 1, 0, 0,
       kRx, CHECK_ACCEPT, CONTACT_FLAG_BLOCKS_CALLS},
      {"their call block, outgoing call", 0, CONTACT_FLAG_BLOCKS_CALLS, 128, 0, 0, 0, 0, 0, CHECK_HOLD,
       CONTACT_FLAG_BLOCKS_CALLS},
      {"group block, incoming", SYNC_FLAG_BLOCK_GROUP, 0, 0, 77, 1, 0, 0, kRx, CHECK_BLOCKED, 0},
      {"group block, outgoing", SYNC_FLAG_BLOCK_GROUP, 0, 0, 77, 0, 0, 0, 0, CHECK_ACCEPT, 0},
  };
  for (const Case& c : cases) {
    words(c.sync, c.contact);
    MessageParams p = received(peer_id(9), a->now_ms());
    p.channel = c.channel;
    p.groupid = c.gid;
    p.flags = c.flags;
    p.type = c.type;
    p.status = c.status;
    p.peer = bob;
    EXPECT_EQ(c.answer, a->check_sender(&p, kPeer, c.incoming)) << c.name;
    EXPECT_EQ(c.contact_after, stored_contact_flags()) << c.name;
    EXPECT_EQ(c.contact_after, peer_contact_flags(bob)) << c.name;
  }
  // The system uid passes whatever is set.
  words(SYNC_FLAG_BLOCK_MESSAGES, 0);
  MessageParams p = received(peer_id(9), a->now_ms());
  p.uid = a->get_system_uid();
  EXPECT_EQ(CHECK_ACCEPT, a->check_sender(&p, kPeer, 1));
}

// Code 518 from bob: his block marks the row and the entry and turns the
// named own message back to sent; unblocking ignores refid; a refid that is
// no id of this account is refused after the flags were applied.
TEST_F(ContactChecksTest, ContactFlagsFromTheContact) {
  words(0, 0);
  MessageParams own = outgoing(41);
  own.status = MSG_STATUS_DELIVERED;
  ASSERT_EQ(0, a->add_message(&own, kPeer, "mine", 4));
  MessageParams other = outgoing(41);  // the same id in carol's conversation
  other.id = ((uint64_t)store_test::kOwnUid << 32) | 42;
  other.status = MSG_STATUS_DELIVERED;
  ASSERT_EQ(0, a->add_message(&other, "carol", "hers", 4));

  const uint64_t refid = ((uint64_t)store_test::kOwnUid << 32) | 41;
  EXPECT_EQ(0, in_store_call(a, [&] {
              return apply_contact_flags(a, kPeerUid, kPeer, refid, NOTICE_BLOCKS_MESSAGES | NOTICE_BLOCKS_CALLS);
            }));
  const uint32_t both = CONTACT_FLAG_BLOCKS_MESSAGES | CONTACT_FLAG_BLOCKS_CALLS;
  EXPECT_EQ(both, stored_contact_flags());
  EXPECT_EQ(both, peer_contact_flags(bob));
  EXPECT_EQ(MSG_STATUS_SENT, status_of(41));
  EXPECT_EQ(-1, in_store_call(a, [&] {
    return apply_contact_flags(a, kPeerUid, kPeer, (5ull << 32) | 41, NOTICE_BLOCKS_MESSAGES);
  }));
  EXPECT_EQ(CONTACT_FLAG_BLOCKS_MESSAGES, stored_contact_flags());
  // Only bob's conversation: carol's row with id 42 keeps its status.
  EXPECT_EQ(0, in_store_call(a, [&] {
              return apply_contact_flags(a, kPeerUid, kPeer, ((uint64_t)store_test::kOwnUid << 32) | 42,
                                         NOTICE_BLOCKS_MESSAGES);
            }));
  EXPECT_EQ(MSG_STATUS_DELIVERED, status_of(other.id));

  own = outgoing(43);
  own.status = MSG_STATUS_DELIVERED;
  ASSERT_EQ(0, a->add_message(&own, kPeer, "mine", 4));
  EXPECT_EQ(0, in_store_call(a, [&] {
              return apply_contact_flags(a, kPeerUid, kPeer, ((uint64_t)store_test::kOwnUid << 32) | 43, 0);
            }));
  EXPECT_EQ(0, stored_contact_flags());
  EXPECT_EQ(0u, peer_contact_flags(bob));
  EXPECT_EQ(MSG_STATUS_DELIVERED, status_of(43));

  // Bit 24: the entry learns it, the row does not.
  EXPECT_EQ(0, in_store_call(a, [&] {
              return apply_contact_flags(a, kPeerUid, kPeer, 0, NOTICE_BLOCKS_MESSAGES | NOTICE_NOT_STORED);
            }));
  EXPECT_EQ(0, stored_contact_flags());
  EXPECT_EQ(CONTACT_FLAG_BLOCKS_MESSAGES, peer_contact_flags(bob));
}

// Bit 25 asks to forget the sender: only when remote_ops allows it.
TEST_F(ContactChecksTest, ForgetMeNeedsTheRemoteOperation) {
  words(SYNC_FLAG_TO_SYNC, 0);
  MessageParams in = received(peer_id(5), a->now_ms());
  ASSERT_EQ(0, receive(&in, "hello"));
  ASSERT_EQ(1, rows_of(peer_id(5)));
  a->remote_ops = DBAPP_REMOTE_OPS & ~REMOTE_OP_FORGET;
  EXPECT_EQ(0, in_store_call(a, [&] { return apply_contact_flags(a, kPeerUid, kPeer, 0, NOTICE_FORGET_ME); }));
  EXPECT_EQ(SYNC_FLAG_TO_SYNC, getSyncedFlags(store_now(a), kPeer));
  EXPECT_EQ(1, rows_of(peer_id(5)));
  a->remote_ops = DBAPP_REMOTE_OPS;
  EXPECT_EQ(0, in_store_call(a, [&] { return apply_contact_flags(a, kPeerUid, kPeer, 0, NOTICE_FORGET_ME); }));
  EXPECT_EQ(SYNC_FLAG_TO_SYNC | SYNC_FLAG_DELETED, getSyncedFlags(store_now(a), kPeer));
  EXPECT_EQ(0, rows_of(peer_id(5)));
}

// The dispatcher's sender check at the engine's interface: account codes
// act from the system uid and from an own uid, not from a peer or a sender
// named by address only (uid 0); contact codes need a sender address.
TEST_F(ContactChecksTest, DispatcherSenderCheck) {
  struct Case {
    uint32_t uid;
    const char* peer;
    bool acts;
  };
  const Case cases[] = {
      {0xFFFFFFFFu, "1", true},                   // replaced by the system uid below
      {store_test::kOwnUid, "own device", true},  // another device of the account
      {kPeerUid, kPeer, false},
      {0, kPeer, false},
  };
  uint32_t n = 0;
  for (const Case& c : cases) {
    const uint32_t uid = c.uid == 0xFFFFFFFFu ? a->get_system_uid() : c.uid;
    const std::string address = "dave" + std::to_string(++n);
    EXPECT_EQ(0, dispatch(control(CTRL_SYNC_FLAGS, uid, SYNC_FLAG_CLASS_A, 0), c.peer, address));
    EXPECT_EQ(c.acts ? (int64_t)SYNC_FLAG_CLASS_A : -1, getSyncedFlags(store_now(a), address.c_str())) << c.uid;
    EXPECT_EQ(c.acts, get_peer(a, address.c_str(), 0) != nullptr) << c.uid;
  }
  // 518 without a sender address acts on no one.
  words(0, 0);
  EXPECT_EQ(0, dispatch(control(CTRL_CONTACT_FLAGS, kPeerUid, NOTICE_BLOCKS_MESSAGES, 0), "", " "));
  EXPECT_EQ(0u, peer_contact_flags(bob));
  EXPECT_EQ(0, dispatch(control(CTRL_CONTACT_FLAGS, kPeerUid, NOTICE_BLOCKS_MESSAGES, 0), kPeer, " "));
  EXPECT_EQ(CONTACT_FLAG_BLOCKS_MESSAGES, peer_contact_flags(bob));
}

// Codes 30, 45 and 46 from the service.
TEST_F(ContactChecksTest, GroupCodes) {
  const uint32_t sys = a->get_system_uid();
  // 30 with group 0 takes the group of the stored message; an unknown
  // message changes nothing.
  MessageParams own = outgoing(61);
  own.groupid = 900;
  own.status = MSG_STATUS_SENT;
  ASSERT_EQ(0, a->add_message(&own, "", "g", 1));
  EXPECT_EQ(0, dispatch(control(CTRL_GROUP_COUNT, sys, 5, 61), "1", " "));
  ASSERT_NE(nullptr, get_group(a, 900, 0));
  EXPECT_EQ(5u, get_group(a, 900, 0)->member_count);
  EXPECT_EQ(5, RawDb(db_path).number("select gmc from messages where mid='61'"));
  EXPECT_EQ(0, dispatch(control(CTRL_GROUP_COUNT, sys, 7, 99), "1", " "));
  EXPECT_EQ(5u, get_group(a, 900, 0)->member_count);

  // 45: an empty list still ends with a record whose tag 73 is 0.
  EXPECT_EQ(0, in_store_call(a, [&] { return process_group_list(a, nullptr, 0); }));
  ASSERT_EQ(1u, groups.profiles.size());
  EXPECT_EQ(0u, groups.profiles[0].group_id);
  groups.profiles.clear();
  std::vector<uint8_t> list;
  for (uint32_t gid : {901u, 902u}) {
    ProfileRecord r;
    memset(&r, 0, sizeof r);
    r.group_id = gid;
    r.request_arg = gid * 10;
    r.value73 = 3;
    std::vector<uint8_t> one((size_t)profile_encode_size(&r, nullptr, 0));
    int32_t len = profile_encode_full(one.data(), (uint32_t)one.size(), &r, 1, nullptr, 0, 0);
    ASSERT_GT(len, 0);
    list.insert(list.end(), one.begin(), one.begin() + len);
  }
  EXPECT_EQ(0, dispatch(control(CTRL_GROUP_LIST, sys, 0, 0), "1", std::string(list.begin(), list.end())));
  ASSERT_EQ(3u, groups.profiles.size());
  EXPECT_EQ(902u, groups.profiles[1].group_id);
  EXPECT_EQ(901u, groups.profiles[2].group_id);
  EXPECT_EQ(9010u, groups.profiles[2].request_arg);
  EXPECT_EQ(0u, groups.profiles[2].value73);

  // 46, status 1: no longer a member, held like a left group.
  RawDb(db_path).exec("insert into contacts (address, gid, uid, flag) values ('', 903, 0, 0)");
  ProfileRecord r;
  memset(&r, 0, sizeof r);
  r.group_id = 903;
  r.value128 = CONTROL_GROUP_STATUS_GONE;
  std::vector<uint8_t> body((size_t)profile_encode_size(&r, nullptr, 0));
  body.resize((size_t)profile_encode_full(body.data(), (uint32_t)body.size(), &r, 0, nullptr, 0, 0));
  EXPECT_EQ(0, in_store_call(a, [&] { return process_group_status(a, body.data(), (int32_t)body.size()); }));
  GroupEntry* g = get_group(a, 903, 0);
  ASSERT_NE(nullptr, g);
  EXPECT_EQ(MSG_STATUS_FORCED_B, g->forced_status);
  EXPECT_EQ(CONTACT_FLAG_NOT_MEMBER, peer_contact_flags(g));
  EXPECT_EQ(CONTACT_FLAG_NOT_MEMBER, RawDb(db_path).number("select flag from contacts where gid=903"));
  ASSERT_EQ(1u, groups.statuses.size());
  const uint8_t broken[] = {0x21, 0x00, 0x47};
  EXPECT_EQ(-1, in_store_call(a, [&] { return process_group_status(a, broken, sizeof broken); }));
  EXPECT_EQ(1u, groups.statuses.size());
}

// The contact-row methods: both words with rows in both tables, the
// contact flags alone with no synced row, quotes in addresses, conditions
// of deleteMessages.
TEST_F(ContactChecksTest, ContactRowMethods) {
  Blob address = {0, 3, (uint8_t*)"bob"};
  ASSERT_EQ(0, setContactFlagsByAddress(store_now(a), kPeer, CONTACT_FLAG_BLOCKS_MESSAGES, 0));
  ASSERT_EQ(0, getContactSyncFlags(store_now(a), &address, bob));
  EXPECT_EQ(CONTACT_FLAG_BLOCKS_MESSAGES, peer_contact_flags(bob));
  EXPECT_EQ(0u, bob->flags_time);  // no synced row: read again next time
  ASSERT_EQ(0, addContactsToSync(store_now(a), &address, 1, SYNC_FLAG_BLOCK_CALLS, 0xffffffffu, 0, 0));
  ASSERT_EQ(0, getContactSyncFlags(store_now(a), &address, bob));
  EXPECT_EQ(SYNC_FLAG_BLOCK_CALLS, peer_sync_flags(bob));
  EXPECT_GT(bob->flags_time, 0u);

  EXPECT_EQ(-1, setContactFlags(store_now(a), "  ", 0, 1, 0));
  EXPECT_EQ(-1, deleteContactData(store_now(a), nullptr, 0, CONTACT_DATA_PUBLIC));
  const char* quoted = "o'brien\" or 1=1 --";
  ASSERT_LE(0, addUser(store_now(a), 4000, quoted));
  EXPECT_EQ(0, setContactFlags(store_now(a), quoted, 0, 0x1000, 0));
  EXPECT_EQ(0x1000, RawDb(db_path).number("select flag from contacts where uid=4000"));
  EXPECT_EQ(CONTACT_FLAG_BLOCKS_MESSAGES, stored_contact_flags());
  EXPECT_EQ(0, deleteContactData(store_now(a), quoted, 0, CONTACT_DATA_ROW));
  EXPECT_EQ(0, RawDb(db_path).number("select count(*) from contacts where uid=4000"));
  EXPECT_EQ(1, RawDb(db_path).number("select count(*) from contacts where address='bob'"));

  for (uint32_t i = 1; i <= 3; i++) {
    MessageParams p = received(peer_id(i), a->now_ms());
    p.type = (uint16_t)i;
    ASSERT_EQ(0, receive(&p, "x"));
  }
  EXPECT_EQ(0, deleteMessages(store_now(a), -1, -1, "", 0, -1, 0));  // no condition: nothing
  EXPECT_EQ(0, deleteMessages(store_now(a), -1, -1, quoted, 0, -1, 0));
  EXPECT_EQ(1, deleteMessages(store_now(a), -1, 2, kPeer, 0, -1, 0));
  EXPECT_EQ(2, deleteMessages(store_now(a), 0, -1, kPeer, 0, MSG_STATUS_RECEIVED, 0));
  EXPECT_EQ(0, row_count());
}

}  // namespace
