// Placeholder bodies of the operations in store/awaiting.h: checks pass,
// notices do nothing, until their areas are built.
#include "store/awaiting.h"

ReadSessionInfo* read_session_find(DBApp*, uint32_t) { return nullptr; }
void count_unread(DBApp*, MessageParams*, PeerEntry*) {}
void send_session_read_receipt(DBApp*, PeerEntry*) {}

void update_presence_from_message(DBApp*, MessageParams*, PeerEntry*) {}
int32_t process_presence(DBApp*, MessageParams*, const char*, uint32_t, uint32_t, uint32_t) { return 0; }
void update_presence_by_address(DBApp*, const char*, uint32_t, uint64_t, uint32_t) {}
void request_presence(DBApp*, PeerEntry*) {}

void contact_sync_if_pending(DBApp*) {}
int32_t send_read_sync(DBApp*, uint64_t, int32_t) { return 0; }

int setContactFlags(MessageStore*, const char*, uint32_t, uint32_t, uint32_t) { return 0; }
int setMember(MessageStore*, uint32_t, const char*, int32_t, int32_t, int32_t) { return 0; }
int setMemberValue(MessageStore*, uint32_t, int32_t, uint32_t) { return 0; }
int copyMessageFile(MessageStore*, uint64_t, uint64_t) { return 0; }

int32_t check_permission(DBApp*, MessageParams*, PeerEntry*) { return 1; }
