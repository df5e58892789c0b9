// Seeded generators for ids, jitter and small choices; random_secure() for
// every security value.
#include "runtime/random.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "runtime/thread.h"

namespace {
constexpr uint64_t kPcgMultiplier = 0x5851F42D4C957F2DULL;
constexpr uint64_t kStreamStep = 0x00FFFFFFFFFFFFFFULL;
constexpr uint32_t kPmModulus = 0x7FFFFFFF;

Pcg32 g_pcg;
uint32_t g_pm_state;  // 0 until the first draw seeds it
}  // namespace

uint32_t pcg32_next(Pcg32* rng) {
  uint32_t index = __atomic_fetch_add(&rng->counter, 1, __ATOMIC_RELAXED) % 64;
  uint64_t inc = rng->inc[index] | 1;
  // Each draw steps the state exactly once: two concurrent draws never start
  // from the same state.
  uint64_t old = __atomic_load_n(&rng->state, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(&rng->state, &old, old * kPcgMultiplier + inc, true, __ATOMIC_RELAXED,
                                      __ATOMIC_RELAXED)) {
  }
  uint32_t x = (uint32_t)(((old >> 18) ^ old) >> 27);
  uint32_t rot = (uint32_t)(old >> 59);
  return (x >> rot) | (x << ((32 - rot) & 31));
}

void pcg32_seed(Pcg32* rng, uint64_t seed) {
  __atomic_store_n(&rng->state, 0, __ATOMIC_RELAXED);
  for (uint64_t i = 0; i < 64; i++) rng->inc[i] = (i * kStreamStep) | 1;
  pcg32_next(rng);
  __atomic_fetch_add(&rng->state, seed, __ATOMIC_RELAXED);
  pcg32_next(rng);
}

void random_seed(uint64_t seed) { pcg32_seed(&g_pcg, seed); }

uint32_t random_next(void) { return pcg32_next(&g_pcg); }

uint32_t random32(void) { return pcg32_next(&g_pcg); }

uint64_t random64(void) {
  uint64_t a = random32();
  uint64_t b = random32();
  int k = b <= 0xFF ? 8 : b <= 0xFFFF ? 16 : b <= 0xFFFFFF ? 24 : 32;
  uint64_t c = (a << k) | b;
  if (c <= 0xFFFFFFFFULL) c = ((uint64_t)random32() << 32) | c;
  return c;
}

uint64_t random52(void) { return random64() & ((1ULL << 52) - 1); }

uint32_t random_below(uint32_t n) {
  if (n == 0) return 0;
  uint32_t v = random32();
  return v >= n ? v % n : v;
}

uint32_t random_range(uint32_t a, uint32_t b) {
  if (b <= a) return a;  // an empty or inverted range has only a
  return a + random_below(b - a);
}

uint32_t park_miller_next(uint32_t x) {
  uint32_t hi = (x >> 16) * 16807;
  uint32_t lo = (x & 0xFFFF) * 16807 + ((hi & 0x7FFF) << 16) + (hi >> 15);
  return lo > kPmModulus ? lo - kPmModulus : lo;
}

uint32_t pm_random(void) {
  uint32_t old = __atomic_load_n(&g_pm_state, __ATOMIC_RELAXED);
  uint32_t next;
  do {
    uint32_t from = old;
    if (from == 0) {
      // First use: seed from the engine clock. A multiple of the modulus
      // would lock the generator at 0, so such a reading becomes 1.
      from = (uint32_t)now_us();
      if (from % kPmModulus == 0) from = 1;
    }
    next = park_miller_next(from);
  } while (!__atomic_compare_exchange_n(&g_pm_state, &old, next, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
  return next;
}

uint32_t pm_random_below(uint32_t n) {
  if (n == 0) return 0;
  uint32_t v = pm_random();
  return v >= n ? v % n : v;
}

uint32_t pm_random_range(uint32_t a, uint32_t b) {
  if (b <= a) return a;
  return a + pm_random_below(b - a);
}

uint64_t pm_random_step1000(uint64_t a, uint64_t b) {
  if (b <= a) return a;
  uint64_t steps = (b - a) / 1000;
  // Park-Miller values stay below 2^31, so a larger step count is never reached.
  if (steps > UINT32_MAX) steps = UINT32_MAX;
  return a + 1000ULL * pm_random_below((uint32_t)steps);
}

void random_init(void) {
  uint32_t seed = (uint32_t)now_us() + (uint32_t)now_seconds();
  srand(seed);
  srandom(seed);
  random_seed(seed);
  pm_random();
}

namespace {
// Load-time set-up: the generators are seeded before any caller draws.
struct RandomInit {
  RandomInit() { random_init(); }
} g_random_init;
}  // namespace

namespace {

// Short security values (salts, ids, nonces) come from a per-thread pool that
// one RAND_bytes call fills: RAND_bytes checks the process id on every call,
// which is a system call. A call costs about 2 us whatever its length up to a
// few KB, so the pool holds 1 KB: a protected message's 4-byte salt then
// pays about 9 ns of it, not 34. Bytes leave the pool once and are wiped as
// they leave; the pool is wiped when its thread ends and, in a forked child,
// before the child draws (parent and child never share a byte).
constexpr uint32_t kSecurePoolBytes = 1024;  // filled by one RAND_bytes call
constexpr size_t kSecurePoolDraw = 32;       // longer requests go to RAND_bytes directly

struct SecurePool {
  uint8_t bytes[kSecurePoolBytes];
  uint32_t left;        // unread bytes, at the end of bytes
  uint32_t generation;  // the fork generation the bytes belong to
  ~SecurePool() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

#if defined(_WIN32)
SecurePool* this_thread_pool(void) { return thread_object<SecurePool>(); }
#else
thread_local SecurePool t_secure_pool;
SecurePool* this_thread_pool(void) { return &t_secure_pool; }
#endif
// Stepped in every forked child: a pool of an older generation is wiped
// unread. Starts above a new pool's 0, so the first draw fills.
uint32_t g_fork_generation = 1;
pthread_once_t g_fork_hook = PTHREAD_ONCE_INIT;

// Runs in the child, on the thread that forked: the only thread, and so the
// only pool, the child has.
void secure_pool_after_fork(void) {
  __atomic_fetch_add(&g_fork_generation, 1, __ATOMIC_RELAXED);
  SecurePool* pool = this_thread_pool();
  if (!pool) return;
  OPENSSL_cleanse(pool->bytes, sizeof pool->bytes);
  pool->left = 0;
}

void secure_pool_hook(void) { pthread_atfork(nullptr, nullptr, secure_pool_after_fork); }

int secure_pool_draw(uint8_t* out, size_t len) {
  pthread_once(&g_fork_hook, secure_pool_hook);
  SecurePool* pool = this_thread_pool();
  if (!pool) return RAND_bytes(out, (int)len) == 1 ? 0 : -1;
  const uint32_t generation = __atomic_load_n(&g_fork_generation, __ATOMIC_RELAXED);
  if (pool->generation != generation) {
    OPENSSL_cleanse(pool->bytes, sizeof pool->bytes);
    pool->left = 0;
    pool->generation = generation;
  }
  if (pool->left < len) {
    pool->left = 0;
    if (RAND_bytes(pool->bytes, (int)sizeof pool->bytes) != 1) {
      OPENSSL_cleanse(pool->bytes, sizeof pool->bytes);
      return -1;
    }
    pool->left = kSecurePoolBytes;
  }
  uint8_t* from = pool->bytes + (kSecurePoolBytes - pool->left);
  memcpy(out, from, len);
  OPENSSL_cleanse(from, len);
  pool->left -= (uint32_t)len;
  return 0;
}

}  // namespace

int random_secure(void* buf, size_t len) {
  if (len == 0) return 0;
  if (!buf) return -1;
  unsigned char* p = static_cast<unsigned char*>(buf);
  if (len <= kSecurePoolDraw) {
    if (secure_pool_draw(p, len) == 0) return 0;
    memset(buf, 0, len);
    return -1;
  }
  size_t left = len;
  while (left > 0) {
    int chunk = left > (size_t)INT_MAX ? INT_MAX : (int)left;
    if (RAND_bytes(p, chunk) != 1) {
      memset(buf, 0, len);
      return -1;
    }
    p += chunk;
    left -= (size_t)chunk;
  }
  return 0;
}

uint32_t random_secure32(void) {
  uint32_t v = 0;
  if (random_secure(&v, sizeof v) != 0) return 0;
  return v;
}

uint64_t random_secure64(void) {
  uint64_t v = 0;
  if (random_secure(&v, sizeof v) != 0) return 0;
  return v;
}
