// The worker logging in again and again (the service drops the connection
// after each login) while application threads switch the foreground and the
// options, which save the session state: the saves read the fields the login
// response writes (also run under ThreadSanitizer). Every stored blob loads,
// and each saved after a login holds that login's linked account.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/capi.h"
#include "engine/servers.h"
#include "engine/session_state.h"
#include "engine/worker.h"
#include "kestro/engine_entry.h"
#include "quiet_listener.h"
#include "recording_store.h"
#include "support/loopback_engine.h"
#include "support/test_service.h"
#include "support/wait.h"

namespace {

CAPI* g_engine = nullptr;  // engines stay reachable for the leak checker
CAPI* g_reader = nullptr;

constexpr uint32_t kLinkedUid = 4242;
constexpr uint32_t kServerFlags = 1u << 14;  // the account is linked

class Counter : public QuietListener {
 public:
  int32_t on_connection_status(int32_t status, int32_t, uint8_t, void*) override {
    if (status == CONN_ONLINE) online++;
    return 0;
  }
  std::atomic<int> online{0};
};

TEST(SessionConcurrency, LoginsRaceSavesFromApplicationThreads) {
  TestServiceConfig config;
  config.server_flags = kServerFlags;
  config.linked_uid = kLinkedUid;
  config.linked_address = "linked-bob";
  TestService service;
  ASSERT_EQ(0, test_service_start(&service, &config));
  TestToken token{};
  ASSERT_EQ(0, test_service_add_user(&service, 1001, "alice", &token));

  Counter listener;
  RecordingStore store;
  CAPI* e = static_cast<CAPI*>(query_kestro_base(nullptr, 0));
  g_engine = e;
  ASSERT_NE(nullptr, e);
  session_set_store(e, &store);
  ClockRunner clock;  // reconnects at once
  uint16_t port = service.port;
  ASSERT_EQ(0, loopback_engine_setup(e, &service, config.app_id.c_str(), &port, &listener, &token));
  ASSERT_EQ(0, e->start());

  constexpr int kLogins = 6;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; !done; i++) {
      e->set_foreground(i & 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; !done; i++) {
      e->set_options(0x100, i & 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Each login is answered, then the connection dropped once the engine
  // took the answer (a drop before that may reset the unread answer away):
  // the worker logs in again and applies the next response while the saves
  // go on.
  for (int n = 1; n <= kLogins; n++) {
    ASSERT_TRUE(wait_for([&] { return listener.online.load() >= n; }, 20000)) << "login " << n;
    test_service_close(&service, 1001);
  }
  done = true;
  for (auto& th : threads) th.join();
  e->stop();
  e->join();
  test_service_stop(&service);
  session_set_store(e, nullptr);

  EXPECT_GE(listener.online.load(), 1);
  // Every blob loads; the saves after the first login carry its values.
  ASSERT_FALSE(store.blobs.empty());
  CAPI* reader = static_cast<CAPI*>(query_kestro_base(nullptr, 0));
  g_reader = reader;
  ASSERT_NE(nullptr, reader);
  int with_login = 0;
  for (const std::string& blob : store.blobs) {
    uint8_t* copy = static_cast<uint8_t*>(malloc(blob.size()));
    ASSERT_NE(nullptr, copy);
    memcpy(copy, blob.data(), blob.size());
    ASSERT_EQ(0, load_settings(reader, copy, (uint32_t)blob.size()));
    if (reader->session->login_response_s) {
      with_login++;
      EXPECT_EQ(kLinkedUid, reader->linked_uid);
      ASSERT_NE(nullptr, reader->linked_address);
      EXPECT_STREQ("linked-bob", reader->linked_address);
    }
  }
  EXPECT_GT(with_login, 0);
}

}  // namespace
