// Sockets and addresses: a thin layer over BSD sockets shared by the engine,
// the HTTP client and the port-mapping client.
//
// Conventions:
// - IPv4 addresses are 32-bit values in network byte order unless a function
//   says host order; ports are passed in host order.
// - Descriptors are plain integers owned by the caller, who closes them with
//   socket_close. Every descriptor from 0 up is valid; negative means none.
// - Waits use poll(), so descriptors of any number can be waited on. Time-outs
//   are milliseconds unless a name says otherwise.
// - Results: a descriptor or a count on success, -1 on failure; the connect
//   functions add -2 (connection refused), -3 (network unreachable) and
//   -4 (connection aborted). errno keeps the cause of a failure.
// - Nothing here keeps shared results: name resolution goes through
//   getaddrinfo and address texts through inet_ntop, so every function may be
//   called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct addrinfo;
struct sockaddr;
struct sockaddr_in;

enum {
  IPV4_TEXT_SIZE = 16,  // "255.255.255.255" and its zero
  IPV6_TEXT_SIZE = 46,  // INET6_ADDRSTRLEN
  SOCKET_LISTEN_BACKLOG = 4096,
};

// Asked while a connect, a wait or a TLS handshake waits: non-zero gives it
// up. Asked before the wait and at least every SOCKET_STOP_SLICE_MS of it.
typedef int (*SocketStopped)(void* arg);
enum { SOCKET_STOP_SLICE_MS = 50 };

// Result bits of socket_wait3.
enum {
  WAIT3_READ_FIRST = 0x1,
  WAIT3_READ_SECOND = 0x2,
  WAIT3_READ_THIRD = 0x4,
  WAIT3_ERROR_FIRST = 0x10,
  WAIT3_ERROR_SECOND = 0x20,
  WAIT3_ERROR_THIRD = 0x40,
};

// ---- Address texts and keys ----------------------------------------------

// Dotted text of an IPv4 address in a buffer of the calling thread, valid
// until that thread asks again.
const char* ipv4_to_text(uint32_t ipv4);
// Dotted text into out (at least IPV4_TEXT_SIZE bytes). 0, or -1.
int ipv4_to_text_r(uint32_t ipv4, char* out);
// 0 when the address lies in 10/8, 172.16/12, 192.168/16, 169.254/16 or
// 127.0.0.1-127.255.255.255; else -1.
int ipv4_is_private(uint32_t ipv4);
// 0 for a usable host address: first octet neither 0 nor 255, second and third
// not 255, last neither 0 nor 255; else -1.
int ipv4_is_host(uint32_t ipv4);
// 1 when a public service may have the address: not unspecified, this
// network (0/8), loopback, link-local, private (10/8, 172.16/12,
// 192.168/16), shared (100.64/10), unique-local (fc00::/7), multicast or
// broadcast, and not an address of this machine's own interfaces
// (sockaddr_is_own; nor any address while they cannot be read); an IPv4
// address inside an IPv6 one (::ffff:a.b.c.d) is judged as that IPv4
// address. 0 otherwise, and for any other family.
int sockaddr_is_public(const struct sockaddr* addr);
// 1 when the address (port aside) is one of this machine's own interfaces'
// at the time of the call, also an IPv4 one written inside an IPv6 one; 0
// when not; -1 when the interfaces cannot be read. Interfaces come from
// getifaddrs, on Windows from the adapter list (platform/windows).
int sockaddr_is_own(const struct sockaddr* addr);
// 1 when both are the same IPv4 or IPv6 address, ports and scopes aside
// (::ffff:a.b.c.d is a.b.c.d), else 0.
int sockaddr_same_host(const struct sockaddr* a, const struct sockaddr* b);
// 1 for an IPv4 text, 2 for an IPv6 text, 0 for anything else (names).
int ip_text_family(const char* text);
// Numeric text of an IPv4 (out of 16 bytes) or IPv6 (46 bytes) address; any
// other family leaves an empty text.
void sockaddr_to_text(const struct sockaddr* addr, char* out, size_t out_size);
// The IPv4 address, or bytes 8 to 15 of an IPv6 address, as a 64-bit key.
uint64_t addrinfo_address_key(const struct addrinfo* ai);
// "00:11:22:33:44:55" -> 0x001122334455; 0 for an empty text or when not all
// six bytes parse.
uint64_t mac_from_text(const char* text);

// ---- Resolution, local and peer addresses --------------------------------

enum : uint32_t { IPV4_NONE = 0xFFFFFFFFu };
// The address of a dotted text, else the first IPv4 address of the name;
// IPV4_NONE when it does not resolve.
uint32_t resolve_ipv4(const char* name);
// A dotted text gives 1 address; a name up to n of its IPv4 addresses,
// stopping at a 0 or all-ones address. The count, or -1 when unresolved.
int resolve_ipv4_all(const char* name, uint32_t* out, int n);
// Local port (host order) and, when asked, the local IPv4 in host order; 0
// when getsockname fails.
uint16_t socket_local_port(int fd, uint32_t* ipv4_host_order);
// Peer IPv4 (network order) and port (host order). 0, or -1.
int socket_peer(int fd, uint32_t* ipv4, uint16_t* port);
// Peer IPv4 in host order (meaningful only for a connected socket), 0 when
// unknown.
uint32_t socket_peer_ipv4(int fd);

// ---- TCP sockets ---------------------------------------------------------

// Connects a stream socket of ai's family to ai's address and the port (the
// port is written into ai's socket address). With timeout_ms > 0 the connect
// is bounded by it; a SYN count above 0 sets TCP_SYNCNT, and without one a
// time-out above 20000/45000/90000 ms sets 6/7/8. The socket is returned in
// blocking mode. A bind flag is not supported (-1). Failures close the socket.
int create_tcp_socket(struct addrinfo* ai, uint16_t port, int bind_flag, int timeout_ms, int syn_count);
// create_tcp_socket (no bind, no SYN count) that also gives up once
// stopped(arg) answers non-zero: -1 with errno ECANCELED then. No hook:
// create_tcp_socket.
int create_tcp_socket_unless(struct addrinfo* ai, uint16_t port, int timeout_ms, SocketStopped stopped, void* arg);
// Resolves the name (any family) and tries each address in order; the first
// connected descriptor, or the last failure; -1 when the name does not resolve.
int tcp_connect_name(const char* host, uint16_t port, int bind_flag, int timeout_ms);
// Answers 1 for a resolved address (with the port to connect to) a connect
// may use, else 0.
typedef int (*AddressFilter)(const struct sockaddr* addr);
// tcp_connect_name trying only the addresses the filter allows (none: every
// address); -1 with errno EACCES when it allows none of them.
int tcp_connect_name_filtered(const char* host, uint16_t port, int timeout_ms, AddressFilter allowed);
// tcp_connect_name_filtered within a total time: each address tried gets
// timeout_ms (0: no bound) cut to what is left of total_ms for all of them
// together; a total of INT32_MAX ms or more is none. -1 with errno
// ETIMEDOUT when the total ran out (at once for a total of 0 or less). With
// a stop hook the connects give up once stopped(arg) answers non-zero, and
// no further address is tried: -1 with errno ECANCELED. The name's look-up
// itself is not cut short.
int tcp_connect_name_within(const char* host, uint16_t port, int timeout_ms, int64_t total_ms, AddressFilter allowed,
                            SocketStopped stopped, void* arg);
// listen_flag: a socket bound to exactly ipv4:port (SO_REUSEADDR) and
// listening with backlog 4096. Otherwise a socket connected to ipv4:port as
// create_tcp_socket does (-2 refused, -3 unreachable).
int tcp_socket_open(uint32_t ipv4, uint16_t port, int listen_flag, int timeout_ms, int syn_count);
int tcp_socket_ipv4(uint32_t ipv4, uint16_t port, int listen_flag, int timeout_ms);
// tcp_socket_ipv4 connecting (timeout_ms > 0) that also gives up once
// stopped(arg) answers non-zero: -1 with errno ECANCELED then.
int tcp_socket_ipv4_unless(uint32_t ipv4, uint16_t port, int timeout_ms, SocketStopped stopped, void* arg);
int tcp_socket_ipv4_plain(uint32_t ipv4, uint16_t port, int listen_flag);
// resolve_ipv4 of the name, then tcp_socket_ipv4. No name means the
// any-address and is allowed only for listening. -1 when unresolved.
int tcp_socket_host(const char* name, uint16_t port, int listen_flag, int timeout_ms);
int tcp_socket_host_plain(const char* name, uint16_t port, int listen_flag);
// connect(), repeated while it fails with EINTR.
int socket_connect_ipv4(int fd, uint32_t ipv4, uint16_t port);
// bind(), with SO_REUSEADDR first when reuse > 0.
int socket_bind_ipv4(int fd, uint32_t ipv4, uint16_t port, int reuse);
int socket_accept_ipv4(int listen_fd, struct sockaddr_in* addr);
// Accepted descriptor and, when asked, the peer IPv4 (network order); -1.
int socket_accept(int listen_fd, uint32_t* peer_ipv4);

// ---- Modes and options ---------------------------------------------------

int fd_set_nonblock_flag(int fd, int on);    // O_NONBLOCK through fcntl
int socket_set_nonblocking(int fd, int on);  // FIONBIO
int socket_nonblocking(int fd);
// Bytes waiting to be read (FIONREAD), -1 on failure.
int socket_bytes_readable(int fd);
// Bit 1, 2, 4 for each of the three descriptors (negative ones skipped) with
// bytes waiting; -1 when a query fails.
int socket_readable_mask(int fd1, int fd2, int fd3);
// TCP_NODELAY on (failure -1), then IP_TOS low delay (failure -2); 0.
int socket_low_delay(int fd);
int socket_syn_count(int fd, int n);
// SO_KEEPALIVE on, then TCP_KEEPIDLE, TCP_KEEPINTVL and TCP_KEEPCNT for each
// value above 0. 0, or -1 at the first failure.
int socket_keepalive(int fd, int idle_s, int interval_s, int count);
// Marks the socket layer started (once per process). 0.
int socket_init(void);
int socket_close(int fd);

// ---- Waits ---------------------------------------------------------------

// Waits until fd is readable (readable != 0) or writable, or in error, for at
// most timeout_ms (negative: no limit). For reading, bytes already waiting
// give 1 at once. 1 ready, 0 time-out, -1 failure (errno; EBADF for a closed
// descriptor).
int socket_wait(int fd, int readable, int timeout_ms);
// socket_wait, repeated after EINTR with the time left; 0 when none is left.
int socket_wait_retry(int fd, int readable, int total_ms);
// socket_wait_retry that also gives up once stopped(arg) answers non-zero:
// -1 with errno ECANCELED then. No hook: socket_wait_retry.
int socket_wait_unless(int fd, int readable, int timeout_ms, SocketStopped stopped, void* arg);
int socket_wait_readable(int fd, int timeout_ms);
int socket_wait_readable_us(int fd, uint64_t timeout_us);
int socket_wait_readable_retry(int fd, int total_ms);
// Watches first always and second and third when not negative, each for
// reading and errors. 0 time-out, -1 failure, else WAIT3_* bits.
int socket_wait3(int fd1, int fd2, int fd3, int timeout_ms);
// 1 when fd is readable now but no byte waits (the peer closed), else 0.
int socket_closed_now(int fd);
// 1 when a non-blocking one-byte peek finds the end of the stream, else 0.
int socket_peer_closed(int fd);

// ---- Receiving and sending -----------------------------------------------

// Bytes read; 0 when nothing arrived within the time-out, on EINTR, or (with a
// time-out) on EAGAIN; -1 when the peer closed the connection or on an error.
// A time-out of 0 waits without limit.
int socket_recv_timeout(int fd, void* buf, size_t n, int timeout_ms);
// Bytes read, 0 at end of stream, -1 on an error or when the wait for
// readability fails or runs out (timeout_ms in total; 0: no limit). EINTR and
// EAGAIN are retried.
int socket_recv_wait(int fd, void* buf, size_t n, int timeout_ms);
// recvfrom with an optional time-out; 0 on time-out, EINTR or EAGAIN, -1 for
// an empty datagram or an error, else the byte count.
int udp_recvfrom_timeout(int fd, void* buf, size_t n, int timeout_ms, struct sockaddr_in* from);
// socket_recv_timeout until n bytes arrived, a receive brings nothing, or the
// total time-out (0: none) is used up. Bytes received, or -1 as soon as a
// receive fails.
int socket_recv_all(int fd, void* buf, size_t n, int total_timeout_ms);
// send(), repeated while it fails with EINTR. Never raises SIGPIPE.
int socket_send(int fd, const void* buf, size_t n);
// socket_send that waits for room only while stopped(arg) answers 0 (asked
// before each wait and at least every SOCKET_STOP_SLICE_MS of it): -1 with
// errno ECANCELED once it does. Bytes sent (at least one), or -1.
int socket_send_unless(int fd, const void* buf, size_t n, SocketStopped stopped, void* arg);

// ---- UDP sockets ---------------------------------------------------------

// UDP socket bound to ipv4:port with SO_REUSEADDR; -1 on failure.
int udp_socket_bound(uint32_t ipv4, uint16_t port);
// Fills dest (when given) with ipv4:port; opens a UDP socket and, when
// local_port >= 0, binds it to the any-address and that port. fd or -1.
int udp_socket_open(uint32_t ipv4, uint16_t port, int local_port, struct sockaddr_in* dest);

// ---- Local interfaces ----------------------------------------------------

// The host's IPv4 address (network order) into out: 0 for an interface that
// is up, not loopback and has a hardware address, 1 for another usable one,
// -1 when there is none. On macOS 0 is for the interface "en0", 1 for
// another one, -1 also when the interface list cannot be read.
int get_ipaddress(uint32_t* out);
// Up to n local IPv4 addresses of usable interfaces; the number stored.
int get_ipaddresses(uint32_t* out, int n);
// The first of at most 4 interface addresses that is neither 127.0.0.1 nor 0
// (network order); 0 when none; -1 on failure.
int64_t first_local_ipv4(void);

// ---- Unix-domain sockets -------------------------------------------------

// Server: the path is unlinked, bound and listened on. Client: connected to
// the path. fd, or -1 (no socket), -2 (connect), -3 (bind), -4 (listen).
int create_unix_socket(const char* path, int server);
// A listening server socket and a client connected to it on the path (accept
// it with unix_accept). 0, or -1 with both outs -1.
int create_unix_socketpair_descrete(const char* path, int* server_fd, int* client_fd);
// Two connected local stream sockets. 0, or -1 with both outs -1.
int unix_socketpair(int* first, int* second);
int unix_accept(int listen_fd);

// ---- Wake channels -------------------------------------------------------

// A channel one thread waits on (its read end in socket_wait3) and others
// make readable through the write end, which never blocks. An eventfd where
// the system has one (a signal is a counter's write, no buffer to queue);
// elsewhere a local socket pair. Both ends close with socket_close.
// 0, or -1 with errno and both outs -1.
int wake_channel_open(int* read_end, int* write_end);
// 1 when the channel is readable after the call (signalled now, or holding
// a signal already), 0 when it could not be signalled.
int wake_channel_signal(int write_end);
// Reads the channel empty without waiting: 1 when it held a signal, 0 when
// not, -1 when it cannot be read.
int wake_channel_drain(int read_end);
// 1 when the channel holds a signal, 0 when not.
int wake_channel_pending(int read_end);
