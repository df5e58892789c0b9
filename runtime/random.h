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

struct Pcg32 {
  uint64_t state;
  uint64_t inc[64];
  uint32_t counter;
};

uint32_t pcg32_next(Pcg32* rng);
void pcg32_seed(Pcg32* rng, uint64_t seed);

void random_seed(uint64_t seed);
uint32_t random_next(void);
uint32_t random32(void);
uint64_t random64(void);
uint64_t random52(void);
uint32_t random_below(uint32_t n);
uint32_t random_range(uint32_t a, uint32_t b);

uint32_t park_miller_next(uint32_t x);
uint32_t pm_random(void);
uint32_t pm_random_below(uint32_t n);
uint32_t pm_random_range(uint32_t a, uint32_t b);
uint64_t pm_random_step1000(uint64_t a, uint64_t b);

void random_init(void);

// Security values: fills buf with len bytes from RAND_bytes. 0, or -1 when
// the CSPRNG failed (buf is then zeroed and must not be used).
int random_secure(void* buf, size_t len);
// A 32-bit / 64-bit security value; 0 only when random_secure fails.
uint32_t random_secure32(void);
uint64_t random_secure64(void);
