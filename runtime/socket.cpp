// Sockets and addresses over BSD sockets. See socket.h for the conventions.
#include "runtime/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>

#include "runtime/log.h"
#include "runtime/platform.h"
#include "runtime/thread.h"

#if defined(KESTRO_MACOS)
#include "runtime/macos.h"
#endif

#if !defined(_WIN32) && !defined(KESTRO_MACOS)
#include <ifaddrs.h>
#endif

#if defined(__linux__) && !defined(KESTRO_MACOS)
#include <sys/eventfd.h>
// Selects the wake channel built on one eventfd counter; without it the channel is a Unix socket
// pair.
#define KESTRO_EVENTFD 1
#endif

#ifndef MSG_NOSIGNAL
// Where the platform has no such flag, zero lets the send calls below compile and changes nothing
// in them.
#define MSG_NOSIGNAL 0
#endif

namespace {

std::atomic<int> g_socket_initialised{0};

// socket_close() that leaves errno as the failure that led to it.
void close_keep_errno(int fd) {
  int saved = errno;
  socket_close(fd);
  errno = saved;
}

// The address is expected in network order and stored as it is, while the port comes in host order
// and is converted here.
void fill_ipv4(struct sockaddr_in* sa, uint32_t ipv4, uint16_t port) {
  memset(sa, 0, sizeof(*sa));
  sa->sin_family = AF_INET;
  sa->sin_port = htons(port);
  sa->sin_addr.s_addr = ipv4;
}

// Milliseconds a poll() may wait: negative means without limit.
int poll_once(struct pollfd* fds, nfds_t n, int timeout_ms) { return poll(fds, n, timeout_ms < 0 ? -1 : timeout_ms); }

// getaddrinfo for stream sockets of the family; the list (freeaddrinfo) or
// none when the name does not resolve.
struct addrinfo* resolve_stream(const char* name, int family) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = family;
  // Without a socket type, getaddrinfo may list the same address once per type, and
  // connect_listed() would then try it several times.
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* list = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &list) != 0) return nullptr;
  return list;
}

// Turns a connect failure into the negative results of the socket openers. Only connect_address()
// asks for the separate code for ECONNABORTED; the IPv4 openers pass 0 and report it as -1.
int connect_error_code(int err, int with_aborted) {
  if (err == ECONNREFUSED) return -2;
  if (err == ENETUNREACH) return -3;
  if (with_aborted && err == ECONNABORTED) return -4;
  return -1;
}

// Steps shared by every connect: optional non-blocking mode and SYN
// count, the connect, the wait for its completion (bounded by timeout_ms
// when above 0, given up once stopped(arg) answers) and the return to
// blocking mode. 0 connected, else -1 with errno set to the cause.
int connect_bounded(int fd, const struct sockaddr* addr, socklen_t len, int timeout_ms, int syn_count,
                    SocketStopped stopped = nullptr, void* arg = nullptr) {
  int nonblocking = 0;
  // Asked before anything is sent, so a caller that is already stopped starts no connection.
  if (stopped && stopped(arg)) {
    errno = ECANCELED;
    return -1;
  }
  // A blocking connect could be neither bounded nor given up, so either wish needs non-blocking
  // mode. If the switch fails, the connect runs blocking, and the mode is not touched again at the
  // end.
  if ((timeout_ms > 0 || stopped) && socket_set_nonblocking(fd, 1) == 0) nonblocking = 1;
  if (timeout_ms > 0) {
    // An explicit count wins. Otherwise the count follows the timeout: 30000 ms gives 6, 60000 ms
    // gives 7, 100000 ms gives 8, and 20000 ms or less keeps the system's own setting.
    if (syn_count <= 0) {
      if (timeout_ms > 90000) {
        syn_count = 8;
      } else if (timeout_ms > 45000) {
        syn_count = 7;
      } else if (timeout_ms > 20000) {
        syn_count = 6;
      }
    }
  }
  if (syn_count > 0) socket_syn_count(fd, syn_count);

  // An interrupted connect goes on in the background (repeating it would
  // only report EALREADY), so it is waited for like one in progress.
  int rc = connect(fd, addr, len);
  if (rc < 0 && ((nonblocking && errno == EINPROGRESS) || errno == EINTR)) {
    // The time limit applies only if non-blocking mode was really set. An interrupted connect on a
    // blocking socket is waited for without limit, though a stop hook can still end it.
    int ready = socket_wait_unless(fd, 0, nonblocking && timeout_ms > 0 ? timeout_ms : -1, stopped, arg);
    if (ready <= 0) {
      // A wait that runs out sets no errno itself, so the cause is supplied here for the callers,
      // which read it.
      if (ready == 0) errno = ETIMEDOUT;
      rc = -1;
    } else {
      // Writable only says that the attempt has ended. Whether it succeeded is held in SO_ERROR,
      // so a refused connection also comes through here.
      int err = 0;
      socklen_t err_len = sizeof(err);
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) < 0) {
        rc = -1;
      } else if (err != 0) {
        errno = err;
        rc = -1;
      } else {
        rc = 0;
      }
    }
  }
  if (nonblocking) {
    // Callers derive their result from errno, so switching back to blocking mode must not
    // overwrite it.
    int saved = errno;
    socket_set_nonblocking(fd, 0);
    errno = saved;
  }
  return rc;
}

}  // namespace

// ---- Address texts and keys ----------------------------------------------

const char* ipv4_to_text(uint32_t ipv4) {
  // Each thread has one buffer: the text lasts until the same thread calls again, and two calls in
  // one expression would show the same text twice.
  static thread_local char text[IPV4_TEXT_SIZE];
  if (ipv4_to_text_r(ipv4, text) != 0) text[0] = 0;
  return text;
}

int ipv4_to_text_r(uint32_t ipv4, char* out) {
  struct in_addr a;
  a.s_addr = ipv4;
  if (!out) return -1;
  if (!inet_ntop(AF_INET, &a, out, IPV4_TEXT_SIZE)) {
    out[0] = 0;
    return -1;
  }
  return 0;
}

// Returns 0 for an address in one of the ranges and -1 for any other, so the result must not be
// used as a plain truth value. The argument is in network order.
int ipv4_is_private(uint32_t ipv4) {
  static const uint32_t ranges[][2] = {
      {0x0A000000u, 0x0AFFFFFFu},  // 10.0.0.0/8
      {0xAC100000u, 0xAC1FFFFFu},  // 172.16.0.0/12
      {0xC0A80000u, 0xC0A8FFFFu},  // 192.168.0.0/16
      {0xA9FE0000u, 0xA9FEFFFFu},  // 169.254.0.0/16
      {0x7F000001u, 0x7FFFFFFFu},  // 127.0.0.1 up
  };
  uint32_t h = ntohl(ipv4);
  for (const auto& r : ranges) {
    if (h >= r[0] && h <= r[1]) return 0;
  }
  return -1;
}

// Returns 0 for a plausible host address and -1 otherwise. It judges the four octets alone,
// without a netmask: 255 is refused in every place, zero only in the first and the last.
int ipv4_is_host(uint32_t ipv4) {
  uint32_t h = ntohl(ipv4);
  unsigned a = h >> 24, b = (h >> 16) & 0xFF, c = (h >> 8) & 0xFF, d = h & 0xFF;
  if (a == 0 || a == 255 || b == 255 || c == 255 || d == 0 || d == 255) return -1;
  return 0;
}

// Returns 1 for IPv4, 2 for IPv6 and 0 for anything else. The scan admits dots or colons but never
// both, so an IPv6 text with a dotted IPv4 tail gives 0, as does one with a zone suffix.
int ip_text_family(const char* text) {
  if (!text) return 0;
  int dot = 0, colon = 0, hex_letter = 0;
  for (const char* p = text; *p; p++) {
    char ch = *p;
    if (ch >= '0' && ch <= '9') continue;
    if ((ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F')) {
      if (dot) return 0;
      hex_letter = 1;
    } else if (ch == '.') {
      if (colon || hex_letter) return 0;
      dot = 1;
    } else if (ch == ':') {
      if (dot) return 0;
      colon = 1;
    } else {
      return 0;
    }
  }
  // Plain digits or hex letters such as "1234" or "abc" have no separator, so they count as names
  // and not as addresses.
  if (!dot && !colon) return 0;
  unsigned char buf[sizeof(struct in6_addr)];
  if (dot) return inet_pton(AF_INET, text, buf) == 1 ? 1 : 0;
  return inet_pton(AF_INET6, text, buf) == 1 ? 2 : 0;
}

void sockaddr_to_text(const struct sockaddr* addr, char* out, size_t out_size) {
  if (!out || out_size == 0) return;
  out[0] = 0;
  if (!addr) return;
  const char* r = nullptr;
  if (addr->sa_family == AF_INET) {
    r = inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in*>(addr)->sin_addr, out, (socklen_t)out_size);
  } else if (addr->sa_family == AF_INET6) {
    r = inet_ntop(AF_INET6, &reinterpret_cast<const struct sockaddr_in6*>(addr)->sin6_addr, out, (socklen_t)out_size);
  }
  // inet_ntop also fails when the buffer is too small for the text; the caller then gets an empty
  // string.
  if (!r) out[0] = 0;
}

// An IPv4 key is the 32-bit address in network order. An IPv6 key is the last 8 of the 16 address
// bytes, so addresses that differ only in their first half share a key. 0 also stands for no
// address.
uint64_t addrinfo_address_key(const struct addrinfo* ai) {
  if (!ai || !ai->ai_addr) return 0;
  if (ai->ai_family == AF_INET) {
    return reinterpret_cast<const struct sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
  }
  if (ai->ai_family == AF_INET6) {
    uint64_t key;
    memcpy(&key, reinterpret_cast<const struct sockaddr_in6*>(ai->ai_addr)->sin6_addr.s6_addr + 8, 8);
    return key;
  }
  return 0;
}

uint64_t mac_from_text(const char* text) {
  if (!text || !*text) return 0;
  unsigned char b[6];
  if (sscanf(text, "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) return 0;
  uint64_t v = 0;
  // The first byte ends up highest: the bytes 1 to 6 give 0x010203040506. Since sscanf stops after
  // the sixth number, text behind it is ignored. An all-zero text gives 0, the same as a malformed
  // one.
  for (unsigned char x : b) v = (v << 8) | x;
  return v;
}

// ---- Resolution, local and peer addresses --------------------------------

int resolve_ipv4_all(const char* name, uint32_t* out, int n) {
  if (!name || !*name || !out || n <= 0) return -1;
  struct in_addr a;
  // A numeric address is answered directly and needs no resolver.
  if (inet_pton(AF_INET, name, &a) == 1) {
    out[0] = a.s_addr;
    return 1;
  }
  struct addrinfo* list = resolve_stream(name, AF_INET);
  if (!list) return -1;
  int count = 0;
  for (struct addrinfo* ai = list; ai && count < n; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || !ai->ai_addr) continue;
    uint32_t v = reinterpret_cast<struct sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
    // Neither value can be handed out as an address, as IPV4_NONE is the failure result of
    // resolve_ipv4(). The list ends here, and addresses found before it are kept.
    if (v == 0 || v == IPV4_NONE) break;
    out[count++] = v;
  }
  freeaddrinfo(list);
  return count > 0 ? count : -1;
}

uint32_t resolve_ipv4(const char* name) {
  uint32_t v;
  return resolve_ipv4_all(name, &v, 1) == 1 ? v : IPV4_NONE;
}

// Port and address are both given in host order. A port of 0 means that the query failed or that
// the socket is not bound yet.
uint16_t socket_local_port(int fd, uint32_t* ipv4_host_order) {
  struct sockaddr_in sa;
  socklen_t len = sizeof(sa);
  memset(&sa, 0, sizeof(sa));
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&sa), &len) != 0) return 0;
  if (ipv4_host_order) *ipv4_host_order = ntohl(sa.sin_addr.s_addr);
  return ntohs(sa.sin_port);
}

// The address is handed out in network order but the port in host order. socket_peer_ipv4()
// converts the address as well, so results of the two must not be mixed.
int socket_peer(int fd, uint32_t* ipv4, uint16_t* port) {
  struct sockaddr_in sa;
  socklen_t len = sizeof(sa);
  memset(&sa, 0, sizeof(sa));
  if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&sa), &len) != 0) return -1;
  if (ipv4) *ipv4 = sa.sin_addr.s_addr;
  if (port) *port = ntohs(sa.sin_port);
  return 0;
}

uint32_t socket_peer_ipv4(int fd) {
  uint32_t ipv4 = 0;
  if (socket_peer(fd, &ipv4, nullptr) != 0) return 0;
  return ntohl(ipv4);
}

// ---- TCP sockets ---------------------------------------------------------

namespace {

// Writes the port into ai's socket address.
void set_port(struct addrinfo* ai, uint16_t port) {
  if (ai->ai_family == AF_INET) {
    reinterpret_cast<struct sockaddr_in*>(ai->ai_addr)->sin_port = htons(port);
  } else if (ai->ai_family == AF_INET6) {
    reinterpret_cast<struct sockaddr_in6*>(ai->ai_addr)->sin6_port = htons(port);
  }
}

}  // namespace

namespace {

// create_tcp_socket with a stop hook (none: not stoppable).
int connect_address(struct addrinfo* ai, uint16_t port, int bind_flag, int timeout_ms, int syn_count,
                    SocketStopped stopped, void* arg) {
  // The result is a connected descriptor, or a negative code with errno telling the cause.
  if (!ai || !ai->ai_addr) return -1;
  int fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
  if (fd < 0) return -1;
  set_port(ai, port);
  if (bind_flag) {
    LOG_C("create_tcp_socket", "Bind to be implemented for ipv6 version\n");
    socket_close(fd);
    return -1;
  }
  // The code is computed before the close, and errno is kept across it, because connect_listed()
  // looks at errno for ECANCELED.
  if (connect_bounded(fd, ai->ai_addr, ai->ai_addrlen, timeout_ms, syn_count, stopped, arg) != 0) {
    int code = connect_error_code(errno, 1);
    close_keep_errno(fd);
    return code;
  }
  return fd;
}

}  // namespace

int create_tcp_socket(struct addrinfo* ai, uint16_t port, int bind_flag, int timeout_ms, int syn_count) {
  return connect_address(ai, port, bind_flag, timeout_ms, syn_count, nullptr, nullptr);
}

int create_tcp_socket_unless(struct addrinfo* ai, uint16_t port, int timeout_ms, SocketStopped stopped, void* arg) {
  return connect_address(ai, port, 0, timeout_ms, 0, stopped, arg);
}

namespace {

// The time an attempt may take: timeout_ms, cut to what is left before the
// deadline (now_us; 0: none). 0 when nothing is left.
int attempt_limit(int timeout_ms, uint64_t deadline_us) {
  // Without a deadline the result is timeout_ms itself, so a 0 from here then means no limit.
  // connect_listed() tells the two meanings of 0 apart by checking the deadline too.
  if (!deadline_us) return timeout_ms;
  const uint64_t now = now_us();
  if (now >= deadline_us) return 0;
  // Rounds up, so that any time left gives at least 1 ms: 1500 us become 2 ms. Rounding down could
  // give 0, which connect_bounded() takes as no limit.
  const uint64_t left_ms = (deadline_us - now + 999) / 1000;
  // A timeout_ms of 0 or less sets no limit of its own, so such an attempt may use all the time
  // left.
  if (timeout_ms > 0 && (uint64_t)timeout_ms <= left_ms) return timeout_ms;
  return left_ms > INT32_MAX ? INT32_MAX : (int)left_ms;
}

// Tries the resolved addresses in the order of the list until one connects. After failures, the
// result and errno are those of the last attempt.
int connect_listed(const char* host, uint16_t port, int bind_flag, int timeout_ms, uint64_t deadline_us,
                   AddressFilter allowed, SocketStopped stopped = nullptr, void* arg = nullptr) {
  if (!host || !*host) return -1;
  struct addrinfo* list = resolve_stream(host, AF_UNSPEC);
  if (!list) return -1;
  int result = -1;
  // This errno stays in place when the filter turns down every address, so the caller can tell
  // that from a failed connection.
  errno = EACCES;
  for (struct addrinfo* ai = list; ai; ai = ai->ai_next) {
    // The port is set before the filter runs, so the filter sees exactly the address and port that
    // would be connected to.
    set_port(ai, port);
    if (allowed && !allowed(ai->ai_addr)) continue;
    const int limit = attempt_limit(timeout_ms, deadline_us);
    if (limit == 0 && deadline_us) {
      result = -1;
      errno = ETIMEDOUT;
      break;
    }
    result = connect_address(ai, port, bind_flag, limit, 0, stopped, arg);
    // A stop request ends the whole list. Any other failure moves on to the next address.
    if (result >= 0 || errno == ECANCELED) break;
  }
  // Freeing the list may change errno, which the caller still needs.
  int saved = errno;
  freeaddrinfo(list);
  errno = saved;
  return result;
}

// IPv4 ranges (host order, first and last) that no public service has.
const uint32_t kNonPublicIpv4[][2] = {
    {0x00000000u, 0x00FFFFFFu},  // 0.0.0.0/8, this network
    {0x0A000000u, 0x0AFFFFFFu},  // 10.0.0.0/8
    {0x64400000u, 0x647FFFFFu},  // 100.64.0.0/10, shared
    {0x7F000000u, 0x7FFFFFFFu},  // 127.0.0.0/8, loopback
    {0xA9FE0000u, 0xA9FEFFFFu},  // 169.254.0.0/16, link-local
    {0xAC100000u, 0xAC1FFFFFu},  // 172.16.0.0/12
    {0xC0A80000u, 0xC0A8FFFFu},  // 192.168.0.0/16
    {0xE0000000u, 0xFFFFFFFFu},  // multicast, reserved, broadcast
};

// Takes host order and answers 1 or 0, unlike ipv4_is_private(), which takes network order and
// answers 0 or -1.
int ipv4_is_public(uint32_t host_order) {
  for (const auto& r : kNonPublicIpv4) {
    if (host_order >= r[0] && host_order <= r[1]) return 0;
  }
  return 1;
}

int ipv6_is_public(const struct in6_addr* a) {
  const uint8_t* b = a->s6_addr;
  // An IPv4 address written in mapped IPv6 form is judged by the IPv4 ranges. Otherwise a private
  // address would count as public merely because of its spelling.
  if (IN6_IS_ADDR_V4MAPPED(a))
    return ipv4_is_public((uint32_t)b[12] << 24 | (uint32_t)b[13] << 16 | (uint32_t)b[14] << 8 | b[15]);
  if (IN6_IS_ADDR_UNSPECIFIED(a) || IN6_IS_ADDR_LOOPBACK(a) || IN6_IS_ADDR_MULTICAST(a)) return 0;
  if ((b[0] & 0xFE) == 0xFC) return 0;                  // fc00::/7, unique-local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return 0;  // fe80::/10, link-local
  return 1;
}

}  // namespace

namespace {

// The address's 16 bytes as IPv6 (an IPv4 one mapped: ::ffff:a.b.c.d);
// false for any other family.
bool host_bytes(const struct sockaddr* addr, uint8_t out[16]) {
  if (addr->sa_family == AF_INET6) {
    memcpy(out, reinterpret_cast<const struct sockaddr_in6*>(addr)->sin6_addr.s6_addr, 16);
    return true;
  }
  if (addr->sa_family != AF_INET) return false;
  memset(out, 0, 10);
  out[10] = out[11] = 0xFF;
  memcpy(out + 12, &reinterpret_cast<const struct sockaddr_in*>(addr)->sin_addr.s_addr, 4);
  return true;
}

bool ranges_public(const struct sockaddr* addr) {
  if (addr->sa_family == AF_INET) {
    return ipv4_is_public(ntohl(reinterpret_cast<const struct sockaddr_in*>(addr)->sin_addr.s_addr));
  }
  if (addr->sa_family == AF_INET6)
    return ipv6_is_public(&reinterpret_cast<const struct sockaddr_in6*>(addr)->sin6_addr);
  return false;
}

}  // namespace

// Compares addresses only: port and IPv6 scope are ignored, and an IPv4 address equals its mapped
// IPv6 form. An address of any other family equals nothing, not even itself.
int sockaddr_same_host(const struct sockaddr* a, const struct sockaddr* b) {
  uint8_t x[16], y[16];
  if (!a || !b || !host_bytes(a, x) || !host_bytes(b, y)) return 0;
  return memcmp(x, y, 16) == 0;
}

#if !defined(_WIN32)  // the Windows layer reads its adapters
// Has three results: 1 for an address of this machine, 0 for a foreign one and -1 when the
// interfaces cannot be read. A caller must compare with 0 to be sure that the address is foreign.
int sockaddr_is_own(const struct sockaddr* addr) {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    LOG_E("sockaddr_is_own: getifaddrs failed: %s (errno %d)\n", strerror(errno), errno);
    return -1;
  }
  int own = 0;
  // An interface may have no address at all, so ifa_addr is tested first. The walk ends at the
  // first match.
  for (struct ifaddrs* a = list; a && !own; a = a->ifa_next) own = a->ifa_addr && sockaddr_same_host(a->ifa_addr, addr);
  if (list) freeifaddrs(list);
  return own;
}
#endif

int sockaddr_is_public(const struct sockaddr* addr) {
  // The range check needs no system call and goes first, so the interfaces are read only for
  // addresses that pass it.
  if (!addr || !ranges_public(addr)) return 0;
  // A service of the machine itself, reached through one of its own
  // interfaces' addresses, is no public one; nor is any address when the
  // interfaces cannot be read.
  return sockaddr_is_own(addr) == 0;
}

// There is no common deadline, so each address gets the full timeout: with 5000 ms and three
// addresses that do not answer, the call can take 15 seconds plus the name lookup.
int tcp_connect_name(const char* host, uint16_t port, int bind_flag, int timeout_ms) {
  return connect_listed(host, port, bind_flag, timeout_ms, 0, nullptr);
}

int tcp_connect_name_filtered(const char* host, uint16_t port, int timeout_ms, AddressFilter allowed) {
  return connect_listed(host, port, 0, timeout_ms, 0, allowed);
}

int tcp_connect_name_within(const char* host, uint16_t port, int timeout_ms, int64_t total_ms, AddressFilter allowed,
                            SocketStopped stopped, void* arg) {
  if (total_ms <= 0) {
    errno = ETIMEDOUT;
    return -1;
  }
  // The deadline is fixed before the name is resolved, so a slow lookup uses up part of the total,
  // although the lookup itself is not cut short. A total of INT32_MAX or more counts as no
  // deadline.
  const uint64_t deadline = total_ms >= INT32_MAX ? 0 : now_us() + (uint64_t)total_ms * 1000;
  return connect_listed(host, port, 0, timeout_ms, deadline, allowed, stopped, arg);
}

int tcp_socket_open(uint32_t ipv4, uint16_t port, int listen_flag, int timeout_ms, int syn_count) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (listen_flag) {
    // Address reuse is switched on for listeners, so a restarted server can bind while old
    // connections on the port are still in TIME_WAIT.
    if (socket_bind_ipv4(fd, ipv4, port, 1) != 0 || listen(fd, SOCKET_LISTEN_BACKLOG) != 0) {
      close_keep_errno(fd);
      return -1;
    }
    return fd;
  }
  struct sockaddr_in sa;
  fill_ipv4(&sa, ipv4, port);
  if (connect_bounded(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa), timeout_ms, syn_count) != 0) {
    int code = connect_error_code(errno, 0);
    close_keep_errno(fd);
    return code;
  }
  return fd;
}

int tcp_socket_ipv4_unless(uint32_t ipv4, uint16_t port, int timeout_ms, SocketStopped stopped, void* arg) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  struct sockaddr_in sa;
  fill_ipv4(&sa, ipv4, port);
  if (connect_bounded(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa), timeout_ms, 0, stopped, arg) != 0) {
    // A stopped attempt gives -1. As other failures give -1 too, the caller recognises it by
    // errno, which survives the close as ECANCELED.
    int code = errno == ECANCELED ? -1 : connect_error_code(errno, 0);
    close_keep_errno(fd);
    return code;
  }
  return fd;
}

int tcp_socket_ipv4(uint32_t ipv4, uint16_t port, int listen_flag, int timeout_ms) {
  return tcp_socket_open(ipv4, port, listen_flag, timeout_ms, 0);
}

int tcp_socket_ipv4_plain(uint32_t ipv4, uint16_t port, int listen_flag) {
  return tcp_socket_open(ipv4, port, listen_flag, 0, 0);
}

int tcp_socket_host(const char* name, uint16_t port, int listen_flag, int timeout_ms) {
  uint32_t ipv4;
  if (!name) {
    // No name means every local interface, which makes sense for a listener only; a connection
    // needs a target.
    if (!listen_flag) return -1;
    ipv4 = htonl(INADDR_ANY);
  } else {
    ipv4 = resolve_ipv4(name);
    if (ipv4 == IPV4_NONE) return -1;
  }
  return tcp_socket_ipv4(ipv4, port, listen_flag, timeout_ms);
}

int tcp_socket_host_plain(const char* name, uint16_t port, int listen_flag) {
  return tcp_socket_host(name, port, listen_flag, 0);
}

int socket_connect_ipv4(int fd, uint32_t ipv4, uint16_t port) {
  struct sockaddr_in sa;
  fill_ipv4(&sa, ipv4, port);
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa));
  } while (rc < 0 && errno == EINTR);
  return rc;
}

int socket_bind_ipv4(int fd, uint32_t ipv4, uint16_t port, int reuse) {
  // The option works only if it is set before bind. Its own failure is not reported; the result is
  // that of bind alone.
  if (reuse > 0) {
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  }
  struct sockaddr_in sa;
  fill_ipv4(&sa, ipv4, port);
  return bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa));
}

int socket_accept_ipv4(int listen_fd, struct sockaddr_in* addr) {
  struct sockaddr_in local;
  struct sockaddr_in* sa = addr ? addr : &local;
  socklen_t len = sizeof(*sa);
  memset(sa, 0, sizeof(*sa));
  return accept(listen_fd, reinterpret_cast<struct sockaddr*>(sa), &len);
}

// The peer address is handed out in network order and is written only when a connection was
// accepted.
int socket_accept(int listen_fd, uint32_t* peer_ipv4) {
  struct sockaddr_in sa;
  int fd = socket_accept_ipv4(listen_fd, &sa);
  if (fd < 0) return -1;
  if (peer_ipv4) *peer_ipv4 = sa.sin_addr.s_addr;
  return fd;
}

// ---- Modes and options ---------------------------------------------------

int fd_set_nonblock_flag(int fd, int on) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return -1;
  // Only the one flag changes and the others are kept. No second call is made when the descriptor
  // is already in the wanted mode.
  int next = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (next != flags && fcntl(fd, F_SETFL, next) < 0) return -1;
  return 0;
}

int socket_set_nonblocking(int fd, int on) {
  int v = on ? 1 : 0;
  return ioctl(fd, FIONBIO, &v) < 0 ? -1 : 0;
}

int socket_nonblocking(int fd) { return socket_set_nonblocking(fd, 1); }

int socket_bytes_readable(int fd) {
  int n = 0;
  if (ioctl(fd, FIONREAD, &n) < 0) return -1;
  return n;
}

// Bit i stands for the i-th descriptor, so bytes waiting on the first and third give 5. Negative
// descriptors are skipped, but a query that fails on any other makes the whole result -1.
int socket_readable_mask(int fd1, int fd2, int fd3) {
  const int fds[3] = {fd1, fd2, fd3};
  int mask = 0;
  for (int i = 0; i < 3; i++) {
    if (fds[i] < 0) continue;
    int n = socket_bytes_readable(fds[i]);
    if (n < 0) return -1;
    if (n > 0) mask |= 1 << i;
  }
  return mask;
}

int socket_low_delay(int fd) {
  int on = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) return -1;
  int tos = IPTOS_LOWDELAY;
  // A result of -2 means that only the type of service was refused; TCP_NODELAY is already in
  // force by then.
  if (setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof(tos)) != 0) return -2;
  return 0;
}

int socket_syn_count(int fd, int n) {
#ifdef TCP_SYNCNT
  return setsockopt(fd, IPPROTO_TCP, TCP_SYNCNT, &n, sizeof(n)) == 0 ? 0 : -1;
#else
  (void)fd;
  (void)n;
  // Systems without this option always report failure. connect_bounded() ignores the result and
  // goes on with the system's own retry count.
  return -1;
#endif
}

// A dead peer is noticed after about idle_s + count * interval_s seconds: 60, 10 and 5 give 60 + 5
// * 10 = 110.
int socket_keepalive(int fd, int idle_s, int interval_s, int count) {
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0) {
    LOG_E("setsockopt SO_KEEPALIVE failed (%s)\n", strerror(errno));
    return -1;
  }
#if defined(_WIN32)
  // Windows takes both times in one call and has no probe count.
  set_keepalive_values(fd, idle_s, interval_s);
  (void)count;
  return 0;
#else
#if defined(TCP_KEEPIDLE) && !defined(KESTRO_MACOS)
  const int idle_option = TCP_KEEPIDLE;
#else
  const int idle_option = TCP_KEEPALIVE;  // the idle time's name on macOS
#endif
  struct Option {
    int value;
    int name;
    const char* text;
  };
  const Option options[] = {
      {idle_s, idle_option, "TCP_KEEPIDLE"},
      {interval_s, TCP_KEEPINTVL, "TCP_KEEPINTVL"},
      {count, TCP_KEEPCNT, "TCP_KEEPCNT"},
  };
  for (const Option& o : options) {
    // Zero or a negative value leaves that setting at the system default.
    if (o.value <= 0) continue;
    if (setsockopt(fd, IPPROTO_TCP, o.name, &o.value, sizeof(o.value)) != 0) {
      // Logging may change errno, which both perror and the caller still need.
      int saved = errno;
      LOG_E("setsockopt %s failed\n", o.text);
      errno = saved;
      perror(o.text);
      return -1;
    }
  }
  return 0;
#endif
}

#if !defined(_WIN32)  // the Windows layer starts winsock
int socket_init(void) {
  g_socket_initialised.store(1, std::memory_order_relaxed);
  return 0;
}
#endif

#if defined(_WIN32)
int socket_close(int fd) { return closesocket(static_cast<SOCKET>(fd)) == 0 ? 0 : -1; }
#else
int socket_close(int fd) { return close(fd); }
#endif

// ---- Waits ---------------------------------------------------------------

int socket_wait(int fd, int readable, int timeout_ms) {
  if (fd < 0) return -1;
  if (readable) {
    // Bytes already waiting answer at once. A socket that cannot tell its
    // queue (a listening socket) is simply polled.
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) == 0 && n > 0) return 1;
  }
  struct pollfd p;
  p.fd = fd;
  p.events = readable ? POLLIN : POLLOUT;
  p.revents = 0;
  int rc = poll_once(&p, 1, timeout_ms);
  // poll counts an invalid descriptor as ready, so it is turned into an error here. Error and
  // hang-up events stay a positive result, and the recv or send that follows reports the cause.
  if (rc > 0 && (p.revents & POLLNVAL)) {
    errno = EBADF;
    return -1;
  }
  return rc;
}

int socket_wait_retry(int fd, int readable, int total_ms) {
  uint64_t start = now_us();
  int wait_ms = total_ms;
  for (;;) {
    int rc = socket_wait(fd, readable, wait_ms);
    if (rc >= 0 || errno != EINTR) return rc;
    // Without a limit there is no rest to compute, so the same wait simply starts again.
    if (total_ms < 0) continue;
    // After a signal only the rest is waited for: 1000 ms interrupted after 300 ms go on with 700
    // ms. Repeating the full wait would let frequent signals stretch it without end.
    uint64_t left = ms_left(now_us(), start, (uint64_t)total_ms);
    if (left == 0) return 0;
    wait_ms = (int)left;
  }
}

int socket_wait_unless(int fd, int readable, int timeout_ms, SocketStopped stopped, void* arg) {
  // With no hook there is nothing to ask between slices, so one long wait does the work.
  if (!stopped) return socket_wait_retry(fd, readable, timeout_ms);
  const uint64_t start = now_us();
  for (;;) {
    // The hook is asked before each slice, so a stop takes effect after at most about
    // SOCKET_STOP_SLICE_MS, even when the wait itself has no limit.
    if (stopped(arg)) {
      errno = ECANCELED;
      return -1;
    }
    int slice = SOCKET_STOP_SLICE_MS;
    if (timeout_ms >= 0) {
      const uint64_t left = ms_left(now_us(), start, (uint64_t)timeout_ms);
      if (left == 0) return 0;
      // The last slice is shortened so that the total does not overrun timeout_ms.
      if (left < (uint64_t)slice) slice = (int)left;
    }
    int ready = socket_wait_retry(fd, readable, slice);
    // Only a slice that ran out leads to another turn; readiness and errors end the wait at once.
    if (ready != 0) return ready;
  }
}

int socket_wait_readable(int fd, int timeout_ms) { return socket_wait(fd, 1, timeout_ms); }

int socket_wait_readable_us(int fd, uint64_t timeout_us) {
  // poll() counts milliseconds: a partial millisecond is waited in full so
  // that a short wait is never turned into a mere check.
  uint64_t ms = (timeout_us + 999) / 1000;
  // A larger value would not fit the int and could turn negative, which poll_once() takes as a
  // wait without limit.
  if (ms > 0x7FFFFFFF) ms = 0x7FFFFFFF;
  return socket_wait(fd, 1, (int)ms);
}

int socket_wait_readable_retry(int fd, int total_ms) { return socket_wait_retry(fd, 1, total_ms); }

int socket_wait3(int fd1, int fd2, int fd3, int timeout_ms) {
  struct pollfd p[3];
  int slot_of[3] = {-1, -1, -1};
  const int fds[3] = {fd1, fd2, fd3};
  nfds_t n = 0;
  for (int i = 0; i < 3; i++) {
    // The first descriptor goes into the set even when negative. poll ignores negative entries, so
    // the call then just waits out the timeout unless another descriptor answers.
    if (i > 0 && fds[i] < 0) continue;
    p[n].fd = fds[i];
    p[n].events = POLLIN | POLLPRI;
    p[n].revents = 0;
    // Skipped descriptors close up the poll array, so the slot is remembered to bring each result
    // back to the bit of its own argument.
    slot_of[i] = (int)n++;
  }
  int rc = poll_once(p, n, timeout_ms);
  if (rc <= 0) return rc;
  int result = 0;
  for (int i = 0; i < 3; i++) {
    if (slot_of[i] < 0) continue;
    short ev = p[slot_of[i]].revents;
    // A hang-up reads as the end of the stream, so it counts as readable.
    if (ev & (POLLIN | POLLHUP)) result |= WAIT3_READ_FIRST << i;
    // One descriptor can set both its bits, for example when its last bytes arrive together with
    // an error.
    if (ev & (POLLERR | POLLNVAL | POLLPRI)) result |= WAIT3_ERROR_FIRST << i;
  }
  return result;
}

// Uses the fact that a stream at its end is readable yet has no bytes queued. While unread bytes
// remain the answer is 0, even if the peer has already closed.
int socket_closed_now(int fd) {
  if (fd < 0) return 0;
  struct pollfd p;
  p.fd = fd;
  p.events = POLLIN;
  p.revents = 0;
  if (poll(&p, 1, 0) != 1 || !(p.revents & (POLLIN | POLLHUP))) return 0;
  return socket_bytes_readable(fd) == 0 ? 1 : 0;
}

int socket_peer_closed(int fd) {
  char c;
  ssize_t r;
  do {
    // Peeking leaves the byte for the next real read, and MSG_DONTWAIT keeps the check from
    // blocking. Only an orderly end of the stream gives 0 here, so a connection that failed with
    // an error is not reported as closed.
    r = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (r < 0 && errno == EINTR);
  return r == 0 ? 1 : 0;
}

// ---- Receiving and sending -----------------------------------------------

int socket_recv_timeout(int fd, void* buf, size_t n, int timeout_ms) {
  // The results differ from those of recv: 0 means nothing arrived yet, and -1 stands for an error
  // as well as for the end of the stream. With a timeout of 0 or less there is no wait before
  // recv, which then blocks on a blocking socket.
  if (timeout_ms > 0) {
    int w = socket_wait_readable(fd, timeout_ms);
    if (w < 0) return errno == EINTR ? 0 : w;
    if (w == 0) return 0;
  }
  // recv with no room would return 0, which is read as a closed connection below.
  if (n == 0) return 0;
  ssize_t r = recv(fd, buf, n, 0);
  if (r > 0) return (int)r;
  if (r == 0) return -1;
  if (errno == EINTR) return 0;
  // A socket that was reported readable can still have nothing to give. After a wait this counts
  // as a timeout and not as a failure.
  if (timeout_ms > 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  return -1;
}

// In contrast to socket_recv_timeout(), a 0 from here is the end of the stream, and a wait that
// runs out gives -1.
int socket_recv_wait(int fd, void* buf, size_t n, int timeout_ms) {
  uint64_t start = now_us();
  for (;;) {
    if (timeout_ms > 0) {
      uint64_t left = ms_left(now_us(), start, (uint64_t)timeout_ms);
      if (left == 0) return -1;
      errno = 0;
      int w = socket_wait_readable(fd, (int)left);
      if (w != 1) {
        if (w < 0 && errno == EINTR) continue;
        if (w == 0) errno = ETIMEDOUT;
        return -1;
      }
    }
    ssize_t r = recv(fd, buf, n, 0);
    if (r >= 0) return (int)r;
    // These three causes lead to another turn, and a limited wait then continues with only the
    // time left since the start.
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
  }
}

int udp_recvfrom_timeout(int fd, void* buf, size_t n, int timeout_ms, struct sockaddr_in* from) {
  if (timeout_ms > 0) {
    int w = socket_wait_readable(fd, timeout_ms);
    if (w < 0) return errno == EINTR ? 0 : w;
    if (w == 0) return 0;
  }
  struct sockaddr_in local;
  // The sender's address goes into a local when the caller does not want it.
  struct sockaddr_in* sa = from ? from : &local;
  socklen_t len = sizeof(*sa);
  ssize_t r = recvfrom(fd, buf, n, 0, reinterpret_cast<struct sockaddr*>(sa), &len);
  if (r > 0) return (int)r;
  if (r == 0) return -1;
  if (timeout_ms > 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  return -1;
}

// Returns fewer than n bytes when time runs out, so the caller must compare the result with n. An
// error or a closed connection gives -1, and the number of bytes already stored is lost.
int socket_recv_all(int fd, void* buf, size_t n, int total_timeout_ms) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  size_t got = 0;
  uint64_t start = now_us();
  int wait_ms = total_timeout_ms;
  while (got < n) {
    int r = socket_recv_timeout(fd, p + got, n - got, wait_ms);
    if (r < 0) return -1;
    if (r == 0) break;
    got += (size_t)r;
    if (total_timeout_ms > 0) {
      // All reads share one budget: if 60 of 100 bytes arrive after 400 of 1000 ms, the other 40
      // have 600 ms left, and if they never come the result is 60.
      uint64_t left = ms_left(now_us(), start, (uint64_t)total_timeout_ms);
      if (left == 0) break;
      wait_ms = (int)left;
    }
  }
  return (int)got;
}

int socket_send(int fd, const void* buf, size_t n) {
  ssize_t r;
  do {
    // MSG_NOSIGNAL makes a closed peer show up as EPIPE instead of a SIGPIPE that could end the
    // process. The result can be smaller than n, so the caller has to send the rest.
    r = send(fd, buf, n, MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  return (int)r;
}

int socket_send_unless(int fd, const void* buf, size_t n, SocketStopped stopped, void* arg) {
  for (;;) {
    // MSG_DONTWAIT keeps even a blocking socket from waiting inside send, where the stop hook
    // could not be asked. As soon as some bytes are accepted their number is returned, which can
    // be less than n.
    ssize_t r = send(fd, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r >= 0) return (int)r;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    // The wait for room has no time limit; it ends when the socket is ready, fails or is stopped.
    if (socket_wait_unless(fd, 0, -1, stopped, arg) < 0) return -1;
  }
}

// ---- UDP sockets ---------------------------------------------------------

int udp_socket_bound(uint32_t ipv4, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  if (socket_bind_ipv4(fd, ipv4, port, 1) != 0) {
    close_keep_errno(fd);
    return -1;
  }
  return fd;
}

int udp_socket_open(uint32_t ipv4, uint16_t port, int local_port, struct sockaddr_in* dest) {
  // The socket is not connected to the target, so the caller gets the address here to use when
  // sending.
  if (dest) fill_ipv4(dest, ipv4, port);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  // A negative local port leaves the socket unbound until the system picks a port at the first
  // send. Zero also lets the system pick one, but does so now.
  if (local_port >= 0) {
    if (local_port > 0xFFFF || socket_bind_ipv4(fd, htonl(INADDR_ANY), (uint16_t)local_port, 1) != 0) {
      close_keep_errno(fd);
      return -1;
    }
  }
  return fd;
}

// ---- Local interfaces ----------------------------------------------------

#if defined(_WIN32)
// The Windows layer reads the adapters (get_ipaddress); the other lookups
// give that one address.
int get_ipaddresses(uint32_t* out, int n) {
  if (!out || n <= 0) return 0;
  return get_ipaddress(out) >= 0 ? 1 : 0;
}

int64_t first_local_ipv4(void) {
  uint32_t ip = 0;
  return get_ipaddress(&ip) >= 0 ? ip : 0;
}
#else
namespace {

// Reads at most max interface records with SIOCGIFCONF into recs. The record
// count, or -1 (logged) when the socket or the query fails; *sock_out stays
// open for the flag queries on success.
int read_interfaces(struct ifreq* recs, int max, int* sock_out) {
  // Nothing is sent on this socket; it only serves as the handle that the interface queries need.
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) {
    int err = errno;
    LOG_E("Error opening socket: %s (errno %d)\n", strerror(err), err);
    return -1;
  }
  struct ifconf conf;
  memset(&conf, 0, sizeof(conf));
  // Records that the system does not fill keep family 0, the mark at which walk_interfaces()
  // stops.
  memset(recs, 0, sizeof(struct ifreq) * (size_t)max);
  // On input this is the room in bytes; the call replaces it with the bytes used, from which the
  // record count is computed. Interfaces beyond max are not reported.
  conf.ifc_len = (int)(sizeof(struct ifreq) * (size_t)max);
  conf.ifc_req = recs;
  if (ioctl(s, SIOCGIFCONF, &conf) < 0) {
    LOG_E("ioctlerr\n");
    socket_close(s);
    return -1;
  }
  *sock_out = s;
  return conf.ifc_len / (int)sizeof(struct ifreq);
}

uint32_t ifreq_ipv4(const struct ifreq* r) {
  return reinterpret_cast<const struct sockaddr_in*>(&r->ifr_addr)->sin_addr.s_addr;
}

#if !defined(KESTRO_MACOS)
int has_hardware_address(int s, const struct ifreq* r) {
#ifdef SIOCGIFHWADDR
  // The query writes its answer over the address in the same union, so it works on a copy that
  // carries only the name and leaves the caller's record intact.
  struct ifreq q;
  memset(&q, 0, sizeof(q));
  memcpy(q.ifr_name, r->ifr_name, sizeof(q.ifr_name));
  if (ioctl(s, SIOCGIFHWADDR, &q) < 0) return 0;
  // An interface whose six address bytes are all zero counts as one without hardware, such as a
  // virtual one.
  for (int i = 0; i < 6; i++) {
    if (q.ifr_hwaddr.sa_data[i] != 0) return 1;
  }
#else
  (void)s;
  (void)r;
#endif
  return 0;
}
#endif

// Walks the interface records as get_ipaddress and get_ipaddresses share it.
// Each accepted address goes to take(); a rejected one calls reject().
template <class Take, class Reject>
void walk_interfaces(int s, struct ifreq* recs, int count, Take take, Reject reject) {
  int need_running = 0;
  for (int i = 0; i < count; i++) {
    struct ifreq* r = &recs[i];
    if (r->ifr_addr.sa_family == 0) break;
    uint32_t ip = ifreq_ipv4(r);
    // These addresses are passed over without calling reject(), unlike the interfaces turned down
    // below.
    if (ip == 0 || ip == htonl(INADDR_LOOPBACK)) continue;
    struct ifreq q;
    memset(&q, 0, sizeof(q));
    memcpy(q.ifr_name, r->ifr_name, sizeof(q.ifr_name));
    int ok = ioctl(s, SIOCGIFFLAGS, &q) == 0;
    short flags = ok ? q.ifr_flags : 0;
    int running = (flags & IFF_RUNNING) != 0;
    // Once a running interface has been accepted, later ones that are up but not running are
    // rejected. Those accepted before it are not taken back.
    if (!ok || !(flags & IFF_UP) || (flags & IFF_LOOPBACK) || (need_running && !running)) {
      reject();
      continue;
    }
    if (running) need_running = 1;
    if (!take(r, ip)) break;
  }
}

// The host address result: the preferred address gives 0, else the
// fallback 1 (stored to out when given), else -1.
int address_result(uint32_t preferred, uint32_t fallback, uint32_t* out) {
  const uint32_t chosen = preferred ? preferred : fallback;
  if (!chosen) return -1;
  if (out) *out = chosen;
  // Both successful results are at least 0, so a caller that does not care which kind it got can
  // test for >= 0.
  return preferred ? 0 : 1;
}

}  // namespace

#if defined(KESTRO_MACOS)

// The interface list: the last IPv4 address of "en0" is preferred, the last
// of any other interface is the fallback; 127.0.0.1, 0.0.0.0 and IPv6
// addresses are passed over.
int get_ipaddress(uint32_t* out) {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return -1;
  uint32_t preferred = 0, fallback = 0;
  for (struct ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    uint32_t ip = reinterpret_cast<const struct sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
    if (ip == 0 || ip == htonl(INADDR_LOOPBACK)) continue;
    if (a->ifa_name && strcmp(a->ifa_name, "en0") == 0) {
      preferred = ip;
    } else {
      fallback = ip;
    }
  }
  if (list) freeifaddrs(list);
  return address_result(preferred, fallback, out);
}

#else

// An address on an interface with a hardware address wins and survives later rejections. The plain
// candidate is only the fallback, and each rejected interface clears it, so it counts only if no
// rejection follows it.
int get_ipaddress(uint32_t* out) {
  struct ifreq recs[8];
  int s = -1;
  int count = read_interfaces(recs, 8, &s);
  if (count < 0) return -1;
  uint32_t candidate = 0, with_hardware = 0;
  walk_interfaces(
      s, recs, count,
      [&](struct ifreq* r, uint32_t ip) {
        candidate = ip;
        if (has_hardware_address(s, r)) with_hardware = ip;
        return true;
      },
      [&]() { candidate = 0; });
  socket_close(s);
  return address_result(with_hardware, candidate, out);
}

#endif

int get_ipaddresses(uint32_t* out, int n) {
  if (!out || n <= 0) return 0;
  struct ifreq recs[16];
  int s = -1;
  int count = read_interfaces(recs, 16, &s);
  if (count < 0) return 0;
  int stored = 0;
  walk_interfaces(
      s, recs, count,
      [&](struct ifreq*, uint32_t ip) {
        out[stored++] = ip;
        // Storing comes before the test, which is fine because n is at least 1. The walk ends as
        // soon as the array is full.
        return stored < n;
      },
      []() {});
  socket_close(s);
  return stored;
}

// The wide result keeps an address with its top bit set from looking negative, so -1 stays free
// for failure and 0 for no address found.
int64_t first_local_ipv4(void) {
  struct ifreq recs[4];
  int s = -1;
  int count = read_interfaces(recs, 4, &s);
  if (count < 0) return -1;
  // Only the records themselves are needed here, with no flag queries, so the socket can go at
  // once. Interfaces that are down are therefore not sorted out.
  socket_close(s);
  for (int i = 0; i < count; i++) {
    uint32_t ip = ifreq_ipv4(&recs[i]);
    if (ip != 0 && ip != htonl(INADDR_LOOPBACK)) return ip;
  }
  return 0;
}
#endif

// ---- Unix-domain sockets -------------------------------------------------

int create_unix_socket(const char* path, int server) {
  if (!path) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  size_t path_len = strlen(path);
  struct sockaddr_un local;
  struct sockaddr* addr;
  socklen_t addr_len;
  char* long_record = nullptr;
  // The strict comparison leaves room for the terminating zero.
  if (path_len < sizeof(local.sun_path)) {
    memset(&local, 0, sizeof(local));
    local.sun_family = AF_UNIX;
    memcpy(local.sun_path, path, path_len + 1);
    addr = reinterpret_cast<struct sockaddr*>(&local);
    addr_len = sizeof(local);
  } else {
    // Family, then the path and its zero: systems that accept longer records
    // take it, the others refuse it at bind or connect.
    size_t len = offsetof(struct sockaddr_un, sun_path) + path_len + 1;
    long_record = static_cast<char*>(calloc(1, len));
    if (!long_record) {
      socket_close(fd);
      return -1;
    }
    sa_family_t family = AF_UNIX;
    memcpy(long_record, &family, sizeof(family));
    memcpy(long_record + offsetof(struct sockaddr_un, sun_path), path, path_len + 1);
    addr = reinterpret_cast<struct sockaddr*>(long_record);
    addr_len = (socklen_t)len;
  }
  // Setup failures give -1, a failed connect -2, a failed bind -3 and a failed listen -4. Every
  // failure below closes the socket in one place at the end and keeps errno.
  int result = fd;
  if (server) {
    // A socket file left by an earlier run would make bind fail with EADDRINUSE. Whatever file has
    // this path is removed, so the path must belong to this server alone.
    unlink(path);
    if (bind(fd, addr, addr_len) != 0) {
      result = -3;
    } else if (listen(fd, SOCKET_LISTEN_BACKLOG) != 0) {
      result = -4;
    }
  } else {
    int rc;
    do {
      rc = connect(fd, addr, addr_len);
    } while (rc < 0 && errno == EINTR);
    if (rc != 0) {
      int saved = errno;
      LOG_E("create_unix_socket: connect failed %d\n", saved);
      errno = saved;
      perror("create_unix_socket");
      result = -2;
    }
  }
  free(long_record);
  if (result < 0) close_keep_errno(fd);
  return result;
}

int create_unix_socketpair_descrete(const char* path, int* server_fd, int* client_fd) {
  if (server_fd) *server_fd = -1;
  if (client_fd) *client_fd = -1;
  if (!path || !*path || !server_fd || !client_fd) return -1;
  int s = create_unix_socket(path, 1);
  if (s < 0) {
    LOG_E("create_unix_socketpair_path: server sock failed %s\n", path);
    return -1;
  }
  // The server must be listening first. The connect then completes against its backlog, without
  // anyone calling accept, so one thread can open both. server_fd is the listening socket: the
  // peer of client_fd appears only once it is accepted.
  int c = create_unix_socket(path, 0);
  if (c < 0) {
    socket_close(s);
    LOG_E("create_unix_socketpair_path: client sock failed %s\n", path);
    return -1;
  }
  *server_fd = s;
  *client_fd = c;
  return 0;
}

int unix_socketpair(int* first, int* second) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
    if (first) *first = -1;
    if (second) *second = -1;
    return -1;
  }
  if (first) *first = sv[0];
  if (second) *second = sv[1];
  return 0;
}

// ---- Wake channels -------------------------------------------------------

#if defined(KESTRO_EVENTFD)

// One eventfd, duplicated so that each end closes on its own.
int wake_channel_open(int* read_end, int* write_end) {
  *read_end = *write_end = -1;
  // Non-blocking mode is what lets a drain of an empty channel return at once instead of waiting
  // for the next signal.
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return -1;
  // The duplicate refers to the same counter and shares its non-blocking mode. Close-on-exec
  // belongs to each descriptor separately, so it has to be requested again.
  int second = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (second < 0) {
    close_keep_errno(fd);
    return -1;
  }
  *read_end = fd;
  *write_end = second;
  return 0;
}

int wake_channel_signal(int write_end) {
  if (write_end < 0) return 0;
  // An eventfd takes exactly 8 bytes and adds them to its counter. Signals therefore merge: three
  // of them before a drain wake the reader once, with a count of 3.
  uint64_t one = 1;
  for (;;) {
    ssize_t w = write(write_end, &one, sizeof one);
    if (w == (ssize_t)sizeof one) return 1;
    if (w < 0 && errno == EINTR) continue;
    // Only a counter at its limit refuses a write: it is readable.
    return (w < 0 && errno == EAGAIN) ? 1 : 0;
  }
}

int wake_channel_drain(int read_end) {
  if (read_end < 0) return -1;
  uint64_t count = 0;
  for (;;) {
    // One read fetches the whole count and sets it back to zero, so there is no need to loop until
    // empty. Zero is reported as EAGAIN, which becomes the result 0.
    ssize_t n = read(read_end, &count, sizeof count);
    if (n == (ssize_t)sizeof count) return 1;
    if (n < 0 && errno == EINTR) continue;
    return (n < 0 && errno == EAGAIN) ? 0 : -1;
  }
}

#else

int wake_channel_open(int* read_end, int* write_end) {
  if (unix_socketpair(read_end, write_end) != 0) return -1;
  // A signal that finds the pair full has nothing to add: the waiter
  // already has bytes to wake on.
  fd_set_nonblock_flag(*write_end, 1);
  return 0;
}

int wake_channel_signal(int write_end) {
  if (write_end < 0) return 0;
  uint8_t one = 1;
  int w = socket_send(write_end, &one, 1);
  // A full pair counts as signalled, because the reader has bytes waiting anyway. Other failures,
  // such as a closed read end, give 0.
  return (w == 1 || (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) ? 1 : 0;
}

int wake_channel_drain(int read_end) {
  if (read_end < 0) return -1;
  uint8_t scratch[512];
  int r = 0;
  // Until a read comes back short; a signal written after that read stays
  // in the pair and ends the next wait at once.
  for (;;) {
    ssize_t n = recv(read_end, reinterpret_cast<char*>(scratch), sizeof scratch, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // A read of 0 bytes means the write end is closed, so no signal can come any more.
    if (n <= 0) return -1;
    r = 1;
    // A short read has emptied the pair: 600 waiting bytes take one read of 512 and one of 88, and
    // the second ends the loop.
    if (n < (ssize_t)sizeof scratch) break;
  }
  return r;
}

#endif

int wake_channel_pending(int read_end) {
  // A zero timeout makes this a mere look. Nothing is read, so the signal stays for the next
  // drain.
  int r = socket_wait3(read_end, -1, -1, 0);
  return (r > 0 && (r & WAIT3_READ_FIRST)) ? 1 : 0;
}

int unix_accept(int listen_fd) {
  struct sockaddr_un sa;
  socklen_t len = sizeof(sa);
  // The client's address is dropped, as clients made by create_unix_socket() never bind one. A
  // signal is not retried here: -1 with EINTR reaches the caller.
  return accept(listen_fd, reinterpret_cast<struct sockaddr*>(&sa), &len);
}
