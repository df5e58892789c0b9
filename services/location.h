// The location service. Its thresholds, LocationState, are held by the
// engine (engine/service_state.h); the work the worker runs on each pass and
// the dispatch of location packets, which the engine calls, are declared in
// engine/upcalls.h.
#pragma once

#include "engine/service_state.h"
#include "engine/upcalls.h"
