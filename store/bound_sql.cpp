// Statements with every value bound.
#include "store/bound_sql.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/log.h"
#include "store/message_store.h"

// Packs C values into tagged SqlArg records and binds them to the parameters of a prepared
// statement. The helpers that return a plain value check that the store is open, take a cached
// statement with its values bound, step it once, copy the result out and give the statement back.
// sql_prepare and sql_cached stop after binding and leave the stepping to the caller.
SqlArg sql_int(int64_t value) { return SqlArg{SQL_ARG_INT, value, nullptr, 0}; }

// The cast keeps all 64 bits: an id of 2^63 travels as a negative number, and sql_bind casts it
// back before its digits are written.
SqlArg sql_mid(uint64_t id) { return SqlArg{SQL_ARG_MID, (int64_t)id, nullptr, 0}; }

SqlArg sql_text(const char* text) { return SqlArg{SQL_ARG_TEXT, 0, text, text ? (int32_t)strlen(text) : 0}; }

SqlArg sql_text_blob(const Blob* text) {
  // A Blob with data but len 0 binds an empty text, not NULL, unlike sql_blob, where length 0
  // means NULL.
  return SqlArg{SQL_ARG_TEXT, 0, text ? text->data : nullptr, text && text->data ? (int32_t)text->len : 0};
}

SqlArg sql_blob(const void* bytes, int32_t len) {
  return SqlArg{SQL_ARG_BLOB, 0, len > 0 ? bytes : nullptr, len > 0 ? len : 0};
}

namespace {

// The unsigned decimal text of id, as "%" PRIu64 writes it (bound for
// every received message: without snprintf's parsing of its format).
void bind_mid(sqlite3_stmt* st, int index, uint64_t id) {
  // The largest id, 18446744073709551615, has 20 digits. No terminator is stored, as the length is
  // passed with the pointer.
  char text[24];
  char* at = text + sizeof text;
  // Digits are written from the end backwards: 305 stores 5, 0, 3 and leaves at on "305", length
  // 3. Testing after the first digit makes id 0 come out as "0", not as an empty text.
  do {
    *--at = (char)('0' + id % 10);
    id /= 10;
  } while (id);
  // SQLITE_TRANSIENT makes SQLite copy the digits, since text is gone when this function returns.
  sqlite3_bind_text(st, index, at, (int)(text + sizeof text - at), SQLITE_TRANSIENT);
}

}  // namespace

void sql_bind(sqlite3_stmt* st, const SqlArg* args, int32_t count, int32_t first) {
  for (int32_t i = 0; i < count; i++) {
    const SqlArg& a = args[i];
    int index = first + i;
    // NULL is bound explicitly in the last branch because resetting a cached statement keeps its
    // old bindings; a skipped parameter would still hold the value of an earlier use.
    if (a.type == SQL_ARG_INT) sqlite3_bind_int64(st, index, a.number);
    else if (a.type == SQL_ARG_MID) bind_mid(st, index, (uint64_t)a.number);
    else if (a.type == SQL_ARG_TEXT && a.bytes)
      sqlite3_bind_text(st, index, (const char*)a.bytes, a.len, SQLITE_STATIC);
    else if (a.type == SQL_ARG_BLOB && a.bytes) sqlite3_bind_blob(st, index, a.bytes, a.len, SQLITE_STATIC);
    else sqlite3_bind_null(st, index);
  }
}

sqlite3_stmt* sql_prepare(MessageStore* store, const char* sql, const SqlArg* args, int32_t count, const char* fn) {
  sqlite3_stmt* st = store_prepare(store, sql, fn);
  if (st) sql_bind(st, args, count, 1);
  return st;
}

sqlite3_stmt* sql_cached(MessageStore* store, const char* sql, const SqlArg* args, int32_t count, const char* fn) {
  sqlite3_stmt* st = store_cached(store, sql, fn);
  if (st) sql_bind(st, args, count, 1);
  return st;
}

int sql_run(MessageStore* store, const char* sql, const SqlArg* args, int32_t count) {
  if (!isOpen(store)) return -1;
  sqlite3_stmt* st = sql_cached(store, sql, args, count, "sql_run");
  int changed = 0;
  // Only SQLITE_DONE counts as success, so a statement that yields a row also ends in -1.
  int result = st && store_step(store, st, &changed) == SQLITE_DONE ? changed : -1;
  if (result < 0) LOG_EF("executeSQL", "SQL Error: %s\n", sql);
  store_give_back(store, st);
  return result;
}

int64_t sql_int64(MessageStore* store, const char* sql, const SqlArg* args, int32_t count, int32_t column,
                  int64_t default_value) {
  if (!isOpen(store)) return -1;
  sqlite3_stmt* st = sql_cached(store, sql, args, count, "getInt64Value");
  if (!st) return -1;
  int changed = 0;
  // A step that fails gives default_value just as an empty result does. The column is read before
  // the statement is given back, which ends the row.
  int64_t value = store_step(store, st, &changed) == SQLITE_ROW ? sqlite3_column_int64(st, column) : default_value;
  store_give_back(store, st);
  return value;
}

int sql_ints(MessageStore* store, const char* sql, const SqlArg* args, int32_t count, int64_t* out, int32_t n) {
  if (!isOpen(store)) return -1;
  sqlite3_stmt* st = sql_cached(store, sql, args, count, "getIntValues");
  if (!st) return -1;
  int changed = 0;
  // A failed step counts as no row, and out is then left untouched.
  const int found = store_step(store, st, &changed) == SQLITE_ROW ? 1 : 0;
  for (int32_t i = 0; found && i < n; i++) out[i] = sqlite3_column_int64(st, i);
  store_give_back(store, st);
  return found;
}

uint64_t sql_column_mid(sqlite3_stmt* st, int column) {
  // The text belongs to the statement and lasts only until its next step or reset, so it is parsed
  // at once.
  const char* text = (const char*)sqlite3_column_text(st, column);
  return text ? strtoull(text, nullptr, 10) : 0;
}

uint64_t sql_mid_value(MessageStore* store, const char* sql, const SqlArg* args, int32_t count, uint64_t fallback) {
  if (!isOpen(store)) return fallback;
  sqlite3_stmt* st = sql_cached(store, sql, args, count, "getInt64Value");
  if (!st) return fallback;
  int changed = 0;
  const uint64_t id = store_step(store, st, &changed) == SQLITE_ROW ? sql_column_mid(st, 0) : fallback;
  store_give_back(store, st);
  return id;
}
