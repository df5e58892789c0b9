// A crew: a few helper threads that take work off an owner's threads.
//
// Two kinds of work reach them. A poll function, given at the start, is
// asked for work again and again (it returns 1 when it did some); the owner
// calls crew_notify after making some, which wakes a helper when one
// sleeps. And crew_post hands out the items of one job, 0..count-1, to the
// helpers, until crew_finish takes it back; the owner may take items by its
// own means meanwhile.
//
// A helper that finds nothing to do may stay awake, asking again, before it
// sleeps: work that comes in a steady stream then costs no wake-up. It
// spins only on time its work earned: each piece of work done buys a
// CREW_SPIN_SHARE-th of its own duration of spinning, at most spin_ns
// (CREW_SPIN_US) in all, spent as it spins. A helper that keeps finding work
// keeps spinning; one whose work dried up is asleep after a fraction of the
// time it last worked, so spinning never costs more cores than the work
// that paid for it. On machines (or processes confined to) fewer than four
// cores it sleeps at once: the time it would spin is taken from the threads
// it helps. Without helpers (crew_start with 0) nothing is posted, and
// polled work waits for whoever else takes it.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/thread.h"

enum : uint32_t {
  CREW_HELPERS_MAX = 4,
  CREW_SPIN_US = 200,
  CREW_SPIN_SHARE = 4,  // spinning earned: a quarter of the time worked
};

typedef int (*crew_poll_fn)(void* arg);
typedef int (*crew_ready_fn)(void* arg);
typedef void (*crew_item_fn)(void* arg, uint32_t index);

struct Crew {
  thread_t threads[CREW_HELPERS_MAX];
  int count;                      // helpers running
  std::atomic<uint64_t> spin_ns;  // the most a helper spins with nothing to do
  crew_poll_fn poll;
  crew_ready_fn ready;  // 1 when poll may find work; asked before a helper sleeps
  void* poll_arg;

  mutex_t lock;
  cond_t wake;  // helpers sleep on it
  cond_t done;  // crew_finish waits on it for the last helper to leave
  std::atomic<int> stopping;
  std::atomic<int> sleeping;         // helpers asleep on wake, or about to be
  std::atomic<crew_item_fn> run_fn;  // the posted job, or none
  void* run_arg;
  std::atomic<uint32_t> run_count;
  std::atomic<uint32_t> run_next;  // the next item to take
  int inside;                      // helpers working on the job (under lock)
};

// The cores this process may run on (its CPU affinity where the system
// tells it, else the machine's).
int crew_cores();
// Helpers for this machine: one fewer than the cores, at most max.
int crew_helpers_for_machine(int max);
// Starts helpers (at most CREW_HELPERS_MAX) asking poll (may be none) for
// work; ready tells, without taking any, whether poll may find some (a
// helper about to sleep asks it after it counted itself asleep, and the
// owner makes work visible before crew_notify). 0, or -1 when the lock
// could not be made (no helper runs); helpers that fail to start are left
// out.
int crew_start(Crew* crew, int helpers, crew_poll_fn poll, crew_ready_fn ready, void* poll_arg);
// Stops and joins the helpers; a crew that never started is left alone.
void crew_stop(Crew* crew);
// Wakes a helper when one sleeps. Any thread; costs a shared read when none
// does.
void crew_notify(Crew* crew);
// Waits, spinning and then yielding, until *state holds value: for work a
// helper is in the middle of (microseconds).
void crew_wait_for(const std::atomic<uint8_t>* state, uint8_t value);
// Hands the items to the helpers alone and returns at once; the caller may
// take items itself by other means meanwhile (fn must then skip them).
// crew_finish must follow before arg goes. 0, or -1 without helpers
// (nothing was handed out). One job at a time.
int crew_post(Crew* crew, uint32_t count, crew_item_fn fn, void* arg);
// Takes the posted job back: helpers take no more items, and the ones
// running end before it returns.
void crew_finish(Crew* crew);
