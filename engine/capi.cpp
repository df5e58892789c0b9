// The engine object: construction, the listener table, connection-status
// reports, identity queries, and the engine's own answers to the operations
// that the storage-backed engine overrides.
#include "engine/capi.h"

#include <signal.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/account.h"
#include "engine/e2e_protect.h"
#include "engine/queue.h"
#include "engine/sealing.h"
#include "engine/session_state.h"
#include "engine/upcalls.h"
#include "engine/worker.h"
#include "runtime/binutil.h"
#include "runtime/classify.h"
#include "runtime/clock.h"
#include "runtime/digest.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/random.h"
#include "runtime/socket.h"
#include "runtime/strutil.h"
#include "runtime/thread.h"
#include "runtime/tlv.h"

namespace {

constexpr size_t kPoolFirst = 8192;
constexpr uint32_t kPoolGrowth = 4096;
// Keeps the low 28 bits of the microsecond clock, a value that starts over about every 268 seconds
// (2^28 microseconds).
constexpr uint32_t kSeedMask = 0xFFFFFFF;

// Platform codes whose authentication-failure advice names the package.
constexpr uint8_t kPlatformAndroid = 1;
constexpr uint8_t kPlatformIos = 2;
// Token flag: the token was made without an application id.
constexpr uint32_t kTokenFlagNoAppId = 4;

// An empty handler is not the same as SIG_IGN: a signal caught here still interrupts a blocking
// system call, which then fails with EINTR, while an ignored signal would leave the call waiting.
void ignore_signal(int) {}

void install_ignore(int sig) {
  struct sigaction sa;
  // Clearing the structure also leaves sa_flags at 0. Without SA_RESTART the system does not
  // resume most interrupted calls by itself.
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = ignore_signal;
  sigemptyset(&sa.sa_mask);
  // The disposition belongs to the process, not to the engine: it replaces a handler the
  // application installed for this signal earlier, and it remains after the engine is gone.
  sigaction(sig, &sa, nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

CAPI::CAPI(const char* folder, int32_t buffer_size)
    : pool(nullptr),
      data_folder(nullptr),
      folders(),
      cloud_host(),
      onprem_host(),
      listeners(),
      listener_runs(),
      default_listener(-1),
      uid(0),
      second_id(0),
      app_account_id(0),
      token_id(0),
      token_flags(0),
      cookie(),
      own_address(nullptr),
      linked_uid(0),
      linked_address(nullptr),
      installation_id(0),
      kept_texts(nullptr),
      platform(0),
      app_id(nullptr),
      client_kind(nullptr),
      api_version(0),
      os_version(0),
      protocol_version(0),
      clock_format(0),
      ident_line(nullptr),
      server_fd(-1),
      wake_fds{-1, -1},
      use_tls(1),
      tls_active(0),
      tls(nullptr),
      logged_in(0),
      conn_status(0),
      running(0),
      stop_reason(0),
      service_refused(0),
      account_switch(0),
      worker_started(0),
      worker_thread(),
      token_check(0),
      init_failed(0),
      releasing(0),
      library_listener(nullptr),
      recv_buffer(nullptr),
      recv_size(0),
      out_ring(nullptr),
      keepalive_header(),
      batch_seq(0),
      response_timeout_base_us(ENGINE_RESPONSE_TIMEOUT_US),
      server_extra_s(0),
      last_request_us(0),
      next_keepalive_us(0),
      send_delay_until_us(0),
      unreachable_kinds(0),
      unreachable_until_us(0),
      created_s(0),
      foreground(1),
      foreground_since_us(0),
      foreground_changed_us(0),
      presence_mode(ENGINE_PRESENCE_MODE),
      presence_setting(0),
      presence_class(0),
      network_type(ENGINE_NETWORK_UNKNOWN),
      network_discovery(0),
      ipv4(0),
      gateway_mac(0),
      login_mode(0),
      login_mode_text(nullptr),
      peers_by_uid(),
      groups_by_gid(),
      peers_by_address(),
      transfers_by_path(),
      transfers_by_mid(),
      transfers_typed(),
      timers(),
      push_tokens(),
      push_tokens_acked(),
      push_pending(0),
      profile_time_mask(0),
      server_flags(0),
      login_response_id(0),
      login_time_s(0),
      system_uid(ENGINE_SYSTEM_UID_NONE),
      session_config_13(ENGINE_SYNC_BATCH),
      session_app_name(),
      feature_app_name(),
      session(nullptr),
      fresh_state(0),
      storage_enabled(0),
      e2e(nullptr),
      e2e_level(0),
      location(),
      image_full(),
      image_thumb(),
      calls(),
      ice(),
      thread_mutex(),
      table_mutex(),
      queue_mutex() {
  LOG_E("kestro init - dl %d buf %u\n", 0, (unsigned)buffer_size);
  socket_init();
  service_areas_defaults(&areas);
  uint32_t seed = (uint32_t)(now_us() & kSeedMask);
  // Both C generators belong to the process, so each new engine starts their sequences afresh for
  // everyone who uses rand or random.
  srand(seed);
  srandom(seed);

  pool = allocpool_create(kPoolFirst, kPoolGrowth);
  // A constructor has no return value, so a failed step is noted in init_failed and construction
  // goes on. The object is then still complete enough for its destructor to run.
  if (!pool) init_failed = 1;

  config_state_init(this);
  server_addresses_clear(this);
  clear_session_state(this);
  // During construction a virtual call reaches CAPI's own version, never a subclass's. The default
  // hosts are written before servers_apply_environment runs; in the opposite order they would
  // overwrite any host it had put there.
  set_server_host(ENGINE_DEFAULT_CLOUD_HOST);
  safe_strncpy(onprem_host, ENGINE_DEFAULT_ONPREM_HOST, sizeof onprem_host);
  servers_apply_environment(this);
  log_set_level(0);

  if (!str_is_blank(folder)) {
    // The path is copied into the pool, so the caller's string need not outlive the constructor;
    // this is why the pool is made earlier. With a blank folder data_folder stays NULL and no
    // directory is created.
    data_folder = pool_strdup(this, folder);
    dir_ensure(folder);
  }

  // The listener table starts empty: no entries, no markers, no default.
  uint64_t now = engine_clock_us();
  foreground_since_us = now;
  foreground_changed_us = now;

  // The comparison is made on signed numbers, so a negative size gets the minimum. Made unsigned
  // first, -1 would become 4294967295 and pass as a huge buffer.
  uint32_t size = buffer_size < (int32_t)ENGINE_MIN_QUEUE ? ENGINE_MIN_QUEUE : (uint32_t)buffer_size;
  out_ring = ringbuf_create(nullptr, size + ENGINE_QUEUE_SLACK);
  if (!out_ring) init_failed = 1;
  batch_seq = (uint16_t)random32();

  recv_buffer = static_cast<uint8_t*>(malloc(ENGINE_RECV_BUFFER));
  // recv_size is set only along with the memory, so it stays 0 when the allocation fails and never
  // promises bytes that are not there.
  if (recv_buffer) recv_size = ENGINE_RECV_BUFFER;
  else init_failed = 1;

  protocol_version = version_number(ENGINE_PROTOCOL_VERSION);
  created_s = engine_clock_mono_s();
  if (datafolder_init(&folders) != 0) init_failed = 1;

  mutex_init(&thread_mutex);
  mutex_init(&table_mutex);
  account_holds_init(&holds);
  // The worker queues an end-to-end reply while it holds the queue lock
  // (engine/e2e_control.h): the lock may be taken again by its owner.
  mutex_init_recursive(&queue_mutex);
  send_queue_reset(this);
  install_ignore(SIGUSR2);
  // By default SIGPIPE ends the process when a socket is written whose peer has closed. With a
  // handler in place the write fails with EPIPE instead and can be dealt with as a lost
  // connection. SIGUSR2 would end the process by default as well.
  install_ignore(SIGPIPE);

  presence_mode = ENGINE_PRESENCE_MODE;
  presence_setting = ENGINE_PRESENCE_SETTING;
  presence_class = 0;
  set_presence_type(ENGINE_PRESENCE_SETTING);

  // Descriptor 0 is a valid one, so "no connection" has to be -1.
  server_fd = -1;
  ipc_init(this);
  // From here on the clock holds a pointer to this engine. The destructor takes it back with the
  // same function and argument, and has to do so before the object is gone. It is registered only
  // once ipc_init has run, as the waker may be called from then on.
  if (engine_clock_add_waker(ipc_clock_waker, this) != 0) init_failed = 1;

  // The chain stops at the first table that fails, so the ones after it are left without their
  // init. After such a failure init_failed is the sign that the tables cannot be relied on.
  if (peers_by_uid.init() != 0 || groups_by_gid.init() != 0 || peers_by_address.init() != 0 ||
      transfers_by_path.init() != 0 || transfers_by_mid.init() != 0 || transfers_typed.init() != 0)
    init_failed = 1;
  timers.init();
  e2e_level = 0;
  e2e = e2e_context_new();
  e2e_engine_defaults(e2e);

  set_port_list(this, nullptr, 0, 0);
  profile_time_mask = ENGINE_PROFILE_TIME_MASK;
  owner_file_read(this);

  gateway_mac = 0;

  uint32_t address = 0;
  // Only the answer of the probe counts; the address it found is dropped. 0 gives network type 0
  // and 1 gives type 3, while any other answer leaves ENGINE_NETWORK_UNKNOWN from the initialiser
  // list.
  int probe = get_ipaddress(&address);
  if (probe == 0) network_type = 0;
  else if (probe == 1) network_type = 3;
}

namespace {

// The marks form a stack linked through their outer fields, in storage that belongs to whoever
// made them. Being per thread, the list needs no lock, and a mark tells nothing about what other
// threads are doing.
thread_local EngineUse* t_uses = nullptr;       // innermost mark of this thread
// This pointer is only ever compared, never followed, as the engine it names may no longer exist.
thread_local const CAPI* t_released = nullptr;  // released from its stop report here

// The mark of engine on this thread, NULL when it has none.
const EngineUse* use_of(const CAPI* engine) {
  // The search runs from the innermost mark outward, so when one engine is marked twice on a
  // thread, the latest mark supplies the thread kind for the message.
  for (const EngineUse* use = t_uses; use; use = use->outer)
    if (use->engine == engine) return use;
  return nullptr;
}

// A release on a thread that goes on using the engine cannot be made: the
// object ends with the destructor's return, before that thread's next step.
void refuse_release_in_use(const CAPI* engine) {
  const EngineUse* use = use_of(engine);
  // Either sign is enough: a mark on this thread, or an account hold this thread has on the
  // engine. The second has no EngineUse to name its thread, hence the "held work" in the message.
  if (!use && !account_hold_here(engine)) return;
  LOG_EF("release",
         "release refused: called from a callback on the engine's %s, which goes on using the engine once the "
         "callback returns; stop() the engine and release it from its stop report (status %d) or after join()\n",
         use ? use->thread_kind : "held work", (int)CONN_STOPPED);
  // abort does not promise to write out buffered output, so the explanation is flushed first or it
  // could be lost with the process.
  fflush(log_stream());
  abort();
}

}  // namespace

// Pushes the caller's record onto this thread's stack. Nothing is copied: the record, and the text
// behind thread_kind, must stay in place until engine_in_use_end is called for it on the same
// thread.
void engine_in_use_begin(EngineUse* use, CAPI* engine, const char* thread_kind) {
  use->engine = engine;
  use->thread_kind = thread_kind;
  use->outer = t_uses;
  t_uses = use;
}

// Marks have to end in the reverse order of their beginning. With A begun before B, ending A first
// would unlink B too, and ending B afterwards would put the finished A back at the head of the
// list.
void engine_in_use_end(EngineUse* use) { t_uses = use->outer; }

// Lets code that has just returned from a callback find out whether the engine was released inside
// it. It reads nothing of the engine, so it may be asked about one that is already gone.
int engine_released_here(const CAPI* engine) { return t_released == engine ? 1 : 0; }

// Winds the engine down from the outside in: the phone services first, then the worker, the job
// threads, the queue and last the calls. The destructor calls this unconditionally, so if a
// subclass's destructor has already run it while its own part was whole, each step must cope with
// a second run.
void engine_end_services(CAPI* engine) {
  // Checked before anything is changed, since past this point the release can no longer be turned
  // down.
  refuse_release_in_use(engine);
  engine->releasing = 1;
  engine->areas.phone->release(engine);
  // The batch the service has received is answered before the worker
  // stops, else its messages would be told undeliverable though the peer
  // may have them; no other leaves meanwhile.
  if (engine->worker.thread_id.load() != sys_gettid()) queue_answered_wait(engine, false, "release");
  // This answer is remembered for the thread, not in the engine: set_connection_status, further up
  // the same call stack, tests it to learn that it must leave without touching the object again.
  if (worker_release(engine) == WORKER_RELEASED) t_released = engine;
  // Transfers and previews run on job threads and call the engine until
  // they let go of it.
  account_holds_end(engine);
  // What the queue still holds ends with the engine, while the store's
  // file is open: a message whose row waits there goes with its account's
  // next login; every other one is reported undeliverable.
  queue_end(engine);
  // Before the storage-backed part, its listener, is taken apart: the media
  // proxy, shared by the process, hands it nothing more.
  engine->call_area->release(engine);
}

CAPI::~CAPI() {
  // The services end first, while the connection, the sealing state and the clock's waker are all
  // still in place for the threads that are finishing.
  engine_end_services(this);
  engine_clock_remove_waker(ipc_clock_waker, this);
  close_connection(this);
  sealing_free(this);
  call_area->reset_ice_provider(this);
  // free accepts NULL, so a location service that never searched needs no test here.
  free(location.search_query);
  free(location.results);
  // The holds go last: ending the services above still waits on them.
  account_holds_destroy(&holds);
}

// ---------------------------------------------------------------------------
// Listener table
// ---------------------------------------------------------------------------

int32_t CAPI::add_listener(int32_t index, INotify* listener, int32_t make_default) {
  // Bit 0x80 turns down the channels 128 to 255, and -1 as well, whose bits are all set. The
  // library's own channels lie in that upper half, such as 128 for call signalling and 144 for
  // group calls, and can be filled only through register_listener.
  if (index & 0x80) return -1;
  return register_listener((uint8_t)index, listener, make_default, 0);
}

int32_t CAPI::register_listener(uint8_t index, INotify* listener, int32_t make_default, int32_t) {
  // The default entry cannot be cleared through the make-default path.
  if (make_default && !listener && (int32_t)index == default_listener) return -1;
  // NULL clears the entry. If it was the default one, cleared without make_default,
  // default_listener keeps its index and get_listener finds nothing to fall back on until a new
  // default is registered.
  listeners[index] = listener;
  // The marker says that the run has been touched at some time. It is set even when an entry is
  // cleared and is not taken back here, so a marked run may hold only NULL entries.
  listener_runs[index / ENGINE_LISTENER_RUN] = 1;
  if (listener && make_default) default_listener = index;
  return 0;
}

INotify* CAPI::get_listener(uint32_t channel) {
  // Only the low eight bits select the entry, so channel 0x180 reaches the same listener as 0x80.
  // An empty entry falls back to the default listener, and without one the answer is NULL, which
  // callers must expect.
  INotify* l = listeners[channel & 0xFF];
  if (l) return l;
  return default_listener >= 0 ? listeners[default_listener] : nullptr;
}

void CAPI::set_connection_status(int32_t status, int32_t argument) {
  // Only 0 to 10 are kept as the engine's status; another value is still reported to the listeners
  // but leaves the stored one alone. The store comes before the reports, so a listener that asks
  // get_connection_status from its callback sees the new value.
  if (status >= 0 && status <= 10) conn_status.store((uint8_t)status);
  if (status == CONN_ONLINE) owner_file_write(this);
  if (status == CONN_AUTH_FAILED) notify_authfail();
  for (uint32_t run = 0; run < ENGINE_LISTENERS / ENGINE_LISTENER_RUN; run++) {
    // Skipping a run that was never used saves looking at each of its entries for every report.
    if (!listener_runs[run]) continue;
    for (uint32_t i = run * ENGINE_LISTENER_RUN; i < (run + 1) * ENGINE_LISTENER_RUN; i++) {
      // The entry is read once into a local, so the test and the call use the same pointer even if
      // the table changes in between.
      INotify* l = listeners[i];
      if (!l) continue;
      l->on_connection_status(status, argument, 0, nullptr);
      // If a listener released the engine, even the loop's next look at the table would read freed
      // memory, so the function returns at once and the remaining listeners are not told.
      if (engine_released_here(this)) return;  // from the worker's stop report
    }
  }
}

void CAPI::notify_authfail() {
  if (token_check) return;
  // Passing NULL for "%s" is undefined, so an absent application id is printed as an empty text.
  const char* appid = app_id ? app_id : "";
  LOG_E("------------- kestro authentication failed -------------\n");
  if (platform == kPlatformAndroid) {
    LOG_E("Please ensure you have generated the token for the package name set in Android Studio `%s`.\n", appid);
    LOG_E("Additionally, confirm that you have specified `android` when generating the token OR \n"
          "generated the token without specifying any specific platform.\n");
  } else if (platform == kPlatformIos) {
    LOG_E("Please ensure you have generated the token for the Bundle ID set in the Xcode project `%s`\n", appid);
    LOG_E("Additionally, confirm that you have specified `ios` when generating the token OR \n"
          "generated the token without specifying any specific platform.\n");
  } else {
    // The advice about the id is given only if one is set and the token was made with one. For
    // token_flags 6, 6 & 4 is 4, so this part is skipped and only the last line is printed.
    if (!(token_flags & kTokenFlagNoAppId) && app_id) {
      LOG_E("Please ensure you have generated the token for the appid `%s` which you set using setAppId() API.\n",
            appid);
      LOG_E("Additionally, confirm that you have specified correct platform when generating the token OR \n"
            "generated the token without specifying any specific platform.\n");
      LOG_E("Note that, you can also generate kestro v2 tokens without providing an appid.\n");
    }
    LOG_E("Incorrect or expired token\n");
  }
  LOG_E("kestro will stop now\n");
  LOG_E("--------------------------------------------------------\n");
}

// ---------------------------------------------------------------------------
// Identity and state queries
// ---------------------------------------------------------------------------

int32_t CAPI::get_server_flag_6() { return (__atomic_load_n(&server_flags, __ATOMIC_RELAXED) >> 6) & 1; }
int32_t CAPI::is_fresh_state() { return fresh_state; }
void CAPI::set_profile_time_mask(uint16_t mask) { profile_time_mask = mask; }
uint16_t CAPI::get_profile_time_mask() { return profile_time_mask; }
uint16_t CAPI::get_session_config_13() { return session_config_13; }
int32_t CAPI::reserved_slot_48(int32_t, int32_t) { return 0; }
void CAPI::reserved_slot_65(int32_t) {}
int32_t CAPI::get_logged_in() { return logged_in; }
int32_t CAPI::get_connection_status() { return conn_status.load(); }
uint64_t CAPI::get_login_time() { return login_time_s; }
int32_t CAPI::reserved_slot_164() { return 0; }
// This is a single number that no other data depends on, so a relaxed atomic read is enough: it
// prevents a torn value and promises no order against other fields.
uint32_t CAPI::get_uid() { return __atomic_load_n(&uid, __ATOMIC_RELAXED); }
int32_t CAPI::reserved_slot_175() { return -1; }
uint32_t CAPI::get_linked_uid() { return linked_uid.load(std::memory_order_relaxed); }
uint32_t CAPI::get_unique_id() { return installation_id.load(std::memory_order_relaxed); }
uint32_t CAPI::get_app_id() { return app_account_id.load(std::memory_order_relaxed); }
// Here the order does matter. The acquire makes the characters visible along with the pointer,
// provided the pointer is published with a release; a relaxed read could give the address before
// its text.
const char* CAPI::get_address() { return own_address.load(std::memory_order_acquire); }
uint32_t CAPI::get_system_uid() { return system_uid.load(std::memory_order_relaxed); }
int32_t CAPI::get_clock_format() { return clock_format; }
int32_t CAPI::get_server_flag_16() { return (__atomic_load_n(&server_flags, __ATOMIC_RELAXED) >> 16) & 1; }

uint32_t CAPI::get_secondary_uid() {
  uint32_t own = get_uid();
  uint32_t second = second_id.load(std::memory_order_relaxed);
  // The second id counts only while there is an own uid. With own 5 and second 7 the answer is 7,
  // with own 5 and second 0 it is 5, and with own 0 it is 0 whatever the second is.
  return (own != 0 && second != 0) ? second : own;
}

uint32_t CAPI::get_linked_or_own_uid() {
  const uint32_t linked = get_linked_uid();
  return linked ? linked : get_uid();
}

const char* CAPI::get_linked_or_own_address() {
  // The linked uid decides which address is given, so this matches get_linked_or_own_uid. Either
  // address can be NULL as long as none has been set.
  return get_linked_uid() ? linked_address.load(std::memory_order_acquire) : get_address();
}
uint32_t CAPI::get_login_response_id() { return login_response_id; }
int32_t CAPI::reserved_slot_253() { return -1; }
int32_t CAPI::reserved_slot_255() { return -1; }

const char* CAPI::get_app_name() {
  // A length of 0 or 1 does not count as a name, and the next source is tried: the feature name,
  // then the session name, then the built-in one. The result is therefore never NULL. The bytes
  // are handed out as a C string, so they must end in a NUL.
  if (feature_app_name.data && feature_app_name.len >= 2) return reinterpret_cast<const char*>(feature_app_name.data);
  if (session_app_name.data && session_app_name.len >= 2) return reinterpret_cast<const char*>(session_app_name.data);
  return ENGINE_APP_NAME;
}

int32_t CAPI::is_own_uid(uint32_t id) {
  // Zero is ruled out first: before a login get_uid is 0 itself, and the comparison would
  // otherwise call it an own id.
  if (id == 0) return 0;
  if (id == get_uid()) return 1;
  uint32_t linked = get_linked_uid();
  return (linked != 0 && id == linked) ? 1 : 0;
}

uint32_t CAPI::own_message_id(uint64_t id) {
  // A 64-bit id carries the sender's uid in its upper half and the message id in its lower. A
  // plain 5 gives 5, and so does (7 << 32) + 5 when 7 is an own uid; with a foreign uid above, the
  // answer is 0.
  if (id < (1ull << 32) || is_own_uid((uint32_t)(id >> 32))) return (uint32_t)id;
  return 0;
}

int32_t CAPI::is_own_address(const Blob* address) {
  if (!address || !address->data || address->len == 0) return 0;
  // The whole address must match: a prefix of the own address is another
  // user's address.
  const char* own[2] = {get_address(), get_linked_uid() ? linked_address.load(std::memory_order_acquire) : nullptr};
  // The lengths are compared before the bytes, so memcmp stays inside both texts, and the Blob
  // needs no NUL at its end.
  for (const char* a : own) {
    if (a && strlen(a) == address->len && memcmp(a, address->data, address->len) == 0) return 1;
  }
  return 0;
}

// Returns the length of the first entry of the wanted type and points value into buf, without a
// copy, so it is valid only as long as buf. The answer 0 means either not found or found empty;
// value is written only when found, so a caller that sets it to NULL beforehand can tell the two
// apart.
int32_t CAPI::find_tlv_value(const uint8_t* buf, int32_t len, uint16_t type, const uint8_t** value) {
  if (!buf || len <= 0) return 0;
  uint32_t pos = 0;
  while (pos < (uint32_t)len) {
    uint16_t t = 0;
    uint32_t n = 0;
    const uint8_t* v = nullptr;
    int used = tlv_decode(buf + pos, (uint32_t)len - pos, &t, &n, &v);
    // Damage counts only if the walk reaches it: a match that stands before a malformed entry has
    // already been returned by then.
    if (used < 0) return -1;
    // Type 0 ends the list. A decode that used no bytes has to end it too, as pos would not move
    // and the loop would never finish.
    if (used == 0 || t == 0) return 0;
    if (t == type) {
      if (value) *value = v;
      return (int32_t)n;
    }
    pos += (uint32_t)used;
  }
  return 0;
}

int32_t CAPI::set_server_host(const char* host) {
  // NULL leaves the present host as it is and still answers 0, so the answer does not tell whether
  // anything changed.
  if (host) safe_strncpy(cloud_host, host, sizeof cloud_host);
  return 0;
}

// ---------------------------------------------------------------------------
// Data folders and utilities
// ---------------------------------------------------------------------------

int32_t CAPI::set_path(Blob* root, Blob* temp, int32_t) { return datafolder_set_path(&folders, root, temp, platform); }

int32_t CAPI::temp_file_path(const char* prefix, const char* extension, char* buf, int32_t size) {
  // The size is tested while it is still signed; converted to size_t, a negative one would turn
  // into an enormous limit.
  if (!buf || size <= 0) return -1;
  return datafolder_temp_file(&folders, prefix, extension, buf, (size_t)size);
}

const char* CAPI::thumbnail_path() { return datafolder_thumbnails(&folders, platform); }
const char* CAPI::profiles_path() { return datafolder_profiles(&folders, platform); }
const char* CAPI::media_path(int32_t type, int32_t dated, int32_t sent) {
  return datafolder_media_path(&folders, type, dated, sent, now_ms());
}
const char* CAPI::root_path() { return datafolder_root(&folders); }
const char* CAPI::databases_path() { return datafolder_databases(&folders); }
const char* CAPI::images_path(int32_t sent) { return media_path(MEDIA_TYPE_IMAGE, 1, sent); }
const char* CAPI::videos_path(int32_t sent) { return media_path(MEDIA_TYPE_VIDEO, 1, sent); }
const char* CAPI::audios_path(int32_t sent) { return media_path(MEDIA_TYPE_AUDIO, 1, sent); }
const char* CAPI::files_path(int32_t sent) { return media_path(MEDIA_TYPE_FILE, 1, sent); }

int32_t CAPI::blob_slot_set(void* record, int32_t item, const void* data, int32_t len) {
  // The leading :: selects the free function. Without it the name would find this very member,
  // which hides the free one inside the class. The record must really be a BlobSlots, as the cast
  // checks nothing.
  return ::blob_slot_set(static_cast<BlobSlots*>(record), item, data, len);
}

void* CAPI::blob_slot_get(void* record, int32_t item, int32_t* len) {
  return ::blob_slot_get(static_cast<BlobSlots*>(record), item, len);
}

uint32_t CAPI::utils_random32() { return random32(); }
uint64_t CAPI::utils_random64() { return random64(); }
int32_t CAPI::utils_delete_file(const char* path, const char* folder) { return delete_file_in(path, folder); }

int32_t CAPI::utils_file_extension(const char* url, char* buf, int32_t size) {
  if (size < 0) return -1;
  return url_file_extension(url, buf, (size_t)size);
}

int32_t CAPI::utils_file_name(const char* url, char* buf, int32_t size, int32_t without_extension) {
  if (size < 0) return -1;
  return url_file_name(url, buf, (size_t)size, without_extension);
}

int32_t CAPI::utils_write_file(const char* path, const void* data, int32_t len) {
  // Only a negative length is refused; a length of 0 still goes to file_write.
  if (len < 0) return -1;
  return file_write(path, data, (uint32_t)len);
}

int32_t CAPI::utils_copy_file(const char* source, const char* destination) { return file_copy(source, destination); }

uint32_t CAPI::utils_crc32(const void* data, int32_t len) {
  if (!data || len <= 0) return 0;
  return (uint32_t)crc32_compute(data, (uint64_t)len);
}

void CAPI::utils_short_name(const char* name, char* buf) {
  if (!buf) return;
  if (!name) {
    buf[0] = 0;
    return;
  }
  // The buffer's size is not known here, so the limit comes from the name itself: for "Anna" it is
  // 4 + 7 = 11. The caller has to supply at least strlen(name) + 7 bytes.
  name_first(name, buf, strlen(name) + 7);
}

// ---------------------------------------------------------------------------
// What a plain engine answers for the operations the store overrides.
// ---------------------------------------------------------------------------

uint32_t CAPI::get_contact_profile_time(uint32_t) { return 0; }
// Without a store there is no record of ids already used, so each one is simply drawn by
// pm_random.
uint32_t CAPI::new_message_id() { return pm_random(); }
int32_t CAPI::add_message(MessageParams*, const char*, const void*, int32_t) { return -1; }
int32_t CAPI::save_e2e_state(uint32_t, const char*, const void*, int32_t) { return -1; }
int32_t CAPI::load_e2e_state(const char*, Blob*) { return -1; }
int32_t CAPI::reset_database(uint32_t) { return -1; }
int32_t CAPI::backup_database(const char*, int32_t) { return -1; }
uint32_t CAPI::read_session_open(uint32_t, uint32_t, uint64_t, const char*, uint32_t, const char*, KestroListener*) {
  return 0;
}
int32_t CAPI::read_session_read(uint32_t, int32_t) { return -1; }
int32_t CAPI::read_session_sync(uint32_t, int32_t) { return -1; }
int32_t CAPI::read_session_count(uint32_t, int32_t) { return -1; }
int32_t CAPI::message_count(uint64_t, const char*, uint32_t, int32_t) { return -1; }
int32_t CAPI::mark_unread(const char*, uint32_t, uint64_t) { return 0; }
int32_t CAPI::mark_conversation_read(const char*, uint32_t, int32_t) { return 0; }
int32_t CAPI::delete_message_list(const uint64_t*, int32_t, int32_t, int32_t) { return -1; }
int32_t CAPI::delete_conversation(uint64_t, const char*, uint32_t, uint64_t) { return -1; }
int32_t CAPI::set_edit_limits(int32_t, int32_t) { return -1; }
int32_t CAPI::clear_conversation(const char*, uint32_t, uint64_t) { return -1; }
int32_t CAPI::get_status_history(uint64_t) { return -1; }
uint64_t CAPI::status_time(uint64_t, const char*, int32_t) { return 0; }
int32_t CAPI::set_setting(const char*, const char*) { return -1; }
int32_t CAPI::delete_setting(const char*) { return -1; }
// The out pointer is left unwritten on this failure, so a caller has to clear it itself, as
// ice_cache_load does.
int32_t CAPI::get_settings(const char*, char**) { return -1; }
int32_t CAPI::set_setting_int(const char*, uint64_t) { return -1; }
// With no storage the setting counts as never set and the caller's default comes back, so reading
// a number needs no separate test for failure.
uint64_t CAPI::get_setting_int(const char*, uint64_t default_value) { return default_value; }
int32_t CAPI::set_setting_binary(const char*, const void*, int32_t) { return -1; }
int32_t CAPI::get_setting_binary(const char*, Blob*) { return -1; }
// Nothing to free: get_settings above never hands out a text on a plain engine.
int32_t CAPI::free_setting(char*) { return 0; }
int32_t CAPI::count_settings(const char*, const char*) { return -1; }
void CAPI::enable_contact_sync(int32_t) {}
int32_t CAPI::add_contact_to_sync(const Blob*, int32_t) { return -1; }
int32_t CAPI::get_synced_state(const char*) { return -1; }
int32_t CAPI::set_contact(ContactRecord*) { return -1; }
int32_t CAPI::load_contacts(const char*, uint32_t, int32_t, int32_t) { return -1; }
int32_t CAPI::sync_contacts(const char**, int32_t, uint64_t, uint32_t, uint32_t, int32_t, int32_t) { return -1; }
int32_t CAPI::set_contacts_sync_state(const char**, int32_t, uint32_t, uint32_t, uint32_t, int32_t, int32_t) {
  return -1;
}
int32_t CAPI::clear_contact_data(const char*, uint32_t, int32_t) { return -1; }
int32_t CAPI::check_contacts(const char**, int32_t) { return -1; }
int32_t CAPI::send_profile_query(const char*, uint32_t) { return -1; }
int32_t CAPI::suppress_contact_sync(uint32_t) { return -1; }
int32_t CAPI::send_group_profile(uint64_t, uint32_t, uint32_t, uint32_t, uint32_t, const char*) { return -1; }
int32_t CAPI::remove_group(uint32_t) { return -1; }
int32_t CAPI::set_group_members(ProfileRecord*, Blob*, int32_t, int32_t) { return -1; }
int32_t CAPI::request_group_members(uint64_t, uint32_t, uint32_t) { return -1; }
int32_t CAPI::read_group_members(uint64_t, uint32_t, uint32_t, int32_t, int32_t) { return -1; }
int32_t CAPI::request_groups(uint64_t, uint32_t) { return -1; }
int32_t CAPI::update_group_profile(ProfileRecord*, int32_t) { return -1; }
int32_t CAPI::subscribe_presence(Blob*, int32_t, uint32_t, uint16_t, uint32_t, uint32_t, uint32_t) { return -1; }
int32_t CAPI::send_read_receipt(uint16_t, const char*, uint32_t, uint64_t) { return -1; }
int32_t CAPI::send_presence(MessageParams*, const char*, int32_t, int32_t, int32_t) { return -1; }
int32_t CAPI::send_file_message(MessageParams*, const char*, RichInfo*) { return -1; }
int32_t CAPI::forward_message(MessageParams*, const char*, uint64_t, int32_t) { return -1; }
int32_t CAPI::update_file_transfer(uint64_t, int32_t, ImageBuffer*, const char*, const char*, const char*) {
  return -1;
}
int32_t CAPI::set_message_thumbnail(uint64_t, ImageBuffer*, const char*) { return -1; }
int32_t CAPI::file_path_for_tag(const char*, Blob*) { return -1; }
int32_t CAPI::release_message(uint64_t, uint64_t) { return -1; }
int32_t CAPI::retry_message(uint64_t) { return -1; }
int32_t CAPI::resend_from(const char*, uint64_t) { return -1; }
int32_t CAPI::update_message_flags(uint64_t, uint64_t, uint64_t) { return -1; }
int32_t CAPI::check_sender(MessageParams*, const char*, int32_t) { return 0; }
int32_t CAPI::in_activity(const char*, uint32_t) { return 0; }
int32_t CAPI::has_activity(const char*, uint32_t) { return 0; }
int32_t CAPI::is_online(const char*) { return 0; }
uint64_t CAPI::last_seen(const char*) { return 0; }
int32_t CAPI::get_message(uint64_t, MessageParams*, RichInfo*, Blob*, char**) { return -1; }
int32_t CAPI::load_message_image(uint64_t, const char*, ImageBuffer*) { return -1; }
int32_t CAPI::reserved_slot_206() { return -1; }
void CAPI::relative_time_text(MessageParams*, char*, int32_t) {}
int32_t CAPI::upgrade_profile_images() { return 0; }
int32_t CAPI::cleanup_images(int32_t) { return 0; }
void CAPI::flush_store(int32_t) {}
int32_t CAPI::on_activity_timeout(void*, int32_t) { return 0; }
int32_t CAPI::batch_begin() { return 0; }
int32_t CAPI::batch_end() { return 0; }
int32_t CAPI::store_writable() { return 0; }
void CAPI::account_end(uint32_t, uint32_t) {}
void CAPI::account_begin() {}

void CAPI::worker_turn(int32_t) {}
void* CAPI::held_store_take() { return nullptr; }
void CAPI::held_store_let_go(void*) {}
// Unlike its neighbours this one does real work: file transfers are run by the engine's own
// service area, so they have to be stopped even where no store exists.
void CAPI::held_work_cancel() { areas.file_transfer->stop_all(this); }
int32_t CAPI::queued_row_waits(const MessageParams*) { return 0; }
int32_t CAPI::group_sender_refused(uint32_t, const char*, uint32_t) { return 0; }
uint64_t CAPI::last_message(const char*, uint64_t* time_ms) {
  // The time is cleared along with the 0 answer, so a caller that reads it without checking does
  // not pick up an uninitialised value.
  if (time_ms) *time_ms = 0;
  return 0;
}
int32_t CAPI::prepare_message_bundle(MessageParams*, const char*, RichInfo*, int32_t) { return -1; }
int32_t CAPI::subscribe_location(int32_t, const char*, uint32_t, uint32_t, uint32_t) { return -1; }

// ---------------------------------------------------------------------------
// Casts to the engine's other interfaces.
// ---------------------------------------------------------------------------

IKestroConf* query_conf(IKestro* engine) { return engine ? static_cast<CAPI*>(engine) : nullptr; }
// The cast goes down to CAPI and then up to the other interface, which lets the compiler adjust
// the address to that base. It is valid only if the object really is a CAPI; nothing checks this
// at run time.
IKestroUtils* query_utils(IKestro* engine) { return engine ? static_cast<CAPI*>(engine) : nullptr; }

// ---------------------------------------------------------------------------
// The engine's string pool.
// ---------------------------------------------------------------------------

void* pool_alloc(CAPI* engine, size_t n) { return engine->pool ? allocpool_alloc(engine->pool, n) : nullptr; }

char* pool_strdup(CAPI* engine, const char* text) {
  // Without a pool, which happens when its creation failed in the constructor, the answer is NULL,
  // the same for all these helpers. Callers have to allow for it even with small texts.
  return engine->pool ? allocpool_strdup(engine->pool, text) : nullptr;
}

// One text text_kept made, in the engine's string pool.
struct KeptText {
  KeptText* next;
  char text[1];  // as long as the text and its NUL
};

// Keeps one copy of each distinct text: asked again for an equal text it returns the same pointer
// and uses no more memory. The copies are never freed one by one, so a returned pointer stays
// valid as long as the pool does.
const char* text_kept(CAPI* engine, const char* text) {
  if (!text) return nullptr;
  // The search and the insertion share one lock. If it were let go between them, two threads could
  // both miss the same text and each add a copy.
  session_lock(engine);
  KeptText* k = engine->kept_texts;
  while (k && strcmp(k->text, text) != 0) k = k->next;
  const size_t n = strlen(text);
  // The space is counted from where text begins, not from sizeof, which would include padding.
  // With 8-byte pointers text starts at 8, so "abc" takes 8 + 3 + 1 = 12 bytes. If the allocation
  // fails, k stays NULL and the list is unchanged.
  if (!k && (k = static_cast<KeptText*>(pool_alloc(engine, offsetof(KeptText, text) + n + 1))) != nullptr) {
    memcpy(k->text, text, n + 1);
    // The new entry is complete before it becomes the head of the list, and existing entries are
    // never moved, so pointers given out earlier remain good.
    k->next = engine->kept_texts;
    engine->kept_texts = k;
  }
  session_unlock(engine);
  return k ? k->text : nullptr;
}

char* pool_strndup(CAPI* engine, const char* text, size_t n) {
  return engine->pool ? allocpool_strndup(engine->pool, text, n) : nullptr;
}

char* pool_memdup(CAPI* engine, const void* bytes, size_t n) {
  return engine->pool ? allocpool_memdup(engine->pool, bytes, n) : nullptr;
}
