#include "runtime/jobq.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/log.h"

// The counting semaphore: the platform's unnamed semaphore, or a dispatch
// semaphore where unnamed ones are not supported.
namespace {

#if defined(KESTRO_MACOS)
int sem_setup(jobq_sem_t* s) {
  *s = dispatch_semaphore_create(0);
  return *s ? 0 : -1;
}
int sem_up(jobq_sem_t* s) {
  dispatch_semaphore_signal(*s);
  return 0;
}
int sem_down(jobq_sem_t* s) { return dispatch_semaphore_wait(*s, DISPATCH_TIME_FOREVER) == 0 ? 0 : -1; }
int sem_try_down(jobq_sem_t* s) { return dispatch_semaphore_wait(*s, DISPATCH_TIME_NOW) == 0 ? 0 : -1; }
#else
int sem_setup(jobq_sem_t* s) { return sem_init(s, 0, 0); }
int sem_up(jobq_sem_t* s) { return sem_post(s); }
int sem_down(jobq_sem_t* s) { return sem_wait(s); }
int sem_try_down(jobq_sem_t* s) { return sem_trywait(s); }
#endif

// Starts one worker; the queue mutex is held. The worker is counted from
// its start, so a burst of adds never starts more than the maximum.
void start_worker(JobQueue* q) {
  q->workers++;
  if (thread_start(thread_wrapper, q) != 0) q->workers--;
}

// Counts the calling worker out; the queue mutex is held.
void* worker_end(JobQueue* q) {
  q->workers--;
  mutex_unlock(&q->mutex);
  return nullptr;
}

}  // namespace

JobQueue* jobq_create(JobHandler handler, uint32_t max_workers, uint32_t initial_workers, uint32_t blocking) {
  JobQueue* q = (JobQueue*)calloc(1, sizeof(JobQueue));
  LockedList* jobs = (LockedList*)calloc(1, sizeof(LockedList));
  if (!q || !jobs || sem_setup(&q->semaphore) != 0) {
    free(jobs);
    free(q);
    return nullptr;
  }
  jobs->init();
  mutex_init(&q->mutex);
  q->jobs = jobs;
  q->handler = handler;
  q->blocking = blocking ? 1 : 0;
  q->max_workers = max_workers;
  if (q->blocking) {
    mutex_lock(&q->mutex);
    for (uint32_t i = 0; i < initial_workers; i++) start_worker(q);
    mutex_unlock(&q->mutex);
  }
  return q;
}

void jobq_set_max(JobQueue* q, uint32_t max_workers) {
  mutex_lock(&q->mutex);
  q->max_workers = max_workers;
  mutex_unlock(&q->mutex);
}

void jobq_add(JobQueue* q, ListItem* item, int front) {
  if (!q || !item) return;
  mutex_lock(&q->mutex);
  q->jobs->push(item, front);
  if (sem_up(&q->semaphore) != 0) LOG_BUG("jobq_add", "sem_post failed\n");
  if (q->workers < q->max_workers) start_worker(q);
  mutex_unlock(&q->mutex);
}

// The count the item was added with is taken back when it is still there;
// when a worker has taken it already, that worker finds no item and waits
// again (or ends), as for any surplus count.
int jobq_remove(JobQueue* q, ListItem* item) {
  if (!q || !item) return -1;
  mutex_lock(&q->mutex);
  const int removed = q->jobs->remove(item);
  if (removed == 0) sem_try_down(&q->semaphore);
  mutex_unlock(&q->mutex);
  return removed;
}

ListItem* jobq_get(JobQueue* q) {
  if (q->blocking) {
    for (;;) {
      int r = sem_down(&q->semaphore);
      if (r == 0) break;
      int err = errno;
      if (err == EINTR) continue;
      LOG_BUG("jobq_get", "sem_wait return %d (%s)\n", r, strerror(err));
      break;
    }
  } else if (sem_try_down(&q->semaphore) != 0) {
    return nullptr;
  }
  return q->jobs->pop_front();
}

void* thread_wrapper(void* queue) {
  JobQueue* q = (JobQueue*)queue;
  for (;;) {
    ListItem* item = jobq_get(q);
    if (!item) {
      if (q->blocking) continue;  // a surplus count: wait again
      // Decide the exit under the queue mutex: jobq_add pushes, posts and
      // checks the worker count under it, so a job added after our empty
      // take is either seen here or starts a new worker after we count out.
      mutex_lock(&q->mutex);
      item = jobq_get(q);
      if (!item) return worker_end(q);
      mutex_unlock(&q->mutex);
    }
    if (q->handler(item->payload) != 0) {
      LOG_E("thread_wrapper: closing thread\n");
      mutex_lock(&q->mutex);
      return worker_end(q);
    }
  }
}
