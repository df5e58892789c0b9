// KestroDateTimeImpl (api/date_time.h).
#include "api/date_time.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "api/facade.h"
#include "engine/records.h"
#include "runtime/strutil.h"

namespace {

// Turns a time in milliseconds into calendar fields and the texts made from them. Construction
// only stores the time; the first text request goes through filled, which has setTime ask the
// engine for the fields. A nonzero year marks the calendar as filled. Texts are then cached by
// form, and a successful setTime discards them.
const char* const kMonthNames[13] = {"",    "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Date field positions written by relative_time_text.
enum : int {
  kFieldWeekday = 0,
  kFieldSecond = 2,
  kFieldMinute = 3,
  kFieldHour = 4,
  kFieldDay = 5,
  kFieldMonth = 6,
  kFieldYear = 7,
};
constexpr uint16_t kYearBase = 2000;
constexpr int kTextMax = 32;

}  // namespace

KestroDateTimeImpl::KestroDateTimeImpl(uint64_t ms)
    : time(ms),
      year(0),
      weekday(0),
      month(0),
      day(0),
      hour(0),
      minute(0),
      second(0),
      date_text{nullptr, nullptr},
      time_text{nullptr, nullptr} {}

KestroDateTimeImpl::~KestroDateTimeImpl() { drop_texts(); }

// Nulling each pointer after free lets setTime and the destructor both run this, and makes the
// getters build fresh texts.
void KestroDateTimeImpl::drop_texts() {
  for (int i = 0; i < 2; i++) {
    free(date_text[i]);
    free(time_text[i]);
    date_text[i] = nullptr;
    time_text[i] = nullptr;
  }
}

// On failure the old time, fields and texts all stay as they were.
bool KestroDateTimeImpl::setTime(uint64_t ms) {
  if (ms == 0) return false;
  IKestro* engine = get_api();
  if (!engine) return false;
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.when = ms;
  // No text buffer is passed: only the date_fields written into p are wanted.
  engine->relative_time_text(&p, nullptr, 0);
  static const uint8_t kNone[sizeof p.date_fields] = {};
  // p was zeroed before the call, so fields still all zero mean the engine supplied no date.
  if (memcmp(p.date_fields, kNone, sizeof kNone) == 0) return false;
  // Texts of the old time would no longer match.
  drop_texts();
  time = ms;
  // The engine counts years from kYearBase: a field of 24 becomes 2024.
  year = (uint16_t)(kYearBase + p.date_fields[kFieldYear]);
  weekday = p.date_fields[kFieldWeekday];
  month = p.date_fields[kFieldMonth];
  day = p.date_fields[kFieldDay];
  hour = p.date_fields[kFieldHour];
  minute = p.date_fields[kFieldMinute];
  second = p.date_fields[kFieldSecond];
  return true;
}

bool KestroDateTimeImpl::filled() {
  if (time == 0) return false;
  return year != 0 || setTime(time);
}

// Reads month as it stands without filling the calendar, so the answer is NULL until a text getter
// or setTime has filled it.
const char* KestroDateTimeImpl::getMonthName() { return month >= 1 && month <= 12 ? kMonthNames[month] : nullptr; }

const char* KestroDateTimeImpl::getDateText(int32_t monthFirst) {
  const int form = monthFirst ? 1 : 0;
  if (date_text[form]) return date_text[form];
  if (!filled() || month < 1 || month > 12) return nullptr;
  char buf[kTextMax];
  // For 5 March 2024 this gives "Mar 05, 2024"; the other form gives "05 Mar 2024".
  if (form) snprintf(buf, sizeof buf, "%s %02d, %d", kMonthNames[month], day, year);
  else snprintf(buf, sizeof buf, "%02d %s %d", day, kMonthNames[month], year);
  date_text[form] = str_duplicate(buf);
  return date_text[form];
}

const char* KestroDateTimeImpl::getTimeText(int32_t withSeconds) {
  const int form = withSeconds ? 1 : 0;
  if (time_text[form]) return time_text[form];
  // A second of 60 is refused too, even for the form that leaves seconds out.
  if (!filled() || hour > 23 || minute > 59 || second > 59) return nullptr;
  char buf[kTextMax];
  if (form) snprintf(buf, sizeof buf, "%02d:%02d:%02d", hour, minute, second);
  else snprintf(buf, sizeof buf, "%02d:%02d", hour, minute);
  time_text[form] = str_duplicate(buf);
  return time_text[form];
}

KestroDateTime* date_object_new(uint64_t ms) { return new (std::nothrow) KestroDateTimeImpl(ms); }

void date_object_free(KestroDateTime* date) { delete date; }
