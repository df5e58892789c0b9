// Messages with files and links between two applications, alice and bob:
// each a facade object (CKestro) over a storage-backed engine of its own
// data folder, logged in to one loopback service, with a recording
// application listener. A loopback HTTP server plays the file-storage
// endpoint (uploads answered with their JSON, the stored files served with
// Range), another one the web sites of links (pages with Open Graph tags,
// images, other files); both record every request. Pictures are made by
// the test with libgd.
#include <gd.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../store/store_fixture.h"
#include "api/facade.h"
#include "api/message.h"
#include "engine/capi.h"
#include "engine/upcalls.h"
#include "runtime/files.h"
#include "runtime/ratelimit.h"
#include "runtime/socket.h"
#include "runtime/thread.h"
#include "services/http.h"
#include "store/control.h"
#include "store/dbapp.h"
#include "store/message_query.h"
#include "store/message_store.h"
#include "store/rich.h"
#include "store/status_history.h"
#include "support/http_client_events.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/loopback_engine.h"
#include "support/public_loopback.h"
#include "support/store_now.h"
#include "support/test_service.h"
#include "support/wait.h"

namespace {

::testing::Environment* const g_public_loopback = ::testing::AddGlobalTestEnvironment(new PublicLoopback);

constexpr uint32_t kAlice = 1001;
constexpr uint32_t kBob = 1002;
constexpr int kEventMs = 60000;  // an exchange across the service and the HTTP servers under load
constexpr uint64_t kHeld = MSG_FLAG_HELD;
constexpr uint64_t kFileDone = 1ull << 58;
constexpr uint32_t kLocalCopy = 0x1;
constexpr uint32_t kLocalPreviewHere = 0x4;
constexpr uint32_t kLocalLinkInText = 0x8;
constexpr uint32_t kLocalPreviewService = 0x10;
constexpr uint32_t kSaveImage = 0x100;
constexpr uint32_t kSaveAny = 0x800;
const char kUserAgent[] = "WhatsApp/2.22.15.74 A";

// What a listener callback showed of a message.
struct Seen {
  std::string kind;  // "message", "update", "status"
  uint64_t id = 0;
  uint64_t flags = 0;
  uint16_t status = 0;
  std::string text, title, subtitle, url, path;
  std::string peer;  // empty for a transfer's progress report
  uint32_t size = 0;
  uint32_t thumbnail_len = 0;
};

class Recorder : public KestroListener {
 public:
  // Runs first, on the reporting thread, without the recorder's lock.
  std::function<void(const Seen&)> hook;

  int32_t onMessage(KestroMessage* m) override { return add("message", m); }
  int32_t onMessageUpdate(KestroMessage* m) override { return add("update", m); }
  int32_t onMessageStatus(KestroMessage* m) override { return add("status", m); }
  int32_t onPresence(KestroPresence*) override { return 0; }
  int32_t onConnectionStatus(int32_t) override { return 0; }
  void onEndToEndStatus(const char*, int32_t) override {}

  std::vector<Seen> all() {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }
  // The events of message id (of kind, when given), in order.
  std::vector<Seen> of(uint64_t id, const std::string& kind = "") {
    std::vector<Seen> out;
    for (const Seen& s : all())
      if (s.id == id && (kind.empty() || s.kind == kind)) out.push_back(s);
    return out;
  }
  // Waits for an event of message id and kind that pred accepts; it, or an
  // empty record (kind "") after the deadline.
  Seen wait(uint64_t id, const std::string& kind, const std::function<bool(const Seen&)>& pred = nullptr) {
    Seen found;
    wait_for(
        [&] {
          for (const Seen& s : of(id, kind))
            if (!pred || pred(s)) {
              found = s;
              return true;
            }
          return false;
        },
        kEventMs);
    return found;
  }

 private:
  int32_t add(const char* kind, KestroMessage* message) {
    KestroMessageImpl* m = static_cast<KestroMessageImpl*>(message);
    Seen s;
    s.kind = kind;
    s.id = m->id;
    s.flags = m->flags;
    s.status = m->status;
    s.text = m->text ? m->text : "";
    s.title = m->title ? m->title : "";
    s.subtitle = m->subtitle ? m->subtitle : "";
    s.url = m->file.url ? m->file.url : "";
    s.path = m->file.path ? m->file.path : "";
    s.peer = m->peer ? m->peer : "";
    s.size = m->file.size;
    s.thumbnail_len = m->file.thumbnail ? m->file.thumbnail_length : 0;
    if (hook) hook(s);
    std::lock_guard<std::mutex> g(mu_);
    seen_.push_back(s);
    return 0;
  }
  std::mutex mu_;
  std::vector<Seen> seen_;
};

struct Side {
  CKestro* facade = nullptr;
  DBApp* app = nullptr;
  Recorder rec;
  TestToken token{};
  std::string root;
  std::string db;
};

// Facade objects live for the process, as their engines do.
std::vector<CKestro*>& kept_facades() {
  static std::vector<CKestro*> kept;
  return kept;
}

// A JPEG (or PNG) picture of width x height: a gradient with some noise,
// so that it compresses as a photo does.
std::string picture(int width, int height, bool png = false, int quality = 90) {
  gdImagePtr im = gdImageCreateTrueColor(width, height);
  uint32_t seed = 12345;
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++) {
      seed = seed * 1103515245u + 12345u;
      int noise = (int)(seed >> 27);
      gdImageSetPixel(im, x, y, gdTrueColor((x * 255 / width + noise) & 255, (y * 255 / height) & 255, (x + y) & 255));
    }
  int size = 0;
  void* bytes = png ? gdImagePngPtr(im, &size) : gdImageJpegPtr(im, &size, quality);
  std::string out(static_cast<char*>(bytes), (size_t)size);
  gdFree(bytes);
  gdImageDestroy(im);
  return out;
}

// Width and height of encoded picture bytes; 0, 0 when they do not decode.
std::pair<int, int> picture_size(const std::string& bytes) {
  gdImagePtr im = gdImageCreateFromJpegPtr((int)bytes.size(), (void*)bytes.data());
  if (!im) im = gdImageCreateFromPngPtr((int)bytes.size(), (void*)bytes.data());
  if (!im) return {0, 0};
  std::pair<int, int> size(gdImageSX(im), gdImageSY(im));
  gdImageDestroy(im);
  return size;
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The files below folder (recursively), as paths.
std::vector<std::string> files_below(const std::string& folder) {
  std::vector<std::string> out;
  dir_walk(folder.c_str(), nullptr, &out, [](void* user, const char*, const char* path, const struct stat*) {
    static_cast<std::vector<std::string>*>(user)->push_back(path);
    return 0;
  });
  return out;
}

class FileMessages : public store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    http_init();
    ASSERT_EQ(0, http_test_server_start(&storage, nullptr));
    ASSERT_EQ(0, http_test_server_start(&web, nullptr));
    HtsReply upload;
    upload.kind = HTS_UPLOAD;
    upload.repeat = 1;
    http_test_server_add(&storage, "/api/api.php", upload);
    config.send_delay_units = 0;
    ASSERT_EQ(0, test_service_start(&service, &config));
    service_started = true;
    port = service.port;
    ASSERT_EQ(0, test_service_add_user(&service, kAlice, "alice", &alice.token));
    ASSERT_EQ(0, test_service_add_user(&service, kBob, "bob", &bob.token));
    mkdir((dir_ + "/outside").c_str(), 0700);
  }
  void TearDown() override {
    for (Side* s : {&alice, &bob}) quiesce(s);
    for (Side* s : {&alice, &bob}) down(s);
    if (service_started) test_service_stop(&service);
    http_test_server_stop(&storage);
    http_test_server_stop(&web);
    StoreTest::TearDown();
  }

  // A facade over a new engine for the side, listening, started and online.
  bool up(Side* s, const TestToken& token, const char* name, bool listen = true) {
    s->root = dir_ + "/" + name;
    mkdir(s->root.c_str(), 0700);
    s->facade = new CKestro(s->root.c_str(), 0, FACADE_PLATFORM_CPP, nullptr, nullptr);
    kept_facades().push_back(s->facade);
    if (!s->facade->engine) return false;
    s->app = static_cast<DBApp*>(static_cast<CAPI*>(s->facade->engine));
    store_test::keep(s->app);
    Blob root = {0, (uint32_t)s->root.size(), (uint8_t*)s->root.data()};
    if (s->app->set_path(&root, nullptr, 0) != 0) return false;
    if (loopback_engine_setup(s->app, &service, config.app_id.c_str(), &port, s->facade, &token) != 0) return false;
    if (listen) s->facade->setListener(&s->rec);
    if (s->app->open_database("m.db") != 0) return false;
    s->db = store_now(s->app)->path;
    if (s->app->file_transfer_set_url(http_test_server_url(&storage, "/api/api.php").c_str(), "storage-auth") != 0)
      return false;
    if (s->app->start() != 0) return false;
    return wait_for([&] { return s->app->get_connection_status() == CONN_ONLINE; }, kEventMs);
  }
  bool both_up() { return up(&alice, alice.token, "alice") && up(&bob, bob.token, "bob"); }

  // Waits until the side's transfers ended.
  void quiesce(Side* s) {
    if (!s->app) return;
    EXPECT_TRUE(wait_for([&] { return s->app->file_transfer_active_count() == 0; }, kEventMs));
  }
  void down(Side* s) {
    if (!s->app) return;
    s->facade->setListener(nullptr);
    s->app->stop();
    s->app->join();
    quiesce(s);                      // a download begun by a message that came at the end
    store_replace(s->app, nullptr);  // closed now, or by a transfer still ending on it
    s->app = nullptr;
  }

  // Sends a message of alice's (or the side's) to peer with the record
  // fill makes. The send's result and the message id.
  std::pair<int32_t, uint64_t> send(Side* s, const char* peer, const std::function<void(RichInfo*)>& fill) {
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.id = s->app->new_message_id();
    p.expiry = 3600;
    RichInfo rich;
    memset(&rich, 0, sizeof rich);
    fill(&rich);
    int32_t r = s->app->send_file_message(&p, peer, &rich);
    return {r, p.id};
  }

  // Sends alice's text to bob with its link in text, previewed here.
  std::pair<int32_t, uint64_t> send_previewed(const std::string& text) {
    return send(&alice, "bob", [&](RichInfo* r) {
      r->message = text.c_str();
      r->localflags = kLocalLinkInText | kLocalPreviewHere;
    });
  }

  // The rows of sql on the side's database.
  std::vector<std::string> rows(Side* s, const std::string& sql) {
    store_test::RawDb raw(s->db);
    sqlite3_busy_timeout(raw.db(), 10000);
    return raw.rows(sql);
  }
  int64_t number(Side* s, const std::string& sql) {
    std::vector<std::string> r = rows(s, sql);
    return r.empty() ? -999 : strtoll(r[0].c_str(), nullptr, 10);
  }
  // The stored content of message id on the side (fileflags, url ...).
  RichInfo stored_rich(Side* s, uint64_t id, MessageParams* p, Blob* body) {
    RichInfo rich;
    memset(&rich, 0, sizeof rich);
    memset(p, 0, sizeof *p);
    EXPECT_EQ(0, s->app->get_message(id, p, &rich, body, nullptr));
    return rich;
  }

  // Whether the stored row of message id is no longer held.
  bool released(Side* s, uint64_t id) {
    return number(s, "select flag & " + std::to_string(kHeld) + " from messages where mid=" + std::to_string(id)) == 0;
  }

  std::vector<HtsRequest> uploads() {
    std::vector<HtsRequest> out;
    for (const HtsRequest& r : http_test_server_requests(&storage))
      if (r.method == "POST" && r.target == "/api/api.php") out.push_back(r);
    return out;
  }

  // A rich body of the record fill makes.
  static std::vector<uint8_t> body_of(const std::function<void(RichInfo*)>& fill) {
    RichInfo rich;
    memset(&rich, 0, sizeof rich);
    fill(&rich);
    Blob body = {};
    EXPECT_EQ(0, rich_encode(&rich, &body));
    std::vector<uint8_t> out(body.data, body.data + body.len);
    free(body.data);
    return out;
  }
  // A rich message pushed to bob as alice's message id.
  void push_to_bob(uint64_t id, const std::vector<uint8_t>& body) {
    TsMessage m;
    m.uid = kAlice;
    m.address = "alice";
    m.id = id;
    m.flags = MSG_FLAG_RICH;
    m.expiry = 3600;
    m.data = body;
    ASSERT_EQ(0, test_service_push(&service, kBob, {m}, TS_SENDER_UID_ADDRESS));
  }
  // A code-62 control message pushed to alice from uid (0: the service).
  void push_preview(uint32_t from_uid, const char* from_address, uint64_t mid, const std::vector<uint8_t>& body) {
    TsControlPush c;
    c.to_uid = kAlice;
    c.code = CTRL_LINK_PREVIEW;
    c.arg = mid;
    c.body = body;
    c.msg.id = ++pushed;
    c.msg.uid = from_uid;
    c.msg.address = from_address;
    ASSERT_EQ(0, test_service_push_control(&service, &c));
  }
  // Records the code-62 requests the clients send to the service.
  void watch_preview_requests() {
    test_service_set_record_hook(&service, [this](const TsRecord& r) {
      if (r.msg.channel == CHANNEL_CONTROL && r.msg.type == CTRL_LINK_PREVIEW) {
        std::lock_guard<std::mutex> g(hook_mu);
        preview_requests.push_back(r.msg);
      }
      return 0;
    });
  }
  std::vector<TsMessage> previews_asked() {
    std::lock_guard<std::mutex> g(hook_mu);
    return preview_requests;
  }
  std::vector<HtsRequest> web_requests() { return http_test_server_requests(&web); }
  std::string web_url(const std::string& path) { return http_test_server_url(&web, path); }

  // Alice sends bob a new photo (a file of that name); the first report of
  // its upload on a job thread runs in_report there, which holds the
  // listener as long as it runs. Returns once that report came: the message
  // id, 0 when none came. The caller clears alice's hook afterwards.
  uint64_t upload_held_in_report(const std::string& name, const std::function<void()>& in_report) {
    const std::string photo = outside(name);
    write_all(photo, picture(1600, 1200));
    auto watched = std::make_shared<std::atomic<uint64_t>>(0);
    auto acting = std::make_shared<std::atomic<int>>(0);
    const std::thread::id test_thread = std::this_thread::get_id();
    alice.rec.hook = [=](const Seen& seen) {
      if (seen.id != watched->load() || std::this_thread::get_id() == test_thread || acting->exchange(1)) return;
      in_report();
    };
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.id = alice.app->new_message_id();
    p.expiry = 3600;
    *watched = p.id;
    RichInfo rich;
    memset(&rich, 0, sizeof rich);
    rich.message = "photo";
    rich.filepath = photo.c_str();
    if (alice.app->send_file_message(&p, "bob", &rich) != 0) return 0;
    return wait_for([&] { return acting->load() != 0; }, kEventMs) ? p.id : 0;
  }

  // Alice's engine switches to carol and opens her file, where carol's own
  // message id waits for the service's summary. Carol's file.
  std::string switch_to_carol_holding(const TestToken& carol, uint64_t id) {
    DBApp* app = alice.app;
    EXPECT_EQ(0, app->set_credentials(carol.text));
    EXPECT_EQ(0, app->open_database("m.db"));
    if (!store_now(app)) return "";
    hold_for_service(id, "carol's " + web_url("/other"));
    return store_now(app)->path;
  }
  // A message id of the store alice's engine has open, held for the
  // service's summary of the link in text.
  void hold_for_service(uint64_t id, const std::string& text) {
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.id = id;
    p.expiry = 3600;
    RichInfo rich;
    memset(&rich, 0, sizeof rich);
    rich.message = text.c_str();
    rich.localflags = kLocalLinkInText | kLocalPreviewService;
    EXPECT_EQ(0, alice.app->send_file_message(&p, "bob", &rich));
  }

  std::string outside(const std::string& name) { return dir_ + "/outside/" + name; }

  ClockRunner clock;
  TestServiceConfig config;
  TestService service;
  bool service_started = false;
  uint16_t port = 0;
  HttpTestServer storage, web;
  Side alice, bob;
  uint64_t pushed = 5000;
  std::mutex hook_mu;
  std::vector<TsMessage> preview_requests;  // hook_mu
};

uint64_t received_id(uint64_t sent) { return (uint64_t)kAlice << 32 | sent; }

// An update of the stored message, not a transfer's progress report.
bool content_update(const Seen& s) { return !s.peer.empty(); }
bool transferred(const Seen& s) { return content_update(s) && (s.flags & kFileDone); }
bool transfer_failed(const Seen& s) { return content_update(s) && (s.flags & MSG_FLAG_TRANSFER_FAILED); }

}  // namespace

// A 12-megapixel photo is scaled to a long side of 1200, stored held,
// uploaded, then sent with its URL; bob downloads it on arrival and sees
// the update with the file, byte-equal to what alice uploaded.
TEST_F(FileMessages, BigPhotoIsScaledHeldUploadedAndDownloadedOnArrival) {
  ASSERT_TRUE(both_up());
  const std::string photo = outside("photo.jpg");
  write_all(photo, picture(4000, 3000));
  auto sent = send(&alice, "bob", [&](RichInfo* r) {
    r->message = "look";
    r->filepath = photo.c_str();
  });
  ASSERT_EQ(0, sent.first);

  // Shown first as held, with a new file in the Sent folder.
  Seen shown = alice.rec.wait(sent.second, "message");
  ASSERT_EQ("message", shown.kind);
  EXPECT_EQ(kHeld, shown.flags & kHeld);
  EXPECT_EQ(0, shown.status);
  EXPECT_TRUE(starts_with(shown.path, alice.root + "/Images/Sent/")) << shown.path;
  EXPECT_TRUE(shown.url.empty());

  // Uploaded once, scaled; then released with the URL.
  Seen released = alice.rec.wait(sent.second, "update", [](const Seen& s) { return !s.url.empty(); });
  ASSERT_EQ("update", released.kind);
  EXPECT_EQ(0u, released.flags & kHeld);
  std::vector<HtsRequest> up = uploads();
  ASSERT_EQ(1u, up.size());
  const HtsPart* file = hts_part(up[0], "photo");
  ASSERT_NE(nullptr, file);
  EXPECT_EQ(std::make_pair(1200, 900), picture_size(file->data));
  EXPECT_EQ(read_all(shown.path), file->data);
  EXPECT_EQ("storage-auth", hts_part(up[0], "auth") ? hts_part(up[0], "auth")->data : "");
  EXPECT_EQ(released.url, "http://127.0.0.1:" + std::to_string(storage.port) + "/files/1");

  // Bob: the message with the URL, then the download's update with the file.
  const uint64_t rid = received_id(sent.second);
  Seen arrived = bob.rec.wait(rid, "message");
  ASSERT_EQ("message", arrived.kind);
  EXPECT_EQ(released.url, arrived.url);
  EXPECT_EQ("look", arrived.text);
  EXPECT_GT(arrived.thumbnail_len, 0u);
  EXPECT_LE(arrived.thumbnail_len + 5 + 1 + released.url.size() + 1, 0x7700u);
  Seen done = bob.rec.wait(rid, "update", [](const Seen& s) { return (s.flags & kFileDone) != 0; });
  ASSERT_EQ("update", done.kind);
  EXPECT_TRUE(starts_with(done.path, bob.root + "/Images/Inbox/")) << done.path;
  EXPECT_EQ(file->data, read_all(done.path));
  EXPECT_EQ(0u, done.flags & MSG_FLAG_TRANSFER_FAILED);
  // Stored thumbnails: at most 30000 bytes on both sides.
  EXPECT_LE(number(&alice, "select length(thumbnail) from messages where mid=" + std::to_string(sent.second)), 30000);
  EXPECT_GT(number(&bob, "select length(thumbnail) from messages where mid=" + std::to_string(rid)), 0);
  EXPECT_EQ((int64_t)kFileDone, number(&bob, "select flag & " + std::to_string(kFileDone) +
                                                 " from messages where mid=" + std::to_string(rid)));
}

// A photo below the pass-through size is used in place; the same document
// sent twice is uploaded once (the second message takes the first one's URL
// and is not held); a title given by the application fetches no page.
TEST_F(FileMessages, SmallPhotoInPlaceDocumentOnceAndGivenTitle) {
  ASSERT_TRUE(both_up());
  const std::string photo = outside("small.jpg");
  const std::string bytes = picture(640, 480, false, 95);
  ASSERT_LT(bytes.size(), 300000u);
  write_all(photo, bytes);
  auto small = send(&alice, "bob", [&](RichInfo* r) { r->filepath = photo.c_str(); });
  ASSERT_EQ(0, small.first);
  Seen shown = alice.rec.wait(small.second, "message");
  EXPECT_EQ(photo, shown.path);
  EXPECT_EQ(kHeld, shown.flags & kHeld);
  EXPECT_EQ(photo, rows(&alice, "select filepath from messages where mid=" + std::to_string(small.second)).at(0));
  ASSERT_NE("", alice.rec.wait(small.second, "update", [](const Seen& s) { return !s.url.empty(); }).kind);
  ASSERT_EQ(1u, uploads().size());
  EXPECT_EQ(bytes, hts_part(uploads()[0], "photo")->data);

  const std::string doc = outside("report.pdf");
  write_all(doc, std::string(5000, 'd'));
  auto first = send(&alice, "bob", [&](RichInfo* r) { r->filepath = doc.c_str(); });
  ASSERT_EQ(0, first.first);
  Seen uploaded = alice.rec.wait(first.second, "update", [](const Seen& s) { return !s.url.empty(); });
  ASSERT_FALSE(uploaded.url.empty());
  // The update is shown before the body with the URL is stored.
  ASSERT_TRUE(wait_for([&] { return released(&alice, first.second); }, kEventMs));
  auto second = send(&alice, "bob", [&](RichInfo* r) { r->filepath = doc.c_str(); });
  ASSERT_EQ(0, second.first);
  Seen again = alice.rec.wait(second.second, "message");
  EXPECT_EQ(0u, again.flags & kHeld);
  EXPECT_EQ(uploaded.url, again.url);
  EXPECT_EQ(uploaded.url, bob.rec.wait(received_id(second.second), "message").url);
  EXPECT_EQ(2u, uploads().size());  // the photo and the document, once

  const std::string page = web_url("/page");
  auto titled = send(&alice, "bob", [&](RichInfo* r) {
    r->filepath = page.c_str();
    r->title = "Mine";
    r->localflags = kLocalPreviewHere;
  });
  ASSERT_EQ(0, titled.first);
  EXPECT_EQ(0u, alice.rec.wait(titled.second, "message").flags & kHeld);
  Seen got = bob.rec.wait(received_id(titled.second), "message");
  EXPECT_EQ("Mine", got.title);
  EXPECT_EQ(page, got.url);
  EXPECT_TRUE(web_requests().empty());
}

// A text with a link and local flags 0x8|0x4: the link in canonical form
// becomes the message's URL and its text, the message is held while this
// device fetches the page summary, then sent with title, subtitle and
// thumbnail.
TEST_F(FileMessages, LinkInTextIsPreviewedHere) {
  ASSERT_TRUE(both_up());
  const std::string image = picture(600, 400);
  http_test_server_add(&web, "/og.jpg", hts_answer(200, image, {"Content-Type: image/jpeg"}));
  const std::string html = "<html><head><title>Plain</title><meta property=\"og:title\" content=\"Big+News\">"
                           "<meta property=\"og:description\" content=\"All of it\">"
                           "<meta property=\"og:image\" content=\"" +
                           web_url("/og.jpg") + "\"></head><body>text</body></html>";
  http_test_server_add(&web, "/article", hts_answer(200, html, {"Content-Type: text/html"}));
  const std::string canonical = web_url("/article");
  const std::string text = "read " + canonical + "?utm_source=feed today";
  auto sent = send(&alice, "bob", [&](RichInfo* r) {
    r->message = text.c_str();
    r->localflags = kLocalLinkInText | kLocalPreviewHere;
  });
  ASSERT_EQ(0, sent.first);
  Seen shown = alice.rec.wait(sent.second, "message");
  EXPECT_EQ(kHeld, shown.flags & kHeld);
  EXPECT_EQ(canonical, shown.url);
  EXPECT_EQ("read " + canonical + " today", shown.text);

  Seen done = alice.rec.wait(sent.second, "update", content_update);
  ASSERT_EQ("update", done.kind);
  EXPECT_EQ(0u, done.flags & kHeld);
  EXPECT_EQ("Big News", done.title);
  EXPECT_EQ("All of it", done.subtitle);
  EXPECT_GT(done.thumbnail_len, 0u);
  Seen got = bob.rec.wait(received_id(sent.second), "message");
  EXPECT_EQ("Big News", got.title);
  EXPECT_EQ("All of it", got.subtitle);
  EXPECT_EQ(canonical, got.url);
  EXPECT_GT(got.thumbnail_len, 0u);
  EXPECT_LE(got.thumbnail_len, 22000u);

  std::vector<HtsRequest> seen = web_requests();
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ("/article", seen[0].target);
  EXPECT_EQ(kUserAgent, hts_header(seen[0], "User-Agent"));
  EXPECT_EQ("/og.jpg", seen[1].target);
  EXPECT_EQ(canonical, hts_header(seen[1], "Referer"));
  // Nothing of the link's file is downloaded by bob: it is a web page.
  ASSERT_TRUE(wait_for([&] { return released(&alice, sent.second); }, kEventMs));
  MessageParams p;
  Blob body = {};
  RichInfo stored = stored_rich(&bob, received_id(sent.second), &p, &body);
  EXPECT_EQ(1u, stored.fileflags & 1u);
  read_message_release(&p, nullptr, &body);
}

// With 0x10 the summary is asked of the service (code 62). A peer's code 62
// is not taken for it, nor is the service's for a message that waits for
// no preview; the service's answer releases the message with its summary.
TEST_F(FileMessages, ServiceMakesThePreviewAndOnlyItsAnswerActs) {
  watch_preview_requests();
  ASSERT_TRUE(both_up());
  const std::string link = web_url("/news");
  const std::string text = "see " + link;
  auto sent = send(&alice, "bob", [&](RichInfo* r) {
    r->message = text.c_str();
    r->localflags = kLocalLinkInText | kLocalPreviewService;
  });
  ASSERT_EQ(0, sent.first);
  ASSERT_TRUE(wait_for([&] { return !previews_asked().empty(); }, kEventMs));
  TsMessage asked = previews_asked()[0];
  EXPECT_EQ(sent.second, asked.ackid);
  RichInfo request;
  ASSERT_EQ(0, rich_decode(asked.data.data(), (int32_t)asked.data.size(), &request));
  EXPECT_EQ(link, request.fileurl ? request.fileurl : "");
  EXPECT_EQ(kLocalLinkInText | kLocalPreviewService | 0x8000u, request.aux64);

  // A peer's answer, and the service's for a message that is not held.
  auto plain = send(&alice, "bob", [&](RichInfo* r) { r->message = "plain"; });
  ASSERT_EQ(0, plain.first);
  const auto fetch = body_of([&](RichInfo* r) {
    r->fileurl = link.c_str();
    r->aux64 = kLocalPreviewHere | kSaveAny;
  });
  push_preview(kBob, "bob", sent.second, fetch);
  push_preview(0, "", plain.second, fetch);
  // A message pushed after them shows they were handled.
  TsMessage marker;
  marker.uid = kBob;
  marker.address = "bob";
  marker.id = 77;
  marker.data = {'m'};
  ASSERT_EQ(0, test_service_push(&service, kAlice, {marker}, TS_SENDER_UID_ADDRESS));
  ASSERT_EQ("message", alice.rec.wait((uint64_t)kBob << 32 | 77, "message").kind);
  EXPECT_TRUE(alice.rec.of(sent.second, "update").empty());
  EXPECT_EQ((int64_t)kHeld, number(&alice, "select flag & " + std::to_string(kHeld) +
                                               " from messages where mid=" + std::to_string(sent.second)));

  // The service's answer.
  push_preview(0, "", sent.second, body_of([&](RichInfo* r) {
                 r->fileurl = link.c_str();
                 r->title = "From the service";
                 r->subtitle = "Summary";
               }));
  Seen done = alice.rec.wait(sent.second, "update", content_update);
  EXPECT_EQ("From the service", done.title);
  EXPECT_EQ(0u, done.flags & kHeld);
  EXPECT_EQ("From the service", bob.rec.wait(received_id(sent.second), "message").title);
  EXPECT_TRUE(web_requests().empty());
}

// An answer that names a link this device cannot fetch (not http or https)
// ends the preview at once: the message goes without a summary. So does an
// answer that does not decode.
TEST_F(FileMessages, UnfetchableLinkOfTheServiceSendsWithoutSummary) {
  watch_preview_requests();
  ASSERT_TRUE(both_up());
  const std::string link = web_url("/news");
  const struct {
    const char* name;
    std::vector<uint8_t> answer;
  } cases[] = {
      {"unfetchable link", body_of([&](RichInfo* r) {
         r->fileurl = "ftp://127.0.0.1/x.jpg";
         r->aux64 = kLocalPreviewHere;
       })},
      {"no rich body", {0x00}},
  };
  size_t asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = send(&alice, "bob", [&](RichInfo* r) {
      r->filepath = link.c_str();
      r->localflags = kLocalPreviewService;
    });
    ASSERT_EQ(0, sent.first);
    ASSERT_TRUE(wait_for([&] { return previews_asked().size() > asked; }, kEventMs));
    asked = previews_asked().size();
    push_preview(0, "", sent.second, c.answer);
    Seen done = alice.rec.wait(sent.second, "update", content_update);
    ASSERT_EQ("update", done.kind);
    EXPECT_EQ(0u, done.flags & kHeld);
    EXPECT_EQ("", done.title);
    // The held flag leaves the row on the sending path, which need not be
    // done when the update is shown.
    EXPECT_TRUE(wait_for([&] { return released(&alice, sent.second); }, kEventMs));
    EXPECT_EQ(link, bob.rec.wait(received_id(sent.second), "message").url);
  }
  EXPECT_TRUE(web_requests().empty());
}

// A link that is no page: saved as a Sent media file when the flags allow
// its kind and its extension is a plain one; otherwise the summary ends as
// a page link and nothing is saved.
TEST_F(FileMessages, LinkedFileIsSavedOnlyWhenAllowed) {
  ASSERT_TRUE(both_up());
  const std::string jpeg = picture(300, 200);
  struct Case {
    const char* name;
    const char* path;
    const char* type;
    uint32_t flags;
    const char* saved_suffix;  // "" when nothing is saved
  };
  const Case cases[] = {
      {"image with 0x100", "/pic1", "image/jpeg", kSaveImage, ".jpeg"},
      {"image named by the response", "/pic2", "image/png", kSaveImage, ".png"},
      {"image without 0x100 and 0x800", "/pic3", "image/jpeg", 0, ""},
      {"video with only 0x100", "/clip", "video/mp4", kSaveImage, ""},
      {"subtype that is no plain extension", "/pic4", "image/svg+xml", kSaveAny, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = std::string(c.type) == "image/png" ? picture(300, 200, true) : jpeg;
    std::vector<std::string> headers = {std::string("Content-Type: ") + c.type};
    if (std::string(c.path) == "/pic2")
      headers.push_back("Content-Disposition: attachment; filename=\"../../shot.png\"");
    http_test_server_add(&web, c.path, hts_answer(200, body, headers));
    const std::string link = web_url(c.path);
    auto sent = send(&alice, "bob", [&](RichInfo* r) {
      r->filepath = link.c_str();
      r->localflags = kLocalPreviewHere | c.flags;
    });
    ASSERT_EQ(0, sent.first);
    Seen done = alice.rec.wait(sent.second, "update", content_update);
    ASSERT_EQ("update", done.kind);
    EXPECT_EQ(0u, done.flags & kHeld);
    // The update is shown before the new body is stored with the send.
    ASSERT_TRUE(wait_for([&] { return released(&alice, sent.second); }, kEventMs));
    MessageParams p;
    Blob stored = {};
    RichInfo rich = stored_rich(&alice, sent.second, &p, &stored);
    std::string path = p.filepath ? p.filepath : "";
    if (*c.saved_suffix) {
      EXPECT_TRUE(starts_with(done.path, alice.root + "/Images/Sent/")) << done.path;
      EXPECT_TRUE(done.path.size() > strlen(c.saved_suffix) &&
                  done.path.substr(done.path.size() - strlen(c.saved_suffix)) == c.saved_suffix)
          << done.path;
      EXPECT_EQ(body, read_all(done.path));
      EXPECT_GT(done.thumbnail_len, 0u);
      EXPECT_EQ(0u, rich.fileflags & 1u);
    } else {
      EXPECT_EQ("", path);
      EXPECT_EQ(1u, rich.fileflags & 1u);
    }
    read_message_release(&p, nullptr, &stored);
  }
  // Only the saved files are in the Sent folders.
  size_t saved = 0;
  for (const std::string& f : files_below(alice.root)) saved += f.find("/Sent/") != std::string::npos;
  EXPECT_EQ(2u, saved);
}

// A download that ends 10 bytes short of the stated size marks the message
// failed; a peer's URL and file name never place the file outside the
// Inbox folders, and the storage form with its auth goes only to the
// storage endpoint.
TEST_F(FileMessages, DownloadsOfPeersStayInTheInboxAndShortOnesFail) {
  ASSERT_TRUE(both_up());
  http_test_server_add(&web, "/short.bin", hts_answer(200, std::string(990, 's')));
  const std::string short_url = web_url("/short.bin");
  push_to_bob(11, body_of([&](RichInfo* r) {
                r->fileurl = short_url.c_str();
                r->filesize = 1000;
                r->filetype = 10;
                r->filename = "short.bin";
              }));
  Seen failed = bob.rec.wait(received_id(11), "update", transfer_failed);
  ASSERT_EQ("update", failed.kind);
  EXPECT_EQ(MSG_FLAG_TRANSFER_FAILED, failed.flags & MSG_FLAG_TRANSFER_FAILED);
  EXPECT_EQ((int64_t)MSG_FLAG_TRANSFER_FAILED,
            number(&bob, "select flag & " + std::to_string(MSG_FLAG_TRANSFER_FAILED) +
                             " from messages where mid=" + std::to_string(received_id(11))));

  http_test_server_set_handler(&web, [](const HtsRequest& req, HtsReply* reply) {
    if (req.target.find("/get") != 0) return 0;
    *reply = hts_answer(200, "#!/bin/sh\n");
    return 1;
  });
  const std::string hostile = web_url("/get?f=../../../../outside/evil.sh");
  push_to_bob(12, body_of([&](RichInfo* r) {
                r->fileurl = hostile.c_str();
                r->filetype = 10;
                r->fileflags = 0x4;  // download by the storage form
                r->filename = "../../../../outside/evil.sh";
              }));
  Seen done = bob.rec.wait(received_id(12), "update", transferred);
  ASSERT_EQ("update", done.kind);
  EXPECT_TRUE(starts_with(done.path, bob.root + "/Files/Inbox/")) << done.path;
  EXPECT_EQ("#!/bin/sh\n", read_all(done.path));
  for (const std::string& f : files_below(dir_)) EXPECT_EQ(std::string::npos, f.find("evil")) << f;
  std::vector<HtsRequest> seen = web_requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ("GET", seen.back().method);
  EXPECT_EQ("", seen.back().body);
  EXPECT_EQ(std::string::npos, seen.back().raw.find("storage-auth"));
  EXPECT_EQ(std::string::npos, seen.back().raw.find(bob.token.text));
  EXPECT_TRUE(http_test_server_requests(&storage).empty());
}

// A missing local file, and a copy that fails, give -1 and store nothing.
TEST_F(FileMessages, MissingOrUncopiableFileStoresNothing) {
  ASSERT_TRUE(both_up());
  auto missing = send(&alice, "bob", [&](RichInfo* r) { r->filepath = "/nonexistent/folder/x.pdf"; });
  EXPECT_EQ(-1, missing.first);
  const std::string empty = outside("empty.txt");
  write_all(empty, "");
  auto uncopied = send(&alice, "bob", [&](RichInfo* r) {
    r->filepath = empty.c_str();
    r->localflags = kLocalCopy;
  });
  EXPECT_EQ(-1, uncopied.first);
  EXPECT_EQ(0, number(&alice, "select count(*) from messages"));
  EXPECT_TRUE(alice.rec.all().empty());
  for (const std::string& f : files_below(alice.root)) EXPECT_EQ(std::string::npos, f.find("/Sent/")) << f;
}

// Uploads start when the facade shows the message: without an application
// listener the message stays held and nothing is uploaded.
TEST_F(FileMessages, NoListenerNoUpload) {
  ASSERT_TRUE(up(&alice, alice.token, "alice", false));
  const std::string doc = outside("notes.txt");
  write_all(doc, "notes");
  auto sent = send(&alice, "bob", [&](RichInfo* r) { r->filepath = doc.c_str(); });
  ASSERT_EQ(0, sent.first);
  EXPECT_EQ(0, alice.app->file_transfer_active_count());
  EXPECT_EQ((int64_t)kHeld, number(&alice, "select flag & " + std::to_string(kHeld) +
                                               " from messages where mid=" + std::to_string(sent.second)));
  EXPECT_TRUE(http_test_server_requests(&storage).empty());
}

// A thumbnail the application gives for a stored message: made from raw
// pixels and stored (the message is not sent); without an image the row is
// marked failed and the answer is -1.
TEST_F(FileMessages, ThumbnailOfAStoredMessage) {
  ASSERT_TRUE(up(&alice, alice.token, "alice", false));
  const std::string doc = outside("plan.txt");
  write_all(doc, "plan");
  auto sent = send(&alice, "bob", [&](RichInfo* r) { r->filepath = doc.c_str(); });
  ASSERT_EQ(0, sent.first);
  const std::string mid = std::to_string(sent.second);
  std::vector<uint8_t> pixels(64 * 48 * 4, 0x80);
  ImageBuffer image = {};
  image.format = IMAGE_FORMAT_RAW;
  image.layout = IMAGE_LAYOUT_RGBA8888;
  image.length = (uint32_t)pixels.size();
  image.data = pixels.data();
  image.width = 64;
  image.height = 48;
  EXPECT_EQ(0, alice.app->set_message_thumbnail(sent.second, &image, nullptr));
  EXPECT_GT(number(&alice, "select length(thumbnail) from messages where mid=" + mid), 0);
  EXPECT_EQ((int64_t)kFileDone,
            number(&alice, "select flag & " + std::to_string(kFileDone) + " from messages where mid=" + mid));
  EXPECT_EQ((int64_t)kHeld,
            number(&alice, "select flag & " + std::to_string(kHeld) + " from messages where mid=" + mid));  // not sent

  EXPECT_EQ(-1, alice.app->set_message_thumbnail(sent.second, nullptr, doc.c_str()));
  EXPECT_EQ(
      (int64_t)MSG_FLAG_TRANSFER_FAILED,
      number(&alice, "select flag & " + std::to_string(MSG_FLAG_TRANSFER_FAILED) + " from messages where mid=" + mid));
  EXPECT_EQ(-1, alice.app->reserved_slot_206());
}

// A rich message the send path refuses (no permission for rich content, the
// message rate limit) answers the refusal: it is not shown, not stored, its
// upload or preview does not start, and its copy in the Sent folder is
// removed.
TEST_F(FileMessages, RefusedRichMessageLeavesNothing) {
  ASSERT_TRUE(up(&alice, alice.token, "alice"));
  const std::string doc = outside("notes.txt");
  write_all(doc, "notes");
  const std::string link = web_url("/news");
  const std::string text = "see " + link;
  struct Case {
    const char* name;
    std::function<void()> refuse;
    std::function<void()> allow;
    int32_t want;
  };
  DBApp* app = alice.app;
  const Case cases[] = {
      {"rich content not permitted", [app] { app->permissions = ~0u & ~(uint32_t)DBAPP_PERMIT_RICH; },
       [app] { app->permissions = ~0u; }, KR_NOT_PERMITTED},
      {"over the rate limit",
       [app] {
         rate_limit_rebuild(&app->config.message_limit, 1, 3600, 0);
         rate_limit_hit(&app->config.message_limit);
       },
       [app] { rate_limit_rebuild(&app->config.message_limit, 0, 0, 0); }, KR_RATE_LIMITED},
  };
  const std::vector<std::pair<const char*, std::function<void(RichInfo*)>>> messages = {
      {"copied document",
       [&](RichInfo* r) {
         r->filepath = doc.c_str();
         r->localflags = kLocalCopy;
       }},
      {"link previewed here",
       [&](RichInfo* r) {
         r->message = text.c_str();
         r->localflags = kLocalLinkInText | kLocalPreviewHere;
       }},
  };
  for (const Case& c : cases) {
    for (const auto& m : messages) {
      SCOPED_TRACE(std::string(c.name) + ", " + m.first);
      c.refuse();
      auto sent = send(&alice, "bob", m.second);
      c.allow();
      EXPECT_EQ(c.want, sent.first);
      EXPECT_TRUE(alice.rec.of(sent.second).empty());
      EXPECT_EQ(0, number(&alice, "select count(*) from messages where mid=" + std::to_string(sent.second)));
      for (const std::string& f : files_below(alice.root)) EXPECT_EQ(std::string::npos, f.find("/Sent/")) << f;
    }
  }
  EXPECT_EQ(0, alice.app->file_transfer_active_count());
  EXPECT_TRUE(uploads().empty());
  EXPECT_TRUE(web_requests().empty());
  // Allowed again, the same document goes.
  auto sent = send(&alice, "bob", messages[0].second);
  ASSERT_EQ(0, sent.first);
  EXPECT_NE("", alice.rec.wait(sent.second, "update", [](const Seen& s) { return !s.url.empty(); }).kind);
}

// The user's own documents are copied and sent whatever their names: a
// name without an extension, or with one of other characters than letters
// and digits, gets a Sent file without an extension; the peer sees the
// original name.
TEST_F(FileMessages, OwnDocumentsWithAnyNameAreCopiedAndSent) {
  ASSERT_TRUE(both_up());
  const struct {
    const char* name;
    const char* extension;  // of the copy in the Sent folder ("": none)
  } cases[] = {
      {"README", ""},
      {"main.c++", ""},
      {"archive.tar.gz", ".gz"},
  };
  size_t uploaded = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string doc = outside(c.name);
    const std::string bytes = std::string("contents of ") + c.name;
    write_all(doc, bytes);
    auto sent = send(&alice, "bob", [&](RichInfo* r) {
      r->filepath = doc.c_str();
      r->localflags = kLocalCopy;
    });
    ASSERT_EQ(0, sent.first);
    Seen shown = alice.rec.wait(sent.second, "message");
    ASSERT_EQ("message", shown.kind);
    EXPECT_TRUE(starts_with(shown.path, alice.root + "/Files/Sent/")) << shown.path;
    const std::string last = shown.path.substr(shown.path.rfind('/') + 1);
    const size_t dot = last.find('.');
    EXPECT_EQ(c.extension, dot == std::string::npos ? "" : last.substr(dot)) << last;
    EXPECT_EQ(bytes, read_all(shown.path));
    ASSERT_NE("", alice.rec.wait(sent.second, "update", [](const Seen& s) { return !s.url.empty(); }).kind);
    EXPECT_EQ(++uploaded, uploads().size());
    EXPECT_TRUE(wait_for([&] { return released(&alice, sent.second); }, kEventMs));
    Seen got = bob.rec.wait(received_id(sent.second), "message");
    EXPECT_EQ("message", got.kind);
  }
}

// Alice's link message waits for its preview when the engine switches to
// carol, who has a held message of the same id: the preview's result
// belongs to alice's account and store and reaches nothing of carol's.
// Alice's message is not lost: it leaves without the summary once she is
// back.
TEST_F(FileMessages, APreviewEndingAfterASwitchActsOnNothingOfTheNextAccount) {
  TestToken carol{};
  ASSERT_EQ(0, test_service_add_user(&service, 1003, "carol", &carol));
  ASSERT_TRUE(both_up());
  HtsReply held = hts_answer(200, "<html><head><title>Alices Page</title></head></html>", {"Content-Type: text/html"});
  held.stop = HTS_STOP_STALL;
  held.stop_in_head = 1;
  held.stop_at = 0;
  http_test_server_add(&web, "/held", held);
  const std::string text = "see " + web_url("/held");
  auto sent = send(&alice, "bob", [&](RichInfo* r) {
    r->message = text.c_str();
    r->localflags = kLocalLinkInText | kLocalPreviewHere;
  });
  ASSERT_EQ(0, sent.first);
  ASSERT_TRUE(http_test_server_wait_requests(&web, 1, kEventMs));

  DBApp* app = alice.app;
  LogCapture log;
  const std::string carols = switch_to_carol_holding(carol, sent.second);
  ASSERT_FALSE(HasFatalFailure());
  const std::string held_row = "select flag & " + std::to_string(kHeld) +
                               " from messages where mid=" + std::to_string(sent.second);
  ASSERT_EQ(std::to_string(kHeld), store_test::RawDb(carols).column(held_row));

  http_test_server_release(&web);
  EXPECT_TRUE(wait_for(
      [&] {
        return log.contains("dropped: its fetch was cancelled") || store_test::RawDb(carols).column(held_row) == "0";
      },
      kEventMs));
  EXPECT_EQ(std::to_string(kHeld), store_test::RawDb(carols).column(held_row))
      << "alice's preview released carol's message";

  // Alice is back: her message leaves, without a summary.
  ASSERT_EQ(0, app->set_credentials(alice.token.text));
  ASSERT_EQ(0, app->open_database("m.db"));
  ASSERT_EQ(0, app->start());
  Seen got = bob.rec.wait(received_id(sent.second), "message");
  ASSERT_EQ("message", got.kind) << "alice's message never left";
  EXPECT_NE("Alices Page", got.title);
}

// The link preview area as built, counting the previews it frees: a
// preview's thread frees its record last, once its result has acted.
class ReleaseCounter : public LinkPreviewArea {
 public:
  explicit ReleaseCounter(LinkPreviewArea* inner) : inner_(inner) {}
  LinkPreview* create(uint32_t limit, uint64_t mid, uint32_t flags, Blob* link, void* owner) override {
    return inner_->create(limit, mid, flags, link, owner);
  }
  void view(LinkPreview* lp, LinkPreviewView* v) override { inner_->view(lp, v); }
  int start(LinkPreview* lp, const char* link, LinkPreviewCallback cb) override { return inner_->start(lp, link, cb); }
  void release(LinkPreview* lp) override {
    inner_->release(lp);
    released++;
  }
  std::atomic<int> released{0};

 private:
  LinkPreviewArea* inner_;
};

// Alice's preview is being applied (its message shown with the summary, on
// the preview's thread) when the application switches to carol from its
// own thread and opens carol's file: the switch waits for the result of
// alice's account, and alice's message goes neither into carol's file nor
// out as carol's.
TEST_F(FileMessages, APreviewActingAtTheSwitchFinishesWithinItsOwnAccount) {
  TestToken carol{};
  ASSERT_EQ(0, test_service_add_user(&service, 1003, "carol", &carol));
  ASSERT_TRUE(both_up());
  LinkPreviewArea* built = link_preview_area();
  ReleaseCounter counter(built);
  link_preview_area_set(&counter);
  const std::string html = "<html><head><meta property=\"og:title\" content=\"Alices Page\"></head>"
                           "<body>text</body></html>";
  http_test_server_add(&web, "/page", hts_answer(200, html, {"Content-Type: text/html"}));
  DBApp* app = alice.app;
  LogCapture log;
  std::atomic<int> acting{0}, opened{0};
  alice.rec.hook = [&](const Seen& seen) {
    if (seen.title != "Alices Page" || acting.exchange(1)) return;
    // Back when the switch waits for this result, or when it is over.
    wait_for([&] { return opened.load() != 0 || log.contains("waiting for the work that holds the account"); },
             kEventMs);
  };
  const std::string text = "see " + web_url("/page");
  auto sent = send(&alice, "bob", [&](RichInfo* r) {
    r->message = text.c_str();
    r->localflags = kLocalLinkInText | kLocalPreviewHere;
  });
  ASSERT_EQ(0, sent.first);
  ASSERT_TRUE(wait_for([&] { return acting.load() != 0; }, kEventMs)) << "alice's preview never acted";
  const std::string carols = switch_to_carol_holding(carol, sent.second);
  ASSERT_FALSE(HasFatalFailure());
  opened = 1;
  EXPECT_TRUE(wait_for([&] { return counter.released.load() == 1; }, kEventMs));
  alice.rec.hook = nullptr;
  link_preview_area_set(built);
  const std::string held_row = "select flag & " + std::to_string(kHeld) +
                               " from messages where mid=" + std::to_string(sent.second);
  EXPECT_EQ(std::to_string(kHeld), store_test::RawDb(carols).column(held_row))
      << "alice's preview released carol's message";
  ASSERT_EQ(0, app->start());
  ASSERT_TRUE(wait_for([&] { return app->get_connection_status() == CONN_ONLINE; }, kEventMs));
  ASSERT_EQ(0, app->set_credentials(alice.token.text));
  ASSERT_EQ(0, app->open_database("m.db"));
  ASSERT_EQ(0, app->start());
  Seen got = bob.rec.wait(received_id(sent.second), "message");
  ASSERT_EQ("message", got.kind) << "alice's message never left";
  for (const Seen& seen : bob.rec.all())
    EXPECT_FALSE(seen.title == "Alices Page" && seen.id != received_id(sent.second))
        << "alice's summary reached bob in another account's message";
}

// Alice's preview result is being shown to her listener, on the preview's
// thread, when the application switches to carol: the listener is held
// until the switch returns, or it switches to carol itself. The switch
// cannot wait for the preview to act: it is refused (KR_BUSY), at its
// limit or at once, and alice's message leaves from alice's account with
// her summary, never from carol's.
TEST_F(FileMessages, APreviewsListenerHeldAcrossASwitchKeepsItsMessageInItsOwnAccount) {
  TestToken carol{};
  ASSERT_EQ(0, test_service_add_user(&service, 1003, "carol", &carol));
  ASSERT_TRUE(both_up());
  const std::string html = "<html><head><meta property=\"og:title\" content=\"Alices Page\"></head>"
                           "<body>text</body></html>";
  DBApp* app = alice.app;
  const struct {
    const char* name;
    const char* page;
    bool switches_itself;
  } cases[] = {{"listener held until the switch returns", "/held", false},
               {"listener switches itself", "/switching", true}};
  for (const auto& c : cases) {
    http_test_server_add(&web, c.page, hts_answer(200, html, {"Content-Type: text/html"}));
    SCOPED_TRACE(c.name);
    std::atomic<int> acting{0};
    std::atomic<int32_t> switched{-99};
    alice.rec.hook = [&](const Seen& seen) {
      if (seen.title != "Alices Page" || acting.exchange(1)) return;
      if (c.switches_itself) switched = app->set_credentials(carol.text);
      else wait_for([&] { return switched.load() != -99; }, kEventMs);
    };
    const std::string text = std::string("see ") + web_url(c.page);
    auto sent = send(&alice, "bob", [&](RichInfo* r) {
      r->message = text.c_str();
      r->localflags = kLocalLinkInText | kLocalPreviewHere;
    });
    ASSERT_EQ(0, sent.first);
    ASSERT_TRUE(wait_for([&] { return acting.load() != 0; }, kEventMs)) << "alice's preview never acted";
    if (!c.switches_itself) switched = app->set_credentials(carol.text);
    ASSERT_TRUE(wait_for([&] { return switched.load() != -99; }, kEventMs));
    EXPECT_EQ(KR_BUSY, switched.load());
    // Online again if a switch went through, to see where the message goes.
    app->start();
    ASSERT_TRUE(wait_for([&] { return app->get_connection_status() == CONN_ONLINE; }, kEventMs));
    Seen got = bob.rec.wait(received_id(sent.second), "message");
    EXPECT_EQ("alice", got.peer) << "alice's message never left from alice's account";
    EXPECT_EQ("Alices Page", got.title);
    for (const Seen& seen : bob.rec.all())
      EXPECT_FALSE(seen.peer == "carol") << "alice's message left from carol's account: " << seen.text;
    alice.rec.hook = nullptr;
    ASSERT_EQ(kAlice, app->get_uid());
  }
}

// Alice's preview listener, on the preview's thread, sends another message
// with a link once a switch to carol has closed the account and cancelled
// its previews: that message's preview is not begun (it would be one the
// switch never cancelled, on a page that does not answer); the message
// goes without a summary, and the switch ends within its limit.
TEST_F(FileMessages, AMessageSentFromAPreviewsListenerDuringASwitchBeginsNoPreview) {
  TestToken carol{};
  ASSERT_EQ(0, test_service_add_user(&service, 1003, "carol", &carol));
  ASSERT_TRUE(both_up());
  const std::string html = "<html><head><meta property=\"og:title\" content=\"Alices Page\"></head>"
                           "<body>text</body></html>";
  http_test_server_add(&web, "/page", hts_answer(200, html, {"Content-Type: text/html"}));
  HtsReply stalled = hts_answer(200, html, {"Content-Type: text/html"});
  stalled.stop = HTS_STOP_STALL;
  stalled.stop_at = 0;
  http_test_server_add(&web, "/stalled", stalled);
  DBApp* app = alice.app;
  LogCapture log;
  std::atomic<int> acting{0};
  std::atomic<uint64_t> second{0};
  std::atomic<int32_t> second_sent{-99};
  const std::string later = "later " + web_url("/stalled");
  alice.rec.hook = [&](const Seen& seen) {
    if (seen.title != "Alices Page" || acting.exchange(1)) return;
    wait_for([&] { return log.contains("waiting for the work that holds the account"); }, kEventMs);
    auto sent = send_previewed(later);
    second = sent.second;
    second_sent = sent.first;
  };
  auto sent = send_previewed("see " + web_url("/page"));
  ASSERT_EQ(0, sent.first);
  ASSERT_TRUE(wait_for([&] { return acting.load() != 0; }, kEventMs)) << "alice's preview never acted";
  EXPECT_EQ(0, app->set_credentials(carol.text)) << "the switch waited for a preview begun after its cancel";
  ASSERT_TRUE(wait_for([&] { return second_sent.load() != -99; }, kEventMs));
  alice.rec.hook = nullptr;
  EXPECT_EQ(0, second_sent.load());
  EXPECT_TRUE(released(&alice, second.load())) << "the later message stays held in alice's file";
}

// Alice's upload is in a progress report on its job thread when the
// application switches to carol and opens carol's file, where a message of
// the same id waits: the report's listener is held until the switch
// returns, or switches to carol itself. The switch cannot wait for the
// upload: it is refused (KR_BUSY), and the upload's outcome acts on
// alice's row only: it is sent or marked failed, never left held without a
// failure, and carol's row is never touched.
TEST_F(FileMessages, AnUploadsListenerHeldAcrossASwitchKeepsItsOutcomeInItsOwnStore) {
  TestToken carol{};
  ASSERT_EQ(0, test_service_add_user(&service, 1003, "carol", &carol));
  ASSERT_TRUE(both_up());
  DBApp* app = alice.app;
  const struct {
    const char* name;
    bool switches_itself;
  } cases[] = {{"listener held until the switch returns", false}, {"listener switches itself", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> go{0};
    std::atomic<int32_t> switched{-99};
    const uint64_t id = upload_held_in_report("switch" + std::to_string(++n) + ".jpg", [&] {
      if (c.switches_itself) switched = app->set_credentials(carol.text);
      else wait_for([&] { return go.load() != 0; }, kEventMs);
    });
    ASSERT_NE(0u, id) << "no report came on the job thread";
    std::string carols;
    if (!c.switches_itself) {
      const int32_t r = app->set_credentials(carol.text);
      if (r == 0) carols = switch_to_carol_holding(carol, id);
      switched = r;
      go = 1;
    }
    ASSERT_TRUE(wait_for([&] { return switched.load() != -99; }, kEventMs));
    EXPECT_EQ(KR_BUSY, switched.load());
    ASSERT_TRUE(wait_for([&] { return app->file_transfer_active_count() == 0; }, kEventMs));
    alice.rec.hook = nullptr;
    const std::string flags = "select flag from messages where mid=" + std::to_string(id);
    const uint64_t own = (uint64_t)strtoull(store_test::RawDb(alice.db).column(flags).c_str(), nullptr, 10);
    EXPECT_TRUE(!(own & kHeld) || (own & MSG_FLAG_TRANSFER_FAILED))
        << "alice's row stays held without a failure: " << own;
    if (!carols.empty()) {
      const uint64_t theirs = (uint64_t)strtoull(store_test::RawDb(carols).column(flags).c_str(), nullptr, 10);
      EXPECT_EQ(0u, theirs & MSG_FLAG_TRANSFER_FAILED) << "alice's upload marked carol's row failed";
    }
    if (app->get_uid() != kAlice) {
      ASSERT_EQ(0, app->set_credentials(alice.token.text));
      ASSERT_EQ(0, app->open_database("m.db"));
    }
    app->start();
    ASSERT_TRUE(wait_for([&] { return app->get_connection_status() == CONN_ONLINE; }, kEventMs));
  }
}

// Alice's upload is in a progress report on its job thread when the
// application opens another database of hers, where a held message has the
// same id. The upload's outcome acts on its own database only: the other
// message stays held, untouched, and is not sent with alice's photo; alice's
// row is marked, not left held without a failure.
TEST_F(FileMessages, AnUploadEndingAfterAnotherDatabaseOpenedActsOnItsOwn) {
  ASSERT_TRUE(both_up());
  DBApp* app = alice.app;
  std::atomic<int> go{0};
  const uint64_t id = upload_held_in_report("open.jpg", [&] { wait_for([&] { return go.load() != 0; }, kEventMs); });
  ASSERT_NE(0u, id) << "no report came on the job thread";
  ASSERT_EQ(0, app->open_database("other.db"));
  const std::string other = store_now(app)->path;
  const std::string text = "other's " + web_url("/other");
  hold_for_service(id, text);
  go = 1;
  ASSERT_TRUE(wait_for([&] { return app->file_transfer_active_count() == 0; }, kEventMs));
  alice.rec.hook = nullptr;
  const std::string flags = "select flag from messages where mid=" + std::to_string(id);
  const uint64_t theirs_flags = (uint64_t)strtoull(store_test::RawDb(other).column(flags).c_str(), nullptr, 10);
  EXPECT_EQ(kHeld, theirs_flags & kHeld) << "alice's upload released the other database's message";
  EXPECT_EQ(0u, theirs_flags & MSG_FLAG_TRANSFER_FAILED);
  const uint64_t own = (uint64_t)strtoull(store_test::RawDb(alice.db).column(flags).c_str(), nullptr, 10);
  EXPECT_TRUE(!(own & kHeld) || (own & MSG_FLAG_TRANSFER_FAILED)) << "alice's row stays held without a mark: " << own;
  for (const Seen& seen : bob.rec.all())
    EXPECT_NE(text, seen.text) << "the other database's message left with alice's photo";
  ASSERT_EQ(0, app->open_database("m.db"));
}

// The listener opens another database from the update an upload's end
// shows, on the transfer's job thread: the send that follows the update
// stays in the database the message is in.
TEST_F(FileMessages, AnOpenFromAnUploadsUpdateLeavesItsSendInItsOwnDatabase) {
  ASSERT_TRUE(both_up());
  DBApp* app = alice.app;
  const std::string photo = outside("reopen.jpg");
  write_all(photo, picture(1600, 1200));
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.id = app->new_message_id();
  p.expiry = 3600;
  const uint64_t id = p.id;
  const std::thread::id test_thread = std::this_thread::get_id();
  std::atomic<int> opened{0};
  alice.rec.hook = [&](const Seen& seen) {
    if (seen.id != id || seen.url.empty() || std::this_thread::get_id() == test_thread || opened.exchange(1)) return;
    EXPECT_EQ(0, app->open_database("other.db"));
  };
  RichInfo rich;
  memset(&rich, 0, sizeof rich);
  rich.message = "photo";
  rich.filepath = photo.c_str();
  ASSERT_EQ(0, app->send_file_message(&p, "bob", &rich));
  ASSERT_TRUE(wait_for([&] { return opened.load() != 0; }, kEventMs)) << "the upload's end was never shown";
  ASSERT_TRUE(wait_for([&] { return app->file_transfer_active_count() == 0; }, kEventMs));
  EXPECT_TRUE(wait_for(
      [&] {
        for (const Seen& seen : bob.rec.all())
          if (seen.text == "photo" && !seen.url.empty()) return true;
        return false;
      },
      kEventMs))
      << "bob never got the photo";
  alice.rec.hook = nullptr;
  const std::string row = "select count(*) from messages where mid=" + std::to_string(id);
  EXPECT_EQ("0", store_test::RawDb(store_now(app)->path).column(row)) << "alice's message was written into other.db";
  const std::string flags = "select flag from messages where mid=" + std::to_string(id);
  const uint64_t own = (uint64_t)strtoull(store_test::RawDb(alice.db).column(flags).c_str(), nullptr, 10);
  EXPECT_EQ(0u, own & kHeld) << "alice's row stays held: " << own;
  ASSERT_EQ(0, app->open_database("m.db"));
}

// Alice's upload is in a progress report on its job thread when the
// application switches to carol; once the switch waits for it, the report's
// listener sends a second photo. That photo's upload cannot begin (the
// switch has closed the account to new work): whether the switch then goes
// on or is refused at its limit (the listener held until it answers), the
// send answers 0 and the photo is marked failed and shown so, never left
// held with nothing to upload it.
TEST_F(FileMessages, APhotoSentWhileASwitchWaitsIsMarkedFailedNotHeldForGood) {
  TestToken carol{};
  ASSERT_EQ(0, test_service_add_user(&service, 1003, "carol", &carol));
  ASSERT_TRUE(both_up());
  DBApp* app = alice.app;
  const struct {
    const char* name;
    bool held_until_answer;  // the switch is refused (KR_BUSY), alice never leaves
  } cases[] = {{"the switch goes on", false}, {"the switch is refused at its limit", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    std::atomic<int32_t> switched{-99};
    std::atomic<int32_t> second_sent{-99};
    std::atomic<uint64_t> second{0};
    const std::string later = outside("later" + std::to_string(++n) + ".jpg");
    write_all(later, picture(800, 600));
    const uint64_t id = upload_held_in_report("first" + std::to_string(n) + ".jpg", [&] {
      wait_for([&] { return log.contains("waiting for the work that holds the account"); }, kEventMs);
      auto sent = send(&alice, "bob", [&](RichInfo* r) {
        r->message = "second photo";
        r->filepath = later.c_str();
      });
      second = sent.second;
      second_sent = sent.first;
      if (c.held_until_answer) wait_for([&] { return switched.load() != -99; }, kEventMs);
    });
    ASSERT_NE(0u, id) << "no report came on the job thread";
    switched = app->set_credentials(carol.text);
    ASSERT_TRUE(wait_for([&] { return second_sent.load() != -99; }, kEventMs));
    ASSERT_TRUE(wait_for([&] { return app->file_transfer_active_count() == 0; }, kEventMs));
    alice.rec.hook = nullptr;
    EXPECT_EQ(c.held_until_answer ? KR_BUSY : 0, switched.load());
    EXPECT_EQ(0, second_sent.load());
    const std::string flags = "select flag from messages where mid=" + std::to_string(second.load());
    const uint64_t own = (uint64_t)strtoull(store_test::RawDb(alice.db).column(flags).c_str(), nullptr, 10);
    EXPECT_TRUE(!(own & kHeld) || (own & MSG_FLAG_TRANSFER_FAILED))
        << "the second photo stays held without a failure: " << own;
    EXPECT_EQ("update", alice.rec.wait(second.load(), "update", transfer_failed).kind)
        << "the second photo's failure was never shown";
    if (app->get_uid() != kAlice) {
      ASSERT_EQ(0, app->set_credentials(alice.token.text));
    }
    ASSERT_EQ(0, app->open_database("m.db"));
    app->start();
    ASSERT_TRUE(wait_for([&] { return app->get_connection_status() == CONN_ONLINE; }, kEventMs));
  }
}

// A photo bob sends reaches alice while a switch of hers waits for her
// upload (its report's listener holds it): its download cannot begin, the
// account being closed to new work. It is marked failed in alice's file and
// shown so (the application may fetch it again), never left unfetched
// without a mark.
TEST_F(FileMessages, APhotoReceivedWhileASwitchWaitsIsMarkedFailed) {
  TestToken carol{};
  ASSERT_EQ(0, test_service_add_user(&service, 1003, "carol", &carol));
  ASSERT_TRUE(both_up());
  DBApp* app = alice.app;
  http_test_server_add(&web, "/bobs.jpg", hts_answer(200, picture(400, 300)));
  const std::string url = web_url("/bobs.jpg");
  const uint64_t arrived = (uint64_t)kBob << 32 | 21;
  LogCapture log;
  const uint64_t id = upload_held_in_report("mine.jpg", [&] {
    wait_for([&] { return log.contains("waiting for the work that holds the account"); }, kEventMs);
    TsMessage m;
    m.uid = kBob;
    m.address = "bob";
    m.id = 21;
    m.flags = MSG_FLAG_RICH;
    m.expiry = 3600;
    m.data = body_of([&](RichInfo* r) {
      r->fileurl = url.c_str();
      r->filetype = FILE_KIND_IMAGE;
      r->filename = "bobs.jpg";
    });
    ASSERT_EQ(0, test_service_push(&service, kAlice, {m}, TS_SENDER_UID_ADDRESS));
    alice.rec.wait(arrived, "message");
  });
  ASSERT_NE(0u, id) << "no report came on the job thread";
  EXPECT_EQ(0, app->set_credentials(carol.text));
  alice.rec.hook = nullptr;
  ASSERT_EQ("message", alice.rec.wait(arrived, "message").kind) << "bob's photo never reached alice";
  const std::string flags = "select flag from messages where mid=" + std::to_string(arrived);
  const uint64_t row = (uint64_t)strtoull(store_test::RawDb(alice.db).column(flags).c_str(), nullptr, 10);
  EXPECT_TRUE((row & kFileDone) || (row & MSG_FLAG_TRANSFER_FAILED))
      << "bob's photo is neither fetched nor marked failed: " << row;
  EXPECT_EQ("update", alice.rec.wait(arrived, "update", transfer_failed).kind)
      << "the photo's failed download was never shown";
  ASSERT_EQ(0, app->set_credentials(alice.token.text));
  ASSERT_EQ(0, app->open_database("m.db"));
}

namespace {

// A listener that must not be called: every call is counted, and failed.
class Forbidden : public KestroListener {
 public:
  int32_t onMessage(KestroMessage*) override { return called("onMessage"); }
  int32_t onMessageUpdate(KestroMessage*) override { return called("onMessageUpdate"); }
  int32_t onMessageStatus(KestroMessage*) override { return called("onMessageStatus"); }
  int32_t onPresence(KestroPresence*) override { return called("onPresence"); }
  int32_t onConnectionStatus(int32_t) override { return called("onConnectionStatus"); }
  void onEndToEndStatus(const char*, int32_t) override { called("onEndToEndStatus"); }
  std::atomic<int> calls{0};

 private:
  int32_t called(const char* what) {
    calls++;
    ADD_FAILURE() << what << " called after join";
    return 0;
  }
};

}  // namespace

// A TLS endpoint on 127.0.0.1 that takes connections (the kernel's accept
// queue) and never answers: a handshake with it waits for good.
struct SilentTls {
  int fd = -1;
  uint16_t port = 0;
  SilentTls() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    socket_bind_ipv4(fd, htonl(INADDR_LOOPBACK), 0, 0);
    listen(fd, 8);
    port = socket_local_port(fd, nullptr);
  }
  ~SilentTls() { close(fd); }
  SilentTls(const SilentTls&) = delete;
  SilentTls& operator=(const SilentTls&) = delete;
  // A connection waits in the accept queue.
  bool connected() const {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
};

// Bob's library downloads the file of a message he received; its server
// stalls the body, or never answers the TLS handshake. Stop and join end
// well within 2 s (the handshake's wait was 14 s), by then the download has
// ended and shown its failure, and the listener is called no more:
// replaced by one that fails on any call, or freed (ASan watches). A start
// afterwards runs the library again.
TEST_F(FileMessages, NoListenerCallAfterJoinFromADownloadOfAReceivedFile) {
  ASSERT_TRUE(up(&bob, bob.token, "bob"));
  HtsReply stalled = hts_answer(200, std::string(500000, 'p'));
  stalled.stop = HTS_STOP_STALL;
  stalled.stop_at = 100;
  stalled.repeat = 1;
  http_test_server_add(&web, "/stalled.bin", stalled);
  SilentTls silent;
  const std::string stalled_url = web_url("/stalled.bin");
  const std::string silent_url = "https://127.0.0.1:" + std::to_string(silent.port) + "/silent.bin";
  size_t asked = 0;
  const struct {
    const char* name;
    const std::string& url;
    std::function<bool()> began;  // the download reached its server
    bool freed;                   // else replaced by a listener that fails on any call
  } cases[] = {
      {"stalled body, replaced", stalled_url, [&] { return http_test_server_requests(&web).size() > asked; }, false},
      {"stalled body, freed", stalled_url, [&] { return http_test_server_requests(&web).size() > asked; }, true},
      {"silent TLS endpoint, replaced", silent_url, [&] { return silent.connected(); }, false},
  };
  uint64_t sent = 31;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Recorder> rec(new Recorder);
    bob.facade->setListener(rec.get());
    if (bob.app->get_connection_status() != CONN_ONLINE) {
      ASSERT_EQ(0, bob.app->start());
      ASSERT_TRUE(wait_for([&] { return bob.app->get_connection_status() == CONN_ONLINE; }, kEventMs));
    }
    push_to_bob(sent, body_of([&](RichInfo* r) {
                  r->fileurl = c.url.c_str();
                  r->filesize = 500000;
                  r->filetype = 10;
                  r->filename = "stalled.bin";
                }));
    ASSERT_TRUE(wait_for(c.began, kEventMs)) << "the download never began";
    asked = http_test_server_requests(&web).size();
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(0, bob.facade->stop());
    EXPECT_EQ(0, bob.facade->join());
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_LT(ms, 2000);
    // The download ran on a job thread the worker made, named for its work.
    EXPECT_EQ(0, process_threads_named("kestro-api")) << "a thread named as the worker is left";
    Forbidden forbidden;
    // No wait: the download ended before join returned.
    bool failure_shown = false;
    for (const Seen& s : rec->of(received_id(sent), "update")) failure_shown |= transfer_failed(s);
    EXPECT_TRUE(failure_shown) << "join returned before the download ended";
    if (c.freed) rec.reset();
    else bob.facade->setListener(&forbidden);
    EXPECT_TRUE(wait_for([&] { return bob.app->file_transfer_active_count() == 0; }, kEventMs));
    EXPECT_EQ(0, forbidden.calls.load());
    bob.facade->setListener(&bob.rec);
    sent++;
  }
}

// A call of the listener under way on the library's worker holds the
// thread that replaces the listener until it returned; a callback that
// replaces the listener from its own call is not held by itself.
TEST_F(FileMessages, SetListenerWaitsForACallOfTheListenerItReplaces) {
  ASSERT_TRUE(up(&bob, bob.token, "bob"));
  std::atomic<int> entered{0}, go{0}, left{0};
  const std::thread::id test_thread = std::this_thread::get_id();
  bob.rec.hook = [&](const Seen& s) {
    if (s.id != received_id(41) || s.kind != "message" || std::this_thread::get_id() == test_thread) return;
    entered = 1;
    wait_for([&] { return go.load() != 0; }, kEventMs);
    left = 1;
  };
  push_to_bob(41, body_of([](RichInfo* r) { r->message = "held in the listener"; }));
  ASSERT_TRUE(wait_for([&] { return entered.load() != 0; }, kEventMs));
  Recorder second, third;
  std::atomic<uint32_t> setter{0};
  std::atomic<int> returned{0}, left_when_returned{0};
  std::thread replace([&] {
    setter = sys_gettid();
    bob.facade->setListener(&second);
    left_when_returned = left.load();
    returned = 1;
  });
  wait_for([&] { return returned.load() != 0 || (setter.load() && thread_is_blocked(setter.load())); }, kEventMs);
  EXPECT_EQ(0, returned.load()) << "setListener returned while the listener it replaced ran";
  go = 1;
  replace.join();
  EXPECT_EQ(1, left_when_returned.load()) << "the replaced listener was still running";
  // From its own call: the second listener replaces itself by the third.
  std::atomic<int> replaced_here{0};
  second.hook = [&](const Seen& s) {
    if (s.id != received_id(42) || s.kind != "message") return;
    bob.facade->setListener(&third);
    replaced_here = 1;
  };
  push_to_bob(42, body_of([](RichInfo* r) { r->message = "replaces its listener"; }));
  EXPECT_TRUE(wait_for([&] { return replaced_here.load() != 0; }, kEventMs));
  push_to_bob(43, body_of([](RichInfo* r) { r->message = "to the third"; }));
  EXPECT_EQ("message", third.wait(received_id(43), "message").kind);
  EXPECT_TRUE(second.of(received_id(43)).empty());
  bob.rec.hook = nullptr;
  bob.facade->setListener(&bob.rec);
}
