// Settings rows: insert, update and their combination, binary values, and
// deleting, counting and listing by name or pattern.
#include "store/settings_store.h"

#include <cstdlib>
#include <cstring>

#include "engine/interfaces.h"
#include "runtime/log.h"
#include "runtime/strutil.h"
#include "store/message_store.h"

namespace {

// Reads and writes rows of the settings table with bound statements, keeping the store's own names
// out of reach. Writes refuse such a name through settings_own_name before preparing anything;
// deletes, counts and reads append NOT_OWN instead, whose two bounds are bound right after the
// name. Text lives in val and binary data in vb, so one name can carry both. A "%" in the name
// switches the comparison from = to LIKE, except in getKeyBinary, which matches exactly.
bool is_pattern(const char* name) { return strchr(name, '%') != nullptr; }

// The Blob borrows text without copying it, so the text must outlive the statement it is bound to.
// The length leaves out the NUL.
Blob text_param(const char* text) { return Blob{0, (uint32_t)strlen(text), (uint8_t*)text}; }

// The condition that leaves the store's own rows out, with its two
// parameters (own_from, own_end) after the name's.
#define NOT_OWN "and (name < ? or name >= ?) "
// The prefix ends in "." and the end bound in "/", the next byte value, so the half-open range
// between them holds exactly the names that start with the prefix.
const Blob kOwnFrom = text_param(SETTINGS_OWN_PREFIX);
const Blob kOwnEnd = text_param(SETTINGS_OWN_END);

// first is the 1-based index of the first NOT_OWN placeholder; the upper bound takes the index
// after it.
void bind_not_own(sqlite3_stmt* st, int first) {
  sqlite3_bind_text(st, first, SETTINGS_OWN_PREFIX, -1, SQLITE_STATIC);
  sqlite3_bind_text(st, first + 1, SETTINGS_OWN_END, -1, SQLITE_STATIC);
}

}  // namespace

bool settings_own_name(const char* name) {
  // sizeof counts the literal's NUL, hence the - 1; with it, just the bare prefix itself would
  // match.
  return name && strncmp(name, SETTINGS_OWN_PREFIX, sizeof SETTINGS_OWN_PREFIX - 1) == 0;
}

int insertOrUpdateKey(MessageStore* store, const char* name, const char* value, int insert) {
  if (!isOpen(store) || !name || !value || settings_own_name(name)) return -1;
  store_note_change(store);
  // Both statements take the value first and the name second, so the same two binds serve either
  // one.
  const char* sql = insert ? "insert or ignore into settings (val, name) VALUES (?, ?)"
                           : "update settings set val=? where name=?";
  sqlite3_stmt* st = store_prepare(store, sql, "insertOrUpdateKey");
  if (!st) return -1;
  // SQLITE_STATIC makes SQLite keep the caller's pointer, which is fine because the statement is
  // finalized before returning.
  sqlite3_bind_text(st, 1, value, -1, SQLITE_STATIC);
  sqlite3_bind_text(st, 2, name, -1, SQLITE_STATIC);
  int changed = 0;
  int rc = store_step(store, st, &changed);
  if (rc != SQLITE_DONE) LOG_EF("insertOrUpdateKey", "sql error in update: %s (%s)\n", sql, sqlite3_errstr(rc));
  sqlite3_finalize(st);
  return changed;
}

int setKey(MessageStore* store, const char* name, const char* value) {
  // An update of an unknown name changes 0 rows, which leads to the insert; for a stored name the
  // update gives 1 and no insert runs.
  if (insertOrUpdateKey(store, name, value, 0) == 1) return 0;
  return insertOrUpdateKey(store, name, value, 1) == 1 ? 0 : -1;
}

int setKeyBinary(MessageStore* store, const char* name, const void* bytes, int32_t len) {
  if (!isOpen(store) || !name || !bytes || len <= 0 || settings_own_name(name)) return -1;
  // On a name conflict the update clause sets vb alone, so a text value already in val survives.
  const char* sql = "insert or replace into settings (name, vb) values(?, ?) on conflict do update set vb=excluded.vb";
  sqlite3_stmt* st = store_prepare(store, sql, "setKeyBinary");
  if (!st) return -1;
  sqlite3_bind_text(st, 1, name, -1, SQLITE_STATIC);
  sqlite3_bind_blob(st, 2, bytes, len, SQLITE_STATIC);
  int changed = 0;
  int rc = store_step(store, st, &changed);
  if (rc != SQLITE_DONE) LOG_EF("setKeyBinary", "sql error in update: %s (%s)\n", sql, sqlite3_errstr(rc));
  sqlite3_finalize(st);
  return changed;
}

int deleteKey(MessageStore* store, const char* name) {
  if (!name) return -1;
  // The order must follow the placeholders: name, lower bound, upper bound. Even the pattern "%"
  // therefore spares the store's own rows.
  Blob params[3] = {text_param(name), kOwnFrom, kOwnEnd};
  return execute_bound(store,
                       is_pattern(name) ? "delete from settings where name like ? " NOT_OWN
                                        : "delete from settings where name=? " NOT_OWN,
                       params, 3);
}

int countKeys(MessageStore* store, const char* name, const char* value) {
  if (!name) return -1;
  // The longest text, with LIKE for both name and value, is 94 characters, so it fits with room
  // for the NUL.
  char sql[160];
  safe_strncpy(sql,
               is_pattern(name) ? "select count(name) from settings where name like ? " NOT_OWN
                                : "select count(name) from settings where name=? " NOT_OWN,
               sizeof sql);
  if (value) strncat(sql, is_pattern(value) ? "and val like ? " : "and val=? ", sizeof sql - strlen(sql) - 1);
  // Without a value the fourth entry is a filler, and the count of 3 keeps it from being bound.
  Blob params[4] = {text_param(name), kOwnFrom, kOwnEnd, value ? text_param(value) : Blob{0, 0, nullptr}};
  return (int)get_int64_bound(store, sql, params, value ? 4 : 3, 0, 0);
}

int getKeys(MessageStore* store, const char* name, char** out, INotify* listener) {
  if (!isOpen(store) || (!out && !listener) || (!name && !listener)) return -1;
  if (out) *out = nullptr;
  // After this exactly one of out and listener is set, which is why the loop can call the listener
  // without a check.
  if (name && out) listener = nullptr;
  else out = nullptr;
  // "where 1" gives the leading "and" of NOT_OWN something to attach to when there is no name.
  const char* sql = "select name, val from settings where 1 " NOT_OWN;
  if (name)
    sql = is_pattern(name) ? "select name, val from settings where name like ? " NOT_OWN
                           : "select name, val from settings where name=? " NOT_OWN;
  sqlite3_stmt* st = store_prepare(store, sql, "getKeys");
  if (!st) return -1;
  if (name) sqlite3_bind_text(st, 1, name, -1, SQLITE_STATIC);
  bind_not_own(st, name ? 2 : 1);
  int count = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    count++;
    const char* value = (const char*)sqlite3_column_text(st, 1);
    if (out) {
      // A row without text is counted but passed over: with NULL in the first row and "x" in the
      // second, the result is 2 and *out is "x".
      if (!value) continue;
      *out = str_duplicate(value);
      break;
    }
    // Both strings belong to the statement and last until the next step, so a listener that keeps
    // them must copy them. value may be NULL.
    if (listener->on_setting((const char*)sqlite3_column_text(st, 0), value) < 0) break;
  }
  sqlite3_finalize(st);
  return count;
}

int getKeyBinary(MessageStore* store, const char* name, Blob* out) {
  *out = Blob{0, 0, nullptr};
  if (!isOpen(store) || !name) return -1;
  sqlite3_stmt* st = store_prepare(store, "select vb from settings where name=? " NOT_OWN, "getKeyBinary");
  if (!st) return -1;
  sqlite3_bind_text(st, 1, name, -1, SQLITE_STATIC);
  bind_not_own(st, 2);
  while (sqlite3_step(st) == SQLITE_ROW) {
    const void* bytes = sqlite3_column_blob(st, 0);
    int len = sqlite3_column_bytes(st, 0);
    if (!bytes || len <= 0) continue;
    uint8_t* copy = static_cast<uint8_t*>(malloc((size_t)len + 1));
    if (!copy) break;
    memcpy(copy, bytes, (size_t)len);
    copy[len] = 0;
    // If several rows match, the last one with data wins.
    free(out->data);  // an earlier row of this call
    *out = Blob{0, (uint32_t)len, copy};
  }
  sqlite3_finalize(st);
  return 0;
}
