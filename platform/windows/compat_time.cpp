// Time functions of the Windows build: strptime, ctime_r, usleep.
//
// strptime conversions:
//   numbers     %d %e 1-31, %H %k 0-23, %I %l 1-12 (12 is hour 0), %M 0-59,
//               %S 0-61, %m 1-12, %j 1-366, %w 0-6, %u 1-7 (7 is Sunday),
//               %U %W %V 0-53 (dropped), %Y 0-9999, %y 0-99 (69-99 are
//               19xx, 0-68 20xx, unless a %C gave the century), %C 0-99,
//               %g 0-99 (dropped), %G (digits skipped); each reads at most
//               as many digits as its upper bound has
//   names       %a %A day, %b %B %h month: full English names, then their
//               first three letters, ignoring case; %p "am" or "pm"
//   combined    %D %m/%d/%y, %F %Y-%m-%d, %R %H:%M, %T %H:%M:%S,
//               %r %I:%M:%S %p
//   zones       %Z "GMT", "UTC" or a local zone name of the C runtime;
//               %z [+-]hhmm, [+-]hh:mm, "Z", "UT", "GMT", US zone names or a
//               military letter (the offset is read, not stored)
//   others      %s seconds since 1970 (tm becomes their local time), %n %t
//               white space, %% a percent sign; E and O modifiers are
//               accepted once before a conversion
// White space in the format skips any white space in the text; every other
// character must match the text exactly.
#include "compat.h"

#include <ctype.h>
#include <stdint.h>

namespace {

const char* const kDayNames[7] = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};
const char* const kMonthNames[12] = {"january", "february", "march",     "april",   "may",      "june",
                                     "july",    "august",   "september", "october", "november", "december"};
const char* const kDayAbbrev[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthAbbrev[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// US zone names that %z takes, and whether each is daylight saving time.
struct ZoneName {
  const char* name;
  int daylight;
};
const ZoneName kZoneNames[] = {{"EST", 0}, {"CST", 0}, {"MST", 0}, {"PST", 0},
                               {"EDT", 1}, {"CDT", 1}, {"MDT", 1}, {"PDT", 1}};

// 1970-01-01 as a Windows file time (100 ns units since 1601-01-01).
const int64_t kFileTimeUnixEpoch = 116444736000000000LL;
const int64_t kFileTimeUnitsPerSecond = 10000000;
// The seconds since 1970 that a file time holds.
const int64_t kFileTimeMinSeconds = -kFileTimeUnixEpoch / kFileTimeUnitsPerSecond;
const int64_t kFileTimeMaxSeconds = (INT64_MAX - kFileTimeUnixEpoch) / kFileTimeUnitsPerSecond;
// %s reads at most this many digits (any larger count overflows the times
// that the C runtime converts).
const int kEpochDigitsMax = 18;

// What one strptime call remembers across conversions (also into the
// combined forms): the century of a %C and the two digits of a %y.
struct ParseState {
  struct tm* tm;
  int century;      // -1 until a %C
  int year_digits;  // -1 until a %y
};

const char* skip_space(const char* p) {
  while (isspace(static_cast<unsigned char>(*p))) p++;
  return p;
}

int digit_count(int value) {
  int n = 1;
  while (value >= 10) {
    value /= 10;
    n++;
  }
  return n;
}

// Reads at most as many digits as high has into *value; NULL when there is
// no digit or the value lies outside low..high.
const char* read_number(const char* p, int low, int high, int* value) {
  int max_digits = digit_count(high);
  int v = 0;
  int n = 0;
  while (n < max_digits && isdigit(static_cast<unsigned char>(p[n]))) {
    v = v * 10 + (p[n] - '0');
    n++;
  }
  if (n == 0 || v < low || v > high) return NULL;
  *value = v;
  return p + n;
}

// Matches the start of p against the names ignoring case: full names first,
// then their first three letters. The index into *index.
const char* read_name(const char* p, const char* const* names, int count, int* index) {
  for (int i = 0; i < count; i++) {
    size_t len = strlen(names[i]);
    if (_strnicmp(p, names[i], len) == 0) {
      *index = i;
      return p + len;
    }
  }
  for (int i = 0; i < count; i++) {
    if (_strnicmp(p, names[i], 3) == 0) {
      *index = i;
      return p + 3;
    }
  }
  return NULL;
}

// p past a prefix that equals word ignoring case, or NULL.
const char* read_word(const char* p, const char* word) {
  size_t len = strlen(word);
  if (len == 0 || _strnicmp(p, word, len) != 0) return NULL;
  return p + len;
}

void set_year(ParseState* s) {
  int yy = s->year_digits < 0 ? 0 : s->year_digits;
  if (s->century >= 0) s->tm->tm_year = s->century * 100 + yy - 1900;
  else s->tm->tm_year = yy > 68 ? yy : yy + 100;
}

const char* read_year_digits(ParseState* s, const char* p) {
  p = read_number(p, 0, 99, &s->year_digits);
  if (p) set_year(s);
  return p;
}

const char* read_century(ParseState* s, const char* p) {
  p = read_number(p, 0, 99, &s->century);
  if (p) set_year(s);
  return p;
}

// %p: "pm" moves an hour of 0-11 into the afternoon.
const char* read_am_pm(struct tm* tm, const char* p) {
  if (const char* q = read_word(p, "am")) return q;
  const char* q = read_word(p, "pm");
  if (!q || tm->tm_hour > 11) return NULL;
  tm->tm_hour += 12;
  return q;
}

// %Z: "GMT", "UTC" (no daylight saving) or a zone name of the C runtime,
// whose index says whether it is daylight saving time.
const char* read_zone_name(struct tm* tm, const char* p) {
  const char* q = read_word(p, "GMT");
  if (!q) q = read_word(p, "UTC");
  if (q) {
    tm->tm_isdst = 0;
    return q;
  }
  _tzset();
  for (int i = 0; i < 2; i++) {
    if ((q = read_word(p, _tzname[i])) != NULL) {
      tm->tm_isdst = i;
      return q;
    }
  }
  return NULL;
}

// %z in numeric form: a sign (optional) and hhmm or hh:mm.
const char* read_zone_offset(const char* p) {
  if (*p == '+' || *p == '-') p++;
  for (int i = 0; i < 4; i++) {
    if (i == 2 && *p == ':') p++;
    if (!isdigit(static_cast<unsigned char>(*p))) return NULL;
    p++;
  }
  return p;
}

const char* read_zone(struct tm* tm, const char* p) {
  if (*p == '+' || *p == '-' || isdigit(static_cast<unsigned char>(*p))) {
    p = read_zone_offset(p);
    if (p) tm->tm_isdst = 0;
    return p;
  }
  const char* q = read_word(p, "GMT");
  if (!q) q = read_word(p, "UT");
  if (q) {
    tm->tm_isdst = 0;
    return q;
  }
  for (const ZoneName& zone : kZoneNames) {
    if ((q = read_word(p, zone.name)) != NULL) {
      tm->tm_isdst = zone.daylight;
      return q;
    }
  }
  // Military zones: one letter, J excepted; Z is universal time.
  int letter = toupper(static_cast<unsigned char>(*p));
  if (letter < 'A' || letter > 'Z' || letter == 'J') return NULL;
  if (letter == 'Z') tm->tm_isdst = 0;
  return p + 1;
}

// %s: the local time of the seconds.
const char* read_epoch_seconds(struct tm* tm, const char* p) {
  int64_t seconds = 0;
  const char* q = p;
  while (q - p < kEpochDigitsMax && isdigit(static_cast<unsigned char>(*q))) seconds = seconds * 10 + (*q++ - '0');
  if (q == p) return NULL;
  __time64_t t = seconds;
  return _localtime64_s(tm, &t) == 0 ? q : NULL;
}

const char* parse(ParseState* s, const char* p, const char* format);

// One conversion c at p; the position after it, or NULL.
const char* convert(ParseState* s, const char* p, char c) {
  struct tm* tm = s->tm;
  int v = 0;
  switch (c) {
    case '%': return *p == '%' ? p + 1 : NULL;
    case 'n':
    case 't': return skip_space(p);
    case 'd':
    case 'e': return read_number(p, 1, 31, &tm->tm_mday);
    case 'H':
    case 'k': return read_number(p, 0, 23, &tm->tm_hour);
    case 'I':
    case 'l':
      if ((p = read_number(p, 1, 12, &v)) != NULL) tm->tm_hour = v % 12;
      return p;
    case 'M': return read_number(p, 0, 59, &tm->tm_min);
    case 'S': return read_number(p, 0, 61, &tm->tm_sec);
    case 'm':
      if ((p = read_number(p, 1, 12, &v)) != NULL) tm->tm_mon = v - 1;
      return p;
    case 'j':
      if ((p = read_number(p, 1, 366, &v)) != NULL) tm->tm_yday = v - 1;
      return p;
    case 'w': return read_number(p, 0, 6, &tm->tm_wday);
    case 'u':
      if ((p = read_number(p, 1, 7, &v)) != NULL) tm->tm_wday = v % 7;
      return p;
    case 'U':
    case 'W':
    case 'V': return read_number(p, 0, 53, &v);
    case 'Y':
      if ((p = read_number(p, 0, 9999, &v)) != NULL) tm->tm_year = v - 1900;
      return p;
    case 'y': return read_year_digits(s, p);
    case 'C': return read_century(s, p);
    case 'g': return read_number(p, 0, 99, &v);
    case 'G':
      while (isdigit(static_cast<unsigned char>(*p))) p++;
      return p;
    case 'a':
    case 'A': return read_name(p, kDayNames, 7, &tm->tm_wday);
    case 'b':
    case 'B':
    case 'h': return read_name(p, kMonthNames, 12, &tm->tm_mon);
    case 'p': return read_am_pm(tm, p);
    case 'D': return parse(s, p, "%m/%d/%y");
    case 'F': return parse(s, p, "%Y-%m-%d");
    case 'R': return parse(s, p, "%H:%M");
    case 'T': return parse(s, p, "%H:%M:%S");
    case 'r': return parse(s, p, "%I:%M:%S %p");
    case 'Z': return read_zone_name(tm, p);
    case 'z': return read_zone(tm, p);
    case 's': return read_epoch_seconds(tm, p);
    default: return NULL;
  }
}

const char* parse(ParseState* s, const char* p, const char* format) {
  const char* f = format;
  while (*f && p) {
    if (isspace(static_cast<unsigned char>(*f))) {
      p = skip_space(p);
      f++;
    } else if (*f != '%') {
      if (*p != *f) return NULL;
      p++;
      f++;
    } else {
      f++;
      if (*f == 'E' || *f == 'O') f++;
      if (!*f) return NULL;
      p = convert(s, p, *f++);
    }
  }
  return p;
}

}  // namespace

char* win_strptime(const char* text, const char* format, struct tm* tm) {
  ParseState s = {tm, -1, -1};
  return const_cast<char*>(parse(&s, text, format));
}

char* win_ctime_r(const time_t* seconds, char* buffer) {
  if (*seconds < kFileTimeMinSeconds || *seconds > kFileTimeMaxSeconds) return NULL;
  int64_t units = static_cast<int64_t>(*seconds) * kFileTimeUnitsPerSecond + kFileTimeUnixEpoch;
  FILETIME file_time;
  file_time.dwLowDateTime = static_cast<DWORD>(units);
  file_time.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(units) >> 32);
  SYSTEMTIME utc;
  SYSTEMTIME local;
  if (!FileTimeToSystemTime(&file_time, &utc) || !SystemTimeToTzSpecificLocalTime(NULL, &utc, &local)) return NULL;
  snprintf(buffer, 32, "%s %s %d %02d:%02d:%02d %04d\n", kDayAbbrev[local.wDayOfWeek], kMonthAbbrev[local.wMonth - 1],
           local.wDay, local.wHour, local.wMinute, local.wSecond, local.wYear);
  return buffer;
}

int win_usleep(useconds_t microseconds) {
  Sleep(microseconds / 1000);
  return 0;
}
