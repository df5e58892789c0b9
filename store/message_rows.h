// Message rows of table messages: retention, expiry and the waiting
// (unsent) rows.
//
// Retention time rts (ms, 0 = no limit): rows with rts > 0 that are not
// waiting are deleted once rts has passed. Waiting rows are outgoing rows
// with status MSG_STATUS_PENDING, the held flag (MSG_FLAG_HELD) clear, whose expiry
// has not passed: ts + expiry * 1000 > now. Times are read from the engine
// clock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/records.h"  // MSG_STATUS_*, MSG_FLAG_HELD

struct MessageStore;

enum : int32_t {
  MSG_EXPIRY_MARGIN_MS = 2000,  // rows this close to their expiry count as expired
};

enum : uint32_t {
  CONTACT_FLAG_LEFT = 128,            // bit 7: the user left the group
  CONTACT_FLAGS_GONE = 8320,          // bits 7 and 13: left or removed
};

// Writes the condition that selects waiting rows (expired == 0) or rows that
// are expired or expire within MSG_EXPIRY_MARGIN_MS (expired != 0), with a
// leading blank, into buf. Its length (snprintf's, cut to size - 1).
int pendingCondition(char* buf, size_t size, int expired);
// Unsent rows whose expiry has passed get MSG_STATUS_UNDELIVERABLE (132). Changed rows,
// or -1.
int expireMessages(MessageStore* store);
// Deletes the rows whose retention time has passed (waiting rows stay).
// Changed rows, or -1.
int deleteExpired(MessageStore* store);
// Deletes the contact rows of groups (gid 0: every group) that the user
// left or was removed from and that have no messages. Changed rows, or -1.
int deleteOrphanGroups(MessageStore* store, uint32_t gid);
// The number of waiting rows, or -1.
int countPending(MessageStore* store);
