// Message dates: the local calendar fields of a message time (the eight
// date_fields bytes of MessageParams) and the English phrase for how long
// before "now" it was ("over 3 hours ago", "on the last Monday, the 2nd").
//
// Local time is the process's time zone as the C library sees it (TZ, read
// again only after tzset); daylight-saving changes get no special care.
// Pure computation on the caller's record and buffer: safe on any thread.
#pragma once

#include <cstdint>

#include "engine/records.h"

enum : uint32_t {
  RELTIME_TEXT_MAX = 39,  // buffer size for the longest phrase and its NUL
};

// 2018-01-01 00:00:00.000 UTC: earlier message times have no date.
const uint64_t RELTIME_FIRST_MS = 1514764800000ull;

// Fills params->date_fields from the local time of params->when (all zero
// for a time before RELTIME_FIRST_MS). With buf (RELTIME_TEXT_MAX bytes or
// more) also writes the phrase for when as seen at now_ms, counted in steps
// of granularity_s seconds (0 or negative: to the second); the empty string
// for a time before RELTIME_FIRST_MS or after now. A null params does nothing.
void relative_time_text_at(MessageParams* params, char* buf, int32_t granularity_s, uint64_t now_ms);
// The date fields alone: relative_time_text_at without a buffer.
void set_message_date(MessageParams* params);
