// The send path of a DBApp: what its message operation checks before a
// message reaches the engine, the resend pass of stored messages that wait,
// and the recent-send cache.
//
// message (store/send.cpp): permissions (DBApp::permissions) and the rate
// limit for user messages (channel 0, not system), the peer's forced status,
// the contact check, then, under send_lock, the engine's own message. The
// engine hands every message with data back to on_message with status 0
// before queuing it: that is where its row is written (store/receive.cpp).
// While messages wait (DBApp::pending), new ones are only stored (the engine
// queues control messages all the same); a resend pass sends the waiting
// rows oldest first. Refusals of the engine other than 133 are absorbed: the
// row waits and pending is set.
//
// Locks: send_lock is held around the engine's message and the whole resend
// pass, always before the engine's queue lock. A thread that holds it and is
// called back (an end-to-end notice, an undeliverable report, a listener
// that sends from its callback) may send again: the lock is not taken twice
// by one thread. cache_lock guards the recent-send cache and the peers'
// sent_presence_* fields and is taken with nothing called under it.
#pragma once

#include <cstdint>

class DBApp;

enum : int32_t {
  SEND_RECEIPT_EXPIRY_S = 62208000,  // expiry of read receipts
  SEND_PRESENCE_BODY = 128,          // presence body buffer
  SEND_RECEIPT_BODY = 32,            // read-receipt body buffer
};

// Rich-body tags of read receipts and presence messages.
enum : uint16_t {
  SEND_TAG_READ_ID = 20,
  SEND_TAG_PRESENCE_TYPE = 21,
  SEND_TAG_PRESENCE_VALUE = 22,
  SEND_TAG_PRESENCE_END = 31,
};

// The resend pass: the waiting rows (status 0, not held, not expired) go to
// the engine oldest first until it refuses one. The rows read, or -1 when
// the read failed; 0 without a store. Clears pending when no row was read.
int send_pending(DBApp* app);

// Called by on_message with the result of writing the row of a message the
// engine hands back (saveMessage: 0 or -1). When that message was only to
// be stored (pending) and was sent by this thread, a failed write makes
// message answer -1 instead of accepting it.
void send_note_echo_saved(DBApp* app, int result);

// The recent-send cache: messages sent without being stored that asked for
// receipts, so that their statuses can be attributed. sent_cache_add fills
// the first free entry (the oldest when all are used; peer only for gid 0,
// cut to 63 characters). sent_cache_find gives the entry's index and
// refreshes its time, or -1; with gid and peer (room bytes, may be NULL) it
// copies the entry's group and peer. sent_cache_remove empties one entry
// (other indexes are ignored).
void sent_cache_add(DBApp* app, uint32_t id, uint32_t gid, const char* peer);
int sent_cache_find(DBApp* app, uint32_t id, uint32_t* gid, char* peer, int room);
void sent_cache_remove(DBApp* app, int index);
