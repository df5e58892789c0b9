// Random numbers.
//
// Two seeded, NON-cryptographic generators (a PCG-style generator with 64
// streams and a Park-Miller minimal-standard generator) serve ids, jitter and
// small random choices. Keys, nonces, salts, cookies and every other security
// value come from random_secure(), which draws from the OS-seeded CSPRNG of
// the crypto library and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>

// PCG generator with 64 streams: stream i adds increment i * 0x00FFFFFFFFFFFFFF
// OR 1; each draw takes the stream (counter mod 64) and steps the state once
// (atomically, so concurrent draws never share a state). Seed before threads
// draw: seeding itself is not safe against concurrent draws.
struct Pcg32 {
  uint64_t state;
  uint64_t inc[64];
  uint32_t counter;
};

// Next value: the XSH-RR output of the state before the step.
uint32_t pcg32_next(Pcg32* rng);
// state = 0, the 64 increments set, one draw, state += seed, one draw. The
// counter keeps its value, so the same seed and counter repeat a sequence.
void pcg32_seed(Pcg32* rng, uint64_t seed);

// The process generator (seeded at load time by random_init).
void random_seed(uint64_t seed);
uint32_t random_next(void);
uint32_t random32(void);
// 64 bits from two or three 32-bit draws; random52 keeps the low 52 bits.
uint64_t random64(void);
uint64_t random52(void);
// 0..n-1 (0 for n = 0); random_range: a..b-1, a when b <= a.
uint32_t random_below(uint32_t n);
uint32_t random_range(uint32_t a, uint32_t b);

// Park-Miller minimal standard: x * 16807 mod (2^31 - 1), without division.
uint32_t park_miller_next(uint32_t x);
// The process Park-Miller generator, seeded from now_us at first use.
uint32_t pm_random(void);
uint32_t pm_random_below(uint32_t n);
uint32_t pm_random_range(uint32_t a, uint32_t b);
// a + 1000 * k for a random k with a + 1000 * k < b (a when b - a < 1000).
uint64_t pm_random_step1000(uint64_t a, uint64_t b);

// Seeds every generator (rand, random, the PCG and Park-Miller states) from
// the engine clock. Runs once at load; calling it again reseeds.
void random_init(void);

// Security values: fills buf with len bytes from RAND_bytes. 0, or -1 when
// the CSPRNG failed (buf is then zeroed and must not be used). Requests of up
// to 32 bytes are served from a per-thread pool of RAND_bytes output, so a
// salt or id costs no system call; every byte is handed out once, the pool is
// wiped at thread end and never drawn from in a child made by fork() (a
// child made by a raw clone system call runs no fork handler and must not
// draw before it execs).
// Thread-safe.
int random_secure(void* buf, size_t len);
// A 32-bit / 64-bit security value; 0 only when random_secure fails.
uint32_t random_secure32(void);
uint64_t random_secure64(void);
