// The engine clock: system readings by default, a manual clock for tests.
#include "runtime/clock.h"

#include <atomic>

#include "runtime/thread.h"

namespace {

struct Waker {
  engine_clock_waker fn;
  void* arg;
};

struct ManualClock {
  std::atomic<int> on{0};
  std::atomic<uint64_t> us{0};  // engine reading while manual
  uint64_t wall_base_ms = 0;    // wall reading when manual began (lock)
  uint64_t us_base = 0;         // engine reading when manual began (lock)
  mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // guards the bases, wakers, tick
  cond_t tick = PTHREAD_COND_INITIALIZER;    // broadcast on every advance
  Waker wakers[ENGINE_CLOCK_WAKERS] = {};    // lock
  int waker_count = 0;                       // lock
};

ManualClock g_clock;

// Calls every waker with the lock released (a waker may take other locks).
void wake_all(void) {
  Waker copy[ENGINE_CLOCK_WAKERS];
  mutex_lock(&g_clock.lock);
  int n = g_clock.waker_count;
  for (int i = 0; i < n; i++) copy[i] = g_clock.wakers[i];
  cond_broadcast(&g_clock.tick);
  mutex_unlock(&g_clock.lock);
  for (int i = 0; i < n; i++) copy[i].fn(copy[i].arg);
}

}  // namespace

uint64_t engine_clock_us(void) {
  if (g_clock.on.load(std::memory_order_acquire)) return g_clock.us.load(std::memory_order_acquire);
  return now_us();
}

uint64_t engine_clock_ms(void) {
  if (!g_clock.on.load(std::memory_order_acquire)) return wallclock_ms();
  mutex_lock(&g_clock.lock);
  uint64_t ms = g_clock.wall_base_ms + (g_clock.us.load() - g_clock.us_base) / 1000;
  mutex_unlock(&g_clock.lock);
  return ms;
}

uint64_t engine_clock_s(void) { return engine_clock_ms() / 1000; }

void engine_clock_manual(uint64_t wall_ms) {
  mutex_lock(&g_clock.lock);
  uint64_t us = now_us();
  g_clock.us_base = us;
  g_clock.wall_base_ms = wall_ms ? wall_ms : wallclock_ms();
  g_clock.us.store(us, std::memory_order_release);
  g_clock.on.store(1, std::memory_order_release);
  mutex_unlock(&g_clock.lock);
  wake_all();
}

int engine_clock_advance(uint64_t us) {
  if (!g_clock.on.load(std::memory_order_acquire)) return -1;
  g_clock.us.fetch_add(us, std::memory_order_acq_rel);
  wake_all();
  return 0;
}

void engine_clock_system(void) {
  g_clock.on.store(0, std::memory_order_release);
  wake_all();
}

int engine_clock_is_manual(void) { return g_clock.on.load(std::memory_order_acquire) ? 1 : 0; }

int engine_clock_add_waker(engine_clock_waker fn, void* arg) {
  if (!fn) return -1;
  mutex_lock(&g_clock.lock);
  int rc = -1;
  if (g_clock.waker_count < ENGINE_CLOCK_WAKERS) {
    g_clock.wakers[g_clock.waker_count++] = Waker{fn, arg};
    rc = 0;
  }
  mutex_unlock(&g_clock.lock);
  return rc;
}

void engine_clock_remove_waker(engine_clock_waker fn, void* arg) {
  mutex_lock(&g_clock.lock);
  for (int i = 0; i < g_clock.waker_count; i++) {
    if (g_clock.wakers[i].fn == fn && g_clock.wakers[i].arg == arg) {
      g_clock.wakers[i] = g_clock.wakers[--g_clock.waker_count];
      break;
    }
  }
  mutex_unlock(&g_clock.lock);
}

int engine_clock_sleep_us(uint64_t us, const volatile int* stop) {
  return engine_clock_sleep_until_us(engine_clock_us() + us, stop);
}

int engine_clock_sleep_until_us(uint64_t end, const volatile int* stop) {
  for (;;) {
    if (stop && *stop) return 1;
    uint64_t now = engine_clock_us();
    if (now >= end) return 0;
    uint64_t left_ms = (end - now + 999) / 1000;
    uint32_t slice = left_ms < 50 ? (uint32_t)left_ms : 50;
    if (!g_clock.on.load(std::memory_order_acquire)) {
      sleep_ms_once(slice);
      continue;
    }
    mutex_lock(&g_clock.lock);
    if (g_clock.on.load() && g_clock.us.load() < end) cond_wait_timeout(&g_clock.tick, &g_clock.lock, 50);
    mutex_unlock(&g_clock.lock);
  }
}
