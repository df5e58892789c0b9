// Flag and status statements of table messages.
#include "store/message_status.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/records.h"
#include "runtime/clock.h"
#include "runtime/pool.h"
#include "runtime/strutil.h"
#include "store/message_store.h"

namespace {

enum { STATUS_SQL_MAX = 640 };

Blob text_blob(const char* text) { return Blob{0, (uint32_t)strlen(text), (uint8_t*)text}; }

// The rts clause of a status: the report time + the age column's seconds
// when that is positive and earlier than the stored rts (or none is set).
int retention_clause(char* buf, size_t size, const char* column, uint64_t base, uint64_t report_ms) {
  return snprintf(buf, size, "rts=iif(%s > 0 and (rts=0 or rts > (%" PRIu64 "+%s*1000)), %" PRIu64 "+%s*1000, rts)",
                  column, base, column, report_ms, column);
}

int mark_read_up_to(MessageStore* store, uint64_t id, const char* peer, uint32_t gid, uint64_t report_ms) {
  char sql[STATUS_SQL_MAX];
  int64_t row[1] = {0};
  snprintf(sql, sizeof sql, "select ts from messages where mid=%" PRIu64, id);
  uint64_t until = getIntValues(store, sql, row, 1) == 1 ? (uint64_t)row[0] : report_ms;
  char rts[STATUS_SQL_MAX / 2];
  retention_clause(rts, sizeof rts, "agerd", report_ms, report_ms);
  int n = snprintf(sql, sizeof sql, "update messages set status=%d, %s where status < %d and status != %d and ",
                   (int)MSG_STATUS_READ, rts, (int)MSG_STATUS_READ, (int)MSG_STATUS_PENDING);
  if (gid) {
    snprintf(sql + n, sizeof sql - (size_t)n, "gid=%u and ts <= %" PRIu64, gid, until);
    return executeSQL(store, sql);
  }
  snprintf(sql + n, sizeof sql - (size_t)n, "sender=? and gid=0 and ts <= %" PRIu64, until);
  Blob address = text_blob(peer ? peer : "");
  return execute_bound(store, sql, &address, 1);
}

}  // namespace

int setMessageFlags(MessageStore* store, uint64_t id, uint64_t set, uint64_t clear) {
  if (id == 0) return -1;
  char sql[STATUS_SQL_MAX];
  snprintf(sql, sizeof sql, "update messages set flag=(flag|%" PRIu64 ")&~%" PRIu64 " where mid=%" PRIu64, set, clear,
           id);
  return executeSQL(store, sql);
}

int resetFailedStatus(MessageStore* store, uint64_t id) {
  char sql[STATUS_SQL_MAX];
  snprintf(sql, sizeof sql,
           "update messages set status=%d where mid=%" PRIu64 " and (status&0x80)=0x80 and status!=%d and status!=%d",
           (int)MSG_STATUS_PENDING, id, (int)MSG_STATUS_FORCED_B, (int)MSG_STATUS_NOT_MEMBER);
  return executeSQL(store, sql);
}

int set_message_status_forced(MessageStore* store, uint64_t id, int status, const char* peer) {
  char sql[STATUS_SQL_MAX];
  bool named = !str_is_blank(peer);
  snprintf(sql, sizeof sql, "update messages set status=%d where mid='%" PRIu64 "'%s", status, id,
           named ? " and sender=?" : "");
  if (!named) return executeSQL(store, sql);
  Blob address = text_blob(peer);
  return execute_bound(store, sql, &address, 1);
}

int replaceStatus(MessageStore* store, int old_status, int new_status) {
  char sql[STATUS_SQL_MAX];
  snprintf(sql, sizeof sql, "update messages set status=%d where status=%d", new_status, old_status);
  return executeSQL(store, sql);
}

int resend_rows(MessageStore* store, const char* peer, uint64_t id, int limit, uint64_t* ids) {
  if (!isOpen(store)) return -1;
  Blob address = text_blob(peer ? peer : "");
  char sql[STATUS_SQL_MAX];
  snprintf(sql, sizeof sql, "select ts from messages where mid=%" PRIu64 " and sender=? and gid=0", id);
  int64_t start = get_int64_bound(store, sql, &address, 1, 0, 0);
  if (start == 0)
    start = get_int64_bound(store, "select max(ts) from messages where sender=? and gid=0", &address, 1, 0, 0);
  if (start <= 0) return start < 0 ? -1 : 0;
  snprintf(sql, sizeof sql,
           "select mid from messages where ts >= %" PRId64 " and (status=%d or status=%d) and gid=0 and sender=? "
           "order by ts limit %d",
           start, (int)MSG_STATUS_SENT, (int)MSG_STATUS_DELIVERED, limit);
  sqlite3_stmt* st = store_prepare(store, sql, "resend_rows");
  if (!st) return -1;
  sqlite3_bind_text(st, 1, peer ? peer : "", -1, SQLITE_STATIC);
  int count = 0;
  while (count < limit && sqlite3_step(st) == SQLITE_ROW) ids[count++] = (uint64_t)sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return count;
}

int set_rows_pending(MessageStore* store, const uint64_t* ids, int count) {
  if (!isOpen(store)) return -1;
  std::string list;
  for (int i = 0; i < count; i++) list += (i ? "," : "") + std::to_string(ids[i]);
  if (list.empty()) return 0;
  if (executeSQL(store, ("delete from mstatus where id in (" + list + ")").c_str()) < 0) return -1;
  char head[STATUS_SQL_MAX];
  snprintf(head, sizeof head, "update messages set status=%d where mid in (", (int)MSG_STATUS_PENDING);
  return executeSQL(store, (head + list + ")").c_str());
}

int set_status_pending_all_forced(MessageStore* store, const char* peer, uint64_t id, int limit) {
  if (limit <= 0) return 0;
  std::vector<uint64_t> ids((size_t)limit);
  const int count = resend_rows(store, peer, id, limit, ids.data());
  return count <= 0 ? count : set_rows_pending(store, ids.data(), count);
}

uint64_t lastSentGroupMessage(MessageStore* store, uint32_t gid, uint64_t time_ms) {
  char sql[STATUS_SQL_MAX];
  snprintf(sql, sizeof sql,
           "select mid from messages where gid=%u and cast(mid as integer) < 4294967296 and (status=%d or status=%d) "
           "and channel=0 and ts <= %" PRIu64 " order by ts desc limit 1",
           gid, (int)MSG_STATUS_DELIVERED, (int)MSG_STATUS_SENT, time_ms);
  int64_t id = getInt64Value(store, sql, 0, 0);
  return id > 0 ? (uint64_t)id : 0;
}

int set_group_sent_count(MessageStore* store, uint32_t gid, uint64_t id, uint32_t count, uint64_t time_ms) {
  char sql[STATUS_SQL_MAX];
  int64_t ts[1] = {0};
  snprintf(sql, sizeof sql, "select ts from messages where mid=%" PRIu64, id);
  if (getIntValues(store, sql, ts, 1) == 1) {
    time_ms = (uint64_t)ts[0];
    snprintf(sql, sizeof sql, "update messages set gmc=%u where mid=%" PRIu64, count, id);
    executeSQL(store, sql);
  }
  snprintf(sql, sizeof sql, "update contacts set gmc=%u, gmts=%" PRIu64 " where gid=%u", count, time_ms - 1000, gid);
  return executeSQL(store, sql);
}

int updateMessageStatus(MessageStore* store, uint64_t id, int status, const char* peer, uint32_t gid,
                        uint64_t report_ms) {
  if (!isOpen(store)) return -1;
  if (report_ms == 0) report_ms = engine_clock_ms();
  if (status == MSG_STATUS_READ) return mark_read_up_to(store, id, peer, gid, report_ms);
  char sql[STATUS_SQL_MAX];
  if (status & MSG_STATUS_FAILED_BIT) {
    snprintf(sql, sizeof sql,
             "update messages set status=%d where (status != %d and status != %d and status != %d) and mid='%" PRIu64
             "'",
             status, (int)MSG_STATUS_READ, (int)MSG_STATUS_DELIVERED, status, id);
    return executeSQL(store, sql);
  }
  const char* column = status == MSG_STATUS_SENT ? "ages" : "ager";
  uint64_t base = status == MSG_STATUS_SENT ? 0 : report_ms;
  char rts[STATUS_SQL_MAX / 2];
  retention_clause(rts, sizeof rts, column, base, report_ms);
  snprintf(sql, sizeof sql,
           "update messages set status=%d, %s where (status <%d or (status&%d)>0) and mid='%" PRIu64 "'", status, rts,
           status, (int)MSG_STATUS_FAILED_BIT, id);
  return executeSQL(store, sql);
}
