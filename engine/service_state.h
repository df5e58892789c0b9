// The state of the location service, the call service and the ICE/TURN
// provider that the engine object holds by value. The engine sets it up at
// construction and reads or writes a few fields (the current call, the
// longest call, the TURN credential of the access token); the services and
// calls own the rest. The calls themselves belong to the call service: the
// engine holds them only through the forward-declared pointers below.
#pragma once

#include <cstdint>

#include "engine/call_interfaces.h"  // CallFactory
#include "runtime/pool.h"
#include "runtime/thread.h"

struct CallContext;  // the one current call
struct WaitingCall;  // a second incoming call held while one is answered

// ---------------------------------------------------------------------------
// Location service
// ---------------------------------------------------------------------------

struct LocationState {
  uint8_t params_set;
  uint32_t min_distance;        // m
  uint32_t share_min_distance;  // m
  uint64_t min_interval_us;     // at least 15 s
};

enum : uint64_t { LOCATION_MIN_INTERVAL_MS = 15000 };

// ---------------------------------------------------------------------------
// Calls
// ---------------------------------------------------------------------------

struct CallOptions {
  uint8_t capability;           // call flag 0x800; never cleared once set
  uint8_t no_early_media;       // 0
  uint8_t call_waiting;         // 1
  uint32_t request_timeout_ms;  // 60000
  uint32_t answer_timeout_ms;   // 60000
  uint32_t media_timeout_ms;    // 60000
  uint32_t ack_timeout_ms;      // 15000
};

enum { TURN_TEXT_MAX = 32 };  // longest TURN user name or credential

struct CallState {
  mutex_t lock;                 // the call lock
  AllocPool* pool;              // strings of the call state
  CallContext* current;         // NULL: no call
  WaitingCall* waiting;         // NULL: none held
  uint64_t missed_batch_ms;     // wall-clock ms the missed-call batch is due; 0 none
  CallOptions options;
  char turn_user[TURN_TEXT_MAX + 1];
  char turn_credential[TURN_TEXT_MAX + 1];
  uint32_t max_duration_s;      // longest call the service allows; 0 none
  uint32_t last_call_id;
  int32_t busy_status;          // external busy status; 0 none
  uint64_t no_call_until_us;
  CallFactory audio_factory;
  CallFactory video_factory;
};

// ---------------------------------------------------------------------------
// ICE/TURN provider: the HTTP sources from which the TURN servers of a call
// are fetched.
// ---------------------------------------------------------------------------

enum { ICE_PROVIDER_MAX_SOURCES = 4 };

struct IceProvider {
  int32_t source_count;  // configured sources, at most ICE_PROVIDER_MAX_SOURCES
};
