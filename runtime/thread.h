// Threads, locks, clocks and sleeps.
//
// Every thread gets the requested stack (THREAD_STACK_DEFAULT when 0 is
// asked) plus THREAD_STACK_MARGIN of the build. Lock and wait time-outs are
// milliseconds measured against an absolute real-time deadline. The engine
// clock (clock_ns/now_us) is monotonic but reads like real time.
#pragma once

#include <pthread.h>
#include <cstdint>
#include <ctime>

typedef pthread_t thread_t;
typedef pthread_mutex_t mutex_t;
typedef pthread_cond_t cond_t;
typedef void* (*thread_fn)(void* arg);

enum : uint32_t {
  THREAD_STACK_DEFAULT = 0x1F000,
#if defined(_WIN32)
  THREAD_STACK_MARGIN = 0xFFFF,
#elif defined(__APPLE__)
  THREAD_STACK_MARGIN = 0,
#else
  THREAD_STACK_MARGIN = 0x20000,
#endif
};

// Threads. All return 0 on success and -1 when the thread could not start.
int thread_create(thread_t* handle, thread_fn fn, void* arg, uint32_t stack_size);
int thread_start_stack(thread_fn fn, void* arg, uint32_t stack_size);
int thread_start(thread_fn fn, void* arg);
int thread_start_n(thread_fn fn, void* arg, int count, uint32_t stack_size);
int thread_signal(thread_t handle);
uint32_t sys_gettid(void);
// Stack size a new thread gets for a request (0: default), margin included.
uint32_t thread_stack_size(uint32_t requested);

// Locks.
int mutex_init(mutex_t* m);
int mutex_destroy(mutex_t* m);
int mutex_lock_timeout(mutex_t* m, uint32_t ms);
int mutex_lock(mutex_t* m);
int mutex_trylock(mutex_t* m);
int mutex_unlock(mutex_t* m);
uint32_t mutex_exchange(mutex_t* m, volatile uint32_t* value, uint32_t new_value);
int cond_init(cond_t* c);
int cond_destroy(cond_t* c);
int cond_wait_timeout(cond_t* c, mutex_t* m, uint32_t ms);
int cond_signal(cond_t* c);
int cond_broadcast(cond_t* c);
// Absolute deadline ms from the real-time reading now (exposed for tests).
void deadline_from(const struct timespec* now, uint32_t ms, struct timespec* out);

// Clocks.
uint64_t realtime_ns(void);
uint64_t clock_ns(void);
uint64_t now_us(void);
uint64_t now_seconds(void);
uint64_t wallclock_us(void);
uint64_t wallclock_ms(void);
uint64_t time_left(uint64_t now, uint64_t start, uint64_t timeout);
uint64_t ms_left(uint64_t now_us_value, uint64_t start_us, uint64_t timeout_ms);
void us_split(uint64_t us, uint64_t* seconds, uint64_t* ms);
uint64_t ms_from_parts(uint64_t ms, uint64_t seconds);

// Sleeps.
int sleep_ms(uint32_t ms);
int sleep_ms_once(uint32_t ms);
int wait_for_value(volatile uint32_t* value, uint32_t ms, uint32_t expected);

// Time texts.
int looks_like_time(const char* text);
time_t parse_ddmmyyhhmmss(const char* text);
time_t parse_date_text(const char* date, const char* time_text);
