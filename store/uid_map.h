// The uid-address map: which user id goes with which address, and when that
// pairing was last confirmed (udts, seconds), kept in the one-to-one rows of
// table contacts (uid, address, udts, flag; gid 0).
//
// Addresses are bound as parameters, never written into statements.
#pragma once

#include <cstdint>

struct MessageStore;
struct PeerEntry;

enum : uint32_t {
  CONTACT_FLAG_SELF = 16,  // the row of the own account
};

// Gives the own row (the uid's row, or a row flagged as the own one whose
// uid is still 0) the uid and the flag value CONTACT_FLAG_SELF (its other
// flag bits are replaced). Changed rows, or -1.
int updateSelfUid(MessageStore* store, uint32_t uid);
// Looks up the entry's address: a row sets entry->uid and uid_checked (udts).
// 0 (also without a row), or -1 when the statement cannot be prepared.
int getUid(MessageStore* store, PeerEntry* entry);
// Looks up uid: sets entry->uid, and with a row uid_checked and the address
// (a malloc'd copy the entry then owns, with its length). The entry's
// address is cleared first (not freed). 0 (also without a row), or -1.
int getAddress(MessageStore* store, uint32_t uid, PeerEntry* entry);
// Sets udts to 0 in the row of address, or in every one-to-one row when the
// address is NULL or blank. Changed rows, or -1.
int resetUidTimestamps(MessageStore* store, const char* address);
// Records that uid goes with address, confirmed now (engine clock, s). The
// first row that has the address or the uid decides: the uid's row takes the
// address, or the address's row takes the uid; without a row a new one is
// made. Changed rows, or -1 (also for a NULL address).
int addUser(MessageStore* store, uint32_t uid, const char* address);
// The newest profile time (prts) of the one-to-one contacts, 0 when none or
// without a database.
uint32_t getMaxProfileTime(MessageStore* store);
