// Peer and group tables.
//
// One PeerEntry (engine/records.h) per user the engine has exchanged
// messages with and per group it has seen, made on demand and kept while the
// account lasts: records are never taken out of a table one by one, so a
// pointer to a record stays valid until the account's scope ends
// (engine/account.h), which frees them all at once.
//
// Tables (fields of CAPI): peers_by_uid (uid -> user record), groups_by_gid
// (gid -> group record) and peers_by_address (address -> user record; the
// key is the record's own text, stored behind the record).
//
// The default listener (get_listener(0)) hears of every mapping through
// on_uid_mapping:
//   (uid, address, NULL)  a mapping was learned or re-confirmed: store it;
//   (0, address, entry)   a new record without uid: fill entry->uid if known;
//   (uid, NULL, entry)    a uid without record: store the address in
//                         entry->address (length and a malloc'd text);
// and of every new group record through on_group_record. A mapping is
// re-confirmed at most once per PEER_UID_RECHECK_S per record, on a lookup
// by uid.
//
// Who may reach them: the account's scope frees every record at a switch
// once nothing holds the account. So a record is found only with a hold of
// the account in hand: the lookups below take it as an argument (the hold
// account_call_held hands its work, engine/holds.h), and refuse (NULL,
// logged as a bug) one that does not stand for a hold on this thread. The
// engine's own unheld forms (engine/peer_tables.h) are for engine/ alone:
// the worker, which the switch stops first, and calls it holds itself.
// What is found is used only within that hold and kept past it only by
// what the scope's end lets go of first (the calls, the store's read
// sessions and followed contact, the receive path's sender, the queue's
// records); a caller outside gets a copy or a value.
//
// Locking: creation takes the engine's table lock around the second lookup,
// the allocation and the entry into the address or group table; listeners
// are called with it released, except for the uid update of a record that
// the second lookup finds. The maps guard themselves. A record's uid and
// uid_checked are read and written with atomic accesses (peer_uid,
// peer_uid_checked), since lookups on several threads update them.
#pragma once

#include <cstdint>

#include "engine/records.h"

class CAPI;
struct AccountHold;
struct MessageParams;

enum : uint32_t {
  PEER_ADDRESS_MAX = 255,      // longest address, bytes (NUL not counted)
  PEER_UID_RECHECK_S = 86400,  // a lookup by uid re-confirms an older mapping
};

// Atomic reads of the two fields that lookups on several threads update.
uint32_t peer_uid(const PeerEntry* peer);
uint32_t peer_uid_checked(const PeerEntry* peer);

// Whether a record whose sender is uid is the service's own: uid is the
// system uid of the session configuration. The service writes the sender
// of every record it passes on, so no peer can name that uid; the record's
// flags a peer sets itself.
int peer_uid_is_service(CAPI* engine, uint32_t uid);

// The status the server forced on a user or group record
// (PeerEntry::forced_status and forced_until, which go together: both under
// the engine's table lock, as the worker sets and clears them while
// application threads send). peer_forced_set: status until until_s (s since
// 1970); peer_forced_clear: none; peer_forced_now: the status while it holds
// at now_s, else 0. A NULL record is none.
void peer_forced_set(CAPI* engine, PeerEntry* peer, uint8_t status, uint32_t until_s);
void peer_forced_clear(CAPI* engine, PeerEntry* peer);
uint8_t peer_forced_now(CAPI* engine, const PeerEntry* peer, uint32_t now_s);

// ---- Lookups with the hold in hand ------------------------------------------
// As the engine's forms of the same names (engine/peer_tables.h), found
// under held, which stands for a hold of the account on this thread
// (account_held_here); NULL without one.

// The record of an address, made when missing. uid 0: unknown. NULL for a
// blank address, an address longer than PEER_ADDRESS_MAX bytes, a negative
// length, or no memory. A uid that is found in the uid table wins over the
// address.
PeerEntry* peer_get_or_create(CAPI* engine, const AccountHold* held, uint32_t uid, const char* address, int32_t len);
// The record of a uid (the listener is asked for an unknown one's address).
PeerEntry* peer_by_uid(CAPI* engine, const AccountHold* held, uint32_t uid);
// The uid table's record of uid, NULL when none: nothing is asked or made.
PeerEntry* peer_with_uid(CAPI* engine, const AccountHold* held, uint32_t uid);
// Enters a record with a uid into the uid table unless that uid is mapped
// already; the record mapped for the uid afterwards.
PeerEntry* peer_map_uid(CAPI* engine, const AccountHold* held, PeerEntry* peer);
// The record of a group; with create, made when missing.
GroupEntry* get_group(CAPI* engine, const AccountHold* held, uint32_t gid, int create);
// By address (NUL-terminated, or counted); with create, made when missing.
PeerEntry* get_peer(CAPI* engine, const AccountHold* held, const char* address, int create);
PeerEntry* get_peer_counted(CAPI* engine, const AccountHold* held, const Blob* address, int create);
// With a gid the group's record; otherwise by uid when given, and when that
// finds nothing, by address.
PeerEntry* get_peer_or_group(CAPI* engine, const AccountHold* held, uint32_t uid, const char* address, uint32_t gid,
                             int create);
PeerEntry* get_peer_or_group_counted(CAPI* engine, const AccountHold* held, uint32_t uid, const Blob* address,
                                     uint32_t gid, int create);
// The peer of a one-to-one message (NULL for a group message).
PeerEntry* get_message_peer(CAPI* engine, const AccountHold* held, const MessageParams* params, const char* address,
                            int create);
PeerEntry* get_message_peer_counted(CAPI* engine, const AccountHold* held, const MessageParams* params,
                                    const Blob* address, int create);
PeerEntry* get_message_peer_cached(CAPI* engine, const AccountHold* held, const MessageParams* params,
                                   const char* address, int create);
// Calls visit(record, user) for each record with a uid, under held.
void peer_each_with_uid(CAPI* engine, const AccountHold* held, void (*visit)(PeerEntry* peer, void* user), void* user);
