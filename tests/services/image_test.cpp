// The image layer on pictures the tests make: fitting checked by sampled
// pixels of a four-quadrant image, processing (quality search, PNG levels),
// the JPEG writer's output as an independent decoder sees it, decoding from
// bytes, files and raw pixels, the format sniff and the size cap.
#include "services/image.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstring>
#include <string>

#include "image_samples.h"

using namespace image_test;

namespace {

// A point in the fitted result and the quadrant colour expected there. The colour is compared
// after nearest_quadrant_colour has snapped the pixel, so small rounding from scaling does not
// matter.
struct Sample {
  int x, y, colour;
};

// One call of image_fit with its expected outcome. The rows of kFits fill the fields by position,
// so a field added here has to be added at the same place in each row.
struct FitCase {
  const char* name;
  int w, h;     // source
  gdRect crop;  // zeros: all
  // 0 keeps the centre of the side being cut, 1 its start and 2 its end. When a width of 4000 is
  // cut to 1500, mode 1 keeps x from 0 to 1499, which lies wholly left of the middle at 2000, so
  // only red and blue remain.
  int mode;     // crop mode
  // Limits handed to image_fit as they are, where 0 leaves a limit out. For the pixel budget,
  // 20000 of 2000000 pixels is a ratio of 0.01, so each side shrinks by its square root, 0.1: 2000
  // x 1000 becomes 200 x 100.
  uint32_t mw, mh, side, pixels;
  // Long side over short side, whichever way the picture lies: with 1.5, 4000 x 1000 is cut to
  // 1500 x 1000 and 1000 x 4000 to 1000 x 1500. Scaling 1500 down to 400 takes 1000 to 266.67,
  // which is expected as 266.
  float aspect;
  int out_w, out_h;  // result size
  Sample samples[4];
};

// Each case scales a quadrant picture; samples stay clear of the edges
// between quadrants, where bilinear scaling blends.
const FitCase kFits[] = {
    {"wide, long side 400, aspect 1.5, centre",
     4000,
     1000,
     {0, 0, 0, 0},
     0,
     0,
     0,
     400,
     0,
     1.5f,
     400,
     266,
     {{10, 10, kRed}, {390, 10, kGreen}, {10, 255, kBlue}, {390, 255, kWhite}}},
    {"wide, crop from the start",
     4000,
     1000,
     {0, 0, 0, 0},
     1,
     0,
     0,
     400,
     0,
     1.5f,
     400,
     266,
     {{10, 10, kRed}, {390, 10, kRed}, {10, 255, kBlue}, {390, 255, kBlue}}},
    {"wide, crop from the end",
     4000,
     1000,
     {0, 0, 0, 0},
     2,
     0,
     0,
     400,
     0,
     1.5f,
     400,
     266,
     {{10, 10, kGreen}, {390, 10, kGreen}, {10, 255, kWhite}, {390, 255, kWhite}}},
    {"tall, long side 400, aspect 1.5, centre",
     1000,
     4000,
     {0, 0, 0, 0},
     0,
     0,
     0,
     400,
     0,
     1.5f,
     266,
     400,
     {{10, 10, kRed}, {255, 10, kGreen}, {10, 390, kBlue}, {255, 390, kWhite}}},
    {"tall, crop from the start",
     1000,
     4000,
     {0, 0, 0, 0},
     1,
     0,
     0,
     400,
     0,
     1.5f,
     266,
     400,
     {{10, 10, kRed}, {255, 10, kGreen}, {10, 390, kRed}, {255, 390, kGreen}}},
    {"tall, crop from the end",
     1000,
     4000,
     {0, 0, 0, 0},
     2,
     0,
     0,
     400,
     0,
     1.5f,
     266,
     400,
     {{10, 10, kBlue}, {255, 10, kWhite}, {10, 390, kBlue}, {255, 390, kWhite}}},
    {"box: width and height",
     2000,
     1000,
     {0, 0, 0, 0},
     0,
     500,
     500,
     0,
     0,
     0,
     500,
     500,
     {{10, 10, kRed}, {490, 10, kGreen}, {10, 490, kBlue}, {490, 490, kWhite}}},
    {"width only keeps the aspect",
     2000,
     1000,
     {0, 0, 0, 0},
     0,
     500,
     0,
     0,
     0,
     0,
     500,
     250,
     {{10, 10, kRed}, {490, 10, kGreen}, {10, 240, kBlue}, {490, 240, kWhite}}},
    {"pixel budget",
     2000,
     1000,
     {0, 0, 0, 0},
     0,
     0,
     0,
     0,
     20000,
     0,
     200,
     100,
     {{5, 5, kRed}, {195, 5, kGreen}, {5, 95, kBlue}, {195, 95, kWhite}}},
    {"crop rectangle: the green quadrant",
     2000,
     1000,
     {1000, 0, 1000, 500},
     0,
     0,
     0,
     0,
     0,
     0,
     1000,
     500,
     {{0, 0, kGreen}, {999, 0, kGreen}, {0, 499, kGreen}, {999, 499, kGreen}}},
    {"crop rectangle scaled",
     2000,
     1000,
     {0, 500, 1000, 500},
     0,
     0,
     0,
     200,
     0,
     0,
     200,
     100,
     {{2, 2, kBlue}, {197, 2, kBlue}, {2, 97, kBlue}, {197, 97, kBlue}}},
    {"a target larger than the image is the image",
     300,
     200,
     {0, 0, 0, 0},
     0,
     600,
     600,
     0,
     0,
     0,
     300,
     200,
     {{10, 10, kRed}, {290, 10, kGreen}, {10, 190, kBlue}, {290, 190, kWhite}}},
};

// Four samples per case tell which part of the source survived: a wrong crop offset swaps or
// repeats colours even when the result has the right size.
TEST(ImageFit, CasesBySampledPixels) {
  for (const FitCase& c : kFits) {
    SCOPED_TRACE(c.name);
    gdImagePtr in = quadrants(c.w, c.h);
    // A zero width stands for no crop rectangle, and image_fit takes that as a null pointer.
    const gdRect* crop = c.crop.width ? &c.crop : nullptr;
    gdImagePtr out = image_fit(in, crop, c.mode, c.mw, c.mh, c.side, c.pixels, c.aspect);
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(c.out_w, image_width(out));
    EXPECT_EQ(c.out_h, image_height(out));
    for (const Sample& s : c.samples) EXPECT_EQ(s.colour, nearest_quadrant_colour(out, s.x, s.y)) << s.x << "," << s.y;
    EXPECT_EQ(c.w, image_width(in)) << "the input stays as it was";
    // image_fit may hand back its input, as in the case whose target is larger than the image, so
    // the result is destroyed separately only when it is another image.
    if (out != in) image_destroy(out);
    image_destroy(in);
  }
}

// k = 0.98 is within 3 % of 1: the image is cut to 980 x 980 from its
// top-left corner, pixel for pixel, not scaled.
TEST(ImageFit, WithinThreePercentCropsWithoutScaling) {
  gdImagePtr in = quadrants(1000, 1000);
  // (979, 979) is the last pixel inside the 980 x 980 cut. Both marked colours differ from their
  // surroundings, so resampling would blend them and the exact comparisons below would fail.
  gdImageSetPixel(in, 979, 979, 0xff00ff);
  gdImageSetPixel(in, 3, 7, 0x123456);
  gdImagePtr out = image_fit_side(in, 980, 0);
  ASSERT_NE(nullptr, out);
  // Besides proving that a cut was made, this has to hold before both pointers are destroyed at
  // the end.
  ASSERT_NE(in, out);
  EXPECT_EQ(980, image_width(out));
  EXPECT_EQ(980, image_height(out));
  EXPECT_EQ(0xff00ff, gdImageGetTrueColorPixel(out, 979, 979));
  EXPECT_EQ(0x123456, gdImageGetTrueColorPixel(out, 3, 7));
  image_destroy(out);
  image_destroy(in);
}

// Three ways of having nothing to do: no limits at all, a box equal to the image, and a long side
// of 1200 above the image's 300. All give the same pointer back, so there is one image to destroy.
TEST(ImageFit, NothingToDoGivesTheInputItself) {
  gdImagePtr in = quadrants(300, 200);
  EXPECT_EQ(in, image_fit(in, nullptr, 0, 0, 0, 0, 0, 0));
  EXPECT_EQ(in, image_fit_box(in, 300, 200));
  EXPECT_EQ(in, image_fit_side(in, 1200, 0));
  image_destroy(in);
}

// With keep_result set, o.result names the image that was encoded. It is the input itself when
// nothing was fitted and a new image otherwise, and the cleanup has to follow that difference.
TEST(ImageProcess, WithinTheBoxTheImageIsUnchangedUnlessForced) {
  gdImagePtr in = quadrants(300, 200);
  ImageOptions o = {};
  o.max_width = 400;
  o.max_height = 300;
  o.keep_result = 1;
  o.changed = 1;  // an earlier value is not taken for the answer
  Blob out = {0, 0, nullptr};
  // 300 x 200 lies within 400 x 300, so no fitting takes place and the output must equal a plain
  // encoding of the input, byte for byte.
  ASSERT_EQ(0, image_process(in, &o, &out));
  EXPECT_EQ(in, o.result);
  EXPECT_EQ(0, o.changed);
  EXPECT_EQ(encoded(in, IMAGE_FORMAT_JPEG, 70), Bytes(out.data, out.data + out.len)) << "quality 0 is 70";
  image_free_buffer(out.data);

  // The options are used again, with changed and result still holding the first call's answers.
  // The new box halves both sides, 300 x 200 to 150 x 100.
  o.force = 1;
  o.max_width = 150;
  o.max_height = 100;
  o.format = 7;  // anything else is JPEG
  ASSERT_EQ(0, image_process(in, &o, &out));
  ASSERT_NE(in, o.result);
  EXPECT_EQ(1, o.changed);
  gdImagePtr fitted = static_cast<gdImagePtr>(o.result);
  EXPECT_EQ(150, image_width(fitted));
  // A JPEG stream starts with the byte 0xff and a PNG with 0x89, so the first byte is enough to
  // show that format 7 gave a JPEG.
  EXPECT_EQ(0xff, out.data[0]);
  image_free_buffer(out.data);
  // A kept result that differs from the input belongs to the caller, who destroys both.
  image_destroy(fitted);
  image_destroy(in);

  // A null image is reported as -1 and leaves no data pointer behind, although the same Blob held
  // an encoding after the call before.
  EXPECT_EQ(-1, image_process(nullptr, &o, &out));
  EXPECT_EQ(nullptr, out.data);
}

// A picture wider than JPEG allows cannot be encoded: the processing fails
// with no output and keeps no result.
TEST(ImageProcess, AFailedEncodeFails) {
  // libjpeg's limit is 65500 pixels a side, so this is one too wide. A height of 1 keeps the image
  // small in memory.
  gdImagePtr wide = gdImageCreateTrueColor(65501, 1);
  ASSERT_NE(nullptr, wide);
  ImageOptions o = {};
  // The box is wider than the image, so fitting cannot bring the width under the JPEG limit first
  // and the failure comes from the encoder.
  o.max_width = 65535;
  o.max_height = 65535;
  o.keep_result = 1;
  Blob out = {0, 0, nullptr};
  EXPECT_EQ(-1, image_process(wide, &o, &out));
  EXPECT_EQ(nullptr, out.data);
  EXPECT_EQ(0u, out.len);
  EXPECT_EQ(nullptr, o.result);
  image_destroy(wide);
}

// Every output stays above 142857 bytes: the factor clamps to 0.7 and the
// qualities are 70, 49, 34, 23; the next would be 16, so the search keeps
// the quality-23 output although it is still larger than the target.
TEST(ImageProcess, QualitySearchStepsAndStops) {
  gdImagePtr in = noise(800, 800);
  // The precondition of the whole case: 100000 / 142857 is 0.7, so any larger output asks for a
  // factor below 0.7 and gets the clamped one. Then 70 x 0.7 = 49, 49 x 0.7 = 34.3 and 34 x 0.7 =
  // 23.8, each cut to a whole number.
  for (int q : {70, 49, 34, 23}) ASSERT_GT(encoded(in, IMAGE_FORMAT_JPEG, q).size(), 142857u) << q;
  ImageOptions o = {};
  o.format = IMAGE_FORMAT_JPEG;
  o.quality = 70;
  o.target_bytes = 100000;
  Blob out = {0, 0, nullptr};
  ASSERT_EQ(0, image_process(in, &o, &out));
  // Comparing whole outputs pins the final quality exactly, which a check of the size alone could
  // not do.
  EXPECT_EQ(encoded(in, IMAGE_FORMAT_JPEG, 23), Bytes(out.data, out.data + out.len));
  image_free_buffer(out.data);

  o.target_bytes = 10000000;  // met at once
  ASSERT_EQ(0, image_process(in, &o, &out));
  EXPECT_EQ(encoded(in, IMAGE_FORMAT_JPEG, 70), Bytes(out.data, out.data + out.len));
  image_free_buffer(out.data);
  image_destroy(in);
}

// The other end of the clamp. A target one byte under the first output gives a factor of almost 1,
// which would hardly lower the quality; held to 0.9, it takes 80 to 72 in one step.
TEST(ImageProcess, OneStepWhenTheFactorIsAtTheTop) {
  gdImagePtr in = photo(600, 400);
  Bytes q80 = encoded(in, IMAGE_FORMAT_JPEG, 80);
  Bytes q72 = encoded(in, IMAGE_FORMAT_JPEG, 72);
  ImageOptions o = {};
  o.quality = 80;
  o.target_bytes = (uint32_t)q80.size() - 1;  // factor just below 1, clamped to 0.9: quality 72
  // If the quality 72 output were still too large, the search would go on and the comparison below
  // would be with the wrong step.
  ASSERT_LE(q72.size(), o.target_bytes);
  Blob out = {0, 0, nullptr};
  ASSERT_EQ(0, image_process(in, &o, &out));
  EXPECT_EQ(q72, Bytes(out.data, out.data + out.len));
  image_free_buffer(out.data);
  image_destroy(in);
}

// The expected level is a tenth of the quality, held between 1 and 9: 5 gives 1 and not 0, and 150
// gives 9 and not 15. Zero and negative qualities give level 6.
TEST(ImageEncode, PngLevelsByQuality) {
  gdImagePtr in = photo(120, 80);
  struct {
    int quality, level;
  } cases[] = {{60, 6}, {5, 1}, {0, 6}, {-3, 6}, {95, 9}, {150, 9}, {30, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quality);
    int size = 0;
    // The reference comes from libgd directly at the expected level, so equal bytes show that
    // image_encode chose that level.
    void* want = gdImagePngPtrEx(in, &size, c.level);
    Bytes expected(static_cast<uint8_t*>(want), static_cast<uint8_t*>(want) + size);
    gdFree(want);
    EXPECT_EQ(expected, encoded(in, IMAGE_FORMAT_PNG, c.quality));
  }
  // Processing: quality 0 means 60 for PNG, which is level 6.
  ImageOptions o = {};
  o.format = IMAGE_FORMAT_PNG;
  Blob out = {0, 0, nullptr};
  ASSERT_EQ(0, image_process(in, &o, &out));
  EXPECT_EQ(encoded(in, IMAGE_FORMAT_PNG, 60), Bytes(out.data, out.data + out.len));
  image_free_buffer(out.data);
  image_destroy(in);
  Blob none = {0, 0, nullptr};
  EXPECT_EQ(-1, image_encode(nullptr, IMAGE_FORMAT_JPEG, 70, &none));
  EXPECT_EQ(nullptr, none.data);
}

// Runs djpeg on the file; its PPM output's header, "" when it failed.
std::string djpeg_header(const std::string& djpeg, const std::string& jpeg_file, const std::string& ppm_file) {
  // Single quotes keep a path with spaces in one piece. The error output is dropped because
  // failure is read from the exit status.
  std::string cmd = "'" + djpeg + "' -outfile '" + ppm_file + "' '" + jpeg_file + "' 2>/dev/null";
  int rc = system(cmd.c_str());
  // system() gives -1 when no child could be started, and a child ended by a signal has no exit
  // status, so both are ruled out before the status is read.
  if (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) != 0) return "";
  std::ifstream in(ppm_file, std::ios::binary);
  // A PPM header is text separated by white space, so three string reads give the magic, width and
  // height without touching the binary pixels.
  std::string magic, w, h;
  in >> magic >> w >> h;
  return magic + " " + w + " " + h;
}

// Each setting is checked twice: on the marker level, for what the writer chose, and by djpeg and
// libgd, for whether the stream can be read back.
TEST(JpegWriter, IndependentDecoderNoCommentProgressiveAndSampling) {
  std::string djpeg = find_tool("djpeg");
  if (djpeg.empty()) GTEST_SKIP() << "djpeg (libjpeg-turbo-progs) is not installed";
  TempFolder dir;
  gdImagePtr in = quadrants(320, 200);
  struct {
    const char* name;
    int interlaced, quality;
    int sof;       // frame marker: 0xc0 baseline, 0xc2 progressive
    // The high half of the byte is the horizontal factor and the low half the vertical one. 0x22
    // stores luma at twice the chroma resolution both ways, 0x11 at the same resolution. The rows
    // for 89 and 90 pin the quality where it switches.
    int sampling;  // luma sampling factors
  } cases[] = {
      {"baseline q75", 0, 75, 0xc0, 0x22},
      {"baseline q89", 0, 89, 0xc0, 0x22},
      {"baseline q90: no subsampling", 0, 90, 0xc0, 0x11},
      {"baseline q100", 0, 100, 0xc0, 0x11},
      {"interlaced: progressive", 1, 80, 0xc2, 0x22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The interlace flag lives on the image and selects progressive output. The image is shared by
    // the cases, so the flag is set anew for each.
    gdImageInterlace(in, c.interlaced);
    Bytes b = encoded(in, IMAGE_FORMAT_JPEG, c.quality);
    // A failed encode comes out of encoded() as an empty vector, which stops here before the
    // marker walks look at it.
    ASSERT_GT(b.size(), 100u);
    std::vector<int> markers = jpeg_markers(b);
    EXPECT_EQ(markers.end(), std::find(markers.begin(), markers.end(), 0xfe)) << "no COM segment";
    EXPECT_NE(markers.end(), std::find(markers.begin(), markers.end(), c.sof));
    EXPECT_EQ(0xe0, markers.empty() ? 0 : markers[0]) << "JFIF first";
    EXPECT_EQ(c.sampling, luma_sampling(b));
    std::string file = dir.write("out.jpg", b);
    EXPECT_EQ("P6 320 200", djpeg_header(djpeg, file, dir.path + "/out.ppm"));
    // The decoded picture keeps its quadrants.
    gdImagePtr back = gdImageCreateFromJpegPtr((int)b.size(), b.data());
    ASSERT_NE(nullptr, back);
    // Both samples lie well away from the middle lines at x = 160 and y = 100, where JPEG blocks
    // can mix colours.
    EXPECT_EQ(kGreen, nearest_quadrant_colour(back, 300, 10));
    EXPECT_EQ(kBlue, nearest_quadrant_colour(back, 10, 190));
    image_destroy(back);
  }
  image_destroy(in);
}

// The two densities differ, so swapped axes would show as well as wrong values.
TEST(JpegWriter, DensityIsTheImageResolutionInDotsPerInch) {
  gdImagePtr in = quadrants(40, 40);
  gdImageSetResolution(in, 300, 150);
  Bytes b = encoded(in, IMAGE_FORMAT_JPEG, 70);
  ASSERT_GT(b.size(), 18u);
  // The JFIF name follows the start marker, the segment marker and the length, two bytes each. The
  // fifth byte compared is its closing zero.
  ASSERT_EQ(0, memcmp(b.data() + 6, "JFIF", 5));
  // Unit 1 means dots per inch; with 0 the two numbers after it would be just an aspect ratio.
  EXPECT_EQ(1, b[13]);
  // Densities are stored high byte first: 300 is 0x01 0x2c, or 1 x 256 + 44.
  EXPECT_EQ(300, b[14] << 8 | b[15]);
  EXPECT_EQ(150, b[16] << 8 | b[17]);
  image_destroy(in);
}

// Near misses stand beside the matches: a PNG signature one byte short, a RIFF file that is not
// WebP, and GIF88a. BM needs just its two bytes, while JFIF is found by its name at offset 6 even
// when the bytes before it are zeros.
TEST(ImageDetect, SniffTable) {
  struct {
    const char* name;
    Bytes bytes;
    int kind;
  } cases[] = {
      {"JFIF", {0xff, 0xd8, 0xff, 0xe0, 0, 16, 'J', 'F', 'I', 'F', 0, 1}, IMAGE_KIND_JPEG},
      {"Exif", {0xff, 0xd8, 0xff, 0xe1, 0, 16, 'E', 'x', 'i', 'f', 0, 0}, IMAGE_KIND_JPEG},
      {"jfif lower case", {0, 0, 0, 0, 0, 0, 'j', 'f', 'i', 'f', 0, 0}, IMAGE_KIND_JPEG},
      {"PNG", {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13}, IMAGE_KIND_PNG},
      {"PNG signature cut", {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a}, IMAGE_KIND_NONE},
      {"BMP", {'B', 'M', 1, 2, 3}, IMAGE_KIND_BMP},
      {"bm lower case", {'b', 'm'}, IMAGE_KIND_BMP},
      {"WebP", {'R', 'I', 'F', 'F', 1, 2, 3, 4, 'W', 'E', 'B', 'P'}, IMAGE_KIND_WEBP},
      {"RIFF wave", {'R', 'I', 'F', 'F', 1, 2, 3, 4, 'W', 'A', 'V', 'E'}, IMAGE_KIND_NONE},
      {"TIFF II", {'I', 'I', 42, 0}, IMAGE_KIND_TIFF},
      {"TIFF MM", {'M', 'M', 0, 42}, IMAGE_KIND_TIFF},
      {"GIF87a", {'G', 'I', 'F', '8', '7', 'a', 1, 0, 1, 0}, IMAGE_KIND_GIF},
      {"gif89a", {'g', 'i', 'f', '8', '9', 'a', 1, 0, 1, 0}, IMAGE_KIND_GIF},
      {"GIF88a", {'G', 'I', 'F', '8', '8', 'a'}, IMAGE_KIND_NONE},
      {"one byte", {'B'}, IMAGE_KIND_NONE},
      {"empty", {}, IMAGE_KIND_NONE},
      {"text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!'}, IMAGE_KIND_NONE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.kind, image_detect_format(c.bytes.data(), (uint32_t)c.bytes.size())) << c.name;
  }
  // A null pointer gives no kind even when the length claims 12 bytes.
  EXPECT_EQ(IMAGE_KIND_NONE, image_detect_format(nullptr, 12));
  TempFolder dir;
  EXPECT_EQ(IMAGE_KIND_TIFF, image_detect_file_format(dir.write("t.bin", tiff_bytes()).c_str()));
  // A file that cannot be opened reads as an unknown kind, not as a separate error.
  EXPECT_EQ(IMAGE_KIND_NONE, image_detect_file_format((dir.path + "/missing").c_str()));
}

// Decoding bytes declared as one format: a failed decode is retried once,
// only as JPEG or PNG, and only when the sniff differs from the declared one.
TEST(ImageDecode, OneRetryForJpegAndPngOnly) {
  gdImagePtr q = quadrants(64, 48);
  Bytes jpeg = encoded(q, IMAGE_FORMAT_JPEG, 80);
  Bytes png = png_bytes(q);
  Bytes gif = gif_bytes(q);
  // Enough to be sniffed as BMP without being a picture, so the declared JPEG decode fails and the
  // sniff has a different answer to offer.
  Bytes bmp = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  image_destroy(q);
  struct {
    const char* name;
    const Bytes* bytes;
    uint8_t declared;
    bool decodes;
    // A successful retry writes the format found back into the buffer; a failed decode leaves the
    // declared one in place.
    uint8_t format_after;
  } cases[] = {
      {"JPEG as JPEG", &jpeg, IMAGE_FORMAT_JPEG, true, IMAGE_FORMAT_JPEG},
      {"PNG as PNG", &png, IMAGE_FORMAT_PNG, true, IMAGE_FORMAT_PNG},
      {"PNG declared JPEG", &png, IMAGE_FORMAT_JPEG, true, IMAGE_FORMAT_PNG},
      {"JPEG declared PNG", &jpeg, IMAGE_FORMAT_PNG, true, IMAGE_FORMAT_JPEG},
      {"JPEG declared raw", &jpeg, IMAGE_FORMAT_RAW, true, IMAGE_FORMAT_JPEG},
      {"GIF declared JPEG: not retried", &gif, IMAGE_FORMAT_JPEG, false, IMAGE_FORMAT_JPEG},
      {"BM declared JPEG: not retried", &bmp, IMAGE_FORMAT_JPEG, false, IMAGE_FORMAT_JPEG},
      {"unknown format", &png, 9, true, IMAGE_FORMAT_PNG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageBuffer b = {};
    b.format = c.declared;
    // ImageBuffer holds a non-const pointer. Several rows share the same bytes, so decoding must
    // leave them unchanged.
    b.data = const_cast<uint8_t*>(c.bytes->data());
    b.length = (uint32_t)c.bytes->size();
    gdImagePtr im = image_create_from_buffer(&b);
    EXPECT_EQ(c.decodes, im != nullptr);
    EXPECT_EQ(c.format_after, b.format);
    if (im) {
      EXPECT_EQ(64, image_width(im));
      EXPECT_EQ(kGreen, nearest_quadrant_colour(im, 60, 2));
    }
    // Reached with null in the rows that do not decode, so image_destroy has to accept null.
    image_destroy(im);
  }
  // The signature is still whole, so the sniff agrees with the declared format and no retry can
  // help.
  Bytes cut(png.begin(), png.begin() + (long)png.size() / 2);
  ImageBuffer b = {};
  b.format = IMAGE_FORMAT_PNG;
  b.data = cut.data();
  b.length = (uint32_t)cut.size();
  EXPECT_EQ(nullptr, image_create_from_buffer(&b)) << "a broken PNG";
  EXPECT_EQ(nullptr, image_create_from_buffer(nullptr));
  EXPECT_EQ(nullptr, image_decode(nullptr));
}

// The content decides, not the file name: a JPEG named .png is read, and a TIFF is refused under
// any of its three names.
TEST(ImageDecode, FilesOfEveryKind) {
  TempFolder dir;
  gdImagePtr q = quadrants(80, 60);
  Bytes jpeg = encoded(q, IMAGE_FORMAT_JPEG, 85);
  gdImageInterlace(q, 1);
  Bytes progressive = encoded(q, IMAGE_FORMAT_JPEG, 85);
  // Turned off again so that the GIF made next is not interlaced.
  gdImageInterlace(q, 0);
  Bytes gif = gif_bytes(q);
  int tiff_size = 0;
  void* tiff_data = gdImageTiffPtr(q, &tiff_size);  // a valid TIFF that libgd itself could read
  Bytes tiff(static_cast<uint8_t*>(tiff_data), static_cast<uint8_t*>(tiff_data) + tiff_size);
  gdFree(tiff_data);
  image_destroy(q);
  struct {
    const char* name;
    std::string file;
    bool decodes;
  } cases[] = {
      {"JPEG", dir.write("a.jpg", jpeg), true},
      {"progressive JPEG", dir.write("p.jpeg", progressive), true},
      {"Exif JPEG", dir.write("e.jpg", with_exif(jpeg)), true},
      {"alpha PNG", dir.write("a.png", alpha_png_bytes(80, 60)), true},
      {"GIF", dir.write("a.gif", gif), true},
      {"JPEG named .png: sniffed", dir.write("wrong.png", jpeg), true},
      {"GIF without extension: sniffed", dir.write("gif", gif), true},
      {"TIFF is not read", dir.write("t.tiff", tiff), false},
      {"TIFF named .png", dir.write("t.png", tiff), false},
      {"TIFF without extension", dir.write("t", tiff_bytes()), false},
      {"text", dir.write("x.jpg", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}), false},
      {"missing", dir.path + "/none.jpg", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gdImagePtr im = image_create_from_file(c.file.c_str());
    EXPECT_EQ(c.decodes, im != nullptr);
    if (im) {
      EXPECT_EQ(80, image_width(im));
      EXPECT_EQ(60, image_height(im));
      // The sample is in the right half because the left half of the alpha PNG is transparent
      // black. Snapping to the nearest colour absorbs what JPEG and the GIF palette change.
      EXPECT_EQ(kWhite, nearest_quadrant_colour(im, 75, 55));
    }
    image_destroy(im);
  }
  EXPECT_EQ(nullptr, image_create_from_file(nullptr));
}

// Outside images declaring more than 2^28 pixels are refused before any
// pixel is allocated.
TEST(ImageDecode, DeclaredSizeAboveTheCapIsRefused) {
  gdImagePtr q = quadrants(16, 16);
  Bytes png = png_bytes(q);
  Bytes jpeg = encoded(q, IMAGE_FORMAT_JPEG, 80);
  image_destroy(q);
  uint32_t w = 0, h = 0;
  ASSERT_EQ(0, image_declared_size(jpeg.data(), jpeg.size(), IMAGE_KIND_JPEG, &w, &h));
  EXPECT_EQ(16u, w);
  EXPECT_EQ(16u, h);
  // PNG: IHDR says 20000 x 20000 (4e8 pixels).
  Bytes big_png = png;
  // The IHDR data starts at byte 16, after 8 bytes of signature, 4 of length and 4 of type. Width
  // comes first, then height, and 0x4e20 is 20000.
  const uint8_t dims[8] = {0, 0, 0x4e, 0x20, 0, 0, 0x4e, 0x20};
  memcpy(big_png.data() + 16, dims, 8);
  // JPEG: the frame header says 65000 x 65000.
  Bytes big_jpeg = jpeg;
  // Starts behind the two-byte start marker and hops over segments by their lengths. The loop ends
  // only at a baseline frame marker, so the JPEG has to come from an image without the interlace
  // flag.
  size_t i = 2;
  while (big_jpeg[i + 1] != 0xc0) i += 2 + ((size_t)big_jpeg[i + 2] << 8 | big_jpeg[i + 3]);
  // After the marker, the length and the one precision byte come the height at +5 and the width at
  // +7. 0xfde8 is 65000, so the frame declares 4.225e9 pixels against a cap of 268435456.
  big_jpeg[i + 5] = 0xfd;
  big_jpeg[i + 6] = 0xe8;
  big_jpeg[i + 7] = 0xfd;
  big_jpeg[i + 8] = 0xe8;
  // Reading the size succeeds even above the cap; it is the decoding functions that refuse.
  ASSERT_EQ(0, image_declared_size(big_jpeg.data(), big_jpeg.size(), IMAGE_KIND_JPEG, &w, &h));
  EXPECT_EQ(65000u, w);
  struct {
    const char* name;
    const Bytes* bytes;
    uint8_t format;
  } cases[] = {{"PNG", &big_png, IMAGE_FORMAT_PNG},
               {"JPEG", &big_jpeg, IMAGE_FORMAT_JPEG},
               {"PNG declared JPEG", &big_png, IMAGE_FORMAT_JPEG}};
  TempFolder dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageBuffer b = {};
    b.format = c.format;
    b.data = const_cast<uint8_t*>(c.bytes->data());
    b.length = (uint32_t)c.bytes->size();
    EXPECT_EQ(nullptr, image_create_from_buffer(&b));
    // The name follows the declared format, so the last row puts PNG bytes into a .jpg file and
    // the cap has to hold on the path by sniffing too.
    EXPECT_EQ(nullptr,
              image_create_from_file(dir.write(c.format == IMAGE_FORMAT_PNG ? "b.png" : "b.jpg", *c.bytes).c_str()));
  }
  // A JPEG cut before its frame header declares nothing.
  Bytes head(jpeg.begin(), jpeg.begin() + 20);
  EXPECT_EQ(-1, image_declared_size(head.data(), head.size(), IMAGE_KIND_JPEG, &w, &h));
}

// Orders 0 to 3 name the channels in memory order for 8888. In 4444 the low half of each byte
// comes first: 0x21 0x43 reads as 1, 2, 3, 4. Narrow channels are only shifted up, so a full 565
// red of 31 gives 0xf8, not 0xff. Alpha does not reach the colour.
TEST(ImageRaw, LayoutsAndChannelOrders) {
  struct {
    const char* name;
    uint8_t layout, order;
    Bytes pixel;
    int colour;
  } cases[] = {
      {"8888 RGBA", IMAGE_LAYOUT_RGBA8888, 0, {0x11, 0x22, 0x33, 0x44}, 0x112233},
      {"8888 ARGB", IMAGE_LAYOUT_RGBA8888, 1, {0x11, 0x22, 0x33, 0x44}, 0x223344},
      {"8888 BGRA", IMAGE_LAYOUT_RGBA8888, 2, {0x11, 0x22, 0x33, 0x44}, 0x332211},
      {"8888 ABGR", IMAGE_LAYOUT_RGBA8888, 3, {0x11, 0x22, 0x33, 0x44}, 0x443322},
      {"4444 RGBA", IMAGE_LAYOUT_RGBA4444, 0, {0x21, 0x43}, 0x102030},
      {"4444 ARGB", IMAGE_LAYOUT_RGBA4444, 1, {0x21, 0x43}, 0x203040},
      {"4444 BGRA", IMAGE_LAYOUT_RGBA4444, 2, {0x21, 0x43}, 0x302010},
      {"565 red", IMAGE_LAYOUT_RGB565, 0, {0x00, 0xf8}, 0xf80000},
      {"565 green", IMAGE_LAYOUT_RGB565, 0, {0xe0, 0x07}, 0x00fc00},
      {"565 blue", IMAGE_LAYOUT_RGB565, 0, {0x1f, 0x00}, 0x0000f8},
      {"565 red as BGRA", IMAGE_LAYOUT_RGB565, 2, {0x00, 0xf8}, 0x0000f8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 3 x 2 pixels, rows padded by 3 bytes: the stride is length / height.
    Bytes data;
    for (int row = 0; row < 2; row++) {
      for (int x = 0; x < 3; x++) data.insert(data.end(), c.pixel.begin(), c.pixel.end());
      // With 4-byte pixels a row takes 12 + 3 = 15 bytes, and the length of 30 divided by 2 rows
      // gives that stride back.
      data.insert(data.end(), {0xee, 0xee, 0xee});
    }
    ImageBuffer b = {};
    b.format = IMAGE_FORMAT_RAW;
    b.layout = c.layout;
    b.channel_order = c.order;
    b.width = 3;
    b.height = 2;
    b.data = data.data();
    b.length = (uint32_t)data.size();
    gdImagePtr im = image_decode(&b);
    ASSERT_NE(nullptr, im);
    EXPECT_EQ(c.colour, gdImageGetTrueColorPixel(im, 0, 0));
    // The last pixel of the second row depends on the stride: a reader that took rows as 12 bytes
    // would start at byte 20 instead of 23.
    EXPECT_EQ(c.colour, gdImageGetTrueColorPixel(im, 2, 1));
    image_destroy(im);
    // One byte short of the second row's pixels: refused ("bad len").
    b.length = (uint32_t)(c.pixel.size() * 3 * 2 - 1);
    EXPECT_EQ(nullptr, image_decode(&b));
  }
  EXPECT_EQ(nullptr, image_from_RGB565(nullptr, 10, 3, 0)) << "height 0: stride 0";
  ImageBuffer other = {};
  other.format = IMAGE_FORMAT_RAW;
  other.layout = 4;
  uint8_t px[4] = {1, 2, 3, 4};
  other.data = px;
  // Four bytes are enough for one pixel of the widest layout, so the refusal comes from the layout
  // and not from the length.
  other.length = 4;
  other.width = other.height = 1;
  EXPECT_EQ(nullptr, image_decode(&other)) << "unknown layout";
}

TEST(ImageRaw, GetRgbaAndItsLimits) {
  gdImagePtr q = quadrants(4, 2);
  ImageBuffer b;
  // Filled with junk so that a field the call does not set shows up in the checks.
  memset(&b, 0xab, sizeof b);
  ASSERT_EQ(0, image_get_rgba(q, &b));
  EXPECT_EQ(IMAGE_FORMAT_RAW, b.format);
  EXPECT_EQ(4, b.width);
  EXPECT_EQ(2, b.height);
  ASSERT_EQ(32u, b.length);
  // Two opaque red pixels. libgd counts alpha from 0 for opaque, while the buffer uses 255 for it.
  const uint8_t first[8] = {255, 0, 0, 255, 255, 0, 0, 255};
  const uint8_t last[4] = {255, 255, 255, 255};
  EXPECT_EQ(0, memcmp(first, b.data, 8));
  // Byte 28 starts the eighth and last pixel, the white corner.
  EXPECT_EQ(0, memcmp(last, b.data + 28, 4));
  gdImagePtr back = image_from_RGBA8888(b.data, b.length, b.width, b.height);
  EXPECT_EQ(kGreen, gdImageGetTrueColorPixel(back, 3, 0));
  image_destroy(back);
  // The pixel buffer belongs to the caller and is released with free().
  free(b.data);
  image_destroy(q);

  memset(&b, 0xab, sizeof b);
  EXPECT_EQ(-1, image_get_rgba(nullptr, &b));
  EXPECT_EQ(nullptr, b.data);
  EXPECT_EQ(0u, b.length);
  // A size whose byte length overflows 32 bits is refused before any pixel
  // is read (the record carries no pixels at all).
  gdImage huge;
  memset(&huge, 0, sizeof huge);
  huge.trueColor = 1;
  // 40000 x 30000 x 4 is 4.8e9 bytes, above the 4294967295 that a 32-bit length can hold.
  huge.sx = 40000;
  huge.sy = 30000;
  EXPECT_EQ(-1, image_get_rgba(&huge, &b));
  EXPECT_EQ(nullptr, b.data);
}

// The result says whether the image exceeds the limits. With no long side given, an exceeded box
// is cleared and becomes a pixel budget if it has fewer pixels than the image: 500 x 500 gives
// 250000. Otherwise its longer side times 1.5 becomes a long side if the image is longer than
// that: 500 gives 750, under 1000, while 2000 gives 3000 and no limit remains.
TEST(ImageOptions, AdaptTurnsAnExceededBoxIntoAnotherLimit) {
  struct {
    const char* name;
    int iw, ih;  // image
    uint16_t mw, mh, side;
    uint32_t pixels;
    bool with_destination;
    int result;
    uint16_t dw, dh, dside;
    uint32_t dpixels;
  } cases[] = {
      {"box fits", 1000, 800, 1000, 800, 0, 0, true, 0, 1000, 800, 0, 0},
      {"box smaller in pixels", 1000, 800, 500, 500, 0, 0, true, 1, 0, 0, 0, 250000},
      {"box not smaller in pixels, 1.5 x its side covers the image", 1000, 800, 600, 2000, 0, 0, true, 0, 0, 0, 0, 0},
      {"box not smaller in pixels, becomes a long side", 1000, 100, 500, 300, 0, 0, true, 1, 0, 0, 750, 0},
      {"long side set: only compared", 1000, 800, 900, 700, 1200, 0, true, 1, 900, 700, 1200, 0},
      {"no destination", 1000, 800, 500, 500, 0, 0, false, 1, 0, 0, 0, 0},
      {"pixels only, within", 1000, 800, 0, 0, 0, 800000, true, 0, 0, 0, 0, 800000},
      {"pixels only, exceeded", 1000, 800, 0, 0, 0, 799999, true, 1, 0, 0, 0, 799999},
      {"long side against the height", 100, 1000, 0, 0, 999, 0, true, 1, 0, 0, 999, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gdImagePtr im = image_create(c.iw, c.ih);
    ImageOptions src = {}, dst = {};
    src.max_width = c.mw;
    src.max_height = c.mh;
    src.max_long_side = c.side;
    src.max_pixels = c.pixels;
    src.quality = 55;
    // The destination is optional: without it the call still answers whether the limits are
    // exceeded.
    EXPECT_EQ(c.result, image_options_adapt(im, &src, c.with_destination ? &dst : nullptr));
    image_destroy(im);
    if (!c.with_destination) continue;
    // Options other than the limits are carried over even when the box is rewritten.
    EXPECT_EQ(55, dst.quality);
    EXPECT_EQ(c.dw, dst.max_width);
    EXPECT_EQ(c.dh, dst.max_height);
    EXPECT_EQ(c.dside, dst.max_long_side);
    EXPECT_EQ(c.dpixels, dst.max_pixels);
  }
}

}  // namespace
