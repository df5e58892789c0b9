/*
 * Drives the JSON encoder through its C calls and compares the exact text, return codes, depth
 * counters and log messages that come out. A document is opened, filled and closed, then ended
 * with json_encode_done, which hands out the text and its length. A finished value leaves a
 * trailing comma in the buffer; the closers and json_encode_done look for it, and that is how a
 * key without a value is noticed. Refused calls are checked by comparing the text before and
 * after. Owned supplies an encoder whose buffer can grow, while two tests lend a local array
 * instead.
 */
#include "runtime/json_writer.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "runtime/json.h"
#include "runtime/log.h"
#include "runtime/pool.h"

namespace {

// Copies by len rather than up to a NUL, so it also works on an unfinished document, trailing
// comma included.
std::string text_of(const JsonEncoder& e) { return std::string(e.buf, static_cast<size_t>(e.len)); }

// An owned encoder freed at scope end.
struct Owned {
  JsonEncoder e;
  // EXPECT and not ASSERT, because a fatal assertion returns from the function and a constructor
  // cannot do that. Size 0 is accepted as a request.
  explicit Owned(int32_t size = 0) { EXPECT_EQ(0, json_encode_init_alloc(&e, size)); }
  ~Owned() { json_encode_free(&e); }
};

// Ends the document and copies its text. A refused end comes back as "<NULL>", so the caller's
// comparison fails with a readable message instead of building a string from a null pointer. The
// strlen check proves that the reported length leaves out the NUL.
std::string finish(JsonEncoder* e) {
  uint32_t n = 0;
  const char* t = json_encode_done(e, &n);
  if (!t) return "<NULL>";
  EXPECT_EQ(strlen(t), n);
  return std::string(t, n);
}

// ---- Whole documents ----------------------------------------------------------

struct DocCase {
  const char* what;
  // Gets a fresh encoder and must close whatever it opens, since the loop below expects both
  // depths to be 0 afterwards. It must not call json_encode_done, which finish does.
  std::function<void(JsonEncoder*)> write;
  const char* expected;
};

TEST(JsonWriter, DocumentsAreExactCompactText) {
  const std::vector<DocCase> cases = {
      {"two members in order",
       [](JsonEncoder* e) {
         json_encode_obj_start(e, nullptr);
         json_encode_int(e, "a", 1);
         json_encode_string(e, "b", "text");
         json_encode_obj_end(e);
       },
       R"({"a":1,"b":"text"})"},
      {"empty object",
       [](JsonEncoder* e) {
         // An empty or blank key counts as no key, just as nullptr does: nothing is written before
         // the brace here or the bracket in the next case.
         json_encode_obj_start(e, "");
         json_encode_obj_end(e);
       },
       "{}"},
      {"empty array",
       [](JsonEncoder* e) {
         json_encode_array_start(e, " ");
         json_encode_array_end(e);
       },
       "[]"},
      {"nesting, bare array elements, raw, bool",
       [](JsonEncoder* e) {
         json_encode_obj_start(e, nullptr);
         json_encode_obj_start(e, "o");
         // A nonzero value such as 7 becomes true; the number itself is not written.
         json_encode_bool(e, "t", 7);
         json_encode_bool(e, "f", 0);
         json_encode_obj_end(e);
         json_encode_array_start(e, "arr");
         json_encode_int(e, nullptr, -5);
         json_encode_string(e, nullptr, "s");
         json_encode_raw(e, nullptr, "null");
         json_encode_obj_start(e, nullptr);
         json_encode_obj_end(e);
         json_encode_array_end(e);
         json_encode_obj_end(e);
       },
       R"({"o":{"t":true,"f":false},"arr":[-5,"s",null,{}]})"},
      {"number formats",
       [](JsonEncoder* e) {
         json_encode_obj_start(e, nullptr);
         // The count means different things in the two calls. For a float it is decimals, so 1.5
         // with 2 gives 1.50; for a double it is significant digits, so 3.14159 with 3 gives 3.14.
         json_encode_float(e, "f", 2, 1.5f);
         json_encode_double(e, "g", 3, 3.14159);
         json_encode_double(e, "big", 17, 1e300);
         json_encode_int(e, "min", std::numeric_limits<int64_t>::min());
         json_encode_int(e, "max", std::numeric_limits<int64_t>::max());
         // A zero drops the whole member, key included, which is why "zero" is absent from the
         // expected text.
         json_encode_int_nonzero(e, "zero", 0);
         json_encode_int_nonzero(e, "seven", 7);
         json_encode_obj_end(e);
       },
       R"({"f":1.50,"g":3.14,"big":1.0000000000000001e+300,"min":-9223372036854775808,)"
       R"("max":9223372036854775807,"seven":7})"},
      {"no NaN or infinity in JSON",
       [](JsonEncoder* e) {
         json_encode_array_start(e, nullptr);
         json_encode_double(e, nullptr, 6, std::nan(""));
         json_encode_float(e, nullptr, 2, std::numeric_limits<float>::infinity());
         json_encode_double(e, nullptr, 6, -std::numeric_limits<double>::infinity());
         json_encode_array_end(e);
       },
       "[null,null,null]"},
      {"counted string, Blob and dropped key",
       [](JsonEncoder* e) {
         // There is no NUL after the data, and the X lies beyond the Blob's count of 4, so reading
         // one byte too many would show in the output.
         static uint8_t bytes[] = {'b', 'l', 'o', 'b', 'X'};
         Blob blob{0, 4, bytes};
         json_encode_obj_start(e, nullptr);
         json_encode_string_n(e, "n", "abcdef", 3);
         json_encode_blob(e, "b", &blob);
         // Dropping the key must bring back the comma after "blob", or json_encode_obj_end would
         // refuse to close.
         json_encode_key(e, "gone");
         json_encode_drop_key(e);
         json_encode_obj_end(e);
       },
       R"({"n":"abc","b":"blob"})"},
      {"escaped key and value",
       [](JsonEncoder* e) {
         json_encode_obj_start(e, nullptr);
         json_encode_string(e, "k\"1", "a/b\\c\n");
         json_encode_obj_end(e);
       },
       R"({"k\"1":"a\/b\\c\n"})"},
  };
  for (const DocCase& c : cases) {
    SCOPED_TRACE(c.what);
    Owned o;
    c.write(&o.e);
    EXPECT_EQ(c.expected, finish(&o.e));
    EXPECT_EQ(0, o.e.object_depth);
    EXPECT_EQ(0, o.e.array_depth);
  }
}

// Counts the bytes of {"a":1,"b":"text"}: 7 up to and including the comma, 10 for the second
// member and 1 for the closing brace. The NUL is not part of the 18.
TEST(JsonWriter, TheFirstExampleIsEighteenBytes) {
  Owned o;
  json_encode_obj_start(&o.e, nullptr);
  json_encode_int(&o.e, "a", 1);
  json_encode_string(&o.e, "b", "text");
  json_encode_obj_end(&o.e);
  uint32_t n = 0;
  ASSERT_NE(nullptr, json_encode_done(&o.e, &n));
  EXPECT_EQ(18u, n);
}

// ---- Escaping -------------------------------------------------------------------

TEST(JsonWriter, EscapeTable) {
  struct Case {
    // A std::string, so that its size can be passed as the count. The empty case therefore passes
    // 0, which means reading up to the NUL, and that gives 0 bytes as well.
    std::string in;
    const char* out;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {std::string("\b\t\x01", 3), "\\b\\t\\u0001"},
      {"/", "\\/"},
      {"\"\\", "\\\"\\\\"},
      {"\n\r\f", "\\n\\r\\f"},
      {"\x1f\x7f", "\\u001f\x7f"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},  // UTF-8 is copied
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    char out[64];
    int n = json_escape(c.in.c_str(), static_cast<int32_t>(c.in.size()), out, sizeof out);
    EXPECT_EQ(static_cast<int>(strlen(c.out)), n);
    EXPECT_STREQ(c.out, out);
  }
}

TEST(JsonWriter, EscapeStopsAtCountNulAndSize) {
  char out[16];
  EXPECT_EQ(3, json_escape("abcdef", 3, out, sizeof out));
  EXPECT_STREQ("abc", out);
  // A NUL ends the input even when the count reaches further: 2 bytes are taken of the 5 allowed.
  EXPECT_EQ(2, json_escape("ab\0cd", 5, out, sizeof out));
  EXPECT_STREQ("ab", out);
  EXPECT_EQ(5, json_escape("abcde", 0, out, sizeof out));  // n < 1: up to the NUL

  // At most size - 3 bytes of escaped text.
  EXPECT_EQ(3, json_escape("abc", 3, out, 6));
  // Size 6 leaves room for 3 bytes, so the d is refused. The output still holds the part that
  // fitted, with its NUL, so only the return value tells a cut text from a whole one.
  EXPECT_EQ(-1, json_escape("abcd", 4, out, 6));
  EXPECT_STREQ("abc", out);
  // An escape that would pass the bound is not written in part.
  EXPECT_EQ(-1, json_escape("ab\x01", 3, out, 10));
  EXPECT_STREQ("ab", out);
  EXPECT_EQ(-1, json_escape("a\"", 2, out, 5));
  EXPECT_STREQ("a", out);
  // A size below 3 leaves no room at all, so even an empty input fails.
  EXPECT_EQ(-1, json_escape("", 0, out, 2));
  EXPECT_EQ(-1, json_escape(nullptr, 0, out, sizeof out));
  EXPECT_STREQ("", out);
}

// ---- Refusals leave the text as it was ------------------------------------------

TEST(JsonWriter, BlankValuesWriteNothing) {
  Owned o;
  json_encode_obj_start(&o.e, nullptr);
  // Holds only the opening brace, so a key left behind by a refused value would show as a
  // difference.
  std::string before = text_of(o.e);
  EXPECT_EQ(-1, json_encode_string(&o.e, "k", ""));
  EXPECT_EQ(-1, json_encode_string(&o.e, "k", " \t\n"));
  EXPECT_EQ(-1, json_encode_string(&o.e, "k", nullptr));
  // A count of 0 is refused here, unlike in json_escape, where it means reading up to the NUL.
  EXPECT_EQ(-1, json_encode_string_n(&o.e, "k", "abc", 0));
  EXPECT_EQ(-1, json_encode_string_n(&o.e, "k", "  x", 2));  // blank within its two bytes
  EXPECT_EQ(-1, json_encode_raw(&o.e, "k", " "));
  EXPECT_EQ(-1, json_encode_blob(&o.e, "k", nullptr));
  EXPECT_EQ(before, text_of(o.e));
  // Leaving out a zero is a success and returns 0, while the blank values above return -1. The
  // text is unchanged in both cases.
  EXPECT_EQ(0, json_encode_int_nonzero(&o.e, "k", 0));
  EXPECT_EQ(before, text_of(o.e));
}

// A text that does not fit a caller's buffer is refused (-1) and the document
// stays as it was before its key: no empty string, no dangling key.
TEST(JsonWriter, TextThatDoesNotFitIsRefusedWithItsKey) {
  LogCapture log;
  // The size matters: 400 bytes must hold the 360 reserved for the control bytes but not the 600
  // they escape to, so that the failure comes in the middle of writing.
  char buf[400];
  JsonEncoder e;
  ASSERT_EQ(0, json_encode_init(&e, sizeof buf, buf));
  json_encode_obj_start(&e, nullptr);
  json_encode_int(&e, "a", 1);
  const std::string before = text_of(e);

  // 100 control bytes pass the reservation (2 * (100 + 80) bytes) but escape
  // to 600 bytes: the escape itself runs out of room.
  std::string controls(100, '\x01');
  EXPECT_EQ(-1, json_encode_string(&e, "ctl", controls.c_str()));
  EXPECT_EQ(before, text_of(e));
  // A text past the reservation fails before anything is written.
  std::string long_text(300, 'x');
  // By the same rule 300 bytes ask for 2 * (300 + 80) = 760, more than the whole buffer.
  EXPECT_EQ(-1, json_encode_string(&e, "long", long_text.c_str()));
  EXPECT_EQ(before, text_of(e));
  EXPECT_TRUE(log.contains("json size exceeded"));
  // A key that does not fit takes its value with it.
  EXPECT_EQ(-1, json_encode_int(&e, long_text.c_str(), 5));
  EXPECT_EQ(before, text_of(e));

  // A refusal does not spoil the encoder: the comma after "a":1 is still in place, so the next
  // member can follow it.
  EXPECT_EQ(0, json_encode_string(&e, "b", "fits"));
  EXPECT_EQ(0, json_encode_obj_end(&e));
  EXPECT_EQ(R"({"a":1,"b":"fits"})", finish(&e));
}

TEST(JsonWriter, OwnedBufferClampsGrowsAndStopsAtTheCap) {
  {
    Owned small(100);
    EXPECT_EQ(4096, small.e.size);
    EXPECT_EQ(1, small.e.owned);
  }
  {
    // Growth by doubling; control bytes (six characters each) get the room
    // of their worst case.
    Owned o(100);
    std::string text(3000, 'x');
    std::string controls(3000, '\x02');
    json_encode_array_start(&o.e, nullptr);
    EXPECT_EQ(0, json_encode_string(&o.e, nullptr, text.c_str()));
    EXPECT_EQ(0, json_encode_string(&o.e, nullptr, controls.c_str()));
    json_encode_array_end(&o.e);
    std::string expected = "[\"" + text + "\",\"";
    for (int i = 0; i < 3000; ++i) expected += "\\u0002";
    expected += "\"]";
    EXPECT_EQ(expected, finish(&o.e));
    // The finished text has 21007 bytes: 3002 and 18002 for the quoted strings, plus two brackets
    // and a comma. Doubling from 4096 passes 8192 and 16384, both too small, and stops at 32768.
    EXPECT_EQ(32768, o.e.size);
  }
  {
    LogCapture log;
    Owned big(5 * 1024 * 1024);
    // A request above the cap is cut down to it without an error.
    EXPECT_EQ(1048576, big.e.size);
    json_encode_array_start(&big.e, nullptr);
    std::string chunk(400000, 'y');
    EXPECT_EQ(0, json_encode_string(&big.e, nullptr, chunk.c_str()));
    const int32_t len = big.e.len;
    // Another 400000 bytes would need 800000 + 160 of room: past the cap.
    EXPECT_EQ(-1, json_encode_string(&big.e, nullptr, chunk.c_str()));
    // The first string leaves 400004 bytes in the buffer, and 800160 more would make 1200164,
    // above 1048576. The reservation decides, even though the unescaped text itself would have
    // fitted.
    EXPECT_EQ(len, big.e.len);
    EXPECT_EQ(1048576, big.e.size);
    EXPECT_TRUE(log.contains("json size exceeded: len"));
  }
}

// ---- Misuse is logged, never written ----------------------------------------------

TEST(JsonWriter, ClosersCheckDepthAndComma) {
  LogCapture log;
  Owned o;
  EXPECT_EQ(-1, json_encode_obj_end(&o.e));
  EXPECT_TRUE(log.contains("*** BUG *** json_encode: extra call to obj_end"));
  EXPECT_EQ(-1, json_encode_array_end(&o.e));
  EXPECT_TRUE(log.contains("*** BUG *** json_encode: extra call to array_end"));

  json_encode_obj_start(&o.e, nullptr);
  json_encode_key(&o.e, "k");  // a key without its value
  EXPECT_EQ(-1, json_encode_obj_end(&o.e));
  EXPECT_TRUE(log.contains(R"(json_encode: no comma found at obj end ({"k":))"));
  // A refused closer does not lower the depth, so the object still counts as open.
  EXPECT_EQ(1, o.e.object_depth);

  json_encode_array_start(&o.e, nullptr);
  json_encode_key(&o.e, "j");
  EXPECT_EQ(-1, json_encode_array_end(&o.e));
  EXPECT_TRUE(log.contains("json_encode: no comma found at array end"));
}

TEST(JsonWriter, DoneOnceRefusesLaterAppends) {
  LogCapture log;
  Owned o;
  // A failed end is not final: the encoder stays open and the calls below go on using it.
  EXPECT_EQ(nullptr, json_encode_done(&o.e, nullptr));  // empty text
  EXPECT_TRUE(log.contains("*** BUG *** json_encode: no command found at obj end"));
  json_encode_obj_start(&o.e, nullptr);
  EXPECT_EQ(nullptr, json_encode_result(&o.e, nullptr));
  EXPECT_EQ(nullptr, json_encode_done(&o.e, nullptr));  // "{" does not end in ','
  EXPECT_EQ(nullptr, json_encode_result(&o.e, nullptr));

  json_encode_obj_end(&o.e);
  uint32_t n1 = 0, n2 = 0, n3 = 0;
  const char* t1 = json_encode_done(&o.e, &n1);
  const char* t2 = json_encode_done(&o.e, &n2);
  ASSERT_NE(nullptr, t1);
  // A second end changes nothing and returns the same pointer and length, so the comma is not cut
  // off twice.
  EXPECT_EQ(t1, t2);
  EXPECT_EQ(2u, n2);
  EXPECT_STREQ("{}", t1);
  EXPECT_EQ(t1, json_encode_result(&o.e, &n3));
  EXPECT_EQ(2u, n3);
  EXPECT_EQ(-1, json_encode_int(&o.e, "late", 1));
  EXPECT_EQ(-1, json_encode_obj_end(&o.e));
  EXPECT_STREQ("{}", t1);
}

TEST(JsonWriter, Delete) {
  char buf[32];
  JsonEncoder e;
  json_encode_init(&e, sizeof buf, buf);
  // Fills the buffer directly and sets len by hand, without a NUL. The string checks below thus
  // also prove that json_encode_delete ends the text itself.
  memcpy(buf, "abcdef", 6);
  e.len = 6;
  // Takes an offset and a count: removing 3 bytes from offset 1 cuts bcd and moves ef down behind
  // the a.
  EXPECT_EQ(0, json_encode_delete(&e, 1, 3));
  EXPECT_STREQ("aef", buf);
  EXPECT_EQ(3, json_encode_length(&e));
  EXPECT_EQ(-1, json_encode_delete(&e, 1, 0));
  EXPECT_EQ(-1, json_encode_delete(&e, 1, 3));  // past the end
  EXPECT_EQ(-1, json_encode_delete(&e, -1, 1));
  EXPECT_EQ(0, json_encode_delete(&e, 0, 3));
  EXPECT_STREQ("", buf);
}

TEST(JsonWriter, FreeForgetsTheBuffer) {
  JsonEncoder e;
  ASSERT_EQ(0, json_encode_init_alloc(&e, 0));
  json_encode_int(&e, nullptr, 1);
  json_encode_free(&e);
  EXPECT_EQ(nullptr, e.buf);
  EXPECT_EQ(0, e.len);
  // Appending after the free must fail; it does not allocate a new buffer.
  EXPECT_EQ(-1, json_encode_int(&e, nullptr, 1));
  json_encode_free(&e);  // twice is harmless
}

// Every byte the writer escapes comes back unchanged through the parser.
TEST(JsonWriter, OutputParsesBackToTheSameValues) {
  // Starts at 1 because a NUL would end the C string. The same 255 bytes serve as a value and as a
  // key, since both are escaped.
  std::string all;
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  Owned o;
  json_encode_obj_start(&o.e, nullptr);
  json_encode_string(&o.e, "all", all.c_str());
  json_encode_string(&o.e, all.c_str(), "as key");
  json_encode_int(&o.e, "i", -42);
  // 17 significant digits are enough to bring a double back exactly, which lets the check below
  // compare 0.1 with plain equality.
  json_encode_double(&o.e, "d", 17, 0.1);
  json_encode_bool(&o.e, "b", 1);
  json_encode_obj_end(&o.e);
  uint32_t n = 0;
  const char* text = json_encode_done(&o.e, &n);
  ASSERT_NE(nullptr, text);
  // The parser gets a writable copy, so the encoder's own text is left alone. It is declared
  // before doc and stays alive until after the release.
  std::string copy(text, n);
  const nx_json* doc = nx_json_load_utf8(&copy[0]);
  ASSERT_NE(nullptr, doc);
  // The fallback given to each getter differs from the expected value, so a missing member fails
  // the check instead of passing by default.
  EXPECT_STREQ(all.c_str(), json_get_string(doc, "all", ""));
  EXPECT_STREQ("as key", json_get_string(doc, all.c_str(), ""));
  EXPECT_EQ(-42, json_get_int(doc, "i", 0));
  EXPECT_EQ(0.1, json_get_double(doc, "d", 0));
  EXPECT_EQ(1, json_get_bool(doc, "b", 0));
  nx_json_release(doc);
}

}  // namespace
