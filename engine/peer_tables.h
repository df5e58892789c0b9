// The engine's own reach into the peer and group tables (engine/peers.h),
// without a hold in hand: for the files of engine/ alone, which use them
// where the account is whole for the lookup's whole use (on the worker,
// which a switch stops before the account ends, on the switching thread
// while the account is whole, or within a hold the call took itself). The
// layer check (tests/layers/check_layers.py) lets no header and no file of
// another folder include this one: above the engine, every lookup takes
// the hold (engine/peers.h).
#pragma once

#include <cstdint>

#include "engine/peers.h"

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

// Empties the three tables and frees their records (the account's scope
// ends, engine/account.h): each record's timers are stopped and its
// end-to-end state wiped and freed. Called once nothing else holds a record:
// the calls, the store's read sessions and followed contact and the receive
// path's sender have let theirs go.
void peer_tables_clear(CAPI* engine);
