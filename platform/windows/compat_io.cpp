// Descriptor and socket functions of the Windows build: writev, fsync,
// fdatasync, pread, pwrite, poll, and the Windows error codes as errno values.
#include "compat.h"

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <limits.h>
#include <stdarg.h>
#include <sys/stat.h>

namespace {

// The largest piece that one _read, _write or send moves.
const size_t kPieceMax = INT_MAX;

const WinWriteCalls kSystemWriteCalls = {send, _write};
const WinWriteCalls* g_write_calls = &kSystemWriteCalls;  // see win_set_write_calls

unsigned int piece_size(size_t size) { return static_cast<unsigned int>(size < kPieceMax ? size : kPieceMax); }

int is_socket(int descriptor) {
  struct sockaddr_storage address;
  int size = sizeof(address);
  return getsockname(static_cast<SOCKET>(descriptor), reinterpret_cast<struct sockaddr*>(&address), &size) == 0;
}

// Sends the whole buffer; 0, or -1 with errno after a failed send. *sent
// counts the bytes that went out.
int send_all(SOCKET socket, const char* data, size_t size, ssize_t* sent) {
  while (size > 0) {
    int n = g_write_calls->send(socket, data, static_cast<int>(piece_size(size)), 0);
    if (n <= 0) {
      errno = win_error_to_errno(GetLastError());
      return -1;
    }
    data += n;
    size -= static_cast<size_t>(n);
    *sent += n;
  }
  return 0;
}

// Each buffer in full, so the peer never sees a gap in the stream.
ssize_t writev_socket(SOCKET socket, const struct iovec* buffers, int count) {
  ssize_t sent = 0;
  for (int i = 0; i < count; i++) {
    if (send_all(socket, static_cast<const char*>(buffers[i].iov_base), buffers[i].iov_len, &sent) < 0)
      return sent > 0 ? sent : -1;
  }
  return sent;
}

// Stops at the first short write, whose bytes count: the result is what the
// file holds.
ssize_t writev_file(int descriptor, const struct iovec* buffers, int count) {
  ssize_t written = 0;
  for (int i = 0; i < count; i++) {
    unsigned int size = piece_size(buffers[i].iov_len);
    int n = g_write_calls->write(descriptor, buffers[i].iov_base, size);
    if (n < 0) return written > 0 ? written : -1;
    written += n;
    if (static_cast<size_t>(n) < buffers[i].iov_len) break;
  }
  return written;
}

enum Transfer { READ_AT, WRITE_AT };

// Reads into or writes from buffer at offset and puts the file position back
// where it was (also after a failure, whose errno is kept).
ssize_t at_offset(int descriptor, off_t offset, Transfer transfer, void* buffer, size_t size) {
  __int64 position = _lseeki64(descriptor, 0, SEEK_CUR);
  if (position < 0 || _lseeki64(descriptor, offset, SEEK_SET) < 0) return -1;
  int n = transfer == READ_AT ? _read(descriptor, buffer, piece_size(size))
                              : _write(descriptor, buffer, piece_size(size));
  int error = errno;
  _lseeki64(descriptor, position, SEEK_SET);
  errno = error;
  return n;
}

// Windows error codes (winerror.h) by the errno value of the C runtime that
// stands for them; every other code is EIO.
struct ErrorGroup {
  int error;                 // errno value
  unsigned short codes[10];  // Windows codes, the rest 0
};
const ErrorGroup kErrorGroups[] = {
    {ENOENT, {2, 3, 123, 161}},
    {EACCES, {5, 32, 33}},
    {EBADF, {6}},
    {ENOMEM, {8, 14}},
    {EINVAL, {13, 87, 131, 206, 208, 209, 210, 230, 1008, 2202}},
    {ENODEV, {15, 20, 1200}},
    {EXDEV, {17}},
    {EROFS, {19}},
    {EAGAIN, {21, 89, 164, 234, 2401, 2402}},
    {ENOLCK, {36}},
    {ENOSPC, {39, 112, 1100, 1104, 1129}},
    {ENOSYS, {50, 120}},
    {EEXIST, {80, 183}},
    {EPERM, {82, 288}},
    {EINTR, {104}},
    {EPIPE, {109, 232}},
    {ENFILE, {113}},
    {ECHILD, {128}},
    {EBUSY, {129, 162, 170, 231, 535, 2404}},
    {ENOTEMPTY, {145}},
    {ENOTDIR, {267}},
    {EFAULT, {998, 1067}},
    {ENXIO, {1006}},
    {ESPIPE, {1102, 1103}},
    {EDEADLK, {1131}},
};

}  // namespace

int win_error_to_errno(unsigned long code) {
  if (code == 0) return 0;
  for (const ErrorGroup& group : kErrorGroups) {
    for (unsigned short c : group.codes) {
      if (c == 0) break;
      if (c == code) return group.error;
    }
  }
  return EIO;
}

ssize_t win_writev(int descriptor, const struct iovec* buffers, int count) {
  if (count < 0 || (count > 0 && !buffers)) {
    errno = EINVAL;
    return -1;
  }
  if (is_socket(descriptor)) return writev_socket(static_cast<SOCKET>(descriptor), buffers, count);
  return writev_file(descriptor, buffers, count);
}

void win_set_write_calls(const struct WinWriteCalls* calls) { g_write_calls = calls ? calls : &kSystemWriteCalls; }

int win_fsync(int descriptor) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
  if (handle == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  if (!FlushFileBuffers(handle)) {
    errno = win_error_to_errno(GetLastError());
    return -1;
  }
  return 0;
}

int win_fdatasync(int descriptor) { return win_fsync(descriptor); }

ssize_t win_pread(int descriptor, void* buffer, size_t size, off_t offset) {
  return at_offset(descriptor, offset, READ_AT, buffer, size);
}

ssize_t win_pwrite(int descriptor, const void* data, size_t size, off_t offset) {
  return at_offset(descriptor, offset, WRITE_AT, const_cast<void*>(data), size);
}

int win_poll(struct pollfd* entries, unsigned long count, int timeout_ms) {
  fd_set readable;
  fd_set writable;
  fd_set failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  for (unsigned long i = 0; i < count; i++) {
    struct pollfd* e = &entries[i];
    e->revents = 0;
    if (e->fd == INVALID_SOCKET) continue;
    FD_SET(e->fd, &failed);
    if (e->events & POLLIN) FD_SET(e->fd, &readable);
    if (e->events & POLLOUT) FD_SET(e->fd, &writable);
  }
  struct timeval timeout;
  timeout.tv_sec = timeout_ms / 1000;
  timeout.tv_usec = (timeout_ms % 1000) * 1000;
  int ready = select(0, &readable, &writable, &failed, timeout_ms < 0 ? NULL : &timeout);
  if (ready <= 0) return ready;
  for (unsigned long i = 0; i < count; i++) {
    struct pollfd* e = &entries[i];
    if (e->fd == INVALID_SOCKET) continue;
    if (FD_ISSET(e->fd, &readable)) e->revents |= POLLIN;
    if (FD_ISSET(e->fd, &writable)) e->revents |= POLLOUT;
    if (FD_ISSET(e->fd, &failed)) e->revents |= POLLHUP;
  }
  return ready;
}

int win_open(const char* path, int flags, ...) {
  int mode = 0;
  if (flags & _O_CREAT) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, int);
    va_end(args);
  }
  return _open(path, flags | _O_BINARY, mode & (_S_IREAD | _S_IWRITE));
}
