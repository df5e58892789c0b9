// The told record of a store: the record row, its cursor file and the
// take-over of the records of writers that were killed.
#include "store/told.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "runtime/clock.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/random.h"
#include "store/message_rows.h"
#include "store/message_store.h"
#include "store/settings_store.h"

namespace {

constexpr char kKind[] = "told";
constexpr uint32_t kVersion = 1;
constexpr size_t kHead = 16;    // version u32, count u32, token u64
constexpr size_t kEntry = 12;   // id u64, status u16, kind u16
constexpr size_t kCursor = 12;  // token u64, told u32
// After the cursor, the statuses told whose note is not written: count u32,
// then TOLD_UNNOTED_MAX entries.
constexpr size_t kUnnotedAt = kCursor;
constexpr size_t kCursorFile = kUnnotedAt + 4 + kEntry * TOLD_UNNOTED_MAX;
constexpr size_t kPathMax = 4200;

// The names of the store's own rows: records from kRecords up to
// kRecordsEnd, notes from kNotes up to kNotesEnd (the next byte after the
// common part: '-' + 1 is '.').
constexpr char kRecords[] = SETTINGS_OWN_PREFIX "told-";
constexpr char kRecordsEnd[] = SETTINGS_OWN_PREFIX "told.";
constexpr char kNotes[] = SETTINGS_OWN_PREFIX "status-told-";
constexpr char kNotesEnd[] = SETTINGS_OWN_PREFIX "status-told.";
// Names of earlier versions: rows of these names are the store's only
// where they decode as its record or note, and only in a file written
// before the store's rows had their own names, once: the take-over writes
// kNamesTaken (so does a new file's schema), and the rows of such names
// are the application's from then on.
constexpr char kOldRecord[] = "told-";
constexpr char kOldNote[] = "status-told-";
constexpr char kNamesTaken[] = SETTINGS_OWN_PREFIX "earlier-names-taken";

const char kUpsert[] = "insert or replace into settings (name, vb) values (?1, ?2)";
const char kListRecords[] = "select name, vb from settings where name >= ?1 and name < ?2";
const char kListOldRecords[] = "select name, vb from settings where name like 'told-%'";
const char kFindRow[] = "select 1 from settings where name=?1";
const char kDeleteRow[] = "delete from settings where name=?1";
const char kListMarked[] = "select mid, status from messages where (flag & ?1) != 0 order by ts";
const char kNote[] = "insert or ignore into settings (name, val) values (?1, ?2)";
const char kDropNotes[] =
    "delete from settings where name >= ?1 and name < ?2 and cast(val as integer) < cast(?3 as integer)";
const char kListOldNotes[] = "select name, val from settings where name like 'status-told-%'";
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

// The writer's part of a record's name ("told-<writer>"): the name past
// the own prefix, or an earlier version's name as it is.
const char* writer_name(const char* key) { return settings_own_name(key) ? key + sizeof SETTINGS_OWN_PREFIX - 1 : key; }

// The cursor file of the record named key (its writer's part a
// "told-<writer>" name). A name too long for the cursor's is shortened as
// file_temp_beside did.
bool cursor_path(const MessageStore* store, const char* key, char* buf, size_t size) {
  key = writer_name(key);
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
  r->view = static_cast<uint8_t*>(fd_map_shared(r->fd, kCursorFile));
  // The name ends in the unique part; the database's part of it may be
  // shortened (file_temp_beside).
  snprintf(r->key, sizeof r->key, "%s%s", kRecords, path + strlen(path) - FILES_TEMP_UNIQUE);
  r->token = ((uint64_t)pm_random() << 32) | pm_random();
  return 0;
}

// Keeps the statuses told without their note in the cursor file (from
// the store's start on it has the room: no store needs space a full disk
// lacks), for the next start to note should the process end first. The
// entries are stored before their count. Under the connection's mutex.
void keep_unnoted(ToldRecord* r) {
  if (r->fd < 0) return;
  uint8_t bytes[4 + kEntry * TOLD_UNNOTED_MAX];
  put_le(bytes, (uint64_t)r->unnoted_count, 4);
  for (int32_t i = 0; i < r->unnoted_count; i++) {
    uint8_t* at = bytes + 4 + kEntry * (size_t)i;
    put_le(at, r->unnoted[i].id, 8);
    put_le(at + 8, r->unnoted[i].status, 2);
    put_le(at + 10, TOLD_STATUS, 2);
  }
  const size_t entries = kEntry * (size_t)r->unnoted_count;
  if (!r->view) {
    if (pwrite(r->fd, bytes, 4 + entries, kUnnotedAt) != (ssize_t)(4 + entries))
      LOG_E("told statuses not kept beside the database: errno %d\n", errno);
    return;
  }
  memcpy(r->view + kUnnotedAt + 4, bytes + 4, entries);
  uint32_t count;
  memcpy(&count, bytes, 4);
  __atomic_store_n(reinterpret_cast<uint32_t*>(r->view + kUnnotedAt), count, __ATOMIC_RELEASE);
}

// The statuses a cursor file at fd keeps without their note, appended to
// out (none from a file of an earlier version, which has no room).
void read_unnoted(int fd, std::vector<ToldEntry>* out) {
  uint8_t bytes[4 + kEntry * TOLD_UNNOTED_MAX];
  const ssize_t got = pread(fd, bytes, sizeof bytes, kUnnotedAt);
  if (got < 4) return;
  const uint64_t count = get_le(bytes, 4);
  if (count > TOLD_UNNOTED_MAX || (size_t)got < 4 + kEntry * count) return;
  for (uint64_t i = 0; i < count; i++) {
    const uint8_t* at = bytes + 4 + kEntry * i;
    out->push_back(ToldEntry{get_le(at, 8), (uint16_t)get_le(at + 8, 2), TOLD_STATUS});
  }
}

// Runs sql with its parameters bound: texts first (NULL ones bound as
// NULL), then number when with_number. Rows changed, or -1.
int run_bound(MessageStore* store, const char* sql, std::initializer_list<const char*> texts, int64_t number = 0,
              bool with_number = false) {
  sqlite3_stmt* st = store_cached(store, sql, "told");
  if (!st) return -1;
  int at = 1;
  for (const char* text : texts) {
    if (text) sqlite3_bind_text(st, at, text, -1, SQLITE_STATIC);
    else sqlite3_bind_null(st, at);
    at++;
  }
  if (with_number) sqlite3_bind_int64(st, at, number);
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

// Writes a note (name, time): rows changed (0: it was there), or -1.
int write_note_named(MessageStore* store, const char* name, int64_t at) {
  return run_bound(store, kNote, {name}, at, true);
}

// Writes the note of a told status: rows changed (0: it was there), or -1.
int write_note(MessageStore* store, const ToldEntry& entry) {
  char name[80];
  snprintf(name, sizeof name, "%s%llu-%u", kNotes, (unsigned long long)entry.id, (unsigned)entry.status);
  return write_note_named(store, name, (int64_t)engine_clock_ms());
}

// Writes the notes of the statuses kept in memory. 0, or -1.
int write_unnoted(MessageStore* store) {
  const ToldRecord* r = &store->told;
  for (int32_t i = 0; i < r->unnoted_count; i++)
    if (write_note(store, r->unnoted[i]) < 0) return -1;
  return 0;
}

// Drops the notes past TOLD_NOTE_KEEP_MS. 0, or -1.
int drop_old_notes(MessageStore* store) {
  const uint64_t now = engine_clock_ms();
  const int64_t kept_from = now > TOLD_NOTE_KEEP_MS ? (int64_t)(now - TOLD_NOTE_KEEP_MS) : 0;
  if (run_bound(store, kDropNotes, {kNotes, kNotesEnd}, kept_from, true) < 0) return -1;
  store->told.swept = now;
  return 0;
}

// Whether text is digits alone (one at least).
bool all_digits(const char* text, size_t len) {
  if (len == 0) return false;
  for (size_t i = 0; i < len; i++)
    if (!isdigit((unsigned char)text[i])) return false;
  return true;
}

// An earlier version's note, "status-told-<id>-<status>" with its time in
// val, moved under the store's own name; other rows of such names are the
// application's and stay. 0, or -1.
int take_old_notes(MessageStore* store) {
  sqlite3_stmt* st = store_prepare(store, kListOldNotes, "told_adopt");
  if (!st) return -1;
  std::vector<std::pair<std::string, int64_t>> found;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const char* name = (const char*)sqlite3_column_text(st, 0);
    const char* val = (const char*)sqlite3_column_text(st, 1);
    if (!name || !val || strncmp(name, kOldNote, strlen(kOldNote)) != 0) continue;
    const char* id = name + strlen(kOldNote);
    const char* dash = strchr(id, '-');
    if (!dash || !all_digits(id, (size_t)(dash - id)) || !all_digits(dash + 1, strlen(dash + 1)) ||
        !all_digits(val, strlen(val)))
      continue;
    found.emplace_back(name, strtoll(val, nullptr, 10));
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return -1;
  for (const auto& note : found) {
    const std::string own = std::string(SETTINGS_OWN_PREFIX) + note.first;
    if (write_note_named(store, own.c_str(), note.second) < 0 || run_bound(store, kDeleteRow, {note.first.c_str()}) < 0)
      return -1;
  }
  return 0;
}

// A dead writer's cursor taken over: removed once the take-over committed.
struct TakenCursor {
  std::string path;
  int fd;
};

// What a take-over does with a record found.
enum RecordFate { RECORD_LEFT, RECORD_TAKEN, RECORD_DROPPED };

// A record found at a start (key, its blob): its owed entries appended to
// owed, its cursor (when there is one) held in taken. Left when it is this
// store's own, a live process holds its cursor, or it is an earlier
// version's row that does not decode as a record (the application's);
// dropped only when it is no record. Without its cursor it owes the whole
// record, whatever file it was written for: the file's device and inode
// change with a mount, a copy or a file put in place, and a copy is still
// the user's history.
RecordFate adopt_record(MessageStore* store, const char* key, const uint8_t* blob, size_t len,
                        std::vector<ToldEntry>* owed, std::vector<TakenCursor>* taken) {
  const bool own = settings_own_name(key);
  char path[kPathMax];
  uint64_t token = 0;
  std::vector<ToldEntry> all;
  const bool decoded = blob && decode(blob, len, &token, &all);
  if (!cursor_path(store, key, path, sizeof path) || !decoded) return own ? RECORD_DROPPED : RECORD_LEFT;
  if (strcmp(key, store->told.key) == 0) return RECORD_LEFT;
  const bool exists = file_exists(path, nullptr) == 0;
  const int fd = exists ? file_temp_take(path) : -1;
  if (exists && fd < 0) return RECORD_LEFT;  // its writer still runs
  uint64_t cursor_token = 0;
  uint32_t told = 0;
  read_cursor(fd, &cursor_token, &told);
  // A cursor of another token, or none (lost), owes the whole record. The
  // entry whose callback was under way when the kill came is told again:
  // the cursor moves only once a callback returned.
  const size_t from = cursor_token == token && told <= all.size() ? told : 0;
  owed->insert(owed->end(), all.begin() + (long)from, all.end());
  if (fd >= 0) taken->push_back(TakenCursor{path, fd});
  return RECORD_TAKEN;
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

// Visits the told records the database holds under the store's own names
// (own), or the rows of an earlier version's record name: fate decides
// what becomes of each; the rows it answers RECORD_TAKEN or RECORD_DROPPED
// for are deleted. 0, or -1.
template <typename Fate>
int visit_records(MessageStore* store, bool own, Fate fate) {
  sqlite3_stmt* st = store_prepare(store, own ? kListRecords : kListOldRecords, "told_records");
  if (!st) return -1;
  if (own) {
    sqlite3_bind_text(st, 1, kRecords, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, kRecordsEnd, -1, SQLITE_STATIC);
  }
  std::vector<std::string> gone;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const char* key = (const char*)sqlite3_column_text(st, 0);
    const uint8_t* blob = (const uint8_t*)sqlite3_column_blob(st, 1);
    const size_t len = (size_t)sqlite3_column_bytes(st, 1);
    if (key && fate(key, blob, len) != RECORD_LEFT) gone.push_back(key);
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return -1;
  for (const std::string& key : gone)
    if (run_bound(store, kDeleteRow, {key.c_str()}) < 0) return -1;
  return 0;
}

// Whether the rows of earlier versions' names were taken over in this file
// (kNamesTaken): 1, 0, or -1 when that cannot be read.
int names_taken(MessageStore* store) {
  sqlite3_stmt* st = store_cached(store, kFindRow, "told");
  if (!st) return -1;
  sqlite3_bind_text(st, 1, kNamesTaken, -1, SQLITE_STATIC);
  const int rc = sqlite3_step(st);
  store_give_back(store, st);
  return rc == SQLITE_ROW ? 1 : rc == SQLITE_DONE ? 0 : -1;
}

// Takes over, once per file, the rows of earlier versions' names that
// decode as the store's: their records through fate, their notes under the
// store's own names; then marks the file, after which such rows are the
// application's. Written in the caller's transaction, or, outside one, the
// mark last: a take-over cut short is done again. 0, or -1.
template <typename Fate>
int take_earlier_names(MessageStore* store, Fate fate) {
  const int taken = names_taken(store);
  if (taken != 0) return taken > 0 ? 0 : -1;
  const bool done = visit_records(store, false, fate) == 0 && take_old_notes(store) == 0 &&
                    write_note_named(store, kNamesTaken, (int64_t)engine_clock_ms()) >= 0;
  return done ? 0 : -1;
}

// A cursor file no process holds, of a writer without a record: taken
// over with the rest (file_temp_take_each).
int take_unheld(const char* path, int fd, void* taken) {
  static_cast<std::vector<TakenCursor>*>(taken)->push_back(TakenCursor{path, fd});
  return 1;
}

// What a cursor file sits beside.
enum Beside { BESIDE_THIS, BESIDE_OTHER, BESIDE_NONE };

// What the database a cursor file (named cursor) sits beside, database
// (the folder's and the name in the cursor's), is, by the file
// system's answer for that name: the file own (this store's
// database, under any of its names: another spelling on a folder that
// ignores case, another link), another file, or nothing. A name shortened
// in the cursor's cannot be asked for: such a database is there when a
// name in the folder (found) shortens to it.
Beside database_beside(const struct stat* own, const std::string& database, const std::vector<std::string>& found,
                       const char* cursor) {
  struct stat st;
  if (lstat(database.c_str(), &st) == 0)
    return own && st.st_dev == own->st_dev && st.st_ino == own->st_ino ? BESIDE_THIS : BESIDE_OTHER;
  if (errno != ENOENT && errno != ENOTDIR) return BESIDE_OTHER;
  const size_t len = strlen(cursor);
  for (const std::string& name : found)
    if (file_temp_beside_length(cursor, name.c_str(), kKind) == len) return BESIDE_OTHER;
  return BESIDE_NONE;
}

// Takes the cursor files no process holds, this take-over included, in the
// folder of the store's database: one beside this database under another
// of its names with the cursors taken over (taken); one whose database is
// gone (renamed, moved or removed: nothing takes it over any more) in
// stale, its record, in a copy or under another name, told whole. One
// beside another file is left to that file's store.
void take_left_cursors(const MessageStore* store, std::vector<TakenCursor>* taken, std::vector<TakenCursor>* stale) {
  const char* slash = strrchr(store->path, '/');
  const std::string folder = slash ? std::string(store->path, (size_t)(slash - store->path)) : ".";
  DIR* dir = opendir(folder.empty() ? "/" : folder.c_str());
  if (!dir) return;
  std::vector<std::string> found;
  while (struct dirent* e = readdir(dir)) found.push_back(e->d_name);
  closedir(dir);
  // Asked by name, never by opening the database: closing a descriptor of
  // it would drop every lock the store's connection holds on the file.
  struct stat own;
  const bool known = stat(store->path, &own) == 0;
  const size_t tail = strlen(FILES_TEMP_MARK) + strlen(kKind) + 1 + FILES_TEMP_UNIQUE;
  for (const std::string& name : found) {
    const size_t len = file_temp_beside_length(name.c_str(), nullptr, kKind);
    if (len == 0 || len != name.size()) continue;
    const std::string database = folder + "/" + name.substr(0, len - tail);
    const Beside beside = database_beside(known ? &own : nullptr, database, found, name.c_str());
    if (beside == BESIDE_OTHER) continue;
    const std::string cursor = folder + "/" + name;
    const int fd = file_temp_take(cursor.c_str());
    if (fd >= 0) (beside == BESIDE_THIS ? taken : stale)->push_back(TakenCursor{cursor, fd});
  }
}

// Notes the statuses that the cursors taken over kept without their note.
// 0, or -1.
int note_kept(MessageStore* store, const std::vector<TakenCursor>& taken) {
  std::vector<ToldEntry> kept;
  for (const TakenCursor& t : taken) read_unnoted(t.fd, &kept);
  for (const ToldEntry& entry : kept)
    if (write_note(store, entry) < 0) return -1;
  return 0;
}

// Lets go of the cursors taken over; removes them when the take-over
// committed.
void release_taken(std::vector<TakenCursor>* taken, bool committed) {
  for (const TakenCursor& t : *taken) {
    if (committed) unlink(t.path.c_str());
    close(t.fd);
  }
  taken->clear();
}

}  // namespace

void told_init(ToldRecord* record) {
  record->fd = -1;
  record->view = nullptr;
  record->key[0] = 0;
  record->token = 0;
  record->adopted = 0;
  record->swept = 0;
  record->telling = 0;
  record->unnoted_count = 0;
}

void told_close(MessageStore* store) {
  ToldRecord* r = &store->told;
  bool noted = r->unnoted_count == 0;
  if (!noted && isOpen(store) && store_batch_begin(store) == 0) {
    noted = write_unnoted(store) == 0;
    if (noted) noted = store_batch_commit(store) == 0;
    else store_batch_rollback(store);
  }
  // Notes not written stay in the cursor file, which the next start takes
  // over; without one they are lost.
  if (!noted)
    LOG_E("%d told notes not written: %s\n", (int)r->unnoted_count,
          r->fd >= 0 ? "kept beside the database for the next start" : "their statuses may be told again");
  r->unnoted_count = 0;
  if (r->fd < 0) return;
  if (isOpen(store)) run_bound(store, kDeleteRow, {r->key});
  fd_unmap(r->view, kCursorFile);
  char path[kPathMax];
  if (noted && cursor_path(store, r->key, path, sizeof path)) unlink(path);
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

void told_telling(MessageStore* store, int telling) {
  ToldRecord* r = &store->told;
  __atomic_store_n(&r->telling, telling, __ATOMIC_RELAXED);
  if (telling || r->fd < 0 || !isOpen(store)) return;
  if (run_bound(store, kDeleteRow, {r->key}) < 0)
    store_log_failure(store->db, "told_telling", "told record kept after its telling (its cursor owes nothing)");
}

bool told_recording(const MessageStore* store) { return !__atomic_load_n(&store->told.telling, __ATOMIC_RELAXED); }

int told_restored(MessageStore* store) {
  if (!isOpen(store) || !store->path) return -1;
  const auto drop = [](const char* key, const uint8_t* blob, size_t len) {
    uint64_t token = 0;
    std::vector<ToldEntry> all;
    if (settings_own_name(key) || (blob && decode(blob, len, &token, &all))) return RECORD_DROPPED;
    return RECORD_LEFT;
  };
  // An earlier version's notes (its backup) count from now on, not only
  // from the next start.
  return visit_records(store, true, drop) == 0 && take_earlier_names(store, drop) == 0 ? 0 : -1;
}

int told_names_new_file(MessageStore* store) {
  return write_note_named(store, kNamesTaken, (int64_t)engine_clock_ms()) < 0 ? -1 : 0;
}

int told_copy_strip(sqlite3* file) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(file, "delete from settings where name >= ?1 and name < ?2", -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return -1;
  }
  sqlite3_bind_text(st, 1, kRecords, -1, SQLITE_STATIC);
  sqlite3_bind_text(st, 2, kRecordsEnd, -1, SQLITE_STATIC);
  const int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  return rc == SQLITE_DONE ? 0 : -1;
}

int told_note(MessageStore* store, uint64_t id, uint16_t status) {
  const bool kept = unnoted_kept(&store->told, id, status);  // its note is written with the others
  const int changed = kept ? 0 : write_note(store, ToldEntry{id, status, TOLD_STATUS});
  const uint64_t now = engine_clock_ms();
  const bool sweep = now < store->told.swept || now - store->told.swept >= TOLD_NOTE_SWEEP_MS;
  if (changed < 0 || write_unnoted(store) != 0 || (sweep && drop_old_notes(store) != 0)) {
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
  if (done == 0 && r->unnoted_count > 0) {
    r->unnoted_count = 0;
    keep_unnoted(r);
  }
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
  if (!kept) keep_unnoted(r);
  sqlite3_mutex_leave(held);
  return kept ? 0 : 1;
}

int32_t told_adopt(MessageStore* store, ToldEntry** entries) {
  *entries = nullptr;
  store->told.adopted = 1;
  if (!isOpen(store) || !store->path) return 0;
  std::vector<ToldEntry> owed;
  std::vector<TakenCursor> taken, stale;
  if (store_batch_begin(store) != 0) return -1;
  // The store's cursor is made now, while the disk likely has room: it
  // keeps the statuses told whose note a full disk refuses.
  make_cursor(store);
  const auto adopt = [&](const char* key, const uint8_t* blob, size_t len) {
    return adopt_record(store, key, blob, len, &owed, &taken);
  };
  bool ok = visit_records(store, true, adopt) == 0 && take_earlier_names(store, adopt) == 0 &&
            file_temp_take_each(store->path, kKind, take_unheld, &taken) >= 0;
  // Only the cursors the steps above left: a record's cursor is its own.
  if (ok) take_left_cursors(store, &taken, &stale);
  ok = ok && note_kept(store, taken) == 0 && list_marked(store, &owed) == 0 &&
       run_bound(store, kClearMarked, {}, (int64_t)MSG_FLAG_UNTOLD, true) >= 0 && drop_old_notes(store) == 0;
  if (ok && !owed.empty()) ok = told_write(store, owed.data(), (int32_t)owed.size()) == 0;
  // The owed list is had before the commit: once committed, the entries
  // are this store's own record, which nothing else tells.
  if (ok && !owed.empty()) {
    *entries = static_cast<ToldEntry*>(malloc(sizeof(ToldEntry) * owed.size()));
    ok = *entries != nullptr;
  }
  if (!ok || store_batch_commit(store) != 0) {
    if (!ok) store_batch_rollback(store);
    release_taken(&taken, false);
    release_taken(&stale, false);
    free(*entries);
    *entries = nullptr;
    return -1;
  }
  // Every cursor no process held is taken over now (of a writer killed
  // before its first record, too), and so do those beside no database.
  release_taken(&taken, true);
  release_taken(&stale, true);
  if (owed.empty()) return 0;
  told_advance(store, 0);
  memcpy(*entries, owed.data(), sizeof(ToldEntry) * owed.size());
  return (int32_t)owed.size();
}
