/*
 * Checks a compact type-length-value codec at three levels: single items through tlv_encode and
 * tlv_decode, streams through a TlvCursor, and search, removal and logging over a finished buffer.
 * Much of the expected data is written out as literal bytes or assembled by small helpers, so the
 * encoder and decoder are held to the wire format and not just to each other. Many inputs sit in
 * exact-size heap blocks to expose overreads, and many output buffers are prefilled with 0xee to
 * expose stray writes. In the cursor tests tlv_init comes first, each successful add or get moves
 * pos forward, and the writer's final pos becomes the reader's size.
 */
#include "runtime/tlv.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/log.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes a by value and appends to that copy, so the header and value vectors of an example stay
// intact for later checks.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Since 7 is odd, 256 consecutive bytes are all different, so a value copied from the wrong offset
// or cut short shows up in a comparison. The sequence starts 1, 8, 15.
Bytes pattern(size_t n) {
  Bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + 1);
  return v;
}

// Shifts give little-endian bytes whatever the host's byte order: le32(0x1234) is 34 12 00 00.
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

Bytes le64(uint64_t v) {
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (8 * i));
  return b;
}

// An exact-size heap copy, so that any read past the end trips ASan.
struct HeapCopy {
  uint8_t* p;
  uint32_t n;
  // malloc(0) may return null, so an empty source still gets a one-byte block while n stays 0. The
  // memcpy is skipped then, because an empty vector may hand in a null src.
  HeapCopy(const uint8_t* src, size_t len) : p(static_cast<uint8_t*>(malloc(len ? len : 1))), n(uint32_t(len)) {
    if (len) memcpy(p, src, len);
  }
  ~HeapCopy() { free(p); }
  // The destructor frees p, so a copied object would free the same block twice.
  HeapCopy(const HeapCopy&) = delete;
  HeapCopy& operator=(const HeapCopy&) = delete;
};

// The size test must come first: s.size() - tail.size() is unsigned and would wrap for a line
// shorter than the tail. Log lines are compared by their tail because the text before it is not
// fixed by these tests.
bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// ---- The byte examples ------------------------------------------------------

struct Example {
  const char* what;
  uint32_t type;
  Bytes value;  // as handed to the writer (untrimmed)
  // Nonzero asks the writer to drop trailing zero bytes, keeping at least one: the int 5 is stored
  // as 05 and the int 0 as 00.
  int trim;
  int explicit_len;
  Bytes header;        // expected header and length bytes
  Bytes stored_value;  // expected value bytes on the wire
};

// The low five bits of the first byte hold the type and the top three a length code: 0 to 4 is the
// length itself, 5 means one length byte follows, 6 means two, and 7 selects the long form. There
// a second byte carries the upper type bits and, in its top two bits, the number of length bytes
// minus one. Type 40 with two bytes gives e8 01 02: 40 & 31 is 8, 40 >> 5 is 1, and one length
// byte holds 2.
std::vector<Example> examples() {
  Bytes text = {'h', 'e', 'l', 'l', 'o'};
  Bytes v300 = pattern(300), v70000 = pattern(70000);
  return {
      {"type 2, no value", 2, {}, 0, 0, {0x02}, {}},
      {"type 1, explicit length", 1, {}, 0, 1, {0xa1, 0x00}, {}},
      {"type 3, int 5 trimmed", 3, le32(5), 1, 0, {0x23}, {0x05}},
      {"type 3, int 0 trimmed", 3, le32(0), 1, 0, {0x23}, {0x00}},
      {"type 3, int 0x1234 trimmed", 3, le32(0x1234), 1, 0, {0x43}, {0x34, 0x12}},
      {"type 4, hello", 4, text, 0, 0, {0xa4, 0x05}, text},
      {"type 9, int64 2^32 trimmed", 9, le64(1ull << 32), 1, 0, {0xa9, 0x05}, {0, 0, 0, 0, 1}},
      {"type 7, 300 bytes", 7, v300, 0, 0, {0xc7, 0x2c, 0x01}, v300},
      {"type 40, 01 02", 40, {1, 2}, 0, 0, {0xe8, 0x01, 0x02}, {1, 2}},
      {"type 5, 70000 bytes", 5, v70000, 0, 0, {0xe5, 0x80, 0x70, 0x11, 0x01}, v70000},
      {"type 2047, no value", 2047, {}, 0, 0, {0xff, 0x3f, 0x00}, {}},
  };
}

TEST(TlvExamples, EncodeGivesExactBytes) {
  for (const Example& e : examples()) {
    SCOPED_TRACE(e.what);
    Bytes want = concat(e.header, e.stored_value);
    // The eight spare bytes hold the 0xee guard and also leave room for the untrimmed value. The
    // 2^32 example hands in eight bytes although its finished item takes only seven.
    Bytes out(want.size() + 8, 0xee);
    int n = tlv_encode(out.data(), uint32_t(out.size()), e.type, uint32_t(e.value.size()),
                       e.value.empty() ? nullptr : e.value.data(), e.trim, e.explicit_len);
    ASSERT_EQ(n, int(want.size()));
    EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin()));
    EXPECT_EQ(out[want.size()], 0xee) << "wrote past the item";
  }
}

TEST(TlvExamples, DecodeReadsTypeLengthAndValueInPlace) {
  for (const Example& e : examples()) {
    SCOPED_TRACE(e.what);
    Bytes item = concat(e.header, e.stored_value);
    HeapCopy buf(item.data(), item.size());
    // The outputs start with values no example expects, so a field the decoder fails to set cannot
    // pass by chance.
    uint16_t type = 0xffff;
    uint32_t len = 0xffffffff;
    const uint8_t* value = nullptr;
    ASSERT_EQ(tlv_decode(buf.p, buf.n, &type, &len, &value), int(item.size()));
    EXPECT_EQ(type, e.type);
    EXPECT_EQ(len, e.stored_value.size());
    // For an item without a value this is one past the end of the block. The pointer is compared
    // but not read, as the std::equal below covers zero bytes.
    EXPECT_EQ(value, buf.p + e.header.size()) << "value must point into the buffer";
    EXPECT_TRUE(std::equal(e.stored_value.begin(), e.stored_value.end(), value));
  }
}

// Every prefix that cuts an item short is refused without reading past it:
// each prefix sits alone in an exact-size heap block.
TEST(TlvExamples, EveryCutPrefixIsRefusedWithinItsBytes) {
  for (const Example& e : examples()) {
    SCOPED_TRACE(e.what);
    Bytes item = concat(e.header, e.stored_value);
    std::vector<size_t> cuts;
    // Items up to 1024 bytes are cut at every position. The 70005-byte item is cut only in its
    // first and last 64 bytes and at multiples of 997, since each cut costs a heap copy. One-byte
    // items have no cut at all.
    for (size_t k = 1; k < item.size(); ++k)
      if (item.size() <= 1024 || k <= 64 || k + 64 >= item.size() || k % 997 == 0) cuts.push_back(k);
    for (size_t k : cuts) {
      HeapCopy buf(item.data(), k);
      uint16_t type = 0xffff;
      uint32_t len = 0xffffffff;
      // The address of len serves only as a recognisable non-null pointer; a refused decode must
      // leave it in place while it clears len to 0.
      const uint8_t* value = reinterpret_cast<const uint8_t*>(&len);  // must stay untouched
      ASSERT_EQ(tlv_decode(buf.p, buf.n, &type, &len, &value), -1) << "prefix " << k;
      EXPECT_EQ(len, 0u);
      EXPECT_EQ(value, reinterpret_cast<const uint8_t*>(&len));
    }
  }
}

TEST(TlvDecode, EmptyBufferIsTheEnd) {
  uint16_t type = 9;
  uint32_t len = 9;
  EXPECT_EQ(tlv_decode(nullptr, 0, &type, &len, nullptr), 0);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(len, 0u);
  // The block holds a complete item, but a size of 0 means the end, so the byte must not be looked
  // at.
  HeapCopy one((const uint8_t*)"\x05", 1);
  EXPECT_EQ(tlv_decode(one.p, 0, &type, &len, nullptr), 0);
}

TEST(TlvDecode, SmallCases) {
  struct Case {
    Bytes bytes;
    int result;
    uint16_t type;
    uint32_t len;
  } cases[] = {
      {{0xe5}, -1, 0, 0},                 // long-form header incomplete
      {{0x85, 0x01, 0x02}, -1, 5, 0},     // inline length 4, two value bytes only
      {{0x05}, 1, 5, 0},                  // complete empty item
      {{0x00}, 1, 0, 0},                  // a zero byte is an empty type-0 item
      {{0xa3}, -1, 0, 0},                 // length byte missing
      {{0xc3, 0x01}, -1, 0, 0},           // second length byte missing
      {{0xe3, 0xc0, 0, 0, 0}, -1, 0, 0},  // 4 length bytes announced, 3 present
  };
  // The type is reported once the header and length bytes are complete, even when the value is
  // cut: 85 01 02 fails with type 5. If a length byte is missing, type comes back as 0. The length
  // is 0 in each refused case.
  for (const Case& c : cases) {
    HeapCopy buf(c.bytes.data(), c.bytes.size());
    uint16_t type = 0xffff;
    uint32_t len = 0xffff;
    EXPECT_EQ(tlv_decode(buf.p, buf.n, &type, &len, nullptr), c.result) << std::hex << int(c.bytes[0]);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(len, c.len);
  }
}

// A 4-byte length near 2^32 must never pass the size test, even when the
// caller claims (almost) 4 GiB are available: header + length is summed
// without wrap-around. Only the six header bytes are ever read here.
TEST(TlvDecode, HugeLengthsNeverPass) {
  // Six header bytes plus 0xfffffffa is exactly 2^32, which would wrap to 0 in 32 bits and look as
  // if it fitted. With 0xfffffff9 the sum is 0xffffffff and equals the largest avail, yet it is
  // refused too: the item size is returned as an int, and such a total does not fit one.
  for (uint32_t huge : {0xffffffffu, 0xfffffffau, 0xfffffff9u, 0x80000000u}) {
    Bytes item = concat({0xe3, 0xc0}, le32(huge));
    HeapCopy buf(item.data(), item.size());
    for (uint32_t avail : {uint32_t(item.size()), 0x7fffffffu, 0xffffffffu}) {
      uint16_t type;
      uint32_t len = 7;
      EXPECT_EQ(tlv_decode(buf.p, avail, &type, &len, nullptr), -1) << std::hex << huge << " " << avail;
      EXPECT_EQ(len, 0u);
    }
  }
}

// ---- Every legal form is read; the writer picks the shortest --------------

// All legal encodings of (type, len), shortest first.
std::vector<Bytes> all_headers(uint32_t type, uint32_t len) {
  std::vector<Bytes> forms;
  // Short forms have only five type bits, so types from 32 up start with the long form. Pushing
  // the short forms first keeps the list ordered by size, which lets forms[0] stand for the
  // writer's choice.
  if (type <= 31) {
    if (len <= 4) forms.push_back({uint8_t(len << 5 | type)});
    if (len <= 0xff) forms.push_back({uint8_t(0xa0 | type), uint8_t(len)});
    if (len <= 0xffff) forms.push_back({uint8_t(0xc0 | type), uint8_t(len), uint8_t(len >> 8)});
  }
  for (uint32_t n = 1; n <= 4; ++n) {
    // Skips widths too small for len. The n < 4 test also keeps the shift below 32, since shifting
    // a 32-bit value by 32 is undefined.
    if (n < 4 && len >> (8 * n)) continue;
    Bytes h = {uint8_t(0xe0 | (type & 31)), uint8_t((n - 1) << 6 | type >> 5)};
    // The length goes out low byte first. For len 300 and n = 2 this appends 2c 01; wider forms
    // pad with zero bytes and stay legal.
    for (uint32_t i = 0; i < n; ++i) h.push_back(uint8_t(len >> (8 * i)));
    forms.push_back(h);
  }
  return forms;
}

TEST(TlvForms, EveryLegalFormDecodesAndWriterPicksTheShortest) {
  for (uint32_t type : {0u, 1u, 2u, 17u, 31u, 32u, 40u, 1000u, 2047u}) {
    for (uint32_t len : {0u, 1u, 3u, 4u, 5u, 255u, 256u, 300u, 65535u, 65536u}) {
      SCOPED_TRACE(testing::Message() << "type " << type << " len " << len);
      Bytes value = pattern(len);
      std::vector<Bytes> forms = all_headers(type, len);

      // Sized for the largest header, so the writer is not pushed to a shorter form by lack of
      // room.
      Bytes out(len + TLV_MAX_HEADER);
      int n = tlv_encode(out.data(), uint32_t(out.size()), type, len, value.data(), 0, 0);
      ASSERT_EQ(n, int(forms[0].size() + len));
      EXPECT_TRUE(std::equal(forms[0].begin(), forms[0].end(), out.begin()));

      for (const Bytes& h : forms) {
        Bytes item = concat(h, value);
        HeapCopy buf(item.data(), item.size());
        uint16_t t;
        uint32_t l;
        const uint8_t* v = nullptr;
        ASSERT_EQ(tlv_decode(buf.p, buf.n, &t, &l, &v), int(item.size())) << "header size " << h.size();
        EXPECT_EQ(t, type);
        EXPECT_EQ(l, len);
        EXPECT_EQ(v, buf.p + h.size());
        // A cut inside the header or the length bytes, and one value byte
        // short, are refused within the bytes given.
        for (size_t k = 1; k <= h.size(); ++k) {
          // With len 0 the last cut equals the whole item, which is valid and must not be expected
          // to fail. With a value present, k == h.size() is the case of a full header followed by
          // no value bytes.
          if (k == item.size()) break;
          HeapCopy cut(item.data(), k);
          EXPECT_EQ(tlv_decode(cut.p, cut.n, &t, &l, &v), -1) << "cut " << k;
        }
        // An empty value has no last byte to drop, and the shorter cuts above already cover its
        // header.
        if (len) {
          HeapCopy cut(item.data(), item.size() - 1);
          EXPECT_EQ(tlv_decode(cut.p, cut.n, &t, &l, &v), -1);
        }
      }
    }
  }
}

// ---- Writer -------------------------------------------------------------

TEST(TlvEncode, RoomLimits) {
  const char* text = "hello";  // 5 bytes: item a4 05 + 5 = 7 bytes
  Bytes out(16, 0xee);
  EXPECT_EQ(tlv_encode(out.data(), 6, 4, 5, text, 0, 0), -1);
  // The whole buffer is compared, so even a header written before the room test failed would show.
  EXPECT_EQ(out, Bytes(16, 0xee)) << "a refused encode writes nothing";
  EXPECT_EQ(tlv_encode(out.data(), 7, 4, 5, text, 0, 0), 7);

  // The room test uses the untrimmed length: 4 bytes asked, 3 bytes of room,
  // although the trimmed item (23 05) would need only 2.
  Bytes small(4, 0xee);
  Bytes five = le32(5);
  EXPECT_EQ(tlv_encode(small.data(), 3, 3, 4, five.data(), 1, 0), -1);
  EXPECT_EQ(small, Bytes(4, 0xee));
  // Four bytes of room pass because the raw length is 4, although the untrimmed item with its
  // header would need 5. The trimmed item then takes only 2, and the last two bytes keep their
  // 0xee.
  EXPECT_EQ(tlv_encode(small.data(), 4, 3, 4, five.data(), 1, 0), 2);
  EXPECT_EQ(small, (Bytes{0x23, 0x05, 0xee, 0xee}));

  EXPECT_EQ(tlv_encode(nullptr, 10, 1, 0, nullptr, 0, 0), -1);
}

TEST(TlvEncode, TypeRange) {
  uint8_t out[8];
  EXPECT_EQ(tlv_encode(out, sizeof out, 2048, 0, nullptr, 0, 0), -1);
  // Cut to 16 bits, 0x10005 would become 5, a legal type, so the range test has to see the full
  // 32-bit argument.
  EXPECT_EQ(tlv_encode(out, sizeof out, 0x10005, 0, nullptr, 0, 0), -1) << "no silent truncation to 16 bits";
  ASSERT_EQ(tlv_encode(out, sizeof out, 2047, 0, nullptr, 0, 0), 3);
  EXPECT_EQ(Bytes(out, out + 3), (Bytes{0xff, 0x3f, 0x00}));
}

// The lengths sit on both sides of each change of form: 4 is the last inline length, 255 the last
// in one byte, 65535 the last in two. 65536 needs the long form with three length bytes and
// 16777216 needs four.
TEST(TlvEncode, LengthCodes) {
  struct Case {
    uint32_t len;
    Bytes header;
  } cases[] = {
      {4, {0x86}},
      {5, {0xa6, 0x05}},
      {255, {0xa6, 0xff}},
      {256, {0xc6, 0x00, 0x01}},
      {65535, {0xc6, 0xff, 0xff}},
      {65536, {0xe6, 0x80, 0x00, 0x00, 0x01}},
      {16777216, {0xe6, 0xc0, 0x00, 0x00, 0x00, 0x01}},
  };
  for (const Case& c : cases) {
    // A NULL value writes zero bytes, so no source buffer is needed.
    uint32_t total = uint32_t(c.header.size()) + c.len;
    uint8_t* out = static_cast<uint8_t*>(malloc(total));
    // The fill makes the zero checks on the first and last value bytes meaningful, since fresh
    // heap memory may already be zero.
    memset(out, 0xee, total);
    ASSERT_EQ(tlv_encode(out, total, 6, c.len, nullptr, 0, 0), int(total)) << c.len;
    EXPECT_TRUE(std::equal(c.header.begin(), c.header.end(), out)) << c.len;
    EXPECT_EQ(out[c.header.size()], 0);
    EXPECT_EQ(out[total - 1], 0);
    uint16_t t;
    uint32_t l;
    EXPECT_EQ(tlv_decode(out, total, &t, &l, nullptr), int(total));
    EXPECT_EQ(l, c.len);
    free(out);
  }
}

TEST(TlvEncode, NullValueWritesZeros) {
  uint8_t out[4] = {0xee, 0xee, 0xee, 0xee};
  ASSERT_EQ(tlv_encode(out, 4, 2, 3, nullptr, 0, 0), 4);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x62, 0, 0, 0}));
  // tlv_trim_zeros answers 1 for a null pointer, so the writer must not trim here; the item keeps
  // its three zero bytes and a total of four.
  ASSERT_EQ(tlv_encode(out, 4, 2, 3, nullptr, 1, 0), 4) << "trimming needs a value";
}

TEST(TlvEncode, ExplicitLengthNeverInline) {
  uint8_t out[8];
  // The expected bytes 07 00 are the host's own layout of v, so this holds on a little-endian
  // machine. Trimming then drops the 00 and the explicit length byte says 1.
  uint16_t v = 7;
  ASSERT_EQ(tlv_encode(out, sizeof out, 3, 2, &v, 0, 1), 4);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{0xa3, 0x02, 0x07, 0x00}));
  ASSERT_EQ(tlv_encode(out, sizeof out, 3, 2, &v, 1, 1), 3);
  EXPECT_EQ(Bytes(out, out + 3), (Bytes{0xa3, 0x01, 0x07}));
}

TEST(TlvTrimZeros, Table) {
  // Only trailing zeros count: a keeps its inner zero and shrinks to 3, and b, ending in 9, stays
  // at 3. An all-zero value keeps one byte, while a length of 0 stays 0.
  uint8_t z4[4] = {0, 0, 0, 0}, a[4] = {1, 0, 2, 0}, b[3] = {0, 0, 9};
  EXPECT_EQ(tlv_trim_zeros(z4, 4), 1u);
  EXPECT_EQ(tlv_trim_zeros(a, 4), 3u);
  EXPECT_EQ(tlv_trim_zeros(b, 3), 3u);
  EXPECT_EQ(tlv_trim_zeros(nullptr, 8), 1u);
  EXPECT_EQ(tlv_trim_zeros(a, 0), 0u);
  EXPECT_EQ(tlv_max_header(), 6);
}

TEST(TlvPad, Limits) {
  uint8_t buf[300];
  memset(buf, 0xee, sizeof buf);
  EXPECT_EQ(tlv_pad(buf, 300, 0), 0);
  // 256 is refused although the buffer has 300 bytes, so the limit is on the count itself. Refusal
  // answers 0, not -1, and writes nothing.
  EXPECT_EQ(tlv_pad(buf, 300, 256), 0);
  EXPECT_EQ(tlv_pad(buf, 10, 11), 0);
  EXPECT_EQ(buf[0], 0xee);
  ASSERT_EQ(tlv_pad(buf, 10, 10), 10);
  EXPECT_EQ(buf[10], 0xee);
  TlvCursor c;
  tlv_init(&c, buf, 10);
  uint16_t t;
  uint32_t l;
  int items = 0;
  // A padding byte is 00, which reads as an empty type-0 item, so ten bytes of padding come back
  // as ten items.
  while (tlv_get(&c, &t, &l, nullptr) == 0) {
    EXPECT_EQ(t, 0);
    EXPECT_EQ(l, 0u);
    ++items;
  }
  EXPECT_EQ(items, 10);
}

// ---- Cursor ---------------------------------------------------------------

TEST(TlvCursor, WritesARecordAndReadsItBack) {
  uint8_t buf[64];
  TlvCursor w;
  ASSERT_EQ(tlv_init(&w, buf, sizeof buf), 0);
  uint64_t id = 0x1122334455ull;
  uint32_t zero = 0;
  const char* addr = "alice@example.net";
  ASSERT_EQ(tlv_add(&w, 1, 0, nullptr, 0), 0);  // record opens
  ASSERT_EQ(tlv_add(&w, 3, sizeof id, &id, 1), 0);
  ASSERT_EQ(tlv_add(&w, 4, sizeof zero, &zero, 1), 0);
  ASSERT_EQ(tlv_add(&w, 300, uint32_t(strlen(addr) + 1), addr, 0), 0);  // with its NUL
  ASSERT_EQ(tlv_add(&w, 7, 1, nullptr, 0), 0);                          // one-zero-byte marker
  ASSERT_EQ(tlv_add(&w, 2, 0, nullptr, 0), 0);                          // stream ends
  // The terms follow the adds: the id trims to five bytes, too long for an inline length, so it
  // takes 2 + 5. The zero takes 1 + 1, type 300 a three-byte header plus 18 bytes, the marker 1 +
  // 1, and the two empty items one byte each, 34 in all.
  EXPECT_EQ(w.pos, 1 + 7 + 2 + (3 + 18) + 2 + 1);

  TlvCursor r;
  tlv_init(&r, buf, uint32_t(w.pos));
  uint16_t t;
  uint32_t l;
  const uint8_t* v;
  ASSERT_EQ(tlv_get(&r, &t, &l, &v), 0);
  EXPECT_EQ(t, 1);
  EXPECT_EQ(l, 0u);
  ASSERT_EQ(tlv_get(&r, &t, &l, &v), 0);
  // Only l = 5 bytes are copied back, so the upper three must start at zero for the comparison
  // with id to hold.
  uint64_t id_back = 0;
  memcpy(&id_back, v, l);
  EXPECT_EQ(t, 3);
  EXPECT_EQ(l, 5u);
  EXPECT_EQ(id_back, id);
  ASSERT_EQ(tlv_get(&r, &t, &l, &v), 0);
  EXPECT_EQ(l, 1u);
  EXPECT_EQ(v[0], 0);
  ASSERT_EQ(tlv_get(&r, &t, &l, &v), 0);
  EXPECT_EQ(t, 300);
  EXPECT_STREQ(reinterpret_cast<const char*>(v), addr);
  ASSERT_EQ(tlv_get(&r, &t, &l, &v), 0);
  EXPECT_EQ(t, 7);
  EXPECT_EQ(l, 1u);
  ASSERT_EQ(tlv_get(&r, &t, &l, &v), 0);
  EXPECT_EQ(t, 2);
  // Reaching the end must not move the cursor, so a repeated tlv_get there gives the same answer.
  int32_t end = r.pos;
  EXPECT_EQ(tlv_get(&r, &t, &l, &v), -1) << "end of data";
  EXPECT_EQ(r.pos, end);

  // The same walk with Blobs ends on an empty Blob of type 0.
  tlv_init(&r, buf, uint32_t(w.pos));
  // tlv_get_item answers 0 at the end as well, so the loop has to test for type 0 with length 0. A
  // real empty type-0 item, such as padding, would stop this loop in the same way.
  Blob item;
  int n = 0;
  while (tlv_get_item(&r, &item) == 0 && !(item.type == 0 && item.len == 0)) ++n;
  EXPECT_EQ(n, 6);
  // Only its address is used, to show that data is not overwritten; the byte itself is not read.
  uint8_t sentinel;
  item = {9, 9, &sentinel};
  EXPECT_EQ(tlv_get_item(&r, &item), 0);
  EXPECT_EQ(item.type, 0);
  EXPECT_EQ(item.len, 0u);
  EXPECT_EQ(item.data, &sentinel) << "data is left as it was at the end";
}

TEST(TlvCursor, RefusedAddLeavesCursorAndBuffer) {
  uint8_t buf[8];
  memset(buf, 0xee, sizeof buf);
  TlvCursor c;
  tlv_init(&c, buf, sizeof buf);
  ASSERT_EQ(tlv_add(&c, 4, 3, "abc", 0), 0);  // 4 bytes
  EXPECT_EQ(tlv_add(&c, 4, 4, "abcd", 0), -1) << "5 bytes into 4";
  EXPECT_EQ(tlv_add(&c, 2048, 0, nullptr, 0), -1);
  EXPECT_EQ(c.pos, 4);
  EXPECT_EQ(Bytes(buf + 4, buf + 8), Bytes(4, 0xee));
  ASSERT_EQ(tlv_add(&c, 4, 3, "xyz", 0), 0) << "exactly filling the buffer is fine";
  EXPECT_EQ(c.pos, 8);
  // Even an empty item needs one byte, so a full buffer refuses it. The negative pos set next must
  // be refused too, before it can serve as an offset.
  EXPECT_EQ(tlv_add(&c, 0, 0, nullptr, 0), -1) << "no room at all";
  c.pos = -1;
  EXPECT_EQ(tlv_add(&c, 0, 0, nullptr, 0), -1);
}

TEST(TlvCursor, ExplicitLengthCursor) {
  uint8_t buf[8];
  TlvCursor c;
  tlv_init(&c, buf, sizeof buf);
  // The cursor carries the flag that tlv_encode takes as an argument: the empty type-1 item
  // becomes a1 00 instead of the single byte 01.
  c.explicit_len = 1;
  ASSERT_EQ(tlv_add(&c, 1, 0, nullptr, 0), 0);
  EXPECT_EQ(Bytes(buf, buf + c.pos), (Bytes{0xa1, 0x00}));
}

TEST(TlvCursor, SkipNeverFillsTheLastByte) {
  uint8_t buf[10];
  memset(buf, 0xee, sizeof buf);
  TlvCursor c;
  tlv_init(&c, buf, sizeof buf);
  // A skip needs strictly more room than it uses: 10 of 10 is refused, 9 of 10 passes. The skipped
  // bytes are zeroed, and the one byte left cannot be skipped.
  EXPECT_EQ(tlv_skip(&c, 10), -1);
  ASSERT_EQ(tlv_skip(&c, 9), 0);
  EXPECT_EQ(c.pos, 9);
  EXPECT_EQ(Bytes(buf, buf + 9), Bytes(9, 0));
  EXPECT_EQ(tlv_skip(&c, 1), -1);
  EXPECT_EQ(buf[9], 0xee);
}

TEST(TlvCursor, TruncatedItemStopsTheWalk) {
  Bytes data = {0x23, 0x05, 0xa4, 0x05, 'h', 'e'};
  HeapCopy buf(data.data(), data.size());
  TlvCursor c;
  tlv_init(&c, buf.p, buf.n);
  uint16_t t;
  uint32_t l;
  ASSERT_EQ(tlv_get(&c, &t, &l, nullptr), 0);
  EXPECT_EQ(tlv_get(&c, &t, &l, nullptr), -1);
  // The cursor stays at the start of the cut item, right after the two-byte item. Here
  // tlv_get_item does answer -1, which separates damage from a clean end.
  EXPECT_EQ(c.pos, 2);
  Blob item;
  EXPECT_EQ(tlv_get_item(&c, &item), -1);
  EXPECT_EQ(c.pos, 2);
}

TEST(TlvCursor, PositionBeyondSizeIsABug) {
  uint8_t buf[4] = {0x02, 0x02, 0x02, 0x02};
  TlvCursor c;
  tlv_init(&c, buf, 4);
  c.pos = 5;
  uint16_t t;
  uint32_t l;
  {
    // Each block has its own capture, so the line counts of one reader are not mixed with those of
    // the next.
    LogCapture cap;
    EXPECT_EQ(tlv_get(&c, &t, &l, nullptr), -1);
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_EQ(cap.lines()[0][0], 'E');
    EXPECT_TRUE(ends_with(cap.lines()[0], "(tlv_get): *** BUG *** tlv get bad maxlen: 4 datalen: 5\n"))
        << cap.lines()[0];
  }
  {
    LogCapture cap;
    Blob item;
    EXPECT_EQ(tlv_get_item(&c, &item), -1);
    EXPECT_TRUE(cap.lines().empty()) << "the Blob reader refuses silently";
  }
  {
    LogCapture cap;
    c.pos = 4;  // exactly at the end: not a bug, just the end
    EXPECT_EQ(tlv_get(&c, &t, &l, nullptr), -1);
    EXPECT_TRUE(cap.lines().empty());
  }
}

// Every cut of a record reads the complete items before the cut and then
// stops; only a cut on an item boundary reads as a clean end.
TEST(TlvCursor, EveryPrefixOfARecord) {
  uint8_t full[128];
  TlvCursor w;
  tlv_init(&w, full, sizeof full);
  uint32_t v32 = 0x01020304;
  tlv_add(&w, 1, 0, nullptr, 0);
  tlv_add(&w, 3, 4, &v32, 1);
  tlv_add(&w, 4, 5, "hello", 0);
  tlv_add(&w, 100, 2, "ab", 0);
  tlv_add(&w, 8, 40, nullptr, 0);
  tlv_add(&w, 2, 0, nullptr, 0);
  std::vector<uint32_t> ends;
  {
    TlvCursor r;
    tlv_init(&r, full, uint32_t(w.pos));
    uint16_t t;
    uint32_t l;
    while (tlv_get(&r, &t, &l, nullptr) == 0) ends.push_back(uint32_t(r.pos));
  }
  // The six items end at offsets 1, 6, 13, 18, 60 and 61.
  ASSERT_EQ(ends.size(), 6u);
  for (uint32_t k = 1; k <= uint32_t(w.pos); ++k) {
    HeapCopy buf(full, k);
    TlvCursor r;
    tlv_init(&r, buf.p, buf.n);
    uint16_t t;
    uint32_t l;
    size_t got = 0;
    while (tlv_get(&r, &t, &l, nullptr) == 0) ++got;
    // Counts the items that lie wholly within k bytes. For k = 10 the ends 1 and 6 fit, so two
    // items must be read; for k = 13 it is three.
    size_t complete = 0;
    while (complete < ends.size() && ends[complete] <= k) ++complete;
    EXPECT_EQ(got, complete) << "prefix " << k;
    bool boundary = complete && ends[complete - 1] == k;
    // tlv_get answers -1 both at a clean end and at a cut item, so tlv_decode is asked at the
    // stopping point: 0 means no bytes are left, -1 means a partial item is.
    EXPECT_EQ(tlv_decode(buf.p + r.pos, buf.n - uint32_t(r.pos), &t, &l, nullptr), boundary ? 0 : -1);
  }
}

// ---- Search, removal, dump ----------------------------------------------

Bytes sample_record() {
  // 01 | 23 05 | a4 05 "hello" | 23 07 | e8 01 02 01 02 | 02
  return {0x01, 0x23, 0x05, 0xa4, 0x05, 'h', 'e', 'l', 'l', 'o', 0x23, 0x07, 0xe8, 0x01, 0x02, 0x01, 0x02, 0x02};
}

TEST(TlvFind, FirstOfTypeAbsentAndBadData) {
  Bytes rec = sample_record();
  HeapCopy buf(rec.data(), rec.size());
  uint32_t len = 99;
  const uint8_t* v = nullptr;
  ASSERT_EQ(tlv_find(buf.p, buf.n, 3, &len, &v), 0);
  EXPECT_EQ(len, 1u);
  EXPECT_EQ(v, buf.p + 2) << "the first of two type-3 items";
  ASSERT_EQ(tlv_find(buf.p, buf.n, 40, &len, nullptr), 0);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(tlv_find(buf.p, buf.n, 9, &len, &v), -1);
  EXPECT_EQ(len, 0u);
  // A cut inside the hello item hides everything behind it.
  HeapCopy cut(rec.data(), 7);
  // Seven bytes end after "he", so the walk cannot step over the hello item to reach type 40. The
  // type-3 item lies before the damage and is still found.
  EXPECT_EQ(tlv_find(cut.p, cut.n, 40, &len, &v), -1);
  EXPECT_EQ(tlv_find(cut.p, cut.n, 3, &len, &v), 0);
}

TEST(TlvRemove, Table) {
  struct Case {
    const char* what;
    uint32_t type;
    int result;
    Bytes after;
  } cases[] = {
      {"first of two",
       3,
       16,
       {0x01, 0xa4, 0x05, 'h', 'e', 'l', 'l', 'o', 0x23, 0x07, 0xe8, 0x01, 0x02, 0x01, 0x02, 0x02}},
      {"middle", 4, 11, {0x01, 0x23, 0x05, 0x23, 0x07, 0xe8, 0x01, 0x02, 0x01, 0x02, 0x02}},
      {"last item: its offset", 2, 17, {}},
      {"absent", 9, 18, {}},
  };
  for (const Case& c : cases) {
    Bytes rec = sample_record();
    HeapCopy buf(rec.data(), rec.size());
    ASSERT_EQ(tlv_remove(buf.p, buf.n, c.type), c.result) << c.what;
    // An empty after means the bytes that remain are unchanged. Removing the last item moves
    // nothing and returns its offset 17 as the new size; an absent type returns the full 18.
    Bytes want = c.after.empty() ? Bytes(rec.begin(), rec.begin() + c.result) : c.after;
    EXPECT_EQ(Bytes(buf.p, buf.p + c.result), want) << c.what;
  }
  uint8_t one = 0x02;
  EXPECT_EQ(tlv_remove(nullptr, 10, 2), -1);
  // A one-byte buffer is refused even though its byte is a complete item of the wanted type.
  EXPECT_EQ(tlv_remove(&one, 1, 2), -1);
  EXPECT_EQ(tlv_remove(&one, 0, 2), -1);
  // Bad data before the item: nothing is removed.
  Bytes bad = {0x23, 0x05, 0xa4, 0x09, 'x', 0x02};
  HeapCopy b(bad.data(), bad.size());
  // The second item announces nine bytes and only two follow, so the walk stops before the final
  // 02, and the unchanged size is returned.
  EXPECT_EQ(tlv_remove(b.p, b.n, 2), int(bad.size()));
  EXPECT_EQ(Bytes(b.p, b.p + b.n), bad);
}

TEST(TlvDump, LinesAndStops) {
  Bytes rec = {0x23, 0x05, 0xa4, 0x05, 'h', 'e', 'l', 'l', 'o', 0x02, 0x23, 0x05};
  {
    LogCapture cap;
    // The type-2 item ends the listing, so the type-3 item behind it gets no line: one banner and
    // two items make three lines.
    tlv_dump(rec.data(), uint32_t(rec.size()), "rec", 1);
    ASSERT_EQ(cap.lines().size(), 3u);
    EXPECT_TRUE(ends_with(cap.lines()[0], "): tlv_dump -------------- (rec) len 12 -------------\n")) << cap.lines()[0];
    EXPECT_TRUE(ends_with(cap.lines()[1], "): tlv_dump (rec): type 3 len 1\n")) << cap.lines()[1];
    EXPECT_TRUE(ends_with(cap.lines()[2], "): tlv_dump (rec): type 4 len 5\n")) << cap.lines()[2];
    EXPECT_EQ(cap.lines()[0][0], 'E');
  }
  {
    LogCapture cap;
    Bytes sep = {0x01, 0x23, 0x05};
    // Here the type-1 item comes first and only the banner is logged. A null name prints as empty
    // parentheses.
    tlv_dump(sep.data(), uint32_t(sep.size()), nullptr, 0);
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_TRUE(ends_with(cap.lines()[0], "): tlv_dump -------------- () len 3 -------------\n")) << cap.lines()[0];
  }
  {
    LogCapture cap;
    tlv_dump(rec.data(), 1, "x", 0);
    tlv_dump(nullptr, 10, "x", 0);
    EXPECT_TRUE(cap.lines().empty());
  }
}

// ---- Round trip of random records ----------------------------------------

TEST(TlvRoundTrip, RandomItemsReadBackAsWritten) {
  // The fixed seed gives the same records on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  struct Item {
    uint16_t type;
    Bytes value;
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<Item> items;
    size_t count = rng() % 40;
    for (size_t i = 0; i < count; ++i) {
      Item it;
      // Two thirds of the items get a type below 32 and so may use short headers; the rest range
      // up to 2047.
      it.type = uint16_t(rng() % 3 ? rng() % 32 : rng() % 2048);
      // Seven in eight values are under 10 bytes, around the inline limit of 4; the others reach
      // up to 69999 and so need up to three length bytes.
      size_t len = rng() % 8 ? rng() % 10 : rng() % 70000;
      it.value.resize(len);
      for (auto& b : it.value) b = uint8_t(rng());
      items.push_back(std::move(it));
    }
    // Starts at 1 so that a round without items still has a non-empty buffer for tlv_init.
    size_t total = 1;
    for (const Item& it : items) total += it.value.size() + TLV_MAX_HEADER;
    Bytes buf(total);
    TlvCursor w;
    tlv_init(&w, buf.data(), uint32_t(buf.size()));
    for (const Item& it : items) ASSERT_EQ(tlv_add(&w, it.type, uint32_t(it.value.size()), it.value.data(), 0), 0);
    HeapCopy data(buf.data(), size_t(w.pos));
    TlvCursor r;
    tlv_init(&r, data.p, data.n);
    for (const Item& it : items) {
      uint16_t t;
      uint32_t l;
      const uint8_t* v;
      ASSERT_EQ(tlv_get(&r, &t, &l, &v), 0);
      ASSERT_EQ(t, it.type);
      ASSERT_EQ(l, it.value.size());
      ASSERT_TRUE(std::equal(it.value.begin(), it.value.end(), v));
    }
    EXPECT_EQ(r.pos, w.pos);
    for (const Item& it : items) {
      uint32_t l;
      const uint8_t* v;
      // Types repeat within a record, and tlv_find answers with the first match, so the inner loop
      // looks up the first item of that type for the expected length.
      ASSERT_EQ(tlv_find(data.p, data.n, it.type, &l, &v), 0);
      for (const Item& first : items)
        if (first.type == it.type) {
          EXPECT_EQ(l, first.value.size());
          break;
        }
    }
  }
}

}  // namespace
