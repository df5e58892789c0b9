// A link preview made here belongs to the database its message was stored
// in: while its page is held, the application opens other databases (one of
// them with a held message of the same id). The result acts only on its
// own database: sent with the summary when that database is in use again,
// else released there, never written into another database's message.
// What ends the account reaches a preview from the moment it is registered,
// its start included.
//
// A freed store's memory is taken again at once here (no quarantine of the
// address checker), as in a build without the checker: a new store then
// lands where a closed one was.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/account.h"
#include "engine/holds.h"
#include "engine/upcalls.h"
#include "services/http.h"
#include "store/dbapp.h"
#include "store/file_updates.h"
#include "store/message_query.h"
#include "store/message_store.h"
#include "store/rich.h"
#include "store_fixture.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/public_loopback.h"
#include "support/store_now.h"
#include "support/wait.h"

extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }

namespace {

using store_test::RawDb;
using store_test::StoreTest;

::testing::Environment* const g_public_loopback = ::testing::AddGlobalTestEnvironment(new PublicLoopback);

constexpr uint32_t kLinkInText = 0x8;
constexpr uint32_t kPreviewHere = 0x4;
constexpr uint32_t kPreviewByService = 0x10;
constexpr int kEventMs = 20000;

class PreviewStore : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    http_init();
    ASSERT_EQ(0, http_test_server_start(&web, nullptr));
    a = app(7);
    ASSERT_NE(nullptr, a);
  }
  void TearDown() override {
    http_test_server_stop(&web);
    StoreTest::TearDown();
  }
  // A message of the store in use with the text, held for its preview:
  // made here (a page of the web server) or asked of the service.
  void send_held(uint64_t id, const std::string& text, uint32_t flags) {
    ASSERT_EQ(0, send_text(id, text, flags));
    ASSERT_TRUE(held(store_now(a)->path, id));
  }
  int32_t send_text(uint64_t id, const std::string& text, uint32_t flags) {
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.id = id;
    p.expiry = 3600;
    RichInfo rich;
    memset(&rich, 0, sizeof rich);
    rich.message = text.c_str();
    rich.localflags = flags;
    return a->send_file_message(&p, "bob", &rich);
  }
  // A page of html whose answer never comes until the server is released.
  static HtsReply stalled_page(const std::string& html) {
    HtsReply stalled = hts_answer(200, html, {"Content-Type: text/html"});
    stalled.stop = HTS_STOP_STALL;
    stalled.stop_in_head = 1;
    stalled.stop_at = 0;
    return stalled;
  }
  bool held(const std::string& file, uint64_t id) {
    return RawDb(file).number("select flag & " + std::to_string(MSG_FLAG_HELD) +
                              " from messages where mid=" + std::to_string(id)) != 0;
  }
  // The title stored with message id of the store in use ("" when none).
  std::string title(uint64_t id) {
    MessageParams p;
    memset(&p, 0, sizeof p);
    RichInfo rich;
    memset(&rich, 0, sizeof rich);
    Blob body = {};
    if (a->get_message(id, &p, &rich, &body, nullptr) != 0) return "";
    std::string out = rich.title ? rich.title : "";
    read_message_release(&p, nullptr, &body);
    return out;
  }
  HttpTestServer web;
  DBApp* a = nullptr;
};

TEST_F(PreviewStore, AResultActsOnlyOnItsOwnDatabase) {
  const std::string html = "<html><head><meta property=\"og:title\" content=\"Alices Page\"></head></html>";
  const struct {
    const char* name;
    std::vector<std::string> opened;  // while the page is held; the last one is in use at its end
  } cases[] = {
      {"two other databases", {"second.db", "third.db"}},
      {"three other databases", {"second.db", "third.db", "fourth.db"}},
      {"its own database opened again", {"second.db", "alice.db"}},
  };
  uint64_t id = 4242;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    id++;
    ASSERT_EQ(0, a->open_database("alice.db"));
    const std::string alices = store_now(a)->path;
    const std::string page = "/page" + std::to_string(id);
    http_test_server_add(&web, page, stalled_page(html));
    const size_t asked = http_test_server_requests(&web).size();
    send_held(id, "alice's " + http_test_server_url(&web, page), kLinkInText | kPreviewHere);
    ASSERT_TRUE(http_test_server_wait_requests(&web, asked + 1, kEventMs));
    // The last database opened holds a message of its own with that id.
    for (const std::string& name : c.opened) ASSERT_EQ(0, a->open_database(name.c_str()));
    const std::string last = store_now(a)->path;
    const bool own_again = last == alices;
    if (!own_again) send_held(id, "other's " + http_test_server_url(&web, "/other"), kLinkInText | kPreviewByService);

    http_test_server_release(&web);
    wait_for([&] { return !held(alices, id) || (!own_again && !held(last, id)); }, kEventMs);
    EXPECT_FALSE(held(alices, id)) << "alice's message stays held in its own database";
    if (own_again) {
      EXPECT_EQ("Alices Page", title(id)) << "the result did not act on its own database, in use again";
      continue;
    }
    EXPECT_TRUE(held(last, id)) << "alice's result released another database's message";
    EXPECT_EQ("", title(id)) << "alice's title was written into another database's message";
    // Alice's database open again: her message waits to be sent, held no
    // more.
    ASSERT_EQ(0, a->open_database("alice.db"));
    EXPECT_FALSE(held(alices, id));
    EXPECT_EQ(1, RawDb(alices).number("select count(*) from messages where status=0 and mid=" + std::to_string(id)));
  }
}

// The link preview area as built, whose create (before the preview is
// registered) or start (after) waits until the test lets it go.
class HeldPreview : public LinkPreviewArea {
 public:
  HeldPreview(LinkPreviewArea* inner, bool in_start) : inner_(inner), in_start_(in_start) {}
  LinkPreview* create(uint32_t limit, uint64_t mid, uint32_t flags, Blob* link, void* owner) override {
    if (!in_start_) wait_here();
    return inner_->create(limit, mid, flags, link, owner);
  }
  void view(LinkPreview* lp, LinkPreviewView* v) override { inner_->view(lp, v); }
  int start(LinkPreview* lp, const char* link, LinkPreviewCallback cb) override {
    if (in_start_) wait_here();
    return inner_->start(lp, link, cb);
  }
  void cancel(LinkPreview* lp) override { inner_->cancel(lp); }
  void release(LinkPreview* lp) override { inner_->release(lp); }
  std::atomic<int> entered{0}, go{0};

 private:
  void wait_here() {
    entered = 1;
    wait_for([&] { return go.load() != 0; }, 60000);
  }
  LinkPreviewArea* inner_;
  bool in_start_;
};

// A switch's closer cancels the account's work while a preview is still
// starting (its page is never answered): before it is registered, or
// between its registration and its start, which keeps that cancel. The
// preview ends as a cancelled one (its message sent without the summary)
// and the closer answers 0 well within its limit.
TEST_F(PreviewStore, APreviewStillStartingIsCancelledByTheSwitch) {
  HtsReply stalled = stalled_page("<html></html>");
  stalled.repeat = 1;
  http_test_server_add(&web, "/page", stalled);
  const struct {
    const char* name;
    bool in_start;
  } cases[] = {
      {"before its registration", false},
      {"between its registration and its start", true},
  };
  uint64_t id = 5150;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    id++;
    ASSERT_EQ(0, a->open_database("alice.db"));
    const std::string alices = store_now(a)->path;
    LinkPreviewArea* built = link_preview_area();
    HeldPreview held_preview(built, c.in_start);
    link_preview_area_set(&held_preview);
    const std::string text = "see " + http_test_server_url(&web, "/page");
    std::atomic<int> sent{-2};
    std::thread sender([&] { sent = send_text(id, text, kLinkInText | kPreviewHere); });
    ASSERT_TRUE(wait_for([&] { return held_preview.entered.load() != 0; }, kEventMs));
    LogCapture log;
    int closed = -2;
    std::chrono::steady_clock::duration spent{};
    std::thread closer([&] {
      const auto begin = std::chrono::steady_clock::now();
      closed = account_holds_close(a, ACCOUNT_HOLDS_WAIT_MS);
      spent = std::chrono::steady_clock::now() - begin;
    });
    // The closer has cancelled what it reaches and waits for the holds.
    EXPECT_TRUE(wait_for([&] { return log.contains("waiting for the work that holds the account"); }, kEventMs));
    held_preview.go = 1;
    closer.join();
    sender.join();
    EXPECT_EQ(0, sent.load());
    EXPECT_EQ(0, closed);
    EXPECT_LT(spent, std::chrono::milliseconds(ACCOUNT_HOLDS_WAIT_MS)) << "the switch waited for a preview it missed";
    if (closed == 0) account_holds_open(a, false);
    // Whatever the closer missed ends now.
    previews_cancel(a);
    http_test_server_release(&web);
    EXPECT_TRUE(wait_for([&] { return !held(alices, id); }, kEventMs)) << "the message stays held";
    EXPECT_EQ("", title(id));
    link_preview_area_set(built);
  }
}

// A switch's closer cancels the account's work while a preview fetches its
// page's image (the image's answer never comes): the cancel reaches the
// image's request too, and the closer answers 0 well within its limit
// rather than waiting for that request's own time-outs.
TEST_F(PreviewStore, APreviewsImageFetchIsCancelledByTheSwitch) {
  ASSERT_EQ(0, a->open_database("alice.db"));
  const std::string alices = store_now(a)->path;
  HtsReply image = stalled_page("");
  image.repeat = 1;
  http_test_server_add(&web, "/og.jpg", image);
  const std::string html = "<html><head><meta property=\"og:title\" content=\"Alices Page\">"
                           "<meta property=\"og:image\" content=\"" +
                           http_test_server_url(&web, "/og.jpg") + "\"></head><body>text</body></html>";
  http_test_server_add(&web, "/page", hts_answer(200, html, {"Content-Type: text/html"}));
  const uint64_t id = 5160;
  send_held(id, "see " + http_test_server_url(&web, "/page"), kLinkInText | kPreviewHere);
  ASSERT_TRUE(wait_for(
      [&] {
        for (const HtsRequest& r : http_test_server_requests(&web))
          if (r.target == "/og.jpg") return true;
        return false;
      },
      kEventMs));
  const auto begin = std::chrono::steady_clock::now();
  const int closed = account_holds_close(a, ACCOUNT_HOLDS_WAIT_MS);
  const auto spent = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(0, closed);
  EXPECT_LT(spent, std::chrono::milliseconds(ACCOUNT_HOLDS_WAIT_MS)) << "the switch waited for a preview's image";
  if (closed == 0) account_holds_open(a, false);
  http_test_server_release(&web);
  EXPECT_TRUE(wait_for([&] { return !held(alices, id); }, kEventMs)) << "the message stays held";
  EXPECT_EQ("", title(id)) << "a cancelled preview's summary was stored";
}

}  // namespace
