// The HTTP/1.1 client against loopback servers: the tables, URL parsing,
// request heads as exact bytes, multipart uploads over plain TCP and TLS,
// the callback contract on failures, and a real nginx.
#include "services/http_request.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/ssl.h"
#include "runtime/thread.h"
#include "services/http_exchange.h"
#include "support/http_client_events.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/nginx_fixture.h"
#include "support/ports.h"
#include "support/wait.h"

namespace {

// ---- Tables -----------------------------------------------------------------------

TEST(HttpTables, StatusRows) {
  int rows = 0;
  int32_t previous = 0;
  for (int32_t code = 0; code < 1100; code++) {
    const HttpStatusRow* row = http_status_find(code);
    if (!row) continue;
    rows++;
    EXPECT_EQ(code, row->code);
    EXPECT_GT(code, previous);
    previous = code;
  }
  EXPECT_EQ(48, rows);
  struct Case {
    int32_t code;
    uint32_t error_class;
    const char* text;
  } cases[] = {
      {100, HTTP_ERR_NONE, "Continue"},
      {203, HTTP_ERR_INTERMEDIARY, "Non-Authoritative Information"},
      {302, HTTP_ERR_REDIRECT, "Moved Temporarily"},
      {404, HTTP_ERR_NOT_FOUND, "Not Found"},
      {407, HTTP_ERR_PERMISSION, "Proxy Authentication Required"},
      {416, HTTP_ERR_NOT_FOUND, "Requested Range Not Satisfiable"},
      {503, HTTP_ERR_BUSY, "Service Unavailable"},
      {505, HTTP_ERR_PROTOCOL, "HTTP Version not supported"},
      {901, HTTP_ERR_BAD_URL, "Malformed URL"},
      {911, HTTP_ERR_TLS, "SSL error"},
      {998, HTTP_ERR_CANCELED, "Canceled"},
      {999, HTTP_ERR_UNKNOWN, "Unknown HTTP error"},
  };
  for (const Case& c : cases) {
    const HttpStatusRow* row = http_status_find(c.code);
    ASSERT_NE(nullptr, row) << c.code;
    EXPECT_EQ(c.error_class, row->error_class) << c.code;
    EXPECT_STREQ(c.text, row->text) << c.code;
  }
  // A code without a row leaves class 0 and no text.
  HttpExchange ex;
  memset(&ex, 0, sizeof ex);
  for (int32_t code : {906, 22}) {
    EXPECT_EQ(nullptr, http_status_find(code));
    ex.error_class = 5;
    ex.error_text = "x";
    http_set_status(&ex, code);
    EXPECT_EQ(0u, ex.error_class);
    EXPECT_EQ(nullptr, ex.error_text);
  }
}

TEST(HttpTables, ErrnoClassesAndHeaderIds) {
  struct Case {
    int err;
    uint32_t error_class;
  } cases[] = {
      {0, HTTP_ERR_NONE},           {ECONNRESET, HTTP_ERR_ABORTED},
      {EROFS, HTTP_ERR_PERMISSION}, {ECONNREFUSED, HTTP_ERR_REFUSED},
      {EEXIST, HTTP_ERR_CONFLICT},  {ENOSPC, HTTP_ERR_NO_SPACE},
      {ENOMEM, HTTP_ERR_NO_MEMORY}, {EHOSTUNREACH, HTTP_ERR_UNREACHABLE},
      {EAGAIN, HTTP_ERR_BUSY},      {ETIMEDOUT, HTTP_ERR_TIMEOUT},
      {EISDIR, HTTP_ERR_NOT_FOUND}, {EMFILE, HTTP_ERR_FILE},
      {EINVAL, HTTP_ERR_UNKNOWN},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error_class, http_errno_class(c.err)) << c.err;
  EXPECT_EQ(HTTP_HDR_KEEP_ALIVE, http_header_id("keep-alive", 10));
  EXPECT_EQ(HTTP_HDR_ETAG, http_header_id("ETag", 4));
  EXPECT_EQ(HTTP_HDR_PROXY_AUTHENTICATE, http_header_id("PROXY-AUTHENTICATE", 18));
  EXPECT_EQ(HTTP_HDR_OTHER, http_header_id("Content-Lengthx", 15));
  EXPECT_EQ(HTTP_HDR_OTHER, http_header_id("Server", 6));
}

// ---- URLs -----------------------------------------------------------------------------

TEST(HttpParseUrl, Table) {
  std::string host253(253, 'a');
  std::string host254(254, 'a');
  struct Case {
    std::string text;
    int is_proxy;
    const char* scheme;
    std::string host;
    uint16_t port;
    const char* path;
    uint32_t explicit_port, dynamic;
    const char* user;
    const char* password;
  } cases[] = {
      {"http://example.org", 0, "http", "example.org", 80, "/", 0, 0, "", ""},
      {"  HTTPS://Example.org:443/a", 0, "https", "Example.org", 443, "/a", 0, 0, "", ""},
      {"https://h:8443/a", 0, "https", "h", 8443, "/a", 1, 0, "", ""},
      {"http://h:8080", 0, "http", "h", 8080, "/", 1, 0, "", ""},
      {"http://h:80/x", 0, "http", "h", 80, "/x", 0, 0, "", ""},
      {"http://proxy.lan", 1, "http", "proxy.lan", 3128, "/", 0, 0, "", ""},
      {"http://proxy.lan:3128", 1, "http", "proxy.lan", 3128, "/", 0, 0, "", ""},
      {"http://u%40mail:p%3Aw%2@h/", 0, "http", "h", 80, "/", 0, 0, "u@mail", "p:w%2"},
      {"http://us@er:p@ss@h/", 0, "http", "h", 80, "/", 0, 0, "us@er", "p@ss"},
      {"http://user@h/", 0, "http", "h", 80, "/", 0, 0, "user", ""},
      {"http://a%00b:x@h/", 0, "http", "h", 80, "/", 0, 0, "a%00b", "x"},
      {"http://[::1]:8080/v6", 0, "http", "[::1]", 8080, "/v6", 1, 0, "", ""},
      {"http://[fe80::1]/", 0, "http", "[fe80::1]", 80, "/", 0, 0, "", ""},
      {"http://h/a b\tc  ", 0, "http", "h", 80, "/a%20b%09c", 0, 0, "", ""},
      {"http://h?q=1", 0, "http", "h", 80, "/?q=1", 0, 1, "", ""},
      {"http://h/index.PHP", 0, "http", "h", 80, "/index.PHP", 0, 1, "", ""},
      {"http://h/a.aspx", 0, "http", "h", 80, "/a.aspx", 0, 1, "", ""},
      {"http://h/a.jsp/b", 0, "http", "h", 80, "/a.jsp/b", 0, 0, "", ""},
      {"http://h/p.jpg", 0, "http", "h", 80, "/p.jpg", 0, 0, "", ""},
      {"http://h/p?x=a@evil", 0, "http", "h", 80, "/p?x=a@evil", 0, 1, "", ""},
      {"http://" + host253 + "/", 0, "http", host253, 80, "/", 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    HttpExchange ex;
    memset(&ex, 0, sizeof ex);
    HttpUrl url;
    memset(&url, 0, sizeof url);
    ASSERT_EQ(0, http_parse_url(&ex, c.text.c_str(), &url, c.is_proxy)) << c.text;
    EXPECT_STREQ(c.scheme, url.scheme) << c.text;
    EXPECT_EQ(c.host, url.host) << c.text;
    EXPECT_EQ(c.port, url.port) << c.text;
    EXPECT_STREQ(c.path, url.path) << c.text;
    EXPECT_EQ(c.explicit_port, url.explicit_port) << c.text;
    EXPECT_EQ(c.dynamic, url.dynamic) << c.text;
    EXPECT_STREQ(c.user, url.user) << c.text;
    EXPECT_STREQ(c.password, url.password) << c.text;
    EXPECT_EQ(c.is_proxy ? std::string("(none)") : c.text, ex.current_url ? ex.current_url : "(none)") << c.text;
    http_url_free(&url);
    free(ex.current_url);
  }
  struct Refused {
    std::string text;
    int32_t error;
  } refused[] = {
      {"ftp://h/", HTTP_CODE_BAD_SCHEME},
      {"h/x", HTTP_CODE_BAD_SCHEME},
      {"http://", HTTP_CODE_MALFORMED_URL},
      {"http:///x", HTTP_CODE_MALFORMED_URL},
      {"http://.h/", HTTP_CODE_MALFORMED_URL},
      {"http://:80/", HTTP_CODE_MALFORMED_URL},
      {"http://" + host254 + "/", HTTP_CODE_MALFORMED_URL},
      {"http://h\r\nX-Evil: 1/", HTTP_CODE_MALFORMED_URL},
      {"http://h x/", HTTP_CODE_MALFORMED_URL},
      {"http://h\x01/", HTTP_CODE_MALFORMED_URL},
      {"http://h:8a/", HTTP_CODE_BAD_PORT},
      {"http://h:/", HTTP_CODE_BAD_PORT},
      {"http://h:0/", HTTP_CODE_BAD_PORT},
      {"http://h:65536/", HTTP_CODE_BAD_PORT},
      {"http://h:80?x", HTTP_CODE_BAD_PORT},
  };
  for (const Refused& c : refused) {
    HttpExchange ex;
    memset(&ex, 0, sizeof ex);
    HttpUrl url;
    memset(&url, 0, sizeof url);
    EXPECT_EQ(-1, http_parse_url(&ex, c.text.c_str(), &url, 0)) << c.text;
    EXPECT_EQ(HTTP_ERR_BAD_URL, ex.error_class) << c.text;
    EXPECT_STREQ(http_status_find(c.error)->text, ex.error_text) << c.text;
    EXPECT_EQ(nullptr, ex.current_url) << c.text;
    http_url_free(&url);
  }
}

TEST(HttpParseUrl, SetPathAndLogForm) {
  HttpExchange ex;
  memset(&ex, 0, sizeof ex);
  HttpUrl url;
  memset(&url, 0, sizeof url);
  ASSERT_EQ(0, http_parse_url(&ex, "http://h/a", &url, 0));
  ASSERT_EQ(0, http_set_path(&url, "/next page.php"));
  EXPECT_STREQ("/next%20page.php", url.path);
  EXPECT_EQ(1u, url.dynamic);
  ASSERT_EQ(0, http_set_path(&url, nullptr));
  EXPECT_STREQ("/", url.path);
  http_url_free(&url);
  free(ex.current_url);

  char out[128];
  http_url_for_log("http://u:secret@h:81/p?a=b@c", out, sizeof out);
  EXPECT_STREQ("http://h:81/p?a=b@c", out);
  http_url_for_log("http://u:p@ss@h/x", out, sizeof out);
  EXPECT_STREQ("http://h/x", out);
  http_url_for_log("https://h/x", out, sizeof out);
  EXPECT_STREQ("https://h/x", out);
}

// ---- Request heads ------------------------------------------------------------------------

// The servers the head table talks to: a plain origin, a forwarding proxy, a
// TLS origin and a proxy that tunnels to it.
struct HeadServers {
  PlainServer origin;
  PlainServer forward;
  TlsServer tls;
  PlainServer tunnel;
  HeadServers() {
    HtsReply ok = hts_answer(200, "ok");
    ok.repeat = 1;
    http_test_server_set_default(&origin.server, ok);
    http_test_server_set_default(&forward.server, ok);
    http_test_server_set_default(&tls.server, ok);
    HtsReply t;
    t.kind = HTS_TUNNEL;
    t.tunnel_port = tls.server.port;
    t.repeat = 1;
    http_test_server_add(&tunnel.server, "", t);
  }
};

TEST(HttpRequestHead, ExactBytes) {
  HeadServers s;
  std::string dir = temp_dir();
  const char* kTail = "Content-Length: 0\r\nConnection: Keep-Alive\r\nKeep-Alive: timeout=30, max=128\r\n\r\n";
  enum Where { ORIGIN, FORWARD, TLS, TUNNEL };
  struct Case {
    const char* name;
    Where where;
    std::string url;  // "{o}" is the origin's host:port
    std::function<void(Container*)> setup;
    std::string raw;  // head and body; "{o}" as above
  } cases[] = {
      {"defaults", ORIGIN, "http://{o}/x", nullptr,
       "GET /x HTTP/1.1\r\nHost: {o}\r\nAccept: */*\r\nAccept-Encoding: identity\r\nUser-Agent: kestro/2.0\r\n" +
           std::string(kTail)},
      {"no path, Accept empty", ORIGIN, "http://{o}", [](Container* c) { c->req.accept = ""; },
       "GET / HTTP/1.1\r\nHost: {o}\r\nAccept-Encoding: identity\r\nUser-Agent: kestro/2.0\r\n" + std::string(kTail)},
      {"referer auto, if-modified-since", ORIGIN, "http://{o}/a b?q",
       [](Container* c) {
         c->req.referer = "AUTO";
         c->req.if_modified_since = 784111777;
       },
       "GET /a%20b?q HTTP/1.1\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\nHost: {o}\r\nAccept: */*\r\n"
       "Referer: http://{o}/a%20b?q\r\nAccept-Encoding: identity\r\nUser-Agent: kestro/2.0\r\n" +
           std::string(kTail)},
      {"every optional line", ORIGIN, "http://{o}/x",
       [](Container* c) {
         c->req.accept = "text/html";
         c->req.referer = "http://ref/";
         c->req.accept_encoding = "gzip";
         c->req.origin = "http://o";
         c->req.cookie = "a=b";
         c->req.etag = "abc";
         c->req.user_agent = "agent/1";
         c->req.extra_header = "X-One: 1\r\nX-Two: 2\r\n";
         c->req.flags = HTTP_NO_CACHE_HEADER;
         c->req.keepalive_seconds = 7;
       },
       "GET /x HTTP/1.1\r\nHost: {o}\r\nAccept: text/html\r\nCache-Control: no-cache\r\nReferer: http://ref/\r\n"
       "Accept-Encoding: gzip\r\nOrigin: http://o\r\nCookie: a=b\r\nIf-None-Match: \"abc\"\r\nUser-Agent: agent/1\r\n"
       "X-One: 1\r\nX-Two: 2\r\nContent-Length: 0\r\nConnection: Keep-Alive\r\nKeep-Alive: timeout=7, max=128\r\n\r\n"},
      {"quoted etag, 64-bit range, no keep-alive", ORIGIN, "http://{o}/x",
       [](Container* c) {
         c->req.etag = "\"q\"";
         c->req.range_start = 5000000000LL;
         c->req.range_end = 5000000099LL;
         c->req.flags = HTTP_NO_KEEPALIVE;
       },
       "GET /x HTTP/1.1\r\nHost: {o}\r\nAccept: */*\r\nAccept-Encoding: identity\r\nIf-None-Match: \"q\"\r\n"
       "User-Agent: kestro/2.0\r\nRange: bytes=5000000000-5000000099\r\nContent-Length: 0\r\nConnection: "
       "close\r\n\r\n"},
      {"range from a resumed file", ORIGIN, "http://{o}/movie.bin",
       [&dir](Container* c) {
         c->download = dir + "/movie.bin";
         c->req.download_path = c->download.c_str();
         c->req.flags = HTTP_RESUME;
       },
       "GET /movie.bin HTTP/1.1\r\nHost: {o}\r\nAccept: */*\r\nAccept-Encoding: identity\r\nUser-Agent: kestro/2.0\r\n"
       "Range: bytes=1000-\r\nIf-Range: \"v1\"\r\n" +
           std::string(kTail)},
      {"POST", ORIGIN, "http://{o}/form", [](Container* c) { c->req.post = "a=1&b=2"; },
       "POST /form HTTP/1.1\r\nHost: {o}\r\nAccept: */*\r\nAccept-Encoding: identity\r\nUser-Agent: kestro/2.0\r\n"
       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 7\r\nConnection: Keep-Alive\r\n"
       "Keep-Alive: timeout=30, max=128\r\n\r\na=1&b=2"},
      {"PUT with a length", ORIGIN, "http://{o}/doc",
       [](Container* c) {
         c->req.post = "{\"k\":1}trailing";
         c->req.post_length = 7;
         c->req.post_type = "application/json";
         c->req.flags = HTTP_PUT;
       },
       "PUT /doc HTTP/1.1\r\nHost: {o}\r\nAccept: */*\r\nAccept-Encoding: identity\r\nUser-Agent: kestro/2.0\r\n"
       "Content-Type: application/json\r\nContent-Length: 7\r\nConnection: Keep-Alive\r\n"
       "Keep-Alive: timeout=30, max=128\r\n\r\n{\"k\":1}"},
      {"HEAD", ORIGIN, "http://{o}/h", [](Container* c) { c->req.flags = HTTP_HEAD; },
       "HEAD /h HTTP/1.1\r\nHost: {o}\r\nAccept: */*\r\nAccept-Encoding: identity\r\nUser-Agent: kestro/2.0\r\n" +
           std::string(kTail)},
      {"proxy: absolute form, :8080 kept", FORWARD, "http://127.0.0.1:8080/p?q", nullptr,
       "GET http://127.0.0.1:8080/p?q HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nAccept: */*\r\nAccept-Encoding: identity\r\n"
       "User-Agent: kestro/2.0\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"https through the proxy's tunnel, no :443", TLS, "https://127.0.0.1/s", nullptr,
       "GET /s HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\nAccept-Encoding: identity\r\nUser-Agent: kestro/2.0\r\n"
       "Content-Length: 0\r\nConnection: close\r\n\r\n"},
      {"https :443 named, through the tunnel", TLS, "https://127.0.0.1:443/s", nullptr,
       "GET /s HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\nAccept-Encoding: identity\r\nUser-Agent: kestro/2.0\r\n"
       "Content-Length: 0\r\nConnection: close\r\n\r\n"},
  };
  std::string o = "127.0.0.1:" + std::to_string(s.origin.server.port);
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer* seen = c.where == ORIGIN    ? &s.origin.server
                           : c.where == FORWARD ? &s.forward.server
                                                : &s.tls.server;
    http_test_server_clear(seen);
    size_t before = http_test_server_requests(seen).size();
    Events ev;
    std::string url = c.url;
    replace_all(&url, "{o}", o);
    // A resumed file with the validator of the entity it began with.
    const std::string partial = partial_path_of(url, dir + "/movie.bin");
    write_all(partial, pattern(1000, 1));
    write_all(partial + ".validator", "\"v1\"");
    Container* box = new_container(&ev, url);
    if (c.where == FORWARD) box->proxy = s.forward.url("/");
    if (c.where == TLS) box->proxy = s.tunnel.url("/");
    if (!box->proxy.empty()) box->req.proxy = box->proxy.c_str();
    if (c.setup) c.setup(box);
    HttpRequest* req = &box->req;
    EXPECT_EQ(0, http_request(req));
    EXPECT_EQ("status body done", shape(&ev));
    std::vector<HtsRequest> got = http_test_server_requests(seen);
    ASSERT_EQ(before + 1, got.size());
    std::string raw = c.raw;
    replace_all(&raw, "{o}", o);
    EXPECT_EQ(raw, got.back().raw);
  }
  // The tunnel was asked for the URL's host and port.
  std::vector<HtsRequest> connects = http_test_server_requests(&s.tunnel.server);
  ASSERT_EQ(2u, connects.size());
  EXPECT_EQ("CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n", connects[0].raw);
  remove_tree(dir);
}

TEST(HttpRequestHead, DefaultsWrittenIntoTheRecord) {
  PlainServer s;
  http_test_server_set_default(&s.server, hts_answer(200, "x"));
  HttpRequest req;
  memset(&req, 0, sizeof req);
  std::string url = s.url("/d");
  req.url = url.c_str();
  req.progress_interval = 5;
  EXPECT_EQ(0, http_request(&req));
  EXPECT_EQ(5, req.redirect_limit);
  EXPECT_EQ(10000u, req.connect_timeout);
  EXPECT_EQ(10000, req.header_timeout);
  EXPECT_EQ(100u, req.progress_interval);
}

// ---- Responses into memory and files ------------------------------------------------------

TEST(HttpRequestBody, MemoryDownloadAndFinalUrl) {
  PlainServer s;
  std::string big = pattern(200000, 3);
  http_test_server_add(&s.server, "/big", hts_answer(200, big, {"Content-Type: image/png"}));
  http_test_server_add(&s.server, "/file", hts_answer(200, big));
  Events ev;
  Container* c = new_container(&ev, s.url("/big"));
  ASSERT_EQ(0, http_request(&c->req));
  EXPECT_EQ(big, ev.body);
  EXPECT_EQ(200, ev.status);
  EXPECT_EQ(200000, ev.length);
  EXPECT_EQ("image/png", ev.content_type);
  EXPECT_EQ(100, ev.last_body_percent);
  EXPECT_EQ(s.url("/big"), ev.final_url);
  EXPECT_EQ("status body done", shape(&ev));

  std::string dir = temp_dir();
  Events ev2;
  c = new_container(&ev2, s.url("/file"));
  c->download = dir + "/out.bin";
  c->temp = dir;
  c->req.download_path = c->download.c_str();
  c->req.temp_folder = c->temp.c_str();
  ASSERT_EQ(0, http_request(&c->req));
  EXPECT_EQ(big, read_all(dir + "/out.bin"));
  EXPECT_NE(0, access(partial_path_of(s.url("/file"), dir + "/out.bin", dir).c_str(), F_OK));
  EXPECT_EQ("", ev2.body);
  EXPECT_EQ(100, ev2.last_body_percent);
  remove_tree(dir);
}

// What an earlier response said of itself (a redirect's or a challenge's
// texts, cache bits and age) is not reported for the final one.
TEST(HttpRequestBody, TheFinalResponseReportsOnlyItsOwnHeaders) {
  const std::vector<std::string> earlier = {"Content-Type: text/x-old", "Content-Encoding: x-old", "ETag: \"old\"",
                                            "Content-Disposition: attachment; filename=\"old.bin\"",
                                            "Cache-Control: no-store, max-age=60"};
  HtsReply redirect = hts_redirect(302, "/final");
  std::vector<std::string> challenge = earlier;
  challenge.push_back("WWW-Authenticate: Basic realm=\"kestro-test\"");
  struct Case {
    const char* name;
    HtsReply first;        // the answer to the first request
    const char* userinfo;  // credentials in the URL ("" none)
    const char* then;      // the path of the second request
  } cases[] = {
      {"after a redirect", redirect, "", "/final"},
      {"after a challenge", hts_answer(401, "", challenge), "user:secret@", "/first"},
  };
  cases[0].first.headers.insert(cases[0].first.headers.end(), earlier.begin(), earlier.end());
  for (Case& c : cases) {
    PlainServer s;
    http_test_server_add(&s.server, "/first", c.first);
    http_test_server_add(&s.server, c.then, hts_answer(200, "welcome"));
    std::string url = s.url("/first");
    url.insert(7, c.userinfo);
    Events ev;
    Container* box = new_container(&ev, url);
    ASSERT_EQ(0, http_request(&box->req)) << c.name;
    ASSERT_EQ(2u, http_test_server_requests(&s.server).size()) << c.name;
    EXPECT_EQ(200, ev.status) << c.name;
    EXPECT_EQ("welcome", ev.body) << c.name;
    EXPECT_EQ("", ev.content_type) << c.name;
    EXPECT_EQ("(none)", ev.content_encoding) << c.name;
    EXPECT_EQ("(none)", ev.etag) << c.name;
    EXPECT_EQ("(none)", ev.file_name) << c.name;
    EXPECT_EQ(0, ev.max_age) << c.name;
    EXPECT_EQ(0u, ev.cache_control) << c.name;
  }
}

TEST(HttpRequestBody, CallbackCancelsBelowHundredOnly) {
  PlainServer s;
  HtsReply big = hts_answer(200, pattern(300000, 4));
  big.repeat = 1;
  http_test_server_set_default(&s.server, big);
  Events ev;
  ev.cancel_body_below = 99;
  Container* c = new_container(&ev, s.url("/a"));
  EXPECT_EQ(-1, http_request(&c->req));
  EXPECT_EQ("status body fail done", shape(&ev));
  EXPECT_EQ((int)HTTP_ERR_CANCELED, ev.fail_class);
  EXPECT_EQ("Canceled", ev.fail_text);

  Events ev2;
  ev2.cancel_body_at_100 = 1;
  c = new_container(&ev2, s.url("/a"));
  EXPECT_EQ(0, http_request(&c->req));
  EXPECT_EQ("status body done", shape(&ev2));
}

// ---- Multipart uploads ----------------------------------------------------------------------

struct UploadCase {
  const char* name;
  size_t file_size;
  uint64_t offset;
  const char* form;
};

void run_upload(HttpTestServer* server, const UploadCase& u, const std::string& dir) {
  SCOPED_TRACE(u.name);
  std::string path = dir + "/photo.jpg";
  std::string bytes = pattern(u.file_size, 9);
  write_all(path, bytes);
  HtsReply up;
  up.kind = HTS_UPLOAD;
  http_test_server_add(server, "/up", up);
  http_test_server_clear(server);
  Events ev;
  Container* c = new_container(&ev, http_test_server_url(server, "/up"));
  c->upload = path;
  c->req.upload_path = c->upload.c_str();
  c->req.upload_offset = u.offset;
  c->req.upload_type = "image/jpeg";
  if (u.form) {
    c->post = u.form;
    c->req.post = c->post.c_str();
  }
  ASSERT_EQ(0, http_request(&c->req));
  EXPECT_EQ(100, ev.last_upload_percent);
  std::vector<HtsRequest> got = http_test_server_requests(server);
  ASSERT_EQ(1u, got.size());
  const HtsRequest& r = got[0];
  EXPECT_EQ("", r.multipart_error);
  EXPECT_EQ("POST", r.method);
  EXPECT_EQ(32u, r.boundary.size());
  EXPECT_EQ("multipart/form-data;boundary=" + r.boundary, hts_header(r, "Content-Type"));
  // What was announced is what arrived, and nothing after it.
  std::vector<HtsConnection> conns = http_test_server_connections(server);
  ASSERT_FALSE(conns.empty());
  EXPECT_EQ(r.conn, conns.back().id);
  EXPECT_EQ(std::to_string(r.body.size()), hts_header(r, "Content-Length"));
  EXPECT_EQ(r.head.size() + r.body.size(), conns.back().raw.size());
  size_t pairs = 0;
  if (u.form) {
    const HtsPart* a = hts_part(r, "a");
    const HtsPart* b = hts_part(r, "b");
    ASSERT_TRUE(a && b);
    EXPECT_EQ("1", a->data);
    EXPECT_EQ("two words", b->data);
    pairs = 2;
  }
  const HtsPart* off = hts_part(r, "file_offset");
  if (u.offset) {
    ASSERT_NE(nullptr, off);
    EXPECT_EQ(std::to_string(u.offset), off->data);
  } else {
    EXPECT_EQ(nullptr, off);
  }
  const HtsPart* file = hts_part(r, "file");
  ASSERT_NE(nullptr, file);
  EXPECT_EQ("photo.jpg", file->filename);
  EXPECT_EQ(bytes.substr(u.offset), file->data);
  EXPECT_EQ(pairs + (u.offset ? 1 : 0) + 1, r.parts.size());
  std::string part_head = "Content-Type: image/jpeg\r\nContent-Transfer-Encoding: binary\r\nContent-length: " +
                          std::to_string(u.file_size - u.offset) + "\r\n\r\n";
  EXPECT_NE(std::string::npos, r.body.find(part_head));
  std::string tail = "\r\n--" + r.boundary + "--\r\n";
  EXPECT_EQ(tail, r.body.substr(r.body.size() - tail.size()));
}

TEST(HttpUpload, MultipartPlainAndTls) {
  const UploadCase cases[] = {
      {"two pairs and a file from 0", 3000, 0, "a=1&b=two words"},
      {"5000 bytes from 1000", 5000, 1000, nullptr},
      {"a large file", 3u << 20, 12345, "a=1&b=two words"},
  };
  std::string dir = temp_dir();
  {
    PlainServer plain;
    for (const UploadCase& u : cases) run_upload(&plain.server, u, dir);
  }
  {
    TlsServer tls;
    for (const UploadCase& u : cases) run_upload(&tls.server, u, dir);
  }
  remove_tree(dir);
}

TEST(HttpUpload, RefusedBeforeAnyCallback) {
  std::string dir = temp_dir();
  Events ev;
  Container* c = new_container(&ev, "http://127.0.0.1:9/");
  c->upload = dir + "/missing";
  c->req.upload_path = c->upload.c_str();
  EXPECT_EQ(-1, http_request(&c->req));
  EXPECT_EQ("", joined(ev.order));
  // An offset past the file's end.
  write_all(dir + "/small", "abc");
  c->upload = dir + "/small";
  c->req.upload_path = c->upload.c_str();
  c->req.upload_offset = 4;
  EXPECT_EQ(-1, http_request(&c->req));
  EXPECT_EQ(0, c->req.upload_fd);
  // A download whose partial file cannot be made.
  memset(&c->req, 0, sizeof c->req);
  c->req.url = c->url.c_str();
  c->download = dir + "/no/such/dir/out.bin";
  c->req.download_path = c->download.c_str();
  EXPECT_EQ(-1, http_request(&c->req));
  EXPECT_EQ("", joined(ev.order));
  delete c;
  remove_tree(dir);
}

// ---- Failures: the failure report, then done, once ------------------------------------------

struct FailCase {
  const char* name;
  uint32_t error_class;
  const char* text;  // failure report text, "(none)" for none
};

void expect_failure(Events* ev, const FailCase& f) {
  std::lock_guard<std::mutex> lock(ev->mu);
  EXPECT_EQ(1, ev->fails) << f.name;
  EXPECT_EQ(1, ev->dones) << f.name;
  EXPECT_EQ((int)f.error_class, ev->fail_class) << f.name;
  EXPECT_EQ(f.text, ev->fail_text) << f.name;
  ASSERT_GE(ev->order.size(), 2u) << f.name;
  EXPECT_EQ("fail", ev->order[ev->order.size() - 2]) << f.name;
  EXPECT_EQ("done", ev->order.back()) << f.name;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(HttpFailure, EachEndsWithTheReportThenDone) {
  PlainServer s;
  HtsReply silent = hts_answer(200, "never");
  silent.stop = HTS_STOP_STALL;
  silent.stop_in_head = 1;
  silent.stop_at = 0;
  http_test_server_add(&s.server, "/silent", silent);
  HtsReply stalled = hts_answer(200, pattern(100000, 5));
  stalled.stop = HTS_STOP_STALL;
  stalled.stop_at = 100;
  http_test_server_add(&s.server, "/stalled", stalled);
  http_test_server_add(&s.server, "/cancel", stalled);
  HtsReply closed = hts_answer(200, pattern(5000, 5));
  closed.stop = HTS_STOP_RESET;
  closed.stop_in_head = 1;
  closed.stop_at = 10;
  http_test_server_add(&s.server, "/reset", closed);
  uint16_t refused = refused_loopback_port();
  ASSERT_NE(0, refused);

  struct Case {
    FailCase f;
    std::string url;
    std::function<void(Container*)> setup;
  } cases[] = {
      {{"connect refused", HTTP_ERR_REFUSED, "(none)"}, "http://127.0.0.1:" + std::to_string(refused) + "/", nullptr},
      {{"silent server: header time-out", HTTP_ERR_TIMEOUT, "(none)"},
       s.url("/silent"),
       [](Container* c) { c->req.header_timeout = 1000; }},
      {{"stalled body", HTTP_ERR_TIMEOUT, "(none)"},
       s.url("/stalled"),
       [](Container* c) { c->req.body_timeout = 1000; }},
      {{"reset inside the head", HTTP_ERR_ABORTED, "(none)"}, s.url("/reset"), nullptr},
      {{"404", HTTP_ERR_NOT_FOUND, "Not Found"}, s.url("/nothing"), nullptr},
      {{"bad URL", HTTP_ERR_BAD_URL, "Malformed URL"}, "http://bad host/", nullptr},
      {{"bad proxy", HTTP_ERR_BAD_URL, "Invalid URL scheme"},
       s.url("/x"),
       [](Container* c) {
         c->proxy = "socks://p";
         c->req.proxy = c->proxy.c_str();
       }},
  };
  for (Case& c : cases) {
    Events ev;
    Container* box = new_container(&ev, c.url);
    if (c.setup) c.setup(box);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, http_request(&box->req)) << c.f.name;
    EXPECT_LT(seconds_since(start), 20.0) << c.f.name;
    expect_failure(&ev, c.f);
  }
}

TEST(HttpFailure, CancelFromAnotherThread) {
  PlainServer s;
  HtsReply stalled = hts_answer(200, pattern(100000, 6));
  stalled.stop = HTS_STOP_STALL;
  stalled.stop_at = 100;
  http_test_server_add(&s.server, "/cancel", stalled);
  Events ev;
  Container* c = new_container(&ev, s.url("/cancel"));
  HttpRequest* req = &c->req;
  // The server stalls, so the request cannot end before the cancel.
  std::thread canceller([&ev, req] {
    wait_for([&ev] { return ev.status_seen != 0; }, 20000);
    http_request_cancel(req);
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(-1, http_request(req));
  canceller.join();
  EXPECT_LT(seconds_since(start), 20.0);
  // A cancel keeps the class set so far: the 200's none.
  expect_failure(&ev, {"cancel", HTTP_ERR_NONE, "(none)"});
}

TEST(HttpTls, VerifiesTheServerWhateverTheCheckText) {
  TlsServer good;
  HtsReply ok = hts_answer(200, "secure");
  ok.repeat = 1;
  http_test_server_set_default(&good.server, ok);
  {
    Events ev;
    Container* c = new_container(&ev, good.url("/a"));
    ASSERT_EQ(0, http_request(&c->req));
    EXPECT_EQ("secure", ev.body);
  }
  // A certificate for another name, from a trusted CA.
  TlsServer wrong_name("other.test");
  http_test_server_set_default(&wrong_name.server, ok);
  // A certificate from a CA nobody trusts.
  TlsServer untrusted("127.0.0.1", false);
  http_test_server_set_default(&untrusted.server, ok);
  for (HttpTestServer* server : {&wrong_name.server, &untrusted.server}) {
    Events ev;
    Container* c = new_container(&ev, http_test_server_url(server, "/a"));
    c->req.cert_check = nullptr;  // no check asked: verified all the same
    EXPECT_EQ(-1, http_request(&c->req));
    expect_failure(&ev, {"tls", HTTP_ERR_TLS, "SSL error"});
    EXPECT_EQ(0u, http_test_server_requests(server).size());
  }
}

// ---- Logs ----------------------------------------------------------------------------------

TEST(HttpLog, NoCredentialsOrCookieValues) {
  PlainServer s;
  http_test_server_add(&s.server, "/c",
                       hts_answer(200, "x", {"Set-Cookie: sid=topsecret", "X-Plain: visible", "Cookie: c=hidden2"}));
  LogCapture log;
  Events ev;
  Container* c = new_container(&ev, "http://user:pa55word@bad host/");
  EXPECT_EQ(-1, http_request(&c->req));
  EXPECT_TRUE(log.contains("bad url: http://bad host/"));

  Events ev2;
  std::string url = s.url("/c");
  url.insert(7, "user:pa55word@");
  c = new_container(&ev2, url);
  c->req.flags = HTTP_TRACE;
  EXPECT_EQ(0, http_request(&c->req));
  EXPECT_TRUE(log.contains("readline: X-Plain: visible"));
  EXPECT_TRUE(log.contains("readline: Set-Cookie: (hidden)"));
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(std::string::npos, line.find("pa55word")) << line;
    EXPECT_EQ(std::string::npos, line.find("topsecret")) << line;
    EXPECT_EQ(std::string::npos, line.find("hidden2")) << line;
  }
}

// ---- nginx ----------------------------------------------------------------------------------

TEST(HttpNginx, GetHeadAndNotFound) {
  if (!nginx_binary()) GTEST_SKIP() << "nginx is not installed";
  NginxFixture nginx;
  ASSERT_EQ(0, nginx_fixture_start(&nginx));
  std::string bytes = pattern(700000, 11);
  ASSERT_EQ(0, nginx_fixture_write(&nginx, "blob.bin", bytes));
  std::string base = "http://127.0.0.1:" + std::to_string(nginx.port);
  std::string dir = temp_dir();
  {
    Events ev;
    Container* c = new_container(&ev, base + "/blob.bin");
    ASSERT_EQ(0, http_request(&c->req)) << nginx_fixture_error_log(&nginx);
    EXPECT_EQ(bytes, ev.body);
    EXPECT_EQ(700000, ev.length);
  }
  {
    Events ev;
    Container* c = new_container(&ev, base + "/blob.bin");
    c->download = dir + "/blob.bin";
    c->req.download_path = c->download.c_str();
    ASSERT_EQ(0, http_request(&c->req));
    EXPECT_EQ(bytes, read_all(dir + "/blob.bin"));
  }
  {
    Events ev;
    Container* c = new_container(&ev, base + "/blob.bin");
    c->req.flags = HTTP_HEAD;
    ASSERT_EQ(0, http_request(&c->req));
    EXPECT_EQ(200, ev.status);
    EXPECT_EQ(700000, ev.length);
    EXPECT_EQ("", ev.body);
    EXPECT_EQ("status body done", shape(&ev));
  }
  {
    Events ev;
    Container* c = new_container(&ev, base + "/missing.bin");
    EXPECT_EQ(-1, http_request(&c->req));
    expect_failure(&ev, {"404", HTTP_ERR_NOT_FOUND, "Not Found"});
  }
  remove_tree(dir);
  nginx_fixture_stop(&nginx);
}

}  // namespace
