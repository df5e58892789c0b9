// Threads, locks, clocks and sleeps.
//
// Every thread gets the requested stack (THREAD_STACK_DEFAULT when 0 is
// asked) plus THREAD_STACK_MARGIN of the build. Lock and wait time-outs are
// milliseconds measured against an absolute real-time deadline. The engine
// clock (clock_ns/now_us) is monotonic but reads like real time.
#pragma once

#include <cstdint>
#include <ctime>
#include <new>
#include <pthread.h>

#include "runtime/platform.h"

typedef pthread_t thread_t;
typedef pthread_mutex_t mutex_t;
typedef pthread_cond_t cond_t;
typedef void* (*thread_fn)(void* arg);

enum : uint32_t {
  THREAD_STACK_DEFAULT = 0x1F000,
#if defined(_WIN32)
  THREAD_STACK_MARGIN = 0xFFFF,
#elif defined(KESTRO_MACOS)
  THREAD_STACK_MARGIN = 0,
#else
  THREAD_STACK_MARGIN = 0x20000,
#endif
};

// Threads. All return 0 on success and -1 when the thread could not start
// (including a stack size the platform refuses). thread_create starts a
// joinable thread whose handle the caller must join; the others start
// detached threads, whose resources are released when they end.
int thread_create(thread_t* handle, thread_fn fn, void* arg, uint32_t stack_size);
int thread_start_stack(thread_fn fn, void* arg, uint32_t stack_size);
int thread_start(thread_fn fn, void* arg);
// Starts count threads running fn. With a NULL arg each thread is handed its
// ordinal number 0..count-1 (as (void*)(uintptr_t)i). -1 at the first thread
// that fails to start (the ones before it run).
int thread_start_n(thread_fn fn, void* arg, int count, uint32_t stack_size);
// Names the calling thread (at most 15 characters shown) on Linux; nothing
// elsewhere (the macOS build names no thread). A thread inherits its
// maker's name until it names itself.
void thread_set_name(const char* name);
// Sends SIGUSR2 to the thread; -1 for a null handle, else pthread_kill's result.
int thread_signal(thread_t handle);
// The caller's kernel thread id; on macOS the low 32 bits of pthread_self.
uint32_t sys_gettid(void);
// Stack size a new thread gets for a request (0: default), margin included;
// 0 when the total does not fit 32 bits (such a start fails).
uint32_t thread_stack_size(uint32_t requested);

// Locks. Mutexes are not recursive, except those made by
// mutex_init_recursive, which the owning thread may lock again (each lock
// needs its unlock). mutex_lock_timeout with 0 waits without
// limit; otherwise it returns 0 when locked or the platform's error number
// (ETIMEDOUT) at the deadline. On macOS, which has no timed lock, it tries
// the lock between sleeps of at most a second that count the time down, and
// returns -1 once less than 2 ms are left. mutex_trylock: 0, or the error number (EBUSY).
// cond_wait_timeout: 0 when signalled, -1 on time-out or error (0 ms: no limit).
int mutex_init(mutex_t* m);
int mutex_init_recursive(mutex_t* m);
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

// Clocks. clock_ns reads the monotonic clock shifted by (real time -
// monotonic) taken once per process: it reads like nanoseconds since 1970
// and never jumps when the wall clock is set. On macOS it is the Mach ticks
// since the first call, scaled by the Mach time base, plus the wall-clock
// time of the first call. now_us / now_seconds derive
// from it; wallclock_* is the time of day.
// time_left: start + timeout - now when positive, else 0 (one unit).
// ms_left: milliseconds left of a millisecond time-out started at start_us.
// us_split: whole seconds and the whole milliseconds of the remainder.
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

// Sleeps. sleep_ms sleeps the whole time across interruptions; sleep_ms_once
// sleeps once (a signal may end it early: -1 with EINTR). wait_for_value polls
// every 10 ms until *value == expected or ms have passed; 0 in both cases.
int sleep_ms(uint32_t ms);
int sleep_ms_once(uint32_t ms);
int wait_for_value(volatile uint32_t* value, uint32_t ms, uint32_t expected);

// Time texts.
// Bit 0: the text (after leading white space) starts with a digit; bit 1: it
// holds a ':' and the first character after the digits, blanks and ':' that
// follow it is 'a', 'A', 'p' or 'P' (a 12-hour clock). 0 for NULL or blank.
int looks_like_time(const char* text);
// Local time of "DDMMYYhhmmss" (two digits each; year 14..20 = 2014..2020).
// Fields missing at the end count 0; 0 for a field out of range, a non-digit
// or a conversion that gives no positive value.
time_t parse_ddmmyyhhmmss(const char* text);
// Local time of a date "Mon D YYYY" (English three-letter month) and a time
// "hh:mm:ss"; 0 when the date cannot be read.
time_t parse_date_text(const char* date, const char* time_text);

// ---- Per-thread objects with a destructor ----------------------------------

// The calling thread's T, made (value-initialised, on the heap) at its first
// call on the thread and destroyed when the thread ends; NULL when it cannot
// be made. For the Windows build, where a thread_local object with a
// destructor is destroyed after the toolchain's emulated thread storage that
// holds it was freed (its own key is released first when a thread ends).
template <typename T>
T* thread_object(void) {
  static pthread_key_t key = [] {
    pthread_key_t k;
    pthread_key_create(&k, [](void* p) { delete static_cast<T*>(p); });
    return k;
  }();
  T* object = static_cast<T*>(pthread_getspecific(key));
  if (object) return object;
  object = new (std::nothrow) T();
  if (object && pthread_setspecific(key, object) != 0) {
    delete object;
    object = nullptr;
  }
  return object;
}
