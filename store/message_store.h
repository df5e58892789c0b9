// The message store: the one SQLite database of a storage-backed engine.
//
// A MessageStore opens or creates the database file, brings its schema up
// to date (store/schema.h), runs the open-time clean-up, and offers the small
// set of access functions every store operation is built on: run one
// statement, read one integer, one 64-bit integer, several integers, one text
// or one blob, plus a growable row buffer and the flush policy for SQLite's
// page cache. The table operations live with the tables they serve
// (store/message_rows.h, store/settings_store.h, store/uid_map.h,
// store/status_history.h, store/contacts_store.h, store/synced_store.h).
//
// One connection per store, opened in SQLite's serialized (full-mutex) mode:
// application threads and the engine worker run statements on it at the same
// time. The store takes no lock of its own; the connection's mutex is held
// from a write's step to the reading of its change count, so a writer reports
// its own statement's count, never another thread's.
//
// Every operation returns its failure value (-1 unless stated) without
// touching SQLite when the database is not open.
//
// The file holds the engine's saved state and the peers' end-to-end state: it
// is created with mode 0600 (SQLite gives its journal the file's mode), and an
// existing file loses any group and other permission bits when it is opened.
//
// The file is kept in WAL mode with synchronous=NORMAL: a commit is in the
// -wal file once it returns, so a killed process loses nothing committed;
// a power loss or an operating-system crash may take back the last commits
// since the log was last synced (at checkpoints), never half of one, and
// never leaves the file corrupt. The -wal and -shm files get the
// database's 0600 mode from SQLite.
//
// A received batch's rows are written in one transaction
// (store_batch_begin/store_batch_commit), which holds the connection's mutex
// from its BEGIN to its COMMIT: no other thread's statement runs inside it.
//
// Every value in a statement is bound as a parameter, numbers and message
// ids too (store/bound_sql.h); a statement's text holds only the code's own
// SQL, so the texts repeat and are kept prepared (store_cached). A statement
// text beginning with "@" runs without its "@" and without an error log
// (statements that are expected to fail on some databases).
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>

#include "runtime/pool.h"  // Blob
#include "store/told.h"

class IKestro;

enum : int32_t {
  STORE_FLUSH_CHANGES = 64,        // a flush is due after more changes than this
  STORE_FLUSH_INTERVAL_MS = 3000,  // or this long after the last attempt
  STORE_BUSY_TIMEOUT_MS = 2500,
  STORE_ROW_BUFFER_MIN = 1023,  // smallest row-buffer capacity
};

// The synchronous setting of every connection (see above).
#define STORE_SYNCHRONOUS "NORMAL"

// Slots of the statements a store keeps prepared (store_take_kept).
enum : int32_t {
  STORE_KEPT_SAVE_MESSAGE = 0,    // saveMessage's insert
  STORE_KEPT_MESSAGE_EXISTS = 1,  // messageExists's count
  STORE_KEPT_READ_HOLD = 2,       // store_read_hold's statement
  STORE_KEPT_TOLD_WRITE = 3,      // told_write's upsert of the told record
  STORE_KEPT_COUNT = 4,
  // Statements kept prepared by their text (store_cached): every statement
  // with its values bound; as many as the operations of a busy path use.
  STORE_CACHED_MAX = 32,
  STORE_MOVED_KEPT = 1024,  // moved rows' ids kept per write transaction
};

struct MessageStore {
  IKestro* engine;                      // for the login uid (get_linked_or_own_uid); not owned, may be NULL
  sqlite3* db;                          // NULL when the database is not open
  char* path;                           // copy of the file path once open (malloc'd, owned)
  uint32_t uid;                         // the login uid it was opened for (its "uid" setting); 0 until open
  int32_t open_result;                  // createDB's result: 0 or -1
  int32_t orphans_cleaned;              // the orphaned status-history clean-up ran for this store
  std::atomic<uint64_t> last_flush_ms;  // engine clock (ms) of the last flush attempt
  std::atomic<int32_t> changes;         // changes recorded since that attempt
  // Hot-path statements, prepared on first use and finalized by
  // message_store_close; used only under the connection's mutex.
  sqlite3_stmt* kept[STORE_KEPT_COUNT];
  // Statements given back after use (store_give_back), the most recent
  // first; under the connection's mutex, finalized by message_store_close.
  sqlite3_stmt* cached[STORE_CACHED_MAX];
  // The engine put the store out of use (store_replace, store/dbapp.h): a
  // read under way hands no more of its rows on. Atomic.
  std::atomic<int32_t> retired;
  int32_t holds;  // store_hold's not yet let go (DBApp::store_life_lock)
  // The next retired store the worker's turn keeps open
  // (DBApp::turn_retired; store_life_lock).
  MessageStore* next_retired;
  // What the application was told of the store's writes (store/told.h);
  // the thread that writes a received batch or a status.
  ToldRecord told;
  // Write transactions begun (store_batch_begin); the ids moved rows keep
  // (mts, stored_moved), sorted, read in write transaction moved_in (0:
  // none) and exact while it holds the write lock; moved_count -1 when
  // there were more than STORE_MOVED_KEPT. Under the connection's mutex;
  // moved_ids malloc'd, freed by message_store_close.
  uint64_t writes;
  uint64_t moved_in;
  int64_t* moved_ids;
  int32_t moved_count;
};

// A growable text buffer for row readers: data is NULL when empty, capacity
// counts the bytes usable before the terminating NUL. Never shrinks.
struct RowBuffer {
  char* data;  // malloc'd, owned
  int32_t capacity;
};

// Output of getBlobValue: allocated is 1 when the call allocated data (the
// caller frees it), capacity the usable bytes before the NUL.
struct BlobValue {
  int32_t allocated;
  char* data;
  int32_t capacity;
};

// ---- Life cycle -----------------------------------------------------------

// Creates a store for path: opens or creates the database (createDB), then
// runs the open-time clean-up (cleanupDB). A store whose database could not
// be opened is still returned, without a connection; NULL only when out of
// memory. The caller owns the store and releases it with message_store_close.
MessageStore* message_store_new(IKestro* engine, const char* path);
// message_store_new for the account uid, the one that named the file: it
// is recorded on the store and in the file instead of the engine's login
// uid read anew.
MessageStore* message_store_new_as(IKestro* engine, const char* path, uint32_t uid);
// Closes the connection and frees the store. NULL is ignored.
void message_store_close(MessageStore* store);

// Opens or creates the file: read-write, create, full-mutex; refuses a file
// SQLite opens read-only; busy time-out 2500 ms; schema up to date; the path
// kept; the login uid stored under "uid". 0, or -1 (logged with SQLite's
// reason and errno; db stays NULL) also when the schema cannot be made.
int createDB(MessageStore* store, const char* path);
// Open-time clean-up: unsent rows whose expiry has passed get status 132,
// rows whose retention has passed are deleted, left groups without messages
// are removed.
void cleanupDB(MessageStore* store);
int openResult(MessageStore* store);
// 1 when the database is open, else 0.
int isOpen(MessageStore* store);

// ---- Batch transactions ----------------------------------------------------

// Enters the connection's mutex and begins a write transaction. 0; -1 (the
// mutex left, logged) when the store is not open or the BEGIN fails.
int store_batch_begin(MessageStore* store);
// Commits the transaction store_batch_begin began (rolled back when the
// commit fails) and leaves the mutex. 0, or -1 (logged): nothing of the
// transaction is stored.
int store_batch_commit(MessageStore* store);
// Rolls back the transaction store_batch_begin began and leaves the mutex.
void store_batch_rollback(MessageStore* store);
// Whether the file takes a write now: a transaction in which a settings row
// comes and goes (pages are written, the rows stay as they were). 0, or -1
// (logged like a batch).
int store_write_probe(MessageStore* store);

// Logs fn's failure to do what: SQLite's message and extended code on db
// and the system errno of its last failed file call.
void store_log_failure(sqlite3* db, const char* fn, const char* what);

// ---- Flush policy ---------------------------------------------------------

// Counts one change towards the next page-cache flush.
void store_note_change(MessageStore* store);
// Writes SQLite's dirty cache pages when forced, after more than
// STORE_FLUSH_CHANGES changes, or more than STORE_FLUSH_INTERVAL_MS after the
// last attempt; a due attempt resets the counters whatever its result.
// Inside a transaction (a received batch's) nothing is written: its commit
// writes the pages.
void flush(MessageStore* store, int forced);

// ---- Statements -----------------------------------------------------------

// Runs one statement (an "@" prefix: no error log). The number of rows the
// statement changed, or -1 (logged "SQL Error" with the statement).
int executeSQL(MessageStore* store, const char* sql);
// Runs one statement whose ? parameters are the count texts, bound in order
// as text (a Blob with data NULL binds NULL). Changed rows, or -1 (logged
// like executeSQL).
int execute_bound(MessageStore* store, const char* sql, const Blob* texts, int count);

// Binds the count texts in order to the statement's ? parameters as text
// (a Blob with data NULL binds NULL). The texts must outlive the statement's
// use (they are bound without a copy).
void store_bind_texts(sqlite3_stmt* st, const Blob* texts, int count);
// A prepared statement for sql, or NULL (a debug line names fn and the
// statement). The caller finalizes it.
sqlite3_stmt* store_prepare(MessageStore* store, const char* sql, const char* fn);
// Steps once under the connection's mutex: SQLite's result code, and in
// *changed the rows this statement changed (0 unless SQLITE_DONE).
int store_step(MessageStore* store, sqlite3_stmt* st, int* changed);

// Statements of hot paths, prepared once per store. store_take_kept enters
// the connection's mutex and gives the slot's statement, preparing sql on
// first use (a debug line names fn when that fails); NULL, without the
// mutex, when the store is not open or sql cannot be prepared. The caller
// binds and steps it (store_step) and hands it back with store_release_kept,
// which resets it, clears its bindings and leaves the mutex.
sqlite3_stmt* store_take_kept(MessageStore* store, int slot, const char* sql, const char* fn);
void store_release_kept(MessageStore* store, sqlite3_stmt* st);

// A received batch's lookups (one duplicate check per message) share one
// read transaction instead of each opening and closing its own:
// store_read_hold keeps a statement of the connection in the middle of its
// rows until store_read_release. The hold is the caller's thread's alone
// and is released before the batch writes (store_batch_begin).
void store_read_hold(MessageStore* store);
void store_read_release(MessageStore* store);

// Statements of texts that repeat with other values bound (a page read's
// cursor, a clean-up's time). store_cached takes the statement of sql out of
// the store's cache, or prepares it (a debug line names fn when that fails);
// NULL when the store is not open or sql cannot be prepared. The caller
// alone uses it, binds and steps it, and hands it back with store_give_back,
// which resets it, clears its bindings and keeps it for the next call with
// the same text (the least recently given back goes when the cache is full).
sqlite3_stmt* store_cached(MessageStore* store, const char* sql, const char* fn);
void store_give_back(MessageStore* store, sqlite3_stmt* st);
// Runs the cached statement of sql with count numbers bound in order to
// its parameters: the rows it changed, or -1 (logged, naming fn).
int store_run_cached(MessageStore* store, const char* sql, const int64_t* numbers, int count, const char* fn);

// Value readers: prepare, step once, finalize. -1 when the statement cannot
// be prepared; otherwise the value of the column of the first row, or the
// default when there is no row.
int getIntValue(MessageStore* store, const char* sql, int column, int default_value);
int64_t getInt64Value(MessageStore* store, const char* sql, int column, int64_t default_value);
// With a row, the first count columns go to out and the result is 1; no row
// gives 0; -1 when the statement cannot be prepared.
int getIntValues(MessageStore* store, const char* sql, int64_t* out, int count);
// Sets buf to "" and *copy (when given) to NULL; a row with a non-NULL text
// gives *copy a malloc'd copy (the caller frees it) and buf the text cut to
// size bytes with its NUL. 0 also without a row; -1 when not prepared.
int getValue(MessageStore* store, const char* sql, int column, char* buf, int size, char** copy);
// getInt64Value with the count texts bound in order to the statement's ?
// parameters (as execute_bound binds them).
int64_t get_int64_bound(MessageStore* store, const char* sql, const Blob* texts, int count, int column,
                        int64_t default_value);
// getValue on another open connection.
int getValueFromSqlite3(sqlite3* db, const char* sql, int column, char* buf, int size, char** copy);
// Binds param (when given) as the first parameter, steps through every row
// and copies the first column's bytes and a NUL into out (the last row wins;
// a value that does not fit out's capacity gets a new buffer). 0, or -1 when
// not prepared.
int getBlobValue(MessageStore* store, const char* sql, const char* param, BlobValue* out);

// ---- Row buffer -----------------------------------------------------------

void initBuffer(RowBuffer* buffer);
void freeBuffer(RowBuffer* buffer);
// Copies len bytes and a NUL into the buffer, growing it to
// max(len, STORE_ROW_BUFFER_MIN) + 1 bytes when too small. The buffer's data,
// or NULL (buffer unchanged) for NULL bytes, a length of 0 or no memory.
char* setBuffer(RowBuffer* buffer, const void* bytes, int32_t len);
