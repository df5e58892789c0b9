// The worker thread against the loopback service: start, statuses, keepalive
// pings, the service's frames (signed in elsewhere, hold, close), the
// response time-out, pacing of attempts, and stop with join in every state.
// The engine clock is manual: it stands still unless the test moves it, so
// each timing rule is checked to the engine's microsecond (nothing happens
// before the figure, it happens once the clock reaches it); one test per
// rule checks the figure on the system clock, with margins that only catch
// a wait that is missing or never ends.
#include "engine/worker.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include "support/frame_hook.h"
#include "support/http_test_server.h"
#include "support/ports.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/capi.h"
#include "engine/config.h"
#include "engine/frames.h"
#include "engine/login.h"
#include "engine/servers.h"
#include "engine/session_state.h"
#include "kestro/engine_entry.h"
#include "quiet_listener.h"
#include "runtime/clock.h"
#include "runtime/socket.h"
#include "services/file_transfer.h"
#include "support/log_capture.h"
#include "support/loopback_engine.h"
#include "support/no_descriptors.h"
#include "support/record_relay.h"
#include "support/temp_folder.h"
#include "support/test_service.h"
#include "support/wait.h"

namespace {

typedef std::chrono::steady_clock Clock;

CAPI* g_engines[64];
size_t g_engine_count = 0;

CAPI* new_engine() {
  CAPI* e = static_cast<CAPI*>(query_kestro_base(nullptr, 0));
  if (e && g_engine_count < sizeof g_engines / sizeof g_engines[0]) g_engines[g_engine_count++] = e;
  return e;
}

int64_t ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// Bound of a stop or join that must not wait for the engine's waits (which
// last from seconds to hours, or for ever on a clock that stands still).
constexpr int64_t kPromptMs = 20000;

// Connection statuses with the moment each arrived.
class Recorder : public QuietListener {
 public:
  struct Event {
    int status;
    int argument;
    Clock::time_point at;
  };
  int32_t on_connection_status(int32_t status, int32_t argument, uint8_t, void*) override {
    std::lock_guard<std::mutex> g(mu);
    events.push_back({status, argument, Clock::now()});
    return 0;
  }
  int32_t on_message(MessageParams*, const char*, const void*, int32_t) override {
    messages++;
    return 0;
  }

  std::vector<Event> all() {
    std::lock_guard<std::mutex> g(mu);
    return events;
  }
  std::vector<int> codes() {
    std::vector<int> out;
    for (const Event& ev : all()) out.push_back(ev.status);
    return out;
  }
  int count(int status) {
    int n = 0;
    for (const Event& ev : all()) n += ev.status == status;
    return n;
  }
  bool saw(int status, int ms) {
    return wait_for([&] { return count(status) > 0; }, ms);
  }
  // Moments of every report of this status.
  std::vector<Clock::time_point> times(int status) {
    std::vector<Clock::time_point> out;
    for (const Event& ev : all())
      if (ev.status == status) out.push_back(ev.at);
    return out;
  }

  std::mutex mu;
  std::vector<Event> events;
  std::atomic<int> messages{0};  // messages handed to the application
};

// Frames the service received, with the moment each arrived.
struct FrameLog {
  struct Entry {
    TsFrame frame;
    Clock::time_point at;
  };
  std::mutex mu;
  std::vector<Entry> entries;

  void add(const TsFrame& f) {
    std::lock_guard<std::mutex> g(mu);
    entries.push_back({f, Clock::now()});
  }
  std::vector<Entry> of_kind(uint8_t kind) {
    std::lock_guard<std::mutex> g(mu);
    std::vector<Entry> out;
    for (const Entry& en : entries)
      if (en.frame.kind == kind) out.push_back(en);
    return out;
  }
};

// The loopback service with one user, and an engine set up to reach it. The
// engine clock stands still unless the test moves it.
struct Fixture {
  ManualClockScope clock;
  TestServiceConfig config;
  TestService service;
  TestToken token{};
  Recorder recorder;
  FrameLog frames;
  CAPI* e = nullptr;
  uint16_t port = 0;
  bool started = false;

  bool start_service() {
    if (test_service_start(&service, &config) != 0) return false;
    started = true;
    if (test_service_add_user(&service, 1001, "alice", &token) != 0) return false;
    test_service_set_hook(&service, [this](TsConn*, const TsFrame& f) {
      frames.add(f);
      return 0;
    });
    port = service.port;
    return true;
  }

  bool make_engine() {
    e = new_engine();
    return e && loopback_engine_setup(e, &service, config.app_id.c_str(), &port, &recorder, &token) == 0;
  }

  bool online() {
    if (!start_service() || !make_engine()) return false;
    if (e->start() != 0) return false;
    return recorder.saw(CONN_ONLINE, 10000);
  }

  // Stops the engine; the milliseconds join took.
  int64_t stop_and_join() {
    e->stop();
    auto t0 = Clock::now();
    e->join();
    return ms_between(t0, Clock::now());
  }

  ~Fixture() {
    if (e) {
      e->stop();
      e->join();
    }
    if (started) test_service_stop(&service);
  }
};

// One short message from bob, as the service pushes it.
TsMessage hi_from_bob() {
  TsMessage m;
  m.uid = 1002;
  m.address = "bob";
  m.id = 7;
  m.data = {'h', 'i'};
  return m;
}

// A loopback port nothing listens on: connects to it are refused.
uint16_t refused_port() { return refused_loopback_port(); }

std::string thread_name(uint32_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(f, name);
  return name;
}

int threads_named(const std::string& wanted) {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  while (struct dirent* de = readdir(d)) {
    if (de->d_name[0] == '.') continue;
    if (thread_name((uint32_t)atoi(de->d_name)) == wanted) n++;
  }
  closedir(d);
  return n;
}

// ---------------------------------------------------------------------------
// Wake pair and waits
// ---------------------------------------------------------------------------

TEST(WorkerWait, NoWaitReturnsAtOnceNegativeIsABugOfTenMs) {
  LogCapture log;
  CAPI* e = new_engine();
  // WAIT_NONE has the sign bit set: taken for a negative time it would log a
  // bug and wait 10 ms, taken for a time it would wait for weeks.
  auto t0 = Clock::now();
  EXPECT_EQ(0, wait_event(e, 0, WAIT_NONE));
  EXPECT_LT(ms_between(t0, Clock::now()), 20000);
  EXPECT_FALSE(log.contains("*** BUG ***"));
  EXPECT_EQ(-1, wait_event(e, -1, 1000));

  t0 = Clock::now();
  EXPECT_EQ(0, wait_event(e, 0, 0x8000000000000005ull));
  int64_t took = ms_between(t0, Clock::now());
  EXPECT_GE(took, 9);
  EXPECT_LT(took, 20000);  // a negative time taken as unsigned would wait for weeks
  EXPECT_TRUE(log.contains("*** BUG *** Timeout is negative"));
}

TEST(WorkerWait, WakeEndsTheWaitAndIsDrained) {
  CAPI* e = new_engine();
  // Each round's wakes come after the previous wait drained the pair: a
  // wake that took the drained pair for still holding a byte would leave
  // the wait to its 60 s time-out.
  for (int round = 0; round < 3; round++) {
    ASSERT_EQ(0, ipc_wake(e));
    ASSERT_EQ(0, ipc_wake(e));
    auto t0 = Clock::now();
    EXPECT_EQ(0, wait_event(e, 0, 60000000)) << round;
    EXPECT_LT(ms_between(t0, Clock::now()), 20000) << round;
    EXPECT_EQ(0, wake_channel_pending(e->wake_fds[0])) << round;
  }
}

// Between the online loop's look at its work and its next wait, wakes cost
// no system call; the wait then ends at once, so none is lost.
TEST(WorkerWait, WakesWhileTheLoopIsAwakeWriteNothingAndEndItsNextWaitAtOnce) {
  CAPI* e = new_engine();
  ipc_awake(e);
  for (int i = 0; i < 3; i++) ASSERT_EQ(0, ipc_wake(e));
  EXPECT_EQ(0, wake_channel_pending(e->wake_fds[0]));
  auto t0 = Clock::now();
  EXPECT_EQ(0, wait_event(e, 0, 60000000));
  EXPECT_LT(ms_between(t0, Clock::now()), 20000);  // a lost wake would sleep 60 s
  // Asleep from here (the wait returned without looking): a wake writes.
  ASSERT_EQ(0, ipc_wake(e));
  EXPECT_EQ(1, wake_channel_pending(e->wake_fds[0]));
  // A byte that came before the look is read by it.
  ipc_awake(e);
  EXPECT_EQ(0, wake_channel_pending(e->wake_fds[0]));
}

TEST(WorkerWait, WakesBeforeADrainWriteOneByteAndAreAllCounted) {
  CAPI* e = new_engine();
  uint32_t counted = e->worker.wakes.load();
  for (int i = 0; i < 100; i++) ASSERT_EQ(0, ipc_wake(e));
  EXPECT_EQ(1, wake_channel_pending(e->wake_fds[0]));
  EXPECT_EQ(counted + 100, e->worker.wakes.load());

  EXPECT_EQ(1, ipc_drain(e));
  EXPECT_EQ(counted + 100, e->worker.wakes_drained.load());
  for (int i = 0; i < 10; i++) ASSERT_EQ(0, ipc_wake(e));
  EXPECT_EQ(1, wake_channel_pending(e->wake_fds[0]));

  // A new pair holds nothing, whatever the old one held.
  ASSERT_EQ(0, ipc_init(e));
  EXPECT_EQ(0, wake_channel_pending(e->wake_fds[0]));
  ASSERT_EQ(0, ipc_wake(e));
  EXPECT_EQ(1, wake_channel_pending(e->wake_fds[0]));
  EXPECT_EQ(counted + 111, e->worker.wakes.load());
}

// A wake pair that cannot be made is logged with the error.
TEST(WorkerWait, PairThatCannotBeMadeIsLoggedWithTheError) {
  CAPI* e = new_engine();
  ASSERT_NE(nullptr, e);
  for (int& fd : e->wake_fds) {
    if (fd >= 0) socket_close(fd);
    fd = -1;
  }
  LogCapture log;
  int r;
  {
    NoFreeDescriptors none;
    ASSERT_TRUE(none.set);
    r = ipc_init(e);
  }
  EXPECT_EQ(-1, r);
  EXPECT_TRUE(log.contains("aux sockpair failed: Too many open files (errno 24)\n"));
  EXPECT_EQ(0, ipc_init(e));
}

TEST(WorkerWait, WakeAfterThePairWasLostMakesANewOne) {
  CAPI* e = new_engine();
  // The pair breaks with a wake's byte in it; the drain that finds it gone
  // must not leave later wakes believing a byte is on its way.
  ASSERT_EQ(0, ipc_wake(e));
  socket_close(e->wake_fds[0]);
  socket_close(e->wake_fds[1]);
  e->wake_fds[0] = e->wake_fds[1] = -1;
  EXPECT_EQ(-1, ipc_drain(e));
  EXPECT_EQ(0, ipc_wake(e));
  ASSERT_GE(e->wake_fds[0], 0);
  EXPECT_EQ(1, wake_channel_pending(e->wake_fds[0]));
  EXPECT_EQ(1, ipc_drain(e));
  EXPECT_EQ(0, wake_channel_pending(e->wake_fds[0]));
}

TEST(WorkerWait, WakeWorkerOnlyForALiveWorkerThatIsNotStopping) {
  CAPI* e = new_engine();
  EXPECT_EQ(-1, wake_worker(e));
  e->worker.alive = 1;
  EXPECT_EQ(0, wake_worker(e));
  e->stop_reason = STOP_API;
  EXPECT_EQ(-1, wake_worker(e));
  e->stop_reason = 0;
  e->service_refused = 1;
  EXPECT_EQ(-1, wake_worker(e));
  e->service_refused = 0;
  e->worker.alive = 0;
  EXPECT_EQ(1, wake_channel_pending(e->wake_fds[0]));
}

TEST(WorkerReplies, PendingBitsAndQuickReconnectCounts) {
  CAPI* e = new_engine();
  mark_pending(e, FRAME_KIND_KEEPALIVE);
  EXPECT_EQ(PENDING_KEEPALIVE, e->worker.pending.load());
  EXPECT_EQ(1u, e->worker.quick_reconnect.load());
  mark_pending(e, FRAME_KIND_BATCH);  // a count already runs
  EXPECT_EQ(PENDING_KEEPALIVE | PENDING_BATCH, e->worker.pending.load());
  EXPECT_EQ(1u, e->worker.quick_reconnect.load());
  mark_pending(e, 9);
  EXPECT_EQ(PENDING_KEEPALIVE | PENDING_BATCH, e->worker.pending.load());
  on_reply_kind(e, FRAME_KIND_KEEPALIVE);
  EXPECT_EQ(PENDING_BATCH, e->worker.pending.load());
  e->worker.quick_reconnect = 0;
  mark_pending(e, FRAME_KIND_REPORT);
  EXPECT_EQ(1u, e->worker.quick_reconnect.load());
  on_reply_kind(e, FRAME_KIND_REPORT);
  EXPECT_EQ(PENDING_BATCH, e->worker.pending.load());
}

TEST(WorkerReplies, ResponseTimeoutAddsTheServersExtraUpToAMinute) {
  CAPI* e = new_engine();
  e->response_timeout_base_us = 20000000;
  EXPECT_EQ(20000000u, response_timeout(e));
  e->server_extra_s = 15;
  EXPECT_EQ(35000000u, response_timeout(e));
  e->server_extra_s = 100;
  EXPECT_EQ(60000000u, response_timeout(e));
}

TEST(WorkerReplies, KeepaliveIntervalZeroOrOneSchedulesNothing) {
  CAPI* e = new_engine();
  for (uint16_t a : {0, 1}) {
    e->config.session.keepalive_s = a;
    e->next_keepalive_us = 0;
    schedule_keepalive(e, 0);
    EXPECT_EQ(0u, e->next_keepalive_us);
  }
  e->config.session.keepalive_s = 10;
  uint64_t before = now_us();
  schedule_keepalive(e, 0);
  EXPECT_GE(e->next_keepalive_us, before + 10000000);
  EXPECT_LT(e->next_keepalive_us, now_us() + 15000000);
  schedule_keepalive(e, 1);
  EXPECT_GE(e->next_keepalive_us, before + 20000000);
  EXPECT_LT(e->next_keepalive_us, now_us() + 30000000);
}

// ---------------------------------------------------------------------------
// Against the loopback service
// ---------------------------------------------------------------------------

TEST(Worker, StartMakesTheNamedWorkerWhichComesOnline) {
  Fixture f;
  ASSERT_TRUE(f.online());
  std::vector<int> codes = f.recorder.codes();
  ASSERT_GE(codes.size(), 2u);
  EXPECT_EQ(CONN_CONNECTING, codes[0]);
  EXPECT_EQ(CONN_ONLINE, codes[1]);
  EXPECT_EQ(1, f.e->get_connection_status());
  uint32_t tid = f.e->worker.thread_id;
  ASSERT_NE(0u, tid);
  EXPECT_EQ("kestro-api", thread_name(tid));

  // A second start while it runs starts nothing.
  EXPECT_EQ(0, f.e->start());
  EXPECT_EQ(tid, f.e->worker.thread_id.load());
  EXPECT_EQ(1, threads_named("kestro-api"));

  EXPECT_LT(f.stop_and_join(), kPromptMs);
  EXPECT_EQ(CONN_STOPPED, f.recorder.codes().back());
  EXPECT_EQ(0, f.e->running.load());
  EXPECT_EQ(0, f.e->stop_reason.load());
  EXPECT_EQ(0, threads_named("kestro-api"));
}

TEST(Worker, RefusedConnectReportsConnectingThenRetrying) {
  Fixture f;
  ASSERT_TRUE(f.start_service());
  f.port = refused_port();
  ASSERT_TRUE(f.make_engine());
  ASSERT_EQ(0, f.e->start());
  ASSERT_TRUE(f.recorder.saw(CONN_FAILED_RETRYING, 10000));
  std::vector<int> codes = f.recorder.codes();
  EXPECT_EQ(CONN_CONNECTING, codes[0]);
  EXPECT_EQ(CONN_FAILED_RETRYING, codes[1]);
  EXPECT_LT(f.stop_and_join(), kPromptMs);
}

// A started engine that never connected (its service refuses) downloads a
// file whose server stalls the body: the stop cancels it though no server
// socket exists, and by the time join returned the transfer has ended (it
// ran on to its 30 s body time-out). A start afterwards takes transfers.
TEST(Worker, AStopEndsTheTransfersOfAnEngineThatNeverConnectedBeforeJoinReturns) {
  Fixture f;
  ASSERT_TRUE(f.start_service());
  f.port = refused_port();
  ASSERT_TRUE(f.make_engine());
  ASSERT_EQ(0, f.e->start());
  ASSERT_TRUE(f.recorder.saw(CONN_FAILED_RETRYING, 10000));
  HttpTestServer files;
  ASSERT_EQ(0, http_test_server_start(&files, nullptr));
  HtsReply stalled = hts_answer(200, std::string(500000, 's'));
  stalled.stop = HTS_STOP_STALL;
  stalled.stop_at = 100;
  stalled.repeat = 1;
  http_test_server_add(&files, "/stalled.bin", stalled);
  TempFolder dir;
  const std::string target = dir.path + "/stalled.bin";
  const std::string url = http_test_server_url(&files, "/stalled.bin");
  ASSERT_EQ(FILE_TRANSFER_DOWNLOAD, f.e->file_transfer_add(51, 5, 0, target.c_str(), url.c_str()));
  ASSERT_EQ(0, f.e->file_transfer_start(51, 5, nullptr, nullptr));
  ASSERT_TRUE(http_test_server_wait_requests(&files, 1, 10000));
  EXPECT_LT(f.stop_and_join(), 2000);
  EXPECT_EQ(0, f.e->file_transfer_active_count()) << "join returned while the transfer ran on";
  ASSERT_EQ(0, f.e->start());
  ASSERT_TRUE(f.recorder.saw(CONN_FAILED_RETRYING, 10000));
  ASSERT_EQ(FILE_TRANSFER_DOWNLOAD, f.e->file_transfer_add(52, 5, 0, target.c_str(), url.c_str()));
  EXPECT_EQ(0, f.e->file_transfer_start(52, 5, nullptr, nullptr));
  EXPECT_EQ(1, f.e->file_transfer_active_count());
  f.e->stop();
  f.e->join();
  EXPECT_EQ(0, f.e->file_transfer_active_count());
  http_test_server_stop(&files);
}

// The test and engine whose clock advance_quietly last moved, and its
// worker's wait returns at that moment.
struct LastAdvance {
  const void* test = nullptr;
  const CAPI* engine = nullptr;
  uint32_t wait_ends = 0;
};
LastAdvance g_last_advance;

// Returns once the worker has looked at the time advance_quietly last set
// and sleeps again: what was due by then has been done, so a check that
// something did not happen can look.
void worker_settled(CAPI* e) {
  const LastAdvance last = g_last_advance;
  ASSERT_TRUE(wait_for([&] {
    const bool looked = last.test != ::testing::UnitTest::GetInstance()->current_test_info() || last.engine != e ||
                        e->worker.wait_ends.load() != last.wait_ends;
    return looked && thread_is_blocked(e->worker.thread_id.load());
  }));
}

// Moves the clock by us once the worker has settled with count still at
// before (nothing happens ahead of its time).
void advance_quietly(CAPI* e, uint64_t us, const std::function<size_t()>& count, size_t before) {
  worker_settled(e);
  EXPECT_EQ(before, count());
  g_last_advance = {::testing::UnitTest::GetInstance()->current_test_info(), e, e->worker.wait_ends.load()};
  engine_clock_advance(us);
}

TEST(Worker, KeepalivesCarryTheOwedAcknowledgementOnce) {
  Fixture f;
  f.config.keepalive_s = 2;  // every 2 to 3 s
  ASSERT_TRUE(f.online());
  auto keepalives = [&] { return f.frames.of_kind(FRAME_KIND_KEEPALIVE).size(); };
  // Two keepalives of the foreground kind, none before 2 s have passed.
  for (size_t n = 1; n <= 2; n++) {
    advance_quietly(f.e, 1999 * kClockMs, keepalives, n - 1);
    advance_quietly(f.e, 1001 * kClockMs, keepalives, n - 1);
    ASSERT_TRUE(wait_for([&] { return keepalives() == n; })) << n;
  }
  auto ka = f.frames.of_kind(FRAME_KIND_KEEPALIVE);
  EXPECT_EQ(0, ka[0].frame.type);
  EXPECT_EQ(0u, ka[0].frame.arg);

  // A pushed batch is acknowledged by the next keepalive at once, then 0.
  ASSERT_EQ(0, test_service_push(&f.service, 1001, {hi_from_bob()}, TS_SENDER_UID_ADDRESS));
  ASSERT_TRUE(wait_for([&] {
    for (auto& en : f.frames.of_kind(FRAME_KIND_KEEPALIVE))
      if (en.frame.arg == 1) return true;
    return false;
  }));
  size_t before = keepalives();
  f.e->set_foreground(0);
  // Whatever the worker sends meanwhile (the presence change) puts the next
  // keepalive off by the interval again: the clock moves until it comes.
  bool sent = false;
  for (int i = 0; i < 10 && !sent; i++) {
    engine_clock_advance(3 * kClockSecond);
    sent = wait_for([&] { return keepalives() > before; }, 1000);
  }
  ASSERT_TRUE(sent);
  auto last = f.frames.of_kind(FRAME_KIND_KEEPALIVE).back();
  EXPECT_EQ(1, last.frame.type);  // background
  EXPECT_EQ(0u, last.frame.arg);
}

// The keepalive carrying the acknowledgement of a pushed batch is lost with
// the connection before the service read it: the next login names it again
// (tag 5), so the service does not push the batch a second time.
TEST(Worker, AcknowledgementLostWithTheConnectionGoesInTheNextLogin) {
  Fixture f;
  ASSERT_TRUE(f.online());
  std::atomic<int> dropped{0};
  ScopedFrameHook hook(&f.service, [&](TsConn* conn, const TsFrame& fr) {
    f.frames.add(fr);
    if (fr.kind != TS_KIND_KEEPALIVE || fr.arg == 0 || dropped.exchange(1)) return 0;
    ts_conn_close(conn);
    return 1;  // never read
  });
  ASSERT_EQ(0, test_service_push(&f.service, 1001, {hi_from_bob()}, TS_SENDER_UID_ADDRESS));
  // The wait before the next login passes on the clock.
  ASSERT_TRUE(run_clock_until([&] { return f.recorder.count(CONN_ONLINE) >= 2; }));
  std::vector<TsLogin> logins = test_service_logins(&f.service);
  ASSERT_FALSE(logins.empty());
  uint64_t acked = 0;
  EXPECT_EQ(0, ts_items_uint(logins.back().items, 5, &acked));
  EXPECT_EQ(1u, acked);
  // Whatever the service would push again follows its login answer, before
  // the keepalive it asks for now.
  size_t before = f.frames.of_kind(FRAME_KIND_KEEPALIVE).size();
  ASSERT_EQ(0, test_service_send_frame(&f.service, 1001, 0, TS_TYPE_KEEPALIVE_NOW, 0, {}));
  ASSERT_TRUE(wait_for([&] { return f.frames.of_kind(FRAME_KIND_KEEPALIVE).size() > before; }, 10000));
  EXPECT_EQ(1, f.recorder.messages.load());
  EXPECT_EQ(1, dropped.load());
}

TEST(Worker, KeepaliveIntervalOfOneSecondMeansNone) {
  Fixture f;
  f.config.keepalive_s = 1;
  ASSERT_TRUE(f.online());
  auto keepalives = [&] { return f.frames.of_kind(FRAME_KIND_KEEPALIVE).size(); };
  advance_quietly(f.e, 3600 * kClockSecond, keepalives, 0);
  worker_settled(f.e);
  EXPECT_EQ(0u, keepalives());
  // Asked for by the server, one is still sent.
  ASSERT_EQ(0, test_service_send_frame(&f.service, 1001, 0, FRAME_TYPE_KEEPALIVE_NOW, 0, {}));
  EXPECT_TRUE(wait_for([&] { return keepalives() == 1; }));
  advance_quietly(f.e, 3600 * kClockSecond, keepalives, 1);
  worker_settled(f.e);
  EXPECT_EQ(1u, keepalives());
}

TEST(Worker, SignedInElsewhereEndsTheWorker) {
  Fixture f;
  ASSERT_TRUE(f.online());
  ASSERT_EQ(0, test_service_send_frame(&f.service, 1001, 0, FRAME_TYPE_ELSEWHERE, 0, {}));
  ASSERT_TRUE(f.recorder.saw(CONN_STOPPED, 10000));
  std::vector<int> codes = f.recorder.codes();
  auto it = std::find(codes.begin(), codes.end(), CONN_SIGNED_IN_ELSEWHERE);
  ASSERT_NE(codes.end(), it);
  EXPECT_EQ(CONN_STOPPED, codes.back());
  EXPECT_EQ(0, f.recorder.count(CONN_CONNECTING) - 1);  // no second attempt
  EXPECT_TRUE(wait_for([&] { return f.e->running.load() == 0; }));
  auto t0 = Clock::now();
  f.e->join();
  EXPECT_LT(ms_between(t0, Clock::now()), kPromptMs);
}

TEST(Worker, AuthenticationFailureFrameEndsTheWorkerForGood) {
  Fixture f;
  ASSERT_TRUE(f.online());
  ASSERT_EQ(0, test_service_send_frame(&f.service, 1001, 0, 0xC4, 5, {}));
  ASSERT_TRUE(f.recorder.saw(CONN_STOPPED, 10000));
  bool saw4 = false;
  for (auto& ev : f.recorder.all())
    if (ev.status == CONN_AUTH_FAILED) saw4 = ev.argument == 0xC4;
  EXPECT_TRUE(saw4);
  EXPECT_EQ(1, f.e->service_refused.load());
  f.e->join();
  EXPECT_EQ(-1, f.e->start());
}

// A server that leaves a request unanswered: the connection is closed once
// the response time-out has passed on the engine clock, not a microsecond
// before, and the worker comes back.
TEST(Worker, SilentServerClosesAfterTheResponseTimeOut) {
  Fixture f;
  f.config.keepalive_s = 2;
  f.config.answer_keepalive = 0;
  ASSERT_TRUE(f.online());
  uint64_t timeout = response_timeout(f.e);
  engine_clock_advance(3 * kClockSecond);  // the keepalive goes out
  ASSERT_TRUE(wait_for([&] { return f.frames.of_kind(FRAME_KIND_KEEPALIVE).size() >= 1; }));
  auto offline = [&] { return (size_t)f.recorder.count(CONN_OFFLINE); };
  advance_quietly(f.e, timeout - 1, offline, 0);
  advance_quietly(f.e, 1, offline, 0);
  ASSERT_TRUE(f.recorder.saw(CONN_OFFLINE, 10000));
  // And it reconnects.
  EXPECT_TRUE(run_clock_until([&] { return f.recorder.count(CONN_ONLINE) >= 2; }));
}

TEST(Worker, SilentServerClosesAfterTheResponseTimeOutOnTheSystemClock) {
  Fixture f;
  engine_clock_system();
  f.config.keepalive_s = 2;
  f.config.answer_keepalive = 0;
  ASSERT_TRUE(f.online());
  // 5 x the login's round trip, doubled without a challenge step, raised to
  // 10 s: on loopback the figure is 10 s.
  int64_t timeout_ms = (int64_t)(response_timeout(f.e) / 1000);
  ASSERT_TRUE(wait_for([&] { return f.frames.of_kind(FRAME_KIND_KEEPALIVE).size() >= 1; }));
  auto sent = f.frames.of_kind(FRAME_KIND_KEEPALIVE)[0].at;
  ASSERT_TRUE(f.recorder.saw(CONN_OFFLINE, (int)timeout_ms + 30000));
  int64_t took = ms_between(sent, f.recorder.times(CONN_OFFLINE)[0]);
  // The service notes the keepalive when its thread gets to it, which on a
  // busy machine can be well after the engine sent it and started the wait:
  // the lower bound catches a close at the keepalive pace, not a few ms.
  EXPECT_GE(took, timeout_ms / 2);
  EXPECT_LT(took, timeout_ms + 20000);
}

// The service closes the connection and the next three logins.
bool close_with_three_closed_logins(Fixture* f) {
  for (int i = 0; i < 3; i++) {
    TsLoginAction close;
    close.kind = TS_LOGIN_CLOSE;
    test_service_script_login(&f->service, close);
  }
  return test_service_close(&f->service, 1001) == 0;
}

// Attempts begin at least 2 s apart even when the wait asked is shorter
// (server option bit 16 asks for 0.5 s).
TEST(Worker, AttemptsAreAtLeastTwoSecondsApart) {
  Fixture f;
  f.config.server_flags = 1u << 16;
  ASSERT_TRUE(f.online());
  ASSERT_TRUE(close_with_three_closed_logins(&f));
  ASSERT_TRUE(f.recorder.saw(CONN_OFFLINE, 10000));
  auto attempts = [&] { return (size_t)f.recorder.count(CONN_CONNECTING); };
  // Each attempt ends at once (closed by the service) and the clock stands
  // still meanwhile: the next begins exactly 2 s after the one before.
  for (size_t n = 2; n <= 4; n++) {
    advance_quietly(f.e, 1999 * kClockMs, attempts, n - 1);
    advance_quietly(f.e, 1 * kClockMs, attempts, n - 1);
    ASSERT_TRUE(wait_for([&] { return attempts() == n; })) << n;
    ASSERT_TRUE(wait_for([&] { return f.recorder.count(CONN_FAILED_RETRYING) >= (int)n - 1; })) << n;
  }
}

TEST(Worker, AttemptsAreAtLeastTwoSecondsApartOnTheSystemClock) {
  Fixture f;
  engine_clock_system();
  f.config.server_flags = 1u << 16;
  ASSERT_TRUE(f.online());
  ASSERT_TRUE(close_with_three_closed_logins(&f));
  ASSERT_TRUE(wait_for([&] { return f.recorder.count(CONN_CONNECTING) >= 4; }, 60000));
  auto t = f.recorder.times(CONN_CONNECTING);
  // The worker paces from its own reading taken before it reports status 6;
  // a report seen late (a busy machine) makes the next observed gap shorter
  // by that delay. The fault caught is pacing by the service's 0.5 s (or not
  // at all), so the lower bound sits halfway between that and 2 s; the upper
  // bound only catches a pace that is far too long.
  for (size_t i = 1; i < 4; i++) {
    int64_t gap = ms_between(t[i - 1], t[i]);
    EXPECT_GE(gap, 1250) << i;
    EXPECT_LT(gap, 20000) << i;
  }
}

// The clock's position within its second sets what is left of the back-off
// after the first 2 s: under a millisecond of it is waited for (the wait is
// rounded up to whole milliseconds), not spun through.
TEST(Worker, FirstAttemptBacksOffAfterEarlierFailures) {
  for (uint64_t position_us : {0ull, 500000ull, 999000ull, 999001ull, 999500ull, 999999ull}) {
    SCOPED_TRACE(position_us);
    Fixture f;
    const uint64_t now = engine_clock_us();
    engine_clock_advance((position_us + kClockSecond - now % kClockSecond) % kClockSecond);
    ASSERT_TRUE(f.start_service());
    ASSERT_TRUE(f.make_engine());
    ASSERT_EQ(0, session_state_init(f.e));
    // Two failed logins recorded, the last attempt 3 to 4 s ago: 6 s gap,
    // more than 2 s and at most 3 s left.
    f.e->session->failed_logins = 2;
    f.e->worker.last_attempt_s = (uint32_t)engine_clock_mono_s() - 3;
    ASSERT_EQ(0, f.e->start());
    auto attempts = [&] { return (size_t)f.recorder.count(CONN_CONNECTING); };
    ASSERT_TRUE(wait_for([] { return engine_clock_next_wait() != 0; }));
    advance_quietly(f.e, 2 * kClockSecond, attempts, 0);
    advance_quietly(f.e, 1 * kClockSecond, attempts, 0);
    ASSERT_TRUE(f.recorder.saw(CONN_CONNECTING, 10000));
  }
}

TEST(Worker, CloseFrameForgetsTheRedirectAndReconnects) {
  Fixture f;
  ASSERT_TRUE(f.online());
  ASSERT_EQ(0, test_service_send_frame(&f.service, 1001, 0, FRAME_TYPE_CLOSE, 1, {}));
  ASSERT_TRUE(f.recorder.saw(CONN_OFFLINE, 10000));
  // Exactly 2 s after the close, the next attempt.
  auto attempts = [&] { return (size_t)f.recorder.count(CONN_CONNECTING); };
  advance_quietly(f.e, 1999 * kClockMs, attempts, 1);
  advance_quietly(f.e, 1 * kClockMs, attempts, 1);
  ASSERT_TRUE(wait_for([&] { return f.recorder.count(CONN_ONLINE) >= 2; }));
}

TEST(Worker, ServerAsksForAKeepaliveAndHoldsSends) {
  Fixture f;
  ASSERT_TRUE(f.online());
  auto keepalives = [&] { return f.frames.of_kind(FRAME_KIND_KEEPALIVE).size(); };
  ASSERT_EQ(0u, keepalives());
  ASSERT_EQ(0, test_service_send_frame(&f.service, 1001, 0, FRAME_TYPE_KEEPALIVE_NOW, 0, {}));
  ASSERT_TRUE(wait_for([&] { return keepalives() == 1; }));

  // Held for 1.5 s, the next keepalive waits for the hold.
  ASSERT_EQ(0, test_service_send_frame(&f.service, 1001, 0, FRAME_TYPE_HOLD, 1500, {}));
  ASSERT_EQ(0, test_service_send_frame(&f.service, 1001, 0, FRAME_TYPE_KEEPALIVE_NOW, 0, {}));
  ASSERT_TRUE(wait_for([&] { return f.e->worker.hold_until_us.load() != 0; }));
  // (A hold within a millisecond of its end counts as over.)
  advance_quietly(f.e, 1498 * kClockMs, keepalives, 1);
  advance_quietly(f.e, 2 * kClockMs, keepalives, 1);
  ASSERT_TRUE(wait_for([&] { return keepalives() == 2; }));
}

// Two messages, each once the worker is idle: the second one's batch leaves
// when the clock has moved delay_us past the first one's, not a microsecond
// before.
void second_batch_after(Fixture& f, uint64_t delay_us) {
  ASSERT_GT(delay_us, 1u);
  auto batches = [&] { return f.frames.of_kind(FRAME_KIND_BATCH).size(); };
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.id = 1;
  p.expiry = -1;
  ASSERT_EQ(0, f.e->message(&p, "bob", "hi", 2));
  ASSERT_TRUE(wait_for([&] { return batches() == 1 && f.e->worker.pending.load() == 0; }));
  p.id = 2;
  ASSERT_EQ(0, f.e->message(&p, "bob", "hi", 2));
  advance_quietly(f.e, delay_us - 1, batches, 1);
  advance_quietly(f.e, 1, batches, 1);
  ASSERT_TRUE(wait_for([&] { return batches() == 2; }));
}

TEST(Worker, BatchReplyArgumentDelaysTheNextSend) {
  // 1..29999: ms to wait before the next send; 30000 is no such request
  // (the configured pause between batches still applies).
  for (uint32_t ack_arg : {1500u, 30000u}) {
    SCOPED_TRACE(ack_arg);
    Fixture f;
    f.config.ack_arg = ack_arg;
    ASSERT_TRUE(f.online());
    uint64_t delay_us = ack_arg < 30000 ? ack_arg * kClockMs : f.e->config.session.send_delay_us;
    second_batch_after(f, delay_us);
  }
}

// The service's pause between batches is bounded at an hour: a value of
// hundreds of years, or one whose sum with the last send time would wrap and
// switch pacing off, makes the next batch wait exactly the hour.
TEST(Worker, PauseBetweenBatchesIsBoundedAtAnHour) {
  const uint8_t all_ones[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const uint8_t two_to_40[6] = {0, 0, 0, 0, 0, 1};
  const struct {
    const char* what;
    const uint8_t* units;
    size_t len;
  } cases[] = {{"2^40 units", two_to_40, sizeof two_to_40}, {"all ones", all_ones, sizeof all_ones}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    ts_items_add_bytes(&f.config.session_extra, 10, c.units, c.len);
    ASSERT_TRUE(f.online());
    ASSERT_EQ(SESSION_SEND_DELAY_MAX_US, f.e->config.session.send_delay_us);
    second_batch_after(f, SESSION_SEND_DELAY_MAX_US);
  }
}

// A record of the service that arrives in two parts, 3 s apart, holds no
// send: the application's message reaches the service while the record's
// rest is still on its way, whether the first part arrives alone or behind a
// whole record in the same read, or is the second record of a frame longer
// than one record (its first arrives whole); the record is read whole once
// its rest arrives. On the system clock: the send goes at once, not once the
// record is whole.
TEST(Worker, RecordArrivingInTwoPartsHoldsNoSend) {
  struct Case {
    const char* name;
    int behind_whole;
    size_t data_len;  // of the message pushed; over 16384 bytes: two records
  } cases[] = {
      {"alone", 0, 2},
      {"behind a whole record", 1, 2},
      {"second record of a frame", 1, 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int behind_whole = c.behind_whole;
    const bool long_frame = c.data_len > 16384;
    Fixture f;
    engine_clock_system();
    ASSERT_TRUE(f.start_service());
    RecordRelay relay;
    ASSERT_EQ(0, record_relay_start(&relay, f.service.port));
    struct RelayStop {
      RecordRelay* r;
      ~RelayStop() { record_relay_stop(r); }
    } relay_stop{&relay};
    f.port = relay.port;
    ASSERT_TRUE(f.make_engine());
    ASSERT_EQ(0, f.e->start());
    ASSERT_TRUE(f.recorder.saw(CONN_ONLINE, 10000));
    ASSERT_TRUE(wait_answered({f.e}));

    record_relay_cut(&relay, RelayCut{behind_whole, 3000});
    if (behind_whole && !long_frame) {
      // A frame the worker reads and lets be (no reply, no request).
      ASSERT_EQ(0, test_service_send_frame(&f.service, 1001, 0, 0x42, 0, {}));
      ASSERT_TRUE(wait_for([&] { return record_relay_state(&relay).held == 1; }));
    }
    TsMessage pushed = hi_from_bob();
    pushed.data.resize(c.data_len, 'x');
    ASSERT_EQ(0, test_service_push(&f.service, 1001, {pushed}, TS_SENDER_UID_ADDRESS));
    ASSERT_TRUE(wait_for([&] { return record_relay_state(&relay).first_part_sent == 1; }));
    // The worker has taken what arrived and sleeps.
    ASSERT_TRUE(wait_for(
        [&] { return socket_bytes_readable(f.e->server_fd) == 0 && thread_is_blocked(f.e->worker.thread_id.load()); }));

    MessageParams p;
    memset(&p, 0, sizeof p);
    p.id = 1;
    p.expiry = -1;
    auto sent_at = Clock::now();
    ASSERT_EQ(0, f.e->message(&p, "bob", "hi", 2));
    ASSERT_TRUE(wait_for([&] { return f.frames.of_kind(FRAME_KIND_BATCH).size() == 1; }));
    auto arrived = f.frames.of_kind(FRAME_KIND_BATCH)[0].at;
    // Held by the record, the send would wait for its rest (about 3 s).
    EXPECT_LT(ms_between(sent_at, arrived), 1500);
    RelayCutState cut = record_relay_state(&relay);
    EXPECT_TRUE(!cut.rest_sent || arrived < cut.rest_at);

    // The echo of the message sent, then bob's from the record.
    EXPECT_TRUE(wait_for([&] { return f.recorder.messages.load() == 2; }));
    EXPECT_EQ(1, f.recorder.count(CONN_ONLINE));  // the connection stayed
  }
}

// An engine that counts the activity timers its worker runs.
class TimerEngine : public CAPI {
 public:
  TimerEngine() : CAPI(nullptr, 0) {}
  int32_t on_activity_timeout(void*, int32_t) override {
    fired++;
    return 0;
  }
  std::atomic<int> fired{0};
};

// A timer of 60 s on the engine's list runs when the clock has moved 60 s,
// not a millisecond before, and no real time is waited for it.
TEST(Worker, SixtySecondTimerRunsWhenTheClockReachesIt) {
  Fixture f;
  ASSERT_TRUE(f.start_service());
  static TimerEngine* engine = new TimerEngine;  // lives for the process, like every engine here
  f.e = engine;
  ASSERT_EQ(0, loopback_engine_setup(f.e, &f.service, f.config.app_id.c_str(), &f.port, &f.recorder, &f.token));
  ASSERT_EQ(0, f.e->start());
  ASSERT_TRUE(f.recorder.saw(CONN_ONLINE, 10000));
  static TimerEntry timer = {};
  timer.owner = &timer;
  timer.kind = 1;
  auto t0 = Clock::now();
  f.e->timers.start(60000, &timer);
  ASSERT_EQ(0, wake_worker(f.e));  // the worker takes the new due time in
  auto fired = [] { return (size_t)engine->fired.load(); };
  advance_quietly(f.e, 59999 * kClockMs, fired, 0);
  advance_quietly(f.e, 1 * kClockMs, fired, 0);
  ASSERT_TRUE(wait_for([&] { return fired() == 1; }));
  // Far less real time than the timer's minute (only a hang reaches it).
  EXPECT_LT(ms_between(t0, Clock::now()), 30000);
}

// ---------------------------------------------------------------------------
// stop then join, in every state of the worker
// ---------------------------------------------------------------------------

TEST(WorkerStop, JoinEndsPromptlyInEveryState) {
  struct Case {
    const char* name;
    // Sets the service and engine up, starts, and waits for the state.
    std::function<bool(Fixture&)> reach;
  };
  const Case cases[] = {
      {"online and idle", [](Fixture& f) { return f.online(); }},
      {"waiting after a refused connect",
       [](Fixture& f) {
         if (!f.start_service()) return false;
         f.port = refused_port();
         return f.make_engine() && f.e->start() == 0 && f.recorder.saw(CONN_FAILED_RETRYING, 10000);
       }},
      {"waiting after a refusal of 10 to 60 s",
       [](Fixture& f) {
         TsLoginAction refuse;
         refuse.kind = TS_LOGIN_RESULT;
         refuse.code = 150;
         return f.start_service() && (test_service_script_login(&f.service, refuse), true) && f.make_engine() &&
                f.e->start() == 0 && f.recorder.saw(CONN_FAILED_RETRYING, 10000);
       }},
      {"login unanswered",
       [](Fixture& f) {
         TsLoginAction silence;
         silence.kind = TS_LOGIN_SILENCE;
         return f.start_service() && (test_service_script_login(&f.service, silence), true) && f.make_engine() &&
                f.e->start() == 0 &&
                test_service_wait(
                    &f.service, [](const TsState& st) { return !st.logins.empty(); }, 10000);
       }},
      {"backing off before the first attempt",
       [](Fixture& f) {
         if (!f.start_service() || !f.make_engine() || session_state_init(f.e) != 0) return false;
         f.e->session->failed_logins = 5;
         f.e->worker.last_attempt_s = (uint32_t)engine_clock_mono_s();
         return f.e->start() == 0 && wait_for([] { return engine_clock_next_wait() != 0; });
       }},
      {"held back by the server",
       [](Fixture& f) {
         if (!f.start_service() || !f.make_engine()) return false;
         hold_sends(f.e, 60000);
         return f.e->start() == 0 && wait_for([] { return engine_clock_next_wait() != 0; });
       }},
      {"no network",
       [](Fixture& f) {
         if (!f.start_service()) return false;
         f.port = refused_port();
         if (!f.make_engine()) return false;
         f.e->network_discovery = 1;
         // The attempt waits 3 s for the network's discovery first.
         return f.e->start() == 0 && run_clock_until([&] { return f.recorder.count(CONN_NO_NETWORK) > 0; });
       }},
  };
  for (const Case& c : cases) {
    Fixture f;
    ASSERT_TRUE(c.reach(f)) << c.name;
    EXPECT_EQ(1, f.e->running.load()) << c.name;
    // Promptly: the waits it cuts short last from 10 s to an hour, and the
    // clock stands still.
    EXPECT_LT(f.stop_and_join(), kPromptMs) << c.name;
    EXPECT_EQ(0, f.e->running.load()) << c.name;
    EXPECT_EQ(CONN_STOPPED, f.recorder.codes().back()) << c.name;
  }
}

TEST(WorkerStop, StopRightAfterStartIsNotLost) {
  Fixture f;
  ASSERT_TRUE(f.start_service());
  ASSERT_TRUE(f.make_engine());
  for (int i = 0; i < 5; i++) {
    ASSERT_EQ(0, f.e->start());
    EXPECT_LT(f.stop_and_join(), kPromptMs) << i;
    EXPECT_EQ(0, f.e->running.load());
  }
}

// A listener that restarts and joins from every one of the worker's own
// stop reports while the application joins it: nothing waits for itself.
class Restarter : public Recorder {
 public:
  int32_t on_connection_status(int32_t status, int32_t argument, uint8_t z, void* p) override {
    Recorder::on_connection_status(status, argument, z, p);
    if (status == CONN_STOPPED && engine) {
      start_result = engine->start();
      engine->join();
      calls++;
    }
    return 0;
  }
  CAPI* engine = nullptr;
  std::atomic<int> start_result{-2};
  std::atomic<int> calls{0};
};

// The application's stop wins over the start its listener asks for from the
// stop report: the start is refused, join returns and the engine stays
// stopped; a later start from the application runs it again.
TEST(WorkerStop, ListenerMayCallStartAndJoinFromTheWorker) {
  Fixture f;
  ASSERT_TRUE(f.start_service());
  Restarter r;
  ASSERT_TRUE(f.make_engine());
  ASSERT_EQ(0, f.e->add_listener(0, &r, 1));
  r.engine = f.e;
  for (int round = 1; round <= 2; round++) {
    ASSERT_EQ(0, f.e->start()) << round;
    ASSERT_TRUE(wait_for([&] { return r.count(CONN_ONLINE) == round; }, 10000)) << round;
    finish_within([&] { f.stop_and_join(); }, kPromptMs, "stop() and join() with a listener that restarts");
    EXPECT_EQ(round, r.calls.load()) << round;
    EXPECT_EQ(-1, r.start_result.load()) << round;
    EXPECT_EQ(0, f.e->running.load()) << round;
    EXPECT_EQ(round, r.count(CONN_STOPPED)) << round;
  }
  EXPECT_EQ(2, r.count(CONN_ONLINE));
}

// stop and at once start, from the application, while the worker ends: the
// engine runs again; a stop after that start takes it back.
TEST(WorkerStop, StartWhileTheWorkerEndsRunsItAgain) {
  Fixture f;
  ASSERT_TRUE(f.online());
  for (int round = 1; round <= 2; round++) {
    f.e->stop();
    EXPECT_EQ(0, f.e->start()) << round;
    ASSERT_TRUE(wait_for([&] { return f.recorder.count(CONN_ONLINE) == round + 1; }, kPromptMs)) << round;
    EXPECT_EQ(1, f.e->running.load()) << round;
  }
  f.e->stop();
  EXPECT_EQ(0, f.e->start());
  EXPECT_LT(f.stop_and_join(), kPromptMs);
  EXPECT_EQ(0, f.e->running.load());
  EXPECT_EQ(CONN_STOPPED, f.recorder.codes().back());
}

}  // namespace
