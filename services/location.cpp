// The own location: samples, the best fix, the movement filter, own updates,
// the meter, and the location operations of the engine.
#include "services/location.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "engine/app_calls.h"
#include "engine/capi.h"
#include "engine/session_state.h"
#include "engine/worker.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/random.h"
#include "runtime/ratelimit.h"

namespace {

constexpr uint64_t kSecond = 1000000;       // us
constexpr uint32_t kOptionLocation = 0x10;  // SessionState::options: the service is on
constexpr uint32_t kMeterRunning = 0x20;    // SessionState::location_flags
// Location options (FeatureConfig tag 32).
constexpr uint32_t kAcceptOther = 0x100;       // accept type-2 fixes
constexpr uint32_t kAcceptHeldDevice = 0x200;  // device fixes while the device flag is set

constexpr uint64_t kHoldAfterOther = 60 * kSecond;  // every sample refused after a refused type-2 fix
constexpr uint64_t kStaleSample = 15 * kSecond;     // older than the last fix sent
constexpr uint64_t kManualSpacing = 4 * kSecond;
constexpr double kManualMinMove = 30.0;  // m
// A forced schedule waits 5 s and an unforced one 1 s, but the 5 s also applies to both while the
// last own update is less than 5 s old (see location_schedule).
constexpr uint64_t kSendForced = 5 * kSecond;
constexpr uint64_t kSendSoon = 1 * kSecond;
constexpr uint64_t kSampleWindow = 7200 * kSecond;  // samples a best fix looks at
constexpr uint64_t kWideSpan = 3600 * kSecond;
constexpr uint64_t kHourly = 3600 * kSecond;
constexpr uint64_t kStartGrace = 30 * kSecond;  // without a sample the service switches off
constexpr uint64_t kFixRequestSpacing = 900 * kSecond;
constexpr uint64_t kFirstUpdateGap = 7200 * kSecond;
constexpr double kNoAccuracy = 1000000.0;  // m

// Null means random32. The pointer is atomic because draw() loads it without a lock while
// location_set_random may store a new one.
std::atomic<uint32_t (*)(void)> g_draw{nullptr};

// Keeps own updates and the off PDU in order: each is handed to the engine
// under it, an update only when no switch-off came since it was built.
// Process-wide; taken with no other lock held; the session lock and the
// store's send_lock are taken under it. What the engine's message operation
// has for the application meanwhile is told once it is let go
// (engine/app_calls.h), so the application never runs under it.
struct SendOrder {
  mutex_t lock;
  SendOrder() { mutex_init_recursive(&lock); }
};

// The static is built on the first call, so the mutex exists before anyone can take it, whatever
// the order in which globals are initialised.
mutex_t* send_order() {
  static SendOrder order;
  return &order.lock;
}

uint32_t draw() {
  uint32_t (*fn)(void) = g_draw.load();
  return fn ? fn() : random32();
}

LocationFix* current_fix(CAPI* e) { return &e->session->loc_reported; }
LocationFix* candidate_fix(CAPI* e) { return &e->session->loc_current; }
LocationFix* manual_fix(CAPI* e) { return &e->session->loc_manual; }

// An end of 0 means no window at all, not an endless one, and the end itself still counts as open.
int window_open(uint64_t end, uint64_t now) { return end != 0 && now <= end; }
int share_open(CAPI* e, uint64_t now) { return window_open(e->session->loc_share_end_us, now); }

// Cuts to full seconds, so 2,999,999 us give 2. A time at or after now gives 0 instead of wrapping
// round to a huge age.
uint32_t whole_seconds(uint64_t now, int64_t then) {
  return (int64_t)now > then ? (uint32_t)(((int64_t)now - then) / (int64_t)kSecond) : 0;
}

void clear_manual(CAPI* e) {
  SessionState* s = e->session;
  memset(&s->loc_manual, 0, sizeof s->loc_manual);
  s->loc_manual_position = 0;
  s->loc_manual_us = 0;
  s->loc_manual_expiry_us = 0;
}

int manual_live(CAPI* e, uint64_t now) {
  // Expiry 0 means the manual location has no end. One that expires exactly now is already over,
  // which matches the test in location_send_update.
  const SessionState* s = e->session;
  return s->loc_manual.valid && (s->loc_manual_expiry_us == 0 || s->loc_manual_expiry_us > now);
}

// ---- Storing a sample ------------------------------------------------------

// Refusals before the sample is looked at (steps 1 to 4 of location_set).
int refused(CAPI* e, int type, uint64_t age_us, double accuracy, LocationWork* work, uint64_t now) {
  const FeatureConfig* f = &e->config.feature;
  LocationState* L = &e->location;
  if (type == LOCATION_FIX_DEVICE) {
    // While a share window is open, the accuracy and age limits do not apply to device fixes.
    // Outside it, a limit of 0 switches that check off.
    if (!share_open(e, now)) {
      if (f->loc_35 && accuracy > f->loc_35) return 1;
      // The age is cut to whole seconds first: with a limit of 60, a sample 60.9 s old passes and
      // one 61 s old is refused.
      if (f->loc_34 && age_us / kSecond > f->loc_34) return 1;
    }
    if (e->worker.device_flag && !(f->loc_32 & kAcceptHeldDevice)) return 1;
  }
  if (type == LOCATION_FIX_OTHER && !(f->loc_32 & kAcceptOther)) {
    // The hourly mark is moved to the end of the hold, so that timer_locked, in the foreground and
    // with no send planned, then asks for a new fix or switches the service off.
    L->hold_until_us = now + kHoldAfterOther;
    L->next_hourly_us = L->hold_until_us;
    return 1;
  }
  if (L->hold_until_us > now) return 1;
  // The limiter is asked last, so samples refused by the checks above do not reach it.
  if (rate_limit_hit(&e->config.location_limit)) {
    LOG_E("location rate limit exceeded\n");
    work->save = 1;
    return 1;
  }
  return 0;
}

int store_sample(CAPI* e, uint64_t age_us, int type, uint32_t duration_s, double latitude, double longitude,
                 double accuracy, LocationWork* work, uint64_t now) {
  if (type == LOCATION_FIX_MANUAL) {
    // A manual point is taken as exact and made now, whatever age and accuracy the caller passed.
    age_us = 0;
    accuracy = 0;
  }
  if (refused(e, type, age_us, accuracy, work, now)) return -1;
  // Without this cap the unsigned subtraction for fix_time would wrap for an age larger than the
  // clock value; with it such a sample gets fix time 0.
  if (age_us > now) age_us = now;
  LocationFix sample;
  memset(&sample, 0, sizeof sample);
  sample.latitude = latitude;
  sample.longitude = longitude;
  sample.accuracy = accuracy;
  sample.type = (uint8_t)type;
  sample.fix_time = (int64_t)(now - age_us);
  sample.receive_time = (int64_t)now;
  if (!geo_point_check(&sample)) {
    // A manual sample whose point fails the check removes the manual location that was held. The
    // force flag lets the next update go out without it even if the device has not moved, and the
    // application is asked for a fix. The call still returns -1.
    if (type == LOCATION_FIX_MANUAL && manual_fix(e)->valid) {
      clear_manual(e);
      e->location.force = 1;
      work->fix_wanted = 1;
    } else if (type == LOCATION_FIX_MANUAL) {
      clear_manual(e);
    }
    return -1;
  }
  if (type == LOCATION_FIX_MANUAL) return location_set_manual(e, &sample, duration_s, now);
  return location_add_sample(e, &sample, now);
}

// ---- Best fix ------------------------------------------------------------------

struct Candidates {
  // Holds ring slots, not copies of the samples; spread[k] belongs to the sample in slot index[k].
  int index[LOCATION_RING_SIZE];
  double spread[LOCATION_RING_SIZE];
  int count;
};

// Candidates among the samples of the last 7200 s, with each one's distance
// (in degrees) from their mean position; 1 when the fix times of those
// samples span more than 3600 s.
int gather(CAPI* e, Candidates* c, uint64_t now) {
  LocationState* L = &e->location;
  int64_t since = now > kSampleWindow ? (int64_t)(now - kSampleWindow) : 0;
  int64_t first = INT64_MAX, last = INT64_MIN;
  double lat = 0, lon = 0;
  int n = 0;
  c->count = 0;
  for (int i = 0; i < L->ring_count; i++) {
    const LocationFix* f = &L->ring[i];
    // The window goes by the time of receipt, while the span returned at the end goes by fix time.
    if (f->receive_time < since) continue;
    first = f->fix_time < first ? f->fix_time : first;
    last = f->fix_time > last ? f->fix_time : last;
    lat += f->latitude;
    lon += f->longitude;
    n++;
    // The mean takes in every sample of the window, even those an earlier selection used up. A
    // candidate must also still be valid and have arrived after the last own update, so the older
    // samples steady the mean without being chosen again.
    if (f->receive_time > (int64_t)e->session->loc_update_sent_us && f->valid) c->index[c->count++] = i;
  }
  if (n == 0) return 0;
  for (int k = 0; k < c->count; k++) {
    const LocationFix* f = &L->ring[c->index[k]];
    // The sum of the two absolute differences, not a true distance: with the mean at 50.0, 10.0, a
    // sample at 50.2, 10.1 has a spread of 0.3.
    c->spread[k] = fabs(f->latitude - lat / n) + fabs(f->longitude - lon / n);
  }
  return last - first > (int64_t)kWideSpan;
}

// Drops the candidates that lie far beyond the closest one to the mean.
void drop_outliers(CAPI* e, const Candidates* c, int wide) {
  double lo = 1000, hi = 0;
  for (int k = 0; k < c->count; k++) {
    lo = c->spread[k] < lo ? c->spread[k] : lo;
    hi = c->spread[k] > hi ? c->spread[k] : hi;
  }
  double limit = wide ? 1.0 : 0.5;
  if (hi - lo <= limit) return;
  // The cut lies halfway between the smallest and the largest spread. With spreads 0.1 and 0.9 and
  // the limit 0.5, the range 0.8 is over the limit, the margin is 0.4, and the sample at 0.9 lies
  // beyond 0.5 and loses its valid flag.
  double margin = (hi - lo) / 2;
  if (margin > 2) margin = 3;
  int beyond = 0;
  for (int k = 0; k < c->count; k++) beyond += c->spread[k] > lo + margin;
  if (beyond == c->count) return;
  for (int k = 0; k < c->count; k++)
    if (c->spread[k] > lo + margin) e->location.ring[c->index[k]].valid = 0;
}

// The most accurate valid candidate (earliest on ties), else ring slot 0.
int most_accurate(CAPI* e, const Candidates* c) {
  int best = 0;
  double accuracy = kNoAccuracy;
  for (int k = 0; k < c->count; k++) {
    const LocationFix* f = &e->location.ring[c->index[k]];
    // The strict comparison keeps the first of equally accurate candidates, and the valid test
    // leaves out those that drop_outliers has just struck.
    if (f->valid && f->accuracy < accuracy) {
      accuracy = f->accuracy;
      best = c->index[k];
    }
  }
  return best;
}

// ---- Movement filter -------------------------------------------------------------

double speed_factor(double avg_speed) {
  // The higher the average speed, the smaller the factor by which a single step may exceed it.
  if (avg_speed > 200) return 1.2;
  if (avg_speed > 50) return 2;
  if (avg_speed > 30) return 3;
  if (avg_speed > 10) return 4;
  return 5;
}

// Step 3: a device sample far from the current fix at a speed no recent
// movement explains.
int implausible(LocationState* L, const LocationFix* sample, double speed) {
  // An average below 1 says nothing about recent movement, so it starts anew from this sample's
  // speed. This happens for every type and distance, before the return below.
  if (L->avg_speed < 1) L->avg_speed = speed;
  if (sample->type != LOCATION_FIX_DEVICE || L->step.distance <= 500) return 0;
  // The new speed enters the average with weight two before it is judged. From an average of 90, a
  // speed of 300 gives 230, the limit is 230 * 1.2 = 276, and the sample is refused. The average
  // stays at 230 even then, so a second step at 300 gives about 277, a limit of about 332, and
  // passes.
  L->avg_speed = (L->avg_speed + 2 * speed) / 3;
  return speed >= 20 && (speed > 1000 || speed > L->avg_speed * speed_factor(L->avg_speed));
}

// Steps 4 to 7: whether the accepted sample is worth an update.
int significant(CAPI* e, const LocationFix* sample, uint64_t now) {
  SessionState* s = e->session;
  LocationState* L = &e->location;
  uint32_t age_limit = e->config.feature.loc_34;
  // The current fix has used up nine tenths of the age limit: with a limit of 100 s, an update is
  // due once it is 90 s old, however little the device moved.
  if (age_limit && (uint64_t)whole_seconds(now, current_fix(e)->fix_time) * 10 >= (uint64_t)age_limit * 9) return 1;
  double sent = s->loc_sent_accuracy;
  double coarse = share_open(e, now) ? 30 : 50;
  // A much better accuracy is worth an update by itself, provided the one sent was coarse. With no
  // share open, 100 m sent and 40 m now qualifies, since 40 is less than half of 100; 45 m sent
  // does not, being under the 50 m bound.
  if (sent > sample->accuracy && sent > coarse && (sent - sample->accuracy > 250 || sample->accuracy < sent / 2))
    return 1;
  // A step shorter than the sample's own error does not count as movement.
  if (L->step.distance < sample->accuracy) return 0;
  // The smallest of the distances in force wins: an open request or share window can only lower
  // the general minimum, never raise it.
  uint32_t threshold = L->min_distance;
  if (window_open(s->loc_request_end_us, now) && s->loc_request_value < threshold) threshold = s->loc_request_value;
  if (share_open(e, now) && L->share_min_distance < threshold) threshold = L->share_min_distance;
  // Before the first update is counted in this state, a last update more than two hours back is
  // enough. A stored time of 0 passes as well, because the difference is then the whole clock
  // value.
  if (L->updates_sent == 0 && now - s->loc_update_sent_us > kFirstUpdateGap) return 1;
  return L->step.distance > threshold ? 1 : 0;
}

// ---- Own update --------------------------------------------------------------------

uint32_t rounded(double metres) { return metres > 0 ? (uint32_t)lround(metres) : 0; }

// The manual location as the update's point (step 3).
int put_manual(CAPI* e, LocationPdu* pdu) {
  // Returns 0 when the point was written, -1 when it cannot be packed (the manual location is then
  // cleared) and -2 when it lies too far from the current fix. On either failure the caller gives
  // up the update.
  SessionState* s = e->session;
  LocationFix* m = manual_fix(e);
  GeoPair point;
  uint64_t packed = geo_pack(&point, m->latitude, m->longitude);
  if (!packed) {
    clear_manual(e);
    return -1;
  }
  uint32_t distance = LOCATION_DISTANCE_UNKNOWN;
  LocationFix here = *current_fix(e), there = *m;
  GeoResult r;
  // Half the error of the current fix is added to the distance: 100 m away with an accuracy of 40
  // m gives 120, and that sum is what the limit below is compared with.
  if (here.valid && geo_distance(&here, &there, &r) == 0) distance = rounded(r.distance + here.accuracy / 2);
  uint32_t limit = e->config.feature.loc_33;
  if (limit && distance > limit) return -2;
  pdu->point_latitude = point.lat;
  pdu->point_longitude = point.lon;
  pdu->distance = distance;
  pdu->flags |= LOCATION_FLAG_MANUAL;
  s->loc_manual_position = packed;
  s->loc_manual_us = (uint64_t)m->fix_time;
  return 0;
}

// The privacy offset (step 4): a point up to the privacy radius away.
void put_privacy_point(CAPI* e, uint32_t accuracy, LocationPdu* pdu) {
  uint32_t radius = e->config.feature.loc_36;
  const LocationFix* here = current_fix(e);
  // A radius no larger than the accuracy adds nothing. This return also keeps the radius above
  // zero for the remainder below.
  if (!here->valid || radius <= accuracy) return;
  uint32_t r = draw() % radius;
  if (r <= accuracy) return;
  GeoResult move;
  memset(&move, 0, sizeof move);
  // The move is shortened by the accuracy, and the full r is reported as the distance. With a
  // radius of 1000, an accuracy of 50 and r = 300, the point moves 250 m and the distance reads
  // 300.
  move.distance = (float)(r - accuracy);
  move.bearing = (float)(draw() % 90);
  LocationFix point = *here;
  geo_destination(here, &move, &point);
  GeoPair p;
  if (!geo_pack(&p, point.latitude, point.longitude)) return;
  pdu->point_latitude = p.lat;
  pdu->point_longitude = p.lon;
  pdu->distance = r;
}

void put_position(CAPI* e, uint32_t searchable_m, LocationPdu* pdu) {
  const LocationFix* here = current_fix(e);
  uint32_t limit = e->config.feature.loc_45;
  // A configured limit of 0 leaves the requested distance uncapped.
  if (limit && searchable_m > limit) searchable_m = limit;
  GeoBox box;
  // The search box is built around device fixes only. If it is left out or fails, the box fields
  // keep the zeros the caller put there.
  if (searchable_m && here->valid && here->type == LOCATION_FIX_DEVICE &&
      geo_search_box(here, searchable_m, &box, nullptr, nullptr, 1.0f) == 0) {
    pdu->box_lat_delta = box.lat_delta;
    pdu->box_lon_delta = box.lon_delta;
    pdu->box_distance = box.distance;
  }
  GeoPair p = {0, 0};
  if (here->valid) geo_pack(&p, here->latitude, here->longitude);
  pdu->latitude = p.lat;
  pdu->longitude = p.lon;
  pdu->accuracy = rounded(here->accuracy);
}

// ---- Timer -----------------------------------------------------------------------

uint64_t timer_locked(CAPI* e, LocationWork* work, uint64_t now) {
  // Returns the microseconds until the next look is useful, or 0 when there is no time to wait
  // for. It runs under the session lock, so it only notes in work what location_finish must do
  // later.
  SessionState* s = e->session;
  LocationState* L = &e->location;
  if (!(s->options & kOptionLocation)) return 0;
  if (!L->next_send_us && L->next_hourly_us && e->foreground) {
    if (now < L->next_hourly_us) return L->next_hourly_us - now;
    if (current_fix(e)->valid) {
      // Cleared so that the application is asked once; the next run through the send branch below
      // sets the mark again.
      L->next_hourly_us = 0;
      work->fix_wanted = 1;
    } else {
      work->switch_off = 1;
    }
    return 0;
  }
  if (!L->ring_count) {
    // With an empty ring the service gets 30 s from the engine's creation to receive a first
    // sample before it is switched off.
    uint64_t end = e->created_s * kSecond + kStartGrace;
    if (now < end) return end - now;
    work->switch_off = 1;
    return 0;
  }
  if (!L->next_send_us) return 0;
  uint64_t due = L->next_send_us;
  // The minimum interval can only push the send back: last update at 100 s, interval 60 s and a
  // planned send at 110 s make it due at 160 s.
  if (s->loc_update_sent_us && s->loc_update_sent_us + L->min_interval_us > due)
    due = s->loc_update_sent_us + L->min_interval_us;
  if (now < due) return due - now;
  // The selection must come first, because it sets the pending flag and the current fix that
  // location_send_update then reads.
  location_select_best(e, work, now);
  location_send_update(e, s->loc_searchable_m, s->loc_visibility, work, now);
  L->next_send_us = 0;
  // Set only after the update is built, since its duration field is measured from the previous
  // value. The new time also marks where gather starts looking for candidates.
  if (work->send) s->loc_update_sent_us = now;
  // With a manual location that will expire, the follow-up is set to its expiry instead of an hour
  // from now.
  if (manual_fix(e)->valid && s->loc_manual_expiry_us > now) {
    L->next_hourly_us = s->loc_manual_expiry_us;
    return 0;
  }
  L->next_hourly_us = now + kHourly;
  return kHourly;
}

// ---- Login values ----------------------------------------------------------------

// The newest fix: the current one while the ring holds samples, else the
// candidate.
const LocationFix* newest_fix(CAPI* e) { return e->location.ring_count ? current_fix(e) : candidate_fix(e); }

int report_due_locked(CAPI* e, uint64_t now) {
  SessionState* s = e->session;
  // While a send is still planned for later, nothing is due here.
  if (!current_fix(e)->valid || e->location.next_send_us > now) return 0;
  // A fix that went out in an own update counts as reported too, so the mark is raised even when
  // only the question was asked.
  if (s->loc_reported_us < s->loc_sent_us) s->loc_reported_us = s->loc_sent_us;
  // The newest fix must be more than 15 s younger than the one reported: after a fix of 100 s, one
  // of 115 s is not due and one of 116 s is.
  return newest_fix(e)->fix_time > (int64_t)(s->loc_reported_us + kStaleSample);
}

// ---- Settings ----------------------------------------------------------------------

// A rate-limited value of the update (visibility, searchable distance).
void set_update_value(CAPI* e, uint32_t SessionState::*field, uint32_t value, const char* operation) {
  uint64_t now = engine_clock_us();
  SessionState* s = location_lock(e);
  if (!s) return;
  LocationWork work;
  memset(&work, 0, sizeof work);
  if (rate_limit_hit(&e->config.location_limit)) {
    LOG_E("%s: location rate limit exceeded\n", operation);
    work.save = 1;
  } else if (s->*field != value) {
    // Only a real change is stored and sent. The force flag is needed because the position may be
    // the same, in which case the update carries LOCATION_FLAG_NO_CHANGE.
    s->*field = value;
    s->save_pending = 1;
    if (current_fix(e)->valid) {
      e->location.force = 1;
      location_schedule(e, 1, now);
    }
  }
  location_unlock(e);
  location_finish(e, &work);
}

// ---- Sending and switching off ----------------------------------------------

// Hands an own update on unless the service was switched off since it was built.
void send_update(CAPI* e, LocationWork* work) {
  mutex_lock(send_order());
  app_calls_hold();
  SessionState* s = location_lock(e);
  // The count was copied into work when the update was built; any switch-off since then has raised
  // it, and the update is dropped. The session lock is let go before the send, but the order lock
  // stays, so no switch-off can slip in between.
  int still_on = s && e->location.off_count == work->off_count;
  if (s) location_unlock(e);
  if (still_on) location_send_pdu(e, nullptr, 0, LOCATION_PDU_UPDATE, &work->pdu);
  mutex_unlock(send_order());
  app_calls_release();
}

// Drops what would send or widen an update once the service is off (locked).
void switch_off_locked(CAPI* e, SessionState* s) {
  current_fix(e)->valid = 0;
  manual_fix(e)->valid = 0;
  s->loc_sent_position = 0;
  s->loc_manual_position = 0;
  location_close_share(s);
  location_search_forget_position(e);
  LocationState* L = &e->location;
  L->ring_count = 0;
  L->ring_next = 0;
  L->ring_new = 0;
  L->next_send_us = 0;
  L->force = 0;
  L->pending = 0;
  // Makes send_update drop each update that was built before this point but not yet handed on.
  L->off_count++;
}

}  // namespace

// ---------------------------------------------------------------------------
// Lock and deferred work
// ---------------------------------------------------------------------------

SessionState* location_lock(CAPI* e) {
  // Null means that no lock was taken, so the caller must not call location_unlock then.
  if (!e->session) return nullptr;
  session_lock(e);
  return e->session;
}

void location_unlock(CAPI* e) { session_unlock(e); }

void location_finish(CAPI* e, LocationWork* work) {
  // Call this only after location_unlock: send_update takes the order lock, which must come before
  // the session lock. The update goes out before a switch-off asked for in the same work, and the
  // listener is told last.
  if (work->send) send_update(e, work);
  if (work->save) save_settings(e);
  if (work->switch_off) e->set_options(kOptionLocation, 0);
  INotify* l = (work->fix_wanted || work->changed) ? e->get_listener(0) : nullptr;
  if (l && work->fix_wanted) l->on_location(0, LOCATION_EVENT_FIX_WANTED, 0, 0, nullptr, 0);
  if (l && work->changed) l->on_location(0, LOCATION_EVENT_CHANGED, 0, 0, nullptr, 0);
}

void location_set_random(uint32_t (*fn)(void)) { g_draw.store(fn); }

// ---------------------------------------------------------------------------
// Steps
// ---------------------------------------------------------------------------

int location_add_sample(CAPI* e, const LocationFix* sample, uint64_t now) {
  SessionState* s = e->session;
  LocationState* L = &e->location;
  if (!(s->options & kOptionLocation)) {
    // A sample switches the service on by itself, and the force flag makes its first update go out
    // without any movement.
    s->options |= kOptionLocation;
    s->save_pending = 1;
    L->force = 1;
  }
  // A sample more than 15 s older than the last fix sent would take the position back in time. The
  // service stays switched on even if the sample is refused here.
  if (s->loc_sent_us && sample->fix_time + (int64_t)kStaleSample < (int64_t)s->loc_sent_us) return -1;
  // Once the ring is full, the oldest sample is overwritten.
  L->ring[L->ring_next] = *sample;
  L->ring_next = (uint8_t)((L->ring_next + 1) % LOCATION_RING_SIZE);
  if (L->ring_count < LOCATION_RING_SIZE) L->ring_count++;
  L->ring_new = 1;
  location_schedule(e, 1, now);
  return 0;
}

int location_set_manual(CAPI* e, const LocationFix* sample, uint32_t duration_s, uint64_t now) {
  SessionState* s = e->session;
  LocationFix* m = manual_fix(e);
  if (m->valid) {
    // A new manual point must come more than 4 s after the held one and lie at least 30 m away.
    // Repeating the same place therefore does not extend its expiry.
    if ((int64_t)now - m->receive_time <= (int64_t)kManualSpacing) return -1;
    LocationFix a = *m, b = *sample;
    GeoResult r;
    if (geo_distance(&a, &b, &r) == 0 && r.distance < kManualMinMove) return -1;
  }
  *m = *sample;
  s->loc_manual_expiry_us = duration_s ? now + (uint64_t)duration_s * kSecond : 0;
  e->location.force = 1;
  location_schedule(e, 0, now);
  return 0;
}

void location_close_share(SessionState* s) {
  // Expects the session lock to be held; the save itself is left to whoever acts on save_pending.
  s->loc_share_end_us = 0;
  s->loc_share_value = 0;
  s->save_pending = 1;
}

void location_schedule(CAPI* e, int force, uint64_t now) {
  LocationState* L = &e->location;
  uint64_t sent = e->session->loc_update_sent_us;
  uint64_t delay = force ? kSendForced : kSendSoon;
  if (sent && now - sent < kSendForced) delay = kSendForced;
  // The planned time only moves later. With a send planned for 105 s, a forced call at 103 s moves
  // it to 108 s, so samples close together share one update; a time further off is left alone.
  if (L->next_send_us < now + delay) L->next_send_us = now + delay;
  wake_worker(e);
}

void location_select_best(CAPI* e, LocationWork* work, uint64_t now) {
  LocationState* L = &e->location;
  // Without a sample since the last selection the current fix stands, and the candidates are not
  // judged a second time.
  if (!L->ring_new) return;
  L->ring_new = 0;
  Candidates c;
  int wide = gather(e, &c, now);
  if (c.count == 0) return;
  int best = c.index[0];
  if (c.count > 1) {
    drop_outliers(e, &c, wide);
    best = most_accurate(e, &c);
  }
  // Copied before the loop below clears the valid flags. Each candidate is used in one selection
  // only; afterwards it merely counts towards the mean.
  LocationFix winner = L->ring[best];
  for (int k = 0; k < c.count; k++) L->ring[c.index[k]].valid = 0;
  winner.valid = 1;
  location_set_current(e, &winner, work, now);
}

int location_set_current(CAPI* e, LocationFix* sample, LocationWork* work, uint64_t now) {
  SessionState* s = e->session;
  LocationState* L = &e->location;
  // location_check_sample overwrites both steps, so they are kept here to be put back if the
  // sample is refused.
  GeoResult step = L->step, candidate_step = L->candidate_step;
  int r = location_check_sample(e, sample, now);
  *candidate_fix(e) = *sample;
  // The candidate is replaced even by a refused sample, but only after the check, which measures
  // from the old one. The next speed is thus taken from the latest sample seen, not from the last
  // one accepted.
  s->loc_fix_position = geo_pack(nullptr, sample->latitude, sample->longitude);
  s->loc_fix_us = (uint64_t)sample->fix_time;
  if (r < 0) {
    L->step = step;
    L->candidate_step = candidate_step;
    return r;
  }
  // Every accepted step counts for the meter, including those too small for an update. An end of 0
  // lets it run until it is stopped.
  if ((s->location_flags & kMeterRunning) && (s->loc_meter_end_us == 0 || s->loc_meter_end_us > now))
    s->loc_meter_m += L->step.distance;
  *current_fix(e) = *sample;
  L->current_changed_s = (uint32_t)(now / kSecond);
  s->save_pending = 1;
  // The application hears of the first accepted fix in any case, later only of significant ones.
  // Only a significant one sets pending and so leads to an update without the no-change flag.
  if (r == 1 || !L->first_reported) {
    work->changed = 1;
    L->first_reported = 1;
  }
  if (r == 1) L->pending = 1;
  return r;
}

int location_check_sample(CAPI* e, LocationFix* sample, uint64_t now) {
  LocationState* L = &e->location;
  const LocationFix* candidate = candidate_fix(e);
  // Type 0 means there is no earlier sample to measure from. Such a first sample, and any type-2
  // fix, is accepted as significant with both steps set to zero.
  if (candidate->type == 0 || sample->type == LOCATION_FIX_OTHER) {
    memset(&L->step, 0, sizeof L->step);
    memset(&L->candidate_step, 0, sizeof L->candidate_step);
    return 1;
  }
  LocationFix from = *current_fix(e);
  if (geo_distance(&from, sample, &L->step) != 0) return -1;
  L->candidate_step = L->step;
  // The two differ after a refused sample. The step from the current fix then gives the distance
  // moved, and the step from the candidate gives the speed to judge.
  if (candidate->fix_time != from.fix_time) {
    LocationFix last = *candidate;
    if (geo_distance(&last, sample, &L->candidate_step) != 0) return -1;
  }
  if (implausible(L, sample, L->candidate_step.speed)) {
    sample->valid = 0;
    return -1;
  }
  return significant(e, sample, now);
}

int location_send_update(CAPI* e, uint32_t searchable_m, uint32_t visibility, LocationWork* work, uint64_t now) {
  SessionState* s = e->session;
  LocationState* L = &e->location;
  // The forced update after an expiry tells the others the device's own position again in place of
  // the manual one.
  if (manual_fix(e)->valid && s->loc_manual_expiry_us && s->loc_manual_expiry_us <= now) {
    clear_manual(e);
    L->force = 1;
  }
  // Returning 0 does not mean that an update was built; the caller must look at work->send.
  if (!L->force && !L->pending) return 0;
  s->save_pending = 1;
  LocationPdu* pdu = &work->pdu;
  memset(pdu, 0, sizeof *pdu);
  pdu->visibility = (uint16_t)visibility;
  // Comes before the privacy point, which needs the accuracy written here.
  put_position(e, searchable_m, pdu);
  if (manual_fix(e)->valid) {
    int r = put_manual(e, pdu);
    // Force and pending are still set at this point, so the change is not lost and a later send
    // can carry it.
    if (r != 0) return r;
  } else {
    put_privacy_point(e, pdu->accuracy, pdu);
  }
  const LocationFix* here = current_fix(e);
  pdu->age = here->fix_time ? whole_seconds(now, here->fix_time) : 0;
  if (!L->pending) pdu->flags |= LOCATION_FLAG_NO_CHANGE;
  if (s->loc_update_sent_us) pdu->duration = whole_seconds(now, (int64_t)s->loc_update_sent_us);
  pdu->extra_distance = L->candidate_step.distance > 0 ? (uint32_t)L->candidate_step.distance : 0;
  pdu->speed = L->step.speed > 0 ? (uint32_t)L->step.speed : 0;
  s->loc_sent_position = here->valid ? geo_pack(nullptr, here->latitude, here->longitude) : 0;
  // This is the time of the fix, not of the sending; timer_locked keeps the sending time in
  // loc_update_sent_us.
  s->loc_sent_us = (uint64_t)here->fix_time;
  s->loc_sent_accuracy = pdu->accuracy;
  L->updates_sent++;
  L->force = 0;
  L->pending = 0;
  work->send = 1;
  work->off_count = L->off_count;
  work->save = 1;
  return 0;
}

void location_request_fix(CAPI* e, LocationWork* work, uint64_t now) {
  LocationState* L = &e->location;
  // At most one request in 900 s by this path; 0 means none was made yet.
  if (L->last_fix_request_us && now - L->last_fix_request_us < kFixRequestSpacing) return;
  L->last_fix_request_us = now;
  work->fix_wanted = 1;
}

// ---------------------------------------------------------------------------
// What the engine calls
// ---------------------------------------------------------------------------

uint64_t location_timer(CAPI* e) {
  if (!e->is_logged_in()) return 0;
  uint64_t now = engine_clock_us();
  if (!location_lock(e)) return 0;
  // The pattern of the entry points here: what must happen outside the session lock is collected
  // in work, the lock is let go, and location_finish carries it out.
  LocationWork work;
  memset(&work, 0, sizeof work);
  uint64_t wait = timer_locked(e, &work, now);
  location_unlock(e);
  location_finish(e, &work);
  return wait;
}

int location_report_due(CAPI* e) {
  uint64_t now = engine_clock_us();
  if (!location_lock(e)) return 0;
  int due = report_due_locked(e, now);
  location_unlock(e);
  return due;
}

uint32_t location_take_pending_age(CAPI* e, int count) {
  uint64_t now = engine_clock_us();
  SessionState* s = location_lock(e);
  if (!s) return 0;
  uint32_t age = 0;
  if (report_due_locked(e, now)) {
    const LocationFix* newest = newest_fix(e);
    // Marks the fix as reported, so the next call finds nothing due until a fix more than 15 s
    // newer arrives.
    s->loc_reported_us = (uint64_t)newest->fix_time;
    s->save_pending = 1;
    age = whole_seconds(now, newest->fix_time);
    // 0 is the answer for nothing pending, so a fix less than a second old is given as 1.
    if (age < 1) age = 1;
    if (count) e->location.updates_sent++;
  }
  location_unlock(e);
  return age;
}

uint32_t location_last_sent_age(CAPI* e) {
  uint64_t now = engine_clock_us();
  SessionState* s = location_lock(e);
  if (!s) return 0;
  uint32_t age = s->loc_sent_us ? whole_seconds(now, (int64_t)s->loc_sent_us) : 0;
  location_unlock(e);
  return age;
}

void location_on_foreground(CAPI* e, uint64_t now) {
  SessionState* s = location_lock(e);
  if (!s) return;
  LocationWork work;
  memset(&work, 0, sizeof work);
  int meter = s->loc_meter_start_us && (s->loc_meter_end_us == 0 || s->loc_meter_end_us < now);
  if (current_fix(e)->valid && now >= s->loc_sent_us + kFixRequestSpacing && (meter || share_open(e, now)))
    location_request_fix(e, &work, now);
  location_unlock(e);
  location_finish(e, &work);
}

void location_enable(CAPI* e, int on) {
  if (on) {
    if (location_lock(e)) {
      // Switching on only sets the option; updates start once a sample arrives.
      e->session->options |= kOptionLocation;
      location_unlock(e);
    }
    return;
  }
  // The order lock is held from before the state is cleared until the off PDU is handed over. An
  // update already handed on thus precedes it, and one still waiting sees the raised count and is
  // dropped.
  mutex_lock(send_order());
  app_calls_hold();
  SessionState* s = location_lock(e);
  if (s) {
    switch_off_locked(e, s);
    location_unlock(e);
    LocationPdu pdu;
    memset(&pdu, 0, sizeof pdu);
    location_send_pdu(e, nullptr, 0, LOCATION_PDU_OFF, &pdu);
  }
  mutex_unlock(send_order());
  app_calls_release();
}

// ---------------------------------------------------------------------------
// Engine operations
// ---------------------------------------------------------------------------

void LocationService::set_params(CAPI* e, uint32_t min_distance_m, uint32_t share_distance_m, uint32_t min_interval) {
  // The parameters live in the engine's own location state, so they are stored even without a
  // session, in which case there is no lock to take.
  int locked = location_lock(e) != nullptr;
  e->location.params_set = 1;
  e->location.min_distance = min_distance_m;
  e->location.share_min_distance = share_distance_m;
  uint64_t ms = min_interval;
  if (ms < LOCATION_MIN_INTERVAL_MS) ms = LOCATION_MIN_INTERVAL_MS;
  // Worked out in 64 bits: 5,000,000 ms become 5,000,000,000 us, more than 32 bits hold.
  e->location.min_interval_us = ms * 1000;
  if (locked) location_unlock(e);
}

int32_t LocationService::set(CAPI* e, uint64_t age_us, int32_t type, uint32_t duration_s, double latitude,
                             double longitude, double accuracy) {
  // Checked before the type is narrowed to one byte for the stored sample.
  if (type < LOCATION_FIX_DEVICE || type > LOCATION_FIX_MANUAL) return -1;
  uint64_t now = engine_clock_us();
  if (!location_lock(e)) return -1;
  LocationWork work;
  memset(&work, 0, sizeof work);
  int r = store_sample(e, age_us, type, duration_s, latitude, longitude, accuracy, &work, now);
  location_unlock(e);
  location_finish(e, &work);
  return r;
}

int32_t LocationService::get_own(CAPI* e, LocationFix* fix, GeoResult* result, int32_t current) {
  uint64_t now = engine_clock_us();
  if (!location_lock(e)) return -1;
  LocationFix out;
  GeoResult step;
  memset(&step, 0, sizeof step);
  int r = 0;
  // A nonzero value asks for the current fix with only the speed filled in; 0 asks for the manual
  // location with the step to it from the current fix.
  if (current) {
    out = *current_fix(e);
    step.speed = e->location.candidate_step.speed;
    if (!out.valid) r = -1;
  } else if (!manual_live(e, now)) {
    // An expired manual location is cleared by this read, without waiting for the next update.
    if (manual_fix(e)->valid) clear_manual(e);
    r = -1;
  } else {
    out = *manual_fix(e);
    LocationFix here = *current_fix(e), there = out;
    if (here.valid) geo_distance(&here, &there, &step);
  }
  location_unlock(e);
  if (r != 0) return r;
  // The caller gets the fix time in milliseconds; only the copy is changed.
  out.fix_time /= 1000;
  if (fix) *fix = out;
  if (result) *result = step;
  return 0;
}

void LocationService::set_visibility(CAPI* e, uint32_t visibility) {
  set_update_value(e, &SessionState::loc_visibility, visibility, "location_set_visibility");
}

void LocationService::set_searchable_dist(CAPI* e, uint32_t distance_m) {
  set_update_value(e, &SessionState::loc_searchable_m, distance_m, "location_set_searchable_dist");
}

void LocationService::meter_set(CAPI* e, int32_t mode, uint32_t duration_s) {
  uint64_t now = engine_clock_us();
  SessionState* s = location_lock(e);
  if (!s) return;
  // Mode 0 stops the meter and keeps its distance for meter_get, mode 1 starts it again from zero,
  // and any other mode sets it to zero and leaves it stopped.
  s->location_flags &= ~kMeterRunning;
  if (mode != 0) {
    s->loc_meter_start_us = 0;
    s->loc_meter_end_us = 0;
    s->loc_meter_m = 0;
  }
  if (mode == 1) {
    s->location_flags |= kMeterRunning;
    s->loc_meter_start_us = now;
    // A duration of 0 leaves the end at 0, so the meter runs until it is stopped.
    if (duration_s) s->loc_meter_end_us = now + (uint64_t)duration_s * kSecond;
  }
  s->save_pending = 1;
  location_unlock(e);
}

double LocationService::meter_get(CAPI* e) {
  if (!location_lock(e)) return 0.0;
  double m = e->session->loc_meter_m;
  location_unlock(e);
  return m;
}
