// Deletion of stored messages.
#include "store/status_history.h"

#include <cstdio>

#include "store/message_rows.h"
#include "store/message_store.h"

int deleteSystemMessages(MessageStore* store) {
  char sql[96];
  snprintf(sql, sizeof sql, "delete from messages where channel in (%d, %d) and status >= %d", (int)CHANNEL_RECEIPT,
           (int)CHANNEL_CONTROL, (int)MSG_STATUS_SENT);
  return executeSQL(store, sql);
}
