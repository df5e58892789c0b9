// The location service: the own location (samples kept in a ring, the best
// fix chosen from them, implausible jumps filtered out, the own update sent
// to the service when the change is significant, the travelled-distance
// meter), and the location PDU: its codec, how one is sent and what the
// client does with each one it receives.
//
// State: LocationState (CAPI::location, engine/service_state.h) and the
// values the engine saves with its session state (SessionState::loc_*).
// Times are on the engine clock (runtime/clock.h): microseconds where a field
// says us, seconds where it says s.
//
// Locking: the session lock guards all of it (see engine/service_state.h).
// Functions marked "locked" expect it held; they leave what may only happen
// without it (sending a PDU, saving the session state, switching the service
// off, raising events) in a LocationWork, which location_finish carries out
// after the lock is released. Own updates and the off PDU are handed to the
// engine under a lock of their own (taken before the session lock) that
// keeps them in order. The engine's worker runs location_timer and
// location_process_pdu; application threads call the IKestro operations.
//
// Events go to the listener of index 0 (get_listener(0)) through on_location:
// LOCATION_EVENT_FIX_WANTED and LOCATION_EVENT_CHANGED with all other
// arguments 0; received PDUs raise their own types.
#pragma once

#include <cstdint>

#include "engine/service_state.h"
#include "engine/upcalls.h"
#include "runtime/geo.h"
#include "runtime/pool.h"

struct PeerEntry;
struct SessionState;

// ---------------------------------------------------------------------------
// The location PDU
//
// Wire form: TLV items (runtime/tlv.h), each field only when non-zero (a Blob
// only when its length is), in the order 3, 4, 5, 9, 6, 7, 8, 53, 54, 52, 10,
// 22, 23, 21, 51, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, then the end item:
// tag 2 with the one byte 0. Integers little-endian without high-order zero
// bytes (at least one byte); the exclude list holds 4-byte little-endian ids.
// ---------------------------------------------------------------------------

enum : uint8_t {
  LOCATION_PDU_UPDATE = 1,   // own update, to the service
  LOCATION_PDU_QUERY = 2,    // a peer's location (answer: from the service)
  LOCATION_PDU_NEARBY = 3,   // nearby search and its results
  LOCATION_PDU_SHARE = 4,    // a peer shares its location
  LOCATION_PDU_REQUEST = 5,  // a location request (a peer's, or the service's)
  LOCATION_PDU_UNSUBSCRIBE = 6,
  LOCATION_PDU_NOTICE = 7,  // handed to the application as it is
  LOCATION_PDU_WINDOW = 8,  // the service opens a location window
  LOCATION_PDU_CANCEL = 9,  // a peer's location is no longer valid
  LOCATION_PDU_OFF = 32,    // the own location service was switched off
  LOCATION_PDU_HOLD = 50,   // the service holds every sample for a while
};

// Flags of the PDU (tag 9).
enum : uint32_t {
  LOCATION_FLAG_NO_CHANGE = 0x1,   // update: no significant change pending
  LOCATION_FLAG_SHARE = 0x20,      // share
  LOCATION_FLAG_MANUAL = 0x40,     // update: the point is a manual location
  LOCATION_FLAG_SUBSCRIBE = 0x80,  // query: check the subscription limit
};

// Events the service itself raises.
enum : uint8_t {
  LOCATION_EVENT_FIX_WANTED = 100,
  LOCATION_EVENT_CHANGED = 101,
};

enum : uint32_t {
  LOCATION_PDU_MAX = 512,  // bytes of an encoded PDU
  LOCATION_DISTANCE_UNKNOWN = 0xFFFFFFFFu,
};

// The decoded record, all fields zero unless set (wire tag in brackets).
// Blobs of a decoded record point into the decoded bytes.
struct LocationPdu {
  uint8_t type;              // [3]
  uint32_t latitude;         // [11] packed units
  uint32_t longitude;        // [12]
  uint32_t accuracy;         // [13] m (or a distance where the type says so)
  uint32_t age;              // [14] s
  uint32_t point_latitude;   // [15] a second position
  uint32_t point_longitude;  // [16]
  uint32_t distance;         // [17] m
  uint32_t box_lat_delta;    // [18] search box (geo_search_box)
  uint32_t box_lon_delta;    // [19]
  uint32_t box_distance;     // [20] m
  Blob address;              // [8] a user address
  Blob exclude;              // [53] u32 ids
  Blob results;              // [54] a profile list
  uint64_t id;               // [4]
  uint32_t search_id;        // [5]
  uint32_t group_id;         // [6]
  uint32_t uid;              // [7]
  uint32_t flags;            // [9] LOCATION_FLAG_*
  uint32_t duration;         // [52] s
  uint32_t expiry;           // [10] s
  uint32_t extra_distance;   // [22]
  uint32_t speed;            // [23] km/h
  uint16_t visibility;       // [21]
  uint16_t answer;           // [51] non-zero in the service's answer
};

// Writes the wire form into buf (size bytes); out becomes buf and the length
// written. An item that does not fit is left out and the items after it are
// still written; room for the end item is kept. -1 for a missing record (or
// a buffer too small for the end item), else 0.
int location_pdu_encode(const LocationPdu* pdu, Blob* out, uint8_t* buf, uint32_t size);
// Clears *pdu and reads the items. 2 at the end item; -1 for a malformed
// item, -2 for data that ends without an end item (fields read before stay
// set); len itself, nothing read, when len is below 1. Items longer than
// their field leave it 0.
int location_pdu_decode(const void* data, int32_t len, LocationPdu* pdu);

// Sends a PDU of that type as a system message of type 63 to address, to
// group gid, or, with a blank address and gid 0, to the service (the system
// uid). The record's type is set and its answer cleared. The result of the
// engine's message operation (-1 when nothing could be encoded).
int location_send_pdu(CAPI* engine, const char* address, uint32_t gid, uint8_t type, LocationPdu* pdu);

// Stores a peer's location from a PDU (locked). The distance in metres from
// the own current fix, rounded, or 0 (no peer, no position, no current fix).
// collect: a nearby search running takes the peer's id into its results.
uint32_t location_apply_peer(CAPI* engine, PeerEntry* peer, const LocationPdu* pdu, int collect);
// location_restore_peer (a stored PDU kept with a profile, applied with
// collect set) is declared with the engine's upcalls (engine/upcalls.h).

// ---------------------------------------------------------------------------
// The own location
// ---------------------------------------------------------------------------

// What a locked step leaves for location_finish.
struct LocationWork {
  uint8_t fix_wanted;  // raise LOCATION_EVENT_FIX_WANTED
  uint8_t changed;     // raise LOCATION_EVENT_CHANGED
  uint8_t send;        // send pdu (an own update) to the service
  uint8_t save;        // save the session state
  uint8_t switch_off;  // switch the service off (set_options clearing 0x10)
  uint32_t off_count;  // LocationState::off_count when the update was built
  LocationPdu pdu;
};

// The session lock, and the block it guards (NULL, nothing locked, when the
// engine has no session-state block).
SessionState* location_lock(CAPI* engine);
void location_unlock(CAPI* engine);
// Carries out the work (no lock held). An own update goes to the service
// only when the service was not switched off since it was built: the update
// is handed to the engine, and the off PDU too, under a lock that keeps them
// in that order.
void location_finish(CAPI* engine, LocationWork* work);

// Steps of the service, all locked, with now on the engine clock (us).
// Stores a ring sample: 0, or -1 when it is more than 15 s older than the
// last fix sent. Switches the service on when it is off.
int location_add_sample(CAPI* engine, const LocationFix* sample, uint64_t now);
// Replaces the manual location: 0, or -1 when one set 4 s ago or less, or
// one less than 30 m away, is in place.
int location_set_manual(CAPI* engine, const LocationFix* sample, uint32_t duration_s, uint64_t now);
// Closes the share window: fixes and updates are judged as without a share.
void location_close_share(SessionState* s);
// The service is switched off: the stored nearby query keeps no own
// position; one around the own fix is forgotten, so that location_search_more
// has nothing to send.
void location_search_forget_position(CAPI* engine);
// The nearby search ends (the account it runs for ends): its query and
// results go, so that location_search_more has nothing to send. Takes the
// location lock.
void location_search_end(CAPI* engine);
// An own update is due in 5 s (with force, or within 5 s of the last one),
// else in 1 s, unless one is due later already; wakes the worker.
void location_schedule(CAPI* engine, int force, uint64_t now);
// Chooses the best of the ring's new samples and makes it current.
void location_select_best(CAPI* engine, LocationWork* work, uint64_t now);
// Makes a sample current when the filter accepts it; it becomes the
// candidate in any case. The filter's result.
int location_set_current(CAPI* engine, LocationFix* sample, LocationWork* work, uint64_t now);
// The movement filter: 1 accept (significant), 0 accept, -1 reject (the
// sample's valid flag is cleared). Fills step and candidate_step.
int location_check_sample(CAPI* engine, LocationFix* sample, uint64_t now);
// Builds the own update into work (work->send) when forced or a significant
// change is pending. 0; -1 when a manual location could not be packed (it is
// cleared), -2 when it lies beyond the greatest manual distance (tag 33).
int location_send_update(CAPI* engine, uint32_t searchable_m, uint32_t visibility, LocationWork* work, uint64_t now);
// Asks the application for a fix, at most once per 900 s.
void location_request_fix(CAPI* engine, LocationWork* work, uint64_t now);

// The generator of the privacy offset (NULL: random32). Tests only; process-wide.
void location_set_random(uint32_t (*draw)(void));

// ---------------------------------------------------------------------------
// What the engine and the store reach through the location area
// ---------------------------------------------------------------------------

// Microseconds until the location service needs the worker again, 0 when
// never; performs the location work that is due.
uint64_t location_timer(CAPI* engine);
// 1 when a location report is due (the service is on and a fix newer than
// the last reported one by more than 15 s waits), else 0.
int location_report_due(CAPI* engine);
// The application came to the foreground at now (engine clock, us).
void location_on_foreground(CAPI* engine, uint64_t now_us);
// Switches the location service on, or off: the fixes, the ring, the send
// that was due and the share window are dropped, and PDU type 32 goes to the
// service after any own update already handed on.
void location_enable(CAPI* engine, int on);
// Age in whole seconds (at least 1) of the newest fix when a report is due,
// after marking it reported; else 0. count: count one more report.
uint32_t location_take_pending_age(CAPI* engine, int count);
// Seconds since the last location update was sent.
uint32_t location_last_sent_age(CAPI* engine);
// One received location packet (a system message of type 63).
int location_process_pdu(CAPI* engine, MessageParams* params, const char* sender, const void* data, int32_t len);
// Applies a peer's location kept with its profile (a stored packet) as a
// nearby search's finding. -1 for an empty blob, else 0. Takes the
// location lock.
int location_restore_peer(CAPI* engine, PeerEntry* peer, const Blob* stored);

// The location area (services_setup registers it): the engine interface's
// location operations (services/location.cpp, services/location_share.cpp)
// and the functions above.
class LocationService final : public LocationArea {
 public:
  void set_params(CAPI* e, uint32_t min_distance_m, uint32_t share_distance_m, uint32_t min_interval) override;
  void meter_set(CAPI* e, int32_t mode, uint32_t duration_s) override;
  double meter_get(CAPI* e) override;
  int32_t get_peer(CAPI* e, const char* address, uint32_t gid, LocationQuery* query, LocationFix* fix,
                   GeoResult* result) override;
  int32_t get_own(CAPI* e, LocationFix* fix, GeoResult* result, int32_t current) override;
  int32_t set(CAPI* e, uint64_t age_us, int32_t type, uint32_t duration_s, double latitude, double longitude,
              double accuracy) override;
  int32_t unsubscribe(CAPI* e, const char* address, uint32_t gid, int32_t cancel) override;
  void set_visibility(CAPI* e, uint32_t visibility) override;
  void set_searchable_dist(CAPI* e, uint32_t distance_m) override;
  int32_t search_nearby(CAPI* e, LocationQuery* query, int32_t option_a, int32_t option_b) override;
  int32_t search_more(CAPI* e, uint64_t search_id) override;
  int32_t share(CAPI* e, const char* address, uint32_t gid, uint32_t duration_s, uint32_t distance_m,
                int32_t flag) override;
  uint64_t timer(CAPI* e) override { return location_timer(e); }
  int report_due(CAPI* e) override { return location_report_due(e); }
  void on_foreground(CAPI* e, uint64_t now_us) override { location_on_foreground(e, now_us); }
  void enable(CAPI* e, int on) override { location_enable(e, on); }
  uint32_t take_pending_age(CAPI* e, int count) override { return location_take_pending_age(e, count); }
  uint32_t last_sent_age(CAPI* e) override { return location_last_sent_age(e); }
  int process_pdu(CAPI* e, MessageParams* params, const char* sender, const void* data, int32_t len) override {
    return location_process_pdu(e, params, sender, data, len);
  }
  int restore_peer(CAPI* e, PeerEntry* peer, const Blob* stored) override {
    return location_restore_peer(e, peer, stored);
  }
  void account_end(CAPI* e) override { location_search_end(e); }
};
