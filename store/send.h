// The send path of a DBApp: what its message operation checks before a
// message reaches the engine, the resend pass of stored messages that wait,
// and the recent-send cache.
//
// message (store/send.cpp): permissions (DBApp::permissions) and the rate
// limit for user messages (channel 0, not system), the peer's forced status,
// the contact check, then, under send_lock, the engine's own message. The
// engine hands every message with data back to on_message with status 0
// before queuing it: that is where its row is written (store/receive.cpp).
// A message that gets a row is handed to the engine first only to be stored,
// and queued once its row is written; one whose row is refused (a failed
// write, a row of its id that stands) is answered -1 and never leaves.
// While messages wait (DBApp::pending), new ones are only stored (the engine
// queues control messages all the same); a resend pass sends the waiting
// rows oldest first, each once while the engine holds it. A busy or full
// queue (157, 158) is absorbed: the row waits and pending is set; so is an
// end-to-end refusal whose cause may pass (138 to a peer that is not
// blocked). Another refusal other than 133 (138 of a blocked peer) fails
// the row and tells the application. A message that has no row gets the
// engine's refusal back.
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
struct AccountHold;
struct MessageParams;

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

enum : uint32_t {
  SEND_RESEND_INTERVAL_MS = 60000,  // a row is sent again for a peer's request at most this often
  SEND_RESEND_REMEMBERED = 4096,    // rows remembered for that
  SEND_PASSING_RETRY_MS = 3000,     // a row refused for a passing cause is tried again after this
};
// Sub-kind of DBApp::resend_timer (kind PEER_TIMER_KIND, owner the DBApp):
// the resend pass after a passing refusal.
enum : uint8_t { SEND_TIMER_RESEND = 4 };
// The timer's run: a resend pass.
void send_resend_due(DBApp* app);

// The resend pass: the waiting rows (status 0, not held, not expired) go to
// the engine oldest first. A row the engine still holds (send_handed_queued)
// is passed over; a busy or full queue (157, 158) ends the pass, the rest
// waits for the next one; a row refused for good is failed and the pass goes
// on (send_refused); a row refused for a passing end-to-end cause waits for
// the next pass and this one goes on. The rows read, or -1 when the read
// failed; 0 without a store. Clears pending unless the pass ended at a busy
// or full queue.
int send_pending(DBApp* app);

// A peer's request to send its messages again (resend_from): of the rows
// ids (count of them), those not sent again for a request within the last
// SEND_RESEND_INTERVAL_MS move to the front of ids and are remembered
// (DBApp::resend_asked, forgotten whole past SEND_RESEND_REMEMBERED rows);
// the rest is logged. How many were kept.
int send_resend_bound(DBApp* app, const char* peer, uint64_t* ids, int count);

// Rows handed to the engine (DBApp::handed). A row is added before the
// engine's message takes it, so that a report on another thread cannot come
// before it; removed again when the engine refuses it, and by any status
// report of its id. send_handed_queued: 1 when id was handed under the
// engine's present queue generation (it is queued, in flight, or its report
// is on the way), so that a resend pass does not hand it again; a row handed
// under an earlier generation was dropped with the queue and goes again.
void send_handed_add(DBApp* app, uint64_t id);
void send_handed_remove(DBApp* app, uint64_t id);
int send_handed_queued(DBApp* app, uint64_t id);
// The engine's own message for a row that is to go now: the row is added
// to the handed rows first, under the generation its record is queued
// under; a refusal removes it again. The engine's result; *passing (may be
// NULL) is 1 when it is an end-to-end refusal whose cause may pass, else 0.
int32_t send_handed_message(DBApp* app, MessageParams* p, const char* to, const void* data, int32_t len, int* passing);

// Statuses owed to rows (DBApp::status_owed): a report that reached the
// application while its row could not be written. send_status_owe records
// it; send_owed_write writes what is owed, keeping what still fails; a
// resend pass does not send a row that is owed a status
// (send_status_owed, which writes it first). The row leaves the handed
// rows all the same: the engine is done with it.
void send_status_owe(DBApp* app, uint64_t id, int32_t status);
// The row of id took a later status: what it was owed is dropped (an older
// "sent" never overwrites a later report).
void send_status_settled(DBApp* app, uint64_t id);
void send_owed_write(DBApp* app);
int send_status_owed(DBApp* app, const MessageParams* p, const char* peer);

// What a refusal of the engine (code) means for the stored row of p: 1 it
// waits for a resend pass, and a pass ends there (busy, no room: the queue
// takes nothing more now); 2 it waits for the next pass, and a pass goes on
// past it (passing: an end-to-end refusal whose cause may pass, which holds
// back no other message); 0 it was dealt with: refused for good, its row
// gets the code as its status (a code without the failure bit: 132,
// undeliverable) and the application is told through deliver_status_to_app.
// A bad request (133) is the caller's to handle.
int send_refused(DBApp* app, MessageParams* p, const char* peer, int32_t code, int passing);

// Called by on_message with the result of writing the row of a message the
// engine hands back (saveMessage: 0, SAVE_REPEAT or -1). When that message
// was sent by this thread, a write that failed or found a row of its id
// (SAVE_REPEAT) makes message answer -1: it is not queued.
void send_note_echo_saved(DBApp* app, int result);
// The address a one-to-one message went to: to, or for a message sent to
// its uid alone (p->uid, to blank) the address the uid map gives that uid,
// so that its row and its recent-send entry name its recipient and its
// reports are taken from there; to when no address is known. The text
// given is the peer record's: used only within the caller's hold.
const char* send_recipient(DBApp* app, const AccountHold* account, const MessageParams* p, const char* to);
// Flag bits the row of a message this thread hands to the engine keeps
// although the engine clears them: MSG_FLAG_LOCAL_ONLY when the caller asked
// for the message to be only stored (such a row never leaves), else 0.
uint64_t send_echo_kept_flags(DBApp* app);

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
