// Inserting, duplicates, updates, retention, expiry and waiting rows of
// table messages.
#include "store/message_rows.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/random.h"
#include "runtime/strutil.h"
#include "store/bound_sql.h"
#include "store/message_query.h"
#include "store/message_status.h"
#include "store/message_store.h"

namespace {

enum { ROW_SQL_MAX = 512 };

const char kInsertMessage[] =
    "insert into messages (" MESSAGE_ROW_COLUMNS
    ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21)";

uint64_t earliest(uint64_t a, uint64_t b) { return a == 0 || (b != 0 && b < a) ? b : a; }

uint64_t insert_retention(const MessageParams* p, uint64_t now) {
  uint64_t rts = p->age_sent ? p->when + (uint64_t)p->age_sent * 1000 : 0;
  bool received = p->status == MSG_STATUS_RECEIVED || p->status == MSG_STATUS_RECEIVED_READ;
  if (received && p->age_recv) rts = earliest(rts, now + (uint64_t)p->age_recv * 1000);
  if (p->status == MSG_STATUS_RECEIVED_READ && p->age_read) rts = earliest(rts, now + (uint64_t)p->age_read * 1000);
  return rts;
}

void bind_u64(sqlite3_stmt* st, int index, uint64_t value) { sqlite3_bind_int64(st, index, (sqlite3_int64)value); }

void bind_insert(sqlite3_stmt* st, const MessageParams* p, const char* peer, const void* body, int32_t len) {
  const SqlArg mid = sql_mid(p->id);
  sql_bind(st, &mid, 1, 1);
  bind_u64(st, 2, p->groupid);
  sqlite3_bind_int(st, 3, p->channel);
  sqlite3_bind_int(st, 4, p->type);
  bind_u64(st, 5, p->when);
  sqlite3_bind_int(st, 6, p->status);
  sqlite3_bind_int(st, 7, p->expiry);
  bind_u64(st, 8, p->flags);
  bind_u64(st, 9, p->refid);
  sqlite3_bind_text(st, 10, peer, -1, SQLITE_STATIC);
  sqlite3_bind_blob(st, 11, body, len, SQLITE_STATIC);
  if (p->thumbnail && p->thumbnail_len) sqlite3_bind_blob(st, 12, p->thumbnail, (int)p->thumbnail_len, SQLITE_STATIC);
  if (p->filepath) sqlite3_bind_text(st, 13, p->filepath, -1, SQLITE_STATIC);
  bind_u64(st, 14, insert_retention(p, engine_clock_ms()));
  bind_u64(st, 15, p->uflags);
  bind_u64(st, 16, p->tid);
  bind_u64(st, 17, p->userdata);
  bind_u64(st, 18, p->sensitivity);
  bind_u64(st, 19, p->age_sent);
  bind_u64(st, 20, p->age_recv);
  bind_u64(st, 21, p->age_read);
}

// Steps the bound insert (under the connection's mutex): 0 stored,
// SAVE_REPEAT for an id already stored (logged unless the row is received
// or answers a history request), -1 for any other failure (logged).
int step_insert(MessageStore* store, sqlite3_stmt* st, const MessageParams* p) {
  int changed = 0;
  int rc = store_step(store, st, &changed);
  if (rc == SQLITE_DONE) return 0;
  const char* error = sqlite3_errmsg(store->db);
  if (sqlite3_extended_errcode(store->db) == SQLITE_CONSTRAINT_PRIMARYKEY) {
    const bool received = p->status == MSG_STATUS_RECEIVED || p->status == MSG_STATUS_RECEIVED_READ;
    if (p->syncid != 0 || received) return SAVE_REPEAT;
    LOG_EF("saveMessage", "Unable to save message - ensure that you are using unique message ID for each message\n");
    LOG_EF("saveMessage", "sql error in insert: %s (%s)\n", kInsertMessage, error);
    return SAVE_REPEAT;
  }
  LOG_EF("saveMessage", "sql error in insert: %s (%s)\n", kInsertMessage, error);
  store_log_failure(store->db, "saveMessage", "insert failed");
  return -1;
}

// Refuses a message without the parts every row needs: 0 when complete.
int check_save_args(const MessageParams* p, const char* peer, const void* body, int32_t len) {
  if (body && peer && p) return 0;
  LOG_EF("saveMessage", "*** BUG *** NULL data %p (%d) or NULL from %p or NULL p %p (%u %u)\n", body, len,
         (const void*)peer, (const void*)p, p ? p->groupid : 0, p ? (unsigned)p->status : 255u);
  return -1;
}

}  // namespace

int saveMessage(MessageStore* store, MessageParams* params, const char* peer, const void* body, int32_t len) {
  if (!isOpen(store)) return 0;
  store_note_change(store);
  if (params && (params->flags & MSG_FLAG_STATUS_UPDATE)) {
    params->flags &= ~MSG_FLAG_STATUS_UPDATE;
    int result = updateMessage(store, params, peer, body, len);
    params->flags |= MSG_FLAG_STATUS_UPDATE;
    return result;
  }
  if (params && params->groupid && !peer) peer = "";
  if (check_save_args(params, peer, body, len) != 0) return -1;
  if (params->saved) LOG_EF("saveMessage", "*** BUG *** save called on savedMessage\n");
  if (params->id == 0) {
    LOG_D("saveMessage", "zero id - not saving\n");
    return 0;
  }
  params->saved = 1;
  sqlite3_stmt* st = store_take_kept(store, STORE_KEPT_SAVE_MESSAGE, kInsertMessage, "saveMessage");
  if (!st) {
    LOG_EF("saveMessage", "sqlite prepare error: %s\n", kInsertMessage);
    return -1;
  }
  bind_insert(st, params, peer, body, len);
  int result = step_insert(store, st, params);
  store_release_kept(store, st);
  flush(store, 0);
  return result;
}

namespace {

int same_body(const Blob* stored, const void* body, int32_t len) {
  if ((int32_t)stored->len != len) return 0;
  return len == 0 || (body && memcmp(stored->data, body, (size_t)len) == 0);
}

int checks_duplicates(const MessageParams* p) {
  if (p->id <= 0xffffffffull || p->syncid != 0) return 0;
  if (p->status != MSG_STATUS_RECEIVED && p->status != MSG_STATUS_RECEIVED_READ) return 0;
  return (p->flags & MSG_FLAG_STATUS_UPDATE) ? 0 : 1;
}

}  // namespace

int is_duplicate_mid(MessageStore* store, const MessageParams* params, const void* body, int32_t len, int reid) {
  if (!checks_duplicates(params)) return 0;
  if (messageExists(store, params->id) <= 0) return 0;  // the common case, without reading the row
  MessageParams stored;
  Blob data;
  if (readMessage(store, params->id, &stored, nullptr, &data) != 0) return 0;
  int duplicate = 1;
  if (same_body(&data, body, len)) {
    const SqlArg args[] = {sql_int((int64_t)params->when), sql_mid(params->id)};
    if (reid) sql_run(store, "update messages set ts=? where mid=?", args, 2);
  } else {
    // Another message that got the same id: it is saved as new, and
    // store_distinct gives it an id of its own (the stored row may have
    // been shown under this one).
    uint64_t gap = params->when > stored.when ? params->when - stored.when : stored.when - params->when;
    if (gap > (uint64_t)MSG_DUPLICATE_WINDOW_MS && reid) duplicate = 0;
  }
  read_message_release(&stored, nullptr, &data);
  return duplicate;
}

namespace {

// The message p of sender peer was stored under another id than its own
// (store_distinct) before, moved before rows kept their id: a row of peer
// with its time and body.
bool moved_copy_stored(MessageStore* store, const MessageParams* p, const char* peer, const void* body, int32_t len) {
  sqlite3_stmt* st = store_cached(
      store, "select exists (select 1 from messages where sender=?1 and ts=?2 and message=?3)", "store_distinct");
  if (!st) return false;
  sqlite3_bind_text(st, 1, peer, -1, SQLITE_STATIC);
  sqlite3_bind_int64(st, 2, (sqlite3_int64)p->when);
  sqlite3_bind_blob(st, 3, body, len, SQLITE_STATIC);
  const bool found = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 0) > 0;
  store_give_back(store, st);
  return found;
}

// The row of id is the message itself: the same sender with the same body,
// or close to it in time (the batch came again).
bool same_message_at_id(MessageStore* store, const MessageParams* p, const char* peer, const void* body, int32_t len) {
  MessageParams stored;
  Blob sender, data;
  if (readMessage(store, p->id, &stored, &sender, &data) != 0) return true;  // nothing to tell them apart by
  const char* from = sender.data ? (const char*)sender.data : "";
  const uint64_t gap = p->when > stored.when ? p->when - stored.when : stored.when - p->when;
  const bool same = strcmp(from, peer) == 0 &&
                    (same_body(&data, body, len) || gap <= (uint64_t)MSG_DUPLICATE_WINDOW_MS);
  read_message_release(&stored, &sender, &data);
  return same;
}

}  // namespace

namespace {

// Reads the ids moved rows keep into the store, in its write transaction
// (by index imoved, in order). 0, or -1.
int read_moved_ids(MessageStore* store) {
  if (!store->moved_ids) store->moved_ids = static_cast<int64_t*>(malloc(sizeof(int64_t) * STORE_MOVED_KEPT));
  if (!store->moved_ids) return -1;
  sqlite3_stmt* st = store_cached(store, "select mts from messages where mts is not null order by mts limit ?",
                                  "stored_moved");
  if (!st) return -1;
  sqlite3_bind_int(st, 1, STORE_MOVED_KEPT + 1);
  int32_t count = 0;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    if (count == STORE_MOVED_KEPT) {
      count = -1;
      break;
    }
    store->moved_ids[count++] = sqlite3_column_int64(st, 0);
  }
  store_give_back(store, st);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return -1;
  store->moved_count = count;
  store->moved_in = store->writes;
  return 0;
}

// Whether a moved row may keep id: inside a write transaction of the store
// the ids read once in it answer (no other connection writes meanwhile,
// and its own moves are added: note_moved); outside one, or with more
// moved rows than are kept, any may.
bool may_be_moved(MessageStore* store, uint64_t id) {
  sqlite3_mutex* held = sqlite3_db_mutex(store->db);
  sqlite3_mutex_enter(held);  // the transaction's own (recursive): another thread's is waited out
  bool may = sqlite3_get_autocommit(store->db) || (store->moved_in != store->writes && read_moved_ids(store) != 0) ||
             store->moved_count < 0 ||
             std::binary_search(store->moved_ids, store->moved_ids + store->moved_count, (int64_t)id);
  sqlite3_mutex_leave(held);
  return may;
}

// A row now keeps id as moved, in the write transaction whose ids are kept.
void note_moved(MessageStore* store, uint64_t id) {
  if (store->moved_in != store->writes || store->moved_count < 0 || sqlite3_get_autocommit(store->db)) return;
  if (store->moved_count == STORE_MOVED_KEPT) {
    store->moved_count = -1;
    return;
  }
  int64_t* end = store->moved_ids + store->moved_count;
  int64_t* at = std::lower_bound(store->moved_ids, end, (int64_t)id);
  memmove(at + 1, at, sizeof(int64_t) * (size_t)(end - at));
  *at = (int64_t)id;
  store->moved_count++;
}

}  // namespace

int stored_moved(MessageStore* store, const MessageParams* p, const char* peer, const void* body, int32_t len) {
  if (!isOpen(store) || !may_be_moved(store, p->id)) return 0;
  // Found by index imoved, which holds the moved rows alone.
  sqlite3_stmt* st = store_cached(store,
                                  "select exists (select 1 from messages where mts=?4 and sender=?1 and "
                                  "(message=?3 or abs(ts - ?2) <= ?5))",
                                  "stored_moved");
  if (!st) return -1;
  sqlite3_bind_text(st, 1, peer, -1, SQLITE_STATIC);
  sqlite3_bind_int64(st, 2, (sqlite3_int64)p->when);
  sqlite3_bind_blob(st, 3, body, len, SQLITE_STATIC);
  sqlite3_bind_int64(st, 4, (sqlite3_int64)p->id);
  sqlite3_bind_int64(st, 5, (sqlite3_int64)MSG_DUPLICATE_WINDOW_MS);
  const int rc = sqlite3_step(st);
  const int found = rc == SQLITE_ROW ? sqlite3_column_int(st, 0) > 0 : -1;
  store_give_back(store, st);
  return found;
}

int store_distinct(MessageStore* store, MessageParams* params, const char* peer, const void* body, int32_t len) {
  if (same_message_at_id(store, params, peer, body, len) || stored_moved(store, params, peer, body, len) == 1 ||
      moved_copy_stored(store, params, peer, body, len))
    return SAVE_REPEAT;
  const uint64_t high = params->id & 0xffffffff00000000ull;
  for (int i = 0; i < MSG_REID_ATTEMPTS; i++) {
    const uint64_t candidate = high | pm_random();
    if (candidate == high || messageExists(store, candidate) != 0) continue;
    LOG_E("received id %" PRIu64 " held by another message: stored as %" PRIu64 "\n", params->id, candidate);
    const uint64_t own = params->id;
    params->id = candidate;
    params->saved = 0;
    const int saved = saveMessage(store, params, peer, body, len);
    if (saved != 0) return saved;
    // The moved row keeps the id its sender gave it, for the sender's
    // edits and deletions of it (sender_message_id).
    const SqlArg args[] = {sql_int((int64_t)own), sql_mid(candidate)};
    if (sql_run(store, "update messages set mts=? where mid=?", args, 2) < 0) return -1;
    note_moved(store, own);
    return 0;
  }
  return SAVE_REPEAT;
}

uint64_t sender_message_id(MessageStore* store, uint64_t id, const char* sender, uint64_t* when) {
  if (when) *when = 0;
  if (!isOpen(store) || id == 0 || !sender) return 0;
  // Each half is found by its index: the primary key, and imoved for the
  // few rows that were moved (an ordered union would read the sender's
  // conversation by time instead). Without a row, max() gives NULLs: 0.
  const SqlArg args[] = {sql_mid(id), sql_text(sender), sql_int((int64_t)id)};
  sqlite3_stmt* st = sql_cached(store,
                                "select mid, max(ts) from (select mid, ts from messages where mid=?1 and sender=?2 "
                                "union all select mid, ts from messages where mts=?3 and sender=?2)",
                                args, 3, "sender_message_id");
  if (!st) return 0;
  int changed = 0;
  uint64_t found = 0;
  if (store_step(store, st, &changed) == SQLITE_ROW) {
    found = sql_column_mid(st, 0);
    if (when) *when = (uint64_t)sqlite3_column_int64(st, 1);
  }
  store_give_back(store, st);
  return found;
}

int changeMessageId(MessageStore* store, uint64_t old_id, uint64_t new_id) {
  if (!isOpen(store)) return -1;
  if (messageExists(store, new_id) > 0) return 1;
  const SqlArg args[] = {sql_mid(new_id), sql_mid(old_id)};
  return sql_run(store, "update messages set mid=? where mid=?", args, 2);
}

namespace {

// The optional column of updateMessage's first form: its assignment and
// its value.
struct UpdateColumn {
  bool given;
  const char* assignment;
  SqlArg value;
};

// Runs a bound update and hands its statement back: 0; 1 when its step
// failed (logged); -1 when it could not be prepared.
int run_update(MessageStore* store, const char* sql, const SqlArg* args, int32_t count, const char* what) {
  sqlite3_stmt* st = sql_cached(store, sql, args, count, "updateMessage");
  if (!st) return -1;
  int changed = 0;
  int r = 0;
  if (store_step(store, st, &changed) != SQLITE_DONE) {
    LOG_EF("updateMessage", "sql error in %s: %s (%s)\n", what, sql, sqlite3_errmsg(store->db));
    r = 1;
  }
  store_give_back(store, st);
  return r;
}

}  // namespace

int updateMessage(MessageStore* store, uint64_t id, uint64_t flags, int status, const void* thumbnail,
                  int32_t thumbnail_len, const char* filepath, const char* file_tag, const char* url) {
  bool has_thumbnail = thumbnail && thumbnail_len > 0;
  if (!isOpen(store) || id == 0) return -1;
  if (!has_thumbnail && !filepath && status < 0 && str_is_blank(file_tag) && flags == 0 && str_is_blank(url)) return -1;
  const UpdateColumn columns[] = {
      {status >= 0, ", status=?", sql_int(status)},
      {has_thumbnail, ", thumbnail=?", sql_blob(thumbnail, thumbnail_len)},
      {filepath != nullptr, ", filepath=?", sql_text(filepath)},
      {!str_is_blank(url), ", url=?", sql_text(url)},
      {!str_is_blank(file_tag), ", ftg=?", sql_text(file_tag)},
  };
  std::string sql = "update messages set flag=flag|?";
  SqlArg args[7] = {sql_int((int64_t)flags)};
  int32_t count = 1;
  for (const UpdateColumn& c : columns) {
    if (!c.given) continue;
    sql += c.assignment;
    args[count++] = c.value;
  }
  sql += " where mid=?";
  args[count++] = sql_mid(id);
  return run_update(store, sql.c_str(), args, count, "insert") < 0 ? -1 : 0;
}

int updateMessage(MessageStore* store, const MessageParams* params, const char* peer, const void* body, int32_t len) {
  if (!isOpen(store)) return -1;
  if (!params || params->id == 0) return 0;
  // A received edit changes only a row of its sender.
  const bool received = params->id > 0xffffffffull || params->status == MSG_STATUS_RECEIVED ||
                        params->status == MSG_STATUS_RECEIVED_READ;
  const SqlArg args[] = {sql_int((int64_t)params->flags), sql_blob(body, body ? len : 0), sql_mid(params->id),
                         sql_text(peer ? peer : "")};
  return run_update(store,
                    received ? "update messages set flag=?, message=? where mid=? and sender=?"
                             : "update messages set flag=?, message=? where mid=?",
                    args, received ? 4 : 3, "update") == 0
             ? 0
             : -1;
}

int updateMessageFile(MessageStore* store, uint64_t id, uint64_t flags, int status, const void* thumbnail,
                      int32_t thumbnail_len, const char* filepath, const char* file_tag) {
  return updateMessage(store, id, flags, status, thumbnail, thumbnail_len, filepath, file_tag, nullptr);
}

int updateMessageUrl(MessageStore* store, uint64_t id, const char* url) {
  if (!url) return -1;
  return updateMessage(store, id, 0, -1, nullptr, 0, nullptr, nullptr, url);
}

int getMessageForFile(MessageStore* store, const char* path, BlobValue* out) {
  return getBlobValue(store, "select message from messages where filepath=?", path, out);
}

int getFilePathByTag(MessageStore* store, const char* tag, BlobValue* out) {
  return getBlobValue(store, "select filepath from messages where ftg=?", tag, out);
}

int64_t getMessageIdByUrl(MessageStore* store, const char* url) {
  if (!url) return -1;
  if (!isOpen(store)) return -1;
  const SqlArg arg = sql_text(url);
  return (int64_t)sql_mid_value(store, "select mid from messages where url=? order by ts desc limit 1", &arg, 1, 0);
}

namespace {

// The condition that selects waiting rows (op ">") or rows that are expired
// or expire within MSG_EXPIRY_MARGIN_MS (op "<"), with a leading blank; its
// three values (the waiting status, the flags that keep a row back, the time
// bound) are parameters, given by pending_args.
#define PENDING_CONDITION(op) " status=? AND (flag & ?)=0 AND (ts + (expiry*1000)) " op " ?"

void pending_args(SqlArg* args, int expired) {
  const uint64_t now = engine_clock_ms();
  args[0] = sql_int(MSG_STATUS_PENDING);
  args[1] = sql_int((int64_t)(MSG_FLAG_HELD | MSG_FLAG_LOCAL_ONLY));
  args[2] = sql_int((int64_t)(expired ? now + MSG_EXPIRY_MARGIN_MS : now));
}

}  // namespace

int expireMessages(MessageStore* store) {
  SqlArg args[4] = {sql_int(MSG_STATUS_UNDELIVERABLE)};
  pending_args(args + 1, 1);
  return sql_run(store, "update messages set status=? where" PENDING_CONDITION("<"), args, 4);
}

// Both run before every read: their statements stay prepared, the values
// are bound.
int deleteExpired(MessageStore* store) {
  const SqlArg args[] = {sql_int(MSG_STATUS_PENDING), sql_int((int64_t)engine_clock_ms())};
  return sql_run(store, "delete from messages where rts > 0 and status!=? and rts < ?", args, 2);
}

int deleteEmptySender(MessageStore* store) {
  // Found through the sender index (the unary + keeps the gid index, which
  // matches every one-to-one row, out of the choice).
  const SqlArg args[] = {sql_int(MSG_STATUS_RECEIVED), sql_int(MSG_STATUS_RECEIVED_READ)};
  return sql_run(store, "delete from messages where sender='' and +gid=0 and (status=? or status=?)", args, 2);
}

int deleteOrphanGroups(MessageStore* store, uint32_t gid) {
#define ORPHAN_GROUPS(op)                                                                                      \
  "delete from contacts where gid in (select c.gid from contacts c left join messages m on c.gid=m.gid where " \
  "c.gid " op " ? and (c.flag >= ? and (c.flag&?) > 0) and m.gid is null)"
  const SqlArg args[] = {sql_int(gid), sql_int(CONTACT_FLAG_LEFT), sql_int(CONTACT_FLAGS_GONE)};
  return sql_run(store, gid ? ORPHAN_GROUPS("=") : ORPHAN_GROUPS(">"), args, 3);
#undef ORPHAN_GROUPS
}

int countPending(MessageStore* store) {
  SqlArg args[3];
  pending_args(args, 0);
  const int64_t n = sql_int64(store, "select count(1) from messages where" PENDING_CONDITION(">"), args, 3, 0, 0);
  return (int)n;
}

int readPending(MessageStore* store, ReadSessionInfo* session, INotify* listener) {
  if (!listener) return -1;
  SqlArg args[3];
  pending_args(args, 0);
  return read_using_args(store, session, READ_MODE_RESEND,
                         "select " MESSAGE_ROW_COLUMNS " from messages where" PENDING_CONDITION(">") " order by ts asc",
                         args, 3, 0, listener);
}
