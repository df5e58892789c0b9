// Account holds: work that outlives the call that began it (a file
// transfer, a link preview, a status or a send on an application thread)
// holds the engine's installed account, the store in use with it, and
// thereby the engine, as a count; what ends them (a switch of account, the
// engine's release) closes them to new holds, cancels the work it knows and
// waits until the count is 0, or refuses when it cannot wait.
//
// A hold is taken by account_hold and let go by account_let_go. While the
// holds are closed, a hold asked:
//   - from a thread that may wait (an application thread, an HTTP job)
//     waits until they open again, and then holds the next account;
//   - from the closer's own thread (a notice the switch raises), from the
//     worker (the switch waits for it to stop) or once a release closed them
//     for good, is refused (-1).
// A thread that acts for a hold of the engine already (below) is given
// another by account_hold at once, whatever the state: the closer waits for
// the first. account_hold_if_open refuses it too while they are not open.
// A thread acts for a hold while it is marked with it: account_hold marks
// the taking thread; work that goes on elsewhere takes the mark off
// (account_hold_unmark) and marks the thread that acts for it
// (account_hold_mark). A closer called on a thread marked with a hold of the
// same engine would wait for itself: it is refused at once.
//
// Cost: while the holds are open, a hold taken and let go changes one word
// (AccountHolds::word) with one compare-and-swap each and takes no lock; the
// lock and the condition are for the closers and the holds that wait for
// them.
//
// Work that outlives its call (a transfer, a preview: account_hold_if_open)
// is counted apart as well: it is what a stop cancels and what the end of
// the engine's work (account_holds_work_end: the worker's end, a join when
// no worker runs) waits for, so that nothing the engine started calls the
// application once the worker ended or join returned. A hold of work is
// taken and let go under lock: it is not the common way.
//
// Locks: AccountHolds::lock is a leaf. A closer waits with switch_lock held:
// a holder must not wait for switch_lock where a closer can hold it
// (set_credentials refuses a marked thread before taking it). A start or an
// open from a marked thread waits for another one only while the holds stay
// open and no switch runs (account_hold_switch_lock), and is refused once
// one does.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/thread.h"

class CAPI;

// States of the holds (AccountHolds::state).
enum : uint8_t {
  HOLDS_OPEN = 0,
  HOLDS_CLOSED = 1,  // a switch is ending the account: holds wait or are refused
  HOLDS_ENDED = 2,   // the engine is being released: every hold is refused, for good
};

// The engine's holds (CAPI::holds).
struct AccountHolds {
  mutex_t lock;    // a leaf
  cond_t changed;  // broadcast when the state changes, and when a hold is let go while they are not open
  // The state (HOLDS_*, the low byte) and the count of holds taken and not
  // let go (above it), in one atomic word: a hold taken or let go while the
  // state is HOLDS_OPEN changes only the count, with no lock; the state
  // changes only under lock, and a hold let go while it is not open lets
  // go under lock and broadcasts (a closer waits for the count there).
  std::atomic<uint64_t> word;
  uint32_t closer;  // under lock: the thread that closed them (HOLDS_CLOSED), else 0
  // The installed account's: bumped under lock, while the holds are closed,
  // when a switch installs another; read by the holds taken after.
  std::atomic<uint64_t> generation;
  uint64_t switch_unlocks;  // under lock: bumped each time CAPI::switch_lock is let go (account_holds_switch_unlocked)
  int32_t work;             // under lock: of the count, the holds of work (AccountHold::work)
  uint32_t work_ending;     // under lock: account_holds_work_end calls under way: new work is refused
};

// One hold, filled by account_hold; lives where the holding work keeps its
// state (a stack frame, a transfer's record).
struct AccountHold {
  CAPI* engine;         // NULL when nothing is held
  uint64_t generation;  // the account held (AccountHolds::generation), never an address
  void* store;          // the store held with it (CAPI::held_store_take); NULL when none was open
  AccountHold* outer;   // the thread's mark in force before this one (marked holds)
  uint8_t marked;       // a thread acts for it
  uint8_t work;         // taken by account_hold_if_open: work that outlives its call
};

void account_holds_init(AccountHolds* holds);
void account_holds_destroy(AccountHolds* holds);

// Takes a hold on the installed account, the store in use and the engine;
// marks the calling thread. 0, or -1 refused (h is then left empty).
int account_hold(CAPI* engine, AccountHold* h);
// As account_hold, but never waits: refused (-1) while the holds are not
// open or the engine's work is being ended. For work of what is there now
// (a transfer of a message stored for the installed account), which the
// next account must not inherit; the hold counts as work.
int account_hold_if_open(CAPI* engine, AccountHold* h);
// Lets go of a hold account_hold gave (an empty one is ignored); takes its
// mark off when this thread has it. The engine may be freed as soon as
// this returns: the caller touches it no more.
void account_let_go(CAPI* engine, AccountHold* h);
// The held work goes on on another thread: this thread's mark comes off.
// Marks nest: only the innermost mark of the thread is taken off.
void account_hold_unmark(AccountHold* h);
// This thread acts for the held work until account_hold_unmark.
void account_hold_mark(AccountHold* h);
// The innermost hold of engine this thread acts for, or NULL.
AccountHold* account_hold_here(const CAPI* engine);

// The state of the holds (HOLDS_*), as it is now.
uint8_t account_holds_state(CAPI* engine);
// The installed account's generation (AccountHolds::generation), as it is
// now: work that began for an account compares it to know that account
// still runs.
uint64_t account_generation(CAPI* engine);
// The holds taken and not let go, as it is now.
int32_t account_holds_count(CAPI* engine);
// 1 while new work is refused: the holds are not open, or the engine's work
// is being ended. Work that registers itself after its hold was taken asks
// it: a cancel may have looked for it before it was there.
int account_work_refused(CAPI* engine);

// The hold of a call of either engine that acts on the installed account
// (a send, a peer's keys, its record): from an application thread it waits
// for a switch under way and then holds the next account. A thread that
// holds the account already (a preview, a transfer, a send's own callback)
// acts under that hold (h left empty). The switching thread and the worker,
// which the switch waits for, act without one while the account is whole
// (a notice of the switch, what the worker sends before it stops). 0, or -1
// refused (logged, on what): the account is ending on this thread, or the
// engine is being released.
int account_hold_call(CAPI* engine, AccountHold* h, const char* what);
// As account_hold_call, but never waits: refused (-1) while a switch runs,
// on any thread but the switching thread and the worker. For a call made
// with a lock of the library held that a switch takes to end the account
// (the call lock): waiting there would hold the switch for good.
int account_hold_call_now(CAPI* engine, AccountHold* h, const char* what);
// Runs call(held) under the hold take gives (account_hold_call or
// account_hold_call_now) and lets go; refused when the hold was refused.
template <typename R, typename Call>
R account_call_taken(int (*take)(CAPI*, AccountHold*, const char*), CAPI* engine, const char* what, R refused,
                     Call call) {
  AccountHold h;
  if (take(engine, &h, what) != 0) return refused;
  const R r = call(static_cast<const AccountHold*>(&h));
  account_let_go(engine, &h);
  return r;
}
// As account_call, for work that finds records of the account: call is
// handed the hold (const AccountHold*), which the lookups of engine/peers.h
// ask for, and uses what it finds only until it returns. The hold is empty
// where the thread acts under another hold or unheld (the worker, the
// switching thread while the account is whole); it is the proof all the
// same.
template <typename R, typename Call>
R account_call_held(CAPI* engine, const char* what, R refused, Call call) {
  return account_call_taken(account_hold_call, engine, what, refused, call);
}
// As account_call_held, with account_hold_call_now: for work done with the
// call lock held, which never waits for a switch (refused while one runs,
// on any thread but the switching thread and the worker).
template <typename R, typename Call>
R account_call_held_now(CAPI* engine, const char* what, R refused, Call call) {
  return account_call_taken(account_hold_call_now, engine, what, refused, call);
}
// Runs call() under account_hold_call and lets go; refused when the hold
// was refused. The way an operation reaches the account's peers, uid,
// queue and keys from a thread of the application.
template <typename R, typename Call>
R account_call(CAPI* engine, const char* what, R refused, Call call) {
  return account_call_held(engine, what, refused, [&](const AccountHold*) { return call(); });
}
// Whether held, handed to a lookup, stands for a hold of engine's account
// on this thread: a hold taken (held->engine is engine), or an empty one
// where the thread acts under another hold of engine, is the worker or is
// the thread that closed the holds for a switch.
bool account_held_here(CAPI* engine, const AccountHold* held);

// For a thread that acts for a hold, when switch_lock was busy: waits for
// the start or open that has it to let it go and takes it, while the holds
// stay open and no switch owns it. 0 taken, or -1 refused at once when a
// switch runs or the holds close (the switch, or the release, then waits
// for this thread's hold). Never waits where a closer holds switch_lock.
int account_hold_switch_lock(CAPI* engine);
// What lets go of switch_lock (account_switch_unlock) tells the holders
// waiting for it.
void account_holds_switch_unlocked(CAPI* engine);

// The closer, for a switch of account: closes the holds to new ones,
// cancels the work the engine knows (CAPI::held_work_cancel), then waits
// until every hold is let go. 0 (closed, nothing held; account_holds_open
// follows), or -1 refused and the holds open again: this thread acts for a
// hold of the engine, they are closed already, or limit_ms passed.
int account_holds_close(CAPI* engine, uint32_t limit_ms);
// Opens the holds that account_holds_close closed; new_account when another
// account was installed meanwhile (the holds waiting then hold it).
void account_holds_open(CAPI* engine, bool new_account);
// The release: closes the holds for good, cancels the work the engine knows
// and waits, without limit, until every hold is let go. Called again it
// only waits. The caller refuses a release on a thread that acts for a hold
// first (account_hold_here).
void account_holds_end(CAPI* engine);

// A stop's cancel: the work the engine knows is cancelled
// (CAPI::held_work_cancel) when any holds; nothing is waited for. Any
// thread.
void account_holds_work_cancel(CAPI* engine);
// The end of the engine's work, for the worker's end and a join: new work
// is refused meanwhile, the work the engine knows is cancelled
// (CAPI::held_work_cancel), and this waits, without limit, until no work
// holds; new work is taken again once it returns. 0, or -1 refused at once
// on a thread that acts for a hold of the engine (it would wait for itself).
// Takes no lock a holder may hold while it waits.
int account_holds_work_end(CAPI* engine);
