// Backup and restore of the open database: the copy and its mode, the
// owner check, every spelling of the open database's own path and of its
// journal files, failures that leave the open database and an earlier
// backup as they were and no partial file, and the saved state loaded
// again after a restore.
#include "store/backup.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/session_state.h"
#include "runtime/files.h"
#include "store/dbapp.h"
#include "store/message_store.h"
#include "store_fixture.h"
#include "support/log_capture.h"
#include "support/small_disk.h"
#include "support/store_now.h"
#include "support/temp_holder.h"

using store_test::RawDb;
using store_test::StoreTest;

namespace {

class BackupTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    a = app(7);
    ASSERT_NE(nullptr, a);
    ASSERT_EQ(0, a->open_database("live.db"));
    live = store_now(a)->path;
    add_message("1", "bob");
    add_message("2", "carol");
  }
  void add_message(const std::string& mid, const std::string& sender) {
    std::string sql = "insert into messages (mid, gid, channel, type, sender, ts, status, expiry, flag) values ('" +
                      mid + "', 0, 0, 0, '" + sender + "', 1000, 1, 0, 0)";
    ASSERT_EQ(1, executeSQL(store_now(a), sql.c_str()));
  }
  std::string messages() {
    RawDb raw(live);
    return raw.column("select mid||':'||sender from messages order by mid");
  }
  DBApp* a = nullptr;
  std::string live;
};

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = opendir(folder.c_str());
  if (!d) return names;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(BackupTest, BackupThenRestoreGivesTheMessagesOfTheBackup) {
  const std::string copy = path("copy.db");
  {
    LogCapture log;
    EXPECT_EQ(0, a->backup_database(copy.c_str(), 1));
    EXPECT_TRUE(log.contains("(loadOrSaveDb): kestro database backup operation completed with result 0"));
  }
  struct stat st;
  ASSERT_EQ(0, stat(copy.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  {
    RawDb raw(copy);
    EXPECT_EQ("1:bob|2:carol", raw.column("select mid||':'||sender from messages order by mid"));
    EXPECT_EQ(raw.column("select val from settings where name='backupts'"),
              RawDb(live).column("select val from settings where name='backupts'"));
    EXPECT_EQ("7", raw.column("select val from settings where name='uid'"));
  }
  executeSQL(store_now(a), "delete from messages where mid='1'");
  add_message("3", "dave");
  EXPECT_EQ("2:carol|3:dave", messages());
  {
    LogCapture log;
    EXPECT_EQ(0, a->backup_database(("file://" + copy).c_str(), 0));
    EXPECT_TRUE(log.contains("kestro database restore operation completed with result 0"));
  }
  EXPECT_EQ("1:bob|2:carol", messages());
  EXPECT_EQ(live, store_now(a)->path);  // the same store, still open
  EXPECT_EQ(0, a->set_setting("after", "restore"));

  // A second backup replaces the file and keeps its mode, whatever it was.
  ASSERT_EQ(0, chmod(copy.c_str(), 0644));
  EXPECT_EQ(0, a->backup_database(copy.c_str(), 1));
  ASSERT_EQ(0, stat(copy.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ("restore", RawDb(copy).column("select val from settings where name='after'"));
}

TEST_F(BackupTest, RestoreOfAnotherUsersDatabaseIsRefused) {
  DBApp* other = app(8);
  ASSERT_NE(nullptr, other);
  ASSERT_EQ(0, other->open_database("other.db"));
  const std::string theirs = path("theirs.db");
  ASSERT_EQ(0, other->backup_database(theirs.c_str(), 1));
  LogCapture log;
  EXPECT_EQ(BACKUP_REFUSED, a->backup_database(theirs.c_str(), 0));
  EXPECT_TRUE(log.contains("unable to restore database: UID does not match - expected 7 found 8"));
  EXPECT_FALSE(log.contains("operation completed"));
  EXPECT_EQ("1:bob|2:carol", messages());
}

TEST_F(BackupTest, RestoreOfAFileThatIsNotOursIsRefusedAndChangesNothing) {
  const std::string empty = path("empty.db");
  ASSERT_EQ(0, file_write(empty.c_str(), "", 0));
  const std::string junk = path("junk.db");
  ASSERT_EQ(38, file_write(junk.c_str(), "not a database at all, just some bytes", 38));
  const std::string foreign = path("foreign.db");
  RawDb(foreign).exec("create table settings (name text, val text); create table messages (mid text);"
                      "insert into messages values ('99')");
  for (const std::string& file : {empty, junk, foreign}) {
    SCOPED_TRACE(file);
    LogCapture log;
    EXPECT_EQ(BACKUP_REFUSED, a->backup_database(file.c_str(), 0));
    EXPECT_TRUE(log.contains("unable to restore database: supplied database was not created by kestro"));
    EXPECT_EQ("1:bob|2:carol", messages());
  }
  EXPECT_EQ(0, a->set_setting("still", "writable"));
}

// A restore reads a file that is there: a missing one fails and nothing is
// made in its place, neither the file nor a journal of it.
TEST_F(BackupTest, RestoreOfAMissingFileFailsAndMakesNothing) {
  const std::vector<std::string> before = names_in(dir_);
  const std::string missing = path("missing.db");
  for (const std::string& spelling : {missing, "file://" + missing}) {
    SCOPED_TRACE(spelling);
    LogCapture log;
    EXPECT_EQ(BACKUP_FAILED, a->backup_database(spelling.c_str(), 0));
    EXPECT_TRUE(log.contains("unable to open backup database: " + missing));
    EXPECT_EQ(before, names_in(dir_));
    EXPECT_EQ("1:bob|2:carol", messages());
  }
}

TEST_F(BackupTest, EverySpellingOfTheOpenDatabaseIsRefused) {
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  ASSERT_EQ(0, chdir(dir_.c_str()));
  ASSERT_EQ(0, symlink(live.c_str(), path("soft.db").c_str()));
  ASSERT_EQ(0, link(live.c_str(), path("hard.db").c_str()));
  ASSERT_EQ(0, symlink(path("Databases").c_str(), path("folder").c_str()));
  const std::string name = live.substr(live.rfind('/') + 1);
  const std::vector<std::string> spellings = {
      live,
      "file://" + live,
      "file://localhost" + live,
      "Databases/" + name,
      "./Databases/" + name,
      "Databases//" + name,
      dir_ + "//Databases/./" + name,
      dir_ + "/Databases/../Databases/" + name,
      "soft.db",
      path("soft.db"),
      "file://" + path("soft.db"),
      "hard.db",
      "folder/" + name,
  };
  struct stat before;
  ASSERT_EQ(0, stat(live.c_str(), &before));
  for (const std::string& spelling : spellings) {
    for (int backup : {1, 0}) {
      SCOPED_TRACE(spelling + (backup ? " backup" : " restore"));
      LogCapture log;
      EXPECT_EQ(BACKUP_SAME_FILE, a->backup_database(spelling.c_str(), backup));
      EXPECT_TRUE(log.contains("(backup_restore): kestro backup: same filename as active db used"));
      struct stat now;
      ASSERT_EQ(0, stat(live.c_str(), &now));
      EXPECT_EQ(before.st_ino, now.st_ino);
    }
  }
  EXPECT_EQ(0, chdir(cwd));

  // The open database still takes writes, and they survive a reopen.
  EXPECT_EQ(0, a->set_setting("after", "spellings"));
  add_message("3", "dave");
  ASSERT_EQ(0, a->open_database("live.db"));
  EXPECT_EQ("spellings", RawDb(live).column("select val from settings where name='after'"));
  EXPECT_EQ("1:bob|2:carol|3:dave", messages());
  EXPECT_EQ(0, RawDb(live).number("select count(*) from settings where name='backupts'"));  // nothing written
}

// The write-ahead log, its index and the rollback journal belong to the
// open database: a backup over one of them would lose what it holds.
TEST_F(BackupTest, TheOpenDatabasesJournalFilesAreRefused) {
  ASSERT_EQ(0, symlink(path("Databases").c_str(), path("folder").c_str()));
  const std::string name = live.substr(live.rfind('/') + 1);
  std::vector<std::string> spellings;
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    spellings.push_back(live + suffix);
    spellings.push_back("file://" + live + suffix);
    spellings.push_back(path("folder/") + name + suffix);
    spellings.push_back(dir_ + "/Databases/../Databases/" + name + suffix);
  }
  struct Seen {
    bool there;
    ino_t inode;
  };
  auto seen = [](const std::string& file) {
    struct stat st;
    bool there = stat(file.c_str(), &st) == 0;
    return Seen{there, there ? st.st_ino : 0};
  };
  add_message("3", "dave");
  for (const std::string& spelling : spellings) {
    for (int backup : {1, 0}) {
      SCOPED_TRACE(spelling + (backup ? " backup" : " restore"));
      const std::string own = live + spelling.substr(spelling.rfind('-'));
      Seen before = seen(own);
      LogCapture log;
      EXPECT_EQ(BACKUP_SAME_FILE, a->backup_database(spelling.c_str(), backup));
      EXPECT_TRUE(log.contains("(backup_restore): kestro backup: same filename as active db used"));
      Seen after = seen(own);
      EXPECT_EQ(before.there, after.there);
      EXPECT_EQ(before.inode, after.inode);
    }
  }
  // Rows written after the refusals survive the reopen.
  add_message("4", "erin");
  ASSERT_EQ(0, a->open_database("live.db"));
  EXPECT_EQ("1:bob|2:carol|3:dave|4:erin", messages());
}

// An empty path names no file: SQLite would back up into a temporary
// database and report success.
TEST_F(BackupTest, AnEmptyPathFails) {
  EXPECT_EQ(BACKUP_FAILED, a->backup_database("", 1));
  EXPECT_EQ(BACKUP_FAILED, a->backup_database("", 0));
  EXPECT_EQ(0, RawDb(live).number("select count(*) from settings where name='backupts'"));
  EXPECT_EQ("1:bob|2:carol", messages());
}

// A disk that fills up during the copy: -1, the earlier backup at the path
// stays as it was, and neither a partial copy nor its journal is left.
TEST_F(BackupTest, AFullDiskLeavesTheEarlierBackupAndNoPartialFile) {
  SmallDisk disk(96 * 1024);
  if (disk.path.empty()) GTEST_SKIP() << disk.reason;
  for (int i = 0; i < 60; i++) {  // about 240 KB
    std::string sql = "insert into settings (name, val) values ('filler" + std::to_string(i) +
                      "', hex(randomblob(2000)))";
    ASSERT_EQ(1, executeSQL(store_now(a), sql.c_str()));
  }
  const std::string copy = disk.path + "/copy.db";
  const std::string earlier = "an earlier backup";
  ASSERT_EQ((int)earlier.size(), file_write(copy.c_str(), earlier.data(), (uint32_t)earlier.size()));
  LogCapture log;
  EXPECT_EQ(BACKUP_FAILED, a->backup_database(copy.c_str(), 1));
  EXPECT_TRUE(log.contains("kestro database backup operation completed with result -1"));
  char bytes[64] = {};
  EXPECT_EQ((int)earlier.size(), file_read_bytes(copy.c_str(), bytes, sizeof bytes));
  EXPECT_EQ(earlier, std::string(bytes));
  EXPECT_EQ(std::vector<std::string>{"copy.db"}, names_in(disk.path));
  EXPECT_EQ("1:bob|2:carol", messages());
  EXPECT_EQ(0, a->set_setting("after", "full disk"));
}

// What killed backups leave: their temporaries and journals, known by a
// name only a backup makes. The next backup to the same target removes its
// own; the store's open removes those of every target in its folder.
// Files that only look alike, and another target's, stay.
TEST_F(BackupTest, StaleTemporariesOfKilledBackupsAreRemoved) {
  const std::vector<std::string> stale = {
      "copy.db.kestro-backup-AbC123",
      "copy.db.kestro-backup-AbC123-journal",
      "copy.db.kestro-backup-zz9999-wal",
      "copy.db.kestro-backup-000000-shm",
  };
  const std::vector<std::string> others = {
      "copy.db.a1B2c3",                    // no mark of ours
      "copy.db.kestro-backup-AbC12",       // five
      "copy.db.kestro-backup-AbC123.txt",  // more than a journal after it
      "copy.db.kestro-move-AbC123",        // a move's, not a backup's
      "other.db.kestro-backup-AbC123",     // another target's
      "notes.txt",
  };
  auto make = [](const std::string& file) { ASSERT_EQ(5, file_write(file.c_str(), "stale", 5)) << file; };
  for (const std::string& name : stale) make(path(name));
  for (const std::string& name : others) make(path(name));
  ASSERT_EQ(0, mkdir(path("copy.db.kestro-backup-dir123").c_str(), 0700));  // not a file
  std::vector<std::string> expected = {"Databases", "Temp", "copy.db", "copy.db.kestro-backup-dir123", "logs"};
  expected.insert(expected.end(), others.begin(), others.end());
  std::sort(expected.begin(), expected.end());

  {
    LogCapture log;
    EXPECT_EQ(0, a->backup_database(path("copy.db").c_str(), 1));
    EXPECT_TRUE(log.contains("removed 4 stale backup temporaries in " + dir_));
  }
  EXPECT_EQ(expected, names_in(dir_));
  EXPECT_EQ("1:bob|2:carol", RawDb(path("copy.db")).column("select mid||':'||sender from messages order by mid"));

  // The store's folder: any target's temporaries go when a store opens.
  const std::string databases = a->databases_path();
  for (const char* name : {"x.db.kestro-backup-Q1w2E3", "x.db.kestro-backup-Q1w2E3-journal", "x.db"})
    make(databases + "/" + name);
  ASSERT_EQ(0, a->open_database("live.db"));
  const std::vector<std::string> left = names_in(databases);
  EXPECT_EQ(0, std::count_if(left.begin(), left.end(),
                             [](const std::string& n) { return n.find(".kestro-backup-") != std::string::npos; }));
  EXPECT_EQ(1, std::count(left.begin(), left.end(), "x.db"));
}

// A backup that another process runs holds its temporary: neither a backup
// to the same target nor the open of a store in the same folder removes it;
// once that process is killed, they do.
TEST_F(BackupTest, AnotherProcesssRunningBackupIsNotRemoved) {
  const std::string databases = a->databases_path();
  TempHolder beside_target(path("copy.db"), BACKUP_TEMP_KIND);
  TempHolder beside_store(databases + "/other.db", BACKUP_TEMP_KIND);
  ASSERT_FALSE(beside_target.name.empty());
  ASSERT_FALSE(beside_store.name.empty());
  EXPECT_EQ(0, a->backup_database(path("copy.db").c_str(), 1));
  ASSERT_EQ(0, a->open_database("live.db"));
  EXPECT_EQ(0, access(beside_target.name.c_str(), F_OK)) << "a running backup's temporary was removed";
  EXPECT_EQ(0, access(beside_store.name.c_str(), F_OK)) << "a running backup's temporary was removed";

  beside_target.kill_now();
  beside_store.kill_now();
  EXPECT_EQ(0, a->backup_database(path("copy.db").c_str(), 1));
  ASSERT_EQ(0, a->open_database("live.db"));
  EXPECT_NE(0, access(beside_target.name.c_str(), F_OK));
  EXPECT_NE(0, access(beside_store.name.c_str(), F_OK));
}

TEST_F(BackupTest, FailuresWithoutAStoreOrAUsableFile) {
  LogCapture log;
  EXPECT_EQ(BACKUP_FAILED, a->backup_database(path("no/such/folder.db").c_str(), 1));
  EXPECT_TRUE(log.contains("unable to open backup database: " + path("no/such/folder.db") +
                           " Please check permissions and try again"));
  EXPECT_EQ(BACKUP_FAILED, a->backup_database(path("no/such/folder.db").c_str(), 0));
  EXPECT_EQ(BACKUP_FAILED, a->backup_database(nullptr, 1));
  DBApp* none = app(9);
  ASSERT_NE(nullptr, none);
  EXPECT_EQ(BACKUP_FAILED, none->backup_database(path("x.db").c_str(), 1));
  EXPECT_EQ(-1, access(path("x.db").c_str(), F_OK));
  EXPECT_EQ(BACKUP_FAILED, backup_restore(nullptr, path("x.db").c_str(), 1));
  EXPECT_EQ("1:bob|2:carol", messages());
}

TEST_F(BackupTest, RestoreLoadsTheSavedStateAgain) {
  SessionState* s = a->get_session_state();
  ASSERT_NE(nullptr, s);
  s->sync_position = 1234;
  ASSERT_GT(save_settings(a), 0);
  const std::string copy = path("state.db");
  ASSERT_EQ(0, a->backup_database(copy.c_str(), 1));
  s->sync_position = 999;
  ASSERT_GT(save_settings(a), 0);
  ASSERT_EQ(0, a->running.load());
  EXPECT_EQ(0, a->backup_database(copy.c_str(), 0));
  EXPECT_EQ(1234u, s->sync_position);
  // A refused restore loads nothing.
  s->sync_position = 555;
  ASSERT_EQ(0, file_write(path("empty.db").c_str(), "", 0));
  EXPECT_EQ(BACKUP_REFUSED, a->backup_database(path("empty.db").c_str(), 0));
  EXPECT_EQ(555u, s->sync_position);
}

}  // namespace
