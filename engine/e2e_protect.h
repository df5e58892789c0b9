// End-to-end protection of messages: where the send and receive paths meet
// the end-to-end state.
//
// Sending (the engine's message operation, under its queue lock with the
// context's lock held): e2e_applies decides, e2e_message_info fills the info,
// e2e_send encrypts the data (0: flag 0x80), lets the message go out
// unencrypted with a header attached (1), or refuses it (-1: code 138).
//
// Receiving (the worker): e2e_applies, e2e_message_info, then e2e_recv
// decrypts the data or drops it (data_len 0) and may leave a header to send
// back as a control message and a resend id.
//
// A message goes out unencrypted only to a peer with which protection is not
// active (e2e_protection_active: first contact, or protection turned off by
// an authenticated header): a message that cannot be encrypted to a peer
// with active protection is refused with 138 (the store keeps it waiting and
// sends it again later), never sent in clear. Control messages (type 528)
// are never encrypted, so the ones that recover keys are never held back.
// When a refused message leaves key material or a key request behind, it is
// queued at once as a control message, so keys still reach the peer.
//
// Defaults the engine applies to its context (e2e_engine_defaults): own tag
// length 16 bytes; the cipher rows whose HMAC key is made from public data
// (0x20 "aes-256-cbc", 0x40 "ChaCha20") are off until the application enables
// them. Peers negotiate a common row, so both sides stay compatible.
#pragma once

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
// 0 encrypted (info carries the ciphertext and the header), 1 goes out
// unencrypted (with info's header when one was written), -1 refused (138).
int e2e_send(E2eContext* ctx, E2ePeerState* peer, E2eMessageInfo* info);
// 0 processed (data decrypted, or a header without data); -1 the data was
// not decrypted (data_len 0: nothing may be delivered; an unencrypted
// message keeps its data).
int e2e_recv(E2eContext* ctx, E2ePeerState* peer, E2eMessageInfo* info);
// The result of every "send unencrypted" step: 1.
int e2e_fallback_result(E2eContext* ctx);
