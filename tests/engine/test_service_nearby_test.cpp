// The loopback service's nearby search: a location PDU of type 3 sent to the
// service by a raw client is recorded and answered with the configured
// results from the system sender, or held until the test releases it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/raw_service_fixture.h"
#include "support/test_location_pdu.h"
#include "support/test_service.h"
#include "support/ts_raw_client.h"

namespace {

typedef std::vector<uint8_t> Bytes;

const uint32_t kGroup = 4242;

// A search as a client sends it: point, box, own position, query id.
TsPdu search(uint32_t search_id, std::vector<uint32_t> exclude = {}) {
  TsPdu p;
  p.type = TS_PDU_NEARBY;
  p.search_id = search_id;
  p.flags = 0xC;
  p.expiry = 600;
  p.duration = 30;
  ts_geo_pack(48.1, 11.6, &p.point_lat, &p.point_lon);
  p.distance = 0xFFFFFFFF;
  p.box_lat = 214;
  p.box_lon = 320;
  p.box_distance = 1000;
  ts_geo_pack(48.0, 11.5, &p.lat, &p.lon);
  p.accuracy = 10;
  p.age = 1;
  p.id = 0x77;
  p.exclude = std::move(exclude);
  return p;
}

// The record carrying a PDU, to the service (uid 9) or to anyone.
TsMessage carrying(const TsPdu& pdu, uint32_t to_uid = kRawSystemUid, const char* to_address = "") {
  TsMessage m;
  m.uid = to_uid;
  m.address = to_address;
  m.id = pdu.search_id;
  m.type = TS_MSG_TYPE_LOCATION;
  m.flags = TS_MSG_FLAG_SYSTEM;
  m.expiry = -1;
  ts_pdu_encode(&pdu, &m.data);
  return m;
}

std::vector<TsNearbyResult> two_results() {
  TsNearbyResult bob;
  bob.uid = 1002;
  bob.address = "bob";
  bob.name = "Bob";
  bob.profile_time = 1700000000;
  bob.sync_flags = 2;
  bob.location.type = TS_PDU_OWN_UPDATE;
  ts_geo_pack(48.001, 11.502, &bob.location.lat, &bob.location.lon);
  bob.location.accuracy = 25;
  bob.location.age = 60;
  ts_items_add_text(&bob.extra, 9, "out", 0);
  TsNearbyResult group;
  group.groupid = kGroup;
  group.name = "hikers";
  group.flags = 0x4;
  return {bob, group};
}

// An answer as received: the carrying record and the decoded PDU.
struct Answer {
  TsMessage msg;
  int result = 0;
  TsPdu pdu;
  std::vector<TsProfile> profiles;
};

class NearbyTest : public RawServiceTest {
 protected:
  void SetUp() override {
    RawServiceTest::SetUp();
    test_service_set_nearby(&ts_, two_results());
  }

  // c's next record, checked as a location PDU from the system sender.
  Answer next_answer(TsRawClient* c) {
    Answer a;
    TsItems rec;
    EXPECT_EQ(1, ts_raw_next(c, &rec, 10000));
    ts_message_from_items(rec, &a.msg);
    EXPECT_EQ(kRawSystemUid, a.msg.uid);
    EXPECT_EQ("svc", a.msg.address);
    EXPECT_EQ(TS_MSG_TYPE_LOCATION, a.msg.type);
    EXPECT_EQ(uint64_t{TS_MSG_FLAG_SYSTEM}, a.msg.flags);
    EXPECT_EQ(0, a.msg.channel);
    EXPECT_EQ(-1, a.msg.expiry);
    a.result = ts_pdu_decode(a.msg.data.data(), a.msg.data.size(), &a.pdu);
    EXPECT_EQ(TS_PDU_END, a.result);
    EXPECT_EQ(0, ts_profiles_decode(a.pdu.results.data(), a.pdu.results.size(), &a.profiles));
    return a;
  }
  // Nothing was pushed to c before now: its next record is a marker pushed now.
  void expect_nothing_before_now(TsRawClient* c, uint32_t uid) {
    TsControlPush marker;
    marker.to_uid = uid;
    marker.code = TS_CODE_GROUP_NOTICE;
    ASSERT_EQ(0, test_service_push_control(&ts_, &marker));
    TsItems rec;
    ASSERT_EQ(1, ts_raw_next(c, &rec, 10000));
    TsMessage m;
    ts_message_from_items(rec, &m);
    EXPECT_EQ(TS_CODE_GROUP_NOTICE, m.type);
  }
};

uint64_t field(const TsProfile& p, uint16_t tag) {
  uint64_t v = 0;
  ts_items_uint(p.fields, tag, &v);
  return v;
}

TEST(NearbyResults, ProfileItemsInOrder) {
  std::vector<TsNearbyResult> results = two_results();
  Bytes body = ts_nearby_results_body(results);
  TsItems items;
  ASSERT_EQ(0, ts_items_decode(body.data(), body.size(), &items));
  std::vector<uint16_t> tags;
  for (const TsItem& it : items) tags.push_back(it.tag);
  EXPECT_EQ((std::vector<uint16_t>{1, 4, 5, 16, 8, 6, 9, 22, 2, 1, 7, 15, 8, 2}), tags);
  TsPdu location;
  ASSERT_EQ(TS_PDU_END, ts_pdu_decode(items[7].value.data(), items[7].value.size(), &location));
  EXPECT_EQ(TS_PDU_OWN_UPDATE, location.type);
  EXPECT_EQ(results[0].location.lat, location.lat);
  EXPECT_EQ(results[0].location.lon, location.lon);
  EXPECT_EQ(25u, location.accuracy);
  EXPECT_EQ(60u, location.age);
  EXPECT_TRUE(ts_nearby_results_body({}).empty());
  // A result with nothing set is an empty profile: start and end items.
  EXPECT_EQ((Bytes{0x21, 0x00, 0x22, 0x00}), ts_nearby_results_body({TsNearbyResult()}));
}

TEST_F(NearbyTest, SearchIsAnsweredWithTheResults) {
  ASSERT_EQ(0, ts_raw_send(&alice_, {carrying(search(1700000000))}));
  Answer a = next_answer(&alice_);
  EXPECT_EQ(1001u, a.msg.to_uid);
  EXPECT_EQ(TS_PDU_NEARBY, a.pdu.type);
  EXPECT_EQ(0x77u, a.pdu.id);
  EXPECT_EQ(1700000000u, a.pdu.search_id);
  EXPECT_EQ(1, a.pdu.answer);
  EXPECT_EQ(0u, a.pdu.duration);
  EXPECT_EQ(ts_nearby_results_body(two_results()), a.pdu.results);
  ASSERT_EQ(2u, a.profiles.size());
  EXPECT_EQ(1002u, field(a.profiles[0], 5));
  EXPECT_EQ(std::vector<std::string>{"bob"}, a.profiles[0].list);
  EXPECT_EQ("Bob", ts_items_text(a.profiles[0].fields, 8));
  EXPECT_EQ(1700000000u, field(a.profiles[0], 4));
  EXPECT_EQ(kGroup, field(a.profiles[1], 7));
  EXPECT_EQ(0x4u, field(a.profiles[1], 15));

  // Also to "1"; recorded, consumed, and kept as a location PDU.
  TsMessage to_one = carrying(search(1700000001));
  to_one.uid = 0;
  to_one.address = "1";
  ASSERT_EQ(0, ts_raw_send(&alice_, {to_one}));
  EXPECT_EQ(1700000001u, next_answer(&alice_).pdu.search_id);
  std::vector<TsNearbySearch> searches = test_service_nearby_searches(&ts_);
  ASSERT_EQ(2u, searches.size());
  EXPECT_EQ(1u, searches[0].number);
  EXPECT_EQ(1001u, searches[0].from_uid);
  EXPECT_EQ(1, searches[0].answered);
  EXPECT_EQ(2u, searches[0].results);
  EXPECT_EQ(0xCu, searches[0].pdu.flags);
  EXPECT_EQ(1000u, searches[0].pdu.box_distance);
  EXPECT_NE(0u, searches[0].received_ms);
  EXPECT_EQ(2u, test_service_locations(&ts_).size());
  TsStats st = test_service_stats(&ts_);
  EXPECT_EQ(2u, st.nearby_searches);
  EXPECT_EQ(2u, st.nearby_answers);
  EXPECT_EQ(0u, st.routed);
  expect_nothing_before_now(&bob_, 1002);
}

TEST_F(NearbyTest, IdsAlreadyReceivedAreLeftOut) {
  struct Case {
    std::vector<uint32_t> exclude;
    size_t profiles;
    uint32_t first_uid;
  } cases[] = {
      {{}, 2, 1002},
      {{1002}, 1, 0},  // the group is left
      {{1002, kGroup}, 0, 0},
      {{kGroup, 5}, 1, 1002},
  };
  uint32_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exclude.size());
    ASSERT_EQ(0, ts_raw_send(&alice_, {carrying(search(++id, c.exclude))}));
    Answer a = next_answer(&alice_);
    EXPECT_EQ(id, a.pdu.search_id);
    ASSERT_EQ(c.profiles, a.profiles.size());
    if (c.profiles) {
      EXPECT_EQ(c.first_uid, field(a.profiles[0], 5));
    } else {
      EXPECT_TRUE(a.pdu.results.empty());  // no tag 54
    }
  }
  // No results at all.
  test_service_set_nearby(&ts_, {});
  ASSERT_EQ(0, ts_raw_send(&alice_, {carrying(search(++id))}));
  Answer a = next_answer(&alice_);
  EXPECT_EQ(1, a.pdu.answer);
  EXPECT_TRUE(a.pdu.results.empty());
  EXPECT_EQ(0u, test_service_nearby_searches(&ts_).back().results);
}

TEST_F(NearbyTest, HeldSearchesWaitForTheRelease) {
  test_service_configure(&ts_, [](TestServiceConfig* c) { c->answer_nearby = 0; });
  ASSERT_EQ(0, ts_raw_send(&alice_, {carrying(search(1)), carrying(search(2))}));
  ASSERT_EQ(0, ts_raw_send(&bob_, {carrying(search(3))}));
  expect_nothing_before_now(&alice_, 1001);
  expect_nothing_before_now(&bob_, 1002);
  std::vector<TsNearbySearch> searches = test_service_nearby_searches(&ts_);
  ASSERT_EQ(3u, searches.size());
  for (const TsNearbySearch& s : searches) EXPECT_EQ(0, s.answered) << s.number;

  // Alice's two, oldest first, with the results set by then; then bob's.
  test_service_set_nearby(&ts_, {two_results()[1]});
  EXPECT_EQ(-1, test_service_answer_nearby(&ts_, 4242));
  EXPECT_EQ(2, test_service_answer_nearby(&ts_, 1001));
  for (uint32_t id : {1u, 2u}) {
    Answer a = next_answer(&alice_);
    EXPECT_EQ(id, a.pdu.search_id);
    ASSERT_EQ(1u, a.profiles.size());
    EXPECT_EQ(kGroup, field(a.profiles[0], 7));
  }
  EXPECT_EQ(0, test_service_answer_nearby(&ts_, 1001));
  expect_nothing_before_now(&bob_, 1002);
  EXPECT_EQ(1, test_service_answer_nearby(&ts_, 0));
  EXPECT_EQ(3u, next_answer(&bob_).pdu.search_id);
  searches = test_service_nearby_searches(&ts_);
  for (const TsNearbySearch& s : searches) EXPECT_EQ(1, s.answered) << s.number;

  // Switched back on: answered at once again.
  test_service_configure(&ts_, [](TestServiceConfig* c) { c->answer_nearby = 1; });
  ASSERT_EQ(0, ts_raw_send(&alice_, {carrying(search(4))}));
  EXPECT_EQ(4u, next_answer(&alice_).pdu.search_id);
}

TEST_F(NearbyTest, OtherLocationRecordsAreNoSearches) {
  TsPdu update;
  update.type = TS_PDU_OWN_UPDATE;
  ts_geo_pack(48.0, 11.5, &update.lat, &update.lon);
  TsMessage cut = carrying(search(5));
  cut.data.resize(cut.data.size() - 2);  // no end item
  TsMessage not_system = carrying(search(6));
  not_system.flags = 0;
  ASSERT_EQ(0, ts_raw_send(&alice_, {carrying(update), cut, not_system, carrying(search(7), 0, "bob"),
                                     carrying(search(8), 1002)}));
  // The two searches addressed to bob reach him as they were.
  for (uint32_t id : {7u, 8u}) {
    TsItems rec;
    ASSERT_EQ(1, ts_raw_next(&bob_, &rec, 10000));
    TsMessage m;
    ts_message_from_items(rec, &m);
    EXPECT_EQ(1001u, m.uid);
    EXPECT_EQ(id, m.id);
    EXPECT_EQ(carrying(search(id)).data, m.data);
  }
  expect_nothing_before_now(&alice_, 1001);
  EXPECT_TRUE(test_service_nearby_searches(&ts_).empty());
  EXPECT_EQ(0u, test_service_stats(&ts_).nearby_answers);
  EXPECT_EQ(4u, test_service_locations(&ts_).size());  // all but the one that is no system message
}

}  // namespace
