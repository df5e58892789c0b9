// The macOS build's threads and locks: the timed lock that counts its
// sleeps down, the exact stack sizes and the thread id of log lines.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/macos/standin.h"
#include "runtime/log.h"
#include "runtime/thread.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace {

std::vector<uint32_t> sleeps_taken() {
  uint32_t lengths[16];
  uint32_t n = standin_sleeps(lengths, 16);
  return std::vector<uint32_t>(lengths, lengths + (n < 16 ? n : 16));
}

// The sleeps are recorded and skipped: a limit of seconds runs at once.
void skip_sleep(void*, uint32_t) {}

// A mutex held by a thread of its own until release().
class HeldMutex {
 public:
  HeldMutex() {
    mutex_init(&m);
    holder = std::thread([this] {
      mutex_lock(&m);
      std::unique_lock<std::mutex> g(mu);
      held = true;
      cv.notify_all();
      cv.wait(g, [this] { return let_go; });
      mutex_unlock(&m);
      released = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [this] { return held; });
  }
  ~HeldMutex() {
    release();
    holder.join();
    mutex_destroy(&m);
  }
  // Lets go of the mutex and returns once it is free.
  void release() {
    std::unique_lock<std::mutex> g(mu);
    let_go = true;
    cv.notify_all();
    cv.wait(g, [this] { return released; });
  }

  mutex_t m;

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, let_go = false, released = false;
  std::thread holder;
};

class MacosTimedLock : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_reset_sleeps();
    standin_set_sleep_hook(skip_sleep, nullptr);
  }
  void TearDown() override { standin_set_sleep_hook(nullptr, nullptr); }
};

// The limit is counted in sleeps of at most a second; less than 2 ms left
// gives up without another sleep.
TEST_F(MacosTimedLock, AHeldMutexTimesOutAfterTheSleepsThatMakeUpTheLimit) {
  struct Case {
    uint32_t ms;
    std::vector<uint32_t> sleeps;
  };
  const Case cases[] = {
      {1, {}}, {2, {2}}, {999, {999}}, {1000, {1000}}, {1001, {1000}}, {1002, {1000, 2}}, {2500, {1000, 1000, 500}},
  };
  HeldMutex held;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    standin_reset_sleeps();
    EXPECT_EQ(-1, mutex_lock_timeout(&held.m, c.ms));
    EXPECT_EQ(c.sleeps, sleeps_taken());
  }
}

TEST_F(MacosTimedLock, AFreeMutexLocksWithoutSleeping) {
  mutex_t m;
  mutex_init(&m);
  for (uint32_t ms : {0u, 1u, 2500u}) {
    EXPECT_EQ(0, mutex_lock_timeout(&m, ms)) << ms;
    mutex_unlock(&m);
  }
  EXPECT_TRUE(sleeps_taken().empty());
  mutex_destroy(&m);
}

// The holder lets go during the first sleep: the next try takes the lock.
TEST_F(MacosTimedLock, LocksWhenTheHolderLetsGoBetweenTwoSleeps) {
  HeldMutex held;
  standin_set_sleep_hook([](void* user, uint32_t) { static_cast<HeldMutex*>(user)->release(); }, &held);
  EXPECT_EQ(0, mutex_lock_timeout(&held.m, 2500));
  EXPECT_EQ(std::vector<uint32_t>{1000}, sleeps_taken());
  mutex_unlock(&held.m);
}

// A limit of 0 waits in the lock itself, however long the holder keeps it.
TEST_F(MacosTimedLock, ZeroWaitsWithoutLimit) {
  HeldMutex held;
  std::atomic<uint32_t> tid{0};
  std::atomic<int> result{-2};
  std::thread locker([&] {
    tid = (uint32_t)syscall(SYS_gettid);
    result = mutex_lock_timeout(&held.m, 0);
    mutex_unlock(&held.m);
  });
  ASSERT_TRUE(wait_for([&] { return tid.load() != 0 && thread_is_blocked(tid.load()); }, 20000));
  EXPECT_EQ(-2, result.load());
  held.release();
  locker.join();
  EXPECT_EQ(0, result.load());
  EXPECT_TRUE(sleeps_taken().empty());
}

// ---- Stacks -------------------------------------------------------------------

// The size of the calling thread's stack as the thread library reports it.
void* own_stack_size(void* out) {
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  *static_cast<size_t*>(out) = size;
  return nullptr;
}

TEST(MacosStacks, ThreadsGetExactlyTheRequestedSize) {
  EXPECT_EQ(0u, (unsigned)THREAD_STACK_MARGIN);
  struct Case {
    uint32_t requested;
    uint32_t size;
  };
  const Case cases[] = {{0, 0x1F000}, {0x40000, 0x40000}, {0x1F000, 0x1F000}, {UINT32_MAX, UINT32_MAX}};
  for (const Case& c : cases) EXPECT_EQ(c.size, thread_stack_size(c.requested)) << c.requested;
  for (uint32_t requested : {0u, 0x40000u}) {
    size_t size = 0;
    thread_t t;
    ASSERT_EQ(0, thread_create(&t, own_stack_size, &size, requested));
    pthread_join(t, nullptr);
    EXPECT_EQ(thread_stack_size(requested), size) << requested;
  }
}

// ---- Log lines ----------------------------------------------------------------

TEST(MacosLog, LinesCarryTheLowBitsOfPthreadSelfAsThreadId) {
  LogCapture capture;
  // The thread id, then the logging function's name.
  auto expected = [] { return "(" + std::to_string((uint32_t)(uintptr_t)pthread_self()) + ")("; };
  std::string own = expected(), other;
  LOG_E("from the test\n");
  std::thread([&] {
    other = expected();
    LOG_E("from a thread\n");
  }).join();
  ASSERT_NE(own, other);
  EXPECT_EQ(1u, capture.count(own + "TestBody): from the test"));
  EXPECT_EQ(1u, capture.count(other + "operator()): from a thread"));
  EXPECT_EQ((uint32_t)(uintptr_t)pthread_self(), sys_gettid());
}

}  // namespace
