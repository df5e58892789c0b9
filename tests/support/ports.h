// Loopback ports for tests.
#pragma once

#include <cstdint>

// A port of 127.0.0.1 that refuses connections for the rest of the program:
// its socket is bound and never listens, and stays open, so no other test
// running in parallel can take the port meanwhile.
uint16_t refused_loopback_port();
