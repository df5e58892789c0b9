// Shared set-up of the configuration, token, server and login tests: plain
// engines kept for the process, and a loopback test service with one user
// and engines pointed at it (host, port, probe sites, CA). The engine clock
// is manual for every test of the fixture: waits the login sleeps pass when
// the test runs the clock (run_on_clock).
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "engine/capi.h"
#include "engine/login.h"
#include "engine/servers.h"
#include "engine/worker.h"
#include "kestro/engine_entry.h"
#include "runtime/ssl.h"
#include "runtime/strutil.h"
#include "support/test_service.h"
#include "support/wait.h"

// Engines live for the process: kept reachable for the leak checker.
inline IKestro* g_login_engines[256];
inline size_t g_login_engine_count = 0;
inline void keep(IKestro* e) {
  if (g_login_engine_count < 256) g_login_engines[g_login_engine_count++] = e;
}

// A plain engine (no store, no data folder).
inline CAPI* make_engine() {
  IKestro* e = query_kestro_base(nullptr, 0);
  keep(e);
  return static_cast<CAPI*>(e);
}

class LoginFixture : public ::testing::Test {
 protected:
  void SetUp() override { start_service(TestServiceConfig()); }
  void TearDown() override {
    for (CAPI* e : engines_)
      if (e) close_connection(e);
    test_service_stop(&service_);
  }

  void start_service(const TestServiceConfig& config) {
    ASSERT_EQ(0, test_service_start(&service_, &config));
    ASSERT_EQ(0, test_service_add_user(&service_, 1001, "alice", &alice_));
    app_id_ = config.app_id;
  }

  // An engine that installed alice's token and reaches the service.
  CAPI* engine(const char* token = nullptr) {
    CAPI* e = make_engine();
    e->platform = 3;
    e->app_id = allocpool_strdup(e->pool, app_id_.c_str());
    str_lower_n(const_cast<char*>(e->app_id), strlen(e->app_id));
    EXPECT_EQ(0, e->set_credentials(token ? token : alice_.text));
    e->stop_reason.store(0);  // set_credentials stops the (absent) worker
    e->set_server_host("127.0.0.1");
    port_ = service_.port;
    e->servers.test_ports = &port_;
    e->servers.test_port_count = 1;
    for (const char*& s : sites_) s = "127.0.0.1";
    e->servers.probe_sites = sites_;
    e->servers.probe_port = service_.port;
    EXPECT_EQ(0, servers_set_ca_location(e, service_.ca_path, nullptr));
    engines_[count_++ % 8] = e;
    return e;
  }

  // start_login while the clock runs to every wait the login sleeps; the
  // engine time it took in *engine_us when given.
  int64_t login_on_clock(CAPI* e, uint64_t* engine_us = nullptr) {
    return run_on_clock([e] { return start_login(e); }, engine_us);
  }

  ManualClockScope clock_;
  TestService service_;
  TestToken alice_;
  std::string app_id_;
  uint16_t port_ = 0;
  const char* sites_[PROBE_SITES] = {};
  CAPI* engines_[8] = {};
  size_t count_ = 0;
};
