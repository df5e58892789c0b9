// The message store's connection and access functions: opening, a missing
// folder, the statement runner, the value readers, the row buffer, the
// flush policy and the file's mode.
#include "store/message_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "runtime/clock.h"
#include "store/message_rows.h"
#include "store/schema.h"
#include "store/settings_store.h"
#include "store/status_history.h"
#include "store/synced_store.h"
#include "store/uid_map.h"
#include "store_fixture.h"
#include "support/log_capture.h"

using store_test::RawDb;
using store_test::StoreTest;

namespace {

// The tests open database files through the fixture's open_store and judge the store by its return
// values, its captured log and, where the stored bytes matter, a RawDb on the same file. They rest
// on one convention: -1 is a failure, while 0 or a positive number is success or a row count. A
// reader's default therefore comes back only when the query ran and found no row. The log capture
// and the engine clock act outside the store under test, so a test that switches to the manual
// clock switches back at its end.
class MessageStoreTest : public StoreTest {};

// A failed open still yields a store object. Callers may go on using it, so each operation has to
// report -1 by itself instead of relying on a null check.
TEST_F(MessageStoreTest, MissingFolderFailsEveryOperation) {
  LogCapture log;
  std::string file = path("missing/x.db");
  MessageStore* s = open_store("missing/x.db");
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(0, isOpen(s));
  EXPECT_EQ(-1, openResult(s));
  EXPECT_TRUE(log.contains("(createDB): kestro db open failed: " + file + "\n"));

  int64_t values[2];
  char buf[8];
  BlobValue blob = {};
  Blob address = {0, 5, (uint8_t*)"alice"};
  // Each call is paired with its name so that a failing one can be told apart in the loop. The
  // integer readers get 5 as their default, yet -1 is expected: a store that is not open is an
  // error, not an empty result.
  std::vector<std::pair<const char*, std::function<int()>>> ops = {
      {"executeSQL", [&] { return executeSQL(s, "select 1"); }},
      {"execute_bound", [&] { return execute_bound(s, "select ?", &address, 1); }},
      {"getIntValue", [&] { return getIntValue(s, "select 1", 0, 5); }},
      {"getInt64Value", [&] { return (int)getInt64Value(s, "select 1", 0, 5); }},
      {"getIntValues", [&] { return getIntValues(s, "select 1, 2", values, 2); }},
      {"getValue", [&] { return getValue(s, "select 'a'", 0, buf, sizeof buf, nullptr); }},
      {"getBlobValue", [&] { return getBlobValue(s, "select x'00'", nullptr, &blob); }},
      {"createTable", [&] { return createTable(s); }},
      {"insertOrUpdateKey", [&] { return insertOrUpdateKey(s, "a", "b", 1); }},
      {"setKey", [&] { return setKey(s, "a", "b"); }},
      {"updateSelfUid", [&] { return updateSelfUid(s, 7); }},
      {"expireMessages", [&] { return expireMessages(s); }},
      {"deleteExpired", [&] { return deleteExpired(s); }},
      {"deleteOrphanGroups", [&] { return deleteOrphanGroups(s, 0); }},
      {"countPending", [&] { return countPending(s); }},
      {"deleteSystemMessages", [&] { return deleteSystemMessages(s); }},
      {"addContactsToSync", [&] { return addContactsToSync(s, &address, 1, 1, 0xffff, 0, 0); }},
  };
  for (auto& op : ops) EXPECT_EQ(-1, op.second()) << op.first;
  // flush gives no result to check here, so the log is the only place where a wrong attempt would
  // show.
  flush(s, 1);  // nothing to flush, no failure logged
  EXPECT_FALSE(log.contains("error flushing database"));
}

TEST_F(MessageStoreTest, StatementRunnerLogsFailuresUnlessAsked) {
  MessageStore* s = open_store("exec.db");
  ASSERT_EQ(1, isOpen(s));
  // The capture starts after the open, so the count of zero lines below concerns the statement
  // runner alone.
  LogCapture log;
  // A leading @ silences the log for a statement that is expected to fail; the result is -1 all
  // the same.
  EXPECT_EQ(-1, executeSQL(s, "@select * from nowhere"));
  EXPECT_EQ(0u, log.lines().size());
  EXPECT_EQ(-1, executeSQL(s, "select * from nowhere"));
  EXPECT_TRUE(log.contains("(executeSQL): SQL Error: select * from nowhere\n"));

  ASSERT_EQ(0, executeSQL(s, "create table t (id integer, v integer)"));
  EXPECT_EQ(3, executeSQL(s, "insert into t values (1, 0), (2, 0), (3, 0)"));
  // The result is the number of changed rows: ids 2 and 3 match, so 2. An update that matches
  // nothing gives 0, which is not a failure.
  EXPECT_EQ(2, executeSQL(s, "update t set v=1 where id >= 2"));
  EXPECT_EQ(0, executeSQL(s, "@update t set v=1 where id > 9"));

  // The text has both kinds of quote and a complete statement in it. Bound as a parameter it stays
  // data, which the unchanged row count of t confirms below.
  const char* quoted = "o'brien\"; drop table t; --";
  // A blob with null data binds as SQL NULL and not as an empty text; ifnull makes that visible in
  // the row read back.
  Blob texts[2] = {{0, (uint32_t)strlen(quoted), (uint8_t*)quoted}, {0, 0, nullptr}};
  EXPECT_EQ(0, executeSQL(s, "create table names (a text, b text)"));
  EXPECT_EQ(1, execute_bound(s, "insert into names values (?, ?)", texts, 2));
  RawDb raw(path("exec.db"));
  EXPECT_EQ(std::string(quoted) + ",NULL", raw.rows("select a, ifnull(b, 'NULL') from names")[0]);
  EXPECT_EQ("3", raw.column("select count(*) from t"));
  log.clear();
  EXPECT_EQ(-1, execute_bound(s, "insert into nowhere values (?)", texts, 1));
  EXPECT_TRUE(log.contains("SQL Error: insert into nowhere values (?)"));
}

// The statements on a connection whose text starts with prefix.
int statements_like(MessageStore* s, const std::string& prefix) {
  int n = 0;
  // Passing null starts at the connection's first prepared statement. The walk covers each one not
  // yet finalized, so statements resting in the cache are counted too.
  for (sqlite3_stmt* st = sqlite3_next_stmt(s->db, nullptr); st; st = sqlite3_next_stmt(s->db, st))
    if (std::string(sqlite3_sql(st)).compare(0, prefix.size(), prefix) == 0) n++;
  return n;
}

// A statement taken from the cache belongs to its caller until store_give_back. Sharing it would
// let one caller's reset or bind destroy the row another is still reading.
TEST_F(MessageStoreTest, CachedStatementsAreOnlyEverInOneCallersHands) {
  MessageStore* s = open_store("cached.db");
  ASSERT_EQ(1, isOpen(s));
  sqlite3_stmt* a = store_cached(s, "select ?", "test");
  ASSERT_NE(nullptr, a);
  sqlite3_bind_int64(a, 1, 5);
  // Leaves the first statement standing on a row, so that any interference by the second request
  // would show in the value read afterwards.
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(a));
  // Taken while the first is out: another statement of the same text.
  sqlite3_stmt* b = store_cached(s, "select ?", "test");
  ASSERT_NE(nullptr, b);
  EXPECT_NE(a, b);
  EXPECT_EQ(5, sqlite3_column_int(a, 0));
  store_give_back(s, a);
  store_give_back(s, b);
  // Given back: handed out again, the last first, reset and unbound.
  sqlite3_stmt* again = store_cached(s, "select ?", "test");
  EXPECT_EQ(b, again);
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(again));
  EXPECT_EQ(SQLITE_NULL, sqlite3_column_type(again, 0));
  store_give_back(s, again);
  // A full cache lets the least recently given back go.
  for (int i = 0; i < int(STORE_CACHED_MAX) + 3; i++) {
    const std::string sql = "select " + std::to_string(i) + " as cached";
    sqlite3_stmt* st = store_cached(s, sql.c_str(), "test");
    ASSERT_NE(nullptr, st);
    store_give_back(s, st);
  }
  EXPECT_EQ(int(STORE_CACHED_MAX), statements_like(s, "select "));
  // The runner binds numbers in order; a statement that cannot be made fails.
  ASSERT_EQ(0, executeSQL(s, "create table t (a integer, b integer)"));
  const int64_t values[] = {3, 4};
  EXPECT_EQ(1, store_run_cached(s, "insert into t values (?, ?)", values, 2, "test"));
  EXPECT_EQ(7, getIntValue(s, "select a + b from t", 0, -1));
  LogCapture log;
  EXPECT_EQ(-1, store_run_cached(s, "insert into missing values (?)", values, 1, "test"));
  // Closing finalizes what the cache keeps (the connection closes).
  close_store(s);
}

// SQLite calls a statement busy once it has been stepped and until it is reset or has run to
// completion. Such a statement keeps a read transaction open, which is how a read hold can be
// observed from outside.
int busy_statements(MessageStore* s) {
  int n = 0;
  for (sqlite3_stmt* st = sqlite3_next_stmt(s->db, nullptr); st; st = sqlite3_next_stmt(s->db, st))
    n += sqlite3_stmt_busy(st) ? 1 : 0;
  return n;
}

TEST_F(MessageStoreTest, ReadHoldSeesTheConnectionsWritesAndEndsBeforeABatchWrites) {
  MessageStore* s = open_store("hold.db");
  ASSERT_EQ(1, isOpen(s));
  ASSERT_EQ(0, executeSQL(s, "create table t (a integer)"));
  store_read_hold(s);
  store_read_hold(s);  // held once, however often asked
  EXPECT_EQ(1, busy_statements(s));
  // Lookups and writes on the connection go on while it is held, and see
  // what it wrote.
  EXPECT_EQ(1, executeSQL(s, "insert into t values (1)"));
  EXPECT_EQ(1, getIntValue(s, "select count(1) from t", 0, -1));
  store_read_release(s);
  EXPECT_EQ(0, busy_statements(s));
  // A batch's write transaction begins and commits after the release.
  ASSERT_EQ(0, store_batch_begin(s));
  EXPECT_EQ(1, executeSQL(s, "insert into t values (2)"));
  EXPECT_EQ(0, store_batch_commit(s));
  // Both rows count: the one written during the hold and the one from the batch.
  EXPECT_EQ(2, getIntValue(s, "select count(1) from t", 0, -1));
  store_read_release(s);  // nothing held: nothing to do
  // A hold still out when the store closes goes with the connection.
  store_read_hold(s);
  close_store(s);
}

// Three outcomes must stay distinct for the readers: a value, no row, and a statement that failed.
TEST_F(MessageStoreTest, ValueReaders) {
  MessageStore* s = open_store("values.db");
  ASSERT_EQ(0, executeSQL(s, "create table v (a integer, b integer, t text, x blob)"));
  // 9000000000 does not fit 32 bits, so a reader that narrows it would be caught. The second row
  // supplies a NULL text and a longer blob for the cases below.
  ASSERT_EQ(2, executeSQL(s, "insert into v values (7, 9000000000, 'hello world', x'0102'), (8, 1, null, x'010203')"));

  EXPECT_EQ(7, getIntValue(s, "select a from v order by a", 0, -5));
  // The default -5 is neither a stored value nor the failure code, so the three results cannot be
  // confused.
  EXPECT_EQ(-5, getIntValue(s, "select a from v where a > 100", 0, -5));
  EXPECT_EQ(-1, getIntValue(s, "select a from nowhere", 0, -5));
  EXPECT_EQ(9000000000ll, getInt64Value(s, "select b from v order by a", 0, 0));
  EXPECT_EQ(42, getInt64Value(s, "select b from v where a > 100", 0, 42));

  int64_t out[2] = {0, 0};
  // Only the first row is read, one array slot per column; the result 1 says that a row was there.
  EXPECT_EQ(1, getIntValues(s, "select a, b from v order by a", out, 2));
  EXPECT_EQ(7, out[0]);
  EXPECT_EQ(9000000000ll, out[1]);
  EXPECT_EQ(0, getIntValues(s, "select a, b from v where a > 100", out, 2));
  EXPECT_EQ(-1, getIntValues(s, "select a from nowhere", out, 1));

  // Buffer and pointer start with visible content, so the checks prove that a query without a row
  // clears both.
  char buf[6] = "xxxxx";
  char* copy = (char*)"unchanged";
  EXPECT_EQ(0, getValue(s, "select t from v where a > 100", 0, buf, sizeof buf, &copy));
  EXPECT_EQ('\0', buf[0]);
  EXPECT_EQ(nullptr, copy);
  // Six bytes hold five characters and the terminator, so "hello world" is cut to "hello" in the
  // buffer. The copy carries the whole text and is the caller's to free.
  EXPECT_EQ(0, getValue(s, "select t from v where a=7", 0, buf, sizeof buf, &copy));
  EXPECT_STREQ("hello", buf);
  EXPECT_STREQ("hello world", copy);
  free(copy);
  EXPECT_EQ(0, getValue(s, "select t from v where a=8", 0, buf, sizeof buf, &copy));
  EXPECT_EQ(nullptr, copy);
  EXPECT_EQ(-1, getValue(s, "select t from nowhere", 0, buf, sizeof buf, nullptr));

  // The last row wins; a caller's buffer is used while the value fits it.
  char own[8];
  // The capacity leaves out the terminator's byte: 7 for an array of 8.
  BlobValue blob = {0, own, 7};
  EXPECT_EQ(0, getBlobValue(s, "select x from v where a=?", "7", &blob));
  EXPECT_EQ(0, blob.allocated);
  EXPECT_EQ(own, blob.data);
  // Compares three bytes of a two-byte value; the third is the zero that the reader puts behind
  // the data.
  EXPECT_EQ(0, memcmp("\x01\x02", blob.data, 3));
  // With capacity 2 the first row's two bytes fit but the second row's three do not, so the value
  // moves to allocated memory of capacity 3. The allocated mark tells the caller that it must free
  // the data.
  BlobValue grown = {0, own, 2};
  EXPECT_EQ(0, getBlobValue(s, "select x from v order by a", nullptr, &grown));
  EXPECT_EQ(1, grown.allocated);
  EXPECT_EQ(3, grown.capacity);
  EXPECT_EQ(0, memcmp("\x01\x02\x03", grown.data, 4));
  free(grown.data);
  BlobValue none = {};
  EXPECT_EQ(-1, getBlobValue(s, "select x from nowhere", nullptr, &none));
}

// Null data or a zero length gives null and allocates nothing. The first real value of 10 bytes
// gets the minimum capacity of 1023, 2000 bytes raise it to exactly 2000, and 3 bytes leave it
// there. Capacity excludes the terminator.
TEST_F(MessageStoreTest, RowBufferGrowsAndNeverShrinks) {
  RowBuffer b;
  initBuffer(&b);
  std::string bytes(2000, 'q');
  EXPECT_EQ(nullptr, setBuffer(&b, nullptr, 10));
  EXPECT_EQ(nullptr, setBuffer(&b, bytes.data(), 0));
  EXPECT_EQ(nullptr, b.data);
  char* first = setBuffer(&b, bytes.data(), 10);
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(1023, b.capacity);
  EXPECT_EQ(10u, strlen(first));
  EXPECT_EQ(2000u, strlen(setBuffer(&b, bytes.data(), 2000)));
  EXPECT_EQ(2000, b.capacity);
  EXPECT_EQ(3u, strlen(setBuffer(&b, "abc", 3)));
  EXPECT_EQ(2000, b.capacity);
  freeBuffer(&b);
  EXPECT_EQ(nullptr, b.data);
}

TEST_F(MessageStoreTest, FlushAfterSixtyFourChangesOrThreeSeconds) {
  engine_clock_manual(1700000000000ull);
  MessageStore* s = open_store("flush.db");
  ASSERT_EQ(1, isOpen(s));
  // A forced flush ignores both limits and sets the starting point: no changes pending, last flush
  // at the current manual time.
  flush(s, 1);
  EXPECT_EQ(0, s->changes.load());
  uint64_t start = engine_clock_ms();
  EXPECT_EQ(start, s->last_flush_ms.load());

  for (int i = 0; i < 64; i++) store_note_change(s);
  flush(s, 0);
  EXPECT_EQ(64, s->changes.load());  // not due at 64
  store_note_change(s);
  flush(s, 0);
  EXPECT_EQ(0, s->changes.load());  // the 65th change is

  store_note_change(s);
  // The clock advances in microseconds, so this is 3000 ms; the further 1000 below adds the one
  // millisecond that passes the limit.
  engine_clock_advance(3000 * 1000);
  flush(s, 0);
  EXPECT_EQ(1, s->changes.load());  // 3000 ms is not more than 3000
  engine_clock_advance(1000);
  flush(s, 0);
  EXPECT_EQ(0, s->changes.load());
  EXPECT_EQ(start + 3001, s->last_flush_ms.load());
  engine_clock_system();
}

TEST_F(MessageStoreTest, DatabaseFileAndJournalArePrivate) {
  {
    // The inner block ends this connection before the mode is widened and the store opens the
    // file. An existing file must be tightened as well as a new one created private.
    RawDb old(path("old.db"));
    old.exec("create table x (a integer)");
  }
  ASSERT_EQ(0, chmod(path("old.db").c_str(), 0644));
  for (const char* name : {"new.db", "old.db"}) {
    SCOPED_TRACE(name);
    MessageStore* s = open_store(name);
    ASSERT_EQ(1, isOpen(s));
    struct stat st;
    ASSERT_EQ(0, stat(path(name).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // A kept journal shows the mode SQLite gives it.
    EXPECT_EQ(0, executeSQL(s, "pragma journal_mode=persist"));
    // The journal appears only once something is written; persist mode then keeps it after the
    // commit, so its mode can be read.
    EXPECT_EQ(0, setKey(s, "k", "v"));
    ASSERT_EQ(0, stat((path(name) + "-journal").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
  }
}

TEST_F(MessageStoreTest, SettingsKeysAreBound) {
  MessageStore* s = open_store("keys.db");
  // insertOrUpdateKey returns the number of rows changed. Its last argument chooses between
  // inserting (1) and updating (0), and a null name or value is refused in both modes.
  EXPECT_EQ(-1, insertOrUpdateKey(s, nullptr, "v", 1));
  EXPECT_EQ(-1, insertOrUpdateKey(s, "n", nullptr, 0));
  EXPECT_EQ(0, insertOrUpdateKey(s, "new", "v", 0));  // nothing to update
  EXPECT_EQ(1, insertOrUpdateKey(s, "new", "v", 1));
  EXPECT_EQ(0, insertOrUpdateKey(s, "new", "w", 1));  // ignored: the name exists
  EXPECT_EQ(0, setKey(s, "new", "v"));                // same value: one row all the same
  const char* name = "it's";
  // Spliced into the statement, this value would end the literal early and change the condition.
  // The rows "new" and "other" are read back to show that only the intended row was written.
  const char* value = "a' or '1'='1";
  EXPECT_EQ(0, setKey(s, name, value));
  EXPECT_EQ(0, setKey(s, "other", "x"));
  RawDb raw(path("keys.db"));
  EXPECT_EQ(value, raw.column("select val from settings where name='it''s'"));
  EXPECT_EQ("x", raw.column("select val from settings where name='other'"));
  EXPECT_EQ("v", raw.column("select val from settings where name='new'"));
}

}  // namespace
