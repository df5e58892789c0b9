// Store tests: a temporary folder per test, a real storage-backed engine
// whose uid comes from a minted access token, and a second SQLite
// connection to look at the files the store writes.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <string>
#include <vector>

#include "engine/capi.h"
#include "kestro/engine_entry.h"
#include "store/dbapp.h"
#include "store/message_store.h"
#include "support/test_token.h"

namespace store_test {

// Engines live for the process (their destructor releases only the
// connection); keeping them reachable tells the leak checker so.
inline DBApp** kept_engines() {
  static DBApp* engines[256];
  return engines;
}

inline void keep(DBApp* app) {
  static size_t count = 0;
  if (count < 256) kept_engines()[count++] = app;
}

// A storage-backed engine over folder (set as its data folder) whose access
// token carries uid (0: no token).
inline DBApp* make_app(const std::string& folder, uint32_t uid) {
  IKestro* api = query_kestro(folder.c_str(), 0);
  if (!api) return nullptr;
  DBApp* app = static_cast<DBApp*>(static_cast<CAPI*>(api));
  keep(app);
  Blob root = {0, (uint32_t)folder.size(), (uint8_t*)folder.data()};
  if (app->set_path(&root, nullptr, 0) != 0) return nullptr;
  if (uid) {
    TestTokenSpec spec = {};
    spec.aid = 77;
    spec.uid = uid;
    spec.tid = 5000000 + uid;
    TestToken token;
    if (test_token_mint(&spec, &token) != 0 || app->set_credentials(token.text) != 0) return nullptr;
  }
  return app;
}

inline int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// A raw connection to a database file for looking at what the store wrote.
class RawDb {
 public:
  // It waits for the running engine's own writes, as a second writer must.
  explicit RawDb(const std::string& path) {
    EXPECT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db_)) << path;
    sqlite3_busy_timeout(db_, 10000);
  }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  sqlite3* db() { return db_; }
  int exec(const std::string& sql) {
    char* error = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(SQLITE_OK, rc) << sql << ": " << (error ? error : "");
    sqlite3_free(error);
    return rc;
  }
  // The first column of every row as text ("NULL" for NULL), joined by "|".
  std::string column(const std::string& sql) {
    std::vector<std::string> values = rows(sql);
    std::string out;
    for (size_t i = 0; i < values.size(); i++) out += (i ? "|" : "") + values[i];
    return out;
  }
  // Each row as its columns joined by ",".
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); i++) {
        const char* text = (const char*)sqlite3_column_text(st, i);
        row += (i ? "," : "") + std::string(text ? text : "NULL");
      }
      out.push_back(row);
    }
    sqlite3_finalize(st);
    return out;
  }
  int64_t number(const std::string& sql) {
    std::vector<std::string> values = rows(sql);
    return values.empty() ? -999 : strtoll(values[0].c_str(), nullptr, 10);
  }

  // Every table's columns (name and type, sorted) and every index (name,
  // table, uniqueness, columns), leaving out the tables named in skip.
  std::vector<std::string> schema(const std::vector<std::string>& skip = {}) {
    std::vector<std::string> out;
    for (const std::string& table : rows("select name from sqlite_master where type='table' order by name")) {
      if (std::find(skip.begin(), skip.end(), table) != skip.end()) continue;
      std::vector<std::string> columns = rows("select name, lower(type) from pragma_table_info('" + table + "')");
      std::sort(columns.begin(), columns.end());
      std::string line = "table " + table + ":";
      for (const std::string& c : columns) line += " " + c;
      out.push_back(line);
    }
    for (const std::string& index :
         rows("select name, tbl_name from sqlite_master where type='index' and sql is not null order by name")) {
      std::string name = index.substr(0, index.find(','));
      std::string table = index.substr(index.find(',') + 1);
      if (std::find(skip.begin(), skip.end(), table) != skip.end()) continue;
      std::string unique = column("select \"unique\" from pragma_index_list('" + table + "') where name='" + name +
                                  "'");
      out.push_back("index " + index + " unique=" + unique + " (" +
                    column("select name from pragma_index_info('" + name + "') order by seqno") + ")");
    }
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

inline std::string fixture_text(const std::string& name) {
  std::ifstream in(std::string(KESTRO_SOURCE_DIR) + "/tests/store/fixtures/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A temporary folder, removed with everything in it.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = getenv("TMPDIR");
    if (memory_folder && access(kMemoryFolder, W_OK) == 0) base = kMemoryFolder;
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kestro-store-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    ASSERT_NE(nullptr, mkdtemp(buf.data()));
    dir_ = buf.data();
  }
  void TearDown() override {
    for (DBApp* a : apps_) {
      store_replace(a, nullptr);
    }
    for (MessageStore* s : stores_) message_store_close(s);
    nftw(dir_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // An engine over this test's folder.
  DBApp* app(uint32_t uid = 0) {
    DBApp* a = make_app(dir_, uid);
    EXPECT_NE(nullptr, a);
    if (a) apps_.push_back(a);
    return a;
  }
  // A store over a file of this folder, closed at the end of the test.
  MessageStore* open_store(const std::string& name, IKestro* engine = nullptr) {
    MessageStore* s = message_store_new(engine, path(name).c_str());
    stores_.push_back(s);
    return s;
  }
  void close_store(MessageStore* s) {
    stores_.erase(std::remove(stores_.begin(), stores_.end(), s), stores_.end());
    message_store_close(s);
  }
  // Writes a fixture script into a new database file.
  void load_fixture(const std::string& fixture, const std::string& name) {
    RawDb raw(path(name));
    raw.exec(fixture_text(fixture));
  }
  // Set before SetUp by tests that write thousands of rows: every statement
  // of the store is a synced transaction of its own (about 20 ms on a loaded
  // disk), so their folder lies on a memory-backed file system when there is
  // one. What they check is the rows, not the disk.
  bool memory_folder = false;
  static constexpr const char* kMemoryFolder = "/dev/shm";
  std::string dir_;
  std::vector<MessageStore*> stores_;
  std::vector<DBApp*> apps_;
};

}  // namespace store_test
