// Statements whose every value is bound: a statement text holds only "?"
// parameters, and the values (numbers, texts, blobs, message ids) travel
// beside it as a list of SqlArg, bound in order. No value is written into a
// statement's text, so none can change the statement, and a 64-bit number
// compares as what it is.
//
// Message ids are stored in messages.mid as unsigned decimal text; sql_mid
// binds an id in that same form, so it equals the stored text exactly for
// every 64-bit id (an unquoted number of 2^63 or more would be read as a
// float and match nothing). Other 64-bit columns (flags, times, thread ids)
// are written as the two's-complement 64-bit integer of the value and are
// bound as that (sql_int).
//
// sql_run, sql_int64, sql_ints and sql_cached take their statement from the
// store's cache of prepared statements (store_cached): a text is parsed once
// per store and reset after each use.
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
  SQL_ARG_MID = 4,  // a message id in number, bound as its decimal text
};

// One bound value. Texts and blobs are not copied: they must outlive the
// statement's step.
struct SqlArg {
  int32_t type;       // SQL_ARG_*
  int64_t number;     // SQL_ARG_INT; SQL_ARG_MID: the id's 64 bits
  const void* bytes;  // SQL_ARG_TEXT, SQL_ARG_BLOB; NULL binds NULL
  int32_t len;        // bytes at bytes
};

SqlArg sql_int(int64_t value);
// A message id as messages.mid holds it: its unsigned decimal text.
SqlArg sql_mid(uint64_t id);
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
// sql_prepare through the store's statement cache: the caller steps it and
// hands it back with store_give_back (never finalizes it).
sqlite3_stmt* sql_cached(MessageStore* store, const char* sql, const SqlArg* args, int32_t count, const char* fn);
// Runs one statement: the rows it changed, or -1 (logged "SQL Error" with
// the statement text, never the values).
int sql_run(MessageStore* store, const char* sql, const SqlArg* args, int32_t count);
// The column of the first row as a 64-bit integer; the default without a
// row; -1 when not open or not prepared.
int64_t sql_int64(MessageStore* store, const char* sql, const SqlArg* args, int32_t count, int32_t column,
                  int64_t default_value);
// The first n columns of the first row into out: 1; 0 without a row; -1
// when not open or not prepared.
int sql_ints(MessageStore* store, const char* sql, const SqlArg* args, int32_t count, int64_t* out, int32_t n);
// The first column of the first row read as a message id (messages.mid's
// decimal text); the fallback without a row or when not prepared.
uint64_t sql_mid_value(MessageStore* store, const char* sql, const SqlArg* args, int32_t count, uint64_t fallback);
// A mid column of the current row as the unsigned 64-bit id; 0 for NULL.
uint64_t sql_column_mid(sqlite3_stmt* st, int column);
