#include "runtime/jobq.h"
#include "jobq_fixture.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/wait.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/log.h"

namespace {

// Shared record of what the handlers did.
struct Board {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;  // gated jobs wait until the gate opens
  std::vector<std::string> ran;
  int running = 0;
  int max_running = 0;
  std::set<uint32_t> workers;  // the threads that ran a job

  void release() {
    std::lock_guard<std::mutex> g(m);
    open = true;
    cv.notify_all();
  }
  std::vector<std::string> done() {
    std::lock_guard<std::mutex> g(m);
    return ran;
  }
  int max_seen() {
    std::lock_guard<std::mutex> g(m);
    return max_running;
  }
  int running_now() {
    std::lock_guard<std::mutex> g(m);
    return running;
  }
  // Whether every thread that ran a job is blocked (idle, for a worker).
  bool workers_blocked() {
    std::set<uint32_t> tids;
    {
      std::lock_guard<std::mutex> g(m);  // not held while checking: a worker could block on it
      tids = workers;
    }
    for (uint32_t tid : tids)
      if (!thread_is_blocked(tid)) return false;
    return true;
  }
};

struct Job {
  ListItem item;
  Board* board;
  std::string name;
  bool gated;
  int result;
};

int run_job(void* payload) {
  Job* j = (Job*)payload;
  Board* b = j->board;
  std::unique_lock<std::mutex> g(b->m);
  b->running++;
  b->workers.insert(sys_gettid());
  if (b->running > b->max_running) b->max_running = b->running;
  if (j->gated) b->cv.wait(g, [b] { return b->open; });
  b->ran.push_back(j->name);
  b->running--;
  return j->result;
}

void init_job(Job* j, Board* b, const char* name, bool gated = false, int result = 0) {
  j->item.next = nullptr;
  j->item.payload = j;
  j->board = b;
  j->name = name;
  j->gated = gated;
  j->result = result;
}

// Lines logged by the code under test, kept for the whole program.
LogCapture g_capture;
size_t log_count(const char* needle) { return g_capture.count(needle); }

int spare_count(JobQueue* q) {
  int spare = 0;
#if !defined(KESTRO_MACOS)
  sem_getvalue(&q->semaphore, &spare);
#endif
  return spare;
}

struct JobQueueTest : ::testing::Test {};

TEST_F(JobQueueTest, OneJobOnIdleQueueStartsOneWorkerThatEnds) {
  Board b;
  JobQueue* q = make_queue(run_job, 4, 3, 0);
  ASSERT_NE(nullptr, q);
  EXPECT_EQ(0u, workers_of(q));  // a non-blocking queue starts none in advance
  Job j;
  init_job(&j, &b, "only", true);
  jobq_add(q, &j.item, 0);
  ASSERT_TRUE(wait_for([&] { return b.running_now() == 1; }));
  EXPECT_EQ(1u, workers_of(q));
  b.release();
  ASSERT_TRUE(wait_for([&] { return workers_of(q) == 0; }));
  EXPECT_EQ(std::vector<std::string>{"only"}, b.done());
  EXPECT_EQ(nullptr, q->jobs->head);
}

TEST_F(JobQueueTest, ListOrderAndFrontInsertion) {
  Board b;
  JobQueue* q = make_queue(run_job, 1, 0, 0);
  Job gate, a, bb, c, d;
  init_job(&gate, &b, "gate", true);
  init_job(&a, &b, "a");
  init_job(&bb, &b, "b");
  init_job(&c, &b, "c");
  init_job(&d, &b, "d");
  jobq_add(q, &gate.item, 0);
  ASSERT_TRUE(wait_for([&] { return b.running_now() == 1; }));
  jobq_add(q, &a.item, 0);
  jobq_add(q, &bb.item, 0);
  jobq_add(q, &c.item, 1);  // next one taken
  jobq_add(q, &d.item, 0);
  EXPECT_EQ(1u, workers_of(q));
  b.release();
  ASSERT_TRUE(wait_for([&] { return workers_of(q) == 0; }));
  EXPECT_EQ((std::vector<std::string>{"gate", "c", "a", "b", "d"}), b.done());
}

TEST_F(JobQueueTest, WorkersStartOnDemandUpToMaximum) {
  Board b;
  JobQueue* q = make_queue(run_job, 3, 0, 0);
  Job jobs[6];
  for (int i = 0; i < 6; i++) {
    init_job(&jobs[i], &b, "job", true);
    jobq_add(q, &jobs[i].item, 0);
    // One new worker per add while fewer than three run.
    EXPECT_EQ((uint32_t)std::min(i + 1, 3), workers_of(q)) << i;
  }
  ASSERT_TRUE(wait_for([&] { return b.running_now() == 3; }));
  EXPECT_EQ(3u, workers_of(q));
  b.release();
  ASSERT_TRUE(wait_for([&] { return b.done().size() == 6 && workers_of(q) == 0; }));
  EXPECT_EQ(3, b.max_seen());

  // Raising the maximum lets the next burst use more workers.
  Board b2;
  jobq_set_max(q, 5);
  Job more[5];
  for (auto& j : more) {
    init_job(&j, &b2, "more", true);
    jobq_add(q, &j.item, 0);
  }
  ASSERT_TRUE(wait_for([&] { return b2.running_now() == 5; }));
  b2.release();
  ASSERT_TRUE(wait_for([&] { return b2.done().size() == 5 && workers_of(q) == 0; }));
}

TEST_F(JobQueueTest, FailingJobEndsItsWorker) {
  Board b;
  JobQueue* q = make_queue(run_job, 1, 0, 0);
  Job fail, after, next;
  init_job(&fail, &b, "fail", true, 1);
  init_job(&after, &b, "after");
  init_job(&next, &b, "next");
  size_t closing = log_count("thread_wrapper: closing thread");
  jobq_add(q, &fail.item, 0);
  ASSERT_TRUE(wait_for([&] { return b.running_now() == 1; }));
  jobq_add(q, &after.item, 0);
  b.release();
  // The only worker ends after the failing job; the queued job waits for
  // the worker that the next add starts.
  ASSERT_TRUE(wait_for([&] { return workers_of(q) == 0; }));
  EXPECT_EQ(std::vector<std::string>{"fail"}, b.done());
  EXPECT_EQ(&after.item, q->jobs->head);
  EXPECT_EQ(closing + 1, log_count("thread_wrapper: closing thread"));
  jobq_add(q, &next.item, 0);
  ASSERT_TRUE(wait_for([&] { return b.done().size() == 3 && workers_of(q) == 0; }));
  EXPECT_EQ((std::vector<std::string>{"fail", "after", "next"}), b.done());
}

TEST_F(JobQueueTest, FailingJobLeavesQueueToOtherWorkers) {
  Board b;
  JobQueue* q = make_queue(run_job, 2, 0, 0);
  Job hold, fail, rest[3];
  init_job(&hold, &b, "hold", true);
  init_job(&fail, &b, "fail", true, 1);
  jobq_add(q, &hold.item, 0);
  jobq_add(q, &fail.item, 0);
  ASSERT_TRUE(wait_for([&] { return b.running_now() == 2; }));
  for (auto& j : rest) {
    init_job(&j, &b, "rest");
    jobq_add(q, &j.item, 0);
  }
  EXPECT_EQ(2u, workers_of(q));
  b.release();
  // The failing job's worker ends; the other worker takes what is queued.
  ASSERT_TRUE(wait_for([&] { return b.done().size() == 5 && workers_of(q) == 0; }));
  EXPECT_EQ(nullptr, q->jobs->head);
}

TEST_F(JobQueueTest, AddingQueuedItemAgainRunsItOnce) {
  Board b;
  JobQueue* q = make_queue(run_job, 1, 0, 0);
  Job gate, a, c;
  init_job(&gate, &b, "gate", true);
  init_job(&a, &b, "a");
  init_job(&c, &b, "c");
  jobq_add(q, &gate.item, 0);
  ASSERT_TRUE(wait_for([&] { return b.running_now() == 1; }));
  jobq_add(q, &a.item, 0);
  jobq_add(q, &c.item, 0);
  jobq_add(q, &a.item, 0);  // moved behind c, queued once
  b.release();
  // The surplus count gives one empty take, which ends the worker.
  ASSERT_TRUE(wait_for([&] { return workers_of(q) == 0; }));
  EXPECT_EQ((std::vector<std::string>{"gate", "c", "a"}), b.done());
  EXPECT_EQ(0, spare_count(q));
}

TEST_F(JobQueueTest, BlockingQueueKeepsIdleWorkers) {
  Board b;
  JobQueue* q = make_queue(run_job, 4, 2, 1);
  EXPECT_EQ(2u, workers_of(q));  // started at once
  Job jobs[6];
  for (auto& j : jobs) {
    init_job(&j, &b, "job");
    jobq_add(q, &j.item, 0);
  }
  ASSERT_TRUE(wait_for([&] { return b.done().size() == 6; }));
  EXPECT_EQ(4u, workers_of(q));  // two more started on demand, all still there

  // With every worker busy, an item added twice is queued once; the
  // surplus count makes one worker wait again instead of ending.
  Board b2;
  Job busy[4], twice;
  for (auto& j : busy) {
    init_job(&j, &b2, "busy", true);
    jobq_add(q, &j.item, 0);
  }
  ASSERT_TRUE(wait_for([&] { return b2.running_now() == 4; }));
  init_job(&twice, &b2, "twice");
  jobq_add(q, &twice.item, 0);
  jobq_add(q, &twice.item, 0);
  b2.release();
  ASSERT_TRUE(wait_for([&] { return b2.done().size() == 5 && spare_count(q) == 0; }));
  // Four idle workers run nothing more.
  ASSERT_TRUE(wait_for([&] { return b2.workers_blocked(); }));
  EXPECT_EQ(5u, b2.done().size());
  EXPECT_EQ(4u, workers_of(q));
  EXPECT_EQ(nullptr, q->jobs->head);
}

}  // namespace
