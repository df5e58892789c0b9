// The schema of version 18: a new database, a second open, column checks,
// and the upgrades of older databases written by the fixture scripts in
// tests/store/fixtures.
#include "store/schema.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "runtime/clock.h"
#include "store/message_store.h"
#include "store_fixture.h"
#include "support/log_capture.h"

using store_test::RawDb;
using store_test::StoreTest;

namespace {

// Milliseconds, compared with initts unscaled; the odd 123 at the end makes a value cut to whole
// seconds fail.
const uint64_t kWallMs = 1700000000123ull;

// The object a schema statement creates: the word after "exists".
std::string object_name(const char* statement) {
  std::string s = statement;
  // The 7 is the length of "exists ", so "create index if not exists ilocuid on locs (uid)" gives
  // "ilocuid". A statement must hold "exists " and have a space after the name: without the first,
  // npos + 7 wraps round to offset 6 and a wrong word comes back.
  size_t at = s.find("exists ") + 7;
  return s.substr(at, s.find(' ', at) - at);
}

class SchemaTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // From here the time stands still until a test advances it, so the initts written by an open
    // can be compared exactly.
    engine_clock_manual(kWallMs);
  }
  void TearDown() override {
    // The clock calls name no store or app, so a manual time left in place would carry over to
    // later tests in the same process.
    engine_clock_system();
    StoreTest::TearDown();
  }
  // Gives the schema that upgraded databases are compared with. It is read from a database made by
  // the current code, not from a fixed text, so a schema change needs no edit here.
  std::vector<std::string> fresh_schema() {
    MessageStore* s = open_store("fresh.db");
    EXPECT_EQ(1, isOpen(s));
    close_store(s);
    RawDb raw(path("fresh.db"));
    return raw.schema();
  }
  // The name is pasted into the SQL unescaped, so it must not hold a quote. Values come back as
  // text, which is why numbers are compared as strings.
  std::string setting(RawDb& raw, const std::string& name) {
    return raw.column("select val from settings where name='" + name + "'");
  }
};

TEST_F(SchemaTest, NewDatabaseHoldsEveryObjectAndTheVersionKeys) {
  DBApp* a = app(7);
  ASSERT_NE(nullptr, a);
  LogCapture log;
  MessageStore* s = open_store("new.db", a);
  ASSERT_EQ(1, isOpen(s));
  EXPECT_EQ(0, openResult(s));
  EXPECT_FALSE(log.contains("SQL Error"));

  RawDb raw(path("new.db"));
  std::vector<std::string> expected;
  for (const char* statement : kSchemaStatements) expected.push_back(object_name(statement));
  // The query below sorts by name, so the list taken in statement order has to be sorted too
  // before the two can be equal.
  std::sort(expected.begin(), expected.end());
  // The list follows kSchemaStatements by itself, the count does not: adding or removing a
  // statement means changing this number on purpose.
  ASSERT_EQ(47u, expected.size());
  // SQLite's automatic indexes have no sql text, and sqlite_sequence is a table SQLite makes
  // itself; neither comes from a schema statement, so both are left out.
  std::vector<std::string> names = raw.rows(
      "select name from sqlite_master where sql is not null and name != 'sqlite_sequence' order by name");
  EXPECT_EQ(expected, names);
  EXPECT_EQ("18", setting(raw, "dbschema"));
  EXPECT_EQ("ok", setting(raw, "mfm"));
  EXPECT_EQ(std::to_string(kWallMs), setting(raw, "initts"));
  EXPECT_EQ("7", setting(raw, "uid"));
}

TEST_F(SchemaTest, SecondOpenLeavesTheDatabaseAlone) {
  close_store(open_store("twice.db"));
  {
    RawDb raw(path("twice.db"));
    // Two marks that a repeated creation would wipe out: it would make iwhen again and write a new
    // initts.
    raw.exec("drop index iwhen; update settings set val='5' where name='initts'");
  }
  // The advance is in microseconds, so this is 60 s; an initts written anew would read
  // 1700000060123 instead of 5.
  engine_clock_advance(60000000);
  MessageStore* s = open_store("twice.db");
  ASSERT_EQ(1, isOpen(s));
  RawDb raw(path("twice.db"));
  EXPECT_EQ("0", raw.column("select count(*) from sqlite_master where name='iwhen'"));
  EXPECT_EQ("5", setting(raw, "initts"));
}

// A database at the current version made by an earlier version lacks the
// indexes added since: its next open makes them, drops the second index of
// marked rows an earlier version made (imarkgroup) and leaves the rest
// alone.
TEST_F(SchemaTest, IndexesAddedToTheCurrentVersionAreMadeAtOpen) {
  const char* added[] = {"imoved", "imarkread"};
  close_store(open_store("earlier.db"));
  {
    RawDb raw(path("earlier.db"));
    for (const char* name : added) raw.exec(std::string("drop index if exists ") + name);
    // Unlike the indexes in added, iwhen must stay missing: this tells an open that makes a few
    // named indexes from one that runs the whole schema again.
    raw.exec("drop index iwhen; update settings set val='5' where name='initts'");
    raw.exec("create index imarkgroup on messages (gid, ts) where status < 3 and status != 0");
  }
  MessageStore* s = open_store("earlier.db");
  ASSERT_EQ(1, isOpen(s));
  RawDb raw(path("earlier.db"));
  for (const char* name : added)
    EXPECT_EQ("1",
              raw.column(std::string("select count(*) from sqlite_master where type='index' and name='") + name + "'"))
        << name;
  EXPECT_EQ("0", raw.column("select count(*) from sqlite_master where name='imarkgroup'"));
  EXPECT_EQ("0", raw.column("select count(*) from sqlite_master where name='iwhen'"));
  EXPECT_EQ("5", setting(raw, "initts"));
  EXPECT_EQ("18", setting(raw, "dbschema"));
}

TEST_F(SchemaTest, HasColumnAndCreateColumn) {
  MessageStore* s = open_store("columns.db");
  struct Case {
    const char* table;
    const char* column;
    int found;
  } cases[] = {
      {"messages", "ts", 1}, {"messages", "TS", 1},        {"messages", "t", 0},     {"messages", "gmc", 1},
      {"synced", "u", 1},    {"contacts", "thumbnail", 0}, {"nosuchtable", "ts", 0},
  };
  // Column names match without regard to case ("TS") but not by prefix ("t"), and a table that
  // does not exist counts as a column not found, not as an error.
  for (const Case& c : cases) EXPECT_EQ(c.found, hasColumn(s, c.table, c.column)) << c.table << "." << c.column;

  // A column that already exists is answered -1 and its index is not made either, which the query
  // for iwhen2 checks.
  EXPECT_EQ(-1, createColumn(s, "messages", "ts", "integer", "iwhen2"));
  EXPECT_EQ(0, createColumn(s, "messages", "extra", "text", "iextra"));
  EXPECT_EQ(1, hasColumn(s, "messages", "extra"));
  RawDb raw(path("columns.db"));
  EXPECT_EQ("0", raw.column("select count(*) from sqlite_master where name='iwhen2'"));
  EXPECT_EQ("messages", raw.column("select tbl_name from sqlite_master where name='iextra'"));
}

// An upgrade case: the fixture, tables a new database does not have, and
// (statement, expected rows) checks of the data kept and moved.
struct UpgradeCase {
  const char* fixture;
  std::vector<std::string> extra_tables;
  std::vector<std::pair<std::string, std::string>> checks;
};

// The inner select fixes the order, since group_concat joins rows as they reach it; the expected
// strings depend on that order.
const char* kMessageFlags =
    "select group_concat(mid||':'||flag||':'||status, '|') from (select * from messages order by mid)";
// Without ifnull a null u would make the whole joined text null, and group_concat would silently
// skip that row.
const char* kSynced =
    "select group_concat(address||':'||f||':'||ifnull(u, 'NULL'), '|') from (select * from synced order by address)";
const char* kContactFlags =
    "select group_concat(address||':'||flag, '|') from (select * from contacts order by address)";
// The count comes first and ifnull covers the empty table, where group_concat gives null: no
// members read "0:", two read "2:40:alice:1|40:bob:2".
const char* kMembers = "select count(*)||':'||ifnull(group_concat(gid||':'||address||':'||type, '|'), '') from members";
const char* kStatusRows =
    "select group_concat(id||':'||uid||':'||dts||':'||rts, '|') from (select * from mstatus order by id, uid)";

// The large expected flags are sums of single bits: 288230376151711744 is 2^58,
// 1297036692682702848 is 2^60 + 2^57, and 144115188075855873 is 2^57 + 1. The start version
// matters: bit 16 (65536) is still set in a row of v5.sql after the upgrade, and alice keeps
// contact flag 4096 from v13.sql but not from v7.sql.
const UpgradeCase kUpgrades[] = {
    {"v3.sql",
     {},
     {{kMessageFlags,
       "101:288230376151711744:1|102:576460752303423488:2|103:1152921504606846976:3|104:144115188075855873:18|105:"
       "129:19"},
      {kSynced, "alice:1:0|bob:6:0|carol:8:0"},
      {kContactFlags, "alice:0|bob:0|carol:0|dave:1|group40:1|me:16"},
      {kMembers, "0:"},
      {"select fid||':'||path from files", "f1:/x/a.jpg"},
      {kStatusRows, "101:11:10:0"},
      {"select val from settings where name='initts'", "1500000000000"},
      {"select val from settings where name='mfm'", "ok"}}},
    {"v4.sql",
     {},
     {{"select group_concat(mid||':'||flag, '|') from (select * from messages where mid in ('101', '106') order by "
       "mid)",
       "101:288230376151711744|106:1297036692682702848"},
      {kMembers, "2:40:alice:1|40:bob:2"},
      {kSynced, "alice:1:0"},
      {kContactFlags, "alice:0|group40:0"}}},
    {"v5.sql",
     {},
     {{kMessageFlags, "101:288230376151711744:1|102:65536:2"},
      {kSynced, "alice:2:0"},
      {kContactFlags, "alice:0"},
      {kMembers, "1:40:alice:1"}}},
    {"v7.sql",
     {},
     {{kSynced, "alice:65537:NULL|bob:2:0|carol:10:0"},
      {"select id from synced where address='alice'", "1"},
      {"select id > 2 from synced where address='bob'", "1"},
      {kContactFlags, "alice:0|bob:0|carol:0|dave:5"},
      {"select hex(vb) from settings where name='g_data'", "10203040"},
      {"select tid from messages", "5"}}},
    {"v13.sql",
     {},
     {{kStatusRows, "101:11:100:0|101:12:150:0|102:11:300:0"},
      {kContactFlags, "alice:4096|group40:0"},
      {"select group_concat(mid||':'||ifnull(ftg, '')||':'||refid, '|') from (select * from messages order by mid)",
       "101:tag1:9|102::0"},
      {kMembers, "2:40:alice:1|40:bob:1"},
      {kSynced, "alice:1:0"}}},
    {"v15.sql",
     {},
     {{kStatusRows, "101:11:100:0|101:12:150:0"},
      {"select url from messages", "https://example.com/a"},
      {"select udts from contacts where address='alice'", "77"},
      {kMembers, "1:40:alice:1"}}},
    {"thumbnail.sql",
     {"ctemp"},
     {{"select group_concat(address||':'||ifnull(hex(thumbnail), ''), '|') from (select * from ctemp order by address)",
       "alice:FFD8|bob:"},
      {"select count(*) from contacts", "0"},
      {"select count(*) from sqlite_master where tbl_name='ctemp' and type='index'", "0"},
      {kMembers, "0:"},
      {"select mid from messages", "101"}}},
};

TEST_F(SchemaTest, OlderDatabasesAreBroughtToVersion18WithTheirRows) {
  std::vector<std::string> fresh = fresh_schema();
  DBApp* a = app(7);
  ASSERT_NE(nullptr, a);
  for (const UpgradeCase& c : kUpgrades) {
    SCOPED_TRACE(c.fixture);
    std::string name = std::string(c.fixture) + ".db";
    load_fixture(c.fixture, name);
    // A capture for each case, made before the open, so that lines logged for one fixture cannot
    // fail the next.
    LogCapture log;
    MessageStore* s = open_store(name, a);
    ASSERT_EQ(1, isOpen(s));
    // An upgrade that could not complete logs "schema version N kept", so the missing word shows
    // that no step failed.
    EXPECT_FALSE(log.contains("kept"));
    RawDb raw(path(name));
    EXPECT_EQ(fresh, raw.schema(c.extra_tables));
    EXPECT_EQ("18", raw.column("select val from settings where name='dbschema'"));
    for (const auto& check : c.checks) EXPECT_EQ(check.second, raw.column(check.first)) << check.first;
  }
}

// An upgrade that fails keeps its old version and runs again at the next open, so the move of bit
// 16 to bit 58 can be reached twice. Bit 16 may be in use again by then, and a second move would
// turn 65536 into 288230376151711744.
TEST_F(SchemaTest, FlagBitsMoveOnce) {
  load_fixture("v4.sql", "v4.db");
  close_store(open_store("v4.db"));
  {
    RawDb raw(path("v4.db"));
    EXPECT_EQ("288230376151711744", raw.column("select flag from messages where mid='101'"));
    // The version is lowered again and bit 16 set anew: the marker keeps the
    // bit where it is.
    raw.exec("update settings set val='4' where name='dbschema'; update messages set flag=65536 where mid='101'");
  }
  MessageStore* s = open_store("v4.db");
  ASSERT_EQ(1, isOpen(s));
  RawDb raw(path("v4.db"));
  EXPECT_EQ("65536", raw.column("select flag from messages where mid='101'"));
  EXPECT_EQ("18", raw.column("select val from settings where name='dbschema'"));
}

TEST_F(SchemaTest, UpgradeThatCannotCompleteKeepsItsVersionAndIsRetried) {
  std::vector<std::string> fresh = fresh_schema();
  load_fixture("v13.sql", "stuck.db");
  {
    // A table the schema's index statement cannot serve.
    RawDb raw(path("stuck.db"));
    // A "create table if not exists" passes over a table that is already there, so locs stays
    // without uid and the index on that column fails.
    raw.exec("create table locs (uid2 integer)");
  }
  LogCapture log;
  MessageStore* s = open_store("stuck.db");
  ASSERT_EQ(1, isOpen(s));
  EXPECT_TRUE(log.contains("SQL Error: create index if not exists ilocuid on locs (uid)"));
  EXPECT_TRUE(log.contains("schema version 13 kept"));
  {
    RawDb raw(path("stuck.db"));
    // The stored version must stay at 13 although later steps succeeded, as it is what makes the
    // next open try the upgrade again.
    EXPECT_EQ("13", raw.column("select val from settings where name='dbschema'"));
    // Everything after the failing statement ran all the same.
    EXPECT_EQ(1, hasColumn(s, "contacts", "gmts"));
    EXPECT_EQ(1, hasColumn(s, "messages", "url"));
    EXPECT_EQ("1", raw.column("select count(*) from sqlite_master where name='imga'"));
    EXPECT_EQ("3", raw.column("select count(*) from mstatus"));
  }
  close_store(s);
  {
    RawDb raw(path("stuck.db"));
    raw.exec("drop table locs");
  }
  // The first open logged "kept"; left in the capture, it would fail the check after the retry.
  log.clear();
  close_store(open_store("stuck.db"));
  EXPECT_FALSE(log.contains("kept"));
  RawDb raw(path("stuck.db"));
  EXPECT_EQ("18", raw.column("select val from settings where name='dbschema'"));
  EXPECT_EQ(fresh, raw.schema());
}

TEST_F(SchemaTest, ContactSyncBitsStayUntilTheyAreInSynced) {
  load_fixture("v7.sql", "v7.db");
  {
    RawDb raw(path("v7.db"));
    // Makes every insert into synced fail, so the bits taken from contacts have nowhere to go.
    raw.exec("create trigger refuse before insert on synced begin select raise(abort, 'refused'); end");
  }
  LogCapture log;
  close_store(open_store("v7.db"));
  EXPECT_TRUE(log.contains("contact sync bits not moved"));
  {
    RawDb raw(path("v7.db"));
    // No contact may lose its bits before synced holds them, as they would then exist nowhere; the
    // version stays at 7 so that the move is tried again.
    EXPECT_EQ("alice:4096|bob:8192|carol:139264|dave:5", raw.column(kContactFlags));
    EXPECT_EQ("7", raw.column("select val from settings where name='dbschema'"));
    raw.exec("drop trigger refuse");
  }
  close_store(open_store("v7.db"));
  RawDb raw(path("v7.db"));
  // The retry clears the moved bits and leaves other flags alone, such as dave's 5. In synced,
  // bob's 8192 becomes 2, and carol's 139264, which is 131072 + 8192, becomes 8 + 2 = 10.
  EXPECT_EQ("alice:0|bob:0|carol:0|dave:5", raw.column(kContactFlags));
  EXPECT_EQ("alice:65537:NULL|bob:2:0|carol:10:0", raw.column(kSynced));
  EXPECT_EQ("18", raw.column("select val from settings where name='dbschema'"));
}

}  // namespace
