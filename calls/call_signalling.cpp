// One-to-one call signalling: sending and receiving call statuses, the
// current and the waiting call, delivery reports and the reports to the
// listener of channel 0.
#include "calls/call_signalling.h"

#include <cstdlib>
#include <cstring>

#include "calls/call_area.h"
#include "calls/callstatus.h"
#include "calls/ice.h"
#include "calls/media.h"
#include "calls/proxy_rtc.h"
#include "calls/timers.h"
#include "engine/account.h"
#include "engine/capi.h"
#include "engine/holds.h"
#include "engine/session_state.h"
#include "engine/worker.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/random.h"

namespace {

constexpr uint32_t kFlagsNotInRequests = 0x40300000;  // internal call flags: never in a received payload
constexpr uint32_t kServerFlagNoUnknownReply = 1u << 14;
constexpr uint32_t kTurnBitUdp = 0x1;
constexpr uint32_t kTurnBitTcp = 0x2;
constexpr uint32_t kTurnBit20 = 0x20;
constexpr uint32_t kSyncFlagVideoBusy = 0x10;  // the store's sync flag: video calls from the contact are busy
constexpr uint32_t kPermitAudio = 0x1;         // call permission bits of the login configuration
constexpr uint32_t kPermitVideo = 0x2;
constexpr uint32_t kPermitIncoming = 0x4;
constexpr uint32_t kPermitCalls = 0x8;
constexpr uint32_t kRestrictInAudio = 0x1;  // call restriction bits of the login response
constexpr uint32_t kRestrictOutAudio = 0x2;
constexpr uint32_t kRestrictInVideo = 0x4;
constexpr uint32_t kRestrictOutVideo = 0x8;
constexpr int kCallIdDraws = 8;  // a draw of 0 or of the last call id is drawn again

bool same_address(const char* a, const char* b) { return a && b && strcmp(a, b) == 0; }

uint32_t turn_bits(CAPI* e) { return e->session ? e->session->turn_transport : 0; }

// The call flags a request or an answer announces besides the caller's.
uint32_t announced_flags(CAPI* e, const CallContext* c) {
  uint32_t f = CALL_FLAG_AUDIO | CALL_FLAG_TURN_VALID;
  if (c && c->video) f |= CALL_FLAG_VIDEO;
  const uint32_t turn = turn_bits(e);
  if (turn & kTurnBitTcp) f |= CALL_FLAG_TURN_TCP;
  if (turn & kTurnBitUdp) f |= CALL_FLAG_TURN_UDP;
  if (turn & kTurnBit20) f |= CALL_FLAG_TURN_20;
  if (e->calls.options.capability) f |= CALL_FLAG_CAPABILITY;
  return f;
}

uint32_t network_flags(CAPI* e) {
  const uint8_t net = e->network_type.load();
  if (net == 0) return CALL_FLAG_NETWORK_0;
  return (net == 1 || net == 2) ? (uint32_t)CALL_FLAG_NETWORK_1_2 : 0u;
}

int32_t expiry_of(uint32_t status) {
  if (status == CALL_STATUS_REQUEST) return CALL_EXPIRY_REQUEST_S;
  return call_is_end(status) ? CALL_EXPIRY_END_S : CALL_EXPIRY_S;
}

// Sends the payload to the address as a call message, after its summary;
// direct: through the engine's own message operation, past the store's send
// checks. call: the current call the message belongs to (its peer is the
// address), which keeps the message id for its statuses; NULL for a message
// of no current call. The message operation's result, or -1 when nothing was
// encoded.
int32_t send_payload(CAPI* e, const CallStatusPayload* pl, const char* address, int32_t expiry, int direct,
                     CallContext* call) {
  uint32_t len = 0;
  uint8_t* body = callstatus_encode(e, pl, &len);
  if (!body) return -1;
  MessageParams m;
  memset(&m, 0, sizeof m);
  m.id = e->new_message_id();
  if (call) {
    call->sent_ids[call->sent_next] = (uint32_t)m.id;
    call->sent_next = (call->sent_next + 1) % CALL_SENT_IDS;
  }
  m.refid = pl->call_id;
  m.channel = CALL_CHANNEL;
  m.expiry = expiry;
  m.flags = CALL_MESSAGE_FLAGS;
  // Sent with the call lock held, which a switch takes to end the calls:
  // the account is held without waiting for a switch under way (refused
  // then; the switch ends the call).
  AccountHold account;
  int32_t r = -1;
  if (account_hold_call_now(e, &account, "call status") == 0) {
    send_callstatus_summary(e, pl, address);
    r = direct ? e->CAPI::message(&m, address, body, (int32_t)len) : e->message(&m, address, body, (int32_t)len);
    account_let_go(e, &account);
  }
  free(body);
  return r;
}

// A reply not tied to the current call: call id, status and flags only.
int32_t send_reply(CAPI* e, uint64_t call_id, const char* address, uint32_t status, uint32_t flags, int direct) {
  CallStatusPayload pl;
  memset(&pl, 0, sizeof pl);
  pl.call_id = (uint32_t)call_id;
  pl.status = status;
  pl.flags = flags;
  return send_payload(e, &pl, address, CALL_EXPIRY_END_S, direct, nullptr);
}

void note_context_sent(CAPI* e, CallContext* c, uint32_t status) {
  c->timeout_ms = status == CALL_STATUS_REQUEST ? e->calls.options.request_timeout_ms : e->calls.options.ack_timeout_ms;
  if (status == CALL_STATUS_ANSWERED) c->answered = 1;
  c->delivery_state = CALL_DELIVERY_SENT;
  c->last_sent_at_us = engine_clock_us();
  c->last_sent = status;
}

void free_context(CallContext* c) {
  free(c->peer_address);
  free(c);
}

// The call's media object is told its use ended and forgotten.
void release_media(CAPI* e, CallContext* c) {
  if (!c->rtc) return;
  ProxyRtcScope scope;
  proxy_rtc_enter(&scope, e, c->call_id, 0);
  c->rtc->rtc_release();
  proxy_rtc_leave(&scope);
  c->rtc = nullptr;
}

void free_waiting(CAPI* e) {
  free(e->calls.waiting);
  e->calls.waiting = nullptr;
}

void mark_peer(PeerEntry* peer, int in_call, int video) {
  if (!peer) return;
  peer->call_mark = in_call ? 1 : 0;
  peer->call_type = in_call ? (video ? 3 : 2) : 0;
}

// A new current call with the peer. NULL when out of memory.
CallContext* context_new(CAPI* e, const char* address, uint64_t call_id, int incoming, int video) {
  CallContext* c = static_cast<CallContext*>(calloc(1, sizeof(CallContext)));
  if (!c) return nullptr;
  c->peer_address = strdup(address);
  // The call keeps the record: the account's end ends the call first. Made
  // with the call lock held, the lookup never waits for a switch.
  c->peer = account_call_held_now(e, "call", (PeerEntry*)nullptr,
                                  [&](const AccountHold* account) { return get_peer(e, account, address, 1); });
  if (!c->peer_address || !c->peer) {
    free_context(c);
    return nullptr;
  }
  c->call_id = call_id;
  c->incoming = incoming ? 1 : 0;
  c->video = video ? 1 : 0;
  c->created_us = engine_clock_us();
  c->created_ms = engine_clock_ms();
  mark_peer(c->peer, 1, video);
  __atomic_store_n(&e->calls.current, c, __ATOMIC_RELAXED);
  return c;
}

// The listener's report of a local refusal: uid and call id 0, the address.
void note_refusal(CallNotes* notes, uint32_t status, const char* address) {
  call_note(notes, 0, 0, (int32_t)status, address, 0, 0, 0);
}

// ---- Received messages --------------------------------------------------

struct Received {
  MessageParams* params;
  const char* peer;
  PeerEntry* entry;
  uint32_t peer_uid;
  const void* data;  // the payload as received
  int32_t len;
  int replay;
  CallStatusPayload pl;
};

// A copy of a call status of the user's other device.
void on_linked_copy(CAPI* e, Received* r, CallNotes* notes) {
  CallContext* c = e->calls.current;
  if (c && c->answered && c->answering_uid && c->answering_uid != r->pl.sender_uid) return;
  const uint32_t status = r->pl.status;
  if (status == CALL_STATUS_REQUEST) {
    const uint32_t type = (r->pl.flags & CALL_FLAG_VIDEO) ? (uint32_t)CALL_LOG_VIDEO : 0u;
    save_call_log(e, r->peer, CALL_STATUS_LOG_OUTGOING, r->pl.call_id, r->params->when, 0, type);
    return;
  }
  if (!c) return;
  if (status != CALL_STATUS_ANSWERED && !call_is_end(status)) return;
  // Only the copy of this very call takes it over: the other device's
  // answer to an earlier call must not end the one ringing now.
  if (!c->incoming || r->pl.call_id != (uint32_t)c->call_id) return;
  notify_call_status(e, notes, CALL_STATUS_CANCELLED, 0, 0, 0, 0);
  if (status == CALL_STATUS_ANSWERED) c->answered_at_us = engine_clock_us();
  call_free(e, notes, 0, (int32_t)status);
}

// Age in ms of a request: negative differences (a sender clock ahead of the
// local one) count as 0.
uint64_t request_age_ms(const MessageParams* p) {
  int64_t age = (int64_t)engine_clock_ms() - (int64_t)p->when;
  return age > 0 ? (uint64_t)age : 0;
}

// A request that did not ring: missed-call log and record of the given age.
void log_missed(CAPI* e, Received* r, CallNotes* notes, uint64_t age_ms) {
  const uint32_t type = (r->pl.flags & CALL_FLAG_VIDEO) ? (uint32_t)CALL_LOG_VIDEO : 0u;
  save_call_log(e, r->peer, CALL_STATUS_LOG_MISSED, r->pl.call_id, r->params->when, 0, type);
  add_missed_call(e, notes, r->entry, r->peer, r->pl.flags, age_ms);
}

bool request_not_allowed(CAPI* e, const Received* r) {
  const uint32_t perm = e->config.feature.call_permissions;
  const uint32_t restr = e->login.call_restrictions;
  const int video = (r->pl.flags & CALL_FLAG_VIDEO) != 0;
  const int vf = e->calls.video_factory != nullptr;
  const int af = e->calls.audio_factory != nullptr;
  bool refused = !(perm & kPermitIncoming);
  if (video) refused = refused || !(perm & kPermitVideo) || (restr & kRestrictInVideo) || !vf;
  else refused = refused || !(perm & kPermitAudio) || (restr & kRestrictInAudio) || !af;
  if (!refused) return false;
  if (!vf || !af) LOG_E("KestroCall is not initialized\n");
  LOG_E("Incoming calls are not allowed: f %u fr %u vf %u af %u\n", r->pl.flags, restr, vf, af);
  return true;
}

// Step 3: a request while the current call is answered. true when handled.
bool hold_as_waiting(CAPI* e, Received* r, CallNotes* notes) {
  CallState* cs = &e->calls;
  if (!cs->current || !cs->current->answered || !cs->options.call_waiting) return false;
  if (r->len < 0 || (uint32_t)r->len > CALL_WAITING_PAYLOAD_MAX) return false;
  WaitingCall* w = cs->waiting;
  if (w && !same_address(w->peer_address, r->peer)) {
    send_callstatus_reply(e, r->pl.call_id, r->peer, CALL_STATUS_BUSY, CALL_FLAG_OTHER_CALL);
    log_missed(e, r, notes, 0);
    return true;
  }
  if (!w) w = static_cast<WaitingCall*>(calloc(1, sizeof(WaitingCall)));
  if (!w) return false;
  memset(w, 0, sizeof *w);
  w->call_id = r->pl.call_id;
  w->last_message_us = engine_clock_us();
  w->peer_uid = r->peer_uid;
  w->params = *r->params;
  w->params.listener = nullptr;
  w->params.peer = nullptr;
  memset(&w->params.e2e, 0, sizeof w->params.e2e);
  w->params.thumbnail = nullptr;
  w->params.filepath = nullptr;
  snprintf(w->peer_address, sizeof w->peer_address, "%s", r->peer);
  w->payload_len = (uint32_t)r->len;
  if (r->len) memcpy(w->payload, r->data, (size_t)r->len);
  cs->waiting = w;
  send_callstatus_reply(e, r->pl.call_id, r->peer, CALL_STATUS_RINGING, CALL_FLAG_OTHER_CALL);
  notify_call_status(e, notes, CALL_STATUS_REQUEST, r->pl.flags | CALL_FLAG_OTHER_CALL, 0, 0, w->call_id);
  return true;
}

void accept_request(CAPI* e, Received* r, CallNotes* notes) {
  const int video = (r->pl.flags & CALL_FLAG_VIDEO) != 0;
  CallContext* c = context_new(e, r->peer, r->pl.call_id, 1, video);
  if (!c) return;
  c->timeout_ms = e->calls.options.ack_timeout_ms;
  c->peer->missed_call_time = 0;
  c->peer_uid = r->peer_uid;
  c->last_peer_msg_us = engine_clock_us();
  c->call_flags = r->pl.flags;
  c->incoming_request = 1;
  c->early_media = !(e->calls.options.no_early_media || video || (r->pl.flags & CALL_FLAG_NO_EARLY_MEDIA));
  send_callstatus(e, 0, nullptr, CALL_STATUS_RINGING, nullptr, 0, r->pl.flags & CALL_FLAG_NO_EARLY_MEDIA);
  uint64_t flags = r->pl.flags;
  if (r->replay) flags |= CALL_FLAG_REPLAYED;
  if (r->replay == 2) flags |= CALL_FLAG_ANSWER_NOW;
  notify_call_status(e, notes, CALL_STATUS_REQUEST, flags, 0, 0, 0);
}

void on_request(CAPI* e, Received* r, CallNotes* notes) {
  CallState* cs = &e->calls;
  CallContext* c = cs->current;
  const uint64_t age = request_age_ms(r->params);
  if (age >= r->pl.request_lifetime_ms) {  // missed while away
    log_missed(e, r, notes, age);
    return;
  }
  // The account is being switched: it takes no new call, and the caller is
  // told so over the account's own connection.
  if (e->account_switch.load() != ACCOUNT_STEADY) {
    send_callstatus_reply(e, r->pl.call_id, r->peer, CALL_STATUS_BUSY, 0);
    log_missed(e, r, notes, 0);
    return;
  }
  if (request_not_allowed(e, r)) {
    send_callstatus_reply(e, r->pl.call_id, r->peer, CALL_STATUS_NOT_ALLOWED, 0);
    return;
  }
  // Only the call's own peer can replace it: a call id travels in clear
  // text, so one from anyone else names nothing.
  if (c && same_address(c->peer_address, r->peer)) {
    send_callstatus_reply(e, r->pl.call_id, r->peer, CALL_STATUS_BUSY, 0);
    call_terminate(e, notes, -1, 0);
    log_missed(e, r, notes, 0);
    return;
  }
  if (hold_as_waiting(e, r, notes)) return;
  if (c || engine_clock_us() < cs->no_call_until_us || cs->busy_status > 0) {
    const uint32_t status = cs->busy_status > 0 ? (uint32_t)cs->busy_status : CALL_STATUS_BUSY;
    send_callstatus_reply(e, r->pl.call_id, r->peer, status, c ? (uint32_t)CALL_FLAG_OTHER_CALL : 0u);
    log_missed(e, r, notes, 0);
    return;
  }
  const uint32_t sync = __atomic_load_n(&r->entry->sync_flags, __ATOMIC_RELAXED);
  if ((r->pl.flags & CALL_FLAG_VIDEO) && __atomic_load_n(&r->entry->flags_time, __ATOMIC_RELAXED) &&
      (sync & kSyncFlagVideoBusy)) {
    send_callstatus_reply(e, r->pl.call_id, r->peer, CALL_STATUS_BUSY, 0);
    return;
  }
  accept_request(e, r, notes);
}

// A status of a call that is not the current one: answered with 65 unless it
// is an end state or the server asks for silence.
int32_t on_unknown_call(CAPI* e, const Received* r) {
  if (!call_is_end(r->pl.status) && !(e->server_flags & kServerFlagNoUnknownReply))
    send_callstatus_reply(e, r->pl.call_id, r->peer, CALL_STATUS_CANCELLED, 0);
  return -1;
}

// A status of the waiting call from its caller. true when it was one.
bool on_waiting_status(CAPI* e, const Received* r, CallNotes* notes) {
  WaitingCall* w = e->calls.waiting;
  if (r->replay || !w || w->call_id != r->pl.call_id || !same_address(w->peer_address, r->peer)) return false;
  w->last_message_us = engine_clock_us();
  if (call_is_end(r->pl.status)) {
    notify_call_status(e, notes, r->pl.status, r->pl.flags | CALL_FLAG_OTHER_CALL, 0, 0, w->call_id);
    free_waiting(e);
  }
  return true;
}

// Peer media data: the first goes to make_rtc_call, later data to the media
// object. A failure ends the call with 72, sent and reported.
void on_media_data(CAPI* e, Received* r, CallNotes* notes) {
  CallContext* c = e->calls.current;
  int failed;
  if (c->media_started && c->rtc) {
    ProxyRtcScope scope;
    proxy_rtc_enter(&scope, e, c->call_id, 1);
    failed = c->rtc->rtc_add_remote_data(r->peer_uid, r->pl.media, r->pl.media_len) < 0;
    proxy_rtc_leave(&scope);
  } else {
    failed = make_rtc_call(e, r->peer_uid, r->pl.media, r->pl.media_len) != 0;
  }
  if (!failed) return;
  send_callstatus(e, 0, nullptr, CALL_STATUS_MEDIA_FAILED, nullptr, 0, 0);
  call_end(e, notes, CALL_STATUS_MEDIA_FAILED);
}

void on_answer(CAPI* e, Received* r, CallNotes* notes) {
  CallContext* c = e->calls.current;
  const uint64_t now = engine_clock_us();
  c->answered_at_us = now;
  c->last_media_us = now;
  c->answered = 1;
  c->peer_uid = r->peer_uid;
  c->answering_uid = r->pl.sender_uid;
  if (e->calls.max_duration_s) c->deadline_us = now + (uint64_t)e->calls.max_duration_s * 1000000;
  if (!c->media_started && make_rtc_call(e, r->peer_uid, r->pl.media, r->pl.media_len) != 0) {
    call_end(e, notes, CALL_STATUS_MEDIA_FAILED);
    return;
  }
  call_apply_mute(e, !(r->pl.flags & CALL_FLAG_AUDIO), !(r->pl.flags & CALL_FLAG_VIDEO));
}

void on_current_status(CAPI* e, Received* r, CallNotes* notes) {
  CallContext* c = e->calls.current;
  const uint32_t status = r->pl.status;
  const uint64_t now = engine_clock_us();
  if (r->pl.media_len) {
    c->media_flags |= CALL_MEDIA_RECEIVED;
    c->last_media_us = now;
  }
  c->last_peer_msg_us = now;
  if (status == CALL_STATUS_MEDIA_DATA) {
    on_media_data(e, r, notes);
    return;
  }
  if (status == CALL_STATUS_ANSWERED) {
    on_answer(e, r, notes);
    if (e->calls.current != c) return;
  } else if (status == CALL_STATUS_HOLD) {
    c->hold_bits |= CALL_HOLD_PEER;
    call_apply_mute(e, 1, 1);
  } else if (status == CALL_STATUS_RESUME) {
    c->hold_bits &= ~(uint32_t)CALL_HOLD_PEER;
    call_apply_mute(e, 0, 0);
  }
  if (status == CALL_STATUS_CALLING || (status == CALL_STATUS_RESUME && c->hold_bits)) return;
  notify_call_status(e, notes, status, r->pl.flags, r->pl.info_value, r->pl.info_word, 0);
  if (call_is_end(status)) call_free(e, notes, 0, (int32_t)status);
}

// Everything but linked copies, call lock held. 0, or -1 for a status that
// fits no call.
int32_t on_received(CAPI* e, Received* r, CallNotes* notes) {
  CallContext* c = e->calls.current;
  const uint32_t status = r->pl.status;
  if (c && c->incoming && (status == CALL_STATUS_ANSWERED || status == CALL_STATUS_RINGING)) return 0;
  if (status == CALL_STATUS_REQUEST) {
    on_request(e, r, notes);
    return 0;
  }
  if (on_waiting_status(e, r, notes)) return 0;
  if (!c) return on_unknown_call(e, r);
  if (!same_address(c->peer_address, r->peer)) {
    LOG_BUG("process_call_message", "bad peer in message: status %d from %s\n", (int)status, r->peer);
    return -1;
  }
  // A late status of the peer's previous call must not act on this one.
  if (r->pl.call_id != (uint32_t)c->call_id) return on_unknown_call(e, r);
  on_current_status(e, r, notes);
  return 0;
}

// A request from a blocked contact is dropped (the check tells the contact
// itself); one the permission mode refuses gets 74. Neither rings. true when
// the request may go on.
bool request_passes_checks(CAPI* e, Received* r) {
  if (e->check_sender(r->params, r->peer, 1) != 0) return false;
  if (e->check_call_permission(r->params, r->peer)) return true;
  // The store's send path refuses every message to a contact the
  // permission mode refuses; the refusal itself must reach the caller, so
  // that its call ends at once.
  send_reply(e, r->pl.call_id, r->peer, CALL_STATUS_NOT_ALLOWED, 0, 1);
  return false;
}

}  // namespace

// ---- Reports --------------------------------------------------------------

void call_note(CallNotes* notes, uint32_t uid, uint32_t call_id, int32_t status, const char* address, uint64_t flags,
               uint64_t value1, uint64_t value2) {
  if (notes->count >= CALL_NOTES_MAX) {
    LOG_BUG("call_note", "report %d dropped: %u reports pending\n", (int)status, notes->count);
    return;
  }
  CallNote* n = &notes->note[notes->count++];
  n->uid = uid;
  n->call_id = call_id;
  n->status = status;
  n->flags = flags;
  n->value1 = value1;
  n->value2 = value2;
  n->has_address = address ? 1 : 0;
  snprintf(n->address, sizeof n->address, "%s", address ? address : "");
}

void call_notes_flush(CAPI* e, CallNotes* notes) {
  INotify* l = notes->count ? e->get_listener(0) : nullptr;
  for (uint32_t i = 0; l && i < notes->count; i++) {
    CallNote* n = &notes->note[i];
    l->on_call(n->uid, n->call_id, n->status, n->has_address ? n->address : nullptr, 0, n->flags, n->value1, n->value2,
               0);
  }
  notes->count = 0;
  proxy_rtc_deliver();
}

void notify_call_status(CAPI* e, CallNotes* notes, uint32_t status, uint64_t flags, uint64_t value1, uint64_t value2,
                        uint64_t call_id) {
  WaitingCall* w = e->calls.waiting;
  if ((flags & CALL_FLAG_OTHER_CALL) && w) {
    const char* address = status == CALL_STATUS_REQUEST ? w->peer_address : nullptr;
    call_note(notes, w->peer_uid, (uint32_t)w->call_id, (int32_t)status, address, flags, value1, value2);
    return;
  }
  CallContext* c = e->calls.current;
  if (!c || call_is_end(c->last_notified)) return;
  c->last_notified = status;
  const char* address = status == CALL_STATUS_REQUEST ? c->peer_address : nullptr;
  call_note(notes, c->peer_uid, (uint32_t)(call_id ? call_id : c->call_id), (int32_t)status, address, flags, value1,
            value2);
}

// ---- Sending ----------------------------------------------------------------

int32_t send_callstatus(CAPI* e, uint64_t call_id, const char* address, uint32_t status, const void* data, uint32_t len,
                        uint32_t extra_flags) {
  CallContext* c = e->calls.current;
  if (!address && c) address = c->peer_address;
  if (!call_id && c) call_id = c->call_id;
  if (!address) {
    LOG_BUG("send_callstatus", "NULL to in send_callstatus\n");
    return -1;
  }
  const bool current = c && call_id == c->call_id;
  if (current && call_is_end(c->last_sent)) return -1;
  CallStatusPayload pl;
  memset(&pl, 0, sizeof pl);
  pl.call_id = (uint32_t)call_id;
  pl.status = status;
  pl.flags = extra_flags | network_flags(e);
  if (data && len) {
    pl.media = static_cast<const uint8_t*>(data);
    pl.media_len = len;
  }
  if (status == CALL_STATUS_INFO && c) {
    pl.info_value = c->info_value;
    pl.info_word = (uint64_t)c->info_a | (uint64_t)c->info_b << 16;
  }
  if (status == CALL_STATUS_REQUEST) {
    pl.ack_timeout_ms = e->calls.options.ack_timeout_ms;
    pl.answer_timeout_ms = e->calls.options.answer_timeout_ms;
    pl.request_lifetime_ms = e->calls.options.request_timeout_ms;
  }
  if (status == CALL_STATUS_REQUEST || status == CALL_STATUS_ANSWERED)
    pl.flags |= announced_flags(e, current ? c : nullptr);
  if (current) note_context_sent(e, c, status);
  CallContext* call = current && same_address(address, c->peer_address) ? c : nullptr;
  return send_payload(e, &pl, address, expiry_of(status), 0, call);
}

int32_t send_callstatus_reply(CAPI* e, uint64_t call_id, const char* address, uint32_t status, uint32_t flags) {
  return send_reply(e, call_id, address, status, flags, 0);
}

// ---- Ending -----------------------------------------------------------------

void call_free(CAPI* e, CallNotes* notes, int32_t report_status, int32_t log_status) {
  CallContext* c = e->calls.current;
  if (!c) return;
  save_call_end_log(e, log_status);
  // While call_answer is inside the media object (rtc_connect), the object
  // may not be released: an object that frees itself on release would be
  // used after it was freed. call_answer releases it once the call returned.
  if (!c->in_use) release_media(e, c);
  if (report_status > 0) notify_call_status(e, notes, (uint32_t)report_status, 0, 0, 0, 0);
  mark_peer(c->peer, 0, 0);
  __atomic_store_n(&e->calls.current, nullptr, __ATOMIC_RELAXED);
  // A waiting call left behind is replayed at the next timer run.
  if (e->calls.waiting) ipc_wake(e);
  // call_answer still works on it outside the lock: it releases the media
  // object and frees it.
  if (c->in_use) c->detached = 1;
  else free_context(c);
}

void call_terminate(CAPI* e, CallNotes* notes, int32_t status, int by_user) {
  CallContext* c = e->calls.current;
  if (!c) return;
  c->ended_by_user = by_user ? 1 : 0;
  int32_t sent = status;
  if (sent < 0) sent = c->answered ? CALL_STATUS_HUNG_UP : (c->incoming ? CALL_STATUS_BUSY : CALL_STATUS_CANCELLED);
  send_callstatus(e, 0, nullptr, (uint32_t)sent, nullptr, 0, 0);
  call_end(e, notes, status > 0 ? status : (int32_t)CALL_STATUS_HUNG_UP);
}

void call_apply_mute(CAPI* e, int audio_muted, int video_muted) {
  CallContext* c = e->calls.current;
  if (!c || !c->answered) return;
  const int held = c->hold_bits != 0;
  const int audio = audio_muted >= 0;
  const int video = video_muted >= 0;
  rtc_call_mute(e, audio, audio_muted > 0 || c->user_audio_mute || held, video,
                video_muted > 0 || c->user_video_mute || held);
}

// ---- Entries of the engine ------------------------------------------------

namespace {

bool sent_in_call(const CallContext* c, uint64_t id) {
  if (id > 0xFFFFFFFFull) return false;
  for (uint32_t i = 0; i < CALL_SENT_IDS; i++)
    if (c->sent_ids[i] && c->sent_ids[i] == (uint32_t)id) return true;
  return false;
}

// The status record reports a message of the call, sent to the call's peer:
// its id is one the call sent, and a record from the service names the
// call's peer (p->peer, or its uid). A status record carries no call id: a
// status of any other message, another peer's included, leaves the call.
bool reports_call_message(const CallContext* c, const MessageParams* p) {
  if (!sent_in_call(c, p->id)) return false;
  if (!p->peer || p->peer == c->peer) return true;
  const uint32_t uid = peer_uid(p->peer);
  return uid && uid == peer_uid(c->peer);
}

}  // namespace

int process_call_message(CAPI* e, MessageParams* params, const char* peer, const void* data, int32_t len, int linked,
                         int replay) {
  return account_call_held_now(e, "call_message", -1, [&](const AccountHold* account) -> int {
    if (!params || !peer || !*peer) return -1;
    Received r;
    memset(&r, 0, sizeof r);
    r.params = params;
    r.peer = peer;
    r.data = data;
    r.len = len;
    r.replay = replay;
    callstatus_decode(e, &r.pl, data, len);
    if (r.pl.flags & kFlagsNotInRequests) {
      LOG_BUG("process_call_message", "internal call flag present in request\n");
      return -1;
    }
    // A body without a status is no call status: nothing to answer.
    if (r.pl.status == 0) return -1;
    r.entry = get_peer(e, account, peer, 1);
    if (!r.entry) return -1;
    r.peer_uid = peer_uid(r.entry);
    if (!linked && !replay && r.pl.status == CALL_STATUS_REQUEST && !request_passes_checks(e, &r)) return 0;
    CallNotes notes;
    notes.count = 0;
    int32_t result = 0;
    mutex_lock(&e->calls.lock);
    if (linked) on_linked_copy(e, &r, &notes);
    else result = on_received(e, &r, &notes);
    mutex_unlock(&e->calls.lock);
    call_notes_flush(e, &notes);
    return result;
  });
}

int process_call_delivery(CAPI* e, MessageParams* p) {
  if (p->channel != CALL_CHANNEL || !p->id) return -1;
  CallNotes notes;
  notes.count = 0;
  mutex_lock(&e->calls.lock);
  CallContext* c = e->calls.current;
  if (!c || !reports_call_message(c, p)) {
    mutex_unlock(&e->calls.lock);
    return -1;
  }
  if (p->status & 0x80) {
    call_end(e, &notes, CALL_STATUS_DISCONNECTED);
  } else if (p->status == MSG_STATUS_DELIVERED) {
    c->delivery_state = CALL_DELIVERY_DELIVERED;
    c->delivered_at_us = engine_clock_us();
    c->timeout_ms = e->calls.options.ack_timeout_ms;
  } else if (p->status == MSG_STATUS_SENT && !c->last_notified) {
    notify_call_status(e, &notes, CALL_STATUS_REQUEST_SENT, 0, 0, 0, 0);
  }
  mutex_unlock(&e->calls.lock);
  call_notes_flush(e, &notes);
  return 0;
}

// ---- Operations ---------------------------------------------------------------

namespace {

bool place_allowed(CAPI* e, int32_t video) {
  // During a switch the call would outlive its account's records.
  if (e->account_switch.load() != ACCOUNT_STEADY) return false;
  const uint32_t perm = e->config.feature.call_permissions;
  const uint32_t restr = e->login.call_restrictions;
  if (!(perm & kPermitCalls)) return false;
  if (video) return !(restr & kRestrictOutVideo) && (perm & kPermitVideo);
  return !(restr & kRestrictOutAudio) && (perm & kPermitAudio);
}

// The refusal of check_sender for a call to the address: 75 blocked, 67
// held while logged in, 0 none.
uint32_t place_refusal(CAPI* e, const char* address) {
  MessageParams m;
  memset(&m, 0, sizeof m);
  m.channel = CALL_CHANNEL;
  const int32_t checked = e->check_sender(&m, address, 0);
  if (checked == 1) return CALL_STATUS_BLOCKED;
  if (checked == 2 && e->is_logged_in()) return CALL_STATUS_BUSY;
  return 0;
}

// A new call id, or 0 when the secure generator failed. Call ids travel in
// clear text (the message's refid) and name the call to the peer: they come
// from the secure generator, so that no one who saw one can work out the
// next. The low id bits the login forces on message ids are kept.
uint64_t draw_call_id(CAPI* e) {
  uint8_t forced = 0, values = 0;
  session_lock(e);
  if (e->session) {
    forced = e->session->msgid_forced;
    values = e->session->msgid_values;
  }
  session_unlock(e);
  for (int attempt = 0; attempt < kCallIdDraws; attempt++) {
    uint32_t id = 0;
    if (random_secure(&id, sizeof id) != 0) break;
    if (forced) id = (id & ~(uint32_t)forced) | values;
    if (id == 0 || id == e->calls.last_call_id) continue;
    e->calls.last_call_id = id;
    return id;
  }
  LOG_E("no call id: the secure generator failed\n");
  return 0;
}

// Places the call; call lock held. The result of sending the request, or -1.
int32_t place_locked(CAPI* e, CallNotes* notes, const char* address, int32_t video) {
  if (e->calls.current) {
    note_refusal(notes, CALL_STATUS_IN_A_CALL, address);
    return -1;
  }
  const uint64_t call_id = draw_call_id(e);
  if (!call_id) return -1;
  CallContext* c = context_new(e, address, call_id, 0, video);
  if (!c) return -1;
  c->timeout_ms = e->calls.options.request_timeout_ms;
  if (create_rtc_call(e, !video && !e->calls.options.no_early_media) != 0) {
    call_end(e, notes, CALL_STATUS_MEDIA_FAILED);
    return -1;
  }
  return send_callstatus(e, 0, nullptr, CALL_STATUS_REQUEST, nullptr, 0, CALL_FLAG_NO_EARLY_MEDIA);
}

// Takes the waiting call: it is replayed 1.5 s from now, and the current
// call, told 77, is hung up. Call lock held.
int32_t take_waiting(CAPI* e, CallNotes* notes) {
  WaitingCall* w = e->calls.waiting;
  if (!w) return -1;
  w->answer_requested = 1;
  if (e->calls.current) {
    notify_call_status(e, notes, CALL_STATUS_SWITCHED, 0, 0, 0, 0);
    call_terminate(e, notes, -1, 1);
  }
  waiting_call_schedule(e);
  return 0;
}

// Media starts outside the call lock (the media object may take its time in
// rtc_connect); the in-use count keeps the context alive meanwhile, and
// whoever sees it last after it ended frees it. Entered and left with the
// call lock held. 0 while the call is still the current one. What the
// connect raises on this thread (the built-in proxy's connect event) runs
// inside call_answer, which goes on with the engine: a release from there
// is refused (engine_in_use_begin).
int answer_start_media(CAPI* e, CallContext* c) {
  KestroCall* rtc = c->rtc;
  const bool connect = c->media_connect_us == 0;
  c->media_started = 1;
  if (connect) c->media_connect_us = engine_clock_us();
  __atomic_add_fetch(&c->in_use, 1, __ATOMIC_RELAXED);
  ProxyRtcScope scope;
  proxy_rtc_enter(&scope, e, c->call_id, 0);
  mutex_unlock(&e->calls.lock);
  if (connect) {
    EngineUse use;
    engine_in_use_begin(&use, e, "application thread inside call_answer");
    rtc->rtc_connect();
    engine_in_use_end(&use);
  }
  mutex_lock(&e->calls.lock);
  proxy_rtc_leave(&scope);
  const bool last = __atomic_sub_fetch(&c->in_use, 1, __ATOMIC_RELAXED) == 0;
  if (!c->detached) return 0;
  if (last) {
    release_media(e, c);
    free_context(c);
  }
  return -1;
}

int32_t answer_locked(CAPI* e, CallNotes* notes, int32_t video) {
  CallContext* c = e->calls.current;
  if (!c) return -1;
  if (!c->incoming) {
    call_terminate(e, notes, -1, 1);
    return -1;
  }
  if (!(c->video && video)) c->video = 0;
  const uint64_t now = engine_clock_us();
  c->answered = 1;
  c->answered_at_us = now;
  c->last_media_us = now;
  int32_t result = 0;
  if (c->media_started) {
    result = send_callstatus(e, 0, nullptr, CALL_STATUS_ANSWERED, nullptr, 0, 0);
  } else {
    c->answer_pending = 1;
    if (!c->rtc) {
      LOG_BUG("make_rtc_call", "NULL rtc call\n");
      send_callstatus(e, 0, nullptr, CALL_STATUS_MEDIA_FAILED, nullptr, 0, 0);
      call_end(e, notes, CALL_STATUS_MEDIA_FAILED);
      return 0;
    }
    // The call ended while media started: nothing was answered.
    if (answer_start_media(e, c) != 0) return -1;
  }
  call_apply_mute(e, 0, c->video ? 0 : 1);
  return result;
}

// Hold (on) or resume with one hold bit. Call lock held.
int32_t set_hold(CAPI* e, CallNotes* notes, int on, uint32_t bit) {
  CallContext* c = e->calls.current;
  if (!c) return -1;
  if (!c->answered) {
    if (on) call_terminate(e, notes, -1, 0);
    return 0;
  }
  const bool held_before = (c->hold_bits & (CALL_HOLD_USER | CALL_HOLD_EXTERNAL)) != 0;
  if (on) {
    if (!held_before) send_callstatus(e, 0, nullptr, CALL_STATUS_HOLD, nullptr, 0, 0);
    c->hold_bits |= bit;
    call_apply_mute(e, 1, 1);
    notify_call_status(e, notes, CALL_STATUS_HOLD, 0, 0, 0, 0);
    return 0;
  }
  if (held_before) send_callstatus(e, 0, nullptr, CALL_STATUS_RESUME, nullptr, 0, 0);
  c->hold_bits &= ~bit;
  call_apply_mute(e, 0, 0);
  if (!c->hold_bits) notify_call_status(e, notes, CALL_STATUS_RESUME, 0, 0, 0, 0);
  return 0;
}

int32_t prepare_media_locked(CAPI* e, CallNotes* notes) {
  CallContext* c = e->calls.current;
  if (!c || !c->incoming || !c->incoming_request) return -1;
  int failed = create_rtc_call(e, (int)c->early_media) != 0;
  if (!failed && c->early_media && !c->media_started) failed = make_rtc_call(e, c->peer_uid, nullptr, 0) != 0;
  if (!failed) return 0;
  call_end(e, notes, CALL_STATUS_MEDIA_FAILED);
  return -1;
}

bool is_accepted_request(CAPI* e) {
  mutex_lock(&e->calls.lock);
  CallContext* c = e->calls.current;
  const bool ok = c && c->incoming && c->incoming_request;
  mutex_unlock(&e->calls.lock);
  return ok;
}

}  // namespace

int32_t CallsArea::call_place(CAPI* e, const char* address, int32_t video) {
  CallNotes notes;
  notes.count = 0;
  if (!place_allowed(e, video)) {
    note_refusal(&notes, CALL_STATUS_NOT_ALLOWED, address);
    call_notes_flush(e, &notes);
    return -1;
  }
  mutex_lock(&e->calls.lock);
  const bool busy = e->calls.current != nullptr;
  if (!busy && !address) e->calls.no_call_until_us = engine_clock_us() + CALL_BUSY_WINDOW_US;
  mutex_unlock(&e->calls.lock);
  if (busy) {
    note_refusal(&notes, CALL_STATUS_IN_A_CALL, address);
    call_notes_flush(e, &notes);
    return -1;
  }
  if (!address) return 0;
  const uint32_t refusal = place_refusal(e, address);
  if (refusal) {
    note_refusal(&notes, refusal, address);
    call_notes_flush(e, &notes);
    return 0;
  }
  mutex_lock(&e->calls.lock);
  int32_t result = place_locked(e, &notes, address, video);
  mutex_unlock(&e->calls.lock);
  call_notes_flush(e, &notes);
  return result;
}

int32_t CallsArea::call_answer(CAPI* e, int32_t, int32_t video, int32_t take) {
  if (e->account_switch.load() != ACCOUNT_STEADY) {
    LOG_EF("call_answer", "refused: the account is being switched\n");
    return -1;
  }
  CallNotes notes;
  notes.count = 0;
  mutex_lock(&e->calls.lock);
  int32_t result = -1;
  if (take) result = take_waiting(e, &notes);
  else result = answer_locked(e, &notes, video);
  mutex_unlock(&e->calls.lock);
  call_notes_flush(e, &notes);
  return result;
}

int32_t CallsArea::call_hangup(CAPI* e, uint32_t, int32_t status, int32_t reject_waiting) {
  CallNotes notes;
  notes.count = 0;
  int32_t result = 0;
  mutex_lock(&e->calls.lock);
  WaitingCall* w = e->calls.waiting;
  if (reject_waiting) {
    if (w) send_callstatus_reply(e, w->call_id, w->peer_address, CALL_STATUS_BUSY, CALL_FLAG_OTHER_CALL);
    if (w) free_waiting(e);
    else result = -1;
  } else {
    if (!e->calls.current) result = -1;
    call_terminate(e, &notes, status, 1);
    waiting_call_schedule(e);
  }
  mutex_unlock(&e->calls.lock);
  call_notes_flush(e, &notes);
  return result;
}

// The account's calls end as the user's hang-up ends them: a held waiting
// call is refused as busy, the current call hung up (cancelled or refused
// when not answered), each told to its peer and the listener, and logged
// while the account's store is open. Missed calls waiting for their batch
// are reported now: the peer records they are kept in end with the account.
// Then the built-in media proxy hands the engine nothing more of the
// account's calls (waiting for an event being handed to it, within
// PROXY_RTC_ACCOUNT_END_WAIT_MS). Its conference is left last (the service
// told, as groupcall_leave does), also one a listener told of the ended
// calls joined.
void CallsArea::account_end(CAPI* e) {
  CallNotes notes;
  notes.count = 0;
  mutex_lock(&e->calls.lock);
  WaitingCall* w = e->calls.waiting;
  if (w) send_callstatus_reply(e, w->call_id, w->peer_address, CALL_STATUS_BUSY, CALL_FLAG_OTHER_CALL);
  free_waiting(e);
  call_terminate(e, &notes, -1, 1);
  const bool missed = e->calls.missed_batch_ms != 0;
  e->calls.missed_batch_ms = 0;
  mutex_unlock(&e->calls.lock);
  call_notes_flush(e, &notes);
  proxy_rtc_engine_end(e, PROXY_RTC_ACCOUNT_END_WAIT_MS);
  if (missed) notify_missed_calls(e);
  groupcall_leave(e, 0);
}

int32_t CallsArea::call_mute(CAPI* e, int32_t audio, int32_t video, int32_t mute) {
  mutex_lock(&e->calls.lock);
  CallContext* c = e->calls.current;
  int32_t result = c ? 0 : -1;
  if (c && (audio || video)) {
    const uint32_t tracks = (audio ? (uint32_t)CALL_FLAG_AUDIO : 0u) | (video ? (uint32_t)CALL_FLAG_VIDEO : 0u);
    send_callstatus(e, 0, nullptr, mute ? CALL_STATUS_MUTE : CALL_STATUS_UNMUTE, nullptr, 0, tracks);
    if (audio) c->user_audio_mute = mute ? 1 : 0;
    if (video) c->user_video_mute = mute ? 1 : 0;
    call_apply_mute(e, audio ? (mute ? 1 : 0) : -1, video ? (mute ? 1 : 0) : -1);
  }
  mutex_unlock(&e->calls.lock);
  proxy_rtc_deliver();
  return result;
}

int32_t CallsArea::call_hold(CAPI* e, int32_t on) {
  CallNotes notes;
  notes.count = 0;
  mutex_lock(&e->calls.lock);
  int32_t result = set_hold(e, &notes, on, CALL_HOLD_USER);
  mutex_unlock(&e->calls.lock);
  call_notes_flush(e, &notes);
  return result;
}

int32_t CallsArea::call_prepare_media(CAPI* e, int32_t disable_turn) {
  if (!is_accepted_request(e)) return -1;
  set_ice_servers(e, disable_turn);
  CallNotes notes;
  notes.count = 0;
  mutex_lock(&e->calls.lock);
  int32_t result = prepare_media_locked(e, &notes);
  mutex_unlock(&e->calls.lock);
  call_notes_flush(e, &notes);
  return result;
}

int32_t CallsArea::call_send_info(CAPI* e, uint64_t value, uint16_t a, uint16_t b) {
  mutex_lock(&e->calls.lock);
  CallContext* c = e->calls.current;
  int32_t result = -1;
  if (c) {
    c->info_value = value;
    c->info_a = a;
    c->info_b = b;
    result = send_callstatus(e, 0, nullptr, CALL_STATUS_INFO, nullptr, 0, 0);
  }
  mutex_unlock(&e->calls.lock);
  return result;
}

int32_t CallsArea::call_has_waiting(CAPI* e) {
  mutex_lock(&e->calls.lock);
  int32_t has = e->calls.waiting ? 1 : 0;
  mutex_unlock(&e->calls.lock);
  return has;
}

uint32_t CallsArea::call_get_id(CAPI* e) {
  mutex_lock(&e->calls.lock);
  uint32_t id = e->calls.current ? (uint32_t)e->calls.current->call_id : 0;
  mutex_unlock(&e->calls.lock);
  return id;
}

int32_t CallsArea::call_set_external_state(CAPI* e, int32_t busy_status, int32_t event) {
  CallNotes notes;
  notes.count = 0;
  mutex_lock(&e->calls.lock);
  e->calls.busy_status = busy_status;
  if (event == CALL_STATUS_HOLD || event == CALL_STATUS_RESUME)
    set_hold(e, &notes, event == CALL_STATUS_HOLD, CALL_HOLD_EXTERNAL);
  else if (event > 0 && call_is_end((uint32_t)event)) call_terminate(e, &notes, -1, 0);
  mutex_unlock(&e->calls.lock);
  call_notes_flush(e, &notes);
  return 0;
}

int32_t CallsArea::call_get_mute_state(CAPI* e) {
  mutex_lock(&e->calls.lock);
  CallContext* c = e->calls.current;
  int32_t state = 0;
  if (c) state = (c->user_audio_mute ? 1 : 0) | (c->user_video_mute ? 2 : 0) | (c->hold_bits ? 4 : 0);
  mutex_unlock(&e->calls.lock);
  return state;
}

int32_t CallsArea::call_get_type(CAPI* e, uint32_t uid, uint32_t gid) {
  mutex_lock(&e->calls.lock);
  int32_t type = 0;
  CallContext* c = e->calls.current;
  if (gid) {
    type = account_call_held_now(e, "call_get_type", (int32_t)0, [&](const AccountHold* account) -> int32_t {
      GroupEntry* g = get_group(e, account, gid, 0);
      return g && g->call_mark ? g->call_type : 0;
    });
  } else if (c && (uid == 0 || uid == c->peer_uid) && c->peer->call_mark) {
    type = c->peer->call_type;
  }
  mutex_unlock(&e->calls.lock);
  return type;
}

// A lasting copy of the peer's address: the context ends with the call and
// the peer's record with the account, whose switch ends the call under the
// call lock first.
const char* CallsArea::call_get_peer(CAPI* e) {
  mutex_lock(&e->calls.lock);
  CallContext* c = e->calls.current;
  const char* peer = c ? text_kept(e, c->peer_address) : nullptr;
  mutex_unlock(&e->calls.lock);
  return peer;
}

int32_t CallsArea::set_call_option(CAPI* e, int32_t option, int32_t value, void*) {
  CallOptions* o = &e->calls.options;
  mutex_lock(&e->calls.lock);
  switch (option) {
    case CALL_OPT_CAPABILITY:
      if (value & CALL_FLAG_CAPABILITY) o->capability = 1;
      break;
    case CALL_OPT_NO_EARLY_MEDIA: o->no_early_media = value ? 1 : 0; break;
    case CALL_OPT_WAITING: o->call_waiting = value ? 1 : 0; break;
    case CALL_OPT_REQUEST_TIMEOUT:
      if (value > 10000) o->request_timeout_ms = (uint32_t)value;
      break;
    case CALL_OPT_ANSWER_TIMEOUT:
      if (value > 10000) o->answer_timeout_ms = (uint32_t)value;
      break;
    case CALL_OPT_MEDIA_TIMEOUT:
      if (value > 10000) o->media_timeout_ms = (uint32_t)value;
      break;
    case CALL_OPT_ACK_TIMEOUT:
      if (value > 7500) o->ack_timeout_ms = (uint32_t)value;
      break;
    default: break;
  }
  mutex_unlock(&e->calls.lock);
  return 0;
}
