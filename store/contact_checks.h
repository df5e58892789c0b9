// The acceptance check of messages between the account and its contacts:
// the permission mode (who may write at all), blocking by this account (its
// sync flags for the contact) and by the contact (the contact flags it told
// with code 518).
//
// Both words are mirrored in the contact's PeerEntry (sync_flags,
// contact_flags, flags_time) and trusted for CONTACT_FLAGS_TRUST_MS after
// they were read from the store; every write updates the mirror at once.
// The mirrors are written by the worker and by application threads: they
// are read and written with relaxed atomic accesses (peer_sync_flags,
// peer_contact_flags and the setters below); a stale mirror only delays a
// decision until the next read.
//
// DBApp::check_sender (IKestro) answers CHECK_ACCEPT, CHECK_BLOCKED or
// CHECK_HOLD (outgoing only). The receive path drops a message that is not
// accepted; the send path stores a blocked one with status 136 and a held
// one as held back.
#pragma once

#include <cstdint>

class DBApp;
struct MessageParams;
struct PeerEntry;

// Sync flags: this account's decisions about a contact (synced.f).
enum : uint32_t {
  SYNC_FLAG_CLASS_A = 0x1,         // may write in permission mode 2
  SYNC_FLAG_TO_SYNC = 0x2,         // sent to the service by contact sync
  SYNC_FLAG_BLOCK_MESSAGES = 0x4,  // messages with the contact are blocked
  SYNC_FLAG_BLOCK_CALLS = 0x8,     // calls with the contact are blocked
  SYNC_FLAG_VIDEO_BUSY = 0x10,     // video calls from the contact are answered busy
  SYNC_FLAG_BLOCK_GROUP = 0x20,    // group messages from the contact are blocked
  SYNC_FLAG_HIDE_PROFILE = 0x40,   // the own profile is hidden from the contact
  SYNC_FLAG_CLASS_C = 0x200,       // may write in permission mode 3
  SYNC_FLAG_CLASS_B = 0x400,       // may write in permission mode 1
  SYNC_FLAG_DELETED = 0x4000,      // the contact was deleted
  SYNC_FLAGS_TOLD = 0x4c,          // the bits the contact is told (code 518)
};

enum : uint64_t {
  CONTACT_FLAGS_TRUST_MS = 900000,  // mirrors are read again after this long
};

// Permission modes (the session state's contact_permission).
enum : uint16_t {
  PERMIT_ANYONE = 0,
  PERMIT_CLASS_B = 1,
  PERMIT_CLASS_A = 2,
  PERMIT_CLASS_C = 3,
};

// Answers of check_sender.
enum : int32_t {
  CHECK_ACCEPT = 0,
  CHECK_BLOCKED = 1,
  CHECK_HOLD = 2,
};

// Whether the permission mode lets the message (may be NULL) pass between
// the account and the entry's peer: 1 allowed, 0 refused. Mode 0 allows
// everything; system messages and messages from the system uid pass, and
// so do the account's own passive sends (a received record's passive flag
// is its sender's and passes nothing); otherwise the mode's class bit must
// be in the peer's sync flags.
int32_t check_permission(DBApp* app, MessageParams* params, PeerEntry* entry);
// 1 when messages with the entry's contact are blocked (by either side) or
// the own profile is hidden from it, else 0.
int32_t is_blocked(DBApp* app, PeerEntry* entry);
// 1 when this account blocks the messages of the contact at address (its
// sync flags), else 0: nothing it sends changes the account's data. It
// holds the account for the lookup.
int32_t blocks_messages_of(DBApp* app, const char* address);
// Reads both words of a contact from the store when the mirrors are older
// than CONTACT_FLAGS_TRUST_MS (a store is open; group entries have none).
void refresh_contact_flags(DBApp* app, PeerEntry* entry);

// Atomic accesses of the mirrors.
uint32_t peer_sync_flags(const PeerEntry* entry);
uint32_t peer_contact_flags(const PeerEntry* entry);
// Stores sync flags; the previous ones.
uint32_t peer_swap_sync_flags(PeerEntry* entry, uint32_t flags);
// Sets and clears contact flag bits; the previous flags.
uint32_t peer_change_contact_flags(PeerEntry* entry, uint32_t set, uint32_t clear);
