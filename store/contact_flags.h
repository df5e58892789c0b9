// Contact flags travelling between accounts and devices, and the remote
// operations a contact may ask for.
//
// Code 518 (CTRL_CONTACT_FLAGS) tells a contact the block and visibility
// state this account keeps towards it (SYNC_FLAGS_TOLD of its sync flags,
// store/contact_checks.h); the receiver records it in the contact flags of
// the sender's row. Code 36 carries the account's own sync flags for a
// contact from the service (another device set them). Code 517
// (CTRL_REMOTE_OPS) carries a contact's remote operations, each accepted
// only when the application allows it (DBApp::remote_ops); the ids it names
// are the contact's own messages (4-byte low halves, widened with the
// contact's uid) and deletions honour the edit window.
#pragma once

#include <cstdint>

class DBApp;

// Bits of the code-518 flags word (arg).
enum : uint32_t {
  NOTICE_BLOCKS_MESSAGES = 0x4,   // the sender blocks the receiver's messages
  NOTICE_BLOCKS_CALLS = 0x8,      // the sender blocks the receiver's calls
  NOTICE_HIDES_PROFILE = 0x40,    // the sender hides its profile
  NOTICE_NOT_STORED = 0x1000000,  // bit 24: the blocking bits are not stored
  NOTICE_FORGET_ME = 0x2000000,   // bit 25: the receiver is to delete the sender as a contact
};

// Operation bits of code 517 (arg), each also needed in DBApp::remote_ops.
enum : uint32_t {
  REMOTE_OP_BLANK = 0x2,      // delete the listed messages, keep a marker
  REMOTE_OP_DELETE = 0x4,     // delete the listed messages completely
  REMOTE_OP_CLEAR = 0x100,    // delete the whole conversation with the sender
  REMOTE_OP_FORGET = 0x1000,  // delete the sender as a contact
  REMOTE_REPORT_MAX = 128,    // deletions reported to the other devices at most
};

// Message flags of a deleted message reported to the application.
enum : uint64_t {
  MSG_FLAG_REMOVED = 0x80000000000000ull,  // bit 55: deleted and removed
};

// Code 518 to address with refid and flags. send_control_message's result.
int32_t send_contact_flags(DBApp* app, const char* address, uint64_t refid, uint32_t flags);
// Code 518 received from the contact at address (uid: its uid). Records
// whether it blocks this account's messages and calls in its row and entry,
// acts on NOTICE_FORGET_ME (when REMOTE_OP_FORGET is allowed) and
// NOTICE_HIDES_PROFILE, runs a contact sync when it blocks nothing, and
// marks the own message refid (when not 0) as sent, only in the
// conversation with address. 0; -1 when refid is not an id of this account.
int32_t apply_contact_flags(DBApp* app, uint32_t uid, const char* address, uint64_t refid, uint32_t flags);
// The account's sync flags (low 32 bits of flags) for the contact at the
// counted address, from the service or from here: mirrored, stored in
// table synced, told to the contact when the told bits changed; with
// SYNC_FLAG_DELETED the conversation and stored profiles go. Then a
// contact sync (explicit_sync as given). 0.
int32_t set_contact_flags_from_server(DBApp* app, const char* address, int32_t len, uint64_t flags,
                                      int32_t explicit_sync);
// Code 517 asking the contact at address to forget this account.
int32_t send_contact_reset(DBApp* app, const char* address);
// Code 517 asking the contact at address (or the group gid) to delete the
// count own messages ids (keep_marker: leave markers).
int32_t send_delete_request(DBApp* app, const uint32_t* ids, int32_t count, const char* address, uint32_t gid,
                            int32_t keep_marker);
// Code 517 received from the contact at address with uid: the allowed
// operations of ops on its conversation, row and messages (body: 4-byte
// ids). Deleted messages are reported to the other devices, at most
// REMOTE_REPORT_MAX. 0.
int32_t process_deletions(DBApp* app, uint32_t uid, const char* address, const void* body, int32_t len, uint32_t ops);
// Deletes a received message for its sender: 1 done, 0 refused by the edit
// window (or without a store), -1 not found or already deleted. Within the
// window an unread message is removed even when a marker was asked.
int32_t delete_received(DBApp* app, uint64_t id, int32_t keep_marker, int32_t ignore_window);
