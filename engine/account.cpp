// The account scope: the end of one account's state at a uid change.
#include "engine/account.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "engine/capi.h"
#include "engine/dispatch.h"
#include "engine/e2e.h"
#include "engine/login.h"
#include "engine/peer_tables.h"
#include "engine/peers.h"
#include "engine/queue.h"
#include "engine/servers.h"
#include "engine/session_state.h"
#include "engine/token.h"
#include "engine/worker.h"
#include "runtime/log.h"
#include "runtime/ring.h"
#include "runtime/thread.h"

namespace {

// The identity the login gave the old account: its address goes; the next
// login names the next account's.
void own_address_forget(CAPI* e) {
  session_lock(e);
  free(e->config.applied_own_address);
  e->config.applied_own_address = nullptr;
  e->own_address = nullptr;
  session_unlock(e);
}

// Step 3 of the scope's end: the engine's own part.
void engine_part_end(CAPI* e) {
  queue_end(e);  // what the store's end queued has no row to wait in
  clear_session_state(e);
  server_addresses_clear(e);
  login_state_clear(e);
  dispatch_end_sender(e);
  e->areas.location->account_end(e);
  own_address_forget(e);
  e2e_context_wipe(e->e2e);
  // The TURN and storage credentials the account's token or application
  // gave, and the ICE provider's sources, whose requests carry its uid and
  // token and whose answers its TURN credentials.
  OPENSSL_cleanse(e->calls.turn_user, sizeof e->calls.turn_user);
  OPENSSL_cleanse(e->calls.turn_credential, sizeof e->calls.turn_credential);
  e->call_area->reset_ice_provider(e);
  e->transfer_auth.store(nullptr);
  e->areas.phone->account_end(e);
  peer_tables_clear(e);
}

// Nothing of the queue waits to be acknowledged (the worker's pending bit,
// atomic, covers a batch between the ring and its answer), nor, with ring,
// to be written.
bool queue_out(CAPI* e, bool ring) {
  bool empty = true;
  e->queue_lock();
  if (ring) empty = !e->out_ring || ringbuf_used(e->out_ring) == 0;
  e->queue_unlock();
  return empty && !(e->worker.pending.load() & PENDING_BATCH);
}

}  // namespace

bool account_changes(CAPI* e, const UserToken* t) {
  const uint32_t uid = e->get_uid();
  if (uid && (t->tid < TOKEN_MIN_TID || t->uid != uid)) return true;
  // No user installed, and the saved state loaded meanwhile (a database
  // opened before any token) is another user's: its owner's account ends
  // as at a switch from that user.
  if (!uid && t->tid >= TOKEN_MIN_TID && session_of_another(e, t->uid, t->aid)) return true;
  return e->app_account_id && t->aid != e->app_account_id;
}

int account_worker_answers(CAPI* e) {
  if (!e->is_logged_in() || !e->running.load()) return 0;
  // A wake ends the worker's wait, or the next one it begins: a return from
  // a wait counted after it shows the worker back in its loop.
  const uint32_t seen = e->worker.wait_ends.load();
  ipc_wake(e);
  const uint64_t began = now_us();
  while (e->worker.wait_ends.load() == seen) {
    if (now_us() - began >= (uint64_t)TOKEN_WORKER_WAIT_MS * 1000) return -1;
    sleep_ms(ACCOUNT_LEAVE_POLL_MS);
  }
  return 0;
}

int account_scope_leaving(CAPI* e) {
  if (!e->is_logged_in()) return 0;
  e->call_area->account_end(e);
  if (queue_echo_held_here(e)) {
    // Called from the echo of an own message: nothing leaves before it
    // returns, so the wait could only run out.
    LOG_EF("set_credentials", "the leaving account's queue is not waited for: called from an echo\n");
    return 1;
  }
  queue_answered_wait(e, true, "set_credentials");
  return 1;
}

namespace {

// Polls until queue_out (ring: on two polls in a row, as the worker takes a
// batch from the ring and marks it pending without waiting in between), the
// engine is offline, or the limit counted from began ran out. 0 or -1.
int queue_out_wait(CAPI* e, bool ring, uint64_t began, const char* what, bool* said) {
  const int needed = ring ? 2 : 1;
  int out = 0;
  while (e->is_logged_in()) {
    out = queue_out(e, ring) ? out + 1 : 0;
    if (out >= needed) return 0;
    if (now_us() - began >= (uint64_t)ACCOUNT_LEAVE_FLUSH_MS * 1000) return -1;
    if (!out && !*said) {
      LOG_EF(what, "waiting for the service to answer %s (%u ms at most)\n",
             ring ? "what the queue holds" : "the batch in flight", (unsigned)ACCOUNT_LEAVE_FLUSH_MS);
      *said = true;
    }
    sleep_ms(ACCOUNT_LEAVE_POLL_MS);
  }
  return 0;
}

}  // namespace

int queue_answered_wait(CAPI* e, bool ring, const char* what) {
  bool said = false;
  const int ring_out = ring ? queue_out_wait(e, true, now_us(), what, &said) : 0;
  // From here the worker builds no batch (it looks under the queue lock):
  // one built before is pending now, and is waited for below, within a
  // limit of its own (a ring that senders keep filling never empties).
  e->queue_lock();
  e->queue.batches_closed = 1;
  const bool unsent = ring_out != 0 && e->out_ring && ringbuf_used(e->out_ring) > 0;
  e->queue_unlock();
  const int r = queue_out_wait(e, false, now_us(), what, &said);
  // Each line names what did end so: the ring's records that never left,
  // the batch that stayed unanswered.
  if (unsent)
    LOG_EF(what, "not sent within %u ms: what the queue still holds ends with the account\n",
           (unsigned)ACCOUNT_LEAVE_FLUSH_MS);
  if (r != 0)
    LOG_EF(what, "not answered within %u ms: the batch in flight ends with the account\n",
           (unsigned)ACCOUNT_LEAVE_FLUSH_MS);
  return unsent || r != 0 ? -1 : 0;
}

void queue_batches_open(CAPI* e) {
  e->queue_lock();
  e->queue.batches_closed = 0;
  e->queue_unlock();
}

void account_scope_end(CAPI* e, uint32_t next_uid, uint32_t next_account) {
  // A listener told of what ends here places no call and starts nothing for
  // the old account: its records are freed below.
  e->account_switch = ACCOUNT_ENDING;
  e->call_area->account_end(e);
  // Its transfers and previews have ended already: the switch closed the
  // account's holds and waited for them (engine/holds.h). Its queue ends
  // while its file is still open: a message whose row waits there stays
  // for its next login, any other is reported undeliverable.
  queue_end(e);
  e->account_end(next_uid, next_account);
  engine_part_end(e);
}

void account_scope_begin(CAPI* e) { e->account_begin(); }
