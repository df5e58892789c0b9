// Shared pieces of the location tests: an engine that records the messages it
// is asked to send and the subscriptions it is asked for, a listener that
// records location events, and a fixture on the manual engine clock.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/capi.h"
#include "engine/quiet_listener.h"
#include "engine/session_state.h"
#include "runtime/clock.h"
#include "runtime/geo.h"
#include "services/areas.h"
#include "services/location.h"

namespace lf {

constexpr uint64_t kSecond = 1000000;
constexpr uint32_t kSystemUid = 1;
constexpr uint32_t kOwnUid = 1001;

// One message the engine was asked to send.
struct Sent {
  MessageParams p;
  std::string to;
  std::vector<uint8_t> data;
  // The PDU it carries (blobs point into data).
  LocationPdu pdu() const {
    LocationPdu r;
    location_pdu_decode(data.data(), (int32_t)data.size(), &r);
    return r;
  }
};

struct Subscription {
  int32_t type;
  std::string address;
  uint32_t distance, duration, max;
};

// The plain engine with its message and subscription operations recorded.
class LocEngine : public CAPI {
 public:
  LocEngine() : CAPI(nullptr, 0) { services_setup(this); }
  int32_t message(MessageParams* p, const char* to, const void* data, int32_t len) override {
    Sent s;
    s.p = *p;
    s.to = to ? to : "";
    s.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + len);
    std::lock_guard<std::mutex> g(mu);
    sent.push_back(s);
    return 0;
  }
  int32_t subscribe_location(int32_t type, const char* address, uint32_t distance, uint32_t duration,
                             uint32_t max) override {
    std::lock_guard<std::mutex> g(mu);
    subscriptions.push_back({type, address ? address : "", distance, duration, max});
    return subscribe_result;
  }
  std::vector<Sent> all_sent() {
    std::lock_guard<std::mutex> g(mu);
    return sent;
  }
  std::vector<Subscription> all_subscriptions() {
    std::lock_guard<std::mutex> g(mu);
    return subscriptions;
  }
  void forget() {
    std::lock_guard<std::mutex> g(mu);
    sent.clear();
    subscriptions.clear();
  }

  std::mutex mu;
  std::vector<Sent> sent;
  std::vector<Subscription> subscriptions;
  int32_t subscribe_result = 0;
};

struct Event {
  uint64_t id;
  uint8_t type, answer;
  uint32_t value;
  std::string address;
  uint32_t gid;
};

class EventListener : public QuietListener {
 public:
  int32_t on_location(uint64_t id, uint8_t type, uint8_t answer, uint32_t value, const Blob* address,
                      uint32_t gid) override {
    std::lock_guard<std::mutex> g(mu);
    std::string a = address ? std::string(reinterpret_cast<const char*>(address->data), address->len) : "";
    events.push_back({id, type, answer, value, a, gid});
    return 0;
  }
  int32_t on_profile_list(uint64_t id, const void* body, int32_t len) override {
    std::lock_guard<std::mutex> g(mu);
    lists.push_back({id, std::string(static_cast<const char*>(body), (size_t)len)});
    return 0;
  }
  std::vector<Event> all() {
    std::lock_guard<std::mutex> g(mu);
    return events;
  }
  int count(uint8_t type) {
    std::lock_guard<std::mutex> g(mu);
    int n = 0;
    for (const Event& e : events) n += e.type == type;
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu);
    events.clear();
    lists.clear();
  }
  std::mutex mu;
  std::vector<Event> events;
  std::vector<std::pair<uint64_t, std::string>> lists;
};

// Engines live for the process (their destructor only closes the
// connection); keeping them reachable here tells the leak checker so.
inline LocEngine* keep(LocEngine* e) {
  static LocEngine* kept[1024];
  static size_t count = 0;
  static std::mutex mu;
  std::lock_guard<std::mutex> g(mu);
  if (count < sizeof kept / sizeof kept[0]) kept[count++] = e;
  return e;
}

// A point distance_m metres from (latitude, longitude) along bearing.
inline LocationFix offset(double latitude, double longitude, double distance_m, double bearing) {
  LocationFix from;
  memset(&from, 0, sizeof from);
  from.latitude = latitude;
  from.longitude = longitude;
  from.valid = 1;
  GeoResult move;
  memset(&move, 0, sizeof move);
  move.distance = (float)distance_m;
  move.bearing = (float)bearing;
  LocationFix to = from;
  geo_destination(&from, &move, &to);
  return to;
}

inline LocationFix fix(double latitude, double longitude, double accuracy, int64_t fix_time, uint8_t type = 1) {
  LocationFix f;
  memset(&f, 0, sizeof f);
  f.latitude = latitude;
  f.longitude = longitude;
  f.accuracy = accuracy;
  f.fix_time = fix_time;
  f.receive_time = fix_time;
  f.type = type;
  f.valid = 1;
  return f;
}

// A logged-in engine (no connection) on the manual engine clock.
class LocationTest : public ::testing::Test {
 public:
  void SetUp() override {
    engine_clock_manual(0);
    location_set_random(nullptr);
    e = make();
  }
  void TearDown() override {
    location_set_random(nullptr);
    engine_clock_system();
  }
  LocEngine* make() {
    LocEngine* x = keep(new LocEngine());
    x->uid = kOwnUid;
    x->system_uid = kSystemUid;
    x->logged_in = 1;
    x->add_listener(0, &listener, 1);
    return x;
  }
  uint64_t now() { return engine_clock_us(); }
  void advance_s(double s) { engine_clock_advance((uint64_t)(s * kSecond)); }
  SessionState* s() { return e->session; }
  LocationState* L() { return &e->location; }
  LocationFix& current() { return e->session->loc_reported; }
  LocationFix& candidate() { return e->session->loc_current; }
  // The own updates (type 1) sent to the service.
  std::vector<LocationPdu> updates(std::vector<Sent>* keep_sent) {
    *keep_sent = e->all_sent();
    std::vector<LocationPdu> r;
    for (const Sent& m : *keep_sent)
      if (m.pdu().type == LOCATION_PDU_UPDATE) r.push_back(m.pdu());
    return r;
  }
  // Runs the timer once past its next deadline.
  uint64_t run_timer() { return location_timer(e); }

  LocEngine* e = nullptr;
  EventListener listener;
};

}  // namespace lf
