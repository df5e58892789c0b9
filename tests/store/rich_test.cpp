// Rich content bodies: exact bytes of every field the encoder writes, the
// items only read (receipts, presence, tag 14), cut and unterminated bodies,
// the content size limit, and packed locations.
#include "store/rich.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/tlv.h"
#include "support/log_capture.h"

namespace {

// An item's first byte holds its type in the low five bits and its length in the top three: 0 to 4
// is the length itself, 5 says that a length byte follows. So 3f 00 is type 31 with one zero byte,
// 20 00 is type 0 with one zero byte, and b3 0c opens type 19 with 12 bytes. Values are
// little-endian.
const char kEnd[] = "3f 00 20 00";  // the two end items

std::string hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    if (i) s += ' ';
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Takes two digits at a time, so each byte in the text needs both: "3f 00" gives {0x3f, 0x00}.
// Spaces between pairs are optional, and an empty string gives an empty vector.
std::vector<uint8_t> unhex(const std::string& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      i++;
      continue;
    }
    out.push_back((uint8_t)strtoul(text.substr(i, 2).c_str(), nullptr, 16));
    i += 2;
  }
  return out;
}

// The zeroed lat and lon stand for 0,0, which does not count as a position, so a test that sets no
// location gets no location item.
RichInfo zeroed() {
  RichInfo r;
  memset(&r, 0, sizeof r);
  return r;
}

// A body in an exact-size heap block, so that reads past it are caught.
struct Body {
  explicit Body(const std::vector<uint8_t>& bytes) : len(bytes.size()) {
    // malloc(0) may return null; asking for one byte keeps data non-null for an empty body.
    data = (uint8_t*)malloc(len ? len : 1);
    if (len) memcpy(data, bytes.data(), len);
  }
  ~Body() { free(data); }
  // The destructor frees data, so a copy would free the same block twice.
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;
  // The end pointer itself is outside: a text that started there would have no byte in the body,
  // not even its NUL.
  bool inside(const void* p) const { return p >= (const void*)data && p < (const void*)(data + len); }
  uint8_t* data;
  size_t len;
};

// The encoder allocates out.data and the caller releases it with free. A refused record leaves the
// blob empty, so the result is then "" and the caller's comparison fails as well.
std::string encode_hex(const RichInfo& r) {
  Blob out = {};
  EXPECT_EQ(rich_encode(&r, &out), 0);
  std::string s = hex(out.data, out.len);
  free(out.data);
  return s;
}

// Pointers to members let one loop check each text field. RichInfo::text is left out because it
// comes from tag 14, which the encoder does not write.
const char* const RichInfo::*const kTexts[] = {
    &RichInfo::fileurl, &RichInfo::title,    &RichInfo::subtitle, &RichInfo::custom,
    &RichInfo::message, &RichInfo::filename, &RichInfo::footer,   &RichInfo::mimetype,
};

// A std::string must not be built from a null pointer; the marker lets null fields be compared and
// printed.
std::string text_or_null(const char* t) { return t ? t : "(null)"; }

// Every field the encoder writes reads back equal; texts point into the body.
void expect_same_written(const RichInfo& in, const RichInfo& out, const Body& body) {
  // Location fields are not compared here: packing rounds them, so LocationItems checks them
  // against their own expected values.
  EXPECT_EQ(out.filetype, in.filetype);
  EXPECT_EQ(out.filesubtype, in.filesubtype);
  EXPECT_EQ(out.fileflags, in.fileflags);
  EXPECT_EQ(out.filesize, in.filesize);
  for (auto field : kTexts) {
    const char* text = in.*field;
    // strspn counts the leading blanks. For "" it is 0 < 0 and for " \t\n" 3 < 3, so null is
    // expected; for " a " it is 1 < 3, so the text is expected back with its blanks.
    const char* want = text && strspn(text, " \t\r\n") < strlen(text) ? text : nullptr;  // blank: not written
    EXPECT_EQ(text_or_null(out.*field), text_or_null(want));
    if (out.*field) {
      EXPECT_TRUE(body.inside(out.*field));
    }
  }
  EXPECT_EQ(out.thumbnail_len, in.thumbnail ? in.thumbnail_len : 0);
  if (out.thumbnail_len) {
    EXPECT_TRUE(body.inside(out.thumbnail));
    EXPECT_EQ(memcmp(out.thumbnail, in.thumbnail, in.thumbnail_len), 0);
  }
  EXPECT_EQ(out.aux16, in.aux16);
  EXPECT_EQ(out.aux64, in.aux64);
}

struct RoundTrip {
  const char* name;
  // The setters capture nothing, which is what lets the lambdas in the table convert to this plain
  // function pointer.
  void (*set)(RichInfo*);
  const char* items;  // the body before the end items
};

const uint8_t kJpeg[] = {0xff, 0xd8, 0xff};

// Leaves location at 0, so the encoder has to pack lat and lon itself. CutBodies and the test
// without end items also use this record, to get a body holding each item kind the encoder writes.
void set_all(RichInfo* r) {
  r->filetype = 3;
  r->filesubtype = 0x100;
  r->fileflags = 0x80000001u;
  r->filesize = 300000;
  r->fileurl = "https://x/y";
  r->title = "T";
  r->subtitle = "S";
  r->custom = "{}";
  r->message = "hi";
  r->filename = "a.jpg";
  r->footer = "F";
  r->mimetype = "image/png";
  r->thumbnail = kJpeg;
  r->thumbnail_len = 3;
  r->lat = -33.86882;
  r->lon = 151.20929;
  r->location_extra = 7;
  r->aux16 = 0xffff;
  r->aux64 = 1ull << 40;
}

// Integers lose their high zero bytes: 300000 is 0x0493e0, so it is written as 71 (type 17, length
// 3) and e0 93 04. Texts include their NUL in the length, so "T" takes two bytes. The last row
// also fixes the order of the items, which does not follow the type numbers.
const RoundTrip kRoundTrips[] = {
    {"empty", [](RichInfo*) {}, ""},
    {"filetype", [](RichInfo* r) { r->filetype = 3; }, "30 03"},
    {"filetype wide", [](RichInfo* r) { r->filetype = 0x1234; }, "50 34 12"},
    {"filesubtype", [](RichInfo* r) { r->filesubtype = 0x100; }, "4b 00 01"},
    {"fileflags", [](RichInfo* r) { r->fileflags = 0x80000001u; }, "92 01 00 00 80"},
    {"filesize trimmed", [](RichInfo* r) { r->filesize = 300000; }, "71 e0 93 04"},
    {"fileurl", [](RichInfo* r) { r->fileurl = "https://x/y"; }, "b3 0c 68 74 74 70 73 3a 2f 2f 78 2f 79 00"},
    {"title", [](RichInfo* r) { r->title = "T"; }, "41 54 00"},
    {"subtitle", [](RichInfo* r) { r->subtitle = "S"; }, "48 53 00"},
    {"custom", [](RichInfo* r) { r->custom = "{}"; }, "6f 7b 7d 00"},
    {"message", [](RichInfo* r) { r->message = "hi"; }, "62 68 69 00"},
    {"message with blanks inside", [](RichInfo* r) { r->message = " a "; }, "82 20 61 20 00"},
    {"blank message", [](RichInfo* r) { r->message = " \t\n"; }, ""},
    {"empty message", [](RichInfo* r) { r->message = ""; }, ""},
    {"filename", [](RichInfo* r) { r->filename = "a.jpg"; }, "ac 06 61 2e 6a 70 67 00"},
    {"footer", [](RichInfo* r) { r->footer = "F"; }, "49 46 00"},
    {"mimetype", [](RichInfo* r) { r->mimetype = "image/png"; }, "aa 0a 69 6d 61 67 65 2f 70 6e 67 00"},
    {"thumbnail",
     [](RichInfo* r) {
       // A thumbnail is raw bytes with an explicit length: 64 is type 4 with length 3, and no NUL
       // is added.
       r->thumbnail = kJpeg;
       r->thumbnail_len = 3;
     },
     "64 ff d8 ff"},
    {"thumbnail without bytes", [](RichInfo* r) { r->thumbnail_len = 3; }, ""},
    {"aux16", [](RichInfo* r) { r->aux16 = 0xffff; }, "5a ff ff"},
    {"aux64 trimmed", [](RichInfo* r) { r->aux64 = 1ull << 40; }, "be 06 00 00 00 00 00 01"},
    {"location extra without a location", [](RichInfo* r) { r->location_extra = 7; }, ""},
    {"every field", set_all,
     "30 03 4b 00 01 92 01 00 00 80 71 e0 93 04 b3 0c 68 74 74 70 73 3a 2f 2f 78 2f 79 00 41 54 00 48 53 00 "
     "6f 7b 7d 00 62 68 69 00 ac 06 61 2e 6a 70 67 00 49 46 00 aa 0a 69 6d 61 67 65 2f 70 6e 67 00 64 ff d8 ff "
     "a6 08 ec 7b 86 eb c7 a0 d4 4f 27 07 5a ff ff be 06 00 00 00 00 00 01"},
};

TEST(RichCodec, RoundTripOfEveryWrittenField) {
  for (const RoundTrip& c : kRoundTrips) {
    SCOPED_TRACE(c.name);
    RichInfo in = zeroed();
    c.set(&in);
    std::string want = std::string(c.items) + (c.items[0] ? " " : "") + kEnd;
    std::string got = encode_hex(in);
    EXPECT_EQ(got, want);

    Body body(unhex(got));
    RichInfo out;
    // A non-zero fill shows up any field that the decoder leaves unset; it must initialize the
    // record itself, not rely on a cleared one.
    memset(&out, 0x5a, sizeof out);
    ASSERT_EQ(rich_decode(body.data, (int32_t)body.len, &out), 0);
    expect_same_written(in, out, body);
    EXPECT_EQ(out.has_presence, 0);
    EXPECT_EQ(out.acked_mid, 0u);
    EXPECT_EQ(out.text, nullptr);
  }
}

TEST(RichCodec, TwoLetterMessageIsOneItemAndTheEndItems) {
  RichInfo in = zeroed();
  in.message = "ok";
  Blob out = {};
  ASSERT_EQ(rich_encode(&in, &out), 0);
  // 0x62 is type 2 with length 3: the two letters and the NUL. The bytes are spelled out here so
  // that this check does not depend on hex().
  const uint8_t want[] = {0x62, 'o', 'k', 0, 0x3f, 0, 0x20, 0};
  ASSERT_EQ(out.len, sizeof want);
  EXPECT_EQ(memcmp(out.data, want, sizeof want), 0);
  free(out.data);
}

TEST(RichCodec, LocationItems) {
  // A non-zero location is written as given and lat and lon are ignored, as the -720 row shows;
  // with 0 the encoder packs lat and lon. The low half, longitude, comes first in the bytes: ec 7b
  // 86 eb is 0xeb867bec, then c7 a0 d4 4f is the latitude 0x4fd4a0c7. After decoding, -720 in both
  // means that no location item was read.
  struct {
    const char* name;
    double lat, lon;
    uint64_t location;
    uint16_t extra;
    const char* items;
    double lat_out, lon_out;  // decoded
    int has_location;
  } cases[] = {
      // Packed from single precision (from the doubles: 1339334859, 3951459313 units).
      {"Sydney", -33.86882, 151.20929, 0, 7, "a6 08 ec 7b 86 eb c7 a0 d4 4f 27 07", -33.86882019042969,
       151.20928955078125, 1},
      {"no extra", -33.86882, 151.20929, 0, 0, "a6 08 ec 7b 86 eb c7 a0 d4 4f", -33.86882019042969, 151.20928955078125,
       1},
      {"packed value given", -720, -720, 0x4fd4a0c7eb867becull, 0, "a6 08 ec 7b 86 eb c7 a0 d4 4f", -33.86882019042969,
       151.20928955078125, 1},
      {"next to 0,0", 0.005, 0.005, 0, 7, "", -720, -720, 0},
      {"south of 0,0", -0.005, 0.005, 0, 0, "a6 08 83 bb 00 80 78 00 fe 7f", -0.00499725341796875, 0.0050048828125, 1},
      // Valid, but its packed value is 0: nothing is written.
      {"south-west corner", -90, -180, 0, 7, "", -720, -720, 0},
      {"beyond the pole", 90.5, 0, 0, 7, "", -720, -720, 0},
      {"north-east corner", 90, 180, 0, 0, "a6 08 00 a5 ff ff 00 a5 ff ff", 90, 180, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RichInfo in = zeroed();
    in.lat = c.lat;
    in.lon = c.lon;
    in.location = c.location;
    in.location_extra = c.extra;
    std::string got = encode_hex(in);
    EXPECT_EQ(got, std::string(c.items) + (c.items[0] ? " " : "") + kEnd);
    EXPECT_EQ(in.location, c.location);  // the record is not changed

    Body body(unhex(got));
    RichInfo out = zeroed();
    ASSERT_EQ(rich_decode(body.data, (int32_t)body.len, &out), 0);
    // Exact comparison works because the expected values are single-precision results widened to
    // double, not the decimal inputs.
    EXPECT_EQ(out.lat, c.lat_out);
    EXPECT_EQ(out.lon, c.lon_out);
    EXPECT_EQ(out.has_location, c.has_location);
    // The extra value travels only beside a location item, so it is lost when the position is not
    // written, even if it was 7.
    EXPECT_EQ(out.location_extra, c.items[0] ? c.extra : 0);
  }
}

// Bodies built by hand: items the encoder never writes, numbers too wide for
// their field, texts without their NUL, end items and unknown tags.
TEST(RichCodec, DecodesHandBuiltBodies) {
  // A value that does not fit its field is dropped without failing the body: three bytes for
  // filetype leave it 0, and a text without its NUL leaves the field null while the next item is
  // still read. Each check sees the record after a decode that returned 0.
  struct {
    const char* name;
    const char* body;
    bool (*check)(const RichInfo&);
  } cases[] = {
      {"tag 14 text", "6e 6f 6b 00 3f 00 20 00", [](const RichInfo& r) { return r.text && !strcmp(r.text, "ok"); }},
      {"read receipt", "b4 08 08 07 06 05 04 03 02 01 3f 00 20 00",
       [](const RichInfo& r) { return r.acked_mid == 0x0102030405060708ull && !r.has_presence; }},
      {"short receipt id", "54 34 12 3f 00", [](const RichInfo& r) { return r.acked_mid == 0x1234; }},
      {"presence", "35 02 96 10 27 00 00 77 e0 93 04 3f 00 20 00",
       [](const RichInfo& r) {
         // 35 02 is type 21, the presence type, and it alone sets has_presence, even when its
         // value is empty or too wide. 96 carries the value 0x2710 = 10000 and 77 the interval
         // 0x0493e0 = 300000.
         return r.has_presence == 1 && r.presence_type == 2 && r.presence_value == 10000 &&
                r.presence_interval == 300000;
       }},
      {"empty presence type", "15 3f 00",
       [](const RichInfo& r) { return r.has_presence == 1 && r.presence_type == 0; }},
      {"presence type too wide", "b5 05 01 00 00 00 01 3f 00",
       [](const RichInfo& r) { return r.has_presence == 1 && r.presence_type == 0; }},
      {"presence value alone", "56 01 02",
       [](const RichInfo& r) { return r.has_presence == 0 && r.presence_value == 0x201; }},
      {"filetype too wide", "70 01 02 03 3f 00", [](const RichInfo& r) { return r.filetype == 0; }},
      {"receipt id too wide", "b4 09 01 01 01 01 01 01 01 01 01", [](const RichInfo& r) { return r.acked_mid == 0; }},
      {"location too wide", "a6 09 ec 7b 86 eb c7 a0 d4 4f 00",
       [](const RichInfo& r) { return r.location == 0 && r.lat == -720 && r.lon == -720 && !r.has_location; }},
      // Units one past 0,0 read back as 0,0 in single precision: no position.
      {"units next to 0,0", "a6 08 81 d2 ff 7f 81 d2 ff 7f",
       [](const RichInfo& r) {
         // Each half is 2147472001, one above the 2147472000 that stands for 0 degrees. That unit
         // is far smaller than a single-precision step at this size, so it rounds away.
         return r.location == 0x7fffd2817fffd281ull && r.lat == 0 && r.lon == 0 && !r.has_location;
       }},
      {"text without its NUL", "42 68 69 41 54 00",
       [](const RichInfo& r) { return !r.message && r.title && !strcmp(r.title, "T"); }},
      {"last text without its NUL", "41 54 00 63 68 69 21",
       [](const RichInfo& r) { return !r.message && r.title && !strcmp(r.title, "T"); }},
      {"empty text", "02 41 54 00", [](const RichInfo& r) { return !r.message && r.title; }},
      {"later text wins", "62 68 69 00 62 79 6f 00", [](const RichInfo& r) { return !strcmp(r.message, "yo"); }},
      {"unknown tags skipped", "59 01 02 bb 00 e8 01 02 aa bb 62 68 69 00",
       [](const RichInfo& r) { return !strcmp(r.message, "hi"); }},
      {"end mark ends", "3f 00 62 68 69 00", [](const RichInfo& r) { return !r.message; }},
      {"empty end item ends", "00 62 68 69 00", [](const RichInfo& r) { return !r.message; }},
      {"no end items", "62 68 69 00 30 03",
       [](const RichInfo& r) { return !strcmp(r.message, "hi") && r.filetype == 3; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Body body(unhex(c.body));
    RichInfo out;
    memset(&out, 0x5a, sizeof out);
    ASSERT_EQ(rich_decode(body.data, (int32_t)body.len, &out), 0);
    EXPECT_TRUE(c.check(out));
    for (auto field : kTexts) {
      if (out.*field) {
        EXPECT_TRUE(body.inside(out.*field));
      }
    }
    // No item fills these two fields, yet the decoder must still clear them: the record was filled
    // with 0x5a.
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(out.filepath, nullptr);
  }
}

TEST(RichCodec, BadLengthIsRefused) {
  LogCapture log;
  const uint8_t one[] = {0x00};
  RichInfo out = zeroed();
  out.filetype = 9;
  // One byte is refused even though 00 is a whole empty end item: a body needs at least two bytes.
  EXPECT_EQ(rich_decode(one, 1, &out), -1);
  // A null body is reported with the same message as a bad length, so the log shows the
  // harmless-looking 8.
  EXPECT_EQ(rich_decode(nullptr, 8, &out), -1);
  EXPECT_EQ(rich_decode(one, 0, &out), -1);
  EXPECT_EQ(rich_decode(one, -5, &out), -1);
  EXPECT_EQ(out.filetype, 9);  // untouched
  EXPECT_EQ(log.count("*** BUG *** rich_decode failed: bad len 1\n"), 1u);
  EXPECT_EQ(log.count("(rich_decode): *** BUG *** rich_decode failed: bad len 8\n"), 1u);
  EXPECT_EQ(log.count("rich_decode failed: bad len 0\n"), 1u);
  EXPECT_EQ(log.count("rich_decode failed: bad len -5\n"), 1u);
}

// Every prefix of a full body: one that ends between items, or anywhere past
// the end mark, decodes (and encodes back to its items and the end items);
// one that cuts an item before the end mark fails.
TEST(RichCodec, CutBodies) {
  RichInfo in = zeroed();
  set_all(&in);
  std::vector<uint8_t> full = unhex(encode_hex(in));
  std::vector<size_t> ends;
  for (size_t pos = 0; pos < full.size();) {
    uint16_t type;
    uint32_t len;
    // The return value is the size of the whole item, header and value together, so adding it to
    // pos lands on the next header. The offsets collected in ends are the cuts that leave whole
    // items.
    int n = tlv_decode(full.data() + pos, (uint32_t)(full.size() - pos), &type, &len, nullptr);
    ASSERT_GT(n, 0);
    pos += (size_t)n;
    ends.push_back(pos);
  }
  LogCapture log;
  int refused = 0;
  // The last item, 20 00, takes two bytes. The decoder stops at the mark before it, so a cut
  // inside or before that last item still decodes.
  const size_t end_mark = full.size() - 2;  // offset just past the end mark
  // Starts at 2 because a one-byte body is refused by the length check, which logs another message
  // and would upset the count of "type" lines below.
  for (size_t cut = 2; cut < full.size(); cut++) {
    SCOPED_TRACE(cut);
    Body body(std::vector<uint8_t>(full.begin(), full.begin() + cut));
    RichInfo out;
    bool whole_items = cut >= end_mark || std::find(ends.begin(), ends.end(), cut) != ends.end();
    if (!whole_items) {
      EXPECT_EQ(rich_decode(body.data, (int32_t)body.len, &out), -1);
      refused++;
      continue;
    }
    ASSERT_EQ(rich_decode(body.data, (int32_t)body.len, &out), 0);
    // A body cut past the end mark still contains it, so the two bytes of 3f 00 are taken off
    // before kEnd is added.
    std::string items = hex(body.data, std::min(cut, end_mark - 2));
    EXPECT_EQ(encode_hex(out), items + " " + kEnd);
  }
  EXPECT_EQ(log.count("rich_decode failed: type "), (size_t)refused);
  // Keeps the count above from passing with few or no refused cuts.
  EXPECT_GT(refused, 40);

  // A header cut after its type: the type is named.
  Body url(unhex("b3 0c 68"));
  RichInfo out;
  // b3 0c announces 12 bytes for type 19, but only one follows.
  EXPECT_EQ(rich_decode(url.data, (int32_t)url.len, &out), -1);
  EXPECT_TRUE(log.contains("*** BUG *** rich_decode failed: type 19 rv -1\n"));
}

TEST(RichCodec, BodyWithoutEndItemsKeepsEveryItem) {
  RichInfo in = zeroed();
  set_all(&in);
  std::vector<uint8_t> full = unhex(encode_hex(in));
  // Drops both end items, two bytes each; running out of bytes between items ends a body just as
  // the mark does.
  Body body(std::vector<uint8_t>(full.begin(), full.end() - 4));
  RichInfo out;
  ASSERT_EQ(rich_decode(body.data, (int32_t)body.len, &out), 0);
  expect_same_written(in, out, body);
  EXPECT_EQ(out.location_extra, 7);
  EXPECT_EQ(out.has_location, 1);
}

TEST(RichCodec, ContentSizeLimit) {
  // Content size: each of the eight texts counts its length + 1 (1 when
  // null), plus the thumbnail length.
  struct {
    // The largest accepted content size is 31871: a message of 31863 counts 31864, and the seven
    // null texts add 7. One more byte makes 31872 and is refused. Without a message the eight
    // texts count 8, so a thumbnail of 31863 also reaches 31871.
    size_t message_len;  // 0: no message
    int32_t thumbnail_len;
    int result;
  } cases[] = {
      {31863, 0, 0}, {31864, 0, -1}, {31763, 100, 0}, {31764, 100, -1}, {0, 31863, 0}, {0, 31864, -1}, {0, -40000, 0},
  };
  // Longer than the largest thumbnail length in the table, so the encoder never reads past it.
  std::vector<uint8_t> thumb(40000, 0xab);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.message_len << " + " << c.thumbnail_len);
    std::string text(c.message_len, 'm');
    RichInfo in = zeroed();
    if (c.message_len) in.message = text.c_str();
    in.thumbnail = thumb.data();
    in.thumbnail_len = c.thumbnail_len;
    // The non-zero start values show that a refused encode resets the length instead of leaving
    // the blob as it was.
    Blob out = {7, 7, nullptr};
    ASSERT_EQ(rich_encode(&in, &out), c.result);
    if (c.result != 0) {
      EXPECT_EQ(out.data, nullptr);
      EXPECT_EQ(out.len, 0u);
      continue;
    }
    Body body(std::vector<uint8_t>(out.data, out.data + out.len));
    free(out.data);
    RichInfo back;
    ASSERT_EQ(rich_decode(body.data, (int32_t)body.len, &back), 0);
    EXPECT_EQ(back.message ? strlen(back.message) : 0, c.message_len);
    EXPECT_EQ(back.thumbnail_len, c.thumbnail_len > 0 ? c.thumbnail_len : 0);
  }
}

// Validity, packed halves and the unpacked degrees of one position. The
// inputs are single-precision: 0.01f lies below 0.01, and -0.005f, 0.005f
// pack one longitude unit below the double product.
TEST(Location, PackAndUnpack) {
  // Latitude is (lat + 90) * 23860800 in the high half and longitude (lon + 180) * 11930400 in the
  // low half, so 90 and 180 both give 4294944000. For -0.005f the high half is 2147472000 - 119304
  // = 2147352696.
  struct {
    float lat, lon;
    int valid;
    uint32_t hi, lo;          // packed halves
    double lat_out, lon_out;  // location_unpack of them
  } cases[] = {
      {90, 180, 1, 4294944000u, 4294944000u, 90, 180},
      {-90, -180, 1, 0, 0, -90, -180},
      {0.005f, 0.005f, 0, 0, 0, -90, -180},
      {-0.005f, 0.005f, 1, 2147352696u, 2147531651u, -0.00499725341796875, 0.0050048828125},
      {0.005f, -0.005f, 1, 2147591303u, 2147412348u, 0.00499725341796875, -0.0050048828125},
      {0.01f, 0, 0, 0, 0, -90, -180},
      {0.0101f, 0, 1, 2147712994u, 2147472000u, 0.010101318359375, 0},
      {52.520008f, 13.404954f, 1, 3400641408u, 2307398462u, 52.52000427246094, 13.404953002929688},
      {90.0001f, 0, 0, 0, 0, -90, -180},
      {0, -180.0001f, 0, 0, 0, -90, -180},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lat << "," << c.lon);
    // Around 0,0 validity is lopsided: 0.005 with 0.005 is refused, but making either one negative
    // is accepted.
    EXPECT_EQ(location_valid(c.lat, c.lon), c.valid);
    uint64_t packed = location_pack(c.lat, c.lon);
    // An invalid position packs to 0, the same value as the valid corner -90,-180, so the packed
    // number alone cannot tell them apart.
    EXPECT_EQ((uint32_t)(packed >> 32), c.hi);
    EXPECT_EQ((uint32_t)packed, c.lo);
    RichInfo r = zeroed();
    location_unpack(packed, &r);
    EXPECT_EQ(r.lat, c.lat_out);
    EXPECT_EQ(r.lon, c.lon_out);
    // The mark follows the unpacked degrees, not the input: a refused position packs to 0, which
    // unpacks to the valid corner and sets it.
    EXPECT_EQ(r.has_location, location_valid((float)c.lat_out, (float)c.lon_out));
  }
}

TEST(Location, UnpackLeavesAnEarlierMarkOfAnInvalidResult) {
  RichInfo r = zeroed();
  r.has_location = 1;
  // Unpacking sets the mark for a valid result but does not clear it for an invalid one, so a
  // record that is used again must have has_location reset first.
  location_unpack(0x7fffd2817fffd281ull, &r);  // one unit past 0,0 reads as 0,0
  EXPECT_EQ(r.lat, 0.0);
  EXPECT_EQ(r.lon, 0.0);
  EXPECT_EQ(r.has_location, 1);
  // Halves go up to 4294967295, above the 4294944000 that stands for 90 degrees, so all ones
  // unpacks to about 90.001.
  location_unpack(0xffffffffffffffffull, &r);
  EXPECT_GT(r.lat, 90.0);
  EXPECT_EQ(r.has_location, 1);
  r.has_location = 0;
  location_unpack(0xffffffffffffffffull, &r);
  EXPECT_EQ(r.has_location, 0);
}

}  // namespace
