// The ICE/TURN provider: the HTTP sources from which the TURN servers of a
// call are fetched.
#pragma once

#include <cstdint>

enum { ICE_PROVIDER_MAX_SOURCES = 4 };

struct IceProvider {
  int32_t source_count;  // configured sources, at most ICE_PROVIDER_MAX_SOURCES
};

// Forgets every source (the login names a new provider URL).
void ice_provider_reset(IceProvider* provider);
