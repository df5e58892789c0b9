/*
 * Tests text helpers for web addresses: percent, quote and HTML entity coding, a bounded query
 * builder, and functions that find, clean and replace addresses in running text. Most tests walk a
 * table of inputs and expected outputs, and several repeat the call with input and output in the
 * same buffer. The later functions build on ideas tested earlier: an address is located, its
 * redirect target decoded, tracking parameters dropped, and the result put back in the text.
 * Results in a Blob from url_canonical and text_replace_url are heap blocks that the caller frees,
 * whereas url_locate_in_text points into its input.
 */
#include "runtime/url.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/pool.h"

namespace {

// Uses the length and not a terminator, because a located address points into the middle of a
// longer text.
std::string blob_text(const Blob& b) { return std::string(reinterpret_cast<const char*>(b.data), b.len); }

// ---- Encoding and decoding ----------------------------------------------------

TEST(Url, EncodeTable) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"a &~\xc3", "a+%26~%C3"},
      {"AZaz09-._~!*()", "AZaz09-._~!*()"},
      {"/?=#%+'\"", "%2F%3F%3D%23%25%2B%27%22"},
      {"\x01\x7f\xff", "%01%7F%FF"},
      {"", ""},
  };
  for (const Case& c : cases) {
    char out[64];
    // The return value is the encoded length without the NUL. A blank becomes '+', so a literal
    // '+' has to become %2B, and hex digits come out in upper case.
    EXPECT_EQ(static_cast<int>(strlen(c.out)), url_encode(c.in.c_str(), out, sizeof out)) << c.out;
    EXPECT_STREQ(c.out, out);
  }
}

TEST(Url, EncodeCutsAtTheOutputSize) {
  char out[16];
  // Writing goes on while the position is below out + size - 4.
  EXPECT_EQ(2, url_encode("abcdef", out, 6));
  EXPECT_STREQ("ab", out);
  // The bound is 6 - 4 = 2. The '&' starts at position 1, below the bound, and its three bytes end
  // at 4, which still leaves room for the NUL.
  EXPECT_EQ(4, url_encode("a&b", out, 6));  // an escape started in time is whole
  EXPECT_STREQ("a%26", out);
  // With size 4 the bound is position 0, so not even one plain character is written; the result is
  // an empty string, not an error.
  EXPECT_EQ(0, url_encode("abc", out, 4));
  EXPECT_STREQ("", out);
  EXPECT_EQ(-1, url_encode(nullptr, out, sizeof out));
  EXPECT_EQ(-1, url_encode("a", nullptr, 5));
  EXPECT_EQ(-1, url_encode("a", out, 0));
}

TEST(Url, DecodeTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"%41", "A"},
      {"a+b", "a b"},
      {"%2f%2F", "//"},
      {"100%", "100"},
      {"ab%4", "ab4"},
      {"%C3%A9", "\xc3\xa9"},
      {"plain", "plain"},
      {"", ""},
      {"%%41", "\xe4"
               "1"},
  };
  // Malformed escapes are not errors: a '%' with fewer than two characters after it is dropped and
  // the rest kept, so "ab%4" gives "ab4". In "%%41" the first '%' takes "%4" as its digits
  // unchecked, and the "1" remains.
  for (const Case& c : cases) {
    char out[32];
    EXPECT_EQ(0, url_decode(c.in, out)) << c.in;
    EXPECT_STREQ(c.out, out) << c.in;
    std::string in_place = c.in;
    // Decoding never lengthens the text, so writing over the input cannot overtake the reading
    // position.
    EXPECT_EQ(0, url_decode(&in_place[0], &in_place[0]));
    EXPECT_STREQ(c.out, in_place.c_str()) << c.in;
  }
  char out[4];
  EXPECT_EQ(-1, url_decode(nullptr, out));
  EXPECT_EQ(-1, url_decode("x", nullptr));
}

TEST(Url, HexNibble) {
  EXPECT_EQ(0, hex_nibble('0'));
  EXPECT_EQ(9, hex_nibble('9'));
  EXPECT_EQ(10, hex_nibble('a'));
  EXPECT_EQ(15, hex_nibble('F'));
  // Letters past F are simply counted on from 10, so callers get 35 for 'Z' and no sign that it is
  // not a hex digit.
  EXPECT_EQ('z' - 'a' + 10, hex_nibble('Z'));  // unchecked
}

TEST(Url, SqlStripUnsafe) {
  struct Case {
    const char* in;
    size_t n;
    const char* out;
  } cases[] = {
      {"plain text 42", 32, "plain text 42"},
      {"a\"b'c;d\\e", 32, "abcde"},            // quotes, ';' and backslashes go
      {"caf\xc3\xa9 \x80\xff!", 32, "caf !"},  // every byte of 0x80 or above goes
      {"';--", 32, "--"},
      {"", 32, ""},
      {"abcdef", 4, "abc"},   // out holds n bytes: n - 1 kept and the NUL
      {"a'b'c'd", 4, "abc"},  // dropped bytes take no room
      {"abc", 1, ""},
  };
  for (const Case& c : cases) {
    char out[32];
    memset(out, 'X', sizeof out);
    EXPECT_EQ(static_cast<int>(strlen(c.out)), sql_strip_unsafe(c.in, out, c.n)) << c.in;
    EXPECT_STREQ(c.out, out) << c.in;
    // Rows with n equal to the whole buffer have no byte after the limit, and out[32] would lie
    // outside the array.
    if (c.n < sizeof out) {
      EXPECT_EQ('X', out[c.n]) << c.in;  // nothing written past the n bytes
    }
  }
  char out[8];
  EXPECT_EQ(-1, sql_strip_unsafe("abc", out, 0));
  EXPECT_EQ(-1, sql_strip_unsafe(nullptr, out, sizeof out));
  EXPECT_EQ(-1, sql_strip_unsafe("abc", nullptr, sizeof out));
}

// Checks for the same quotes, semicolon and backslash that sql_strip_unsafe drops, but changes
// nothing, and null counts as refused.
TEST(Url, SqlCheckSafe) {
  struct Case {
    const char* in;
    int result;
  } cases[] = {
      {"plain text 42", 0}, {"", 0},         {"caf\xc3\xa9", 0},  // bytes above 0x7F are not refused here
      {"a\"b", -1},         {"O'Brien", -1}, {"x; DROP", -1},    {"back\\slash", -1}, {nullptr, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, sql_check_safe(c.in)) << (c.in ? c.in : "NULL");
}

TEST(Url, EscapeQuotes) {
  char out[32];
  EXPECT_EQ(12, escape_quotes("a\"b'c\\d e", out, sizeof out));
  EXPECT_STREQ("a\\\"b\\'c\\\\d e", out);
  // Output bound: writing stops at out + size - 2, which answers -1.
  EXPECT_EQ(-1, escape_quotes("abcdef", out, 5));
  EXPECT_STREQ("abc", out);
  EXPECT_EQ(2, escape_quotes("ab", out, 5));
  // All the input is consumed here, yet the answer is still -1, because the pair leaves the
  // position at 4, past the bound of 3.
  EXPECT_EQ(-1, escape_quotes("ab\"", out, 5));  // the pair starting below the bound is whole
  EXPECT_STREQ("ab\\\"", out);
  EXPECT_EQ(-1, escape_quotes(nullptr, out, sizeof out));
  EXPECT_EQ(-1, escape_quotes("a", out, 0));
}

TEST(Url, UnescapeBackslash) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"(a\"b)", R"(a"b)"},
      {R"(a\'b\/c)", R"(a'b/c)"},
      {R"(a\\b)", R"(a\b)"},
      // An escaped backslash is a backslash: it does not escape what follows.
      {R"(a\\\"b)", R"(a\"b)"},
      {R"(a\\\\)", R"(a\\)"},
      {R"(a\nb)", R"(a\nb)"},
      {R"(end\)", R"(end\)"},
  };
  // Only a backslash before a quote, a slash or another backslash is removed. Before other
  // characters, as in \n, or at the end of the text it stays.
  for (const Case& c : cases) {
    char out[32];
    EXPECT_EQ(static_cast<int>(strlen(c.out)), unescape_backslash(c.in, strlen(c.in), out)) << c.in;
    EXPECT_STREQ(c.out, out) << c.in;
  }
  char out[32];
  EXPECT_EQ(3, unescape_backslash("abcdef", 3, out));
  EXPECT_STREQ("abc", out);
  // Only the first two bytes, a and the backslash, are seen, so the backslash counts as the last
  // character and is kept.
  EXPECT_EQ(2, unescape_backslash("a\\\"", 2, out));  // the pair is cut by n
  EXPECT_STREQ("a\\", out);
  std::string in_place = R"(x\"y\\z)";
  EXPECT_EQ(5, unescape_backslash(&in_place[0], in_place.size(), &in_place[0]));
  EXPECT_STREQ(R"(x"y\z)", in_place.c_str());
  EXPECT_EQ(-1, unescape_backslash(nullptr, 3, out));
}

TEST(Url, HtmlEntityDecode) {
  struct Case {
    const char* in;
    int strip;
    const char* out;
  } cases[] = {
      {"&#65;&#x41;&#X41;", 0, "AAA"},
      {"&AMP; &amp; &Lt;&gt;", 0, "& & <>"},
      {"a&nbsp;b", 0, "a b"},
      {"&quot;&apos;", 0, "\"'"},
      {"&#233;&#x20AC;&#128512;", 0, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"fish & chips &foo;", 0, "fish & chips &foo;"},
      {"&amp", 0, "&amp"},
      {"a<b>bold</b> text", 1, "abold text"},
      {"a<b>bold</b> text", 0, "a<b>bold</b> text"},
      {"keep <unclosed tag", 1, "keep "},
      {"x&#6", 0, "x"},             // a cut numeric entity ends the text
      {"x&#65", 0, "xA"},           // no ';': the walk ends after it
      {"&#0;&#x110000;z", 0, "z"},  // 0 and values past U+10FFFF write nothing
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    char out[64];
    // Entity names match in any case, while unknown names and names without ';' are copied as they
    // are. With strip set, a '<' that is never closed swallows the rest of the text.
    EXPECT_EQ(static_cast<int>(strlen(c.out)), html_entity_decode(c.in, out, c.strip)) << c.in;
    EXPECT_STREQ(c.out, out) << c.in;
    std::string in_place = c.in;
    // Works in place because the decoded form of an entity is no longer than its source: the nine
    // bytes of &#128512; become four.
    html_entity_decode(&in_place[0], &in_place[0], c.strip);
    EXPECT_STREQ(c.out, in_place.c_str()) << c.in;
  }
  char out[4];
  EXPECT_EQ(-1, html_entity_decode(nullptr, out, 0));
}

// ---- Query builder --------------------------------------------------------------

TEST(Url, QueryBuilder) {
  char buf[128];
  QueryBuilder q;
  query_init(&q, buf, sizeof buf);
  EXPECT_STREQ("", buf);
  EXPECT_EQ(0, query_add_string(&q, "op", "upload"));
  // The largest 32-bit and 64-bit unsigned values show that neither passes through a signed or
  // narrower type on its way to text.
  EXPECT_EQ(0, query_add_uint(&q, "mid", 4294967295u));
  EXPECT_EQ(0, query_add_int(&q, "source", -3));
  EXPECT_EQ(0, query_add_ulong(&q, "big", 18446744073709551615ull));
  EXPECT_EQ(0, query_add_string(&q, "filename", "my file&1.jpg"));
  // A blank key or value is refused like a null one, and the refused entries leave no trace in the
  // final string.
  EXPECT_EQ(-1, query_add_string(&q, "empty", " "));
  EXPECT_EQ(-1, query_add_string(&q, " ", "value"));
  EXPECT_EQ(-1, query_add_string(&q, "null", nullptr));
  EXPECT_EQ(-1, query_add_int(&q, nullptr, 1));
  // Each entry is written with a trailing '&', so the finish step removes the last one. It
  // shortens q.len along with the text.
  query_finish(&q);
  EXPECT_STREQ("op=upload&mid=4294967295&source=-3&big=18446744073709551615&filename=my+file%261.jpg", buf);
  EXPECT_EQ(strlen(buf), q.len);
  query_finish(&q);  // only one trailing '&' goes
  EXPECT_EQ(strlen(buf), q.len);
}

// An entry that does not fit is refused whole; later entries that fit go on.
TEST(Url, QueryEntriesThatDoNotFitAreNeverCut) {
  char buf[24];
  QueryBuilder q;
  query_init(&q, buf, sizeof buf);
  ASSERT_EQ(0, query_add_string(&q, "a", "1"));  // "a=1&"
  EXPECT_EQ(-1, query_add_string(&q, "auth", "secret token value"));
  EXPECT_STREQ("a=1&", buf);
  // "number=" plus twenty digits and '&' needs 28 bytes, more than the whole buffer. The key must
  // not stay behind without its value.
  EXPECT_EQ(-1, query_add_ulong(&q, "number", 18446744073709551615ull));
  EXPECT_STREQ("a=1&", buf);
  EXPECT_EQ(4u, q.len);
  // One byte too many, then exactly full: "a=1&" + "b=" + 16 encoded bytes
  // + "&" + NUL is 24 bytes.
  EXPECT_EQ(-1, query_add_string(&q, "b", "a b%cdefghijklm"));
  EXPECT_STREQ("a=1&", buf);
  EXPECT_EQ(0, query_add_string(&q, "b", "a b%cdefghijkl"));
  EXPECT_STREQ("a=1&b=a+b%25cdefghijkl&", buf);
  // 23 characters and the NUL fill the 24 bytes, so the next entry is refused; query_finish then
  // gives one byte back.
  EXPECT_EQ(23u, q.len);
  EXPECT_EQ(-1, query_add_int(&q, "c", 1));
  query_finish(&q);
  EXPECT_STREQ("a=1&b=a+b%25cdefghijkl", buf);
}

// ---- Addresses in text ----------------------------------------------------------

TEST(Url, IsHttpUrl) {
  struct Case {
    const char* in;
    int out;
  } cases[] = {{"http://a", 1}, {"HTTPS://a", 1}, {"hTtP://", 1}, {" http://a", 0}, {"ftp://a", 0},
               {"https:/a", 0}, {"http", 0},      {"", 0},        {nullptr, 0}};
  for (const Case& c : cases) EXPECT_EQ(c.out, is_http_url(c.in)) << (c.in ? c.in : "NULL");
}

TEST(Url, LocateInText) {
  struct Case {
    const char* text;
    size_t n;  // 0: whole text
    long at;
    const char* url;
  } cases[] = {
      {"see http://a.com/x and more", 0, 4, "http://a.com/x"},
      {"see https://a.com/x#frag", 0, 4, "https://a.com/x"},
      {"go HTTPS://A.com", 0, 3, "HTTPS://A.com"},
      {"http://first.com then https://second.com", 0, 22, "https://second.com"},
      {"line https://a.com\nnext line", 0, 5, "https://a.com"},
      {"tab https://a.com\tx", 0, 4, "https://a.com"},
      {"cut https://a.com/long", 13, 4, "https://a"},
      {"cut https://a.com", 10, -1, nullptr},  // the scheme is not within n
      {"no address here", 0, -1, nullptr},
      {"   ", 0, -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The nonzero start values show that a failed search really clears the length.
    Blob out{7, 7, nullptr};
    // A zero in the table stands for the whole text; the function itself is always given a real
    // length here.
    size_t n = c.n ? c.n : strlen(c.text);
    EXPECT_EQ(c.at, url_locate_in_text(c.text, n, &out));
    if (c.url) {
      EXPECT_EQ(c.url, blob_text(out));
      EXPECT_EQ(reinterpret_cast<const uint8_t*>(c.text + c.at), out.data);
    } else {
      EXPECT_EQ(0u, out.len);
      EXPECT_EQ(nullptr, out.data);
    }
    char buf[64];
    EXPECT_EQ(c.url ? 0 : -1, url_find_in_text(c.text, n, buf, sizeof buf));
    if (c.url) {
      EXPECT_STREQ(c.url, buf);
    }
  }
  Blob out;
  EXPECT_EQ(-1, url_locate_in_text(nullptr, 5, &out));
  char small[14];
  EXPECT_EQ(-1, url_find_in_text("x https://ab.com", 16, small, sizeof small));  // 14 bytes and a NUL
  // The 13 characters and the NUL fill the 14-byte buffer exactly; the address above is one
  // character longer and is refused, not cut.
  EXPECT_EQ(0, url_find_in_text("x https://a.com", 15, small, sizeof small));
  EXPECT_STREQ("https://a.com", small);
}

TEST(Url, QueryRemoveParam) {
  struct Case {
    const char* query;
    const char* param;
    int found;
    const char* out;
  } cases[] = {
      {"gclid=1&a=2", "gclid=", 1, "a=2"},
      {"a=2&gclid=1&b=3", "gclid=", 1, "a=2&b=3"},
      {"a=2&gclid=1", "gclid=", 1, "a=2"},
      {"gclid=1", "gclid=", 1, ""},
      {"x?GCLID=1", "gclid=", 1, "x"},
      {"a=1 gclid=2", "gclid=", 1, "a=1 gclid=2"},  // after a blank nothing goes
      {"xgclid=1&gclid=2&c=3", "gclid=", 1, "xgclid=1&c=3"},
      {"xgclid=1", "gclid=", 0, "xgclid=1"},
      {"a=1", "gclid=", 0, "a=1"},
  };
  for (const Case& c : cases) {
    std::string q = c.query;
    // The name must stand at the start or right after '?' or '&', so "xgclid=" does not match. A
    // removed last parameter takes its separator along. A value followed by a blank is reported as
    // found although the text stays unchanged.
    EXPECT_EQ(c.found, query_remove_param(&q[0], c.param)) << c.query;
    EXPECT_STREQ(c.out, q.c_str()) << c.query;
  }
}

TEST(Url, StripTracking) {
  struct Case {
    const char* in;
    int removed;
    const char* out;
  } cases[] = {
      {"https://a.com/p?utm_source=x&id=5", 1, "https://a.com/p?id=5"},
      {"https://a.com/p?id=5&utm_source=x&fbclid=y", 2, "https://a.com/p?id=5"},
      {"https://a.com/p?utm_source=x&utm_source=y&id=1", 1, "https://a.com/p?utm_source=y&id=1"},
      {"https://a.com/p", 0, "https://a.com/p"},
      {"https://a.com/p?gclid=1", 1, "https://a.com/p?"},
      {"gclid=1&msclkid=2&trackid=3&tctx=4&igshid=5&utm_term=6&utm_medium=7&utm_campaign=8&keep=9", 8, "keep=9"},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    // The result counts the tracking names removed, and each goes at most once per call, so a
    // second utm_source survives. Text without '?' is treated as a bare query, as in the last row,
    // where eight names go and "keep=9" remains.
    EXPECT_EQ(c.removed, url_strip_tracking(&s[0])) << c.in;
    EXPECT_STREQ(c.out, s.c_str()) << c.in;
  }
  EXPECT_EQ(0, url_strip_tracking(nullptr));
}

TEST(Url, Canonical) {
  struct Case {
    const char* in;
    int strip;
    const char* out;  // NULL: refused
  } cases[] = {
      {"https://a.com/page?id=1&utm_source=x", 0, "https://a.com/page?id=1"},
      {"https://a.com/page?utm_source=x", 0, "https://a.com/page"},
      {"https://a.com/page?ab", 0, "https://a.com/page"},  // two characters of query are dropped
      {"https://a.com/page?abc", 0, "https://a.com/page?abc"},
      {"https://l.example/r?u=https%3A%2F%2Fb.com%2Fx%3Fk%3D1%26utm_source%3Dz&h=AT0", 0, "https://b.com/x?k=1"},
      {"http://l.example/r?u=http%3a%2f%2fb.com%2F&x=1", 0, "http://b.com/"},
      {"https://a.com/dir///#section", 1, "https://a.com/dir"},
      {"https://a.com/dir/#section", 0, "https://a.com/dir/#section"},
      {"https://a.com/x#a#b", 1, "https://a.com/x#a"},
      {"HTTP://A.COM/", 1, "HTTP://A.COM"},
      {"ftp://a.com/", 0, nullptr},
      {" https://a.com/", 0, nullptr},
      {"", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Blob out{1, 1, nullptr};
    // A length of 0 means up to the NUL. For a redirect, the u parameter is decoded first and the
    // target's own query is cleaned after that, so the encoded utm_source also goes. With strip
    // set, the text from the last '#' goes and then any trailing slashes.
    int r = url_canonical(c.in, 0, c.strip, &out);
    if (c.out) {
      ASSERT_EQ(0, r);
      EXPECT_EQ(c.out, blob_text(out));
      EXPECT_EQ('\0', out.data[out.len]);
    } else {
      EXPECT_EQ(-1, r);
      EXPECT_EQ(nullptr, out.data);
      EXPECT_EQ(0u, out.len);
    }
    // In refused rows data is null, which free accepts, so both outcomes can share this line.
    free(out.data);
  }
  // The length bounds the address: the query beyond it is not looked at.
  const char* text = "https://a.com/p?utm_source=1 https://x.com/?u=https%3A%2F%2Fy.com";
  Blob out;
  // The first 28 bytes end right after "utm_source=1". The redirect parameter of the second
  // address lies beyond them and must not be followed.
  ASSERT_EQ(0, url_canonical(text, 28, 0, &out));
  EXPECT_EQ("https://a.com/p", blob_text(out));
  free(out.data);
  EXPECT_EQ(-1, url_canonical("http:/", 6, 0, &out));
  EXPECT_EQ(-1, url_canonical(nullptr, 0, 0, &out));
}

TEST(Url, TextReplaceUrl) {
  Blob text_out, url_out;
  const char* msg = "look: https://l.example/r?u=https%3A%2F%2Fb.com%2Fa&x=1 and https://c.com";
  // Of the two https addresses the first is replaced and the second is copied as it stands. Both
  // Blobs are separate heap blocks and need their own free.
  ASSERT_EQ(0, text_replace_url(msg, 0, &text_out, &url_out));
  EXPECT_EQ("https://b.com/a", blob_text(url_out));
  EXPECT_EQ("look: https://b.com/a and https://c.com", blob_text(text_out));
  EXPECT_EQ('\0', text_out.data[text_out.len]);
  free(text_out.data);
  free(url_out.data);

  // Fragments stay; the length bounds the text.
  const char* frag = "x https://a.com/p?gclid=1#top tail";
  // 29 bytes end after "#top", so " tail" is left out. The address stops at the '#', which is why
  // the fragment is missing from url_out but still stands in the new text.
  ASSERT_EQ(0, text_replace_url(frag, 29, &text_out, &url_out));
  EXPECT_EQ("https://a.com/p", blob_text(url_out));
  EXPECT_EQ("x https://a.com/p#top", blob_text(text_out));
  free(text_out.data);
  free(url_out.data);

  // The address is the whole text.
  const char* grow = "https://r.io/?u=https%3A%2F%2Fa.b%2F%25%25%25%25%25%25";
  // The target is decoded once: six %25 become six '%' characters and are not decoded again.
  ASSERT_EQ(0, text_replace_url(grow, 0, &text_out, &url_out));
  EXPECT_EQ("https://a.b/%%%%%%", blob_text(url_out));
  EXPECT_EQ("https://a.b/%%%%%%", blob_text(text_out));
  free(text_out.data);
  free(url_out.data);

  for (const char* none : {"no address", "   ", ""}) {
    Blob t{1, 1, nullptr}, u{1, 1, nullptr};
    // Without an address both Blobs come back with null data, so there is nothing to free.
    EXPECT_EQ(-1, text_replace_url(none, 0, &t, &u)) << none;
    EXPECT_EQ(nullptr, t.data);
    EXPECT_EQ(nullptr, u.data);
  }
}

}  // namespace
