// Session state: the "g_data" blob, its writer and reader, the older
// settings it replaced, and the owner file "DB.SHA256".
#include "engine/session_state.h"

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "engine/capi.h"
#include "engine/config.h"
#include "engine/servers.h"
#include "runtime/base64.h"
#include "runtime/clock.h"
#include "runtime/digest.h"
#include "runtime/files.h"
#include "runtime/geo.h"
#include "runtime/log.h"
#include "runtime/random.h"
#include "runtime/strutil.h"
#include "runtime/tlv.h"

namespace {

// Blob tags.
enum : uint16_t {
  T_SAVE_TIME = 3,
  T_VERSION = 4,
  T_UID = 5,
  T_ACCOUNT = 6,
  T_INSTALLATION = 8,
  T_PUSH_TOKEN_0 = 10,
  T_PUSH_TOKEN_1 = 11,
  T_ICE_URL = 13,
  T_TURN_TRANSPORT = 14,
  T_LOGIN_TOKEN = 16,
  T_REFUSED_TOKEN = 17,
  T_SERVER_TIME = 18,
  T_LOGIN_RESPONSE = 19,
  T_HOLD_UNTIL = 20,
  T_LAST_ACTIVITY = 22,
  T_CONNECT_ESTIMATE = 23,  // 23 network type 0, 24 the others
  T_REFUSAL_TYPE = 25,
  T_REDIRECT_EXPIRY = 26,
  T_REDIRECT_FAILURES = 27,
  T_REDIRECT_TOKEN = 28,
  T_REDIRECT_BODY = 29,
  T_REDIRECT_TIME = 30,
  T_SERVER_FLAGS = 31,
  T_SYNC_ANSWER = 32,
  T_SYNC_REQUEST = 33,
  T_SYNC_POSITION = 34,
  T_SYNC_POSITION_2 = 35,
  T_SYNC_FLAGS = 36,
  T_SYNC_WAIT = 37,
  T_LOGIN_VALUE_30 = 38,
  T_LINKED_UID = 39,
  T_LINKED_ADDRESS = 40,
  T_SYNC_POSITION_3 = 41,
  T_LAST_ATTEMPT = 42,
  T_FAILED_LOGINS = 43,
  T_PREV_ADDRESS = 44,
  T_LENGTH = 45,
  T_CRC = 46,
  T_TLS_TRUST = 48,
  T_TLS_TOKEN = 49,
  T_TLS_ADDRESS = 50,
  T_TLS_SESSION = 51,
  T_TLS_TIME = 52,
  T_MSGID_BITS = 53,
  T_RATE_MESSAGES = 54,
  T_FEATURE_CONFIG = 56,
  T_SESSION_CONFIG = 57,
  T_SERVER_TIME_LOCAL = 59,
  T_OPTIONS = 60,
  T_LOCATION_FLAGS = 61,
  T_BATCH_ARG = 63,
  T_COOKIE_TEXT = 64,
  T_COOKIE_USED = 65,
  T_CONTACT_PERMISSION = 66,
  T_LOGIN_GATEWAY = 67,
  T_E2E_OWN = 69,
  T_LOGIN_EXTRA = 80,  // 80, 81, 82
  T_AUTHFAIL_CLEARS = 98,
  T_MAINTENANCE = 99,
  T_PHONE_SYNC = 128,
  T_PHONE_COUNTS = 129,  // 129, 130
  T_PHONE_COUNTRY = 131,
  T_HOST_NAME = 144,
  T_HOST_ADDRESS = 146,
  T_HOST_ADDRESS_FAILURES = 147,
  T_HOST_RESOLVED = 148,
  T_HOST_FAILURES = 149,
  T_HOST_FAMILY = 150,
  T_LOC_SENT = 160,
  T_LOC_SENT_TIME = 161,
  T_LOC_SENT_ACCURACY = 162,
  T_LOC_MANUAL = 163,
  T_LOC_MANUAL_TIME = 164,
  T_LOC_MANUAL_EXPIRY = 165,
  T_LOC_REQUEST_VALUE = 166,
  T_LOC_REQUEST_END = 167,
  T_LOC_SHARE_VALUE = 168,
  T_LOC_SHARE_END = 169,
  T_LOC_FIX = 170,
  T_LOC_FIX_TIME = 171,
  T_LOC_METER = 173,
  T_LOC_METER_START = 174,
  T_LOC_METER_END = 175,
  T_LOC_UPDATE_SENT = 176,
  T_LOC_REPORTED = 177,
  T_LOC_VISIBILITY = 178,
  T_LOC_SEARCHABLE = 179,
  T_RATE_LOCATION = 181,
};

// Owner file tags.
enum : uint16_t { O_UID = 5, O_ACCOUNT = 6, O_INSTALLATION = 7 };

constexpr double kMeterScale = 1000000.0;
constexpr double kMeterMinimum = 0.01;  // m
// Room kept for the closing CRC and length items.
constexpr uint32_t kTrailerRoom = 2 * TLV_MAX_HEADER + 8 + 4;

// Older settings of the layout before the blob.
const char* const kLegacySettings[] = {"p_token", "p_vtoken", "l_uniqid", "l_suid", "l_ts",       "l_bid",
                                       "l_dts",   "l_ats",    "l_aid",    "l_tid",  "ls_session", "ls_tid",
                                       "ls_addr", "s_psts",   "s_prts",   "s_cts",  "s_cid",      "s_gsp"};

size_t block_offset() { return offsetof(SessionState, save_pending); }

SessionState* state(CAPI* e) {
  if (!e->session) session_state_init(e);
  return e->session;
}

// ---- Writing ----------------------------------------------------------------

struct Writer {
  TlvCursor c;
  void num(uint16_t tag, const void* v, uint32_t width) {
    const uint8_t* b = static_cast<const uint8_t*>(v);
    bool zero = true;
    for (uint32_t i = 0; i < width; i++) zero = zero && b[i] == 0;
    if (!zero) tlv_add(&c, tag, width, v, 1);  // an item that does not fit is left out
  }
  void u8(uint16_t tag, uint8_t v) { num(tag, &v, 1); }
  void u16(uint16_t tag, uint16_t v) { num(tag, &v, 2); }
  void u32(uint16_t tag, uint32_t v) { num(tag, &v, 4); }
  void u64(uint16_t tag, uint64_t v) { num(tag, &v, 8); }
  void text(uint16_t tag, const char* t) {
    if (t && *t) tlv_add(&c, tag, (uint32_t)strlen(t) + 1, t, 0);
  }
  void bytes(uint16_t tag, const void* data, uint32_t len) {
    if (data && len) tlv_add(&c, tag, len, data, 0);
  }
};

// ---- Reading ----------------------------------------------------------------

// A number of at most the field's width, zero-extended; longer leaves 0.
void take(void* field, uint32_t width, uint32_t len, const uint8_t* v) {
  memset(field, 0, width);
  if (len <= width && v) memcpy(field, v, len);
}
uint8_t get_u8(uint32_t len, const uint8_t* v) {
  uint8_t x;
  take(&x, 1, len, v);
  return x;
}
uint16_t get_u16(uint32_t len, const uint8_t* v) {
  uint16_t x;
  take(&x, 2, len, v);
  return x;
}
uint32_t get_u32(uint32_t len, const uint8_t* v) {
  uint32_t x;
  take(&x, 4, len, v);
  return x;
}
uint64_t get_u64(uint32_t len, const uint8_t* v) {
  uint64_t x;
  take(&x, 8, len, v);
  return x;
}
// A text of the blob: only one that ends (with its NUL) inside the item.
const char* get_text(uint32_t len, const uint8_t* v) {
  if (!v || len == 0 || !memchr(v, 0, len)) return nullptr;
  return reinterpret_cast<const char*>(v);
}

void buffer_release(StateBuffer* b) {
  if (b->capacity) free(b->data);
  memset(b, 0, sizeof *b);
}

void text_release(CAPI* e, char** t) {
  if (*t && !in_loaded_state(e, *t)) free(*t);
  *t = nullptr;
}

void fix_from_packed(uint64_t packed, uint64_t time_us, LocationFix* fix) {
  geo_unpack64(packed, fix);
  fix->fix_time = (int64_t)time_us;
}

// A heap copy of len bytes with a NUL after them (NULL when out of memory).
uint8_t* heap_copy(const uint8_t* v, uint32_t len) {
  uint8_t* p = static_cast<uint8_t*>(malloc((size_t)len + 1));
  if (!p) return nullptr;
  if (len) memcpy(p, v, len);
  p[len] = 0;
  return p;
}

// Blob bytes carry cookies, the TLS session and key material: wiped before
// they are given back.
void wipe_free(void* p, size_t len) {
  if (!p) return;
  OPENSSL_cleanse(p, len);
  free(p);
}

// The fields of the block that the server part keeps, dropped.
void servers_saved_clear(CAPI* e) {
  ServerState* sv = &e->servers;
  redirect_record_clear(e, 0);
  sv->connect_estimate_us[0] = 0;
  sv->connect_estimate_us[1] = 0;
  sv->previous_address_key = 0;
  for (uint32_t i = 0; i < HOST_ENTRIES; i++) {
    if (sv->current == &sv->entries[i]) sv->current = nullptr;
    host_entry_release(&sv->entries[i]);
  }
  for (uint32_t i = 0; i < REDIRECT_CACHE_ENTRIES; i++) {
    wipe_free(sv->cookies[i].text, sv->cookies[i].len);
    memset(&sv->cookies[i], 0, sizeof sv->cookies[i]);
  }
  sv->cookie_count = 0;
  tls_session_drop(e, 0);
}

void config_saved_clear(CAPI* e) {
  config_blocks_clear(e);
  rate_limit_load(&e->config.message_limit, nullptr, 0);
  rate_limit_load(&e->config.location_limit, nullptr, 0);
}

// Room the blob needs beyond SESSION_BUILD_BASE: every item of variable size.
uint64_t variable_room(CAPI* e) {
  const ServerState* sv = &e->servers;
  uint64_t room = (uint64_t)e->session->e2e_own.len + sv->redirect_body_len + sv->tls_session_len + TLS_TRUST_LEN +
                  e->config.session_raw.len + e->config.feature_raw.len + 2 * SESSION_RATE_TLV;
  for (uint32_t i = 0; i < REDIRECT_CACHE_ENTRIES; i++) room += (uint64_t)sv->cookies[i].len + 2 * TLV_MAX_HEADER + 5;
  for (uint32_t i = 0; i < HOST_ENTRIES; i++) {
    const HostEntry* h = &sv->entries[i];
    room += (h->name ? strlen(h->name) : 0) + 4 * TLV_MAX_HEADER + 10;
    for (uint32_t a = 0; a < h->count && a < HOST_ADDRESSES_MAX; a++)
      room += (h->addresses[a].text ? strlen(h->addresses[a].text) : 0) + 2 * TLV_MAX_HEADER + 3;
  }
  const char* texts[] = {e->session->linked_address, e->push_tokens_acked[0], e->push_tokens_acked[1],
                         e->session->ice_url};
  for (const char* t : texts) room += t ? strlen(t) + TLV_MAX_HEADER + 1 : 0;
  return room;
}

// ---------------------------------------------------------------------------
// The items of the blob
// ---------------------------------------------------------------------------

// What the reader keeps between items: the values that are used only once
// all items are read, and the cache entries being filled.
struct LoadContext {
  uint32_t crc_len = 0;
  uint64_t crc = 0;
  uint32_t saved_version = 0;
  bool sent_present = false, manual_present = false;
  const uint8_t* rates[2] = {nullptr, nullptr};  // messages, location
  uint32_t rate_lens[2] = {0, 0};
  uint32_t cookie = 0;        // the redirect-cache entry being filled
  HostEntry* host = nullptr;  // the host entry being filled
  uint32_t hosts = 0;
  bool address_open = false;  // a host address still waits for its failure count
};

// How an item is kept. A number item is written only when non-zero (trailing
// zero bytes dropped) and read zero-extended into its field; ITEM_ALWAYS is
// a number written even when zero; ITEM_ATOMIC32 / 64 a std::atomic field;
// ITEM_SHARED32 a plain field read and written with __atomic calls; a text
// item is restored as a view into the loaded blob; an item of its own has a
// writer (none when an earlier row writes it with its list) and a reader.
enum ItemKind : uint8_t { ITEM_NUMBER, ITEM_ALWAYS, ITEM_ATOMIC32, ITEM_ATOMIC64, ITEM_SHARED32, ITEM_TEXT, ITEM_OWN };

struct Item {
  uint16_t tag;
  ItemKind kind;
  uint8_t width;                           // bytes of a number's field
  void* (*field)(CAPI* e);                 // a number's or a text's field
  bool (*kept)(CAPI* e, uint64_t now_us);  // written only when this holds (NULL: always)
  void (*save)(CAPI* e, Writer* w);        // ITEM_OWN: writes the item(s)
  void (*load)(CAPI* e, LoadContext* x, uint32_t len, const uint8_t* v, uint16_t tag);  // ITEM_OWN
};

// Rows of plain fields. `path` is the field below the engine object.
#define ROW_FIELD(tag, kind, width, path, when)             \
  Item {                                                    \
    tag, kind, width,                                       \
        [](CAPI* e) -> void* {                              \
          static_assert(sizeof(e->path) == (width), #path); \
          return &e->path;                                  \
        },                                                  \
        when, nullptr, nullptr                              \
  }
#define ROW_NUMBER(tag, width, path) ROW_FIELD(tag, ITEM_NUMBER, width, path, nullptr)
#define ROW_NUMBER_IF(tag, width, path, when) ROW_FIELD(tag, ITEM_NUMBER, width, path, when)
#define ROW_TEXT(tag, path) ROW_FIELD(tag, ITEM_TEXT, sizeof(char*), path, nullptr)
#define ROW_OWN(tag, save_fn, load_fn) \
  Item { tag, ITEM_OWN, 0, nullptr, nullptr, save_fn, load_fn }
#define ROW_OWN_IF(tag, save_fn, load_fn, when) \
  Item { tag, ITEM_OWN, 0, nullptr, when, save_fn, load_fn }

// Writers and readers of the items of their own.
void save_time_write(CAPI* e, Writer* w) { w->u32(T_SAVE_TIME, e->session->save_time_s); }
void ignored(CAPI*, LoadContext*, uint32_t, const uint8_t*, uint16_t) {}  // read, never used
void version_write(CAPI* e, Writer* w) { w->u32(T_VERSION, e->protocol_version); }
void version_read(CAPI*, LoadContext* x, uint32_t l, const uint8_t* v, uint16_t) { x->saved_version = get_u32(l, v); }
void msgid_write(CAPI* e, Writer* w) { w->u8(T_MSGID_BITS, e->session->msgid_bits); }
void msgid_read(CAPI* e, LoadContext*, uint32_t l, const uint8_t* v, uint16_t) {
  SessionState* s = e->session;
  s->msgid_bits = get_u8(l, v);
  s->msgid_forced = (uint8_t)(s->msgid_bits >> 4);
  s->msgid_values = (uint8_t)(s->msgid_bits & 0xF);
}
// The argument still owed an acknowledgement is saved; it is read back as
// the last batch's.
void batch_arg_write(CAPI* e, Writer* w) { w->u32(T_BATCH_ARG, queue_ack_owed(e)); }
void batch_arg_read(CAPI* e, LoadContext*, uint32_t l, const uint8_t* v, uint16_t) {
  e->worker.batch_arg = get_u32(l, v);
}

void redirect_body_write(CAPI* e, Writer* w) {
  w->bytes(T_REDIRECT_BODY, e->servers.redirect_body, e->servers.redirect_body_len);
}
void redirect_body_read(CAPI* e, LoadContext*, uint32_t l, const uint8_t* v, uint16_t) {
  ServerState* sv = &e->servers;
  if (l && !sv->redirect_body && (sv->redirect_body = heap_copy(v, l)) != nullptr) sv->redirect_body_len = l;
}
void tls_session_write(CAPI* e, Writer* w) {
  w->bytes(T_TLS_SESSION, e->servers.tls_session_bytes, e->servers.tls_session_len);
}
void tls_session_read(CAPI* e, LoadContext*, uint32_t l, const uint8_t* v, uint16_t) {
  ServerState* sv = &e->servers;
  if (l && !sv->tls_session_bytes && (sv->tls_session_bytes = heap_copy(v, l)) != nullptr) {
    sv->tls_session_len = l;
    sv->tls_session_capacity = l;
  }
}
// The trust the session was verified under: with a session, when known.
void tls_trust_write(CAPI* e, Writer* w) {
  static const uint8_t none[TLS_TRUST_LEN] = {};
  const ServerState* sv = &e->servers;
  if (sv->tls_session_len && memcmp(sv->tls_session_trust, none, TLS_TRUST_LEN) != 0)
    w->bytes(T_TLS_TRUST, sv->tls_session_trust, TLS_TRUST_LEN);
}
void tls_trust_read(CAPI* e, LoadContext*, uint32_t l, const uint8_t* v, uint16_t) {
  if (l == TLS_TRUST_LEN) memcpy(e->servers.tls_session_trust, v, TLS_TRUST_LEN);
}
void e2e_own_write(CAPI* e, Writer* w) { w->bytes(T_E2E_OWN, e->session->e2e_own.data, e->session->e2e_own.len); }
void e2e_own_read(CAPI* e, LoadContext*, uint32_t l, const uint8_t* v, uint16_t) {
  StateBuffer* b = &e->session->e2e_own;
  b->capacity = 0;  // a view into the blob
  b->len = l;
  b->data = const_cast<uint8_t*>(v);
}

// Redirect cache, in table order up to the first empty entry; each entry's
// text carries its NUL (cookies may hold zero bytes: the length counts). The
// time item closes the entry and is always written.
void cookies_write(CAPI* e, Writer* w) {
  const ServerState* sv = &e->servers;
  for (uint32_t i = 0; i < REDIRECT_CACHE_ENTRIES && sv->cookies[i].text && sv->cookies[i].len; i++) {
    const RedirectCacheEntry* ce = &sv->cookies[i];
    if (tlv_add(&w->c, T_COOKIE_TEXT, ce->len + 1, ce->text, 0) != 0) break;
    uint32_t used = ce->used_s;
    tlv_add(&w->c, T_COOKIE_USED, 4, &used, 1);
  }
}
void cookie_text_read(CAPI* e, LoadContext* x, uint32_t l, const uint8_t* v, uint16_t) {
  ServerState* sv = &e->servers;
  // An entry not closed by its time item is kept as it stands.
  if (x->cookie < REDIRECT_CACHE_ENTRIES && sv->cookies[x->cookie].text) x->cookie++;
  // The text must end, with its NUL, at the item's end.
  if (x->cookie < REDIRECT_CACHE_ENTRIES && l > 1 && v[l - 1] == 0) {
    char* text = reinterpret_cast<char*>(heap_copy(v, l - 1));
    if (text) {
      sv->cookies[x->cookie].text = text;
      sv->cookies[x->cookie].len = l - 1;
      sv->cookie_count = x->cookie + 1;
    }
  }
}
void cookie_used_read(CAPI* e, LoadContext* x, uint32_t l, const uint8_t* v, uint16_t) {
  ServerState* sv = &e->servers;
  if (x->cookie < REDIRECT_CACHE_ENTRIES && sv->cookies[x->cookie].text)
    sv->cookies[x->cookie++].used_s = get_u32(l, v);
}

void hosts_write(CAPI* e, Writer* w) {
  for (uint32_t i = 0; i < HOST_ENTRIES; i++) save_host_entry(&e->servers.entries[i], &w->c);
}
void host_name_read(CAPI* e, LoadContext* x, uint32_t l, const uint8_t* v, uint16_t) {
  x->host = nullptr;
  x->address_open = false;
  const char* name = get_text(l, v);
  if (x->hosts < HOST_ENTRIES && name) {
    x->host = &e->servers.entries[x->hosts++];
    x->host->name = reinterpret_cast<char*>(heap_copy(v, (uint32_t)strlen(name)));
    if (!x->host->name) x->host = nullptr;
  }
}
void host_address_read(CAPI*, LoadContext* x, uint32_t l, const uint8_t* v, uint16_t) {
  const char* text = get_text(l, v);
  x->address_open = x->host && text && host_entry_add_text(x->host, text, 0) == 0;
}
void host_address_failures_read(CAPI*, LoadContext* x, uint32_t l, const uint8_t* v, uint16_t) {
  if (x->host && x->address_open) x->host->addresses[x->host->count - 1].failures = get_u16(l, v);
  x->address_open = false;
}
void host_number_read(CAPI*, LoadContext* x, uint32_t l, const uint8_t* v, uint16_t tag) {
  if (!x->host) return;
  if (tag == T_HOST_RESOLVED) x->host->resolved_s = get_u32(l, v);
  if (tag == T_HOST_FAILURES) x->host->failures = get_u16(l, v);
  if (tag == T_HOST_FAMILY) x->host->family_flags = get_u32(l, v);
}

void session_config_write(CAPI* e, Writer* w) {
  w->bytes(T_SESSION_CONFIG, e->config.session_raw.data, e->config.session_raw.len);
}
void feature_config_write(CAPI* e, Writer* w) {
  w->bytes(T_FEATURE_CONFIG, e->config.feature_raw.data, e->config.feature_raw.len);
}
void config_read(CAPI* e, LoadContext*, uint32_t l, const uint8_t* v, uint16_t tag) {
  config_block_store(tag == T_SESSION_CONFIG ? &e->config.session_raw : &e->config.feature_raw, v, l);
}
void rate_write(Writer* w, uint16_t tag, RateLimit* limit) {
  uint8_t rules[SESSION_RATE_TLV];
  Blob out = {0, 0, nullptr};
  if (rate_limit_save(limit, &out, rules, sizeof rules) == 0) w->bytes(tag, out.data, out.len);
}
void rate_messages_write(CAPI* e, Writer* w) { rate_write(w, T_RATE_MESSAGES, &e->config.message_limit); }
void rate_location_write(CAPI* e, Writer* w) { rate_write(w, T_RATE_LOCATION, &e->config.location_limit); }
// Applied once all items are read, after the configuration blocks.
void rate_read(CAPI*, LoadContext* x, uint32_t l, const uint8_t* v, uint16_t tag) {
  int k = tag == T_RATE_MESSAGES ? 0 : 1;
  x->rates[k] = v;
  x->rate_lens[k] = l;
}

// Location: the sent fix and the fix after it only with a sent position, the
// manual fix only with a position, the request and sharing windows while
// open, the meter above 1 cm with its start.
bool sent_kept(CAPI* e, uint64_t) { return e->session->loc_sent_position != 0; }
bool manual_kept(CAPI* e, uint64_t) { return e->session->loc_manual_position != 0; }
bool request_open(CAPI* e, uint64_t now) { return e->session->loc_request_end_us > now; }
bool share_open(CAPI* e, uint64_t now) { return e->session->loc_share_end_us > now; }
bool meter_kept(CAPI* e, uint64_t) { return e->session->loc_meter_m > kMeterMinimum && e->session->loc_meter_start_us; }
void sent_write(CAPI* e, Writer* w) { w->u64(T_LOC_SENT, e->session->loc_sent_position); }
void sent_read(CAPI* e, LoadContext* x, uint32_t l, const uint8_t* v, uint16_t) {
  e->session->loc_sent_position = get_u64(l, v);
  x->sent_present = true;
}
void manual_write(CAPI* e, Writer* w) { w->u64(T_LOC_MANUAL, e->session->loc_manual_position); }
void manual_read(CAPI* e, LoadContext* x, uint32_t l, const uint8_t* v, uint16_t) {
  e->session->loc_manual_position = get_u64(l, v);
  x->manual_present = true;
}
void meter_write(CAPI* e, Writer* w) { w->u64(T_LOC_METER, (uint64_t)(e->session->loc_meter_m * kMeterScale)); }
void meter_read(CAPI* e, LoadContext*, uint32_t l, const uint8_t* v, uint16_t) {
  e->session->loc_meter_m = (double)get_u64(l, v) / kMeterScale;
}

// Check items: written after every other item, over the bytes before them.
void crc_read(CAPI*, LoadContext* x, uint32_t l, const uint8_t* v, uint16_t) { x->crc = get_u64(l, v); }
void length_read(CAPI*, LoadContext* x, uint32_t l, const uint8_t* v, uint16_t) { x->crc_len = get_u32(l, v); }

// Every item of the blob, in the order the writer puts them.
const Item kItems[] = {
    // Identity and versions.
    ROW_OWN(T_SAVE_TIME, save_time_write, ignored),
    ROW_OWN(T_VERSION, version_write, version_read),
    ROW_NUMBER(T_UID, 4, session->saved_uid),
    ROW_NUMBER(T_ACCOUNT, 4, session->saved_account),
    ROW_FIELD(T_INSTALLATION, ITEM_ATOMIC32, 4, installation_id, nullptr),
    ROW_NUMBER(T_OPTIONS, 4, session->options),
    ROW_NUMBER(T_LOCATION_FLAGS, 4, session->location_flags),
    ROW_FIELD(T_LINKED_UID, ITEM_ATOMIC32, 4, linked_uid, nullptr),
    ROW_TEXT(T_LINKED_ADDRESS, session->linked_address),
    ROW_OWN(T_MSGID_BITS, msgid_write, msgid_read),

    // Login and connection state.
    ROW_NUMBER(T_LOGIN_TOKEN, 8, session->login_token_id),
    ROW_NUMBER(T_REFUSED_TOKEN, 8, session->refused_token_id),
    ROW_NUMBER(T_LOGIN_GATEWAY, 8, session->login_gateway),
    ROW_NUMBER(T_SERVER_TIME, 8, session->server_time_us),
    ROW_NUMBER(T_SERVER_TIME_LOCAL, 8, session->server_time_local_us),
    ROW_FIELD(T_SERVER_FLAGS, ITEM_SHARED32, 4, server_flags, nullptr),
    ROW_OWN(T_BATCH_ARG, batch_arg_write, batch_arg_read),
    ROW_NUMBER(T_LOGIN_RESPONSE, 4, session->login_response_s),
    ROW_FIELD(T_LAST_ATTEMPT, ITEM_ATOMIC32, 4, worker.last_attempt_s, nullptr),
    ROW_NUMBER(T_LAST_ACTIVITY, 4, session->last_activity_s),
    ROW_FIELD(T_HOLD_UNTIL, ITEM_ATOMIC64, 8, worker.hold_until_us, nullptr),
    ROW_NUMBER(T_REFUSAL_TYPE, 4, session->refusal_type),
    ROW_NUMBER(T_FAILED_LOGINS, 2, session->failed_logins),
    ROW_NUMBER(T_AUTHFAIL_CLEARS, 2, session->authfail_clears),
    ROW_NUMBER(T_CONNECT_ESTIMATE, 8, servers.connect_estimate_us[0]),
    ROW_NUMBER(T_CONNECT_ESTIMATE + 1, 8, servers.connect_estimate_us[1]),
    ROW_NUMBER(T_PREV_ADDRESS, 8, servers.previous_address_key),
    ROW_FIELD(T_CONTACT_PERMISSION, ITEM_ALWAYS, 2, session->contact_permission, nullptr),
    ROW_NUMBER(T_LOGIN_VALUE_30, 4, session->login_value_30),
    ROW_NUMBER(T_LOGIN_EXTRA, 4, session->login_extra[0]),
    ROW_NUMBER(T_LOGIN_EXTRA + 1, 4, session->login_extra[1]),
    ROW_NUMBER(T_LOGIN_EXTRA + 2, 4, session->login_extra[2]),
    ROW_NUMBER(T_MAINTENANCE, 4, session->maintenance_flags),

    // On-premise redirect.
    ROW_NUMBER(T_REDIRECT_EXPIRY, 4, servers.redirect_expiry_s),
    ROW_NUMBER(T_REDIRECT_FAILURES, 4, servers.redirect_failures),
    ROW_NUMBER(T_REDIRECT_TOKEN, 8, servers.redirect_tid),
    ROW_NUMBER(T_REDIRECT_TIME, 4, servers.redirect_time_s),
    ROW_OWN(T_REDIRECT_BODY, redirect_body_write, redirect_body_read),

    // Push tokens, ICE, TLS session, end-to-end.
    ROW_TEXT(T_PUSH_TOKEN_0, push_tokens_acked[0]),
    ROW_TEXT(T_PUSH_TOKEN_1, push_tokens_acked[1]),
    ROW_TEXT(T_ICE_URL, session->ice_url),
    ROW_NUMBER(T_TURN_TRANSPORT, 4, session->turn_transport),
    ROW_NUMBER(T_TLS_TIME, 4, servers.tls_session_saved_s),
    ROW_NUMBER(T_TLS_TOKEN, 8, servers.tls_session_tid),
    ROW_NUMBER(T_TLS_ADDRESS, 8, servers.tls_session_key),
    ROW_OWN(T_TLS_SESSION, tls_session_write, tls_session_read),
    ROW_OWN(T_TLS_TRUST, tls_trust_write, tls_trust_read),
    ROW_OWN(T_E2E_OWN, e2e_own_write, e2e_own_read),

    // Synchronisation state.
    ROW_NUMBER(T_SYNC_ANSWER, 8, session->sync_answer_ms),
    ROW_NUMBER(T_SYNC_REQUEST, 8, session->sync_request_ms),
    ROW_NUMBER(T_SYNC_WAIT, 8, session->sync_wait_ms),
    ROW_NUMBER(T_SYNC_POSITION, 8, session->sync_position),
    ROW_NUMBER(T_SYNC_POSITION_2, 8, session->sync_position_2),
    ROW_NUMBER(T_SYNC_POSITION_3, 8, session->sync_position_3),
    ROW_NUMBER(T_SYNC_FLAGS, 4, session->sync_flags),
    ROW_NUMBER(T_PHONE_SYNC, 8, session->phone_sync_ms),
    ROW_NUMBER(T_PHONE_COUNTS, 2, session->phone_sync_counts[0]),
    ROW_NUMBER(T_PHONE_COUNTS + 1, 2, session->phone_sync_counts[1]),
    ROW_NUMBER(T_PHONE_COUNTRY, 2, session->phone_country),

    // Redirect and host caches: each list is written by its first row.
    ROW_OWN(T_COOKIE_TEXT, cookies_write, cookie_text_read),
    ROW_OWN(T_COOKIE_USED, nullptr, cookie_used_read),
    ROW_OWN(T_HOST_NAME, hosts_write, host_name_read),
    ROW_OWN(T_HOST_ADDRESS, nullptr, host_address_read),
    ROW_OWN(T_HOST_ADDRESS_FAILURES, nullptr, host_address_failures_read),
    ROW_OWN(T_HOST_RESOLVED, nullptr, host_number_read),
    ROW_OWN(T_HOST_FAMILY, nullptr, host_number_read),
    ROW_OWN(T_HOST_FAILURES, nullptr, host_number_read),

    // Server configuration and the message rate limit.
    ROW_OWN(T_SESSION_CONFIG, session_config_write, config_read),
    ROW_OWN(T_FEATURE_CONFIG, feature_config_write, config_read),
    ROW_OWN(T_RATE_MESSAGES, rate_messages_write, rate_read),

    // Location.
    ROW_OWN_IF(T_LOC_SENT, sent_write, sent_read, sent_kept),
    ROW_NUMBER_IF(T_LOC_SENT_TIME, 8, session->loc_sent_us, sent_kept),
    ROW_NUMBER_IF(T_LOC_SENT_ACCURACY, 4, session->loc_sent_accuracy, sent_kept),
    ROW_NUMBER_IF(T_LOC_FIX, 8, session->loc_fix_position, sent_kept),
    ROW_NUMBER_IF(T_LOC_FIX_TIME, 8, session->loc_fix_us, sent_kept),
    ROW_NUMBER_IF(T_LOC_UPDATE_SENT, 8, session->loc_update_sent_us, sent_kept),
    ROW_NUMBER_IF(T_LOC_REPORTED, 8, session->loc_reported_us, sent_kept),
    ROW_OWN_IF(T_LOC_MANUAL, manual_write, manual_read, manual_kept),
    ROW_NUMBER_IF(T_LOC_MANUAL_TIME, 8, session->loc_manual_us, manual_kept),
    ROW_NUMBER_IF(T_LOC_MANUAL_EXPIRY, 8, session->loc_manual_expiry_us, manual_kept),
    ROW_NUMBER_IF(T_LOC_REQUEST_VALUE, 4, session->loc_request_value, request_open),
    ROW_NUMBER_IF(T_LOC_REQUEST_END, 8, session->loc_request_end_us, request_open),
    ROW_NUMBER_IF(T_LOC_SHARE_VALUE, 4, session->loc_share_value, share_open),
    ROW_NUMBER_IF(T_LOC_SHARE_END, 8, session->loc_share_end_us, share_open),
    ROW_OWN_IF(T_LOC_METER, meter_write, meter_read, meter_kept),
    ROW_NUMBER_IF(T_LOC_METER_START, 8, session->loc_meter_start_us, meter_kept),
    ROW_NUMBER_IF(T_LOC_METER_END, 8, session->loc_meter_end_us, meter_kept),
    ROW_NUMBER(T_LOC_VISIBILITY, 4, session->loc_visibility),
    ROW_NUMBER(T_LOC_SEARCHABLE, 4, session->loc_searchable_m),
    ROW_OWN(T_RATE_LOCATION, rate_location_write, rate_read),

    // Check items (written by save_settings after the rest).
    ROW_OWN(T_CRC, nullptr, crc_read),
    ROW_OWN(T_LENGTH, nullptr, length_read),
};

#undef ROW_FIELD
#undef ROW_NUMBER
#undef ROW_NUMBER_IF
#undef ROW_TEXT
#undef ROW_OWN
#undef ROW_OWN_IF

void item_write(CAPI* e, const Item* it, Writer* w) {
  void* field = it->field ? it->field(e) : nullptr;
  switch (it->kind) {
    case ITEM_NUMBER: w->num(it->tag, field, it->width); break;
    case ITEM_ALWAYS: tlv_add(&w->c, it->tag, it->width, field, 1); break;
    case ITEM_ATOMIC32: w->u32(it->tag, static_cast<std::atomic<uint32_t>*>(field)->load()); break;
    case ITEM_ATOMIC64: w->u64(it->tag, static_cast<std::atomic<uint64_t>*>(field)->load()); break;
    case ITEM_SHARED32: w->u32(it->tag, __atomic_load_n(static_cast<uint32_t*>(field), __ATOMIC_RELAXED)); break;
    case ITEM_TEXT: {
      const char* text;
      memcpy(&text, field, sizeof text);
      w->text(it->tag, text);
      break;
    }
    case ITEM_OWN:
      if (it->save) it->save(e, w);
      break;
  }
}

void item_read(CAPI* e, const Item* it, LoadContext* x, uint32_t l, const uint8_t* v) {
  void* field = it->field ? it->field(e) : nullptr;
  switch (it->kind) {
    case ITEM_NUMBER:
    case ITEM_ALWAYS: take(field, it->width, l, v); break;
    case ITEM_ATOMIC32: static_cast<std::atomic<uint32_t>*>(field)->store(get_u32(l, v)); break;
    case ITEM_ATOMIC64: static_cast<std::atomic<uint64_t>*>(field)->store(get_u64(l, v)); break;
    case ITEM_SHARED32: __atomic_store_n(static_cast<uint32_t*>(field), get_u32(l, v), __ATOMIC_RELAXED); break;
    case ITEM_TEXT: {
      const char* text = get_text(l, v);
      memcpy(field, &text, sizeof text);
      break;
    }
    case ITEM_OWN: it->load(e, x, l, v, it->tag); break;
  }
}

const Item* item_of(uint16_t tag) {
  for (const Item& it : kItems)
    if (it.tag == tag) return &it;
  return nullptr;  // an item of another build: skipped
}

}  // namespace

size_t session_items(CAPI* e, SessionItemView* out, size_t max) {
  size_t n = sizeof kItems / sizeof kItems[0];
  for (size_t i = 0; i < n && i < max; i++) {
    const Item& it = kItems[i];
    out[i].tag = it.tag;
    out[i].width = it.kind == ITEM_NUMBER || it.kind == ITEM_ALWAYS ? it.width : 0;
    out[i].field = out[i].width ? it.field(e) : nullptr;
  }
  return n;
}

// ---------------------------------------------------------------------------
// The block and its store
// ---------------------------------------------------------------------------

int session_state_init(CAPI* e) {
  if (e->session) return 0;
  SessionState* s = static_cast<SessionState*>(calloc(1, sizeof(SessionState)));
  if (!s) return -1;
  if (mutex_init_recursive(&s->lock) != 0) {
    free(s);
    return -1;
  }
  e->session = s;
  return 0;
}

void session_set_store(CAPI* e, ISettingsStore* store) {
  SessionState* s = state(e);
  if (!s) return;
  mutex_lock(&s->lock);
  s->store = store;
  mutex_unlock(&s->lock);
}

static ISettingsStore* store_of(CAPI* e) { return e->session ? e->session->store : nullptr; }

int32_t session_store_set_binary(CAPI* e, const char* name, const void* data, int32_t len) {
  ISettingsStore* st = store_of(e);
  return st ? st->set_binary(name, data, len) : e->set_setting_binary(name, data, len);
}

int32_t session_store_get_binary(CAPI* e, const char* name, Blob* out) {
  ISettingsStore* st = store_of(e);
  return st ? st->get_binary(name, out) : e->get_setting_binary(name, out);
}

uint64_t session_store_get_int(CAPI* e, const char* name, uint64_t default_value) {
  ISettingsStore* st = store_of(e);
  return st ? st->get_int(name, default_value) : e->get_setting_int(name, default_value);
}

int32_t session_store_delete(CAPI* e, const char* name) {
  ISettingsStore* st = store_of(e);
  return st ? st->remove(name) : e->delete_setting(name);
}

int32_t session_store_reset(CAPI* e, uint32_t mask) {
  ISettingsStore* st = store_of(e);
  return st ? st->reset(mask) : e->reset_database(mask);
}

void session_lock(CAPI* e) {
  SessionState* s = state(e);
  if (s) mutex_lock(&s->lock);
}

void session_unlock(CAPI* e) {
  if (e->session) mutex_unlock(&e->session->lock);
}

void session_mark_save(CAPI* e) {
  SessionState* s = state(e);
  if (!s) return;
  mutex_lock(&s->lock);
  s->save_pending = 1;
  mutex_unlock(&s->lock);
}

int session_save_if_marked(CAPI* e) {
  SessionState* s = state(e);
  if (!s) return -1;
  mutex_lock(&s->lock);
  int r = s->save_pending ? save_settings(e) : 0;
  mutex_unlock(&s->lock);
  return r;
}

int in_loaded_state(CAPI* e, const void* p) {
  SessionState* s = e->session;
  if (!s || !s->loaded || !p) return 0;
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return (b >= s->loaded && b < s->loaded + s->loaded_len) ? 1 : 0;
}

int state_set_text(CAPI* e, char** field, const char* text, int len) {
  session_lock(e);
  int r;
  if (*field && in_loaded_state(e, *field)) *field = nullptr;  // a view: not ours to free
  r = str_assign_n(field, text, len);
  session_unlock(e);
  return r;
}

// CAPI::linked_address follows the saved text (under the session lock).
static void linked_address_publish(CAPI* e) { e->linked_address.store(text_kept(e, e->session->linked_address)); }

int linked_address_set(CAPI* e, const char* text, int len) {
  session_lock(e);
  const int r = e->session ? state_set_text(e, &e->session->linked_address, text, len) : -1;
  if (e->session) linked_address_publish(e);
  session_unlock(e);
  return r;
}

int state_set_buffer(CAPI* e, StateBuffer* b, const void* data, uint32_t len, uint32_t extra) {
  session_lock(e);
  int r = 0;
  if (b->capacity < len) {
    uint64_t size = (uint64_t)len + extra;
    uint8_t* fresh = size <= UINT32_MAX ? static_cast<uint8_t*>(malloc((size_t)size)) : nullptr;
    if (!fresh) {
      r = -1;
    } else {
      if (b->capacity) free(b->data);
      b->data = fresh;
      b->capacity = (uint32_t)size;
    }
  }
  if (r == 0) {
    if (len) memcpy(b->data, data, len);
    b->len = len;
  }
  session_unlock(e);
  return r;
}

int save_host_entry(const HostEntry* h, TlvCursor* c) {
  if (str_is_blank(h->name) || h->count == 0 || h->resolved_s == 0) return 0;
  Writer w;
  w.c = *c;
  w.text(T_HOST_NAME, h->name);
  for (uint32_t a = 0; a < h->count && a < HOST_ADDRESSES_MAX; a++) {
    if (!h->addresses[a].text || !h->addresses[a].text[0]) continue;
    w.text(T_HOST_ADDRESS, h->addresses[a].text);
    uint16_t failures = h->addresses[a].failures;  // closes the address: always written
    tlv_add(&w.c, T_HOST_ADDRESS_FAILURES, 2, &failures, 1);
  }
  w.u32(T_HOST_RESOLVED, h->resolved_s);
  w.u32(T_HOST_FAMILY, h->family_flags);
  w.u16(T_HOST_FAILURES, h->failures);
  *c = w.c;
  return 0;
}

// Zeroes the block. Texts and buffers inside the loaded blob are views and
// are only dropped; the blob itself is freed with them unless the caller
// keeps it (a blob that failed to load stays the caller's).
static void block_clear(CAPI* e, bool free_loaded) {
  SessionState* s = e->session;
  text_release(e, &s->ice_url);
  text_release(e, &s->linked_address);
  e->linked_address.store(nullptr);
  buffer_release(&s->e2e_own);
  memset(reinterpret_cast<uint8_t*>(s) + block_offset(), 0, sizeof(SessionState) - block_offset());

  // Fields of the block kept by their owners. The acknowledged push tokens
  // are the engine's own token texts, not copies.
  e->installation_id = 0;
  e->linked_uid = 0;
  __atomic_store_n(&e->server_flags, 0u, __ATOMIC_RELAXED);
  e->push_tokens_acked[0] = nullptr;
  e->push_tokens_acked[1] = nullptr;
  e->worker.hold_until_us.store(0);
  e->worker.last_attempt_s.store(0);
  queue_ack_forget(e);
  servers_saved_clear(e);
  config_saved_clear(e);

  // Nothing points into the loaded blob any more.
  if (free_loaded) wipe_free(s->loaded, s->loaded_len);
  s->loaded = nullptr;
  s->loaded_len = 0;
}

int clear_session_state(CAPI* e) {
  if (!e->session) return session_state_init(e) == 0 ? 0 : -1;
  mutex_lock(&e->session->lock);
  block_clear(e, true);
  mutex_unlock(&e->session->lock);
  return 0;
}

// ---------------------------------------------------------------------------
// save_settings
// ---------------------------------------------------------------------------

int save_settings(CAPI* e) {
  SessionState* s = state(e);
  if (!s) return -1;
  mutex_lock(&s->lock);

  uint64_t room = SESSION_BUILD_BASE + variable_room(e);
  uint8_t* buf = room <= UINT32_MAX ? static_cast<uint8_t*>(malloc((size_t)room)) : nullptr;
  if (!buf) {
    mutex_unlock(&s->lock);
    return -1;
  }
  uint8_t rnd[1];
  if (random_secure(rnd, 1) != 0) rnd[0] = (uint8_t)random32();
  uint32_t n = SESSION_PREFIX_MIN + (rnd[0] & (SESSION_PREFIX_SPAN - 1));
  // The mask's key: a security value, drawn from the secure generator.
  if (random_secure(buf + 1, n - 1) != 0) {
    wipe_free(buf, (size_t)room);
    mutex_unlock(&s->lock);
    return -1;
  }
  buf[0] = (uint8_t)n;

  s->save_time_s = (uint32_t)engine_clock_mono_s();
  // Saved with no user installed (a database opened before any token), the
  // state stays the one of the user it names.
  s->saved_uid = session_owner(e);
  s->saved_account = session_owner_account(e);

  Writer w;
  tlv_init(&w.c, buf + n, (uint32_t)room - n - kTrailerRoom);

  uint64_t now = engine_clock_us();
  for (const Item& it : kItems)
    if (!it.kept || it.kept(e, now)) item_write(e, &it, &w);

  // Check items: CRC-64 and length of everything before them.
  uint32_t body = (uint32_t)w.c.pos;
  w.c.size += kTrailerRoom;
  w.u64(T_CRC, crc64_compute(buf + n, body));
  w.u32(T_LENGTH, body);
  uint32_t total = n + (uint32_t)w.c.pos;
  xor_with_key(buf + n, w.c.pos, buf, (int)n);

  int32_t stored = total <= INT32_MAX ? session_store_set_binary(e, SESSION_SETTING_NAME, buf, (int32_t)total) : -1;
  wipe_free(buf, (size_t)room);
  int r = -1;
  if (stored >= 0) {
    s->save_pending = 0;
    r = (int)total;
  }
  mutex_unlock(&s->lock);
  return r;
}

// ---------------------------------------------------------------------------
// load_settings
// ---------------------------------------------------------------------------

// The block's owner as the last load or save left it (0: none), read under
// the lock a save writes it under.
static uint32_t saved_owner(CAPI* e, uint32_t* account_id = nullptr) {
  SessionState* s = e->session;
  if (account_id) *account_id = 0;
  if (!s) return 0;
  mutex_lock(&s->lock);
  const uint32_t owner = s->saved_uid;
  if (account_id) *account_id = s->saved_account;
  mutex_unlock(&s->lock);
  return owner;
}

// Whether the owner (owner, owner_account) is another account than (uid,
// account_id); a 0 on either side of a value is no difference.
static bool another_account(uint32_t owner, uint32_t owner_account, uint32_t uid, uint32_t account_id) {
  if (uid != 0 && owner != 0 && owner != uid) return true;
  return account_id != 0 && owner_account != 0 && owner_account != account_id;
}

bool session_of_another(CAPI* e, uint32_t uid, uint32_t account_id) {
  uint32_t owner_account = 0;
  const uint32_t owner = saved_owner(e, &owner_account);
  return another_account(owner, owner_account, uid, account_id);
}

uint32_t session_owner(CAPI* e) { return e->uid ? e->uid : saved_owner(e); }

uint32_t session_owner_account(CAPI* e) {
  if (e->uid) return e->app_account_id;
  uint32_t account_id = 0;
  saved_owner(e, &account_id);
  return account_id;
}

int session_blob_owner(const uint8_t* blob, uint32_t len, uint32_t* uid, uint32_t* account_id) {
  *uid = 0;
  *account_id = 0;
  if (!blob || len == 0) return -1;
  const uint32_t n = blob[0];
  if (!(n >= SESSION_PREFIX_MIN && n <= SESSION_PREFIX_READ_MAX && n < len)) return -1;
  uint8_t* body = static_cast<uint8_t*>(malloc(len - n));
  if (!body) return -1;
  memcpy(body, blob + n, len - n);
  xor_with_key(body, (int)(len - n), blob, (int)n);
  TlvCursor c;
  tlv_init(&c, body, len - n);
  uint16_t tag;
  uint32_t l;
  const uint8_t* v;
  while (tlv_get(&c, &tag, &l, &v) == 0 && tag != 0) {
    if (tag == T_UID) *uid = get_u32(l, v);
    else if (tag == T_ACCOUNT) *account_id = get_u32(l, v);
  }
  wipe_free(body, len - n);
  return 0;
}

void session_forget_another(CAPI* e) {
  SessionState* s = e->session;
  if (!s) return;
  mutex_lock(&s->lock);
  const bool own = e->uid != 0 && !another_account(s->saved_uid, s->saved_account, e->uid, e->app_account_id);
  if (!own && (s->saved_uid != 0 || s->saved_account != 0)) {
    LOG_EF("open_database", "the database holds no saved state: uid %u's state in memory is cleared\n", s->saved_uid);
    block_clear(e, true);
  }
  mutex_unlock(&s->lock);
}

void session_claim(CAPI* e) {
  if (!e->uid || !__atomic_load_n(&e->storage_enabled, __ATOMIC_RELAXED) || saved_owner(e) != 0) return;
  save_settings(e);
}

int load_settings(CAPI* e, uint8_t* buf, uint32_t len) {
  if (!buf || len == 0) return -1;
  uint32_t n = buf[0];
  if (!(n >= SESSION_PREFIX_MIN && n <= SESSION_PREFIX_READ_MAX && n < len)) return -1;
  SessionState* s = state(e);
  if (!s) return -1;
  mutex_lock(&s->lock);

  uint8_t* body = buf + n;
  uint32_t body_len = len - n;
  xor_with_key(body, (int)body_len, buf, (int)n);

  // The old blob goes with the old state; the new one is entered before the
  // items are read so that in_loaded_state knows its texts.
  if (s->loaded == buf) s->loaded = nullptr;
  clear_session_state(e);
  s->loaded = buf;
  s->loaded_len = len;

  session_config_defaults(&e->config.session);
  feature_config_defaults(&e->config.feature);

  ServerState* sv = &e->servers;
  LoadContext x;
  TlvCursor c;
  tlv_init(&c, body, body_len);
  uint16_t tag;
  uint32_t l;
  const uint8_t* v;
  while (tlv_get(&c, &tag, &l, &v) == 0 && tag != 0) {
    const Item* it = item_of(tag);
    if (it) item_read(e, it, &x, l, v);
  }

  // The checked length must lie inside the body. Items that stop before the
  // body's end (a damaged item, or a zero type in their midst) leave the
  // rest unchecked: a writer never leaves bytes behind its check items.
  bool whole = (uint32_t)c.pos == body_len;
  // Every writer of this protocol version appends the check items, so such
  // a body without them is damaged: an item whose length grew by exactly
  // their size would otherwise swallow them and pass unchecked.
  bool unchecked = x.crc == 0 && x.crc_len == 0 && x.saved_version == e->protocol_version;
  if (!whole || unchecked || x.crc_len > body_len || crc64_compute(body, x.crc_len) != x.crc) {
    block_clear(e, false);  // the buffer is the caller's again
    mutex_unlock(&s->lock);
    return -1;
  }
  if (session_of_another(e, e->uid, 0)) {
    LOG_E("invalid database: uid %u db belongs to %u\n", e->uid, s->saved_uid);
    session_store_reset(e, SESSION_RESET_MASK);
    block_clear(e, false);
    mutex_unlock(&s->lock);
    return -1;
  }
  // The uid's own state under another application account: another user's,
  // not loaded, and the store not emptied for it (the storage-backed engine
  // does not open such a file: its rows are that user's).
  if (session_of_another(e, e->uid, e->app_account_id)) {
    LOG_E("invalid database: account %u db belongs to account %u\n", e->app_account_id.load(), s->saved_account);
    block_clear(e, false);
    mutex_unlock(&s->lock);
    return -1;
  }

  linked_address_publish(e);
  s->prev_protocol_version = x.saved_version;
  if (x.saved_version != e->protocol_version) {
    // Another build's redirect is not trusted: forgotten, and the state is
    // written again.
    sv->redirect_expiry_s = 0;
    sv->redirect_failures = 0;
    wipe_free(sv->redirect_body, sv->redirect_body_len);
    sv->redirect_body = nullptr;
    sv->redirect_body_len = 0;
    s->save_pending = 1;
  }

  session_config_apply(e, 0);
  feature_config_apply(e, 0);
  rate_limit_load(&e->config.message_limit, x.rates[0], x.rate_lens[0]);

  // Location fixes.
  memset(&s->loc_manual, 0, sizeof s->loc_manual);
  if (x.sent_present) {
    fix_from_packed(s->loc_sent_position, s->loc_sent_us, &s->loc_reported);
    s->loc_reported.accuracy = s->loc_sent_accuracy;
    s->loc_reported.type = LOCATION_FIX_DEVICE;
    s->loc_reported.valid = 1;
    s->loc_current = s->loc_reported;
    if (s->loc_sent_us < s->loc_fix_us) {
      LocationFix newer;
      fix_from_packed(s->loc_fix_position, s->loc_fix_us, &newer);
      s->loc_current.latitude = newer.latitude;
      s->loc_current.longitude = newer.longitude;
      s->loc_current.fix_time = (int64_t)s->loc_fix_us;
    }
  }
  if (x.manual_present && (s->loc_manual_expiry_us == 0 || s->loc_manual_expiry_us > engine_clock_us())) {
    fix_from_packed(s->loc_manual_position, s->loc_manual_us, &s->loc_manual);
    s->loc_manual.type = LOCATION_FIX_MANUAL;
    s->loc_manual.valid = 1;
  }
  rate_limit_load(&e->config.location_limit, x.rates[1], x.rate_lens[1]);
  mutex_unlock(&s->lock);
  return 0;
}

// ---------------------------------------------------------------------------
// Older settings
// ---------------------------------------------------------------------------

int migrate_legacy_settings(CAPI* e) {
  uint32_t installation = (uint32_t)session_store_get_int(e, "l_uniqid", 0);
  if (installation == 0) return -1;
  SessionState* s = state(e);
  if (!s) return -1;
  mutex_lock(&s->lock);
  e->installation_id = installation;
  s->refused_token_id = session_store_get_int(e, "l_bid", 0);
  e->worker.hold_until_us.store(session_store_get_int(e, "l_dts", 0));
  save_settings(e);
  mutex_unlock(&s->lock);
  for (const char* name : kLegacySettings) session_store_delete(e, name);
  return 0;
}

// ---------------------------------------------------------------------------
// Owner file
// ---------------------------------------------------------------------------

static int owner_path(CAPI* e, char* path, size_t size) {
  if (!e->data_folder) return -1;
  int n = snprintf(path, size, "%s/%s", e->data_folder, OWNER_FILE_NAME);
  return (n > 0 && (size_t)n < size) ? 0 : -1;
}

void owner_file_write(CAPI* e) {
  SessionState* s = state(e);
  if (!s) return;
  mutex_lock(&s->lock);
  uint32_t uid = e->uid, account = e->app_account_id, installation = e->installation_id;
  if (uid == s->owner_uid && account == s->owner_account_id && installation == s->owner_installation_id) {
    mutex_unlock(&s->lock);
    return;
  }
  uint8_t buf[OWNER_FILE_MAX];
  Writer w;
  tlv_init(&w.c, buf, sizeof buf);
  w.u32(O_UID, uid);
  w.u32(O_ACCOUNT, account);
  w.u32(O_INSTALLATION, installation);
  char path[4096];
  if (owner_path(e, path, sizeof path) == 0 && file_replace(path, buf, (uint32_t)w.c.pos) >= 0) {
    s->owner_uid = uid;
    s->owner_account_id = account;
    s->owner_installation_id = installation;
  }
  mutex_unlock(&s->lock);
}

int owner_file_read(CAPI* e) {
  char path[4096];
  uint8_t buf[OWNER_FILE_MAX];
  if (owner_path(e, path, sizeof path) != 0) return -1;
  int n = file_read_bytes(path, buf, sizeof buf);
  if (n <= 0) return -1;
  SessionState* s = state(e);
  if (!s) return -1;
  mutex_lock(&s->lock);
  clear_session_state(e);
  TlvCursor c;
  tlv_init(&c, buf, (uint32_t)n);
  uint16_t tag;
  uint32_t l;
  const uint8_t* v;
  while (tlv_get(&c, &tag, &l, &v) == 0 && tag != 0) {
    if (tag == O_UID) s->owner_uid = get_u32(l, v);
    else if (tag == O_ACCOUNT) s->owner_account_id = get_u32(l, v);
    else if (tag == O_INSTALLATION) s->owner_installation_id = get_u32(l, v);
  }
  mutex_unlock(&s->lock);
  return 0;
}
