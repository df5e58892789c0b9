// Location sharing, peer locations and subscriptions between two
// storage-backed engines through the loopback service, which records every
// location PDU it routes. The engine clock is manual: expiries and windows
// pass with engine_clock_advance.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "app_pair_fixture.h"
#include "engine/peer_tables.h"
#include "engine/peers.h"
#include "engine/session_state.h"
#include "runtime/clock.h"
#include "runtime/geo.h"
#include "services/location.h"
#include "store/location_subs.h"

using store_test::AppPairTest;
using store_test::PairSide;

namespace {

constexpr uint64_t kSecond = 1000000;

class LocationPair : public AppPairTest {
 protected:
  void SetUp() override {
    AppPairTest::SetUp();
    ASSERT_TRUE(start_service());
    ASSERT_TRUE(both_up());
    for (PairSide* s : {&alice, &bob}) s->app->config.feature.loc_39 = 4;
  }
  // The location PDUs of type the service took from uid.
  std::vector<TsLocation> pdus(uint32_t from, uint8_t type) {
    std::vector<TsLocation> out;
    for (const TsLocation& l : test_service_locations(&service))
      if (l.from_uid == from && l.pdu.type == type) out.push_back(l);
    return out;
  }
  bool wait_pdus(uint32_t from, uint8_t type, size_t n) {
    return wait_for([&] { return pdus(from, type).size() >= n; }, 10000);
  }
  // The lsubs row of peer on the side's database as "dl,dh,ets" ("" when none).
  std::string lsub(PairSide* s, const std::string& peer) {
    std::vector<std::string> r = rows(s, "select dl, ifnull(dh, 'NULL'), ets from lsubs where peer='" + peer + "'");
    return r.empty() ? "" : r[0];
  }
  static LocationQuery query(uint64_t id, uint32_t distance, uint32_t duration) {
    LocationQuery q;
    memset(&q, 0, sizeof q);
    q.id = id;
    q.expiry = 600;
    q.distance = distance;
    q.duration = duration;
    return q;
  }
  // bob tells alice where he is (a query carrying his position, valid 900 s).
  void bob_located() {
    LocationPdu p;
    memset(&p, 0, sizeof p);
    GeoPair g;
    geo_pack(&g, 48.01, 11.5);
    p.latitude = g.lat;
    p.longitude = g.lon;
    p.accuracy = 20;
    ASSERT_EQ(0, location_send_pdu(bob.app, "alice", 0, LOCATION_PDU_QUERY, &p));
    ASSERT_TRUE(wait_for(
        [&] {
          PeerEntry* peer = get_peer(alice.app, "bob", 0);
          if (!peer || !location_lock(alice.app)) return false;
          bool located = peer->loc_latitude == g.lat;
          location_unlock(alice.app);
          return located;
        },
        10000));
  }
};

TEST_F(LocationPair, ShareOpensTheWindowAndTheSharesRowAtThePeer) {
  uint64_t start = engine_clock_us();
  ASSERT_EQ(0, alice.app->location_share("bob", 0, 600, 250, 1));
  ASSERT_TRUE(wait_pdus(kAlice, LOCATION_PDU_SHARE, 1));
  TsLocation sent = pdus(kAlice, LOCATION_PDU_SHARE)[0];
  EXPECT_EQ("bob", sent.msg.address);
  EXPECT_EQ(600u, sent.pdu.duration);
  EXPECT_EQ(250u, sent.pdu.accuracy);
  EXPECT_EQ(LOCATION_FLAG_SHARE, sent.pdu.flags);
  uint64_t end = alice.app->session->loc_share_end_us;
  EXPECT_GE(end, start + 600 * kSecond);
  // bob keeps the share: distance and end.
  ASSERT_TRUE(wait_for([&] { return !lsub(&bob, "alice").empty(); }, 10000));
  std::string row = lsub(&bob, "alice");
  EXPECT_EQ("250,NULL,", row.substr(0, 9));

  // A second share for 60 s keeps the later end.
  engine_clock_advance(10 * kSecond);
  ASSERT_EQ(0, alice.app->location_share("bob", 0, 60, 250, 0));
  ASSERT_TRUE(wait_pdus(kAlice, LOCATION_PDU_SHARE, 2));
  EXPECT_EQ(end, alice.app->session->loc_share_end_us);

  // Sharing with oneself: refused, nothing goes out. alice's next PDU (a
  // marker after it on the same connection) is her third.
  EXPECT_EQ(-1, alice.app->location_share("alice", 0, 600, 250, 1));
  ASSERT_EQ(0, alice.app->location_unsubscribe("bob", 0, 0));  // the check: nothing to send
  ASSERT_EQ(0, alice.app->location_share("bob", 0, 0, 1, 0));
  ASSERT_TRUE(wait_pdus(kAlice, LOCATION_PDU_SHARE, 3));
  std::vector<TsLocation> shares = pdus(kAlice, LOCATION_PDU_SHARE);
  EXPECT_EQ(3u, shares.size());
  for (const TsLocation& l : shares) EXPECT_EQ("bob", l.msg.address);
  EXPECT_EQ(1u, shares.back().pdu.accuracy);
}

TEST_F(LocationPair, PeerIsAskedOnlyOnceItsLocationExpired) {
  LocationQuery q = query(7, 0, 0);
  EXPECT_EQ(1, alice.app->location_get_peer("bob", 0, &q, nullptr, nullptr));  // never located
  ASSERT_TRUE(wait_pdus(kAlice, LOCATION_PDU_QUERY, 1));
  EXPECT_EQ(7u, pdus(kAlice, LOCATION_PDU_QUERY)[0].pdu.id);

  bob_located();
  LocationFix f;
  GeoResult r;
  ASSERT_EQ(0, alice.app->location_get_peer("bob", 0, &q, &f, &r));
  EXPECT_NEAR(48.01, f.latitude, 0.0001);
  // Expired: asked again. The marker share (sent after) shows that the
  // valid location sent nothing.
  engine_clock_advance(901 * kSecond);
  ASSERT_EQ(0, alice.app->location_get_peer("bob", 0, &q, &f, &r));
  ASSERT_EQ(0, alice.app->location_share("bob", 0, 0, 0, 0));
  ASSERT_TRUE(wait_pdus(kAlice, LOCATION_PDU_SHARE, 1));
  ASSERT_TRUE(wait_pdus(kAlice, LOCATION_PDU_QUERY, 2));
  EXPECT_EQ(2u, pdus(kAlice, LOCATION_PDU_QUERY).size());
}

TEST_F(LocationPair, SubscriptionIsRaisedTo60sAndALimitOf0RefusesIt) {
  LocationQuery q = query(8, 300, 10);
  uint64_t called = engine_clock_s();
  EXPECT_EQ(1, alice.app->location_get_peer("bob", 0, &q, nullptr, nullptr));
  // The clock keeps pace with real time: the end lies 60 s after the call.
  uint64_t ets = strtoull(lsub(&alice, "bob").substr(6).c_str(), nullptr, 10);
  EXPECT_EQ("0,300,", lsub(&alice, "bob").substr(0, 6));
  EXPECT_GE(ets, called + 60);
  EXPECT_LE(ets, engine_clock_s() + 60);
  ASSERT_TRUE(wait_pdus(kAlice, LOCATION_PDU_QUERY, 1));
  EXPECT_EQ(60u, pdus(kAlice, LOCATION_PDU_QUERY)[0].pdu.duration);
  // The subscription answers the seconds left. The clock also runs with real
  // time, which on a slow machine passed seconds since the call: the answer
  // is judged by the engine times around it.
  engine_clock_advance(20 * kSecond);
  const uint64_t asked = engine_clock_s();
  int32_t left = alice.app->location_unsubscribe("bob", 0, 0);
  const uint64_t answered = engine_clock_s();
  EXPECT_LE(left, 40);
  EXPECT_LE((int64_t)left, (int64_t)(ets - asked));
  EXPECT_GE((int64_t)left, (int64_t)(ets - answered));

  // Without a limit a new subscription is refused and nothing is sent.
  alice.app->config.feature.loc_39 = 0;
  q.id = 9;
  EXPECT_EQ(-1, alice.app->location_get_peer("carol", 0, &q, nullptr, nullptr));
  EXPECT_EQ("", lsub(&alice, "carol"));

  // Cancelled: the row goes and bob is told.
  EXPECT_EQ(0, alice.app->location_unsubscribe("bob", 0, 1));
  EXPECT_EQ("", lsub(&alice, "bob"));
  ASSERT_TRUE(wait_pdus(kAlice, LOCATION_PDU_UNSUBSCRIBE, 1));
  EXPECT_EQ("bob", pdus(kAlice, LOCATION_PDU_UNSUBSCRIBE)[0].msg.address);
  EXPECT_EQ(1u, pdus(kAlice, LOCATION_PDU_QUERY).size());
}

}  // namespace
