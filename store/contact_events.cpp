// The engine's uid-mapping and group-record events, answered from table
// contacts.
#include <cstring>

#include "engine/records.h"
#include "runtime/strutil.h"
#include "store/dbapp.h"
#include "store/message_query.h"
#include "store/uid_map.h"

namespace {

// Fills a record's uid and check time from its address's row. The record
// may already be found by other threads, which read both atomically.
int stored_uid(MessageStore* store, PeerEntry* entry) {
  PeerEntry scratch;
  memset(&scratch, 0, sizeof scratch);
  scratch.address = entry->address;
  int result = getUid(store, &scratch);
  if (scratch.uid) {
    __atomic_store_n(&entry->uid_checked, scratch.uid_checked, __ATOMIC_RELAXED);
    __atomic_store_n(&entry->uid, scratch.uid, __ATOMIC_RELAXED);
  }
  return result;
}

}  // namespace

int32_t DBApp::on_uid_mapping(uint32_t uid, const char* address, PeerEntry* entry) {
  return store_call(this, [&](MessageStore* held) {
    // A peer look-up on any thread comes here (a send's: the store it holds).
    if (!held) return 0;
    if (uid == 0 && !address && !entry) return resetUidTimestamps(held, nullptr) < 0 ? -1 : 0;
    if (uid && !str_is_blank(address)) {
      // The service's own sender is stored like any uid but is no contact:
      // it never enters the synced list.
      if (addUser(held, uid, address) != 0 && uid != get_system_uid()) {
        Blob text = {0, (uint32_t)strlen(address), (uint8_t*)address};
        add_contact_to_sync(&text, 0);
      }
      return 0;
    }
    if (!entry) return 0;
    if (uid) return getAddress(held, uid, entry);
    return entry->address.data ? stored_uid(held, entry) : 0;
  });
}

int32_t DBApp::on_group_record(PeerEntry* group) {
  return store_call(this, [&](MessageStore* held) {
    if (!held) return -1;
    if (group && group->gid) {
      int count = getGroupMemberCount(held, group->gid);
      if (count >= 0) group->member_count = (uint16_t)count;
    }
    return 0;
  });
}
