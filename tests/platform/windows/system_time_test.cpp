// Clocks and signals of the Windows build, run under wine.
#include "platform/windows/compat.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>

namespace {

// Checks that the clock calls fill in sane times and reject unknown ids, and that a signal handler
// can be installed, read back, raised and removed. Clock results are judged by range, by order, or
// against time() readings taken on both sides. The signal tests share a global that the handler
// writes, and the one that installs a handler puts the default back at its end.
TEST(ClockGettime, OnlyTheRealTimeAndMonotonicIds) {
  struct Row {
    int id;
    int result;
  };
  const Row rows[] = {{0, 0}, {1, 0}, {4, 0}, {2, -1}, {3, -1}, {5, -1}, {-1, -1}, {1000, -1}};
  for (const Row& row : rows) {
    // Starts out negative, so a call that returns 0 without filling in the nanoseconds fails the
    // range check.
    struct timespec ts = {-7, -7};
    errno = 0;
    EXPECT_EQ(clock_gettime(row.id, &ts), row.result) << row.id;
    if (row.result == 0) {
      EXPECT_GE(ts.tv_nsec, 0) << row.id;
      EXPECT_LT(ts.tv_nsec, 1000000000) << row.id;
    } else {
      EXPECT_EQ(errno, EINVAL) << row.id;
    }
  }
}

TEST(ClockGettime, MonotonicReadingsNeverDecrease) {
  for (int id : {1, 4}) {
    struct timespec before;
    ASSERT_EQ(clock_gettime(id, &before), 0);
    for (int i = 0; i < 200000; i++) {
      struct timespec now;
      ASSERT_EQ(clock_gettime(id, &now), 0);
      // Nanoseconds count only within the same second: 5.999999999 then 6.000000001 is an increase
      // although tv_nsec drops.
      ASSERT_TRUE(now.tv_sec > before.tv_sec || (now.tv_sec == before.tv_sec && now.tv_nsec >= before.tv_nsec))
          << id << ": " << before.tv_sec << "." << before.tv_nsec << " then " << now.tv_sec << "." << now.tv_nsec;
      before = now;
    }
  }
}

// The wall clock of both calls is the system's: whole milliseconds since 1970.
TEST(WallClock, ReadsTheSystemTimeInMilliseconds) {
  struct timeval tv;
  struct timespec ts;
  // Both clock reads must stay between the two time() calls; a second that ticks over midway then
  // still falls inside the range.
  time_t before = time(nullptr);
  ASSERT_EQ(gettimeofday(&tv, nullptr), 0);
  ASSERT_EQ(clock_gettime(0, &ts), 0);
  time_t after = time(nullptr);
  EXPECT_GE(tv.tv_sec, before);
  EXPECT_LE(tv.tv_sec, after);
  EXPECT_GE(ts.tv_sec, before);
  EXPECT_LE(ts.tv_sec, after);
  EXPECT_EQ(tv.tv_usec % 1000, 0);
  EXPECT_LT(tv.tv_usec, 1000000);
  EXPECT_EQ(ts.tv_nsec % 1000000, 0);
}

int g_caught = 0;
void catch_signal(int sig) { g_caught = sig; }

TEST(Sigaction, InstallsReadsAndReturnsTheHandler) {
  struct sigaction action = {}, old = {};
  action.sa_handler = catch_signal;
  ASSERT_EQ(sigemptyset(&action.sa_mask), 0);
  ASSERT_EQ(sigaction(SIGTERM, &action, &old), 0);
  // Holds only while no handler is installed for SIGTERM, hence the reset to SIG_DFL at the end.
  EXPECT_EQ(old.sa_handler, SIG_DFL);
  // Reading leaves the handler in place.
  struct sigaction current = {};
  ASSERT_EQ(sigaction(SIGTERM, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, catch_signal);
  ASSERT_EQ(sigaction(SIGTERM, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, catch_signal);
  g_caught = 0;
  // raise() returns after the handler has run, so g_caught can be checked at once.
  ASSERT_EQ(raise(SIGTERM), 0);
  EXPECT_EQ(g_caught, SIGTERM);
  action.sa_handler = SIG_DFL;
  EXPECT_EQ(sigaction(SIGTERM, &action, nullptr), 0);
}

TEST(Sigaction, RefusesSignalsItCannotInstall) {
  struct sigaction action = {};
  action.sa_handler = catch_signal;
  for (int sig : {0, -1, 999}) {
    errno = 0;
    EXPECT_EQ(sigaction(sig, &action, nullptr), -1) << sig;
    EXPECT_EQ(errno, EINVAL) << sig;
  }
}

TEST(Sigemptyset, ZeroesTheSetAndRefusesNull) {
  sigset_t set = 0xFFFFFFFFu;
  EXPECT_EQ(sizeof(set), 4u);
  EXPECT_EQ(sigemptyset(&set), 0);
  EXPECT_EQ(set, 0u);
  errno = 0;
  EXPECT_EQ(sigemptyset(nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
