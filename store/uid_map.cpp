// Uid-address rows of table contacts.
#include "store/uid_map.h"

#include <cstdio>

#include "store/message_store.h"

int updateSelfUid(MessageStore* store, uint32_t uid) {
  char sql[128];
  snprintf(sql, sizeof sql, "update contacts set uid=%u, flag=%u where uid=%u or (flag=%u and uid=0)", uid,
           (unsigned)CONTACT_FLAG_SELF, uid, (unsigned)CONTACT_FLAG_SELF);
  return executeSQL(store, sql);
}
