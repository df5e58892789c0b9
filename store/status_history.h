// Status history, read marking and deletion of stored messages.
#pragma once

#include <cstdint>

struct MessageStore;

enum : int32_t {
  CHANNEL_RECEIPT = 129,  // read receipts
  CHANNEL_CONTROL = 130,  // control messages
};

// Deletes receipt and control messages that were sent (status 1 or higher).
// Changed rows, or -1.
int deleteSystemMessages(MessageStore* store);
