// Shared by the profile image upkeep tests: stored profiles that name
// pictures, contact rows written beside the engine, and picture files with
// set modification times.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "engine/image.h"
#include "engine/interfaces.h"
#include "engine/profile.h"
#include "runtime/files.h"
#include "store_fixture.h"

namespace store_test {

using Bytes = std::vector<uint8_t>;

// An encoded profile with the picture key (tag 11; NULL: none) and private
// fields (index, JSON text), encrypted under key_number when it is not 0.
inline Bytes profile_bytes(const char* key, const std::vector<std::pair<int, std::string>>& priv = {},
                           uint32_t key_number = 0) {
  ProfileRecord rec;
  memset(&rec, 0, sizeof rec);
  if (key) rec.picture_key = Blob{0, (uint32_t)strlen(key), (uint8_t*)key};
  for (const auto& p : priv) rec.priv[p.first] = Blob{0, (uint32_t)p.second.size(), (uint8_t*)p.second.data()};
  Bytes buf((size_t)profile_encode_min_size(&rec) + 1);
  const int32_t n = profile_encode_full(buf.data(), (uint32_t)buf.size(), &rec, 0, nullptr, 0, key_number);
  EXPECT_GT(n, 0);
  buf.resize(n > 0 ? (size_t)n : 0);
  return buf;
}

// A contacts row written by a second connection; empty profiles are NULL.
inline void insert_contact(const std::string& db, const std::string& address, uint32_t gid, uint32_t uid,
                           const Bytes& lp, const Bytes& p) {
  RawDb raw(db);
  sqlite3_busy_timeout(raw.db(), 10000);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(raw.db(),
                                          "insert into contacts (address, gid, uid, lp, p, flag) values "
                                          "(?, ?, ?, ?, ?, 0)",
                                          -1, &st, nullptr));
  sqlite3_bind_text(st, 1, address.data(), (int)address.size(), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 2, gid);
  sqlite3_bind_int64(st, 3, uid);
  if (!lp.empty()) sqlite3_bind_blob(st, 4, lp.data(), (int)lp.size(), SQLITE_TRANSIENT);
  if (!p.empty()) sqlite3_bind_blob(st, 5, p.data(), (int)p.size(), SQLITE_TRANSIENT);
  EXPECT_EQ(SQLITE_DONE, sqlite3_step(st));
  sqlite3_finalize(st);
}

// The file's content, "-" when it cannot be read.
inline std::string content(const std::string& path) {
  uint32_t n = 0;
  char* text = read_file(path.c_str(), &n);
  std::string out = text ? std::string(text, n) : "-";
  free(text);
  return out;
}

inline void plant(const std::string& path, const std::string& text) {
  ASSERT_EQ((int)text.size(), file_write(path.c_str(), text.data(), (uint32_t)text.size())) << path;
}

inline std::string key_file(IKestro* e, const std::string& key, int32_t variant) {
  char buf[PROFILE_IMAGE_PATH_MAX];
  Blob k = {0, (uint32_t)key.size(), (uint8_t*)key.data()};
  e->profile_image_cache_path_for(&k, variant, buf);
  return buf;
}

inline void set_mtime(const std::string& path, time_t when) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = when;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0)) << path;
}

inline time_t mtime(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

}  // namespace store_test
