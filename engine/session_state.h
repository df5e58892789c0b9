// Session state ("g_data") and the owner file ("DB.SHA256").
//
// The engine keeps a group of its fields across restarts: identity values,
// login and connection state, the on-premise redirect, the host and cookie
// caches, the TLS session, the server's configuration blocks, the rate-limit
// counters, its own end-to-end state, the acknowledged push tokens, the
// location service's state and the store's synchronisation state. Most of
// them live in SessionState (CAPI::session); a few live where their owners
// keep them (CAPI identity fields, WorkerState, ConfigState) and are saved
// and restored from there.
//
// Saved from where their owners keep them: installation id (8), linked
// account's uid (39), server option word (31) and acknowledged push tokens
// (10, 11) in CAPI; hold-back deadline (20), last connection attempt (42) and
// the last batch argument (63) in WorkerState; the on-premise redirect
// (26-30), connect time-out estimates (23, 24), previous address key (44),
// TLS session (49-52, and 48 the trust it was verified under), redirect cache (64, 65) and host cache (144-150) in
// ServerState; the raw configuration blocks (57, 56) and the rate limits
// (54, 181) in ConfigState. Text fields of CAPI restored from the blob point
// into it: replace them with state_set_text.
//
// Blob ("g_data", kept through the settings store):
//
//   offset 0      n, the prefix length (written 16..47; read 16..64, < size)
//   1 .. n-1      random bytes
//   n ..          body, masked: body[i] ^= blob[i % n]
//
// Body: TLV items, numbers little-endian with trailing zero bytes dropped,
// texts with their NUL, each item only when non-zero or non-empty (tag 66
// always); then tag 46 = CRC-64/ECMA-182 of the body bytes before it and
// tag 45 = their number (each only when non-zero). No end item. Tags are
// listed beside the fields below.
//
// The prefix is the mask's key and is stored beside it: the masking only
// keeps the bytes from reading as text. The blob holds the TLS session,
// cookies and key material; its protection is the data folder's and the
// database file's modes (0700 / 0600). Never log any of it.
//
// Owner file: "<data folder>/DB.SHA256", a TLV record of at most 512 bytes
// without end item: tag 5 uid, 6 application account id, 7 installation id
// (4 bytes each, trimmed, each only when non-zero).
//
// Locking: SessionState::lock (recursive) serialises saves with the field
// updates that replace or free memory the encoder reads (state_set_text,
// state_set_buffer, and any code that swaps a buffer of the block, such as
// a raw configuration block or the TLS session). It is taken after any other
// engine lock (queue, table, end-to-end) and the settings store is called
// under it, so a store must not call back into save_settings from another
// thread while holding a lock of its own that such a caller holds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/location_fix.h"
#include "runtime/pool.h"    // Blob
#include "runtime/thread.h"  // mutex_t

class CAPI;
struct HostEntry;
struct TlvCursor;

enum : uint32_t {
  SESSION_BUILD_BASE = 4096,  // the blob's build buffer before the large items
  SESSION_PREFIX_MIN = 16,    // written prefix length: 16 + (random & 31)
  SESSION_PREFIX_SPAN = 32,
  SESSION_PREFIX_READ_MAX = 64,  // the reader accepts 16..64
  SESSION_RATE_TLV = 256,        // room of one rate-rule list
  OWNER_FILE_MAX = 512,
  SESSION_RESET_MASK = 7,  // reset_database: messages, contacts, settings
};

#define SESSION_SETTING_NAME "g_data"
#define OWNER_FILE_NAME "DB.SHA256"

// The settings store the session state is kept in. Without one installed the
// engine's own storage-backed operations serve (set_setting_binary and
// friends; the plain engine has none, so the state then lives in memory
// only). get_binary hands out a malloc'd copy (the caller frees it) and an
// empty Blob for a missing setting.
class ISettingsStore {
 public:
  virtual int32_t set_binary(const char* name, const void* data, int32_t len) = 0;
  virtual int32_t get_binary(const char* name, Blob* out) = 0;
  virtual uint64_t get_int(const char* name, uint64_t default_value) = 0;
  virtual int32_t remove(const char* name) = 0;
  virtual int32_t reset(uint32_t mask) = 0;
};

// A growable byte buffer of the block: capacity 0 marks a view into the
// loaded blob (never freed), otherwise data is malloc'd.
struct StateBuffer {
  uint32_t capacity;
  uint32_t len;
  uint8_t* data;
};

struct SessionState {
  // ---- Kept across clear_session_state -------------------------------------
  mutex_t lock;               // recursive; see above
  ISettingsStore* store;      // NULL: the engine's settings operations
  uint32_t owner_uid;         // the owner values: last read from or
  uint32_t owner_account_id;  // written to the owner file
  uint32_t owner_installation_id;
  uint8_t* loaded;      // the loaded blob (owned, malloc'd); texts
  uint32_t loaded_len;  // and buffers of the block may point into it

  // ---- The block: zeroed by clear_session_state from here on --------------
  uint8_t save_pending;            // a saved field changed; the next save writes it
  uint32_t prev_protocol_version;  // the version the loaded blob was saved by

  // Identity and versions.
  uint32_t save_time_s;     // 3
  uint32_t saved_uid;       // 5: the blob's owner (session_owner when saving)
  uint32_t saved_account;   // 6: its application account id (0: a blob written before it was kept)
  uint32_t options;         // 60: set_options word (0x10 location on)
  uint32_t location_flags;  // 61 (0x20 travelled-distance meter runs)
  uint8_t msgid_bits;       // 53: whole, and its two nibbles:
  uint8_t msgid_forced;     //   high: which low id bits are forced
  uint8_t msgid_values;     //   low: their values
  // 40: the linked account's address (login response tag 41), replaced
  // only by linked_address_set. Never handed out: CAPI::linked_address is
  // its kept copy.
  char* linked_address;

  // Login and connection state.
  uint64_t login_token_id;        // 16: token id of the last successful login
  uint64_t refused_token_id;      // 17: token id the server refused
  uint64_t login_gateway;         // 67: gateway address at the last login
  uint64_t server_time_us;        // 18: server time of the last login response
  uint64_t server_time_local_us;  // 59: engine clock at its receipt
  uint32_t login_response_s;      // 19: last applied login response
  uint32_t last_activity_s;       // 22
  uint32_t refusal_type;          // 25: type byte of the last refusal status
  uint16_t failed_logins;         // 43: persistent failed-login counter
  uint16_t authfail_clears;       // 98: newer tokens that cleared a refusal
  uint16_t contact_permission;    // 66: login response tag 45 (always written)
  uint32_t login_value_30;        // 38: login response tag 30, sent back as 36
  uint32_t login_extra[3];        // 80, 81, 82: login request tags 50, 51, 52
  uint32_t maintenance_flags;     // 99: the store's (bit 0: contact sync ran)

  // ICE and end-to-end.
  char* ice_url;            // 13 (state_set_text)
  uint32_t turn_transport;  // 14
  StateBuffer e2e_own;      // 69: own end-to-end state

  // The store's and the phone-contact synchronisation's state.
  uint64_t sync_answer_ms;        // 32
  uint64_t sync_request_ms;       // 33
  uint64_t sync_wait_ms;          // 37
  uint64_t sync_position;         // 34 (also login request tag 37)
  uint64_t sync_position_2;       // 35
  uint64_t sync_position_3;       // 41
  uint32_t sync_flags;            // 36
  uint64_t phone_sync_ms;         // 128
  uint16_t phone_sync_counts[2];  // 129, 130
  uint16_t phone_country;         // 131

  // Location service.
  uint64_t loc_sent_position;     // 160 (160-162 and 170-177 only when 160 is set)
  uint64_t loc_sent_us;           // 161
  uint32_t loc_sent_accuracy;     // 162
  uint64_t loc_fix_position;      // 170
  uint64_t loc_fix_us;            // 171
  uint64_t loc_update_sent_us;    // 176
  uint64_t loc_reported_us;       // 177
  uint64_t loc_manual_position;   // 163 (163-165 only when 163 is set)
  uint64_t loc_manual_us;         // 164
  uint64_t loc_manual_expiry_us;  // 165 (0: none)
  uint32_t loc_request_value;     // 166 (166-167 only while 167 is ahead)
  uint64_t loc_request_end_us;    // 167
  uint32_t loc_share_value;       // 168 (168-169 only while 169 is ahead)
  uint64_t loc_share_end_us;      // 169
  double loc_meter_m;             // 173: saved as metres * 1000000
  uint64_t loc_meter_start_us;    // 174
  uint64_t loc_meter_end_us;      // 175
  uint32_t loc_visibility;        // 178
  uint32_t loc_searchable_m;      // 179
  // Fixes rebuilt by the load: the last one sent, the current one, and the
  // manual location.
  LocationFix loc_reported;
  LocationFix loc_current;
  LocationFix loc_manual;
};

// Allocates the engine's block (zeroed, lock made) when it has none. 0, -1.
int session_state_init(CAPI* engine);
// Installs a settings store (NULL: the engine's own operations again).
void session_set_store(CAPI* engine, ISettingsStore* store);
// The settings operations through the installed store or the engine's.
int32_t session_store_set_binary(CAPI* engine, const char* name, const void* data, int32_t len);
int32_t session_store_get_binary(CAPI* engine, const char* name, Blob* out);
uint64_t session_store_get_int(CAPI* engine, const char* name, uint64_t default_value);
int32_t session_store_delete(CAPI* engine, const char* name);
int32_t session_store_reset(CAPI* engine, uint32_t mask);

void session_lock(CAPI* engine);
void session_unlock(CAPI* engine);
// Marks the state for saving; saves when marked.
void session_mark_save(CAPI* engine);
int session_save_if_marked(CAPI* engine);

// Builds the blob and stores it under "g_data". The number of bytes stored
// (prefix and body), or -1 when the blob could not be built or the store
// refused it (the saving mark then stays). Clears the saving mark.
int save_settings(CAPI* engine);
// Restores the block from a blob, unmasking it in place. On 0 the engine
// owns the buffer (malloc'd; texts and buffers of the block point into it)
// and frees the previously loaded one. On -1 the buffer stays the caller's:
// a prefix byte out of range changes nothing; a CRC or length mismatch, or a
// blob of another uid (the store is then emptied), leaves the block cleared.
int load_settings(CAPI* engine, uint8_t* buffer, uint32_t len);
// Zeroes the block (heap texts and buffers of the block are freed). 0.
int clear_session_state(CAPI* engine);

// The owner check of the saved state: whether the block holds the state of
// an account other than (uid, account_id): it names an owner and uid, not
// 0, is another, or it names an application account and account_id, not 0,
// is another (a block saved before the account id was kept names none: it
// is the uid's). load_settings runs it with the installed account;
// installing one after a state was loaded without one (a database opened
// before any token) runs it with that account (account_changes,
// engine/account.h).
bool session_of_another(CAPI* engine, uint32_t uid, uint32_t account_id);
// The account whose state the block holds: the installed one, else the one
// the loaded state names (a database opened before any token, or a user
// the service refused), 0 for none. A save with no user installed keeps
// that owner. session_owner_account is its application account id (0: none
// known).
uint32_t session_owner(CAPI* engine);
uint32_t session_owner_account(CAPI* engine);
// The owner a saved blob names (items 5 and 6), read from a copy without
// loading it: 0, or -1 when it is no blob (*uid and *account_id then 0).
int session_blob_owner(const uint8_t* blob, uint32_t len, uint32_t* uid, uint32_t* account_id);
// A database with no saved state was opened: a block that holds another
// account's state than the installed one (any account's while none is
// installed) is cleared, so that the file holds no state of another.
void session_forget_another(CAPI* engine);
// A user was installed without ending an account: a state that names no
// owner yet, in the open database (one opened before any token), is saved
// at once as this user's, so that a later start that opens it before a
// token finds its owner.
void session_claim(CAPI* engine);

// The blob's items as one table describes them to the writer and the reader,
// in the order they are written (for tests): each item's tag and, for a
// number kept in one plain field of the engine, the field's width and where
// it is (width 0 and no field for the other items). Fills at most max views
// and returns the number of items.
struct SessionItemView {
  uint16_t tag;
  uint8_t width;
  void* field;
};
size_t session_items(CAPI* engine, SessionItemView* out, size_t max);
// Installation id, refused token id and hold-back deadline from the
// settings of the layout before the blob; 0 after migrating, -1 when there
// is nothing to migrate.
int migrate_legacy_settings(CAPI* engine);

// Items 144-150 of one host entry (nothing for an entry without name,
// addresses or resolved time); an item that does not fit is left out. 0.
int save_host_entry(const HostEntry* entry, TlvCursor* cursor);

void owner_file_write(CAPI* engine);
// 0, or -1 when the file is missing or empty.
int owner_file_read(CAPI* engine);

// 1 when p points into the loaded blob.
int in_loaded_state(CAPI* engine, const void* p);
// Replaces a text field of the block with a heap copy of len bytes (up to a
// NUL); an old text inside the loaded blob is dropped, any other is freed.
// An empty text leaves NULL. 0, or -1 when memory ran out (field NULL).
int state_set_text(CAPI* engine, char** field, const char* text, int len);
// SessionState::linked_address becomes text (its first len bytes, as
// state_set_text; NULL: none), and CAPI::linked_address its kept copy. 0,
// or -1 out of memory.
int linked_address_set(CAPI* engine, const char* text, int len);
// Copies bytes into a buffer of the block; a buffer too small is replaced by
// one of len + extra bytes (the old one freed unless it was a view). 0, -1.
int state_set_buffer(CAPI* engine, StateBuffer* buffer, const void* data, uint32_t len, uint32_t extra);
