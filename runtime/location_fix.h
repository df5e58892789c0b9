// The location sample shared by the location service, the geographic math
// and the session-state load.
#pragma once

#include <cstdint>

// Where a sample came from (LocationFix::type).
enum : uint8_t {
  LOCATION_FIX_DEVICE = 1,  // the device's own positioning
  LOCATION_FIX_OTHER = 2,   // another source
  LOCATION_FIX_MANUAL = 3,  // set by hand
};

struct LocationFix {
  double latitude;       // degrees
  double longitude;      // degrees
  double accuracy;       // metres; 0 for a manual location
  int64_t fix_time;      // engine clock (now_us) when measured; 0 = none
  int64_t receive_time;  // engine clock (now_us) when the service received it
  uint8_t valid;         // 1 when the position passed geo_point_check
  uint8_t type;          // LOCATION_FIX_*
};
