// The messages of one received batch on their way into the store.
//
// While the engine takes a received batch apart, the receive path holds a
// copy of each plain received message instead of storing and delivering it
// at once. The batch's end (DBApp::batch_end, store/receive.cpp) writes the
// held rows in one transaction and, once that is committed, hands them to
// the application: a message the application sees is already in the file,
// and the engine acknowledges the batch only after every row of it is.
//
// The batch and its held messages belong to the engine worker that takes
// the batch apart: only the thread named in owner uses them. Other threads
// reach on_message too (the echo of a message an application thread sends):
// they neither hold nor flush.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/records.h"

// One held message.
struct HeldMessage {
  MessageParams params;  // the message (no end-to-end header)
  PeerEntry* entry;      // the conversation's peer or group record; may be NULL
  uint64_t now;          // the receive path's clock reading (ms)
  uint64_t age;          // seconds between the message's time and now
  int32_t viewed;        // 1: the conversation was on screen when it arrived
  int32_t repeat;        // 1: the store had it and it was told (not shown again)
  int32_t peer_at;       // offset of the sender's address in the batch's bytes; -1: none
  uint32_t data_at;      // offset of the body in the batch's bytes
  int32_t len;           // body bytes
};

struct MessageStore;

enum : uint32_t { RECEIVE_BATCH_FILTER_BITS = 16384 };

struct ReceiveBatch {
  std::atomic<uint32_t> owner;  // the worker's thread id between batch_begin and batch_end, else 0
  MessageStore* store;          // the store held (store_hold) from batch_begin to batch_end; may be NULL
  int32_t delivering;           // 1 while held messages go to the application
  int32_t failed;               // 1 when a commit of this batch failed
  HeldMessage* held;            // count held messages, room for capacity (malloc'd, owned; never shrinks)
  int32_t count;
  int32_t capacity;
  uint8_t* bytes;  // addresses and bodies of the held messages (malloc'd, owned; never shrinks)
  uint32_t used;
  uint32_t size;
  // A bit per hash of each held id: receive_batch_holds looks through the
  // held messages only when the id's bit is set.
  uint64_t ids_seen[RECEIVE_BATCH_FILTER_BITS / 64];
};

// 1 when the calling thread is taking a batch apart (the batch is its own).
int receive_batch_mine(const ReceiveBatch* batch);
// Holds a copy of a message. 0, or -1 when out of memory (nothing held).
int receive_batch_hold(ReceiveBatch* batch, const MessageParams* params, const char* peer, const void* data,
                       int32_t len, PeerEntry* entry, uint64_t now, uint64_t age, int32_t viewed);
// 1 when a message with this id is held, else 0.
int receive_batch_holds(const ReceiveBatch* batch, uint64_t id);
// The sender's address and the body of a held message (address NULL when
// it had none).
const char* receive_batch_peer(const ReceiveBatch* batch, const HeldMessage* held);
const void* receive_batch_data(const ReceiveBatch* batch, const HeldMessage* held);
// Forgets the held messages (the buffers are kept).
void receive_batch_clear(ReceiveBatch* batch);
// Frees the buffers.
void receive_batch_free(ReceiveBatch* batch);
