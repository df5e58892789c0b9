// The ICE/TURN provider: the HTTP sources from which the TURN servers of a
// call are fetched. Its state, IceProvider, is held by the engine
// (engine/service_state.h); the login resets it through ice_provider_reset
// (engine/upcalls.h).
#pragma once

#include "engine/service_state.h"
#include "engine/upcalls.h"

class CAPI;

// Hands the listener of channel 0 the TURN servers of the current call, one
// on_ice_servers call each, then the end of the list (1, NULL, NULL, NULL).
// With TURN off (disable_turn, no TURN bits, or permission bits without
// 0x2 and 0x10) only the end of the list. Called by call_prepare_media
// without the call lock. 0.
int set_ice_servers(CAPI* engine, int disable_turn);
