// File transfers from many threads at once: fifty transfers each end with
// exactly one outcome and the active count returns to 0; stop_all ends
// stalled transfers; stops racing with completions free every transfer once
// (ASan and ThreadSanitizer watch the records). What ends the account (a
// switch's closer, the release) reaches a transfer from its start on, and
// no upload's file keeps it waiting, nor another engine's downloads that
// keep the job queue's workers busy. A stop ends the transfers of an engine
// that never connected, and an upload whose server reads nothing, and they
// have ended when join returns.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/account.h"
#include "engine/holds.h"
#include "runtime/socket.h"
#include "runtime/ssl.h"
#include "services/file_transfer_fixture.h"
#include "support/log_capture.h"
#include "support/name_swap.h"
#include "support/test_certs.h"
#include "support/tls_test_server.h"

namespace {

using FileTransferMany = FtFixture;

const int kTransfers = 50;

// The number of outcomes of every transfer id in [first, first + n) of the
// type, as "id:count" for those that do not have exactly one.
std::string not_once(FtEngine* engine, uint64_t first, int n, int32_t type) {
  std::string bad;
  for (int i = 0; i < n; i++) {
    size_t count = engine->outcomes(first + i, type).size();
    if (count != 1) bad += std::to_string(first + i) + ":" + std::to_string(count) + " ";
  }
  return bad;
}

TEST_F(FileTransferMany, FiftyAtOnceEachEndOnce) {
  PlainServer s;
  serve_uploads(&s);
  std::string entity = pattern(64000, 3);
  HtsReply file = hts_file("", entity);
  file.repeat = 1;
  http_test_server_add(&s.server, "/f.bin", file);
  write_all(path("up.bin"), pattern(64000, 4));

  // Half message transfers, half typed ones; half uploads, half downloads;
  // started from several threads.
  std::vector<std::thread> threads;
  for (int t = 0; t < 5; t++) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kTransfers; i += 5) {
        uint64_t id = 1000 + i;
        std::string target = path("many/" + std::to_string(id) + ".bin");
        bool down = i % 2 == 0;
        if (i < kTransfers / 2) {
          std::string up = path("up" + std::to_string(id) + ".bin");
          if (!down) write_all(up, "x" + std::to_string(id));
          EXPECT_GT(add_message(id, down ? target : up, down ? s.url("/f.bin") : "", 64000), 0);
          EXPECT_EQ(0, engine->file_transfer_start(id, 0, nullptr, nullptr));
        } else {
          EXPECT_GT(engine->file_transfer_add(id, 5, 0, down ? target.c_str() : path("up.bin").c_str(),
                                              down ? s.url("/f.bin").c_str() : nullptr),
                    0);
          EXPECT_EQ(0, engine->file_transfer_start(id, 5, nullptr, nullptr));
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(wait_for(
      [&] {
        return not_once(engine, 1000, kTransfers / 2, 0).empty() &&
               not_once(engine, 1000 + kTransfers / 2, kTransfers / 2, 5).empty() &&
               engine->file_transfer_active_count() == 0;
      },
      60000))
      << not_once(engine, 1000, kTransfers / 2, 0) << not_once(engine, 1000 + kTransfers / 2, kTransfers / 2, 5);
  for (int i = 0; i < kTransfers; i++) {
    uint64_t id = 1000 + i;
    FtReport out = engine->outcomes(id, i < kTransfers / 2 ? 0 : 5)[0];
    EXPECT_EQ(100, out.percent) << id;
    if (i % 2 == 0) {
      EXPECT_TRUE(entity == read_all(path("many/" + std::to_string(id) + ".bin"))) << id;
    }
  }
  EXPECT_EQ(kTransfers, (int)http_test_server_requests(&s.server).size());
  // Every transfer left the registries.
  EXPECT_EQ(0u, engine->transfers_by_mid.count());
  EXPECT_EQ(0u, engine->transfers_by_path.count());
  EXPECT_EQ(0u, engine->transfers_typed.count());
}

// A server that holds every answer until the client goes away.
HtsReply stalled_file(size_t size) {
  HtsReply r = hts_answer(200, pattern(size, 9));
  r.stop = HTS_STOP_STALL;
  r.stop_at = 100;
  r.repeat = 1;
  return r;
}

TEST_F(FileTransferMany, StopAllEndsStalledTransfers) {
  {
    // Nothing active: nothing to say, no wait.
    LogCapture log;
    file_transfer_stop_all(engine);
    EXPECT_FALSE(log.contains("stopping file transfers"));
  }
  PlainServer s;
  http_test_server_add(&s.server, "", stalled_file(500000));
  const int n = 6;  // more than the queue's four workers: some still wait in the queue
  for (int i = 0; i < n; i++) {
    uint64_t id = 2000 + i;
    ASSERT_EQ(FILE_TRANSFER_DOWNLOAD, add_message(id, path("stall/" + std::to_string(id)), s.url("/s.jpg"), 500000));
    ASSERT_EQ(0, engine->file_transfer_start(id, 0, nullptr, nullptr));
  }
  ASSERT_TRUE(http_test_server_wait_requests(&s.server, 4, 10000));
  EXPECT_EQ(n, engine->file_transfer_active_count());
  LogCapture log;
  auto begin = std::chrono::steady_clock::now();
  file_transfer_stop_all(engine);
  EXPECT_TRUE(log.contains("stopping file transfers"));
  // The body time-out is 30 s: the stop, not the time-out, ends them.
  ASSERT_TRUE(wait_for([&] { return not_once(engine, 2000, n, 0).empty(); }, 20000)) << not_once(engine, 2000, n, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
  for (int i = 0; i < n; i++) EXPECT_EQ(-1, engine->outcomes(2000 + i)[0].percent);
  EXPECT_TRUE(wait_for([&] { return engine->file_transfer_active_count() == 0; }));
}

TEST_F(FileTransferMany, StopsRacingWithCompletionsFreeEachTransferOnce) {
  PlainServer s;
  HtsReply file = hts_file("", pattern(20000, 5));
  file.repeat = 1;
  http_test_server_add(&s.server, "/f.bin", file);
  for (int round = 0; round < 3; round++) {
    uint64_t first = 3000 + round * 100;
    std::atomic<int> starter_done{0};
    std::thread starter([&] {
      for (int i = 0; i < kTransfers; i++) {
        uint64_t id = first + i;
        ASSERT_EQ(FILE_TRANSFER_DOWNLOAD, engine->file_transfer_add(id, 7, 0, path("r/" + std::to_string(id)).c_str(),
                                                                    s.url("/f.bin").c_str()));
        // The stopper may have freed it already: the start then finds nothing.
        if (i % 3 != 0) engine->file_transfer_start(id, 7, nullptr, nullptr);
      }
      starter_done = 1;
    });
    std::thread stopper([&] {
      // Stops whatever it finds: idle, queued, running or already gone.
      int last_pass = 0;
      while (!last_pass) {
        last_pass = starter_done.load();
        for (int i = kTransfers - 1; i >= 0; i--) engine->file_transfer_stop(first + i, 7);
      }
    });
    starter.join();
    stopper.join();
    ASSERT_TRUE(wait_for([&] { return engine->file_transfer_active_count() == 0; }, 30000));
    for (int i = 0; i < kTransfers; i++) {
      EXPECT_LE(engine->outcomes(first + i, 7).size(), 1u) << first + i;
      EXPECT_EQ(-1, engine->file_transfer_stop(first + i, 7)) << first + i;
    }
  }
  EXPECT_EQ(0u, engine->transfers_typed.count());
}

// What a switch's closer answered and how long it took.
struct Closed {
  int result = -2;
  int64_t ms = -1;
};

Closed close_timed(CAPI* e) {
  auto begin = std::chrono::steady_clock::now();
  Closed c;
  c.result = account_holds_close(e, ACCOUNT_HOLDS_WAIT_MS);
  c.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
  return c;
}

// Lets go a reader waiting on the FIFO at path for a writer (the writer's
// open does not wait; the reader then reads its end).
void let_fifo_reader_go(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) close(fd);
}

// Uploads whose file is no regular file (a FIFO, a link to one, a folder,
// the file of a message replaced by a FIFO) fail at once, each told once:
// none is left waiting on the file, so a switch's closer answers 0 well
// within its limit and the release ends. A link to a regular file is sent
// as before.
TEST_F(FileTransferMany, AnUploadOfWhatIsNoRegularFileFailsAtOnceAndHoldsNoSwitch) {
  PlainServer s;
  serve_uploads(&s);
  write_all(path("regular.bin"), pattern(3000, 1));
  ASSERT_EQ(0, mkfifo(path("fifo").c_str(), 0600));
  const struct {
    const char* name;
    int32_t type;                                             // 0: a message's file
    std::function<void(const std::string&, uint64_t)> place;  // places it at a name for an id
    int32_t outcome;
  } cases[] = {
      {"a FIFO", 5, [&](const std::string& at, uint64_t) { ASSERT_EQ(0, mkfifo(at.c_str(), 0600)); }, -1},
      {"a link to a FIFO", 5,
       [&](const std::string& at, uint64_t) { ASSERT_EQ(0, symlink(path("fifo").c_str(), at.c_str())); }, -1},
      {"a folder", 5, [&](const std::string& at, uint64_t) { ASSERT_EQ(0, mkdir(at.c_str(), 0700)); }, -1},
      {"a message's file replaced by a FIFO", 0,
       [&](const std::string& at, uint64_t mid) {
         write_all(at, pattern(3000, 2));
         ASSERT_EQ(FILE_TRANSFER_UPLOAD, add_message(mid, at, "", 3000, "m.bin"));
         ASSERT_EQ(0, unlink(at.c_str()));
         ASSERT_EQ(0, mkfifo(at.c_str(), 0600));
       },
       -1},
      {"a link to a regular file", 5,
       [&](const std::string& at, uint64_t) { ASSERT_EQ(0, symlink(path("regular.bin").c_str(), at.c_str())); }, 100},
  };
  std::vector<std::string> names;
  uint64_t id = 7000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string at = path("up" + std::to_string(id));
    names.push_back(at);
    c.place(at, id);
    ASSERT_FALSE(HasFatalFailure());
    if (c.type != 0) {
      ASSERT_EQ(FILE_TRANSFER_UPLOAD, engine->file_transfer_add(id, c.type, 0, at.c_str(), nullptr));
    }
    EXPECT_EQ(0, engine->file_transfer_start(id, c.type, nullptr, nullptr));
    id++;
  }
  id = 7000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(wait_for([&] { return !engine->outcomes(id, c.type).empty(); }, 20000)) << "no outcome";
    const std::vector<FtReport> told = engine->outcomes(id, c.type);
    ASSERT_EQ(1u, told.size());
    EXPECT_EQ(c.outcome, told[0].percent);
    id++;
  }
  const Closed closed = close_timed(engine);
  EXPECT_EQ(0, closed.result);
  EXPECT_LT(closed.ms, (int64_t)ACCOUNT_HOLDS_WAIT_MS) << "the switch waited for an upload's file";
  if (closed.result == 0) account_holds_open(engine, false);
  std::atomic<int> ended{0};
  std::thread release([&] {
    account_holds_end(engine);
    ended = 1;
  });
  EXPECT_TRUE(wait_for([&] { return ended.load() != 0; }, ACCOUNT_HOLDS_WAIT_MS)) << "the release waits on";
  // Readers still waiting on a FIFO are let go, so every job ends.
  wait_for([&] {
    for (const std::string& n : names) let_fifo_reader_go(n);
    let_fifo_reader_go(path("fifo"));
    return ended.load() != 0;
  });
  release.join();
}

// The application's listener, or the read of a stored message, holds a
// transfer's start while a switch's closer cancels the account's work: the
// transfer, held and counted from its claim, is cancelled (never queued,
// its outcome -1) and the closer answers 0 well within its limit.
TEST_F(FileTransferMany, ATransferStillStartingIsCancelledByTheSwitch) {
  PlainServer s;
  HtsReply stalled = hts_answer(200, "{}");
  stalled.stop = HTS_STOP_STALL;
  stalled.stop_in_head = 1;
  stalled.stop_at = 0;
  stalled.repeat = 1;
  http_test_server_add(&s.server, "/api", stalled);
  ASSERT_EQ(0, engine->file_transfer_set_url(s.url("/api").c_str(), "a"));
  write_all(path("up.bin"), pattern(3000, 3));
  const struct {
    const char* name;
    uint64_t id;
    int32_t type;
    bool slow_listener;  // else the read of the stored message is slow
  } cases[] = {
      {"the listener is slow on the first report", 7100, 5, true},
      {"the stored message is read while the account closes", 7101, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> entered{0}, go{0};
    auto hold_here = [&] {
      entered = 1;
      wait_for([&] { return go.load() != 0; }, 60000);
    };
    if (c.slow_listener) {
      ASSERT_EQ(FILE_TRANSFER_UPLOAD, engine->file_transfer_add(c.id, c.type, 0, path("up.bin").c_str(), nullptr));
      engine->status_hook = [&](const FtReport& r) {
        if (r.id == c.id && r.percent == 0) hold_here();
      };
    } else {
      FtStored stored;
      stored.filepath = path("up.bin");
      stored.filesize = 3000;
      engine->stored[c.id] = stored;
      engine->message_hook = [&](uint64_t mid) {
        if (mid == c.id) hold_here();
      };
    }
    LogCapture log;
    std::atomic<int> started{-2};
    std::thread starter([&] { started = engine->file_transfer_start(c.id, c.type, nullptr, nullptr); });
    ASSERT_TRUE(wait_for([&] { return entered.load() != 0; }, 20000));
    Closed closed;
    std::thread closer([&] { closed = close_timed(engine); });
    // The closer has cancelled what it reaches and waits for the start's hold.
    EXPECT_TRUE(wait_for([&] { return log.contains("waiting for the work that holds the account"); }, 20000));
    go = 1;
    closer.join();
    starter.join();
    engine->status_hook = nullptr;
    engine->message_hook = nullptr;
    EXPECT_EQ(0, closed.result);
    EXPECT_LT(closed.ms, (int64_t)ACCOUNT_HOLDS_WAIT_MS) << "the switch waited for a transfer it did not cancel";
    if (closed.result == 0) account_holds_open(engine, false);
    const std::vector<FtReport> told = engine->outcomes(c.id, c.type);
    ASSERT_EQ(1u, told.size());
    EXPECT_EQ(-1, told[0].percent);
    EXPECT_EQ(0u, http_test_server_requests(&s.server).size()) << "a cancelled transfer was sent";
    // A transfer the closer missed is ended here.
    file_transfer_stop_all(engine);
    http_test_server_release(&s.server);
    ASSERT_TRUE(wait_for([&] { return engine->file_transfer_active_count() == 0; }, 20000));
  }
}

// An engine that never started (nor connected): its stop cancels its
// stalled download, and once join returned the transfer has told its
// outcome and let go of the engine; a transfer begun afterwards runs as
// before.
TEST_F(FileTransferMany, AStopEndsTheTransfersOfAnEngineNeverConnectedBeforeJoinReturns) {
  PlainServer s;
  http_test_server_add(&s.server, "/s.jpg", stalled_file(500000));
  http_test_server_add(&s.server, "/f.jpg", hts_answer(200, pattern(3000, 8)));
  ASSERT_EQ(FILE_TRANSFER_DOWNLOAD, add_message(7200, path("in/7200.jpg"), s.url("/s.jpg"), 500000));
  ASSERT_EQ(0, engine->file_transfer_start(7200, 0, nullptr, nullptr));
  ASSERT_TRUE(http_test_server_wait_requests(&s.server, 1, 10000));
  EXPECT_EQ(0, engine->stop());
  EXPECT_EQ(0, engine->join());
  // No wait: join has waited for the transfer.
  const std::vector<FtReport> told = engine->outcomes(7200);
  ASSERT_EQ(1u, told.size()) << "join returned while the stopped engine's transfer ran on";
  EXPECT_EQ(-1, told[0].percent);
  EXPECT_EQ(0, engine->file_transfer_active_count());
  ASSERT_EQ(FILE_TRANSFER_DOWNLOAD, add_message(7201, path("in/7201.jpg"), s.url("/f.jpg"), 3000));
  ASSERT_EQ(0, engine->file_transfer_start(7201, 0, nullptr, nullptr));
  ASSERT_TRUE(engine->wait_outcome(7201));
  EXPECT_EQ(100, engine->outcomes(7201)[0].percent);
}

// An endpoint on 127.0.0.1 that takes connections and reads nothing from
// them until end(): a plain listener whose connections wait in its accept
// queue, or a TLS server (trusted by the HTTP client meanwhile) that makes
// the handshake and then only waits.
struct NoReader {
  bool tls;
  int fd = -1;
  TestCerts certs = {};
  TlsTestServer server;
  std::atomic<int> ended{0};
  explicit NoReader(bool with_tls) : tls(with_tls) {
    if (tls) {
      EXPECT_EQ(0, test_certs_make(&certs, "127.0.0.1"));
      EXPECT_EQ(0, tls_test_server_start(&server, &certs, wait_for_end, this));
      EXPECT_EQ(0, ssl_set_ca_location(certs.ca_path, nullptr));
      return;
    }
    fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(0, socket_bind_ipv4(fd, htonl(INADDR_LOOPBACK), 0, 0));
    EXPECT_EQ(0, listen(fd, 8));
  }
  ~NoReader() {
    end();
    if (!tls) return;
    tls_test_server_stop(&server);
    ssl_set_ca_location(nullptr, nullptr);
    test_certs_remove(&certs);
  }
  NoReader(const NoReader&) = delete;
  NoReader& operator=(const NoReader&) = delete;
  std::string url(const std::string& at) const {
    const uint16_t port = tls ? server.port : socket_local_port(fd, nullptr);
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + at;
  }
  // A socket of this process connected to the endpoint (the client's, the
  // only one) holds bytes not taken yet and has no room for more (not a
  // connect under way).
  bool client_out_of_room() const {
    const uint16_t port = tls ? server.port : socket_local_port(fd, nullptr);
    for (int at = 0; at < 1024; at++) {
      struct sockaddr_in peer = {};
      socklen_t len = sizeof peer;
      if (getpeername(at, reinterpret_cast<struct sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET ||
          ntohs(peer.sin_port) != port)
        continue;
      struct pollfd p = {at, POLLOUT, 0};
      int queued = 0;
      return poll(&p, 1, 0) == 0 && ioctl(at, SIOCOUTQ, &queued) == 0 && queued > 0;
    }
    return false;
  }
  // Closes what it holds: a client still writing to it fails.
  void end() {
    ended = 1;
    if (fd >= 0) close(fd);
    fd = -1;
  }
  static void wait_for_end(Ssl*, int, void* arg) {
    NoReader* self = static_cast<NoReader*>(arg);
    wait_for([self] { return self->ended.load() != 0; }, 120000);
  }
};

// A request thread of the process (named kestro-http) sleeps in the kernel.
bool http_thread_sleeps() {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return false;
  bool sleeps = false;
  while (struct dirent* t = readdir(tasks)) {
    const std::string at = std::string("/proc/self/task/") + t->d_name;
    std::ifstream comm(at + "/comm"), stat(at + "/stat");
    std::string name, line;
    if (!std::getline(comm, name) || name != "kestro-http" || !std::getline(stat, line)) continue;
    const size_t end = line.rfind(')');  // the name in the line may hold spaces
    if (end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S') sleeps = true;
  }
  closedir(tasks);
  return sleeps;
}

// A server that takes the connection and reads nothing of an upload: once
// its window and the client's send buffer are full, each write of the body
// waits for room, for as long as the server keeps the connection open. A
// stop sees it there: join returns within 2 s with the upload ended (-1),
// for a plain connection and through TLS.
TEST_F(FileTransferMany, AStopEndsAnUploadWaitingForRoomToWriteItsBody) {
  const size_t kSize = 32u << 20;  // far over any socket buffer
  write_all(path("big.bin"), pattern(kSize, 9));
  const struct {
    const char* name;
    bool tls;
  } cases[] = {{"plain", false}, {"TLS", true}};
  uint64_t id = 7400;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NoReader server(c.tls);
    ASSERT_EQ(0, engine->file_transfer_set_url(server.url("/api").c_str(), "a"));
    ASSERT_EQ(FILE_TRANSFER_UPLOAD, engine->file_transfer_add(id, 5, 0, path("big.bin").c_str(), nullptr));
    ASSERT_EQ(0, engine->file_transfer_start(id, 5, nullptr, nullptr));
    // The client's socket has no room left and its request thread sleeps:
    // its write waits.
    ASSERT_TRUE(wait_for([&] { return server.client_out_of_room() && http_thread_sleeps(); }, 20000));
    EXPECT_EQ(0, engine->stop());
    std::atomic<int> joined{0};
    std::thread joiner([&] {
      engine->join();
      joined = 1;
    });
    EXPECT_TRUE(wait_for([&] { return joined.load() != 0; }, 2000)) << "join waited for an upload's write";
    server.end();  // lets a write that never saw the stop fail
    joiner.join();
    const std::vector<FtReport> told = engine->outcomes(id, 5);
    ASSERT_EQ(1u, told.size());
    EXPECT_EQ(-1, told[0].percent);
    EXPECT_EQ(0, engine->file_transfer_active_count());
    id++;
  }
}

// Another engine's four stalled downloads keep every worker of the
// process's job queue busy; this engine's download waits in the queue.
// What ends this engine's account (a switch's closer, the release) cancels
// it: it leaves the queue at once, tells -1 without being sent, and lets go
// of its hold, so the closer is not held by the other engine's work (it
// waited 5 s and refused, the release as long as the other downloads ran).
TEST_F(FileTransferMany, AnotherEnginesRunningDownloadsHoldNoSwitchOrRelease) {
  PlainServer s;
  http_test_server_add(&s.server, "/busy.jpg", stalled_file(500000));
  http_test_server_add(&s.server, "/mine.jpg", hts_answer(200, pattern(3000, 6)));
  const int kWorkers = 4;  // the job queue's, for the whole process
  for (int i = 0; i < kWorkers; i++) {
    const uint64_t id = 7300 + i;
    ASSERT_EQ(FILE_TRANSFER_DOWNLOAD, add_message(id, path("busy/" + std::to_string(id)), s.url("/busy.jpg"), 500000));
    ASSERT_EQ(0, engine->file_transfer_start(id, 0, nullptr, nullptr));
  }
  ASSERT_TRUE(http_test_server_wait_requests(&s.server, kWorkers, 10000));
  const struct {
    const char* name;
    std::function<int(CAPI*)> end;  // 0 when it ended what holds the account
  } cases[] = {
      {"switch", [](CAPI* e) { return account_holds_close(e, ACCOUNT_HOLDS_WAIT_MS); }},
      {"release",
       [](CAPI* e) {
         account_holds_end(e);
         return 0;
       }},
  };
  uint64_t mine = 7310;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string other_root = temp_dir();
    FtEngine* other = new FtEngine(other_root);
    kept().push_back(other);
    const std::string target = other_root + "/mine.jpg";
    ASSERT_EQ(FILE_TRANSFER_DOWNLOAD, other->file_transfer_add(mine, 5, 0, target.c_str(), s.url("/mine.jpg").c_str()));
    ASSERT_EQ(0, other->file_transfer_start(mine, 5, nullptr, nullptr));
    std::atomic<int> result{-2};
    std::atomic<int64_t> ms{-1};
    std::thread ender([&] {
      auto begin = std::chrono::steady_clock::now();
      result = c.end(other);
      ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    });
    EXPECT_TRUE(wait_for([&] { return ms.load() >= 0; }, 2000)) << "held by the other engine's downloads";
    if (ms.load() < 0) file_transfer_stop_all(engine);  // lets a waiting end go
    ender.join();
    EXPECT_EQ(0, result.load());
    EXPECT_LT(ms.load(), 2000);
    if (result.load() == 0 && std::string(c.name) == "switch") account_holds_open(other, false);
    const std::vector<FtReport> told = other->outcomes(mine, 5);
    ASSERT_EQ(1u, told.size());
    EXPECT_EQ(-1, told[0].percent);
    EXPECT_EQ(0, other->file_transfer_active_count());
    remove_tree(other_root);
    mine++;
  }
  for (const HtsRequest& r : http_test_server_requests(&s.server))
    EXPECT_EQ("/busy.jpg", r.target) << "a cancelled download was sent";
  EXPECT_EQ(kWorkers, engine->file_transfer_active_count()) << "the other engine's downloads were touched";
  file_transfer_stop_all(engine);
}

// Another process keeps swapping at a stored file's name, by turns, the
// file whose digest is the download's tag and another one (of the same
// size, or of another). A transfer that took the stored file as its
// duplicate copies the very file whose digest it read: the target holds
// the checked bytes, or the downloaded ones when the check met the other
// file; never the other file's. (A copy that opened the name again after
// the check delivered the other file, reported done, in some runs.)
TEST_F(FileTransferMany, AStoredCopyDeliversTheBytesWhoseDigestWasChecked) {
  PlainServer s;
  const std::string checked = pattern(200000, 21), served = pattern(200000, 22);
  const std::string digest = hts_md5_hex(checked);
  write_file("kept/checked.jpg", checked);
  engine->tag_paths[digest] = "Images/stored.jpg";
  const std::string stored = path("Images/stored.jpg");
  write_file("Images/stored.jpg", checked);
  const struct {
    const char* name;
    std::string other;
  } cases[] = {{"same size", pattern(200000, 23)}, {"another size", pattern(100007, 24)}};
  // Runs enough that the copy by name met the other file in most tries.
  const int kRuns = 30;
  uint64_t mid = 7000;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    write_file("kept/other.jpg", k.other);
    int copies = 0, downloads = 0, failures = 0;
    NameSwap racer(stored, {path("kept/checked.jpg"), path("kept/other.jpg")});
    for (int run = 0; run < kRuns; run++, mid++) {
      const std::string url = "/d" + std::to_string(mid);
      http_test_server_add(&s.server, url, hts_answer(200, served, {"ETag: \"" + digest + "\""}));
      const std::string target = path("in/" + std::to_string(mid) + ".jpg");
      ASSERT_EQ(FILE_TRANSFER_DOWNLOAD, add_message(mid, target, s.url(url), 10));
      ASSERT_EQ(0, engine->file_transfer_start(mid, 0, nullptr, nullptr));
      ASSERT_TRUE(engine->wait_outcome(mid));
      std::vector<FtReport> out = engine->outcomes(mid);
      ASSERT_EQ(1u, out.size());
      if (out[0].percent != 100) {
        failures++;
        continue;
      }
      const std::string got = read_all(target);
      copies += got == checked;
      downloads += got == served;
      EXPECT_TRUE(got == checked || got == served)
          << "done with other bytes than the checked ones (" << got.size() << " bytes) in run " << run;
    }
    racer.stop();
    std::cout << k.name << ": " << copies << " copies, " << downloads << " downloads, " << failures << " failures\n";
  }
}

}  // namespace
