// Two storage-backed engines, alice and bob, logged in to one loopback
// service on a manual engine clock (PresenceRealTimeTest: the system
// clock), each with an application listener that turns every presence into
// the facade's presence object and records what that object answers.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../engine/queue_fixture.h"
#include "api/presence.h"
#include "engine/peer_tables.h"
#include "engine/peers.h"
#include "runtime/clock.h"
#include "store/contact_flags.h"
#include "store/control.h"
#include "store/dbapp.h"
#include "store/presence.h"
#include "store/profiles.h"
#include "store/read_session.h"
#include "store_fixture.h"
#include "support/loopback_engine.h"
#include "support/store_now.h"
#include "support/test_service.h"
#include "support/wait.h"

namespace presence_test {

using store_test::RawDb;
using store_test::StoreTest;

constexpr uint32_t kAlice = 1001;
constexpr uint32_t kBob = 1002;
constexpr uint32_t kSubscriptionS = 1800;  // presence_duration / 1000

// One presence the application was told about, as its presence object read.
struct Report {
  std::string peer;
  uint32_t gid;
  uint32_t type;
  uint32_t value;
  std::string predicates;  // isEmpty ... isActivityEnded as 0/1, in interface order
};

// The application's listener: turns each presence into the presence object
// the facade hands out and records what that object answers.
class PresenceListener : public qf::Collector, public KestroListener {
 public:
  int32_t on_presence(MessageParams* p, const char* peer, int32_t activity, int32_t value) override {
    return presence_deliver(this, p, peer, activity, value);
  }
  int32_t onPresence(KestroPresence* presence) override {
    KestroPresenceImpl* impl = static_cast<KestroPresenceImpl*>(presence);
    const bool answers[] = {presence->isEmpty(),
                            presence->isOnline(),
                            presence->isOffline(),
                            presence->isTimedActivity(),
                            presence->isTimedActivityEnded(),
                            presence->isActivity(),
                            presence->hasActivity(),
                            presence->isActivityEnded()};
    Report r{impl->peer ? impl->peer : "", impl->group_id, impl->activity, impl->value, ""};
    for (bool a : answers) r.predicates += a ? '1' : '0';
    std::lock_guard<std::mutex> g(reports_mu);
    reports.push_back(r);
    return 0;
  }
  int32_t onMessage(KestroMessage*) override { return 0; }
  int32_t onMessageUpdate(KestroMessage*) override { return 0; }
  int32_t onMessageStatus(KestroMessage*) override { return 0; }
  int32_t onConnectionStatus(int32_t) override { return 0; }
  void onEndToEndStatus(const char*, int32_t) override {}

  std::vector<Report> all() {
    std::lock_guard<std::mutex> g(reports_mu);
    return reports;
  }
  // Reports about peer of type (any type: ~0u), from the index first on.
  std::vector<Report> of(const std::string& peer, uint32_t type = ~0u, size_t first = 0) {
    std::vector<Report> out;
    std::vector<Report> r = all();
    for (size_t i = first; i < r.size(); i++)
      if (r[i].peer == peer && (type == ~0u || r[i].type == type)) out.push_back(r[i]);
    return out;
  }
  size_t count() { return all().size(); }

 private:
  std::mutex reports_mu;
  std::vector<Report> reports;
};

struct Side {
  DBApp* app = nullptr;
  PresenceListener rec;
  TestToken token{};
  std::string db;
};

class PresencePairTest : public StoreTest {
 protected:
  void TearDown() override {
    for (Side* s : {&alice, &bob}) {
      if (!s->app) continue;
      s->app->stop();
      s->app->join();
    }
    if (started) test_service_stop(&service);
    StoreTest::TearDown();
  }

  bool up(Side* s, const char* address) {
    std::string folder = dir_ + "/" + address;
    mkdir(folder.c_str(), 0700);
    s->app = store_test::make_app(folder, 0);
    if (!s->app) return false;
    apps_.push_back(s->app);
    if (loopback_engine_setup(s->app, &service, config.app_id.c_str(), &port, &s->rec, &s->token) != 0) return false;
    if (s->app->open_database("m.db") != 0) return false;
    s->db = store_now(s->app)->path;
    if (s->app->start() != 0) return false;
    return run_clock_until([&] { return s->app->get_connection_status() == CONN_ONLINE; });
  }
  bool start() {
    config.send_delay_units = 0;
    if (test_service_start(&service, &config) != 0) return false;
    started = true;
    port = service.port;
    return test_service_add_user(&service, kAlice, "alice", &alice.token) == 0 &&
           test_service_add_user(&service, kBob, "bob", &bob.token) == 0 && up(&alice, "alice") && up(&bob, "bob");
  }

  // A presence item from one side to the other's address.
  int32_t send(Side* from, const char* to, uint32_t type, uint32_t value) {
    MessageParams p;
    memset(&p, 0, sizeof p);
    return from->app->send_presence(&p, to, (int32_t)type, (int32_t)value, 0);
  }
  // Waits for a report of type about peer past the index first.
  bool wait_report(Side* s, const char* peer, uint32_t type, size_t first = 0) {
    return wait_for([&] { return !s->rec.of(peer, type, first).empty(); });
  }
  // Code 38 to bob from the service (sender_uid 0) or another account.
  int push_last_seen(const char* address, uint32_t seconds, uint32_t duration_s, uint32_t sender_uid = 0,
                     const char* sender = "") {
    TsPresencePush push;
    push.to_uid = kBob;
    push.about = address;
    push.seen_s = seconds;
    push.duration_s = duration_s;
    push.msg.uid = sender_uid;
    push.msg.address = sender;
    return test_service_push_presence(&service, &push);
  }
  // bob's subscriptions (code 39) to address.
  std::vector<TsPresenceSub> subscriptions(const char* address) {
    std::vector<TsPresenceSub> out;
    for (const TsPresenceSub& r : test_service_presence_subscriptions(&service))
      if (r.from_uid == kBob && r.addresses.size() == 1 && r.addresses[0] == address) out.push_back(r);
    return out;
  }
  // A field of a side's peer entry, read under the presence lock.
  template <typename F>
  uint64_t entry_field(Side* s, const char* address, F read) {
    PeerEntry* e = get_peer(s->app, address, 1);
    if (!e) return ~0ull;
    mutex_lock(&s->app->presence_lock);
    uint64_t v = read(e);
    mutex_unlock(&s->app->presence_lock);
    return v;
  }
  uint64_t presence_ms(const char* address) {
    return entry_field(&bob, address, [](PeerEntry* e) { return e->presence_ms; });
  }
  int64_t stored(Side* s, const std::string& sql) {
    RawDb raw(s->db);
    sqlite3_busy_timeout(raw.db(), 10000);
    return raw.number(sql);
  }
  void add_contact(Side* s, const char* address, uint32_t uid) {
    RawDb raw(s->db);
    sqlite3_busy_timeout(raw.db(), 10000);
    raw.exec("insert into contacts (uid, gid, address, flag, lastseen, oets) values(" + std::to_string(uid) + ", 0, '" +
             address + "', 0, 0, 0)");
  }
  // Moves the clock once both engines have their replies (see wait_answered).
  void advance_ms(uint64_t ms) {
    EXPECT_TRUE(wait_answered({alice.app, bob.app}));
    engine_clock_advance(ms * kClockMs);
  }

  std::unique_ptr<ManualClockScope> clock{new ManualClockScope()};  // reset: the system clock
  TestServiceConfig config;
  TestService service;
  bool started = false;
  uint16_t port = 0;
  Side alice, bob;
};

}  // namespace presence_test
