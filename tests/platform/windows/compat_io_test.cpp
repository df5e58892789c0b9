// Descriptor and socket functions of the Windows build, run under wine:
// real files in a temporary folder and real sockets on 127.0.0.1.
#include "platform/windows/compat.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <limits.h>
#include <sys/stat.h>

#include <string>

#include "support/temp_folder.h"

namespace {

// ---- Windows error codes ----------------------------------------------------

// The table as the C runtime numbers it: Windows codes, then their errno.
TEST(WinErrorToErrno, MapsTheTable) {
  struct Row {
    // The row for 22 fills all ten slots, so there the loop ends at the array's bound and not at a
    // 0. An eleventh code for one errno needs a larger array.
    unsigned long codes[10];  // the rest 0
    int error;
  };
  const Row rows[] = {
      {{2, 3, 123, 161}, 2},
      {{5, 32, 33}, 13},
      {{6}, 9},
      {{8, 14}, 12},
      {{13, 87, 131, 206, 208, 209, 210, 230, 1008, 2202}, 22},
      {{15, 20, 1200}, 19},
      {{17}, 18},
      {{19}, 30},
      {{21, 89, 164, 234, 2401, 2402}, 11},
      {{36}, 39},
      {{39, 112, 1100, 1104, 1129}, 28},
      {{50, 120}, 40},
      {{80, 183}, 17},
      {{82, 288}, 1},
      {{104}, 4},
      {{109, 232}, 32},
      {{113}, 23},
      {{128}, 10},
      {{129, 162, 170, 231, 535, 2404}, 16},
      {{145}, 41},
      {{267}, 20},
      {{998, 1067}, 14},
      {{1006}, 6},
      {{1102, 1103}, 29},
      {{1131}, 36},
      {{1, 4, 7, 9999, 10035, 10054, 65535, 65536, 0xFFFFFFFFul}, 5},  // any other
  };
  for (const Row& row : rows) {
    for (unsigned long code : row.codes) {
      // Since 0 marks the unused slots, no row can test code 0 itself; it has its own check after
      // the loop.
      if (code == 0) break;
      EXPECT_EQ(row.error, win_error_to_errno(code)) << "code " << code;
    }
  }
  EXPECT_EQ(0, win_error_to_errno(0));
  // The rows hold bare numbers. This ties their fallback value 5 to the EIO that the build's
  // headers define.
  EXPECT_EQ(EIO, win_error_to_errno(9999));
}

// ---- Files ------------------------------------------------------------------

// A temporary folder with one file open for reading and writing.
class WinFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only a name comes back here: CreateDirectoryA below would fail if the folder were already
    // there. TearDown needs both the name and reserved_ to give it up.
    dir_ = temp_folder_reserve("kst", &reserved_);
    ASSERT_FALSE(dir_.empty());
    ASSERT_TRUE(CreateDirectoryA(dir_.c_str(), NULL));
    path_ = dir_ + "\\data.bin";
    // Without _O_BINARY the runtime would write "\n" as two bytes, and contents(), which reads in
    // binary, would not match the text written.
    fd_ = _open(path_.c_str(), _O_RDWR | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    // The file is closed before its folder is removed, because Windows refuses to delete a file
    // that is open this way. Tests that close the descriptor themselves set fd_ to -1, so it is
    // not closed twice.
    if (fd_ >= 0) _close(fd_);
    temp_folder_remove(dir_, reserved_);
    win_set_write_calls(NULL);
  }
  std::string contents() {
    // Reads through a second handle, so neither the position of fd_ nor an open fd_ matters. A
    // file that cannot be opened gives "", the same as an empty one.
    std::string text;
    FILE* f = fopen(path_.c_str(), "rb");
    if (!f) return text;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
  }
  std::string dir_;
  std::string reserved_;
  std::string path_;
  int fd_ = -1;
};

TEST_F(WinFile, PreadAndPwriteKeepThePosition) {
  ASSERT_EQ(10, _write(fd_, "0123456789", 10));
  ASSERT_EQ(3, _lseeki64(fd_, 3, SEEK_SET));
  char buf[8] = {0};
  EXPECT_EQ(4, pread(fd_, buf, 4, 5));
  EXPECT_STREQ("5678", buf);
  // On Windows a read at an explicit offset moves the position of an ordinary file handle, so a
  // pread that did not put it back would show 9 here, not 3.
  EXPECT_EQ(3, _lseeki64(fd_, 0, SEEK_CUR));
  // Replaces bytes 8 and 9 in place: "0123456789" becomes "01234567ab" and the file stays 10 bytes
  // long.
  EXPECT_EQ(2, pwrite(fd_, "ab", 2, 8));
  EXPECT_EQ(3, _lseeki64(fd_, 0, SEEK_CUR));
  EXPECT_EQ(2, pread(fd_, buf, 8, 8));  // up to the end of the file
  EXPECT_EQ(0, pread(fd_, buf, 8, 10));
  EXPECT_EQ(3, _lseeki64(fd_, 0, SEEK_CUR));
  // The next plain read starts where the position was left.
  memset(buf, 0, sizeof(buf));
  EXPECT_EQ(2, _read(fd_, buf, 2));
  EXPECT_STREQ("34", buf);
  EXPECT_EQ("01234567ab", contents());
}

TEST_F(WinFile, PreadAndPwriteFailures) {
  char buf[4];
  errno = 0;
  EXPECT_EQ(-1, pread(fd_, buf, 4, -1));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(-1, pwrite(fd_, "x", 1, -5));
  EXPECT_EQ(0, _lseeki64(fd_, 0, SEEK_CUR));
  _close(fd_);
  int closed = fd_;
  fd_ = -1;
  errno = 0;
  EXPECT_EQ(-1, pread(closed, buf, 4, 0));
  EXPECT_EQ(EBADF, errno);
}

TEST_F(WinFile, FsyncFlushesAndReportsABadDescriptor) {
  ASSERT_EQ(4, _write(fd_, "data", 4));
  EXPECT_EQ(0, fsync(fd_));
  EXPECT_EQ(0, fdatasync(fd_));
  _close(fd_);
  int closed = fd_;
  fd_ = -1;
  errno = 0;
  EXPECT_EQ(-1, fsync(closed));
  EXPECT_EQ(EBADF, errno);
  // The fsync above has left EBADF in errno; without this reset the last check could pass on that
  // old value.
  errno = 0;
  EXPECT_EQ(-1, fdatasync(closed));
  EXPECT_EQ(EBADF, errno);
}

// Write and send calls that stop short or fail, to stand for a full disk or
// a busy peer: at most limit bytes a call; the call numbered fail_at fails
// (ENOSPC for a file, a reset connection for a socket).
struct ShortCalls {
  int limit;
  int fail_at;  // -1: none fails
  int made;     // calls so far
};
ShortCalls g_short = {INT_MAX, -1, 0};

int short_write(int descriptor, const void* data, unsigned int size) {
  // The number is compared before it is raised, so calls count from 0: fail_at 1 lets one call
  // through and fails the second. The failed call is counted too.
  if (g_short.made++ == g_short.fail_at) {
    errno = ENOSPC;
    return -1;
  }
  return _write(descriptor, data, size < static_cast<unsigned int>(g_short.limit) ? size : g_short.limit);
}

int WSAAPI short_send(SOCKET socket, const char* data, int size, int flags) {
  if (g_short.made++ == g_short.fail_at) {
    WSASetLastError(WSAECONNRESET);
    return SOCKET_ERROR;
  }
  return send(socket, data, size < g_short.limit ? size : g_short.limit, flags);
}

void force_short_calls(int limit, int fail_at) {
  // Static because win_set_write_calls is given only its address, and the table is used after this
  // function has returned.
  static const WinWriteCalls calls = {short_send, short_write};
  // Starting made at 0 again makes fail_at count from this call, even when a test forces short
  // calls twice.
  g_short = {limit, fail_at, 0};
  win_set_write_calls(&calls);
}

TEST_F(WinFile, WritevWritesEveryBuffer) {
  // The empty buffer with a NULL base must neither fail nor end the write: 5 + 0 + 5 gives 10.
  struct iovec buffers[3] = {{const_cast<char*>("head "), 5}, {NULL, 0}, {const_cast<char*>("body\n"), 5}};
  EXPECT_EQ(10, writev(fd_, buffers, 3));
  EXPECT_EQ(0, writev(fd_, buffers, 0));
  EXPECT_EQ("head body\n", contents());
}

TEST_F(WinFile, WritevStopsAtAShortWriteAndCountsIt) {
  struct iovec buffers[2] = {{const_cast<char*>("hello"), 5}, {const_cast<char*>("world"), 5}};
  force_short_calls(3, -1);
  // For a file a short write ends the whole call. "hello" is cut to "hel", and going on with
  // "world" would leave a gap after it. Sockets behave differently, see
  // WritevShortSendsLeaveNoGap.
  EXPECT_EQ(3, writev(fd_, buffers, 2));
  EXPECT_EQ("hel", contents());
}

TEST_F(WinFile, WritevFailureAfterAWholeBufferGivesItsCount) {
  struct iovec buffers[2] = {{const_cast<char*>("hello"), 5}, {const_cast<char*>("world"), 5}};
  // No call is shortened: call 0 writes "hello" whole and call 1 fails. The 5 bytes already
  // written are reported in place of the error.
  force_short_calls(INT_MAX, 1);
  EXPECT_EQ(5, writev(fd_, buffers, 2));
  EXPECT_EQ("hello", contents());
}

TEST_F(WinFile, WritevFailureBeforeAnyByteGivesMinusOne) {
  struct iovec buffers[1] = {{const_cast<char*>("hello"), 5}};
  force_short_calls(INT_MAX, 0);
  errno = 0;
  EXPECT_EQ(-1, writev(fd_, buffers, 1));
  EXPECT_EQ(ENOSPC, errno);
  EXPECT_EQ("", contents());
  errno = 0;
  EXPECT_EQ(-1, writev(fd_, buffers, -1));
  EXPECT_EQ(EINVAL, errno);
}

// ---- Sockets ----------------------------------------------------------------

// A connected pair of TCP sockets on 127.0.0.1.
class WinSockets : public ::testing::Test {
 protected:
  // Winsock must be started before the first socket call. It is done once for the suite and paired
  // with the WSACleanup below.
  static void SetUpTestSuite() {
    WSADATA data;
    ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
  }
  static void TearDownTestSuite() { WSACleanup(); }
  void SetUp() override {
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(INVALID_SOCKET, listener);
    // The port stays 0, so bind picks a free one. getsockname then writes the chosen port back
    // into address, which connect uses.
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof(address);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, listen(listener, 1));
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<struct sockaddr*>(&address), &size));
    near_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The system completes the connection into the listener's queue, so a blocking connect returns
    // before accept is called and one thread can do both.
    ASSERT_EQ(0, connect(near_, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)));
    far_ = accept(listener, NULL, NULL);
    closesocket(listener);
    ASSERT_NE(INVALID_SOCKET, far_);
  }
  void TearDown() override {
    if (near_ != INVALID_SOCKET) closesocket(near_);
    if (far_ != INVALID_SOCKET) closesocket(far_);
    win_set_write_calls(NULL);
  }
  // Reads exactly size bytes from the far end (blocking).
  std::string receive(int size) {
    std::string text(size, '\0');
    int got = 0;
    // TCP keeps no message borders, so one recv may return only part of what was sent. The loop
    // ends early on a closed connection or an error, and the text is then cut to what came.
    while (got < size) {
      int n = recv(far_, &text[got], size - got, 0);
      if (n <= 0) break;
      got += n;
    }
    text.resize(got);
    return text;
  }
  SOCKET near_ = INVALID_SOCKET;
  SOCKET far_ = INVALID_SOCKET;
};

TEST_F(WinSockets, PollReportsReadableWritableAndSkipsNone) {
  struct pollfd entries[3];
  entries[0].fd = far_;
  entries[0].events = POLLIN;
  entries[1].fd = near_;
  entries[1].events = POLLOUT;
  entries[2].fd = INVALID_SOCKET;
  entries[2].events = POLLIN;
  // A stale value on purpose: poll must clear revents even for the entry it skips.
  entries[2].revents = 0x7;
  EXPECT_EQ(1, poll(entries, 3, 0));  // only the writable one
  EXPECT_EQ(0, entries[0].revents);
  EXPECT_EQ(POLLOUT, entries[1].revents);
  EXPECT_EQ(0, entries[2].revents);

  ASSERT_EQ(1, send(near_, "x", 1, 0));
  // near_ would still be writable and make the count 2; with no events asked, only the arriving
  // byte can be counted.
  entries[1].events = 0;
  EXPECT_EQ(1, poll(entries, 3, 10000));  // the byte arrives: no need to wait the time-out
  EXPECT_EQ(POLLIN, entries[0].revents);
  EXPECT_EQ(0, entries[1].revents);
}

TEST_F(WinSockets, PollTimesOutOnAQuietSocket) {
  struct pollfd entry;
  entry.fd = far_;
  entry.events = POLLIN;
  DWORD start = GetTickCount();
  EXPECT_EQ(0, poll(&entry, 1, 100));
  // The bound is below 100 because GetTickCount moves in steps of about 10 to 16 ms. The unsigned
  // difference stays right when the counter wraps.
  EXPECT_GE(GetTickCount() - start, 80u);  // it waited rather than returned at once
  EXPECT_EQ(0, entry.revents);
}

TEST_F(WinSockets, PollSeesAClosedPeerAsReadable) {
  // Reset so that TearDown does not close the same handle a second time.
  closesocket(near_);
  near_ = INVALID_SOCKET;
  struct pollfd entry;
  entry.fd = far_;
  entry.events = POLLIN;
  EXPECT_EQ(1, poll(&entry, 1, 10000));
  EXPECT_EQ(POLLIN, entry.revents);
  char c;
  EXPECT_EQ(0, recv(far_, &c, 1, 0));
}

TEST_F(WinSockets, WritevSendsEveryBuffer) {
  struct iovec buffers[3] = {{const_cast<char*>("abc"), 3}, {NULL, 0}, {const_cast<char*>("defghij"), 7}};
  // The same writev serves files and sockets, so the socket handle is passed as an int, like a
  // descriptor.
  EXPECT_EQ(10, writev(static_cast<int>(near_), buffers, 3));
  EXPECT_EQ("abcdefghij", receive(10));
}

TEST_F(WinSockets, WritevShortSendsLeaveNoGap) {
  struct iovec buffers[3] = {
      {const_cast<char*>("abcde"), 5}, {const_cast<char*>("fgh"), 3}, {const_cast<char*>("ijklmno"), 7}};
  force_short_calls(2, -1);
  // Unlike a file write, a short send is carried on until its buffer is empty, so all 5 + 3 + 7
  // bytes go out in order.
  EXPECT_EQ(15, writev(static_cast<int>(near_), buffers, 3));
  EXPECT_EQ(9, g_short.made);  // 3 + 2 + 4 pieces of at most 2 bytes
  EXPECT_EQ("abcdefghijklmno", receive(15));
}

TEST_F(WinSockets, WritevSendFailureGivesWhatWentOut) {
  struct iovec buffers[2] = {{const_cast<char*>("abcde"), 5}, {const_cast<char*>("fgh"), 3}};
  force_short_calls(2, 4);  // ab, cd, e, fg go out; the fifth send fails
  // 2 + 2 + 1 + 2 bytes went out before the failure. That count is returned, so the caller can
  // tell that only "h" is left.
  EXPECT_EQ(7, writev(static_cast<int>(near_), buffers, 2));
  EXPECT_EQ("abcdefg", receive(7));
  force_short_calls(2, 0);
  errno = 0;
  EXPECT_EQ(-1, writev(static_cast<int>(near_), buffers, 2));
  EXPECT_EQ(EIO, errno);  // no Windows code of the table: a socket error is EIO
}

}  // namespace
