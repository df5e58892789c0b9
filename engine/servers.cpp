// Server addresses and the connection to the service: host choice, host
// cache, port list, connect time-outs, reachability probe, TLS and its
// resumption, login cookies per host.
#include "engine/servers.h"

#include <errno.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "engine/capi.h"
#include "engine/frames.h"
#include "engine/login.h"
#include "engine/session_state.h"
#include "engine/worker.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/random.h"
#include "runtime/socket.h"
#include "runtime/ssl.h"
#include "runtime/strutil.h"

namespace {

constexpr uint16_t kDefaultPorts[] = {443, 8443, 5223};
constexpr uint64_t kSecondUs = 1000000;
constexpr uint64_t kTrySpacingUs = 5 * kSecondUs;  // tries of one address at least 5 s apart
constexpr uint32_t kProbeIntervalS = 300;          // at most one probe per 5 minutes
constexpr int kProbeTries = 3;
constexpr int kProbeTimeoutMs = 10000;
constexpr uint16_t kProbePort = 443;
constexpr uint64_t kEstimateNone = 10 * kSecondUs;  // no estimate yet
constexpr uint64_t kEstimateMin = 10 * kSecondUs;
constexpr uint64_t kEstimateMax = 30 * kSecondUs;
constexpr uint64_t kForegroundFloor = 3 * kSecondUs;
constexpr uint64_t kBackgroundFloor = 5 * kSecondUs;
constexpr uint32_t kConnectExtraMs = 5000;

// Six well-known sites reachable on port 443.
const char* const kProbeSites[PROBE_SITES] = {
    "www.wikipedia.org", "www.cloudflare.com", "www.debian.org", "www.mozilla.org", "www.kernel.org", "www.gnu.org",
};

const char* const kOutageLine = "*** Internet or network outage: All destinations are currently unreachable.***";
const char* const kMobileAdvice =
    "For troubleshooting on mobile devices, restart your phone, check for airplane mode or network settings "
    "issues, and ensure mobile data or Wi-Fi is enabled. If problems persist, contact your mobile carrier for "
    "assistance.";
const char* const kDesktopAdvice =
    "For troubleshooting, check your router settings, ensure all cables are properly connected, and verify "
    "network configuration. If issues persist, contact your internet service provider for assistance.";

uint32_t now_s() { return (uint32_t)engine_clock_mono_s(); }

int stopping(CAPI* e) { return e->stop_reason.load() != 0; }

// This machine, not the network, failed the socket: no descriptor or no
// buffer is left. A reachability probe would fail the same way.
bool local_socket_error(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

int is_mobile(CAPI* e) { return e->platform == 1 || e->platform == 2; }

// 1 when this failure is not among those logged since the last connection
// (and it now is), 0 when it was logged already: each failure is logged once
// until a connection succeeds, though the service's addresses and ports fail
// in turns at every reconnect.
int failure_is_new(ServerState* s, uint8_t kind, int32_t code) {
  for (uint32_t i = 0; i < s->failure_count; i++)
    if (s->failure_kind[i] == kind && s->failure_code[i] == code) return 0;
  if (s->failure_count == CONNECT_FAILURES_KEPT) {
    memmove(s->failure_kind, s->failure_kind + 1, sizeof s->failure_kind - sizeof s->failure_kind[0]);
    memmove(s->failure_code, s->failure_code + 1, sizeof s->failure_code - sizeof s->failure_code[0]);
    s->failure_count--;
  }
  s->failure_kind[s->failure_count] = kind;
  s->failure_code[s->failure_count] = code;
  s->failure_count++;
  return 1;
}

// A failed TCP connection: the host, the address and port, and the cause.
void log_connect_failure(CAPI* e, const addrinfo* address, uint16_t port, int err) {
  ServerState* s = &e->servers;
  if (!failure_is_new(s, CONNECT_FAILURE_CONNECT, err)) return;
  char text[IPV6_TEXT_SIZE] = "";
  if (address && address->ai_addr) sockaddr_to_text(address->ai_addr, text, sizeof text);
  LOG_E("connect: %s (%s) port %u: %s (errno %d)\n", s->host ? s->host : "", text, (unsigned)port, strerror(err), err);
}

void free_addresses(HostEntry* h) {
  for (uint32_t i = 0; i < HOST_ADDRESSES_MAX; i++) {
    HostAddress* a = &h->addresses[i];
    free(a->text);
    if (a->own_ai) freeaddrinfo(a->own_ai);
    memset(a, 0, sizeof *a);
  }
  if (h->ipv4_list) freeaddrinfo(h->ipv4_list);
  if (h->ipv6_list) freeaddrinfo(h->ipv6_list);
  h->ipv4_list = nullptr;
  h->ipv6_list = nullptr;
  h->count = 0;
}

// Adds every address of a resolver list (as text, with the record pointing
// into the list) until the entry holds 8.
void add_list(HostEntry* h, addrinfo* list) {
  for (addrinfo* ai = list; ai && h->count < HOST_ADDRESSES_MAX; ai = ai->ai_next) {
    char text[IPV6_TEXT_SIZE];
    sockaddr_to_text(ai->ai_addr, text, sizeof text);
    if (!text[0]) continue;
    char* copy = str_duplicate(text);
    if (!copy) return;
    HostAddress* a = &h->addresses[h->count++];
    a->text = copy;
    a->failures = 0;
    a->pick_key = 0;
    a->ai = ai;
    a->own_ai = nullptr;
  }
}

int set_name(HostEntry* h, const char* name) {
  char* copy = str_duplicate(name);
  if (!copy) return -1;
  free(h->name);
  h->name = copy;
  return 0;
}

void free_cookie_entry(RedirectCacheEntry* c) {
  if (c->text) {
    OPENSSL_cleanse(c->text, c->len);
    free(c->text);
  }
  memset(c, 0, sizeof *c);
}

// The cached cookie entry of exactly this host: its text starts with the
// host and "::". (Matching "::" anywhere would hand one host's cookie to
// another whose name contains the first.)
int cookie_entry_of(const RedirectCacheEntry* c, const char* host, size_t host_len) {
  return c->text && c->len >= host_len + 2 && memcmp(c->text, host, host_len) == 0 && c->text[host_len] == ':' &&
         c->text[host_len + 1] == ':';
}

}  // namespace

// ---------------------------------------------------------------------------
// State and settings
// ---------------------------------------------------------------------------

void server_addresses_clear(CAPI* e) {
  ServerState* s = &e->servers;
  redirect_record_clear(e, 0);
  free(s->last_host);
  s->last_host = nullptr;
  s->host = nullptr;
  s->cloud_host = 1;
  s->connect_estimate_us[0] = 0;
  s->connect_estimate_us[1] = 0;
  for (uint32_t i = 0; i < HOST_ENTRIES; i++) host_entry_release(&s->entries[i]);
  host_entry_release(&s->cache.spare);
  s->cache.entries = nullptr;
  s->cache.count = 0;
  s->cache.family_flags = HOST_FAMILY_IPV4 | HOST_FAMILY_IPV6;
  s->cache.max_age_s = HOST_MAX_AGE_S;
  s->current = nullptr;
  for (uint32_t i = 0; i < REDIRECT_CACHE_ENTRIES; i++) free_cookie_entry(&s->cookies[i]);
  s->cookie_count = 0;
  cookie_drop(e);
  s->connected = 0;
  s->refused = 0;
  s->address_key = 0;
  s->previous_address_key = 0;
  s->last_probe_s = 0;
  s->outage_reported = 0;
  s->failure_count = 0;
  tls_session_drop(e, 0);
}

int servers_set_ca_location(CAPI* e, const char* ca_file, const char* ca_dir) {
  // A context reads its trust anchors when it is made: this one replaces
  // the engine's before its next handshake. One made earlier and not taken
  // yet is nobody else's.
  TlsContext* next = ssl_context_client_trusting(ca_file, ca_dir);
  if (!next) return -1;
  ssl_context_free(e->servers.tls_context_next.exchange(next));
  return 0;
}

// The port of "host:port" into *port: 0, or -1 when the text after the colon
// is not 1 to 65535 in decimal digits.
static int parse_service_port(const char* text, uint16_t* port) {
  uint32_t value = 0;
  if (!*text) return -1;
  for (const char* c = text; *c; c++) {
    if (*c < '0' || *c > '9' || c - text >= 5) return -1;
    value = value * 10 + (uint32_t)(*c - '0');
  }
  if (value == 0 || value > 65535) return -1;
  *port = (uint16_t)value;
  return 0;
}

int servers_apply_environment(CAPI* e) {
  const char* value = getenv("KESTRO_SERVICE");
  if (!value) return 0;
  const char* colon = strrchr(value, ':');
  size_t host_len = colon ? (size_t)(colon - value) : 0;
  uint16_t port = 0;
  int ok = colon && host_len > 0 && host_len < ENGINE_HOST_MAX && parse_service_port(colon + 1, &port) == 0;
  for (size_t i = 0; ok && i < host_len; i++) {
    unsigned char c = (unsigned char)value[i];
    ok = c > ' ' && c < 0x7f && c != ':' && c != '/';
  }
  if (!ok) {
    LOG_EF("servers_apply_environment", "KESTRO_SERVICE ignored: not host:port (%.80s)\n", value);
    return -1;
  }
  // connect never looks up a name without a dot: the resolver would complete
  // it with the machine's search domains or ask the local network for it.
  if (!memchr(value, '.', host_len)) {
    LOG_EF("servers_apply_environment",
           "KESTRO_SERVICE ignored: host without a dot (%.80s): give a full name or an address, 127.0.0.1 for "
           "this machine\n",
           value);
    return -1;
  }
  memcpy(e->cloud_host, value, host_len);
  e->cloud_host[host_len] = 0;
  memcpy(e->onprem_host, value, host_len);
  e->onprem_host[host_len] = 0;
  e->servers.service_port = port;
  LOG_EF("servers_apply_environment", "service from KESTRO_SERVICE: %s port %u\n", e->cloud_host, (unsigned)port);
  return 0;
}

void set_port_list(CAPI* e, const uint16_t* ports, int count, int for_record) {
  ServerState* s = &e->servers;
  s->port_count = 0;
  s->port_index = 0;
  if (ports && count > 0) {
    for (int i = 0; i < count && i < (int)PORTS_MAX; i++) s->ports[s->port_count++] = ports[i];
    return;
  }
  if (s->test_ports && s->test_port_count) {
    set_port_list(e, s->test_ports, s->test_port_count, 1);
    return;
  }
  if (s->service_port) {
    s->ports[s->port_count++] = s->service_port;
    return;
  }
  int first_443 = s->port_mode == PORT_MODE_443_FIRST || (s->port_mode != PORT_MODE_NO_443 && !for_record);
  for (uint16_t p : kDefaultPorts) {
    if (p == 443 && !first_443) continue;
    s->ports[s->port_count++] = p;
  }
}

// ---------------------------------------------------------------------------
// Sleeping
// ---------------------------------------------------------------------------

int sleep_unless_stopped(CAPI* e, uint64_t us) {
  return engine_clock_sleep_until_fn(engine_clock_us() + us, worker_stop_asked, e) ? -1 : 0;
}

// ---------------------------------------------------------------------------
// Redirect record and cookies
// ---------------------------------------------------------------------------

void redirect_record_clear(CAPI* e, int keep_saved) {
  ServerState* s = &e->servers;
  session_lock(e);
  RedirectRecord* r = &s->redirect;
  free(r->host);
  if (r->onprem_cookie) {
    OPENSSL_cleanse(r->onprem_cookie, r->onprem_cookie_len);
    free(r->onprem_cookie);
  }
  memset(r, 0, sizeof *r);
  if (keep_saved) {
    session_unlock(e);
    return;
  }
  s->redirect_time_s = 0;
  s->redirect_expiry_s = 0;
  s->redirect_failures = 0;
  s->redirect_tid = 0;
  if (s->redirect_body) {
    OPENSSL_cleanse(s->redirect_body, s->redirect_body_len);
    free(s->redirect_body);
  }
  s->redirect_body = nullptr;
  s->redirect_body_len = 0;
  session_unlock(e);
}

int onprem_active(CAPI* e) {
  ServerState* s = &e->servers;
  const RedirectRecord* r = &s->redirect;
  if (!r->host || !r->host[0]) return 0;
  if (s->redirect_expiry_s <= (uint32_t)engine_clock_s()) return 0;
  return r->max_failures == 0 || s->redirect_failures < r->max_failures;
}

int onprem_strict(CAPI* e) { return onprem_active(e) && e->servers.redirect.mode == REDIRECT_MODE_ONPREM; }

int onprem_in_use(CAPI* e) { return e->servers.cloud_host == 0; }

void cookie_drop(CAPI* e) {
  ServerState* s = &e->servers;
  OPENSSL_cleanse(s->held_cookie, sizeof s->held_cookie);
  s->held_cookie_len = 0;
}

void cookie_store(CAPI* e, const char* host, const uint8_t* cookie, uint32_t len, int no_cache) {
  ServerState* s = &e->servers;
  if (len > COOKIE_MAX || (len && !cookie)) return;
  cookie_drop(e);
  if (len) memcpy(s->held_cookie, cookie, len);
  s->held_cookie[len] = 0;
  s->held_cookie_len = (int16_t)len;
  if (no_cache || !host || !host[0]) return;

  size_t host_len = strlen(host);
  size_t text_len = host_len + 2 + len;
  char* text = static_cast<char*>(malloc(text_len + 1));
  if (!text) return;
  memcpy(text, host, host_len);
  text[host_len] = ':';
  text[host_len + 1] = ':';
  if (len) memcpy(text + host_len + 2, cookie, len);
  text[text_len] = 0;

  RedirectCacheEntry* slot = nullptr;
  for (uint32_t i = 0; i < s->cookie_count; i++) {
    if (cookie_entry_of(&s->cookies[i], host, host_len)) {
      slot = &s->cookies[i];
      break;
    }
  }
  if (!slot && s->cookie_count < REDIRECT_CACHE_ENTRIES) slot = &s->cookies[s->cookie_count++];
  if (!slot) {
    slot = &s->cookies[0];
    for (uint32_t i = 1; i < REDIRECT_CACHE_ENTRIES; i++)
      if (s->cookies[i].used_s < slot->used_s) slot = &s->cookies[i];
  }
  session_lock(e);
  free_cookie_entry(slot);
  slot->text = text;
  slot->len = (uint32_t)text_len;
  slot->used_s = now_s();
  session_unlock(e);
  session_mark_save(e);
}

void cookie_restore(CAPI* e, const char* host) {
  ServerState* s = &e->servers;
  if (!host || !host[0]) return;
  size_t host_len = strlen(host);
  for (uint32_t i = 0; i < s->cookie_count; i++) {
    RedirectCacheEntry* c = &s->cookies[i];
    if (!cookie_entry_of(c, host, host_len)) continue;
    cookie_store(e, host, reinterpret_cast<const uint8_t*>(c->text + host_len + 2), c->len - (uint32_t)host_len - 2, 1);
    return;
  }
}

// ---------------------------------------------------------------------------
// Host cache
// ---------------------------------------------------------------------------

namespace {

std::atomic<host_resolver_fn> g_resolver{nullptr};
thread_local int t_resolve_error = 0;  // resolve_last_error

void cache_lock(HostCache* c) {
  if (c->lock) mutex_lock(c->lock);
}

void cache_unlock(HostCache* c) {
  if (c->lock) mutex_unlock(c->lock);
}

// Moves the lists and addresses of one entry into another and back.
void swap_addresses(HostEntry* a, HostEntry* b) {
  std::swap(a->addresses, b->addresses);
  std::swap(a->ipv4_list, b->ipv4_list);
  std::swap(a->ipv6_list, b->ipv6_list);
  std::swap(a->count, b->count);
}

// Counts a connection result on the address and its entry; the counts are
// saved with the session state.
void count_connect_result(HostCache* c, HostEntry* h, HostAddress* a, int ok) {
  cache_lock(c);
  if (ok) {
    a->failures = 0;
    h->failures = 0;
  } else {
    if (a->failures < UINT16_MAX) a->failures++;
    if (h->failures < UINT16_MAX) h->failures++;
  }
  cache_unlock(c);
}

}  // namespace

void host_entry_clear_failures(HostCache* c, HostEntry* h) {
  cache_lock(c);
  h->failures = 0;
  cache_unlock(c);
}

void hostcache_set_resolver(host_resolver_fn resolver) { g_resolver.store(resolver); }

int resolve_addrinfo(const char* name, uint32_t flags, addrinfo** out) {
  *out = nullptr;
  if (!name || !name[0]) return -1;
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = (flags & HOST_FAMILY_IPV4) ? AF_INET : (flags & HOST_FAMILY_IPV6) ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = (flags & HOST_FAMILY_DATAGRAM) ? SOCK_DGRAM : SOCK_STREAM;
  if (flags & HOST_FAMILY_CANONICAL) hints.ai_flags |= AI_CANONNAME;
  addrinfo* list = nullptr;
  host_resolver_fn resolver = g_resolver.load();
  int r = resolver ? resolver(name, &hints, &list) : getaddrinfo(name, nullptr, &hints, &list);
  if (r != 0 || !list) {
    if (list) freeaddrinfo(list);
    t_resolve_error = r;
    return -1;
  }
  *out = list;
  return 0;
}

int resolve_last_error(void) { return t_resolve_error; }

void host_entry_release(HostEntry* h) {
  free_addresses(h);
  free(h->name);
  memset(h, 0, sizeof *h);
}

int host_entry_add_text(HostEntry* h, const char* text, uint16_t failures) {
  if (!text || !text[0] || h->count >= HOST_ADDRESSES_MAX) return -1;
  char* copy = str_duplicate(text);
  if (!copy) return -1;
  HostAddress* a = &h->addresses[h->count++];
  a->text = copy;
  a->failures = failures;
  a->pick_key = 0;
  a->ai = nullptr;
  a->own_ai = nullptr;
  return 0;
}

void hostcache_init(HostCache* c, HostEntry* entries, uint32_t count, mutex_t* lock, uint32_t flags,
                    uint32_t max_age_s) {
  c->entries = entries;
  c->lock = lock;
  c->count = entries ? count : 0;
  c->family_flags = (flags & (HOST_FAMILY_IPV4 | HOST_FAMILY_IPV6)) ? flags
                                                                    : flags | HOST_FAMILY_IPV4 | HOST_FAMILY_IPV6;
  c->max_age_s = max_age_s < HOST_MAX_AGE_S ? HOST_MAX_AGE_S : max_age_s;
}

HostEntry* host_entry_refresh(HostCache* c, HostEntry* h) {
  h->refreshing = 1;
  // Resolved into a local entry while the session state may be saved; its
  // addresses point into its own lists, which travel with them.
  HostEntry fresh;
  memset(&fresh, 0, sizeof fresh);
  if (h->family_flags & HOST_FAMILY_IPV4 &&
      resolve_addrinfo(h->name, (h->family_flags & ~HOST_FAMILY_IPV6) | HOST_FAMILY_IPV4, &fresh.ipv4_list) == 0)
    add_list(&fresh, fresh.ipv4_list);
  if (h->family_flags & HOST_FAMILY_IPV6 &&
      resolve_addrinfo(h->name, h->family_flags & ~HOST_FAMILY_IPV4, &fresh.ipv6_list) == 0)
    add_list(&fresh, fresh.ipv6_list);
  const bool resolved = fresh.ipv4_list || fresh.ipv6_list;
  cache_lock(c);
  swap_addresses(h, &fresh);
  h->failures = 0;
  if (resolved) h->resolved_s = now_s();
  cache_unlock(c);
  free_addresses(&fresh);  // the old ones
  h->refreshing = 0;
  return resolved ? h : nullptr;
}

HostEntry* hostcache_get(HostCache* c, const char* name, uint32_t flags, HostEntry* spare, uint32_t max_age_s) {
  if (!name || !name[0]) return nullptr;
  if (!flags) flags = c->family_flags;
  if (!max_age_s) max_age_s = c->max_age_s;
  if (!spare) spare = &c->spare;

  int family = ip_text_family(name);
  if (family != 0 || !c->entries || c->count == 0) {
    host_entry_release(spare);
    addrinfo* list = nullptr;
    if (resolve_addrinfo(name, 0, &list) != 0) return nullptr;
    if (set_name(spare, name) != 0) {
      freeaddrinfo(list);
      return nullptr;
    }
    if (family == 1) spare->ipv4_list = list;
    else spare->ipv6_list = list;
    add_list(spare, list);
    spare->family_flags = flags;
    spare->max_age_s = max_age_s;
    spare->resolved_s = now_s();
    spare->last_use_s = spare->resolved_s;
    return spare->count ? spare : nullptr;
  }

  HostEntry* found = nullptr;
  for (uint32_t i = 0; i < c->count; i++) {
    HostEntry* h = &c->entries[i];
    if (h->name && str_differs(h->name, name, 1) == 0) {
      found = h;
      break;
    }
  }
  if (found && found->count) {
    found->last_use_s = now_s();
    // Restored from the session state: only the address texts came back.
    if (!found->ipv4_list && !found->ipv6_list) {
      for (uint32_t i = 0; i < found->count; i++) {
        HostAddress* a = &found->addresses[i];
        if (a->ai) continue;
        addrinfo* list = nullptr;
        if (resolve_addrinfo(a->text, 0, &list) == 0) {
          a->own_ai = list;
          a->ai = list;
        }
        a->pick_key = 0;
      }
      found->refreshing = 0;
    }
    return found;
  }

  HostEntry* h = found;
  if (!h) {
    for (uint32_t i = 0; i < c->count && !h; i++)
      if (!c->entries[i].name) h = &c->entries[i];
  }
  if (!h) {
    for (uint32_t i = 0; i < c->count; i++) {
      HostEntry* x = &c->entries[i];
      if (x->in_use) continue;
      if (!h || x->last_use_s < h->last_use_s) h = x;
    }
  }
  if (!h) h = spare;
  cache_lock(c);
  int named = 0;
  if (h != found) {
    host_entry_release(h);
    named = set_name(h, name);
  }
  h->family_flags = flags;
  h->max_age_s = max_age_s;
  cache_unlock(c);
  if (named != 0) return nullptr;
  if (!host_entry_refresh(c, h) || !h->count) return nullptr;
  h->last_use_s = h->resolved_s;
  return h;
}

HostEntry* hostcache_lookup(HostCache* c, const char* name) { return hostcache_get(c, name, 0, nullptr, 0); }

HostAddress* host_entry_pick(HostEntry* h, uint32_t key) {
  if (!h) return nullptr;
  HostAddress* best = nullptr;
  for (uint32_t i = 0; i < h->count; i++) {
    HostAddress* a = &h->addresses[i];
    if (a->pick_key == key) continue;
    if (!best || a->failures < best->failures) best = a;
  }
  if (best) best->pick_key = key;
  return best;
}

int hostcache_refresh_stale(HostCache* c, uint32_t before_s, uint32_t budget_ms) {
  uint64_t deadline = wallclock_ms() + (budget_ms ? budget_ms : 10000);
  if (!before_s) before_s = now_s();
  uint32_t now = now_s();
  for (int pass = 0; pass < 2; pass++) {
    for (uint32_t i = 0; i < c->count; i++) {
      if (wallclock_ms() > deadline) return 1;
      HostEntry* h = &c->entries[i];
      if (!h->count || !h->name || h->resolved_s >= before_s) continue;
      if (pass == 0 && (!h->in_use || now - h->last_ok_s <= 3599)) continue;
      host_entry_refresh(c, h);
    }
  }
  return wallclock_ms() > deadline ? 1 : (int)c->count;
}

int host_lookup(CAPI* e, uint32_t ipv4) {
  ServerState* s = &e->servers;
  char text[IPV4_TEXT_SIZE];
  const char* name = s->host;
  if (ipv4) {
    if (ipv4_to_text_r(ipv4, text) != 0) return -1;
    name = text;
  }
  HostEntry* h = hostcache_lookup(&s->cache, name);
  s->current = h;
  if (!h || !h->count) return -1;
  h->in_use = 1;
  return 0;
}

// ---------------------------------------------------------------------------
// Connect time-outs
// ---------------------------------------------------------------------------

static uint64_t* estimate_slot(CAPI* e) {
  uint8_t type = e->network_type;
  return &e->servers.connect_estimate_us[(type == 0 || type == ENGINE_NETWORK_UNKNOWN) ? 0 : 1];
}

uint64_t connect_timeout_estimate(CAPI* e) {
  uint64_t est = *estimate_slot(e);
  if (!est) return kEstimateNone;
  uint64_t changed = e->servers.network_changed_us.load();
  uint64_t now = engine_clock_us();
  if (changed && now >= changed) {
    if (now - changed <= 15 * kSecondUs) est /= 2;
    if (now - changed <= 5 * kSecondUs) est /= 2;
  }
  uint64_t floor = e->foreground ? kForegroundFloor : kBackgroundFloor;
  return est < floor ? floor : est;
}

void connect_timeout_update(CAPI* e, uint64_t measured, int result) {
  // The estimates are saved with the session state.
  session_lock(e);
  uint64_t* slot = estimate_slot(e);
  uint64_t est = *slot;
  if (!est) {
    est = measured;
  } else if (result < 0) {
    if (measured > est) est = est + est / 2;
  } else {
    if (measured > 10 * est) measured = 4 * est;
    est = (3 * est + measured) / 4;
  }
  if (est < kEstimateMin) est = kEstimateMin;
  if (est > kEstimateMax) est = kEstimateMax;
  *slot = est;
  session_unlock(e);
}

// ---------------------------------------------------------------------------
// Reachability probe
// ---------------------------------------------------------------------------

int probe_internet(CAPI* e) {
  const char* const* sites = e->servers.probe_sites ? e->servers.probe_sites : kProbeSites;
  uint16_t port = e->servers.probe_port ? e->servers.probe_port : kProbePort;
  uint32_t i = pm_random() % PROBE_SITES;
  // A stop ends the probe as it ends the waits between attempts: before
  // each site and during each connect's wait.
  for (int t = 0; t < kProbeTries && !stopping(e); t++, i = (i + 1) % PROBE_SITES) {
    uint32_t ip = resolve_ipv4(sites[i]);
    if (ip == IPV4_NONE) return -1;
    int fd = tcp_socket_ipv4_unless(ip, port, kProbeTimeoutMs, worker_stop_asked, e);
    if (fd >= 0) {
      socket_close(fd);
      return 0;
    }
  }
  return -1;
}

// ---------------------------------------------------------------------------
// TLS
// ---------------------------------------------------------------------------

int ensure_tls_object(CAPI* e) {
  ServerState* s = &e->servers;
  TlsContext* next = e->tls_active ? nullptr : s->tls_context_next.exchange(nullptr);
  if (next) {
    // New trust anchors: their context, and a connection object over it.
    // The old context is released once nothing refers to it. The old
    // object holds no connection state: close_connection ended it.
    delete e->tls;
    e->tls = nullptr;
    ssl_context_free(s->tls_context);
    s->tls_context = next;
  }
  if (!s->tls_context) {
    s->tls_context = ssl_context_client_trusting(nullptr, nullptr);
    if (!s->tls_context) return -1;
  }
  if (!e->tls) {
    e->tls = ssl_create(s->tls_context);
    if (!e->tls) return -1;
    e->tls->set_listener(e->ssl_listener());
    // A stop that came before the socket was published (stop() shuts
    // down only that one) ends the handshake's waits.
    e->tls->set_stop(worker_stop_asked, e);
    // A refused certificate is logged once per cause, with the other
    // connection failures (connect_to_address).
    ssl_set_refusal_log(e->tls, 0);
  }
  return 0;
}

int tls_handshake(CAPI* e, uint32_t connect_ms) {
  if (e->tls_active) return 0;
  if (ensure_tls_object(e) != 0) return -1;
  ServerState* s = &e->servers;
  // The session is offered as a fresh copy of its saved form: the kept
  // object is marked not resumable by the library when the connection that
  // received it ends without a TLS shutdown (cut, failed, or with no room
  // left for the alert).
  if (s->tls_offer) SSL_SESSION_free(s->tls_offer);
  s->tls_offer = nullptr;
  if (s->tls_session_len) {
    uint8_t trust[TLS_TRUST_LEN];
    ssl_verified_under(s->tls_context, s->host, trust);
    if (!ssl_trust_same(s->tls_session_trust, trust)) {
      tls_session_drop(e, 0);
      session_mark_save(e);
    }
  }
  if (s->tls_session && s->tls_session_len && s->tls_session_key == s->address_key)
    s->tls_offer = ssl_session_from_bytes(s->tls_session_bytes, (int32_t)s->tls_session_len);
  SSL_SESSION* offer = s->tls_offer;
  uint32_t handshake_ms = connect_ms > UINT32_MAX / 20 ? UINT32_MAX : connect_ms * 20;
  uint32_t wait_ms = connect_ms > UINT32_MAX / 5 ? UINT32_MAX : connect_ms * 5;
  if (handshake_ms < 10000) handshake_ms = 10000;
  if (wait_ms < 3000) wait_ms = 3000;
  if (handshake_ms > INT32_MAX) handshake_ms = INT32_MAX;
  if (wait_ms > INT32_MAX) wait_ms = INT32_MAX;
  e->tls->set_timeouts((int32_t)handshake_ms, (int32_t)wait_ms);
  // The name the certificate must carry is the host connected to.
  if (e->tls->start(e->server_fd, s->host, 0, nullptr, offer) != 0) {
    // A handshake a stop cut short says nothing of the session offered.
    if (offer && !stopping(e)) {
      tls_session_drop(e, 0);
      session_mark_save(e);
    }
    return -1;
  }
  frame_tls_started(e);
  e->tls_active = 1;
  return 0;
}

int CAPI::new_session(SSL_SESSION* session) {
  ServerState* s = &servers;
  if (!session) return 1;
  session_lock(this);
  if (s->tls_session && s->tls_session != session) SSL_SESSION_free(s->tls_session);
  s->tls_session = session;
  int32_t n = ssl_session_to_bytes(session, nullptr, 0);
  if (n <= 0) {
    session_unlock(this);
    return 1;
  }
  if ((uint32_t)n > s->tls_session_capacity) {
    uint8_t* grown = static_cast<uint8_t*>(malloc((size_t)n));
    if (!grown) {
      session_unlock(this);
      return 1;
    }
    if (s->tls_session_bytes) {
      OPENSSL_cleanse(s->tls_session_bytes, s->tls_session_capacity);
      free(s->tls_session_bytes);
    }
    s->tls_session_bytes = grown;
    s->tls_session_capacity = (uint32_t)n;
  }
  int32_t written = ssl_session_to_bytes(session, s->tls_session_bytes, (int32_t)s->tls_session_capacity);
  if (written <= 0) {
    s->tls_session_len = 0;
    session_unlock(this);
    return 1;
  }
  s->tls_session_len = (uint32_t)written;
  s->tls_session_saved_s = (uint32_t)engine_clock_s();
  s->tls_session_tid = token_id;
  s->tls_session_key = s->address_key;
  ssl_verified_under(s->tls_context, s->host, s->tls_session_trust);
  session_unlock(this);
  session_mark_save(this);
  return 1;
}

void tls_session_drop(CAPI* e, int keep_bytes) {
  ServerState* s = &e->servers;
  if (s->tls_session) SSL_SESSION_free(s->tls_session);
  s->tls_session = nullptr;
  if (s->tls_offer) SSL_SESSION_free(s->tls_offer);
  s->tls_offer = nullptr;
  if (keep_bytes) return;
  session_lock(e);
  if (s->tls_session_bytes) {
    OPENSSL_cleanse(s->tls_session_bytes, s->tls_session_capacity);
    free(s->tls_session_bytes);
  }
  s->tls_session_bytes = nullptr;
  s->tls_session_capacity = 0;
  s->tls_session_len = 0;
  s->tls_session_tid = 0;
  s->tls_session_key = 0;
  s->tls_session_saved_s = 0;
  memset(s->tls_session_trust, 0, sizeof s->tls_session_trust);
  session_unlock(e);
}

int tls_session_restore(CAPI* e) {
  ServerState* s = &e->servers;
  tls_session_drop(e, 1);
  static const uint8_t none[TLS_TRUST_LEN] = {};
  if (!s->tls_session_bytes || !s->tls_session_len || s->tls_session_tid != e->token_id ||
      memcmp(s->tls_session_trust, none, TLS_TRUST_LEN) == 0)
    return -1;
  s->tls_session = ssl_session_from_bytes(s->tls_session_bytes, (int32_t)s->tls_session_len);
  return s->tls_session ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Connecting
// ---------------------------------------------------------------------------

int connect_to_address(CAPI* e, addrinfo* address) {
  ServerState* s = &e->servers;
  if (!address) return -2;
  // stop() reads the descriptor from application threads under this lock.
  mutex_lock(&e->worker.socket_lock);
  e->server_fd = -1;
  mutex_unlock(&e->worker.socket_lock);
  e->worker.last_error = 0;
  e->worker.frame_got = 0;  // a frame begun on the last connection is lost with it
  int tries = s->port_count;
  if (s->port_index >= s->port_count) s->port_index = 0;
  while (!stopping(e) && tries-- > 0) {
    uint64_t began = now_us();  // the connect's real duration
    uint64_t try_began = engine_clock_us();
    e->tls_active = 0;
    uint32_t timeout_ms = (uint32_t)(connect_timeout_estimate(e) / 1000) + kConnectExtraMs;
    uint16_t port = s->ports[s->port_index];
    // A stop ends the connect's wait, as stop() cannot shut down a socket
    // that is not the engine's yet.
    int fd = create_tcp_socket_unless(address, port, (int)timeout_ms, worker_stop_asked, e);
    int saved_errno = errno;
    if (fd < 0 && saved_errno == ECANCELED) return -2;
    int untrusted = 0;
    uint64_t took = now_us() - began;
    connect_timeout_update(e, took, fd);

    if (fd >= 0) {
      // Frames are written whole and answered by the service: a batch larger
      // than one TLS record must not wait for the previous segment's
      // (delayed) acknowledgement.
      socket_low_delay(fd);
      // stop() shuts the socket down from another thread under this lock.
      mutex_lock(&e->worker.socket_lock);
      e->server_fd = fd;
      mutex_unlock(&e->worker.socket_lock);
      s->connected = 1;
      s->address_key = addrinfo_address_key(address);
      if (s->address_key != s->previous_address_key) login_address_changed(e);
      session_lock(e);
      s->previous_address_key = s->address_key;
      session_unlock(e);
      if (tls_handshake(e, (uint32_t)(took / 1000)) != 0) {
        if (stopping(e)) {
          close_connection(e);
          return -2;
        }
        untrusted = ssl_start_untrusted(e->tls);
        if (untrusted && failure_is_new(s, CONNECT_FAILURE_CERTIFICATE, (int32_t)ssl_start_verify_error(e->tls)))
          ssl_log_refusal(e->tls, s->host);
        e->tls_active = 0;
        close_connection(e);
      }
    }
    if (e->server_fd >= 0) {
      s->connected_s = now_s();
      s->failure_count = 0;
      e->worker.last_error = 0;
      s->no_network = 0;
      s->outage_reported = 0;
      if (s->redirect_failures) {
        session_lock(e);
        s->redirect_failures = 0;
        session_unlock(e);
        save_settings(e);
      }
      if (stopping(e)) {
        close_connection(e);
        return -2;
      }
      s->connected = 1;
      return 0;
    }

    if (fd == -1 && local_socket_error(saved_errno)) {
      // Reported as what it is, not as an outage; the next attempt retries.
      LOG_E("Unable to open a socket to %s: %s (errno %d)\n", s->host ? s->host : "", strerror(saved_errno),
            saved_errno);
      e->worker.last_error = saved_errno;
      return -1;
    }
    if (fd < 0) log_connect_failure(e, address, port, fd == -2 ? ECONNREFUSED : saved_errno);
    // A certificate that did not verify came from a server that answered:
    // the network is up, and the TLS layer said why.
    if (fd != -2 && !untrusted) {
      uint32_t now = now_s();
      if (now - s->last_probe_s > kProbeIntervalS || s->last_probe_s == 0) {
        s->last_probe_s = now;
        if (probe_internet(e) != 0) {
          // A probe cut short by a stop told nothing: the next one runs.
          if (stopping(e)) s->last_probe_s = 0;
          if (s->outage_reported || stopping(e)) return -2;
          s->outage_reported = 1;
          LOG_E("%s\n", kOutageLine);
          if (!is_mobile(e)) LOG_E("%s\n", kDesktopAdvice);
          else if (e->foreground) LOG_E("%s\n", kMobileAdvice);
          return -2;
        }
        if (s->outage_reported) {
          LOG_E("Internet connectivity restored\n");
          s->outage_reported = 0;
        }
      }
    }
    // The next try, of this attempt or the next one, uses the next port; a
    // refusal moves on too, so a closed port is not tried first forever.
    s->port_index = (uint8_t)(s->port_index + 1 >= s->port_count ? 0 : s->port_index + 1);
    if (fd == -2) {
      s->refused = 1;
      e->worker.last_error = ECONNREFUSED;
      return -1;
    }
    e->worker.last_error = saved_errno;
    if (tries > 0) {
      uint64_t spent = engine_clock_us() - try_began;
      if (spent < kTrySpacingUs && sleep_unless_stopped(e, kTrySpacingUs - spent) != 0) return -2;
    }
  }
  return -1;
}

uint32_t connect_choose_host(CAPI* e) {
  ServerState* s = &e->servers;
  s->cloud_host = 1;
  uint32_t lookup_ipv4 = 0;
  int record = onprem_active(e);
  if (record) {
    s->host = s->redirect.host;
    lookup_ipv4 = s->redirect.ipv4;
    if (s->redirect.mode == REDIRECT_MODE_ONPREM || s->redirect.mode == REDIRECT_MODE_ONPREM_LOOSE) s->cloud_host = 0;
  } else {
    s->host = (e->token_flags & 0x8) ? e->onprem_host : e->cloud_host;
  }

  // A new host, or the same host text reached as the cloud host instead of
  // through a record (or back), starts its own port list.
  if (!s->last_host || strcmp(s->last_host, s->host) != 0 || s->last_cloud_host != s->cloud_host) {
    s->last_cloud_host = s->cloud_host;
    cookie_drop(e);
    if (s->cloud_host) set_port_list(e, nullptr, 0, 0);
    else if (record) set_port_list(e, s->redirect.ports, s->redirect.port_count, 1);
    char* copy = str_duplicate(s->host);
    if (copy) {
      free(s->last_host);
      s->last_host = copy;
    }
  }
  return lookup_ipv4;
}

int connect(CAPI* e) {
  ServerState* s = &e->servers;
  close_connection(e);
  s->connected = 0;
  s->refused = 0;
  uint32_t lookup_ipv4 = connect_choose_host(e);

  if (!strchr(s->host, '.')) {
    if (failure_is_new(s, CONNECT_FAILURE_NO_DOT, 0))
      LOG_E("connect: %s is not looked up: a host name without a dot\n", s->host);
    return -1;
  }
  if (host_lookup(e, lookup_ipv4) != 0) {
    int code = resolve_last_error();
    if (failure_is_new(s, CONNECT_FAILURE_RESOLVE, code))
      LOG_E("connect: %s does not resolve: %s (getaddrinfo %d)\n", s->host, code ? gai_strerror(code) : "no address",
            code);
    return -1;
  }
  if (!s->current || is_held(e, nullptr)) return -1;

  HostEntry* h = s->current;
  HostCache* c = &s->cache;
  uint32_t key = random32();
  while (!stopping(e)) {
    HostAddress* a = host_entry_pick(h, key);
    if (!a) break;
    e->worker.last_error = 0;
    const int ok = connect_to_address(e, a->ai) == 0;
    count_connect_result(c, h, a, ok);
    if (ok) {
      h->last_ok_s = now_s();
      return 0;
    }
  }
  if (!e->foreground || s->no_network) host_entry_clear_failures(c, h);
  if (!s->cloud_host)
    LOG_E("kestro: unable to connect to the kestro on-premise server of this app: %s\n",
          s->redirect.host ? s->redirect.host : "");
  return -1;
}
