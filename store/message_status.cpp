// Flag and status statements of table messages.
#include "store/message_status.h"

#include <cstring>
#include <string>
#include <vector>

#include "engine/records.h"
#include "runtime/clock.h"
#include "runtime/pool.h"
#include "runtime/strutil.h"
#include "store/bound_sql.h"
#include "store/message_store.h"
#include "store/schema.h"

namespace {

// The time of the row of id in the conversation of peer (gid 0) or of group
// gid; fallback without one.
uint64_t row_time(MessageStore* store, uint64_t id, const char* peer, uint32_t gid, uint64_t fallback) {
  // row keeps its 0 unless the query fills it; the result count, not the value, decides below, so
  // a stored ts of 0 still counts as found.
  int64_t row[1] = {0};
  // Both query texts take two parameters, so the second changes type with gid: the number of a
  // group, or the address of a one-to-one conversation, where a null peer is bound as empty text.
  const SqlArg args[] = {sql_mid(id), gid ? sql_int(gid) : sql_text(peer ? peer : "")};
  const int found = sql_ints(store,
                             gid ? "select ts from messages where mid=? and gid=?"
                                 : "select ts from messages where mid=? and sender=? and gid=0",
                             args, 2, row, 1);
  return found == 1 ? (uint64_t)row[0] : fallback;
}

// The id only gives the cutoff; retention counts from the report. A report at 9000 for a row
// stored at 5000 marks rows with ts up to 5000 and sets their rts to 9000 plus agerd seconds. If
// the id is not found, the cutoff is 9000 itself.
int mark_read_up_to(MessageStore* store, uint64_t id, const char* peer, uint32_t gid, uint64_t report_ms) {
  const uint64_t until = row_time(store, id, peer, gid, report_ms);
  // The order is fixed by the numbered parameters: ?1 is the base the stored rts is compared
  // against, ?2 the time the new rts counts from, ?3 the status, ?4 the conversation and ?5 the
  // cutoff.
  const SqlArg args[] = {sql_int((int64_t)report_ms), sql_int((int64_t)report_ms), sql_int(MSG_STATUS_READ),
                         gid ? sql_int(gid) : sql_text(peer ? peer : ""), sql_int((int64_t)until)};
// Marks rows below read that do not wait (SCHEMA_MARK_READ_ROWS, written out
// as index imarkread has it): it holds only those, so a read visits the
// conversation's rows not yet read, however long it is. A group's rows are
// the index's rows of its gid, which the planner, left to itself, reads
// through index igid (every row of the group): it is named, and a file
// without it (its creation failed at open) is marked without.
#define MARK_READ(head, conversation) STATUS_PAIR(head, SCHEMA_MARK_READ_ROWS " and " conversation, "agerd", "?1", "?2")
  if (!gid) return run_status_pair(store, MARK_READ("set status=?3", "gid=0 and sender=?4 and ts <= ?5"), args, 5);
  const int marked = run_status_pair(store, MARK_READ("indexed by imarkread set status=?3", "gid=?4 and ts <= ?5"),
                                     args, 5);
  // Only a negative result leads to the second try. It can repeat the whole change because a
  // failed pair has written nothing; 0 means there was nothing to mark and is returned as it is.
  return marked >= 0 ? marked : run_status_pair(store, MARK_READ("set status=?3", "gid=?4 and ts <= ?5"), args, 5);
#undef MARK_READ
}

}  // namespace

int run_status_pair(MessageStore* store, const char* plain, const char* timed, const SqlArg* args, int count) {
  if (!isOpen(store)) return -1;
  // The mutex keeps other threads' statements out of the pair (and out of
  // its transaction); the savepoint makes the pair one commit of its own,
  // or one step of the caller's transaction.
  sqlite3_mutex* mutex = sqlite3_db_mutex(store->db);
  // SQLite's connection mutex is recursive, so the statements run below can lock it again on this
  // thread.
  sqlite3_mutex_enter(mutex);
  // This has to be read before the savepoint: a savepoint outside a transaction opens one and
  // turns autocommit off, after which the two cases look alike.
  const bool outermost = sqlite3_get_autocommit(store->db) != 0;
  int changed = -1;
  if (sql_run(store, "savepoint status_pair", nullptr, 0) >= 0) {
    const int kept = sql_run(store, plain, args, count);
    const int set = kept < 0 ? -1 : sql_run(store, timed, args, count);
    // Releasing an outermost savepoint is the commit and can fail like one, so the count is set
    // only afterwards. With 3 rows changed by the first statement and 2 by the second, the result
    // is 5.
    if (set >= 0 && sql_run(store, "release status_pair", nullptr, 0) >= 0) {
      changed = kept + set;
    } else if (outermost) {
      // A failed statement, or a failed commit (a full disk): nothing of
      // the pair stays.
      if (!sqlite3_get_autocommit(store->db)) sql_run(store, "rollback", nullptr, 0);
    } else {
      // Rolling back to a savepoint undoes its writes but leaves it open, so the release has to
      // follow. What the caller wrote earlier in its transaction stays.
      sql_run(store, "rollback to status_pair", nullptr, 0);
      sql_run(store, "release status_pair", nullptr, 0);
    }
  }
  sqlite3_mutex_leave(mutex);
  return changed;
}

// No savepoint is needed, since at most one of the two statements changes the row. A first result
// of 1 or -1 ends the call; 0 means that the row needs a new rts or does not match at all, and the
// second statement settles which.
int run_status_pair_of_row(MessageStore* store, const char* plain, const char* timed, const SqlArg* args, int count) {
  const int kept = sql_run(store, plain, args, count);
  return kept != 0 ? kept : sql_run(store, timed, args, count);
}

int setMessageFlags(MessageStore* store, uint64_t id, uint64_t set, uint64_t clear) {
  if (id == 0) return -1;
  // The set bits are applied before the cleared ones, so a bit in both ends up cleared: flag 1
  // with set 6 and clear 2 gives (1|6)&~2 = 5. The casts keep all 64 bits, as SQLite integers are
  // signed.
  const SqlArg args[] = {sql_int((int64_t)set), sql_int((int64_t)clear), sql_mid(id)};
  return sql_run(store, "update messages set flag=(flag|?)&~? where mid=?", args, 3);
}

int resetFailedStatus(MessageStore* store, uint64_t id) {
  // The bit test picks the failures and the last two arguments exempt two of them: 129 (0x81) is
  // reset, while 145 (0x91) has the bit too but stays.
  const SqlArg args[] = {sql_int(MSG_STATUS_PENDING), sql_mid(id), sql_int(MSG_STATUS_FORCED_B),
                         sql_int(MSG_STATUS_NOT_MEMBER)};
  return sql_run(store, "update messages set status=? where mid=? and (status&0x80)=0x80 and status!=? and status!=?",
                 args, 4);
}

int set_message_status_forced(MessageStore* store, uint64_t id, int status, const char* peer) {
  bool named = !str_is_blank(peer);
  // The address comes last so that the shorter text can use the same array with a count of 2.
  // Neither text looks at the old status or touches rts, so a status can also move backwards here.
  const SqlArg args[] = {sql_int(status), sql_mid(id), sql_text(peer)};
  return sql_run(
      store,
      named ? "update messages set status=? where mid=? and sender=?" : "update messages set status=? where mid=?",
      args, named ? 3 : 2);
}

int replaceStatus(MessageStore* store, int old_status, int new_status) {
  const SqlArg args[] = {sql_int(new_status), sql_int(old_status)};
  return sql_run(store, "update messages set status=? where status=?", args, 2);
}

int resend_rows(MessageStore* store, const char* peer, uint64_t id, int limit, uint64_t* ids) {
  if (!isOpen(store)) return -1;
  const SqlArg address = sql_text(peer ? peer : "");
  const SqlArg by_id[] = {sql_mid(id), address};
  int64_t start = sql_int64(store, "select ts from messages where mid=? and sender=? and gid=0", by_id, 2, 0, 0);
  // When id gives no time, the start becomes the newest ts, so only rows sharing that time can be
  // selected.
  if (start == 0) start = sql_int64(store, "select max(ts) from messages where sender=? and gid=0", &address, 1, 0, 0);
  if (start <= 0) return start < 0 ? -1 : 0;
  const SqlArg args[] = {sql_int(start), sql_int(MSG_STATUS_SENT), sql_int(MSG_STATUS_DELIVERED), address,
                         sql_int(limit)};
  sqlite3_stmt* st = sql_cached(store,
                                "select mid from messages where ts >= ? and (status=? or status=?) and gid=0 and "
                                "sender=? order by ts limit ?",
                                args, 5, "resend_rows");
  if (!st) return -1;
  int count = 0;
  // store_step needs a place for a change count, which has no meaning for a select.
  int changed = 0;
  while (count < limit && store_step(store, st, &changed) == SQLITE_ROW) ids[count++] = sql_column_mid(st, 0);
  // Giving the statement back resets it, which ends the read before a caller updates the same
  // rows.
  store_give_back(store, st);
  return count;
}

int set_rows_pending(MessageStore* store, const uint64_t* ids, int count) {
  if (!isOpen(store)) return -1;
  if (count <= 0) return 0;
  // One ? per id: the status-history ids as the integers they are stored
  // as, the message ids as mid's text.
  std::string marks;
  // rows is one longer because the status takes its first parameter. For ids 7 and 9 the marks are
  // "?,?", history binds 7 and 9, and rows binds the pending status, 7 and 9. SQLite's limit on
  // parameters therefore bounds count.
  std::vector<SqlArg> history((size_t)count), rows((size_t)count + 1);
  rows[0] = sql_int(MSG_STATUS_PENDING);
  for (int i = 0; i < count; i++) {
    marks += i ? ",?" : "?";
    history[(size_t)i] = sql_int((int64_t)ids[i]);
    rows[(size_t)i + 1] = sql_mid(ids[i]);
  }
  // The history goes first; if that fails, no status is changed.
  if (sql_run(store, ("delete from mstatus where id in (" + marks + ")").c_str(), history.data(), count) < 0) return -1;
  return sql_run(store, ("update messages set status=? where mid in (" + marks + ")").c_str(), rows.data(), count + 1);
}

int set_status_pending_all_forced(MessageStore* store, const char* peer, uint64_t id, int limit) {
  // This must precede the vector, as a negative limit cast to size_t would ask for a huge size.
  if (limit <= 0) return 0;
  std::vector<uint64_t> ids((size_t)limit);
  const int count = resend_rows(store, peer, id, limit, ids.data());
  return count <= 0 ? count : set_rows_pending(store, ids.data(), count);
}

uint64_t lastSentGroupMessage(MessageStore* store, uint32_t gid, uint64_t time_ms) {
  const SqlArg args[] = {sql_int(gid), sql_int(MSG_STATUS_DELIVERED), sql_int(MSG_STATUS_SENT),
                         sql_int((int64_t)time_ms)};
  // The cast makes the comparison numeric, since mid is text; 4294967296 is 2^32, the first value
  // beyond 32 bits.
  return sql_mid_value(store,
                       "select mid from messages where gid=? and cast(mid as integer) < 4294967296 and (status=? or "
                       "status=?) and channel=0 and ts <= ? order by ts desc limit 1",
                       args, 4, 0);
}

int set_group_sent_count(MessageStore* store, uint32_t gid, uint64_t id, uint32_t count, uint64_t time_ms) {
  int64_t ts[1] = {0};
  const SqlArg arg = sql_mid(id);
  if (sql_ints(store, "select ts from messages where mid=?", &arg, 1, ts, 1) == 1) {
    time_ms = (uint64_t)ts[0];
    const SqlArg args[] = {sql_int(count), sql_mid(id)};
    sql_run(store, "update messages set gmc=? where mid=?", args, 2);
  }
  // A message stored at 50000 gives the group the time 49000, whatever time_ms was passed. The
  // subtraction is unsigned: a time of 400 wraps and is bound as -600 after the cast.
  const SqlArg args[] = {sql_int(count), sql_int((int64_t)(time_ms - 1000)), sql_int(gid)};
  return sql_run(store, "update contacts set gmc=?, gmts=? where gid=?", args, 3);
}

int updateMessageStatus(MessageStore* store, uint64_t id, int status, const char* peer, uint32_t gid,
                        uint64_t report_ms) {
  if (!isOpen(store)) return -1;
  // The default is filled in before the branches so that the read cutoff and the retention times
  // use the same moment.
  if (report_ms == 0) report_ms = engine_clock_ms();
  if (status == MSG_STATUS_READ) return mark_read_up_to(store, id, peer, gid, report_ms);
  if (status & MSG_STATUS_FAILED_BIT) {
    const SqlArg args[] = {sql_int(status), sql_int(MSG_STATUS_READ), sql_int(MSG_STATUS_DELIVERED), sql_mid(id)};
    return sql_run(store,
                   "update messages set status=?1 where (status != ?2 and status != ?3 and status != ?1) and mid=?4",
                   args, 4);
  }
  // With base 0 a sent report replaces any rts greater than the age alone, so a time already set
  // does not hold it back. For delivered at 1000000 with ager 60, the limit is 1060000: a stored
  // rts of 1090000 is lowered to it, one of 1050000 stays.
  const uint64_t base = status == MSG_STATUS_SENT ? 0 : report_ms;
  const SqlArg args[] = {sql_int((int64_t)base), sql_int((int64_t)report_ms), sql_int(status),
                         sql_int(MSG_STATUS_FAILED_BIT), sql_mid(id)};
// A row at 2 ignores a report of 1, as 2 is not below 1. A row at 145 takes it, because the
// failure bit passes the second half of the condition.
#define STATUS_UPDATE(column) \
  STATUS_PAIR("set status=?3", "(status <?3 or (status&?4)>0) and mid=?5", column, "?1", "?2")
  if (status == MSG_STATUS_SENT) return run_status_pair_of_row(store, STATUS_UPDATE("ages"), args, 5);
  return run_status_pair_of_row(store, STATUS_UPDATE("ager"), args, 5);
#undef STATUS_UPDATE
}
