// End-to-end headers and control messages: key material, acknowledgements,
// key requests and replies between two engines.
//
// A header is a sequence of TLV items that rides along with an ordinary
// message (message item 18) or travels alone as the data of a control
// message (system message, channel 130, type 528). Items (integers trimmed;
// "w/r" = width written / largest width read, a longer item reads as 0):
//
//    3 version (4/2, value 2)       4 resend id (8/8)      5 flags (4/4)
//    6 salt (4/4)                   7 DH ack (4/4)         8 root ack (4/8)
//    9 cipher mask (2/4)           10 identity key        11 root key
//   12 root key signature          13 root key id (8/4)   14 DH key
//   15 DH key id (8/4)             20 identity id (4/4)   21 cipher set (4/4)
//   22 tag-length option (1/1)     23 session id (4/4)    24 request id (4/4)
//
// Flags: 0x1 reply, 0x2 request, 0x4 announcement, 0x10 the sender uses a
// password, 0x8000 end to end is off at the sender.
//
// Kinds: a full header (items 3, 20, 23, 4, 21, 22, 5, 24, 10-15, 6, 7, 8, 9,
// each under its condition) and the announcement and notice headers are
// written into the context's header_buffer; a short header (6, 7, 8, 9) into
// short_header_buffer. A written header lives until the next end-to-end
// operation: copy it before the context's lock is released.
//
// Headers carry no authentication of their own: the server, or anyone who
// can inject a message, can write one. What the exchange does prove is a
// root key signed with the peer's identity, and a message that decrypts under
// the peer's current keys. While protection is active with a peer (see
// e2e_protection_active), the items that would weaken it -- flag 0x8000 (off),
// a cipher set that leaves no common cipher, a shorter tag-length option --
// take effect only with such proof: a root key verified in the same header
// (under the identity known before it), or the successful decryption of the
// message the header came with. Without proof they are ignored (logged), and
// a resend id of an ignored "off" header is dropped with it. Tag-length
// options above 16, which no cipher can use, are never taken. A key id (13,
// 15) takes only the bytes of its own key item (11, 14) that came before it,
// once: an id without them is refused (a root key id ends the header).
//
// Every function here runs with the context's lock held (engine/e2e.h),
// except e2e_send_control, e2e_recv_reply, e2e_recv_finish and
// e2e_on_control_message, which must be called without it.
#pragma once

#include <cstdint>

#include "engine/e2e.h"
#include "engine/records.h"
#include "runtime/pool.h"

class CAPI;
class INotify;

// Header items.
enum : uint16_t {
  E2E_ITEM_VERSION = 3,
  E2E_ITEM_RESEND_ID = 4,
  E2E_ITEM_FLAGS = 5,
  E2E_ITEM_SALT = 6,
  E2E_ITEM_DH_ACK = 7,
  E2E_ITEM_ROOT_ACK = 8,
  E2E_ITEM_CIPHER = 9,
  E2E_ITEM_IDENTITY = 10,
  E2E_ITEM_ROOT_KEY = 11,
  E2E_ITEM_ROOT_SIGNATURE = 12,
  E2E_ITEM_ROOT_KEY_ID = 13,
  E2E_ITEM_DH_KEY = 14,
  E2E_ITEM_DH_KEY_ID = 15,
  E2E_ITEM_IDENTITY_ID = 20,
  E2E_ITEM_CIPHERS = 21,
  E2E_ITEM_TAG_LENGTH = 22,
  E2E_ITEM_SESSION_ID = 23,
  E2E_ITEM_REQUEST_ID = 24,
};

// Header flags (item 5).
enum : uint32_t {
  E2E_FLAG_REPLY = 0x1,
  E2E_FLAG_REQUEST = 0x2,
  E2E_FLAG_ANNOUNCE = 0x4,
  E2E_FLAG_PASSWORD = 0x10,
  E2E_FLAG_OFF = 0x8000,
};

// E2eHeaderInfo::error
enum : uint8_t {
  E2E_HEADER_OK = 0,
  E2E_HEADER_STALE_REPLY = 1,   // a reply to a request that is not outstanding
  E2E_HEADER_CROSSED = 2,       // a request that crossed an own request with a higher id
  E2E_HEADER_BAD_IDENTITY = 3,  // the identity was refused
  E2E_HEADER_BAD_ROOT_KEY = 4,  // the root key was refused
};

// E2ePeerState::flags bit 1: protection has been active with the peer (a
// signed root key completed its keys, or a message from it decrypted) and was
// not turned off by an authenticated header since. Stored with the state.
enum : uint32_t { E2E_PEER_PROTECTED = 0x2 };

// Control messages.
enum : uint32_t {
  E2E_CONTROL_CHANNEL = 130,
  E2E_CONTROL_TYPE = 528,
  E2E_CONTROL_EXPIRY_S = 62208000,
};
#define E2E_CONTROL_FLAGS 0x40000000400ull  // system message, no echo

// Key requests.
enum : uint32_t {
  E2E_REQUEST_WINDOW_S = 3600,  // the budget's window
  E2E_REQUEST_BUDGET = 7,       // more requests than this in a window: notices only
  E2E_ANNOUNCE_QUIET_S = 60,    // an announcement this soon after an own request is ignored
};

// The values a full header is written from. All zero unless set; the record
// pointers name what to send (key bytes, and the id of a public key record).
struct E2eHeaderFields {
  uint32_t request_id;                 // item 24 (set by the writer for a request)
  uint32_t root_ack;                   // item 8
  uint32_t dh_ack;                     // item 7
  uint32_t salt;                       // item 6
  uint32_t flags;                      // item 5
  uint16_t cipher;                     // item 9
  uint64_t resend_id;                  // item 4
  const E2eKeyRecord* identity;        // item 10
  const E2eKeyRecord* root_public;     // items 11 and 13
  const E2eKeyRecord* root_signature;  // item 12
  const E2eKeyRecord* dh_public;       // items 14 and 15
};

// What a received header yielded.
struct E2eHeaderInfo {
  uint32_t request_id;   // item 24
  uint32_t dh_ack;       // item 7
  uint32_t salt;         // item 6
  uint32_t flags;        // item 5
  uint64_t resend_id;    // item 4
  uint32_t identity_id;  // item 20
  uint32_t session_id;   // item 23
  uint8_t identity_seen;
  uint8_t identity_changed;  // the identity item left the status at 3
  uint8_t root_seen;         // item 13 processed
  uint8_t dh_seen;           // item 15 processed
  uint8_t flags_seen;
  uint8_t error;  // E2E_HEADER_*
  // Proof and held items (protection active when the header was read).
  uint8_t was_active;         // e2e_protection_active before the header
  uint8_t root_verified;      // a root key was accepted (its signature verified)
  uint8_t identity_replaced;  // the header replaced a known identity key
  uint8_t held_ciphers_seen;  // item 21 held back: it leaves no common cipher
  uint8_t held_tag_seen;      // item 22 held back: a shorter tag
  uint8_t held_tag_length;
  uint32_t held_ciphers;
};

// ---- Protection ---------------------------------------------------------------

// 1 when protection is active with the peer: its identity, root and DH keys
// are known and E2E_PEER_PROTECTED is set.
int e2e_protection_active(const E2ePeerState* peer);
// Sets or clears E2E_PEER_PROTECTED (dirty when it changes).
void e2e_set_protected(E2ePeerState* peer, int on);
// Applies the items a header held back (item 21, item 22) now that proof
// arrived. No-op when none was held.
void e2e_apply_held_items(E2ePeerState* peer, E2eHeaderInfo* info);

// ---- Writing headers ----------------------------------------------------------

// A full header from f into header_buffer; out points at it. For a request
// (flags 0x2) a new request id is drawn into f->request_id and the peer's
// request_id, and request_count grows. Level 0: the header ends after item 5
// (flags | 0x8000), followed only by a signed root key when f carries one.
// The header length (0: nothing written).
int e2e_write_header(E2eContext* ctx, E2ePeerState* peer, E2eHeaderFields* f, Blob* out);
// Items 6, 7, 8, 9 (each when not 0) into short_header_buffer.
int e2e_write_short_header(E2eContext* ctx, E2ePeerState* peer, const E2eHeaderFields* f, Blob* out);
// The announcement (3 = 2, 20, 23, 5 = 4, 22, 21), once per peer: 0 and
// nothing written when the peer's E2E_PEER_ANNOUNCED bit is set already.
int e2e_write_announcement(E2eContext* ctx, E2ePeerState* peer, Blob* out);
// A full header whose only field is the resend id.
int e2e_write_notice_header(E2eContext* ctx, E2ePeerState* peer, uint64_t message_id, Blob* out);
// Items 3 = 2 and 4 = the peer's pending_resend_id; 0 (nothing) without one.
int e2e_write_resend_header(E2eContext* ctx, E2ePeerState* peer, Blob* out);
// A full header that also carries the own identity (send_identity), a new
// root key (new_root) and a new DH key (new_dh); each is added as well when
// due: the identity and a root key when the own identity is newer than the
// own root key, a key whose rotation is due, and a request for keys when the
// peer's certificate identity is newer than its root key. flags are ORed
// into f->flags. 0.
int e2e_build_header(E2eContext* ctx, E2ePeerState* peer, E2eHeaderFields* f, int send_identity, int new_root,
                     int new_dh, uint32_t flags, Blob* out);

// ---- Reading headers ----------------------------------------------------------

// Reads a received header into info and applies it to the peer (version,
// ids, acknowledgements, ciphers, identity and keys; the held items above).
// 0, or -1 when info->error is set.
int e2e_parse_header(E2eContext* ctx, E2ePeerState* peer, E2eHeaderInfo* info, const uint8_t* data, uint32_t len);
// The salt a received header names (the last salt item, as e2e_parse_header
// reads it), 0 without one. Reads only.
uint32_t e2e_header_salt(const uint8_t* data, uint32_t len);
// Handles msg->header (emptied first): answers crossed requests (without
// keys), announcements (a forced key request) and requests that carry a
// root key (a reply with new keys), takes replies and flag 0x8000. The
// answer, when there is one, is left in msg->header; msg->resend_id takes the
// header's resend id. 0; -1 after a request or a reply with keys was
// written, or for a refused identity or root key (status 128).
int e2e_recv_control(E2eContext* ctx, E2ePeerState* peer, E2eMessageInfo* msg, E2eHeaderInfo* info);

// ---- Key requests ---------------------------------------------------------------

// Asks the peer for new keys (a full header with the identity, a new root and
// a new DH key, flag 0x2) naming message_id as the first message to send
// again. Within the budget: more than 7 requests since the window began
// write only a notice naming message_id; an unforced request while throttled
// writes nothing and remembers message_id as pending. 0 (out empty when
// nothing was written).
int e2e_request_keys(E2eContext* ctx, E2ePeerState* peer, uint64_t message_id, int force, Blob* out);
// 1 while a new request must wait: 15 s after the last one while within the
// budget and nothing is outstanding; 30-37 s when the peer's root key arrived
// after it; 60 s otherwise; 600 s beyond the budget.
int e2e_request_throttled(const E2ePeerState* peer);

// ---- After a receive ------------------------------------------------------------

// What e2e_recv left for the receive paths (messages and control messages)
// to act on once the context's lock is released.
struct E2eRecvOutcome {
  uint8_t reply[E2E_HEADER_BUFFER];  // the header to send back, copied out of the context
  uint32_t reply_len;                // 0: none
  uint8_t status;                    // the peer's status after the receive
  uint8_t changed;                   // the receive changed the status
  uint8_t identity_replaced;         // the receive replaced the peer's known identity key
  uint64_t resend_id;                // the peer asks for messages from this id on again
};

// The after-receive step is the same for a message and a control message,
// whatever the engine's level: a changed status is told and the state is
// saved also at level 0, where an encrypted message is dropped and its
// sender told "off" -- the application must learn why, and a restart must
// not bring back the status from before.
//
// Under the lock, right after e2e_recv on peer's state: copies out what
// info holds in the context's buffers. The caller has the state saved once
// the lock is released (dispatch_e2e_changed), before the reply is queued.
void e2e_recv_collect(CAPI* engine, PeerEntry* peer, const E2eMessageInfo* info, E2eRecvOutcome* out);
// Without the context's lock but still under the engine's queue lock, taken
// before the context's lock for e2e_recv: queues the reply header to address
// as a control message. A sender sees the peer's new keys only once the
// lock is released, so no record protected with them can leave before the
// reply that gives the peer the keys to open it.
void e2e_recv_reply(CAPI* engine, const char* address, const E2eRecvOutcome* outcome);
// Without either lock: tells listener (may be none) of a changed status, and
// hands a resend id to the store's resend_from. A replaced identity is told
// as status 3 (identity changed) whatever the status ended at -- the same
// receive may have set it back to 1 with a message made for the new keys --
// followed by the status it ended at when that is another.
void e2e_recv_finish(CAPI* engine, const char* address, INotify* listener, const E2eRecvOutcome* outcome);

// ---- Control messages ----------------------------------------------------------

// Parameters of a control message: channel 130, type 528, a new 32-bit id,
// expiry 62208000 s, flags 0x40000000400.
void e2e_control_params(CAPI* engine, MessageParams* params);
// Sends a header to the peer as a control message through the engine's
// message operation; its result (-1 without a header).
int e2e_send_control(CAPI* engine, const char* address, const void* header, int32_t len);
// A received control message (system, type 528): the header is processed
// as a message without data; an answer goes back as a control message, a
// changed status reaches the default listener's on_e2e_status, the state is
// saved and a resend id is handed to the store's resend_from. 0.
int e2e_on_control_message(CAPI* engine, MessageParams* params, const char* address, const void* data, int32_t len);
