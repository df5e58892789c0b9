// The ICE/TURN provider's test fixture: a loopback HTTPS endpoint (its
// certificate made for 127.0.0.1 and trusted through ssl_set_ca_location),
// a provider, and a fake engine side that records the reports and keeps the
// settings in memory.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "calls/ice.h"
#include "runtime/clock.h"
#include "runtime/digest.h"
#include "runtime/ssl.h"
#include "services/http.h"
#include "support/http_test_server.h"
#include "support/wait.h"

namespace ice_test {

// The tests search logs and raw requests for the text SECRETTOKEN to prove the body did not leak,
// so a new key here must keep that marker or those checks pass without testing anything.
inline const char* kBody = "uid=7&key=SECRETTOKENSECRETTOKENSECRETTOKEN12";
inline const char* kReferer = "https://www.kestro.invalid/";

// The engine's side of the provider: reports in order ("kind url user
// credential") and a settings table in memory.
class FakeTurnListener : public TurnProviderListener {
 public:
  // Null arguments become the word NULL, so the end of a list compares as the plain text "0 NULL
  // NULL NULL". The lock is needed because a test may run the fetch on its own thread.
  int32_t on_ice_server(int32_t kind, const char* url, const char* user, const char* credential) override {
    std::lock_guard<std::mutex> g(mu);
    reports.push_back(std::to_string(kind) + " " + (url ? url : "NULL") + " " + (user ? user : "NULL") + " " +
                      (credential ? credential : "NULL"));
    return 0;
  }
  int32_t ice_cache_store(const char* key, const char* value) override {
    std::lock_guard<std::mutex> g(mu);
    // A null value deletes the entry, and a later load of that key then returns -1.
    if (value) settings[key] = value;
    else settings.erase(key);
    return 0;
  }
  int32_t ice_cache_load(const char* key, char** value) override {
    std::lock_guard<std::mutex> g(mu);
    // The caller gets its own strdup copy, made under the lock, so a later store or erase cannot
    // invalidate it; a missing key gives null.
    auto it = settings.find(key);
    *value = it == settings.end() ? nullptr : strdup(it->second.c_str());
    return *value ? 0 : -1;
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::string> out;
    // Swapping empties the record, so each take sees only the reports since the one before.
    out.swap(reports);
    return out;
  }
  std::mutex mu;
  std::vector<std::string> reports;
  std::map<std::string, std::string> settings;
};

// The lifetime text goes in verbatim after the opening brace, so it must bring its own trailing
// comma; an empty string leaves the field out.
inline std::string answer(const std::string& lifetime = "\"lifetimeDuration\": \"300s\",") {
  return "{" + lifetime +
         " \"iceServers\": [{\"urls\": [\"stun:stun.example.test:3478\"]},"
         " {\"urls\": [\"turn:turn.example.test:3478?transport=udp\", \"turn:turn.example.test:443?transport=tcp\","
         " \"turns:turn.example.test:443?transport=tcp\"], \"username\": \"u1\", \"credential\": \"c1\"}]}";
}

// The default answer holds four URLs but yields three server reports, as the "turns:" one is
// dropped, and then the end report.
inline const std::vector<std::string> kServers = {
    "1 stun:stun.example.test:3478 NULL NULL", "2 turn:turn.example.test:3478?transport=udp u1 c1",
    "2 turn:turn.example.test:443?transport=tcp u1 c1", "0 NULL NULL NULL"};
inline const std::vector<std::string> kEndOnly = {"0 NULL NULL NULL"};

inline HtsReply repeated(HtsReply r) {
  r.repeat = 1;
  return r;
}

class IceProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static HttpService http;  // the provider fetches through the services' client
    http_area_set(&http);
    HttpTestServerConfig config;
    config.tls = HTS_TLS;
    ASSERT_EQ(0, http_test_server_start(&server, &config));
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so this flag keeps it from
    // stopping a server that did not start.
    started = true;
    ASSERT_EQ(0, ssl_set_ca_location(server.ca_path, nullptr));
  }
  void TearDown() override {
    ice_provider_reset(&provider);
    http_test_server_release(&server);
    if (started) http_test_server_stop(&server);
  }

  std::string url(const std::string& path) { return http_test_server_url(&server, path); }
  // A failed ASSERT here leaves only this helper, and the calling test carries on.
  void add(const std::string& path, uint64_t user_number = 0, const char* credential = nullptr) {
    ASSERT_EQ(0, ice_provider_add(&provider, url(path).c_str(), kBody, kReferer, user_number, credential,
                                  credential ? (int32_t)strlen(credential) : 0));
  }
  std::vector<std::string> round() {
    EXPECT_EQ(0, ice_provider_fetch_all(&provider, &listener));
    return listener.take();
  }
  size_t hits() { return http_test_server_requests(&server).size(); }
  // Must match the provider's own cache key: the decimal CRC-32 of the whole URL, port included.
  std::string key_of(const std::string& path) {
    const std::string u = url(path);
    return "icecache_" + std::to_string((uint32_t)crc32_compute(u.data(), u.size()));
  }

  ManualClockScope clock;
  HttpTestServer server;
  bool started = false;
  IceProvider provider;
  FakeTurnListener listener;
};

}  // namespace ice_test
