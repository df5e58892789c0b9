// Stand-in for <sys/un.h>: the Windows build has no local-domain sockets
// (the wake-up pair is a loopback TCP pair, socketpair in system.h).
#pragma once
#include "platform/windows/socket_calls.h"
