// User profile codec: hand-built bytes (widths, order, lists, end tags),
// round trips of every field, the re-encode filter, and private fields under
// the right and a wrong key number.
#include "engine/profile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/digest.h"
#include "runtime/strutil.h"
#include "support/hex.h"
#include "support/log_capture.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Expected hex written with blanks between items.
std::string hx(const std::string& spaced) {
  // The expected strings are compared with the output of hex(), which has no blanks, so the
  // grouping that makes them readable has to go first.
  std::string h;
  for (char ch : spaced)
    if (ch != ' ') h += ch;
  return h;
}

// An empty item decodes to a null data pointer, and building a std::string from that would be
// undefined; null therefore becomes the empty string. Otherwise the length rules, not a
// terminating zero, since decoded texts are not terminated.
std::string str(const Blob& b) {
  return b.data ? std::string(reinterpret_cast<const char*>(b.data), b.len) : std::string();
}

// The blob borrows s and copies nothing, so the string must outlive every use of the record. The
// const is cast away only to fit the member's type. strlen stops at the first zero byte, so bytes
// with a zero inside cannot be given this way. The type may stay 0: the encoder takes the tag from
// the member, as the exact bytes in ExactBytesAndFieldOrder show.
Blob text(const char* s, uint16_t type = 0) {
  return Blob{type, (uint32_t)strlen(s), reinterpret_cast<uint8_t*>(const_cast<char*>(s))};
}

// Encodes with a buffer of the callers' customary size.
Bytes encode(ProfileRecord* rec, int with_request = 0, uint32_t key_number = 0, Blob* items = nullptr,
             int32_t count = 0) {
  // The bound depends on the record and the list items, so it is asked for afresh on every call;
  // the extra byte keeps the buffer one above the minimum that profile_encode_start insists on.
  Bytes out((size_t)profile_encode_size(rec, items, count) + 1);
  int32_t n = profile_encode_full(out.data(), (uint32_t)out.size(), rec, with_request, items, count, key_number);
  EXPECT_GT(n, 0);
  // A failed encoding yields an empty vector, not a huge one: a negative n cast to size_t would
  // ask resize for an enormous length.
  out.resize(n > 0 ? (size_t)n : 0);
  return out;
}

// Type-1 and type-2 marks are one zero byte each.
const char kStart[] = "2100";
const char kEnd[] = "2200";

// The first byte of an item holds the tag in its low five bits and a length code in its high
// three. Codes 1 to 4 are the length itself, so 25 07 is tag 5 with one byte. Code 5 puts the
// length in the next byte, so a5 05 is tag 5 with five bytes. Code 7 is the long form: the next
// byte times 32 is added to the tag, then comes the length, so fb 01 02 is 27 + 32 = 59 with two
// bytes. Values are little-endian.
TEST(ProfileDecode, FieldWidthsFromHandBuiltBytes) {
  // The members differ in width and sign, so each case reads its own through a captureless lambda,
  // widened to 64 bits for one common comparison.
  typedef uint64_t (*Get)(const ProfileRecord&);
  Get uid = [](const ProfileRecord& r) -> uint64_t { return r.uid; };
  Get v13 = [](const ProfileRecord& r) -> uint64_t { return (uint32_t)r.value13; };
  Get v14 = [](const ProfileRecord& r) -> uint64_t { return r.request_arg; };
  Get v59 = [](const ProfileRecord& r) -> uint64_t { return r.value59; };
  Get v128 = [](const ProfileRecord& r) -> uint64_t { return r.value128; };
  struct Case {
    const char* item;  // one item between start and end tags
    const char* what;
    Get get;
    uint64_t expected;
  } cases[] = {
      {"2507", "uid, 1-byte value zero-extended", uid, 7},
      {"a505 0102030405", "uid, 5 bytes: wider than the member, left 0", uid, 0},
      {"2507 a505 0102030405", "uid, a wider repeat clears the earlier value", uid, 0},
      {"8d ffffffff", "signed tag 13", v13, 0xffffffffu},
      {"ae08 0102030405060708", "64-bit tag 14", v14, 0x0807060504030201ull},
      {"4e 0102", "64-bit tag 14, 2 bytes", v14, 0x0201},
      {"fb01 02 3412", "16-bit tag 59", v59, 0x1234},
      {"fb01 04 34120000", "16-bit tag 59 given 4 bytes: left 0", v59, 0},
      {"e004 01 ff", "tag 128, long form", v128, 0xff},
      {"fd0f 02 0a0b 2503", "unknown tag 509 skipped", uid, 3},
  };
  for (const Case& c : cases) {
    // The start and end marks frame every case, as the decoder refuses input without an end mark.
    Bytes buf = from_hex(std::string(kStart) + c.item + kEnd);
    ProfileRecord rec;
    // The return value is the number of bytes consumed, end mark included. Asserting the full size
    // shows that an odd width or an unknown tag was stepped over by its stated length and did not
    // stop the walk.
    ASSERT_EQ((int32_t)buf.size(), profile_decode_plain(buf.data(), (uint32_t)buf.size(), &rec, nullptr, 0)) << c.what;
    EXPECT_EQ(c.expected, c.get(rec)) << c.what;
  }
}

// Decoding copies no text: the blobs in the record are views into the input, so the buffer must
// outlive the record. When a tag repeats, the last item replaces the earlier one, even with an
// empty value. Here a6 05 is tag 6 with an explicit length of five, and a8 00 is tag 8 with none.
TEST(ProfileDecode, TextsPointIntoTheBufferAndLaterItemsWin) {
  // name "Ann", address "a-o", address "b-new", an empty name.
  Bytes buf = from_hex(std::string(kStart) + "68416e6e" + "66612d6f" + "a605622d6e6577" + "a800" + kEnd);
  ProfileRecord rec;
  ASSERT_EQ((int32_t)buf.size(), profile_decode_plain(buf.data(), (uint32_t)buf.size(), &rec, nullptr, 0));
  // The later name item (explicit, empty) replaced the first; an empty item
  // points nowhere.
  EXPECT_EQ(0u, rec.name.len);
  EXPECT_EQ(nullptr, rec.name.data);
  EXPECT_EQ("b-new", str(rec.address));
  EXPECT_EQ(6, rec.address.type);
  // The strict lower bound holds because the start mark comes before any value.
  EXPECT_TRUE(rec.address.data > buf.data() && rec.address.data < buf.data() + buf.size());
}

// A list of profiles has no count or separator. The decoder stops after the first end mark and
// returns the bytes it used, and the caller adds that to its pointer to reach the next profile.
TEST(ProfileDecode, TwoProfilesBackToBack) {
  ProfileRecord a, b;
  memset(&a, 0, sizeof a);
  memset(&b, 0, sizeof b);
  a.uid = 11;
  a.name = text("first");
  b.uid = 22;
  b.group_id = 5;
  b.name = text("second");
  Bytes list = encode(&a);
  Bytes second = encode(&b);
  size_t first_len = list.size();
  list.insert(list.end(), second.begin(), second.end());

  ProfileRecord rec;
  int32_t n1 = profile_decode_plain(list.data(), (uint32_t)list.size(), &rec, nullptr, 0);
  ASSERT_EQ((int32_t)first_len, n1);
  EXPECT_EQ(11u, rec.uid);
  EXPECT_EQ("first", str(rec.name));
  // The same record is used again without clearing, because decoding zeroes it first; what the
  // first profile held cannot show through in the second.
  int32_t n2 = profile_decode_plain(list.data() + n1, (uint32_t)(list.size() - n1), &rec, nullptr, 0);
  ASSERT_EQ((int32_t)second.size(), n2);
  EXPECT_EQ(22u, rec.uid);
  EXPECT_EQ(5u, rec.group_id);
  EXPECT_EQ("second", str(rec.name));
}

// A refusal does not mean an untouched record. Fields read before the fault was found stay in it,
// so a caller must check the return value before it uses the record.
TEST(ProfileDecode, RefusesShortCutAndUnterminatedInput) {
  ProfileRecord rec;
  Bytes one = from_hex("22");
  EXPECT_EQ(-1, profile_decode_plain(one.data(), 1, &rec, nullptr, 0));
  EXPECT_EQ(-1, profile_decode_plain(nullptr, 10, &rec, nullptr, 0));

  // Fields read but no end tag: refused, though the record holds them.
  Bytes open = from_hex(std::string(kStart) + "2507" + "68416e6e");
  EXPECT_EQ(-1, profile_decode_plain(open.data(), (uint32_t)open.size(), &rec, nullptr, 0));
  EXPECT_EQ(7u, rec.uid);

  // An item cut short inside its value.
  Bytes cut = from_hex(std::string(kStart) + "a805 416e");
  // The item claims five bytes, but only four follow it: the two of its text and the two of the
  // end mark. A length running past the buffer ends the decoding with -1.
  EXPECT_EQ(-1, profile_decode_plain(cut.data(), (uint32_t)cut.size(), &rec, nullptr, 0));
  EXPECT_EQ(0u, rec.uid);  // zeroed first
}

// A zero byte where a tag should stand has two outcomes. With 1 as its sixth argument,
// profile_decode returns 0; the plain decoder returns -1 and logs the line checked below.
TEST(ProfileDecode, ZeroByteWhereAnItemStarts) {
  Bytes buf = from_hex(std::string(kStart) + "2507" + "00" + kEnd);
  ProfileRecord rec;
  EXPECT_EQ(0, profile_decode(buf.data(), (uint32_t)buf.size(), &rec, nullptr, 0, 1, 0));
  // The capture begins after the first call, so the line found must come from the plain decoder.
  LogCapture log;
  EXPECT_EQ(-1, profile_decode_plain(buf.data(), (uint32_t)buf.size(), &rec, nullptr, 0));
  EXPECT_TRUE(log.contains("(profile_decode): *** BUG *** profile_decode: zero type\n"));
}

// Three addresses meet an array of two. The third is neither stored nor counted, and items_len
// sums only the stored lengths, 3 + 5, but rec.address still follows it. A full array is no error:
// the whole profile is consumed.
TEST(ProfileDecode, AddressListFillsTheItemArrayUpToItsCapacity) {
  Bytes buf = from_hex(std::string(kStart) + "66616263" + "a60568656c6c6f" + "46787a" + kEnd);
  ProfileRecord rec;
  Blob items[2];
  ASSERT_EQ((int32_t)buf.size(), profile_decode_plain(buf.data(), (uint32_t)buf.size(), &rec, items, 2));
  EXPECT_EQ(2, rec.item_count);
  EXPECT_EQ(3u + 5u, rec.items_len);
  EXPECT_EQ("abc", str(items[0]));
  EXPECT_EQ("hello", str(items[1]));
  EXPECT_EQ("xz", str(rec.address));  // the last address seen
}

// The order of the items is part of what is checked: it follows the encoder's own sequence, not
// the tag numbers. Members left at zero are not written. Numbers lose their high zero bytes:
// 0x1234 becomes 45 34 12, two bytes, while 0x80000000 needs all four because its top byte is set.
TEST(ProfileEncode, ExactBytesAndFieldOrder) {
  ProfileRecord rec;
  memset(&rec, 0, sizeof rec);
  rec.uid = 0x1234;
  rec.value4 = 1;
  rec.group_flags = 0x80000000u;
  rec.value59 = 0x0100;
  rec.name = text("Bo");
  rec.address = text("a@b");
  rec.bytes22 = text("z");
  Bytes out = encode(&rec);
  // start; 4, 5 (head order 4, 17, 5...); name; 65 (long form); 59 trimmed
  // to 2 bytes; the own address; tag 22; end.
  EXPECT_EQ(hx(std::string(kStart) + "2401" + "453412" + "48426f" + "e102 04 00000080" + "fb01 02 0001" + "66614062" +
               "367a" + kEnd),
            hex(out.data(), out.size()));
}

// A blob with data but length 0 is measured as a zero-terminated string, so a caller who sets only
// the pointer must point it at terminated text.
TEST(ProfileEncode, TextGivenAsZeroTerminatedString) {
  ProfileRecord rec;
  memset(&rec, 0, sizeof rec);
  char name[] = "Zed";
  char blank[] = "  ";
  rec.name.data = reinterpret_cast<uint8_t*>(name);     // length 0: the text's own
  rec.status.data = reinterpret_cast<uint8_t*>(blank);  // blank: left out
  Bytes out = encode(&rec);
  EXPECT_EQ(std::string(kStart) + "685a6564" + kEnd, hex(out.data(), out.size()));
}

// A member missed by the encoder or decoder, or swapped with another, shows up here. A new member
// of the record has to be added to the lists below by hand, or it goes unchecked.
TEST(ProfileEncode, RoundTripOfEveryField) {
  ProfileRecord in;
  memset(&in, 0, sizeof in);
  uint32_t* u32s[] = {&in.uid,     &in.group_id, &in.value4,      &in.value17,         &in.value18,  &in.value48,
                      &in.flags,   &in.value16,  &in.value42,     &in.private_allowed, &in.value128, &in.value64,
                      &in.value66, &in.value72,  &in.group_flags, &in.value71,         &in.flags68,  &in.value67,
                      &in.value69, &in.value70,  &in.value73,     &in.value74,         &in.value58,  &in.value60};
  uint32_t v = 0x01020304;
  // Each member gets its own value with no zero byte in it: 0x02030405, then 0x03040506, and so
  // on. A swapped pair then differs, and a member cut to fewer bytes cannot pass.
  for (uint32_t* p : u32s) *p = v += 0x01010101;
  in.value13 = -5;
  in.value19 = 0x1122334455667788ull;
  in.request_arg = 0xfedcba9876543210ull;
  in.value43 = 1;
  in.value59 = 0xbeef;
  in.address = text("own@example");
  in.name = text("Name");
  in.status = text("Status text");
  in.info = text("Information");
  in.picture_key = text("pic-key");
  in.thumbnail = text("\x01\x02thumb");
  in.text20 = text("other");
  in.bytes22 = text("twenty-two");
  in.bytes80 = text("eighty");
  in.extra258 = text("request-258");
  in.extra259 = text("request-259");
  uint8_t key[16];
  for (int i = 0; i < 16; i++) key[i] = (uint8_t)(0xa0 + i);
  in.priv_key = Blob{90, 16, key};
  // Seven characters is the shortest private field the encoder writes, as
  // RightKeyNumberReadsThePlaintext shows with its six-byte field.
  in.priv[0] = text("zeroth!");
  in.priv[3] = text("third field");
  Blob items[2] = {text("m1@x"), text("m2@x")};

  // Key number 0 leaves the private fields in plain text and writes priv_key as given, so both can
  // be compared directly. The 1 asks for the two request tags.
  Bytes out = encode(&in, 1, 0, items, 2);
  EXPECT_EQ(3, in.item_count);  // two list items and the own address

  ProfileRecord rec;
  Blob got_items[4];
  ASSERT_EQ((int32_t)out.size(), profile_decode_plain(out.data(), (uint32_t)out.size(), &rec, got_items, 4));
  for (size_t i = 0; i < sizeof u32s / sizeof u32s[0]; i++) {
    // The pointers lead into the input record. Their byte offset finds the same member in the
    // decoded one, which spares a second list that could drift from the first.
    size_t off = (size_t)(reinterpret_cast<uint8_t*>(u32s[i]) - reinterpret_cast<uint8_t*>(&in));
    uint32_t want, have;
    memcpy(&want, reinterpret_cast<uint8_t*>(&in) + off, 4);
    memcpy(&have, reinterpret_cast<uint8_t*>(&rec) + off, 4);
    EXPECT_EQ(want, have) << "member at offset " << off;
  }
  EXPECT_EQ(-5, rec.value13);
  EXPECT_EQ(in.value19, rec.value19);
  EXPECT_EQ(in.request_arg, rec.request_arg);
  EXPECT_EQ(1u, rec.value43);
  EXPECT_EQ(0xbeef, rec.value59);
  // Pointers to members let one loop read the same field from both records. The texts are compared
  // by content, since the decoded blobs point into out.
  const Blob ProfileRecord::*texts[] = {
      &ProfileRecord::address,     &ProfileRecord::name,      &ProfileRecord::status,   &ProfileRecord::info,
      &ProfileRecord::picture_key, &ProfileRecord::thumbnail, &ProfileRecord::text20,   &ProfileRecord::bytes22,
      &ProfileRecord::bytes80,     &ProfileRecord::extra258,  &ProfileRecord::extra259, &ProfileRecord::priv_key};
  for (auto m : texts) EXPECT_EQ(str(in.*m), str(rec.*m));
  EXPECT_EQ("zeroth!", str(rec.priv[0]));
  EXPECT_EQ("third field", str(rec.priv[3]));
  EXPECT_EQ(uint64_t(1) << 2, rec.priv_present);  // tag 99; tag 96 has no bit
  ASSERT_EQ(3, rec.item_count);
  EXPECT_EQ("m1@x", str(got_items[0]));
  EXPECT_EQ("m2@x", str(got_items[1]));
  // The own address is written after the list items, so it comes last in the array and is also the
  // one left in rec.address.
  EXPECT_EQ("own@example", str(got_items[2]));

  // Without the request flag, tags 258 and 259 stay out.
  Bytes plain = encode(&in, 0);
  ASSERT_GT(profile_decode_plain(plain.data(), (uint32_t)plain.size(), &rec, nullptr, 0), 0);
  EXPECT_EQ(0u, rec.extra258.len);
  EXPECT_EQ(0u, rec.extra259.len);
  EXPECT_EQ("Name", str(rec.name));
}

// Each call returns the total number of bytes written so far, start mark included, not the size of
// the item. A skipped item returns 0 and a refused one -1; neither moves the cursor, so the next
// sum goes on from the last good total.
TEST(ProfileEncode, AddressItems) {
  ProfileRecord rec;
  memset(&rec, 0, sizeof rec);
  const int32_t size = profile_encode_min_size(&rec);  // 512 + 8 * 16 for an empty record
  ASSERT_EQ(640, size);
  std::vector<uint8_t> buf((size_t)size);
  TlvCursor enc;
  ASSERT_EQ(2, profile_encode_start(&enc, buf.data(), (uint32_t)size, &rec));

  std::string long_item(257, 'a');
  Blob too_long = text(long_item.c_str());
  // The limit is 256 bytes, so 257 is skipped without failing the encoding. The item of exactly
  // 256 below is written.
  EXPECT_EQ(0, profile_encode_item(&enc, &too_long, &rec));
  Blob blank = text(" \t ");
  EXPECT_EQ(0, profile_encode_item(&enc, &blank, &rec));
  char c_text[] = "c@d";
  Blob by_text = {0, 0, reinterpret_cast<uint8_t*>(c_text)};
  EXPECT_EQ(2 + 4, profile_encode_item(&enc, &by_text, &rec));
  EXPECT_EQ(3u, by_text.len);  // stored back
  std::string max_item(256, 'b');
  Blob at_limit = text(max_item.c_str());
  EXPECT_EQ(6 + 3 + 256, profile_encode_item(&enc, &at_limit, &rec));  // c6 00 01, then the bytes
  EXPECT_EQ(265 + 3 + 256, profile_encode_item(&enc, &at_limit, &rec));
  // The encoder keeps its last 64 bytes free: 524 + 52 reaches 576 exactly.
  std::string fill(52, 'c');
  Blob to_edge = text(fill.c_str());
  // The check counts the value but not its header: 524 + 52 is 576, the limit in a buffer of 640,
  // while the two header bytes carry the total to 578, into the reserve. One more byte of text is
  // then refused.
  EXPECT_EQ(524 + 2 + 52, profile_encode_item(&enc, &to_edge, &rec));
  Blob one_more = text("d");
  EXPECT_EQ(-1, profile_encode_item(&enc, &one_more, &rec));
  // Only written items count: the one given by text, the two of 256 bytes and the one at the edge.
  EXPECT_EQ(4, rec.item_count);
  // The end mark goes into the reserved bytes, so a profile can still be closed after an item was
  // refused for lack of room.
  EXPECT_EQ(578 + 2, profile_encode_end(&enc));
}

TEST(ProfileEncode, BufferBelowTheBoundIsRefused) {
  ProfileRecord rec;
  memset(&rec, 0, sizeof rec);
  rec.name = text("abc");
  std::string big(3000, 'x');
  rec.bytes22 = text(big.c_str());
  int32_t min = profile_encode_min_size(&rec);
  // The lengths of the texts are added to the fixed part, 512 + 128 + 3 + 3000 = 3643, so the
  // bound must be computed after the record is filled.
  EXPECT_EQ(512 + 8 * 16 + 3 + 3000, min);
  EXPECT_EQ(0, profile_encode_min_size(nullptr));
  Blob items[1] = {text("ab")};
  // A list item adds its own length and eight bytes more: 2 + 8 here.
  EXPECT_EQ(min + 2 + 8, profile_encode_size(&rec, items, 1));

  Bytes buf((size_t)min);
  TlvCursor enc;
  LogCapture log;
  // The size is checked before anything is encoded: 3642 bytes are refused although the profile
  // itself would need far fewer than the bound.
  EXPECT_EQ(-1, profile_encode_start(&enc, buf.data(), (uint32_t)min - 1, &rec));
  EXPECT_TRUE(
      log.contains("(profile_encode_start): *** BUG *** profile_encode_start: encode buffer is less than minimum\n"));
  EXPECT_EQ(-1, profile_encode_simple(buf.data(), (uint32_t)min - 1, &rec));
  // At the bound every field fits, the large byte string included.
  int32_t n = profile_encode_simple(buf.data(), (uint32_t)min, &rec);
  ASSERT_GT(n, 0);
  ProfileRecord back;
  ASSERT_EQ(n, profile_decode_plain(buf.data(), (uint32_t)n, &back, nullptr, 0));
  EXPECT_EQ(3000u, back.bytes22.len);
  EXPECT_EQ("abc", str(back.name));
}

// The record holds more than any short form writes, so the exact bytes also prove what is left
// out: the name appears in none, the uid and address only in the brief form.
TEST(ProfileEncode, ShortForms) {
  ProfileRecord rec;
  memset(&rec, 0, sizeof rec);
  rec.uid = 9;
  rec.value16 = 2;
  rec.value13 = 3;
  rec.value4 = 4;
  rec.value48 = 48;
  rec.private_allowed = 1;
  rec.value67 = 0x100;
  rec.flags68 = 0x80800000u;
  rec.name = text("not in the short forms");
  rec.address = text("me");
  rec.bytes22 = text("xy");
  uint8_t buf[128];
  int32_t n = profile_encode_brief(buf, sizeof buf, &rec);
  EXPECT_EQ(std::string(kStart) + "2509" + "3002" + "2d03" + "466d65" + kEnd, hex(buf, (size_t)n));
  n = profile_encode_partial(buf, sizeof buf, &rec);
  EXPECT_EQ(
      hx("2404" + std::string("2d03") + "f001 01 30" + "3002" + "3701" + "e302 02 0001" + "e402 04 00008080" + kEnd),
      hex(buf, (size_t)n));
  // This form is a bare item without start and end marks, so the profile decoder would not accept
  // it alone. With no bytes to write it returns 0.
  n = profile_encode_tag22(buf, sizeof buf, &rec);
  EXPECT_EQ("567879", hex(buf, (size_t)n));
  rec.bytes22.len = 0;
  rec.bytes22.data = nullptr;
  EXPECT_EQ(0, profile_encode_tag22(buf, sizeof buf, &rec));
}

// ---- Re-encode filter ------------------------------------------------------

TEST(ProfileReencode, DropsPrivateFieldsTheMaskDoesNotAllow) {
  ProfileRecord rec;
  memset(&rec, 0, sizeof rec);
  rec.uid = 3;
  // Bit n of the mask stands for tag 97 + n, and priv[n] for tag 96 + n, so priv[2] is governed by
  // bit 1. Tag 96 has no bit.
  rec.private_allowed = 1u << 1;  // only tag 98
  rec.priv[0] = text("{\"f\":0}");
  rec.priv[1] = text("{\"f\":1}");
  rec.priv[2] = text("{\"f\":2}");
  rec.priv[3] = text("{\"f\":3}");
  rec.name = text("kept");
  Bytes first = encode(&rec);
  Bytes second = encode(&rec);  // a second profile that must stay as it is
  Bytes buf = first;
  buf.insert(buf.end(), second.begin(), second.end());

  uint32_t allowed = rec.private_allowed;
  // The filter works in place: kept items move down over the dropped ones and the new total is
  // returned. Only the first profile is filtered; what follows its end mark moves down unchanged,
  // here by 20 bytes.
  int32_t n = profile_reencode(buf.data(), (uint32_t)buf.size(), profile_filter_private, &allowed);
  // Tags 97 and 99 (7-byte values, 10 bytes per long-form item) are gone.
  ASSERT_EQ((int32_t)(buf.size() - 2 * 10), n);
  ProfileRecord back;
  int32_t used = profile_decode_plain(buf.data(), (uint32_t)n, &back, nullptr, 0);
  ASSERT_EQ((int32_t)first.size() - 20, used);
  EXPECT_EQ("{\"f\":0}", str(back.priv[0]));  // tag 96 is not under the mask
  EXPECT_EQ(0u, back.priv[1].len);
  EXPECT_EQ("{\"f\":2}", str(back.priv[2]));
  EXPECT_EQ(0u, back.priv[3].len);
  EXPECT_EQ(uint64_t(1) << 1, back.priv_present);
  EXPECT_EQ("kept", str(back.name));
  EXPECT_EQ(hex(second.data(), second.size()), hex(buf.data() + used, (size_t)n - (size_t)used));
}

TEST(ProfileReencode, FilterAndRefusals) {
  uint32_t mask = 0x5;  // tags 97 and 99
  struct {
    uint32_t tag;
    int strip;
  } cases[] = {{96, 0}, {97, 0}, {98, 1}, {99, 0}, {100, 1}, {111, 1}, {112, 0}, {8, 0}, {90, 0}};
  // The filter answers 1 to strip. With mask 0x5, bits 0 and 2 keep tags 97 and 99, while 98, 100
  // and 111 go. Tags outside 97 to 111 are kept whatever the mask says.
  for (auto& c : cases) EXPECT_EQ(c.strip, profile_filter_private(&mask, c.tag, 5)) << c.tag;

  Bytes one = from_hex("21");
  EXPECT_EQ(-1, profile_reencode(one.data(), 1, profile_filter_private, &mask));
  Bytes bad = from_hex(std::string(kStart) + "a4 09 0102");
  // The item claims nine bytes where four are left, so the whole call is refused.
  EXPECT_EQ(-1, profile_reencode(bad.data(), (uint32_t)bad.size(), profile_filter_private, &mask));
  // A walk that meets no end tag keeps everything it did not strip.
  Bytes open = from_hex(std::string(kStart) + "e203 02 6162" + "2507");
  // Tag 98 (e2 03, 2 + 96) takes five bytes and is stripped; the start mark and the uid remain,
  // four bytes.
  EXPECT_EQ(4, profile_reencode(open.data(), (uint32_t)open.size(), profile_filter_private, &mask));
  EXPECT_EQ(std::string(kStart) + "2507", hex(open.data(), 4));
}

// ---- Private fields ----------------------------------------------------------

const uint32_t kApp = 0x5a17;

// A nonzero key number makes the encoder draw a random 16-byte key, write it into the profile as
// tag 90 and encrypt the private fields under a key derived from both. The reader needs the same
// key number, which does not travel with the profile.
TEST(ProfilePrivate, RightKeyNumberReadsThePlaintext) {
  ProfileRecord rec;
  memset(&rec, 0, sizeof rec);
  rec.uid = 1;
  const char* json = "{\"phone\":\"+1 555 0100\",\"note\":\"met at the conference\"}";
  rec.priv[1] = text(json);
  rec.priv[2] = text("{\"a\":1}");  // 7 bytes: encoded
  rec.priv[4] = text("{\"a\":}");   // 6 bytes: left out
  Bytes out = encode(&rec, 0, kApp);
  std::string wire = std::string(reinterpret_cast<char*>(out.data()), out.size());
  EXPECT_EQ(std::string::npos, wire.find("phone"));

  // The first decoding gets its own copy, so out still holds the encoded bytes for the decoding
  // with the key number.
  Bytes copy = out;
  ProfileRecord plain;
  ASSERT_EQ((int32_t)out.size(), profile_decode_plain(copy.data(), (uint32_t)copy.size(), &plain, nullptr, 0));
  ASSERT_EQ(16u, plain.priv_key.len);
  EXPECT_EQ(0u, plain.priv[1].len % 16);  // ciphertext, kept as it is without a key number
  EXPECT_EQ(0u, plain.priv[4].len);

  ProfileRecord dec;
  ASSERT_EQ((int32_t)out.size(), profile_decode(out.data(), (uint32_t)out.size(), &dec, nullptr, 0, 0, kApp));
  EXPECT_EQ(json, str(dec.priv[1]));
  EXPECT_EQ("{\"a\":1}", str(dec.priv[2]));
  EXPECT_EQ(0u, dec.priv[4].len);
  // Bits 0 and 1 stand for tags 97 and 98. The six-byte field was never written, so it has no bit.
  EXPECT_EQ((uint64_t(1) << 0) | (uint64_t(1) << 1), dec.priv_present);

  // Every encoding draws a fresh key.
  Bytes again = encode(&rec, 0, kApp);
  ProfileRecord other;
  ASSERT_GT(profile_decode_plain(again.data(), (uint32_t)again.size(), &other, nullptr, 0), 0);
  ASSERT_EQ(16u, other.priv_key.len);
  EXPECT_NE(hex(plain.priv_key.data, 16), hex(other.priv_key.data, 16));
}

// A profile made by hand with a fixed key, so that the outcome of a wrong
// key number is the same on every run.
Bytes fixed_key_profile(uint32_t key_number, const char* field) {
  // The sixteen key bytes run from 0x30 to 0x99 in steps of seven, all different.
  uint8_t key[16];
  for (int i = 0; i < 16; i++) key[i] = (uint8_t)(0x30 + 7 * i);
  Blob key_blob = {90, 16, key};
  uint8_t k[16], iv[16];
  EXPECT_EQ(0, profile_key_derive(&key_blob, key_number, k, iv));
  uint8_t cipher[256];
  // The ciphertext length goes into a single length byte below, so field must be short enough to
  // encrypt to at most 255 bytes.
  int32_t n = ssl_aes_encrypt(reinterpret_cast<const uint8_t*>(field), (int32_t)strlen(field), k, 16, iv, cipher);
  EXPECT_GT(n, 0);
  // The items are uid 2 and then the key: fa 02 is tag 26 + 64 = 90, and 10 its sixteen bytes.
  Bytes out = from_hex(std::string(kStart) + "2502" + "fa02 10" + hex(key, 16));
  out.push_back(0xe1);  // tag 97, long form, one length byte
  out.push_back(0x03);
  out.push_back((uint8_t)n);
  out.insert(out.end(), cipher, cipher + n);
  Bytes end = from_hex(kEnd);
  out.insert(out.end(), end.begin(), end.end());
  return out;
}

// A wrong key number is no decoding error: the call still returns the full size and the other
// fields are intact. Only the private field comes back empty, so a caller cannot tell it from one
// that was never set.
TEST(ProfilePrivate, WrongKeyNumberEmptiesTheFields) {
  const char* field = "{\"secret\":\"only for the same application\"}";
  Bytes buf = fixed_key_profile(kApp, field);
  ProfileRecord rec;
  Bytes right = buf;
  ASSERT_EQ((int32_t)buf.size(), profile_decode(right.data(), (uint32_t)right.size(), &rec, nullptr, 0, 0, kApp));
  EXPECT_EQ(field, str(rec.priv[1]));

  // The first two numbers differ from the right one in a single bit, the lowest and the highest of
  // the sixteen that enter the derivation.
  for (uint32_t wrong : {kApp ^ 1u, kApp ^ 0x8000u, 1u}) {
    Bytes copy = buf;
    ASSERT_EQ((int32_t)buf.size(), profile_decode(copy.data(), (uint32_t)copy.size(), &rec, nullptr, 0, 0, wrong));
    EXPECT_EQ(0u, rec.priv[1].len) << wrong;
    EXPECT_EQ(2u, rec.uid);
  }
  // Key numbers differing only above bit 15 derive the same key.
  Bytes high = buf;
  ASSERT_GT(profile_decode(high.data(), (uint32_t)high.size(), &rec, nullptr, 0, 0, kApp | 0x10000u), 0);
  EXPECT_EQ(field, str(rec.priv[1]));
}

// Fields encrypted by an independent AES implementation (Python's
// "cryptography") under the same key derivation: key 30..3f, key number
// 0x5a17; tag 97 holds {"phone":"+1 555 0100"}, tag 98 a text that is not
// an object, tag 96 a plain field.
TEST(ProfilePrivate, ReadsFieldsEncryptedElsewhere) {
  Bytes buf = from_hex(
      "210025023702fa0210303132333435363738393a3b3c3d3e3fe10320c33cba19945ee862d018804700cba7cddb811bb24a67e8dff8"
      "0fd1db58380804e203205708c21970b5760620ab2ace1472695e4c9b58222a22b68096edb7818793dc4ce0030b7b22706c61696e"
      "223a317d2200");
  ProfileRecord rec;
  ASSERT_EQ((int32_t)buf.size(), profile_decode(buf.data(), (uint32_t)buf.size(), &rec, nullptr, 0, 0, kApp));
  EXPECT_EQ("{\"phone\":\"+1 555 0100\"}", str(rec.priv[1]));
  EXPECT_EQ(0u, rec.priv[2].len);
  EXPECT_EQ("{\"plain\":1}", str(rec.priv[0]));
  // The mask 2 names tag 98 alone, yet tag 97 was read above: decoding reports the mask but does
  // not apply it.
  EXPECT_EQ(2u, rec.private_allowed);
}

// Decryption alone does not prove the key right, so the result must also begin with an opening
// brace. Blanks and tabs may come before it and stay in the text handed out.
TEST(ProfilePrivate, PlaintextThatIsNotAnObjectIsEmptied) {
  Bytes json = fixed_key_profile(kApp, " \t{\"ok\":1}");
  Bytes other = fixed_key_profile(kApp, "plain words, no object");
  ProfileRecord rec;
  ASSERT_GT(profile_decode(json.data(), (uint32_t)json.size(), &rec, nullptr, 0, 0, kApp), 0);
  EXPECT_EQ(" \t{\"ok\":1}", str(rec.priv[1]));
  ASSERT_GT(profile_decode(other.data(), (uint32_t)other.size(), &rec, nullptr, 0, 0, kApp), 0);
  EXPECT_EQ(0u, rec.priv[1].len);
}

// A key of the wrong length and a field too short for a cipher block are treated differently: the
// first empties the private fields, the second leaves the field as received.
TEST(ProfilePrivate, UnusableKeyAndShortFields) {
  // A 15-byte key empties all eight fields, the short one too.
  Bytes bad_key = from_hex(std::string(kStart) + "fa02 0f" + std::string(30, '1') + "e0 03 07 7b2261223a317d" +
                           "e1 03 03 616263" + kEnd);
  ProfileRecord rec;
  ASSERT_GT(profile_decode(bad_key.data(), (uint32_t)bad_key.size(), &rec, nullptr, 0, 0, kApp), 0);
  EXPECT_EQ(0u, rec.priv[0].len);
  EXPECT_EQ(0u, rec.priv[1].len);
  // With a usable key, a field under 16 bytes is not decrypted and stays.
  Bytes good_key = from_hex(std::string(kStart) + "fa02 10" + std::string(32, '1') + "e1 03 07 7b2261223a317d" + kEnd);
  ASSERT_GT(profile_decode(good_key.data(), (uint32_t)good_key.size(), &rec, nullptr, 0, 0, kApp), 0);
  EXPECT_EQ("{\"a\":1}", str(rec.priv[1]));
}

// A fresh key is drawn only when there is a private field to encrypt. Otherwise the key already in
// the record is written, and the key number changes nothing in the output.
TEST(ProfilePrivate, KeyNumberWithoutPrivateFieldsKeepsTheRecordsKey) {
  ProfileRecord rec;
  memset(&rec, 0, sizeof rec);
  uint8_t key[16];
  for (int i = 0; i < 16; i++) key[i] = (uint8_t)i;
  rec.priv_key = Blob{90, 16, key};
  rec.uid = 4;
  Bytes out = encode(&rec, 0, kApp);
  EXPECT_EQ(std::string(kStart) + "2504" + "fa0210" + hex(key, 16) + kEnd, hex(out.data(), out.size()));
  // Without a key number the record's key is written unchanged as well.
  EXPECT_EQ(hex(out.data(), out.size()), [&] {
    Bytes plain = encode(&rec);
    return hex(plain.data(), plain.size());
  }());
}

// Mixing adds to byte i its index and bit i of the key number, modulo 256. With 0x8005, byte 2
// becomes 0 + 2 + 1 = 3, and byte 15 wraps: 0xff + 15 + 1 gives 0x0f. Only sixteen bits are used,
// one for each byte.
TEST(ProfileKey, MixAndDerive) {
  uint8_t b[16] = {0};
  b[15] = 0xff;
  profile_key_mix(b, 0x8005);  // bits 0, 2 and 15
  EXPECT_EQ("0101030304050607"
            "08090a0b0c0d0e0f",
            hex(b, 16));

  uint8_t k0[16], iv0[16], k1[16], iv1[16];
  uint8_t raw[16] = {0};
  Blob key = {90, 16, raw};
  ASSERT_EQ(0, profile_key_derive(&key, 0, k0, iv0));
  ASSERT_EQ(0, profile_key_derive(&key, 1, k1, iv1));
  // From a key of zeros and key number 0, only the indexes remain, so the derived key counts from
  // 00 to 0f. Key number 1 then raises just the first byte of key and iv.
  EXPECT_EQ("000102030405060708090a0b0c0d0e0f", hex(k0, 16));
  EXPECT_EQ(k0[0] + 1, k1[0]);
  EXPECT_EQ(iv0[0] + 1, iv1[0]);
  EXPECT_EQ(iv0[1] - 1, iv0[0]);  // one constant byte, mixed
  key.len = 15;
  EXPECT_EQ(-1, profile_key_derive(&key, 0, k0, iv0));

  uint8_t area[60];
  for (int i = 0; i < 60; i++) area[i] = (uint8_t)i;
  // With offset 2, the iv is copied unmixed from byte 2 of the area, and the key is taken from
  // byte 32 and mixed. The area counts up from 0, so each byte tells where it came from.
  ASSERT_EQ(0, profile_key_from_area(area, sizeof area, 2, 0, k0, iv0));
  EXPECT_EQ(hex(area + 2, 16), hex(iv0, 16));
  uint8_t second[16];
  memcpy(second, area + 32, 16);
  profile_key_mix(second, 0);
  EXPECT_EQ(hex(second, 16), hex(k0, 16));
  EXPECT_EQ(-1, profile_key_from_area(area, sizeof area, 15, 0, k0, iv0));
}

}  // namespace
