// Statements with every value bound.
#include "store/bound_sql.h"

#include <cstring>

#include "runtime/log.h"
#include "store/message_store.h"

SqlArg sql_int(int64_t value) { return SqlArg{SQL_ARG_INT, value, nullptr, 0}; }

SqlArg sql_text(const char* text) { return SqlArg{SQL_ARG_TEXT, 0, text, text ? (int32_t)strlen(text) : 0}; }

SqlArg sql_text_blob(const Blob* text) {
  return SqlArg{SQL_ARG_TEXT, 0, text ? text->data : nullptr, text && text->data ? (int32_t)text->len : 0};
}

SqlArg sql_blob(const void* bytes, int32_t len) {
  return SqlArg{SQL_ARG_BLOB, 0, len > 0 ? bytes : nullptr, len > 0 ? len : 0};
}

void sql_bind(sqlite3_stmt* st, const SqlArg* args, int32_t count, int32_t first) {
  for (int32_t i = 0; i < count; i++) {
    const SqlArg& a = args[i];
    int index = first + i;
    if (a.type == SQL_ARG_INT) sqlite3_bind_int64(st, index, a.number);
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

int sql_run(MessageStore* store, const char* sql, const SqlArg* args, int32_t count) {
  if (!isOpen(store)) return -1;
  sqlite3_stmt* st = sql_prepare(store, sql, args, count, "sql_run");
  int changed = 0;
  int result = st && store_step(store, st, &changed) == SQLITE_DONE ? changed : -1;
  if (result < 0) LOG_EF("executeSQL", "SQL Error: %s\n", sql);
  sqlite3_finalize(st);
  return result;
}

int64_t sql_int64(MessageStore* store, const char* sql, const SqlArg* args, int32_t count, int32_t column,
                  int64_t default_value) {
  if (!isOpen(store)) return -1;
  sqlite3_stmt* st = sql_prepare(store, sql, args, count, "getInt64Value");
  if (!st) return -1;
  int changed = 0;
  int64_t value = store_step(store, st, &changed) == SQLITE_ROW ? sqlite3_column_int64(st, column) : default_value;
  sqlite3_finalize(st);
  return value;
}
