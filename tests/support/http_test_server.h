// Loopback HTTP/1.1 server for tests of the HTTP client: real sockets on
// 127.0.0.1 (an ephemeral port), plain TCP, TLS with a certificate made for
// the run (the client trusts it through HttpTestServer::ca_path), or both on
// one port. It records every request exactly as it arrived and answers each
// with a reply the test scripted for it.
//
//   HttpTestServer server;
//   ASSERT_EQ(0, http_test_server_start(&server, nullptr));   // plain
//   http_test_server_add(&server, "/a", hts_redirect(302, "/b"));
//   http_test_server_add(&server, "/b", hts_answer(200, "hello", {"Content-Type: text/plain"}));
//   ... the client asks for http_test_server_url(&server, "/a") ...
//   ASSERT_TRUE(http_test_server_wait_requests(&server, 2, 10000));
//   std::vector<HtsRequest> seen = http_test_server_requests(&server);
//   EXPECT_EQ("GET /b HTTP/1.1\r\nHost: ...", seen[1].raw);
//   http_test_server_stop(&server);
//
// Choosing the reply of a request, first match wins:
// 1. the handler (http_test_server_set_handler), when it answers 1;
// 2. the replies added for the request's path: the target as it came, or its
//    path with the query, or without it (an absolute target counts from its
//    path), oldest first;
// 3. the replies added for "" (any path), oldest first;
// 4. a file stored by an upload (HTS_UPLOAD), by its path "/files/<n>";
// 5. the default reply (http_test_server_set_default; at first 404 with an
//    empty body).
// A reply is used once, unless it is marked repeat (it then stays).
//
// Building an answer: the status line ("HTTP/1.1 <status> <reason>", or
// status_line as given), the reply's header lines in their order, then
// "Content-Length: <body length>" unless the headers already name a
// Content-Length or a Transfer-Encoding, or no_length is set, then the empty
// line and the body. A chunked reply sends "Transfer-Encoding: chunked" and
// the body in chunks ("<hex size>\r\n<bytes>\r\n", then "0\r\n\r\n") cut at
// the given body positions. A HEAD request gets the head alone.
//
// Sending an answer: in writes that end at the given split positions and
// every `piece` bytes, with pace_ms between writes (pacing only: tests never
// rely on how the client's reads fall). A stop point cuts the answer: the
// server then closes (FIN, with TLS after close_notify), resets (RST), or
// stalls until http_test_server_release or until the client closes, and then
// sends the rest.
//
// Connections stay open for further requests (keep-alive) until the client
// closes, a request says "Connection: close", the reply says close_after, or
// a body is sent without a length.
//
// Threads: one accept thread and one thread per connection; every blocking
// wait also watches the stop descriptor, so http_test_server_stop returns
// within a bounded time whatever the clients do. Every function may be called
// from any thread; the handler runs on a connection's thread without the
// server's lock; the predicate of http_test_server_wait runs under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// ---- Replies -------------------------------------------------------------------

enum HtsKind {
  HTS_ANSWER,  // status, headers and body as given (redirects: hts_redirect)
  HTS_FILE,    // the entity (file's bytes, else body) with Range: 200, 206 or 416
  HTS_AUTH,    // 401/407 with challenges until the request carries valid credentials
  HTS_UPLOAD,  // parses a multipart/form-data body and answers the upload JSON
  HTS_TUNNEL,  // CONNECT: "HTTP/1.1 200 Connection established", then a byte tunnel
  HTS_RAW,     // the raw bytes exactly as given, nothing added
};

enum HtsStop {
  HTS_STOP_NONE,
  HTS_STOP_CLOSE,  // close the connection at the stop point
  HTS_STOP_RESET,  // close with a reset (SO_LINGER 0) at the stop point
  HTS_STOP_STALL,  // send nothing more until released or the client closes
};

// Authentication of an HTS_AUTH reply. Challenges are generated from the
// fields unless `challenges` gives the header values to send instead.
struct HtsAuth {
  int basic = 0;   // offer (and accept) Basic
  int digest = 1;  // offer (and accept) Digest
  int proxy = 0;   // 407, Proxy-Authenticate and Proxy-Authorization instead of 401 and the server's
  std::string user = "user";
  std::string password = "secret";
  std::string realm = "kestro-test";
  std::string nonce;                    // empty: the server's own random nonce
  std::string opaque;                   // sent and required back when not empty
  std::string qop = "auth";             // "auth", or empty for the form without qop
  std::string algorithm = "MD5";        // "MD5", "MD5-sess" or empty (not sent)
  std::vector<std::string> challenges;  // WWW-Authenticate values to send as they are
};

struct HtsReply {
  HtsKind kind = HTS_ANSWER;
  int status = 200;
  std::string reason;                // empty: the usual text of the status
  std::string status_line;           // not empty: sent instead of the generated status line
  std::vector<std::string> headers;  // complete lines without CR LF, in order
  std::string body;                  // HTS_ANSWER body; HTS_FILE entity without a file; HTS_UPLOAD
                                     // answer instead of the generated JSON; HTS_AUTH's answer
                                     // once authenticated
  int no_length = 0;                 // no Content-Length line (the body then ends with the connection)
  int chunked = 0;                   // chunked transfer coding (also set by a non-empty `chunks`)
  std::vector<size_t> chunks;        // body positions where a chunk ends
  std::string file;                  // HTS_FILE: the file whose bytes are the entity
  int ignore_range = 0;              // HTS_FILE: answer 200 with the whole entity anyway
  std::string etag;                  // HTS_FILE: sent as the ETag of every answer; an If-Range
                                     // naming another gets the whole entity (200)
  HtsAuth auth;                      // HTS_AUTH
  uint16_t tunnel_port = 0;          // HTS_TUNNEL: target port on 127.0.0.1 (0: the CONNECT's port)
  std::string raw;                   // HTS_RAW
  // Sending.
  std::vector<size_t> splits;  // answer positions where a write ends
  size_t piece = 0;            // at most this many bytes per write (0: no limit)
  uint32_t pace_ms = 0;        // pause between writes
  HtsStop stop = HTS_STOP_NONE;
  int64_t stop_at = 0;   // body bytes sent before the stop (the head is sent whole)
  int stop_in_head = 0;  // stop_at counts from the answer's first byte (0: nothing at all)
  int close_after = 0;   // close the connection after the answer
  int repeat = 0;        // the reply stays for every later request it matches
};

// Usual replies.
HtsReply hts_answer(int status, const std::string& body, const std::vector<std::string>& headers = {});
// 301, 302, 303, 307 or 308 with "Location: <location>" and an empty body.
HtsReply hts_redirect(int status, const std::string& location);
// Chunked body cut at the positions.
HtsReply hts_chunked(const std::string& body, const std::vector<size_t>& chunks,
                     const std::vector<std::string>& headers = {});
// A file (or, with an empty path, the entity) with Range support.
HtsReply hts_file(const std::string& path, const std::string& entity = std::string());
HtsReply hts_raw(const std::string& bytes, int close_after = 0);

// ---- What the server saw ----------------------------------------------------------

enum HtsAuthResult {
  HTS_AUTH_NOT_CHECKED,  // not an HTS_AUTH reply
  HTS_AUTH_MISSING,      // no Authorization (Proxy-Authorization) line
  HTS_AUTH_FAILED,       // a line that does not authenticate (auth_detail says why)
  HTS_AUTH_BASIC_OK,
  HTS_AUTH_DIGEST_OK,
};

// One part of a multipart/form-data body.
struct HtsPart {
  std::string name;      // Content-Disposition name
  std::string filename;  // Content-Disposition filename ("" when absent)
  int has_filename = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // the part's header lines
  std::string data;  // the bytes between the part's empty line and its CR LF "--boundary"
};

struct HtsRequest {
  int conn = 0;      // connection number, from 1
  int nth = 0;       // request number on its connection, from 1
  int tls = 0;       // arrived over TLS
  std::string raw;   // the request's bytes exactly as received: head and body
  std::string head;  // request line and header lines, up to and including the empty line
  std::string body;  // the body (Content-Length bytes)
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;  // name and value (blanks around the value cut)
  // HTS_UPLOAD.
  std::string boundary;
  std::vector<HtsPart> parts;
  std::string multipart_error;  // why the body did not parse ("" when it did)
  // HTS_AUTH.
  HtsAuthResult auth = HTS_AUTH_NOT_CHECKED;
  std::string auth_detail;  // what was checked or what failed
  int status = 0;           // status of the answer sent (0 for HTS_RAW)
};

// The first value of a header (name in any case), "" when absent.
std::string hts_header(const HtsRequest& req, const char* name);
int hts_header_count(const HtsRequest& req, const char* name);
// The part of that name, or none.
const HtsPart* hts_part(const HtsRequest& req, const char* name);
// Lower-case hex MD5 of the bytes (OpenSSL EVP).
std::string hts_md5_hex(const std::string& bytes);

struct HtsConnection {
  int id = 0;
  int tls = 0;
  std::string raw;      // every byte received (decrypted), tunnelled bytes excluded
  int requests = 0;     // complete requests read
  int open = 1;         // 0 once the server's side is closed
  int peer_closed = 0;  // the client closed its side
};

struct HtsStats {
  uint64_t connections;   // accepted
  uint64_t handshakes;    // TLS handshakes completed
  uint64_t tls_failures;  // TLS handshakes failed
  uint64_t requests;      // complete requests read
  uint64_t tunnels;       // CONNECT tunnels opened
  uint64_t tunnel_bytes;  // bytes relayed through tunnels, both ways
};

struct HtsState {
  std::vector<HtsRequest> requests;  // in the order they were read
  std::vector<HtsConnection> connections;
  HtsStats stats;
};

// ---- The server ---------------------------------------------------------------------

enum HtsTls {
  HTS_PLAIN,
  HTS_TLS,
  HTS_TLS_EITHER,  // TLS when the first byte is a handshake record, else plain
};

struct HttpTestServerConfig {
  HtsTls tls = HTS_PLAIN;
  std::string cert_host = "127.0.0.1";  // name or address in the certificate
  uint16_t listen_port = 0;             // 0: a free port
  size_t max_body = 256u << 20;         // a longer request body closes the connection
  int listen_any = 0;                   // listen on every IPv4 address of the machine, not only 127.0.0.1
};

// Runs on a connection's thread for each request: 1 with *reply filled to
// answer it so, 0 to go on with the scripted replies.
typedef std::function<int(const HtsRequest& req, HtsReply* reply)> HtsHandler;

struct HttpTestServerImpl;
struct HttpTestServer {
  HttpTestServerImpl* impl = nullptr;
  uint16_t port = 0;
  int tls = 0;              // the HtsTls mode
  char ca_path[320] = {0};  // the CA file the client trusts (TLS modes only)
};

// Listens on 127.0.0.1 (listen_any: 0.0.0.0) and serves until stopped. config may be none. 0, or -1.
int http_test_server_start(HttpTestServer* server, const HttpTestServerConfig* config);
// Closes every connection, joins every thread (bounded: no wait depends on a
// client), removes the certificates and frees everything.
void http_test_server_stop(HttpTestServer* server);
// "http://127.0.0.1:<port><path>" ("https" in the TLS modes).
std::string http_test_server_url(const HttpTestServer* server, const std::string& path);

void http_test_server_add(HttpTestServer* server, const std::string& path, const HtsReply& reply);
void http_test_server_set_default(HttpTestServer* server, const HtsReply& reply);
void http_test_server_set_handler(HttpTestServer* server, HtsHandler handler);
// Ends every stall begun so far (their answers go on). A stall begins when
// its request is recorded: wait for the request before releasing it.
void http_test_server_release(HttpTestServer* server);
// Closes every open connection (the server keeps listening).
void http_test_server_close_all(HttpTestServer* server);

// Copies of what the server saw.
std::vector<HtsRequest> http_test_server_requests(HttpTestServer* server);
std::vector<HtsConnection> http_test_server_connections(HttpTestServer* server);
HtsStats http_test_server_stats(HttpTestServer* server);
// Forgets the recorded requests and connections' bytes (counters stay).
void http_test_server_clear(HttpTestServer* server);
// Waits until pred (run under the server's lock: it must not call the server)
// answers true. 1 when it did, 0 on time-out.
int http_test_server_wait(HttpTestServer* server, const std::function<bool(const HtsState&)>& pred,
                          uint32_t timeout_ms);
// Waits until at least n requests were read. 1, or 0 on time-out.
int http_test_server_wait_requests(HttpTestServer* server, size_t n, uint32_t timeout_ms);
