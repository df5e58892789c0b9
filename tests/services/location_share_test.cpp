// The location operations towards others on one engine (not connected) on
// the manual engine clock: sharing and its window, asking for a peer's
// location and subscribing, cancelling, and the nearby search with its
// refusals, its point and its follow-up. What the engine sends and the
// subscriptions it asks for are recorded by the fixture's engine.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/peer_tables.h"
#include "engine/peers.h"
#include "services/location_fixture.h"

using namespace lf;

namespace {

constexpr uint32_t kBob = 1002;

class LocationShareTest : public LocationTest {
 public:
  void SetUp() override {
    LocationTest::SetUp();
    e->own_address = strdup("me");
    e->config.feature.loc_39 = 4;
  }
  uint32_t now_s() { return (uint32_t)(now() / kSecond); }
  void own_fix(double latitude = 48.0, double longitude = 11.5, uint8_t type = LOCATION_FIX_DEVICE) {
    s()->loc_reported = fix(latitude, longitude, 10, (int64_t)now(), type);
    L()->current_changed_s = now_s();
  }
  // Stores a location of the peer, distance_m north of (48, 11.5), as a
  // received PDU does.
  PeerEntry* locate(const char* address, double distance_m, uint32_t expiry_s = 0) {
    PeerEntry* p = get_peer(e, address, 1);
    LocationFix there = offset(48.0, 11.5, distance_m, 0);
    LocationPdu pdu;
    memset(&pdu, 0, sizeof pdu);
    GeoPair g;
    geo_pack(&g, there.latitude, there.longitude);
    pdu.latitude = g.lat;
    pdu.longitude = g.lon;
    pdu.accuracy = 15;
    pdu.speed = 4;
    pdu.age = 30;
    pdu.expiry = expiry_s;
    location_lock(e);
    location_apply_peer(e, p, &pdu, 1);
    location_unlock(e);
    return p;
  }
  // Nearby results from the service for the search search_id.
  int results(uint32_t search_id, uint64_t id, const std::string& list, uint16_t answer = 0) {
    LocationPdu p;
    memset(&p, 0, sizeof p);
    p.type = LOCATION_PDU_NEARBY;
    p.answer = answer;
    p.id = id;
    p.search_id = search_id;
    p.results = Blob{0, (uint32_t)list.size(), (uint8_t*)list.data()};
    uint8_t buf[LOCATION_PDU_MAX];
    Blob out;
    EXPECT_EQ(0, location_pdu_encode(&p, &out, buf, sizeof buf));
    MessageParams params;
    memset(&params, 0, sizeof params);
    params.uid = kSystemUid;
    params.type = 63;
    params.flags = MSG_FLAG_SYSTEM;
    return location_process_pdu(e, &params, "service", out.data, (int32_t)out.len);
  }
  std::vector<LocationPdu> sent_of(uint8_t type, std::vector<Sent>* keep_sent) {
    *keep_sent = e->all_sent();
    std::vector<LocationPdu> r;
    for (const Sent& m : *keep_sent)
      if (m.pdu().type == type) r.push_back(m.pdu());
    return r;
  }
  static LocationQuery query(uint64_t id, uint32_t distance = 0, uint32_t duration = 0, double latitude = 48.0,
                             double longitude = 11.5) {
    LocationQuery q;
    memset(&q, 0, sizeof q);
    q.id = id;
    q.expiry = 300;
    q.distance = distance;
    q.duration = duration;
    q.latitude = latitude;
    q.longitude = longitude;
    return q;
  }
};

// ---- Sharing -----------------------------------------------------------------

TEST_F(LocationShareTest, SharingWithOneselfIsRefusedAndSendsNothing) {
  PeerEntry* linked = peer_get_or_create(e, kOwnUid, "me-too", 6);
  ASSERT_NE(nullptr, linked);
  ASSERT_EQ(kOwnUid, peer_uid(linked));
  LocationQuery q = query(1, 0, 600);
  for (const char* self : {"me", "me-too"}) {
    SCOPED_TRACE(self);
    EXPECT_EQ(-1, e->location_share(self, 0, 600, 100, 1));
    EXPECT_EQ(-1, e->location_get_peer(self, 0, &q, nullptr, nullptr));
  }
  EXPECT_EQ(-1, e->location_share("  ", 0, 600, 100, 1));  // no one
  EXPECT_TRUE(e->all_sent().empty());
  EXPECT_TRUE(e->all_subscriptions().empty());
  EXPECT_EQ(0u, s()->loc_share_end_us);
}

TEST_F(LocationShareTest, ShareOpensTheWindowAndKeepsTheLaterEnd) {
  e->location_set_params(100, 40, 15000);
  uint64_t start = now();
  ASSERT_EQ(0, e->location_share("bob", 0, 600, 250, 1));
  std::vector<Sent> sent;
  std::vector<LocationPdu> shares = sent_of(LOCATION_PDU_SHARE, &sent);
  ASSERT_EQ(1u, shares.size());
  EXPECT_EQ("bob", sent[0].to);
  EXPECT_EQ(600u, shares[0].duration);
  EXPECT_EQ(250u, shares[0].accuracy);
  EXPECT_EQ(LOCATION_FLAG_SHARE, shares[0].flags);
  EXPECT_EQ(start + 600 * kSecond, s()->loc_share_end_us);
  EXPECT_EQ(40u, s()->loc_share_value);
  EXPECT_EQ(now() + 5 * kSecond, L()->next_send_us);  // an update is scheduled with force

  advance_s(10);
  ASSERT_EQ(0, e->location_share("bob", 0, 60, 250, 0));
  EXPECT_EQ(start + 600 * kSecond, s()->loc_share_end_us);
  EXPECT_EQ(0u, sent_of(LOCATION_PDU_SHARE, &sent).back().flags);
  // A share without duration ends the share: it sends, and closes the window.
  ASSERT_EQ(0, e->location_share("bob", 0, 0, 250, 0));
  EXPECT_EQ(3u, sent_of(LOCATION_PDU_SHARE, &sent).size());
  EXPECT_EQ(0u, s()->loc_share_end_us);
  EXPECT_EQ(0u, s()->loc_share_value);
  // A new share starts a new window, as one does once the window ended.
  ASSERT_EQ(0, e->location_share("bob", 0, 60, 250, 0));
  EXPECT_EQ(now() + 60 * kSecond, s()->loc_share_end_us);
  advance_s(700);
  ASSERT_EQ(0, e->location_share("bob", 0, 30, 250, 0));
  EXPECT_EQ(now() + 30 * kSecond, s()->loc_share_end_us);
}

TEST_F(LocationShareTest, ShareWithAGroupGoesToTheGroup) {
  ASSERT_EQ(0, e->location_share(nullptr, 77, 600, 0, 0));
  std::vector<Sent> sent = e->all_sent();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(77u, sent[0].p.groupid);
  EXPECT_EQ("", sent[0].to);
}

// ---- A peer's location -------------------------------------------------------------

TEST_F(LocationShareTest, PeerIsAskedOnlyWhenItsLocationExpired) {
  own_fix();
  LocationQuery q = query(31, 0, 0);
  LocationFix f;
  GeoResult r;
  // Never located: a query, and "not known yet".
  EXPECT_EQ(1, e->location_get_peer("bob", 0, &q, &f, &r));
  std::vector<Sent> sent;
  std::vector<LocationPdu> asked = sent_of(LOCATION_PDU_QUERY, &sent);
  ASSERT_EQ(1u, asked.size());
  EXPECT_EQ("bob", sent[0].to);
  EXPECT_EQ(31u, asked[0].id);
  EXPECT_EQ(300u, asked[0].expiry);

  // Located and valid: answered from the record, nothing sent.
  locate("bob", 1000);
  e->forget();
  ASSERT_EQ(0, e->location_get_peer("bob", 0, &q, &f, &r));
  EXPECT_TRUE(e->all_sent().empty());
  EXPECT_NEAR(1000, r.distance, 1);
  EXPECT_EQ(4.0f, r.speed);
  EXPECT_EQ(1, f.valid);  // option 0x1 (on by default): the peer's position
  EXPECT_NEAR(48.009, f.latitude, 0.001);
  EXPECT_EQ(15.0, f.accuracy);
  EXPECT_EQ((int64_t)(e->now_ms() - 30000), f.fix_time);

  // Expired: asked again, and answered from what is stored.
  advance_s(901);
  ASSERT_EQ(0, e->location_get_peer("bob", 0, &q, &f, &r));
  EXPECT_EQ(1u, sent_of(LOCATION_PDU_QUERY, &sent).size());
  EXPECT_NEAR(1000, r.distance, 1);
}

TEST_F(LocationShareTest, SubscriptionIsRaisedTo60sAndRefusedWithoutALimit) {
  LocationQuery q = query(5, 300, 10);
  EXPECT_EQ(1, e->location_get_peer("bob", 0, &q, nullptr, nullptr));
  std::vector<Subscription> subs = e->all_subscriptions();
  ASSERT_EQ(1u, subs.size());
  EXPECT_EQ(0, subs[0].type);
  EXPECT_EQ("bob", subs[0].address);
  EXPECT_EQ(300u, subs[0].distance);
  EXPECT_EQ(60u, subs[0].duration);
  EXPECT_EQ(4u, subs[0].max);
  std::vector<Sent> sent;
  EXPECT_EQ(60u, sent_of(LOCATION_PDU_QUERY, &sent).at(0).duration);

  struct Case {
    const char* name;
    uint32_t limit;
    int32_t store_answer;
    int32_t expected;
  } cases[] = {
      {"limit 0", 0, 0, -1},
      {"the store refuses", 4, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e->forget();
    e->config.feature.loc_39 = c.limit;
    e->subscribe_result = c.store_answer;
    EXPECT_EQ(c.expected, e->location_get_peer("bob", 0, &q, nullptr, nullptr));
    EXPECT_TRUE(e->all_sent().empty());
  }
  // A group subscribes nothing and asks with duration 0.
  e->forget();
  EXPECT_EQ(1, e->location_get_peer(nullptr, 77, &q, nullptr, nullptr));
  EXPECT_TRUE(e->all_subscriptions().empty());
  std::vector<LocationPdu> asked = sent_of(LOCATION_PDU_QUERY, &sent);
  ASSERT_EQ(1u, asked.size());
  EXPECT_EQ(0u, asked[0].duration);
  EXPECT_EQ(77u, sent[0].p.groupid);
}

TEST_F(LocationShareTest, StaleDistanceIsComputedAgainOrReportedAsZero) {
  struct Case {
    const char* name;
    uint32_t options;  // location options (tag 32)
    uint32_t peer_flags;
    uint32_t later_s;  // seconds before the own fix moves 500 m south
    bool moved;        // the own fix moves
    float expected;    // distance reported; 0: stale without a fix to compute from
  } cases[] = {
      {"unchanged fix", 1275, 0, 10, false, 1000},
      {"fix changed", 1275, 0, 10, true, 1500},
      {"by age: recent", 1275 | 0x1000, 0, 10, true, 1000},
      {"by age: older than 1800 s", 1275 | 0x1000, 0, 1801, true, 1500},
      {"flag 0x80: fix changed", 1275 | 0x1000, 0x80, 10, true, 1500},
      {"flag 0x80: unchanged", 1275 | 0x1000, 0x80, 1801, false, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    own_fix();
    e->config.feature.loc_32 = c.options;
    PeerEntry* bob = locate("bob", 1000, 7200);
    bob->loc_flags = c.peer_flags;
    advance_s(c.later_s);
    if (c.moved) {
      LocationFix south = offset(48.0, 11.5, 500, 180);
      own_fix(south.latitude, south.longitude);
    }
    GeoResult r;
    ASSERT_EQ(0, e->location_get_peer("bob", 0, nullptr, nullptr, &r));
    EXPECT_NEAR(c.expected, r.distance, 2);
  }
  // Stale by age with no own fix: reported as 0.
  e->config.feature.loc_32 = 1275 | 0x1000;
  own_fix();
  locate("bob", 1000, 7200);
  s()->loc_reported.valid = 0;
  advance_s(1801);
  GeoResult r;
  ASSERT_EQ(0, e->location_get_peer("bob", 0, nullptr, nullptr, &r));
  EXPECT_EQ(0.0f, r.distance);
  // Never a distance (no own fix when it arrived): -1.
  locate("carol", 1000, 7200);
  ASSERT_EQ(0, e->location_get_peer("carol", 0, nullptr, nullptr, &r));
  EXPECT_EQ(-1.0f, r.distance);
}

TEST_F(LocationShareTest, UnsubscribeCancelsThenTellsThePeer) {
  e->subscribe_result = 0;
  EXPECT_EQ(0, e->location_unsubscribe("bob", 0, 1));
  e->subscribe_result = 42;  // the check answers the seconds left
  EXPECT_EQ(42, e->location_unsubscribe("bob", 0, 0));
  e->subscribe_result = -1;  // nothing to cancel: nothing sent
  EXPECT_EQ(-1, e->location_unsubscribe("bob", 0, 1));
  std::vector<Subscription> subs = e->all_subscriptions();
  ASSERT_EQ(3u, subs.size());
  EXPECT_EQ(5, subs[0].type);
  EXPECT_EQ(4, subs[1].type);
  EXPECT_EQ(4u, subs[1].max);
  std::vector<Sent> sent;
  EXPECT_EQ(1u, sent_of(LOCATION_PDU_UNSUBSCRIBE, &sent).size());
  EXPECT_EQ(1u, sent.size());
  EXPECT_EQ("bob", sent[0].to);
}

// ---- Nearby search -------------------------------------------------------------------

TEST_F(LocationShareTest, NearbySearchSendsTheQueryToTheService) {
  own_fix(48.0, 11.5);
  LocationFix north = offset(48.0, 11.5, 2000, 0);
  LocationQuery q = query(91, 5000, 120, north.latitude, north.longitude);
  ASSERT_EQ(0, e->location_search_nearby(&q, 1, 1));
  std::vector<Sent> sent;
  std::vector<LocationPdu> asked = sent_of(LOCATION_PDU_NEARBY, &sent);
  ASSERT_EQ(1u, asked.size());
  EXPECT_EQ(kSystemUid, sent[0].p.uid);
  EXPECT_EQ("", sent[0].to);
  LocationPdu p = asked[0];
  EXPECT_EQ(now_s(), p.search_id);
  EXPECT_EQ(p.search_id, L()->search_time_s);  // its results are taken as current
  EXPECT_EQ(0xCu, p.flags);
  EXPECT_EQ(300u, p.expiry);
  EXPECT_EQ(120u, p.duration);
  EXPECT_EQ(91u, p.id);
  GeoPair point, here;
  geo_pack(&point, north.latitude, north.longitude);
  geo_pack(&here, 48.0, 11.5);
  EXPECT_EQ(point.lat, p.point_latitude);
  EXPECT_EQ(point.lon, p.point_longitude);
  EXPECT_EQ(here.lat, p.latitude);
  EXPECT_EQ(10u, p.accuracy);
  EXPECT_NEAR(2000, p.distance, 1);
  EXPECT_EQ(5000u, p.box_distance);
  EXPECT_NE(0u, p.box_lat_delta);
  EXPECT_NE(0u, p.box_lon_delta);

  // Without an own fix: the distance is unknown, the radius defaults to 1000 m.
  s()->loc_reported.valid = 0;
  L()->results_time_s = now_s();
  q = query(92);
  ASSERT_EQ(0, e->location_search_nearby(&q, 0, 0));
  p = sent_of(LOCATION_PDU_NEARBY, &sent).back();
  EXPECT_EQ(LOCATION_DISTANCE_UNKNOWN, p.distance);
  EXPECT_EQ(1000u, p.box_distance);
  EXPECT_EQ(0u, p.flags);
  EXPECT_EQ(0u, p.latitude);
}

TEST_F(LocationShareTest, SecondSearchWaits15sForResultsUnlessTheyCame) {
  LocationQuery q = query(1);
  ASSERT_EQ(0, e->location_search_nearby(&q, 0, 0));
  advance_s(14);
  EXPECT_EQ(-2, e->location_search_nearby(&q, 0, 0));
  advance_s(1);
  ASSERT_EQ(0, e->location_search_nearby(&q, 0, 0));  // 15 s without results
  // The results of this first-of-its-kind search (duration 0) are taken.
  ASSERT_EQ(0, results(L()->search_time_s, 1, "found"));
  ASSERT_EQ(1u, listener.lists.size());
  EXPECT_EQ("found", listener.lists[0].second);
  ASSERT_EQ(0, e->location_search_nearby(&q, 0, 0));  // results came: sent at once
  EXPECT_EQ(-2, e->location_search_nearby(&q, 0, 0));
  std::vector<Sent> sent;
  EXPECT_EQ(3u, sent_of(LOCATION_PDU_NEARBY, &sent).size());
  // Results of an earlier search are not the current ones.
  EXPECT_EQ(-1, results(L()->search_time_s - 1, 1, "old"));
  EXPECT_EQ(1u, listener.lists.size());
}

// The service marks its results as its answer to the search: they still
// reach the listener as a profile list; an answer without results is
// passed on as an answer.
TEST_F(LocationShareTest, ResultsMarkedAsAnAnswerAreAProfileList) {
  LocationQuery q = query(5);
  ASSERT_EQ(0, e->location_search_nearby(&q, 0, 0));
  ASSERT_EQ(0, results(L()->search_time_s, 5, "", 2));
  EXPECT_TRUE(listener.lists.empty());
  std::vector<Event> ev = listener.all();
  ASSERT_EQ(1u, ev.size());
  EXPECT_EQ(LOCATION_PDU_NEARBY, ev[0].type);
  EXPECT_EQ(2, ev[0].answer);
  ASSERT_EQ(0, results(L()->search_time_s, 5, "found", 1));
  ASSERT_EQ(1u, listener.lists.size());
  EXPECT_EQ("found", listener.lists[0].second);
  EXPECT_EQ(1u, listener.all().size());
}

TEST_F(LocationShareTest, SearchPointFromTheQueryOrTheOwnDeviceFix) {
  struct Case {
    const char* name;
    double latitude, longitude;
    int own;  // 0 none, else the own fix's type
    int32_t expected;
    double point_latitude;  // of the query sent
  } cases[] = {
      {"the query's point", 10.0, 20.0, LOCATION_FIX_DEVICE, 0, 10.0},
      {"latitude beyond 360: own device fix", LOCATION_QUERY_OWN_FIX, 0, LOCATION_FIX_DEVICE, 0, 48.0},
      {"longitude below -360: own device fix", 0, -LOCATION_QUERY_OWN_FIX, LOCATION_FIX_DEVICE, 0, 48.0},
      {"no own fix", LOCATION_QUERY_OWN_FIX, 0, 0, -3, 0},
      {"own fix set by hand", LOCATION_QUERY_OWN_FIX, 0, LOCATION_FIX_MANUAL, -3, 0},
      {"a point that cannot be packed", 300.0, 20.0, LOCATION_FIX_DEVICE, -1, 0},
      {"no point (0, 0)", 0, 0, LOCATION_FIX_DEVICE, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e->forget();
    L()->search_time_s = 0;
    s()->loc_reported.valid = 0;
    if (c.own) own_fix(48.0, 11.5, (uint8_t)c.own);
    LocationQuery q = query(3, 0, 0, c.latitude, c.longitude);
    EXPECT_EQ(c.expected, e->location_search_nearby(&q, 0, 0));
    std::vector<Sent> sent;
    std::vector<LocationPdu> asked = sent_of(LOCATION_PDU_NEARBY, &sent);
    ASSERT_EQ(c.expected == 0 ? 1u : 0u, asked.size());
    if (c.expected != 0) continue;
    LocationFix point;
    geo_unpack(asked[0].point_latitude, asked[0].point_longitude, &point);
    EXPECT_NEAR(c.point_latitude, point.latitude, 0.0001);
  }
}

TEST_F(LocationShareTest, SearchMoreSendsTheFoundIdsForTheSameSearchOnly) {
  LocationQuery q = query(61);
  EXPECT_EQ(-3, e->location_search_more(61));  // no search yet
  ASSERT_EQ(0, e->location_search_nearby(&q, 1, 0));
  EXPECT_EQ(-3, e->location_search_more(61));  // no results yet
  // Two peers found while the search runs.
  PeerEntry* bob = peer_get_or_create(e, kBob, "bob", 3);
  ASSERT_NE(nullptr, bob);
  locate("bob", 300);
  ASSERT_EQ(0, results(L()->search_time_s, 61, "list"));
  std::vector<Sent> sent;
  size_t before = e->all_sent().size();
  EXPECT_EQ(-1, e->location_search_more(62));
  EXPECT_EQ(before, e->all_sent().size());

  uint32_t first = L()->search_time_s;
  advance_s(3);
  ASSERT_EQ(0, e->location_search_more(61));
  std::vector<LocationPdu> asked = sent_of(LOCATION_PDU_NEARBY, &sent);
  ASSERT_EQ(2u, asked.size());
  const LocationPdu& more = asked[1];
  EXPECT_EQ(first + 3, more.search_id);
  EXPECT_EQ(more.search_id, L()->search_time_s);
  EXPECT_EQ(61u, more.id);
  EXPECT_EQ(asked[0].point_latitude, more.point_latitude);
  EXPECT_EQ(asked[0].flags, more.flags);
  ASSERT_EQ(4u, more.exclude.len);
  uint32_t id = (uint32_t)more.exclude.data[0] | (uint32_t)more.exclude.data[1] << 8 |
                (uint32_t)more.exclude.data[2] << 16 | (uint32_t)more.exclude.data[3] << 24;
  EXPECT_EQ(kBob, id);
  EXPECT_EQ(-3, e->location_search_more(61));  // its results have not come
}

// Once location is switched off no own position leaves: a search made
// before carries on without it, and a search around the own fix cannot
// carry on at all.
TEST_F(LocationShareTest, SearchMoreAfterOffSendsNoOwnPosition) {
  struct Case {
    const char* name;
    double latitude;  // of the query
    int32_t more;     // location_search_more after off
  } cases[] = {
      {"a point of the query", 48.01, 0},
      {"around the own fix", LOCATION_QUERY_OWN_FIX, -3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e->forget();
    L()->search_time_s = 0;
    own_fix(48.0, 11.5);
    LocationQuery q = query(71, 0, 0, c.latitude, 11.5);
    ASSERT_EQ(0, e->location_search_nearby(&q, 0, 0));
    ASSERT_EQ(0, results(L()->search_time_s, 71, "list"));
    std::vector<Sent> sent;
    ASSERT_NE(0u, sent_of(LOCATION_PDU_NEARBY, &sent)[0].latitude);
    location_enable(e, 0);
    advance_s(1);
    EXPECT_EQ(c.more, e->location_search_more(71));
    std::vector<LocationPdu> asked = sent_of(LOCATION_PDU_NEARBY, &sent);
    ASSERT_EQ(c.more == 0 ? 2u : 1u, asked.size());
    if (c.more != 0) continue;
    const LocationPdu& more = asked[1];
    EXPECT_EQ(0u, more.latitude);
    EXPECT_EQ(0u, more.longitude);
    EXPECT_EQ(0u, more.accuracy);
    EXPECT_EQ(LOCATION_DISTANCE_UNKNOWN, more.distance);
    EXPECT_EQ(asked[0].point_latitude, more.point_latitude);
  }
}

}  // namespace
