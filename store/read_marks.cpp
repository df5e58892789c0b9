// Read marking of received messages.
#include "store/read_marks.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "engine/records.h"
#include "runtime/clock.h"
#include "runtime/pool.h"
#include "runtime/strutil.h"
#include "store/message_store.h"

namespace {

enum { MARK_SQL_MAX = 384 };

}  // namespace

int markRead(MessageStore* store, uint32_t gid, const char* address, uint64_t from_ms, uint64_t to_ms) {
  const uint64_t now = engine_clock_ms();
  if (to_ms == 0) to_ms = now;
  if (gid == 0 && str_is_blank(address)) return 0;
  char sql[MARK_SQL_MAX];
  int n = snprintf(sql, sizeof sql,
                   "update messages set status=%d, rts=iif(agerd > 0 and (rts=0 or rts > (%" PRIu64
                   "+agerd*1000)), %" PRIu64 "+agerd*1000, rts) where ",
                   MSG_STATUS_RECEIVED_READ, now, now);
  if (gid) snprintf(sql + n, sizeof sql - (size_t)n, "gid=%u", gid);
  else snprintf(sql + n, sizeof sql - (size_t)n, "sender=? and gid=0");
  n = (int)strlen(sql);
  snprintf(sql + n, sizeof sql - (size_t)n, " and status=%d and ts >= %" PRIu64 " and ts<=%" PRIu64,
           MSG_STATUS_RECEIVED, from_ms, to_ms);
  Blob sender = {0, gid ? 0u : (uint32_t)strlen(address), gid ? nullptr : (uint8_t*)address};
  return execute_bound(store, sql, &sender, gid ? 0 : 1);
}
