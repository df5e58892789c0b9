// Profile requests, set_contact, the group requests, the member lists the
// service sends (41, 43), the members table and the peers' end-to-end state,
// on one storage-backed engine over a real database file. The engine is
// not connected: what it sends is recorded at its message entry (and then
// handed on, as the application's sends are) and decoded here.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "engine/peer_tables.h"
#include "engine/peers.h"
#include "engine/profile.h"
#include "runtime/clock.h"
#include "store/contact_checks.h"
#include "store/contact_rows.h"
#include "store/contacts_store.h"
#include "store/control.h"
#include "store/groups.h"
#include "store/members_store.h"
#include "store/profiles.h"
#include "store/synced_store.h"
#include "store/uid_map.h"
#include "support/log_capture.h"
#include "support/store_now.h"

using store_test::kOwnUid;
using store_test::RawDb;
using store_test::StoreTest;

namespace {

// The tests' fixed present, in milliseconds. Times in the members table are kept in seconds, so
// they are written as kNowMs / 1000, while engine_clock_advance counts microseconds; mixing the
// three units would shift the age checks.
constexpr uint64_t kNowMs = 1700000000000ull;
constexpr uint64_t kDayS = 86400;

// One control message the engine handed to its message entry.
struct Sent {
  // The four scalar fields come from MessageParams (type, groupid, ackid) and the to argument.
  // ackid changes meaning with the code: a member request carries its item count there, a
  // CTRL_CONTACT_FLAGS message the contact's sync flags.
  uint16_t code;
  std::string to;
  uint32_t gid;
  uint64_t arg;
  std::vector<uint8_t> body;
};

// One on_group_member call.
struct MemberCall {
  uint32_t gid;
  std::string member;  // "-" for no member
  int32_t type;
  uint64_t reference;
  int32_t flags;
  std::string group;  // the tag-8 blob
};

class MemberRecorder : public qf::Collector {
 public:
  // Copies the Blobs into strings, so the recorded calls can be compared later whatever happens to
  // the engine's buffers. A null member becomes "-", which is how the tests recognise the call
  // that closes a list.
  int32_t on_group_member(uint32_t gid, const Blob* data, const Blob*, const Blob* member, int32_t type,
                          uint64_t reference, int32_t flags) override {
    calls.push_back({gid, member ? std::string((const char*)member->data, member->len) : "-", type, reference, flags,
                     data && data->data ? std::string((const char*)data->data, data->len) : ""});
    return 0;
  }
  // Keeps just value128 of the reported profile, the status number that the test of a group
  // already left compares with 11.
  int32_t on_group_status(ProfileRecord* p) override {
    statuses.push_back(p->value128);
    return 0;
  }
  std::vector<MemberCall> calls;
  std::vector<uint32_t> statuses;
};

// The storage-backed engine with its control sends recorded.
class RecordingApp : public DBApp {
 public:
  explicit RecordingApp(const char* folder) : DBApp(folder, 0) {}
  // Records a message before passing it on, so a send counts even if the base class then fails it.
  // Messages without MSG_FLAG_SYSTEM go straight through, which keeps ordinary messages out of the
  // counts the tests make.
  int32_t message(MessageParams* p, const char* to, const void* data, int32_t len) override {
    if (p->flags & MSG_FLAG_SYSTEM) {
      const uint8_t* b = static_cast<const uint8_t*>(data);
      // A null address is stored as an empty string, and a zero or negative length gives an empty
      // body instead of an invalid range.
      sent.push_back({p->type, to ? to : "", p->groupid, p->ackid, std::vector<uint8_t>(b, b + (len > 0 ? len : 0))});
    }
    return DBApp::message(p, to, data, len);
  }
  std::vector<Sent> sent;
};

// A decoded request body: the profile and its address items.
struct Request {
  ProfileRecord p;
  std::vector<std::string> items;
  std::vector<uint8_t> bytes;  // the profile's Blobs point here
};

// The body is copied into the Request before decoding because the decoded Blobs point into that
// copy. Moving a Request, as a growing vector does, keeps the buffer and so the Blobs; copying one
// would leave the copy's Blobs pointing into the original.
bool decode(const Sent& s, Request* r) {
  r->bytes = s.body;
  Blob items[64];
  if (profile_decode(r->bytes.data(), (uint32_t)r->bytes.size(), &r->p, items, 64, 0, 0) < 1) return false;
  // The bound of 64 is the size of the items array, so a larger item_count cannot make the loop
  // read past it.
  for (int32_t i = 0; i < r->p.item_count && i < 64; i++)
    r->items.push_back(std::string((const char*)items[i].data, items[i].len));
  return true;
}

// The Blob borrows the characters without copying them and leaves out the terminating zero, so the
// text must outlive each use of the Blob. String literals, as passed throughout, do.
Blob text(const char* t) { return Blob{0, (uint32_t)strlen(t), (uint8_t*)t}; }

// Builds the bytes the service would send. The Blobs borrow the caller's strings just for the
// encoding, the buffer gets one spare byte, and the result is cut to the encoded length. A failed
// encoding gives an empty vector.
std::vector<uint8_t> encode(ProfileRecord* p, std::vector<std::string>* items = nullptr) {
  std::vector<Blob> list;
  if (items)
    for (std::string& s : *items) list.push_back(Blob{0, (uint32_t)s.size(), (uint8_t*)s.data()});
  std::vector<uint8_t> out((size_t)profile_encode_size(p, list.data(), (int32_t)list.size()) + 1);
  int32_t n = profile_encode_full(out.data(), (uint32_t)out.size(), p, 0, list.data(), (int32_t)list.size(), 0);
  out.resize(n > 0 ? (size_t)n : 0);
  return out;
}

class ProfilesTest : public StoreTest {
 protected:
  // The clock is set to manual before the engine exists, so times it takes from the engine clock
  // start at kNowMs. The folder and the credentials come before open_database, and db_path is read
  // last because the store exists only once the database is open.
  void SetUp() override {
    StoreTest::SetUp();
    engine_clock_manual(kNowMs);
    a = new RecordingApp(dir_.c_str());
    store_test::keep(a);
    ASSERT_FALSE(a->init_failed);
    Blob root = {0, (uint32_t)dir_.size(), (uint8_t*)dir_.data()};
    ASSERT_EQ(0, a->set_path(&root, nullptr, 0));
    TestTokenSpec spec = {};
    spec.aid = 77;
    spec.uid = kOwnUid;
    spec.tid = 5000000 + kOwnUid;
    TestToken token;
    ASSERT_EQ(0, test_token_mint(&spec, &token));
    ASSERT_EQ(0, a->set_credentials(token.text));
    ASSERT_EQ(0, a->open_database("t.db"));
    a->add_listener(0, &rec, 1);
    db_path = store_now(a)->path;
  }
  // Detaches the store first, then gives the engine clock back to the system. The clock functions
  // take no engine, so a manual clock left in place would carry over into the next test.
  void TearDown() override {
    store_replace(a, nullptr);
    engine_clock_system();
    StoreTest::TearDown();
  }
  // The requests of code sent so far, decoded.
  std::vector<Request> requests(uint16_t code) {
    // Decodes the whole record anew on each call and nothing clears it, so counts are cumulative:
    // a test that expects one more request compares with 2, not 1.
    std::vector<Request> out;
    for (const Sent& s : a->sent) {
      if (s.code != code) continue;
      out.emplace_back();
      EXPECT_TRUE(decode(s, &out.back()));
    }
    return out;
  }
  // A contact known to the store, blocked (sync flag 4) or not.
  void contact(const char* address, uint32_t sync_flags) {
    // Calling this again for the same address replaces its sync flags, which the presence test
    // relies on to turn "ann" from open to blocked.
    Blob b = text(address);
    ASSERT_EQ(0, addContactsToSync(store_now(a), &b, 1, sync_flags, 0xffffffffu, 0, 0));
    PeerEntry* e = get_peer(a, address, 1);
    ASSERT_NE(nullptr, e);
    __atomic_store_n(&e->flags_time, (uint64_t)0, __ATOMIC_RELAXED);
  }
  // The group's row in the contacts table, with flags.
  void group_row(uint32_t gid, uint32_t flag) {
    // Written through a separate connection, past the engine's own contact code. A group's row is
    // found by its gid and has an empty address.
    RawDb raw(db_path);
    raw.exec("insert into contacts (gid, address, flag) values (" + std::to_string(gid) + ", '', " +
             std::to_string(flag) + ")");
  }

  RecordingApp* a = nullptr;
  MemberRecorder rec;
  std::string db_path;
};

// ---- The members table ---------------------------------------------------------

TEST_F(ProfilesTest, MembersTableKeepsOneBookkeepingRowAndExistingTypes) {
  // Bookkeeping values share the members table with the addresses: MEMBER_LIST_ARG is a row of
  // type 12 whose value stands in the address column. Setting 5 and then 6 must therefore leave
  // one row holding 6, and a group without such a row reads as 0.
  MessageStore* s = store_now(a);
  EXPECT_EQ(1, setMemberValue(s, 7, MEMBER_LIST_ARG, 5));
  EXPECT_EQ(1, setMemberValue(s, 7, MEMBER_LIST_ARG, 6));
  EXPECT_EQ(6u, getMemberValue(s, 7, MEMBER_LIST_ARG));
  EXPECT_EQ(0u, getMemberValue(s, 8, MEMBER_LIST_ARG));
  // An address holding a quote is stored as it is, and only its row goes.
  const char* odd = "o'hara\") --";
  // The quote, bracket and dashes would end a string literal and comment out the rest if the
  // address were pasted into the SQL text.
  EXPECT_EQ(1, setMember(s, 7, odd, (int32_t)strlen(odd), 2, MEMBER_ADD));
  EXPECT_EQ(0, setMember(s, 7, odd, (int32_t)strlen(odd), -1, MEMBER_ADD));  // keeps type 2
  EXPECT_EQ(1, setMember(s, 7, "ann", 3, 0, MEMBER_ADD));
  RawDb raw(db_path);
  EXPECT_EQ(1, raw.number("select count(*) from members where gid=7 and type=12"));
  EXPECT_EQ(2, raw.number("select type from members where address='o''hara\") --'"));
  EXPECT_EQ(1, setMember(s, 7, odd, (int32_t)strlen(odd), 0, MEMBER_REMOVE));
  // The 6 is the bookkeeping value, listed first because its row has the lower id; the removal
  // took the odd address and left "ann".
  EXPECT_EQ("6|ann", raw.column("select address from members where gid=7 order by id"));
  EXPECT_EQ(0, setMember(s, 7, "ann", 3, 0, 9));  // an unknown operation changes nothing
  // Clearing counts the bookkeeping row too: "ann" and the stored 6 make 2.
  EXPECT_EQ(2, setMember(s, 7, nullptr, 0, 0, MEMBER_CLEAR));
  EXPECT_EQ(-1, setMember(nullptr, 7, "ann", 3, 0, MEMBER_ADD));
}

TEST_F(ProfilesTest, ReadMembersReportsRowsThenACloser) {
  // Equal types and ids in insertion order make the expected sequence of reports predictable.
  for (const char* m : {"ann", "ben", "cid"}) ASSERT_EQ(1, setMember(store_now(a), 9, m, 3, 0, MEMBER_ADD));
  setMemberValue(store_now(a), 9, MEMBER_LIST_TIME, 1);  // neither reported nor counted
  ASSERT_EQ(3, readMembers(store_now(a), 44, 9, 0, 10, a));
  ASSERT_EQ(4u, rec.calls.size());
  // Rows read from the store carry 0x8, and the first adds 0x20 to mark the start of the list,
  // giving 0x28. The closer has no member and is the one that brings back the caller's reference,
  // 44; the first row's reference is 0.
  const int32_t flags[] = {0x28, 0x8, 0x8, 0x8};
  const char* names[] = {"ann", "ben", "cid", "-"};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(flags[i], rec.calls[i].flags) << i;
    EXPECT_EQ(names[i], rec.calls[i].member) << i;
  }
  EXPECT_EQ(44u, rec.calls[3].reference);
  EXPECT_EQ(0u, rec.calls[0].reference);
}

// ---- set_contact --------------------------------------------------------------

TEST_F(ProfilesTest, OwnProfileWithAGroupIdFailsWithItsLogLine) {
  // The capture must exist before the call, since the error line is written during it. The profile
  // is refused before anything is sent.
  LogCapture log;
  ContactRecord c;
  memset(&c, 0, sizeof c);
  c.flag = CONTACT_FLAG_SELF;
  c.profile.group_id = 5;
  EXPECT_EQ(-1, a->set_contact(&c));
  EXPECT_TRUE(log.contains("error: groupid set in self profile"));
  EXPECT_TRUE(a->sent.empty());
}

// Three saves of the own profile: the first is sent, the second equals what the service has
// confirmed and is not, the third has a new name and is. The number of requests so far therefore
// goes 1, 1, 2.
TEST_F(ProfilesTest, UnchangedOwnProfileSendsNothingButStoresItsFlags) {
  a->own_address = strdup("me");
  ContactRecord c;
  memset(&c, 0, sizeof c);
  c.flag = CONTACT_FLAG_SELF | 0x22;
  c.tag48_byte = 3;
  c.profile.name = text("  Me  ");
  ASSERT_EQ(0, a->set_contact(&c));
  std::vector<Request> first = requests(PROFILE_REQ_OWN);
  ASSERT_EQ(1u, first.size());
  // The name is trimmed for sending in a copy: the request holds "Me" while the caller's record
  // keeps its spaces.
  EXPECT_EQ("Me", std::string((const char*)first[0].p.name.data, first[0].p.name.len));
  EXPECT_EQ(kOwnUid, first[0].p.uid);
  EXPECT_EQ(3u, first[0].p.value48);
  EXPECT_EQ("  Me  ", std::string((const char*)c.profile.name.data, c.profile.name.len));  // caller's record kept
  // The service answers with the public profile; the same profile again is
  // not sent, but its flags are stored.
  ContactRecord pub;
  memset(&pub, 0, sizeof pub);
  pub.uid = kOwnUid;
  pub.public_profile = 1;
  pub.profile.address = text("me");
  // A shallow copy whose Blobs still point into first[0].bytes, so first must stay alive until
  // encode has run. Storing the very profile that was sent is what makes the next set_contact find
  // no difference.
  ProfileRecord body = first[0].p;
  std::vector<uint8_t> bytes = encode(&body);
  ASSERT_EQ(0, saveContact(store_now(a), &pub, nullptr, bytes.data(), (int32_t)bytes.size(), 0, 0));
  RawDb raw(db_path);
  // Zeroing the flags first proves that the 0x22 found afterwards was stored by the second
  // set_contact and is not left over from the first.
  raw.exec("update contacts set flag=0 where address='me'");
  ASSERT_EQ(0, a->set_contact(&c));
  EXPECT_EQ(1u, requests(PROFILE_REQ_OWN).size());
  EXPECT_EQ(0x22, raw.number("select flag & 0x22 from contacts where address='me'"));
  // A changed name goes out again.
  c.profile.name = text("Me 2");
  ASSERT_EQ(0, a->set_contact(&c));
  EXPECT_EQ(2u, requests(PROFILE_REQ_OWN).size());
}

TEST_F(ProfilesTest, ContactRecordStoresItsSyncFlagsAndTellsABlockedContact) {
  ContactRecord c;
  memset(&c, 0, sizeof c);
  c.profile.address = text("bob");
  c.profile.name = text("Bob");
  c.synced = SYNC_FLAG_BLOCK_MESSAGES;
  c.sync_version = 2;
  ASSERT_EQ(0, a->set_contact(&c));
  RawDb raw(db_path);
  EXPECT_EQ(1, raw.number("select count(*) from contacts where address='bob' and lp is not null"));
  // The synced state packs the version above the flags: version 2 and flag 4 give 2 * 65536 + 4 =
  // 131076.
  EXPECT_EQ((2 << 16) | 4, a->get_synced_state("bob"));
  ASSERT_EQ(0u, requests(PROFILE_REQ_OWN).size());
  ASSERT_NE(nullptr, get_peer(a, "bob", 1));
  c.synced = SYNC_FLAG_BLOCK_MESSAGES | SYNC_FLAG_BLOCK_CALLS;
  ASSERT_EQ(0, a->set_contact(&c));
  std::vector<uint64_t> told;
  for (const Sent& s : a->sent) {
    if (s.code != CTRL_CONTACT_FLAGS) continue;
    told.push_back(s.arg);
    EXPECT_EQ("bob", s.to);
  }
  // Each message carries the full set of flags, not the change: the second names both blocks
  // although just the call block is new.
  EXPECT_EQ(std::vector<uint64_t>({SYNC_FLAG_BLOCK_MESSAGES, SYNC_FLAG_BLOCK_MESSAGES | SYNC_FLAG_BLOCK_CALLS}), told);
  EXPECT_EQ(SYNC_FLAG_BLOCK_MESSAGES | SYNC_FLAG_BLOCK_CALLS, peer_sync_flags(get_peer(a, "bob", 0)));
  // The same flags again tell nothing.
  ASSERT_EQ(0, a->set_contact(&c));
  size_t again = 0;
  for (const Sent& s : a->sent) again += s.code == CTRL_CONTACT_FLAGS;
  EXPECT_EQ(2u, again);
}

// value67 decides whether a group profile is full. Without it the profile is stored as the local
// one in lp; with it the profile goes to the service and the local copy is dropped, while the
// display flags are stored in the row.
TEST_F(ProfilesTest, GroupProfileGoesOutOnlyWhenFull) {
  ContactRecord c;
  memset(&c, 0, sizeof c);
  c.profile.group_id = 360;
  c.profile.name = text("Local name");
  c.profile.address = text("ignored");
  c.profile.value69 = 7;
  ASSERT_EQ(0, a->set_contact(&c));  // not full: kept locally, nothing sent
  EXPECT_TRUE(requests(PROFILE_REQ_GROUP).empty());
  RawDb raw(db_path);
  EXPECT_EQ(1, raw.number("select count(*) from contacts where gid=360 and address='' and lp is not null"));
  c.profile.value67 = 1;  // full: sent as code 40 without address or tag 69
  c.flag = 0x2;
  ASSERT_EQ(0, a->set_contact(&c));
  std::vector<Request> r = requests(PROFILE_REQ_GROUP);
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(360u, r[0].p.group_id);
  EXPECT_EQ(0u, r[0].p.value69);
  EXPECT_EQ(0u, r[0].p.address.len);
  EXPECT_EQ("Local name", std::string((const char*)r[0].p.name.data, r[0].p.name.len));
  EXPECT_EQ(0, raw.number("select count(*) from contacts where gid=360 and lp is not null"));  // local profile gone
  EXPECT_EQ(0x2, raw.number("select flag & 0x22 from contacts where gid=360"));
}

// ---- Presence subscriptions ------------------------------------------------------

TEST_F(ProfilesTest, SubscribePresenceLeavesBlockedContactsOutAndTheCallersListAlone) {
  // Blocked addresses are filtered on a copy of the list, so the request holds "ann" alone. The
  // values passed after the count come back as value59 (9), value60 (10), value58 (600) and flags
  // (1).
  contact("ann", 0);
  contact("ben", SYNC_FLAG_BLOCK_MESSAGES);
  Blob items[] = {text("ann"), text("ben")};
  ASSERT_EQ(0, a->subscribe_presence(items, 2, 0, 9, 10, 600, 1));
  std::vector<Request> r = requests(PROFILE_REQ_PRESENCE);
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(std::vector<std::string>({"ann"}), r[0].items);
  EXPECT_EQ(600u, r[0].p.value58);
  EXPECT_EQ(9u, r[0].p.value59);
  EXPECT_EQ(10u, r[0].p.value60);
  EXPECT_EQ(1u, r[0].p.flags);
  EXPECT_EQ(3u, items[1].len);  // the caller's item still holds its 3 bytes
  // Both blocked: nothing is sent.
  contact("ann", SYNC_FLAG_HIDE_PROFILE);
  ASSERT_EQ(0, a->subscribe_presence(items, 2, 0, 0, 0, 600, 1));
  EXPECT_EQ(1u, requests(PROFILE_REQ_PRESENCE).size());
  // A cancellation (duration 0) goes to every address.
  ASSERT_EQ(0, a->subscribe_presence(items, 2, 0, 0, 0, 0, 8));
  r = requests(PROFILE_REQ_PRESENCE);
  ASSERT_EQ(2u, r.size());
  EXPECT_EQ(std::vector<std::string>({"ann", "ben"}), r[1].items);
}

// ---- Group requests and member lists -----------------------------------------------

TEST_F(ProfilesTest, GroupRequestsCarryTheirFields) {
  // The first and second calls share code 40, so they are told apart by position in r40. The name
  // and value69 set on g are there to show what update_group_profile changes on the way out.
  ASSERT_EQ(0, a->send_group_profile(71, 300, 5, 2, 9, "Team"));
  ASSERT_EQ(0, a->remove_group(301));
  ProfileRecord g;
  memset(&g, 0, sizeof g);
  g.group_id = 302;
  g.request_arg = 72;
  g.value70 = 4;
  g.flags68 = 1;
  g.value69 = 0;
  g.name = text("ignored");
  ASSERT_EQ(0, a->update_group_profile(&g, 1));
  ASSERT_EQ(0, a->request_groups(73, 303));
  ASSERT_EQ(0, a->request_group_members(74, 304, 17));
  std::vector<Request> r40 = requests(PROFILE_REQ_GROUP);
  ASSERT_EQ(2u, r40.size());
  EXPECT_EQ(71u, r40[0].p.request_arg);
  EXPECT_EQ(3u, r40[0].p.value69);
  EXPECT_EQ("Team", std::string((const char*)r40[0].p.name.data, r40[0].p.name.len));
  // A removal is an ordinary group request marked by the top bit of group_flags.
  EXPECT_EQ(0x80000000u, r40[1].p.group_flags);
  std::vector<Request> r44 = requests(PROFILE_REQ_GROUP_PROFILE);
  ASSERT_EQ(1u, r44.size());
  // The caller's flags68 of 1 is kept and 0x80800000 is added to it. A value69 of 0 goes out as 1,
  // and the name is dropped.
  EXPECT_EQ(0x80800001u, r44[0].p.flags68);
  EXPECT_EQ(1u, r44[0].p.value69);
  EXPECT_EQ(4u, r44[0].p.value70);
  EXPECT_EQ(0u, r44[0].p.name.len);
  ASSERT_EQ(1u, requests(PROFILE_REQ_GROUPS).size());
  EXPECT_EQ(303u, requests(PROFILE_REQ_GROUPS)[0].p.group_id);
  std::vector<Request> r42 = requests(PROFILE_REQ_MEMBERS_ASK);
  ASSERT_EQ(1u, r42.size());
  EXPECT_EQ(17u, r42[0].p.value17);
  EXPECT_EQ(74u, r42[0].p.request_arg);
}

TEST_F(ProfilesTest, SetGroupMembersOfAGroupLeftReportsItsStatus) {
  // Flag 0x80 on the group's row makes set_group_members fail with -1 and report status 11 to the
  // listener.
  group_row(310, 0x80);
  ProfileRecord g;
  memset(&g, 0, sizeof g);
  g.group_id = 310;
  Blob items[] = {text("ann")};
  EXPECT_EQ(-1, a->set_group_members(&g, items, 1, 0));
  EXPECT_EQ(std::vector<uint32_t>({11}), rec.statuses);
  group_row(311, 0);
  contact("ben", SYNC_FLAG_BLOCK_MESSAGES);
  g.group_id = 311;
  g.value69 = 0;
  Blob two[] = {text("ann"), text("ben")};
  ASSERT_EQ(0, a->set_group_members(&g, two, 2, 0));
  std::vector<Request> r = requests(PROFILE_REQ_MEMBERS);
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(std::vector<std::string>({"ann"}), r[0].items);
  // Unlike update_group_profile, this request leaves a value69 of 0 as it is.
  EXPECT_EQ(0u, r[0].p.value69);
  EXPECT_EQ(1u, a->sent.back().arg);  // the item count
}

TEST_F(ProfilesTest, ReadGroupMembersUsesTheStoreForEightDaysAndAsksAfterNine) {
  group_row(320, 0);
  ASSERT_EQ(1, setMember(store_now(a), 320, "ann", 3, 0, MEMBER_ADD));
  // 1700000000 - 8 * 86400 = 1699308800 seconds, a list 8 days old. It is still answered from the
  // store, so the call returns the one stored row and no request goes out.
  setMemberValue(store_now(a), 320, MEMBER_LIST_TIME, (uint32_t)(kNowMs / 1000 - 8 * kDayS));
  EXPECT_EQ(1, a->read_group_members(5, 320, 0, 0, 10));
  EXPECT_TRUE(requests(PROFILE_REQ_MEMBERS_ASK).empty());
  engine_clock_advance(2 * kDayS * 1000000);  // now 10 days old
  // The stale list returns 0 and is asked for instead, with the caller's reference 5 as the
  // request's argument.
  EXPECT_EQ(0, a->read_group_members(5, 320, 0, 0, 10));
  std::vector<Request> r = requests(PROFILE_REQ_MEMBERS_ASK);
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(320u, r[0].p.group_id);
  EXPECT_EQ(5u, r[0].p.request_arg);
  // A fresh list time without a stored member reads as empty: asked again.
  group_row(321, 0);
  setMemberValue(store_now(a), 321, MEMBER_LIST_TIME, (uint32_t)(engine_clock_ms() / 1000));
  EXPECT_EQ(0, a->read_group_members(6, 321, 0, 0, 10));
  EXPECT_EQ(2u, requests(PROFILE_REQ_MEMBERS_ASK).size());
}

TEST_F(ProfilesTest, MemberListGivesRolesByTag65AndTheNoticeAsksAgain) {
  a->own_address = strdup("me");
  group_row(330, CONTACT_FLAG_NOT_MEMBER);
  ProfileRecord p;
  memset(&p, 0, sizeof p);
  p.group_id = 330;
  // Two positions in one word: 2 in the low half, 5 in the upper half, together 0x50002. Members
  // before position 2 get type 1, those from there up to position 5 type 2, the rest 0, so the 5
  // is an end and not a count: m3 to m5 are three members.
  p.group_flags = 2 | 5 << 16;
  p.request_arg = 9;
  p.name = text("G");
  std::vector<std::string> members = {"m1", "m2", "m3", "m4", "m5", "me", "m7"};
  std::vector<uint8_t> body = encode(&p, &members);
  MessageParams params;
  memset(&params, 0, sizeof params);
  // The handler takes the number of members from ackid, here 7, and the time of the list from
  // when.
  params.ackid = members.size();
  params.when = kNowMs;
  ASSERT_EQ(0, in_store_call(a, [&] { return process_group_members(a, &params, body.data(), (int32_t)body.size()); }));
  // Seven members and the closer. The first call has 0x20 without the 0x8 that rows read back from
  // the store carry.
  ASSERT_EQ(8u, rec.calls.size());
  const int32_t types[] = {1, 1, 2, 2, 2, 0, 0};
  for (size_t i = 0; i < members.size(); i++) {
    EXPECT_EQ(members[i], rec.calls[i].member);
    EXPECT_EQ(types[i], rec.calls[i].type) << i;
    EXPECT_EQ("G", rec.calls[i].group);
  }
  EXPECT_EQ(0x20, rec.calls[0].flags);
  EXPECT_EQ("-", rec.calls[7].member);
  RawDb raw(db_path);
  // Types below 11 leave out the bookkeeping rows, such as type 12, that the same table holds for
  // this group. The inner ordering by id puts the types in list order.
  EXPECT_EQ("1,1,2,2,2,0,0", raw.column("select group_concat(type) from (select type from members where gid=330 "
                                        "and type < 11 order by id)"));
  EXPECT_EQ(0, raw.number("select flag & 0x2000 from contacts where gid=330"));  // a member again
  // Bad counts and bodies are ignored.
  for (uint64_t n : {0ull, 1025ull}) {
    params.ackid = n;
    EXPECT_EQ(-1,
              in_store_call(a, [&] { return process_group_members(a, &params, body.data(), (int32_t)body.size()); }));
  }
  // The count is valid again, so this refusal comes from the body being cut to 5 bytes.
  params.ackid = 3;
  EXPECT_EQ(-1, in_store_call(a, [&] { return process_group_members(a, &params, body.data(), 5); }));
  // A notice marks the list stale and asks for it once.
  ProfileRecord n;
  memset(&n, 0, sizeof n);
  n.group_id = 330;
  std::vector<uint8_t> notice = encode(&n);
  ASSERT_EQ(0,
            in_store_call(a, [&] { return process_group_changed(a, &params, notice.data(), (int32_t)notice.size()); }));
  // The repeated notice is accepted with 0 but sends no second request, so a burst of changes does
  // not become a burst of questions.
  ASSERT_EQ(0,
            in_store_call(a, [&] { return process_group_changed(a, &params, notice.data(), (int32_t)notice.size()); }));
  EXPECT_EQ(0u, getMemberValue(store_now(a), 330, MEMBER_LIST_TIME));
  EXPECT_EQ(1u, requests(PROFILE_REQ_MEMBERS_ASK).size());
}

TEST_F(ProfilesTest, OlderRemovalIsIgnored) {
  group_row(340, 0);
  // The last removal is recorded at the present second. A removal dated 5 seconds earlier is
  // refused with -1 and "ann" stays; the same body dated 5 seconds later is applied.
  setMemberValue(store_now(a), 340, MEMBER_REMOVAL_TIME, (uint32_t)(kNowMs / 1000));
  ASSERT_EQ(1, setMember(store_now(a), 340, "ann", 3, 0, MEMBER_ADD));
  ProfileRecord p;
  memset(&p, 0, sizeof p);
  p.group_id = 340;
  p.flags = GROUP_LIST_REMOVED;
  std::vector<std::string> members = {"ann"};
  std::vector<uint8_t> body = encode(&p, &members);
  MessageParams params;
  memset(&params, 0, sizeof params);
  params.ackid = 1;
  params.when = kNowMs - 5000;
  EXPECT_EQ(-1, in_store_call(a, [&] { return process_group_members(a, &params, body.data(), (int32_t)body.size()); }));
  RawDb raw(db_path);
  EXPECT_EQ(1, raw.number("select count(*) from members where gid=340 and address='ann'"));
  params.when = kNowMs + 5000;
  EXPECT_EQ(0, in_store_call(a, [&] { return process_group_members(a, &params, body.data(), (int32_t)body.size()); }));
  EXPECT_EQ(0, raw.number("select count(*) from members where gid=340 and address='ann'"));
}

// ---- End-to-end state ---------------------------------------------------------------

TEST_F(ProfilesTest, E2eStateLoadsIntoTheCallersBufferOrANewOne) {
  // One state fits the 512-byte buffer and one does not, to cover both ways load_e2e_state returns
  // its data.
  std::vector<uint8_t> small(100, 0x5a), big(600, 0xa5);
  small[3] = 0;  // binary: a zero byte inside
  ASSERT_GT(a->save_e2e_state(2000, "bob", small.data(), (int32_t)small.size()), 0);
  uint8_t buf[512];
  // On entry len is the buffer's capacity; on return it is the length of the state. The Blob is
  // therefore set up again before each load.
  Blob b = {0, sizeof buf, buf};
  ASSERT_EQ(0, a->load_e2e_state("bob", &b));
  EXPECT_EQ(0, b.type);
  EXPECT_EQ(buf, b.data);
  ASSERT_EQ(100u, b.len);
  EXPECT_EQ(0, memcmp(small.data(), b.data, 100));
  ASSERT_GT(a->save_e2e_state(2000, "bob", big.data(), (int32_t)big.size()), 0);
  b = Blob{0, sizeof buf, buf};
  ASSERT_EQ(0, a->load_e2e_state("bob", &b));
  // Type 1 marks a newly allocated buffer, needed because 600 bytes exceed 512. The caller owns it
  // and must free it; with type 0 the data is in the caller's own buffer and must not be freed.
  EXPECT_EQ(1, b.type);
  ASSERT_NE(buf, b.data);
  ASSERT_EQ(600u, b.len);
  EXPECT_EQ(0, memcmp(big.data(), b.data, 600));
  free(b.data);
  b = Blob{0, sizeof buf, buf};
  // A peer without saved state is no error: the result is 0 with a length of 0, unlike the -1
  // given without a store.
  ASSERT_EQ(0, a->load_e2e_state("nobody", &b));
  EXPECT_EQ(0u, b.len);
  // Without a store: -1, the caller's Blob untouched.
  store_replace(a, nullptr);
  b = Blob{0, sizeof buf, buf};
  EXPECT_EQ(-1, a->load_e2e_state("bob", &b));
  EXPECT_EQ(-1, a->save_e2e_state(2000, "bob", small.data(), 10));
  EXPECT_EQ(sizeof buf, b.len);
}

TEST_F(ProfilesTest, ContactOperationsForwardToTheStores) {
  const char* items[] = {"ann", "ben"};
  ASSERT_EQ(0, a->sync_contacts(items, 2, 0x2, 0x2, 3, 0, 0));
  // Version 3 above flag 2: 3 * 65536 + 2 = 196610. An address that was not synced reads as -1.
  EXPECT_EQ((3 << 16) | 2, a->get_synced_state("ann"));
  EXPECT_EQ(-1, a->get_synced_state("cid"));
  const char* check[] = {"ann", "cid", "ben"};
  EXPECT_EQ(2, a->check_contacts(check, 3));
  EXPECT_EQ(0, a->suppress_contact_sync(12));
  EXPECT_EQ(12u, a->sync_skip_id.load());
  // Suppression lasts 5000 ms on the engine clock, exact here because the clock is manual. Passing
  // id 0 ends it at once.
  EXPECT_EQ(kNowMs + 5000, a->sync_skip_until.load());
  EXPECT_EQ(0, a->suppress_contact_sync(0));
  EXPECT_EQ(0u, a->sync_skip_until.load());
  a->enable_contact_sync(0);
  EXPECT_EQ(0u, a->sync_enabled.load());
  EXPECT_EQ(-1, a->send_profile_query("", 0));
  ASSERT_EQ(0, a->send_profile_query("ann", 400));
  EXPECT_EQ(CTRL_PROFILE_REQUEST, a->sent.back().code);
  EXPECT_EQ(400u, a->sent.back().gid);
  // The message's own address stays empty although the query is about "ann"; the group id does
  // travel with the message.
  EXPECT_EQ("", a->sent.back().to);
  EXPECT_EQ(-1, a->clear_contact_data("", 0, CONTACT_CLEAR_RESET));
  EXPECT_EQ(0, a->clear_contact_data("ann", 0, CONTACT_CLEAR_RESET));
  EXPECT_EQ(CTRL_REMOTE_OPS, a->sent.back().code);
  EXPECT_EQ(0, a->clear_contact_data("ann", 0, 3));
  EXPECT_EQ(CONTACT_SYNC_DELETED, (uint32_t)a->get_synced_state("ann") & CONTACT_SYNC_DELETED);
}

}  // namespace
