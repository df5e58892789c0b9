#include "runtime/ssl.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "runtime/socket.h"
#include "runtime/thread.h"
#include "support/log_capture.h"
#include "support/stop_after.h"
#include "support/test_certs.h"
#include "support/tls_test_server.h"
#include "support/wait.h"

namespace {

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
const char* const kHost = "service.test";

int64_t ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

bool is_nonblocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// Server behaviours, run on the server thread after the handshake.
void echo(Ssl* c, int, void*) {
  char buf[256];
  int n = c->read(buf, sizeof(buf), 5000);
  if (n > 0) c->write(buf, n);
}
// Keeps the connection open without sending until the client closes.
void silent(Ssl* c, int, void*) {
  char buf[16];
  c->read(buf, sizeof(buf), 5000);
}
// One record of one byte, at once another record.
void one_byte_then_more(Ssl* c, int, void*) {
  c->write("a", 1);
  c->write("bcdef", 5);
  silent(c, 0, nullptr);
}
// One record of five bytes, then the start of the next record, and nothing
// more.
void five_then_part_of_a_record(Ssl* c, int fd, void*) {
  c->write("12345", 5);
  const uint8_t start[] = {0x17, 0x03, 0x03};
  send(fd, start, sizeof start, 0);
  silent(c, 0, nullptr);
}
// One record of one byte, then nothing. (A client that reads it also reads
// the session tickets sent before it.)
std::atomic<int> g_one_byte_sent{0};
void one_byte_only(Ssl* c, int, void*) {
  c->write("a", 1);
  ++g_one_byte_sent;
  silent(c, 0, nullptr);
}
// Five bytes, then close_notify.
void five_then_close(Ssl* c, int, void*) { c->write("12345", 5); }
// The thread that reads from the client side, for drop.
std::atomic<uint32_t> g_reader_tid{0};

// Drops the TCP connection without close_notify, once the reader waits for
// data (or after 5 s: a reader that does not wait meets the drop all the
// same).
void drop(Ssl*, int fd, void*) {
  wait_for([] { return thread_is_blocked(g_reader_tid); }, 5000);
  shutdown(fd, SHUT_RDWR);
}

// Keeps every session handed to it.
struct SessionKeeper : SslListener {
  std::vector<SSL_SESSION*> sessions;
  int new_session(SSL_SESSION* s) override {
    sessions.push_back(s);
    return 1;
  }
  ~SessionKeeper() override {
    for (SSL_SESSION* s : sessions) SSL_SESSION_free(s);
  }
};

class SslTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    ASSERT_EQ(0, test_certs_make(&certs_, kHost));
    ASSERT_EQ(0, ssl_set_ca_location(certs_.ca_path, nullptr));
    client_ctx_ = ssl_context_client();
    ASSERT_NE(nullptr, client_ctx_);
  }
  void TearDown() override {
    if (server_.context) tls_test_server_stop(&server_);
    for (int fd : fds_) close(fd);
    tls_test_context_free(client_ctx_);
    ssl_set_ca_location(nullptr, nullptr);
    test_certs_remove(&certs_);
  }

  void serve(tls_test_handler handler, const TestCerts* certs = nullptr) {
    ASSERT_EQ(0, tls_test_server_start(&server_, certs ? certs : &certs_, handler, nullptr));
  }
  int connect_to(uint16_t port) {
    int fd = tcp_socket_ipv4(kLoopback, port, 0, 2000);
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    return fd;
  }
  // A connected, handshaken client on the test server.
  OpenSsl* open_client(const char* host = kHost, SSL_SESSION* resume = nullptr) {
    OpenSsl* c = static_cast<OpenSsl*>(ssl_create(client_ctx_));
    c->set_timeouts(5000, 5000);
    int fd = connect_to(server_.port);
    EXPECT_EQ(0, c->start(fd, host, 0, nullptr, resume));
    return c;
  }

  TestCerts certs_;
  TlsContext* client_ctx_ = nullptr;
  TlsTestServer server_;
  std::vector<int> fds_;
};

}  // namespace

// A CA location that does not load is logged with the error.
TEST(SslCaLocation, UnloadableLocationIsLoggedWithTheError) {
  ASSERT_EQ(0, ssl_set_ca_location("/nonexistent/kestro-ca.pem", nullptr));
  LogCapture log;
  TlsContext* c = ssl_context_client();
  ssl_context_free(c);
  ASSERT_EQ(0, ssl_set_ca_location(nullptr, nullptr));
  EXPECT_TRUE(log.contains("unable to load CA location: /nonexistent/kestro-ca.pem -: No such file or directory "
                           "(errno 2)\n"));
}

TEST_F(SslTest, HandshakeAndEcho) {
  serve(echo);
  OpenSsl* c = open_client();
  EXPECT_FALSE(is_nonblocking(c->fd));
  ASSERT_EQ(4, c->write("ping", 4));
  char buf[8] = {0};
  EXPECT_EQ(4, c->read_all(buf, 4, 2000));
  EXPECT_STREQ("ping", buf);
  delete c;
}

TEST_F(SslTest, PeerIsVerified) {
  TestCerts other_ca;
  ASSERT_EQ(0, test_certs_make(&other_ca, kHost));
  TestCerts by_address;
  ASSERT_EQ(0, test_certs_make(&by_address, "127.0.0.1"));
  const struct {
    const char* what;
    const TestCerts* server_certs;
    const char* host;
    int expected;
  } cases[] = {
      {"trusted CA, right name", &certs_, kHost, 0},
      {"certificate from an untrusted CA", &other_ca, kHost, -1},
      {"wrong host name", &certs_, "other.test", -1},
      {"address text, certificate names a host", &certs_, "127.0.0.1", -1},
      {"no host name", &certs_, nullptr, -1},
      {"blank host name", &certs_, " ", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TlsTestServer server;
    ASSERT_EQ(0, tls_test_server_start(&server, c.server_certs, echo, nullptr));
    Ssl* conn = ssl_create(client_ctx_);
    conn->set_timeouts(5000, 5000);
    int fd = tcp_socket_ipv4(kLoopback, server.port, 0, 2000);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(c.expected, conn->start(fd, c.host, 0, nullptr, nullptr));
    delete conn;
    close(fd);
    tls_test_server_stop(&server);
  }

  // An IP address is matched against the certificate's IP entries; that CA
  // must be trusted as well, so a context made after setting it is used.
  ASSERT_EQ(0, ssl_set_ca_location(by_address.ca_path, nullptr));
  TlsContext* ctx = ssl_context_client();
  TlsTestServer server;
  ASSERT_EQ(0, tls_test_server_start(&server, &by_address, echo, nullptr));
  Ssl* conn = ssl_create(ctx);
  int fd = tcp_socket_ipv4(kLoopback, server.port, 0, 2000);
  EXPECT_EQ(0, conn->start(fd, "127.0.0.1", 1, nullptr, nullptr));
  delete conn;
  close(fd);
  tls_test_server_stop(&server);
  tls_test_context_free(ctx);

  // The system store alone does not know the test CA.
  ASSERT_EQ(0, ssl_set_ca_location(nullptr, nullptr));
  ctx = ssl_context_client();
  serve(echo);
  conn = ssl_create(ctx);
  fd = connect_to(server_.port);
  EXPECT_EQ(-1, conn->start(fd, kHost, 0, nullptr, nullptr));
  delete conn;
  tls_test_context_free(ctx);

  test_certs_remove(&by_address);
  test_certs_remove(&other_ca);
}

// What the library's default trust store file line says on this machine:
// SSL_CERT_FILE when the test runs with it set, else the system's file.
std::string system_store_text() {
  const char* env = getenv(X509_get_default_cert_file_env());
  return env ? std::string("SSL_CERT_FILE ") + env : std::string("the system's file ") + X509_get_default_cert_file();
}

// A certificate that does not verify is logged in one line naming the host,
// the cause with its verification code and what the client trusted: the
// system's store file and the context's own CA location. The TLS library's
// error queue is not printed besides, and is left empty.
TEST_F(SslTest, RefusedCertificateNamesTheTrustStore) {
  TestCerts other_ca;
  ASSERT_EQ(0, test_certs_make(&other_ca, kHost));
  TlsContext* bare = ssl_context_client_trusting(nullptr, nullptr);
  ASSERT_NE(nullptr, bare);
  const std::string own = std::string(", and ") + certs_.ca_path;
  const struct {
    const char* what;
    const TestCerts* server_certs;
    TlsContext* ctx;
    const char* host;
    std::string line;  // expected after "TLS handshake with "
    std::string store_end;
  } cases[] = {
      {"a CA the context trusts not", &other_ca, client_ctx_, kHost,
       "service.test: certificate refused: unable to get local issuer certificate (Certificate verification error: "
       "20); trust store: ",
       own},
      {"another name", &certs_, client_ctx_, "other.test",
       "other.test: certificate refused: hostname mismatch (Certificate verification error: 62); trust store: ", own},
      {"no CA location of its own", &certs_, bare, kHost,
       "service.test: certificate refused: unable to get local issuer certificate (Certificate verification error: "
       "20); trust store: ",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TlsTestServer server;
    ASSERT_EQ(0, tls_test_server_start(&server, c.server_certs, echo, nullptr));
    Ssl* conn = ssl_create(c.ctx);
    conn->set_timeouts(5000, 5000);
    int fd = tcp_socket_ipv4(kLoopback, server.port, 0, 2000);
    ASSERT_GE(fd, 0);
    LogCapture log;
    EXPECT_EQ(-1, conn->start(fd, c.host, 0, nullptr, nullptr));
    EXPECT_EQ(1, ssl_start_untrusted(conn));
    const std::vector<std::string> lines = log.lines();
    auto found = std::find_if(lines.begin(), lines.end(),
                              [](const std::string& l) { return l.find("TLS handshake with ") != std::string::npos; });
    ASSERT_NE(lines.end(), found);
    EXPECT_NE(std::string::npos, found->find("TLS handshake with " + c.line + system_store_text())) << *found;
    EXPECT_EQ(c.store_end + "\n", found->substr(found->size() - c.store_end.size() - 1)) << *found;
    EXPECT_EQ(1u, log.count("Certificate verification error: "));
    EXPECT_EQ(1u, lines.size());
    EXPECT_EQ(0u, ERR_peek_error());  // read out, not left for a later error to print
    // Left to the caller: start says nothing, ssl_log_refusal the same line.
    log.clear();
    ssl_set_refusal_log(conn, 0);
    close(fd);
    fd = tcp_socket_ipv4(kLoopback, server.port, 0, 2000);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(-1, conn->start(fd, c.host, 0, nullptr, nullptr));
    EXPECT_EQ(1, ssl_start_untrusted(conn));
    EXPECT_EQ(0u, log.lines().size());
    EXPECT_EQ(0u, ERR_peek_error());
    ssl_log_refusal(conn, c.host);
    const std::string text = found->substr(found->find("TLS handshake with "));  // past the time
    EXPECT_EQ(1u, log.lines().size());
    EXPECT_EQ(1u, log.count(text));
    delete conn;
    close(fd);
    tls_test_server_stop(&server);
  }
  // A handshake that verified, or that failed before any certificate came,
  // is not a refused certificate.
  serve(echo);
  OpenSsl* good = open_client();
  EXPECT_EQ(0, ssl_start_untrusted(good));
  delete good;
  Ssl* dropped = ssl_create(client_ctx_);
  dropped->set_timeouts(5000, 5000);
  int quitter = tcp_socket_ipv4_plain(kLoopback, 0, 1);
  ASSERT_GE(quitter, 0);
  fds_.push_back(quitter);
  int fd = connect_to(socket_local_port(quitter, nullptr));
  close(socket_accept(quitter, nullptr));
  EXPECT_EQ(-1, dropped->start(fd, kHost, 0, nullptr, nullptr));
  EXPECT_EQ(0, ssl_start_untrusted(dropped));
  delete dropped;
  tls_test_context_free(bare);
  test_certs_remove(&other_ca);
}

// SSL_CERT_FILE naming a file that does not exist: the system's store is
// loaded once per process, so this runs in a process of its own (the
// threadsafe death-test style starts the test program afresh). The load
// logs the file and the error, and a refused certificate names it.
TEST(SslTrustStore, MissingCertFileIsLogged) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TestCerts certs;
  ASSERT_EQ(0, test_certs_make(&certs, kHost));
  const std::string missing = std::string(certs.dir) + "/missing.pem";
  const char* was = getenv("SSL_CERT_FILE");
  const std::string saved = was ? was : "";
  setenv("SSL_CERT_FILE", missing.c_str(), 1);
  EXPECT_EXIT(
      {
        LogCapture log;
        TlsTestServer server;
        int ok = tls_test_server_start(&server, &certs, echo, nullptr) == 0;
        TlsContext* ctx = ssl_context_client_trusting(nullptr, nullptr);
        Ssl* conn = ctx ? ssl_create(ctx) : nullptr;
        int fd = tcp_socket_ipv4(kLoopback, server.port, 0, 2000);
        ok = ok && conn && fd >= 0 && conn->start(fd, kHost, 0, nullptr, nullptr) == -1;
        const std::string loaded = "TLS trust store: SSL_CERT_FILE " + missing +
                                   " not loaded: No such file or directory (errno 2)\n";
        const std::string refused = "trust store: SSL_CERT_FILE " + missing +
                                    " (not loaded: No such file or directory (errno 2))\n";
        fprintf(stderr, "loaded=%zu refused=%zu ok=%d\n", log.count(loaded), log.count(refused), ok);
        _exit(ok && log.count(loaded) == 1 && log.count(refused) == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "loaded=1 refused=1 ok=1");
  if (was) setenv("SSL_CERT_FILE", saved.c_str(), 1);
  else unsetenv("SSL_CERT_FILE");
  test_certs_remove(&certs);
}

namespace {
std::vector<X509*> certificates_of(TlsContext* c) {
  std::vector<X509*> out;
  X509_STORE* store = SSL_CTX_get_cert_store(c->ctx);
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); i++) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (cert) out.push_back(cert);
  }
  return out;
}
}  // namespace

// The system's trust store is loaded once per process: contexts share its
// certificates (the same objects), while an extra anchor stays in the one
// context that asked for it.
TEST_F(SslTest, SystemCertificatesSharedExtraAnchorsKept) {
  ASSERT_EQ(0, ssl_set_ca_location(nullptr, nullptr));
  TlsContext* plain = ssl_context_client();
  TlsContext* trusting = ssl_context_client_trusting(certs_.ca_path, nullptr);
  TlsContext* plain_after = ssl_context_client();
  ASSERT_TRUE(plain && trusting && plain_after);
  const std::vector<X509*> a = certificates_of(plain), b = certificates_of(trusting), c = certificates_of(plain_after);
  EXPECT_EQ(a, c);
  EXPECT_EQ(a.size() + 1, b.size());
  for (X509* cert : a) EXPECT_NE(b.end(), std::find(b.begin(), b.end(), cert));

  // Only the trusting context reaches the test service.
  serve(echo);
  const struct {
    TlsContext* ctx;
    int expected;
  } cases[] = {{plain, -1}, {trusting, 0}, {plain_after, -1}};
  for (const auto& k : cases) {
    Ssl* conn = ssl_create(k.ctx);
    conn->set_timeouts(5000, 5000);
    EXPECT_EQ(k.expected, conn->start(connect_to(server_.port), kHost, 0, nullptr, nullptr));
    delete conn;
  }
  tls_test_context_free(plain);
  tls_test_context_free(trusting);
  tls_test_context_free(plain_after);
}

// What a client context trusts, as its trust digest tells it: the same CA
// file, folder and settings give the same trust in every context; another
// anchor, another content at the same path, a folder whose entries changed
// or another host give another; a server context's is not known and matches
// nothing.
TEST_F(SslTest, TheTrustFollowsWhatAContextTrusts) {
  TestCerts other;
  ASSERT_EQ(0, test_certs_make(&other, kHost));
  const std::string copy = std::string(other.dir) + "/copy.pem";
  const std::string folder = std::string(other.dir) + "/anchors";
  ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
  auto copy_file = [](const char* from, const std::string& to) {
    FILE* in = fopen(from, "rb");
    FILE* out = fopen(to.c_str(), "wb");
    ASSERT_TRUE(in && out);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) fwrite(buf, 1, n, out);
    fclose(in);
    fclose(out);
  };
  // The trust of a context made now for file and folder, to kHost.
  auto trust_of = [](const char* file, const char* dir, const char* host = kHost) {
    TlsContext* c = ssl_context_client_trusting(file, dir);
    std::vector<uint8_t> t(TLS_TRUST_LEN);
    ssl_verified_under(c, host, t.data());
    tls_test_context_free(c);
    return t;
  };
  const std::vector<uint8_t> none(TLS_TRUST_LEN, 0);
  const std::vector<uint8_t> ours = trust_of(certs_.ca_path, nullptr);
  EXPECT_NE(none, ours);
  EXPECT_EQ(ours, trust_of(certs_.ca_path, nullptr));
  EXPECT_EQ(1, ssl_trust_same(ours.data(), trust_of(certs_.ca_path, nullptr).data()));
  EXPECT_NE(ours, trust_of(other.ca_path, nullptr));
  EXPECT_NE(ours, trust_of(nullptr, nullptr));
  EXPECT_NE(ours, trust_of(certs_.ca_path, nullptr, "other.test"));

  copy_file(certs_.ca_path, copy);
  const std::vector<uint8_t> at_copy = trust_of(copy.c_str(), nullptr);
  EXPECT_EQ(at_copy, trust_of(copy.c_str(), nullptr));
  copy_file(other.ca_path, copy);
  EXPECT_NE(at_copy, trust_of(copy.c_str(), nullptr));

  // A folder's certificates are read when a chain needs them: an entry
  // added changes the folder (its times set back first: a change within
  // the file system's time step would keep them).
  const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, folder.c_str(), past, 0));
  const std::vector<uint8_t> empty_folder = trust_of(nullptr, folder.c_str());
  EXPECT_EQ(empty_folder, trust_of(nullptr, folder.c_str()));
  copy_file(other.ca_path, folder + "/anchor.pem");
  EXPECT_NE(empty_folder, trust_of(nullptr, folder.c_str()));

  TlsContext* server = ssl_context_server(certs_.dir, TEST_CERTS_CERT, TEST_CERTS_KEY, nullptr);
  ASSERT_NE(nullptr, server);
  std::vector<uint8_t> t(TLS_TRUST_LEN, 1);
  ssl_verified_under(server, kHost, t.data());
  EXPECT_EQ(none, t);
  EXPECT_EQ(0, ssl_trust_same(t.data(), t.data()));
  tls_test_context_free(server);
  unlink(copy.c_str());
  unlink((folder + "/anchor.pem").c_str());
  rmdir(folder.c_str());
  test_certs_remove(&other);
}

// A peer that accepts the TCP connection and never answers the handshake.
TEST_F(SslTest, HandshakeDeadlineAgainstSilentPeer) {
  int listener = tcp_socket_ipv4_plain(kLoopback, 0, 1);
  ASSERT_GE(listener, 0);
  fds_.push_back(listener);
  uint16_t port = socket_local_port(listener, nullptr);
  const struct {
    int handshake_ms, max_wait_ms;
    int64_t min_ms, max_ms;
  } cases[] = {
      // The peer never answers: a deadline not applied would wait forever.
      {400, 0, 380, 20000},  // the whole handshake's deadline
      // A cap not applied would wait the handshake's 60 s.
      {60000, 300, 280, 20000},  // the single-wait cap ends it before that
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handshake_ms);
    int fd = connect_to(port);
    Ssl* conn = ssl_create(client_ctx_);
    conn->set_timeouts(c.handshake_ms, c.max_wait_ms);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, conn->start(fd, kHost, 0, nullptr, nullptr));
    int64_t elapsed = ms_since(t0);
    EXPECT_GE(elapsed, c.min_ms);
    EXPECT_LT(elapsed, c.max_ms);
    EXPECT_FALSE(is_nonblocking(fd));
    delete conn;
  }

  // Without a handshake time-out the handshake blocks for as long as the
  // peer lets it: here until the peer gives up after 300 ms.
  int quitter = tcp_socket_ipv4_plain(kLoopback, 0, 1);
  ASSERT_GE(quitter, 0);
  fds_.push_back(quitter);
  int fd = connect_to(socket_local_port(quitter, nullptr));
  std::thread peer([&] {
    int accepted = socket_accept(quitter, nullptr);
    sleep_ms(300);  // the peer gives up after 300 ms: the hold under test
    close(accepted);
  });
  Ssl* conn = ssl_create(client_ctx_);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(-1, conn->start(fd, kHost, 0, nullptr, nullptr));
  EXPECT_GE(ms_since(t0), 250);
  peer.join();
  delete conn;
}

// A stop ends a handshake with a peer that never answers, within the
// hook's slices, whatever the time-outs (none at all: a handshake that
// would block for good); the socket is left blocking, and the object starts
// again on the next connection.
TEST_F(SslTest, AStopEndsAHandshakeWithASilentPeer) {
  int listener = tcp_socket_ipv4_plain(kLoopback, 0, 1);  // accepts in its queue, never speaks
  ASSERT_GE(listener, 0);
  fds_.push_back(listener);
  const uint16_t port = socket_local_port(listener, nullptr);
  const struct {
    int handshake_ms, max_wait_ms, stop_at;
  } cases[] = {{60000, 60000, 1}, {60000, 60000, 4}, {0, 0, 4}, {60000, 0, 4}};
  serve(echo);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.handshake_ms) + "/" + std::to_string(c.max_wait_ms) + " stopped at ask " +
                 std::to_string(c.stop_at));
    StopAfter stop;
    stop.stop_at = c.stop_at;
    int fd = connect_to(port);
    Ssl* conn = ssl_create(client_ctx_);
    conn->set_timeouts(c.handshake_ms, c.max_wait_ms);
    conn->set_stop(StopAfter::asked, &stop);
    auto t0 = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(-1, conn->start(fd, kHost, 0, nullptr, nullptr));
    EXPECT_EQ(ECANCELED, errno);
    EXPECT_LT(ms_since(t0), 2000);
    EXPECT_EQ(c.stop_at, stop.asks);
    EXPECT_FALSE(is_nonblocking(fd));
    conn->set_stop(nullptr, nullptr);
    EXPECT_EQ(0, conn->start(connect_to(server_.port), kHost, 0, nullptr, nullptr));
    delete conn;
  }
}

TEST_F(SslTest, ReadTimesOutWithEagain) {
  serve(silent);
  OpenSsl* c = open_client();
  char buf[16];
  auto t0 = std::chrono::steady_clock::now();
  errno = 0;
  int r = c->read(buf, sizeof(buf), 300);
  int err = errno;
  int64_t elapsed = ms_since(t0);
  EXPECT_LT(r, 0);
  EXPECT_EQ(EAGAIN, err);
  EXPECT_GE(elapsed, 280);
  EXPECT_LT(elapsed, 20000);  // the silent peer would hold a read without a time-out forever
  EXPECT_FALSE(is_nonblocking(c->fd));
  delete c;
}

// Handshake and timed reads over a socket numbered above 1024.
TEST_F(SslTest, HighDescriptor) {
  struct rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 2048 && rl.rlim_max >= 2048) {
    rl.rlim_cur = 2048;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  serve(five_then_close);
  int low = tcp_socket_ipv4(kLoopback, server_.port, 0, 2000);
  ASSERT_GE(low, 0);
  int fd = fcntl(low, F_DUPFD, 1500);
  close(low);
  ASSERT_GT(fd, 1024);
  fds_.push_back(fd);
  Ssl* c = ssl_create(client_ctx_);
  c->set_timeouts(5000, 5000);
  ASSERT_EQ(0, c->start(fd, kHost, 0, nullptr, nullptr));
  char buf[16] = {0};
  EXPECT_EQ(5, c->read_all(buf, 5, 2000));
  EXPECT_STREQ("12345", buf);
  EXPECT_EQ(0, c->read(buf, sizeof(buf), 2000));
  delete c;
}

TEST_F(SslTest, ClosedConnectionIsNotATimeout) {
  g_reader_tid = sys_gettid();
  serve(drop);
  OpenSsl* c = open_client();
  char buf[16];
  errno = EAGAIN;  // what an earlier receive may have left
  int r = c->read(buf, sizeof(buf), 2000);
  EXPECT_LE(r, 0);
  if (r < 0) {
    EXPECT_NE(EAGAIN, errno);
  }
  delete c;
}

// A process that keeps SIGPIPE's default action is not ended by a write to
// a peer that dropped the connection: the write fails, the signal raised on
// the way is taken back and the thread's mask is as it was.
TEST_F(SslTest, WriteToADroppedPeerRaisesNoSigpipe) {
  serve(drop);
  OpenSsl* c = open_client();
  // The drop arrived (seen on the socket, not read through TLS, which would
  // end the session before any write).
  pollfd p = {c->fd, POLLRDHUP, 0};
  ASSERT_EQ(1, poll(&p, 1, 20000));
  sigset_t before;
  ASSERT_EQ(0, pthread_sigmask(SIG_SETMASK, nullptr, &before));
  signal(SIGPIPE, SIG_DFL);
  std::string block(16384, 'x');
  int r = 1;
  for (int i = 0; i < 50 && r > 0; i++) r = c->write(block.data(), (int32_t)block.size());
  c->close();
  signal(SIGPIPE, SIG_IGN);
  EXPECT_LE(r, 0);
  sigset_t after, pending;
  ASSERT_EQ(0, pthread_sigmask(SIG_SETMASK, nullptr, &after));
  EXPECT_EQ(sigismember(&before, SIGPIPE), sigismember(&after, SIGPIPE));
  ASSERT_EQ(0, sigpending(&pending));
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  delete c;
}

// read_now takes what has arrived and never waits: a record that arrived in
// part is "nothing yet" (EAGAIN), and the socket stays blocking.
TEST_F(SslTest, ReadNowTakesWhatArrivedAndNeverWaits) {
  serve(five_then_part_of_a_record);
  OpenSsl* c = open_client();
  char buf[16] = {0};
  int r = 0;
  int err = 0;
  // The session tickets may come alone first.
  ASSERT_TRUE(wait_for([&] {
    errno = 0;
    r = c->read_now(buf, sizeof buf);
    err = errno;
    return !(r < 0 && err == EAGAIN);
  }));
  EXPECT_EQ(5, r);
  EXPECT_STREQ("12345", buf);
  // The part has arrived (it may have come with the record before).
  ASSERT_TRUE(wait_for([&] { return socket_bytes_readable(c->fd) >= 3 || SSL_has_pending(c->ssl) == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  errno = 0;
  EXPECT_LT(c->read_now(buf, sizeof buf), 0);
  EXPECT_EQ(EAGAIN, errno);
  EXPECT_LT(ms_since(t0), 20000);         // the silent peer would hold a waiting read forever
  EXPECT_EQ(1, SSL_has_pending(c->ssl));  // the part stays, for the rest to join
  EXPECT_FALSE(is_nonblocking(c->fd));
  delete c;
}

TEST_F(SslTest, OneByteRecordIsJoinedWithTheNext) {
  serve(one_byte_then_more);
  OpenSsl* c = open_client();
  char buf[64] = {0};
  EXPECT_EQ(6, c->read(buf, sizeof(buf), 2000));
  EXPECT_STREQ("abcdef", buf);
  delete c;
}

// A one-byte record followed by nothing returns that byte within the
// reader's time-out, and a blocking reader is not held back either.
TEST_F(SslTest, OneByteRecordAloneIsBoundedByTheTimeout) {
  serve(one_byte_only);
  for (int timeout_ms : {400, 0}) {
    SCOPED_TRACE(timeout_ms);
    int sent = g_one_byte_sent.load();
    OpenSsl* c = open_client();
    // the record is there before the read starts
    ASSERT_TRUE(wait_for([&] { return g_one_byte_sent.load() > sent && socket_bytes_readable(c->fd) > 0; }));
    char buf[64] = {0};
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(1, c->read(buf, sizeof(buf), timeout_ms));
    EXPECT_LT(ms_since(t0), 20000);  // a byte held back for more would wait forever (the peer is silent)
    EXPECT_EQ('a', buf[0]);
    EXPECT_FALSE(is_nonblocking(c->fd));
    delete c;
  }
}

TEST_F(SslTest, ReadAllStopsAtTheEnd) {
  serve(five_then_close);
  OpenSsl* c = open_client();
  char buf[16] = {0};
  EXPECT_EQ(5, c->read_all(buf, 10, 2000));
  EXPECT_STREQ("12345", buf);
  EXPECT_EQ(0, c->read_all(buf, 10, 2000));
  delete c;
}

TEST_F(SslTest, SessionResumesFromItsSerialisedForm) {
  serve(one_byte_only);
  SessionKeeper keeper;
  OpenSsl* first = static_cast<OpenSsl*>(ssl_create(client_ctx_));
  first->set_listener(&keeper);
  first->set_timeouts(5000, 5000);
  ASSERT_EQ(0, first->start(connect_to(server_.port), kHost, 0, nullptr, nullptr));
  char buf[1];
  ASSERT_EQ(1, first->read(buf, 1, 2000));  // sessions arrive before it
  ASSERT_FALSE(keeper.sessions.empty());
  SSL_SESSION* latest = keeper.sessions.back();
  EXPECT_EQ(latest, first->session);
  EXPECT_EQ(0, first->close());
  delete first;

  int32_t n = ssl_session_to_bytes(latest, nullptr, 0);
  ASSERT_GT(n, 0);
  std::vector<uint8_t> bytes((size_t)n + 8, 0xEE);
  EXPECT_EQ(-1, ssl_session_to_bytes(latest, bytes.data(), n - 1));  // too small
  EXPECT_EQ(0xEE, bytes[0]);
  ASSERT_EQ(n, ssl_session_to_bytes(latest, bytes.data(), n));
  EXPECT_EQ(0xEE, bytes[(size_t)n]);
  SSL_SESSION* restored = ssl_session_from_bytes(bytes.data(), n);
  ASSERT_NE(nullptr, restored);

  OpenSsl* second = open_client(kHost, restored);
  EXPECT_EQ(restored, second->session);
  EXPECT_EQ(1, SSL_session_reused(second->ssl));
  ASSERT_EQ(1, second->read(buf, 1, 2000));
  EXPECT_EQ(1, server_.resumed.load());
  delete second;
  SSL_SESSION_free(restored);

  EXPECT_EQ(0, ssl_session_to_bytes(nullptr, nullptr, 0));
  EXPECT_EQ(nullptr, ssl_session_from_bytes(bytes.data(), 5));
  EXPECT_EQ(nullptr, ssl_session_from_bytes(nullptr, 10));
}

// The engine starts one object again on every new connection.
TEST_F(SslTest, StartAgainWithoutClose) {
  serve(echo);
  OpenSsl* c = open_client();
  // The old socket is closed first, as on a reconnection; its TLS state is
  // still in the object.
  close(fds_.back());
  fds_.pop_back();
  ASSERT_EQ(0, c->start(connect_to(server_.port), kHost, 0, nullptr, nullptr));
  ASSERT_EQ(2, c->write("ok", 2));
  char buf[4] = {0};
  EXPECT_EQ(2, c->read_all(buf, 2, 2000));
  delete c;
}

TEST_F(SslTest, CloseTwiceAndUseAfterClose) {
  serve(echo);
  OpenSsl* c = open_client();
  EXPECT_EQ(0, c->close());
  EXPECT_EQ(-1, c->close());
  char buf[4];
  EXPECT_EQ(-1, c->read(buf, sizeof(buf), 100));
  EXPECT_EQ(-1, c->write("x", 1));
  delete c;
  Ssl* never_started = ssl_create(client_ctx_);
  EXPECT_EQ(-1, never_started->close());
  delete never_started;
}

TEST_F(SslTest, Sha256OverPieces) {
  Ssl* c = ssl_create(client_ctx_);
  uint8_t expected[32], out[32];
  EVP_Digest("abc", 3, expected, nullptr, EVP_sha256(), nullptr);
  const SslPiece pieces[] = {{"ab", 2}, {nullptr, 5}, {"xyz", 0}, {"c", 1}};
  c->sha256(1, pieces, 4, out);
  EXPECT_EQ(0, memcmp(expected, out, 32));
  EVP_Digest("", 0, expected, nullptr, EVP_sha256(), nullptr);
  c->sha256(1, nullptr, 0, out);
  EXPECT_EQ(0, memcmp(expected, out, 32));
  delete c;
}

TEST_F(SslTest, ServerContextNeedsItsFiles) {
  EXPECT_EQ(nullptr, ssl_context_server(certs_.dir, "missing.pem", TEST_CERTS_KEY, nullptr));
  EXPECT_EQ(nullptr, ssl_context_server(certs_.dir, TEST_CERTS_CERT, "missing.key", nullptr));
  EXPECT_EQ(nullptr, ssl_context_server(certs_.dir, TEST_CERTS_CERT, TEST_CERTS_KEY, "missing-ca.pem"));
  std::string long_name(5000, 'n');
  EXPECT_EQ(nullptr, ssl_context_server(certs_.dir, long_name.c_str(), TEST_CERTS_KEY, nullptr));
  TlsContext* ok = ssl_context_server(certs_.dir, TEST_CERTS_CERT, TEST_CERTS_KEY, TEST_CERTS_CA);
  ASSERT_NE(nullptr, ok);
  EXPECT_EQ(1, ok->server);
  tls_test_context_free(ok);
  EXPECT_EQ(nullptr, ssl_create(nullptr));
}
