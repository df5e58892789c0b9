// The location service as the engine reaches it: its thresholds, the work
// the worker runs on each pass, and the dispatch of location packets.
#pragma once

#include <cstdint>

class CAPI;
struct MessageParams;

struct LocationState {
  uint8_t params_set;
  uint32_t min_distance;        // m
  uint32_t share_min_distance;  // m
  uint64_t min_interval_us;     // at least 15 s
};

enum : uint64_t { LOCATION_MIN_INTERVAL_MS = 15000 };

// Microseconds until the location service needs the worker again, 0 when
// never; performs the location work that is due.
uint64_t location_timer(CAPI* engine);
// 1 when a location report is due (the service is on and a fix newer than
// the last reported one by more than 15 s waits), else 0.
int location_report_due(CAPI* engine);
// The application came to the foreground at now (engine clock, us).
void location_on_foreground(CAPI* engine, uint64_t now_us);
// Switches the location service on or off.
void location_enable(CAPI* engine, int on);
// Age in whole seconds (at least 1) of the newest fix when a report is due,
// after marking it reported; else 0. count: count one more report.
uint32_t location_take_pending_age(CAPI* engine, int count);
// Seconds since the last location update was sent.
uint32_t location_last_sent_age(CAPI* engine);
// One received location packet (a system message of type 63).
int location_process_pdu(CAPI* engine, MessageParams* params, const char* sender, const void* data, int32_t len);
