// The storage-backed engine: what query_kestro makes, the listener it
// registers and the one it keeps, database file names, opening the
// database and the periodic clean-up.
#include "store/dbapp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../engine/quiet_listener.h"
#include "kestro/engine_entry.h"
#include "runtime/clock.h"
#include "store/message_store.h"
#include "store_fixture.h"
#include "support/log_capture.h"
#include "support/store_now.h"

using store_test::RawDb;
using store_test::StoreTest;

namespace {

// Follows the engine from creation to regular use: query_kestro builds it without a store,
// open_database turns a name and the login uid into a file and attaches the store, and the
// clean-up then works on that store. The tests look at the engine's own fields as well as at the
// file, which they read through a separate handle. Rows that opening should count or clean have to
// be in the file beforehand, so one test opens the same database twice.
class DBAppTest : public StoreTest {
 protected:
  std::string databases() const { return dir_ + "/Databases"; }
  bool exists(const std::string& file) const { return access(file.c_str(), F_OK) == 0; }
};

// A listener that counts the connection statuses it is told.
class StatusCounter : public QuietListener {
 public:
  // Keeps each status in order of arrival, so a test can compare the values as well as their
  // number.
  int32_t on_connection_status(int32_t status, int32_t, uint8_t, void*) override {
    statuses.push_back(status);
    return 0;
  }
  std::vector<int32_t> statuses;
};

TEST_F(DBAppTest, QueryKestroMakesTheListenerZeroAndDefault) {
  IKestro* api = query_kestro(dir_.c_str(), 0);
  ASSERT_NE(nullptr, api);
  CAPI* engine = static_cast<CAPI*>(api);
  DBApp* a = static_cast<DBApp*>(engine);
  store_test::keep(a);
  // Compares raw addresses: the INotify part must sit at the very start of the object, so a
  // pointer to either has the same value.
  EXPECT_EQ((void*)static_cast<INotify*>(a), (void*)a);  // INotify first
  EXPECT_EQ(static_cast<IKestro*>(a), api);
  EXPECT_EQ(0, engine->default_listener);
  EXPECT_EQ(static_cast<INotify*>(a), engine->get_listener(0));
  // Nothing is registered under 0x99, so the lookup falls back to the default listener, which is
  // the engine itself.
  EXPECT_EQ(static_cast<INotify*>(a), engine->get_listener(0x99));
  // Creating the engine attaches no store; that is left to open_database.
  EXPECT_EQ(nullptr, store_now(a));
  EXPECT_EQ(a->get_session_state(), a->state);
  EXPECT_EQ(28800u, a->edit_window.load());
  EXPECT_EQ(0xffffu, a->remote_ops.load());
  EXPECT_EQ(1800000u, a->presence_duration);
  EXPECT_EQ(5000u, a->min_activity);
  EXPECT_EQ(15000u, a->online_window);
  EXPECT_EQ(1u, a->sync_enabled);
  ASSERT_NE(nullptr, a->read_sessions);

  // The application's listener is kept apart; a second one replaces it.
  StatusCounter first, second;
  EXPECT_EQ(0, api->add_listener(5, &first, 1));
  EXPECT_EQ(&first, a->app_notify);
  EXPECT_EQ(0, api->add_listener(0, &second, 0));
  EXPECT_EQ(&second, a->app_notify);
  // The id passed to add_listener does not put the application's listener into the table. Slot 5
  // stays empty and a lookup of 5 still yields the engine, so the engine keeps receiving the
  // events itself.
  EXPECT_EQ(nullptr, engine->listeners[5]);
  EXPECT_EQ(static_cast<INotify*>(a), engine->get_listener(5));
  EXPECT_EQ(0, engine->default_listener);
  // The status goes to the engine as default listener, which passes it on to app_notify. That is
  // now second, so first hears nothing.
  engine->set_connection_status(CONN_CONNECTING, 0);
  EXPECT_TRUE(first.statuses.empty());
  EXPECT_EQ(std::vector<int32_t>{CONN_CONNECTING}, second.statuses);
}

// A uid other than 0 goes in as -uid before the extension, and .db is added where there is none;
// with uid 0 an absolute name stays as it is. A dot in a folder name or at the very end does not
// count as an extension, so a.b/msgs becomes a.b/msgs-7.db. Leading blanks are dropped from a
// relative name, but a blank before an absolute path is kept and no folder is put in front.
TEST_F(DBAppTest, DatabaseFileNames) {
  const std::string abs = dir_ + "/abs";
  struct Case {
    std::string name;
    uint32_t uid;
    std::string file;
  } cases[] = {
      {"msgs.db", 7, databases() + "/msgs-7.db"},
      {"msgs.db", 0, databases() + "/msgs.db"},
      {"  msgs.db", 7, databases() + "/msgs-7.db"},
      {"", 7, databases() + "/-7.db"},
      {" \t", 7, databases() + "/-7.db"},
      {"data/msgs", 7, databases() + "/data/msgs-7.db"},
      {"a.b/msgs", 7, databases() + "/a.b/msgs-7.db"},
      {abs, 7, abs + "-7.db"},
      {abs, 0, abs},
      {abs + ".", 7, abs + ".-7.db"},
      {abs + ".sqlite", 7, abs + "-7.sqlite"},
      {" " + abs, 7, " " + abs + "-7.db"},
  };
  for (const Case& c : cases) {
    char out[DBAPP_NAME_MAX];
    ASSERT_EQ(0, database_file_name(c.name.c_str(), databases().c_str(), c.uid, out, sizeof out)) << c.name;
    EXPECT_EQ(c.file, out) << "'" << c.name << "' uid " << c.uid;
  }
  // The buffer is small on purpose: it holds 31 characters and the closing zero.
  char out[32];
  EXPECT_EQ(-1, database_file_name(nullptr, "/x", 7, out, sizeof out));
  // A relative name needs a folder to go into, so a null folder is an error here, while the
  // absolute names below fail for their length alone.
  EXPECT_EQ(-1, database_file_name("msgs", nullptr, 7, out, sizeof out));
  EXPECT_EQ(-1, database_file_name("/a/very/long/name/that/does/not/fit", nullptr, 7, out, sizeof out));
  // The name itself has 24 characters and would fit with a short uid: -7.db makes it 29. With
  // -4000000000.db it comes to 38, so the check has to cover the finished name.
  EXPECT_EQ(-1, database_file_name("/a/name-of-28-characters", nullptr, 4000000000u, out, sizeof out));
}

TEST_F(DBAppTest, OpenDatabasePutsTheLoginUidIntoTheFileName) {
  DBApp* seven = app(7);
  DBApp* none = app(0);
  ASSERT_TRUE(seven && none);
  // The folder of an absolute name has to exist before the database is opened.
  ASSERT_EQ(0, mkdir(path("a.b").c_str(), 0700));
  struct Case {
    DBApp* app;
    std::string name;
    std::string file;
  } cases[] = {
      {seven, "msgs.db", databases() + "/msgs-7.db"},
      {none, "msgs.db", databases() + "/msgs.db"},
      {seven, "", databases() + "/-7.db"},
      {seven, path("x"), path("x-7.db")},
      {none, path("x"), path("x")},
      {seven, path("x."), path("x.-7.db")},
      {seven, path("a.b/msgs"), path("a.b/msgs-7.db")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a file name of its own, because a file left by an earlier case would make
    // the later existence check meaningless.
    EXPECT_FALSE(exists(c.file));
    // The same engine is opened several times in this loop. Each successful open replaces the
    // store before it, which the path check below confirms.
    EXPECT_EQ(0, c.app->open_database(c.name.c_str()));
    EXPECT_TRUE(exists(c.file));
    ASSERT_NE(nullptr, store_now(c.app));
    EXPECT_EQ(c.file, store_now(c.app)->path);
    EXPECT_EQ(1, c.app->storage_enabled);
  }
}

TEST_F(DBAppTest, DatabaseThatCannotOpenLeavesNoStoreWhereNoneWasOpen) {
  DBApp* a = app(0);
  ASSERT_NE(nullptr, a);
  LogCapture log;
  EXPECT_EQ(-1, a->open_database(nullptr));
  // The folder named missing was not created, so the file cannot be made.
  EXPECT_EQ(-1, a->open_database(path("missing/x.db").c_str()));
  EXPECT_TRUE(log.contains("kestro db open failed: " + path("missing/x.db")));
  EXPECT_EQ(nullptr, store_now(a));  // none was open: none is
  EXPECT_EQ(0, a->storage_enabled);
  EXPECT_EQ(0, a->fresh_state);  // the saved state is not loaded without storage
  // With no store the SQL helper returns -1 and does not need a check by the caller.
  EXPECT_EQ(-1, executeSQL(store_now(a), "select 1"));
  in_store_call(a, [&] { return cleanup_periodic(a, 1); });  // runs on a closed store without effect
  // Without a data folder a relative name has nowhere to go.
  IKestro* bare = query_kestro(nullptr, 0);
  ASSERT_NE(nullptr, bare);
  DBApp* b = static_cast<DBApp*>(static_cast<CAPI*>(bare));
  store_test::keep(b);
  // The engine was made without a data folder, so the file name cannot be built and the open fails
  // before a store exists.
  EXPECT_EQ(-1, b->open_database("msgs.db"));
  EXPECT_EQ(nullptr, store_now(b));
  EXPECT_EQ(0, b->storage_enabled);
}

// The first open creates the tables and the second does the work under test. Rows 1 and 2 have
// status 0 and a fresh ts, so they wait. Row 3 has status 2 and an rts just past, row 4 is on
// channel 130 with status 1, and both are deleted. Row 5 has status 0 too, but its ts of 1000 plus
// the expiry lies far before the clock's time, so it stays with status 132 and is not counted.
TEST_F(DBAppTest, OpenCountsWaitingRowsCleansUpAndMarksTheOwnRow) {
  engine_clock_manual(1700000000000ull);
  uint64_t now = engine_clock_ms();
  DBApp* a = app(7);
  ASSERT_NE(nullptr, a);
  ASSERT_EQ(0, a->open_database("main.db"));
  EXPECT_EQ(0, a->pending.load());
  EXPECT_EQ(1, a->fresh_state);  // the engine looked for its saved state
  std::string rows =
      "insert into messages (mid, gid, channel, type, sender, ts, message, status, expiry, flag, rts) values "
      "('1', 0, 0, 0, 'bob', " +
      std::to_string(now) +
      ", x'00', 0, 3600, 0, 0), "
      "('2', 0, 0, 0, 'bob', " +
      std::to_string(now) +
      ", x'00', 0, 3600, 0, 0), "
      "('3', 0, 0, 0, 'bob', 1000, x'00', 2, 0, 0, " +
      std::to_string(now - 1) +
      "), "
      "('4', 0, 130, 0, 'bob', 1000, x'00', 1, 0, 0, 0), "
      "('5', 0, 0, 0, 'bob', 1000, x'00', 0, 3600, 0, 0);"
      "insert into contacts (uid, gid, address, flag) values (0, 0, 'me', 16), (8, 0, 'bob', 0)";
  ASSERT_GE(executeSQL(store_now(a), rows.c_str()), 0);
  // Takes the store away from the engine so that the next open starts afresh and finds the rows
  // above already in the file.
  store_replace(a, nullptr);

  ASSERT_EQ(0, a->open_database("main.db"));
  EXPECT_EQ(2, a->pending.load());  // rows 1 and 2; row 5 expired long ago
  RawDb raw(databases() + "/main-7.db");
  EXPECT_EQ("1|2|5", raw.column("select mid from messages order by mid"));
  EXPECT_EQ("132", raw.column("select status from messages where mid='5'"));
  // The row with flag 16 had uid 0 and now carries the login uid 7, while bob's row keeps its 8.
  EXPECT_EQ("me:7:16|bob:8:0", raw.column("select address||':'||uid||':'||flag from contacts order by uid"));
  EXPECT_EQ("7", raw.column("select val from settings where name='uid'"));
  engine_clock_system();
}

// An unforced call deletes when the counter before it is a multiple of 64, so from 0 the calls 1,
// 65 and 129 do, at counts 0, 64 and 128. A forced call deletes at any count but is counted as
// well.
TEST_F(DBAppTest, PeriodicCleanupDeletesOnEverySixtyFourthCall) {
  DBApp* a = app(0);
  ASSERT_NE(nullptr, a);
  ASSERT_EQ(0, a->open_database("cleanup.db"));
  // Spares the wait for the disk on each of the several hundred small writes below.
  executeSQL(store_now(a), "pragma synchronous=off");
  ASSERT_EQ(1u, a->cleanup_count.load());  // the forced call of the open
  // The forced call made while opening has already raised the counter to 1; starting from 0 makes
  // the first call of the loop a deleting one.
  a->cleanup_count = 0;
  // These rows must outlast the clean-up: k1 has a high channel but status 0, k2 and k3 have other
  // statuses on channels 0 and 128. The rows that go, s1 and s2, have a channel above 128 and a
  // status other than 0.
  const char* kept_rows =
      "insert into messages (mid, channel, status, ts) values ('k1', 130, 0, 1), ('k2', 0, 1, 1), ('k3', 128, 3, 1)";
  ASSERT_EQ(3, executeSQL(store_now(a), kept_rows));
  std::vector<int> deleted_on;
  for (int call = 1; call <= 130; call++) {
    ASSERT_EQ(2, executeSQL(store_now(a), "insert or ignore into messages (mid, channel, status, ts) values "
                                          "('s1', 130, 1, 1), ('s2', 129, 3, 1)"));
    in_store_call(a, [&] { return cleanup_periodic(a, 0); });
    if (getIntValue(store_now(a), "select count(*) from messages where mid in ('s1', 's2')", 0, -1) == 0)
      deleted_on.push_back(call);
    // Removes what a call without deletion left behind, so that the next insert again adds exactly
    // two rows.
    executeSQL(store_now(a), "delete from messages where mid in ('s1', 's2')");
  }
  EXPECT_EQ((std::vector<int>{1, 65, 129}), deleted_on);
  for (int call = 0; call < 3; call++) {
    ASSERT_EQ(2, executeSQL(store_now(a), "insert into messages (mid, channel, status, ts) values "
                                          "('s1', 130, 1, 1), ('s2', 129, 3, 1)"));
    // The counter stands at 130, 131 and 132 before these calls, none a multiple of 64, so the
    // deletion comes from the force argument alone.
    in_store_call(a, [&] { return cleanup_periodic(a, 1); });
    EXPECT_EQ(0, getIntValue(store_now(a), "select count(*) from messages where mid in ('s1', 's2')", 0, -1));
  }
  // The 130 calls of the loop and the three forced ones add up to 133.
  EXPECT_EQ(133u, a->cleanup_count.load());
  EXPECT_EQ(3, getIntValue(store_now(a), "select count(*) from messages where mid like 'k%'", 0, -1));
}

}  // namespace
