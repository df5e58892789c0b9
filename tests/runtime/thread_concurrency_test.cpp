// Many threads at once: generator state steps, per-thread time texts, whole
// log lines, and locks taken with a time-out.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "runtime/random.h"
#include "runtime/thread.h"
#include "support/wait.h"

namespace {

constexpr int kThreads = 8;

// Starts n joinable threads on fn(arg) and joins them.
void run_threads(int n, thread_fn fn, void* arg) {
  std::vector<thread_t> handles((size_t)n);
  for (thread_t& h : handles) ASSERT_EQ(0, thread_create(&h, fn, arg, 0));
  for (thread_t& h : handles) pthread_join(h, nullptr);
}

// A start line so that all threads draw at the same time.
struct Gate {
  std::atomic<int> waiting{0};
  void pass(int n) {
    waiting.fetch_add(1);
    while (waiting.load() < n) {
    }
  }
};

// kThreads threads draw per_thread values each through draw(), all at once;
// out collects every value.
struct DrawRun {
  Gate gate;
  int per_thread = 20000;
  uint32_t (*draw)(void* ctx) = nullptr;
  void* ctx = nullptr;
  mutex_t m;
  std::vector<uint32_t> out;
  DrawRun() { mutex_init(&m); }
  ~DrawRun() { mutex_destroy(&m); }
};

void* drawer(void* arg) {
  DrawRun* r = static_cast<DrawRun*>(arg);
  std::vector<uint32_t> mine;
  mine.reserve((size_t)r->per_thread);
  r->gate.pass(kThreads);
  for (int i = 0; i < r->per_thread; i++) mine.push_back(r->draw(r->ctx));
  mutex_lock(&r->m);
  r->out.insert(r->out.end(), mine.begin(), mine.end());
  mutex_unlock(&r->m);
  return nullptr;
}

// The draws, in any order, must be exactly the first values of the chain.
void expect_chain(std::vector<uint32_t> drawn, std::vector<uint32_t> chain) {
  std::sort(drawn.begin(), drawn.end());
  std::sort(chain.begin(), chain.end());
  EXPECT_TRUE(drawn == chain) << "draws lost or repeated a state step";
}

TEST(RandomConcurrencyTest, EveryDrawStepsTheStateExactlyOnce) {
  // With every stream on one increment the sequence is one chain whatever the
  // interleaving of counter and state steps.
  Pcg32 rng;
  pcg32_seed(&rng, 0x1234567);
  for (uint64_t& inc : rng.inc) inc = 0xDA3E39CB94B95BDBULL;
  Pcg32 reference = rng;
  DrawRun* r = new DrawRun();
  r->draw = [](void* ctx) { return pcg32_next(static_cast<Pcg32*>(ctx)); };
  r->ctx = &rng;
  run_threads(kThreads, drawer, r);

  std::vector<uint32_t> chain;
  for (int i = 0; i < kThreads * r->per_thread; i++) chain.push_back(pcg32_next(&reference));
  expect_chain(r->out, chain);
  EXPECT_EQ(reference.state, rng.state);
  EXPECT_EQ(reference.counter, rng.counter);
  delete r;
}

TEST(RandomConcurrencyTest, ParkMillerDrawsFollowOneChain) {
  DrawRun* r = new DrawRun();
  // The process PCG generator is drawn from at the same time: race-free.
  r->draw = [](void*) { return random32() ? pm_random() : pm_random(); };
  uint32_t x = pm_random();
  run_threads(kThreads, drawer, r);
  std::vector<uint32_t> chain;
  for (int i = 0; i < kThreads * r->per_thread; i++) {
    x = park_miller_next(x);
    chain.push_back(x);
  }
  expect_chain(r->out, chain);
  EXPECT_EQ(park_miller_next(x), pm_random());
  delete r;
}

// ---------------------------------------------------------------------------

struct TimeRun {
  std::atomic<int> stage{0};
  const char* a_ptr = nullptr;
  const char* b_ptr = nullptr;
  char a_copy[32] = {};
  bool a_kept = false;
};

void* time_a(void* arg) {
  TimeRun* r = static_cast<TimeRun*>(arg);
  r->a_ptr = log_time_text();
  strcpy(r->a_copy, r->a_ptr);
  r->stage = 1;
  wait_for([r] { return r->stage.load() == 2; }, 30000);
  r->a_kept = strcmp(r->a_copy, r->a_ptr) == 0;
  return nullptr;
}

void* time_b(void* arg) {
  TimeRun* r = static_cast<TimeRun*>(arg);
  wait_for([r] { return r->stage.load() == 1; }, 30000);
  for (int i = 0; i < 20; i++) {
    r->b_ptr = log_time_text();
    sleep_ms(2);  // later times: a shared buffer would now hold another text
  }
  r->stage = 2;
  return nullptr;
}

TEST(LogConcurrencyTest, TimeTextBelongsToItsThread) {
  TimeRun r;
  thread_t a, b;
  ASSERT_EQ(0, thread_create(&a, time_a, &r, 0));
  ASSERT_EQ(0, thread_create(&b, time_b, &r, 0));
  pthread_join(a, nullptr);
  pthread_join(b, nullptr);
  EXPECT_NE(r.a_ptr, r.b_ptr);
  EXPECT_TRUE(r.a_kept) << "another thread's call changed this thread's time text";
}

struct Drain {
  int fd;
  std::string out;
};

void* drain(void* arg) {
  Drain* d = static_cast<Drain*>(arg);
  char buf[8192];
  ssize_t n;
  while ((n = read(d->fd, buf, sizeof buf)) > 0) d->out.append(buf, (size_t)n);
  return nullptr;
}

struct LogRun {
  Gate gate;
  std::atomic<int> next_id{0};
};

constexpr int kLinesPerThread = 300;

void* log_writer(void* arg) {
  LogRun* r = static_cast<LogRun*>(arg);
  int id = r->next_id.fetch_add(1);
  std::string pad((size_t)(100 + id * 300), (char)('a' + id));  // lines of different lengths
  r->gate.pass(kThreads);
  for (int i = 0; i < kLinesPerThread; i++) LOG_EF("writer", "t%d n%d %s\n", id, i, pad.c_str());
  return nullptr;
}

TEST(LogConcurrencyTest, LinesOfManyThreadsStayWhole) {
  fflush(stdout);
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  int saved = dup(1);
  ASSERT_EQ(1, dup2(fds[1], 1));
  close(fds[1]);
  Drain d{fds[0], {}};
  thread_t reader;
  ASSERT_EQ(0, thread_create(&reader, drain, &d, 0));

  LogRun r;
  run_threads(kThreads, log_writer, &r);

  dup2(saved, 1);  // closes the last write end: the reader sees the end
  close(saved);
  pthread_join(reader, nullptr);
  close(fds[0]);

  std::regex line_re("E[0-9]{4}-[0-9]{6}-[0-9]{3}\\([0-9]+\\)\\(writer\\): t([0-9]) n([0-9]+) ([a-z]+)");
  std::map<int, int> next;  // per thread, lines arrive in order
  size_t count = 0;
  for (size_t at = 0, nl; (nl = d.out.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string line = d.out.substr(at, nl - at);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_re)) << line.substr(0, 120);
    int id = std::stoi(m[1]);
    EXPECT_EQ(next[id], std::stoi(m[2]));
    next[id]++;
    EXPECT_EQ(std::string((size_t)(100 + id * 300), (char)('a' + id)), m[3].str());
    count++;
  }
  EXPECT_EQ((size_t)(kThreads * kLinesPerThread), count);
}

// ---------------------------------------------------------------------------

struct LockRun {
  mutex_t m;
  mutex_t flag_lock;
  volatile uint32_t flag = 0;
  uint64_t counter = 0;
  std::atomic<int> timeouts{0};
  std::atomic<uint64_t> exchanged_sum{0};
};

constexpr int kLockRounds = 5000;

void* lock_worker(void* arg) {
  LockRun* r = static_cast<LockRun*>(arg);
  for (int i = 0; i < kLockRounds; i++) {
    if (mutex_lock_timeout(&r->m, 30000) != 0) {
      r->timeouts++;
      continue;
    }
    r->counter++;
    mutex_unlock(&r->m);
    // Each value put in is taken out exactly once by the next exchange.
    if (i % 50 == 0) r->exchanged_sum += mutex_exchange(&r->flag_lock, &r->flag, 1);
  }
  return nullptr;
}

TEST(LockConcurrencyTest, TimedLocksExcludeEachOther) {
  LockRun* r = new LockRun();
  mutex_init(&r->m);
  mutex_init(&r->flag_lock);
  run_threads(kThreads, lock_worker, r);
  EXPECT_EQ(0, r->timeouts.load());
  EXPECT_EQ((uint64_t)kThreads * kLockRounds, r->counter);
  uint64_t exchanges = (uint64_t)kThreads * (kLockRounds / 50);
  EXPECT_EQ(exchanges - 1, r->exchanged_sum.load());  // only the first exchange found 0
  EXPECT_EQ(1u, mutex_exchange(&r->flag_lock, &r->flag, 0));
  mutex_destroy(&r->flag_lock);
  mutex_destroy(&r->m);
  delete r;
}

}  // namespace
