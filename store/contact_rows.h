// Flag words and stored profiles of contact rows: the contact flags (column
// flag of table contacts) set and cleared by address or group, the two flag
// words of a contact read into its peer record, and the clearing of a row's
// profiles.
//
// A contact row has gid 0 and an address; a group row a gid and an empty
// address. Addresses are bound, never written into the statement.
#pragma once

#include <cstdint>

#include "runtime/pool.h"  // Blob

struct MessageStore;
struct PeerEntry;

enum : uint32_t {
  CONTACT_FLAG_NOT_MEMBER = 0x2000,        // group: the account is no longer a member
  CONTACT_FLAG_BLOCKS_MESSAGES = 0x40000,  // the contact blocks this account's messages
  CONTACT_FLAG_BLOCKS_CALLS = 0x80000,     // the contact blocks this account's calls
  CONTACT_FLAG_PUBLIC = 0x100,             // the row's stored profile is the public one
};

// What deleteContactData clears.
enum : int32_t {
  CONTACT_DATA_LOCAL = 1,   // the local profile (lp)
  CONTACT_DATA_PUBLIC = 2,  // the public profile (p), and CONTACT_FLAG_PUBLIC; 0 as well
  CONTACT_DATA_ROW = 3,     // above 2: the whole row
};

// Sets the bits of set and clears those of clear in the row of address
// (gid 0) or of the group (address NULL or ""). 0 (also without a
// database); -1 for a blank address with gid 0 or a failed statement.
int setContactFlags(MessageStore* store, const char* address, uint32_t gid, uint32_t set, uint32_t clear);
// The same for every row of address, whatever its gid. 0; -1 for a blank
// address or a failed statement.
int setContactFlagsByAddress(MessageStore* store, const char* address, uint32_t set, uint32_t clear);
// Clears bit in every row that has it. 0, or -1.
int clearContactFlags(MessageStore* store, uint32_t bit);
// Loads the entry's mirrors from the rows of address: contact_flags from
// contacts, sync_flags from synced (f). With a row in both tables
// flags_time becomes now (engine clock, ms); otherwise each word is taken
// from the table that has a row (0 from one that has none) and flags_time
// stays 0, so the next check reads again. The mirrors are written
// atomically. 0; -1 without a database or address (mirrors cleared).
int getContactSyncFlags(MessageStore* store, const Blob* address, PeerEntry* entry);
// Clears stored profile data of the row of address, or of the group:
// CONTACT_DATA_* above. 0; -1 without address and gid, or a failed
// statement.
int deleteContactData(MessageStore* store, const char* address, uint32_t gid, int32_t kind);
