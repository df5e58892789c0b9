// A backup killed part-way: an application (tests/support/apps/
// kestro_test_app, a process of its own) backs its database up and is
// killed while the copy is being written. What it leaves is private (mode
// 0600); the next backup to the same target, in a new process, removes it:
// the folder then holds the target, whole, and nothing else.
#include <ftw.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>

#include "support/app_process.h"
#include "support/wait.h"

namespace {

const char kApp[] = KESTRO_BINARY_DIR "/kestro_test_app";
// Starting the program and opening its database under the sanitizers on a
// loaded machine.
constexpr int kStartMs = 120000;
// A backup of the database below takes well under a second; this deadline
// only ends a test that already failed.
constexpr int kBackupMs = 120000;
constexpr int kExitMs = 20000;
// The settings rows that make the database big enough (about 30 MB) for a
// kill to land while its copy is written.
constexpr int kFillerRows = 5000;
constexpr int kFillerBytes = 6000;
// The kill comes once the copy holds this many bytes.
constexpr uintmax_t kPartWay = 1 << 20;
// Runs whose backup ended before the kill came are tried again.
constexpr int kTries = 8;

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

std::set<std::string> names_in(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

bool is_temporary(const std::string& name) { return name.find(".kestro-backup-") != std::string::npos; }

// The first column of the first row of sql on the file, or "".
std::string one(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      const char* text = (const char*)sqlite3_column_text(st, 0);
      out = text ? text : "";
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

class BackupKill : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestro-backup-kill-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = pattern;
    home_ = dir_ + "/home";
    backups_ = dir_ + "/backups";
    ASSERT_EQ(0, mkdir(home_.c_str(), 0700));
    ASSERT_EQ(0, mkdir(backups_.c_str(), 0700));
  }
  void TearDown() override {
    if (!dir_.empty()) nftw(dir_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  }

  // The application started with its database open.
  void open_app(AppProcess* app) {
    ASSERT_TRUE(app_start(app, kApp, {"HOME=" + home_}));
    app_send(app, "database app.db");
    ASSERT_TRUE(app_wait_line(app, "database result=0", kStartMs, nullptr));
  }
  // A line beginning with prefix has come (without waiting).
  static bool came(AppProcess* app, const std::string& prefix) {
    app_poll(app);
    return !app_lines(app, prefix).empty();
  }

  std::string database() const { return home_ + "/.kestro/Databases/app.db"; }

  std::string dir_, home_, backups_;
};

TEST_F(BackupKill, TheNextBackupRemovesWhatAKilledOneLeft) {
  {
    AppProcess app;
    open_app(&app);
    app_send(&app, "quit");
    ASSERT_EQ(0, app_wait_exit(&app, kExitMs));
  }
  const std::string fill = "with recursive n(i) as (select 1 union all select i + 1 from n where i < " +
                           std::to_string(kFillerRows) +
                           ") insert into settings (name, val) select 'filler' || i, hex(randomblob(" +
                           std::to_string(kFillerBytes / 2) + ")) from n";
  one(database(), fill);
  const std::string fillers = "select count(*) from settings where name like 'filler%'";
  ASSERT_EQ(std::to_string(kFillerRows), one(database(), fillers));

  const std::string target = backups_ + "/copy.db";
  bool killed = false;
  for (int run = 0; run < kTries && !killed; run++) {
    AppProcess app;
    open_app(&app);
    app_send(&app, "backup " + target);
    // The copy is part-way: a file beside the target holds kPartWay bytes,
    // and the backup has not answered.
    ASSERT_TRUE(wait_for(
        [&] {
          if (came(&app, "backup result=")) return true;
          for (const std::string& name : names_in(backups_)) {
            std::error_code ec;
            if (name != "copy.db" && std::filesystem::file_size(backups_ + "/" + name, ec) >= kPartWay) return true;
          }
          return false;
        },
        kBackupMs));
    if (came(&app, "backup result=")) {  // done before the kill: again
      app_send(&app, "quit");
      EXPECT_EQ(0, app_wait_exit(&app, kExitMs));
      unlink(target.c_str());
      continue;
    }
    ASSERT_EQ(0, kill(app.pid, SIGKILL));
    EXPECT_EQ(128 + SIGKILL, app_wait_exit(&app, kExitMs));
    killed = true;
  }
  ASSERT_TRUE(killed) << "every backup ended before the kill";

  // What the killed backup left: private, and known as a backup's own.
  uintmax_t left = 0;
  int temporaries = 0;
  for (const std::string& name : names_in(backups_)) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(is_temporary(name)) << "not a name only a backup makes";
    struct stat st;
    ASSERT_EQ(0, stat((backups_ + "/" + name).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    left += (uintmax_t)st.st_size;
    temporaries++;
  }
  ASSERT_GT(temporaries, 0);
  std::cout << "a killed backup left " << temporaries << " files, " << left << " bytes\n";

  AppProcess app;
  open_app(&app);
  app_send(&app, "backup " + target);
  ASSERT_TRUE(app_wait_line(&app, "backup result=0", kBackupMs, nullptr));
  app_send(&app, "quit");
  EXPECT_EQ(0, app_wait_exit(&app, kExitMs));
  EXPECT_EQ(std::set<std::string>{"copy.db"}, names_in(backups_));
  EXPECT_EQ("ok", one(target, "pragma integrity_check"));
  EXPECT_EQ(std::to_string(kFillerRows), one(target, fillers));
}

}  // namespace
