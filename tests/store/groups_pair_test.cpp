// Profile and group requests of two storage-backed engines as the loopback
// service decodes them, the member lists (41) and notices (43) it answers
// with, the one sender check over those codes, and the block notice (518) a
// contact record sends to the contact.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "app_pair_fixture.h"
#include "engine/peer_tables.h"
#include "engine/peers.h"
#include "engine/profile.h"
#include "store/contact_checks.h"
#include "store/contact_rows.h"
#include "store/contacts_store.h"
#include "store/control.h"
#include "store/profiles.h"
#include "store/synced_store.h"
#include "support/store_now.h"

using store_test::AppPairTest;
using store_test::PairSide;

namespace {

constexpr uint32_t kGroup = TS_GROUP_FIRST_ID;  // the first group the service makes

Blob text(const char* t) { return Blob{0, (uint32_t)strlen(t), (uint8_t*)t}; }

uint64_t field(const TsProfileRequest& r, uint16_t tag) {
  uint64_t v = 0;
  ts_items_uint(r.profile.fields, tag, &v);
  return v;
}

class GroupsPairTest : public AppPairTest {
 protected:
  bool start() { return start_service() && both_up(); }
  // The profile requests of code the side sent.
  std::vector<TsProfileRequest> requests(PairSide* s, uint16_t code) {
    std::vector<TsProfileRequest> out;
    for (const TsProfileRequest& r : test_service_profile_requests(&service))
      if (r.from_uid == s->uid && r.code == code) out.push_back(r);
    return out;
  }
  bool wait_request(PairSide* s, uint16_t code, size_t count = 1) {
    return run_clock_until([&] { return requests(s, code).size() >= count; });
  }
  std::string members(PairSide* s, uint32_t gid) {
    std::string out;
    for (const std::string& r :
         rows(s, "select address from members where gid=" + std::to_string(gid) + " and type < 11 order by address"))
      out += (out.empty() ? "" : ",") + r;
    return out;
  }
  bool wait_members(PairSide* s, uint32_t gid, const std::string& expected) {
    return run_clock_until([&] { return members(s, gid) == expected; });
  }
  // A member list (41) or notice (43) of gid pushed to alice by uid (0: the
  // service itself) naming the addresses.
  void push(uint32_t from_uid, const char* from_address, uint16_t code, uint32_t gid,
            const std::vector<std::string>& list) {
    TsProfile p;
    p.list = list;
    ts_items_add_uint(&p.fields, 7, gid);
    TsControlPush c;
    c.to_uid = kAlice;
    c.code = code;
    c.arg = list.size();
    ts_profile_encode(p, &c.body);
    c.msg.uid = from_uid;
    c.msg.address = from_address;
    c.msg.id = ++pushed;
    ASSERT_EQ(0, test_service_push_control(&service, &c));
  }
  uint64_t pushed = 1000;
};

TEST_F(GroupsPairTest, GroupRequestsReachTheServiceAndItsAnswersTheStore) {
  ASSERT_TRUE(start());
  // 40 makes the group; the service answers with the whole list.
  ASSERT_EQ(0, alice.app->send_group_profile(11, 0, 0, 2, 0, "Team"));
  ASSERT_TRUE(wait_members(&alice, kGroup, "alice"));
  std::vector<TsProfileRequest> r40 = requests(&alice, TS_CODE_GROUP);
  ASSERT_EQ(1u, r40.size());
  EXPECT_EQ(0, r40[0].decoded);
  EXPECT_EQ(11u, r40[0].ref);
  EXPECT_EQ("Team", ts_items_text(r40[0].profile.fields, 8));
  EXPECT_EQ(3u, field(r40[0], 69));
  // 41 adds bob: both stores learn the member.
  ProfileRecord g;
  memset(&g, 0, sizeof g);
  g.group_id = kGroup;
  g.request_arg = 12;
  Blob to_bob[] = {text("bob")};
  ASSERT_EQ(0, alice.app->set_group_members(&g, to_bob, 1, 0));
  ASSERT_TRUE(wait_members(&alice, kGroup, "alice,bob"));
  ASSERT_TRUE(wait_members(&bob, kGroup, "bob"));
  std::vector<TsProfileRequest> r41 = requests(&alice, TS_CODE_MEMBERS);
  ASSERT_EQ(1u, r41.size());
  EXPECT_EQ(std::vector<std::string>({"bob"}), r41[0].profile.list);
  EXPECT_EQ(1u, r41[0].arg);
  EXPECT_EQ(12u, r41[0].ref);
  // 42 asks for the list; tag 17 travels.
  ASSERT_EQ(0, bob.app->request_group_members(13, kGroup, 7));
  ASSERT_TRUE(wait_members(&bob, kGroup, "alice,bob"));
  std::vector<TsProfileRequest> r42 = requests(&bob, TS_CODE_GROUP_MEMBERS);
  ASSERT_EQ(1u, r42.size());
  EXPECT_EQ(7u, field(r42[0], 17));
  EXPECT_EQ(kGroup, r42[0].groupid);
  // 44 changes the settings; the notice (43) makes each member ask again.
  g.value70 = 5;
  ASSERT_EQ(0, alice.app->update_group_profile(&g, 1));
  ASSERT_TRUE(wait_request(&alice, TS_CODE_GROUP_UPDATE));
  std::vector<TsProfileRequest> r44 = requests(&alice, TS_CODE_GROUP_UPDATE);
  EXPECT_EQ(5u, field(r44[0], 70));
  EXPECT_EQ(0x80800000u, field(r44[0], 68));
  EXPECT_EQ(1u, field(r44[0], 69));
  ASSERT_TRUE(wait_request(&alice, TS_CODE_GROUP_MEMBERS));
  ASSERT_TRUE(wait_request(&bob, TS_CODE_GROUP_MEMBERS, 2));
  // 45 asks for the groups.
  ASSERT_EQ(0, alice.app->request_groups(14, 0));
  ASSERT_TRUE(wait_request(&alice, TS_CODE_GROUPS));
  EXPECT_EQ(14u, requests(&alice, TS_CODE_GROUPS)[0].ref);
}

// A member list (41) of a known group runs a contact sync only when it added
// an address to the sync: not while the sync is off, nor for members the
// sync already wants.
TEST_F(GroupsPairTest, AMemberListSyncsContactsOnlyForAddressesItAdded) {
  constexpr uint32_t kKnown = 600;
  ASSERT_TRUE(start_service([](TestServiceConfig* c) { c->answer_groups = 0; }) && both_up());
  store_test::RawDb(alice.db).exec("insert into contacts (uid, gid, address) values (0, " + std::to_string(kKnown) +
                                   ", '')");
  // A notice of a group of its own makes alice ask for that group's members
  // (42) once her worker handled everything pushed before it.
  uint32_t marker = 700;
  auto settled = [&]() {
    const uint32_t gid = marker++;
    push(0, "", TS_CODE_GROUP_NOTICE, gid, {});
    return run_clock_until([&] {
      for (const TsProfileRequest& r : requests(&alice, TS_CODE_GROUP_MEMBERS))
        if (r.groupid == gid) return true;
      return false;
    });
  };
  ASSERT_TRUE(settled());
  // frank is wanted already; the next sync would take him along.
  ASSERT_EQ(0u, requests(&alice, TS_CODE_CONTACT_SYNC).size());
  const Blob frank = text("frank");
  ASSERT_EQ(1, alice.app->add_contact_to_sync(&frank, 0));
  struct Case {
    const char* what;
    int32_t sync_on;
    std::vector<std::string> list;
    bool syncs;
  } cases[] = {
      {"a member already wanted", 1, {"frank"}, false},
      {"sync off", 0, {"carol"}, false},
      {"a new member", 1, {"dave"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    alice.app->enable_contact_sync(c.sync_on);
    const size_t before = requests(&alice, TS_CODE_CONTACT_SYNC).size();
    push(0, "", TS_CODE_MEMBERS, kKnown, c.list);
    ASSERT_TRUE(settled());
    EXPECT_EQ(c.syncs, requests(&alice, TS_CODE_CONTACT_SYNC).size() > before);
  }
}

TEST_F(GroupsPairTest, MemberListsAndNoticesFromAnotherAccountChangeNothing) {
  ASSERT_TRUE(start());
  push(kBob, "bob", TS_CODE_MEMBERS, 500, {"mallory"});
  push(kBob, "bob", TS_CODE_GROUP_NOTICE, 501, {});
  // The service's own list and notice, pushed after them, act.
  push(0, "", TS_CODE_MEMBERS, 502, {"carol"});
  push(0, "", TS_CODE_GROUP_NOTICE, 503, {});
  ASSERT_TRUE(wait_members(&alice, 502, "carol"));
  ASSERT_TRUE(run_clock_until([&] {
    for (const TsProfileRequest& r : requests(&alice, TS_CODE_GROUP_MEMBERS))
      if (r.groupid == 503) return true;
    return false;
  }));
  EXPECT_EQ("", members(&alice, 500));
  for (const TsProfileRequest& r : requests(&alice, TS_CODE_GROUP_MEMBERS)) EXPECT_NE(501u, r.groupid);
}

TEST_F(GroupsPairTest, SubscribePresenceSendsOnlyUnblockedAddresses) {
  ASSERT_TRUE(start());
  Blob carol = text("carol");
  ASSERT_EQ(0, addContactsToSync(store_now(alice.app), &carol, 1, SYNC_FLAG_BLOCK_MESSAGES, 0xffffffffu, 0, 0));
  Blob items[] = {text("bob"), text("carol")};
  ASSERT_EQ(0, alice.app->subscribe_presence(items, 2, 0, 0, 0, 600, 0));
  ASSERT_TRUE(wait_request(&alice, TS_CODE_PRESENCE));
  EXPECT_EQ(std::vector<std::string>({"bob"}), requests(&alice, TS_CODE_PRESENCE)[0].profile.list);
  EXPECT_EQ(600u, field(requests(&alice, TS_CODE_PRESENCE)[0], 58));
  // Both blocked: nothing goes out (a later request shows none was queued before it).
  Blob bob = text("bob");
  ASSERT_EQ(0, addContactsToSync(store_now(alice.app), &bob, 1, SYNC_FLAG_BLOCK_MESSAGES, 0xffffffffu, 0, 0));
  __atomic_store_n(&get_peer(alice.app, "bob", 1)->flags_time, (uint64_t)0, __ATOMIC_RELAXED);
  ASSERT_EQ(0, alice.app->subscribe_presence(items, 2, 0, 0, 0, 600, 0));
  ASSERT_EQ(0, alice.app->subscribe_presence(items, 2, 0, 0, 0, 0, 8));
  ASSERT_TRUE(wait_request(&alice, TS_CODE_PRESENCE, 2));
  std::vector<TsProfileRequest> r = requests(&alice, TS_CODE_PRESENCE);
  ASSERT_EQ(2u, r.size());
  EXPECT_EQ(8u, field(r[1], 15));
  EXPECT_EQ(std::vector<std::string>({"bob", "carol"}), r[1].profile.list);
}

TEST_F(GroupsPairTest, ARecordThatBlocksAContactTellsIt) {
  ASSERT_TRUE(start());
  ContactRecord c;
  memset(&c, 0, sizeof c);
  c.profile.address = text("bob");
  c.synced = SYNC_FLAG_BLOCK_MESSAGES;
  ASSERT_EQ(0, alice.app->set_contact(&c));
  ASSERT_TRUE(run_clock_until([&] {
    PeerEntry* e = get_peer(bob.app, "alice", 0);
    return e && (peer_contact_flags(e) & CONTACT_FLAG_BLOCKS_MESSAGES);
  }));
}

}  // namespace
