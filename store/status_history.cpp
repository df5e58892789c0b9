// Status history and deletion of stored messages.
#include "store/status_history.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "engine/interfaces.h"
#include "engine/records.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/strutil.h"
#include "store/message_query.h"
#include "store/message_reader.h"
#include "store/message_rows.h"
#include "store/message_store.h"

namespace {

enum { HISTORY_SQL_MAX = 768 };

// Statuses that are not a conversation's messages when a clear places its
// marker: call logs and end-to-end notices.
enum : int32_t {
  STATUS_CALL_IN = 22,
  STATUS_CALL_OUT = 23,
  STATUS_E2E_NOTICE = 35,
};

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

// The time clearMessages measures from: the newest (kind CLEAR_TO_BOTTOM:
// oldest) message time of all conversations, or with CLEAR_KEEP_PLACE of the
// conversation (0 when it has none); -1 when it cannot be read.
int64_t clear_base_time(MessageStore* store, const char* address, uint32_t gid, uint64_t kind) {
  char sql[HISTORY_SQL_MAX];
  int n = snprintf(sql, sizeof sql,
                   "select %s(ts) from messages where channel <= %d and status != %d and status != %d and status != %d",
                   kind == CLEAR_TO_BOTTOM ? "min" : "max", (int)READ_CHANNEL_MAX, (int)STATUS_CALL_IN,
                   (int)STATUS_CALL_OUT, (int)STATUS_E2E_NOTICE);
  if (kind != CLEAR_KEEP_PLACE) return getInt64Value(store, sql, 0, -1);
  if (gid) {
    snprintf(sql + n, sizeof sql - (size_t)n, " and gid=%u", gid);
    return getInt64Value(store, sql, 0, -1);
  }
  snprintf(sql + n, sizeof sql - (size_t)n, " and sender=? and gid=0");
  Blob sender = {0, (uint32_t)strlen(address), (uint8_t*)address};
  return get_int64_bound(store, sql, &sender, 1, 0, -1);
}

// The marker time of a clear of the given mode measured from base.
uint64_t clear_marker_time(uint64_t mode, uint64_t kind, uint64_t base) {
  if (mode > CLEAR_TO_BOTTOM) {
    const uint64_t now = engine_clock_ms();
    uint64_t at = mode < base ? base : mode;
    return at > now ? now : at;
  }
  if (kind == CLEAR_TO_TOP) return base + 1;
  if (kind == CLEAR_TO_BOTTOM) return base - 1;
  return base;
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
             ",0) on conflict do update set dts=excluded.dts where ifnull(dts, 0) <= 0",
             id, uid, time_ms);
  else
    snprintf(sql, sizeof sql,
             "insert into mstatus (id, uid, rts) VALUES (%u,%u,%" PRIu64
             ") on conflict do update set rts=excluded.rts where ifnull(rts, 0) <= 0",
             id, uid, time_ms);
  const int changed = executeSQL(store, sql);
  if (gid == 0) return 0;  // the row's status is the record
  if (changed < 0) return STATUS_HISTORY_UNWRITTEN;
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
  if (values[0] >= members) return 0;
  return changed > 0 ? 1 : STATUS_HISTORY_REPEAT;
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

int read_status_history(MessageStore* store, uint32_t id, INotify* listener) {
  char sql[HISTORY_SQL_MAX];
  snprintf(sql, sizeof sql,
           "select address, dts, rts from mstatus inner join contacts on contacts.uid=mstatus.uid where id=%u", id);
  sqlite3_stmt* st = store_prepare(store, sql, "read_status_history");
  if (!st) return -1;
  int count = 0;
  int changed = 0;
  while (store_step(store, st, &changed) == SQLITE_ROW) {
    const char* address = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    listener->on_status_history(id, address, (uint64_t)sqlite3_column_int64(st, 1),
                                (uint64_t)sqlite3_column_int64(st, 2));
    count++;
  }
  sqlite3_finalize(st);
  listener->on_status_history(id, nullptr, 0, 0);
  return count;
}

uint64_t getStatusTime(MessageStore* store, uint32_t id, const char* address, int read) {
  char sql[HISTORY_SQL_MAX];
  snprintf(sql, sizeof sql,
           "select m.%s from mstatus m inner join contacts c on c.uid=m.uid where m.id=%u and c.address=?",
           read ? "rts" : "dts", id);
  Blob member = {0, (uint32_t)strlen(address), (uint8_t*)address};
  int64_t ms = get_int64_bound(store, sql, &member, 1, 0, 0);
  if (ms == 0 && read) {
    // Only this member's read of the later message counts: in a group
    // another member's read says nothing of this one's.
    snprintf(sql, sizeof sql,
             "select m.rts from messages m1 inner join messages m2 on m1.gid=m2.gid and m1.sender=m2.sender and "
             "m2.channel=0 and m2.ts >= m1.ts inner join mstatus m on m2.mid=m.id and m.rts > 0 inner join contacts "
             "c on c.uid=m.uid and c.address=? where m1.mid=%u order by m2.ts asc limit 1",
             id);
    ms = get_int64_bound(store, sql, &member, 1, 0, 0);
  }
  return ms > 0 ? (uint64_t)ms : 0;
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

int clearMessages(MessageStore* store, const char* address, uint32_t gid, uint64_t mode) {
  const bool by_address = !str_is_blank(address);
  if (!by_address && gid == 0) return -1;
  if (!isOpen(store)) return -1;
  const uint64_t kind = mode < CLEAR_TO_BOTTOM ? mode : CLEAR_TO_BOTTOM;
  const int64_t base = clear_base_time(store, address, gid, kind);
  deleteMessages(store, -1, -1, address, gid, -1, 0);
  if (base < 0) return 0;
  MessageParams marker;
  memset(&marker, 0, sizeof marker);
  marker.id = newUniqueMid(store);
  marker.status = MSG_STATUS_CLEARED;
  marker.groupid = gid;
  marker.when = clear_marker_time(mode, kind, (uint64_t)base);
  saveMessage(store, &marker, by_address ? address : "", " ", 1);
  return 0;
}
