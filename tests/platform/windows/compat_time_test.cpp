// Time functions of the Windows build, run under wine (scripts/windows-test.sh
// runs them with TZ=UTC).
#include "platform/windows/compat.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// No case expects -99 as a parsed value, so a field that still holds it was not written.
const int kUntouched = -99;  // a field strptime must leave as it was

// The fields of struct tm that a case expects, kUntouched where none.
struct Fields {
  // Counted as in struct tm: years from 1900, months and days of the year from 0, weekdays from
  // Sunday as 0. November 1994 is year 94, mon 10.
  int year, mon, mday, hour, min, sec, wday, yday, isdst;
};
const Fields kNone = {kUntouched, kUntouched, kUntouched, kUntouched, kUntouched,
                      kUntouched, kUntouched, kUntouched, kUntouched};

struct ParseCase {
  const char* text;
  const char* format;
  int consumed;  // bytes parsed; -1: NULL (a mismatch)
  Fields fields;
};

struct tm untouched_tm() {
  struct tm tm;
  tm.tm_year = tm.tm_mon = tm.tm_mday = tm.tm_hour = tm.tm_min = tm.tm_sec = kUntouched;
  tm.tm_wday = tm.tm_yday = tm.tm_isdst = kUntouched;
  return tm;
}

// Compares all nine fields, so a case fails as well when strptime writes a field its format does
// not name.
void expect_fields(const Fields& f, const struct tm& tm) {
  EXPECT_EQ(f.year, tm.tm_year);
  EXPECT_EQ(f.mon, tm.tm_mon);
  EXPECT_EQ(f.mday, tm.tm_mday);
  EXPECT_EQ(f.hour, tm.tm_hour);
  EXPECT_EQ(f.min, tm.tm_min);
  EXPECT_EQ(f.sec, tm.tm_sec);
  EXPECT_EQ(f.wday, tm.tm_wday);
  EXPECT_EQ(f.yday, tm.tm_yday);
  EXPECT_EQ(f.isdst, tm.tm_isdst);
}

void run_cases(const ParseCase* cases, size_t count) {
  for (size_t i = 0; i < count; i++) {
    const ParseCase& c = cases[i];
    SCOPED_TRACE(std::string("\"") + c.text + "\" with \"" + c.format + "\"");
    struct tm tm = untouched_tm();
    char* end = strptime(c.text, c.format, &tm);
    // After a mismatch only the NULL is checked. The fields are not compared, so a case says
    // nothing about what was stored before the parse stopped.
    if (c.consumed < 0) {
      EXPECT_EQ(nullptr, end);
      continue;
    }
    // A failed ASSERT leaves run_cases, so the later cases of that table are not run; the
    // subtraction below needs a real end pointer.
    ASSERT_NE(nullptr, end);
    EXPECT_EQ(c.consumed, end - c.text);
    expect_fields(c.fields, tm);
  }
}

Fields date(int year, int mon, int mday) {
  Fields f = kNone;
  f.year = year;
  f.mon = mon;
  f.mday = mday;
  return f;
}

Fields clock_time(int hour, int min, int sec) {
  Fields f = kNone;
  f.hour = hour;
  f.min = min;
  f.sec = sec;
  return f;
}

// The pointer to member lets the caller name the one field to set: one(&Fields::mon, 4) expects
// May and nothing else touched.
Fields one(int Fields::*field, int value) {
  Fields f = kNone;
  f.*field = value;
  return f;
}

TEST(WinStrptime, HttpDates) {
  // The day of the year stays untouched because strptime does not work it out from the date, and
  // "GMT" as plain text in the format does not set isdst.
  const Fields nov6 = {94, 10, 6, 8, 49, 37, 0, kUntouched, kUntouched};
  const ParseCase cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", "%a, %d %b %Y %H:%M:%S GMT", 29, nov6},
      {"Sun, 06 Nov 1994 08:49:37 UTC", "%a, %d %b %Y %H:%M:%S UTC", 29, nov6},
      {"Sunday, 6 November 1994 08:49:37 GMT", "%a, %d %b %Y %H:%M:%S GMT", 36, nov6},
      {"Sun, 06 Nov 1994 08:49:37 GMT", "%a, %d %b %Y %H:%M:%S UTC", -1, kNone},
      {"Sun 06 Nov 1994 08:49:37 GMT", "%a, %d %b %Y %H:%M:%S GMT", -1, kNone},
      {"Sun, 06 Nov 1994 08:49", "%a, %d %b %Y %H:%M:%S GMT", -1, kNone},
  };
  run_cases(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(WinStrptime, TwoDigitYearsAndCenturies) {
  // Two digits alone turn at 69: 69 to 99 are 19xx, 00 to 68 are 20xx. A century overrides that in
  // either order: "2169" gives 2100 - 1900 + 69 = 269, and "69 20" gives 2000 - 1900 + 69 = 169. A
  // century alone stands for its first year.
  const ParseCase cases[] = {
      {"69", "%y", 2, one(&Fields::year, 69)},      // 1969
      {"68", "%y", 2, one(&Fields::year, 168)},     // 2068
      {"99", "%y", 2, one(&Fields::year, 99)},      // 1999
      {"00", "%y", 2, one(&Fields::year, 100)},     // 2000
      {"1968", "%C%y", 4, one(&Fields::year, 68)},  // the century stays
      {"2169", "%C%y", 4, one(&Fields::year, 269)}, {"69 20", "%y %C", 5, one(&Fields::year, 169)},
      {"20", "%C", 2, one(&Fields::year, 100)},     {"100", "%y", 2, one(&Fields::year, 110)},  // two digits at most
  };
  run_cases(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(WinStrptime, DayAndMonthNames) {
  // The full name is preferred and three letters are the fallback, whichever of the name formats
  // is used. "Thursday" takes 8 bytes, while "Sept" takes 3 and leaves the "t" to whatever
  // follows.
  const ParseCase cases[] = {
      {"SUNDAY", "%A", 6, one(&Fields::wday, 0)},
      {"sat", "%a", 3, one(&Fields::wday, 6)},
      {"Thursday", "%a", 8, one(&Fields::wday, 4)},
      {"Thu,", "%a", 3, one(&Fields::wday, 4)},
      {"Wednesda", "%a", 3, one(&Fields::wday, 3)},  // not the full name: its first three letters
      {"january", "%B", 7, one(&Fields::mon, 0)},
      {"Sep", "%b", 3, one(&Fields::mon, 8)},
      {"Sept", "%h", 3, one(&Fields::mon, 8)},
      {"SEPTEMBER", "%b", 9, one(&Fields::mon, 8)},
      {"May", "%B", 3, one(&Fields::mon, 4)},
      {"Dec", "%b", 3, one(&Fields::mon, 11)},
      {"Su", "%a", -1, kNone},
      {"Foo", "%b", -1, kNone},
  };
  run_cases(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(WinStrptime, NumberRanges) {
  const ParseCase cases[] = {
      {"0", "%d", -1, kNone},
      {"1", "%d", 1, one(&Fields::mday, 1)},
      {"31", "%e", 2, one(&Fields::mday, 31)},
      {"32", "%d", -1, kNone},
      {"123", "%d", 2, one(&Fields::mday, 12)},  // two digits at most
      {"23", "%H", 2, one(&Fields::hour, 23)},
      {"24", "%k", -1, kNone},
      {"12", "%I", 2, one(&Fields::hour, 0)},
      {"11", "%l", 2, one(&Fields::hour, 11)},
      {"0", "%I", -1, kNone},
      {"13", "%I", -1, kNone},
      {"59", "%M", 2, one(&Fields::min, 59)},
      {"60", "%M", -1, kNone},
      {"61", "%S", 2, one(&Fields::sec, 61)},
      {"62", "%S", -1, kNone},
      {"1", "%m", 1, one(&Fields::mon, 0)},
      {"12", "%m", 2, one(&Fields::mon, 11)},
      {"13", "%m", -1, kNone},
      {"1", "%j", 1, one(&Fields::yday, 0)},
      {"366", "%j", 3, one(&Fields::yday, 365)},
      {"367", "%j", -1, kNone},
      {"6", "%w", 1, one(&Fields::wday, 6)},
      {"7", "%w", -1, kNone},
      {"7", "%u", 1, one(&Fields::wday, 0)},
      {"0", "%u", -1, kNone},
      {"53", "%U", 2, kNone},
      {"54", "%W", -1, kNone},
      {"0", "%V", 1, kNone},
      {"0", "%Y", 1, one(&Fields::year, -1900)},
      {"9999", "%Y", 4, one(&Fields::year, 8099)},
      {"19941", "%Y", 4, one(&Fields::year, 94)},  // four digits at most
      {"199411", "%Y%m", 6, date(94, 10, kUntouched)},
      {"99", "%g", 2, kNone},
      {"2024-05", "%G-%m", 7, one(&Fields::mon, 4)},
      {"x", "%d", -1, kNone},
      {"", "%d", -1, kNone},
  };
  run_cases(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(WinStrptime, CombinedFormsAndHalfDays) {
  // The hour on the 12-hour clock is kept as 0 to 11 and PM adds 12: 8 becomes 20. So 12 am is 0
  // and 12 pm is 0 + 12 = 12.
  Fields pm = clock_time(20, 49, 37);
  const ParseCase cases[] = {
      {"11/06/94", "%D", 8, date(94, 10, 6)},
      {"1994-11-06", "%F", 10, date(94, 10, 6)},
      {"08:49", "%R", 5, clock_time(8, 49, kUntouched)},
      {"08:49:37", "%T", 8, clock_time(8, 49, 37)},
      {"08:49:37 PM", "%r", 11, pm},
      {"12:00:00 am", "%r", 11, clock_time(0, 0, 0)},
      {"12:00:00 pm", "%r", 11, clock_time(12, 0, 0)},
      {"13 pm", "%H %p", -1, kNone},  // an hour past 11 cannot be afternoon
      {"08 xm", "%H %p", -1, kNone},
  };
  run_cases(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(WinStrptime, Zones) {
  // Of a zone only isdst is visible in these fields: EST gives 0 and PDT gives 1. An offset counts
  // as standard time, with or without its sign or colon, but three digits are refused.
  const ParseCase cases[] = {
      {"GMT", "%Z", 3, one(&Fields::isdst, 0)},
      {"utc", "%Z", 3, one(&Fields::isdst, 0)},
      {"XYZ", "%Z", -1, kNone},
      {"+0130", "%z", 5, one(&Fields::isdst, 0)},
      {"-05:00", "%z", 6, one(&Fields::isdst, 0)},
      {"0100", "%z", 4, one(&Fields::isdst, 0)},
      {"Z", "%z", 1, one(&Fields::isdst, 0)},
      {"UT", "%z", 2, one(&Fields::isdst, 0)},
      {"GMT", "%z", 3, one(&Fields::isdst, 0)},
      {"EST", "%z", 3, one(&Fields::isdst, 0)},
      {"PDT", "%z", 3, one(&Fields::isdst, 1)},
      {"A", "%z", 1, kNone},  // a military zone
      {"J", "%z", -1, kNone},
      {"+013", "%z", -1, kNone},
      {"+01:3", "%z", -1, kNone},
      {"", "%z", -1, kNone},
  };
  run_cases(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(WinStrptime, LocalZoneNameOfTheRuntime) {
  // Fills _tzname from the zone settings: entry 0 is the standard name and entry 1 the daylight
  // name, so the index is also the isdst to expect.
  _tzset();
  for (int i = 0; i < 2; i++) {
    std::string name = _tzname[i];
    // GMT and UTC give isdst 0 wherever they stand, which would not fit the index when one is the
    // daylight name. An empty name has nothing to parse.
    if (name.empty() || name == "GMT" || name == "UTC") continue;
    struct tm tm = untouched_tm();
    char* end = strptime(name.c_str(), "%Z", &tm);
    ASSERT_NE(nullptr, end) << name;
    EXPECT_EQ(static_cast<ptrdiff_t>(name.size()), end - name.c_str());
    EXPECT_EQ(i, tm.tm_isdst);
  }
}

TEST(WinStrptime, WhiteSpaceLiteralsAndModifiers) {
  // A blank in the format, %t and %n each stand for white space of other kinds too: in "6 \t\n11"
  // one blank takes three characters. A format that ends in a lone '%' is a mismatch.
  const ParseCase cases[] = {
      {"  6", " %d", 3, one(&Fields::mday, 6)},
      {"6 \t\n11", "%d %m", 6, date(kUntouched, 10, 6)},
      {"6\t11", "%d%t%m", 4, date(kUntouched, 10, 6)},
      {"6\n11", "%d%n%m", 4, date(kUntouched, 10, 6)},
      {"12%", "%H%%", 3, one(&Fields::hour, 12)},
      {"12", "%H%%", -1, kNone},
      {"94", "%Ey", 2, one(&Fields::year, 94)},
      {"06", "%Od", 2, one(&Fields::mday, 6)},
      {"6", "%EOd", -1, kNone},  // one modifier only
      {"6", "%q", -1, kNone},
      {"6", "%d%", -1, kNone},
      {"6x", "%d", 1, one(&Fields::mday, 6)},  // the rest is the caller's
      {"a6", "b%d", -1, kNone},
  };
  run_cases(cases, sizeof(cases) / sizeof(cases[0]));
}

// Whether the local zone is universal time, as scripts/windows-test.sh runs it.
bool local_zone_is_utc() {
  TIME_ZONE_INFORMATION zone;
  DWORD kind = GetTimeZoneInformation(&zone);
  // Bias 0 is not enough: a zone may match universal time in winter and move in summer.
  // DaylightBias matters only where the zone has daylight time, which TIME_ZONE_ID_UNKNOWN rules
  // out.
  return kind != TIME_ZONE_ID_INVALID && zone.Bias == 0 && (kind == TIME_ZONE_ID_UNKNOWN || zone.DaylightBias == 0);
}

TEST(WinStrptime, EpochSecondsGiveTheLocalTime) {
  if (!local_zone_is_utc()) GTEST_SKIP() << "needs TZ=UTC (scripts/windows-test.sh)";
  struct tm tm = untouched_tm();
  const char* text = "784111777 rest";
  char* end = strptime(text, "%s", &tm);
  ASSERT_NE(nullptr, end);
  EXPECT_STREQ(" rest", end);
  // Unlike the date formats, %s fills all nine fields. The day of the year is 304 days up to the
  // end of October plus 6, less 1 as it counts from 0: 309.
  expect_fields({94, 10, 6, 8, 49, 37, 0, 309, 0}, tm);
}

TEST(WinCtimeR, FormsTheLocalTime) {
  if (!local_zone_is_utc()) GTEST_SKIP() << "needs TZ=UTC (scripts/windows-test.sh)";
  struct Case {
    time_t seconds;
    const char* text;
  };
  // The day of the month has no padding: "Nov 6" with one blank, where the standard ctime puts
  // two.
  const Case cases[] = {
      {784111777, "Sun Nov 6 08:49:37 1994\n"},  {0, "Thu Jan 1 00:00:00 1970\n"},
      {951782400, "Tue Feb 29 00:00:00 2000\n"}, {2208988800LL, "Sun Jan 1 00:00:00 2040\n"},  // past 2038
      {-86400, "Wed Dec 31 00:00:00 1969\n"},
  };
  for (const Case& c : cases) {
    char buffer[32];
    // Filled with 'x' so that a missing NUL would show as extra text in the comparison.
    memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(buffer, ctime_r(&c.seconds, buffer));
    EXPECT_STREQ(c.text, buffer);
  }
}

TEST(WinCtimeR, TimesBeyondAFileTimeGiveNull) {
  char buffer[32];
  // A Windows file time counts from the start of 1601, which is -11644473600 in Unix seconds. This
  // is one second earlier and would be negative.
  time_t before_1601 = -11644473601LL;
  EXPECT_EQ(nullptr, ctime_r(&before_1601, buffer));
  // File times are in units of 100 ns, so this many seconds times 10000000 does not fit in 64
  // bits.
  time_t too_late = INT64_MAX / 2;
  EXPECT_EQ(nullptr, ctime_r(&too_late, buffer));
}

TEST(WinUsleep, SleepsWholeMilliseconds) {
  LARGE_INTEGER frequency, start, end;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  EXPECT_EQ(0, usleep(30000));
  QueryPerformanceCounter(&end);
  // Ticks divided by ticks per second give seconds, and 1000 times that milliseconds. This counter
  // is fine enough for a 30 ms wait, which GetTickCount would blur.
  double ms = 1000.0 * static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
  EXPECT_GE(ms, 25.0);        // Sleep (30): a missing sleep takes no time at all
  EXPECT_EQ(0, usleep(999));  // less than a millisecond sleeps 0
}

}  // namespace
