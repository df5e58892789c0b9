// The send path over loopback TLS: an engine sends 100-byte texts to a second
// engine through the loopback service and waits for their acknowledgements.
//
//   BM_SendThroughput  messages per second from `message` to acknowledgement
//                      (items_per_second), 20000 messages per iteration
//   BM_SendThroughput16K  the same with 16 KB texts, 2000 per iteration
//   BM_SendLatency     one message at a time: the median, 90th and 99th
//                      percentile of send-to-acknowledgement in microseconds;
//                      per message the CPU time of the sending engine's
//                      worker and helpers (worker_us) and the worker's
//                      returns from its waits (waits: 1 when the message
//                      left while the worker was awake from the previous
//                      acknowledgement, 2 when it was woken for it)
//   BM_SendThroughputE2e  the same with end-to-end protection on (level 1,
//                      keys agreed first, peer states kept in memory by the
//                      engines' store)
//   BM_SendOnOff       messages per second from `message` to acknowledgement,
//                      protection off and on in alternating rounds of 20000
//                      in the same iteration: counters off_per_s, on_per_s
//                      and on_off (their ratio)
//   BM_ReceiveOnOff    messages per second from `message` to the receiver's
//                      on_message, protection off and on in alternating
//                      rounds of 20000 in the same iteration: counters
//                      off_per_s, on_per_s and on_off (their ratio)
//   BM_SendCpu         the sending engine's CPU time per 100-byte message,
//                      protection off, read from the CPU clocks of its
//                      threads: app_us (the thread calling `message`,
//                      listener echoes included) and worker_us (the worker:
//                      batches, TLS writes, acknowledgements and their
//                      status reports; and the engine's helper threads,
//                      which unprotected records leave unstarted: they
//                      start with the first protected record); client_us is
//                      their sum. The engine has no other thread.
//
// The two on/off benchmarks also count the CPU time of all engine threads
// per message (the sending thread's `message` calls, both engines' workers
// and their helper threads, each from its own CPU clock; the loopback
// service's threads are not counted): off_cpu_us, on_cpu_us and cpu_on_off
// (their ratio), and the cores those threads kept busy (off_cores,
// on_cores); process_off_us and process_on_us count the whole process, the
// loopback service's threads (its TLS both ways) included. Run under
// `taskset -c 0` the engines start no helper threads.
//
// The set-up (service, engines, pacing) is loopback_send.h's.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/sealing.h"
#include "loopback_send.h"

namespace {

using namespace loopback_send;

const std::string& text100() {
  static const std::string t(100, 'm');
  return t;
}

void send_throughput(benchmark::State& state, Setup* s, const std::string& text) {
  if (!s->ok) {
    state.SkipWithError("the loopback service or an engine did not come up");
    return;
  }
  const uint32_t count = (uint32_t)state.range(0);
  uint32_t id = 1;
  for (auto _ : state) {
    uint64_t target = s->sender_events.acked.load() + count;
    for (uint32_t i = 0; i < count; i++) send_one(s->sender, id++, text);
    if (!wait_acked(&s->sender_events, target)) {
      state.SkipWithError("acknowledgements did not arrive");
      return;
    }
  }
  state.SetItemsProcessed((int64_t)state.iterations() * count);
  TsStats st = test_service_stats(&s->service);
  if (st.batches) state.counters["records_per_batch"] = (double)st.records / (double)st.batches;
}
void BM_SendThroughput(benchmark::State& state) { send_throughput(state, setup(), text100()); }
BENCHMARK(BM_SendThroughput)->Arg(20000)->UseRealTime()->Unit(benchmark::kMillisecond);

// 16 KB texts: one per batch (two do not fit its 32000 bytes).
void BM_SendThroughput16K(benchmark::State& state) {
  static const std::string text(16384, 'm');
  send_throughput(state, setup(), text);
}
BENCHMARK(BM_SendThroughput16K)->Arg(2000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SendThroughputE2e(benchmark::State& state) {
  Setup* s = setup_e2e();
  send_throughput(state, s, text100());
  if (s->ok && s->sender->e2e_get_peer_status("receiver") != 1) state.SkipWithError("protection did not stay on");
}
BENCHMARK(BM_SendThroughputE2e)->Arg(20000)->UseRealTime()->Unit(benchmark::kMillisecond);

// Nanoseconds of CPU time on a clock (0 when it cannot be read).
uint64_t cpu_ns(clockid_t clock) {
  struct timespec ts;
  if (clock_gettime(clock, &ts) != 0) return 0;
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

uint64_t thread_cpu_ns(pthread_t t) {
  clockid_t clock;
  return pthread_getcpuclockid(t, &clock) == 0 ? cpu_ns(clock) : 0;
}

// CPU time so far of an engine's worker and its helper threads.
uint64_t engine_cpu_ns(CAPI* e) {
  uint64_t sum = e->worker_started ? thread_cpu_ns(e->worker_thread) : 0;
  const SealQueue* q = e->queue.sealing;
  if (q && q->crew_started > 0)
    for (int i = 0; i < q->crew.count; i++) sum += thread_cpu_ns(q->crew.threads[i]);
  return sum;
}

uint64_t engines_cpu_ns(Setup* s) { return engine_cpu_ns(s->sender) + engine_cpu_ns(s->receiver); }

struct Round {
  double seconds = -1;   // -1: not all counted within 30 s
  double cpu_s = 0;      // of the engine threads, the sending thread's calls included
  double process_s = 0;  // of the whole process, the loopback service's threads included
};

// Sends count texts and waits until `reached` counted them all. The engines'
// threads are read once the count is reached and again after a short pause
// (the helpers' time awake after the last work belongs to the round).
Round timed_round(Setup* s, WaitCount* reached, uint32_t* id, uint32_t count) {
  Round r;
  const uint64_t target = reached->load() + count;
  const uint64_t process_before = cpu_ns(CLOCK_PROCESS_CPUTIME_ID);
  const uint64_t engines_before = engines_cpu_ns(s);
  const uint64_t sender_before = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
  const auto start = Clock::now();
  for (uint32_t i = 0; i < count; i++) send_one(s->sender, (*id)++, text100());
  const uint64_t sender_cpu = cpu_ns(CLOCK_THREAD_CPUTIME_ID) - sender_before;
  if (!reached->wait(target, 30)) return r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  r.cpu_s = double(engines_cpu_ns(s) - engines_before + sender_cpu) / 1e9;
  r.process_s = double(cpu_ns(CLOCK_PROCESS_CPUTIME_ID) - process_before) / 1e9;
  return r;
}

// Protection off and on in alternating rounds of the same iteration, so that
// both see the same machine; receiving: counted at the receiver, else at the
// sender's acknowledgements.
void on_off(benchmark::State& state, bool receiving) {
  Setup* off = setup();
  Setup* on = setup_e2e();
  if (!off->ok || !on->ok) {
    state.SkipWithError("the loopback service or an engine did not come up");
    return;
  }
  auto counted = [receiving](Setup* s) { return receiving ? &s->receiver_events.received : &s->sender_events.acked; };
  const uint32_t count = (uint32_t)state.range(0);
  static uint32_t off_id = 1000000, on_id = 1000000;
  double off_s = 0, on_s = 0, off_cpu = 0, on_cpu = 0, off_process = 0, on_process = 0;
  for (auto _ : state) {
    const Round a = timed_round(off, counted(off), &off_id, count);
    const Round b = timed_round(on, counted(on), &on_id, count);
    if (a.seconds < 0 || b.seconds < 0) {
      state.SkipWithError(receiving ? "messages did not arrive" : "acknowledgements did not arrive");
      return;
    }
    off_s += a.seconds;
    on_s += b.seconds;
    off_cpu += a.cpu_s;
    on_cpu += b.cpu_s;
    off_process += a.process_s;
    on_process += b.process_s;
  }
  const double n = (double)state.iterations() * count;
  state.counters["off_per_s"] = n / off_s;
  state.counters["on_per_s"] = n / on_s;
  state.counters["on_off"] = off_s / on_s;
  state.counters["off_cpu_us"] = off_cpu / n * 1e6;
  state.counters["on_cpu_us"] = on_cpu / n * 1e6;
  state.counters["cpu_on_off"] = off_cpu > 0 ? on_cpu / off_cpu : 0;
  state.counters["process_off_us"] = off_process / n * 1e6;
  state.counters["process_on_us"] = on_process / n * 1e6;
  state.counters["off_cores"] = off_cpu / off_s;
  state.counters["on_cores"] = on_cpu / on_s;
  if (on->sender->e2e_get_peer_status("receiver") != 1 || on->receiver->e2e_get_peer_status("sender") != 1) {
    state.SkipWithError("protection did not stay on");
  }
}
void BM_SendOnOff(benchmark::State& state) { on_off(state, false); }
BENCHMARK(BM_SendOnOff)->Arg(20000)->UseRealTime()->Unit(benchmark::kMillisecond);
void BM_ReceiveOnOff(benchmark::State& state) { on_off(state, true); }
BENCHMARK(BM_ReceiveOnOff)->Arg(20000)->UseRealTime()->Unit(benchmark::kMillisecond);

// Seconds of CPU time the clock has counted; 0 when it cannot be read.
double cpu_seconds(clockid_t clock) {
  timespec t;
  if (clock_gettime(clock, &t) != 0) return 0;
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

void BM_SendCpu(benchmark::State& state) {
  Setup* s = setup();
  if (!s->ok || !s->sender->worker_started) {
    state.SkipWithError("the loopback service or an engine did not come up");
    return;
  }
  const uint32_t count = (uint32_t)state.range(0);
  static uint32_t id = 2000000;
  double app = 0, worker = 0;
  for (auto _ : state) {
    const uint64_t target = s->sender_events.acked.load() + count;
    const double app0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const uint64_t worker0 = engine_cpu_ns(s->sender);
    for (uint32_t i = 0; i < count; i++) send_one(s->sender, id++, text100());
    if (!wait_acked(&s->sender_events, target)) {
      state.SkipWithError("acknowledgements did not arrive");
      return;
    }
    app += cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - app0;
    worker += double(engine_cpu_ns(s->sender) - worker0) / 1e9;
  }
  const double n = (double)state.iterations() * count;
  state.SetItemsProcessed((int64_t)n);
  state.counters["app_us"] = app / n * 1e6;
  state.counters["worker_us"] = worker / n * 1e6;
  state.counters["client_us"] = (app + worker) / n * 1e6;
}
BENCHMARK(BM_SendCpu)->Arg(20000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SendLatency(benchmark::State& state) {
  Setup* s = setup();
  if (!s->ok) {
    state.SkipWithError("the loopback service or an engine did not come up");
    return;
  }
  std::vector<double> us;
  us.reserve(100000);
  uint32_t id = 0x40000000;
  const uint32_t waits0 = s->sender->worker.wait_ends.load();
  const uint64_t worker0 = engine_cpu_ns(s->sender);
  for (auto _ : state) {
    uint64_t target = s->sender_events.acked.load() + 1;
    auto t0 = Clock::now();
    send_one(s->sender, id++, text100());
    if (!s->sender_events.acked.spin(target, 30)) {
      state.SkipWithError("acknowledgement did not arrive");
      return;
    }
    double d = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(d);
    us.push_back(d * 1e6);
  }
  if (!us.empty()) {
    const double n = (double)us.size();
    state.counters["worker_us"] = double(engine_cpu_ns(s->sender) - worker0) / n / 1e3;
    state.counters["waits"] = double(s->sender->worker.wait_ends.load() - waits0) / n;
  }
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us.empty() ? 0.0 : us[(size_t)(q * (double)(us.size() - 1))]; };
  state.counters["median_us"] = at(0.5);
  state.counters["p90_us"] = at(0.9);
  state.counters["p99_us"] = at(0.99);
}
BENCHMARK(BM_SendLatency)->UseManualTime()->Iterations(5000)->Unit(benchmark::kMicrosecond);

}  // namespace
