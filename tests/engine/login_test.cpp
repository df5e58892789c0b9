// The login exchange against the loopback test service, which checks the
// login digest on its own: challenge and cached-cookie logins, the request
// items of each step, redirects with and without body, the results-to-status
// table, a silent server, stops during waits, and the configuration the
// engine takes over. (Authentication failures: login_authfail_test.)
#include "engine/login.h"

#include <errno.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "connection_fixture.h"
#include "engine/config.h"
#include "engine/frames.h"
#include "engine/session_state.h"
#include "quiet_listener.h"
#include "runtime/clock.h"
#include "runtime/socket.h"
#include "runtime/thread.h"
#include "support/log_capture.h"
#include "support/ports.h"

namespace {

uint64_t item(const TsLogin& l, uint16_t tag) {
  uint64_t v = 0;
  ts_items_uint(l.items, tag, &v);
  return v;
}

bool has(const TsLogin& l, uint16_t tag) { return ts_items_find(l.items, tag) != nullptr; }

TsLoginAction result(uint8_t code, uint32_t arg = 0) {
  TsLoginAction a;
  a.kind = TS_LOGIN_RESULT;
  a.code = code;
  a.arg = arg;
  return a;
}

// A redirect of 600 s to the loopback address in the given mode and port.
TsRedirect to_loopback(int mode, uint16_t port) {
  TsRedirect r;
  r.validity_s = 600;
  r.host = "127.0.0.1";
  r.mode = mode;
  r.ports = {port};
  return r;
}

TsLoginAction redirect(const std::vector<uint8_t>& body, uint32_t arg = 0) {
  TsLoginAction a;
  a.kind = TS_LOGIN_REDIRECT;
  a.body = body;
  a.arg = arg;
  return a;
}

}  // namespace

TEST_F(LoginFixture, ChallengeFirstThenTheCachedCookie) {
  CAPI* e = engine();
  ASSERT_EQ(0, start_login(e));
  EXPECT_EQ(1, e->get_logged_in());
  std::vector<TsLogin> logins = test_service_logins(&service_);
  ASSERT_EQ(2u, logins.size());

  // No cookie cached: the first request carries the first block only.
  const TsLogin& first = logins[0];
  EXPECT_EQ("challenge", first.verdict);
  EXPECT_EQ(TS_LOGIN_FIRST_ARG, first.arg);
  EXPECT_EQ(e->token_id, item(first, 3));
  EXPECT_EQ(77u, item(first, 17));
  EXPECT_EQ(3u, item(first, 8));
  EXPECT_EQ(LOGIN_BUILD_TIME, item(first, 29));
  EXPECT_EQ(e->protocol_version, item(first, 14));
  EXPECT_EQ(e->token_id + LOGIN_BUILD_TIME + 77 + 3, item(first, 30));
  EXPECT_TRUE(has(first, 19));
  EXPECT_FALSE(has(first, 11));
  EXPECT_FALSE(has(first, 24));
  EXPECT_EQ(1, ts_items_count(first.items, 10));

  // The answer: the second block alone, with the platform again and no
  // redirect flag.
  const TsLogin& answer = logins[1];
  EXPECT_EQ("ok", answer.verdict);
  EXPECT_EQ(1, answer.attempt);
  EXPECT_FALSE(has(answer, 3));
  ASSERT_TRUE(has(answer, 11));
  EXPECT_EQ(32u, ts_items_find(answer.items, 11)->value.size());
  EXPECT_TRUE(has(answer, 24));
  EXPECT_EQ(3u, item(answer, 8));
  EXPECT_EQ(e->installation_id, item(answer, 4));
  uint64_t flags_b = item(answer, 10);
  EXPECT_EQ(0x50000u, flags_b & 0x50000u);
  EXPECT_EQ(0u, flags_b & 0x100u);
  EXPECT_EQ(0x800u, flags_b & 0x800u);  // first login to this address

  // The configuration came with the response.
  EXPECT_STREQ("alice", e->get_address());
  EXPECT_EQ(1u, e->get_system_uid());
  EXPECT_GE(e->response_timeout_base_us, 10000000u);
  EXPECT_LE(e->response_timeout_base_us, 30000000u);
  EXPECT_EQ(1, e->login.address_logins);
  EXPECT_GT(e->servers.held_cookie_len, 0);
  EXPECT_EQ(e->token_id, e->session->login_token_id);
  EXPECT_EQ(0, SSL_session_reused(static_cast<OpenSsl*>(e->tls)->ssl));

  // Again: the cached login cookie signs the first request, which then
  // carries both blocks and logs in without a challenge, over a resumed TLS
  // session.
  close_connection(e);
  test_service_clear(&service_);
  ASSERT_EQ(0, start_login(e));
  logins = test_service_logins(&service_);
  ASSERT_EQ(1u, logins.size());
  EXPECT_EQ("ok", logins[0].verdict);
  EXPECT_EQ(0, logins[0].attempt);
  EXPECT_TRUE(has(logins[0], 3));
  EXPECT_TRUE(has(logins[0], 11));
  EXPECT_EQ(2, ts_items_count(logins[0].items, 10));
  EXPECT_EQ(1, SSL_session_reused(static_cast<OpenSsl*>(e->tls)->ssl));
  EXPECT_EQ(2, e->login.address_logins);
}

TEST_F(LoginFixture, RedirectWithBodyIsFollowed) {
  CAPI* e = engine();
  TsRedirect r = to_loopback(12, service_.port);
  r.wait_s = 1;
  r.echo_value = 99;
  r.login_cookie = {1, 2, 0, 4};
  std::vector<uint8_t> body;
  ts_redirect_body(&r, &body);
  test_service_script_login(&service_, redirect(body));

  LogCapture log;
  uint64_t took = 0;
  ASSERT_EQ(0, login_on_clock(e, &took));
  EXPECT_EQ(1000000u, took);  // the redirect's wait
  std::vector<TsLogin> logins = test_service_logins(&service_);
  ASSERT_EQ(3u, logins.size());
  EXPECT_EQ(TS_STATUS_REDIRECT, logins[0].reply);
  // The cookie the redirect named signs the next first request: both blocks,
  // and the redirect flag. The service does not know that cookie and asks.
  EXPECT_TRUE(has(logins[1], 11));
  uint64_t flags_b = 0;
  ASSERT_EQ(0, ts_items_uint(logins[1].items, 10, &flags_b, 1));  // the second block's
  EXPECT_EQ(0x100u, flags_b & 0x100u);
  EXPECT_EQ(0u, logins[1].verdict.find("challenge")) << logins[1].verdict;
  EXPECT_EQ("ok", logins[2].verdict);
  uint64_t answer_flags = item(logins[2], 10);
  EXPECT_EQ(0u, answer_flags & 0x100u);

  const ServerState& s = e->servers;
  ASSERT_NE(nullptr, s.redirect.host);
  EXPECT_STREQ("127.0.0.1", s.redirect.host);
  EXPECT_EQ(12, s.redirect.mode);
  EXPECT_EQ(1, s.redirect.port_count);
  EXPECT_EQ(99u, s.redirect.echo_value);
  EXPECT_EQ(e->token_id, s.redirect_tid);
  EXPECT_EQ(engine_clock_s() - 1 + 600, s.redirect_expiry_s);  // set before the wait
  EXPECT_EQ(body.size(), s.redirect_body_len);
  EXPECT_EQ(1u, e->login.redirect_wait_s);
  EXPECT_EQ(1, onprem_active(e));
  EXPECT_EQ(1, e->servers.cloud_host);
  EXPECT_FALSE(log.contains("too many redirection"));
}

// The server reached through a redirect sends the client back with a login
// cookie and no host: the cookie is filed under the host that answered (the
// record's own text, which applying the redirect frees) and signs the next
// first request to it.
TEST_F(LoginFixture, CookieOfARedirectWithoutHostIsForTheHostThatAnswered) {
  CAPI* e = engine();
  TsRedirect away = to_loopback(12, service_.port);
  std::vector<uint8_t> body;
  ts_redirect_body(&away, &body);
  test_service_script_login(&service_, redirect(body));
  ASSERT_EQ(0, login_on_clock(e));
  close_connection(e);
  ASSERT_EQ(1, onprem_active(e));

  // Second login, to the host the record names: it sends the client back.
  test_service_clear(&service_);
  TsRedirect back;
  back.validity_s = 600;
  back.login_cookie = {9, 8, 7, 6};
  std::vector<uint8_t> back_body;
  ts_redirect_body(&back, &back_body);
  test_service_script_login(&service_, redirect(back_body));
  ASSERT_EQ(0, login_on_clock(e));
  std::vector<TsLogin> logins = test_service_logins(&service_);
  ASSERT_LE(3u, logins.size());
  EXPECT_EQ(TS_STATUS_REDIRECT, logins[0].reply);
  EXPECT_EQ(0, onprem_active(e));
  const TsItem* digest = ts_items_find(logins[1].items, 11);
  ASSERT_NE(nullptr, digest);
  uint8_t want[LOGIN_DIGEST_SIZE];
  login_digest(e, e->uid, (uint32_t)item(logins[1], 24), e->cookie.data, e->cookie.len, back.login_cookie.data(),
               (uint32_t)back.login_cookie.size(), e->app_id, want);
  EXPECT_EQ(std::vector<uint8_t>(want, want + LOGIN_DIGEST_SIZE), digest->value);
}

TEST_F(LoginFixture, RedirectWithoutBodyWaitsItsArgument) {
  CAPI* e = engine();
  test_service_script_login(&service_, redirect({}, 90));
  uint64_t took = 0;
  ASSERT_EQ(0, login_on_clock(e, &took));
  EXPECT_EQ(90000000u, took);  // 90 s of the engine clock, and no more
  EXPECT_EQ(nullptr, e->servers.redirect.host);
  EXPECT_EQ(0u, e->servers.redirect_body_len);

  // A wait above 7200 s counts as none; the status handler still holds
  // sending back for the argument, so the next attempt waits for that hold.
  close_connection(e);
  test_service_script_login(&service_, redirect({}, 7201));
  int64_t r = login_on_clock(e, &took);
  EXPECT_EQ(0u, e->login.redirect_wait_s);
  EXPECT_EQ(0u, took);
  EXPECT_EQ(3600000000, r);  // the hold left, capped at an hour
}

// The one check of the redirect wait on the system clock: it is really
// waited. The upper bound only catches a wait that never ends.
TEST_F(LoginFixture, RedirectWaitRunsOnTheSystemClock) {
  engine_clock_system();
  CAPI* e = engine();
  test_service_script_login(&service_, redirect({}, 1));
  uint64_t began = now_us();
  ASSERT_EQ(0, start_login(e));
  uint64_t took = now_us() - began;
  EXPECT_GE(took, 1000000u);
  EXPECT_LT(took, 30000000u);
}

TEST_F(LoginFixture, SixRedirectsEndWithARetry) {
  CAPI* e = engine();
  for (int i = 0; i < 7; i++) test_service_script_login(&service_, redirect({}, 0));
  LogCapture log;
  uint64_t took = 0;
  int64_t r = login_on_clock(e, &took);
  EXPECT_GE(took, 10000000u);  // the fifth redirect's pause: 10 s and a random part
  EXPECT_GE(r, 10000000);
  EXPECT_LT(r, 60000000);
  EXPECT_EQ(6u, test_service_logins(&service_).size());
  EXPECT_EQ(1u, log.count("*** BUG *** too many redirection - MUST not happen\n"));
  EXPECT_EQ(0, e->get_logged_in());
}

TEST_F(LoginFixture, ResultsToStatusTable) {
  struct Case {
    const char* what;
    std::vector<TsLoginAction> script;
    int64_t low, high;  // the result of start_login lies in [low, high]
    int status;         // connection status after it (-1: not checked)
    const char* log;
    bool held;  // sending held back for the time returned
  };
  TsLoginAction silence, close, cut, plain, again;
  silence.kind = TS_LOGIN_SILENCE;
  close.kind = TS_LOGIN_CLOSE;
  cut.kind = TS_LOGIN_CLOSE_MID_FRAME;
  cut.cut = 5;
  again.kind = TS_LOGIN_CHALLENGE_STEP;
  const int64_t s = 1000000;
  Case cases[] = {
      {"on-premise server not running",
       {result(137)},
       s,
       s,
       9,
       "kestro - onpremise server is not running: attempts 1\n",
       false},
      {"come back later, 7 s", {result(129, 7)}, 7 * s, 7 * s, -1, nullptr, true},
      {"come back later, no time: 30..179 s", {result(129, 0)}, 30 * s, 179 * s, -1, nullptr, true},
      {"held back, 5 s", {result(134, 5)}, 5 * s, 5 * s, -1, nullptr, true},
      {"refused for good", {result(139)}, -3, -3, -1, nullptr, false},
      {"denied", {result(147)}, -3, -3, -1, nullptr, false},
      {"rate limited, no hold", {result(140)}, 10 * s, 60 * s, -1, nullptr, false},
      {"rate limited with a hold", {result(140, 2)}, 2 * s, 2 * s, -1, nullptr, true},
      {"a second challenge", {plain, again}, 10 * s, 60 * s, -1, nullptr, false},
      {"connection closed", {close}, s, s, -1, nullptr, false},
      {"closed inside the answer", {cut}, s, s, -1, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CAPI* e = engine();
    test_service_clear(&service_);
    for (const TsLoginAction& a : c.script) test_service_script_login(&service_, a);
    LogCapture log;
    // Nothing here waits on the engine clock: it stands still throughout.
    uint64_t began = engine_clock_us();
    int64_t r = start_login(e);
    EXPECT_EQ(began, engine_clock_us());
    EXPECT_GE(r, c.low);
    EXPECT_LE(r, c.high);
    // A hold lasts its seconds of the engine clock to the microsecond.
    uint64_t left = 0;
    EXPECT_EQ(c.held ? 1 : 0, is_held(e, &left));
    if (c.held && r > 0) {
      EXPECT_EQ((uint64_t)r, left);
      engine_clock_advance((uint64_t)r - 1001);
      EXPECT_EQ(1, is_held(e, nullptr));
      engine_clock_advance(1);
      EXPECT_EQ(0, is_held(e, nullptr));
    }
    EXPECT_EQ(0, e->get_logged_in());
    EXPECT_EQ(-1, e->server_fd);
    if (c.status >= 0) {
      EXPECT_EQ(c.status, e->get_connection_status());
    }
    if (c.log) {
      EXPECT_EQ(1u, log.count(c.log));
    }
  }
}

// A silent server: the answer is awaited for the response time-out of the
// engine clock, which the test moves a second at a time.
TEST_F(LoginFixture, SilentServerFailsAfterTheResponseTimeout) {
  CAPI* e = engine();
  e->response_timeout_base_us = 20000000;
  TsLoginAction silence;
  silence.kind = TS_LOGIN_SILENCE;
  test_service_script_login(&service_, silence);
  std::atomic<bool> done{false};
  int64_t r = 0;
  uint64_t began = engine_clock_us();
  std::thread login([&] {
    r = start_login(e);
    done = true;
  });
  ASSERT_TRUE(test_service_wait(
      &service_, [](const TsState& st) { return !st.logins.empty(); }, 20000));
  uint64_t moved = 0;
  while (!wait_for([&] { return done.load(); }, 50) && moved < 60000000) {
    engine_clock_advance(1000000);
    moved += 1000000;
  }
  login.join();
  EXPECT_EQ(1000000, r);
  // Not before the time-out. (How far past it the clock went depends on
  // how soon the engine looked: a TLS record without data holds its read
  // for a part time-out of real time.)
  EXPECT_GE(engine_clock_us() - began, 20000000u);
}

// The one check of the response time-out on the system clock. The upper
// bound only catches a wait that never ends.
TEST_F(LoginFixture, SilentServerFailsOnTheSystemClock) {
  engine_clock_system();
  CAPI* e = engine();
  e->response_timeout_base_us = 2000000;
  TsLoginAction silence;
  silence.kind = TS_LOGIN_SILENCE;
  test_service_script_login(&service_, silence);
  uint64_t began = now_us();
  EXPECT_EQ(1000000, start_login(e));
  uint64_t took = now_us() - began;
  EXPECT_GE(took, 2000000u);
  EXPECT_LT(took, 30000000u);
}

TEST_F(LoginFixture, StopEndsARedirectWait) {
  CAPI* e = engine();
  test_service_script_login(&service_, redirect({}, 7000));
  uint64_t stopped = 0;
  std::thread stopper([e, &stopped] {
    // Inside the redirect's wait of 7000 s once it is announced.
    wait_for([] { return engine_clock_next_wait() != 0; }, 20000);
    stopped = now_us();
    e->stop_reason.store(1);
  });
  int64_t r = start_login(e);
  stopper.join();
  EXPECT_LT(now_us() - stopped, 20000000u);  // far below the wait it ends
  EXPECT_GE(r, 10000000);                    // no attempt after the stop: an unlisted refusal
  EXPECT_EQ(1u, test_service_logins(&service_).size());
}

TEST_F(LoginFixture, ConnectionFailuresRetryDelays) {
  CAPI* e = engine();
  // A refused port: 10..60 s.
  test_service_stop(&service_);
  int64_t r = start_login(e);
  EXPECT_EQ(ECONNREFUSED, e->worker.last_error);
  EXPECT_GE(r, 10000000);
  EXPECT_LT(r, 60000000);
  start_service(TestServiceConfig());
}

TEST(LoginDigest, FivePiecesInOrder) {
  CAPI* e = make_engine();
  uint8_t cookie[3] = {1, 2, 3}, server[2] = {9, 8}, out[32], want[32];
  login_digest(e, 0x01020304, 0x0A0B0C0D, cookie, 3, server, 2, "app", out);
  const uint8_t flat[] = {4, 3, 2, 1, 0x0D, 0x0C, 0x0B, 0x0A, 1, 2, 3, 9, 8, 'a', 'p', 'p'};
  EVP_Digest(flat, sizeof flat, want, nullptr, EVP_sha256(), nullptr);
  EXPECT_EQ(0, memcmp(want, out, 32));
  // Without challenge bytes and application id those pieces are skipped.
  login_digest(e, 0x01020304, 0x0A0B0C0D, cookie, 3, nullptr, 0, nullptr, out);
  EVP_Digest(flat, 11, want, nullptr, EVP_sha256(), nullptr);
  EXPECT_EQ(0, memcmp(want, out, 32));
}

TEST_F(LoginFixture, ConfigurationAndLoginValuesAreTakenOver) {
  test_service_stop(&service_);
  TestServiceConfig config;
  config.keepalive_s = 0;
  config.batch_max = 5;
  config.send_delay_units = 3;
  config.server_flags = 1u << 16;
  config.linked_uid = 4242;
  config.linked_address = "alice-linked";
  config.server_time_offset_us = 60000000;
  config.notice = 12;
  config.login_response_id = 31337;
  ts_items_add_text(&config.feature_items, 8, "Demo", 1);
  ts_items_add_uint(&config.feature_items, 17, 600);
  start_service(config);
  CAPI* e = engine();
  ASSERT_EQ(0, start_login(e));
  EXPECT_EQ(7200, e->config.session.keepalive_s);
  EXPECT_EQ(5, e->config.session.batch_max);
  EXPECT_EQ(60000u, e->config.session.send_delay_us);
  EXPECT_STREQ("Demo", e->get_app_name());
  EXPECT_EQ(600u, e->calls.max_duration_s);
  EXPECT_EQ(1, e->get_server_flag_16());
  EXPECT_EQ(1, e->login.sfu_mode);
  EXPECT_EQ(12u, e->login.notice);
  EXPECT_EQ(31337u, e->get_login_response_id());
  // Without bit 14 the linked account is forgotten at the end.
  EXPECT_EQ(0u, e->linked_uid);
  EXPECT_EQ(nullptr, e->linked_address);
  // A server clock a minute away is kept with its local reading.
  EXPECT_NE(0u, e->session->server_time_local_us);
  EXPECT_NE(0u, e->session->login_response_s);
  EXPECT_GT(e->login.ttl_end_s, (uint32_t)engine_clock_s());

  // With bit 14 the linked account stays; a clock within 5 s is not used.
  close_connection(e);
  test_service_configure(&service_, [](TestServiceConfig* c) {
    c->server_flags = 1u << 14;
    c->server_time_offset_us = 0;
  });
  ASSERT_EQ(0, start_login(e));
  EXPECT_EQ(4242u, e->linked_uid);
  ASSERT_NE(nullptr, e->linked_address);
  EXPECT_STREQ("alice-linked", e->linked_address);
  EXPECT_EQ(0u, e->session->server_time_local_us);
}

// Starts the engine from the linked-account report of a login response, as
// an application may: start copies the service's start texts, views into
// the session block, before anything else.
class StartingListener : public QuietListener {
 public:
  int32_t on_uid_mapping(uint32_t, const char*, PeerEntry*) override {
    if (engine) started = engine->start();
    return 0;
  }
  CAPI* engine = nullptr;
  int started = 1;
};

// A second login whose session block outgrows the buffer of the first, and
// whose linked address comes after it: the listener called for that address
// reads the views of the new block, not of the released one.
TEST_F(LoginFixture, ListenerDuringALoginReadsTheNewSessionBlock) {
  TsItems first;
  ts_items_add_text(&first, 36, "first start text", 0);
  test_service_configure(&service_, [&](TestServiceConfig* c) { c->session_extra = first; });
  CAPI* e = engine();
  ASSERT_EQ(0, start_login(e));
  close_connection(e);

  TsItems second;
  ts_items_add_text(&second, 36, "second start text", 0);
  const std::string filler(2048, 'x');
  ts_items_add_bytes(&second, 35, filler.data(), filler.size());
  TsItems linked;
  ts_items_add_text(&linked, 41, "alice-linked", 0);
  test_service_configure(&service_, [&](TestServiceConfig* c) {
    c->session_extra = second;
    c->response_extra = linked;
  });
  StartingListener listener;
  listener.engine = e;
  ASSERT_EQ(0, e->add_listener(0, &listener, 1));
  // An application id without a dot: start logs its texts, then refuses
  // (the login itself is accepted without checking the digest).
  e->app_id = "kestro-test";
  TsLoginAction accept;
  accept.kind = TS_LOGIN_ACCEPT;
  test_service_script_login(&service_, accept);
  LogCapture log;
  ASSERT_EQ(0, start_login(e));
  EXPECT_EQ(-1, listener.started);
  EXPECT_EQ(1u, log.count("second start text\n"));
  EXPECT_FALSE(log.contains("first start text"));
  e->add_listener(0, nullptr, 0);
}

TEST_F(LoginFixture, OnPremiseRedirectCarriesItsCookieAndEcho) {
  test_service_configure(&service_, [](TestServiceConfig* c) { c->challenge_flags = 1; });
  CAPI* e = engine();
  TsRedirect r = to_loopback(10, service_.port);
  r.onprem_cookie = {7, 7, 7};
  r.echo_value = 55;
  std::vector<uint8_t> body;
  ts_redirect_body(&r, &body);
  test_service_script_login(&service_, redirect(body));
  ASSERT_EQ(0, login_on_clock(e));
  EXPECT_EQ(0, e->servers.cloud_host);
  EXPECT_EQ(1, onprem_strict(e));
  std::vector<TsLogin> logins = test_service_logins(&service_);
  ASSERT_EQ(3u, logins.size());
  EXPECT_EQ(0x1000u, item(logins[1], 10) & 0x1000u);  // flags A: on-premise host
  EXPECT_EQ(55u, item(logins[1], 60));
  const TsItem* cookie = ts_items_find(logins[2].items, 16);
  ASSERT_NE(nullptr, cookie);
  EXPECT_EQ((std::vector<uint8_t>{7, 7, 7}), cookie->value);

  // The on-premise server redirects again soon after the first redirect: the
  // rest of 5 minutes is waited.
  close_connection(e);
  test_service_clear(&service_);
  test_service_script_login(&service_, redirect(body));
  // As for an engine made after the first redirect: which rule applies must
  // not depend on whether the first login crossed a second boundary.
  e->created_s = engine_clock_mono_s() + 2;
  LogCapture log;
  uint64_t took = 0;
  ASSERT_EQ(0, login_on_clock(e, &took));
  EXPECT_GE(took, 280000000u);
  EXPECT_LE(took, 300000000u);
  // Once more from the redirected server (a redirect after this engine was
  // made): a misbehaving server, the rest of 15 minutes.
  close_connection(e);
  e->servers.redirect_time_s = (uint32_t)engine_clock_s() - 1;
  e->created_s = engine_clock_mono_s() - 10;
  test_service_script_login(&service_, redirect(body));
  ASSERT_EQ(0, login_on_clock(e, &took));
  EXPECT_EQ(1u, log.count("Onpremise server maybe misbehaving or user deleted too quickly..sleeping\n"));
  EXPECT_GE(took, 880000000u);
  EXPECT_LE(took, 900000000u);
}

TEST_F(LoginFixture, FailingOnPremiseRecordFallsBackToTheBuiltInHost) {
  CAPI* e = engine();
  TsRedirect r = to_loopback(10, refused_loopback_port());
  r.per_failure_s = 100;
  r.max_failures = 2;
  std::vector<uint8_t> body;
  ts_redirect_body(&r, &body);
  ASSERT_EQ(0, apply_redirect(e, body.data(), (uint32_t)body.size(), 1));
  uint32_t expiry = e->servers.redirect_expiry_s;

  // First failure: the record still applies; status 9 for mode 10.
  EXPECT_EQ(155, connect_and_login(e, 0));
  EXPECT_EQ(CONN_ONPREM_DOWN, e->get_connection_status());
  EXPECT_EQ(1u, e->servers.redirect_failures);
  EXPECT_EQ(expiry - 100, e->servers.redirect_expiry_s);
  // Second failure reaches the limit: the built-in host is tried at once.
  EXPECT_EQ(0, connect_and_login(e, 0));
  EXPECT_EQ(1, e->servers.cloud_host);
  EXPECT_EQ(1, e->get_logged_in());
  // A successful connection clears the record's failure count.
  EXPECT_EQ(0u, e->servers.redirect_failures);
}

TEST_F(LoginFixture, UnusableRedirectHostIsRefused) {
  CAPI* e = engine();
  TsRedirect r;
  r.validity_s = 600;
  r.host = "evil host/with spaces";
  std::vector<uint8_t> body;
  ts_redirect_body(&r, &body);
  LogCapture log;
  EXPECT_EQ(-1, apply_redirect(e, body.data(), (uint32_t)body.size(), 1));
  EXPECT_EQ(nullptr, e->servers.redirect.host);
  EXPECT_EQ(0, onprem_active(e));
}

TEST_F(LoginFixture, RepeatedOnPremiseCookieReplacesTheFirst) {
  // A server may repeat the cookie item; the first copy is released (the
  // leak checker sees a lost one) and the last one is the record's.
  CAPI* e = engine();
  TsRedirect r;
  r.validity_s = 600;
  r.host = "127.0.0.1";
  r.mode = 10;
  r.onprem_cookie = {1, 1, 1, 1};
  std::vector<uint8_t> body;
  ts_redirect_body(&r, &body);
  TsItems again;
  ts_items_add_bytes(&again, 4, "\x02\x02", 2);
  ts_items_encode(again, &body);
  ASSERT_EQ(0, apply_redirect(e, body.data(), (uint32_t)body.size(), 1));
  ASSERT_EQ(2u, e->servers.redirect.onprem_cookie_len);
  EXPECT_EQ(0, memcmp("\x02\x02", e->servers.redirect.onprem_cookie, 2));
}

// A token refused for the platform (a newer one of the same user) leaves
// the working one whole: the next login still names the token the service
// knows and signs with its cookie, instead of being refused for good.
TEST_F(LoginFixture, RefusedTokenLeavesTheWorkingOneToLogIn) {
  CAPI* e = engine();
  ASSERT_EQ(0, start_login(e));
  close_connection(e);
  const uint64_t working = e->token_id;

  TestTokenSpec spec = {};
  spec.aid = 77;
  spec.uid = 1001;
  spec.tid = working + 1;
  spec.flags = 0x100;  // made for another platform
  spec.app_id = app_id_.c_str();
  TestToken other;
  ASSERT_EQ(0, test_token_mint(&spec, &other));
  EXPECT_EQ(-1, e->set_credentials(other.text));
  e->stop_reason.store(0);

  test_service_clear(&service_);
  ASSERT_EQ(0, start_login(e));
  std::vector<TsLogin> logins = test_service_logins(&service_);
  ASSERT_FALSE(logins.empty());
  EXPECT_EQ(working, item(logins[0], 3));
  EXPECT_EQ("ok", logins[0].verdict);
  EXPECT_EQ(0, e->service_refused.load());
}

TEST_F(LoginFixture, AnotherAccountStartsFromTheDefaultConfiguration) {
  test_service_stop(&service_);
  TestServiceConfig config;
  ts_items_add_uint(&config.feature_items, 3, 9);
  ts_items_add_uint(&config.feature_items, 4, 1234);
  ts_items_add_uint(&config.feature_items, 17, 600);
  start_service(config);
  TestToken bob;
  ASSERT_EQ(0, test_service_add_user(&service_, 1002, "bob", &bob));
  CAPI* e = engine();
  ASSERT_EQ(0, start_login(e));
  EXPECT_EQ(600u, e->calls.max_duration_s);
  close_connection(e);

  // Bob's service sends no feature block: alice's values must not go back
  // in his login (items 6 and 9), nor her call limit apply to him.
  test_service_configure(&service_, [](TestServiceConfig* c) { c->feature_items.clear(); });
  test_service_clear(&service_);
  ASSERT_EQ(0, e->set_credentials(bob.text));
  e->stop_reason.store(0);
  EXPECT_EQ(0u, e->calls.max_duration_s);
  ASSERT_EQ(0, start_login(e));
  EXPECT_EQ(1002u, e->uid);
  std::vector<TsLogin> logins = test_service_logins(&service_);
  ASSERT_FALSE(logins.empty());
  for (const TsLogin& l : logins) {
    EXPECT_FALSE(has(l, 6));
    EXPECT_FALSE(has(l, 9));
  }
  EXPECT_EQ(0u, e->calls.max_duration_s);
  EXPECT_EQ(0u, e->config.feature.value_4);
}
