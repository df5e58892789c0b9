// The call service as the engine sees it: the call state held in the engine,
// its set-up at construction, the timers the worker runs, and the dispatch
// of call-signalling messages and their delivery reports.
#pragma once

#include <cstdint>

#include "calls/call_interfaces.h"
#include "runtime/pool.h"
#include "runtime/thread.h"

class CAPI;
struct MessageParams;
struct CallContext;  // the one current call
struct WaitingCall;  // a second incoming call held while one is answered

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

// Clears the current and the waiting call and the missed-call batch, makes
// the call state's pool and lock and applies the option defaults. 0, or -1
// when the pool cannot be made.
int calls_init(CAPI* engine);
// Runs the due call timers; milliseconds until the next one, 0 when none.
int64_t check_call_timers(CAPI* engine);
// A status record of an own outgoing message: 0 when it concerns the
// current one-to-one call (channel 128, non-zero id, refid 0 or the call
// id), else -1; the engine reports the record to its listener only then.
int process_call_delivery(CAPI* engine, MessageParams* params);
// A received call-signalling message (channel 128, no group). linked 1: a
// copy from a linked device; replay 1 or 2: a waiting call replayed.
int process_call_message(CAPI* engine, MessageParams* params, const char* peer, const void* data, int32_t len,
                         int linked, int replay);
