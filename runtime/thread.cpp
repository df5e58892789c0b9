// Threads, locks, clocks and sleeps over POSIX.
#include "runtime/thread.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#include <sys/time.h>
#include <unistd.h>

#if defined(KESTRO_MACOS)
#include "runtime/macos.h"
#endif

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------

uint32_t thread_stack_size(uint32_t requested) {
  // The sum is made in 64 bits so that a request near UINT32_MAX shows up as too large instead of
  // wrapping. A request of 0 with the 0x20000 margin gives 0x1F000 + 0x20000 = 0x3F000 bytes.
  uint64_t total = (uint64_t)(requested ? requested : THREAD_STACK_DEFAULT) + THREAD_STACK_MARGIN;
  // A total that does not fit the 32-bit size cannot be honoured; 0 makes
  // the thread start fail instead of silently getting a wrapped-around stack.
  if (total > UINT32_MAX) return 0;
  return (uint32_t)total;
}

// Starts one thread; joinable when the caller keeps the handle, detached
// otherwise so that its resources are released when it ends.
static int start_thread(thread_t* handle, thread_fn fn, void* arg, uint32_t stack_size, int detached) {
  if (!fn) return -1;
  uint32_t size = thread_stack_size(stack_size);
  if (size == 0) return -1;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return -1;
  // From here rc carries the first error: each later step runs only while it is 0, and the
  // attribute object is destroyed on every path.
  int rc = pthread_attr_setdetachstate(&attr, detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
  if (rc == 0) rc = pthread_attr_setstacksize(&attr, size);
  pthread_t tid;
  if (rc == 0) rc = pthread_create(&tid, &attr, fn, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) return -1;
  // The new thread may already be running, or even have ended, before this store, so fn must not
  // count on finding its own handle there. On failure *handle is left untouched.
  if (handle) *handle = tid;
  return 0;
}

int thread_create(thread_t* handle, thread_fn fn, void* arg, uint32_t stack_size) {
  // A joinable thread whose handle is lost could never be joined and would keep its resources, so
  // a NULL handle is refused here rather than passed on.
  if (!handle) return -1;
  return start_thread(handle, fn, arg, stack_size, 0);
}

int thread_start_stack(thread_fn fn, void* arg, uint32_t stack_size) {
  return start_thread(nullptr, fn, arg, stack_size, 1);
}

int thread_start(thread_fn fn, void* arg) { return start_thread(nullptr, fn, arg, 0, 1); }

void thread_set_name(const char* name) {
#if defined(__linux__) && !defined(KESTRO_MACOS)
  pthread_setname_np(pthread_self(), name);
#else
  (void)name;
#endif
}

int thread_start_n(thread_fn fn, void* arg, int count, uint32_t stack_size) {
  // A count of 0 starts nothing and succeeds. After a failed start, -1 does not tell how many
  // threads are already running.
  if (count < 0) return -1;
  for (int i = 0; i < count; i++) {
    // Without an argument each thread is handed its ordinal number 0..count-1.
    void* a = arg ? arg : (void*)(uintptr_t)i;
    if (start_thread(nullptr, fn, a, stack_size, 1) != 0) return -1;
  }
  return 0;
}

int thread_signal(thread_t handle) {
  if (handle == (thread_t)0) return -1;
  // The default action of SIGUSR2 ends the whole process, so a handler must be installed before
  // this is used.
  return pthread_kill(handle, SIGUSR2);
}

#if defined(__linux__) && !defined(KESTRO_MACOS)
namespace {

// A thread's id, read once: the received-batch checks ask for it with every
// message. A forked child's only thread has an id of its own.
thread_local uint32_t t_tid = 0;

// Runs in the child after a fork. The child inherits the forking thread's cached id, and clearing
// it makes the next sys_gettid ask the kernel again.
void forget_tid() { t_tid = 0; }

}  // namespace
#endif

uint32_t sys_gettid(void) {
#if defined(KESTRO_MACOS)
  return (uint32_t)(uintptr_t)pthread_self();
#elif defined(__linux__)
  if (!t_tid) {
    // The static initialiser registers the handler once per process, before this thread caches its
    // id, so a later fork finds the handler in place.
    static const int registered = pthread_atfork(nullptr, nullptr, forget_tid);
    (void)registered;
    t_tid = (uint32_t)syscall(SYS_gettid);
  }
  return t_tid;
#else
  return (uint32_t)(uintptr_t)pthread_self();
#endif
}

// ---------------------------------------------------------------------------
// Locks
// ---------------------------------------------------------------------------

void deadline_from(const struct timespec* now, uint32_t ms, struct timespec* out) {
  out->tv_sec = now->tv_sec + (time_t)(ms / 1000);
  out->tv_nsec = now->tv_nsec;
  // Both nanosecond parts are below one second, so a single carry is enough. With now at 10 s
  // 700000000 ns and ms = 1500, the seconds become 11, the nanoseconds reach 1200000000, and the
  // carry gives 12 s 200000000 ns.
  if (ms % 1000 != 0) {
    out->tv_nsec += (long)(ms % 1000) * 1000000L;
    if (out->tv_nsec >= 1000000000L) {
      out->tv_nsec -= 1000000000L;
      out->tv_sec += 1;
    }
  }
}

static void deadline_in(uint32_t ms, struct timespec* out) {
  struct timespec now;
  // The timed mutex lock and condition variables with default attributes measure their deadline on
  // the real-time clock; a monotonic reading here would be a moment long past for them.
  clock_gettime(CLOCK_REALTIME, &now);
  deadline_from(&now, ms, out);
}

int mutex_init(mutex_t* m) { return pthread_mutex_init(m, nullptr) == 0 ? 0 : -1; }

int mutex_init_recursive(mutex_t* m) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return -1;
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int r = pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
  return r == 0 ? 0 : -1;
}

int mutex_destroy(mutex_t* m) { return pthread_mutex_destroy(m); }

int mutex_lock_timeout(mutex_t* m, uint32_t ms) {
  if (ms == 0) return pthread_mutex_lock(m);
#if defined(KESTRO_MACOS)
  // No timed lock here: try, and sleep at most a second between tries. The
  // limit is counted down by the sleeps taken, not read from a clock.
  uint32_t left = ms;
  for (;;) {
    if (pthread_mutex_trylock(m) == 0) return 0;
    // The lock is tried before this test, so even a limit of 1 ms gets one attempt. A limit of
    // 2500 ms naps 1000, 1000 and 500 ms, with a try before each nap and a last one after them.
    if (left < 2) return -1;
    uint32_t nap = left < 1000 ? left : 1000;
    MACOS_LOCK_SLEEP_MS(nap);
    left -= nap;
  }
#else
  struct timespec deadline;
  deadline_in(ms, &deadline);
  return pthread_mutex_timedlock(m, &deadline);
#endif
}

int mutex_lock(mutex_t* m) { return mutex_lock_timeout(m, 0); }

int mutex_trylock(mutex_t* m) { return pthread_mutex_trylock(m); }

int mutex_unlock(mutex_t* m) { return pthread_mutex_unlock(m); }

uint32_t mutex_exchange(mutex_t* m, volatile uint32_t* value, uint32_t new_value) {
  // The read and the write form one step only for code that takes the same mutex around its own
  // access to the value. The mutex must not already be held by the caller unless it is recursive.
  mutex_lock(m);
  uint32_t old = *value;
  *value = new_value;
  mutex_unlock(m);
  return old;
}

int cond_init(cond_t* c) { return pthread_cond_init(c, nullptr) == 0 ? 0 : -1; }

int cond_destroy(cond_t* c) { return pthread_cond_destroy(c); }

// The caller must hold m, which is released during the wait and held again on return. POSIX allows
// a wake-up without a signal, so 0 does not prove that the condition holds: test it again in a
// loop.
int cond_wait_timeout(cond_t* c, mutex_t* m, uint32_t ms) {
  if (ms == 0) return pthread_cond_wait(c, m) == 0 ? 0 : -1;
  struct timespec deadline;
  deadline_in(ms, &deadline);
  return pthread_cond_timedwait(c, m, &deadline) == 0 ? 0 : -1;
}

int cond_signal(cond_t* c) { return pthread_cond_signal(c); }

int cond_broadcast(cond_t* c) { return pthread_cond_broadcast(c); }

// ---------------------------------------------------------------------------
// Clocks
// ---------------------------------------------------------------------------

static uint64_t timespec_ns(const struct timespec* ts) {
  // The seconds are widened before the multiplication, which would overflow a 32-bit time_t.
  return (uint64_t)ts->tv_sec * 1000000000ULL + (uint64_t)ts->tv_nsec;
}

uint64_t realtime_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return timespec_ns(&ts);
}

#if defined(KESTRO_MACOS)

namespace {
// The readings of the first call, taken once per process: the Mach time
// base, the Mach time then (the start) and the wall-clock time then.
struct MachClockBase {
  mach_timebase_info_data_t timebase;
  uint64_t start;    // Mach ticks
  uint64_t base_ns;  // wall-clock microseconds times 1000
  MachClockBase() {
    mach_timebase_info(&timebase);
    start = mach_absolute_time();
    base_ns = wallclock_us() * 1000;
  }
};

// ticks * numer / denom, rounded down, without overflowing the product.
uint64_t mach_scale(uint64_t ticks, uint32_t numer, uint32_t denom) {
  // Whole multiples of denom are scaled first and the remainder apart. For 10 ticks at 125/3 this
  // is 3 * 125 + 1 * 125 / 3 = 375 + 41 = 416. The remainder product always fits, being made of
  // two 32-bit factors.
  return ticks / denom * numer + ticks % denom * numer / denom;
}
}  // namespace

uint64_t clock_ns(void) {
  static const MachClockBase base;  // initialised once, safe against concurrent first calls
  uint64_t ticks = mach_absolute_time() - base.start;
  // With an equal numerator and denominator a tick is one nanosecond, and the scaling is skipped.
  if (base.timebase.numer != base.timebase.denom) ticks = mach_scale(ticks, base.timebase.numer, base.timebase.denom);
  return ticks + base.base_ns;
}

#else

static uint64_t monotonic_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return timespec_ns(&ts);
}

namespace {
// Real-time minus monotonic reading, taken together once per process.
struct ClockBase {
  uint64_t offset;
  ClockBase() {
    uint64_t mono = monotonic_ns();
    uint64_t real = realtime_ns();
    // Unsigned arithmetic keeps this right even if the real-time reading is the smaller one, since
    // adding the offset wraps back. With mono 5 and real 100 the offset is 95, and a later
    // monotonic reading of 8 gives 103.
    offset = real - mono;
  }
};
}  // namespace

uint64_t clock_ns(void) {
  static const ClockBase base;  // initialised once, safe against concurrent first calls
  // The offset stays fixed after the first call, so this clock and wallclock_us drift apart when
  // the wall clock is set. Do not mix their readings in one subtraction.
  return monotonic_ns() + base.offset;
}

#endif

uint64_t now_us(void) { return clock_ns() / 1000; }

uint64_t now_seconds(void) { return clock_ns() / 1000000000ULL; }

uint64_t wallclock_us(void) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return (uint64_t)tv.tv_sec * 1000000ULL + (uint64_t)tv.tv_usec;
}

uint64_t wallclock_ms(void) { return wallclock_us() / 1000; }

uint64_t time_left(uint64_t now, uint64_t start, uint64_t timeout) {
  uint64_t end = start + timeout;
  // The comparison comes first because the unsigned difference would wrap to a huge value once the
  // end has passed. With start 100 and timeout 50, now = 130 leaves 20 and now = 150 leaves 0.
  return end > now ? end - now : 0;
}

uint64_t ms_left(uint64_t now_us_value, uint64_t start_us, uint64_t timeout_ms) {
  uint64_t end = start_us + timeout_ms * 1000;
  // Rounded down, so 0 can also mean that less than a millisecond is left: 1500 us left answers 1,
  // and 999 us answers 0.
  return end > now_us_value ? (end - now_us_value) / 1000 : 0;
}

void us_split(uint64_t us, uint64_t* seconds, uint64_t* ms) {
  // Either output may be NULL when it is not wanted. 2345678 us gives 2 seconds and 345 ms; the
  // last 678 us are dropped.
  if (seconds) *seconds = us / 1000000ULL;
  if (ms) *ms = (us % 1000000ULL) / 1000;
}

uint64_t ms_from_parts(uint64_t ms, uint64_t seconds) { return seconds * 1000 + ms; }

// ---------------------------------------------------------------------------
// Sleeps
// ---------------------------------------------------------------------------

static void ms_timespec(uint32_t ms, struct timespec* ts) {
  ts->tv_sec = (time_t)(ms / 1000);
  ts->tv_nsec = (long)(ms % 1000) * 1000000L;
}

int sleep_ms(uint32_t ms) {
  if (ms == 0) return 0;
  struct timespec req, rem;
  ms_timespec(ms, &req);
  while (nanosleep(&req, &rem) != 0) {
    if (errno != EINTR) return -1;
    // An interrupted nanosleep stores the unslept time in rem. Going on with that, not with the
    // full request, keeps repeated signals from stretching the sleep.
    req = rem;
  }
  return 0;
}

int sleep_ms_once(uint32_t ms) {
  if (ms == 0) return 0;
  struct timespec req;
  ms_timespec(ms, &req);
  return nanosleep(&req, nullptr);
}

int wait_for_value(volatile uint32_t* value, uint32_t ms, uint32_t expected) {
  uint64_t end = now_us() + (uint64_t)ms * 1000;
  for (;;) {
    // The value is tested before the time, so ms = 0 still looks once. The acquire load lets the
    // caller see what the writer stored before a release store of this value.
    if (__atomic_load_n(value, __ATOMIC_ACQUIRE) == expected) return 0;
    uint64_t now = now_us();
    // A time-out answers 0 just like a match, so a caller that must tell them apart has to read
    // the value again.
    if (now >= end) return 0;
    // Rounded up, since a last part below 1 ms would otherwise become sleep_ms(0), which returns
    // at once, and the loop would spin. 2500 us left gives 3 ms.
    uint64_t left = (end - now + 999) / 1000;
    sleep_ms(left < 10 ? (uint32_t)left : 10);
  }
}

// ---------------------------------------------------------------------------
// Time texts
// ---------------------------------------------------------------------------

int looks_like_time(const char* text) {
  if (!text) return 0;
  while (*text && isspace((unsigned char)*text)) text++;
  if (!*text) return 0;
  int r = 0;
  // "14:05" gives 1, "9:30 pm" gives 3 and "at 9:30am" gives 2. The casts to unsigned char are
  // needed because the ctype functions are undefined for negative char values.
  if (isdigit((unsigned char)*text)) r |= 1;
  const char* colon = strchr(text, ':');
  if (colon) {
    const char* p = colon + 1;
    while (*p && (isdigit((unsigned char)*p) || *p == ' ' || *p == '\t' || *p == ':')) p++;
    // Only this one letter is tested, not a following 'm'.
    if (*p == 'a' || *p == 'A' || *p == 'p' || *p == 'P') r |= 2;
  }
  return r;
}

time_t parse_ddmmyyhhmmss(const char* text) {
  static const int lo[6] = {1, 1, 14, 0, 0, 0};
  static const int hi[6] = {31, 12, 20, 23, 59, 59};
  int field[6] = {0, 0, 0, 0, 0, 0};
  if (!text) return 0;
  const char* p = text;
  for (int i = 0; i < 6; i++) {
    // Leaving here skips the range check, so the lower limits for day, month and year bind only
    // fields that are present: "0507" is read as 5 July 2000, midnight.
    if (!*p) break;  // the text ended: this field and the rest count 0
    int v = 0;
    int digits = 0;
    // Stops at the NUL, so a single digit at the very end is a whole field: "0107195" has hour 5.
    for (int k = 0; k < 2 && p[k]; k++) {
      if (!isdigit((unsigned char)p[k])) return 0;
      v = v * 10 + (p[k] - '0');
      digits++;
    }
    if (v < lo[i] || v > hi[i]) return 0;
    field[i] = v;
    // Moves by the digits read, not by a fixed 2, so p never passes the NUL. Text after the sixth
    // field is ignored.
    p += digits;
  }
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  tm.tm_mday = field[0];
  tm.tm_mon = field[1] - 1;
  tm.tm_year = 2000 + field[2] - 1900;
  tm.tm_hour = field[3];
  tm.tm_min = field[4];
  tm.tm_sec = field[5];
  // A negative value lets mktime work out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  // mktime answers -1 when it cannot convert, which becomes the same 0 as unreadable text.
  return t > 0 ? t : 0;
}

time_t parse_date_text(const char* date, const char* time_text) {
  static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  if (!date) return 0;
  char name[16];
  int day = 0, year = 0;
  // The width of 15 leaves room for the NUL in name. Runs of blanks are skipped, so a day padded
  // as in "Jan  5 2019" is read too.
  if (sscanf(date, "%15s %d %d", name, &day, &year) != 3) return 0;
  if (strlen(name) != 3) return 0;
  const char* at = strstr(months, name);
  // A match counts only at a multiple of 3, where a month name begins. "Mar" is found at 6 and
  // gives month 2 (counted from 0), while "anF" is found at 1 and is refused. Case matters.
  if (!at || (at - months) % 3 != 0) return 0;
  int h = 0, m = 0, s = 0;
  // The result is not checked on purpose of the defaults: parts that cannot be read stay 0, so
  // "14:05" is 14:05:00. %*c skips one separator, whichever character it is.
  if (time_text) sscanf(time_text, "%2d %*c %2d %*c %2d", &h, &m, &s);
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  tm.tm_mday = day;
  tm.tm_mon = (int)((at - months) / 3);
  tm.tm_year = year - 1900;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  return t > 0 ? t : 0;
}
