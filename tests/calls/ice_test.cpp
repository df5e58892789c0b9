// The ICE/TURN provider against a loopback HTTPS endpoint: its fetch and
// response cache, failures, long answers and where the access token may go.
#include <string>
#include <vector>

#include "ice_fixture.h"
#include "support/log_capture.h"

namespace ice_test {
namespace {

// The first round fetches (a POST over TLS with the body, Referer and
// User-Agent), reports the STUN and TURN URLs (never "turns:") and caches
// the answer with the fetch-time line; later rounds and a new provider over
// the same settings use the cache.
TEST_F(IceProviderTest, FirstRoundFetchesThenTheCacheServes) {
  http_test_server_add(&server, "/ice", repeated(hts_answer(200, answer(), {"Content-Type: application/json"})));
  add("/ice");
  EXPECT_EQ(kServers, round());
  ASSERT_EQ(1u, hits());
  HtsRequest req = http_test_server_requests(&server)[0];
  EXPECT_EQ(1, req.tls);
  EXPECT_EQ("POST", req.method);
  EXPECT_EQ("/ice", req.target);
  EXPECT_EQ(kBody, req.body);
  EXPECT_EQ(kReferer, hts_header(req, "Referer"));
  EXPECT_EQ(0u, hts_header(req, "User-Agent").find("Mozilla/5.0 (Windows NT 10.0; Win64; x64)"));
  const std::string stored = listener.settings[key_of("/ice")];
  EXPECT_EQ(answer() + "\n\"fetchtime\":\"" + std::to_string(engine_clock_s()) + "\"\n", stored);

  EXPECT_EQ(kServers, round());
  EXPECT_EQ(1u, hits());
  IceProvider fresh;
  ASSERT_EQ(0, ice_provider_add(&fresh, url("/ice").c_str(), kBody, kReferer, 0, nullptr, 0));
  EXPECT_EQ(0, ice_provider_fetch_all(&fresh, &listener));
  EXPECT_EQ(kServers, listener.take());
  EXPECT_EQ(1u, hits());
  ice_provider_reset(&fresh);
}

// A cached answer expires when its recorded fetch time plus its lifetime
// lies before now (120 s without "lifetimeDuration", never with 0): it is
// deleted and fetched again.
TEST_F(IceProviderTest, CacheExpiresByItsFetchTimeLine) {
  struct Case {
    const char* name;
    std::string lifetime;
    uint64_t age_s;
    size_t hits_after;
  } cases[] = {
      {"within 300 s", "\"lifetimeDuration\": \"300s\",", 300, 1},
      {"past 300 s", "\"lifetimeDuration\": \"300s\",", 301, 2},
      {"default at 120 s", "", 120, 1},
      {"past the default", "", 121, 2},
      {"0 never expires", "\"lifetimeDuration\": 0,", 86400 * 400, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/ice-") + std::to_string(&c - cases);
    http_test_server_clear(&server);
    http_test_server_add(&server, path, repeated(hts_answer(200, answer(c.lifetime))));
    ice_provider_reset(&provider);
    add(path);
    EXPECT_EQ(kServers, round());
    ASSERT_EQ(1u, hits());
    const std::string before = listener.settings[key_of(path)];
    engine_clock_advance(c.age_s * 1000000);
    EXPECT_EQ(kServers, round());
    EXPECT_EQ(c.hits_after, hits());
    const std::string after = listener.settings[key_of(path)];
    if (c.hits_after == 2) EXPECT_NE(std::string::npos, after.find(std::to_string(engine_clock_s())));
    else EXPECT_EQ(before, after);
  }
}

// An HTTP failure, an answer without STUN and TURN URLs and a stall past
// the time-outs each count one failure; after three the source is not
// fetched again until a reset, and every round still ends the list once.
TEST_F(IceProviderTest, ThreeFailuresStopTheSourceUntilAReset) {
  HtsReply stall = hts_answer(200, answer());
  stall.stop = HTS_STOP_STALL;
  stall.stop_in_head = 1;
  stall.stop_at = 0;
  http_test_server_add(&server, "/ice", hts_answer(500, "down"));
  http_test_server_add(&server, "/ice", hts_answer(200, "{\"urls\": [\"stun:stun.example.test\"]}"));
  http_test_server_add(&server, "/ice", stall);
  http_test_server_add(&server, "/ice", repeated(hts_answer(200, answer())));
  add("/ice");
  LogCapture log;
  for (size_t n = 1; n <= 3; n++) {
    EXPECT_EQ(kEndOnly, round()) << n;
    EXPECT_EQ(n, hits());
  }
  EXPECT_EQ(3u, log.count("ICE provider https://127.0.0.1:"));
  EXPECT_FALSE(log.contains("SECRETTOKEN"));
  EXPECT_TRUE(listener.settings.empty());
  EXPECT_EQ(kEndOnly, round()) << "no source tried: the end of the list all the same";
  EXPECT_EQ(3u, hits());
  ice_provider_reset(&provider);
  add("/ice");
  EXPECT_EQ(kServers, round());
  EXPECT_EQ(4u, hits());
}

// Input longer than the buffers: an answer past 8192 bytes fails, a 200
// character user name is cut to 127, a 300 character URL is skipped.
TEST_F(IceProviderTest, LongInputStaysInsideTheBuffers) {
  http_test_server_add(&server, "/big", hts_answer(200, answer() + std::string(8192, ' ')));
  add("/big");
  EXPECT_EQ(kEndOnly, round());
  EXPECT_TRUE(listener.settings.empty());

  const std::string long_user(200, 'u');
  const std::string long_url = "turn:" + std::string(295, 'h');
  std::string body = "{\"urls\": [\"stun:s.test\", \"" + long_url + "\", \"turn:t.test\"], \"username\": \"" +
                     long_user + "\", \"credential\": \"c\"}";
  http_test_server_add(&server, "/long", hts_answer(200, body));
  ice_provider_reset(&provider);
  add("/long");
  std::vector<std::string> want = {"1 stun:s.test NULL NULL", "2 turn:t.test " + long_user.substr(0, 127) + " c",
                                   "0 NULL NULL NULL"};
  EXPECT_EQ(want, round());
}

// Without a user name or credential in the answer, a source with a user
// number gives its number and its own credential.
TEST_F(IceProviderTest, SourceDefaultsFillAMissingUserAndCredential) {
  http_test_server_add(&server, "/ice", hts_answer(200, "[\"stun:s.test\", \"turn:t.test\"]"));
  add("/ice", 4242, "token-credential");
  std::vector<std::string> want = {"1 stun:s.test NULL NULL", "2 turn:t.test 4242 token-credential",
                                   "0 NULL NULL NULL"};
  EXPECT_EQ(want, round());
}

// The token travels only to the verified https endpoint: redirects to plain
// http are refused, one to another origin carries no body, and an endpoint
// whose certificate is not trusted gets nothing. Each fails, so the list
// ends without TURN.
TEST_F(IceProviderTest, TheTokenGoesOnlyToTheVerifiedEndpoint) {
  HttpTestServer plain;
  ASSERT_EQ(0, http_test_server_start(&plain, nullptr));
  http_test_server_set_default(&plain, repeated(hts_answer(200, answer())));
  const std::string other = "https://localhost:" + std::to_string(server.port) + "/ice";
  struct Case {
    const char* name;
    HtsReply reply;
  } cases[] = {
      {"307 to http", hts_redirect(307, http_test_server_url(&plain, "/ice"))},
      {"302 to http", hts_redirect(302, http_test_server_url(&plain, "/ice"))},
      {"302 to another host", hts_redirect(302, other)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http_test_server_clear(&server);
    http_test_server_add(&server, "/start", c.reply);
    ice_provider_reset(&provider);
    add("/start");
    EXPECT_EQ(kEndOnly, round());
    for (const HtsRequest& r : http_test_server_requests(&server)) {
      if (r.target == "/start") continue;
      EXPECT_EQ(std::string::npos, r.raw.find("SECRETTOKEN")) << r.raw;
    }
  }
  EXPECT_EQ(0u, http_test_server_requests(&plain).size());

  ssl_set_ca_location(nullptr, nullptr);
  http_test_server_close_all(&server);
  http_test_server_clear(&server);
  http_test_server_add(&server, "/ice", repeated(hts_answer(200, answer())));
  ice_provider_reset(&provider);
  add("/ice");
  EXPECT_EQ(kEndOnly, round());
  EXPECT_EQ(0u, hits()) << "an untrusted certificate: no request";
  http_test_server_stop(&plain);
}

}  // namespace
}  // namespace ice_test
