// The uid-address map in the one-to-one rows of table contacts: adding and
// moving users, the look-ups both ways and the confirmation times.
#include "store/uid_map.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/records.h"
#include "runtime/clock.h"
#include "store_fixture.h"
#include "support/wait.h"

using store_test::RawDb;
using store_test::StoreTest;

namespace {

const uint64_t kNowMs = 1700000000000ull;
const uint32_t kNowS = (uint32_t)(kNowMs / 1000);

class UidMapTest : public StoreTest {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can use s without checking
  // it again.
  void SetUp() override {
    StoreTest::SetUp();
    s = open_store("uids.db");
    ASSERT_EQ(1, isOpen(s));
  }
  // "uid:address:udts" of every one-to-one row, by address.
  std::string rows() {
    // Reads the database file directly, so the expected rows do not depend on the look-ups under
    // test. In SQL, joining text with NULL gives NULL, hence the ifnull around udts.
    RawDb raw(s->path);
    return raw.column("select uid||':'||address||':'||ifnull(udts, 'NULL') from contacts where gid=0 order by address");
  }
  // The entry borrows the caller's text: nothing is copied, so the text must outlive the entry and
  // must not be freed through it. The length leaves out the terminating zero.
  PeerEntry entry_for(const char* address) {
    PeerEntry e;
    memset(&e, 0, sizeof e);
    e.address.data = (uint8_t*)address;
    e.address.len = (uint32_t)strlen(address);
    return e;
  }
  MessageStore* s = nullptr;
  // Built with the fixture, before SetUp runs, so every addUser sees kNowMs until a test advances
  // the clock.
  ManualClockScope clock{kNowMs};
};

TEST_F(UidMapTest, AddUserInsertsMovesAndRefreshes) {
  EXPECT_EQ(1, addUser(s, 5, "alice"));
  EXPECT_EQ(1, addUser(s, 6, "bob"));
  EXPECT_EQ("5:alice:" + std::to_string(kNowS) + "|6:bob:" + std::to_string(kNowS), rows());

  // The address stored under another uid moves to the new uid with a fresh time.
  engine_clock_advance(100 * kClockSecond);
  // Still two rows afterwards: uid 6 is gone, because its row now belongs to uid 9.
  EXPECT_EQ(1, addUser(s, 9, "bob"));
  EXPECT_EQ("5:alice:" + std::to_string(kNowS) + "|9:bob:" + std::to_string(kNowS + 100), rows());

  // A uid that has a row takes the new address.
  engine_clock_advance(10 * kClockSecond);
  // The clock stands at 100 + 10 = 110 seconds past the start. Only the row of uid 5 takes that
  // time; bob keeps + 100.
  EXPECT_EQ(1, addUser(s, 5, "alice2"));
  EXPECT_EQ("5:alice2:" + std::to_string(kNowS + 110) + "|9:bob:" + std::to_string(kNowS + 100), rows());

  // Group rows are not part of the map.
  RawDb raw(s->path);
  raw.exec("insert into contacts (uid, gid, address, udts) values (0, 44, 'carol', 1)");
  // The address exists only in group 44 here, so a new row with gid 0 must appear and the group
  // row must keep uid 0.
  EXPECT_EQ(1, addUser(s, 12, "carol"));
  EXPECT_EQ("12", raw.column("select uid from contacts where address='carol' and gid=0"));
  EXPECT_EQ("0", raw.column("select uid from contacts where address='carol' and gid=44"));
  EXPECT_EQ(-1, addUser(s, 1, nullptr));
}

TEST_F(UidMapTest, LookUpsBothWays) {
  ASSERT_EQ(1, addUser(s, 5, "alice"));
  PeerEntry e = entry_for("alice");
  EXPECT_EQ(0, getUid(s, &e));
  EXPECT_EQ(5u, e.uid);
  EXPECT_EQ(kNowS, e.uid_checked);
  PeerEntry unknown = entry_for("nobody");
  // A miss is not an error: the call returns 0 as for a hit, and only uid 0 tells them apart.
  EXPECT_EQ(0, getUid(s, &unknown));
  EXPECT_EQ(0u, unknown.uid);
  // The counted address is used, not a longer text behind it.
  PeerEntry cut = entry_for("alicexyz");
  cut.address.len = 5;
  EXPECT_EQ(0, getUid(s, &cut));
  EXPECT_EQ(5u, cut.uid);

  PeerEntry by_uid;
  memset(&by_uid, 0, sizeof by_uid);
  EXPECT_EQ(0, getAddress(s, 5, &by_uid));
  EXPECT_EQ(5u, by_uid.uid);
  EXPECT_EQ(kNowS, by_uid.uid_checked);
  ASSERT_NE(nullptr, by_uid.address.data);
  EXPECT_EQ(std::string("alice"), std::string((char*)by_uid.address.data, by_uid.address.len));
  // The address found by getAddress is heap memory that the caller owns and frees.
  free(by_uid.address.data);
  PeerEntry none;
  memset(&none, 0, sizeof none);
  EXPECT_EQ(0, getAddress(s, 77, &none));
  // On a miss the uid asked for is still filled in, while the address stays null with length 0.
  EXPECT_EQ(77u, none.uid);
  EXPECT_EQ(nullptr, none.address.data);
  EXPECT_EQ(0u, none.address.len);
}

TEST_F(UidMapTest, ResetTimestamps) {
  ASSERT_EQ(1, addUser(s, 5, "alice"));
  ASSERT_EQ(1, addUser(s, 6, "bob"));
  ASSERT_EQ(1, addUser(s, 7, "carol"));
  EXPECT_EQ(1, resetUidTimestamps(s, "bob"));
  EXPECT_EQ("5:alice:" + std::to_string(kNowS) + "|6:bob:0|7:carol:" + std::to_string(kNowS), rows());
  EXPECT_EQ(0, resetUidTimestamps(s, "nobody"));
  // The result counts matched rows, not changed ones: bob already has time 0 and is counted among
  // the 3.
  EXPECT_EQ(3, resetUidTimestamps(s, nullptr));
  EXPECT_EQ("5:alice:0|6:bob:0|7:carol:0", rows());
  ASSERT_EQ(1, addUser(s, 5, "alice"));
  // An address of blanks only acts like a null one and resets every row.
  EXPECT_EQ(3, resetUidTimestamps(s, "  "));
}

TEST_F(UidMapTest, AddressesWithQuotesAreData) {
  // Pasted unescaped into a statement, the first would break its syntax, the second could match
  // every row and the third could empty the table.
  const char* odd[] = {"o'brien", "x' or '1'='1", "a'); delete from contacts; --"};
  uint32_t uid = 20;
  for (const char* address : odd) EXPECT_EQ(1, addUser(s, uid++, address)) << address;
  ASSERT_EQ(1, addUser(s, 30, "plain"));
  uid = 20;
  for (const char* address : odd) {
    PeerEntry e = entry_for(address);
    EXPECT_EQ(0, getUid(s, &e));
    EXPECT_EQ(uid++, e.uid) << address;
  }
  EXPECT_EQ(1, resetUidTimestamps(s, "x' or '1'='1"));
  RawDb raw(s->path);
  // Three odd addresses and "plain" make 4 rows, and exactly one of them has been reset.
  EXPECT_EQ(4, raw.number("select count(*) from contacts"));
  EXPECT_EQ(1, raw.number("select count(*) from contacts where udts=0"));
}

TEST_F(UidMapTest, NewestProfileTimeOfUsers) {
  EXPECT_EQ(0u, getMaxProfileTime(s));
  RawDb raw(s->path);
  // 4000000000 is above 2147483647, so a signed 32-bit step on the way would spoil it. The group
  // row holds a larger time that must not win, and the NULL must not disturb the maximum.
  raw.exec("insert into contacts (uid, gid, address, prts) values (1, 0, 'a', 100), (2, 0, 'b', 4000000000), "
           "(0, 9, 'g', 4100000000), (3, 0, 'c', NULL)");
  EXPECT_EQ(4000000000u, getMaxProfileTime(s));
  EXPECT_EQ(0u, getMaxProfileTime(nullptr));
}

TEST_F(UidMapTest, ClosedStoreFails) {
  MessageStore* closed = open_store("missing/x.db");
  ASSERT_EQ(0, isOpen(closed));
  PeerEntry e = entry_for("alice");
  // A closed store gives -1, which callers can tell from the 0 of an unknown address or of a reset
  // that matched nothing.
  EXPECT_EQ(-1, getUid(closed, &e));
  EXPECT_EQ(-1, getAddress(closed, 5, &e));
  EXPECT_EQ(-1, resetUidTimestamps(closed, "alice"));
  EXPECT_EQ(-1, resetUidTimestamps(closed, nullptr));
  EXPECT_EQ(-1, addUser(closed, 5, "alice"));
}

}  // namespace
