// Uid-address rows of table contacts.
#include "store/uid_map.h"

#include <cstdlib>
#include <cstring>

#include "engine/records.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/strutil.h"
#include "store/bound_sql.h"
#include "store/message_store.h"

namespace {

// Reads and writes the one-to-one rows (gid 0) of contacts that pair a uid with an address. The
// look-ups fill a caller's PeerEntry and treat a missing row as success, so the return value alone
// does not tell whether a pairing exists. addUser first finds a row by either key, then picks one
// of three statements from what it found. Binding text needs its length, which the helper here
// measures, so its argument must not be null.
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
  // Bound as 64 bits so that a uid above 2147483647, such as 3000000000, stays positive and
  // matches its row.
  sqlite3_bind_int64(st, 2, uid);
  int found = sqlite3_step(st) == SQLITE_ROW;
  if (found) *found_uid = (uint32_t)sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return found;
}

}  // namespace

int updateSelfUid(MessageStore* store, uint32_t uid) {
  const SqlArg args[] = {sql_int(uid), sql_int(CONTACT_FLAG_SELF)};
  // The flag is compared whole, not as a bit: a row with uid 0 and flag 17 is not taken as the own
  // one.
  return sql_run(store, "update contacts set uid=?1, flag=?2 where uid=?1 or (flag=?2 and uid=0)", args, 2);
}

int getUid(MessageStore* store, PeerEntry* entry) {
  sqlite3_stmt* st = store_prepare(store, "select uid, udts from contacts where address=? and gid=0", "getUid");
  if (!st) {
    LOG_D("getUid", "getUid failed: %s\n", isOpen(store) ? sqlite3_errmsg(store->db) : "not open");
    return -1;
  }
  // The length is passed, so the address needs no terminator; SQLITE_STATIC makes no copy, so its
  // bytes must stay unchanged until the finalize.
  sqlite3_bind_text(st, 1, (const char*)entry->address.data, (int)entry->address.len, SQLITE_STATIC);
  // Without a row both fields keep what the caller had in them.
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
  const SqlArg arg = sql_int(uid);
  sqlite3_stmt* st = sql_prepare(store, "select udts, address from contacts where uid=? and gid=0", &arg, 1,
                                 "getAddress");
  if (!st) {
    LOG_D("getAddress", "getAddress failed: %s\n", isOpen(store) ? sqlite3_errmsg(store->db) : "not open");
    return -1;
  }
  entry->uid = uid;
  if (sqlite3_step(st) == SQLITE_ROW) {
    entry->uid_checked = (uint32_t)sqlite3_column_int64(st, 0);
    const char* address = (const char*)sqlite3_column_text(st, 1);
    if (address) {
      // The column's text is gone after sqlite3_finalize, so it is copied before; if the copy
      // fails, data stays null with length 0 and the result is still 0.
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
  uint32_t now = (uint32_t)engine_clock_s();
  const SqlArg args[] = {sql_text(address), sql_int(uid), sql_int(now)};
  const char* sql = "insert or ignore into contacts (uid, address, gid, flag, udts) VALUES (?2, ?1, 0, 0, ?3)";
  // With a row (7, "a"), addUser(7, "b") changes the address, while addUser(9, "a") finds uid 7,
  // not 9, and changes the uid. The three statements number their parameters alike, so one
  // argument array serves whichever is chosen.
  if (found && found_uid == uid) sql = "update contacts set address=?1, udts=?3 where uid=?2 and gid=0";
  else if (found) sql = "update contacts set uid=?2, udts=?3 where address=?1 and gid=0";
  return sql_run(store, sql, args, 3);
}

uint32_t getMaxProfileTime(MessageStore* store) {
  if (!isOpen(store)) return 0;
  int64_t t = getInt64Value(store, "select max(prts) from contacts where gid=0", 0, 0);
  // Checked before the cast, as -1 would otherwise become 4294967295.
  return t > 0 ? (uint32_t)t : 0;
}
