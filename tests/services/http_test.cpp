// The simple HTTP/1.0 request against servers on 127.0.0.1, and URL parts.
#include "services/http.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/ssl.h"
#include "runtime/thread.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"

namespace {

std::atomic<int> g_failing_contexts{0};  // SSL_CTX_new calls still to fail

}  // namespace

// OpenSSL's SSL_CTX_new, failing while g_failing_contexts counts down: no
// TLS context can be made then.
extern "C" SSL_CTX* SSL_CTX_new(const SSL_METHOD* method) {
  typedef SSL_CTX* (*Real)(const SSL_METHOD*);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "SSL_CTX_new"));
  int left = g_failing_contexts.load();
  while (left > 0 && !g_failing_contexts.compare_exchange_weak(left, left - 1)) {
  }
  if (left > 0 || !real) return nullptr;
  return real(method);
}

namespace {

TEST(HttpParseUrl, Parts) {
  char host[64];
  uint16_t port = 0;
  const char* path = nullptr;
  int tls = -1;
  ASSERT_EQ(0, httprequest_parse_url("http://Router.lan:8080/a/b?c", host, sizeof host, &port, &path, &tls));
  EXPECT_STREQ("Router.lan", host);
  EXPECT_EQ(8080, port);
  EXPECT_STREQ("a/b?c", path);
  EXPECT_EQ(0, tls);
  ASSERT_EQ(0, httprequest_parse_url("  HTTPS://h.example//x", host, sizeof host, &port, &path, &tls));
  EXPECT_STREQ("h.example", host);
  EXPECT_EQ(443, port);
  EXPECT_STREQ("x", path);
  EXPECT_EQ(1, tls);
  ASSERT_EQ(0, httprequest_parse_url("http://10.0.0.1", host, sizeof host, &port, &path, &tls));
  EXPECT_EQ(80, port);
  EXPECT_STREQ("", path);

  for (const char* bad :
       {"ftp://h/x", "http://", "http:///x", "http://h:0/", "http://h:70000/", "http://h:x/", "h/x", ""}) {
    EXPECT_EQ(-1, httprequest_parse_url(bad, host, sizeof host, &port, &path, &tls)) << bad;
  }
  std::string long_host = "http://" + std::string(100, 'a') + "/";
  EXPECT_EQ(-1, httprequest_parse_url(long_host.c_str(), host, sizeof host, &port, &path, &tls));
}

// One loopback server (plain or TLS) whose every answer is the given reply;
// it records the requests.
struct Served {
  HttpTestServer server;
  bool started = false;

  explicit Served(const HtsReply& reply, HtsTls tls = HTS_PLAIN) {
    HttpTestServerConfig config;
    config.tls = tls;
    started = http_test_server_start(&server, &config) == 0;
    HtsReply r = reply;
    r.repeat = 1;
    http_test_server_set_default(&server, r);
    if (started && tls != HTS_PLAIN) ssl_set_ca_location(server.ca_path, nullptr);
  }
  ~Served() {
    http_test_server_release(&server);
    if (started) http_test_server_stop(&server);
  }

  std::string url(const std::string& path) const { return http_test_server_url(&server, path); }
  std::string first_request() {
    std::vector<HtsRequest> seen = http_test_server_requests(&server);
    return seen.empty() ? std::string() : seen[0].raw;
  }
};

// The raw reply, then the server closes.
HtsReply closing(const std::string& bytes) { return hts_raw(bytes, 1); }

// The raw reply cut after at bytes, then the server stops as told.
HtsReply cut(const std::string& bytes, int64_t at, HtsStop stop) {
  HtsReply r = hts_raw(bytes, 1);
  r.stop = stop;
  r.stop_at = at;
  r.stop_in_head = 1;
  return r;
}

uint64_t elapsed_ms(uint64_t start_us) { return (now_us() - start_us) / 1000; }

TEST(HttpRequest, GetAsksForTheRootWithTheHostSuffix) {
  for (HtsTls tls : {HTS_PLAIN, HTS_TLS}) {
    Served s(closing("HTTP/1.0 200 OK\r\n\r\nall of it"), tls);
    ASSERT_TRUE(s.started);
    char buf[256];
    // The time-out only ends a request that would hang (a busy machine is slow).
    std::string url = s.url("");
    int n = httprequest(url.c_str(), ":1900", nullptr, 0, buf, sizeof buf, 30000);
    ASSERT_EQ(9, n) << tls;
    EXPECT_STREQ("all of it", buf);
    EXPECT_EQ("GET / HTTP/1.0\r\nHost: 127.0.0.1:1900\r\n\r\n", s.first_request());
  }
}

TEST(HttpRequest, GetReturnsTheAnnouncedBodyAtOnceOnAKeptConnection) {
  for (HtsTls tls : {HTS_PLAIN, HTS_TLS}) {
    // The server keeps the connection open after the answer.
    Served s(hts_raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nServer: t\r\n\r\n0123456789trailing", 0), tls);
    ASSERT_TRUE(s.started);
    char buf[16384];
    uint64_t start = now_us();
    int n = httprequest(s.url("/desc.xml").c_str(), nullptr, nullptr, 0, buf, sizeof buf, 60000);
    // Waiting for the close would take the whole minute.
    EXPECT_LT(elapsed_ms(start), 20000u);
    ASSERT_EQ(10, n) << tls;
    EXPECT_STREQ("0123456789", buf);
    EXPECT_EQ("GET /desc.xml HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", s.first_request());
  }
}

TEST(HttpRequest, PostsAFormWithTheBodyInTheReplyBuffer) {
  for (HtsTls tls : {HTS_PLAIN, HTS_TLS}) {
    Served s(closing("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), tls);
    ASSERT_TRUE(s.started);
    char buf[1024];
    strcpy(buf, "a=1&b=two");
    int n = httprequest(s.url("/ctl").c_str(), nullptr, buf, 0, buf, sizeof buf, 30000);
    ASSERT_EQ(2, n) << tls;
    EXPECT_STREQ("ok", buf);
    EXPECT_EQ("POST /ctl HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
              "Content-Length: 9\r\nConnection: Close\r\n\r\na=1&b=two",
              s.first_request());
  }
}

TEST(HttpRequest, FailedStatusesAndCutAnswers) {
  const std::string ok_head = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n";
  struct Case {
    const char* name;
    HtsReply reply;
    int result;
  } cases[] = {
      {"404", closing("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"), -2},
      {"status 2000", closing("HTTP/1.1 2000 OK\r\n\r\nx"), -2},
      {"not HTTP", closing("ICY 200 OK\r\n\r\nx"), -2},
      {"closed without a byte", closing(""), -2},
      // The bytes of a head are never handed back as a body.
      {"200 head cut", cut(ok_head + "body", 20, HTS_STOP_CLOSE), -2},
      {"200 head reset", cut(ok_head + "body", 30, HTS_STOP_RESET), -2},
      {"status line cut", cut(ok_head, 6, HTS_STOP_CLOSE), -2},
      {"lower-case version", closing("http/1.0 200 OK\r\n\r\nyes"), 3},
      {"body shorter at the close", cut(ok_head + "body", (int64_t)ok_head.size() + 2, HTS_STOP_CLOSE), 2},
  };
  for (const Case& c : cases) {
    Served s(c.reply);
    ASSERT_TRUE(s.started);
    char buf[256];
    EXPECT_EQ(c.result, httprequest(s.url("/x").c_str(), nullptr, nullptr, 0, buf, sizeof buf, 30000)) << c.name;
  }
}

TEST(HttpRequest, TimeOuts) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  // The server's first bytes must be in before it ends: on a loaded machine
  // under the sanitizers its thread can take longer than a few hundred ms to
  // accept, read and write, and a case would then read as "silent".
  const int kTimeoutMs = 5000;
  struct Case {
    const char* name;
    HtsReply reply;
    int result;
  } cases[] = {
      // Accepts and reads, never answers: the one read waits the whole time.
      {"silent", cut(head, 0, HTS_STOP_STALL), 0},
      {"head still arriving", cut(head, 20, HTS_STOP_STALL), -8},
      {"body still arriving", cut(head + std::string(100, 'b'), (int64_t)head.size() + 10, HTS_STOP_STALL), -8},
      // Without a length the answer ends when nothing more comes in time.
      {"no length", cut("HTTP/1.0 200 OK\r\n\r\nsome" + std::string(100, 'b'), 23, HTS_STOP_STALL), 4},
  };
  for (const Case& c : cases) {
    Served s(c.reply);
    ASSERT_TRUE(s.started);
    char buf[512];
    uint64_t start = now_us();
    EXPECT_EQ(c.result, httprequest(s.url("/slow").c_str(), nullptr, nullptr, 0, buf, sizeof buf, kTimeoutMs))
        << c.name;
    uint64_t took = elapsed_ms(start);
    EXPECT_GE(took + 1, (uint64_t)kTimeoutMs) << c.name;
    // A read that ignored the deadline would wait for the server's release.
    EXPECT_LT(took, 20000u) << c.name;
  }
}

TEST(HttpRequest, TimeOutZeroSendsAndReadsNothing) {
  for (HtsTls tls : {HTS_PLAIN, HTS_TLS}) {
    Served s(closing("HTTP/1.1 404 Not Found\r\n\r\n"), tls);
    ASSERT_TRUE(s.started);
    char buf[256];
    EXPECT_EQ(0, httprequest(s.url("/fire").c_str(), nullptr, nullptr, 0, buf, sizeof buf, 0)) << tls;
    ASSERT_TRUE(http_test_server_wait_requests(&s.server, 1, 10000));
    EXPECT_EQ("GET /fire HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", s.first_request());
  }
}

TEST(HttpRequest, AnAnswerThatFillsTheBuffer) {
  const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
  struct Case {
    const char* name;
    std::string reply;
    int size;
    int result;
  } cases[] = {
      // What fits: the buffer less its NUL less the head.
      {"body without length", head + std::string(200, 'b'), 64, 64 - 1 - (int)head.size()},
      {"body exactly fits", head + std::string(44, 'b'), 64, 44},
      {"head longer than the buffer", "HTTP/1.0 200 OK\r\nServer: " + std::string(100, 's') + "\r\n\r\nb", 64, -2},
  };
  for (const Case& c : cases) {
    Served s(closing(c.reply));
    ASSERT_TRUE(s.started);
    std::vector<char> buf((size_t)c.size + 8, 'Z');
    int n = httprequest(s.url("/big").c_str(), nullptr, nullptr, 0, buf.data(), c.size, 30000);
    ASSERT_EQ(c.result, n) << c.name;
    if (n < 0) continue;
    EXPECT_EQ(std::string((size_t)n, 'b'), std::string(buf.data())) << c.name;
    // Nothing is written past the buffer.
    EXPECT_EQ('Z', buf[(size_t)c.size]) << c.name;
  }
}

TEST(HttpRequest, RefusesTextsThatWouldChangeTheHead) {
  char buf[256];
  EXPECT_EQ(-1, httprequest("http://127.0.0.1:9/a\r\nX-Evil: 1", nullptr, nullptr, 0, buf, sizeof buf, 1000));
  EXPECT_EQ(-1, httprequest("http://127.0.0.1:9/a b", nullptr, nullptr, 0, buf, sizeof buf, 1000));
  EXPECT_EQ(-1, httprequest("http://127.0.0.1:9/a", "\r\nX: y", nullptr, 0, buf, sizeof buf, 1000));
  EXPECT_EQ(-1, httprequest("gopher://127.0.0.1/", nullptr, nullptr, 0, buf, sizeof buf, 1000));
  EXPECT_EQ(-1, httprequest("http://127.0.0.1:9/a", nullptr, nullptr, 0, buf, 1, 1000));
}

TEST(HttpRequest, AHostLongerThanItsFieldIsRefused) {
  char host[256];
  uint16_t port = 0;
  const char* path = nullptr;
  int tls = 0;
  std::string fits = "http://" + std::string(255, 'h') + ":81/p";
  ASSERT_EQ(0, httprequest_parse_url(fits.c_str(), host, sizeof host, &port, &path, &tls));
  EXPECT_EQ(255u, strlen(host));
  std::string too_long = "http://" + std::string(256, 'h') + "/p";
  EXPECT_EQ(-1, httprequest_parse_url(too_long.c_str(), host, sizeof host, &port, &path, &tls));
  char buf[256];
  EXPECT_EQ(-1, httprequest(too_long.c_str(), nullptr, nullptr, 0, buf, sizeof buf, 1000));
}

TEST(HttpRequest, HttpsVerifiesTheServer) {
  // A certificate for another name: the handshake fails, nothing is sent,
  // and the request's one refusal says why.
  HttpTestServerConfig config;
  config.tls = HTS_TLS;
  config.cert_host = "other.example";
  HttpTestServer server;
  ASSERT_EQ(0, http_test_server_start(&server, &config));
  http_test_server_set_default(&server, closing("HTTP/1.0 200 OK\r\n\r\nsecret"));
  ASSERT_EQ(0, ssl_set_ca_location(server.ca_path, nullptr));
  char buf[256];
  LogCapture log;
  EXPECT_EQ(-1, httprequest(http_test_server_url(&server, "/x").c_str(), nullptr, nullptr, 0, buf, sizeof buf, 30000));
  EXPECT_EQ(0u, http_test_server_stats(&server).requests);
  EXPECT_EQ(1u, log.count("TLS handshake with 127.0.0.1: certificate refused: IP address mismatch (Certificate "
                          "verification error: 64); trust store: "));
  http_test_server_stop(&server);
  // A certificate for a name: the request's host name is the one checked
  // (and sent as SNI).
  config.cert_host = "localhost";
  ASSERT_EQ(0, http_test_server_start(&server, &config));
  http_test_server_set_default(&server, closing("HTTP/1.0 200 OK\r\n\r\nnamed"));
  ASSERT_EQ(0, ssl_set_ca_location(server.ca_path, nullptr));
  std::string named = "https://localhost:" + std::to_string(server.port) + "/n";
  EXPECT_EQ(5, httprequest(named.c_str(), nullptr, nullptr, 0, buf, sizeof buf, 30000));
  std::string by_address = "https://127.0.0.1:" + std::to_string(server.port) + "/n";
  EXPECT_EQ(-1, httprequest(by_address.c_str(), nullptr, nullptr, 0, buf, sizeof buf, 30000));
  http_test_server_stop(&server);
  Served untrusted(closing("HTTP/1.0 200 OK\r\n\r\nsecret"), HTS_PLAIN);
  // A plain server never answers the handshake: the time-out ends it.
  std::string url = "https://127.0.0.1:" + std::to_string(untrusted.server.port) + "/x";
  uint64_t start = now_us();
  EXPECT_EQ(-1, httprequest(url.c_str(), nullptr, nullptr, 0, buf, sizeof buf, 1000));
  EXPECT_LT(elapsed_ms(start), 20000u);
}

// The client's TLS context follows the trusted CA location: when making
// the new one failed, the next request tries again rather than the old
// context serving on for good.
TEST(HttpRequest, AContextThatFailedIsMadeAtTheNextRequest) {
  HttpTestServerConfig config;
  config.tls = HTS_TLS;
  HttpTestServer server;
  ASSERT_EQ(0, http_test_server_start(&server, &config));
  HtsReply reply = closing("HTTP/1.0 200 OK\r\n\r\ntrusted");
  reply.repeat = 1;
  http_test_server_set_default(&server, reply);
  const std::string url = http_test_server_url(&server, "/t");
  char buf[256];
  // Trusting nothing of the server's: the handshake fails.
  ASSERT_EQ(0, ssl_set_ca_location("/nonexistent-kestro-ca/ca.pem", nullptr));
  EXPECT_EQ(-1, httprequest(url.c_str(), nullptr, nullptr, 0, buf, sizeof buf, 30000));
  // The server's CA is trusted from now on, but its context cannot be made.
  ASSERT_EQ(0, ssl_set_ca_location(server.ca_path, nullptr));
  g_failing_contexts = 1;
  EXPECT_EQ(-1, httprequest(url.c_str(), nullptr, nullptr, 0, buf, sizeof buf, 30000));
  EXPECT_EQ(0, g_failing_contexts.load()) << "no context was made";
  EXPECT_EQ(7, httprequest(url.c_str(), nullptr, nullptr, 0, buf, sizeof buf, 30000));
  EXPECT_STREQ("trusted", buf);
  http_test_server_stop(&server);
}

// A socket with descriptor 0 is a connection like any other.
TEST(HttpRequest, DescriptorZeroIsAConnection) {
  Served s(closing("HTTP/1.0 200 OK\r\n\r\nzero"));
  ASSERT_TRUE(s.started);
  std::string url = s.url("/z");
  int saved = dup(0);
  ASSERT_GE(saved, 0);
  close(0);
  char buf[256];
  int n = httprequest(url.c_str(), nullptr, nullptr, 0, buf, sizeof buf, 30000);
  dup2(saved, 0);
  close(saved);
  ASSERT_EQ(4, n);
  EXPECT_STREQ("zero", buf);
}

TEST(HttpInit, OnceAndThenAtOnce) {
  EXPECT_EQ(0, http_init());
  EXPECT_EQ(0, http_init());
}

}  // namespace
