// Profile image upkeep on a storage-backed engine over a temporary data
// folder: the migration of old-named picture files at start, and the
// refresh of the files the stored profiles name, asked for by contact-sync
// replies and run at most once per 3 days of the engine clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "engine/session_state.h"
#include "profile_images_fixture.h"
#include "runtime/binutil.h"
#include "runtime/clock.h"
#include "store/contact_sync.h"
#include "store/dbapp.h"
#include "store/profile_images.h"
#include "support/test_service.h"
#include "support/wait.h"

using store_test::Bytes;
using store_test::content;
using store_test::insert_contact;
using store_test::key_file;
using store_test::plant;
using store_test::profile_bytes;

namespace {

using store_test::kOwnUid;
constexpr time_t kDay = 86400;

class ProfileImages : public store_test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    profiles = a->profiles_path();
    tn = a->thumbnail_path();
  }
  // The engine's state saved by the build of that version and loaded again,
  // as at the next start after an update.
  void reload_state_saved_by(uint32_t version) {
    const uint32_t own = a->protocol_version;
    a->protocol_version = version;
    const int saved = save_settings(a);
    a->protocol_version = own;
    ASSERT_GT(saved, 0);
    ASSERT_EQ(0, a->open_database("t.db"));
    ASSERT_EQ(version, a->state->prev_protocol_version);
  }
  std::string file(const std::string& key, int32_t variant) { return key_file(a, key, variant); }

  std::string profiles, tn;
};

// Old identity names become key names: the local profile's key before the
// public one's, "_tn" before "_stn" (which is then deleted), "_stn" to the
// small thumbnail only for the own profile. Reserved groups, rows without a
// key and addresses that cannot form a name are left alone; a file planted
// outside the picture folders stays untouched.
TEST_F(ProfileImages, MigrationRenamesOldNamesToKeyNames) {
  insert_contact(db_path, "carol", 0, 600, profile_bytes(nullptr), profile_bytes("p0://acarol"));
  insert_contact(db_path, "dave", 0, 601, profile_bytes("l1://adave"), profile_bytes("p0://adave"));
  insert_contact(db_path, "alice", 0, kOwnUid, profile_bytes("p0://u1001"), {});
  insert_contact(db_path, "", 500, 0, {}, profile_bytes("p0://g500"));
  insert_contact(db_path, "", 5, 0, {}, profile_bytes("p0://g5"));
  insert_contact(db_path, "/../../outside", 0, 602, {}, profile_bytes("p0://aoutside"));
  insert_contact(db_path, "back\\slash", 0, 603, {}, profile_bytes("p0://aslash"));
  insert_contact(db_path, "erin", 0, 604, {}, {});
  const std::vector<std::pair<std::string, std::string>> old_files = {
      {profiles + "/acarol.jpg", "carol full"}, {tn + "/acarol_tn.jpg", "carol tn"},
      {tn + "/acarol_stn.jpg", "carol stn"},    {tn + "/adave_stn.jpg", "dave stn"},
      {profiles + "/s1001.jpg", "own full"},    {tn + "/s1001_stn.jpg", "own stn"},
      {profiles + "/g500.jpg", "group full"},   {profiles + "/g5.jpg", "reserved group"},
      {profiles + "/aerin.jpg", "erin full"},   {tn + "/aback\\slash_tn.jpg", "slash"},
  };
  for (const auto& f : old_files) plant(f.first, f.second);
  // The names the address "/../../outside" would form, once "a" folders exist.
  ASSERT_EQ(0, mkdir((profiles + "/a").c_str(), 0700));
  ASSERT_EQ(0, mkdir((tn + "/a").c_str(), 0700));
  const std::vector<std::string> outside = {dir_ + "/outside.jpg", dir_ + "/outside_tn.jpg", dir_ + "/outside_stn.jpg"};
  for (const std::string& o : outside) plant(o, "outside");

  // A fresh database has no saved state to name a version: nothing moves.
  ASSERT_EQ(0u, a->state->prev_protocol_version);
  EXPECT_EQ(0, a->upgrade_profile_images());
  EXPECT_EQ("carol full", content(profiles + "/acarol.jpg"));
  // Neither does state saved by a version above 2039999 (this one).
  ASSERT_GT(a->protocol_version, PROFILE_IMAGES_VERSION_MAX);
  reload_state_saved_by(a->protocol_version);
  EXPECT_EQ((int32_t)PROFILE_IMAGES_VERSION_MAX, a->upgrade_profile_images());
  EXPECT_EQ("carol full", content(profiles + "/acarol.jpg"));

  reload_state_saved_by(version_number("2.3.0"));
  for (int run = 0; run < 2; run++) {  // a second start finds nothing left to move
    SCOPED_TRACE(run);
    EXPECT_EQ(0, a->upgrade_profile_images());
    struct {
      std::string path, text;
    } after[] = {
        {file("p0://acarol", PROFILE_IMAGE_FULL), "carol full"},
        {file("p0://acarol", PROFILE_IMAGE_THUMB), "carol tn"},
        {file("p0://acarol", PROFILE_IMAGE_SMALL), "-"},
        {tn + "/acarol_stn.jpg", "-"},
        {file("l1://adave", PROFILE_IMAGE_THUMB), "dave stn"},
        {file("p0://adave", PROFILE_IMAGE_THUMB), "-"},
        {file("p0://u1001", PROFILE_IMAGE_FULL), "own full"},
        {file("p0://u1001", PROFILE_IMAGE_SMALL), "own stn"},
        {file("p0://u1001", PROFILE_IMAGE_THUMB), "-"},
        {file("p0://g500", PROFILE_IMAGE_FULL), "group full"},
        {profiles + "/g5.jpg", "reserved group"},
        {file("p0://g5", PROFILE_IMAGE_FULL), "-"},
        {profiles + "/aerin.jpg", "erin full"},
        {tn + "/aback\\slash_tn.jpg", "slash"},
        {file("p0://aslash", PROFILE_IMAGE_THUMB), "-"},
        {file("p0://aoutside", PROFILE_IMAGE_FULL), "-"},
        {file("p0://aoutside", PROFILE_IMAGE_THUMB), "-"},
    };
    for (const auto& f : after) EXPECT_EQ(f.text, content(f.path)) << f.path;
    for (const std::string& o : outside) EXPECT_EQ("outside", content(o)) << o;
  }
  // Without a store nothing is asked.
  DBApp* bare = app(kOwnUid);
  ASSERT_NE(nullptr, bare);
  EXPECT_EQ(0, bare->upgrade_profile_images());
}

// The refresh touches the full picture and the thumbnail of every key a
// stored profile names under "m_im_" (local and public profiles, private
// fields encrypted or not), nothing else, and deletes nothing. It runs only
// after a contact-sync reply and at most once per 3 days of the engine clock.
TEST_F(ProfileImages, RefreshAfterARepliesAtMostEveryThreeDays) {
  ManualClockScope clock(1700000000000ull);
  const uint32_t key_number = a->get_app_id();
  ASSERT_NE(0u, key_number);
  insert_contact(db_path, "carol", 0, 600, {},
                 profile_bytes(nullptr, {{0, R"({"m_im_0":"p0://acarol","m_name":"C"})"}}));
  insert_contact(db_path, "dave", 0, 601, profile_bytes(nullptr, {{2, R"({"m_im_1":"p1://adave"})"}}, key_number), {});
  insert_contact(db_path, "eve", 0, 602, {}, profile_bytes(nullptr, {{0, R"({"status":"p0://aeve"})"}}));
  insert_contact(db_path, "frank", 0, 603, {}, profile_bytes(nullptr, {{1, R"({"m_im_0":"   "})"}}));
  const std::vector<std::string> touched = {file("p0://acarol", PROFILE_IMAGE_FULL),
                                            file("p0://acarol", PROFILE_IMAGE_THUMB),
                                            file("p1://adave", PROFILE_IMAGE_FULL)};
  const std::vector<std::string> kept = {file("p0://acarol", PROFILE_IMAGE_SMALL),
                                         file("p0://aeve", PROFILE_IMAGE_FULL), profiles + "/0123abcd.jpg",
                                         tn + "/0123abcd_tn.jpg"};
  for (const std::string& f : touched) plant(f, "picture");
  for (const std::string& f : kept) plant(f, "picture");

  // A reply from the service: any entry asks for a refresh.
  TsProfile entry;
  ts_items_add_uint(&entry.fields, 15, SYNC_ENTRY_POSITIONS);
  ts_items_add_uint(&entry.fields, 18, a->get_unique_id());
  const std::vector<uint8_t> reply = ts_profiles_body({entry});

  struct {
    const char* name;
    uint64_t advance_s;
    bool reply;
    bool refreshed;
  } steps[] = {
      {"no reply yet", 10 * kDay, false, false},          {"a reply", 0, true, true},
      {"a reply 3 days later", 3 * kDay, true, false},    {"one second more", 1, false, true},
      {"4 days later, no reply", 4 * kDay, false, false}, {"a reply after that", 0, true, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    engine_clock_advance(s.advance_s * kClockSecond);
    const time_t old = (time_t)engine_clock_s() - 10 * kDay;
    for (const std::string& f : touched) store_test::set_mtime(f, old);
    for (const std::string& f : kept) store_test::set_mtime(f, old);
    if (s.reply) {
      ASSERT_EQ(0, in_store_call(a, [&] { return process_contact_sync(a, reply.data(), (int32_t)reply.size()); }));
      ASSERT_EQ(PROFILE_IMAGES_CLEANUP_ASKED, a->state->maintenance_flags & PROFILE_IMAGES_CLEANUP_ASKED);
    }
    const uint32_t before = a->state->maintenance_flags;
    const time_t started = time(nullptr);
    EXPECT_EQ(0, a->cleanup_images(0));
    for (const std::string& f : touched) {
      if (s.refreshed) EXPECT_GE(store_test::mtime(f), started) << f;
      else EXPECT_EQ(old, store_test::mtime(f)) << f;
    }
    for (const std::string& f : kept) EXPECT_EQ(old, store_test::mtime(f)) << f;
    for (const std::string& f : touched) EXPECT_EQ("picture", content(f)) << f;
    if (s.refreshed) {
      EXPECT_EQ((uint32_t)engine_clock_s() & ~PROFILE_IMAGES_CLEANUP_ASKED, a->state->maintenance_flags);
      EXPECT_EQ(0, a->state->save_pending);
    } else {
      EXPECT_EQ(before, a->state->maintenance_flags);
    }
  }
}

// A private field without "m_im_" is not walked; a walk of one that does
// not parse is reported as ended early; a member naming a picture that is
// missing touches nothing.
TEST_F(ProfileImages, PrivateFieldsWithoutPicturesTouchNothing) {
  const std::string picture = file("p0://azoe", PROFILE_IMAGE_FULL);
  plant(picture, "z");
  store_test::set_mtime(picture, 1000000);
  struct {
    const char* json;
    int result;
  } cases[] = {
      {R"({"status":"p0://azoe"})", 0},
      {R"({"m_name":"p0://azoe"})", 0},
      {R"({"m_im_0": "p0://amissing"})", 0},
      {R"({"m_im_0": )", -1},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Blob json = {0, (uint32_t)strlen(c.json), (uint8_t*)c.json};
    EXPECT_EQ(c.result, cleanup_profile_images(static_cast<IKestro*>(a), &json));
    EXPECT_EQ(1000000, store_test::mtime(picture));
  }
  const char* naming = R"({"m_im_2":"p0://azoe"})";
  Blob named = {0, (uint32_t)strlen(naming), (uint8_t*)naming};
  EXPECT_EQ(0, cleanup_profile_images(static_cast<IKestro*>(a), &named));
  EXPECT_NE(1000000, store_test::mtime(picture));
}

}  // namespace
