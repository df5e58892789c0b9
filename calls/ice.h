// The ICE/TURN provider: the HTTP sources from which the TURN servers of a
// call are fetched. Its state, IceProvider, is held by the engine
// (engine/service_state.h); the login resets it through ice_provider_reset
// (engine/upcalls.h).
#pragma once

#include "engine/service_state.h"
#include "engine/upcalls.h"
