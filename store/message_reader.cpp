// The statements of read sessions and the summary, counts and lookups by
// conversation.
#include "store/message_reader.h"

#include <sqlite3.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/records.h"
#include "runtime/binutil.h"
#include "runtime/clock.h"
#include "runtime/pool.h"
#include "runtime/strutil.h"
#include "store/bound_sql.h"
#include "store/message_query.h"
#include "store/message_rows.h"
#include "store/message_store.h"
#include "store/read_session.h"

namespace {

enum {
  READER_SQL_MAX = 1536,
  READER_VALUES_MAX = 8,   // values bound to a statement's ?s, texts included
  MSG_STATUS_MARKER = 39,  // a cleared conversation's marker row
  MSG_STATUS_CALL_MISSED = 21,
  MSG_STATUS_CALL_IN = 22,
  MSG_STATUS_CALL_OUT = 23,
  MSG_STATUS_E2E_NOTICE = 35,
};

// A statement being built: its text and the values bound to its ?s in
// order. The text holds no value, so it stays the same from call to call
// and is kept prepared (store_cached).
struct SqlBuild {
  char text[READER_SQL_MAX];
  size_t len;
  int overflow;                    // the text did not fit: the statement is not run
  SqlArg args[READER_VALUES_MAX];  // bound in order; a LIKE pattern is owned (like)
  int arg_count;
  char* like;  // "%search%", malloc'd
};

void sql_init(SqlBuild* b) { memset(b, 0, sizeof *b); }

__attribute__((format(printf, 2, 3))) void sql_add(SqlBuild* b, const char* format, ...) {
  if (b->overflow) return;
  va_list args;
  va_start(args, format);
  int n = vsnprintf(b->text + b->len, sizeof b->text - b->len, format, args);
  va_end(args);
  if (n < 0 || (size_t)n >= sizeof b->text - b->len) b->overflow = 1;
  else b->len += (size_t)n;
}

// The value of the next ? of the text.
void sql_value(SqlBuild* b, SqlArg value) {
  if (b->arg_count >= READER_VALUES_MAX) {
    b->overflow = 1;
    return;
  }
  b->args[b->arg_count++] = value;
}

void sql_add_text(SqlBuild* b, const char* text) {
  if (!text) b->overflow = 1;
  else sql_value(b, sql_text(text));
}

// A ? with the number bound to it.
void sql_number(SqlBuild* b, int64_t number) {
  sql_add(b, "?");
  sql_value(b, sql_int(number));
}

// " and message like ?" with "%search%" bound: the search keeps LIKE's
// meaning. Bodies are stored as blobs, which LIKE does not match on SQLite
// builds with SQLITE_LIKE_DOESNT_MATCH_BLOBS (Debian's): the body is read
// as text for the comparison.
void sql_add_search(SqlBuild* b, const char* search) {
  size_t len = strlen(search);
  b->like = static_cast<char*>(malloc(len + 3));
  if (!b->like) {
    b->overflow = 1;
    return;
  }
  b->like[0] = '%';
  memcpy(b->like + 1, search, len);
  memcpy(b->like + 1 + len, "%", 2);
  sql_add(b, " and cast(message as text) like ?");
  sql_add_text(b, b->like);
}

void sql_free(SqlBuild* b) {
  free(b->like);
  b->like = nullptr;
}

// The status condition of a session's flags. 0, or -1 when RS_UNREAD_ONLY or
// RS_LISTED_STATUSES select no status at all.
int add_status_list(SqlBuild* b, uint32_t flags) {
  int32_t list[4];
  int n = 0;
  const bool listed = (flags & (RS_UNREAD_ONLY | RS_LISTED_STATUSES)) != 0;
  if (listed && (flags & RS_UNREAD_ONLY)) list[n++] = MSG_STATUS_RECEIVED;
  const uint32_t call_flags[3] = {RS_STATUS_21, RS_STATUS_22, RS_STATUS_23};
  for (int i = 0; i < 3; i++)
    if (((flags & call_flags[i]) != 0) == listed) list[n++] = MSG_STATUS_CALL_MISSED + i;
  if (listed && n == 0) return -1;
  if (n == 0) return 0;
  char text[64];
  if (format_int_list(text, sizeof text, list, n) < 0) return -1;
  sql_add(b, listed ? " and status in %s" : " and status not in %s", text);
  return 0;
}

// The status condition of a count's status filter.
void add_status_filter(SqlBuild* b, int filter) {
  if (filter >= 0) {
    sql_add(b, " and status=");
    sql_number(b, filter);
  } else if (filter == COUNT_SENT)
    sql_add(b, " and (status!=%d and status!=%d)", MSG_STATUS_RECEIVED, MSG_STATUS_RECEIVED_READ);
  else if (filter == COUNT_RECEIVED)
    sql_add(b, " and (status=%d or status=%d)", MSG_STATUS_RECEIVED, MSG_STATUS_RECEIVED_READ);
  else if (filter == COUNT_FAILED) sql_add(b, " and (status>%d and (status&%d) > 0)", 128, 128);
}

// Reads with the statement built.
int read_built(MessageStore* store, ReadSessionInfo* session, int mode, SqlBuild* b, int count, INotify* listener) {
  const int rows = b->overflow ? -1
                               : read_using_args(store, session, mode, b->text, b->args, b->arg_count, count, listener);
  sql_free(b);
  return rows;
}

// The first column of the first row read as a message id; fallback without
// a row or when the statement cannot be run.
uint64_t first_id(MessageStore* store, SqlBuild* b, uint64_t fallback) {
  return b->overflow ? fallback : sql_mid_value(store, b->text, b->args, b->arg_count, fallback);
}

// The first column of the first row as a 64-bit integer, sql_int64's way.
int64_t first_int64(MessageStore* store, SqlBuild* b, int64_t default_value) {
  return b->overflow ? -1 : sql_int64(store, b->text, b->args, b->arg_count, 0, default_value);
}

// "gid=?" for a group, else "gid=0 and sender=?" for an address; 0 when
// neither was added.
int add_conversation(SqlBuild* b, uint32_t gid, const char* address) {
  if (gid) {
    sql_add(b, "gid=");
    sql_number(b, gid);
    return 1;
  }
  if (str_is_blank(address)) return 0;
  sql_add(b, "gid=0 and sender=?");
  sql_add_text(b, address);
  return 1;
}

}  // namespace

int readMessages(MessageStore* store, ReadSessionInfo* session, int count, INotify* listener) {
  if (!listener || !isOpen(store) || !session) return -1;
  deleteExpired(store);
  const bool ascending = (session->flags & RS_ASCENDING) != 0;
  if (session->flags & RS_SUMMARY) {
    if (!ascending && session->cursor_ms == 0) session->cursor_ms = engine_clock_ms() + READ_SUMMARY_AHEAD_MS;
    return readSummary(store, session, session->cursor_ms, ascending, count, listener);
  }
  if (session->upper_ms == 0) session->upper_ms = engine_clock_ms() + 1;
  SqlBuild b;
  sql_init(&b);
  // The values that change from page to page are bound: the statement of a
  // session stays prepared.
  sql_add(&b, "select " MESSAGE_ROW_COLUMNS " from messages where channel <= %d and status!=%d", READ_CHANNEL_MAX,
          MSG_STATUS_MARKER);
  if (!session->search || session->gid) {
    sql_add(&b, " and gid=");
    sql_number(&b, session->gid);
  }
  if (session->thread_id) {
    sql_add(&b, " and tid=");
    sql_number(&b, (int64_t)session->thread_id);
  }
  if (session->search) sql_add_search(&b, session->search);
  if (session->cursor_ms) {
    sql_add(&b, " and ts %c ", ascending ? '>' : '<');
    sql_number(&b, (int64_t)session->cursor_ms);
  }
  if (session->flags & RS_FILES_ONLY) sql_add(&b, " and length(filepath)>7");
  if (add_status_list(&b, session->flags) != 0) {
    sql_free(&b);
    return -1;
  }
  if (!str_is_blank(session->address)) {
    sql_add(&b, " and sender=?");
    sql_add_text(&b, session->address);
  }
  if (ascending) {
    sql_add(&b, " and ts < ");
    sql_number(&b, (int64_t)session->upper_ms);
  }
  sql_add(&b, " order by ts %s", ascending ? "ASC" : "DESC");
  if (count > 0) {
    sql_add(&b, " limit ");
    sql_number(&b, count);
  }
  return read_built(store, session, READ_MODE_SESSION, &b, count, listener);
}

int readSummary(MessageStore* store, ReadSessionInfo* session, uint64_t cursor_ms, int ascending, int count,
                INotify* listener) {
  if (!listener || !isOpen(store)) return -1;
  const uint64_t tid = session ? session->thread_id : 0;
  const bool threads = session && (session->flags & RS_THREADS);
  SqlBuild b;
  sql_init(&b);
  // Each conversation's own newest row: rows numbered per conversation (a
  // group by gid, a one-to-one conversation by its address; and by thread),
  // newest first; the first of each is taken.
  // The unread count: a group's by its id, a one-to-one conversation's by
  // its address; two subqueries, each finding its rows through the index of
  // that column (the unary + keeps the status and gid indexes, which match
  // nearly every row, out of the choice).
  const char* same_thread = tid || threads ? " and a.tid=b.tid" : "";
  sql_add(&b,
          "select mid, gid, iif(a.gid>0, (select count(1) from messages b where b.gid=a.gid and +b.status=%d%s), "
          "(select count(1) from messages b where b.sender=a.sender and +b.gid=0 and +b.status=%d%s)), type, ts, "
          "status, expiry, flag, refid, sender, message, thumbnail, filepath, 0, 0, "
          "tid, 0, 0, 0, 0, 0 from (select *, row_number() over (partition by gid, iif(gid=0, sender, '')%s order "
          "by ts desc, rowid desc) as rn from messages where channel <= %d and ts %c ",
          MSG_STATUS_RECEIVED, same_thread, MSG_STATUS_RECEIVED, same_thread, !tid && threads ? ", tid" : "",
          READ_CHANNEL_MAX, ascending ? '>' : '<');
  sql_number(&b, (int64_t)cursor_ms);
  sql_add(&b, " and (gid>0 or (status != %d and status != %d and status != %d))", MSG_STATUS_CALL_IN,
          MSG_STATUS_CALL_OUT, MSG_STATUS_E2E_NOTICE);
  if (tid) {
    sql_add(&b, " and tid=");
    sql_number(&b, (int64_t)tid);
  }
  sql_add(&b, ") a where a.rn=1 order by ts %s", ascending ? "asc" : "desc");
  if (count > 0) {
    sql_add(&b, " limit ");
    sql_number(&b, count);
  }
  return read_built(store, session, READ_MODE_SUMMARY, &b, count, listener);
}

int countMessages(MessageStore* store, const ReadSessionInfo* filter, int status_filter) {
  if (!isOpen(store) || !filter) return -1;
  SqlBuild b;
  sql_init(&b);
  sql_add(&b, "select count(1) from messages where channel < %d", READ_CHANNEL_MAX);
  if (filter->gid) {
    sql_add(&b, " and gid=");
    sql_number(&b, filter->gid);
  } else if (filter->address && filter->address[0]) {
    sql_add(&b, filter->search ? " and sender=?" : " and gid=0 and sender=?");
    sql_add_text(&b, filter->address);
  }
  if (filter->thread_id) {
    sql_add(&b, " and tid=");
    sql_number(&b, (int64_t)filter->thread_id);
  }
  if (filter->search) sql_add_search(&b, filter->search);
  add_status_filter(&b, status_filter);
  int64_t n = first_int64(store, &b, 0);
  sql_free(&b);
  return (int)n;
}

int countMessagesFor(MessageStore* store, uint64_t thread_id, const char* address, uint32_t gid, int status_filter) {
  ReadSessionInfo filter;
  memset(&filter, 0, sizeof filter);
  filter.gid = gid;
  filter.address = gid ? nullptr : const_cast<char*>(address);
  filter.thread_id = thread_id;
  return countMessages(store, &filter, status_filter);
}

uint64_t get_last_message_id(MessageStore* store, uint32_t gid, const char* address, int received_only) {
  SqlBuild b;
  sql_init(&b);
  sql_add(&b, "select mid from messages where ");
  if (received_only) sql_add(&b, "(status=%d or status=%d) and ", MSG_STATUS_RECEIVED_READ, MSG_STATUS_RECEIVED);
  if (!add_conversation(&b, gid, address)) return 0;
  sql_add(&b, " order by ts desc limit 1");
  return first_id(store, &b, 0);
}

uint64_t getBoundaryMessage(MessageStore* store, uint32_t gid, const char* address, int newest, uint64_t* id) {
  SqlBuild b;
  sql_init(&b);
  sql_add(&b, "select %s(ts) from messages", newest ? "max" : "min");
  size_t bare = b.len;
  sql_add(&b, " where ");
  if (!add_conversation(&b, gid, address)) b.text[b.len = bare] = 0;
  int64_t ms = first_int64(store, &b, -1);
  if (ms < 0) return 0;
  sql_init(&b);
  sql_add(&b, "select mid from messages where ts=");
  sql_number(&b, ms);
  sql_add(&b, " and ");
  if (add_conversation(&b, gid, address)) {
    sql_add(&b, " limit 1");
    *id = first_id(store, &b, 0);
  } else {
    *id = 0;
  }
  sql_free(&b);
  return (uint64_t)ms;
}
