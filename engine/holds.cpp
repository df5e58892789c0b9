// Account holds: the count of work that holds the installed account, its
// store and the engine, and the closers that wait for it.
#include "engine/holds.h"

#include <cstring>

#include "engine/account.h"
#include "engine/capi.h"
#include "runtime/log.h"

namespace {

thread_local AccountHold* t_marks = nullptr;  // innermost hold this thread acts for

// AccountHolds::word: the state in the low byte, the count above it.
constexpr uint64_t kStateMask = 0xFF;
constexpr uint64_t kOneHold = 0x100;

uint8_t state_of(uint64_t word) { return (uint8_t)(word & kStateMask); }
int32_t count_of(uint64_t word) { return (int32_t)(word >> 8); }
uint8_t state_now(AccountHolds* holds) { return state_of(holds->word.load()); }
int32_t count_now(AccountHolds* holds) { return count_of(holds->word.load()); }

// Under lock: the state becomes state; the count, which holders change
// without the lock while the holds are open, is kept.
void state_set(AccountHolds* holds, uint8_t state) {
  uint64_t w = holds->word.load();
  while (!holds->word.compare_exchange_weak(w, (w & ~kStateMask) | state)) {
  }
}

// A hold taken with no lock while the holds are open: false when they are
// not (the caller then asks under lock).
bool take_open(AccountHolds* holds) {
  uint64_t w = holds->word.load(std::memory_order_relaxed);
  while (state_of(w) == HOLDS_OPEN)
    if (holds->word.compare_exchange_weak(w, w + kOneHold, std::memory_order_acq_rel, std::memory_order_relaxed))
      return true;
  return false;
}

// A hold let go with no lock while the holds are open: false when they are
// not (the caller then lets go under lock, where a closer counts). Once it
// answers true the engine is not touched again.
bool let_go_open(AccountHolds* holds) {
  uint64_t w = holds->word.load(std::memory_order_relaxed);
  while (state_of(w) == HOLDS_OPEN)
    if (holds->word.compare_exchange_weak(w, w - kOneHold, std::memory_order_acq_rel, std::memory_order_relaxed))
      return true;
  return false;
}

// Under lock, when the holds are not open as a hold is let go: a closer
// waits for the count.
__attribute__((noinline)) void let_go_closed(AccountHolds* holds) {
  mutex_lock(&holds->lock);
  holds->word.fetch_sub(kOneHold);
  cond_broadcast(&holds->changed);
  mutex_unlock(&holds->lock);
}

// A hold of work (account_hold_if_open), under lock: taken only while the
// holds are open and the engine's work is not being ended, and counted as
// work too.
__attribute__((noinline)) bool take_work(AccountHolds* holds) {
  mutex_lock(&holds->lock);
  const bool taken = state_now(holds) == HOLDS_OPEN && holds->work_ending == 0;
  if (taken) {
    holds->word.fetch_add(kOneHold);
    holds->work++;
  }
  mutex_unlock(&holds->lock);
  return taken;
}

// A hold of work let go, under lock: a closer or the end of the engine's
// work waits for it.
__attribute__((noinline)) void let_go_work(AccountHolds* holds) {
  mutex_lock(&holds->lock);
  holds->word.fetch_sub(kOneHold);
  holds->work--;
  cond_broadcast(&holds->changed);
  mutex_unlock(&holds->lock);
}

// A hold asked while the holds are closed waits on this thread, or not
// (under lock).
bool may_wait(CAPI* e, uint32_t self) {
  return state_now(&e->holds) == HOLDS_CLOSED && e->holds.closer != self && e->worker.thread_id.load() != self;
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

// Under lock, when the holds are not open as a hold is asked. A thread that
// acts for a hold of the engine already is given another for what it does
// now (wait set), whatever the state: the closer waits for its first one,
// so the account and the engine last as long. New work that would outlive
// it (wait clear) is refused while they are not open: the closer cancelled
// the work it knew already. Kept out of line: the open way is the common
// one, and stays short.
__attribute__((noinline)) bool take_closed(CAPI* e, bool wait) {
  const bool nested = wait && account_hold_here(e) != nullptr;
  const uint32_t self = sys_gettid();
  AccountHolds* holds = &e->holds;
  mutex_lock(&holds->lock);
  while (wait && !nested && may_wait(e, self)) cond_wait_timeout(&holds->changed, &holds->lock, 0);
  const bool taken = state_now(holds) == HOLDS_OPEN || nested;
  if (taken) holds->word.fetch_add(kOneHold);
  mutex_unlock(&holds->lock);
  return taken;
}

// account_hold, waiting while the holds are closed when wait is set; a hold
// of work when work is set (never waits); h is empty (zeroed) as it comes.
int hold(CAPI* e, AccountHold* h, bool wait, bool work) {
  const bool taken = work ? take_work(&e->holds) : take_open(&e->holds) || take_closed(e, wait);
  if (!taken) return -1;
  h->work = work ? 1 : 0;
  // Bumped only while the holds are closed and nothing holds them.
  h->generation = e->holds.generation.load(std::memory_order_relaxed);
  h->engine = e;
  h->store = e->held_store_take();
  mark(h);
  return 0;
}

}  // namespace

void account_holds_init(AccountHolds* holds) {
  holds->word.store(HOLDS_OPEN);
  holds->closer = 0;
  holds->generation.store(0);
  holds->switch_unlocks = 0;
  holds->work = 0;
  holds->work_ending = 0;
  mutex_init(&holds->lock);
  cond_init(&holds->changed);
}

void account_holds_destroy(AccountHolds* holds) {
  cond_destroy(&holds->changed);
  mutex_destroy(&holds->lock);
}

int account_hold(CAPI* e, AccountHold* h) {
  memset(h, 0, sizeof *h);
  return hold(e, h, true, false);
}

int account_hold_if_open(CAPI* e, AccountHold* h) {
  memset(h, 0, sizeof *h);
  return hold(e, h, false, true);
}

void account_let_go(CAPI* e, AccountHold* h) {
  if (!h->engine) return;
  if (h->marked && t_marks == h) account_hold_unmark(h);
  e->held_store_let_go(h->store);
  h->store = nullptr;
  h->engine = nullptr;
  if (h->work) {
    h->work = 0;
    let_go_work(&e->holds);
  } else if (!let_go_open(&e->holds)) {
    let_go_closed(&e->holds);
  }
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

uint8_t account_holds_state(CAPI* e) { return state_now(&e->holds); }

int32_t account_holds_count(CAPI* e) { return count_now(&e->holds); }

uint64_t account_generation(CAPI* e) { return e->holds.generation.load(); }

int account_work_refused(CAPI* e) {
  mutex_lock(&e->holds.lock);
  const bool refused = state_now(&e->holds) != HOLDS_OPEN || e->holds.work_ending > 0;
  mutex_unlock(&e->holds.lock);
  return refused ? 1 : 0;
}

namespace {

// account_hold_call, waiting for a switch under way when wait is set. The
// threads the switch does not wait for (its own, the worker's) act
// unheld while the account is whole.
// Once no hold was given: whether this thread acts unheld. Out of line,
// as take_closed.
__attribute__((noinline)) int hold_call_unheld(CAPI* e, const char* what) {
  const uint32_t self = sys_gettid();
  AccountHolds* holds = &e->holds;
  mutex_lock(&holds->lock);
  const bool unheld = state_now(holds) == HOLDS_CLOSED && (holds->closer == self || e->worker.thread_id.load() == self);
  mutex_unlock(&holds->lock);
  if (unheld && e->account_switch.load() != ACCOUNT_ENDING) return 0;
  LOG_EF(what, "refused: the account is being switched or ending, or the engine is being released\n");
  return -1;
}

int hold_call(CAPI* e, AccountHold* h, const char* what, bool wait) {
  memset(h, 0, sizeof *h);
  if (account_hold_here(e) || hold(e, h, wait, false) == 0) return 0;
  return hold_call_unheld(e, what);
}

}  // namespace

int account_hold_call(CAPI* e, AccountHold* h, const char* what) { return hold_call(e, h, what, true); }

int account_hold_call_now(CAPI* e, AccountHold* h, const char* what) { return hold_call(e, h, what, false); }

namespace {

// Whether a holder may wait for switch_lock (under lock): a closer holds it
// only for a switch, which is owned before it closes them.
bool switch_lock_may_come(CAPI* e) { return state_now(&e->holds) == HOLDS_OPEN && e->switch_owner.load() == 0; }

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
  const bool closes = state_now(holds) == HOLDS_OPEN;
  if (closes) {
    state_set(holds, HOLDS_CLOSED);
    holds->closer = sys_gettid();
    cond_broadcast(&holds->changed);  // holders waiting for switch_lock are refused now
  }
  mutex_unlock(&holds->lock);
  if (!closes) return -1;
  e->held_work_cancel();
  const uint64_t began = now_us();
  mutex_lock(&holds->lock);
  if (count_now(holds) > 0)
    LOG_EF("holds", "waiting for the work that holds the account (%d holds)\n", (int)count_now(holds));
  uint32_t left = limit_ms;
  while (count_now(holds) > 0 && (left = wait_left_ms(began, limit_ms)) > 0)
    cond_wait_timeout(&holds->changed, &holds->lock, left);
  const int32_t still = count_now(holds);
  mutex_unlock(&holds->lock);
  if (still == 0) return 0;
  LOG_EF("holds", "refused: work still holds the account after %u ms (%d holds)\n", (unsigned)limit_ms, (int)still);
  account_holds_open(e, false);
  return -1;
}

void account_holds_open(CAPI* e, bool new_account) {
  AccountHolds* holds = &e->holds;
  mutex_lock(&holds->lock);
  if (state_now(holds) == HOLDS_CLOSED) {
    holds->closer = 0;
    if (new_account) holds->generation.fetch_add(1, std::memory_order_relaxed);
    state_set(holds, HOLDS_OPEN);
    cond_broadcast(&holds->changed);
  }
  mutex_unlock(&holds->lock);
}

void account_holds_end(CAPI* e) {
  AccountHolds* holds = &e->holds;
  mutex_lock(&holds->lock);
  state_set(holds, HOLDS_ENDED);
  holds->closer = 0;
  cond_broadcast(&holds->changed);
  const bool busy = count_now(holds) > 0;
  mutex_unlock(&holds->lock);
  if (!busy) return;
  e->held_work_cancel();
  mutex_lock(&holds->lock);
  while (count_now(holds) > 0) cond_wait_timeout(&holds->changed, &holds->lock, 0);
  mutex_unlock(&holds->lock);
}

bool account_held_here(CAPI* e, const AccountHold* held) {
  if (!held) return false;
  if (held->engine == e || account_hold_here(e)) return true;
  const uint32_t self = sys_gettid();
  if (e->worker.thread_id.load() == self) return true;
  mutex_lock(&e->holds.lock);
  const bool closer = state_now(&e->holds) == HOLDS_CLOSED && e->holds.closer == self;
  mutex_unlock(&e->holds.lock);
  return closer;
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
