// Geographic math against published geodesic values.
#include "runtime/geo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

// Zeroing the whole struct leaves valid at 0 and the accuracy empty, so a later valid of 1 must
// have been written by the code under test. The default time of 0 makes geo_distance report a
// speed of -1, meaning no speed.
LocationFix fix(double lat, double lon, int64_t t = 0) {
  LocationFix f;
  memset(&f, 0, sizeof f);
  f.latitude = lat;
  f.longitude = lon;
  f.fix_time = t;
  return f;
}

// The sign sits on the degrees alone, so a negative angle is built as a magnitude and then
// negated: dms(-37, 57, 3.7203) is -(37 + 0.95 + 0.00103), about -37.95103. Adding the minutes to
// -37 directly would move the point towards zero.
double dms(int d, int m, double s) { return d < 0 ? -(-d + m / 60.0 + s / 3600.0) : d + m / 60.0 + s / 3600.0; }

// Bearings come back negative west of north, while the published azimuths run from 0 to 360. One
// turn is added at most: -53.13 becomes 306.87.
double normalise(double bearing) { return bearing < 0 ? bearing + 360.0 : bearing; }

TEST(Geo, Validity) {
  struct {
    double lat, lon;
    int valid;
  } cases[] = {
      {0.005, 0.005, 0}, {0.0, 0.0, 0},   {0.01, 0.005, 1}, {-0.005, 0.005, 1}, {0.005, -0.005, 1}, {90, 180, 1},
      {-90, -180, 1},    {90.0001, 0, 0}, {0, 180.0001, 0}, {NAN, 10, 0},       {10, NAN, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lat << "," << c.lon);
    EXPECT_EQ(geo_valid(c.lat, c.lon), c.valid);
    LocationFix f = fix(c.lat, c.lon);
    // 7 is neither answer, so the check below shows that geo_point_check stores its verdict in
    // both outcomes.
    f.valid = 7;
    EXPECT_EQ(geo_point_check(&f), c.valid);
    EXPECT_EQ(f.valid, c.valid);
  }
}

TEST(Geo, PackAndUnpack) {
  // The non-zero start values make a stored 0 visible.
  GeoPair pair = {1, 1};
  EXPECT_EQ(geo_pack(&pair, -90, -180), 0u);
  EXPECT_EQ(pair.lat, 0u);
  // Latitude fills the upper 32 bits. 180 degrees of latitude at 23860800 units each give
  // 4294944000, just under 2^32, and 360 degrees of longitude span the same range. The cast must
  // come before the shift, as a 32-bit value cannot be shifted by 32.
  EXPECT_EQ(geo_pack(&pair, 90, 180), (uint64_t)4294944000u << 32 | 4294944000u);
  EXPECT_EQ(pair.lat, 4294944000u);
  EXPECT_EQ(pair.lon, 4294944000u);

  pair = {1, 1};
  // The result 0 is also what -90, -180 packs to, so a packed 0 does not tell the two apart.
  EXPECT_EQ(geo_pack(&pair, 0.001, 0.001), 0u);  // no position
  EXPECT_EQ(pair.lat, 0u);
  EXPECT_EQ(pair.lon, 0u);
  EXPECT_EQ(geo_pack(nullptr, 95, 0), 0u);

  uint64_t packed = geo_pack(&pair, 52.520008, 13.404954);
  EXPECT_EQ(geo_pack_pair(&pair), packed);
  GeoPair split;
  geo_split_pair(packed, &split);
  EXPECT_EQ(split.lat, pair.lat);
  EXPECT_EQ(split.lon, pair.lon);
  // The conversion truncates and does not round, which is why the expected value uses a plain
  // cast.
  EXPECT_EQ(pair.lat, (uint32_t)((52.520008 + 90) * 23860800.0));

  // Non-zero values go in first so that the clearing done by the unpack can be seen.
  LocationFix f = fix(1, 1);
  f.accuracy = 5;
  f.fix_time = 99;
  ASSERT_EQ(geo_unpack64(packed, &f), 0);
  EXPECT_EQ(f.valid, 1);
  EXPECT_EQ(f.fix_time, 0);  // the whole sample was cleared
  EXPECT_EQ(f.accuracy, 0);
  // Truncation loses less than one unit, so one unit in degrees is the tightest fair tolerance.
  EXPECT_NEAR(f.latitude, 52.520008, 1.0 / GEO_LAT_UNITS);
  EXPECT_NEAR(f.longitude, 13.404954, 1.0 / GEO_LON_UNITS);

  // The top code decodes to 4294967295 / 23860800 - 90, about 90.00098. The call fails, yet the
  // decoded latitude is still stored for the caller to see.
  EXPECT_EQ(geo_unpack(0xFFFFFFFFu, 0, &f), -1);  // beyond 90°
  EXPECT_EQ(f.valid, 0);
  EXPECT_GT(f.latitude, 90.0);
}

TEST(Geo, BoundsClampAtBothEnds) {
  // Latitude 5 - 10 would wrap to a huge number and put the lower corner above the upper one, so
  // it stops at 0. Longitude 0xFFFFFFF0 + 0x20 would wrap to 0x10 and stops at 0xFFFFFFFF instead.
  GeoPair centre = {5, 0xFFFFFFF0u};
  GeoBox box = {10, 0x20, 0};
  GeoPair lower, upper;
  geo_bounds(&centre, &box, &lower, &upper);
  EXPECT_EQ(lower.lat, 0u);
  EXPECT_EQ(lower.lon, 0xFFFFFFD0u);
  EXPECT_EQ(upper.lat, 15u);
  EXPECT_EQ(upper.lon, 0xFFFFFFFFu);
  geo_bounds(&centre, &box, nullptr, &upper);  // either corner may be absent
  geo_bounds(&centre, &box, &lower, nullptr);
}

// The classic geodesic example of Vincenty's method: Flinders Peak to
// Buninyong, 54972.271 m, forward azimuth 306°52'05.37", azimuth at
// Buninyong 307°10'25.07" (reverse azimuth 127°10'25.07").
TEST(Geo, VincentyFlindersPeakToBuninyong) {
  LocationFix flinders = fix(dms(-37, 57, 3.72030), dms(144, 25, 29.52440));
  LocationFix buninyong = fix(dms(-37, 39, 10.15610), dms(143, 55, 35.38390));
  GeoResult r;
  ASSERT_EQ(geo_distance(&flinders, &buninyong, &r), 0);
  EXPECT_NEAR(r.distance, 54972.271, 0.01);
  EXPECT_NEAR(normalise(r.bearing), dms(306, 52, 5.37), 1e-4);
  EXPECT_NEAR(normalise(r.final_bearing), dms(307, 10, 25.07), 1e-4);
  EXPECT_EQ(r.speed, -1.0f);
  // geo_distance writes the validity into both of its input fixes, so they cannot be shared as
  // constants.
  EXPECT_EQ(flinders.valid, 1);
  EXPECT_EQ(buninyong.valid, 1);
}

TEST(Geo, VincentyAlongEquatorAndMeridian) {
  // One degree of the equator is a·π/180; one degree of meridian from the
  // equator is 110574.389 m on WGS-84.
  LocationFix a = fix(0, 10), b = fix(0, 11), c = fix(1, 10);
  // On a sphere both degrees would be equally long; here they differ by about 745 m. The equator
  // is also the line on which a divisor in Vincenty's formulae becomes zero, so it needs its own
  // handling.
  GeoResult r;
  ASSERT_EQ(geo_distance(&a, &b, &r), 0);
  EXPECT_NEAR(r.distance, 111319.491, 0.02);
  EXPECT_NEAR(r.bearing, 90.0, 1e-4);
  ASSERT_EQ(geo_distance(&a, &c, &r), 0);
  EXPECT_NEAR(r.distance, 110574.389, 0.02);
  EXPECT_NEAR(r.bearing, 0.0, 1e-4);
}

TEST(Geo, DistanceEdgeCases) {
  // The times are in microseconds, so these fixes lie 4 s apart. With both times known, standing
  // still gives speed 0 and not -1.
  LocationFix p = fix(48.8566, 2.3522, 1000000), q = fix(48.8566, 2.3522, 5000000);
  GeoResult r;
  ASSERT_EQ(geo_distance(&p, &q, &r), 0);
  EXPECT_EQ(r.distance, 0.0f);
  EXPECT_EQ(r.speed, 0.0f);

  // 1000 m in 60 s: 60 km/h, whichever fix comes first.
  LocationFix start = fix(48.8566, 2.3522, 10000000);
  GeoResult step = {1000.0f, 0, 45.0f, 0};
  LocationFix end = fix(0, 0);
  ASSERT_EQ(geo_destination(&start, &step, &end), 0);
  end.fix_time = start.fix_time + 60000000;
  // The later fix is passed first, which makes the time difference negative; the speed must still
  // come out positive.
  ASSERT_EQ(geo_distance(&end, &start, &r), 0);
  EXPECT_NEAR(r.speed, 60.0, 0.1);
  end.fix_time = 0;  // one point without a time
  ASSERT_EQ(geo_distance(&start, &end, &r), 0);
  EXPECT_EQ(r.speed, -1.0f);

  LocationFix none = fix(0.001, 0.001);
  // The fill pattern proves that a failing call clears the result and does not leave old values
  // behind.
  memset(&r, 0x55, sizeof r);
  EXPECT_EQ(geo_distance(&start, &none, &r), -1);
  EXPECT_EQ(none.valid, 0);
  EXPECT_EQ(r.distance, 0.0f);
  EXPECT_EQ(r.speed, 0.0f);
}

TEST(Geo, DestinationRoundTrip) {
  struct {
    double lat, lon;
    float distance, bearing;
  } cases[] = {
      {dms(-37, 57, 3.72030), dms(144, 25, 29.52440), 54972.271f, (float)(dms(306, 52, 5.37) - 360.0)},
      {51.4778, -0.0015, 10000.0f, 0.0f},
      {40.7128, -74.0060, 5585000.0f, 51.0f},  // transatlantic
      {-33.8688, 151.2093, 250.0f, -135.0f},
      {10.0, 179.9, 50000.0f, 90.0f},  // across the antimeridian
      {89.5, 20.0, 20000.0f, 180.0f},
  };
  // Each case goes out with geo_destination and is measured back with geo_distance, so the two
  // must agree with each other without any published figure.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lat << "," << c.lon << " " << c.distance << " m at " << c.bearing);
    LocationFix start = fix(c.lat, c.lon);
    GeoResult go = {c.distance, 0, c.bearing, 0};
    LocationFix there = fix(0, 0);
    ASSERT_EQ(geo_destination(&start, &go, &there), 0);
    EXPECT_EQ(there.valid, 1);
    // From 179.9 at latitude 10, 50 km east is about 0.456 degrees, so the raw longitude 180.356
    // has to wrap to about -179.644.
    EXPECT_LE(there.longitude, 180.0);
    EXPECT_GE(there.longitude, -180.0);
    GeoResult back;
    ASSERT_EQ(geo_distance(&start, &there, &back), 0);
    EXPECT_NEAR(back.distance, c.distance, 1.0);
    EXPECT_NEAR(normalise(back.bearing), normalise(c.bearing), 0.5);
  }

  // The destination computed in place of its start.
  LocationFix moving = fix(45, 7);
  // Start and result are the same object, so the start must be read before the result is written.
  // 2000 m north is about 0.018 degrees and leaves the longitude alone.
  GeoResult go = {2000.0f, 0, 0.0f, 0};
  ASSERT_EQ(geo_destination(&moving, &go, &moving), 0);
  EXPECT_NEAR(moving.latitude, 45.018, 0.001);
  EXPECT_NEAR(moving.longitude, 7.0, 1e-9);
}

TEST(Geo, SearchBox) {
  LocationFix centre = fix(45.0, 7.0);
  GeoBox box;
  GeoPair lower, upper;
  ASSERT_EQ(geo_search_box(&centre, 10000, &box, &lower, &upper, 1.0f), 0);
  EXPECT_EQ(box.distance, 10000u);
  // 10 km north is ~0.09°; 10 km east at 45° is ~0.127°.
  EXPECT_NEAR(box.lat_delta / (double)GEO_LAT_UNITS, 0.0900, 0.0005);
  EXPECT_NEAR(box.lon_delta / (double)GEO_LON_UNITS, 0.1268, 0.0005);
  GeoPair c;
  geo_pack(&c, 45.0, 7.0);
  // The corners are exact integer offsets from the packed centre, not separately converted
  // coordinates.
  EXPECT_EQ(lower.lat, c.lat - box.lat_delta);
  EXPECT_EQ(upper.lon, c.lon + box.lon_delta);

  GeoBox doubled;
  ASSERT_EQ(geo_search_box(&centre, 10000, &doubled, nullptr, nullptr, 2.0f), 0);
  // Each width is cut to whole units on its own, so doubling the smaller one can be off by a unit
  // or so.
  EXPECT_NEAR(doubled.lat_delta, 2.0 * box.lat_delta, 2.0);

  // Below 2000 m, or a factor below 0.1, the factor is 1.
  GeoBox a, b;
  ASSERT_EQ(geo_search_box(&centre, 1500, &a, nullptr, nullptr, 3.0f), 0);
  ASSERT_EQ(geo_search_box(&centre, 1500, &b, nullptr, nullptr, 1.0f), 0);
  EXPECT_EQ(a.lat_delta, b.lat_delta);
  // 5000 m is past the distance limit, so here only the low factor can cause the reset to 1.
  ASSERT_EQ(geo_search_box(&centre, 5000, &a, nullptr, nullptr, 0.05f), 0);
  ASSERT_EQ(geo_search_box(&centre, 5000, &b, nullptr, nullptr, 1.0f), 0);
  EXPECT_EQ(a.lon_delta, b.lon_delta);

  // Next to the antimeridian the east point wraps; the width stays small.
  LocationFix edge = fix(0.5, 179.99);
  // The east point lands near -179.92; a plain subtraction from 179.99 would give a width of
  // almost 360 degrees.
  ASSERT_EQ(geo_search_box(&edge, 10000, &box, nullptr, nullptr, 1.0f), 0);
  EXPECT_NEAR(box.lon_delta / (double)GEO_LON_UNITS, 0.0898, 0.0005);

  LocationFix bad = fix(100, 0);
  EXPECT_EQ(geo_search_box(&bad, 10000, &box, &lower, &upper, 1.0f), -1);
}

TEST(Geo, QueryCheck) {
  // Packed 0, 0 passes, although geo_pack also returns it for no position.
  EXPECT_EQ(geo_query_check(0, 0), 0);
  GeoPair p;
  geo_pack(&p, 10, 20);
  EXPECT_EQ(geo_query_check(p.lat, p.lon), 0);
  EXPECT_EQ(geo_query_check(0xFFFFFFFFu, p.lon), -1);
}

TEST(Geo, MapTileUrl) {
  char buf[128];
  struct {
    int zoom;
    float lat, lon;
    const char* path;
  } cases[] = {
      {0, 51.5f, -0.12f, "/0/0/0.png"},
      {0, -89.0f, 180.0f, "/0/0/0.png"},  // edges stay on the one tile of zoom 0
      {0, 90.0f, 180.0f, "/0/0/0.png"},
      {1, 51.5f, -0.12f, "/1/0/0.png"},
      {1, -33.9f, 151.2f, "/1/1/1.png"},
      {10, 51.5074f, -0.1278f, "/10/511/340.png"},
      {16, 48.8584f, 2.2945f, "/16/33185/22545.png"},
  };
  // At zoom 10, longitude -0.1278 gives (179.8722 / 360) * 1024 = 511.6, so column 511. Longitude
  // 180 would give one column too many, and latitude 90 has no finite Mercator row, so both need
  // clamping.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.zoom << " " << c.lat << "," << c.lon);
    int len = map_tile_url(c.zoom, buf, sizeof buf, c.lat, c.lon);
    ASSERT_GT(len, 0);
    EXPECT_EQ(len, (int)strlen(buf));
    std::string url = buf;
    // Only the scheme and the tail are compared, which leaves the tile host free to change.
    EXPECT_EQ(url.rfind("http://", 0), 0u);
    EXPECT_EQ(url.substr(url.size() - strlen(c.path)), c.path);
  }
  // The scheme takes 7 characters and the path at least 10, so 12 bytes cannot hold the URL. The
  // buffer must end up empty, not holding a cut address.
  char tiny[12];
  EXPECT_EQ(map_tile_url(3, tiny, sizeof tiny, 10, 10), -1);
  EXPECT_EQ(tiny[0], 0);
}

}  // namespace
