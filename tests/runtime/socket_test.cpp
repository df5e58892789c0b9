/*
 * Runs the socket functions against the real kernel, over loopback TCP and UDP and Unix-domain
 * sockets. Small helper types set up a listener, a refusing port or a connected pair and close
 * their descriptors at the end of the scope. Tests that look for leaks count the process's
 * descriptors before and after a call, so whatever else they open must be open before the first
 * count or closed before the second. Lower time limits show that a wait took place; the wide upper
 * ones only show that it ended for the right reason on a slow machine.
 */
#include "runtime/socket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/thread.h"
#include "support/full_listener.h"
#include "support/log_capture.h"
#include "support/no_descriptors.h"
#include "support/stop_after.h"
#include "support/wait.h"

namespace {

// In network byte order, as sin_addr holds it. socket_accept and socket_peer also give this order,
// while socket_local_port and socket_peer_ipv4 give host order and are compared with plain
// INADDR_LOOPBACK.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// Counts the entries of /proc/self/fd without "." and "..". Only the difference between two calls
// matters, since the test process has other descriptors open.
int count_fds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  closedir(d);
  return n - 1;  // the directory stream's own descriptor
}

// Uses the steady clock, so a change of the system time during a test does not alter the measured
// wait.
int64_t ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

bool is_nonblocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// A descriptor number above the classic select() limit of 1024.
int move_above_1024(int fd) {
  struct rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  // Raises only the soft limit, and only where the hard limit permits. Otherwise the duplication
  // below can fail, and the caller checks the returned number.
  if (rl.rlim_cur < 2048 && rl.rlim_max >= 2048) {
    rl.rlim_cur = 2048;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  // F_DUPFD returns the lowest free number from 1500 up. On success the old descriptor is closed
  // and the caller must go on with the new one; on failure it stays open and -1 is returned.
  int high = fcntl(fd, F_DUPFD, 1500);
  if (high >= 0) close(fd);
  return high;
}

// A port on 127.0.0.1 that refuses connections: bound (so nobody else takes
// it) but never listening.
struct RefusingPort {
  int fd = -1;
  uint16_t port = 0;
  RefusingPort() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the kernel choose a free port, which is then read back from the socket.
    socket_bind_ipv4(fd, kLoopback, 0, 0);
    port = socket_local_port(fd, nullptr);
  }
  ~RefusingPort() { close(fd); }
};

// A listener on 127.0.0.1 that never accepts and whose accept queue is full:
// the kernel then drops further SYNs, so a connect to it can only time out.
struct Listener {
  // Listens on a port the kernel picks. Nothing here fills the queue: the kernel completes a
  // connection before it is accepted, so one thread can connect first and accept afterwards.
  int fd = -1;
  uint16_t port = 0;
  Listener() {
    fd = tcp_socket_ipv4_plain(kLoopback, 0, 1);
    port = socket_local_port(fd, nullptr);
  }
  ~Listener() { close(fd); }
};

// A connected TCP pair over 127.0.0.1.
struct TcpPair {
  int client = -1, server = -1;
  // The listener is needed only for the accept and is closed when the constructor ends; the
  // accepted socket lives on without it. Either member can be -1 after a failure, so tests check
  // them first.
  TcpPair() {
    Listener l;
    client = tcp_socket_ipv4(kLoopback, l.port, 0, 2000);
    server = socket_accept(l.fd, nullptr);
  }
  // A test that closes one end itself must set the member to -1, or the number, perhaps in use
  // again by then, would be closed a second time.
  ~TcpPair() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
};

// AI_NUMERICHOST keeps name servers out of it. The result carries no port, since the connect
// functions take it separately, and the caller releases it with freeaddrinfo.
struct addrinfo* loopback_addrinfo() {
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  struct addrinfo* ai = nullptr;
  return getaddrinfo("127.0.0.1", nullptr, &hints, &ai) == 0 ? ai : nullptr;
}

}  // namespace

// ---- Address texts ---------------------------------------------------------

TEST(SocketAddressText, IpTextFamily) {
  // The result is 1 for IPv4, 2 for IPv6 and 0 for anything else, not an AF_ constant. An
  // IPv4-mapped IPv6 address, a zone suffix and a port each make it 0.
  const struct {
    const char* text;
    int family;
  } cases[] = {
      {"10.0.0.1", 1},     {"fe80::1", 2},    {"::1", 2},       {"example.com", 0}, {"::ffff:10.0.0.1", 0},
      {"1a.2.3.4", 0},     {"1.2.3", 0},      {"300.1.1.1", 0}, {"abc", 0},         {"", 0},
      {"fe80::1%eth0", 0}, {"1.2.3.4:80", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.family, ip_text_family(c.text)) << c.text;
  EXPECT_EQ(0, ip_text_family(nullptr));
}

// Only addresses a public service may have pass; the ways to write the
// user's own machine or network in another form (an IPv4 address inside an
// IPv6 one, the unspecified address, another loopback address) do not.
TEST(SocketAddressText, PublicAddresses) {
  const struct {
    const char* text;
    int is_public;
  } cases[] = {
      {"93.184.216.34", 1},
      {"8.8.8.8", 1},
      {"2606:4700::1111", 1},
      {"::ffff:93.184.216.34", 1},
      {"127.0.0.1", 0},
      {"127.3.2.1", 0},
      {"0.0.0.0", 0},
      {"0.1.2.3", 0},
      {"10.0.0.1", 0},
      {"172.16.0.1", 0},
      {"172.31.255.255", 0},
      {"192.168.1.1", 0},
      {"169.254.169.254", 0},
      {"100.64.0.1", 0},
      {"224.0.0.1", 0},
      {"255.255.255.255", 0},
      {"::", 0},
      {"::1", 0},
      {"::ffff:127.0.0.1", 0},
      {"::ffff:10.0.0.1", 0},
      {"::ffff:0.0.0.0", 0},
      {"fe80::1", 0},
      {"fc00::1", 0},
      {"fd00::2", 0},
      {"ff02::1", 0},
      {"172.32.0.1", 1},
      {"100.128.0.1", 1},
  };
  for (const auto& c : cases) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_NUMERICHOST;
    struct addrinfo* ai = nullptr;
    // Without a family in the hints, one call turns both IPv4 and IPv6 texts into a socket
    // address. The list may repeat the address for several socket types, so its first entry is
    // enough.
    ASSERT_EQ(0, getaddrinfo(c.text, nullptr, &hints, &ai)) << c.text;
    EXPECT_EQ(c.is_public, sockaddr_is_public(ai->ai_addr)) << c.text;
    freeaddrinfo(ai);
  }
  EXPECT_EQ(0, sockaddr_is_public(nullptr));
}

TEST(SocketAddressText, PrivateAndHostRanges) {
  const struct {
    const char* text;
    int is_private;
    int is_host;
  } cases[] = {
      {"127.0.0.1", 0, 0},      {"127.0.0.0", -1, -1}, {"10.1.2.3", 0, 0},    {"172.16.0.1", 0, 0},
      {"172.31.254.254", 0, 0}, {"172.32.0.1", -1, 0}, {"192.168.1.1", 0, 0}, {"169.254.3.4", 0, 0},
      {"8.8.8.8", -1, 0},       {"1.2.3.255", -1, -1}, {"1.255.3.4", -1, -1}, {"1.2.255.4", -1, -1},
      {"0.2.3.4", -1, -1},      {"255.2.3.4", -1, -1}, {"1.2.3.0", -1, -1},
  };
  for (const auto& c : cases) {
    struct in_addr a;
    ASSERT_EQ(1, inet_pton(AF_INET, c.text, &a));
    EXPECT_EQ(c.is_private, ipv4_is_private(a.s_addr)) << c.text;
    EXPECT_EQ(c.is_host, ipv4_is_host(a.s_addr)) << c.text;
  }
}

TEST(SocketAddressText, MacFromText) {
  // The first octet of the text becomes the highest of the 48 bits. 0 stands for an unusable text,
  // so an all-zero address cannot be told from a failure.
  EXPECT_EQ(0x001122334455ull, mac_from_text("00:11:22:33:44:55"));
  EXPECT_EQ(0xAABBCCDDEEFFull, mac_from_text("aa:bb:cc:dd:ee:ff"));
  EXPECT_EQ(0u, mac_from_text(""));
  EXPECT_EQ(0u, mac_from_text(nullptr));
  EXPECT_EQ(0u, mac_from_text("00:11:22:33:44"));
}

TEST(SocketAddressText, TextsAndKeys) {
  char text[IPV4_TEXT_SIZE];
  // The address is taken in network byte order: 0xC0A80001 is C0.A8.00.01, or 192.168.0.1. This
  // form writes to the caller's buffer, ipv4_to_text to one of its own.
  EXPECT_EQ(0, ipv4_to_text_r(htonl(0xC0A80001), text));
  EXPECT_STREQ("192.168.0.1", text);
  EXPECT_STREQ("255.255.255.255", ipv4_to_text(0xFFFFFFFFu));

  struct sockaddr_in v4;
  memset(&v4, 0, sizeof(v4));
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = kLoopback;
  struct sockaddr_in6 v6;
  memset(&v6, 0, sizeof(v6));
  v6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8::1:2:3:4", &v6.sin6_addr);
  char out[IPV6_TEXT_SIZE];
  sockaddr_to_text(reinterpret_cast<struct sockaddr*>(&v4), out, sizeof(out));
  EXPECT_STREQ("127.0.0.1", out);
  sockaddr_to_text(reinterpret_cast<struct sockaddr*>(&v6), out, sizeof(out));
  EXPECT_STREQ("2001:db8::1:2:3:4", out);
  struct sockaddr other;
  memset(&other, 0, sizeof(other));
  // A family other than IPv4 and IPv6 must give an empty text, not leave the previous address in
  // out.
  other.sa_family = AF_UNIX;
  sockaddr_to_text(&other, out, sizeof(out));
  EXPECT_STREQ("", out);

  struct addrinfo ai;
  memset(&ai, 0, sizeof(ai));
  ai.ai_family = AF_INET;
  ai.ai_addr = reinterpret_cast<struct sockaddr*>(&v4);
  EXPECT_EQ((uint64_t)kLoopback, addrinfo_address_key(&ai));
  ai.ai_family = AF_INET6;
  ai.ai_addr = reinterpret_cast<struct sockaddr*>(&v6);
  // The key of an IPv6 address is its last 8 bytes as they lie in memory, so two addresses that
  // differ only in the first 8 share a key. An IPv4 key is the address itself.
  uint64_t expected;
  memcpy(&expected, v6.sin6_addr.s6_addr + 8, 8);
  EXPECT_EQ(expected, addrinfo_address_key(&ai));
}

TEST(SocketAddressText, StaticTextBelongsToTheCallingThread) {
  const char* mine = ipv4_to_text(htonl(0x01020304));
  // The join makes sure the other thread has written its text before the first one is looked at
  // again. With one buffer for all threads, mine would now read 5.6.7.8.
  std::thread([] { EXPECT_STREQ("5.6.7.8", ipv4_to_text(htonl(0x05060708))); }).join();
  EXPECT_STREQ("1.2.3.4", mine);
}

TEST(SocketResolve, NumericAndLocalNames) {
  EXPECT_EQ(kLoopback, resolve_ipv4("127.0.0.1"));
  EXPECT_EQ(kLoopback, resolve_ipv4("localhost"));
  uint32_t all[4] = {0};
  EXPECT_EQ(1, resolve_ipv4_all("127.0.0.1", all, 4));
  EXPECT_EQ(kLoopback, all[0]);
  ASSERT_GE(resolve_ipv4_all("localhost", all, 4), 1);
  EXPECT_EQ(kLoopback, all[0]);
  // The two functions report failure differently: a single lookup returns the IPV4_NONE address,
  // the list form a count of -1.
  EXPECT_EQ(IPV4_NONE, resolve_ipv4(""));
  EXPECT_EQ(IPV4_NONE, resolve_ipv4(nullptr));
  EXPECT_EQ(-1, resolve_ipv4_all("", all, 4));
}

// Without a free descriptor the interface query fails, and its log line
// names the error.
TEST(SocketInterfaces, OutOfDescriptorsIsLoggedWithTheError) {
  // Starts capturing before the query fails, so the line is caught.
  LogCapture log;
  int64_t ip;
  {
    // The inner scope gives the descriptors back before the result and the log are checked. The
    // result is 64 bits wide, so -1 differs from every IPv4 address.
    NoFreeDescriptors none;
    ASSERT_TRUE(none.set);
    ip = first_local_ipv4();
  }
  EXPECT_EQ(-1, ip);
  EXPECT_TRUE(log.contains("Error opening socket: Too many open files (errno 24)\n"));
}

// ---- Connecting --------------------------------------------------------------

TEST(SocketConnect, RefusedTimedOutAndConnectedLeaveNoDescriptors) {
  RefusingPort refusing;
  FullListener full;
  ASSERT_TRUE(full.full) << "the accept queue of the test listener did not fill";
  Listener open;

  // The three ways to connect must agree on result codes, errno, blocking mode and cleanup, so
  // each case runs through all of them.
  enum Kind { kCreate, kOpen, kName };
  const struct {
    const char* what;
    uint16_t port;
    int expected;  // -2 refused, -1 timed out, 1 connected
    int timeout_ms;
    int64_t min_ms, max_ms;
  } cases[] = {
      // A refusal or a connection that waited out the time-out would take 60 s.
      {"refused", refusing.port, -2, 60000, 0, 20000},
      // A time-out not applied would leave the kernel's (minutes).
      {"timed out", full.port, -1, 500, 450, 20000},
      {"connected", open.port, 1, 60000, 0, 20000},
  };
  for (const auto& c : cases) {
    for (Kind kind : {kCreate, kOpen, kName}) {
      SCOPED_TRACE(std::string(c.what) + " via " +
                   (kind == kCreate ? "create_tcp_socket"
                    : kind == kOpen ? "tcp_socket_open"
                                    : "tcp_connect_name"));
      struct addrinfo* ai = loopback_addrinfo();
      ASSERT_NE(nullptr, ai);
      // Counted after the address list is built, so that only the connect itself lies between the
      // two counts.
      int before = count_fds();
      auto t0 = std::chrono::steady_clock::now();
      errno = 0;
      int fd = kind == kCreate ? create_tcp_socket(ai, c.port, 0, c.timeout_ms, 0)
               : kind == kOpen ? tcp_socket_open(kLoopback, c.port, 0, c.timeout_ms, 0)
                               : tcp_connect_name("127.0.0.1", c.port, 0, c.timeout_ms);
      // Saved at once, because freeaddrinfo and the checks that follow may change errno.
      int err = errno;
      int64_t elapsed = ms_since(t0);
      freeaddrinfo(ai);
      if (c.expected == 1) {
        ASSERT_GE(fd, 0);
        // A connect with a time-out may need the non-blocking mode on the way, but the caller gets
        // a blocking socket.
        EXPECT_FALSE(is_nonblocking(fd)) << "connected socket left non-blocking";
        close(fd);
      } else {
        EXPECT_EQ(c.expected, fd);
        EXPECT_EQ(c.expected == -2 ? ECONNREFUSED : ETIMEDOUT, err);
      }
      EXPECT_GE(elapsed, c.min_ms);
      EXPECT_LT(elapsed, c.max_ms);
      EXPECT_EQ(before, count_fds());
      // Drain the accept queue of the open listener so it never fills.
      if (c.expected == 1) {
        // The client end is already closed here, but its finished connection stays queued until it
        // is accepted.
        int a = socket_accept(open.fd, nullptr);
        if (a >= 0) close(a);
      }
    }
  }
}

// A stop ends a connect whose SYN is never answered within the hook's
// slices, through every connect that takes one, and leaves no descriptor;
// a stop asked before the connect ends it before any SYN.
TEST(SocketConnect, AStopEndsAConnectThatIsNeverAnswered) {
  FullListener full;
  ASSERT_TRUE(full.full) << "the accept queue of the test listener did not fill";
  enum Kind { kCreate, kName, kIpv4 };
  // Covers the connect by address list, by name and by plain IPv4 address.
  const struct {
    Kind kind;
    const char* what;
  } kinds[] = {
      {kCreate, "create_tcp_socket_unless"}, {kName, "tcp_connect_name_within"}, {kIpv4, "tcp_socket_ipv4_unless"}};
  for (const auto& k : kinds) {
    // Stopping at the first ask shows that the hook is consulted before the connect starts;
    // stopping at the fourth lets three asks pass, so the wait is already under way.
    for (int stop_at : {1, 4}) {
      SCOPED_TRACE(std::string(k.what) + " stopped at ask " + std::to_string(stop_at));
      StopAfter stop;
      stop.stop_at = stop_at;
      struct addrinfo* ai = loopback_addrinfo();
      ASSERT_NE(nullptr, ai);
      int before = count_fds();
      auto t0 = std::chrono::steady_clock::now();
      errno = 0;
      // Without the stop each would wait its 60 s.
      int fd = k.kind == kCreate ? create_tcp_socket_unless(ai, full.port, 60000, StopAfter::asked, &stop)
               : k.kind == kName
                   ? tcp_connect_name_within("127.0.0.1", full.port, 60000, 60000, nullptr, StopAfter::asked, &stop)
                   : tcp_socket_ipv4_unless(kLoopback, full.port, 60000, StopAfter::asked, &stop);
      int err = errno;
      freeaddrinfo(ai);
      EXPECT_EQ(-1, fd);
      // The return value is -1, as for a time-out, so a caller has to read errno to tell ECANCELED
      // from ETIMEDOUT.
      EXPECT_EQ(ECANCELED, err);
      // Once the hook has said stop, it is not asked again.
      EXPECT_EQ(stop_at, stop.asks);
      EXPECT_LT(ms_since(t0), 2000);
      EXPECT_EQ(before, count_fds());
    }
  }
}

TEST(SocketConnect, SynCountFollowsTimeout) {
  Listener open;
  // Read from a fresh socket, because the default is a system setting that can differ between
  // machines.
  int system_default = 0;
  {
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    socklen_t len = sizeof(system_default);
    getsockopt(probe, IPPROTO_TCP, TCP_SYNCNT, &system_default, &len);
    close(probe);
  }
  // Without a count of its own, the time-out chooses it: 30 s gives 6, 50 s gives 7 and 100 s
  // gives 8, while 20 s leaves the system's default. An explicit count wins over the time-out, so
  // 100 s with 2 stays at 2.
  const struct {
    int timeout_ms, syn_count, expected;
  } cases[] = {
      {30000, 0, 6}, {50000, 0, 7}, {100000, 0, 8}, {20000, 0, system_default}, {1000, 3, 3}, {100000, 2, 2},
  };
  for (const auto& c : cases) {
    struct addrinfo* ai = loopback_addrinfo();
    int fd = create_tcp_socket(ai, open.port, 0, c.timeout_ms, c.syn_count);
    freeaddrinfo(ai);
    ASSERT_GE(fd, 0);
    int v = -1;
    socklen_t len = sizeof(v);
    getsockopt(fd, IPPROTO_TCP, TCP_SYNCNT, &v, &len);
    EXPECT_EQ(c.expected, v) << "time-out " << c.timeout_ms << " SYN count " << c.syn_count;
    close(fd);
    close(socket_accept(open.fd, nullptr));
  }
}

TEST(SocketConnect, BindFlagIsRefused) {
  Listener open;
  struct addrinfo* ai = loopback_addrinfo();
  int before = count_fds();
  // The third argument asks for a listening socket, which this function refuses. Both it and the
  // missing address must fail without leaving a descriptor.
  EXPECT_EQ(-1, create_tcp_socket(ai, open.port, 1, 500, 0));
  EXPECT_EQ(-1, create_tcp_socket(nullptr, open.port, 0, 500, 0));
  EXPECT_EQ(before, count_fds());
  freeaddrinfo(ai);
}

TEST(SocketListen, BindsTheGivenAddressOnly) {
  // The same function connects or, with its third argument set to 1, listens; port 0 then lets the
  // kernel choose.
  int fd = tcp_socket_open(kLoopback, 0, 1, 0, 0);
  ASSERT_GE(fd, 0);
  uint32_t local = 0;
  uint16_t port = socket_local_port(fd, &local);
  EXPECT_NE(0, port);
  EXPECT_EQ(INADDR_LOOPBACK, local);
  close(fd);
  // No name means the any-address, and only for listening.
  EXPECT_EQ(-1, tcp_socket_host(nullptr, 1, 0, 100));
  fd = tcp_socket_host("127.0.0.1", 0, 1, 0);
  ASSERT_GE(fd, 0);
  socket_local_port(fd, &local);
  EXPECT_EQ(INADDR_LOOPBACK, local);
  close(fd);
}

TEST(SocketConnect, PeerAndLocalAddresses) {
  Listener l;
  int c = tcp_socket_host_plain("localhost", l.port, 0);
  ASSERT_GE(c, 0);
  uint32_t peer_of_accepted = 0;
  int s = socket_accept(l.fd, &peer_of_accepted);
  ASSERT_GE(s, 0);
  EXPECT_EQ(kLoopback, peer_of_accepted);
  uint32_t ip = 0;
  uint16_t port = 0;
  EXPECT_EQ(0, socket_peer(c, &ip, &port));
  EXPECT_EQ(kLoopback, ip);
  EXPECT_EQ(l.port, port);
  EXPECT_EQ(INADDR_LOOPBACK, socket_peer_ipv4(c));
  EXPECT_EQ(-1, socket_peer(l.fd, &ip, &port));  // a listener has no peer
  close(c);
  close(s);
}

// ---- Waiting -------------------------------------------------------------------

namespace {

// A thread waits on fd (socket_wait3, 60 s at most); once its wait has
// begun, wake makes fd readable: the wait ends with fd readable, long
// before the limit.
void expect_woken(int fd, const std::function<void()>& wake) {
  // These are plain variables: the waiter writes them and they are read only after the join, which
  // orders the accesses. Only tid is read while the thread runs, so it is atomic.
  int result = -99;
  int64_t waited = 0;
  std::atomic<uint32_t> tid{0};
  std::thread waiter([&] {
    tid = sys_gettid();
    auto t0 = std::chrono::steady_clock::now();
    result = socket_wait3(fd, -1, -1, 60000);
    waited = ms_since(t0);
  });
  // tid stays 0 until the thread has started. Waking before it blocks would make fd readable in
  // advance, and the test would no longer show that a sleeping wait is ended.
  EXPECT_TRUE(wait_for([&] { return tid != 0 && thread_is_blocked(tid); }));  // the wait has begun
  wake();
  waiter.join();
  EXPECT_EQ(WAIT3_READ_FIRST, result);
  EXPECT_LT(waited, 20000);  // woken, not at the 60 s limit
}

}  // namespace

// The engine's worker waits on its wake-up pair; another thread writes one
// byte. Descriptors of any number must work, including those above 1024.
TEST(SocketWait, SocketPairWakesWaitingThread) {
  for (bool high : {false, true}) {
    SCOPED_TRACE(high ? "descriptors above 1024" : "low descriptors");
    int a = -1, b = -1;
    ASSERT_EQ(0, unix_socketpair(&a, &b));
    if (high) {
      // The old number is closed inside the helper, so a has to take the returned one.
      a = move_above_1024(a);
      ASSERT_GT(a, 1024);
    }
    expect_woken(a, [&] { EXPECT_EQ(1, socket_send(b, "x", 1)); });
    // Waiting does not take the byte, so the descriptor still reads as ready here and in the mask
    // below.
    EXPECT_EQ(1, socket_wait_readable(a, 0));
    EXPECT_EQ(WAIT3_READ_FIRST, socket_readable_mask(a, -1, -1));
    close(a);
    close(b);
  }
}

// A wake channel wakes a waiting thread; signals before a drain collapse
// into one, the drain empties it, and each end closes on its own.
TEST(SocketWait, WakeChannelWakesAndDrainsEmpty) {
  int r = -1, w = -1;
  ASSERT_EQ(0, wake_channel_open(&r, &w));
  ASSERT_GE(r, 0);
  ASSERT_GE(w, 0);
  EXPECT_EQ(0, wake_channel_pending(r));
  EXPECT_EQ(0, wake_channel_drain(r));

  expect_woken(r, [&] { EXPECT_EQ(1, wake_channel_signal(w)); });

  // Nobody drains during these signals, yet each must report success, so the writer is not held up
  // by a reader that has fallen behind. A single drain then clears them together with the one sent
  // above.
  for (int i = 0; i < 5000; i++) ASSERT_EQ(1, wake_channel_signal(w));
  EXPECT_EQ(1, wake_channel_pending(r));
  EXPECT_EQ(1, wake_channel_drain(r));
  EXPECT_EQ(0, wake_channel_pending(r));
  EXPECT_EQ(0, wake_channel_drain(r));

  EXPECT_EQ(0, socket_close(w));
  // The closed writer must not look like a pending signal, or a waiting thread would keep waking
  // up for nothing.
  EXPECT_EQ(0, wake_channel_pending(r));
  EXPECT_EQ(0, socket_close(r));
  EXPECT_EQ(-1, wake_channel_drain(-1));
  EXPECT_EQ(0, wake_channel_signal(-1));
}

TEST(SocketWait, Wait3ReportsEachDescriptor) {
  int a1, a2, b1, b2, c1, c2;
  ASSERT_EQ(0, unix_socketpair(&a1, &a2));
  ASSERT_EQ(0, unix_socketpair(&b1, &b2));
  ASSERT_EQ(0, unix_socketpair(&c1, &c2));
  // Nothing has been sent yet, so the wait runs out and the result has no bit set. Several ready
  // descriptors are reported together, one bit each.
  EXPECT_EQ(0, socket_wait3(a1, b1, c1, 20));
  socket_send(b2, "x", 1);
  socket_send(c2, "x", 1);
  EXPECT_EQ(WAIT3_READ_SECOND | WAIT3_READ_THIRD, socket_wait3(a1, b1, c1, 1000));
  EXPECT_EQ(WAIT3_READ_SECOND | WAIT3_READ_THIRD, socket_readable_mask(a1, b1, c1));
  // Negative second and third descriptors are not watched.
  EXPECT_EQ(0, socket_wait3(a1, -1, -1, 10));
  // A closed peer reads as the end of the stream: readable.
  close(a2);
  // Only the read bit is compared, so other bits set for the closed peer would not matter.
  EXPECT_EQ(WAIT3_READ_FIRST, socket_wait3(a1, -1, -1, 1000) & WAIT3_READ_FIRST);
  EXPECT_EQ(1, socket_closed_now(a1));
  EXPECT_EQ(1, socket_peer_closed(a1));
  EXPECT_EQ(0, socket_closed_now(b1));  // a byte waits there
  EXPECT_EQ(0, socket_peer_closed(b1));
  for (int fd : {a1, b1, b2, c1, c2}) close(fd);
}

// Descriptor 0 is an ordinary socket when the host application closed its
// standard input.
TEST(SocketWait, DescriptorZeroIsASocket) {
  // Keeps the real standard input so that it can be put back at the end; dup2 below closes
  // descriptor 0 before reusing it.
  int saved_stdin = dup(0);
  ASSERT_GE(saved_stdin, 0);
  int a, b, c, d;
  ASSERT_EQ(0, unix_socketpair(&a, &b));
  ASSERT_EQ(0, unix_socketpair(&c, &d));
  ASSERT_EQ(0, dup2(a, 0));
  // From here descriptor 0 is the only one for this end of the pair. A function that took 0 for
  // "none" would miss the byte; only negative numbers mean not watched.
  close(a);
  socket_send(b, "x", 1);
  EXPECT_EQ(WAIT3_READ_SECOND, socket_wait3(c, 0, -1, 1000));
  EXPECT_EQ(WAIT3_READ_SECOND, socket_readable_mask(c, 0, -1));
  // With the order swapped the other bit is set: the bits follow the argument position, not the
  // descriptor number.
  EXPECT_EQ(WAIT3_READ_FIRST, socket_wait3(0, c, -1, 1000));
  EXPECT_EQ(1, socket_wait(0, 1, 1000));
  char ch = 0;
  EXPECT_EQ(1, socket_recv_timeout(0, &ch, 1, 1000));
  EXPECT_EQ('x', ch);
  dup2(saved_stdin, 0);
  close(saved_stdin);
  for (int fd : {b, c, d}) close(fd);
}

TEST(SocketWait, SingleDescriptorWaits) {
  TcpPair p;
  ASSERT_GE(p.client, 0);
  ASSERT_GE(p.server, 0);
  // The second argument chooses the direction: 0 waits until the socket can be written, 1 until it
  // can be read.
  EXPECT_EQ(1, socket_wait(p.client, 0, 1000));  // writable
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(0, socket_wait_readable_retry(p.client, 150));
  int64_t elapsed = ms_since(t0);
  // Leaves 10 ms below the 150 ms asked for, as room for rounding in the clock and the wait.
  EXPECT_GE(elapsed, 140);
  EXPECT_LT(elapsed, 20000);  // the wait ends at its time-out, not never
  EXPECT_EQ(0, socket_wait_readable_us(p.client, 500));
  EXPECT_EQ(-1, socket_wait(-1, 1, 10));

  // A listening socket cannot tell its queue length; it is still waited on.
  Listener l;
  EXPECT_EQ(0, socket_wait_readable(l.fd, 10));
  int c = tcp_socket_ipv4(kLoopback, l.port, 0, 1000);
  ASSERT_GE(c, 0);
  EXPECT_EQ(1, socket_wait_readable(l.fd, 1000));
  close(c);

  // Closing a fresh duplicate gives a number that is not open. The wait must report it as an error
  // with EBADF, not as ready or timed out.
  int closed = dup(p.client);
  close(closed);
  errno = 0;
  EXPECT_EQ(-1, socket_wait(closed, 1, 10));
  EXPECT_EQ(EBADF, errno);
}

// ---- Options -------------------------------------------------------------------

TEST(SocketOptions, KeepaliveValuesReadBack) {
  TcpPair p;
  ASSERT_GE(p.client, 0);
  auto get = [&](int level, int name) {
    // Stays -1 if the option cannot be read, which none of the exact values below matches.
    int v = -1;
    socklen_t len = sizeof(v);
    getsockopt(p.client, level, name, &v, &len);
    return v;
  };
  // The arguments are the idle time, the interval between probes and the number of probes, in that
  // order.
  ASSERT_EQ(0, socket_keepalive(p.client, 30, 5, 4));
  EXPECT_NE(0, get(SOL_SOCKET, SO_KEEPALIVE));
  EXPECT_EQ(30, get(IPPROTO_TCP, TCP_KEEPIDLE));
  EXPECT_EQ(5, get(IPPROTO_TCP, TCP_KEEPINTVL));
  EXPECT_EQ(4, get(IPPROTO_TCP, TCP_KEEPCNT));
  // Values of 0 leave the setting as it was.
  ASSERT_EQ(0, socket_keepalive(p.client, 0, 7, 0));
  EXPECT_EQ(30, get(IPPROTO_TCP, TCP_KEEPIDLE));
  EXPECT_EQ(7, get(IPPROTO_TCP, TCP_KEEPINTVL));
  EXPECT_EQ(4, get(IPPROTO_TCP, TCP_KEEPCNT));
  EXPECT_EQ(-1, socket_keepalive(-1, 30, 5, 4));

  EXPECT_EQ(0, socket_low_delay(p.client));
  EXPECT_EQ(1, get(IPPROTO_TCP, TCP_NODELAY));
  EXPECT_EQ(0, socket_syn_count(p.client, 4));
  EXPECT_EQ(4, get(IPPROTO_TCP, TCP_SYNCNT));
}

TEST(SocketOptions, NonBlockingModes) {
  TcpPair p;
  ASSERT_GE(p.client, 0);
  EXPECT_EQ(0, socket_nonblocking(p.client));
  // Each of the three functions is checked through the descriptor's own flags, so they must agree
  // on the same O_NONBLOCK bit.
  EXPECT_TRUE(is_nonblocking(p.client));
  EXPECT_EQ(0, socket_set_nonblocking(p.client, 0));
  EXPECT_FALSE(is_nonblocking(p.client));
  EXPECT_EQ(0, fd_set_nonblock_flag(p.client, 1));
  EXPECT_TRUE(is_nonblocking(p.client));
  EXPECT_EQ(0, fd_set_nonblock_flag(p.client, 0));
  EXPECT_FALSE(is_nonblocking(p.client));
  EXPECT_EQ(-1, fd_set_nonblock_flag(-1, 1));
  EXPECT_EQ(0, socket_bytes_readable(p.client));
  socket_send(p.server, "abc", 3);
  // Waits before counting, because a send that has returned does not promise that the bytes have
  // reached the other end.
  ASSERT_EQ(1, socket_wait_readable(p.client, 1000));
  EXPECT_EQ(3, socket_bytes_readable(p.client));
  EXPECT_EQ(-1, socket_bytes_readable(-1));
  EXPECT_EQ(0, socket_init());
  // A repeated initialisation must succeed as well.
  EXPECT_EQ(0, socket_init());
}

// ---- Local interfaces ------------------------------------------------------------

TEST(SocketInterfaces, LocalIpv4IsAnUpNonLoopbackAddress) {
  std::set<uint32_t> up_addresses;
  struct ifaddrs* list = nullptr;
  ASSERT_EQ(0, getifaddrs(&list));
  for (struct ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs can list an interface without an address, so the pointer is checked before the
    // family. The set built here is the reference for the functions under test.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    up_addresses.insert(reinterpret_cast<struct sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
  }
  freeifaddrs(list);

  uint32_t ip = 0;
  int rc = get_ipaddress(&ip);
  // A machine with only loopback is a valid place to run this part; -1 is then the right answer.
  if (up_addresses.empty()) {
    EXPECT_EQ(-1, rc);
  } else {
    ASSERT_TRUE(rc == 0 || rc == 1) << rc;
    EXPECT_EQ(1u, up_addresses.count(ip)) << ipv4_to_text(ip);
  }
  uint32_t all[16];
  int n = get_ipaddresses(all, 16);
  // The list must have as many entries as the set, and each must be a member of it. A capacity of
  // 0 gives 0 and nothing is written.
  EXPECT_EQ((int)up_addresses.size(), n);
  for (int i = 0; i < n; i++) EXPECT_EQ(1u, up_addresses.count(all[i])) << ipv4_to_text(all[i]);
  EXPECT_EQ(0, get_ipaddresses(all, 0));

  int64_t first = first_local_ipv4();
  ASSERT_GE(first, 0);
  EXPECT_NE((int64_t)kLoopback, first);
}

// ---- Receiving --------------------------------------------------------------------

TEST(SocketRecv, TimeoutDataAndClosedPeer) {
  TcpPair p;
  ASSERT_GE(p.client, 0);
  char buf[16];
  auto t0 = std::chrono::steady_clock::now();
  // The two functions use opposite codes: socket_recv_timeout returns 0 when time runs out and -1
  // when the peer has closed, while socket_recv_wait returns -1 for the time-out and 0 for the
  // close.
  EXPECT_EQ(0, socket_recv_timeout(p.client, buf, sizeof(buf), 100));
  EXPECT_GE(ms_since(t0), 90);
  EXPECT_EQ(-1, socket_recv_wait(p.client, buf, sizeof(buf), 100));

  socket_send(p.server, "hello", 5);
  EXPECT_EQ(5, socket_recv_timeout(p.client, buf, sizeof(buf), 1000));
  socket_send(p.server, "again", 5);
  EXPECT_EQ(5, socket_recv_wait(p.client, buf, sizeof(buf), 1000));
  socket_send(p.server, "blocking", 8);
  EXPECT_EQ(8, socket_recv_timeout(p.client, buf, sizeof(buf), 0));

  // socket_recv_all: what arrived when the time runs out.
  socket_send(p.server, "abc", 3);
  t0 = std::chrono::steady_clock::now();
  // Ten bytes are wanted and three come, so the call waits out its 200 ms and returns 3. A caller
  // has to compare the result with the length it asked for.
  EXPECT_EQ(3, socket_recv_all(p.client, buf, 10, 200));
  EXPECT_LT(ms_since(t0), 20000);  // ends at the time-out with what arrived, not never
  EXPECT_EQ(0, socket_recv_all(p.client, buf, 0, 200));

  close(p.server);
  // Keeps the destructor of the pair from closing the number again.
  p.server = -1;
  EXPECT_EQ(-1, socket_recv_timeout(p.client, buf, sizeof(buf), 1000));
  EXPECT_EQ(0, socket_recv_wait(p.client, buf, sizeof(buf), 1000));
  // With nothing received before the close the result is -1, so it differs from the 0 of an empty
  // request.
  EXPECT_EQ(-1, socket_recv_all(p.client, buf, 4, 1000));
}

TEST(SocketRecv, ReceiveAllCollectsPieces) {
  TcpPair p;
  ASSERT_GE(p.client, 0);
  // Sends each piece after the previous one was taken, so the receiver has to add up 2 + 2 + 2
  // bytes over several receives.
  std::thread writer([&] {
    for (const char* piece : {"ab", "cd", "ef"}) {
      socket_send(p.server, piece, 2);
      wait_for([&] { return socket_bytes_readable(p.client) == 0; });  // taken before the next comes
    }
  });
  // One byte more than is received stays zero and ends the text for the string comparison.
  char buf[7] = {0};
  EXPECT_EQ(6, socket_recv_all(p.client, buf, 6, 3000));
  EXPECT_STREQ("abcdef", buf);
  writer.join();
}

// ---- UDP and Unix-domain sockets ------------------------------------------------------

TEST(SocketUdp, DatagramRoundTrip) {
  int receiver = udp_socket_bound(kLoopback, 0);
  ASSERT_GE(receiver, 0);
  uint16_t port = socket_local_port(receiver, nullptr);
  struct sockaddr_in dest;
  // Opening also fills in the destination, with port and address in network byte order, ready to
  // be passed to sendto.
  int sender = udp_socket_open(kLoopback, port, 0, &dest);
  ASSERT_GE(sender, 0);
  EXPECT_EQ(AF_INET, dest.sin_family);
  EXPECT_EQ(htons(port), dest.sin_port);
  EXPECT_EQ(kLoopback, dest.sin_addr.s_addr);
  ASSERT_EQ(4, sendto(sender, "ping", 4, 0, reinterpret_cast<struct sockaddr*>(&dest), sizeof(dest)));
  char buf[8];
  struct sockaddr_in from;
  EXPECT_EQ(4, udp_recvfrom_timeout(receiver, buf, sizeof(buf), 1000, &from));
  // The sender's own port arrives with the datagram. from.sin_port is in network order and
  // socket_local_port gives host order, hence the ntohs.
  EXPECT_EQ(socket_local_port(sender, nullptr), ntohs(from.sin_port));
  EXPECT_EQ(0, udp_recvfrom_timeout(receiver, buf, sizeof(buf), 50, &from));
  close(sender);
  close(receiver);
  // A local port of -1 leaves the socket unbound, so its local port reads 0. Nothing is sent to
  // the port given here.
  int unbound = udp_socket_open(kLoopback, 9, -1, nullptr);
  ASSERT_GE(unbound, 0);
  EXPECT_EQ(0, socket_local_port(unbound, nullptr));
  close(unbound);
}

TEST(SocketUnix, PathPairAndErrors) {
  // A writable array, since mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/kestro-sock-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  std::string path = std::string(dir) + "/wake.sock";
  int before = count_fds();
  int server = -1, client = -1;
  // The client is already connected when this returns, although the server end has not accepted it
  // yet; the accept below picks it up from the queue.
  ASSERT_EQ(0, create_unix_socketpair_descrete(path.c_str(), &server, &client));
  int accepted = unix_accept(server);
  ASSERT_GE(accepted, 0);
  EXPECT_EQ(1, socket_send(client, "z", 1));
  char ch = 0;
  EXPECT_EQ(1, socket_recv_timeout(accepted, &ch, 1, 1000));
  EXPECT_EQ('z', ch);
  for (int fd : {server, client, accepted}) close(fd);
  EXPECT_EQ(before, count_fds());

  // Start values that differ from -1 show that the failing call itself set both descriptors to -1,
  // so a caller does not close a stale number.
  int s = -5, c = -5;
  EXPECT_EQ(-1, create_unix_socketpair_descrete("", &s, &c));
  EXPECT_EQ(-1, s);
  EXPECT_EQ(-1, c);
  unlink(path.c_str());
  EXPECT_EQ(-2, create_unix_socket(path.c_str(), 0));  // nobody listens
  // Longer than the 108 bytes Linux has for a Unix socket path. It must be refused, since a
  // shortened path would name another file.
  std::string long_path = std::string(dir) + "/" + std::string(200, 'p');
  EXPECT_LT(create_unix_socket(long_path.c_str(), 1), 0);
  EXPECT_EQ(before, count_fds());
  // Works only on an empty directory: the socket file was unlinked above, and the refused path
  // created none.
  rmdir(dir);
}
