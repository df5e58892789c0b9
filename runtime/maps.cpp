/*
 * Hashes bytes and integer keys, and builds open-addressing tables and mutex-guarded maps on top.
 * One set of templates serves both key kinds, with KeyOps supplying hash and comparison. A map
 * call takes the mutex, gets a bucket number from the table code, and uses it to index the
 * parallel key and value arrays; the table functions themselves do not lock, and a resize makes
 * earlier bucket numbers stale. Tables free only their own arrays, so callers own what the stored
 * pointers refer to. The content hash is separate: its one-shot and streaming forms share the
 * steps in Kh.
 */
#include "runtime/maps.h"

#include <cstdlib>
#include <cstring>

#include "runtime/log.h"
#include "runtime/pool.h"

// ===========================================================================
// Hashes
// ===========================================================================

uint32_t str_hash31(const char* text) {
  // Reading through unsigned char gives bytes above 0x7f the same hash whether or not plain char
  // is signed. The empty string hashes to 0, and "ab" to 97 * 31 + 98 = 3105; longer texts wrap
  // modulo 2^32.
  const unsigned char* p = (const unsigned char*)text;
  uint32_t h = *p;
  if (h)
    for (++p; *p; ++p) h = h * 31u + *p;
  return h;
}

// The shifts bring high key bits down and low bits up before the result is cut to 32 bits. Key 1
// gives 1 ^ 2048 = 2049.
uint32_t u64_key_hash(uint64_t key) { return (uint32_t)((key >> 33) ^ key ^ (key << 11)); }

// komihash. Two 64-bit lanes (s1, s5) for short input; eight for the 64-byte
// block loop. Every step is a 64x64->128 multiply whose high half is added
// into one lane and whose low half, XORed with that lane, becomes the other.
// Message words are little-endian; the last partial word carries a 0x01 byte
// right after the message bytes (except for an empty message).
namespace {

__extension__ typedef unsigned __int128 u128;

inline void mul128(uint64_t a, uint64_t b, uint64_t* lo, uint64_t* hi) {
  u128 r = (u128)a * b;
  *lo = (uint64_t)r;
  *hi = (uint64_t)(r >> 64);
}

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  // Words are defined as little-endian, so a big-endian host must swap them to get the same hash
  // for the same bytes.
  v = __builtin_bswap64(v);
#endif
  return v;
}

// The n (0..7) bytes at p as a little-endian word with the 0x01 pad byte.
inline uint64_t load_padded(const uint8_t* p, size_t n) {
  // The pad bit sits just above the last message byte, so inputs that differ only in trailing zero
  // bytes give different words. Bytes 0x41 0x42 give 0x014241, and n = 0 gives 1. With n = 8 the
  // shift would be 64 bits, which is undefined, hence the limit of 7.
  uint64_t v = (uint64_t)1 << (n * 8);
  for (size_t i = 0; i < n; i++) v |= (uint64_t)p[i] << (i * 8);
  return v;
}

// The running state of one hash. begin must come first. Input of 64 bytes or more then needs
// begin_lanes, one block64 per whole block and fold_lanes before tail; shorter input goes straight
// from begin to tail, and s2 to s4 and s6 to s8 stay unset.
struct Kh {
  uint64_t s1, s2, s3, s4, s5, s6, s7, s8;

  void round() {
    uint64_t lo, hi;
    mul128(s1, s5, &lo, &hi);
    s5 += hi;
    s1 = s5 ^ lo;
  }

  // Seeds are the first mantissa bits of pi; the seed's even bits go into
  // one lane and its odd bits into the other.
  void begin(uint64_t seed) {
    s1 = 0x243F6A8885A308D3ull ^ (seed & 0x5555555555555555ull);
    s5 = 0x452821E638D01377ull ^ (seed & 0xAAAAAAAAAAAAAAAAull);
    round();
  }

  void begin_lanes() {
    // The extra lanes are derived from s1 and s5 after begin has mixed the seed into them, so the
    // seed reaches all eight lanes.
    s2 = 0x13198A2E03707344ull ^ s1;
    s3 = 0xA4093822299F31D0ull ^ s1;
    s4 = 0x082EFA98EC4E6C89ull ^ s1;
    s6 = 0xBE5466CF34E90C6Cull ^ s5;
    s7 = 0xC0AC29B7C97C50DDull ^ s5;
    s8 = 0x3F84D5B5B5470917ull ^ s5;
  }

  void block64(const uint8_t* m) {
    uint64_t l1, h1, l2, h2, l3, h3, l4, h4;
    mul128(s1 ^ load64(m), s5 ^ load64(m + 32), &l1, &h1);
    mul128(s2 ^ load64(m + 8), s6 ^ load64(m + 40), &l2, &h2);
    mul128(s3 ^ load64(m + 16), s7 ^ load64(m + 48), &l3, &h3);
    mul128(s4 ^ load64(m + 24), s8 ^ load64(m + 56), &l4, &h4);
    s5 += h1;
    s6 += h2;
    s7 += h3;
    s8 += h4;
    // The low halves are crossed over to a neighbouring lane (s1 takes s8, s2 takes s5), which
    // makes the lanes depend on one another from block to block. The four additions above must be
    // finished first, because these lines read the updated s5 to s8.
    s2 = s5 ^ l2;
    s3 = s6 ^ l3;
    s4 = s7 ^ l4;
    s1 = s8 ^ l1;
  }

  void fold_lanes() {
    // Eight lanes are reduced to the two that hash16 and finish work on.
    s5 ^= s6 ^ s7 ^ s8;
    s1 ^= s2 ^ s3 ^ s4;
  }

  void hash16(const uint8_t* m) {
    uint64_t lo, hi;
    mul128(s1 ^ load64(m), s5 ^ load64(m + 8), &lo, &hi);
    s5 += hi;
    s1 = s5 ^ lo;
  }

  uint64_t finish(uint64_t r2l, uint64_t r2h) {
    uint64_t lo, hi;
    mul128(r2l, r2h, &lo, &hi);
    s5 += hi;
    s1 = s5 ^ lo;
    round();
    return s1;
  }

  // The last n (< 64) bytes.
  uint64_t tail(const uint8_t* m, size_t n) {
    // For n = 45, two hash16 calls take 32 bytes and leave 13. The next test is then skipped, and
    // the final step takes 8 bytes as a full word and 5 as a padded one.
    if (n > 31) {
      hash16(m);
      hash16(m + 16);
      m += 32;
      n -= 32;
    }
    if (n > 15) {
      hash16(m);
      m += 16;
      n -= 16;
    }
    // n is now 0 to 15. From 8 up, the second word holds n - 8 bytes, which stays within
    // load_padded's limit of 7; below 8 the only message word is the padded one.
    if (n > 7) return finish(s1 ^ load64(m), s5 ^ load_padded(m + 8, n - 8));
    return finish(s1 ^ load_padded(m, n), s5);
  }
};

}  // namespace

uint64_t hash64(const void* data, size_t len, uint64_t seed) {
  const uint8_t* m = (const uint8_t*)data;
  Kh k;
  k.begin(seed);
  // Only a zero-length message skips the pad. A message of exactly 64 bytes reaches tail with n =
  // 0 and still mixes in the pad word 1.
  if (len == 0) return k.finish(k.s1, k.s5);
  if (len > 63) {
    k.begin_lanes();
    do {
      k.block64(m);
      m += 64;
      len -= 64;
    } while (len > 63);
    k.fold_lanes();
  }
  return k.tail(m, len);
}

// Stream: bytes collect in buf. When buf is full and more bytes arrive, its
// twelve blocks go through the block loop (the lanes are set up on first
// use). Consuming whole blocks early matches the one-shot loop, which takes
// every complete 64-byte block before the tail.
static void stream_blocks(Hash64Stream* st, const uint8_t* m, size_t nblocks) {
  Kh k;
  // The lanes are set up only when a first block is about to be processed, so the hashing flag
  // also tells hash64_stream_final whether seed[] holds anything. Until then the seed array is
  // uninitialised.
  if (!st->hashing) {
    k.begin(st->use_seed);
    k.begin_lanes();
    st->hashing = 1;
  } else {
    k.s1 = st->seed[0], k.s2 = st->seed[1], k.s3 = st->seed[2], k.s4 = st->seed[3];
    k.s5 = st->seed[4], k.s6 = st->seed[5], k.s7 = st->seed[6], k.s8 = st->seed[7];
  }
  for (size_t i = 0; i < nblocks; i++, m += 64) k.block64(m);
  st->seed[0] = k.s1, st->seed[1] = k.s2, st->seed[2] = k.s3, st->seed[3] = k.s4;
  st->seed[4] = k.s5, st->seed[5] = k.s6, st->seed[6] = k.s7, st->seed[7] = k.s8;
}

void hash64_stream_init(Hash64Stream* st, uint64_t seed) {
  st->use_seed = seed;
  st->fill = 0;
  st->hashing = 0;
}

void hash64_stream_update(Hash64Stream* st, const void* data, size_t len) {
  const uint8_t* m = (const uint8_t*)data;
  while (len > 0) {
    // A full buffer is flushed only once more bytes are known to follow. Input that exactly fills
    // it therefore stays buffered, and the final call can still hash it in one shot.
    if (st->fill == HASH64_BUF_SIZE) {
      stream_blocks(st, st->buf, HASH64_BUF_SIZE / 64);
      st->fill = 0;
    }
    // With nothing buffered, large input skips the copy and its whole blocks are hashed in place.
    // At most 63 bytes are left for the next pass to buffer. This needs fill to be 0, since
    // buffered bytes come earlier in the message.
    if (st->fill == 0 && len > HASH64_BUF_SIZE) {
      size_t nblocks = len / 64;
      stream_blocks(st, m, nblocks);
      m += nblocks * 64;
      len -= nblocks * 64;
      continue;
    }
    size_t n = HASH64_BUF_SIZE - st->fill;
    if (n > len) n = len;
    memcpy(st->buf + st->fill, m, n);
    st->fill += (uint32_t)n;
    m += n;
    len -= n;
  }
}

uint64_t hash64_stream_final(const Hash64Stream* st) {
  // If no block was processed, the whole message is still in buf, so the one-shot function handles
  // it, including the empty message. The stream is not changed here, so more data may be added
  // after a final call.
  if (!st->hashing) return hash64(st->buf, st->fill, st->use_seed);
  Kh k;
  k.s1 = st->seed[0], k.s2 = st->seed[1], k.s3 = st->seed[2], k.s4 = st->seed[3];
  k.s5 = st->seed[4], k.s6 = st->seed[5], k.s7 = st->seed[6], k.s8 = st->seed[7];
  const uint8_t* m = st->buf;
  size_t n = st->fill;
  for (; n > 63; n -= 64, m += 64) k.block64(m);
  k.fold_lanes();
  return k.tail(m, n);
}

uint64_t hash64_seeded(const void* data, size_t len, uint64_t seed) {
  Hash64Stream st;
  hash64_stream_init(&st, seed);
  hash64_stream_update(&st, data, len);
  return hash64_stream_final(&st);
}

uint64_t hash64_bytes(const void* data, int64_t len) {
  // Zero and negative lengths both give 0 without reading data; the sign test must come before the
  // cast to size_t, which would turn -1 into a huge length.
  if (len <= 0) return 0;
  return hash64_seeded(data, (size_t)len, 0);
}

uint64_t hash64_trimmed(const Blob* text) {
  if (!text) return 0;
  // The trim works on a local copy of the descriptor, so the caller's Blob is left as it was.
  Blob in = *text, out;
  blob_trim(&in, &out);
  return hash64_bytes(out.data, out.len);
}

uint64_t path_hash64(const Blob* path) {
  if (!path) return 0;
  Blob out;
  blob_trim_path(path, &out);
  return hash64_bytes(out.data, out.len);
}

// ===========================================================================
// Tables
// ===========================================================================

namespace {

// Part of the buckets must stay empty, because an empty bucket is what ends most probe sequences
// early.
const double kUpperLoad = 0.77;

template <typename Table>
struct KeyOps;

template <>
struct KeyOps<StrHashTable> {
  // The table stores the pointer and not the text. The string must stay valid and unchanged for as
  // long as its entry exists, because later lookups compare against it and a resize hashes it
  // again.
  typedef const char* Key;
  static uint32_t hash(Key k) { return str_hash31(k); }
  static bool equal(Key a, Key b) { return strcmp(a, b) == 0; }
};

template <>
struct KeyOps<U64HashTable> {
  typedef uint64_t Key;
  static uint32_t hash(Key k) { return u64_key_hash(k); }
  static bool equal(Key a, Key b) { return a == b; }
};

// Two flag bits per bucket: 2 empty, 1 deleted, 0 live.
inline uint32_t flag_shift(uint32_t i) { return (i & 15u) << 1; }
// Sixteen buckets share one 32-bit word. Bucket 21 is in word 1, since 21 >> 4 = 1, at bit 10,
// since (21 & 15) * 2 = 10.
inline uint32_t bucket_flags(const uint32_t* f, uint32_t i) { return (f[i >> 4] >> flag_shift(i)) & 3u; }
inline bool is_empty(const uint32_t* f, uint32_t i) { return bucket_flags(f, i) & 2u; }
inline bool is_deleted(const uint32_t* f, uint32_t i) { return bucket_flags(f, i) & 1u; }
inline bool is_live(const uint32_t* f, uint32_t i) { return bucket_flags(f, i) == 0; }
inline void mark_deleted(uint32_t* f, uint32_t i) { f[i >> 4] |= 1u << flag_shift(i); }
// Clears only the empty bit. That is enough in a freshly filled flag array, where the deleted bit
// is known to be 0.
inline void mark_taken(uint32_t* f, uint32_t i) { f[i >> 4] &= ~(2u << flag_shift(i)); }
inline void mark_live(uint32_t* f, uint32_t i) { f[i >> 4] &= ~(3u << flag_shift(i)); }
inline size_t flag_words(uint32_t n) { return n < 16 ? 1 : n >> 4; }
// The fraction is dropped after adding one half: 4 buckets allow 3 entries, 8 allow 6, 16 allow 12
// and 32 allow 25.
inline uint32_t upper_bound_of(uint32_t n) { return (uint32_t)(n * kUpperLoad + 0.5); }

template <typename Table>
Table* table_new() {
  return (Table*)calloc(1, sizeof(Table));
}

template <typename Table>
void table_free(Table* t) {
  if (!t) return;
  free((void*)t->keys);
  free(t->flags);
  free(t->values);
  free(t);
}

template <typename Table>
void table_clear(Table* t) {
  if (!t || !t->flags) return;
  // 0xaa is the bit pair 10 repeated four times, so one memset marks the buckets empty. The arrays
  // keep their size and old contents; only the flags decide what counts as an entry.
  memset(t->flags, 0xaa, flag_words(t->n_buckets) * sizeof(uint32_t));
  t->size = 0;
  t->n_occupied = 0;
}

// Returns the key's bucket, or n_buckets when it is absent, so callers test for b < n_buckets.
// Deleted buckets are stepped over rather than ending the search, because the key may have been
// placed beyond them while they were in use.
template <typename Table>
uint32_t table_find(const Table* t, typename KeyOps<Table>::Key key) {
  if (!t || t->n_buckets == 0) return 0;  // the end marker of a table without buckets
  uint32_t mask = t->n_buckets - 1;
  uint32_t i = KeyOps<Table>::hash(key) & mask;
  uint32_t home = i, step = 0;
  while (!is_empty(t->flags, i) && (is_deleted(t->flags, i) || !KeyOps<Table>::equal(t->keys[i], key))) {
    // The steps grow by one, giving offsets 0, 1, 3, 6, 10 from home. With a power-of-two bucket
    // count this reaches every bucket before coming back to home, so returning there means the key
    // is absent.
    i = (i + ++step) & mask;
    if (i == home) return t->n_buckets;
  }
  return is_live(t->flags, i) ? i : t->n_buckets;
}

template <typename Table>
int table_resize(Table* t, uint32_t requested) {
  typedef typename KeyOps<Table>::Key Key;
  // The rounding below goes up to a power of two, and beyond 2^31 the result would not fit in 32
  // bits.
  if (requested > 0x80000000u) return -1;
  uint32_t n = requested < 4 ? 4 : requested;
  // Subtracting one first keeps exact powers of two as they are: 8 stays 8, while 9 becomes 16.
  n--;
  n |= n >> 1, n |= n >> 2, n |= n >> 4, n |= n >> 8, n |= n >> 16;
  n++;
  uint32_t bound = upper_bound_of(n);
  // A request too small for the current entries is ignored and still reports success, so 0 does
  // not prove that the size changed.
  if (t->size >= bound) return 0;

  size_t words = flag_words(n);
  uint32_t* nflags = (uint32_t*)malloc(words * sizeof(uint32_t));
  if (!nflags) return -1;
  memset(nflags, 0xaa, words * sizeof(uint32_t));
  // Growth must come before the rehash, which writes into buckets past the old end. If the second
  // realloc fails, the key array is merely larger than needed: n_buckets and the old flags are
  // untouched, so the table still works.
  if (t->n_buckets < n) {
    Key* nkeys = (Key*)realloc((void*)t->keys, n * sizeof(Key));
    if (!nkeys) {
      free(nflags);
      return -1;
    }
    t->keys = nkeys;
    void** nvals = (void**)realloc(t->values, n * sizeof(void*));
    if (!nvals) {
      free(nflags);
      return -1;
    }
    t->values = nvals;
  }

  // Rehash in place: each live entry is carried to the first empty bucket
  // of its new probe sequence; an unmoved live entry found there is swapped
  // out and carried on in turn. Old buckets are marked deleted once moved.
  uint32_t mask = n - 1;
  for (uint32_t j = 0; j < t->n_buckets; j++) {
    if (!is_live(t->flags, j)) continue;
    Key key = t->keys[j];
    void* val = t->values[j];
    mark_deleted(t->flags, j);
    for (;;) {
      uint32_t i = KeyOps<Table>::hash(key) & mask, step = 0;
      while (!is_empty(nflags, i)) i = (i + ++step) & mask;
      mark_taken(nflags, i);
      // The old flags tell whether bucket i still holds an entry that has not moved. Its key and
      // value are picked up before being overwritten, and the loop goes on to place them.
      if (i < t->n_buckets && is_live(t->flags, i)) {
        Key tk = t->keys[i];
        t->keys[i] = key;
        key = tk;
        void* tv = t->values[i];
        t->values[i] = val;
        val = tv;
        mark_deleted(t->flags, i);
      } else {
        t->keys[i] = key;
        t->values[i] = val;
        break;
      }
    }
  }
  // The arrays are cut only after the rehash, when the entries all lie below n.
  if (t->n_buckets > n) {
    // Shrinking cannot fail in a way that matters: keep the larger arrays.
    Key* nkeys = (Key*)realloc((void*)t->keys, n * sizeof(Key));
    if (nkeys) t->keys = nkeys;
    void** nvals = (void**)realloc(t->values, n * sizeof(void*));
    if (nvals) t->values = nvals;
  }
  free(t->flags);
  t->flags = nflags;
  t->n_buckets = n;
  // The new flags contain no deleted marks, so the occupied count drops back to the live count.
  t->n_occupied = t->size;
  t->upper_bound = bound;
  return 0;
}

// Finds or claims the bucket for key and reports through result which case applied. The value slot
// is not written, so after a new insertion it holds leftover data until the caller stores
// something. For a key already present, the stored key pointer is kept and the new one dropped.
template <typename Table>
uint32_t table_put(Table* t, typename KeyOps<Table>::Key key, int* result) {
  if (t->n_occupied >= t->upper_bound) {
    // n_occupied includes deleted buckets, so the limit can be reached with few live entries. If
    // fewer than half the buckets are live, n_buckets - 1 rounds back to the same size and the
    // rehash only clears deleted marks: 8 buckets ask for 7 and get 8. Otherwise 9 is asked for
    // and gives 16. An unused table asks for 1 and gets 4.
    uint32_t want = t->n_buckets > (t->size << 1) ? t->n_buckets - 1 : t->n_buckets + 1;
    if (table_resize(t, want) != 0) {
      *result = HT_PUT_FAILED;
      return t->n_buckets;
    }
  }
  uint32_t mask = t->n_buckets - 1;
  uint32_t end = t->n_buckets;
  uint32_t i = KeyOps<Table>::hash(key) & mask;
  uint32_t x = end, site = end;
  if (is_empty(t->flags, i)) {
    x = i;
  } else {
    uint32_t home = i, step = 0;
    while (!is_empty(t->flags, i) && (is_deleted(t->flags, i) || !KeyOps<Table>::equal(t->keys[i], key))) {
      // A deleted bucket can be reused, but the search must go on, since the key may still be live
      // further along and would otherwise be stored twice.
      if (is_deleted(t->flags, i)) site = i;
      i = (i + ++step) & mask;
      if (i == home) {
        x = site;
        break;
      }
    }
    // Ending on an empty bucket means the key is absent, so a deleted bucket seen on the way is
    // preferred. Ending on a live one means the key was found there.
    if (x == end) x = (is_empty(t->flags, i) && site != end) ? site : i;
  }
  if (x == end) {  // unreachable while n_occupied stays below n_buckets
    *result = HT_PUT_FAILED;
    return end;
  }
  if (is_empty(t->flags, x)) {
    t->keys[x] = key;
    mark_live(t->flags, x);
    t->size++;
    t->n_occupied++;
    *result = HT_PUT_EMPTY;
  } else if (is_deleted(t->flags, x)) {
    t->keys[x] = key;
    mark_live(t->flags, x);
    t->size++;
    *result = HT_PUT_DELETED;
  } else {
    *result = HT_PUT_PRESENT;
  }
  return x;
}

template <typename Table>
void table_delete(Table* t, uint32_t bucket) {
  if (!t || bucket >= t->n_buckets || !is_live(t->flags, bucket)) return;
  // n_occupied is left alone because the deleted bucket still lengthens probe sequences; a later
  // resize or clear takes it out of the count.
  mark_deleted(t->flags, bucket);
  t->size--;
}

template <typename Table>
int table_live(const Table* t, uint32_t bucket) {
  return t && bucket < t->n_buckets && is_live(t->flags, bucket);
}

}  // namespace

StrHashTable* strht_new(void) { return table_new<StrHashTable>(); }
void strht_free(StrHashTable* t) { table_free(t); }
void strht_clear(StrHashTable* t) { table_clear(t); }
uint32_t strht_find(const StrHashTable* t, const char* key) { return table_find(t, key); }
uint32_t strht_put(StrHashTable* t, const char* key, int* result) { return table_put(t, key, result); }
void strht_delete(StrHashTable* t, uint32_t bucket) { table_delete(t, bucket); }
int strht_resize(StrHashTable* t, uint32_t buckets) { return table_resize(t, buckets); }
int strht_live(const StrHashTable* t, uint32_t bucket) { return table_live(t, bucket); }

U64HashTable* u64ht_new(void) { return table_new<U64HashTable>(); }
void u64ht_free(U64HashTable* t) { table_free(t); }
void u64ht_clear(U64HashTable* t) { table_clear(t); }
uint32_t u64ht_find(const U64HashTable* t, uint64_t key) { return table_find(t, key); }
uint32_t u64ht_put(U64HashTable* t, uint64_t key, int* result) { return table_put(t, key, result); }
void u64ht_delete(U64HashTable* t, uint32_t bucket) { table_delete(t, bucket); }
int u64ht_resize(U64HashTable* t, uint32_t buckets) { return table_resize(t, buckets); }
int u64ht_live(const U64HashTable* t, uint32_t bucket) { return table_live(t, bucket); }

// ===========================================================================
// Maps: the bodies shared by StrMap and U64Map, each under the map's mutex.
// ===========================================================================

namespace {

template <typename Map>
int map_init(Map* m, decltype(Map::table) table) {
  m->table = table;
  // The mutex is set up even when the table allocation failed, so destroy stays valid, and the
  // other calls check for a null table under the lock.
  mutex_init(&m->mutex);
  return table ? 0 : -1;
}

template <typename Map>
void map_destroy(Map* m) {
  // No lock is taken here, so other threads must have stopped using the map. The stored values are
  // not freed.
  table_free(m->table);
  m->table = nullptr;
  mutex_destroy(&m->mutex);
}

template <typename Map, typename Key>
int map_put_old(Map* m, Key key, void* value, void** old) {
  int r = HT_PUT_FAILED;
  mutex_lock(&m->mutex);
  if (m->table) {
    uint32_t b = table_put(m->table, key, &r);
    if (r >= 0) {
      // *old is written only when the key was present, so a caller that tests it must set it
      // beforehand. The displaced value is not freed, which leaves it to the caller.
      if (r == HT_PUT_PRESENT && old) *old = m->table->values[b];
      m->table->values[b] = value;
    }
  }
  mutex_unlock(&m->mutex);
  return r;
}

template <typename Table, typename Key>
void* table_get(const Table* t, Key key) {
  if (!t) return nullptr;
  uint32_t b = table_find(t, key);
  // A stored null value and an absent key both come back as nullptr.
  return b < t->n_buckets ? t->values[b] : nullptr;
}

template <typename Map, typename Key>
void* map_get(Map* m, Key key) {
  mutex_lock(&m->mutex);
  void* v = table_get(m->table, key);
  mutex_unlock(&m->mutex);
  return v;
}

template <typename Map, typename Key>
int map_remove(Map* m, Key key) {
  int r = -1;
  mutex_lock(&m->mutex);
  uint32_t b = m->table ? table_find(m->table, key) : 0;
  if (m->table && b < m->table->n_buckets) {
    table_delete(m->table, b);
    r = 0;
  }
  mutex_unlock(&m->mutex);
  return r;
}

// Changes the value of an existing key only; an absent key gives -1 and is not inserted. The
// earlier value is neither returned nor freed.
template <typename Map, typename Key>
int map_replace(Map* m, Key key, void* value) {
  int r = -1;
  mutex_lock(&m->mutex);
  uint32_t b = m->table ? table_find(m->table, key) : 0;
  if (m->table && b < m->table->n_buckets) {
    m->table->values[b] = value;
    r = 0;
  }
  mutex_unlock(&m->mutex);
  return r;
}

template <typename Map>
uint32_t map_count(Map* m) {
  mutex_lock(&m->mutex);
  uint32_t n = m->table ? m->table->size : 0;
  mutex_unlock(&m->mutex);
  return n;
}

template <typename Map>
void map_clear(Map* m) {
  mutex_lock(&m->mutex);
  table_clear(m->table);
  mutex_unlock(&m->mutex);
}

// Calls fn for the live entries in bucket order, with the mutex held. A result of 1 removes the
// entry, a negative one stops the walk, and others continue. Removal only sets a flag, so it does
// not disturb the walk, whereas an insertion from fn could resize the table and move entries.
template <typename Map, typename Fn, typename Key>
int map_visit(Map* m, void* user, Fn fn, Key none) {
  mutex_lock(&m->mutex);
  auto* t = m->table;
  int last = 0;
  for (uint32_t i = 0; t && i < t->n_buckets; i++) {
    if (!is_live(t->flags, i)) continue;
    last = fn(user, t->keys[i], t->values[i]);
    if (last == 1) table_delete(t, i);
    else if (last < 0) break;
  }
  // The closing call with the none key and a null value happens if the last visited entry returned
  // 0, or if there was none to visit.
  if (last == 0) fn(user, none, nullptr);
  mutex_unlock(&m->mutex);
  return 0;
}

// Copies the values under the mutex and sorts them outside it.
template <typename Map>
int map_values(Map* m, void*** out, MapValueCmp cmp) {
  *out = nullptr;
  mutex_lock(&m->mutex);
  auto* t = m->table;
  uint32_t n = t ? t->size : 0;
  // An empty map allocates nothing and returns 0 with *out null, so only a failed malloc gives -1.
  // Otherwise the caller must free the array, but the values in it are still the map's own
  // pointers.
  void** arr = n ? (void**)malloc(n * sizeof(void*)) : nullptr;
  uint32_t k = 0;
  for (uint32_t i = 0; arr && i < t->n_buckets && k < n; i++)
    if (is_live(t->flags, i)) arr[k++] = t->values[i];
  mutex_unlock(&m->mutex);
  if (n && !arr) return -1;
  // qsort hands cmp the addresses of array slots, so the comparison must dereference once to reach
  // a value. As the mutex is already released, the values must not be freed by another thread
  // meanwhile.
  if (cmp && k) qsort(arr, k, sizeof(void*), cmp);
  *out = arr;
  return (int)k;
}

}  // namespace

// ---------------------------------------------------------------------------
// StrMap
// ---------------------------------------------------------------------------

int StrMap::init() {
  locked = 0;
  return map_init(this, strht_new());
}
void StrMap::destroy() { map_destroy(this); }

void StrMap::lock() {
  mutex_lock(&mutex);
  __atomic_store_n(&locked, 1u, __ATOMIC_RELAXED);
}

void StrMap::unlock() {
  // The flag is cleared while the mutex is still held. Cleared afterwards, it could wipe out the 1
  // just set by the next holder.
  __atomic_store_n(&locked, 0u, __ATOMIC_RELAXED);
  mutex_unlock(&mutex);
}

int StrMap::put_old(const char* key, void* value, void** old) {
  return key ? map_put_old(this, key, value, old) : HT_PUT_FAILED;
}
int StrMap::put(const char* key, void* value) { return put_old(key, value, nullptr); }

void* StrMap::get_unlocked(const char* key) {
  // The flag is one per map, so this only catches a lookup made while
  // nobody holds the lock.
  if (!__atomic_load_n(&locked, __ATOMIC_RELAXED)) LOG_E("get_unlocked called without lock()\n");
  return key ? table_get(table, key) : nullptr;
}

void* StrMap::get(const char* key) { return key ? map_get(this, key) : nullptr; }
int StrMap::remove(const char* key) { return key ? map_remove(this, key) : -1; }
uint32_t StrMap::count() { return map_count(this); }
void StrMap::clear() { map_clear(this); }
int StrMap::visit(void* user, StrMapVisitFn fn) { return map_visit(this, user, fn, (const char*)nullptr); }
int StrMap::values(void*** out, MapValueCmp cmp) { return map_values(this, out, cmp); }

// ---------------------------------------------------------------------------
// U64Map
// ---------------------------------------------------------------------------

int U64Map::init() { return map_init(this, u64ht_new()); }
void U64Map::destroy() { map_destroy(this); }
int U64Map::put_old(uint64_t key, void* value, void** old) { return map_put_old(this, key, value, old); }
int U64Map::put(uint64_t key, void* value) { return put_old(key, value, nullptr); }
void* U64Map::get(uint64_t key) { return map_get(this, key); }
int U64Map::remove(uint64_t key) { return map_remove(this, key); }
int U64Map::replace(uint64_t key, void* value) { return map_replace(this, key, value); }
uint32_t U64Map::count() { return map_count(this); }
void U64Map::clear() { map_clear(this); }
// The closing call passes key 0, which may also be a real key, so fn has to recognise that call by
// its null value.
int U64Map::visit(void* user, U64MapVisitFn fn) { return map_visit(this, user, fn, (uint64_t)0); }
int U64Map::values(void*** out, MapValueCmp cmp) { return map_values(this, out, cmp); }

// First means the lowest live bucket, not the smallest key or the oldest entry. An empty map gives
// nullptr and sets *key to 0.
void* U64Map::first(uint64_t* key) {
  void* v = nullptr;
  uint64_t k = 0;
  mutex_lock(&mutex);
  for (uint32_t i = 0; table && i < table->n_buckets; i++) {
    if (is_live(table->flags, i)) {
      k = table->keys[i];
      v = table->values[i];
      break;
    }
  }
  mutex_unlock(&mutex);
  if (key) *key = k;
  return v;
}

// Here fn returns 0 to accept an entry, unlike visit, where 0 means carry on. It runs with the
// mutex held.
void* U64Map::find(void* user, U64MapVisitFn fn) {
  void* v = nullptr;
  mutex_lock(&mutex);
  for (uint32_t i = 0; table && i < table->n_buckets; i++) {
    if (is_live(table->flags, i) && fn(user, table->keys[i], table->values[i]) == 0) {
      v = table->values[i];
      break;
    }
  }
  mutex_unlock(&mutex);
  return v;
}

// The mutex stays locked from here until iter_next runs off the end or iter_end is called, so a
// caller that leaves its loop early must call iter_end.
void U64Map::iter_begin(U64MapIter* it) {
  memset(it, 0, sizeof(*it));
  mutex_lock(&mutex);
}

void* U64Map::iter_next(U64MapIter* it) {
  if (it->done) return nullptr;
  for (uint32_t i = it->index; table && i < table->n_buckets; i++) {
    if (is_live(table->flags, i)) {
      it->key = table->keys[i];
      it->value = table->values[i];
      // The index moves past this bucket before returning, so the next call resumes after it. A
      // stored null value also returns nullptr; it->done is still 0 then, and the mutex still
      // held.
      it->index = i + 1;
      return it->value;
    }
  }
  it->key = 0;
  it->value = nullptr;
  iter_end(it);
  return nullptr;
}

void U64Map::iter_end(U64MapIter* it) {
  // The done flag makes a second call harmless, so iter_end may follow a loop that already ran to
  // the end without unlocking the mutex twice.
  if (it->done) return;
  it->done = 1;
  mutex_unlock(&mutex);
}
