// The members table: the member list of each group (one row per gid and
// address, with the member's type, which the service gives as its role) and
// a few bookkeeping rows per group (types 11 to 13, at most one of each),
// whose address column holds a decimal number instead of an address.
//
// Every value (group ids, addresses, types) is bound as a parameter; an
// address may hold any character.
#pragma once

#include <cstdint>

class INotify;
struct MessageStore;

// Operations of setMember.
enum : int32_t {
  MEMBER_ADD = 0,     // write the row (a negative type: add with type 0, keep an existing row's type)
  MEMBER_REMOVE = 1,  // delete the address's row
  MEMBER_CLEAR = 2,   // delete every row of the group
};

// Member types.
enum : int32_t {
  MEMBER_TYPE_PLAIN = 0,       // an ordinary member
  MEMBER_LIST_TIME = 11,       // bookkeeping: s of the last member list (0: stale)
  MEMBER_LIST_ARG = 12,        // bookkeeping: the list's tag-17 value
  MEMBER_REMOVAL_TIME = 13,    // bookkeeping: s of the last removal notice
  MEMBER_FLAGS_START = 0x28,   // readMembers: flags of the first row (0x20 first, 0x8 stored rows)
  MEMBER_FLAG_FIRST = 0x20,    // the first row of a list
  MEMBER_VALUE_TEXT_MAX = 64,  // longest bookkeeping text read
};

// Writes (MEMBER_ADD with len bytes of address and type), removes or
// clears member rows of the group; other operations change nothing. A type
// of 11 to 13 replaces the group's row of that type. Every call counts one
// change for the flush policy. Changed rows, or -1 (also without a
// database).
int setMember(MessageStore* store, uint32_t gid, const char* address, int32_t len, int32_t type, int32_t operation);
// Reports the group's member rows (not the bookkeeping ones) with id >=
// first_id in id order, at most limit,
// to target's on_group_member (gid, no profiles, the address, its type,
// reference 0, flags MEMBER_FLAGS_START less MEMBER_FLAG_FIRST after the
// first accepted row), stopping at a negative answer; then one closing call
// without address (type 0, reference, the flags). Rows reported, or -1
// ("readMembers: failed" when the query cannot be prepared).
int readMembers(MessageStore* store, uint64_t reference, uint32_t gid, uint32_t first_id, int32_t limit,
                INotify* target);
// Whether address (bound) is a member of the group as the store knows it:
// 1 when it has a member row; 0 when it has none and the store has held the
// group's whole list (a list time is kept, MEMBER_LIST_TIME, or the removal
// time row that comes with a whole list, MEMBER_REMOVAL_TIME: a stale list
// is one to read again, its rows are kept current by the service's member
// pushes); -1 when the store cannot tell: it never held a whole list of the
// group (or its rows were cleared since), or no database.
int memberOfGroup(MessageStore* store, uint32_t gid, const char* address);
// The number kept in the group's bookkeeping row of type; 0 when none.
uint32_t getMemberValue(MessageStore* store, uint32_t gid, int32_t type);
// Stores value ("%u") in the group's bookkeeping row of type. As setMember.
int setMemberValue(MessageStore* store, uint32_t gid, int32_t type, uint32_t value);
