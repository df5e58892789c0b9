// Linked-device sync: what another device of the account sent reaches this
// one as a batch (control code 14) and is applied as the account's own; the
// other direction tells the account's other devices, through the service,
// of deletions (27) and group read states (28) made here.
//
// Code 14 is an account code: it acts only after the control sender check
// (the system uid or an own uid, store/control.h).
#pragma once

#include <cstdint>

#include "runtime/pool.h"  // Blob

class DBApp;
struct MessageParams;

enum : uint32_t {
  LINKED_DELETE_KEEP = 2,          // code 27 arg: keep a deleted-message marker
  LINKED_DELETE_REMOVE = 4,        // code 27 arg: remove the rows
  LINKED_ID_LEN = 8,               // one id in codes 27 and 28
  LINKED_SYNC_COUNT = 0xfff,       // code 31 copy: arg bits of the address count
  LINKED_SKIP_FLAG = 0x80,         // a copy with this message flag is not applied
  LINKED_HIDDEN_FLAGS = 0x40000c,  // flag bits 2, 3, 22: not applied unless system
};

// Code 14: applies each message of the batch. 0 when the batch ended, -1
// when its first message did not decode.
int32_t on_sync_linked_sent(DBApp* app, const void* body, int32_t len, uint64_t when);
// One copied message (peer: the conversation's address, counted).
void apply_linked_message(DBApp* app, MessageParams* params, const Blob* peer, const Blob* body, uint64_t when);
// A copied code 27: the ids (8 bytes each), or with a shorter body the
// whole conversation, deleted here regardless of the edit window.
void sync_deleted(DBApp* app, MessageParams* params, const Blob* peer, const Blob* body);
// A copied code 31 (another device's contact-sync request).
void sync_linked_contact(DBApp* app, MessageParams* params, const Blob* peer, const Blob* body);
// A read receipt sent on another device: the conversation read up to the
// message id.
void mark_read_from_linked(DBApp* app, uint64_t id);
// 1 when the message's expiry has passed since when.
int is_expired(DBApp* app, const MessageParams* params, uint64_t when);

// Code 27: deletions made here. Only when the service offers sync (or its
// option bit 14 is set): 0 otherwise. ids (8 bytes each) go to the service
// address "1", in as many messages as needed; with an address or a group
// the whole conversation is named instead (the ids are dropped; a group
// drops the address). keep_marker: markers were kept (arg 2, else 4). -1
// when nothing is named, else send_control_message's result (the first
// failure).
int32_t send_delete_sync(DBApp* app, const uint64_t* ids, int32_t count, const char* address, uint32_t gid,
                         int32_t keep_marker);
// Code 27 for a conversation deleted up to up_to_ms (address, else the
// group gid): the ids of the rows that deletion removes, read before it, go
// in the id form, since the conversation form would delete every row on the
// other devices. 0 when the service does not sync or no row matches, -1
// without a conversation, else as send_delete_sync.
int32_t send_delete_sync_up_to(DBApp* app, const char* address, uint32_t gid, uint64_t up_to_ms);
// Code 28: a group message of this account reached status (2 delivered, 3
// read). 0 when the service does not sync, else the control message's
// result.
int32_t send_read_sync(DBApp* app, uint64_t id, int32_t status);
