// The told record on real files: a writer killed part-way through its
// record (a child process that ends without closing its store, or is
// killed) leaves what its cursor had not passed to the next start,
// whatever the database's name, a take-over that fails or is killed
// included, and no cursor file stays behind; a status told inside a
// callback of a record being told, a restore and the application's
// settings leave the record whole; the store's rows are its own.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "runtime/clock.h"
#include "runtime/thread.h"
#include "store/backup.h"
#include "store/message_store.h"
#include "store/schema.h"  // RESET_SETTINGS
#include "store/settings_store.h"
#include "store/told.h"
#include "store_fixture.h"
#include "support/fault_inject.h"
#include "support/store_now.h"
#include "support/wait.h"

using store_test::AppTest;
using store_test::kOwnUid;
using store_test::kPeer;
using store_test::peer_id;
using store_test::RawDb;
using store_test::StoreTest;

namespace {

// A name the folder listings of this program leave out (none when empty):
// set while no other thread reads a folder.
std::string g_unlisted;

}  // namespace

#ifdef KESTRO_WRAP_READDIR
extern "C" struct dirent* __real_readdir(DIR* dir);
extern "C" struct dirent* __wrap_readdir(DIR* dir) {
  struct dirent* e = __real_readdir(dir);
  while (e && !g_unlisted.empty() && g_unlisted == e->d_name) e = __real_readdir(dir);
  return e;
}
#endif

namespace {

class ToldTest : public StoreTest {
 protected:
  // In a child process: opens file, commits a record of ids and tells the
  // first told of them, then ends without closing the store (as a kill).
  void write_and_die(const std::string& file, const std::vector<uint64_t>& ids, uint32_t told) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      MessageStore* s = message_store_new(nullptr, file.c_str());
      std::vector<ToldEntry> entries;
      for (uint64_t id : ids) entries.push_back(ToldEntry{id, MSG_STATUS_RECEIVED, TOLD_MESSAGE});
      int ok = s && isOpen(s) && store_batch_begin(s) == 0 &&
               told_write(s, entries.data(), (int32_t)entries.size()) == 0 && store_batch_commit(s) == 0;
      for (uint32_t i = 1; ok && i <= told; i++) told_advance(s, i);
      _exit(ok ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(0, WEXITSTATUS(status)) << "the child's record was not written";
  }
  // The names in the test's folder that hold ".kestro-".
  std::vector<std::string> cursors() {
    std::vector<std::string> found;
    DIR* dir = opendir(dir_.c_str());
    while (struct dirent* e = dir ? readdir(dir) : nullptr)
      if (strstr(e->d_name, ".kestro-")) found.push_back(e->d_name);
    if (dir) closedir(dir);
    return found;
  }
};

// A writer killed after it made its cursor and before its first record
// committed leaves a cursor file and no record: the next start removes it,
// also when the writer had opened the database under another name of the
// file (a second link; another spelling on a folder that ignores case).
TEST_F(ToldTest, CursorOfAWriterKilledBeforeItsFirstRecordIsRemovedAtTheNextStart) {
  for (const char* writer : {"t.db", "link.db"}) {
    SCOPED_TRACE(writer);
    if (strcmp(writer, "t.db") != 0) {
      close_store(open_store("t.db"));
      ASSERT_EQ(0, link(path("t.db").c_str(), path(writer).c_str()));
    }
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      MessageStore* s = message_store_new(nullptr, path(writer).c_str());
      ToldEntry entry{11, MSG_STATUS_RECEIVED, TOLD_MESSAGE};
      int ok = s && isOpen(s) && store_batch_begin(s) == 0 && told_write(s, &entry, 1) == 0;
      _exit(ok ? 0 : 3);  // the batch never commits
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(1u, cursors().size()) << "the child made no cursor";
    MessageStore* s = open_store("t.db");
    ASSERT_EQ(1, isOpen(s));
    ToldEntry* owed = nullptr;
    EXPECT_EQ(0, told_adopt(s, &owed));
    free(owed);
    close_store(s);
    EXPECT_EQ(std::vector<std::string>(), cursors()) << "a killed writer's cursor stays for good";
    for (const std::string& cursor : cursors()) unlink(path(cursor).c_str());
  }
}

// Database names of every length a folder takes: the cursor's name is
// shortened beside a long one, and the next start still finds it.
TEST_F(ToldTest, KilledWritersRecordIsToldFromItsCursorWhateverTheNameLength) {
  for (size_t length : {4u, 200u, 236u, 244u}) {
    SCOPED_TRACE(length);
    const std::string name = std::string(length - 3, 'n') + ".db";
    const uint64_t big = 0xFFFFFFFF00000007ull;
    write_and_die(path(name), {11, big, 13}, 1);
    MessageStore* s = open_store(name);
    ASSERT_EQ(1, isOpen(s));
    ToldEntry* owed = nullptr;
    ASSERT_EQ(2, told_adopt(s, &owed));
    EXPECT_EQ(big, owed[0].id);
    EXPECT_EQ(13u, owed[1].id);
    free(owed);
    told_advance(s, 2);
    close_store(s);
    EXPECT_EQ(std::vector<std::string>(), cursors());
    unlink(path(name).c_str());
  }
}

// A take-over that does not commit (a full disk, a kill before its
// commit) removes nothing of the records it would have taken: the next
// start takes them over, cursor and all, and tells what they owed.
TEST_F(ToldTest, TakeOverThatDoesNotCommitLeavesRecordAndCursorForTheNextStart) {
  struct Case {
    const char* name;
    bool killed;  // killed before its commit, else a full disk at it
  };
  for (const Case c : {Case{"full disk", false}, Case{"kill before the commit", true}}) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string(c.killed ? "k" : "f") + ".db";
    write_and_die(path(name), {11, 12, 13}, 1);
    if (c.killed) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        MessageStore* s = message_store_new(nullptr, path(name).c_str());
        if (!s || !isOpen(s)) _exit(3);
        sqlite3_commit_hook(
            s->db,
            [](void*) -> int {
              raise(SIGKILL);
              return 1;
            },
            nullptr);
        ToldEntry* owed = nullptr;
        told_adopt(s, &owed);
        _exit(4);  // the take-over's commit never came
      }
      int status = 0;
      ASSERT_EQ(pid, waitpid(pid, &status, 0));
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    } else {
      FaultScope faults;
      MessageStore* s = open_store(name);
      ASSERT_EQ(1, isOpen(s));
      fault_arm({FAULT_WRITE, 1, SQLITE_FULL, 1, path(name)});
      ToldEntry* owed = nullptr;
      EXPECT_EQ(-1, told_adopt(s, &owed));
      EXPECT_EQ(nullptr, owed);
      fault_disarm();
      close_store(s);
    }
    MessageStore* s = open_store(name);
    ASSERT_EQ(1, isOpen(s));
    ToldEntry* owed = nullptr;
    const int32_t count = told_adopt(s, &owed);
    EXPECT_EQ(2, count) << "the record's messages were dropped untold";
    if (count == 2) {
      EXPECT_EQ(12u, owed[0].id);
      EXPECT_EQ(13u, owed[1].id);
    }
    free(owed);
    told_advance(s, 2);
    close_store(s);
    EXPECT_EQ(std::vector<std::string>(), cursors());
  }
}

// A record whose cursor is gone is told whole, in the file and in a copy
// made by another tool than the store's backup (which strips records).
TEST_F(ToldTest, RecordWithoutItsCursorIsToldWholeInTheFileAndInACopy) {
  write_and_die(path("t.db"), {11, 12, 13}, 1);
  for (const std::string& cursor : cursors()) unlink(path(cursor).c_str());
  // The copy is made with SQLite's backup, so it holds the record whole.
  {
    RawDb from(path("t.db"));
    sqlite3* to = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(path("copy.db").c_str(), &to));
    sqlite3_backup* copy = sqlite3_backup_init(to, "main", from.db(), "main");
    ASSERT_NE(nullptr, copy);
    sqlite3_backup_step(copy, -1);
    ASSERT_EQ(SQLITE_OK, sqlite3_backup_finish(copy));
    sqlite3_close(to);
  }
  struct Case {
    const char* file;
    int32_t owed;
  };
  for (const Case c : {Case{"copy.db", 3}, Case{"t.db", 3}}) {
    SCOPED_TRACE(c.file);
    MessageStore* s = open_store(c.file);
    ASSERT_EQ(1, isOpen(s));
    ToldEntry* owed = nullptr;
    EXPECT_EQ(c.owed, told_adopt(s, &owed));
    free(owed);
    told_advance(s, (uint32_t)c.owed);
    close_store(s);
  }
}

constexpr uint64_t kT0 = 1750000000000ull;  // a fixed wall time, ms

// The told record under a storage-backed engine.
class ToldAppTest : public AppTest {
 protected:
  ManualClockScope clock{kT0};

  int32_t batch(DBApp* app, const std::vector<uint32_t>& lows) {
    app->batch_begin();
    for (uint32_t low : lows) {
      MessageParams p = received(peer_id(low), kT0);
      const std::string text = "m" + std::to_string(low);
      in_store_call(app, [&] { return app->on_message(&p, kPeer, text.data(), (int32_t)text.size()); });
    }
    return app->batch_end();
  }
  int32_t status_batch(uint64_t id, int status, DBApp* app = nullptr) {
    if (!app) app = a;
    MessageParams s = outgoing(id);
    s.status = (uint16_t)status;
    s.uid = store_test::kPeerUid;
    s.when = kT0 + 1000;
    app->batch_begin();
    in_store_call(app, [&] { return app->on_message_status(&s, kPeer, 1); });
    return app->batch_end();
  }
  void own_sent(uint64_t id) {
    MessageParams p = outgoing(id);
    p.when = kT0;
    in_store_call(a, [&] { return a->on_message(&p, kPeer, "out", 3); });
  }
  // A new process on the same database; the worker's first turn on it.
  void reopen(const char* name = "t.db") {
    a = app(kOwnUid);
    ASSERT_NE(nullptr, a);
    ASSERT_EQ(0, a->open_database(name));
    a->add_listener(0, &rec, 1);
    rec.clear();
  }
  void restart() {
    store_replace(a, nullptr);
    reopen();
  }
  void start_turn() {
    a->worker_turn(1);
    a->worker_turn(0);
  }
  // A process of its own on the database that body ends with a kill: its
  // engine, as this test's, runs the worker's turns on its one thread.
  // This process's store is closed meanwhile and opened again after it.
  void run_killed(const std::function<void(DBApp*, qf::Collector*)>& body) {
    kill_scene(body);
    reopen();
  }
  // run_killed, with this process's store left closed after the kill; the
  // child opens the database name.
  void kill_scene(const std::function<void(DBApp*, qf::Collector*)>& body, const char* name = "t.db") {
    store_replace(a, nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      DBApp* child = store_test::make_app(dir_, kOwnUid);
      static qf::Collector heard;
      if (!child || child->open_database(name) != 0) _exit(3);
      child->worker.thread_id = sys_gettid();
      child->add_listener(0, &heard, 1);
      body(child, &heard);
      _exit(4);  // body ended without its kill
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child's scene failed: " << status;
  }
  // Sends a message without a row that the engine, offline, reports
  // undeliverable (132) at once on the calling thread (expiry 0).
  static void send_undeliverable(DBApp* app, uint64_t id) {
    MessageParams m;
    memset(&m, 0, sizeof m);
    m.id = id;
    m.flags = 0x4;  // sent without a row
    m.expiry = 0;
    app->message(&m, kPeer, "now", 3);
  }
  // The messages shown, in order, each as often as it was shown.
  std::vector<uint32_t> shown_in_order() {
    std::vector<uint32_t> out;
    for (const qf::Seen& seen : rec.all_messages()) out.push_back((uint32_t)seen.p.id);
    return out;
  }
  std::set<uint32_t> shown_lows() {
    std::set<uint32_t> out;
    for (const qf::Seen& seen : rec.all_messages()) out.insert((uint32_t)seen.p.id);
    return out;
  }
  size_t told_of(uint64_t id, int status) {
    size_t n = 0;
    for (const qf::Seen& seen : rec.all_statuses()) n += seen.p.id == id && seen.p.status == status ? 1 : 0;
    return n;
  }
  int64_t settings_like(const std::string& pattern) {
    return RawDb(db_path).number("select count(*) from settings where name like '" + pattern + "'");
  }
  // Makes the file at path one written before the store's rows had their
  // own names (its mark of the take-over gone), with an earlier version's
  // note of status of id.
  static void as_earlier_file(const std::string& path, uint64_t id, int status) {
    RawDb raw(path);
    raw.exec("delete from settings where name=char(1)||'kestro.earlier-names-taken'");
    raw.exec("insert into settings (name, val) values ('status-told-" + std::to_string(id) + "-" +
             std::to_string(status) + "', '" + std::to_string(kT0) + "')");
  }
  // Told records in the database (under any name).
  int64_t records() {
    return RawDb(db_path).number("select count(*) from settings where name like '%told-%' and vb is not null");
  }
};

// Copies the file at from to to, byte for byte (a new file: a new inode).
void copy_bytes(const std::string& from, const std::string& to) {
  FILE* in = fopen(from.c_str(), "rb");
  FILE* out = fopen(to.c_str(), "wb");
  ASSERT_TRUE(in && out) << from << " -> " << to;
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, in)) > 0) ASSERT_EQ(n, fwrite(buf, 1, n, out));
  fclose(in);
  ASSERT_EQ(0, fclose(out));
}

// The database file db_path (first name letter 't') under another first
// letter, in the same folder.
std::string named(const std::string& db_path, char letter) {
  std::string other = db_path;
  other[other.rfind('/') + 1] = letter;
  return other;
}

// The told cursor files in folder.
std::vector<std::string> cursor_files(const std::string& folder) {
  std::vector<std::string> found;
  DIR* dir = opendir(folder.c_str());
  while (struct dirent* e = dir ? readdir(dir) : nullptr)
    if (strstr(e->d_name, ".kestro-told-")) found.push_back(e->d_name);
  if (dir) closedir(dir);
  return found;
}

// A receiver killed inside the callback of m3 of m1..m5, whose database
// then changes its identity: copied to another name (the originals gone,
// the cursor left behind, as a move to another file system does), renamed,
// or copied in place (a new inode) with its cursor lost. The next start
// tells the record whole (m1..m5: re-telling is the price), never drops
// it, and a cursor beside no database is removed.
TEST_F(ToldAppTest, KilledRecordIsToldWholeWhateverTheFilesIdentity) {
  struct Case {
    const char* name;
    char letter;       // the first letter of the name it is opened under
    bool renamed;      // moved by rename, else copied
    bool cursor_lost;  // the cursor file removed too
  };
  const Case cases[] = {{"copied to another name", 'c', false, false},
                        {"renamed", 'r', true, false},
                        {"copied in place, its cursor lost", 't', false, true}};
  uint32_t first = 700;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kill_scene([&](DBApp* child, qf::Collector* heard) {
      heard->message_hook = [first](MessageParams* p, const char*, const void*, int32_t) {
        if (p->id == peer_id(first + 2)) raise(SIGKILL);
      };
      batch(child, {first, first + 1, first + 2, first + 3, first + 4});
    });
    const std::string folder = db_path.substr(0, db_path.rfind('/'));
    ASSERT_EQ(1u, cursor_files(folder).size()) << "the killed writer left no cursor";
    const std::string to = named(db_path, c.letter);
    for (const char* part : {"", "-wal"}) {
      const std::string from = db_path + part;
      if (access(from.c_str(), F_OK) != 0) continue;
      if (c.renamed) {
        ASSERT_EQ(0, rename(from.c_str(), (to + part).c_str()));
        continue;
      }
      copy_bytes(from, to + ".copy" + part);
      ASSERT_EQ(0, unlink(from.c_str()));
      ASSERT_EQ(0, rename((to + ".copy" + part).c_str(), (to + part).c_str()));
    }
    unlink((db_path + "-shm").c_str());
    if (c.cursor_lost)
      for (const std::string& cursor : cursor_files(folder)) unlink((folder + "/" + cursor).c_str());
    const std::string opened = std::string(1, c.letter) + ".db";
    reopen(opened.c_str());
    start_turn();
    EXPECT_EQ((std::set<uint32_t>{first, first + 1, first + 2, first + 3, first + 4}), shown_lows())
        << "the killed batch's messages were dropped";
    const std::string own = to.substr(to.rfind('/') + 1);
    for (const std::string& cursor : cursor_files(folder))
      EXPECT_EQ(0u, cursor.rfind(own, 0)) << cursor << ": a cursor beside no database stayed";
    // The next case starts on a new t.db.
    store_replace(a, nullptr);
    for (const char* part : {"", "-wal", "-shm"}) unlink((to + part).c_str());
    reopen();
    first += 10;
  }
}

// A folder that ignores case and keeps it (the default of the Windows and
// macOS builds' systems): a database made as "Bob" and opened as "bob" is
// one file, which the folder lists once, as "Bob". Here "bob" is a second
// link to the file, which the folder's listing leaves out. A receiver of
// m1..m5 opened as "bob" and killed inside m3's callback: the next start
// shows m3 m4 m5 once and the one after it nothing, as under one name.
TEST_F(ToldAppTest, KilledRecordIsToldFromItsCursorUnderAnotherSpellingOfTheDatabasesName) {
#ifndef KESTRO_WRAP_READDIR
  GTEST_SKIP() << "readdir cannot be replaced in this build";
#endif
  struct Case {
    const char* made;  // the name the database is made under
    char letter;       // the first letter of the name it is opened under
  };
  uint32_t first = 800;
  for (const Case c : {Case{"Bob.db", 'b'}, Case{"carl.db", 'c'}}) {
    SCOPED_TRACE(c.made);
    store_replace(a, nullptr);
    reopen(c.made);
    const std::string made = store_now(a)->path;
    const std::string opened = named(made, c.letter);
    const std::string opened_name = std::string(1, c.letter) + std::string(c.made + 1);
    store_replace(a, nullptr);
    if (opened != made) {
      ASSERT_EQ(0, link(made.c_str(), opened.c_str()));
      g_unlisted = opened.substr(opened.rfind('/') + 1);
    }
    kill_scene(
        [&](DBApp* child, qf::Collector* heard) {
          heard->message_hook = [first](MessageParams* p, const char*, const void*, int32_t) {
            if (p->id == peer_id(first + 2)) raise(SIGKILL);
          };
          batch(child, {first, first + 1, first + 2, first + 3, first + 4});
        },
        opened_name.c_str());
    const std::string folder = made.substr(0, made.rfind('/'));
    ASSERT_EQ(1u, cursor_files(folder).size()) << "the killed writer left no cursor";
    reopen(opened_name.c_str());
    start_turn();
    EXPECT_EQ((std::vector<uint32_t>{first + 2, first + 3, first + 4}), shown_in_order())
        << "the killed receiver's owed messages at the first start";
    store_replace(a, nullptr);
    reopen(opened_name.c_str());
    start_turn();
    EXPECT_EQ(std::vector<uint32_t>(), shown_in_order()) << "told again at the second start";
    store_replace(a, nullptr);
    EXPECT_EQ(std::vector<std::string>(), cursor_files(folder)) << "a cursor stayed";
    g_unlisted.clear();
    for (const std::string& file : {made, opened})
      for (const char* part : {"", "-wal", "-shm"}) unlink((file + part).c_str());
    reopen();
    first += 10;
  }
}

// A status told inside a callback of the record being told (a failure
// reported at once on the worker's thread, inside the first message owed
// after a kill) does not replace that record: a kill during the next
// message still tells the rest.
TEST_F(ToldAppTest, StatusToldInsideTheOwedTellingLeavesItsRecord) {
  run_killed([this](DBApp* child, qf::Collector* heard) {
    heard->message_hook = [](MessageParams* p, const char*, const void*, int32_t) {
      if (p->id == peer_id(102)) raise(SIGKILL);
    };
    batch(child, {101, 102, 103, 104, 105});
  });
  run_killed([](DBApp* child, qf::Collector* heard) {
    static int owed = 0;
    heard->message_hook = [child](MessageParams*, const char*, const void*, int32_t) {
      if (++owed > 1) raise(SIGKILL);  // inside the second owed message
      send_undeliverable(child, 4343);
    };
    child->worker_turn(1);
  });
  start_turn();
  EXPECT_EQ((std::set<uint32_t>{103, 104, 105}), shown_lows()) << "the owed messages were lost";
  EXPECT_EQ(0u, told_of(4343, MSG_STATUS_UNDELIVERABLE)) << "the failure was told again";
}

// The same inside the first callback of a received batch: the batch's
// record stays whole.
TEST_F(ToldAppTest, StatusToldInsideABatchsCallbackLeavesItsRecord) {
  run_killed([this](DBApp* child, qf::Collector* heard) {
    static int shown = 0;
    heard->message_hook = [child](MessageParams*, const char*, const void*, int32_t) {
      if (++shown > 1) raise(SIGKILL);  // inside the second message
      send_undeliverable(child, 4344);
    };
    batch(child, {111, 112, 113, 114});
  });
  start_turn();
  EXPECT_EQ((std::set<uint32_t>{112, 113, 114}), shown_lows()) << "the batch's messages were lost";
  EXPECT_EQ(0u, told_of(4344, MSG_STATUS_UNDELIVERABLE)) << "the failure was told again";
}

// A restore of the store's own backup, then a kill: the next start tells
// nothing of what was told before (the backup taken after the batch, and
// inside its last callback, while its record was being told).
TEST_F(ToldAppTest, RestoreThenKillTellsNothingAgain) {
  for (const bool inside : {false, true}) {
    SCOPED_TRACE(inside ? "backup inside the batch's last callback" : "backup after the batch");
    const std::string backup = dir_ + "/backup-" + std::to_string(inside) + ".db";
    const uint32_t first = inside ? 300 : 200;
    run_killed([&](DBApp* child, qf::Collector* heard) {
      if (inside) {
        heard->message_hook = [&](MessageParams* p, const char*, const void*, int32_t) {
          if (p->id == peer_id(first + 1)) child->backup_database(backup.c_str(), 1);
        };
      }
      if (batch(child, {first, first + 1}) != 0) _exit(5);
      if (!inside && child->backup_database(backup.c_str(), 1) != 0) _exit(6);
      heard->message_hook = nullptr;
      if (batch(child, {first + 2}) != 0) _exit(7);
      if (child->backup_database(backup.c_str(), 0) != 0) _exit(8);
      raise(SIGKILL);
    });
    start_turn();
    EXPECT_EQ(std::set<uint32_t>(), shown_lows()) << "told again after the restore";
  }
}

// A kill right after a restore's copy committed, before anything after it
// ran: the backup, taken inside a batch's last callback, brought no record
// that the next start tells again.
TEST_F(ToldAppTest, KillRightAfterARestoresCopyTellsNothingAgain) {
  const std::string backup = dir_ + "/backup.db";
  run_killed([&](DBApp* child, qf::Collector* heard) {
    heard->message_hook = [&](MessageParams* p, const char*, const void*, int32_t) {
      if (p->id == peer_id(501)) child->backup_database(backup.c_str(), 1);
    };
    if (batch(child, {500, 501}) != 0) _exit(5);
    heard->message_hook = nullptr;
    if (batch(child, {502}) != 0) _exit(7);
    if (loadOrSaveDb(store_now(child)->db, backup.c_str(), 0, kOwnUid) != 0) _exit(8);
    raise(SIGKILL);
  });
  start_turn();
  EXPECT_EQ(std::set<uint32_t>(), shown_lows()) << "told again after the restore";
}

// A backup of an earlier version restored: the notes it holds under their
// old names are the store's from the restore on, so their statuses coming
// again are not told again.
TEST_F(ToldAppTest, NotesOfAnEarlierVersionsBackupHoldAfterItsRestore) {
  const std::string backup = dir_ + "/old-backup.db";
  ASSERT_EQ(0, a->backup_database(backup.c_str(), 1));
  as_earlier_file(backup, 46, MSG_STATUS_UNDELIVERABLE);
  ASSERT_EQ(0, a->backup_database(backup.c_str(), 0));
  EXPECT_EQ(0, status_batch(46, MSG_STATUS_UNDELIVERABLE));
  EXPECT_EQ(0u, told_of(46, MSG_STATUS_UNDELIVERABLE)) << "told again after the restore";
}

// The application's settings are its own: names that look like the
// store's stay over a start, and its calls neither see, count, delete nor
// write the store's rows; notes an earlier version wrote are still the
// store's.
TEST_F(ToldAppTest, ApplicationSettingsAndTheStoresRowsAreApart) {
  const std::vector<std::pair<std::string, std::string>> app_rows = {
      {"told-splash", "seen"}, {"status-told-tips", "3"}, {"told-welcome", "x"}, {"myapp-told", "y"}};
  for (const auto& row : app_rows) ASSERT_EQ(0, a->set_setting(row.first.c_str(), row.second.c_str()));
  own_sent(60);
  EXPECT_EQ(0, status_batch(60, MSG_STATUS_READ));  // the store's note
  // An earlier version's note of a failure of a message without a row, in
  // a file that version wrote.
  as_earlier_file(db_path, 45, MSG_STATUS_UNDELIVERABLE);
  restart();
  start_turn();
  for (const auto& row : app_rows) {
    char* value = nullptr;
    a->get_settings(row.first.c_str(), &value);
    EXPECT_EQ(row.second, value ? value : "(gone)") << row.first;
    a->free_setting(value);
  }
  EXPECT_EQ(4, a->count_settings("%told%", nullptr));
  EXPECT_EQ(4, a->delete_setting("%told%"));
  EXPECT_EQ(0, a->count_settings("%told%", nullptr));
  EXPECT_EQ(2, settings_like("%status-told-%")) << "the store's notes went with the application's rows";
  const std::string own_note = std::string(SETTINGS_OWN_PREFIX) + "status-told-60-" + std::to_string(MSG_STATUS_READ);
  EXPECT_EQ(-1, a->set_setting(own_note.c_str(), "1"));
  EXPECT_EQ(-1, a->set_setting_binary(own_note.c_str(), "1", 1));
  char* value = nullptr;
  EXPECT_EQ(0, a->get_settings(own_note.c_str(), &value));
  EXPECT_EQ(nullptr, value);
  EXPECT_EQ(0, a->count_settings(own_note.c_str(), nullptr));
  // The notes are still there: the statuses coming again are not told.
  EXPECT_EQ(0, status_batch(60, MSG_STATUS_READ));
  EXPECT_EQ(0, status_batch(45, MSG_STATUS_UNDELIVERABLE));
  EXPECT_EQ(0u, rec.all_statuses().size());
}

// The application's rows named as the store's rows of earlier versions
// were ("status-told-<id>-<status>" with a status and with a time, a
// "told-<writer>" blob that decodes as a record) stay over restarts, and
// none is told: in a file of this version, and in one of an earlier
// version once its take-over ran (its note taken over, then not read
// again).
TEST_F(ToldAppTest, ApplicationRowsOfEarlierNamesStayOverRestarts) {
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "a file of an earlier version" : "a file of this version");
    if (earlier) {
      store_replace(a, nullptr);
      for (const char* part : {"", "-wal", "-shm"}) unlink((db_path + part).c_str());
      reopen();
      start_turn();
      store_replace(a, nullptr);
      as_earlier_file(db_path, 45, MSG_STATUS_UNDELIVERABLE);
      reopen();
      start_turn();
      ASSERT_EQ(0, settings_like("status-told-45-%")) << "the earlier version's note was not taken over";
      ASSERT_EQ(1, settings_like("%status-told-45-%"));
    }
    const std::string when = std::to_string(kT0);
    ASSERT_EQ(0, a->set_setting("status-told-42-3", "1"));
    ASSERT_EQ(0, a->set_setting("status-told-42-2", when.c_str()));
    // 28 bytes: version 1, one entry, a token; id 4242, "delivered", a status.
    uint8_t blob[28] = {1, 0, 0, 0, 1, 0, 0, 0, 9, 8, 7, 6, 5, 4, 3, 2, 0x92, 0x10};
    blob[24] = MSG_STATUS_DELIVERED;
    blob[26] = TOLD_STATUS;
    ASSERT_LE(0, a->set_setting_binary("told-abcdef", blob, sizeof blob));
    for (int i = 0; i < 2; i++) {
      restart();
      start_turn();
    }
    for (const auto& row :
         {std::make_pair("status-told-42-3", "1"), std::make_pair("status-told-42-2", when.c_str())}) {
      char* value = nullptr;
      a->get_settings(row.first, &value);
      EXPECT_EQ(std::string(row.second), value ? value : "(gone)") << row.first;
      a->free_setting(value);
    }
    EXPECT_EQ(1, RawDb(db_path).number("select count(*) from settings where name='told-abcdef' and length(vb)=28"))
        << "the application's binary row went";
    EXPECT_EQ(0u, rec.all_statuses().size()) << "the application's row was told as a status";
    EXPECT_EQ(0u, rec.all_messages().size());
  }
}

// Emptying the application's settings leaves the store's own rows: a
// killed writer's record is still told at the next start, and a status told
// before is not told again.
TEST_F(ToldAppTest, ResettingTheSettingsLeavesTheStoresRows) {
  own_sent(61);
  EXPECT_EQ(0, status_batch(61, MSG_STATUS_READ));
  ASSERT_EQ(1u, told_of(61, MSG_STATUS_READ));
  run_killed([this](DBApp* child, qf::Collector* heard) {
    heard->message_hook = [](MessageParams* p, const char*, const void*, int32_t) {
      if (p->id == peer_id(122)) raise(SIGKILL);
    };
    batch(child, {121, 122, 123});
  });
  ASSERT_EQ(0, a->set_setting("app-theme", "dark"));
  EXPECT_EQ(0, a->reset_database(RESET_SETTINGS));
  EXPECT_EQ(0, a->count_settings("app-theme", nullptr)) << "the application's setting stayed";
  start_turn();
  EXPECT_EQ((std::set<uint32_t>{122, 123}), shown_lows()) << "the killed batch's messages were lost";
  EXPECT_EQ(0, status_batch(61, MSG_STATUS_READ));
  EXPECT_EQ(0u, told_of(61, MSG_STATUS_READ)) << "the read was told again";
}

// Notes past their age go while the store runs, and a record goes after
// its last callback (a cursor lost later would tell it again).
TEST_F(ToldAppTest, NotesPastTheirAgeAndToldRecordsGoWhileRunning) {
  EXPECT_EQ(0, batch(a, {401, 402}));
  EXPECT_EQ(2u, rec.message_count());
  EXPECT_EQ(0, records()) << "the batch's record stayed after its last callback";
  own_sent(61);
  own_sent(62);
  EXPECT_EQ(0, status_batch(61, MSG_STATUS_READ));
  EXPECT_EQ(1, settings_like("%status-told-61-%"));
  engine_clock_advance((TOLD_NOTE_KEEP_MS + 3600000) * 1000);
  EXPECT_EQ(0, status_batch(62, MSG_STATUS_READ));
  EXPECT_EQ(0, settings_like("%status-told-61-%")) << "a note past its age stayed";
  EXPECT_EQ(1, settings_like("%status-told-62-%"));
  EXPECT_EQ(0, records()) << "the status's record stayed after its callback";
}

// A "sent" of a message without a row, told on a full disk that refused
// its note, is not told again when it comes after the process ended, by a
// kill or by a close while the disk was still full.
class ToldFullDiskTest : public ToldAppTest {
 protected:
  FaultScope faults;  // in place before the database opens
};

TEST_F(ToldFullDiskTest, StatusToldWithoutItsNoteIsNotToldAgainAfterTheProcessEnded) {
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed on the full disk" : "killed");
    const uint64_t id = closed ? 46 : 47;
    run_killed([&](DBApp* child, qf::Collector* heard) {
      child->worker_turn(1);  // its start
      child->worker_turn(0);
      fault_arm({FAULT_WRITE, 1, SQLITE_FULL, 1, db_path});
      status_batch(id, MSG_STATUS_SENT, child);
      if (heard->all_statuses().size() != 1) _exit(6);  // told all the same
      if (closed) message_store_close(store_now(child));
      raise(SIGKILL);
    });
    start_turn();
    EXPECT_EQ(0, status_batch(id, MSG_STATUS_SENT));
    EXPECT_EQ(0u, told_of(id, MSG_STATUS_SENT)) << "told again";
    EXPECT_EQ(1, settings_like("%status-told-" + std::to_string(id) + "-%"));
  }
}

}  // namespace

namespace {

// In a child process: whether some other process holds a lock on the
// database file's shared range (where SQLite keeps a connection's read
// lock, held for as long as a WAL connection is open).
bool shared_lock_held_elsewhere(const std::string& file) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(file.c_str(), O_RDWR);
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0x40000002;  // SQLite's shared range
    probe.l_len = 510;
    const int r = fd >= 0 ? fcntl(fd, F_GETLK, &probe) : -1;
    _exit(r != 0 ? 3 : probe.l_type == F_UNLCK ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

}  // namespace

// The take-over looks at the database's file by name while the store's
// connection holds its locks on it: the connection's locks stay, or another
// process could take the database as unused (and remove its journal).
TEST_F(ToldTest, TakeOverKeepsTheConnectionsLockOnTheDatabase) {
  MessageStore* s = open_store("t.db");
  ASSERT_EQ(1, isOpen(s));
  ASSERT_TRUE(shared_lock_held_elsewhere(path("t.db"))) << "the open store holds no lock: nothing to check";
  ToldEntry* owed = nullptr;
  EXPECT_EQ(0, told_adopt(s, &owed));
  free(owed);
  EXPECT_TRUE(shared_lock_held_elsewhere(path("t.db"))) << "the take-over dropped the connection's lock";
  close_store(s);
}
