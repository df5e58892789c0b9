// The engine without the layers above it: this program is linked from the
// runtime's and the engine's objects alone (no store, services, calls or
// facade; unresolved symbols are a link error), with the loopback test
// service. Two plain engines log in over TLS and one sends the other a
// message. Exit status 0 when the message arrived whole, else 1.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "engine/capi.h"
#include "engine/entry.h"
#include "engine/quiet_listener.h"
#include "support/loopback_engine.h"
#include "support/test_service.h"
#include "support/test_token.h"
#include "support/wait.h"

namespace {

constexpr int kLoginWaitMs = 30000;    // two TLS logins: the bound only catches one that never comes
constexpr int kMessageWaitMs = 20000;  // one routed message, likewise
constexpr char kText[] = "hello from alice";

class Listener : public QuietListener {
 public:
  int32_t on_connection_status(int32_t status, int32_t, uint8_t, void*) override {
    if (status == CONN_ONLINE) online++;
    return 0;
  }
  int32_t on_message(MessageParams* params, const char* peer, const void* data, int32_t len) override {
    if (data && len > 0) {
      std::lock_guard<std::mutex> g(mu);
      received.assign(static_cast<const char*>(data), (size_t)len);
      sender = peer ? peer : "";
    }
    return 0;
  }
  bool got(const std::string& text, const std::string& from) {
    std::lock_guard<std::mutex> g(mu);
    return received == text && sender == from;
  }

  std::atomic<int> online{0};
  std::mutex mu;
  std::string received;
  std::string sender;
};

int fail(const char* what) {
  fprintf(stderr, "engine alone: %s\n", what);
  return 1;
}

// The areas above the engine are not set up: their operations refuse.
bool areas_refuse(CAPI* e) {
  return e->location_set(0, 1, 0, 1.0, 2.0, 3.0) == -1 && e->file_transfer_start(1, 1, nullptr, nullptr) == -1 &&
         e->phone_prepare() == -1;
}

int run(TestService* service, const TestServiceConfig& config) {
  TestToken tokens[2] = {};
  if (test_service_add_user(service, 1001, "alice", &tokens[0]) != 0) return fail("user alice not added");
  if (test_service_add_user(service, 1002, "bob", &tokens[1]) != 0) return fail("user bob not added");
  // Engines live as long as the process; their workers are stopped below.
  CAPI* engines[2] = {engine_new(nullptr, 0), engine_new(nullptr, 0)};
  static Listener listeners[2];
  uint16_t port = service->port;
  for (int i = 0; i < 2; i++) {
    if (!engines[i]) return fail("engine not made");
    if (loopback_engine_setup(engines[i], service, config.app_id.c_str(), &port, &listeners[i], &tokens[i]) != 0)
      return fail("engine not set up");
    if (engines[i]->start() != 0) return fail("engine not started");
  }
  int r = 0;
  if (!wait_for([&] { return listeners[0].online.load() > 0 && listeners[1].online.load() > 0; }, kLoginWaitMs)) {
    r = fail("no login");
  } else if (!areas_refuse(engines[0])) {
    r = fail("an area's operation did not refuse");
  } else {
    MessageParams p = {};
    p.id = 1;
    p.expiry = 86400;
    if (engines[0]->message(&p, "bob", kText, (int32_t)strlen(kText)) != 0) {
      r = fail("message refused");
    } else if (!wait_for([&] { return listeners[1].got(kText, "alice"); }, kMessageWaitMs)) {
      r = fail("message not received");
    }
  }
  for (CAPI* e : engines) {
    e->stop();
    e->join();
  }
  return r;
}

}  // namespace

int main() {
  TestServiceConfig config;
  TestService service;
  if (test_service_start(&service, &config) != 0) return fail("service not started");
  int r = run(&service, config);
  test_service_stop(&service);
  if (r == 0) puts("engine alone: message exchanged");
  return r;
}
