// Call timers, missed calls and call logs.
#include "calls/timers.h"

#include <cstdlib>
#include <cstring>

#include "calls/callstatus.h"
#include "calls/media.h"
#include "engine/capi.h"
#include "engine/holds.h"
#include "engine/worker.h"
#include "runtime/clock.h"
#include "runtime/log.h"

namespace {

constexpr uint64_t kReplayAheadUs = 10000;  // a waiting call this close to its due time is replayed now

// Milliseconds from now until start_us + timeout_ms, rounded up; 0 once that
// moment has passed.
int64_t ms_left(uint64_t start_us, uint64_t timeout_ms) {
  const uint64_t now = engine_clock_us();
  const uint64_t at = start_us + timeout_ms * 1000;
  return now >= at ? 0 : (int64_t)((at - now + 999) / 1000);
}

// The smaller of two waits, 0 standing for none.
int64_t sooner(int64_t a, int64_t b) {
  if (a == 0) return b;
  if (b == 0) return a;
  return a < b ? a : b;
}

// The rules a call of either direction opens with: the own status not
// delivered within the time-out, the answer time passed (the call then ends
// with no_answer). True when one of them decides the wait, *wait; else
// *wait is the time left to answer.
bool check_opening(CAPI* e, CallContext* c, int32_t no_answer, int32_t* end, int64_t* wait) {
  if (c->delivery_state == CALL_DELIVERY_SENT) {
    *wait = ms_left(c->last_sent_at_us, c->timeout_ms);
    if (*wait == 0) *end = CALL_STATUS_UNREACHABLE;
    return true;
  }
  *wait = ms_left(c->created_us, e->calls.options.answer_timeout_ms);
  if (*wait == 0) *end = no_answer;
  return *wait == 0;
}

// An outgoing call's delivery and ringing rules. *end: the status that ends
// the call, else left alone. The wait.
int64_t check_outgoing(CAPI* e, CallContext* c, int32_t* end) {
  int64_t answer = 0;
  if (check_opening(e, c, CALL_STATUS_NO_ANSWER, end, &answer)) return answer;
  if (c->delivery_state != CALL_DELIVERY_DELIVERED) return answer;
  int64_t w = ms_left(c->delivered_at_us, c->timeout_ms);
  if (w == 0) {
    send_callstatus(e, 0, nullptr, CALL_STATUS_CALLING, nullptr, 0, 0);
    w = c->timeout_ms;
  }
  return sooner(w, answer);
}

// An incoming call's rules: own status not delivered, caller gone silent,
// answer time passed.
int64_t check_incoming(CAPI* e, CallContext* c, int32_t* end) {
  int64_t answer = 0;
  if (check_opening(e, c, CALL_STATUS_CANCELLED, end, &answer)) return answer;
  const int64_t w = ms_left(c->last_peer_msg_us, 2 * (uint64_t)c->timeout_ms);
  if (w == 0) *end = CALL_STATUS_DISCONNECTED;
  return sooner(w, answer);
}

// The current call's rules. Call lock held.
int64_t check_current(CAPI* e, CallContext* c, CallNotes* notes) {
  if (c->answered && c->media_connected) {
    if (!c->deadline_us) return 0;
    if (engine_clock_us() < c->deadline_us) return (int64_t)((c->deadline_us - engine_clock_us() + 999) / 1000);
    send_callstatus(e, 0, nullptr, CALL_STATUS_MAX_DURATION, nullptr, 0, 0);
    call_end(e, notes, CALL_STATUS_MAX_DURATION);
    return 0;
  }
  const bool both_ways = (c->media_flags & (CALL_MEDIA_SENT | CALL_MEDIA_RECEIVED)) ==
                         (CALL_MEDIA_SENT | CALL_MEDIA_RECEIVED);
  int64_t m = 0;
  if (!c->media_connected && both_ways) {
    m = ms_left(c->last_media_us, e->calls.options.media_timeout_ms);
    if (m == 0) {
      call_end(e, notes, CALL_STATUS_DISCONNECTED);
      return 0;
    }
  }
  if (c->answered && both_ways) return m;
  int32_t end = 0;
  const int64_t w = c->incoming ? check_incoming(e, c, &end) : check_outgoing(e, c, &end);
  if (end) {
    call_end(e, notes, end);
    return 0;
  }
  return sooner(m, w);
}

// Takes the waiting call out of the engine when it is due; *taken gets it.
// The wait until it is due, 0 when it is taken or stays held. Call lock
// held.
int64_t check_waiting(CAPI* e, WaitingCall** taken) {
  WaitingCall* w = e->calls.waiting;
  if (!w || !e->calls.options.call_waiting) return 0;
  const uint64_t soon = engine_clock_us() + kReplayAheadUs;
  if (soon < w->due_us) return (int64_t)((w->due_us - soon + 999) / 1000);
  e->calls.waiting = nullptr;
  *taken = w;
  return 0;
}

struct MissedPeer {
  PeerEntry* peer;
  uint32_t time;
};

int missed_older(const void* a, const void* b) {
  const uint32_t ta = static_cast<const MissedPeer*>(a)->time;
  const uint32_t tb = static_cast<const MissedPeer*>(b)->time;
  return ta < tb ? -1 : ta > tb;
}

// Keeps the max oldest missed calls seen so far in found (*count of them).
void keep_oldest(MissedPeer* found, uint32_t* count, uint32_t max, PeerEntry* p, uint32_t time) {
  if (*count < max) {
    found[(*count)++] = MissedPeer{p, time};
    return;
  }
  uint32_t newest = 0;
  for (uint32_t i = 1; i < max; i++)
    if (found[i].time > found[newest].time) newest = i;
  if (time < found[newest].time) found[newest] = MissedPeer{p, time};
}

void report_missed(INotify* l, const char* address, uint64_t flags, uint64_t time_ms) {
  l->on_call(0, 0, CALL_STATUS_REQUEST, address, 0, flags | CALL_EVENT_MISSED, time_ms, 0, 0);
}

}  // namespace

int64_t check_call_timers(CAPI* e) {
  CallState* cs = &e->calls;
  call_observer_drain(e);
  const int64_t r = check_active_call_timers(e);
  // Under the call lock: a switch of account ends the batch from the
  // application's thread while the worker still runs.
  const uint64_t now = engine_clock_ms();
  mutex_lock(&cs->lock);
  const uint64_t due = cs->missed_batch_ms;
  if (due && now >= due) cs->missed_batch_ms = 0;
  mutex_unlock(&cs->lock);
  if (!due) return r;
  if (now >= due) {
    notify_missed_calls(e);
    return r;
  }
  return sooner(r, (int64_t)(due - now));
}

int64_t check_active_call_timers(CAPI* e) {
  CallNotes notes;
  notes.count = 0;
  WaitingCall* replay = nullptr;
  mutex_lock(&e->calls.lock);
  CallContext* c = e->calls.current;
  int64_t r = c ? check_current(e, c, &notes) : check_waiting(e, &replay);
  mutex_unlock(&e->calls.lock);
  call_notes_flush(e, &notes);
  if (replay) {
    process_call_message(e, &replay->params, replay->peer_address, replay->payload, (int32_t)replay->payload_len, 0,
                         replay->answer_requested ? 2 : 1);
    free(replay);
  }
  return r;
}

void add_missed_call(CAPI* e, CallNotes* notes, PeerEntry* peer, const char* address, uint32_t flags, uint64_t age_ms) {
  if (!peer) return;
  const uint64_t now = engine_clock_ms();
  const uint64_t at_ms = now > age_ms ? now - age_ms : 0;
  peer->missed_call_time = (uint32_t)(at_ms / 1000);
  peer->missed_call_video = (flags & CALL_FLAG_VIDEO) ? 1 : 0;
  if (age_ms > CALL_MISSED_QUIET_AGE_MS) return;
  uint64_t* batch = &e->calls.missed_batch_ms;
  if (age_ms || *batch) {
    *batch = now + (age_ms <= CALL_MISSED_FRESH_AGE_MS ? CALL_MISSED_BATCH_FRESH_MS : CALL_MISSED_BATCH_MS);
    ipc_wake(e);
    return;
  }
  call_note(notes, 0, 0, CALL_STATUS_REQUEST, address, flags | CALL_EVENT_MISSED, at_ms, 0);
  peer->missed_call_time = 0;
  peer->missed_call_video = 0;
}

namespace {

// The records with a missed call, oldest kept (peer_each_with_uid's visit).
struct MissedFound {
  MissedPeer peers[CALL_MISSED_BATCH_MAX];
  uint32_t count;
};

void keep_missed(PeerEntry* p, void* user) {
  MissedFound* found = static_cast<MissedFound*>(user);
  if (p->missed_call_time && p->address.data)
    keep_oldest(found->peers, &found->count, CALL_MISSED_BATCH_MAX, p, p->missed_call_time);
}

// notify_missed_calls's work, with the records under account.
int report_missed_held(CAPI* e, const AccountHold* account) {
  MissedFound missed;
  missed.count = 0;
  peer_each_with_uid(e, account, keep_missed, &missed);
  const MissedPeer* found = missed.peers;
  const uint32_t count = missed.count;
  qsort(missed.peers, count, sizeof found[0], missed_older);
  INotify* l = e->get_listener(0);
  for (uint32_t i = 0; i < count; i++) {
    PeerEntry* p = found[i].peer;
    const uint64_t flags = p->missed_call_video ? (uint64_t)CALL_FLAG_VIDEO : 0u;
    p->missed_call_time = 0;
    p->missed_call_video = 0;
    if (l) report_missed(l, reinterpret_cast<const char*>(p->address.data), flags, (uint64_t)found[i].time * 1000);
  }
  return 0;
}

}  // namespace

// The records are the installed account's while the hold lasts; taken
// without waiting, as the call lock may be held.
void notify_missed_calls(CAPI* e) {
  account_call_held_now(e, "missed calls", 0,
                        [&](const AccountHold* account) { return report_missed_held(e, account); });
}

int32_t save_call_log(CAPI* e, const char* address, uint32_t status, uint64_t call_id, uint64_t time_ms,
                      uint32_t duration_s, uint32_t type) {
  MessageParams m;
  memset(&m, 0, sizeof m);
  m.id = call_id;
  m.status = (uint16_t)status;
  m.when = time_ms ? time_ms : engine_clock_ms();
  m.expiry = (int32_t)duration_s;
  m.type = (uint16_t)type;
  return e->add_message(&m, address, " ", 1);
}

void save_call_end_log(CAPI* e, int32_t status) {
  CallContext* c = e->calls.current;
  if (!c) return;
  if (status < 0) status = (int32_t)c->last_notified;
  const bool answered = c->answered || c->answered_at_us;
  uint32_t log = CALL_STATUS_LOG_OUTGOING;
  if (c->incoming) log = answered || c->ended_by_user ? CALL_STATUS_LOG_INCOMING : CALL_STATUS_LOG_MISSED;
  uint32_t duration = 0;
  const uint64_t now = engine_clock_us();
  if (answered && now > c->answered_at_us) duration = (uint32_t)((now - c->answered_at_us) / 1000000);
  uint32_t type = c->video ? (uint32_t)CALL_LOG_VIDEO : 0u;
  if (status == CALL_STATUS_BUSY) type |= CALL_LOG_BUSY;
  save_call_log(e, c->peer_address, log, c->call_id, c->created_ms, duration, type);
}

void waiting_call_schedule(CAPI* e) {
  if (!e->calls.waiting) return;
  e->calls.waiting->due_us = engine_clock_us() + CALL_WAITING_DELAY_US;
  ipc_wake(e);
}
