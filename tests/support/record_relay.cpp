/*
 * Accepts clients on one thread and gives each connection a thread of its own, where a Link polls
 * the client, the server and the stop pipe together. Client bytes go straight on, while server
 * bytes collect until a record is whole and on_record sends, holds or splits it. The mutex guards
 * the cut, its state and the thread list; a Link's buffers belong to its thread and need no lock.
 */
#include "support/record_relay.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "runtime/socket.h"

typedef std::vector<uint8_t> Bytes;
typedef std::chrono::steady_clock RelayClock;

struct RecordRelayImpl {
  uint16_t target = 0;
  int listen_fd = -1;
  int stop_pipe[2] = {-1, -1};
  std::thread acceptor;
  std::mutex mu;
  std::vector<std::thread> conns;  // mu
  RelayCut cut;                    // mu
  RelayCutState state;             // mu
};

namespace {

constexpr size_t kRecordHeader = 5;

bool send_all(int fd, const Bytes& b) {
  size_t done = 0;
  while (done < b.size()) {
    ssize_t n = send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += (size_t)n;
  }
  return true;
}

// Waits until the peer's side has taken in what was sent (it lies in the
// peer's receive queue): false when that takes seconds.
bool delivered(int fd) {
  // SIOCOUTQ gives the bytes the peer's TCP has not acknowledged yet; up to 5000 polls 1 ms apart
  // make the limit about five seconds.
  for (int i = 0; i < 5000; i++) {
    int unacked = 0;
    if (ioctl(fd, SIOCOUTQ, &unacked) != 0) return false;
    if (unacked == 0) return true;
    usleep(1000);
  }
  return false;
}

// One relayed connection: the server's records, and the cut in progress on
// it (the rest of the cut record and what came behind it).
struct Link {
  RecordRelayImpl* r = nullptr;
  int client = -1;
  int server = -1;
  Bytes from_server;  // bytes of a record not yet whole
  Bytes held;         // a whole record held back for the cut
  Bytes rest;         // the cut record's rest, then what came meanwhile
  bool cutting = false;
  RelayClock::time_point rest_due;

  // What the relay does with one whole record of the server: false when
  // the client is gone.
  bool on_record(const Bytes& record) {
    // Later records queue behind the unsent rest, which keeps the server's byte order.
    if (cutting) {
      rest.insert(rest.end(), record.begin(), record.end());
      return true;
    }
    std::unique_lock<std::mutex> g(r->mu);
    if (!r->state.armed) {
      g.unlock();
      return send_all(client, record);
    }
    // armed stays 1 here, so the next record on this connection finds held filled and is the one
    // that gets split.
    if (r->cut.behind_whole && held.empty()) {
      held = record;
      r->state.held = 1;
      return true;
    }
    // A 105-byte record gives half = 52: 52 bytes go out now, behind any held record, and 53 wait
    // in rest.
    size_t half = record.size() / 2;
    Bytes first = held;
    first.insert(first.end(), record.begin(), record.begin() + (long)half);
    rest.assign(record.begin() + (long)half, record.end());
    held.clear();
    cutting = true;
    // The pause counts from before the first half is sent, so the time spent in delivered is part
    // of it.
    rest_due = RelayClock::now() + std::chrono::milliseconds(r->cut.pause_ms);
    // Cleared under the same lock as the test above, so two connections cannot both split a record
    // for one request.
    r->state.armed = 0;
    // Sending and delivered can block for seconds; without the unlock, record_relay_state and the
    // other connections would wait as long.
    g.unlock();
    bool ok = send_all(client, first) && delivered(client);
    std::lock_guard<std::mutex> g2(r->mu);
    r->state.first_part_sent = 1;
    r->state.first_part_at = RelayClock::now();
    return ok;
  }

  bool send_rest() {
    cutting = false;
    bool ok = send_all(client, rest);
    rest.clear();
    std::lock_guard<std::mutex> g(r->mu);
    r->state.rest_sent = 1;
    r->state.rest_at = RelayClock::now();
    return ok;
  }

  bool from_server_bytes(const uint8_t* p, size_t n) {
    from_server.insert(from_server.end(), p, p + n);
    for (;;) {
      if (from_server.size() < kRecordHeader) return true;
      // The length is big-endian and excludes the header: bytes 3 and 4 of 0x01 0x2C give 300, so
      // the whole record is 305 bytes. One read may hold several records or a part of one, hence
      // the loop.
      size_t len = kRecordHeader + ((size_t)from_server[3] << 8 | from_server[4]);
      if (from_server.size() < len) return true;
      Bytes record(from_server.begin(), from_server.begin() + (long)len);
      from_server.erase(from_server.begin(), from_server.begin() + (long)len);
      if (!on_record(record)) return false;
    }
  }

  void run() {
    uint8_t buf[65536];
    for (;;) {
      int wait_ms = -1;
      if (cutting) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(rest_due - RelayClock::now()).count();
        if (left <= 0) {
          if (!send_rest()) return;
          continue;
        }
        // The cast rounds down, so 2.7 ms left gives 2; with one added, poll waits 3 ms and does
        // not wake early just to go round again.
        wait_ms = (int)left + 1;
      }
      struct pollfd p[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {r->stop_pipe[0], POLLIN, 0}};
      if (poll(p, 3, wait_ms) < 0) return;
      // The stop byte is never read, so the pipe stays readable and one write wakes the acceptor
      // and every connection.
      if (p[2].revents) return;
      if (p[0].revents) {
        ssize_t n = recv(client, buf, sizeof buf, 0);
        if (n <= 0 || !send_all(server, Bytes(buf, buf + n))) return;
      }
      if (p[1].revents) {
        ssize_t n = recv(server, buf, sizeof buf, 0);
        if (n <= 0 || !from_server_bytes(buf, (size_t)n)) return;
      }
    }
  }
};

void serve_connection(RecordRelayImpl* r, int client) {
  int server = tcp_socket_ipv4_plain(htonl(INADDR_LOOPBACK), r->target, 0);
  if (server >= 0) {
    Link link;
    link.r = r;
    link.client = client;
    link.server = server;
    link.run();
    close(server);
  }
  close(client);
}

void accept_loop(RecordRelayImpl* r) {
  for (;;) {
    struct pollfd p[2] = {{r->listen_fd, POLLIN, 0}, {r->stop_pipe[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0 || p[1].revents) return;
    int fd = socket_accept(r->listen_fd, nullptr);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> g(r->mu);
    r->conns.emplace_back(serve_connection, r, fd);
  }
}

}  // namespace

int record_relay_start(RecordRelay* relay, uint16_t target_port) {
  RecordRelayImpl* r = new RecordRelayImpl;
  r->target = target_port;
  r->listen_fd = tcp_socket_ipv4_plain(htonl(INADDR_LOOPBACK), 0, 1);
  if (r->listen_fd < 0 || pipe(r->stop_pipe) != 0) {
    if (r->listen_fd >= 0) close(r->listen_fd);
    delete r;
    return -1;
  }
  // relay is written only once both the socket and the pipe exist, so a failed start leaves it as
  // it was.
  relay->port = socket_local_port(r->listen_fd, nullptr);
  relay->impl = r;
  r->acceptor = std::thread(accept_loop, r);
  return 0;
}

void record_relay_stop(RecordRelay* relay) {
  RecordRelayImpl* r = relay->impl;
  if (!r) return;
  relay->impl = nullptr;
  (void)!write(r->stop_pipe[1], "x", 1);
  // The acceptor is joined first because it alone adds to conns; after that the vector can be
  // walked without the lock.
  r->acceptor.join();
  for (std::thread& t : r->conns) t.join();
  // The threads poll these descriptors and use r, so closing and freeing wait until all of them
  // are joined.
  close(r->listen_fd);
  close(r->stop_pipe[0]);
  close(r->stop_pipe[1]);
  delete r;
}

void record_relay_cut(RecordRelay* relay, const RelayCut& cut) {
  std::lock_guard<std::mutex> g(relay->impl->mu);
  relay->impl->cut = cut;
  relay->impl->state = RelayCutState();
  relay->impl->state.armed = 1;
}

RelayCutState record_relay_state(RecordRelay* relay) {
  std::lock_guard<std::mutex> g(relay->impl->mu);
  return relay->impl->state;
}
