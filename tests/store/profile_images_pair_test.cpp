// Profile image upkeep on an engine logged in to the loopback service. A
// contact-sync reply brings a contact whose profile carries its picture's
// thumbnail, which lands in the picture cache, and asks for a refresh: the
// worker refreshes the files that stored profiles name where it waits long
// between connection attempts (here after a refused login), only after such
// a reply and at most once per 3 days of the engine clock, and deletes
// nothing.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "../services/image_samples.h"
#include "app_pair_fixture.h"
#include "engine/session_state.h"
#include "profile_images_fixture.h"
#include "runtime/clock.h"
#include "store/contact_sync.h"
#include "store/profile_images.h"

using store_test::AppPairTest;
using store_test::content;
using store_test::key_file;
using store_test::mtime;
using store_test::plant;
using store_test::set_mtime;

namespace {

constexpr uint32_t kServerFlagSync = 1u << 12;
constexpr uint8_t kRefusal = 150;  // a login refusal: the next attempt waits 10 to 60 s
constexpr uint64_t kDay = 86400;
constexpr const char* kCarolKey = "p0://acarol";  // carol's picture, named by the reply
constexpr const char* kDaveKey = "p0://adave";    // dave's, named by his local profile

class ProfileImagesPair : public AppPairTest {
 protected:
  // alice online.
  void SetUp() override {
    AppPairTest::SetUp();
    ASSERT_TRUE(start_service([](TestServiceConfig* c) { c->server_flags = kServerFlagSync; }));
    ASSERT_TRUE(up(&alice, kAlice, "alice"));
  }
  bool answered() {
    SessionState* s = alice.app->state;
    return __atomic_load_n(&s->sync_request_ms, __ATOMIC_RELAXED) != 0 &&
           __atomic_load_n(&s->sync_answer_ms, __ATOMIC_RELAXED) >=
               __atomic_load_n(&s->sync_request_ms, __ATOMIC_RELAXED);
  }
  size_t requests() {
    size_t n = 0;
    for (const TsProfileRequest& r : test_service_profile_requests(&service)) n += r.code == TS_CODE_CONTACT_SYNC;
    return n;
  }
  uint32_t flags() { return __atomic_load_n(&alice.app->state->maintenance_flags, __ATOMIC_RELAXED); }
  // The service answers alice's next contact-sync request with carol, whose
  // public profile names the picture and carries its thumbnail.
  void reply_with_carol() {
    TsProfile carol;
    carol.list = {"carol"};
    ts_items_add_uint(&carol.fields, 5, 600);
    ts_items_add_uint(&carol.fields, 16, 0x2);
    ts_items_add_text(&carol.fields, 11, kCarolKey, 0);
    ts_items_add_bytes(&carol.fields, 12, thumbnail.data(), thumbnail.size());
    test_service_script_contact_reply(&service, kAlice, ts_profiles_body({carol}));
    // The reply changes carol's synced row, which goes back in a request of
    // its own: every synced row is sent and answered before the test goes on.
    const size_t asked = requests();
    in_store_call(alice.app, [&] { return contact_sync(alice.app, 1, 0); });
    SessionState* st = alice.app->state;
    ASSERT_TRUE(run_clock_until(
        [&] {
          const int64_t last = number(&alice, "select ifnull(max(id), 0) from synced");
          if (requests() > asked && answered() && (flags() & 1) &&
              __atomic_load_n(&st->sync_position_2, __ATOMIC_RELAXED) >= (uint64_t)last)
            return true;
          if (requests() > asked && can_sync_contacts(alice.app))
            in_store_call(alice.app, [&] { return contact_sync(alice.app, 0, 0); });
          return false;
        },
        30000));
  }
  // alice's next login is refused; the worker waits before trying again,
  // which it does successfully.
  void refused_login() {
    const int refusals = alice.rec.connection_count(CONN_FAILED_RETRYING);
    TsLoginAction refuse;
    refuse.kind = TS_LOGIN_RESULT;
    refuse.code = kRefusal;
    refuse.uid = kAlice;
    test_service_script_login(&service, refuse);
    test_service_close(&service, kAlice);
    ASSERT_TRUE(run_clock_until(
        [&] {
          return alice.rec.connection_count(CONN_FAILED_RETRYING) > refusals &&
                 alice.app->get_connection_status() == CONN_ONLINE;
        },
        30000));
  }
  void age_all() {
    for (const std::string& f : files) set_mtime(f, old);
  }
  // Dave's picture and thumbnail were touched when refreshed, else not;
  // the other files never; none is gone.
  void expect_refreshed(bool refreshed, time_t since) {
    for (size_t i = 0; i < 2; i++) {
      if (refreshed) EXPECT_GE(mtime(files[i]), since) << files[i];
      else EXPECT_EQ(old, mtime(files[i])) << files[i];
    }
    for (size_t i = 2; i < files.size(); i++) EXPECT_EQ(old, mtime(files[i])) << files[i];
    const char* texts[] = {"dave full", "dave tn", "not named", "carol stn"};
    for (size_t i = 0; i < files.size(); i++) EXPECT_EQ(texts[i], content(files[i])) << files[i];
  }

  std::vector<uint8_t> thumbnail = [] {
    gdImagePtr im = image_test::photo(128, 128);
    std::vector<uint8_t> b = image_test::encoded(im, IMAGE_FORMAT_JPEG, 70);
    image_destroy(im);
    return b;
  }();
  // Dave's picture and thumbnail, a file no profile names, carol's small
  // thumbnail (not refreshed: only pictures and thumbnails are).
  std::vector<std::string> files;
  const time_t old = 1000000000;
};

TEST_F(ProfileImagesPair, TheWorkerRefreshesNamedPicturesAfterAReply) {
  IKestro* e = alice.app;
  files = {key_file(e, kDaveKey, PROFILE_IMAGE_FULL), key_file(e, kDaveKey, PROFILE_IMAGE_THUMB),
           std::string(e->profiles_path()) + "/0123abcd.jpg", key_file(e, kCarolKey, PROFILE_IMAGE_SMALL)};
  const char* texts[] = {"dave full", "dave tn", "not named", "carol stn"};
  for (size_t i = 0; i < files.size(); i++) plant(files[i], texts[i]);
  const std::string json = std::string(R"({"m_im_0":")") + kDaveKey + R"("})";
  store_test::insert_contact(alice.db, "dave", 0, 601, store_test::profile_bytes(nullptr, {{0, json}}), {});

  // No reply yet: the worker's wait refreshes nothing.
  age_all();
  ASSERT_EQ(0u, flags());
  ASSERT_NO_FATAL_FAILURE(refused_login());
  expect_refreshed(false, 0);

  // A reply; its thumbnail went to carol's "_tn" file.
  ASSERT_NO_FATAL_FAILURE(reply_with_carol());
  EXPECT_EQ(std::string(thumbnail.begin(), thumbnail.end()), content(key_file(e, kCarolKey, PROFILE_IMAGE_THUMB)));
  time_t since = time(nullptr);
  ASSERT_NO_FATAL_FAILURE(refused_login());
  expect_refreshed(true, since);
  EXPECT_EQ(0u, flags() & 1);
  EXPECT_NE(0u, flags());

  // Another reply within 3 days: no refresh.
  ASSERT_NO_FATAL_FAILURE(reply_with_carol());
  age_all();
  ASSERT_NO_FATAL_FAILURE(refused_login());
  expect_refreshed(false, 0);
  EXPECT_EQ(1u, flags() & 1);

  // 3 days later that reply's refresh runs.
  engine_clock_advance((3 * kDay + 1) * kClockSecond);
  since = time(nullptr);
  ASSERT_NO_FATAL_FAILURE(refused_login());
  expect_refreshed(true, since);
  EXPECT_EQ(0u, flags() & 1);

  // 3 more days without a reply: none.
  age_all();
  engine_clock_advance((3 * kDay + 1) * kClockSecond);
  ASSERT_NO_FATAL_FAILURE(refused_login());
  expect_refreshed(false, 0);
}

}  // namespace
