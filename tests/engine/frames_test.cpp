// Frame transport against real loopback connections: the engine's server
// socket is one end of a TCP connection on 127.0.0.1 (plain, or with TLS made
// by the runtime's wrapper against a test server); the test plays the
// service and writes raw bytes, split where it likes.
#include "engine/frames.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "engine/capi.h"
#include "engine/worker.h"
#include "kestro/engine_entry.h"
#include "runtime/socket.h"
#include "runtime/ssl.h"
#include "runtime/thread.h"
#include "support/record_relay.h"
#include "support/test_certs.h"
#include "support/test_service.h"
#include "support/tls_test_server.h"
#include "support/wait.h"

namespace {

typedef std::vector<uint8_t> Bytes;

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// Engines live for the process (their destructor releases nothing); a
// plain array keeps them reachable for the leak checker.
CAPI* g_engines[64];
size_t g_engine_count = 0;

CAPI* make_engine() {
  CAPI* e = static_cast<CAPI*>(query_kestro_base(nullptr, 0));
  if (e && g_engine_count < sizeof g_engines / sizeof g_engines[0]) g_engines[g_engine_count++] = e;
  return e;
}

int64_t ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

Bytes frame(uint8_t kind, uint8_t type, uint32_t arg, const Bytes& body) {
  Bytes f;
  ts_frame_encode(kind, type, arg, body.data(), body.size(), &f);
  return f;
}

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

Bytes body_of(CAPI* e) {
  return Bytes(e->recv_buffer + FRAME_HEADER_SIZE, e->recv_buffer + FRAME_HEADER_SIZE + e->worker.recv_len);
}

// A plain loopback connection: the engine holds one end as its server
// socket, the test writes into the other.
struct PlainLink {
  CAPI* e = nullptr;
  int peer = -1;

  bool open() {
    e = make_engine();
    if (!e) return false;
    int listener = tcp_socket_ipv4_plain(kLoopback, 0, 1);
    if (listener < 0) return false;
    uint16_t port = socket_local_port(listener, nullptr);
    int client = tcp_socket_ipv4(kLoopback, port, 0, 3000);
    peer = socket_accept(listener, nullptr);
    socket_close(listener);
    if (client < 0 || peer < 0) return false;
    e->server_fd = client;
    return true;
  }

  void send(const Bytes& b) { ASSERT_EQ(static_cast<int>(b.size()), socket_send(peer, b.data(), b.size())); }

  ~PlainLink() {
    if (e) close_connection(e);
    if (peer >= 0) socket_close(peer);
  }
};

// A TLS connection to a test server whose handler is the test's script;
// the engine's side is made as the engine makes it (client wrapper, TLS
// active).
struct TlsLink {
  TestCerts certs{};
  TlsTestServer server;
  TlsContext* client_ctx = nullptr;
  std::function<void(Ssl*)> script;
  std::atomic<int> done{0};
  std::atomic<int> released{0};
  CAPI* e = nullptr;

  // Keeps the server's side open until the test ends (also when it fails).
  void hold_open() {
    while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  std::atomic<int> server_fd{-1};  // the server's socket, for raw bytes

  static void handler(Ssl* conn, int fd, void* arg) {
    TlsLink* self = static_cast<TlsLink*>(arg);
    self->server_fd = fd;
    if (self->script) self->script(conn);
    self->done = 1;
  }

  // Relayed: the engine reaches the server through a record relay.
  RecordRelay relay;

  bool open(std::function<void(Ssl*)> s, bool relayed = false) {
    script = std::move(s);
    if (test_certs_make(&certs, "127.0.0.1") != 0) return false;
    if (tls_test_server_start(&server, &certs, handler, this) != 0) return false;
    uint16_t port = server.port;
    if (relayed) {
      if (record_relay_start(&relay, server.port) != 0) return false;
      port = relay.port;
    }
    e = make_engine();
    if (!e) return false;
    if (ssl_set_ca_location(certs.ca_path, nullptr) != 0) return false;
    client_ctx = ssl_context_client();
    ssl_set_ca_location(nullptr, nullptr);
    if (!client_ctx) return false;
    int fd = tcp_socket_ipv4(kLoopback, port, 0, 3000);
    if (fd < 0) return false;
    e->server_fd = fd;
    e->tls = ssl_create(client_ctx);
    if (!e->tls || e->tls->start(fd, "127.0.0.1", 1, nullptr, nullptr) != 0) return false;
    frame_tls_started(e);
    e->tls_active = 1;
    return true;
  }

  ~TlsLink() {
    released = 1;
    if (e) {
      if (e->tls) {
        e->tls->close();
        delete e->tls;
        e->tls = nullptr;
      }
      e->tls_active = 0;
      close_connection(e);
    }
    record_relay_stop(&relay);
    tls_test_server_stop(&server);
    tls_test_context_free(client_ctx);
    test_certs_remove(&certs);
  }
};

// Writes bytes through the server's TLS connection as one record.
void tls_write(Ssl* conn, const Bytes& b) {
  ASSERT_EQ(static_cast<int>(b.size()), conn->write(b.data(), static_cast<int>(b.size())));
}

// ---------------------------------------------------------------------------
// Header and the receive buffer
// ---------------------------------------------------------------------------

TEST(FrameHeader, LayoutAndLengths) {
  PacketHeader h;
  frame_header_set(&h, FRAME_KIND_KEEPALIVE, 1, 0x1234, 0xAABBCCDD);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&h);
  EXPECT_EQ(Bytes({0x0E, 0x01, 0x34, 0x12, 0xDD, 0xCC, 0xBB, 0xAA}), Bytes(b, b + 8));
  EXPECT_EQ(0x1234u + 8, frame_send_length(&h));
  h.kind = 0x12;
  h.length = 0x0010;
  EXPECT_EQ(65552u, frame_body_length(&h));
}

TEST(FrameRead, WholeFrameIntoTheBufferWithKindAlone) {
  PlainLink link;
  ASSERT_TRUE(link.open());
  Bytes body = pattern(300, 3);
  link.send(frame(2, 65, 0x01020304, body));
  ASSERT_EQ(8, frame_read(link.e, 2000000));
  PacketHeader* h = frame_last(link.e);
  EXPECT_EQ(2, h->kind);
  EXPECT_EQ(65, h->type);
  EXPECT_EQ(0x01020304u, h->argument);
  EXPECT_EQ(300u, link.e->worker.recv_len);
  EXPECT_EQ(body, body_of(link.e));
  EXPECT_GT(link.e->worker.recv_time_us, 0u);
}

TEST(FrameRead, LargeBodyGrowsTheBufferOnceAndItStays) {
  PlainLink link;
  ASSERT_TRUE(link.open());
  ASSERT_EQ(64000u, link.e->recv_size);
  Bytes body = pattern(65552, 9);
  Bytes f = frame(2, 1, 0, body);
  ASSERT_EQ(0x12, f[0]);  // kind 2, length bits 16-19 = 1
  ASSERT_EQ(0x10, f[2]);
  ASSERT_EQ(0x00, f[3]);
  std::thread writer([&] { link.send(f); });
  ASSERT_EQ(8, frame_read(link.e, 2000000));
  writer.join();
  EXPECT_EQ(2, frame_last(link.e)->kind);
  EXPECT_EQ(65552u, link.e->worker.recv_len);
  EXPECT_EQ(65560u, link.e->recv_size);
  EXPECT_EQ(body, body_of(link.e));

  link.send(frame(14, 0, 0, pattern(10, 1)));
  ASSERT_EQ(8, frame_read(link.e, 2000000));
  EXPECT_EQ(65560u, link.e->recv_size);
  EXPECT_EQ(10u, link.e->worker.recv_len);
}

TEST(FrameRead, HeaderSplitAcrossSegmentsIsReadWhole) {
  PlainLink link;
  ASSERT_TRUE(link.open());
  Bytes f = frame(2, 65, 7, pattern(40, 5));
  std::thread writer([&] {
    link.send(Bytes(f.begin(), f.begin() + 5));
    // the reader has taken the first segment before the rest is sent
    wait_for([&] { return socket_bytes_readable(link.e->server_fd) == 0; });
    link.send(Bytes(f.begin() + 5, f.end()));
  });
  ASSERT_EQ(8, frame_read(link.e, 2000000));
  writer.join();
  EXPECT_EQ(65, frame_last(link.e)->type);
  EXPECT_EQ(7u, frame_last(link.e)->argument);
  EXPECT_EQ(pattern(40, 5), body_of(link.e));
}

TEST(FrameRead, RetryDelayOfZeroIsSpreadOthersKept) {
  struct Case {
    uint8_t type;
    uint32_t arg;
    bool spread;
  };
  const Case cases[] = {
      {0x81, 0, true},  {0x85, 0, true},  {0x86, 0, true},  {0x81, 7, false},
      {0x01, 0, false}, {0x84, 0, false}, {0x87, 0, false},
  };
  PlainLink link;
  ASSERT_TRUE(link.open());
  for (const Case& c : cases) {
    link.send(frame(2, c.type, c.arg, {}));
    ASSERT_EQ(8, frame_read(link.e, 2000000)) << int(c.type);
    uint32_t arg = frame_last(link.e)->argument;
    if (c.spread) {
      EXPECT_GE(arg, 30u) << int(c.type);
      EXPECT_LE(arg, 179u) << int(c.type);
    } else {
      EXPECT_EQ(c.arg, arg) << int(c.type);
    }
  }
}

TEST(FrameRead, NoSocketFailsAtOnceAndAWakeReturnsNothing) {
  CAPI* e = make_engine();
  ASSERT_NE(nullptr, e);
  // Waiting out the read's time-out instead would take 60 s.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(-1, frame_read(e, 60000000));
  EXPECT_LT(ms_since(t0), 20000);

  PlainLink link;
  ASSERT_TRUE(link.open());
  ASSERT_EQ(0, ipc_wake(link.e));
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(0, frame_read(link.e, 60000000));
  EXPECT_LT(ms_since(t0), 20000);
  // The wake byte was drained: the next read waits its time out.
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(0, frame_read(link.e, 200000));
  EXPECT_GE(ms_since(t0), 190);
}

TEST(FrameRead, ClosedAndBrokenConnectionsFail) {
  {
    PlainLink link;
    ASSERT_TRUE(link.open());
    socket_close(link.peer);
    link.peer = -1;
    EXPECT_EQ(-1, frame_read(link.e, 2000000));
  }
  {
    // A header cut short by the peer closing is a failure, not a frame.
    PlainLink link;
    ASSERT_TRUE(link.open());
    link.send({0x02, 0x41, 0x00});
    socket_close(link.peer);
    link.peer = -1;
    EXPECT_EQ(-1, frame_read(link.e, 2000000));
  }
}

// Reads whose time-outs end before the body is whole return 0 and leave
// the frame begun; the body's part time-out holds across them.
TEST(FrameRead, BodyStillIncompleteAfterFiveSecondsFails) {
  PlainLink link;
  ASSERT_TRUE(link.open());
  Bytes f = frame(2, 65, 1, pattern(100, 2));
  link.send(Bytes(f.begin(), f.begin() + 8 + 60));
  auto t0 = std::chrono::steady_clock::now();
  int r = 0;
  int reads = 0;
  while (r == 0 && ms_since(t0) < 20000) {
    r = frame_read(link.e, 2000000);
    reads++;
  }
  EXPECT_EQ(-1, r);
  EXPECT_GE(reads, 3);
  int64_t took = ms_since(t0);
  EXPECT_GE(took, 4900);
  EXPECT_LT(took, 20000);  // the peer stays silent: a body never given up would wait forever
}

TEST(FrameRead, DescriptorZeroIsAnOpenSocket) {
  PlainLink link;
  ASSERT_TRUE(link.open());
  int saved_stdin = dup(0);
  ASSERT_GE(saved_stdin, 0);
  ASSERT_EQ(0, dup2(link.e->server_fd, 0));
  socket_close(link.e->server_fd);
  link.e->server_fd = 0;
  link.send(frame(14, 0, 0, {}));
  EXPECT_EQ(8, frame_read(link.e, 2000000));
  EXPECT_EQ(14, frame_last(link.e)->kind);
  // close_connection closes descriptor 0 like any other.
  close_connection(link.e);
  EXPECT_EQ(-1, link.e->server_fd);
  EXPECT_EQ(-1, fcntl(0, F_GETFD));
  ASSERT_EQ(0, dup2(saved_stdin, 0));
  close(saved_stdin);
}

TEST(FrameRecvAll, ZeroLengthAndShortOnTimeOut) {
  PlainLink link;
  ASSERT_TRUE(link.open());
  uint8_t buf[16];
  EXPECT_EQ(0, frame_recv_all(link.e, buf, 0, 1000));
  link.send({1, 2, 3});
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(3, frame_recv_all(link.e, buf, 10, 300));
  EXPECT_LT(ms_since(t0), 20000);  // ends at the time-out, not never
  EXPECT_EQ(Bytes({1, 2, 3}), Bytes(buf, buf + 3));
}

TEST(FrameSend, PlainFrameArrivesWhole) {
  PlainLink link;
  ASSERT_TRUE(link.open());
  Bytes f = frame(2, 3, 9, pattern(50000, 4));
  std::thread sender(
      [&] { EXPECT_EQ(static_cast<int>(f.size()), frame_send(link.e, f.data(), static_cast<int>(f.size()))); });
  Bytes got(f.size());
  EXPECT_EQ(static_cast<int>(f.size()), socket_recv_all(link.peer, got.data(), got.size(), 3000));
  sender.join();
  EXPECT_EQ(f, got);
}

// ---------------------------------------------------------------------------
// TLS
// ---------------------------------------------------------------------------

TEST(FrameTls, SendWritesPiecesOfAtMost16384Bytes) {
  std::vector<int> records;
  Bytes received;
  TlsLink link;
  ASSERT_TRUE(link.open([&](Ssl* conn) {
    SSL* ssl = static_cast<OpenSsl*>(conn)->ssl;
    uint8_t buf[20000];
    while (received.size() < 40000) {
      int n = SSL_read(ssl, buf, sizeof buf);  // one record per read
      if (n <= 0) break;
      records.push_back(n);
      received.insert(received.end(), buf, buf + n);
    }
  }));
  Bytes f = pattern(40000, 6);
  EXPECT_EQ(40000, frame_send(link.e, f.data(), 40000));
  EXPECT_TRUE(wait_for([&] { return link.done.load() != 0; }));
  EXPECT_EQ(std::vector<int>({16384, 16384, 7232}), records);
  EXPECT_EQ(f, received);
}

TEST(FrameTls, FramesAlreadyDecryptedAreServedWithoutWaiting) {
  TlsLink link;
  ASSERT_TRUE(link.open([&](Ssl* conn) {
    Bytes two = frame(2, 65, 1, pattern(20, 1));
    Bytes second = frame(14, 0, 0, pattern(5, 2));
    two.insert(two.end(), second.begin(), second.end());
    tls_write(conn, two);  // both frames in one record
    link.hold_open();
  }));
  ASSERT_EQ(8, frame_read(link.e, 3000000));
  EXPECT_EQ(65, frame_last(link.e)->type);
  // Waiting on the socket (which stays quiet) would last the 60 s time-out.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(8, frame_read(link.e, 60000000));
  EXPECT_LT(ms_since(t0), 20000);
  EXPECT_EQ(14, frame_last(link.e)->kind);
  EXPECT_EQ(pattern(5, 2), body_of(link.e));
}

// The connection reads ahead: the first read takes both records, whose
// second then lies in the TLS layer undecrypted, where the socket does not
// signal it.
TEST(FrameTls, FramesOfRecordsThatArrivedTogetherAreServedWithoutWaiting) {
  const Bytes first = frame(2, 65, 1, pattern(20, 1));
  const Bytes second = frame(14, 0, 0, pattern(5, 2));
  TlsLink link;
  ASSERT_TRUE(link.open([&](Ssl* conn) {
    tls_write(conn, first);
    tls_write(conn, second);
    link.hold_open();
  }));
  // Both records are in: each carries at least 22 bytes besides its frame.
  ASSERT_TRUE(wait_for(
      [&] { return socket_bytes_readable(link.e->server_fd) >= (int)(first.size() + second.size() + 2 * 22); }));
  ASSERT_EQ(8, frame_read(link.e, 3000000));
  EXPECT_EQ(65, frame_last(link.e)->type);
  EXPECT_EQ(0, socket_bytes_readable(link.e->server_fd));  // one read took both
  // Waiting on the socket (which stays quiet) would last the 60 s time-out.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(8, frame_read(link.e, 60000000));
  EXPECT_LT(ms_since(t0), 20000);
  EXPECT_EQ(14, frame_last(link.e)->kind);
  EXPECT_EQ(pattern(5, 2), body_of(link.e));
}

TEST(FrameTls, HeaderSplitAcrossRecordsIsReadWhole) {
  TlsLink link;
  ASSERT_TRUE(link.open([&](Ssl* conn) {
    Bytes f = frame(2, 65, 3, pattern(30, 8));
    tls_write(conn, Bytes(f.begin(), f.begin() + 3));
    // the reader has taken the first record before the next is sent
    wait_for([&] { return socket_bytes_readable(link.e->server_fd) == 0; });
    tls_write(conn, Bytes(f.begin() + 3, f.end()));
    link.hold_open();
  }));
  ASSERT_EQ(8, frame_read(link.e, 3000000));
  EXPECT_EQ(3u, frame_last(link.e)->argument);
  EXPECT_EQ(pattern(30, 8), body_of(link.e));
}

TEST(FrameTls, RecordStalledHalfWayFailsTheReadAfterAPartTimeOut) {
  TlsLink link;
  ASSERT_TRUE(link.open([&](Ssl*) {
    // The start of an application-data record header, then nothing.
    const uint8_t partial[] = {0x17, 0x03, 0x03};
    socket_send(link.server_fd, partial, sizeof partial);
    link.hold_open();
  }));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(-1, frame_read(link.e, 60000000));
  int64_t took = ms_since(t0);
  EXPECT_GE(took, 4900);
  EXPECT_LT(took, 20000);  // held for the whole read it would take 60 s
  EXPECT_EQ(ETIMEDOUT, link.e->worker.last_error);
}

// A frame read with a 60 s time-out on a link whose relay cuts a record; a
// wake comes once the reader has taken the cut record's first part and
// sleeps.
struct WokenRead {
  int result = -2;
  int wake_sent = 0;
  int64_t took_ms = 0;
};
WokenRead read_woken_in_part(TlsLink* link) {
  const uint32_t reader = sys_gettid();
  std::atomic<int> reading{0};
  std::atomic<int> wake_sent{0};
  std::thread waker([&] {
    if (wait_for([&] {
          return reading.load() && record_relay_state(&link->relay).first_part_sent &&
                 socket_bytes_readable(link->e->server_fd) == 0 && thread_is_blocked(reader);
        }))
      wake_sent = ipc_wake(link->e) == 0;
  });
  reading = 1;
  WokenRead read;
  auto t0 = std::chrono::steady_clock::now();
  read.result = frame_read(link->e, 60000000);
  read.took_ms = ms_since(t0);
  waker.join();
  ipc_awake(link->e);
  read.wake_sent = wake_sent.load();
  return read;
}

// A record that arrives in two parts, 3 s apart: a wake ends the read
// waiting for its rest (the worker sends and runs its timers meanwhile),
// and a later read takes the frame once the rest has come; whether the
// first part arrives alone or behind a whole record in the same receive.
TEST(FrameTls, WakeEndsTheWaitForTheRestOfARecord) {
  const Bytes ready = frame(15, 0, 0, {});
  const Bytes first = frame(14, 0, 0, pattern(5, 2));
  const Bytes cut_one = frame(2, 65, 1, pattern(40, 1));
  for (int behind_whole : {0, 1}) {
    SCOPED_TRACE(behind_whole);
    TlsLink link;
    ASSERT_TRUE(link.open(
        [&](Ssl* conn) {
          tls_write(conn, ready);
          wait_for([&] { return link.released.load() || record_relay_state(&link.relay).armed; });
          if (behind_whole) tls_write(conn, first);
          tls_write(conn, cut_one);
          link.hold_open();
        },
        true));
    // The session tickets came before this frame: the cut falls on the
    // frames that follow.
    ASSERT_EQ(8, frame_read(link.e, 3000000));
    record_relay_cut(&link.relay, RelayCut{behind_whole, 3000});
    if (behind_whole) {
      ASSERT_EQ(8, frame_read(link.e, 60000000));
      EXPECT_EQ(14, frame_last(link.e)->kind);
      ipc_awake(link.e);  // the worker looks at its work between reads
    }
    WokenRead read = read_woken_in_part(&link);
    EXPECT_EQ(1, read.wake_sent);
    EXPECT_EQ(0, read.result);
    EXPECT_LT(read.took_ms, 1500);  // held until the rest came, about 3 s

    ASSERT_EQ(8, frame_read(link.e, 60000000));
    EXPECT_EQ(65, frame_last(link.e)->type);
    EXPECT_EQ(pattern(40, 1), body_of(link.e));
  }
}

// A frame longer than one TLS record whose second record arrives in two
// parts, 3 s apart: the frame's rest is waited for as its first bytes are.
// A wake ends the read (the worker sends and runs its timers meanwhile) and
// a later read goes on with the frame once the rest has come.
TEST(FrameTls, WakeEndsTheWaitForTheRestOfAFrame) {
  const Bytes ready = frame(15, 0, 0, {});
  const Bytes big = frame(2, 65, 7, pattern(20000, 3));
  TlsLink link;
  ASSERT_TRUE(link.open(
      [&](Ssl* conn) {
        tls_write(conn, ready);
        wait_for([&] { return link.released.load() || record_relay_state(&link.relay).armed; });
        tls_write(conn, big);  // two records: 16384 bytes and the rest
        link.hold_open();
      },
      true));
  ASSERT_EQ(8, frame_read(link.e, 3000000));
  record_relay_cut(&link.relay, RelayCut{1, 3000});  // the first record whole, with half of the second
  WokenRead read = read_woken_in_part(&link);
  EXPECT_EQ(1, read.wake_sent);
  EXPECT_EQ(0, read.result);
  EXPECT_LT(read.took_ms, 1500);  // held until the rest came, about 3 s
  EXPECT_NE(0u, link.e->worker.frame_got);
  EXPECT_FALSE(record_relay_state(&link.relay).rest_sent);

  ASSERT_EQ(8, frame_read(link.e, 20000000));
  EXPECT_EQ(65, frame_last(link.e)->type);
  EXPECT_EQ(7u, frame_last(link.e)->argument);
  EXPECT_EQ(pattern(20000, 3), body_of(link.e));
  EXPECT_EQ(0u, link.e->worker.frame_got);
}

}  // namespace
