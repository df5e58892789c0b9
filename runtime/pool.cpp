// Blob views and buffers; the allocation pool.
#include "runtime/pool.h"

#include <cstdlib>
#include <cstring>

#include "runtime/log.h"

// ---- Blob views -----------------------------------------------------------

// White space of the C library in the POSIX locale; bytes >= 0x80 never.
static inline bool is_space_byte(uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// In place, data moves forward past the leading white space, so a Blob that owns its block must
// not be trimmed this way: blob_free would then pass free a pointer inside the block. "  a b " (6
// bytes) becomes a view of 3 bytes starting at offset 2.
int blob_trim(Blob* in, Blob* out) {
  if (!in) return -1;
  Blob* b = in;
  if (out) {
    *out = *in;
    b = out;
  }
  if (b->len == 0 || !b->data) return 0;
  uint8_t* p = b->data;
  uint32_t n = b->len;
  while (n != 0 && *p != 0 && is_space_byte(*p)) {
    ++p;
    --n;
  }
  while (n != 0 && is_space_byte(p[n - 1])) --n;
  b->data = p;
  b->len = n;
  return 0;
}

// Only the end loses slashes: "/a/ / " becomes "/a", and "/" alone becomes empty.
int blob_trim_path(const Blob* in, Blob* out) {
  if (!in || !out) return -1;
  *out = *in;
  blob_trim(out, nullptr);
  if (!out->data) return 0;
  while (out->len != 0 && (out->data[out->len - 1] == '/' || is_space_byte(out->data[out->len - 1]))) --out->len;
  return 0;
}

int blob_equal(const Blob* a, const Blob* b) {
  if (a == b) return 1;
  if (!a || !b) return 0;
  if (a->len != b->len) return 0;
  // Equal lengths are already known here, so two empty Blobs match even when one has NULL data.
  if (a->len == 0 || a->data == b->data) return 1;
  if (!a->data || !b->data) return 0;
  return memcmp(a->data, b->data, a->len) == 0;
}

// ---- Blob buffers ---------------------------------------------------------

Blob* blob_clear(Blob* b) {
  b->data = nullptr;
  b->len = 0;
  return b;
}

Blob* blob_free(Blob* b) {
  free(b->data);
  return blob_clear(b);
}

// On return, data is NULL exactly when no buffer is held, which is how blob_copy detects failure.
void blob_reserve(Blob* b, size_t size) {
  if (b->data && b->len >= size) return;
  blob_free(b);
  if (size == 0 || size > UINT32_MAX) return;
  b->data = static_cast<uint8_t*>(malloc(size));
  if (b->data) b->len = uint32_t(size);
}

void blob_resize(Blob* b, size_t size) {
  if (!b->data) {
    blob_reserve(b, size);
    return;
  }
  if (size == b->len) return;
  if (size == 0 || size > UINT32_MAX) {
    blob_free(b);
    return;
  }
  uint8_t* p = static_cast<uint8_t*>(realloc(b->data, size));
  // A failed realloc leaves the old block allocated and still in b->data, so blob_free can release
  // it.
  if (!p) {
    blob_free(b);
    return;
  }
  b->data = p;
  b->len = uint32_t(size);
}

// bytes must not point into b's own block, since blob_reserve may free that block before the copy.
// Afterwards len is the capacity, not n: a larger buffer keeps its old len.
void blob_copy(Blob* b, const void* bytes, size_t n) {
  if (!bytes) n = 0;
  if (n >= UINT32_MAX) {  // n + 1 does not fit the capacity (or wraps to 0)
    blob_free(b);
    return;
  }
  blob_reserve(b, n + 1);
  if (!b->data) return;
  if (n) memcpy(b->data, bytes, n);
  b->data[n] = 0;
}

// ---- Allocation pool ------------------------------------------------------

// Bytes of a chunk start this far behind their header, keeping them aligned
// as malloc aligns (at least 16 on every supported target).
static constexpr size_t round16(size_t n) { return (n + (ALLOCPOOL_ALIGN - 1)) & ~size_t(ALLOCPOOL_ALIGN - 1); }
// malloc aligns the header, so a header length rounded up to 16 puts the first data byte on a
// 16-byte boundary too.
static constexpr size_t POOL_HEADER = round16(sizeof(AllocPool));
static constexpr size_t CHUNK_HEADER = round16(sizeof(PoolChunk));

AllocPool* allocpool_create(size_t size, uint32_t growth) {
  if (size > UINT32_MAX) return nullptr;
  AllocPool* pool = static_cast<AllocPool*>(malloc(POOL_HEADER + size));
  if (!pool) return nullptr;
  pool->signature = ALLOCPOOL_SIGNATURE;
  pool->growth = growth;
  pool->first_chunk.data = reinterpret_cast<uint8_t*>(pool) + POOL_HEADER;
  // Blocks take multiples of 16, so a size of 100 serves 96 bytes and the last 4 stay unused.
  pool->first_chunk.size = uint32_t(size);
  pool->first_chunk.used = 0;
  pool->first_chunk.next = nullptr;
  pool->first = &pool->first_chunk;
  pool->last = &pool->first_chunk;
  mutex_init(&pool->mutex);
  return pool;
}

AllocPool* allocpool_create_fixed(size_t size) { return allocpool_create(size, 0); }

void* allocpool_alloc(AllocPool* pool, size_t n) {
  if (!pool) {
    LOG_BUG("allocpool_alloc", "allocation pool null\n");
    return nullptr;
  }
  // Chunks hold at most UINT32_MAX bytes; anything larger (and any n whose
  // rounding would wrap) can never be served.
  if (n == 0 || n > UINT32_MAX - (ALLOCPOOL_ALIGN - 1)) return nullptr;
  uint32_t b = uint32_t(round16(n));

  void* block = nullptr;
  mutex_lock(&pool->mutex);
  // First fit from the oldest chunk, so small requests still fill room left behind by larger ones.
  // used never exceeds size, so the subtraction cannot wrap.
  for (PoolChunk* c = pool->first; c; c = c->next) {
    if (c->size - c->used >= b) {
      block = c->data + c->used;
      c->used += b;
      break;
    }
  }
  if (!block && pool->growth != 0) {
    // A request larger than growth gets a chunk with growth bytes to spare: growth 4096 and b 5008
    // give 9104. The sum is 64-bit so that it cannot wrap before the limit check.
    uint64_t want = pool->growth < b ? uint64_t(pool->growth) + b : pool->growth;
    if (want <= UINT32_MAX) {
      PoolChunk* c = static_cast<PoolChunk*>(malloc(CHUNK_HEADER + size_t(want)));
      if (c) {
        c->data = reinterpret_cast<uint8_t*>(c) + CHUNK_HEADER;
        c->size = uint32_t(want);
        // The chunk is linked with this request already counted, so no second search is needed.
        c->used = b;
        c->next = nullptr;
        pool->last->next = c;
        pool->last = c;
        block = c->data;
      }
    }
  }
  mutex_unlock(&pool->mutex);
  return block;
}

void* allocpool_calloc(AllocPool* pool, size_t count, size_t size) {
  // The size test avoids dividing by zero; a zero product is then refused by allocpool_alloc.
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* p = allocpool_alloc(pool, count * size);
  if (p) memset(p, 0, count * size);
  return p;
}

char* allocpool_memdup(AllocPool* pool, const void* bytes, size_t n) {
  // SIZE_MAX is refused because n + 1 would wrap to 0.
  if (!bytes || n == 0 || n == SIZE_MAX) return nullptr;
  char* p = static_cast<char*>(allocpool_alloc(pool, n + 1));
  if (!p) return nullptr;
  memcpy(p, bytes, n);
  p[n] = 0;
  return p;
}

char* allocpool_strndup(AllocPool* pool, const char* text, size_t n) {
  if (!text) return nullptr;
  return allocpool_memdup(pool, text, strnlen(text, n));
}

char* allocpool_strdup(AllocPool* pool, const char* text) {
  if (!text) return nullptr;
  return allocpool_memdup(pool, text, strlen(text));
}

// Blocks handed out earlier will be overlaid by later ones, so no pointer to them may be used
// again. Old bytes are not cleared.
int allocpool_reset(AllocPool* pool) {
  if (!pool) return -1;
  mutex_lock(&pool->mutex);
  for (PoolChunk* c = pool->first; c; c = c->next) c->used = 0;
  return mutex_unlock(&pool->mutex);
}

void allocpool_cleanup(AllocPool* pool) {
  if (!pool) return;
  if (pool->signature != ALLOCPOOL_SIGNATURE) {
    LOG_BUG("allocpool_cleanup", "allocpool_cleanup: signature failed\n");
    return;
  }
  // The first chunk lives inside the pool's own block and goes with free(pool); only the chunks
  // added by growth are freed one by one.
  PoolChunk* c = pool->first_chunk.next;
  while (c) {
    PoolChunk* next = c->next;
    free(c);
    c = next;
  }
  pool->signature = 0;
  mutex_destroy(&pool->mutex);
  free(pool);
}
