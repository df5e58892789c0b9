// A failing disk under storage-backed engines: failed opens, a full disk
// under a receiving and a sending engine, an interrupted schema upgrade and
// folders that cannot be made, each made to happen with the fault-injecting
// VFS and file calls (support/fault_inject.h) or the file system itself; and
// the walks that fail the 1st, 2nd, ... file operation of a scenario until
// one runs without a fault, checking after each that nothing the service was
// told is stored went missing.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../engine/queue_fixture.h"
#include "app_pair_fixture.h"
#include "runtime/clock.h"
#include "runtime/file_calls.h"
#include "store/dbapp.h"
#include "store/message_store.h"
#include "store_fixture.h"
#include "support/fault_inject.h"
#include "support/log_capture.h"
#include "support/loopback_engine.h"
#include "support/store_now.h"
#include "support/test_service.h"
#include "support/wait.h"

namespace {

using Side = store_test::PairSide;
using store_test::plain;

constexpr uint64_t kLow = 0xffffffffull;
// A walk that has not met its end after this many points is stuck.
constexpr int64_t kMostPoints = 2000;
// Every wait is for an event that comes within a second on a loaded
// machine; the deadline only ends a test that already failed.
constexpr int kEventMs = 20000;

// A connection past the injected faults (SQLite's own file layer).
struct PlainDb {
  explicit PlainDb(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "unix") != SQLITE_OK) {
      sqlite3_close(db);
      db = nullptr;
    }
    if (db) sqlite3_busy_timeout(db, 10000);
  }
  ~PlainDb() { sqlite3_close(db); }
  PlainDb(const PlainDb&) = delete;
  PlainDb& operator=(const PlainDb&) = delete;
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (!db || sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return {"(error)"};
    while (sqlite3_step(st) == SQLITE_ROW) {
      const char* text = (const char*)sqlite3_column_text(st, 0);
      out.push_back(text ? text : "NULL");
    }
    sqlite3_finalize(st);
    return out;
  }
  std::string one(const std::string& sql) {
    std::vector<std::string> v = column(sql);
    return v.empty() ? "" : v[0];
  }
  int exec(const std::string& sql) { return db ? sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) : -1; }
  sqlite3* db = nullptr;
};

// The failing disks a walk is run with.
struct FaultKind {
  const char* name;
  int error;
  int persist;
};
const FaultKind kFaultKinds[] = {
    {"full disk", SQLITE_FULL, 1},       // every write from the k-th on fails until space returns
    {"one I/O error", SQLITE_IOERR, 0},  // the k-th fails, the rest succeed
};

class StorageFaultTest : public store_test::AppPairTest {
 protected:
  // Walks open and write files hundreds of times: on a memory-backed file
  // system when there is one (what they check is what SQLite was told).
  StorageFaultTest() { memory_folder = true; }
  void TearDown() override {
    fault_disarm();
    AppPairTest::TearDown();
  }

  std::string folder(const Side* s) const { return dir_ + "/" + s->address; }
  std::string databases(const Side* s) const { return folder(s) + "/Databases"; }

  // Low halves of the ids of messages the side's file holds from peer.
  std::multiset<uint32_t> stored_from(Side* s, const char* peer, const std::string& db = "") {
    PlainDb raw(db.empty() ? s->db : db);
    std::multiset<uint32_t> out;
    for (const std::string& mid : raw.column(std::string("select mid from messages where sender='") + peer + "'"))
      out.insert((uint32_t)(strtoull(mid.c_str(), nullptr, 10) & kLow));
    return out;
  }
  // Low halves of the ids the side's application was told were delivered.
  std::set<uint32_t> delivered(Side* s) {
    std::set<uint32_t> out;
    for (const qf::Seen& seen : s->rec.all_statuses())
      if (seen.p.status == MSG_STATUS_DELIVERED) out.insert((uint32_t)(seen.p.id & kLow));
    return out;
  }
  bool received(Side* s, uint32_t id) {
    for (const qf::Seen& seen : s->rec.all_messages())
      if ((uint32_t)(seen.p.id & kLow) == id) return true;
    return false;
  }
  // How often the side's application was told of each id (low half) with
  // this status.
  std::map<uint32_t, int> reports(Side* s, int status) {
    std::map<uint32_t, int> out;
    for (const qf::Seen& seen : s->rec.all_statuses())
      if (seen.p.status == status) out[(uint32_t)(seen.p.id & kLow)]++;
    return out;
  }
  // How often the side's application was shown the message id (low half).
  int shown_count(Side* s, uint32_t id) {
    int n = 0;
    for (const qf::Seen& seen : s->rec.all_messages())
      if ((uint32_t)(seen.p.id & kLow) == id) n++;
    return n;
  }
  bool send(Side* from, const char* to, uint32_t id) {
    MessageParams p = plain(id);
    std::string text = "m" + std::to_string(id);
    return from->app->message(&p, to, text.data(), (int32_t)text.size()) == 0;
  }
  bool online(Side* s) { return s->app->get_connection_status() == CONN_ONLINE; }
  // Bob's engine started and online without an open store: it asks for
  // database (which must fail to open), or for none (NULL).
  bool bob_up_without_store(const char* database) {
    bob.uid = kBob;
    bob.address = "bob";
    mkdir(folder(&bob).c_str(), 0700);
    bob.app = store_test::make_app(folder(&bob), 0);
    if (!bob.app) return false;
    apps_.push_back(bob.app);
    if (loopback_engine_setup(bob.app, &service, config.app_id.c_str(), &port, &bob.rec, &bob.token) != 0) return false;
    if (database && bob.app->open_database(database) != -1) return false;
    return bob.app->start() == 0 && run_clock_until([&] { return online(&bob); }, kEventMs);
  }
  // The side's engine stopped, its store reopened from its file, started
  // again and online.
  bool restart(Side* s, const char* name = "m.db") {
    s->app->stop();
    s->app->join();
    if (s->app->open_database(name) != 0) return false;
    s->db = store_now(s->app)->path;
    if (s->app->start() != 0) return false;
    return run_clock_until([&] { return online(s); }, kEventMs);
  }
  // Both engines send and receive: a message each way arrives and is
  // reported delivered.
  bool round_trip(uint32_t id) {
    MessageParams a = plain(id), b = plain(id + 1);
    const int32_t sent_a = alice.app->message(&a, "bob", "ping", 4);
    const int32_t sent_b = bob.app->message(&b, "alice", "pong", 4);
    EXPECT_EQ(0, sent_a);
    EXPECT_EQ(0, sent_b);
    bool done = run_clock_until(
        [&] {
          return received(&bob, id) && received(&alice, id + 1) && delivered(&alice).count(id) &&
                 delivered(&bob).count(id + 1);
        },
        kEventMs);
    EXPECT_TRUE(done) << "bob got it " << received(&bob, id) << ", alice got hers " << received(&alice, id + 1)
                      << ", delivered to alice " << delivered(&alice).count(id) << ", to bob "
                      << delivered(&bob).count(id + 1) << "; online " << online(&alice) << online(&bob);
    return done && sent_a == 0 && sent_b == 0;
  }
  std::string integrity(const std::string& db) {
    PlainDb raw(db);
    return raw.one("pragma integrity_check");
  }

  // Loads a fixture script into a new file at path (past the faults). Its
  // peer "alice" (uid 11) becomes "carol": the engines' alice is another.
  void write_fixture(const std::string& fixture, const std::string& file) {
    std::string script = store_test::fixture_text(fixture);
    for (size_t at = script.find("'alice'"); at != std::string::npos; at = script.find("'alice'", at))
      script.replace(at, 7, "'carol'");
    PlainDb raw(file);
    ASSERT_EQ(SQLITE_OK, raw.exec(script)) << file;
  }
};

// ---------------------------------------------------------------------------
// A failed open and a missing store
// ---------------------------------------------------------------------------

TEST_F(StorageFaultTest, FailedOpenKeepsTheOpenStoreAndNothingDeliveredIsLost) {
  ASSERT_TRUE(start_service([](TestServiceConfig* c) { c->delivery_status = 1; }));
  ClockRunner clock_runner;
  ASSERT_TRUE(both_up());
  const std::string kept = bob.db;
  LogCapture log;
  EXPECT_EQ(-1, bob.app->open_database("nofolder/other.db"));
  ASSERT_NE(nullptr, store_now(bob.app));
  EXPECT_EQ(kept, store_now(bob.app)->path);
  EXPECT_TRUE(log.contains("errno")) << "the reason of the failed open is logged";

  const uint32_t n = 20;
  for (uint32_t i = 1; i <= n; i++) ASSERT_TRUE(send(&alice, "bob", i));
  ASSERT_TRUE(run_clock_until([&] { return delivered(&alice).size() == n; }, kEventMs)) << delivered(&alice).size();
  std::multiset<uint32_t> rows = stored_from(&bob, "alice");
  for (uint32_t id : delivered(&alice)) EXPECT_EQ(1u, rows.count(id)) << id << " delivered, not stored once";
}

TEST_F(StorageFaultTest, WithoutAStoreBatchesWaitUntilOneOpens) {
  ASSERT_TRUE(start_service([](TestServiceConfig* c) { c->delivery_status = 1; }));
  ClockRunner clock_runner;
  ASSERT_TRUE(up(&alice, kAlice, "alice"));
  // Bob asks for a store that cannot be opened (its folder is missing).
  LogCapture log;
  ASSERT_TRUE(bob_up_without_store("nofolder/m.db"));

  const uint32_t n = 10;
  for (uint32_t i = 1; i <= n; i++) ASSERT_TRUE(send(&alice, "bob", i));
  // Bob is handed the batch, does not take it, says why, and tries again.
  ASSERT_TRUE(run_clock_until([&] { return bob.rec.connection_count(CONN_FAILED_RETRYING) >= 2; }, kEventMs));
  EXPECT_TRUE(log.contains("not acknowledged"));
  EXPECT_EQ(0u, bob.rec.message_count()) << "shown without being stored";
  EXPECT_TRUE(delivered(&alice).empty()) << "the sender was told delivered for messages no file holds";
  EXPECT_EQ(0, bob.rec.connection_count(CONN_STOPPED));

  // A store opens: the batch comes again and is taken.
  ASSERT_EQ(0, bob.app->open_database("m.db"));
  bob.db = store_now(bob.app)->path;
  ASSERT_TRUE(run_clock_until([&] { return delivered(&alice).size() == n; }, kEventMs)) << delivered(&alice).size();
  std::multiset<uint32_t> rows = stored_from(&bob, "alice");
  for (uint32_t i = 1; i <= n; i++) EXPECT_EQ(1u, rows.count(i)) << i;
  EXPECT_EQ(n, bob.rec.message_count());
}

// An account switch on one engine, then an open that fails (a folder stands
// where the new account's file would be): the other account's file is
// closed as it was, its messages and saved state untouched; the new account
// runs without a store, its batches wait and none lands in the other's
// file; once its own file opens they come again and are stored there.
TEST_F(StorageFaultTest, FailedOpenAfterAnAccountSwitchLeavesTheOtherAccountsFile) {
  constexpr uint32_t kCarol = 1003;
  ASSERT_TRUE(start_service([](TestServiceConfig* c) { c->delivery_status = 1; }));
  TestToken carol_token;
  ASSERT_EQ(0, test_service_add_user(&service, kCarol, "carol", &carol_token));
  ClockRunner clock_runner;
  ASSERT_TRUE(both_up());
  for (uint32_t i = 1; i <= 4; i++) ASSERT_TRUE(send(&bob, "alice", i));
  ASSERT_TRUE(run_clock_until([&] { return delivered(&bob).size() == 4; }, kEventMs));
  const std::string alices = alice.db;
  ASSERT_EQ(4u, stored_from(&alice, "bob").size());

  // The engine is carol's now; her file cannot be made.
  alice.app->stop();
  alice.app->join();
  const std::string saved_state = PlainDb(alices).one("select hex(vb) from settings where name='g_data'");
  ASSERT_FALSE(saved_state.empty());
  ASSERT_EQ(0, alice.app->set_credentials(carol_token.text));
  const std::string carols = databases(&alice) + "/m-1003.db";
  ASSERT_EQ(0, mkdir(carols.c_str(), 0700));
  {
    LogCapture log;
    EXPECT_EQ(-1, alice.app->open_database("m.db"));
    EXPECT_FALSE(log.contains("invalid database")) << "alice's file was taken for carol's";
    EXPECT_FALSE(log.contains("resetting database"));
  }
  EXPECT_EQ(0, isOpen(store_now(alice.app))) << "carol runs on alice's file";
  EXPECT_EQ(4u, stored_from(&alice, "bob", alices).size()) << "alice's history went with the failed open";
  EXPECT_TRUE(saved_state == PlainDb(alices).one("select hex(vb) from settings where name='g_data'"))
      << "alice's saved state changed";

  // Carol's batches wait; nothing of hers goes into alice's file.
  const int retries = alice.rec.connection_count(CONN_FAILED_RETRYING);
  ASSERT_EQ(0, alice.app->start());
  for (uint32_t i = 11; i <= 13; i++) ASSERT_TRUE(send(&bob, "carol", i));
  ASSERT_TRUE(
      run_clock_until([&] { return alice.rec.connection_count(CONN_FAILED_RETRYING) >= retries + 2; }, kEventMs));
  EXPECT_EQ(4u, delivered(&bob).size()) << "delivered to carol without a file of hers";
  EXPECT_EQ(std::vector<std::string>{"4"}, PlainDb(alices).column("select count(*) from messages"));
  EXPECT_EQ("1001", PlainDb(alices).one("select val from settings where name='uid'"));

  // Her own file opens: the batch comes again and is stored there.
  ASSERT_EQ(0, rmdir(carols.c_str()));
  ASSERT_EQ(0, alice.app->open_database("m.db"));
  EXPECT_EQ(carols, store_now(alice.app)->path);
  ASSERT_TRUE(run_clock_until([&] { return delivered(&bob).size() == 7; }, kEventMs)) << delivered(&bob).size();
  EXPECT_EQ((std::multiset<uint32_t>{11, 12, 13}), stored_from(&alice, "bob", carols));
  EXPECT_EQ(4u, stored_from(&alice, "bob", alices).size());
}

// An engine whose application never asks for a store takes batches as
// before: shown and acknowledged.
TEST_F(StorageFaultTest, WithoutAskingForAStoreBatchesAreTaken) {
  ASSERT_TRUE(start_service([](TestServiceConfig* c) { c->delivery_status = 1; }));
  ClockRunner clock_runner;
  ASSERT_TRUE(up(&alice, kAlice, "alice"));
  ASSERT_TRUE(bob_up_without_store(nullptr));
  for (uint32_t i = 1; i <= 3; i++) ASSERT_TRUE(send(&alice, "bob", i));
  ASSERT_TRUE(run_clock_until([&] { return delivered(&alice).size() == 3; }, kEventMs));
  EXPECT_EQ(3u, bob.rec.message_count());
}

// ---------------------------------------------------------------------------
// The acknowledgement of sent messages
// ---------------------------------------------------------------------------

// The service's acknowledgement of bob's own messages is no received batch:
// a store asked for and not open does not swallow its reports.
TEST_F(StorageFaultTest, SentReportsReachTheSenderWithoutAnOpenStore) {
  ASSERT_TRUE(start_service([](TestServiceConfig* c) { c->delivery_status = 1; }));
  ClockRunner clock_runner;
  ASSERT_TRUE(up(&alice, kAlice, "alice"));
  ASSERT_TRUE(bob_up_without_store("nofolder/m.db"));
  for (uint32_t i = 1; i <= 3; i++) ASSERT_TRUE(send(&bob, "alice", i));
  ASSERT_TRUE(
      run_clock_until([&] { return received(&alice, 1) && received(&alice, 2) && received(&alice, 3); }, kEventMs));
  EXPECT_TRUE(run_clock_until([&] { return reports(&bob, MSG_STATUS_SENT).size() == 3; }, kEventMs))
      << reports(&bob, MSG_STATUS_SENT).size() << " of 3 reported sent";
  for (const auto& it : reports(&bob, MSG_STATUS_SENT)) EXPECT_EQ(1, it.second) << it.first;
}

// The acknowledgement of a batch of three, with the first status write
// failing once: every report reaches the application once, the row takes
// its status later, none is sent again (in this run nor after a restart),
// and none stays among the rows handed to the engine.
TEST_F(StorageFaultTest, SentReportWhoseStatusWriteFailsIsKeptAndWrittenLater) {
  FaultScope faults;
  ASSERT_TRUE(start_service([](TestServiceConfig* c) { c->ack_mode = TS_ACK_WITHHOLD; }));
  ClockRunner clock_runner;
  ASSERT_TRUE(both_up());
  for (uint32_t i = 1; i <= 3; i++) ASSERT_TRUE(send(&bob, "alice", i));
  ASSERT_TRUE(
      run_clock_until([&] { return received(&alice, 1) && received(&alice, 2) && received(&alice, 3); }, kEventMs));
  FaultPlan plan;
  plan.ops = FAULT_WRITE;
  plan.fail_at = 1;
  plan.error = SQLITE_FULL;
  plan.persist = 0;
  plan.prefix = folder(&bob);
  fault_arm(plan);
  test_service_configure(&service, [](TestServiceConfig* c) { c->ack_mode = TS_ACK_NOW; });
  test_service_release_acks(&service);
  EXPECT_TRUE(run_clock_until([&] { return reports(&bob, MSG_STATUS_SENT).size() == 3; }, kEventMs))
      << reports(&bob, MSG_STATUS_SENT).size() << " of 3 reported sent";
  EXPECT_EQ(1, fault_fired()) << fault_first();
  fault_disarm();
  EXPECT_TRUE(wait_for([&] { return bob.app->handed.count() == 0; }, kEventMs)) << "left among the handed rows";
  EXPECT_TRUE(wait_for(
      [&] {
        PlainDb raw(bob.db);
        return raw.one("select count(1) from messages where sender='alice' and status=1") == "3";
      },
      kEventMs))
      << "a row lacks its status";
  test_service_configure(&service, [](TestServiceConfig* c) { c->delivery_status = 1; });
  ASSERT_TRUE(round_trip(10));
  ASSERT_TRUE(restart(&bob));
  ASSERT_TRUE(round_trip(20));
  for (uint32_t i = 1; i <= 3; i++) EXPECT_EQ(1, shown_count(&alice, i)) << i << " sent again";
  for (const auto& it : reports(&bob, MSG_STATUS_SENT)) EXPECT_EQ(1, it.second) << it.first << " reported again";
}

// ---------------------------------------------------------------------------
// A full disk
// ---------------------------------------------------------------------------

TEST_F(StorageFaultTest, FullDiskUnderTheReceiverIsSurvived) {
  FaultScope faults;
  ASSERT_TRUE(start_service([](TestServiceConfig* c) { c->delivery_status = 1; }));
  ClockRunner clock_runner;
  ASSERT_TRUE(both_up());
  ASSERT_TRUE(send(&alice, "bob", 1));
  ASSERT_TRUE(run_clock_until([&] { return delivered(&alice).count(1); }, kEventMs));

  LogCapture log;
  FaultPlan plan;
  plan.fail_at = 1;
  plan.error = SQLITE_FULL;
  plan.prefix = folder(&bob);
  fault_arm(plan);
  const uint32_t n = 5;
  for (uint32_t i = 2; i <= n + 1; i++) ASSERT_TRUE(send(&alice, "bob", i));
  // Bob keeps trying, with growing waits, and says why.
  ASSERT_TRUE(run_clock_until([&] { return bob.rec.connection_count(CONN_FAILED_RETRYING) >= 3; }, kEventMs));
  EXPECT_GT(fault_fired(), 0);
  EXPECT_TRUE(log.contains("errno 28")) << "the SQLite error and errno are logged: " << [&] {
    std::string text;
    for (const std::string& line : log.lines())
      if (line.find("SQLite") != std::string::npos || line.find("stored") != std::string::npos) text += line;
    return text;
  }();
  EXPECT_EQ(0, bob.rec.connection_count(CONN_STOPPED));
  EXPECT_EQ(1u, delivered(&alice).size()) << "delivered reported for rows bob's file lacks";
  EXPECT_EQ(1u, bob.rec.message_count());

  fault_disarm();  // space returns
  ASSERT_TRUE(run_clock_until([&] { return delivered(&alice).size() == n + 1; }, kEventMs)) << delivered(&alice).size();
  std::multiset<uint32_t> rows = stored_from(&bob, "alice");
  for (uint32_t i = 1; i <= n + 1; i++) EXPECT_EQ(1u, rows.count(i)) << i;
  EXPECT_EQ(n + 1, bob.rec.message_count());
  EXPECT_EQ(0, bob.rec.connection_count(CONN_STOPPED));
  EXPECT_EQ("ok", integrity(bob.db));
}

// The storage back-off on the real clock: a full disk under the receiver
// with a message waiting for it keeps the receiver away from the service
// (2 s doubling to 300 s), whatever wakes its worker meanwhile (its own
// sends); once space returns, or a store opens, the receiver notices by
// itself and takes the batch long before the back-off would have ended.
// The engine clock is the system's here.
class StoreBackoffTest : public StorageFaultTest {
 protected:
  // Without a back-off that holds, bob logs in again at every wake: about
  // one a second while the application wakes the worker.
  static constexpr uint64_t kMostLogins = 6;
  static constexpr auto kWindow = std::chrono::seconds(20);
  // Space back after the fifth refused batch, with 32 s of back-off to go:
  // bob is online and the
  // batch is taken within about 10 s (the bound only ends a failed test).
  static constexpr int kBackWithinMs = 15000;

  void SetUp() override {
    StorageFaultTest::SetUp();
    engine_clock_system();  // the pair's clock runner no longer moves it
  }
  uint64_t bob_logins() {
    uint64_t n = 0;
    for (const TsLogin& l : test_service_logins(&service))
      if (l.uid == kBob && l.verdict == "ok") n++;
    return n;
  }
  // Bob's logins in the 20 s after his disk filled under a message from
  // alice; sending: every second meanwhile bob sends a message to alice and
  // comes back to the foreground, each of which wakes his worker.
  // Bob's logins in the measured window, on the real clock; with sending,
  // bob sends and his worker is woken once a second meanwhile.
  uint64_t logins_in_window(bool sending, uint32_t* from_bob) {
    const uint64_t before = bob_logins();
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < kWindow) {
      if (sending) {
        send(&bob, "alice", ++*from_bob);
        bob.app->set_foreground(0);
        bob.app->set_foreground(1);  // wakes the worker for a quick reconnect
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));  // the window measured, not a wait for an event
    }
    return bob_logins() - before;
  }
  uint64_t logins_while_full(bool sending, uint32_t* from_bob) {
    EXPECT_TRUE(send(&alice, "bob", 1));
    EXPECT_TRUE(wait_for([&] { return bob.rec.connection_count(CONN_FAILED_RETRYING) >= 1; }, kEventMs));
    const uint64_t logins = logins_in_window(sending, from_bob);
    EXPECT_TRUE(delivered(&alice).empty()) << "delivered with a full disk";
    return logins;
  }
  // The batch taken, in ms, once space returns (or a store opens) after the
  // fifth refused batch.
  int64_t back_after(const std::function<void()>& space_returns) {
    EXPECT_TRUE(wait_for([&] { return bob.rec.connection_count(CONN_FAILED_RETRYING) >= 5; }, 60000));
    const auto back = std::chrono::steady_clock::now();
    space_returns();
    EXPECT_TRUE(wait_for([&] { return delivered(&alice).count(1) == 1; }, kBackWithinMs)) << "not taken in time";
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back).count();
  }
  FaultPlan full_disk() {
    FaultPlan plan;
    plan.fail_at = 1;
    plan.error = SQLITE_FULL;
    plan.prefix = folder(&bob);
    return plan;
  }
};

TEST_F(StoreBackoffTest, FullDiskKeepsTheReceiverAwayAndSpaceBringsItBack) {
  FaultScope faults;
  ASSERT_TRUE(start_service([](TestServiceConfig* c) { c->delivery_status = 1; }));
  ASSERT_TRUE(both_up());
  fault_arm(full_disk());
  uint32_t none = 0;
  const uint64_t logins = logins_while_full(false, &none);
  EXPECT_LE(logins, kMostLogins);
  const int64_t back_ms = back_after([] { fault_disarm(); });
  printf("full disk, real clock: %llu logins in 20 s; batch taken %lld ms after space returned\n",
         (unsigned long long)logins, (long long)back_ms);
  EXPECT_EQ(1u, bob.rec.message_count());
  EXPECT_EQ(1u, stored_from(&bob, "alice").count(1));
}

TEST_F(StoreBackoffTest, FullDiskKeepsTheReceiverAwayWhileItSendsAndWakes) {
  FaultScope faults;
  ASSERT_TRUE(start_service([](TestServiceConfig* c) { c->delivery_status = 1; }));
  ASSERT_TRUE(both_up());
  fault_arm(full_disk());
  uint32_t from_bob = 1000;
  const uint64_t logins = logins_while_full(true, &from_bob);
  printf("full disk, real clock, sending: %llu logins in 20 s\n", (unsigned long long)logins);
  EXPECT_LE(logins, kMostLogins);
  fault_disarm();
  EXPECT_TRUE(wait_for([&] { return delivered(&alice).count(1) == 1; }, 40000));
}

// A batch the store cannot take while it takes small writes (a nearly full
// disk whose log still takes a page; here a trigger in bob's file that
// refuses rows longer than 400 bytes): the try of the store
// succeeds and says nothing of the batch, so the wait runs its course and
// keeps growing. Once the row fits, the next attempt takes the batch.
TEST_F(StoreBackoffTest, BatchTheStoreCannotTakeKeepsTheReceiverAwayWhileSmallWritesSucceed) {
  ASSERT_TRUE(start_service([](TestServiceConfig* c) { c->delivery_status = 1; }));
  ASSERT_TRUE(both_up());
  PlainDb raw(bob.db);
  ASSERT_EQ(SQLITE_OK, raw.exec("create trigger too_big before insert on messages when length(new.message) > 400 "
                                "begin select raise(abort, 'database or disk is full'); end"));
  const std::string big(1000, 'b');
  MessageParams p = plain(1);
  ASSERT_EQ(0, alice.app->message(&p, "bob", big.data(), (int32_t)big.size()));
  ASSERT_TRUE(wait_for([&] { return bob.rec.connection_count(CONN_FAILED_RETRYING) >= 1; }, kEventMs));
  const uint64_t logins = logins_in_window(false, nullptr);
  printf("batch too big for the store, real clock: %llu logins in 20 s\n", (unsigned long long)logins);
  EXPECT_LE(logins, kMostLogins);
  EXPECT_TRUE(delivered(&alice).empty()) << "delivered and not stored";
  ASSERT_EQ(SQLITE_OK, raw.exec("drop trigger too_big"));
  // The wait in progress (at most 32 s here) ends by itself.
  EXPECT_TRUE(wait_for([&] { return delivered(&alice).count(1) == 1; }, 60000));
  EXPECT_EQ(1u, stored_from(&bob, "alice").count(1));
}

// A store that could not be opened, then one that opens: the wait ends.
TEST_F(StoreBackoffTest, AStoreThatOpensEndsTheWait) {
  ASSERT_TRUE(start_service([](TestServiceConfig* c) { c->delivery_status = 1; }));
  ASSERT_TRUE(up(&alice, kAlice, "alice"));
  ASSERT_TRUE(bob_up_without_store("nofolder/m.db"));
  ASSERT_TRUE(send(&alice, "bob", 1));
  const int64_t back_ms = back_after([&] {
    ASSERT_EQ(0, bob.app->open_database("m.db"));
    bob.db = store_now(bob.app)->path;
  });
  printf("store opened, real clock: batch taken %lld ms later\n", (long long)back_ms);
  EXPECT_EQ(1u, bob.rec.message_count());
}

// A write that fails under the sender (a full disk, an I/O error). A
// message whose row cannot be written is refused (-1) on the plain and the
// rich path alike, online and while earlier messages wait, and never
// leaves: the peer gets nothing the sender's history lacks. SQLite's reason
// is logged. Once writes succeed again, messages go and each report comes
// once.
TEST_F(StorageFaultTest, FailedWriteUnderTheSenderRefusesTheMessage) {
  FaultScope faults;
  ASSERT_TRUE(start_service([](TestServiceConfig* c) { c->delivery_status = 1; }));
  ClockRunner clock_runner;
  ASSERT_TRUE(both_up());
  auto rich_send = [&](uint32_t id) {
    MessageParams p = plain(id);
    RichInfo rich;
    memset(&rich, 0, sizeof rich);
    rich.message = "rich";
    rich.title = "title";  // not plain text: the rich path encodes it
    return alice.app->send_file_message(&p, "bob", &rich);
  };
  auto plain_send = [&](uint32_t id) {
    MessageParams p = plain(id);
    return alice.app->message(&p, "bob", "x", 1);
  };
  const struct {
    const char* name;
    int error;
    const char* logged;
  } faults_met[] = {
      {"full disk", SQLITE_FULL, "errno 28"},
      {"I/O error", SQLITE_IOERR, "errno 5"},
  };
  uint32_t id = 0;
  std::vector<uint32_t> refused;
  for (const auto& f : faults_met) {
    SCOPED_TRACE(f.name);
    LogCapture log;
    FaultPlan plan;
    plan.fail_at = 1;
    plan.error = f.error;
    plan.prefix = folder(&alice);
    fault_arm(plan);
    for (int waiting = 0; waiting <= 1; waiting++) {
      alice.app->pending = waiting;  // rows wait: new messages are only stored
      EXPECT_EQ(-1, plain_send(++id)) << id;
      refused.push_back(id);
      EXPECT_EQ(-1, rich_send(++id)) << id << " the rich path answers as the plain one";
      refused.push_back(id);
    }
    alice.app->pending = 0;  // nothing waits in fact
    MessageParams local = plain(++id);
    EXPECT_EQ(-1, alice.app->add_message(&local, "bob", "y", 1));
    refused.push_back(id);
    EXPECT_TRUE(log.contains(f.logged));
    EXPECT_TRUE(log.contains("not sent: its row could not be written"));
    fault_disarm();
    ASSERT_TRUE(round_trip(100 + 2 * id));  // what goes after it passes it
  }
  for (uint32_t r : refused) EXPECT_EQ(0u, stored_from(&bob, "alice").count(r)) << r << " refused, and sent";
  for (uint32_t r : refused) EXPECT_EQ(0u, stored_from(&alice, "bob").count(r)) << r;
  for (int status : {MSG_STATUS_SENT, MSG_STATUS_DELIVERED})
    for (const auto& it : reports(&alice, status)) EXPECT_EQ(1, it.second) << it.first << " reported " << status;
}

// ---------------------------------------------------------------------------
// Schema upgrade and folders
// ---------------------------------------------------------------------------

// An upgrade whose flag moves fail leaves no mark that they were done: the
// next open moves them.
TEST_F(StorageFaultTest, InterruptedUpgradeIsCompletedAtTheNextOpen) {
  FaultScope faults;
  for (int64_t k = 1;; k++) {
    SCOPED_TRACE(k);
    ASSERT_LT(k, kMostPoints);
    std::string file = path("v4-" + std::to_string(k) + ".db");
    write_fixture("v4.sql", file);
    FaultPlan plan;
    plan.fail_at = k;
    plan.error = SQLITE_FULL;
    plan.prefix = file;
    fault_arm(plan);
    MessageStore* s = message_store_new(nullptr, file.c_str());
    bool fired = fault_fired() > 0;
    fault_disarm();
    // An open that succeeded has its upgrade whole in the file; a failed
    // one is completed by the next.
    for (int open = isOpen(s); open >= 0; open--) {
      if (open == 0) {
        message_store_close(s);
        s = message_store_new(nullptr, file.c_str());
        ASSERT_EQ(1, isOpen(s));
      }
      PlainDb raw(file);
      EXPECT_EQ("18", raw.one("select val from settings where name='dbschema'")) << fault_first();
      EXPECT_EQ("288230376151711744", raw.one("select flag from messages where mid='101'")) << fault_first();
      EXPECT_EQ("1297036692682702848", raw.one("select flag from messages where mid='106'")) << fault_first();
      EXPECT_EQ("ok", raw.one("pragma integrity_check"));
    }
    message_store_close(s);
    if (!fired) break;
  }
}

TEST_F(StorageFaultTest, DataFolderThatCannotBeMadeIsRefused) {
  FaultScope faults;
  FaultPlan plan;
  plan.ops = FAULT_MKDIR;
  plan.fail_at = 1;
  plan.error = SQLITE_FULL;
  plan.prefix = dir_;
  fault_arm(plan);
  DBApp* a = store_test::make_app(dir_ + "/home", 0);  // set_path fails: NULL
  EXPECT_EQ(nullptr, a);
  fault_disarm();
  EXPECT_NE(nullptr, store_test::make_app(dir_ + "/home", 0));
}

// ---------------------------------------------------------------------------
// Walks: the 1st, 2nd, ... counted file operation of a scenario fails, for
// each kind of failing disk, until a run meets no fault. After each run the
// fault is lifted, the store reopened from its file and checked, and both
// engines send and receive again.
// ---------------------------------------------------------------------------

class StorageFaultWalk : public StorageFaultTest {
 protected:
  void SetUp() override {
    StorageFaultTest::SetUp();
    faults = new FaultScope();
  }
  void TearDown() override {
    StorageFaultTest::TearDown();  // closes the stores first
    delete faults;
  }

  // Runs one_run(plan) for k = 1, 2, ... until it reports that no fault
  // fired; the number of points walked (faults injected at k = 1 .. n).
  int64_t walk(const FaultKind& kind, const std::string& prefix, const std::function<bool(const FaultPlan&)>& one_run) {
    for (int64_t k = 1; k < kMostPoints; k++) {
      SCOPED_TRACE(std::string(kind.name) + ", k = " + std::to_string(k));
      FaultPlan plan;
      plan.fail_at = k;
      plan.error = kind.error;
      plan.persist = kind.persist;
      plan.prefix = prefix;
      bool fired = one_run(plan);
      if (HasFailure()) {
        ADD_FAILURE() << "first fault: " << fault_first();
        return k;
      }
      if (!fired) return k - 1;
    }
    ADD_FAILURE() << "no end after " << kMostPoints << " points";
    return kMostPoints;
  }
  void report(const char* scenario, const FaultKind& kind, int64_t points) {
    printf("%s, %s: %lld injection points\n", scenario, kind.name, (long long)points);
    RecordProperty(std::string(kind.error == SQLITE_FULL ? "full_disk" : "io_error") + "_points", (int)points);
  }
  // After a run: the store reopened from its file holds each of ids once
  // and is sound, and both engines send and receive (next_id and next_id+1).
  void check_after(Side* s, const char* peer, const std::vector<uint32_t>& ids, uint32_t next_id,
                   const char* name = "m.db") {
    ASSERT_TRUE(restart(s, name)) << "the store does not open again";
    std::multiset<uint32_t> rows = stored_from(s, peer);
    for (uint32_t id : ids) EXPECT_EQ(1u, rows.count(id)) << id;
    EXPECT_EQ("ok", integrity(s->db));
    ASSERT_TRUE(round_trip(next_id)) << "the engines do not send and receive again";
  }

  // Neither application was shown a message twice (a message to it, or its
  // own sent one) nor told a status of a message twice.
  void shown_once_and_reported_once() {
    for (Side* s : {&alice, &bob}) {
      std::map<std::pair<uint64_t, uint16_t>, int> shown;
      for (const qf::Seen& seen : s->rec.all_messages()) shown[{seen.p.id, seen.p.channel}]++;
      for (const auto& it : shown) EXPECT_EQ(1, it.second) << s->address << " shown " << it.first.first << " again";
      std::map<std::pair<uint64_t, int>, int> told;
      for (const qf::Seen& seen : s->rec.all_statuses()) told[{seen.p.id & kLow, seen.p.status}]++;
      for (const auto& it : told)
        EXPECT_EQ(1, it.second) << s->address << " told " << it.first.second << " of " << it.first.first << " again";
    }
  }

  FaultScope* faults = nullptr;
};

// A received batch: bob's file fails under it. Alice is told "delivered"
// only for what bob's file holds; bob stays up and reports the failure,
// and what he shows after a restart before the batch comes again is shown
// once.
TEST_F(StorageFaultWalk, ReceivedBatchStoredAndAcknowledged) {
  ASSERT_TRUE(start_service([](TestServiceConfig* c) { c->delivery_status = 1; }));
  ClockRunner clock_runner;
  ASSERT_TRUE(both_up());
  std::vector<uint32_t> taken;  // ids alice sent bob
  uint32_t next = 1;
  for (const FaultKind& kind : kFaultKinds) {
    int64_t points = walk(kind, folder(&bob), [&](const FaultPlan& plan) {
      const uint32_t id = next;
      next += 3;
      const int retrying = bob.rec.connection_count(CONN_FAILED_RETRYING);
      const int stopped = bob.rec.connection_count(CONN_STOPPED);
      fault_arm(plan);
      EXPECT_TRUE(send(&alice, "bob", id));
      taken.push_back(id);
      // Delivered, or bob said it could not store the batch.
      EXPECT_TRUE(run_clock_until(
          [&] { return delivered(&alice).count(id) || bob.rec.connection_count(CONN_FAILED_RETRYING) > retrying; },
          kEventMs));
      // Bob commits a batch before it acknowledges it, but after a failed
      // write to the log a second connection may see that commit a few
      // milliseconds late: each delivered row is waited for, and the
      // restart below shows that every one of them is in the file for good.
      for (uint32_t d : delivered(&alice))
        EXPECT_TRUE(wait_for([&] { return stored_from(&bob, "alice").count(d) == 1; }, kEventMs))
            << d << " delivered, not in bob's file once";
      EXPECT_EQ(stopped, bob.rec.connection_count(CONN_STOPPED)) << "reported stopped while running";
      const bool fired = fault_fired() > 0;
      fault_disarm();
      EXPECT_TRUE(restart(&bob)) << "the store does not open again";  // before the batch comes again
      EXPECT_TRUE(run_clock_until([&] { return delivered(&alice).count(id) > 0; }, kEventMs))
          << "not after space returned";
      check_after(&bob, "alice", taken, next);
      shown_once_and_reported_once();
      next += 2;
      return fired;
    });
    report("received batch", kind, points);
  }
}

// A sent message: alice's file fails under it. A message() that returned 0
// reaches bob, shown once, and has at most one row (none when its write
// failed); one that returned -1 never reaches him. Every message is shown
// once and every status reported once.
TEST_F(StorageFaultWalk, SentMessageStoredAndAcknowledged) {
  ASSERT_TRUE(start_service([](TestServiceConfig* c) { c->delivery_status = 1; }));
  ClockRunner clock_runner;
  ASSERT_TRUE(both_up());
  uint32_t next = 1;
  for (const FaultKind& kind : kFaultKinds) {
    int64_t points = walk(kind, folder(&alice), [&](const FaultPlan& plan) {
      const uint32_t id = next;
      next += 3;
      fault_arm(plan);
      const bool ok = send(&alice, "bob", id);
      if (ok) {
        EXPECT_TRUE(run_clock_until([&] { return received(&bob, id); }, kEventMs));
      }
      const bool fired = fault_fired() > 0;
      fault_disarm();
      check_after(&alice, "bob", {}, next);
      EXPECT_GE(1u, stored_from(&alice, "bob").count(id));
      if (!ok) {
        EXPECT_FALSE(received(&bob, id)) << "refused, and sent all the same";
      }
      shown_once_and_reported_once();
      next += 2;
      return fired;
    });
    report("sent message", kind, points);
  }
}

// The acknowledgement of messages bob sent: his file fails under the status
// writes it brings. Every report reaches bob's application once, each row
// takes its status (later, when its write failed), none stays among the
// rows handed to the engine, and none is sent again.
TEST_F(StorageFaultWalk, AcknowledgementOfSentMessages) {
  ASSERT_TRUE(start_service([](TestServiceConfig* c) { c->ack_mode = TS_ACK_WITHHOLD; }));
  ClockRunner clock_runner;
  ASSERT_TRUE(both_up());
  uint32_t next = 1;
  for (const FaultKind& kind : kFaultKinds) {
    int64_t points = walk(kind, folder(&bob), [&](const FaultPlan& plan) {
      const uint32_t first = next;
      next += 3;
      for (uint32_t id = first; id < next; id++) EXPECT_TRUE(send(&bob, "alice", id));
      EXPECT_TRUE(run_clock_until([&] { return received(&alice, first + 2); }, kEventMs));
      fault_arm(plan);
      test_service_release_acks(&service);
      EXPECT_TRUE(run_clock_until(
          [&] {
            std::map<uint32_t, int> sent = reports(&bob, MSG_STATUS_SENT);
            return sent.count(first) && sent.count(first + 1) && sent.count(first + 2);
          },
          kEventMs))
          << "a report did not reach bob's application";
      const bool fired = fault_fired() > 0;
      fault_disarm();
      // The next acknowledgement writes what the failed writes left.
      test_service_configure(&service, [](TestServiceConfig* c) { c->ack_mode = TS_ACK_NOW; });
      EXPECT_TRUE(send(&bob, "alice", next));
      EXPECT_TRUE(run_clock_until([&] { return reports(&bob, MSG_STATUS_SENT).count(next) == 1; }, kEventMs));
      EXPECT_TRUE(wait_for([&] { return bob.app->handed.count() == 0; }, kEventMs)) << "left among the handed rows";
      // The owed status is written after the report; a second connection
      // may see that commit a little later.
      PlainDb raw(bob.db);
      const std::string waiting = "select count(1) from messages where sender='alice' and status=0 and mid >= " +
                                  std::to_string(first) + " and mid <= " + std::to_string(next);
      EXPECT_TRUE(wait_for([&] { return raw.one(waiting) == "0"; }, kEventMs)) << "a row lacks its status";
      test_service_configure(&service, [](TestServiceConfig* c) {
        c->ack_mode = TS_ACK_NOW;
        c->delivery_status = 1;
      });
      check_after(&bob, "bob-none", {}, next + 1);
      test_service_configure(&service, [](TestServiceConfig* c) {
        c->ack_mode = TS_ACK_WITHHOLD;
        c->delivery_status = 0;
      });
      for (uint32_t id = first; id <= next; id++) EXPECT_EQ(1, shown_count(&alice, id)) << id << " sent again";
      shown_once_and_reported_once();
      next += 3;
      return fired;
    });
    report("acknowledgement of sent messages", kind, points);
  }
}

// A batch that mixes channels with a system message (message on channel 5,
// system message, message on channel 0): bob's file fails under it, and
// bob restarts before it comes again. The batch comes again until it is
// stored; each message is stored once and shown once.
TEST_F(StorageFaultWalk, BatchMixingChannelsWithASystemMessage) {
  ASSERT_TRUE(start_service([](TestServiceConfig* c) { c->delivery_status = 1; }));
  ClockRunner clock_runner;
  ASSERT_TRUE(both_up());
  std::vector<uint32_t> taken;
  uint32_t next = 1;
  for (const FaultKind& kind : kFaultKinds) {
    int64_t points = walk(kind, folder(&bob), [&](const FaultPlan& plan) {
      const uint32_t on5 = next, system = next + 1, on0 = next + 2;
      next += 3;
      std::vector<TsMessage> batch(3);
      for (TsMessage& m : batch) {
        m.uid = kAlice;
        m.address = "alice";
        m.expiry = 86400;
      }
      batch[0].id = on5;
      batch[0].channel = 5;
      batch[0].data = {'f', 'i', 'v', 'e'};
      batch[1].id = system;
      batch[1].flags = MSG_FLAG_SYSTEM;
      batch[1].type = 99;
      batch[1].data = {'s'};
      batch[2].id = on0;
      batch[2].data = {'z', 'e', 'r', 'o'};
      const int retrying = bob.rec.connection_count(CONN_FAILED_RETRYING);
      fault_arm(plan);
      EXPECT_EQ(0, test_service_push(&service, kBob, batch, TS_SENDER_UID_ADDRESS));
      taken.push_back(on5);
      taken.push_back(on0);
      // Shown, or bob said he could not store the batch.
      EXPECT_TRUE(run_clock_until(
          [&] {
            return (received(&bob, on5) && received(&bob, on0)) ||
                   bob.rec.connection_count(CONN_FAILED_RETRYING) > retrying;
          },
          kEventMs));
      const bool fired = fault_fired() > 0;
      fault_disarm();
      // Bob's process ends before the batch comes again: what the new one
      // shows is what the store says is new.
      EXPECT_TRUE(restart(&bob)) << "the store does not open again";
      EXPECT_TRUE(run_clock_until([&] { return received(&bob, on5) && received(&bob, on0); }, kEventMs))
          << "not after space returned";
      check_after(&bob, "alice", taken, next);
      shown_once_and_reported_once();
      next += 2;
      return fired;
    });
    report("batch mixing channels with a system message", kind, points);
  }
}

// An upgrade from a schema-4 database, opened by a running engine: a failed
// open leaves the engine's store in use; the next open completes it.
TEST_F(StorageFaultWalk, UpgradeFromSchemaFour) {
  ASSERT_TRUE(start_service([](TestServiceConfig* c) { c->delivery_status = 1; }));
  ClockRunner clock_runner;
  ASSERT_TRUE(both_up());
  int run = 0;
  uint32_t next = 1000;  // above the fixture's ids
  for (const FaultKind& kind : kFaultKinds) {
    int64_t points = walk(kind, databases(&bob) + "/v4-", [&](const FaultPlan& plan) {
      const std::string name = "v4-" + std::to_string(++run) + ".db";
      const std::string file = databases(&bob) + "/v4-" + std::to_string(run) + "-" + std::to_string(kBob) + ".db";
      write_fixture("v4.sql", file);
      const std::string before = store_now(bob.app)->path;
      bob.app->stop();
      bob.app->join();
      fault_arm(plan);
      const int opened = bob.app->open_database(name.c_str());
      const bool fired = fault_fired() > 0;
      fault_disarm();
      if (opened != 0) {
        EXPECT_EQ(before, store_now(bob.app)->path) << "a failed open changed the store in use";
      }
      PlainDb raw(file);
      if (opened == 0) {
        EXPECT_EQ("18", raw.one("select val from settings where name='dbschema'"));
      }
      check_after(&bob, "alice", {}, next, name.c_str());
      next += 2;
      EXPECT_EQ(file, bob.db);
      EXPECT_EQ("18", raw.one("select val from settings where name='dbschema'"));
      EXPECT_EQ("288230376151711744", raw.one("select flag from messages where mid='101'"));
      EXPECT_EQ("1297036692682702848", raw.one("select flag from messages where mid='106'"));
      return fired;
    });
    report("upgrade from schema 4", kind, points);
  }
}

// open_database on an existing store with rows.
TEST_F(StorageFaultWalk, OpenExistingStore) {
  ASSERT_TRUE(start_service([](TestServiceConfig* c) { c->delivery_status = 1; }));
  ClockRunner clock_runner;
  ASSERT_TRUE(both_up());
  std::vector<uint32_t> from_alice = {1, 3};  // ids bob's file holds from alice
  ASSERT_TRUE(round_trip(1));
  ASSERT_TRUE(send(&alice, "bob", 3));
  ASSERT_TRUE(run_clock_until([&] { return delivered(&alice).count(3) > 0; }, kEventMs));
  const std::string kept = bob.db;
  uint32_t next = 10;
  for (const FaultKind& kind : kFaultKinds) {
    int64_t points = walk(kind, folder(&bob), [&](const FaultPlan& plan) {
      bob.app->stop();
      bob.app->join();
      fault_arm(plan);
      const int opened = bob.app->open_database("m.db");
      const bool fired = fault_fired() > 0;
      fault_disarm();
      EXPECT_NE(nullptr, store_now(bob.app));
      if (opened != 0) {
        EXPECT_EQ(1, isOpen(store_now(bob.app))) << "a failed open closed the store in use";
      }
      check_after(&bob, "alice", from_alice, next);
      from_alice.push_back(next);
      next += 2;
      EXPECT_EQ(kept, bob.db);
      return fired;
    });
    report("open an existing store", kind, points);
  }
}

}  // namespace
