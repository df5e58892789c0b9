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
// once nothing holds the account. So a record is found and used only
// within a hold of the account (engine/holds.h: an application thread's
// call reaches the records through account_call, which waits for a switch
// under way), on the worker (the switch stops it first) or on the
// switching thread while the account is whole, and is kept past that
// hold only by what the scope's end lets go of first (the calls, the
// store's read sessions, the receive path's sender, the queue's records).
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

// The record of an address, made when missing. uid 0: unknown. NULL for a
// blank address, an address longer than PEER_ADDRESS_MAX bytes, a negative
// length, or no memory. A uid that is found in the uid table wins over the
// address.
PeerEntry* peer_get_or_create(CAPI* engine, uint32_t uid, const char* address, int32_t len);
// The record of a uid: the uid table's entry, else the listener is asked for
// the address and its record is made. NULL for uid 0 or when the listener
// knows no address.
PeerEntry* peer_by_uid(CAPI* engine, uint32_t uid);
// Enters a record with a uid into the uid table unless that uid is mapped
// already. The record mapped for the uid afterwards; NULL for a record
// without uid.
PeerEntry* peer_map_uid(CAPI* engine, PeerEntry* peer);
// The record of a group; with create, made when missing (on_group_record is
// raised once for it). NULL for gid 0, when missing without create, or no
// memory.
GroupEntry* group_get_or_create(CAPI* engine, uint32_t gid, int create);
inline GroupEntry* get_group(CAPI* engine, uint32_t gid, int create) {
  return group_get_or_create(engine, gid, create);
}

// Lookups by address (NUL-terminated): NULL for a blank address; with
// create, a missing record is made (peer_get_or_create with uid 0).
PeerEntry* peer_get_by_address(CAPI* engine, const char* address, int create);
inline PeerEntry* get_peer(CAPI* engine, const char* address, int create) {
  return peer_get_by_address(engine, address, create);
}
// Counted address: NULL for NULL, length 0 or length above PEER_ADDRESS_MAX.
PeerEntry* get_peer_counted(CAPI* engine, const Blob* address, int create);
// With a gid the group's record; otherwise by uid when given, and when that
// finds nothing, by address.
PeerEntry* get_peer_or_group(CAPI* engine, uint32_t uid, const char* address, uint32_t gid, int create);
PeerEntry* get_peer_or_group_counted(CAPI* engine, uint32_t uid, const Blob* address, uint32_t gid, int create);
// The peer of a one-to-one message (NULL for a group message): by address,
// or by the record's uid when the address is blank.
PeerEntry* get_message_peer(CAPI* engine, const MessageParams* params, const char* address, int create);
// As above with a counted address; the record's uid is tried first.
PeerEntry* get_message_peer_counted(CAPI* engine, const MessageParams* params, const Blob* address, int create);
// The record's peer when set, else by address.
PeerEntry* get_message_peer_cached(CAPI* engine, const MessageParams* params, const char* address, int create);

// The status the server forced on a user or group record
// (PeerEntry::forced_status and forced_until, which go together: both under
// the engine's table lock, as the worker sets and clears them while
// application threads send). peer_forced_set: status until until_s (s since
// 1970); peer_forced_clear: none; peer_forced_now: the status while it holds
// at now_s, else 0. A NULL record is none.
void peer_forced_set(CAPI* engine, PeerEntry* peer, uint8_t status, uint32_t until_s);
void peer_forced_clear(CAPI* engine, PeerEntry* peer);
uint8_t peer_forced_now(CAPI* engine, const PeerEntry* peer, uint32_t now_s);

// Empties the three tables and frees their records (the account's scope
// ends, engine/account.h): each record's timers are stopped and its
// end-to-end state wiped and freed. Called once nothing else holds a record:
// the calls, the store's read sessions and followed contact and the receive
// path's sender have let theirs go.
void peer_tables_clear(CAPI* engine);
