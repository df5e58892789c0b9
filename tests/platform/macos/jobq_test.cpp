// Job queues over the macOS build's dispatch semaphore: every job runs once,
// blocking workers wait for jobs and non-blocking ones end when none is
// left.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/macos/standin.h"
#include "runtime/jobq.h"
#include "support/wait.h"

namespace {

// Each job carries its own list node and a pointer to the counter it must raise, so run_job needs
// only the payload to record a run. The queue tests hand 200 such jobs to add_jobs, then poll the
// counter and the worker count until they settle. The semaphore test exercises the counting calls
// alone.
struct CountedJob {
  ListItem item;
  std::atomic<int>* runs;
};

// Global because a worker may still be running when its test returns; one counter per queue test
// keeps the totals apart.
std::atomic<int> g_blocking_runs{0};
std::atomic<int> g_plain_runs{0};

int run_job(void* payload) {
  static_cast<CountedJob*>(payload)->runs->fetch_add(1);
  return 0;
}

// Takes the queue's mutex because workers can change the count while a test polls it.
uint32_t workers_of(JobQueue* q) {
  mutex_lock(&q->mutex);
  uint32_t n = q->workers;
  mutex_unlock(&q->mutex);
  return n;
}

// Fills in each job before jobq_add, since a worker may run it at once. The queue holds pointers
// into the vector, which therefore must not be resized afterwards.
void add_jobs(JobQueue* q, std::vector<CountedJob>* jobs, std::atomic<int>* runs) {
  for (CountedJob& j : *jobs) {
    j.item.next = nullptr;
    j.item.payload = &j;
    j.runs = runs;
    jobq_add(q, &j.item, 0);
  }
}

// Starting at 1, the first try succeeds and the second fails; two signals then allow exactly two
// more waits.
TEST(MacosSemaphore, CountsSignalsAndRefusesAnEmptyTry) {
  dispatch_semaphore_t s = dispatch_semaphore_create(1);
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(0, dispatch_semaphore_wait(s, DISPATCH_TIME_NOW));
  EXPECT_NE(0, dispatch_semaphore_wait(s, DISPATCH_TIME_NOW));
  dispatch_semaphore_signal(s);
  dispatch_semaphore_signal(s);
  EXPECT_EQ(0, dispatch_semaphore_wait(s, DISPATCH_TIME_FOREVER));
  EXPECT_EQ(0, dispatch_semaphore_wait(s, DISPATCH_TIME_NOW));
  EXPECT_NE(0, dispatch_semaphore_wait(s, DISPATCH_TIME_NOW));
  EXPECT_EQ(nullptr, dispatch_semaphore_create(-1));
}

TEST(MacosJobQueue, BlockingWorkersRunEveryJobOnceAndStay) {
  JobQueue* q = jobq_create(run_job, 3, 2, 1);
  ASSERT_NE(nullptr, q);
  static std::vector<CountedJob> jobs(200);  // the queue outlives the test
  add_jobs(q, &jobs, &g_blocking_runs);
  ASSERT_TRUE(wait_for([] { return g_blocking_runs.load() == 200; }, 20000)) << g_blocking_runs.load();
  EXPECT_EQ(3u, workers_of(q));  // idle workers wait for the next job
}

TEST(MacosJobQueue, NonBlockingWorkersEndWhenNoJobIsLeft) {
  JobQueue* q = jobq_create(run_job, 2, 0, 0);
  ASSERT_NE(nullptr, q);
  static std::vector<CountedJob> jobs(200);
  add_jobs(q, &jobs, &g_plain_runs);
  // Both conditions are polled because the last job raises the counter before its worker leaves.
  ASSERT_TRUE(wait_for([&] { return g_plain_runs.load() == 200 && workers_of(q) == 0; }, 20000)) << g_plain_runs.load();
  EXPECT_NE(0, dispatch_semaphore_wait(q->semaphore, DISPATCH_TIME_NOW));  // every count taken
}

}  // namespace
