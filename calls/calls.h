// The call service: its option ids. The call state it keeps in the engine is
// CallState (engine/service_state.h); its set-up, its timers and the
// dispatch of call-signalling messages and their delivery reports, which the
// engine calls, are declared in engine/upcalls.h.
#pragma once

#include <cstdint>

#include "engine/service_state.h"
#include "engine/upcalls.h"

// Call options (set_call_option ids) and their defaults.
enum : int32_t {
  CALL_OPT_CAPABILITY = 256,
  CALL_OPT_NO_EARLY_MEDIA = 257,
  CALL_OPT_WAITING = 258,
  CALL_OPT_REQUEST_TIMEOUT = 272,
  CALL_OPT_ANSWER_TIMEOUT = 273,
  CALL_OPT_MEDIA_TIMEOUT = 274,
  CALL_OPT_ACK_TIMEOUT = 276,
};
