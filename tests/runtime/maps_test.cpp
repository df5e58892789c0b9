#include "runtime/maps.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/log.h"
#include "runtime/pool.h"

namespace {

// ---------------------------------------------------------------------------
// A second komihash, written separately from the published description for
// cross-checking: byte-wise loads, a 64x64->128 multiply built from 32-bit
// halves, and one generic tail routine.
// ---------------------------------------------------------------------------

void ref_mul(uint64_t a, uint64_t b, uint64_t* lo, uint64_t* hi) {
  uint64_t a0 = a & 0xffffffffu, a1 = a >> 32, b0 = b & 0xffffffffu, b1 = b >> 32;
  uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  uint64_t mid = (p00 >> 32) + (p01 & 0xffffffffu) + (p10 & 0xffffffffu);
  *lo = (mid << 32) | (p00 & 0xffffffffu);
  *hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
}

uint64_t ref_word(const uint8_t* p, size_t n, bool pad) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) v |= (uint64_t)p[i] << (8 * i);
  if (pad) v |= (uint64_t)1 << (8 * n);
  return v;
}

// One multiply step: high half added into b, a becomes b XOR low half.
void ref_mix(uint64_t x, uint64_t y, uint64_t* a, uint64_t* b) {
  uint64_t lo, hi;
  ref_mul(x, y, &lo, &hi);
  *b += hi;
  *a = *b ^ lo;
}

uint64_t ref_komihash(const uint8_t* m, size_t len, uint64_t seed) {
  static const uint64_t pi[8] = {0x243F6A8885A308D3ull, 0x13198A2E03707344ull, 0xA4093822299F31D0ull,
                                 0x082EFA98EC4E6C89ull, 0x452821E638D01377ull, 0xBE5466CF34E90C6Cull,
                                 0xC0AC29B7C97C50DDull, 0x3F84D5B5B5470917ull};
  uint64_t s[8];
  s[0] = pi[0] ^ (seed & 0x5555555555555555ull);
  s[4] = pi[4] ^ (seed & 0xAAAAAAAAAAAAAAAAull);
  ref_mix(s[0], s[4], &s[0], &s[4]);
  uint64_t r2l, r2h;
  if (len == 0) {
    r2l = s[0];
    r2h = s[4];
  } else {
    size_t off = 0;
    if (len >= 64) {
      for (int i = 1; i < 4; i++) s[i] = pi[i] ^ s[0];
      for (int i = 5; i < 8; i++) s[i] = pi[i] ^ s[4];
      while (len - off >= 64) {
        uint64_t lo[4], hi[4];
        for (int i = 0; i < 4; i++)
          ref_mul(s[i] ^ ref_word(m + off + 8 * i, 8, false), s[4 + i] ^ ref_word(m + off + 32 + 8 * i, 8, false),
                  &lo[i], &hi[i]);
        for (int i = 0; i < 4; i++) s[4 + i] += hi[i];
        for (int i = 1; i < 4; i++) s[i] = s[3 + i] ^ lo[i];
        s[0] = s[7] ^ lo[0];
        off += 64;
      }
      s[4] ^= s[5] ^ s[6] ^ s[7];
      s[0] ^= s[1] ^ s[2] ^ s[3];
    }
    while (len - off >= 16) {
      ref_mix(s[0] ^ ref_word(m + off, 8, false), s[4] ^ ref_word(m + off + 8, 8, false), &s[0], &s[4]);
      off += 16;
    }
    size_t rest = len - off;
    if (rest >= 8) {
      r2l = s[0] ^ ref_word(m + off, 8, false);
      r2h = s[4] ^ ref_word(m + off + 8, rest - 8, true);
    } else {
      r2l = s[0] ^ ref_word(m + off, rest, true);
      r2h = s[4];
    }
  }
  ref_mix(r2l, r2h, &s[0], &s[4]);
  ref_mix(s[0], s[4], &s[0], &s[4]);
  return s[0];
}

std::vector<uint8_t> counting_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = (uint8_t)i;
  return v;
}

uint64_t stream_hash(const uint8_t* m, size_t len, uint64_t seed, const std::vector<size_t>& cuts) {
  Hash64Stream st;
  hash64_stream_init(&st, seed);
  size_t pos = 0;
  for (size_t cut : cuts) {
    hash64_stream_update(&st, m + pos, cut - pos);
    pos = cut;
  }
  hash64_stream_update(&st, m + pos, len - pos);
  return hash64_stream_final(&st);
}

// ---------------------------------------------------------------------------
// Hashes
// ---------------------------------------------------------------------------

TEST(MapHash, X31AndKeyHash) {
  EXPECT_EQ(96354u, str_hash31("abc"));
  EXPECT_EQ(0u, str_hash31(""));
  EXPECT_EQ(97u, str_hash31("a"));
  // Bytes are unsigned: 0xff counts as 255.
  EXPECT_EQ(255u * 31u + 1u, str_hash31("\xff\x01"));
  // The keys 0 and 2^32 share a home bucket.
  EXPECT_EQ(0u, u64_key_hash(0));
  EXPECT_EQ(0u, u64_key_hash(1ull << 32));
  EXPECT_EQ((uint32_t)(1u ^ (1u << 11)), u64_key_hash(1));
}

// Published komihash values (seed 0): five texts and prefixes of the byte
// sequence 0, 1, 2, ... Together they take every short path: empty to 7
// bytes, 8 to 15, 16 to 31 and 32 to 63.
TEST(MapHash, PublishedVectors) {
  struct {
    const char* text;
    uint64_t value;
  } texts[] = {
      {"This is a 32-byte testing string", 0x05ad960802903a9dull},
      {"The cat is out of the bag", 0xd15723521d3c37b1ull},
      {"A 16-byte string", 0x467caa28ea3da7a6ull},
      {"The new string", 0xf18e67bc90c43233ull},
      {"7 chars", 0x2c514f6e5dcb11cbull},
  };
  for (const auto& t : texts) {
    size_t n = strlen(t.text);
    EXPECT_EQ(t.value, hash64(t.text, n, 0)) << t.text;
    EXPECT_EQ(t.value, hash64_seeded(t.text, n, 0)) << t.text;
    EXPECT_EQ(t.value, hash64_bytes(t.text, (int64_t)n)) << t.text;
  }
  struct {
    size_t len;
    uint64_t value;
  } bulk[] = {
      {3, 0x7a9717e9eea4be8bull},  {6, 0xa56469564c2ea0ffull},  {8, 0x00b4313a24431306ull},
      {12, 0x64c2ad96013f70feull}, {20, 0x7a3888bc95545364ull}, {31, 0xc77e02ed4b201b9aull},
      {32, 0x256d74350303a1baull}, {40, 0x59609c71697bb9dfull}, {47, 0x36eb9e6a4c2c5e4bull},
  };
  std::vector<uint8_t> bytes = counting_bytes(256);
  for (const auto& b : bulk) {
    EXPECT_EQ(b.value, hash64(bytes.data(), b.len, 0)) << b.len;
    EXPECT_EQ(b.value, hash64_seeded(bytes.data(), b.len, 0)) << b.len;
    EXPECT_EQ(b.value, ref_komihash(bytes.data(), b.len, 0)) << b.len;
  }
}

// The block loop (64 bytes and more) and seeds other than 0: one-shot and
// streaming against the separately written implementation.
TEST(MapHash, OneShotMatchesReferenceEverywhere) {
  std::mt19937_64 rng(7);
  std::vector<uint8_t> data(3000);
  for (auto& b : data) b = (uint8_t)rng();
  const uint64_t seeds[] = {0, 1, 0x100, 0x0123456789ABCDEFull, ~0ull};
  for (uint64_t seed : seeds) {
    for (size_t len = 0; len <= 3000; len += (len < 300 ? 1 : 37)) {
      uint64_t ref = ref_komihash(data.data(), len, seed);
      ASSERT_EQ(ref, hash64(data.data(), len, seed)) << "len " << len << " seed " << seed;
      ASSERT_EQ(ref, hash64_seeded(data.data(), len, seed)) << "len " << len << " seed " << seed;
    }
  }
  // The empty message carries no pad byte: it differs from the hash of a
  // single zero byte and from the seed-only value of other lengths.
  EXPECT_NE(hash64("", 0, 0), hash64("\0", 1, 0));
}

// Streaming gives the one-shot value for every split into two pieces, for
// lengths around the block size and the stream buffer's size (768 bytes),
// and for random splits into many pieces.
TEST(MapHash, StreamMatchesOneShotAtEverySplit) {
  std::mt19937_64 rng(11);
  std::vector<uint8_t> data(2100);
  for (auto& b : data) b = (uint8_t)rng();
  const size_t lens[] = {0, 1, 7, 8, 15, 16, 31, 32, 63, 64, 65, 127, 128, 129, 767, 768, 769, 1535, 1536, 1537, 2100};
  for (size_t len : lens) {
    uint64_t want = hash64(data.data(), len, 0x1234);
    for (size_t cut = 0; cut <= len; cut++)
      ASSERT_EQ(want, stream_hash(data.data(), len, 0x1234, {cut})) << "len " << len << " cut " << cut;
  }
  for (int round = 0; round < 300; round++) {
    size_t len = rng() % 2100;
    std::vector<size_t> cuts;
    size_t pos = 0;
    while (pos < len) {
      pos += 1 + rng() % (rng() % 2 ? 100 : 900);
      if (pos < len) cuts.push_back(pos);
    }
    ASSERT_EQ(hash64(data.data(), len, round), stream_hash(data.data(), len, round, cuts)) << len;
  }
  // final leaves the state usable: more bytes may follow.
  Hash64Stream st;
  hash64_stream_init(&st, 5);
  hash64_stream_update(&st, data.data(), 1000);
  EXPECT_EQ(hash64(data.data(), 1000, 5), hash64_stream_final(&st));
  hash64_stream_update(&st, data.data() + 1000, 500);
  EXPECT_EQ(hash64(data.data(), 1500, 5), hash64_stream_final(&st));
}

TEST(MapHash, BytesTrimmedAndPath) {
  EXPECT_EQ(0u, hash64_bytes("abc", 0));
  EXPECT_EQ(0u, hash64_bytes("abc", -3));
  EXPECT_EQ(hash64("abc", 3, 0), hash64_bytes("abc", 3));

  auto blob = [](const char* s) {
    Blob b{};
    b.len = (uint32_t)strlen(s);
    b.data = (uint8_t*)s;
    return b;
  };
  const uint64_t plain = hash64_bytes("https://x.test/a/b", 18);
  const char* same_path[] = {"https://x.test/a/b", "https://x.test/a/b// ", "  https://x.test/a/b/\t/",
                             "\nhttps://x.test/a/b"};
  for (const char* s : same_path) {
    Blob b = blob(s);
    EXPECT_EQ(plain, path_hash64(&b)) << s;
  }
  Blob inner = blob("https://x.test/a /b");
  EXPECT_NE(plain, path_hash64(&inner));
  Blob empty = blob(" / ");
  EXPECT_EQ(0u, path_hash64(&empty));

  Blob padded = blob("  some text \t");
  EXPECT_EQ(hash64_bytes("some text", 9), hash64_trimmed(&padded));
  // Trimming for hash64_trimmed keeps a trailing slash.
  Blob slash = blob(" a/ ");
  EXPECT_EQ(hash64_bytes("a/", 2), hash64_trimmed(&slash));
  EXPECT_EQ(padded.len, 13u);  // the caller's Blob is not changed
}

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------

// Keys of the U64 table whose home bucket in a table of n buckets is home.
std::vector<uint64_t> keys_with_home(uint32_t n, uint32_t home, size_t count, uint64_t from = 1) {
  std::vector<uint64_t> out;
  for (uint64_t k = from; out.size() < count; k++)
    if ((u64_key_hash(k) & (n - 1)) == home) out.push_back(k);
  return out;
}

TEST(HashTable, GrowthSteps) {
  StrMap m;
  ASSERT_EQ(0, m.init());
  EXPECT_EQ(0u, m.table->n_buckets);
  const char* keys[] = {"k1", "k2", "k3", "k4"};
  int dummy = 0;
  EXPECT_EQ(HT_PUT_EMPTY, m.put(keys[0], &dummy));
  EXPECT_EQ(4u, m.table->n_buckets);
  EXPECT_EQ(3u, m.table->upper_bound);
  m.put(keys[1], &dummy);
  m.put(keys[2], &dummy);
  EXPECT_EQ(4u, m.table->n_buckets);
  m.put(keys[3], &dummy);
  EXPECT_EQ(8u, m.table->n_buckets);
  EXPECT_EQ(6u, m.table->upper_bound);
  EXPECT_EQ(4u, m.count());
  for (const char* k : keys) EXPECT_EQ(&dummy, m.get(k));
  m.destroy();

  // The upper bounds of the first sizes.
  const uint32_t bounds[][2] = {{4, 3}, {8, 6}, {16, 12}, {32, 25}, {64, 49}, {128, 99}};
  U64HashTable* t = u64ht_new();
  for (const auto& b : bounds) {
    ASSERT_EQ(0, u64ht_resize(t, b[0]));
    EXPECT_EQ(b[0], t->n_buckets);
    EXPECT_EQ(b[1], t->upper_bound);
  }
  u64ht_free(t);
}

TEST(HashTable, PutPresentKeepsFirstKeyAndHandsBackOldValue) {
  StrMap m;
  ASSERT_EQ(0, m.init());
  char first[] = "peer@x";
  char second[] = "peer@x";
  int a = 1, b = 2;
  EXPECT_EQ(HT_PUT_EMPTY, m.put(first, &a));
  void* old = nullptr;
  EXPECT_EQ(HT_PUT_PRESENT, m.put_old(second, &b, &old));
  EXPECT_EQ(&a, old);
  EXPECT_EQ(&b, m.get("peer@x"));
  uint32_t bucket = strht_find(m.table, "peer@x");
  ASSERT_LT(bucket, m.table->n_buckets);
  EXPECT_EQ(first, m.table->keys[bucket]);
  // put_old on a new key leaves the out alone.
  old = &b;
  EXPECT_EQ(HT_PUT_EMPTY, m.put_old("other", &a, &old));
  EXPECT_EQ(&b, old);
  EXPECT_EQ(2u, m.count());
  m.destroy();
}

TEST(HashTable, DeletedBucketIsReusedOnProbe) {
  // Three keys with the same home bucket in an 8-bucket table: the second
  // and third sit further along the probe. Removing the first leaves a mark
  // that a fourth key of that home passes and takes.
  U64HashTable* t = u64ht_new();
  ASSERT_EQ(0, u64ht_resize(t, 8));
  std::vector<uint64_t> k = keys_with_home(8, 5, 4);
  int r;
  uint32_t b0 = u64ht_put(t, k[0], &r);
  EXPECT_EQ(HT_PUT_EMPTY, r);
  EXPECT_EQ(5u, b0);
  u64ht_put(t, k[1], &r);
  u64ht_put(t, k[2], &r);
  u64ht_delete(t, u64ht_find(t, k[0]));
  EXPECT_EQ(t->n_buckets, u64ht_find(t, k[0]));
  EXPECT_EQ(2u, t->size);
  EXPECT_EQ(3u, t->n_occupied);
  // The keys behind the mark are still found.
  EXPECT_LT(u64ht_find(t, k[1]), t->n_buckets);
  EXPECT_LT(u64ht_find(t, k[2]), t->n_buckets);
  EXPECT_EQ(b0, u64ht_put(t, k[3], &r));
  EXPECT_EQ(HT_PUT_DELETED, r);
  EXPECT_EQ(3u, t->size);
  EXPECT_EQ(3u, t->n_occupied);
  // Deleting the end marker or a bucket that is not live changes nothing.
  u64ht_delete(t, t->n_buckets);
  u64ht_delete(t, (b0 + 4) & 7);
  EXPECT_EQ(3u, t->size);
  u64ht_free(t);
}

TEST(HashTable, MarksTriggerRebuildAtSameSize) {
  U64HashTable* t = u64ht_new();
  ASSERT_EQ(0, u64ht_resize(t, 8));
  int r;
  u64ht_put(t, 1000, &r);
  u64ht_put(t, 2000, &r);
  // Add and remove fresh keys: each leaves a mark until the marks and the
  // two live entries reach the bound of 6.
  for (uint64_t key = 1; t->n_occupied < t->upper_bound && key < 1000; key++) {
    u64ht_put(t, key, &r);
    ASSERT_NE(HT_PUT_FAILED, r);
    u64ht_delete(t, u64ht_find(t, key));
  }
  EXPECT_EQ(6u, t->n_occupied);
  EXPECT_EQ(2u, t->size);
  u64ht_put(t, 999999, &r);
  EXPECT_EQ(HT_PUT_EMPTY, r);
  EXPECT_EQ(8u, t->n_buckets);
  EXPECT_EQ(3u, t->size);
  EXPECT_EQ(3u, t->n_occupied);
  for (uint64_t k : {1000ull, 2000ull, 999999ull}) EXPECT_LT(u64ht_find(t, k), t->n_buckets);
  u64ht_free(t);
}

TEST(HashTable, ExplicitResizeShrinksAndRefusesBelowSize) {
  StrHashTable* t = strht_new();
  std::vector<std::string> keys;
  for (int i = 0; i < 40; i++) keys.push_back("key-" + std::to_string(i));
  int r;
  for (auto& k : keys) {
    uint32_t b = strht_put(t, k.c_str(), &r);
    t->values[b] = (void*)&k;
  }
  EXPECT_EQ(64u, t->n_buckets);
  // Too small for 40 entries: nothing happens.
  EXPECT_EQ(0, strht_resize(t, 32));
  EXPECT_EQ(64u, t->n_buckets);
  for (int i = 0; i < 30; i++) strht_delete(t, strht_find(t, keys[i].c_str()));
  EXPECT_EQ(0, strht_resize(t, 16));
  EXPECT_EQ(16u, t->n_buckets);
  EXPECT_EQ(10u, t->n_occupied);
  for (int i = 0; i < 40; i++) {
    uint32_t b = strht_find(t, keys[i].c_str());
    if (i < 30) {
      EXPECT_EQ(t->n_buckets, b);
    } else {
      ASSERT_LT(b, t->n_buckets);
      EXPECT_EQ((void*)&keys[i], t->values[b]);
    }
  }
  strht_clear(t);
  EXPECT_EQ(0u, t->size);
  EXPECT_EQ(t->n_buckets, strht_find(t, keys[35].c_str()));
  strht_free(t);
}

// ---------------------------------------------------------------------------
// Maps against std::unordered_map
// ---------------------------------------------------------------------------

const char* as_key(const std::string& k) { return k.c_str(); }
uint64_t as_key(uint64_t k) { return k; }

template <typename Map, typename Model>
void check_equal(Map* m, const Model& model) {
  ASSERT_EQ(model.size(), m->count());
  void** vals = nullptr;
  int n = m->values(&vals, nullptr);
  ASSERT_EQ((int)model.size(), n);
  std::vector<void*> got(vals, vals + n), want;
  free(vals);
  for (const auto& kv : model) want.push_back(kv.second);
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  ASSERT_EQ(want, got);
}

// Random puts, removes and lookups in three phases (mostly puts: growth;
// mostly removes: deletion marks and rebuilds; mixed), checked step by step
// against std::unordered_map. pick() draws the key of the next step.
template <typename Map, typename Key, typename Pick>
void run_model(Map* m, Pick pick) {
  std::mt19937 rng(3);
  std::vector<int> vals(4096);
  std::unordered_map<Key, void*> model;
  for (int step = 0; step < 60000; step++) {
    int phase = (step / 10000) % 3;
    int pct_put = phase == 0 ? 75 : phase == 1 ? 25 : 50;
    const Key& key = pick();
    int op = rng() % 100;
    if (op < pct_put) {
      void* v = &vals[rng() % vals.size()];
      void* old = nullptr;
      int r = m->put_old(as_key(key), v, &old);
      auto it = model.find(key);
      if (it != model.end()) {
        ASSERT_EQ(HT_PUT_PRESENT, r);
        ASSERT_EQ(it->second, old);
      } else {
        ASSERT_TRUE(r == HT_PUT_EMPTY || r == HT_PUT_DELETED) << r;
      }
      model[key] = v;
    } else if (op < 95) {
      Key probe = key;  // for string keys: another pointer, same text
      ASSERT_EQ(model.erase(key) ? 0 : -1, m->remove(as_key(probe)));
    }
    Key probe = key;
    auto it = model.find(key);
    ASSERT_EQ(it == model.end() ? nullptr : it->second, m->get(as_key(probe)));
    ASSERT_EQ(model.size(), m->count());
    if (step % 5000 == 0) check_equal(m, model);
  }
  check_equal(m, model);
}

TEST(MapModel, StrMapMatchesUnorderedMap) {
  // Key texts live as long as the map; the empty text is a key too.
  std::vector<std::string> texts;
  for (int i = 0; i < 700; i++) texts.push_back(i == 0 ? std::string() : "user" + std::to_string(i * 7919));
  std::mt19937 rng(9);
  StrMap m;
  ASSERT_EQ(0, m.init());
  run_model<StrMap, std::string>(&m, [&]() -> const std::string& { return texts[rng() % texts.size()]; });
  m.clear();
  EXPECT_EQ(0u, m.count());
  EXPECT_EQ(nullptr, m.get(texts[5].c_str()));
  m.destroy();
}

TEST(MapModel, U64MapMatchesUnorderedMapWithKeyZero) {
  // Keys include 0, keys sharing its home bucket (multiples of 2^32), small
  // values and wide random ones.
  std::mt19937_64 rng(5);
  std::vector<uint64_t> keys = {0, 1ull << 32, 2ull << 32, 3ull << 32, ~0ull};
  while (keys.size() < 900) keys.push_back(keys.size() % 2 ? rng() : rng() % 5000);
  U64Map m;
  ASSERT_EQ(0, m.init());
  uint64_t current = 0;
  int draws = 0;
  run_model<U64Map, uint64_t>(&m, [&]() -> const uint64_t& {
    current = keys[rng() % 8 == 0 ? rng() % 5 : rng() % keys.size()];
    // Now and then, iteration yields every entry once with its key.
    if (++draws % 5000 == 0) {
      std::unordered_map<uint64_t, void*> seen;
      U64MapIter iter;
      m.iter_begin(&iter);
      while (m.iter_next(&iter)) EXPECT_TRUE(seen.emplace(iter.key, iter.value).second);
      EXPECT_TRUE(iter.done);
      EXPECT_EQ(m.count(), seen.size());
      for (const auto& kv : seen) EXPECT_EQ(kv.second, m.get(kv.first));
    }
    return current;
  });
  m.destroy();
}

// ---------------------------------------------------------------------------
// Map operations
// ---------------------------------------------------------------------------

struct Calls {
  std::vector<std::string> keys;  // "(null)" for the closing call
  std::vector<void*> values;
  std::vector<int> results;  // returned in turn, then 0
  size_t next = 0;
};

int record_str(void* user, const char* key, void* value) {
  Calls* c = (Calls*)user;
  c->keys.push_back(key ? key : "(null)");
  c->values.push_back(value);
  return c->next < c->results.size() ? c->results[c->next++] : 0;
}

TEST(StrMapOps, VisitResultsAndClosingCall) {
  StrMap m;
  ASSERT_EQ(0, m.init());
  {
    Calls c;
    m.visit(&c, record_str);  // empty map: one closing call
    EXPECT_EQ(std::vector<std::string>{"(null)"}, c.keys);
    EXPECT_EQ(nullptr, c.values[0]);
  }
  int v[3];
  m.put("a", &v[0]);
  m.put("b", &v[1]);
  m.put("c", &v[2]);
  struct Case {
    std::vector<int> results;
    size_t calls;   // including the closing call
    uint32_t left;  // entries after the walk
  } cases[] = {
      {{-1}, 1, 3},       // stops at once, no closing call
      {{0, 0, 0}, 4, 3},  // keeps all, closing call
      {{0, 1}, 4, 2},     // deletes the second, last result 0 → closing call
      {{0, 1}, 2, 1},     // deletes the second of the two left: last result 1, no closing call
      {{5}, 1, 1},        // other positive results keep the entry; not 0 → no closing call
  };
  for (const auto& cs : cases) {
    Calls c;
    c.results = cs.results;
    EXPECT_EQ(0, m.visit(&c, record_str));
    EXPECT_EQ(cs.calls, c.keys.size());
    EXPECT_EQ(cs.left, m.count());
  }
  m.destroy();
}

int by_int_value(const void* a, const void* b) {
  int x = **(int*const*)a, y = **(int*const*)b;
  return (x > y) - (x < y);
}

TEST(StrMapOps, ValuesSortedAndAbsentKeys) {
  StrMap m;
  ASSERT_EQ(0, m.init());
  void** out = (void**)&m;  // overwritten
  EXPECT_EQ(0, m.values(&out, nullptr));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(nullptr, m.get("missing"));
  EXPECT_EQ(-1, m.remove("missing"));
  std::vector<std::string> keys;
  std::vector<int> nums;
  for (int i = 0; i < 50; i++) {
    keys.push_back("n" + std::to_string(i));
    nums.push_back((i * 37) % 50);
  }
  for (int i = 0; i < 50; i++) m.put(keys[i].c_str(), &nums[i]);
  ASSERT_EQ(50, m.values(&out, by_int_value));
  for (int i = 0; i < 50; i++) EXPECT_EQ(i, *(int*)out[i]);
  free(out);
  EXPECT_EQ(0, m.remove("n3"));
  EXPECT_EQ(-1, m.remove("n3"));
  EXPECT_EQ(49u, m.count());
  m.destroy();
}

// Lines logged by the code under test, kept for the whole program.
LogCapture g_capture;
size_t log_lines_with(const char* needle) { return g_capture.count(needle); }

TEST(StrMapOps, GetUnlockedUnderLockAndWithout) {
  StrMap m;
  ASSERT_EQ(0, m.init());
  int v = 1;
  m.put("k", &v);
  m.lock();
  EXPECT_EQ(1u, m.locked);
  EXPECT_EQ(&v, m.get_unlocked("k"));
  EXPECT_EQ(nullptr, m.get_unlocked("other"));
  m.unlock();
  EXPECT_EQ(0u, m.locked);
  EXPECT_EQ(0u, log_lines_with("get_unlocked called without lock()"));
  // Without the lock it says so and still looks up.
  EXPECT_EQ(&v, m.get_unlocked("k"));
  EXPECT_EQ(1u, log_lines_with("get_unlocked called without lock()"));
  m.destroy();
}

int record_u64(void* user, uint64_t key, void* value) {
  auto* seen = (std::vector<std::pair<uint64_t, void*>>*)user;
  seen->emplace_back(key, value);
  return 0;
}

int match_key(void* user, uint64_t key, void*) { return key == *(uint64_t*)user ? 0 : 1; }

TEST(U64MapOps, KeyZeroFirstFindAndVisit) {
  U64Map m;
  ASSERT_EQ(0, m.init());
  uint64_t k = 77;
  EXPECT_EQ(nullptr, m.first(&k));
  EXPECT_EQ(0u, k);
  int a = 1, b = 2, c = 3;
  EXPECT_EQ(HT_PUT_EMPTY, m.put(0, &a));
  EXPECT_EQ(HT_PUT_EMPTY, m.put(1ull << 32, &b));
  EXPECT_EQ(&a, m.get(0));
  EXPECT_EQ(&b, m.get(1ull << 32));
  EXPECT_EQ(&a, m.first(&k));  // both in bucket 0's probe; 0 came first
  EXPECT_EQ(0u, k);
  m.put(12345, &c);
  uint64_t want = 12345;
  EXPECT_EQ(&c, m.find(&want, match_key));
  want = 999;
  EXPECT_EQ(nullptr, m.find(&want, match_key));
  std::vector<std::pair<uint64_t, void*>> seen;
  m.visit(&seen, record_u64);
  ASSERT_EQ(4u, seen.size());
  EXPECT_EQ(std::make_pair((uint64_t)0, (void*)nullptr), seen.back());  // the closing call
  EXPECT_EQ(0, m.remove(0));
  EXPECT_EQ(nullptr, m.get(0));
  EXPECT_EQ(&b, m.get(1ull << 32));
  EXPECT_EQ(-1, m.remove(0));
  m.destroy();
}

TEST(U64MapOps, ReplaceSetsOnlyKeysPresent) {
  U64Map m;
  ASSERT_EQ(0, m.init());
  int a = 1, b = 2;
  EXPECT_EQ(-1, m.replace(5, &a));  // absent: stays absent
  EXPECT_EQ(nullptr, m.get(5));
  EXPECT_EQ(0u, m.count());
  m.put(5, &a);
  m.put(1ull << 32, &a);  // shares key 0's home bucket
  EXPECT_EQ(0, m.replace(5, &b));
  EXPECT_EQ(&b, m.get(5));
  EXPECT_EQ(-1, m.replace(0, &b));  // a key on another key's probe path
  EXPECT_EQ(nullptr, m.get(0));
  EXPECT_EQ(&a, m.get(1ull << 32));
  m.remove(5);
  EXPECT_EQ(-1, m.replace(5, &a));  // removed: stays removed
  EXPECT_EQ(nullptr, m.get(5));
  EXPECT_EQ(1u, m.count());
  m.destroy();
}

TEST(U64MapOps, IterationHoldsMutexUntilEnd) {
  U64Map m;
  ASSERT_EQ(0, m.init());
  int v[3];
  for (int i = 0; i < 3; i++) m.put(100 + i, &v[i]);

  U64MapIter it;
  m.iter_begin(&it);
  EXPECT_NE(0, mutex_trylock(&m.mutex));  // held by the iteration
  int n = 0;
  while (m.iter_next(&it)) n++;
  EXPECT_EQ(3, n);
  EXPECT_TRUE(it.done);
  EXPECT_EQ(nullptr, m.iter_next(&it));  // stays ended
  m.iter_end(&it);                       // nothing: already released
  ASSERT_EQ(0, mutex_trylock(&m.mutex));
  mutex_unlock(&m.mutex);

  // An iteration that stops early is released by iter_end, once.
  m.iter_begin(&it);
  ASSERT_NE(nullptr, m.iter_next(&it));
  m.iter_end(&it);
  m.iter_end(&it);
  ASSERT_EQ(0, mutex_trylock(&m.mutex));
  mutex_unlock(&m.mutex);

  // A NULL value does not end the iteration: done stays clear.
  m.put(200, nullptr);
  m.iter_begin(&it);
  int entries = 0;
  while (!it.done) {
    void* val = m.iter_next(&it);
    if (!it.done) entries++;
    (void)val;
  }
  EXPECT_EQ(4, entries);
  ASSERT_EQ(0, mutex_trylock(&m.mutex));
  mutex_unlock(&m.mutex);
  m.destroy();
}

}  // namespace
