// Base64 encoding and decoding (one-shot and chunked) and XOR masking.
#include "runtime/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::string encode(const std::string& in) {
  std::vector<char> out(in.size() * 4 / 3 + 8);
  char* end = base64_encode(in.data(), in.size(), out.data(), out.size());
  EXPECT_NE(nullptr, end);
  return end ? std::string(out.data(), end) : std::string();
}

// Decodes into a buffer of `room` bytes followed by guard bytes that must stay
// untouched. Answers the result; the bytes go to *out.
int decode(const std::string& in, size_t room, int tolerant, std::string* out) {
  std::vector<uint8_t> buf(room + 8, 0xEE);
  int n = base64_decode_buf(in.data(), in.size(), buf.data(), room, tolerant);
  for (size_t i = room; i < buf.size(); i++) EXPECT_EQ(0xEE, buf[i]) << "wrote past the output size";
  if (out) *out = n >= 0 ? std::string((const char*)buf.data(), (size_t)n) : std::string();
  return n;
}

// Feeds the text in pieces cut at the given positions, then flushes. Empty
// pieces are not fed: an empty input is the flush.
int decode_chunked(const std::string& in, const std::vector<size_t>& cuts, std::string* out) {
  Base64Ctx ctx;
  base64_ctx_init(&ctx);
  std::vector<uint8_t> buf(in.size() + 8);
  size_t used = 0, from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(in.size());
  for (size_t to : ends) {
    if (to == from) continue;
    size_t n = buf.size() - used;
    if (!base64_decode_ctx(&ctx, in.data() + from, to - from, buf.data() + used, &n)) return -1;
    used += n;
    from = to;
  }
  size_t n = buf.size() - used;
  if (!base64_decode_ctx(&ctx, nullptr, 0, buf.data() + used, &n)) return -1;
  used += n;
  *out = std::string((const char*)buf.data(), used);
  return (int)used;
}

const struct {
  const char* plain;
  const char* coded;
} kRfc4648[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

}  // namespace

TEST(Base64, Rfc4648Vectors) {
  for (const auto& v : kRfc4648) {
    EXPECT_EQ(v.coded, encode(v.plain));
    for (int tolerant : {0, 1}) {
      std::string out;
      EXPECT_EQ((int)strlen(v.plain), decode(v.coded, 16, tolerant, &out)) << v.coded;
      EXPECT_EQ(v.plain, out);
    }
  }
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; i++) all += (char)i;
  for (size_t n = 0; n <= all.size(); n += 7) {
    std::string in = all.substr(0, n), back;
    ASSERT_EQ((int)n, decode(encode(in), n, 0, &back));
    ASSERT_EQ(in, back);
  }
}

TEST(Base64, EncodeStopsAtTheOutputSize) {
  char out[8];
  memset(out, 'x', sizeof out);
  // Exactly the 4 characters: no NUL, no position.
  EXPECT_EQ(nullptr, base64_encode("foo", 3, out, 4));
  EXPECT_EQ(0, memcmp(out, "Zm9v", 4));
  EXPECT_EQ('x', out[4]);
  // One more byte: the NUL and its position.
  char* end = base64_encode("foo", 3, out, 5);
  EXPECT_EQ(out + 4, end);
  EXPECT_STREQ("Zm9v", out);
  // Cut inside a group, never past the size.
  memset(out, 'x', sizeof out);
  EXPECT_EQ(nullptr, base64_encode("foobar", 6, out, 6));
  EXPECT_EQ(0, memcmp(out, "Zm9vYm", 6));
  EXPECT_EQ('x', out[6]);
  EXPECT_EQ(nullptr, base64_encode("foo", 3, out, 0));
  EXPECT_EQ(out, base64_encode("", 0, out, 1));
  EXPECT_EQ('\0', out[0]);
}

TEST(Base64, InvalidAndLineBreakInputs) {
  struct Case {
    const char* in;
    int strict;    // length, or -1
    int tolerant;  // length, or -1
  } cases[] = {
      {"Zm9v", 3, 3},
      {"Zg==", 1, 1},
      {"Zg=", -1, -1},     // 3 characters ending in padding
      {"Zg", -1, -1},      // 2-character group
      {"Zm9vYg", -1, -1},  // unpadded last group: truncated
      {"Z===", -1, -1},
      {"Zm=v", -1, -1},  // '=' third needs '=' fourth
      {"Zm9v!m9v", -1, -1},
      {"Zm9v\nZm9v", -1, 6},  // LF between groups
      {"Zm9v\r\nZm9v\r\n", -1, 6},
      {"Zm\n9v", -1, 3},   // LF inside a group
      {"Zm\r9v", -1, -1},  // CR inside a group
      {"\n\nZm9v", -1, 3},
      {"Zm9v Zm9v", -1, -1},  // a blank is never skipped
      {"", 0, 0},
      {"\n", -1, 0},
  };
  for (const auto& c : cases) {
    std::string printable = c.in;
    EXPECT_EQ(c.strict, decode(c.in, 16, 0, nullptr)) << "strict: " << printable;
    EXPECT_EQ(c.tolerant, decode(c.in, 16, 1, nullptr)) << "tolerant: " << printable;
  }
}

TEST(Base64, TooLittleRoomIsAFailureAndNothingIsWrittenPastIt) {
  const std::string coded = "Zm9vYmFyYmF6";  // "foobarbaz"
  for (size_t room = 0; room < 9; room++) {
    EXPECT_EQ(-1, decode(coded, room, 0, nullptr)) << room;
    EXPECT_EQ(-1, decode(coded, room, 1, nullptr)) << room;
  }
  std::string out;
  EXPECT_EQ(9, decode(coded, 9, 0, &out));
  EXPECT_EQ("foobarbaz", out);
  // Padding needs no room of its own.
  EXPECT_EQ(1, decode("Zg==", 1, 0, &out));
  EXPECT_EQ(-1, decode("Zm8=", 1, 1, nullptr));

  // The context form fails too; its length is the room it filled.
  Base64Ctx ctx;
  base64_ctx_init(&ctx);
  uint8_t buf[4];
  size_t n = sizeof buf;
  EXPECT_EQ(0, base64_decode_ctx(&ctx, coded.data(), coded.size(), buf, &n));
  EXPECT_EQ(4u, n);
  EXPECT_EQ(0, memcmp(buf, "foob", 4));
}

TEST(Base64, ChunkedDecodeEqualsOneShotAtEverySplit) {
  // A MIME-style text: 76-character lines ending in CR LF, plus a last line
  // that ends in padding.
  std::string plain;
  for (int i = 0; i < 130; i++) plain += (char)(i * 37 + 11);
  std::string flat = encode(plain), wrapped;
  for (size_t i = 0; i < flat.size(); i += 76) wrapped += flat.substr(i, 76) + "\r\n";
  std::string lf_inside = "Zm\n9vYm\nFy\nZg\n==";  // LF inside groups

  for (const std::string& text : {flat, wrapped, lf_inside}) {
    std::string one;
    int whole = decode(text, text.size(), 1, &one);
    ASSERT_GE(whole, 0);
    for (size_t cut = 0; cut <= text.size(); cut++) {
      std::string two;
      ASSERT_EQ(whole, decode_chunked(text, {cut}, &two)) << "cut " << cut;
      ASSERT_EQ(one, two) << "cut " << cut;
    }
    for (size_t a = 0; a < text.size(); a += 5)
      for (size_t b = a; b <= text.size(); b += 3) {
        std::string three;
        ASSERT_EQ(whole, decode_chunked(text, {a, b}, &three)) << a << "," << b;
        ASSERT_EQ(one, three);
      }
  }
  EXPECT_EQ(plain, [&] {
    std::string out;
    decode(wrapped, wrapped.size(), 1, &out);
    return out;
  }());

  // Invalid texts fail chunked as they fail in one piece, at every split.
  for (const std::string bad : {"Zm9vYg", "Zm\r9v", "Zm9v!m9v", "Zg="}) {
    for (size_t cut = 0; cut <= bad.size(); cut++) {
      std::string out;
      EXPECT_EQ(-1, decode_chunked(bad, {cut}, &out)) << bad << " cut " << cut;
    }
  }
}

TEST(Base64, QuadAndNextQuad) {
  uint8_t buf[3];
  uint8_t* pos = buf;
  size_t room = 3;
  EXPECT_EQ(1, base64_decode_quad("Zm9v", 4, &pos, &room));
  EXPECT_EQ(0u, room);
  EXPECT_EQ(0, memcmp(buf, "foo", 3));
  // Validity does not depend on the room.
  pos = buf;
  room = 0;
  EXPECT_EQ(1, base64_decode_quad("Zm9v", 4, &pos, &room));
  EXPECT_EQ(buf, pos);
  pos = buf;
  room = 3;
  EXPECT_EQ(0, base64_decode_quad("Zm9", 3, &pos, &room));
  EXPECT_EQ(1u, room);  // its two bytes stay written

  Base64Ctx ctx;
  base64_ctx_init(&ctx);
  const char* text = "Zm9vZ\nm8=";
  const char* p = text;
  const char* end = text + strlen(text);
  int count = 0;
  const char* g = base64_next_quad(&ctx, &p, end, &count);
  EXPECT_EQ(text, g);  // in place
  EXPECT_EQ(4, count);
  g = base64_next_quad(&ctx, &p, end, &count);
  EXPECT_EQ(ctx.chars, g);  // gathered around the line feed
  EXPECT_EQ(4, count);
  EXPECT_EQ(0, memcmp(g, "Zm8=", 4));
  EXPECT_EQ(end, p);

  EXPECT_EQ(1, base64_char_valid('+'));
  EXPECT_EQ(1, base64_char_valid('/'));
  EXPECT_EQ(0, base64_char_valid('='));
  EXPECT_EQ(0, base64_char_valid(0x80 + 'A'));
  EXPECT_EQ(0, base64_char_valid(-1));
}

TEST(Xor, KeyMaskingIsItsOwnInverse) {
  const uint8_t start[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const uint8_t key[10] = {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5, 0x06, 0x17, 0x28, 0x39};
  uint8_t buf[10];

  memcpy(buf, start, 10);
  EXPECT_EQ(10, xor_with_key(buf, 10, key, 3));
  for (int i = 0; i < 10; i++) EXPECT_EQ(start[i] ^ key[i % 3], buf[i]) << i;
  xor_with_key(buf, 10, key, 3);
  EXPECT_EQ(0, memcmp(buf, start, 10));

  memcpy(buf, start, 10);
  xor_with_key(buf, 10, key, 0);  // key as long as the buffer
  for (int i = 0; i < 10; i++) EXPECT_EQ(start[i] ^ key[i], buf[i]) << i;

  memcpy(buf, start, 10);
  xor_with_key(buf, 10, key, -1);  // the first key byte everywhere
  for (int i = 0; i < 10; i++) EXPECT_EQ(start[i] ^ key[0], buf[i]) << i;
}

TEST(Xor, ChainedDebugPair) {
  uint8_t buf[6] = {1, 2, 4, 8, 16, 32};
  EXPECT_EQ(6, xor_cipher(buf, 6, 2));
  // Each byte from offset 2 on is XORed with the byte two before it as it
  // stands then.
  const uint8_t want[6] = {1, 2, 4 ^ 1, 8 ^ 2, 16 ^ 4 ^ 1, 32 ^ 8 ^ 2};
  EXPECT_EQ(0, memcmp(buf, want, 6));

  // Within twice the offset the other half of the pair undoes it.
  uint8_t short_buf[4] = {9, 7, 5, 3};
  xor_cipher(short_buf, 4, 2);
  xor_cipher_d(short_buf, 4, 2);
  const uint8_t orig[4] = {9, 7, 5, 3};
  EXPECT_EQ(0, memcmp(short_buf, orig, 4));

  EXPECT_EQ(-1, xor_cipher(buf, 6, -1));
}
