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
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "../store/store_fixture.h"
#include "api/facade.h"
#include "api/message.h"
#include "engine/capi.h"
#include "engine/upcalls.h"
#include "runtime/files.h"
#include "store/control.h"
#include "store/dbapp.h"
#include "store/message_query.h"
#include "store/message_store.h"
#include "store/rich.h"
#include "support/http_client_events.h"
#include "support/http_test_server.h"
#include "support/loopback_engine.h"
#include "support/test_service.h"
#include "support/wait.h"

namespace {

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
  uint32_t size = 0;
  uint32_t thumbnail_len = 0;
};

class Recorder : public KestroListener {
 public:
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
    s.size = m->file.size;
    s.thumbnail_len = m->file.thumbnail ? m->file.thumbnail_length : 0;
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
[[maybe_unused]] std::vector<std::string> files_below(const std::string& folder) {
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
    s->db = s->app->store->path;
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
    message_store_close(s->app->store);
    s->app->store = nullptr;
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

  std::vector<HtsRequest> uploads() {
    std::vector<HtsRequest> out;
    for (const HtsRequest& r : http_test_server_requests(&storage))
      if (r.method == "POST" && r.target == "/api/api.php") out.push_back(r);
    return out;
  }

  std::string outside(const std::string& name) { return dir_ + "/outside/" + name; }

  ClockRunner clock;
  TestServiceConfig config;
  TestService service;
  bool service_started = false;
  uint16_t port = 0;
  HttpTestServer storage, web;
  Side alice, bob;
};

uint64_t received_id(uint64_t sent) { return (uint64_t)kAlice << 32 | sent; }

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
  EXPECT_EQ((int64_t)kFileDone,
            number(&bob, "select flag & " + std::to_string(kFileDone) + " from messages where mid=" +
                             std::to_string(rid)));
}
