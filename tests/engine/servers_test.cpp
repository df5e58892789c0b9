// Server addresses and the connection: port lists, connect time-outs, the
// redirect cookie cache, the host cache, and connections to loopback servers
// over verified TLS (refusals, failing handshakes, the reachability probe,
// try spacing, session resumption).
#include "engine/servers.h"

#include <gtest/gtest.h>

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include "support/ports.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "connection_fixture.h"
#include "engine/capi.h"
#include "engine/session_state.h"
#include "engine/worker.h"
#include "runtime/clock.h"
#include "runtime/digest.h"
#include "runtime/socket.h"
#include "runtime/ssl.h"
#include "runtime/tlv.h"
#include "support/full_listener.h"
#include "support/log_capture.h"
#include "support/mem_settings.h"
#include "support/test_certs.h"
#include "support/test_service.h"
#include "support/tls_test_server.h"
#include "support/wait.h"

namespace {

std::vector<uint16_t> ports_of(CAPI* e) {
  return std::vector<uint16_t>(e->servers.ports, e->servers.ports + e->servers.port_count);
}

// A loopback port that refuses connections (nothing listens on it).
uint16_t closed_port() { return refused_loopback_port(); }

// A loopback listener that accepts and closes every connection at once, so
// a TLS handshake with it fails (a connection that is not refused).
struct DropServer {
  int fd = -1;
  uint16_t port = 0;
  std::atomic<bool> done{false};
  std::atomic<int> accepted{0};
  std::thread th;
  DropServer() {
    fd = tcp_socket_ipv4(htonl(INADDR_LOOPBACK), 0, 1, 0);
    port = socket_local_port(fd, nullptr);
    th = std::thread([this] {
      while (!done) {
        if (socket_wait_readable(fd, 50) <= 0) continue;
        int c = socket_accept(fd, nullptr);
        if (c >= 0) {
          accepted++;
          socket_close(c);
        }
      }
    });
  }
  ~DropServer() {
    done = true;
    th.join();
    socket_close(fd);
  }
};

// An engine pointed at loopback: host, ports, probe sites.
struct LoopbackEngine {
  CAPI* e;
  std::vector<uint16_t> ports;
  const char* probe_sites[PROBE_SITES];
  explicit LoopbackEngine(std::vector<uint16_t> p, uint16_t probe_port) : ports(std::move(p)) {
    e = make_engine();
    e->set_server_host("127.0.0.1");
    for (const char*& s : probe_sites) s = "127.0.0.1";
    e->servers.probe_sites = probe_sites;
    e->servers.probe_port = probe_port;
    e->servers.test_ports = ports.data();
    e->servers.test_port_count = (uint8_t)ports.size();
    e->stop_reason.store(0);
  }
};

}  // namespace

TEST(PortList, DefaultListByPortMode) {
  CAPI* e = make_engine();
  struct Case {
    uint8_t mode;
    int for_record;
    std::vector<uint16_t> expect;
  } cases[] = {
      {0, 0, {443, 8443, 5223}}, {0, 1, {8443, 5223}}, {1, 0, {443, 8443, 5223}},
      {1, 1, {443, 8443, 5223}}, {2, 0, {8443, 5223}}, {2, 1, {8443, 5223}},
  };
  for (const Case& c : cases) {
    e->servers.port_mode = c.mode;
    set_port_list(e, nullptr, 0, c.for_record);
    EXPECT_EQ(c.expect, ports_of(e)) << "mode " << (int)c.mode << " record " << c.for_record;
    EXPECT_EQ(0, e->servers.port_index);
  }
  uint16_t nine[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  set_port_list(e, nine, 9, 1);
  EXPECT_EQ(8u, ports_of(e).size());
  EXPECT_EQ(8, ports_of(e).back());
}

TEST(ConnectTimeout, EstimateAndUpdate) {
  CAPI* e = make_engine();
  e->network_type = 0;
  e->foreground = 1;
  e->servers.network_changed_us = 0;
  EXPECT_EQ(10000000u, connect_timeout_estimate(e));  // none yet

  // The first measurement is taken, then clamped to 10..30 s.
  connect_timeout_update(e, 2000000, 5);
  EXPECT_EQ(10000000u, e->servers.connect_estimate_us[0]);
  // A failure slower than the estimate raises it by half.
  connect_timeout_update(e, 12000000, -1);
  EXPECT_EQ(15000000u, e->servers.connect_estimate_us[0]);
  // A failure faster than it leaves it.
  connect_timeout_update(e, 1000000, -1);
  EXPECT_EQ(15000000u, e->servers.connect_estimate_us[0]);
  // Success: (3e + m) / 4, a measurement above 10e counting as 4e.
  connect_timeout_update(e, 23000000, 5);
  EXPECT_EQ(17000000u, e->servers.connect_estimate_us[0]);
  connect_timeout_update(e, 900000000, 5);  // 4 * 17 = 68 -> (51 + 68) / 4 = 29.75
  EXPECT_EQ(29750000u, e->servers.connect_estimate_us[0]);
  connect_timeout_update(e, 900000000, -1);
  EXPECT_EQ(30000000u, e->servers.connect_estimate_us[0]);
  // Other network types have their own estimate; 255 counts as type 0.
  e->network_type = 3;
  EXPECT_EQ(10000000u, connect_timeout_estimate(e));
  e->network_type = 255;
  EXPECT_EQ(30000000u, connect_timeout_estimate(e));

  // After a network change: halved within 15 s, quartered within 5 s, with a
  // floor of 3 s in the foreground and 5 s in the background.
  e->network_type = 0;
  e->servers.connect_estimate_us[0] = 16000000;
  e->servers.network_changed_us = now_us() - 10000000;
  EXPECT_EQ(8000000u, connect_timeout_estimate(e));
  e->servers.network_changed_us = now_us();
  EXPECT_EQ(4000000u, connect_timeout_estimate(e));
  e->servers.connect_estimate_us[0] = 10000000;
  EXPECT_EQ(3000000u, connect_timeout_estimate(e));
  e->foreground = 0;
  EXPECT_EQ(5000000u, connect_timeout_estimate(e));
}

TEST(CookieCache, LeastRecentlyUsedEntryMakesRoom) {
  CAPI* e = make_engine();
  uint8_t cookie[4] = {1, 2, 3, 4};
  for (int i = 0; i < 8; i++) {
    std::string host = "h" + std::to_string(i) + ".example";
    cookie_store(e, host.c_str(), cookie, sizeof cookie, 0);
    e->servers.cookies[i].used_s = 100 + i;  // h0 is the least recently used
  }
  e->servers.cookies[3].used_s = 50;  // now h3 is
  cookie_store(e, "h8.example", cookie, sizeof cookie, 0);
  EXPECT_EQ(8u, e->servers.cookie_count);
  std::string replaced(e->servers.cookies[3].text, e->servers.cookies[3].len);
  EXPECT_EQ(0u, replaced.find("h8.example::"));

  // Storing for a cached host overwrites its entry.
  uint8_t other[2] = {9, 9};
  cookie_store(e, "h8.example", other, sizeof other, 0);
  EXPECT_EQ(8u, e->servers.cookie_count);
  EXPECT_EQ(std::string("h8.example::\x09\x09"), std::string(e->servers.cookies[3].text, e->servers.cookies[3].len));
}

TEST(CookieCache, OnlyTheExactHostGetsItsCookieBack) {
  CAPI* e = make_engine();
  // Cookies are binary: a zero byte inside must come back whole.
  uint8_t a[5] = {0xAA, 0x00, 0xBB, ':', ':'};
  cookie_store(e, "chat.example.com", a, sizeof a, 0);
  cookie_drop(e);
  EXPECT_EQ(0, e->servers.held_cookie_len);

  // A host whose name ends the other's is a different host.
  cookie_restore(e, "example.com");
  EXPECT_EQ(0, e->servers.held_cookie_len);
  cookie_restore(e, "at.example.com");
  EXPECT_EQ(0, e->servers.held_cookie_len);
  cookie_restore(e, "chat.example.co");
  EXPECT_EQ(0, e->servers.held_cookie_len);

  cookie_restore(e, "chat.example.com");
  ASSERT_EQ(5, e->servers.held_cookie_len);
  EXPECT_EQ(0, memcmp(a, e->servers.held_cookie, 5));

  // A cookie over 127 bytes is ignored; the held one stays.
  std::vector<uint8_t> big(128, 7);
  cookie_store(e, "chat.example.com", big.data(), (uint32_t)big.size(), 0);
  EXPECT_EQ(5, e->servers.held_cookie_len);
  // no-cache: held, not entered.
  uint8_t b[3] = {1, 2, 3};
  cookie_store(e, "other.example.com", b, 3, 1);
  EXPECT_EQ(3, e->servers.held_cookie_len);
  EXPECT_EQ(1u, e->servers.cookie_count);
}

TEST(HostCache, EntriesSpareAndPicking) {
  HostEntry entries[HOST_ENTRIES] = {};
  HostCache cache = {};
  // Before the session state is loaded every lookup uses the spare.
  HostEntry* h = hostcache_lookup(&cache, "localhost");
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(&cache.spare, h);

  hostcache_init(&cache, entries, HOST_ENTRIES, nullptr, 0, 0);
  EXPECT_EQ(3u, cache.family_flags);
  EXPECT_EQ(3600u, cache.max_age_s);
  h = hostcache_lookup(&cache, "localhost");
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(&entries[0], h);
  EXPECT_STREQ("localhost", h->name);
  ASSERT_GE(h->count, 1);
  EXPECT_NE(0u, h->resolved_s);
  EXPECT_EQ(h, hostcache_lookup(&cache, "LOCALHOST"));  // names compare without case

  // Numeric addresses never take an entry.
  HostEntry* n = hostcache_lookup(&cache, "127.0.0.2");
  ASSERT_EQ(&cache.spare, n);
  ASSERT_EQ(1, n->count);
  EXPECT_STREQ("127.0.0.2", n->addresses[0].text);
  EXPECT_NE(nullptr, n->ipv4_list);

  // Picking: fewest failures first, each address once per key.
  HostEntry pick = {};
  pick.name = strdup("x.example");
  ASSERT_EQ(0, host_entry_add_text(&pick, "127.0.0.3", 2));
  ASSERT_EQ(0, host_entry_add_text(&pick, "127.0.0.4", 0));
  ASSERT_EQ(0, host_entry_add_text(&pick, "127.0.0.5", 1));
  std::vector<std::string> order;
  while (HostAddress* a = host_entry_pick(&pick, 42)) order.push_back(a->text);
  EXPECT_EQ((std::vector<std::string>{"127.0.0.4", "127.0.0.5", "127.0.0.3"}), order);
  EXPECT_EQ(nullptr, host_entry_pick(&pick, 42));
  EXPECT_NE(nullptr, host_entry_pick(&pick, 43));
  host_entry_release(&pick);

  // A restored entry (name and address texts only) gets resolver records
  // on first use.
  host_entry_release(&entries[1]);
  entries[1].name = strdup("restored.example");
  ASSERT_EQ(0, host_entry_add_text(&entries[1], "127.0.0.9", 3));
  entries[1].resolved_s = 1;
  HostEntry* r = hostcache_lookup(&cache, "restored.example");
  ASSERT_EQ(&entries[1], r);
  ASSERT_NE(nullptr, r->addresses[0].ai);
  EXPECT_EQ(3, r->addresses[0].failures);
  char text[IPV6_TEXT_SIZE];
  sockaddr_to_text(r->addresses[0].ai->ai_addr, text, sizeof text);
  EXPECT_STREQ("127.0.0.9", text);

  // An unresolvable name is none.
  EXPECT_EQ(nullptr, hostcache_lookup(&cache, "nothing.invalid"));
  for (HostEntry& x : entries) host_entry_release(&x);
  host_entry_release(&cache.spare);
}

TEST(HostCache, RefreshOfStaleEntries) {
  HostEntry entries[HOST_ENTRIES] = {};
  HostCache cache = {};
  hostcache_init(&cache, entries, HOST_ENTRIES, nullptr, 0, 0);
  ASSERT_NE(nullptr, hostcache_lookup(&cache, "localhost"));
  uint32_t now = (uint32_t)now_seconds();
  entries[0].resolved_s = now - 100;
  entries[0].in_use = 1;
  entries[0].last_ok_s = 0;
  entries[0].failures = 5;
  EXPECT_EQ((int)HOST_ENTRIES, hostcache_refresh_stale(&cache, now - 50, 0));
  EXPECT_GE(entries[0].resolved_s, now);
  EXPECT_EQ(0, entries[0].failures);
  // Resolved after the given time: left alone.
  entries[0].failures = 2;
  EXPECT_EQ((int)HOST_ENTRIES, hostcache_refresh_stale(&cache, now - 50, 0));
  EXPECT_EQ(2, entries[0].failures);
  for (HostEntry& x : entries) host_entry_release(&x);
}

// ---------------------------------------------------------------------------
// Connections to loopback servers
// ---------------------------------------------------------------------------

class ServersConnect : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TestServiceConfig config;
    service_ = new TestService;
    ASSERT_EQ(0, test_service_start(service_, &config));
  }
  static void TearDownTestSuite() {
    test_service_stop(service_);
    delete service_;
  }
  static TestService* service_;
  // Waits between tries pass when a test runs the clock (run_on_clock).
  ManualClockScope clock_;
};
TestService* ServersConnect::service_ = nullptr;

TEST_F(ServersConnect, VerifiedTlsNeedsTheTrustAnchor) {
  // Without the service's CA the handshake fails, also when the process
  // trusts it: the engine's trust is its own.
  ASSERT_EQ(0, ssl_set_ca_location(service_->ca_path, nullptr));
  uint16_t probe = service_->port;
  LoopbackEngine lb({service_->port}, probe);
  CAPI* e = lb.e;
  LogCapture log;
  EXPECT_EQ(-1, connect(e));
  EXPECT_EQ(0, e->tls_active);
  EXPECT_EQ(-1, e->server_fd);
  EXPECT_TRUE(log.contains("Certificate verification error"));

  ASSERT_EQ(0, servers_set_ca_location(e, service_->ca_path, nullptr));
  ASSERT_EQ(0, connect(e));
  EXPECT_EQ(1, e->tls_active);
  EXPECT_GE(e->server_fd, 0);
  EXPECT_EQ(1, e->servers.connected);
  EXPECT_EQ(0u, e->servers.current->failures);
  EXPECT_STREQ("127.0.0.1", e->servers.host);
  close_connection(e);
  ASSERT_EQ(0, ssl_set_ca_location(nullptr, nullptr));
}

TEST_F(ServersConnect, HostChoiceAndItsChecks) {
  LoopbackEngine lb({service_->port}, service_->port);
  CAPI* e = lb.e;
  ASSERT_EQ(0, servers_set_ca_location(e, service_->ca_path, nullptr));
  // The cloud host by default; the on-premise host with token flag 0x8.
  e->set_server_host("nodots");
  EXPECT_EQ(-1, connect(e));  // a host without a dot is never resolved
  EXPECT_STREQ("nodots", e->servers.host);
  e->token_flags = 0x8;
  EXPECT_EQ(-1, connect(e));
  EXPECT_STREQ(ENGINE_DEFAULT_ONPREM_HOST, e->servers.host);
  e->token_flags = 0;

  // A redirect record applies: its numeric address goes to the spare entry.
  e->set_server_host("service.kestro.invalid");
  e->servers.redirect.host = strdup("service.kestro.invalid");
  e->servers.redirect.ipv4 = htonl(INADDR_LOOPBACK);
  e->servers.redirect.mode = 12;
  e->servers.redirect_expiry_s = (uint32_t)time(nullptr) + 60;
  ASSERT_EQ(1, onprem_active(e));
  EXPECT_EQ(0, onprem_strict(e));
  // The certificate names 127.0.0.1, not the redirect's host: refused.
  EXPECT_EQ(-1, connect(e));
  EXPECT_EQ(&e->servers.cache.spare, e->servers.current);
  EXPECT_STREQ("127.0.0.1", e->servers.current->addresses[0].text);
  EXPECT_EQ(1, e->servers.cloud_host);
  redirect_record_clear(e, 0);
  EXPECT_EQ(0, onprem_active(e));
}

TEST_F(ServersConnect, ARefusedPortAdvancesToTheNextPort) {
  uint16_t closed = closed_port();
  LoopbackEngine lb({closed, service_->port}, service_->port);
  CAPI* e = lb.e;
  ASSERT_EQ(0, servers_set_ca_location(e, service_->ca_path, nullptr));
  EXPECT_EQ(-1, connect(e));
  EXPECT_EQ(1, e->servers.refused);
  EXPECT_EQ(ECONNREFUSED, e->worker.last_error);
  EXPECT_EQ(1, e->servers.port_index);
  // The next attempt starts at the port after the refused one.
  ASSERT_EQ(0, connect(e));
  EXPECT_EQ(0, e->servers.refused);
  EXPECT_EQ(1, e->servers.port_index);
  close_connection(e);
  // And stays at the port that worked.
  ASSERT_EQ(0, connect(e));
  close_connection(e);
}

TEST_F(ServersConnect, FailedHandshakeTriesTheNextPortFiveSecondsLater) {
  DropServer drop;
  LoopbackEngine lb({drop.port, service_->port}, service_->port);
  CAPI* e = lb.e;
  ASSERT_EQ(0, servers_set_ca_location(e, service_->ca_path, nullptr));
  uint64_t took = 0;
  ASSERT_EQ(0, run_on_clock([e] { return connect(e); }, &took));
  EXPECT_EQ(5000000u, took);  // on a clock that stood still during the first try
  EXPECT_EQ(1, drop.accepted.load());
  EXPECT_EQ(1, e->servers.port_index);
  close_connection(e);
}

// The one check of the spacing of tries on the system clock. The upper
// bound only catches a wait that never ends.
TEST_F(ServersConnect, SpacingOfTriesRunsOnTheSystemClock) {
  engine_clock_system();
  DropServer drop;
  LoopbackEngine lb({drop.port, service_->port}, service_->port);
  CAPI* e = lb.e;
  ASSERT_EQ(0, servers_set_ca_location(e, service_->ca_path, nullptr));
  uint64_t began = now_us();
  ASSERT_EQ(0, connect(e));
  uint64_t took = now_us() - began;
  EXPECT_GE(took, 5000000u);
  EXPECT_LT(took, 30000000u);
  close_connection(e);
}

TEST_F(ServersConnect, OutageIsReportedOnceAndRecovers) {
  DropServer drop;
  uint16_t dead = closed_port();
  LoopbackEngine lb({drop.port, drop.port}, dead);
  CAPI* e = lb.e;
  ASSERT_EQ(0, servers_set_ca_location(e, service_->ca_path, nullptr));
  e->platform = 3;
  LogCapture log;
  EXPECT_EQ(-1, run_on_clock([e] { return connect(e); }));
  EXPECT_EQ(1, e->servers.outage_reported);
  EXPECT_EQ(1u, log.count("*** Internet or network outage: All destinations are currently unreachable.***\n"));
  EXPECT_EQ(1u, log.count("For troubleshooting, check your router settings"));
  // The probe runs at most every 300 s; once it answers again the outage
  // is over.
  e->servers.last_probe_s = 0;
  e->servers.probe_port = service_->port;
  EXPECT_EQ(-1, run_on_clock([e] { return connect(e); }));
  EXPECT_EQ(0, e->servers.outage_reported);
  EXPECT_EQ(1u, log.count("Internet connectivity restored\n"));
  EXPECT_EQ(1u, log.count("*** Internet or network outage"));
}

// The reachability check follows only a connection to a resolved address
// of the service that failed other than by a refusal: a name that does not
// resolve, and a refused port, never start it. The probe sites are loopback
// and a listener counts the check's connections.
TEST_F(ServersConnect, TheReachabilityCheckFollowsOnlyAConnectionNotRefused) {
  const struct {
    const char* name;
    const char* host;  // the service's host (nullptr: 127.0.0.1)
    bool refused;      // its port refuses (else it drops every connection)
    bool checked;
  } cases[] = {
      {"a name that does not resolve", "service.kestro.invalid", false, false},
      {"a refused port", nullptr, true, false},
      {"a failed handshake", nullptr, false, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    DropServer drop;
    DropServer probe;
    LoopbackEngine lb({k.refused ? closed_port() : drop.port}, probe.port);
    CAPI* e = lb.e;
    if (k.host) e->set_server_host(k.host);
    ASSERT_EQ(0, servers_set_ca_location(e, service_->ca_path, nullptr));
    LogCapture log;
    EXPECT_EQ(-1, run_on_clock([e] { return connect(e); }));
    if (k.checked) EXPECT_TRUE(wait_for([&] { return probe.accepted.load() == 1; }));
    else EXPECT_EQ(0, probe.accepted.load());
    EXPECT_EQ(k.checked, e->servers.last_probe_s != 0);
    EXPECT_EQ(0u, log.count("*** Internet or network outage"));
  }
}

// Each way a connection fails logs one line that says why: the host, what
// failed and its code. The same failure again is not logged again until a
// connection succeeds. A certificate the engine does not trust comes from a
// server that answered: no reachability check follows it, so no outage is
// reported (the probe sites refuse, as they would offline).
TEST_F(ServersConnect, EachFailureSaysWhy) {
  const uint16_t refused = closed_port();
  const std::string refused_line = "connect: 127.0.0.1 (127.0.0.1) port " + std::to_string(refused) +
                                   ": Connection refused (errno 111)\n";
  const struct {
    const char* name;
    const char* host;  // the service's host (nullptr: 127.0.0.1)
    uint16_t port;     // 0: the loopback service's
    bool trusted;      // the engine trusts the service's CA
    std::string line;
  } cases[] = {
      {"a refused port", nullptr, refused, true, refused_line},
      {"a name that does not resolve", "nosuch.kestro.invalid", 0, true,
       "connect: nosuch.kestro.invalid does not resolve: "},
      {"a host without a dot", "localhost", 0, true,
       "connect: localhost is not looked up: a host name without a dot\n"},
      {"a certificate from a CA not trusted", nullptr, 0, false,
       "TLS handshake with 127.0.0.1: certificate refused: unable to get local issuer certificate (Certificate "
       "verification error: 20); trust store: "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    LoopbackEngine lb({k.port ? k.port : service_->port}, closed_port());
    CAPI* e = lb.e;
    e->platform = 3;
    if (k.host) e->set_server_host(k.host);
    if (k.trusted) {
      ASSERT_EQ(0, servers_set_ca_location(e, service_->ca_path, nullptr));
    }
    LogCapture log;
    EXPECT_EQ(-1, run_on_clock([e] { return connect(e); }));
    EXPECT_EQ(1u, log.count(k.line));
    EXPECT_EQ(0u, log.count("*** Internet or network outage"));
    EXPECT_EQ(0, e->servers.last_probe_s);
    log.clear();
    EXPECT_EQ(-1, run_on_clock([e] { return connect(e); }));
    EXPECT_EQ(0u, log.count(k.line));
  }
}

// A connection that succeeds ends the failure: the next one is logged again.
TEST_F(ServersConnect, AFailureIsLoggedAgainAfterAConnection) {
  LoopbackEngine lb({closed_port(), service_->port}, service_->port);
  CAPI* e = lb.e;
  ASSERT_EQ(0, servers_set_ca_location(e, service_->ca_path, nullptr));
  LogCapture log;
  EXPECT_EQ(-1, connect(e));
  ASSERT_EQ(0, connect(e));
  close_connection(e);
  e->servers.port_index = 0;
  EXPECT_EQ(-1, connect(e));
  EXPECT_EQ(2u, log.count(": Connection refused (errno 111)\n"));
  close_connection(e);
}

// A service name that fails in its own way at every other look-up: it does
// not resolve, then it names a loopback port that refuses.
std::atomic<int> two_failures_calls{0};
int two_failures_resolver(const char* name, const addrinfo* hints, addrinfo** out) {
  if (strcmp(name, "two.kestro.test") != 0) return EAI_NONAME;
  if (two_failures_calls++ % 2 == 0) return EAI_NONAME;
  addrinfo h = *hints;
  h.ai_flags |= AI_NUMERICHOST;
  return getaddrinfo("127.0.0.1", nullptr, &h, out) == 0 ? 0 : EAI_FAIL;
}

// Reconnecting to a service that fails in different ways in turns logs
// each way once, not each again at every reconnect.
TEST_F(ServersConnect, FailuresThatTakeTurnsAreEachLoggedOnce) {
  hostcache_set_resolver(two_failures_resolver);
  LoopbackEngine lb({closed_port()}, closed_port());
  CAPI* e = lb.e;
  e->set_server_host("two.kestro.test");
  LogCapture log;
  for (int i = 0; i < 4; i++) EXPECT_EQ(-1, run_on_clock([e] { return connect(e); }));
  hostcache_set_resolver(nullptr);
  EXPECT_EQ(1u, log.count(": Connection refused (errno 111)\n"));
  EXPECT_EQ(1u, log.count("two.kestro.test does not resolve"));
}

// A certificate the engine refuses is a cause like the others. It logged
// its verification code, the refusal and the TLS library's error queue (on
// standard output) at every reconnect; now one line per cause until a
// connection succeeds, with the queue read out, nothing of it left for a
// later error to print. Each phase reconnects several times on the engine
// clock: a cause not logged yet (another verification error, a refused
// port) logs its line once, one logged already stays quiet, and after a
// connection the first refusal logs again.
TEST_F(ServersConnect, ARefusedCertificateIsLoggedOncePerCause) {
  TestCerts other_ca;  // a CA the service's certificate does not come from
  ASSERT_EQ(0, test_certs_make(&other_ca, "127.0.0.1"));
  TestCerts misnamed_certs;  // a certificate for a name, not for 127.0.0.1
  ASSERT_EQ(0, test_certs_make(&misnamed_certs, "service.test"));
  TlsTestServer good, misnamed;
  ASSERT_EQ(0, tls_test_server_start(&good, &other_ca, nullptr, nullptr));
  ASSERT_EQ(0, tls_test_server_start(&misnamed, &misnamed_certs, nullptr, nullptr));
  const uint16_t refused = closed_port();
  const std::string untrusted_line = "TLS handshake with 127.0.0.1: certificate refused: unable to get local issuer "
                                     "certificate (Certificate verification error: 20); trust store: ";
  const std::string mismatch_line =
      "TLS handshake with 127.0.0.1: certificate refused: IP address mismatch (Certificate verification error: 64)";
  const std::string refused_line = "port " + std::to_string(refused) + ": Connection refused (errno 111)\n";
  LoopbackEngine lb({service_->port}, closed_port());
  CAPI* e = lb.e;
  e->platform = 3;
  const struct {
    const char* what;
    uint16_t port;   // the one port tried
    const char* ca;  // the engine's own CA location; nullptr: as before
    bool connects;
    size_t untrusted, mismatch, refused;  // lines expected over the reconnects
  } phases[] = {
      {"another CA", service_->port, other_ca.ca_path, false, 1, 0, 0},
      {"another verification error", misnamed.port, misnamed_certs.ca_path, false, 0, 1, 0},
      {"a refused port", refused, nullptr, false, 0, 0, 1},
      {"the first cause again", service_->port, other_ca.ca_path, false, 0, 0, 0},
      {"a connection", good.port, nullptr, true, 0, 0, 0},
      {"the first cause after a connection", service_->port, nullptr, false, 1, 0, 0},
  };
  const int kReconnects = 4;
  for (const auto& p : phases) {
    SCOPED_TRACE(p.what);
    e->servers.ports[0] = p.port;
    if (p.ca) {
      ASSERT_EQ(0, servers_set_ca_location(e, p.ca, nullptr));
    }
    LogCapture log;
    testing::internal::CaptureStdout();
    for (int i = 0; i < (p.connects ? 1 : kReconnects); i++) {
      unsigned long left = 1;
      EXPECT_EQ(p.connects ? 0 : -1, run_on_clock([e, &left] {
                  int rc = connect(e);
                  left = ERR_peek_error();
                  return rc;
                }));
      EXPECT_EQ(0u, left) << "the TLS library's error queue kept " << left;
      close_connection(e);
    }
    const std::string raw = testing::internal::GetCapturedStdout();
    size_t raw_lines = 0;  // the client's error queue, printed as it stood
    for (size_t at = raw.find("certificate verify failed"); at != std::string::npos;
         at = raw.find("certificate verify failed", at + 1))
      raw_lines++;
    EXPECT_EQ(0u, raw_lines) << raw;
    EXPECT_EQ(p.untrusted, log.count(untrusted_line));
    EXPECT_EQ(p.mismatch, log.count(mismatch_line));
    EXPECT_EQ(p.refused, log.count(refused_line));
    EXPECT_EQ(p.untrusted + p.mismatch, log.count("Certificate verification error: "));
    EXPECT_EQ(p.untrusted + p.mismatch + p.refused, log.lines().size());
  }
  tls_test_server_stop(&misnamed);
  tls_test_server_stop(&good);
  test_certs_remove(&misnamed_certs);
  test_certs_remove(&other_ca);
}

// With every descriptor taken the socket cannot even be made: the log names
// the error, not an outage, and connecting works again once descriptors
// return.
TEST_F(ServersConnect, OutOfDescriptorsIsNoOutageAndRecovers) {
  LoopbackEngine lb({service_->port}, closed_port());
  CAPI* e = lb.e;
  ASSERT_EQ(0, servers_set_ca_location(e, service_->ca_path, nullptr));
  ClockRunner clock;  // started before the descriptors run out: waits between tries pass at once
  LogCapture log;
  struct rlimit was;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &was));
  int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  struct rlimit none = {(rlim_t)lowest_free, was.rlim_max};
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &none));
  int r = connect(e);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &was));
  EXPECT_EQ(-1, r);
  EXPECT_EQ(EMFILE, e->worker.last_error);
  EXPECT_LE(1u, log.count("Unable to open a socket to 127.0.0.1: Too many open files (errno 24)\n"));
  EXPECT_EQ(0u, log.count("*** Internet or network outage"));
  EXPECT_EQ(0, e->servers.outage_reported);

  EXPECT_EQ(0, connect(e));
  close_connection(e);
}

TEST_F(ServersConnect, SecondConnectResumesTheTlsSession) {
  LoopbackEngine lb({service_->port}, service_->port);
  CAPI* e = lb.e;
  ASSERT_EQ(0, servers_set_ca_location(e, service_->ca_path, nullptr));
  e->token_id = 5000000;
  ASSERT_EQ(0, connect(e));
  OpenSsl* tls = static_cast<OpenSsl*>(e->tls);
  EXPECT_EQ(0, SSL_session_reused(tls->ssl));
  // TLS 1.3 hands the session over after the handshake: a read takes it in.
  uint8_t byte;
  tls->read(&byte, 1, 300);
  ASSERT_NE(nullptr, e->servers.tls_session);
  EXPECT_GT(e->servers.tls_session_len, 0u);
  EXPECT_EQ(5000000u, e->servers.tls_session_tid);
  EXPECT_EQ(e->servers.address_key, e->servers.tls_session_key);
  close_connection(e);

  ASSERT_EQ(0, connect(e));
  EXPECT_EQ(1, SSL_session_reused(static_cast<OpenSsl*>(e->tls)->ssl));
  close_connection(e);

  // The saved bytes bring it back for the same token id only.
  tls_session_drop(e, 1);
  EXPECT_EQ(0, tls_session_restore(e));
  ASSERT_EQ(0, connect(e));
  EXPECT_EQ(1, SSL_session_reused(static_cast<OpenSsl*>(e->tls)->ssl));
  close_connection(e);
  e->token_id = 5000001;
  EXPECT_EQ(-1, tls_session_restore(e));
  // A dropped session is not offered.
  tls_session_drop(e, 0);
  ASSERT_EQ(0, connect(e));
  EXPECT_EQ(0, SSL_session_reused(static_cast<OpenSsl*>(e->tls)->ssl));
  close_connection(e);
}

TEST_F(ServersConnect, StopEndsTheWaitBetweenTries) {
  DropServer drop;
  LoopbackEngine lb({drop.port, drop.port, drop.port}, service_->port);
  CAPI* e = lb.e;
  ASSERT_EQ(0, servers_set_ca_location(e, service_->ca_path, nullptr));
  uint64_t stopped = 0;
  std::thread stopper([e, &stopped] {
    // In the wait of 5 s between tries once it is announced.
    wait_for([] { return engine_clock_next_wait() != 0; }, 20000);
    stopped = now_us();
    e->stop_reason.store(1);
  });
  EXPECT_EQ(-1, connect(e));
  stopper.join();
  // The clock stands still: only the stop ends the wait.
  EXPECT_LT(now_us() - stopped, 20000000u);
}

namespace {

int resumed(CAPI* e) { return SSL_session_reused(static_cast<OpenSsl*>(e->tls)->ssl); }

// Connects and takes in the connection's TLS session (TLS 1.3 hands it over
// after the handshake: a read takes it in), then closes the connection.
// Whether the handshake resumed the kept session; -1 when it failed.
int connect_for_a_session(CAPI* e) {
  if (connect(e) != 0) return -1;
  const int reused = resumed(e);
  uint8_t byte;
  static_cast<OpenSsl*>(e->tls)->read(&byte, 1, 300);
  close_connection(e);
  return reused;
}

// The engine as at a start on the disk under one token id, trusting ca: its
// session state loaded (the TLS session restored when one was saved).
void start_on(CAPI* e, MemSettings* disk, const char* ca) {
  e->token_id = 5000000;
  session_set_store(e, disk);
  ASSERT_EQ(0, servers_set_ca_location(e, ca, nullptr));
  ASSERT_EQ(0, load_session_state(e));
}

// The saved session state as an earlier build wrote it: without one item
// (its writer did not know it), the check items made anew over what is left.
void remove_saved_item(MemSettings* disk, uint16_t removed) {
  std::string& blob = disk->values[SESSION_SETTING_NAME];
  ASSERT_GT(blob.size(), 1u);
  const size_t n = (uint8_t)blob[0];
  std::vector<uint8_t> body(blob.begin() + (long)n, blob.end());
  for (size_t i = 0; i < body.size(); i++) body[i] ^= (uint8_t)blob[i % n];
  std::vector<uint8_t> kept;
  for (size_t at = 0; at < body.size();) {
    uint16_t tag;
    uint32_t len;
    const uint8_t* v;
    int used = tlv_decode(body.data() + at, (uint32_t)(body.size() - at), &tag, &len, &v);
    ASSERT_GT(used, 0);
    if (tag != removed && tag != 45 && tag != 46)
      kept.insert(kept.end(), body.begin() + (long)at, body.begin() + (long)(at + (size_t)used));
    at += (size_t)used;
  }
  const uint64_t sum = crc64_compute(kept.data(), kept.size());
  const uint32_t length = (uint32_t)kept.size();
  uint8_t item[TLV_MAX_HEADER + 8];
  int made = tlv_encode(item, sizeof item, 46, 8, &sum, 1, 0);
  kept.insert(kept.end(), item, item + made);
  made = tlv_encode(item, sizeof item, 45, 4, &length, 1, 0);
  kept.insert(kept.end(), item, item + made);
  std::string out = blob.substr(0, n);
  for (size_t i = 0; i < kept.size(); i++) out.push_back((char)(kept[i] ^ (uint8_t)blob[i % n]));
  blob = out;
}

}  // namespace

// A kept TLS session serves only under the trust it was verified under: a
// resumed handshake checks no certificate. Once the engine trusts a CA that
// did not sign the service's certificate, every connect is refused with the
// one refusal line and no line of the TLS library's own, and the session is
// gone; with the right trust again the next connect succeeds at once (a full
// handshake). The session kept in memory, and restored at a start from its
// saved bytes by an engine that trusts another CA from the first; under the
// same trust a restored session resumes.
TEST_F(ServersConnect, ASessionServesOnlyUnderTheTrustItWasVerifiedUnder) {
  TestCerts other_ca;  // a CA the service's certificate does not come from
  ASSERT_EQ(0, test_certs_make(&other_ca, "127.0.0.1"));
  const std::string refusal = "TLS handshake with 127.0.0.1: certificate refused: unable to get local issuer "
                              "certificate (Certificate verification error: 20)";
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restored at a start" : "kept in memory");
    MemSettings disk;
    LoopbackEngine first({service_->port}, service_->port);
    CAPI* e = first.e;
    start_on(e, &disk, service_->ca_path);
    ASSERT_EQ(0, connect_for_a_session(e));
    ASSERT_NE(nullptr, e->servers.tls_session);
    EXPECT_EQ(1, connect_for_a_session(e));
    ASSERT_GT(save_settings(e), 0);
    session_set_store(e, nullptr);

    LoopbackEngine second({service_->port}, service_->port);
    LoopbackEngine same_trust({service_->port}, service_->port);
    if (restart) {
      // The same trust at the start: the saved session resumes.
      CAPI* s = same_trust.e;
      start_on(s, &disk, service_->ca_path);
      ASSERT_NE(nullptr, s->servers.tls_session);
      ASSERT_EQ(0, connect(s));
      EXPECT_EQ(1, resumed(s));
      close_connection(s);
      session_set_store(s, nullptr);
      // Another trust at the start.
      e = second.e;
      start_on(e, &disk, other_ca.ca_path);
      ASSERT_NE(nullptr, e->servers.tls_session);
    } else {
      ASSERT_EQ(0, servers_set_ca_location(e, other_ca.ca_path, nullptr));
    }
    LogCapture log;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(-1, run_on_clock([e] { return connect(e); })) << i;
      EXPECT_EQ(0, e->tls_active) << i;
      close_connection(e);
    }
    const std::string raw = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::string::npos, raw.find("SSL routines")) << raw;
    EXPECT_EQ(0u, log.count("SSL routines"));
    EXPECT_EQ(1u, log.count(refusal));
    EXPECT_EQ(1u, log.lines().size());
    EXPECT_EQ(nullptr, e->servers.tls_session);
    EXPECT_EQ(0u, e->servers.tls_session_len);

    ASSERT_EQ(0, servers_set_ca_location(e, service_->ca_path, nullptr));
    uint64_t engine_us = 1;
    EXPECT_EQ(0, run_on_clock([e] { return connect(e); }, &engine_us));
    EXPECT_EQ(0u, engine_us);
    EXPECT_EQ(0, resumed(e));
    close_connection(e);
    session_set_store(e, nullptr);
  }
  test_certs_remove(&other_ca);
}

// A session saved by a build that kept no trust with it restores none: the
// next connect verifies the certificate in full, so an engine that trusts
// another CA is refused, and one with the right trust connects anew.
TEST_F(ServersConnect, ASessionSavedWithoutItsTrustRestoresNone) {
  TestCerts other_ca;
  ASSERT_EQ(0, test_certs_make(&other_ca, "127.0.0.1"));
  MemSettings disk;
  LoopbackEngine first({service_->port}, service_->port);
  CAPI* e = first.e;
  start_on(e, &disk, service_->ca_path);
  ASSERT_EQ(0, connect_for_a_session(e));
  ASSERT_GT(e->servers.tls_session_len, 0u);
  ASSERT_GT(save_settings(e), 0);
  session_set_store(e, nullptr);
  remove_saved_item(&disk, 48);

  const struct {
    const char* what;
    const char* ca;
    int result;
  } cases[] = {{"another CA", other_ca.ca_path, -1}, {"the service's CA", service_->ca_path, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackEngine next({service_->port}, service_->port);
    CAPI* n = next.e;
    start_on(n, &disk, c.ca);
    EXPECT_EQ(nullptr, n->servers.tls_session);
    for (int i = 0; i < 2; i++) {
      EXPECT_EQ(c.result, run_on_clock([n] { return connect(n); })) << i;
      if (c.result == 0) {
        EXPECT_EQ(0, resumed(n));
      }
      close_connection(n);
    }
    session_set_store(n, nullptr);
  }
  test_certs_remove(&other_ca);
}

// Each change of trust makes a new TLS object for the next connection; the
// one it replaces belonged to a connection whose socket is closed, and its
// number is most likely the new connection's. The first connect after each
// change, to the service the new trust signs, succeeds, and the service
// meets no record before the handshake (the old object's close_notify
// there would fail it).
TEST_F(ServersConnect, TheFirstConnectAfterAChangeOfTrustWritesNothingStray) {
  LoopbackEngine lb({service_->port}, service_->port);
  CAPI* e = lb.e;
  ASSERT_EQ(0, servers_set_ca_location(e, service_->ca_path, nullptr));
  ASSERT_EQ(0, connect(e));
  close_connection(e);
  for (int change = 1; change <= 4; change++) {
    SCOPED_TRACE(change);
    ASSERT_EQ(0, servers_set_ca_location(e, service_->ca_path, nullptr));
    const uint64_t failures = test_service_stats(service_).tls_failures;
    LogCapture log;
    EXPECT_EQ(0, connect(e));
    EXPECT_EQ(1, e->tls_active);
    EXPECT_EQ(failures, test_service_stats(service_).tls_failures);
    EXPECT_EQ(0u, log.count("SSL routines"));
    close_connection(e);
  }
}

// connect(e) while another thread sets the engine's stop flag once
// under_way() answers (it waits for the step the stop is to meet).
struct StoppedConnect {
  int result;
  bool reached;            // under_way() answered true
  uint64_t after_stop_us;  // how long connect went on after the stop
};
StoppedConnect connect_stopped_when(CAPI* e, const std::function<bool()>& under_way) {
  std::atomic<uint64_t> stopped{0};
  std::atomic<bool> reached{false};
  std::thread stopper([&] {
    reached = under_way();
    stopped = now_us();
    e->stop_reason.store(1);
  });
  const int r = connect(e);
  const uint64_t returned = now_us();
  stopper.join();
  return {r, reached.load(), returned - stopped.load()};
}

// A stop made while the connect or the TLS handshake waits for a peer that
// never answers ends it within its slices: the connect's SYN is dropped by a
// listener whose queue is full (the connect would wait its 15 s), and the
// handshake meets a listener that never speaks (its wait would last 3 s).
// The stop is the flag alone, as when it comes before the socket is the
// engine's: stop() has no socket to shut down then.
TEST_F(ServersConnect, AStopEndsTheConnectAndTheHandshakeWhileTheyWait) {
  FullListener full;
  ASSERT_TRUE(full.full);
  const int silent = tcp_socket_ipv4_plain(htonl(INADDR_LOOPBACK), 0, 1);
  ASSERT_GE(silent, 0);
  int peer = -1;  // the silent listener's side, open until the engine returns
  const struct {
    const char* what;
    uint16_t port;
    std::function<bool()> under_way;  // on the stopper's thread
  } cases[] = {
      {"connect", full.port,
       [&full, baseline = full.connects_waiting()] {
         return wait_for([&] { return full.connects_waiting() > baseline; }, 20000);
       }},
      {"handshake", socket_local_port(silent, nullptr),
       [silent, &peer] {
         // Its client hello has arrived: the engine waits for the answer.
         peer = socket_wait_readable(silent, 20000) > 0 ? socket_accept(silent, nullptr) : -1;
         return peer >= 0 && socket_wait_readable(peer, 20000) > 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackEngine lb({c.port}, full.port);
    CAPI* e = lb.e;
    ASSERT_EQ(0, servers_set_ca_location(e, service_->ca_path, nullptr));
    LogCapture log;
    const StoppedConnect r = connect_stopped_when(e, c.under_way);
    ASSERT_TRUE(r.reached);
    EXPECT_EQ(-1, r.result);
    EXPECT_LT(r.after_stop_us, 2000000u);
    EXPECT_EQ(-1, e->server_fd);
    EXPECT_EQ(0, e->tls_active);
    EXPECT_EQ(0u, log.count("connect: "));
    EXPECT_EQ(0u, log.count("*** Internet or network outage"));
    if (peer >= 0) socket_close(peer);
    peer = -1;
  }
  socket_close(silent);
}

// A stop ends the reachability probe: its sites drop every SYN (a listener
// whose queue is full), so each of its three connects would wait 10 s.
TEST_F(ServersConnect, StopEndsTheReachabilityProbe) {
  DropServer drop;  // the service's handshake fails: not refused, not untrusted
  FullListener full;
  ASSERT_TRUE(full.full);
  LoopbackEngine lb({drop.port}, full.port);
  CAPI* e = lb.e;
  ASSERT_EQ(0, servers_set_ca_location(e, service_->ca_path, nullptr));
  LogCapture log;
  // The handshake has failed once the drop server took the connection; the
  // probe follows at once.
  const StoppedConnect r = connect_stopped_when(
      e, [&] { return wait_for([&] { return drop.accepted.load() == 1; }, 20000); });
  EXPECT_EQ(-1, r.result);
  EXPECT_LT(r.after_stop_us, 2000000u);
  EXPECT_EQ(0u, log.count("*** Internet or network outage"));
  EXPECT_EQ(0u, e->servers.last_probe_s);
}
