// What a fuzzed server sent, as the engine reads it: a socket pair whose
// engine end (fds[0]) holds the input bytes followed by the end of the
// stream. What the engine writes collects unread at fds[1], which the caller
// closes after the engine closed fds[0].
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

// Inputs up to this size fit the pair's buffer whole.
constexpr size_t kServerStreamMax = 64 * 1024;

// 0, or -1 when no pair could be made.
inline int server_stream_open(const uint8_t* data, size_t size, int fds[2]) {
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -1;
  int buffer = 4 * (int)kServerStreamMax;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  size_t off = 0;
  while (off < size) {
    ssize_t n = write(fds[1], data + off, size - off);
    if (n <= 0) break;
    off += (size_t)n;
  }
  shutdown(fds[1], SHUT_WR);
  return 0;
}
