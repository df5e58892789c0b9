/*
 * Checks a tolerant JSON parser, the typed reader on top of it and the comparison of two
 * documents. Most parser cases are tables run through one helper that parses a private copy,
 * renders the tree to canonical text and captures the log, so a case expects either a tree or one
 * logged error. Other tests build text in a writable string, read nodes directly and release the
 * tree while that text is still alive. Nesting depth, node storage and truncated input have tests
 * of their own. The comparison and string-walk tests use callbacks that record what they were told
 * and whose return value steers the walk.
 */
#include "runtime/json.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/log.h"
#include "runtime/pool.h"
#include "runtime/thread.h"

namespace {

// A canonical rendering of a tree: {k:v,...} [v,...] "text" (bytes outside
// printable ASCII as \xHH) i<integer> d<number> true false null.
std::string dump(const nx_json* n) {
  // Keys are copied in as they are, while string values have unusual bytes escaped, so an expected
  // tree holds a raw é in a key but \xC3\xA9 in a value. The function recurses once per level and
  // suits shallow trees only.
  std::string s;
  if (n->key) s += std::string(n->key) + ":";
  char tmp[64];
  switch (n->type) {
    case NX_JSON_NULL: return s + "null";
    case NX_JSON_BOOL: return s + (n->integer ? "true" : "false");
    case NX_JSON_INTEGER: snprintf(tmp, sizeof tmp, "i%lld", static_cast<long long>(n->integer)); return s + tmp;
    // Seventeen significant digits are enough to tell any two different doubles apart, while short
    // values still print short: -2.25e2 becomes d-225.
    case NX_JSON_DOUBLE: snprintf(tmp, sizeof tmp, "d%.17g", n->number); return s + tmp;
    case NX_JSON_STRING:
      s += '"';
      // Read through plain char, a byte such as 0xC3 could be negative and print as FFFFFFC3.
      for (const unsigned char* p = reinterpret_cast<const unsigned char*>(n->string); *p; ++p) {
        if (*p >= 0x20 && *p < 0x7f) {
          s += static_cast<char>(*p);
        } else {
          snprintf(tmp, sizeof tmp, "\\x%02X", *p);
          s += tmp;
        }
      }
      return s + '"';
    case NX_JSON_OBJECT:
    case NX_JSON_ARRAY: {
      s += n->type == NX_JSON_OBJECT ? '{' : '[';
      int count = 0;
      for (const nx_json* c = n->first_child; c; c = c->next_sibling) {
        if (count++) s += ',';
        s += dump(c);
      }
      // Every container rendered also has its stored count checked against the children actually
      // linked, so all table cases cover it.
      EXPECT_EQ(count, n->count);
      return s + (n->type == NX_JSON_OBJECT ? '}' : ']');
    }
  }
  // Reached only for a type value outside the cases above; the question mark then makes the
  // comparison fail visibly.
  return s + "?";
}

struct Parsed {
  std::string error;  // the logged message, empty on success
  std::string tree;
};

// Parses an exact-size heap copy (so ASan sees any read past the text).
Parsed parse(const std::string& text, bool utf8) {
  // The capture has to exist before the parse, or the error line would be missed.
  LogCapture log;
  char* copy = static_cast<char*>(malloc(text.size() + 1));
  memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  const nx_json* doc = utf8 ? nx_json_load_utf8(copy) : json_load(copy);
  Parsed r;
  if (doc) {
    r.tree = dump(doc);
    // A successful parse must log nothing, and the failing branch demands exactly one line, so
    // repeated or missing messages fail in every table case.
    EXPECT_TRUE(log.lines().empty()) << log.lines()[0];
  } else {
    EXPECT_EQ(1u, log.lines().size());
    if (!log.lines().empty()) r.error = log.lines()[0];
  }
  // The tree was rendered before this point and the text is freed last, so the order is right even
  // where nodes point into the text. A failed parse passes NULL, which the release accepts.
  nx_json_release(doc);
  free(copy);
  return r;
}

struct Case {
  const char* what;
  std::string in;
  const char* tree;   // expected rendering, or NULL for an error
  const char* error;  // expected message when tree is NULL
};

// A case with a tree must log no error, and a case without one must yield no tree. The message is
// searched for inside the line, so a log prefix does no harm, and the offset's value is left to
// other tests.
void run_cases(const std::vector<Case>& cases, bool utf8) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.in);
    Parsed r = parse(c.in, utf8);
    if (c.tree) {
      EXPECT_EQ(c.tree, r.tree);
      EXPECT_EQ("", r.error);
    } else {
      EXPECT_EQ("", r.tree);
      EXPECT_NE(std::string::npos, r.error.find(std::string("JSON parse error: ") + c.error + " at offset")) << r.error;
    }
  }
}

// Several results follow from the parser reading exactly one value and stopping. At the top,
// "nullify" is null with the rest ignored, but inside an array "truex" reads true and then meets x
// where a value should start, which is an error. Commas count as separators that may be missing,
// repeated or trailing, so "[1 2,,3]" has three elements.
TEST(JsonParser, Documents) {
  run_cases(
      {
          {"object in order", R"({"a":1,"b":"x","c":[true,false,null]})", R"({a:i1,b:"x",c:[true,false,null]})",
           nullptr},
          {"white space everywhere", " \t\r\n{ \"a\" \n: [ 1 , 2 ] } ", "{a:[i1,i2]}", nullptr},
          {"comments, no commas, trailing comma", "{\"a\":1 // one\n /* two */ \"b\":2 /* \"c\":3 */,}", "{a:i1,b:i2}",
           nullptr},
          {"comment before a value and in an array", "[/*x*/1,//y\n2,]", "[i1,i2]", nullptr},
          {"commas are optional and may repeat", "[1 2,,3]", "[i1,i2,i3]", nullptr},
          {"duplicate keys are kept", R"({"k":1,"k":2})", "{k:i1,k:i2}", nullptr},
          {"scalar at the top", "  42", "i42", nullptr},
          {"string at the top", R"("top")", R"("top")", nullptr},
          {"text after the first value is ignored", R"({"a":1} trailing {garbage)", "{a:i1}", nullptr},
          {"letters after a literal start the next value", "[truex]", nullptr, "unexpected chars"},
          {"literal prefix at the top", "nullify", "null", nullptr},
          {"empty containers", R"({"o":{},"a":[]})", "{o:{},a:[]}", nullptr},
          {"nested", R"([[[{"x":[{}]}]]])", "[[[{x:[{}]}]]]", nullptr},
          {"key escapes", R"({"a\"b\u0041":1})", "{a\"b\\u0041:i1}", nullptr},
          {"simple escapes", R"(["\"\\\/\b\f\n\r\t"])", R"([""\/\x08\x0C\x0A\x0D\x09"])", nullptr},
          {"unknown escape keeps its backslash", R"(["a\qb"])", R"(["a\qb"])", nullptr},
          {"escaped backslash before quote", R"(["a\\"])", R"(["a\"])", nullptr},
          {"raw UTF-8 and control bytes pass", "[\"\xc3\xa9\x01\"]", "[\"\\xC3\\xA9\\x01\"]", nullptr},
          // Errors.
          {"empty text", "", nullptr, "unexpected end of text"},
          {"only white space", " \n\t", nullptr, "unexpected end of text"},
          {"array cut after a comma", "[1,", nullptr, "unexpected end of text"},
          {"object cut after a member", R"({"a":1)", nullptr, "unexpected chars"},
          {"object cut after a key", R"({"a":)", nullptr, "unexpected end of text"},
          {"object cut inside a key", R"({"a)", nullptr, "no closing quote for string"},
          {"string without its end", R"(["abc)", nullptr, "no closing quote for string"},
          {"backslash at the end", "[\"abc\\", nullptr, "no closing quote for string"},
          {"key without colon", R"({"a" 1})", nullptr, "unexpected chars"},
          {"unquoted key", "{a:1}", nullptr, "unexpected chars"},
          {"value missing", R"({"a":})", nullptr, "unexpected chars"},
          {"bracket as a member value", R"({"a":]})", nullptr, "unexpected chars"},
          {"stray closing bracket", "]", nullptr, "unexpected chars"},
          {"mismatched closer", "[1}", nullptr, "unexpected chars"},
          {"unknown literal", "[tru]", nullptr, "unexpected chars"},
          {"unknown character", "@", nullptr, "unexpected chars"},
          {"slash alone", "[1 / 2]", nullptr, "unexpected chars"},
          {"block comment without end", "[1 /* never", nullptr, "endless comment"},
          {"line comment without newline", "[1 // never", nullptr, "endless comment"},
          {"comment without end in an object", "{ /* never", nullptr, "endless comment"},
      },
      false);
}

// The prefix selects the base, as in C: 0x10 is 16, 010 is 8 and 017 is 15. Values outside the
// signed 64-bit range, and doubles that overflow such as 1e400, are errors and are not clamped to
// the nearest limit.
TEST(JsonParser, Numbers) {
  run_cases(
      {
          {"hexadecimal and octal", "[0x10,010,0,-0,0X1f]", "[i16,i8,i0,i0,i31]", nullptr},
          {"limits", "[9223372036854775807,-9223372036854775808]", "[i9223372036854775807,i-9223372036854775808]",
           nullptr},
          {"doubles", "[1.5,-2.25e2,1e5,1E-2,0.0]", "[d1.5,d-225,d100000,d0.01,d0]", nullptr},
          {"leading zero then digits is octal", "[017]", "[i15]", nullptr},
          {"too large", "[9223372036854775808]", nullptr, "invalid number"},
          {"too small", "[-9223372036854775809]", nullptr, "invalid number"},
          {"too large in hex", "[0x10000000000000000]", nullptr, "invalid number"},
          {"double out of range", "[1e400]", nullptr, "invalid number"},
          {"minus alone", "[-]", nullptr, "invalid number"},
          {"minus then letter", "[-x]", nullptr, "invalid number"},
      },
      false);

  // A double keeps the integer part read before it.
  std::string text = R"({"d":1.5,"n":-7.9})";
  // The parser takes a writable, NUL-terminated buffer, so the text sits in a std::string that
  // must outlive the tree.
  const nx_json* doc = json_load(&text[0]);
  ASSERT_NE(nullptr, doc);
  EXPECT_EQ(1, nx_json_member(doc, "d")->integer);
  // The integer part is cut towards zero: -7.9 keeps -7, not -8.
  EXPECT_EQ(-7, nx_json_member(doc, "n")->integer);
  EXPECT_EQ(-7.9, json_get_double(doc, "n", 0));
  nx_json_release(doc);
}

// Doubles are read exactly as strtod reads them, whichever way the parser
// takes: short and long digit runs, fractions, exponents at and past the
// exactly representable powers, the forms "1." and "1.e5".
TEST(JsonParser, DoublesMatchStrtodBitForBit) {
  // The fixed entries sit on the edges of exact arithmetic. 9007199254740993 is 2^53 + 1, the
  // first whole number a double cannot hold, and 1e22 is the largest power of ten that a double
  // holds exactly, so 1e23 needs more careful rounding.
  std::vector<std::string> numbers = {"0.1",
                                      "-0.0",
                                      "1.",
                                      "1.e5",
                                      "0.5e+3",
                                      "9007199254740993.5",
                                      "9007199254740992.0",
                                      "123456789012345678.25",
                                      "1e22",
                                      "1e23",
                                      "1e-22",
                                      "1e-23",
                                      "1.7976931348623157e308",
                                      "0.30000000000000004"};
  // A fixed seed gives the same 20000 numbers on every run, so a failure can be repeated.
  uint32_t seed = 7;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after very few steps, so the lowest eight are
    // dropped. What remains is a 24-bit value, at most 16777215.
    return seed >> 8;
  };
  for (int i = 0; i < 20000; i++) {
    std::string n = (next() & 1) ? "-" : "";
    // The shift by 0 to 29 varies the number of digits, down to a plain 0. Since to_string writes
    // no leading zeros, no integer part is taken for octal.
    n += std::to_string(next() % 1000000000u >> (next() % 30));
    // About three in four numbers get a fraction, cut to a random length so that short and long
    // digit runs both occur.
    if (next() % 4) n += "." + std::to_string(next()).substr(0, 1 + next() % 12);
    // Exponents reach 29 in both directions and so cross the limit of exact powers at 22.
    if (next() % 2) n += std::string(next() % 2 ? "e" : "E") + (next() % 2 ? "-" : "") + std::to_string(next() % 30);
    numbers.push_back(n);
  }
  for (const std::string& n : numbers) {
    std::string text = "[" + n + "]";
    const nx_json* doc = json_load(&text[0]);
    char* end = nullptr;
    // The reference is read from n, not from the text handed to the parser, so nothing the parser
    // does to its buffer can affect it.
    const double want = strtod(n.c_str(), &end);
    if (!doc) {
      // A number that fails to parse is reported and skipped, so one run lists every such number.
      ADD_FAILURE() << n << " did not parse";
      continue;
    }
    const nx_json* v = doc->first_child;
    ASSERT_NE(nullptr, v) << n;
    // Without a point or an exponent the parser yields an integer node, so only its type is
    // checked and there is no double to compare.
    if (n.find_first_of(".eE") == std::string::npos) {  // an integer
      EXPECT_EQ(NX_JSON_INTEGER, v->type) << n;
      nx_json_release(doc);
      continue;
    }
    EXPECT_EQ(NX_JSON_DOUBLE, v->type) << n;
    const double got = v->number;
    // Comparing bytes also catches a lost sign on -0.0, which == would treat as equal to 0.0.
    EXPECT_EQ(0, memcmp(&want, &got, sizeof want)) << n << ": " << got << " against " << want;
    nx_json_release(doc);
  }
}

TEST(JsonParser, StaleErangeDoesNotFailAValidNumber) {
  for (const char* in : {"[5]", "[0x5]", "[5.5]"}) {
    std::string text = in;
    // strtod and strtoll set errno on overflow but do not clear it on success. A parser that tests
    // errno must therefore reset it first, or an old ERANGE would reject a good number. The three
    // inputs cover a decimal integer, a hexadecimal one and a double.
    errno = ERANGE;
    const nx_json* doc = json_load(&text[0]);
    EXPECT_NE(nullptr, doc) << in;
    nx_json_release(doc);
  }
}

TEST(JsonParser, UnicodeEscapes) {
  // Without an encoder \u stays as written.
  run_cases({{"kept", R"(["\u00e9"])", R"(["\u00e9"])", nullptr},
             {"lone surrogate is not looked at", R"(["\ud800"])", R"(["\ud800"])", nullptr}},
            false);
  run_cases(
      {
          {"two-byte", R"(["\u00e9"])", R"(["\xC3\xA9"])", nullptr},
          {"upper-case digits", R"(["\u00E9\u20AC"])", R"(["\xC3\xA9\xE2\x82\xAC"])", nullptr},
          {"ASCII", R"(["\u0041b"])", R"(["Ab"])", nullptr},
          {"surrogate pair", R"(["\ud83d\ude00!"])", R"(["\xF0\x9F\x98\x80!"])", nullptr},
          {"highest pair", R"(["\udbff\udfff"])", R"(["\xF4\x8F\xBF\xBF"])", nullptr},
          {"in a key", R"({"\u00e9":1})", "{\xc3\xa9:i1}", nullptr},
          {"NUL ends the C string", R"(["a\u0000b"])", R"(["a"])", nullptr},
          {"lone high surrogate", R"(["\ud800"])", nullptr, "invalid unicode surrogate"},
          {"high surrogate then text", R"(["\ud800abcdef"])", nullptr, "invalid unicode surrogate"},
          {"high surrogate then non-low", R"(["\ud800\u0041"])", nullptr, "invalid unicode surrogate"},
          {"two high surrogates", R"(["\ud800\ud800"])", nullptr, "invalid unicode surrogate"},
          {"lone low surrogate", R"(["\udc00"])", nullptr, "invalid codepoint"},
          {"bad digit", R"(["\u12G4"])", nullptr, "invalid unicode escape"},
          {"bad digit in the low half", R"(["\ud800\uZZZZ"])", nullptr, "invalid unicode escape"},
          {"cut escape", R"(["\u12)", nullptr, "invalid unicode escape"},
          {"cut at the end of text", "[\"\\u", nullptr, "invalid unicode escape"},
          {"cut after the high half", "[\"\\ud800\\", nullptr, "invalid unicode surrogate"},
      },
      true);
}

// The accepted values include the last two-byte code point and the highest one Unicode allows.
// Refused are both ends of the surrogate range and the first value past 0x10ffff.
TEST(JsonParser, Utf8Encoder) {
  struct Case {
    unsigned int cp;
    const char* bytes;  // NULL: rejected
  } cases[] = {{0x41, "A"},       {0x7ff, "\xdf\xbf"}, {0x20ac, "\xe2\x82\xac"}, {0x10ffff, "\xf4\x8f\xbf\xbf"},
               {0xd800, nullptr}, {0xdfff, nullptr},   {0x110000, nullptr}};
  for (const Case& c : cases) {
    char out[8] = {};
    char* end = out;
    int ok = nx_json_utf8_encoder(c.cp, out, &end);
    if (c.bytes) {
      EXPECT_EQ(1, ok);
      // The encoder reports its length only by moving end, so the result is the range from out to
      // end.
      EXPECT_EQ(std::string(c.bytes), std::string(out, end));
    } else {
      EXPECT_EQ(0, ok);
      // A refused code point must leave end where it was, so a caller would not append a partial
      // sequence.
      EXPECT_EQ(out, end);
    }
  }
}

// A depth of 2 gives "[[]]", so the text is complete and valid and only the depth can make the
// parser refuse it.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The parse of hostile nesting runs on a thread with the library's default
// stack, as parses of remote documents do.
struct DeepResult {
  bool at_limit_parsed;
  int at_limit_depth;
  bool over_limit_refused;
  bool huge_refused;
};

void* parse_deep(void* arg) {
  DeepResult* r = static_cast<DeepResult*>(arg);
  std::string ok = nested(NX_JSON_MAX_DEPTH);
  const nx_json* doc = json_load(&ok[0]);
  r->at_limit_parsed = doc != nullptr;
  r->at_limit_depth = 0;
  // Each array holds at most one child, so following first_child counts the levels without
  // recursion.
  for (const nx_json* n = doc; n; n = n->first_child) ++r->at_limit_depth;
  nx_json_release(doc);
  std::string over = nested(NX_JSON_MAX_DEPTH + 1);
  r->over_limit_refused = json_load(&over[0]) == nullptr;
  // A million opening brackets would exhaust the stack if each one cost a call; the parser has to
  // stop at its limit.
  std::string huge(1000000, '[');
  r->huge_refused = json_load(&huge[0]) == nullptr;
  return nullptr;
}

TEST(JsonParser, NestingIsBoundedOnASmallStack) {
  // Created before the thread starts so that it holds the messages of the parses made there.
  LogCapture log;
  DeepResult r{};
  thread_t t;
  ASSERT_EQ(0, thread_create(&t, parse_deep, &r, 0));
  // The join must come before r is read, and it also keeps r alive for as long as the thread uses
  // it.
  pthread_join(t, nullptr);
  EXPECT_TRUE(r.at_limit_parsed);
  EXPECT_EQ(NX_JSON_MAX_DEPTH, r.at_limit_depth);
  EXPECT_TRUE(r.over_limit_refused);
  EXPECT_TRUE(r.huge_refused);
  // One line comes from the text one level too deep and one from the huge text; the text at the
  // limit logs nothing. Offsets count from 0, so offset 1000 is the 1001st bracket, the first one
  // past the limit.
  ASSERT_EQ(2u, log.lines().size());
  EXPECT_NE(std::string::npos, log.lines()[0].find("nesting too deep at offset 1000"));

  // Objects count as levels too.
  std::string objects;
  // The loop includes the limit itself and so opens one object more than is allowed.
  for (int i = 0; i <= NX_JSON_MAX_DEPTH; ++i) objects += "{\"k\":";
  EXPECT_EQ(nullptr, json_load(&objects[0]));
}

// A release of a deep (and a wide) tree does not recurse either.
TEST(JsonParser, ReleaseOfBuiltTrees) {
  // Unlike parsed trees, these nodes are made one by one, with the last argument naming the parent
  // a new node is linked to.
  nx_json* top = create_json(NX_JSON_ARRAY, nullptr, nullptr);
  ASSERT_NE(nullptr, top);
  nx_json* n = top;
  // Each new array becomes the parent of the next, which builds a chain of 200000 levels below the
  // top, far deeper than the parser would accept.
  for (int i = 0; i < 200000; ++i) n = create_json(NX_JSON_ARRAY, nullptr, n);
  // These are appended after the first link of the chain, so the top has 1 + 1000 = 1001 children
  // and its last child is an integer.
  for (int i = 0; i < 1000; ++i) create_json(NX_JSON_INTEGER, "k", top);
  EXPECT_EQ(1001, top->count);
  EXPECT_EQ(NX_JSON_INTEGER, top->last_child->type);
  nx_json_release(top);
  nx_json_release(nullptr);
}

// A parsed tree's nodes share chunks its top owns: trees of every size (one
// node, a few chunks, many) read back whole; a member released alone is left
// to its tree; a parse that fails after thousands of nodes, and every tree
// released (on this thread or another, which keeps the spare chunk), leaks
// nothing (LSan).
TEST(JsonParser, TreesFromChunks) {
  for (int n : {0, 1, 15, 16, 17, 3000, 100000}) {
    SCOPED_TRACE(n);
    std::string text = "{\"list\":[";
    // The comma after the last number is tolerated by the parser, which spares the loop a special
    // case.
    for (int i = 0; i < n; ++i) text += std::to_string(i) + ",";
    text += "],\"after\":{\"k\":\"v\"}}";
    const nx_json* doc = json_load(&text[0]);
    ASSERT_NE(nullptr, doc);
    // The marker on the top node tells a release that this node owns the storage of the whole
    // tree.
    EXPECT_EQ(NX_JSON_ARENA_TOP, doc->arena);
    const nx_json* list = nx_json_member(doc, "list");
    ASSERT_NE(nullptr, list);
    ASSERT_EQ(n, list->count);
    int64_t sum = 0, i = 0;
    for (const nx_json* c = list->first_child; c; c = c->next_sibling, ++i) {
      EXPECT_EQ(i, c->integer);
      sum += c->integer;
    }
    // The sum of 0 to n - 1 shows a lost or repeated element. The multiplication must be done in
    // 64 bits, as 100000 * 99999 does not fit in 32.
    EXPECT_EQ(int64_t(n) * (n - 1) / 2, sum);
    EXPECT_STREQ("v", json_get_string(nx_json_member(doc, "after"), "k", nullptr));
    nx_json_release(list);  // a member alone: nothing
    // Reading the list after the attempted release shows that the tree still holds it intact.
    EXPECT_EQ(n, list->count);
    if (n == 3000) {
      // The immediate join keeps the text alive until the other thread has finished with the tree.
      std::thread([doc] { nx_json_release(doc); }).join();
    } else {
      nx_json_release(doc);
    }
  }
  // Each round adds an array with two integers, so about 15000 nodes exist when the final "[1,}"
  // makes the parse fail. The caller gets NULL and has nothing to release, so the parser must free
  // them itself.
  std::string broken = "[";
  for (int i = 0; i < 5000; ++i) broken += "[1,2],";
  broken += "[1,}";
  EXPECT_EQ(nullptr, json_load(&broken[0]));
  // An array and not a pointer to a literal, because the parser needs writable text.
  char scalar[] = "42";
  const nx_json* top = json_load(scalar);
  ASSERT_NE(nullptr, top);
  EXPECT_EQ(42, top->integer);
  EXPECT_EQ(nullptr, top->next_sibling);
  nx_json_release(top);
}

// Every prefix of a document either parses or fails cleanly: reads never
// pass the NUL (the copies are exact heap blocks under ASan).
TEST(JsonParser, EveryTruncationIsSafe) {
  const std::string doc = "{\"a\":[1,-2.5e3,0x1F,true,false,null,\"s\\u00e9\\ud83d\\ude00\\n\"],"
                          "/*c*/\"b\":{\"c\":{}},//x\n\"d\":\"\\\"\\\\\"}";
  // The complete document has to parse first; otherwise the failures below would prove nothing
  // about the cuts.
  ASSERT_NE("", parse(doc, true).tree);
  for (size_t n = 0; n < doc.size(); ++n) {
    Parsed r = parse(doc.substr(0, n), true);
    Parsed plain = parse(doc.substr(0, n), false);
    EXPECT_TRUE(r.tree.empty()) << n;  // the top object never closes
    EXPECT_FALSE(r.error.empty()) << n;
    EXPECT_TRUE(plain.tree.empty()) << n;
  }
}

TEST(JsonParser, ErrorLineNamesTheOffsetNotTheText) {
  Parsed r = parse(R"({"password":"hunter2" x})", false);
  // Counting from 0, the key spans 1 to 10, the colon is 11, the value spans 12 to 20 and the
  // space is 21, so the stray x is at 22. The message gives only this position, which keeps
  // document contents such as passwords out of the log.
  EXPECT_NE(std::string::npos, r.error.find("JSON parse error: unexpected chars at offset 22")) << r.error;
  EXPECT_EQ(std::string::npos, r.error.find("hunter2"));
  EXPECT_EQ(nullptr, json_load(nullptr));
}

// ---- Reader -------------------------------------------------------------------------

TEST(JsonReader, TypedGettersAndLookups) {
  std::string text =
      R"({"b":true,"f":false,"one":1,"i":-12,"two":2.0,"d":2.5,"s":"str","n":null,"o":{"x":1},"a":[10,20,30]})";
  const nx_json* doc = json_load(&text[0]);
  ASSERT_NE(nullptr, doc);
  // Each row lists what all four getters return for one key. The getters do not convert: the
  // integer 1 asked for as a double gives the default, and so does 2.0 asked for as an integer,
  // although a double node carries an integer part too.
  struct Case {
    const char* key;
    int as_bool;
    int64_t as_int;
    double as_double;
    const char* as_string;
  } cases[] = {
      // default values used: bool 7, int 99, double 9.5, string "def"
      {"b", 1, 99, 9.5, "def"},   {"f", 0, 99, 9.5, "def"},       {"one", 7, 1, 9.5, "def"}, {"i", 7, -12, 9.5, "def"},
      {"two", 7, 99, 2.0, "def"}, {"d", 7, 99, 2.5, "def"},       {"s", 7, 99, 9.5, "str"},  {"n", 7, 99, 9.5, "def"},
      {"o", 7, 99, 9.5, "def"},   {"missing", 7, 99, 9.5, "def"}, {"", 7, 99, 9.5, "def"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // The default 7 is neither 0 nor 1, so a returned default cannot be mistaken for a real
    // boolean.
    EXPECT_EQ(c.as_bool, json_get_bool(doc, c.key, 7));
    EXPECT_EQ(c.as_int, json_get_int(doc, c.key, 99));
    EXPECT_EQ(c.as_double, json_get_double(doc, c.key, 9.5));
    EXPECT_STREQ(c.as_string, json_get_string(doc, c.key, "def"));
  }
  EXPECT_EQ(7, json_get_bool(nullptr, "b", 7));
  EXPECT_EQ(nullptr, nx_json_member(doc, nullptr));
  EXPECT_EQ(nullptr, nx_json_member(nullptr, "b"));

  const nx_json* a = json_member_typed(doc, "a", NX_JSON_ARRAY);
  ASSERT_NE(nullptr, a);
  // A member that exists but has another type is reported just like a missing one.
  EXPECT_EQ(nullptr, json_member_typed(doc, "a", NX_JSON_OBJECT));
  EXPECT_EQ(3, a->count);
  EXPECT_EQ(10, nx_json_child_at(a, 0)->integer);
  EXPECT_EQ(30, nx_json_child_at(a, 2)->integer);
  EXPECT_EQ(nullptr, nx_json_child_at(a, 3));
  // A negative index gives NULL and does not count from the end.
  EXPECT_EQ(nullptr, nx_json_child_at(a, -1));
  EXPECT_EQ(nullptr, nx_json_child_at(nullptr, 0));
  EXPECT_EQ(nullptr, nx_json_member(a, "x"));  // elements have no keys
  EXPECT_EQ(1, json_get_int(nx_json_member(doc, "o"), "x", 0));
  EXPECT_EQ(nullptr, doc->key);
  json_release(doc);
}

// The plain form of the comparison: no key prefix, no exact match and no callback, so the first
// difference found answers 1.
int cmp(const std::string& a, const std::string& b) {
  return json_compare(a.data(), a.size(), b.data(), b.size(), nullptr, 0, nullptr, nullptr);
}

TEST(JsonReader, CompareTable) {
  // The comparison looks at the members of the top object only, so a change inside a nested object
  // or array does not count. Order and white space do not matter, doubles may differ by up to
  // 1e-5, and a null member that only B has is ignored. Two texts that both fail to parse count as
  // unchanged; if just one fails, they differ.
  struct Case {
    const char* what;
    const char* a;
    const char* b;
    int changed;
  } cases[] = {
      {"same bytes", R"({"a":1})", R"({"a":1})", 0},
      {"white space only", R"({"a":1,"b":"x"})", "{ \"a\" : 1 ,\n \"b\":\"x\" }", 0},
      {"member order", R"({"a":1,"b":2})", R"({"b":2,"a":1})", 0},
      {"integer changed", R"({"a":1})", R"({"a":2})", 1},
      {"bool changed", R"({"a":true})", R"({"a":false})", 1},
      {"string changed", R"({"a":"x"})", R"({"a":"y"})", 1},
      {"type changed", R"({"a":1})", R"({"a":"1"})", 1},
      {"integer became double", R"({"a":1})", R"({"a":1.0})", 1},
      {"double within 1e-5", R"({"a":1.000001})", R"({"a":1.000002})", 0},
      {"double beyond 1e-5", R"({"a":1.0})", R"({"a":1.001})", 1},
      {"member removed", R"({"a":1,"b":2})", R"({"a":1})", 1},
      {"extra non-null member", R"({"a":1})", R"({"a":1,"b":0})", 1},
      {"extra null member", R"({"a":1})", R"({"a":1,"b":null})", 0},
      {"nested object changed inside", R"({"o":{"x":1}})", R"({"o":{"x":2}})", 0},
      {"nested array changed inside", R"({"o":[1]})", R"({"o":[1,2]})", 0},
      {"duplicate keys matched pairwise", R"({"k":1,"k":2})", R"({"k":1,"k":2})", 0},
      {"duplicate key with another value", R"({"k":1,"k":2})", R"({"k":1,"k":3})", 1},
      {"duplicate key that B holds once", R"({"k":1,"k":1})", R"({"k":1})", 1},
      {"B holds a key twice", R"({"k":1})", R"({"k":1,"k":1})", 1},
      {"neither parses", "{", "[", 0},
      {"only one parses", R"({"a":1})", "{", 1},
      {"only the other parses", "{", R"({"a":1})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.changed, cmp(c.a, c.b));
  }
  const char* same = R"({"a":1})";
  // 7 is the exact length of the text. Equal input gives 0 here, and a missing text on either side
  // counts as a change.
  EXPECT_EQ(0, json_compare(same, 7, same, 7, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(1, json_compare(same, 7, nullptr, 0, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(1, json_compare(nullptr, 0, same, 7, nullptr, 0, nullptr, nullptr));
  // Lengths bound the texts; the bytes after them are not read.
  EXPECT_EQ(0, json_compare(R"({"a":1}XX)", 7, R"({"a":1} YY)", 8, nullptr, 0, nullptr, nullptr));
}

// The answer field is what the callback returns, so a test can choose between listing every
// difference and stopping at the first.
struct Report {
  std::vector<std::string> keys;
  std::vector<int> prefix_lens;
  int answer = 0;
};

int on_change(void* user, const char* key, int prefix_len) {
  Report* r = static_cast<Report*>(user);
  // The key is copied into a std::string, so the record stays valid after the compared trees are
  // gone.
  r->keys.push_back(key);
  r->prefix_lens.push_back(prefix_len);
  return r->answer;
}

TEST(JsonReader, CompareReportsEachDifferenceToTheCallback) {
  // The member with the empty key exists only in A, yet it is not reported: such keys are left out
  // of the comparison. A member that is missing from B, like "gone", is reported as a difference.
  const std::string a = R"({"same":1,"num":1,"str":"x","gone":true,"typ":1,"":5})";
  const std::string b = R"({"same":1,"num":2,"str":"y","typ":"1","null":null})";
  Report r;
  // Answering 0 lists every differing member of A once; only members that B
  // alone has make the result 1, and here B's only extra member is null.
  EXPECT_EQ(0, json_compare(a.data(), a.size(), b.data(), b.size(), nullptr, 0, on_change, &r));
  EXPECT_EQ((std::vector<std::string>{"num", "str", "gone", "typ"}), r.keys);
  EXPECT_EQ((std::vector<int>{0, 0, 0, 0}), r.prefix_lens);

  const std::string b_extra = R"({"same":1,"num":1,"str":"x","gone":true,"typ":1,"new":3})";
  Report quiet;
  // The result is 1 although the callback is never called, so a caller that relies on the callback
  // must look at the return value as well.
  EXPECT_EQ(1, json_compare(a.data(), a.size(), b_extra.data(), b_extra.size(), nullptr, 0, on_change, &quiet));
  EXPECT_TRUE(quiet.keys.empty());

  // A non-zero answer stops at the first difference.
  Report stop;
  stop.answer = 1;
  EXPECT_EQ(1, json_compare(a.data(), a.size(), b.data(), b.size(), nullptr, 0, on_change, &stop));
  EXPECT_EQ((std::vector<std::string>{"num"}), stop.keys);
}

TEST(JsonReader, CompareWithPrefixLooksOnlyAtThoseMembers) {
  const std::string a = R"({"m_a":1,"m_b":"x","other":1})";
  const std::string b = R"({"m_a":1,"m_b":"y","other":2,"more":3})";
  Report r;
  // "other" differs and "more" is new, but both lie outside the prefix. The callback gets the
  // whole key "m_b" and the prefix length 2, from which it can find the rest of the name.
  EXPECT_EQ(0, json_compare(a.data(), a.size(), b.data(), b.size(), "m_", 0, on_change, &r));
  EXPECT_EQ((std::vector<std::string>{"m_b"}), r.keys);
  EXPECT_EQ((std::vector<int>{2}), r.prefix_lens);
  // Without a callback the first difference answers 1.
  EXPECT_EQ(1, json_compare(a.data(), a.size(), b.data(), b.size(), "m_", 0, nullptr, nullptr));
  // Members of B outside the prefix are not "members that A lacks".
  EXPECT_EQ(0, json_compare(a.data(), a.size(), b.data(), b.size(), "m_a", 1, nullptr, nullptr));
  // Exact: "m_" alone matches no member.
  EXPECT_EQ(0, json_compare(a.data(), a.size(), b.data(), b.size(), "m_", 1, nullptr, nullptr));
  // "m_c" lies inside the prefix and only B has it, so this time the extra member does count.
  const std::string b_new = R"({"m_a":1,"m_b":"x","m_c":1})";
  EXPECT_EQ(1, json_compare(a.data(), a.size(), b_new.data(), b_new.size(), "m_", 0, nullptr, nullptr));
}

TEST(JsonReader, ChangedOnBlobs) {
  std::string x = R"({"a":1})", y = R"({ "a":1 })", z = R"({"a":2})";
  Blob bx{0, uint32_t(x.size()), reinterpret_cast<uint8_t*>(&x[0])};
  Blob by{0, uint32_t(y.size()), reinterpret_cast<uint8_t*>(&y[0])};
  Blob bz{0, uint32_t(z.size()), reinterpret_cast<uint8_t*>(&z[0])};
  Blob empty{0, 0, nullptr};
  EXPECT_EQ(0, json_changed(&bx, &by));
  EXPECT_EQ(1, json_changed(&bx, &bz));
  EXPECT_EQ(0, json_changed(&empty, &empty));
  EXPECT_EQ(1, json_changed(&bx, &empty));
  // A missing blob is treated like an empty one when the other side holds a document.
  EXPECT_EQ(1, json_changed(&bx, nullptr));
  Report r;
  // The value of "a" did change, but the callback answered 0, so the call returns 0 and the change
  // shows only in the report.
  EXPECT_EQ(0, json_changed_report(&bx, &bz, "a", 1, on_change, &r));
  EXPECT_EQ((std::vector<std::string>{"a"}), r.keys);
  EXPECT_EQ(x, R"({"a":1})");  // the inputs are parsed as copies
}

int collect(void* user, const char* key, const char* value) {
  auto* seen = static_cast<std::vector<std::string>*>(user);
  seen->push_back(std::string(key) + "=" + value);
  // Stops only when "stop" arrives as the third string, so the 42 also shows that the earlier
  // members were delivered first and in order.
  return seen->size() == 3 && std::string(key) == "stop" ? 42 : 0;
}

TEST(JsonReader, ForeachString) {
  std::vector<std::string> seen;
  std::string text = R"({"a":"1","n":2,"b":"x y","":"blank key"," ":"s","o":{"c":"d"},"z":"\u00e9"})";
  EXPECT_EQ(0, json_foreach_string(text.data(), text.size(), collect, &seen));
  EXPECT_EQ((std::vector<std::string>{"a=1", "b=x y", "z=\\u00e9"}), seen);

  seen.clear();
  std::string stop = R"({"a":"1","b":"2","stop":"3","after":"4"})";
  // The callback's non-zero value comes back unchanged and the fourth member is not visited.
  EXPECT_EQ(42, json_foreach_string(stop.data(), stop.size(), collect, &seen));
  EXPECT_EQ(3u, seen.size());

  EXPECT_EQ(-1, json_foreach_string(nullptr, 5, collect, &seen));
  EXPECT_EQ(-1, json_foreach_string(text.data(), 0, collect, &seen));
  // NULL text, zero length and text that does not parse all give -1, so a callback that returns -1
  // itself could not be told apart from these.
  EXPECT_EQ(-1, json_foreach_string("{\"a\":", 5, collect, &seen));

  // At most 1000 children are visited.
  std::string big = "{";
  for (int i = 0; i < 1500; ++i) big += "\"k" + std::to_string(i) + "\":\"v\",";
  big += "}";
  seen.clear();
  // Reaching the limit is not an error: the call still returns 0, and members from k1000 on are
  // passed over without notice.
  EXPECT_EQ(0, json_foreach_string(big.data(), big.size(), collect, &seen));
  EXPECT_EQ(1000u, seen.size());
  EXPECT_EQ("k999=v", seen.back());
}

}  // namespace
