// The acceptance check: check_sender, check_permission and the contact
// flag mirrors of peer entries.
#include "store/contact_checks.h"

#include "engine/holds.h"
#include "engine/peers.h"
#include "engine/session_state.h"
#include "store/contact_flags.h"
#include "store/contact_rows.h"
#include "store/control.h"
#include "store/dbapp.h"
#include "store/message_store.h"

namespace {

constexpr uint16_t kChannelCall = 128;
constexpr uint16_t kChannelUserMax = 61;  // channels up to this one carry messages the block applies to
constexpr uint16_t kChannelReceipt = 129;
constexpr uint16_t kSystemTypeMax = 199;  // system messages up to this type pass the check
constexpr uint64_t kPassiveFlag = 0x1000;

// The store this thread acts on (a send's own, a received batch's), open.
bool store_open(DBApp* app) { return isOpen(store_in_use(app)) != 0; }

const char* entry_address(const PeerEntry* e) { return reinterpret_cast<const char*>(e->address.data); }

// The block of one kind (messages or calls) on a one-to-one message: this
// account's block (sync_bit) refuses and, for an incoming message, tells the
// sender about it once, naming the blocked message; the contact's block
// (contact_bit) holds an outgoing message and is lifted by an incoming one.
int32_t gate(DBApp* app, const MessageParams* p, PeerEntry* e, int32_t incoming, uint32_t sync_bit,
             uint32_t contact_bit) {
  const uint32_t sync = peer_sync_flags(e);
  if (sync & sync_bit) {
    if (incoming) send_contact_flags(app, entry_address(e), p->id, sync & SYNC_FLAGS_TOLD);
    return CHECK_BLOCKED;
  }
  if (!(peer_contact_flags(e) & contact_bit)) return CHECK_ACCEPT;
  if (!incoming) return CHECK_HOLD;
  setContactFlagsByAddress(store_in_use(app), entry_address(e), 0, contact_bit);
  peer_change_contact_flags(e, 0, contact_bit);
  return CHECK_ACCEPT;
}

}  // namespace

uint32_t peer_sync_flags(const PeerEntry* e) { return __atomic_load_n(&e->sync_flags, __ATOMIC_RELAXED); }
uint32_t peer_contact_flags(const PeerEntry* e) { return __atomic_load_n(&e->contact_flags, __ATOMIC_RELAXED); }

uint32_t peer_swap_sync_flags(PeerEntry* e, uint32_t flags) {
  return __atomic_exchange_n(&e->sync_flags, flags, __ATOMIC_RELAXED);
}

uint32_t peer_change_contact_flags(PeerEntry* e, uint32_t set, uint32_t clear) {
  uint32_t old = __atomic_load_n(&e->contact_flags, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(&e->contact_flags, &old, (old & ~clear) | set, true, __ATOMIC_RELAXED,
                                      __ATOMIC_RELAXED)) {
  }
  return old;
}

void refresh_contact_flags(DBApp* app, PeerEntry* e) {
  if (!e || !e->address.data || e->address.len == 0 || !store_open(app)) return;
  const uint64_t read_ms = __atomic_load_n(&e->flags_time, __ATOMIC_RELAXED);
  if (app->now_ms() - read_ms <= CONTACT_FLAGS_TRUST_MS) return;
  getContactSyncFlags(store_in_use(app), &e->address, e);
}

int32_t is_blocked(DBApp* app, PeerEntry* e) {
  refresh_contact_flags(app, e);
  if (peer_sync_flags(e) & (SYNC_FLAG_BLOCK_MESSAGES | SYNC_FLAG_HIDE_PROFILE)) return 1;
  return (peer_contact_flags(e) & CONTACT_FLAG_BLOCKS_MESSAGES) ? 1 : 0;
}

int32_t blocks_messages_of(DBApp* app, const char* address) {
  if (!address || !*address) return 0;
  return account_call_held(app, "blocks_messages_of", (int32_t)0, [&](const AccountHold* account) -> int32_t {
    PeerEntry* e = get_peer(app, account, address, 1);
    if (!e) return 0;
    refresh_contact_flags(app, e);
    return (peer_sync_flags(e) & SYNC_FLAG_BLOCK_MESSAGES) ? 1 : 0;
  });
}

int32_t check_permission(DBApp* app, MessageParams* p, PeerEntry* e) {
  uint16_t mode = PERMIT_ANYONE;
  if (app->state) {
    session_lock(app);  // an open on another thread loads the saved state again
    mode = app->state->contact_permission;
    session_unlock(app);
  }
  if (mode == PERMIT_ANYONE) return 1;
  // The passive flag is the sender's to set: it passes the account's own
  // sends, never a received record (the service's pass by its uid).
  const bool received = p && (p->status == MSG_STATUS_RECEIVED || p->status == MSG_STATUS_RECEIVED_READ);
  const uint64_t passing = received ? MSG_FLAG_SYSTEM : MSG_FLAG_SYSTEM | kPassiveFlag;
  if (p && ((p->uid && p->uid == app->get_system_uid()) || (p->flags & passing))) return 1;
  if (!e) return 0;
  refresh_contact_flags(app, e);
  const uint32_t sync = peer_sync_flags(e);
  if (mode == PERMIT_CLASS_B) return (sync & SYNC_FLAG_CLASS_B) ? 1 : 0;
  if (mode == PERMIT_CLASS_A) return (sync & SYNC_FLAG_CLASS_A) ? 1 : 0;
  if (mode == PERMIT_CLASS_C) return (sync & SYNC_FLAG_CLASS_C) ? 1 : 0;
  return 0;
}

// Both checks find the peer's record of the installed account: they hold
// the account (engine/holds.h), as a switch frees the records.
int32_t DBApp::check_sender(MessageParams* p, const char* peer, int32_t incoming) {
  return account_call_held(this, "check_sender", (int32_t)CHECK_ACCEPT, [&](const AccountHold* account) {
    return store_call(this, [&](MessageStore* held) -> int32_t {
      if (!isOpen(held)) return CHECK_ACCEPT;
      if (p->uid && p->uid == get_system_uid()) return CHECK_ACCEPT;
      if (get_server_flag_16()) return CHECK_ACCEPT;
      if ((p->flags & MSG_FLAG_SYSTEM) && (p->type == CTRL_CONTACT_FLAGS || p->type <= kSystemTypeMax))
        return CHECK_ACCEPT;
      if (incoming &&
          (p->status == MSG_STATUS_SENT || p->status == MSG_STATUS_DELIVERED || p->status == MSG_STATUS_READ))
        return CHECK_ACCEPT;
      PeerEntry* e = get_message_peer_cached(this, account, p, peer, 1);
      if (!e) return CHECK_ACCEPT;
      refresh_contact_flags(this, e);
      if (p->groupid) return incoming && (peer_sync_flags(e) & SYNC_FLAG_BLOCK_GROUP) ? CHECK_BLOCKED : CHECK_ACCEPT;
      if (p->channel == kChannelCall)
        return gate(this, p, e, incoming, SYNC_FLAG_BLOCK_CALLS, CONTACT_FLAG_BLOCKS_CALLS);
      if (p->channel <= kChannelUserMax || p->channel == kChannelReceipt)
        return gate(this, p, e, incoming, SYNC_FLAG_BLOCK_MESSAGES, CONTACT_FLAG_BLOCKS_MESSAGES);
      return CHECK_ACCEPT;
    });
  });
}

int32_t DBApp::check_call_permission(MessageParams* p, const char* peer) {
  return account_call_held(this, "check_call_permission", (int32_t)0, [&](const AccountHold* account) {
    return store_call(this, [&](MessageStore*) {
      return check_permission(this, p, get_message_peer_cached(this, account, p, peer, 1));
    });
  });
}
