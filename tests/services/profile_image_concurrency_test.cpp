// Profile pictures stored and loaded by two threads at once for one key (a
// contact shown twice in a list, two saves of the same contact's picture):
// every call that stores succeeds, and the picture and its thumbnails on
// the disk always come from one of the stores, never a mix of two.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "../store/store_fixture.h"
#include "image_samples.h"
#include "runtime/files.h"

using store_test::StoreTest;

namespace {

constexpr int kRounds = 30;

Blob text(const std::string& t) { return Blob{0, (uint32_t)t.size(), (uint8_t*)t.data()}; }

// A JPEG of one colour.
struct Solid {
  image_test::Bytes bytes;
  ImageBuffer buffer;
  explicit Solid(int colour) {
    gdImagePtr im = gdImageCreateTrueColor(600, 600);
    gdImageFilledRectangle(im, 0, 0, 599, 599, colour);
    bytes = image_test::encoded(im, IMAGE_FORMAT_JPEG, 85);
    image_destroy(im);
    buffer = ImageBuffer{};
    buffer.format = IMAGE_FORMAT_JPEG;
    buffer.data = bytes.data();
    buffer.length = (uint32_t)bytes.size();
  }
};

// The colour of the picture in the file (red, green, blue or white), 0
// when it does not load.
int colour_of(const std::string& path) {
  gdImagePtr im = image_create_from_file(path.c_str());
  if (!im) return 0;
  int c = image_test::nearest_quadrant_colour(im, image_width(im) / 2, image_height(im) / 2);
  image_destroy(im);
  return c;
}

class ProfileImageConcurrency : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    e = app(1001);
    ASSERT_NE(nullptr, e);
  }
  std::string path(int32_t variant) {
    char buf[PROFILE_IMAGE_PATH_MAX];
    Blob k = text(key);
    e->profile_image_cache_path_for(&k, variant, buf);
    return buf;
  }
  // Runs both calls at once; their results.
  template <typename Fn>
  std::pair<int, int> at_once(Fn a, Fn b) {
    std::atomic<int> ready{0};
    int ra = 0, rb = 0;
    auto go = [&ready](Fn fn, int* r) {
      ready++;
      while (ready.load() < 2) std::this_thread::yield();
      *r = fn();
    };
    std::thread ta(go, a, &ra), tb(go, b, &rb);
    ta.join();
    tb.join();
    return {ra, rb};
  }
  DBApp* e = nullptr;
  const std::string key = "p0://abob";  // keeps a small thumbnail too
};

TEST_F(ProfileImageConcurrency, SavesAtOnceLeaveOnePicturesFilesWhole) {
  Solid red(image_test::kRed), blue(image_test::kBlue);
  int failed = 0, mixed = 0;
  for (int round = 0; round < kRounds; round++) {
    auto save = [this](Solid* s) {
      return [this, s] {
        Blob k = text(key);
        return (int)e->profile_image_save(&k, &s->buffer, nullptr, nullptr);
      };
    };
    std::function<int()> a = save(&red), b = save(&blue);
    std::pair<int, int> r = at_once(a, b);
    failed += (r.first != 0) + (r.second != 0);
    int full = colour_of(path(PROFILE_IMAGE_FULL));
    if (full == 0 || colour_of(path(PROFILE_IMAGE_THUMB)) != full || colour_of(path(PROFILE_IMAGE_SMALL)) != full)
      mixed++;
  }
  EXPECT_EQ(0, failed) << "saves that reported a failure";
  EXPECT_EQ(0, mixed) << "rounds whose picture and thumbnails came from different saves";
}

TEST_F(ProfileImageConcurrency, LoadsOfOneMissingThumbnailAtOnceBothSucceed) {
  Solid green(image_test::kGreen);
  int failed = 0;
  for (int round = 0; round < kRounds; round++) {
    ASSERT_EQ((int)green.bytes.size(),
              file_write(path(PROFILE_IMAGE_FULL).c_str(), green.bytes.data(), (uint32_t)green.bytes.size()));
    unlink(path(PROFILE_IMAGE_THUMB).c_str());
    unlink(path(PROFILE_IMAGE_SMALL).c_str());
    auto load = [this] {
      Blob k = text(key);
      ImageBuffer out;
      int r = e->profile_image_load(&k, PROFILE_IMAGE_SMALL, &out);
      free(out.data);
      return r;
    };
    std::function<int()> a = load, b = load;
    std::pair<int, int> r = at_once(a, b);
    failed += (r.first != 0) + (r.second != 0);
    EXPECT_EQ(image_test::kGreen, colour_of(path(PROFILE_IMAGE_THUMB)));
  }
  EXPECT_EQ(0, failed) << "loads that reported a failure";
}

}  // namespace
