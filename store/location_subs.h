// The lsubs table: location-sharing subscriptions, one row per peer. A row
// is either a subscription this account made to a peer's location (dl 0, dh
// its distance, f 0) or a share a peer made with this account (dl its
// distance, dh and f NULL).
// ts is when the row was written, rts when a location was last received or
// checked under it, ets when it ends (all wall-clock seconds); a row counts
// as active while ets lies ahead. Ended rows stay until the next
// subscription attempt without an active row purges them.
//
// The peer is bound as a parameter in every statement: it comes from
// received messages and may hold any character.
#pragma once

#include <cstdint>

struct MessageStore;

// Operation types of setLocationSubscription.
enum : int32_t {
  LSUB_SUBSCRIBE = 0,  // subscribe to the peer's location
  LSUB_CHECK = 1,      // a location of the peer arrived: check it against the bounds
  LSUB_SHARE = 2,      // the peer shares its location with this account (duration 0: LSUB_CANCEL)
  LSUB_QUERY = 4,      // is a subscription to the peer active?
  LSUB_CANCEL = 5,     // delete the peer's row
};

// Longest duration a row is written for (longer ones are cut to it), so that
// the seconds a row has left fit the int result.
enum : uint32_t { LSUB_MAX_DURATION_S = 0x7FFFFFFF };

// Writes, checks or cancels the peer's subscription at now = the engine
// clock's wall-clock seconds; durations beyond LSUB_MAX_DURATION_S count as
// that long:
// - LSUB_SHARE: the share row (dl distance, ends in duration s); 0. An
//   active subscription of this account to the peer stays as it is. With
//   duration 0 the peer's share row is deleted (0), -1 when it has none.
// - LSUB_CANCEL: 0 when a row was deleted, else -1.
// - LSUB_CHECK: -1 without an active row; else rts = now, and 1 when the
//   distance lies below dl or (dh set) above dh, else 0.
// - An active subscription of this account (other types): the seconds it
//   has left, nothing written.
// - Other types without one: ended rows are purged; -1 when max_subs or
//   more subscriptions to other peers are active (shares do not count);
//   else LSUB_QUERY answers 0 and the rest write the subscription (dl 0, dh
//   distance, f 0, ends in duration s; over the peer's share row too, rts
//   kept) and answer 0.
// -1 as well for a blank peer or a store that is not open.
int setLocationSubscription(MessageStore* store, int32_t type, const char* peer, uint32_t distance, uint32_t duration,
                            uint32_t max_subs);
