// Presence and activity of contacts: whether a contact is online, when it
// was last seen and whether it is in an activity (a persistent one, such as
// being in a conversation, or a timed one, such as typing). Every change
// reaches the application through on_presence of app_notify.
//
// Presence arrives as presence items in the rich bodies of the contact's own
// messages (after the sender and permission checks of the receive path), as
// the presence marks of received messages and delivery statuses, and as
// control code 38 from the service or the own account (the sender check of
// store/control.h). A contact's presence is only sent while the account is
// subscribed to it (control code 39 for presence_duration); the subscription
// is renewed 4 s before it ends while the application still shows interest.
//
// The presence fields of a PeerEntry (online ... lastseen_saved_ms, the
// activity groups) are read and written under DBApp::presence_lock, which is
// a leaf but for the engine's timer list (the three peer timers are armed
// under it); presence_notified is a relaxed atomic (the read sessions reset
// it). Nothing is reported, stored or sent with the lock held. Workers and
// application threads (is_online, last_seen, has_activity, in_activity) may
// call in at the same time.
#pragma once

#include <cstdint>

class DBApp;
struct MessageParams;
struct PeerEntry;

// Presence types: the first field of a presence item.
enum : uint32_t {
  PRESENCE_REQUEST = 0,                 // value 1: the sender asks for the own presence
  PRESENCE_ONLINE = 1,                  // value PRESENCE_VALUE_OFFLINE: offline
  PRESENCE_OFFLINE = 2,                 //
  PRESENCE_TIMED = 3,                   // timed activity (typing); the interval is its duration, ms
  PRESENCE_TIMED_END = 4,               // end of the timed activity
  PRESENCE_ACTIVITY = 10,               // persistent activity
  PRESENCE_ACTIVITY_END = 11,           // end of the persistent activity
  PRESENCE_VALUE_ASK = 1,               // value of a request that asks for an answer
  PRESENCE_VALUE_OFFLINE = 2,           // value that turns an online item into offline
  PRESENCE_SEEN_UNKNOWN = 0xFFFFFFFFu,  // code 38: the last-seen time is unknown
};

enum : uint64_t {
  PRESENCE_REFRESH_MARGIN_MS = 10000,      // a subscription ending later than this is only refreshed
  PRESENCE_ASK_GAP_MS = 15000,             // shortest time between two subscriptions
  PRESENCE_RENEW_BEFORE_MS = 4000,         // renewal ahead of the subscription's end
  PRESENCE_RENEW_MIN_MS = 5000,            // no renewal timer for a subscription ending sooner
  PRESENCE_INTEREST_MS = 5000,             // a message this recent keeps the interest alive
  PRESENCE_LASTSEEN_SAVE_MS = 30000,       // shortest time between two contacts.lastseen writes
  PRESENCE_OFFLINE_CHECK_EXTRA_MS = 1000,  // offline check: online_window plus this
  PRESENCE_ADDRESS_MAX = 256,              // code 38: longer addresses are ignored
};

// Reports a presence of the entry (type, value) to app_notify with params'
// date fields filled from its when. Unless forced, an online (1) or offline
// (2) report that repeats the state last reported is dropped.
void notify_presence(DBApp* app, MessageParams* params, PeerEntry* entry, uint32_t type, uint32_t value, int32_t force);
// With empty params (whose groupid is gid), not forced.
void notify_presence_type(DBApp* app, PeerEntry* entry, uint32_t type, uint32_t value, uint32_t gid = 0);

// A presence item received in a rich body from address. A request with
// value 1 is answered as the presence class allows. 0.
int32_t process_presence(DBApp* app, MessageParams* params, const char* address, uint32_t type, uint32_t value,
                         uint32_t interval);
// 1 when the received message is itself a presence item (rich, not stored,
// its body carries a presence type): a timed activity it extends is not
// ended by its arrival.
int32_t message_is_presence_item(const MessageParams* params, const void* data, int32_t len);
// Presence marks of a received message: ends a running timed activity
// (unless presence_item) and takes the sender's last-seen seconds, or
// online, from the message.
void update_presence_from_message(DBApp* app, MessageParams* params, PeerEntry* entry, int32_t presence_item);
// A sign of life: seen `seconds` before now (PRESENCE_SEEN_UNKNOWN:
// unknown, offline), with an online duration in s (0: none) that runs from
// time_ms. contacts.lastseen is written at most every 30 s (at once for an
// unknown time), contacts.oets for every duration still running.
void update_presence(DBApp* app, PeerEntry* entry, uint32_t gid, uint64_t time_ms, uint32_t seconds,
                     uint32_t duration_s);
// update_presence of address's entry without a duration.
void update_presence_by_address(DBApp* app, const char* address, uint32_t gid, uint64_t time_ms, uint32_t seconds);
// Subscribes to the contact's presence (code 39) or refreshes a running
// subscription; at most once every PRESENCE_ASK_GAP_MS.
void request_presence(DBApp* app, PeerEntry* entry);
// Code 38: address (len bytes) was last seen the low 32 bits of value
// seconds ago and is online for the high 32 bits in s. 0.
int32_t process_presence_info(DBApp* app, uint64_t when, const void* body, int32_t len, uint64_t value);
// Cancels the contact's presence subscription (a blocked contact) and
// forgets its online expiry.
void clear_online(DBApp* app, PeerEntry* entry);
// The contact's last-seen time in ms: now while online, 0 when unknown; with
// load, a time not looked up yet is read from contacts.lastseen once.
uint64_t contact_last_seen(DBApp* app, PeerEntry* entry, int32_t load);
