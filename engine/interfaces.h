// The engine's interfaces.
//
// The facade and the language bindings call these operations by their place
// in the interface, so the order of declaration is part of the binary
// interface: never reorder, insert or remove an operation. Reserved slots keep
// the places of operations that have no effect.
//
//   IKestro       the engine (primary base of the engine object)
//   IKestroConf   group calls
//   IKestroSfu    the handle query_sfu hands out (a destructor only)
//   IKestroUtils  utilities
//   INotify       listener of engine events (26 operations)
//
// Result conventions: 0 success, -1 failure; the send path answers the small
// positive codes 133, 134, 138, 140, 141, 145, 155, 157 and 158.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/call_interfaces.h"
#include "engine/records.h"
#include "runtime/pool.h"  // Blob
#include "runtime/ssl.h"   // SslListener

struct ContactRecord;  // a stored contact or group with its profile
struct ProfileRecord;  // a decoded profile
struct LocationFix;
struct GeoResult;
class KestroListener;

// The application's request of location_get_peer and location_search_nearby.
struct LocationQuery {
  uint64_t id;        // the request's id, given back with its answer
  uint32_t expiry;    // s
  uint32_t distance;  // m: the search radius (0: 1000 m), or a subscription's distance
  uint32_t duration;  // s: of a subscription or search
  double latitude;    // degrees: the search point; a coordinate beyond +-360
  double longitude;   //   (LOCATION_QUERY_OWN_FIX) searches around the own device fix
};

// A query coordinate that stands for the own current device fix.
constexpr double LOCATION_QUERY_OWN_FIX = 1000.0;

// The application's record for the phone operations of IKestroUtils. The
// operations clear it (all but `spare`) before filling it, except
// phone_parse, which writes into it. Texts are the engine's: country texts
// are static; a contact name is a copy that stays valid until the engine is
// released.
struct PhoneNumberInfo {
  int16_t calling_code;
  uint8_t spare;             // the application's; the engine leaves it untouched
  char digits[32];           // the canonical number, calling code first
  char formatted[69];        // display text (phone_parse with the format flag)
  const char* contact_name;  // name kept for the number by a sync, or NULL
  const char* country_name;
  const char* iso;       // ISO 3166-1 alpha-2 code
  const char* national;  // the national number: into digits
};

// Connection statuses reported through INotify::on_connection_status.
enum : int32_t {
  CONN_ONLINE = 1,
  CONN_OFFLINE = 2,
  CONN_SIGNED_IN_ELSEWHERE = 3,
  CONN_AUTH_FAILED = 4,
  CONN_STOPPED = 5,
  CONN_CONNECTING = 6,
  CONN_FAILED_RETRYING = 7,
  CONN_NO_NETWORK = 8,
  CONN_ONPREM_DOWN = 9,
  CONN_BATCH_ACKED = 11,  // internal: a sent batch was acknowledged
  CONN_NOTICE = 20,       // fatal login code 139, or a login notice
  CONN_NOTICE_FLAGGED = 21,
};

// Result codes of the send and login paths.
enum : int32_t {
  KR_BAD_REQUEST = 133,
  KR_HELD = 134,
  KR_E2E_BLOCKED = 138,
  KR_RATE_LIMITED = 140,
  KR_NOT_PERMITTED = 141,
  KR_REDIRECT = 145,
  KR_CLOSED = 155,
  KR_BUSY = 157,
  KR_NO_ROOM = 158,
};

// ---------------------------------------------------------------------------
// INotify: the listener of engine events. Every listener of the engine
// derives from it. No virtual destructor: listeners are never deleted
// through this interface. Six operations have bodies here; the other twenty
// are implemented by every listener.
// ---------------------------------------------------------------------------
class INotify {
 public:
  // A received message, or the echo of an outgoing one (status 0).
  virtual int32_t on_message(MessageParams* params, const char* peer, const void* data, int32_t len) = 0;
  virtual int32_t on_message_bundle(MessageParams* params, const char* peer, RichInfo* rich) = 0;
  // Delivery and read reports, echoes of acknowledged records (value =
  // is-last), undeliverable messages (status 132, value 1).
  virtual int32_t on_message_status(MessageParams* params, const char* peer, int32_t value) = 0;
  // One member's delivery and read time of a group message; address NULL
  // marks the end of the list.
  virtual int32_t on_status_history(uint64_t id, const char* address, uint64_t delivered_ms, uint64_t read_ms) = 0;
  // Asks for a preview image of a file; -1 when none is given.
  virtual int32_t on_file_image(int32_t kind, const char* path, ImageBuffer* image) = 0;
  virtual int32_t dispatch_system_message(MessageParams* params, const char* peer, const void* data, int32_t len) {
    return 0;
  }
  // (uid, address, NULL) stores a mapping; (uid, NULL, entry) and
  // (0, address, entry) fill the entry; (0, NULL, NULL) resets every stored
  // check time.
  virtual int32_t on_uid_mapping(uint32_t uid, const char* address, PeerEntry* entry) { return 0; }
  virtual int32_t on_group_record(PeerEntry* group) { return 0; }
  virtual int32_t on_profile_time(uint32_t uid, const char* address, uint32_t gid, uint32_t new_time,
                                  uint32_t old_time) {
    return 0;
  }
  // (status, argument, 0, NULL); CONN_*.
  virtual int32_t on_connection_status(int32_t status, int32_t argument, uint8_t zero, void* unused) = 0;
  virtual int32_t on_presence(MessageParams* params, const char* peer, int32_t activity, int32_t value) = 0;
  // A call event: the address for requests, refusals and missed calls,
  // else NULL; a media proxy passes its data here instead.
  virtual int32_t on_call(uint32_t uid, uint32_t call_id, int32_t status, const void* address_or_data, int32_t len,
                          uint64_t flags, uint64_t value1, uint64_t value2, int32_t extra) = 0;
  virtual int32_t on_group_call(uint32_t uid, uint32_t stream, const char* address, const char* name, uint32_t flags,
                                uint32_t value9, uint32_t value21) = 0;
  virtual int32_t on_group_call_message(uint32_t a, uint32_t b, int32_t code, uint32_t c, uint32_t d, uint32_t e,
                                        uint32_t f, uint32_t g, const char* text, const char* text2, uint32_t h) = 0;
  virtual int32_t on_profile(ContactRecord* contact) = 0;
  virtual int32_t on_group_member(uint32_t gid, const Blob* group_data, const Blob* group_image, const Blob* member,
                                  int32_t member_type, uint64_t reference, int32_t flags) = 0;
  virtual int32_t on_group_profile(ProfileRecord* profile) = 0;
  virtual int32_t on_group_status(ProfileRecord* profile) = 0;
  virtual int32_t on_profile_list(uint64_t search_id, const void* body, int32_t len) { return 0; }
  virtual int32_t on_profile_entry(uint64_t search_id, ContactRecord* contact) = 0;
  // Location events. The engine raises type 100 (the application is asked
  // for a fresh fix) and 101 (a new current fix) as (0, type, 0, 0, NULL, 0).
  virtual int32_t on_location(uint64_t id, uint8_t type, uint8_t answer, uint32_t value, const Blob* address,
                              uint32_t gid) = 0;
  virtual int32_t on_setting(const char* name, const char* value) = 0;
  virtual void on_sync_end(uint32_t sync_id, uint32_t count, uint64_t flags) {}
  virtual int32_t on_e2e_status(const char* address, int32_t state) = 0;
  virtual int32_t on_phone_contacts(void* list, int32_t count, int32_t value) = 0;
  // kind 1 for every TURN server; (1, NULL, NULL, NULL) ends a list.
  virtual int32_t on_ice_servers(uint32_t kind, const char* url, const char* user, const char* credential) = 0;
};

// ---------------------------------------------------------------------------
// IKestro: the engine. A virtual destructor, then 209 operations.
// ---------------------------------------------------------------------------
class IKestro {
 public:
  virtual ~IKestro() {}

  // Life cycle of the worker.
  virtual int32_t start() = 0;
  virtual int32_t join() = 0;
  virtual int32_t stop() = 0;
  virtual int32_t unreachable(uint32_t kinds, uint32_t ms) = 0;
  virtual int32_t is_auth_blocked() = 0;
  virtual int32_t get_server_flag_6() = 0;
  virtual int32_t is_fresh_state() = 0;
  virtual void set_foreground(int32_t on) = 0;
  virtual void set_foreground_state(int32_t on) = 0;
  // Configuration.
  virtual void set_port_mode(uint8_t mode) = 0;
  virtual void set_reserved_value(int32_t unused, uint32_t value) = 0;
  virtual void set_login_flags(uint32_t flags) = 0;
  virtual int32_t set_device(int32_t platform, const char* kind, const char* app_id, const char* api_version,
                             const char* os_version, const char* time_sample) = 0;
  virtual void set_device_flag() = 0;
  virtual void set_network_operator(uint16_t mcc, uint16_t mnc, const char* name) = 0;
  virtual void set_cpu_info(int32_t count, uint64_t word, int32_t value) = 0;
  virtual void set_options(uint32_t bits, int32_t on) = 0;
  virtual int32_t set_credentials(const char* token) = 0;
  virtual int32_t add_listener(int32_t index, INotify* listener, int32_t make_default) = 0;
  virtual void set_login_mode(int32_t mode, const char* text) = 0;
  virtual void set_push_token(const char* token, int32_t kind) = 0;
  virtual int32_t set_queue_size(int32_t size, int32_t unused) = 0;
  virtual int32_t set_network(int32_t type, uint32_t ipv4, uint32_t value, const char* gateway_mac, int32_t unused) = 0;
  // Data folders.
  virtual int32_t set_path(Blob* root, Blob* temp, int32_t unused) = 0;
  virtual int32_t file_transfer_set_url(const char* url, const char* auth) = 0;
  virtual void set_presence_mode(uint8_t mode) = 0;
  virtual void set_presence_type(uint32_t value) = 0;
  virtual void set_presence_class(uint8_t presence_class) = 0;
  virtual int32_t temp_file_path(const char* prefix, const char* extension, char* buf, int32_t size) = 0;
  virtual const char* thumbnail_path() = 0;
  virtual const char* profiles_path() = 0;
  virtual const char* media_path(int32_t type, int32_t dated, int32_t sent) = 0;
  virtual const char* root_path() = 0;
  virtual const char* databases_path() = 0;
  virtual const char* images_path(int32_t sent) = 0;
  virtual const char* videos_path(int32_t sent) = 0;
  virtual const char* audios_path(int32_t sent) = 0;
  virtual const char* files_path(int32_t sent) = 0;
  virtual void set_profile_time_mask(uint16_t mask) = 0;
  virtual uint16_t get_profile_time_mask() = 0;
  virtual uint16_t get_session_config_13() = 0;
  virtual uint32_t get_contact_profile_time(uint32_t unused) = 0;
  // Sending.
  virtual int32_t message(MessageParams* params, const char* to, const void* data, int32_t len) = 0;
  virtual int32_t request_send() = 0;
  virtual int32_t reserved_slot_48(int32_t flag, int32_t value) = 0;
  virtual uint32_t new_message_id() = 0;
  virtual uint64_t now_ms() = 0;
  virtual int32_t add_message(MessageParams* params, const char* peer, const void* data, int32_t len) = 0;
  virtual int32_t send_raw(const char* to, uint32_t id, int32_t expiry, const void* data, int32_t len) = 0;
  // Location service.
  virtual void location_set_params(uint32_t min_distance_m, uint32_t share_distance_m, uint32_t min_interval) = 0;
  virtual void location_meter_set(int32_t mode, uint32_t duration_s) = 0;
  virtual double location_meter_get() = 0;
  virtual int32_t location_get_peer(const char* address, uint32_t gid, LocationQuery* query, LocationFix* fix,
                                    GeoResult* result) = 0;
  virtual int32_t location_get_own(LocationFix* fix, GeoResult* result, int32_t current) = 0;
  virtual int32_t location_set(uint64_t age_us, int32_t type, uint32_t duration_s, double latitude, double longitude,
                               double accuracy) = 0;
  virtual int32_t location_unsubscribe(const char* address, uint32_t gid, int32_t cancel) = 0;
  virtual void location_set_visibility(uint32_t visibility) = 0;
  virtual void location_set_searchable_dist(uint32_t distance_m) = 0;
  virtual int32_t location_search_nearby(LocationQuery* query, int32_t option_a, int32_t option_b) = 0;
  virtual int32_t location_search_more(uint64_t search_id) = 0;
  virtual int32_t location_share(const char* address, uint32_t gid, uint32_t duration_s, uint32_t distance_m,
                                 int32_t flag) = 0;
  virtual void reserved_slot_65(int32_t value) = 0;
  virtual int32_t set_server_host(const char* host) = 0;
  // End-to-end encryption.
  virtual int32_t e2e_set_level(int32_t level, int32_t flag) = 0;
  virtual int32_t e2e_set_ciphers(uint32_t enabled, uint32_t preferred) = 0;
  virtual int32_t e2e_set_tag_length(int32_t option) = 0;
  virtual int32_t e2e_set_aad(const char* address, const void* bytes, int32_t len) = 0;
  virtual int32_t e2e_set_password(const char* address, const void* bytes, int32_t len) = 0;
  virtual int32_t e2e_set_certificate(const char* address, const char* path) = 0;
  virtual int32_t e2e_get_certificate(const char* path) = 0;
  virtual int32_t e2e_reset_peer(const char* address) = 0;
  // The organisation (0), common name (1) or uid (2) of the peer's
  // certificate: the engine's copy, valid as long as the engine; NULL when
  // none.
  virtual const char* e2e_get_peer_info(const char* address, int32_t which) = 0;
  virtual int32_t e2e_get_fingerprint(const char* address, int32_t which, char* out) = 0;
  virtual int32_t e2e_get_peer_status(const char* address) = 0;
  virtual int32_t e2e_is_active(const char* address) = 0;
  virtual int32_t save_e2e_state(uint32_t uid, const char* address, const void* bytes, int32_t len) = 0;
  virtual int32_t load_e2e_state(const char* address, Blob* state) = 0;
  virtual int32_t e2e_set_limits(int32_t which, int32_t min_count, int32_t max_count, int32_t min_seconds,
                                 int32_t max_seconds) = 0;
  virtual int32_t e2e_format_fingerprint(const char* code, int32_t mode, char* out) = 0;
  // Store: database, read sessions, housekeeping, settings, contacts.
  virtual int32_t open_database(const char* name) = 0;
  virtual int32_t reset_database(uint32_t mask) = 0;
  virtual int32_t backup_database(const char* path, int32_t backup) = 0;
  virtual uint32_t read_session_open(uint32_t id, uint32_t flags, uint64_t tid, const char* address, uint32_t gid,
                                     const char* query, KestroListener* listener) = 0;
  virtual int32_t read_session_read(uint32_t id, int32_t count) = 0;
  virtual int32_t read_session_sync(uint32_t id, int32_t count) = 0;
  virtual int32_t read_session_count(uint32_t id, int32_t status_filter) = 0;
  virtual int32_t message_count(uint64_t tid, const char* address, uint32_t gid, int32_t status_filter) = 0;
  virtual int32_t mark_unread(const char* address, uint32_t gid, uint64_t mid) = 0;
  virtual int32_t mark_conversation_read(const char* address, uint32_t gid, int32_t send_receipt) = 0;
  virtual int32_t delete_message_list(const uint64_t* ids, int32_t count, int32_t blank, int32_t recall) = 0;
  virtual int32_t delete_conversation(uint64_t mid, const char* address, uint32_t gid, uint64_t up_to_ms) = 0;
  virtual int32_t set_edit_limits(int32_t window_s, int32_t mask) = 0;
  virtual int32_t clear_conversation(const char* address, uint32_t gid, uint64_t mode) = 0;
  virtual int32_t get_status_history(uint64_t mid) = 0;
  virtual uint64_t status_time(uint64_t mid, const char* address, int32_t read) = 0;
  virtual int32_t set_setting(const char* name, const char* value) = 0;
  virtual int32_t delete_setting(const char* name) = 0;
  virtual int32_t get_settings(const char* name, char** value) = 0;
  virtual int32_t set_setting_int(const char* name, uint64_t value) = 0;
  virtual uint64_t get_setting_int(const char* name, uint64_t default_value) = 0;
  virtual int32_t set_setting_binary(const char* name, const void* data, int32_t len) = 0;
  virtual int32_t get_setting_binary(const char* name, Blob* out) = 0;
  virtual int32_t free_setting(char* value) = 0;
  virtual int32_t count_settings(const char* name, const char* value) = 0;
  virtual void enable_contact_sync(int32_t on) = 0;
  virtual int32_t add_contact_to_sync(const Blob* address, int32_t force) = 0;
  virtual int32_t get_synced_state(const char* address) = 0;
  virtual int32_t set_contact(ContactRecord* contact) = 0;
  virtual int32_t load_contacts(const char* address, uint32_t gid, int32_t limit, int32_t options) = 0;
  virtual int32_t sync_contacts(const char** items, int32_t count, uint64_t flags, uint32_t mask, uint32_t value,
                                int32_t option, int32_t start_now) = 0;
  virtual int32_t set_contacts_sync_state(const char** items, int32_t count, uint32_t a, uint32_t b, uint32_t c,
                                          int32_t option, int32_t start_now) = 0;
  virtual int32_t clear_contact_data(const char* address, uint32_t gid, int32_t kind) = 0;
  virtual int32_t check_contacts(const char** addresses, int32_t count) = 0;
  virtual int32_t send_profile_query(const char* address, uint32_t gid) = 0;
  virtual int32_t suppress_contact_sync(uint32_t id) = 0;
  // Profile pictures.
  virtual int32_t profile_image_set_limits(uint32_t max_width, uint32_t max_height, uint32_t max_long_side,
                                           uint32_t max_pixels, int32_t thumbnail) = 0;
  virtual int32_t profile_image_path(const Blob* address, uint32_t gid, int32_t own, int32_t thumbnail, int32_t larger,
                                     char* buf) = 0;
  virtual int32_t profile_image_cache_path(uint64_t hash, int32_t variant, char* buf) = 0;
  virtual int32_t profile_image_cache_path_for(const Blob* key, int32_t variant, char* buf) = 0;
  virtual int32_t profile_image_existing_path(const Blob* key, int32_t variant, char* buf) = 0;
  virtual int32_t profile_image_delete(const Blob* key) = 0;
  virtual int32_t profile_image_key(const Blob* address, uint32_t gid, int32_t own, int32_t number, int32_t l_flag,
                                    char* buf) = 0;
  virtual int32_t profile_image_failed(const Blob* key) = 0;
  virtual int64_t profile_image_status(const Blob* key) = 0;
  virtual int32_t profile_image_load(const Blob* key, int32_t variant, ImageBuffer* out) = 0;
  virtual int32_t profile_image_convert(ImageBuffer* in, ImageBuffer* out) = 0;
  virtual int32_t profile_image_reprocess(const Blob* key, ImageBuffer* out) = 0;
  virtual int32_t profile_image_make_thumbnails(const Blob* key) = 0;
  virtual int32_t profile_image_rename(const Blob* old_key, const Blob* new_key) = 0;
  virtual int32_t profile_image_save(const Blob* key, ImageBuffer* image, char* path_buf, ImageBuffer* out) = 0;
  // Blob items 0..5 of a caller's record.
  virtual int32_t blob_slot_set(void* record, int32_t item, const void* data, int32_t len) = 0;
  virtual void* blob_slot_get(void* record, int32_t item, int32_t* len) = 0;
  // Groups and profile requests.
  virtual int32_t send_group_profile(uint64_t reference, uint32_t gid, uint32_t tag65, uint32_t tag69, uint32_t tag70,
                                     const char* name) = 0;
  virtual int32_t remove_group(uint32_t gid) = 0;
  virtual int32_t set_group_members(ProfileRecord* group, Blob* items, int32_t count, int32_t flag) = 0;
  virtual int32_t request_group_members(uint64_t reference, uint32_t gid, uint32_t tag17) = 0;
  virtual int32_t read_group_members(uint64_t reference, uint32_t gid, uint32_t first_id, int32_t ignored,
                                     int32_t count) = 0;
  virtual int32_t request_groups(uint64_t reference, uint32_t gid) = 0;
  virtual int32_t update_group_profile(ProfileRecord* group, int32_t flag) = 0;
  virtual int32_t subscribe_presence(Blob* items, int32_t count, uint32_t gid, uint16_t tag59, uint32_t tag60,
                                     uint32_t duration_s, uint32_t flags) = 0;
  // Connection state.
  virtual int32_t get_logged_in() = 0;
  virtual int32_t get_connection_status() = 0;
  virtual uint64_t get_login_time() = 0;
  // Message operations.
  virtual int32_t send_read_receipt(uint16_t type, const char* peer, uint32_t gid, uint64_t read_id) = 0;
  virtual int32_t send_presence(MessageParams* params, const char* peer, int32_t activity, int32_t value,
                                int32_t interval) = 0;
  virtual int32_t send_file_message(MessageParams* params, const char* peer, RichInfo* rich) = 0;
  virtual int32_t forward_message(MessageParams* params, const char* to, uint64_t stored_id, int32_t received) = 0;
  virtual int32_t update_file_transfer(uint64_t mid, int32_t progress, ImageBuffer* thumbnail, const char* url,
                                       const char* file_tag, const char* path) = 0;
  virtual int32_t set_message_thumbnail(uint64_t mid, ImageBuffer* image, const char* path) = 0;
  virtual int32_t file_path_for_tag(const char* file_tag, Blob* out) = 0;
  virtual int32_t release_message(uint64_t id, uint64_t set_bits) = 0;
  virtual int32_t retry_message(uint64_t id) = 0;
  virtual int32_t resend_from(const char* peer, uint64_t id) = 0;
  virtual int32_t update_message_flags(uint64_t id, uint64_t set_bits, uint64_t clear_bits) = 0;
  virtual int32_t check_sender(MessageParams* params, const char* peer, int32_t incoming) = 0;
  // One-to-one calls.
  virtual int32_t call_place(const char* address, int32_t video) = 0;
  virtual int32_t call_answer(int32_t ignored, int32_t video, int32_t take_waiting) = 0;
  virtual int32_t call_hangup(uint32_t call_id, int32_t status, int32_t reject_waiting) = 0;
  virtual int32_t call_mute(int32_t audio, int32_t video, int32_t mute) = 0;
  virtual int32_t call_hold(int32_t on) = 0;
  virtual int32_t reserved_slot_164() = 0;
  virtual int32_t set_turn_credentials(int32_t unused, const char* user, const char* credential) = 0;
  virtual int32_t call_prepare_media(int32_t disable_turn) = 0;
  virtual int32_t call_send_info(uint64_t value, uint16_t a, uint16_t b) = 0;
  virtual int32_t call_has_waiting() = 0;
  virtual uint32_t call_get_id() = 0;
  virtual int32_t call_set_external_state(int32_t busy_status, int32_t event) = 0;
  virtual int32_t call_get_mute_state() = 0;
  virtual void set_call_factory(int32_t video, CallFactory factory) = 0;
  virtual int32_t call_observer_event(int32_t event, const void* data, int32_t len) = 0;
  // Identity: any thread may read it, also while another switches the
  // account. The texts (get_address, get_linked_or_own_address: the own
  // address, and a linked device's account's) are the engine's and stay
  // valid, unchanged, until the engine is released: a switch or a login
  // that replaces them frees none; NULL while none is known.
  virtual uint32_t get_uid() = 0;
  virtual int32_t reserved_slot_175() = 0;
  virtual uint32_t get_linked_uid() = 0;
  virtual uint32_t get_unique_id() = 0;
  virtual uint32_t get_app_id() = 0;
  virtual uint32_t get_secondary_uid() = 0;
  virtual const char* get_address() = 0;
  virtual const char* get_app_name() = 0;
  virtual uint32_t get_system_uid() = 0;
  virtual int32_t is_own_uid(uint32_t uid) = 0;
  virtual uint32_t own_message_id(uint64_t id) = 0;
  virtual uint32_t get_linked_or_own_uid() = 0;
  virtual const char* get_linked_or_own_address() = 0;
  virtual int32_t get_clock_format() = 0;
  virtual int32_t get_server_flag_16() = 0;
  virtual uint32_t get_login_response_id() = 0;
  // Call state.
  virtual int32_t call_get_type(uint32_t uid, uint32_t gid) = 0;
  // The current call's peer address, NULL without a call. The text is a
  // copy the engine keeps as long as it lives (one per address), valid and
  // unchanged after the call ended and after a switch of account; the
  // caller does not free it.
  virtual const char* call_get_peer() = 0;
  virtual uint32_t groupcall_get_gid() = 0;
  // The installed account's record of the address (made when missing, its
  // mapping refreshed), looked up under a hold of the account. A switch of
  // account frees it: it is answered only to a caller that holds the
  // account itself (a call of the library, work that holds it, the worker),
  // which uses it within that hold; any other caller gets NULL.
  virtual PeerEntry* get_peer_by_address(uint32_t uid, const char* address, int32_t len) = 0;
  virtual int32_t set_call_option(int32_t option, int32_t value, void* pointer) = 0;
  // Presence queries.
  virtual int32_t in_activity(const char* address, uint32_t gid) = 0;
  virtual int32_t has_activity(const char* address, uint32_t gid) = 0;
  virtual int32_t is_online(const char* address) = 0;
  virtual uint64_t last_seen(const char* address) = 0;
  // File transfers.
  virtual int32_t file_transfer_start(uint64_t id, int32_t type, const char* url, const char* form) = 0;
  virtual int32_t file_transfer_stop(uint64_t id, int32_t type) = 0;
  virtual int32_t file_transfer_progress(uint64_t id, int32_t type, int32_t percent, void* transfer,
                                         const char* url) = 0;
  virtual int32_t file_transfer_add(uint64_t id, int32_t type, uint32_t flags, const char* path, const char* url) = 0;
  virtual int32_t file_transfer_active_count() = 0;
  // Stored messages.
  virtual int32_t get_message(uint64_t mid, MessageParams* params, RichInfo* rich, Blob* body, char** sender) = 0;
  virtual int32_t load_message_image(uint64_t mid, const char* path, ImageBuffer* image) = 0;
  virtual int32_t reserved_slot_206() = 0;
  virtual int32_t find_tlv_value(const uint8_t* buf, int32_t len, uint16_t type, const uint8_t** value) = 0;
  virtual void relative_time_text(MessageParams* params, char* buf, int32_t granularity_s) = 0;
  virtual uint64_t server_time_us() = 0;
  virtual uint64_t server_time_s() = 0;
  virtual int32_t upgrade_profile_images() = 0;
  virtual int32_t cleanup_images(int32_t unused) = 0;
};

// ---------------------------------------------------------------------------
// IKestroConf: group calls. No destructor.
// ---------------------------------------------------------------------------
class IKestroConf {
 public:
  virtual int32_t groupcall_join(int32_t ignored) = 0;
  // pairs: count pairs of two 32-bit values.
  virtual void groupcall_send_message(uint16_t type, uint32_t a, uint32_t b, uint16_t c, uint64_t d,
                                      const uint32_t* pairs, int32_t count) = 0;
  virtual int32_t groupcall_send_text(uint32_t a, uint32_t b, const char* text) = 0;
  virtual int32_t groupcall_add_local_stream(uint32_t stream, uint32_t flags) = 0;
  // size: width | height << 16.
  virtual int32_t groupcall_call(uint32_t uid, uint32_t stream, uint32_t flags, uint32_t size, int32_t ask) = 0;
  virtual int32_t groupcall_hangup(uint32_t uid, uint32_t stream) = 0;
  virtual int32_t groupcall_send_media_data(uint32_t uid, uint32_t stream, uint32_t size, int32_t type,
                                            const char* text, const char* text2, uint32_t value) = 0;
  virtual int32_t groupcall_mute(uint32_t uid, uint32_t stream, int32_t audio, int32_t video, int32_t mute) = 0;
  virtual int32_t groupcall_set_resolution(uint32_t uid, uint32_t stream, uint32_t size, int32_t ignored) = 0;
  virtual int32_t groupcall_start(uint32_t gid) = 0;
  virtual int32_t groupcall_leave(int32_t ignored) = 0;
};

// ---------------------------------------------------------------------------
// IKestroSfu: the handle query_sfu hands out.
// ---------------------------------------------------------------------------
class IKestroSfu {
 public:
  virtual ~IKestroSfu() {}
};

// ---------------------------------------------------------------------------
// IKestroUtils: utilities. No destructor.
// ---------------------------------------------------------------------------
class IKestroUtils {
 public:
  virtual uint32_t utils_random32() = 0;
  virtual uint64_t utils_random64() = 0;
  virtual int32_t utils_delete_file(const char* path, const char* folder) = 0;
  virtual int32_t utils_file_extension(const char* url, char* buf, int32_t size) = 0;
  virtual int32_t utils_file_name(const char* url, char* buf, int32_t size, int32_t without_extension) = 0;
  virtual int32_t utils_write_file(const char* path, const void* data, int32_t len) = 0;
  virtual int32_t utils_copy_file(const char* source, const char* destination) = 0;
  virtual uint32_t utils_crc32(const void* data, int32_t len) = 0;
  // The URL into buf (size bytes with its NUL); its length, or -1 (buf
  // empty) when it does not fit.
  virtual int32_t static_map_url(int32_t zoom, const char* key, char* buf, int32_t size, double latitude,
                                 double longitude) = 0;
  virtual int32_t phone_prepare() = 0;
  virtual int32_t phone_set_mcc(int32_t mcc) = 0;
  virtual int32_t phone_set_own_number(const char* number, const char* country, PhoneNumberInfo* info) = 0;
  virtual int32_t phone_set_country(const char* country, PhoneNumberInfo* info) = 0;
  virtual int32_t phone_get_country(const char* country, PhoneNumberInfo* info) = 0;
  virtual int32_t phone_get_country_by_mcc(int32_t mcc, PhoneNumberInfo* info) = 0;
  virtual int32_t phone_unsupported(int32_t a, int32_t b, int32_t c) = 0;
  virtual int32_t phone_parse(const char* number, uint32_t flags, const char* country, PhoneNumberInfo* info) = 0;
  virtual int32_t contacts_sync_begin(uint32_t parse_flags, uint32_t mode_flags, int32_t capacity) = 0;
  virtual int64_t contacts_sync_add(const char* number, const char* name) = 0;
  virtual int32_t contacts_sync_end() = 0;
  virtual int32_t contacts_sync_reset() = 0;
  virtual int32_t contacts_sync_schedule() = 0;
  // buf must hold strlen(name) + 7 bytes.
  virtual void utils_short_name(const char* name, char* buf) = 0;
};
