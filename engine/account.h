// The account scope: everything the engine and the layers above keep for
// the one account whose credentials are installed, and its end when
// another account's credentials come.
//
// What belongs to an account ends whole at a uid change, in this order:
//   1. its calls: the current and the waiting call are ended as a local
//      hang-up ends them, its conference is left (the calls area,
//      engine/call_area.h); then its running file transfers are cancelled;
//   2. what the store keeps for it: its read sessions, the followed
//      contact, owed statuses and untold marks, the resend requests it
//      remembers, and the open store itself unless it belongs to the next
//      account (the store's override of CAPI::account_end);
//   3. the engine's part: the outgoing queue and the batch awaiting its
//      acknowledgement, the saved state, the servers and the login, the own
//      address, the sender of the receive path, the own end-to-end keys
//      (wiped; the next start makes them from the next account's own saved
//      state), the TURN credential of the token, and the peer and group
//      records with their keys and timers (wiped and freed).
// A new piece of per-account state joins one of these three places.
// While the calls end and until the end is whole, no call is placed
// (CAPI::account_ending), also not by a listener told of an ended call.
//
// Nothing runs concurrently with an end: set_credentials ends the scope
// once the worker has stopped, and the application does not use the engine
// from other threads while it switches accounts.
#pragma once

#include <cstdint>

class CAPI;
struct UserToken;

enum : uint32_t {
  ACCOUNT_LEAVE_FLUSH_MS = 3000,  // longest wait for the ended calls' statuses to go out
  ACCOUNT_LEAVE_POLL_MS = 10,
};

// Before set_credentials stops the worker: when next, a token that passed
// every check, names another account than the installed one while the
// engine is logged in, the account's calls end now (as in
// account_scope_end), so that their peers are told over the account's own
// connection; then waits, at most ACCOUNT_LEAVE_FLUSH_MS, until what that
// queued has left and been acknowledged. Nothing for a token of the same
// account, nor on the worker's own thread (set_credentials refuses there).
void account_scope_leaving(CAPI* engine, const UserToken* next);

// Ends the installed account's scope; next_uid is the account that follows
// (its store, when open already, stays).
void account_scope_end(CAPI* engine, uint32_t next_uid);

// At start: a store left open for another account than the installed one
// is closed (the store's override of CAPI::account_begin).
void account_scope_begin(CAPI* engine);
