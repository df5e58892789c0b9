// Threads, locks, clocks, sleeps and time texts.
#include "runtime/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

#include "support/wait.h"

namespace {

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------

// What a started thread saw of itself.
struct Probe {
  // Guards the fields below. A thread writes its results and raises done in one locked section, so
  // a test that has seen the count through reported() may read the results without taking the
  // lock.
  mutex_t m;
  int done = 0;
  size_t stack = 0;
  uint32_t tid = 0;
  void* arg_seen = nullptr;
  uint64_t ordinals = 0;  // bit i: ordinal i seen
  int ordinal_count = 0;
  Probe() { mutex_init(&m); }
  ~Probe() { mutex_destroy(&m); }
  // Whether n threads reported, waiting for them (30 s: only a thread that
  // never runs takes that long).
  bool reported(int n) {
    // Detached threads cannot be joined, so the count is polled. The lock is dropped between
    // looks, otherwise the threads could not get in to report.
    return wait_for(
        [&] {
          mutex_lock(&m);
          bool ok = done >= n;
          mutex_unlock(&m);
          return ok;
        },
        30000);
  }
};

// Reports the stack size and kernel id of the thread it runs in. If the attributes cannot be read,
// size stays 0 and the lower bound checked by the tests fails.
void* stack_probe(void* arg) {
  Probe* p = static_cast<Probe*>(arg);
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  mutex_lock(&p->m);
  p->stack = size;
  p->tid = sys_gettid();
  p->done++;
  mutex_unlock(&p->m);
  return nullptr;
}

// With a null argument thread_start_n passes the ordinal in place of a pointer, so the probe has
// to travel by this global. Set it before the start, and change it only after every thread has
// reported: each one reads it before it raises done.
Probe* g_ordinal_probe;
void* ordinal_probe(void* arg) {
  Probe* p = g_ordinal_probe;
  mutex_lock(&p->m);
  uintptr_t i = (uintptr_t)arg;
  // Shifting a 64-bit value by 64 or more is undefined, so larger values set no bit. This also
  // covers the run where arg is a real pointer.
  if (i < 64) p->ordinals |= 1ULL << i;
  p->arg_seen = arg;
  p->done++;
  mutex_unlock(&p->m);
  return nullptr;
}

TEST(ThreadTest, StackSizeIsTheRequestOrDefaultPlusTheMargin) {
  // The margin is added to the default as well: 0x1F000 + 0x20000 = 0x3F000 bytes.
  EXPECT_EQ(0x1F000u + 0x20000u, thread_stack_size(0));
  EXPECT_EQ(0x40000u + 0x20000u, thread_stack_size(0x40000));
  EXPECT_EQ(0u, thread_stack_size(0xFFFFFFFFu));  // does not fit: refused

  // Read back in the thread. The thread library may hand out a cached stack
  // somewhat larger than asked for, never a smaller one.
  const uint32_t requests[] = {0, 0x40000, 0x100000};
  for (uint32_t req : requests) {
    // A fresh probe for each round, so that done is exactly 1 after the join.
    Probe p;
    thread_t h;
    ASSERT_EQ(0, thread_create(&h, stack_probe, &p, req));
    ASSERT_EQ(0, pthread_join(h, nullptr));
    ASSERT_EQ(1, p.done);
    EXPECT_GE(p.stack, (size_t)thread_stack_size(req)) << req;
    // The upper bound shows that the request was applied at all: for request 0 it is 4 * 0x3F000
    // bytes, just under 1 MiB, so a thread given an 8 MiB stack would fail here.
    EXPECT_LE(p.stack, (size_t)thread_stack_size(req) * 4) << req;
    EXPECT_NE(sys_gettid(), p.tid);
  }
}

TEST(ThreadTest, DetachedStartsRunWithTheirStack) {
  Probe p;
  ASSERT_EQ(0, thread_start(stack_probe, &p));
  ASSERT_TRUE(p.reported(1));
  EXPECT_GE(p.stack, (size_t)thread_stack_size(0));
  // The same probe is used again: done goes on to 2, and the second thread overwrites the stack
  // size of the first. The first result need not reach the 0xA0000 bytes expected next, so waiting
  // for 2 matters.
  ASSERT_EQ(0, thread_start_stack(stack_probe, &p, 0x80000));
  ASSERT_TRUE(p.reported(2));
  EXPECT_GE(p.stack, (size_t)thread_stack_size(0x80000));
}

TEST(ThreadTest, AThreadThatCannotStartIsAFailure) {
  std::atomic<int> ran{0};
  auto fn = [](void* a) -> void* {
    static_cast<std::atomic<int>*>(a)->fetch_add(1);
    return nullptr;
  };
  // Starts as zero so that the check after the failed call can show the handle was left alone.
  thread_t h = (thread_t)0;
  // A stack the platform cannot give (its size does not fit 32 bits with the
  // margin, which makes pthread_attr_setstacksize refuse it).
  EXPECT_EQ(-1, thread_create(&h, fn, &ran, 0xFFFFFFFFu));
  EXPECT_EQ((thread_t)0, h);
  // Here the sum is what overflows: 0xFFFF0000 + 0x20000 = 0x100010000, which cut to 32 bits would
  // be 0x10000, a plausible 64 KiB stack. The size must be refused, not wrapped.
  EXPECT_EQ(-1, thread_start_stack(fn, &ran, 0xFFFF0000u));
  EXPECT_EQ(-1, thread_start_n(fn, &ran, 3, 0xFFFFFFFFu));
  EXPECT_EQ(-1, thread_create(&h, nullptr, &ran, 0));
  EXPECT_EQ(-1, thread_create(nullptr, fn, &ran, 0));
  EXPECT_EQ(-1, thread_start(nullptr, nullptr));
  EXPECT_EQ(0, ran.load());
}

TEST(ThreadTest, StartNHandsOrdinalsWithoutAnArgument) {
  Probe p;
  g_ordinal_probe = &p;
  ASSERT_EQ(0, thread_start_n(ordinal_probe, nullptr, 5, 0));
  ASSERT_TRUE(p.reported(5));
  // Ordinals 0 to 4 set bits 0 to 4: 1 + 2 + 4 + 8 + 16 = 0x1F.
  EXPECT_EQ(0x1Fu, p.ordinals);

  Probe q;
  g_ordinal_probe = &q;
  int token = 0;
  ASSERT_EQ(0, thread_start_n(ordinal_probe, &token, 3, 0));
  ASSERT_TRUE(q.reported(3));
  // A non-null argument goes to the threads unchanged instead of the ordinal. All three store the
  // same pointer, so it does not matter which wrote last.
  EXPECT_EQ(&token, q.arg_seen);
  // Starting zero threads counts as success, and there is nothing to wait for.
  EXPECT_EQ(0, thread_start_n(ordinal_probe, nullptr, 0, 0));
}

TEST(ThreadTest, KernelThreadId) {
  EXPECT_EQ((uint32_t)syscall(SYS_gettid), sys_gettid());
  // On Linux the main thread's kernel id equals the process id, so this holds only while the test
  // body runs on that thread.
  EXPECT_EQ((uint32_t)getpid(), sys_gettid());  // the test runs on the main thread
  EXPECT_EQ(-1, thread_signal((thread_t)0));
}

// ---------------------------------------------------------------------------
// Locks
// ---------------------------------------------------------------------------

TEST(LockTest, DeadlineCarriesNanosecondsIntoSeconds) {
  struct Case {
    long sec, nsec;
    uint32_t ms;
    long out_sec, out_nsec;
  };
  // First row: 1700 ms is 1 s and 700 ms; 500000000 + 700000000 ns passes one second, so one more
  // is carried, giving 102 s and 200000000 ns. The second row lands on exactly 1000000000 ns,
  // which must carry too, since a timespec needs tv_nsec below that. The last row is the largest
  // 32-bit time-out: 4294967 s and 295 ms.
  const Case cases[] = {
      {100, 500000000, 1700, 102, 200000000},
      {100, 1000000, 999, 101, 0},
      {100, 999999999, 1, 101, 999999},
      {100, 0, 0, 100, 0},
      {100, 0, 1000, 101, 0},
      {100, 123, 2000, 102, 123},
      {100, 0, 4294967295u, 4295067, 295000000},
  };
  for (const Case& c : cases) {
    struct timespec now = {(time_t)c.sec, c.nsec}, out = {};
    deadline_from(&now, c.ms, &out);
    EXPECT_EQ(c.out_sec, (long)out.tv_sec) << c.sec << "." << c.nsec << " + " << c.ms;
    EXPECT_EQ(c.out_nsec, out.tv_nsec) << c.sec << "." << c.nsec << " + " << c.ms;
  }
}

struct Holder {
  mutex_t* m;
  std::atomic<int> locked{0};
  std::atomic<int> release{0};
};

// Sets locked only once it owns the mutex, so a test that has seen the flag knows its own attempt
// will meet a held lock. It then keeps the mutex until release is set.
void* hold_lock(void* arg) {
  Holder* h = static_cast<Holder*>(arg);
  mutex_lock(h->m);
  h->locked = 1;
  while (!h->release) sleep_ms(1);
  mutex_unlock(h->m);
  return nullptr;
}

TEST(LockTest, TimedLockTimesOutWhileAnotherThreadHoldsIt) {
  mutex_t m;
  ASSERT_EQ(0, mutex_init(&m));
  Holder h;
  h.m = &m;
  thread_t t;
  ASSERT_EQ(0, thread_create(&t, hold_lock, &h, 0));
  ASSERT_TRUE(wait_for([&] { return h.locked.load() != 0; }, 30000));

  uint64_t start = realtime_ns();
  // The error number is the return value itself, unlike cond_wait_timeout, which gives -1 on a
  // time-out.
  EXPECT_EQ(ETIMEDOUT, mutex_lock_timeout(&m, 120));
  EXPECT_GE(realtime_ns() - start, 120ULL * 1000000);
  EXPECT_EQ(EBUSY, mutex_trylock(&m));

  h.release = 1;
  EXPECT_EQ(0, mutex_lock_timeout(&m, 30000));  // granted once released
  EXPECT_EQ(0, mutex_unlock(&m));
  // The thread uses both h and m, so it must have ended before the mutex is destroyed and the
  // locals go away.
  pthread_join(t, nullptr);

  EXPECT_EQ(0, mutex_trylock(&m));
  EXPECT_EQ(0, mutex_unlock(&m));
  EXPECT_EQ(0, mutex_lock(&m));
  EXPECT_EQ(0, mutex_unlock(&m));
  EXPECT_EQ(0, mutex_destroy(&m));
}

TEST(LockTest, MutexExchangeReturnsTheOldValue) {
  mutex_t m;
  mutex_init(&m);
  volatile uint32_t v = 7;
  // The mutex is not held by the caller here: the exchange takes and releases it itself, as the
  // trylock below confirms.
  EXPECT_EQ(7u, mutex_exchange(&m, &v, 9));
  EXPECT_EQ(9u, mutex_exchange(&m, &v, 0));
  EXPECT_EQ(0u, v);
  EXPECT_EQ(0, mutex_trylock(&m));  // released again
  mutex_unlock(&m);
  mutex_destroy(&m);
}

// The flag, guarded by m, is the real condition. A condition variable does not remember a signal
// and may wake without one, so waiters test the flag in a loop.
struct Signaller {
  mutex_t m;
  cond_t c;
  int flag = 0;
};

// Started while the caller holds s->m: it signals once the caller waits.
void* signal_later(void* arg) {
  Signaller* s = static_cast<Signaller*>(arg);
  mutex_lock(&s->m);
  s->flag = 1;
  cond_signal(&s->c);
  mutex_unlock(&s->m);
  return nullptr;
}

TEST(LockTest, ConditionWaitTimesOutOrWakes) {
  Signaller s;
  mutex_init(&s.m);
  cond_init(&s.c);

  mutex_lock(&s.m);
  uint64_t start = realtime_ns();
  // Nobody signals yet, so the time must run out. The mutex is held again on return even then,
  // hence the unlock that follows.
  EXPECT_EQ(-1, cond_wait_timeout(&s.c, &s.m, 80));
  EXPECT_GE(realtime_ns() - start, 80ULL * 1000000);
  mutex_unlock(&s.m);

  thread_t t;
  mutex_lock(&s.m);
  ASSERT_EQ(0, thread_create(&t, signal_later, &s, 0));
  // Zero lets the loop begin. It ends on the flag or on a failed wait, so a lost signal shows up
  // as rc = -1 rather than as a hang.
  int rc = 0;
  while (!s.flag && rc == 0) rc = cond_wait_timeout(&s.c, &s.m, 30000);
  EXPECT_EQ(0, rc);
  EXPECT_EQ(1, s.flag);
  mutex_unlock(&s.m);
  pthread_join(t, nullptr);

  // Written without the lock, which is fine only because the previous thread has been joined and
  // the next one is not yet started.
  s.flag = 0;
  mutex_lock(&s.m);
  ASSERT_EQ(0, thread_create(&t, signal_later, &s, 0));
  while (!s.flag) EXPECT_EQ(0, cond_wait_timeout(&s.c, &s.m, 0));  // no limit
  mutex_unlock(&s.m);
  pthread_join(t, nullptr);
  EXPECT_EQ(0, cond_broadcast(&s.c));
  cond_destroy(&s.c);
  mutex_destroy(&s.m);
}

// ---------------------------------------------------------------------------
// Clocks
// ---------------------------------------------------------------------------

TEST(ClockTest, EngineClockIsMonotonicAndReadsLikeRealTime) {
  uint64_t real = realtime_ns();
  uint64_t engine = clock_ns();
  // The values are unsigned, so the smaller is taken from the larger; the other way round the
  // difference would wrap to a huge number.
  uint64_t gap = engine > real ? engine - real : real - engine;
  EXPECT_LT(gap, 5ULL * 1000000000ULL);  // nanoseconds since 1970, like the wall clock

  uint64_t prev_ns = clock_ns();
  uint64_t prev_us = now_us();
  for (int i = 0; i < 100000; i++) {
    uint64_t ns = clock_ns();
    uint64_t us = now_us();
    ASSERT_GE(ns, prev_ns);
    ASSERT_GE(us, prev_us);
    // This depends on the order of the two reads: now_us comes second, so it cannot be behind the
    // nanosecond reading cut to microseconds.
    ASSERT_GE(us, ns / 1000);  // now_us is the same clock in microseconds
    prev_ns = ns;
    prev_us = us;
  }
  uint64_t us = now_us();
  uint64_t s = now_seconds();
  EXPECT_LE(s, us / 1000000);
  EXPECT_GE(s + 1, us / 1000000);
  uint64_t wall = wallclock_us();
  EXPECT_LT(wall > real / 1000 ? wall - real / 1000 : real / 1000 - wall, 5000000u);
  // If the millisecond clock read lower than wall / 1000, the unsigned difference would wrap and
  // fail as well.
  EXPECT_LE(wallclock_ms() - wall / 1000, 20000u);  // the same clock in ms, not another unit
}

TEST(ClockTest, RemainingTimesAndSplits) {
  struct Left {
    uint64_t now, start, timeout, expect;
  };
  // The result is timeout - (now - start), held at 0: 100 - (100 - 50) = 50, while at now = 200
  // the time spent exceeds the time-out and must not wrap.
  const Left lefts[] = {{100, 50, 100, 50}, {150, 50, 100, 0}, {200, 50, 100, 0}, {0, 0, 0, 0}};
  for (const Left& c : lefts) EXPECT_EQ(c.expect, time_left(c.now, c.start, c.timeout)) << c.now;

  // now and start are in microseconds, timeout and result in milliseconds. In the last row 1000000
  // us, or 1000 ms, of 2000 are spent, leaving 1000. The fourth row has now 500 us before start,
  // so an unsigned now - start would wrap.
  const Left ms[] = {
      {10000000, 1000000, 5000, 0},            // deadline long past
      {1000000, 1000000, 0, 0},                // no time-out
      {1000000, 1000000 - 1500, 1, 0},         // a 1 ms budget with 1500 us spent
      {1000000 - 1500, 1000000 - 1000, 1, 1},  // 1500 us ahead gives 1 ms
      {5000000, 5000000, 250, 250},
      {5000000, 4000000, 2000, 1000},
  };
  for (const Left& c : ms) EXPECT_EQ(c.expect, ms_left(c.now, c.start, c.timeout)) << c.now << " " << c.start;

  struct Split {
    uint64_t us, sec, ms;
  };
  const Split splits[] = {{0, 0, 0}, {999, 0, 0}, {1000, 0, 1}, {999999, 0, 999}, {1000000, 1, 0}, {3456789, 3, 456}};
  for (const Split& c : splits) {
    // The 77s show that both outputs are written, even when the result is 0.
    uint64_t sec = 77, msec = 77;
    us_split(c.us, &sec, &msec);
    EXPECT_EQ(c.sec, sec) << c.us;
    EXPECT_EQ(c.ms, msec) << c.us;
  }
  // Milliseconds come first and seconds second, the reverse of the outputs of us_split: 456 + 3 *
  // 1000.
  EXPECT_EQ(3456u, ms_from_parts(456, 3));
  EXPECT_EQ(0u, ms_from_parts(0, 0));
}

// ---------------------------------------------------------------------------
// Sleeps
// ---------------------------------------------------------------------------

void on_usr2(int) {}

// The target must be filled in before the thread starts. sent counts just the signals that were
// accepted, so the test can tell whether any came during a sleep.
struct Pester {
  thread_t target;
  std::atomic<int> stop{0};
  std::atomic<int> sent{0};
};

// Signals the target every 10 ms until told to stop.
void* pester(void* arg) {
  Pester* p = static_cast<Pester*>(arg);
  while (!p->stop) {
    sleep_ms(10);
    if (thread_signal(p->target) == 0) p->sent++;
  }
  return nullptr;
}

// The default action of SIGUSR2 ends the process, so a handler that does nothing is in place
// during each test and the former one is put back afterwards.
class SleepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_usr2;  // no SA_RESTART: a signal interrupts the sleep
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR2, &sa, &old_);
  }
  void TearDown() override { sigaction(SIGUSR2, &old_, nullptr); }
  struct sigaction old_;
};

TEST_F(SleepTest, ZeroReturnsAtOnce) {
  EXPECT_EQ(0, sleep_ms(0));
  EXPECT_EQ(0, sleep_ms_once(0));
  uint64_t start = now_us();
  EXPECT_EQ(0, sleep_ms(25));
  EXPECT_GE(now_us() - start, 25000u);
}

TEST_F(SleepTest, SleepResumesAfterSignalsAndSleepOnceDoesNot) {
  Pester p;
  p.target = pthread_self();
  thread_t t;
  ASSERT_EQ(0, thread_create(&t, pester, &p, 0));
  // Sleeps until signals came during one (the pester may run late): each
  // sleep lasts its whole time all the same.
  uint64_t start;
  int before;
  // At one signal about every 10 ms a 150 ms sleep is normally hit on the first try. The limit of
  // 100 tries turns missing signals into a failure instead of an endless loop.
  for (int tries = 0; tries < 100; tries++) {
    before = p.sent.load();
    start = now_us();
    EXPECT_EQ(0, sleep_ms(150));
    EXPECT_GE(now_us() - start, 150000u);
    if (p.sent.load() > before) break;
  }
  EXPECT_GT(p.sent.load(), before);

  start = now_us();
  errno = 0;
  // The pester thread must still be running here, as its signal is what ends this sleep; it is
  // stopped only afterwards.
  EXPECT_EQ(-1, sleep_ms_once(60000));  // ended early by the next signal
  EXPECT_EQ(EINTR, errno);
  EXPECT_LT(now_us() - start, 30000000u);
  p.stop = 1;
  pthread_join(t, nullptr);
}

struct Setter {
  volatile uint32_t* value;
  uint32_t to;
  uint32_t waiter;  // the thread that waits for the value
};

// Sets the value once the waiter sleeps between its looks.
void* set_later(void* arg) {
  Setter* s = static_cast<Setter*>(arg);
  // Waiting until the waiter is blocked makes the value arrive during the wait instead of before
  // the first look. If that is not seen within 30 s the value is set anyway, so the waiter is
  // still released.
  wait_for([&] { return thread_is_blocked(s->waiter); }, 30000);
  __atomic_store_n(s->value, s->to, __ATOMIC_RELEASE);
  return nullptr;
}

TEST_F(SleepTest, WaitForValueEndsOnTheValueOrTheTime) {
  volatile uint32_t v = 0;
  uint64_t start = now_us();
  // The result is 0 on a time-out too, the same as when the value came, so a caller that needs to
  // know must read the value itself.
  EXPECT_EQ(0, wait_for_value(&v, 50, 1));  // never comes: the whole time
  EXPECT_GE(now_us() - start, 50000u);

  Setter s{&v, 5, sys_gettid()};
  thread_t t;
  ASSERT_EQ(0, thread_create(&t, set_later, &s, 0));
  EXPECT_EQ(0, wait_for_value(&v, 60000, 5));
  EXPECT_EQ(5u, __atomic_load_n(&v, __ATOMIC_ACQUIRE));
  pthread_join(t, nullptr);
  EXPECT_EQ(0, wait_for_value(&v, 0, 5));  // already there
}

// ---------------------------------------------------------------------------
// Time texts
// ---------------------------------------------------------------------------

class TimeTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // Kept apart from the text so that an unset TZ is unset again, not turned into an empty one.
    had_tz_ = tz != nullptr;
    // Copied into a string because the setenv below may invalidate the pointer from getenv.
    if (tz) saved_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  bool had_tz_ = false;
  std::string saved_;
};

TEST_F(TimeTextTest, LooksLikeTime) {
  struct Case {
    const char* text;
    int expect;
  };
  // The expected numbers act as two bits. In these rows 1 goes with a digit as the first non-blank
  // character, and 2 with a colon followed later by an a or p in either case. So "x:12 p" gives 2,
  // "1245 pm" has no colon and gives 1, and "1:45PM" gives 3.
  const Case cases[] = {
      {nullptr, 0},   {"", 0},       {"   \t", 0},    {"13:45", 1},      {" 1:45 pm", 3},
      {"pm", 0},      {"1:45PM", 3}, {"1:45 am", 3},  {"12:00:00 A", 3}, {"x:12 p", 2},
      {"1245 pm", 1}, {"1:45 x", 1}, {"1: :  :a", 3}, {"17.30", 1},      {"\n 9:05 Uhr", 1},
  };
  // Streaming a null char pointer is undefined, so the null row needs a text of its own in the
  // failure message.
  for (const Case& c : cases) EXPECT_EQ(c.expect, looks_like_time(c.text)) << (c.text ? c.text : "NULL");
}

TEST_F(TimeTextTest, ParseDdMmYyHhMmSs) {
  struct Case {
    const char* text;
    time_t expect;
  };
  // Failure is reported as 0, which no accepted date can produce, since the rows start at year 14
  // (2014).
  const Case cases[] = {
      {"050316140709", 1457186829},  // 5 March 2016 14:07:09 UTC
      {"311220235959", 1609459199},  // last second of the last year allowed
      {"010114000000", 1388534400},
      {"010121000000", 0},  // year 21 is out of range
      {"010113000000", 0},
      {"320116000000", 0},  // day 32
      {"001316000000", 0},  // day 0
      {"011316000000", 0},  // month 13
      {"010116240000", 0},  // hour 24
      {"010116006000", 0},
      {"010116000060", 0},
      {"0101161200", 1451649600},  // seconds missing: 0
      {"0a0116000000", 0},         // not a digit
      {nullptr, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expect, parse_ddmmyyhhmmss(c.text)) << (c.text ? c.text : "NULL");
}

TEST_F(TimeTextTest, ParseDateText) {
  struct Case {
    const char* date;
    const char* time;
    time_t expect;
  };
  // The first rows have the layout of the compiler's __DATE__ and __TIME__, where a one-digit day
  // is padded with a second space. A missing time means midnight, but a missing date is a failure.
  const Case cases[] = {
      {"Mar  5 2024", "14:07:09", 1709647629},
      {"Dec 31 2023", "23:59:59", 1704067199},
      {"Jan 1 2000", "00:00:00", 946684800},
      {"Jan 1 2000", nullptr, 946684800},
      {"Feb 29 2024", "12:00", 1709208000},  // seconds missing
      {"Foo 1 2000", "00:00:00", 0},         // unknown month
      {"anF 1 2000", "00:00:00", 0},         // a slice of the month list is no month
      {"January 1 2000", "00:00:00", 0},
      {"Jan", "00:00:00", 0},
      {nullptr, "00:00:00", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expect, parse_date_text(c.date, c.time)) << (c.date ? c.date : "NULL");
  // An overlong first word is read bounded (no overflow) and refused.
  std::string longword(5000, 'J');
  // The temporary string lives until the end of the full expression, so the pointer from c_str()
  // stays valid during the call.
  EXPECT_EQ(0, parse_date_text((longword + " 1 2000").c_str(), "00:00:00"));
}

}  // namespace
