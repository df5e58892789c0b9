// Waiting in tests: for an event with a deadline of real time, and the
// engine clock switched to manual time for a test's scope.
//
// A test never sleeps a fixed time to let something happen: it waits for
// the event, with a deadline set from the fault the wait would hide (a
// deadline is only reached when the test fails). Time the engine sets
// (holds, back-offs, time-outs, keepalives) runs on the engine clock: a test
// makes it pass with engine_clock_advance, not by waiting.
#pragma once

#include <cstdint>
#include <functional>

// Polls pred (every 2 ms) until it holds or ms of real time passed; pred's
// last answer.
bool wait_for(const std::function<bool()>& pred, int ms = 10000);

// Runs fn on a thread of its own and waits up to ms of real time for it to
// return. A fn still running then is a hang (a deadlock, a join that waits
// for good): the process ends at once with exit status 1 after printing
// what hung, since the stuck threads cannot be cleaned up.
void finish_within(const std::function<void()>& fn, int ms, const char* what);

// Whether the thread tid of this process is blocked (asleep in the kernel:
// on a mutex, a condition, a socket), read from /proc. For tests that must
// know a thread reached a lock before they let go of it.
bool thread_is_blocked(uint32_t tid);
// How many threads of this process bear name now, read from /proc; -1 when
// it cannot be read.
int process_threads_named(const char* name);

// 1 s and 1 ms of the engine clock, for engine_clock_advance.
constexpr uint64_t kClockSecond = 1000000;
constexpr uint64_t kClockMs = 1000;

// Runs a manual engine clock to each deadline announced as waited for
// (engine_clock_next_wait: sleeps, the worker's waits between attempts)
// until pred holds or ms of real time passed; pred's last answer. Waits
// between attempts then pass at once, while network exchanges and the
// response time-outs that guard them (not announced) keep their real pace.
bool run_clock_until(const std::function<bool()>& pred, int ms = 20000);

// Calls fn on a thread of its own while the clock runs as run_clock_until
// does, until fn returns; fn's result. *engine_us (when given): how much
// engine time passed meanwhile.
int64_t run_on_clock(const std::function<int64_t()>& fn, uint64_t* engine_us = nullptr);

// For the scope, the engine clock keeps pace with real time and jumps to
// every deadline announced as waited for (a thread of its own does both,
// every 2 ms): waits between connection attempts and sleeps pass at once,
// while pacing, keepalives and response time-outs run as on the system
// clock. For tests of whole engines that reconnect, whose figures they do
// not check.
class ClockRunner {
 public:
  ClockRunner();
  ~ClockRunner();
  ClockRunner(const ClockRunner&) = delete;
  ClockRunner& operator=(const ClockRunner&) = delete;

 private:
  struct State;
  State* state_;
};

// The engine clock stands still for the scope (manual time, starting at
// wall_ms; 0: the present) and reads the system again after it.
struct ManualClockScope {
  explicit ManualClockScope(uint64_t wall_ms = 0);
  ~ManualClockScope();
  ManualClockScope(const ManualClockScope&) = delete;
  ManualClockScope& operator=(const ManualClockScope&) = delete;
};
