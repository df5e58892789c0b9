// Statements whose every value is bound: a statement text holds only "?"
// parameters, and the values (numbers, texts, blobs) travel beside it as a
// list of SqlArg, bound in order. Used by the contacts and synced tables,
// whose addresses come from outside and may hold any character.
#pragma once

#include <sqlite3.h>

#include <cstdint>

#include "runtime/pool.h"  // Blob

struct MessageStore;

enum : int32_t {
  SQL_ARG_NULL = 0,
  SQL_ARG_INT = 1,
  SQL_ARG_TEXT = 2,
  SQL_ARG_BLOB = 3,
};

// One bound value. Texts and blobs are not copied: they must outlive the
// statement's step.
struct SqlArg {
  int32_t type;       // SQL_ARG_*
  int64_t number;     // SQL_ARG_INT
  const void* bytes;  // SQL_ARG_TEXT, SQL_ARG_BLOB; NULL binds NULL
  int32_t len;        // bytes at bytes
};

SqlArg sql_int(int64_t value);
// A NUL-terminated text; NULL binds NULL.
SqlArg sql_text(const char* text);
// A counted text; a Blob without data binds NULL.
SqlArg sql_text_blob(const Blob* text);
// Bytes as a blob; NULL or len 0 binds NULL.
SqlArg sql_blob(const void* bytes, int32_t len);

// Binds args to parameters first, first + 1, ...
void sql_bind(sqlite3_stmt* st, const SqlArg* args, int32_t count, int32_t first);
// Prepares sql (a debug line names fn when that fails) and binds args. The
// caller finalizes the statement. NULL when not prepared or not open.
sqlite3_stmt* sql_prepare(MessageStore* store, const char* sql, const SqlArg* args, int32_t count, const char* fn);
// Runs one statement: the rows it changed, or -1 (logged "SQL Error" with
// the statement text, never the values).
int sql_run(MessageStore* store, const char* sql, const SqlArg* args, int32_t count);
// The column of the first row as a 64-bit integer; the default without a
// row; -1 when not open or not prepared.
int64_t sql_int64(MessageStore* store, const char* sql, const SqlArg* args, int32_t count, int32_t column,
                  int64_t default_value);
