// The messaging engine object.
//
// One CAPI holds every piece of engine state and implements the engine's
// interfaces. It is made by engine_new (a plain engine without a store) or
// as the base of the storage-backed engine, which derives from INotify and
// then CAPI, overrides the storage-backed operations and registers itself as
// listener 0 and the default listener. The areas of the layers above are
// handed to it after it is made (engine/upcalls.h); the facade's
// query_kestro_base and query_kestro do so.
//
// The engine lives as long as the process: its destructor (the release)
// ends the engine's threads first (engine_end_services: its worker and the
// service threads), then closes the server connection, and releases nothing
// else.
//
// Fields are public: the engine's parts are free functions over a CAPI*.
// Fields written by configuration on application threads before start and
// read by the worker afterwards are plain; the connection status, which the
// worker and application threads both write, is atomic.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/call_area.h"
#include "engine/config.h"
#include "engine/dispatch.h"
#include "engine/holds.h"
#include "engine/image.h"
#include "engine/interfaces.h"
#include "engine/login.h"
#include "engine/queue.h"
#include "engine/servers.h"
#include "engine/service_state.h"
#include "engine/token.h"
#include "engine/upcalls.h"
#include "engine/worker.h"
#include "runtime/datafolder.h"
#include "runtime/maps.h"
#include "runtime/pool.h"
#include "runtime/ring.h"
#include "runtime/thread.h"
#include "runtime/timer.h"

class Ssl;
struct SessionState;  // the persisted session-state block
struct E2eContext;    // the engine's own end-to-end state
struct KeptText;      // a text text_kept made (engine/capi.cpp)

// Built-in service hosts: settings with defaults. The application replaces
// the cloud host with set_server_host; the on-premise host is used instead
// of it when the access token asks for it. Both defaults lie under a
// reserved top-level domain and resolve nowhere: a deployment supplies its
// own hosts.
#define ENGINE_DEFAULT_CLOUD_HOST "service.kestro.invalid"
#define ENGINE_DEFAULT_ONPREM_HOST "onprem.kestro.invalid"

enum : uint32_t {
  ENGINE_HOST_MAX = 64,                   // host fields, NUL included
  ENGINE_LISTENERS = 256,                 // listener table entries
  ENGINE_LISTENER_RUN = 16,               // entries per marker
  ENGINE_MIN_QUEUE = 256000,              // smallest outgoing ring
  ENGINE_QUEUE_SLACK = 4096,              // added to the ring's size
  ENGINE_RECV_BUFFER = 64000,             // first receive buffer
  ENGINE_RESPONSE_TIMEOUT_US = 30000000,  // response time-out base
  ENGINE_PROFILE_TIME_MASK = 19,
  ENGINE_PRESENCE_MODE = 2,
  ENGINE_PRESENCE_SETTING = 4,
  ENGINE_NETWORK_UNKNOWN = 255,
  ENGINE_SYSTEM_UID_NONE = 0xFFFFFFFFu,  // system uid before any configuration
  ENGINE_SYNC_BATCH = 100,               // session configuration value 13 before any configuration
};

#define ENGINE_PROTOCOL_VERSION "2.7.0"
#define ENGINE_APP_NAME "kestro"

class CAPI : public IKestro,
             public IKestroConf,
             public IKestroSfu,
             public IKestroUtils,
             private KestroCallObserver,
             private TurnProviderListener,
             private SslListener {
 public:
  // data_folder may be blank; buffer_size below ENGINE_MIN_QUEUE is raised.
  CAPI(const char* data_folder, int32_t buffer_size);
  ~CAPI() override;

  // ---- IKestro ------------------------------------------------------------
  int32_t start() override;
  int32_t join() override;
  int32_t stop() override;
  int32_t unreachable(uint32_t kinds, uint32_t ms) override;
  int32_t is_auth_blocked() override;
  int32_t get_server_flag_6() override;
  int32_t is_fresh_state() override;
  void set_foreground(int32_t on) override;
  void set_foreground_state(int32_t on) override;
  void set_port_mode(uint8_t mode) override;
  void set_reserved_value(int32_t unused, uint32_t value) override;
  void set_login_flags(uint32_t flags) override;
  int32_t set_device(int32_t platform, const char* kind, const char* app_id, const char* api_version,
                     const char* os_version, const char* time_sample) override;
  void set_device_flag() override;
  void set_network_operator(uint16_t mcc, uint16_t mnc, const char* name) override;
  void set_cpu_info(int32_t count, uint64_t word, int32_t value) override;
  void set_options(uint32_t bits, int32_t on) override;
  int32_t set_credentials(const char* token) override;
  int32_t add_listener(int32_t index, INotify* listener, int32_t make_default) override;
  void set_login_mode(int32_t mode, const char* text) override;
  void set_push_token(const char* token, int32_t kind) override;
  int32_t set_queue_size(int32_t size, int32_t unused) override;
  int32_t set_network(int32_t type, uint32_t ipv4, uint32_t value, const char* gateway_mac, int32_t unused) override;
  int32_t set_path(Blob* root, Blob* temp, int32_t unused) override;
  int32_t file_transfer_set_url(const char* url, const char* auth) override;
  void set_presence_mode(uint8_t mode) override;
  void set_presence_type(uint32_t value) override;
  void set_presence_class(uint8_t presence_class) override;
  int32_t temp_file_path(const char* prefix, const char* extension, char* buf, int32_t size) override;
  const char* thumbnail_path() override;
  const char* profiles_path() override;
  const char* media_path(int32_t type, int32_t dated, int32_t sent) override;
  const char* root_path() override;
  const char* databases_path() override;
  const char* images_path(int32_t sent) override;
  const char* videos_path(int32_t sent) override;
  const char* audios_path(int32_t sent) override;
  const char* files_path(int32_t sent) override;
  void set_profile_time_mask(uint16_t mask) override;
  uint16_t get_profile_time_mask() override;
  uint16_t get_session_config_13() override;
  uint32_t get_contact_profile_time(uint32_t unused) override;
  int32_t message(MessageParams* params, const char* to, const void* data, int32_t len) override;
  int32_t request_send() override;
  int32_t reserved_slot_48(int32_t flag, int32_t value) override;
  uint32_t new_message_id() override;
  uint64_t now_ms() override;
  int32_t add_message(MessageParams* params, const char* peer, const void* data, int32_t len) override;
  int32_t send_raw(const char* to, uint32_t id, int32_t expiry, const void* data, int32_t len) override;
  void location_set_params(uint32_t min_distance_m, uint32_t share_distance_m, uint32_t min_interval) override;
  void location_meter_set(int32_t mode, uint32_t duration_s) override;
  double location_meter_get() override;
  int32_t location_get_peer(const char* address, uint32_t gid, LocationQuery* query, LocationFix* fix,
                            GeoResult* result) override;
  int32_t location_get_own(LocationFix* fix, GeoResult* result, int32_t current) override;
  int32_t location_set(uint64_t age_us, int32_t type, uint32_t duration_s, double latitude, double longitude,
                       double accuracy) override;
  int32_t location_unsubscribe(const char* address, uint32_t gid, int32_t cancel) override;
  void location_set_visibility(uint32_t visibility) override;
  void location_set_searchable_dist(uint32_t distance_m) override;
  int32_t location_search_nearby(LocationQuery* query, int32_t option_a, int32_t option_b) override;
  int32_t location_search_more(uint64_t search_id) override;
  int32_t location_share(const char* address, uint32_t gid, uint32_t duration_s, uint32_t distance_m,
                         int32_t flag) override;
  void reserved_slot_65(int32_t value) override;
  int32_t set_server_host(const char* host) override;
  int32_t e2e_set_level(int32_t level, int32_t flag) override;
  int32_t e2e_set_ciphers(uint32_t enabled, uint32_t preferred) override;
  int32_t e2e_set_tag_length(int32_t option) override;
  int32_t e2e_set_aad(const char* address, const void* bytes, int32_t len) override;
  int32_t e2e_set_password(const char* address, const void* bytes, int32_t len) override;
  int32_t e2e_set_certificate(const char* address, const char* path) override;
  int32_t e2e_get_certificate(const char* path) override;
  int32_t e2e_reset_peer(const char* address) override;
  const char* e2e_get_peer_info(const char* address, int32_t which) override;
  int32_t e2e_get_fingerprint(const char* address, int32_t which, char* out) override;
  int32_t e2e_get_peer_status(const char* address) override;
  int32_t e2e_is_active(const char* address) override;
  int32_t save_e2e_state(uint32_t uid, const char* address, const void* bytes, int32_t len) override;
  int32_t load_e2e_state(const char* address, Blob* state) override;
  int32_t e2e_set_limits(int32_t which, int32_t min_count, int32_t max_count, int32_t min_seconds,
                         int32_t max_seconds) override;
  int32_t e2e_format_fingerprint(const char* code, int32_t mode, char* out) override;
  int32_t open_database(const char* name) override;
  int32_t reset_database(uint32_t mask) override;
  int32_t backup_database(const char* path, int32_t backup) override;
  uint32_t read_session_open(uint32_t id, uint32_t flags, uint64_t tid, const char* address, uint32_t gid,
                             const char* query, KestroListener* listener) override;
  int32_t read_session_read(uint32_t id, int32_t count) override;
  int32_t read_session_sync(uint32_t id, int32_t count) override;
  int32_t read_session_count(uint32_t id, int32_t status_filter) override;
  int32_t message_count(uint64_t tid, const char* address, uint32_t gid, int32_t status_filter) override;
  int32_t mark_unread(const char* address, uint32_t gid, uint64_t mid) override;
  int32_t mark_conversation_read(const char* address, uint32_t gid, int32_t send_receipt) override;
  int32_t delete_message_list(const uint64_t* ids, int32_t count, int32_t blank, int32_t recall) override;
  int32_t delete_conversation(uint64_t mid, const char* address, uint32_t gid, uint64_t up_to_ms) override;
  int32_t set_edit_limits(int32_t window_s, int32_t mask) override;
  int32_t clear_conversation(const char* address, uint32_t gid, uint64_t mode) override;
  int32_t get_status_history(uint64_t mid) override;
  uint64_t status_time(uint64_t mid, const char* address, int32_t read) override;
  int32_t set_setting(const char* name, const char* value) override;
  int32_t delete_setting(const char* name) override;
  int32_t get_settings(const char* name, char** value) override;
  int32_t set_setting_int(const char* name, uint64_t value) override;
  uint64_t get_setting_int(const char* name, uint64_t default_value) override;
  int32_t set_setting_binary(const char* name, const void* data, int32_t len) override;
  int32_t get_setting_binary(const char* name, Blob* out) override;
  int32_t free_setting(char* value) override;
  int32_t count_settings(const char* name, const char* value) override;
  void enable_contact_sync(int32_t on) override;
  int32_t add_contact_to_sync(const Blob* address, int32_t force) override;
  int32_t get_synced_state(const char* address) override;
  int32_t set_contact(ContactRecord* contact) override;
  int32_t load_contacts(const char* address, uint32_t gid, int32_t limit, int32_t options) override;
  int32_t sync_contacts(const char** items, int32_t count, uint64_t flags, uint32_t mask, uint32_t value,
                        int32_t option, int32_t start_now) override;
  int32_t set_contacts_sync_state(const char** items, int32_t count, uint32_t a, uint32_t b, uint32_t c, int32_t option,
                                  int32_t start_now) override;
  int32_t clear_contact_data(const char* address, uint32_t gid, int32_t kind) override;
  int32_t check_contacts(const char** addresses, int32_t count) override;
  int32_t send_profile_query(const char* address, uint32_t gid) override;
  int32_t suppress_contact_sync(uint32_t id) override;
  // Profile pictures (the profile-picture area; names and variants in
  // engine/image.h). Path and key buffers hold PROFILE_IMAGE_PATH_MAX bytes;
  // a name that does not fit, a key whose hash is 0 or an address that
  // cannot stand in a file name gives -1 and an empty buffer.
  int32_t profile_image_set_limits(uint32_t max_width, uint32_t max_height, uint32_t max_long_side, uint32_t max_pixels,
                                   int32_t thumbnail) override;
  int32_t profile_image_path(const Blob* address, uint32_t gid, int32_t own, int32_t thumbnail, int32_t larger,
                             char* buf) override;
  int32_t profile_image_cache_path(uint64_t hash, int32_t variant, char* buf) override;
  int32_t profile_image_cache_path_for(const Blob* key, int32_t variant, char* buf) override;
  int32_t profile_image_existing_path(const Blob* key, int32_t variant, char* buf) override;
  int32_t profile_image_delete(const Blob* key) override;
  int32_t profile_image_key(const Blob* address, uint32_t gid, int32_t own, int32_t number, int32_t l_flag,
                            char* buf) override;
  int32_t profile_image_failed(const Blob* key) override;
  int64_t profile_image_status(const Blob* key) override;
  int32_t profile_image_load(const Blob* key, int32_t variant, ImageBuffer* out) override;
  int32_t profile_image_convert(ImageBuffer* in, ImageBuffer* out) override;
  int32_t profile_image_reprocess(const Blob* key, ImageBuffer* out) override;
  int32_t profile_image_make_thumbnails(const Blob* key) override;
  int32_t profile_image_rename(const Blob* old_key, const Blob* new_key) override;
  int32_t profile_image_save(const Blob* key, ImageBuffer* image, char* path_buf, ImageBuffer* out) override;
  int32_t blob_slot_set(void* record, int32_t item, const void* data, int32_t len) override;
  void* blob_slot_get(void* record, int32_t item, int32_t* len) override;
  int32_t send_group_profile(uint64_t reference, uint32_t gid, uint32_t tag65, uint32_t tag69, uint32_t tag70,
                             const char* name) override;
  int32_t remove_group(uint32_t gid) override;
  int32_t set_group_members(ProfileRecord* group, Blob* items, int32_t count, int32_t flag) override;
  int32_t request_group_members(uint64_t reference, uint32_t gid, uint32_t tag17) override;
  int32_t read_group_members(uint64_t reference, uint32_t gid, uint32_t first_id, int32_t ignored,
                             int32_t count) override;
  int32_t request_groups(uint64_t reference, uint32_t gid) override;
  int32_t update_group_profile(ProfileRecord* group, int32_t flag) override;
  int32_t subscribe_presence(Blob* items, int32_t count, uint32_t gid, uint16_t tag59, uint32_t tag60,
                             uint32_t duration_s, uint32_t flags) override;
  int32_t get_logged_in() override;
  int32_t get_connection_status() override;
  uint64_t get_login_time() override;
  int32_t send_read_receipt(uint16_t type, const char* peer, uint32_t gid, uint64_t read_id) override;
  int32_t send_presence(MessageParams* params, const char* peer, int32_t activity, int32_t value,
                        int32_t interval) override;
  int32_t send_file_message(MessageParams* params, const char* peer, RichInfo* rich) override;
  int32_t forward_message(MessageParams* params, const char* to, uint64_t stored_id, int32_t received) override;
  int32_t update_file_transfer(uint64_t mid, int32_t progress, ImageBuffer* thumbnail, const char* url,
                               const char* file_tag, const char* path) override;
  int32_t set_message_thumbnail(uint64_t mid, ImageBuffer* image, const char* path) override;
  int32_t file_path_for_tag(const char* file_tag, Blob* out) override;
  int32_t release_message(uint64_t id, uint64_t set_bits) override;
  int32_t retry_message(uint64_t id) override;
  int32_t resend_from(const char* peer, uint64_t id) override;
  int32_t update_message_flags(uint64_t id, uint64_t set_bits, uint64_t clear_bits) override;
  int32_t check_sender(MessageParams* params, const char* peer, int32_t incoming) override;
  int32_t call_place(const char* address, int32_t video) override;
  int32_t call_answer(int32_t ignored, int32_t video, int32_t take_waiting) override;
  int32_t call_hangup(uint32_t call_id, int32_t status, int32_t reject_waiting) override;
  int32_t call_mute(int32_t audio, int32_t video, int32_t mute) override;
  int32_t call_hold(int32_t on) override;
  int32_t reserved_slot_164() override;
  int32_t set_turn_credentials(int32_t unused, const char* user, const char* credential) override;
  int32_t call_prepare_media(int32_t disable_turn) override;
  int32_t call_send_info(uint64_t value, uint16_t a, uint16_t b) override;
  int32_t call_has_waiting() override;
  uint32_t call_get_id() override;
  int32_t call_set_external_state(int32_t busy_status, int32_t event) override;
  int32_t call_get_mute_state() override;
  void set_call_factory(int32_t video, CallFactory factory) override;
  int32_t call_observer_event(int32_t event, const void* data, int32_t len) override;
  uint32_t get_uid() override;
  int32_t reserved_slot_175() override;
  uint32_t get_linked_uid() override;
  uint32_t get_unique_id() override;
  uint32_t get_app_id() override;
  uint32_t get_secondary_uid() override;
  const char* get_address() override;
  const char* get_app_name() override;
  uint32_t get_system_uid() override;
  int32_t is_own_uid(uint32_t uid) override;
  uint32_t own_message_id(uint64_t id) override;
  uint32_t get_linked_or_own_uid() override;
  const char* get_linked_or_own_address() override;
  int32_t get_clock_format() override;
  int32_t get_server_flag_16() override;
  uint32_t get_login_response_id() override;
  int32_t call_get_type(uint32_t uid, uint32_t gid) override;
  const char* call_get_peer() override;
  uint32_t groupcall_get_gid() override;
  PeerEntry* get_peer_by_address(uint32_t uid, const char* address, int32_t len) override;
  int32_t set_call_option(int32_t option, int32_t value, void* pointer) override;
  int32_t in_activity(const char* address, uint32_t gid) override;
  int32_t has_activity(const char* address, uint32_t gid) override;
  int32_t is_online(const char* address) override;
  uint64_t last_seen(const char* address) override;
  int32_t file_transfer_start(uint64_t id, int32_t type, const char* url, const char* form) override;
  int32_t file_transfer_stop(uint64_t id, int32_t type) override;
  int32_t file_transfer_progress(uint64_t id, int32_t type, int32_t percent, void* transfer, const char* url) override;
  int32_t file_transfer_add(uint64_t id, int32_t type, uint32_t flags, const char* path, const char* url) override;
  int32_t file_transfer_active_count() override;
  int32_t get_message(uint64_t mid, MessageParams* params, RichInfo* rich, Blob* body, char** sender) override;
  int32_t load_message_image(uint64_t mid, const char* path, ImageBuffer* image) override;
  int32_t reserved_slot_206() override;
  int32_t find_tlv_value(const uint8_t* buf, int32_t len, uint16_t type, const uint8_t** value) override;
  void relative_time_text(MessageParams* params, char* buf, int32_t granularity_s) override;
  uint64_t server_time_us() override;
  uint64_t server_time_s() override;
  int32_t upgrade_profile_images() override;
  int32_t cleanup_images(int32_t unused) override;

  // ---- Further operations, in table order (overriders of the other
  // interfaces among them) ----------------------------------------------
  int32_t on_call_state(int32_t state) override;
  int32_t on_call_event(int32_t event) override;
  int32_t on_call_data(const void* data, int32_t len) override;
  int32_t on_call_media(void* media, int32_t a, int32_t b, void* extra) override;
  __attribute__((format(printf, 2, 3))) int32_t on_call_log(const char* format, ...) override;
  int32_t on_ice_server(int32_t kind, const char* url, const char* user, const char* credential) override;
  int32_t ice_cache_load(const char* key, char** value) override;
  int32_t ice_cache_store(const char* key, const char* value) override;
  int new_session(SSL_SESSION* session) override;
  int32_t groupcall_join(int32_t ignored) override;
  void groupcall_send_message(uint16_t type, uint32_t a, uint32_t b, uint16_t c, uint64_t d, const uint32_t* pairs,
                              int32_t count) override;
  int32_t groupcall_send_text(uint32_t a, uint32_t b, const char* text) override;
  int32_t groupcall_call(uint32_t uid, uint32_t stream, uint32_t flags, uint32_t size, int32_t ask) override;
  int32_t groupcall_hangup(uint32_t uid, uint32_t stream) override;
  int32_t groupcall_send_media_data(uint32_t uid, uint32_t stream, uint32_t size, int32_t type, const char* text,
                                    const char* text2, uint32_t value) override;
  int32_t groupcall_start(uint32_t gid) override;
  int32_t groupcall_leave(int32_t ignored) override;
  int32_t groupcall_mute(uint32_t uid, uint32_t stream, int32_t audio, int32_t video, int32_t mute) override;
  int32_t groupcall_set_resolution(uint32_t uid, uint32_t stream, uint32_t size, int32_t ignored) override;
  int32_t groupcall_add_local_stream(uint32_t stream, uint32_t flags) override;
  void utils_short_name(const char* name, char* buf) override;
  // Storage-backed: the store overrides these four and subscribe_location.
  virtual void flush_store(int32_t flag);
  virtual int32_t on_activity_timeout(void* owner, int32_t sub_kind);
  virtual uint64_t last_message(const char* address, uint64_t* time_ms);
  // The listener table's only writer. index is a byte; unused is ignored.
  virtual int32_t register_listener(uint8_t index, INotify* listener, int32_t make_default, int32_t unused);
  int32_t static_map_url(int32_t zoom, const char* key, char* buf, int32_t size, double latitude,
                         double longitude) override;
  int32_t phone_prepare() override;
  int32_t phone_set_mcc(int32_t mcc) override;
  int32_t phone_set_own_number(const char* number, const char* country, PhoneNumberInfo* info) override;
  int32_t phone_set_country(const char* country, PhoneNumberInfo* info) override;
  int32_t phone_get_country(const char* country, PhoneNumberInfo* info) override;
  int32_t phone_get_country_by_mcc(int32_t mcc, PhoneNumberInfo* info) override;
  int32_t phone_unsupported(int32_t a, int32_t b, int32_t c) override;
  int32_t phone_parse(const char* number, uint32_t flags, const char* country, PhoneNumberInfo* info) override;
  int32_t contacts_sync_begin(uint32_t parse_flags, uint32_t mode_flags, int32_t capacity) override;
  int64_t contacts_sync_add(const char* number, const char* name) override;
  int32_t contacts_sync_end() override;
  int32_t contacts_sync_reset() override;
  int32_t contacts_sync_schedule() override;
  virtual int32_t prepare_message_bundle(MessageParams* params, const char* peer, RichInfo* rich, int32_t flag);
  virtual int32_t reserved_slot_253();
  // (type, peer address, distance m, duration s, maximum subscriptions)
  virtual int32_t subscribe_location(int32_t type, const char* address, uint32_t distance_m, uint32_t duration_s,
                                     uint32_t max_subscriptions);
  virtual int32_t reserved_slot_255();
  int32_t utils_delete_file(const char* path, const char* folder) override;
  int32_t utils_file_extension(const char* url, char* buf, int32_t size) override;
  int32_t utils_file_name(const char* url, char* buf, int32_t size, int32_t without_extension) override;
  int32_t utils_write_file(const char* path, const void* data, int32_t len) override;
  int32_t utils_copy_file(const char* source, const char* destination) override;
  uint32_t utils_crc32(const void* data, int32_t len) override;
  uint32_t utils_random32() override;
  uint64_t utils_random64() override;
  virtual int32_t sfu_send(uint32_t gid, const void* data, int32_t len);
  virtual int32_t sfu_send_participant(void* record, int32_t mode);
  virtual int32_t sfu_send_info(void* info, int32_t flag);
  // Whether the permission mode lets a call request (channel 128, no group)
  // from peer through: 1 yes, 0 refused. The plain engine has no permission
  // mode; the store answers with its acceptance check.
  virtual int32_t check_call_permission(MessageParams*, const char*) { return 1; }
  // The worker takes a received batch apart between batch_begin and
  // batch_end (one level: a batch inside another is part of it). batch_end
  // comes after the batch's last record and before the batch is
  // acknowledged; -1 from it: what the batch brought could not be stored,
  // and the batch is not acknowledged. 0 by default; the store overrides
  // both. Declared after every slot above, whose numbering stays.
  virtual int32_t batch_begin();
  virtual int32_t batch_end();
  // Whether the store takes a write now (the worker asks while it waits
  // after a batch the store could not take): 0 yes, -1 not yet. 0 by
  // default; the store overrides it.
  virtual int32_t store_writable();
  // The store's part of the account scope (engine/account.h). account_end:
  // the installed account ends and the account (next_uid, next_account)
  // follows; what the store keeps for the account ends with it (its store
  // is closed unless it belongs to that account). account_begin: at start,
  // a store left open for another account than the installed one is
  // closed. Nothing by default; the store overrides both.
  virtual void account_end(uint32_t next_uid, uint32_t next_account);
  virtual void account_begin();
  // The worker is about to wait (0) or is back from a wait (1); it runs from
  // 1 at its start to 0 at its end. What it does between two waits may still
  // use a store another thread replaced meanwhile: the store keeps such a
  // store open until the worker waits again. Nothing by default; the store
  // overrides it.
  virtual void worker_turn(int32_t busy);
  // What an account hold holds besides the account (engine/holds.h): the
  // store in use, held until held_store_let_go (NULL when none is open);
  // nothing by default, the store overrides both.
  virtual void* held_store_take();
  virtual void held_store_let_go(void* store);
  // Cancels the work that holds the account, for a stop, and for a closer
  // or the end of the engine's work, which then wait for it
  // (engine/holds.h): the running file transfers; the store's override
  // also cancels its link previews. Any thread; takes no lock a holder may
  // hold while it waits.
  virtual void held_work_cancel();
  // Whether the message the ending account's queue still held (queue_end)
  // waits as a row of that account's file, to be sent again from there: 1
  // yes, 0 no (it is then reported undeliverable). 0 by default; the store
  // overrides it.
  virtual int32_t queued_row_waits(const MessageParams* params);
  // Whether the sender at address peer (uid: its uid, 0 when unknown) is
  // known to be no member of group gid: 1 yes, 0 a member or not known. A
  // group record the engine takes itself (a group call's PDU, a location)
  // from such a sender is dropped. 0 by default; the store overrides it
  // with its member rows.
  virtual int32_t group_sender_refused(uint32_t gid, const char* peer, uint32_t uid);

  // ---- Engine functions (not interface operations) ---------------------
  // message's work, within the hold of the account it takes
  // (engine/queue.cpp).
  int32_t message_in_hold(MessageParams* params, const char* to, const void* data, int32_t len);
  // start's checks and the worker's start, with the switch lock held: 0, -1,
  // or 1 when the token checks refused (status 4 owed; engine/lifecycle.cpp).
  int start_checked();
  // The only way a connection status is reported: stores statuses up to 10,
  // rewrites the owner file on 1, explains an authentication failure on 4,
  // then tells every listener entry, in index order, once per entry.
  void set_connection_status(int32_t status, int32_t argument);
  // Logs why an authentication failure happened (nothing while a token is
  // being checked).
  void notify_authfail();
  // The entry for the channel's low byte, else the default entry (NULL
  // when neither is set).
  INotify* get_listener(uint32_t channel);
  // 1 when the counted address equals the beginning of the own (or, when
  // known, the linked) address, else 0.
  int32_t is_own_address(const Blob* address);
  int32_t is_logged_in() { return logged_in ? 1 : 0; }
  // The engine's TLS-session listener (a private base).
  SslListener* ssl_listener() { return this; }
  // The observer the engine gives every media object (a private base).
  KestroCallObserver* call_observer() { return this; }
  TurnProviderListener* turn_listener() { return this; }
  int32_t storage_check() { return 0; }
  int32_t ice_provider_count() { return ice.source_count; }
  SessionState* get_session_state() { return session; }
  void set_database_open(int32_t open) { __atomic_store_n(&storage_enabled, open ? 1 : 0, __ATOMIC_RELAXED); }
  int32_t get_server_flag_14() { return (__atomic_load_n(&server_flags, __ATOMIC_RELAXED) >> 14) & 1; }
  int32_t is_foreground() { return foreground; }
  uint8_t get_presence_class() { return presence_class; }
  void table_lock() { mutex_lock(&table_mutex); }
  void table_unlock() { mutex_unlock(&table_mutex); }
  void queue_lock() { mutex_lock(&queue_mutex); }
  void queue_unlock() { mutex_unlock(&queue_mutex); }
  // Data folders.
  const char* get_temp_path() { return datafolder_temp(&folders); }
  int32_t is_app_path(const char* path) { return datafolder_is_app_path(&folders, path); }
  const char* app_relative_path(const char* path) { return datafolder_relative(&folders, path); }
  const char* root_prefix() { return datafolder_prefix(&folders); }
  void reset_folder_paths() { datafolder_reset(&folders); }
  const char* make_app_folder(const Blob* explicit_path, const char* name) {
    return datafolder_make_folder(&folders, explicit_path, name);
  }

  // ---- State ------------------------------------------------------------
  AllocPool* pool;          // strings of the engine
  const char* data_folder;  // as given to the constructor (pool copy), NULL when blank
  DataFolders folders;

  // Servers.
  char cloud_host[ENGINE_HOST_MAX];
  char onprem_host[ENGINE_HOST_MAX];

  // Listener table.
  INotify* listeners[ENGINE_LISTENERS];
  uint8_t listener_runs[ENGINE_LISTENERS / ENGINE_LISTENER_RUN];  // 1: a run was ever written
  int32_t default_listener;                                       // -1: none

  // Identity (set by the token, the login response and the session state).
  // Application threads and the library's own read it (get_uid, get_app_id,
  // get_address and their kin) while the switching thread or the worker
  // writes it. uid is written with __atomic_store_n and read through
  // get_uid off those threads; the other numbers are atomic. The two
  // addresses are atomic and always kept texts (text_kept: they live as
  // long as the engine, whatever a switch or a login frees), written under
  // the session lock: own_address by the configuration's apply,
  // linked_address with the session state's saved text of it
  // (SessionState::linked_address, linked_address_set), which is never
  // handed out.
  uint32_t uid;
  std::atomic<uint32_t> second_id;
  std::atomic<uint32_t> app_account_id;
  uint64_t token_id;
  uint32_t token_flags;
  Blob cookie;
  std::atomic<const char*> own_address;
  std::atomic<uint32_t> linked_uid;
  std::atomic<const char*> linked_address;
  std::atomic<uint32_t> installation_id;
  KeptText* kept_texts;  // under the session lock: the texts text_kept made

  // Application.
  uint8_t platform;
  const char* app_id;
  const char* client_kind;
  uint32_t api_version;
  uint32_t os_version;
  uint32_t protocol_version;
  uint8_t clock_format;
  const char* ident_line;

  // Connection.
  int32_t server_fd;    // -1: none
  int32_t wake_fds[2];  // the worker waits on [0]; wakes write into [1]
  uint8_t use_tls;
  uint8_t tls_active;
  Ssl* tls;
  std::atomic<uint16_t> logged_in;  // read by application threads (presence, queue)
  std::atomic<uint8_t> conn_status;

  // Worker.
  // Written by application threads (start, stop) and the worker alike.
  std::atomic<uint8_t> running;          // WORKER_* (engine/worker.h)
  std::atomic<uint8_t> stop_reason;      // STOP_* (engine/worker.h)
  std::atomic<uint8_t> service_refused;  // set by an authentication failure, never cleared
  // The step of the account switch under way (ACCOUNT_*, engine/account.h):
  // what would touch the ending account is refused while it is not
  // ACCOUNT_STEADY. Written by the switching thread, read by any.
  std::atomic<uint8_t> account_switch;
  // Serialises switches of account (set_credentials), and a start with a
  // switch: no switch begins between start's checks and its worker. Held
  // for a whole switch, also while it tells the application what ends; the
  // thread that holds it for a switch is switch_owner (atomic; 0: none).
  // Outermost of the library's locks.
  mutex_t switch_lock = PTHREAD_MUTEX_INITIALIZER;
  std::atomic<uint32_t> switch_owner{0};
  // The work that holds the installed account, its store and the engine
  // (engine/holds.h): its own lock, a leaf.
  AccountHolds holds;
  uint8_t worker_started;  // worker_thread holds a joinable thread
  thread_t worker_thread;
  uint8_t token_check;  // a token is being checked or was just refused
  uint8_t init_failed;  // an allocation of the constructor failed
  // The engine is being released: the areas start no thread for it and make
  // no state for it any more (set by engine_end_services, never cleared).
  std::atomic<uint8_t> releasing;
  // The store layer's own listener (a DBApp is its engine's listener): its
  // calls are library code, made at once, never kept as the application's
  // are (engine/app_calls.h). NULL for a plain engine. Set before start.
  INotify* library_listener;

  // Buffers.
  uint8_t* recv_buffer;
  uint32_t recv_size;
  RingBuffer* out_ring;
  uint8_t keepalive_header[8];
  uint16_t batch_seq;

  // Timing (engine clock, us).
  uint64_t response_timeout_base_us;
  uint16_t server_extra_s;
  uint64_t last_request_us;
  std::atomic<uint64_t> next_keepalive_us;  // also cleared by set_network
  uint64_t send_delay_until_us;
  std::atomic<uint16_t> unreachable_kinds;
  std::atomic<uint64_t> unreachable_until_us;
  uint64_t created_s;  // engine creation (now_seconds)

  // Client state. The atomic words are written by application threads
  // while the worker reads them.
  std::atomic<uint8_t> foreground;
  std::atomic<uint64_t> foreground_since_us;
  std::atomic<uint64_t> foreground_changed_us;
  uint8_t presence_mode;
  uint32_t presence_setting;
  uint8_t presence_class;
  std::atomic<uint8_t> network_type;
  std::atomic<uint8_t> network_discovery;
  std::atomic<uint32_t> ipv4;
  std::atomic<uint64_t> gateway_mac;
  int32_t login_mode;
  const char* login_mode_text;

  // Tables.
  U64Map peers_by_uid;
  U64Map groups_by_gid;
  StrMap peers_by_address;
  StrMap transfers_by_path;
  U64Map transfers_by_mid;
  U64Map transfers_typed;
  // File transfers (services/file_transfer.cpp): the storage endpoint and
  // its auth text set by file_transfer_set_url (pool copies, replaced, never
  // freed; the auth text is the account's and ends with it), and the
  // requests started and not yet completed. transfer_lock
  // guards the registries' changes and every transfer's state words; it is
  // taken before a registry's own mutex and never held across a call out of
  // the engine.
  std::atomic<const char*> transfer_url{nullptr};
  std::atomic<const char*> transfer_auth{nullptr};
  std::atomic<int32_t> transfers_active{0};
  mutex_t transfer_lock = PTHREAD_MUTEX_INITIALIZER;
  TimerList timers;

  // Push tokens: slots 0 and 1, the values the server acknowledged, the
  // slots to send when the worker starts (bit 1 kind 0, bit 2 kind 1).
  const char* push_tokens[2];
  const char* push_tokens_acked[2];
  uint8_t push_pending;

  uint16_t profile_time_mask;

  // Login results and the values of the server's configuration blocks that
  // the interface reports.
  uint32_t server_flags;  // server option word of the login response; written by the worker under the session lock with
                          // atomic stores, read atomically elsewhere
  uint32_t login_response_id;
  uint64_t login_time_s;
  std::atomic<uint32_t> system_uid;  // ENGINE_SYSTEM_UID_NONE before any configuration
  uint16_t session_config_13;        // ENGINE_SYNC_BATCH before any configuration
  Blob session_app_name;             // application names of the two blocks
  Blob feature_app_name;

  // Session state and end-to-end encryption.
  SessionState* session;
  uint8_t fresh_state;      // the last session-state load found nothing saved
  uint8_t storage_enabled;  // a database is open (set_database_open); atomic accesses: the worker reads it
  E2eContext* e2e;
  uint8_t e2e_level;

  // The service areas the engine reaches the services through
  // (engine/upcalls.h): the registered ones, else their defaults.
  ServiceAreas areas;

  // State of the services and calls kept in the engine (engine/service_state.h).
  LocationState location;
  ImageOptions image_full;   // profile pictures
  ImageOptions image_thumb;  // their thumbnails
  CallState calls;
  GroupCallState groupcall;
  IceProvider ice;
  // The calls area the call operations forward to (engine/call_area.h): the
  // plain one until the calls are set up on the engine, before it starts.
  CallArea* call_area = call_area_plain();

  // Locks: thread (held by the worker), table (peers, groups, push tokens),
  // queue (outgoing ring and pending batch).
  mutex_t thread_mutex;
  mutex_t table_mutex;
  mutex_t queue_mutex;

  // Worker, frames and life cycle.
  WorkerState worker{};

  // Server configuration blocks, servers and connection, access token, login.
  ConfigState config{};
  ServerState servers{};
  TokenState token{};
  LoginState login{};

  // Outgoing queue and batches; the receive path's sender state.
  QueueState queue{};
  DispatchState dispatch{};
};

// Engine functions of the worker, queue, session-state, server and
// end-to-end parts that the engine object calls.
int ipc_init(CAPI* engine);
void close_connection(CAPI* engine);
void send_queue_reset(CAPI* engine);
int clear_session_state(CAPI* engine);
void server_addresses_clear(CAPI* engine);
void set_port_list(CAPI* engine, const uint16_t* ports, int count, int for_record);
int owner_file_read(CAPI* engine);
void owner_file_write(CAPI* engine);
E2eContext* e2e_context_new(void);
// Releases what a constructor that ran out of memory (init_failed) managed
// to allocate, before the object is deleted.
void engine_release_partial(CAPI* engine);
// The first step of an engine's release (deleting it), before any
// destructor part of it runs: marks it releasing, ends the service threads
// the areas run for it (the phone-sync reminder), which then call it no
// more, and ends its worker. Called again it does nothing more.
// - On a service thread of the engine (a listener that releases the engine
//   from the reminder's ask) it does not wait for that thread, which ends
//   as soon as the ask returns.
// - On any thread but the worker, while the worker is logged in, the batch
//   the service has received is answered first (queue_answered_wait, no
//   new batch leaves once the release began): its messages are told sent.
// - On an application thread it stops a running worker and waits for it to
//   end, its stop report included (a listener the worker is calling must
//   not wait for that thread meanwhile). Then, on any thread, the account
//   holds close for good: the file transfers and link previews that hold
//   the engine are cancelled and waited for (account_holds_end); what the
//   queue holds ends, and the calls area lets go of the engine
//   (CallArea::release: the built-in media proxy, shared by the process,
//   hands its listener nothing more).
// - On the worker in its stop report (CONN_STOPPED) it lets the worker's
//   thread go: the worker touches nothing of the engine after the report.
// - On a thread that goes on using the engine once the callback returns
//   (engine_in_use_begin: the worker in any other report or call, a job
//   worker reporting a transfer, an application thread in call_answer
//   while the media object connects; a thread acting for an account hold) the
//   release cannot be made: it is refused, with a log line, by ending the
//   process.
void engine_end_services(CAPI* engine);

// The calling thread goes on using engine once the call it is about to make
// out of the library returns: a release of that engine on this thread
// meanwhile is refused (engine_end_services). Marks nest; each end takes
// back the latest begin.
// The mark lives on the caller's stack for the span.
struct EngineUse {
  CAPI* engine;
  const char* thread_kind;  // named in the refusal's log line ("worker")
  EngineUse* outer;         // the mark in force before
};
void engine_in_use_begin(EngineUse* use, CAPI* engine, const char* thread_kind);
void engine_in_use_end(EngineUse* use);
// 1 when engine was released on this thread from the worker's stop report:
// the caller touches nothing of it any more and returns. The engine's
// address is only compared.
int engine_released_here(const CAPI* engine);

// Copies into the engine's string pool: the allocpool_* operations of the
// same names (runtime/pool.h) on engine->pool, with the same results. Blocks
// live as long as the engine. An engine without a pool (its constructor ran
// out of memory) answers NULL.
void* pool_alloc(CAPI* engine, size_t n);
char* pool_strdup(CAPI* engine, const char* text);
char* pool_strndup(CAPI* engine, const char* text, size_t n);
char* pool_memdup(CAPI* engine, const void* bytes, size_t n);
// The engine's copy of text, equal to it, that lives as long as the engine:
// one per distinct text the engine ever kept (CAPI::kept_texts, in its
// string pool), so a text handed out is never freed by a switch or a login,
// and texts that come back (accounts used in turn) take no new room. NULL
// for NULL, or out of memory. Made under the session lock (taken here),
// where its callers replace the texts they hand out.
const char* text_kept(CAPI* engine, const char* text);

// The engine's casts to its other interfaces.
IKestroConf* query_conf(IKestro* engine);
IKestroUtils* query_utils(IKestro* engine);
