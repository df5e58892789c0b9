// Control messages: the builder, the dispatcher of received system messages
// with its sender check, and the handlers of codes 13, 30, 45, 46 and 529.
#include "store/control.h"

#include <cstring>

#include "engine/holds.h"
#include "engine/peers.h"
#include "engine/profile.h"
#include "runtime/log.h"
#include "runtime/strutil.h"
#include "store/contact_checks.h"
#include "store/contact_flags.h"
#include "store/contact_rows.h"
#include "store/contact_sync.h"
#include "store/dbapp.h"
#include "store/file_updates.h"
#include "store/groups.h"
#include "store/linked_sync.h"
#include "store/members_store.h"
#include "store/message_query.h"
#include "store/message_rows.h"
#include "store/message_status.h"
#include "store/message_store.h"
#include "store/presence.h"
#include "store/receive.h"
#include "store/status_history.h"

namespace {

enum SenderClass {
  SENDER_NONE,     // ignored code
  SENDER_ACCOUNT,  // the service or the account's own devices only
  SENDER_CONTACT,  // acts on its sender alone
};

// A code must be listed here as well as in the switch of dispatch_system_message: one missing here
// gets SENDER_NONE and is dropped before its handler is reached.
SenderClass sender_class(uint16_t code) {
  switch (code) {
    case CTRL_UID_MAP:
    case CTRL_LINKED_SENT:
    case CTRL_HISTORY:
    case CTRL_GROUP_COUNT:
    case CTRL_PROFILE:
    case CTRL_SYNC_FLAGS:
    case CTRL_SYNC_FLAGS_LIST:
    case CTRL_LAST_SEEN:
    case CTRL_MEMBERS:
    case CTRL_MEMBERSHIP:
    case CTRL_GROUP_LIST:
    case CTRL_GROUP_STATUS:
    case CTRL_LINK_PREVIEW:
    case CTRL_NEW_ID: return SENDER_ACCOUNT;
    case CTRL_REMOTE_OPS:
    case CTRL_CONTACT_FLAGS: return SENDER_CONTACT;
    default: return SENDER_NONE;
  }
}

// store_in_use finds a store only inside a store call, a received batch or the worker's turn; on
// another thread it logs and gives none, so the handlers below rely on being run from one of
// these.
bool store_open(DBApp* app) { return isOpen(store_in_use(app)) != 0; }

// The uid of the sender of a contact code: the record's own (tag 5), else
// the uid known for its address; 0 when none is.
uint32_t contact_uid(DBApp* app, const MessageParams* p, const char* peer) {
  return account_call_held(app, "contact_uid", 0u, [&](const AccountHold* account) -> uint32_t {
    // The record's own uid wins, so the peer table is searched only for a record that came without
    // one.
    if (p->uid) return p->uid;
    PeerEntry* entry = get_peer(app, account, peer, 0);
    return entry ? peer_uid(entry) : 0;
  });
}

// Code 46's marks of a group: the row's and the entry's flag, and the
// forced status that holds sends for CONTROL_FORCED_HOLD_S.
void mark_group(DBApp* app, uint32_t gid, GroupEntry* group, uint32_t flag) {
  // The row is found by gid, so the address stays empty. Without an open store this step is
  // skipped, yet the entry below is still marked.
  if (store_open(app)) setContactFlags(store_in_use(app), "", gid, flag, 0);
  if (!group) return;
  peer_change_contact_flags(group, flag, 0);
  // The hold ends at an absolute time in seconds: now_ms() of 5000000 gives 5000 + 900 = 5900.
  peer_forced_set(app, group, MSG_STATUS_FORCED_B, (uint32_t)(app->now_ms() / 1000) + CONTROL_FORCED_HOLD_S);
}

}  // namespace

// ---------------------------------------------------------------------------
// Sending
// ---------------------------------------------------------------------------

int32_t send_control_message(DBApp* app, MessageParams* p, int32_t code, const char* address, const void* body,
                             int32_t len) {
  // These fields are written into the caller's struct, which therefore holds the new message id
  // afterwards. What the caller set in ackid, refid, groupid or uid goes out with it.
  p->channel = CHANNEL_CONTROL;
  p->id = app->new_message_id();
  p->type = (uint16_t)code;
  p->expiry = CONTROL_EXPIRY_S;
  p->flags = CONTROL_FLAGS;
  // A blank address is passed on as NULL. A group or uid the caller has set remains the target;
  // the system uid fills in only when both are 0.
  if (str_is_blank(address)) {
    address = nullptr;
    if (!p->groupid && !p->uid) p->uid = app->get_system_uid();
  }
  return app->message(p, address, body, len);
}

int32_t send_profile_request(DBApp* app, int32_t code, int32_t arg, const void* body, int32_t len) {
  MessageParams p;
  memset(&p, 0, sizeof p);
  // The argument is sign-extended to 64 bits: -1 travels as 0xffffffffffffffff, and its low half
  // still reads as -1.
  p.ackid = (uint64_t)(int64_t)arg;
  return send_control_message(app, &p, code, nullptr, body, len);
}

// ---------------------------------------------------------------------------
// Receiving
// ---------------------------------------------------------------------------

int control_sender_allowed(DBApp* app, const MessageParams* p, const char* peer) {
  const SenderClass c = sender_class(p->type);
  // An ignored code leaves before the log line, so only a listed code from the wrong sender is
  // logged.
  if (c == SENDER_NONE) return 0;
  bool allowed;
  // Account codes are judged by uid, contact codes by having an address at all. The latter may
  // carry uid 0, since contact_uid then looks it up by that address.
  if (c == SENDER_ACCOUNT) allowed = peer_uid_is_service(app, p->uid) || app->is_own_uid(p->uid);
  else allowed = !str_is_blank(peer);
  if (!allowed)
    LOG_EF("dispatch_system_message", "control code %u from uid %u dropped\n", (unsigned)p->type, (unsigned)p->uid);
  return allowed ? 1 : 0;
}

// The result is 0 whether the message was dropped, handled or failed in its handler: the handlers'
// own results, such as the -1 of process_group_status, are not passed on.
int32_t DBApp::dispatch_system_message(MessageParams* p, const char* peer, const void* data, int32_t len) {
  if (!control_sender_allowed(this, p, peer)) return 0;
  const char* body = static_cast<const char*>(data);
  switch (p->type) {
    case CTRL_CONTACT_FLAGS:
      apply_contact_flags(this, contact_uid(this, p, peer), peer, p->refid, (uint32_t)p->ackid);
      break;
    case CTRL_REMOTE_OPS:
      process_deletions(this, contact_uid(this, p, peer), peer, data, len, (uint32_t)p->ackid);
      break;
    case CTRL_GROUP_COUNT: update_group_count(this, p->refid, p->ackid, p->when); break;
    case CTRL_PROFILE:
      // The store is checked here for this code; update_group_count and remap_message_id make the
      // same check themselves.
      if (store_open(this)) process_contact_sync(this, data, len);
      break;
    case CTRL_HISTORY: handle_sync_flags(this, p, p->ackid); break;
    case CTRL_MEMBERS: process_group_members(this, p, data, len); break;
    case CTRL_MEMBERSHIP: process_group_changed(this, p, data, len); break;
    case CTRL_GROUP_LIST: process_group_list(this, data, len); break;
    case CTRL_GROUP_STATUS: process_group_status(this, data, len); break;
    case CTRL_LAST_SEEN: process_presence_info(this, p->when, data, len, p->ackid); break;
    case CTRL_SYNC_FLAGS: set_contact_flags_from_server(this, body, len, p->ackid, 0); break;
    case CTRL_LINK_PREVIEW: process_url_preview(this, data, len, p->ackid); break;
    case CTRL_UID_MAP: get_peer_by_address((uint32_t)p->ackid, body, len); break;
    case CTRL_LINKED_SENT: on_sync_linked_sent(this, data, len, p->when); break;
    case CTRL_SYNC_FLAGS_LIST: process_contact_flags_list(this, p, data, len, p->ackid); break;
    case CTRL_NEW_ID: remap_message_id(this, p->refid, p->ackid); break;
    default: break;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Handlers
// ---------------------------------------------------------------------------

void update_group_count(DBApp* app, uint64_t id, uint64_t arg, uint64_t when) {
  account_call_held(app, "group_count", 0, [&](const AccountHold* account) -> int {
    // The two halves are split by shift and cast: 0x0000002A00000005 is group 42 with count 5.
    uint32_t gid = (uint32_t)(arg >> 32);
    const uint32_t count = (uint32_t)arg;
    if (!store_open(app)) return 0;
    // Group 0 means the sender named only the message, so the group is read from its stored
    // header. If that read fails, gid stays 0 and the next check ends the work.
    if (gid == 0) {
      MessageParams header;
      memset(&header, 0, sizeof header);
      if (readMessageHeader(store_in_use(app), id, &header, nullptr, 0) == 0) gid = header.groupid;
    }
    // A count of 0 is taken as no information and leaves the stored and in-memory counts as they
    // are.
    if (gid == 0 || count == 0) return 0;
    GroupEntry* group = get_group(app, account, gid, 1);
    if (group) group->member_count = (uint16_t)count;
    set_group_sent_count(store_in_use(app), gid, (uint32_t)id, count, when);
    setMemberValue(store_in_use(app), gid, RECEIVE_MEMBER_LIST_TIME, 0);
    return 0;
  });
}

void remap_message_id(DBApp* app, uint64_t old_id, uint64_t new_id) {
  if (store_open(app)) changeMessageId(store_in_use(app), old_id, new_id);
}

// The body is a run of records with no count in front: each decode returns the bytes it used,
// which moves the walk to the next record.
int32_t process_group_list(DBApp* app, const void* body, int32_t len) {
  // The plain decoder reads the buffer and never writes it.
  uint8_t* at = static_cast<uint8_t*>(const_cast<void*>(body));
  // A NULL body counts as empty whatever len says; the loop is skipped and the closing record
  // still goes out.
  int32_t left = at ? len : 0;
  uint32_t gid = 0;
  uint64_t first_arg = 0;
  // Starting at a nonzero value makes an empty or wholly undecodable list end with the closing
  // record too.
  int64_t last73 = -1;
  while (left > 0) {
    ProfileRecord profile;
    int32_t n = profile_decode_plain(at, (uint32_t)left, &profile, nullptr, 0);
    // Stopping on a result below 1 also guarantees progress, as at and left move only by n.
    // Records already delivered stay delivered.
    if (n < 1) break;
    app->on_group_profile(&profile);
    // The closing record repeats the first nonzero group id, and the request argument that came
    // with it, cut to 32 bits.
    if (gid == 0 && profile.group_id) {
      gid = profile.group_id;
      first_arg = (uint32_t)profile.request_arg;
    }
    last73 = profile.value73;
    at += n;
    left -= n;
  }
  // Last values 2, 1, 0 need no extra record; 2, 1 followed by a broken record do, so that the
  // listener still sees the end.
  if (last73 != 0) {
    ProfileRecord end;
    // Zeroing is what sets the tag-73 value to 0 and so makes this record the end mark.
    memset(&end, 0, sizeof end);
    end.group_id = gid;
    end.request_arg = first_arg;
    app->on_group_profile(&end);
  }
  return 0;
}

int32_t process_group_status(DBApp* app, const void* body, int32_t len) {
  return account_call_held(app, "group_status", -1, [&](const AccountHold* account) -> int32_t {
    ProfileRecord profile;
    uint8_t* bytes = static_cast<uint8_t*>(const_cast<void*>(body));  // read only, as above
    // The length is tested before the cast, since -1 would become 4294967295. Only the first
    // record of the body is used.
    if (!bytes || len < 1 || profile_decode_plain(bytes, (uint32_t)len, &profile, nullptr, 0) < 1) return -1;
    GroupEntry* group = get_group(app, account, profile.group_id, 1);
    // Any other status marks nothing and holds no sends, but still reaches the listener below.
    if (profile.value128 == CONTROL_GROUP_STATUS_LEFT) mark_group(app, profile.group_id, group, CONTACT_FLAG_LEFT);
    else if (profile.value128 == CONTROL_GROUP_STATUS_GONE)
      mark_group(app, profile.group_id, group, CONTACT_FLAG_NOT_MEMBER);
    // The listener is called after the marks are set, so it finds the row and entry already
    // changed.
    app->on_group_status(&profile);
    return 0;
  });
}

// This only informs the listener: unlike process_group_status it sets no flag and holds no sends,
// so a caller that wants those must do them itself.
void notify_group_status(DBApp* app, uint32_t gid, int32_t status, uint64_t value) {
  ProfileRecord profile;
  memset(&profile, 0, sizeof profile);
  profile.group_id = gid;
  profile.value128 = (uint32_t)status;
  profile.request_arg = value;
  app->on_group_status(&profile);
}
