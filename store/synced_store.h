// The synced table store: table synced (id, address unique, f, u) holds,
// for every address the account syncs with the service, its sync flags (f:
// low 16 bits the flags, high 16 bits the version) and the mark u (1 while
// the row still has to be reported). The row id doubles as a change counter:
// a row that changes gets a new id, which moves it behind the position the
// service has taken.
#pragma once

#include <cstdint>

#include "runtime/pool.h"  // Blob

struct MessageStore;

enum : int32_t {
  SYNCED_BATCH_MAX = 64000,  // statement budget of one upsert batch (bytes)
};

// Upserts count counted addresses (empty ones are skipped) with f = value
// and u, in batches of at most SYNCED_BATCH_MAX bytes of statement and
// addresses; the addresses are bound. On a conflict the bits of mask take
// the new value and the others keep theirs; the row gets a new id always
// (changed != 0) or only when its flags change. 0; -1 when no buffer could
// be allocated (nothing written) or when a batch failed (later batches
// still run).
int addContactsToSync(MessageStore* store, const Blob* addresses, int32_t count, uint64_t value, uint32_t mask,
                      int32_t changed, int32_t u);
// The sync flags (f) of address (bound), or -1 when it has no row (or
// without a database).
int64_t getSyncedFlags(MessageStore* store, const char* address);
