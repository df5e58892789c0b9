// The location operations towards other users and the service: sharing the
// own location for a while, asking for a peer's location (subscribing to
// it), cancelling a subscription, and the nearby search.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/capi.h"
#include "engine/holds.h"
#include "engine/peers.h"
#include "engine/session_state.h"
#include "runtime/clock.h"
#include "runtime/strutil.h"
#include "services/location.h"

namespace {

constexpr uint64_t kSecond = 1000000;  // us
// Types of subscribe_location.
constexpr int32_t kSubscribe = 0, kSubscribeQuery = 4, kSubscribeCancel = 5;
constexpr uint32_t kMinSubscriptionS = 60;
// Location options (FeatureConfig tag 32).
constexpr uint32_t kReportPeerPosition = 0x1;
constexpr uint32_t kStaleByAge = 0x1000;
constexpr uint32_t kDistanceStaleS = 1800;
constexpr uint32_t kPeerFlagOwnFixStale = 0x80;  // the peer's distance is stale once the own fix changes
// Nearby search.
constexpr uint32_t kSearchWaitS = 15;  // before another search while results are awaited
constexpr uint32_t kSearchRadiusM = 1000;
constexpr uint32_t kSearchOptionA = 0x8, kSearchOptionB = 0x4;
constexpr double kCoordinateLimit = 360.0;  // beyond it a query coordinate selects the own fix

uint32_t now_s() { return (uint32_t)engine_clock_mono_s(); }

// The own account: its uid, or, before the uid is known, its address.
int is_self(CAPI* e, const PeerEntry* peer) {
  return e->is_own_uid(peer_uid(peer)) || e->is_own_address(&peer->address);
}

// The peer (created when missing) or the group of a request towards it,
// found under account; NULL when there is none, or when it is the own
// account without a group.
PeerEntry* target_of(CAPI* e, const AccountHold* account, const char* address, uint32_t gid) {
  PeerEntry* peer = get_peer_or_group(e, account, 0, address, gid, 1);
  if (!peer || (!gid && is_self(e, peer))) return nullptr;
  return peer;
}

// Opens the share window for duration_s, or keeps a later end (locked).
void open_share_window(CAPI* e, SessionState* s, uint32_t duration_s, uint64_t now) {
  if (s->loc_share_end_us && s->loc_share_end_us < now) location_close_share(s);
  uint64_t end = now + (uint64_t)duration_s * kSecond;
  if (s->loc_share_end_us < end) s->loc_share_end_us = end;
  uint32_t least = e->location.share_min_distance;
  if (s->loc_share_value == 0 || s->loc_share_value > least) s->loc_share_value = least;
  s->save_pending = 1;
  location_schedule(e, 1, now);
}

// ---- Peer location ---------------------------------------------------------

// The peer's stored distance as reported: 0 when stale (locked).
uint32_t reported_distance(CAPI* e, const PeerEntry* peer, uint32_t now) {
  uint32_t computed = peer->loc_distance_time;
  int own_fix_changed = e->location.current_changed_s > computed;
  if (peer->loc_flags & kPeerFlagOwnFixStale) return own_fix_changed ? 0 : peer->loc_distance;
  if (e->config.feature.loc_32 & kStaleByAge) return now - computed > kDistanceStaleS ? 0 : peer->loc_distance;
  return own_fix_changed ? 0 : peer->loc_distance;
}

// Fills fix and result from the peer's stored location (locked). 1 when
// the peer has no stored position (only the distance, -1, is filled), else 0.
int fill_peer_location(CAPI* e, PeerEntry* peer, LocationFix* fix, GeoResult* result) {
  uint32_t now = now_s();
  result->distance = peer->loc_distance_time ? (float)reported_distance(e, peer, now) : -1.0f;
  if (!peer->loc_latitude || !peer->loc_longitude) return 1;
  LocationFix there;
  geo_unpack(peer->loc_latitude, peer->loc_longitude, &there);
  if (e->config.feature.loc_32 & kReportPeerPosition) {
    fix->latitude = there.latitude;
    fix->longitude = there.longitude;
    fix->accuracy = peer->loc_accuracy;
    fix->valid = there.valid;
  }
  LocationFix here = e->session->loc_reported;
  GeoResult step;
  if (result->distance <= 0 && here.valid && geo_distance(&here, &there, &step) == 0) {
    result->distance = step.distance;
    result->bearing = step.bearing;
    result->final_bearing = step.final_bearing;
    peer->loc_distance = (uint32_t)lroundf(step.distance);
    peer->loc_distance_time = now;
  }
  result->speed = (float)peer->loc_speed;
  uint64_t age_ms = peer->loc_fix_time && now > peer->loc_fix_time ? (uint64_t)(now - peer->loc_fix_time) * 1000 : 0;
  fix->fix_time = peer->loc_fix_time ? (int64_t)(e->now_ms() - age_ms) : 0;
  return 0;
}

// ---- Nearby search -----------------------------------------------------------

int search_point_far(double coordinate) { return std::fabs(coordinate) > kCoordinateLimit; }

// The point a search looks around: the query's, or the own device fix when
// a coordinate lies beyond +-360 (-3 without one). 0 (locked).
int search_point(CAPI* e, const LocationQuery* query, LocationFix* point) {
  memset(point, 0, sizeof *point);
  point->latitude = query->latitude;
  point->longitude = query->longitude;
  if (search_point_far(query->latitude) || search_point_far(query->longitude)) {
    const LocationFix* current = &e->session->loc_reported;
    if (!current->valid || current->type != LOCATION_FIX_DEVICE) return -3;
    point->latitude = current->latitude;
    point->longitude = current->longitude;
  }
  geo_point_check(point);
  return 0;
}

// The own current position, accuracy and age (tags 11 to 14), and the
// distance from it to the point (locked).
void add_own_position(CAPI* e, LocationPdu* q, LocationFix* point, uint64_t now) {
  q->distance = LOCATION_DISTANCE_UNKNOWN;
  LocationFix here = e->session->loc_reported;
  if (!here.valid) return;
  GeoResult step;
  if (geo_distance(&here, point, &step) == 0) q->distance = (uint32_t)lroundf(step.distance);
  GeoPair packed;
  geo_pack(&packed, here.latitude, here.longitude);
  q->latitude = packed.lat;
  q->longitude = packed.lon;
  q->accuracy = (uint32_t)lround(here.accuracy);
  q->age = here.fix_time > 0 && now > (uint64_t)here.fix_time ? (uint32_t)((now - (uint64_t)here.fix_time) / kSecond)
                                                              : 0;
}

// Builds the search query into q (locked). 0, -1 for a point that cannot
// be used, -3 without the own fix it asks for.
int build_search(CAPI* e, const LocationQuery* query, int32_t option_a, int32_t option_b, LocationPdu* q) {
  LocationFix point;
  int r = search_point(e, query, &point);
  if (r != 0) return r;
  memset(q, 0, sizeof *q);
  GeoPair packed;
  GeoBox box;
  uint32_t radius = query->distance ? query->distance : kSearchRadiusM;
  if (!geo_pack(&packed, point.latitude, point.longitude) ||
      geo_search_box(&point, radius, &box, nullptr, nullptr, 1.0f) != 0)
    return -1;
  uint32_t now = now_s();
  q->search_id = now;
  if (option_a) q->flags |= kSearchOptionA;
  if (option_b) q->flags |= kSearchOptionB;
  q->expiry = query->expiry;
  q->duration = query->duration;
  q->box_lat_delta = box.lat_delta;
  q->box_lon_delta = box.lon_delta;
  q->box_distance = box.distance;
  q->point_latitude = packed.lat;
  q->point_longitude = packed.lon;
  add_own_position(e, q, &point, engine_clock_us());
  q->id = query->id;
  return 0;
}

// The ids found so far as 4-byte little-endian values into buf (as many
// as fit size bytes); the bytes written.
uint32_t encode_found(const LocationState* L, uint8_t* buf, uint32_t size) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < L->result_count && n + 4 <= size; i++, n += 4) {
    uint32_t id = L->results[i];
    for (int b = 0; b < 4; b++) buf[n + b] = (uint8_t)(id >> (8 * b));
  }
  return n;
}

}  // namespace

void location_search_forget_position(CAPI* e) {
  LocationState* L = &e->location;
  LocationPdu* q = L->search_query;
  if (!q) return;
  if (L->search_at_own_fix) {
    free(q);
    L->search_query = nullptr;
    L->search_at_own_fix = 0;
    return;
  }
  q->latitude = 0;
  q->longitude = 0;
  q->accuracy = 0;
  q->age = 0;
  q->distance = LOCATION_DISTANCE_UNKNOWN;
}

void location_search_end(CAPI* e) {
  if (!location_lock(e)) return;
  LocationState* L = &e->location;
  free(L->search_query);
  free(L->results);
  L->search_query = nullptr;
  L->results = nullptr;
  L->result_count = 0;
  L->result_capacity = 0;
  L->search_started = 0;
  L->search_at_own_fix = 0;
  L->search_time_s = 0;
  L->results_time_s = 0;
  location_unlock(e);
}

// ---------------------------------------------------------------------------
// Engine operations
// ---------------------------------------------------------------------------

int32_t LocationService::share(CAPI* e, const char* address, uint32_t gid, uint32_t duration_s, uint32_t distance_m,
                               int32_t flag) {
  return account_call_held(e, "location_share", (int32_t)-1, [&](const AccountHold* account) -> int32_t {
    if (!target_of(e, account, address, gid)) return -1;
    LocationPdu pdu;
    memset(&pdu, 0, sizeof pdu);
    pdu.duration = duration_s;
    pdu.accuracy = distance_m;
    if (flag) pdu.flags = LOCATION_FLAG_SHARE;
    int r = location_send_pdu(e, gid ? nullptr : address, gid, LOCATION_PDU_SHARE, &pdu);
    SessionState* s = location_lock(e);
    if (!s) return r;
    if (duration_s) open_share_window(e, s, duration_s, engine_clock_us());
    else location_close_share(s);  // the share ended
    location_unlock(e);
    save_settings(e);
    return r;
  });
}

// The record found is used within the hold of the account (engine/holds.h)
// the engine's call took, which this one stands for.
int32_t LocationService::get_peer(CAPI* e, const char* address, uint32_t gid, LocationQuery* query, LocationFix* fix,
                                  GeoResult* result) {
  return account_call_held(e, "location_get_peer", (int32_t)-1, [&](const AccountHold* account) -> int32_t {
    PeerEntry* peer = target_of(e, account, address, gid);
    if (!peer) return -1;
    LocationQuery q;
    memset(&q, 0, sizeof q);
    if (query) q = *query;
    if (gid) q.duration = 0;
    uint32_t limit = e->config.feature.loc_39;
    if (q.duration && !str_is_blank(address)) {
      if (limit == 0) return -1;
      if (q.duration < kMinSubscriptionS) q.duration = kMinSubscriptionS;
      int r = e->subscribe_location(kSubscribe, address, q.distance, q.duration, limit);
      if (r < 0) return r;
    }
    if (!location_lock(e)) return -1;
    int expired = peer->loc_expiry <= now_s();
    int never = !peer->loc_latitude && !peer->loc_longitude;
    location_unlock(e);
    if (expired) {
      LocationPdu pdu;
      memset(&pdu, 0, sizeof pdu);
      pdu.id = q.id;
      pdu.expiry = q.expiry;
      pdu.duration = q.duration;
      location_send_pdu(e, gid ? nullptr : address, gid, LOCATION_PDU_QUERY, &pdu);
      if (never) return 1;
    }
    LocationFix out;
    GeoResult step;
    memset(&out, 0, sizeof out);
    memset(&step, 0, sizeof step);
    if (!location_lock(e)) return -1;
    fill_peer_location(e, peer, &out, &step);
    location_unlock(e);
    if (fix) *fix = out;
    if (result) *result = step;
    return 0;
  });
}

int32_t LocationService::unsubscribe(CAPI* e, const char* address, uint32_t gid, int32_t cancel) {
  int r = e->subscribe_location(cancel ? kSubscribeCancel : kSubscribeQuery, address, 0, 0, e->config.feature.loc_39);
  if (cancel && r >= 0) {
    LocationPdu pdu;
    memset(&pdu, 0, sizeof pdu);
    location_send_pdu(e, address, gid, LOCATION_PDU_UNSUBSCRIBE, &pdu);
  }
  return r;
}

int32_t LocationService::search_nearby(CAPI* e, LocationQuery* query, int32_t option_a, int32_t option_b) {
  if (!query || !location_lock(e)) return -1;
  LocationState* L = &e->location;
  L->search_started = 1;
  uint32_t now = now_s();
  if (L->search_time_s && !L->results_time_s && now - L->search_time_s < kSearchWaitS) {
    location_unlock(e);
    return -2;
  }
  if (!L->search_query) L->search_query = static_cast<LocationPdu*>(calloc(1, sizeof(LocationPdu)));
  LocationPdu q;
  int r = L->search_query ? build_search(e, query, option_a, option_b, &q) : -1;
  if (r == 0) {
    *L->search_query = q;
    L->search_at_own_fix = search_point_far(query->latitude) || search_point_far(query->longitude);
    L->result_count = 0;
    L->search_time_s = q.search_id;
    L->results_time_s = 0;
  }
  location_unlock(e);
  return r == 0 ? location_send_pdu(e, nullptr, 0, LOCATION_PDU_NEARBY, &q) : r;
}

int32_t LocationService::search_more(CAPI* e, uint64_t search_id) {
  if (!location_lock(e)) return -1;
  LocationState* L = &e->location;
  if (!L->search_query || !L->search_time_s || !L->results_time_s) {
    location_unlock(e);
    return -3;
  }
  if (search_id != L->search_query->id) {
    location_unlock(e);
    return -1;
  }
  uint8_t found[LOCATION_PDU_MAX];
  LocationPdu q = *L->search_query;
  q.search_id = now_s();
  q.exclude = Blob{53, encode_found(L, found, sizeof found), found};
  L->search_query->search_id = q.search_id;
  L->search_time_s = q.search_id;
  L->results_time_s = 0;
  location_unlock(e);
  return location_send_pdu(e, nullptr, 0, LOCATION_PDU_NEARBY, &q);
}
