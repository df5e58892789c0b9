// The TURN servers handed to the application when an incoming call's media
// is prepared, with two engines on the loopback service: the TURN host
// table and its credentials, TURN off, the provider through the engine and
// the transport filter.
#include <gtest/gtest.h>

#include "call_pair_fixture.h"
#include "calls/callstatus.h"
#include "calls/ice.h"
#include "runtime/ssl.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"

namespace call_test {
namespace {

enum : uint32_t { kAllPermissions = 63, kNoTurnPermission = 63 & ~(0x2u | 0x10u) };

void turn_bits(TestServiceConfig* c, uint32_t bits) { ts_items_add_uint(&c->response_extra, 31, bits); }
void provider_url(TestServiceConfig* c, const std::string& url) {
  ts_items_add_text(&c->response_extra, 24, url.c_str(), 1);
}

class IceCalls : public CallPairTest {
 protected:
  // bob's list for a call from alice, prepared with disable_turn.
  std::vector<std::string> prepared_list(int disable_turn = 0) {
    if (ring(0, false) == 0) return {"ring failed"};
    bob.rec.clear_calls();
    if (bob.app->call_prepare_media(disable_turn) != 0) return {"prepare failed"};
    return bob.rec.ice_list();
  }
  std::string generated(uint64_t user) {
    return std::to_string(user) + " " + std::string(bob.app->token.text).substr(0, 32);
  }
};

// The TURN host table: URLs by TURN bit with the credentials step 4 picks,
// TURN off, and nothing configured.
TEST_F(IceCalls, HostTable) {
  struct Case {
    const char* name;
    uint32_t bits;
    const char* session_host;
    const char* feature_host;
    uint32_t permissions;
    int disable;
    int stored;  // set_turn_credentials before preparing
    std::vector<std::string> list;
    std::string credentials;  // of the first URL: "token" the token's user number, "uid" bob's uid
    const char* log;
  } cases[] = {
      {"bits 3",
       3,
       "turn.example.test",
       nullptr,
       kAllPermissions,
       0,
       1,
       {"1 turn:turn.example.test?transport=udp", "1 turn:turn.example.test?transport=tcp", "1 NULL"},
       "token",
       nullptr},
      {"bits 4",
       4,
       "turn.example.test",
       nullptr,
       kAllPermissions,
       0,
       0,
       {"1 turns:turn.example.test?transport=tcp", "1 NULL"},
       "token",
       nullptr},
      {"bit 8: own uid",
       1 | 8,
       "turn.example.test",
       nullptr,
       kAllPermissions,
       0,
       0,
       {"1 turn:turn.example.test?transport=udp", "1 NULL"},
       "uid",
       nullptr},
      {"bits 0",
       0,
       "turn.example.test",
       nullptr,
       kAllPermissions,
       0,
       0,
       {"1 NULL"},
       "",
       "turn server disabled for this call"},
      {"no TURN permission",
       3,
       "turn.example.test",
       nullptr,
       kNoTurnPermission,
       0,
       0,
       {"1 NULL"},
       "",
       "turn server disabled for this call"},
      {"disable_turn",
       3,
       "turn.example.test",
       nullptr,
       kAllPermissions,
       1,
       0,
       {"1 NULL"},
       "",
       "turn server disabled for this call"},
      {"nothing configured",
       3,
       nullptr,
       nullptr,
       kAllPermissions,
       0,
       0,
       {"1 NULL"},
       "",
       "turn server not configured for this call"},
      {"feature host outside the domain",
       1,
       "session.example.test",
       "turn.example.test",
       kAllPermissions,
       0,
       1,
       {"1 turn:turn.example.test?transport=udp", "1 NULL"},
       "uid",
       nullptr},
      {"feature host in the domain, stored",
       1,
       nullptr,
       "turn.kestro.invalid",
       kAllPermissions,
       0,
       1,
       {"1 turn:turn.kestro.invalid?transport=udp", "1 NULL"},
       "stored-user stored-credential",
       nullptr},
      {"feature host in the domain, none stored",
       1,
       nullptr,
       "turn.kestro.invalid",
       kAllPermissions,
       0,
       0,
       {"1 turn:turn.kestro.invalid?transport=udp", "1 NULL"},
       "token",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(both_up([&](TestServiceConfig* t) {
      turn_bits(t, c.bits);
      if (c.session_host) ts_items_add_text(&t->session_extra, 34, c.session_host, 1);
      if (c.feature_host) ts_items_add_text(&t->feature_items, 18, c.feature_host, 1);
      ts_items_add_uint(&t->feature_items, 16, c.permissions);
    }));
    if (c.stored) {
      ASSERT_EQ(0, bob.app->set_turn_credentials(0, "stored-user", "stored-credential"));
    }
    LogCapture log;
    EXPECT_EQ(c.list, prepared_list(c.disable));
    if (c.log) {
      EXPECT_TRUE(log.contains(c.log));
    }
    if (c.credentials == "token") {
      EXPECT_EQ(generated(bob.app->token_id), bob.rec.ice_credentials[0]);
    } else if (c.credentials == "uid") {
      EXPECT_EQ(generated(kBob), bob.rec.ice_credentials[0]);
    } else if (!c.credentials.empty()) {
      EXPECT_EQ(c.credentials, bob.rec.ice_credentials[0]);
    }
    EXPECT_FALSE(log.contains(std::string(bob.app->token.text).substr(0, 32)));
    down();
  }
}

// The provider through the engine: one fetch carrying bob's uid and token
// over https, then the cache; TURN URLs filtered by the transports of the
// caller's request (alice announces both; carol's request UDP only) and
// STUN never handed on.
TEST_F(IceCalls, ProviderAnswerFilteredByTheCallersTransports) {
  HttpTestServer ice;
  ASSERT_EQ(0,
            ice_provider_start(&ice, "{\"urls\": [\"stun:s.test\", \"turn:t.test?transport=udp\","
                                     " \"turn:t.test?TRANSPORT=TCP\"], \"username\": \"u\", \"credential\": \"c\"}"));
  ASSERT_TRUE(both_up([&](TestServiceConfig* t) {
    turn_bits(t, 3);
    provider_url(t, http_test_server_url(&ice, "/ice"));
  }));
  std::vector<std::string> both = {"1 turn:t.test?transport=udp", "1 turn:t.test?TRANSPORT=TCP", "1 NULL"};
  EXPECT_EQ(both, prepared_list());
  EXPECT_EQ("u c", bob.rec.ice_credentials[0]);
  ASSERT_EQ(1u, http_test_server_requests(&ice).size());
  const HtsRequest req = http_test_server_requests(&ice)[0];
  EXPECT_EQ("uid=" + std::to_string(kBob) + "&key=" + std::string(bob.app->token.text).substr(0, 32), req.body);
  ASSERT_EQ(0, bob.app->call_hangup(0, -1, 0));
  ASSERT_TRUE(wait_for([&] { return bob.app->call_get_id() == 0; }));

  bob.rec.clear_calls();
  inject(&bob, kCarol, "carol", 3001, CALL_STATUS_REQUEST, CALL_FLAG_TURN_VALID | CALL_FLAG_TURN_UDP);
  ASSERT_TRUE(bob.rec.wait_call(CALL_STATUS_REQUEST));
  ASSERT_EQ(0, bob.app->call_prepare_media(0));
  EXPECT_EQ(std::vector<std::string>({"1 turn:t.test?transport=udp", "1 NULL"}), bob.rec.ice_list());
  EXPECT_EQ(1u, http_test_server_requests(&ice).size()) << "the cached answer served the second call";
  down();
  http_test_server_stop(&ice);
}

// A provider URL that is not https gets no request (the body would carry
// the token): the list ends without TURN.
TEST_F(IceCalls, PlainHttpProviderGetsNoRequest) {
  HttpTestServer plain;
  ASSERT_EQ(0, http_test_server_start(&plain, nullptr));
  ASSERT_TRUE(both_up([&](TestServiceConfig* t) {
    turn_bits(t, 3);
    provider_url(t, http_test_server_url(&plain, "/ice"));
  }));
  LogCapture log;
  EXPECT_EQ(std::vector<std::string>({"1 NULL"}), prepared_list());
  EXPECT_TRUE(log.contains("ICE provider URL is not https"));
  EXPECT_EQ(0u, http_test_server_requests(&plain).size());
  EXPECT_EQ(0, bob.app->ice_provider_count());
  down();
  http_test_server_stop(&plain);
}

// The filter on an outgoing call: the peer's transports are unknown, so
// both pass; STUN never does; without a call nothing is handed on.
TEST_F(IceCalls, OutgoingCallPassesBothTransports) {
  ASSERT_TRUE(both_up([](TestServiceConfig* t) { turn_bits(t, 3); }));
  TurnProviderListener* l = alice.app->turn_listener();
  l->on_ice_server(ICE_KIND_TURN, "turn:t.test?transport=tcp", "u", "c");
  EXPECT_TRUE(alice.rec.ice_list().empty()) << "no call";
  ASSERT_NE(0u, ring(0, false));
  l->on_ice_server(ICE_KIND_STUN, "stun:s.test", nullptr, nullptr);
  l->on_ice_server(ICE_KIND_TURN, "turn:t.test?transport=tcp", "u", "c");
  l->on_ice_server(ICE_KIND_TURN, "turn:t.test?transport=udp", "u", "c");
  l->on_ice_server(ICE_KIND_END, nullptr, nullptr, nullptr);
  std::vector<std::string> want = {"1 turn:t.test?transport=tcp", "1 turn:t.test?transport=udp", "1 NULL"};
  EXPECT_EQ(want, alice.rec.ice_list());
}

}  // namespace
}  // namespace call_test
