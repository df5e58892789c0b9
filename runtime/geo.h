// Geographic math on the WGS-84 ellipsoid: validity, packed positions,
// Vincenty distance and bearings, destination points, search boxes and
// map-tile URLs.
//
// Packed units: a latitude φ becomes the unsigned 32-bit value
// (φ + 90) × 23860800 and a longitude λ becomes (λ + 180) × 11930400, both
// truncated; each full range maps onto 0..4294944000. As one 64-bit value the
// latitude units are the high half and the longitude units the low half.
//
// A position at or next to 0°, 0° (both coordinates in [0, 0.01)) counts as
// no position.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/location_fix.h"

enum : uint32_t {
  GEO_LAT_UNITS = 23860800,  // packed units per degree of latitude
  GEO_LON_UNITS = 11930400,  // packed units per degree of longitude
};

// A packed position as two 32-bit halves.
struct GeoPair {
  uint32_t lat;
  uint32_t lon;
};

// Result of geo_distance; input (distance, bearing) of geo_destination.
struct GeoResult {
  float distance;       // metres
  float speed;          // km/h; -1 when unknown
  float bearing;        // initial bearing, degrees (atan2 range: -180..180)
  float final_bearing;  // degrees
};

// A search box around a packed centre.
struct GeoBox {
  uint32_t lat_delta;  // half-height in latitude units
  uint32_t lon_delta;  // half-width in longitude units
  uint32_t distance;   // the radius (m) it was made for
};

// 1 when the coordinates form a usable position, else 0.
int geo_valid(double latitude, double longitude);
// Sets fix->valid from its coordinates and returns it.
int geo_point_check(LocationFix* fix);

// Packed position of (latitude, longitude); pair (may be NULL) receives the
// halves. An invalid position gives 0 and a zeroed pair.
uint64_t geo_pack(GeoPair* pair, double latitude, double longitude);
uint64_t geo_pack_pair(const GeoPair* pair);
void geo_split_pair(uint64_t packed, GeoPair* pair);
// Zeroes *out, then fills latitude and longitude from packed units. 0 with
// out->valid = 1 for a valid position, else -1 (coordinates still set).
int geo_unpack(uint32_t lat_units, uint32_t lon_units, LocationFix* out);
int geo_unpack64(uint64_t packed, LocationFix* out);

// Corners of a box around a packed centre, clamped to 0 and 0xFFFFFFFF.
// Either corner may be NULL.
void geo_bounds(const GeoPair* centre, const GeoBox* box, GeoPair* lower, GeoPair* upper);
// Box of radius distance × factor around centre (a factor below 0.1 or a
// distance below 2000 m uses factor 1). box->distance = distance. Corners
// are filled when given. 0, or -1 for an invalid centre.
int geo_search_box(const LocationFix* centre, uint32_t distance, GeoBox* box, GeoPair* lower, GeoPair* upper,
                   float factor);

// Vincenty's inverse formula from p1 to p2. Sets both valid flags; -1 when
// either point is invalid (out zeroed). speed is distance over the fix times'
// difference in km/h when both carry a fix time, else -1.
int geo_distance(LocationFix* p1, LocationFix* p2, GeoResult* out);
// The point in->distance metres from start along initial bearing
// in->bearing, refined until the ellipsoidal distance is within 1 m of the
// target. Sets out's latitude, longitude (normalised to -180..180) and
// valid flag; out's other fields are left alone. out may be start. 0.
int geo_destination(const LocationFix* start, const GeoResult* in, LocationFix* out);

// Check of a location query's second position (packed units; 0, 0 = none):
// 0 when absent or valid, -1 when set and invalid.
int geo_query_check(uint32_t point_lat_units, uint32_t point_lon_units);

// Slippy-map tile URL "http://<tile host>/<zoom>/<x>/<y>.png" of a position
// (Web Mercator tile numbers, clamped to the tiles of that zoom). The length
// written, or -1 when it does not fit size bytes (buf then empty).
int map_tile_url(int zoom, char* buf, size_t size, float latitude, float longitude);
