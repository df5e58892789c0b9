// Notices to the account's other devices of what changed here, sent as
// control messages through the service.
#pragma once

#include <cstdint>

class DBApp;

// Code 27: deletions made here. Only when the service offers sync (or its
// option bit 14 is set): 0 otherwise. ids (8 bytes each) go to the service
// address "1"; with an address or a group the whole conversation is named
// instead (the ids are dropped; a group drops the address). keep_marker:
// markers were kept (arg 2, else 4). -1 when nothing is named, else
// send_control_message's result.
int32_t send_delete_sync(DBApp* app, const uint64_t* ids, int32_t count, const char* address, uint32_t gid,
                         int32_t keep_marker);
