// String utilities: blanks, bounded copies and searches, tokens, hex, and the
// value-after-key readers with their output bounds.
#include "runtime/strutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// An output buffer of `size` bytes followed by guard bytes that must survive.
struct Guarded {
  // The 16 extra bytes keep the vector non-empty even for size 0, so data() is a valid pointer in
  // every case. The expected values in the tests contain no '#', which an overrun would otherwise
  // hide.
  explicit Guarded(size_t size) : n(size), buf(size + 16, '#') {}
  char* data() { return buf.data(); }
  // Only bytes from n on are checked. What a function leaves inside its own bound is for the test
  // itself to compare.
  bool intact() const {
    for (size_t i = n; i < buf.size(); i++)
      if (buf[i] != '#') return false;
    return true;
  }
  // Reads up to the first NUL, and the '#' fill holds none, so call it only after the function
  // under test has terminated its output.
  std::string text() const { return std::string(buf.data()); }
  size_t n;
  std::vector<char> buf;
};

// A heap copy of the bytes without a terminating NUL, so that reading one
// byte past the bound is caught by the address sanitizer.
struct Unterminated {
  // n is declared before p and therefore initialised first; malloc(n) relies on that order.
  explicit Unterminated(const char* s) : n(strlen(s)), p(static_cast<char*>(malloc(n))) { memcpy(p, s, n); }
  // The struct owns p, so an instance must not be copied: both copies would free the same block.
  ~Unterminated() { free(p); }
  size_t n;
  char* p;
};

}  // namespace

TEST(StrBlank, BlankMeansNullEmptyOrWhiteSpace) {
  struct Case {
    const char* text;
    // Compared with EXPECT_EQ, so the functions must return exactly 1 for blank, not just any
    // non-zero value.
    int blank;
  } cases[] = {
      {nullptr, 1}, {"", 1}, {" ", 1}, {" \t\r\n\v\f", 1}, {"a", 0}, {"  a  ", 0}, {"\xA0", 0}, {"\x85", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.blank, str_is_blank(c.text)) << (c.text ? c.text : "(null)");
    EXPECT_EQ(c.blank, str_is_empty(c.text));
    // str_nonblank returns null for exactly the texts that count as blank, so callers can test and
    // skip in one call.
    EXPECT_EQ(c.blank != 0, str_nonblank(c.text) == nullptr);
  }
  EXPECT_STREQ("a  ", str_nonblank("  a  "));
}

// Null, empty and white space all stand for "no value", so null against " " gives 0, while a blank
// against "x" gives 1. The last row is a pair that Latin-1 case folding would make equal.
TEST(StrBlank, DiffersTreatsBlanksAsEqual) {
  struct Case {
    const char* a;
    const char* b;
    int ignore_case;
    int differs;
  } cases[] = {
      {nullptr, " ", 0, 0}, {"", nullptr, 0, 0},    {nullptr, "x", 0, 1}, {"x", "\t", 0, 1},
      {"A", "a", 0, 1},     {"A", "a", 1, 0},       {"abc", "abc", 0, 0}, {"abc", "abd", 1, 1},
      {"ab", "abc", 1, 1},  {"\xC9", "\xE9", 1, 1},  // bytes above 0x7F are never folded
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.differs, str_differs(c.a, c.b, c.ignore_case))
        << (c.a ? c.a : "(null)") << " / " << (c.b ? c.b : "(null)") << " ic=" << c.ignore_case;
}

TEST(StrSpace, SkipTrimAndCut) {
  EXPECT_EQ(nullptr, skip_space(static_cast<const char*>(nullptr)));
  // Local arrays instead of literals, because these functions take writable text.
  char a[] = "  x y \t\n";
  EXPECT_STREQ("x y", trim(a));
  // With nothing but blanks the backward scan has to stop at the start of the text, leaving an
  // empty string.
  char b[] = " \t ";
  EXPECT_STREQ("", trim_right(b));
  char c[] = "\xA0x\xA0";  // 0xA0 is no blank, whatever the locale
  EXPECT_STREQ("\xA0x\xA0", trim(c));
  EXPECT_EQ(nullptr, trim_right(nullptr));
  // The cut falls at whichever of CR or LF comes first, so no stray CR stays at the end of
  // "first".
  char d[] = "first\r\nsecond";
  EXPECT_STREQ("first", str_cut_line(d));
  char e[] = "one\ntwo";
  EXPECT_STREQ("one", str_cut_line(e));
}

TEST(StrCopy, BoundedCopiesAndLengths) {
  char dst[6];
  // The fill leaves no NUL in dst, so the terminator found below must come from the copy: five
  // letters plus the NUL use up all six bytes.
  memset(dst, 'z', sizeof dst);
  EXPECT_EQ(dst, safe_strncpy(dst, "abcdefgh", sizeof dst));
  EXPECT_STREQ("abcde", dst);
  memset(dst, 'z', sizeof dst);
  EXPECT_EQ(nullptr, safe_strncpy(dst, nullptr, sizeof dst));
  EXPECT_EQ('z', dst[0]);  // untouched
  // Size 1 has room for the NUL only, so the result is empty although the source is not.
  safe_strncpy(dst, "ab", 1);
  EXPECT_STREQ("", dst);

  EXPECT_EQ(3u, str_length_n("abcde", 3));
  // A negative bound means no bound: the full length of 5 is returned.
  EXPECT_EQ(5u, str_length_n("abcde", -1));
  EXPECT_EQ(0u, str_length_n(nullptr, 4));
  EXPECT_EQ(0u, str_length(nullptr));

  // The field must start as null or as a string from an earlier call, since each call replaces
  // what it holds. A limit above the length, 10 for "hi", takes the whole text; a limit of 0
  // resets the field to null, so nothing is left to free here.
  char* field = nullptr;
  EXPECT_EQ(0, str_assign_n(&field, "hello world", 5));
  EXPECT_STREQ("hello", field);
  EXPECT_EQ(0, str_assign_n(&field, "hi", 10));
  EXPECT_STREQ("hi", field);
  EXPECT_EQ(0, str_assign_n(&field, "x", 0));
  EXPECT_EQ(nullptr, field);

  char* dup = str_duplicate("copy");
  EXPECT_STREQ("copy", dup);
  // The duplicate belongs to the caller, who releases it with free().
  free(dup);
  EXPECT_EQ(nullptr, str_duplicate(nullptr));
}

TEST(StrSanitize, ReplacesAllButLettersDigitsAndDash) {
  char a[] = "a-b c.d/\xC3\xA9";
  // The third argument 1 lets spaces stay. The bound of 11 includes the terminating NUL, which is
  // not replaced. The two bytes of the accented letter are judged one by one, so with the '/'
  // before them they give three underscores.
  EXPECT_EQ(1, str_sanitize(a, sizeof a, 1, '_'));
  EXPECT_STREQ("a-b c_d___", a);
  char b[] = "a b";
  EXPECT_EQ(1, str_sanitize(b, sizeof b, 0, '_'));
  EXPECT_STREQ("a_b", b);
  char c[] = "abc.def";
  // The '.' sits at index 3, just outside the bound of 3, so nothing changes and the result is 0.
  EXPECT_EQ(0, str_sanitize(c, 3, 0, '_'));  // only the first n bytes
  EXPECT_STREQ("abc.def", c);
  EXPECT_EQ(0, str_sanitize(nullptr, 5, 0, '_'));
}

TEST(StrFind, BoundedSearchesNeverReadPastTheBound) {
  Unterminated t("Content-Type: TEXT/html");
  // "TEXT" fills indexes 14 to 17, so the smallest bound that finds it is 18; 17 cuts off its last
  // letter.
  EXPECT_EQ(t.p + 14, str_find_n(t.p, "TEXT", t.n));
  EXPECT_EQ(nullptr, str_find_n(t.p, "TEXT", 17));  // the pattern must lie wholly inside
  EXPECT_EQ(t.p + 14, str_find_n(t.p, "TEXT", 18));
  // A match at 19 would need a fifth byte at index 23, which is one past the allocation.
  EXPECT_EQ(nullptr, str_find_n(t.p, "html!", t.n));
  // An empty pattern matches at the start even with a bound of 0; a non-empty one finds nothing
  // there.
  EXPECT_EQ(t.p, str_find_n(t.p, "", 0));

  EXPECT_EQ(t.p + 14, str_find_case_n(t.p, "text", t.n));
  EXPECT_EQ(t.p + 19, str_find_case_n(t.p, "HTML", t.n));
  EXPECT_EQ(nullptr, str_find_case_n(t.p, "HTML", t.n - 1));
  EXPECT_EQ(nullptr, str_find_case_n(t.p, "c", 0));

  EXPECT_EQ(t.p + 4, str_find_char_n(t.p, t.n, 'e'));
  // The bound 4 covers indexes 0 to 3, and the first 'e' is at 4.
  EXPECT_EQ(nullptr, str_find_char_n(t.p, 4, 'e'));
  // Case counts here: the 'E' in "TEXT" at index 15 is passed over in favour of the 'e' at 11.
  EXPECT_EQ(t.p + 11, str_find_last_n(t.p, t.n, 'e'));
  EXPECT_EQ(t.p + 4, str_find_last_n(t.p, 7, 'e'));

  EXPECT_EQ(3, str_quote_pos("ab='x'", 0));
  EXPECT_EQ(2, str_quote_pos("a=\"x\"", 0));
  // With '=' as second argument the result is its position, 1, ahead of the quote at 2. With 0 a
  // quote of either kind is reported.
  EXPECT_EQ(1, str_quote_pos("a=\"x\"", '='));
  EXPECT_EQ(-1, str_quote_pos("plain", 0));
  EXPECT_EQ(-1, str_quote_pos(nullptr, 0));
}

TEST(StrToken, KeepsEmptyTokens) {
  auto tokens = [](const char* text, const char* delims) {
    std::string copy = text;
    std::vector<std::string> out;
    char* cursor = nullptr;
    // The text is passed on the first call only; later calls pass null and go on from the cursor.
    // push_back copies each token, so the result outlives the local copy.
    for (char* t = str_token(&copy[0], delims, &cursor); t; t = str_token(nullptr, delims, &cursor)) out.push_back(t);
    EXPECT_EQ(nullptr, cursor);
    return out;
  };
  EXPECT_EQ((std::vector<std::string>{"a", "", "b"}), tokens("a,,b", ","));
  // A delimiter at the very end opens no further token, whereas one at the start or next to
  // another yields an empty token.
  EXPECT_EQ((std::vector<std::string>{"a"}), tokens("a,", ","));
  EXPECT_EQ((std::vector<std::string>{"", "a"}), tokens(",a", ","));
  EXPECT_EQ((std::vector<std::string>{"k", "v", "w"}), tokens("k=v;w", "=;"));
  EXPECT_EQ((std::vector<std::string>{}), tokens("", ","));

  char text[] = "k=v;w";
  char* cursor = nullptr;
  // Starts as 'x' so that the '\0' after the last token must have been written by the call: it
  // means the text ended without a delimiter.
  char found = 'x';
  EXPECT_STREQ("k", str_token_delim(text, "=;", &cursor, &found));
  EXPECT_EQ('=', found);
  EXPECT_STREQ("v", str_token_delim(nullptr, "=;", &cursor, &found));
  EXPECT_EQ(';', found);
  EXPECT_STREQ("w", str_token_delim(nullptr, "=;", &cursor, &found));
  EXPECT_EQ('\0', found);
}

TEST(StrSplit, QuotedFieldsAndNumbers) {
  struct Case {
    const char* text;
    // Must not exceed 8, the size of the fields array the loop passes in.
    int max;
    std::vector<std::string> fields;
  } cases[] = {
      {"a,b,c", 8, {"a", "b", "c"}},
      {"  a , b ,c  ", 8, {"a ", "b ", "c"}},  // fields keep trailing blanks
      {"a,,c", 8, {"a", "", "c"}},
      {"a,\"b,c\",d", 8, {"a", "b,c", "d"}},
      {"'x y' , z", 8, {"x y", "z"}},
      {"a,b,c,d", 2, {"a", "b"}},  // the rest is dropped
      {"   ", 8, {}},
  };
  for (const auto& c : cases) {
    std::string copy = c.text;
    char* fields[8];
    int n = str_split_quoted(&copy[0], ',', fields, c.max);
    // Copies the fields while the string they were split from is still alive.
    std::vector<std::string> got(fields, fields + n);
    EXPECT_EQ(c.fields, got) << c.text;
  }

  char text[] = "  5 ,10 , 20  ";
  uint32_t numbers[8] = {0};
  ASSERT_EQ(3, str_split_numbers(text, ',', numbers, 8));
  EXPECT_EQ(5u, numbers[0]);
  EXPECT_EQ(10u, numbers[1]);
  EXPECT_EQ(20u, numbers[2]);

  char two[] = "1,2,3";
  EXPECT_EQ(2, str_split_numbers(two, ',', numbers, 2));  // the capacity bounds the fields
  char empty_field[] = "7,,9";
  ASSERT_EQ(3, str_split_numbers(empty_field, ',', numbers, 8));
  // The previous call left 2 in this slot, so the 0 shows that an empty field is stored as a
  // number and not skipped.
  EXPECT_EQ(0u, numbers[1]);

  // At most 64 fields, whatever the capacity.
  std::string many;
  for (int i = 0; i < 100; i++) many += std::to_string(i) + ",";
  std::vector<uint32_t> big(100);
  // Fields "0" to "63" are taken, so the last one stored is 63 at index 63, although big has room
  // for 100.
  EXPECT_EQ(64, str_split_numbers(&many[0], ',', big.data(), 100));
  EXPECT_EQ(63u, big[63]);
}

TEST(StrSplit, NulSeparatedStrings) {
  char buf[] = {'a', 'b', 0, 0, 'c', 0, 'd', 'e'};  // "ab", "", "c", then "de" without its NUL
  char* values[4];
  char* rest = nullptr;
  // Only strings with their NUL inside the size count. "de" at index 6 is handed back through
  // rest, so a caller can complete it with more data.
  EXPECT_EQ(3, str_split_nul(buf, sizeof buf, values, 4, &rest));
  EXPECT_STREQ("ab", values[0]);
  EXPECT_STREQ("", values[1]);
  EXPECT_STREQ("c", values[2]);
  EXPECT_EQ(buf + 6, rest);  // the incomplete string

  EXPECT_EQ(2, str_split_nul(buf, sizeof buf, values, 2, &rest));
  EXPECT_EQ(buf + 4, rest);  // the first string not stored

  // Six bytes end exactly after the NUL of "c", which makes rest null instead of a pointer to the
  // end.
  EXPECT_EQ(3, str_split_nul(buf, 6, values, 4, &rest));
  EXPECT_EQ(nullptr, rest);  // nothing left

  char* next = nullptr;
  int32_t remaining = 8;
  // "ab" takes three bytes with its NUL, so next moves to index 3 and remaining drops from 8 to 5.
  EXPECT_EQ(buf, str_next_nul(buf, remaining, &next, &remaining));
  EXPECT_EQ(buf + 3, next);
  EXPECT_EQ(5, remaining);
  char* de = buf + 6;
  next = nullptr;
  remaining = 2;
  // Without a NUL in the two bytes no string is returned and remaining stays at 2, so the same
  // bytes can be tried again.
  EXPECT_EQ(nullptr, str_next_nul(de, remaining, &next, &remaining));
  EXPECT_EQ(nullptr, next);
  EXPECT_EQ(2, remaining);
  EXPECT_EQ(nullptr, str_next_nul(buf, 0, &next, &remaining));
}

TEST(StrHex, EncodeAndDecode) {
  const uint8_t bytes[] = {0x00, 0xFF, 0x1A};
  char out[7];
  // The return value points at the terminating NUL, four digits on, so more text can be appended
  // there. The last argument picks lower case (1) or upper case (0).
  EXPECT_EQ(out + 4, hex_encode(bytes, 2, out, 1));
  EXPECT_STREQ("00ff", out);
  hex_encode(bytes, 3, out, 0);
  EXPECT_STREQ("00FF1A", out);

  struct Case {
    const char* text;
    // Counts hex digits, not bytes: 2 decodes just "0a". 0 means the whole text.
    size_t n;
    int result;
    std::vector<uint8_t> want;
  } cases[] = {
      {"abc", 0, 0, {0x0A, 0xBC}},  // an odd count: the first digit alone
      {"0aFF", 0, 0, {0x0A, 0xFF}},
      {"0aFF", 2, 0, {0x0A}},
      {"0g", 0, -1, {}},
      {"12zz", 0, -1, {0x12}},  // bytes before the bad digit stay written
      {"", 0, 0, {}},
  };
  for (const auto& c : cases) {
    uint8_t buf[8] = {0};
    EXPECT_EQ(c.result, hex_decode(c.text, c.n, buf)) << c.text;
    // Compares only the bytes listed in want, so rows that fail before the first byte check the
    // result alone.
    EXPECT_EQ(c.want, std::vector<uint8_t>(buf, buf + c.want.size())) << c.text;
  }
  uint8_t buf[4] = {0};
  EXPECT_EQ(-1, hex_decode("1", 2, buf));  // the NUL is not a digit
}

TEST(StrCase, LowerCopiesOnlyAsciiLetters) {
  char dst[16];
  EXPECT_EQ(5u, str_lower_copy_n("HeLLo World", dst, 5));
  EXPECT_STREQ("hello", dst);
  // The source ends before the bound of 10, so the length returned is the 3 bytes copied, not the
  // bound.
  EXPECT_EQ(3u, str_lower_copy_n("A\xC4Z", dst, 10));
  EXPECT_STREQ("a\xC4z", dst);
  // The literal is split because a hex escape takes every hex digit that follows, and D, E and F
  // are hex digits.
  char buf[] = "ABC\xC9"
               "DEF";
  // Five bytes reach up to the 'D'; the "EF" behind it keeps its case.
  str_lower_n(buf, 5);
  EXPECT_STREQ("abc\xC9"
               "dEF",
               buf);
}

TEST(StrRandom, ModesAndAlphabets) {
  struct Case {
    int mode;
    const char* alphabet;
  } cases[] = {
      {0, "0123456789"},
      {1, "0123456789abcdef"},
      {2, "0123456789abcdefghijklmnopqrstuvwxyz"},
      {3, "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"},
      {-1, "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"},  // -1 & 3
  };
  for (const auto& c : cases) {
    // 64 characters, the NUL at index 64 and one guard byte at 65.
    char buf[66];
    memset(buf, '#', sizeof buf);
    ASSERT_EQ(0, random_string(buf, 64, c.mode));
    EXPECT_EQ('\0', buf[64]);
    EXPECT_EQ('#', buf[65]);
    EXPECT_EQ(64u, strspn(buf, c.alphabet)) << c.mode << ": " << buf;
  }
  char buf[4] = {'#', '#', '#', '#'};
  // Mode 4 is refused instead of being masked to 0, unlike -1 above. Both failures leave the
  // buffer as it was.
  EXPECT_EQ(-1, random_string(buf, 3, 4));
  EXPECT_EQ(-1, random_string(buf, 0, 1));
  EXPECT_EQ('#', buf[0]);
}

TEST(ParseTag, ValuesAfterKeys) {
  char out[32];
  // The key matches in any case, blanks after it are skipped, and the result is the length of the
  // value.
  EXPECT_EQ(8, parse_tag_text("HTTP/1.1 200\r\nLOCATION:  http://x\r\n", "location:", nullptr, out, sizeof out));
  EXPECT_STREQ("http://x", out);  // no end pattern: up to the next blank
  EXPECT_EQ(5, parse_tag_text("key  value more", "KEY", nullptr, out, sizeof out));
  EXPECT_STREQ("value", out);
  // Quotes are dropped only as a pair and are not counted.
  EXPECT_EQ(3, parse_tag_text("x=\"abc\" y", "x=", nullptr, out, sizeof out));
  EXPECT_STREQ("abc", out);
  EXPECT_EQ(4, parse_tag_text("x=\"abc y", "x=", nullptr, out, sizeof out));  // quoted at one end only
  EXPECT_STREQ("\"abc", out);
  // An empty value is a success with length 0; -1 is kept for a missing text, key or end pattern.
  EXPECT_EQ(0, parse_tag_text("<a></a>", "<a>", "</a>", out, sizeof out));
  EXPECT_STREQ("", out);
  EXPECT_EQ(5, parse_tag_text("<A>  inner \t</a>", "<a>", "</A>", out, sizeof out));
  EXPECT_STREQ("inner", out);
  EXPECT_EQ(-1, parse_tag_text("<a>x", "<a>", "</a>", out, sizeof out));
  EXPECT_EQ(-1, parse_tag_text("nothing", "<a>", nullptr, out, sizeof out));
  EXPECT_EQ(-1, parse_tag_text(nullptr, "<a>", nullptr, out, sizeof out));

  const char* text = "a: one\r\nb: two\r\n";
  const char* end = nullptr;
  EXPECT_EQ(3, parse_tag(text, "b:", "\r\n", out, sizeof out, &end));
  EXPECT_STREQ("two", out);
  // The end pointer is left on the end pattern itself, here the CR at index 14, not behind it.
  EXPECT_EQ(text + 14, end);
}

TEST(ParseTag, LinesAndEmptyHeaders) {
  char out[64];
  const char* reply = "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nLocation: \"http://10.0.0.1:80/d.xml\"\r\n\r\n";
  EXPECT_EQ(24, parse_tag_line(reply, "location:", out, sizeof out));
  EXPECT_STREQ("http://10.0.0.1:80/d.xml", out);
  EXPECT_EQ(15, parse_tag_line(reply, "st:", out, sizeof out));
  EXPECT_STREQ("upnp:rootdevice", out);
  // An empty header line stays empty instead of taking the next line.
  EXPECT_EQ(0, parse_tag_line("X-Empty:\r\nNext: value\r\n", "x-empty:", out, sizeof out));
  EXPECT_STREQ("", out);
}

TEST(ParseTag, NeverWritesPastTheOutput) {
  const char* text = "Location: http://example.invalid/a/long/path\r\n";
  // The value has 34 characters, so 34 is the size that has room for all of them but not for the
  // NUL.
  for (size_t size : {0u, 1u, 8u, 34u}) {
    Guarded g(size);
    EXPECT_EQ(-1, parse_tag_line(text, "location:", g.data(), size)) << size;
    EXPECT_TRUE(g.intact()) << size;
  }
  Guarded g(35);  // 34 characters and the NUL
  EXPECT_EQ(34, parse_tag_line(text, "location:", g.data(), 35));
  EXPECT_TRUE(g.intact());
}

TEST(ParseValue, QuotedAndDelimited) {
  char out[32];
  EXPECT_EQ(4, parse_value("a=1; Path=/x/y; b", "path=", ";", out, sizeof out));
  EXPECT_STREQ("/x/y", out);
  EXPECT_EQ(4, parse_value("Path= /x/y;", "path=", ";", out, sizeof out));
  EXPECT_STREQ("/x/y", out);
  EXPECT_EQ(8, parse_value("realm=\"a\\\"b c d\", x", "realm=", ",", out, sizeof out));
  EXPECT_STREQ("a\\\"b c d", out);                                          // escaped quote kept with its backslash
  EXPECT_EQ(3, parse_value("nonce='abc", "nonce=", ",", out, sizeof out));  // runs to the end
  EXPECT_STREQ("abc", out);
  EXPECT_EQ(-1, parse_value("x=1", "y=", ",", out, sizeof out));

  Guarded g(4);
  // Four characters need five bytes. The call fails instead of cutting the value, while "abc"
  // below fits exactly.
  EXPECT_EQ(-1, parse_value("k=abcd,", "k=", ",", g.data(), 4));
  EXPECT_TRUE(g.intact());
  EXPECT_EQ(3, parse_value("k=abc,", "k=", ",", g.data(), 4));
  EXPECT_TRUE(g.intact());
}

TEST(GetKeyValue, LooseKeyValueForms) {
  struct Case {
    const char* text;
    const char* key;
    int unescape;
    int result;
    const char* value;
  } cases[] = {
      {"{\"token\": \"abc123\", \"n\": 5}", "\"token\"", 0, 6, "abc123"},
      {"{\"token\": \"abc123\"}", "token", 0, 6, "abc123"},    // the closing quote is skipped
      {"{\"n\": 120, \"m\": \"x\"}", "\"n\"", 0, 5, "120, "},  // unquoted: up to the next quote
      {"a='x y' b=1", "a=", 0, 3, "x y"},
      {"a = \"v\"", "a", 0, 1, "v"},
      {"a \"v\"", "a", 0, -1, ""},  // neither '=' nor ':'
      {"{\"e\": \"\"}", "\"e\"", 0, 0, ""},
      {"{\"p\": \"a\\/b\\\\c\"}", "\"p\"", 1, 5, "a/b\\c"},
      {"{\"p\": \"a\\/b\"}", "\"p\"", 0, 4, "a\\/b"},
      {"{\"q\": \"open", "\"q\"", 0, -1, ""},
      {"{\"q\":", "\"q\"", 0, -1, ""},
      {"nothing here", "\"q\"", 0, -1, ""},
      {nullptr, "\"q\"", 0, -1, ""},
  };
  for (const auto& c : cases) {
    char out[32];
    // Old content shows whether a failing call clears the output: the rows with -1 expect an empty
    // string.
    strcpy(out, "stale");
    EXPECT_EQ(c.result, get_key_value(c.text, c.key, out, sizeof out, c.unescape)) << (c.text ? c.text : "(null)");
    EXPECT_STREQ(c.value, out) << (c.text ? c.text : "(null)");
  }
}

TEST(GetKeyValue, NeverWritesPastTheOutput) {
  const char* text = "{\"session\": \"0123456789abcdef\"}";
  // The value has 16 characters and needs 17 bytes. Both unescape settings run, so each has to
  // respect the bound.
  for (size_t size : {1u, 2u, 16u}) {
    Guarded g(size);
    EXPECT_EQ(-1, get_key_value(text, "\"session\"", g.data(), size, 0)) << size;
    EXPECT_TRUE(g.intact()) << size;
    EXPECT_EQ(-1, get_key_value(text, "\"session\"", g.data(), size, 1)) << size;
    EXPECT_TRUE(g.intact()) << size;
  }
  Guarded g(17);
  EXPECT_EQ(16, get_key_value(text, "\"session\"", g.data(), 17, 1));
  EXPECT_EQ("0123456789abcdef", g.text());
  EXPECT_TRUE(g.intact());
  Guarded none(0);
  EXPECT_EQ(-1, get_key_value(text, "\"session\"", none.data(), 0, 0));
  EXPECT_TRUE(none.intact());
}

TEST(GetKeyValue, Numbers) {
  // Conversion stops at the first character that is no digit, so "120s" gives 120. A missing key
  // or an empty value gives the default, 7.
  EXPECT_EQ(120u, get_key_number("{\"retry\": \"120s\"}", "\"retry\"", 7));
  EXPECT_EQ(42u, get_key_number("{\"a\": 42, \"b\": \"x\"}", "\"a\"", 7));
  EXPECT_EQ(7u, get_key_number("{\"other\": \"1\"}", "\"retry\"", 7));
  EXPECT_EQ(7u, get_key_number("{\"retry\": \"\"}", "\"retry\"", 7));
  // A value longer than 31 characters is no number (and overruns nothing).
  std::string long_value = "{\"retry\": \"" + std::string(40, '9') + "\"}";
  EXPECT_EQ(7u, get_key_number(long_value.c_str(), "\"retry\"", 7));
  // 28 zeros and "123" make exactly 31 characters. The leading zeros do not turn it into octal,
  // which would give 83.
  std::string just_fits = "{\"retry\": \"" + std::string(28, '0') + "123\"}";
  EXPECT_EQ(123u, get_key_number(just_fits.c_str(), "\"retry\"", 7));
}

TEST(ReplaceAll, BoundedOutput) {
  char out[64];
  EXPECT_EQ(0, str_replace_all("a-b-c", "-", "--", out, sizeof out));
  EXPECT_STREQ("a--b--c", out);
  EXPECT_EQ(0, str_replace_all("%USER% and %USER%", "%USER%", "", out, sizeof out));
  EXPECT_STREQ(" and ", out);
  // Matches are taken from the left without overlap: the first two letters become "b" and the
  // third is copied.
  EXPECT_EQ(0, str_replace_all("aaa", "aa", "b", out, sizeof out));
  EXPECT_STREQ("ba", out);
  // An empty pattern matches nowhere, so the text is copied unchanged.
  EXPECT_EQ(0, str_replace_all("same", "", "x", out, sizeof out));
  EXPECT_STREQ("same", out);
  EXPECT_EQ(0, str_replace_all("", "x", "y", out, sizeof out));
  EXPECT_STREQ("", out);

  // "a--b--c" needs 8 bytes with its NUL.
  for (size_t size : {1u, 4u, 7u}) {
    Guarded g(size);
    EXPECT_EQ(-1, str_replace_all("a-b-c", "-", "--", g.data(), size)) << size;
    EXPECT_TRUE(g.intact()) << size;
    // On failure the output is an empty string, which takes one byte; the sizes in this loop are
    // all at least 1.
    EXPECT_EQ("", g.text());  // never a silently cut result
  }
  Guarded g(8);
  EXPECT_EQ(0, str_replace_all("a-b-c", "-", "--", g.data(), 8));
  EXPECT_EQ("a--b--c", g.text());
  EXPECT_TRUE(g.intact());
  Guarded none(0);
  // With size 0 not even the NUL may be written, so text() is not called on this buffer.
  EXPECT_EQ(-1, str_replace_all("x", "x", "y", none.data(), 0));
  EXPECT_TRUE(none.intact());
}
