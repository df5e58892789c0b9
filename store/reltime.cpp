// Message dates and relative time phrases.
#include "store/reltime.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Turns a message time into eight local calendar bytes and, when a buffer is given, an English
// phrase for its age. relative_time_text_at fills the bytes from the exact time, gathers both
// moments in a Span, rounds the earlier one down if a granularity is set, and hands the Span to
// write_phrase, which picks a helper by the number of whole days. The helpers work from the Span,
// so both local times, the day count and the granularity must be set before the phrase is chosen.
const char* const kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

const int64_t kDay = 86400;

// The moment described and the moment it is seen from, in local time.
struct Span {
  // t, at, s and days start out exact; apply_granularity replaces all four, while now_tm stays as
  // it is.
  time_t t;
  struct tm at;      // local time of t
  struct tm now_tm;  // local time of now
  int64_t s;         // now - t, seconds
  int64_t days;      // whole local days from t to now
  int32_t g;         // granularity, seconds (0: none)
};

// localtime_r writes to the caller's struct, not to a shared static one. On failure the struct is
// zeroed and -1 returned.
int local_time(time_t t, struct tm* out) {
  if (localtime_r(&t, out)) return 0;
  memset(out, 0, sizeof *out);
  return -1;
}

time_t day_start(time_t t, const struct tm* at) { return t - (at->tm_hour * 3600 + at->tm_min * 60 + at->tm_sec); }

// 11, 12 and 13 match none of the tests and so get "th", unlike 21, 22 and 23.
const char* ordinal(int day) {
  if (day == 1 || day == 21 || day == 31) return "st";
  if (day == 2 || day == 22) return "nd";
  if (day == 3 || day == 23) return "rd";
  return "th";
}

void fill_date(uint8_t* date, const struct tm* at) {
  date[0] = (uint8_t)at->tm_wday;
  date[1] = 0;
  date[2] = (uint8_t)at->tm_sec;
  date[3] = (uint8_t)at->tm_min;
  date[4] = (uint8_t)at->tm_hour;
  date[5] = (uint8_t)at->tm_mday;
  date[6] = (uint8_t)(at->tm_mon + 1);
  // tm_year counts from 1900, so 2018 is 118 and is stored as 18.
  date[7] = (uint8_t)(at->tm_year - 100);
}

bool same_month(const Span* sp) { return sp->at.tm_mon == sp->now_tm.tm_mon && sp->at.tm_year == sp->now_tm.tm_year; }

// Day count of an exact time: within one local year the difference of the
// days of the year, else whole days from the start of t's day.
int64_t day_count(time_t t, const struct tm* at, time_t now, const struct tm* now_tm) {
  if (at->tm_year == now_tm->tm_year) return now_tm->tm_yday - at->tm_yday;
  time_t start = day_start(t, at);
  return start < now ? (now - start) / kDay : 0;
}

// Counted in steps of g: t falls to the start of its step, days run from the
// start of that step's local day.
void apply_granularity(Span* sp, time_t now) {
  // Steps are counted from the epoch, not from local midnight: with g 3600, t 7300 becomes 7200. g
  // must not be zero.
  sp->t = sp->t / sp->g * sp->g;
  local_time(sp->t, &sp->at);
  sp->days = (now - day_start(sp->t, &sp->at)) / kDay;
  sp->s = now - sp->t;
}

void months_phrase(char* buf, const Span* sp, int64_t months) {
  const int day = sp->at.tm_mday;
  if (sp->g > 2592000) snprintf(buf, RELTIME_TEXT_MAX, "some time this year");
  else if (months >= 2) snprintf(buf, RELTIME_TEXT_MAX, "over %d months ago", (int)months);
  else if (sp->g <= 86400 && same_month(sp)) snprintf(buf, RELTIME_TEXT_MAX, "on %d%s", day, ordinal(day));
  else if (sp->g <= 86400) snprintf(buf, RELTIME_TEXT_MAX, "on %d%s of the last month", day, ordinal(day));
  else snprintf(buf, RELTIME_TEXT_MAX, "over a month ago");
}

// Covers 7 to 30 days. With steps of a day or less, day 7 falls on today's weekday and reads "on
// the last"; days 8 to 13 fall on another one and read "before last".
void weeks_phrase(char* buf, const Span* sp, int64_t weeks) {
  const int day = sp->at.tm_mday;
  const char* weekday = kWeekdays[sp->at.tm_wday];
  if (weeks >= 2 && sp->g > 604800) snprintf(buf, RELTIME_TEXT_MAX, "some time this month");
  else if (weeks >= 2 && sp->g <= 86400 && same_month(sp))
    snprintf(buf, RELTIME_TEXT_MAX, "on %d%s of this month", day, ordinal(day));
  else if (weeks >= 2) snprintf(buf, RELTIME_TEXT_MAX, "over %d weeks ago", (int)weeks);
  else if (sp->g > 86400) snprintf(buf, RELTIME_TEXT_MAX, "over a week ago");
  else if (sp->at.tm_wday == sp->now_tm.tm_wday)
    snprintf(buf, RELTIME_TEXT_MAX, "on the last %s, the %d%s", weekday, day, ordinal(day));
  else snprintf(buf, RELTIME_TEXT_MAX, "on the %s before last, the %d%s", weekday, day, ordinal(day));
}

void days_phrase(char* buf, const Span* sp) {
  const int day = sp->at.tm_mday;
  if (sp->g > 86400) snprintf(buf, RELTIME_TEXT_MAX, "some time this week");
  else if (sp->days == 1) snprintf(buf, RELTIME_TEXT_MAX, "some time yesterday");
  else snprintf(buf, RELTIME_TEXT_MAX, "on %s, the %d%s", kWeekdays[sp->at.tm_wday], day, ordinal(day));
}

// Reached with days 0 and s at least 2. With g up to 60, 150 seconds gives "over 2 minutes ago"; a
// coarser step can only say "within an hour".
void today_phrase(char* buf, const Span* sp) {
  if (sp->s <= 3600) {
    if (sp->s <= 60 && sp->g <= 60) snprintf(buf, RELTIME_TEXT_MAX, "a few moments ago");
    else if (sp->g <= 60) snprintf(buf, RELTIME_TEXT_MAX, "over %d minutes ago", (int)(sp->s / 60));
    else snprintf(buf, RELTIME_TEXT_MAX, "within an hour");
  } else if (sp->g > 3600) {
    snprintf(buf, RELTIME_TEXT_MAX, "some time today");
  } else if (sp->s <= 7200) {
    snprintf(buf, RELTIME_TEXT_MAX, "over an hour ago");
  } else {
    snprintf(buf, RELTIME_TEXT_MAX, "over %d hours ago", (int)(sp->s / 3600));
  }
}

// The first phrase whose condition holds, from the largest span down.
void write_phrase(char* buf, const Span* sp) {
  const int64_t weeks = sp->days / 7;
  // 31 days give 372 / 365 = 1 month and 30 days give 0, so the week phrases run up to day 30.
  const int64_t months = sp->days > 1460 ? sp->days * 48 / 1461 : sp->days * 12 / 365;
  const int64_t years = sp->days / 365;
  // The order matters: 365 days also make 12 months and 52 weeks, so the year tests must come
  // first.
  if (sp->s < 2) snprintf(buf, RELTIME_TEXT_MAX, "now");
  else if (years >= 2) snprintf(buf, RELTIME_TEXT_MAX, "over %d years ago", (int)years);
  else if (years == 1) snprintf(buf, RELTIME_TEXT_MAX, "over a year ago");
  else if (months >= 1) months_phrase(buf, sp, months);
  else if (weeks >= 1) weeks_phrase(buf, sp, weeks);
  else if (sp->days >= 1) days_phrase(buf, sp);
  else today_phrase(buf, sp);
}

}  // namespace

void relative_time_text_at(MessageParams* params, char* buf, int32_t granularity_s, uint64_t now_ms) {
  if (!params) return;
  // Emptied first, so each later early return leaves an empty string.
  if (buf) buf[0] = 0;
  Span sp;
  memset(&sp, 0, sizeof sp);
  sp.t = (time_t)(params->when / 1000);
  if (params->when < RELTIME_FIRST_MS || local_time(sp.t, &sp.at) != 0) {
    memset(params->date_fields, 0, sizeof params->date_fields);
    return;
  }
  // Filled before any rounding, so the bytes keep the exact time whatever the granularity.
  fill_date(params->date_fields, &sp.at);
  const time_t now = (time_t)(now_ms / 1000);
  if (!buf || sp.t > now || local_time(now, &sp.now_tm) != 0) return;
  // Calendar days, not elapsed ones: 23:50 seen at 00:10 is 1 day, hence "some time yesterday"
  // after only 20 minutes.
  sp.days = day_count(sp.t, &sp.at, now, &sp.now_tm);
  sp.s = now - sp.t;
  sp.g = granularity_s > 0 ? granularity_s : 0;
  if (sp.g > 0) apply_granularity(&sp, now);
  write_phrase(buf, &sp);
}

// The null buffer ends the call once the bytes are filled, so the zero now_ms is never compared
// with the message time.
void set_message_date(MessageParams* params) { relative_time_text_at(params, nullptr, 0, 0); }
