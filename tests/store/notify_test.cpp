// Contact rows handed to the storage engine's on_profile: what each kind of
// row (own, peer, group, the service's system uid, the linked account's)
// leaves in the engine's peer and group entries, and what reaches the
// application's listener.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../engine/quiet_listener.h"
#include "app_fixture.h"
#include "engine/e2e.h"
#include "engine/e2e_store.h"
#include "engine/peer_tables.h"
#include "engine/peers.h"
#include "engine/profile.h"
#include "store/bound_sql.h"
#include "store/contacts_store.h"
#include "support/store_now.h"

using store_test::AppTest;
using store_test::kOwnUid;

namespace {

// Feeds contact rows to on_profile and checks both its results: the engine's peer or group entry
// and what a registered listener received. The row's uid, gid and flag choose the path. Own and
// linked-account rows are forwarded without creating a peer entry, a group id leads to a group
// entry, and other rows fill a peer entry. The system uid and the linked-row bit update the entry
// but keep the row from the listener. The last test reaches the same path from stored rows through
// load_contacts.
constexpr uint32_t kSystemUid = 7;
constexpr uint32_t kLinkedUid = 1002;
// Appears in the forwarded flag for own rows and for groups whose value67 has bit 0x1; in those
// cases local_json arrives empty.
constexpr uint32_t kFullProfile = 0x8000;
constexpr uint32_t kLinkedRow = 0x80000000u;

// Null data becomes an empty string, so a cleared blob compares equal to "".
std::string str(const Blob& b) { return b.data ? std::string((const char*)b.data, b.len) : std::string(); }

// What one on_profile call carried to the application.
struct Forwarded {
  std::string address;
  uint32_t gid, uid, flag;
  std::string local_json;
};

class ProfileListener : public QuietListener {
 public:
  int32_t on_profile(ContactRecord* c) override {
    // Copies the texts, because the record's blobs only point at memory owned by whoever made the
    // call.
    seen.push_back(
        Forwarded{str(c->profile.address), c->profile.group_id, c->profile.uid, c->flag, str(c->local_json)});
    return 0;
  }
  std::vector<Forwarded> seen;
};

// The stored end-to-end state of a peer whose identity key is key.
std::vector<uint8_t> e2e_bytes(const char* address, uint8_t key) {
  E2ePeerState* p = e2e_peer_state_new(address);
  p->identity.type = E2E_KEY_IDENTITY_PUBLIC;
  // Both key bytes carry the given value, so checking key[0] is enough to tell which state was
  // loaded.
  p->identity.key_len = 2;
  p->identity.key[0] = key;
  p->identity.key[1] = key;
  std::vector<uint8_t> out(512);
  const int n = e2e_state_encode(nullptr, p, out.data(), (uint32_t)out.size());
  e2e_peer_state_free(p);
  // Trims the buffer to the encoded length. A failed encoding gives an empty vector, which the
  // caller can assert on.
  out.resize(n > 0 ? (size_t)n : 0);
  return out;
}

class OnProfileTest : public AppTest {
 protected:
  void SetUp() override {
    // The base class has to run first: the lines after it already use the engine.
    AppTest::SetUp();
    a->add_listener(0, &app, 1);
    a->system_uid = kSystemUid;
    a->linked_uid = kLinkedUid;
  }
  // A row as the contacts store hands it over.
  ContactRecord record(const char* address, uint32_t uid, uint32_t gid) {
    ContactRecord c;
    // Zeroes the fields a test does not set, so they read as absent. The blobs set below borrow
    // their text, which must outlive the record.
    memset(&c, 0, sizeof c);
    c.profile.address = Blob{0, (uint32_t)strlen(address), (uint8_t*)address};
    c.profile.uid = uid;
    c.profile.group_id = gid;
    c.local_json = Blob{0, (uint32_t)strlen(kJson), (uint8_t*)kJson};
    return c;
  }
  // The final 0 looks up without creating, so a null result proves that on_profile made no entry.
  PeerEntry* entry(const char* address) { return get_peer(a, address, 0); }

  static constexpr const char* kJson = "{\"m_name\":\"Zoe\"}";
  ProfileListener app;
};

TEST_F(OnProfileTest, EachKindOfRowUpdatesItsEntryAndReachesTheApplicationOrNot) {
  struct Case {
    const char* name;
    const char* address;
    uint32_t uid, gid, flag, value67;
    uint16_t gmc;
    bool forwarded;
    uint32_t forwarded_flag;  // the flag the application sees
    bool json_kept;
    bool peer_entry;  // the address has an entry afterwards
  };
  // The flags show the rule. An own row with 0x1 is forwarded as 0x1 | 0x10 | 0x8000, gaining the
  // own bit and the full-profile bit. A peer stored with 0x10 | 0x4 is forwarded as 0x4, since the
  // own bit does not belong to it.
  const Case cases[] = {
      {"own row", "me", kOwnUid, 0, 0x1, 0, 0, true, 0x1 | 0x10 | kFullProfile, false, false},
      {"linked account's uid is own too", "me2", kLinkedUid, 0, 0, 0, 0, true, 0x10 | kFullProfile, false, false},
      {"peer loses a stale own bit", "zoe", 42, 0, 0x10 | 0x4, 0, 0, true, 0x4, true, true},
      {"group with a full profile", "", 0, 500, 0, 0x1, 9, true, kFullProfile, false, false},
      {"group without", "", 0, 501, 0, 0x2, 4, true, 0, true, false},
      {"system uid", "service", kSystemUid, 0, 0, 0, 0, false, 0, true, true},
      {"linked row", "ann", 43, 0, kLinkedRow | 0x2, 0, 0, false, 0, true, true},
      {"linked group", "", 0, 502, kLinkedRow, 0, 3, false, 0, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    app.seen.clear();
    ContactRecord c = record(k.address, k.uid, k.gid);
    c.flag = k.flag;
    c.profile.value67 = k.value67;
    c.gmc = k.gmc;
    // Three different values, so each can be traced to its own field of the entry: 777 to the
    // checked uid, 5000 to the last-seen time, 3 to the sync flags.
    c.udts = 777;
    c.lastseen = 5000;
    c.synced = 3;
    EXPECT_EQ(0, a->on_profile(&c));
    if (k.forwarded) {
      ASSERT_EQ(1u, app.seen.size());
      EXPECT_EQ(k.forwarded_flag, app.seen[0].flag);
      EXPECT_EQ(k.json_kept ? std::string(kJson) : std::string(), app.seen[0].local_json);
    } else {
      EXPECT_TRUE(app.seen.empty());
    }
    // Group rows end here, having no peer entry to check. The member count must arrive even for
    // the linked group, which the listener never sees.
    if (k.gid) {
      GroupEntry* g = get_group(a, k.gid, 0);
      ASSERT_NE(nullptr, g);
      EXPECT_EQ(k.gmc, g->member_count);
      continue;
    }
    PeerEntry* e = entry(k.address);
    if (!k.peer_entry) {
      EXPECT_EQ(nullptr, e);
      continue;
    }
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(k.uid, peer_uid(e));
    // The entry must be reachable by uid as well as by address, and be the same object.
    EXPECT_EQ(e, peer_by_uid(a, k.uid));
    EXPECT_EQ(777u, peer_uid_checked(e));
    EXPECT_EQ(3u, e->sync_flags);
    // Compares with the record as it stands after the call, not with the table's input flag, so a
    // bit dropped from the record is expected to be gone here too.
    EXPECT_EQ(c.flag, e->contact_flags);
    EXPECT_NE(0u, e->flags_time);
    EXPECT_EQ(5000u, e->last_seen_ms);
  }
}

// A stored time of 0 becomes 1 in the entry, which marks a contact known to have never been seen.
TEST_F(OnProfileTest, LastSeenOfNeverSeenIsOne) {
  ContactRecord c = record("zoe", 42, 0);
  ASSERT_EQ(0, a->on_profile(&c));
  ASSERT_NE(nullptr, entry("zoe"));
  EXPECT_EQ(1u, entry("zoe")->last_seen_ms);
}

// The entry exists with uid 42 beforehand; a row carrying uid 0 must not erase it.
TEST_F(OnProfileTest, RowWithoutUidKeepsTheEntrysKnownUid) {
  ASSERT_NE(nullptr, peer_get_or_create(a, 42, "zoe", 3));
  ContactRecord c = record("zoe", 0, 0);
  ASSERT_EQ(0, a->on_profile(&c));
  EXPECT_EQ(42u, peer_uid(entry("zoe")));
}

TEST_F(OnProfileTest, TheRowsEndToEndStateLoadsOnlyIntoAnEntryThatHasNone) {
  const std::vector<uint8_t> first = e2e_bytes("zoe", 0xaa);
  const std::vector<uint8_t> second = e2e_bytes("zoe", 0xbb);
  ASSERT_FALSE(first.empty());
  ContactRecord c = record("zoe", 42, 0);
  // Borrows the vector's memory, so the vector has to stay alive and unchanged during the call.
  c.e2e = Blob{0, (uint32_t)first.size(), (uint8_t*)first.data()};
  ASSERT_EQ(0, a->on_profile(&c));
  PeerEntry* e = entry("zoe");
  ASSERT_NE(nullptr, e);
  ASSERT_NE(nullptr, peer_e2e(e));
  EXPECT_EQ(1, e->e2e_present);
  ASSERT_EQ(2u, peer_e2e(e)->identity.key_len);
  EXPECT_EQ(0xaa, peer_e2e(e)->identity.key[0]);

  // A state is known now: a later row does not replace it.
  c.e2e = Blob{0, (uint32_t)second.size(), (uint8_t*)second.data()};
  ASSERT_EQ(0, a->on_profile(&c));
  // Still the first key, 0xaa, and not the second row's 0xbb.
  EXPECT_EQ(0xaa, peer_e2e(e)->identity.key[0]);
}

// The whole road: a stored contact row read for the application.
TEST_F(OnProfileTest, LoadedContactRowFillsThePeerEntry) {
  ProfileRecord p;
  memset(&p, 0, sizeof p);
  p.name = Blob{0, 3, (uint8_t*)"Zoe"};
  std::vector<uint8_t> bytes(1024);
  const int32_t n = profile_encode_no_items(bytes.data(), (uint32_t)bytes.size(), &p, 1);
  ASSERT_GT(n, 0);
  // The order follows the statement's placeholders: address, uid, profile, udts, lastseen. The
  // other columns are literals.
  SqlArg row[] = {sql_text("zoe"), sql_int(42), sql_blob(bytes.data(), n), sql_int(777), sql_int(5000)};
  ASSERT_EQ(1,
            sql_run(store_now(a),
                    "insert into contacts (address, gid, uid, flag, p, ts, udts, lastseen) values (?, 0, ?, 0, ?, 1, "
                    "?, ?)",
                    row, 5));
  // The sync flags live in a table of their own; the 3 stored here must turn up in the peer entry
  // beside the contact's columns.
  SqlArg synced[] = {sql_text("zoe")};
  ASSERT_EQ(1, sql_run(store_now(a), "insert into synced (address, f, u) values (?, 3, 0)", synced, 1));
  ASSERT_EQ(0, a->load_contacts("zoe", 0, 0, 0));
  ASSERT_EQ(1u, app.seen.size());
  PeerEntry* e = entry("zoe");
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(42u, peer_uid(e));
  EXPECT_EQ(777u, peer_uid_checked(e));
  EXPECT_EQ(3u, e->sync_flags);
  EXPECT_EQ(5000u, e->last_seen_ms);
}

}  // namespace
