// Status history and deletion of stored messages.
#include "store/status_history.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "engine/records.h"
#include "runtime/log.h"
#include "runtime/strutil.h"
#include "store/message_query.h"
#include "store/message_rows.h"
#include "store/message_store.h"

namespace {

enum { HISTORY_SQL_MAX = 768 };

// The member count that applies to message id: recorded with the group no
// later than the message, else with the newest earlier message of the
// group, else the group's current count.
int member_count(MessageStore* store, uint32_t gid, uint32_t id, int64_t recorded, int64_t message_ts) {
  if (recorded >= 1) return (int)recorded;
  int count = (int)recorded;
  if (message_ts > 0) {
    char sql[HISTORY_SQL_MAX];
    snprintf(sql, sizeof sql,
             "select m2.gmc from messages m1, messages m2 where m1.mid=%u and m1.gid > 0 and m2.gid=m1.gid and m2.ts "
             "<= m1.ts and m2.rowid <= m1.rowid and m2.gmc > 0 order by m2.ts desc limit 1",
             id);
    count = getIntValue(store, sql, 0, 0);
  }
  return count >= 1 ? count : getGroupMemberCount(store, gid);
}

}  // namespace

int add_status_history(MessageStore* store, uint32_t gid, uint32_t id, uint32_t uid, int status, uint64_t time_ms) {
  if (status != MSG_STATUS_DELIVERED && status != MSG_STATUS_READ) return 0;
  if (!isOpen(store)) return -1;
  store_note_change(store);
  char sql[HISTORY_SQL_MAX];
  if (status == MSG_STATUS_DELIVERED)
    snprintf(sql, sizeof sql,
             "insert into mstatus (id, uid, dts,rts) VALUES (%u,%u,%" PRIu64
             ",0) on conflict do update set dts=iif(dts >0,dts,excluded.dts),rts=rts",
             id, uid, time_ms);
  else
    snprintf(sql, sizeof sql,
             "insert into mstatus (id, uid, rts) VALUES (%u,%u,%" PRIu64
             ") on conflict do update set rts=iif(rts >0,rts,excluded.rts),dts=dts",
             id, uid, time_ms);
  int changed = executeSQL(store, sql);
  if (gid == 0) return 0;
  if (changed <= 0) return -1;
  const char* column = status == MSG_STATUS_DELIVERED ? "dts" : "rts";
  snprintf(sql, sizeof sql,
           "select s.cc, ifnull(m.ts, 0), ifnull(c.gid, 0), ifnull(c.gmc, 0), ifnull(c.gmts, 0) from (select id, "
           "count(id) cc from mstatus m where id=%u and %s > 0 and uid > 0 group by id) s left join messages m on "
           "s.id=m.mid and m.gid > 0 left join contacts c on m.gid=c.gid and c.gmts > 0 and c.gmts <= m.ts",
           id, column);
  int64_t values[5] = {-1, -1, -1, -1, -1};
  getIntValues(store, sql, values, 5);
  if (values[0] <= 0) return -1;
  int members = member_count(store, gid, id, values[3], values[1]);
  if (members < 1) return -1;
  return values[0] < members ? 1 : 0;
}

uint32_t add_older_status_history(MessageStore* store, uint32_t gid, uint32_t id, uint32_t uid, int status,
                                  uint64_t time_ms) {
  char sql[HISTORY_SQL_MAX];
  snprintf(sql, sizeof sql,
           "select m2.mid from messages m1, messages m2 left join mstatus s on s.id=m2.mid and s.uid=%u and s.%s > 0 "
           "where m1.mid=%u and m1.gid > 0 and m2.gid=m1.gid and m2.ts <= m1.ts and m2.ts > m1.ts-(3600*24*%d*1000) "
           "and m2.rowid < m1.rowid and m2.status < %d and s.id is null order by m2.ts desc limit %d",
           uid, status == MSG_STATUS_DELIVERED ? "dts" : "rts", id, (int)STATUS_OLDER_DAYS, status,
           (int)STATUS_OLDER_ROWS);
  sqlite3_stmt* st = store_prepare(store, sql, "add_older_status_history");
  if (!st) return 0;
  // The ids are taken first: recording them changes the table the query reads.
  uint32_t older[STATUS_OLDER_ROWS];
  int count = 0;
  while (count < STATUS_OLDER_ROWS && sqlite3_step(st) == SQLITE_ROW)
    older[count++] = (uint32_t)sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  for (int i = 0; i < count; i++)
    if (add_status_history(store, gid, older[i], uid, status, time_ms) == 0) return older[i];
  return 0;
}

int deleteStatusHistory(MessageStore* store, uint32_t id) {
  char sql[HISTORY_SQL_MAX];
  snprintf(sql, sizeof sql, "delete from mstatus where id=%u", id);
  return executeSQL(store, sql);
}

int deleteOrphanStatus(MessageStore* store) {
  if (!isOpen(store)) return -1;
  if (store->orphans_cleaned) return 1;
  store->orphans_cleaned = 1;
  return executeSQL(store,
                    "delete from mstatus where id in (select s.id from mstatus s left join messages m on s.id=m.mid "
                    "where m.mid is null)");
}

int deleteMessage(MessageStore* store, uint64_t id, int blank) {
  char sql[HISTORY_SQL_MAX];
  if (blank)
    snprintf(sql, sizeof sql,
             "update messages set flag=(flag|%" PRIu64 ")&~%" PRIu64
             ", thumbnail=' ', filepath='',  message=' - ' where mid=%" PRIu64,
             (uint64_t)MSG_FLAG_BLANKED, (uint64_t)MSG_FLAG_RICH, id);
  else snprintf(sql, sizeof sql, "delete from messages where mid='%" PRIu64 "'", id);
  int changed = executeSQL(store, sql);
  if (changed > 0) {
    deleteStatusHistory(store, (uint32_t)id);
    deleteOrphanStatus(store);
  }
  return changed;
}

int deleteSystemMessages(MessageStore* store) {
  char sql[96];
  snprintf(sql, sizeof sql, "delete from messages where channel in (%d, %d) and status >= %d", (int)CHANNEL_RECEIPT,
           (int)CHANNEL_CONTROL, (int)MSG_STATUS_SENT);
  return executeSQL(store, sql);
}

int deleteMessages(MessageStore* store, int channel, int type, const char* address, uint32_t gid, int status,
                   uint64_t up_to_ms) {
  char sql[HISTORY_SQL_MAX];
  const bool by_address = !str_is_blank(address);
  int n = snprintf(sql, sizeof sql, "delete from messages where ");
  const int head = n;
  if (by_address) n += snprintf(sql + n, sizeof sql - (size_t)n, "sender=? and gid=%u", gid);
  else if (gid) n += snprintf(sql + n, sizeof sql - (size_t)n, "gid=%u", gid);
  const char* sep = n > head ? " AND " : "";
  if (channel >= 0) n += snprintf(sql + n, sizeof sql - (size_t)n, "%schannel=%d", sep, channel);
  sep = n > head ? " AND " : "";
  if (type >= 0) n += snprintf(sql + n, sizeof sql - (size_t)n, "%stype=%d", sep, type);
  sep = n > head ? " AND " : "";
  if (status >= 0) n += snprintf(sql + n, sizeof sql - (size_t)n, "%sstatus=%d", sep, status);
  sep = n > head ? " AND " : "";
  if (up_to_ms) n += snprintf(sql + n, sizeof sql - (size_t)n, "%sts<=%" PRIu64, sep, up_to_ms);
  if (n == head) return 0;
  Blob bound = {0, by_address ? (uint32_t)strlen(address) : 0, (uint8_t*)address};
  int changed = by_address ? execute_bound(store, sql, &bound, 1) : executeSQL(store, sql);
  if (gid && !up_to_ms) deleteOrphanGroups(store, gid);
  deleteOrphanStatus(store);
  return changed;
}
