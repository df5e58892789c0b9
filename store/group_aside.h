// Group records kept aside: a text, receipt or status of a group from a
// sender the store does not know to be a member is neither taken nor lost.
// It waits in the store until the group's member list, asked of the
// service, says whether the sender is one; it is then taken (run through
// the receive path again, within a batch of its own) or dropped.
//
// The records live in the settings table under the store's reserved prefix
// (store/settings_store.h): rows "aside-<gid>-<seq>" whose `val` holds the
// time (engine ms) a waiting record was kept, or "0" once its member list
// released it, and whose `vb` holds the record. Earlier versions neither
// read nor remove such rows. Every value is bound.
//
// Worker thread only.
#pragma once

#include <cstdint>

class DBApp;
struct MessageParams;

enum : int32_t {
  ASIDE_MESSAGE = 1,       // a record of on_message (a text or a receipt)
  ASIDE_STATUS = 2,        // a record of on_message_status
  ASIDE_MAX = 256,         // records kept aside per store; a record past them is dropped (logged)
  ASIDE_LIST_PART = 0,     // a member push: it adds or removes some members
  ASIDE_LIST_WHOLE = 1,    // the whole member list
  ASIDE_LIST_OWN_OUT = 2,  // the account is no member of the group
};
constexpr uint64_t ASIDE_KEEP_MS = 7ull * 86400 * 1000;  // a waiting record older than this goes at a connection

// Whether the sender at address peer (uid: its uid) is known to speak for
// group gid: the service, a sender with a member row, or any sender where
// no store is open (nothing to keep a record aside in).
bool group_member_known(DBApp* app, uint32_t gid, const char* peer, uint32_t uid);
// A group record of the wire (kind ASIDE_*; gid: the group it is judged
// by; is_last: a status's flag): 0 when it is taken now (its sender is
// known to be a member, and no record of the group waits before it within
// the batch); 1 when it was kept aside (a sender not known to be a member
// has the group's member list asked when the group had no record waiting;
// a known member's record follows those kept before it, taken at the
// batch's end), kept already, or dropped past ASIDE_MAX; -1 when it could
// not be written (the caller fails its batch, which comes again).
int group_record_aside(DBApp* app, int32_t kind, uint32_t gid, const MessageParams* p, const char* peer,
                       const void* data, int32_t len, int32_t is_last);
// A member list of gid came and is stored (what: ASIDE_LIST_*): each record
// waiting for the group is released when its sender has a member row now,
// dropped (logged) when the account is no member or the list was whole,
// else it waits on. Released records are taken at once, or at the end of
// the batch that carried the list.
void group_aside_list_came(DBApp* app, uint32_t gid, int32_t what);
// Takes the released records, in the order they came, as a batch of their
// own; they go from the store once that batch was stored (after a kill they
// are taken again, and the store finds them repeats). Within a batch they
// are taken at its end.
void group_aside_take(DBApp* app);
// At a connection: waiting records older than ASIDE_KEEP_MS go (logged),
// released ones are taken, and the member list of every group with records
// waiting is asked again.
void group_aside_online(DBApp* app);
