// BSD socket calls with POSIX signatures and errno over winsock. This file
// calls winsock by its own names, so it takes socket_calls.h without the
// mapping.
#define WIN_SOCKET_CALLS_UNMAPPED
#include "socket_calls.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <errno.h>
#include <limits.h>

namespace {

// Maps every negative descriptor, not only -1, to INVALID_SOCKET, which winsock rejects with
// WSAENOTSOCK, so the caller sees EBADF.
SOCKET as_socket(int fd) { return fd < 0 ? INVALID_SOCKET : static_cast<SOCKET>(fd); }

// Winsock counts bytes in an int. A larger size is cut to INT_MAX instead of wrapping negative, so
// one call may move less than asked and the caller must go on from the returned count.
int piece(size_t size) { return size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size); }

// errno from the last winsock error; the result for the caller.
int failed() {
  // Must come before any other winsock call, which could replace the thread's last error.
  errno = win_socket_error_to_errno(WSAGetLastError());
  return -1;
}

// For calls that fail with SOCKET_ERROR (-1); byte counts and 0 pass through. Calls that return a
// SOCKET are compared with INVALID_SOCKET instead.
int checked(int result) { return result == SOCKET_ERROR ? failed() : result; }

}  // namespace

int win_socket_error_to_errno(int code) {
  switch (code) {
    case 0: return 0;
    case WSAEINTR: return EINTR;
    case WSAEBADF:
    case WSAENOTSOCK: return EBADF;
    case WSAEACCES: return EACCES;
    case WSAEFAULT: return EFAULT;
    case WSAEINVAL: return EINVAL;
    case WSAEMFILE: return EMFILE;
    case WSAEWOULDBLOCK: return EWOULDBLOCK;
    case WSAEINPROGRESS: return EINPROGRESS;
    case WSAEALREADY: return EALREADY;
    case WSAEDESTADDRREQ: return EDESTADDRREQ;
    case WSAEMSGSIZE: return EMSGSIZE;
    case WSAEPROTOTYPE: return EPROTOTYPE;
    case WSAENOPROTOOPT: return ENOPROTOOPT;
    case WSAEPROTONOSUPPORT: return EPROTONOSUPPORT;
    case WSAEOPNOTSUPP: return EOPNOTSUPP;
    case WSAEAFNOSUPPORT: return EAFNOSUPPORT;
    case WSAEADDRINUSE: return EADDRINUSE;
    case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
    case WSAENETDOWN: return ENETDOWN;
    case WSAENETUNREACH: return ENETUNREACH;
    case WSAENETRESET: return ENETRESET;
    case WSAECONNABORTED: return ECONNABORTED;
    case WSAECONNRESET: return ECONNRESET;
    case WSAENOBUFS: return ENOBUFS;
    case WSAEISCONN: return EISCONN;
    case WSAENOTCONN: return ENOTCONN;
    case WSAETIMEDOUT: return ETIMEDOUT;
    case WSAECONNREFUSED: return ECONNREFUSED;
    case WSAELOOP: return ELOOP;
    case WSAENAMETOOLONG: return ENAMETOOLONG;
    case WSAEHOSTUNREACH: return EHOSTUNREACH;
    // Winsock answers this when WSAStartup has not run, so callers see a missing start-up as a
    // network that is down.
    case WSANOTINITIALISED: return ENETDOWN;
    default: return EIO;
  }
}

int win_sock_socket(int domain, int type, int protocol) {
  SOCKET s = socket(domain, type, protocol);
  return s == INVALID_SOCKET ? failed() : static_cast<int>(s);
}

// A non-blocking connect under way answers WSAEWOULDBLOCK; POSIX callers
// wait on EINPROGRESS.
int win_sock_connect(int fd, const struct sockaddr* address, socklen_t size) {
  if (connect(as_socket(fd), address, size) == 0) return 0;
  int code = WSAGetLastError();
  // The table would turn this code into EWOULDBLOCK, so connect cannot go through checked() like
  // bind and listen.
  errno = code == WSAEWOULDBLOCK ? EINPROGRESS : win_socket_error_to_errno(code);
  return -1;
}

int win_sock_bind(int fd, const struct sockaddr* address, socklen_t size) {
  return checked(bind(as_socket(fd), address, size));
}

int win_sock_listen(int fd, int backlog) { return checked(listen(as_socket(fd), backlog)); }

int win_sock_accept(int fd, struct sockaddr* address, socklen_t* size) {
  SOCKET s = accept(as_socket(fd), address, size);
  return s == INVALID_SOCKET ? failed() : static_cast<int>(s);
}

// how needs no mapping: SD_RECEIVE, SD_SEND and SD_BOTH have the same values 0, 1 and 2 as
// SHUT_RD, SHUT_WR and SHUT_RDWR.
int win_sock_shutdown(int fd, int how) { return checked(shutdown(as_socket(fd), how)); }

ssize_t win_sock_send(int fd, const void* data, size_t size, int flags) {
  return checked(send(as_socket(fd), static_cast<const char*>(data), piece(size), flags));
}

ssize_t win_sock_recv(int fd, void* buffer, size_t size, int flags) {
  // Winsock has no such flag for a single call, so the bit is removed before recv sees it and a
  // select with zero time-out asks first. A connection closed by the peer counts as readable, so
  // recv still runs and returns 0.
  if (flags & WIN_MSG_DONTWAIT) {
    flags &= ~WIN_MSG_DONTWAIT;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(as_socket(fd), &readable);
    struct timeval now = {0, 0};
    int ready = select(0, &readable, nullptr, nullptr, &now);
    if (ready == SOCKET_ERROR) return failed();
    if (ready == 0) {
      // The same errno that the table gives for WSAEWOULDBLOCK, so one test in the caller covers
      // this flag and a non-blocking socket.
      errno = EWOULDBLOCK;
      return -1;
    }
  }
  return checked(recv(as_socket(fd), static_cast<char*>(buffer), piece(size), flags));
}

ssize_t win_sock_sendto(int fd, const void* data, size_t size, int flags, const struct sockaddr* to,
                        socklen_t to_size) {
  return checked(sendto(as_socket(fd), static_cast<const char*>(data), piece(size), flags, to, to_size));
}

ssize_t win_sock_recvfrom(int fd, void* buffer, size_t size, int flags, struct sockaddr* from, socklen_t* from_size) {
  return checked(recvfrom(as_socket(fd), static_cast<char*>(buffer), piece(size), flags, from, from_size));
}

// The value goes through unconverted and must have the layout winsock expects: SO_RCVTIMEO, for
// example, takes a DWORD of milliseconds, not a struct timeval.
int win_sock_setsockopt(int fd, int level, int name, const void* value, socklen_t size) {
  return checked(setsockopt(as_socket(fd), level, name, static_cast<const char*>(value), size));
}

int win_sock_getsockopt(int fd, int level, int name, void* value, socklen_t* size) {
  return checked(getsockopt(as_socket(fd), level, name, static_cast<char*>(value), size));
}

int win_sock_getsockname(int fd, struct sockaddr* address, socklen_t* size) {
  return checked(getsockname(as_socket(fd), address, size));
}

int win_sock_getpeername(int fd, struct sockaddr* address, socklen_t* size) {
  return checked(getpeername(as_socket(fd), address, size));
}

int win_sock_ioctl(int fd, unsigned long request, int* value) {
  // ioctlsocket works on a u_long, hence the copy. *value is read for every request, so it must be
  // initialized even where it only receives a result; on failure it keeps its old content.
  u_long v = static_cast<u_long>(*value);
  if (ioctlsocket(as_socket(fd), static_cast<long>(request), &v) == SOCKET_ERROR) return failed();
  *value = static_cast<int>(v);
  return 0;
}
