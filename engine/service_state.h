// The state of the location service, the call service and the ICE/TURN
// provider that the engine object holds by value. The engine sets it up at
// construction and reads or writes a few fields (the current call, the
// longest call, the TURN credential of the access token); the services and
// calls own the rest. The calls themselves belong to the call service: the
// engine holds them only through the forward-declared pointers below.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/call_interfaces.h"  // CallFactory
#include "runtime/geo.h"             // LocationFix, GeoResult
#include "runtime/pool.h"
#include "runtime/thread.h"

struct CallContext;        // the one current call
struct LocationPdu;        // a location PDU (services/location.h)
struct WaitingCall;        // a second incoming call held while one is answered
struct CallObserverEvent;  // a media object's report deferred to the worker (calls/media.cpp)

// ---------------------------------------------------------------------------
// Location service
// ---------------------------------------------------------------------------

// The location service's working state (services/location.cpp). The fixes
// and every value kept across restarts live in the session-state block
// (SessionState::loc_*, the option word's bit 0x10 and the location flag
// word's bit 0x20): the service's current fix is SessionState::loc_reported,
// the last sample it considered loc_current, the manual location loc_manual.
// All of it, and the location fields of peer records, is guarded by the
// session lock (session_lock), which the service takes with no other lock
// held but its own send-order lock (services/location.cpp) and under which
// it takes none: PDUs are sent, peers looked up and events raised after it
// is released.
enum : uint32_t { LOCATION_RING_SIZE = 16 };

struct LocationState {
  LocationFix ring[LOCATION_RING_SIZE];  // recent samples (types 1 and 2)
  uint8_t ring_next;                     // slot written next, 0..15
  uint8_t ring_count;                    // 0..16
  uint8_t ring_new;                      // samples arrived since the last best-fix choice
  GeoResult step;                        // previous current fix -> current fix
  GeoResult candidate_step;              // last candidate -> current fix
  double avg_speed;                      // km/h, smoothed by the movement filter
  uint8_t params_set;
  uint32_t min_distance;         // m
  uint32_t share_min_distance;   // m, while the share window is open
  uint64_t min_interval_us;      // between own updates; at least 15 s
  uint8_t updates_sent;          // own updates sent (wraps at 256)
  uint8_t force;                 // send an update without a significant change
  uint8_t pending;               // a significant change waits to be sent
  uint8_t first_reported;        // the first current fix was announced
  uint64_t next_send_us;         // engine clock; 0 none
  uint64_t next_hourly_us;       // 0 none
  uint64_t last_fix_request_us;  // last event 100 of a fix request
  uint64_t hold_until_us;        // every sample refused until then; 0 none
  uint32_t off_count;            // times the service was switched off (wraps)
  uint32_t pdu_received_s;       // engine clock, s
  uint32_t pdu_sent_s;
  uint32_t current_changed_s;
  // Nearby search: the query last sent (heap, made by the first search),
  // the search id (its start time) of the current request, and the peers
  // found (uid, or gid for a group; heap, grows by 1024 bytes). Both heap
  // blocks are freed with the engine.
  LocationPdu* search_query;
  uint8_t search_started;
  uint8_t search_at_own_fix;  // the stored query's point is the own device fix
  uint32_t search_time_s;
  uint32_t results_time_s;  // results of the current request received; 0 while they are awaited
  uint32_t* results;
  uint32_t result_count;
  uint32_t result_capacity;  // ids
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
  mutex_t lock;              // the call lock
  AllocPool* pool;           // strings of the call state
  CallContext* current;      // NULL: no call; stored atomically (the worker's send pacing reads it unlocked)
  WaitingCall* waiting;      // NULL: none held
  uint64_t missed_batch_ms;  // wall-clock ms the missed-call batch is due; 0 none (lock)
  CallOptions options;
  char turn_user[TURN_TEXT_MAX + 1];
  char turn_credential[TURN_TEXT_MAX + 1];
  uint32_t max_duration_s;  // longest call the service allows; 0 none
  uint32_t last_call_id;
  int32_t busy_status;  // external busy status; 0 none
  uint64_t no_call_until_us;
  CallFactory audio_factory;
  CallFactory video_factory;
  // Reports a media object made from inside an event it raised, handled by
  // the worker in order; owned. events_lock is taken with no other lock held.
  mutex_t events_lock;
  CallObserverEvent* events_head;
  CallObserverEvent* events_tail;
};

// ---------------------------------------------------------------------------
// Group calls
// ---------------------------------------------------------------------------

struct U64Map;

// The one conference of the engine (calls/groupcall.cpp); all zero when none
// runs. Every field but gid is guarded by the call lock (CallState::lock),
// which is taken before each table's own mutex; the tables' records belong
// to calls/groupcall.h.
struct GroupCallState {
  std::atomic<uint32_t> gid{0};  // conference group id, 0 none; atomic (read unlocked)
  U64Map* participants{};        // (stream id << 32 | uid) -> owned participant copy; NULL: no conference
  U64Map* streams{};             // each own stream entry under its id and its stream key; NULL: no conference
  uint64_t session_id{};         // 0; never changed by the engine
  uint64_t last_removal_us{};    // engine clock of the last stream removal
};

// ---------------------------------------------------------------------------
// ICE/TURN provider: the HTTP sources from which the TURN servers of a call
// are fetched.
// ---------------------------------------------------------------------------

enum { ICE_PROVIDER_MAX_SOURCES = 4 };

struct IceServerSource;  // one endpoint (calls/ice.h)

// The sources are added and fetched on the application thread that prepares
// a call's media, and forgotten by the worker when the login names a new
// provider URL. Lock order: fetch_lock, then lock. fetch_lock is held
// across a round's HTTP requests; lock is held only briefly, never during a
// request, and is the only one the worker takes.
struct IceProvider {
  mutex_t lock = PTHREAD_MUTEX_INITIALIZER;        // guards the fields below and each source's in_use / detached
  mutex_t fetch_lock = PTHREAD_MUTEX_INITIALIZER;  // one fetch round at a time (application threads only)
  IceServerSource* sources[ICE_PROVIDER_MAX_SOURCES] = {};  // owned; a source in use is freed by its fetcher
  int32_t source_count = 0;                                 // configured sources, at most ICE_PROVIDER_MAX_SOURCES
};
