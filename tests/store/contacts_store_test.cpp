// Table contacts: rows read for the application (flags, profiles, the
// newest received message), profiles saved over stored rows (kept bits,
// duplicates, update-only), addresses that hold quotes, "%" or a column's
// name, the small look-ups, and the engine's uid-mapping and group-record
// events answered from the table.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../engine/quiet_listener.h"
#include "app_fixture.h"
#include "engine/peer_tables.h"
#include "engine/peers.h"
#include "engine/profile.h"
#include "store/bound_sql.h"
#include "store/contacts_store.h"
#include "store/synced_store.h"
#include "store/uid_map.h"
#include "support/store_now.h"

using store_test::AppTest;
using store_test::kOwnUid;
using store_test::RawDb;

namespace {

// The Blob borrows the string's bytes without a copy, so the string has to outlive every use of
// the Blob. The cast drops const only because the field's type asks for it.
Blob text(const std::string& s) { return Blob{0, (uint32_t)s.size(), (uint8_t*)s.data()}; }
// The length comes from strlen, so the text ends at its first zero byte. The pointer is borrowed
// here too.
Blob text(const char* s) { return Blob{0, (uint32_t)strlen(s), (uint8_t*)s}; }
// A Blob without data becomes an empty string, so the tests can't tell an absent field from an
// empty one.
std::string str(const Blob& b) { return b.data ? std::string((const char*)b.data, b.len) : std::string(); }

// The encoding of a profile with these fields (empty ones left out).
std::vector<uint8_t> profile(const std::string& name, const std::string& status = "", uint32_t value67 = 0,
                             const std::string& bytes80 = "", const std::string& extra259 = "") {
  // The zeroed record makes each field that isn't set below an empty Blob or a 0.
  ProfileRecord p;
  memset(&p, 0, sizeof p);
  p.name = text(name);
  p.status = text(status);
  p.value67 = value67;
  p.bytes80 = text(bytes80);
  p.extra259 = text(extra259);
  std::vector<uint8_t> out(4096);
  int32_t n = profile_encode_no_items(out.data(), (uint32_t)out.size(), &p, 1);
  // A result of 0 or less gives an empty vector, so a failed encoding can't pass on the 4096 zero
  // bytes of the buffer as a profile.
  out.resize(n > 0 ? (size_t)n : 0);
  return out;
}

// What one on_profile call carried.
struct Seen {
  // The fields are owned strings, so the checks can run after the read has returned, whatever
  // became of the record that was passed in.
  std::string address;
  uint32_t gid, uid, flag, synced, value67;
  uint64_t lastseen;
  std::string name, local_json, public_json, bytes80, extra259, e2e;
};

// Collects the rows that readContacts reports. With stop_after at 0 it takes them all; otherwise
// it answers -1 from the row that reaches that number onwards.
class ProfileRecorder : public QuietListener {
 public:
  int32_t on_profile(ContactRecord* c) override {
    const ProfileRecord& p = c->profile;
    // The values come from two levels: flag, synced, lastseen, local_json and e2e from the contact
    // record, the rest from its profile. The profile's priv[0] is what the tests call public_json.
    seen.push_back(Seen{str(p.address), p.group_id, p.uid, c->flag, c->synced, p.value67, c->lastseen, str(p.name),
                        str(c->local_json), str(p.priv[0]), str(p.bytes80), str(p.extra259), str(c->e2e)});
    // The row is stored before this test, so stop_after = 1 leaves one row in seen, not none.
    return stop_after && seen.size() >= stop_after ? -1 : 0;
  }
  // A group row has no address of its own, so it is named by its id: group 40 gives "g40".
  std::vector<std::string> addresses() const {
    std::vector<std::string> out;
    for (const Seen& s : seen) out.push_back(s.gid ? "g" + std::to_string(s.gid) : s.address);
    return out;
  }
  std::vector<Seen> seen;
  size_t stop_after = 0;
};

// Rows are planted with plain SQL and mostly checked through a separate RawDb on the same file, so
// a store method is seldom the only witness of its own effect.
class ContactsStoreTest : public AppTest {
 protected:
  // A row of table contacts.
  void row(const std::string& address, uint32_t gid, uint32_t uid, uint32_t flag, const std::vector<uint8_t>& lp,
           const std::vector<uint8_t>& p, uint64_t ts = 1, uint64_t lastseen = 0) {
    // The arguments are bound by position: their order has to match the column list of the insert
    // below.
    SqlArg args[] = {sql_text(address.c_str()),
                     sql_int(gid),
                     sql_int(uid),
                     sql_int(flag),
                     sql_blob(lp.data(), (int32_t)lp.size()),
                     sql_blob(p.data(), (int32_t)p.size()),
                     sql_int((int64_t)ts),
                     sql_int((int64_t)lastseen)};
    // One inserted row is expected. A failed ASSERT leaves only this helper, not the test that
    // called it.
    ASSERT_EQ(1,
              sql_run(store_now(a),
                      "insert into contacts (address, gid, uid, flag, lp, p, ts, lastseen) values (?, ?, ?, ?, ?, ?, "
                      "?, ?)",
                      args, 8));
  }
  // A received message (status 18) from sender, in group gid when set.
  void message(const std::string& mid, const std::string& sender, uint32_t gid, uint64_t ts) {
    SqlArg args[] = {sql_text(mid.c_str()), sql_text(sender.c_str()), sql_int(gid), sql_int((int64_t)ts)};
    ASSERT_EQ(1, sql_run(store_now(a), "insert into messages (mid, sender, gid, status, ts) values (?, ?, ?, 18, ?)",
                         args, 4));
  }
  // Takes one address, one group, or the whole table with nullptr and 0. A limit of 0 sets no
  // limit.
  std::vector<Seen> read(const char* address, uint32_t gid, int32_t limit = 0, int32_t options = 0) {
    ProfileRecorder r;
    EXPECT_EQ(0, readContacts(store_now(a), address, gid, limit, &r, options));
    return r.seen;
  }
  std::vector<std::string> read_order(int32_t options = 0) {
    ProfileRecorder r;
    EXPECT_EQ(0, readContacts(store_now(a), nullptr, 0, 0, &r, options));
    return r.addresses();
  }
  // A record for saveContact: the row of address (gid 0) or of the group.
  static ContactRecord record(const char* address, uint32_t gid, uint32_t flag, int public_profile) {
    // The address is borrowed, so the caller's string must live until the save is done. The times
    // 50, 60 and 70 differ so that a check can tell which field reached a column. The uid stays 0
    // unless a test sets it.
    ContactRecord c;
    memset(&c, 0, sizeof c);
    c.profile.address = Blob{0, (uint32_t)strlen(address), (uint8_t*)address};
    c.profile.group_id = gid;
    c.flag = flag;
    c.public_profile = (uint8_t)public_profile;
    c.prts = 50;
    c.ts = 60;
    c.lastseen = 70;
    return c;
  }
  int save(ContactRecord* c, const std::vector<uint8_t>& bytes, int update_only = 0, int keep_group = 0,
           ContactRecord* out = nullptr) {
    // The order differs from this helper's own: saveContact takes out before the bytes, and
    // update_only before keep_group.
    return saveContact(store_now(a), c, out, bytes.data(), (int32_t)bytes.size(), update_only, keep_group);
  }
  int64_t number(const std::string& sql) { return RawDb(db_path).number(sql); }
  // Every contact row, in rowid order, as address,flag,lastseen,oets,ep,prts.
  std::vector<std::string> snapshot() {
    // NULL is read as 0 or as empty text, so each row gives a comparable string. The lp column
    // comes last as hex, which makes a saved local profile show up as a change.
    return RawDb(db_path).rows(
        "select address, flag, ifnull(lastseen, 0), ifnull(oets, 0), ifnull(hex(ep), ''), ifnull(prts, 0), "
        "ifnull(hex(lp), '') from contacts order by rowid");
  }
};

TEST_F(ContactsStoreTest, SavedFlagsKeepTheStoredBitsTheServiceNeverChanges) {
  const std::vector<uint8_t> bytes = profile("Name");
  // Traces of the flag rules: the stored 0xC1122 saved locally with 0x4 keeps only 0xC0022 and
  // gives 0xC0026. The stored 0x41000 saved as public keeps everything and gains 0x100, so
  // 0x41100. A new public row given 0x212 loses 0x10 and 0x200 and gains 0x100, so 0x102. The
  // group's 0x2082 with 0x1 gives 0x2083 when keep_group is set.
  struct Case {
    const char* name;
    uint32_t gid;
    int64_t stored;  // -1: no row
    uint32_t flag;
    // In the table keep_group stands before update_only, the reverse of the order in save, so take
    // care when adding a case.
    int public_profile, keep_group, update_only;
    int64_t expected;  // -1: no row afterwards
    // 50 is the record's own value, 9 the one planted in the stored row. A new row takes 50, and
    // so does a public save, while a local save over a stored row leaves 9.
    uint32_t prts;
  } cases[] = {
      {"new public", 0, -1, 0x2 | 0x10 | 0x200, 1, 0, 0, 0x102, 50},
      {"new local", 0, -1, 0x102, 0, 0, 0, 0x2, 50},
      {"update-only unknown", 0, -1, 0x2, 0, 0, 1, -1, 0},
      {"local keeps 0xC0022", 0, 0xC0022 | 0x100 | 0x1000, 0x4, 0, 0, 0, 0xC0026, 9},
      {"public keeps every bit", 0, 0x40000 | 0x1000, 0, 1, 0, 0, 0x41100, 50},
      {"update-only known", 0, 0x20, 0x1, 0, 0, 1, 0x21, 9},
      {"group keeps 0x2080", 40, 0x2080 | 0x2, 0x1, 0, 1, 0, 0x2083, 9},
      {"group without keep", 41, 0x2080 | 0x2, 0, 0, 0, 0, 0x2, 9},
  };
  for (const Case& c : cases) {
    // The case's name serves as the address, so contact cases don't meet each other's rows in the
    // shared table. Groups are told apart by gid instead.
    std::string address = c.gid ? "" : std::string(c.name);
    if (c.stored >= 0) {
      row(address, c.gid, 0, (uint32_t)c.stored, {}, {});
      // This sets prts in the whole table, which does no harm: the rows of earlier cases have been
      // checked by now.
      sql_run(store_now(a), "update contacts set prts=9", nullptr, 0);
    }
    ContactRecord r = record(address.c_str(), c.gid, c.flag, c.public_profile);
    ContactRecord out;
    // Filled with 0xff so that the check for a stored flag of 0 fails if saveContact leaves out
    // untouched.
    memset(&out, 0xff, sizeof out);
    EXPECT_EQ(0, save(&r, bytes, c.update_only, c.keep_group, &out)) << c.name;
    std::string where = c.gid ? "gid=" + std::to_string(c.gid) : "address='" + address + "'";
    EXPECT_EQ(c.expected < 0 ? 0 : 1, number("select count(*) from contacts where " + where)) << c.name;
    if (c.expected < 0) continue;
    EXPECT_EQ(c.expected, number("select flag from contacts where " + where)) << c.name;
    EXPECT_EQ(c.prts, number("select prts from contacts where " + where)) << c.name;
    EXPECT_EQ(70, number("select lastseen from contacts where " + where)) << c.name;
    // The out record carries the flags from before the save, for instance 0xC1122 in the fourth
    // case, and 0 when there was no row.
    EXPECT_EQ(c.stored < 0 ? 0u : (uint32_t)c.stored, out.flag) << c.name;
    // A public profile is stored in column p, a local one in lp. The length is enough to show that
    // the bytes went to the right column.
    const char* column = c.public_profile ? "p" : "lp";
    EXPECT_EQ((int64_t)bytes.size(), number(std::string("select length(") + column + ") from contacts where " + where));
  }
}

TEST_F(ContactsStoreTest, SavingRepairsDuplicateRowsToTheNewest) {
  row("dup", 0, 5, 0x40000, {}, {}, 100);
  // The newest row is inserted second, so keeping simply the first or the last rowid would fail
  // the test.
  row("dup", 0, 5, 0x80000, {}, {}, 300);
  row("dup", 0, 5, 0, {}, {}, 200);
  // Copying ts to udts marks each duplicate, so the survivor can be recognised by its 300.
  sql_run(store_now(a), "update contacts set udts=ts", nullptr, 0);
  addUser(store_now(a), 6, "other");
  ContactRecord r = record("dup", 0, 0, 1);
  ASSERT_EQ(0, save(&r, profile("D")));
  EXPECT_EQ(1, number("select count(*) from contacts where address='dup'"));
  EXPECT_EQ(300, number("select udts from contacts where address='dup'"));
  // 0x80000 comes from the newest row and 0x100 from the public save. The 0x40000 of the oldest
  // row isn't merged in.
  EXPECT_EQ(0x80100, number("select flag from contacts where address='dup'"));
  EXPECT_EQ(5, number("select uid from contacts where address='dup'"));  // the stored uid, as r had none
  EXPECT_EQ(1, number("select count(*) from contacts where address='other'"));
}

// A record must name either a group alone or a contact by address or uid. Each refused one returns
// -1 and leaves no row behind.
TEST_F(ContactsStoreTest, RefusedRecords) {
  struct Case {
    const char* name;
    std::string address;
    uint32_t gid, uid;
  } cases[] = {
      {"group with address", "x", 40, 0},
      {"group with uid", "", 40, 7},
      {"nothing", "", 0, 0},
      {"address too long", std::string(257, 'a'), 0, 0},
  };
  for (const Case& c : cases) {
    ContactRecord r = record(c.address.c_str(), c.gid, 0, 0);
    r.uid = c.uid;
    EXPECT_EQ(-1, save(&r, profile("N"))) << c.name;
  }
  EXPECT_EQ(-1, saveContact(store_now(a), nullptr, nullptr, nullptr, 0, 0, 0));
  // The own row "me" and rows without a flag are left out of the count, so that only rows such as
  // these saves would write can raise it.
  EXPECT_EQ(0, number("select count(*) from contacts where flag is not null and address != 'me'"));
}

TEST_F(ContactsStoreTest, AContactKnownByItsUidAloneLeavesGroupsAndItsAddress) {
  // Groups have empty addresses: they are not duplicates of an address-less
  // contact, and the uid's row keeps its address.
  row("", 40, 0, 0x2000, profile("G1"), {}, 1);
  row("", 41, 0, 0x2000, profile("G2"), {}, 2);
  addUser(store_now(a), 9, "nine");
  ContactRecord r = record("", 0, 0x2, 0);
  // With an empty address and gid 0, the uid is the only key by which the row can be found.
  r.uid = 9;
  ASSERT_EQ(0, save(&r, profile("Nine")));
  EXPECT_EQ(2, number("select count(*) from contacts where gid > 0"));
  // The lp check shows that the profile landed in the row addUser made, and the address check that
  // the record's empty address didn't overwrite "nine".
  EXPECT_EQ(1, number("select count(*) from contacts where uid=9 and address='nine' and lp is not null"));
}

TEST_F(ContactsStoreTest, ReadingReportsRowsWithTheirFlagsAndNewestMessages) {
  row("me", 0, kOwnUid, 0x104, {}, profile("Me"));
  row("ann", 0, 3, 0x110, profile("Ann", "busy"), {}, 1, 1000);
  row("ben", 0, 4, 0x100, {}, profile("Ben", "away"), 1, 1000);
  row("cat", 0, 5, 0, profile("Cat"), {}, 1, 8000);
  // With neither profile stored, this row is expected to be missing from the full read.
  row("nop", 0, 6, 0, {}, {});
  row("gone", 0, 7, 0, profile("Gone"), {});
  row("", 20, 0, 0, profile("Twenty"), {});
  row("", 40, 0, 0x2000, profile("Forty"), profile("Forty", "", 5, "pic", "x259"));
  Blob gone = text("gone");
  addContactsToSync(store_now(a), &gone, 1, 0x4003, 0xffffffffu, 0, 0);
  // ann's newest received message is in group 40; her newest one-to-one
  // message still counts for her.
  message("m1", "ben", 0, 5000);
  message("m2", "ann", 0, 3000);
  message("m3", "ann", 40, 9000);
  message("m4", "cat", 0, 2000);  // older than her lastseen

  // The order follows the newest one-to-one message: ben 5000, ann 3000, cat 2000, then the rows
  // without one. Cat's lastseen of 8000 doesn't lift her, and ann's 9000 in the group doesn't put
  // her first.
  EXPECT_EQ((std::vector<std::string>{"ben", "ann", "cat", "me", "g40"}), read_order());
  std::map<std::string, Seen> by;
  for (const Seen& s : read(nullptr, 0, 0, 0x4000000)) by[s.gid ? "g" + std::to_string(s.gid) : s.address] = s;
  // The reported flags are worked out, not copied: the stored 0x104 of the own row becomes 0x210,
  // ann's 0x110 becomes 0 and ben's 0x100 becomes 0x300. The read option 0x4000000 is added to
  // each.
  EXPECT_EQ(0x10u | 0x200 | 0x4000000, by["me"].flag);
  EXPECT_EQ(0x4000000u, by["ann"].flag);  // not the own row, no public profile
  EXPECT_EQ(0x300u | 0x4000000, by["ben"].flag);
  // The reported lastseen is the later of the stored time and the newest one-to-one message:
  // max(1000, 3000) for ann, max(1000, 5000) for ben, max(8000, 2000) for cat.
  EXPECT_EQ(3000u, by["ann"].lastseen);
  EXPECT_EQ(5000u, by["ben"].lastseen);
  EXPECT_EQ(8000u, by["cat"].lastseen);
  // The local JSON is built from lp and includes the name. Ann has no bytes in p, so her public
  // JSON stays empty.
  EXPECT_EQ("{\"m_name\":\"Ann\",\"status\":\"busy\"}", by["ann"].local_json);
  EXPECT_EQ("", by["ann"].public_json);
  EXPECT_EQ("{\"status\":\"away\"}", by["ben"].public_json);  // without names
  EXPECT_EQ("Ben", by["ben"].name);
  EXPECT_EQ("ben", by["ben"].address);
  EXPECT_EQ(4u, by["ben"].uid);
  // The group: local JSON present, so no tag 80; joined, so tag 67 is 0;
  // tag 259 comes from the local profile (which has none).
  EXPECT_EQ("", by["g40"].bytes80);
  EXPECT_EQ(0u, by["g40"].value67);
  EXPECT_EQ(0u, by["g40"].synced);

  // Deleted from sync: reported only with the option, which is not kept.
  std::vector<Seen> deleted = read("gone", 0, 0, 0x8000000);
  ASSERT_EQ(1u, deleted.size());
  EXPECT_EQ(0x4003u, deleted[0].synced);
  // Unlike 0x4000000 above, this option must not come back in the flags.
  EXPECT_EQ(0u, deleted[0].flag & 0x8000000);
  EXPECT_TRUE(read("gone", 0).empty());
  // One group, reserved groups, a limit, and a target that stops.
  EXPECT_EQ(1u, read(nullptr, 40).size());
  // Group 20 has a row with a profile, yet it isn't reported even when asked for by its id.
  EXPECT_TRUE(read(nullptr, 20).empty());
  EXPECT_EQ(2u, read(nullptr, 0, 2).size());
  ProfileRecorder stop;
  stop.stop_after = 1;
  // A target that answers -1 ends the read early, but that isn't an error: the result is still 0.
  EXPECT_EQ(0, readContacts(store_now(a), nullptr, 0, 0, &stop, 0));
  EXPECT_EQ(1u, stop.seen.size());
}

TEST_F(ContactsStoreTest, ProfileJsonIsBuiltUnlessTheFieldHoldsAnObject) {
  std::string long_status(2000, 's');
  struct Case {
    const char* name;
    const char* field0;
    const char* m_name;
    const char* status;
    int with_names;
    std::string expected;
  } cases[] = {
      {"object kept", " \n{\"a\":1}", "N", "S", 1, " \n{\"a\":1}"},
      {"with names", "", "N", "S", 1, "{\"m_name\":\"N\",\"status\":\"S\"}"},
      {"without names", "old text", "N", "S", 0, "{\"status\":\"S\"}"},
      {"nothing to build", "old text", "", "", 1, ""},
      {"long field", "", "", long_status.c_str(), 1, "{\"status\":\"" + long_status + "\"}"},
  };
  // One buffer serves all cases, and the 2000-character status comes last, so a buffer already
  // used for short results must also cope with a long one. The test frees it at the end.
  Blob buffer = {0, 0, nullptr};
  for (const Case& c : cases) {
    ProfileRecord p;
    memset(&p, 0, sizeof p);
    // These copies own the bytes that the record's Blobs borrow, so they must live until the
    // comparison is done.
    std::string f0 = c.field0, n = c.m_name, s = c.status;
    // priv[0] is both input and output. Text that isn't an object is replaced, and with nothing to
    // build "old text" gives way to an empty field.
    p.priv[0] = text(f0);
    p.name = text(n);
    p.status = text(s);
    EXPECT_EQ(0, encodeProfileJson(&buffer, &p, c.with_names)) << c.name;
    EXPECT_EQ(c.expected, str(p.priv[0])) << c.name;
  }
  free(buffer.data);
  ProfileRecord p;
  memset(&p, 0, sizeof p);
  EXPECT_EQ(-1, encodeProfileJson(nullptr, &p, 1));
}

TEST_F(ContactsStoreTest, GetContactReturnsOneBlockWithTheProfile) {
  row("dan", 0, 12, 0x22, profile("Local Dan"), profile("Public Dan"), 33, 44);
  row("me", 0, kOwnUid, 0x10, profile("Own"), {});
  row("", 40, 0, 0x2000, profile("Group"), {});
  // The same row of dan gives "Public Dan" or "Local Dan" depending on local. With self set and no
  // address, the own row is found.
  struct Case {
    const char* address;
    uint32_t gid;
    int self, local;
    const char* name;
  } cases[] = {
      {"dan", 0, 0, 0, "Public Dan"}, {"dan", 0, 0, 1, "Local Dan"}, {nullptr, 0, 1, 1, "Own"},
      {nullptr, 40, 0, 1, "Group"},   {"nobody", 0, 0, 1, nullptr},
  };
  for (const Case& c : cases) {
    Blob address = text(c.address ? c.address : "");
    ContactRecord* r = getContact(store_now(a), c.address ? &address : nullptr, c.gid, c.self, c.local);
    if (!c.name) {
      EXPECT_EQ(nullptr, r);
      continue;
    }
    ASSERT_NE(nullptr, r) << c.name;
    EXPECT_EQ(c.name, str(r->profile.name));
    EXPECT_EQ(c.gid, r->profile.group_id);
    // Dan is the only contact found by address here, so the uid 12 and the lastseen 44 of his row
    // can stand as constants.
    if (c.address) {
      EXPECT_EQ(12u, r->profile.uid);
      EXPECT_EQ(44u, r->lastseen);
    }
    // The caller owns the returned block, and the name checked above may lie inside it, so it is
    // freed last.
    free(r);
  }
}

TEST_F(ContactsStoreTest, EveryMethodTouchesOnlyTheRowsOfItsAddress) {
  // Quotes would end a literal in SQL built by joining text, "%" and "_" are LIKE wildcards,
  // "address", "uid" and "f" are column names that could be compared with themselves, and the last
  // entry would make a condition true for every row.
  const std::vector<std::string> hostile = {"o'brien", "say \"hi\"", "100%", "a_%",
                                            "address", "uid",        "f",    "x' or '1'='1"};
  // These are the first rows of the table, so hostile[i] is also row i of the snapshot. The loop
  // below relies on it.
  for (size_t i = 0; i < hostile.size(); i++) row(hostile[i], 0, 100 + (uint32_t)i, 0, {}, profile(hostile[i]));
  row("zed", 0, 99, 0, {}, profile("zed"));
  std::vector<Blob> all;
  // The Blobs point into the strings of hostile, which stay unchanged for the whole test.
  for (const std::string& h : hostile) all.push_back(text(h));
  ASSERT_EQ(0, addContactsToSync(store_now(a), all.data(), (int32_t)all.size(), 1, 0xffffffffu, 0, 0));
  Blob zed = text("zed");
  ASSERT_EQ(0, addContactsToSync(store_now(a), &zed, 1, 1, 0xffffffffu, 0, 0));

  for (size_t i = 0; i < hostile.size(); i++) {
    const char* h = hostile[i].c_str();
    std::vector<std::string> before = snapshot();
    EXPECT_EQ(0, setLastSeen(store_now(a), h, 0, 777));
    EXPECT_EQ(1, setOnlineExpiry(store_now(a), h, 888));
    EXPECT_EQ(1, set_e2e(store_now(a), 0, h, "E", 1));
    ContactRecord r = record(h, 0, 0, 0);
    EXPECT_EQ(0, save(&r, profile("saved")));
    std::vector<std::string> after = snapshot();
    // Equal sizes show that the four writes neither added a second row for this address nor
    // removed another one.
    ASSERT_EQ(before.size(), after.size()) << h;
    for (size_t k = 0; k < after.size(); k++) {
      // Only the row at index i may differ. This one check covers all the writes above, and zed's
      // row at the end is compared too.
      if (k == i) EXPECT_NE(before[k], after[k]) << h;
      else EXPECT_EQ(before[k], after[k]) << h << " changed row " << k;
    }
    EXPECT_EQ(70u, getLastSeen(store_now(a), h)) << h;  // saveContact wrote the record's lastseen
    EXPECT_EQ(888u, getOnlineExpiry(store_now(a), h, 1)) << h;
    EXPECT_EQ(1, countContact(store_now(a), h, 0)) << h;
    std::vector<Seen> seen = read(h, 0);
    ASSERT_EQ(1u, seen.size()) << h;
    EXPECT_EQ(hostile[i], seen[0].address);
    EXPECT_EQ("E", seen[0].e2e);
    Blob address = text(hostile[i]);
    ContactRecord* got = getContact(store_now(a), &address, 0, 0, 0);
    ASSERT_NE(nullptr, got) << h;
    EXPECT_EQ(hostile[i], str(got->profile.name));
    free(got);
    BlobValue e2e = {};
    EXPECT_EQ(0, getE2e(store_now(a), h, &e2e));
    EXPECT_STREQ("E", e2e.data);
    // The value is released only when allocated says that data was taken from the heap.
    if (e2e.allocated) free(e2e.data);

    // The synced rows.
    int64_t others = RawDb(db_path).number("select sum(f) from synced where address != 'zed'");
    EXPECT_EQ(2u, resetContactToSync(store_now(a), &address, 2, 0, 0, 1000000)) << h;
    EXPECT_EQ(2, getSyncedFlags(store_now(a), h)) << h;
    EXPECT_EQ(1, getSyncedFlags(store_now(a), "zed")) << h;
    EXPECT_EQ(others + 1, RawDb(db_path).number("select sum(f) from synced where address != 'zed'")) << h;
    Blob one[] = {address};
    EXPECT_EQ(1, check_synced_contacts(store_now(a), one, 1)) << h;
    EXPECT_EQ(1, hasSyncFlag2(store_now(a), &address)) << h;
    EXPECT_EQ(1, countSynced(store_now(a), &address)) << h;
  }
  EXPECT_EQ(0u, getLastSeen(store_now(a), "zed"));
  // The last argument is the answer for an address without a row.
  EXPECT_EQ(5u, getOnlineExpiry(store_now(a), "nobody", 5));
  EXPECT_EQ(0, countContact(store_now(a), "nobody", 0));
}

TEST_F(ContactsStoreTest, LastSeenOnlineExpiryAndSmallLookUps) {
  row("ann", 0, 3, 0, profile("Ann"), {});
  row("", 40, 0, 0x2080, profile("G"), {});
  row("", 41, 0, 0, profile("H"), {});
  // Gives each row its own prts: 3 for ann, 40 and 41 for the groups. The look-ups of profile
  // times below depend on these values.
  sql_run(store_now(a), "update contacts set prts=gid+uid", nullptr, 0);
  EXPECT_EQ(0, setLastSeen(store_now(a), nullptr, 40, 5));
  EXPECT_EQ("0|5|0", RawDb(db_path).column("select ifnull(lastseen,0) from contacts order by gid"));
  // With both an address and a group given, both rows get the time: ann (first, as her gid is 0)
  // and group 41, while group 40 keeps its 5.
  EXPECT_EQ(0, setLastSeen(store_now(a), "ann", 41, 6));
  EXPECT_EQ("6|5|6", RawDb(db_path).column("select ifnull(lastseen,0) from contacts order by gid"));
  EXPECT_EQ(6u, getLastSeen(store_now(a), "ann"));
  EXPECT_EQ(0, setLastSeen(store_now(a), "", 0, 7));  // neither: nothing
  EXPECT_EQ("6|5|6", RawDb(db_path).column("select ifnull(lastseen,0) from contacts order by gid"));
  EXPECT_EQ(1, setOnlineExpiry(store_now(a), "ann", 1234));
  EXPECT_EQ(1234u, getOnlineExpiry(store_now(a), "ann", 9));
  // The result is the number of changed rows: an unknown address gives 0 and no row is created,
  // unlike set_e2e below.
  EXPECT_EQ(0, setOnlineExpiry(store_now(a), "nobody", 1));
  EXPECT_EQ(0x2080u, getGroupFlags(store_now(a), 40));
  EXPECT_EQ(0u, getGroupFlags(store_now(a), 42));
  EXPECT_EQ(1, countContact(store_now(a), nullptr, 41));
  EXPECT_EQ(41u, getMaxGroupId(store_now(a)));
  // The last argument chooses the kind of row: 1 takes the maximum over groups (41), 0 over
  // contacts (3).
  EXPECT_EQ(41u, getMaxProfileTime(store_now(a), 1));
  EXPECT_EQ(3u, getMaxProfileTime(store_now(a), 0));
  // Starting at -1 lets the check tell a flag of 0 that was read from the row from one that was
  // never written.
  int32_t flag = -1;
  EXPECT_EQ(3u, getProfileTimeByUid(store_now(a), 3, &flag));
  EXPECT_EQ(0, flag);
  EXPECT_EQ(0u, getProfileTimeByUid(store_now(a), 77, &flag));
  // End-to-end state: a new row for an unknown address, an update for a known one.
  EXPECT_EQ(-1, set_e2e(store_now(a), 1, "ann", nullptr, 1));
  EXPECT_EQ(-1, set_e2e(store_now(a), 1, nullptr, "E", 1));
  EXPECT_EQ(1, set_e2e(store_now(a), 55, "eve", "AB", 2));
  EXPECT_EQ(1, set_e2e(store_now(a), 55, "eve", "CD", 2));
  // 4344 is the hex of "CD", so the second call replaced the value of the first. The length is
  // passed along with the data.
  EXPECT_EQ("55,0,4344", RawDb(db_path).rows("select uid, gid, hex(ep) from contacts where address='eve'").at(0));
}

// ---- The engine's events ----------------------------------------------------

TEST_F(ContactsStoreTest, AUidOnlySenderIsResolvedFromTheStoreAfterARestart) {
  // The first engine learns carol's uid with her address.
  PeerEntry* carol = peer_get_or_create(a, 3000, "carol", 5);
  ASSERT_NE(nullptr, carol);
  EXPECT_EQ(1, number("select count(*) from contacts where uid=3000 and address='carol' and gid=0"));
  // Takes the store away from the first engine before a second one opens the same database.
  store_replace(a, nullptr);

  // A new engine over the same database hears of her by uid only.
  DBApp* b = app(kOwnUid);
  ASSERT_NE(nullptr, b);
  ASSERT_EQ(0, b->open_database("t.db"));
  // Makes sure that both engines use the same file. Without that, finding carol below would prove
  // nothing.
  ASSERT_EQ(db_path, std::string(store_now(b)->path));
  PeerEntry* found = peer_by_uid(b, 3000);
  ASSERT_NE(nullptr, found);
  EXPECT_EQ("carol", str(found->address));
  EXPECT_EQ(nullptr, peer_by_uid(b, 3001));
  // A new record by address alone takes the stored uid.
  ASSERT_LE(0, addUser(store_now(b), 4000, "dave"));
  PeerEntry* dave = peer_get_or_create(b, 0, "dave", 4);
  ASSERT_NE(nullptr, dave);
  EXPECT_EQ(4000u, peer_uid(dave));
  // The record made by address must also be reachable by the uid it took from the store, and be
  // the same entry, not a second one.
  EXPECT_EQ(dave, peer_by_uid(b, 4000));
  // (0, NULL, NULL) resets every check time.
  EXPECT_EQ(0, b->on_uid_mapping(0, nullptr, nullptr));
  EXPECT_EQ(0, RawDb(db_path).number("select count(*) from contacts where udts > 0"));
}

TEST_F(ContactsStoreTest, ANewGroupRecordTakesItsStoredMemberCount) {
  row("", 77, 0, 0, profile("G"), {});
  sql_run(store_now(a), "update contacts set gmc=12, gmts=5 where gid=77", nullptr, 0);
  GroupEntry* g = group_get_or_create(a, 77, 1);
  ASSERT_NE(nullptr, g);
  EXPECT_EQ(12, g->member_count);
  GroupEntry* unknown = group_get_or_create(a, 78, 1);
  // An unknown group still gets a record, with a count of 0.
  ASSERT_NE(nullptr, unknown);
  EXPECT_EQ(0, unknown->member_count);
  store_replace(a, nullptr);
  // Without a store the two events answer differently: the group record reports -1, the uid
  // mapping 0.
  EXPECT_EQ(-1, a->on_group_record(unknown));
  EXPECT_EQ(0, a->on_uid_mapping(5, "x", nullptr));
}

}  // namespace
