// Shared pieces of the send- and receive-path tests: a recording listener,
// engines kept for the process, and engines logged in to the loopback service.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/capi.h"
#include "engine/dispatch.h"
#include "engine/queue.h"
#include "engine/quiet_listener.h"
#include "engine/servers.h"
#include "kestro/engine_entry.h"
#include "support/loopback_engine.h"
#include "support/test_service.h"
#include "support/wait.h"

namespace qf {

typedef std::chrono::steady_clock Clock;

// The shared wait for an event (support/wait.h), by the name these tests use.
inline bool (&wait_until)(const std::function<bool()>&, int) = ::wait_for;

// Engines live for the process (their destructor only closes the
// connection); keeping them reachable here tells the leak checker so.
inline CAPI* new_engine(int buffer_size = 0) {
  static CAPI* kept[256];
  static size_t count = 0;
  static std::mutex mu;
  CAPI* e = static_cast<CAPI*>(query_kestro_base(nullptr, buffer_size));
  std::lock_guard<std::mutex> g(mu);
  if (e && count < sizeof kept / sizeof kept[0]) kept[count++] = e;
  return e;
}

// One call the listener saw.
struct Seen {
  MessageParams p;
  std::string peer;
  std::string data;
  int32_t value;  // is-last of a status; a message's connection epoch
};

// A listener that records messages, statuses, connection statuses,
// end-to-end statuses and profile-time notices; hooks run first, without
// the recorder's lock.
class Collector : public QuietListener {
 public:
  std::function<void(MessageParams*, const char*, const void*, int32_t)> message_hook;
  std::function<void(MessageParams*, const char*, int32_t)> status_hook;
  std::function<void(const char*, int32_t)> e2e_hook;
  std::map<uint32_t, std::string> directory;  // uid -> address the listener knows

  // A message's value is the connection epoch it arrived in: the number of
  // times the connection had gone offline before.
  int32_t on_message(MessageParams* p, const char* peer, const void* data, int32_t len) override {
    if (message_hook) message_hook(p, peer, data, len);
    add(&messages, p, peer, data, len, epoch.load());
    return 0;
  }
  int32_t on_message_status(MessageParams* p, const char* peer, int32_t value) override {
    if (status_hook) status_hook(p, peer, value);
    add(&statuses, p, peer, nullptr, 0, value);
    return 0;
  }
  int32_t on_connection_status(int32_t status, int32_t argument, uint8_t, void*) override {
    std::lock_guard<std::mutex> g(mu);
    if (status == CONN_OFFLINE) epoch++;
    connection.push_back({status, argument});
    cv.notify_all();
    return 0;
  }
  int32_t on_e2e_status(const char* address, int32_t state) override {
    if (e2e_hook) e2e_hook(address, state);
    std::lock_guard<std::mutex> g(mu);
    e2e.push_back({address ? address : "", state});
    return 0;
  }
  int32_t on_uid_mapping(uint32_t uid, const char* address, PeerEntry* entry) override {
    std::lock_guard<std::mutex> g(mu);
    if (uid && address && !entry) {
      directory[uid] = address;
    } else if (uid && !address && entry) {
      auto it = directory.find(uid);
      if (it != directory.end()) {
        entry->address.len = (uint32_t)it->second.size();
        entry->address.data = static_cast<uint8_t*>(malloc(it->second.size() + 1));
        memcpy(entry->address.data, it->second.c_str(), it->second.size() + 1);
      }
    }
    return 0;
  }
  int32_t on_profile_time(uint32_t uid, const char* address, uint32_t gid, uint32_t new_time,
                          uint32_t old_time) override {
    std::lock_guard<std::mutex> g(mu);
    profile_times.push_back({uid, address ? address : "", gid, new_time, old_time});
    return 0;
  }

  struct ProfileTime {
    uint32_t uid;
    std::string address;
    uint32_t gid, new_time, old_time;
  };

  std::vector<Seen> all_messages() {
    std::lock_guard<std::mutex> g(mu);
    return messages;
  }
  std::vector<Seen> all_statuses() {
    std::lock_guard<std::mutex> g(mu);
    return statuses;
  }
  size_t message_count() {
    std::lock_guard<std::mutex> g(mu);
    return messages.size();
  }
  size_t status_count() {
    std::lock_guard<std::mutex> g(mu);
    return statuses.size();
  }
  int connection_count(int status) {
    std::lock_guard<std::mutex> g(mu);
    int n = 0;
    for (auto& c : connection) n += c.first == status;
    return n;
  }
  bool wait_connection(int status, int at_least, int ms) {
    return wait_until([&] { return connection_count(status) >= at_least; }, ms);
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu);
    messages.clear();
    statuses.clear();
    connection.clear();
    e2e.clear();
    profile_times.clear();
  }

  std::mutex mu;
  std::condition_variable cv;
  std::atomic<int> epoch{0};
  std::vector<Seen> messages;
  std::vector<Seen> statuses;
  std::vector<std::pair<int, int>> connection;
  std::vector<std::pair<std::string, int>> e2e;
  std::vector<ProfileTime> profile_times;

 private:
  void add(std::vector<Seen>* to, MessageParams* p, const char* peer, const void* data, int32_t len, int32_t value) {
    Seen s;
    s.p = *p;
    s.peer = peer ? peer : "";
    if (data && len > 0) s.data.assign(static_cast<const char*>(data), (size_t)len);
    s.value = value;
    std::lock_guard<std::mutex> g(mu);
    to->push_back(s);
    cv.notify_all();
  }
};

// An engine that is not connected but knows its uid, so message accepts
// records; its listener is entry 0 and the default.
inline CAPI* offline_engine(Collector* listener, uint32_t uid = 1001, int buffer_size = 0) {
  CAPI* e = new_engine(buffer_size);
  if (!e) return nullptr;
  e->uid = uid;
  e->add_listener(0, listener, 1);
  return e;
}

// A zeroed one-to-one message with a 32-bit id.
inline MessageParams plain_message(uint32_t id, int32_t expiry = 86400) {
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.id = id;
  p.expiry = expiry;
  return p;
}

// The loopback service and engines logged in to it. The engines' waits
// between attempts pass at once (the clock runner).
struct Network {
  ClockRunner clock;
  TestServiceConfig config;
  TestService service;
  bool started = false;
  uint16_t port = 0;

  bool start() {
    if (test_service_start(&service, &config) != 0) return false;
    started = true;
    port = service.port;
    return true;
  }
  ~Network() {
    if (started) test_service_stop(&service);
  }
};

struct Peer {
  CAPI* e = nullptr;
  Collector listener;
  TestToken token{};
  uint32_t uid = 0;
  std::string address;

  // Registers the user with the service and makes its engine (not started).
  bool make(Network* net, uint32_t user, const char* name) {
    uid = user;
    address = name;
    if (test_service_add_user(&net->service, user, name, &token) != 0) return false;
    e = new_engine();
    if (!e) return false;
    return loopback_engine_setup(e, &net->service, net->config.app_id.c_str(), &net->port, &listener, &token) == 0;
  }
  // A TLS handshake and a login exchange: under the sanitizers, with three
  // suites sharing the machine, as long as the other fixtures give a login
  // (only a failing test waits it out).
  bool online(int ms = 30000) {
    if (e->start() != 0) return false;
    return listener.wait_connection(CONN_ONLINE, 1, ms);
  }
  ~Peer() {
    if (e) {
      e->stop();
      e->join();
    }
  }
};

}  // namespace qf
