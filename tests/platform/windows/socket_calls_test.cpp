// The POSIX socket calls of the Windows build over winsock, run under wine on
// 127.0.0.1: int descriptors, void buffers and failures through errno.
#include "platform/windows/socket_calls.h"
#include "platform/windows/compat.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string.h>

namespace {

// Exercises the calls in the order a TCP connection uses them, on real loopback sockets. SetUp
// starts winsock before each fixture test, and listener() gives both a listening descriptor and,
// in the caller's struct, the address to connect to. Each test closes the sockets it opened
// itself. The error table at the end calls the mapping function directly, so it needs neither the
// fixture nor a socket.
class SocketCalls : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(socket_init(), 0); }

  // A listener on 127.0.0.1 and a port of the system's choice.
  int listener(struct sockaddr_in* address) {
    int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_GE(fd, 0);
    memset(address, 0, sizeof(*address));
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(*address);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(address), size), 0);
    // The port was zero at bind, so the system picked one; this writes it back into *address,
    // which the tests then pass to connect.
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(address), &size), 0);
    EXPECT_EQ(listen(fd, 4), 0);
    return fd;
  }
};

TEST_F(SocketCalls, ConnectSendReceiveWithIntDescriptors) {
  struct sockaddr_in address;
  int server = listener(&address);
  int client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_GE(client, 0);
  int on = 1;
  EXPECT_EQ(setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)), 0);
  int read_back = 0;
  socklen_t size = sizeof(read_back);
  EXPECT_EQ(getsockopt(client, IPPROTO_TCP, TCP_NODELAY, &read_back, &size), 0);
  // Compared with zero only, since a boolean option may read back as another nonzero value than
  // the 1 that was set.
  EXPECT_NE(read_back, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  struct sockaddr_in peer;
  size = sizeof(peer);
  int accepted = accept(server, reinterpret_cast<sockaddr*>(&peer), &size);
  ASSERT_GE(accepted, 0);
  const char text[] = "ping";
  // sizeof(text) is 5, the four letters and the closing zero, so the received bytes form a string
  // that EXPECT_STREQ can compare.
  EXPECT_EQ(send(client, text, sizeof(text), 0), static_cast<ssize_t>(sizeof(text)));
  char in[sizeof(text)] = {};
  // A stream may hand over the 5 bytes in pieces; MSG_WAITALL keeps the call waiting until all are
  // there.
  EXPECT_EQ(recv(accepted, in, sizeof(in), MSG_WAITALL), static_cast<ssize_t>(sizeof(text)));
  EXPECT_STREQ(in, "ping");
  int waiting = 0;
  EXPECT_EQ(send(accepted, text, 3, 0), 3);
  // FIONREAD counts what arrived; wait for it with a bound (20 s: loopback).
  for (DWORD start = GetTickCount(); waiting < 3 && GetTickCount() - start < 20000;) {
    // Returns at once with the count so far, hence the loop. The unsigned tick difference stays
    // right even when GetTickCount wraps.
    ASSERT_EQ(ioctl(client, FIONREAD, &waiting), 0);
  }
  EXPECT_EQ(waiting, 3);
  closesocket(accepted);
  closesocket(client);
  closesocket(server);
}

TEST_F(SocketCalls, FailuresComeThroughErrno) {
  struct sockaddr_in address;
  int server = listener(&address);
  closesocket(server);  // the port is free again: nothing listens
  int client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_GE(client, 0);
  // Cleared first, so that a value left by an earlier call cannot pass the check.
  errno = 0;
  EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  closesocket(client);
  char byte;
  errno = 0;
  EXPECT_EQ(recv(client, &byte, 1, 0), -1);  // closed
  EXPECT_EQ(errno, EBADF);
}

// A non-blocking connect under way reads as EINPROGRESS, as POSIX callers
// expect; a receive with nothing there as EWOULDBLOCK.
TEST_F(SocketCalls, NonBlockingCallsSayTheyWouldWait) {
  struct sockaddr_in address;
  int server = listener(&address);
  int client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  int on = 1;
  ASSERT_EQ(ioctl(client, FIONBIO, &on), 0);
  int r = connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  // A loopback connect may finish at once and return 0; errno says nothing then, so it is read
  // only after a failure.
  if (r != 0) {
    EXPECT_EQ(errno, EINPROGRESS);
  }
  struct pollfd entry = {static_cast<SOCKET>(client), POLLOUT, 0};
  // Writable means the connect has ended. Without this wait the receive below could fail for lack
  // of a connection instead of lack of data.
  ASSERT_EQ(poll(&entry, 1, 20000), 1);
  char byte;
  errno = 0;
  EXPECT_EQ(recv(client, &byte, 1, 0), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  closesocket(client);
  closesocket(server);
}

// MSG_DONTWAIT on a blocking socket: nothing waiting gives EWOULDBLOCK at
// once; a waiting byte is read (and with MSG_PEEK left there).
TEST_F(SocketCalls, DontWaitReadsOnlyWhatIsThere) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_INET, SOCK_STREAM, 0, pair), 0);
  char byte = 0;
  errno = 0;
  EXPECT_EQ(recv(pair[1], &byte, 1, MSG_PEEK | MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ASSERT_EQ(send(pair[0], "z", 1, 0), 1);
  struct pollfd entry = {static_cast<SOCKET>(pair[1]), POLLIN, 0};
  ASSERT_EQ(poll(&entry, 1, 20000), 1);
  EXPECT_EQ(recv(pair[1], &byte, 1, MSG_PEEK | MSG_DONTWAIT), 1);
  EXPECT_EQ(byte, 'z');
  // Reset, so that the next check proves the second read delivered the byte and not the peek
  // before it.
  byte = 0;
  EXPECT_EQ(recv(pair[1], &byte, 1, MSG_DONTWAIT), 1);
  EXPECT_EQ(byte, 'z');
  closesocket(static_cast<SOCKET>(pair[0]));
  closesocket(static_cast<SOCKET>(pair[1]));
}

TEST(SocketErrors, MapToErrno) {
  struct Row {
    int code;
    int error;
  };
  const Row rows[] = {{0, 0},
                      {WSAEINTR, EINTR},
                      {WSAEWOULDBLOCK, EWOULDBLOCK},
                      {WSAEINPROGRESS, EINPROGRESS},
                      {WSAECONNREFUSED, ECONNREFUSED},
                      {WSAENETUNREACH, ENETUNREACH},
                      {WSAECONNRESET, ECONNRESET},
                      {WSAECONNABORTED, ECONNABORTED},
                      {WSAETIMEDOUT, ETIMEDOUT},
                      {WSAEMFILE, EMFILE},
                      {WSAENOBUFS, ENOBUFS},
                      {WSAENOTSOCK, EBADF},
                      {WSAEADDRINUSE, EADDRINUSE},
                      {WSAHOST_NOT_FOUND, EIO}};
  for (const Row& row : rows) EXPECT_EQ(win_socket_error_to_errno(row.code), row.error) << row.code;
}

}  // namespace
