// Operations of store areas that are not built yet, which the receive and
// send paths and the control codes already call: presence,
// contact sync, linked-device sync, the members table, file copies between
// rows and the handlers of control codes of those areas. Each has the
// signature its area gives it; until that area lands, its checks pass and
// its notices do nothing. The area that builds one moves it out of here
// (and out of awaiting.cpp).
#pragma once

#include <cstdint>

class DBApp;
struct MessageParams;
struct MessageStore;
struct PeerEntry;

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

// Copies the file fields of row from to row to. Changed rows, or -1.
int copyMessageFile(MessageStore* store, uint64_t from, uint64_t to);

// ---- Handlers of received control codes (store/control.h) ------------------------

// 32: a contact-sync reply.
void process_contact_sync(DBApp* app, const void* body, int32_t len);
// 25: the contact-sync state bits (arg).
void handle_sync_flags(DBApp* app, MessageParams* params, uint64_t arg);
// 38: last-seen information of a contact.
void process_presence_info(DBApp* app, uint64_t when, const void* body, int32_t len, uint64_t value);
// 62: the link preview of message id.
void process_url_preview(DBApp* app, const void* body, int32_t len, uint64_t id);
// 14: messages the account sent from another device.
void on_sync_linked_sent(DBApp* app, const void* body, int32_t len, uint64_t when);
// 37: the sync flags of many contacts.
void process_contact_flags_list(DBApp* app, MessageParams* params, const void* body, int32_t len, uint64_t arg);

// ---- Contact sync and presence used by the contact flags ----------------------------

// Runs a contact sync (explicit: asked for now; positions_only: positions
// without local rows).
void contact_sync(DBApp* app, int32_t explicit_sync, int32_t positions_only);
// Cancels the contact's presence subscription.
void clear_online(DBApp* app, PeerEntry* entry);
