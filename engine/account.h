// The account scope: everything the engine and the layers above keep for
// the one account whose credentials are installed, and its end when
// another account's credentials come.
//
// An account is its uid and its application account id together: what
// belongs to one ends whole when either changes, in this order:
//   0. before the switch's first step, the work that holds the account
//      (engine/holds.h: its file transfers and link previews) is cancelled
//      and waited for, ACCOUNT_HOLDS_WAIT_MS at most, else the switch is
//      refused (KR_BUSY);
//   1. its calls: the current and the waiting call are ended as a local
//      hang-up ends them, its conference is left (the calls area,
//      engine/call_area.h);
//   2. what the store keeps for it: its read sessions, the followed
//      contact, owed statuses and untold marks, the resend requests it
//      remembers, and the open store itself unless it belongs to the next
//      account, uid and application account alike (the store's override of
//      CAPI::account_end);
//   3. the engine's part: the outgoing queue and the batch awaiting its
//      acknowledgement (queue_end, engine/queue.h, which runs first before
//      step 2 too, while the account's file is open: a message whose row
//      waits there stays for the account's next login, every other one is
//      reported undeliverable), the saved state, the servers and the login, the own
//      address, the sender of the receive path, the location service's
//      nearby search (its query and results), the own end-to-end keys
//      (wiped; the next start makes them from the next account's own saved
//      state), the stored TURN user name and credential and the token's,
//      the ICE/TURN provider's sources with their requests and answers,
//      the file transfers' auth text, the contact-sync lists with their
//      names, open sync and reminder schedule, and the peer and group
//      records with their keys and timers (wiped and freed).
// A new piece of per-account state joins one of these three places.
//
// A switch (set_credentials with a token that changes the user, a token id
// below TOKEN_MIN_TID included, which leaves the engine without one) is one
// step with a before and an after, its state in CAPI::account_switch:
//   ACCOUNT_STEADY   no switch under way;
//   ACCOUNT_LEAVING  the account's calls end over its own connection and
//                    what that queued goes out; the worker still runs;
//   ACCOUNT_ENDING   the worker is stopped and the scope ends; the next
//                    identity is installed after it, then STEADY again.
// A worker that does not stop within ACCOUNT_STOP_WAIT_MS after LEAVING
// refuses the switch (KR_BUSY): the account's calls have ended, nothing
// else of it has.
// A switch that will be refused is refused before LEAVING: nothing of the
// account ends for it. From LEAVING on, what would touch the ending account
// is refused: start (-1), placing or answering a call (-1), a file transfer
// (-1), a link preview (the message goes without its summary); a peer's
// call is answered busy over the old connection. Switches are serialised
// (CAPI::switch_lock); one asked from a notice the switch itself raises, on
// the switching thread, is refused (KR_BUSY).
//
// Nothing else runs concurrently with an end: the worker has stopped, and
// the operations above are refused until the switch is over.
#pragma once

#include <cstdint>

class CAPI;
struct UserToken;

enum : uint32_t {
  ACCOUNT_LEAVE_FLUSH_MS = 3000,  // longest wait for the leaving queue to go out, and again for the batch in flight
  ACCOUNT_LEAVE_POLL_MS = 10,
  // Longest wait for the worker to stop once the account's calls ended: a
  // listener that waits for the switching thread (a lock the application
  // holds across set_credentials) holds the worker for good.
  ACCOUNT_STOP_WAIT_MS = 5000,
  // Longest wait for the work that holds the account (its file transfers
  // and link previews, cancelled) to let go of it: a listener that waits
  // for the switching thread holds it for good. The switch is then refused.
  ACCOUNT_HOLDS_WAIT_MS = 5000,
};

// Steps of a switch (CAPI::account_switch).
enum : uint8_t {
  ACCOUNT_STEADY = 0,
  ACCOUNT_LEAVING = 1,
  ACCOUNT_ENDING = 2,
};

// Whether a token that passed every check changes the engine's user: the
// engine has one and the token names another (user or account id), or has a
// token id below TOKEN_MIN_TID (the engine is left without a user). With no
// user installed, the saved state loaded meanwhile (a database opened before
// any token) counts as its owner's: a token of another user, or of the same
// uid under another application account, changes the user (the owner check
// of load_settings, session_of_another), so that its
// end leaves the next user nothing of the owner's (the state is cleared, the
// database closed untouched as another account's, its keys wiped).
bool account_changes(CAPI* engine, const UserToken* next);

// Before anything of the account ends: a worker that is online must come
// back to its loop within TOKEN_WORKER_WAIT_MS. A listener that holds it in a
// callback keeps it from sending the ended calls' statuses and from
// stopping: the switch is then refused whole. 0 (also when offline), or -1.
int account_worker_answers(CAPI* engine);

// Takes CAPI::switch_lock for a call that must not overlap a switch (what:
// "start", "open_database"; the caller lets it go with
// account_switch_unlock). On the thread running a switch (a notice of the
// switch) it is refused; on the worker it is taken only when free (a switch
// may be waiting for the worker to end); on a thread that acts for a hold
// of the engine (engine/holds.h) it waits for another start or open only
// while no switch runs and the holds stay open, and is refused as soon as
// one runs or they close (the switch would wait for that hold); on any
// other thread it waits for another start or open, and, with waits, also
// for a switch under way (without: refused while one runs). 0 taken, or -1
// refused (logged "<what> refused: ...").
int account_switch_lock(CAPI* engine, const char* what, bool waits);
// Lets go of CAPI::switch_lock, waking the holders waiting for it.
void account_switch_unlock(CAPI* engine);

// Step LEAVING, before set_credentials stops the worker, for a switch
// (account_changes) while the engine is logged in: the account's calls end
// now (as in account_scope_end), so that their peers are told over the
// account's own connection; then waits until what that queued has left and
// been acknowledged, and for the batch in flight (queue_answered_wait with
// the ring). 1 when calls were
// ended here, 0 when nothing was done (offline).
int account_scope_leaving(CAPI* engine);

// Before the account's queue ends (queue_end) while its connection is up:
// the batch the service has received is not a lost one. With ring, first
// waits, at most ACCOUNT_LEAVE_FLUSH_MS, until the ring has gone out and
// been answered; then the worker builds no new batch
// (QueueState::batches_closed: what is queued later ends with the queue,
// never in a batch whose answer the end would not wait for), and the batch
// in flight is waited for, at most ACCOUNT_LEAVE_FLUSH_MS again, until its
// answer tells its messages sent as at any time. Stops waiting when the
// engine is no longer logged in (nothing can answer it then). Logs once,
// on what, when it waits, and once for each thing a limit left to end with
// the account: records the ring still holds, a batch still unanswered. 0
// nothing so left (or offline), -1 something was.
int queue_answered_wait(CAPI* engine, bool ring, const char* what);
// The switch is over (ended or refused): the worker builds batches again.
void queue_batches_open(CAPI* engine);

// Step ENDING: ends the installed account's scope; next_uid and
// next_account (its application account id) are the account that follows,
// 0 for none (its store, when open already, stays).
void account_scope_end(CAPI* engine, uint32_t next_uid, uint32_t next_account);

// At start: a store left open for another account than the installed one
// is closed (the store's override of CAPI::account_begin).
void account_scope_begin(CAPI* engine);
