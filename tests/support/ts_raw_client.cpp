/*
 * Drives one TCP connection to the loopback service by hand, building frames with the ts_ encoders
 * and parsing the replies itself. Login and send each write one frame and then read until the
 * awaited reply comes; pushes that arrive ahead of it go into the client's queue, which
 * ts_raw_next empties before it reads the socket again. The argument of the newest push is kept
 * too and goes out with the next batch. All reads are blocking and bounded by a steady-clock
 * deadline, so a client belongs to one thread at a time.
 */
#include "support/ts_raw_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace {

typedef std::chrono::steady_clock Clock;

// Never negative, since poll would take that as waiting for good; at 0 it still reports bytes that
// have already arrived.
int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

int send_all(int fd, const std::vector<uint8_t>& b) {
  size_t off = 0;
  while (off < b.size()) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return; a SIGPIPE would end
    // the whole test program.
    ssize_t r = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    off += static_cast<size_t>(r);
  }
  return 0;
}

// n bytes before the deadline: 1, 0 when none came in time, -1 closed or cut
// short.
int read_exact(int fd, uint8_t* buf, size_t n, Clock::time_point deadline) {
  size_t got = 0;
  while (got < n) {
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, ms_left(deadline));
    if (r < 0 && errno == EINTR) continue;
    // A time-out is harmless only between frames. Once some bytes are taken the stream is out of
    // step, so that counts as a broken connection.
    if (r == 0) return got ? -1 : 0;
    if (r < 0) return -1;
    ssize_t k = recv(fd, buf + got, n - got, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return -1;
    got += static_cast<size_t>(k);
  }
  return 1;
}

struct RawFrame {
  uint8_t kind = 0;
  uint8_t type = 0;
  uint32_t arg = 0;
  std::vector<uint8_t> body;
};

// 1 a frame, 0 none before the deadline, -1 closed.
int read_frame(int fd, RawFrame* f, Clock::time_point deadline) {
  uint8_t h[TS_HEADER_SIZE];
  int r = read_exact(fd, h, sizeof h, deadline);
  if (r <= 0) return r;
  f->kind = h[0] & 0x0F;
  f->type = h[1];
  // The top byte is widened before its shift: as an int, a value of 0x80 or more would run into
  // the sign bit.
  f->arg = static_cast<uint32_t>(h[4] | h[5] << 8 | h[6] << 16 | static_cast<uint32_t>(h[7]) << 24);
  // The length has 20 bits: its top four share the first byte with the kind. With h[0] = 0x12,
  // h[2] = 0x34 and h[3] = 0x01 the kind is 2 and the length 0x10134, 65844 bytes.
  size_t len = (static_cast<size_t>(h[0] >> 4) << 16) | h[2] | static_cast<size_t>(h[3]) << 8;
  f->body.assign(len, 0);
  // A frame's body follows its header: a late body is a fault, not a time-out.
  if (len && read_exact(fd, f->body.data(), len, Clock::now() + std::chrono::seconds(10)) != 1) return -1;
  return 1;
}

// Keeps the records of a push frame.
void take_push(TsRawClient* c, const RawFrame& f) {
  c->push_arg = f.arg;
  TsItems items;
  ts_items_decode(f.body.data(), f.body.size(), &items);
  for (const TsItem& it : items) {
    // Tag 1 starts a record and is not stored itself: tags 1, 5, 6, 1, 7 queue two records, of two
    // items and one.
    if (it.tag == 1) {
      c->queued.emplace_back();
    } else if (!c->queued.empty()) {
      c->queued.back().push_back(it);
    }
  }
}

// Reads frames until one of that kind and type comes, keeping pushes. 1, 0, -1.
int read_until(TsRawClient* c, uint8_t kind, uint8_t type, Clock::time_point deadline) {
  for (;;) {
    RawFrame f;
    int r = read_frame(c->fd, &f, deadline);
    if (r <= 0) return r;
    // The awaited frame is tested for first; any other frame that is not a push is dropped.
    if (f.kind == kind && f.type == type) return 1;
    if (f.type == TS_TYPE_PUSH) take_push(c, f);
  }
}

}  // namespace

TsRawClient::~TsRawClient() { ts_raw_close(this); }

int ts_raw_login(TsRawClient* c, TestService* ts, const TsAccount* account) {
  TsLoginAction accept;
  accept.kind = TS_LOGIN_ACCEPT;
  accept.uid = account->uid;
  // Queued before connecting, so that the answer is in place when the login frame arrives.
  test_service_script_login(ts, accept);
  // Drops an earlier connection and its unread records, so a client can log in again; seq and
  // push_arg carry on. After a failure below, the socket stays open until the next login, close or
  // destruction.
  ts_raw_close(c);
  c->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c->fd < 0) return -1;
  struct sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(ts->port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(c->fd, reinterpret_cast<struct sockaddr*>(&to), sizeof to) != 0) return -1;
  TsItems it;
  ts_items_add_uint(&it, 3, account->tid);
  ts_items_add_uint(&it, 17, account->aid);
  ts_items_add_uint(&it, 30, account->tid + account->aid);
  std::vector<uint8_t> body, frame;
  ts_items_encode(it, &body);
  ts_frame_encode(TS_KIND_LOGIN, 1, TS_LOGIN_FIRST_ARG, body.data(), body.size(), &frame);
  if (send_all(c->fd, frame) != 0) return -1;
  return read_until(c, TS_KIND_LOGIN, TS_LOGIN_OK, Clock::now() + std::chrono::seconds(10)) == 1 ? 0 : -1;
}

int ts_raw_send(TsRawClient* c, const std::vector<TsMessage>& records) {
  std::vector<uint8_t> body, frame;
  TsItems head;
  ts_items_add_uint(&head, 17, ++c->seq);
  ts_items_encode(head, &body);
  // The records follow the head item in the same body, and their number is passed as one byte, so
  // a batch may hold 255 at most.
  for (const TsMessage& m : records) ts_message_encode(&m, 1, &body);
  ts_frame_encode(TS_KIND_BATCH, static_cast<uint8_t>(records.size()), c->push_arg, body.data(), body.size(), &frame);
  if (send_all(c->fd, frame) != 0) return -1;
  return read_until(c, TS_KIND_BATCH, 0, Clock::now() + std::chrono::seconds(10)) == 1 ? 0 : -1;
}

int ts_raw_next(TsRawClient* c, TsItems* rec, int timeout_ms) {
  // Set once for the whole call: frames that bring no record do not extend the wait.
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (c->queued.empty()) {
    RawFrame f;
    int r = read_frame(c->fd, &f, deadline);
    if (r <= 0) return r;
    if (f.type == TS_TYPE_PUSH) take_push(c, f);
  }
  *rec = std::move(c->queued.front());
  c->queued.erase(c->queued.begin());
  return 1;
}

void ts_raw_close(TsRawClient* c) {
  if (c->fd >= 0) close(c->fd);
  // Marks the connection as gone, so the destructor after an explicit close does not close a
  // descriptor number that may be in use again.
  c->fd = -1;
  c->queued.clear();
}
