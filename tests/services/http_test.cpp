// The simple HTTP/1.0 request against servers on 127.0.0.1, and URL parts.
#include "services/http.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/ssl.h"
#include "support/http_test_server.h"
#include "support/test_certs.h"
#include "support/tls_test_server.h"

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

// A loopback server that answers every request with the raw reply bytes
// and then closes, or stays silent; it records the requests.
struct PlainServer {
  HttpTestServer server;
  std::string reply;
  bool silent = false;  // accept and read, never answer
  std::string request;  // the first request's bytes

  void start() {
    ASSERT_EQ(0, http_test_server_start(&server, nullptr));
    HtsReply r = hts_raw(reply, 1);
    if (silent) {
      r.stop = HTS_STOP_STALL;
      r.stop_in_head = 1;
    }
    r.repeat = 1;
    http_test_server_set_default(&server, r);
  }

  std::string url(const std::string& path) const { return http_test_server_url(&server, "/" + path); }

  void stop() {
    std::vector<HtsRequest> seen = http_test_server_requests(&server);
    if (!seen.empty()) request = seen[0].raw;
    http_test_server_stop(&server);
  }
};

TEST(HttpRequest, GetReturnsTheBody) {
  PlainServer s;
  s.reply = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nServer: t\r\n\r\n<root>x</root>trailing";
  s.start();
  char buf[16384];
  int n = httprequest(s.url("desc.xml").c_str(), nullptr, nullptr, 0, buf, sizeof buf, 5000);
  s.stop();
  ASSERT_EQ(11, n);
  EXPECT_STREQ("<root>x</ro", buf);
  EXPECT_EQ("GET /desc.xml HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", s.request);
}

TEST(HttpRequest, ReadsUntilCloseWithoutLength) {
  PlainServer s;
  s.reply = "HTTP/1.0 200 OK\r\n\r\nall of it";
  s.start();
  char buf[256];
  int n = httprequest(s.url("").c_str(), ":1900", nullptr, 0, buf, sizeof buf, 5000);
  s.stop();
  ASSERT_EQ(9, n);
  EXPECT_STREQ("all of it", buf);
  EXPECT_NE(std::string::npos, s.request.find("Host: 127.0.0.1:1900\r\n"));
}

TEST(HttpRequest, PostsAFormWithTheBodyInTheReplyBuffer) {
  PlainServer s;
  s.reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  s.start();
  char buf[1024];
  strcpy(buf, "a=1&b=two");
  int n = httprequest(s.url("ctl").c_str(), nullptr, buf, 0, buf, sizeof buf, 5000);
  s.stop();
  ASSERT_EQ(2, n);
  EXPECT_STREQ("ok", buf);
  EXPECT_EQ(0u, s.request.find("POST /ctl HTTP/1.0\r\n"));
  EXPECT_NE(std::string::npos, s.request.find("Content-Type: application/x-www-form-urlencoded\r\n"));
  EXPECT_NE(std::string::npos, s.request.find("Content-Length: 9\r\nConnection: Close\r\n\r\na=1&b=two"));
}

TEST(HttpRequest, FailedStatusesAndReplies) {
  struct Case {
    const char* reply;
    int result;
  } cases[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", -2},
      {"HTTP/1.1 2000 OK\r\n\r\nx", -2},
      {"ICY 200 OK\r\n\r\nx", -2},
      {"", -2},
  };
  for (const Case& c : cases) {
    PlainServer s;
    s.reply = c.reply;
    s.start();
    char buf[256];
    EXPECT_EQ(c.result, httprequest(s.url("x").c_str(), nullptr, nullptr, 0, buf, sizeof buf, 5000)) << c.reply;
    s.stop();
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

TEST(HttpRequest, TimeOutBeforeAnyReply) {
  PlainServer s;
  s.silent = true;
  s.start();
  char buf[256];
  EXPECT_EQ(-8, httprequest(s.url("slow").c_str(), nullptr, nullptr, 0, buf, sizeof buf, 300));
  s.stop();
}

void tls_reply(Ssl* conn, int, void*) {
  char buf[2048];
  std::string req;
  while (req.find("\r\n\r\n") == std::string::npos) {
    int n = conn->read(buf, sizeof buf, 2000);
    if (n <= 0) return;
    req.append(buf, (size_t)n);
  }
  static const char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure";
  conn->write(kReply, (int32_t)strlen(kReply));
}

TEST(HttpRequest, HttpsVerifiesTheServer) {
  TestCerts certs;
  ASSERT_EQ(0, test_certs_make(&certs, "127.0.0.1"));
  ASSERT_EQ(0, ssl_set_ca_location(certs.ca_path, nullptr));
  TlsTestServer server;
  ASSERT_EQ(0, tls_test_server_start(&server, &certs, tls_reply, nullptr));
  char buf[512];
  std::string url = "https://127.0.0.1:" + std::to_string(server.port) + "/x";
  // The time-out only ends a request that would hang (a busy machine is slow).
  int n = httprequest(url.c_str(), nullptr, nullptr, 0, buf, sizeof buf, 30000);
  tls_test_server_stop(&server);
  test_certs_remove(&certs);
  ASSERT_EQ(6, n);
  EXPECT_STREQ("secure", buf);
}

TEST(HttpInit, OnceAndThenAtOnce) {
  EXPECT_EQ(0, http_init());
  EXPECT_EQ(0, http_init());
}

}  // namespace
