// Two storage-backed engines, alice and bob, each over its own folder and
// database file, logged in to one loopback service; a recording application
// listener on each. The service speaks as the system uid through
// test_service_push.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <string>

#include "../engine/queue_fixture.h"
#include "store/dbapp.h"
#include "store_fixture.h"
#include "support/loopback_engine.h"
#include "support/store_now.h"
#include "support/test_service.h"
#include "support/wait.h"

namespace store_test {

struct PairSide {
  DBApp* app = nullptr;
  qf::Collector rec;  // the application listener
  TestToken token{};
  std::string db;
  uint32_t uid = 0;
  std::string address;
};

class AppPairTest : public StoreTest {
 protected:
  static constexpr uint32_t kAlice = 1001;
  static constexpr uint32_t kBob = 1002;

  void TearDown() override {
    for (PairSide* s : {&alice, &bob}) stop(s);
    if (started) test_service_stop(&service);
    StoreTest::TearDown();
  }

  bool start_service(const std::function<void(TestServiceConfig*)>& change = nullptr) {
    config.send_delay_units = 0;
    if (change) change(&config);
    if (test_service_start(&service, &config) != 0) return false;
    started = true;
    port = service.port;
    return test_service_add_user(&service, kAlice, "alice", &alice.token) == 0 &&
           test_service_add_user(&service, kBob, "bob", &bob.token) == 0;
  }
  // A new engine for the side over its own folder and database; started
  // and online.
  // queue_size: the engine's outgoing queue in bytes (0: the default);
  // listener: the application listener instead of the side's recorder.
  bool up(PairSide* s, uint32_t uid, const char* address, int32_t queue_size = 0, INotify* listener = nullptr) {
    s->uid = uid;
    s->address = address;
    std::string folder = dir_ + "/" + address;
    mkdir(folder.c_str(), 0700);
    s->app = make_app(folder, 0);
    if (!s->app) return false;
    apps_.push_back(s->app);
    INotify* app_listener = listener ? listener : static_cast<INotify*>(&s->rec);
    if (loopback_engine_setup(s->app, &service, config.app_id.c_str(), &port, app_listener, &s->token) != 0)
      return false;
    if (queue_size && s->app->set_queue_size(queue_size, 0) != 0) return false;
    if (s->app->open_database("m.db") != 0) return false;
    s->db = store_now(s->app)->path;
    if (s->app->start() != 0) return false;
    return run_clock_until([&] { return s->app->get_connection_status() == CONN_ONLINE; });
  }
  bool both_up() { return up(&alice, kAlice, "alice") && up(&bob, kBob, "bob"); }
  void stop(PairSide* s) {
    if (!s->app) return;
    s->app->stop();
    s->app->join();
    s->app = nullptr;
  }
  // The rows of sql on the side's database, each as its columns joined by
  // "," (read while its engine writes: waits out the writer's lock).
  std::vector<std::string> rows(PairSide* s, const std::string& sql) {
    RawDb raw(s->db);
    sqlite3_busy_timeout(raw.db(), 10000);
    return raw.rows(sql);
  }
  int64_t number(PairSide* s, const std::string& sql) {
    std::vector<std::string> r = rows(s, sql);
    return r.empty() ? -999 : strtoll(r[0].c_str(), nullptr, 10);
  }

  ClockRunner clock;
  TestServiceConfig config;
  TestService service;
  bool started = false;
  uint16_t port = 0;
  PairSide alice, bob;
};

// A message with only an id and a day's expiry: the plain text message of
// the pair tests.
inline MessageParams plain(uint32_t id) {
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.id = id;
  p.expiry = 86400;
  return p;
}

}  // namespace store_test
