// Operations of store areas that are not built yet, which the receive and
// send paths and the control codes already call: presence, the members table, file copies between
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

// ---- Tables -------------------------------------------------------------------

// Copies the file fields of row from to row to. Changed rows, or -1.
int copyMessageFile(MessageStore* store, uint64_t from, uint64_t to);

// ---- Handlers of received control codes (store/control.h) ------------------------

// 38: last-seen information of a contact.
void process_presence_info(DBApp* app, uint64_t when, const void* body, int32_t len, uint64_t value);
// 62: the link preview of message id.
void process_url_preview(DBApp* app, const void* body, int32_t len, uint64_t id);

// ---- Presence used by the contact flags ----------------------------

// Cancels the contact's presence subscription.
void clear_online(DBApp* app, PeerEntry* entry);
