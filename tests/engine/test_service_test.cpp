// The loopback service against a hand-written client that speaks raw frames
// over a real socket (TLS or plain TCP): its login replies, framing, routing,
// pushes and acknowledgements are checked byte for byte.
#include "support/test_service.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/token_format.h"
#include "runtime/base64.h"
#include "runtime/digest.h"
#include "runtime/random.h"
#include "runtime/socket.h"
#include "runtime/ssl.h"
#include "runtime/thread.h"
#include "runtime/tlv.h"
#include "support/app_process.h"
#include "support/test_token.h"
#include "support/tls_test_server.h"

namespace {

// Starts an in-process service per test, talks to it through RawClient and compares the reply
// frames with expected bytes and fields. A ServiceTest first fills config_, then calls start(),
// which launches the service and registers alice, bob and carol; login() then runs the challenge
// or cookie exchange and stores the response in a Session. Batches sent by one client come back as
// acknowledgements on its own connection and as numbered pushes on the recipients' connections,
// read with read_type() and split by records_of(). The derived fixtures StatusTest, SyncTest,
// ProfileTest and LinkedTest add logged-in clients and checkers for one record family on top of
// that. The token tests and the standalone tool test at the end use no running fixture.
typedef std::vector<uint8_t> Bytes;

// Stored in network byte order because of the htonl, which is the form open() hands to
// tcp_socket_ipv4.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
// Sent in tag 29 of the first login block and also added into the check sum in tag 30, so both
// places have to use the same value.
const uint32_t kBuildTime = 1700000000;
const uint8_t kPlatform = 3;

// Measured on the steady clock, so a change of the system time during a test can neither shorten
// nor extend a deadline built on it.
int64_t ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// The n low bytes of v, lowest first; higher bytes are dropped. For example le(1001, 4) gives e9
// 03 00 00. The login digest needs such fixed four-byte numbers, unlike item values, which are
// trimmed.
Bytes le(uint64_t v, int n) {
  Bytes b;
  for (int i = 0; i < n; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// With nul set the terminating zero becomes part of the value. Some items carry it (the own
// address in the login response, a redirect's host) and others do not, so the flag decides whether
// a byte comparison matches.
Bytes text_bytes(const char* s, bool nul) {
  Bytes b(s, s + strlen(s));
  if (nul) b.push_back(0);
  return b;
}

// One received frame, both raw and decoded. The raw eight header bytes stay beside the decoded
// fields so that a test can compare a whole header exactly, for instance to show that a
// redelivered push is unchanged.
struct Frame {
  uint8_t kind = 0;
  uint8_t type = 0;
  uint32_t arg = 0;
  Bytes header;
  Bytes body;
};

// A minimal client: raw frames over TCP, or over TLS trusting the service's CA.
struct RawClient {
  // The client owns fd, ctx and ssl. In plain TCP mode ctx and ssl stay null, and the send and
  // read methods choose their path by testing ssl.
  int fd = -1;
  TlsContext* ctx = nullptr;
  Ssl* ssl = nullptr;

  ~RawClient() { close_now(); }

  // On failure the members opened so far are left in place; close_now(), at the latest through the
  // destructor, releases them. Without TLS the connected socket is all that is needed, so the
  // function ends early.
  bool open(const TestService& ts) {
    fd = tcp_socket_ipv4(kLoopback, ts.port, 0, 3000);
    if (fd < 0) return false;
    if (!ts.tls) return true;
    // The CA path has to be set before the client context is made, and it is cleared directly
    // afterwards so that the setting does not linger once this client has its context.
    if (ssl_set_ca_location(ts.ca_path, nullptr) != 0) return false;
    ctx = ssl_context_client();
    ssl_set_ca_location(nullptr, nullptr);
    if (!ctx) return false;
    ssl = ssl_create(ctx);
    return ssl && ssl->start(fd, "127.0.0.1", 1, nullptr, nullptr) == 0;
  }

  // Goes from the inside out: the TLS session is closed while its socket is still open, and the
  // context it was created from is freed last. The members are reset on the way, so the destructor
  // can run this again after a test has called it to imitate a lost connection.
  void close_now() {
    if (ssl) {
      ssl->close();
      delete ssl;
      ssl = nullptr;
    }
    if (fd >= 0) socket_close(fd);
    fd = -1;
    tls_test_context_free(ctx);
    ctx = nullptr;
  }

  // True when the whole buffer was taken. A TLS record holds at most 16384 bytes of plaintext, so
  // larger buffers go out in pieces: a frame of 65560 bytes becomes four full pieces and one of
  // 24. A short write counts as failure and is not continued.
  bool send_bytes(const Bytes& b) {
    if (ssl) {
      size_t off = 0;
      while (off < b.size()) {
        int chunk = static_cast<int>(std::min<size_t>(16384, b.size() - off));
        if (ssl->write(b.data() + off, chunk) != chunk) return false;
        off += static_cast<size_t>(chunk);
      }
      return true;
    }
    return socket_send(fd, b.data(), b.size()) == static_cast<int>(b.size());
  }

  // The body is encoded with its length into the header, so callers can't announce a wrong length
  // here; cut or malformed frames have to be sent as raw bytes instead.
  bool send_frame(uint8_t kind, uint8_t type, uint32_t arg, const Bytes& body) {
    Bytes f;
    ts_frame_encode(kind, type, arg, body.data(), body.size(), &f);
    return send_bytes(f);
  }

  // Up to n bytes within the time: the count, 0 on time-out, -1 closed.
  int read_some(uint8_t* buf, size_t n, int timeout_ms) {
    if (ssl) {
      // errno is cleared first because a time-out is recognised by EAGAIN; a value left from an
      // earlier call would turn a closed connection into a time-out.
      errno = 0;
      int r = ssl->read(buf, static_cast<int32_t>(n), timeout_ms);
      if (r > 0) return r;
      if (r < 0 && errno == EAGAIN) return 0;
      return -1;
    }
    return socket_recv_timeout(fd, buf, n, timeout_ms);
  }

  // n bytes: n, fewer when the time ran out, -1 when closed first.
  int read_exact(uint8_t* buf, size_t n, int timeout_ms) {
    // The time limit covers the complete read and not the single pieces: what has passed is
    // subtracted before another read. A time-out inside read_some adds 0 bytes, and the loop then
    // ends on the deadline.
    auto t0 = std::chrono::steady_clock::now();
    size_t got = 0;
    while (got < n) {
      int left = timeout_ms - static_cast<int>(ms_since(t0));
      if (left <= 0) break;
      int r = read_some(buf + got, n - got, left);
      // Bytes already received are not reported when the connection closes early. With 11 bytes
      // sent before the close, asking for 12 gives -1 while asking for 11 gives 11.
      if (r < 0) return -1;
      got += static_cast<size_t>(r);
    }
    return static_cast<int>(got);
  }

  // 1 a frame, 0 time-out, -1 closed or cut short.
  int read_frame(Frame* f, int timeout_ms = 5000) {
    // Reads the fixed eight-byte header, then as many body bytes as it announces. Header and body
    // each get the full timeout_ms, so a slow frame can take up to twice that time.
    f->header.assign(8, 0);
    int r = read_exact(f->header.data(), 8, timeout_ms);
    if (r < 0) return -1;
    // Zero means that no header byte came in time. Between 1 and 7 bytes count as a cut frame
    // instead, since the next read would no longer start at a frame boundary.
    if (r == 0) return 0;
    if (r < 8) return -1;
    // Byte 0 is shared: the low four bits are the kind, the high four are bits 16 to 19 of the
    // body length.
    f->kind = f->header[0] & 0x0F;
    f->type = f->header[1];
    // Little-endian. The top byte is widened to unsigned before the shift by 24, because a value
    // of 0x80 or more would otherwise reach the sign bit of an int. The bytes dc 05 00 00 give
    // 1500.
    f->arg = static_cast<uint32_t>(f->header[4] | f->header[5] << 8 | f->header[6] << 16 |
                                   static_cast<uint32_t>(f->header[7]) << 24);
    // A 20-bit length. The header 12 41 10 00 gives 1 << 16 plus 0x10, that is 65552, with kind 2
    // and type 65.
    size_t len = (static_cast<size_t>(f->header[0] >> 4) << 16) | f->header[2] | (f->header[3] << 8);
    f->body.assign(len, 0);
    if (len && read_exact(f->body.data(), len, timeout_ms) != static_cast<int>(len)) return -1;
    return 1;
  }

  // Reads until a frame of that type arrives (others are skipped).
  int read_type(uint8_t type, Frame* f, int timeout_ms = 5000) {
    // One deadline spans the skipped frames too, so a stream of other frames can't keep a test
    // waiting forever. Skipped frames are lost to later reads, and after a time-out *f may still
    // hold the last of them.
    auto t0 = std::chrono::steady_clock::now();
    for (;;) {
      int left = timeout_ms - static_cast<int>(ms_since(t0));
      if (left <= 0) return 0;
      int r = read_frame(f, left);
      if (r <= 0) return r;
      if (f->type == type) return 1;
    }
  }
};

// The decoder's result is dropped here, so a caller that has to tell a malformed body from a good
// one must compare the bytes or decode it directly.
TsItems items_of(const Bytes& body) {
  TsItems items;
  ts_items_decode(body.data(), body.size(), &items);
  return items;
}

// The records of a push frame's body, each without its start item.
std::vector<TsItems> records_of(const Bytes& body) {
  // Tag 1 opens a record and the items after it belong to it until the next tag 1. Items in front
  // of the first start are left out, as they belong to no record.
  std::vector<TsItems> recs;
  for (const TsItem& it : items_of(body)) {
    if (it.tag == 1) {
      recs.emplace_back();
    } else if (!recs.empty()) {
      recs.back().push_back(it);
    }
  }
  return recs;
}

// Hashes the pieces as one continuous byte string, with no lengths or separators between them; the
// order of the pieces is therefore part of the result.
Bytes sha256(std::initializer_list<Bytes> pieces) {
  Bytes out(32);
  unsigned int n = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (const Bytes& p : pieces) EVP_DigestUpdate(ctx, p.data(), p.size());
  EVP_DigestFinal_ex(ctx, out.data(), &n);
  EVP_MD_CTX_free(ctx);
  return out;
}

// An account as the test knows it. The cookie is copied out of the minted token and goes into
// login_digest(); tid identifies the token in the first login block.
struct User {
  uint32_t uid;
  std::string address;
  TestToken token;
  uint64_t tid = 0;  // registered token id
  Bytes cookie;
};

// What a client knows after a login.
struct Session {
  // login() both reads and writes this. A non-empty login_cookie makes the next login try the
  // shorter way without a challenge, and a successful login replaces it with the cookie from the
  // new response.
  TsItems response;
  Bytes login_cookie;
};

// The first block of a login request (attempt 0).
Bytes first_block(const User& u, uint32_t aid, uint64_t sum_delta = 0) {
  // Tag 30 is a check sum over the token id, build time, account id and platform that the other
  // items carry. For alice with aid 77 it is 5000000 + 1700000000 + 77 + 3 = 1705000080. A changed
  // tid or aid is summed as well, so such a case fails for its own reason; sum_delta alone spoils
  // the check.
  TsItems it;
  ts_items_add_uint(&it, 3, u.tid);
  ts_items_add_uint(&it, 17, aid);
  ts_items_add_uint(&it, 8, kPlatform);
  ts_items_add_uint(&it, 29, kBuildTime);
  ts_items_add_uint(&it, 14, 0x020700);
  ts_items_add_uint(&it, 19, 0);
  ts_items_add_uint(&it, 30, u.tid + kBuildTime + aid + kPlatform + sum_delta);
  ts_items_add_uint(&it, 10, 0x80000);
  Bytes b;
  ts_items_encode(it, &b);
  return b;
}

// Proves knowledge of the token's cookie through the digest in tag 11. It is sent alone as the
// answer to a challenge, or appended to the first block when a login cookie is at hand. The first
// block already has tag 8, so with_platform is false in the appended form.
Bytes second_block(const Bytes& digest, uint32_t login_time, uint32_t unique, bool with_platform, uint32_t acked) {
  TsItems it;
  ts_items_add_uint(&it, 24, login_time);
  ts_items_add_bytes(&it, 11, digest.data(), digest.size());
  ts_items_add_uint(&it, 4, unique);
  ts_items_add_uint(&it, 7, 0);
  if (with_platform) ts_items_add_uint(&it, 8, kPlatform);
  // Tag 5 is left out for 0, which means that no push is acknowledged by this login.
  if (acked) ts_items_add_uint(&it, 5, acked);
  ts_items_add_uint(&it, 10, 0x50000);
  Bytes b;
  ts_items_encode(it, &b);
  return b;
}

// SHA-256 over uid and word as four bytes each, the token's cookie, the server's bytes and the app
// id without its zero. After a challenge, word is the challenge frame's argument and server_bytes
// its tag 10; for a cookie login they are the login time and the cookie of the previous response.
Bytes login_digest(const User& u, uint32_t word, const Bytes& server_bytes, const char* app_id) {
  return sha256({le(u.uid, 4), le(word, 4), u.cookie, server_bytes, text_bytes(app_id, false)});
}

class ServiceTest : public ::testing::Test {
 protected:
  // Settings in config_ have to be made before this call; later changes go through
  // test_service_configure. An ASSERT in here leaves this function but not the calling test, which
  // then goes on to its next statement.
  void start(int tls = 1) {
    config_.tls = tls;
    ASSERT_EQ(0, test_service_start(&ts_, &config_));
    add_user(1001, "alice");
    add_user(1002, "bob");
    add_user(1003, "carol");
  }
  // Runs before the fixture's members are destroyed, so clients held as members are still
  // connected when the service stops, whereas clients local to a test body have closed by then.
  void TearDown() override { test_service_stop(&ts_); }

  // Registers the account with the service and keeps the client's side of it: address, token and
  // cookie. It can also be called after start(), as the larger group test does.
  void add_user(uint32_t uid, const char* address) {
    User u;
    u.uid = uid;
    u.address = address;
    ASSERT_EQ(0, test_service_add_user(&ts_, uid, address, &u.token));
    u.cookie.assign(u.token.cookie, u.token.cookie + u.token.cookie_len);
    users_.push_back(u);
    // Token ids are handed out in order from 5000000.
    users_.back().tid = 5000000 + users_.size() - 1;
  }
  // An unknown uid yields the first user rather than an error. The reference points into users_,
  // so it must not be held across add_user(), which may move the vector's elements.
  const User& user(uint32_t uid) {
    for (const User& u : users_) {
      if (u.uid == uid) return u;
    }
    return users_[0];
  }

  // The full exchange: first block, challenge, answer. Returns the response.
  ::testing::AssertionResult login(RawClient* c, uint32_t uid, Session* s, uint32_t unique = 7, uint32_t acked = 0) {
    const User& u = user(uid);
    if (!c->open(ts_)) return ::testing::AssertionFailure() << "connect";
    Bytes body = first_block(u, config_.aid);
    // Shorter way: the first block and the proof travel in one frame, with the current time as the
    // digest's word. The service may still answer with a challenge, for example when it doesn't
    // know the cookie, and the branch below then handles it.
    if (!s->login_cookie.empty()) {
      uint32_t now = static_cast<uint32_t>(time(nullptr));
      body = cat({body, second_block(login_digest(u, now, s->login_cookie, config_.app_id.c_str()), now, unique, false,
                                     acked)});
    }
    if (!c->send_frame(TS_KIND_LOGIN, 1, TS_LOGIN_FIRST_ARG, body)) return ::testing::AssertionFailure() << "send";
    Frame f;
    if (c->read_frame(&f) != 1) return ::testing::AssertionFailure() << "no answer";
    // The digest is computed over the challenge's own argument and bytes, and the answer's header
    // repeats that argument. Here tag 24 carries 1, since the time is not part of this digest.
    if (f.type == TS_LOGIN_CHALLENGE) {
      TsItems ch = items_of(f.body);
      const TsItem* bytes = ts_items_find(ch, 10);
      Bytes server = bytes ? bytes->value : Bytes();
      Bytes digest = login_digest(u, f.arg, server, config_.app_id.c_str());
      c->send_frame(TS_KIND_LOGIN, 1, f.arg, second_block(digest, 1, unique, true, acked));
      if (c->read_frame(&f) != 1) return ::testing::AssertionFailure() << "no answer to the challenge";
    }
    // A refusal of either step ends up here, because a first answer that is no challenge skips the
    // branch above. The type is converted to int so that the message shows a number and not a
    // character.
    if (f.kind != TS_KIND_LOGIN || f.type != TS_LOGIN_OK) {
      return ::testing::AssertionFailure() << "login result " << int(f.type);
    }
    s->response = items_of(f.body);
    const TsItem* cookie = ts_items_find(s->response, 10);
    // Saved for the next login with the same Session. To log in with an older cookie, a test has
    // to copy the Session beforehand.
    if (cookie) s->login_cookie = cookie->value;
    return ::testing::AssertionSuccess();
  }

  // The body of a batch frame: tag 17 with the sequence number, then the records. The number of
  // records is not in here; callers put it in the frame's type byte and an acknowledged push
  // number in its argument.
  Bytes batch(uint16_t seq, const std::vector<TsMessage>& records) {
    Bytes b;
    TsItems head;
    ts_items_add_uint(&head, 17, seq);
    ts_items_encode(head, &b);
    for (const TsMessage& m : records) ts_message_encode(&m, 1, &b);
    return b;
  }

  TestServiceConfig config_;
  TestService ts_;
  std::vector<User> users_;
};

// A plain message with an expiry of 3600 s. Recipients can be named by uid, by address or, with
// uid 0 and a null address, by a groupid the caller sets afterwards.
TsMessage text_to(uint32_t uid, const char* address, uint64_t id, const char* data) {
  TsMessage m;
  m.uid = uid;
  if (address) m.address = address;
  m.id = id;
  m.expiry = 3600;
  m.data = text_bytes(data, false);
  return m;
}

// ---- Framing ----------------------------------------------------------------

TEST(TestServiceFrames, HeaderBytes) {
  struct Case {
    uint8_t kind, type;
    uint32_t arg;
    size_t len;
    Bytes header;
  } cases[] = {
      {2, 0, 0, 0, {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {2, 0, 1500, 0, {0x02, 0x00, 0x00, 0x00, 0xdc, 0x05, 0x00, 0x00}},
      {1, 5, 0x5530aa00, 16, {0x01, 0x05, 0x10, 0x00, 0x00, 0xaa, 0x30, 0x55}},
      // Kind 2 with a body of 65536 + 16 bytes: byte 0 = 0x12, bytes 2-3 = 0x0010.
      {2, 65, 7, 65552, {0x12, 0x41, 0x10, 0x00, 0x07, 0x00, 0x00, 0x00}},
      {14, 0, 0xFFFFFFFF, 0xFFFFF, {0xfe, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  // The last case is the limit of the format: 0xFFFFF is the largest length that fits in 20 bits,
  // and its top four bits join kind 14 in the first byte as 0xfe.
  for (const Case& c : cases) {
    Bytes body(c.len, 0x5a), out;
    ts_frame_encode(c.kind, c.type, c.arg, body.data(), body.size(), &out);
    ASSERT_EQ(c.len + 8, out.size());
    EXPECT_EQ(c.header, Bytes(out.begin(), out.begin() + 8)) << "len " << c.len;
  }
}

TEST(TestServiceFrames, RecordAndRedirectBytes) {
  // An item's first byte holds the value's length in its top three bits and the tag in the low
  // five: 0x45 is two bytes for tag 5. Lengths from 5 up use 5 in those bits and a length byte
  // after it, as in a3 05. Numbers lose their high zero bytes but keep at least one, so expiry 0
  // is still written as 28 00.
  TsMessage m;
  m.uid = 1002;
  m.address = "bob";
  m.id = (uint64_t{1} << 32) + 5;
  m.flags = 0x200000;
  m.expiry = 0;
  m.data = {0x68, 0x69};
  Bytes out;
  ts_message_encode(&m, 1, &out);
  Bytes expect = {0x01,                                      // record start
                  0x45, 0xea, 0x03,                          // 5: uid 1002
                  0x64, 0x62, 0x6f, 0x62,                    // 4: "bob"
                  0xa3, 0x05, 0x05, 0x00, 0x00, 0x00, 0x01,  // 3: 2^32 + 5
                  0x69, 0x00, 0x00, 0x20,                    // 9: 0x200000
                  0x28, 0x00,                                // 8: expiry 0, one zero byte
                  0x47, 0x68, 0x69};                         // 7: data
  EXPECT_EQ(expect, out);

  TsRedirect r;
  // Ports repeat tag 11 in the order given, low byte first: 8443 is 0x20fb and becomes fb 20. The
  // address was already in network order, so its bytes appear as 7f 00 00 01.
  r.validity_s = 600;
  r.host = "h.test";
  r.mode = 11;
  r.ports = {8443, 5223};
  r.ipv4 = htonl(0x7f000001);
  Bytes body;
  ts_redirect_body(&r, &body);
  Bytes expect_body = {0x43, 0x58, 0x02,                                    // 3: 600
                       0xa7, 0x07, 'h',  '.',  't',  'e',  's', 't', 0x00,  // 7: host and its zero
                       0x2a, 0x0b,                                          // 10: mode 11
                       0x4b, 0xfb, 0x20, 0x4b, 0x67, 0x14,                  // 11, 11: ports
                       0x8e, 0x7f, 0x00, 0x00, 0x01};                       // 14: 127.0.0.1, inline
  EXPECT_EQ(expect_body, body);
}

// ---- Login -------------------------------------------------------------------------

TEST_F(ServiceTest, ChallengeLoginOverTlsByteForByte) {
  // These four settings come back in the response: the flags in tag 8, the other three inside the
  // account block in tag 48.
  config_.send_delay_units = 1;
  config_.batch_max = 32;
  config_.keepalive_s = 600;
  config_.server_flags = 0x100;
  start(1);
  RawClient c;
  ASSERT_TRUE(c.open(ts_));
  const User& u = user(1001);
  ASSERT_TRUE(c.send_frame(TS_KIND_LOGIN, 1, TS_LOGIN_FIRST_ARG, first_block(u, config_.aid)));
  Frame f;
  ASSERT_EQ(1, c.read_frame(&f));
  // Challenge: kind 1, type 5, a random non-zero argument; body 28 00 (flags
  // 0) then aa 10 and the 16 challenge bytes.
  EXPECT_EQ(0x01, f.header[0]);
  EXPECT_EQ(TS_LOGIN_CHALLENGE, f.type);
  EXPECT_NE(0u, f.arg);
  // Two bytes for the flags item, two for the head of tag 10 and 16 challenge bytes.
  ASSERT_EQ(20u, f.body.size());
  EXPECT_EQ(Bytes({0x28, 0x00, 0xaa, 0x10}), Bytes(f.body.begin(), f.body.begin() + 4));
  Bytes challenge(f.body.begin() + 4, f.body.end());

  // The app id is written out here instead of being taken from config_, which also pins the
  // default app id the service checks against.
  Bytes digest = login_digest(u, f.arg, challenge, "com.kestro.test");
  ASSERT_TRUE(c.send_frame(TS_KIND_LOGIN, 1, f.arg, second_block(digest, 1, 7, true, 0)));
  ASSERT_EQ(1, c.read_frame(&f));
  EXPECT_EQ(TS_KIND_LOGIN, f.kind);
  ASSERT_EQ(TS_LOGIN_OK, f.type);
  TsItems r = items_of(f.body);
  uint64_t v = 0;
  EXPECT_EQ(0, ts_items_uint(r, 8, &v));
  EXPECT_EQ(0x100u, v);
  EXPECT_EQ(0, ts_items_uint(r, 9, &v));
  // Tag 9 is the service's clock in microseconds; 5e6 allows five seconds between sending and this
  // comparison.
  EXPECT_NEAR(static_cast<double>(wallclock_us()), static_cast<double>(v), 5e6);
  EXPECT_EQ(16u, ts_items_find(r, 10)->value.size());
  EXPECT_EQ(0, ts_items_uint(r, 11, &v));
  EXPECT_EQ(86400u, v);
  EXPECT_EQ(nullptr, ts_items_find(r, 15));  // no batch received yet
  const TsItem* block = ts_items_find(r, 48);
  ASSERT_NE(nullptr, block);
  // A tag above 31 doesn't fit in five bits and takes the long form, here e0 01 06 for tag 32 with
  // six bytes: the five letters of the address and its zero.
  Bytes expect = cat({{0x43, 0xe9, 0x03},         // 3: uid 1001
                      {0x24, 0x01},               // 4: system uid 1
                      {0xe0, 0x01, 0x06},         // 32 (long form), 6 bytes
                      text_bytes("alice", true),  //   own address and its zero
                      {0x46, 0x58, 0x02},         // 6: keepalive 600
                      {0x2a, 0x01},               // 10: send delay 1 x 20 ms
                      {0x2b, 0x20}});             // 11: 32 per batch
  EXPECT_EQ(expect, block->value);
  EXPECT_EQ(nullptr, ts_items_find(r, 49));
  // The client can hold the login response before the account shows up as online, so the state is
  // waited for instead of being read once.
  ASSERT_EQ(1, test_service_wait(
                   &ts_, [](const TsState& s) { return s.online.count(1001) > 0; }, 2000));

  std::vector<TsLogin> logins = test_service_logins(&ts_);
  // Both steps of a single login are logged, told apart by attempt: 0 for the first block and 1
  // for the answer to the challenge.
  ASSERT_EQ(2u, logins.size());
  EXPECT_EQ(0, logins[0].attempt);
  EXPECT_EQ("challenge", logins[0].verdict);
  EXPECT_EQ(1, logins[1].attempt);
  EXPECT_EQ("ok", logins[1].verdict);
  EXPECT_EQ(f.arg, 0u);
  TsStats st = test_service_stats(&ts_);
  EXPECT_EQ(1u, st.handshakes);
  EXPECT_EQ(1u, st.logins_ok);
}

TEST_F(ServiceTest, CachedCookieLogsInWithoutChallenge) {
  start(0);
  Session s;
  {
    // The inner scope closes the first connection before the next login, so this test is about the
    // cookie and not about one login replacing another.
    RawClient c;
    ASSERT_TRUE(login(&c, 1001, &s));
  }
  ASSERT_EQ(16u, s.login_cookie.size());
  RawClient c2;
  // A copy, since login() overwrites the cookie it is given; the old one is needed below to show
  // that the new one differs.
  Session again = s;
  ASSERT_TRUE(login(&c2, 1001, &again));
  std::vector<TsLogin> logins = test_service_logins(&ts_);
  // Two entries come from the first login, challenge and ok. The cookie login adds just one, with
  // attempt 0, which shows that no challenge took place.
  ASSERT_EQ(3u, logins.size());
  EXPECT_EQ("ok", logins[2].verdict);
  EXPECT_EQ(0, logins[2].attempt);
  // Each login gives a new cookie.
  EXPECT_NE(s.login_cookie, again.login_cookie);

  // A digest over a cookie the service never gave falls back to a challenge.
  RawClient c3;
  Session stale;
  stale.login_cookie = Bytes(16, 0x11);
  // Still succeeds, because login() answers the challenge that follows the failed cookie. Entry 3
  // of the log is that challenge.
  ASSERT_TRUE(login(&c3, 1001, &stale));
  logins = test_service_logins(&ts_);
  EXPECT_EQ("challenge (cookie digest mismatch)", logins[3].verdict);
}

TEST_F(ServiceTest, RefusedLogins) {
  // The refusal's type and argument are configured to unusual values, so the checks below prove
  // that they come from the configuration.
  config_.auth_fail_type = 0xC5;
  config_.auth_fail_arg = 0x08000002;
  start(0);
  struct Case {
    const char* name;
    uint64_t tid_delta;
    uint32_t aid;
    uint64_t sum_delta;
    bool bad_digest;
    bool wrong_arg;
    const char* verdict;
  } cases[] = {
      {"unknown token", 100, 77, 0, false, false, "unknown token"},
      {"other account", 0, 78, 0, false, false, "account id mismatch"},
      {"bad check", 0, 77, 1, false, false, "bad check value"},
      {"bad digest", 0, 77, 0, true, false, "bad digest"},
      {"wrong argument", 0, 77, 0, false, true, "challenge argument mismatch"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Clears the log so that its last entry belongs to this case.
    test_service_clear(&ts_);
    // A copy, so that the altered token id stays out of the fixture. With a delta of 100 the id is
    // 5000101, which was given to no token; the check sum follows the change and stays right.
    User u = user(1002);
    u.tid += k.tid_delta;
    RawClient c;
    ASSERT_TRUE(c.open(ts_));
    c.send_frame(TS_KIND_LOGIN, 1, TS_LOGIN_FIRST_ARG, first_block(u, k.aid, k.sum_delta));
    Frame f;
    ASSERT_EQ(1, c.read_frame(&f));
    // The bad digest and the wrong argument can be tested only after a challenge. For the wrong
    // argument the digest is still computed from the right one, so the header's argument is the
    // single thing that differs.
    if (f.type == TS_LOGIN_CHALLENGE) {
      Bytes server = ts_items_find(items_of(f.body), 10)->value;
      Bytes digest = login_digest(u, f.arg, server, "com.kestro.test");
      if (k.bad_digest) digest[0] ^= 1;
      c.send_frame(TS_KIND_LOGIN, 1, k.wrong_arg ? f.arg + 1 : f.arg, second_block(digest, 1, 7, true, 0));
      ASSERT_EQ(1, c.read_frame(&f));
    }
    EXPECT_EQ(TS_KIND_LOGIN, f.kind);
    // The client sees the same type, argument and empty body for each of the reasons; just the
    // service's own log tells them apart.
    EXPECT_EQ(0xC5, f.type);
    EXPECT_EQ(0x08000002u, f.arg);
    EXPECT_TRUE(f.body.empty());
    std::vector<TsLogin> logins = test_service_logins(&ts_);
    ASSERT_FALSE(logins.empty());
    EXPECT_EQ(k.verdict, logins.back().verdict);
  }
  EXPECT_EQ(0, test_service_online(&ts_, 1002));
}

TEST_F(ServiceTest, ScriptedLoginResults) {
  start(1);
  TsRedirect r;
  r.host = "other.test";
  r.wait_s = 2;
  Bytes redirect_body;
  ts_redirect_body(&r, &redirect_body);
  struct Case {
    const char* name;
    TsLoginKind kind;
    uint8_t code;
    uint32_t arg;
    Bytes body;
    uint8_t expect_type;
  } cases[] = {
      {"later", TS_LOGIN_RESULT, TS_STATUS_LATER, 0, {}, 129},
      {"held", TS_LOGIN_RESULT, TS_STATUS_HELD, 30, {}, 134},
      {"on-premise down", TS_LOGIN_RESULT, TS_STATUS_ONPREM_DOWN, 0, {}, 137},
      {"refused", TS_LOGIN_RESULT, TS_STATUS_REFUSED, 0, {}, 139},
      {"rate", TS_LOGIN_RESULT, TS_STATUS_RATE, 5, {}, 140},
      {"denied", TS_LOGIN_RESULT, TS_STATUS_DENIED, 0, {}, 147},
      {"auth", TS_LOGIN_RESULT, 0xFF, 0xFFFF, {}, 0xFF},
      {"redirect with body", TS_LOGIN_REDIRECT, 0, 0, redirect_body, 145},
      {"redirect without body", TS_LOGIN_REDIRECT, 0, 90, {}, 145},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A script is used up by the login it answers, so each round sets a new one. For plain results
    // the reply's type is the code itself, for redirects it is 145 whatever the code says.
    TsLoginAction a;
    a.kind = k.kind;
    a.code = k.code;
    a.arg = k.arg;
    a.body = k.body;
    test_service_script_login(&ts_, a);
    RawClient c;
    ASSERT_TRUE(c.open(ts_));
    c.send_frame(TS_KIND_LOGIN, 1, TS_LOGIN_FIRST_ARG, first_block(user(1001), config_.aid));
    Frame f;
    ASSERT_EQ(1, c.read_frame(&f));
    EXPECT_EQ(TS_KIND_LOGIN, f.kind);
    EXPECT_EQ(k.expect_type, f.type);
    EXPECT_EQ(k.arg, f.arg);
    EXPECT_EQ(k.body, f.body);
  }
  // None of the scripted answers may count as a login, although the first blocks themselves were
  // valid.
  EXPECT_EQ(0, test_service_online(&ts_, 1001));
}

TEST_F(ServiceTest, ScriptedSilenceCloseStallAndHold) {
  start(1);
  // The ASSERT returns from this lambda only; after a failed connection the reads that follow fail
  // on their own.
  auto first = [&](RawClient* c) {
    ASSERT_TRUE(c->open(ts_));
    c->send_frame(TS_KIND_LOGIN, 1, TS_LOGIN_FIRST_ARG, first_block(user(1001), config_.aid));
  };
  uint8_t buf[64];
  {
    TsLoginAction a;
    a.kind = TS_LOGIN_SILENCE;
    test_service_script_login(&ts_, a);
    RawClient c;
    first(&c);
    // Zero is a time-out on a connection that is still open, whereas the close in the next block
    // gives -1.
    EXPECT_EQ(0, c.read_some(buf, sizeof(buf), 300));
  }
  {
    TsLoginAction a;
    a.kind = TS_LOGIN_CLOSE;
    test_service_script_login(&ts_, a);
    RawClient c;
    first(&c);
    EXPECT_EQ(-1, c.read_some(buf, sizeof(buf), 3000));
  }
  {
    // The challenge's header and 3 of its body bytes, then the close.
    TsLoginAction a;
    a.kind = TS_LOGIN_CLOSE_MID_FRAME;
    a.cut = 11;
    test_service_script_login(&ts_, a);
    RawClient c;
    first(&c);
    // The challenge frame has 8 + 20 = 28 bytes, of which 11 are sent. Asking for one more shows
    // the close but loses the bytes read, so the same script runs a second time for a client that
    // reads exactly 11 and can look at them.
    EXPECT_EQ(-1, c.read_exact(buf, 12, 3000));
    TsLoginAction b;
    b.kind = TS_LOGIN_CLOSE_MID_FRAME;
    b.cut = 11;
    test_service_script_login(&ts_, b);
    RawClient d;
    first(&d);
    EXPECT_EQ(11, d.read_exact(buf, 11, 3000));
    EXPECT_EQ(TS_LOGIN_CHALLENGE, buf[1]);
    // The header announces the whole body of 20 bytes although three follow, which makes this a
    // frame cut short and not a small one.
    EXPECT_EQ(20, buf[2]);
  }
  {
    TsLoginAction a;
    a.kind = TS_LOGIN_STALL;
    a.cut = 5;
    test_service_script_login(&ts_, a);
    RawClient c;
    first(&c);
    EXPECT_EQ(5, c.read_exact(buf, 8, 500));  // the rest never comes; still open
    EXPECT_EQ(0, c.read_some(buf, sizeof(buf), 200));
  }
  {
    TsLoginAction a;
    a.kind = TS_LOGIN_HOLD;
    a.delay_ms = 400;
    test_service_script_login(&ts_, a);
    RawClient c;
    auto t0 = std::chrono::steady_clock::now();
    first(&c);
    Frame f;
    ASSERT_EQ(1, c.read_frame(&f));
    // The clock starts before the connection is made, so connecting and the TLS handshake count
    // too; 390 instead of 400 leaves 10 ms for timer inaccuracy.
    EXPECT_GE(ms_since(t0), 390);
    EXPECT_EQ(TS_LOGIN_CHALLENGE, f.type);
  }
  {
    // A second challenge in answer to the first answer.
    TsLoginAction a;
    a.kind = TS_LOGIN_CHALLENGE_STEP;
    // Two scripts are queued: the first answers the first block and the second answers the digest.
    // The digest of zero bytes is therefore not judged, and the service asks again with a new
    // argument.
    test_service_script_login(&ts_, a);
    test_service_script_login(&ts_, a);
    RawClient c;
    first(&c);
    Frame f1, f2;
    ASSERT_EQ(1, c.read_frame(&f1));
    c.send_frame(TS_KIND_LOGIN, 1, f1.arg, second_block(Bytes(32, 0), 1, 7, true, 0));
    ASSERT_EQ(1, c.read_frame(&f2));
    EXPECT_EQ(TS_LOGIN_CHALLENGE, f1.type);
    EXPECT_EQ(TS_LOGIN_CHALLENGE, f2.type);
    EXPECT_NE(f1.arg, f2.arg);
  }
  {
    // A script for another account waits; this login is handled as usual.
    TsLoginAction a;
    a.kind = TS_LOGIN_CLOSE;
    // Bound to carol's account. Alice's login passes it by without using it up, and it is still
    // there for carol's login afterwards.
    a.uid = 1003;
    test_service_script_login(&ts_, a);
    RawClient c;
    Session s;
    EXPECT_TRUE(login(&c, 1001, &s));
    RawClient d;
    d.open(ts_);
    d.send_frame(TS_KIND_LOGIN, 1, TS_LOGIN_FIRST_ARG, first_block(user(1003), config_.aid));
    EXPECT_EQ(-1, d.read_some(buf, sizeof(buf), 3000));
  }
}

TEST_F(ServiceTest, SecondLoginReplacesTheFirst) {
  start(0);
  RawClient a, b, c;
  Session s1, s2, s3;
  ASSERT_TRUE(login(&a, 1001, &s1, 7));
  // The value 7 or 8 goes out in tag 4 and stands for the installation. Equal values close the
  // older connection without a frame; a different one sends the older client a frame of type 79
  // before the close.
  ASSERT_TRUE(login(&b, 1001, &s2, 7));  // same installation: closed quietly
  Frame f;
  EXPECT_EQ(-1, a.read_frame(&f, 3000));
  ASSERT_TRUE(login(&c, 1001, &s3, 8));  // another installation: told 79 first
  ASSERT_EQ(1, b.read_frame(&f, 3000));
  EXPECT_EQ(TS_TYPE_ELSEWHERE, f.type);
  EXPECT_EQ(-1, b.read_frame(&f, 3000));
  EXPECT_EQ(1, test_service_online(&ts_, 1001));
}

// ---- Batches, routing and pushes ---------------------------------------------------

TEST_F(ServiceTest, RoutesBatchesByUidAddressAndGroup) {
  start(1);
  // Alice is a member herself, yet her own group message is not sent back to her: the four routed
  // copies below are two single messages plus the group message for bob and carol.
  test_service_add_group(&ts_, 900, {1001, 1002, 1003});
  RawClient alice, bob, carol;
  Session sa, sb, sc;
  ASSERT_TRUE(login(&alice, 1001, &sa));
  ASSERT_TRUE(login(&bob, 1002, &sb));
  ASSERT_TRUE(login(&carol, 1003, &sc));

  // Ids 11, 12 and 13 follow the order in which bob's records have to arrive, which lets the loop
  // below check id 11 + i.
  TsMessage by_uid = text_to(1002, nullptr, 11, "by uid");
  by_uid.channel = 128;
  TsMessage by_address = text_to(0, "bob", 12, "by address");
  TsMessage to_group = text_to(0, nullptr, 13, "to group");
  to_group.groupid = 900;
  TsMessage to_server = text_to(0, "1", 14, "push token");
  to_server.flags = 0x400;
  TsMessage to_nobody = text_to(0, "nobody", 15, "lost");
  ASSERT_TRUE(
      alice.send_frame(TS_KIND_BATCH, 5, 0, batch(0x1234, {by_uid, by_address, to_group, to_server, to_nobody})));

  // The acknowledgement: kind 2, type 0, argument 0, no body.
  Frame ack;
  ASSERT_EQ(1, alice.read_frame(&ack));
  EXPECT_EQ(Bytes({0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}), ack.header);

  Frame push;
  ASSERT_EQ(1, bob.read_type(TS_TYPE_PUSH, &push));
  EXPECT_EQ(TS_KIND_BATCH, push.kind);
  // Pushes to an account are numbered from 1. All three records for bob came from one batch and
  // share one push.
  EXPECT_EQ(1u, push.arg);
  EXPECT_EQ(1, items_of(push.body)[0].tag);
  std::vector<TsItems> recs = records_of(push.body);
  ASSERT_EQ(3u, recs.size());
  const char* want[] = {"by uid", "by address", "to group"};
  for (size_t i = 0; i < 3; i++) {
    TsMessage m;
    ts_message_from_items(recs[i], &m);
    EXPECT_EQ(1001u, m.uid);
    EXPECT_EQ("alice", m.address);
    EXPECT_EQ(11u + i, m.id);
    EXPECT_EQ(want[i], std::string(m.data.begin(), m.data.end()));
    // The recipient is filled in by the service, so it reads 1002 whether the sender used uid,
    // address or group.
    EXPECT_EQ(1002u, m.to_uid);
    EXPECT_EQ(3600, m.expiry);
    EXPECT_EQ(i == 2 ? 900u : 0u, m.groupid);
    EXPECT_EQ(i == 0 ? 128 : 0, m.channel);
    EXPECT_EQ(nullptr, ts_items_find(recs[i], 12));  // a message, not a status
    EXPECT_NE(nullptr, ts_items_find(recs[i], 16));
  }
  // Carol gets the group message only.
  ASSERT_EQ(1, carol.read_type(TS_TYPE_PUSH, &push));
  TsItems cr = items_of(push.body);
  EXPECT_EQ(1, ts_items_count(cr, 1));
  EXPECT_EQ("to group", ts_items_text(cr, 7));

  TsStats st = test_service_stats(&ts_);
  EXPECT_EQ(1u, st.batches);
  EXPECT_EQ(5u, st.records);
  // A group message counts once for each member it goes to, whereas records counts what alice
  // sent: five records give four routed copies, one server message and one without a recipient.
  EXPECT_EQ(4u, st.routed);
  EXPECT_EQ(1u, st.server_messages);
  EXPECT_EQ(1u, st.undeliverable);
  std::vector<TsRecord> recorded = test_service_records(&ts_);
  ASSERT_EQ(5u, recorded.size());
  EXPECT_EQ(0x1234, recorded[0].seq);
  EXPECT_EQ(1002u, recorded[0].msg.uid);
  EXPECT_EQ("bob", recorded[1].msg.address);
  EXPECT_EQ(0x400u, recorded[3].msg.flags);
}

TEST_F(ServiceTest, PushRecordBytes) {
  start(0);
  RawClient alice, bob;
  Session sa, sb;
  ASSERT_TRUE(login(&alice, 1001, &sa));
  ASSERT_TRUE(login(&bob, 1002, &sb));
  TsMessage m = text_to(1002, nullptr, 11, "hi");
  m.channel = 128;
  ASSERT_TRUE(alice.send_frame(TS_KIND_BATCH, 1, 0, batch(9, {m})));
  Frame push;
  ASSERT_EQ(1, bob.read_type(TS_TYPE_PUSH, &push));
  Bytes expect = cat({{0x01},                      // start
                      {0x45, 0xe9, 0x03},          // 5: sender uid 1001
                      {0xa4, 0x05},                // 4: sender address
                      text_bytes("alice", false),  //
                      {0x23, 0x0b},                // 3: id 11, as the sender wrote it
                      {0x2a, 0x80},                // 10: channel 128, trimmed
                      {0x48, 0x10, 0x0e},          // 8: expiry 3600
                      {0x47, 'h', 'i'},            // 7: data
                      {0x56, 0xea, 0x03},          // 22: recipient 1002
                      {0x30}});                    // 16: age in seconds...
  ASSERT_GT(push.body.size(), expect.size());
  EXPECT_EQ(expect, Bytes(push.body.begin(), push.body.begin() + expect.size()));
  EXPECT_EQ(0x00, push.body[expect.size()]);  // ...0
  // At most the rest of the age in ms (tag 43) follows.
  EXPECT_LE(push.body.size(), expect.size() + 1 + 5);
}

TEST_F(ServiceTest, SenderForms) {
  start(0);
  RawClient bob;
  Session sb;
  ASSERT_TRUE(login(&bob, 1002, &sb));
  // Two records from alice and then one from carol, so that the forms which depend on a change of
  // sender can be told from those that don't.
  TsMessage a1 = text_to(1001, "alice", 1, "a1");
  TsMessage a2 = text_to(1001, "alice", 2, "a2");
  TsMessage c1 = text_to(1003, "carol", 3, "c1");
  struct Case {
    TsSenderForm form;
    int uid_items, address_items;
    std::vector<int> full;  // records that carry both 5 and 4
  } cases[] = {
      {TS_SENDER_UID_ADDRESS, 3, 3, {0, 1, 2}},
      {TS_SENDER_UID, 3, 0, {}},
      {TS_SENDER_ADDRESS, 0, 3, {}},
      {TS_SENDER_NONE, 0, 0, {}},
      {TS_SENDER_FIRST_FULL, 2, 2, {0, 2}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.form);
    ASSERT_EQ(0, test_service_push(&ts_, 1002, {a1, a2, c1}, k.form));
    Frame push;
    ASSERT_EQ(1, bob.read_type(TS_TYPE_PUSH, &push));
    TsItems items = items_of(push.body);
    EXPECT_EQ(3, ts_items_count(items, 1));
    EXPECT_EQ(k.uid_items, ts_items_count(items, 5));
    EXPECT_EQ(k.address_items, ts_items_count(items, 4));
    // Finds the records that carry a uid and then an address. has5 is reset at each start item, so
    // a uid can't be matched with the address of a later record. For the last form the result is
    // {0, 2}: record 1 repeats alice and leaves both out.
    int record = -1;
    std::vector<int> full;
    bool has5 = false;
    for (const TsItem& it : items) {
      if (it.tag == 1) {
        record++;
        has5 = false;
      }
      if (it.tag == 5) has5 = true;
      if (it.tag == 4 && has5) full.push_back(record);
    }
    EXPECT_EQ(k.full, full);
  }
  // The account doesn't exist. An existing account that is offline is no error for this call, in
  // contrast to the raw push in the next test.
  EXPECT_EQ(-1, test_service_push(&ts_, 4242, {a1}, TS_SENDER_UID));
}

TEST_F(ServiceTest, StatusesChannelsAndRawPushes) {
  start(0);
  RawClient bob;
  Session sb;
  ASSERT_TRUE(login(&bob, 1002, &sb));
  TsMessage status;
  status.uid = 1001;
  status.address = "alice";
  status.id = 77;
  status.status = 3;
  // The two records use different optional fields, so the items of the push can be looked up
  // without splitting it into records: 12 stems from the status, 20 and 23 from the call.
  TsMessage call = text_to(1001, "alice", 78, "offer");
  call.channel = 144;
  call.activity = 5;
  call.profile_time = 1234;
  ASSERT_EQ(0, test_service_push(&ts_, 1002, {status, call}, TS_SENDER_UID_ADDRESS));
  Frame push;
  ASSERT_EQ(1, bob.read_type(TS_TYPE_PUSH, &push));
  TsItems items = items_of(push.body);
  uint64_t v;
  EXPECT_EQ(0, ts_items_uint(items, 12, &v));
  EXPECT_EQ(3u, v);
  EXPECT_EQ(0, ts_items_uint(items, 10, &v));
  EXPECT_EQ(144u, v);
  EXPECT_EQ(0, ts_items_uint(items, 20, &v));
  EXPECT_EQ(5u, v);
  EXPECT_EQ(0, ts_items_uint(items, 23, &v));
  EXPECT_EQ(1234u, v);

  // A truncated record goes out as given: 01, then an item announcing 5 bytes
  // with 2 present.
  Bytes raw = {0x01, 0x23, 0x05, 0xa7, 0x05, 'a', 'b'};
  ASSERT_EQ(0, test_service_push_raw(&ts_, 1002, raw, 0));
  ASSERT_EQ(1, bob.read_type(TS_TYPE_PUSH, &push));
  EXPECT_EQ(raw, push.body);
  // A raw push takes its number from the same counter as the encoded ones, so it is the second.
  EXPECT_EQ(2u, push.arg);
  // Alice has an account but no connection. Raw bytes are not kept for later, so the call fails.
  EXPECT_EQ(-1, test_service_push_raw(&ts_, 1001, raw, 0));  // not online
}

TEST_F(ServiceTest, AcknowledgementsSequencesAndRedelivery) {
  config_.ack_arg = 1500;
  start(0);
  RawClient alice, bob;
  Session sa, sb;
  ASSERT_TRUE(login(&alice, 1001, &sa));
  ASSERT_TRUE(login(&bob, 1002, &sb));
  alice.send_frame(TS_KIND_BATCH, 1, 0, batch(41, {text_to(1002, nullptr, 1, "one")}));
  Frame f;
  ASSERT_EQ(1, alice.read_frame(&f));
  EXPECT_EQ(Bytes({0x02, 0x00, 0x00, 0x00, 0xdc, 0x05, 0x00, 0x00}), f.header);

  // The same sequence again (a batch sent again after a lost reply): acked,
  // not routed twice.
  alice.send_frame(TS_KIND_BATCH, 1, 0, batch(41, {text_to(1002, nullptr, 1, "one")}));
  ASSERT_EQ(1, alice.read_frame(&f));
  EXPECT_EQ(TS_KIND_BATCH, f.kind);

  // Withheld acknowledgements come when released; dropped ones never.
  test_service_configure(&ts_, [](TestServiceConfig* c) { c->ack_mode = TS_ACK_WITHHOLD; });
  alice.send_frame(TS_KIND_BATCH, 1, 0, batch(43, {text_to(1002, nullptr, 2, "two")}));
  EXPECT_EQ(0, alice.read_frame(&f, 300));
  // Returns how many acknowledgements were released, here the one for sequence 43. In drop mode
  // nothing is stored, which is why the later call returns 0.
  EXPECT_EQ(1, test_service_release_acks(&ts_));
  ASSERT_EQ(1, alice.read_frame(&f));
  EXPECT_EQ(TS_KIND_BATCH, f.kind);
  test_service_configure(&ts_, [](TestServiceConfig* c) { c->ack_mode = TS_ACK_DROP; });
  alice.send_frame(TS_KIND_BATCH, 1, 0, batch(45, {text_to(1002, nullptr, 3, "three")}));
  EXPECT_EQ(0, alice.read_frame(&f, 300));
  EXPECT_EQ(0, test_service_release_acks(&ts_));

  // The next login names the last sequence received (tag 15).
  alice.close_now();
  RawClient alice2;
  ASSERT_TRUE(login(&alice2, 1001, &sa));
  uint64_t seq = 0;
  EXPECT_EQ(0, ts_items_uint(sa.response, 15, &seq));
  // Sequence 45 was received although its acknowledgement was dropped. The client learns from tag
  // 15 that it need not send that batch again.
  EXPECT_EQ(45u, seq);

  // Bob got three pushes numbered 1, 2, 3 and acknowledges the second with a
  // keepalive; after a reconnection the third comes again, unchanged.
  std::vector<Frame> pushes;
  // Bob hasn't read anything so far; the three pushes have been waiting on his connection since
  // alice's batches.
  while (pushes.size() < 3) {
    ASSERT_EQ(1, bob.read_type(TS_TYPE_PUSH, &f));
    pushes.push_back(f);
  }
  EXPECT_EQ(1u, pushes[0].arg);
  EXPECT_EQ(3u, pushes[2].arg);
  // An acknowledgement covers its number and those before it, so 2 settles pushes 1 and 2. Reading
  // the keepalive's answer before closing makes sure that the service has handled it.
  ASSERT_TRUE(bob.send_frame(TS_KIND_KEEPALIVE, 0, 2, {}));
  ASSERT_EQ(1, bob.read_frame(&f));
  EXPECT_EQ(Bytes({0x0e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}), f.header);
  bob.close_now();
  RawClient bob2;
  ASSERT_TRUE(login(&bob2, 1002, &sb));
  ASSERT_EQ(1, bob2.read_type(TS_TYPE_PUSH, &f));
  EXPECT_EQ(pushes[2].header, f.header);
  EXPECT_EQ(pushes[2].body, f.body);
  // Acknowledged through login request tag 5, nothing comes again.
  bob2.close_now();
  RawClient bob3;
  // Unique stays 7 and acked is 3, so the request itself settles the push that was just
  // redelivered, before the service could send it again.
  ASSERT_TRUE(login(&bob3, 1002, &sb, 7, 3));
  EXPECT_EQ(0, bob3.read_type(TS_TYPE_PUSH, &f, 300));
  TsStats st = test_service_stats(&ts_);
  EXPECT_EQ(1u, st.duplicate_batches);
  EXPECT_EQ(3u, st.routed);
}

TEST_F(ServiceTest, OfflineRecipientGetsPushesAfterLogin) {
  start(1);
  RawClient alice;
  Session sa;
  ASSERT_TRUE(login(&alice, 1001, &sa));
  alice.send_frame(TS_KIND_BATCH, 2, 0,
                   batch(1, {text_to(1002, nullptr, 1, "while away"), text_to(1002, nullptr, 2, "and again")}));
  Frame f;
  ASSERT_EQ(1, alice.read_frame(&f));
  RawClient bob;
  Session sb;
  ASSERT_TRUE(login(&bob, 1002, &sb));  // the response comes first
  ASSERT_EQ(1, bob.read_frame(&f));
  EXPECT_EQ(TS_TYPE_PUSH, f.type);
  TsItems items = items_of(f.body);
  EXPECT_EQ(2, ts_items_count(items, 1));
  EXPECT_EQ("while away", ts_items_text(items, 7, 0));
  EXPECT_EQ("and again", ts_items_text(items, 7, 1));
}

TEST_F(ServiceTest, LargePushesSplitAndLargeFramesAreRead) {
  config_.push_max_payload = 1000;
  start(1);
  RawClient bob;
  Session sb;
  ASSERT_TRUE(login(&bob, 1002, &sb));
  std::vector<TsMessage> many;
  // 30 records with 100 bytes of text each are more than 3000 bytes, so at least four frames are
  // needed under the limit of 1000.
  for (int i = 0; i < 30; i++)
    many.push_back(text_to(1001, "alice", static_cast<uint64_t>(i + 1), std::string(100, 'x').c_str()));
  ASSERT_EQ(0, test_service_push(&ts_, 1002, many, TS_SENDER_FIRST_FULL));
  int records = 0;
  uint32_t arg = 0;
  while (records < 30) {
    Frame f;
    ASSERT_EQ(1, bob.read_type(TS_TYPE_PUSH, &f));
    EXPECT_LE(f.body.size(), 1000u);
    // The frames of one split push call have consecutive numbers, and each can be acknowledged on
    // its own.
    EXPECT_EQ(arg + 1, f.arg);
    arg = f.arg;
    TsItems items = items_of(f.body);
    // Each frame names its first sender in full.
    EXPECT_EQ(1, ts_items_count(items, 5));
    records += ts_items_count(items, 1);
  }
  EXPECT_EQ(30, records);

  // A report whose body needs the header's length bits 16-19.
  Bytes big(65552, 'r');
  // 65552 is 0x10010, so the length puts 1 in the upper half of the first header byte. Over TLS
  // the frame also spans several records, which the service has to join.
  ASSERT_TRUE(bob.send_frame(TS_KIND_REPORT, 0, 0, big));
  Frame f;
  ASSERT_EQ(1, bob.read_frame(&f));
  EXPECT_EQ(TS_KIND_REPORT, f.kind);
  std::vector<TsFrame> frames = test_service_frames(&ts_);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(TS_KIND_REPORT, frames.back().kind);
  EXPECT_EQ(65552u, frames.back().body.size());
}

TEST_F(ServiceTest, HooksAndServerFrames) {
  start(1);
  RawClient bob;
  Session sb;
  ASSERT_TRUE(login(&bob, 1002, &sb));
  // A hook answers keepalives with "send a keepalive now" instead.
  test_service_set_hook(&ts_, [](TsConn* c, const TsFrame& f) {
    if (f.kind != TS_KIND_KEEPALIVE) return 0;
    ts_conn_send(c, 0, TS_TYPE_KEEPALIVE_NOW, 0, nullptr, 0);
    return 1;
  });
  bob.send_frame(TS_KIND_KEEPALIVE, 1, 0, {});
  Frame f;
  ASSERT_EQ(1, bob.read_frame(&f));
  EXPECT_EQ(TS_TYPE_KEEPALIVE_NOW, f.type);
  test_service_set_hook(&ts_, nullptr);
  test_service_configure(&ts_, [](TestServiceConfig* c) { c->answer_keepalive = 0; });
  bob.send_frame(TS_KIND_KEEPALIVE, 0, 0, {});
  EXPECT_EQ(0, bob.read_frame(&f, 300));

  struct Case {
    uint8_t kind, type;
    uint32_t arg;
  } cases[] = {{0, TS_TYPE_HOLD, 1500}, {0, TS_TYPE_CLOSE, 1}, {0, TS_TYPE_ELSEWHERE, 0}, {1, 0xC5, 0x08000002}};
  // These frames are sent as given and have no further effect on the connection: after the types
  // for close and for a login elsewhere, bob still receives the next one.
  for (const Case& k : cases) {
    ASSERT_EQ(0, test_service_send_frame(&ts_, 1002, k.kind, k.type, k.arg, {}));
    ASSERT_EQ(1, bob.read_frame(&f));
    EXPECT_EQ(k.kind, f.kind);
    EXPECT_EQ(k.type, f.type);
    EXPECT_EQ(k.arg, f.arg);
  }
  // A frame cut in its body, then the close.
  ASSERT_EQ(0, test_service_send_bytes(&ts_, 1002, {0x00, 0x41, 0x10, 0x00, 0, 0, 0, 0, 0x01}, 1));
  EXPECT_EQ(-1, bob.read_frame(&f, 3000));
  // The service notices the end of the connection a little later than the client. Without the
  // wait, the next send could still find bob online.
  ASSERT_EQ(1, test_service_wait(
                   &ts_, [](const TsState& s) { return s.online.count(1002) == 0; }, 3000));
  EXPECT_EQ(-1, test_service_send_frame(&ts_, 1002, 0, TS_TYPE_HOLD, 0, {}));

  RawClient bob2;
  ASSERT_TRUE(login(&bob2, 1002, &sb));
  ASSERT_EQ(0, test_service_close(&ts_, 1002));
  EXPECT_EQ(-1, bob2.read_frame(&f, 3000));
}

TEST_F(ServiceTest, FeatureConfigAndResponseValues) {
  config_.login_response_id = 0xABCD;
  config_.extra_timeout_s = 20;
  config_.notice = 9;
  config_.linked_uid = 2001;
  config_.linked_address = "alice-linked";
  config_.log_text = "hello from the service";
  // Takes tag 32 out of the account block, which the last check of this test looks for.
  config_.send_own_address = 0;
  ts_items_add_text(&config_.feature_items, 8, "Demo", 1);
  ts_items_add_uint(&config_.feature_items, 16, 63);
  start(0);
  RawClient c;
  Session s;
  ASSERT_TRUE(login(&c, 1001, &s));
  uint64_t v;
  EXPECT_EQ(0, ts_items_uint(s.response, 3, &v));
  EXPECT_EQ(0xABCDu, v);
  EXPECT_EQ(0, ts_items_uint(s.response, 23, &v));
  EXPECT_EQ(20u, v);
  EXPECT_EQ(0, ts_items_uint(s.response, 39, &v));
  EXPECT_EQ(9u, v);
  EXPECT_EQ(0, ts_items_uint(s.response, 40, &v));
  EXPECT_EQ(2001u, v);
  EXPECT_EQ(text_bytes("alice-linked", false), ts_items_find(s.response, 41)->value);
  EXPECT_EQ(text_bytes("hello from the service", false), ts_items_find(s.response, 51)->value);
  // Two items packed into tag 49: a8 05 is tag 8 with five bytes, the text and its zero, and 30 3f
  // is tag 16 with the value 63. With no feature items set, tag 49 is missing altogether, as the
  // byte-for-byte login test checks.
  EXPECT_EQ(Bytes({0xa8, 0x05, 'D', 'e', 'm', 'o', 0x00, 0x30, 0x3f}), ts_items_find(s.response, 49)->value);
  TsItems block = items_of(ts_items_find(s.response, 48)->value);
  EXPECT_EQ(nullptr, ts_items_find(block, 32));
}

// ---- Status records -------------------------------------------------------------------

struct StatusWant {
  uint64_t id;
  uint32_t member;  // the member reporting it
  const char* address;
  uint32_t groupid;
  int status;
};

// One status record: the member as sender, the message's fields, no data.
void expect_status(const TsItems& rec, const StatusWant& w, uint32_t sender) {
  // The member who received the message appears as the sender and the original sender as the
  // recipient. Tags 7 and 8 have to be absent and not merely empty, because a status has neither
  // data nor an expiry.
  TsMessage m;
  ts_message_from_items(rec, &m);
  EXPECT_EQ(w.member, m.uid);
  EXPECT_EQ(w.address, m.address);
  EXPECT_EQ(w.id, m.id);
  EXPECT_EQ(w.groupid, m.groupid);
  EXPECT_EQ(w.status, m.status);
  EXPECT_EQ(sender, m.to_uid);
  EXPECT_NE(nullptr, ts_items_find(rec, 16));
  EXPECT_EQ(nullptr, ts_items_find(rec, 7));
  EXPECT_EQ(nullptr, ts_items_find(rec, 8));
}

class StatusTest : public ServiceTest {
 protected:
  // Starts the service and logs alice (the sender) and bob in.
  void start_with(int delivery_status) {
    // Has to be set before start() hands the configuration to the service. With 0 no delivery
    // report is made on acknowledgement, while statuses sent on request still work.
    config_.delivery_status = delivery_status;
    start(1);
    ASSERT_TRUE(login(&alice_, 1001, &sa_));
    ASSERT_TRUE(login(&bob_, 1002, &sb_));
  }
  // alice's next push holds exactly one status record: w (its fields in *got).
  void expect_next_status(const StatusWant& w, TsMessage* got = nullptr) {
    // Skips acknowledgements and other frames, but the next push must be a lone status; a second
    // record in it would mean a duplicate report.
    Frame f;
    ASSERT_EQ(1, alice_.read_type(TS_TYPE_PUSH, &f)) << w.id;
    std::vector<TsItems> recs = records_of(f.body);
    ASSERT_EQ(1u, recs.size()) << w.id;
    expect_status(recs[0], w, 1001);
    if (got) ts_message_from_items(recs[0], got);
  }
  // alice gets no push within a while.
  void expect_no_status() {
    Frame f;
    // Costs the full 300 ms when it passes, and a push that does arrive is consumed by the failing
    // check.
    EXPECT_EQ(0, alice_.read_type(TS_TYPE_PUSH, &f, 300));
  }

  // Reads the next push for c and acknowledges it with a keepalive carrying
  // its argument (waiting for the keepalive's answer).
  ::testing::AssertionResult receive_and_ack(RawClient* c, Frame* push) {
    if (c->read_type(TS_TYPE_PUSH, push) != 1) return ::testing::AssertionFailure() << "no push";
    return ack(c, push->arg);
  }
  ::testing::AssertionResult ack(RawClient* c, uint32_t arg) {
    if (!c->send_frame(TS_KIND_KEEPALIVE, 0, arg, {})) return ::testing::AssertionFailure() << "send";
    Frame f;
    // Frames before the keepalive's answer are thrown away, pushes included. A test that expects
    // another push has to read it before acknowledging. Once this returns, the service has handled
    // the acknowledgement.
    do {
      if (c->read_frame(&f) != 1) return ::testing::AssertionFailure() << "no answer";
    } while (f.kind != TS_KIND_KEEPALIVE);
    return ::testing::AssertionSuccess();
  }
  // Sends one batch and reads its acknowledgement.
  ::testing::AssertionResult send(RawClient* c, uint16_t seq, const std::vector<TsMessage>& records) {
    Frame f;
    // The very next frame on the connection must be the acknowledgement. A push that arrived
    // earlier and was not read makes this fail, so a client has to read what is due to it before
    // it sends again.
    if (!c->send_frame(TS_KIND_BATCH, static_cast<uint8_t>(records.size()), 0, batch(seq, records)) ||
        c->read_frame(&f) != 1 || f.kind != TS_KIND_BATCH || f.type != 0) {
      return ::testing::AssertionFailure() << "batch not acknowledged";
    }
    return ::testing::AssertionSuccess();
  }
  uint64_t status_records() { return test_service_stats(&ts_).status_records; }

  RawClient alice_, bob_;
  Session sa_, sb_;
};

TEST_F(StatusTest, DeliveredOnceWhenTheRecipientAcknowledgesThePush) {
  start_with(1);
  TsMessage m = text_to(1002, nullptr, 77, "hello");
  // Unusual type and channel values: the delivery report has to repeat them so that a client can
  // match it, whereas the flags come back as 0.
  m.type = 5;
  m.channel = 3;
  ASSERT_TRUE(send(&alice_, 1, {m}));
  Frame push, f;
  ASSERT_EQ(1, bob_.read_type(TS_TYPE_PUSH, &push));
  // A keepalive that acknowledges nothing reports nothing.
  ASSERT_TRUE(ack(&bob_, 0));
  EXPECT_EQ(0u, status_records());
  expect_no_status();

  ASSERT_TRUE(ack(&bob_, push.arg));
  TsMessage got;
  expect_next_status({77, 1002, "bob", 0, TS_MSG_STATUS_DELIVERED}, &got);
  EXPECT_EQ(5, got.type);
  EXPECT_EQ(3, got.channel);
  EXPECT_EQ(0u, got.flags);

  // The same acknowledgement again, in a keepalive and in a batch header:
  // nothing more.
  ASSERT_TRUE(ack(&bob_, push.arg));
  // An empty batch, so the acknowledgement in the header's argument is the one thing it can do;
  // its own reply is read to be sure that it was handled.
  ASSERT_TRUE(bob_.send_frame(TS_KIND_BATCH, 0, push.arg, batch(9, {})));
  ASSERT_EQ(1, bob_.read_frame(&f));
  expect_no_status();
  EXPECT_EQ(1u, status_records());
}

TEST_F(StatusTest, EveryAcknowledgementPathReportsOnce) {
  start_with(1);
  Frame push, f;
  // 1: acknowledged in the header of bob's next batch.
  ASSERT_TRUE(send(&alice_, 1, {text_to(1002, nullptr, 1, "one")}));
  ASSERT_EQ(1, bob_.read_type(TS_TYPE_PUSH, &push));
  // Built by hand because send() puts 0 in the argument. The reply stays unread on bob's
  // connection and is skipped by the next read_type().
  ASSERT_TRUE(bob_.send_frame(TS_KIND_BATCH, 1, push.arg, batch(50, {text_to(1003, nullptr, 9, "to carol")})));
  expect_next_status({1, 1002, "bob", 0, TS_MSG_STATUS_DELIVERED});

  // 2: bob goes away before acknowledging; the push comes again, unchanged,
  // after his next login, and its acknowledgement reports it once.
  ASSERT_TRUE(send(&alice_, 2, {text_to(1002, nullptr, 2, "two")}));
  ASSERT_EQ(1, bob_.read_type(TS_TYPE_PUSH, &push));
  bob_.close_now();
  expect_no_status();
  RawClient bob2;
  // Acknowledges nothing, so the service has to deliver push 2 again. Its number and bytes are
  // unchanged, and a client can recognise it as one it has seen.
  ASSERT_TRUE(login(&bob2, 1002, &sb_));
  Frame again;
  ASSERT_TRUE(receive_and_ack(&bob2, &again));
  EXPECT_EQ(push.header, again.header);
  EXPECT_EQ(push.body, again.body);
  expect_next_status({2, 1002, "bob", 0, TS_MSG_STATUS_DELIVERED});

  // 3: acknowledged by the next login request (tag 5).
  ASSERT_TRUE(send(&alice_, 3, {text_to(1002, nullptr, 3, "three")}));
  ASSERT_EQ(1, bob2.read_type(TS_TYPE_PUSH, &push));
  bob2.close_now();
  RawClient bob3;
  // Here the acknowledgement travels in the login request, so alice's report comes without bob
  // sending anything after his login.
  ASSERT_TRUE(login(&bob3, 1002, &sb_, 7, push.arg));
  expect_next_status({3, 1002, "bob", 0, TS_MSG_STATUS_DELIVERED});
  EXPECT_EQ(0, bob3.read_type(TS_TYPE_PUSH, &f, 300));
  EXPECT_EQ(3u, status_records());
}

TEST_F(StatusTest, PushLostWithItsConnectionIsNeverReported) {
  // Pushes that were not acknowledged are forgotten with the connection instead of being kept for
  // the next login.
  config_.keep_unacked = 0;
  start_with(1);
  ASSERT_TRUE(send(&alice_, 1, {text_to(1002, nullptr, 1, "lost")}));
  Frame push, f;
  ASSERT_EQ(1, bob_.read_type(TS_TYPE_PUSH, &push));
  bob_.close_now();
  RawClient bob2;
  ASSERT_TRUE(login(&bob2, 1002, &sb_));
  ASSERT_TRUE(send(&alice_, 2, {text_to(1002, nullptr, 2, "kept")}));
  // The later push's acknowledgement covers the lost one's number too.
  ASSERT_TRUE(receive_and_ack(&bob2, &push));
  // The numbering goes on over the reconnection, so this push is number 2. Acknowledging it covers
  // number 1 as well, which must not produce a report for the message that was lost.
  EXPECT_EQ(2u, push.arg);
  expect_next_status({2, 1002, "bob", 0, TS_MSG_STATUS_DELIVERED});
  EXPECT_EQ(1u, status_records());
}

TEST_F(StatusTest, GroupMessageIsReportedPerMemberOnItsAcknowledgement) {
  start_with(1);
  add_user(1004, "dave");
  add_user(1005, "erin");
  add_user(1006, "frank");
  const uint32_t members[] = {1002, 1003, 1004, 1005, 1006};
  const char* addresses[] = {"bob", "carol", "dave", "erin", "frank"};
  test_service_add_group(&ts_, 900, {1001, 1002, 1003, 1004, 1005, 1006});
  RawClient others[4];
  Session sessions[4];
  // Index i stands for the same member in clients, members, addresses and pushes; bob is already
  // logged in by start_with(), so the loop below begins at 1.
  RawClient* clients[5] = {&bob_, &others[0], &others[1], &others[2], &others[3]};
  for (int i = 1; i < 5; i++) ASSERT_TRUE(login(clients[i], members[i], &sessions[i - 1]));
  TsMessage m = text_to(0, nullptr, 500, "to the group");
  m.groupid = 900;
  ASSERT_TRUE(send(&alice_, 1, {m}));
  Frame pushes[5];
  // All five pushes are read before the first acknowledgement, because reading alone must not
  // cause a report.
  for (int i = 0; i < 5; i++) ASSERT_EQ(1, clients[i]->read_type(TS_TYPE_PUSH, &pushes[i]));
  expect_no_status();
  // Out of order: each report follows its own member's acknowledgement.
  const int order[] = {3, 0, 4, 2, 1};
  for (int k = 0; k < 5; k++) {
    int i = order[k];
    // Alice's status is read before the next member acknowledges; two acknowledgements in a row
    // could otherwise put two records into one push and break the check for a single one.
    ASSERT_TRUE(ack(clients[i], pushes[i].arg));
    expect_next_status({500, members[i], addresses[i], 900, TS_MSG_STATUS_DELIVERED});
    EXPECT_EQ(static_cast<uint64_t>(k + 1), status_records());
  }
}

TEST_F(StatusTest, ReadStatusOnRequest) {
  start_with(0);
  test_service_add_group(&ts_, 900, {1001, 1002, 1003});
  TsMessage to_group = text_to(0, nullptr, 8, "group");
  to_group.groupid = 900;
  TsMessage system = text_to(1002, nullptr, 9, "control");
  system.flags = TS_MSG_FLAG_SYSTEM;
  ASSERT_TRUE(send(&alice_, 1, {text_to(1002, nullptr, 7, "one to one"), to_group, system}));

  // Refused: unknown message, a reader it was not routed to, an unknown
  // reader, another sender, a system message.
  struct Case {
    uint32_t sender, reader;
    uint64_t id;
  } refused[] = {{1001, 1002, 6}, {1001, 1003, 7}, {1001, 4242, 7}, {1002, 1002, 7}, {1001, 1002, 9}};
  for (const Case& c : refused) {
    EXPECT_EQ(-1, test_service_send_status(&ts_, c.sender, c.id, c.reader, TS_MSG_STATUS_READ)) << c.id;
  }
  // Carol is offline: her group copy was still routed to her account.
  EXPECT_EQ(0, test_service_send_status(&ts_, 1001, 7, 1002, TS_MSG_STATUS_READ));
  EXPECT_EQ(0, test_service_send_status(&ts_, 1001, 8, 1003, TS_MSG_STATUS_READ));
  std::vector<TsItems> recs;
  Frame f;
  // The two statuses may come in one push or in two, so records are collected until both are
  // there.
  while (recs.size() < 2) {
    ASSERT_EQ(1, alice_.read_type(TS_TYPE_PUSH, &f));
    for (const TsItems& r : records_of(f.body)) recs.push_back(r);
  }
  ASSERT_EQ(2u, recs.size());
  expect_status(recs[0], {7, 1002, "bob", 0, TS_MSG_STATUS_READ}, 1001);
  expect_status(recs[1], {8, 1003, "carol", 900, TS_MSG_STATUS_READ}, 1001);
  // With the switch off, acknowledgements report nothing.
  ASSERT_TRUE(receive_and_ack(&bob_, &f));
  expect_no_status();
  EXPECT_EQ(2u, status_records());
}

TEST_F(StatusTest, OfflineSenderGetsItsStatusesAtItsNextLogin) {
  start_with(1);
  ASSERT_TRUE(send(&alice_, 1, {text_to(1002, nullptr, 31, "while you are away")}));
  alice_.close_now();
  // Makes sure that the service has seen alice go. Otherwise it could write the statuses to her
  // old connection instead of storing them.
  ASSERT_TRUE(test_service_wait(
      &ts_, [](const TsState& s) { return s.online.count(1001) == 0; }, 5000));
  Frame push, f;
  ASSERT_TRUE(receive_and_ack(&bob_, &push));
  ASSERT_EQ(0, test_service_send_status(&ts_, 1001, 31, 1002, TS_MSG_STATUS_READ));
  EXPECT_EQ(2u, status_records());

  // Both come after the login response; not acknowledged, they come again.
  for (int round = 0; round < 2; round++) {
    RawClient a;
    // Logs in without acknowledging, and the client is destroyed at the end of the round. The
    // second round therefore finds the same two records again, in the same order.
    ASSERT_TRUE(login(&a, 1001, &sa_));
    ASSERT_EQ(1, a.read_frame(&f));
    ASSERT_EQ(TS_TYPE_PUSH, f.type);
    std::vector<TsItems> recs = records_of(f.body);
    ASSERT_EQ(2u, recs.size()) << "round " << round;
    expect_status(recs[0], {31, 1002, "bob", 0, TS_MSG_STATUS_DELIVERED}, 1001);
    expect_status(recs[1], {31, 1002, "bob", 0, TS_MSG_STATUS_READ}, 1001);
  }
}

// ---- Sync requests --------------------------------------------------------------------

// A sync request as a client writes it: a system message on the control
// channel whose type is the code, with a one-byte body.
TsMessage sync_request(uint16_t code, const char* address, uint32_t uid, uint32_t groupid, uint64_t syncid,
                       uint16_t count) {
  // The request reuses message fields: type carries the code, sync_left the number of rows asked
  // for and syncid the id that ties the answer to the request. refid and syncref are there to be
  // found unchanged in the service's record of it.
  TsMessage m = text_to(uid, address, 0x51, " ");
  m.type = code;
  m.channel = TS_CONTROL_CHANNEL;
  m.flags = TS_MSG_FLAG_SYSTEM | 0x4;
  m.groupid = groupid;
  m.syncid = syncid;
  m.sync_left = count;
  m.refid = 0xabcdef;
  m.syncref = 1700000000;
  return m;
}

TsMessage history_row(uint32_t uid, const char* address, uint64_t id, const char* data) {
  // A row of an earlier conversation: it has a status and an age of one day, which an answer has
  // to pass on unchanged.
  TsMessage m = text_to(uid, address, id, data);
  m.status = 18;
  m.age_s = 86400;
  return m;
}

// The records of c's pushes until there are n of them.
::testing::AssertionResult read_records(RawClient* c, size_t n, std::vector<TsItems>* recs) {
  Frame f;
  // Pushes are consumed whole, so more than n records can come back when the last push holds extra
  // ones; callers therefore check the exact count as well. Each push gets its own time limit.
  while (recs->size() < n) {
    if (c->read_type(TS_TYPE_PUSH, &f) != 1) return ::testing::AssertionFailure() << "only " << recs->size();
    for (const TsItems& r : records_of(f.body)) recs->push_back(r);
  }
  return ::testing::AssertionSuccess();
}

class SyncTest : public StatusTest {
 protected:
  uint64_t sync_requests() { return test_service_stats(&ts_).sync_requests; }
  // alice's next push: the rows of one sync answer (fields decoded).
  std::vector<TsMessage> next_answer(size_t rows) {
    std::vector<TsItems> recs;
    EXPECT_TRUE(read_records(&alice_, rows, &recs));
    std::vector<TsMessage> out(recs.size());
    for (size_t i = 0; i < recs.size(); i++) ts_message_from_items(recs[i], &out[i]);
    return out;
  }
};

TEST_F(SyncTest, RequestIsConsumedRecordedAndAnsweredWithTheOldestScript) {
  start_with(0);
  // Scripts form a queue per account and one request uses up one script. Rows without a syncid of
  // their own get that of the request; the second script sets 99 and a count of 5 to show that
  // given values are kept.
  test_service_script_sync(&ts_, 1001,
                           {history_row(1002, "bob", 11, "old one"), history_row(1001, "alice", 12, "mine")});
  TsMessage own = history_row(1002, "bob", 13, "older");
  own.syncid = 99;
  own.sync_left = 5;
  test_service_script_sync(&ts_, 1001, {own});

  // Bob has no script: his request is recorded and not answered, and leaves
  // alice's scripts alone.
  ASSERT_TRUE(send(&bob_, 1, {sync_request(TS_CODE_SYNC, "alice", 0, 0, 7, 10)}));
  Frame f;
  EXPECT_EQ(0, bob_.read_type(TS_TYPE_PUSH, &f, 300));
  EXPECT_EQ(0, alice_.read_type(TS_TYPE_PUSH, &f, 300));

  // Code 25 to a peer: not routed to bob; the first script answers.
  ASSERT_TRUE(send(&alice_, 1, {sync_request(TS_CODE_SYNC, "bob", 0, 0, 0x1234, 50)}));
  std::vector<TsMessage> rows = next_answer(2);
  ASSERT_EQ(2u, rows.size());
  const uint64_t ids[] = {11, 12};
  const uint32_t senders[] = {1002, 1001};
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(ids[i], rows[i].id);
    EXPECT_EQ(senders[i], rows[i].uid);
    EXPECT_EQ(0x1234u, rows[i].syncid);
    EXPECT_EQ(0, rows[i].sync_left);
    EXPECT_EQ(18, rows[i].status);
    EXPECT_EQ(86400u, rows[i].age_s);
    // The last row of an answer carries the flag that ends it; for an answer with a single row,
    // that row is the last.
    EXPECT_EQ(i == 1 ? uint64_t{TS_MSG_FLAG_SYNC_LAST} : 0u, rows[i].flags) << i;
  }
  EXPECT_EQ(text_bytes("old one", false), rows[0].data);
  EXPECT_EQ(0, bob_.read_type(TS_TYPE_PUSH, &f, 300));

  // Code 26 to "1": the second script, whose row keeps its own id and count.
  uint64_t server_messages = test_service_stats(&ts_).server_messages;
  ASSERT_TRUE(send(&alice_, 2, {sync_request(TS_CODE_SYNC_SUMMARY, "1", 0, 0, 0x5678, 20)}));
  rows = next_answer(1);
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(13u, rows[0].id);
  EXPECT_EQ(99u, rows[0].syncid);
  EXPECT_EQ(5, rows[0].sync_left);
  EXPECT_EQ(TS_MSG_FLAG_SYNC_LAST, rows[0].flags);

  // Scripts are used up; a group request named by uid form is recorded only.
  test_service_add_group(&ts_, 900, {1001, 1002});
  ASSERT_TRUE(send(&alice_, 3,
                   {sync_request(TS_CODE_SYNC, nullptr, 0, 900, 0x9abc, 30),
                    sync_request(TS_CODE_SYNC, nullptr, 1002, 0, 0x9abd, 1)}));
  EXPECT_EQ(0, alice_.read_type(TS_TYPE_PUSH, &f, 300));
  EXPECT_EQ(0, bob_.read_type(TS_TYPE_PUSH, &f, 300));

  TsStats st = test_service_stats(&ts_);
  // One from bob and four from alice. None was routed, although three of them named bob.
  EXPECT_EQ(5u, st.sync_requests);
  EXPECT_EQ(0u, st.routed);
  EXPECT_EQ(server_messages, st.server_messages);
  std::vector<TsSyncRequest> reqs = test_service_sync_requests(&ts_);
  ASSERT_EQ(5u, reqs.size());
  struct Want {
    uint32_t from;
    uint16_t code;
    const char* address;
    uint32_t groupid;
    uint64_t syncid;
    uint16_t count;
  } want[] = {{1002, 25, "alice", 0, 7, 10},
              {1001, 25, "bob", 0, 0x1234, 50},
              {1001, 26, "1", 0, 0x5678, 20},
              {1001, 25, "", 900, 0x9abc, 30},
              {1001, 25, "bob", 0, 0x9abd, 1}};
  for (size_t i = 0; i < 5; i++) {
    EXPECT_EQ(want[i].from, reqs[i].from_uid) << i;
    EXPECT_EQ(want[i].code, reqs[i].code) << i;
    EXPECT_EQ(want[i].address, reqs[i].address) << i;
    EXPECT_EQ(want[i].groupid, reqs[i].groupid) << i;
    EXPECT_EQ(want[i].syncid, reqs[i].syncid) << i;
    EXPECT_EQ(want[i].count, reqs[i].count) << i;
    EXPECT_EQ(0xabcdefu, reqs[i].msg.refid) << i;
    EXPECT_EQ(1700000000u, reqs[i].msg.syncref) << i;
    EXPECT_EQ(text_bytes(" ", false), reqs[i].msg.data) << i;
  }
  // The same connection number appears in both logs, so a test can find the record that a sync
  // request came from.
  EXPECT_EQ(reqs[1].conn, test_service_records(&ts_)[1].conn);
  test_service_clear(&ts_);
  EXPECT_TRUE(test_service_sync_requests(&ts_).empty());
}

// Records that are no sync request travel like any other.
TEST_F(SyncTest, LookalikesAreRouted) {
  start_with(0);
  test_service_script_sync(&ts_, 1001, {history_row(1002, "bob", 11, "never sent")});
  // Each of the three differs from a real request in one point: the system flag is missing, the
  // channel is not the control channel, or the code is neither 25 nor 26. All three conditions
  // have to hold for a request to be consumed.
  TsMessage plain = sync_request(TS_CODE_SYNC, "bob", 0, 0, 1, 10);
  plain.flags = 0;
  TsMessage chat_channel = sync_request(TS_CODE_SYNC, "bob", 0, 0, 2, 10);
  chat_channel.channel = 0;
  TsMessage other_code = sync_request(27, "bob", 0, 0, 3, 10);
  ASSERT_TRUE(send(&alice_, 1, {plain, chat_channel, other_code}));
  std::vector<TsItems> recs;
  ASSERT_TRUE(read_records(&bob_, 3, &recs));
  ASSERT_EQ(3u, recs.size());
  for (size_t i = 0; i < 3; i++) {
    TsMessage m;
    ts_message_from_items(recs[i], &m);
    EXPECT_EQ(i + 1, m.syncid) << i;
  }
  Frame f;
  EXPECT_EQ(0, alice_.read_type(TS_TYPE_PUSH, &f, 300));
  EXPECT_EQ(0u, sync_requests());
  EXPECT_EQ(3u, test_service_stats(&ts_).routed);
}

// ---- Injected delivery failures ------------------------------------------------------

TEST_F(StatusTest, FailedDeliveriesAreReportedInsteadOfRouted) {
  start_with(0);
  // The arguments are sender, recipient and how many messages to fail, where recipient 0 matches
  // anyone. A count of 0 adds no rule.
  test_service_fail_delivery(&ts_, 1001, 1002, 2);
  test_service_fail_delivery(&ts_, 1001, 0, 1);
  test_service_fail_delivery(&ts_, 1002, 1001, 0);  // no records: nothing
  TsMessage system = text_to(1002, nullptr, 4, "control");
  system.flags = TS_MSG_FLAG_SYSTEM;
  TsMessage to_carol = text_to(0, "carol", 5, "to carol");
  to_carol.channel = 128;
  to_carol.type = 9;
  // 1 and 2 take bob's rule, the system message and the unknown recipient
  // count for no rule, 5 takes the rule for anyone, 3 and 6 go through.
  ASSERT_TRUE(send(
      &alice_, 1,
      {text_to(1002, nullptr, 1, "one"), system, text_to(4242, nullptr, 7, "nobody"), text_to(1002, nullptr, 2, "two"),
       to_carol, text_to(1002, nullptr, 3, "three"), text_to(1003, nullptr, 6, "six")}));
  std::vector<TsItems> recs;
  ASSERT_TRUE(read_records(&alice_, 3, &recs));
  ASSERT_EQ(3u, recs.size());
  expect_status(recs[0], {1, 1002, "bob", 0, TS_MSG_STATUS_FAILED}, 1001);
  expect_status(recs[1], {2, 1002, "bob", 0, TS_MSG_STATUS_FAILED}, 1001);
  TsMessage got;
  expect_status(recs[2], {5, 1003, "carol", 0, TS_MSG_STATUS_FAILED}, 1001);
  ts_message_from_items(recs[2], &got);
  EXPECT_EQ(128, got.channel);
  EXPECT_EQ(9, got.type);

  std::vector<TsItems> at_bob;
  ASSERT_TRUE(read_records(&bob_, 2, &at_bob));
  ASSERT_EQ(2u, at_bob.size());
  const uint64_t ids[] = {4, 3};
  for (size_t i = 0; i < 2; i++) {
    TsMessage m;
    ts_message_from_items(at_bob[i], &m);
    EXPECT_EQ(ids[i], m.id) << i;
  }
  Frame f;
  EXPECT_EQ(0, alice_.read_type(TS_TYPE_PUSH, &f, 300));
  TsStats st = test_service_stats(&ts_);
  EXPECT_EQ(3u, st.failed_deliveries);
  EXPECT_EQ(3u, st.status_records);
  EXPECT_EQ(3u, st.routed);  // 4 and 3 to bob, 6 to carol
  // A failed message was never routed: no status can be sent for it.
  EXPECT_EQ(-1, test_service_send_status(&ts_, 1001, 1, 1002, TS_MSG_STATUS_READ));
  EXPECT_EQ(0, test_service_send_status(&ts_, 1001, 3, 1002, TS_MSG_STATUS_READ));
}

TEST_F(StatusTest, FailedGroupDeliveries) {
  start_with(1);
  RawClient carol;
  Session sc;
  ASSERT_TRUE(login(&carol, 1003, &sc));
  test_service_add_group(&ts_, 900, {1001, 1002, 1003});
  TsMessage m = text_to(0, nullptr, 0, "to the group");
  m.groupid = 900;
  std::vector<TsMessage> group(3, m);
  // The three messages differ just in their id, from 101 to 103.
  for (int i = 0; i < 3; i++) group[i].id = 101 + i;
  // 101: carol is left out; 102: nobody gets it; 103: both do.
  test_service_fail_delivery(&ts_, 1001, 1003, 1);
  test_service_fail_delivery(&ts_, 1001, 0, 1);
  test_service_fail_delivery(&ts_, 1001, 4242, 5);  // not a member: never used
  ASSERT_TRUE(send(&alice_, 1, {group[0], group[1], group[2]}));

  std::vector<TsItems> recs;
  ASSERT_TRUE(read_records(&alice_, 3, &recs));
  ASSERT_EQ(3u, recs.size());
  expect_status(recs[0], {101, 1003, "carol", 900, TS_MSG_STATUS_FAILED}, 1001);
  expect_status(recs[1], {102, 1002, "bob", 900, TS_MSG_STATUS_FAILED}, 1001);
  expect_status(recs[2], {102, 1003, "carol", 900, TS_MSG_STATUS_FAILED}, 1001);

  Frame push;
  // Bob's and carol's copies are acknowledged one after the other, which starts the delivery
  // reports read below.
  ASSERT_TRUE(receive_and_ack(&bob_, &push));
  std::vector<TsItems> at_bob = records_of(push.body);
  ASSERT_EQ(2u, at_bob.size());
  ASSERT_TRUE(receive_and_ack(&carol, &push));
  std::vector<TsItems> at_carol = records_of(push.body);
  ASSERT_EQ(1u, at_carol.size());
  TsMessage got;
  ts_message_from_items(at_carol[0], &got);
  EXPECT_EQ(103u, got.id);
  // Delivery reports follow for what was routed: 101 and 103 from bob, 103
  // from carol.
  recs.clear();
  ASSERT_TRUE(read_records(&alice_, 3, &recs));
  for (const TsItems& r : recs) {
    ts_message_from_items(r, &got);
    EXPECT_EQ(TS_MSG_STATUS_DELIVERED, got.status);
    // 101 may be reported by bob alone, and 102 by nobody; with a report for carol's 101 a failed
    // delivery would have been counted as routed.
    EXPECT_TRUE(got.id == 103 || (got.id == 101 && got.uid == 1002)) << got.id << " " << got.uid;
  }
  EXPECT_EQ(3u, test_service_stats(&ts_).failed_deliveries);
}

// ---- Profile requests and groups ------------------------------------------------------

// A profile request as a client writes it: a control record to the system
// uid whose data is one profile and whose argument counts its list.
TsMessage profile_request(uint16_t code, const TsProfile& p) {
  TsMessage m;
  m.uid = 1;
  m.id = 0x61;
  m.type = code;
  m.channel = TS_CONTROL_CHANNEL;
  m.flags = TS_MSG_FLAG_SYSTEM;
  m.expiry = 62208000;
  // The receiver gets the length of the list twice, as this argument and as the items in the body,
  // and records the argument as sent.
  m.ackid = p.list.size();
  m.data = ts_profiles_body({p});
  return m;
}

TsProfile group_request(uint32_t gid, uint64_t ref, std::vector<std::string> list = {}, TsItems more = {}) {
  // Tag 7 is written even for 0, which asks for a new group or, with the code for group lists, for
  // all groups of the account. A ref of 0 is left out; otherwise the answer repeats it in tag 14.
  TsProfile p;
  p.list = std::move(list);
  if (ref) ts_items_add_uint(&p.fields, 14, ref);
  ts_items_add_uint(&p.fields, 7, gid);
  p.fields.insert(p.fields.end(), more.begin(), more.end());
  return p;
}

TsItems uint_items(std::initializer_list<std::pair<uint16_t, uint64_t>> values) {
  TsItems it;
  for (const auto& v : values) ts_items_add_uint(&it, v.first, v.second);
  return it;
}

// One control record the service sent, with its data decoded.
struct Control {
  TsMessage msg;
  std::vector<TsProfile> profiles;
  // -2 means that no decoding was tried, which differs from both results of ts_profiles_decode, 0
  // and -1.
  int decoded = -2;
};

uint64_t profile_uint(const TsProfile& p, uint16_t tag) {
  // Gives 0 for a missing tag, so a check against 0 passes both for an absent field and for one
  // that is written as 0.
  uint64_t v = 0;
  ts_items_uint(p.fields, tag, &v);
  return v;
}

class ProfileTest : public SyncTest {
 protected:
  // The service is running before the test body begins. Tests of this fixture therefore have to
  // use test_service_configure; a change to config_ would come too late.
  void SetUp() override {
    start_with(0);
    ASSERT_TRUE(login(&carol_, 1003, &sc_));
  }
  // c's next n control records.
  std::vector<Control> controls(RawClient* c, size_t n) {
    std::vector<TsItems> recs;
    EXPECT_TRUE(read_records(c, n, &recs));
    std::vector<Control> out(recs.size());
    for (size_t i = 0; i < recs.size(); i++) {
      ts_message_from_items(recs[i], &out[i].msg);
      // The result is kept instead of checked here, because some control records hold a single
      // space or a list of records and not profiles.
      out[i].decoded = ts_profiles_decode(out[i].msg.data.data(), out[i].msg.data.size(), &out[i].profiles);
    }
    return out;
  }
  // The one control record c gets next, checked as a member list or notice
  // of the system sender.
  Control one(RawClient* c, uint16_t code, uint32_t to, bool profiles = true) {
    // Expects one record in the next push. The return for an empty result is needed because EXPECT
    // doesn't stop the function and got[0] would be out of range.
    std::vector<Control> got = controls(c, 1);
    EXPECT_EQ(1u, got.size());
    if (got.empty()) return Control();
    const TsMessage& m = got[0].msg;
    EXPECT_EQ(code, m.type);
    EXPECT_EQ(TS_CONTROL_CHANNEL, m.channel);
    EXPECT_EQ(uint64_t{TS_MSG_FLAG_SYSTEM}, m.flags);
    EXPECT_EQ(1u, m.uid);
    EXPECT_EQ("1", m.address);
    EXPECT_EQ(to, m.to_uid);
    EXPECT_NE(0u, m.id);
    if (profiles) {
      EXPECT_EQ(0, got[0].decoded);
    }
    return got[0];
  }
  void expect_list(const Control& c, uint32_t gid, uint64_t ref, uint32_t flags, std::vector<std::string> list) {
    ASSERT_EQ(1u, c.profiles.size());
    const TsProfile& p = c.profiles[0];
    EXPECT_EQ(list, p.list);
    // The argument of a list record has to equal the number of addresses, so it is derived from
    // the expected list.
    EXPECT_EQ(list.size(), c.msg.ackid);
    EXPECT_EQ(gid, profile_uint(p, 7));
    EXPECT_EQ(ref, profile_uint(p, 14));
    EXPECT_EQ(flags, profile_uint(p, 15));
  }
  void expect_nothing(RawClient* c) {
    Frame f;
    EXPECT_EQ(0, c->read_type(TS_TYPE_PUSH, &f, 300));
  }

  RawClient carol_;
  Session sc_;
};

TEST(TestServiceProfiles, EncodeAndDecode) {
  TsProfile a;
  a.list = {"bob", "carol"};
  ts_items_add_uint(&a.fields, 7, 0x1234);
  ts_items_add_text(&a.fields, 8, "team", 0);
  // Start and end items hold one zero byte each, so an empty profile is four bytes and still
  // counts as a profile.
  Bytes body = ts_profiles_body({a, TsProfile()});
  // start, two list items, the fields, end; then an empty profile.
  TsItems items = items_of(body);
  const uint16_t tags[] = {1, 6, 6, 7, 8, 2, 1, 2};
  ASSERT_EQ(8u, items.size());
  for (size_t i = 0; i < 8; i++) {
    EXPECT_EQ(tags[i], items[i].tag) << i;
    if (tags[i] <= 2) {
      EXPECT_EQ(Bytes{0}, items[i].value) << i;
    }
  }
  EXPECT_EQ(text_bytes("carol", false), items[2].value);
  std::vector<TsProfile> got;
  ASSERT_EQ(0, ts_profiles_decode(body.data(), body.size(), &got));
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(a.list, got[0].list);
  EXPECT_EQ(0x1234u, profile_uint(got[0], 7));
  EXPECT_EQ("team", ts_items_text(got[0].fields, 8));
  EXPECT_TRUE(got[1].list.empty() && got[1].fields.empty());

  // A profile without its end, or a cut item: the whole ones before are kept.
  struct Case {
    size_t cut;
    size_t whole;
  } cases[] = {{body.size() - 3, 1}, {body.size() - 1, 1}, {20, 0}, {0, 0}};
  // Leaving out the last three bytes or the last one cuts the second profile, and the first is
  // returned beside the -1. Twenty bytes end within the first profile, so none is whole. An empty
  // body is valid and gives no profiles.
  for (const Case& c : cases) {
    got.clear();
    int r = ts_profiles_decode(body.data(), c.cut, &got);
    EXPECT_EQ(c.cut ? -1 : 0, r) << c.cut;
    EXPECT_EQ(c.whole, got.size()) << c.cut;
  }
}

TEST_F(ProfileTest, GroupLifeAsTheServiceAnswersIt) {
  // Alice makes a group: it gets the first free id, her as member, the name.
  TsItems name;
  ts_items_add_text(&name, 8, "team", 0);
  // Tag 69 is an extra setting that nothing here interprets; it has to come back later in bob's
  // group list, which shows that the service stores the fields a request gives.
  ts_items_add_uint(&name, 69, 1);
  ASSERT_TRUE(send(&alice_, 1, {profile_request(TS_CODE_GROUP, group_request(0, 0xabc, {}, name))}));
  Control made = one(&alice_, TS_CODE_MEMBERS, 1001);
  expect_list(made, TS_GROUP_FIRST_ID, 0xabc, TS_LIST_WHOLE, {"alice"});
  EXPECT_EQ("team", ts_items_text(made.profiles[0].fields, 8));
  const uint32_t gid = TS_GROUP_FIRST_ID;
  EXPECT_EQ(std::vector<uint32_t>{1001}, test_service_group_members(&ts_, gid));

  // She adds bob (and an unknown address): both get the change.
  ASSERT_TRUE(send(&alice_, 2, {profile_request(TS_CODE_MEMBERS, group_request(gid, 0x11, {"bob", "nobody"}))}));
  expect_list(one(&alice_, TS_CODE_MEMBERS, 1001), gid, 0x11, 0, {"bob"});
  expect_list(one(&bob_, TS_CODE_MEMBERS, 1002), gid, 0x11, 0, {"bob"});
  EXPECT_EQ((std::vector<uint32_t>{1001, 1002}), test_service_group_members(&ts_, gid));

  // Bob asks for the members: the whole list, tag 17 echoed.
  ASSERT_TRUE(
      send(&bob_, 1, {profile_request(TS_CODE_GROUP_MEMBERS, group_request(gid, 0x22, {}, uint_items({{17, 9}})))}));
  Control list = one(&bob_, TS_CODE_MEMBERS, 1002);
  expect_list(list, gid, 0x22, TS_LIST_WHOLE, {"alice", "bob"});
  EXPECT_EQ(9u, profile_uint(list.profiles[0], 17));

  // A settings change: every member gets a notice with the new name.
  TsItems rename;
  ts_items_add_text(&rename, 8, "crew", 0);
  // Bob didn't create the group; being a member is enough for a change of its settings.
  ASSERT_TRUE(send(&bob_, 2, {profile_request(TS_CODE_GROUP_UPDATE, group_request(gid, 0x33, {}, rename))}));
  for (RawClient* c : {&alice_, &bob_}) {
    Control n = one(c, TS_CODE_GROUP_NOTICE, c == &alice_ ? 1001 : 1002);
    expect_list(n, gid, 0x33, 0, {});
    EXPECT_EQ("crew", ts_items_text(n.profiles[0].fields, 8));
  }

  // Bob's group list: one profile with the fields the requests gave.
  test_service_add_group(&ts_, 900, {1003});
  ASSERT_TRUE(send(&bob_, 3, {profile_request(TS_CODE_GROUPS, group_request(0, 0x44))}));
  Control groups = one(&bob_, TS_CODE_GROUPS, 1002);
  ASSERT_EQ(1u, groups.profiles.size());
  EXPECT_EQ(gid, profile_uint(groups.profiles[0], 7));
  EXPECT_EQ(0x44u, profile_uint(groups.profiles[0], 14));
  EXPECT_EQ("crew", ts_items_text(groups.profiles[0].fields, 8));
  EXPECT_EQ(1u, profile_uint(groups.profiles[0], 69));
  // Carol is in no group of the asked id: " ".
  ASSERT_TRUE(send(&carol_, 1, {profile_request(TS_CODE_GROUPS, group_request(gid, 0x45))}));
  std::vector<Control> none = controls(&carol_, 1);
  ASSERT_EQ(1u, none.size());
  EXPECT_EQ(TS_CODE_GROUPS, none[0].msg.type);
  EXPECT_EQ(text_bytes(" ", false), none[0].msg.data);

  // A stranger: asking gives "removed" with its own address; changing does nothing.
  ASSERT_TRUE(send(&carol_, 2,
                   {profile_request(TS_CODE_GROUP_MEMBERS, group_request(gid, 0x55)),
                    profile_request(TS_CODE_MEMBERS, group_request(gid, 0x56, {"carol"})),
                    profile_request(TS_CODE_GROUP_UPDATE, group_request(gid, 0x57, {}, rename)),
                    profile_request(TS_CODE_GROUP, group_request(gid, 0x58, {}, uint_items({{65, TS_GROUP_LEAVE}})))}));
  expect_list(one(&carol_, TS_CODE_MEMBERS, 1003), gid, 0x55, TS_LIST_REMOVED, {"carol"});
  expect_nothing(&alice_);
  EXPECT_EQ((std::vector<uint32_t>{1001, 1002}), test_service_group_members(&ts_, gid));

  // Alice removes bob (tag 68 bit 31); then she leaves herself.
  ASSERT_TRUE(
      send(&alice_, 3,
           {profile_request(TS_CODE_MEMBERS, group_request(gid, 0x66, {"bob"}, uint_items({{68, 0x80800000}})))}));
  expect_list(one(&alice_, TS_CODE_MEMBERS, 1001), gid, 0x66, TS_LIST_REMOVED, {"bob"});
  expect_list(one(&bob_, TS_CODE_MEMBERS, 1002), gid, 0x66, TS_LIST_REMOVED, {"bob"});
  // She is the last member, so the group is empty afterwards. Bob was removed just before and gets
  // no notice.
  ASSERT_TRUE(send(&alice_, 4,
                   {profile_request(TS_CODE_GROUP, group_request(gid, 0x77, {}, uint_items({{65, TS_GROUP_LEAVE}})))}));
  expect_list(one(&alice_, TS_CODE_MEMBERS, 1001), gid, 0x77, TS_LIST_REMOVED, {"alice"});
  expect_nothing(&bob_);
  EXPECT_TRUE(test_service_group_members(&ts_, gid).empty());

  // Everything was recorded and consumed, nothing routed.
  std::vector<TsProfileRequest> reqs = test_service_profile_requests(&ts_);
  // Four from alice, three from bob and five from carol, including those the service refused to
  // carry out.
  ASSERT_EQ(12u, reqs.size());
  EXPECT_EQ(0u, test_service_stats(&ts_).routed);
  const TsProfileRequest& add = reqs[1];
  EXPECT_EQ(1001u, add.from_uid);
  EXPECT_EQ("alice", add.address);
  EXPECT_EQ(TS_CODE_MEMBERS, add.code);
  EXPECT_EQ(2u, add.arg);
  EXPECT_EQ(gid, add.groupid);
  EXPECT_EQ(0x11u, add.ref);
  EXPECT_EQ(0, add.decoded);
  EXPECT_EQ((std::vector<std::string>{"bob", "nobody"}), add.profile.list);
  EXPECT_EQ(0x61u, add.msg.id);
}

TEST_F(ProfileTest, RecordedOnlyCodesBrokenBodiesAndLookalikes) {
  TsProfile own;
  ts_items_add_text(&own.fields, 8, "Alice", 0);
  // Tag 58 is the subscription's duration of 600 s, which comes back in the upper half of the
  // argument of the answers.
  TsProfile presence = group_request(0, 0, {"bob", "carol"}, uint_items({{58, 600}, {15, 1}}));
  TsMessage broken = profile_request(TS_CODE_GROUP_MEMBERS, group_request(900, 1));
  broken.data.resize(broken.data.size() - 1);  // no end item
  TsMessage to_bob = profile_request(TS_CODE_GROUP_MEMBERS, group_request(900, 2));
  to_bob.uid = 1002;
  TsMessage to_one = profile_request(TS_CODE_GROUP_MEMBERS, group_request(900, 3));
  to_one.uid = 0;
  to_one.address = "1";
  test_service_add_group(&ts_, 900, {1001, 1002});
  ASSERT_TRUE(send(&alice_, 1,
                   {profile_request(TS_CODE_CONTACT_REPLY, own), profile_request(TS_CODE_PRESENCE, presence), broken,
                    to_bob, to_one}));
  // The presence subscription gets one code 38 per listed account; of the
  // member requests only the one to "1" is answered; the one to bob reaches bob.
  std::vector<Control> at_alice = controls(&alice_, 3);
  ASSERT_EQ(3u, at_alice.size());
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(TS_CODE_PRESENCE_INFO, at_alice[i].msg.type);
    EXPECT_EQ(text_bytes(i ? "carol" : "bob", false), at_alice[i].msg.data);
    EXPECT_EQ(uint64_t{600} << 32, at_alice[i].msg.ackid);  // online, for the subscription's 600 s
  }
  EXPECT_EQ(TS_CODE_MEMBERS, at_alice[2].msg.type);
  expect_list(at_alice[2], 900, 3, TS_LIST_WHOLE, {"alice", "bob"});
  std::vector<Control> at_bob = controls(&bob_, 1);
  ASSERT_EQ(1u, at_bob.size());
  EXPECT_EQ(TS_CODE_GROUP_MEMBERS, at_bob[0].msg.type);
  EXPECT_EQ(1001u, at_bob[0].msg.uid);

  std::vector<TsProfileRequest> reqs = test_service_profile_requests(&ts_);
  // The request to bob is missing here, since it was routed to him. The broken one is recorded
  // with decoded -1, so a test can see that it arrived.
  ASSERT_EQ(4u, reqs.size());
  EXPECT_EQ(TS_CODE_CONTACT_REPLY, reqs[0].code);
  EXPECT_EQ("Alice", ts_items_text(reqs[0].profile.fields, 8));
  EXPECT_EQ(TS_CODE_PRESENCE, reqs[1].code);
  EXPECT_EQ((std::vector<std::string>{"bob", "carol"}), reqs[1].profile.list);
  EXPECT_EQ(2u, reqs[1].arg);
  EXPECT_EQ(-1, reqs[2].decoded);
  EXPECT_EQ(3u, reqs[3].ref);
  EXPECT_EQ(1u, test_service_stats(&ts_).routed);

  // Answers off: recorded only.
  test_service_configure(&ts_, [](TestServiceConfig* c) { c->answer_groups = 0; });
  ASSERT_TRUE(send(&alice_, 2, {profile_request(TS_CODE_GROUP_MEMBERS, group_request(900, 4))}));
  expect_nothing(&alice_);
  EXPECT_EQ(5u, test_service_profile_requests(&ts_).size());
}

TEST_F(ProfileTest, ScriptedControlRecordsFromTheSystemOrAnyone) {
  // Shift binds tighter than or, so the value is 0x50002. It goes through the service unread and
  // has to come out the same.
  TsProfile list = group_request(900, 0, {"a", "b", "c", "d", "e", "f"}, uint_items({{65, 2 | 5 << 16}}));
  TsControlPush push;
  push.to_uid = 1001;
  push.code = TS_CODE_MEMBERS;
  push.arg = 6;
  push.body = ts_profiles_body({list});
  // No sender, id or expiry is set, so the service fills in its system sender, an id other than 0
  // and an expiry of 62208000 s, which is 720 days.
  ASSERT_EQ(0, test_service_push_control(&ts_, &push));
  Control got = one(&alice_, TS_CODE_MEMBERS, 1001);
  expect_list(got, 900, 0, 0, list.list);
  EXPECT_EQ(uint64_t{2 | 5 << 16}, profile_uint(got.profiles[0], 65));
  EXPECT_EQ(62208000, got.msg.expiry);

  // From another account (any uid and address), with its own id and age.
  push.code = TS_CODE_GROUP_NOTICE;
  push.arg = 0;
  push.body.clear();
  // Fields set in msg replace the service's defaults, which lets a test imitate a control record
  // from an ordinary account. The empty body goes out as a single space.
  push.msg.uid = 1002;
  push.msg.address = "bob";
  push.msg.id = 0x1234;
  push.msg.age_s = 7;
  ASSERT_EQ(0, test_service_push_control(&ts_, &push));
  std::vector<Control> forged = controls(&alice_, 1);
  ASSERT_EQ(1u, forged.size());
  EXPECT_EQ(TS_CODE_GROUP_NOTICE, forged[0].msg.type);
  EXPECT_EQ(1002u, forged[0].msg.uid);
  EXPECT_EQ("bob", forged[0].msg.address);
  EXPECT_EQ(0x1234u, forged[0].msg.id);
  EXPECT_EQ(7u, forged[0].msg.age_s);
  EXPECT_EQ(0u, forged[0].msg.ackid);
  EXPECT_EQ(text_bytes(" ", false), forged[0].msg.data);

  // Offline accounts get theirs at login; unknown ones are refused.
  carol_.close_now();
  // The push must find carol offline, otherwise it would be written to the connection that has
  // just been closed.
  ASSERT_TRUE(test_service_wait(
      &ts_, [](const TsState& s) { return s.online.count(1003) == 0; }, 5000));
  push.to_uid = 1003;
  ASSERT_EQ(0, test_service_push_control(&ts_, &push));
  RawClient c;
  ASSERT_TRUE(login(&c, 1003, &sc_));
  EXPECT_EQ(TS_CODE_GROUP_NOTICE, controls(&c, 1)[0].msg.type);
  push.to_uid = 4242;
  EXPECT_EQ(-1, test_service_push_control(&ts_, &push));
  EXPECT_EQ(3u, test_service_stats(&ts_).control_sent);
}

// ---- Linked devices and contact sync ---------------------------------------------------

uint64_t field_of(const TsItems& items, uint16_t tag) {
  uint64_t v = 0;
  ts_items_uint(items, tag, &v);
  return v;
}

class LinkedTest : public ProfileTest {
 protected:
  void SetUp() override {
    ProfileTest::SetUp();
    add_user(1011, "alice-tab");
    // Linked before the device logs in, because its login response already has to name the account
    // it belongs to.
    ASSERT_EQ(0, test_service_link_device(&ts_, 1011, 1001));
    ASSERT_TRUE(login(&tab_, 1011, &st_));
  }
  // The records of the code-14 copy c gets next.
  std::vector<TsItems> copy_records(RawClient* c, uint32_t to) {
    // Decoding as profiles is switched off, since the data of a copy is a sequence of records in
    // the same form as the body of a push.
    Control copy = one(c, TS_CODE_LINKED_COPY, to, false);
    EXPECT_EQ(0u, copy.msg.ackid);
    return records_of(copy.msg.data);
  }

  RawClient tab_;
  Session st_;
};

TEST_F(ServiceTest, LinkingRules) {
  start(0);
  add_user(1011, "alice-tab");
  add_user(1012, "alice-pc");
  // The arguments are device first, then account. Refused here are an unknown account and an
  // account linked to itself.
  EXPECT_EQ(-1, test_service_link_device(&ts_, 1011, 4242));
  EXPECT_EQ(-1, test_service_link_device(&ts_, 1011, 1011));
  ASSERT_EQ(0, test_service_link_device(&ts_, 1011, 1001));
  EXPECT_EQ(-1, test_service_link_device(&ts_, 1011, 1002));  // already a device
  EXPECT_EQ(-1, test_service_link_device(&ts_, 1012, 1011));  // a device has no devices
  EXPECT_EQ(-1, test_service_link_device(&ts_, 1001, 1002));  // an account with devices is none
  // The refused attempts left nothing behind: 1012 can still be linked, and an account can have
  // more than one device.
  EXPECT_EQ(0, test_service_link_device(&ts_, 1012, 1001));
}

TEST_F(LinkedTest, TwoDevicesOnlineTogetherAndTheirCopies) {
  // Both are online; only the device's response names the account.
  EXPECT_EQ(1, test_service_online(&ts_, 1001));
  EXPECT_EQ(1, test_service_online(&ts_, 1011));
  uint64_t flags = 0, linked = 0;
  ASSERT_EQ(0, ts_items_uint(st_.response, 8, &flags));
  EXPECT_EQ(uint64_t{TS_SERVER_LINKED}, flags & TS_SERVER_LINKED);
  ASSERT_EQ(0, ts_items_uint(st_.response, 40, &linked));
  EXPECT_EQ(1001u, linked);
  EXPECT_EQ("alice", ts_items_text(st_.response, 41));
  EXPECT_EQ(nullptr, ts_items_find(sa_.response, 40));
  ASSERT_EQ(0, ts_items_uint(sa_.response, 8, &flags));
  EXPECT_EQ(0u, flags & TS_SERVER_LINKED);

  // The device writes to bob: bob sees the account; alice gets the copy as
  // the device wrote it, history sync requests aside.
  TsMessage text = text_to(1002, nullptr, 41, "from the tablet");
  TsMessage deletion = profile_request(27, TsProfile());
  deletion.uid = 0;
  deletion.address = "1";
  deletion.ackid = 4;
  deletion.data = le(0x1122334455667788ull, 8);
  // One batch with three records. The copy for alice holds the text and the deletion but not the
  // history request, whose answer concerns the asking device alone.
  ASSERT_TRUE(send(&tab_, 1, {text, sync_request(TS_CODE_SYNC, "bob", 0, 0, 5, 10), deletion}));
  std::vector<Control> at_bob = controls(&bob_, 1);
  ASSERT_EQ(1u, at_bob.size());
  EXPECT_EQ(1001u, at_bob[0].msg.uid);
  EXPECT_EQ("alice", at_bob[0].msg.address);
  EXPECT_EQ(41u, at_bob[0].msg.id);
  std::vector<TsItems> copies = copy_records(&alice_, 1001);
  ASSERT_EQ(2u, copies.size());
  TsMessage c0, c1;
  ts_message_from_items(copies[0], &c0);
  ts_message_from_items(copies[1], &c1);
  // In a copy the uid is the peer the device wrote to, here bob. In the push that bob gets, it is
  // the sender, and that is the account and not the device.
  EXPECT_EQ(1002u, c0.uid);
  EXPECT_EQ(41u, c0.id);
  EXPECT_EQ(text_bytes("from the tablet", false), c0.data);
  EXPECT_EQ(27, c1.type);
  EXPECT_EQ("1", c1.address);
  EXPECT_EQ(4u, c1.ackid);
  EXPECT_EQ(le(0x1122334455667788ull, 8), c1.data);
  expect_nothing(&tab_);

  // The account's own device copies go the other way too.
  ASSERT_TRUE(send(&alice_, 1, {text_to(0, "carol", 42, "from the phone")}));
  // Copies work in both directions: what the phone sends reaches the tablet, while carol gets the
  // message itself.
  std::vector<TsItems> back = copy_records(&tab_, 1011);
  ASSERT_EQ(1u, back.size());
  EXPECT_EQ("carol", ts_items_text(back[0], 4));
  EXPECT_EQ(1u, controls(&carol_, 1).size());

  // What is sent to the account, also to its group, reaches both devices.
  test_service_add_group(&ts_, 900, {1001, 1002});
  TsMessage to_group = text_to(0, nullptr, 43, "to the group");
  to_group.groupid = 900;
  ASSERT_TRUE(send(&bob_, 1, {text_to(0, "alice", 44, "to alice"), to_group}));
  // Both devices receive the same two messages. to_uid names the account on the tablet too, so
  // neither can tell from it that the other exists.
  for (RawClient* c : {&alice_, &tab_}) {
    std::vector<Control> got = controls(c, 2);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(44u, got[0].msg.id);
    EXPECT_EQ(1001u, got[0].msg.to_uid);
    EXPECT_EQ(43u, got[1].msg.id);
    EXPECT_EQ(1002u, got[1].msg.uid);
  }
  // A group message of the device reaches bob once, not alice's phone as a message.
  to_group.id = 45;
  ASSERT_TRUE(send(&tab_, 2, {to_group}));
  std::vector<Control> group_at_bob = controls(&bob_, 1);
  ASSERT_EQ(1u, group_at_bob.size());
  EXPECT_EQ(1001u, group_at_bob[0].msg.uid);
  EXPECT_EQ(1u, copy_records(&alice_, 1001).size());
  // Counted per batch and not per record: two batches from the tablet and one from the phone. Bob
  // has no device and adds none.
  EXPECT_EQ(3u, test_service_stats(&ts_).linked_copies);

  // Offline, the copy waits for the device's next login.
  tab_.close_now();
  ASSERT_TRUE(test_service_wait(
      &ts_, [](const TsState& s) { return s.online.count(1011) == 0; }, 5000));
  ASSERT_TRUE(send(&alice_, 2, {text_to(1002, nullptr, 46, "while the tablet sleeps")}));
  RawClient again;
  ASSERT_TRUE(login(&again, 1011, &st_));
  EXPECT_EQ(1u, copy_records(&again, 1011).size());
}

// A contact-sync request as a client writes it.
TsMessage contact_request(std::vector<std::string> rows, uint32_t flags, uint64_t pos_a, uint64_t last_row,
                          uint32_t request_flags = 0) {
  TsProfile p;
  p.list = std::move(rows);
  if (pos_a) ts_items_add_uint(&p.fields, 17, pos_a);
  if (last_row) ts_items_add_uint(&p.fields, 19, last_row);
  if (request_flags) ts_items_add_uint(&p.fields, 15, request_flags);
  // The flags word is split over two items: the low half goes into tag 16 and the high half into
  // tag 13. 0x10002 becomes 2 in tag 16 and 1 in tag 13. A half that is 0 is left out.
  if (flags & 0xFFFF) ts_items_add_uint(&p.fields, 16, flags & 0xFFFF);
  if (flags >> 16) ts_items_add_uint(&p.fields, 13, flags >> 16);
  return profile_request(TS_CODE_CONTACT_SYNC, p);
}

TEST_F(LinkedTest, ContactSyncKeepsTheListAndAnswers) {
  // Three rows of flags 0x2 (version 1): stored, answered with the three
  // entries and the positions entry (A = the last change, B = the request's row).
  ASSERT_TRUE(send(&alice_, 1, {contact_request({"bob", "dave", "erin"}, 0x10002, 0, 3)}));
  Control r = one(&alice_, TS_CODE_CONTACT_REPLY, 1001);
  ASSERT_EQ(4u, r.profiles.size());
  EXPECT_EQ(4u, r.msg.ackid);
  const char* names[] = {"bob", "dave", "erin"};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(std::vector<std::string>{names[i]}, r.profiles[i].list) << i;
    EXPECT_EQ(i == 0 ? 1002u : 0u, profile_uint(r.profiles[i], 5)) << i;
    EXPECT_EQ(2u, profile_uint(r.profiles[i], 16)) << i;
    EXPECT_EQ(1u, profile_uint(r.profiles[i], 13)) << i;
  }
  EXPECT_EQ(uint64_t{TS_SYNC_POSITIONS}, profile_uint(r.profiles[3], 15));
  EXPECT_EQ(3u, profile_uint(r.profiles[3], 17));
  EXPECT_EQ(3u, profile_uint(r.profiles[3], 19));
  // The device shares the list (its request is copied to alice).
  std::vector<TsContact> list = test_service_contacts(&ts_, 1011);
  ASSERT_EQ(3u, list.size());
  EXPECT_EQ("erin", list[2].address);
  EXPECT_EQ(0x10002u, list[2].flags);
  EXPECT_EQ(3u, list[2].change);
  EXPECT_EQ(1002u, list[0].uid);

  // Nothing new and no rows: " ".
  ASSERT_TRUE(send(&alice_, 2, {contact_request({}, 0, 3, 0)}));
  EXPECT_EQ(text_bytes(" ", false), one(&alice_, TS_CODE_CONTACT_REPLY, 1001, false).msg.data);

  // The device got alice's two requests as copies.
  for (int i = 0; i < 2; i++) {
    std::vector<TsItems> got = copy_records(&tab_, 1011);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(TS_CODE_CONTACT_SYNC, field_of(got[0], 11));
  }

  // A change made elsewhere, then the device's own row: both come back, and
  // an entry already seen (position A) does not.
  ASSERT_EQ(0, test_service_set_contact(&ts_, 1001, "dave", 0x4));
  ASSERT_TRUE(send(&tab_, 1, {contact_request({"frank"}, 0x2, 3, 7)}));
  r = one(&tab_, TS_CODE_CONTACT_REPLY, 1011);
  ASSERT_EQ(3u, r.profiles.size());
  EXPECT_EQ(std::vector<std::string>{"dave"}, r.profiles[0].list);
  EXPECT_EQ(4u, profile_uint(r.profiles[0], 16));
  EXPECT_EQ(std::vector<std::string>{"frank"}, r.profiles[1].list);
  EXPECT_EQ(5u, profile_uint(r.profiles[2], 17));
  EXPECT_EQ(7u, profile_uint(r.profiles[2], 19));
  std::vector<TsItems> copied = copy_records(&alice_, 1001);
  ASSERT_EQ(1u, copied.size());
  TsMessage copy;
  ts_message_from_items(copied[0], &copy);
  EXPECT_EQ(TS_CODE_CONTACT_SYNC, copy.type);
  EXPECT_EQ(4u, test_service_contacts(&ts_, 1001).size());

  // A scripted answer is used once and as given; the rows are still stored.
  TsProfile other;
  ts_items_add_uint(&other.fields, 18, 0xdead);
  TsProfile more;
  ts_items_add_uint(&more.fields, 15, TS_SYNC_POSITIONS | TS_SYNC_MORE);
  Bytes scripted = ts_profiles_body({other, more});
  // Replaces the next answer but not the handling of the request: gina is stored as change 6,
  // which is why the following request from position 6 finds nothing new.
  test_service_script_contact_reply(&ts_, 1001, scripted);
  ASSERT_TRUE(send(&alice_, 3, {contact_request({"gina"}, 0x2, 5, 8)}));
  EXPECT_EQ(scripted, one(&alice_, TS_CODE_CONTACT_REPLY, 1001).msg.data);
  EXPECT_EQ(5u, test_service_contacts(&ts_, 1001).size());
  ASSERT_TRUE(send(&alice_, 4, {contact_request({}, 0, 6, 0)}));
  EXPECT_EQ(text_bytes(" ", false), one(&alice_, TS_CODE_CONTACT_REPLY, 1001, false).msg.data);

  // Positions only: the account's groups above tag 17.
  test_service_add_group(&ts_, 900, {1001, 1002});
  test_service_add_group(&ts_, 901, {1002});
  test_service_add_group(&ts_, 950, {1001});
  // In this mode tag 17 is a group id to start after and not a change number. 900 is not above 900
  // and 901 has no alice in it, so 950 remains.
  ASSERT_TRUE(send(&alice_, 5, {contact_request({}, 0, 900, 0, TS_SYNC_POSITIONS_ONLY)}));
  r = one(&alice_, TS_CODE_CONTACT_REPLY, 1001);
  ASSERT_EQ(1u, r.profiles.size());
  EXPECT_EQ(950u, profile_uint(r.profiles[0], 7));
  // Five requests from alice and one from the tablet, all on the same list.
  EXPECT_EQ(6u, test_service_stats(&ts_).contact_syncs);
}

TEST(TestServiceRecords, CopyBodyHoldsEachRecordWithItsPeer) {
  // One record has a uid and an address, the other an address alone. Neither form may be lost or
  // filled in, since a copy has to show the peer as the sender wrote it.
  TsMessage a = text_to(1002, "bob", 7, "one");
  TsMessage b = text_to(0, "carol", 8, "two");
  Bytes body = ts_records_body({a, b});
  std::vector<TsItems> recs = records_of(body);
  ASSERT_EQ(2u, recs.size());
  TsMessage got;
  ts_message_from_items(recs[0], &got);
  EXPECT_EQ(1002u, got.uid);
  EXPECT_EQ("bob", got.address);
  ts_message_from_items(recs[1], &got);
  EXPECT_EQ(0u, got.uid);
  EXPECT_EQ("carol", got.address);
  EXPECT_EQ(text_bytes("two", false), got.data);
}

// ---- Tokens ---------------------------------------------------------------------------

struct DecodedToken {
  // Zero means that a field was not found. decode_payload() relies on this for aid and uid to
  // decide whether it has reached the layer with the fields.
  uint32_t aid = 0, uid = 0, storage_uid = 0, flags = 0, devices = 0, appid_hash = 0;
  uint8_t type = 0;
  uint64_t tid = 0, appid_check = 0;
  Bytes cookie;
};

// A reference reading of the payload, independent of the encoder's code.
bool decode_payload(const uint8_t* p, size_t len, bool nested, DecodedToken* t) {
  // Reads one layer of items. If that layer holds no account fields but a cipher text, it decrypts
  // that and reads the result as a second layer into the same *t.
  if (len < 2) return false;
  bool has_check = (p[0] & 0x08) != 0;
  uint32_t computed = 0;
  if (has_check) {
    // The check value is a CRC over the length byte and the p[1] bytes after it, with the length
    // byte replaced by a fixed placeholder. The same replacement is needed here to arrive at the
    // same number.
    Bytes copy(p + 1, p + 2 + p[1]);
    copy[0] = TOKEN_CHECK_PLACEHOLDER;
    computed = static_cast<uint32_t>(crc32_compute(copy.data(), copy.size()));
  }
  uint64_t a = 0, b = 0, c = 0, check = 0;
  Bytes material, cipher;
  uint64_t offsets = 0;
  size_t pos = 2;
  while (pos < len) {
    uint16_t type;
    uint32_t n;
    const uint8_t* v;
    int r = tlv_decode(p + pos, static_cast<uint32_t>(len - pos), &type, &n, &v);
    if (r <= 0) return false;
    pos += static_cast<size_t>(r);
    if (type == 2) break;
    uint64_t x = 0;
    // Little-endian, using at most eight bytes; longer values such as the cookie are taken from v
    // directly.
    for (uint32_t i = 0; i < n && i < 8; i++) x |= static_cast<uint64_t>(v[i]) << (8 * i);
    switch (type) {
      case 34:
        c = x;
        // One 64-bit value supplies three masks: a from bits 1 to 31, b from bits 17 to 47 and the
        // whole of it as c for the token id. The masks are applied by xor as items are read, so
        // this item has to come before the fields it masks.
        a = (x >> 1) & 0x7FFFFFFF;
        b = (x >> 17) & 0x7FFFFFFF;
        break;
      case 5: a = x; break;
      case 6: b = x; break;
      case 7: t->devices = static_cast<uint32_t>(x ^ b); break;
      case 4: t->type = static_cast<uint8_t>(x); break;
      case 8: t->aid = static_cast<uint32_t>(x ^ a); break;
      case 9: t->uid = static_cast<uint32_t>(x ^ b); break;
      case 10: t->storage_uid = static_cast<uint32_t>(x ^ a); break;
      case 11: t->flags = static_cast<uint32_t>(x ^ b); break;
      case 12: t->tid = x ^ c; break;
      case 16: t->appid_check = x; break;
      case 17: t->appid_hash = static_cast<uint32_t>(x); break;
      case 33: t->cookie.assign(v, v + n); break;
      case 41: cipher.assign(v, v + n); break;
      case 44: offsets = x; break;
      case 48: material.assign(v, v + n); break;
      case 51: check = x; break;
      default: break;
    }
  }
  // Both ids present means that the fields were in this layer. The check value counts if the first
  // byte announces it and an item for it was found.
  if (t->aid && t->uid) return !has_check || !check || check == computed;
  // A layer inside an encrypted one must hold the fields itself, so the recursion ends after one
  // step.
  if (nested || cipher.empty()) return false;
  // Key and start vector are 16-byte windows in the same material, placed by two four-bit offsets.
  // Offsets of 0x0305 put the key at 5 and the vector at 3, so at least 21 bytes of material are
  // needed.
  uint32_t k = offsets & 0xF, iv = (offsets >> 8) & 0xF;
  if (material.size() < std::max(k, iv) + 16) return false;
  uint8_t plain[512];
  int32_t n = ssl_aes_decrypt(cipher.data(), static_cast<uint32_t>(cipher.size()), material.data() + k, 16,
                              material.data() + iv, plain);
  return n > 0 && decode_payload(plain, static_cast<size_t>(n), true, t);
}

bool decode_text(const char* text, DecodedToken* t) {
  // Undoes the steps in reverse order: prefix, letter substitution, base64, then the payload. The
  // unscrambling works in place, hence the copy of the text behind the prefix.
  if (strncmp(text, TOKEN_PREFIX, TOKEN_PREFIX_LEN) != 0 || strlen(text) >= 256) return false;
  std::string body(text + TOKEN_PREFIX_LEN);
  test_token_unscramble(&body[0], body.size());
  uint8_t payload[256];
  int n = base64_decode(body.data(), body.size(), payload, sizeof(payload));
  return n > 0 && decode_payload(payload, static_cast<size_t>(n), false, t);
}

TEST(TestToken, SubstitutionTableIsAPermutation) {
  std::string plain(TOKEN_LETTERS_PLAIN), scrambled(TOKEN_LETTERS_SCRAMBLED);
  ASSERT_EQ(52u, plain.size());
  ASSERT_EQ(52u, scrambled.size());
  // Equal sorted strings show that the same 52 letters occur in both, so each letter has one
  // counterpart and unscrambling can undo scrambling.
  std::string sorted = scrambled;
  std::sort(sorted.begin(), sorted.end());
  std::string want = plain;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(want, sorted);
  char text[] = "Az+/09=";
  // Letters are replaced, + and / become - and _, and digits and = stay. The size includes the
  // terminating zero, which must pass unchanged for the string comparisons to work.
  test_token_scramble(text, sizeof(text));
  EXPECT_EQ(std::string("PB-_09="), text);
  test_token_unscramble(text, sizeof(text));
  EXPECT_EQ(std::string("Az+/09="), text);
  // The prefix's first letter is no hex digit, so the two text forms differ.
  EXPECT_FALSE(isxdigit(static_cast<unsigned char>(TOKEN_PREFIX[0])));
  EXPECT_EQ(TOKEN_VERSION1_LETTER, TOKEN_PREFIX[3]);
}

TEST(TestToken, MintedTokensDecodeToTheirSpec) {
  for (int i = 0; i < 400; i++) {
    TestTokenSpec spec = {};
    // The lowest bit is set because a zero aid or uid would look like a missing field to
    // decode_payload().
    spec.aid = random32() | 1;
    spec.uid = random32() | 1;
    // The remainders by 3, 4 and 5 mix zero and non-zero fields in different combinations over the
    // 400 rounds.
    spec.storage_uid = (i % 3) ? random32() : 0;
    spec.flags = (i % 4) ? random32() : 0;
    spec.devices = (i % 5 == 0) ? 0 : random32();
    spec.type = static_cast<uint8_t>(i);
    spec.tid = random64() | 1;
    spec.app_id = (i % 2) ? "Com.Example.App" : nullptr;
    spec.appid_hash = test_token_appid_hash(spec.app_id);
    spec.encrypted = i % 2;
    TestToken tok;
    ASSERT_EQ(0, test_token_mint(&spec, &tok)) << i;
    size_t len = strlen(tok.text);
    ASSERT_LT(len, 256u);
    EXPECT_EQ(nullptr, strchr(tok.text, '='));
    EXPECT_EQ(0, strncmp(tok.text, TOKEN_PREFIX, TOKEN_PREFIX_LEN));
    // A payload length divisible by three is what keeps the base64 text free of padding.
    EXPECT_EQ(0u, tok.payload_len % 3);
    if (spec.encrypted) {
      // In an encrypted token the visible outer layer announces no check value; the plain form
      // does.
      EXPECT_EQ(0, tok.payload[0] & 0x08);
      EXPECT_GE(tok.cookie_len, 16u);
      EXPECT_LE(tok.cookie_len, 47u);
    } else {
      EXPECT_EQ(0x08, tok.payload[0] & 0x08);
      // The or is evaluated before the choice: the bit 0x20 is expected when devices is 0 or has
      // the bit of value 4 set. Devices 0 and 4 give 0x20, devices 3 gives 0.
      EXPECT_EQ(spec.devices == 0 || (spec.devices & 4) ? 0x20 : 0, tok.payload[0] & 0x20);
      EXPECT_LE(tok.cookie_len, 31u);
      EXPECT_LE(tok.payload_len, static_cast<uint32_t>(TEST_TOKEN_PLAIN_LIMIT));
    }
    for (uint32_t k = 0; k < tok.cookie_len; k++) EXPECT_NE(0, tok.cookie[k]);
    DecodedToken d;
    ASSERT_TRUE(decode_text(tok.text, &d)) << tok.text;
    EXPECT_EQ(spec.aid, d.aid);
    EXPECT_EQ(spec.uid, d.uid);
    EXPECT_EQ(spec.storage_uid, d.storage_uid);
    EXPECT_EQ(spec.flags, d.flags);
    EXPECT_EQ(spec.devices, d.devices);
    EXPECT_EQ(spec.type, d.type);
    EXPECT_EQ(spec.tid, d.tid);
    EXPECT_EQ(spec.appid_hash, d.appid_hash);
    EXPECT_EQ(Bytes(tok.cookie, tok.cookie + tok.cookie_len), d.cookie);
    if (spec.app_id) {
      // The app id is put into lower case before its check is computed, so the expected CRC uses
      // the lower-case spelling. The upper half of the value is the length, 15.
      EXPECT_EQ((uint64_t{15} << 32) | (crc32_compute("com.example.app", 15) & 0xFFFFFFFF), d.appid_check);
    }
  }
}

TEST(TestToken, CheckValueCatchesAChangedBody) {
  TestTokenSpec spec = {};
  spec.aid = 77;
  spec.uid = 1001;
  spec.tid = 5000000;
  TestToken tok;
  ASSERT_EQ(0, test_token_mint(&spec, &tok));
  DecodedToken d;
  ASSERT_TRUE(decode_payload(tok.payload, tok.payload_len, false, &d));
  // Flip a bit of the body's first item's value: the check no longer matches
  // (or the fields come out different).
  Bytes changed(tok.payload, tok.payload + tok.payload_len);
  // Bytes 0 and 1 are the payload's own head and byte 2 starts the first item, so byte 3 lies
  // behind that item's first byte.
  changed[3] ^= 0x40;
  DecodedToken e;
  bool ok = decode_payload(changed.data(), changed.size(), false, &e);
  EXPECT_TRUE(!ok || e.aid != d.aid || e.uid != d.uid || e.tid != d.tid || e.cookie != d.cookie);
  EXPECT_EQ(0u, test_token_appid_hash(nullptr));
  EXPECT_EQ(test_token_appid_hash("com.kestro.test"), test_token_appid_hash("COM.Kestro.TEST"));
}

}  // namespace

// The standalone service removes the files it made (its CA and key, the
// tokens file) on every signal that ends it from a terminal: interrupted,
// terminated, or its terminal closed.
TEST(TestServiceTool, EachStopSignalRemovesItsFiles) {
  // A new process for each signal, since each of them ends it.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    AppProcess app;
    ASSERT_TRUE(app_start(&app, KESTRO_BINARY_DIR "/kestro_test_service", {}));
    std::string line;
    // The paths are read after the ready line, when the service has printed them and made its
    // files.
    ASSERT_TRUE(app_wait_line(&app, "ready", 30000, &line));
    const std::vector<std::string> ca = app_lines(&app, "ca "), tokens = app_lines(&app, "tokens ");
    ASSERT_EQ(1u, ca.size());
    ASSERT_EQ(1u, tokens.size());
    // The offsets 3 and 7 are the lengths of the labels "ca " and "tokens " in front of the paths.
    const std::string ca_path = ca[0].substr(3), tokens_path = tokens[0].substr(7);
    struct stat st;
    // Shows that the files exist before the signal; without this, their absence afterwards would
    // prove nothing.
    ASSERT_EQ(0, stat(ca_path.c_str(), &st));
    ASSERT_EQ(0, stat(tokens_path.c_str(), &st));
    ASSERT_EQ(0, kill(app.pid, sig));
    // Waiting for the exit comes before the last checks, because the files are removed while the
    // process is ending. The expected status of 0 also means a regular exit and not death by the
    // signal.
    EXPECT_EQ(0, app_wait_exit(&app, 30000));
    EXPECT_NE(0, stat(ca_path.c_str(), &st));
    EXPECT_NE(0, stat(tokens_path.c_str(), &st));
  }
}
