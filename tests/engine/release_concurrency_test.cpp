// The release of an engine (deleting it) against the loopback service: from
// the worker's stop report, from an application thread while the worker
// runs, and from the worker's other reports, where it is refused.
//
// Engines are deleted as an application deletes them, so that a worker that
// touched one afterwards reads freed memory (which AddressSanitizer reports).
// The blocks an engine keeps for the process (its destructor releases only
// the connection) stay reachable for the leak checker through a copy of its
// bytes taken just before.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "engine/capi.h"
#include "kestro/engine_entry.h"
#include "quiet_listener.h"
#include "runtime/log.h"
#include "runtime/socket.h"
#include "runtime/thread.h"
#include "services/http.h"
#include "store/dbapp.h"
#include "store/message_store.h"
#include "support/full_listener.h"
#include "support/http_test_server.h"
#include "support/loopback_engine.h"
#include "support/public_loopback.h"
#include "support/store_now.h"
#include "support/temp_folder.h"
#include "support/test_service.h"
#include "support/wait.h"

namespace {

::testing::Environment* const g_public_loopback = ::testing::AddGlobalTestEnvironment(new PublicLoopback);

// A stop, a join or a release must not wait for the engine's waits.
constexpr int kPromptMs = 20000;

// Keeps the blocks of an engine about to be deleted reachable (for the leak
// checker; ThreadSanitizer has none, and would see the copy race with the
// engine's own threads).
void keep_blocks(const CAPI* engine) {
#if defined(__SANITIZE_THREAD__)
  (void)engine;
  return;
#endif
  static unsigned char kept[16][sizeof(DBApp)];
  static std::atomic<int> next{0};
  const size_t size = dynamic_cast<const DBApp*>(engine) ? sizeof(DBApp) : sizeof(CAPI);
  memcpy(kept[next++ % 16], dynamic_cast<const void*>(engine), size);
}

void release(CAPI* engine) {
  keep_blocks(engine);
  delete static_cast<IKestro*>(engine);
}

// Milliseconds since t0.
int64_t ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// Threads of this process named as the worker is.
int worker_threads() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  while (struct dirent* entry = readdir(d)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    n += name == "kestro-api";
  }
  closedir(d);
  return n;
}

// Where a listener releases its engine: at a connection status, or at the
// first message handed to it.
constexpr int kAtMessage = -1;
constexpr int kNever = -2;

class Releaser : public QuietListener {
 public:
  explicit Releaser(int at) : at_(at) {}
  int32_t on_connection_status(int32_t status, int32_t, uint8_t, void*) override {
    if (status == CONN_ONLINE) online = 1;
    if (status == at_) release_once();
    return 0;
  }
  int32_t on_message(MessageParams*, const char*, const void*, int32_t) override {
    if (at_ == kAtMessage) release_once();
    return 0;
  }

  std::atomic<CAPI*> engine{nullptr};
  std::atomic<int> online{0};
  std::atomic<int> released{0};

 private:
  void release_once() {
    CAPI* e = engine.exchange(nullptr);
    if (!e) return;
    release(e);
    released = 1;
  }
  const int at_;
};

// The loopback service with one user, and an engine of it (storage-backed
// with store, else plain) with the releasing listener. The engine clock
// stands still.
struct Scene {
  ManualClockScope clock;
  TestServiceConfig config;
  TestService service;
  TestToken token{};
  uint16_t port = 0;
  bool started = false;
  CAPI* e = nullptr;

  bool make(Releaser* listener, bool store) {
    if (test_service_start(&service, &config) != 0) return false;
    started = true;
    if (test_service_add_user(&service, 1001, "alice", &token) != 0) return false;
    port = service.port;
    IKestro* made = store ? query_kestro(nullptr, 0) : query_kestro_base(nullptr, 0);
    e = static_cast<CAPI*>(made);
    if (!e || loopback_engine_setup(e, &service, config.app_id.c_str(), &port, listener, &token) != 0) return false;
    listener->engine = e;
    return true;
  }
  bool online(Releaser* listener) {
    return e->start() == 0 && wait_for([&] { return listener->online.load() == 1; }, kPromptMs);
  }
  ~Scene() {
    if (started) test_service_stop(&service);
  }
};

// The application stops the engine and its listener releases it from the
// stop report (status 5), with another application thread already waiting
// in join() or none: the release is made at once (after stop() returned),
// the worker touches nothing of the engine after the report and ends, and
// the join returns. Before, the worker went on through the freed engine
// (its listener table, then its own fields).
TEST(Release, FromTheStopReportAfterStop) {
  for (bool store : {true, false}) {
    for (bool joined : {false, true}) {
      SCOPED_TRACE(std::string(store ? "storage-backed" : "plain") + (joined ? ", joined" : ""));
      Releaser listener(CONN_STOPPED);
      Scene s;
      ASSERT_TRUE(s.make(&listener, store));
      ASSERT_TRUE(s.online(&listener));
      ASSERT_EQ(1, worker_threads());
      CAPI* e = s.e;
      std::atomic<uint32_t> joiner_tid{0};
      std::thread joiner;
      if (joined) {
        joiner = std::thread([&] {
          joiner_tid = sys_gettid();
          e->join();
        });
        ASSERT_TRUE(wait_for([&] { return joiner_tid.load() != 0 && thread_is_blocked(joiner_tid.load()); }));
      }
      finish_within([&] { e->stop(); }, kPromptMs, "stop() with a listener that releases from the stop report");
      EXPECT_TRUE(wait_for([&] { return listener.released.load() == 1; }, kPromptMs));
      if (joined) finish_within([&] { joiner.join(); }, kPromptMs, "a join waiting while the engine is released");
      EXPECT_TRUE(wait_for([&] { return worker_threads() == 0; }, kPromptMs)) << "the worker outlived its release";
    }
  }
}

// A release from an application thread while the worker runs stops the
// worker and waits for it (its stop report included) before any part of the
// engine is destroyed. Before, the worker went on in the freed engine.
TEST(Release, FromAnApplicationThreadStopsTheWorkerFirst) {
  for (bool store : {true, false}) {
    SCOPED_TRACE(store ? "storage-backed" : "plain");
    Releaser listener(kNever);
    Scene s;
    ASSERT_TRUE(s.make(&listener, store));
    ASSERT_TRUE(s.online(&listener));
    CAPI* e = listener.engine.exchange(nullptr);
    finish_within([&] { release(e); }, kPromptMs, "a release while the worker runs");
    EXPECT_EQ(0, worker_threads());
  }
}

// A stop with a join, or a release, while the worker's connect waits for
// an answer that never comes (a listener whose accept queue is full drops
// its SYN): each ends within 2 s, where the connect's own time-out is 15 s.
// Before, stop() had no socket to shut down, and the connect ran its course.
TEST(Release, StopJoinOrReleaseEndAConnectThatIsNeverAnswered) {
  FullListener full;
  ASSERT_TRUE(full.full) << "the accept queue of the test listener did not fill";
  for (bool store : {false, true}) {
    for (bool released : {false, true}) {
      SCOPED_TRACE(std::string(store ? "storage-backed" : "plain") + (released ? ", released" : ", stop and join"));
      Releaser listener(kNever);
      Scene s;
      ASSERT_TRUE(s.make(&listener, store));
      s.port = full.port;  // the engine's port, read at each connect
      const int waiting = full.connects_waiting();
      ASSERT_EQ(0, s.e->start());
      ASSERT_TRUE(wait_for([&] { return full.connects_waiting() > waiting; }, kPromptMs));
      CAPI* e = listener.engine.exchange(nullptr);
      const auto t0 = std::chrono::steady_clock::now();
      if (released) {
        release(e);
      } else {
        e->stop();
        e->join();
      }
      EXPECT_LT(ms_since(t0), 2000);
      EXPECT_EQ(0, worker_threads());
      if (!released) release(e);
    }
  }
}

// Releaser that never releases and keeps the ids reported undeliverable.
class UndeliverableSeen : public Releaser {
 public:
  UndeliverableSeen() : Releaser(kNever) {}
  int32_t on_message_status(MessageParams* p, const char*, int32_t) override {
    if (p->status == MSG_STATUS_UNDELIVERABLE) reported = p->id;
    return 0;
  }
  std::atomic<uint64_t> reported{0};
};

// A message answered 0 that the queue still holds when the engine is
// released (never started, no database open: it has no row to wait in) is
// reported undeliverable to the listener before the release returns, on
// the storage-backed and the plain engine. Before, it was dropped unsaid.
TEST(Release, ReportsWhatItsQueueStillHolds) {
  for (bool store : {true, false}) {
    SCOPED_TRACE(store ? "storage-backed" : "plain");
    UndeliverableSeen listener;
    Scene s;
    ASSERT_TRUE(s.make(&listener, store));
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.id = 4242;
    p.expiry = 3600;
    ASSERT_EQ(0, s.e->message(&p, "bob", "hello bob", 9));
    CAPI* e = listener.engine.exchange(nullptr);
    release(e);
    EXPECT_EQ(4242u, listener.reported.load()) << "the queued message ended unreported";
  }
}

// A web server whose answer at path stalls after its first bytes until
// released; stopped at the end of the scope.
struct StalledWeb {
  HttpTestServer web;
  bool started = false;
  bool start(const std::string& path, const std::string& type) {
    http_init();
    if (http_test_server_start(&web, nullptr) != 0) return false;
    started = true;
    HtsReply stalled = hts_answer(200, std::string(256 * 1024, 'k'), {"Content-Type: " + type});
    stalled.stop = HTS_STOP_STALL;
    stalled.stop_at = 512;
    http_test_server_add(&web, path, stalled);
    return true;
  }
  // The stall ends: the answer goes on to whoever still reads it. True
  // once every connection ended (the client closed it, or the rest of the
  // answer met a closed socket).
  bool released_and_closed() {
    http_test_server_release(&web);
    return wait_for(
        [&] {
          for (const HtsConnection& c : http_test_server_connections(&web))
            if (c.open && !c.peer_closed) return false;
          return true;
        },
        kPromptMs);
  }
  ~StalledWeb() {
    if (started) http_test_server_stop(&web);
  }
};

// A data folder of its own for the scene's engine; its path.
std::string give_folder(Scene* s) {
  const std::string root = temp_dir();
  Blob folder = {0, (uint32_t)root.size(), (uint8_t*)root.data()};
  EXPECT_EQ(0, s->e->set_path(&folder, nullptr, 0));
  return root;
}

// Begins a download of url into the data folder root by the scene's
// storage-backed engine.
void begin_download(Scene* s, const std::string& root, const std::string& url) {
  ASSERT_EQ(2, s->e->file_transfer_add(7, 1, 0, (root + "/file.bin").c_str(), url.c_str()));
  ASSERT_EQ(0, s->e->file_transfer_start(7, 1, nullptr, nullptr));
}

// Gives the scene's storage-backed engine a data folder and a database, and
// sends a held message whose text links to url: its link preview begins.
// The message's id into *mid.
void begin_preview(Scene* s, const std::string& url, uint64_t* mid) {
  give_folder(s);
  ASSERT_EQ(0, s->e->open_database("m.db"));
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.id = s->e->new_message_id();
  p.expiry = 3600;
  RichInfo rich;
  memset(&rich, 0, sizeof rich);
  const std::string text = "see " + url;
  rich.message = text.c_str();
  rich.localflags = 0x8 | 0x4;  // a link in the text, previewed here
  ASSERT_EQ(0, s->e->send_file_message(&p, "bob", &rich));
  *mid = p.id;
}

// The release made the documented way from this application thread: stop,
// join, delete; it must not wait for the work it ends.
void stop_join_release(Releaser* listener, const char* what) {
  CAPI* e = listener->engine.exchange(nullptr);
  finish_within(
      [&] {
        e->stop();
        e->join();
        release(e);
      },
      kPromptMs, what);
}

// The application stops, joins and releases a storage-backed engine, online
// or never started, while one of its downloads runs (the response stalled):
// the release cancels the download and waits for it before the engine is
// destroyed, and nothing of it runs afterwards. Before, nothing waited: once
// the response went on, the download's job reported its progress into the
// freed engine.
TEST(Release, FromAnApplicationThreadWaitsForTheDownloadsItCancels) {
  for (bool online : {true, false}) {
    SCOPED_TRACE(online ? "online" : "never started");
    StalledWeb web;
    ASSERT_TRUE(web.start("/file.bin", "application/octet-stream"));
    Releaser listener(kNever);
    Scene s;
    ASSERT_TRUE(s.make(&listener, true));
    const std::string root = give_folder(&s);
    if (online) {
      ASSERT_TRUE(s.online(&listener));
    }
    begin_download(&s, root, http_test_server_url(&web.web, "/file.bin"));
    ASSERT_TRUE(http_test_server_wait_requests(&web.web, 1, kPromptMs));
    stop_join_release(&listener, "a release while a download runs");
    EXPECT_TRUE(web.released_and_closed());
  }
}

// The application releases a storage-backed engine while a held message's
// link preview is fetching (the page stalled): the release cancels the
// preview and waits for its end, which releases the message in its
// database. Before, the preview's end ran on the freed engine.
TEST(Release, FromAnApplicationThreadWaitsForThePreviewsItCancels) {
  StalledWeb web;
  ASSERT_TRUE(web.start("/page", "text/html"));
  Releaser listener(kNever);
  Scene s;
  ASSERT_TRUE(s.make(&listener, true));
  uint64_t mid = 0;
  begin_preview(&s, http_test_server_url(&web.web, "/page"), &mid);
  ASSERT_NE(0u, mid);
  const std::string file = store_now(static_cast<DBApp*>(s.e))->path;
  ASSERT_TRUE(http_test_server_wait_requests(&web.web, 1, kPromptMs));
  stop_join_release(&listener, "a release while a preview fetches");
  EXPECT_TRUE(web.released_and_closed());
  // The message waits no more for its preview: it leaves with the file's
  // rows when the file is open again.
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr));
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "select flag from messages where mid=?", -1, &st, nullptr));
  sqlite3_bind_int64(st, 1, (sqlite3_int64)mid);
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(st));
  EXPECT_EQ(0u, (uint64_t)sqlite3_column_int64(st, 0) & MSG_FLAG_HELD) << "the message stays held for good";
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// The release of a storage-backed engine while a download's or a link
// preview's connect waits for an answer that never comes (a listener whose
// accept queue is full drops its SYN), or its TLS handshake waits for a
// server that never speaks: the release cancels the work, which sees the
// cancel within its wait's slice, and ends within 2 s. Before, the cancel
// was not looked at there: the release waited the connect's or the
// handshake's time-out (14 s).
TEST(Release, EndsWorkWhoseConnectOrHandshakeIsNeverAnswered) {
  FullListener full;
  ASSERT_TRUE(full.full) << "the accept queue of the test listener did not fill";
  const int silent = tcp_socket_ipv4_plain(htonl(INADDR_LOOPBACK), 0, 1);
  ASSERT_GE(silent, 0);
  const std::string never_answered = "http://127.0.0.1:" + std::to_string(full.port) + "/file.bin";
  const std::string never_speaks = "https://127.0.0.1:" + std::to_string(socket_local_port(silent, nullptr)) +
                                   "/file.bin";
  const auto download = [](Scene* s, const std::string& url) { begin_download(s, give_folder(s), url); };
  const auto preview = [](Scene* s, const std::string& url) {
    uint64_t mid = 0;
    begin_preview(s, url, &mid);
  };
  const struct {
    const char* what;
    void (*begin)(Scene*, const std::string&);
    bool handshake;
  } cases[] = {{"download, connect", download, false},
               {"download, handshake", download, true},
               {"preview, connect", preview, false},
               {"preview, handshake", preview, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Releaser listener(kNever);
    Scene s;
    ASSERT_TRUE(s.make(&listener, true));
    const int waiting = full.connects_waiting();
    c.begin(&s, c.handshake ? never_speaks : never_answered);
    int peer = -1;  // the silent server's side, open until the release returns
    if (c.handshake) {
      // Its client hello has arrived: the handshake waits for the answer.
      ASSERT_GT(socket_wait_readable(silent, kPromptMs), 0);
      peer = socket_accept(silent, nullptr);
      ASSERT_GE(peer, 0);
      ASSERT_GT(socket_wait_readable(peer, kPromptMs), 0);
    } else {
      ASSERT_TRUE(wait_for([&] { return full.connects_waiting() > waiting; }, kPromptMs));
    }
    const auto t0 = std::chrono::steady_clock::now();
    stop_join_release(&listener, "a release while a connect or a handshake waits");
    EXPECT_LT(ms_since(t0), 2000);
    if (peer >= 0) socket_close(peer);
  }
  socket_close(silent);
}

// What a listener releases its engine from, on the worker, while the worker
// still goes on with it after the call.
struct Refused {
  const char* name;
  int at;     // status, or kAtMessage
  int cause;  // what the test does once online
};
enum { kNothing, kStop, kPush };

// Runs one case to the release; returns when the release was made.
void release_from(const Refused& c) {
  log_set_fd(2);  // the refusal's line, where the death test reads
  Releaser listener(c.at);
  Scene s;
  if (!s.make(&listener, false)) return;
  if (c.at != CONN_CONNECTING && c.at != CONN_ONLINE && !s.online(&listener)) return;
  if (c.at == CONN_CONNECTING || c.at == CONN_ONLINE) s.e->start();
  if (c.cause == kStop) s.e->stop();
  if (c.cause == kPush) {
    TsMessage m;
    m.uid = 1002;
    m.address = "bob";
    m.id = 7;
    m.data = {'h', 'i'};
    test_service_push(&s.service, 1001, {m}, TS_SENDER_UID_ADDRESS);
  }
  wait_for([&] { return listener.released.load() == 1; }, kPromptMs);
}

// The release is refused (the process ends, after a line naming the
// release and the reason): the worker cannot wait for itself, and the
// engine cannot end while the worker still uses it. Before, the worker went
// on in the freed engine.
TEST(ReleaseDeathTest, FromTheWorkersOtherReportsIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Refused cases[] = {
      {"connecting", CONN_CONNECTING, kNothing},
      {"online", CONN_ONLINE, kNothing},
      {"offline after stop", CONN_OFFLINE, kStop},
      {"a received message", kAtMessage, kPush},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(release_from(c), "release refused: called from a callback on the engine's worker, which goes on");
  }
}

}  // namespace
