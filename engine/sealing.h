// Sealing protected messages off the sending thread.
//
// A protected message's header, salt and key input are made in `message`,
// in order, under the queue lock; its ring record then holds room for the
// sealed bytes, and the sealing itself (key derivation and cipher) waits in
// a slot here. The engine's crew of helper threads seals queued slots as
// they come; send_bundle takes the sealed bytes of the slot at the head for
// each such record, in ring order, and seals a slot no helper has taken yet
// itself. The same crew decrypts a received batch's records ahead, in
// parallel (sealing_ahead, e2e_ahead_*).
//
// Slots hold the message key's input (secret) until sealed and the
// plaintext until it is overwritten by the sealed bytes; both are wiped when
// a slot is dropped. With no helper (a machine with one core), no free slot
// or a message longer than SEAL_DATA_MAX, `message` seals at once.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/e2e_protect.h"
#include "runtime/crew.h"

class CAPI;

enum : uint32_t {
  SEAL_SLOTS = 512,      // protected records that may wait for their sealing
  SEAL_DATA_MAX = 1024,  // longer messages are sealed at once (bounds the slots' memory)
  SEAL_HELPERS = 2,      // the crew's helpers at most
  // Records waiting for their sealing before a sleeping helper is woken for
  // them: fewer are sealed by send_bundle as it sends them, which costs less
  // than a wake-up.
  SEAL_WAKE_DEPTH = 32,
  // Encrypted records of a received batch from one sender before they are
  // decrypted ahead by the crew: fewer are decrypted in order by the worker.
  SEAL_AHEAD_MIN = 8,
};

enum : uint8_t {
  SEAL_FREE = 0,
  SEAL_QUEUED,   // filled, waiting for a sealer
  SEAL_WORKING,  // a sealer has it
  SEAL_DONE,     // sealed (job.result: the length, or -1)
};

struct SealSlot {
  std::atomic<uint8_t> state;
  E2eCryptJob job;
  uint8_t* buffer;  // plaintext in, sealed bytes out
  uint32_t capacity;
};

struct SealQueue {
  SealSlot slots[SEAL_SLOTS];
  // Under the queue lock: the oldest slot send_bundle has not taken, and
  // the next slot to fill.
  uint32_t head;
  uint32_t tail;
  // Each on a line of its own: the sender writes published once per
  // message and helpers poll it; helpers write hint as they take slots.
  alignas(64) std::atomic<uint32_t> published;  // tail, for the helpers
  alignas(64) std::atomic<uint32_t> hint;       // where helpers start looking
  alignas(64) Crew crew;
  int crew_started;
  // Received records decrypted ahead (dispatch); busy while a batch has it.
  E2eAheadTable ahead;
  std::atomic<int> ahead_busy;
};

// The engine's crew, started on first use (under the queue lock); none when
// it cannot start.
Crew* sealing_crew(CAPI* engine);
// The next free slot's job for a message about to be protected whose sealed
// bytes take at most max_len bytes, or none (no helper, no free slot, no
// memory): the caller then seals at once. Under the queue lock.
E2eCryptJob* sealing_slot(CAPI* engine, uint32_t max_len);
// The job's record is queued: copies the plaintext and hands the slot to the
// sealers. Under the queue lock, right after sealing_slot.
void sealing_commit(CAPI* engine, const uint8_t* plaintext, uint32_t len);
// Drops a job of sealing_slot that was not committed (wipes its key input).
void sealing_abandon(CAPI* engine);
// The sealed bytes of the oldest committed slot, sealing them here when no
// helper took them yet; *len their length. None when sealing failed. The
// slot stays taken until sealing_release. Under the queue lock.
const uint8_t* sealing_take(CAPI* engine, uint32_t* len);
// Frees the slot sealing_take returned. Under the queue lock.
void sealing_release(CAPI* engine);
// The table for decrypting a received batch ahead, taken for the caller
// (none: no crew, or another batch has it), and its crew; given back with
// sealing_ahead_done. Under the queue lock.
E2eAheadTable* sealing_ahead(CAPI* engine, Crew** crew);
void sealing_ahead_done(CAPI* engine);
// Drops every committed slot (the ring was emptied), wiping them.
void sealing_reset(CAPI* engine);
// Stops the crew and frees everything, wiped.
void sealing_free(CAPI* engine);
