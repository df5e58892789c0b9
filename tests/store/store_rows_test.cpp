// Row operations the store's opening relies on: the own uid row, waiting
// and expired rows, orphaned groups, and the batched upsert of table
// synced.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/clock.h"
#include "store/message_rows.h"
#include "store/message_store.h"
#include "store/synced_store.h"
#include "store/uid_map.h"
#include "store_fixture.h"
#include "support/log_capture.h"

using store_test::RawDb;
using store_test::StoreTest;

namespace {

// Milliseconds, like the ts and rts columns; the expiry column is in seconds.
const uint64_t kNow = 1700000000000ull;

// Each test gets a fresh store under a clock that stands still, so whether a row is due depends on
// the numbers in the test and not on how long it runs.
class StoreRowsTest : public StoreTest {
 protected:
  // The clock is set before the store opens, so anything the opening does with time already sees
  // kNow.
  void SetUp() override {
    StoreTest::SetUp();
    engine_clock_manual(kNow);
    s_ = open_store("rows.db");
    ASSERT_EQ(1, isOpen(s_));
    executeSQL(s_, "pragma synchronous=off");
  }
  // The clock is shared by the process; left manual, it would stand still for the tests that
  // follow.
  void TearDown() override {
    engine_clock_system();
    StoreTest::TearDown();
  }
  // Reads through a second connection, so it shows what is committed in the file. Rows come as
  // id:address:f:u in address order.
  std::string synced() {
    RawDb raw(path("rows.db"));
    return raw.column("select group_concat(id||':'||address||':'||f||':'||u, '|') from (select * from synced order by "
                      "address)");
  }
  MessageStore* s_ = nullptr;
};

// A row is the user's own if it has uid 0 with flag 16, or already has the given uid. Neither mark
// alone on another contact is enough: 'other' has uid 0 without the flag, 'bob' has the flag with
// uid 8, and both stay.
TEST_F(StoreRowsTest, UpdateSelfUidMarksTheOwnRow) {
  ASSERT_EQ(4, executeSQL(s_, "insert into contacts (uid, gid, address, flag) values (0, 0, 'me', 16), "
                              "(7, 0, 'me2', 4099), (0, 0, 'other', 0), (8, 0, 'bob', 16)"));
  // 'me' gains uid 7, and the flag of 'me2' is replaced, not merged: 4099 becomes 16, where an or
  // would give 4115.
  EXPECT_EQ(2, updateSelfUid(s_, 7));
  RawDb raw(path("rows.db"));
  EXPECT_EQ("me:7:16|me2:7:16|other:0:0|bob:8:16",
            raw.column("select group_concat(address||':'||uid||':'||flag, '|') from contacts"));
}

// Follows seven rows through counting, expiring and deleting, each step working on what the one
// before left.
TEST_F(StoreRowsTest, WaitingExpiredAndRetainedRows) {
  std::string now = std::to_string(kNow);
  // mid: (status, expiry s, flag, ts, rts)
  std::string rows = "insert into messages (mid, gid, channel, status, expiry, flag, ts, rts) values "
                     "('w1', 0, 0, 0, 60, 0, " +
                     now +
                     ", 0), "  // waiting
                     "('w2', 0, 0, 0, 3, 0, " +
                     now +
                     ", 0), "  // waiting, due in 3 s
                     "('e1', 0, 0, 0, 1, 0, " +
                     now +
                     ", 0), "  // due within 2 s: expired
                     "('h1', 0, 0, 0, 60, 1152921504606846976, " +
                     now +
                     ", 0), "  // held
                     "('s1', 0, 0, 1, 60, 0, " +
                     now + ", " + std::to_string(kNow - 1) +
                     "), "  // retention passed
                     "('s2', 0, 0, 1, 60, 0, " +
                     now + ", " + std::to_string(kNow + 1000) +
                     "), "
                     "('w3', 0, 0, 0, 60, 0, " +
                     now + ", " + std::to_string(kNow - 1) + ")";  // waiting rows stay
  ASSERT_EQ(7, executeSQL(s_, rows.c_str()));
  // h1 has status 0 too, but its flag (bit 60) keeps it out of the count.
  EXPECT_EQ(4, countPending(s_));  // w1, w2, e1, w3
  // e1 has 1 s left and becomes 132; w2, with 3 s left, does not.
  EXPECT_EQ(1, expireMessages(s_));
  EXPECT_EQ(3, countPending(s_));
  // s1 goes because its rts lies 1 ms back and it is no longer waiting. e1 now has status 132 but
  // rts 0, which sets no end to its retention.
  EXPECT_EQ(1, deleteExpired(s_));
  RawDb raw(path("rows.db"));
  EXPECT_EQ("e1:132|h1:0|s2:1|w1:0|w2:0|w3:0",
            raw.column("select group_concat(mid||':'||status, '|') from (select * from messages order by mid)"));
  // The step is in microseconds: 3 s, exactly the expiry of w2.
  engine_clock_advance(3000 * 1000);
  // No expireMessages ran since the step, so countPending compares the expiry with the clock
  // itself.
  EXPECT_EQ(2, countPending(s_));  // w2 has expired now
}

// A group goes when its flag has 128 or 8192 and no message carries its gid.
TEST_F(StoreRowsTest, OrphanGroupsAreLeftGroupsWithoutMessages) {
  ASSERT_EQ(5, executeSQL(s_, "insert into contacts (uid, gid, address, flag) values (0, 1, 'g1', 128), "
                              "(0, 2, 'g2', 8192), (0, 3, 'g3', 128), (0, 4, 'g4', 0), (0, 5, 'g5', 128)"));
  ASSERT_EQ(1, executeSQL(s_, "insert into messages (mid, gid, status, ts) values ('m', 3, 1, 1)"));
  // A gid other than 0 limits the deletion to that group; 0 then takes g1 and g2. g3 is kept by
  // its message, g4 by its flag.
  EXPECT_EQ(1, deleteOrphanGroups(s_, 5));
  EXPECT_EQ(2, deleteOrphanGroups(s_, 0));
  RawDb raw(path("rows.db"));
  EXPECT_EQ("3|4", raw.column("select gid from contacts order by gid"));
}

// An upsert either keeps a row's id or gives it a new one, which moves the row in id order.
TEST_F(StoreRowsTest, SyncedUpsertKeepsOrMovesRows) {
  Blob a[] = {{0, 5, (uint8_t*)"alice"}, {0, 0, (uint8_t*)""}, {0, 3, (uint8_t*)"bob"}};
  // The empty address in the middle is skipped without using up an id, so bob gets 2.
  EXPECT_EQ(0, addContactsToSync(s_, a, 3, 3, 0xffff, 0, 1));
  EXPECT_EQ("1:alice:3:1|2:bob:3:1", synced());
  EXPECT_EQ(0, addContactsToSync(s_, &a[0], 1, 3, 0xffff, 0, 0));  // same flags: same id
  EXPECT_EQ("1:alice:3:0|2:bob:3:1", synced());
  EXPECT_EQ(0, addContactsToSync(s_, &a[2], 1, 3, 0xffff, 1, 0));  // changed: always a new id
  std::string after = synced();
  EXPECT_EQ("1:alice:3:0", after.substr(0, after.find('|')));
  // Which id bob gets is left open; the check is that it no longer starts with 2.
  EXPECT_NE("2", after.substr(after.find('|') + 1, 1));
  // The mask decides which bits the new value sets; a flag change moves the row.
  EXPECT_EQ(0, addContactsToSync(s_, &a[0], 1, 0x20004, 0xffff0000, 0, 0));
  RawDb raw(path("rows.db"));
  // Bits outside the mask keep their stored value: 3 stays from the old flags, 0x20000 comes from
  // the new ones, and the 4 is masked off. 0x20003 is 131075.
  EXPECT_EQ("131075", raw.column("select f from synced where address='alice'"));
  EXPECT_NE("1", raw.column("select id from synced where address='alice'"));
  EXPECT_EQ(0, addContactsToSync(s_, &a[1], 1, 3, 0xffff, 0, 0));  // only empty addresses: nothing
  EXPECT_EQ(0, addContactsToSync(s_, a, 0, 3, 0xffff, 0, 0));
}

// Quotes in an address are stored as text. Pasted into the statement, the second one would end its
// value and add a row 'y'.
TEST_F(StoreRowsTest, SyncedAddressesAreBound) {
  const char* texts[] = {"o'brien", "x'),('y',1,1)--", "\"sender\""};
  Blob a[3];
  for (int i = 0; i < 3; i++) a[i] = {0, (uint32_t)strlen(texts[i]), (uint8_t*)texts[i]};
  EXPECT_EQ(0, addContactsToSync(s_, a, 3, 1, 0xffff, 0, 0));
  RawDb raw(path("rows.db"));
  EXPECT_EQ("\"sender\"|o'brien|x'),('y',1,1)--", raw.column("select address from synced order by address"));
}

TEST_F(StoreRowsTest, LargeUpsertRunsInBatchesAndReportsAFailedOne) {
  // 303 parameters take 100 rows of (address, f, u) and the clause's three:
  // 6000 addresses are 60 statements.
  const int kCount = 6000;
  sqlite3_limit(s_->db, SQLITE_LIMIT_VARIABLE_NUMBER, 303);
  std::vector<std::string> names;
  for (int i = 0; i < kCount; i++) {
    char name[32];
    snprintf(name, sizeof name, "user%06d@example.invalid", i);
    names.push_back(name);
  }
  std::vector<Blob> a;
  // A Blob points into its string's bytes, so these are taken after names is complete; growing the
  // vector could move the strings.
  for (const std::string& n : names) a.push_back({0, (uint32_t)n.size(), (uint8_t*)n.data()});
  EXPECT_EQ(0, addContactsToSync(s_, a.data(), kCount, 5, 0xffff, 0, 0));
  EXPECT_EQ(kCount, getIntValue(s_, "select count(*) from synced", 0, -1));
  EXPECT_EQ(kCount, getIntValue(s_, "select count(*) from synced where f=5", 0, -1));

  // One refused address fails its batch: -1, and the other batches are written.
  ASSERT_EQ(kCount, executeSQL(s_, "delete from synced"));
  // The abort undoes the whole statement, so the 99 other rows of that batch are lost with the
  // refused one.
  ASSERT_LE(
      0, executeSQL(s_, "create trigger refuse before insert on synced when new.address='user003000@example.invalid' "
                        "begin select raise(abort, 'refused'); end"));
  LogCapture log;
  EXPECT_EQ(-1, addContactsToSync(s_, a.data(), kCount, 5, 0xffff, 0, 0));
  // A single logged error shows that the failed batch is not tried again.
  EXPECT_EQ(1u, log.count("SQL Error: insert or replace into synced (address, f, u) values (?, ?, ?),"));
  int written = getIntValue(s_, "select count(*) from synced", 0, -1);
  EXPECT_EQ(kCount - 100, written);  // the batch of rows 3000 to 3099
  // The first and last addresses show that batches before the failure stay written and those after
  // it still run.
  EXPECT_EQ(1, getIntValue(s_, "select count(*) from synced where address='user000000@example.invalid'", 0, -1));
  EXPECT_EQ(1, getIntValue(s_, "select count(*) from synced where address='user005999@example.invalid'", 0, -1));
}

}  // namespace
