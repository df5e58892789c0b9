// Helpers shared by the job-queue test programs.
#pragma once

#include "runtime/jobq.h"

// Queues live as long as the process; keeping them here keeps them reachable
// for the leak checker.
inline JobQueue* g_live_queues[32];
inline int g_live_queue_count;

inline JobQueue* make_queue(JobHandler h, uint32_t max, uint32_t initial, uint32_t blocking) {
  JobQueue* q = jobq_create(h, max, initial, blocking);
  if (q && g_live_queue_count < 32) g_live_queues[g_live_queue_count++] = q;
  return q;
}

inline uint32_t workers_of(JobQueue* q) {
  mutex_lock(&q->mutex);
  uint32_t n = q->workers;
  mutex_unlock(&q->mutex);
  return n;
}
