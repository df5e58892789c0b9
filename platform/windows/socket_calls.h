// BSD socket calls over winsock for the shared sources of the Windows build.
//
// The shared sources include the POSIX network headers; on Windows those are
// the stand-ins of platform/windows/include, which include this header. The
// calls below keep the POSIX signatures (int descriptors, void buffers,
// size_t lengths) and report failures through errno, as the shared code
// expects: the winsock error is mapped by win_socket_error_to_errno (a
// non-blocking connect that is under way gives EINPROGRESS). Each call is
// mapped onto its winsock name here, so this header is for the shared
// sources only; the layer's own files call winsock directly (the file that
// defines the calls defines WIN_SOCKET_CALLS_UNMAPPED first).
#pragma once

#if defined(_WIN32)

#include "compat.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <stddef.h>
#include <sys/types.h>

typedef unsigned long nfds_t;
typedef unsigned short sa_family_t;

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0  // winsock raises no signal
#endif
#ifndef SHUT_RDWR
#define SHUT_RD SD_RECEIVE
#define SHUT_WR SD_SEND
#define SHUT_RDWR SD_BOTH
#endif
// recv without waiting: with nothing to read, -1 with errno EWOULDBLOCK.
#ifndef MSG_DONTWAIT
#define MSG_DONTWAIT WIN_MSG_DONTWAIT
#endif
enum { WIN_MSG_DONTWAIT = 0x40000000 };
#ifndef IPTOS_LOWDELAY
#define IPTOS_LOWDELAY 0x10
#endif

// The errno value for a winsock error (EIO for one without a match).
int win_socket_error_to_errno(int code);

int win_sock_socket(int domain, int type, int protocol);
int win_sock_connect(int fd, const struct sockaddr* address, socklen_t size);
int win_sock_bind(int fd, const struct sockaddr* address, socklen_t size);
int win_sock_listen(int fd, int backlog);
int win_sock_accept(int fd, struct sockaddr* address, socklen_t* size);
int win_sock_shutdown(int fd, int how);
ssize_t win_sock_send(int fd, const void* data, size_t size, int flags);
ssize_t win_sock_recv(int fd, void* buffer, size_t size, int flags);
ssize_t win_sock_sendto(int fd, const void* data, size_t size, int flags, const struct sockaddr* to, socklen_t to_size);
ssize_t win_sock_recvfrom(int fd, void* buffer, size_t size, int flags, struct sockaddr* from, socklen_t* from_size);
int win_sock_setsockopt(int fd, int level, int name, const void* value, socklen_t size);
int win_sock_getsockopt(int fd, int level, int name, void* value, socklen_t* size);
int win_sock_getsockname(int fd, struct sockaddr* address, socklen_t* size);
int win_sock_getpeername(int fd, struct sockaddr* address, socklen_t* size);
// FIONBIO and FIONREAD through ioctlsocket, with an int argument.
int win_sock_ioctl(int fd, unsigned long request, int* value);

#ifndef WIN_SOCKET_CALLS_UNMAPPED
#define socket win_sock_socket
#define connect win_sock_connect
#define bind win_sock_bind
#define listen win_sock_listen
#define accept win_sock_accept
#define shutdown win_sock_shutdown
#define send win_sock_send
#define recv win_sock_recv
#define sendto win_sock_sendto
#define recvfrom win_sock_recvfrom
#define setsockopt win_sock_setsockopt
#define getsockopt win_sock_getsockopt
#define getsockname win_sock_getsockname
#define getpeername win_sock_getpeername
#define ioctl win_sock_ioctl
#endif

#endif  // _WIN32
