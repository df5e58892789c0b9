// The held messages of a received batch: a growing array and the bytes of
// their addresses and bodies.
#include "store/receive_batch.h"

#include <cstdlib>
#include <cstring>

#include "runtime/thread.h"

namespace {

// Room for n more bytes. 0, or -1 when out of memory.
int reserve_bytes(ReceiveBatch* b, uint32_t n) {
  if (b->size - b->used >= n) return 0;
  // Doubling goes on until the new bytes fit: with size 4096, used 4000 and n 5000, 8192 leaves
  // only 4192 free, so size becomes 16384.
  uint32_t size = b->size ? b->size : 4096;
  while (size - b->used < n) size *= 2;
  // On failure the old block stays valid and owned by the batch. On success it may have moved,
  // which is why held messages keep offsets, not pointers.
  uint8_t* bytes = static_cast<uint8_t*>(realloc(b->bytes, size));
  if (!bytes) return -1;
  b->bytes = bytes;
  b->size = size;
  return 0;
}

int reserve_held(ReceiveBatch* b) {
  if (b->count < b->capacity) return 0;
  int32_t capacity = b->capacity ? b->capacity * 2 : 64;
  HeldMessage* held = static_cast<HeldMessage*>(realloc(b->held, sizeof(HeldMessage) * (size_t)capacity));
  if (!held) return -1;
  b->held = held;
  b->capacity = capacity;
  return 0;
}

// The bit of id in the held ids' filter.
uint32_t id_bit(uint64_t id) { return (uint32_t)((id * 0x9E3779B97F4A7C15ull) >> 50) % RECEIVE_BATCH_FILTER_BITS; }

}  // namespace

int receive_batch_mine(const ReceiveBatch* b) { return b->owner.load(std::memory_order_relaxed) == sys_gettid(); }

int receive_batch_hold(ReceiveBatch* b, const MessageParams* p, const char* peer, const void* data, int32_t len,
                       PeerEntry* entry, uint64_t now, uint64_t age, int32_t viewed) {
  // The terminating zero is counted and copied, so receive_batch_peer can return a C string
  // straight from the buffer.
  const uint32_t peer_len = peer ? (uint32_t)strlen(peer) + 1 : 0;
  const uint32_t data_len = data && len > 0 ? (uint32_t)len : 0;
  // Both reservations come before count is raised, so a failure leaves the held messages as they
  // were.
  if (reserve_held(b) != 0 || reserve_bytes(b, peer_len + data_len) != 0) return -1;
  HeldMessage* h = &b->held[b->count++];
  b->ids_seen[id_bit(p->id) / 64] |= 1ull << (id_bit(p->id) % 64);
  h->params = *p;
  h->params.e2e.data = nullptr;  // the batch's bytes: not kept
  h->params.e2e.len = 0;
  h->entry = entry;
  h->now = now;
  h->age = age;
  h->viewed = viewed;
  h->repeat = 0;
  // An empty address still takes one byte, so only a null peer gives -1.
  h->peer_at = peer ? (int32_t)b->used : -1;
  if (peer_len) memcpy(b->bytes + b->used, peer, peer_len);
  b->used += peer_len;
  h->data_at = b->used;
  h->len = (int32_t)data_len;
  if (data_len) memcpy(b->bytes + b->used, data, data_len);
  b->used += data_len;
  return 0;
}

int receive_batch_holds(const ReceiveBatch* b, uint64_t id) {
  // A clear bit proves the id is not held; a set bit may come from another id with the same hash,
  // so the ids themselves are compared.
  if (!(b->ids_seen[id_bit(id) / 64] & (1ull << (id_bit(id) % 64)))) return 0;
  for (int32_t i = 0; i < b->count; i++)
    if (b->held[i].params.id == id) return 1;
  return 0;
}

// The pointer holds only until the next receive_batch_hold, which may move the buffer, or until a
// clear or free.
const char* receive_batch_peer(const ReceiveBatch* b, const HeldMessage* h) {
  return h->peer_at < 0 ? nullptr : reinterpret_cast<const char*>(b->bytes + h->peer_at);
}

const void* receive_batch_data(const ReceiveBatch* b, const HeldMessage* h) {
  // No buffer exists until some message brings an address or body; the caller still gets a
  // non-null pointer.
  if (!b->bytes) return "";
  return b->bytes + h->data_at;
}

void receive_batch_clear(ReceiveBatch* b) {
  b->count = 0;
  b->used = 0;
  memset(b->ids_seen, 0, sizeof b->ids_seen);
}

// Zero capacity and size let a later hold allocate afresh.
void receive_batch_free(ReceiveBatch* b) {
  free(b->held);
  free(b->bytes);
  b->held = nullptr;
  b->bytes = nullptr;
  b->count = b->capacity = 0;
  b->used = b->size = 0;
}
