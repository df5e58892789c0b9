// The nearby search between a storage-backed engine and the loopback
// service, which answers a search with the results it was given, as the
// system uid; held here until the test releases it. The profile lists reach
// the engine's own listener (the store) as on_profile_list.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app_pair_fixture.h"
#include "services/areas.h"
#include "support/store_now.h"
#include "support/test_location_pdu.h"

using store_test::AppPairTest;
using store_test::PairSide;

namespace {

// The storage-backed engine with the profile lists it is handed recorded
// (the store's own handling of them is another module's).
class ListApp : public DBApp {
 public:
  explicit ListApp(const char* folder) : DBApp(folder, 0) { services_setup(this); }
  int32_t on_profile_list(uint64_t id, const void* body, int32_t len) override {
    std::lock_guard<std::mutex> g(mu);
    lists.push_back({id, std::vector<uint8_t>((const uint8_t*)body, (const uint8_t*)body + len)});
    return 0;
  }
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> all() {
    std::lock_guard<std::mutex> g(mu);
    return lists;
  }
  std::mutex mu;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> lists;
};

class NearbyPair : public AppPairTest {
 protected:
  void SetUp() override {
    AppPairTest::SetUp();
    ASSERT_TRUE(start_service([](TestServiceConfig* c) { c->answer_nearby = 0; }));
    std::string folder = dir_ + "/alice";
    mkdir(folder.c_str(), 0700);
    list_app = new ListApp(folder.c_str());
    store_test::keep(list_app);
    Blob root = {0, (uint32_t)folder.size(), (uint8_t*)folder.data()};
    ASSERT_EQ(0, list_app->set_path(&root, nullptr, 0));
    ASSERT_TRUE(up_made(&alice, list_app, kAlice, "alice"));
    ASSERT_TRUE(up(&bob, kBob, "bob"));
    results = {TsNearbyResult(), TsNearbyResult()};
    results[0].uid = kBob;
    results[0].address = "bob";
    results[0].name = "Bob";
    results[1].uid = 1003;
    results[1].address = "carol";
    test_service_set_nearby(&service, results);
  }
  // Starts the side on an engine made here, as up does.
  bool up_made(PairSide* s, DBApp* app, uint32_t uid, const char* address) {
    s->uid = uid;
    s->address = address;
    s->app = app;
    apps_.push_back(app);
    if (loopback_engine_setup(app, &service, config.app_id.c_str(), &port, &s->rec, &s->token) != 0) return false;
    if (app->open_database("m.db") != 0) return false;
    s->db = store_now(app)->path;
    if (app->start() != 0) return false;
    return run_clock_until([&] { return app->get_connection_status() == CONN_ONLINE; });
  }
  size_t searches() { return test_service_nearby_searches(&service).size(); }
  bool wait_searches(size_t n) {
    return wait_for([&] { return searches() >= n; }, 10000);
  }
  bool wait_lists(size_t n) {
    return wait_for([&] { return list_app->all().size() >= n; }, 10000);
  }

  ListApp* list_app = nullptr;
  std::vector<TsNearbyResult> results;
};

TEST_F(NearbyPair, SecondSearchWaitsForResultsAndTheyReachTheApp) {
  LocationQuery q;
  memset(&q, 0, sizeof q);
  q.id = 77;
  q.expiry = 600;
  q.distance = 2000;
  q.latitude = 48.0;
  q.longitude = 11.5;
  ASSERT_EQ(0, list_app->location_search_nearby(&q, 1, 0));
  ASSERT_TRUE(wait_searches(1));
  TsNearbySearch first = test_service_nearby_searches(&service)[0];
  EXPECT_EQ(kAlice, first.from_uid);
  EXPECT_EQ(77u, first.pdu.id);
  EXPECT_EQ(0x8u, first.pdu.flags);
  EXPECT_EQ(2000u, first.pdu.box_distance);
  EXPECT_NEAR(48.0, ts_geo_unpack_lat(first.pdu.point_lat), 0.0001);

  // Unanswered: a second search and a follow-up are refused.
  EXPECT_EQ(-2, list_app->location_search_nearby(&q, 1, 0));
  EXPECT_EQ(-3, list_app->location_search_more(77));
  ASSERT_EQ(1, test_service_answer_nearby(&service, kAlice));
  ASSERT_TRUE(wait_lists(1));
  std::pair<uint64_t, std::vector<uint8_t>> list = list_app->all()[0];
  EXPECT_EQ(77u, list.first);
  EXPECT_EQ(ts_nearby_results_body(results), list.second);

  // Answered: a follow-up of another search is refused, of this one sent.
  EXPECT_EQ(-1, list_app->location_search_more(78));
  ASSERT_EQ(0, list_app->location_search_more(77));
  ASSERT_TRUE(wait_searches(2));
  std::vector<TsNearbySearch> all = test_service_nearby_searches(&service);
  ASSERT_EQ(2u, all.size());
  EXPECT_EQ(77u, all[1].pdu.id);
  EXPECT_EQ(first.pdu.point_lat, all[1].pdu.point_lat);
  ASSERT_EQ(1, test_service_answer_nearby(&service, kAlice));
  ASSERT_TRUE(wait_lists(2));
  // A new search once results came is sent at once.
  q.id = 79;
  ASSERT_EQ(0, list_app->location_search_nearby(&q, 0, 1));
  ASSERT_TRUE(wait_searches(3));
  EXPECT_EQ(79u, test_service_nearby_searches(&service)[2].pdu.id);
  EXPECT_EQ(0x4u, test_service_nearby_searches(&service)[2].pdu.flags);
}

}  // namespace
