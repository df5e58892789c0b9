// Read marking: received messages (status 18) of a conversation become read
// (status 19) over a time range, and a read retention (agerd) starts
// counting from the moment they were read.
#pragma once

#include <cstdint>

struct MessageStore;

// Marks the received rows of the group gid, else of the one-to-one
// conversation with address (bound), whose times lie in [from_ms, to_ms]
// (to_ms 0: now) read. A row with a read retention gets rts = now + agerd s
// when its rts is 0 or later than that. Changed rows; 0 for gid 0 with a
// blank address; -1 without a database or on failure.
int markRead(MessageStore* store, uint32_t gid, const char* address, uint64_t from_ms, uint64_t to_ms);
