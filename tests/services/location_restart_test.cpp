// The own location across an engine restart: a plain engine with a settings
// store saves its session state, a new engine loads it, and the location
// service goes on from the last position sent and the manual location.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "services/location_fixture.h"

using namespace lf;

namespace {

// Settings kept in memory across engines.
class MemStore : public ISettingsStore {
 public:
  int32_t set_binary(const char* name, const void* data, int32_t len) override {
    values[name] = std::string(static_cast<const char*>(data), (size_t)len);
    return 1;
  }
  // Returns 0 whether or not the name is stored, so callers have to test out->data. The value is a
  // malloc copy that the caller must free or hand on.
  int32_t get_binary(const char* name, Blob* out) override {
    *out = Blob{0, 0, nullptr};
    auto it = values.find(name);
    if (it == values.end()) return 0;
    out->data = static_cast<uint8_t*>(malloc(it->second.size()));
    memcpy(out->data, it->second.data(), it->second.size());
    out->len = (uint32_t)it->second.size();
    return 0;
  }
  // No integers are stored, so the engine gets its own default back each time.
  uint64_t get_int(const char*, uint64_t d) override { return d; }
  int32_t remove(const char* name) override { return values.erase(name) ? 0 : -1; }
  int32_t reset(uint32_t) override {
    values.clear();
    return 0;
  }
  std::map<std::string, std::string> values;
};

class LocationRestartTest : public LocationTest {
 public:
  // Builds a second engine on the same store and the same running clock; the first one is not
  // destroyed.
  LocEngine* restart() {
    LocEngine* next = make();
    session_set_store(next, &store);
    Blob b;
    store.get_binary(SESSION_SETTING_NAME, &b);
    EXPECT_NE(nullptr, b.data);
    // The buffer is freed here only when loading fails; after a result of 0 it is left to the
    // engine.
    if (b.data && load_settings(next, b.data, b.len) != 0) free(b.data);
    return next;
  }
  MemStore store;
};

TEST_F(LocationRestartTest, CurrentFixAndManualLocationSurvive) {
  session_set_store(e, &store);
  // The accuracy of 12.4 is expected back as 12 after the restart.
  ASSERT_EQ(0, e->location_set(0, 1, 0, 48.0, 11.5, 12.4));
  advance_s(5);
  run_timer();
  ASSERT_FALSE(e->all_sent().empty());
  LocationFix far = offset(48.0, 11.5, 1500, 45);
  advance_s(20);
  ASSERT_EQ(0, e->location_set(0, LOCATION_FIX_MANUAL, 600, far.latitude, far.longitude, 0));
  advance_s(5);
  run_timer();
  e->location_set_visibility(4);
  e->location_meter_set(1, 0);
  int64_t sent_fix = e->session->loc_reported.fix_time;
  // Has to run before restart(), which reads the state from the store.
  session_save_if_marked(e);  // as the worker does

  LocEngine* b = restart();
  LocationFix out;
  GeoResult r;
  // With 1 as the last argument the device fix comes back, with 0 the manual location that
  // overrides it.
  ASSERT_EQ(0, b->location_get_own(&out, &r, 1));
  EXPECT_NEAR(48.0, out.latitude, 1e-6);
  EXPECT_NEAR(11.5, out.longitude, 1e-6);
  EXPECT_EQ(12.0, out.accuracy);
  EXPECT_EQ(LOCATION_FIX_DEVICE, out.type);
  // The session keeps microseconds, while the fix handed out is in milliseconds.
  EXPECT_EQ(sent_fix / 1000, out.fix_time);
  ASSERT_EQ(0, b->location_get_own(&out, &r, 0));
  EXPECT_NEAR(far.latitude, out.latitude, 1e-6);
  // The distance runs from the restored device fix to the manual point.
  EXPECT_NEAR(1500, r.distance, 2);
  EXPECT_EQ(4u, b->session->loc_visibility);
  EXPECT_EQ(0x10u, b->session->options & 0x10);
  EXPECT_EQ(0x20u, b->session->location_flags & 0x20);

  // The restored service carries on from there.
  advance_s(600);
  // The manual location was set for 600 s, 5 s before the restart, so 605 s have now passed.
  EXPECT_EQ(-1, b->location_get_own(&out, &r, 0));  // the manual location expired
  LocationFix near = offset(48.0, 11.5, 400, 0);
  ASSERT_EQ(0, b->location_set(0, 1, 0, near.latitude, near.longitude, 10));
  // The timer returns the wait until its next deadline; advancing by that amount lets the second
  // call send the update.
  uint64_t wait = location_timer(b);
  engine_clock_advance(wait);
  location_timer(b);
  ASSERT_FALSE(b->all_sent().empty());
  LocationPdu p = b->all_sent().back().pdu();
  EXPECT_EQ(LOCATION_PDU_UPDATE, p.type);
  EXPECT_EQ(0u, p.flags & LOCATION_FLAG_MANUAL);
  // Measured from the restored device fix, 400 m away. Counting from the manual point would give
  // about 1250 m.
  EXPECT_NEAR(400, b->location_meter_get(), 2);
}

}  // namespace
