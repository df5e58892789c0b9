// Control messages: how a DBApp talks to the service and to the account's
// other devices. A control message is an ordinary message on channel 130
// (CHANNEL_CONTROL) with the system flag, whose type is the control code; it
// is neither stored nor shown. Every one leaves through
// send_control_message; every received one reaches the handler of its code
// through DBApp::dispatch_system_message, after one sender check:
//
// - account codes (the service, or another device of the account, speaks
//   for the account: CONTROL_ACCOUNT_CODES) act only when the message's uid
//   is the system uid or an own (own or linked) uid;
// - contact codes (517, 518) act only on their sender: its contact row,
//   peer entry and conversation, ids widened with its uid;
// - other codes are ignored.
// A dropped message is logged with its code and uid only.
//
// Bodies: a code without a body carries the one-byte body " "
// (CONTROL_NO_BODY), since the message path refuses a message without data.
// The address "1" (CONTROL_SERVICE_ADDRESS) names the service itself; no
// address (NULL or blank) with no group and no uid goes to the system uid.
#pragma once

#include <cstdint>

class DBApp;
struct MessageParams;

// Control codes.
enum : uint16_t {
  CTRL_UID_MAP = 13,          // received: arg = uid, body = address
  CTRL_LINKED_SENT = 14,      // received: messages sent from another device
  CTRL_HISTORY = 25,          // sent: older messages; received: contact-sync state
  CTRL_SUMMARY = 26,          // sent: the summary of all conversations
  CTRL_DELETE_SYNC = 27,      // deletions, for the account's other devices
  CTRL_READ_SYNC = 28,        // a group message was delivered to or read by all
  CTRL_GROUP_COUNT = 30,      // received: refid = message, arg = group << 32 | count
  CTRL_CONTACT_SYNC = 31,     // sent: contact-sync request
  CTRL_PROFILE = 32,          // sent: own profile; received: contact-sync reply
  CTRL_PROFILE_REQUEST = 34,  // sent: ask for a profile
  CTRL_SYNC_FLAGS = 36,       // received: arg = sync flags, body = address
  CTRL_SYNC_FLAGS_LIST = 37,  // received: sync flags of many contacts
  CTRL_LAST_SEEN = 38,        // received: last-seen information
  CTRL_PRESENCE_SUB = 39,     // sent: presence subscription
  CTRL_GROUP = 40,            // sent: create, change or leave a group
  CTRL_MEMBERS = 41,          // the members of a group
  CTRL_MEMBERS_REQUEST = 42,  // sent: ask for the members of a group
  CTRL_MEMBERSHIP = 43,       // received: group membership notice
  CTRL_GROUP_PROFILE = 44,    // sent: change a group profile
  CTRL_GROUP_LIST = 45,       // sent: ask for the groups; received: the groups
  CTRL_GROUP_STATUS = 46,     // received: membership status of a group
  CTRL_LINK_PREVIEW = 62,     // link preview of a message
  CTRL_REMOTE_OPS = 517,      // remote operations of a contact
  CTRL_CONTACT_FLAGS = 518,   // block and visibility state towards a contact
  CTRL_NEW_ID = 529,          // received: refid = old id, arg = new id
};

enum : int32_t {
  CONTROL_EXPIRY_S = 62208000,     // 720 days
  CONTROL_GROUP_STATUS_LEFT = 11,  // code 46: the account left the group
  CONTROL_GROUP_STATUS_GONE = 1,   // code 46: no longer a member (the same hold)
  CONTROL_FORCED_HOLD_S = 900,     // forced status after a group status
};

// Flags of every control message: system (bit 10) and no hand-back to the
// listeners before queuing (bit 42).
enum : uint64_t {
  CONTROL_FLAGS = 0x40000000400ull,
};

#define CONTROL_SERVICE_ADDRESS "1"
#define CONTROL_NO_BODY " "

// Completes params as a control message of code (channel, a new id, type,
// expiry, flags; the caller's flags are replaced), aims it at the system
// uid when address is NULL or blank and neither groupid nor uid is set, and
// hands it to DBApp's message. That result: 0, or a code of the message
// path.
int32_t send_control_message(DBApp* app, MessageParams* params, int32_t code, const char* address, const void* body,
                             int32_t len);
// A control message of code with arg to the system uid.
int32_t send_profile_request(DBApp* app, int32_t code, int32_t arg, const void* body, int32_t len);

// 1 when a received control message may act: account codes from the
// system uid or an own uid, contact codes from a peer address; else 0
// (logged with code and uid).
int control_sender_allowed(DBApp* app, const MessageParams* params, const char* peer);

// Code 30: the member count (low half of arg) of the group (high half; 0:
// the group of the stored message id) that got or read the message.
void update_group_count(DBApp* app, uint64_t id, uint64_t arg, uint64_t when);
// Code 529: the stored message old_id moves to new_id.
void remap_message_id(DBApp* app, uint64_t old_id, uint64_t new_id);
// Code 45: each profile of the list goes to on_group_profile; the list
// always ends with a record whose tag-73 value is 0. 0.
int32_t process_group_list(DBApp* app, const void* body, int32_t len);
// Code 46: status 11 (left) or 1 (no longer a member) marks the group's row
// and entry and holds sends to it with status 131 for 900 s; the profile
// goes to on_group_status. 0, or -1 when the body does not decode.
int32_t process_group_status(DBApp* app, const void* body, int32_t len);
// A group status changed here: a profile with gid, status (tag 128) and
// value (tag 14) goes to on_group_status.
void notify_group_status(DBApp* app, uint32_t gid, int32_t status, uint64_t value);
