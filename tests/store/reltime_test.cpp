// Message dates and relative time phrases, in UTC and in a zone with
// daylight saving time (Europe/Berlin). Times in the tables are UTC.
#include "store/reltime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// The tests that run in both zones choose the expected column with zone == kUtc, which compares
// addresses, so they must pass these arrays themselves. An equal literal "UTC" could be taken for
// Berlin.
const char kUtc[] = "UTC";
const char kBerlin[] = "Europe/Berlin";

// Milliseconds of a UTC time "YYYY-MM-DD hh:mm:ss".
uint64_t utc_ms(const char* text) {
  struct tm tm;
  // strptime sets just the fields its format names, so the rest must start at zero.
  memset(&tm, 0, sizeof tm);
  EXPECT_NE(strptime(text, "%Y-%m-%d %H:%M:%S", &tm), nullptr) << text;
  // timegm reads the fields as UTC whatever TZ says, so a table time is the same instant under
  // each zone. The cast needs a time from 1970 on, since a negative one would wrap to a huge
  // value.
  return (uint64_t)timegm(&tm) * 1000;
}

// TZ belongs to the whole process, so the fixture saves it before each test and puts it back
// afterwards. Otherwise the last zone used would leak into later tests of the same binary.
class RelativeTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // Kept apart from the text because an unset TZ and an empty one are different settings to
    // restore.
    had_tz_ = tz != nullptr;
    // Copied at once, since a later setenv may invalidate the pointer getenv returned.
    if (tz) saved_tz_ = tz;
  }
  void TearDown() override {
    if (had_tz_) setenv("TZ", saved_tz_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  static void use_zone(const char* zone) {
    setenv("TZ", zone, 1);
    // localtime_r is not required to look at TZ again by itself, so the change is made to take
    // effect here.
    tzset();
  }
  // The phrase, written into a buffer of exactly RELTIME_TEXT_MAX bytes.
  static std::string phrase(MessageParams* p, int32_t g, uint64_t now_ms) {
    // A heap block of the exact size lets a memory checker see a write even one byte past the end.
    // The 'x' fill leaves no stray zero byte, so the callee has to write its own terminator, for
    // an empty phrase too. Pass no null p: that call leaves the buffer as it was, and the string
    // constructor would read beyond it.
    char* buf = (char*)malloc(RELTIME_TEXT_MAX);
    memset(buf, 'x', RELTIME_TEXT_MAX);
    relative_time_text_at(p, buf, g, now_ms);
    std::string s(buf);
    free(buf);
    return s;
  }
  static MessageParams at(uint64_t when) {
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.when = when;
    return p;
  }

 private:
  bool had_tz_ = false;
  std::string saved_tz_;
};

// One row: two UTC times, the granularity g in seconds, and the phrase expected when the local
// zone is UTC or Berlin.
struct PhraseCase {
  const char* now;
  const char* when;
  int32_t g;
  const char* utc;
  const char* berlin;
};

// With g 60, 15:28:59 falls to 15:28:00, so at 15:30:00 the phrase goes from 1 minute to 2. Zones
// differ when midnight lies between the times: 23:59:59 and 00:00:30 UTC are 00:59:59 and 01:00:30
// in Berlin, the same day. On the short day, 00:30 to 12:00 Berlin time is 10.5 hours, not 11.5.
// From the start of March 30 to the start of April 1 is just 47 hours there, one whole day by
// division, yet the row expects the weekday form used for two days.
const PhraseCase kPhrases[] = {
    {"2024-03-20 15:30:00", "2024-03-20 15:30:00", 0, "now", "now"},
    {"2024-03-20 15:30:00", "2024-03-20 15:29:59", 0, "now", "now"},
    {"2024-03-20 15:30:00", "2024-03-20 15:29:01", 0, "a few moments ago", "a few moments ago"},
    {"2024-03-20 15:30:00", "2024-03-20 15:28:59", 0, "over 1 minutes ago", "over 1 minutes ago"},
    {"2024-03-20 15:30:00", "2024-03-20 14:29:00", 0, "over an hour ago", "over an hour ago"},
    {"2024-03-20 15:30:00", "2024-03-20 12:30:00", 0, "over 3 hours ago", "over 3 hours ago"},
    {"2024-03-20 15:30:00", "2024-03-20 12:30:00", -5, "over 3 hours ago", "over 3 hours ago"},
    {"2024-03-20 15:30:00", "2024-03-20 12:30:00", 7200, "some time today", "some time today"},
    {"2024-03-20 15:30:00", "2024-03-20 15:20:00", 3600, "within an hour", "within an hour"},
    {"2024-03-20 15:30:00", "2024-03-20 15:29:01", 60, "a few moments ago", "a few moments ago"},
    {"2024-03-20 15:30:00", "2024-03-20 15:10:00", 60, "over 20 minutes ago", "over 20 minutes ago"},
    // Granularity: the time falls to the start of its step.
    {"2024-03-20 15:30:00", "2024-03-20 15:28:59", 60, "over 2 minutes ago", "over 2 minutes ago"},
    {"2024-03-20 15:30:00", "2024-03-20 14:59:59", 3600, "over an hour ago", "over an hour ago"},
    {"2024-03-20 15:30:00", "2024-03-19 23:30:00", 86400, "some time yesterday", "some time yesterday"},
    {"2024-03-20 15:30:00", "2024-03-19 10:00:00", 0, "some time yesterday", "some time yesterday"},
    {"2024-03-20 15:30:00", "2024-03-18 10:00:00", 0, "on Monday, the 18th", "on Monday, the 18th"},
    {"2024-03-20 15:30:00", "2024-03-18 10:00:00", 172800, "some time this week", "some time this week"},
    {"2024-03-20 15:30:00", "2024-03-13 10:00:00", 0, "on the last Wednesday, the 13th",
     "on the last Wednesday, the 13th"},
    {"2024-03-20 15:30:00", "2024-03-11 10:00:00", 0, "on the Monday before last, the 11th",
     "on the Monday before last, the 11th"},
    {"2024-03-20 15:30:00", "2024-03-11 10:00:00", 172800, "over a week ago", "over a week ago"},
    {"2024-03-18 15:30:00", "2024-03-03 10:00:00", 0, "on 3rd of this month", "on 3rd of this month"},
    {"2024-03-20 15:30:00", "2024-03-03 10:00:00", 604801, "some time this month", "some time this month"},
    {"2024-03-20 15:30:00", "2024-02-25 10:00:00", 0, "over 3 weeks ago", "over 3 weeks ago"},
    {"2024-03-31 12:00:00", "2024-02-23 10:00:00", 0, "on 23rd of the last month", "on 23rd of the last month"},
    {"2024-03-20 15:30:00", "2024-02-09 10:00:00", 172800, "over a month ago", "over a month ago"},
    {"2024-03-20 15:30:00", "2024-02-09 10:00:00", 2592001, "some time this year", "some time this year"},
    {"2024-03-20 15:30:00", "2023-12-01 10:00:00", 0, "over 3 months ago", "over 3 months ago"},
    {"2024-03-20 15:30:00", "2023-01-15 10:00:00", 0, "over a year ago", "over a year ago"},
    {"2024-03-20 15:30:00", "2018-01-01 00:00:00", 0, "over 6 years ago", "over 6 years ago"},
    {"2024-03-20 15:30:00", "2024-03-20 15:30:01", 0, "", ""},  // after now
    {"2024-11-01 12:00:00", "2024-10-23 10:00:00", 0, "on the Wednesday before last, the 23rd",
     "on the Wednesday before last, the 23rd"},
    // Days are counted between local calendar days, across a new year too.
    {"2024-03-20 00:00:30", "2024-03-19 23:59:59", 0, "some time yesterday", "a few moments ago"},
    {"2024-03-20 00:00:00", "2024-03-19 23:59:59", 0, "now", "now"},
    {"2024-01-01 00:00:10", "2023-12-31 23:59:50", 0, "some time yesterday", "a few moments ago"},
    {"2023-12-31 23:00:10", "2023-12-31 22:59:50", 0, "a few moments ago", "some time yesterday"},
    {"2024-03-20 11:00:00", "2024-03-17 23:30:00", 0, "on Sunday, the 17th", "on Monday, the 18th"},
    // Berlin moves from UTC+1 to UTC+2 at 01:00 UTC on 2024-03-31.
    {"2024-03-31 10:00:00", "2024-03-31 00:30:00", 0, "over 9 hours ago", "over 9 hours ago"},
    {"2024-03-31 10:00:00", "2024-03-30 23:30:00", 0, "some time yesterday", "over 10 hours ago"},
    {"2024-03-31 10:00:00", "2024-03-30 11:00:00", 0, "some time yesterday", "some time yesterday"},
    // Whole days from the start of the local day lose the missing hour; days
    // of the year within one year do not.
    {"2024-03-31 22:30:00", "2024-03-30 11:00:00", 0, "some time yesterday", "on Saturday, the 30th"},
    {"2024-04-06 22:30:00", "2024-03-24 11:00:00", 60, "on the Sunday before last, the 24th",
     "on the last Sunday, the 24th"},
};

TEST_F(RelativeTime, PhrasesInTwoZones) {
  for (const char* zone : {kUtc, kBerlin}) {
    use_zone(zone);
    for (const PhraseCase& c : kPhrases) {
      SCOPED_TRACE(testing::Message() << zone << ": " << c.when << " at " << c.now << " g " << c.g);
      // The odd milliseconds check that nothing rounds up. 15:29:01 becomes 59.749 seconds before
      // now and must stay "a few moments ago", and the row one second after now is still 251 ms
      // ahead, so its phrase stays empty.
      MessageParams p = at(utc_ms(c.when) + 250);
      EXPECT_EQ(phrase(&p, c.g, utc_ms(c.now) + 999), zone == kUtc ? c.utc : c.berlin);
    }
  }
}

// Covers the seven weekday names and the ordinal endings, with 11, 12 and 13 taking "th" while 21,
// 22, 23 and 31 do not.
TEST_F(RelativeTime, WeekdaysAndOrdinals) {
  use_zone(kUtc);
  struct {
    const char* when;
    const char* text;
  } cases[] = {
      {"2024-01-01 10:00:00", "on Monday, the 1st"},     {"2024-01-02 10:00:00", "on Tuesday, the 2nd"},
      {"2024-01-03 10:00:00", "on Wednesday, the 3rd"},  {"2024-01-04 10:00:00", "on Thursday, the 4th"},
      {"2024-01-11 10:00:00", "on Thursday, the 11th"},  {"2024-01-12 10:00:00", "on Friday, the 12th"},
      {"2024-01-13 10:00:00", "on Saturday, the 13th"},  {"2024-01-21 10:00:00", "on Sunday, the 21st"},
      {"2024-01-22 10:00:00", "on Monday, the 22nd"},    {"2024-01-23 10:00:00", "on Tuesday, the 23rd"},
      {"2024-01-31 10:00:00", "on Wednesday, the 31st"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    uint64_t when = utc_ms(c.when);
    MessageParams p = at(when);
    // Three days back is past "yesterday" and short of the seven days that bring "the last", so
    // the plain weekday form is due, even where a Sunday lies between as for January 4.
    EXPECT_EQ(phrase(&p, 0, when + 3 * 86400000ull), c.text);
  }
}

// Every phrase of a sweep over four years, at several granularities, fits
// the buffer whole: it ends as one of the vocabulary's phrases ends.
TEST_F(RelativeTime, EveryPhraseFitsTheBuffer) {
  static const char* const endings[] = {"now",   "ago",  "hour", "today", "yesterday", "week",
                                        "month", "year", "st",   "nd",    "rd",        "th"};
  use_zone(kBerlin);
  const uint64_t now = utc_ms("2024-11-01 12:00:00");
  size_t longest = 0;
  for (int32_t g : {0, 60, 3600, 7200, 86400, 172800, 604801, 2592001}) {
    // Steps of 37 seconds hit each minute of the first two hours. After that 3593 is 7 seconds
    // short of an hour, so the samples drift through the minutes instead of meeting the same one.
    // The sweep ends in late October 2020, after the 2018 limit below which the phrase is empty
    // and would match no ending.
    for (uint64_t back = 0; back < 4ull * 366 * 86400; back += back < 7200 ? 37 : 3593) {
      MessageParams p = at(now - back * 1000);
      std::string s = phrase(&p, g, now);
      // Strictly less, as the terminator needs a byte too.
      ASSERT_LT(s.size(), (size_t)RELTIME_TEXT_MAX);
      bool known = false;
      for (const char* e : endings) {
        size_t n = strlen(e);
        known = known || (s.size() >= n && s.compare(s.size() - n, n, e) == 0);
      }
      // A cut phrase such as "over 3 hours ag" matches no ending. ASSERT stops at the first
      // failure rather than repeating it over thousands of samples.
      ASSERT_TRUE(known) << s << " g " << g << " back " << back;
      longest = std::max(longest, s.size());
    }
  }
  // Pins the longest phrase at 38 characters and proves the sweep reached it: October 23 is nine
  // days before now. A longer wording would fail here even if it still fitted the buffer.
  EXPECT_EQ(longest, strlen("on the Wednesday before last, the 23rd"));
}

// The limit is the UTC instant 1514764800000, not local midnight. One millisecond earlier it is
// already 00:59:59 on 2018-01-01 in Berlin, and still there is no date.
TEST_F(RelativeTime, TimesBefore2018HaveNoDate) {
  use_zone(kUtc);
  const uint64_t now = utc_ms("2024-03-20 15:30:00");
  struct {
    const char* zone;
    uint64_t when;
    uint8_t date[8];
    const char* text;
  } cases[] = {
      {kUtc, 1514764799999ull, {0, 0, 0, 0, 0, 0, 0, 0}, ""},
      {kUtc, 1514764800000ull, {1, 0, 0, 0, 0, 1, 1, 18}, "over 6 years ago"},
      {kBerlin, 1514764799999ull, {0, 0, 0, 0, 0, 0, 0, 0}, ""},
      {kBerlin, 1514764800000ull, {1, 0, 0, 0, 1, 1, 1, 18}, "over 6 years ago"},
      {kUtc, 0, {0, 0, 0, 0, 0, 0, 0, 0}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.zone << " " << c.when);
    use_zone(c.zone);
    MessageParams p = at(c.when);
    // Filled with a nonzero pattern so that the zero rows prove the call clears the bytes, rather
    // than finding those at() had zeroed.
    memset(p.date_fields, 0xee, sizeof p.date_fields);
    EXPECT_EQ(phrase(&p, 0, now), c.text);
    EXPECT_EQ(memcmp(p.date_fields, c.date, 8), 0);
  }
}

// Date bytes: weekday, 0, s, min, h, day, month, year - 2000.
TEST_F(RelativeTime, DateFieldsAcrossDaylightSavingChanges) {
  // Weekdays count from Sunday as 0 and months from January as 1. In spring Berlin goes from
  // 01:59:59 straight to 03:00:00. In autumn 02:59:59 is followed by 02:00:00, so the bytes alone
  // can't order those two times. The last row moves weekday, day, month and year together.
  struct {
    const char* when;
    uint8_t utc[8];
    uint8_t berlin[8];
  } cases[] = {
      {"2024-03-31 00:59:59", {0, 0, 59, 59, 0, 31, 3, 24}, {0, 0, 59, 59, 1, 31, 3, 24}},
      {"2024-03-31 01:00:00", {0, 0, 0, 0, 1, 31, 3, 24}, {0, 0, 0, 0, 3, 31, 3, 24}},
      {"2024-10-27 00:59:59", {0, 0, 59, 59, 0, 27, 10, 24}, {0, 0, 59, 59, 2, 27, 10, 24}},
      {"2024-10-27 01:00:00", {0, 0, 0, 0, 1, 27, 10, 24}, {0, 0, 0, 0, 2, 27, 10, 24}},
      {"2025-12-31 23:30:00", {3, 0, 0, 30, 23, 31, 12, 25}, {4, 0, 0, 30, 0, 1, 1, 26}},
  };
  for (const char* zone : {kUtc, kBerlin}) {
    use_zone(zone);
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << zone << " " << c.when);
      // The 999 ms must be dropped, not carried into the next second.
      MessageParams p = at(utc_ms(c.when) + 999);
      set_message_date(&p);
      EXPECT_EQ(memcmp(p.date_fields, zone == kUtc ? c.utc : c.berlin, 8), 0);
      // The phrase call fills the same bytes, also for a time after now.
      MessageParams q = at(p.when);
      // q starts with zeroed date bytes, so a match with p shows that the phrase call wrote them
      // itself, although now lies five seconds before the message and the text is empty.
      EXPECT_EQ(phrase(&q, 0, p.when - 5000), "");
      EXPECT_EQ(memcmp(q.date_fields, p.date_fields, 8), 0);
    }
  }
}

TEST_F(RelativeTime, NullParamsAndNoBuffer) {
  use_zone(kUtc);
  // The preset text shows that null params leave the buffer alone, without even a terminator
  // written.
  char buf[RELTIME_TEXT_MAX] = "untouched";
  relative_time_text_at(nullptr, buf, 0, utc_ms("2024-03-20 15:30:00"));
  EXPECT_STREQ(buf, "untouched");
  // Passes by returning without a crash.
  set_message_date(nullptr);
  MessageParams p = at(utc_ms("2024-03-20 12:00:00"));
  // Without a buffer the call still has an effect: it fills the date bytes checked below, here
  // Wednesday (3), 12:00:00, 20 March 2024.
  relative_time_text_at(&p, nullptr, 0, utc_ms("2024-03-20 15:30:00"));
  const uint8_t want[8] = {3, 0, 0, 0, 12, 20, 3, 24};
  EXPECT_EQ(memcmp(p.date_fields, want, 8), 0);
}

}  // namespace
