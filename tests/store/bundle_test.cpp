// Completing message bundles before the application sees them, and the
// message dates a storage-backed engine gives on its own clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "../engine/quiet_listener.h"
#include "runtime/clock.h"
#include "runtime/datafolder.h"
#include "store/bundle.h"
#include "store/message_rows.h"
#include "store/reltime.h"
#include "store_fixture.h"

using store_test::StoreTest;

namespace {

const uint64_t kNow = 1700000000000ull;  // Tuesday 2023-11-14 22:13:20 UTC

// Copies the path, flags and date during the callback, because a path built for the call is gone
// once prepare_message_bundle returns. The thumbnail and data pointers are kept only to compare
// addresses, never to read through.
class BundleListener : public QuietListener {
 public:
  int32_t on_message_bundle(MessageParams* params, const char*, RichInfo* rich) override {
    calls++;
    // Text for a null path keeps it apart from an empty one, which is a result of its own in the
    // cases below; a std::string can't be built from a null pointer.
    filepath = rich->filepath ? rich->filepath : "(null)";
    flags = params->flags;
    localflags = rich->localflags;
    memcpy(date, params->date_fields, sizeof date);
    thumbnail = rich->thumbnail;
    data = rich->data;
    return 0;
  }
  int calls = 0;
  std::string filepath;
  uint64_t flags = 0;
  uint32_t localflags = 0;
  uint8_t date[8] = {};
  const uint8_t* thumbnail = nullptr;
  const uint8_t* data = nullptr;
};

// Runs with the clock held at kNow and the zone at UTC, so the date fields a message gets are the
// same on every machine. Files/doc.txt is the one file that exists; every other path in these
// tests stands for a missing file.
class BundleTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The value is copied before setenv, which may invalidate the pointer getenv gave. had_tz_
    // tells an unset TZ from an empty one, so TearDown can restore either.
    const char* tz = getenv("TZ");
    had_tz_ = tz != nullptr;
    if (tz) saved_tz_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
    engine_clock_manual(kNow);
    app_ = app(4242);
    ASSERT_NE(nullptr, app_);
    ASSERT_EQ(0, app_->open_database("m.db"));
    app_->add_listener(0, &listener_, 1);
    std::string files = dir_ + "/Files";
    mkdir(files.c_str(), 0700);
    std::ofstream(files + "/doc.txt") << "x";
  }
  // Clock and TZ belong to the whole process: left as they are here, they would change the dates
  // that later tests see.
  void TearDown() override {
    engine_clock_system();
    if (had_tz_) setenv("TZ", saved_tz_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
    StoreTest::TearDown();
  }
  // The message only borrows filepath, so the caller's string must outlive it. MSG_FLAG_FILE_DONE
  // is set from the start, which lets a test see it being taken away when there is no file.
  MessageParams message(const char* filepath) {
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.id = 11;
    p.status = MSG_STATUS_RECEIVED;
    p.when = kNow;
    p.flags = MSG_FLAG_RICH | MSG_FLAG_FILE_DONE;
    p.filepath = const_cast<char*>(filepath);
    p.thumbnail = thumb_;
    p.thumbnail_len = sizeof thumb_;
    return p;
  }
  // Latitude and longitude of -720 lie outside any real range and count as no location. data
  // starts non-null so that a test can tell it was cleared before the listener ran.
  RichInfo rich() {
    RichInfo r;
    memset(&r, 0, sizeof r);
    r.data = thumb_;
    r.datalen = 1;
    r.lat = -720.0;
    r.lon = -720.0;
    return r;
  }
  DBApp* app_ = nullptr;
  BundleListener listener_;
  uint8_t thumb_[3] = {0xff, 0xd8, 0xff};
  bool had_tz_ = false;
  std::string saved_tz_;
};

TEST_F(BundleTest, RelativeFilePathIsMadeAbsoluteAndHandedOnOnce) {
  MessageParams p = message("Files/doc.txt");
  RichInfo r = rich();
  EXPECT_EQ(0, app_->prepare_message_bundle(&p, "alice", &r, 0));
  EXPECT_EQ(1, listener_.calls);
  EXPECT_EQ(dir_ + "/Files/doc.txt", listener_.filepath);
  EXPECT_EQ(nullptr, r.filepath);  // the made path lived for the call
  // The file is there and has no URL yet: its upload is registered (bit 44).
  EXPECT_EQ(MSG_FLAG_RICH | MSG_FLAG_FILE_DONE | (1ull << 44), listener_.flags);
  // Weekday counted from Sunday (2 is Tuesday), a zero, then second 20, minute 13, hour 22, day
  // 14, month 11 and the year without its century: 22:13:20 on 2023-11-14.
  uint8_t date[8] = {2, 0, 20, 13, 22, 14, 11, 23};
  EXPECT_EQ(0, memcmp(date, listener_.date, 8));
  // rich() left the thumbnail null, so this pointer was taken over from the message, without
  // copying the bytes.
  EXPECT_EQ(thumb_, listener_.thumbnail);
  EXPECT_EQ(nullptr, listener_.data);
  EXPECT_EQ(3, r.thumbnail_len);
  EXPECT_EQ(RICH_LOCAL_THUMBNAIL, listener_.localflags);
  EXPECT_EQ(1, r.transfer_mode);  // upload
  EXPECT_EQ(FILE_KIND_OTHER, r.filetype);
}

TEST_F(BundleTest, WhatEachFlagAndSourceComplete) {
  struct Case {
    const char* name;
    // Null selects the absolute path, which is known only at run time.
    const char* filepath;
    int32_t flag;
    uint16_t source;
    std::string seen;  // rich->filepath at the listener
    uint64_t flags;    // message flags at the listener
    uint32_t localflags;
  } cases[] = {
      {"absolute", nullptr, 0, 0, dir_ + "/Files/doc.txt", MSG_FLAG_RICH | MSG_FLAG_FILE_DONE | (1ull << 44),
       RICH_LOCAL_THUMBNAIL},
      {"missing file", "Files/none.txt", 0, 0, dir_ + "/Files/none.txt", MSG_FLAG_RICH, RICH_LOCAL_THUMBNAIL},
      {"no path", "", 0, 0, "", MSG_FLAG_RICH, RICH_LOCAL_THUMBNAIL},
      {"flag 1", "Files/doc.txt", 1, 0, "(null)", MSG_FLAG_RICH, RICH_LOCAL_THUMBNAIL},
      {"filled by the application", "Files/doc.txt", 0, 1, "(null)", MSG_FLAG_RICH | MSG_FLAG_FILE_DONE, 0},
      {"filled, flag 1", "Files/doc.txt", 1, 1, "(null)", MSG_FLAG_RICH | MSG_FLAG_FILE_DONE, 0},
  };
  // Lives across the loop because the message keeps only the pointer from c_str().
  std::string absolute = dir_ + "/Files/doc.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    listener_.calls = 0;
    MessageParams p = message(c.filepath ? c.filepath : absolute.c_str());
    RichInfo r = rich();
    r.source = c.source;
    EXPECT_EQ(0, app_->prepare_message_bundle(&p, "alice", &r, c.flag));
    EXPECT_EQ(1, listener_.calls);
    EXPECT_EQ(c.seen, listener_.filepath);
    EXPECT_EQ(c.flags, listener_.flags);
    EXPECT_EQ(c.localflags, listener_.localflags);
    EXPECT_EQ(nullptr, listener_.data);
  }
}

// Without a listener the call still succeeds and still fills in the message; only the callback is
// left out.
TEST_F(BundleTest, NothingIsHandedOnWithoutAnApplicationListener) {
  app_->add_listener(0, nullptr, 0);
  MessageParams p = message("Files/doc.txt");
  RichInfo r = rich();
  EXPECT_EQ(0, app_->prepare_message_bundle(&p, "alice", &r, 0));
  EXPECT_EQ(0, listener_.calls);
  EXPECT_EQ(nullptr, r.filepath);
  EXPECT_EQ(23, p.date_fields[7]);  // completed all the same
}

// Calls finish_bundle directly. A type is derived from the path only while filetype is 0, and a
// thumbnail counts by its length in the RichInfo: the message's own 3 bytes set no flag when that
// length is 0. In the table rich->filepath stays null, so each case loses MSG_FLAG_FILE_DONE.
TEST_F(BundleTest, FinishBundle) {
  struct Case {
    const char* name;
    const char* message_path;
    uint16_t filetype;
    double lat, lon;
    int32_t thumbnail_len;
    uint16_t type_after;
    uint32_t localflags;
    int32_t has_location;
  } cases[] = {
      {"image path", "Images/a.jpg", 0, -720, -720, 0, FILE_KIND_IMAGE, 0, 0},
      {"type kept", "Images/a.jpg", FILE_KIND_AUDIO, -720, -720, 0, FILE_KIND_AUDIO, 0, 0},
      {"no path", nullptr, 0, -720, -720, 0, 0, 0, 0},
      {"location", nullptr, 0, 48.2, 16.37, 0, 0, RICH_LOCAL_LOCATION, 1},
      {"no location near 0,0", nullptr, 0, 0.005, 0.005, 0, 0, 0, 0},
      {"thumbnail", nullptr, 0, -720, -720, 3, 0, RICH_LOCAL_THUMBNAIL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageParams p = message(c.message_path);
    RichInfo r = rich();
    r.filetype = c.filetype;
    r.lat = c.lat;
    r.lon = c.lon;
    r.thumbnail = thumb_;
    r.thumbnail_len = c.thumbnail_len;
    finish_bundle(&p, &r);
    EXPECT_EQ(c.type_after, r.filetype);
    EXPECT_EQ(c.localflags, r.localflags);
    EXPECT_EQ(c.has_location, r.has_location);
    EXPECT_EQ(MSG_FLAG_RICH, p.flags);  // no file at rich->filepath
  }
  // With an existing file the done flag stays, but bit 44 isn't added as it is by
  // prepare_message_bundle. A has_location already set to 1 is enough for the location flag, even
  // with coordinates of -720.
  MessageParams p = message(nullptr);
  RichInfo r = rich();
  std::string file = dir_ + "/Files/doc.txt";
  r.filepath = file.c_str();
  r.has_location = 1;
  finish_bundle(&p, &r);
  EXPECT_EQ(MSG_FLAG_RICH | MSG_FLAG_FILE_DONE, p.flags);
  EXPECT_EQ(RICH_LOCAL_LOCATION, r.localflags);
}

// Ages are measured against the held clock: 1 s gives "now", 59 s "a few moments ago", exactly 3 h
// already "over 3 hours ago", and a time 5 s ahead an empty text. The date fields are filled in
// each case, the future one included.
TEST_F(BundleTest, RelativeTimeTextReadsTheEngineClock) {
  struct Case {
    uint64_t when;
    const char* text;
  } cases[] = {
      {kNow - 1000, "now"},
      {kNow - 59000, "a few moments ago"},
      {kNow - 3 * 3600000, "over 3 hours ago"},
      {kNow + 5000, ""},
  };
  for (const Case& c : cases) {
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.when = c.when;
    char text[RELTIME_TEXT_MAX];
    app_->relative_time_text(&p, text, 0);
    EXPECT_STREQ(c.text, text);
    EXPECT_EQ(23, p.date_fields[7]);
  }
  // A null message with a null buffer must be tolerated; returning without a crash is the whole
  // check.
  app_->relative_time_text(nullptr, nullptr, 0);
}

}  // namespace
