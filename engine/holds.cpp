// Account holds: the count of work that holds the installed account, its
// store and the engine, and the closers that wait for it.
#include "engine/holds.h"

#include <cstring>

#include "engine/account.h"
#include "engine/capi.h"
#include "runtime/log.h"

namespace {

thread_local AccountHold* t_marks = nullptr;  // innermost hold this thread acts for

// A hold asked while the holds are closed waits on this thread, or not
// (under lock).
bool may_wait(CAPI* e, uint32_t self) {
  return e->holds.state == HOLDS_CLOSED && e->holds.closer != self && e->worker.thread_id.load() != self;
}

void mark(AccountHold* h) {
  h->outer = t_marks;
  h->marked = 1;
  t_marks = h;
}

// The time left of a wait of limit_ms begun at began_us; 0 when it ran out.
uint32_t wait_left_ms(uint64_t began_us, uint32_t limit_ms) {
  const uint64_t spent_ms = (now_us() - began_us) / 1000;
  return spent_ms >= limit_ms ? 0 : (uint32_t)(limit_ms - spent_ms);
}

// account_hold, waiting while the holds are closed when wait is set. A
// thread that acts for a hold of the engine already is given another for
// what it does now (wait set), whatever the state: the closer waits for its
// first one, so the account and the engine last as long. New work that
// would outlive it (wait clear) is refused while they are not open: the
// closer cancelled the work it knew already.
int hold(CAPI* e, AccountHold* h, bool wait) {
  const bool nested = wait && account_hold_here(e) != nullptr;
  memset(h, 0, sizeof *h);
  const uint32_t self = sys_gettid();
  AccountHolds* holds = &e->holds;
  mutex_lock(&holds->lock);
  while (wait && !nested && may_wait(e, self)) cond_wait_timeout(&holds->changed, &holds->lock, 0);
  const bool open = (holds->state == HOLDS_OPEN && (wait || holds->work_ending == 0)) || nested;
  if (open) {
    holds->count++;
    h->generation = holds->generation;
    h->work = wait ? 0 : 1;
    holds->work += h->work;
  }
  mutex_unlock(&holds->lock);
  if (!open) return -1;
  h->engine = e;
  h->store = e->held_store_take();
  mark(h);
  return 0;
}

}  // namespace

void account_holds_init(AccountHolds* holds) {
  memset(holds, 0, sizeof *holds);
  mutex_init(&holds->lock);
  cond_init(&holds->changed);
}

void account_holds_destroy(AccountHolds* holds) {
  cond_destroy(&holds->changed);
  mutex_destroy(&holds->lock);
}

int account_hold(CAPI* e, AccountHold* h) { return hold(e, h, true); }

int account_hold_if_open(CAPI* e, AccountHold* h) { return hold(e, h, false); }

void account_let_go(CAPI* e, AccountHold* h) {
  if (!h->engine) return;
  if (h->marked && t_marks == h) account_hold_unmark(h);
  e->held_store_let_go(h->store);
  h->store = nullptr;
  h->engine = nullptr;
  AccountHolds* holds = &e->holds;
  mutex_lock(&holds->lock);
  holds->count--;
  holds->work -= h->work;
  h->work = 0;
  cond_broadcast(&holds->changed);
  mutex_unlock(&holds->lock);
}

void account_hold_unmark(AccountHold* h) {
  if (t_marks != h) return;
  t_marks = h->outer;
  h->outer = nullptr;
  h->marked = 0;
}

void account_hold_mark(AccountHold* h) {
  if (h->engine) mark(h);
}

AccountHold* account_hold_here(const CAPI* e) {
  for (AccountHold* h = t_marks; h; h = h->outer)
    if (h->engine == e) return h;
  return nullptr;
}

uint8_t account_holds_state(CAPI* e) {
  mutex_lock(&e->holds.lock);
  const uint8_t state = e->holds.state;
  mutex_unlock(&e->holds.lock);
  return state;
}

int account_work_refused(CAPI* e) {
  mutex_lock(&e->holds.lock);
  const bool refused = e->holds.state != HOLDS_OPEN || e->holds.work_ending > 0;
  mutex_unlock(&e->holds.lock);
  return refused ? 1 : 0;
}

namespace {

// account_hold_call, waiting for a switch under way when wait is set. The
// threads the switch does not wait for (its own, the worker's) act
// unheld while the account is whole.
int hold_call(CAPI* e, AccountHold* h, const char* what, bool wait) {
  memset(h, 0, sizeof *h);
  if (account_hold_here(e) || hold(e, h, wait) == 0) return 0;
  const uint32_t self = sys_gettid();
  AccountHolds* holds = &e->holds;
  mutex_lock(&holds->lock);
  const bool unheld = holds->state == HOLDS_CLOSED && (holds->closer == self || e->worker.thread_id.load() == self);
  mutex_unlock(&holds->lock);
  if (unheld && e->account_switch.load() != ACCOUNT_ENDING) return 0;
  LOG_EF(what, "refused: the account is being switched or ending, or the engine is being released\n");
  return -1;
}

}  // namespace

int account_hold_call(CAPI* e, AccountHold* h, const char* what) { return hold_call(e, h, what, true); }

int account_hold_call_now(CAPI* e, AccountHold* h, const char* what) { return hold_call(e, h, what, false); }

namespace {

// Whether a holder may wait for switch_lock (under lock): a closer holds it
// only for a switch, which is owned before it closes them.
bool switch_lock_may_come(CAPI* e) { return e->holds.state == HOLDS_OPEN && e->switch_owner.load() == 0; }

}  // namespace

int account_hold_switch_lock(CAPI* e) {
  AccountHolds* holds = &e->holds;
  for (;;) {
    mutex_lock(&holds->lock);
    const uint64_t seen = holds->switch_unlocks;
    mutex_unlock(&holds->lock);
    if (mutex_trylock(&e->switch_lock) == 0) return 0;
    mutex_lock(&holds->lock);
    while (switch_lock_may_come(e) && holds->switch_unlocks == seen)
      cond_wait_timeout(&holds->changed, &holds->lock, 0);
    const bool may = switch_lock_may_come(e);
    mutex_unlock(&holds->lock);
    if (!may) return -1;
  }
}

void account_holds_switch_unlocked(CAPI* e) {
  AccountHolds* holds = &e->holds;
  mutex_lock(&holds->lock);
  holds->switch_unlocks++;
  cond_broadcast(&holds->changed);
  mutex_unlock(&holds->lock);
}

int account_holds_close(CAPI* e, uint32_t limit_ms) {
  if (account_hold_here(e)) {
    LOG_EF("holds", "refused: called from work that holds the account, which would wait for itself\n");
    return -1;
  }
  AccountHolds* holds = &e->holds;
  mutex_lock(&holds->lock);
  const bool closes = holds->state == HOLDS_OPEN;
  if (closes) {
    holds->state = HOLDS_CLOSED;
    holds->closer = sys_gettid();
    cond_broadcast(&holds->changed);  // holders waiting for switch_lock are refused now
  }
  mutex_unlock(&holds->lock);
  if (!closes) return -1;
  e->held_work_cancel();
  const uint64_t began = now_us();
  mutex_lock(&holds->lock);
  if (holds->count > 0) LOG_EF("holds", "waiting for the work that holds the account (%d holds)\n", (int)holds->count);
  uint32_t left = limit_ms;
  while (holds->count > 0 && (left = wait_left_ms(began, limit_ms)) > 0)
    cond_wait_timeout(&holds->changed, &holds->lock, left);
  const int32_t still = holds->count;
  mutex_unlock(&holds->lock);
  if (still == 0) return 0;
  LOG_EF("holds", "refused: work still holds the account after %u ms (%d holds)\n", (unsigned)limit_ms, (int)still);
  account_holds_open(e, false);
  return -1;
}

void account_holds_open(CAPI* e, bool new_account) {
  AccountHolds* holds = &e->holds;
  mutex_lock(&holds->lock);
  if (holds->state == HOLDS_CLOSED) {
    holds->state = HOLDS_OPEN;
    holds->closer = 0;
    if (new_account) holds->generation++;
    cond_broadcast(&holds->changed);
  }
  mutex_unlock(&holds->lock);
}

void account_holds_end(CAPI* e) {
  AccountHolds* holds = &e->holds;
  mutex_lock(&holds->lock);
  holds->state = HOLDS_ENDED;
  holds->closer = 0;
  cond_broadcast(&holds->changed);
  const bool busy = holds->count > 0;
  mutex_unlock(&holds->lock);
  if (!busy) return;
  e->held_work_cancel();
  mutex_lock(&holds->lock);
  while (holds->count > 0) cond_wait_timeout(&holds->changed, &holds->lock, 0);
  mutex_unlock(&holds->lock);
}

void account_holds_work_cancel(CAPI* e) {
  mutex_lock(&e->holds.lock);
  const bool busy = e->holds.work > 0;
  mutex_unlock(&e->holds.lock);
  if (busy) e->held_work_cancel();
}

int account_holds_work_end(CAPI* e) {
  if (account_hold_here(e)) {
    LOG_EF("holds", "the engine's work not waited for: called from that work, which would wait for itself\n");
    return -1;
  }
  AccountHolds* holds = &e->holds;
  mutex_lock(&holds->lock);
  holds->work_ending++;
  const bool busy = holds->work > 0;
  mutex_unlock(&holds->lock);
  if (busy) e->held_work_cancel();
  mutex_lock(&holds->lock);
  if (holds->work > 0)
    LOG_EF("holds", "waiting for the engine's work to end (%d transfers or previews)\n", (int)holds->work);
  while (holds->work > 0) cond_wait_timeout(&holds->changed, &holds->lock, 0);
  holds->work_ending--;
  mutex_unlock(&holds->lock);
  return 0;
}
