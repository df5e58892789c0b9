// A listener on 127.0.0.1 whose accept queue is full: the kernel drops the
// SYN of every further connect, which then waits (retransmitting) for as
// long as its own time-out lets it, all on this machine.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "runtime/socket.h"

struct FullListener {
  int fd = -1;
  uint16_t port = 0;
  std::vector<int> clients;
  bool full = false;  // a connect went unanswered: the queue is full
  FullListener() {
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    fd = socket(AF_INET, SOCK_STREAM, 0);
    socket_bind_ipv4(fd, loopback, 0, 0);
    listen(fd, 0);
    port = socket_local_port(fd, nullptr);
    for (int i = 0; i < 16 && !full; i++) {
      int c = socket(AF_INET, SOCK_STREAM, 0);
      socket_set_nonblocking(c, 1);
      socket_connect_ipv4(c, loopback, port);
      clients.push_back(c);
      struct pollfd p = {c, POLLOUT, 0};
      if (poll(&p, 1, 200) == 0) full = true;  // this SYN went unanswered
    }
  }
  // Connects to this listener whose SYN waits for an answer now (state
  // SYN_SENT in /proc/net/tcp, remote port this one's); -1 when the table
  // cannot be read. One of the filling connects is among them.
  int connects_waiting() const {
    FILE* f = fopen("/proc/net/tcp", "r");
    if (!f) return -1;
    char line[512];
    int n = 0;
    while (fgets(line, sizeof line, f)) {
      unsigned local_port = 0, remote_port = 0, state = 0;
      if (sscanf(line, " %*d: %*x:%x %*x:%x %x", &local_port, &remote_port, &state) == 3 && state == 0x02 &&
          remote_port == port)
        n++;
    }
    fclose(f);
    return n;
  }
  ~FullListener() {
    for (int c : clients) close(c);
    close(fd);
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
};
