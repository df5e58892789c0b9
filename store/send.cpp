// DBApp's send path: message with its checks, local messages, read receipts,
// presence, forwarding, the operations that put stored messages back into
// the send path, the resend pass and the recent-send cache.
#include "store/send.h"

#include <cstring>

#include "engine/account.h"
#include "engine/app_calls.h"
#include "engine/holds.h"
#include "engine/peers.h"
#include "engine/queue.h"
#include "engine/session_state.h"
#include "runtime/log.h"
#include "runtime/ratelimit.h"
#include "runtime/strutil.h"
#include "runtime/tlv.h"
#include "store/contact_checks.h"
#include "store/dbapp.h"
#include "store/message_query.h"
#include "store/message_rows.h"
#include "store/message_status.h"
#include "store/message_store.h"
#include "store/receive.h"
#include "store/status_history.h"

namespace {

constexpr uint64_t kNotStored = 0x4ull;                  // flag bit 2: sent without a row
constexpr uint64_t kReceipts = 0x3ull;                   // flag bits 0, 1: receipts asked
constexpr uint64_t kNoRow = 0xCull;                      // flag bits 2, 3: the echo writes no row
constexpr uint64_t kPresenceFlags = 0x40000000104ull;    // not stored, rich, not echoed
constexpr uint64_t kPresenceOnOff = 0x10000ull;          // bit 16: online and offline presences
constexpr uint64_t kForwardKept = 0x400000000000140ull;  // bits 6, 8, 58 of the forwarded row
constexpr uint64_t kForwarded = 0x40ull;                 // bit 6: forwarded copy of a received message
constexpr uint32_t kPresenceTyping = 3;
constexpr uint32_t kPresenceOnline = 1;
constexpr uint32_t kPresenceOffline = 2;
constexpr int32_t kResendLimit = 32;  // rows resend_from makes waiting again
constexpr int32_t kStatusMax = 0xff;  // the largest refusal code kept as a row's status
// Messages that never get a row: the engine neither hands them back nor
// keeps them from its queue (system messages, which it marks so).
constexpr uint64_t kRowless = kNoRow | MSG_FLAG_SYSTEM | MSG_FLAG_NO_ECHO;

// The store this thread's call holds (store_call_begin), open.
bool store_open(DBApp* app) { return isOpen(store_in_use(app)) != 0; }

// ---- send_lock, at most once per thread ----------------------------------------

// The DBApps whose send_lock this thread holds, innermost first.
struct HeldLock {
  const DBApp* app;
  HeldLock* outer;
  int taken;  // this scope took the lock
};
thread_local HeldLock* t_held = nullptr;

void send_lock_enter(DBApp* app, HeldLock* hold) {
  hold->app = app;
  hold->outer = t_held;
  hold->taken = 1;
  for (HeldLock* h = t_held; h; h = h->outer)
    if (h->app == app) hold->taken = 0;
  if (hold->taken) mutex_lock(&app->send_lock);
  t_held = hold;
  app_calls_hold();  // what is meant for the application waits for the unlock
}

void send_lock_leave(DBApp* app, HeldLock* hold) {
  t_held = hold->outer;
  if (hold->taken) mutex_unlock(&app->send_lock);
  app_calls_release();
}

// ---- The row of a message that was only to be stored -----------------------------

// A message this thread hands to the engine; the engine's hand-back on this
// thread records whether its row was written.
struct EchoWatch {
  const DBApp* app;
  int result;     // 1 not handed back, 0 row written, -1 the write failed
  uint64_t kept;  // flag bits the row keeps (send_echo_kept_flags)
};
thread_local EchoWatch* t_echo = nullptr;

// ---- Checks of message -------------------------------------------------------------

// The permission bits of a user message: plain, to a group, rich.
bool send_permitted(DBApp* app, const MessageParams* p) {
  const uint32_t word = app->permissions.load();
  if (!(word & DBAPP_PERMIT_PLAIN)) return false;
  if (p->groupid && !(word & DBAPP_PERMIT_GROUP)) return false;
  return !(p->flags & MSG_FLAG_RICH) || (word & DBAPP_PERMIT_RICH);
}

// The status the server forces on the peer or group now, 0 none.
uint8_t forced_now(DBApp* app, const PeerEntry* entry) {
  return peer_forced_now(app, entry, (uint32_t)(app->now_ms() / 1000));
}

// The contact check held the message back (checked 1 blocked, 2 held): it
// is stored, not sent.
int32_t hold_back(DBApp* app, MessageParams* p, const char* to, const void* data, int32_t len, int32_t checked) {
  if (!p->id) return 0;
  if (!p->when) p->when = app->now_ms();
  if (checked == 1) p->status = RECEIVE_HELD_BY_CHECK;
  else p->status = app->conn_status.load() == CONN_ONLINE ? (uint16_t)MSG_STATUS_SENT : (uint16_t)RECEIVE_HELD_OFFLINE;
  p->saved = 0;
  MessageStore* store = store_in_use(app);
  if (store && saveMessage(store, p, to ? to : "", data, len) != 0) return -1;  // a row of its id stands: not again
  if (p->status == RECEIVE_HELD_OFFLINE) {
    app->held_back = 1;
    return 0;
  }
  return deliver_status_to_app(app, p, to, 1);
}

// The engine's own message for a row just written, or for a message the
// engine did not hand back (no row to write): queued as a resend pass
// queues it (not handed back again). The engine's result.
int32_t hand_stored_row(DBApp* app, MessageParams* p, const char* to, const void* data, int32_t len, int* passing) {
  p->origin = READ_MODE_RESEND;
  const int32_t r = send_handed_message(app, p, to, data, len, passing);
  p->origin = 0;
  return r;
}

// The row written before its record was queued keeps the end-to-end bits
// the engine gave the record, as a row written from the record does.
void keep_e2e_flags(DBApp* app, const MessageParams* p) {
  const uint64_t bits = p->flags & (MSG_FLAG_E2E | MSG_FLAG_ENCRYPTED);
  MessageStore* store = store_in_use(app);
  if (bits && store) setMessageFlags(store, p->id, bits, 0);
}

// Hands the message to the engine under send_lock; while messages wait, it
// is only stored. A message that gets a row goes to the engine only once
// its row is written, online and offline alike: a stop before the next
// connection loses nothing (the connection's pass sends the row), and a
// message whose row cannot be written (a full disk, or a row of its id that
// stands already: it was sent before) is refused (-1) and never leaves.
// One sent without a row (flag bits 2, 3, system messages, those the
// engine does not hand back) has none to be sent from and goes to the
// engine's queue at once (offline its expiry decides). A refusal other than
// 133 of a message whose row was written is absorbed (send_refused); a
// message without a row gets it back. -1 when it was neither queued nor
// stored.
int32_t hand_to_engine(DBApp* app, MessageParams* p, const char* to, const void* data, int32_t len) {
  HeldLock hold;
  send_lock_enter(app, &hold);
  // The caller may ask for that itself (the engine then stores it only).
  // Rows wait in the store the call holds: without one (none opened yet
  // after a switch) there is nothing to wait behind, nor to store it in.
  const uint64_t asked_local = p->flags & MSG_FLAG_LOCAL_ONLY;
  const bool only_stored = (app->pending.load() != 0 && store_open(app)) || asked_local != 0;
  if (only_stored) p->flags |= MSG_FLAG_LOCAL_ONLY;
  const uint64_t id = p->id;
  const bool queued = id && !only_stored && !(p->flags & MSG_FLAG_HELD);
  const bool row_first = queued && !(p->flags & kRowless) && store_open(app);
  if (row_first) p->flags |= MSG_FLAG_LOCAL_ONLY;
  EchoWatch watch = {app, 1, asked_local};
  EchoWatch* outer = t_echo;
  t_echo = &watch;
  int passing = 0;
  int32_t r = queued && !row_first ? send_handed_message(app, p, to, data, len, &passing)
                                   : app->CAPI::message(p, to, data, len);
  t_echo = outer;
  if (row_first && r == 0 && watch.result >= 0) r = hand_stored_row(app, p, to, data, len, &passing);
  // Handed without a row a pass could send. A row refused leaves the
  // handed mark of an earlier send of its id as it was.
  if (queued && r == 0 && watch.result > 0) send_handed_remove(app, id);
  if (row_first && watch.result == 0 && r != KR_BAD_REQUEST) keep_e2e_flags(app, p);
  if (r == KR_BAD_REQUEST) {
    // Only the row this call wrote: a row of its id written before stays.
    MessageStore* store = store_in_use(app);
    if (p->id && store && watch.result == 0) deleteMessage(store, p->id, 0);
  } else if (r != 0 && store_open(app) && watch.result == 0) {
    // Handed back and stored with status 0: a resend pass sends it, unless
    // the engine refused it for good.
    if (send_refused(app, p, to, r, passing) == 1) app->pending = 1;  // a passing refusal holds back only its row
    r = 0;
  } else if (r != 0 && store_open(app) && watch.result < 0) {
    r = -1;  // neither queued nor stored
  } else if (r == 0 && watch.result < 0) {
    LOG_E("message %lu not sent: its row could not be written\n", (unsigned long)id);
    r = -1;  // not stored: it never leaves
  }
  send_lock_leave(app, &hold);
  return r;
}

}  // namespace

void send_note_echo_saved(DBApp* app, int result) {
  // SAVE_REPEAT: a row of the id stands (a message sent before), and the
  // message is not written over it.
  if (t_echo && t_echo->app == app && t_echo->result == 1) t_echo->result = result != 0 ? -1 : 0;
}

const char* send_recipient(DBApp* app, const AccountHold* account, const MessageParams* p, const char* to) {
  if (!str_is_blank(to) || p->groupid || !p->uid) return to;
  PeerEntry* e = peer_by_uid(app, account, p->uid);
  return e && e->address.data && e->address.len ? reinterpret_cast<const char*>(e->address.data) : to;
}

uint64_t send_echo_kept_flags(DBApp* app) {
  return t_echo && t_echo->app == app && t_echo->result == 1 ? t_echo->kept : 0;
}

// ---------------------------------------------------------------------------
// message
// ---------------------------------------------------------------------------

namespace {

// message within its call's hold on the store.
int32_t message_held(DBApp* app, const AccountHold* account, MessageParams* p, const char* to, const void* data,
                     int32_t len) {
  if (!data || len == 0) return KR_BAD_REQUEST;
  if (p->groupid) to = nullptr;
  const bool user = p->channel == 0 && !(p->flags & MSG_FLAG_SYSTEM);
  if (user && !send_permitted(app, p)) return KR_NOT_PERMITTED;
  if (p->id >= (1ull << 32)) {
    LOG_BUG("message", "message bad request: invalid mid %lu\n", (unsigned long)p->id);
    return KR_BAD_REQUEST;
  }
  PeerEntry* entry = p->groupid ? get_group(app, account, p->groupid, 1) : get_message_peer(app, account, p, to, 1);
  const uint8_t forced = forced_now(app, entry);
  if (forced) {
    // Neither sent nor stored: answered 0 only when the application is told
    // it failed (the forced status), else refused.
    p->status = forced;
    if (!p->when) p->when = app->now_ms();
    if (!status_reaches_app(app, p)) return -1;
    return deliver_status_to_app(app, p, to, 1);
  }
  if (user && rate_limit_active(&app->config.message_limit) && rate_limit_hit(&app->config.message_limit)) {
    save_settings(app);
    return KR_RATE_LIMITED;
  }
  if (is_custom_status_type(app, p->status)) return app->add_message(p, to, data, len);
  if (!(p->flags & MSG_FLAG_SYSTEM) && !p->groupid) {
    int32_t checked = app->check_sender(p, to, 0);
    if (checked > 0) return hold_back(app, p, to, data, len, checked);
    if (!check_permission(app, p, get_peer(app, account, to, 1))) return 0;
  }
  if (p->id && (p->flags & kNotStored) && (p->flags & kReceipts))
    sent_cache_add(app, (uint32_t)p->id, p->groupid, send_recipient(app, account, p, to));
  if (p->id && entry && !(p->flags & MSG_FLAG_RICH)) {
    mutex_lock(&app->cache_lock);
    entry->sent_presence_ms = 0;
    mutex_unlock(&app->cache_lock);
  }
  return hand_to_engine(app, p, to, data, len);
}

}  // namespace

int32_t DBApp::message(MessageParams* p, const char* to, const void* data, int32_t len) {
  // A send holds the account for its whole length (engine/holds.h), so
  // that a switch never ends it under the send.
  return account_call_held(this, "message", (int32_t)-1, [&](const AccountHold* account) {
    return store_call(this, [&](MessageStore*) { return message_held(this, account, p, to, data, len); });
  });
}

// The ending queue's message (engine/queue.h: queue_end) waits in the
// account's own file when its row is one a resend pass of the account's
// next login sends: still pending, neither held nor only to be stored. A
// row that went already (the record an edit of it) keeps nothing of the
// record. A store of another account (opened for the next one) does not
// keep it.
int32_t DBApp::queued_row_waits(const MessageParams* p) {
  return store_call(this, [&](MessageStore* held) {
    if (!p->id || !isOpen(held) || (held->uid && held->uid != uid)) return 0;
    MessageParams header;
    char peer[DBAPP_RECENT_PEER_MAX];
    if (readMessageHeader(held, p->id, &header, peer, (int)sizeof peer) != 0) return 0;
    return header.status == MSG_STATUS_PENDING && !(header.flags & (MSG_FLAG_HELD | MSG_FLAG_LOCAL_ONLY)) ? 1 : 0;
  });
}

int32_t DBApp::add_message(MessageParams* p, const char* peer, const void* data, int32_t len) {
  return store_call(this, [&](MessageStore* held) {
    if (!isOpen(held)) return -1;
    if (!p->id) p->id = new_message_id();
    if (!p->when) p->when = now_ms();
    if (!data || len == 0) {
      p->flags &= ~MSG_FLAG_RICH;
      data = " ";
      len = 1;
    }
    if (saveMessage(held, p, peer ? peer : "", data, len) < 0) return -1;
    if (p->flags & MSG_FLAG_NO_ECHO) return 0;
    return deliver_to_app(this, p, peer, data, len);
  });
}

// ---------------------------------------------------------------------------
// Receipts, presence, forwarding
// ---------------------------------------------------------------------------

int32_t DBApp::send_read_receipt(uint16_t type, const char* peer, uint32_t gid, uint64_t read_id) {
  if (str_is_blank(peer) && !gid) return -1;
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.channel = CHANNEL_RECEIPT;
  p.groupid = gid;
  p.id = new_message_id();
  p.type = type;
  p.expiry = SEND_RECEIPT_EXPIRY_S;
  p.ackid = read_id;
  p.flags = MSG_FLAG_RICH;
  uint8_t body[SEND_RECEIPT_BODY];
  TlvCursor c;
  tlv_init(&c, body, sizeof body);
  tlv_add(&c, SEND_TAG_READ_ID, sizeof read_id, &read_id, 1);
  return message(&p, peer, body, c.pos);
}

// The presence last sent lives in the peer's or group's record of the
// installed account: the call holds the account (engine/holds.h), as a
// switch frees the records, and its message goes under the same hold.
int32_t DBApp::send_presence(MessageParams* p, const char* peer, int32_t type, int32_t value, int32_t interval_ms) {
  return account_call_held(this, "send_presence", (int32_t)-1, [&](const AccountHold* account) -> int32_t {
    const bool blank = str_is_blank(peer);
    if ((blank && !p->groupid) || (p->groupid && type == 0)) return -1;
    PeerEntry* entry = p->groupid ? get_group(this, account, p->groupid, 1)
                       : blank    ? nullptr
                                  : get_peer(this, account, peer, 1);
    if (!entry) return -1;
    uint64_t interval = interval_ms > 0 ? (uint64_t)interval_ms : 0;
    if ((uint32_t)type == kPresenceTyping && min_activity > 1000 && interval > min_activity - 1000)
      interval = min_activity - 1000;
    const uint64_t now = now_ms();
    mutex_lock(&cache_lock);
    if (p->groupid && entry->sent_presence_gid != p->groupid) interval = 0;
    const bool repeat = type != 0 && (uint32_t)type == entry->sent_presence_type &&
                        (uint32_t)value == entry->sent_presence_value && interval != 0 &&
                        now - entry->sent_presence_ms < interval;
    if (!repeat) {
      entry->sent_presence_gid = p->groupid;
      entry->sent_presence_type = (uint32_t)type;
      entry->sent_presence_value = (uint32_t)value;
      entry->sent_presence_ms = now;
    }
    mutex_unlock(&cache_lock);
    if (repeat) return 0;
    p->flags = kPresenceFlags;
    if ((uint32_t)type == kPresenceOnline || (uint32_t)type == kPresenceOffline) p->flags |= kPresenceOnOff;
    p->expiry = 0;
    uint8_t body[SEND_PRESENCE_BODY];
    TlvCursor c;
    tlv_init(&c, body, sizeof body);
    uint32_t words[2] = {(uint32_t)type, (uint32_t)value};
    tlv_add(&c, SEND_TAG_PRESENCE_TYPE, 4, &words[0], 1);
    tlv_add(&c, SEND_TAG_PRESENCE_VALUE, 4, &words[1], 1);
    tlv_add(&c, SEND_TAG_PRESENCE_END, 0, nullptr, 0);
    tlv_add(&c, 0, 0, nullptr, 0);
    return message(p, peer, body, c.pos);
  });
}

int32_t DBApp::forward_message(MessageParams* p, const char* to, uint64_t stored_id, int32_t received) {
  return store_call(this, [&](MessageStore* held) {
    if (!isOpen(held)) return -1;
    MessageParams row;
    Blob sender = {};
    Blob body = {};
    if (readMessage(held, stored_id, &row, &sender, &body) != 0) return -1;
    int32_t r = -1;
    if (!(row.flags & MSG_FLAG_BLANKED)) {
      p->type = row.type;
      p->flags |= row.flags & kForwardKept;
      if (received && (row.status == MSG_STATUS_RECEIVED || row.status == MSG_STATUS_RECEIVED_READ))
        p->flags |= kForwarded;
      r = message(p, to, body.data, (int32_t)body.len);
      if (r == 0 && (row.flags & MSG_FLAG_FILE_DONE)) copyMessageFile(held, stored_id, p->id);
    }
    read_message_release(&row, &sender, &body);
    return r;
  });
}

// ---------------------------------------------------------------------------
// Stored messages back into the send path
// ---------------------------------------------------------------------------

int32_t DBApp::retry_message(uint64_t id) {
  return store_call(this, [&](MessageStore* held) {
    if (!held || resetFailedStatus(held, id) != 1) return -1;
    send_pending(this);
    return 0;
  });
}

int32_t DBApp::resend_from(const char* peer, uint64_t id) {
  return store_call(this, [&](MessageStore* held) {
    uint64_t rows[kResendLimit];
    const int found = held && id ? resend_rows(held, peer, id, kResendLimit, rows) : -1;
    if (found <= 0) return -1;
    const int taken = send_resend_bound(this, peer, rows, found);
    if (taken == 0 || set_rows_pending(held, rows, taken) <= 0) return -1;
    send_pending(this);
    return 0;
  });
}

int send_resend_bound(DBApp* app, const char* peer, uint64_t* ids, int count) {
  const uint64_t now = app->now_ms();
  if (app->resend_asked.count() > SEND_RESEND_REMEMBERED) app->resend_asked.clear();
  int taken = 0;
  for (int i = 0; i < count; i++) {
    const uint64_t last = (uint64_t) reinterpret_cast<uintptr_t>(app->resend_asked.get(ids[i]));
    if (last && now - last < SEND_RESEND_INTERVAL_MS) continue;
    app->resend_asked.put(ids[i], reinterpret_cast<void*>((uintptr_t)now));
    ids[taken++] = ids[i];
  }
  if (taken < count)
    LOG_E("resend request of %s: %d of %d rows resent within %u s already, not again\n", peer ? peer : "",
          count - taken, count, (unsigned)(SEND_RESEND_INTERVAL_MS / 1000));
  return taken;
}

#if !defined(KESTRO_MACOS)
int32_t DBApp::update_message_flags(uint64_t id, uint64_t set_bits, uint64_t clear_bits) {
  return store_call(this, [&](MessageStore* held) {
    if (!held || !id) return -1;
    return setMessageFlags(held, id, set_bits, clear_bits) == 1 ? 0 : -1;
  });
}
#endif

int32_t DBApp::release_message(uint64_t id, uint64_t set_bits) {
  return store_call(this, [&](MessageStore* held) {
    if (!held) return -1;
    if (id && setMessageFlags(held, id, set_bits, MSG_FLAG_HELD) != 1) return -1;
    send_pending(this);
    return 0;
  });
}

int send_pending(DBApp* app) {
  MessageStore* const store = store_in_use(app);
  if (!store) return 0;
  HeldLock hold;
  send_lock_enter(app, &hold);
  app->resend_started = 1;
  // A pass run from a callback of another (this thread holds send_lock)
  // keeps the outer pass's mark.
  const int32_t outer = app->resend_stopped;
  app->resend_stopped = 0;
  int n = readPending(store, nullptr, static_cast<INotify*>(app));
  const int32_t stopped = app->resend_stopped;
  app->resend_stopped = outer | stopped;
  // Every row read is with the engine now, failed, or waits for a passing
  // end-to-end cause (it goes with the next pass; new messages are not held
  // behind it), unless the queue refused one: then the rest waits and new
  // messages queue behind it.
  if (n < 1 || !stopped) app->pending = 0;
  if (n > 0) app->request_send();
  send_lock_leave(app, &hold);
  return n;
}

void send_resend_due(DBApp* app) {
  if (store_open(app)) send_pending(app);
}

// ---------------------------------------------------------------------------
// Rows handed to the engine
// ---------------------------------------------------------------------------

void send_handed_add(DBApp* app, uint64_t id) {
  if (!id) return;
  app->handed.put(id, reinterpret_cast<void*>((uintptr_t)queue_generation(app)));
}

void send_handed_remove(DBApp* app, uint64_t id) {
  if (id) app->handed.remove(id);
}

int send_handed_queued(DBApp* app, uint64_t id) {
  if (!id) return 0;
  const uintptr_t generation = reinterpret_cast<uintptr_t>(app->handed.get(id));
  return generation && generation == (uintptr_t)queue_generation(app) ? 1 : 0;
}

int32_t send_handed_message(DBApp* app, MessageParams* p, const char* to, const void* data, int32_t len, int* passing) {
  const uint64_t id = p->id;
  send_handed_add(app, id);
  QueueNote note = {p, 0, 0};
  QueueNote* outer = queue_note_set(&note);
  const int32_t r = app->CAPI::message(p, to, data, len);
  queue_note_set(outer);
  if (passing) *passing = r == KR_E2E_BLOCKED && note.passing ? 1 : 0;
  if (r != 0) send_handed_remove(app, id);
  // The queue may have been emptied since the row was added: it is held
  // under the generation its record went under (a report that came first
  // has removed it, and it stays removed).
  else if (id && note.generation) app->handed.replace(id, reinterpret_cast<void*>((uintptr_t)note.generation));
  return r;
}

// ---------------------------------------------------------------------------
// Statuses owed to rows
// ---------------------------------------------------------------------------

namespace {

constexpr uint32_t kOwedBatch = 64;  // rows written per look at the map

struct OwedList {
  uint64_t ids[kOwedBatch];
  int32_t statuses[kOwedBatch];
  uint32_t count;
};

int collect_owed(void* user, uint64_t id, void* status) {
  OwedList* list = static_cast<OwedList*>(user);
  if (!status) return 0;  // the visit's end
  if (list->count == kOwedBatch) return -1;
  list->ids[list->count] = id;
  list->statuses[list->count] = (int32_t) reinterpret_cast<uintptr_t>(status);
  list->count++;
  return 0;
}

// Writes one owed status; 0 when the row took it (or no longer exists).
int write_owed(DBApp* app, uint64_t id, int32_t status, const char* peer, uint32_t gid) {
  if (!store_open(app) || updateMessageStatus(store_in_use(app), id, status, peer, gid, app->now_ms()) < 0) return -1;
  app->status_owed.remove(id);
  LOG_E("status %d of message %lu written\n", (int)status, (unsigned long)id);
  return 0;
}

}  // namespace

void send_status_owe(DBApp* app, uint64_t id, int32_t status) {
  if (!id || status <= 0) return;
  LOG_E("status %d of message %lu not written: written later\n", (int)status, (unsigned long)id);
  app->status_owed.put(id, reinterpret_cast<void*>((uintptr_t)status));
}

void send_status_settled(DBApp* app, uint64_t id) {
  if (app->status_owed.count() != 0) app->status_owed.remove(id);
}

void send_owed_write(DBApp* app) {
  if (!store_open(app) || app->status_owed.count() == 0) return;
  OwedList list;
  list.count = 0;
  app->status_owed.visit(&list, collect_owed);
  for (uint32_t i = 0; i < list.count; i++) {
    MessageParams header;
    char peer[DBAPP_RECENT_PEER_MAX];
    readMessageHeader(store_in_use(app), list.ids[i], &header, peer, (int)sizeof peer);     // none: nothing to write
    if (write_owed(app, list.ids[i], list.statuses[i], peer, header.groupid) != 0) return;  // still failing
  }
}

int send_status_owed(DBApp* app, const MessageParams* p, const char* peer) {
  const uintptr_t status = reinterpret_cast<uintptr_t>(app->status_owed.get(p->id));
  if (!status) return 0;
  write_owed(app, p->id, (int32_t)status, peer, p->groupid);
  return 1;
}

int send_refused(DBApp* app, MessageParams* p, const char* peer, int32_t code, int passing) {
  if (code == KR_BUSY || code == KR_NO_ROOM) return 1;
  if (passing) {
    LOG_E("message %lu refused by the engine (%d) for now: it waits for the next pass\n", (unsigned long)p->id,
          (int)code);
    // The next pass comes by itself; nothing else may start one (no
    // connection comes, nothing was queued to be acknowledged).
    if (app->timers.remaining(&app->resend_timer) == 0) app->timers.start(SEND_PASSING_RETRY_MS, &app->resend_timer);
    return 2;
  }
  const int status = code > 0 && code <= kStatusMax && (code & MSG_STATUS_FAILED_BIT) ? code : MSG_STATUS_UNDELIVERABLE;
  LOG_E("message %lu refused by the engine (%d): failed with status %d\n", (unsigned long)p->id, (int)code, status);
  const uint64_t now = app->now_ms();
  // A row that cannot take the failure now takes it later; a pass meanwhile
  // does not refuse and tell it again (send_status_owed).
  if (p->id && store_open(app) && updateMessageStatus(store_in_use(app), p->id, status, peer, p->groupid, now) < 0)
    send_status_owe(app, p->id, status);
  MessageParams report = *p;
  report.status = (uint16_t)status;
  report.when = now;
  deliver_status_to_app(app, &report, peer, 1);
  return 0;
}

// ---------------------------------------------------------------------------
// Recent-send cache
// ---------------------------------------------------------------------------

void sent_cache_add(DBApp* app, uint32_t id, uint32_t gid, const char* peer) {
  mutex_lock(&app->cache_lock);
  RecentSend* slot = nullptr;
  for (RecentSend& entry : app->recent_sends) {
    if (entry.mid == 0) {
      slot = &entry;
      break;
    }
    if (!slot || entry.ms < slot->ms) slot = &entry;
  }
  slot->ms = app->now_ms();
  slot->mid = id;
  slot->gid = gid;
  slot->peer[0] = 0;
  if (gid == 0 && peer) safe_strncpy(slot->peer, peer, sizeof slot->peer);
  mutex_unlock(&app->cache_lock);
}

int sent_cache_find(DBApp* app, uint32_t id, uint32_t* gid, char* peer, int room) {
  if (id == 0) return -1;  // the mark of a free entry
  mutex_lock(&app->cache_lock);
  int found = -1;
  for (int i = 0; i < (int)DBAPP_RECENT_SENDS && found < 0; i++) {
    RecentSend* entry = &app->recent_sends[i];
    if (entry->mid != id) continue;
    found = i;
    entry->ms = app->now_ms();
    if (gid) *gid = entry->gid;
    if (peer && room > 0) safe_strncpy(peer, entry->peer, (size_t)room);
  }
  mutex_unlock(&app->cache_lock);
  return found;
}

void sent_cache_remove(DBApp* app, int index) {
  if (index < 0 || index >= (int)DBAPP_RECENT_SENDS) return;
  mutex_lock(&app->cache_lock);
  app->recent_sends[index].mid = 0;
  app->recent_sends[index].ms = 0;
  mutex_unlock(&app->cache_lock);
}

void sent_cache_clear(DBApp* app) {
  mutex_lock(&app->cache_lock);
  for (RecentSend& entry : app->recent_sends) {
    entry.mid = 0;
    entry.ms = 0;
  }
  mutex_unlock(&app->cache_lock);
}
