// The TURN servers of a call: the TURN host table, the ICE/TURN provider's
// sources, their fetch and response cache, and the engine's transport filter.
#include "calls/ice.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "calls/call_area.h"
#include "calls/calls.h"
#include "calls/callstatus.h"
#include "engine/capi.h"
#include "engine/holds.h"
#include "engine/session_state.h"
#include "runtime/clock.h"
#include "runtime/digest.h"
#include "runtime/log.h"
#include "runtime/strutil.h"

namespace {

constexpr uint32_t kPermitTurn = 0x2 | 0x10;                                   // call permission bits that allow TURN
constexpr uint32_t kTurnUdp = 1, kTurnTcp = 2, kTurnTls = 4, kTurnOwnUid = 8;  // TURN bits
// The service's own domain: a feature-configuration TURN host under it takes
// the stored credentials.
constexpr const char* kServiceDomain = ".kestro.invalid";
constexpr const char* kWebSiteUrl = "https://www.kestro.invalid/";
constexpr const char* kUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                                   "Chrome/60.0.3112.113 Safari/537.36";
constexpr size_t kFetchLineRoom = sizeof "\n\"fetchtime\":\"4294967295\"\n";
constexpr size_t kProviderUrlMax = 1024;
constexpr size_t kTokenKeyMax = TURN_TEXT_MAX;  // characters of the access token used as credential

uint32_t now_s() { return (uint32_t)engine_clock_s(); }

// ---- Answers ---------------------------------------------------------------------------

// The text behind the quoted key and its colon (blanks skipped), or NULL.
const char* value_of(const char* text, const char* key) {
  char quoted[40];
  snprintf(quoted, sizeof quoted, "\"%s\"", key);
  const char* p = strstr(text, quoted);
  if (!p) return nullptr;
  p = skip_space(p + strlen(quoted));
  if (*p != ':') return nullptr;
  return skip_space(p + 1);
}

// The number behind the quoted key (quoted or not), or fallback.
uint32_t read_number(const char* text, const char* key, uint32_t fallback) {
  const char* p = value_of(text, key);
  if (!p) return fallback;
  if (*p == '"') p++;
  if (*p < '0' || *p > '9') return fallback;
  return (uint32_t)strtoul(p, nullptr, 10);
}

// The quoted text behind the quoted key, cut at ICE_TEXT_MAX characters: 1,
// or 0 when there is none.
int read_text(const char* text, const char* key, char out[ICE_TEXT_MAX + 1]) {
  const char* p = value_of(text, key);
  if (!p || *p != '"') return 0;
  p++;
  const char* end = strchr(p, '"');
  if (!end) return 0;
  size_t n = (size_t)(end - p);
  if (n > ICE_TEXT_MAX) n = ICE_TEXT_MAX;
  memcpy(out, p, n);
  out[n] = 0;
  return 1;
}

// Every URL of the scheme, up to the next quote, reported as kind.
void report_urls(const char* text, const char* scheme, int32_t kind, const char* user, const char* credential,
                 TurnProviderListener* l) {
  char url[ICE_SERVER_URL_MAX + 1];
  for (const char* p = strstr(text, scheme); p; p = strstr(p, scheme)) {
    const size_t n = strcspn(p, "'\"");
    if (n > ICE_SERVER_URL_MAX) {
      LOG_E("ICE server URL of %zu characters skipped\n", n);
    } else {
      memcpy(url, p, n);
      url[n] = 0;
      l->on_ice_server(kind, url, user, credential);
    }
    p += n;
  }
}

// ---- Sources ---------------------------------------------------------------------------

void source_free(IceServerSource* s) {
  free(s->cached);
  free(s->response);
  free(s);
}

void cache_key(const IceServerSource* s, char* key, size_t size) { snprintf(key, size, "icecache_%u", s->url_crc); }

IceServerSource* source_new(const char* url, const char* query, const char* referer, uint64_t user_number,
                            const char* credential, int32_t credential_len) {
  const char* mark = strchr(url, '?');
  const size_t url_len = mark ? (size_t)(mark - url) : strlen(url);
  const char* body = mark ? mark + 1 : (query ? query : "");
  if (url_len >= ICE_URL_MAX || strlen(body) >= ICE_URL_MAX) {
    LOG_E("ICE provider URL or query too long\n");
    return nullptr;
  }
  IceServerSource* s = static_cast<IceServerSource*>(calloc(1, sizeof(IceServerSource)));
  if (!s) return nullptr;
  memcpy(s->url, url, url_len);
  memcpy(s->post, body, strlen(body) + 1);
  safe_strncpy(s->referer, referer ? referer : "", sizeof s->referer);
  size_t n = credential ? str_length_n(credential, credential_len > 0 ? credential_len : 0) : 0;
  if (n > TURN_TEXT_MAX) n = TURN_TEXT_MAX;
  if (n) memcpy(s->credential, credential, n);
  s->user_number = user_number;
  s->url_crc = (uint32_t)crc32_compute(url, strlen(url));
  return s;
}

// The source at index i marked in use when it may be fetched, else NULL.
IceServerSource* source_take(IceProvider* p, int i) {
  mutex_lock(&p->lock);
  IceServerSource* s = i < p->source_count ? p->sources[i] : nullptr;
  if (s && s->failures < ICE_MAX_FAILURES) s->in_use = 1;
  else s = nullptr;
  mutex_unlock(&p->lock);
  return s;
}

// Ends the fetcher's use; a source a reset forgot meanwhile is freed here.
void source_release(IceProvider* p, IceServerSource* s) {
  mutex_lock(&p->lock);
  s->in_use = 0;
  const bool detached = s->detached;
  mutex_unlock(&p->lock);
  if (detached) source_free(s);
}

// Step 3 of a fetch: the cached answer (loaded first when there is none in
// memory) reported when it is fresh and parses: 1; else 0, an expired one
// deleted from the settings.
int source_use_cache(IceServerSource* s, TurnProviderListener* l, const char* key) {
  if (!s->cached) l->ice_cache_load(key, &s->cached);
  if (!s->cached || !s->cached[0]) return 0;
  const uint32_t now = now_s();
  const uint32_t lifetime = read_number(s->cached, "lifetimeDuration", ICE_DEFAULT_LIFETIME_S);
  const uint32_t fetched = read_number(s->cached, "fetchtime", now);
  if (lifetime && (uint64_t)fetched + lifetime < now) {
    free(s->cached);
    s->cached = nullptr;
    s->lifetime_s = 0;
    s->fetch_time_s = 0;
    l->ice_cache_store(key, nullptr);
    return 0;
  }
  return ice_parse_servers(s, s->cached, l) == 0;
}

// The data of a fetch, appended while there is room for the fetch-time line.
int source_append(void* user, const char* data, size_t len) {
  IceServerSource* s = static_cast<IceServerSource*>(user);
  if (s->overflow || s->response_len + len + kFetchLineRoom > ICE_RESPONSE_MAX) {
    s->overflow = 1;
    return 1;
  }
  memcpy(s->response + s->response_len, data, len);
  s->response_len += (uint32_t)len;
  s->response[s->response_len] = 0;
  return 0;
}

void source_failed(IceServerSource* s, const char* why) {
  s->failures++;
  LOG_E("ICE provider %s: %s (failures %u)\n", s->url, why, s->failures);
}

// Step 5 of a fetch: a good answer becomes the cached one, with its fetch
// time, in memory and in the settings.
void source_keep(IceServerSource* s, TurnProviderListener* l, const char* key) {
  s->fetch_time_s = now_s();
  snprintf(s->response + s->response_len, ICE_RESPONSE_MAX - s->response_len, "\n\"fetchtime\":\"%u\"\n",
           s->fetch_time_s);
  s->cached = s->response;
  s->response = nullptr;
  s->response_len = 0;
  l->ice_cache_store(key, s->cached);
}

// A reset forgot the source while it was fetched (a new provider, or the
// account's end): its answer ends the fetch but is not kept, neither with
// the source nor in the settings (those of the next account, after an end).
bool source_forgotten(IceProvider* p, const IceServerSource* s) {
  mutex_lock(&p->lock);
  const bool forgotten = s->detached != 0;
  mutex_unlock(&p->lock);
  return forgotten;
}

// One source: from its fresh cache, else by an HTTP request.
void source_fetch(IceProvider* p, IceServerSource* s, TurnProviderListener* l) {
  char key[32];
  cache_key(s, key, sizeof key);
  if (source_use_cache(s, l, key)) return;
  free(s->cached);
  s->cached = nullptr;
  if (!s->response) s->response = static_cast<char*>(malloc(ICE_RESPONSE_MAX));
  if (!s->response) return source_failed(s, "out of memory");
  s->response_len = 0;
  s->response[0] = 0;
  s->overflow = 0;
  HttpFetch f = {s->url, s->post, s->referer, kUserAgent, ICE_FETCH_TIMEOUT_MS, ICE_FETCH_TIMEOUT_MS, source_append, s};
  const int r = http_area()->fetch(&f);
  if (s->overflow) return source_failed(s, "answer too long");
  if (r != 0) {
    char why[32];
    snprintf(why, sizeof why, "request failed (class %d)", r);
    return source_failed(s, why);
  }
  if (ice_parse_servers(s, s->response, l) != 0) return source_failed(s, "no STUN and TURN servers in the answer");
  if (!source_forgotten(p, s)) source_keep(s, l, key);
}

// ---- The servers of a call -------------------------------------------------------------

// What set_ice_servers reads of the engine, copied under the session lock.
struct IceCallConfig {
  uint32_t turn_bits;
  uint32_t permissions;
  uint32_t uid;
  uint64_t token_id;
  char session_host[ICE_URL_MAX];
  char feature_host[ICE_URL_MAX];
  char provider_url[kProviderUrlMax];
  char token_key[kTokenKeyMax + 1];  // first 32 characters of the access token
};

void copy_blob_text(const Blob* b, char* out, size_t size) {
  out[0] = 0;
  if (b->len && b->data) safe_strncpy(out, reinterpret_cast<const char*>(b->data), size);
}

void read_call_config(CAPI* e, IceCallConfig* c) {
  memset(c, 0, sizeof *c);
  session_lock(e);
  c->turn_bits = e->session ? e->session->turn_transport : 0;
  c->permissions = e->config.feature.call_permissions;
  c->uid = e->uid;
  c->token_id = e->token_id;
  copy_blob_text(&e->config.session.turn_host, c->session_host, sizeof c->session_host);
  copy_blob_text(&e->config.feature.turn_host, c->feature_host, sizeof c->feature_host);
  if (e->session && e->session->ice_url) safe_strncpy(c->provider_url, e->session->ice_url, sizeof c->provider_url);
  if (e->token.text) safe_strncpy(c->token_key, e->token.text, sizeof c->token_key);
  session_unlock(e);
}

// The TURN user name and credential of a call.
struct IceCredentials {
  char user[TURN_TEXT_MAX + 24];
  char credential[TURN_TEXT_MAX + 1];
  uint64_t user_number;  // the user name as a number; 0 when it is none
};

// Step 4: the stored credentials, unless the stored user name is blank or
// generated ones are asked for; generated: the own uid (TURN bit 8, or
// own_uid) or the token's user number, and the access token's first 32
// characters.
void choose_credentials(CAPI* e, const IceCallConfig* c, int generated, int own_uid, IceCredentials* out) {
  memset(out, 0, sizeof *out);
  if (!generated && !str_is_blank(e->calls.turn_user)) {
    safe_strncpy(out->user, e->calls.turn_user, sizeof out->user);
    safe_strncpy(out->credential, e->calls.turn_credential, sizeof out->credential);
    out->user_number = strtoull(out->user, nullptr, 10);
    return;
  }
  out->user_number = (own_uid || (c->turn_bits & kTurnOwnUid)) ? c->uid : c->token_id;
  snprintf(out->user, sizeof out->user, "%" PRIu64, out->user_number);
  safe_strncpy(out->credential, c->token_key, sizeof out->credential);
}

void list_end(CAPI* e) {
  INotify* l = e->get_listener(0);
  if (l) l->on_ice_servers(1, nullptr, nullptr, nullptr);
}

// Step 5: the host's URLs by TURN bit, then the end of the list.
void report_host(CAPI* e, const char* host, uint32_t bits, const IceCredentials* cr) {
  static const struct {
    uint32_t bit;
    const char* format;
  } kForms[] = {
      {kTurnUdp, "turn:%s?transport=udp"}, {kTurnTcp, "turn:%s?transport=tcp"}, {kTurnTls, "turns:%s?transport=tcp"}};
  INotify* l = e->get_listener(0);
  char url[ICE_URL_MAX];
  for (const auto& f : kForms) {
    if (!(bits & f.bit)) continue;
    const int n = snprintf(url, sizeof url, f.format, host);
    if (n < 0 || (size_t)n >= sizeof url) continue;
    if (l) l->on_ice_servers(1, url, cr->user, cr->credential);
  }
  list_end(e);
}

bool is_https(const char* url) { return strncasecmp(url, "https://", 8) == 0; }

// Step 6: the provider's first source, added when there is none yet. 0, or
// -1 when no source can be added.
int add_provider_source(CAPI* e, const IceCallConfig* c, const IceCredentials* cr) {
  mutex_lock(&e->ice.lock);
  const bool have = e->ice.source_count > 0;
  mutex_unlock(&e->ice.lock);
  if (have) return 0;
  if (!strchr(c->provider_url, '.')) return -1;
  // The body carries the access token: it goes only to a verified https
  // endpoint.
  if (!is_https(c->provider_url)) {
    LOG_E("ICE provider URL is not https: no TURN for this call\n");
    return -1;
  }
  char body[ICE_URL_MAX];
  const int n = snprintf(body, sizeof body, "uid=%u&key=%s", c->uid, c->token_key);
  if (n < 0 || (size_t)n >= sizeof body) return -1;
  int r = ice_provider_add(&e->ice, c->provider_url, body, kWebSiteUrl, cr->user_number, cr->credential,
                           (int32_t)strlen(cr->credential));
  if (r != 0) LOG_E("ICE provider source not added: no TURN for this call\n");
  return r;
}

// The listener of one call's fetch round: the round reports to the calls of
// the account it was made for, and keeps answers in that account's
// settings. An answer that comes after the account ended (its fetch began
// before the switch) ends the round and reaches no call or setting of the
// next account: it carries the ended account's TURN credentials.
class AccountTurnListener final : public TurnProviderListener {
 public:
  AccountTurnListener(CAPI* engine, uint64_t generation) : engine_(engine), generation_(generation) {}
  int32_t on_ice_server(int32_t kind, const char* url, const char* user, const char* credential) override {
    return ours() ? engine_->turn_listener()->on_ice_server(kind, url, user, credential) : 0;
  }
  int32_t ice_cache_store(const char* key, const char* value) override {
    return ours() ? engine_->turn_listener()->ice_cache_store(key, value) : -1;
  }
  int32_t ice_cache_load(const char* key, char** value) override {
    return engine_->turn_listener()->ice_cache_load(key, value);
  }

 private:
  bool ours() const { return account_generation(engine_) == generation_; }
  CAPI* engine_;
  uint64_t generation_;  // the account the round was made for
};

}  // namespace

// ---- The provider -----------------------------------------------------------------------

void ice_provider_reset(IceProvider* p) {
  if (!p) return;
  mutex_lock(&p->lock);
  for (int i = 0; i < p->source_count; i++) {
    IceServerSource* s = p->sources[i];
    p->sources[i] = nullptr;
    if (s->in_use) s->detached = 1;
    else source_free(s);
  }
  p->source_count = 0;
  mutex_unlock(&p->lock);
}

int ice_provider_add(IceProvider* p, const char* url, const char* query, const char* referer, uint64_t user_number,
                     const char* credential, int32_t credential_len) {
  if (!p || str_is_blank(url)) return -1;
  IceServerSource* s = source_new(url, query, referer, user_number, credential, credential_len);
  if (!s) return -1;
  mutex_lock(&p->lock);
  const bool full = p->source_count >= ICE_PROVIDER_MAX_SOURCES;
  if (!full) p->sources[p->source_count++] = s;
  mutex_unlock(&p->lock);
  if (full) source_free(s);
  return full ? -1 : 0;
}

int ice_provider_fetch_all(IceProvider* p, TurnProviderListener* l) {
  mutex_lock(&p->fetch_lock);
  for (int i = 0; i < ICE_PROVIDER_MAX_SOURCES; i++) {
    IceServerSource* s = source_take(p, i);
    if (!s) continue;
    source_fetch(p, s, l);
    source_release(p, s);
  }
  // Every round ends the list once, also one in which no source was tried,
  // so a media engine never waits for it in vain.
  l->on_ice_server(ICE_KIND_END, nullptr, nullptr, nullptr);
  mutex_unlock(&p->fetch_lock);
  return 0;
}

int ice_parse_servers(IceServerSource* s, const char* text, TurnProviderListener* l) {
  if (!text || !strstr(text, "stun:") || !strstr(text, "turn:")) return -1;
  s->lifetime_s = read_number(text, "lifetimeDuration", ICE_DEFAULT_LIFETIME_S);
  s->fetch_time_s = read_number(text, "fetchtime", now_s());
  char user[ICE_TEXT_MAX + 1], credential[ICE_TEXT_MAX + 1];
  int has_user = read_text(text, "username", user);
  int has_credential = read_text(text, "credential", credential);
  if (s->user_number && !has_user) {
    snprintf(user, sizeof user, "%" PRIu64, s->user_number);
    has_user = 1;
  }
  if (s->user_number && !has_credential) {
    safe_strncpy(credential, s->credential, sizeof credential);
    has_credential = 1;
  }
  report_urls(text, "stun:", ICE_KIND_STUN, nullptr, nullptr, l);
  report_urls(text, "turn:", ICE_KIND_TURN, has_user ? user : nullptr, has_credential ? credential : nullptr, l);
  return 0;
}

// ---- The engine's side --------------------------------------------------------------------

namespace {

// The peer allows a transport unless its request announced TURN transports
// without it (outgoing calls keep no peer flags: both allowed).
bool peer_allows(uint32_t call_flags, uint32_t transport_flag) {
  return !(call_flags & CALL_FLAG_TURN_VALID) || (call_flags & transport_flag);
}

}  // namespace

int32_t CallsArea::on_ice_server(CAPI* e, int32_t kind, const char* url, const char* user, const char* credential) {
  if (kind == ICE_KIND_STUN) return 0;  // STUN servers are never handed on
  mutex_lock(&e->calls.lock);
  CallContext* c = e->calls.current;
  const uint32_t flags = c ? c->call_flags : 0;
  mutex_unlock(&e->calls.lock);
  if (!c) return 0;
  INotify* l = e->get_listener(0);
  if (!l) return 0;
  if (kind == ICE_KIND_END) {
    l->on_ice_servers(1, nullptr, nullptr, nullptr);
    return 0;
  }
  if (kind != ICE_KIND_TURN || !url) return 0;
  session_lock(e);
  const uint32_t bits = e->session ? e->session->turn_transport : 0;
  session_unlock(e);
  const bool tcp = str_find_case_n(url, "=tcp", strlen(url)) != nullptr;
  const bool pass = tcp ? (bits & kTurnTcp) && peer_allows(flags, CALL_FLAG_TURN_TCP)
                        : (bits & kTurnUdp) && peer_allows(flags, CALL_FLAG_TURN_UDP);
  if (pass) l->on_ice_servers(1, url, user, credential);
  return 0;
}

int set_ice_servers(CAPI* e, int disable_turn) {
  // The account the call's configuration is read for.
  const uint64_t generation = account_generation(e);
  IceCallConfig c;
  read_call_config(e, &c);
  if (disable_turn || c.turn_bits == 0 || !(c.permissions & kPermitTurn)) {
    list_end(e);
    LOG_E("turn server disabled for this call\n");
    return 0;
  }
  // Step 2: the session configuration's host with generated credentials, or
  // the feature configuration's, generated only outside the own domain.
  const char* host = c.session_host;
  int generated = 1, own_uid = 0;
  if (c.feature_host[0]) {
    host = c.feature_host;
    generated = own_uid = strstr(host, kServiceDomain) == nullptr;
  }
  if (!host[0] && !c.provider_url[0]) {
    list_end(e);
    LOG_E("turn server not configured for this call\n");
    return 0;
  }
  IceCredentials cr;
  choose_credentials(e, &c, host[0] ? generated : 0, own_uid, &cr);
  if (strchr(host, '.')) {
    report_host(e, host, c.turn_bits, &cr);
    return 0;
  }
  if (add_provider_source(e, &c, &cr) != 0) {
    list_end(e);
    return 0;
  }
  AccountTurnListener listener(e, generation);
  ice_provider_fetch_all(&e->ice, &listener);
  return 0;
}
