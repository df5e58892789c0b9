// The store under SIGKILL: a child process (tools/kestro_store_child.cpp), a
// storage-backed engine logged in to the loopback service, receives what a
// peer engine in this process sends and sends texts of its own; it is killed
// at random points, hundreds of times, and restarted on the same file. After
// each kill, and only once waitpid has returned, the file is opened here and
// must hold every message the service saw acknowledged (the peer's
// messages it reported delivered, the child's records it received), every
// message the child's application was shown (told through a pipe), none of
// them twice, and pass integrity_check.
//
// The seed is printed; KESTRO_KILL_SEED runs one again.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/capi.h"
#include "engine/quiet_listener.h"
#include "kestro/engine_entry.h"
#include "store_fixture.h"
#include "support/loopback_engine.h"
#include "support/test_service.h"
#include "support/wait.h"

namespace store_test {
namespace {

constexpr uint32_t kChild = 2001;
constexpr uint32_t kPeer = 2002;
constexpr int kKills = 200;
constexpr uint32_t kSendsPerRun = 100;        // the child's own messages per run
constexpr uint32_t kOwnFirst = 10000000;      // first id of the child's own messages
constexpr uint32_t kAhead = 300;              // the peer's messages not yet reported delivered, at most
constexpr uint32_t kKillWithinUs = 60000;     // a kill comes this long after the child came online at the latest
constexpr uint32_t kStartWithinUs = 1500000;  // or (one in eight) this long after its start

// The peer's listener: the ids the service reported delivered to the child
// (status 2: the child acknowledged the push that carried them).
class Delivered : public QuietListener {
 public:
  int32_t on_message_status(MessageParams* p, const char*, int32_t) override {
    if (p->status != MSG_STATUS_DELIVERED) return 0;
    {
      std::lock_guard<std::mutex> g(mu);
      ids.insert((uint32_t)p->id);
    }
    changed.notify_all();
    return 0;
  }
  // Waits until fewer than ahead of sent are unreported, or until stop says
  // to end (wake() then ends the wait).
  void wait_for_room(uint32_t sent, size_t ahead, const std::atomic<bool>& go_on) {
    std::unique_lock<std::mutex> g(mu);
    changed.wait(g, [&] { return !go_on || sent - ids.size() < ahead; });
  }
  void wake() {
    { std::lock_guard<std::mutex> g(mu); }
    changed.notify_all();
  }
  std::set<uint32_t> copy() {
    std::lock_guard<std::mutex> g(mu);
    return ids;
  }
  size_t size() {
    std::lock_guard<std::mutex> g(mu);
    return ids.size();
  }
  std::mutex mu;
  std::condition_variable changed;  // an id was added
  std::set<uint32_t> ids;
};

std::string child_path() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "kestro_store_child";
  self[n] = 0;
  std::string dir(self);
  return dir.substr(0, dir.rfind('/')) + "/kestro_store_child";
}

class DurabilityKillTest : public StoreTest {
 protected:
  void TearDown() override {
    sending = false;
    delivered.wake();
    if (sender.joinable()) sender.join();
    if (peer) {
      peer->stop();
      peer->join();
    }
    if (started) test_service_stop(&service);
    StoreTest::TearDown();
  }

  // Starts the child; the read end of its pipe in *fd.
  pid_t spawn(uint32_t run, int* fd) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    const int child_fd = fcntl(p[1], F_DUPFD, 10);  // without close-on-exec
    close(p[1]);
    std::string args[] = {exe,
                          dir_,
                          std::to_string(port),
                          service.ca_path,
                          child_token.text,
                          std::to_string(child_fd),
                          std::to_string(kOwnFirst + run * kSendsPerRun),
                          std::to_string(kSendsPerRun)};
    char* argv[9];
    for (int i = 0; i < 8; i++) argv[i] = const_cast<char*>(args[i].c_str());
    argv[8] = nullptr;
    pid_t pid = fork();
    if (pid == 0) {
      execv(argv[0], argv);
      _exit(127);
    }
    close(child_fd);
    pipe_bytes.clear();
    *fd = p[0];
    return pid;
  }

  enum Until { UNTIL_END, UNTIL_ONLINE, UNTIL_SHOWN };
  // Reads what the child told through the pipe: until it came online (its
  // 0), until it showed a received message, or (UNTIL_END) to the pipe's
  // end once it has ended. False when what was waited for did not come
  // within the time-out.
  bool read_shown(int fd, Until until) {
    for (;;) {
      if (until != UNTIL_END) {
        pollfd p = {fd, POLLIN, 0};
        // A child's start and login under the sanitizers took more than
        // 20 s on a machine running three suites at once; a message may
        // not come at all (the peer holding back).
        if (poll(&p, 1, until == UNTIL_ONLINE ? 120000 : 20000) != 1) return false;
      }
      char chunk[4096];
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) return until == UNTIL_END;
      pipe_bytes.append(chunk, (size_t)n);
      bool online = false, any = false;
      uint32_t id;
      size_t whole = pipe_bytes.size() / sizeof id * sizeof id;
      for (size_t i = 0; i < whole; i += sizeof id) {
        memcpy(&id, pipe_bytes.data() + i, sizeof id);
        if (id) shown.insert(id), any = true;
        else online = true;
      }
      pipe_bytes.erase(0, whole);
      if ((until == UNTIL_ONLINE && online) || (until == UNTIL_SHOWN && any)) return true;
    }
  }

  // The file after a kill. False when a check failed (reported).
  bool check_file(int kill) {
    if (db.empty()) {
      FILE* f = fopen((dir_ + "/db-path").c_str(), "r");
      char text[4096] = {0};
      if (!f) return true;  // the child has not opened it yet
      if (!fgets(text, sizeof text, f)) text[0] = 0;
      fclose(f);
      db = text;
    }
    RawDb raw(db);
    EXPECT_EQ("ok", raw.column("PRAGMA integrity_check")) << "kill " << kill;
    // The peer's ids lie below kOwnFirst (widened by the child with the
    // peer's uid), the child's own from it.
    std::multiset<uint32_t> received;
    std::set<uint32_t> own;
    for (const std::string& row : raw.rows("select mid, status from messages")) {
      uint32_t id = (uint32_t)strtoull(row.c_str(), nullptr, 10);
      if (id >= kOwnFirst) own.insert(id);
      else received.insert(id);
    }
    bool ok = true;
    for (uint32_t id : received)
      if (received.count(id) != 1) ok = false, ADD_FAILURE() << "kill " << kill << ": stored twice: " << id;
    for (uint32_t id : shown)
      if (!received.count(id)) ok = false, ADD_FAILURE() << "kill " << kill << ": shown, not stored: " << id;
    for (uint32_t id : delivered.copy())
      if (!received.count(id)) ok = false, ADD_FAILURE() << "kill " << kill << ": acknowledged, not stored: " << id;
    for (const TsRecord& r : test_service_records(&service))
      if (r.from_uid == kChild && r.msg.id >= kOwnFirst && !own.count((uint32_t)r.msg.id))
        ok = false, ADD_FAILURE() << "kill " << kill << ": sent, not stored: " << r.msg.id;
    stored = received.size();
    stored_ids.clear();
    stored_ids.insert(received.begin(), received.end());
    return ok;
  }

  // The service, the child's and the peer's accounts, and (with_peer) the
  // peer's engine online.
  void start_service_and_peer(bool with_peer) {
    config.send_delay_units = 0;
    config.delivery_status = 1;
    ASSERT_EQ(0, test_service_start(&service, &config));
    started = true;
    port = service.port;
    ASSERT_EQ(0, test_service_add_user(&service, kChild, "child", &child_token));
    ASSERT_EQ(0, test_service_add_user(&service, kPeer, "peer", &peer_token));
    if (!with_peer) return;
    peer = static_cast<CAPI*>(query_kestro_base(nullptr, 32 << 20));
    ASSERT_NE(nullptr, peer);
    ASSERT_EQ(0, loopback_engine_setup(peer, &service, config.app_id.c_str(), &port, &delivered, &peer_token));
    ASSERT_EQ(0, peer->start());
    ASSERT_TRUE(wait_for([&] { return peer->get_connection_status() == CONN_ONLINE; }, 20000));
  }
  // A child that writes its "delivered" reports too and stops inside the
  // listener handed the message or report of stall_id (0: one that does not
  // stop).
  pid_t spawn_stalling(uint32_t run, uint32_t stall_id, int* fd) {
    setenv("KESTRO_CHILD_STALL_ID", std::to_string(stall_id).c_str(), 1);
    const pid_t pid = spawn(run, fd);
    unsetenv("KESTRO_CHILD_STALL_ID");
    return pid;
  }
  // Reads the child's words (ids shown, reports with bit 31) into words
  // until done() holds; false when it did not within ms (or the pipe ended
  // first).
  bool read_words(int fd, std::vector<uint32_t>* words, const std::function<bool()>& done, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p = {fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, (int)left.count()) != 1) return false;
      char chunk[4096];
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) return done();
      pipe_bytes.append(chunk, (size_t)n);
      const size_t whole = pipe_bytes.size() / sizeof(uint32_t) * sizeof(uint32_t);
      for (size_t i = 0; i < whole; i += sizeof(uint32_t)) {
        uint32_t word;
        memcpy(&word, pipe_bytes.data() + i, sizeof word);
        words->push_back(word);
      }
      pipe_bytes.erase(0, whole);
    }
    return true;
  }
  void kill_child(pid_t pid, int fd) {
    ASSERT_EQ(0, ::kill(pid, SIGKILL));
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status)) << "the child ended by itself, status " << status;
    close(fd);
  }
  static size_t count_of(const std::vector<uint32_t>& words, uint32_t word) {
    return (size_t)std::count(words.begin(), words.end(), word);
  }

  // The peer sends numbered texts to the child, keeping at most kAhead of
  // them unreported.
  void send_loop() {
    while (sending) {
      if (sent - delivered.size() >= kAhead) {
        delivered.wait_for_room(sent, kAhead, sending);
        continue;
      }
      for (int i = 0; i < 30; i++) {
        MessageParams p;
        memset(&p, 0, sizeof p);
        p.id = sent + 1;
        p.expiry = 86400;
        char text[32];
        int len = snprintf(text, sizeof text, "p%u", (unsigned)p.id);
        if (peer->message(&p, "child", text, len) != 0) break;
        sent++;
      }
    }
  }

  TestServiceConfig config;
  TestService service;
  bool started = false;
  uint16_t port = 0;
  TestToken child_token{}, peer_token{};
  CAPI* peer = nullptr;
  Delivered delivered;
  std::atomic<bool> sending{false};
  std::atomic<uint32_t> sent{0};
  std::thread sender;
  std::set<uint32_t> shown;
  std::string pipe_bytes;  // read from the pipe, not yet a whole id
  size_t stored = 0;
  std::set<uint32_t> stored_ids;  // the peer's messages the file held at the last check
  std::string db;                 // the child's database file, once it made it
  std::string exe = child_path();
};

// Each kill and restart costs one to three seconds (the child's start is
// mostly its TLS set-up under the sanitizers), twenty on two cores shared with
// busy loops: the test has a time limit of its own (CMakeLists.txt).
TEST_F(DurabilityKillTest, EveryAcknowledgedAndShownMessageSurvivesSigkill) {
  ASSERT_EQ(0, access(exe.c_str(), X_OK)) << exe;
  unsigned seed = (unsigned)std::random_device{}();
  if (const char* s = getenv("KESTRO_KILL_SEED")) seed = (unsigned)strtoul(s, nullptr, 10);
  printf("kill test seed %u (KESTRO_KILL_SEED=%u runs it again)\n", seed, seed);
  std::mt19937 rng(seed);

  ASSERT_NO_FATAL_FAILURE(start_service_and_peer(true));
  sending = true;
  sender = std::thread([this] { send_loop(); });

  int receiving_planned = 0, receiving_kills = 0;
  for (int kill = 0; kill < kKills; kill++) {
    int fd = -1;
    pid_t pid = spawn((uint32_t)kill, &fd);
    ASSERT_GT(pid, 0);
    // One kill in eight falls into the child's start; three come just
    // after it came online, while its own sends go out; four once it shows
    // received messages, while batches are stored and acknowledged.
    const unsigned point = rng() % 8;
    if (point == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % kStartWithinUs));
    } else {
      EXPECT_TRUE(read_shown(fd, UNTIL_ONLINE)) << "kill " << kill << ": the child did not come online";
      if (point >= 4) {
        // The peer holds back while too many of its messages are unreported
        // (on a busy machine its own connection may be recovering): the kill
        // then falls while nothing arrives, which the checks cover as well.
        receiving_planned++;
        if (read_shown(fd, UNTIL_SHOWN)) {
          receiving_kills++;
        } else {
          printf("kill %d: nothing reached the child within 20 s\n", kill);
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % kKillWithinUs));  // the random kill point
    }
    ASSERT_EQ(0, ::kill(pid, SIGKILL));
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status)) << "kill " << kill << ": the child ended by itself, status " << status;
    read_shown(fd, UNTIL_END);
    close(fd);
    ASSERT_TRUE(check_file(kill));
    if (kill == 0) continue;
    // SQLite gives the log files the database's mode.
    for (const char* suffix : {"-wal", "-shm"}) {
      struct stat st;
      if (!db.empty() && stat((db + suffix).c_str(), &st) == 0) {
        EXPECT_EQ(0u, st.st_mode & 077) << suffix;
      }
    }
  }
  printf("kills %d (%d of %d while messages arrived), peer messages sent %u, acknowledged %zu, shown %zu, stored %zu\n",
         kKills, receiving_kills, receiving_planned, sent.load(), delivered.size(), shown.size(), stored);
  EXPECT_GT(delivered.size(), 0u);
  EXPECT_GT(shown.size(), 0u);
  // Most kills meant to fall while messages arrive did.
  EXPECT_GE(receiving_kills * 2, receiving_planned) << receiving_kills << " of " << receiving_planned;

  // The last run is left alone until the child has acknowledged everything.
  sending = false;
  delivered.wake();
  sender.join();
  int fd = -1;
  pid_t pid = spawn(kKills, &fd);
  ASSERT_GT(pid, 0);
  // The child's start and login alone took more than 20 s on a loaded
  // machine; then it takes and acknowledges what waited for it.
  EXPECT_TRUE(wait_for([&] { return delivered.size() == sent.load(); }, 120000))
      << delivered.size() << " of " << sent.load();
  ASSERT_EQ(0, ::kill(pid, SIGKILL));
  ASSERT_EQ(pid, waitpid(pid, nullptr, 0));
  read_shown(fd, UNTIL_END);
  close(fd);
  ASSERT_TRUE(check_file(kKills));
  EXPECT_EQ(sent.load(), stored);  // every message the peer sent, once
  // And each was shown: a kill, during a batch or a start's take-over,
  // loses none for good.
  std::vector<uint32_t> never_shown;
  for (uint32_t id : stored_ids)
    if (!shown.count(id)) never_shown.push_back(id);
  EXPECT_EQ(0u, never_shown.size()) << "stored, never shown: " << never_shown.size() << ", the first "
                                    << (never_shown.empty() ? 0 : never_shown[0]);
  // What the service took of the child's own messages: a restart sends again
  // what was in flight when it was killed, nothing more.
  std::set<uint32_t> own;
  size_t records = 0;
  for (const TsRecord& r : test_service_records(&service))
    if (r.from_uid == kChild && r.msg.id >= kOwnFirst) records++, own.insert((uint32_t)r.msg.id);
  printf("child's own messages %zu, records the service took of them %zu (%.3f per message)\n", own.size(), records,
         own.empty() ? 0.0 : (double)records / (double)own.size());
}

// The child is killed inside the listener of the last message of a pushed
// batch [channel 5, system message, channel 0], before the batch's
// acknowledgement leaves: the channel-5 message was stored and shown before
// (the system message ends what is held), the channel-0 one was being
// shown. The batch comes again to the next process: the store says the
// channel-5 message was told (not shown again) and the channel-0 one was
// not (shown again: at least once across a crash).
TEST_F(DurabilityKillTest, MessageShownBeforeAKillIsNotShownAgain) {
  ASSERT_EQ(0, access(exe.c_str(), X_OK)) << exe;
  start_service_and_peer(false);
  if (HasFatalFailure()) return;
  constexpr uint32_t kOn5 = 11, kSystem = 12, kOn0 = 13, kMarker = 14;
  int fd = -1;
  pid_t pid = spawn_stalling(0, kOn0, &fd);
  ASSERT_GT(pid, 0);
  std::vector<uint32_t> first;
  ASSERT_TRUE(read_words(
      fd, &first, [&] { return count_of(first, 0) > 0; }, 120000))
      << "not online";
  std::vector<TsMessage> batch(3);
  for (TsMessage& m : batch) {
    m.uid = kPeer;
    m.address = "peer";
    m.expiry = 86400;
  }
  batch[0].id = kOn5;
  batch[0].channel = 5;
  batch[0].data = {'f', 'i', 'v', 'e'};
  batch[1].id = kSystem;
  batch[1].flags = MSG_FLAG_SYSTEM;
  batch[1].type = 99;
  batch[1].data = {'s'};
  batch[2].id = kOn0;
  batch[2].data = {'z', 'e', 'r', 'o'};
  ASSERT_EQ(0, test_service_push(&service, kChild, batch, TS_SENDER_UID_ADDRESS));
  ASSERT_TRUE(read_words(
      fd, &first, [&] { return count_of(first, kOn0) > 0; }, 20000))
      << "not shown";
  EXPECT_EQ(1u, count_of(first, kOn5));
  kill_child(pid, fd);

  pid = spawn_stalling(1, 0, &fd);
  ASSERT_GT(pid, 0);
  std::vector<TsMessage> marker(1);
  marker[0].uid = kPeer;
  marker[0].address = "peer";
  marker[0].id = kMarker;
  marker[0].expiry = 86400;
  marker[0].data = {'m'};
  ASSERT_EQ(0, test_service_push(&service, kChild, marker, TS_SENDER_UID_ADDRESS));
  std::vector<uint32_t> second;
  EXPECT_TRUE(read_words(
      fd, &second, [&] { return count_of(second, kMarker) > 0; }, 120000))
      << "the batch and the marker behind it did not come";
  kill_child(pid, fd);
  EXPECT_EQ(0u, count_of(second, kOn5)) << "shown again after the restart";
  EXPECT_EQ(1u, count_of(second, kOn0)) << "cut short by the kill: shown again, once";
  EXPECT_EQ(1u, count_of(second, kMarker));
}

// The child is killed inside the listener of the "delivered" report of its
// own message: the row took the status, the telling was cut short. The
// report comes again to the next process, which tells it (at least once
// across a crash).
TEST_F(DurabilityKillTest, StatusCutShortByAKillIsToldAfterTheRestart) {
  ASSERT_EQ(0, access(exe.c_str(), X_OK)) << exe;
  start_service_and_peer(true);
  if (HasFatalFailure()) return;
  const uint32_t own = kOwnFirst;  // the first message of run 0
  const uint32_t report = own | 0x80000000u;
  int fd = -1;
  pid_t pid = spawn_stalling(0, own, &fd);
  ASSERT_GT(pid, 0);
  std::vector<uint32_t> first;
  ASSERT_TRUE(read_words(
      fd, &first, [&] { return count_of(first, report) > 0; }, 120000))
      << "the report did not reach the child";
  kill_child(pid, fd);

  pid = spawn_stalling(1, 0, &fd);
  ASSERT_GT(pid, 0);
  std::vector<uint32_t> second;
  EXPECT_TRUE(read_words(
      fd, &second, [&] { return count_of(second, report) > 0; }, 120000))
      << "the report cut short by the kill was never told again";
  kill_child(pid, fd);
  ASSERT_TRUE(check_file(0));
  RawDb raw(db);
  EXPECT_EQ("2", raw.column("select status from messages where mid='" + std::to_string(own) + "'"));
}

// A backlog of 200 messages waits while the child is offline and comes in
// one batch once it starts; the child is killed inside the k-th message's
// callback and started again. Across both runs every message is shown, and
// at most the one whose callback the kill cut short twice. Senders with a
// uid of 2^31 or more give ids of 2^63 or more, which behave alike.
TEST_F(DurabilityKillTest, KillInsideABacklogShowsAtMostOneMessageAgain) {
  ASSERT_EQ(0, access(exe.c_str(), X_OK)) << exe;
  start_service_and_peer(false);
  if (HasFatalFailure()) return;
  constexpr uint32_t kBacklog = 200, kMarker = 999;
  struct Case {
    uint32_t sender_uid;
    uint32_t kill_after;
  };
  const Case cases[] = {{kPeer, 1}, {kPeer, 20}, {kPeer, 64}, {0x80000002u, 20}};
  uint32_t run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("sender " + std::to_string(c.sender_uid) + ", kill after " + std::to_string(c.kill_after));
    TestToken sender_token{};
    if (c.sender_uid != kPeer) {
      ASSERT_EQ(0, test_service_add_user(&service, c.sender_uid, "high", &sender_token));
    }
    const uint32_t first = 1000 * (run + 1);
    std::vector<TsMessage> backlog(kBacklog);
    for (uint32_t i = 0; i < kBacklog; i++) {
      backlog[i].uid = c.sender_uid;
      backlog[i].address = c.sender_uid == kPeer ? "peer" : "high";
      backlog[i].id = first + i;
      backlog[i].expiry = 86400;
      backlog[i].data = {'b', (uint8_t)('0' + i % 10)};
    }
    ASSERT_EQ(0, test_service_push(&service, kChild, backlog, TS_SENDER_UID_ADDRESS));  // waits: offline
    const uint32_t stall = first + c.kill_after - 1;
    int fd = -1;
    pid_t pid = spawn_stalling(run++, stall, &fd);
    ASSERT_GT(pid, 0);
    std::vector<uint32_t> words;
    ASSERT_TRUE(read_words(
        fd, &words, [&] { return count_of(words, stall) > 0; }, 120000))
        << "the backlog did not come";
    kill_child(pid, fd);
    pid = spawn_stalling(run++, 0, &fd);
    ASSERT_GT(pid, 0);
    std::vector<TsMessage> marker(1);
    marker[0].uid = c.sender_uid;
    marker[0].address = backlog[0].address;
    marker[0].id = first + kMarker;
    marker[0].expiry = 86400;
    marker[0].data = {'m'};
    ASSERT_EQ(0, test_service_push(&service, kChild, marker, TS_SENDER_UID_ADDRESS));
    EXPECT_TRUE(read_words(
        fd, &words, [&] { return count_of(words, first + kMarker) > 0; }, 120000))
        << "the marker behind the backlog did not come";
    kill_child(pid, fd);
    uint32_t twice = 0, lost = 0;
    for (uint32_t i = 0; i < kBacklog; i++) {
      const size_t n = count_of(words, first + i);
      if (n == 0) lost++;
      if (n > 1) twice += (uint32_t)n - 1;
    }
    EXPECT_EQ(0u, lost) << "messages never shown";
    EXPECT_LE(twice, 1u) << "messages shown twice";
  }
}

// The child is killed inside the "sent" report of its own message while
// the recipient is offline: nothing brings that report again (it comes of
// the service's acknowledgement of the child's own batch), yet the next
// start tells it.
TEST_F(DurabilityKillTest, SentCutShortByAKillIsToldAtTheNextStart) {
  ASSERT_EQ(0, access(exe.c_str(), X_OK)) << exe;
  start_service_and_peer(false);
  if (HasFatalFailure()) return;
  const uint32_t own = kOwnFirst;
  const uint32_t sent_word = own | 0x80000000u | 0x40000000u;
  setenv("KESTRO_CHILD_STALL_SENT", "1", 1);
  int fd = -1;
  pid_t pid = spawn_stalling(0, own, &fd);
  unsetenv("KESTRO_CHILD_STALL_SENT");
  ASSERT_GT(pid, 0);
  std::vector<uint32_t> first;
  ASSERT_TRUE(read_words(
      fd, &first, [&] { return count_of(first, sent_word) > 0; }, 120000))
      << "the child's message was not reported sent";
  kill_child(pid, fd);

  pid = spawn_stalling(1, 0, &fd);
  ASSERT_GT(pid, 0);
  std::vector<uint32_t> second;
  const uint32_t later_sent = (kOwnFirst + kSendsPerRun) | 0x80000000u | 0x40000000u;
  EXPECT_TRUE(read_words(
      fd, &second, [&] { return count_of(second, later_sent) > 0; }, 120000))
      << "the second run's own message was not reported sent";
  kill_child(pid, fd);
  EXPECT_EQ(1u, count_of(second, sent_word)) << "the \"sent\" cut short by the kill";
}

// The child is killed inside the callback of message X; the service sends
// the unacknowledged batch again with another body for X (as a sender
// that reused the id would). The store keeps the first body; after the
// restart the application is shown that body, once more at most, and never
// the new one.
TEST_F(DurabilityKillTest, BatchSentAgainWithANewBodyShowsWhatTheStoreKeeps) {
  ASSERT_EQ(0, access(exe.c_str(), X_OK)) << exe;
  start_service_and_peer(false);
  if (HasFatalFailure()) return;
  constexpr uint32_t kX = 21, kMarker = 22;
  auto record = [](uint32_t id, const std::string& body) {
    TsMessage m;
    m.uid = kPeer;
    m.address = "peer";
    m.id = id;
    m.expiry = 86400;
    m.data.assign(body.begin(), body.end());
    return m;
  };
  ASSERT_EQ(0, test_service_push(&service, kChild, {record(kX, "first")}, TS_SENDER_UID_ADDRESS));
  const std::string bodies = dir_ + "/bodies";
  setenv("KESTRO_CHILD_BODIES", bodies.c_str(), 1);
  int fd = -1;
  pid_t pid = spawn_stalling(0, kX, &fd);
  ASSERT_GT(pid, 0);
  std::vector<uint32_t> words;
  ASSERT_TRUE(read_words(
      fd, &words, [&] { return count_of(words, kX) > 0; }, 120000))
      << "X did not come";
  kill_child(pid, fd);
  ASSERT_EQ(1, test_service_rewrite_unacked(&service, kChild, kX, {'s', 'e', 'c', 'o', 'n', 'd'}));
  pid = spawn_stalling(1, 0, &fd);
  unsetenv("KESTRO_CHILD_BODIES");
  ASSERT_GT(pid, 0);
  ASSERT_EQ(0, test_service_push(&service, kChild, {record(kMarker, "m")}, TS_SENDER_UID_ADDRESS));
  EXPECT_TRUE(read_words(
      fd, &words, [&] { return count_of(words, kMarker) > 0; }, 120000))
      << "the marker behind the batch did not come";
  kill_child(pid, fd);
  std::vector<std::string> shown_x;
  FILE* f = fopen(bodies.c_str(), "r");
  ASSERT_NE(nullptr, f);
  char line[256];
  const std::string prefix = std::to_string(kX) + " ";
  while (fgets(line, sizeof line, f)) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.compare(0, prefix.size(), prefix) == 0) shown_x.push_back(text.substr(prefix.size()));
  }
  fclose(f);
  ASSERT_FALSE(shown_x.empty());
  EXPECT_LE(shown_x.size(), 2u) << "shown more than once again";
  for (const std::string& body : shown_x) EXPECT_EQ("first", body);
  check_file(0);
  RawDb raw(db);
  const std::string mid = std::to_string(((uint64_t)kPeer << 32) | kX);
  EXPECT_EQ("first", raw.column("select cast(message as text) from messages where mid='" + mid + "'"));
  EXPECT_EQ(1, raw.number("select count(*) from messages where cast(message as text) in ('first', 'second')"));
}

}  // namespace
}  // namespace store_test
