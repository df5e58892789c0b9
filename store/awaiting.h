// Operations of store areas that are not built yet, which the receive and
// send paths already call: read sessions, presence, contact sync,
// linked-device sync, the contacts and members tables, file copies between
// rows and the permission check. Each has the signature its area gives it;
// until that area lands, its checks pass and its notices do nothing. The
// area that builds one moves it out of here (and out of awaiting.cpp).
#pragma once

#include <cstdint>

class DBApp;
struct MessageParams;
struct MessageStore;
struct PeerEntry;
struct ReadSessionInfo;

// ---- Read sessions ----------------------------------------------------------

// The open read session with that id; NULL for id 0 or none.
ReadSessionInfo* read_session_find(DBApp* app, uint32_t id);
// Unread bookkeeping of the conversation of a message that passes the
// receive path.
void count_unread(DBApp* app, MessageParams* params, PeerEntry* entry);
// Sends the read receipt the entry waits with (receipt_mid), then clears it.
void send_session_read_receipt(DBApp* app, PeerEntry* entry);

// ---- Presence -----------------------------------------------------------------

// Presence hints carried by a received message.
void update_presence_from_message(DBApp* app, MessageParams* params, PeerEntry* entry);
// A presence item received in a rich body. 0.
int32_t process_presence(DBApp* app, MessageParams* params, const char* address, uint32_t type, uint32_t value,
                         uint32_t interval);
// A sign of life of the peer at address: seen `seconds` before time_ms.
void update_presence_by_address(DBApp* app, const char* address, uint32_t gid, uint64_t time_ms, uint32_t seconds);
// Subscribes to the contact's presence or refreshes it.
void request_presence(DBApp* app, PeerEntry* entry);

// ---- Contact sync and linked devices ---------------------------------------

// Runs a contact sync that is due.
void contact_sync_if_pending(DBApp* app);
// Tells the account's other devices that a group message reached status
// (2 delivered, 3 read). 0, or the control message's result.
int32_t send_read_sync(DBApp* app, uint64_t id, int32_t status);

// ---- Tables -------------------------------------------------------------------

// Sets and clears contact flag bits of the row of address / group. 0.
int setContactFlags(MessageStore* store, const char* address, uint32_t gid, uint32_t set, uint32_t clear);
// Member rows: operation 0 writes the row (address, len, type), 1 deletes
// the address's row, 2 the group's rows. Changed rows, or -1.
int setMember(MessageStore* store, uint32_t gid, const char* address, int32_t len, int32_t type, int32_t operation);
// A bookkeeping row (types 11-13) holding value. As setMember.
int setMemberValue(MessageStore* store, uint32_t gid, int32_t type, uint32_t value);
// Copies the file fields of row from to row to. Changed rows, or -1.
int copyMessageFile(MessageStore* store, uint64_t from, uint64_t to);

// ---- Contact checks -------------------------------------------------------------

// Whether the permission mode lets messages pass between the account and
// the entry's peer (params may be NULL): 1 allowed, 0 refused.
int32_t check_permission(DBApp* app, MessageParams* params, PeerEntry* entry);

