// DBApp: the storage-backed engine that the entry point query_kestro makes.
//
// A DBApp is the engine (CAPI) with a SQLite message store added, and at the
// same time the engine's own listener: it registers itself at channel index 0
// and as the default listener, so every engine event reaches it first. It
// stores and filters what arrives and forwards what the application should
// see to one upper listener, app_notify (the facade). It starts no thread of
// its own: its code runs on application threads (API calls) and on the
// engine's worker (events).
//
// Bases in this order: INotify (a DBApp pointer is its INotify pointer), then
// CAPI; query_kestro hands out the IKestro part. One object per engine,
// made with new; it lives as long as the process.
//
// Locks: send_lock (handing messages to the engine) is always taken before
// the engine's queue lock; sync_lock serialises contact syncs;
// presence_lock guards the presence fields of peer entries (only the
// engine's timer list is taken under it); rs_lock
// guards the read-state fields kept in peer entries (store/read_session.h)
// and is taken after read_sessions' mutex; ids_lock guards
// recent_ids and is taken last (it may be taken with send_lock held). None
// is held while calling app_notify from the store's own code.
// store_life_lock guards the replacement of the store and the holds on it; a
// leaf, never held while anything else runs.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/capi.h"
#include "engine/session_state.h"
#include "runtime/maps.h"
#include "runtime/platform.h"
#include "runtime/thread.h"
#include "runtime/timer.h"
#include "store/receive_batch.h"

struct MessageStore;

enum : uint32_t {
  DBAPP_RECENT_SENDS = 8,
  DBAPP_RECENT_IDS = 8,
  DBAPP_ID_TRIES = 64,  // draws of new_message_id
  DBAPP_RECENT_PEER_MAX = 64,
  DBAPP_CLEANUP_EVERY = 64,              // cleanup_periodic deletes on every 64th call
  DBAPP_EDIT_WINDOW_S = 28800,           // default edit_window
  DBAPP_REMOTE_OPS = 0xffff,             // default remote_ops
  DBAPP_PRESENCE_DURATION_MS = 1800000,  // default presence_duration
  DBAPP_MIN_ACTIVITY_MS = 5000,          // default min_activity
  DBAPP_ONLINE_WINDOW_MS = 15000,        // default online_window
  DBAPP_NAME_MAX = 4096,                 // longest database path
  DBAPP_PERMIT_PLAIN = 2,                // permissions: may send plain messages
  DBAPP_PERMIT_RICH = 4,                 // may send rich messages
  DBAPP_PERMIT_GROUP = 8,                // may send to groups
};

// One entry of the recent-send cache.
struct RecentSend {
  uint32_t mid;                      // 0: free entry
  uint32_t gid;                      // group of the message, 0 for one-to-one
  uint64_t ms;                       // time the entry was filled or last found
  char peer[DBAPP_RECENT_PEER_MAX];  // recipient address (gid 0 only), NUL-terminated
};

// The engine's store in use, which another thread's open_database or the
// end of the account replaces at any time. No code reads it as a plain
// field: an operation reaches it through store_call (held for the whole
// call), work that outlives its call through store_hold, and the worker in
// its turn, a received batch or a call within a call through store_in_use,
// which checks that it runs in one of them (store/dbapp.h, below).
class StoreSlot {
  friend struct StoreSlotAccess;  // store/dbapp.cpp: the accessors below and store_replace
  MessageStore* store = nullptr;  // store_life_lock to write; atomic reads
};

class DBApp : public INotify, public CAPI {
 public:
  DBApp(const char* data_folder, int32_t buffer_size);
  ~DBApp() override;

  // ---- INotify (store/notify.cpp) -------------------------------------------
  int32_t on_message(MessageParams* params, const char* peer, const void* data, int32_t len) override;
  int32_t on_message_bundle(MessageParams* params, const char* peer, RichInfo* rich) override;
  int32_t on_message_status(MessageParams* params, const char* peer, int32_t value) override;
  int32_t on_status_history(uint64_t id, const char* address, uint64_t delivered_ms, uint64_t read_ms) override;
  int32_t on_file_image(int32_t kind, const char* path, ImageBuffer* image) override;
  int32_t on_connection_status(int32_t status, int32_t argument, uint8_t zero, void* unused) override;
  int32_t on_presence(MessageParams* params, const char* peer, int32_t activity, int32_t value) override;
  int32_t on_call(uint32_t uid, uint32_t call_id, int32_t status, const void* address_or_data, int32_t len,
                  uint64_t flags, uint64_t value1, uint64_t value2, int32_t extra) override;
  int32_t on_group_call(uint32_t uid, uint32_t stream, const char* address, const char* name, uint32_t flags,
                        uint32_t value9, uint32_t value21) override;
  int32_t on_group_call_message(uint32_t a, uint32_t b, int32_t code, uint32_t c, uint32_t d, uint32_t e, uint32_t f,
                                uint32_t g, const char* text, const char* text2, uint32_t h) override;
  int32_t on_profile(ContactRecord* contact) override;
  int32_t on_group_member(uint32_t gid, const Blob* group_data, const Blob* group_image, const Blob* member,
                          int32_t member_type, uint64_t reference, int32_t flags) override;
  int32_t on_group_profile(ProfileRecord* profile) override;
  int32_t on_group_status(ProfileRecord* profile) override;
  int32_t on_profile_entry(uint64_t search_id, ContactRecord* contact) override;
  int32_t on_profile_list(uint64_t search_id, const void* body, int32_t len) override;
  int32_t on_location(uint64_t id, uint8_t type, uint8_t answer, uint32_t value, const Blob* address,
                      uint32_t gid) override;
  int32_t on_setting(const char* name, const char* value) override;
  int32_t on_e2e_status(const char* address, int32_t state) override;
  int32_t on_phone_contacts(void* list, int32_t count, int32_t value) override;
  int32_t on_ice_servers(uint32_t kind, const char* url, const char* user, const char* credential) override;

  // ---- Uid mappings and group records (store/contact_events.cpp) ------------
  // Stores a learned (uid, address) pair and offers the address to contact
  // sync; fills entry's address for a uid alone, its uid for its address
  // alone; (0, NULL, NULL) resets every uid-check time. 0 (also without a
  // store), or the look-up's result.
  int32_t on_uid_mapping(uint32_t uid, const char* address, PeerEntry* entry) override;
  // Gives a new group record its stored member count. 0; -1 without a store.
  int32_t on_group_record(PeerEntry* group) override;

  // ---- Contact sync (store/contact_sync.cpp) ---------------------------------
  // A newer profile time of a contact: its address goes to the synced
  // table when wanted, and a sync runs. 0.
  int32_t on_profile_time(uint32_t uid, const char* address, uint32_t gid, uint32_t new_time,
                          uint32_t old_time) override;
  // 1 added, 0 not needed (flag 2 already, unless force) or sync off, -1 no
  // address. Starts no request.
  int32_t add_contact_to_sync(const Blob* address, int32_t force) override;

  // ---- IKestro overrides: the send path (store/send.cpp, store/send.h) -------
  int32_t message(MessageParams* params, const char* to, const void* data, int32_t len) override;
  int32_t add_message(MessageParams* params, const char* peer, const void* data, int32_t len) override;
  int32_t send_read_receipt(uint16_t type, const char* peer, uint32_t gid, uint64_t read_id) override;
  int32_t send_presence(MessageParams* params, const char* peer, int32_t type, int32_t value,
                        int32_t interval_ms) override;
  int32_t forward_message(MessageParams* params, const char* to, uint64_t stored_id, int32_t received) override;
  int32_t retry_message(uint64_t id) override;
  int32_t resend_from(const char* peer, uint64_t id) override;
#if !defined(KESTRO_MACOS)
  // The macOS build keeps the engine's answer (-1, nothing stored changes).
  int32_t update_message_flags(uint64_t id, uint64_t set_bits, uint64_t clear_bits) override;
#endif
  int32_t release_message(uint64_t id, uint64_t set_bits) override;
  // The send of an application's message object (store/send_message.cpp):
  // raw bytes and plain text through message (its result; 133 for an
  // empty text). Rich content is prepared (a link found in the text, the
  // file resolved, an image scaled, the file copied into the data folder
  // or used in place, thumbnails made), encoded, shown to app_notify and
  // sent; a message with a file or an image, or a link whose preview is
  // made, is stored held (MSG_FLAG_HELD) until its upload or preview ends
  // (store/file_updates.h). 0; -1 when its id has a row already (the
  // object was sent before: nothing is shown), a local file is missing,
  // the image cannot be processed, the file cannot be copied or written,
  // the body cannot be encoded, or message refuses it (its row could not
  // be written): then nothing is stored or sent.
  int32_t send_file_message(MessageParams* params, const char* peer, RichInfo* rich) override;

  // ---- Message file updates (store/file_updates.cpp, store/file_updates.h) ---
  // The outcome of the transfer of message mid's file (100 or -1). An
  // upload that ended with url sends the message with it. A download
  // succeeds only when the file at path is there with the stated size: the
  // row gets MSG_FLAG_FILE_DONE, the file tag and a stored thumbnail (from
  // thumbnail's raw pixels or the file); a failure marks the row
  // MSG_FLAG_TRANSFER_FAILED. Either is shown as an update. The store's
  // result (0, -1); -1 without a store or when the message is not stored.
  int32_t update_file_transfer(uint64_t mid, int32_t progress, ImageBuffer* thumbnail, const char* url,
                               const char* file_tag, const char* path) override;
  // Makes the stored thumbnail of message mid from image's raw pixels or
  // the file at path and shows the message as an update (it is not sent).
  // The store's result; -1 without a store or an image (the row is then
  // marked MSG_FLAG_TRANSFER_FAILED), or when the message is not stored.
  int32_t set_message_thumbnail(uint64_t mid, ImageBuffer* image, const char* path) override;
  int32_t reserved_slot_206() override;  // -1, as the engine's

  // ---- Stored messages and their images (store/media.cpp, store/media.h) -----
  // The stored message mid (one whose 64-bit id has the own or the linked
  // uid in its high half is also looked for under its low 32 bits): the row
  // into params, the sender into *sender, the body into *body and, with
  // both rich and body, the decoded and completed rich content (its texts
  // point into the body) or, for a plain message, rich->data = the body.
  // The caller frees the body, the sender and params' thumbnail and file
  // path (read_message_release). 0, or -1 when not stored or no store.
  int32_t get_message(uint64_t mid, MessageParams* params, RichInfo* rich, Blob* body, char** sender) override;
  // The file path stored with the file tag as a heap text in out (data NULL
  // when none). The query's result; -1 without a store.
  int32_t file_path_for_tag(const char* file_tag, Blob* out) override;
  // Raw RGBA pixels (format 3, alpha 255, a heap buffer the caller frees)
  // of the file at path (mid 0), else of the encoded bytes image holds,
  // else of message mid's stored thumbnail or its body's thumbnail. 0, or -1
  // when there is no image.
  int32_t load_message_image(uint64_t mid, const char* path, ImageBuffer* image) override;

  // ---- Control messages and the acceptance check -----------------------------
  // A received system message to the handler of its code, after the sender
  // check of store/control.h (store/control.cpp). 0.
  int32_t dispatch_system_message(MessageParams* params, const char* peer, const void* data, int32_t len) override;
  // CHECK_ACCEPT, CHECK_BLOCKED or CHECK_HOLD (store/contact_checks.h,
  // store/contact_checks.cpp).
  int32_t check_sender(MessageParams* params, const char* peer, int32_t incoming) override;
  // check_permission on a call request (store/contact_checks.cpp).
  int32_t check_call_permission(MessageParams* params, const char* peer) override;
  // Deletes the message mid, else the conversation of address or gid (up to
  // up_to_ms when not 0), and tells the other devices (store/contact_flags.cpp).
  // Changed rows, -1; 0 without a store.
  int32_t delete_conversation(uint64_t mid, const char* address, uint32_t gid, uint64_t up_to_ms) override;

  // ---- Deletion, clearing and the status history (store/deletion.cpp) --------
  // Deletes (blank: blanks) each message of ids after telling the other
  // devices (code 27); with recall, the own messages among them that are
  // younger than edit_window and not failed are also asked back from their
  // peer or group (code 517, one request per run of the same conversation).
  // An unsent or failed own message is deleted even when blanking is asked.
  // 0 (also without a store).
  int32_t delete_message_list(const uint64_t* ids, int32_t count, int32_t blank, int32_t recall) override;
  // A window (s) of 0 or more replaces edit_window, a mask of 0 or more
  // remote_ops. The edit window in force after the change.
  int32_t set_edit_limits(int32_t window_s, int32_t mask) override;
  // clearMessages (store/status_history.h); -1 without a store. Nothing is
  // sent to peers or to the other devices.
  int32_t clear_conversation(const char* address, uint32_t gid, uint64_t mode) override;
  // The status history of the own message mid to app_notify's
  // on_status_history, one call per member, then (mid, NULL, 0, 0). Rows
  // reported; -1 without a store or for an id of 2^32 or more.
  int32_t get_status_history(uint64_t mid) override;
  // The time (ms) the member at address received (read: read) the own
  // message mid; 0 when unknown, for an id of 2^32 or more, a blank address
  // or without a store.
  uint64_t status_time(uint64_t mid, const char* address, int32_t read) override;

  // ---- Read sessions and read state (store/read_session.cpp) -------------------
  // Opens a session (id 0: a new one; its id, never 0), or changes an open
  // one: RS_CLOSE closes it (0), otherwise its receipts resume with
  // RS_RECEIPTS and pause without (its id). An id that names no open
  // session (closed, or never given), and RS_CLOSE with id 0, open nothing
  // and change nothing: 0 (logged).
  uint32_t read_session_open(uint32_t id, uint32_t flags, uint64_t tid, const char* address, uint32_t gid,
                             const char* query, KestroListener* listener) override;
  // The next page of at most count rows (count <= 0: all) to the listener
  // through on_message. Rows read, or -1 (no store, no such session).
  int32_t read_session_read(uint32_t id, int32_t count) override;
  // Asks the server once for count messages older than the stored ones.
  // 1 when asked, 0 when not (asked before, or no server sync), -1.
  int32_t read_session_sync(uint32_t id, int32_t count) override;
  int32_t read_session_count(uint32_t id, int32_t status_filter) override;                                 // count, -1
  int32_t message_count(uint64_t tid, const char* address, uint32_t gid, int32_t status_filter) override;  // count, -1
  // The newest received message back to unread (mid 0, when nothing is
  // unread; then the new unread count), or the message mid (64-bit ids
  // only; 0). Without a store 0.
  int32_t mark_unread(const char* address, uint32_t gid, uint64_t mid) override;
  // Marks the conversation read (with send_receipt, after a read receipt for
  // its newest received message). The unread messages found, -1 without a store.
  int32_t mark_conversation_read(const char* address, uint32_t gid, int32_t send_receipt) override;
  // flag: the read of every active receipts session completes (marked read,
  // receipts sent); 0: the store is flushed.
  void flush_store(int32_t flag) override;

  // ---- A received batch (store/receive.cpp) ----------------------------------
  // Starts holding the batch's received messages (with an open store). A
  // store asked for (store_wanted) and not open fails the batch at once.
  int32_t batch_begin() override;
  // Writes the held messages in one transaction and, once it is committed,
  // delivers them. 0; -1 when the batch failed: its transaction could not
  // begin, a row of it or its commit could not be written, or the store is
  // missing. Its messages were then neither stored nor delivered from the
  // failure on, and are not counted as received: the batch is not
  // acknowledged and comes again.
  int32_t batch_end() override;
  // 0 when the store takes a write (or none was asked for), else -1.
  int32_t store_writable() override;
  // on_message's work, within the hold of the account it takes: the
  // conversation's record is found under account (engine/peers.h).
  int32_t on_message_held(const AccountHold* account, MessageParams* params, const char* peer, const void* data,
                          int32_t len);

  // ---- IKestro overrides (store/dbapp.cpp) ----------------------------------
  // Keeps listener as app_notify (index and make_default are ignored; the
  // engine's table is not touched). 0.
  int32_t add_listener(int32_t index, INotify* listener, int32_t make_default) override;
  // Opens the message store (database_file_name gives the file). 0, or -1
  // when the name is NULL or the database cannot be opened (logged with
  // SQLite's reason); a failed open leaves the store that was open, if any,
  // in use when it was opened for the uid that runs now, and closes it
  // untouched when it is another account's (after an account switch): the
  // engine then has no store. From the first call on, received batches are
  // acknowledged only once stored (batch_end).
  int32_t open_database(const char* name) override;
  // Fills the message's date fields and, with buf, the phrase for how long
  // ago it was, seen at the engine clock's now (store/reltime.h).
  void relative_time_text(MessageParams* params, char* buf, int32_t granularity_s) override;
  // Completes a decoded rich record and hands it to app_notify's
  // on_message_bundle (store/bundle.cpp). rich->data is cleared; the
  // message's thumbnail becomes the record's. With flag 0 and a record the
  // application did not fill (source 0): filepath = the message's file path,
  // absolute under the data folder; the transfer mode is asked, a download
  // without a local path gets a new media path (stored with the row), and,
  // unless the row is a summary row, the transfer is registered; then
  // finish_bundle. With another flag only finish_bundle (source 0). A path
  // allocated here is freed after the call (rich->filepath then NULL).
  // Nothing is handed on while app_notify is NULL. 0.
  int32_t prepare_message_bundle(MessageParams* params, const char* peer, RichInfo* rich, int32_t flag) override;

  // ---- Settings, ids, resets (store/dbapp_ops.cpp) --------------------------
  // Each gives its failure value (-1, 0 or the default) without a store. The
  // engine keeps its saved state ("g_data") through the binary pair.
  // Names holding "%" are LIKE patterns (delete, list, count).
  int32_t set_setting(const char* name, const char* value) override;  // 0, -1
  int32_t delete_setting(const char* name) override;                  // rows deleted, -1
  // With name and value: *value gets a copy of the first text value (freed
  // with free_setting) or NULL. Without value: each row (every row without
  // a name) goes to on_setting until an answer is negative. Rows seen, -1.
  int32_t get_settings(const char* name, char** value) override;
  int32_t set_setting_int(const char* name, uint64_t value) override;  // decimal text; as set_setting
  // The value read as a decimal number (0 when not numeric); the default
  // when the setting is missing (or on failure).
  uint64_t get_setting_int(const char* name, uint64_t default_value) override;
  int32_t set_setting_binary(const char* name, const void* data, int32_t len) override;  // changed rows, 0, -1
  int32_t get_setting_binary(const char* name, Blob* out) override;                      // 0, -1; caller frees
  int32_t free_setting(char* value) override;                                            // 0
  int32_t count_settings(const char* name, const char* value) override;                  // count, -1
  // A random id never 0, none of the last DBAPP_RECENT_IDS handed out, not
  // stored; the login's forced message-id bits applied. After
  // DBAPP_ID_TRIES draws the last candidate that was not 0.
  uint32_t new_message_id() override;
  // Empties the tables of the mask (store/schema.h resetTables). 0, -1.
  int32_t reset_database(uint32_t mask) override;
  // The newest stored message of the sender (of all for a blank address):
  // its id and, in *time_ms, its time; 0 when none.
  uint64_t last_message(const char* address, uint64_t* time_ms) override;
  // The newest profile time of the one-to-one contacts (0 without a store).
  uint32_t get_contact_profile_time(uint32_t unused) override;

  // ---- Profiles, contacts and groups (store/profiles.cpp, store/groups.cpp) ---
  // Without a store each gives -1, but for the requests that need none
  // (send_profile_query, subscribe_presence and the group requests other
  // than set_group_members and read_group_members) and suppress_contact_sync.
  // The own profile, a group profile or a contact's local profile: stored,
  // and sent to the service when the own or group profile changed. 0, -1.
  int32_t set_contact(ContactRecord* contact) override;
  // Code 34 for the address or, with gid, the group. The send's result; -1
  // when both are empty.
  int32_t send_profile_query(const char* address, uint32_t gid) override;
  // Code 39 for the items; with a duration, blocked contacts are left out
  // (0 without a request when every one is). 0, -1.
  int32_t subscribe_presence(Blob* items, int32_t count, uint32_t gid, uint16_t tag59, uint32_t tag60,
                             uint32_t duration_s, uint32_t flags) override;
  int32_t send_group_profile(uint64_t reference, uint32_t gid, uint32_t tag65, uint32_t tag69, uint32_t tag70,
                             const char* name) override;                                     // code 40; 0, -1
  int32_t remove_group(uint32_t gid) override;                                               // code 40; 0, -1
  int32_t update_group_profile(ProfileRecord* group, int32_t flag) override;                 // code 44; 0, -1
  int32_t request_groups(uint64_t reference, uint32_t gid) override;                         // code 45; 0, -1
  int32_t request_group_members(uint64_t reference, uint32_t gid, uint32_t tag17) override;  // code 42
  // Code 41 with the items (unflagged: blocked contacts left out); -1 and a
  // group status when the account is no longer a member.
  int32_t set_group_members(ProfileRecord* group, Blob* items, int32_t count, int32_t flag) override;
  // The stored members through on_group_member (rows read), or 0 when the
  // stored list is missing or stale and the service was asked.
  int32_t read_group_members(uint64_t reference, uint32_t gid, uint32_t first_id, int32_t ignored,
                             int32_t count) override;
  int32_t suppress_contact_sync(uint32_t id) override;  // skips id's sync entries for 5 s (0: none); 0
  void enable_contact_sync(int32_t on) override;
  int32_t load_contacts(const char* address, uint32_t gid, int32_t limit, int32_t options) override;  // 0, -1
  int32_t get_synced_state(const char* address) override;  // the sync flags, -1 when none
  int32_t sync_contacts(const char** items, int32_t count, uint64_t flags, uint32_t mask, uint32_t value,
                        int32_t option, int32_t start_now) override;  // 0, -1
  int32_t set_contacts_sync_state(const char** items, int32_t count, uint32_t a, uint32_t b, uint32_t c, int32_t option,
                                  int32_t start_now) override;  // 0, -1
  // Kinds 0-2: deleteContactData; 3: both profiles and the contact synced
  // as deleted; 4: code 517 to the contact. The delete's result.
  int32_t clear_contact_data(const char* address, uint32_t gid, int32_t kind) override;
  int32_t check_contacts(const char** addresses, int32_t count) override;  // found in the synced table, -1
  int32_t save_e2e_state(uint32_t uid, const char* address, const void* bytes, int32_t len) override;
  // The stored state copied into state's buffer (with a NUL) when it fits,
  // else into a new allocation marked type 1 that the caller frees;
  // state->len the state's length (0 when none). 0, -1.
  int32_t load_e2e_state(const char* address, Blob* state) override;

  // ---- Profile image upkeep (store/profile_images.cpp) -----------------------
  // At start: renames picture files of the older identity naming to the
  // key-based names while the saved state's version lies in 1..2039999 (the
  // migration's result); 2039999 above that; 0 for version 0 or no store.
  int32_t upgrade_profile_images() override;
  // Before a long wait of the worker: when a contact-sync reply asked for it
  // (maintenance_flags bit 0) and more than 3 days passed since the last
  // refresh (engine clock), sets the times of every picture file a stored
  // profile names to now and saves the refresh's time. Deletes nothing. 0,
  // or -1 when the query failed.
  int32_t cleanup_images(int32_t unused) override;

  // ---- Location subscriptions (store/location_subs.cpp) ----------------------
  // setLocationSubscription on the open store (store/location_subs.h); -1
  // when none is open.
  int32_t subscribe_location(int32_t type, const char* address, uint32_t distance_m, uint32_t duration_s,
                             uint32_t max_subscriptions) override;

  // ---- Backup and restore (store/backup.cpp) --------------------------------
  // Copies the open database to path (backup != 0) or path's contents into
  // the open database (0); the engine then loads its saved state again
  // (CAPI::open_database). 0; -1 failure or no open store; -2 a restore of
  // a file that is not this system's or is another user's; -3 path names
  // the open database itself.
  int32_t backup_database(const char* path, int32_t backup) override;

  // ---- Presence of contacts (store/presence.cpp, store/presence.h) ----------
  // 1 when the contact at address counts as online (the own uid always; the
  // system uid, blocked contacts and a disconnected or background engine
  // never). Subscribes to its presence and makes it current_contact.
  int32_t is_online(const char* address) override;
  // The contact's last-seen time in ms: now while online, 0 when unknown.
  uint64_t last_seen(const char* address) override;
  // 1 when the contact is online in a persistent activity in group gid (0:
  // one-to-one).
  int32_t has_activity(const char* address, uint32_t gid) override;
  // 1 when the contact is online in a timed activity in group gid that has
  // not ended and began after the connection last came up.
  int32_t in_activity(const char* address, uint32_t gid) override;
  // A peer timer fell due (owner: the PeerEntry; PEER_TIMER_*). 0.
  int32_t on_activity_timeout(void* owner, int32_t sub_kind) override;

  // ---- The account scope (store/dbapp.cpp, engine/account.h) ---------------
  // The account ends: its read sessions close, the followed contact, the
  // owed statuses (written first while their file is open; what still fails
  // is set aside with its file), the
  // resend requests and the statuses told of rows never written, the handed
  // rows, the recent sends and the contact-sync progress are forgotten, and
  // the store closes unless next_uid owns it.
  void account_end(uint32_t next_uid, uint32_t next_account) override;
  // At start: a store opened for another account than the one that starts
  // is closed.
  void account_begin() override;
  // Stores replaced during the worker's turn close when it waits again; at
  // the start of a turn what a store's told record owes is told
  // (told_tell_owed).
  void worker_turn(int32_t busy) override;
  // An account hold (engine/holds.h) holds the store in use (store_hold).
  void* held_store_take() override;
  void held_store_let_go(void* store) override;
  // The account's transfers and its link previews are cancelled
  // (previews_cancel).
  void held_work_cancel() override;
  // A message the ending queue held waits when the store in use, the
  // account's own (store/send.cpp), has its row.
  int32_t queued_row_waits(const MessageParams* params) override;
  // A sender the store's whole member list of the group shows is no member
  // (store/receive.cpp); one not known either way is not refused.
  int32_t group_sender_refused(uint32_t gid, const char* peer, uint32_t uid) override;

  // ---- Own fields ------------------------------------------------------------
  INotify* app_notify;  // upper listener; set before start; not owned
  // The store in use; NULL until open_database; owned. Out of reach as a
  // field (StoreSlot): replaced only by store_replace (store_life_lock),
  // read only through store_call, store_hold and store_in_use.
  StoreSlot store_slot;
  mutex_t store_life_lock;  // store_slot's replacement and MessageStore::holds; a leaf
  // The worker is between two waits and may still use a replaced store
  // (store_life_lock).
  int32_t worker_in_turn;
  // Stores replaced and let go of during the worker's turn, closed when it
  // waits again (MessageStore::next_retired; store_life_lock).
  MessageStore* turn_retired;
  // open_database was called: the application keeps its history, so a
  // received batch is acknowledged only once it is in an open store.
  std::atomic<int32_t> store_wanted;
  std::atomic<int32_t> resend_started;          // set by every resend pass, cleared when a connection comes up
  std::atomic<int32_t> pending;                 // stored outgoing messages wait to be handed to the engine
  std::atomic<uint32_t> cleanup_count;          // calls of cleanup_periodic
  std::atomic<uint64_t> last_received_ms;       // `when` of the last message from the wire (worker)
  std::atomic<uint64_t> first_sync_ms;          // time of the first contact sync
  RecentSend recent_sends[DBAPP_RECENT_SENDS];  // cache_lock
  mutex_t cache_lock;              // the recent-send cache and the sent_presence_* fields of peer entries; taken last
  mutex_t send_lock;               // handing messages to the engine; before the queue lock
  mutex_t sync_lock;               // contact syncs
  mutex_t rs_lock;                 // read-session counters, receipt_* and unread fields of peer entries; a leaf
  std::atomic<int32_t> held_back;  // a message was stored as held back while offline
  // Rows handed to the engine and not yet reported sent or failed: id -> the
  // queue generation they were queued under (store/send.h). Its own mutex.
  U64Map handed;
  // Rows whose report came but whose status could not be written (a full
  // disk): id -> the status owed (store/send.h). Its own mutex.
  U64Map status_owed;
  // Rows sent again for a peer's request: id -> when (engine ms; store/send.h,
  // send_resend_bound). Its own mutex.
  U64Map resend_asked;
  // Falls due for the resend pass after a passing refusal (the engine's
  // timer list; store/send.h).
  TimerEntry resend_timer;
  // Statuses still owed to the rows of a store the account scope or another
  // open_database closed (the disk stayed full): kept for that file,
  // owed_aside_path (of account owed_aside_uid; malloc'd, owned), and owed
  // again when it opens. Application threads (set_credentials,
  // open_database); its own mutex.
  U64Map owed_aside;
  uint32_t owed_aside_uid;
  char* owed_aside_path;
  // Link previews made here whose fetch runs: preview number -> its ticket
  // (store/link_preview_result.cpp). Its own mutex; a preview's record is
  // freed only after it left the map, so a cancel visits live ones only.
  U64Map previews;
  std::atomic<uint64_t> preview_count{0};  // numbers given to previews so far
  // The running resend pass ended at a busy or full queue (send_lock).
  int32_t resend_stopped;
  // What the account may send (DBAPP_PERMIT_*). No source sets it yet: every
  // bit counts as set.
  std::atomic<uint32_t> permissions;
  SessionState* state;  // the engine's session-state block
  // Written by application threads, read by the worker.
  std::atomic<uint32_t> sync_skip_id;       // group whose contact-sync entries are skipped (1: own profile)
  std::atomic<uint64_t> sync_skip_until;    // until when (ms) they are skipped
  std::atomic<uint32_t> sync_enabled;       // automatic contact sync (1, default) or off
  mutex_t ids_lock;                         // recent_ids; a leaf but for the connection's mutex
  uint32_t recent_ids[DBAPP_RECENT_IDS];    // the last ids new_message_id gave, oldest first (ids_lock)
  LockedList* read_sessions;                // open read sessions; owned
  std::atomic<PeerEntry*> current_contact;  // the contact whose online state was asked last
  mutex_t presence_lock;                    // presence fields of peer entries (store/presence.h); a leaf
  // Set by application threads (set_edit_limits), read by the worker.
  std::atomic<uint32_t> edit_window;      // s within which peers may change or delete a message (0: never)
  std::atomic<uint32_t> remote_ops;       // remote operations accepted from peers (bit 0: updates)
  uint32_t presence_duration;             // presence subscription length, ms
  uint32_t min_activity;                  // shortest timed activity, ms
  uint32_t online_window;                 // ms a contact counts as online after its last sign of life
  std::atomic<uint64_t> online_since_ms;  // the connection last came up (status 1)
  // Contact-sync state that is not saved (store/contact_sync.h); zero at start.
  std::atomic<uint64_t> sync_last_row;            // highest synced row id sent so far
  std::atomic<uint16_t> sync_explicit;            // an explicit request waits (send even without rows)
  std::atomic<uint16_t> sync_deferred;            // a request could not go and is retried
  std::atomic<uint16_t> sync_building;            // a request is being built and sent (claimed under sync_lock)
  std::atomic<uint16_t> sync_deferred_positions;  // the deferred request asked for positions only
  std::atomic<uint32_t> sync_requests;            // request attempts since the engine started
  std::atomic<uint32_t> members_gid;              // group whose member list was requested last (worker, apps)
  ReceiveBatch rx_batch;                          // the received batch being taken apart (worker)
  // Group records kept aside (store/group_aside.h): some were released,
  // to take at the batch's end (worker); they are being taken (worker).
  int32_t aside_due;
  int32_t aside_taking;
  int32_t aside_full;  // records past the bound were dropped, logged once (worker)
  // The last connection status other than 11 is the engine's conn_status.
};

// The store in use, held: it is neither closed nor freed before
// store_let_go, even when open_database (also one made by a listener called
// from within the holder's own read) or the end of the account replaces it
// meanwhile. NULL when there is none.
MessageStore* store_hold(DBApp* app);
// Whether the store in use is over the database of own, a store held by
// the caller (which cannot be freed meanwhile, so its address names it):
// own itself, or its file opened again. False for NULL.
bool store_in_use_is(DBApp* app, const MessageStore* own);
// Lets go of a store store_hold gave (NULL is ignored); a store replaced
// meanwhile is closed by its last holder.
void store_let_go(DBApp* app, MessageStore* store);
// The one way the engine's store is put out of use: next (may be NULL)
// becomes app->store, the store it replaces is marked retired and closed at
// once, or by its last holder. Every close of the engine's store (another
// database opened, a failed open after an account switch, the end of an
// account or of the engine) goes through here.
void store_replace(DBApp* app, MessageStore* next);

// An application call's hold on the store (store_call_begin): the calls a
// thread is in are a stack, innermost first.
struct StoreCall {
  DBApp* app;
  MessageStore* store;  // held for the call; NULL when none was open at its start
  StoreCall* outer;     // the thread's enclosing call (of any engine)
  int held;             // this call took the hold (no enclosing call of app, nor the batch's)
};
// A call that acts on the store (a send with its checks and the statuses
// the engine reports on its thread meanwhile, a status, a retry) holds the
// store open at its start for its whole length: another thread's
// open_database or the end of the account may replace it meanwhile, and the
// call goes on with the store it began with. A call within a call of the
// same engine on this thread shares the enclosing one's store, and one made
// inside a received batch (a callback's) the batch's. The store held (NULL
// when none is open); store_call_end lets go of it.
MessageStore* store_call_begin(DBApp* app, StoreCall* call);
// A call on a store the caller holds already (work that began on it: a
// transfer's outcome, a preview's result): every store use within it, and
// within the calls it makes (the send of the updated message), acts on
// that store, whichever another thread has opened meanwhile. held may be
// NULL (then the store in use, as store_call_begin).
MessageStore* store_call_on(DBApp* app, StoreCall* call, MessageStore* held);
void store_call_end(StoreCall* call);
// act(store) within a call that holds the store (store_call_begin); act's
// answer. The way every operation an application thread may call reaches
// the store.
template <class Act>
auto store_call(DBApp* app, Act act) -> decltype(act(nullptr)) {
  StoreCall call;
  MessageStore* held = store_call_begin(app, &call);
  const auto r = act(held);
  store_call_end(&call);
  return r;
}
// The store the calling thread acts on: the innermost call's of app on
// this thread, else, on the thread taking a received batch apart, the
// batch's (held from its begin to its end), else, on app's worker between
// two waits, the store in use (one replaced meanwhile closes only when the
// worker waits again). On any other thread NULL, with a log line: code
// that may run there is within a call (store_call).
MessageStore* store_in_use(DBApp* app);

// Periodic deletion of sent receipt and control messages: runs when the
// store is set and force is non-zero or the call is the 1st, 65th, 129th ...
// Every call is counted.
void cleanup_periodic(DBApp* app, int32_t force);
// Empties the recent-send cache.
void sent_cache_clear(DBApp* app);
// A candidate of new_message_id: a value of draw with the login's forced
// low bits applied (forced: which bits, values: what they hold), drawn
// again while it is 0 (0 means "no id" to the store).
uint32_t message_id_candidate(uint32_t (*draw)(void), uint8_t forced, uint8_t values);

// The database file for a name: a name whose first non-blank character is
// not "/" goes into the databases folder ("%s/%s", leading blanks dropped);
// with a non-zero uid, "-<uid>" goes before the extension of the last path
// component ("-%u.%s") or, without one, "-<uid>.db" is appended. 0, or -1
// when the name is NULL, a relative name has no databases folder, or the
// result does not fit size bytes.
int database_file_name(const char* name, const char* databases_folder, uint32_t uid, char* out, size_t size);

// A storage-backed engine over the data folder (as engine_new), no areas
// registered; NULL when out of memory. The facade's query_kestro makes it
// and sets up the areas.
DBApp* dbapp_new(const char* data_folder, int buffer_size);
