// Linked-device sync: the batch of code 14 and its kinds of messages, and
// the notices to the account's other devices.
#include "store/linked_sync.h"

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>

#include "engine/holds.h"
#include "engine/login.h"
#include "engine/msgparams.h"
#include "engine/peers.h"
#include "engine/profile.h"
#include "engine/queue.h"
#include "runtime/log.h"
#include "runtime/strutil.h"
#include "runtime/tlv.h"
#include "store/bound_sql.h"
#include "store/contact_flags.h"
#include "store/contact_sync.h"
#include "store/control.h"
#include "store/dbapp.h"
#include "store/message_query.h"
#include "store/message_rows.h"
#include "store/message_store.h"
#include "store/read_marks.h"
#include "store/receive.h"
#include "store/rich.h"
#include "store/status_history.h"

namespace {

// CHANNEL_* values are compared with p->channel. SYSTEM_* values are compared with p->type, and
// only once MSG_FLAG_SYSTEM is known to be set, so the same number in a message without that flag
// means nothing here.
enum : uint16_t {
  CHANNEL_CALL = 128,
  CHANNEL_GROUP_CALL = 144,
  SYSTEM_DELETED = 27,
  SYSTEM_SYNC = 32,
  SYSTEM_SYNC_GROUPS = 40,
  SYSTEM_CONTACT_SYNC = 31,
};

// Ids of one code-27 message: as many as the data of one record may hold.
constexpr int32_t kDeleteIdsMax = (int32_t)(QUEUE_DATA_FIT / LINKED_ID_LEN);

bool store_open(DBApp* app) { return isOpen(store_in_use(app)) != 0; }

// A counted address as a text in out (PEER_ADDRESS_MAX + 1 bytes); "" when
// it is missing or too long.
const char* text_of(const Blob* address, char* out) {
  uint32_t n = address && address->data ? address->len : 0;
  // An address over the limit is dropped whole rather than cut, since a shortened one could name
  // another conversation.
  if (n > PEER_ADDRESS_MAX) n = 0;
  if (n) memcpy(out, address->data, n);
  out[n] = 0;
  return out;
}

// A normal copied message: stored as sent at the batch's time and handed
// to the application like a message sent here.
void apply_sent(DBApp* app, MessageParams* p, const char* peer, const Blob* body, uint64_t when) {
  p->when = when;
  p->status = MSG_STATUS_SENT;
  p->origin = 0;
  // The status-update flag is set only around saveMessage: the store sees an update as a status
  // update, while the application gets p without that flag.
  const bool update = (p->flags & MSG_FLAG_UPDATE) != 0;
  if (update) p->flags |= MSG_FLAG_STATUS_UPDATE;
  saveMessage(store_in_use(app), p, peer, body->data, (int32_t)body->len);
  if (update) p->flags &= ~(uint64_t)MSG_FLAG_STATUS_UPDATE;
  if (!(p->flags & MSG_FLAG_RICH)) {
    deliver_to_app(app, p, peer, body->data, (int32_t)body->len);
    return;
  }
  RichInfo rich;
  memset(&rich, 0, sizeof rich);
  // The message is already stored by now. A rich body that does not decode, or that carries an
  // acknowledgement or presence, is just not shown to the application.
  if (rich_decode(body->data, (int32_t)body->len, &rich) != 0 || rich.acked_mid || rich.has_presence) return;
  app->prepare_message_bundle(p, peer, &rich, 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// Receiving (code 14)
// ---------------------------------------------------------------------------

int32_t on_sync_linked_sent(DBApp* app, const void* body, int32_t len, uint64_t when) {
  return account_call_held(app, "linked_sent", -1, [&](const AccountHold* account) -> int32_t {
    if (!body || len <= 0) return -1;
    TlvCursor c;
    tlv_init(&c, const_cast<void*>(body), (uint32_t)len);  // read only
    int32_t result = 0;
    int records = 0;
    // Each pass decodes one record and applies it before the next is read. The decoder sets last,
    // and a skipped record still reaches the loop test, so skipping the final one ends the batch
    // too.
    for (int last = 0; !last;) {
      MessageParams p;
      PeerEntry named;
      Blob data;
      int is_status = 0;
      if (message_params_decode(app, &c, 0, &p, &named, &data, &is_status, &last) != 0) {
        // Only a failure on the first record fails the batch. If the third of three is broken, the
        // first two stay applied and the result is 0.
        if (records == 0) result = -1;
        break;
      }
      records++;
      const bool has_address = named.address.data && named.address.len;
      if (!has_address && !p.uid && !p.groupid) continue;
      PeerEntry* peer = get_message_peer_counted(app, account, &p, &named.address, 1);
      Blob address = named.address;
      if (peer) {
        // The resolved peer's address replaces the one in the record, with its length counted anew
        // from the text. Without a peer, a group message goes on with the address it came with, as
        // groupid already names its conversation; any other message is skipped.
        address = peer->address;
        address.len = (uint32_t)strlen((const char*)peer->address.data);
      } else if (!p.groupid) {
        char text[PEER_ADDRESS_MAX + 1];
        LOG_EF("on_sync_linked_sent", "*** BUG *** missing address uid (%u) addr (%s) gid: %u\n", (unsigned)p.uid,
               text_of(&named.address, text), (unsigned)p.groupid);
        continue;
      }
      apply_linked_message(app, &p, &address, &data, when);
    }
    return result;
  });
}

// Routes one copied message, and the order of the tests matters. Calls and receipts are handled
// before the expiry test, so an expiry of 0 does not drop a receipt. What passes that test is
// either a plain message on channel 0, which is stored as sent, or a system message chosen by its
// type; the rest is ignored.
void apply_linked_message(DBApp* app, MessageParams* p, const Blob* peer, const Blob* body, uint64_t when) {
  if (!store_open(app) || (p->flags & LINKED_SKIP_FLAG) || p->channel == CHANNEL_GROUP_CALL) return;
  char address[PEER_ADDRESS_MAX + 1];
  text_of(peer, address);
  const bool system = (p->flags & MSG_FLAG_SYSTEM) != 0;
  if (p->channel == CHANNEL_CALL) {
    if (!is_expired(app, p, when))
      app->call_area->on_call_message(app, p, address, body->data, (int32_t)body->len, 1, 0);
    return;
  }
  if (p->channel == CHANNEL_RECEIPT) {
    mark_read_from_linked(app, p->ackid);
    return;
  }
  // An expiry of 0 stops system messages as well, while the hidden flags stop only the others.
  if (p->expiry == 0 || (!system && (p->flags & LINKED_HIDDEN_FLAGS))) return;
  if (p->channel == 0 && !system) {
    apply_sent(app, p, address, body, when);
    return;
  }
  if (!system) return;
  switch (p->type) {
    case SYSTEM_DELETED: sync_deleted(app, p, peer, body); break;
    case SYSTEM_SYNC: contact_sync(app, 1, 0); break;
    case SYSTEM_SYNC_GROUPS: contact_sync(app, 1, 1); break;
    case SYSTEM_CONTACT_SYNC: sync_linked_contact(app, p, peer, body); break;
    default: break;
  }
}

void sync_deleted(DBApp* app, MessageParams* p, const Blob* peer, const Blob* body) {
  // A body too short for one id asks for the whole conversation, the form send_delete_sync sends
  // without a body. The group goes before the address, and with neither nothing is deleted.
  if (body->len < LINKED_ID_LEN) {
    char address[PEER_ADDRESS_MAX + 1];
    text_of(peer, address);
    if (p->groupid) deleteMessages(store_in_use(app), -1, -1, nullptr, p->groupid, -1, 0);
    else if (address[0]) deleteMessages(store_in_use(app), -1, -1, address, 0, -1, 0);
    return;
  }
  // A length that is no multiple of the id size refuses the whole body, so no id is deleted from a
  // list that may be misaligned.
  if (body->len % LINKED_ID_LEN) {
    LOG_EF("sync_deleted", "*** BUG *** bad len %u\n", (unsigned)body->len);
    return;
  }
  const int32_t keep = (p->ackid & LINKED_DELETE_KEEP) ? 1 : 0;
  for (uint32_t at = 0; at < body->len; at += LINKED_ID_LEN) {
    uint64_t id;
    // Copied out because the body need not be aligned for a uint64_t. LINKED_ID_LEN has to equal
    // sizeof id.
    memcpy(&id, body->data + at, sizeof id);
    delete_received(app, id, keep, 1);
  }
}

void sync_linked_contact(DBApp* app, MessageParams* p, const Blob*, const Blob* body) {
  // The count announced in ackid sizes the items array, and the decoded item_count must match it
  // before an item is used.
  const int32_t count = (int32_t)(p->ackid & LINKED_SYNC_COUNT);
  if (count == 0 || !body->data || body->len < 2) return;
  Blob* items = static_cast<Blob*>(calloc((size_t)count, sizeof(Blob)));
  uint8_t* copy = static_cast<uint8_t*>(malloc(body->len));
  if (!items || !copy) {
    free(items);
    free(copy);
    return;
  }
  memcpy(copy, body->data, body->len);
  ProfileRecord r;
  if (profile_decode_plain(copy, body->len, &r, items, count) < 1) {
  } else if (r.item_count != count) {
    LOG_EF("sync_linked_contact", "*** BUG *** count not matching\n");
  } else if (r.value42 > SYNC_HOPS_MAX) {
    LOG_EF("sync_linked_contact", "*** BUG *** sync_linked_contact: profile sync loop, aborting\n");
  } else if (!(r.flags & SYNC_REQUEST_POSITIONS)) {
    int stored = 0;
    for (int32_t i = 0; i < count; i++)
      stored += apply_synced_contact(app, 0, &items[i], r.value16, (uint32_t)r.value13, 0, 0, 0);
    // A follow-up goes out only if something was stored, with the hop count raised by one: a
    // received 1 is sent on as 2. Together with the SYNC_HOPS_MAX test this keeps devices from
    // answering each other endlessly.
    if (stored) request_contact_sync(app, 0, 0, (int32_t)r.value42 + 1);
  }
  free(items);
  free(copy);
}

// The stored row turns the id into the group, peer and time that markRead takes. An id whose
// header cannot be read changes nothing.
void mark_read_from_linked(DBApp* app, uint64_t id) {
  MessageParams header;
  memset(&header, 0, sizeof header);
  char peer[PEER_ADDRESS_MAX + 1];
  if (readMessageHeader(store_in_use(app), id, &header, peer, (int)sizeof peer) != 0) return;
  markRead(store_in_use(app), header.groupid, peer, 0, header.when);
}

int is_expired(DBApp* app, const MessageParams* p, uint64_t when) {
  const uint64_t now = app->now_ms();
  // A time ahead of the local clock counts as age 0, as the unsigned subtraction would otherwise
  // wrap to a huge age.
  const uint64_t age_s = now > when ? (now - when) / 1000 : 0;
  // A negative expiry never runs out. Whole seconds are compared: with an expiry of 60, an age of
  // 60999 ms is still valid and 61000 ms is expired.
  return p->expiry >= 0 && age_s > (uint64_t)p->expiry ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Sending (codes 27 and 28)
// ---------------------------------------------------------------------------

int32_t send_delete_sync(DBApp* app, const uint64_t* ids, int32_t count, const char* address, uint32_t gid,
                         int32_t keep_marker) {
  if (!server_sync_enabled(app) && !app->get_server_flag_14()) return 0;
  if (str_is_blank(address)) address = nullptr;
  if (gid) address = nullptr;
  // One target is left after these lines: a group wins over an address, and either wins over the
  // ids. A caller that wants single messages deleted must pass no address and no group.
  if (address || gid) count = 0;
  if ((!ids || count <= 0) && !address && !gid) return -1;
  MessageParams p;
  memset(&p, 0, sizeof p);
  const uint64_t arg = keep_marker ? LINKED_DELETE_KEEP : LINKED_DELETE_REMOVE;
  if (!ids || count <= 0) {
    p.groupid = gid;
    p.ackid = arg;
    return send_control_message(app, &p, CTRL_DELETE_SYNC, address, CONTROL_NO_BODY, 1);
  }
  // As many messages as the data limit needs.
  int32_t result = 0;
  for (int32_t at = 0; at < count; at += kDeleteIdsMax) {
    const int32_t n = count - at < kDeleteIdsMax ? count - at : kDeleteIdsMax;
    // Cleared for each message, since the send gets p by pointer and the next one must not start
    // from what it left there.
    memset(&p, 0, sizeof p);
    p.ackid = arg;
    const int32_t r = send_control_message(app, &p, CTRL_DELETE_SYNC, CONTROL_SERVICE_ADDRESS, ids + at,
                                           n * (int32_t)LINKED_ID_LEN);
    // The first error is kept, but the remaining messages are still sent.
    if (r != 0 && result == 0) result = r;
  }
  return result;
}

int32_t send_read_sync(DBApp* app, uint64_t id, int32_t status) {
  if (!server_sync_enabled(app)) return 0;
  MessageParams p;
  memset(&p, 0, sizeof p);
  // The status is widened with its sign, so -1 travels as all 64 bits set. The message id itself
  // is the body.
  p.ackid = (uint64_t)(int64_t)status;
  return send_control_message(app, &p, CTRL_READ_SYNC, CONTROL_SERVICE_ADDRESS, &id, (int32_t)sizeof id);
}

// The ids of the rows of a conversation up to up_to_ms (malloc'd; the
// caller frees it), *count their number; NULL when there are none.
static uint64_t* conversation_ids_up_to(MessageStore* store, const char* address, uint32_t gid, uint64_t up_to_ms,
                                        int32_t* count) {
  *count = 0;
  // With an address both sender and gid must match; without one the gid alone selects the rows.
  // The time limit is inclusive.
  const bool by_address = !str_is_blank(address);
  SqlArg by_sender[] = {sql_text(address), sql_int(gid), sql_int((int64_t)up_to_ms)};
  SqlArg by_group[] = {sql_int(gid), sql_int((int64_t)up_to_ms)};
  sqlite3_stmt* st = by_address ? sql_prepare(store, "select mid from messages where sender=? and gid=? and ts<=?",
                                              by_sender, 3, "delete_conversation")
                                : sql_prepare(store, "select mid from messages where gid=? and ts<=?", by_group, 2,
                                              "delete_conversation");
  if (!st) return nullptr;
  uint64_t* ids = nullptr;
  int32_t room = 0;
  int changed = 0;
  while (store_step(store, st, &changed) == SQLITE_ROW) {
    if (*count == room) {
      room = room ? room * 2 : 64;
      // Room grows 64, 128, 256 and so on. The result is held apart because a failed realloc
      // leaves the old block valid, and the ids gathered so far are still returned.
      uint64_t* grown = static_cast<uint64_t*>(realloc(ids, (size_t)room * sizeof *ids));
      if (!grown) break;
      ids = grown;
    }
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    // Read as text to cover the full unsigned range: a mid stored as -1 becomes
    // 18446744073709551615.
    ids[(*count)++] = text ? strtoull(text, nullptr, 10) : 0;
  }
  sqlite3_finalize(st);
  if (*count == 0) {
    free(ids);
    return nullptr;
  }
  return ids;
}

int32_t send_delete_sync_up_to(DBApp* app, const char* address, uint32_t gid, uint64_t up_to_ms) {
  if (!server_sync_enabled(app) && !app->get_server_flag_14()) return 0;
  if (str_is_blank(address) && !gid) return -1;
  int32_t count = 0;
  // The ids come from the messages table, so this has to run before the rows are deleted locally.
  uint64_t* ids = conversation_ids_up_to(store_in_use(app), address, gid, up_to_ms, &count);
  if (!ids) return 0;
  // Address and group are left out on purpose: with either, send_delete_sync would drop the ids
  // and ask for the whole conversation, including messages after up_to_ms.
  const int32_t result = send_delete_sync(app, ids, count, nullptr, 0, 0);
  free(ids);
  return result;
}
