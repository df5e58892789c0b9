// End-to-end protection of messages: where the send and receive paths meet
// the end-to-end state.
//
// Sending (the engine's message operation, under its queue lock with the
// context's lock held): e2e_applies decides, e2e_message_info fills the info,
// e2e_send encrypts the data (0: flag 0x80), lets the message go out
// unencrypted with a header attached (1), or refuses it (-1: code 138). Given
// a job (info->job), e2e_send may leave the key derivation and the cipher to
// it (info->deferred): everything else is done in order as before, and the
// job is sealed later on any thread (engine/sealing.h).
//
// Receiving (the worker): e2e_applies, e2e_message_info, then e2e_recv
// decrypts the data or drops it (data_len 0) and may leave a header to send
// back as a control message and a resend id.
//
// A message goes out unencrypted only to a peer with which protection is not
// active (e2e_protection_active: first contact, or protection turned off by
// an authenticated header): a message that cannot be encrypted to a peer
// with active protection is refused with 138 (the store keeps it waiting and
// sends it again later), never sent in clear; a blocked peer (an identity
// other than the one its unexpired certificate pins) refuses every message
// for good, and the store fails its row. Control messages (type 528)
// are never encrypted, so the ones that recover keys are never held back.
// When a refused message leaves key material or a key request behind, it is
// queued at once as a control message, so keys still reach the peer.
//
// Defaults the engine applies to its context (e2e_engine_defaults): own tag
// length 16 bytes; the cipher rows whose HMAC key is made from public data
// (0x20 "aes-256-cbc", 0x40 "ChaCha20") are off until the application enables
// them. Peers negotiate a common row, so both sides stay compatible.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/e2e.h"
#include "engine/records.h"

class CAPI;

enum : uint32_t {
  E2E_DEFAULT_TAG_LENGTH = 16,
  E2E_PUBLIC_HMAC_CIPHERS = 0x20 | 0x40,  // rows off by default
  E2E_TYPE_EXEMPT = 592,                  // system type never encrypted (besides 528 and up to 199)
  E2E_TYPE_EXEMPT_MAX = 199,
};

// Own tag length 16 and the public-HMAC rows disabled, for an engine's new
// context. Takes the context's lock.
void e2e_engine_defaults(E2eContext* ctx);

// 1 when end-to-end processing applies to the message (sending: about to go
// out; else received), else 0.
int e2e_applies(CAPI* engine, const MessageParams* params, int sending);
// Fills info from the message (received: also the header and the encrypted
// mark). When sending, the engine is kept for the e2e_send that follows on
// this thread (control messages it queues itself).
void e2e_message_info(CAPI* engine, const MessageParams* params, const char* address, const void* data, int32_t len,
                      int sending, E2eMessageInfo* info);
// 0 encrypted (info carries the ciphertext and the header; or, deferred, the
// plaintext, the length of the sealed bytes and the job that makes them), 1
// goes out unencrypted (with info's header when one was written), -1
// refused (138).
int e2e_send(E2eContext* ctx, E2ePeerState* peer, E2eMessageInfo* info);
// 0 processed (data decrypted, or a header without data); -1 the data was
// not decrypted (data_len 0: nothing may be delivered; an unencrypted
// message keeps its data).
int e2e_recv(E2eContext* ctx, E2ePeerState* peer, E2eMessageInfo* info);
// The result of every "send unencrypted" step: 1.
int e2e_fallback_result(E2eContext* ctx);

// ---- Work the crew does (engine/sealing.h) ----------------------------------

enum : uint32_t { E2E_JOB_INPUT_ROOM = 512, E2E_JOB_AAD_ROOM = 64 };

// One message's cipher work, prepared under the context's lock and done on
// any thread: the message key's input (secret), the cipher, tag length and
// associated data, and the bytes.
struct E2eCryptJob {
  uint8_t input[E2E_JOB_INPUT_ROOM];
  uint32_t input_len;
  const EVP_CIPHER* cipher;
  uint32_t tag_len;  // as the cipher call takes it (0 automatic)
  uint8_t aad[E2E_JOB_AAD_ROOM];
  uint32_t aad_len;
  const uint8_t* in;
  uint32_t in_len;
  uint8_t* out;  // may be in: the cipher works in place
  int result;    // the output's length, or -1
};

// Seals (seal 1) or opens job->in into job->out with the key and IV made
// from the job's input; sets job->result. Any thread: each keeps its own
// cipher contexts.
void e2e_crypt_job(E2eCryptJob* job, int seal);

// Received records decrypted ahead, in parallel, from the peer state as it
// was before the batch; e2e_recv uses such a result when the key input,
// cipher, tag length and associated data it finds for the record are the
// same, and decrypts itself otherwise. One table per engine, used by one
// batch at a time.
enum : uint32_t { E2E_AHEAD_MAX = 256 };
struct E2eAheadTable {
  E2eCryptJob jobs[E2E_AHEAD_MAX];
  std::atomic<uint8_t> states[E2E_AHEAD_MAX];  // per job: queued, taken, done
  uint32_t count;
  uint32_t next;   // the job the next record likely has
  uint32_t back;   // the record's thread fills waits from here down
  uint8_t* plain;  // the jobs' outputs, one block kept from batch to batch
  size_t plain_capacity;
  size_t plain_len;
};
// Prepares the table's next job for an encrypted record from the peer: 0,
// or -1 when it cannot be made ahead (table full, keys not agreed, a secret
// not derived yet, a cipher other than the AEAD ones). Under the context's
// lock.
int e2e_ahead_prepare(E2eContext* ctx, E2ePeerState* peer, const char* address, uint64_t message_id, const Blob* header,
                      const uint8_t* data, uint32_t len, E2eAheadTable* table);
// Gives the prepared jobs their output room and marks them queued: 0, or
// -1 out of memory.
int e2e_ahead_ready(E2eAheadTable* table);
// Makes the job's result unless another thread did or does; then a helper
// (helper 1) goes on, while the record's own thread, until a helper is done
// with it, makes the results of queued jobs from the last one back.
void e2e_ahead_run(E2eAheadTable* table, uint32_t index, int helper);
// The table e2e_recv consults on this thread (none: none).
void e2e_ahead_use(E2eAheadTable* table);
// Wipes the jobs and their outputs; the table is empty.
void e2e_ahead_clear(E2eAheadTable* table);
// Frees the output block (after e2e_ahead_clear).
void e2e_ahead_release(E2eAheadTable* table);
