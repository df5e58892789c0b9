// Codes 518, 36 and 517: contact flags told by contacts and set by the
// account's other devices, and the remote operations of contacts.
#include "store/contact_flags.h"

#include <cstring>

#include "engine/holds.h"
#include "engine/peers.h"
#include "runtime/log.h"
#include "runtime/strutil.h"
#include "store/contact_checks.h"
#include "store/contact_rows.h"
#include "store/contact_sync.h"
#include "store/control.h"
#include "store/dbapp.h"
#include "store/linked_sync.h"
#include "store/message_query.h"
#include "store/message_rows.h"
#include "store/message_status.h"
#include "store/message_store.h"
#include "store/presence.h"
#include "store/receive.h"
#include "store/status_history.h"
#include "store/synced_store.h"

namespace {

// Keeps the blocking and deletion state between the account and its contacts in step across the
// contact tables, the peer entries in memory, the contacts themselves and the account's other
// devices. A contact's notice changes its contact flags, while a new sync flags word replaces the
// old one, is told to the contact where it matters and wipes the contact's data when it marks a
// deletion. A contact's request to be forgotten takes that same path through forget_contact.
// Remote deletions are first cut down to the operations the account allows, then applied message
// by message and reported to the linked devices in one go.
constexpr uint32_t kAllBits = 0xffffffffu;
constexpr uint32_t kDeletedBit = 14;  // SYNC_FLAG_DELETED's bit: the row moves behind the service's position

bool store_open(DBApp* app) { return isOpen(store_in_use(app)) != 0; }

// The stored sync flags of address, 0 when it has none.
uint32_t stored_sync_flags(DBApp* app, const char* address) {
  // A negative answer must not reach the cast: -1 would become 0xffffffff, and forget_contact
  // would store every flag as set.
  int64_t f = getSyncedFlags(store_in_use(app), address);
  return f < 0 ? 0 : (uint32_t)f;
}

// The contact at address is deleted: SYNC_FLAG_DELETED joins its flags.
void forget_contact(DBApp* app, const char* address, int32_t explicit_sync) {
  // The stored flags are kept because set_contact_flags_from_server replaces the whole word: a
  // blocked contact with 0x4 becomes 0x4004 and stays blocked.
  uint32_t flags = stored_sync_flags(app, address) | SYNC_FLAG_DELETED;
  set_contact_flags_from_server(app, address, (int32_t)strlen(address), flags, explicit_sync);
}

// Marks the own message refid, which the contact at address refused, as
// sent. 0; -1 when refid is not an id of this account.
int32_t mark_refused_sent(DBApp* app, const char* address, uint64_t refid) {
  const uint32_t mid = own_mid(app, refid);
  if (!mid) return -1;
  set_message_status_forced(store_in_use(app), mid, MSG_STATUS_SENT, address);
  return 0;
}

}  // namespace

int32_t send_contact_flags(DBApp* app, const char* address, uint64_t refid, uint32_t flags) {
  MessageParams p;
  memset(&p, 0, sizeof p);
  // refid names the message being refused, or is 0 when only the flags are told. Flags of 0 are
  // worth sending too, as they tell the contact that its blocks are lifted.
  p.refid = refid;
  p.ackid = flags;
  return send_control_message(app, &p, CTRL_CONTACT_FLAGS, address, CONTROL_NO_BODY, 1);
}

int32_t apply_contact_flags(DBApp* app, uint32_t, const char* address, uint64_t refid, uint32_t flags) {
  return account_call_held(app, "contact_flags", 0, [&](const AccountHold* account) -> int32_t {
    if (!store_open(app)) return 0;
    // Dropping the bit here lets the later steps test flags alone, without asking again whether
    // the account allows it.
    if (!(app->remote_ops & REMOTE_OP_FORGET)) flags &= ~NOTICE_FORGET_ME;
    // A contact whose messages the account blocks deletes nothing of it: its
    // "forget me" and its refusal of a message are not taken.
    const bool blocked = blocks_messages_of(app, address) != 0;
    if (blocked) flags &= ~NOTICE_FORGET_ME;
    PeerEntry* entry = get_peer(app, account, address, 0);
    // Each of the two bits lands in either set or clear, so a notice states the full blocking
    // state: one with only NOTICE_BLOCKS_MESSAGES also lifts a block of calls.
    uint32_t set = 0, clear = 0;
    (flags & NOTICE_BLOCKS_MESSAGES ? set : clear) |= CONTACT_FLAG_BLOCKS_MESSAGES;
    (flags & NOTICE_BLOCKS_CALLS ? set : clear) |= CONTACT_FLAG_BLOCKS_CALLS;
    // With NOTICE_NOT_STORED the table keeps its old flags, while the peer entry below still takes
    // the new ones.
    if (!(flags & NOTICE_NOT_STORED)) setContactFlagsByAddress(store_in_use(app), address, set, clear);
    if (entry) {
      const uint32_t old = peer_change_contact_flags(entry, set, clear);
      // Only the change from not blocking to blocking clears the online state; a repeated notice
      // does not.
      if ((set & CONTACT_FLAG_BLOCKS_MESSAGES) && !(old & CONTACT_FLAG_BLOCKS_MESSAGES)) clear_online(app, entry);
    }
    const uint32_t told = NOTICE_BLOCKS_MESSAGES | NOTICE_BLOCKS_CALLS | NOTICE_HIDES_PROFILE;
    // A notice with none of these bits left ends here, before refid is looked at, so it marks no
    // message as sent.
    if (!(flags & (told | NOTICE_FORGET_ME))) {
      contact_sync(app, 1, 0);
      return 0;
    }
    // The forget branch comes first because its deletion path already removes the public data and
    // syncs the contacts.
    if (flags & NOTICE_FORGET_ME) {
      forget_contact(app, address, 1);
    } else if (flags & NOTICE_HIDES_PROFILE) {
      deleteContactData(store_in_use(app), address, 0, CONTACT_DATA_PUBLIC);
      contact_sync(app, 1, 0);
    }
    return refid && !blocked ? mark_refused_sent(app, address, refid) : 0;
  });
}

int32_t set_contact_flags_from_server(DBApp* app, const char* address, int32_t len, uint64_t value,
                                      int32_t explicit_sync) {
  return account_call_held(app, "contact_flags", 0, [&](const AccountHold* account) -> int32_t {
    if (!store_open(app) || !address || len <= 0) return 0;
    Blob counted = {0, (uint32_t)len, (uint8_t*)address};
    PeerEntry* entry = get_peer_counted(app, account, &counted, 1);
    if (!entry) return 0;
    // address is counted by len and need not end in NUL, so the calls below that take a plain
    // string use the entry's own text.
    const char* text = reinterpret_cast<const char*>(entry->address.data);
    const uint32_t flags = (uint32_t)value;
    // The swap yields the previous word in the same step as it stores the new one; the comparison
    // below needs it to find what changed.
    const uint32_t old = peer_swap_sync_flags(entry, flags);
    addContactsToSync(store_in_use(app), &entry->address, 1, flags, kAllBits, (flags >> kDeletedBit) & 1, 0);
    // The contact hears only of changes in the bits it may know. From 0x4 to 0x44 the difference
    // 0x40 lies within 0x4c, so 0x44 is sent; a change of 0x1 alone sends nothing.
    if ((flags ^ old) & SYNC_FLAGS_TOLD) send_contact_flags(app, text, 0, flags & SYNC_FLAGS_TOLD);
    if (flags & SYNC_FLAG_DELETED) {
      app->delete_conversation(0, text, 0, 0);
      deleteContactData(store_in_use(app), text, 0, CONTACT_DATA_LOCAL);
      deleteContactData(store_in_use(app), text, 0, CONTACT_DATA_PUBLIC);
    }
    contact_sync(app, explicit_sync, 0);
    return 0;
  });
}

int32_t send_contact_reset(DBApp* app, const char* address) {
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.ackid = REMOTE_OP_FORGET;
  return send_control_message(app, &p, CTRL_REMOTE_OPS, address, CONTROL_NO_BODY, 1);
}

int32_t send_delete_request(DBApp* app, const uint32_t* ids, int32_t count, const char* address, uint32_t gid,
                            int32_t keep_marker) {
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.groupid = gid;
  p.ackid = keep_marker ? REMOTE_OP_BLANK : REMOTE_OP_DELETE;
  // Each id takes 4 bytes, so three ids make a body of 12; a count of zero or less sends length 0.
  return send_control_message(app, &p, CTRL_REMOTE_OPS, address, ids, count > 0 ? count * 4 : 0);
}

int32_t process_deletions(DBApp* app, uint32_t uid, const char* address, const void* body, int32_t len, uint32_t ops) {
  // Operations the account does not allow are masked out first, so every test below sees only
  // permitted ones.
  ops &= app->remote_ops;
  if (!ops) return 0;
  if (blocks_messages_of(app, address)) {
    LOG_EF(__func__, "remote operations %x from blocked %s dropped\n", (unsigned)ops, address ? address : "");
    return 0;
  }
  if (ops & REMOTE_OP_CLEAR) app->delete_conversation(0, address, 0, 0);
  // Forgetting deletes the whole conversation, so the ids in the body are not read.
  // REMOTE_OP_CLEAR does not return and lets them be handled as well.
  if (ops & REMOTE_OP_FORGET) {
    if (store_open(app)) forget_contact(app, address, 0);
    return 0;
  }
  // Ids name the sender's own messages: without its uid they name none.
  if (!(ops & (REMOTE_OP_BLANK | REMOTE_OP_DELETE)) || uid == 0 || !body) return 0;
  // When both bits are set, blanking wins over deleting.
  const int32_t keep = (ops & REMOTE_OP_BLANK) ? 1 : 0;
  uint64_t deleted[REMOTE_REPORT_MAX];
  int32_t n = 0;
  const uint8_t* at = static_cast<const uint8_t*>(body);
  // Each 4 bytes are the low half of an id whose high half is the sender's uid: uid 7 and low 5
  // give 0x700000005. An incomplete id at the end is ignored, so 10 bytes hold two.
  for (int32_t i = 0; i + 4 <= len; i += 4) {
    uint32_t low;
    // memcpy reads the id without requiring the body to be aligned for a uint32_t.
    memcpy(&low, at + i, sizeof low);
    // The sender's message where the store keeps it (another sender's row
    // under the same id is not its to delete).
    const uint64_t id = store_open(app)
                            ? sender_message_id(store_in_use(app), ((uint64_t)uid << 32) | low, address, nullptr)
                            : 0;
    if (id && delete_received(app, id, keep, 0) == 1 && n < (int32_t)REMOTE_REPORT_MAX) deleted[n++] = id;
  }
  if (n) send_delete_sync(app, deleted, n, nullptr, 0, keep);
  return 0;
}

int32_t delete_received(DBApp* app, uint64_t id, int32_t keep_marker, int32_t ignore_window) {
  MessageStore* const store = store_in_use(app);  // a received batch's own
  if (!isOpen(store)) return 0;
  // An edit_window of 0 turns these deletions off, except for callers that pass ignore_window.
  if (!ignore_window && app->edit_window == 0) return 0;
  MessageParams header;
  memset(&header, 0, sizeof header);
  char peer[DBAPP_RECENT_PEER_MAX * 4];
  // The header and peer are read before the row is deleted, because the status event at the end
  // still needs them.
  if (readMessageHeader(store, id, &header, peer, (int)sizeof peer) != 0) return -1;
  if (header.flags & MSG_FLAG_BLANKED) return -1;
  if (!ignore_window) {
    const uint64_t now = app->now_ms();
    // A message dated in the future gets age 0 instead of wrapping to a huge one. Whole seconds
    // are compared: with a window of 60, an age of 60.9 s still passes and 61 s does not.
    const uint64_t age_s = now > header.when ? (now - header.when) / 1000 : 0;
    if (age_s > app->edit_window) return 0;
    // A message still at MSG_STATUS_RECEIVED is removed without a marker, even when the sender
    // asked for one.
    if (header.status == MSG_STATUS_RECEIVED) keep_marker = 0;
  }
  // This flag goes on the local copy, which tells the application whether the message was blanked
  // or removed.
  header.flags |= keep_marker ? (uint64_t)MSG_FLAG_BLANKED : (uint64_t)MSG_FLAG_REMOVED;
  deleteMessage(store, id, keep_marker);
  deliver_status_to_app(app, &header, peer, 1);
  return 1;
}

// ---------------------------------------------------------------------------
// Conversations
// ---------------------------------------------------------------------------

int32_t DBApp::delete_conversation(uint64_t mid, const char* address, uint32_t gid, uint64_t up_to_ms) {
  return store_call(this, [&](MessageStore* held) {
    if (!isOpen(held)) return 0;
    // A nonzero mid selects that single message, and address, gid and up_to_ms are then ignored.
    if (mid) {
      send_delete_sync(this, &mid, 1, nullptr, 0, 0);
      return deleteMessage(held, mid, 0);
    }
    // The linked devices get the same time limit as the local deletion below; 0 sets no limit and
    // names the whole conversation.
    if (up_to_ms) send_delete_sync_up_to(this, address, gid, up_to_ms);
    else send_delete_sync(this, nullptr, 0, address, gid, 0);
    return deleteMessages(held, -1, -1, address, gid, -1, up_to_ms);
  });
}
