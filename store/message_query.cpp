// The row reader and the lookups by message id.
#include "store/message_query.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/interfaces.h"
#include "engine/msgparams.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/random.h"
#include "runtime/strutil.h"
#include "store/bound_sql.h"
#include "store/message_rows.h"
#include "store/message_store.h"
#include "store/read_marks.h"
#include "store/read_session.h"

namespace {

// Turns rows of table messages into MessageParams for a listener, and answers small lookups by
// message id. Reads pass through read_may_run and deleteEmptySender into read_using_statement,
// whose loop hands on the pending row before taking the next, because both use the one set of
// params and buffers in RowReader. What a session read learns on the way, such as the span of
// unread times, is applied to the table only after the statement is reset. The lookups borrow a
// prepared statement and give it back before returning, apart from getLastMessage, which finalizes
// its own.
enum { QUERY_SQL_MAX = 256 };

// Column positions of MESSAGE_ROW_COLUMNS.
enum {
  // The order must match MESSAGE_ROW_COLUMNS. readMessage selects only the first 13 of these
  // columns, in the same order, so positions up to COL_FILEPATH (12) hold there too;
  // readMessageHeader has a column order of its own and cannot use these.
  COL_MID,
  COL_GID,
  COL_CHANNEL,
  COL_TYPE,
  COL_TS,
  COL_STATUS,
  COL_EXPIRY,
  COL_FLAG,
  COL_REFID,
  COL_SENDER,
  COL_MESSAGE,
  COL_THUMBNAIL,
  COL_FILEPATH,
  COL_RTS,
  COL_UFLAGS,
  COL_TID,
  COL_UD,
  COL_SENS,
  COL_AGES,
  COL_AGER,
  COL_AGERD,
};

// SQLite integers are signed, so a value of 2^63 or more is stored as a negative number and the
// cast restores it: -1 reads as 2^64-1.
uint64_t column_u64(sqlite3_stmt* st, int column) { return (uint64_t)sqlite3_column_int64(st, column); }

uint64_t column_mid(sqlite3_stmt* st, int column) { return sql_column_mid(st, column); }

// The reader's state between rows: the pending row, its four reused
// buffers and what mode 1 gathers.
struct RowReader {
  MessageStore* store;
  ReadSessionInfo* session;
  int mode;
  INotify* listener;
  // Taken once before the first step, so every row of a read is tested for expiry against the same
  // moment.
  uint64_t start_ms;
  MessageParams params;
  // A row is delivered after the step that follows it, and sqlite3_step invalidates the column
  // pointers of the row before; its bytes therefore have to be held here.
  RowBuffer sender, message, thumbnail, filepath;
  const char* sender_text;  // the pending row's sender, NULL when empty
  const char* data;         // its body, NULL when empty
  int32_t data_len;
  int pending;                            // params and buffers hold a row not yet handed on
  int refused;                            // the listener answered a row with a negative value
  int expired_seen;                       // mode 1: a waiting row past its expiry was reported as expired
  uint64_t unread_min_ms, unread_max_ms;  // mode 1: times of the status-18 rows
};

// Does nothing when no row waits, which makes the call before the first row harmless. A negative
// answer sets refused, and from then on nothing more is delivered.
void deliver_pending(RowReader* r) {
  if (!r->pending || r->refused) return;
  r->pending = 0;
  if (r->listener->on_message(&r->params, r->sender_text, r->data, r->data_len) < 0) r->refused = 1;
}

// The columns every reader of whole rows reads: mid to refid.
void fill_head(MessageParams* p, sqlite3_stmt* st) {
  p->id = column_mid(st, COL_MID);
  p->groupid = (uint32_t)sqlite3_column_int64(st, COL_GID);
  p->channel = (uint16_t)sqlite3_column_int(st, COL_CHANNEL);
  p->type = (uint16_t)sqlite3_column_int(st, COL_TYPE);
  p->when = column_u64(st, COL_TS);
  p->status = (uint16_t)sqlite3_column_int(st, COL_STATUS);
  p->expiry = sqlite3_column_int(st, COL_EXPIRY);
  p->flags = column_u64(st, COL_FLAG) & ~(uint64_t)MSG_FLAG_UNTOLD;  // the store's mark, no flag of the message
  p->refid = column_u64(st, COL_REFID);
}

// Needs the full 21-column select, since it reads past COL_FILEPATH. In mode 1 set_remaining_age
// may later replace the age_sent read here.
void fill_numbers(MessageParams* p, sqlite3_stmt* st) {
  fill_head(p, st);
  p->uflags = (uint32_t)sqlite3_column_int64(st, COL_UFLAGS);
  p->tid = column_u64(st, COL_TID);
  p->userdata = column_u64(st, COL_UD);
  p->sensitivity = (uint32_t)sqlite3_column_int64(st, COL_SENS);
  p->age_sent = (uint32_t)sqlite3_column_int64(st, COL_AGES);
  p->age_recv = (uint32_t)sqlite3_column_int64(st, COL_AGER);
  p->age_read = (uint32_t)sqlite3_column_int64(st, COL_AGERD);
}

// Each blob is fetched before its byte count, so that the count belongs to the form just returned.
// Sender and path are measured with strlen and so end at their first NUL, while body and thumbnail
// may contain NUL bytes.
void fill_texts(RowReader* r, sqlite3_stmt* st) {
  MessageParams* p = &r->params;
  const char* sender = (const char*)sqlite3_column_text(st, COL_SENDER);
  r->sender_text = setBuffer(&r->sender, sender, sender ? (int32_t)strlen(sender) : 0);
  const void* body = sqlite3_column_blob(st, COL_MESSAGE);
  r->data_len = sqlite3_column_bytes(st, COL_MESSAGE);
  r->data = setBuffer(&r->message, body, r->data_len);
  // Keeps pointer and length in agreement: a NULL body goes with length 0, which
  // apply_session_mode also relies on to recognise a row without text.
  if (!r->data) r->data_len = 0;
  const void* thumb = sqlite3_column_blob(st, COL_THUMBNAIL);
  int thumb_len = sqlite3_column_bytes(st, COL_THUMBNAIL);
  p->thumbnail = (uint8_t*)setBuffer(&r->thumbnail, thumb, thumb_len);
  p->thumbnail_len = p->thumbnail ? (uint32_t)thumb_len : 0;
  const char* path = (const char*)sqlite3_column_text(st, COL_FILEPATH);
  p->filepath = setBuffer(&r->filepath, path, path ? (int32_t)strlen(path) : 0);
}

// Mode 1, a received row: the seconds until its retention ends, plus one.
void set_remaining_age(MessageParams* p, sqlite3_stmt* st) {
  // An end of 0 means no retention limit; age_sent then keeps the stored value.
  uint64_t end = column_u64(st, COL_RTS);
  // An unread row with a read age is counted as if it had been read at its own time, and the
  // earlier of the two ends wins. The 64-bit product matters because more than 4294967 seconds in
  // milliseconds no longer fits 32 bits.
  if (p->status == MSG_STATUS_RECEIVED && p->age_read) {
    uint64_t read_end = p->when + (uint64_t)p->age_read * 1000;
    if (end == 0 || read_end < end) end = read_end;
  }
  if (end == 0) return;
  // With when 1000000, age_read 60 and no earlier end, the end is 1060000; at clock 1050500 this
  // gives 9500 / 1000 + 1 = 10. An end already past is reported as 1, so the result is never 0.
  int64_t left = ((int64_t)end - (int64_t)engine_clock_ms()) / 1000 + 1;
  p->age_sent = left > 0 ? (uint32_t)left : 1;
}

// Has to run after the columns are read and the time is corrected, because it works on p->when,
// p->status and r->data_len.
void apply_session_mode(RowReader* r, sqlite3_stmt* st) {
  MessageParams* p = &r->params;
  if (r->mode == READ_MODE_SESSION || r->mode == READ_MODE_SUMMARY) r->session->cursor_ms = p->when;
  if (r->mode == READ_MODE_SESSION) {
    if (p->status == MSG_STATUS_RECEIVED || p->status == MSG_STATUS_RECEIVED_READ) set_remaining_age(p, st);
    if (p->status == MSG_STATUS_RECEIVED) {
      // A minimum of 0 means that no unread row has been seen yet, so the first one sets it
      // whatever its time.
      if (!r->unread_min_ms || p->when < r->unread_min_ms) r->unread_min_ms = p->when;
      if (p->when > r->unread_max_ms) r->unread_max_ms = p->when;
    }
    // A row from 1000000 with expiry 30 lapses once the read starts after 1030000, not at that
    // instant. Only the reported status changes here; expired_seen makes the stored rows follow
    // after the read.
    if (p->status == MSG_STATUS_PENDING && (int64_t)p->when + (int64_t)p->expiry * 1000 < (int64_t)r->start_ms) {
      p->status = MSG_STATUS_UNDELIVERABLE;
      r->expired_seen = 1;
    }
  }
  if (r->mode == READ_MODE_SUMMARY && r->data_len == 0) {
    r->data = setBuffer(&r->message, " ", 1);
    r->data_len = r->data ? 1 : 0;
    p->flags &= ~MSG_FLAG_RICH;
  }
}

// Overwrites params and the buffers, so the previous row must have been delivered before this is
// called.
void take_row(RowReader* r, sqlite3_stmt* st) {
  MessageParams* p = &r->params;
  memset(p, 0, sizeof *p);
  p->origin = (uint8_t)r->mode;
  if (r->session) {
    // fill_numbers replaces this with the row's own gid; the session id and listener set beside it
    // remain.
    p->groupid = r->session->gid;
    p->read_session_id = r->session->id;
    p->listener = static_cast<KestroListener*>(r->session->listener);
  }
  fill_numbers(p, st);
  fill_texts(r, st);
  const uint64_t now = engine_clock_ms();
  // Checked before apply_session_mode so that the cursor, the unread span and the expiry test use
  // the corrected time. The stored row is not changed.
  if (message_when_bogus(p->when, now)) {
    LOG_EF("read_using_sql", "*** BUG *** DB read `when` is corrupted: %" PRIu64 "\n", p->when);
    p->when = now;
  }
  apply_session_mode(r, st);
  r->pending = 1;
}

void free_buffers(RowReader* r) {
  freeBuffer(&r->sender);
  freeBuffer(&r->message);
  freeBuffer(&r->thumbnail);
  freeBuffer(&r->filepath);
}

// The extra byte holds a terminating NUL, so an empty input still gives a valid pointer and NULL
// is left to mean a failed allocation. SQLite returns NULL for an empty blob, hence no memcpy at
// length 0. The caller frees the copy.
char* heap_copy(const void* bytes, size_t len) {
  char* copy = static_cast<char*>(malloc(len + 1));
  if (!copy) return nullptr;
  if (len) memcpy(copy, bytes, len);
  copy[len] = 0;
  return copy;
}

// Expects outputs already cleared, as it leaves absent parts untouched. It must run while the
// statement is still on its row. A failed heap_copy leaves NULL with length 0, and readMessage
// still reports the row as found.
void read_copies(sqlite3_stmt* st, MessageParams* params, Blob* sender, Blob* data) {
  const void* thumb = sqlite3_column_blob(st, COL_THUMBNAIL);
  int thumb_len = sqlite3_column_bytes(st, COL_THUMBNAIL);
  if (thumb_len > 0) {
    params->thumbnail = (uint8_t*)heap_copy(thumb, (size_t)thumb_len);
    params->thumbnail_len = params->thumbnail ? (uint32_t)thumb_len : 0;
  }
  if (data) {
    const void* body = sqlite3_column_blob(st, COL_MESSAGE);
    int len = sqlite3_column_bytes(st, COL_MESSAGE);
    data->data = (uint8_t*)heap_copy(body, (size_t)len);
    data->len = data->data ? (uint32_t)len : 0;
  }
  const char* from = (const char*)sqlite3_column_text(st, COL_SENDER);
  if (sender && !str_is_blank(from)) {
    sender->data = (uint8_t*)str_duplicate(from);
    sender->len = sender->data ? (uint32_t)strlen(from) : 0;
  }
  const char* path = (const char*)sqlite3_column_text(st, COL_FILEPATH);
  if (!str_is_blank(path)) params->filepath = str_duplicate(path);
}

}  // namespace

int read_using_sql(MessageStore* store, ReadSessionInfo* session, int mode, const char* sql, int count,
                   INotify* listener) {
  return read_using_args(store, session, mode, sql, nullptr, 0, count, listener);
}

int read_using_args(MessageStore* store, ReadSessionInfo* session, int mode, const char* sql, const SqlArg* args,
                    int32_t arg_count, int count, INotify* listener) {
  if (!read_may_run(store, session, mode, listener)) return -1;
  // Done before the select runs, so the deleted rows cannot turn up in this read.
  deleteEmptySender(store);
  sqlite3_stmt* st = sql_cached(store, sql, args, arg_count, "read_using_sql");
  if (!st) return -1;
  const int rows = read_using_statement(store, session, mode, st, count, listener);
  store_give_back(store, st);
  return rows;
}

int read_may_run(MessageStore* store, const ReadSessionInfo* session, int mode, INotify* listener) {
  if (!isOpen(store) || !listener) return 0;
  // apply_session_mode uses the session in these two modes without testing it, so they must be
  // refused here. Other modes may run without one.
  if (!session && (mode == READ_MODE_SESSION || mode == READ_MODE_SUMMARY)) {
    LOG_EF("read_using_sql", "*** BUG *** reading database without session\n");
    return 0;
  }
  return 1;
}

// For three rows with count 5, the second step delivers row 1 and the third delivers row 2; row 3
// is still pending when the steps end and goes out with both end flags, since 3 < 5. With count 3
// it carries only MSG_FLAG_LAST_ROW.
int read_using_statement(MessageStore* store, ReadSessionInfo* session, int mode, sqlite3_stmt* st, int count,
                         INotify* listener) {
  RowReader r;
  memset(&r, 0, sizeof r);
  r.store = store;
  r.session = session;
  r.mode = mode;
  r.listener = listener;
  r.start_ms = engine_clock_ms();
  int rows = 0;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    deliver_pending(&r);
    // Leaves before take_row, so the session's cursor stays at the last row delivered and the row
    // just stepped to is not counted.
    if (r.refused || store->retired.load()) break;
    take_row(&r, st);
    rows++;
  }
  // The low byte is the primary result code: an extended code such as SQLITE_IOERR_READ (266)
  // becomes SQLITE_IOERR (10). A row already taken is still delivered below.
  if ((rc & 0xff) == SQLITE_ERROR || (rc & 0xff) == SQLITE_IOERR)
    LOG_EF("read_using_sql", "Unable to read database. Make sure that your disk is not full (%s)\n",
           sqlite3_errmsg(store->db));
  if (r.pending && !store->retired.load()) {
    r.params.flags |= MSG_FLAG_LAST_ROW;
    if (rows < count) r.params.flags |= MSG_FLAG_NO_MORE_ROWS;
    deliver_pending(&r);
  }
  // After an early break the statement is still in the middle of its rows, so it is reset before
  // markRead and expireMessages work on the table.
  sqlite3_reset(st);  // the read ends here: the caller finalizes or keeps it
  free_buffers(&r);
  // markRead gets a time span, not a list of rows. In a search, hits at 1000 and 5000 would also
  // cover an unread row at 3000 that was never shown, so search sessions are left out.
  if (r.mode == READ_MODE_SESSION && r.unread_max_ms && !r.session->search)
    markRead(store, r.session->gid, r.session->address, r.unread_min_ms, r.unread_max_ms);
  if (r.expired_seen) expireMessages(store);
  return rows;
}

// Clears the outputs without freeing them, so copies from an earlier call must be released first.
// After -1 there is nothing to release.
int readMessage(MessageStore* store, uint64_t id, MessageParams* params, Blob* sender, Blob* data) {
  memset(params, 0, sizeof *params);
  if (sender) *sender = Blob{};
  if (data) *data = Blob{};
  const SqlArg arg = sql_mid(id);
  sqlite3_stmt* st = sql_cached(store,
                                "select mid, gid, channel, type, ts, status, expiry, flag, refid, sender, message, "
                                "thumbnail, filepath from messages where mid=? limit 1",
                                &arg, 1, "readMessage");
  if (!st) return -1;
  int changed = 0;
  int found = store_step(store, st, &changed) == SQLITE_ROW;
  if (found) {
    fill_head(params, st);
    read_copies(st, params, sender, data);
  }
  store_give_back(store, st);
  return found ? 0 : -1;
}

// Meant for readMessage's heap copies only; the pointers a listener receives belong to the
// reader's buffers. Since the fields are cleared, a second call is harmless.
void read_message_release(MessageParams* params, Blob* sender, Blob* data) {
  if (params) {
    free(params->thumbnail);
    free(params->filepath);
    params->thumbnail = nullptr;
    params->thumbnail_len = 0;
    params->filepath = nullptr;
  }
  if (sender) {
    free(sender->data);
    *sender = Blob{};
  }
  if (data) {
    free(data->data);
    *data = Blob{};
  }
}

// Fills no heap fields, so nothing has to be released afterwards. buf is emptied first and stays
// an empty string when the row is missing or has no sender.
int readMessageHeader(MessageStore* store, uint64_t id, MessageParams* params, char* buf, int size) {
  memset(params, 0, sizeof *params);
  if (buf && size > 0) buf[0] = 0;
  const SqlArg arg = sql_mid(id);
  sqlite3_stmt* st = sql_cached(store,
                                "select channel, type, expiry, gid, flag, status, ts, sender from messages where mid=?",
                                &arg, 1, "readMessageHeader");
  if (!st) return -1;
  int changed = 0;
  int found = store_step(store, st, &changed) == SQLITE_ROW;
  if (found) {
    params->id = id;
    params->channel = (uint16_t)sqlite3_column_int(st, 0);
    params->type = (uint16_t)sqlite3_column_int(st, 1);
    params->expiry = sqlite3_column_int(st, 2);
    params->groupid = (uint32_t)sqlite3_column_int64(st, 3);
    params->flags = column_u64(st, 4) & ~(uint64_t)MSG_FLAG_UNTOLD;
    params->status = (uint16_t)sqlite3_column_int(st, 5);
    params->when = column_u64(st, 6);
    const char* from = (const char*)sqlite3_column_text(st, 7);
    if (buf && size > 0 && from) safe_strncpy(buf, from, (size_t)size);
  }
  store_give_back(store, st);
  return found ? 0 : -1;
}

uint64_t getMessageTime(MessageStore* store, uint64_t id) {
  const SqlArg arg = sql_mid(id);
  int64_t ts = sql_int64(store, "select ts from messages where mid=? limit 1", &arg, 1, 0, 0);
  return ts > 0 ? (uint64_t)ts : 0;
}

int messageExists(MessageStore* store, uint64_t id) {
  // Asked for every received message: prepared once.
  sqlite3_stmt* st = store_take_kept(store, STORE_KEPT_MESSAGE_EXISTS, "select 1 from messages where mid=?",
                                     "messageExists");
  if (!st) return 0;
  const SqlArg arg = sql_mid(id);
  sql_bind(st, &arg, 1, 1);
  int changed = 0;
  int count = store_step(store, st, &changed) == SQLITE_ROW ? 1 : 0;  // mid is the key: one row at most
  store_release_kept(store, st);
  return count;
}

// Nothing reserves the id: it is unused only among the rows stored at the time of the call.
uint32_t newUniqueMid(MessageStore* store) {
  for (int attempt = 0; attempt < MSG_REID_ATTEMPTS; attempt++) {
    const uint32_t id = pm_random();
    if (messageExists(store, id) == 0) return id;
  }
  return 0;
}

int getGroupMemberCount(MessageStore* store, uint32_t gid) {
  const SqlArg arg = sql_int(gid);
  return (int)sql_int64(store, "select gmc from contacts where gid=? and gmts > 0 limit 1", &arg, 1, 0, 0);
}

// The numbered parameter ?1 serves both subselects with a single binding, so two values are
// enough. When from has no row, the target's own thumbnail and path are overwritten with NULL.
int copyMessageFile(MessageStore* store, uint64_t from, uint64_t to) {
  const SqlArg args[] = {sql_mid(from), sql_mid(to)};
  return sql_run(store,
                 "update messages set thumbnail=(select thumbnail from messages where mid=?1), "
                 "filepath=(select filepath from messages where mid=?1) where mid=?2",
                 args, 2);
}

// With own uid 7, id 0x0000000700000010 gives 16; with 9 in the high half and no linked uid 9, it
// gives 0.
uint32_t own_mid(IKestro* engine, uint64_t id) {
  uint32_t high = (uint32_t)(id >> 32);
  if (high == engine->get_uid() || high == engine->get_linked_uid()) return (uint32_t)id;
  return 0;
}

uint64_t getLastMessage(MessageStore* store, const char* address, uint64_t* time_ms) {
  if (time_ms) *time_ms = 0;
  bool any = str_is_blank(address);
  sqlite3_stmt* st = store_prepare(store,
                                   any ? "select mid, ts from messages order by ts DESC limit 1"
                                       : "select mid, ts from messages where sender=? order by ts DESC limit 1",
                                   "getLastMessage");
  if (!st) return 0;
  // Only the variant with an address has a parameter to bind. SQLITE_STATIC makes SQLite use the
  // caller's string in place, so it must stay unchanged until the finalize below.
  if (!any) sqlite3_bind_text(st, 1, address, -1, SQLITE_STATIC);
  uint64_t id = 0;
  if (sqlite3_step(st) == SQLITE_ROW) {
    id = column_mid(st, 0);
    if (time_ms) *time_ms = column_u64(st, 1);
  }
  sqlite3_finalize(st);
  return id;
}
