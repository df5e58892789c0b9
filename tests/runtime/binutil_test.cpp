// Version numbers, hex digits, big-endian fields and integer lists.
#include "runtime/binutil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

TEST(BinutilTest, VersionNumber) {
  struct Case {
    const char* text;
    uint32_t expect;
  };
  const Case cases[] = {
      {nullptr, 0},
      {"", 0},
      {"3.10.25", 3102500},
      {"4.2", 4020000},
      {"4", 4000000},
      {"1.2.99", 1029900},
      {"1.2.100", 0},
      {"1.100.0", 0},
      {"1.99.99", 1999900},
      {"10.0.1-beta", 10000100},
      {"2.x.5", 2000500},  // a component that does not start with a digit counts 0
      {"v2.1.1", 10100},   // so does the major number
      {"1.2.3.4", 1020300},
      {"1.4294967396.0", 0},  // a long run never wraps back into range
      {"1.2.99999999999", 0},
      {"4294.0.0", 4294000000u},
      {"5000.0.0", (uint32_t)(5000ULL * 1000000ULL)},  // 32-bit arithmetic for the major number
  };
  for (const Case& c : cases) EXPECT_EQ(c.expect, version_number(c.text)) << (c.text ? c.text : "NULL");
}

TEST(BinutilTest, FormatIntListStaysInsideItsBuffer) {
  char out[32];
  const int32_t v[] = {3, -1, 42};
  EXPECT_EQ(9, format_int_list(out, sizeof out, v, 3));
  EXPECT_STREQ("(3,-1,42)", out);
  EXPECT_EQ(2, format_int_list(out, sizeof out, nullptr, 0));
  EXPECT_STREQ("()", out);
  const int32_t ext[] = {INT32_MIN, INT32_MAX};
  EXPECT_EQ(24, format_int_list(out, sizeof out, ext, 2));
  EXPECT_STREQ("(-2147483648,2147483647)", out);

  // Every buffer size around the needed 10 bytes: never a byte past out_size.
  for (size_t size = 0; size <= 12; size++) {
    char buf[16];
    memset(buf, 'Z', sizeof buf);
    int r = format_int_list(buf, size, v, 3);
    if (size >= 10) {
      EXPECT_EQ(9, r) << size;
      EXPECT_STREQ("(3,-1,42)", buf);
    } else {
      EXPECT_EQ(-1, r) << size;
      if (size > 0) {
        EXPECT_EQ('\0', buf[0]) << size;
      }
    }
    for (size_t i = size; i < sizeof buf; i++) {
      if (size >= 10 && i == 9) continue;  // the NUL, inside the buffer
      ASSERT_EQ('Z', buf[i]) << "size " << size << " wrote at " << i;
    }
  }
  char small[3];
  EXPECT_EQ(2, format_int_list(small, sizeof small, v, 0));
  EXPECT_EQ(-1, format_int_list(small, 2, v, 0));
  EXPECT_EQ(-1, format_int_list(small, sizeof small, v, -1));
}

TEST(BinutilTest, BigEndianFields) {
  const uint8_t b[] = {0x01, 0x02, 0x03, 0x04, 0xFF, 0x01, 0x80};
  EXPECT_EQ(0x01020304u, be32_at(b, 0));
  EXPECT_EQ(0x04FF0180u, be32_at(b, 3));
  EXPECT_EQ(0x0102u, be16_at(b, 0));
  EXPECT_EQ(0xFF01u, be16_at(b, 4));
  EXPECT_EQ(0x0180u, be16_at(b, 5));
}

TEST(BinutilTest, HexDigitValueOverEveryByte) {
  for (int c = -1; c < 256; c++) {
    int expect;
    if (c >= '0' && c <= '9') {
      expect = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      expect = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      expect = c - 'a' + 10;
    } else if (c >= '0' && c <= 'f') {
      expect = 255;
    } else {
      expect = -1;
    }
    ASSERT_EQ(expect, hex_digit_value(c)) << c;
  }
}

TEST(BinutilTest, HexPairsDecode) {
  struct Case {
    const char* text;
    size_t len;
    int result;
    size_t bytes;  // bytes written
    uint8_t out[4];
  };
  const Case cases[] = {
      {"0aFF", 4, 0, 2, {0x0A, 0xFF}},
      {"0g", 2, -1, 0, {}},
      {"0aF", 3, 0, 1, {0x0A}},  // an odd length decodes the whole pairs
      {"0a\0"
       "bb",
       5,
       0,
       1,
       {0x0A}},                    // a NUL ends the text early
      {"0", 2, 0, 0, {}},          // ...also inside a pair
      {"12:4", 4, -1, 1, {0x12}},  // ':' is in '0'..'f' but no hex digit
      {"1234", 0, 0, 0, {}},
      {"DEADbeef", 8, 0, 4, {0xDE, 0xAD, 0xBE, 0xEF}},
      {"G0", 2, -1, 0, {}},
  };
  for (const Case& c : cases) {
    uint8_t out[8];
    memset(out, 0xEE, sizeof out);
    EXPECT_EQ(c.result, hex_pairs_decode(c.text, c.len, out)) << c.text;
    EXPECT_EQ(0, memcmp(out, c.out, c.bytes)) << c.text;
    for (size_t i = c.bytes; i < sizeof out; i++) EXPECT_EQ(0xEE, out[i]) << c.text << " at " << i;
  }
}

TEST(BinutilTest, TangentAndLowByte) {
  EXPECT_FLOAT_EQ(0.0f, float_tan(0.0f));
  EXPECT_FLOAT_EQ(1.0f, float_tan(0.78539816f));
  EXPECT_NEAR(std::tan(1.2), float_tan(1.2f), 1e-5);
  EXPECT_EQ(0x34, byte_low(0x12345634u));
  EXPECT_EQ(0xFF, byte_low(0xFFFFFFFFu));
}

}  // namespace
