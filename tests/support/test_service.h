// Loopback messaging service for tests, the README demo and the benchmarks:
// the service's side of the framed protocol on 127.0.0.1 (an ephemeral port),
// over TLS with a certificate made for the run (the client trusts it through
// the CA file in TestService::ca_path) or over plain TCP.
//
//   TestServiceConfig config;            // defaults: TLS, answer everything
//   TestService service;
//   ASSERT_EQ(0, test_service_start(&service, &config));
//   TestToken alice, bob;
//   test_service_add_user(&service, 1001, "alice", &alice);
//   test_service_add_user(&service, 1002, "bob", &bob);
//   ... engines log in with alice.text / bob.text, port service.port ...
//   test_service_wait(&service, [](const TsState& s) { return s.stats.routed >= 1; }, 5000);
//   test_service_stop(&service);
//
// Wire form (all integers little-endian):
//   frame header, 8 bytes: byte 0 = kind (bits 0-3) | body length bits 16-19
//   (bits 4-7); byte 1 = type; bytes 2-3 = body length bits 0-15; bytes 4-7 =
//   argument. The body (TLV items) follows.
//
// What the service does by default (each step can be scripted or hooked):
// - Login (client kind 1). The first request of an exchange names the token
//   id (tag 3) and account id (tag 17); an unknown token, another account id
//   or a wrong tag 30 (token id + build time + account id + platform) is an
//   authentication failure (config.auth_fail_type). A request that carries a
//   digest (tag 11) computed over the login cookie this service gave the
//   account at its last login, with the login time (tag 24) as word, logs in
//   at once; any other first request gets a challenge (type 5: tag 8 flags,
//   tag 10 random bytes, a random non-zero argument). The answer must carry
//   the challenge's argument and the digest over the challenge bytes with that
//   argument as word; else authentication failure.
//   Digest = SHA-256(uid LE32 | word LE32 | token cookie | server bytes |
//   lower-cased application id).
// - Logged in: type 0 with tags 3 (when set), 8, 9, 10 (a fresh login
//   cookie), 11, 15 (the last batch sequence received from the account, when
//   one was), 23, 39, 40, 41, 51 (when set), 48 (SessionConfig: 3 uid, 4
//   system uid, 32 own address with its zero, and 6, 7, 10, 11, 12 when
//   configured) and 49 (FeatureConfig, when configured). A login of an
//   account that is already online replaces the old connection: the old one
//   is told type 79 (signed in elsewhere) when the installation id (tag 4)
//   differs, then closed. (A further device of an account logs in with a
//   token of its own: see Linked devices.)
// - Batches (client kind 2): payload = tag 17 sequence, then records that each
//   start with an empty type-1 item. Each record goes to its recipient (tag 5
//   uid, tag 4 address, tag 6 group: every member but the sender); the
//   pseudo-address "1" (server messages) and unknown recipients are consumed.
//   A batch that repeats the last sequence received from the account is
//   acknowledged without routing it again. The acknowledgement is kind 2,
//   type config.ack_type, argument config.ack_arg (1-29999 asks the client to
//   wait that many ms before its next send), no body.
// - Pushes: records for an account wait while it is offline. Online, they go
//   out as frames of type 65 (kind config.push_kind) holding at most
//   config.push_max_payload bytes of records; the argument counts the
//   account's pushed frames from 1. Each record: 01, the sender (tags 5 and 4
//   by config.sender_form), the sender's items as they came (without 4, 5, 14),
//   22 = recipient uid, 16 = age in seconds and 43 = the rest in ms since the
//   service took it. A frame stays unacknowledged until the account returns
//   an argument at least as large (in a batch or keepalive header, or login
//   request tag 5); unacknowledged frames are sent again, unchanged, after
//   the account's next login.
// - Keepalive (kind 14): answered with kind 14, type 0, argument 0. Report
//   (kind 15): recorded and answered with kind 15.
// - Location PDUs: every received record that is a system message (flag
//   0x400) of type 63 has its data decoded as a location PDU and recorded
//   (TsLocation), whoever it is addressed to; it is routed like any record.
//   test_service_push_location sends one to an account, from a peer or from
//   the system uid (config.system_uid, address config.system_address).
// - Status records (off unless config.delivery_status is set): once a
//   recipient acknowledges the push frame that carried a routed message, the
//   message's sender is sent one status record with status 2 (delivered) for
//   that recipient; a group message gets one per member, each after that
//   member's acknowledgement. test_service_send_status sends one on request
//   (status 3, read, and any other). A status record names the reporting
//   member as its sender (tags 5 and 4 by config.sender_form) and carries
//   3 = the message id as its sender wrote it, 11 = type and 10 = channel
//   (when non-zero), 6 = group id (group messages), 12 = status, 22 = the
//   message's sender, then the age (16, 43) of the report. It goes to the
//   sender's account like any pushed record: queued while it is offline, kept
//   until acknowledged with config.keep_unacked. Messages reported on are the
//   routed records with an id (tag 3) that are no system messages (flag
//   0x400) and carry no status item (12).
// - Sync requests: a client asks for older messages with a control record, a
//   system message (flag 0x400) on channel 130 (tag 10) whose type (tag 11)
//   is the request code: 25 for one conversation (addressed to the peer, tag
//   4 or 5, or to its group, tag 6), 26 for the summary of all conversations
//   (addressed to "1"). It carries 29 = the request id (the read session's
//   id), 30 = the number of rows asked, 13 and 28 = id and time in s of the
//   oldest message the client holds, and a one-byte body. Such a record is
//   recorded (TsSyncRequest) and consumed: never routed. The rows scripted
//   for the account (test_service_script_sync; the oldest script first, each
//   used once) answer it as ordinary pushed records, in the given order, each
//   naming its sender like a routed record (config.sender_form) and carrying
//   29 = the request id (unless the row sets its own) with 30 = the row's
//   sync_left; the last row gets flag 0x800000 (last of the answer). A last
//   row with sync_left 0 tells the client that nothing older remains (so does
//   flag 0x4000000, which the script may set). Without a script the request
//   is recorded and left unanswered.
// - Profile requests: a control record (flag 0x400, channel 130) addressed
//   to the service (tag 5 = the system uid, or the address "1") whose type is
//   31, 32, 39, 40, 41, 42, 44 or 45 carries one profile in its data (tag 7):
//   items between a start item (tag 1, one zero byte) and an end item (tag 2,
//   one zero byte), the list items (tag 6, addresses) first; its argument
//   (tag 15) counts the list items. Such a record is decoded, recorded
//   (TsProfileRequest) and consumed: never routed. With config.answer_groups
//   (on by default) the service keeps its groups (test_service_add_group, and
//   those made by code 40) and answers as the system sender (tags 5 and 4 =
//   config.system_uid and config.system_address) with control records whose
//   argument (tag 15) is the number of list items and whose data is a
//   profile. Profile tags: 7 group id, 14 the request's reference (echoed),
//   15 list flags, 17 the request's tag 17 (echoed when set), 8 the group's
//   name, 80 its byte string, 65 group flags (in requests and group lists).
//   - 42 (members of group 7): code 41 to the asker with every member's
//     address, list flags 0x18 (the whole list: it replaces what the client
//     holds). An unknown group, or one the asker is not in: code 41 with the
//     asker's address alone and list flag 0x4 (removed).
//   - 45 (groups; group 7 alone when set): code 45 with one profile per group
//     the asker is in (7, 14 and the group's fields as the requests gave
//     them), one after the other; none: the data " ".
//   - 40: group 0 or an unknown group is made (group 0 takes a new id from
//     0x100000 up) with the asker as its only member: code 41, the whole list,
//     to the asker. A member's 40 with group flag bit 31 (tag 65) leaves the
//     group: code 41 with the asker's address and list flag 0x4 to the asker
//     and every member left. Any other 40 of a member, and every 44 of a
//     member, stores the fields and sends every member code 43 (a notice:
//     7, 14, 15 = 0, 8).
//   - 41: a member adds the listed addresses of known accounts (removes them
//     when bit 31 of tag 68 is set); every member before and after gets code
//     41 with the changed addresses (list flags 0: added, 0x4: removed).
//   - 32 and 39 are recorded only; 31 is the contact-sync request below.
//   Requests of non-members change nothing. test_service_push_control sends
//   any control record (e.g. a scripted 41 or 43) to an account, from the
//   system sender or from any uid and address.
// - Linked devices: an account may be used on further devices, each a
//   registered account of its own (its own token, uid and address) linked to
//   it with test_service_link_device. A device's login response carries tags
//   40 and 41 (the account's uid and address) and server flag 0x4000 (the
//   client keeps the linked account), so both devices are online at once. What
//   a device sends reaches others as sent by the account (its uid and
//   address); what is sent to the account (uid, address or one of its groups)
//   reaches the account and each of its devices (tag 22 = the account's uid).
//   Every record of a batch from any device of such an account (the account
//   itself included), except history sync requests (codes 25 and 26), is
//   copied to the account's other devices: one control record of code 14 per
//   batch from the system sender, whose data is the copied records as the
//   device wrote them (each opened by its start item; tags 5 and 4 name the
//   peer) and whose age is the time the service took the batch.
// - Contact sync: the service keeps a contact list per account (shared by its
//   devices): address, uid (when an account has that address), sync flags
//   (profile tag 16 | tag 13 << 16) and a change number from 1 up. A
//   contact-sync request (code 31, a profile request as above; arg = its
//   rows) stores its listed addresses with its flags, each taking the next
//   change number, and is answered with code 32 from the system sender (arg =
//   the number of profiles): one profile per contact whose change number is
//   above the request's position A (tag 17), in change order (5 uid when
//   known, 6 address, 16 flags & 0xFFFF, 13 flags >> 16), then a positions
//   entry (15 = 0x40, 17 = the list's last change number, 19 = the request's
//   tag 19 when set). A request with nothing to answer (no rows and no newer
//   change) gets the one-byte data " ". A positions-only request (tag 15 bit
//   0x1000) gets the account's groups above its tag 17 (7 group id and the
//   group's fields), or " ". test_service_script_contact_reply replaces the
//   next answer with given data (the request still stores its rows). Notices
//   (25), flag lists (37) and copies (14) from any sender are sent with
//   test_service_push_control (ts_records_body builds a code-14 body).
// - Presence: a presence subscription is a profile request of code 39 (as
//   above: its list items name the addresses; profile tags 7 group id, 15
//   flags: 0 new, 1 refresh, 8 cancel; 58 duration in s; 59 and 60). It is
//   recorded (TsPresenceSub) and consumed. With config.answer_presence (on by
//   default) every subscription but a cancellation (flag 0x8, or duration 0)
//   is answered: for each listed address of a registered account, in list
//   order, one control record of code 38 from the system sender (tags 5 and
//   4 = config.system_uid and config.system_address) whose argument (tag 15)
//   is online duration << 32 | seconds since last seen, whose data is the
//   address (no zero) and whose age is the time it was queued. Seconds since
//   last seen: 0 while the account is logged in; else the whole seconds
//   since its last connection ended, at least 1; TS_PRESENCE_UNKNOWN when it
//   was not online since the service started. Online duration: the
//   subscription's (tag 58). test_service_set_presence fixes both values for
//   an account. Listed addresses that name no account get no record.
//   test_service_push_presence sends a code 38 at any time, from the system
//   sender or from any uid and address (a peer, to see it ignored).
// - Nearby search: a location PDU of type 3 (TS_PDU_NEARBY) in a record
//   addressed to the service (the system uid, or "1") is a search when it
//   decodes whole (up to its end item): recorded (TsNearbySearch, next to its
//   TsLocation) and consumed. With
//   config.answer_nearby (on by default) it is answered at once; else it is
//   held until test_service_answer_nearby. The answer is a location PDU of
//   type 3 to the asking connection's account, as the system sender (tags 5
//   and 4; a system message of type 63 on channel 0, expiry -1, 22 = the
//   recipient): 4 = the
//   search's query id, 5 = its search id, 51 (answer) = 1 and 54 = the
//   results: one profile for each result set by test_service_set_nearby
//   (in that order) whose group id, or uid when it has none, is not among
//   the search's ids already received (53). A result profile holds 4
//   profile time, 5 uid, 7 group id, 15 entry flags, 16 sync flags, 8 name,
//   6 the address, the result's further items, then 22 = its stored location
//   (a location PDU), each when set. No result: no tag 54.
// - Injected delivery failures (test_service_fail_delivery): the next records
//   of a sender to a recipient are not routed to it; the sender is sent, for
//   each, a status record of the form above with status 132
//   (TS_MSG_STATUS_FAILED), whatever config.delivery_status says.
//
// Choices where the protocol leaves the service free (what a real service
// would do):
// - Login answers always have kind 1 (the client's status handler takes the
//   hold-off of types 128-159 from kind-1 frames only). Frames the service
//   starts itself (79 on a takeover) have kind 0.
// - A challenge's argument is random and never 0; its flags item (8) always
//   comes before its bytes (10). A digest over a login cookie the service does
//   not know (or no longer knows) gets a challenge, not a refusal. Each login
//   gives a new 16-byte login cookie (response tag 10).
// - Push frames carry kind 2, as batches do in both directions; a client tells
//   them from acknowledgements by their type (bit 6 set). Their payload is the
//   records alone: no sequence item, no end item.
// - Acknowledgements: kind 2, type 0, no body. A batch's acknowledgement goes
//   out before what the batch gives its own sender (sync answers, failure
//   status records).
// - Texts: the own address (SessionConfig 32) and a redirect's host (7) carry
//   their terminating zero; addresses in records (4), the linked address (41)
//   and log texts (51) do not.
// - A batch that arrives before the login is ignored; one whose payload does
//   not start with tag 17 gets the connection closed.
// - A push frame that is not kept for redelivery (config.keep_unacked off)
//   and whose connection ends before it was acknowledged is lost: its
//   messages are never reported delivered (an acknowledgement named in the
//   next login request, tag 5, still counts).
//
// Threads: one accept thread and one thread per connection (poll on the
// socket and a wake descriptor). Every function here may be called from any
// thread, also from a hook; hooks and predicates run without the service's
// lock held, except test_service_wait's predicate, which runs under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/test_location_pdu.h"
#include "support/test_token.h"

// ---- Frame vocabulary ----------------------------------------------------

enum : uint8_t {
  TS_KIND_LOGIN = 1,
  TS_KIND_BATCH = 2,
  TS_KIND_KEEPALIVE = 14,
  TS_KIND_REPORT = 15,
};

enum : uint8_t {
  TS_LOGIN_OK = 0,
  TS_LOGIN_CHALLENGE = 5,
  TS_TYPE_PUSH = 65,           // batch of messages for the client
  TS_TYPE_HOLD = 73,           // argument: ms to wait before sending (0: 1000)
  TS_TYPE_KEEPALIVE_NOW = 74,  // send a keepalive now
  TS_TYPE_CLOSE = 75,          // argument bit 0: forget the saved login state
  TS_TYPE_ELSEWHERE = 79,      // signed in on another device
  TS_STATUS_LATER = 129,       // come back later; argument: seconds
  TS_STATUS_HELD = 134,        // held back; argument: seconds
  TS_STATUS_ONPREM_DOWN = 137,
  TS_STATUS_REFUSED = 139,
  TS_STATUS_RATE = 140,
  TS_STATUS_REDIRECT = 145,
  TS_STATUS_DENIED = 147,
  TS_STATUS_AUTH_FAIL = 0xC0,  // 0xC0-0xFF: authentication failure
};

enum : uint32_t {
  TS_LOGIN_FIRST_ARG = 0x5530aa00,  // argument of the first login request
  TS_HEADER_SIZE = 8,
  TS_MAX_BODY = 0xFFFFF,
};

// ---- TLV items -------------------------------------------------------------

struct TsItem {
  uint16_t tag;
  std::vector<uint8_t> value;
};
typedef std::vector<TsItem> TsItems;

// Integer item, trailing zero bytes dropped (at least one byte stays).
void ts_items_add_uint(TsItems* items, uint16_t tag, uint64_t value);
void ts_items_add_bytes(TsItems* items, uint16_t tag, const void* data, size_t len);
// A text item, with its terminating zero when with_nul is set.
void ts_items_add_text(TsItems* items, uint16_t tag, const char* text, int with_nul);
// The nth item (0 = first) of that tag, or none.
const TsItem* ts_items_find(const TsItems& items, uint16_t tag, int nth = 0);
int ts_items_count(const TsItems& items, uint16_t tag);
// The nth item of that tag as an unsigned little-endian integer: 0 and *out
// when it is present and at most 8 bytes long, else -1 (*out 0).
int ts_items_uint(const TsItems& items, uint16_t tag, uint64_t* out, int nth = 0);
// The item's value as text (no zero added, a trailing zero dropped); "" when
// absent.
std::string ts_items_text(const TsItems& items, uint16_t tag, int nth = 0);
// Appends the items in the shortest TLV forms.
void ts_items_encode(const TsItems& items, std::vector<uint8_t>* out);
// Every item of the bytes; -1 when an item is cut short (items before it are
// kept).
int ts_items_decode(const uint8_t* data, size_t len, TsItems* out);
// Appends one frame: header (20-bit body length) and body.
void ts_frame_encode(uint8_t kind, uint8_t type, uint32_t arg, const void* body, size_t len, std::vector<uint8_t>* out);

// ---- Message records --------------------------------------------------------

// Statuses (tag 12) of the status records that the service sends. A status
// with bit 0x80 is a failure; 132 is the one for a message that could not be
// delivered (131 and 145 are the permanent refusals).
enum : uint16_t {
  TS_MSG_STATUS_DELIVERED = 2,
  TS_MSG_STATUS_READ = 3,
  TS_MSG_STATUS_FAILED = 132,
};

// Control records (system messages on the control channel) that the service
// answers itself.
enum : uint16_t {
  TS_CONTROL_CHANNEL = 130,   // tag 10 of a control record
  TS_CODE_SYNC = 25,          // type: older messages of one conversation
  TS_CODE_SYNC_SUMMARY = 26,  // type: the summary of all conversations
  // Profile requests and what the service answers with.
  TS_CODE_CONTACT_NOTICE = 25,  // service to client: contact-sync state notice
  TS_CODE_LINKED_COPY = 14,     // service to client: what another device of the account sent
  TS_CODE_CONTACT_SYNC = 31,    // contact-sync request
  TS_CODE_CONTACT_REPLY = 32,   // client: own profile changed; service: contact-sync reply
  TS_CODE_FLAG_LIST = 37,       // service to client: sync flags of many contacts
  TS_CODE_PRESENCE_INFO = 38,   // service to client: last-seen information about an address
  TS_CODE_PRESENCE = 39,        // presence subscription
  TS_CODE_GROUP = 40,           // create, change or leave a group
  TS_CODE_MEMBERS = 41,         // client: change members; service: member list
  TS_CODE_GROUP_MEMBERS = 42,   // ask for the members
  TS_CODE_GROUP_NOTICE = 43,    // service to client: membership notice
  TS_CODE_GROUP_UPDATE = 44,    // change a group's settings
  TS_CODE_GROUPS = 45,          // ask for the groups; service: the group list
};
// Flags (tag 15) of a member list.
enum : uint32_t {
  TS_LIST_REMOVED = 0x4,         // the listed addresses left the group
  TS_LIST_WHOLE = 0x18,          // the whole list: replaces the stored one
  TS_GROUP_LEAVE = 0x80000000,   // group flag (tag 65) of a code-40 request: leave
  TS_GROUP_FIRST_ID = 0x100000,  // ids of groups that code 40 makes
};
// Contact-sync profile flags (tag 15).
enum : uint32_t {
  TS_SYNC_MORE = 0x8,               // positions entry: more is waiting
  TS_SYNC_POSITIONS = 0x40,         // the entry is a positions entry
  TS_SYNC_SKIP = 0x200,             // the client skips the entry
  TS_SYNC_POSITIONS_ONLY = 0x1000,  // request: positions only (groups)
  TS_SERVER_LINKED = 0x4000,        // server flag of a linked device's login: keep the linked account
};
// Presence subscription flags (profile tag 15 of code 39) and the last-seen
// value of code 38.
enum : uint32_t {
  TS_PRESENCE_REFRESH = 0x1,         // renews a running subscription
  TS_PRESENCE_CANCEL = 0x8,          // ends the subscription (duration 0)
  TS_PRESENCE_UNKNOWN = 0xFFFFFFFF,  // seconds since last seen: never seen
};
enum : uint64_t {
  TS_MSG_FLAG_SYNC_LAST = 0x800000,   // last row of a sync answer
  TS_MSG_FLAG_SYNC_DONE = 0x4000000,  // nothing older remains
};

// How a pushed record names its sender.
enum TsSenderForm {
  TS_SENDER_UID_ADDRESS,  // tags 5 and 4 in every record
  TS_SENDER_UID,          // tag 5 only
  TS_SENDER_ADDRESS,      // tag 4 only
  TS_SENDER_NONE,         // neither: the client keeps the previous sender
  TS_SENDER_FIRST_FULL,   // 5 and 4 in the first record of a frame and when
                          // the sender changes, nothing in the records after
};

// One message record. For a pushed record: uid/address are the sender's; a
// client's record decodes into the same fields (uid/address/groupid name the
// recipient). Integer fields are written when non-zero, except expiry, which
// is always written, and status, written when not negative.
struct TsMessage {
  uint32_t uid = 0;                                   // tag 5
  std::string address;                                // tag 4, without a zero
  uint64_t id = 0;                                    // tag 3
  uint16_t type = 0;                                  // tag 11
  uint64_t flags = 0;                                 // tag 9
  uint16_t channel = 0;                               // tag 10
  uint32_t groupid = 0;                               // tag 6
  uint16_t member_count = 0;                          // tag 14
  int32_t expiry = 0;                                 // tag 8
  uint32_t age_sent = 0, age_recv = 0, age_read = 0;  // tags 25, 26, 27
  uint64_t tid = 0;                                   // tag 40
  uint64_t userdata = 0;                              // tag 41
  uint32_t sensitivity = 0;                           // tag 42
  uint64_t refid = 0;                                 // tag 13
  uint32_t version = 0;                               // tag 50
  uint64_t ackid = 0;                                 // tag 15
  uint64_t syncid = 0;                                // tag 29
  uint16_t sync_left = 0;                             // tag 30
  uint64_t syncref = 0;                               // tag 28
  int status = -1;                                    // tag 12 (-1: none)
  uint64_t age_s = 0;                                 // tag 16
  uint64_t age_ms = 0;                                // tag 43
  uint32_t activity = 0;                              // tag 20
  uint32_t aux_uid = 0;                               // tag 21
  uint32_t to_uid = 0;                                // tag 22
  uint32_t profile_time = 0;                          // tag 23
  std::vector<uint8_t> e2e;                           // tag 18 (written when not empty)
  std::vector<uint8_t> data;                          // tag 7 (written when not empty)
  TsItems extra;                                      // written after everything else, as given
};

// Appends one record: the empty type-1 item, then the fields (sender tags 5
// and 4 only when with_sender is set).
void ts_message_encode(const TsMessage* m, int with_sender, std::vector<uint8_t>* out);
// Fields of a record's items (a numeric item longer than its field leaves 0).
void ts_message_from_items(const TsItems& items, TsMessage* out);

// ---- Profiles -----------------------------------------------------------------

// One profile: its list items (tag 6, addresses) and its other items.
struct TsProfile {
  std::vector<std::string> list;  // tag 6 items, in order
  TsItems fields;                 // every other item, in order (no start or end item)
};
// Appends the profile: start item (tag 1, one zero byte), the list items,
// the fields, end item (tag 2, one zero byte).
void ts_profile_encode(const TsProfile& profile, std::vector<uint8_t>* out);
// The profiles of bytes written one after the other. -1 when the bytes end
// inside a profile or an item is cut short (the whole profiles before it are
// kept); 0 otherwise.
int ts_profiles_decode(const uint8_t* data, size_t len, std::vector<TsProfile>* out);

// ---- Redirect bodies --------------------------------------------------------

struct TsRedirect {
  uint32_t validity_s = 0;             // tag 3
  std::vector<uint8_t> onprem_cookie;  // tag 4
  uint32_t wait_s = 0;                 // tag 5
  std::vector<uint8_t> login_cookie;   // tag 6
  std::string host;                    // tag 7, written with its terminating zero
  uint16_t max_failures = 0;           // tag 9
  int mode = -1;                       // tag 10 (-1: not written, the client takes 10)
  std::vector<uint16_t> ports;         // tag 11, one item per port
  uint32_t per_failure_s = 0;          // tag 12
  uint32_t echo_value = 0;             // tag 13
  uint32_t ipv4 = 0;                   // tag 14, network byte order
};
// The redirect body: every field that is set, in tag order.
void ts_redirect_body(const TsRedirect* r, std::vector<uint8_t>* out);

// ---- Configuration ------------------------------------------------------------

enum TsAckMode {
  TS_ACK_NOW,       // acknowledge each batch at once
  TS_ACK_WITHHOLD,  // keep acknowledgements until test_service_release_acks
  TS_ACK_DROP,      // never acknowledge
};

struct TestServiceConfig {
  int tls = 1;                          // 0: plain TCP
  uint16_t listen_port = 0;             // 0: a free port of 127.0.0.1
  std::string cert_host = "127.0.0.1";  // name or address in the certificate
  int record = 1;                       // keep frames, logins and records for test_service_* views
  // Users made by test_service_add_user.
  uint32_t aid = 77;
  std::string app_id = "com.kestro.test";
  int encrypted_tokens = 0;  // mint the encrypted token variant
  // Mint tokens made without an application id (token flag 0x4, no binding):
  // their holders run as the default application id "com.kestro.default",
  // which their logins' digests then carry; app_id is not used.
  int tokens_without_app_id = 0;

  // Login response.
  uint32_t server_flags = 0;          // tag 8
  uint32_t ttl_s = 86400;             // tag 11
  int64_t server_time_offset_us = 0;  // tag 9 = wall clock + offset
  uint32_t login_response_id = 0;     // tag 3 (when non-zero)
  uint16_t extra_timeout_s = 0;       // tag 23 (when non-zero)
  uint32_t notice = 0;                // tag 39 (when non-zero)
  uint32_t linked_uid = 0;            // tag 40 (when non-zero; a linked device gets its account's)
  std::string linked_address;         // tag 41 (when not empty; no zero; likewise)
  std::string log_text;               // tag 51 (when not empty)
  int send_login_cookie = 1;          // tag 10
  TsItems response_extra;             // appended to the response as given

  // SessionConfig block (tag 48); a negative value leaves its tag out.
  int send_session_config = 1;
  int send_own_address = 1;       // tag 32
  uint32_t system_uid = 1;        // tag 4
  int64_t keepalive_s = -1;       // tag 6
  int64_t socket_idle_s = -1;     // tag 7
  int64_t send_delay_units = -1;  // tag 10, units of 20 ms
  int64_t batch_max = -1;         // tag 11
  int64_t default_expiry_s = -1;  // tag 12
  TsItems session_extra;
  // FeatureConfig block (tag 49), sent when not empty.
  TsItems feature_items;

  // Challenge.
  uint16_t challenge_flags = 0;  // tag 8 (bit 0 asks for the on-premise cookie)
  uint32_t challenge_len = 16;   // bytes of tag 10 (0: no tag 10)
  // Reply to a login that fails authentication.
  uint8_t auth_fail_type = TS_STATUS_AUTH_FAIL;
  uint32_t auth_fail_arg = 0;

  // Batches and pushes.
  TsAckMode ack_mode = TS_ACK_NOW;
  uint32_t ack_arg = 0;
  uint8_t ack_type = 0;
  TsSenderForm sender_form = TS_SENDER_UID_ADDRESS;
  uint8_t push_kind = TS_KIND_BATCH;
  uint32_t push_max_payload = 32000;
  int keep_unacked = 1;              // keep pushed frames until acknowledged
  int delivery_status = 0;           // status 2 to a message's sender on its recipient's acknowledgement
  std::string system_address = "1";  // sender address of what the system uid pushes
  int answer_keepalive = 1;          // 0: keepalives go unanswered
  int answer_report = 1;
  int answer_groups = 1;    // answer the group requests (40-45); 0: record them only
  int answer_presence = 1;  // answer presence subscriptions (39) with code 38; 0: record them only
  int answer_nearby = 1;    // answer nearby searches at once; 0: hold them until test_service_answer_nearby
};

// ---- What the service saw ----------------------------------------------------------

struct TsFrame {  // a frame received from a client
  int conn;       // connection number, from 1
  uint32_t uid;   // the connection's account (0 before its login)
  uint8_t kind;
  uint8_t type;
  uint32_t arg;
  std::vector<uint8_t> body;
};

struct TsLogin {  // one login request and the service's answer
  int conn;
  uint32_t uid;  // 0 when the account is unknown
  int attempt;   // 0 first request of an exchange, 1 answer to a challenge
  uint32_t arg;
  TsItems items;
  int reply;            // type sent back, -1 none (silence, close)
  std::string verdict;  // why: "ok", "challenge", "bad digest", "scripted", ...
};

struct TsRecord {  // a record of a client's batch
  int conn;
  uint32_t from_uid;
  uint16_t seq;  // the batch's sequence (tag 17)
  TsMessage msg;
  TsItems items;
};

struct TsLocation {  // a location PDU in a client's record
  int conn;
  uint32_t from_uid;         // the sending account
  std::string from_address;  // its address
  TsMessage msg;             // the carrying record: recipient (uid, address, groupid), id, flags ...
  int result;                // ts_pdu_decode's result (TS_PDU_END when whole)
  TsPdu pdu;
  // Degrees of the packed positions (0 when the packed value is 0).
  double lat, lon, point_lat, point_lon;
};

struct TsSyncRequest {  // a sync request (a control record of code 25 or 26)
  int conn;
  uint32_t from_uid;    // the asking account
  uint16_t code;        // TS_CODE_SYNC or TS_CODE_SYNC_SUMMARY
  std::string address;  // tag 4; without one, the address of the account tag 5 names ("" when none)
  uint32_t groupid;     // tag 6
  uint64_t syncid;      // tag 29: the request id
  uint16_t count;       // tag 30: rows asked
  TsMessage msg;        // the whole record
};

struct TsProfileRequest {  // a profile request (a control record to the service, codes 31-45)
  int conn;
  uint32_t from_uid;    // the asking account
  std::string address;  // its address
  uint16_t code;        // TS_CODE_*
  uint64_t arg;         // tag 15 of the record: the list count
  uint32_t groupid;     // profile tag 7
  uint64_t ref;         // profile tag 14
  int decoded;          // 0: the data is one whole profile; -1 not
  TsProfile profile;    // its list and fields
  TsMessage msg;        // the whole record
};

struct TsPresenceSub {  // a presence subscription (a profile request of code 39)
  int conn;
  uint32_t from_uid;                   // the subscribing account
  std::string from_address;            // its address
  std::vector<std::string> addresses;  // the list items, in order
  std::vector<uint32_t> uids;          // the account of each address (0: none)
  uint32_t groupid;                    // profile tag 7
  uint32_t flags;                      // tag 15: 0 new, TS_PRESENCE_REFRESH, TS_PRESENCE_CANCEL
  uint32_t duration_s;                 // tag 58
  uint16_t value59;                    // tag 59
  uint32_t value60;                    // tag 60
  uint64_t arg;                        // tag 15 of the record: the list count
  uint64_t received_ms;                // wall-clock ms when the service took it
  uint32_t answered;                   // code-38 records sent for it
};

struct TsNearbySearch {  // a nearby search (a location PDU of type 3 to the service)
  uint32_t number;       // from 1, in the order the searches came
  int conn;
  uint32_t from_uid;     // the searching account
  TsPdu pdu;             // the search as decoded
  uint64_t received_ms;  // wall-clock ms when the service took it
  int answered;          // 1 once the results were queued; 0 held
  uint32_t results;      // profiles in the answer
};

struct TsStats {
  uint64_t connections, handshakes, tls_failures;
  uint64_t logins_ok, logins_refused, challenges;
  uint64_t batches, duplicate_batches, records, routed, undeliverable, server_messages;
  uint64_t acks_sent, acks_withheld;
  uint64_t push_frames, push_records, client_acks;
  uint64_t keepalives, reports;
  uint64_t location_pdus;
  uint64_t status_records;     // status records queued for senders
  uint64_t sync_requests;      // sync requests received
  uint64_t failed_deliveries;  // failure status records queued (one per recipient not reached)
  uint64_t profile_requests;   // profile requests received
  uint64_t control_sent;       // control records the service queued (answers and pushes)
  uint64_t linked_copies;      // code-14 records queued for other devices
  uint64_t contact_syncs;      // contact-sync requests answered
  uint64_t presence_subs;      // presence subscriptions received
  uint64_t presence_sent;      // code-38 records queued (answers and pushes)
  uint64_t nearby_searches;    // nearby searches received
  uint64_t nearby_answers;     // nearby answers queued
};

struct TsState {
  std::vector<TsFrame> frames;
  std::vector<TsLogin> logins;
  std::vector<TsRecord> records;
  std::vector<std::string> reports;
  std::vector<TsLocation> locations;
  std::vector<TsSyncRequest> sync_requests;
  std::vector<TsProfileRequest> profile_requests;
  std::vector<TsPresenceSub> presence_subs;
  std::vector<TsNearbySearch> nearby_searches;
  std::set<uint32_t> online;  // uids logged in now
  TsStats stats;
};

// ---- Scripts and hooks ---------------------------------------------------------

enum TsLoginKind {
  TS_LOGIN_DEFAULT,          // the default handling above
  TS_LOGIN_ACCEPT,           // log in without checking the digest
  TS_LOGIN_CHALLENGE_STEP,   // answer with a (new) challenge
  TS_LOGIN_REDIRECT,         // type 145 with body (may be empty) and arg
  TS_LOGIN_RESULT,           // type code with arg and body
  TS_LOGIN_SILENCE,          // no answer; the connection stays open
  TS_LOGIN_CLOSE,            // close the connection, no answer
  TS_LOGIN_CLOSE_MID_FRAME,  // the default answer's first cut bytes, then close
  TS_LOGIN_STALL,            // the default answer's first cut bytes, then nothing
  TS_LOGIN_HOLD,             // the default answer after delay_ms
};

struct TsLoginAction {
  TsLoginKind kind = TS_LOGIN_DEFAULT;
  uint32_t uid = 0;  // 0: taken by the next login request of any account
  uint8_t code = 0;
  uint32_t arg = 0;
  std::vector<uint8_t> body;
  uint32_t delay_ms = 0;
  uint32_t cut = 0;
};

// Connection handed to hooks; valid while the hook runs.
struct TsConn;
int ts_conn_id(const TsConn* conn);
uint32_t ts_conn_uid(const TsConn* conn);
void ts_conn_send(TsConn* conn, uint8_t kind, uint8_t type, uint32_t arg, const void* body, size_t len);
void ts_conn_send_bytes(TsConn* conn, const void* bytes, size_t len);
// Closes after what was queued has been written.
void ts_conn_close(TsConn* conn);

// Runs on the connection's thread for every frame received, after it was
// recorded. 1: handled (the default handling is skipped), 0: go on.
typedef std::function<int(TsConn* conn, const TsFrame& frame)> TsFrameHook;

// Sees each record of a client's batch before the service routes or answers
// it (also server messages and records to unknown recipients); the service
// records it either way. Runs on the connection's thread with the service's
// lock held: it must not call the service. 1: consumed (neither routed nor
// answered), 0: handled as usual.
typedef std::function<int(const TsRecord& record)> TsRecordHook;

// ---- The service ----------------------------------------------------------------

struct TestServiceImpl;
struct TestService {
  TestServiceImpl* impl = nullptr;
  uint16_t port = 0;
  int tls = 0;
  char ca_path[320] = {0};  // the CA file the client trusts (TLS only)
};

// Listens on 127.0.0.1 (a free port) and serves until stopped. 0, or -1.
int test_service_start(TestService* ts, const TestServiceConfig* config);
// Closes every connection, joins every thread, removes the certificates.
void test_service_stop(TestService* ts);
// Changes the configuration while running (under the service's lock).
void test_service_configure(TestService* ts, const std::function<void(TestServiceConfig*)>& change);

// Accounts. add_account registers given values; add_user mints a token for
// the configured account id and application id, with a new token id, and
// registers it. 0, or -1 (uid, address or token id already known).
struct TsAccount {
  uint32_t uid = 0;
  std::string address;
  uint32_t aid = 0;
  uint64_t tid = 0;
  std::vector<uint8_t> cookie;
  std::string app_id;
};
int test_service_add_account(TestService* ts, const TsAccount* account);
int test_service_add_user(TestService* ts, uint32_t uid, const char* address, TestToken* token);
int test_service_add_group(TestService* ts, uint32_t groupid, const std::vector<uint32_t>& members);

void test_service_script_login(TestService* ts, const TsLoginAction& action);
void test_service_set_hook(TestService* ts, TsFrameHook hook);
// One record hook at a time; NULL removes it. Once this returns, the old hook
// runs no more.
void test_service_set_record_hook(TestService* ts, TsRecordHook hook);
// Sends the withheld acknowledgements; their number.
int test_service_release_acks(TestService* ts);

// Pushes records to an account (queued while it is offline). form gives how
// each names its sender (the record's uid and address). 0, or -1 for an
// unknown account.
int test_service_push(TestService* ts, uint32_t to_uid, const std::vector<TsMessage>& records, TsSenderForm form);
// As test_service_push; *arg (when given) is set to the push number of the
// last frame the records went out in, 0 when they wait for the account to
// come online.
int test_service_push_numbered(TestService* ts, uint32_t to_uid, const std::vector<TsMessage>& records,
                               TsSenderForm form, uint32_t* arg);
// A client's batch that a frame hook takes in the service's place (body: the
// frame's body): its sequence is noted as the service notes the batches it
// routes, so that the next login names it and a batch sent again after a
// reconnection is known. 1 when the batch repeats the last one (the hook
// acknowledges it and routes nothing), 0, or -1 (unknown account, no
// sequence).
int test_service_note_batch(TestService* ts, uint32_t uid, const std::vector<uint8_t>& body);
// One type-65 frame with this payload as it is (kind config.push_kind); arg 0
// takes the account's next push number. Not kept for redelivery. 0, or -1 when
// the account is not online.
int test_service_push_raw(TestService* ts, uint32_t to_uid, const std::vector<uint8_t>& payload, uint32_t arg);
// Replaces the body (tag 7) of the record with id (tag 3) in the account's
// pushed frames that wait for their acknowledgement: they go out again so
// after its next login, as a service that sends a batch again with another
// body for the same id. Each frame is taken apart into its items and built
// again. The records changed, or -1 for an unknown account.
int test_service_rewrite_unacked(TestService* ts, uint32_t uid, uint64_t id, const std::vector<uint8_t>& data);
// Any frame, or any bytes, to an account's connection (online only); with
// close_after the connection closes once they are written. 0, or -1.
int test_service_send_frame(TestService* ts, uint32_t uid, uint8_t kind, uint8_t type, uint32_t arg,
                            const std::vector<uint8_t>& body);
int test_service_send_bytes(TestService* ts, uint32_t uid, const std::vector<uint8_t>& bytes, int close_after);
// A location PDU to an account, as a system message (flag 0x400) of type 63
// on channel 0. The carrying record is msg with its type, flags and data set
// here: msg.uid and msg.address name the sender (a peer: any uid and address,
// also ones the service does not know), msg.groupid a group, msg.age_s and
// msg.age_ms the message time (both 0: the time the service took it), and an
// expiry of 0 becomes -1. The PDU's own uid, address and group id are set in
// pdu, apart from the sender's.
struct TsLocationPush {
  uint32_t to_uid = 0;
  // The service speaks: a sender uid of 0 takes config.system_uid, an empty
  // address config.system_address.
  int from_system = 0;
  TsMessage msg;
  TsPdu pdu;
  TsPduDamage damage;  // spoils the encoded PDU
  int raw = 0;         // 1: send raw_data as it is instead of pdu
  std::vector<uint8_t> raw_data;
};
// Queued like test_service_push (sent at once when the account is online).
// 0, or -1 for an unknown account.
int test_service_push_location(TestService* ts, const TsLocationPush* push);

// A status record (status: TS_MSG_STATUS_READ, or any other) for the message
// that sender_uid sent with this id (tag 3 as it wrote it), naming reader_uid
// as the member that reports it; queued for the sender like any push. The
// service remembers routed messages while config.record or
// config.delivery_status is set. 0, or -1 when it routed no such message to
// reader_uid.
int test_service_send_status(TestService* ts, uint32_t sender_uid, uint64_t id, uint32_t reader_uid, uint16_t status);

// Rows the service answers the account's next sync request with (scripts
// queue up; each answers one request). Rows as for test_service_push: uid
// and address name the sender; ages of 0 take the time the request came.
void test_service_script_sync(TestService* ts, uint32_t uid, const std::vector<TsMessage>& rows);
// The sync requests received (recorded with config.record).
std::vector<TsSyncRequest> test_service_sync_requests(TestService* ts);

// The profile requests received (recorded with config.record).
std::vector<TsProfileRequest> test_service_profile_requests(TestService* ts);
// Members (uids) of a group, in order; empty for an unknown group.
std::vector<uint32_t> test_service_group_members(TestService* ts, uint32_t groupid);
// A control record to an account: a system message (flag 0x400) on channel
// 130 whose type is code, argument (tag 15) arg and data body (" " when
// empty). msg gives the other fields (id, refid, ages: 0 takes the time it
// was queued; type, channel, ackid and data are set here, flag 0x400 added,
// expiry 0 becomes 62208000, to_uid 0 the recipient); msg.uid and
// msg.address name the sender: 0 and "" are config.system_uid and
// config.system_address, anything else speaks as that uid and address (also
// ones the service does not know). Queued like test_service_push: 0, or -1
// for an unknown account.
struct TsControlPush {
  uint32_t to_uid = 0;
  uint16_t code = 0;
  uint64_t arg = 0;
  std::vector<uint8_t> body;
  TsMessage msg;
};
int test_service_push_control(TestService* ts, const TsControlPush* push);
// The data of a profile list: the profiles one after the other.
std::vector<uint8_t> ts_profiles_body(const std::vector<TsProfile>& profiles);

// Makes device_uid (a registered account) a further device of account_uid.
// 0, or -1 (an unknown uid, the same uid, a device already linked, or an
// account that is itself a device).
int test_service_link_device(TestService* ts, uint32_t device_uid, uint32_t account_uid);

// One contact of an account's contact list.
struct TsContact {
  std::string address;
  uint32_t uid;     // the account with that address (0 none)
  uint32_t flags;   // sync flags: profile tag 16 | tag 13 << 16
  uint64_t change;  // change number, from 1
};
// The account's contact list (a device's uid reads its account's), in change order.
std::vector<TsContact> test_service_contacts(TestService* ts, uint32_t uid);
// Stores a contact as a contact-sync request would (the next change number).
// 0, or -1 for an unknown account.
int test_service_set_contact(TestService* ts, uint32_t uid, const std::string& address, uint32_t flags);
// The data of the answer to uid's next contact-sync request (scripts queue up,
// each answers one request; e.g. ts_profiles_body of entries, or " ").
void test_service_script_contact_reply(TestService* ts, uint32_t uid, const std::vector<uint8_t>& data);
// The data of a code-14 copy: each record with its start item and its peer
// (msg uid and address as tags 5 and 4).
std::vector<uint8_t> ts_records_body(const std::vector<TsMessage>& records);

// The next count records with an id (tag 3; no system message, no status
// item) that from_uid sends to to_uid (0: to anyone) are not routed to it:
// the service sends from_uid a status record with TS_MSG_STATUS_FAILED
// instead, naming the recipient as the reporting member. A group record
// counts once: with to_uid 0 it reaches no member and every member but the
// sender reports the failure; with a member's uid only that member is left
// out (and reports). Records to unknown recipients, to the service or to a
// group without to_uid as member do not count. Rules of several calls for
// the same pair add up; a rule for a recipient is used before one for anyone.
void test_service_fail_delivery(TestService* ts, uint32_t from_uid, uint32_t to_uid, int count);

// What the service answers presence subscriptions with about an account:
// p's values (both), or with a null p the default again (see Presence).
// 0, or -1 for an unknown account.
struct TsPresence {
  uint32_t seen_s = 0;      // seconds since last seen: 0 online, TS_PRESENCE_UNKNOWN never seen
  int64_t duration_s = -1;  // online duration in s; -1: the subscription's duration
};
int test_service_set_presence(TestService* ts, uint32_t uid, const TsPresence* p);
// The presence subscriptions received (recorded with config.record).
std::vector<TsPresenceSub> test_service_presence_subscriptions(TestService* ts);
// A code-38 record to an account about an address: a control record as
// test_service_push_control sends it (msg names the sender: 0 and "" the
// system sender, anything else a peer), with argument duration_s << 32 |
// seen_s and the data about (as given, no zero; " " when empty). 0, or -1
// for an unknown account.
struct TsPresencePush {
  uint32_t to_uid = 0;
  std::string about;        // the address the record is about
  uint32_t seen_s = 0;      // seconds since last seen (TS_PRESENCE_UNKNOWN: unknown)
  uint32_t duration_s = 0;  // online duration in s
  TsMessage msg;
};
int test_service_push_presence(TestService* ts, const TsPresencePush* push);

// One result of a nearby search (each field written when set).
struct TsNearbyResult {
  uint32_t uid = 0;           // profile tag 5
  std::string address;        // tag 6, the profile's own address
  uint32_t groupid = 0;       // tag 7
  std::string name;           // tag 8
  uint32_t flags = 0;         // tag 15 (0x4: the client syncs the contact again)
  uint32_t sync_flags = 0;    // tag 16
  uint32_t profile_time = 0;  // tag 4
  TsPdu location;             // tag 22: the stored location, when any field is set
  TsItems extra;              // further profile items, as given
};
// The results that every later nearby search is answered with (replacing
// the earlier ones).
void test_service_set_nearby(TestService* ts, const std::vector<TsNearbyResult>& results);
// The nearby searches received (recorded with config.record).
std::vector<TsNearbySearch> test_service_nearby_searches(TestService* ts);
// Answers the held searches of the account (uid 0: of every account), oldest
// first, with the results set now. Their number, or -1 for an unknown uid.
int test_service_answer_nearby(TestService* ts, uint32_t uid);
// The profile list of a nearby answer (tag 54) made of these results.
std::vector<uint8_t> ts_nearby_results_body(const std::vector<TsNearbyResult>& results);

// Drops the account's connection at once (no answer pending is sent). 0, -1.
int test_service_close(TestService* ts, uint32_t uid);
// Drops every connection; the service keeps listening.
void test_service_close_all(TestService* ts);

// Copies of what the service saw.
std::vector<TsFrame> test_service_frames(TestService* ts);
std::vector<TsLogin> test_service_logins(TestService* ts);
std::vector<TsRecord> test_service_records(TestService* ts);
TsStats test_service_stats(TestService* ts);
std::vector<TsLocation> test_service_locations(TestService* ts);
// Waits until a recorded location PDU satisfies pred (run under the service's
// lock); 1 with a copy of the first that does in *out (may be NULL), 0 on
// time-out.
int test_service_wait_location(TestService* ts, const std::function<bool(const TsLocation&)>& pred, uint32_t timeout_ms,
                               TsLocation* out);
int test_service_online(TestService* ts, uint32_t uid);
// Forgets the recorded frames, logins, records, reports, location PDUs, sync
// requests, profile requests, presence subscriptions and nearby searches
// (held searches stay held).
void test_service_clear(TestService* ts);
// Waits until pred (run under the service's lock: it must not call the
// service) answers true. 1 when it did, 0 on time-out.
int test_service_wait(TestService* ts, const std::function<bool(const TsState&)>& pred, uint32_t timeout_ms);
