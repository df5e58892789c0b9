// The message store's connection, flush policy, statement runner and value
// readers.
#include "store/message_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/interfaces.h"
#include "runtime/clock.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/strutil.h"
#include "store/message_rows.h"
#include "store/schema.h"
#include "store/settings_store.h"

namespace {

// Holds the connection's mutex (serialized mode) for a step and the reading
// of its change count.
struct ConnectionLock {
  // The mutex is recursive, so this also works inside a batch, where the thread holds it already.
  // The connection must be open, since its mutex is taken from db.
  explicit ConnectionLock(sqlite3* db) : mutex(sqlite3_db_mutex(db)) { sqlite3_mutex_enter(mutex); }
  ~ConnectionLock() { sqlite3_mutex_leave(mutex); }
  sqlite3_mutex* mutex;
};

// Creates a missing database file with FILES_FILE_MODE and takes group and
// other access from an existing one, so SQLite (which gives its journal the
// file's mode) never makes a readable copy. A file that cannot be opened is
// left to SQLite, which reports why.
void make_file_private(const char* path) {
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, FILES_FILE_MODE);
  if (fd < 0) return;
  struct stat st;
  // Only the owner's bits are kept: 0644 becomes 0600. Anything but a regular file is left as it
  // is.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077)) fchmod(fd, st.st_mode & 0700);
  close(fd);
}

// Statements go before the connection because sqlite3_close refuses to close while any are left.
// Finalizing or closing null does nothing, so this also serves an open that failed early. The null
// db afterwards is what isOpen and the other functions test.
void close_connection(MessageStore* store) {
  for (sqlite3_stmt*& st : store->kept) {
    sqlite3_finalize(st);
    st = nullptr;
  }
  for (sqlite3_stmt*& st : store->cached) {
    sqlite3_finalize(st);
    st = nullptr;
  }
  sqlite3_close(store->db);
  store->db = nullptr;
}

void store_login_uid(MessageStore* store, uint32_t uid) {
  char text[16];
  snprintf(text, sizeof text, "%u", uid);
  setKey(store, "uid", text);
  store->uid = uid;
}

sqlite3_stmt* prepare_on(sqlite3* db, const char* sql, const char* fn) {
  sqlite3_stmt* st = nullptr;
  // Only the first statement of sql is compiled; text after it is ignored, so callers pass one
  // statement each. The caller owns the result and has to finalize it or hand it to the cache.
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    LOG_D(fn, "SQL error: %s (%s)\n", sql, sqlite3_errmsg(db));
    sqlite3_finalize(st);
    return nullptr;
  }
  return st;
}

// createDB, the store recorded as opened for uid.
int create_db(MessageStore* store, const char* path, uint32_t uid);

}  // namespace

void store_bind_texts(sqlite3_stmt* st, const Blob* texts, int count) {
  for (int i = 0; i < count; i++) {
    // SQLITE_STATIC makes SQLite keep the pointer without copying, so the bytes must outlive the
    // statement's use or its next binding. Null data is bound as NULL, while a zero length with a
    // non-null pointer is bound as empty text.
    if (texts[i].data) sqlite3_bind_text(st, i + 1, (const char*)texts[i].data, (int)texts[i].len, SQLITE_STATIC);
    else sqlite3_bind_null(st, i + 1);
  }
}

// ---------------------------------------------------------------------------
// Life cycle
// ---------------------------------------------------------------------------

MessageStore* message_store_new(IKestro* engine, const char* path) {
  return message_store_new_as(engine, path, engine ? engine->get_linked_or_own_uid() : 0);
}

MessageStore* message_store_new_as(IKestro* engine, const char* path, uint32_t uid) {
  MessageStore* store = new (std::nothrow) MessageStore();
  if (!store) return nullptr;
  store->engine = engine;
  store->db = nullptr;
  store->path = nullptr;
  store->uid = 0;
  store->orphans_cleaned = 0;
  store->retired = 0;
  store->holds = 0;
  // Both arrays and db have to be null before create_db runs, because its failure paths finalize
  // every entry.
  for (sqlite3_stmt*& st : store->kept) st = nullptr;
  for (sqlite3_stmt*& st : store->cached) st = nullptr;
  told_init(&store->told);
  // A failed open still returns a store: open_result holds -1 and db is null, so callers check
  // openResult or isOpen, not just the pointer.
  store->open_result = create_db(store, path, uid);
  // The count restarts here, so writes made while opening do not bring the first flush nearer.
  store->changes = 0;
  store->last_flush_ms = 0;
  cleanupDB(store);
  return store;
}

void message_store_close(MessageStore* store) {
  if (!store) return;
  // told_close gets the store while its connection is still open; the memory goes last.
  told_close(store);
  close_connection(store);
  free(store->path);
  free(store->moved_ids);
  delete store;
}

int createDB(MessageStore* store, const char* path) {
  return create_db(store, path, store->engine ? store->engine->get_linked_or_own_uid() : 0);
}

namespace {

int create_db(MessageStore* store, const char* path, uint32_t uid) {
  if (!path) return -1;
  // This has to come before SQLite opens the file. SQLite would create a missing one with its own
  // default mode, and closing a second descriptor later would drop the process's POSIX locks on
  // the file.
  make_file_private(path);
  // FULLMUTEX gives the connection a real mutex. The locking here and in the batches depends on
  // it, as sqlite3_db_mutex returns null for a connection without one.
  int rc = sqlite3_open_v2(path, &store->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    LOG_EF("createDB", "kestro db open failed: %s\n", path);
    // SQLite usually hands back a handle even when the open fails. It carries the error text, so
    // it is logged before being closed.
    store_log_failure(store->db, "createDB", "open");
    close_connection(store);
    return -1;
  }
  // SQLite quietly falls back to reading only when a file is write protected, and reports success;
  // this turns that into a failed open.
  if (sqlite3_db_readonly(store->db, "main") == 1) {
    LOG_EF("createDB", "could not open the database in read/write mode: %s\n", path);
    close_connection(store);
    return -1;
  }
  // The timeout is set before the first statement so that the ones below wait for another
  // connection's lock instead of failing at once.
  if (sqlite3_busy_timeout(store->db, STORE_BUSY_TIMEOUT_MS) != SQLITE_OK) {
    LOG_EF("createDB", "could not set busy timeout\n");
    close_connection(store);
    return -1;
  }
  // Write-ahead log: a commit appends to the -wal file, readers never wait
  // for it, and a killed process loses nothing it committed.
  executeSQL(store, "PRAGMA journal_mode=WAL");
  executeSQL(store, "PRAGMA synchronous=" STORE_SYNCHRONOUS);
  if (createTable(store) != 0) {
    LOG_EF("createDB", "kestro db open failed: %s (no schema)\n", path);
    close_connection(store);
    return -1;
  }
  // Path and uid are recorded only once the schema is there, so a failed open leaves both as they
  // were.
  store->path = str_duplicate(path);
  store_login_uid(store, uid);
  return 0;
}

}  // namespace

void cleanupDB(MessageStore* store) {
  expireMessages(store);
  deleteExpired(store);
  deleteOrphanGroups(store, 0);
}

int store_batch_begin(MessageStore* store) {
  if (!isOpen(store)) return -1;
  // On success the mutex stays held until store_batch_commit or store_batch_rollback, and the same
  // thread must call exactly one of them. After -1 it is released already and neither may be
  // called.
  sqlite3_mutex_enter(sqlite3_db_mutex(store->db));
  // IMMEDIATE takes the write lock now, so a busy database fails here and not in the middle of the
  // batch.
  if (sqlite3_exec(store->db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) {
    store->writes++;
    return 0;
  }
  store_log_failure(store->db, "store_batch_begin", "could not begin");
  sqlite3_mutex_leave(sqlite3_db_mutex(store->db));
  return -1;
}

int store_batch_commit(MessageStore* store) {
  int r = 0;
  if (sqlite3_exec(store->db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    // The failure is logged before the rollback, which would replace the connection's error.
    store_log_failure(store->db, "store_batch_commit", "commit failed");
    // A failed commit can leave the transaction open, for instance when the database is busy. If
    // SQLite has ended it already, this rollback just fails and its result is ignored.
    sqlite3_exec(store->db, "ROLLBACK", nullptr, nullptr, nullptr);
    r = -1;
  }
  sqlite3_mutex_leave(sqlite3_db_mutex(store->db));
  return r;
}

void store_batch_rollback(MessageStore* store) {
  sqlite3_exec(store->db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_mutex_leave(sqlite3_db_mutex(store->db));
}

// The probe goes through a real commit because a full disk may show only when pages are written.
// The row is added and removed in one transaction, so other connections do not see it.
int store_write_probe(MessageStore* store) {
  if (store_batch_begin(store) != 0) return -1;
  if (executeSQL(store, "@insert or replace into settings (name, val) values ('-write-probe', '')") < 0 ||
      executeSQL(store, "@delete from settings where name='-write-probe'") < 0) {
    store_batch_rollback(store);
    return -1;
  }
  return store_batch_commit(store);
}

void store_log_failure(sqlite3* db, const char* fn, const char* what) {
  // SQLite keeps the errno of a failed open or read; for a failed write
  // (a full disk) the thread's own is the one to show.
  const int thread_errno = errno;
  if (!db) {
    LOG_EF(fn, "%s: out of memory\n", what);
    return;
  }
  // SQLite's own errno wins when it is not 0. The thread's was saved on entry because the calls
  // since then may change it.
  const int system_errno = sqlite3_system_errno(db);
  LOG_EF(fn, "%s: %s (SQLite %d, errno %d)\n", what, sqlite3_errmsg(db), sqlite3_extended_errcode(db),
         system_errno ? system_errno : thread_errno);
}

int openResult(MessageStore* store) { return store->open_result; }

int isOpen(MessageStore* store) { return store && store->db ? 1 : 0; }

// ---------------------------------------------------------------------------
// Flush policy
// ---------------------------------------------------------------------------

void store_note_change(MessageStore* store) { store->changes.fetch_add(1); }

void flush(MessageStore* store, int forced) {
  if (!store->db) return;
  // Inside a batch's transaction the pages are written by its commit.
  if (!sqlite3_get_autocommit(store->db)) return;
  uint64_t now = engine_clock_ms();
  // Any one of the three conditions is enough. The subtraction is unsigned, so a clock that reads
  // earlier than the last flush wraps to a huge interval and makes the flush due.
  bool due = forced || store->changes.load() > STORE_FLUSH_CHANGES ||
             now - store->last_flush_ms.load() > (uint64_t)STORE_FLUSH_INTERVAL_MS;
  if (!due) return;
  if (sqlite3_db_cacheflush(store->db) != SQLITE_OK) LOG_EF("flush", "error flushing database\n");
  // Both are reset even after a failed flush, so the next unforced try waits for the policy again.
  store->changes = 0;
  store->last_flush_ms = now;
}

// ---------------------------------------------------------------------------
// Statements
// ---------------------------------------------------------------------------

int executeSQL(MessageStore* store, const char* sql) {
  if (!store || !store->db || !sql) return -1;
  // A leading @ is not SQL: it is stripped and only silences the log for statements that are
  // expected to fail at times.
  bool quiet = sql[0] == '@';
  if (quiet) sql++;
  char* error = nullptr;
  ConnectionLock lock(store->db);
  if (sqlite3_exec(store->db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    if (!quiet) {
      LOG_EF("executeSQL", "SQL Error: %s\n", sql);
      store_log_failure(store->db, "executeSQL", "statement failed");
    }
    sqlite3_free(error);
    return -1;
  }
  // The lock is still held, so the count is not another thread's. Statements other than insert,
  // update and delete leave SQLite's earlier count in place; for those only the sign of the result
  // means something.
  return sqlite3_changes(store->db);
}

int execute_bound(MessageStore* store, const char* sql, const Blob* texts, int count) {
  if (!store || !store->db || !sql) return -1;
  sqlite3_stmt* st = prepare_on(store->db, sql, "execute_bound");
  if (!st) {
    LOG_EF("executeSQL", "SQL Error: %s\n", sql);
    return -1;
  }
  store_bind_texts(st, texts, count);
  int changed = 0;
  // A statement that yields a row does not end in SQLITE_DONE and counts as failed, so this is for
  // writes without results.
  int result = store_step(store, st, &changed) == SQLITE_DONE ? changed : -1;
  if (result < 0) LOG_EF("executeSQL", "SQL Error: %s\n", sql);
  sqlite3_finalize(st);
  return result;
}

sqlite3_stmt* store_prepare(MessageStore* store, const char* sql, const char* fn) {
  return store && store->db && sql ? prepare_on(store->db, sql, fn) : nullptr;
}

sqlite3_stmt* store_take_kept(MessageStore* store, int slot, const char* sql, const char* fn) {
  if (!store || !store->db || slot < 0 || slot >= STORE_KEPT_COUNT) return nullptr;
  // A non-null result comes with the mutex held until store_release_kept; null comes without it.
  // The slot alone identifies the statement: once it is filled, later calls get the first text
  // whatever sql they pass.
  sqlite3_mutex_enter(sqlite3_db_mutex(store->db));
  if (!store->kept[slot]) store->kept[slot] = prepare_on(store->db, sql, fn);
  if (!store->kept[slot]) sqlite3_mutex_leave(sqlite3_db_mutex(store->db));
  return store->kept[slot];
}

void store_release_kept(MessageStore* store, sqlite3_stmt* st) {
  // The reset ends the statement's read or write, and clearing drops pointers to the caller's
  // bound buffers. Both happen before the mutex lets another thread take the slot.
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  sqlite3_mutex_leave(sqlite3_db_mutex(store->db));
}

void store_read_hold(MessageStore* store) {
  if (!store || !store->db) return;
  ConnectionLock lock(store->db);
  sqlite3_stmt*& st = store->kept[STORE_KEPT_READ_HOLD];
  if (!st) st = prepare_on(store->db, "select count(1) from sqlite_master", "store_read_hold");
  // The select yields exactly one row, and stopping on it without a reset keeps a read transaction
  // open. A second hold must not step again, as that would finish the statement and end the
  // transaction. Holds therefore do not nest: one release ends them.
  if (st && !sqlite3_stmt_busy(st) && sqlite3_step(st) != SQLITE_ROW) sqlite3_reset(st);
}

void store_read_release(MessageStore* store) {
  if (!store || !store->db) return;
  ConnectionLock lock(store->db);
  sqlite3_stmt* st = store->kept[STORE_KEPT_READ_HOLD];
  if (st && sqlite3_stmt_busy(st)) sqlite3_reset(st);
}

sqlite3_stmt* store_cached(MessageStore* store, const char* sql, const char* fn) {
  if (!store || !store->db || !sql) return nullptr;
  sqlite3_stmt* st = nullptr;
  {
    // A match is taken out of the cache, so two users do not share one statement. The lock covers
    // only the search; a new statement is prepared after it.
    ConnectionLock lock(store->db);
    for (int i = 0; i < STORE_CACHED_MAX && store->cached[i]; i++) {
      if (strcmp(sqlite3_sql(store->cached[i]), sql) != 0) continue;
      st = store->cached[i];
      // Closing the gap keeps the filled slots together at the front, which the loop relies on
      // when it stops at the first null. Taking B from A, B, C leaves A, C, null.
      for (; i + 1 < STORE_CACHED_MAX; i++) store->cached[i] = store->cached[i + 1];
      store->cached[STORE_CACHED_MAX - 1] = nullptr;
      break;
    }
  }
  return st ? st : prepare_on(store->db, sql, fn);
}

void store_give_back(MessageStore* store, sqlite3_stmt* st) {
  if (!st) return;
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  // Without an open connection there is no cache to return to, so the statement ends here.
  if (!store || !store->db) {
    sqlite3_finalize(st);
    return;
  }
  ConnectionLock lock(store->db);
  // The last slot holds the statement returned longest ago and makes room; on a cache that is not
  // full it is null and nothing is lost. The newest then goes to the front, where the search
  // starts.
  sqlite3_finalize(store->cached[STORE_CACHED_MAX - 1]);
  for (int i = STORE_CACHED_MAX - 1; i > 0; i--) store->cached[i] = store->cached[i - 1];
  store->cached[0] = st;
}

int store_run_cached(MessageStore* store, const char* sql, const int64_t* numbers, int count, const char* fn) {
  sqlite3_stmt* st = store_cached(store, sql, fn);
  if (!st) return -1;
  // SQLite counts parameters from 1, so numbers[0] goes to the first one.
  for (int i = 0; i < count; i++) sqlite3_bind_int64(st, i + 1, (sqlite3_int64)numbers[i]);
  int changed = 0;
  const int result = store_step(store, st, &changed) == SQLITE_DONE ? changed : -1;
  if (result < 0) LOG_EF(fn, "SQL Error: %s\n", sql);
  store_give_back(store, st);
  return result;
}

int store_step(MessageStore* store, sqlite3_stmt* st, int* changed) {
  // Stepping and reading the count under one lock keeps another thread's write from changing the
  // count in between. After a select that ends, the count is that of an earlier write and should
  // be ignored.
  ConnectionLock lock(store->db);
  int rc = sqlite3_step(st);
  *changed = rc == SQLITE_DONE ? sqlite3_changes(store->db) : 0;
  return rc;
}

// ---------------------------------------------------------------------------
// Value readers
// ---------------------------------------------------------------------------

int getIntValue(MessageStore* store, const char* sql, int column, int default_value) {
  // -1 stands for a closed store or a statement that does not compile, whatever the default is.
  // The default covers a query without a row; a NULL in a found row reads as 0.
  if (!store || !store->db) return -1;
  sqlite3_stmt* st = prepare_on(store->db, sql, "getIntValue");
  if (!st) return -1;
  int value = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, column) : default_value;
  sqlite3_finalize(st);
  return value;
}

int64_t getInt64Value(MessageStore* store, const char* sql, int column, int64_t default_value) {
  if (!store || !store->db) return -1;
  sqlite3_stmt* st = prepare_on(store->db, sql, "getInt64Value");
  if (!st) return -1;
  int64_t value = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, column) : default_value;
  sqlite3_finalize(st);
  return value;
}

int64_t get_int64_bound(MessageStore* store, const char* sql, const Blob* texts, int count, int column,
                        int64_t default_value) {
  if (!store || !store->db) return -1;
  sqlite3_stmt* st = prepare_on(store->db, sql, "getInt64Value");
  if (!st) return -1;
  store_bind_texts(st, texts, count);
  int64_t value = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, column) : default_value;
  sqlite3_finalize(st);
  return value;
}

// 1 means a row was read, 0 none, and -1 a closed store or bad SQL; out is written only for 1. The
// query must select at least count columns.
int getIntValues(MessageStore* store, const char* sql, int64_t* out, int count) {
  if (!store || !store->db) return -1;
  sqlite3_stmt* st = prepare_on(store->db, sql, "getIntValues");
  if (!st) return -1;
  int found = 0;
  if (sqlite3_step(st) == SQLITE_ROW) {
    for (int i = 0; i < count; i++) out[i] = sqlite3_column_int64(st, i);
    found = 1;
  }
  sqlite3_finalize(st);
  return found;
}

int getValueFromSqlite3(sqlite3* db, const char* sql, int column, char* buf, int size, char** copy) {
  // Both outputs are cleared before anything can fail. The result is 0 even without a row or with
  // a NULL value, so callers tell those by the empty buffer or null copy.
  if (buf && size > 0) buf[0] = 0;
  if (copy) *copy = nullptr;
  if (!db) return -1;
  sqlite3_stmt* st = prepare_on(db, sql, "getValue");
  if (!st) return -1;
  if (sqlite3_step(st) == SQLITE_ROW) {
    // The text belongs to the statement and ends with it, so it is copied before the finalize. A
    // copy handed out belongs to the caller.
    const char* text = (const char*)sqlite3_column_text(st, column);
    if (text) {
      if (copy) *copy = str_duplicate(text);
      if (buf && size > 0) safe_strncpy(buf, text, (size_t)size);
    }
  }
  sqlite3_finalize(st);
  return 0;
}

int getValue(MessageStore* store, const char* sql, int column, char* buf, int size, char** copy) {
  return getValueFromSqlite3(store ? store->db : nullptr, sql, column, buf, size, copy);
}

int getBlobValue(MessageStore* store, const char* sql, const char* param, BlobValue* out) {
  // The caller may pass a buffer of its own in data. Clearing the mark first keeps that buffer
  // from being freed below, and afterwards tells the caller whether data was allocated here.
  out->allocated = 0;
  if (!store || !store->db) return -1;
  sqlite3_stmt* st = prepare_on(store->db, sql, "getBlobValue");
  if (!st) return -1;
  if (param) sqlite3_bind_text(st, 1, param, -1, SQLITE_STATIC);
  // Each row overwrites the one before, so the last row's value remains; without a row, data is
  // left alone.
  while (sqlite3_step(st) == SQLITE_ROW) {
    const void* bytes = sqlite3_column_blob(st, 0);
    int len = sqlite3_column_bytes(st, 0);
    // The terminator needs a byte too, so a buffer of 16 takes at most 15 bytes; a value of 16
    // moves to a new block of 17.
    if (!out->data || len >= out->capacity) {
      char* grown = static_cast<char*>(malloc((size_t)len + 1));
      if (!grown) break;
      if (out->allocated) free(out->data);  // a smaller row of this call
      out->data = grown;
      out->capacity = len;
      out->allocated = 1;
    }
    if (len > 0) memcpy(out->data, bytes, (size_t)len);
    out->data[len] = 0;
  }
  sqlite3_finalize(st);
  return 0;
}

// ---------------------------------------------------------------------------
// Row buffer
// ---------------------------------------------------------------------------

void initBuffer(RowBuffer* buffer) {
  buffer->data = nullptr;
  buffer->capacity = 0;
}

void freeBuffer(RowBuffer* buffer) {
  // The buffer can be used again afterwards, as it is back in its initial state.
  free(buffer->data);
  initBuffer(buffer);
}

char* setBuffer(RowBuffer* buffer, const void* bytes, int32_t len) {
  if (!bytes || len <= 0) return nullptr;
  // Capacity leaves out the terminator, for which one byte more is allocated, so a length equal to
  // the capacity fits.
  if (buffer->capacity < len) {
    int32_t capacity = len > STORE_ROW_BUFFER_MIN ? len : STORE_ROW_BUFFER_MIN;
    char* data = static_cast<char*>(malloc((size_t)capacity + 1));
    if (!data) return nullptr;
    // The old block goes only after the new one exists, so a failed allocation keeps the former
    // content. Since it goes before the copy, bytes must not point into this buffer. Pointers
    // returned earlier end here as well.
    free(buffer->data);
    buffer->data = data;
    buffer->capacity = capacity;
  }
  memcpy(buffer->data, bytes, (size_t)len);
  buffer->data[len] = 0;
  return buffer->data;
}
