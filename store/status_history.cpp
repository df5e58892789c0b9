// Status history and deletion of stored messages.
#include "store/status_history.h"

#include <cstring>
#include <string>

#include "engine/interfaces.h"
#include "engine/records.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/strutil.h"
#include "store/bound_sql.h"
#include "store/message_query.h"
#include "store/message_reader.h"
#include "store/message_rows.h"
#include "store/message_store.h"

namespace {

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
  // recorded is 0 when add_status_history found no group row at least as old as the message.
  if (recorded >= 1) return (int)recorded;
  int count = (int)recorded;
  // A time of 0 means the message itself is not stored, so there is no row to search back from.
  if (message_ts > 0) {
    const SqlArg arg = sql_mid(id);
    // m2 may be the message's own row, since time and rowid both allow equality; its own count, if
    // set, is thus considered too.
    count = (int)sql_int64(store,
                           "select m2.gmc from messages m1, messages m2 where m1.mid=? and m1.gid > 0 and "
                           "m2.gid=m1.gid and m2.ts <= m1.ts and m2.rowid <= m1.rowid and m2.gmc > 0 order by m2.ts "
                           "desc limit 1",
                           &arg, 1, 0, 0);
  }
  return count >= 1 ? count : getGroupMemberCount(store, gid);
}

// The time clearMessages measures from: the newest (kind CLEAR_TO_BOTTOM:
// oldest) message time of all conversations, or with CLEAR_KEEP_PLACE of the
// conversation (0 when it has none); -1 when it cannot be read.
int64_t clear_base_time(MessageStore* store, const char* address, uint32_t gid, uint64_t kind) {
#define CLEAR_BASE(fn) \
  "select " fn "(ts) from messages where channel <= ? and status != ? and status != ? and status != ?"
  // The values follow the placeholders. The fifth, the conversation, is passed for
  // CLEAR_KEEP_PLACE alone; a non-zero gid takes precedence over the address.
  const SqlArg args[] = {sql_int(READ_CHANNEL_MAX), sql_int(STATUS_CALL_IN), sql_int(STATUS_CALL_OUT),
                         sql_int(STATUS_E2E_NOTICE), gid ? sql_int(gid) : sql_text(address)};
  const char* sql = kind == CLEAR_TO_BOTTOM ? CLEAR_BASE("min") : CLEAR_BASE("max");
  if (kind == CLEAR_KEEP_PLACE)
    sql = gid ? CLEAR_BASE("max") " and gid=?" : CLEAR_BASE("max") " and sender=? and gid=0";
  return sql_int64(store, sql, args, kind == CLEAR_KEEP_PLACE ? 5 : 4, 0, -1);
#undef CLEAR_BASE
}

// One condition of deleteMessages: its text and its value.
struct ConditionPart {
  // Decides whether the condition and its value are both used, which keeps placeholders and
  // arguments in step.
  bool given;
  const char* condition;
  SqlArg value;
};

// The marker time of a clear of the given mode measured from base.
uint64_t clear_marker_time(uint64_t mode, uint64_t kind, uint64_t base) {
  if (mode > CLEAR_TO_BOTTOM) {
    const uint64_t now = engine_clock_ms();
    // With base 1000 and now 5000, mode 500 gives 1000, 3000 stays 3000 and 9000 gives 5000. The
    // limit to now is applied last, so it also wins over a base that lies in the future.
    uint64_t at = mode < base ? base : mode;
    return at > now ? now : at;
  }
  if (kind == CLEAR_TO_TOP) return base + 1;
  if (kind == CLEAR_TO_BOTTOM) return base - 1;
  return base;
}

}  // namespace

// Writes the member's time first, then counts the members that have one and compares that with the
// group's size. The row just written is therefore part of the count, and the last member's report
// is the one that yields 0.
int add_status_history(MessageStore* store, uint32_t gid, uint32_t id, uint32_t uid, int status, uint64_t time_ms) {
  if (status != MSG_STATUS_DELIVERED && status != MSG_STATUS_READ) return 0;
  if (!isOpen(store)) return -1;
  store_note_change(store);
  const bool delivered = status == MSG_STATUS_DELIVERED;
  const SqlArg args[] = {sql_int(id), sql_int(uid), sql_int((int64_t)time_ms)};
  // The where clause of the upsert lets a time be filled in while it is missing or 0, but not
  // replaced. A changed count of 0 thus means this member had already been recorded.
  const int changed = sql_run(store,
                              delivered ? "insert into mstatus (id, uid, dts,rts) VALUES (?,?,?,0) on conflict do "
                                          "update set dts=excluded.dts where ifnull(dts, 0) <= 0"
                                        : "insert into mstatus (id, uid, rts) VALUES (?,?,?) on conflict do update "
                                          "set rts=excluded.rts where ifnull(rts, 0) <= 0",
                              args, 3);
  if (gid == 0) return 0;  // the row's status is the record
  if (changed < 0) return STATUS_HISTORY_UNWRITTEN;
#define MEMBER_COUNTS(column)                                                                                     \
  "select s.cc, ifnull(m.ts, 0), ifnull(c.gid, 0), ifnull(c.gmc, 0), ifnull(c.gmts, 0) from (select id, "         \
  "count(id) cc from mstatus m where id=? and " column " > 0 and uid > 0 group by id) s left join messages m on " \
  "s.id=m.mid and m.gid > 0 left join contacts c on m.gid=c.gid and c.gmts > 0 and c.gmts <= m.ts"
  // The slots are the members counted, the message time, then the group's id, member count and the
  // time of that count. Starting at -1 makes a query that fills nothing end in the -1 return
  // below.
  int64_t values[5] = {-1, -1, -1, -1, -1};
  // Of args just the first, the id, is passed, as the query has a single placeholder.
  sql_ints(store, delivered ? MEMBER_COUNTS("dts") : MEMBER_COUNTS("rts"), args, 1, values, 5);
#undef MEMBER_COUNTS
  if (values[0] <= 0) return -1;
  int members = member_count(store, gid, id, values[3], values[1]);
  if (members < 1) return -1;
  // Tested before the repeat case, so a repeated report still gives 0 once everyone is counted. In
  // a group of 5, the fourth member's first report gives 1, the same report again gives 2, and the
  // fifth member's gives 0.
  if (values[0] >= members) return 0;
  return changed > 0 ? 1 : STATUS_HISTORY_REPEAT;
}

uint32_t add_older_status_history(MessageStore* store, uint32_t gid, uint32_t id, uint32_t uid, int status,
                                  uint64_t time_ms) {
#define OLDER_ROWS(column)                                                                                      \
  "select m2.mid from messages m1, messages m2 left join mstatus s on s.id=m2.mid and s.uid=? and s." column    \
  " > 0 where m1.mid=? and m1.gid > 0 and m2.gid=m1.gid and m2.ts <= m1.ts and m2.ts > m1.ts-(3600*24*?*1000) " \
  "and m2.rowid < m1.rowid and m2.status < ? and s.id is null order by m2.ts desc limit ?"
  // The order follows the placeholders: member, message, days, status, row limit. The window of 7
  // days comes to 604,800,000 ms before the message. The left join with "s.id is null" keeps the
  // messages that have no time for this member yet.
  const SqlArg args[] = {sql_int(uid), sql_mid(id), sql_int(STATUS_OLDER_DAYS), sql_int(status),
                         sql_int(STATUS_OLDER_ROWS)};
  sqlite3_stmt* st = sql_cached(store, status == MSG_STATUS_DELIVERED ? OLDER_ROWS("dts") : OLDER_ROWS("rts"), args, 5,
                                "add_older_status_history");
#undef OLDER_ROWS
  if (!st) return 0;
  // The ids are taken first: recording them changes the table the query reads.
  uint32_t older[STATUS_OLDER_ROWS];
  int count = 0;
  int changed = 0;
  // The count check keeps the array in bounds, matching the limit bound into the query.
  while (count < STATUS_OLDER_ROWS && store_step(store, st, &changed) == SQLITE_ROW)
    older[count++] = (uint32_t)sql_column_mid(st, 0);
  // The cached statement is handed back, not finalized, and before the writes below start.
  store_give_back(store, st);
  // Goes from newest to oldest and stops at the first message all members have reached; ids after
  // that one are not recorded by this call.
  for (int i = 0; i < count; i++)
    if (add_status_history(store, gid, older[i], uid, status, time_ms) == 0) return older[i];
  return 0;
}

int read_status_history(MessageStore* store, uint32_t id, INotify* listener) {
  const SqlArg arg = sql_int(id);
  // The inner join drops entries whose uid has no contact, so they are neither reported nor
  // counted.
  sqlite3_stmt* st = sql_prepare(
      store, "select address, dts, rts from mstatus inner join contacts on contacts.uid=mstatus.uid where id=?", &arg,
      1, "read_status_history");
  if (!st) return -1;
  int count = 0;
  int changed = 0;
  while (store_step(store, st, &changed) == SQLITE_ROW) {
    const char* address = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    // address points into the statement's current row and is valid during this call; a listener
    // that keeps it must copy it. A NULL time arrives as 0.
    listener->on_status_history(id, address, (uint64_t)sqlite3_column_int64(st, 1),
                                (uint64_t)sqlite3_column_int64(st, 2));
    count++;
  }
  sqlite3_finalize(st);
  // Sent even when there were no rows, but not after the -1 return above, so a caller waiting for
  // the end mark must check for -1.
  listener->on_status_history(id, nullptr, 0, 0);
  return count;
}

uint64_t getStatusTime(MessageStore* store, uint32_t id, const char* address, int read) {
#define STATUS_TIME(column) \
  "select m." column " from mstatus m inner join contacts c on c.uid=m.uid where m.id=? and c.address=?"
  const SqlArg args[] = {sql_int(id), sql_text(address)};
  int64_t ms = sql_int64(store, read ? STATUS_TIME("rts") : STATUS_TIME("dts"), args, 2, 0, 0);
#undef STATUS_TIME
  // Just reads are inferred from later messages; a missing delivery time stays 0.
  if (ms == 0 && read) {
    // Only this member's read of the later message counts: in a group
    // another member's read says nothing of this one's.
    const SqlArg later[] = {sql_text(address), sql_mid(id)};
    // Matching gid and sender keeps the search within one conversation, also for one-to-one rows,
    // where gid is 0. The earliest later message wins: for a message at 100, with later ones at
    // 200 and 300 read at 250 and 350, the result is 250. The address is bound first because its
    // join comes before the where.
    ms = sql_int64(store,
                   "select m.rts from messages m1 inner join messages m2 on m1.gid=m2.gid and m1.sender=m2.sender and "
                   "m2.channel=0 and m2.ts >= m1.ts inner join mstatus m on m2.mid=m.id and m.rts > 0 inner join "
                   "contacts c on c.uid=m.uid and c.address=? where m1.mid=? order by m2.ts asc limit 1",
                   later, 2, 0, 0);
  }
  return ms > 0 ? (uint64_t)ms : 0;
}

int deleteStatusHistory(MessageStore* store, uint32_t id) {
  const SqlArg arg = sql_int(id);
  return sql_run(store, "delete from mstatus where id=?", &arg, 1);
}

int deleteOrphanStatus(MessageStore* store) {
  if (!isOpen(store)) return -1;
  if (store->orphans_cleaned) return 1;
  // Set before the statement runs, so the sweep is tried once per store whatever its outcome.
  store->orphans_cleaned = 1;
  return executeSQL(store,
                    "delete from mstatus where id in (select s.id from mstatus s left join messages m on s.id=m.mid "
                    "where m.mid is null)");
}

int deleteMessage(MessageStore* store, uint64_t id, int blank) {
  // The numbered placeholders of the blanking update tie each value to its place here: ?1 the id,
  // ?2 the bit to set, ?3 the bit to clear. The plain delete takes the id alone.
  const SqlArg args[] = {sql_mid(id), sql_int((int64_t)MSG_FLAG_BLANKED), sql_int((int64_t)MSG_FLAG_RICH)};
  int changed = blank ? sql_run(store,
                                "update messages set flag=(flag|?2)&~?3, thumbnail=' ', filepath='',  message=' - ' "
                                "where mid=?1",
                                args, 3)
                      : sql_run(store, "delete from messages where mid=?", args, 1);
  if (changed > 0) {
    // Needed for a blanked message above all: its row stays, so the orphan sweep would not remove
    // its history. The cast gives the low 32 bits that mstatus uses as id.
    deleteStatusHistory(store, (uint32_t)id);
    deleteOrphanStatus(store);
  }
  return changed;
}

int deleteSystemMessages(MessageStore* store) {
  // The status bound leaves receipts and control messages that are still unsent in place.
  const SqlArg args[] = {sql_int(CHANNEL_RECEIPT), sql_int(CHANNEL_CONTROL), sql_int(MSG_STATUS_SENT)};
  return sql_run(store, "delete from messages where channel in (?, ?) and status >= ?", args, 3);
}

int deleteMessages(MessageStore* store, int channel, int type, const char* address, uint32_t gid, int status,
                   uint64_t up_to_ms) {
  const bool by_address = !str_is_blank(address);
  // With an address, gid is compared even when it is 0; otherwise deleting a one-to-one
  // conversation would also take that sender's group messages. For channel, type and status a
  // negative number means no condition, as 0 is a real value.
  const ConditionPart parts[] = {
      {by_address, "sender=?", sql_text(address)},   {by_address || gid, "gid=?", sql_int(gid)},
      {channel >= 0, "channel=?", sql_int(channel)}, {type >= 0, "type=?", sql_int(type)},
      {status >= 0, "status=?", sql_int(status)},    {up_to_ms != 0, "ts<=?", sql_int((int64_t)up_to_ms)},
  };
  std::string sql = "delete from messages where ";
  // One slot for each entry of parts; the two must grow together.
  SqlArg args[6];
  int32_t count = 0;
  for (const ConditionPart& part : parts) {
    if (!part.given) continue;
    if (count) sql += " AND ";
    sql += part.condition;
    // For address "a", gid 0 and status 3 the text becomes "sender=? AND gid=? AND status=?" with
    // three values in that order.
    args[count++] = part.value;
  }
  // Without this check the statement would end after "where".
  if (count == 0) return 0;
  int changed = sql_run(store, sql.c_str(), args, count);
  // Skipped when a time limit is given, since such a delete is meant to leave the conversation in
  // place.
  if (gid && !up_to_ms) deleteOrphanGroups(store, gid);
  deleteOrphanStatus(store);
  return changed;
}

int clearMessages(MessageStore* store, const char* address, uint32_t gid, uint64_t mode) {
  const bool by_address = !str_is_blank(address);
  if (!by_address && gid == 0) return -1;
  if (!isOpen(store)) return -1;
  // Larger modes are times and share the CLEAR_TO_BOTTOM kind, so their base is the oldest message
  // time.
  const uint64_t kind = mode < CLEAR_TO_BOTTOM ? mode : CLEAR_TO_BOTTOM;
  // Must be read before the delete: afterwards the conversation's newest time would be gone, and
  // the overall oldest or newest could have moved.
  const int64_t base = clear_base_time(store, address, gid, kind);
  // The -1 values and the 0 time switch those conditions off, so the whole conversation goes.
  deleteMessages(store, -1, -1, address, gid, -1, 0);
  // Without a base time no marker is saved, though the messages are already deleted.
  if (base < 0) return 0;
  MessageParams marker;
  // Fields not set below reach saveMessage as zero.
  memset(&marker, 0, sizeof marker);
  marker.id = newUniqueMid(store);
  marker.status = MSG_STATUS_CLEARED;
  marker.groupid = gid;
  marker.when = clear_marker_time(mode, kind, (uint64_t)base);
  saveMessage(store, &marker, by_address ? address : "", " ", 1);
  return 0;
}
