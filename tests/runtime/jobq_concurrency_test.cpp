// Many producers on one job queue, and the hand-over between a worker that
// runs out of jobs and a producer that adds one at that moment.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "jobq_fixture.h"
#include "runtime/jobq.h"
#include "support/wait.h"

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
  wait_for([&] { return counters.done.load() >= (int)jobs.size(); }, 60000);
  ASSERT_EQ((int)jobs.size(), counters.done.load());
  for (size_t i = 0; i < jobs.size(); i++) ASSERT_EQ(1, jobs[i].runs.load()) << i;
  EXPECT_LE(counters.max_running.load(), (int)max);
  EXPECT_LE(workers_of(q), max);
  if (!blocking) {
    EXPECT_TRUE(wait_for([&] { return workers_of(q) == 0; }, 60000)) << workers_of(q);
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
  std::atomic<uint32_t>* worker_tid;  // set to the running worker's thread id
};

int step_job(void* payload) {
  Step* s = (Step*)payload;
  *s->worker_tid = sys_gettid();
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
  std::atomic<uint32_t> worker_tid{0};
  for (int r = 0; r < kRounds; r++) {
    std::atomic<int> gate{0};
    std::atomic<uint32_t> producer_tid{0};
    Step* first = &steps[2 * r];
    Step* second = &steps[2 * r + 1];
    *first = Step{{nullptr, first}, &gate, &finished, &worker_tid};
    *second = Step{{nullptr, second}, nullptr, &finished, &worker_tid};
    worker_tid = 0;
    jobq_add(q, &first->item, 0);  // the only worker runs it and waits at the gate

    mutex_lock(&q->mutex);
    std::thread producer([&] {
      producer_tid = sys_gettid();
      jobq_add(q, &second->item, 0);
    });
    // A producer that has its id set blocks next on the mutex, and a
    // worker past its job on the mutex too: nothing else puts them to sleep.
    EXPECT_TRUE(wait_for([&] { return producer_tid != 0 && thread_is_blocked(producer_tid); }, 20000));
    gate = 1;
    EXPECT_TRUE(wait_for([&] { return finished.load() == 2 * r + 1 && thread_is_blocked(worker_tid); }, 20000));
    mutex_unlock(&q->mutex);
    producer.join();

    ASSERT_TRUE(wait_for([&] { return finished.load() == 2 * r + 2; }, 20000))
        << "round " << r << ": the added job was left waiting";
    ASSERT_TRUE(wait_for([&] { return workers_of(q) == 0; }, 20000));
  }
}

}  // namespace
