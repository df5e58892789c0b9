// The receive path: message batches taken apart and dispatched.
//
// The worker hands every received frame of type 65 to message_decode, and
// the acknowledgement of an outgoing batch hands it that batch's records in
// echo mode. Each record is decoded (engine/msgparams.h), its sender is
// worked out, ids and times are normalised, the per-peer bookkeeping is kept
// in the peer records, end-to-end messages are decrypted, and the record is
// routed: status reports to the channel listener's on_message_status, call
// and group-call traffic to the call services, end-to-end control messages
// and location packets to their handlers, every other message to the
// on_message operation of the listener of its channel's low byte.
//
// Who sent a record: a record may name its sender by uid (tag 5), by address
// (tag 4), by both, or not at all; a record without a sender continues with
// the sender of the record before it (also across batches). A record named
// by address alone is attributed to that address's peer record.
//
// A message's uid is the sender's uid as the service stamped it (tag 5): a
// record without one takes the uid of the sender it continues only when that
// sender was named by uid. A sender named by address alone leaves uid 0, so
// the listeners can tell that no uid vouched for it (the address's record
// still widens the message's ids).
//
// A record that cannot be attributed (a uid with no known address, no sender
// at all, an address the peer tables cannot hold) is skipped alone and
// reported with debug_global; the records after it are still delivered, so
// the batch is acknowledged only after every deliverable record was, and
// after the end-to-end states its records changed were saved (once each).
//
// Runs on the worker; no engine lock is held while a listener is called.
#pragma once

#include <cstdint>

#include "engine/e2e_store.h"
#include "engine/records.h"
#include "runtime/pool.h"

class CAPI;

// The engine's receive state (one member of CAPI, CAPI::dispatch): worker only.
struct DispatchState {
  uint32_t sender_uid = 0;      // the last uid a received record named
  uint8_t sender_by_uid = 0;    // 1 when the current sender was named by uid (tag 5)
  PeerEntry* sender = nullptr;  // the peer record of the current sender
  uint8_t* plain = nullptr;     // decrypted data handed to the listener (grows)
  uint32_t plain_size = 0;
  uint8_t in_batch = 0;   // 1 while message_decode takes a received batch apart
  E2eSaveList changed{};  // peers whose end-to-end state that batch changed
};

enum : int {
  DISPATCH_NOT_STORED = -2,  // message_decode: the batch's end failed; no acknowledgement
};

// Takes a batch apart (type is not used; echo 1: the records of an own
// acknowledged batch, whose reports reach the listeners outside any received
// batch); a received one between the engine's batch_begin and batch_end. 0, or
// -1 when the payload held no record or a record was skipped because its
// sender could not be worked out; DISPATCH_NOT_STORED when batch_end failed.
int message_decode(CAPI* engine, uint8_t type, const uint8_t* payload, uint32_t len, int echo);
// End-to-end processing of a received message (params->peer set): the data
// may become the plaintext, or length 0 when nothing may be delivered. The
// encrypted flag (MSG_FLAG_ENCRYPTED) stays set only on data it decrypted.
// While protection with the sender is active, a channel-128 call message
// that arrives without it is dropped (logged) before the call service. 0.
int message_decrypt(CAPI* engine, MessageParams* params, const char* address, Blob* data);
// A receive (a protected message or a control message) may have changed the
// peer's end-to-end state; the queue lock held, not the end-to-end lock.
// Inside a received batch the state is saved once for all of the batch's
// records, after the last of them and so before the batch is acknowledged
// (the worker sends the acknowledgement only once message_decode has
// returned): a crash before the save loses no message, as the service sends
// the batch again to the state that has not yet consumed it, and no key is
// used twice. Outside a batch the state is saved now. 0.
int dispatch_e2e_changed(CAPI* engine, PeerEntry* peer);
// Tells listener 0 of a newer profile time of the sender (a one-to-one or
// group message, as the profile-time mask allows) and keeps it. sender may
// be NULL.
void profile_time_notice(CAPI* engine, MessageParams* params, PeerEntry* sender);
// An echoed push-token message (type 10 or 11) was acknowledged: the token
// of its kind counts as acknowledged and the session state is saved.
void confirm_push_token(CAPI* engine, MessageParams* params);
// Login: the sender uid carried from batch to batch is forgotten.
void dispatch_forget_sender(CAPI* engine);
// The account ends: the sender carried from batch to batch, its uid and its
// record, is forgotten; the next account's first record that names no
// sender is not taken for the old account's peer.
void dispatch_end_sender(CAPI* engine);

// Activity timers of peer records (the store arms them with kind 1 and
// sub-kinds 1-3). ms 0 stops the entry. Results of the timer list.
int activity_timer_set(CAPI* engine, int64_t ms, TimerEntry* entry, uint8_t kind, uint8_t sub_kind);
int activity_timer_clear(CAPI* engine, TimerEntry* entry);
