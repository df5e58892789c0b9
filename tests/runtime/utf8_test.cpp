// UTF-8 validation, sanitising, code-point encoding and the modified form.
#include "runtime/utf8.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include "support/hex.h"

namespace {

std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += (char)b;
  return s;
}

}  // namespace

// One table drives both operations: whether the validator accepts the bytes
// (and its count), and what the cleaner keeps of them.
TEST(Utf8, CheckAndSanitizeTable) {
  const std::string emoji = bytes({0xF0, 0x9F, 0x98, 0x80});
  struct Case {
    std::string in;
    int check;         // utf8_check result (length passed: the string's size)
    std::string kept;  // what utf8_sanitize leaves
  } cases[] = {
      {"", 1, ""},
      {"plain text", 1, "plain text"},
      {"tab\tlf\ncr\r", 1, "tab\tlf\ncr\r"},
      {bytes({'a', 0x7F, 'b'}), 0, "a b"},
      {bytes({'a', 0x01, 0x1F, 'b'}), 0, "a  b"},
      {bytes({0xC3, 0xA9}), 1, bytes({0xC3, 0xA9})},              // é
      {bytes({0xE2, 0x82, 0xAC}), 1, bytes({0xE2, 0x82, 0xAC})},  // €
      {emoji, 2, emoji},
      {emoji + "x" + emoji, 3, emoji + "x" + emoji},
      {bytes({0xC0, 0x80}), 0, ""},                               // overlong NUL
      {bytes({0xE0, 0x80, 0x80}), 0, ""},                         // overlong 3-byte
      {bytes({0xF0, 0x80, 0x80, 0x80}), 0, ""},                   // overlong 4-byte
      {bytes({0xED, 0xA0, 0x80}), 1, bytes({0xED, 0xA0, 0x80})},  // a surrogate passes
      {bytes({0x41, 0xC3, 0x28}), 0, "A"},                        // bad continuation
      {bytes({'o', 'k', 0x80}), 0, "ok"},                         // stray continuation
      {bytes({'x', 0xE2, 0x82}), 0, "x"},                         // cut by the length
      {bytes({'x', 0xF0, 0x9F, 0x98}), 0, "x"},
      {bytes({0x01, 'a', 0xFF}), 0, " a"},                                    // blank, then cut
      {bytes({0xF4, 0x8F, 0xBF, 0xBF}), 2, bytes({0xF4, 0x8F, 0xBF, 0xBF})},  // U+10FFFF, the last
      {bytes({'y', 0xF4, 0x90, 0x80, 0x80}), 0, "y"},                         // U+110000
      {bytes({'y', 0xF7, 0xBF, 0xBF, 0xBF}), 0, "y"},                         // U+1FFFFF
      {bytes({'y', 0xF5, 0x80, 0x80, 0x80}), 0, "y"},                         // no lead byte from 0xF5 up
      {bytes({'y', 0xF8, 0x88, 0x80, 0x80}), 0, "y"},
      {bytes({'y', 0xFF, 0xBF, 0xBF, 0xBF}), 0, "y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.check, utf8_check(c.in.data(), c.in.size())) << hex(c.in.data(), c.in.size(), ' ');
    std::string buf = c.in + '\0';  // room for the NUL at the length
    int kept = utf8_sanitize(&buf[0], c.in.size());
    EXPECT_EQ((int)c.kept.size(), kept) << hex(c.in.data(), c.in.size(), ' ');
    EXPECT_EQ(c.kept, std::string(buf.c_str())) << hex(c.in.data(), c.in.size(), ' ');
    // What the cleaner keeps always passes the validator.
    EXPECT_NE(0, utf8_check(buf.c_str(), 0)) << hex(c.in.data(), c.in.size(), ' ');
  }
  EXPECT_EQ(0, utf8_check(nullptr, 5));
  EXPECT_EQ(0, utf8_sanitize(nullptr, 5));
}

TEST(Utf8, NulAndLengthEndTheText) {
  const std::string s = bytes({'a', 0, 0x01, 0xFF});
  EXPECT_EQ(1, utf8_check(s.data(), s.size()));  // the NUL ends it before the bad bytes
  EXPECT_EQ(1, utf8_check("ab\x01", 2));         // the length ends it before the control byte
  std::string buf = "ab\x01";
  EXPECT_EQ(2, utf8_sanitize(&buf[0], 2));
  EXPECT_EQ("ab", std::string(buf.c_str()));
  // Length 0: up to the NUL.
  EXPECT_EQ(2, utf8_check("\xF0\x9F\x98\x80 ok", 0));
}

TEST(Utf8, FromCodepoint) {
  struct Case {
    uint32_t cp;
    std::string want;  // empty: -1
  } cases[] = {
      {0x41, "A"},
      {0x7F, bytes({0x7F})},
      {0x80, bytes({0xC2, 0x80})},
      {0x7FF, bytes({0xDF, 0xBF})},
      {0x800, bytes({0xE0, 0xA0, 0x80})},
      {0x20AC, bytes({0xE2, 0x82, 0xAC})},
      {0xD800, bytes({0xED, 0xA0, 0x80})},
      {0xFFFF, bytes({0xEF, 0xBF, 0xBF})},
      {0x10000, bytes({0xF0, 0x90, 0x80, 0x80})},
      {0x10FFFF, bytes({0xF4, 0x8F, 0xBF, 0xBF})},
      {0x110000, ""},
  };
  for (const auto& c : cases) {
    uint8_t out[4];
    int n = utf8_from_codepoint(c.cp, out);
    if (c.want.empty()) {
      EXPECT_EQ(-1, n) << std::hex << c.cp;
      continue;
    }
    ASSERT_EQ((int)c.want.size(), n) << std::hex << c.cp;
    EXPECT_EQ(c.want, std::string((const char*)out, (size_t)n));
    uint32_t back = 0;
    EXPECT_EQ(n, utf8_sequence_value(out, 4, &back));
    EXPECT_EQ(c.cp, back);
  }
}

TEST(Utf8, SequenceValueStopsAtTheLengthAndNul) {
  uint32_t cp = 0;
  EXPECT_EQ(2, utf8_sequence_value("\xE2\x82\xAC", 2, &cp));  // cut by the length
  EXPECT_EQ(1, utf8_sequence_value("\xE2", 10, &cp));         // cut by the NUL
  EXPECT_EQ(1, utf8_sequence_value("\x9F", 10, &cp));         // stray continuation: itself
  EXPECT_EQ(0x9Fu, cp);
  EXPECT_EQ(0, utf8_sequence_value("x", 0, &cp));
}

TEST(Utf8, ModifiedFormRoundTrips) {
  struct Case {
    std::string utf8;
    std::string modified;
  } cases[] = {
      {"", ""},
      {"abc", "abc"},
      {bytes({0xC3, 0xA9, 0xE2, 0x82, 0xAC}), bytes({0xC3, 0xA9, 0xE2, 0x82, 0xAC})},
      {bytes({0xF0, 0x9F, 0x98, 0x80}), bytes({0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80})},  // U+1F600
      {bytes({0xF4, 0x8F, 0xBF, 0xBF}), bytes({0xED, 0xAF, 0xBF, 0xED, 0xBF, 0xBF})},  // U+10FFFF
      {bytes({0xF0, 0x90, 0x80, 0x80}), bytes({0xED, 0xA0, 0x80, 0xED, 0xB0, 0x80})},  // U+10000
      {"a" + bytes({0xF0, 0x9F, 0x98, 0x80}) + "b", "a" + bytes({0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}) + "b"},
  };
  for (const auto& c : cases) {
    uint8_t mod[64];
    memset(mod, 0xAA, sizeof mod);
    int n = utf8_to_modified(c.utf8.data(), c.utf8.size(), mod);
    ASSERT_EQ((int)c.modified.size(), n) << hex(c.utf8.data(), c.utf8.size(), ' ');
    EXPECT_EQ(c.modified, std::string((const char*)mod, (size_t)n));
    EXPECT_EQ(0xC0, mod[n]);  // end marker, then NUL
    EXPECT_EQ(0x80, mod[n + 1]);
    EXPECT_EQ(0, mod[n + 2]);

    uint8_t back[64];
    int m = utf8_from_modified(mod, 0, back);  // stops at the end marker
    EXPECT_EQ(c.utf8, std::string((const char*)back, (size_t)m)) << hex(c.utf8.data(), c.utf8.size(), ' ');
    EXPECT_EQ(0, back[m]);
  }
}

TEST(Utf8, ModifiedFormRefusesWhatItCannotCarry) {
  uint8_t out[32];
  EXPECT_EQ(0, utf8_to_modified("a\x01", 0, out));             // control byte
  EXPECT_EQ(0, utf8_to_modified("\xC0\x80", 0, out));          // overlong
  EXPECT_EQ(0, utf8_to_modified("\xF4\x90\x80\x80", 0, out));  // above U+10FFFF
  // A half surrogate pair, or one cut by the length, is copied unchanged.
  const std::string half = bytes({0xED, 0xA0, 0xBD, 'x'});
  uint8_t back[16];
  EXPECT_EQ(4, utf8_from_modified(half.data(), half.size(), back));
  EXPECT_EQ(half, std::string((const char*)back, 4));
  const std::string pair = bytes({0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80});
  EXPECT_EQ(5, utf8_from_modified(pair.data(), 5, back));
  EXPECT_EQ(pair.substr(0, 5), std::string((const char*)back, 5));
}
