// Received location PDUs: what each type does, from a peer and from the
// service, and what is refused: a PDU naming anyone but its sender, and the
// service's types sent by a peer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/peer_tables.h"
#include "engine/peers.h"
#include "services/location_fixture.h"

using namespace lf;

namespace {

constexpr uint32_t kBob = 1002, kCarol = 1003;

// Each test fills a decoded LocationPdu, has it encoded and passed to location_process_pdu, then
// checks three things: the return value, the events the listener recorded and the fields left in
// the engine, session or peer entry. The sender's uid and address are arguments of the delivery,
// apart from the uid and address inside the PDU, so a test can make the two disagree.
class LocationDispatchTest : public LocationTest {
 public:
  // Fields a test does not set stay zero, so each test shows just the ones it depends on. The id
  // 4242 is the one tests look for again in events and result lists.
  LocationPdu pdu(uint8_t type) {
    LocationPdu p;
    memset(&p, 0, sizeof p);
    p.type = type;
    p.id = 4242;
    return p;
  }
  // Hands a PDU to the engine as the receive path does; when_ms is the
  // message time in milliseconds (0: now).
  int deliver(uint32_t from_uid, const char* from, const LocationPdu& p, uint32_t gid = 0, uint64_t when_ms = 0) {
    uint8_t buf[LOCATION_PDU_MAX];
    Blob out;
    // An EXPECT, since gtest's ASSERT macros return without a value and cannot be used in a
    // function returning int. A failed encode is therefore reported, but the delivery still goes
    // on.
    EXPECT_EQ(0, location_pdu_encode(&p, &out, buf, sizeof buf));
    MessageParams params;
    memset(&params, 0, sizeof params);
    params.uid = from_uid;
    params.groupid = gid;
    params.type = 63;
    params.system = 1;
    params.flags = MSG_FLAG_SYSTEM;
    // The default time is cut to a whole second, for example 12345 ms becomes 12000. Because 0
    // selects this default, a test cannot deliver a message time of exactly 0.
    params.when = when_ms ? when_ms : engine_clock_ms() / 1000 * 1000;
    return location_process_pdu(e, &params, from, out.data, (int32_t)out.len);
  }
  // Takes seconds where deliver takes milliseconds; 0 stays 0 after the multiplication and so
  // still means now.
  int from_bob(const LocationPdu& p, uint64_t when_s = 0) { return deliver(kBob, "bob", p, 0, when_s * 1000); }
  int from_service(const LocationPdu& p) { return deliver(kSystemUid, "service", p); }
  // The lookup does not create an entry, so the result can be null. The refusal test relies on
  // this to show that carol was never added.
  PeerEntry* peer(const char* address) { return get_peer(e, address, 0); }
  uint32_t now_s() { return (uint32_t)(now() / kSecond); }
  // A PDU with bob's position 1 km north of the own current fix.
  LocationPdu located(uint8_t type) {
    LocationPdu p = pdu(type);
    // Measured from the same point that own_fix uses, so tests calling both can expect a distance
    // of about 1000.
    LocationFix there = offset(48.0, 11.5, 1000, 0);
    GeoPair g;
    geo_pack(&g, there.latitude, there.longitude);
    p.latitude = g.lat;
    p.longitude = g.lon;
    p.accuracy = 15;
    p.speed = 4;
    // Seconds before the message time: the stored fix time comes out as the message time minus 30.
    p.age = 30;
    return p;
  }
  // Writes the session directly instead of going through location_set. Tests that check a distance
  // to bob call it before his PDU is handled, so that there is a position to measure from.
  void own_fix() {
    e->session->loc_reported = fix(48.0, 11.5, 10, (int64_t)now());
    e->session->loc_current = e->session->loc_reported;
  }
};

// Borrows the string's bytes without copying them. The string must outlive every PDU holding the
// view, which is why callers keep named strings such as carol and never pass a temporary.
Blob view(const std::string& s) { return Blob{0, (uint32_t)s.size(), (uint8_t*)s.data()}; }

TEST_F(LocationDispatchTest, QueryStoresThePeersLocationFor900s) {
  own_fix();
  EXPECT_EQ(0, from_bob(located(LOCATION_PDU_QUERY)));
  PeerEntry* bob = peer("bob");
  ASSERT_NE(nullptr, bob);
  EXPECT_NE(0u, bob->loc_latitude);
  EXPECT_EQ(15u, bob->loc_accuracy);
  EXPECT_EQ(4u, bob->loc_speed);
  // The exact comparisons with now_s() hold only while the engine clock stays within the same
  // second between delivery and check.
  EXPECT_EQ(now_s() - 30, bob->loc_fix_time);
  EXPECT_EQ(now_s() + 900, bob->loc_expiry);
  EXPECT_NEAR(1000, bob->loc_distance, 1);
  EXPECT_EQ(now_s(), bob->loc_distance_time);
  std::vector<Event> ev = listener.all();
  ASSERT_EQ(1u, ev.size());
  EXPECT_EQ(4242u, ev[0].id);
  EXPECT_EQ(LOCATION_PDU_QUERY, ev[0].type);
  EXPECT_EQ("bob", ev[0].address);
  EXPECT_EQ(now_s(), e->location.pdu_received_s);

  // With an expiry, and without a position: the fields are cleared.
  LocationPdu p = located(LOCATION_PDU_QUERY);
  // An expiry in the PDU replaces the default: 60 gives now + 60 instead of now + 900. The bob
  // pointer from the first delivery is used throughout, as later PDUs update the same entry.
  p.expiry = 60;
  from_bob(p);
  EXPECT_EQ(now_s() + 60, bob->loc_expiry);
  from_bob(pdu(LOCATION_PDU_QUERY));
  EXPECT_EQ(0u, bob->loc_latitude);
  EXPECT_EQ(0u, bob->loc_expiry);
  // The query without a position still raises its event, so three deliveries give three events.
  EXPECT_EQ(3u, listener.all().size());
}

TEST_F(LocationDispatchTest, QueryWithSubscriptionCheck) {
  own_fix();
  LocationPdu p = located(LOCATION_PDU_QUERY);
  // With this flag the engine's subscribe operation is asked first, with the distance just
  // computed to the peer, and its result decides whether the event is raised.
  p.flags = LOCATION_FLAG_SUBSCRIBE;
  EXPECT_EQ(0, from_bob(p));
  std::vector<Subscription> subs = e->all_subscriptions();
  ASSERT_EQ(1u, subs.size());
  EXPECT_EQ(1, subs[0].type);
  EXPECT_EQ("bob", subs[0].address);
  EXPECT_NEAR(1000, subs[0].distance, 1);
  EXPECT_EQ(4u, subs[0].max);
  EXPECT_EQ(1u, listener.all().size());
  e->subscribe_result = -1;  // over the limit: dropped
  // The failure comes back as the return value, and the event count stays at the one from the
  // first delivery.
  EXPECT_EQ(-1, from_bob(p));
  EXPECT_EQ(1u, listener.all().size());
}

TEST_F(LocationDispatchTest, ShareNoticeAndCancel) {
  LocationPdu share = pdu(LOCATION_PDU_SHARE);
  share.duration = 600;
  // For a share this field carries the distance of the subscription, so 300 is expected again as
  // subs[0].distance.
  share.accuracy = 300;
  share.flags = LOCATION_FLAG_SHARE;
  from_bob(share);
  from_bob(pdu(LOCATION_PDU_NOTICE));
  from_bob(located(LOCATION_PDU_QUERY));
  from_bob(pdu(LOCATION_PDU_CANCEL));
  std::vector<Subscription> subs = e->all_subscriptions();
  ASSERT_EQ(2u, subs.size());
  EXPECT_EQ(2, subs[0].type);
  EXPECT_EQ("bob", subs[0].address);
  EXPECT_EQ(300u, subs[0].distance);
  EXPECT_EQ(600u, subs[0].duration);
  EXPECT_EQ(5, subs[1].type);
  EXPECT_EQ("bob", subs[1].address);
  std::vector<Event> ev = listener.all();
  ASSERT_EQ(3u, ev.size());  // the cancel raises none
  EXPECT_EQ(LOCATION_PDU_SHARE, ev[0].type);
  EXPECT_EQ(600u, ev[0].value);
  EXPECT_EQ(LOCATION_PDU_NOTICE, ev[1].type);
  // The query before the cancel gave bob a position and an expiry. The cancel ends only the expiry
  // and leaves the position, so the order of these deliveries matters.
  EXPECT_EQ(0u, peer("bob")->loc_expiry);
  EXPECT_NE(0u, peer("bob")->loc_latitude);
}

TEST_F(LocationDispatchTest, PeerRequestsAtMostEvery1800sOfMessageTime) {
  LocationPdu p = pdu(LOCATION_PDU_REQUEST);
  p.duration = 120;
  const uint64_t t = 1700000000;
  struct Step {
    uint64_t when_s;
    size_t events;
  };
  // Event counts are cumulative. t + 1800 is accepted and becomes the new start, so t + 3599 is
  // only 1799 after it and is refused, while t + 3600 is accepted.
  std::vector<Step> steps = {{t, 1}, {t + 1799, 1}, {t + 1800, 2}, {t + 3599, 2}, {t + 3600, 3}};
  for (const Step& st : steps) {
    from_bob(p, st.when_s);
    EXPECT_EQ(st.events, listener.all().size()) << st.when_s - t;
  }
  Event last = listener.all().back();
  EXPECT_EQ(LOCATION_PDU_REQUEST, last.type);
  EXPECT_EQ(120u, last.value);
  EXPECT_EQ("bob", last.address);
  EXPECT_EQ((uint32_t)(t + 3600), peer("bob")->loc_last_request_time);
  // A peer's request only raises an event; unlike one from the service, it does not force an own
  // update.
  EXPECT_EQ(0, e->location.force);
}

// Message times that go back never reopen the limit: it counts from the
// latest accepted request.
TEST_F(LocationDispatchTest, PeerRequestsWithEarlierTimesStayLimited) {
  LocationPdu p = pdu(LOCATION_PDU_REQUEST);
  const uint64_t t = 1700000000;
  struct Step {
    uint64_t when_s;
    size_t events;
  };
  // Refused requests do not move the start. t - 3600 lies 5400 before the accepted t + 1800, so a
  // check on the absolute or wrapped unsigned difference would wrongly let it through. t + 1801 is
  // one second after the accepted one.
  std::vector<Step> steps = {{t, 1},        {t - 5000, 1}, {t + 10, 1},   {t - 1, 1},
                             {t + 1799, 1}, {t + 1800, 2}, {t - 3600, 2}, {t + 1801, 2}};
  for (const Step& st : steps) {
    from_bob(p, st.when_s);
    // The cast shows earlier times as negative offsets; unsigned subtraction would print a huge
    // number.
    EXPECT_EQ(st.events, listener.all().size()) << (int64_t)(st.when_s - t);
  }
  EXPECT_EQ((uint32_t)(t + 1800), peer("bob")->loc_last_request_time);
}

// A message time below a second (a pushed record whose age equals now) is
// a time like any other: the limit holds from it.
TEST_F(LocationDispatchTest, PeerRequestsInTheFirstSecondStayLimited) {
  LocationPdu p = pdu(LOCATION_PDU_REQUEST);
  struct Step {
    uint64_t when_ms;
    size_t events;
  };
  // 500 ms is second 0, which must not be mistaken for no request so far, or the second step would
  // pass. The limit counts whole seconds: 1800000 ms is accepted as second 1800, though only
  // 1799.5 s after the first.
  std::vector<Step> steps = {{500, 1}, {500, 1}, {999, 1}, {1000, 1}, {1799999, 1}, {1800000, 2}, {1800500, 2}};
  for (const Step& st : steps) {
    deliver(kBob, "bob", p, 0, st.when_ms);
    EXPECT_EQ(st.events, listener.all().size()) << st.when_ms;
  }
}

TEST_F(LocationDispatchTest, ServiceRequestsAFreshUpdate) {
  EXPECT_EQ(0, from_service(pdu(LOCATION_PDU_REQUEST)));
  EXPECT_EQ(1, e->location.force);
  ASSERT_EQ(1, listener.count(LOCATION_EVENT_FIX_WANTED));
  // The service may speak for a peer.
  LocationPdu p = pdu(LOCATION_PDU_REQUEST);
  std::string carol = "carol";
  // Accepted here because the sender is the service. The event carries carol's address, and her
  // peer entry is created on the way.
  p.uid = kCarol;
  p.address = view(carol);
  p.duration = 30;
  EXPECT_EQ(0, from_service(p));
  Event ev = listener.all().back();
  EXPECT_EQ(LOCATION_PDU_REQUEST, ev.type);
  EXPECT_EQ("carol", ev.address);
  EXPECT_NE(nullptr, peer("carol"));
}

TEST_F(LocationDispatchTest, ServiceTypes) {
  // Answer to an own query about bob.
  from_bob(located(LOCATION_PDU_QUERY));
  // Bob now has a stored position, so the answer below, which has none, can be seen to clear it.
  listener.clear();
  LocationPdu answer = pdu(LOCATION_PDU_QUERY);
  std::string bob = "bob";
  answer.address = view(bob);
  // A non-zero value marks the query as an answer, about the peer named in the address rather than
  // the sender. The same kind of PDU from a peer is refused.
  answer.answer = 3;
  answer.expiry = 45;
  EXPECT_EQ(0, from_service(answer));
  EXPECT_EQ(0u, peer("bob")->loc_latitude);
  EXPECT_EQ(now_s() + 45, peer("bob")->loc_expiry);
  ASSERT_EQ(1u, listener.all().size());
  EXPECT_EQ(3, listener.all()[0].answer);
  EXPECT_EQ("bob", listener.all()[0].address);

  // Hold.
  LocationPdu hold = pdu(LOCATION_PDU_HOLD);
  hold.duration = 90;
  from_service(hold);
  // The duration in seconds becomes an absolute end in microseconds.
  EXPECT_EQ(now() + 90 * kSecond, e->location.hold_until_us);

  // Window: the smaller distance and the later end win; a past one is reset.
  LocationPdu window = pdu(LOCATION_PDU_WINDOW);
  window.duration = 600;
  window.extra_distance = 80;
  from_service(window);
  EXPECT_EQ(80u, e->session->loc_request_value);
  EXPECT_EQ(now() + 600 * kSecond, e->session->loc_request_end_us);
  EXPECT_EQ(1, e->location.force);
  // Against the running window of 80 and now + 600, the offer of 120 and now + 60 loses on both
  // counts, so neither value changes.
  window.duration = 60;
  window.extra_distance = 120;
  from_service(window);
  EXPECT_EQ(80u, e->session->loc_request_value);
  EXPECT_EQ(now() + 600 * kSecond, e->session->loc_request_end_us);
  // One second past the end of the first window, so the same PDU now sets both values: 120 and now
  // + 60.
  engine_clock_advance(601 * kSecond);
  from_service(window);
  EXPECT_EQ(120u, e->session->loc_request_value);
  EXPECT_EQ(now() + 60 * kSecond, e->session->loc_request_end_us);

  // Nearby results: those of the current search, or with a duration.
  std::string list = "profile list";
  LocationPdu results = pdu(LOCATION_PDU_NEARBY);
  results.results = view(list);
  // Stands for a running search. Id 776 does not match and is dropped, 777 matches, and 5 is
  // delivered only because it has a duration.
  e->location.search_time_s = 777;
  results.search_id = 776;
  from_service(results);
  EXPECT_TRUE(listener.lists.empty());
  results.search_id = 777;
  from_service(results);
  results.search_id = 5;
  results.duration = 10;
  from_service(results);
  ASSERT_EQ(2u, listener.lists.size());
  EXPECT_EQ("profile list", listener.lists[0].second);
  EXPECT_EQ(4242u, listener.lists[0].first);
  EXPECT_EQ(now_s(), e->location.results_time_s);
}

// A PDU naming anyone but its sender, and the service's own types sent by a
// peer, change nothing.
TEST_F(LocationDispatchTest, PeersSpeakOnlyForThemselves) {
  std::string carol = "carol";
  struct Case {
    const char* name;
    LocationPdu pdu;
    // The group the message arrived in, as opposed to the group_id the PDU itself claims; the two
    // must agree.
    uint32_t gid;
  };
  LocationDispatchTest* t = this;
  auto named = [t, &carol](uint8_t type, uint32_t uid, bool address, uint32_t gid) {
    // Starts from a PDU with a position and also fills duration and extra_distance, so that
    // wrongly accepting any of these types would leave a trace in the checks after the loop.
    LocationPdu p = t->located(type);
    p.uid = uid;
    if (address) p.address = view(carol);
    p.group_id = gid;
    p.duration = 600;
    p.extra_distance = 5;
    return p;
  };
  LocationPdu answer = located(LOCATION_PDU_QUERY);
  answer.answer = 1;
  LocationPdu results = pdu(LOCATION_PDU_NEARBY);
  results.duration = 1;
  std::vector<Case> cases = {
      {"query naming carol by address", named(LOCATION_PDU_QUERY, 0, true, 0), 0},
      {"query naming carol by uid", named(LOCATION_PDU_QUERY, kCarol, false, 0), 0},
      {"share naming carol", named(LOCATION_PDU_SHARE, kCarol, true, 0), 0},
      {"request naming the service", named(LOCATION_PDU_REQUEST, kSystemUid, false, 0), 0},
      {"cancel naming carol", named(LOCATION_PDU_CANCEL, 0, true, 0), 0},
      {"query naming another group", named(LOCATION_PDU_QUERY, 0, false, 78), 77},
      {"query naming a group from a one-to-one message", named(LOCATION_PDU_QUERY, 0, false, 78), 0},
      {"answer", answer, 0},
      {"nearby results", results, 0},
      {"window", named(LOCATION_PDU_WINDOW, 0, false, 0), 0},
      {"hold", named(LOCATION_PDU_HOLD, 0, false, 0), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(-1, deliver(kBob, "bob", c.pdu, c.gid));
  }
  EXPECT_TRUE(listener.all().empty());
  EXPECT_TRUE(listener.lists.empty());
  EXPECT_TRUE(e->all_subscriptions().empty());
  EXPECT_EQ(nullptr, peer("carol"));
  // Bob's entry may or may not exist after the refusals; what counts is that no position was
  // stored in it.
  PeerEntry* bob = peer("bob");
  if (bob) {
    EXPECT_EQ(0u, bob->loc_latitude);
  }
  EXPECT_EQ(0u, e->location.hold_until_us);
  EXPECT_EQ(0u, e->session->loc_request_end_us);
  EXPECT_EQ(0, e->location.force);

  // The same PDU naming the sender itself is taken.
  EXPECT_EQ(0, deliver(kBob, "bob", named(LOCATION_PDU_QUERY, kBob, false, 0)));
  LocationPdu own = located(LOCATION_PDU_QUERY);
  std::string bob_name = "bob";
  own.address = view(bob_name);
  EXPECT_EQ(0, from_bob(own));
  // In a group: the group's record.
  EXPECT_EQ(0, deliver(kBob, "bob", named(LOCATION_PDU_QUERY, 0, false, 77), 77));
  // Just the three accepted PDUs raised events, the refused ones none.
  EXPECT_EQ(3u, listener.all().size());
  EXPECT_EQ(77u, listener.all().back().gid);
  EXPECT_EQ("bob", listener.all().back().address);
  EXPECT_NE(0u, get_group(e, 77, 0)->loc_latitude);
}

TEST_F(LocationDispatchTest, EmptyAndDamagedPdus) {
  EXPECT_EQ(0, from_bob(pdu(0)));
  uint8_t cut[] = {0x23, LOCATION_PDU_NOTICE, 0xA4, 0x05, 0x01};  // the type stays in use
  MessageParams params;
  memset(&params, 0, sizeof params);
  params.uid = kBob;
  EXPECT_EQ(0, location_process_pdu(e, &params, "bob", cut, sizeof cut));
  // The one event comes from the damaged notice, whose type was read before the damage; the PDU of
  // type 0 raised nothing.
  EXPECT_EQ(1u, listener.all().size());
  EXPECT_EQ(0, location_process_pdu(e, &params, "bob", cut, 0));
}

TEST_F(LocationDispatchTest, RestoredPeerJoinsARunningSearch) {
  own_fix();
  LocationPdu p = located(LOCATION_PDU_QUERY);
  uint8_t buf[LOCATION_PDU_MAX];
  Blob stored;
  ASSERT_EQ(0, location_pdu_encode(&p, &stored, buf, sizeof buf));
  PeerEntry* bob = peer_get_or_create(e, kBob, "bob", 3);
  ASSERT_NE(nullptr, bob);
  Blob empty = {0, 0, nullptr};
  EXPECT_EQ(-1, location_restore_peer(e, bob, &empty));
  // The stored bytes have the same encoding as a received PDU, and the distance is worked out anew
  // from the own fix.
  EXPECT_EQ(0, location_restore_peer(e, bob, &stored));
  EXPECT_NEAR(1000, bob->loc_distance, 1);
  EXPECT_EQ(0u, e->location.result_count);  // no search running
  e->location.search_started = 1;
  // Found once, however often a profile list names the peer again.
  for (int i = 0; i < 300; i++) location_restore_peer(e, bob, &stored);
  // The 300 repeats count once, since a uid already among the results is not added again.
  EXPECT_EQ(1u, e->location.result_count);
  EXPECT_EQ(kBob, e->location.results[0]);
  // Many peers: the found ids are kept as far as a search can exclude them.
  for (uint32_t i = 0; i < 300; i++) {
    std::string address = "p" + std::to_string(i);
    PeerEntry* other = peer_get_or_create(e, 5000 + i, address.c_str(), (int32_t)address.size());
    ASSERT_NE(nullptr, other);
    location_restore_peer(e, other, &stored);
  }
  // The cap is what fits into a PDU at four bytes an id. The 300 new peers plus bob must exceed it
  // for this check to mean anything.
  EXPECT_EQ(LOCATION_PDU_MAX / 4, e->location.result_count);
  EXPECT_GE(e->location.result_capacity, e->location.result_count);
  // The array may grow ahead of the count, but to no more than twice the cap.
  EXPECT_LE(e->location.result_capacity, 2 * LOCATION_PDU_MAX / 4);
  // The earliest finds are kept and later ones dropped. Bob holds index 0 and uid 5000 index 1, so
  // index k holds 5000 + k - 1, and the last index, cap - 1, holds 5000 + cap - 2.
  EXPECT_EQ(5000u + LOCATION_PDU_MAX / 4 - 2, e->location.results[LOCATION_PDU_MAX / 4 - 1]);
}

}  // namespace
