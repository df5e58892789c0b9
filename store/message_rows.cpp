// Retention, expiry and waiting rows of table messages.
#include "store/message_rows.h"

#include <cinttypes>
#include <cstdio>

#include "runtime/clock.h"
#include "store/message_store.h"

namespace {

enum { ROW_SQL_MAX = 512 };

}  // namespace

int pendingCondition(char* buf, size_t size, int expired) {
  uint64_t now = engine_clock_ms();
  uint64_t bound = expired ? now + MSG_EXPIRY_MARGIN_MS : now;
  int n = snprintf(buf, size, " status=%d AND (flag & %" PRIu64 ")=0 AND (ts + (expiry*1000)) %c %" PRIu64,
                   (int)MSG_STATUS_PENDING, (uint64_t)MSG_FLAG_HELD, expired ? '<' : '>', bound);
  if (n < 0) return 0;
  return (size_t)n < size ? n : (int)size - 1;
}

int expireMessages(MessageStore* store) {
  char sql[ROW_SQL_MAX];
  int n = snprintf(sql, sizeof sql, "update messages set status=%d where ", (int)MSG_STATUS_UNDELIVERABLE);
  pendingCondition(sql + n, sizeof sql - (size_t)n, 1);
  return executeSQL(store, sql);
}

int deleteExpired(MessageStore* store) {
  char sql[ROW_SQL_MAX];
  snprintf(sql, sizeof sql, "delete from messages where rts > 0 and status!=%d and rts < %" PRIu64,
           (int)MSG_STATUS_PENDING, engine_clock_ms());
  return executeSQL(store, sql);
}

int deleteOrphanGroups(MessageStore* store, uint32_t gid) {
  char sql[ROW_SQL_MAX];
  snprintf(sql, sizeof sql,
           "delete from contacts where gid in (select c.gid from contacts c left join messages m on c.gid=m.gid where "
           "c.gid %c %u and (c.flag >= %u and (c.flag&%u) > 0) and m.gid is null)",
           gid ? '=' : '>', gid, (unsigned)CONTACT_FLAG_LEFT, (unsigned)CONTACT_FLAGS_GONE);
  return executeSQL(store, sql);
}

int countPending(MessageStore* store) {
  char sql[ROW_SQL_MAX];
  int n = snprintf(sql, sizeof sql, "select count(1) from messages where ");
  pendingCondition(sql + n, sizeof sql - (size_t)n, 0);
  return getIntValue(store, sql, 0, 0);
}
