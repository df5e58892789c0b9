// Clocks and signals of the Windows build: gettimeofday and clock_gettime
// over the system time and the performance counter; sigaction and
// sigemptyset over signal().
#include "compat.h"

#include <errno.h>

#include <atomic>

namespace {

// Milliseconds between 1601 (file times) and 1970.
const int64_t kEpochDifferenceMs = 11644473600000LL;
const int64_t kNsPerSecond = 1000000000LL;

// The performance counter's ticks per second, read once; every first caller
// stores the same value.
std::atomic<int64_t> g_frequency{0};

int64_t counter_frequency() {
  int64_t frequency = g_frequency.load(std::memory_order_relaxed);
  if (frequency == 0) {
    LARGE_INTEGER value;
    QueryPerformanceFrequency(&value);
    frequency = value.QuadPart;
    g_frequency.store(frequency, std::memory_order_relaxed);
  }
  return frequency;
}

int64_t wall_clock_ms() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  ULARGE_INTEGER ticks;
  ticks.LowPart = ft.dwLowDateTime;
  ticks.HighPart = ft.dwHighDateTime;
  return static_cast<int64_t>(ticks.QuadPart / 10000) - kEpochDifferenceMs;
}

}  // namespace

int win_gettimeofday(struct timeval* tv, void*) {
  int64_t ms = wall_clock_ms();
  tv->tv_sec = static_cast<long>(ms / 1000);
  tv->tv_usec = static_cast<long>(ms % 1000) * 1000;
  return 0;
}

int win_clock_gettime(int id, struct timespec* ts) {
  if (id == 0) {
    int64_t ms = wall_clock_ms();
    ts->tv_sec = static_cast<time_t>(ms / 1000);
    ts->tv_nsec = static_cast<long>(ms % 1000) * 1000000;
    return 0;
  }
  if (id != 1 && id != 4) {
    errno = EINVAL;
    return -1;
  }
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  int64_t frequency = counter_frequency();
  ts->tv_sec = static_cast<time_t>(counter.QuadPart / frequency);
  ts->tv_nsec = static_cast<long>((counter.QuadPart % frequency) * kNsPerSecond / frequency);
  return 0;
}

int win_sigaction(int sig, const struct win_sigaction* action, struct win_sigaction* old) {
  if (sig <= 0) {
    errno = EINVAL;
    return -1;
  }
  __p_sig_fn_t previous;
  if (action) {
    previous = signal(sig, action->sa_handler);
  } else {  // Windows has no query: put the handler back at once
    previous = signal(sig, SIG_DFL);
    if (previous != SIG_ERR) signal(sig, previous);
  }
  if (previous == SIG_ERR) {
    errno = EINVAL;
    return -1;
  }
  if (old) {
    old->sa_handler = previous;
    old->sa_mask = 0;
    old->sa_flags = 0;
  }
  return 0;
}

int win_sigemptyset(win_sigset_t* set) {
  if (!set) {
    errno = EINVAL;
    return -1;
  }
  *set = 0;
  return 0;
}
