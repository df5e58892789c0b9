// Server addresses and the connection to the service.
//
// Before every login the worker needs one TCP connection to a server of the
// service, wrapped in TLS. This part chooses the host (a redirect record, the
// built-in on-premise host when the token asks for it, else the cloud host),
// keeps resolved addresses in a small host cache, picks an address, tries the
// ports of a port list with connect time-outs learned from earlier attempts,
// tells a network outage from a service outage with a reachability probe,
// resumes the TLS session of the same server address, and keeps login
// cookies per host in a small redirect cache.
//
// TLS always verifies the server: the certificate chain against the system's
// trust store plus this engine's own CA location (servers_set_ca_location),
// and the name against the host text the engine connects to.
//
// Everything here runs on the worker thread, except the settings
// (servers_set_ca_location, set_port_mode, set_server_host) made by the
// application before start.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/ssl.h"
#include "runtime/thread.h"

class CAPI;
struct addrinfo;

enum : uint32_t {
  HOST_ADDRESSES_MAX = 8,  // addresses of one host entry
  HOST_ENTRIES = 8,        // host cache entries saved with the session state
  HOST_MAX_AGE_S = 3600,
  HOST_FAMILY_IPV4 = 0x1,
  HOST_FAMILY_IPV6 = 0x2,
  HOST_FAMILY_CANONICAL = 0x8,
  HOST_FAMILY_DATAGRAM = 0x10,
  PORTS_MAX = 8,
  REDIRECT_CACHE_ENTRIES = 8,
  COOKIE_MAX = 127,  // login cookie of one host
  PROBE_SITES = 6,
  PORT_MODE_443_FIRST = 1,    // always put 443 first
  PORT_MODE_NO_443 = 2,       // never
  REDIRECT_MODE_ONPREM = 10,  // on-premise server with its own port list
  REDIRECT_MODE_ONPREM_LOOSE = 11,
  CONNECT_FAILURE_RESOLVE = 1,      // the host name did not resolve
  CONNECT_FAILURE_CONNECT = 2,      // the TCP connection failed (refused, timed out)
  CONNECT_FAILURE_NO_DOT = 3,       // the host text has no dot: never looked up
  CONNECT_FAILURE_CERTIFICATE = 4,  // the server's certificate did not verify
  CONNECT_FAILURES_KEPT = 4,        // distinct failures remembered as logged
};

// One resolved address of a host.
struct HostAddress {
  char* text;         // numeric form (heap)
  uint16_t failures;  // connection failures of this address
  uint32_t pick_key;  // key of the last pick
  addrinfo* ai;       // the resolver's record: into the entry's lists, or own_ai
  addrinfo* own_ai;   // a record rebuilt from the text (owned), or none
};

// One host name and its addresses.
struct HostEntry {
  char* name;  // heap; compared case-insensitively
  HostAddress addresses[HOST_ADDRESSES_MAX];
  addrinfo* ipv4_list;  // resolver lists (owned)
  addrinfo* ipv6_list;
  uint32_t max_age_s;
  uint32_t family_flags;
  uint32_t resolved_s;  // engine clock seconds
  uint32_t last_use_s;
  uint32_t last_ok_s;  // last successful connect
  uint8_t count;
  uint8_t refreshing;
  uint8_t in_use;
  uint16_t failures;  // connection failures since the last success or refresh
};

// The worker alone changes the cache. The entries' names, address texts,
// counts, failure counts, times and family flags are also read by the
// session-state save on application threads: the worker changes those only
// under the cache's lock (the session lock), and resolves outside it.
struct HostCache {
  HostEntry* entries;  // none until the session state is loaded
  mutex_t* lock;       // guards the saved fields of entries; none: the cache is not saved
  uint32_t count;
  uint32_t family_flags;  // default flags (3 when neither family is given)
  uint32_t max_age_s;
  HostEntry spare;  // numeric addresses, and every lookup without entries
};

// Where a redirect response sends the client (engine fields; the body format
// is read by apply_redirect).
struct RedirectRecord {
  char* host;              // heap; empty: no record
  uint8_t* onprem_cookie;  // heap
  uint32_t onprem_cookie_len;
  uint32_t ipv4;  // network byte order, 0 none
  uint32_t validity_s;
  uint32_t wait_s;         // before connecting to the new server
  uint32_t per_failure_s;  // taken off the validity per failed connect
  uint16_t max_failures;   // 0: no limit
  uint16_t mode;           // 10 when absent
  uint16_t ports[PORTS_MAX];
  uint16_t port_count;
  uint32_t echo_value;  // sent back as login request item 60
};

// One redirect-cache entry: host name, "::", then the cookie bytes. Cookies
// are binary, so the text is counted (len) and NUL-terminated after len.
struct RedirectCacheEntry {
  uint32_t used_s;
  char* text;
  uint32_t len;
};

// The engine's server and connection state (one member of CAPI).
struct ServerState {
  // Host choice.
  char* last_host = {};              // heap copy of the host text used last
  const char* host = {};             // the host text in use
  uint8_t last_cloud_host = {};      // cloud_host when last_host was chosen
  uint8_t cloud_host = {};           // 0 while an on-premise server of mode 10/11 is used
  std::atomic<uint8_t> port_mode{};  // set_port_mode, from the application

  // Redirect record and what lies outside its cleared part.
  RedirectRecord redirect = {};
  uint32_t redirect_time_s = {};    // wall clock seconds (session state)
  uint32_t redirect_expiry_s = {};  // engine clock seconds
  uint32_t redirect_failures = {};
  uint64_t redirect_tid = {};   // token id it was received for
  uint8_t* redirect_body = {};  // the raw body (heap), kept with the session state
  uint32_t redirect_body_len = {};

  // Port list.
  uint16_t ports[PORTS_MAX] = {};
  uint8_t port_count = {};
  uint8_t port_index = {};

  // Connect time-out estimates (us): network type 0, all others.
  uint64_t connect_estimate_us[2] = {};

  // Host cache over the entries saved with the session state.
  HostEntry entries[HOST_ENTRIES] = {};
  HostCache cache = {};
  HostEntry* current = {};  // entry of the host in use

  // Redirect cache and the held login cookie of the current host.
  RedirectCacheEntry cookies[REDIRECT_CACHE_ENTRIES] = {};
  uint32_t cookie_count = {};
  uint8_t held_cookie[COOKIE_MAX + 1] = {};
  int16_t held_cookie_len = {};  // 0: none

  // Connection.
  uint32_t connected_s = {};
  uint16_t connected = {};  // TCP connected in the last attempt
  uint16_t refused = {};    // actively refused in the last attempt
  uint64_t address_key = {};
  uint64_t previous_address_key = {};  // session state
  uint32_t last_probe_s = {};
  uint8_t outage_reported = {};
  // The connection failures logged since the last connection (a
  // CONNECT_FAILURE_* kind and its getaddrinfo code, errno or certificate
  // verification code; the last CONNECT_FAILURES_KEPT): one is not logged
  // again until a connection succeeds, also while the service's addresses
  // or ports fail in turns. Worker only.
  uint8_t failure_kind[CONNECT_FAILURES_KEPT] = {};
  int32_t failure_code[CONNECT_FAILURES_KEPT] = {};
  uint8_t failure_count = {};
  std::atomic<uint8_t> no_network{};
  std::atomic<uint64_t> network_changed_us{};

  // TLS: the engine's client context (made at the first handshake, replaced
  // by the one servers_set_ca_location made) and the session kept for
  // resumption with its serialised form and the trust it was verified under
  // (ssl_verified_under: the context's trust and the host; all zero: none,
  // as in a state saved before it was kept). A resumed handshake checks no
  // certificate: the session is offered only under that same trust.
  TlsContext* tls_context = {};                 // worker only
  std::atomic<TlsContext*> tls_context_next{};  // the application's, until the worker takes it
  SSL_SESSION* tls_session = {};
  SSL_SESSION* tls_offer = {};  // the copy offered to the current connection
  uint8_t* tls_session_bytes = {};
  uint32_t tls_session_capacity = {};
  uint32_t tls_session_len = {};
  uint64_t tls_session_tid = {};
  uint64_t tls_session_key = {};
  uint32_t tls_session_saved_s = {};
  uint8_t tls_session_trust[TLS_TRUST_LEN] = {};

  // Test seams (not exported): the default port list and the reachability
  // probe's sites and port. NULL / 0: the built-in values.
  const uint16_t* test_ports = {};
  uint8_t test_port_count = {};
  const char* const* probe_sites = {};  // PROBE_SITES names
  uint16_t probe_port = {};

  // The port of the service named by KESTRO_SERVICE; 0: none. Set once at
  // engine construction.
  uint16_t service_port = {};
};

// Clears the state at engine construction (no cache entries, no record, no
// cookies, no TLS objects). Also what a new token of another account clears.
void server_addresses_clear(CAPI* engine);

// Settings.
// Trust anchors for verifying the service (a PEM CA file and/or a hashed CA
// directory, either may be NULL; both NULL: none) in addition to the
// system's store. The location is this engine's own: other engines in the
// process and the process's location (ssl_set_ca_location, for other users
// of TLS) neither change nor apply. Loaded now; the engine takes it up at
// its next connection. 0, or -1 when it does not load (the trust stays as
// it was).
int servers_set_ca_location(CAPI* engine, const char* ca_file, const char* ca_dir);
// The service named by the environment variable KESTRO_SERVICE ("host:port"),
// read once when the engine is made: the host replaces the built-in cloud
// and on-premise hosts and the port replaces the default port list. A value
// that is not a host name of at most ENGINE_HOST_MAX - 1 bytes, a colon and a
// port of 1 to 65535 is logged and ignored; so is a host without a dot
// ("localhost"), which connect would never look up. 0 applied or unset, -1
// ignored.
int servers_apply_environment(CAPI* engine);
// Resets count and index; copies ports (at most 8), or without them builds
// the default list (the KESTRO_SERVICE port alone when one was given, else
// 443 first as the port mode says, 8443, 5223).
void set_port_list(CAPI* engine, const uint16_t* ports, int count, int for_record);

// Connection.
// Chooses the host, resolves it and connects with TLS: 0, or -1.
int connect(CAPI* engine);
// connect's choice of the host in use (the redirect record while it applies,
// else the built-in on-premise host the token asks for, else the cloud host)
// and, for a new host, its port list and no held cookie. The IPv4 address
// to look up instead of the name (0: the name).
uint32_t connect_choose_host(CAPI* engine);
// Tries the port list on one address: 0 connected; -1 tries exhausted or
// refused; -2 no address, outage detected or stopped.
int connect_to_address(CAPI* engine, addrinfo* address);
// 0 when one of the probe sites accepted a TCP connection, -1 when none did
// or a stop was asked (looked at during each connect's wait).
int probe_internet(CAPI* engine);
uint64_t connect_timeout_estimate(CAPI* engine);
void connect_timeout_update(CAPI* engine, uint64_t measured_us, int result);
// 1 while the redirect record applies; strict: and its mode is 10.
int onprem_active(CAPI* engine);
int onprem_strict(CAPI* engine);
// 1 while the host in use is an on-premise server of mode 10 or 11.
int onprem_in_use(CAPI* engine);

// TLS.
int ensure_tls_object(CAPI* engine);
// The handshake on the connected socket, verifying the host in use. The kept
// session is offered when it was saved for this server address and verified
// under the trust this connection is verified under (the engine's context
// and the host); one kept under another trust (a new CA location, another
// system store, another host, a state saved without its trust) is dropped
// with its saved bytes, so the handshake checks the certificate in full. A
// handshake that offered the session and failed drops it too. 0, or -1.
int tls_handshake(CAPI* engine, uint32_t connect_ms);
// Forgets the kept session (a redirect, a new load); keeps its saved bytes
// and their trust only when keep_bytes is set.
void tls_session_drop(CAPI* engine, int keep_bytes);
// Turns the saved bytes back into a session when they were saved under the
// current token id with the trust they were verified under. 0 restored, -1
// none.
int tls_session_restore(CAPI* engine);

// Cookies.
void cookie_store(CAPI* engine, const char* host, const uint8_t* cookie, uint32_t len, int no_cache);
void cookie_restore(CAPI* engine, const char* host);
void cookie_drop(CAPI* engine);

// Redirect record: frees the host and cookie texts and clears the record
// (keep_saved 0 also drops the redirect time, expiry, failure count, token id
// and the kept body: the saved record is forgotten).
void redirect_record_clear(CAPI* engine, int keep_saved);

// Host cache.
int host_lookup(CAPI* engine, uint32_t ipv4);
// lock: the lock the session-state save holds while it reads the entries
// (NULL when they are not saved).
void hostcache_init(HostCache* cache, HostEntry* entries, uint32_t count, mutex_t* lock, uint32_t family_flags,
                    uint32_t max_age_s);
HostEntry* hostcache_lookup(HostCache* cache, const char* name);
HostEntry* hostcache_get(HostCache* cache, const char* name, uint32_t family_flags, HostEntry* spare,
                         uint32_t max_age_s);
HostAddress* host_entry_pick(HostEntry* entry, uint32_t key);
int hostcache_refresh_stale(HostCache* cache, uint32_t resolved_before_s, uint32_t budget_ms);
// Resolves the entry's name again; the new addresses replace the old under
// the cache's lock. The entry, or NULL when the name resolved to nothing.
HostEntry* host_entry_refresh(HostCache* cache, HostEntry* entry);
// Clears the entry's connection failure count under the cache's lock (the
// count is saved with the session state).
void host_entry_clear_failures(HostCache* cache, HostEntry* entry);
// Releases an entry's lists and texts and zeroes it.
void host_entry_release(HostEntry* entry);
// Adds an address text to an entry (a restored entry); 0, or -1 when full.
int host_entry_add_text(HostEntry* entry, const char* text, uint16_t failures);
int resolve_addrinfo(const char* name, uint32_t flags, addrinfo** out);
// The getaddrinfo code (EAI_*) of the calling thread's last resolve_addrinfo
// that failed; 0 when none failed or the list came back empty.
int resolve_last_error(void);
// Test seam (not exported): the name resolution behind resolve_addrinfo,
// process-wide. It answers as getaddrinfo does (0 and a list that
// freeaddrinfo releases); NULL restores getaddrinfo.
typedef int (*host_resolver_fn)(const char* name, const addrinfo* hints, addrinfo** out);
void hostcache_set_resolver(host_resolver_fn resolver);

// Sleeps us on the engine clock and returns early once a stop reason is
// set: 0 slept, -1 stopped.
int sleep_unless_stopped(CAPI* engine, uint64_t us);
