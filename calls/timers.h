// The time rules of a one-to-one call (delivery, ringing, answer, media
// inactivity, longest call), the replay of the waiting call, missed calls
// (reported at once or in batches of at most CALL_MISSED_BATCH_MAX peers,
// oldest first) and the call logs, stored as local messages through the
// engine's add_message. The worker runs them through check_call_timers
// (calls/calls.h, reached through the calls area); call signalling makes the
// missed calls and the logs.
//
// Times: the context's are engine-clock µs; the batch time and the call log
// times wall-clock ms (engine_clock_ms).
#pragma once

#include <cstdint>

#include "calls/call_signalling.h"

class CAPI;
struct PeerEntry;

enum : uint32_t {
  CALL_MISSED_BATCH_MAX = 32,         // peers reported by one batch
  CALL_MISSED_QUIET_AGE_MS = 604800,  // older missed calls wait for the next batch
  CALL_MISSED_FRESH_AGE_MS = 119,     // up to this age a batch is due sooner
  CALL_MISSED_BATCH_MS = 3000,
  CALL_MISSED_BATCH_FRESH_MS = 2000,
  CALL_EVENT_MISSED = 0x800000,  // flag of a missed-call report
  CALL_LOG_VIDEO = 0x1,          // call log type bits
  CALL_LOG_BUSY = 0x2,
};

// Runs the current call's time rules, or replays the waiting call when no
// call exists. Milliseconds until its next rule is due, 0 when none. Worker
// thread; call lock released.
int64_t check_active_call_timers(CAPI* engine);

// Records a missed call of the peer (address: its address; flags: the
// request's; age: ms since the call was made) and reports it at once into
// notes, or arms the batch. Worker thread, call lock held.
void add_missed_call(CAPI* engine, CallNotes* notes, PeerEntry* peer, const char* address, uint32_t flags,
                     uint64_t age_ms);
// Reports the CALL_MISSED_BATCH_MAX oldest recorded missed calls, oldest
// first, and clears their records; later ones stay for the next batch.
// Worker thread, call lock released.
void notify_missed_calls(CAPI* engine);

// Stores a call log: status 21, 22 or 23, time in ms (0: now), duration in
// seconds, type CALL_LOG_* bits. The result of add_message.
int32_t save_call_log(CAPI* engine, const char* address, uint32_t status, uint64_t call_id, uint64_t time_ms,
                      uint32_t duration_s, uint32_t type);
// The log of the current call as it ends with status (negative: the last
// notified one). Call lock held.
void save_call_end_log(CAPI* engine, int32_t status);

// Makes the waiting call due CALL_WAITING_DELAY_US from now and wakes the
// worker; nothing without a waiting call. Call lock held.
void waiting_call_schedule(CAPI* engine);
