// The loopback send path shared by the send benchmarks: the loopback TLS
// service and two logged-in engines (optionally protected end to end), and
// sending with a wait for the acknowledgements.
//
// The service paces its clients through their configuration; this one sets
// the pause between batches to 0 and the batch size to the largest value the
// configuration carries, as a service would for a bulk sender. The engine
// packs at most 255 records into a batch (its type byte holds the count).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "engine/capi.h"
#include "engine/queue.h"
#include "engine/quiet_listener.h"
#include "engine/servers.h"
#include "kestro/engine_entry.h"
#include "support/test_service.h"

namespace loopback_send {

typedef std::chrono::steady_clock Clock;

// A count that a thread may sleep on until it reaches a target, instead of
// spinning on it (a waiter spinning through a run of messages takes a core
// from the threads whose work it waits for). The adder wakes the sleeper only once the target is
// reached, so counting costs no system call.
struct WaitCount {
  std::atomic<uint64_t> n{0};
  std::atomic<uint64_t> wake_at{UINT64_MAX};  // the sleeper's target
  std::mutex mu;
  std::condition_variable cv;

  uint64_t load() const { return n.load(); }
  void add() {
    if (n.fetch_add(1) + 1 >= wake_at.load()) {
      std::lock_guard<std::mutex> g(mu);
      cv.notify_all();
    }
  }
  // Whether the count reached target within the given seconds, spinning:
  // for one message's latency, where a wake-up would be measured too.
  bool spin(uint64_t target, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (n.load() < target)
      if (std::chrono::steady_clock::now() > end) return false;
    return true;
  }
  // Whether the count reached target within the given seconds, asleep.
  bool wait(uint64_t target, int seconds) {
    std::unique_lock<std::mutex> g(mu);
    wake_at.store(target);
    const bool reached = cv.wait_for(g, std::chrono::seconds(seconds), [&] { return n.load() >= target; });
    wake_at.store(UINT64_MAX);
    return reached;
  }
};

// Counts what the engine reports; nothing else.
class Counter : public QuietListener {
 public:
  WaitCount acked;
  WaitCount received;
  std::atomic<int> online{0};
  int32_t on_message(MessageParams* p, const char*, const void*, int32_t) override {
    if (p->status != 0) received.add();
    return 0;
  }
  int32_t on_message_status(MessageParams* p, const char*, int32_t) override {
    if (p->status == MSG_STATUS_SENT) acked.add();
    return 0;
  }
  int32_t on_connection_status(int32_t status, int32_t, uint8_t, void*) override {
    if (status == CONN_ONLINE) online = 1;
    if (status == CONN_OFFLINE) online = 0;
    return 0;
  }
};

// An engine whose store keeps the peers' end-to-end states in memory.
class MemStoreEngine : public CAPI {
 public:
  MemStoreEngine() : CAPI(nullptr, 32 << 20) {}
  std::mutex mu;
  std::map<std::string, std::string> states;  // mu
  int32_t save_e2e_state(uint32_t, const char* address, const void* bytes, int32_t len) override {
    std::lock_guard<std::mutex> g(mu);
    states[address].assign(static_cast<const char*>(bytes), size_t(len));
    return 1;
  }
  int32_t load_e2e_state(const char* address, Blob* state) override {
    std::lock_guard<std::mutex> g(mu);
    auto it = states.find(address);
    if (it == states.end() || it->second.size() > state->len) {
      state->len = 0;
      return it == states.end() ? 0 : -1;
    }
    memcpy(state->data, it->second.data(), it->second.size());
    state->len = uint32_t(it->second.size());
    return 0;
  }
};

// The service and two logged-in engines, made once for the process (with
// e2e, protected end to end and with agreed keys).
struct Setup {
  TestService service;
  uint16_t port = 0;
  CAPI* sender = nullptr;
  CAPI* receiver = nullptr;
  Counter sender_events;
  Counter receiver_events;
  bool ok = false;

  bool e2e = false;

  CAPI* engine(uint32_t uid, const char* name, Counter* events, const TestServiceConfig& config) {
    TestToken token;
    if (test_service_add_user(&service, uid, name, &token) != 0) return nullptr;
    CAPI* e = e2e ? new MemStoreEngine() : static_cast<CAPI*>(query_kestro_base(nullptr, 32 << 20));
    if (!e) return nullptr;
    if (e2e) e->e2e_set_level(1, 0);
    e->set_device(3, "bench", config.app_id.c_str(), "1.0.0", "1.0.0", nullptr);
    e->add_listener(0, events, 1);
    servers_set_ca_location(e, service.ca_path, nullptr);
    e->set_server_host("127.0.0.1");
    e->servers.test_ports = &port;
    e->servers.test_port_count = 1;
    set_port_list(e, nullptr, 0, 0);
    if (e->set_credentials(token.text) != 0 || e->start() != 0) return nullptr;
    auto end = Clock::now() + std::chrono::seconds(10);
    while (!events->online && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return events->online ? e : nullptr;
  }

  explicit Setup(bool protect) : e2e(protect) {
    TestServiceConfig config;
    config.tls = 1;
    config.record = 0;            // counts only
    config.send_delay_units = 0;  // no pause between batches
    config.batch_max = 0xFFFF;    // the largest batch size the configuration carries
    if (test_service_start(&service, &config) != 0) return;
    port = service.port;
    sender = engine(1001, "sender", &sender_events, config);
    receiver = engine(1002, "receiver", &receiver_events, config);
    ok = sender && receiver && (!e2e || agree());
  }

  // First contact and the key exchange, until both sides are active.
  bool agree() {
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.id = 1;
    p.expiry = 86400;
    if (sender->message(&p, "receiver", "hello", 5) != 0) return false;
    auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end) {
      if (sender->e2e_get_peer_status("receiver") == 1 && receiver->e2e_get_peer_status("sender") == 1) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

// The engines' workers would otherwise still be running when the process
// ends, and OpenSSL's exit handler frees the locks they use: the process
// crashed at exit now and then, after its results were out.
inline void stop_engines(Setup* s) {
  for (CAPI* e : {s->sender, s->receiver})
    if (e) e->stop();
  for (CAPI* e : {s->sender, s->receiver})
    if (e) e->join();
}

// Made once, kept until the process ends, then stopped (the handler is
// registered after OpenSSL's own, so it runs first).
inline Setup* setup() {
  static Setup* s = [] {
    Setup* made = new Setup(false);
    atexit([] { stop_engines(setup()); });
    return made;
  }();
  return s;
}

inline Setup* setup_e2e() {
  static Setup* s = [] {
    Setup* made = new Setup(true);
    atexit([] { stop_engines(setup_e2e()); });
    return made;
  }();
  return s;
}

// The second engine's address; and one no account holds, whose messages
// the service acknowledges and drops, as a broker does a publish on a topic
// nobody subscribes to.
const char* const kReceiver = "receiver";
const char* const kNobody = "nobody";

// Sends one text; a full queue is waited out.
inline void send_one(CAPI* e, uint32_t id, const std::string& text, const char* to = kReceiver) {
  MessageParams p;
  for (;;) {
    memset(&p, 0, sizeof p);
    p.id = id;
    p.expiry = 86400;
    int r = e->message(&p, to, text.data(), (int32_t)text.size());
    if (r != KR_NO_ROOM) return;
    std::this_thread::yield();
  }
}

inline bool wait_acked(Counter* c, uint64_t target) { return c->acked.wait(target, 30); }

}  // namespace loopback_send
