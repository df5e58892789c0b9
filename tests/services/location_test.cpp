// The own location on the manual engine clock: refusals, the best fix, the
// movement filter, significance, manual locations, own updates and their
// privacy offset, the switch-off, fix requests, the meter and the login
// values.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "runtime/ratelimit.h"
#include "services/location_fixture.h"
#include "support/log_capture.h"

using namespace lf;

namespace {

constexpr double kLat = 48.0, kLon = 11.5;

// select() and check() take the lock themselves around the internal call, so a test uses them
// without holding it. The stored settings (s()), the runtime state (L()) and the engine (e) are
// read and written directly, which lets a test set up a state without going through a long series
// of samples.
class LocationServiceTest : public LocationTest {
 public:
  // Runs location_select_best under the lock; the events it leaves.
  LocationWork select() {
    // The work is returned and not handed to location_finish, so what the choice recorded, such as
    // w.changed, stays here for the test to read.
    LocationWork w;
    memset(&w, 0, sizeof w);
    location_lock(e);
    location_select_best(e, &w, now());
    location_unlock(e);
    return w;
  }
  // The result has three meanings: negative for a refused sample, 0 for an accepted one without a
  // significant change, 1 for a significant change. The sample goes in by pointer because the
  // check also updates its valid field, which SpeedFilter reads afterwards.
  int check(LocationFix* sample) {
    location_lock(e);
    int r = location_check_sample(e, sample, now());
    location_unlock(e);
    return r;
  }
  // A current fix (also the candidate) at kLat/kLon, measured now.
  void set_current(double accuracy = 10) {
    current() = fix(kLat, kLon, accuracy, (int64_t)now());
    candidate() = current();
  }
  // Stores a sample and runs the timer once its send is due.
  LocationPdu store_and_send(double lat, double lon, double accuracy, uint64_t age_us = 0) {
    // EXPECT and not ASSERT: a gtest ASSERT returns without a value, which does not compile in a
    // function that returns a LocationPdu.
    EXPECT_EQ(0, e->location_set(age_us, LOCATION_FIX_DEVICE, 0, lat, lon, accuracy));
    return send_due();
  }
  // Advances to the next send and runs the timer; the update sent (zero
  // when none).
  LocationPdu send_due() {
    // Messages of earlier steps are dropped first, so the update returned belongs to this call.
    // The first timer run gives the wait and the second, after it, does the sending. The clock
    // really moves: a fix stored just before usually costs 5 s, and later ages and durations in
    // the tests include them.
    e->forget();
    uint64_t wait = run_timer();
    if (wait) engine_clock_advance(wait);
    run_timer();
    std::vector<Sent> sent;
    std::vector<LocationPdu> u = updates(&sent);
    LocationPdu none;
    memset(&none, 0, sizeof none);
    // The zeroed PDU has type 0, which is how tests check that nothing was sent. With several
    // updates the latest is returned.
    return u.empty() ? none : u.back();
  }
};

// ---------------------------------------------------------------------------
// Refusals
// ---------------------------------------------------------------------------

TEST_F(LocationServiceTest, Refusals) {
  // The setup functions get the fixture as a parameter, so they act on the engine that is current
  // when the case runs, not on one that existed when the table was built.
  struct Case {
    const char* name;
    std::function<void(LocationServiceTest*)> setup;
    int type;
    uint64_t age_s;
    double accuracy, lat, lon;
    int result;
  };
  auto nothing = [](LocationServiceTest*) {};
  auto share = [](LocationServiceTest* t) { t->s()->loc_share_end_us = t->now() + 100 * kSecond; };
  auto device_flag = [](LocationServiceTest* t) { t->e->set_device_flag(); };
  auto held_allowed = [](LocationServiceTest* t) {
    t->e->set_device_flag();
    t->e->config.feature.loc_32 |= 0x200;
  };
  auto other = [](LocationServiceTest* t) { t->e->config.feature.loc_32 |= 0x100; };
  auto other_flag = [](LocationServiceTest* t) {
    t->e->config.feature.loc_32 |= 0x100;
    t->e->set_device_flag();
  };
  auto no_limits = [](LocationServiceTest* t) {
    t->e->config.feature.loc_34 = 0;
    t->e->config.feature.loc_35 = 0;
  };
  // The rows pin both sides of each limit: 5000 m passes and 6000 m fails, an age of 86400 s
  // passes and 86401 s fails. An open share window lifts both limits, and so do limits of 0.
  // Manual locations pass with values far above both.
  std::vector<Case> cases = {
      {"device fix within the limits", nothing, 1, 0, 5000, kLat, kLon, 0},
      {"accuracy 6000 m", nothing, 1, 0, 6000, kLat, kLon, -1},
      {"accuracy 6000 m, share window open", share, 1, 0, 6000, kLat, kLon, 0},
      {"age 86401 s", nothing, 1, 86401, 10, kLat, kLon, -1},
      {"age 86400 s", nothing, 1, 86400, 10, kLat, kLon, 0},
      {"age 86401 s, share window open", share, 1, 86401, 10, kLat, kLon, 0},
      {"limits 0: none", no_limits, 1, 900000, 90000, kLat, kLon, 0},
      {"device flag set", device_flag, 1, 0, 10, kLat, kLon, -1},
      {"device flag set, option 0x200", held_allowed, 1, 0, 10, kLat, kLon, 0},
      {"device flag leaves other sources", other_flag, 2, 0, 10, kLat, kLon, 0},
      {"type 2 with option 0x100", other, 2, 0, 10, kLat, kLon, 0},
      {"type 2 without option 0x100 (the default)", nothing, 2, 0, 10, kLat, kLon, -1},
      {"no position (0, 0)", nothing, 1, 0, 10, 0.0, 0.0, -1},
      {"latitude 91", nothing, 1, 0, 10, 91.0, kLon, -1},
      {"type 4", nothing, 4, 0, 10, kLat, kLon, -1},
      {"manual, no limits apply", nothing, 3, 999999, 99999, kLat, kLon, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine for each case, because a refusal leaves state behind: a refused type 2 sample
    // would hold back the samples of the following cases for 60 s.
    e = make();
    c.setup(this);
    EXPECT_EQ(c.result, e->location_set(c.age_s * kSecond, c.type, 0, c.lat, c.lon, c.accuracy));
  }
}

TEST_F(LocationServiceTest, RefusedOtherSourceHoldsEverySampleFor60s) {
  EXPECT_EQ(-1, e->location_set(0, LOCATION_FIX_OTHER, 0, kLat, kLon, 10));
  EXPECT_EQ(now() + 60 * kSecond, L()->hold_until_us);
  EXPECT_EQ(L()->hold_until_us, L()->next_hourly_us);
  // The hold covers the other sources too: at 59 s both a device fix and a manual location are
  // refused. Its end is exclusive, so at exactly 60 s a device fix is accepted again.
  advance_s(59);
  EXPECT_EQ(-1, e->location_set(0, LOCATION_FIX_DEVICE, 0, kLat, kLon, 10));
  EXPECT_EQ(-1, e->location_set(0, LOCATION_FIX_MANUAL, 0, kLat, kLon, 0));
  advance_s(1);
  EXPECT_EQ(0, e->location_set(0, LOCATION_FIX_DEVICE, 0, kLat, kLon, 10));
}

TEST_F(LocationServiceTest, RateLimitRefusesAndSaves) {
  LogCapture log;
  // Three calls per 60 s, so the loop uses up the allowance and the fourth fix, though valid in
  // itself, is refused. After 61 s the earlier calls no longer count and both a fix and a setting
  // get through.
  rate_limit_rebuild(&e->config.location_limit, 3, 60, 0);
  for (int i = 0; i < 3; i++) EXPECT_EQ(0, e->location_set(0, 1, 0, kLat + i * 0.001, kLon, 10)) << i;
  EXPECT_EQ(-1, e->location_set(0, 1, 0, kLat, kLon, 10));
  EXPECT_EQ(1u, log.count("): location rate limit exceeded\n"));
  // The settings share the limit and keep their value when refused.
  e->location_set_visibility(7);
  e->location_set_searchable_dist(900);
  EXPECT_EQ(0u, s()->loc_visibility);
  EXPECT_EQ(0u, s()->loc_searchable_m);
  EXPECT_TRUE(log.contains("location_set_visibility: location rate limit exceeded\n"));
  EXPECT_TRUE(log.contains("location_set_searchable_dist: location rate limit exceeded\n"));
  advance_s(61);
  EXPECT_EQ(0, e->location_set(0, 1, 0, kLat, kLon, 10));
  e->location_set_visibility(7);
  EXPECT_EQ(7u, s()->loc_visibility);
}

TEST_F(LocationServiceTest, SampleOlderThanTheLastSentFixIsRefused) {
  // loc_sent_us holds the measuring time of the last fix sent, and a sample may be up to 15 s
  // older than that. An age of 16 s is refused and 15 s accepted; the count of 1 shows that the
  // refused sample did not enter the ring.
  s()->loc_sent_us = now();
  EXPECT_EQ(-1, e->location_set(16 * kSecond, 1, 0, kLat, kLon, 10));
  EXPECT_EQ(0, e->location_set(15 * kSecond, 1, 0, kLat, kLon, 10));
  EXPECT_EQ(1, L()->ring_count);
}

// ---------------------------------------------------------------------------
// Ring and best fix
// ---------------------------------------------------------------------------

TEST_F(LocationServiceTest, FirstSampleSwitchesTheServiceOnAndSchedulesAForcedSend) {
  // Bit 0x10 of the options is the service's on switch. The test never sets it: storing an
  // accepted sample does, marks the next send as forced and puts it 5 s ahead.
  EXPECT_EQ(0u, s()->options & 0x10);
  EXPECT_EQ(0, e->location_set(0, 1, 0, kLat, kLon, 10));
  EXPECT_EQ(0x10u, s()->options & 0x10);
  EXPECT_EQ(1, L()->force);
  EXPECT_EQ(now() + 5 * kSecond, L()->next_send_us);
  // The ring has 16 places. With the first sample, 21 are stored, so the count stays at 16 and the
  // write position is 21 - 16 = 5; the oldest five have been overwritten.
  for (int i = 0; i < 20; i++) e->location_set(0, 1, 0, kLat + i * 1e-4, kLon, 10);
  EXPECT_EQ(16, L()->ring_count);
  EXPECT_EQ(5, L()->ring_next);  // 21 samples: the ring wrapped
}

TEST_F(LocationServiceTest, BestFixDropsSpreadCandidates) {
  // One sample already used for an update, then three candidates whose
  // distances from the mean of all four are given; type-2 samples pass the
  // movement filter unchecked.
  struct Case {
    // The spread limit is 0.5 degrees, or 1.0 once the samples span more than 3600 s. Spreads from
    // 0.1 to 0.9 exceed 0.5, so the third candidate goes and the 20 m fix beats the 50 m one. At
    // 3601 s all three stay and the 10 m fix wins. In the margin case 2.9 survives a margin of 3
    // while 5.1 does not, so the 10 m fix wins over the 5 m one.
    const char* name;
    double spreads[3];
    double accuracies[3];
    uint64_t span_s;
    int winner;  // 0..2
  };
  std::vector<Case> cases = {
      {"0.1, 0.2, 0.9: the third dropped", {0.1, 0.2, 0.9}, {50, 20, 10}, 600, 1},
      {"span above 3600 s: limit 1.0, none dropped", {0.1, 0.2, 0.9}, {50, 20, 10}, 3601, 2},
      {"span of 3600 s keeps the limit 0.5", {0.1, 0.2, 0.9}, {50, 20, 10}, 3600, 1},
      {"range within the limit", {0.1, 0.2, 0.5}, {50, 20, 10}, 600, 2},
      {"margin above 2 becomes 3", {0.1, 2.9, 5.1}, {50, 10, 5}, 600, 1},
      {"ties: the earliest", {0.1, 0.2, 0.3}, {20, 20, 30}, 600, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e = make();
    int64_t t = (int64_t)now();
    s()->loc_update_sent_us = (uint64_t)t - 100 * kSecond;
    // The used sample balances the other three, so that the mean of all four is kLat and each
    // spread is directly the distance from it. For 0.1, 0.2 and 0.9 it lies 1.2 degrees south:
    // -1.2 + 0.1 + 0.2 + 0.9 = 0.
    double used = -(c.spreads[0] + c.spreads[1] + c.spreads[2]);
    // The candidates are measured 50 s ago and this one span_s earlier, so the time covered by the
    // ring is exactly span_s. It still counts for the mean and the span although it can't be
    // chosen.
    L()->ring[0] = fix(kLat + used, kLon, 5, t - (int64_t)((50 + c.span_s) * kSecond), LOCATION_FIX_OTHER);
    // Received 200 s ago, before the update sent 100 s ago: this is what makes the sample a used
    // one and keeps its accuracy of 5 m from winning.
    L()->ring[0].receive_time = t - 200 * (int64_t)kSecond;
    for (int i = 0; i < 3; i++) {
      L()->ring[i + 1] = fix(kLat + c.spreads[i], kLon, c.accuracies[i], t - 50 * (int64_t)kSecond, 2);
    }
    L()->ring_count = 4;
    L()->ring_next = 4;
    L()->ring_new = 1;
    LocationWork w = select();
    EXPECT_NEAR(kLat + c.spreads[c.winner], current().latitude, 1e-9);
    EXPECT_EQ(1, w.changed);
    // A choice uses up all its candidates, the losers and the dropped ones as well, so none of
    // them can come back in a later choice.
    for (int i = 1; i < 4; i++) EXPECT_EQ(0, L()->ring[i].valid) << i;
    EXPECT_EQ(0, L()->ring_new);
  }
}

TEST_F(LocationServiceTest, BestFixLooksAtNewValidSamplesOfTheLast7200s) {
  int64_t t = (int64_t)now();
  s()->loc_update_sent_us = (uint64_t)t - 10 * kSecond;
  L()->ring[0] = fix(kLat, kLon, 5, t, 2);
  L()->ring[0].receive_time = t - 20 * (int64_t)kSecond;  // before the last update
  L()->ring[1] = fix(kLat + 0.01, kLon, 5, t, 2);
  L()->ring[1].valid = 0;  // used before
  L()->ring_count = 2;
  L()->ring_new = 1;
  select();
  EXPECT_EQ(0, current().valid);  // no candidate
  // With 50 m this is the least accurate sample in the ring. It wins because the two 5 m samples
  // are out, one by its receive time and one by its valid flag.
  L()->ring[2] = fix(kLat + 0.02, kLon, 50, t, 2);
  L()->ring_count = 3;
  L()->ring_new = 1;
  select();
  EXPECT_NEAR(kLat + 0.02, current().latitude, 1e-9);  // the one candidate
  // The sample is made eligible again by hand, but ring_new is 0 after the last choice. A choice
  // would clear the flag, so finding it still set proves that none took place.
  L()->ring[2].valid = 1;
  select();  // nothing new: no choice
  EXPECT_EQ(1, L()->ring[2].valid);
}

// ---------------------------------------------------------------------------
// Movement filter and significance
// ---------------------------------------------------------------------------

TEST_F(LocationServiceTest, SpeedFilter) {
  // The new speed counts twice in the average: (2 * 700 + 300) / 3 = 566.67, and (2 * 150 + 40) /
  // 3 = 113.33. Without an average the speed is taken as it is. A refused sample changes the
  // average as well, so repeated fast samples raise it. At 500 m the sample passes whatever its
  // speed and the average of 40 stays.
  struct Case {
    const char* name;
    double metres, kmh, avg_before;
    int accepted;
    double avg_after;
  };
  std::vector<Case> cases = {
      {"600 m at 700 km/h, average 300", 600, 700, 300, 0, 566.67},
      {"600 m at 150 km/h, average 40", 600, 150, 40, 1, 113.33},
      {"600 m at 1200 km/h, average 1500", 600, 1200, 1500, 0, 1300},
      {"500 m at 5000 km/h", 500, 5000, 40, 1, 40},
      {"450 m at 3000 km/h, no average yet", 450, 3000, 0, 1, 3000},
      {"2000 m at 19 km/h, average 2", 2000, 19, 2, 1, 13.33},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e = make();
    set_current();
    L()->avg_speed = c.avg_before;
    // An update already counted keeps the sample from being treated as the first one, which has
    // rules of its own (see the last case of Significance).
    L()->updates_sent = 1;
    LocationFix to = offset(kLat, kLon, c.metres, 0);
    // The speed is set through the time between the two fixes: 600 m at 700 km/h takes 0.6 / 700 *
    // 3600, about 3.09 s.
    double seconds = c.metres / 1000.0 / c.kmh * 3600.0;
    LocationFix sample = fix(to.latitude, to.longitude, 10, current().fix_time + (int64_t)(seconds * kSecond));
    int r = check(&sample);
    EXPECT_EQ(c.accepted, r >= 0) << r;
    EXPECT_EQ(c.accepted, sample.valid);
    EXPECT_NEAR(c.avg_after, L()->avg_speed, c.avg_after * 0.005);  // the point lies within 1 m
  }
}

TEST_F(LocationServiceTest, Significance) {
  // The accuracy cases, with numbers: 400 to 100 is a gain of 300 m, above 250. From 100, 40 is
  // below the half of 50 and 60 is not. From 45 to 10 is below half too, but a sent accuracy of 45
  // is good enough unless a share window is open.
  struct Case {
    const char* name;
    std::function<void(LocationServiceTest*)> setup;
    double metres, accuracy;
    int result;
  };
  auto nothing = [](LocationServiceTest*) {};
  auto sent = [](uint32_t accuracy) {
    return [accuracy](LocationServiceTest* t) { t->s()->loc_sent_accuracy = accuracy; };
  };
  auto window = [](LocationServiceTest* t) {
    t->s()->loc_request_value = 100;
    t->s()->loc_request_end_us = t->now() + 60 * kSecond;
  };
  auto closed_window = [](LocationServiceTest* t) {
    t->s()->loc_request_value = 100;
    t->s()->loc_request_end_us = t->now() - 1;
  };
  auto share = [](LocationServiceTest* t) { t->s()->loc_share_end_us = t->now() + 60 * kSecond; };
  // 77760 s is 9/10 of 86400 s. The age is measured against the engine clock and not against the
  // new sample, which is dated an hour ahead; otherwise 77759 s would be over the limit as well.
  auto old_fix = [](uint32_t age_s) {
    return [age_s](LocationServiceTest* t) { t->current().fix_time -= (int64_t)age_s * (int64_t)kSecond; };
  };
  auto first = [](LocationServiceTest* t) { t->L()->updates_sent = 0; };
  std::vector<Case> cases = {
      {"250 m beyond 200 m", nothing, 250, 10, 1},
      {"150 m within 200 m", nothing, 150, 10, 0},
      {"move below the accuracy", nothing, 40, 60, 0},
      {"window of 100 m open", window, 150, 10, 1},
      {"window closed", closed_window, 150, 10, 0},
      {"share window open: 50 m", share, 60, 10, 1},
      {"accuracy 400 -> 100: by more than 250 m", sent(400), 5, 100, 1},
      {"accuracy 100 -> 40: below half", sent(100), 5, 40, 1},
      {"accuracy 100 -> 60", sent(100), 5, 60, 0},
      {"accuracy 45 -> 10: 45 is fine already", sent(45), 5, 10, 0},
      {"accuracy 45 -> 10 while sharing",
       [](LocationServiceTest* t) {
         t->s()->loc_sent_accuracy = 45;
         t->s()->loc_share_end_us = t->now() + kSecond;
       },
       5, 10, 1},
      {"current fix 77760 s old (9/10 of the age limit)", old_fix(77760), 5, 10, 1},
      {"current fix 77759 s old", old_fix(77759), 5, 10, 0},
      {"first update", first, 20, 10, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e = make();
    set_current();
    L()->updates_sent = 1;
    // The setup comes after the defaults because some cases change them: old_fix moves the current
    // fix back in time and first resets the update count to 0.
    c.setup(this);
    LocationFix to = offset(kLat, kLon, c.metres, 90);
    // Slow: one hour later.
    LocationFix sample = fix(to.latitude, to.longitude, c.accuracy, (int64_t)now() + 3600 * (int64_t)kSecond);
    EXPECT_EQ(c.result, check(&sample));
  }
}

TEST_F(LocationServiceTest, RejectedSampleBecomesTheCandidateOnly) {
  set_current();
  L()->avg_speed = 300;
  L()->updates_sent = 1;
  LocationFix to = offset(kLat, kLon, 600, 0);
  // The same refused move as in the first SpeedFilter case: 600 m at 700 km/h with an average of
  // 300.
  LocationFix sample = fix(to.latitude, to.longitude, 10, current().fix_time + (int64_t)(0.6 / 700 * 3600 * kSecond));
  GeoResult step = L()->step;
  LocationWork w;
  memset(&w, 0, sizeof w);
  location_lock(e);
  EXPECT_EQ(-1, location_set_current(e, &sample, &w, now()));
  location_unlock(e);
  // The current fix, the last step and the change flag stay as they were, so a refused jump is
  // neither announced nor measured. The candidate and the stored fix position do follow the
  // sample, with the candidate marked invalid.
  EXPECT_NEAR(kLat, current().latitude, 1e-9);
  EXPECT_NEAR(to.latitude, candidate().latitude, 1e-9);
  EXPECT_EQ(0, candidate().valid);
  EXPECT_EQ(geo_pack(nullptr, to.latitude, to.longitude), s()->loc_fix_position);
  EXPECT_EQ(0, memcmp(&step, &L()->step, sizeof step));
  EXPECT_EQ(0, w.changed);
}

// ---------------------------------------------------------------------------
// Own updates
// ---------------------------------------------------------------------------

TEST_F(LocationServiceTest, OwnUpdateReachesTheService) {
  // Both settings are made before there is a fix. They send nothing by themselves, as the single
  // message below shows, and travel with the first update.
  e->location_set_searchable_dist(3000);
  e->location_set_visibility(2);
  ASSERT_EQ(0, e->location_set(3 * kSecond, 1, 0, kLat, kLon, 12.4));
  // The timer returns the time until it is needed again: 5 s until the send, and after the send
  // 3600 s until the hourly check.
  EXPECT_EQ(5 * kSecond, run_timer());
  advance_s(5);
  EXPECT_EQ(3600 * kSecond, run_timer());
  std::vector<Sent> sent = e->all_sent();
  ASSERT_EQ(1u, sent.size());
  const Sent& m = sent[0];
  EXPECT_EQ(kSystemUid, m.p.uid);
  EXPECT_EQ("", m.to);
  EXPECT_EQ(63, m.p.type);
  EXPECT_EQ(0, m.p.channel);
  EXPECT_EQ(MSG_FLAG_SYSTEM, m.p.flags);
  LocationPdu p = m.pdu();
  GeoPair here;
  geo_pack(&here, kLat, kLon);
  EXPECT_EQ(LOCATION_PDU_UPDATE, p.type);
  EXPECT_EQ(here.lat, p.latitude);
  EXPECT_EQ(here.lon, p.longitude);
  EXPECT_EQ(12u, p.accuracy);
  // The age counts from the measurement to the send: 3 s when stored plus 5 s of waiting. The
  // accuracy of 12.4 m goes out as whole metres, 12.
  EXPECT_EQ(8u, p.age);
  EXPECT_EQ(2u, p.visibility);
  EXPECT_EQ(3000u, p.box_distance);
  EXPECT_NE(0u, p.box_lat_delta);
  EXPECT_EQ(0u, p.flags & LOCATION_FLAG_NO_CHANGE);  // the first fix is significant
  EXPECT_EQ(0u, p.duration);                         // no update before
  EXPECT_EQ(1, listener.count(LOCATION_EVENT_CHANGED));
  EXPECT_EQ(geo_pack(nullptr, kLat, kLon), s()->loc_sent_position);
  EXPECT_EQ(12u, s()->loc_sent_accuracy);
  EXPECT_EQ(now(), s()->loc_update_sent_us);
  EXPECT_EQ(1, L()->updates_sent);
  EXPECT_EQ(0u, L()->next_send_us);
  EXPECT_EQ(now() + 3600 * kSecond, L()->next_hourly_us);

  // A move of 50 m 20 s later becomes current without an update; a changed
  // setting then forces one, with no change pending, the time since the last
  // update and the distance from the last candidate.
  advance_s(20);
  LocationFix near = offset(kLat, kLon, 50, 0);
  ASSERT_EQ(0, e->location_set(0, 1, 0, near.latitude, near.longitude, 10));
  EXPECT_EQ(0u, send_due().type);
  EXPECT_NEAR(near.latitude, current().latitude, 1e-9);
  EXPECT_EQ(1, listener.count(LOCATION_EVENT_CHANGED));
  e->location_set_visibility(3);
  p = send_due();
  EXPECT_EQ(LOCATION_PDU_UPDATE, p.type);
  EXPECT_EQ(LOCATION_FLAG_NO_CHANGE, p.flags & LOCATION_FLAG_NO_CHANGE);
  // 20 s, then 5 s for the run that sent nothing and 5 s for the forced send: 30 s since the last
  // update.
  EXPECT_EQ(30u, p.duration);  // the timer run that sent nothing does not count
  EXPECT_NEAR(50, p.extra_distance, 1);
  // A move of 300 m is significant.
  advance_s(20);
  // Both points lie due north of the start, so from the current fix at 50 m to this one it is 350
  // - 50 = 300 m, above the 200 m needed for a significant change.
  LocationFix far = offset(kLat, kLon, 350, 0);
  ASSERT_EQ(0, e->location_set(0, 1, 0, far.latitude, far.longitude, 10));
  p = send_due();
  EXPECT_EQ(LOCATION_PDU_UPDATE, p.type);
  EXPECT_EQ(0u, p.flags & LOCATION_FLAG_NO_CHANGE);
  EXPECT_EQ(2, listener.count(LOCATION_EVENT_CHANGED));
  // Tag 45 caps the searchable distance.
  advance_s(20);
  e->config.feature.loc_45 = 2000;
  e->location_set_searchable_dist(2500);
  EXPECT_EQ(2000u, send_due().box_distance);
}

TEST_F(LocationServiceTest, UpdatesKeepTheMinimumInterval) {
  ASSERT_EQ(0, e->location_set(0, 1, 0, kLat, kLon, 10));
  advance_s(5);
  run_timer();
  e->location_set_params(200, 50, 60000);
  advance_s(1);
  ASSERT_EQ(0, e->location_set(0, 1, 0, kLat + 0.01, kLon, 10));
  // The update went out at 5 s and the sample arrives at 6 s. With an interval of 60 s the next
  // send is due at 65 s, 59 s from now; 30 s later 29 s are left.
  EXPECT_EQ(59 * kSecond, run_timer());  // 60 s after the last update, not 5 s after the sample
  e->forget();
  advance_s(30);
  EXPECT_EQ(29 * kSecond, run_timer());
  EXPECT_TRUE(e->all_sent().empty());
  advance_s(29);
  run_timer();
  EXPECT_EQ(1u, e->all_sent().size());
  e->location_set_params(200, 50, 1000);
  // The interval is given in milliseconds and kept in microseconds. 1000 ms is raised to the
  // minimum of 15000 ms.
  EXPECT_EQ(15000u * 1000, L()->min_interval_us);
}

TEST_F(LocationServiceTest, PrivacyOffset) {
  // The first draw modulo the radius gives r, so 1400 % 500 = 400; the second modulo 90 gives the
  // bearing. A point is made when the radius and r both exceed the accuracy: r = 10 with an
  // accuracy of 10 gives none.
  struct Case {
    const char* name;
    uint32_t radius;
    double accuracy;
    std::vector<uint32_t> draws;
    uint32_t distance;  // tag 17; 0: no point
  };
  std::vector<Case> cases = {
      {"r 400 beyond accuracy 10", 500, 10, {400, 45}, 400},
      {"r drawn modulo the radius", 500, 10, {1400, 30}, 400},
      {"r not beyond the accuracy", 500, 10, {10, 45}, 0},
      {"radius not above the accuracy", 500, 500, {400, 45}, 0},
      {"radius 0", 0, 10, {400, 45}, 0},
  };
  // Static, because the generator is a lambda without captures and can reach no other locals. Each
  // case resets the list and the position; draws beyond the list give 0.
  static std::vector<uint32_t> draws;
  static size_t next;
  location_set_random([]() -> uint32_t { return next < draws.size() ? draws[next++] : 0; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e = make();
    e->config.feature.loc_36 = c.radius;
    draws = c.draws;
    next = 0;
    LocationPdu p = store_and_send(kLat, kLon, c.accuracy);
    ASSERT_EQ(LOCATION_PDU_UPDATE, p.type);
    EXPECT_EQ(0u, p.flags & LOCATION_FLAG_MANUAL);
    EXPECT_EQ(c.distance, p.distance);
    GeoPair here;
    geo_pack(&here, kLat, kLon);
    EXPECT_EQ(here.lat, p.latitude);  // the position itself is sent as it is
    if (!c.distance) {
      EXPECT_EQ(0u, p.point_latitude);
      continue;
    }
    LocationFix a = fix(kLat, kLon, 0, 0), b;
    ASSERT_EQ(0, geo_unpack(p.point_latitude, p.point_longitude, &b));
    GeoResult r;
    ASSERT_EQ(0, geo_distance(&a, &b, &r));
    // The PDU carries r, 400, as the distance, but the point itself lies r less the accuracy away:
    // 400 - 10 = 390 m. The tolerances leave room for the rounding of packed coordinates.
    EXPECT_NEAR(c.distance - c.accuracy, r.distance, 1.5);
    EXPECT_NEAR((double)(c.draws[1] % 90), r.bearing, 0.5);
  }
}

// ---------------------------------------------------------------------------
// Manual locations
// ---------------------------------------------------------------------------

TEST_F(LocationServiceTest, ManualLocations) {
  LocationFix far = offset(kLat, kLon, 1000, 0), close = offset(far.latitude, far.longitude, 20, 90);
  // The cases run in order on one engine and build on each other. A refused location does not
  // restart the 5 s wait: the second case fails at 4 s and the third passes 1 s later, 5 s after
  // the first. The fourth waits long enough but is refused for lying just 20 m from the location
  // set.
  struct Case {
    const char* name;
    double wait_s, lat, lon;
    int result;
  };
  std::vector<Case> cases = {
      {"first", 0, kLat, kLon, 0},
      {"1 km away, 4 s later", 4, far.latitude, far.longitude, -1},
      {"1 km away, 5 s later", 1, far.latitude, far.longitude, 0},
      {"20 m from it", 10, close.latitude, close.longitude, -1},
      {"back, 1 km", 10, kLat, kLon, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    advance_s(c.wait_s);
    EXPECT_EQ(c.result, e->location_set(0, LOCATION_FIX_MANUAL, 60, c.lat, c.lon, 50));
  }
  LocationFix out;
  GeoResult r;
  ASSERT_EQ(0, e->location_get_own(&out, &r, 0));
  EXPECT_EQ(LOCATION_FIX_MANUAL, out.type);
  // The 50 m given with the location is not kept: a manual location is reported with an accuracy
  // of 0.
  EXPECT_EQ(0.0, out.accuracy);
  EXPECT_EQ((int64_t)(now() / 1000), out.fix_time);  // ms, also without a current fix
  EXPECT_EQ(-1, e->location_get_own(&out, &r, 1));   // no current fix
  advance_s(59);
  EXPECT_EQ(0, e->location_get_own(&out, &r, 0));
  // The location was set for 60 s. At 59 s it is still returned, at exactly 60 s no longer, and
  // the call that finds it expired also clears it.
  advance_s(1);
  EXPECT_EQ(-1, e->location_get_own(&out, &r, 0));  // expired, and cleared
  EXPECT_EQ(0, s()->loc_manual.valid);
  // An invalid manual location clears one that is set and asks for a fix.
  ASSERT_EQ(0, e->location_set(0, LOCATION_FIX_MANUAL, 0, kLat, kLon, 0));
  listener.clear();
  // Moves past the 5 s wait between manual locations, so that the refusal below comes from the
  // position (0, 0).
  advance_s(10);
  EXPECT_EQ(-1, e->location_set(0, LOCATION_FIX_MANUAL, 0, 0.0, 0.0, 0));
  EXPECT_EQ(0, s()->loc_manual.valid);
  EXPECT_EQ(1, listener.count(LOCATION_EVENT_FIX_WANTED));
  EXPECT_EQ(1, L()->force);
}

TEST_F(LocationServiceTest, ManualLocationInTheUpdate) {
  ASSERT_EQ(0, e->location_set(0, 1, 0, kLat, kLon, 10));
  advance_s(5);
  run_timer();
  LocationFix there = offset(kLat, kLon, 2000, 180);
  advance_s(20);
  ASSERT_EQ(0, e->location_set(0, LOCATION_FIX_MANUAL, 600, there.latitude, there.longitude, 0));
  EXPECT_EQ(now() + 600 * kSecond, s()->loc_manual_expiry_us);
  LocationPdu p = send_due();
  GeoPair point;
  geo_pack(&point, there.latitude, there.longitude);
  EXPECT_EQ(LOCATION_FLAG_MANUAL, p.flags & LOCATION_FLAG_MANUAL);
  EXPECT_EQ(point.lat, p.point_latitude);
  EXPECT_EQ(point.lon, p.point_longitude);
  EXPECT_EQ(2005u, p.distance);  // 2000 m and half the current accuracy
  EXPECT_EQ(geo_pack(nullptr, there.latitude, there.longitude), s()->loc_manual_position);
  // The next hourly check waits for the manual location's end.
  EXPECT_EQ(s()->loc_manual_expiry_us, L()->next_hourly_us);
  // Beyond tag 33's limit the update is refused.
  e->config.feature.loc_33 = 2004;
  advance_s(20);
  // No new sample arrives here, so the send is forced and scheduled by hand.
  L()->force = 1;
  location_schedule(e, 1, now());
  EXPECT_EQ(0u, send_due().type);
  // Once expired, the next update clears it and goes without it.
  e->config.feature.loc_33 = 0;
  advance_s(600);
  L()->force = 1;
  location_schedule(e, 1, now());
  p = send_due();
  EXPECT_EQ(LOCATION_PDU_UPDATE, p.type);
  EXPECT_EQ(0u, p.flags & LOCATION_FLAG_MANUAL);
  EXPECT_EQ(0u, s()->loc_manual_position);
}

// ---------------------------------------------------------------------------
// Timer: switch-off, hourly fix request
// ---------------------------------------------------------------------------

TEST_F(LocationServiceTest, SwitchesOffWithoutASampleFor30s) {
  e->set_options(0x10, 1);
  // The 30 s count from the engine's creation, kept in whole seconds. The assertion below guards
  // the unsigned subtraction end - now(), which would wrap if the end had passed.
  uint64_t end = e->created_s * kSecond + 30 * kSecond;
  ASSERT_GT(end, now());
  EXPECT_EQ(end - now(), run_timer());
  engine_clock_advance(end - now());
  EXPECT_EQ(0u, run_timer());
  EXPECT_EQ(0u, s()->options & 0x10);
  std::vector<Sent> sent = e->all_sent();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(kSystemUid, sent[0].p.uid);
  EXPECT_EQ(std::vector<uint8_t>({0x23, 0x20, 0x22, 0x00}), sent[0].data);
  EXPECT_EQ(0u, run_timer());  // off: nothing more
  EXPECT_EQ(1u, e->all_sent().size());
}

TEST_F(LocationServiceTest, NothingWhileLoggedOutOrOff) {
  ASSERT_EQ(0, e->location_set(0, 1, 0, kLat, kLon, 10));
  e->logged_in = 0;
  // While logged out the timer asks for no further run but leaves the schedule alone: after the
  // login the same 5 s are still to go.
  EXPECT_EQ(0u, run_timer());
  e->logged_in = 1;
  EXPECT_EQ(5 * kSecond, run_timer());
}

TEST_F(LocationServiceTest, SwitchingOffForgetsTheFixes) {
  ASSERT_EQ(0, e->location_set(0, 1, 0, kLat, kLon, 10));
  advance_s(5);
  run_timer();
  ASSERT_EQ(0, e->location_set(0, LOCATION_FIX_MANUAL, 0, kLat, kLon, 0));
  // Sends the manual location, so that there is a stored manual position for the switch-off to
  // reset.
  send_due();
  e->forget();
  e->set_options(0x10, 0);
  EXPECT_EQ(0, current().valid);
  EXPECT_EQ(0, s()->loc_manual.valid);
  EXPECT_EQ(0u, s()->loc_sent_position);
  EXPECT_EQ(0u, s()->loc_manual_position);
  EXPECT_EQ(0, L()->ring_count);
  ASSERT_EQ(1u, e->all_sent().size());
  EXPECT_EQ(LOCATION_PDU_OFF, e->all_sent()[0].pdu().type);
}

// An update built before the switch-off is not sent after it, and nothing
// that was due, forced or pending survives it.
TEST_F(LocationServiceTest, SwitchingOffDropsTheUpdateBuiltBeforeIt) {
  ASSERT_EQ(0, e->location_set(0, 1, 0, kLat, kLon, 10));
  advance_s(5);
  location_lock(e);
  LocationWork work;
  memset(&work, 0, sizeof work);
  // These are the steps of a timer run up to the point where the lock is released. The update
  // waits in work, and the switch-off below falls between building it and location_finish, which
  // would send it.
  location_select_best(e, &work, now());
  ASSERT_EQ(0, location_send_update(e, 0, 0, &work, now()));
  location_unlock(e);
  ASSERT_EQ(1, work.send);
  ASSERT_EQ(0, e->location_set(0, 1, 0, kLat + 0.01, kLon, 10));  // a send is due again
  // Set by hand, together with the send scheduled by the sample above, so that the checks for 0
  // after the switch-off have something to clear.
  L()->force = 1;
  L()->pending = 1;
  e->forget();
  e->set_options(0x10, 0);
  location_finish(e, &work);
  std::vector<Sent> sent = e->all_sent();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(LOCATION_PDU_OFF, sent[0].pdu().type);
  EXPECT_EQ(0u, L()->next_send_us);
  EXPECT_EQ(0, L()->force);
  EXPECT_EQ(0, L()->pending);
  // Switched on again, updates flow as before.
  EXPECT_EQ(LOCATION_PDU_UPDATE, store_and_send(kLat, kLon, 10).type);
}

// Ending a share, or switching the service off, closes the share window: a
// fix beyond the accuracy limit is refused again and no open window is kept.
TEST_F(LocationServiceTest, EndingTheShareOrSwitchingOffClosesTheShareWindow) {
  struct Case {
    const char* name;
    std::function<void(LocationServiceTest*)> close;
  } cases[] = {
      {"share ended", [](LocationServiceTest* t) { ASSERT_EQ(0, t->e->location_share("bob", 0, 0, 0, 0)); }},
      {"switched off", [](LocationServiceTest* t) { t->e->set_options(0x10, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e = make();
    e->location_set_params(200, 50, 15000);
    ASSERT_EQ(0, e->location_share("bob", 0, 0xFFFFFFFFu, 0, 0));
    // 6000 m is above the limit of 5000 m, so acceptance here proves that the share window is
    // open, and the refusal of the same fix after closing proves that it is shut.
    ASSERT_EQ(0, e->location_set(0, LOCATION_FIX_DEVICE, 0, kLat, kLon, 6000));
    // Cleared so that the flag found afterwards comes from the closing: the closed window has to
    // be saved, or a stored open one would remain.
    s()->save_pending = 0;
    c.close(this);
    EXPECT_EQ(0u, s()->loc_share_end_us);
    EXPECT_EQ(0u, s()->loc_share_value);
    EXPECT_EQ(1, s()->save_pending);
    EXPECT_EQ(-1, e->location_set(0, LOCATION_FIX_DEVICE, 0, kLat, kLon, 6000));
    // A fix within the limits switches the service on again after the second case. It must not
    // bring the old window back.
    ASSERT_EQ(0, e->location_set(0, LOCATION_FIX_DEVICE, 0, kLat, kLon, 10));
    EXPECT_EQ(0u, s()->loc_share_end_us);
  }
}

TEST_F(LocationServiceTest, HourlyFixRequestInTheForeground) {
  e->foreground = 1;
  ASSERT_EQ(0, e->location_set(0, 1, 0, kLat, kLon, 10));
  advance_s(5);
  run_timer();
  listener.clear();
  EXPECT_EQ(3600 * kSecond, run_timer());
  advance_s(3600);
  // With a current fix the hourly check asks the listener for a new one and schedules nothing
  // more; a 0 from the timer means no further run is wanted.
  EXPECT_EQ(0u, run_timer());
  EXPECT_EQ(1, listener.count(LOCATION_EVENT_FIX_WANTED));
  EXPECT_EQ(0u, L()->next_hourly_us);
  // Without a current fix the hourly check switches the service off.
  L()->next_hourly_us = now() + kSecond;
  current().valid = 0;
  advance_s(1);
  run_timer();
  EXPECT_EQ(0u, s()->options & 0x10);
}

TEST_F(LocationServiceTest, FixRequestsOnForegroundAtMostEvery900s) {
  set_current();
  // The 900 s count first from the last sent fix and then from the last request: nothing at 899 s,
  // a request at 900 s, and again a full 900 s until the second.
  s()->loc_sent_us = now();
  // Mode 1 starts the meter, 0 stops it and keeps the sum, 2 resets the sum, as
  // MeterAddsAcceptedSteps shows.
  e->location_meter_set(1, 0);
  struct Step {
    double wait_s;
    int events;  // total events 100 afterwards
  };
  std::vector<Step> steps = {{899, 0}, {1, 1}, {899, 1}, {1, 2}};
  for (const Step& st : steps) {
    advance_s(st.wait_s);
    location_on_foreground(e, now());
    EXPECT_EQ(st.events, listener.count(LOCATION_EVENT_FIX_WANTED)) << st.wait_s;
  }
  // Neither meter nor share window: no request.
  e->location_meter_set(0, 0);
  e->location_meter_set(2, 0);
  advance_s(2000);
  location_on_foreground(e, now());
  EXPECT_EQ(2, listener.count(LOCATION_EVENT_FIX_WANTED));
  s()->loc_share_end_us = now() + kSecond;
  location_on_foreground(e, now());
  EXPECT_EQ(3, listener.count(LOCATION_EVENT_FIX_WANTED));
}

// ---------------------------------------------------------------------------
// Meter, login values, own location
// ---------------------------------------------------------------------------

TEST_F(LocationServiceTest, MeterAddsAcceptedSteps) {
  e->location_meter_set(1, 3600);
  EXPECT_EQ(0x20u, s()->location_flags & 0x20);
  EXPECT_EQ(now() + 3600 * kSecond, s()->loc_meter_end_us);
  double lat = kLat;
  // Each round takes 65 s, 60 here and 5 until the send, so 300 m means about 17 km/h and passes
  // the movement filter. Three fixes make two steps, 2 * 300 = 600 m.
  for (int i = 0; i < 3; i++) {
    LocationFix to = offset(lat, kLon, 300, 0);
    lat = to.latitude;
    advance_s(60);
    store_and_send(lat, kLon, 10);
  }
  EXPECT_NEAR(600, e->location_meter_get(), 2);  // the first fix has no step
  e->location_meter_set(0, 0);
  EXPECT_EQ(0u, s()->location_flags & 0x20);
  EXPECT_NEAR(600, e->location_meter_get(), 2);  // stopped, kept
  e->location_meter_set(2, 0);
  EXPECT_EQ(0.0, e->location_meter_get());
}

TEST_F(LocationServiceTest, LoginValues) {
  EXPECT_EQ(0, location_report_due(e));
  EXPECT_EQ(0u, location_take_pending_age(e, 1));
  EXPECT_EQ(0u, location_last_sent_age(e));
  ASSERT_EQ(0, e->location_set(2 * kSecond, 1, 0, kLat, kLon, 10));
  advance_s(5);
  run_timer();
  EXPECT_EQ(7u, location_last_sent_age(e));
  EXPECT_EQ(0, location_report_due(e));  // the newest fix was sent
  EXPECT_EQ(s()->loc_sent_us, s()->loc_reported_us);
  // A newer fix, accepted but not sent (no significant change).
  advance_s(20);
  LocationFix near = offset(kLat, kLon, 30, 0);
  // Measured 23 s after the fix that was sent: that one dates from 2 s before the start, this one
  // from 25 - 4 = 21 s after it. That is above the 15 s needed for a report to be due.
  current() = fix(near.latitude, near.longitude, 10, (int64_t)now() - 4 * (int64_t)kSecond);
  EXPECT_EQ(1, location_report_due(e));
  uint8_t sent = L()->updates_sent;
  EXPECT_EQ(4u, location_take_pending_age(e, 1));
  // Taking the age counts as an update and marks the fix as reported, so it is not due a second
  // time. The age of the last sent fix is not touched: 7 + 20 = 27 s. The cast keeps the
  // comparison right if the 8-bit counter wraps.
  EXPECT_EQ((uint8_t)(sent + 1), L()->updates_sent);
  EXPECT_EQ(0, location_report_due(e));
  EXPECT_EQ(27u, location_last_sent_age(e));
  // A fix only 15 s newer than the one reported is not due; a scheduled send
  // also waits.
  current().fix_time += 15 * (int64_t)kSecond;
  EXPECT_EQ(0, location_report_due(e));
  // One microsecond beyond the 15 s is enough: the limit itself is not due, anything above it is.
  current().fix_time += 1;
  EXPECT_EQ(1, location_report_due(e));
  L()->next_send_us = now() + 1;
  EXPECT_EQ(0, location_report_due(e));
  // Without ring samples the candidate is the newest fix.
  L()->next_send_us = 0;
  L()->ring_count = 0;
  advance_s(30);
  candidate().fix_time = (int64_t)now() - 3 * (int64_t)kSecond;
  EXPECT_EQ(3u, location_take_pending_age(e, 0));
  EXPECT_EQ((uint64_t)candidate().fix_time, s()->loc_reported_us);
}

TEST_F(LocationServiceTest, OwnLocationReportsTheCurrentFixInMilliseconds) {
  LocationPdu p = store_and_send(kLat, kLon, 10, 2 * kSecond);
  ASSERT_EQ(LOCATION_PDU_UPDATE, p.type);
  LocationFix out;
  GeoResult r;
  ASSERT_EQ(0, e->location_get_own(&out, &r, 1));
  // The fix was 2 s old when stored and waited 5 s for the send, so it was measured 7 s ago. The
  // division turns the clock's microseconds into milliseconds.
  EXPECT_EQ((int64_t)((now() - 7 * kSecond) / 1000), out.fix_time);
  EXPECT_EQ(LOCATION_FIX_DEVICE, out.type);
  EXPECT_NEAR(kLat, out.latitude, 1e-9);
  // The manual location with its distance from the current fix.
  LocationFix there = offset(kLat, kLon, 1000, 90);
  // The last argument of location_get_own decides between the two: 1 above asks for the current
  // fix, 0 below returns the manual location while one is set.
  ASSERT_EQ(0, e->location_set(0, LOCATION_FIX_MANUAL, 0, there.latitude, there.longitude, 0));
  ASSERT_EQ(0, e->location_get_own(&out, &r, 0));
  EXPECT_NEAR(1000, r.distance, 1);
  EXPECT_NEAR(90, r.bearing, 0.5);
}

TEST_F(LocationServiceTest, ChangedSettingWithACurrentFixForcesAnUpdate) {
  store_and_send(kLat, kLon, 10);
  advance_s(20);
  e->location_set_visibility(3);
  EXPECT_EQ(1, L()->force);
  EXPECT_EQ(now() + 5 * kSecond, L()->next_send_us);
  LocationPdu p = send_due();
  EXPECT_EQ(3u, p.visibility);
  // The same value again changes nothing.
  e->location_set_visibility(3);
  // The forced send has cleared both fields, and a repeated value must not set them again, or each
  // repetition would cost another update.
  EXPECT_EQ(0, L()->force);
  EXPECT_EQ(0u, L()->next_send_us);
}

}  // namespace
