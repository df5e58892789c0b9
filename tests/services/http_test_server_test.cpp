// The loopback HTTP test server and the nginx fixture, driven by raw sockets
// and OpenSSL client code written here (never by the library's HTTP client,
// which they exist to test).
#include "support/http_test_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/socket.h"
#include "support/nginx_fixture.h"

namespace {

// Upper limit in milliseconds for the waits on server state. It is passed as a timeout and not
// slept, so a passing test does not pay for it.
const uint32_t kWaitMs = 10000;

// ---- A raw client: plain TCP or TLS over it ---------------------------------------------

struct Link {
  // Owns the socket and the OpenSSL objects, and the destructor releases what was set, so a link
  // that failed halfway through connecting cleans up as well. A copy would free the same handles
  // twice, so links are passed by pointer. The end of a Link's scope is also how a test closes its
  // client side.
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  // link_take removes bytes from the front and the rest stays here. A read that draws in the start
  // of the next response therefore loses nothing.
  std::string pending;  // bytes read past the last response
  ~Link() {
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and the
    // close below is still needed.
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) close(fd);
  }
};

// Connects to 127.0.0.1:port; reads give up after 10 s so a faulty server
// fails the test instead of hanging it.
int link_connect(Link* l, uint16_t port) {
  // The address is passed in network byte order and the port as a plain host number.
  l->fd = tcp_socket_ipv4_plain(htonl(INADDR_LOOPBACK), port, 0);
  if (l->fd < 0) return -1;
  struct timeval tv = {10, 0};
  // With this timeout a silent server makes recv return -1, which link_fill reports as a failure.
  // SSL_read fails in the same way, because it reads through the same socket.
  setsockopt(l->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return 0;
}

// TLS handshake over the connected socket, verifying the chain against
// ca_path and the certificate against the address 127.0.0.1.
int link_tls(Link* l, const char* ca_path) {
  // The socket may already have carried plain HTTP, as after a CONNECT. OpenSSL then reads
  // straight from the descriptor, so l->pending must not hold any bytes of the handshake by this
  // point.
  l->ctx = SSL_CTX_new(TLS_client_method());
  if (!l->ctx || SSL_CTX_load_verify_locations(l->ctx, ca_path, nullptr) != 1) return -1;
  SSL_CTX_set_verify(l->ctx, SSL_VERIFY_PEER, nullptr);
  l->ssl = SSL_new(l->ctx);
  // The expected address has to be set before SSL_connect, because the certificate is matched
  // against it during the handshake. Without this line a certificate for another host would pass,
  // as long as its chain verified.
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(l->ssl), "127.0.0.1");
  SSL_set_fd(l->ssl, l->fd);
  // SSL_connect returns 1 only for a completed handshake; 0 and negative values both count as
  // failure here.
  return SSL_connect(l->ssl) == 1 && SSL_get_verify_result(l->ssl) == X509_V_OK ? 0 : -1;
}

// Passing tls as 0 leaves l->ssl null, and that null is what link_send, link_fill and link_quiet
// use to choose the plain socket.
int link_open(Link* l, const HttpTestServer& server, int tls) {
  if (link_connect(l, server.port) != 0) return -1;
  return tls ? link_tls(l, server.ca_path) : 0;
}

// The function returns void because ASSERT_EQ needs that. A failed assertion leaves only this
// function: the calling test is marked as failed but runs on to its next line.
void link_send(Link* l, const std::string& bytes) {
  if (l->ssl) {
    ASSERT_EQ(static_cast<int>(bytes.size()), SSL_write(l->ssl, bytes.data(), static_cast<int>(bytes.size())));
  } else {
    // MSG_NOSIGNAL turns a write to a closed connection into an error. Otherwise SIGPIPE would
    // kill the whole test process.
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), send(l->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
  }
}

// More bytes into l->pending: their number, 0 at the end, -1 on failure.
int link_fill(Link* l) {
  char buf[16384];
  // The cast to int is lossless, since recv cannot return more than the 16384 bytes of the buffer.
  int n = l->ssl ? SSL_read(l->ssl, buf, sizeof buf) : static_cast<int>(recv(l->fd, buf, sizeof buf, 0));
  if (n > 0) l->pending.append(buf, static_cast<size_t>(n));
  // Negative results are folded into -1. A timeout and a reset look the same to the caller, who
  // has to look at errno to tell them apart.
  return n < 0 ? -1 : n;
}

// Removes and returns up to n bytes. substr stops at the end of pending and the erase uses the
// length actually taken, so asking for more than is there is harmless.
std::string link_take(Link* l, size_t n) {
  std::string out = l->pending.substr(0, n);
  l->pending.erase(0, out.size());
  return out;
}

// Exactly n bytes (fewer when the stream ends).
std::string link_read_n(Link* l, size_t n) {
  // Bytes left from an earlier read are used first, so the socket is not touched when pending
  // already holds n. A timeout also ends the loop, and the short result then fails the caller's
  // comparison.
  while (l->pending.size() < n && link_fill(l) > 0) {
  }
  return link_take(l, n);
}

// Everything up to the end of the stream; *end_rc the last read's result.
std::string link_read_all(Link* l, int* end_rc = nullptr) {
  // The value left in r is 0 for an orderly end and -1 for an error or a timeout. Tests set their
  // variable to 1 beforehand, a value this function never stores, so a result that was not written
  // cannot pass for a clean end.
  int r;
  while ((r = link_fill(l)) > 0) {
  }
  if (end_rc) *end_rc = r;
  return link_take(l, l->pending.size());
}

// One whole response: head, then a Content-Length or chunked body (none
// for a HEAD request).
std::string link_read_response(Link* l, bool head_only = false) {
  size_t end;
  // If the stream ends before the blank line, what has arrived is returned, so the test's
  // comparison shows the partial head.
  while ((end = l->pending.find("\r\n\r\n")) == std::string::npos)
    if (link_fill(l) <= 0) return link_take(l, l->pending.size());
  std::string head = l->pending.substr(0, end + 4);
  // A HEAD answer may announce a length or chunking with no body behind it. Without this early
  // return the code below would wait for bytes that never come. The answer to a CONNECT is read
  // this way too.
  if (head_only) return link_take(l, head.size());
  if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
    // The search starts at the blank line and not after it, because the CR LF before the last
    // chunk may be the one that ends the head. For an empty body, "\r\n\r\n0\r\n\r\n", the match
    // is at end + 2. Chunk data in these tests must not contain the same seven bytes.
    while (l->pending.find("\r\n0\r\n\r\n", end) == std::string::npos)
      if (link_fill(l) <= 0) return link_take(l, l->pending.size());
    // Seven is the length of the terminator: CR LF, "0" and two more CR LF pairs. The chunk
    // framing stays in the result, which lets a test compare the chunk sizes.
    return link_take(l, l->pending.find("\r\n0\r\n\r\n", end) + 7);
  }
  size_t cl = head.find("Content-Length: ");
  // Sixteen is the length of "Content-Length: ", so parsing starts at the first digit. The match
  // is case-sensitive. With no such line the body counts as empty, so an answer that ends with the
  // connection must be read with link_read_all.
  size_t body = cl == std::string::npos ? 0 : strtoul(head.c_str() + cl + 16, nullptr, 10);
  return link_read_n(l, head.size() + body);
}

// Nothing arrives within ms. Only a check that the server holds back: an
// answer that arrives later than ms is not caught, one in time never fails.
bool link_quiet(Link* l, int ms) {
  // Bytes already read or already decrypted no longer make the socket readable, so poll would miss
  // them. They are checked first.
  if (!l->pending.empty() || (l->ssl && SSL_pending(l->ssl) > 0)) return false;
  struct pollfd p = {l->fd, POLLIN, 0};
  // Only a timeout returns 0. A close by the server makes the socket readable and so counts as
  // noise, not as quiet.
  return poll(&p, 1, ms) == 0;
}

// The target is inserted as it is, so a query or an absolute URL works. Text in extra must consist
// of whole header lines, each with its own CR LF, because the blank line follows it directly.
std::string get(const std::string& target, const std::string& extra = std::string()) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// Needs a response with a complete head. The body is returned as it came over the wire, so a
// chunked one still has its framing.
std::string body_of(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }

std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

struct ServerFixture : ::testing::Test {
  HttpTestServer server;
  // Each test calls this itself because the TLS mode differs between tests and has to be known
  // before the server starts.
  void start(HtsTls tls = HTS_PLAIN) {
    HttpTestServerConfig config;
    config.tls = tls;
    ASSERT_EQ(0, http_test_server_start(&server, &config));
  }
  // Runs even when an assertion has ended the test early. After a test that stopped the server
  // itself this is a second stop, so stopping twice has to keep working.
  void TearDown() override { http_test_server_stop(&server); }
};

typedef ServerFixture HttpTestServerTest;

// ---- Answers, recording, choosing -------------------------------------------------------------

TEST_F(HttpTestServerTest, RecordsTheRequestExactlyAndSendsTheExactAnswer) {
  start();
  http_test_server_add(&server, "/a", hts_answer(200, "hello", {"X-Test: 1"}));
  Link l;
  ASSERT_EQ(0, link_open(&l, server, 0));
  // The extra spaces around the length are deliberate. The raw record must keep them, while
  // hts_header has to find the line whatever its case and return "3" without them.
  std::string request = "POST /a?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length:  3 \r\n\r\nabc";
  link_send(&l, request);
  EXPECT_EQ("HTTP/1.1 200 OK\r\nX-Test: 1\r\nContent-Length: 5\r\n\r\nhello", link_read_response(&l));
  // The record is read only after this wait, so the test does not rely on the server having
  // recorded the request before the client saw the answer.
  ASSERT_TRUE(http_test_server_wait_requests(&server, 1, kWaitMs));
  HtsRequest r = http_test_server_requests(&server)[0];
  EXPECT_EQ(request, r.raw);
  // The head runs up to and including the blank line, which is the request without the three bytes
  // of "abc".
  EXPECT_EQ(request.substr(0, request.size() - 3), r.head);
  EXPECT_EQ("abc", r.body);
  EXPECT_EQ("POST", r.method);
  EXPECT_EQ("/a?x=1", r.target);
  EXPECT_EQ("HTTP/1.1", r.version);
  EXPECT_EQ("3", hts_header(r, "content-length"));
  // Connections and the requests within them are numbered from 1, while the returned vectors are
  // indexed from 0.
  EXPECT_EQ(1, r.conn);
  EXPECT_EQ(1, r.nth);
  EXPECT_EQ(0, r.tls);
  EXPECT_EQ(200, r.status);
  EXPECT_EQ(request, http_test_server_connections(&server)[0].raw);
}

// The cases share one set of replies, and a reply without repeat is used up by its first match, so
// their order matters. If "/y?q" came before the second "/r", it would get "first" and "/r" would
// get "second".
TEST_F(HttpTestServerTest, ChoosesByHandlerThenPathThenOrderThenDefault) {
  start();
  http_test_server_add(&server, "/r", hts_redirect(302, "/next"));
  http_test_server_add(&server, "", hts_answer(201, "first"));
  http_test_server_add(&server, "", hts_answer(202, "second"));
  HtsReply rep = hts_answer(203, "again");
  rep.repeat = 1;
  http_test_server_add(&server, "/rep", rep);
  http_test_server_set_default(&server, hts_answer(410, "gone"));
  // The handler is asked before the scripted replies. Returning 0 passes the request on to them;
  // returning 1 sends what was written to *reply.
  http_test_server_set_handler(&server, [](const HtsRequest& req, HtsReply* reply) {
    if (req.target != "/h") return 0;
    *reply = hts_answer(299, "handled");
    reply->reason = "Handled";
    return 1;
  });
  struct Case {
    const char* target;
    const char* status_line;
    const char* body;
  } cases[] = {
      {"/r?x=1", "HTTP/1.1 302 Found", ""},     // the path without its query
      {"/r", "HTTP/1.1 201 Created", "first"},  // "/r" used up: the ordered replies
      {"/y?q", "HTTP/1.1 202 Accepted", "second"},
      {"/rep", "HTTP/1.1 203 Non-Authoritative Information", "again"},
      {"http://example.test/rep", "HTTP/1.1 203 Non-Authoritative Information",
       "again"},  // absolute form, repeated reply
      {"/h", "HTTP/1.1 299 Handled", "handled"},
      {"/z", "HTTP/1.1 410 Gone", "gone"},
  };
  Link l;
  ASSERT_EQ(0, link_open(&l, server, 0));
  for (const Case& c : cases) {
    link_send(&l, get(c.target));
    std::string response = link_read_response(&l);
    EXPECT_EQ(c.status_line, status_line(response)) << c.target;
    EXPECT_EQ(c.body, body_of(response)) << c.target;
  }
  ASSERT_TRUE(http_test_server_wait_requests(&server, 7, kWaitMs));
  // The seven requests share one connection, so the last one is also the seventh on it.
  EXPECT_EQ(7, http_test_server_requests(&server)[6].nth);
}

TEST_F(HttpTestServerTest, RedirectsStatusLinesAndOpenEndedBodies) {
  start();
  Link l;
  ASSERT_EQ(0, link_open(&l, server, 0));
  // One reply is added per round and used up by that round's request, so the same path can answer
  // with a new status each time.
  for (int status : {301, 302, 303, 307}) {
    http_test_server_add(&server, "/", hts_redirect(status, "http://127.0.0.1:1/b"));
    link_send(&l, get("/"));
    std::string response = link_read_response(&l);
    // "HTTP/1.1 " is nine characters long, so the three digits of the status start at offset 9.
    // Later tests cut the status out in the same way.
    EXPECT_EQ(std::to_string(status), response.substr(9, 3));
    EXPECT_NE(std::string::npos, response.find("\r\nLocation: http://127.0.0.1:1/b\r\nContent-Length: 0\r\n\r\n"));
  }
  HtsReply versionless = hts_answer(200, "v");
  // This text replaces the whole first line, version and reason included, so a client can be given
  // a line that does not follow the standard form.
  versionless.status_line = "HTTP 200";
  http_test_server_add(&server, "/", versionless);
  link_send(&l, get("/"));
  EXPECT_EQ("HTTP 200\r\nContent-Length: 1\r\n\r\nv", link_read_response(&l));
  // A body without a length ends with the connection.
  HtsReply open_ended = hts_answer(200, "to the end");
  // This has to be the last request on the link: without a length only the closing of the
  // connection marks the end of the body.
  open_ended.no_length = 1;
  http_test_server_add(&server, "/", open_ended);
  link_send(&l, get("/"));
  int end_rc = 1;
  EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\nto the end", link_read_all(&l, &end_rc));
  EXPECT_EQ(0, end_rc);
}

TEST_F(HttpTestServerTest, KeepsConnectionsOpenUntilCloseAndCountsThem) {
  start();
  // The answer says Keep-Alive even to the request that asks for a close below, so the test also
  // shows that the request's wish decides.
  HtsReply ok = hts_answer(200, "ok", {"Connection: Keep-Alive"});
  ok.repeat = 1;
  http_test_server_add(&server, "", ok);
  Link l;
  ASSERT_EQ(0, link_open(&l, server, 0));
  for (int i = 0; i < 3; i++) {
    link_send(&l, get("/k"));
    EXPECT_EQ("ok", body_of(link_read_response(&l)));
  }
  link_send(&l, get("/k", "Connection: close\r\n"));
  EXPECT_EQ("ok", body_of(link_read_response(&l)));
  int end_rc = 1;
  EXPECT_EQ("", link_read_all(&l, &end_rc));
  EXPECT_EQ(0, end_rc);  // the server closed after "Connection: close"
  Link second;
  ASSERT_EQ(0, link_open(&second, server, 0));
  link_send(&second, get("/k"));
  // The answer is read and dropped so that nothing of it is left over when the final read below
  // expects an empty string.
  link_read_response(&second);
  ASSERT_TRUE(http_test_server_wait_requests(&server, 5, kWaitMs));
  std::vector<HtsRequest> seen = http_test_server_requests(&server);
  // Four requests went over the first connection, so nth runs from 1 to 4 there. The fifth request
  // belongs to connection 2.
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(1, seen[static_cast<size_t>(i)].conn);
    EXPECT_EQ(i + 1, seen[static_cast<size_t>(i)].nth);
  }
  EXPECT_EQ(2, seen[4].conn);
  EXPECT_EQ(2u, http_test_server_stats(&server).connections);
  // An idle connection is dropped when the test closes all.
  http_test_server_close_all(&server);
  EXPECT_EQ("", link_read_all(&second, &end_rc));
  EXPECT_EQ(0, end_rc);
}

TEST_F(HttpTestServerTest, ChunksAndWritesAreCutAtTheGivenPositions) {
  start();
  // The numbers are cut positions in the body, not chunk sizes. Cuts at 3 and 5 in these 12 bytes
  // give "hel", "lo" and " world!", that is, chunks of 3, 2 and 7 bytes.
  HtsReply r = hts_chunked("hello world!", {3, 5});
  // These fields change how the bytes are spread over writes, not the bytes themselves. TCP does
  // not keep write boundaries, so the client can check only that the stream is whole.
  r.splits = {1, 10, 30};
  r.piece = 4;
  r.pace_ms = 1;
  r.repeat = 1;
  http_test_server_add(&server, "/c", r);
  Link l;
  ASSERT_EQ(0, link_open(&l, server, 0));
  link_send(&l, get("/c"));
  EXPECT_EQ("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
            "3\r\nhel\r\n2\r\nlo\r\n7\r\n world!\r\n0\r\n\r\n",
            link_read_response(&l));
  link_send(&l, "HEAD /c HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // The head announces a chunked body that a HEAD answer does not carry, so it is read with
  // head_only; otherwise the reader would wait for a last chunk.
  EXPECT_EQ("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", link_read_response(&l, true));
  EXPECT_TRUE(link_quiet(&l, 50));  // no body after the head of a HEAD answer
}

TEST_F(HttpTestServerTest, TrickledAnswerArrivesWhole) {
  start();
  std::string body;
  // The counter wraps after 255, so 300 bytes cover each byte value at least once, NUL, CR and LF
  // included. A server that treated the body as text would show here.
  for (int i = 0; i < 300; i++) body += static_cast<char>(i);
  HtsReply r = hts_answer(200, body);
  r.piece = 7;
  r.pace_ms = 1;
  http_test_server_add(&server, "/t", r);
  Link l;
  ASSERT_EQ(0, link_open(&l, server, 0));
  link_send(&l, get("/t"));
  EXPECT_EQ(body, body_of(link_read_response(&l)));
}

TEST_F(HttpTestServerTest, FileAnswersRangesWith206And416) {
  start();
  std::string entity;
  // The letters repeat every 26 bytes, so a range that starts a few bytes off gives different text
  // and not just a different length.
  for (int i = 0; i < 1000; i++) entity += static_cast<char>('a' + i % 26);
  // mkstemp writes the final name into this array, so it must be writable and cannot be a string
  // literal pointer. The server reads the file by that name, so it is removed only after the last
  // case.
  char path[] = "/tmp/kestro-hts-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(1000, write(fd, entity.data(), entity.size()));
  close(fd);
  struct Case {
    // An open-ended range runs to the last byte and a suffix range counts from the end, so "900-"
    // and "-100" both mean bytes 900 to 999. An end past the file is clamped: "990-2000" gives ten
    // bytes. A start at 1000, the size itself, is outside the file and gives 416.
    const char* range;  // nullptr: no Range line
    int ignore;
    int status;
    const char* content_range;  // nullptr: none
    size_t first, length;
  } cases[] = {
      {nullptr, 0, 200, nullptr, 0, 1000},
      {"bytes=0-99", 0, 206, "bytes 0-99/1000", 0, 100},
      {"bytes=900-", 0, 206, "bytes 900-999/1000", 900, 100},
      {"bytes=-100", 0, 206, "bytes 900-999/1000", 900, 100},
      {"bytes=990-2000", 0, 206, "bytes 990-999/1000", 990, 10},
      {"bytes=1000-", 0, 416, "bytes */1000", 0, 0},
      {"bytes=5-1", 0, 200, nullptr, 0, 1000},      // malformed: ignored
      {"bytes=0-1,5-6", 0, 200, nullptr, 0, 1000},  // several ranges: the whole entity
      {"bytes=10-", 1, 200, nullptr, 0, 1000},      // a server that ignores ranges
  };
  Link l;
  ASSERT_EQ(0, link_open(&l, server, 0));
  for (const Case& c : cases) {
    // A fresh reply per case lets ignore_range apply to exactly one request.
    HtsReply r = hts_file(path);
    r.ignore_range = c.ignore;
    http_test_server_add(&server, "/f", r);
    link_send(&l, get("/f", c.range ? std::string("Range: ") + c.range + "\r\n" : std::string()));
    std::string response = link_read_response(&l);
    std::string label = c.range ? c.range : "none";
    EXPECT_EQ(std::to_string(c.status), response.substr(9, 3)) << label;
    // "Content-Range: " is 15 characters long, so the value starts at cr + 15 and runs to the next
    // CR LF. A missing line gives an empty string, which is what the cases with a null
    // content_range expect.
    size_t cr = response.find("Content-Range: ");
    EXPECT_EQ(c.content_range ? std::string(c.content_range) : std::string(),
              cr == std::string::npos ? std::string() : response.substr(cr + 15, response.find("\r\n", cr) - cr - 15))
        << label;
    EXPECT_EQ(entity.substr(c.first, c.length), body_of(response)) << label;
  }
  unlink(path);
}

// ---- Stalls and cuts --------------------------------------------------------------------------

TEST_F(HttpTestServerTest, StallHoldsTheAnswerAtItsPointUntilReleased) {
  start();
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nstall!";
  // The offset where the body starts: the whole answer without the six bytes of "stall!".
  const size_t head = answer.size() - 6;
  struct Case {
    // The position counts from the start of the answer when in_head is set and from the start of
    // the body when it is not. With {3, 0} the client first gets the 38 bytes of the head and
    // "sta", and "ll!" after the release.
    int64_t at;
    int in_head;
    size_t sent;  // bytes the client gets before the release
  } cases[] = {{0, 1, 0}, {5, 1, 5}, {0, 0, head}, {3, 0, head + 3}};
  Link l;
  ASSERT_EQ(0, link_open(&l, server, 0));
  size_t n = 0;
  for (const Case& c : cases) {
    HtsReply r = hts_answer(200, "stall!");
    r.stop = HTS_STOP_STALL;
    r.stop_at = c.at;
    r.stop_in_head = c.in_head;
    http_test_server_add(&server, "/s", r);
    link_send(&l, get("/s"));
    // For a case with nothing sent this returns at once with an empty string, and the quiet check
    // below does the real work.
    EXPECT_EQ(answer.substr(0, c.sent), link_read_n(&l, c.sent));
    EXPECT_TRUE(link_quiet(&l, 50)) << c.sent;
    ASSERT_TRUE(http_test_server_wait_requests(&server, ++n, kWaitMs));  // its stall has begun
    http_test_server_release(&server);
    EXPECT_EQ(answer.substr(c.sent), link_read_n(&l, answer.size() - c.sent));
  }
}

TEST_F(HttpTestServerTest, StallEndsWhenTheClientCloses) {
  start();
  HtsReply r = hts_answer(200, "never");
  r.stop = HTS_STOP_STALL;
  http_test_server_add(&server, "/s", r);
  {
    Link l;
    ASSERT_EQ(0, link_open(&l, server, 0));
    link_send(&l, get("/s"));
    // Waiting for the first byte makes sure that the server is already answering when the link
    // closes at the end of this block.
    link_read_n(&l, 1);
  }
  // The client is gone, so only the server's own state can show that the stall has ended. Without
  // the close being noticed the connection would stay open and this wait would run out.
  EXPECT_TRUE(http_test_server_wait(
      &server, [](const HtsState& s) { return s.connections.size() == 1 && !s.connections[0].open; }, kWaitMs));
  // Tells an end caused by the client from one that the server chose itself.
  EXPECT_EQ(1, http_test_server_connections(&server)[0].peer_closed);
}

TEST_F(HttpTestServerTest, CloseAndResetCutTheBody) {
  start();
  HtsReply close_reply = hts_answer(200, "0123456789");
  close_reply.stop = HTS_STOP_CLOSE;
  // The head still promises ten bytes, but only "0123" follows. The client sees an orderly end in
  // the middle of a body, which is why end_rc must be 0 below.
  close_reply.stop_at = 4;
  http_test_server_add(&server, "/close", close_reply);
  Link l;
  ASSERT_EQ(0, link_open(&l, server, 0));
  link_send(&l, get("/close"));
  int end_rc = 1;
  EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123", link_read_all(&l, &end_rc));
  EXPECT_EQ(0, end_rc);

  // The copy keeps the cut after four bytes, so the two answers differ only in how the connection
  // ends.
  HtsReply reset_reply = close_reply;
  reset_reply.stop = HTS_STOP_RESET;
  http_test_server_add(&server, "/reset", reset_reply);
  Link r;
  ASSERT_EQ(0, link_open(&r, server, 0));
  link_send(&r, get("/reset"));
  // The client does not read until the server has dropped the connection, so the reset is there
  // before the first recv. The first link is still in the list, which makes this connection index
  // 1.
  ASSERT_TRUE(http_test_server_wait(
      &server, [](const HtsState& s) { return s.connections.size() == 2 && !s.connections[1].open; }, kWaitMs));
  // Cleared so that ECONNRESET below must come from this read and not from an earlier call.
  errno = 0;
  std::string got = link_read_all(&r, &end_rc);
  EXPECT_EQ(-1, end_rc);
  EXPECT_EQ(ECONNRESET, errno);
  // A reset may throw away bytes that the client has not read yet, so only the upper limit is
  // certain: nothing beyond the cut was sent.
  EXPECT_LE(got.size(), std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123").size());
}

TEST_F(HttpTestServerTest, StopIsBoundedWhateverTheClientsDo) {
  start();
  HtsReply silent = hts_answer(200, "x");
  silent.stop = HTS_STOP_STALL;
  silent.stop_in_head = 1;
  http_test_server_add(&server, "/silent", silent);
  // Three ways for a client to hold a server up: waiting in a stalled answer, never sending
  // anything, and stopping in the middle of a request head.
  Link stalled, idle, partial;
  ASSERT_EQ(0, link_open(&stalled, server, 0));
  ASSERT_EQ(0, link_open(&idle, server, 0));
  ASSERT_EQ(0, link_open(&partial, server, 0));
  link_send(&stalled, get("/silent"));
  link_send(&partial, "GET /half HTTP/1.1\r\nHo");
  // One request and three connections is the full state: the half head does not count as a
  // request. Waiting for it ensures that the stop meets all three clients and not a server that
  // has yet to accept them.
  ASSERT_TRUE(http_test_server_wait(
      &server, [](const HtsState& s) { return s.requests.size() == 1 && s.connections.size() == 3; }, kWaitMs));
  auto t0 = std::chrono::steady_clock::now();
  http_test_server_stop(&server);
  // A stop that waited on any client would never end.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  int end_rc = 1;
  // The stop has to end the stalled connection in an orderly way, so the client reads 0 and not an
  // error or a timeout.
  link_read_all(&stalled, &end_rc);
  EXPECT_EQ(0, end_rc);
}

// ---- Authentication ------------------------------------------------------------------------------

// RFC 2617's example (section 3.5): its published response for qop=auth.
HtsAuth rfc2617_auth() {
  HtsAuth a;
  a.user = "Mufasa";
  a.password = "Circle Of Life";
  a.realm = "testrealm@host.com";
  a.nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
  a.opaque = "5ccc069c403ebaf9f0171e9517f40e41";
  a.algorithm = "";
  return a;
}

// One attempt to log in and what the server must record about it. The detail text is compared
// exactly, so a refusal for the wrong reason fails the test too.
struct AuthCase {
  const char* label;
  std::string authorization;  // "" sends no line
  HtsAuthResult result;
  const char* detail;
};

// Sends the cases one after another over a single connection, with one reply queued for each. A
// refusal must therefore leave the connection open, or the next case would fail.
void run_auth_cases(HttpTestServer* server, const HtsAuth& auth, const char* target,
                    const std::vector<AuthCase>& cases) {
  HtsReply r;
  r.kind = HTS_AUTH;
  r.auth = auth;
  r.body = "in";
  // Case i is compared with recorded request i, so requests from earlier in the test have to be
  // cleared first. Some tests call this function twice on one server.
  http_test_server_clear(server);
  Link l;
  ASSERT_EQ(0, link_open(&l, *server, 0));
  for (size_t i = 0; i < cases.size(); i++) {
    const AuthCase& c = cases[i];
    http_test_server_add(server, "", r);
    // A proxy challenge uses its own header name and answers 407 in place of 401. The target may
    // then be an absolute URL.
    std::string name = auth.proxy ? "Proxy-Authorization: " : "Authorization: ";
    link_send(&l, get(target, c.authorization.empty() ? "" : name + c.authorization + "\r\n"));
    std::string response = link_read_response(&l);
    bool ok = c.result == HTS_AUTH_BASIC_OK || c.result == HTS_AUTH_DIGEST_OK;
    EXPECT_EQ(ok ? "200" : auth.proxy ? "407" : "401", response.substr(9, 3)) << c.label;
    ASSERT_TRUE(http_test_server_wait_requests(server, i + 1, kWaitMs));
    HtsRequest seen = http_test_server_requests(server)[i];
    EXPECT_EQ(c.result, seen.auth) << c.label;
    EXPECT_EQ(c.detail, seen.auth_detail) << c.label;
  }
}

TEST_F(HttpTestServerTest, DigestAnswersAreCheckedAgainstThePublishedExample) {
  start();
  // The example's intermediate values, as published.
  EXPECT_EQ("939e7578ed9e3c518a452acee763bce9", hts_md5_hex("Mufasa:testrealm@host.com:Circle Of Life"));
  // The second of the two inner hashes covers the method and the URI. The first covers user, realm
  // and password. The response hash is built from both, so a mistake in either is found here
  // before the full check.
  EXPECT_EQ("39aff3a2bab6126f332b942af96d3366", hts_md5_hex("GET:/dir/index.html"));
  HtsAuth a = rfc2617_auth();
  HtsReply challenge;
  challenge.kind = HTS_AUTH;
  challenge.auth = a;
  http_test_server_add(&server, "", challenge);
  Link l;
  ASSERT_EQ(0, link_open(&l, server, 0));
  link_send(&l, get("/dir/index.html"));
  EXPECT_EQ(
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"testrealm@host.com\", "
      "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", qop=\"auth\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"\r\n"
      "Content-Length: 0\r\n\r\n",
      link_read_response(&l));

  const std::string common =
      "username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", ";
  const std::string rfc = "Digest " + common +
                          "uri=\"/dir/index.html\", qop=auth, nc=00000001, cnonce=\"0a4f113b\", "
                          "response=\"6629fae49393a05397450978507c4ef1\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";
  // Order, spacing and quoting do not enter the hash, so the response value is the same as in the
  // other layout and the parser alone decides whether it passes.
  const std::string compact =  // the quoted qop and comma layout of "%s: Digest username=..."
      "Digest username=\"Mufasa\",realm=\"testrealm@host.com\",nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\","
      "uri=\"/dir/index.html\",response=\"6629fae49393a05397450978507c4ef1\",qop=\"auth\", cnonce=\"0a4f113b\", "
      "nc=00000001,opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";
  std::string wrong = rfc;
  // Changes the first hex digit from 6 to 7. The header stays well formed and only the comparison
  // of the hash can refuse it.
  wrong.replace(wrong.find("6629fae4"), 1, "7");
  std::string other_uri = rfc;
  // The replaced URI is 15 characters long. The response was computed for the old one, yet the
  // expected detail names the URI, so that check has to come before the hash.
  other_uri.replace(other_uri.find("/dir/index.html"), 15, "/dir/other.html");
  // Works because opaque is the last field of the string. The hash does not cover it, so the
  // response is still right and only the separate comparison of opaque can fail.
  std::string no_opaque = rfc.substr(0, rfc.find(", opaque="));
  run_auth_cases(
      &server, a, "/dir/index.html",
      {
          {"none", "", HTS_AUTH_MISSING, ""},
          {"rfc", rfc, HTS_AUTH_DIGEST_OK, "digest ok nc=00000001"},
          {"compact", compact, HTS_AUTH_DIGEST_OK, "digest ok nc=00000001"},
          {"wrong response", wrong, HTS_AUTH_FAILED, "digest response differs"},
          {"other uri", other_uri, HTS_AUTH_FAILED, "uri differs from the request target"},
          {"opaque missing", no_opaque, HTS_AUTH_FAILED, "opaque differs"},
          {"basic not offered", "Basic TXVmYXNhOkNpcmNsZSBPZiBMaWZl", HTS_AUTH_FAILED, "scheme not offered: Basic"},
      });
}

TEST_F(HttpTestServerTest, DigestWithoutQopAndWithMd5SessInBothForms) {
  start();
  HtsAuth a = rfc2617_auth();
  a.qop = "";
  // The two inner hashes confirmed in the test above, reused here as hex text.
  const std::string ha1 = "939e7578ed9e3c518a452acee763bce9", ha2 = "39aff3a2bab6126f332b942af96d3366";
  const std::string head = "Digest username=\"Mufasa\",realm=\"testrealm@host.com\",nonce=\"" + a.nonce +
                           "\",uri=\"/dir/index.html\",response=\"";
  const std::string tail = ",opaque=\"" + a.opaque + "\"";
  // Without qop the response is the hash of HA1, nonce and HA2 alone; nonce count and cnonce take
  // no part. The second case adds a qop to this valid answer and must be refused, since the
  // challenge did not offer one.
  std::string plain = head + hts_md5_hex(ha1 + ":" + a.nonce + ":" + ha2) + "\"" + tail;
  run_auth_cases(
      &server, a, "/dir/index.html",
      {{"no qop", plain, HTS_AUTH_DIGEST_OK, "digest ok"},
       {"qop not offered", plain + ",qop=auth,nc=00000001,cnonce=\"x\"", HTS_AUTH_FAILED, "qop not offered"}});

  a.qop = "auth";
  a.algorithm = "MD5-sess";
  const std::string cnonce = "0a4f113b", nc = "00000001";
  // Builds an answer with qop=auth around a given session key. It captures a by reference, so the
  // fields changed just above must be set before the first call.
  auto answer = [&](const std::string& session_key) {
    std::string response = hts_md5_hex(session_key + ":" + a.nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
    return head + response + "\",qop=\"auth\", cnonce=\"" + cnonce + "\", nc=" + nc + ",algorithm=MD5-sess" + tail;
  };
  std::string raw_ha1;
  // Turns each pair of hex digits into one byte: "93" becomes 0x93, and 32 digits give 16 bytes.
  // Clients differ on whether the session key hashes HA1 as hex text or as raw bytes; the server
  // accepts both and its detail says which one it saw.
  for (size_t i = 0; i < ha1.size(); i += 2) raw_ha1 += static_cast<char>(std::stoi(ha1.substr(i, 2), nullptr, 16));
  run_auth_cases(&server, a, "/dir/index.html",
                 {{"sess hex", answer(hts_md5_hex(ha1 + ":" + a.nonce + ":" + cnonce)), HTS_AUTH_DIGEST_OK,
                   "digest ok, md5-sess hex HA1 nc=00000001"},
                  {"sess raw", answer(hts_md5_hex(raw_ha1 + ":" + a.nonce + ":" + cnonce)), HTS_AUTH_DIGEST_OK,
                   "digest ok, md5-sess raw HA1 nc=00000001"},
                  {"sess without algorithm", answer(ha1).substr(0, answer(ha1).find(",algorithm")) + tail,
                   HTS_AUTH_FAILED, "algorithm differs"}});
}

TEST_F(HttpTestServerTest, BasicAndProxyChallenges) {
  start();
  HtsAuth a;
  a.basic = 1;
  a.digest = 0;
  a.user = "Aladdin";
  a.password = "open sesame";
  run_auth_cases(
      &server, a, "/b",
      {{"rfc 7617", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", HTS_AUTH_BASIC_OK, "basic ok"},
       {"wrong", "Basic QWxhZGRpbjpvcGVu", HTS_AUTH_FAILED, "basic credentials differ"},
       {"not base64", "Basic %%%", HTS_AUTH_FAILED, "basic credentials differ"},
       {"digest not offered", "Digest username=\"Aladdin\"", HTS_AUTH_FAILED, "scheme not offered: Digest"}});
  // A user name with an empty password is valid and must not be taken for missing credentials. The
  // case without a header line shows the difference.
  a.user = "u";
  a.password = "";
  a.proxy = 1;
  run_auth_cases(
      &server, a, "http://example.test/p",
      {{"missing", "", HTS_AUTH_MISSING, ""}, {"empty password", "Basic dTo=", HTS_AUTH_BASIC_OK, "basic ok"}});
  // The challenge headers: both schemes, a proxy's, and given values as they are.
  HtsReply r;
  r.kind = HTS_AUTH;
  r.auth.basic = 1;
  // A fixed nonce makes the whole challenge line predictable, so it can be compared as text.
  r.auth.nonce = "n1";
  http_test_server_add(&server, "/both", r);
  // The same r is changed and added again for each path. Each add takes the values of that moment,
  // so "/both" still offers two schemes although digest is switched off here.
  r.auth.proxy = 1;
  r.auth.digest = 0;
  http_test_server_add(&server, "/proxy", r);
  // Given challenges take the place of the generated ones and keep their order, even though basic
  // is still set in r.
  r.auth.challenges = {"Negotiate", "Basic realm=\"x\""};
  r.auth.proxy = 0;
  http_test_server_add(&server, "/given", r);
  Link l;
  ASSERT_EQ(0, link_open(&l, server, 0));
  link_send(&l, get("/both"));
  EXPECT_NE(std::string::npos,
            link_read_response(&l).find("\r\nWWW-Authenticate: Basic realm=\"kestro-test\"\r\nWWW-Authenticate: Digest "
                                        "realm=\"kestro-test\", nonce=\"n1\", qop=\"auth\", algorithm=MD5\r\n"));
  link_send(&l, get("/proxy"));
  EXPECT_EQ("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"kestro-test\"\r\n"
            "Content-Length: 0\r\n\r\n",
            link_read_response(&l));
  link_send(&l, get("/given"));
  EXPECT_NE(std::string::npos,
            link_read_response(&l).find("\r\nWWW-Authenticate: Negotiate\r\nWWW-Authenticate: Basic realm=\"x\"\r\n"));
}

// ---- Upload -----------------------------------------------------------------------------------------

const char kBoundary[] = "0123456789abcdefghijABCDEFGHIJxy";

// Each part starts with its own boundary line and ends with CR LF, so parts can simply be joined.
// The closing boundary is left to the caller.
std::string form_part(const std::string& name, const std::string& value) {
  return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
         "\r\n";
}

// The file part is spelled less regularly on purpose: no space after a semicolon and a lower-case
// "length". The parser has to accept both. The text after the file data is the closing boundary,
// which the malformed cases below cut into.
std::string upload_body(const std::string& file) {
  return form_part("op", "upload") + form_part("filename", "a+b.jpg") + form_part("file_offset", "1000") + "--" +
         kBoundary + "\r\nContent-Disposition: form-data; name=\"photo\";filename=\"a b.jpg\"\r\n" +
         "Content-Type: image/jpeg\r\nContent-Transfer-Encoding: binary\r\nContent-length: " +
         std::to_string(file.size()) + "\r\n\r\n" + file + "\r\n--" + kBoundary + "--\r\n";
}

// The length is computed from the body as given, so a damaged body still arrives as a complete
// request and is refused for its content, not waited for.
std::string post(const std::string& body, const std::string& type) {
  return "POST /api/api.php HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(HttpTestServerTest, UploadRecordsThePartsAndAnswersTheJson) {
  start();
  std::string file;
  for (int i = 0; i < 4000; i++) file += static_cast<char>(i % 251);
  // Four bytes replace four, so the size stays 4000. A parser that looked for CR LF and two dashes
  // without comparing the boundary itself would end the part here.
  file.replace(100, 4, "\r\n--");  // a boundary-like run inside the data
  HtsReply upload;
  upload.kind = HTS_UPLOAD;
  http_test_server_add(&server, "/api/api.php", upload);
  Link l;
  ASSERT_EQ(0, link_open(&l, server, 0));
  // The boundary is given unquoted and without a space after the semicolon. The test for malformed
  // uploads uses the quoted form with a space.
  link_send(&l, post(upload_body(file), std::string("multipart/form-data;boundary=") + kBoundary));
  std::string json = "{\"result\":true,\"url\":\"" + http_test_server_url(&server, "/files/1") + "\"}";
  EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) +
                "\r\n\r\n" + json,
            link_read_response(&l));
  ASSERT_TRUE(http_test_server_wait_requests(&server, 1, kWaitMs));
  HtsRequest seen = http_test_server_requests(&server)[0];
  EXPECT_EQ("", seen.multipart_error);
  EXPECT_EQ(kBoundary, seen.boundary);
  ASSERT_EQ(4u, seen.parts.size());
  EXPECT_EQ("upload", hts_part(seen, "op")->data);
  EXPECT_EQ("a+b.jpg", hts_part(seen, "filename")->data);  // form-encoded text, not decoded
  EXPECT_EQ("1000", hts_part(seen, "file_offset")->data);
  const HtsPart* photo = hts_part(seen, "photo");
  // Asserted and not just expected, because the lines below use the pointer.
  ASSERT_NE(nullptr, photo);
  EXPECT_EQ(1, photo->has_filename);
  EXPECT_EQ("a b.jpg", photo->filename);
  EXPECT_EQ(file, photo->data);
  ASSERT_EQ(4u, photo->headers.size());
  // Header names are recorded as the client wrote them and in the order sent, so the fourth keeps
  // its lower-case "length".
  EXPECT_EQ("Content-length", photo->headers[3].first);
  EXPECT_EQ("4000", photo->headers[3].second);
  // The stored file is served at the answer's URL, with ranges.
  link_send(&l, get("/files/1", "Range: bytes=3000-\r\n"));
  std::string response = link_read_response(&l);
  EXPECT_EQ("HTTP/1.1 206 Partial Content", status_line(response));
  EXPECT_EQ(file.substr(3000), body_of(response));
}

TEST_F(HttpTestServerTest, MalformedUploadsAreRefusedWithTheReason) {
  start();
  std::string good = upload_body("data");
  std::string type = std::string("multipart/form-data; boundary=\"") + kBoundary + "\"";
  // The good body ends in CR LF, "--", the 32 characters of the boundary, "--" and CR LF: 40
  // bytes. Cutting 4 leaves a boundary with nothing after it; cutting 40 removes the closing
  // boundary altogether. Dropping the first 2 bytes takes away the opening dashes.
  struct Case {
    std::string body, type;
    const char* error;
  } cases[] = {
      {good, type, ""},
      {good, "application/x-www-form-urlencoded", "no multipart/form-data boundary"},
      {good.substr(2), type, "body does not open with the boundary"},
      {good.substr(0, good.size() - 4), type, "bytes after a boundary are neither CR LF nor the closing \"--\" CR LF"},
      {good.substr(0, good.size() - 40), type, "part not closed by a boundary"},
      {form_part("op", "upload") + "--" + kBoundary + "--\r\n", type, "no file part"},
  };
  HtsReply upload;
  upload.kind = HTS_UPLOAD;
  // One reply serves all the cases over one connection, so a 400 must not close it.
  upload.repeat = 1;
  http_test_server_add(&server, "", upload);
  Link l;
  ASSERT_EQ(0, link_open(&l, server, 0));
  size_t n = 0;
  for (const Case& c : cases) {
    link_send(&l, post(c.body, c.type));
    EXPECT_EQ(c.error[0] ? "400" : "200", link_read_response(&l).substr(9, 3)) << c.error;
    ASSERT_TRUE(http_test_server_wait_requests(&server, ++n, kWaitMs));
    EXPECT_EQ(c.error, http_test_server_requests(&server)[n - 1].multipart_error);
  }
  // A scripted answer replaces the generated JSON.
  upload.body = "{\"result\":1}";
  upload.repeat = 0;
  // The repeated reply for any path is still in place. The new one is used because a reply with a
  // matching path goes before it.
  http_test_server_add(&server, "/api/api.php", upload);
  link_send(&l, post(good, type));
  EXPECT_EQ("{\"result\":1}", body_of(link_read_response(&l)));
}

// ---- TLS, concurrency, tunnel ------------------------------------------------------------------

TEST_F(HttpTestServerTest, TlsServesManyConnectionsAtOnce) {
  start(HTS_TLS);
  ASSERT_NE(0, server.ca_path[0]);
  EXPECT_EQ("https://127.0.0.1:" + std::to_string(server.port) + "/x", http_test_server_url(&server, "/x"));
  HtsReply echo = hts_answer(200, "tls");
  echo.repeat = 1;
  http_test_server_add(&server, "", echo);
  // Every handshake completes while the others stay open: a server that
  // served one connection at a time would stall on the second.
  const int n = 4;
  Link links[n];
  for (Link& l : links) ASSERT_EQ(0, link_open(&l, server, 1));
  // Answering in reverse order starts with the connection opened last, so the server cannot depend
  // on the order in which they arrived.
  for (int i = n - 1; i >= 0; i--) {
    link_send(&links[i], get("/" + std::to_string(i)));
    EXPECT_EQ("tls", body_of(link_read_response(&links[i])));
  }
  ASSERT_TRUE(http_test_server_wait_requests(&server, n, kWaitMs));
  for (const HtsRequest& r : http_test_server_requests(&server)) EXPECT_EQ(1, r.tls);
  // Taken before the failing client below connects, so both counts are exactly n.
  HtsStats st = http_test_server_stats(&server);
  EXPECT_EQ(static_cast<uint64_t>(n), st.connections);
  EXPECT_EQ(static_cast<uint64_t>(n), st.handshakes);
  // A client that does not trust the certificate fails, and so does the server's side.
  Link untrusted;
  ASSERT_EQ(0, link_connect(&untrusted, server.port));
  // Set up by hand because link_tls would load the test CA. A new context trusts no CA, so the
  // certificate cannot be verified and the client breaks off the handshake.
  untrusted.ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(untrusted.ctx, SSL_VERIFY_PEER, nullptr);
  untrusted.ssl = SSL_new(untrusted.ctx);
  SSL_set_fd(untrusted.ssl, untrusted.fd);
  EXPECT_NE(1, SSL_connect(untrusted.ssl));
  // The server learns of the failure only after the client has given up, so the counter is waited
  // for and not read once.
  EXPECT_TRUE(http_test_server_wait(
      &server, [](const HtsState& s) { return s.stats.tls_failures == 1; }, kWaitMs));
}

TEST_F(HttpTestServerTest, EitherModeSpeaksPlainAndTlsOnOnePort) {
  start(HTS_TLS_EITHER);
  HtsReply ok = hts_answer(200, "both");
  ok.repeat = 1;
  http_test_server_add(&server, "", ok);
  Link plain, tls;
  ASSERT_EQ(0, link_open(&plain, server, 0));
  // The plain link is open but has sent nothing yet, so the server cannot know its kind. The
  // handshake here must complete all the same, which shows that one undecided connection does not
  // hold up another.
  ASSERT_EQ(0, link_open(&tls, server, 1));
  link_send(&plain, get("/p"));
  link_send(&tls, get("/t"));
  EXPECT_EQ("both", body_of(link_read_response(&plain)));
  EXPECT_EQ("both", body_of(link_read_response(&tls)));
  ASSERT_TRUE(http_test_server_wait_requests(&server, 2, kWaitMs));
  for (const HtsRequest& r : http_test_server_requests(&server)) EXPECT_EQ(r.target == "/t", r.tls == 1);
}

TEST_F(HttpTestServerTest, ConnectTunnelCarriesTlsToTheTarget) {
  start();  // the proxy
  // A second server beside the fixture's. TearDown does not know it, so the test stops it itself
  // further down.
  HttpTestServer origin;
  HttpTestServerConfig tls_config;
  tls_config.tls = HTS_TLS;
  ASSERT_EQ(0, http_test_server_start(&origin, &tls_config));
  http_test_server_add(&origin, "/secret", hts_answer(200, "through"));
  HtsReply tunnel;
  tunnel.kind = HTS_TUNNEL;
  http_test_server_add(&server, "", tunnel);
  std::string target = "127.0.0.1:" + std::to_string(origin.port);
  std::string connect = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  Link l;
  ASSERT_EQ(0, link_connect(&l, server.port));
  link_send(&l, connect);
  // Read with head_only because what follows on this socket is the tunnel's own traffic and not a
  // body.
  EXPECT_EQ("HTTP/1.1 200 Connection established\r\n\r\n", link_read_response(&l, true));
  // The handshake runs over the socket already connected to the proxy but is checked against the
  // CA of the origin. It succeeds only if the TLS bytes reach the origin unchanged.
  ASSERT_EQ(0, link_tls(&l, origin.ca_path));
  link_send(&l, get("/secret"));
  EXPECT_EQ("through", body_of(link_read_response(&l)));
  ASSERT_TRUE(http_test_server_wait_requests(&server, 1, kWaitMs));
  // Just the CONNECT is recorded as a request. The GET inside the tunnel is encrypted for the
  // origin, so the proxy can only count its bytes.
  EXPECT_EQ(connect, http_test_server_requests(&server)[0].raw);
  EXPECT_EQ(1u, http_test_server_stats(&server).tunnels);
  EXPECT_GT(http_test_server_stats(&server).tunnel_bytes, 0u);
  EXPECT_EQ(1u, http_test_server_stats(&origin).handshakes);
  http_test_server_stop(&origin);
  // A target that refuses: 502 and the connection closes.
  tunnel.tunnel_port = 1;
  http_test_server_add(&server, "", tunnel);
  Link refused;
  ASSERT_EQ(0, link_connect(&refused, server.port));
  link_send(&refused, connect);
  int end_rc = 1;
  EXPECT_EQ("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", link_read_all(&refused, &end_rc));
  EXPECT_EQ(0, end_rc);
}

// ---- nginx ---------------------------------------------------------------------------------------------

TEST(NginxFixture, ServesTheFilesTheTestWrites) {
  if (!nginx_binary()) GTEST_SKIP() << "nginx is not installed";
  NginxFixture nginx;
  ASSERT_EQ(0, nginx_fixture_start(&nginx));
  std::string bytes;
  // Multiplying by 7 runs through all 256 byte values before it repeats, so the file is binary and
  // a shifted range is noticed.
  for (int i = 0; i < 3000; i++) bytes += static_cast<char>(i * 7);
  ASSERT_EQ(0, nginx_fixture_write(&nginx, "a.bin", bytes));
  // A name that leads out of the served directory must be refused with -1.
  EXPECT_EQ(-1, nginx_fixture_write(&nginx, "../escape", bytes));
  Link l;
  ASSERT_EQ(0, link_connect(&l, nginx.port));
  link_send(&l, get("/a.bin"));
  std::string response = link_read_response(&l);
  EXPECT_EQ("HTTP/1.1 200 OK", status_line(response)) << nginx_fixture_error_log(&nginx);
  EXPECT_EQ(bytes, body_of(response));
  link_send(&l, get("/a.bin", "Range: bytes=1000-\r\n"));
  response = link_read_response(&l);
  EXPECT_EQ("HTTP/1.1 206 Partial Content", status_line(response));
  EXPECT_EQ(bytes.substr(1000), body_of(response));
  // The close request lets link_read_all finish as soon as the answer is complete. On a connection
  // kept open it would sit until the read timeout.
  link_send(&l, get("/missing.bin", "Connection: close\r\n"));
  EXPECT_EQ("HTTP/1.1 404 Not Found", status_line(link_read_all(&l)));
  // Saved before the stop, since the fixture's own field need not keep its value afterwards.
  pid_t pid = nginx.pid;
  nginx_fixture_stop(&nginx);
  // Signal 0 sends nothing and only asks whether the process exists. A process that has ended but
  // has not been waited for still counts as existing, so a failure here shows that it was
  // collected too.
  EXPECT_NE(0, kill(pid, 0));  // stopped and reaped
}

}  // namespace
