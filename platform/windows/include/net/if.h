// Stand-in for the POSIX network header: winsock through the socket calls
// of the Windows layer (platform/windows/socket_calls.h).
#pragma once
#include "platform/windows/socket_calls.h"
