// Seeded generators (PCG streams, Park-Miller) and the CSPRNG draw.
#include "runtime/random.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

// Seeds a generator the way a single-stream PCG32 is seeded (every stream
// using the one increment), so the published reference outputs apply.
void seed_single_stream(Pcg32* rng, uint64_t initstate, uint64_t initseq) {
  memset(rng, 0, sizeof *rng);
  for (uint64_t& inc : rng->inc) inc = (initseq << 1) | 1;
  pcg32_next(rng);
  rng->state += initstate;
  pcg32_next(rng);
}

TEST(PcgTest, StepAndOutputMatchTheReferenceSequence) {
  Pcg32 rng;
  seed_single_stream(&rng, 42, 54);
  const uint32_t expect[] = {0xa15c02b7, 0x7b47f409, 0xba1d3330, 0x83d2f293, 0xbfa4784b, 0xcbed606e};
  for (uint32_t e : expect) EXPECT_EQ(e, pcg32_next(&rng));
  EXPECT_EQ(8u, rng.counter);
}

TEST(PcgTest, SeedingSetsTheSixtyFourStreams) {
  Pcg32 rng;
  memset(&rng, 0, sizeof rng);
  rng.counter = 1000;
  pcg32_seed(&rng, 12345);
  EXPECT_EQ(1ULL, rng.inc[0]);
  EXPECT_EQ(0x00FFFFFFFFFFFFFFULL, rng.inc[1]);
  EXPECT_EQ(0x01FFFFFFFFFFFFFFULL, rng.inc[2]);
  EXPECT_EQ(0x3EFFFFFFFFFFFFC1ULL | 1, rng.inc[63]);
  EXPECT_EQ(1002u, rng.counter);  // the two seeding draws, the counter otherwise kept

  // A draw steps the state once, with the increment of stream counter mod 64.
  for (uint32_t c : {0u, 1u, 63u, 64u, 130u}) {
    rng.counter = c;
    uint64_t before = rng.state;
    pcg32_next(&rng);
    EXPECT_EQ(before * 0x5851F42D4C957F2DULL + rng.inc[c % 64], rng.state) << c;
    EXPECT_EQ(c + 1, rng.counter);
  }
}

TEST(PcgTest, SameSeedAndCounterRepeatTheSequence) {
  Pcg32 a, b;
  memset(&a, 0, sizeof a);
  memset(&b, 0, sizeof b);
  pcg32_seed(&a, 0xDEADBEEF);
  pcg32_seed(&b, 0xDEADBEEF);
  std::vector<uint32_t> va, vb;
  for (int i = 0; i < 200; i++) {
    va.push_back(pcg32_next(&a));
    vb.push_back(pcg32_next(&b));
  }
  EXPECT_EQ(va, vb);

  // The process generator likewise, whatever the counter was before.
  random_seed(99);
  uint32_t first[8];
  for (uint32_t& v : first) v = random32();
  random_seed(99);  // counter has moved on: another stream order
  uint32_t again[8];
  for (uint32_t& v : again) v = random_next();
  EXPECT_NE(0, memcmp(first, again, sizeof first));

  // Another seed gives another sequence.
  pcg32_seed(&b, 0xDEADBEF0);
  b.counter = a.counter;
  pcg32_seed(&a, 0xDEADBEEF);
  int same = 0;
  for (int i = 0; i < 50; i++) same += pcg32_next(&a) == pcg32_next(&b);
  EXPECT_LT(same, 3);
}

TEST(RandomTest, WideValues) {
  random_seed(7);
  uint64_t any_high = 0;
  for (int i = 0; i < 2000; i++) {
    ASSERT_EQ(0u, random52() >> 52);
    uint64_t v = random64();
    any_high |= v;
  }
  EXPECT_NE(0u, any_high >> 60);  // the top bits are reached
}

TEST(RandomTest, RangesStayInside) {
  random_seed(1);
  struct Case {
    uint32_t a, b;
  };
  const Case cases[] = {{5, 5}, {0, 1}, {0, 2}, {10, 17}, {0, 0xFFFFFFFFu}, {0xFFFFFFF0u, 0xFFFFFFFFu}, {9, 3}};
  for (const Case& c : cases) {
    for (int i = 0; i < 2000; i++) {
      uint32_t r = random_range(c.a, c.b);
      uint32_t p = pm_random_range(c.a, c.b);
      if (c.b <= c.a) {
        ASSERT_EQ(c.a, r);
        ASSERT_EQ(c.a, p);
      } else {
        ASSERT_TRUE(r >= c.a && r < c.b) << c.a << ".." << c.b << ": " << r;
        ASSERT_TRUE(p >= c.a && p < c.b) << c.a << ".." << c.b << ": " << p;
      }
    }
  }
  std::set<uint32_t> seen;
  for (int i = 0; i < 2000; i++) {
    ASSERT_EQ(0u, random_below(0));
    ASSERT_EQ(0u, random_below(1));
    ASSERT_EQ(0u, pm_random_below(0));
    ASSERT_EQ(0u, pm_random_below(1));
    uint32_t v = random_below(7);
    ASSERT_LT(v, 7u);
    ASSERT_LT(pm_random_below(7), 7u);
    seen.insert(v);
  }
  EXPECT_EQ(7u, seen.size());  // every value comes up
}

TEST(RandomTest, StepsOfAThousand) {
  std::set<uint64_t> seen;
  for (int i = 0; i < 2000; i++) {
    uint64_t v = pm_random_step1000(0, 5000);
    ASSERT_EQ(0u, v % 1000);
    ASSERT_LT(v, 5000u);
    seen.insert(v);
  }
  EXPECT_EQ((std::set<uint64_t>{0, 1000, 2000, 3000, 4000}), seen);
  EXPECT_EQ(7000u, pm_random_step1000(7000, 7999));  // less than one step
  EXPECT_EQ(7000u, pm_random_step1000(7000, 3000));
  for (int i = 0; i < 200; i++) {
    uint64_t v = pm_random_step1000(1ULL << 40, (1ULL << 40) + 10000000000000ULL);
    ASSERT_GE(v, 1ULL << 40);
    ASSERT_LT(v, (1ULL << 40) + 10000000000000ULL);
    ASSERT_EQ(0u, (v - (1ULL << 40)) % 1000);
  }
}

TEST(ParkMillerTest, KnownValues) {
  EXPECT_EQ(16807u, park_miller_next(1));
  EXPECT_EQ(282475249u, park_miller_next(16807));
  uint32_t x = 1;
  for (int i = 0; i < 10000; i++) x = park_miller_next(x);
  EXPECT_EQ(1043618065u, x);  // the minimal-standard check value
  // Large states reduce correctly: x * 16807 mod (2^31 - 1).
  const uint32_t states[] = {0x7FFFFFFEu, 0x80000000u, 0xFFFFFFFFu, 123456789u};
  for (uint32_t s : states) EXPECT_EQ((uint32_t)((uint64_t)s * 16807 % 0x7FFFFFFF), park_miller_next(s)) << s;

  uint32_t a = pm_random();
  EXPECT_NE(0u, a);
  EXPECT_EQ(park_miller_next(a), pm_random());  // the process state steps the same way
}

TEST(RandomInitTest, SeedsEveryGenerator) {
  random_init();
  uint32_t a = random32(), b = random32();
  EXPECT_NE(a, b);
  EXPECT_NE(0u, pm_random());
}

TEST(SecureRandomTest, FillsFromTheCsprng) {
  uint8_t a[64], b[64];
  memset(a, 0, sizeof a);
  memset(b, 0, sizeof b);
  ASSERT_EQ(0, random_secure(a, sizeof a));
  ASSERT_EQ(0, random_secure(b, sizeof b));
  EXPECT_NE(0, memcmp(a, b, sizeof a));
  uint8_t zero[64] = {};
  EXPECT_NE(0, memcmp(a, zero, sizeof a));
  EXPECT_EQ(0, random_secure(nullptr, 0));
  EXPECT_EQ(-1, random_secure(nullptr, 4));

  // Not the seeded generators: reseeding them does not repeat the draw.
  random_seed(5);
  uint64_t s1 = random_secure64();
  random_seed(5);
  uint64_t s2 = random_secure64();
  EXPECT_NE(s1, s2);
  uint32_t w[4];
  for (uint32_t& v : w) v = random_secure32();
  EXPECT_FALSE(w[0] == w[1] && w[1] == w[2] && w[2] == w[3]);
}

// Short draws come from a per-thread pool: across many refills and several
// threads no value comes out twice (a shared or re-read pool repeats them).
TEST(SecureRandomTest, PooledDrawsNeverRepeat) {
  constexpr int kThreads = 4;
  constexpr int kDraws = 16000;  // 128 KB per thread: over a hundred refills of the 1 KB pool
  std::vector<std::vector<uint64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kDraws; i++) drawn[t].push_back(random_secure64());
    });
  }
  for (std::thread& th : threads) th.join();
  std::set<uint64_t> seen;
  for (const std::vector<uint64_t>& d : drawn) seen.insert(d.begin(), d.end());
  EXPECT_EQ(size_t(kThreads * kDraws), seen.size());
  EXPECT_EQ(0u, seen.count(0));
}

// A forked child must not draw what its parent draws next from the pool the
// child inherited: two processes with one salt or nonce stream.
TEST(SecureRandomTest, ForkedChildNeverDrawsTheParentsBytes) {
  constexpr int kDraws = 8;
  (void)random_secure64();  // the pool now holds bytes the child inherits
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    uint8_t out[kDraws][16];
    for (auto& d : out) random_secure(d, sizeof d);
    ssize_t n = write(fds[1], out, sizeof out);
    _exit(n == (ssize_t)sizeof out ? 0 : 1);
  }
  close(fds[1]);
  uint8_t parent[kDraws][16];
  for (auto& d : parent) ASSERT_EQ(0, random_secure(d, sizeof d));
  uint8_t from_child[kDraws][16];
  size_t got = 0;
  while (got < sizeof from_child) {
    ssize_t n = read(fds[0], reinterpret_cast<uint8_t*>(from_child) + got, sizeof from_child - got);
    if (n <= 0) break;
    got += size_t(n);
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(sizeof from_child, got);
  for (auto& c : from_child)
    for (auto& p : parent) EXPECT_NE(0, memcmp(c, p, sizeof c));
}

}  // namespace
