// The receive path of a DBApp: what becomes of the engine's events before the
// application's listener (app_notify) sees them (store/receive.cpp).
//
// on_message takes received messages (origin 0, status 18), the echo of an
// outgoing one (origin 0, status 0: its row is written here), rows of read
// sessions and summaries (origins 1, 2) and waiting rows of a resend pass
// (origin 3, handed to the engine), and the rows of a read session's history
// request (a history-request id): stored, as rows the store lacks, only
// while that session's request is out and for the conversation it named;
// any other record with such an id is dropped. Received messages pass, in
// this order:
// the sender check, the permission check, the duplicate ring and the stored
// duplicates, the age limit, system-message dispatch, the group sender (a
// group record from a sender not known to be a member is kept aside,
// store/group_aside.h) and the edit window of updates; then they are stored
// and delivered. on_message_status keeps the
// rows' statuses and the group counts; on_connection_status starts resend
// passes.
#pragma once

#include <cstdint>

class DBApp;
struct MessageParams;

enum : uint32_t {
  RECEIVE_CHANNEL_APP_MAX = 63,         // channels up to this one reach the application
  RECEIVE_CHANNEL_SHOWN = 144,          // another channel that does
  RECEIVE_E2E_NOTICE_STATUS = 35,       // status of a stored end-to-end notice
  RECEIVE_HELD_BY_CHECK = 136,          // status: held back by the contact check
  RECEIVE_HELD_OFFLINE = 137,           // status: held back while offline
  RECEIVE_MEMBER_LIST_TIME = 11,        // bookkeeping member row: time of the last member list
  RECEIVE_CONTACT_NOT_MEMBER = 0x2000,  // contact flag of a group the account left
};

// Hands a message to app_notify's on_message when app_notify is set, the
// channel is at most 63 or is 144 (or the row is a summary row) and it is
// not a system message; its date fields are filled first. 0.
int32_t deliver_to_app(DBApp* app, MessageParams* params, const char* peer, const void* data, int32_t len);
// Hands a status to app_notify's on_message_status (origin 0) when it
// reaches the application (status_reaches_app); its result, else 0.
int32_t deliver_status_to_app(DBApp* app, MessageParams* params, const char* peer, int32_t is_last);
// Whether a status of the message reaches the application: app_notify is
// set and the channel is at most 63.
bool status_reaches_app(const DBApp* app, const MessageParams* params);
// A read receipt for read_id (one of the account's own message ids, or for
// a group the newest own message sent before it): records the member's read
// time, moves the row to read once every member has read it, and reports
// status 3 to the application. A row of a received batch that cannot take
// the status fails the batch, and nothing is reported (it comes again). 0,
// or app_notify's answer.
int32_t mark_read_by_receipt(DBApp* app, MessageParams* params, const char* peer, uint64_t read_id);
// A member's status for mid also completes older group messages: the one
// it completed gets the status and is reported. 0 when one was, 1 when
// none, -1 without a store.
int32_t backfill_read_status(DBApp* app, MessageParams* params, const char* peer, uint32_t mid, int32_t status);
// The duplicate check of a received message: a 64-bit id (syncid 0, any
// channel, status 18 or 19; updates, which carry the id they change, are
// never duplicates) held by the batch or already stored and told, as the
// store answers (is_duplicate_mid). 1 duplicate, else 0. Worker thread only.
int is_duplicate_received(DBApp* app, MessageParams* params, const void* data, int32_t len);
// At the worker's turn, once per store: what the store's told record owes
// (store/told.h: tellings a kill cut short, rows marked untold by earlier
// versions) is told, messages from their rows and statuses as recorded,
// each once. Nothing without app_notify (it waits for one).
void told_tell_owed(DBApp* app);
