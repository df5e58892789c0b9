#include "engine/sealing.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/capi.h"
#include "runtime/log.h"

namespace {

void seal(SealSlot* s) {
  E2eCryptJob* j = &s->job;
  j->in = s->buffer;
  j->out = s->buffer;
  e2e_crypt_job(j, 1);
  OPENSSL_cleanse(j->input, j->input_len);
  j->input_len = 0;
  if (j->result != int(j->in_len + j->tag_len)) {
    // Nothing of the plaintext may stay behind.
    OPENSSL_cleanse(s->buffer, s->capacity);
    j->result = -1;
  }
  s->state.store(SEAL_DONE, std::memory_order_release);
}

// The crew's poll: seals one queued slot. 1 when it did.
int seal_some(void* arg) {
  SealQueue* q = static_cast<SealQueue*>(arg);
  const uint32_t end = q->published.load(std::memory_order_acquire);
  const uint32_t from = q->hint.load(std::memory_order_relaxed);
  if (from == end) return 0;  // nothing new: a spinning helper writes nothing the sender reads
  uint32_t i = from;
  // A hint from long ago (the indices wrapped around it) starts the look
  // one ring of slots back.
  if (end - i > SEAL_SLOTS) i = end - SEAL_SLOTS;
  for (; i != end; i++) {
    SealSlot* s = &q->slots[i % SEAL_SLOTS];
    uint8_t queued = SEAL_QUEUED;
    if (s->state.load(std::memory_order_relaxed) == SEAL_QUEUED &&
        s->state.compare_exchange_strong(queued, SEAL_WORKING, std::memory_order_acquire)) {
      q->hint.store(i + 1, std::memory_order_relaxed);
      seal(s);
      return 1;
    }
  }
  q->hint.store(end, std::memory_order_relaxed);
  return 0;
}

// The crew's ready: a slot was published past the helpers' look.
int seal_waits(void* arg) {
  SealQueue* q = static_cast<SealQueue*>(arg);
  return q->published.load() != q->hint.load() ? 1 : 0;
}

SealQueue* queue_of(CAPI* e, bool make) {
  if (!e->queue.sealing && make) {
    SealQueue* q = new (std::nothrow) SealQueue();
    if (!q) return nullptr;
    e->queue.sealing = q;
  }
  return e->queue.sealing;
}

// Waits for a sealer that has the slot.
void wait_done(SealSlot* s) {
  if (s->state.load(std::memory_order_acquire) == SEAL_WORKING) crew_wait_for(&s->state, SEAL_DONE);
}

// Frees the slot. A sealed slot holds no secret any more; any other may
// still hold the key input and the plaintext.
void wipe(SealSlot* s) {
  wait_done(s);
  if (s->state.load(std::memory_order_acquire) != SEAL_DONE || s->job.result < 0) {
    OPENSSL_cleanse(s->job.input, sizeof s->job.input);
    s->job.input_len = 0;
    if (s->buffer) OPENSSL_cleanse(s->buffer, s->capacity);
  }
  s->state.store(SEAL_FREE, std::memory_order_release);
}

}  // namespace

Crew* sealing_crew(CAPI* e) {
  SealQueue* q = queue_of(e, true);
  if (!q) return nullptr;
  if (!q->crew_started) {
    q->crew_started = -1;
    const int helpers = crew_helpers_for_machine(SEAL_HELPERS);
    if (helpers > 0 && crew_start(&q->crew, helpers, seal_some, seal_waits, q) == 0)
      q->crew_started = q->crew.count > 0 ? 1 : -1;
  }
  return q->crew_started > 0 ? &q->crew : nullptr;
}

E2eCryptJob* sealing_slot(CAPI* e, uint32_t max_len) {
  if (max_len > SEAL_DATA_MAX + MESSAGE_CIPHER_TAG_MAX || !sealing_crew(e)) return nullptr;
  SealQueue* q = e->queue.sealing;
  if (q->tail - q->head >= SEAL_SLOTS) return nullptr;
  SealSlot* s = &q->slots[q->tail % SEAL_SLOTS];
  if (s->state.load(std::memory_order_acquire) != SEAL_FREE) return nullptr;
  if (max_len > s->capacity) {
    uint8_t* grown = static_cast<uint8_t*>(malloc(max_len));
    if (!grown) return nullptr;
    if (s->buffer) OPENSSL_cleanse(s->buffer, s->capacity);
    free(s->buffer);
    s->buffer = grown;
    s->capacity = max_len;
  }
  s->job.input_len = 0;
  return &s->job;
}

void sealing_commit(CAPI* e, const uint8_t* plaintext, uint32_t len) {
  SealQueue* q = e->queue.sealing;
  SealSlot* s = &q->slots[q->tail % SEAL_SLOTS];
  if (len) memcpy(s->buffer, plaintext, len);
  s->job.in_len = len;
  s->state.store(SEAL_QUEUED, std::memory_order_release);
  q->tail++;
  // No fence: a full one here costs the sender more than the sealing it
  // hands over. A helper falling asleep at this very moment may miss the
  // slot; send_bundle then seals it itself, and the next commit wakes it.
  q->published.store(q->tail, std::memory_order_release);
  // A short backlog is left to send_bundle: a wake-up costs more than the
  // sealings it would hand over.
  if (q->tail - q->head >= SEAL_WAKE_DEPTH) crew_notify(&q->crew);
}

void sealing_abandon(CAPI* e) {
  SealQueue* q = e->queue.sealing;
  if (!q) return;
  E2eCryptJob* j = &q->slots[q->tail % SEAL_SLOTS].job;
  OPENSSL_cleanse(j->input, sizeof j->input);
  j->input_len = 0;
}

const uint8_t* sealing_take(CAPI* e, uint32_t* len) {
  *len = 0;
  SealQueue* q = e->queue.sealing;
  if (!q || q->head == q->tail) {
    LOG_BUG("sealing_take", "a record waits for a sealing that was never queued\n");
    return nullptr;
  }
  SealSlot* s = &q->slots[q->head % SEAL_SLOTS];
  uint8_t queued = SEAL_QUEUED;
  if (s->state.compare_exchange_strong(queued, SEAL_WORKING, std::memory_order_acquire)) seal(s);
  else wait_done(s);
  if (s->job.result < 0) return nullptr;
  *len = uint32_t(s->job.result);
  return s->buffer;
}

void sealing_release(CAPI* e) {
  SealQueue* q = e->queue.sealing;
  if (!q || q->head == q->tail) return;
  wipe(&q->slots[q->head % SEAL_SLOTS]);
  q->head++;
}

E2eAheadTable* sealing_ahead(CAPI* e, Crew** crew) {
  *crew = sealing_crew(e);
  if (!*crew) return nullptr;
  SealQueue* q = e->queue.sealing;
  if (q->ahead_busy.exchange(1) != 0) return nullptr;
  return &q->ahead;
}

void sealing_ahead_done(CAPI* e) {
  SealQueue* q = e->queue.sealing;
  if (!q) return;
  e2e_ahead_clear(&q->ahead);
  q->ahead_busy.store(0);
}

void sealing_reset(CAPI* e) {
  SealQueue* q = e->queue.sealing;
  if (!q) return;
  for (; q->head != q->tail; q->head++) wipe(&q->slots[q->head % SEAL_SLOTS]);
}

void sealing_free(CAPI* e) {
  SealQueue* q = e->queue.sealing;
  if (!q) return;
  if (q->crew_started > 0) crew_stop(&q->crew);
  q->crew_started = 0;
  sealing_reset(e);
  e2e_ahead_release(&q->ahead);
  for (SealSlot& s : q->slots) {
    OPENSSL_cleanse(s.job.input, sizeof s.job.input);
    if (s.buffer) OPENSSL_cleanse(s.buffer, s.capacity);
    free(s.buffer);
  }
  delete q;
  e->queue.sealing = nullptr;
}
