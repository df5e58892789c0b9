#include "runtime/crew.h"

#if defined(__linux__)
#include <sched.h>
#endif

#include <thread>

namespace {

enum { CREW_SPIN_PAUSES = 64 };  // pauses between two looks for work while spinning

void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Takes items of the posted job, if one is out. 1 when it ran any.
int join_job(Crew* c) {
  mutex_lock(&c->lock);
  crew_item_fn fn = c->run_fn.load(std::memory_order_acquire);
  if (!fn) {
    mutex_unlock(&c->lock);
    return 0;
  }
  void* arg = c->run_arg;
  const uint32_t n = c->run_count.load();
  c->inside++;
  // Items are left for another helper: it wakes too (each wake is paid by
  // a helper, not by the thread that handed the job out).
  if (c->sleeping.load() > 0 && c->run_next.load() + 1 < n) cond_signal(&c->wake);
  mutex_unlock(&c->lock);
  int ran = 0;
  for (uint32_t i; (i = c->run_next.fetch_add(1)) < n;) {
    fn(arg, i);
    ran = 1;
  }
  mutex_lock(&c->lock);
  if (--c->inside == 0) cond_signal(&c->done);
  mutex_unlock(&c->lock);
  return ran;
}

// Whether a posted job has items no one took yet: a helper that finds them
// all taken leaves the lock alone (the owner takes it to finish the job).
bool items_left(Crew* c) {
  return c->run_fn.load(std::memory_order_acquire) &&
         c->run_next.load(std::memory_order_relaxed) < c->run_count.load(std::memory_order_relaxed);
}

// Whether there is work for a helper; under the lock.
bool work_waits(Crew* c) { return c->stopping.load() || items_left(c) || (c->ready && c->ready(c->poll_arg)); }

void* helper_main(void* arg) {
  Crew* c = static_cast<Crew*>(arg);
  uint64_t credit = 0;      // spinning earned by work and not spent yet
  uint64_t idle_since = 0;  // when the look that found nothing began
  uint64_t last = clock_ns();
  while (!c->stopping.load()) {
    int worked = 0;
    if (items_left(c)) worked |= join_job(c);
    if (c->poll) worked |= c->poll(c->poll_arg);
    const uint64_t now = clock_ns();
    if (worked) {
      // The spin that led here is spent; a share of the work is earned.
      const uint64_t spun = idle_since ? last - idle_since : 0;
      credit = credit > spun ? credit - spun : 0;
      credit += (now - last) / CREW_SPIN_SHARE;
      const uint64_t cap = c->spin_ns.load(std::memory_order_relaxed);
      if (credit > cap) credit = cap;
      idle_since = 0;
      last = now;
      continue;
    }
    if (!idle_since) idle_since = now;
    last = now;
    if (now - idle_since < credit) {
      // Long enough that reading the clock is a small part of it.
      for (int i = 0; i < CREW_SPIN_PAUSES; i++) cpu_pause();
      continue;
    }
    // Counted asleep first, then a last look: work made visible before
    // that look is seen, and work made after it finds this helper counted
    // and signals under the lock, which this helper holds until it waits.
    mutex_lock(&c->lock);
    c->sleeping.fetch_add(1);
    if (!work_waits(c)) cond_wait_timeout(&c->wake, &c->lock, 0);
    c->sleeping.fetch_sub(1);
    mutex_unlock(&c->lock);
    credit = 0;
    idle_since = 0;
    last = clock_ns();
  }
  return nullptr;
}

}  // namespace

void crew_wait_for(const std::atomic<uint8_t>* state, uint8_t value) {
  for (int spins = 0; state->load(std::memory_order_acquire) != value; spins++) {
    if (spins < 256) cpu_pause();
    else std::this_thread::yield();
  }
}

int crew_cores() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
#endif
  return int(std::thread::hardware_concurrency());
}

int crew_helpers_for_machine(int max) {
  int n = crew_cores() - 1;
  if (n > max) n = max;
  return n > 0 ? n : 0;
}

int crew_start(Crew* c, int helpers, crew_poll_fn poll, crew_ready_fn ready, void* poll_arg) {
  c->count = 0;
  c->spin_ns.store(crew_cores() >= 4 ? uint64_t(CREW_SPIN_US) * 1000u : 0);
  c->poll = poll;
  c->ready = ready;
  c->poll_arg = poll_arg;
  c->stopping.store(0);
  c->sleeping.store(0);
  c->run_fn.store(nullptr);
  c->run_arg = nullptr;
  c->run_count.store(0);
  c->run_next.store(0);
  c->inside = 0;
  if (mutex_init(&c->lock) != 0) return -1;
  if (cond_init(&c->wake) != 0) {
    mutex_destroy(&c->lock);
    return -1;
  }
  if (cond_init(&c->done) != 0) {
    cond_destroy(&c->wake);
    mutex_destroy(&c->lock);
    return -1;
  }
  if (helpers > int(CREW_HELPERS_MAX)) helpers = CREW_HELPERS_MAX;
  for (int i = 0; i < helpers; i++) {
    if (thread_create(&c->threads[c->count], helper_main, c, 0) != 0) break;
    c->count++;
  }
  return 0;
}

void crew_stop(Crew* c) {
  mutex_lock(&c->lock);
  c->stopping.store(1);
  cond_broadcast(&c->wake);
  mutex_unlock(&c->lock);
  for (int i = 0; i < c->count; i++) pthread_join(c->threads[i], nullptr);
  c->count = 0;
  cond_destroy(&c->done);
  cond_destroy(&c->wake);
  mutex_destroy(&c->lock);
}

void crew_notify(Crew* c) {
  if (c->count == 0 || c->sleeping.load() == 0) return;
  mutex_lock(&c->lock);
  cond_signal(&c->wake);
  mutex_unlock(&c->lock);
}

namespace {

void publish(Crew* c, uint32_t count, crew_item_fn fn, void* arg) {
  mutex_lock(&c->lock);
  c->run_arg = arg;
  c->run_count.store(count);
  c->run_next.store(0);
  c->run_fn.store(fn, std::memory_order_release);
  if (c->sleeping.load() > 0) cond_signal(&c->wake);
  mutex_unlock(&c->lock);
}

}  // namespace

int crew_post(Crew* c, uint32_t count, crew_item_fn fn, void* arg) {
  if (c->count == 0) return -1;
  publish(c, count, fn, arg);
  return 0;
}

void crew_finish(Crew* c) {
  mutex_lock(&c->lock);
  c->run_fn.store(nullptr);
  c->run_next.store(c->run_count.load());  // the items not taken stay so
  while (c->inside > 0) cond_wait_timeout(&c->done, &c->lock, 0);
  mutex_unlock(&c->lock);
}
