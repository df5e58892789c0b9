// Media paths on the engine clock, stored messages read back for the
// application (get_message, file_path_for_tag) and the pixels of message
// images (load_message_image, file_image).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "../engine/quiet_listener.h"
#include "../services/image_samples.h"
#include "runtime/clock.h"
#include "services/image.h"
#include "store/bundle.h"
#include "store/media.h"
#include "store/message_query.h"
#include "store/message_rows.h"
#include "store/rich.h"
#include "store_fixture.h"
#include "support/store_now.h"

using store_test::StoreTest;
using namespace image_test;

namespace {

// The account every test here opens. GetMessageOfAnOwnSixtyFourBitId also uses it as the high half
// of an id, so the two must agree.
constexpr uint32_t kOwnUid = 4343;

// 5 March 2024 14:07:09.042 UTC.
uint64_t march_5_ms() {
  struct tm t = {};
  // struct tm counts years from 1900 and months from 0, so 2 is March. timegm reads the fields as
  // UTC whatever TZ says, and the 42 ms added at the end become the "-042" in the expected file
  // names.
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 14;
  t.tm_min = 7;
  t.tm_sec = 9;
  return (uint64_t)timegm(&t) * 1000 + 42;
}

// Hands out a PNG (malloc'd, as the application's own bytes) for every file.
class ImageListener : public QuietListener {
 public:
  int32_t on_file_image(int32_t kind, const char* path, ImageBuffer* image) override {
    calls++;
    last_kind = kind;
    last_path = path ? path : "";
    // An empty png plays an application with nothing to offer. The call is counted and its
    // arguments are kept before this return, so a test can check them on the refusal too.
    if (png.empty()) return -1;
    image->format = IMAGE_FORMAT_JPEG;  // a wrong format: the sniff finds PNG
    // The image gets its own copy, which passes to the caller. png stays with the listener, so it
    // can answer again.
    image->data = static_cast<uint8_t*>(malloc(png.size()));
    memcpy(image->data, png.data(), png.size());
    image->length = (uint32_t)png.size();
    return 0;
  }
  Bytes png;
  int calls = 0;
  int last_kind = -1;
  std::string last_path;
};

class MediaTest : public StoreTest {
 protected:
  // The expected names hold a wall-clock time, so the zone is pinned to UTC before the clock is
  // set and the engine opened. The zone and the clock are process-wide, which is why TearDown has
  // to put both back.
  void SetUp() override {
    StoreTest::SetUp();
    const char* tz = getenv("TZ");
    had_tz_ = tz != nullptr;
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    // had_tz_ keeps an unset TZ apart from one set to an empty string, so TearDown can unset it
    // again.
    if (tz) saved_tz_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
    engine_clock_manual(march_5_ms());
    a_ = app(kOwnUid);
    ASSERT_NE(nullptr, a_);
    ASSERT_EQ(0, a_->open_database("m.db"));
    a_->add_listener(0, &listener_, 1);
    root_ = a_->root_path();
  }
  void TearDown() override {
    engine_clock_system();
    if (had_tz_) setenv("TZ", saved_tz_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
    StoreTest::TearDown();
  }
  std::string media_path(int kind, const char* extension, int sent) {
    char* p = media_file_path(a_, kind, extension, sent);
    // A refused path becomes "(null)", since building a std::string from a null pointer is
    // undefined. A test that expected a path then fails with a readable difference.
    std::string s = p ? p : "(null)";
    free(p);
    return s;
  }
  // Stores message id with body (rich when flags say so).
  void store_message(uint64_t id, uint64_t flags, const void* body, int32_t len) {
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.id = id;
    p.when = engine_clock_ms();
    p.expiry = 3600;
    p.flags = flags;
    ASSERT_EQ(0, saveMessage(store_now(a_), &p, "bob", body, len));
  }
  // Stores id as a rich message whose body carries thumbnail (may be empty).
  void store_rich(uint64_t id, const Bytes& thumbnail) {
    RichInfo r;
    memset(&r, 0, sizeof r);
    // -720 lies outside the range of real latitudes and longitudes. Left at the 0 from memset, the
    // two would name a real place.
    r.lat = r.lon = -720.0;
    r.title = "a picture";
    // With no thumbnail the pointer and length keep their zeros from memset. Otherwise r only
    // borrows the caller's bytes, which must live until rich_encode has run.
    if (!thumbnail.empty()) {
      r.thumbnail = thumbnail.data();
      r.thumbnail_len = (int32_t)thumbnail.size();
    }
    Blob body = {0, 0, nullptr};
    ASSERT_EQ(0, rich_encode(&r, &body));
    store_message(id, MSG_FLAG_RICH, body.data, (int32_t)body.len);
    free(body.data);
  }

  DBApp* a_ = nullptr;
  ImageListener listener_;
  std::string root_;
  bool had_tz_ = false;
  std::string saved_tz_;
};

TEST_F(MediaTest, NamesByKindFolderAndClock) {
  // The kind picks both the folder and the name prefix: 1, 2 and 3 have their own, while 0, 8 and
  // 10 all land in Files as "doc". The sent flag picks Sent or Inbox, and the extension keeps its
  // case, as HTML5 shows.
  struct {
    int kind;
    const char* extension;
    int sent;
    const char* expected;  // below the data folder
  } cases[] = {
      {1, "jpg", 1, "/Images/Sent/2024-03/img-240305-140709-042.jpg"},
      {2, "mp4", 1, "/Videos/Sent/2024-03/vid-240305-140709-042.mp4"},
      {3, "m4a", 0, "/Audios/Inbox/2024-03/aud-240305-140709-042.m4a"},
      {10, "pdf", 1, "/Files/Sent/2024-03/doc-240305-140709-042.pdf"},
      {0, "txt", 0, "/Files/Inbox/2024-03/doc-240305-140709-042.txt"},
      {8, "HTML5", 0, "/Files/Inbox/2024-03/doc-240305-140709-042.HTML5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    std::string p = media_path(c.kind, c.extension, c.sent);
    EXPECT_EQ(root_ + c.expected, p);
    struct stat st;
    ASSERT_EQ(0, stat(p.c_str(), &st)) << "the name is reserved by an empty file";
    EXPECT_EQ(0, st.st_size);
  }
  // The short form gives what media_file_path gives with sent set to 1. It asks for png because
  // the jpg name of this millisecond is already reserved by the first case and would come back
  // with a counter.
  char* sent = media_file_path_sent(a_, 1, "png");
  ASSERT_NE(nullptr, sent);
  EXPECT_EQ(root_ + "/Images/Sent/2024-03/img-240305-140709-042.png", sent);
  free(sent);
  // The clock advances in microseconds. 09.042 s plus 1.001 s carries into 10.043 s, a name not
  // yet taken, so no counter is added.
  engine_clock_advance(1001000);  // 1.001 s later
  EXPECT_EQ(root_ + "/Images/Sent/2024-03/img-240305-140710-043.jpg", media_path(1, "jpg", 1));
}

// Two names asked for in the same millisecond used to be equal, so the
// second file overwrote the first; now the second gets a counter.
TEST_F(MediaTest, SameMillisecondGivesDistinctNames) {
  // The clock stands still between these calls. Each returned name is already reserved on disk by
  // an empty file, so the next call has to move on to -1 and then -2.
  std::string first = media_path(1, "jpg", 1);
  std::string second = media_path(1, "jpg", 1);
  std::string third = media_path(1, "jpg", 1);
  EXPECT_EQ(root_ + "/Images/Sent/2024-03/img-240305-140709-042.jpg", first);
  EXPECT_EQ(root_ + "/Images/Sent/2024-03/img-240305-140709-042-1.jpg", second);
  EXPECT_EQ(root_ + "/Images/Sent/2024-03/img-240305-140709-042-2.jpg", third);
  // Another extension makes another file name, so the counter does not apply across extensions.
  EXPECT_EQ(root_ + "/Images/Sent/2024-03/img-240305-140709-042.png", media_path(1, "png", 1));
}

// Extensions come from peers' URLs and servers' Content-Types: only 1 to 15
// ASCII letters or digits make a name.
TEST_F(MediaTest, ExtensionsThatAreNotPlainGiveNoPath) {
  // "1234567890abcdef" has 16 characters, one more than allowed, and the accepted name below has
  // exactly 15. "\xc3\xa4" is one letter in UTF-8 but not an ASCII one.
  const char* refused[] = {"", "a/b", "..", "x\\y", "jp g", "j.pg", "1234567890abcdef", "\xc3\xa4", "a%2f", nullptr};
  for (const char* e : refused) EXPECT_EQ(nullptr, media_file_path(a_, 1, e, 1)) << (e ? e : "(null)");
  EXPECT_EQ(root_ + "/Images/Inbox/2024-03/img-240305-140709-042.123456789abcdef", media_path(1, "123456789abcdef", 0));
}

// A 64-bit id whose high half is the own uid finds the row stored under
// its low 32 bits; another uid's does not.
TEST_F(MediaTest, GetMessageOfAnOwnSixtyFourBitId) {
  store_message(77, 0, "hello", 5);
  MessageParams p;
  Blob body = {0, 0, nullptr};
  char* sender = nullptr;
  RichInfo r;
  // The shift binds tighter than the or, so this is 4343 in the high 32 bits and 77 in the low
  // ones. The record comes back with the plain 77.
  uint64_t own = (uint64_t)kOwnUid << 32 | 77;
  ASSERT_EQ(0, a_->get_message(own, &p, &r, &body, &sender));
  EXPECT_EQ(77u, p.id);
  EXPECT_STREQ("bob", sender);
  ASSERT_EQ(5, r.datalen) << "a plain message's body is the record's data";
  EXPECT_EQ(0, memcmp("hello", r.data, 5));
  free(sender);
  read_message_release(&p, nullptr, &body);
  // The low half still names a stored row, so only the foreign high half can cause this refusal.
  // The next call tests the opposite: an acceptable id without a row.
  EXPECT_EQ(-1, a_->get_message((uint64_t)9999 << 32 | 77, &p, nullptr, nullptr, nullptr));
  EXPECT_EQ(-1, a_->get_message(78, &p, nullptr, nullptr, nullptr));
  ASSERT_EQ(0, a_->get_message(77, &p, nullptr, nullptr, nullptr)) << "every output but params may be NULL";
  read_message_release(&p, nullptr, nullptr);
}

TEST_F(MediaTest, GetMessageDecodesARichBody) {
  store_rich(90, Bytes{1, 2, 3});
  MessageParams p;
  Blob body = {0, 0, nullptr};
  RichInfo r;
  ASSERT_EQ(0, a_->get_message(90, &p, &r, &body, nullptr));
  EXPECT_STREQ("a picture", r.title);
  ASSERT_EQ(3, r.thumbnail_len);
  EXPECT_EQ(RICH_LOCAL_THUMBNAIL, r.localflags & RICH_LOCAL_THUMBNAIL) << "completed as a bundle";
  read_message_release(&p, nullptr, &body);
}

TEST_F(MediaTest, FilePathForTag) {
  store_message(5, 0, "x", 1);
  // The quote in the tag shows that both the update and the lookup treat it as a value and not as
  // SQL text.
  ASSERT_EQ(0, updateMessageFile(store_now(a_), 5, 0, -1, nullptr, 0, "Images/a.jpg", "tag'5"));
  Blob out = {0, 0, nullptr};
  ASSERT_EQ(0, a_->file_path_for_tag("tag'5", &out));
  ASSERT_NE(nullptr, out.data);
  EXPECT_STREQ("Images/a.jpg", reinterpret_cast<char*>(out.data));
  // "Images/a.jpg" has 12 characters. The length leaves out the terminator, which the string
  // comparison above still relies on.
  EXPECT_EQ(12u, out.len);
  free(out.data);
  // An unknown tag is no error: the result is 0 and data is null, so callers must test data. out
  // still holds the freed pointer here, so the lookup has to clear it.
  ASSERT_EQ(0, a_->file_path_for_tag("other", &out));
  EXPECT_EQ(nullptr, out.data);
}

TEST_F(MediaTest, LoadMessageImageFromEverySource) {
  gdImagePtr q = quadrants(40, 30);
  Bytes jpeg = encoded(q, IMAGE_FORMAT_JPEG, 90);
  // The second thumbnail is half the size on purpose: a result of 20 by 15 can only come from the
  // stored one, 40 by 30 from the body.
  gdImagePtr half = image_fit_box(q, 20, 15);
  Bytes small = encoded(half, IMAGE_FORMAT_JPEG, 90);
  image_destroy(half);
  Bytes png = png_bytes(q);
  image_destroy(q);
  store_rich(1, jpeg);  // only the body's thumbnail
  store_rich(2, jpeg);  // and a stored one, which wins
  ASSERT_EQ(0, updateMessageFile(store_now(a_), 2, 0, -1, small.data(), (int32_t)small.size(), nullptr, nullptr));
  store_rich(3, Bytes{});  // no thumbnail at all
  TempFolder dir;
  std::string file = dir.write("p.png", png);
  struct {
    const char* name;
    uint64_t mid;
    const char* path;
    const Bytes* bytes;
    int result, w, h;
  } cases[] = {
      {"body thumbnail", 1, nullptr, nullptr, 0, 40, 30},
      {"stored thumbnail", 2, nullptr, nullptr, 0, 20, 15},
      {"no thumbnail", 3, nullptr, nullptr, -1, 0, 0},
      {"no such message", 4, nullptr, nullptr, -1, 0, 0},
      {"a file", 0, file.c_str(), nullptr, 0, 40, 30},
      {"a missing file", 0, "/nonexistent/x.png", nullptr, -1, 0, 0},
      {"bytes declared JPEG, sniffed as PNG", 0, nullptr, &png, 0, 40, 30},
      {"bytes beat the message", 3, nullptr, &jpeg, 0, 40, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageBuffer b = {};
    if (c.bytes) {
      b.data = const_cast<uint8_t*>(c.bytes->data());
      b.length = (uint32_t)c.bytes->size();
    }
    // b carries the source bytes in and the pixels out. The input belongs to a vector, so the call
    // must not free it; the output is a new buffer that the test frees.
    ASSERT_EQ(c.result, a_->load_message_image(c.mid, c.path, &b));
    if (c.result != 0) continue;
    EXPECT_EQ(IMAGE_FORMAT_RAW, b.format);
    EXPECT_EQ(c.w, b.width);
    EXPECT_EQ(c.h, b.height);
    // Raw pixels take 4 bytes each, so 40 by 30 gives 4800. The colours are checked against limits
    // because JPEG is lossy, while alpha must be exactly 255.
    ASSERT_EQ((uint32_t)(c.w * c.h * 4), b.length);
    EXPECT_GT(b.data[0], 200) << "red top-left";
    EXPECT_LT(b.data[1], 60);
    EXPECT_EQ(255, b.data[3]);
    free(b.data);
  }
}

TEST_F(MediaTest, FileImageAsksTheApplication) {
  EXPECT_EQ(nullptr, file_image(a_, 10, "/some/doc.pdf")) << "the application gave nothing";
  EXPECT_EQ(1, listener_.calls);
  EXPECT_EQ(10, listener_.last_kind);
  EXPECT_EQ("/some/doc.pdf", listener_.last_path);
  gdImagePtr q = quadrants(24, 16);
  listener_.png = png_bytes(q);
  image_destroy(q);
  // The listener declares its PNG as JPEG, so an image comes out only if the format is found from
  // the bytes.
  gdImageStruct* im = file_image(a_, 2, "/v.mp4");
  ASSERT_NE(nullptr, im);
  EXPECT_EQ(24, image_width(im));
  image_destroy(im);
}

}  // namespace
