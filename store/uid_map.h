// The uid-address map: which user id goes with which address, kept in the
// one-to-one rows of table contacts (uid, address, udts, flag; gid 0).
#pragma once

#include <cstdint>

struct MessageStore;

enum : uint32_t {
  CONTACT_FLAG_SELF = 16,  // the row of the own account
};

// Gives the own row (the uid's row, or a row flagged as the own one whose
// uid is still 0) the uid and the flag value CONTACT_FLAG_SELF (its other
// flag bits are replaced). Changed rows, or -1.
int updateSelfUid(MessageStore* store, uint32_t uid);
