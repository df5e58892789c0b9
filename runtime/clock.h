// The engine clock: the one time source of everything the engine and the
// layers above it schedule (timers, holds, waits between attempts, response
// time-outs, expiries, stored times). Sockets and TLS keep real time.
//
// By default the clock reads the system: engine_clock_us is the monotonic
// clock shifted to read like microseconds since 1970 (it never jumps when the
// wall clock is set), engine_clock_ms is the time of day in milliseconds.
// A test switches the process to a manual clock that stands still until the
// test advances it; both readings then move together. Every advance calls the
// registered wakers, so a thread waiting for an engine deadline (the worker)
// looks at its timers again at once.
#pragma once

#include <cstdint>

// Engine-clock readings.
uint64_t engine_clock_us(void);  // monotonic, reads like µs since 1970
uint64_t engine_clock_ms(void);  // wall-clock time, ms since 1970
uint64_t engine_clock_s(void);   // wall-clock time, s since 1970
// engine_clock_us in whole seconds: for intervals counted in seconds (it
// never jumps when the wall clock is set, unlike engine_clock_s).
uint64_t engine_clock_mono_s(void);

// Manual clock (tests). engine_clock_manual stops the clock at wall_ms
// (0: the present system time); engine_clock_advance moves it forward by us
// and wakes every waker (no effect on the system clock: -1); engine_clock_system
// goes back to the system clocks. engine_clock_is_manual: 1 or 0.
void engine_clock_manual(uint64_t wall_ms);
int engine_clock_advance(uint64_t us);
void engine_clock_system(void);
int engine_clock_is_manual(void);

// Wakers: called (outside the clock's lock) after every advance and every
// switch between system and manual time. A waker must not block nor add or
// remove wakers. Any number may be registered (add: -1 when out of memory).
// Once remove returns, the waker is not running and will not be called again,
// so its argument may be freed.
typedef void (*engine_clock_waker)(void* arg);
int engine_clock_add_waker(engine_clock_waker fn, void* arg);
void engine_clock_remove_waker(engine_clock_waker fn, void* arg);

// Waits on the engine clock. engine_clock_sleep_until_us returns when the
// engine clock reaches deadline_us, or at once when *stop becomes non-zero
// (NULL: no stop word); on a manual clock it waits for advances. The stop word
// is looked at least every 50 ms of real time. 0 when the time passed, 1 when
// stopped. engine_clock_sleep_us waits us from now. The _fn form asks
// stopped(arg) instead of reading a stop word (NULL: never stopped).
int engine_clock_sleep_until_us(uint64_t deadline_us, const volatile int* stop);
int engine_clock_sleep_us(uint64_t us, const volatile int* stop);
typedef int (*engine_clock_stopped)(void* arg);
int engine_clock_sleep_until_fn(uint64_t deadline_us, engine_clock_stopped stopped, void* arg);

// Deadlines being slept for. The sleeps above announce theirs; a thread that
// waits for an engine deadline by other means (the worker polling its wake
// pair between connection attempts) announces it with wait_begin (a handle,
// -1 when ENGINE_CLOCK_WAITS are announced already) and withdraws it with
// wait_end. engine_clock_next_wait: the earliest announced deadline, 0 when
// none; a test runs a manual clock to it so that waits between attempts
// pass at once while network exchanges keep their real pace.
enum : int { ENGINE_CLOCK_WAITS = 64 };
int engine_clock_wait_begin(uint64_t deadline_us);
void engine_clock_wait_end(int handle);
uint64_t engine_clock_next_wait(void);
// Moves a manual clock to the earliest announced deadline when it lies
// ahead, in one step with reading it (a wait withdrawn meanwhile is never
// jumped to), and wakes the wakers; the microseconds moved (0: none).
uint64_t engine_clock_advance_to_next_wait(void);
