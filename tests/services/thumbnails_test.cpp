// Thumbnails: the settings of both passes for the budget cases as one
// table, and the outputs of create_thumbnails against their targets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/records.h"
#include "image_samples.h"
#include "services/image.h"

using namespace image_test;

namespace {

// A record whose message has message_bytes bytes (counted with its NUL).
RichInfo record(size_t message_bytes) {
  // The returned record points into this shared string, so a later call with a nonzero size
  // overwrites the text behind every earlier record. Each loop below builds one record per pass
  // and finishes with it before the next.
  static std::string text;
  RichInfo r;
  memset(&r, 0, sizeof r);
  if (message_bytes) {
    // The terminating NUL comes on top of these characters: 19999 of them count as 20000 in
    // bundle_text_size.
    text.assign(message_bytes, 'x');
    r.message = text.c_str();
  }
  return r;
}

struct Pass {
  uint32_t target;
  int quality, side, blur;
};

// Longer text shrinks both the byte target and the long side. A message of 19999 characters takes
// 20000 bytes and leaves 10464, one of 12000 takes 12001 and leaves 18463; both pairs add up to
// 30464. With little text the targets stop at 30000 and 22000.
TEST(Thumbnails, BudgetTable) {
  struct {
    const char* name;
    size_t text;  // message bytes
    int stored, sent, full_pair;
    Pass first, second;  // second all zero: no second pass
  } cases[] = {
      {"100-byte message", 100, 1, 1, 1, {30000, 75, 400, 0}, {22000, 60, 400, 0}},
      {"20000 bytes of text", 19999, 1, 1, 1, {10464, 75, 200, 0}, {10464, 60, 200, 0}},
      {"12000 bytes of text", 12000, 1, 1, 1, {18463, 75, 300, 0}, {18463, 60, 300, 0}},
      {"text over the budget counts as no budget", 31000, 1, 1, 1, {30000, 75, 200, 0}, {22000, 60, 200, 0}},
      {"picture: small blurred sent thumbnail", 100, 1, 1, 0, {30000, 75, 400, 0}, {22000, 35, 200, 2}},
      {"only the stored one", 100, 1, 0, 0, {30000, 75, 400, 0}, {0, 0, 0, 0}},
      {"only the sent one, full pair", 100, 0, 1, 1, {22000, 60, 400, 0}, {0, 0, 0, 0}},
      {"only the sent one, picture", 100, 0, 1, 0, {22000, 35, 200, 2}, {0, 0, 0, 0}},
      {"no text at all", 0, 1, 1, 1, {30000, 75, 400, 0}, {22000, 60, 400, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RichInfo r = record(c.text);
    ImageOptions first, second;
    // When only the sent thumbnail is wanted, its settings arrive in first, not in second, as the
    // rows with stored 0 and sent 1 expect.
    thumbnail_settings(800, 600, c.stored, c.sent, c.full_pair, &r, &first, &second);
    EXPECT_EQ(IMAGE_FORMAT_JPEG, first.format);
    EXPECT_EQ(c.first.target, first.target_bytes);
    EXPECT_EQ(c.first.quality, first.quality);
    EXPECT_EQ(c.first.side, first.max_long_side);
    EXPECT_EQ(c.first.blur, first.blur_percent);
    EXPECT_FLOAT_EQ(1.5f, first.aspect_limit);
    // The first result is kept only when a second pass follows, which takes both outputs.
    EXPECT_EQ(c.stored && c.sent ? 1 : 0, first.keep_result);
    EXPECT_EQ(c.second.target, second.target_bytes);
    EXPECT_EQ(c.second.quality, second.quality);
    EXPECT_EQ(c.second.side, second.max_long_side);
    EXPECT_EQ(c.second.blur, second.blur_percent);
  }
}

TEST(Thumbnails, SideAspectAndOrientation) {
  // These strings outlive the loop because the records hold bare pointers into them.
  std::string title = "t", subtitle = "s", message = "m";
  struct {
    const char* name;
    int w, h;
    // Zero requests no side and gives 400; other requests are held between 200 and 400.
    uint16_t side;
    double aspect;
    uint32_t fileflags;
    uint16_t filetype;
    int texts;  // title, subtitle and message set
    int long_side, max_w, max_h;
    // A requested aspect takes precedence over the one chosen for texts: 2.0 on a portrait gives
    // 1.7 even with all three set, while a landscape keeps 2.0.
    float aspect_limit;
    // Where both bits of 0xc0 are set, the image gets a width and height box instead of a long
    // side, and one bit remains: 0x40 for the landscape box, 0x80 for the portrait one. The short
    // edge is 400 / 1.5, truncated to 266.
    uint32_t fileflags_after;
  } cases[] = {
      {"landscape", 800, 600, 0, 0, 0, 0, 0, 400, 0, 0, 1.5f, 0},
      {"requested side 100 is raised to 200", 800, 600, 100, 0, 0, 0, 0, 200, 0, 0, 1.5f, 0},
      {"requested side 1000 is cut to 400", 800, 600, 1000, 0, 0, 0, 0, 400, 0, 0, 1.5f, 0},
      {"requested aspect", 800, 600, 0, 2.0, 0, 0, 0, 400, 0, 0, 2.0f, 0},
      {"portrait", 600, 800, 0, 0, 0, 0, 0, 400, 0, 0, 1.3f, 0},
      {"portrait of another file", 600, 800, 0, 0, 0, 10, 0, 400, 0, 0, 1.25f, 0},
      {"portrait with three texts: 1.0 raised to 1.01", 600, 800, 0, 0, 0, 0, 1, 400, 0, 0, 1.01f, 0},
      {"portrait with its own aspect and texts", 600, 800, 0, 2.0, 0, 0, 1, 400, 0, 0, 1.7f, 0},
      {"portrait shown as landscape", 600, 800, 0, 0, 0xc0, 0, 0, 0, 400, 266, 1.5f, 0x40},
      {"landscape shown as portrait", 800, 600, 0, 0, 0xc0, 0, 1, 0, 266, 400, 1.01f, 0x80},
      {"square is landscape", 600, 600, 0, 0, 0, 0, 1, 400, 0, 0, 1.5f, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RichInfo r = record(0);
    r.thumbnail_side = c.side;
    r.aspect = c.aspect;
    r.fileflags = c.fileflags;
    r.filetype = c.filetype;
    if (c.texts) {
      r.title = title.c_str();
      r.subtitle = subtitle.c_str();
      r.message = message.c_str();
    }
    ImageOptions first, second;
    // Only the stored thumbnail is requested, so first alone is checked. The call also rewrites
    // fileflags in the record, hence a fresh record for each case.
    thumbnail_settings(c.w, c.h, 1, 0, 1, &r, &first, &second);
    EXPECT_EQ(c.long_side, first.max_long_side);
    EXPECT_EQ(c.max_w, first.max_width);
    EXPECT_EQ(c.max_h, first.max_height);
    EXPECT_NEAR(c.aspect_limit, first.aspect_limit, 1e-5);
    EXPECT_EQ(c.fileflags_after, r.fileflags);
  }
}

// A long side and each output within its target, decoded back.
TEST(Thumbnails, OutputsWithinTheirTargets) {
  // The 4:3 source lets the expected height follow from the width: 400 gives 300, 200 gives 150.
  gdImagePtr in = photo(1600, 1200);
  struct {
    const char* name;
    size_t text;
    int full_pair;
    int stored_side, sent_side;
    uint32_t stored_max, sent_max;
  } cases[] = {
      {"picture", 100, 0, 400, 200, 30000, 22000},
      {"document", 100, 1, 400, 400, 30000, 22000},
      {"long text", 19999, 0, 200, 200, 10464, 10464},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RichInfo r = record(c.text);
    Blob stored = {0, 0, nullptr}, sent = {0, 0, nullptr};
    ASSERT_EQ(0, create_thumbnails(in, &stored, &sent, c.full_pair, &r));
    ASSERT_NE(nullptr, stored.data);
    ASSERT_NE(nullptr, sent.data);
    EXPECT_LE(stored.len, c.stored_max);
    EXPECT_LE(sent.len, c.sent_max);
    // Text and stored thumbnail share one budget, so their sum is checked too, with 512 bytes of
    // slack.
    EXPECT_LE(stored.len + bundle_text_size(&r), (uint32_t)THUMB_BUDGET + 512);
    gdImagePtr a = gdImageCreateFromJpegPtr((int)stored.len, stored.data);
    gdImagePtr b = gdImageCreateFromJpegPtr((int)sent.len, sent.data);
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(c.stored_side, image_width(a));
    EXPECT_EQ(c.stored_side * 3 / 4, image_height(a));
    EXPECT_EQ(c.sent_side, image_width(b));
    image_destroy(a);
    image_destroy(b);
    // The encoded buffers belong to the caller and are released separately from the images decoded
    // out of them.
    image_free_buffer(stored.data);
    image_free_buffer(sent.data);
  }
  EXPECT_EQ(1600, image_width(in)) << "the caller's image is untouched";
  Blob one = {0, 0, nullptr};
  RichInfo r = record(0);
  // A missing source image fails, and so does a call that asks for neither output.
  EXPECT_EQ(-1, create_thumbnails(nullptr, &one, nullptr, 1, &r));
  EXPECT_EQ(-1, create_thumbnails(in, nullptr, nullptr, 1, &r));
  ASSERT_EQ(0, create_thumbnails(in, &one, nullptr, 1, nullptr)) << "no record: no texts";
  EXPECT_LE(one.len, 30000u);
  image_free_buffer(one.data);
  image_destroy(in);
}

TEST(Thumbnails, BundleTextSize) {
  RichInfo r = record(0);
  EXPECT_EQ(0u, bundle_text_size(nullptr));
  EXPECT_EQ(0u, bundle_text_size(&r));
  r.message = "abc";
  r.title = "";
  r.fileurl = "https://x";
  r.custom = "c";
  // Each string that is set counts its NUL, so the empty title still adds 1, while null fields add
  // nothing: 4 + 1 + 10 + 2 = 17.
  EXPECT_EQ(4u + 1u + 10u + 2u, bundle_text_size(&r));
  // A nonzero datalen replaces the sum of the strings rather than adding to it: 77, not 94.
  r.datalen = 77;
  EXPECT_EQ(77u, bundle_text_size(&r)) << "raw bytes count as they are";
}

}  // namespace
