// The send path: the outgoing queue and its batches.
//
// Application threads call CAPI::message, which holds the installed
// account for its whole length (account_call, engine/holds.h: a switch
// waits for it), checks and stamps the record, hands it once to its channel's listener (the "echo"), runs
// end-to-end protection where it applies and appends one record to the
// engine's outgoing ring under the queue lock; then it wakes the worker. The
// worker packs queued records into one batch frame at a time, sends it and
// keeps it until the server acknowledges it (only one batch is ever in
// flight); on the acknowledgement every record of the batch is reported to
// its listener with status 1 (sent) and connection status 11 is raised.
//
// Ring record (8-byte aligned offsets; read and written with memcpy, so the
// ring's storage needs no alignment):
//
//   header word   8 bytes, native order: bits 0-31 data length, 32-47
//                 end-to-end header length, 48-55 address length with its
//                 NUL (0 = no address), 56-63 padding bytes at the end
//   parameters    one MessageParams, as message prepared it (its e2e view
//                 is cleared: the header bytes follow in the record; its
//                 peer is the peer record of an end-to-end encrypted
//                 record, whose state is saved before the batch leaves,
//                 and none for every other record)
//   address       address length bytes (text and NUL)
//   e2e header    header length bytes
//   data          data length bytes (ciphertext when encrypted)
//   padding       0-7 bytes, up to the next multiple of 8
//
// Batch frame (kind 2): type byte = record count, argument = the
// acknowledgement owed to the server for the last received message batch,
// payload = TLV 17 with the 16-bit batch sequence (trimmed), then the records
// as message TLV groups (engine/msgparams.h), at most 32000 bytes in all.
//
// Every record that message accepts fits an empty batch (a record that
// could never fit is refused with 133), so no record can stall the queue;
// a record that does not fit what is left of a batch ends that batch and
// leaves with the next one.
//
// Sequence counter (CAPI::batch_seq): +1 for every record queued (0 is
// stepped to 1) and +1 for every batch built. The login response names the
// last sequence the server received; when that is the sequence of the batch
// still pending, the batch counts as acknowledged without being sent again.
//
// Threads and locks: the queue lock guards the ring and the sequence
// counter. The built batch (batch, batch_pending, record_bytes, sent_seq,
// server_seq, server_seq_set) is the worker's alone: only the worker builds, sends,
// acknowledges and forgets it, so it is sent and decoded without the queue
// lock. No listener is ever called with the queue lock held: a listener may
// call message from its callback. The echo of a record that end-to-end
// protection handled comes after the record is queued; until every such echo
// has returned no new batch is built, so a record is always echoed before it
// can be acknowledged.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "engine/frames.h"
#include "engine/records.h"

class CAPI;

enum : uint32_t {
  QUEUE_BATCH_PAYLOAD = 32000,  // payload bytes of one batch (sequence item and records)
  QUEUE_BATCH_BUFFER = 32056,   // the batch buffer's payload room
  QUEUE_RECORD_MARGIN = 128,    // a record's data plus this must fit what is left
  QUEUE_SEQ_ITEM_MAX = 3,       // TLV 17 with a 16-bit value
  // Longest data that fits an empty batch: 32000 - 128 - the sequence item.
  QUEUE_DATA_FIT = QUEUE_BATCH_PAYLOAD - QUEUE_RECORD_MARGIN - QUEUE_SEQ_ITEM_MAX,
  QUEUE_ADDRESS_MAX = 254,       // longest queued address (its length byte holds the NUL too)
  QUEUE_MIN_SIZE = 256000,       // smallest size set_queue_size accepts
  QUEUE_BATCH_COUNT_MAX = 255,   // records of one batch: the type byte holds the count
  QUEUE_REPORT_SIZE = 256,       // problem-report frame, header included
  QUEUE_REPORT_TEXT = 246,       // its longest text
  QUEUE_DEFAULT_BATCH_MAX = 32,  // bundle maximum without a configuration
};

// TLV tag of the batch sequence.
enum : uint16_t { QUEUE_TAG_SEQUENCE = 17 };

// Webhook pseudo-recipient: such messages go out as raw system messages.
#define QUEUE_WEBHOOK_ADDRESS "kestro-webhook-user"
// Pseudo-address of messages for the service itself.
#define QUEUE_SERVER_ADDRESS "1"

// The engine's queue state (one member of CAPI, CAPI::queue).
struct QueueState {
  // The batch frame: header, then up to QUEUE_BATCH_BUFFER payload bytes.
  alignas(8) uint8_t batch[FRAME_HEADER_SIZE + QUEUE_BATCH_BUFFER];
  uint8_t batch_pending = 0;   // batch holds a frame awaiting acknowledgement
  uint32_t record_bytes = 0;   // payload bytes after the sequence item
  uint16_t sent_seq = 0;       // the sequence the last batch carried
  uint16_t server_seq = 0;     // login response: the last sequence the server received
  uint8_t server_seq_set = 0;  // server_seq was named (0 is a sequence like any other)

  // Set (under the queue lock) when the account's queue is about to end:
  // the worker builds no new batch from the ring, whose records then end
  // with the queue (queue_end); the batch in flight is still sent again
  // and answered. Cleared when a switch is over.
  std::atomic<uint8_t> batches_closed{0};

  // Records queued whose echo is still being delivered (end-to-end path),
  // and whether a batch was put off because of them.
  std::atomic<uint32_t> echoes_out{0};
  std::atomic<uint8_t> deferred{0};

  // Counts the times the ring was emptied with its records unsent (never
  // 0): a record queued under one value is gone once it changes.
  std::atomic<uint32_t> generation{1};

  // Protected records' sealings waiting for the crew (engine/sealing.h),
  // made on first use.
  struct SealQueue* sealing = nullptr;

  // Problem report (kind 15): prepared by debug_global, sent by the worker.
  alignas(8) uint8_t report[QUEUE_REPORT_SIZE];
  std::atomic<uint8_t> report_ready{0};
};

// ---- Send path ---------------------------------------------------------------

// Appends one record to the ring; the caller holds the queue lock, and keeps
// it. e2e_header may be NULL. 0 queued; 158 the ring has no room (the worker
// is asked to send); 133 the record could never fit a batch.
int message_queue(CAPI* engine, MessageParams* params, const char* to, const void* data, int32_t len,
                  const Blob* e2e_header);
// Bytes the encoder writes for the record at most (engine/msgparams.h
// layout); a record fits an empty batch when this is at most
// QUEUE_BATCH_PAYLOAD - QUEUE_SEQ_ITEM_MAX and its data at most QUEUE_DATA_FIT.
uint32_t queue_record_bound(const MessageParams* params, uint32_t address_len, uint32_t e2e_len, uint32_t len);
// Sets flags 0x400 and sends to the pseudo-address "1" through the engine's
// (possibly overridden) message operation; its result.
int send_server_message(CAPI* engine, MessageParams* params, const void* data, int32_t len);
// 1 for the statuses the store keeps to itself (21, 22, 23, 32, 35), else 0.
int is_custom_status_type(CAPI* engine, uint16_t status);
// Empties the ring (engine construction, new credentials) and raises its
// generation, both under the queue lock.
void send_queue_reset(CAPI* engine);
// The account's queue ends (its scope's end at a switch, the release of the
// engine), the worker ended: every message it still holds, in the ring and
// in the built batch awaiting acknowledgement, is taken out, and the ring
// emptied (as by send_queue_reset) and the batch dropped (as by
// queue_batch_drop) under the same hold of the queue lock, so a record
// queued meanwhile is taken too or stays queued;
// then, with no lock held, each one with an id whose row waits in its
// account's file (CAPI::queued_row_waits) is left to that row, and every
// other one is reported undeliverable (MSG_STATUS_UNDELIVERABLE) to its
// channel's listener; the engine's own key messages (E2E_CONTROL_CHANNEL)
// end unreported with the account's keys. The one place where queued
// messages end unsent. Its log line counts as reported only what reached
// the application (app_call_status_count).
void queue_end(CAPI* engine);
// The account's scope ends: the built batch awaiting acknowledgement is
// dropped unsent (wiped; its rows wait in their own account's file) and the
// sequences the login named are forgotten, so the next account's login
// never carries it. The worker has stopped.
void queue_batch_drop(CAPI* engine);
// The ring's generation (QueueState::generation): while it stays the same,
// every record queued under it is still queued, in flight or was reported.
uint32_t queue_generation(const CAPI* engine);
// A message's record queued by this thread while its note is set: params
// names the message, and generation is set to the generation the record
// was queued under, read under the queue lock as it is queued (left as it
// is when no record of params is queued). passing is set to 1 when params
// was refused with 138 for a cause that may pass: the peer is not blocked,
// but its message could not be protected now (own address not yet known,
// no common cipher yet, a failed key agreement or seal).
struct QueueNote {
  const MessageParams* params;
  uint32_t generation;
  int32_t passing;
};
// Sets the calling thread's note (NULL none); the note it replaces, to be
// set again after the call it was set for.
QueueNote* queue_note_set(QueueNote* note);

// ---- Worker side ---------------------------------------------------------------

// Sends the pending batch again, or builds and sends a new one from the ring.
// 0.
int send_bundle(CAPI* engine);
// The frame's argument takes the acknowledgement owed to the server (the
// argument of the last received message batch), which is then cleared. 0.
// The acknowledgement stays owed (queue_ack_owed) until the reply to this
// frame arrives (queue_ack_read).
int attach_ack(CAPI* engine, PacketHeader* frame);
// A reply of this kind arrived for a frame the worker awaited: when an
// acknowledgement went out in a frame of that kind, the server has read it.
void queue_ack_read(CAPI* engine, uint8_t kind);
// The acknowledgement the server may not have read yet: the owed one not yet
// written, else the last one written and not yet answered; 0 none. It goes
// in the login request (tag 5) and is saved with the session state. Read on
// the worker (the only writer) or under the session lock.
uint32_t queue_ack_owed(const CAPI* engine);
// The server read the login request that carried it, or the state is
// cleared: nothing is owed. The caller holds the session lock.
void queue_ack_forget(CAPI* engine);
// A frame of kind 2 acknowledged the pending batch: its records are reported
// with status 1 and connection status 11 is raised (also without a batch). 0.
int on_bundle_ack(CAPI* engine);
// Login: the last batch sequence the server received (response tag 15). The
// counter wraps through 0, so 0 is a sequence too: only a login whose
// response named no sequence leaves the pending batch unconfirmed.
void queue_set_server_sequence(CAPI* engine, uint16_t seq);
// After a login: when the server already has the pending batch (its
// sequence named above), acknowledge it without sending it again. 1 when it
// did, else 0. The server's sequence is forgotten either way.
int queue_ack_at_login(CAPI* engine);
// An echo of a queued record is still to reach the application (kept while
// a lock of the library is held, engine/app_calls.h): no batch is built
// until queue_echo_done, so the record's acknowledgement never reaches the
// application before its echo.
void queue_echo_hold(CAPI* engine);
// That echo reached the application: a batch put off meanwhile may be built.
void queue_echo_done(CAPI* engine);
// 1 when this thread holds an echo of engine back (it runs the
// application's callback for it): the engine builds no batch before that
// callback returns, so this thread must not wait for its queue to go out.
int queue_echo_held_here(CAPI* engine);
// 1 when a batch awaits acknowledgement (worker thread).
int queue_batch_pending(CAPI* engine);

// Prepares the problem report (kind 15, at most 246 characters) from a
// printf format, logs it as a bug and asks the worker to send it. 0.
int debug_global(CAPI* engine, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The prepared report frame, or NULL when none waits; the worker sends it.
PacketHeader* debug_report_frame(CAPI* engine);
// The worker sent the report: it no longer waits.
void debug_report_sent(CAPI* engine);
