// The send path side by side with the peer a user would pick instead: a
// mosquitto 2 broker and libmosquitto publishing at QoS 1, both over loopback
// TLS with TCP_NODELAY on every side (make bench-peers).
//
// libmosquitto is driven both ways its documentation offers, and each figure
// is compared with the faster of the two:
//   one thread   the publishing thread calls `mosquitto_loop` itself: a
//                publish is written on the caller's thread at once, and the
//                loop reads the PUBACKs (after every publish while
//                streaming; with a one-second wait for one message)
//   loop thread  `mosquitto_loop_start`: the library's own thread does the
//                I/O and the caller only publishes
// and both with a QoS 1 subscriber of the topic attached (a second client,
// on its own loop thread, so the broker forwards every message) and on a
// topic nobody subscribes to. The engine is measured the same two ways:
// sending to a second engine that is online, so the service delivers every
// message (against the subscribed topic), and to an address no account
// holds, which the service acknowledges and drops as the broker drops a
// publish nobody subscribes to (against the topic alone).
//
// Per round, interleaved, for 100 B, 1 KB and 16 KB:
//   throughput  messages per second from sending to acknowledgement (the
//               engine: `message` to status 1 from the loopback service; the
//               client: publish to PUBACK from the broker)
//   latency     one message at a time, send to acknowledgement (median),
//               in short runs of each peer in turn, so that a change of the
//               machine's load falls on all of them
// and once per round:
//   start       a new engine's `start` to online / a new client's connect to
//               CONNACK
//   rtt         a loopback TLS round trip of one byte, and of a 16 KB batch
//               answered with one byte: with one batch in flight, one 16 KB
//               message per batch round trip is the send path's floor
// Prints the minimum and median of the rounds and the ratios of the medians.
// A bench program, not a Google Benchmark: the rounds must interleave.
#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "loopback_send.h"
#include "runtime/socket.h"
#include "runtime/ssl.h"
#include "support/test_certs.h"
#include "support/tls_test_server.h"

extern char** environ;

namespace {

using loopback_send::Clock;

constexpr int kRounds = 3;
constexpr int kLatencyRuns = 15;  // per round and size, of each peer in turn
constexpr int kLatencyRunLength = 20;
constexpr int kKeepaliveS = 600;
const size_t kSizes[] = {100, 1024, 16384};

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

uint32_t count_for(size_t size) { return size <= 100 ? 20000 : size <= 1024 ? 10000 : 2000; }

// ---- The broker ------------------------------------------------------------------

struct Broker {
  pid_t pid = -1;
  uint16_t port = 0;
  std::string conf;
};

uint16_t free_port() {
  int fd = tcp_socket_ipv4_plain(htonl(INADDR_LOOPBACK), 0, 1);
  if (fd < 0) return 0;
  sockaddr_in a;
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

bool broker_start(Broker* b, const TestCerts& certs) {
  b->port = free_port();
  b->conf = std::string(certs.dir) + "/mosquitto.conf";
  FILE* f = fopen(b->conf.c_str(), "w");
  if (!f || !b->port) return false;
  // The broker stays the user that runs the bench (run as root it would
  // become user mosquitto, who cannot read the test key).
  const passwd* me = getpwuid(getuid());
  fprintf(f,
          "per_listener_settings false\nallow_anonymous true\nset_tcp_nodelay true\n"
          "max_queued_messages 0\nmax_inflight_messages 0\npersistence false\nuser %s\n"
          "log_dest file %s/mosquitto.log\n"
          "listener %u 127.0.0.1\ncafile %s\ncertfile %s\nkeyfile %s\n",
          me ? me->pw_name : "mosquitto", certs.dir, b->port, certs.ca_path, certs.cert_path, certs.key_path);
  fclose(f);
  const char* argv[] = {"mosquitto", "-c", b->conf.c_str(), nullptr};
  if (posix_spawnp(&b->pid, "mosquitto", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    b->pid = -1;
    return false;
  }
  auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end) {
    int fd = tcp_socket_ipv4(htonl(INADDR_LOOPBACK), b->port, 0, 200);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void broker_stop(Broker* b) {
  if (b->pid <= 0) return;
  kill(b->pid, SIGTERM);
  waitpid(b->pid, nullptr, 0);
  b->pid = -1;
}

// ---- A libmosquitto client ------------------------------------------------------------

struct Client {
  mosquitto* m = nullptr;
  bool threaded = false;  // mosquitto_loop_start; else the caller runs mosquitto_loop
  std::mutex mu;
  std::condition_variable cv;
  bool connected = false;             // mu
  loopback_send::WaitCount acked;     // PUBACKs
  loopback_send::WaitCount received;  // messages delivered (subscriber)
};

void on_connect(mosquitto*, void* user, int rc) {
  Client* c = static_cast<Client*>(user);
  std::lock_guard<std::mutex> g(c->mu);
  c->connected = rc == 0;
  c->cv.notify_all();
}
void on_publish(mosquitto*, void* user, int) { static_cast<Client*>(user)->acked.add(); }
void on_message(mosquitto*, void* user, const mosquitto_message*) { static_cast<Client*>(user)->received.add(); }

bool is_connected(Client* c) {
  std::lock_guard<std::mutex> g(c->mu);
  return c->connected;
}

// Connects (and waits for CONNACK) with its own loop thread or driven by the
// caller; seconds taken, or -1.
double client_connect(Client* c, const Broker& b, const TestCerts& certs, const char* id, bool threaded) {
  c->threaded = threaded;
  c->m = mosquitto_new(id, true, c);
  if (!c->m) return -1;
  mosquitto_int_option(c->m, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_max_inflight_messages_set(c->m, 0);
  mosquitto_connect_callback_set(c->m, on_connect);
  mosquitto_publish_callback_set(c->m, on_publish);
  mosquitto_message_callback_set(c->m, on_message);
  if (mosquitto_tls_set(c->m, certs.ca_path, nullptr, nullptr, nullptr, nullptr) != MOSQ_ERR_SUCCESS) return -1;
  auto t0 = Clock::now();
  // The one-thread client sends its pings only inside its loop: a keepalive
  // longer than a round keeps the broker from dropping it while the engine
  // is measured.
  if (mosquitto_connect(c->m, "127.0.0.1", b.port, kKeepaliveS) != MOSQ_ERR_SUCCESS) return -1;
  if (!threaded) {
    const auto end = t0 + std::chrono::seconds(10);
    while (!is_connected(c) && Clock::now() < end)
      if (mosquitto_loop(c->m, 100, 1) != MOSQ_ERR_SUCCESS) return -1;
    return is_connected(c) ? seconds_since(t0) : -1;
  }
  if (mosquitto_loop_start(c->m) != MOSQ_ERR_SUCCESS) return -1;
  std::unique_lock<std::mutex> g(c->mu);
  if (!c->cv.wait_for(g, std::chrono::seconds(10), [&] { return c->connected; })) return -1;
  return seconds_since(t0);
}

void client_close(Client* c) {
  if (!c->m) return;
  mosquitto_disconnect(c->m);
  if (c->threaded) mosquitto_loop_stop(c->m, false);
  mosquitto_destroy(c->m);
  c->m = nullptr;
}

bool wait_count(loopback_send::WaitCount& n, uint64_t target) { return n.wait(target, 60); }

// One-thread client: runs the loop until the PUBACKs reach target, waiting
// in it for the socket (at most 60 s in all).
bool loop_until(Client* c, uint64_t target) {
  const auto end = Clock::now() + std::chrono::seconds(60);
  while (c->acked.load() < target) {
    if (Clock::now() > end || mosquitto_loop(c->m, 1000, 1) != MOSQ_ERR_SUCCESS) return false;
  }
  return true;
}

// Topics: one with a QoS 1 subscriber, one without.
const char* const kTopicSubscribed = "bench/peer";
const char* const kTopicAlone = "bench/alone";

// ---- The measurements ------------------------------------------------------------------

double engine_throughput(loopback_send::Setup* s, const char* to, size_t size, uint32_t* id) {
  const std::string text(size, 'm');
  const uint32_t count = count_for(size);
  uint64_t target = s->sender_events.acked.load() + count;
  auto t0 = Clock::now();
  for (uint32_t i = 0; i < count; i++) loopback_send::send_one(s->sender, (*id)++, text, to);
  if (!loopback_send::wait_acked(&s->sender_events, target)) return 0;
  return count / seconds_since(t0);
}

// One run of latencies (microseconds) appended to us; false when an
// acknowledgement did not come.
bool engine_latency(loopback_send::Setup* s, const char* to, size_t size, uint32_t* id, std::vector<double>* us) {
  const std::string text(size, 'm');
  for (int i = 0; i < kLatencyRunLength; i++) {
    uint64_t target = s->sender_events.acked.load() + 1;
    auto t0 = Clock::now();
    loopback_send::send_one(s->sender, (*id)++, text, to);
    if (!s->sender_events.acked.spin(target, 30)) return false;
    us->push_back(seconds_since(t0) * 1e6);
  }
  return true;
}

double mosquitto_throughput(Client* pub, const char* topic, size_t size) {
  const std::string payload(size, 'm');
  const uint32_t count = count_for(size);
  uint64_t target = pub->acked.load() + count;
  auto t0 = Clock::now();
  for (uint32_t i = 0; i < count; i++) {
    if (mosquitto_publish(pub->m, nullptr, topic, int(size), payload.data(), 1, false) != MOSQ_ERR_SUCCESS) return 0;
    // One thread: what the publish could not write goes now, and the PUBACKs
    // that arrived meanwhile are read, without waiting.
    if (!pub->threaded && mosquitto_loop(pub->m, 0, 1) != MOSQ_ERR_SUCCESS) return 0;
  }
  if (!(pub->threaded ? wait_count(pub->acked, target) : loop_until(pub, target))) return 0;
  return count / seconds_since(t0);
}

bool mosquitto_latency(Client* pub, const char* topic, size_t size, std::vector<double>* us) {
  const std::string payload(size, 'm');
  for (int i = 0; i < kLatencyRunLength; i++) {
    uint64_t target = pub->acked.load() + 1;
    auto t0 = Clock::now();
    if (mosquitto_publish(pub->m, nullptr, topic, int(size), payload.data(), 1, false) != MOSQ_ERR_SUCCESS)
      return false;
    if (!(pub->threaded ? pub->acked.spin(target, 60) : loop_until(pub, target))) return false;
    us->push_back(seconds_since(t0) * 1e6);
  }
  return true;
}

// A new engine on the loopback service: seconds from start to online.
double engine_start(loopback_send::Setup* s, uint32_t uid) {
  TestServiceConfig config;
  config.tls = 1;
  config.send_delay_units = 0;
  config.batch_max = 0xFFFF;
  auto* events = new loopback_send::Counter();  // lives as long as the engine: the process
  TestToken token;
  if (test_service_add_user(&s->service, uid, ("starter" + std::to_string(uid)).c_str(), &token) != 0) return -1;
  CAPI* e = static_cast<CAPI*>(query_kestro_base(nullptr, 1 << 20));
  e->set_device(3, "bench", config.app_id.c_str(), "1.0.0", "1.0.0", nullptr);
  e->add_listener(0, events, 1);
  servers_set_ca_location(e, s->service.ca_path, nullptr);
  e->set_server_host("127.0.0.1");
  e->servers.test_ports = &s->port;
  e->servers.test_port_count = 1;
  set_port_list(e, nullptr, 0, 0);
  if (e->set_credentials(token.text) != 0) return -1;
  auto t0 = Clock::now();
  if (e->start() != 0) return -1;
  auto end = t0 + std::chrono::seconds(10);
  while (!events->online && Clock::now() < end) std::this_thread::yield();
  const double took = events->online ? seconds_since(t0) : -1;
  e->stop();
  return took;
}

// The TLS test server answers every request of n bytes with one byte.
void answer_requests(Ssl* conn, int, void*) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    uint32_t n = 0;
    if (conn->read_all(&n, 4, 10000) != 4 || n > buf.size()) return;
    if (n && conn->read_all(buf.data(), int32_t(n), 10000) != int32_t(n)) return;
    if (conn->write("k", 1) != 1) return;
  }
}

// Median round trip (seconds) of a request of `size` bytes answered by one.
double tls_round_trip(const TestCerts& certs, uint16_t port, size_t size) {
  TlsContext* ctx = ssl_context_client_trusting(certs.ca_path, nullptr);
  Ssl* conn = ctx ? ssl_create(ctx) : nullptr;
  int fd = tcp_socket_ipv4(htonl(INADDR_LOOPBACK), port, 0, 2000);
  double result = -1;
  if (conn && fd >= 0) {
    socket_low_delay(fd);
    conn->set_timeouts(5000, 5000);
    if (conn->start(fd, "127.0.0.1", 0, nullptr, nullptr) == 0) {
      std::vector<char> req(4 + size, 'b');
      uint32_t n = uint32_t(size);
      memcpy(req.data(), &n, 4);
      std::vector<double> t;
      for (int i = 0; i < 200; i++) {
        char k;
        auto t0 = Clock::now();
        if (conn->write(req.data(), int32_t(req.size())) != int32_t(req.size()) || conn->read_all(&k, 1, 5000) != 1)
          break;
        t.push_back(seconds_since(t0));
      }
      if (t.size() == 200) result = median(t);
      uint32_t stop = 0xFFFFFFFF;
      conn->write(&stop, 4);
    }
  }
  delete conn;
  if (fd >= 0) close(fd);
  tls_test_context_free(ctx);
  return result;
}

struct Series {
  std::vector<double> v;
  double min() const { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
  double med() const { return median(v); }
};

// libmosquitto's two ways of driving it; a figure is compared with the
// faster one's median.
const char* const kModes[] = {"one thread", "loop thread"};

void print_pair(const std::string& what, const Series& ours, std::map<std::string, Series>& theirs,
                const std::string& key, const char* unit, bool higher_better) {
  const Series& one = theirs[std::string(kModes[0]) + " " + key];
  const Series& looped = theirs[std::string(kModes[1]) + " " + key];
  const bool first = higher_better ? one.med() >= looped.med() : (one.med() > 0 && one.med() <= looped.med());
  const Series& best = first ? one : looped;
  const double ratio = best.med() > 0 ? ours.med() / best.med() : 0;
  printf("%-30s engine min %9.1f med %9.1f | libmosquitto %-11s min %9.1f med %9.1f (%s med %9.1f) %-5s | "
         "ratio %6.2fx%s\n",
         what.c_str(), ours.min(), ours.med(), first ? kModes[0] : kModes[1], best.min(), best.med(),
         first ? kModes[1] : kModes[0], (first ? looped : one).med(), unit, ratio,
         higher_better ? "" : " (lower is better)");
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  mosquitto_lib_init();
  TestCerts certs;
  if (test_certs_make(&certs, "127.0.0.1") != 0) return 1;
  Broker broker;
  if (!broker_start(&broker, certs)) {
    fprintf(stderr, "mosquitto did not start (installed? its log: %s/mosquitto.log)\n", certs.dir);
    return 1;
  }
  loopback_send::Setup* s = loopback_send::setup();
  Client one, looped, sub;
  Client* pubs[] = {&one, &looped};
  const char* failed = !s->ok                                                             ? "the engines"
                       : client_connect(&one, broker, certs, "bench-one", false) < 0      ? "the one-thread client"
                       : client_connect(&looped, broker, certs, "bench-looped", true) < 0 ? "the loop-thread client"
                       : client_connect(&sub, broker, certs, "bench-sub", true) < 0       ? "the subscribing client"
                       : mosquitto_subscribe(sub.m, nullptr, kTopicSubscribed, 1) != MOSQ_ERR_SUCCESS
                           ? "the subscription"
                           : nullptr;
  if (failed) {
    fprintf(stderr, "%s did not come up\n", failed);
    broker_stop(&broker);
    return 1;
  }
  TlsTestServer echo;
  if (tls_test_server_start(&echo, &certs, answer_requests, nullptr) != 0) return 1;

  // Keys: "tput 100 B sub", "lat 1024 B alone"; libmosquitto's are
  // prefixed with the mode.
  std::map<std::string, Series> ours, theirs;
  Series rtt1, rtt16;
  uint32_t id = 1;
  const struct {
    const char* topic;
    const char* to;  // the engine's counterpart
    const char* suffix;
  } kTopics[] = {{kTopicSubscribed, loopback_send::kReceiver, " sub"}, {kTopicAlone, loopback_send::kNobody, " alone"}};
  for (int round = 0; round < kRounds; round++) {
    for (size_t size : kSizes) {
      const std::string k = std::to_string(size) + " B";
      for (const auto& t : kTopics) {
        ours["tput " + k + t.suffix].v.push_back(engine_throughput(s, t.to, size, &id));
        for (int m = 0; m < 2; m++)
          theirs[std::string(kModes[m]) + " tput " + k + t.suffix].v.push_back(
              mosquitto_throughput(pubs[m], t.topic, size));
      }
      // Latency: runs of each peer in turn; a failed run leaves a 0.
      std::map<std::string, std::vector<double>> lat;
      for (int run = 0; run < kLatencyRuns; run++)
        for (const auto& t : kTopics) {
          const std::string key = "lat " + k + t.suffix;
          if (!engine_latency(s, t.to, size, &id, &lat[key])) lat[key] = {0};
          for (int m = 0; m < 2; m++) {
            const std::string theirs_key = std::string(kModes[m]) + " " + key;
            if (!mosquitto_latency(pubs[m], t.topic, size, &lat[theirs_key])) lat[theirs_key] = {0};
          }
        }
      for (const auto& t : kTopics) {
        const std::string key = "lat " + k + t.suffix;
        ours[key].v.push_back(median(lat[key]));
        for (int m = 0; m < 2; m++) {
          const std::string theirs_key = std::string(kModes[m]) + " " + key;
          theirs[theirs_key].v.push_back(median(lat[theirs_key]));
        }
      }
    }
    ours["start"].v.push_back(engine_start(s, 5000 + round) * 1e3);
    for (int m = 0; m < 2; m++) {
      Client fresh;
      theirs[std::string(kModes[m]) + " start"].v.push_back(
          client_connect(&fresh, broker, certs, "bench-fresh", m == 1) * 1e3);
      client_close(&fresh);
    }
    rtt1.v.push_back(tls_round_trip(certs, echo.port, 1) * 1e6);
    rtt16.v.push_back(tls_round_trip(certs, echo.port, 16384 + 128) * 1e6);
  }

  printf("peers_bench: %d interleaved rounds; loopback TLS, TCP_NODELAY; libmosquitto QoS 1 to PUBACK, each figure\n"
         "against the faster way of driving it (the other in brackets); sub: libmosquitto with a QoS 1 subscriber\n"
         "attached, the engine to an online second engine; alone: libmosquitto on a topic without a subscriber,\n"
         "the engine to an address no account holds\n",
         kRounds);
  for (const char* what : {"tput", "lat"}) {
    const bool tput = what[0] == 't';
    for (size_t size : kSizes)
      for (const auto& t : kTopics) {
        const std::string k = std::to_string(size) + " B" + t.suffix;
        print_pair(std::string(tput ? "throughput " : "latency ") + k, ours[std::string(what) + " " + k], theirs,
                   std::string(what) + " " + k, tput ? "msg/s" : "us", tput);
      }
  }
  print_pair("start to online", ours["start"], theirs, "start", "ms", false);
  printf("loopback TLS round trip: 1 B min %.1f med %.1f us; 16 KB batch min %.1f med %.1f us\n", rtt1.min(),
         rtt1.med(), rtt16.min(), rtt16.med());
  if (rtt16.med() > 0)
    printf("16 KB throughput against one batch per 16 KB round trip: %.2f of the floor\n",
           ours["tput 16384 B sub"].med() / (1e6 / rtt16.med()));

  tls_test_server_stop(&echo);
  client_close(&one);
  client_close(&looped);
  client_close(&sub);
  broker_stop(&broker);
  test_certs_remove(&certs);
  mosquitto_lib_cleanup();
  return 0;
}
