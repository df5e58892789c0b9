// Many producers on one job queue, and the hand-over between a worker that
// runs out of jobs and a producer that adds one at that moment.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "jobq_fixture.h"
#include "runtime/jobq.h"

namespace {

struct Counters {
  std::atomic<int> running{0};
  std::atomic<int> max_running{0};
  std::atomic<int> done{0};
};

struct Job {
  ListItem item;
  Counters* counters;
  std::atomic<int> runs;
};

int count_job(void* payload) {
  Job* j = (Job*)payload;
  Counters* c = j->counters;
  int now = ++c->running;
  int seen = c->max_running.load();
  while (now > seen && !c->max_running.compare_exchange_weak(seen, now)) {
  }
  j->runs++;
  --c->running;
  ++c->done;
  return 0;
}

void many_producers(uint32_t max, uint32_t initial, uint32_t blocking) {
  constexpr int kProducers = 8;
  constexpr int kJobsEach = 2500;
  Counters counters;
  JobQueue* q = make_queue(count_job, max, initial, blocking);
  ASSERT_NE(nullptr, q);
  std::vector<Job> jobs(kProducers * kJobsEach);
  for (auto& j : jobs) {
    j.item.next = nullptr;
    j.item.payload = &j;
    j.counters = &counters;
    j.runs = 0;
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kJobsEach; i++) jobq_add(q, &jobs[p * kJobsEach + i].item, i % 10 == 0);
    });
  }
  for (auto& t : producers) t.join();
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (counters.done.load() < (int)jobs.size() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ((int)jobs.size(), counters.done.load());
  for (size_t i = 0; i < jobs.size(); i++) ASSERT_EQ(1, jobs[i].runs.load()) << i;
  EXPECT_LE(counters.max_running.load(), (int)max);
  EXPECT_LE(workers_of(q), max);
  if (!blocking) {
    while (workers_of(q) != 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(0u, workers_of(q));
  }
}

TEST(JobQueueConcurrency, ManyProducersEveryJobRunsOnce) { many_producers(4, 0, 0); }

TEST(JobQueueConcurrency, ManyProducersBlockingQueue) { many_producers(4, 2, 1); }

// A worker that found no job and a producer adding one meet at the queue's
// mutex. The test holds that mutex, lets a producer queue up on it, then lets
// the only worker finish its job and queue up behind; on release the
// producer normally goes first and finds the worker still counted. The job
// it adds must run without waiting for another add, whichever goes first.
struct Step {
  ListItem item;
  std::atomic<int>* gate;  // the job waits while *gate is 0 (NULL: no wait)
  std::atomic<int>* finished;
};

int step_job(void* payload) {
  Step* s = (Step*)payload;
  while (s->gate && s->gate->load() == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
  ++*s->finished;
  return 0;
}

TEST(JobQueueConcurrency, JobAddedWhileWorkerEndsIsNotStranded) {
  JobQueue* q = make_queue(step_job, 1, 0, 0);
  ASSERT_NE(nullptr, q);
  constexpr int kRounds = 20;
  std::vector<Step> steps(2 * kRounds);
  std::atomic<int> finished{0};
  for (int r = 0; r < kRounds; r++) {
    std::atomic<int> gate{0};
    Step* first = &steps[2 * r];
    Step* second = &steps[2 * r + 1];
    *first = Step{{nullptr, first}, &gate, &finished};
    *second = Step{{nullptr, second}, nullptr, &finished};
    jobq_add(q, &first->item, 0);  // the only worker runs it and waits at the gate

    mutex_lock(&q->mutex);
    std::thread producer([&] { jobq_add(q, &second->item, 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // producer waits on the mutex
    gate = 1;
    while (finished.load() != 2 * r + 1) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // worker finds no job, waits on the mutex
    mutex_unlock(&q->mutex);
    producer.join();

    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (finished.load() != 2 * r + 2 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(2 * r + 2, finished.load()) << "round " << r << ": the added job was left waiting";
    while (workers_of(q) != 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(0u, workers_of(q));
  }
}

}  // namespace
