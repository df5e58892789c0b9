// Location PDUs between two engines through the loopback service: the own
// update reaches the service; a peer's PDUs are dispatched, those naming
// someone else or of the service's own types are not; the service's PDUs,
// and a peer's requests spaced by message time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/peer_tables.h"
#include "engine/peers.h"
#include "engine/queue_fixture.h"
#include "engine/session_state.h"
#include "engine/worker.h"
#include "runtime/clock.h"
#include "services/location.h"
#include "support/test_service.h"

namespace {

constexpr uint64_t kSecond = 1000000;

struct Event {
  uint8_t type, answer;
  uint32_t value;
  std::string address;
};

// The receive path's listener with the location events recorded.
class LocCollector : public qf::Collector {
 public:
  int32_t on_location(uint64_t, uint8_t type, uint8_t answer, uint32_t value, const Blob* address, uint32_t) override {
    std::lock_guard<std::mutex> g(mu);
    events.push_back(
        {type, answer, value, address ? std::string(reinterpret_cast<const char*>(address->data), address->len) : ""});
    return 0;
  }
  size_t count(uint8_t type) {
    std::lock_guard<std::mutex> g(mu);
    size_t n = 0;
    for (const Event& e : events) n += e.type == type;
    return n;
  }
  std::vector<Event> all() {
    std::lock_guard<std::mutex> g(mu);
    return events;
  }
  std::vector<Event> events;
};

class LocationTwoEnginesTest : public ::testing::Test {
 public:
  void SetUp() override {
    engine_clock_manual(0);
    ASSERT_TRUE(net.start());
    ASSERT_TRUE(a.make(&net, 1001, "alice"));
    ASSERT_TRUE(b.make(&net, 1002, "bob"));
    ASSERT_TRUE(a.online());
    ASSERT_TRUE(b.online());
    a_events.directory = {{1002, "bob"}, {1, "service"}};
    a.e->add_listener(0, &a_events, 1);
  }
  void TearDown() override { engine_clock_system(); }

  LocationPdu pdu(uint8_t type) {
    LocationPdu p;
    memset(&p, 0, sizeof p);
    p.type = type;
    return p;
  }
  // A record pushed by the service to alice from uid (with address), age_s
  // seconds old, carrying a PDU.
  int push(uint32_t uid, const char* address, LocationPdu p, uint64_t age_s = 0) {
    uint8_t buf[LOCATION_PDU_MAX];
    Blob out;
    location_pdu_encode(&p, &out, buf, sizeof buf);
    TsMessage m;
    m.uid = uid;
    m.address = address;
    m.id = ++next_id;
    m.type = 63;
    m.flags = MSG_FLAG_SYSTEM;
    m.expiry = 3600;
    m.age_s = age_s;
    m.data.assign(out.data, out.data + out.len);
    return test_service_push(&net.service, 1001, {m}, TS_SENDER_UID_ADDRESS);
  }
  bool wait_events(size_t n, int ms = 10000) {
    return qf::wait_until([&] { return a_events.all().size() >= n; }, ms);
  }

  LocCollector a_events;  // outlives the engines, which stop first
  qf::Network net;
  qf::Peer a, b;
  uint64_t next_id = 100;
};

TEST_F(LocationTwoEnginesTest, OwnUpdateReachesTheService) {
  ASSERT_EQ(0, a.e->location_set(0, LOCATION_FIX_DEVICE, 0, 48.0, 11.5, 12));
  engine_clock_advance(5 * kSecond);
  wake_worker(a.e);
  std::vector<TsRecord> sent;
  ASSERT_TRUE(qf::wait_until(
      [&] {
        sent.clear();
        for (const TsRecord& r : test_service_records(&net.service))
          if (r.from_uid == 1001 && r.msg.type == 63) sent.push_back(r);
        return !sent.empty();
      },
      10000));
  EXPECT_EQ(1u, sent[0].msg.uid);  // the system uid
  LocationPdu p;
  ASSERT_EQ(2, location_pdu_decode(sent[0].msg.data.data(), (int32_t)sent[0].msg.data.size(), &p));
  EXPECT_EQ(LOCATION_PDU_UPDATE, p.type);
  GeoPair here;
  geo_pack(&here, 48.0, 11.5);
  EXPECT_EQ(here.lat, p.latitude);
  EXPECT_EQ(here.lon, p.longitude);
  EXPECT_EQ(12u, p.accuracy);
}

TEST_F(LocationTwoEnginesTest, PeerPdusAreDispatched) {
  // Refused first: a query naming carol, and a hold (the service's type).
  LocationPdu about_carol = pdu(LOCATION_PDU_QUERY);
  std::string carol = "carol";
  about_carol.address = Blob{0, (uint32_t)carol.size(), (uint8_t*)carol.data()};
  about_carol.latitude = 3292790400u;
  about_carol.longitude = 2284671600u;
  LocationPdu hold = pdu(LOCATION_PDU_HOLD);
  hold.duration = 600;
  EXPECT_EQ(0, location_send_pdu(b.e, "alice", 0, LOCATION_PDU_QUERY, &about_carol));
  EXPECT_EQ(0, location_send_pdu(b.e, "alice", 0, LOCATION_PDU_HOLD, &hold));
  // Then a share, which arrives after them.
  LocationPdu share = pdu(LOCATION_PDU_SHARE);
  share.duration = 900;
  share.accuracy = 250;
  EXPECT_EQ(0, location_send_pdu(b.e, "alice", 0, LOCATION_PDU_SHARE, &share));
  ASSERT_TRUE(wait_events(1));
  std::vector<Event> ev = a_events.all();
  ASSERT_EQ(1u, ev.size());
  EXPECT_EQ(LOCATION_PDU_SHARE, ev[0].type);
  EXPECT_EQ(900u, ev[0].value);
  EXPECT_EQ("bob", ev[0].address);
  EXPECT_EQ(0u, a.e->location.hold_until_us);
  EXPECT_EQ(nullptr, get_peer(a.e, "carol", 0));

  // A query with bob's own position.
  LocationPdu query = pdu(LOCATION_PDU_QUERY);
  query.latitude = 3292790400u;
  query.longitude = 2284671600u;
  // The clock runs with real time (the network's clock runner): the second
  // alice takes the query in may lie behind the one read once it is in.
  const uint32_t sent_s = (uint32_t)engine_clock_mono_s();
  EXPECT_EQ(0, location_send_pdu(b.e, "alice", 0, LOCATION_PDU_QUERY, &query));
  ASSERT_TRUE(wait_events(2));
  const uint32_t taken_s = (uint32_t)engine_clock_mono_s();
  PeerEntry* bob = get_peer(a.e, "bob", 0);
  ASSERT_NE(nullptr, bob);
  EXPECT_EQ(3292790400u, bob->loc_latitude);
  EXPECT_GE(bob->loc_expiry, sent_s + 900);
  EXPECT_LE(bob->loc_expiry, taken_s + 900);
}

TEST_F(LocationTwoEnginesTest, ServicePdusAndRequestsByMessageTime) {
  // bob's requests 1799 s apart by message time: one event; 1800 s: two.
  LocationPdu request = pdu(LOCATION_PDU_REQUEST);
  request.duration = 60;
  ASSERT_EQ(0, push(1002, "bob", request, 5000));
  ASSERT_EQ(0, push(1002, "bob", request, 5000 - 1799));
  ASSERT_EQ(0, push(1002, "bob", request, 5000 - 1800));
  LocationPdu window = pdu(LOCATION_PDU_WINDOW);
  window.duration = 300;
  window.extra_distance = 40;
  ASSERT_EQ(0, push(1, "service", window));
  ASSERT_EQ(0, push(1, "service", pdu(LOCATION_PDU_REQUEST)));  // the service's own request
  ASSERT_TRUE(wait_events(3));
  ASSERT_TRUE(qf::wait_until([&] { return a_events.count(LOCATION_EVENT_FIX_WANTED) == 1; }, 10000));
  EXPECT_EQ(2u, a_events.count(LOCATION_PDU_REQUEST));
  EXPECT_EQ(40u, a.e->session->loc_request_value);
  EXPECT_EQ(1, a.e->location.force);
}

}  // namespace
