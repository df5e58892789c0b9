// Geographic math on the WGS-84 ellipsoid.
#include "runtime/geo.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "runtime/binutil.h"

namespace {

// Written out as a literal because the C++ standard headers do not guarantee an M_PI.
constexpr double kPi = 3.14159265358979323846;
constexpr double kDegToRad = kPi / 180.0;
constexpr double kRadToDeg = 180.0 / kPi;

// WGS-84 semi-axes (m) and flattening.
constexpr double kAxisA = 6378137.0;
constexpr double kAxisB = 6356752.3142;
// Derived from the two axes so that all three stay consistent: 21384.6858 / 6378137, about
// 1/298.257.
constexpr double kFlattening = (kAxisA - kAxisB) / kAxisA;

// Vincenty's iteration may not settle for nearly antipodal points, so the number of rounds is
// capped; the last round's values are then used.
constexpr int kVincentyRounds = 20;
constexpr int kDestinationRounds = 5;

// Host of the slippy-map tile server used by map_tile_url.
constexpr const char* kTileHost = "tile.openstreetmap.org";

// A float that must become a 32-bit unit count: NaN and negatives give 0,
// values past the range give 0xFFFFFFFF (a plain cast would be undefined).
uint32_t units_from_float(float v) {
  // The negated test also catches NaN, for which v < 0 would be false.
  if (!(v >= 0.0f)) return 0;
  // As a float the limit rounds to 4294967296, so whatever passes below it is at most 4294967040
  // and fits the cast.
  if (v >= 4294967295.0f) return 0xFFFFFFFFu;
  return (uint32_t)v;
}

// A tile coordinate clamped to the 0..count-1 tiles of its zoom level.
uint32_t tile_index(float v, uint64_t count) {
  if (!(v >= 0.0f)) return 0;
  // Compared as double because count - 1 is not exact in a float at high zooms. With 8 tiles, 7.6
  // and the right edge 8.0 both give tile 7.
  if ((double)v >= (double)(count - 1)) return (uint32_t)(count - 1);
  return (uint32_t)v;
}

}  // namespace

int geo_valid(double latitude, double longitude) {
  // Written so that NaN coordinates fail every test.
  if (!(latitude >= -90.0 && latitude <= 90.0)) return 0;
  if (!(longitude >= -180.0 && longitude <= 180.0)) return 0;
  // A position left at 0/0 counts as none, and so does the small square north and east of it:
  // 0.005/0.005 is refused, 0.01/0.005 is accepted.
  if (latitude >= 0.0 && latitude < 0.01 && longitude >= 0.0 && longitude < 0.01) return 0;
  return 1;
}

int geo_point_check(LocationFix* fix) {
  fix->valid = (uint8_t)geo_valid(fix->latitude, fix->longitude);
  return fix->valid;
}

// Shifts both coordinates to start at 0, scales them to whole units (fractions dropped) and puts
// latitude in the high half, so packed values sort by latitude first. An invalid position gives 0
// and, when pair is given, a 0/0 pair.
uint64_t geo_pack(GeoPair* pair, double latitude, double longitude) {
  if (pair) pair->lat = pair->lon = 0;
  if (!geo_valid(latitude, longitude)) return 0;
  uint32_t lat = (uint32_t)((latitude + 90.0) * GEO_LAT_UNITS);
  uint32_t lon = (uint32_t)((longitude + 180.0) * GEO_LON_UNITS);
  if (pair) {
    pair->lat = lat;
    pair->lon = lon;
  }
  // Widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return (uint64_t)lat << 32 | lon;
}

uint64_t geo_pack_pair(const GeoPair* pair) { return (uint64_t)pair->lat << 32 | pair->lon; }

void geo_split_pair(uint64_t packed, GeoPair* pair) {
  pair->lat = (uint32_t)(packed >> 32);
  pair->lon = (uint32_t)packed;
}

// Reverses geo_pack. On -1 the decoded coordinates remain in out, with valid at 0 from the memset.
int geo_unpack(uint32_t lat_units, uint32_t lon_units, LocationFix* out) {
  memset(out, 0, sizeof *out);
  out->latitude = (double)lat_units / GEO_LAT_UNITS - 90.0;
  out->longitude = (double)lon_units / GEO_LON_UNITS - 180.0;
  if (!geo_valid(out->latitude, out->longitude)) return -1;
  out->valid = 1;
  return 0;
}

int geo_unpack64(uint64_t packed, LocationFix* out) {
  return geo_unpack((uint32_t)(packed >> 32), (uint32_t)packed, out);
}

// Clamps each edge to the 32-bit range instead of letting it wrap: centre 100 with delta 150 gives
// a lower edge of 0, with delta 40 it gives 60.
void geo_bounds(const GeoPair* centre, const GeoBox* box, GeoPair* lower, GeoPair* upper) {
  if (lower) {
    lower->lat = box->lat_delta < centre->lat ? centre->lat - box->lat_delta : 0;
    lower->lon = box->lon_delta < centre->lon ? centre->lon - box->lon_delta : 0;
  }
  if (upper) {
    // Added in 64 bits so that a sum past 0xFFFFFFFF can be seen and clamped.
    uint64_t lat = (uint64_t)centre->lat + box->lat_delta;
    uint64_t lon = (uint64_t)centre->lon + box->lon_delta;
    upper->lat = lat > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)lat;
    upper->lon = lon > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)lon;
  }
}

// Finds the half-widths by travelling distance metres north and then east with geo_destination and
// taking the change in degrees. lower and upper may each be NULL.
int geo_search_box(const LocationFix* centre, uint32_t distance, GeoBox* box, GeoPair* lower, GeoPair* upper,
                   float factor) {
  if (!geo_valid(centre->latitude, centre->longitude)) return -1;
  // A NaN or too small factor, or a distance under 2000, means no scaling: 1500 with factor 3 uses
  // 1.
  if (!(factor >= 0.1f) || distance < 2000) factor = 1.0f;

  GeoResult step = {};
  step.distance = (float)distance;
  // geo_destination sets just the coordinates and valid, but geo_distance within it also reads
  // fix_time, so the outputs start as copies of the centre.
  LocationFix north = *centre;
  LocationFix east = *centre;
  step.bearing = 0.0f;
  geo_destination(centre, &step, &north);
  step.bearing = 90.0f;
  geo_destination(centre, &step, &east);

  float dlat = (float)fabs(north.latitude - centre->latitude);
  float dlon = (float)fabs(east.longitude - centre->longitude);
  // From 179.9 to -179.9 the plain difference is 359.8, and the real one 0.2.
  if (dlon > 180.0f) dlon = 360.0f - dlon;  // the east point wrapped past 180°
  box->lat_delta = units_from_float(dlat * factor * (float)GEO_LAT_UNITS);
  box->lon_delta = units_from_float(dlon * factor * (float)GEO_LON_UNITS);
  // Stored unscaled; factor widens the deltas alone.
  box->distance = distance;

  if (lower || upper) {
    GeoPair c;
    geo_pack(&c, centre->latitude, centre->longitude);
    geo_bounds(&c, box, lower, upper);
  }
  return 0;
}

// Vincenty's inverse method: iterates the longitude difference on an auxiliary sphere, then
// corrects the arc length for the ellipsoid. Rewrites the valid flag of both points; on -1 out is
// all zeros.
int geo_distance(LocationFix* p1, LocationFix* p2, GeoResult* out) {
  memset(out, 0, sizeof *out);
  // Both checks run before the return, so both flags are up to date even when the first point
  // fails.
  int ok1 = geo_point_check(p1);
  int ok2 = geo_point_check(p2);
  if (!ok1 || !ok2) return -1;

  const double a = kAxisA, b = kAxisB, f = kFlattening;
  // Needs no wrapping at 180 degrees, because lambda is used through its sine and cosine: -358
  // degrees acts as 2.
  double L = (p2->longitude - p1->longitude) * kDegToRad;
  double U1 = atan((1.0 - f) * tan(p1->latitude * kDegToRad));
  double U2 = atan((1.0 - f) * tan(p2->latitude * kDegToRad));
  double sinU1 = sin(U1), cosU1 = cos(U1);
  double sinU2 = sin(U2), cosU2 = cos(U2);

  double lambda = L;
  double sinLambda = 0, cosLambda = 0;
  double sinSigma = 0, cosSigma = 0, sigma = 0;
  double cos2Alpha = 0, cos2SigmaM = 0;
  double A = 1, B = 0, deltaSigma = 0;
  for (int round = 0; round < kVincentyRounds; round++) {
    sinLambda = sin(lambda);
    cosLambda = cos(lambda);
    double t1 = cosU2 * sinLambda;
    double t2 = cosU1 * sinU2 - sinU1 * cosU2 * cosLambda;
    sinSigma = sqrt(t1 * t1 + t2 * t2);
    cosSigma = sinU1 * sinU2 + cosU1 * cosU2 * cosLambda;
    sigma = atan2(sinSigma, cosSigma);
    // Coincident points have sinSigma 0, and the guard avoids 0/0.
    double sinAlpha = sinSigma != 0.0 ? cosU1 * cosU2 * sinLambda / sinSigma : 0.0;
    cos2Alpha = 1.0 - sinAlpha * sinAlpha;
    // Along the equator cos2Alpha is 0, and the term is taken as 0 instead of dividing.
    cos2SigmaM = cos2Alpha != 0.0 ? cosSigma - 2.0 * sinU1 * sinU2 / cos2Alpha : 0.0;
    double C = f / 16.0 * cos2Alpha * (4.0 + f * (4.0 - 3.0 * cos2Alpha));
    double next = L + (1.0 - C) * f * sinAlpha *
                          (sigma + C * sinSigma * (cos2SigmaM + C * cosSigma * (-1.0 + 2.0 * cos2SigmaM * cos2SigmaM)));
    double u2 = cos2Alpha * (a * a - b * b) / (b * b);
    A = 1.0 + u2 / 16384.0 * (4096.0 + u2 * (-768.0 + u2 * (320.0 - 175.0 * u2)));
    B = u2 / 1024.0 * (256.0 + u2 * (-128.0 + u2 * (74.0 - 47.0 * u2)));
    deltaSigma = B * sinSigma *
                 (cos2SigmaM + B / 4.0 *
                                   (cosSigma * (-1.0 + 2.0 * cos2SigmaM * cos2SigmaM) -
                                    B / 6.0 * cos2SigmaM * (-3.0 + 4.0 * sinSigma * sinSigma) *
                                        (-3.0 + 4.0 * cos2SigmaM * cos2SigmaM)));
    // Relative change below 1e-12 (written without dividing, so that a
    // zero longitude difference stops at once).
    double change = fabs(next - lambda);
    lambda = next;
    if (change <= 1e-12 * fabs(next)) break;
  }

  out->distance = (float)(b * A * (sigma - deltaSigma));
  // Degrees clockwise from north in -180..180, so due west is -90.
  out->bearing = (float)(atan2(cosU2 * sinLambda, cosU1 * sinU2 - sinU1 * cosU2 * cosLambda) * kRadToDeg);
  out->final_bearing = (float)(atan2(cosU1 * sinLambda, -sinU1 * cosU2 + cosU1 * sinU2 * cosLambda) * kRadToDeg);
  out->speed = -1.0f;
  // Without both times speed stays -1. For example, 1000 m in 60000000 microseconds gives 60 km/h.
  if (p1->fix_time != 0 && p2->fix_time != 0) {
    uint64_t dt = p2->fix_time > p1->fix_time ? (uint64_t)p2->fix_time - (uint64_t)p1->fix_time
                                              : (uint64_t)p1->fix_time - (uint64_t)p2->fix_time;
    // metres per microsecond to km/h; equal times give an infinite speed
    out->speed = out->distance * 3600000.0f / (float)dt;
  }
  return 0;
}

// Solves the problem on a sphere, measures the result with geo_distance and rescales the spherical
// distance until the two agree. Returns 0 in every case; out->valid tells whether the point is
// usable.
int geo_destination(const LocationFix* start, const GeoResult* in, LocationFix* out) {
  const double R = kAxisA;
  LocationFix from = *start;  // out may alias start
  double lat1 = from.latitude * kDegToRad;
  double lon1 = from.longitude * kDegToRad;
  double theta = in->bearing * kDegToRad;
  double target = in->distance;
  double d = target;

  for (int round = 0; round < kDestinationRounds; round++) {
    double lat2 = asin(sin(lat1) * cos(d / R) + cos(lat1) * sin(d / R) * cos(theta));
    double lon2 = lon1 + atan2(sin(theta) * sin(d / R) * cos(lat1), cos(d / R) - sin(lat1) * sin(lat2));
    double lon_deg = lon2 * kRadToDeg;
    // Brought back into -180..180, as geo_valid requires: 180.5 becomes -179.5.
    if (lon_deg > 180.0) lon_deg -= 360.0;
    else if (lon_deg < -180.0) lon_deg += 360.0;
    out->latitude = lat2 * kRadToDeg;
    out->longitude = lon_deg;

    GeoResult check;
    if (geo_distance(&from, out, &check) != 0) break;  // no ellipsoidal distance to refine against
    double s = check.distance;
    // Stops within one metre, or when the measured distance is 0 and could not be divided by.
    if (fabs(target - s) < 1.0 || !(s > 0.0)) break;
    // With a target of 10000 and 9980 measured, the next round tries about 10020.
    d = target * d / s;
  }
  geo_point_check(out);
  return 0;
}

// A 0/0 pair, which geo_pack leaves for an invalid position, passes as no point given; other pairs
// must decode to a valid position.
int geo_query_check(uint32_t point_lat_units, uint32_t point_lon_units) {
  if (point_lat_units == 0 && point_lon_units == 0) return 0;
  LocationFix point;
  return geo_unpack(point_lat_units, point_lon_units, &point);
}

int map_tile_url(int zoom, char* buf, size_t size, float latitude, float longitude) {
  if (!buf || size == 0) return -1;
  // The mask keeps the shift defined for any zoom value.
  unsigned shift = (unsigned)zoom & 31u;
  uint64_t count = (uint64_t)1 << shift;
  float n = (float)count;
  const float pi = (float)kPi;
  float lat_r = latitude * pi / 180.0f;
  // Columns count east from -180: at zoom 3, longitude 90 gives 8 * 270 / 360 = 6.
  float fx = n * (longitude + 180.0f) / 360.0f;
  // Web Mercator rows count south from the top; latitudes beyond about 85.05 fall outside the map
  // and are clamped by tile_index.
  float fy = n * (1.0f - logf(float_tan(lat_r) + 1.0f / cosf(lat_r)) / pi) / 2.0f;
  uint32_t x = tile_index(fx, count);
  uint32_t y = tile_index(fy, count);
  int len = snprintf(buf, size, "http://%s/%d/%u/%u.png", kTileHost, zoom, x, y);
  // snprintf returns the length it needed, so size or more means the URL was cut; buf is emptied
  // rather than left with part of it.
  if (len < 0 || (size_t)len >= size) {
    buf[0] = 0;
    return -1;
  }
  return len;
}
