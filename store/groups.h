// Group requests and the service's member lists. The requests (create,
// change or remove a group, its settings, its members, the list of groups)
// are profile requests (store/profiles.h) built from a zeroed profile; the
// member list the service sends (code 41) is kept in the members table
// (store/members_store.h) and reported through on_group_member, and a
// membership notice (code 43) marks the stored list stale and asks again.
// Both handlers run on the engine worker after the sender check of
// store/control.h.
#pragma once

#include <cstdint>

class DBApp;
struct MessageParams;

enum : uint32_t {
  GROUP_REMOVE = 0x80000000,        // tag 65: remove the group
  GROUP_MEMBER_FLAGS = 0x80800000,  // tag 68 bits set by a flagged change
  GROUP_NOT_MEMBER = 0x2080,        // contact flags: the account is no longer a member (left or removed)
  GROUP_LEFT = 0x80,                // of those: the account left
  GROUP_STATUS_LEFT = 11,           // notify_group_status: left
  GROUP_STATUS_GONE = 1,            // notify_group_status: no longer a member
  GROUP_LIST_FRESH_S = 777600,      // a stored member list older than this is asked again (9 days)
  GROUP_LIST_MAX = 1024,            // most members in one list
  GROUP_READ_COUNT = 256,           // members read after a notice
  GROUP_LIST_REMOVED = 0x4,         // tag 15 of a list: the members were removed
  GROUP_LIST_HEADER = 0x8,          // tag 15: the list carries its times (and tag 17)
  GROUP_LIST_CLEAR = 0x10,          // with GROUP_LIST_HEADER: every stored member goes first
  GROUP_LIST_SYNC = 0x43,           // tag 15 bits that may call for a contact sync
  GROUP_LIST_FIRST = 0x20,          // on_group_member flag of the first item
  GROUP_NOTICE_QUIET = 0x1,         // tag 15 of a notice: do not ask for the list
};

// Code 41: the member list of a group (params->ackid: the item count). 0,
// or -1 for a count of 0 or above GROUP_LIST_MAX, a body that does not
// decode, or a removal older than the last recorded one.
int32_t process_group_members(DBApp* app, MessageParams* params, const void* data, int32_t len);
// Code 43: the group's membership changed. 0, or -1 when the body does not
// decode.
int32_t process_group_changed(DBApp* app, MessageParams* params, const void* data, int32_t len);
