// A byte ring of fixed capacity with contiguous read and write spans.
//
// Records are written straight into the write span and committed, read
// through the read span and consumed. When bytes wrap around the end of the
// storage, linearization makes them contiguous again: an owned ring keeps a
// spare half of the same size as the target of that copy, so no temporary
// allocation is ever made. The ring takes no lock; its user guards it.
//
// Invariants: used <= size; read_pos, write_pos < size (both 0 when size is
// 0); (read_pos + used) mod size == write_pos.
#pragma once

#include <cstdint>

struct RingBuffer {
  uint32_t read_pos;   // offset of the first stored byte
  uint32_t write_pos;  // offset where the next byte goes
  uint32_t size;       // capacity
  uint32_t used;       // stored bytes
  uint32_t owned;      // 1: the ring allocated data/spare and frees them
  uint8_t* spare;      // other half of the owned block; NULL on caller storage
  uint8_t* data;       // current storage of size bytes
};

// A ring over the caller's storage (not owned, never freed, cannot be
// linearized while wrapped), or, with storage NULL, over one owned block of
// 2 * size bytes. NULL when out of memory or asked to allocate 0 bytes.
RingBuffer* ringbuf_create(void* storage, uint32_t size);
// Frees the owned storage and the ring. NULL is ignored.
void ringbuf_destroy(RingBuffer* r);
// Empties the ring: positions and used become 0.
void ringbuf_reset(RingBuffer* r);
void ringbuf_clear(RingBuffer* r);
// Replaces the storage (stored bytes are dropped): the caller's storage, or
// with storage NULL a new owned block of 2 * size bytes. -1 (ring unchanged)
// when asked to allocate for a ring on caller storage, for size 0 without
// storage, or when out of memory.
int ringbuf_attach(RingBuffer* r, void* storage, uint32_t size);
uint32_t ringbuf_free_space(const RingBuffer* r);
uint32_t ringbuf_used(const RingBuffer* r);
// Pointer to the first stored byte; *span = bytes readable there without
// wrapping; *total (optional) = all stored bytes.
uint8_t* ringbuf_read_span(RingBuffer* r, uint32_t* span, uint32_t* total);
// Pointer where the next byte goes; *span = bytes writable there without
// wrapping; *total_free (optional) = all free bytes.
uint8_t* ringbuf_write_span(RingBuffer* r, uint32_t* span, uint32_t* total_free);
// Copies n stored bytes out and drops them. -1 when fewer are stored.
int ringbuf_read(RingBuffer* r, void* dst, uint32_t n);
// Copies n bytes in. -1 when fewer are free.
int ringbuf_write(RingBuffer* r, const void* src, uint32_t n);
// Drops n stored bytes (nothing when fewer are stored); an emptied ring
// returns to offset 0.
void ringbuf_consume(RingBuffer* r, uint32_t n);
// Makes n bytes written into the write span stored. -1 when fewer are free.
int ringbuf_commit(RingBuffer* r, uint32_t n);
// Makes the stored bytes contiguous from offset 0: read_pos = 0 and
// write_pos = used (0 when full). 0, or -1 (nothing changed) for wrapped
// bytes on caller storage, which has no spare half to copy into.
int ringbuf_linearize(RingBuffer* r);
