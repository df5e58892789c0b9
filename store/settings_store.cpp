// Settings rows: insert, update and their combination.
#include "store/settings_store.h"

#include "runtime/log.h"
#include "store/message_store.h"

int insertOrUpdateKey(MessageStore* store, const char* name, const char* value, int insert) {
  if (!isOpen(store) || !name || !value) return -1;
  store_note_change(store);
  const char* sql = insert ? "insert or ignore into settings (val, name) VALUES (?, ?)"
                           : "update settings set val=? where name=?";
  sqlite3_stmt* st = store_prepare(store, sql, "insertOrUpdateKey");
  if (!st) return -1;
  sqlite3_bind_text(st, 1, value, -1, SQLITE_STATIC);
  sqlite3_bind_text(st, 2, name, -1, SQLITE_STATIC);
  int changed = 0;
  int rc = store_step(store, st, &changed);
  if (rc != SQLITE_DONE) LOG_EF("insertOrUpdateKey", "sql error in update: %s (%s)\n", sql, sqlite3_errstr(rc));
  sqlite3_finalize(st);
  return changed;
}

int setKey(MessageStore* store, const char* name, const char* value) {
  if (insertOrUpdateKey(store, name, value, 0) == 1) return 0;
  return insertOrUpdateKey(store, name, value, 1) == 1 ? 0 : -1;
}
