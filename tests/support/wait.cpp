// Waits for test events, and the manual engine clock of a test's scope.
#include "support/wait.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include <dirent.h>
#include <unistd.h>

#include "runtime/clock.h"

namespace {

constexpr std::chrono::milliseconds kPoll(2);

}  // namespace

bool wait_for(const std::function<bool()>& pred, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(kPoll);
  }
  // Asks once more after the deadline, for an event that came during the last sleep or while this
  // thread was held up; with ms = 0 this is the only call.
  return pred();
}

void finish_within(const std::function<void()>& fn, int ms, const char* what) {
  // Shared with the thread and captured by value, as is fn, so neither depends on this call's
  // stack frame.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([fn, done] {
    fn();
    done->store(true);
  });
  if (!wait_for([&] { return done->load(); }, ms)) {
    fprintf(stderr, "FAILED: %s did not return within %d ms (a hang)\n", what, ms);
    fflush(stderr);
    // Leaves without running destructors or exit handlers, which could wait for the stuck thread
    // in turn.
    _exit(1);
  }
  t.join();
}

bool thread_is_blocked(uint32_t tid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%u/stat", tid);
  FILE* f = fopen(path, "r");
  if (!f) return false;
  char line[512];
  size_t n = fread(line, 1, sizeof line - 1, f);
  fclose(f);
  line[n] = '\0';
  // "tid (name) state ...": the name may hold spaces and parentheses.
  const char* end = strrchr(line, ')');
  // Counting from the last parenthesis, "7 (a) b) S 1" gives state S. A running thread (R) or one
  // that has ended gives false.
  return end && end[1] == ' ' && (end[2] == 'S' || end[2] == 'D');
}

// Linux keeps 15 characters of a thread's name, so a longer name given here matches nothing.
int process_threads_named(const char* name) {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return -1;
  int count = 0;
  while (struct dirent* d = readdir(tasks)) {
    if (d->d_name[0] == '.') continue;
    char path[300];
    snprintf(path, sizeof path, "/proc/self/task/%s/comm", d->d_name);
    FILE* f = fopen(path, "r");
    if (!f) continue;  // the thread ended meanwhile
    char comm[64] = "";
    if (fgets(comm, sizeof comm, f)) comm[strcspn(comm, "\n")] = '\0';
    fclose(f);
    count += strcmp(comm, name) == 0;
  }
  closedir(tasks);
  return count;
}

bool run_clock_until(const std::function<bool()>& pred, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    // Asked before each jump, so the clock is not moved once pred holds. The short real sleep
    // after a jump lets woken threads run and announce their next wait.
    if (pred()) return true;
    engine_clock_advance_to_next_wait();
    std::this_thread::sleep_for(kPoll);
  }
  return pred();
}

// Does not switch the clock to manual itself. The thread works on this frame's locals, so it is
// joined before they are read or go away.
int64_t run_on_clock(const std::function<int64_t()>& fn, uint64_t* engine_us) {
  std::atomic<bool> done{false};
  int64_t result = 0;
  uint64_t began = engine_clock_us();
  std::thread runner([&] {
    result = fn();
    done = true;
  });
  // A call that never returns fails its test by the program's time limit.
  while (!run_clock_until([&] { return done.load(); }, 60000)) {
  }
  runner.join();
  if (engine_us) *engine_us = engine_clock_us() - began;
  return result;
}

struct ClockRunner::State {
  std::atomic<bool> stop{false};
  std::thread runner;
};

ClockRunner::ClockRunner() : state_(new State) {
  // Switched before the thread starts, so its first advance already meets a manual clock.
  engine_clock_manual(0);
  state_->runner = std::thread([s = state_] {
    auto last = std::chrono::steady_clock::now();
    while (!s->stop.load()) {
      std::this_thread::sleep_for(kPoll);
      auto now = std::chrono::steady_clock::now();
      // Measured, not assumed to be 2 ms: if the sleep took 5 ms, the clock gains 5000 us before
      // the jump.
      uint64_t real_us = (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(now - last).count();
      last = now;
      engine_clock_advance(real_us);
      engine_clock_advance_to_next_wait();
    }
  });
}

ClockRunner::~ClockRunner() {
  // The order matters: the thread reads state_ until it is joined, and the system clock returns
  // only when nothing advances the manual one.
  state_->stop = true;
  state_->runner.join();
  delete state_;
  engine_clock_system();
}

ManualClockScope::ManualClockScope(uint64_t wall_ms) { engine_clock_manual(wall_ms); }

// Goes back to the system clock whatever was set before, so scopes do not nest: the inner one's
// end also ends the outer one's manual time.
ManualClockScope::~ManualClockScope() { engine_clock_system(); }
