// A small worker pool: producers add jobs, worker threads started on demand
// (up to a maximum) take them in list order and hand each job's payload to
// the queue's handler.
//
// A job is a ListItem embedded in the caller's object, its payload pointing
// at that object; the queue owns no job and the handler takes the object
// over. A queue lives as long as the process.
//
// Non-blocking queue: a worker ends as soon as it finds no job; the next add
// starts one again. Blocking queue: idle workers wait for jobs. A handler
// result other than 0 ends the worker that ran it.
#pragma once

#include <cstdint>

#include "runtime/platform.h"
#include "runtime/thread.h"
#include "runtime/timer.h"

#if defined(KESTRO_MACOS)
#include "runtime/macos.h"
typedef dispatch_semaphore_t jobq_sem_t;
#else
#include <semaphore.h>
typedef sem_t jobq_sem_t;
#endif

typedef int (*JobHandler)(void* payload);

struct JobQueue {
  mutex_t mutex;         // guards workers and orders push, post and worker start
  jobq_sem_t semaphore;  // jobs added and not yet taken
  LockedList* jobs;      // the queued items
  JobHandler handler;
  uint32_t blocking;  // 1: idle workers wait; 0: idle workers end
  uint32_t max_workers;
  uint32_t workers;  // workers started and not yet ended
};

// A new queue; a blocking queue starts initial_workers at once. NULL when
// memory is exhausted.
JobQueue* jobq_create(JobHandler handler, uint32_t max_workers, uint32_t initial_workers, uint32_t blocking);
void jobq_set_max(JobQueue* q, uint32_t max_workers);
// Queues the item at the back (front != 0: at the front) and starts a worker
// while fewer than the maximum are running. Adding an item that is still
// queued moves it; it runs once.
void jobq_add(JobQueue* q, ListItem* item, int front);
// Takes a queued item out before a worker takes it. 0 taken out (the
// caller has it again), -1 not queued: a worker has it, or it was never
// added.
int jobq_remove(JobQueue* q, ListItem* item);
// The next item, or NULL: a blocking queue waits for a job, a non-blocking
// one returns NULL when none is counted.
ListItem* jobq_get(JobQueue* q);
// The worker loop; its argument is the queue.
void* thread_wrapper(void* queue);
