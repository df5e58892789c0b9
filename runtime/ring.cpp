// Byte ring with contiguous spans and linearization into a spare half.
#include "runtime/ring.h"

#include <cstdlib>
#include <cstring>

// Advances an offset by n <= size, wrapping at the end of the storage.
static inline uint32_t ring_advance(uint32_t pos, uint32_t n, uint32_t size) {
  uint64_t p = uint64_t(pos) + n;
  return p >= size ? uint32_t(p - size) : uint32_t(p);
}

// One owned block of 2 * size bytes: data is its first half, spare its
// second. NULL for size 0 or when out of memory.
static uint8_t* ring_alloc(uint32_t size) {
  if (size == 0) return nullptr;
  return static_cast<uint8_t*>(malloc(2 * size_t(size)));
}

static void ring_free_owned(RingBuffer* r) {
  if (!r->owned) return;
  // The block starts at whichever half is first in memory.
  free(r->spare && r->spare < r->data ? r->spare : r->data);
}

RingBuffer* ringbuf_create(void* storage, uint32_t size) {
  RingBuffer* r = static_cast<RingBuffer*>(calloc(1, sizeof(RingBuffer)));
  if (!r) return nullptr;
  r->size = size;
  if (storage) {
    r->data = static_cast<uint8_t*>(storage);
    return r;
  }
  uint8_t* block = ring_alloc(size);
  if (!block) {
    free(r);
    return nullptr;
  }
  r->data = block;
  r->spare = block + size;
  r->owned = 1;
  return r;
}

void ringbuf_destroy(RingBuffer* r) {
  if (!r) return;
  ring_free_owned(r);
  free(r);
}

void ringbuf_reset(RingBuffer* r) {
  r->read_pos = 0;
  r->write_pos = 0;
  r->used = 0;
}

void ringbuf_clear(RingBuffer* r) { ringbuf_reset(r); }

int ringbuf_attach(RingBuffer* r, void* storage, uint32_t size) {
  if (!storage && !r->owned) return -1;
  uint8_t* block = nullptr;
  if (!storage) {
    // Allocate before freeing, so a failure leaves the ring as it was.
    block = ring_alloc(size);
    if (!block) return -1;
  }
  ring_free_owned(r);
  r->size = size;
  if (storage) {
    r->data = static_cast<uint8_t*>(storage);
    r->spare = nullptr;
    r->owned = 0;
  } else {
    r->data = block;
    r->spare = block + size;
    r->owned = 1;
  }
  ringbuf_reset(r);
  return 0;
}

uint32_t ringbuf_free_space(const RingBuffer* r) { return r->size - r->used; }

uint32_t ringbuf_used(const RingBuffer* r) { return r->used; }

uint8_t* ringbuf_read_span(RingBuffer* r, uint32_t* span, uint32_t* total) {
  if (total) *total = r->used;
  uint32_t to_end = r->size - r->read_pos;
  *span = r->used < to_end ? r->used : to_end;
  return r->data + r->read_pos;
}

uint8_t* ringbuf_write_span(RingBuffer* r, uint32_t* span, uint32_t* total_free) {
  uint32_t free_bytes = r->size - r->used;
  if (total_free) *total_free = free_bytes;
  uint32_t to_end = r->size - r->write_pos;
  *span = free_bytes < to_end ? free_bytes : to_end;
  return r->data + r->write_pos;
}

int ringbuf_read(RingBuffer* r, void* dst, uint32_t n) {
  if (n > r->used || (!dst && n)) return -1;
  if (n == 0) return 0;
  uint8_t* out = static_cast<uint8_t*>(dst);
  uint32_t to_end = r->size - r->read_pos;
  if (n <= to_end) {
    memcpy(out, r->data + r->read_pos, n);
  } else {
    memcpy(out, r->data + r->read_pos, to_end);
    memcpy(out + to_end, r->data, n - to_end);
  }
  r->read_pos = ring_advance(r->read_pos, n, r->size);
  r->used -= n;
  return 0;
}

int ringbuf_write(RingBuffer* r, const void* src, uint32_t n) {
  if (n > r->size - r->used || (!src && n)) return -1;
  if (n == 0) return 0;
  const uint8_t* in = static_cast<const uint8_t*>(src);
  uint32_t to_end = r->size - r->write_pos;
  if (n <= to_end) {
    memcpy(r->data + r->write_pos, in, n);
  } else {
    memcpy(r->data + r->write_pos, in, to_end);
    memcpy(r->data, in + to_end, n - to_end);
  }
  r->write_pos = ring_advance(r->write_pos, n, r->size);
  r->used += n;
  return 0;
}

void ringbuf_consume(RingBuffer* r, uint32_t n) {
  if (n > r->used) return;
  r->used -= n;
  if (r->used == 0) {
    ringbuf_reset(r);
    return;
  }
  r->read_pos = ring_advance(r->read_pos, n, r->size);
}

int ringbuf_commit(RingBuffer* r, uint32_t n) {
  if (n > r->size - r->used) return -1;
  r->used += n;
  r->write_pos = ring_advance(r->write_pos, n, r->size);
  return 0;
}

int ringbuf_linearize(RingBuffer* r) {
  if (r->used == 0) {
    ringbuf_reset(r);
    return 0;
  }
  uint32_t to_end = r->size - r->read_pos;
  if (r->used <= to_end) {
    // Already contiguous: move it down within the same storage.
    if (r->read_pos != 0) memmove(r->data, r->data + r->read_pos, r->used);
  } else {
    // Wrapped: copy both parts, in order, into the spare half and swap.
    // Caller storage has no spare half to copy into.
    if (!r->spare) return -1;
    memcpy(r->spare, r->data + r->read_pos, to_end);
    memcpy(r->spare + to_end, r->data, r->used - to_end);
    uint8_t* t = r->data;
    r->data = r->spare;
    r->spare = t;
  }
  r->read_pos = 0;
  r->write_pos = r->used == r->size ? 0 : r->used;
  return 0;
}
