// Counted byte strings (Blob) and the allocation pool (AllocPool).
//
// A Blob is a view or an owned buffer, depending on its use:
//  - filled by the TLV reader or by trimming, it points into someone else's
//    bytes and owns nothing;
//  - used as a growable buffer (blob_reserve/resize/copy/free), it owns one
//    heap block and `len` is that block's capacity.
//
// An AllocPool is an arena of chunks. Blocks are carved consecutively, each
// rounded up to 16 bytes, and are only given back all at once (reset or
// cleanup). Every block is 16-byte aligned. One mutex per pool guards the
// chunk list, so several threads may allocate from the same pool.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/thread.h"

struct Blob {
  uint16_t type;  // TLV type while the Blob holds an item
  uint32_t len;   // bytes at data; capacity when used as a buffer
  uint8_t* data;
};

// ---- Blob views -----------------------------------------------------------

// Trims white space (blank, \t, \n, \v, \f, \r; never bytes >= 0x80) from
// both ends. With out given, out becomes a trimmed copy of in's view;
// with out NULL, in is trimmed in place. No byte is written. 0, or -1 for a
// NULL in.
int blob_trim(Blob* in, Blob* out);
// As blob_trim into out (required), then also drops any mix of trailing
// '/' and white space. 0, or -1 for a NULL argument.
int blob_trim_path(const Blob* in, Blob* out);
// 1 when both are the same pointer (both NULL too) or hold equal bytes;
// types are not compared.
int blob_equal(const Blob* a, const Blob* b);

// ---- Blob buffers ---------------------------------------------------------
// Sizes above UINT32_MAX cannot be held and fail like an allocation failure:
// the Blob is left empty (data NULL, len 0) and its old block freed.

// data NULL, len 0; nothing freed. Returns b.
Blob* blob_clear(Blob* b);
// Capacity at least size; the contents are not kept when a new block is
// needed. A Blob that already holds size bytes or more is left alone.
void blob_reserve(Blob* b, size_t size);
// Capacity exactly size, contents kept up to the smaller size. Size 0 frees.
void blob_resize(Blob* b, size_t size);
// The Blob holds the n bytes followed by a NUL (capacity at least n + 1).
// A NULL source copies nothing: the Blob then holds just the NUL at offset 0.
void blob_copy(Blob* b, const void* bytes, size_t n);
// Frees the block; data NULL, len 0. Returns b.
Blob* blob_free(Blob* b);

// ---- Allocation pool ------------------------------------------------------

enum : uint32_t { ALLOCPOOL_SIGNATURE = 0xaa554021u, ALLOCPOOL_ALIGN = 16 };

struct PoolChunk {
  uint8_t* data;
  uint32_t size;
  uint32_t used;  // bytes handed out; always a multiple of 16
  PoolChunk* next;
};

struct AllocPool {
  uint32_t signature;  // ALLOCPOOL_SIGNATURE while valid
  uint32_t growth;     // size of further chunks; 0: the pool never grows
  PoolChunk* first;
  PoolChunk* last;
  mutex_t mutex;
  PoolChunk first_chunk;  // the bytes that follow this header in one block
};

// A pool whose first chunk holds size bytes; NULL when out of memory or when
// size does not fit a chunk (above UINT32_MAX).
AllocPool* allocpool_create(size_t size, uint32_t growth);
AllocPool* allocpool_create_fixed(size_t size);
// A 16-byte aligned block of n bytes, valid until reset or cleanup; NULL for
// n = 0, a NULL pool, no room in a fixed pool, an n that no chunk can hold,
// or out of memory.
void* allocpool_alloc(AllocPool* pool, size_t n);
// A zeroed block of count * size bytes; NULL as above or when the product
// overflows.
void* allocpool_calloc(AllocPool* pool, size_t count, size_t size);
// A copy of n bytes followed by a NUL; NULL for NULL bytes or n = 0.
char* allocpool_memdup(AllocPool* pool, const void* bytes, size_t n);
// A copy of the text up to its NUL or of its first n bytes, whichever ends
// first, followed by a NUL (bytes after either are never read); NULL for
// NULL, for the empty text and for n = 0.
char* allocpool_strndup(AllocPool* pool, const char* text, size_t n);
// A copy of the text; NULL for NULL and for the empty text.
char* allocpool_strdup(AllocPool* pool, const char* text);
// Every chunk becomes empty; memory is kept. 0, or -1 for a NULL pool.
int allocpool_reset(AllocPool* pool);
// Frees every chunk and the pool. Takes no lock: only the owner calls it,
// when nobody else uses the pool. A block without the pool signature is
// logged and left alone.
void allocpool_cleanup(AllocPool* pool);
