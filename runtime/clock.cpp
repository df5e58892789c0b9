// The engine clock: system readings by default, a manual clock for tests.
#include "runtime/clock.h"

#include <atomic>
#include <cstdlib>

#include "runtime/thread.h"

namespace {

// The pair of fn and arg identifies a registration: removal compares both, so one function can
// serve several objects.
struct Waker {
  engine_clock_waker fn;
  void* arg;
};

// The two atomics let engine_clock_us read without the lock. The wall reading needs us and both
// bases from the same start, so it takes the lock.
struct ManualClock {
  std::atomic<int> on{0};
  std::atomic<uint64_t> us{0};               // engine reading while manual
  uint64_t wall_base_ms = 0;                 // wall reading when manual began (lock)
  uint64_t us_base = 0;                      // engine reading when manual began (lock)
  mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // guards the bases, wakers, tick
  cond_t tick = PTHREAD_COND_INITIALIZER;    // broadcast on every advance
  // Held while wakers run and while one is removed, so that a removed waker
  // is never running. Lock order: calling, then lock.
  mutex_t calling = PTHREAD_MUTEX_INITIALIZER;
  Waker* wakers = nullptr;                  // lock; malloc'd, grows
  int waker_count = 0;                      // lock
  int waker_room = 0;                       // lock
  uint64_t waits[ENGINE_CLOCK_WAITS] = {};  // lock; announced deadlines, 0 free
};

ManualClock g_clock;

// Calls every waker with the lock released (a waker may take other locks).
// The list cannot change meanwhile: add and remove wait for calling.
void wake_all(void) {
  // Held until the last callback returns, so a waker must not add or remove wakers or advance the
  // clock: it would wait for a mutex its own thread holds.
  mutex_lock(&g_clock.calling);
  mutex_lock(&g_clock.lock);
  int n = g_clock.waker_count;
  Waker* list = g_clock.wakers;
  // Broadcast under the lock, after the caller changed the time: a sleeper that has just compared
  // the time under this lock is already waiting and cannot miss it.
  cond_broadcast(&g_clock.tick);
  mutex_unlock(&g_clock.lock);
  for (int i = 0; i < n; i++) list[i].fn(list[i].arg);
  mutex_unlock(&g_clock.calling);
}

}  // namespace

uint64_t engine_clock_us(void) {
  if (g_clock.on.load(std::memory_order_acquire)) return g_clock.us.load(std::memory_order_acquire);
  return now_us();
}

uint64_t engine_clock_ms(void) {
  if (!g_clock.on.load(std::memory_order_acquire)) return wallclock_ms();
  mutex_lock(&g_clock.lock);
  // Wall time follows the engine reading in whole milliseconds: 2500 us after the start adds 2 ms.
  uint64_t ms = g_clock.wall_base_ms + (g_clock.us.load() - g_clock.us_base) / 1000;
  mutex_unlock(&g_clock.lock);
  return ms;
}

uint64_t engine_clock_s(void) { return engine_clock_ms() / 1000; }

uint64_t engine_clock_mono_s(void) { return engine_clock_us() / 1000000; }

// Engine time goes on from the system reading; a wall_ms of 0 does the same for wall time. A call
// while already manual starts over and drops earlier advances.
void engine_clock_manual(uint64_t wall_ms) {
  mutex_lock(&g_clock.lock);
  uint64_t us = now_us();
  g_clock.us_base = us;
  g_clock.wall_base_ms = wall_ms ? wall_ms : wallclock_ms();
  g_clock.us.store(us, std::memory_order_release);
  // Stored after the reading, so a thread that sees the manual clock on also sees its starting
  // value.
  g_clock.on.store(1, std::memory_order_release);
  mutex_unlock(&g_clock.lock);
  wake_all();
}

int engine_clock_advance(uint64_t us) {
  if (!g_clock.on.load(std::memory_order_acquire)) return -1;
  // The time moves before the wake-up, so woken threads compare their deadlines with the new
  // reading.
  g_clock.us.fetch_add(us, std::memory_order_acq_rel);
  wake_all();
  return 0;
}

// Readings return to the system clock, which may be behind an advanced manual one; deadlines taken
// from the latter then last that much longer.
void engine_clock_system(void) {
  g_clock.on.store(0, std::memory_order_release);
  wake_all();
}

int engine_clock_is_manual(void) { return g_clock.on.load(std::memory_order_acquire) ? 1 : 0; }

// Duplicates are not filtered: a pair added twice is called twice and needs two removals.
int engine_clock_add_waker(engine_clock_waker fn, void* arg) {
  if (!fn) return -1;
  mutex_lock(&g_clock.calling);
  mutex_lock(&g_clock.lock);
  int rc = 0;
  if (g_clock.waker_count == g_clock.waker_room) {
    int room = g_clock.waker_room ? g_clock.waker_room * 2 : 16;
    // The array may move here while wake_all walks it without the lock; holding calling rules that
    // out. If realloc fails, the old list stays in use.
    Waker* grown = static_cast<Waker*>(realloc(g_clock.wakers, (size_t)room * sizeof(Waker)));
    if (grown) {
      g_clock.wakers = grown;
      g_clock.waker_room = room;
    } else {
      rc = -1;
    }
  }
  if (rc == 0) g_clock.wakers[g_clock.waker_count++] = Waker{fn, arg};
  mutex_unlock(&g_clock.lock);
  mutex_unlock(&g_clock.calling);
  return rc;
}

// On return no call of the removed waker is running, so its arg may then be freed, provided the
// pair was registered once. An unknown pair changes nothing.
void engine_clock_remove_waker(engine_clock_waker fn, void* arg) {
  mutex_lock(&g_clock.calling);
  mutex_lock(&g_clock.lock);
  for (int i = 0; i < g_clock.waker_count; i++) {
    if (g_clock.wakers[i].fn == fn && g_clock.wakers[i].arg == arg) {
      // The last entry fills the gap, so wakers keep no fixed order.
      g_clock.wakers[i] = g_clock.wakers[--g_clock.waker_count];
      break;
    }
  }
  mutex_unlock(&g_clock.lock);
  mutex_unlock(&g_clock.calling);
}

int engine_clock_sleep_us(uint64_t us, const volatile int* stop) {
  return engine_clock_sleep_until_us(engine_clock_us() + us, stop);
}

namespace {

int stop_word_set(void* arg) { return *static_cast<const volatile int*>(arg) != 0; }

int sleep_until(uint64_t end, engine_clock_stopped stopped, void* arg) {
  for (;;) {
    // Tested before the time, so a stop already set answers 1 even when the deadline has passed.
    if (stopped && stopped(arg)) return 1;
    uint64_t now = engine_clock_us();
    if (now >= end) return 0;
    // Rounded up: with 1 us left the slice is 1 ms, not 0, which would spin until the deadline.
    uint64_t left_ms = (end - now + 999) / 1000;
    // Short slices bound how long a stop or a switch to the manual clock goes unnoticed.
    uint32_t slice = left_ms < 50 ? (uint32_t)left_ms : 50;
    if (!g_clock.on.load(std::memory_order_acquire)) {
      sleep_ms_once(slice);
      continue;
    }
    mutex_lock(&g_clock.lock);
    // Checked again under the lock, since the clock may have moved since the reading above. The
    // wait has a timeout because setting the stop condition does not signal tick.
    if (g_clock.on.load() && g_clock.us.load() < end) cond_wait_timeout(&g_clock.tick, &g_clock.lock, 50);
    mutex_unlock(&g_clock.lock);
  }
}

}  // namespace

int engine_clock_sleep_until_us(uint64_t end, const volatile int* stop) {
  // The cast only fits the void* parameter; stop_word_set restores const volatile and just reads
  // the word.
  return engine_clock_sleep_until_fn(end, stop ? stop_word_set : nullptr, const_cast<int*>(stop));
}

// The handle is the slot's index. Zero marks a free slot, so a zero deadline is refused. A full
// table also gives -1; the sleep itself still works but is not seen by engine_clock_next_wait.
int engine_clock_wait_begin(uint64_t deadline_us) {
  if (!deadline_us) return -1;
  mutex_lock(&g_clock.lock);
  int handle = -1;
  for (int i = 0; i < ENGINE_CLOCK_WAITS && handle < 0; i++) {
    if (g_clock.waits[i]) continue;
    g_clock.waits[i] = deadline_us;
    handle = i;
  }
  mutex_unlock(&g_clock.lock);
  return handle;
}

void engine_clock_wait_end(int handle) {
  // Accepts the -1 of a failed begin, so callers can pass the handle on unchecked.
  if (handle < 0 || handle >= ENGINE_CLOCK_WAITS) return;
  mutex_lock(&g_clock.lock);
  g_clock.waits[handle] = 0;
  mutex_unlock(&g_clock.lock);
}

// The earliest announced deadline, which may already have passed; 0 when none is announced.
uint64_t engine_clock_next_wait(void) {
  uint64_t next = 0;
  mutex_lock(&g_clock.lock);
  for (uint64_t d : g_clock.waits)
    if (d && (!next || d < next)) next = d;
  mutex_unlock(&g_clock.lock);
  return next;
}

uint64_t engine_clock_advance_to_next_wait(void) {
  if (!g_clock.on.load(std::memory_order_acquire)) return 0;
  uint64_t next = 0;
  mutex_lock(&g_clock.lock);
  for (uint64_t d : g_clock.waits)
    if (d && (!next || d < next)) next = d;
  uint64_t now = g_clock.us.load();
  // With deadlines 5000 and 8000 and the clock at 3000 this moves 2000. A passed deadline still
  // announced gives 0, so the clock stays until that waiter ends its wait.
  uint64_t moved = next > now ? next - now : 0;
  // Added, not stored, because engine_clock_advance changes the reading without this lock and its
  // step would be lost.
  if (moved) g_clock.us.fetch_add(moved);
  mutex_unlock(&g_clock.lock);
  // Called after the unlock, as wake_all takes calling before lock.
  if (moved) wake_all();
  return moved;
}

int engine_clock_sleep_until_fn(uint64_t end, engine_clock_stopped stopped, void* arg) {
  // Announced before sleeping, so that a test driving the clock can find this deadline and advance
  // to it.
  int handle = engine_clock_wait_begin(end);
  int r = sleep_until(end, stopped, arg);
  engine_clock_wait_end(handle);
  return r;
}
