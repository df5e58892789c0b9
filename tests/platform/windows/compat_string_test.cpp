// Text functions of the Windows build, run under wine.
#include "platform/windows/compat.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <malloc.h>
#include <stdlib.h>

#include <string>

namespace {

// Hands its arguments on as a va_list, as the log formatter does.
int format_through(char** out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // vasprintf measures the text and then writes it, so it goes through the arguments twice while
  // the caller starts the list only once.
  int n = vasprintf(out, format, args);
  va_end(args);
  return n;
}

TEST(WinAsprintf, EmptyFormatGivesOneByteHeapText) {
  char* text = NULL;
  ASSERT_EQ(0, asprintf(&text, "%s", ""));
  ASSERT_NE(nullptr, text);
  EXPECT_STREQ("", text);
  // _msize gives the size of a block of the runtime's heap: one byte for the NUL. It also shows
  // that the text may be released with free.
  EXPECT_EQ(1u, _msize(text));
  free(text);
}

// Mixes 32-bit, 64-bit, floating and pointer arguments, so a second pass that went on from where
// the first had stopped would print wrong values.
TEST(WinAsprintf, FormatsEveryArgumentOnce) {
  char* text = NULL;
  int n = format_through(&text, "%s|%d|%lld|%zu|%.2f|%c|%x|%s|%u", "peer", -7, 1LL << 40, static_cast<size_t>(99), 2.5,
                         'k', 255u, "tail", 4000000000u);
  ASSERT_NE(nullptr, text);
  EXPECT_STREQ("peer|-7|1099511627776|99|2.50|k|ff|tail|4000000000", text);
  EXPECT_EQ(static_cast<int>(strlen(text)), n);
  EXPECT_EQ(static_cast<size_t>(n) + 1, _msize(text));
  free(text);
}

TEST(WinAsprintf, TextTooLongForAnIntLeavesNullAndMinusOne) {
  char sentinel = 0;
  // Starts as a valid address, so a NULL afterwards can only have been stored by asprintf.
  char* text = &sentinel;
  // The measure gives INT_MAX: one byte more cannot be counted in an int.
  EXPECT_EQ(-1, asprintf(&text, "%*s", INT_MAX, ""));
  EXPECT_EQ(nullptr, text);
}

struct CaseSearch {
  const char* haystack;
  const char* needle;
  int offset;  // -1: not found
};

// "aaAB" with "aab" checks the restart: the try at 0 fails on its third letter, and the match
// begins at 1, inside the part already compared. An empty needle matches at 0.
TEST(WinStrcasestr, FindsTheFirstMatchIgnoringCase) {
  const CaseSearch cases[] = {
      {"Hello World", "world", 6},
      {"abcABCabc", "BCa", 1},
      {"aaAB", "aab", 1},
      {"Content-Type: TEXT/html", "text/HTML", 14},
      {"x", "X", 0},
      {"abc", "", 0},
      {"", "", 0},
      {"abc", "abcd", -1},
      {"abc", "d", -1},
      {"", "a", -1},
  };
  for (const CaseSearch& c : cases) {
    SCOPED_TRACE(std::string(c.haystack) + " / " + c.needle);
    char* found = strcasestr(c.haystack, c.needle);
    if (c.offset < 0) {
      EXPECT_EQ(nullptr, found);
    } else {
      // Compares addresses, not text: the result must point into the haystack itself.
      EXPECT_EQ(c.haystack + c.offset, found);
    }
  }
}

TEST(WinStrndup, CopiesAtMostNBytes) {
  struct Case {
    const char* text;
    size_t n;
    const char* copy;
  };
  const Case cases[] = {{"hello", 3, "hel"}, {"hi", 10, "hi"}, {"abc", 0, ""}, {"abc", 3, "abc"}};
  for (const Case& c : cases) {
    char* copy = strndup(c.text, c.n);
    ASSERT_NE(nullptr, copy);
    EXPECT_STREQ(c.copy, copy);
    // The block fits the copy and not the limit: "hi" with n 10 takes 3 bytes. With n 0 the result
    // is still a block, holding just the NUL.
    EXPECT_EQ(strlen(c.copy) + 1, _msize(copy));
    free(copy);
  }
  EXPECT_EQ(nullptr, strndup(NULL, 5));
}

TEST(WinSrandom, SeedsRand) {
  srandom(1234);
  // The elements of a braced list are evaluated from left to right, so the three values are kept
  // in the order rand gave them.
  int first[3] = {rand(), rand(), rand()};
  srandom(1234);
  for (int v : first) EXPECT_EQ(v, rand());
}

TEST(WinFnmatch, MatchesShellPatterns) {
  struct Case {
    const char* pattern;
    const char* text;
    int flags;
    int result;
  };
  // With FNM_PERIOD a period at the start of the text is matched only by a period written in the
  // pattern, not by '*', '?' or a set. "a*b*c" needs its stars to take several letters each, and
  // fails when no final 'c' is left.
  const Case cases[] = {
      {"*.jpg", "photo.jpg", 0, 0},
      {"*.jpg", "photo.jpeg", 0, FNM_NOMATCH},
      {"*.jpg", "C:/media/Sent/2024-03/a.jpg", 0, 0},  // '*' spans folders
      {"img_????.png", "img_0001.png", 0, 0},
      {"img_????.png", "img_001.png", 0, FNM_NOMATCH},
      {"[a-c]*", "banana", 0, 0},
      {"[a-c]*", "dates", 0, FNM_NOMATCH},
      {"[!a-c]*", "dates", 0, 0},
      {"[^a-c]*", "apple", 0, FNM_NOMATCH},
      {"file[", "file[", 0, 0},  // an unclosed set is a plain '['
      {"\\*", "*", 0, 0},
      {"\\*", "a", 0, FNM_NOMATCH},
      {"*", "", 0, 0},
      {"", "", 0, 0},
      {"", "a", 0, FNM_NOMATCH},
      {"a*b*c", "aXXbYYc", 0, 0},
      {"a*b*c", "aXXbYY", 0, FNM_NOMATCH},
      {"*", ".hidden", 0, 0},
      {"*", ".hidden", FNM_PERIOD, FNM_NOMATCH},
      {"?hidden", ".hidden", FNM_PERIOD, FNM_NOMATCH},
      {"[.]hidden", ".hidden", FNM_PERIOD, FNM_NOMATCH},
      {".*", ".hidden", FNM_PERIOD, 0},
      {"*.tmp", "a/.b.tmp", FNM_PERIOD, 0},  // only the text's first period is guarded
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fnmatch(c.pattern, c.text, c.flags), c.result) << c.pattern << " " << c.text << " " << c.flags;
  }
}

TEST(WinMemrchr, FindsTheLastByteWithinTheLength) {
  const char data[] = "a/b/c\0/";  // a '/' beyond the length asked about
  // Five bytes are "a/b/c", whose last '/' is at 3. The one at 6 lies behind the NUL and must not
  // be seen.
  EXPECT_EQ(static_cast<const char*>(memrchr(data, '/', 5)), data + 3);
  EXPECT_EQ(static_cast<const char*>(memrchr(data, 'a', 5)), data);
  EXPECT_EQ(memrchr(data, 'x', 5), nullptr);
  EXPECT_EQ(memrchr(data, 'a', 0), nullptr);
  // Bytes from 0x80 up must be compared as unsigned: as a signed char 0xFF is -1 and would not
  // equal the 255 asked for.
  const unsigned char high[] = {0xFF, 0x01, 0xFF, 0x02};
  EXPECT_EQ(static_cast<const unsigned char*>(memrchr(high, 0xFF, sizeof(high))), high + 2);
}

TEST(WinMemmem, FindsTheFirstOccurrence) {
  struct Case {
    const char* data;
    size_t n;
    const char* needle;
    size_t needle_n;
    long at;  // -1: none
  };
  // Lengths are given because a NUL is an ordinary byte here: "\0c" is found at 2 in "ab\0cd".
  // "abc\0" is not found in the first 5 bytes of "abcabc", where only two bytes follow offset 3.
  const Case cases[] = {
      {"abcabc", 6, "bc", 2, 1},    {"abcabc", 6, "abc", 3, 0}, {"abcabc", 6, "cab", 3, 2},
      {"abcabc", 6, "abcd", 4, -1}, {"abcabc", 5, "bc", 2, 1},  {"abcabc", 5, "abc\0", 4, -1},
      {"ab\0cd", 5, "\0c", 2, 2},   {"abc", 3, "", 0, 0},       {"", 0, "a", 1, -1},
      {"aaab", 4, "aab", 3, 1},
  };
  for (const Case& c : cases) {
    const void* found = memmem(c.data, c.n, c.needle, c.needle_n);
    if (c.at < 0) {
      EXPECT_EQ(found, nullptr) << c.data << " " << c.needle;
    } else {
      EXPECT_EQ(static_cast<const char*>(found), c.data + c.at) << c.data << " " << c.needle;
    }
  }
}

}  // namespace
