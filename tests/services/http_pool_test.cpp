// The keep-alive pool against the loopback server, which counts connections
// and the requests on each: reuse, the answers that forbid parking, dropped
// connections replaced unnoticed, plain and TLS kept apart, eight per host,
// large bodies only on recently used connections, chunked trailers, and the
// head's first byte written on its own (seen through a socket that keeps
// write boundaries).
#include "services/http_pool.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/upcalls.h"
#include "runtime/clock.h"
#include "services/http.h"
#include "services/http_request.h"
#include "support/http_client_events.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/test_certs.h"
#include "support/wait.h"

namespace {

const std::vector<std::string> kKeepAlive = {"Connection: Keep-Alive"};

// One GET (or POST of body); the body received, "(failed)" on failure.
std::string get(const std::string& url, const std::string* body = nullptr) {
  Events ev;
  Container* c = new_container(&ev, url);
  if (body) {
    c->post = *body;
    c->req.post = c->post.c_str();
    c->req.post_length = (uint32_t)body->size();
  }
  int r = http_request(&c->req);
  return r == 0 ? ev.body : "(failed)";
}

size_t connections(HttpTestServer* s) { return http_test_server_connections(s).size(); }

// The parked connections of the test's server (the host entry is shared by
// every server on 127.0.0.1).
int parked(uint16_t port) {
  KeepAliveEntry* e = http_keepalive_entry("127.0.0.1", 0);
  if (!e) return 0;
  mutex_lock(&e->mutex);
  int n = 0;
  for (const KeepAliveSlot& s : e->slots) n += s.fd >= 0 && !s.in_use && s.port == port;
  mutex_unlock(&e->mutex);
  return n;
}

bool closed_by_client(HttpTestServer* s, size_t conn) {
  return http_test_server_wait(
      s, [conn](const HtsState& st) { return st.connections.size() > conn && st.connections[conn].peer_closed; },
      10000);
}

// Serves kept-alive answers; one GET leaves its connection parked.
void park_one(PlainServer* s) {
  HtsReply ok = hts_answer(200, "kept", kKeepAlive);
  ok.repeat = 1;
  http_test_server_set_default(&s->server, ok);
  EXPECT_EQ("kept", get(s->url("/a")));
  EXPECT_EQ(1, parked(s->server.port));
}

TEST(HttpPool, SecondGetReusesTheConnection) {
  PlainServer s;
  park_one(&s);
  EXPECT_EQ("kept", get(s.url("/b")));
  std::vector<HtsRequest> seen = http_test_server_requests(&s.server);
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(seen[0].conn, seen[1].conn);
  EXPECT_EQ(2, seen[1].nth);
  // The second head offers what the parked connection holds: 127 uses left.
  EXPECT_EQ("timeout=30, max=127", hts_header(seen[1], "Keep-Alive"));
  EXPECT_EQ(0, http_keepalive_lent());
}

// A public-only request judges the addresses it connects to: it never
// takes a connection another request left parked to the same host, which
// was opened without that judgement (here to loopback, no public address).
TEST(HttpPool, APublicOnlyRequestTakesNoParkedConnection) {
  PlainServer s;
  park_one(&s);
  Events ev;
  Container* c = new_container(&ev, s.url("/b"));
  c->req.flags = HTTP_PUBLIC_ONLY;
  EXPECT_EQ(-1, http_request(&c->req));
  EXPECT_EQ(1u, http_test_server_requests(&s.server).size()) << "a public-only request reached loopback";
  EXPECT_EQ(1, parked(s.server.port));
}

TEST(HttpPool, AnswersThatAreNotParked) {
  struct Case {
    const char* name;
    HtsReply reply;
  } cases[] = {
      {"no Connection header", hts_answer(200, "x")},
      {"Connection: close", hts_answer(200, "x", {"Connection: close"})},
      {"max=1: one use left", hts_answer(200, "x", {"Connection: Keep-Alive", "Keep-Alive: timeout=3, max=1"})},
      {"a failed request", hts_answer(404, "x", kKeepAlive)},
      // Without a length the body ends with the connection; a Content-Size
      // only tells when to stop reading.
      {"a body ended by its Content-Size",
       hts_raw("HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Size: 1\r\n\r\nx")},
  };
  for (Case& c : cases) {
    PlainServer s;
    c.reply.repeat = 1;
    http_test_server_set_default(&s.server, c.reply);
    get(s.url("/a"));
    EXPECT_TRUE(closed_by_client(&s.server, 0)) << c.name;
    EXPECT_EQ(0, parked(s.server.port)) << c.name;
    get(s.url("/b"));
    EXPECT_EQ(2u, connections(&s.server)) << c.name;
  }
}

// A 416 that completes a resumed download ends the request without its
// body: a connection it announced a body on is closed, never parked, so
// that body (here never sent) is not taken for the next answer.
TEST(HttpPool, AnUnreadFourSixteenBodyIsNotParked) {
  std::string dir = temp_dir();
  const std::string entity(1000, 'e');
  for (int length : {38, 0}) {
    SCOPED_TRACE("Content-Length: " + std::to_string(length));
    PlainServer s;
    std::string path = dir + "/f" + std::to_string(length);
    const std::string partial = partial_path_of(s.url("/f"), path);
    write_all(partial, entity);
    write_all(partial + ".validator", "\"v1\"");
    http_test_server_add(&s.server, "/f",
                         hts_raw("HTTP/1.1 416 Range Not Satisfiable\r\nConnection: Keep-Alive\r\nETag: \"v1\"\r\n"
                                 "Content-Range: bytes */1000\r\nContent-Length: " +
                                 std::to_string(length) + "\r\n\r\n"));
    Events ev;
    Container* c = new_container(&ev, s.url("/f"));
    c->download = path;
    c->req.download_path = c->download.c_str();
    c->req.flags = HTTP_RESUME;
    ASSERT_EQ(0, http_request(&c->req));
    EXPECT_EQ(entity, read_all(path));
    if (length) {
      EXPECT_TRUE(closed_by_client(&s.server, 0));
    }
    EXPECT_EQ(length ? 0 : 1, parked(s.server.port));
    http_test_server_add(&s.server, "/g", hts_answer(200, "fresh", kKeepAlive));
    EXPECT_EQ("fresh", get(s.url("/g")));
    EXPECT_EQ(length ? 2u : 1u, connections(&s.server));
  }
  remove_tree(dir);
}

TEST(HttpPool, ServerTimeoutIsKept) {
  PlainServer s;
  HtsReply ok = hts_answer(200, "x", {"Connection: keep-alive", "Keep-Alive: timeout=7, max=50"});
  ok.repeat = 1;
  http_test_server_set_default(&s.server, ok);
  get(s.url("/a"));
  get(s.url("/b"));
  std::vector<HtsRequest> seen = http_test_server_requests(&s.server);
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(seen[0].conn, seen[1].conn);
  EXPECT_EQ("timeout=7, max=49", hts_header(seen[1], "Keep-Alive"));
}

TEST(HttpPool, DroppedConnectionsAreReplacedUnnoticed) {
  PlainServer s;
  HtsReply ok = hts_answer(200, "fine", kKeepAlive);
  ok.repeat = 1;
  http_test_server_set_default(&s.server, ok);
  // The server closes the parked connection: the purge sees its end.
  EXPECT_EQ("fine", get(s.url("/a")));
  http_test_server_close_all(&s.server);
  ASSERT_TRUE(http_test_server_wait(
      &s.server, [](const HtsState& st) { return st.connections.size() == 1 && !st.connections[0].open; }, 10000));
  EXPECT_EQ("fine", get(s.url("/b")));
  EXPECT_EQ(2u, connections(&s.server));
  // A parked connection whose first write fails: its socket is swapped for
  // one whose sending side is shut while its peer stays silent, so nothing
  // tells the purge.
  int pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
  KeepAliveSlot* slot = http_keepalive_get("127.0.0.1", s.server.port, nullptr, 0);
  ASSERT_NE(nullptr, slot);
  ASSERT_EQ(slot->fd, dup2(pair[0], slot->fd));
  shutdown(slot->fd, SHUT_WR);
  http_keepalive_release(slot, 0);
  EXPECT_EQ("fine", get(s.url("/c")));
  close(pair[0]);
  close(pair[1]);
  std::vector<HtsRequest> seen = http_test_server_requests(&s.server);
  ASSERT_EQ(3u, seen.size());
  EXPECT_EQ(3, seen[2].conn);
  EXPECT_EQ(3u, connections(&s.server));
  EXPECT_EQ(0, http_keepalive_lent());
}

TEST(HttpPool, PlainAndTlsNeverInterchanged) {
  TlsServer either("127.0.0.1", true, HTS_TLS_EITHER);
  HttpTestServer& s = either.server;
  HtsReply ok = hts_answer(200, "either", kKeepAlive);
  ok.repeat = 1;
  http_test_server_set_default(&s, ok);
  std::string port = std::to_string(s.port);
  for (const char* scheme : {"http", "https", "http", "https"}) {
    EXPECT_EQ("either", get(std::string(scheme) + "://127.0.0.1:" + port + "/x")) << scheme;
  }
  std::vector<HtsRequest> seen = http_test_server_requests(&s);
  ASSERT_EQ(4u, seen.size());
  for (size_t i = 0; i < 4; i++) EXPECT_EQ(i % 2, (size_t)seen[i].tls) << i;
  EXPECT_EQ(seen[0].conn, seen[2].conn);
  EXPECT_EQ(seen[1].conn, seen[3].conn);
  EXPECT_NE(seen[0].conn, seen[1].conn);
}

TEST(HttpPool, AtMostEightParkedPerHost) {
  PlainServer s;
  HtsReply slow = hts_answer(200, "slow", kKeepAlive);
  slow.stop = HTS_STOP_STALL;
  slow.stop_in_head = 1;
  slow.repeat = 1;
  http_test_server_set_default(&s.server, slow);
  const int kRequests = 10;
  std::vector<std::thread> threads;
  std::vector<std::string> bodies(kRequests);
  for (int i = 0; i < kRequests; i++) threads.emplace_back([&, i] { bodies[i] = get(s.url("/" + std::to_string(i))); });
  // All ten connections are open at once before any answer goes out.
  ASSERT_TRUE(http_test_server_wait_requests(&s.server, kRequests, 20000));
  http_test_server_release(&s.server);
  for (std::thread& t : threads) t.join();
  for (const std::string& b : bodies) EXPECT_EQ("slow", b);
  EXPECT_EQ(8, parked(s.server.port));
  ASSERT_TRUE(http_test_server_wait(
      &s.server,
      [](const HtsState& st) {
        int closed = 0;
        for (const HtsConnection& c : st.connections) closed += c.peer_closed;
        return closed == 2;
      },
      10000));
  EXPECT_EQ(0, http_keepalive_lent());
}

TEST(HttpPool, LargeBodyOnlyOnARecentConnection) {
  ManualClockScope clock;
  PlainServer s;
  HtsReply ok = hts_answer(200, "ok", kKeepAlive);
  ok.repeat = 1;
  http_test_server_set_default(&s.server, ok);
  EXPECT_EQ("ok", get(s.url("/first")));
  engine_clock_advance(6 * kClockSecond);
  std::string large(1000001, 'b');
  EXPECT_EQ("ok", get(s.url("/large"), &large));
  // A small body takes the connection idle for six seconds.
  engine_clock_advance(6 * kClockSecond);
  std::string small(1000000, 's');
  EXPECT_EQ("ok", get(s.url("/small"), &small));
  std::vector<HtsRequest> seen = http_test_server_requests(&s.server);
  ASSERT_EQ(3u, seen.size());
  EXPECT_EQ(1000001u, seen[1].body.size());
  EXPECT_NE(seen[0].conn, seen[1].conn);
  EXPECT_EQ(2, seen[2].nth);
}

TEST(HttpPool, ChunkedBodyWithTrailerThenReuse) {
  PlainServer s;
  http_test_server_add(&s.server, "/chunked",
                       hts_raw("HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nTransfer-Encoding: chunked\r\n\r\n"
                               "5\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\nX-Other: u\r\n\r\n"));
  http_test_server_add(&s.server, "/next", hts_answer(200, "next", kKeepAlive));
  EXPECT_EQ("hello world", get(s.url("/chunked")));
  EXPECT_EQ("next", get(s.url("/next")));
  std::vector<HtsRequest> seen = http_test_server_requests(&s.server);
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(seen[0].conn, seen[1].conn);
  EXPECT_EQ("GET /next HTTP/1.1", seen[1].head.substr(0, seen[1].head.find("\r\n")));
}

TEST(HttpPool, TunnelKeyedWithItsProxy) {
  struct Case {
    const char* url;
    const char* proxy;
    const char* key;
  } cases[] = {
      {"http://origin.test/", nullptr, "origin.test"},
      {"https://origin.test/", nullptr, "origin.test"},
      {"http://origin.test/", "http://proxy.test:8080", "proxy.test"},
      {"https://origin.test/", "http://proxy.test:8080", "origin.test@proxy.test:8080"},
  };
  for (const Case& c : cases) {
    HttpRequest req;
    memset(&req, 0, sizeof req);
    HttpExchange ex;
    memset(&ex, 0, sizeof ex);
    ex.request = &req;
    ASSERT_EQ(0, http_parse_url(&ex, c.url, &ex.url, 0));
    if (c.proxy) {
      ASSERT_EQ(0, http_parse_url(&ex, c.proxy, &ex.proxy, 1));
      ex.has_proxy = 1;
    }
    ex.target = (ex.has_proxy && !ex.url.tls) ? &ex.proxy : &ex.url;
    char key[HTTP_POOL_KEY_MAX];
    http_pool_key(&ex, key, sizeof key);
    EXPECT_STREQ(c.key, key) << c.url;
    http_url_free(&ex.url);
    http_url_free(&ex.proxy);
    free(ex.current_url);
  }
}

// The head on a parked connection: its first byte in a write of its own.
// A sequenced-packet socket keeps every write a record of its own.
TEST(HttpPool, HeadFirstByteWrittenAlone) {
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds));
  KeepAliveSlot conn;
  memset(&conn, 0, sizeof conn);
  conn.fd = fds[0];
  conn.port = 80;
  conn.keepalive_seconds = 30;
  conn.remaining_uses = HTTP_CONN_USES;
  ASSERT_EQ(0, http_keepalive_put("seqpacket.test", &conn));
  std::vector<std::string> records;
  std::thread server([&] {
    char buf[4096];
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(fds[1], buf, sizeof buf, 0);
      if (n <= 0) return;
      records.emplace_back(buf, (size_t)n);
      head += records.back();
    }
    const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nparked";
    send(fds[1], answer, sizeof answer - 1, MSG_NOSIGNAL);
  });
  EXPECT_EQ("parked", get("http://seqpacket.test/p"));
  server.join();
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ("G", records[0]);
  EXPECT_EQ(0u, records[1].find("ET /p HTTP/1.1\r\nHost: seqpacket.test\r\n"));
  // "Connection: close": the connection was not parked again.
  EXPECT_EQ(nullptr, http_keepalive_get("seqpacket.test", 80, nullptr, 0));
  close(fds[1]);
}

// Descriptor 0 is a connection like any other: a free slot is -1.
TEST(HttpPool, DescriptorZeroIsAConnection) {
  int saved_stdin = dup(0);
  int a[2], b[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, a));
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, b));
  ASSERT_EQ(0, dup2(a[0], 0));
  close(a[0]);
  KeepAliveSlot conn;
  memset(&conn, 0, sizeof conn);
  conn.fd = 0;
  conn.port = 80;
  conn.keepalive_seconds = 30;
  conn.remaining_uses = HTTP_CONN_USES;
  ASSERT_EQ(0, http_keepalive_put("zero.test", &conn));
  conn.fd = b[0];
  ASSERT_EQ(0, http_keepalive_put("zero.test", &conn));
  KeepAliveSlot* first = http_keepalive_get("zero.test", 80, nullptr, 0);
  KeepAliveSlot* second = http_keepalive_get("zero.test", 80, nullptr, 0);
  ASSERT_NE(nullptr, first);
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(0, first->fd);
  EXPECT_EQ(b[0], second->fd);
  EXPECT_EQ(nullptr, http_keepalive_get("zero.test", 80, nullptr, 0));
  EXPECT_EQ(2, http_keepalive_lent());
  http_keepalive_release(first, 1);
  http_keepalive_release(second, 1);
  EXPECT_EQ(0, http_keepalive_lent());
  EXPECT_EQ(0, dup2(saved_stdin, 0));
  close(saved_stdin);
  close(a[1]);
  close(b[1]);
}

}  // namespace

namespace {

// A day of keep-alive, as a server may grant.
const std::vector<std::string> kKeepADay = {"Connection: Keep-Alive", "Keep-Alive: timeout=86400, max=100"};

// The parked connection of the test's server (one at most), or none.
const KeepAliveSlot* parked_slot(uint16_t port) {
  KeepAliveEntry* e = http_keepalive_entry("127.0.0.1", 0);
  if (!e) return nullptr;
  for (const KeepAliveSlot& s : e->slots)
    if (s.fd >= 0 && !s.in_use && s.port == port) return &s;
  return nullptr;
}

}  // namespace

// A server's keep-alive time above what TCP_KEEPIDLE takes is held at the
// most it takes: the parked socket gets its keep-alive probes.
TEST(HttpPool, AKeepAliveOfADayIsHeldAtWhatTheSystemTakes) {
  PlainServer s;
  HtsReply ok = hts_answer(200, "kept", kKeepADay);
  ok.repeat = 1;
  http_test_server_set_default(&s.server, ok);
  LogCapture log;
  EXPECT_EQ("kept", get(s.url("/a")));
  KeepAliveEntry* entry = http_keepalive_entry("127.0.0.1", 0);
  ASSERT_NE(nullptr, entry);
  mutex_lock(&entry->mutex);
  const KeepAliveSlot* slot = parked_slot(s.server.port);
  int seconds = slot ? slot->keepalive_seconds : -1;
  int idle = -1;
  socklen_t len = sizeof idle;
  if (slot) getsockopt(slot->fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
  mutex_unlock(&entry->mutex);
  EXPECT_EQ(32767, seconds);
  EXPECT_EQ(32766, idle);
  EXPECT_EQ(0u, log.count("TCP_KEEPIDLE"));
  // The connection serves the next request as granted.
  EXPECT_EQ("kept", get(s.url("/b")));
  EXPECT_EQ(1u, connections(&s.server));
}

// A parked HTTPS connection serves only under the trust it was verified
// under: once the client's trust is withdrawn or moved to a CA that did not
// sign the server's certificate, the next request (a plain request, or
// http_fetch's POST with its token) connects anew and is refused, though the
// server granted a day of keep-alive; the parked connection is closed, never
// lent. With the right trust again the next request is served.
TEST(HttpPool, AParkedTlsConnectionServesOnlyUnderItsTrust) {
  TestCerts other_ca;
  ASSERT_EQ(0, test_certs_make(&other_ca, "127.0.0.1"));
  const struct {
    const char* what;
    const char* ca;  // the trust after the first request; none: withdrawn
    bool fetch;
  } cases[] = {
      {"trust withdrawn, a request", nullptr, false},
      {"trust moved, a request", other_ca.ca_path, false},
      {"trust withdrawn, http_fetch", nullptr, true},
      {"trust moved, http_fetch", other_ca.ca_path, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ManualClockScope clock;
    TlsServer s;  // trusted by the client
    HtsReply ok = hts_answer(200, "kept", kKeepADay);
    ok.repeat = 1;
    http_test_server_set_default(&s.server, ok);
    ASSERT_EQ("kept", get(s.url("/a")));
    ASSERT_EQ(1, parked(s.server.port));
    // An engine-hour later, under another trust.
    engine_clock_advance(3600 * kClockSecond);
    ASSERT_EQ(0, ssl_set_ca_location(c.ca, nullptr));
    if (c.fetch) {
      const std::string url = s.url("/ice");
      HttpFetch fetch;
      memset(&fetch, 0, sizeof fetch);
      fetch.url = url.c_str();
      fetch.post = "access_token=not-for-strangers";
      fetch.header_timeout_ms = 10000;
      fetch.body_timeout_ms = 10000;
      EXPECT_NE(0, http_fetch(&fetch));
    } else {
      EXPECT_EQ("(failed)", get(s.url("/b")));
    }
    HtsStats stats = http_test_server_stats(&s.server);
    EXPECT_EQ(1u, stats.requests);
    EXPECT_EQ(1u, stats.handshakes);
    EXPECT_EQ(0, parked(s.server.port));
    for (const HtsRequest& r : http_test_server_requests(&s.server))
      EXPECT_EQ(std::string::npos, r.raw.find("access_token"));

    ASSERT_EQ(0, ssl_set_ca_location(s.server.ca_path, nullptr));
    EXPECT_EQ("kept", get(s.url("/c")));
    EXPECT_EQ(2u, http_test_server_stats(&s.server).handshakes);
  }
  ASSERT_EQ(0, ssl_set_ca_location(nullptr, nullptr));
  test_certs_remove(&other_ca);
}

// A connection lent when the trust changes finishes the request it carries
// (it was verified under the trust of its lending) and goes back to the
// pool, where the change's closing of parked connections did not reach it;
// the next request does not get it: it connects anew under the new trust
// and is refused.
TEST(HttpPool, AConnectionLentAcrossATrustChangeServesNoLaterRequest) {
  TestCerts other_ca;
  ASSERT_EQ(0, test_certs_make(&other_ca, "127.0.0.1"));
  {
    TlsServer s;
    HtsReply ok = hts_answer(200, "kept", kKeepADay);
    ok.repeat = 1;
    http_test_server_set_default(&s.server, ok);
    ASSERT_EQ("kept", get(s.url("/a")));
    ASSERT_EQ(1, parked(s.server.port));
    HtsReply slow = hts_answer(200, "slow", kKeepADay);
    slow.stop = HTS_STOP_STALL;
    slow.stop_in_head = 1;
    http_test_server_set_default(&s.server, slow);
    std::string body;
    std::thread lent([&] { body = get(s.url("/b")); });
    ASSERT_TRUE(http_test_server_wait_requests(&s.server, 2, 20000));
    ASSERT_EQ(0, parked(s.server.port));
    ASSERT_EQ(0, ssl_set_ca_location(other_ca.ca_path, nullptr));
    // The client takes in the change while the connection is lent.
    ASSERT_NE(nullptr, http_tls_context());
    http_test_server_release(&s.server);
    lent.join();
    EXPECT_EQ("slow", body);
    EXPECT_EQ(1, parked(s.server.port));

    http_test_server_set_default(&s.server, ok);
    EXPECT_EQ("(failed)", get(s.url("/c")));
    EXPECT_EQ(2u, http_test_server_stats(&s.server).requests);
    EXPECT_EQ(0, parked(s.server.port));
  }
  ASSERT_EQ(0, ssl_set_ca_location(nullptr, nullptr));
  test_certs_remove(&other_ca);
}
