// Read marking of received messages.
#include "store/read_marks.h"

#include <cstring>

#include "engine/records.h"
#include "runtime/clock.h"
#include "runtime/pool.h"
#include "runtime/strutil.h"
#include "store/bound_sql.h"
#include "store/message_status.h"
#include "store/message_store.h"

int markRead(MessageStore* store, uint32_t gid, const char* address, uint64_t from_ms, uint64_t to_ms) {
  const uint64_t now = engine_clock_ms();
  if (to_ms == 0) to_ms = now;
  if (gid == 0 && str_is_blank(address)) return 0;
  const SqlArg args[] = {
      sql_int(MSG_STATUS_RECEIVED_READ), sql_int((int64_t)now),     gid ? sql_int(gid) : sql_text(address),
      sql_int(MSG_STATUS_RECEIVED),      sql_int((int64_t)from_ms), sql_int((int64_t)to_ms)};
#define MARK_READ(conversation) \
  STATUS_PAIR("set status=?1", conversation " and status=?4 and ts >= ?5 and ts<=?6", "agerd", "?2", "?2")
  if (gid) return run_status_pair(store, MARK_READ("gid=?3"), args, 6);
  return run_status_pair(store, MARK_READ("sender=?3 and gid=0"), args, 6);
#undef MARK_READ
}
