// The told record of a store: the record row, its cursor file and the
// take-over of the records of writers that were killed.
#include "store/told.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/clock.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/random.h"
#include "store/message_rows.h"
#include "store/message_store.h"

namespace {

constexpr char kKind[] = "told";
constexpr uint32_t kVersion = 1;
constexpr size_t kHead = 16;    // version u32, count u32, token u64
constexpr size_t kEntry = 12;   // id u64, status u16, kind u16
constexpr size_t kCursor = 12;  // token u64, told u32
constexpr size_t kPathMax = 4200;

const char kUpsert[] = "insert or replace into settings (name, vb) values (?1, ?2)";
const char kListRecords[] = "select name, vb from settings where name like 'told-%'";
const char kDeleteRecord[] = "delete from settings where name=?1";
const char kListMarked[] = "select mid, status from messages where (flag & ?1) != 0 order by ts";
const char kNote[] = "insert or ignore into settings (name, val) values (?1, ?2)";
const char kDropNotes[] =
    "delete from settings where name like 'status-told-%' and cast(val as integer) < cast(?1 as integer)";
const char kClearMarked[] = "update messages set flag=flag & ~?1 where (flag & ?1) != 0";

void put_le(uint8_t* at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; i++) at[i] = (uint8_t)(value >> (8 * i));
}

uint64_t get_le(const uint8_t* at, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; i++) value |= (uint64_t)at[i] << (8 * i);
  return value;
}

std::vector<uint8_t> encode(uint64_t token, const ToldEntry* entries, int32_t count) {
  std::vector<uint8_t> blob(kHead + kEntry * (size_t)count);
  put_le(&blob[0], kVersion, 4);
  put_le(&blob[4], (uint64_t)count, 4);
  put_le(&blob[8], token, 8);
  for (int32_t i = 0; i < count; i++) {
    uint8_t* at = &blob[kHead + kEntry * (size_t)i];
    put_le(at, entries[i].id, 8);
    put_le(at + 8, entries[i].status, 2);
    put_le(at + 10, entries[i].kind, 2);
  }
  return blob;
}

// The entries of a record blob from index from on, appended to out; the
// record's token in *token. False for a blob that is no record.
bool decode(const uint8_t* blob, size_t len, uint64_t* token, std::vector<ToldEntry>* all) {
  if (len < kHead || get_le(blob, 4) != kVersion) return false;
  const uint64_t count = get_le(blob + 4, 4);
  if (len != kHead + kEntry * count) return false;
  *token = get_le(blob + 8, 8);
  for (uint64_t i = 0; i < count; i++) {
    const uint8_t* at = blob + kHead + kEntry * i;
    all->push_back(ToldEntry{get_le(at, 8), (uint16_t)get_le(at + 8, 2), (uint16_t)get_le(at + 10, 2)});
  }
  return true;
}

// The cursor's (token, told) at fd; (0, 0) when it has none.
void read_cursor(int fd, uint64_t* token, uint32_t* told) {
  uint8_t bytes[kCursor];
  *token = 0;
  *told = 0;
  if (fd < 0 || pread(fd, bytes, sizeof bytes, 0) != (ssize_t)sizeof bytes) return;
  *token = get_le(bytes, 8);
  *told = (uint32_t)get_le(bytes + 8, 4);
}

// Moves the cursor to (token, told). Through the shared view, a kill at
// any point leaves either the position before or after, or (earlier
// token, 0), which tells the new record whole: the count is cleared before
// the token changes, and each field is one aligned store.
void write_cursor(ToldRecord* r, uint64_t token, uint32_t told) {
  uint8_t bytes[kCursor];
  put_le(bytes, token, 8);
  put_le(bytes + 8, told, 4);
  if (!r->view) {
    if (pwrite(r->fd, bytes, sizeof bytes, 0) != (ssize_t)sizeof bytes)
      LOG_E("told cursor not written: errno %d (a restart tells the record again)\n", errno);
    return;
  }
  uint64_t token_stored;
  uint32_t told_stored;
  memcpy(&token_stored, bytes, 8);
  memcpy(&told_stored, bytes + 8, 4);
  uint64_t* token_at = reinterpret_cast<uint64_t*>(r->view);
  uint32_t* told_at = reinterpret_cast<uint32_t*>(r->view + 8);
  if (__atomic_load_n(token_at, __ATOMIC_RELAXED) != token_stored) {
    __atomic_store_n(told_at, 0u, __ATOMIC_RELEASE);
    __atomic_store_n(token_at, token_stored, __ATOMIC_RELEASE);
  }
  __atomic_store_n(told_at, told_stored, __ATOMIC_RELEASE);
}

// The cursor file of the record named key (a "told-<writer>" name).
// A name too long for the cursor's is shortened as file_temp_beside did.
bool cursor_path(const MessageStore* store, const char* key, char* buf, size_t size) {
  const size_t kind = strlen(kKind) + 1;
  if (strncmp(key, kKind, kind - 1) != 0 || key[kind - 1] != '-' || strlen(key) != kind + FILES_TEMP_UNIQUE)
    return false;
  for (size_t i = kind; key[i]; i++)
    if (!isalnum((unsigned char)key[i])) return false;
  return file_temp_name(store->path, kKind, key + kind, buf, size) > 0;
}

// Makes the store's cursor file and its record name. 0, or -1 (logged).
int make_cursor(MessageStore* store) {
  ToldRecord* r = &store->told;
  if (r->fd >= 0) return 0;
  char path[kPathMax];
  r->fd = file_temp_beside(store->path, kKind, path, sizeof path);
  if (r->fd < 0) {
    LOG_E("told cursor beside %s not made: errno %d\n", store->path, errno);
    return -1;
  }
  r->view = static_cast<uint8_t*>(fd_map_shared(r->fd, kCursor));
  // The name ends in the unique part; the database's part of it may be
  // shortened (file_temp_beside).
  snprintf(r->key, sizeof r->key, "%s-%s", kKind, path + strlen(path) - FILES_TEMP_UNIQUE);
  r->token = ((uint64_t)pm_random() << 32) | pm_random();
  return 0;
}

// Runs sql with key (?1) and blob (?2), or with number as ?1 and ?2 when
// key is NULL. Rows changed, or -1.
int run_bound(MessageStore* store, const char* sql, const char* key, const void* blob, int len, int64_t number) {
  sqlite3_stmt* st = store_cached(store, sql, "told");
  if (!st) return -1;
  if (key) sqlite3_bind_text(st, 1, key, -1, SQLITE_STATIC);
  if (key && blob) sqlite3_bind_blob(st, 2, blob, len, SQLITE_STATIC);
  if (key && !blob) sqlite3_bind_int64(st, 2, number);
  if (!key) sqlite3_bind_int64(st, 1, number);
  int changed = 0;
  const int rc = store_step(store, st, &changed);
  store_give_back(store, st);
  return rc == SQLITE_DONE ? changed : -1;
}

// The connection's mutex (recursive), NULL without a connection (entering
// NULL does nothing).
sqlite3_mutex* connection_mutex(const MessageStore* store) { return store->db ? sqlite3_db_mutex(store->db) : nullptr; }

bool unnoted_kept(const ToldRecord* r, uint64_t id, uint16_t status) {
  for (int32_t i = 0; i < r->unnoted_count; i++)
    if (r->unnoted[i].id == id && r->unnoted[i].status == status) return true;
  return false;
}

// Writes the note of a told status: rows changed (0: it was there), or -1.
int write_note(MessageStore* store, const ToldEntry& entry) {
  char name[64];
  snprintf(name, sizeof name, "status-told-%llu-%u", (unsigned long long)entry.id, (unsigned)entry.status);
  return run_bound(store, kNote, name, nullptr, 0, (int64_t)engine_clock_ms());
}

// Writes the notes of the statuses kept in memory. 0, or -1.
int write_unnoted(MessageStore* store) {
  const ToldRecord* r = &store->told;
  for (int32_t i = 0; i < r->unnoted_count; i++)
    if (write_note(store, r->unnoted[i]) < 0) return -1;
  return 0;
}

// A dead writer's record: its owed entries appended to owed, its row and
// cursor file removed. False when a live process holds it (left alone).
bool adopt_record(MessageStore* store, const char* key, const uint8_t* blob, size_t len, std::vector<ToldEntry>* owed) {
  char path[kPathMax];
  if (strcmp(key, store->told.key) == 0 || !cursor_path(store, key, path, sizeof path)) return false;
  const bool exists = file_exists(path, nullptr) == 0;
  const int fd = exists ? file_temp_take(path) : -1;
  if (exists && fd < 0) return false;  // its writer still runs
  uint64_t token = 0, cursor_token = 0;
  uint32_t told = 0;
  std::vector<ToldEntry> all;
  read_cursor(fd, &cursor_token, &told);
  if (exists && decode(blob, len, &token, &all)) {
    const size_t from = cursor_token == token && told <= all.size() ? told : 0;
    // The entry whose callback was under way when the kill came is told
    // again: the cursor moves only once a callback returned.
    owed->insert(owed->end(), all.begin() + (long)from, all.end());
  }
  if (fd >= 0) {
    unlink(path);
    close(fd);
  }
  return true;
}

// Appends the rows marked untold by earlier versions to owed.
int list_marked(MessageStore* store, std::vector<ToldEntry>* owed) {
  sqlite3_stmt* st = store_prepare(store, kListMarked, "told_adopt");
  if (!st) return -1;
  sqlite3_bind_int64(st, 1, (sqlite3_int64)MSG_FLAG_UNTOLD);
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const uint64_t id = strtoull((const char*)sqlite3_column_text(st, 0), nullptr, 10);
    const int status = sqlite3_column_int(st, 1);
    const bool received = status == MSG_STATUS_RECEIVED || status == MSG_STATUS_RECEIVED_READ;
    owed->push_back(ToldEntry{id, (uint16_t)status, received ? (uint16_t)TOLD_MESSAGE : (uint16_t)TOLD_STATUS});
  }
  sqlite3_finalize(st);
  return rc == SQLITE_DONE ? 0 : -1;
}

// The dead writers' records found: their owed entries appended to owed.
int adopt_records(MessageStore* store, std::vector<ToldEntry>* owed) {
  sqlite3_stmt* st = store_prepare(store, kListRecords, "told_adopt");
  if (!st) return -1;
  std::vector<std::string> gone;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const char* key = (const char*)sqlite3_column_text(st, 0);
    const uint8_t* blob = (const uint8_t*)sqlite3_column_blob(st, 1);
    const size_t len = (size_t)sqlite3_column_bytes(st, 1);
    if (key && adopt_record(store, key, blob, len, owed)) gone.push_back(key);
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return -1;
  for (const std::string& key : gone)
    if (run_bound(store, kDeleteRecord, key.c_str(), nullptr, 0, 0) < 0) return -1;
  return 0;
}

}  // namespace

void told_init(ToldRecord* record) {
  record->fd = -1;
  record->view = nullptr;
  record->key[0] = 0;
  record->token = 0;
  record->adopted = 0;
  record->unnoted_count = 0;
}

void told_close(MessageStore* store) {
  ToldRecord* r = &store->told;
  if (r->unnoted_count > 0 && isOpen(store) && store_batch_begin(store) == 0) {
    bool ok = write_unnoted(store) == 0;
    if (ok) ok = store_batch_commit(store) == 0;
    else store_batch_rollback(store);
    if (!ok) LOG_E("%d told notes not written: their statuses may be told again\n", (int)r->unnoted_count);
  }
  r->unnoted_count = 0;
  if (r->fd < 0) return;
  if (isOpen(store)) run_bound(store, kDeleteRecord, r->key, nullptr, 0, 0);
  fd_unmap(r->view, kCursor);
  char path[kPathMax];
  if (cursor_path(store, r->key, path, sizeof path)) unlink(path);
  close(r->fd);
  told_init(r);
}

int told_write(MessageStore* store, const ToldEntry* entries, int32_t count) {
  if (count <= 0) return 0;
  if (make_cursor(store) != 0) return -1;
  ToldRecord* r = &store->told;
  r->token++;
  const std::vector<uint8_t> blob = encode(r->token, entries, count);
  sqlite3_stmt* st = store_take_kept(store, STORE_KEPT_TOLD_WRITE, kUpsert, "told_write");
  if (!st) return -1;
  sqlite3_bind_text(st, 1, r->key, -1, SQLITE_STATIC);
  sqlite3_bind_blob(st, 2, blob.data(), (int)blob.size(), SQLITE_STATIC);
  int changed = 0;
  const int rc = store_step(store, st, &changed);
  store_release_kept(store, st);
  if (rc == SQLITE_DONE) return 0;
  store_log_failure(store->db, "told_write", "told record not written");
  return -1;
}

void told_advance(MessageStore* store, uint32_t told) {
  ToldRecord* r = &store->told;
  if (r->fd >= 0) write_cursor(r, r->token, told);
}

int told_note(MessageStore* store, uint64_t id, uint16_t status) {
  const bool kept = unnoted_kept(&store->told, id, status);  // its note is written with the others
  const int changed = kept ? 0 : write_note(store, ToldEntry{id, status, TOLD_STATUS});
  if (changed < 0 || write_unnoted(store) != 0) {
    store_log_failure(store->db, "told_note", "told note not written");
    return -1;
  }
  return changed > 0 ? 1 : 0;
}

int told_note_commit(MessageStore* store) {
  ToldRecord* r = &store->told;
  sqlite3_mutex* held = connection_mutex(store);
  sqlite3_mutex_enter(held);  // past the commit, which lets go of its own hold
  // told_note wrote every kept note in this transaction, and none is kept
  // meanwhile: keeping one takes the mutex the transaction holds.
  const int done = store_batch_commit(store);
  if (done == 0) r->unnoted_count = 0;
  sqlite3_mutex_leave(held);
  return done;
}

int told_note_unwritten(MessageStore* store, uint64_t id, uint16_t status) {
  ToldRecord* r = &store->told;
  sqlite3_mutex* held = connection_mutex(store);
  sqlite3_mutex_enter(held);
  const bool kept = unnoted_kept(r, id, status);
  if (!kept && r->unnoted_count == TOLD_UNNOTED_MAX) {
    memmove(r->unnoted, r->unnoted + 1, sizeof(ToldEntry) * (TOLD_UNNOTED_MAX - 1));
    r->unnoted_count--;
  }
  if (!kept) r->unnoted[r->unnoted_count++] = ToldEntry{id, status, TOLD_STATUS};
  sqlite3_mutex_leave(held);
  return kept ? 0 : 1;
}

int32_t told_adopt(MessageStore* store, ToldEntry** entries) {
  *entries = nullptr;
  store->told.adopted = 1;
  if (!isOpen(store) || !store->path) return 0;
  std::vector<ToldEntry> owed;
  if (store_batch_begin(store) != 0) return -1;
  const uint64_t now = engine_clock_ms();
  const int64_t kept_from = now > TOLD_NOTE_KEEP_MS ? (int64_t)(now - TOLD_NOTE_KEEP_MS) : 0;
  bool ok = adopt_records(store, &owed) == 0 && list_marked(store, &owed) == 0 &&
            run_bound(store, kClearMarked, nullptr, nullptr, 0, (int64_t)MSG_FLAG_UNTOLD) >= 0 &&
            run_bound(store, kDropNotes, nullptr, nullptr, 0, kept_from) >= 0;
  if (ok && !owed.empty()) ok = told_write(store, owed.data(), (int32_t)owed.size()) == 0;
  if (!ok) {
    store_batch_rollback(store);
    return -1;
  }
  if (store_batch_commit(store) != 0) return -1;
  // Every record whose cursor no process held is adopted or dropped now:
  // a cursor still unheld is a writer's killed before its first record.
  file_temp_sweep(store->path, kKind);
  if (owed.empty()) return 0;
  told_advance(store, 0);
  *entries = static_cast<ToldEntry*>(malloc(sizeof(ToldEntry) * owed.size()));
  if (!*entries) return 0;  // out of memory: nothing is told
  memcpy(*entries, owed.data(), sizeof(ToldEntry) * owed.size());
  return (int32_t)owed.size();
}
