// The receive path: batches taken apart record by record, senders worked
// out, per-peer bookkeeping, end-to-end decryption and the routing of every
// record to its listener or service.
#include "engine/dispatch.h"

#include <cstdlib>
#include <cstring>

#include "engine/capi.h"
#include "engine/e2e.h"
#include "engine/e2e_control.h"
#include "engine/e2e_protect.h"
#include "engine/e2e_store.h"
#include "engine/msgparams.h"
#include "engine/peer_tables.h"
#include "engine/peers.h"
#include "engine/queue.h"
#include "engine/sealing.h"
#include "engine/session_state.h"
#include "engine/upcalls.h"
#include "runtime/log.h"
#include "runtime/tlv.h"

namespace {

constexpr uint32_t kForcedHoldS = 900;
constexpr uint64_t kOrderWindowMs = 2999;
constexpr uint16_t kTypeControl = 528;
constexpr uint16_t kTypeLocation = 63;
constexpr uint16_t kTypePushToken0 = 10;
constexpr uint16_t kTypePushToken1 = 11;
constexpr uint16_t kChannelCall = 128;
constexpr uint16_t kChannelReceipt = 129;
constexpr uint16_t kChannelGroupCall = 144;
constexpr uint32_t kServerFlagGroupCallDirect = 1u << 16;
constexpr uint16_t kProfileMaskDirect = 0x1;
constexpr uint16_t kProfileMaskGroup = 0x2;

INotify* listener_of(CAPI* e, uint16_t channel) { return e->get_listener(channel); }

const char* peer_text(const PeerEntry* peer) {
  return peer && peer->address.data ? reinterpret_cast<const char*>(peer->address.data) : "";
}

// A counted address from the batch as a text in out (PEER_ADDRESS_MAX + 1
// bytes); "" for one the peer tables could not hold.
void copy_address(char* out, const Blob* address) {
  uint32_t n = address->data ? address->len : 0;
  if (n > PEER_ADDRESS_MAX) n = 0;
  if (n) memcpy(out, address->data, n);
  out[n] = 0;
}

// The problem of a record whose sender cannot be worked out: logged, and
// reported to the service.
void report_bad_sender(CAPI* e, uint32_t uid, uint32_t address_len) {
  if (address_len > PEER_ADDRESS_MAX) {
    LOG_BUG("message_decode", "sender address too long: %u\n", (unsigned)address_len);
    debug_global(e, "sender address too long: %u\n", (unsigned)address_len);
  } else if (uid) {
    LOG_BUG("message_decode", "missing address for uid: %u\n", (unsigned)uid);
    debug_global(e, "missing address for uid: %u\n", (unsigned)uid);
  } else {
    LOG_BUG("message_decode", "missing address and uid\n");
    debug_global(e, "missing address and uid\n");
  }
}

struct Sticky {
  uint32_t activity;
  uint8_t hidden;
  void reset() {
    activity = 0;
    hidden = 0;
  }
};

// Works out the sender of a received record: the engine's current sender
// (uid and record) afterwards. 0, or -1 when it cannot be worked out.
int resolve_sender(CAPI* e, const PeerEntry* named, Sticky* sticky) {
  DispatchState* d = &e->dispatch;
  const uint32_t uid = named->uid;
  const uint32_t address_len = named->address.data ? named->address.len : 0;
  const char* address = reinterpret_cast<const char*>(named->address.data);
  if (uid) {
    if (uid != d->sender_uid) sticky->reset();
    d->sender_uid = uid;
    d->sender_by_uid = 1;
  }
  if (address_len > PEER_ADDRESS_MAX) {
    if (uid) d->sender = nullptr;  // the records after it name no one else
    report_bad_sender(e, uid, address_len);
    return -1;
  }
  if (uid && address_len) {
    d->sender = peer_get_or_create(e, uid, address, (int32_t)address_len);
  } else if (uid) {
    d->sender = peer_by_uid(e, uid);
  } else if (address_len) {
    // Named by address alone: that address's record, not the sender of the
    // record before.
    PeerEntry* peer = peer_get_or_create(e, 0, address, (int32_t)address_len);
    if (!peer) {
      report_bad_sender(e, 0, address_len);
      return -1;
    }
    if (peer != d->sender) sticky->reset();
    d->sender = peer;
    d->sender_uid = peer_uid(peer);
    d->sender_by_uid = 0;
    return 0;
  } else {
    if (!d->sender || !d->sender->address.len) {
      report_bad_sender(e, 0, 0);
      return -1;
    }
    // After a login forgot the uid, the record's own uid continues.
    if (!d->sender_uid) d->sender_uid = peer_uid(d->sender);
    return 0;
  }
  if (!d->sender) {
    report_bad_sender(e, uid, 0);
    return -1;
  }
  return 0;
}

// A group's forced status holds the account's sends to the group: only the
// service gives it (a peer's forced status holds the sends to that peer
// alone). From anyone else the record changes nothing and reaches no
// listener. true when it is dropped; logged.
bool forced_group_refused(CAPI* e, const MessageParams* p, const char* from) {
  if (p->system || !p->groupid || (p->status != MSG_STATUS_FORCED_A && p->status != MSG_STATUS_FORCED_B)) return false;
  if (peer_uid_is_service(e, e->dispatch.sender_uid)) return false;
  LOG_EF("message_decode", "status %u of group %u from %s dropped: only the service gives it\n", (unsigned)p->status,
         (unsigned)p->groupid, from);
  return true;
}

// Status report (or the echo of an own acknowledged record).
void on_status_record(CAPI* e, MessageParams* p, PeerEntry* sender, const char* from, int echo, int is_last,
                      uint64_t now) {
  DispatchState* d = &e->dispatch;
  if (!echo && forced_group_refused(e, p, from)) return;
  if (!echo) {
    // An own record names its recipient, not a sender: the receive side's
    // sender state does not apply to it.
    if (sender && !p->system && p->channel == 0) {
      if (p->status == MSG_STATUS_READ) sender->last_heard_ms = p->when;
      if (p->status == MSG_STATUS_DELIVERED) peer_forced_clear(e, sender);
    }
    if (!p->uid) p->uid = d->sender_uid;
    // The peer the reported message went to: the call service matches it.
    p->peer = sender;
  }
  if (!p->system && (p->status == MSG_STATUS_FORCED_A || p->status == MSG_STATUS_FORCED_B)) {
    PeerEntry* target = p->groupid ? group_get_or_create(e, p->groupid, 1) : get_peer(e, from, 1);
    peer_forced_set(e, target, (uint8_t)p->status, (uint32_t)(now / 1000) + kForcedHoldS);
  }
  if (p->system) {
    // A push token is the account's: the echo of its own record, or the
    // service, confirms it; a peer's system status confirms nothing.
    if (echo || peer_uid_is_service(e, d->sender_uid)) confirm_push_token(e, p);
  } else if (e->call_area->on_delivery(e, p) != 0) {
    INotify* l = listener_of(e, p->channel);
    if (l) l->on_message_status(p, from, is_last);
  }
}

// Keeps the sender's messages in order: a message no later than the last one
// and less than 3 s before it is placed just after it (never after now).
void order_message(CAPI* e, MessageParams* p, PeerEntry* sender, const char* from, uint64_t now) {
  sender->prev_heard_ms = sender->last_heard_ms;
  if (sender->last_rx_ms == 0) {
    uint64_t t = 0;
    e->last_message(from, &t);
    sender->last_rx_ms = t;
  }
  if (p->when <= sender->last_rx_ms && sender->last_rx_ms - p->when <= kOrderWindowMs) {
    p->when = sender->last_rx_ms + 1;
    if (p->when > now) p->when = now;
  }
  sender->last_rx_ms = p->when;
  sender->last_heard_ms = p->when;
  peer_forced_clear(e, sender);
}

// While protection with the sender is active, its call messages arrive
// protected (its send path refuses to send them otherwise): a plain one was
// written in its name by someone else, the service included. true when the
// record must be dropped; logged.
bool plain_call_refused(CAPI* e, const MessageParams* p, const char* from) {
  if ((p->flags & MSG_FLAG_ENCRYPTED) || !p->peer || !e->e2e || e->e2e_level == 0) return false;
  if (!peer_e2e_loaded(e, p->peer)) return false;
  e2e_lock(e->e2e);
  const bool active = e2e_protection_active(peer_e2e(p->peer)) != 0;
  e2e_unlock(e->e2e);
  if (active)
    LOG_EF("message_decode", "unprotected call message %llu from %s dropped: protection is active\n",
           (unsigned long long)p->id, from);
  return active;
}

// A record that message_decrypt does not decrypt loses the encrypted mark. 0.
int delivered_as_is(MessageParams* p) {
  p->flags &= ~MSG_FLAG_ENCRYPTED;
  return 0;
}

// A group's call PDU or location that the engine takes itself, from a
// sender the store knows is no member of the group (the service speaks for
// any group): dropped, logged. true when it is.
bool group_record_refused(CAPI* e, const MessageParams* p, const char* from) {
  if (!p->groupid || peer_uid_is_service(e, p->uid)) return false;
  if (p->channel != kChannelGroupCall && !(p->system && p->type == kTypeLocation)) return false;
  if (!e->group_sender_refused(p->groupid, from, p->uid)) return false;
  LOG_EF("message_decode", "record of group %u on channel %u from %s dropped: no member\n", (unsigned)p->groupid,
         (unsigned)p->channel, from ? from : "");
  return true;
}

void deliver(CAPI* e, MessageParams* p, const char* from, const Blob* data) {
  const void* bytes = data->data;
  int32_t len = (int32_t)data->len;
  if (group_record_refused(e, p, from)) return;
  if (p->channel == kChannelGroupCall && !(e->server_flags & kServerFlagGroupCallDirect)) {
    e->call_area->on_groupcall_message(e, p, bytes, len);
    return;
  }
  if (p->channel == kChannelCall && !p->groupid) {
    if (plain_call_refused(e, p, from)) return;
    e->call_area->on_call_message(e, p, from, bytes, len, 0, 0);
    return;
  }
  if (p->system && p->type == kTypeControl) {
    e2e_on_control_message(e, p, from, bytes, len);
    return;
  }
  if (p->system && p->type == kTypeLocation) {
    e->areas.location->process_pdu(e, p, from, bytes, len);
    return;
  }
  INotify* l = listener_of(e, p->channel);
  if (l) l->on_message(p, from, bytes, len);
}

// Helpers take the jobs in the worker's order, to stay ahead of it; the
// worker makes a result itself only when no helper took the job yet, and
// spends a wait on one in a helper's hands on the jobs from the last one back.
void open_one(void* arg, uint32_t i) { e2e_ahead_run(static_cast<E2eAheadTable*>(arg), i, 1); }

// Hands the encrypted records of the batch from the cursor on that the
// sender sent to the crew, to be decrypted ahead with the peer state as it
// is now; stops at a record that names another sender. The crew they went
// to (crew_finish and sealing_ahead_done follow the batch), or none.
Crew* decrypt_ahead(CAPI* e, TlvCursor c, PeerEntry* sender) {
  if (!peer_e2e_loaded(e, sender)) return nullptr;
  DispatchState* d = &e->dispatch;
  const char* address = peer_text(sender);
  const size_t address_len = strlen(address);
  Crew* crew = nullptr;
  e->queue_lock();  // as message_decrypt takes the locks
  E2eAheadTable* table = sealing_ahead(e, &crew);
  if (!table) {
    e->queue_unlock();
    return nullptr;
  }
  e2e_lock(e->e2e);
  E2ePeerState* state = peer_e2e(sender);
  for (int last = 0; !last && table->count < E2E_AHEAD_MAX;) {
    MessageParams p;
    PeerEntry named;
    Blob data;
    int is_status = 0;
    if (message_params_decode(e, &c, 0, &p, &named, &data, &is_status, &last) != 0) break;
    if (named.uid && named.uid != d->sender_uid) break;
    if (named.address.data && named.address.len &&
        (named.address.len != address_len || memcmp(named.address.data, address, address_len) != 0))
      break;
    if (is_status || !data.len || !(p.flags & MSG_FLAG_ENCRYPTED)) continue;
    e2e_ahead_prepare(e->e2e, state, address, p.id, &p.e2e, data.data, data.len, table);
  }
  e2e_unlock(e->e2e);
  e->queue_unlock();
  // A few records cost the worker less than the helpers' wake-ups.
  if (table->count < SEAL_AHEAD_MIN || e2e_ahead_ready(table) != 0 ||
      crew_post(crew, table->count, open_one, table) != 0) {
    sealing_ahead_done(e);
    return nullptr;
  }
  e2e_ahead_use(table);
  return crew;
}

}  // namespace

int message_decode(CAPI* e, uint8_t, const uint8_t* payload, uint32_t len, int echo) {
  DispatchState* d = &e->dispatch;
  TlvCursor c;
  tlv_init(&c, const_cast<uint8_t*>(payload), len);
  const uint64_t now = e->now_ms();
  Sticky sticky;
  sticky.reset();
  char text[PEER_ADDRESS_MAX + 1];
  int result = 0;
  int records = 0;
  const uint8_t outer = d->in_batch;
  d->in_batch = 1;
  // An acknowledgement of an own batch brings only reports: no received
  // batch, so that a store that cannot take one never swallows them.
  const bool received = !outer && !echo;
  if (received) e->batch_begin();

  Crew* ahead_crew = nullptr;  // the batch's records being decrypted ahead
  bool ahead_tried = false;
  for (int last = 0; !last;) {
    MessageParams p;
    PeerEntry named;
    Blob data;
    int is_status = 0;
    const TlvCursor record_start = c;
    if (message_params_decode(e, &c, echo, &p, &named, &data, &is_status, &last) != 0) {
      if (records == 0) result = -1;
      break;
    }
    records++;
    message_params_set_when(&p, now);

    PeerEntry* sender = nullptr;
    const char* from = text;
    if (echo) {
      p.id &= 0xFFFFFFFFull;
      p.status = MSG_STATUS_SENT;
      text[0] = 0;
      if (!p.groupid) {
        if (named.uid) {
          PeerEntry* to = peer_by_uid(e, named.uid);
          if (to) from = peer_text(to);
        } else {
          copy_address(text, &named.address);
        }
      }
    } else {
      if (resolve_sender(e, &named, &sticky) != 0) {
        result = -1;  // this record alone is lost
        continue;
      }
      if ((p.flags & MSG_FLAG_HIDDEN_PRESENCE) || p.activity) sticky.hidden = 1;
      if (p.activity) sticky.activity = p.activity;
      sender = d->sender;
      from = peer_text(sender);
      if (p.version) sender->version = p.version;
    }

    // Derived flags.
    const bool status_record = is_status || echo;
    p.system = (p.flags & MSG_FLAG_SYSTEM) ? 1 : 0;
    const bool passive = (p.flags & MSG_FLAG_PASSIVE) ||
                         (status_record && p.status != MSG_STATUS_DELIVERED && p.status != MSG_STATUS_READ) ||
                         p.syncid != 0;
    if (p.syncid) sticky.hidden = 1;
    p.passive = passive ? 1 : 0;
    p.fresh = (!p.system && !passive && !echo) ? 1 : 0;
    p.fresh_online = (p.fresh && !sticky.hidden) ? 1 : 0;
    p.activity = sticky.activity;
    if (sticky.hidden) p.flags |= MSG_FLAG_HIDDEN_PRESENCE;

    if (!p.syncid && !p.system && p.profile_time) profile_time_notice(e, &p, sender);

    if (status_record && !p.syncid) {
      on_status_record(e, &p, sender, from, echo, last, now);
      continue;
    }

    // A message.
    if (!data.len || (p.flags & MSG_FLAG_DROP)) continue;
    if (!p.uid && d->sender_by_uid) p.uid = d->sender_uid;
    message_params_widen_ids(e, &p, d->sender_uid);
    p.peer = sender;
    profile_time_notice(e, &p, sender);
    if (sender && !p.system && !passive && !sticky.hidden && !p.syncid &&
        (p.channel == 0 || p.channel == kChannelCall || p.channel == kChannelReceipt || p.channel == kChannelGroupCall))
      order_message(e, &p, sender, from, now);
    if (!ahead_tried && !echo && !outer && e->e2e && sender && (p.flags & MSG_FLAG_ENCRYPTED)) {
      // The first encrypted record: it and those after it from the same
      // sender are decrypted in parallel now.
      ahead_tried = true;
      ahead_crew = decrypt_ahead(e, record_start, sender);
    }
    message_decrypt(e, &p, from, &data);
    if (!data.len) continue;
    deliver(e, &p, from, &data);
  }
  if (ahead_crew) {
    crew_finish(ahead_crew);
    e2e_ahead_use(nullptr);
    sealing_ahead_done(e);
  }
  d->in_batch = outer;
  if (outer) return result;
  // The batch's end: the states it changed are saved, then what it brought
  // is committed; only then may it be acknowledged.
  if (d->changed.count) {
    e->queue_lock();  // as senders save
    e2e_save_list_flush(e, &d->changed);
    e->queue_unlock();
  }
  if (received && e->batch_end() != 0) return DISPATCH_NOT_STORED;
  return result;
}

int dispatch_e2e_changed(CAPI* e, PeerEntry* peer) {
  DispatchState* d = &e->dispatch;
  if (d->in_batch) return e2e_save_list_note(e, &d->changed, peer);
  save_sent_e2e_states(e, &peer, 1);
  return 0;
}

int message_decrypt(CAPI* e, MessageParams* p, const char* address, Blob* data) {
  PeerEntry* peer = p->peer;
  // A plain message never switches a peer's protection off: it is delivered
  // as what it is (without the encrypted mark), and only an authenticated
  // control exchange changes the peer's end-to-end state. The mark stays only
  // on what is decrypted here.
  if (!peer || !(p->flags & MSG_FLAG_E2E) || !e->e2e || !e2e_applies(e, p, 0)) return delivered_as_is(p);
  if (e->linked_uid && p->to_uid != e->get_uid()) {
    LOG_E("This version does not support end-to-end encryption with linked deviced\n");
    return delivered_as_is(p);
  }
  if (!peer_e2e_loaded(e, peer)) return delivered_as_is(p);

  DispatchState* d = &e->dispatch;
  E2eContext* ctx = e->e2e;
  E2eRecvOutcome outcome;
  // The queue lock first, as senders take it: see e2e_recv_reply.
  e->queue_lock();
  e2e_lock(ctx);
  E2ePeerState* state = peer_e2e(peer);
  if (!state->address) state->address = peer_text(peer);
  E2eMessageInfo info;
  e2e_message_info(e, p, address, data->data, (int32_t)data->len, 0, &info);
  int r = e2e_recv(ctx, state, &info);
  // The results live in the context's buffers until the lock is released.
  uint32_t out_len = info.data_len;
  if (out_len && info.data != data->data) {
    if (out_len > d->plain_size) {
      uint8_t* grown = static_cast<uint8_t*>(realloc(d->plain, out_len));
      if (!grown) out_len = 0;
      else {
        d->plain = grown;
        d->plain_size = out_len;
      }
    }
    if (out_len) memcpy(d->plain, info.data, out_len);
    data->data = d->plain;
  }
  data->len = out_len;
  if (r != 0) p->flags &= ~MSG_FLAG_ENCRYPTED;  // what is delivered was not protected
  e2e_recv_collect(e, peer, &info, &outcome);
  e2e_unlock(ctx);
  dispatch_e2e_changed(e, peer);
  e2e_recv_reply(e, address, &outcome);
  e->queue_unlock();
  e2e_recv_finish(e, address, listener_of(e, p->channel), &outcome);
  return 0;
}

void profile_time_notice(CAPI* e, MessageParams* p, PeerEntry* sender) {
  if (p->system || !sender) return;
  uint16_t mask = e->profile_time_mask;
  if (!(mask & (p->groupid ? kProfileMaskGroup : kProfileMaskDirect))) return;
  if (sender->profile_time >= p->profile_time) return;
  INotify* l = e->get_listener(0);
  uint32_t old_time = sender->profile_time;
  if (l) l->on_profile_time(peer_uid(sender), peer_text(sender), p->groupid, p->profile_time, old_time);
  sender->profile_time = p->profile_time;
}

void confirm_push_token(CAPI* e, MessageParams* p) {
  int kind;
  if (p->type == kTypePushToken0) kind = 0;
  else if (p->type == kTypePushToken1) kind = 1;
  else return;
  e->table_lock();
  e->push_tokens_acked[kind] = e->push_tokens[kind];
  e->table_unlock();
  save_settings(e);
}

void dispatch_forget_sender(CAPI* e) {
  e->dispatch.sender_uid = 0;
  e->dispatch.sender_by_uid = 0;
}

void dispatch_end_sender(CAPI* e) {
  dispatch_forget_sender(e);
  e->dispatch.sender = nullptr;
}

int activity_timer_set(CAPI* e, int64_t ms, TimerEntry* entry, uint8_t kind, uint8_t sub_kind) {
  if (ms == 0) return e->timers.stop(entry);
  entry->kind = kind;
  entry->sub_kind = sub_kind;
  return e->timers.start(ms, entry);
}

int activity_timer_clear(CAPI* e, TimerEntry* entry) { return e->timers.stop(entry); }
