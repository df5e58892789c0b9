// Profile pictures through the storage-backed engine that query_kestro makes,
// over a temporary data folder: names, storing with thumbnails, loading,
// renaming and deleting, the size limits, the failure back-off on the engine
// clock, and pictures whose header declares too many pixels.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "../store/store_fixture.h"
#include "image_samples.h"
#include "runtime/clock.h"
#include "runtime/files.h"
#include "runtime/maps.h"
#include "support/small_disk.h"
#include "support/wait.h"

using image_test::Bytes;
using store_test::StoreTest;

namespace {

constexpr uint32_t kOwnUid = 1001;
constexpr int64_t kHour = 3600;

// Counted views of texts that outlive them.
Blob text(const std::string& t) { return Blob{0, (uint32_t)t.size(), (uint8_t*)t.data()}; }
Blob text(const char* t) { return Blob{0, (uint32_t)strlen(t), (uint8_t*)t}; }

bool exists(const std::string& path) { return file_exists(path.c_str(), nullptr) == 0; }

// Files in the folder, its hidden marker files left out.
int files_in(const char* folder) {
  DIR* d = opendir(folder);
  if (!d) return -1;
  int n = 0;
  while (struct dirent* entry = readdir(d)) n += entry->d_name[0] != '.';
  closedir(d);
  return n;
}

// Width and height of the picture in the file; 0 x 0 when it does not load.
std::pair<int, int> size_of(const std::string& path) {
  gdImagePtr im = image_create_from_file(path.c_str());
  if (!im) return {0, 0};
  std::pair<int, int> s = {image_width(im), image_height(im)};
  image_destroy(im);
  return s;
}

// Sets the file's modification time to age_s seconds before the engine
// clock's now.
void age_file(const std::string& path, int64_t age_s) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = (time_t)((int64_t)engine_clock_s() - age_s);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0)) << path;
}

// An encoded picture the engine takes in (format JPEG or PNG).
struct Picture {
  Bytes bytes;
  ImageBuffer buffer;
  Picture(int w, int h, uint8_t format) {
    gdImagePtr im = image_test::photo(w, h);
    bytes = format == IMAGE_FORMAT_PNG ? image_test::png_bytes(im) : image_test::encoded(im, IMAGE_FORMAT_JPEG, 85);
    image_destroy(im);
    buffer = ImageBuffer{};
    buffer.format = format;
    buffer.data = bytes.data();
    buffer.length = (uint32_t)bytes.size();
  }
};

class ProfileImage : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    a = app(kOwnUid);
    ASSERT_NE(nullptr, a);
    e = a;
  }
  std::string path(const std::string& key, int32_t variant) {
    char buf[PROFILE_IMAGE_PATH_MAX];
    Blob k = text(key);
    e->profile_image_cache_path_for(&k, variant, buf);
    return buf;
  }
  int32_t save(const std::string& key, ImageBuffer* picture, ImageBuffer* out = nullptr, char* where = nullptr) {
    Blob k = text(key);
    return e->profile_image_save(&k, picture, where, out);
  }
  // Writes the picture's bytes as the key's full picture.
  void plant_full(const std::string& key, const Picture& p) {
    ASSERT_EQ((int)p.bytes.size(),
              file_write(path(key, PROFILE_IMAGE_FULL).c_str(), p.bytes.data(), (uint32_t)p.bytes.size()));
  }
  std::vector<bool> present(const std::string& key) {
    std::vector<bool> out;
    for (int32_t v : {PROFILE_IMAGE_FULL, PROFILE_IMAGE_THUMB, PROFILE_IMAGE_SMALL, PROFILE_IMAGE_COUNTER})
      out.push_back(exists(path(key, v)));
    return out;
  }

  DBApp* a = nullptr;
  IKestro* e = nullptr;
};

// Keys, identity names and the key-named cache files of each variant.
TEST_F(ProfileImage, Names) {
  const std::string tn = e->thumbnail_path(), profiles = e->profiles_path();
  char buf[PROFILE_IMAGE_PATH_MAX];
  const std::string bob = "bob@example";
  Blob b = text(bob);
  Blob c_string = {0, 0, (uint8_t*)"carol"};
  Blob none = {0, 0, nullptr};

  struct {
    const char* name;
    const Blob* address;
    uint32_t gid;
    int32_t own, number, l_flag;
    const char* key;
  } keys[] = {
      {"own", &b, 0, 1, 0, 0, "p0://u1001"},
      {"group", &b, 77, 0, 3, 1, "l3://g77"},
      {"address", &b, 0, 0, 1, 0, "p1://abob@example"},
      {"address as a C string", &c_string, 0, 0, 0, 1, "l0://acarol"},
      {"no identity", &none, 0, 0, 0, 0, ""},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ((int32_t)strlen(k.key), e->profile_image_key(k.address, k.gid, k.own, k.number, k.l_flag, buf));
    EXPECT_STREQ(k.key, buf);
  }

  struct {
    const char* name;
    const Blob* address;
    uint32_t gid;
    int32_t own, thumbnail, larger;
    std::string path;
  } identities[] = {
      {"own full", &b, 9, 1, 0, 0, profiles + "/s1001.jpg"},
      {"group thumbnail", &b, 9, 0, 1, 1, tn + "/g9_tn.jpg"},
      {"address small thumbnail", &b, 0, 0, 1, 0, tn + "/abob@example_stn.jpg"},
      {"address as a C string", &c_string, 0, 0, 0, 0, profiles + "/acarol.jpg"},
      {"none", &none, 0, 0, 1, 1, tn + "/default.jpg"},
  };
  for (const auto& k : identities) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ((int32_t)k.path.size(), e->profile_image_path(k.address, k.gid, k.own, k.thumbnail, k.larger, buf));
    EXPECT_EQ(k.path, buf);
  }
  // Addresses come from outside: none that could leave the folder (or name
  // another's file) forms a name.
  const std::vector<std::string> evil_addresses = {"../x", "a/b", "a\\b", "..", "x..y", std::string("bob\0x", 5)};
  for (const std::string& evil : evil_addresses) {
    SCOPED_TRACE(evil);
    Blob bad = text(evil);
    strcpy(buf, "stale");
    EXPECT_EQ(-1, e->profile_image_path(&bad, 0, 0, 0, 0, buf));
    EXPECT_STREQ("", buf);
  }

  const std::string key = "p0://abob@example";
  Blob k = text(key);
  char hex[32];
  snprintf(hex, sizeof hex, "%" PRIx64, path_hash64(&k));
  struct {
    int32_t variant;
    std::string path;
  } files[] = {
      {PROFILE_IMAGE_FULL, profiles + "/" + hex + ".jpg"},
      {PROFILE_IMAGE_THUMB, tn + "/" + hex + "_tn.jpg"},
      {PROFILE_IMAGE_SMALL, tn + "/" + hex + "_stn.jpg"},
      {PROFILE_IMAGE_COUNTER, tn + "/" + hex + ".err"},
      {3, ""},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.variant);
    EXPECT_EQ(f.path.empty() ? -1 : (int32_t)f.path.size(), e->profile_image_cache_path_for(&k, f.variant, buf));
    EXPECT_EQ(f.path, buf);
  }
  // A key whose hash is 0 (empty, or white space alone) names nothing.
  for (const char* empty : {"", "  "}) {
    const std::string kept = empty;
    Blob z = text(kept);
    EXPECT_EQ(-1, e->profile_image_cache_path_for(&z, PROFILE_IMAGE_FULL, buf));
    EXPECT_EQ(-1, e->profile_image_existing_path(&z, PROFILE_IMAGE_FULL, buf));
    EXPECT_EQ(-1, e->profile_image_delete(&z));
    EXPECT_EQ(-1, e->profile_image_rename(&z, &k));
    EXPECT_EQ(0, e->profile_image_failed(&z));
  }
  EXPECT_EQ(-1, e->profile_image_existing_path(&k, PROFILE_IMAGE_FULL, buf));
  EXPECT_STREQ("", buf);
}

// Saving: the full picture and "_tn", plus "_stn" for keys beginning with p0;
// square at 800 and 128 for a large picture, a smaller one kept as it is.
TEST_F(ProfileImage, SaveWritesTheFilesOfTheKey) {
  struct {
    const char* key;
    int w, h;
    uint8_t format;
    std::pair<int, int> full;
    bool small;
  } cases[] = {
      {"p0://abob", 1200, 900, IMAGE_FORMAT_PNG, {800, 800}, true},
      {"p1://abob", 900, 1600, IMAGE_FORMAT_JPEG, {800, 800}, false},
      {"l0://abob", 1000, 1000, IMAGE_FORMAT_JPEG, {800, 800}, false},
      {"p0://g12", 300, 200, IMAGE_FORMAT_JPEG, {300, 200}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Picture p(c.w, c.h, c.format);
    ImageBuffer out;
    char where[PROFILE_IMAGE_PATH_MAX];
    ASSERT_EQ(0, save(c.key, &p.buffer, &out, where));
    EXPECT_EQ(path(c.key, PROFILE_IMAGE_FULL), where);
    EXPECT_EQ(c.full, size_of(path(c.key, PROFILE_IMAGE_FULL)));
    EXPECT_EQ(std::make_pair(128, 128), size_of(path(c.key, PROFILE_IMAGE_THUMB)));
    EXPECT_EQ(c.small, exists(path(c.key, PROFILE_IMAGE_SMALL)));
    if (c.small) {
      EXPECT_EQ(std::make_pair(128, 128), size_of(path(c.key, PROFILE_IMAGE_SMALL)));
    }
    // out holds the thumbnail's pixels.
    EXPECT_EQ(IMAGE_FORMAT_RAW, out.format);
    EXPECT_EQ(128, out.width);
    EXPECT_EQ(128, out.height);
    EXPECT_EQ(128u * 128u * 4u, out.length);
    free(out.data);
    Blob k = text(c.key);
    int64_t size = 0;
    ASSERT_EQ(0, file_exists(where, &size));
    EXPECT_EQ(size, e->profile_image_status(&k));
    char found[PROFILE_IMAGE_PATH_MAX];
    EXPECT_EQ((int32_t)strlen(where), e->profile_image_existing_path(&k, PROFILE_IMAGE_FULL, found));
    EXPECT_STREQ(where, found);
  }
  // No picture: nothing is written, the path is given all the same.
  char where[PROFILE_IMAGE_PATH_MAX];
  ASSERT_EQ(0, save("p0://anew", nullptr, nullptr, where));
  EXPECT_EQ(path("p0://anew", PROFILE_IMAGE_FULL), where);
  EXPECT_EQ(std::vector<bool>({false, false, false, false}), present("p0://anew"));
}

// A key with only its full picture: asking for the small thumbnail makes
// "_tn" and "_stn" and answers with the "_tn" pixels.
TEST_F(ProfileImage, LoadingAMissingThumbnailMakesThem) {
  const std::string key = "p1://acarol";
  plant_full(key, Picture(400, 300, IMAGE_FORMAT_JPEG));
  Blob k = text(key);
  ImageBuffer made;
  ASSERT_EQ(0, e->profile_image_load(&k, PROFILE_IMAGE_SMALL, &made));
  EXPECT_EQ(std::vector<bool>({true, true, true, false}), present(key));
  ImageBuffer tn;
  ASSERT_EQ(0, e->profile_image_load(&k, PROFILE_IMAGE_THUMB, &tn));
  EXPECT_EQ(128, made.width);
  ASSERT_EQ(tn.length, made.length);
  // The thumbnail reads back from its JPEG close to the pixels made.
  int far = 0;
  for (uint32_t i = 0; i < tn.length; i++) far += abs((int)tn.data[i] - (int)made.data[i]) > 48;
  EXPECT_LT(far, (int)tn.length / 50);
  free(made.data);
  free(tn.data);
  ImageBuffer full;
  ASSERT_EQ(0, e->profile_image_load(&k, PROFILE_IMAGE_FULL, &full));
  EXPECT_EQ(400, full.width);
  EXPECT_EQ(300, full.height);
  free(full.data);
  // Nothing stored: nothing loads, nothing is made.
  Blob other = text("p1://anobody");
  ImageBuffer none;
  for (int32_t v : {PROFILE_IMAGE_FULL, PROFILE_IMAGE_THUMB, PROFILE_IMAGE_SMALL, PROFILE_IMAGE_COUNTER}) {
    EXPECT_EQ(-1, e->profile_image_load(&other, v, &none)) << v;
    EXPECT_EQ(nullptr, none.data);
  }
  EXPECT_EQ(-1, e->profile_image_load(&k, PROFILE_IMAGE_COUNTER, &none));
  EXPECT_EQ(-1, e->profile_image_make_thumbnails(&other));
}

// Renaming moves the full picture and "_tn" (the old "_stn" stays) and
// forgets the new key's failures; deleting removes the three pictures.
TEST_F(ProfileImage, RenameAndDelete) {
  const std::string from = "p0://atemp", to = "p0://adave";
  Picture p(500, 500, IMAGE_FORMAT_JPEG);
  ASSERT_EQ(0, save(from, &p.buffer));
  Blob a_key = text(from), b_key = text(to);
  EXPECT_EQ(1, e->profile_image_failed(&b_key));
  EXPECT_EQ(2, e->profile_image_failed(&b_key));
  ASSERT_EQ(0, e->profile_image_rename(&a_key, &b_key));
  EXPECT_EQ(std::vector<bool>({false, false, true, false}), present(from));
  EXPECT_EQ(std::vector<bool>({true, true, false, false}), present(to));
  EXPECT_EQ(std::make_pair(500, 500), size_of(path(to, PROFILE_IMAGE_FULL)));
  // A key renamed onto itself keeps its pictures.
  ASSERT_EQ(0, e->profile_image_rename(&b_key, &b_key));
  EXPECT_EQ(std::vector<bool>({true, true, false, false}), present(to));
  // A key without pictures takes none of the other's away.
  Blob empty_key = text("p0://anothing");
  ASSERT_EQ(0, e->profile_image_rename(&empty_key, &b_key));
  EXPECT_EQ(std::vector<bool>({true, true, false, false}), present(to));

  ASSERT_EQ(0, e->profile_image_make_thumbnails(&b_key));
  EXPECT_EQ(std::vector<bool>({true, true, true, false}), present(to));
  EXPECT_EQ(1, e->profile_image_failed(&b_key));
  ASSERT_EQ(0, e->profile_image_delete(&b_key));
  EXPECT_EQ(std::vector<bool>({false, false, false, true}), present(to));
}

// The limits are clamped (pictures 2048, thumbnails 256, pixel counts their
// squares) and a saved picture follows them.
TEST_F(ProfileImage, LimitsAreClamped) {
  struct {
    const char* name;
    uint32_t w, h, side, pixels;
    int32_t thumbnail;
    uint16_t ew, eh, eside;
    uint32_t epixels;
  } cases[] = {
      {"thumbnail width", 5000, 100, 0, 0, 1, 256, 100, 0, 0},
      {"thumbnail all", 300, 300, 300, 70000, 1, 256, 256, 256, 65536},
      {"picture all", 5000, 5000, 5000, 99999999, 0, 2048, 2048, 2048, 4194304},
      {"picture within", 640, 480, 700, 300000, 0, 640, 480, 700, 300000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, e->profile_image_set_limits(c.w, c.h, c.side, c.pixels, c.thumbnail));
    const ImageOptions& o = c.thumbnail ? a->image_thumb : a->image_full;
    EXPECT_EQ(c.ew, o.max_width);
    EXPECT_EQ(c.eh, o.max_height);
    EXPECT_EQ(c.eside, o.max_long_side);
    EXPECT_EQ(c.epixels, o.max_pixels);
  }
  e->profile_image_set_limits(300, 300, 0, 0, 0);
  e->profile_image_set_limits(5000, 5000, 0, 0, 1);
  Picture p(1200, 900, IMAGE_FORMAT_JPEG);
  ASSERT_EQ(0, save("p1://g5", &p.buffer));
  EXPECT_EQ(std::make_pair(300, 300), size_of(path("p1://g5", PROFILE_IMAGE_FULL)));
  EXPECT_EQ(std::make_pair(256, 256), size_of(path("p1://g5", PROFILE_IMAGE_THUMB)));
}

// The status: the stored picture's size, else the failure count, which reads
// 0 (try again) for counts 3 to 7 once (count - 1) x 7 h passed since the
// last failure, measured on the engine clock.
TEST_F(ProfileImage, FailureBackOff) {
  ManualClockScope clock(1700000000000ull);
  const std::string key = "p0://aeve";
  Blob k = text(key);
  const std::string counter = path(key, PROFILE_IMAGE_COUNTER);
  EXPECT_EQ(0, e->profile_image_status(&k));
  struct {
    uint32_t count;
    int64_t age_s;
    int64_t status;
  } cases[] = {
      {1, 0, 1},          {2, 1000 * kHour, 2}, {3, 13 * kHour, 3}, {3, 15 * kHour, 0},   {5, 20 * kHour, 5},
      {5, 29 * kHour, 0}, {7, 42 * kHour, 7},   {7, 43 * kHour, 0}, {8, 1000 * kHour, 8}, {40, 1000 * kHour, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " failures, " + std::to_string(c.age_s / kHour) + " h");
    ASSERT_EQ(0, file_write_number(counter.c_str(), c.count - 1));
    EXPECT_EQ((int32_t)c.count, e->profile_image_failed(&k));
    age_file(counter, c.age_s);
    EXPECT_EQ(c.status, e->profile_image_status(&k));
  }
  // The engine clock, not the system's, ages the counter.
  ASSERT_EQ(0, file_write_number(counter.c_str(), 3));
  age_file(counter, 13 * kHour);
  EXPECT_EQ(3, e->profile_image_status(&k));
  engine_clock_advance(2 * kHour * kClockSecond);
  EXPECT_EQ(0, e->profile_image_status(&k));
  // A stored picture answers with its size whatever the counter says.
  Picture p(64, 64, IMAGE_FORMAT_JPEG);
  ASSERT_EQ(0, save(key, &p.buffer));
  int64_t size = 0;
  ASSERT_EQ(0, file_exists(path(key, PROFILE_IMAGE_FULL).c_str(), &size));
  EXPECT_EQ(size, e->profile_image_status(&k));
  // Reprocessing a stored picture forgets its failures.
  EXPECT_TRUE(exists(counter));
  ASSERT_EQ(0, e->profile_image_reprocess(&k, nullptr));
  EXPECT_FALSE(exists(counter));
}

// Reprocessing: a picture beyond the limits gets a pixel budget instead of
// the square crop (its shape kept); one within them keeps its file.
TEST_F(ProfileImage, ReprocessKeepsTheShape) {
  const std::string key = "p1://afrank";
  plant_full(key, Picture(1200, 900, IMAGE_FORMAT_JPEG));
  Blob k = text(key);
  ImageBuffer out;
  ASSERT_EQ(0, e->profile_image_reprocess(&k, &out));
  std::pair<int, int> full = size_of(path(key, PROFILE_IMAGE_FULL));
  EXPECT_LE(full.first * full.second, 800 * 800);
  EXPECT_GT(full.first * full.second, 800 * 780);
  EXPECT_NEAR(4.0 / 3.0, (double)full.first / full.second, 0.01);
  EXPECT_EQ(128, out.width);
  free(out.data);
  EXPECT_EQ(std::vector<bool>({true, true, false, false}), present(key));

  const std::string small = "p0://agina";
  Picture within(600, 400, IMAGE_FORMAT_JPEG);
  plant_full(small, within);
  Blob s = text(small);
  ASSERT_EQ(0, e->profile_image_reprocess(&s, nullptr));
  uint32_t n = 0;
  char* kept = read_file(path(small, PROFILE_IMAGE_FULL).c_str(), &n);
  ASSERT_NE(nullptr, kept);
  EXPECT_EQ(within.bytes, Bytes(kept, kept + n));
  free(kept);
  EXPECT_EQ(std::vector<bool>({true, true, true, false}), present(small));
}

// Writes to a filler file in folder until the disk is full.
void fill_disk(const std::string& folder) {
  int fd = open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  std::vector<char> block(4096, 'f');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  close(fd);
}

// The full pictures on a small disk that fills up: saving a new picture
// fails and the stored one stays whole as it was (it still decodes and the
// status still finds it), with nothing left beside it; with room again the
// same save succeeds.
TEST_F(ProfileImage, AFullDiskKeepsTheStoredPictureWhole) {
  SmallDisk disk(512 * 1024);
  if (disk.path.empty()) GTEST_SKIP() << disk.reason;
  std::string profiles = e->profiles_path();
  while (!profiles.empty() && profiles.back() == '/') profiles.pop_back();
  ASSERT_EQ(0, rmdir(profiles.c_str()));
  ASSERT_EQ(0, symlink(disk.path.c_str(), profiles.c_str()));

  const std::string key = "p1://ahal";
  gdImagePtr flat = gdImageCreateTrueColor(800, 800);
  gdImageFilledRectangle(flat, 0, 0, 799, 799, 0x336699);
  Bytes plain = image_test::encoded(flat, IMAGE_FORMAT_JPEG, 85);
  image_destroy(flat);
  ImageBuffer old_picture = {};
  old_picture.format = IMAGE_FORMAT_JPEG;
  old_picture.data = plain.data();
  old_picture.length = (uint32_t)plain.size();
  ASSERT_EQ(0, save(key, &old_picture));
  const std::string full = path(key, PROFILE_IMAGE_FULL);
  uint32_t n = 0;
  char* stored = read_file(full.c_str(), &n);
  ASSERT_NE(nullptr, stored);
  const std::string before(stored, n);
  free(stored);

  fill_disk(disk.path);
  Picture photo(1200, 900, IMAGE_FORMAT_JPEG);
  EXPECT_EQ(-1, save(key, &photo.buffer));
  stored = read_file(full.c_str(), &n);
  ASSERT_NE(nullptr, stored);
  EXPECT_TRUE(before == std::string(stored, n)) << "the stored picture changed: " << n << " bytes";
  free(stored);
  EXPECT_EQ(std::make_pair(800, 800), size_of(full));
  Blob k = text(key);
  EXPECT_EQ((int64_t)before.size(), e->profile_image_status(&k));
  EXPECT_EQ(2, files_in(disk.path.c_str()));  // the picture and the filler

  ASSERT_EQ(0, unlink((disk.path + "/filler").c_str()));
  ASSERT_EQ(0, save(key, &photo.buffer));
  stored = read_file(full.c_str(), &n);
  ASSERT_NE(nullptr, stored);
  EXPECT_FALSE(before == std::string(stored, n));
  free(stored);
  EXPECT_EQ(std::make_pair(800, 800), size_of(full));
  EXPECT_EQ(1, files_in(disk.path.c_str()));
}

// Converting makes the thumbnail's pixels and writes no file.
TEST_F(ProfileImage, ConvertWritesNothing) {
  Picture p(640, 480, IMAGE_FORMAT_PNG);
  ImageBuffer out;
  ASSERT_EQ(0, e->profile_image_convert(&p.buffer, &out));
  EXPECT_EQ(128, out.width);
  EXPECT_EQ(128, out.height);
  free(out.data);
  EXPECT_EQ(0, files_in(e->profiles_path()));
  EXPECT_EQ(0, files_in(e->thumbnail_path()));
}

// A picture whose header declares more pixels than the image layer's cap is
// a failed decode: saving, converting and loading fail, and no file is left.
TEST_F(ProfileImage, TooManyDeclaredPixelsFailLikeABrokenPicture) {
  Picture png(16, 16, IMAGE_FORMAT_PNG);
  const uint8_t dims[8] = {0, 0, 0x4e, 0x20, 0, 0, 0x4e, 0x20};  // IHDR: 20000 x 20000
  memcpy(png.bytes.data() + 16, dims, 8);
  Bytes garbage(200, 0x5a);
  ImageBuffer broken = {};
  broken.format = IMAGE_FORMAT_JPEG;
  broken.data = garbage.data();
  broken.length = (uint32_t)garbage.size();
  struct {
    const char* name;
    ImageBuffer* picture;
  } cases[] = {{"declared 20000 x 20000", &png.buffer}, {"not a picture", &broken}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("p0://a") + c.name;
    ImageBuffer out;
    EXPECT_EQ(-1, save(key, c.picture, &out));
    EXPECT_EQ(nullptr, out.data);
    EXPECT_EQ(std::vector<bool>({false, false, false, false}), present(key));
    EXPECT_EQ(-1, e->profile_image_convert(c.picture, &out));
  }
  // The same bytes received as a thumbnail file load as nothing.
  const std::string key = "p0://areceived";
  ASSERT_EQ((int)png.bytes.size(),
            file_write(path(key, PROFILE_IMAGE_THUMB).c_str(), png.bytes.data(), (uint32_t)png.bytes.size()));
  Blob k = text(key);
  ImageBuffer out;
  EXPECT_EQ(-1, e->profile_image_load(&k, PROFILE_IMAGE_THUMB, &out));
  EXPECT_EQ(0, files_in(e->profiles_path()));
}

}  // namespace
