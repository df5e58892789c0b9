// Stand-ins, on Linux, for the macOS system interfaces that the library's
// macOS code paths call (runtime/macos.h), so that the macOS configuration
// compiles, links and runs its tests here (-DKESTRO_MACOS_STANDIN=ON; no
// other build compiles this folder).
//
// Each stand-in keeps the name, arguments and results the code relies on and
// adds one seam for the tests:
// - the Mach clock: a time base the tests set, and ticks over the monotonic
//   clock that the tests may freeze and step;
// - the interface-address list: made-up lists in place of the system's;
// - the timed lock's sleep: counted, and handed to a hook when one is set;
// - the dispatch semaphore: a counting semaphore over a mutex and a
//   condition;
// - the TCP option names: macOS's names mapped onto Linux's options.
// What this cannot show is the real system's headers, linker and option
// values. Every function may be called from any thread.
#pragma once

#include <ifaddrs.h>  // struct ifaddrs: ifa_next, ifa_name and ifa_addr as the code reads them
#include <netinet/tcp.h>

#include <cstdint>

// ---- Mach clock ----------------------------------------------------------------

typedef int kern_return_t;
enum { KERN_SUCCESS = 0 };

// Ticks times numer / denom are nanoseconds.
struct MachTimebase {
  uint32_t numer;
  uint32_t denom;
};
typedef MachTimebase mach_timebase_info_data_t;

// The time base (1/1 until a test sets another); KERN_SUCCESS. Counted.
kern_return_t mach_timebase_info(mach_timebase_info_data_t* info);
// The tick count: the monotonic clock's nanoseconds plus the steps taken;
// frozen, the frozen value plus the steps.
uint64_t mach_absolute_time(void);

// Seams. A denominator of 0 is refused (the time base stays): 0 or -1.
int standin_set_timebase(uint32_t numer, uint32_t denom);
// Ticks stay at `at` (plus later steps) until the process ends.
void standin_freeze_ticks(uint64_t at);
void standin_step_ticks(uint64_t ticks);
// Calls of mach_timebase_info so far.
uint32_t standin_timebase_queries(void);

// ---- Interface addresses ------------------------------------------------------

// One made-up interface address: family AF_INET or AF_INET6 with its address
// text, or 0 for an entry without an address.
struct StandinInterface {
  const char* name;
  int family;
  const char* address;
};

// From now on getifaddrs gives these entries, in this order (copied). A NULL
// list with a count of 0 gives an empty list; standin_use_system_interfaces
// goes back to the system's list.
void standin_set_interfaces(const StandinInterface* entries, int count);
void standin_use_system_interfaces(void);
// 1: getifaddrs fails (-1, ENOMEM) until set back to 0.
void standin_fail_interfaces(int fail);
// Lists given out by getifaddrs and not yet freed.
int standin_interface_lists_open(void);

// getifaddrs and freeifaddrs as the code calls them: 0 and the list, or -1
// with errno; the list is freed with freeifaddrs.
int standin_getifaddrs(struct ifaddrs** out);
void standin_freeifaddrs(struct ifaddrs* list);
#define getifaddrs standin_getifaddrs
#define freeifaddrs standin_freeifaddrs

// ---- The timed lock's sleep ---------------------------------------------------

// Called with each sleep's length in place of the sleep.
typedef void (*standin_sleep_fn)(void* user, uint32_t ms);

// Records the sleep, then runs the hook when one is set, else sleeps the
// whole time (resuming after interruptions). 0.
int standin_sleep_ms(uint32_t ms);
// NULL: sleep for real again.
void standin_set_sleep_hook(standin_sleep_fn hook, void* user);
// The sleeps recorded since the last reset: their number, and the first max
// lengths into lengths (may be NULL when max is 0).
uint32_t standin_sleeps(uint32_t* lengths, uint32_t max);
void standin_reset_sleeps(void);

// ---- Dispatch semaphore -------------------------------------------------------

struct StandinSemaphore;
typedef StandinSemaphore* dispatch_semaphore_t;
typedef uint64_t dispatch_time_t;
// The two waits the code uses: none, and without limit.
#define DISPATCH_TIME_NOW ((dispatch_time_t)0)
#define DISPATCH_TIME_FOREVER (~(dispatch_time_t)0)

// A semaphore holding value (NULL for a negative value or without memory).
// Semaphores live as long as the process, as the job queues that use them.
dispatch_semaphore_t dispatch_semaphore_create(long value);
// Adds one and wakes one waiter; 0.
long dispatch_semaphore_signal(dispatch_semaphore_t s);
// Takes one: 0; with DISPATCH_TIME_NOW non-zero at once when none is held.
// Any other time-out waits without limit.
long dispatch_semaphore_wait(dispatch_semaphore_t s, dispatch_time_t timeout);

// ---- TCP option names ----------------------------------------------------------

// macOS names the keep-alive idle time TCP_KEEPALIVE and the hold of partial
// segments TCP_NOPUSH; TCP_KEEPINTVL and TCP_KEEPCNT have Linux's names.
#ifndef TCP_KEEPALIVE
#define TCP_KEEPALIVE TCP_KEEPIDLE
#endif
#ifndef TCP_NOPUSH
#define TCP_NOPUSH TCP_CORK
#endif
