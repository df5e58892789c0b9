// The location service as the engine reaches it.
#include "services/location.h"

#include "engine/capi.h"

void CAPI::location_set_params(uint32_t min_distance_m, uint32_t share_distance_m, uint32_t min_interval) {
  location.params_set = 1;
  location.min_distance = min_distance_m;
  location.share_min_distance = share_distance_m;
  uint64_t ms = min_interval;
  if (ms < LOCATION_MIN_INTERVAL_MS) ms = LOCATION_MIN_INTERVAL_MS;
  location.min_interval_us = ms * 1000;
}

// The service keeps no fixes yet: nothing is ever due, nothing is
// scheduled, and nothing was reported or sent.
uint64_t location_timer(CAPI*) { return 0; }
int location_report_due(CAPI*) { return 0; }
void location_on_foreground(CAPI*, uint64_t) {}
void location_enable(CAPI*, int) {}
uint32_t location_take_pending_age(CAPI*, int) { return 0; }
uint32_t location_last_sent_age(CAPI*) { return 0; }
int location_process_pdu(CAPI*, MessageParams*, const char*, const void*, int32_t) { return -1; }
