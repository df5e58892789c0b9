// The engine's identity read by application threads while another thread
// switches the account: each read is atomic (no data race with the switch
// or the worker's login), and a text handed out (the own address, the
// linked account's address) lives as long as the engine, unchanged, though
// the switch that follows and every later login replace it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/capi.h"
#include "kept_release.h"
#include "kestro/engine_entry.h"
#include "quiet_listener.h"
#include "support/loopback_engine.h"
#include "support/test_service.h"
#include "support/wait.h"

namespace {

constexpr int kEventMs = 30000;
constexpr uint32_t kAlice = 1001, kCarol = 1003, kTeam = 1004;
constexpr int kSwitches = 7;  // odd: the last one installs carol

class Listener : public QuietListener {
 public:
  int32_t on_connection_status(int32_t status, int32_t, uint8_t, void*) override {
    if (status == CONN_ONLINE) online = 1;
    return 0;
  }
  std::atomic<int> online{0};
};

// The loopback service with alice (a further device of the account team:
// her logins name team as the linked account) and carol, and alice's plain
// engine, online.
struct Scene {
  ClockRunner clock;
  TestServiceConfig config;
  TestService service;
  TestToken alice{}, carol{}, team{};
  uint16_t port = 0;
  bool started = false;
  Listener listener;
  CAPI* e = nullptr;

  bool up() {
    if (test_service_start(&service, &config) != 0) return false;
    started = true;
    if (test_service_add_user(&service, kAlice, "alice", &alice) != 0 ||
        test_service_add_user(&service, kCarol, "carol", &carol) != 0 ||
        test_service_add_user(&service, kTeam, "team", &team) != 0 ||
        test_service_link_device(&service, kAlice, kTeam) != 0)
      return false;
    port = service.port;
    e = static_cast<CAPI*>(query_kestro_base(nullptr, 0));
    if (!e || loopback_engine_setup(e, &service, config.app_id.c_str(), &port, &listener, &alice) != 0) return false;
    return go_online();
  }
  bool go_online() {
    listener.online = 0;
    return e->start() == 0 && wait_for([&] { return listener.online.load() == 1; }, kEventMs);
  }
  ~Scene() {
    if (e) release_keeping_blocks(e);
    if (started) test_service_stop(&service);
  }
};

// One read of the identity: a text the engine hands out (NULL for none), or
// a number (text NULL).
struct Read {
  const char* text;
  uint32_t number;
};

struct IdentityCase {
  const char* name;
  Read (*read)(CAPI* e);
};

const IdentityCase kIdentityCases[] = {
    {"OwnAddress",
     [](CAPI* e) {
       return Read{e->get_address(), 0};
     }},
    {"LinkedOrOwnAddress",
     [](CAPI* e) {
       return Read{e->get_linked_or_own_address(), 0};
     }},
    {"LinkedUid",
     [](CAPI* e) {
       return Read{nullptr, e->get_linked_uid()};
     }},
    {"LinkedOrOwnUid",
     [](CAPI* e) {
       return Read{nullptr, e->get_linked_or_own_uid()};
     }},
    {"AppAccountId",
     [](CAPI* e) {
       return Read{nullptr, e->get_app_id()};
     }},
    {"SecondId",
     [](CAPI* e) {
       return Read{nullptr, e->get_secondary_uid()};
     }},
    {"InstallationId",
     [](CAPI* e) {
       return Read{nullptr, e->get_unique_id()};
     }},
    {"SystemUid",
     [](CAPI* e) {
       return Read{nullptr, e->get_system_uid()};
     }},
    {"IsOwnAddress",
     [](CAPI* e) {
       Blob team{0, 4, (uint8_t*)"team"};
       return Read{nullptr, (uint32_t)e->is_own_address(&team)};
     }},
};

class IdentityRead : public ::testing::TestWithParam<IdentityCase> {};

// One application thread reads while another switches the engine between
// alice (a linked device) and carol and brings it online again after each
// switch. Every text handed out is kept, with a copy of what it said, and
// read again once the switches are over: a switch frees the linked
// address, and every later login replaces it, so before the reader read
// freed memory (AddressSanitizer), and every read raced the switch's or the
// login's writes (ThreadSanitizer).
TEST_P(IdentityRead, ReadsWhileTheAccountSwitches) {
  const IdentityCase& c = GetParam();
  Scene s;
  ASSERT_TRUE(s.up());
  ASSERT_STREQ("team", s.e->get_linked_or_own_address());

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reads{0};
  std::vector<std::pair<const char*, std::string>> handed;
  std::thread reader([&] {
    const char* last = nullptr;
    while (!stop.load()) {
      const Read r = c.read(s.e);
      reads++;
      if (r.text && r.text != last) handed.emplace_back(r.text, std::string(r.text));
      last = r.text;
    }
  });
  for (int k = 0; k < kSwitches; k++) {
    const uint64_t made = reads.load();
    if (!wait_for([&] { return reads.load() > made + 1; }, kEventMs)) ADD_FAILURE() << "the reader stopped";
    const TestToken* next = k % 2 ? &s.alice : &s.carol;
    ASSERT_EQ(0, s.e->set_credentials(next->text)) << "switch " << k;
    ASSERT_TRUE(s.go_online()) << "not online after switch " << k;
  }
  stop = true;
  reader.join();

  for (const auto& h : handed) EXPECT_EQ(h.second, std::string(h.first));
  RecordProperty("texts", (int)handed.size());
  // The last switch installed carol, who is no device of another account.
  EXPECT_EQ(kCarol, s.e->get_linked_or_own_uid());
  EXPECT_STREQ("carol", s.e->get_linked_or_own_address());
}

INSTANTIATE_TEST_SUITE_P(Engine, IdentityRead, ::testing::ValuesIn(kIdentityCases),
                         [](const ::testing::TestParamInfo<IdentityCase>& param) {
                           return std::string(param.param.name);
                         });

// A text handed out outlives the switch and the login that replace it on
// the same thread: the linked account's address is the engine's copy,
// never the saved text a switch or a login frees.
TEST(IdentityText, LinkedAddressHandedOutOutlivesTheSwitchAndTheNextLogins) {
  Scene s;
  ASSERT_TRUE(s.up());
  const char* linked = s.e->get_linked_or_own_address();
  ASSERT_STREQ("team", linked);
  ASSERT_EQ(0, s.e->set_credentials(s.carol.text));
  EXPECT_STREQ("team", linked);
  ASSERT_TRUE(s.go_online());
  ASSERT_EQ(0, s.e->set_credentials(s.alice.text));
  ASSERT_TRUE(s.go_online());
  EXPECT_STREQ("team", linked);
  // Alice's logins name team again: the same copy, not a new one each time.
  EXPECT_EQ(linked, s.e->get_linked_or_own_address());
}

}  // namespace
