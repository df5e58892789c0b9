// Placeholder bodies of the operations in store/awaiting.h: checks pass,
// notices do nothing, until their areas are built.
#include "store/awaiting.h"

void update_presence_from_message(DBApp*, MessageParams*, PeerEntry*) {}
int32_t process_presence(DBApp*, MessageParams*, const char*, uint32_t, uint32_t, uint32_t) { return 0; }
void update_presence_by_address(DBApp*, const char*, uint32_t, uint64_t, uint32_t) {}
void request_presence(DBApp*, PeerEntry*) {}

int copyMessageFile(MessageStore*, uint64_t, uint64_t) { return 0; }

void process_presence_info(DBApp*, uint64_t, const void*, int32_t, uint64_t) {}
void process_url_preview(DBApp*, const void*, int32_t, uint64_t) {}

void clear_online(DBApp*, PeerEntry*) {}
