// Uid-address rows of table contacts.
#include "store/uid_map.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/records.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/strutil.h"
#include "store/message_store.h"

namespace {

enum : int32_t { UID_SQL_MAX = 160 };

Blob text_param(const char* text) { return Blob{0, (uint32_t)strlen(text), (uint8_t*)text}; }

// The first row of addUser's look-up: 1 with *uid, 0 without a row, -1 when
// the statement cannot be prepared.
int find_user(MessageStore* store, uint32_t uid, const char* address, uint32_t* found_uid) {
  sqlite3_stmt* st = store_prepare(
      store, "select uid, address, udts from contacts where (address=? or uid=?) and gid=0", "addUser");
  if (!st) {
    LOG_D("addUser", "getIntValue SQL Error: %s\n", isOpen(store) ? sqlite3_errmsg(store->db) : "not open");
    return -1;
  }
  sqlite3_bind_text(st, 1, address, -1, SQLITE_STATIC);
  sqlite3_bind_int64(st, 2, uid);
  int found = sqlite3_step(st) == SQLITE_ROW;
  if (found) *found_uid = (uint32_t)sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return found;
}

}  // namespace

int updateSelfUid(MessageStore* store, uint32_t uid) {
  char sql[128];
  snprintf(sql, sizeof sql, "update contacts set uid=%u, flag=%u where uid=%u or (flag=%u and uid=0)", uid,
           (unsigned)CONTACT_FLAG_SELF, uid, (unsigned)CONTACT_FLAG_SELF);
  return executeSQL(store, sql);
}

int getUid(MessageStore* store, PeerEntry* entry) {
  sqlite3_stmt* st = store_prepare(store, "select uid, udts from contacts where address=? and gid=0", "getUid");
  if (!st) {
    LOG_D("getUid", "getUid failed: %s\n", isOpen(store) ? sqlite3_errmsg(store->db) : "not open");
    return -1;
  }
  sqlite3_bind_text(st, 1, (const char*)entry->address.data, (int)entry->address.len, SQLITE_STATIC);
  if (sqlite3_step(st) == SQLITE_ROW) {
    entry->uid = (uint32_t)sqlite3_column_int64(st, 0);
    entry->uid_checked = (uint32_t)sqlite3_column_int64(st, 1);
  }
  sqlite3_finalize(st);
  return 0;
}

int getAddress(MessageStore* store, uint32_t uid, PeerEntry* entry) {
  entry->address.data = nullptr;
  entry->address.len = 0;
  char sql[UID_SQL_MAX];
  snprintf(sql, sizeof sql, "select udts, address from contacts where uid='%u' and gid=0", uid);
  sqlite3_stmt* st = store_prepare(store, sql, "getAddress");
  if (!st) {
    LOG_D("getAddress", "getAddress failed: %s\n", isOpen(store) ? sqlite3_errmsg(store->db) : "not open");
    return -1;
  }
  entry->uid = uid;
  if (sqlite3_step(st) == SQLITE_ROW) {
    entry->uid_checked = (uint32_t)sqlite3_column_int64(st, 0);
    const char* address = (const char*)sqlite3_column_text(st, 1);
    if (address) {
      entry->address.data = (uint8_t*)str_duplicate(address);
      entry->address.len = entry->address.data ? (uint32_t)strlen(address) : 0;
    }
  }
  sqlite3_finalize(st);
  return 0;
}

int resetUidTimestamps(MessageStore* store, const char* address) {
  if (str_is_blank(address)) return executeSQL(store, "update contacts set udts=0 where gid=0");
  Blob param = text_param(address);
  return execute_bound(store, "update contacts set udts=0 where address=? and gid=0", &param, 1);
}

int addUser(MessageStore* store, uint32_t uid, const char* address) {
  if (!address) return -1;
  uint32_t found_uid = 0;
  int found = find_user(store, uid, address, &found_uid);
  if (found < 0) return -1;
  store_note_change(store);
  char sql[UID_SQL_MAX];
  uint32_t now = (uint32_t)engine_clock_s();
  if (found && found_uid == uid)
    snprintf(sql, sizeof sql, "update contacts set address=?, udts=%u where uid=%u and gid=0", now, uid);
  else if (found) snprintf(sql, sizeof sql, "update contacts set uid=%u, udts=%u where address=? and gid=0", uid, now);
  else
    snprintf(sql, sizeof sql, "insert or ignore into contacts (uid, address, gid, flag, udts) VALUES (%u, ?, 0, 0, %u)",
             uid, now);
  Blob param = text_param(address);
  return execute_bound(store, sql, &param, 1);
}

uint32_t getMaxProfileTime(MessageStore* store) {
  if (!isOpen(store)) return 0;
  int64_t t = getInt64Value(store, "select max(prts) from contacts where gid=0", 0, 0);
  return t > 0 ? (uint32_t)t : 0;
}
