// DBApp's receive path: on_message, on_message_status, on_connection_status,
// on_e2e_status and on_group_member, and the deliveries to app_notify.
#include "store/receive.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/app_calls.h"
#include "engine/holds.h"
#include "engine/msgparams.h"
#include "engine/peers.h"
#include "runtime/log.h"
#include "runtime/strutil.h"
#include "runtime/thread.h"
#include "store/contact_checks.h"
#include "store/contact_rows.h"
#include "store/contact_sync.h"
#include "store/dbapp.h"
#include "store/group_aside.h"
#include "store/linked_sync.h"
#include "store/members_store.h"
#include "store/message_query.h"
#include "store/message_rows.h"
#include "store/message_status.h"
#include "store/message_store.h"
#include "store/presence.h"
#include "store/read_session.h"
#include "store/reltime.h"
#include "store/rich.h"
#include "store/send.h"
#include "store/status_history.h"
#include "store/told.h"
#include "store/uid_map.h"

namespace {

constexpr uint64_t kNotStored = 0xCull;        // flag bits 2 and 3
constexpr uint64_t kReceiptAsked = 0x2ull;     // flag bit 1
constexpr uint32_t kRemoteOpUpdates = 1;       // remote_ops bit 0
constexpr int32_t kMemberOwn = 1;              // setMember: delete the address's row
constexpr uint64_t kHighHalf = 0xffffffffull;  // ids above this are 64-bit

uint64_t age_seconds(uint64_t now, uint64_t when) { return now > when ? (now - when) / 1000 : 0; }

// The store the caller's writes go to (store_in_use): on the thread of a
// received batch, the store the batch holds from its begin to its end (an
// open_database meanwhile does not move it).
MessageStore* writing_store(DBApp* app) { return store_in_use(app); }

bool store_open(DBApp* app) {
  MessageStore* store = writing_store(app);
  return store && isOpen(store);
}

// Whether the sender at address peer (uid: its uid) may speak for group
// gid: the service may, and a peer the store knows to be a member (a
// record from anyone else is kept aside until the group's member list says,
// store/group_aside.h).
bool group_sender(DBApp* app, uint32_t gid, const char* peer, uint32_t uid) {
  return group_member_known(app, gid, peer, uid);
}

// The batch cannot be stored: its held messages are dropped (none was
// stored or delivered), so that the batch, sent again, is taken. -1.
int batch_failed(DBApp* app) {
  receive_batch_clear(&app->rx_batch);
  app->rx_batch.failed = 1;
  return -1;
}

// The read session whose server sync the row answers, held: the row
// carries the id of a session whose request is out and belongs to the
// conversation the request named (the session's group, or its peer's
// one-to-one conversation; a summary, or a session that names neither,
// asked for every conversation). NULL for any other row. The wire marks
// the service's answer with nothing but the request's id, which went to the
// service alone; a peer's record that carries an id is no answer.
ReadSessionInfo* sync_session_of(DBApp* app, const MessageParams* p, const char* peer) {
  if (p->syncid > kHighHalf) return nullptr;  // session ids are 32-bit
  ReadSessionInfo* session = read_session_find(app, (uint32_t)p->syncid);
  if (!session) return nullptr;
  bool named = true;
  if (session->gid) named = p->groupid == session->gid;
  else if (!(session->flags & RS_SUMMARY) && !str_is_blank(session->address))
    named = !p->groupid && peer && strcmp(peer, session->address) == 0;
  if (named && __atomic_load_n(&session->sync_requested, __ATOMIC_ACQUIRE) == RS_SYNC_ASKED) return session;
  read_session_release(app, session);
  return nullptr;
}

// A row the server sent for a read session's sync request: stored when the
// store lacks it (a row never changes a stored one). A record that answers
// no request out (a peer's, a row after its answer ended) is dropped. A row
// of a received batch that cannot be written fails the batch (it comes
// again, and the session hears of its end then). 0.
int32_t receive_sync_row(DBApp* app, MessageParams* p, const char* peer, const void* data, int32_t len) {
  ReadSessionInfo* session = sync_session_of(app, p, peer);
  if (!session) {
    LOG_EF(__func__, "history row from uid %u answers no sync request out for its conversation: dropped\n",
           (unsigned)p->uid);
    return 0;
  }
  p->flags &= ~MSG_FLAG_STATUS_UPDATE;  // adds a row, updates none
  const bool failed = store_open(app) && len != 0 && saveMessage(writing_store(app), p, peer, data, len) < 0 &&
                      receive_batch_mine(&app->rx_batch);
  if (failed) batch_failed(app);
  if (failed || !(p->flags & MSG_FLAG_LAST_ROW)) {
    read_session_release(app, session);
    return 0;
  }
  const bool nothing_older = (p->flags & MSG_FLAG_NO_MORE_ROWS) || p->sync_left == 0;
  // The end of the request that is out, told once: a batch that comes again
  // with this row finds it answered.
  const int32_t was = __atomic_exchange_n(&session->sync_requested, nothing_older ? RS_SYNC_ENDED : 0,
                                          __ATOMIC_ACQ_REL);
  const uint32_t id = session->id;
  read_session_release(app, session);
  if (was == RS_SYNC_ASKED && app->app_notify) app->app_notify->on_sync_end(id, p->sync_left, p->flags);
  return 0;
}

// A waiting row of a resend pass goes to the engine's own message, unless
// the engine still holds it from an earlier hand. 0 to go on with the next
// row, -1 to end the pass (the queue is busy or full).
int32_t resend_row(DBApp* app, MessageParams* p, const char* peer, const void* data, int32_t len, uint64_t age) {
  if (p->flags & MSG_FLAG_HELD) return 0;
  if (send_handed_queued(app, p->id) || send_status_owed(app, p, peer)) return 0;
  // A report that came since the row was read is in the row by now (it
  // leaves the handed rows only after that).
  MessageParams now_stored;
  if (readMessageHeader(writing_store(app), p->id, &now_stored, nullptr, 0) == 0 &&
      now_stored.status != MSG_STATUS_PENDING)
    return 0;
  p->expiry = age < (uint64_t)(p->expiry > 0 ? p->expiry : 0) ? p->expiry - (int32_t)age : 0;
  // The reader's marks of the last row are no flags of the message.
  p->flags &= ~(MSG_FLAG_LAST_ROW | MSG_FLAG_NO_MORE_ROWS);
  p->flags |= MSG_FLAG_NO_WAKE;
  int passing = 0;
  int32_t r = send_handed_message(app, p, peer, data, len, &passing);
  if (r == 0) return 0;
  if (r == KR_BAD_REQUEST && p->id) {
    // Refused for good: the row goes, the pass goes on (it would otherwise
    // stop here with nothing left in flight to start the next one).
    if (writing_store(app)) deleteMessage(writing_store(app), p->id, 0);
    return 0;
  }
  if (send_refused(app, p, peer, r, passing) != 1) return 0;  // failed, or waits for the next pass
  app->resend_stopped = 1;
  app->request_send();
  return -1;
}

// The checks of a message from the wire, in their order. 1 when it passes;
// else 0 with the answer of on_message in *result.
int receive_checks(DBApp* app, MessageParams* p, const char* peer, const void* data, int32_t len, PeerEntry* entry,
                   uint64_t now, uint64_t age, int32_t* result) {
  *result = 0;
  app->last_received_ms = p->when;
  contact_sync_if_pending(app);
  if (app->check_sender(p, peer, 1) != 0) return 0;
  if (!check_permission(app, p, entry)) return 0;
  if (is_duplicate_received(app, p, data, len)) return 0;
  if (p->age_sent && p->age_sent < age) return 0;
  if (p->flags & MSG_FLAG_SYSTEM) {
    *result = app->dispatch_system_message(p, peer, data, len);
    return 0;
  }
  if (p->groupid) {
    // A sender not known to be a member waits for the group's member list.
    const int aside = group_record_aside(app, ASIDE_MESSAGE, p->groupid, p, peer, data, len, 0);
    if (aside < 0 && receive_batch_mine(&app->rx_batch)) batch_failed(app);  // not kept: the batch comes again
    if (aside != 0) return 0;
  }
  // The accepted-update mark is the store's own: on a record of the wire it
  // asks for an update like the update flag, and is judged as one.
  if (p->id && (p->flags & (MSG_FLAG_UPDATE | MSG_FLAG_STATUS_UPDATE))) {
    if (!store_open(app) || !app->edit_window || !(app->remote_ops & kRemoteOpUpdates)) return 0;
    // The sender's own message, where the store keeps it: an edit never
    // reaches another sender's row, and reaches a row that was moved.
    uint64_t stored = 0;
    const uint64_t target = sender_message_id(writing_store(app), p->id, peer ? peer : "", &stored);
    if (target == 0 || stored == 0 || age_seconds(now, stored) > app->edit_window) return 0;
    p->id = target;
    p->flags |= MSG_FLAG_STATUS_UPDATE;
  }
  update_presence_from_message(app, p, entry, message_is_presence_item(p, data, len));
  return 1;
}

// The conversation is on screen: a read session is open on it and either
// sends no receipts, or is active with the application in the foreground.
bool being_viewed(DBApp* app, const PeerEntry* entry) {
  if (!entry) return false;
  mutex_lock(&app->rs_lock);
  bool viewed = entry->rs_open && (!entry->rs_receipts || (entry->rs_active && app->is_foreground()));
  mutex_unlock(&app->rs_lock);
  return viewed;
}

// Writes the row of a received message or of an outgoing one just handed
// back into store, and works out the lifetime the application is told
// (age_sent). viewed: being_viewed when the message arrived. A received
// message whose id a distinct stored message holds is stored under a new id
// (store_distinct). 0, 1 (SAVE_REPEAT) when the store holds the message
// already (nothing new to show), or -1 when the row write failed.
int store_message(DBApp* app, MessageStore* store, MessageParams* p, const char* peer, const void* data, int32_t len,
                  bool viewed, uint64_t age) {
  int saved = 0;
  if (p->id && !(p->flags & kNotStored)) {
    const uint16_t status = p->status;
    const uint64_t own = p->flags;
    if (status == MSG_STATUS_RECEIVED && viewed) p->status = MSG_STATUS_RECEIVED_READ;
    if (p->flags & MSG_FLAG_UPDATE) p->flags |= MSG_FLAG_STATUS_UPDATE;
    if (p->origin == 0 && status == MSG_STATUS_PENDING) p->flags |= send_echo_kept_flags(app);
    // A received message the store moved to an id of its own is stored
    // already, also after the row at its id went.
    const bool received = p->origin == 0 && status == MSG_STATUS_RECEIVED;
    const int moved = received ? stored_moved(store, p, peer ? peer : "", data, len) : 0;
    saved = moved < 0 ? -1 : moved ? SAVE_REPEAT : saveMessage(store, p, peer ? peer : "", data, len);
    if (saved == SAVE_REPEAT && received && !moved) saved = store_distinct(store, p, peer ? peer : "", data, len);
    if (p->origin == 0 && status == MSG_STATUS_PENDING) send_note_echo_saved(app, saved);
    p->status = status;
    p->flags = own;
  }
  if (p->status != MSG_STATUS_RECEIVED && p->status != MSG_STATUS_RECEIVED_READ) return saved < 0 ? -1 : 0;
  if (p->age_sent && age < p->age_sent) p->age_sent -= (uint32_t)age;
  if (p->age_recv && (!p->age_sent || p->age_recv < p->age_sent)) p->age_sent = p->age_recv;
  if (p->age_read && viewed && (!p->age_sent || p->age_read < p->age_sent)) p->age_sent = p->age_read;
  return saved < 0 ? -1 : saved == SAVE_REPEAT ? SAVE_REPEAT : 0;
}

// Remembers the newest received message that waits for a read receipt and,
// when the conversation is active in the foreground, sends the receipt.
void track_read_receipt(DBApp* app, MessageParams* p, PeerEntry* entry) {
  if (!entry || p->status != MSG_STATUS_RECEIVED || !(p->flags & kReceiptAsked)) return;
  mutex_lock(&app->rs_lock);
  bool tracked = entry->rs_receipts != 0;
  if (tracked && (p->when > entry->receipt_ms || p->origin == 0)) {
    entry->receipt_ms = p->when;
    entry->receipt_mid = p->id;
    entry->receipt_type = p->type;
  }
  bool send_now = tracked && p->origin == 0 && app->is_foreground() && entry->rs_active;
  mutex_unlock(&app->rs_lock);
  if (send_now) send_session_read_receipt(app, entry);
}

// Step of a rich body: decoded into rich. 1 to go on; else 0 with the answer
// in *result (a bad body, a receipt or a presence item).
int receive_rich(DBApp* app, MessageParams* p, const char* peer, const void* data, int32_t len, RichInfo* rich,
                 int32_t* result) {
  *result = 0;
  if (rich_decode((const uint8_t*)data, len, rich) != 0) {
    LOG_E("rich decode failed: o %u s %u len %d\n", (unsigned)p->origin, (unsigned)p->status, (int)len);
    return 0;
  }
  if (rich->acked_mid) {
    if (p->origin == 0) *result = mark_read_by_receipt(app, p, peer, rich->acked_mid);
    return 0;
  }
  if (rich->has_presence) {
    if (p->origin == 0)
      *result = process_presence(app, p, peer, rich->presence_type, rich->presence_value, rich->presence_interval);
    return 0;
  }
  return 1;
}

// The status report for mid of a receipt or a completed group count.
int32_t report_status(DBApp* app, const MessageParams* p, const char* peer, uint64_t mid, int32_t status) {
  MessageParams copy = *p;
  copy.channel = 0;
  copy.status = (uint16_t)status;
  copy.id = mid;
  return deliver_status_to_app(app, &copy, peer, 1);
}

// A status that its row takes once: told only when it changes the row
// (sent statuses, delivered and failed statuses of one-to-one messages, and
// the failures of group messages). Read marks earlier rows too; a group's
// "delivered" is counted by its members.
bool told_once(const MessageParams* p, const MessageParams* row) {
  if (p->status & MSG_STATUS_FAILED_BIT) return true;
  return p->status == MSG_STATUS_SENT || (p->status == MSG_STATUS_DELIVERED && !row->groupid);
}

// Writes a status its row takes once in one transaction with its told
// record (when there is a listener to tell): the rows changed, or -1.
// *recorded 1 when the record was written.
// Whether a status told on this thread commits with a told record of
// store: on the worker's thread (a batch's included), outside the
// callbacks of a record of store being told. The record and its cursor are
// the worker's alone: a record written on another thread, or inside a
// callback of the record being told, would replace the one the worker
// walks. Such a status (an undeliverable record while offline) is told
// right after its commit, without a record.
bool records_told(DBApp* app, const MessageStore* store) {
  return app->app_notify && (receive_batch_mine(&app->rx_batch) || sys_gettid() == app->worker.thread_id.load()) &&
         told_recording(store);
}

int status_write_told(DBApp* app, MessageStore* store, const MessageParams* p, const char* peer, int* recorded) {
  store_read_release(store);  // a batch's checks' read ends before the write
  if (!records_told(app, store) || store_batch_begin(store) != 0)
    return updateMessageStatus(store, p->id, p->status, peer, p->groupid, p->when);
  const int changed = updateMessageStatus(store, p->id, p->status, peer, p->groupid, p->when);
  const ToldEntry entry = {p->id, p->status, TOLD_STATUS};
  if (changed < 0 || (changed > 0 && told_write(store, &entry, 1) != 0)) {
    store_batch_rollback(store);
    return -1;
  }
  if (store_batch_commit(store) != 0) return -1;
  *recorded = changed > 0;
  return changed;
}

// A status whose row does not show that it was told: a "read" (it marks
// earlier rows too), a status of a message without a row. Noted (told_note).
bool told_noted(const MessageParams* p, const MessageParams* row) {
  return p->status != MSG_STATUS_PENDING && (!row || p->status == MSG_STATUS_READ);
}

// Writes a noted status (row: its message has a row to take it) in one
// transaction with its note and, when there is a listener to tell, its told
// record: 1 when it is new (*recorded 1 with the record), 0 when it was
// told before, -1 when it could not be written.
int status_write_noted(DBApp* app, MessageStore* store, const MessageParams* p, const char* peer, bool row,
                       int* recorded) {
  store_read_release(store);  // a batch's checks' read ends before the write
  if (store_batch_begin(store) != 0) return -1;
  const int changed = row ? updateMessageStatus(store, p->id, p->status, peer, p->groupid, p->when) : 0;
  const int fresh = changed < 0 ? -1 : told_note(store, p->id, p->status);
  const ToldEntry entry = {p->id, p->status, TOLD_STATUS};
  const bool record = records_told(app, store);
  if (fresh < 0 || (fresh > 0 && record && told_write(store, &entry, 1) != 0)) {
    store_batch_rollback(store);
    return -1;
  }
  if (told_note_commit(store) != 0) return -1;
  *recorded = fresh > 0 && record;
  return fresh;
}

// The store's part of a status report (row: the message's stored header,
// NULL when it has none). 1 to report it; 0 when nothing is reported (the
// store took nothing new); -1 when the message's row or the member's time
// could not be written. A status its row takes once, and a noted one
// (told_noted), commits with its told record (*recorded 1; the caller
// advances the record once it was told); a noted one told before is not
// reported again.
int status_to_store(DBApp* app, MessageParams* p, const char* peer, int cached, const MessageParams* row,
                    int* recorded) {
  MessageStore* store = writing_store(app);
  const int status = p->status;
  int partial = 0;
  if (status == MSG_STATUS_DELIVERED || status == MSG_STATUS_READ) {
    int r = add_status_history(store, p->groupid, (uint32_t)p->id, p->uid, status, p->when);
    if (r == STATUS_HISTORY_UNWRITTEN) return -1;
    if (r < 0 || r == STATUS_HISTORY_REPEAT) return 0;
    if (r == 0 && p->groupid) send_read_sync(app, p->id, status);
    if (r > 0) {
      p->status_flags = 1;
      partial = 1;
    }
  }
  const bool noted = told_noted(p, row);
  if (!partial && (noted || !cached)) {
    const bool once = row && told_once(p, row);
    int changed = noted  ? status_write_noted(app, store, p, peer, row != nullptr, recorded)
                  : once ? status_write_told(app, store, p, peer, recorded)
                         : updateMessageStatus(store, p->id, status, peer, p->groupid, p->when);
    // A message without a row has nothing in the store to wait for: a note
    // that cannot be written (a full disk) leaves it told all the same,
    // and kept in memory until a later write takes its note.
    if (changed < 0 && noted && !row) changed = told_note_unwritten(store, p->id, p->status);
    if (changed < 0) return -1;
    send_status_settled(app, p->id);  // an older owed status does not overwrite this one
    if ((once || noted) && changed == 0) return 0;
  }
  if (p->channel == CHANNEL_RECEIPT && status == MSG_STATUS_SENT) cleanup_periodic(app, 0);
  if (status == MSG_STATUS_NOT_MEMBER && p->groupid) {
    setContactFlags(store, nullptr, p->groupid, RECEIVE_CONTACT_NOT_MEMBER, 0);
    account_call_held(app, "status", 0, [&](const AccountHold* account) {
      GroupEntry* group = get_group(app, account, p->groupid, 0);
      if (group) __atomic_or_fetch(&group->contact_flags, RECEIVE_CONTACT_NOT_MEMBER, __ATOMIC_RELAXED);
      return 0;
    });
    const char* own = app->get_address();
    if (own) setMember(store, p->groupid, own, (int32_t)strlen(own), 0, kMemberOwn);
  }
  if ((status == MSG_STATUS_FORCED_B || status == MSG_STATUS_NOT_MEMBER) && p->groupid)
    setMemberValue(store, p->groupid, RECEIVE_MEMBER_LIST_TIME, 0);
  if (status == MSG_STATUS_FORCED_B && peer && *peer) resetUidTimestamps(store, peer);
  return 1;
}

// What on_message does with a message once it is stored: to the
// application (a rich one through prepare_message_bundle; rich is its
// decoded record, NULL to decode it again). 0, or the application's answer.
int32_t deliver_received(DBApp* app, MessageParams* p, const char* peer, const void* data, int32_t len,
                         PeerEntry* entry, uint64_t now, RichInfo* rich) {
  if ((p->origin == 0 && p->status == MSG_STATUS_PENDING) || !app->app_notify) return 0;
  if (message_when_bogus(p->when, now)) {
    LOG_BUG("on_message", "`when` has bad value: %lu\n", (unsigned long)p->when);
    p->when = now;
  }
  track_read_receipt(app, p, entry);
  if (!(p->flags & MSG_FLAG_RICH)) return deliver_to_app(app, p, peer, data, len);
  if (len == 0 &&
      !(p->origin == READ_MODE_SESSION && (p->status == MSG_STATUS_PENDING || p->status == MSG_STATUS_UNDELIVERABLE)))
    return 0;
  RichInfo decoded;
  if (!rich) {
    memset(&decoded, 0, sizeof decoded);
    if (rich_decode((const uint8_t*)data, len, &decoded) != 0) return 0;
    rich = &decoded;
  }
  return app->prepare_message_bundle(p, peer, rich, 0);
}

// A message from the wire that a received batch holds until its end: a
// plain received one (no update, no system message, no history row).
bool holdable(const MessageParams* p) {
  return p->origin == 0 && p->status == MSG_STATUS_RECEIVED && !p->syncid &&
         !(p->flags & (MSG_FLAG_SYSTEM | MSG_FLAG_UPDATE | MSG_FLAG_STATUS_UPDATE));
}

// The held messages the store took as new, as told entries, into told.
void held_entries(const ReceiveBatch* b, std::vector<ToldEntry>* told) {
  told->clear();
  for (int32_t i = 0; i < b->count; i++)
    if (!b->held[i].repeat) told->push_back(ToldEntry{b->held[i].params.id, b->held[i].params.status, TOLD_MESSAGE});
}

// Delivers the held messages the store took as new, in their order; with
// a told record (recorded) its cursor passes each once its callback
// returned: a kill tells again only the one under way (store/told.h).
void deliver_held(DBApp* app, ReceiveBatch* b, bool recorded) {
  uint32_t told = 0;
  b->delivering = 1;
  if (recorded) told_advance(b->store, 0);
  if (recorded) told_telling(b->store, 1);
  for (int32_t i = 0; i < b->count; i++) {
    HeldMessage* h = &b->held[i];
    if (h->repeat) continue;
    deliver_received(app, &h->params, receive_batch_peer(b, h), receive_batch_data(b, h), h->len, h->entry, h->now,
                     nullptr);
    if (recorded) told_advance(b->store, ++told);
  }
  if (recorded) told_telling(b->store, 0);  // told whole: the record goes
  b->delivering = 0;
}

// Writes the held messages into the batch's store in one transaction with
// the told record of those the store took as new, and, once it is
// committed, delivers them (deliver_held). A transaction that cannot
// begin, a row or record that cannot be written or a failed commit fails
// the batch (batch_failed). 0, or -1 when the batch failed.
int flush_held(DBApp* app) {
  ReceiveBatch* b = &app->rx_batch;
  if (b->count == 0 || b->delivering) return 0;
  MessageStore* store = b->store;
  if (!store || !isOpen(store)) return batch_failed(app);
  store_read_release(store);  // the checks' read ends before the batch writes
  if (store_batch_begin(store) != 0) return batch_failed(app);
  int failed = 0;
  for (int32_t i = 0; i < b->count && !failed; i++) {
    HeldMessage* h = &b->held[i];
    const int r = store_message(app, store, &h->params, receive_batch_peer(b, h), receive_batch_data(b, h), h->len,
                                h->viewed != 0, h->age);
    failed = r < 0;
    h->repeat = r == SAVE_REPEAT;
  }
  std::vector<ToldEntry> told;
  if (!failed && app->app_notify) {
    held_entries(b, &told);
    failed = told_write(store, told.data(), (int32_t)told.size()) != 0;
  }
  if (failed) {
    store_batch_rollback(store);
    return batch_failed(app);
  }
  if (store_batch_commit(store) != 0) return batch_failed(app);
  deliver_held(app, b, !told.empty());
  receive_batch_clear(b);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// A received batch
// ---------------------------------------------------------------------------

int32_t DBApp::batch_begin() {
  // The batch keeps one store from its begin to its end.
  rx_batch.store = store_hold(this);
  const bool open = rx_batch.store && isOpen(rx_batch.store);
  const bool missing = store_wanted.load() && !open;
  rx_batch.owner = open || missing ? sys_gettid() : 0;
  rx_batch.failed = 0;
  if (missing) {
    LOG_EF("batch_begin", "received batch not acknowledged: the database is not open\n");
    batch_failed(this);
  }
  return 0;
}

int32_t DBApp::store_writable() {
  if (!store_wanted.load()) return 0;
  // An application thread may open another database meanwhile.
  MessageStore* probed = store_hold(this);
  const int32_t result = isOpen(probed) ? store_write_probe(probed) : -1;
  store_let_go(this, probed);
  return result;
}

int32_t DBApp::batch_end() {
  if (rx_batch.owner.load()) flush_held(this);
  MessageStore* held = rx_batch.store;
  if (held) store_read_release(held);
  rx_batch.owner = 0;
  rx_batch.store = nullptr;
  store_let_go(this, held);
  const int32_t result = rx_batch.failed ? -1 : 0;
  // Records kept aside that the batch released, or that follow them, are
  // taken now, in their order, as a batch of their own.
  if (result == 0 && aside_due) group_aside_take(this);
  return result;
}

// ---------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------

// The conversation's record of the installed account goes with the message
// through every step: the whole of it runs under a hold of the account
// (engine/holds.h).
int32_t DBApp::on_message(MessageParams* p, const char* peer, const void* data, int32_t len) {
  return account_call_held(this, "on_message", (int32_t)0,
                           [&](const AccountHold* account) { return on_message_held(account, p, peer, data, len); });
}

int32_t DBApp::on_message_held(const AccountHold* account, MessageParams* p, const char* peer, const void* data,
                               int32_t len) {
  if (p->flags & MSG_FLAG_BLANKED) p->flags &= ~MSG_FLAG_RICH;
  const bool batch = receive_batch_mine(&rx_batch) != 0;
  const bool echo = p->origin == 0 && p->status == MSG_STATUS_PENDING;
  // A batch that could not be stored takes nothing more: all of it comes
  // again.
  if (batch && rx_batch.failed && !echo) return 0;
  if (batch && !holdable(p) && flush_held(this) != 0 && !echo) return 0;  // the application sees the batch in order
  if (p->syncid) return receive_sync_row(this, p, peer, data, len);
  if (echo) peer = send_recipient(this, account, p, peer);  // a send to a uid alone keeps where it went
  const uint64_t now = now_ms();
  const uint64_t age = age_seconds(now, p->when);
  if (p->origin == READ_MODE_RESEND) return resend_row(this, p, peer, data, len, age);

  PeerEntry* entry = p->groupid ? get_group(this, account, p->groupid, 1) : get_peer(this, account, peer, 1);
  int32_t result = 0;
  if (p->origin == 0 && p->status == MSG_STATUS_RECEIVED &&
      !receive_checks(this, p, peer, data, len, entry, now, age, &result))
    return result;
  count_unread(this, p, entry);  // a record kept aside counts when it is taken
  if ((p->origin == READ_MODE_SESSION || p->origin == READ_MODE_SUMMARY) && p->status == RECEIVE_HELD_OFFLINE) {
    held_back = 1;
    p->status = conn_status.load() == CONN_ONLINE ? MSG_STATUS_SENT : MSG_STATUS_PENDING;
  }
  if (p->channel == CHANNEL_RECEIPT && p->origin == 0 && p->ackid && p->status == MSG_STATUS_RECEIVED)
    return mark_read_by_receipt(this, p, peer, p->ackid);
  RichInfo rich;
  memset(&rich, 0, sizeof rich);
  const bool is_rich = (p->flags & MSG_FLAG_RICH) != 0;
  if (is_rich && (p->status || p->origin) && !receive_rich(this, p, peer, data, len, &rich, &result)) return result;
  if (store_open(this) && p->origin == 0) {
    const bool viewed = being_viewed(this, entry);
    // Stored and delivered at the batch's end, once committed; a message
    // that cannot be held is stored now.
    if (batch && holdable(p) && receive_batch_hold(&rx_batch, p, peer, data, len, entry, now, age, viewed) == 0)
      return 0;
    const int stored = store_message(this, writing_store(this), p, peer, data, len, viewed, age);
    if (stored < 0 && batch && !echo) {
      batch_failed(this);  // not shown: the batch comes again
      return 0;
    }
    if (stored == SAVE_REPEAT && !echo) return 0;  // the store has it: shown before
  }
  return deliver_received(this, p, peer, data, len, entry, now, is_rich ? &rich : nullptr);
}

int32_t DBApp::group_sender_refused(uint32_t gid, const char* peer, uint32_t uid) {
  // A call's PDU or a location is of the moment and cannot wait for the
  // member list: only a sender the whole list shows is no member is refused.
  return store_call(this, [&](MessageStore* held) -> int32_t {
    if (peer_uid_is_service(this, uid) || !held || !isOpen(held)) return 0;
    return memberOfGroup(held, gid, peer) == 0 ? 1 : 0;
  });
}

int is_duplicate_received(DBApp* app, MessageParams* p, const void* data, int32_t len) {
  // An update carries the id of the message it changes: no duplicate.
  if (p->flags & (MSG_FLAG_UPDATE | MSG_FLAG_STATUS_UPDATE)) return 0;
  if (p->id <= kHighHalf || p->syncid) return 0;
  if (p->status != MSG_STATUS_RECEIVED && p->status != MSG_STATUS_RECEIVED_READ) return 0;
  const bool batch = receive_batch_mine(&app->rx_batch) != 0;
  if (batch && receive_batch_holds(&app->rx_batch, p->id)) return 1;
  if (!store_open(app)) return 0;
  MessageStore* store = writing_store(app);
  if (batch) store_read_hold(store);  // the batch's checks share one read
  return is_duplicate_mid(store, p, data, len, 1) == 1 ? 1 : 0;
}

int32_t deliver_to_app(DBApp* app, MessageParams* p, const char* peer, const void* data, int32_t len) {
  if (!app->app_notify || (p->flags & MSG_FLAG_SYSTEM)) return 0;
  if (p->channel > RECEIVE_CHANNEL_APP_MAX && p->channel != RECEIVE_CHANNEL_SHOWN && p->origin != READ_MODE_SUMMARY)
    return 0;
  set_message_date(p);
  app_call_message(app->app_notify, p, peer, data, len, app);
  return 0;
}

// ---------------------------------------------------------------------------
// Statuses and receipts
// ---------------------------------------------------------------------------

bool status_reaches_app(const DBApp* app, const MessageParams* p) {
  return app->app_notify && p->channel <= RECEIVE_CHANNEL_APP_MAX;
}

int32_t deliver_status_to_app(DBApp* app, MessageParams* p, const char* peer, int32_t is_last) {
  if (!status_reaches_app(app, p)) return 0;
  p->origin = 0;
  return app_call_status(app->app_notify, p, peer, is_last);
}

namespace {

// Where own message mid went, as the store or the recent unstored sends
// know it: true with its group in *gid (0: one-to-one) and its recipient's
// address in to (room bytes); *row_status (when given) is its row's status,
// -1 without a row. false for a message known to neither, for a received
// one (its row names its sender), and for an id of more than 32 bits (the
// account's own ids have 32).
bool own_message_went(DBApp* app, uint64_t mid, uint32_t* gid, char* to, int room, int* row_status = nullptr) {
  *gid = 0;
  to[0] = 0;
  if (row_status) *row_status = -1;
  if (mid > kHighHalf) return false;
  MessageParams header;
  if (store_open(app) && readMessageHeader(writing_store(app), mid, &header, to, room) == 0) {
    *gid = header.groupid;
    if (row_status) *row_status = header.status;
    return header.status != MSG_STATUS_RECEIVED && header.status != MSG_STATUS_RECEIVED_READ;
  }
  return sent_cache_find(app, (uint32_t)mid, gid, to, room) >= 0;
}

// Whether a report about an own message that went to group gid, or to the
// address to (gid 0), came from there: the sender at address peer is its
// recipient, or a member of its group (group_sender). p->groupid is the
// group the report came through: a receipt comes through the message's
// group (through_group), a status may name it or not; a report about a
// one-to-one message names none.
bool through_its_group(const MessageParams* p, uint32_t gid, bool through_group) {
  return p->groupid == gid || (!through_group && !p->groupid);
}

bool from_where_it_went(DBApp* app, const MessageParams* p, const char* peer, uint32_t gid, const char* to,
                        bool through_group) {
  if (blocks_messages_of(app, peer)) return false;  // a blocked peer changes nothing
  if (gid) return through_its_group(p, gid, through_group) && group_sender(app, gid, peer, p->uid);
  return !p->groupid && peer && to[0] && strcmp(peer, to) == 0;
}

// Whether a receipt for own message mid came from where the message went
// (from_where_it_went). A message whose recipient is not known
// (own_message_went) has none to come from.
bool receipt_from_recipient(DBApp* app, const MessageParams* p, const char* peer, uint64_t mid) {
  uint32_t gid = 0;
  char to[DBAPP_RECENT_PEER_MAX];
  return own_message_went(app, mid, &gid, to, (int)sizeof to) && from_where_it_went(app, p, peer, gid, to, true);
}

// Whether a status of the wire moves an own message the way its giver may
// move it: never back to waiting (a resend pass would send it again) nor
// into a state of a received message; a peer (the recipient, a member)
// gives a delivery, a read or a failure it reports, not one the account
// sets itself when it holds a send back; the service its own statuses.
// Only forward: a failed row takes no "sent" (row_status -1: no row).
bool status_value_given(int status, bool service, int row_status) {
  if (status == MSG_STATUS_PENDING || status == MSG_STATUS_RECEIVED || status == MSG_STATUS_RECEIVED_READ) return false;
  if (status == MSG_STATUS_SENT && row_status >= 0 && (row_status & MSG_STATUS_FAILED_BIT)) return false;
  if (service || status == MSG_STATUS_DELIVERED || status == MSG_STATUS_READ) return true;
  return (status & MSG_STATUS_FAILED_BIT) && status != RECEIVE_HELD_BY_CHECK && status != RECEIVE_HELD_OFFLINE;
}

// Whether a status record of the wire may be taken (p->peer is its sender's
// record; the engine's own reports, the echoes of acknowledged records and
// the undeliverable ones, have none): its value as its giver may give it
// (status_value_given); a group's forced and not-a-member answers only the
// service gives; any other is taken from where its message went
// (from_where_it_went), which must be known. A status of a group message
// from a sender not known to be a member (nor blocked) is kept aside until
// the group's member list says (group_record_aside). 1 to take it; 0 when
// it was dropped (logged) or kept aside; -1 when it could not be kept
// aside.
int status_from_its_giver(DBApp* app, const MessageParams* p, const char* peer, int32_t is_last) {
  if (!p->peer) return 1;
  const bool service = peer_uid_is_service(app, p->uid) != 0;
  uint32_t gid = 0;
  int row_status = -1;
  char to[DBAPP_RECENT_PEER_MAX];
  const bool known = own_message_went(app, p->id, &gid, to, (int)sizeof to, &row_status);
  const int status = p->status;
  const char* why = "not given so";
  if (status_value_given(status, service, row_status)) {
    if (service) return 1;
    const bool service_only = (gid || p->groupid) && (status == MSG_STATUS_FORCED_A || status == MSG_STATUS_FORCED_B ||
                                                      status == MSG_STATUS_NOT_MEMBER);
    if (!service_only && known && gid && through_its_group(p, gid, false) && !blocks_messages_of(app, peer)) {
      const int aside = group_record_aside(app, ASIDE_STATUS, gid, p, peer, nullptr, 0, is_last);
      return aside == 0 ? 1 : aside > 0 ? 0 : -1;
    }
    if (!service_only && known && from_where_it_went(app, p, peer, gid, to, false)) return 1;
    why = service_only ? "only the service gives it" : "not from where the message went";
  }
  LOG_EF("on_message_status", "status %d of %llu from %s dropped: %s\n", status, (unsigned long long)p->id,
         peer ? peer : "", why);
  return 0;
}

// on_message_status within its call's hold on the store.
int32_t status_held(DBApp* app, MessageParams* p, const char* peer, int32_t is_last) {
  if (receive_batch_mine(&app->rx_batch) && app->rx_batch.failed) return 0;  // all of the batch comes again
  const int giver = status_from_its_giver(app, p, peer, is_last);
  if (giver < 0 && receive_batch_mine(&app->rx_batch)) batch_failed(app);  // not kept: the batch comes again
  if (giver <= 0) return 0;
  char cached_peer[DBAPP_RECENT_PEER_MAX];
  char header_peer[DBAPP_RECENT_PEER_MAX];
  int cached = -1;
  int reported = 1;
  int recorded = 0;
  MessageStore* const written = writing_store(app);
  if (p->status != MSG_STATUS_PENDING && p->status != MSG_STATUS_SENT) {
    uint32_t gid = 0;
    cached = sent_cache_find(app, (uint32_t)p->id, &gid, cached_peer, (int)sizeof cached_peer);
    if (cached >= 0) {
      p->groupid = gid;
      if (!peer && !gid) peer = cached_peer;
    }
  }
  if (p->fresh) {
    if (p->activity) update_presence_by_address(app, peer, p->groupid, p->when, p->activity);
    else if (p->fresh_online && (p->status == MSG_STATUS_DELIVERED || p->status == MSG_STATUS_READ))
      update_presence_by_address(app, peer, p->groupid, p->when, 0);
  }
  if (store_open(app)) {
    MessageParams header;
    memset(&header, 0, sizeof header);
    const bool row = readMessageHeader(written, p->id, &header, header_peer, (int)sizeof header_peer) == 0;
    if (row) {
      if (!peer) peer = header_peer;
      p->groupid = header.groupid;
    }
    if (row && told_once(p, &header) && header.status == p->status) {
      reported = 0;  // taken and told before (a telling a kill cut short is told at the next start)
    } else {
      reported = status_to_store(app, p, peer, cached >= 0, row ? &header : nullptr, &recorded);
    }
    if (reported < 0 && receive_batch_mine(&app->rx_batch)) {
      batch_failed(app);  // not shown: the batch comes again
      return 0;
    }
    // Reported all the same (nothing brings the report again); the row takes
    // its status later.
    if (reported < 0) send_status_owe(app, p->id, p->status);
  }
  // The engine is done with the message; its row shows the report first, so
  // that a resend pass meanwhile does not take it for a waiting one.
  if (p->status != MSG_STATUS_PENDING) send_handed_remove(app, p->id);
  if (!reported) return 0;
  // The entry attributes the message's later statuses too (each member's of
  // a group message, a read after a delivery): it goes with a one-to-one
  // message's read or failure, else when a later send takes its place.
  const bool last_status = !p->groupid && (p->status == MSG_STATUS_READ || (p->status & MSG_STATUS_FAILED_BIT));
  if (recorded) told_telling(written, 1);
  int32_t r = deliver_status_to_app(app, p, peer, is_last);
  if (last_status) sent_cache_remove(app, cached);
  if (recorded) told_advance(written, 1);
  if (recorded) told_telling(written, 0);  // told: the record goes
  return r;
}

}  // namespace

int32_t DBApp::on_message_status(MessageParams* p, const char* peer, int32_t is_last) {
  if (p->id == 0) return 0;
  // Reported on an application thread too (a send's): its store stays open.
  return store_call(this, [&](MessageStore*) { return status_held(this, p, peer, is_last); });
}

int32_t mark_read_by_receipt(DBApp* app, MessageParams* p, const char* peer, uint64_t read_id) {
  MessageStore* const store = writing_store(app);
  uint64_t mid = own_mid(app, read_id);
  if (!mid) {
    if (!p->groupid || !isOpen(store)) return 0;
    mid = lastSentGroupMessage(store, p->groupid, p->when);
    if (!mid) return 0;
  }
  if (!receipt_from_recipient(app, p, peer, mid)) {
    LOG_D(__func__, "receipt for %u not from its recipient\n", (unsigned)mid);
    return 0;
  }
  if (isOpen(store)) {
    int r = add_status_history(store, p->groupid, (uint32_t)mid, p->uid, MSG_STATUS_READ, p->when);
    if (r == STATUS_HISTORY_UNWRITTEN && receive_batch_mine(&app->rx_batch)) {
      batch_failed(app);  // not recorded: the batch comes again
      return 0;
    }
    if (r < 0 || r == STATUS_HISTORY_REPEAT) return 0;
    if (r > 0) {
      backfill_read_status(app, p, peer, (uint32_t)mid, MSG_STATUS_READ);
      p->status_flags = 1;
    } else {
      if (p->groupid) send_read_sync(app, mid, MSG_STATUS_READ);
      MessageParams read = *p;
      read.id = mid;
      read.status = MSG_STATUS_READ;
      int recorded = 0;
      const int fresh = status_write_noted(app, store, &read, peer, true, &recorded);
      if (fresh < 0 && receive_batch_mine(&app->rx_batch)) {
        batch_failed(app);  // not shown: the batch comes again
        return 0;
      }
      if (fresh == 0) return 0;  // told before
      if (recorded) told_telling(store, 1);
      const int32_t answer = report_status(app, p, peer, mid, MSG_STATUS_READ);
      if (recorded) told_advance(store, 1);
      if (recorded) told_telling(store, 0);
      return answer;
    }
  }
  return report_status(app, p, peer, mid, MSG_STATUS_READ);
}

int32_t backfill_read_status(DBApp* app, MessageParams* p, const char* peer, uint32_t mid, int32_t status) {
  MessageStore* const store = writing_store(app);
  if (!isOpen(store)) return -1;
  uint32_t older = add_older_status_history(store, p->groupid, mid, p->uid, status, p->when);
  if (older == 0) return 1;
  if (p->groupid) send_read_sync(app, older, status);
  updateMessageStatus(store, older, status, peer, p->groupid, p->when);
  report_status(app, p, peer, older, status);
  return 0;
}

// ---------------------------------------------------------------------------
// Connection, end-to-end notices, member rows
// ---------------------------------------------------------------------------

int32_t DBApp::on_connection_status(int32_t status, int32_t argument, uint8_t zero, void* unused) {
  // The engine keeps the last status other than 11 in conn_status itself.
  if (status == CONN_ONLINE) {
    online_since_ms = now_ms();
    // Every connection starts a pass: what waits goes, also rows a dropped
    // queue lost; what the engine still holds is not handed again.
    resend_started = 0;
    send_owed_write(this);
    if (store_open(this)) send_pending(this);
    contact_sync_if_pending(this);
    if (store_open(this)) group_aside_online(this);
    account_call(this, "on_connection_status", 0, [&] {
      PeerEntry* contact = current_contact;  // the account's end clears it
      mutex_lock(&rs_lock);
      const bool session = contact && contact->rs_open;
      mutex_unlock(&rs_lock);
      if (session) request_presence(this, contact);
      return 0;
    });
  } else if (status == CONN_BATCH_ACKED) {
    send_owed_write(this);
    if (store_open(this) && pending) send_pending(this);
    contact_sync_if_pending(this);
    return 0;
  }
  return app_notify ? app_notify->on_connection_status(status, argument, zero, unused) : 0;
}

int32_t DBApp::on_e2e_status(const char* address, int32_t state_word) {
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.status = RECEIVE_E2E_NOTICE_STATUS;
  p.type = (uint16_t)state_word;
  add_message(&p, address, nullptr, 0);
  return app_notify ? app_call_e2e_status(app_notify, address, state_word) : 0;
}

int32_t DBApp::on_group_member(uint32_t gid, const Blob* group_data, const Blob* group_image, const Blob* member,
                               int32_t member_type, uint64_t reference, int32_t flags) {
  if (member_type >= 11 && member_type <= 13) return 0;  // bookkeeping rows
  if (!app_notify) return 0;
  return app_notify->on_group_member(gid, group_data, group_image, member, member_type, reference, flags);
}

// ---------------------------------------------------------------------------
// What a store's told record owes
// ---------------------------------------------------------------------------

namespace {

// Tells one owed entry: a message from its row, a status as recorded with
// the row's conversation. Nothing when the row is gone.
void tell_owed(DBApp* app, MessageStore* store, const ToldEntry* owed) {
  MessageParams p;
  if (owed->kind == TOLD_MESSAGE) {
    Blob sender, body;
    if (readMessage(store, owed->id, &p, &sender, &body) != 0) return;
    const char* peer = sender.data ? (const char*)sender.data : "";
    p.origin = 0;
    account_call_held(app, "owed", 0, [&](const AccountHold* account) {
      PeerEntry* entry = p.groupid ? get_group(app, account, p.groupid, 1) : get_peer(app, account, peer, 1);
      return deliver_received(app, &p, peer, body.data, (int32_t)body.len, entry, app->now_ms(), nullptr);
    });
    read_message_release(&p, &sender, &body);
    return;
  }
  char peer[DBAPP_RECENT_PEER_MAX];
  if (readMessageHeader(store, owed->id, &p, peer, (int)sizeof peer) != 0) {
    memset(&p, 0, sizeof p);  // a message without a row: its id and status alone
    p.id = owed->id;
    peer[0] = 0;
  }
  p.status = owed->status;
  deliver_status_to_app(app, &p, peer, 1);
}

}  // namespace

void told_tell_owed(DBApp* app) {
  MessageStore* store = store_hold(app);
  if (!store || store->told.adopted || !isOpen(store)) {
    store_let_go(app, store);
    return;
  }
  ToldEntry* owed = nullptr;
  const int32_t count = told_adopt(store, &owed);
  if (count < 0) LOG_E("told record of %s not taken over: told at its next open\n", store->path ? store->path : "");
  if (count > 0) LOG_E("telling %d messages and statuses a stop cut short\n", (int)count);
  if (count > 0) told_telling(store, 1);
  for (int32_t i = 0; i < count; i++) {
    tell_owed(app, store, &owed[i]);
    told_advance(store, (uint32_t)i + 1);
  }
  if (count > 0) told_telling(store, 0);  // told whole: the record goes
  free(owed);
  store_let_go(app, store);
}
