// Stand-in for <sys/un.h>: the local-domain socket address (Windows 10 and
// later have such sockets). The engine's wake-up pair does not need them: it
// is a loopback TCP pair (socketpair in system.h).
#pragma once
#include "platform/windows/socket_calls.h"

struct sockaddr_un {
  sa_family_t sun_family;  // AF_UNIX
  char sun_path[108];      // the path and its NUL
};
