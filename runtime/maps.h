// In-memory indexes and hashes.
//
// StrMap (NUL-terminated string keys) and U64Map (64-bit keys) are
// open-addressing hash tables with two flag bits per bucket, power-of-two
// bucket counts, triangular probing and a maximum load of 0.77, each wrapped
// with one leaf mutex. Keys and values stay the caller's: a string key is
// stored as the caller's pointer (never copied) and must stay valid and
// unchanged while its entry exists; re-inserting a key keeps the first
// pointer. Visit, find and iteration callbacks run under the mutex and must
// not call the same map.
//
// hash64 is the published 64-bit komihash; its values name files on disk,
// so it must never change.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/thread.h"

struct Blob;

// ---------------------------------------------------------------------------
// Hashes
// ---------------------------------------------------------------------------

// X31: h = first byte, then h = h * 31 + next byte (unsigned, mod 2^32);
// 0 for an empty text.
uint32_t str_hash31(const char* text);
// Low 32 bits of (k >> 33) ^ k ^ (k << 11).
uint32_t u64_key_hash(uint64_t key);

// komihash of the bytes with the seed.
uint64_t hash64(const void* data, size_t len, uint64_t seed);

enum { HASH64_BUF_SIZE = 768 };

// Streaming komihash: final gives hash64 of all bytes given to update, in
// any split. final does not change the state, so more bytes may follow.
struct Hash64Stream {
  uint64_t seed[8];   // lane state once hashing has begun
  uint64_t use_seed;  // the seed given to init
  uint32_t fill;      // bytes waiting in buf
  uint32_t hashing;   // 1 once 64-byte blocks have been consumed
  uint8_t buf[HASH64_BUF_SIZE];
};

void hash64_stream_init(Hash64Stream* st, uint64_t seed);
void hash64_stream_update(Hash64Stream* st, const void* data, size_t len);
uint64_t hash64_stream_final(const Hash64Stream* st);

// hash64 computed through a stream (init, one update, final).
uint64_t hash64_seeded(const void* data, size_t len, uint64_t seed);
// hash64_seeded with seed 0; 0 for a length of 0 or below.
uint64_t hash64_bytes(const void* data, int64_t len);
// hash64_bytes of the Blob's text with white space trimmed at both ends.
uint64_t hash64_trimmed(const Blob* text);
// hash64_bytes of a path or URL with surrounding white space and trailing
// '/' characters dropped: both forms of one path name the same file.
uint64_t path_hash64(const Blob* path);

// ---------------------------------------------------------------------------
// Tables (no locking). Bucket flags: 2 empty, 1 deleted, 0 live; 16 buckets
// per 32-bit word. find and put return n_buckets as the end marker.
// ---------------------------------------------------------------------------

struct StrHashTable {
  uint32_t n_buckets;    // 0 until the first insertion, then a power of two >= 4
  uint32_t size;         // live entries
  uint32_t n_occupied;   // live entries plus deleted marks
  uint32_t upper_bound;  // n_buckets * 0.77 + 0.5, truncated
  uint32_t* flags;
  const char** keys;
  void** values;
};

struct U64HashTable {
  uint32_t n_buckets;
  uint32_t size;
  uint32_t n_occupied;
  uint32_t upper_bound;
  uint32_t* flags;
  uint64_t* keys;
  void** values;
};

// put results.
enum { HT_PUT_FAILED = -1, HT_PUT_PRESENT = 0, HT_PUT_EMPTY = 1, HT_PUT_DELETED = 2 };

StrHashTable* strht_new(void);
void strht_free(StrHashTable* t);
void strht_clear(StrHashTable* t);
uint32_t strht_find(const StrHashTable* t, const char* key);
uint32_t strht_put(StrHashTable* t, const char* key, int* result);
void strht_delete(StrHashTable* t, uint32_t bucket);
int strht_resize(StrHashTable* t, uint32_t buckets);
int strht_live(const StrHashTable* t, uint32_t bucket);

U64HashTable* u64ht_new(void);
void u64ht_free(U64HashTable* t);
void u64ht_clear(U64HashTable* t);
uint32_t u64ht_find(const U64HashTable* t, uint64_t key);
uint32_t u64ht_put(U64HashTable* t, uint64_t key, int* result);
void u64ht_delete(U64HashTable* t, uint32_t bucket);
int u64ht_resize(U64HashTable* t, uint32_t buckets);
int u64ht_live(const U64HashTable* t, uint32_t bucket);

// ---------------------------------------------------------------------------
// Maps
// ---------------------------------------------------------------------------

// Visit callbacks: 1 deletes the entry and goes on, < 0 stops, anything else
// keeps it and goes on. When the last result was 0, or the map was empty,
// the callback is called once more with a NULL key (U64Map: key 0) and a
// NULL value.
typedef int (*StrMapVisitFn)(void* user, const char* key, void* value);
typedef int (*U64MapVisitFn)(void* user, uint64_t key, void* value);
// qsort comparator over the array of values: each argument points at a void*.
typedef int (*MapValueCmp)(const void* a, const void* b);

struct StrMap {
  StrHashTable* table;
  mutex_t mutex;
  uint32_t locked;  // 1 between lock and unlock

  // 0, or -1 when the table cannot be allocated (the map then holds
  // nothing: puts fail, lookups find nothing).
  int init();
  void destroy();
  void lock();
  void unlock();
  // Inserts or replaces; *old (optional) gets the previous value when the
  // key was present. Returns the put result (HT_PUT_*).
  int put_old(const char* key, void* value, void** old);
  int put(const char* key, void* value);
  // Lookup for a caller that holds lock(); logs when nobody does.
  void* get_unlocked(const char* key);
  void* get(const char* key);
  // 0, or -1 when absent.
  int remove(const char* key);
  uint32_t count();
  void clear();
  int visit(void* user, StrMapVisitFn fn);
  // A new array (freed by the caller) of all values in bucket order, sorted
  // with cmp when given. Returns the count (*out NULL when 0), or -1 when
  // the array cannot be allocated.
  int values(void*** out, MapValueCmp cmp);
};

struct U64MapIter {
  uint8_t done;
  uint32_t index;  // the next bucket to look at
  uint64_t key;
  void* value;
};

struct U64Map {
  U64HashTable* table;
  mutex_t mutex;

  int init();
  void destroy();
  int put_old(uint64_t key, void* value, void** old);
  int put(uint64_t key, void* value);
  void* get(uint64_t key);
  int remove(uint64_t key);
  // Sets the value of a key that is present: 0; -1 when it is absent (the
  // map is left as it was).
  int replace(uint64_t key, void* value);
  uint32_t count();
  void clear();
  int visit(void* user, U64MapVisitFn fn);
  int values(void*** out, MapValueCmp cmp);
  // The value of the first live bucket and its key (*key 0 when none).
  void* first(uint64_t* key);
  // The value of the first entry, in bucket order, for which fn returns 0.
  void* find(void* user, U64MapVisitFn fn);
  // Iteration holds the mutex from iter_begin until iter_next returns NULL
  // at the end (it.done set) or iter_end is called. iter_next returns the
  // next value (key and value also in the iterator); an entry whose value is
  // NULL also returns NULL with done clear, so a loop that stops on NULL
  // must call iter_end, which is always safe.
  void iter_begin(U64MapIter* it);
  void* iter_next(U64MapIter* it);
  void iter_end(U64MapIter* it);
};
