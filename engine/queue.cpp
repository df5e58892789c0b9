// The send path: message checks, the outgoing ring, batches and their
// acknowledgement, the queue size, raw and server messages, problem reports.
#include "engine/queue.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/app_calls.h"
#include "engine/capi.h"
#include "engine/config.h"
#include "engine/dispatch.h"
#include "engine/e2e.h"
#include "engine/e2e_control.h"
#include "engine/e2e_protect.h"
#include "engine/e2e_store.h"
#include "engine/msgparams.h"
#include "engine/peer_tables.h"
#include "engine/peers.h"
#include "engine/sealing.h"
#include "engine/session_state.h"
#include "engine/worker.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/ring.h"
#include "runtime/strutil.h"
#include "runtime/thread.h"
#include "runtime/tlv.h"
#include "runtime/utf8.h"

namespace {

constexpr uint64_t kBit(unsigned n) { return 1ull << n; }

// The calling thread's note of where its message's record goes
// (queue_note_set).
thread_local QueueNote* t_note = nullptr;

// Flag words message applies before queuing.
constexpr uint64_t kClearBeforeQueue = kBit(0) | kBit(1) | MSG_FLAG_LOCAL_ONLY;
constexpr uint64_t kBroadcastSet = 0x40000004004ull;  // bits 2, 14, 42
constexpr uint64_t kSystemSet = 0x40000000004ull;     // bits 2, 42
constexpr uint64_t kNoLastSent = 0x500ull;            // bits 8 and 10
constexpr uint32_t kBroadcastGroup = 30;
constexpr uint64_t kVersionAnnounceS = 1800;
constexpr int32_t kVersionRefreshExpiryS = 3600;

// send_raw's record.
constexpr uint16_t kRawChannel = 130;
constexpr uint16_t kRawType = 12;
constexpr uint64_t kRawFlags = 0x40000000400ull;

// Ring record header word: data, header and address lengths, the padding,
// and the top bit for a record whose data waits for its sealing
// (engine/sealing.h): its bytes in the ring are zeros.
constexpr uint32_t kRecordHeader = 8;
constexpr uint64_t kSealedLater = 1ull << 63;
constexpr uint32_t kRecordFixed = kRecordHeader + (uint32_t)sizeof(MessageParams);

struct RecordLayout {
  uint32_t data_len;
  uint32_t e2e_len;
  uint32_t address_len;  // with the NUL; 0 none
  uint32_t padding;
  uint32_t size;  // whole record
  bool sealed_later;
};

uint64_t record_word(const RecordLayout& r) {
  return (uint64_t)r.data_len | ((uint64_t)r.e2e_len << 32) | ((uint64_t)r.address_len << 48) |
         ((uint64_t)r.padding << 56) | (r.sealed_later ? kSealedLater : 0);
}

RecordLayout record_layout(uint32_t data_len, uint32_t e2e_len, uint32_t address_len) {
  RecordLayout r;
  r.data_len = data_len;
  r.e2e_len = e2e_len;
  r.address_len = address_len;
  uint32_t raw = kRecordFixed + address_len + e2e_len + data_len;
  r.size = (raw + 7) & ~7u;
  r.padding = r.size - raw;
  r.sealed_later = false;
  return r;
}

// Reads the header word at p; 0 when the record it describes lies within
// span bytes.
int record_read(const uint8_t* p, uint32_t span, RecordLayout* r) {
  uint64_t word;
  memcpy(&word, p, sizeof word);
  *r = record_layout((uint32_t)word, (uint32_t)(word >> 32) & 0xFFFF, (uint32_t)(word >> 48) & 0xFF);
  r->sealed_later = (word & kSealedLater) != 0;
  if (r->padding != (uint32_t)(word >> 56 & 0x7F)) return -1;
  return r->size <= span ? 0 : -1;
}

// Bytes of one item of len value bytes in its shortest TLV form: types
// above 31, and lengths above 65535, take the two-byte long form.
uint32_t item_size(uint16_t tag, uint32_t len) {
  uint32_t n = len > 0xFFFFFF ? 4 : len > 0xFFFF ? 3 : len > 0xFF ? 2 : len ? 1 : 0;
  if (tag > 31 || n > 2) return 2 + (n ? n : 1) + len;
  if (len <= 4) return 1 + len;
  return 1 + n + len;
}

// The calls below reach the application's listener, or the store layer's
// own (library code, called at once); the application's are kept while this
// thread holds a lock of the library (engine/app_calls.h).
void echo(CAPI* e, MessageParams* p, const char* to, const void* data, int32_t len) {
  INotify* l = e->get_listener(p->channel);
  if (l == e->library_listener) l->on_message(p, to, data, len);
  else if (l) app_call_message(l, p, to, data, len, e);
}

void raise_e2e_status(CAPI* e, uint16_t channel, const char* address, int32_t status) {
  INotify* l = e->get_listener(channel);
  if (l == e->library_listener) l->on_e2e_status(address, status);
  else if (l) app_call_e2e_status(l, address, status);
}

uint16_t batch_max(CAPI* e) {
  uint16_t m = e->config.session.batch_max;
  if (m == 0) m = QUEUE_DEFAULT_BATCH_MAX;
  if (m > QUEUE_BATCH_COUNT_MAX) m = QUEUE_BATCH_COUNT_MAX;
  return m;
}

// The sequence item's size in the batch now being built.
uint32_t seq_item_size(const uint8_t* payload) {
  uint16_t tag;
  uint32_t len;
  int n = tlv_decode(payload, QUEUE_SEQ_ITEM_MAX, &tag, &len, nullptr);
  return n > 0 ? (uint32_t)n : 0;
}

// The step that undeliverable messages take while offline: a status record
// of 132 for the channel's listener, unless the call service takes it. 1
// when the application was told (the store's listener may keep it to
// itself: a row that shows the message delivered already).
int report_undeliverable(CAPI* e, const MessageParams* p, const char* peer = nullptr) {
  MessageParams s;
  memset(&s, 0, sizeof s);
  s.id = p->id;
  s.refid = p->refid;
  s.channel = p->channel;
  s.type = p->type;
  s.age_sent = p->age_sent;
  s.age_recv = p->age_recv;
  s.age_read = p->age_read;
  s.tid = p->tid;
  s.userdata = p->userdata;
  s.sensitivity = p->sensitivity;
  s.when = e->now_ms();
  s.status = MSG_STATUS_UNDELIVERABLE;
  if (e->call_area->on_delivery(e, &s) == 0) return 0;
  INotify* l = e->get_listener(s.channel);
  const uint64_t told = app_call_status_count();
  if (l == e->library_listener) l->on_message_status(&s, peer, 1);
  else if (l) app_call_status(l, &s, peer, 1);
  return app_call_status_count() != told ? 1 : 0;
}

// A record of the end-to-end path was queued and its echo delivered: a batch
// put off meanwhile may be built now.
void echo_done(CAPI* e) { queue_echo_done(e); }

}  // namespace

namespace {
// The echoes this thread holds (queue_echo_hold not yet done), per engine:
// a hold is taken and let go on the one thread that makes the echo. An
// engine past the last slot is not counted (its holds are not known here).
struct EchoesHeld {
  CAPI* engine;
  uint32_t count;
};
constexpr int kEchoEngines = 4;
thread_local EchoesHeld t_echoes[kEchoEngines] = {};

EchoesHeld* echoes_of(CAPI* engine, bool take) {
  EchoesHeld* free_slot = nullptr;
  for (EchoesHeld& slot : t_echoes) {
    if (slot.engine == engine && slot.count) return &slot;
    if (!slot.count && !free_slot) free_slot = &slot;
  }
  if (!take || !free_slot) return nullptr;
  free_slot->engine = engine;
  return free_slot;
}
}  // namespace

void queue_echo_hold(CAPI* engine) {
  engine->queue.echoes_out.fetch_add(1);
  if (EchoesHeld* held = echoes_of(engine, true)) held->count++;
}

void queue_echo_done(CAPI* engine) {
  QueueState* q = &engine->queue;
  if (EchoesHeld* held = echoes_of(engine, false)) held->count--;
  if (q->echoes_out.fetch_sub(1) == 1 && q->deferred.exchange(0)) engine->request_send();
}

int queue_echo_held_here(CAPI* engine) { return echoes_of(engine, false) ? 1 : 0; }

// ---------------------------------------------------------------------------
// message
// ---------------------------------------------------------------------------

namespace {
// message_queue, with the data left as zeros (data none) for a record whose
// sealed bytes come from the sealers.
int queue_record(CAPI* e, MessageParams* p, const char* to, const void* data, int32_t len, const Blob* e2e_header,
                 bool sealed_later);
}  // namespace

// A send holds the account for its whole length (engine/holds.h): a switch
// waits for it before anything of the account ends, and its peer record,
// the uid it checks and the queue it writes are the account's it began on.
int32_t CAPI::message(MessageParams* p, const char* to, const void* data, int32_t len) {
  return account_call(this, "message", (int32_t)-1, [&] { return message_in_hold(p, to, data, len); });
}

int32_t CAPI::message_in_hold(MessageParams* p, const char* to, const void* data, int32_t len) {
  if (get_uid() == 0) {
    LOG_E("message not sent: first login using a correct token. Refer to the kestro tutorials to learn "
          "more.\n");
    return KR_BAD_REQUEST;
  }
  if (!data || len == 0 || !p) return KR_BAD_REQUEST;
  if (str_is_blank(to)) to = nullptr;
  if (to && utf8_check(to, strlen(to)) == 0) {
    LOG_BUG("message", "bad request: invalid to address\n");
    return KR_BAD_REQUEST;
  }
  if (to && strcmp(to, QUEUE_WEBHOOK_ADDRESS) == 0) return send_raw(nullptr, (uint32_t)p->id, p->expiry, data, len);
  if (!p->uid && !to && !p->groupid) {
    if (!(p->flags & MSG_FLAG_BROADCAST)) return KR_BAD_REQUEST;
    p->groupid = kBroadcastGroup;
  }
  if (is_custom_status_type(this, p->status)) {
    LOG_BUG("message", "CUSTOM STATUS MESSAGE CALLED IN BASE API\n");
    echo(this, p, to, data, len);
    return 0;
  }
  if (p->id >= (1ull << 32)) {
    LOG_BUG("message", "bad request: invalid id %lu\n", (unsigned long)p->id);
    return KR_BAD_REQUEST;
  }

  // Preparation.
  if (p->groupid) {
    to = nullptr;
    p->uid = 0;
  }
  // The ring keeps an address's length with its NUL in one byte.
  if (to && strlen(to) > QUEUE_ADDRESS_MAX) {
    LOG_BUG("message", "bad request: address of %u bytes\n", (unsigned)strlen(to));
    return KR_BAD_REQUEST;
  }
  p->version = 0;
  uint64_t now = now_ms();
  PeerEntry* peer = get_message_peer(this, p, to, 1);
  // A message only to be stored goes to no peer: the record that sends it
  // later (from its row) is the one that announces the version.
  if (peer && !(p->flags & MSG_FLAG_LOCAL_ONLY)) {
    // Senders on several threads keep these two times of one record: single
    // atomic words (two announcements racing are harmless).
    // The previous send time is kept: an offline presence of the peer puts it back.
    if (!(p->flags & kNoLastSent))
      __atomic_store_n(&peer->prev_tx_ms, __atomic_exchange_n(&peer->last_tx_ms, now, __ATOMIC_RELAXED),
                       __ATOMIC_RELAXED);
    uint64_t now_s = engine_clock_mono_s();
    if (now_s - __atomic_load_n(&peer->version_sent, __ATOMIC_RELAXED) > kVersionAnnounceS)
      p->version = protocol_version;
    if (p->expiry > kVersionRefreshExpiryS) __atomic_store_n(&peer->version_sent, (uint32_t)now_s, __ATOMIC_RELAXED);
  }
  p->saved = 0;
  p->status = 0;
  p->when = now;
  if (p->flags & MSG_FLAG_BROADCAST) p->flags = (p->flags & ~kClearBeforeQueue) | kBroadcastSet;
  if (p->flags & MSG_FLAG_SYSTEM) p->flags = (p->flags & ~kClearBeforeQueue) | kSystemSet;
  if (p->expiry < 0) p->expiry = (int32_t)config.session.default_expiry_s;

  // Every accepted record must fit an empty batch, or it would end every
  // batch before it and never leave.
  if (len < 0 || (uint32_t)len > QUEUE_DATA_FIT) {
    LOG_BUG("message", "message_send: bad len: %d\n", (int)len);
    return KR_BAD_REQUEST;
  }
  if ((p->flags & MSG_FLAG_UPDATE) && p->id == 0) return KR_BAD_REQUEST;

  const int notify = (p->flags & MSG_FLAG_NO_WAKE) ? 0 : 1;
  const bool local = (p->flags & MSG_FLAG_LOCAL_ONLY) != 0;
  p->flags &= ~MSG_FLAG_LOCAL_ONLY;
  const bool echoed = p->origin != 3 && !(p->flags & MSG_FLAG_NO_ECHO) && len > 0;

  if (local || (p->flags & MSG_FLAG_HELD)) {
    if (echoed) echo(this, p, to, data, len);
    return 0;
  }
  if (p->expiry == 0 && !is_logged_in()) {
    if (echoed) echo(this, p, to, data, len);
    report_undeliverable(this, p);
    return 0;
  }

  const uint32_t address_len = to ? (uint32_t)strlen(to) + 1 : 0;
  p->flags &= ~(MSG_FLAG_E2E | MSG_FLAG_ENCRYPTED);
  const bool protect = e2e != nullptr && e2e_applies(this, p, 1);
  if (!protect) {
    // Checked before the echo: a refused record is never shown as sent.
    if (queue_record_bound(p, address_len, 0, (uint32_t)len) > QUEUE_BATCH_PAYLOAD - QUEUE_SEQ_ITEM_MAX)
      return KR_BAD_REQUEST;
    // The echo comes before the record is queued, so it always precedes
    // the record's acknowledgement; and without the queue lock, so the
    // listener may send from its callback.
    if (echoed) echo(this, p, to, data, len);
    if (p->flags & MSG_FLAG_NO_WAIT) {
      if (mutex_trylock(&queue_mutex) != 0) return KR_BUSY;
    } else {
      queue_lock();
    }
    int r = message_queue(this, p, to, data, len, nullptr);
    queue_unlock();
    if (notify || r != 0) request_send();
    return r;
  }

  // End-to-end path. The peer's stored state is loaded first, outside the
  // locks (the store is asked for it).
  p->flags |= MSG_FLAG_E2E;
  PeerEntry* target = get_message_peer(this, p, to, 0);
  if (target) peer_e2e_loaded(this, target);
  if (p->flags & MSG_FLAG_NO_WAIT) {
    if (mutex_trylock(&queue_mutex) != 0) {
      if (echoed) echo(this, p, to, data, len);
      return KR_BUSY;
    }
  } else {
    queue_lock();
  }
  // Encryption and queuing happen under the queue lock, so records leave in
  // the order their headers were made.
  e2e_lock(e2e);
  E2ePeerState* state = target ? peer_e2e(target) : nullptr;
  E2eMessageInfo info;
  e2e_message_info(this, p, to, data, len, 1, &info);
  info.job = sealing_slot(this, (uint32_t)len + MESSAGE_CIPHER_TAG_MAX);
  int sent = e2e_send(e2e, state, &info);
  int32_t status = state ? state->status : 0;
  bool status_changed = state && state->status != state->previous_status;
  int r;
  if (sent < 0) {
    r = KR_E2E_BLOCKED;
    // Only a blocked peer refuses for good; the caller may try again later.
    if (t_note && t_note->params == p && state && !state->blocked) t_note->passing = 1;
  } else {
    if (sent == 0) p->flags |= MSG_FLAG_ENCRYPTED;
    // An encrypted record names its peer record in the ring, whose state is
    // saved before the batch carrying the record leaves (send_bundle), once
    // for all of the batch's records to the peer. Anything else saves now.
    PeerEntry* caller_peer = p->peer;
    p->peer = target;
    if (info.deferred) {
      // The record keeps room for the sealed bytes; the plaintext goes to
      // the sealers.
      r = queue_record(this, p, to, nullptr, (int32_t)info.data_len, &info.header, true);
      if (r == 0) sealing_commit(this, info.data, info.job->in_len);
      else sealing_abandon(this);
    } else {
      r = message_queue(this, p, to, info.data, (int32_t)info.data_len, &info.header);
    }
    p->peer = caller_peer;
    if ((r != 0 || sent != 0) && target && state) save_peer_e2e_state(this, target);
  }
  e2e_unlock(e2e);
  if (r == 0) queue_echo_hold(this);
  queue_unlock();

  if (status_changed) raise_e2e_status(this, p->channel, to, status);
  if (r == KR_BAD_REQUEST) return r;  // could never be sent: not shown
  if (echoed) echo(this, p, to, data, len);
  if (r == KR_E2E_BLOCKED) return r;
  if (r == 0) echo_done(this);
  if (notify || r != 0) request_send();
  return r;
}

uint32_t queue_record_bound(const MessageParams* p, uint32_t address_len, uint32_t e2e_len, uint32_t len) {
  // Numbers are counted at their full width: the encoder trims them, but
  // asks for room for the untrimmed value.
  uint32_t n = item_size(MSGT_START, 0);
  if ((uint32_t)p->id) n += item_size(MSGT_ID, 4);
  if (p->type) n += item_size(MSGT_TYPE, 2);
  n += item_size(MSGT_FLAGS, 4);  // the presence bit may be added
  if (p->channel) n += item_size(MSGT_CHANNEL, 2);
  if (p->groupid) {
    n += item_size(MSGT_GROUP, 4) + item_size(MSGT_MEMBERS, 2);
  } else {
    // A uid, or the address when no trusted uid is known at batch time.
    uint32_t by_address = address_len ? item_size(MSGT_ADDRESS, address_len - 1) : 0;
    uint32_t by_uid = item_size(MSGT_UID, 4);
    n += by_address > by_uid ? by_address : by_uid;
  }
  n += item_size(MSGT_EXPIRY, 4);
  if (p->age_sent) n += item_size(MSGT_AGE_SENT, 4);
  if (p->age_recv) n += item_size(MSGT_AGE_RECV, 4);
  if (p->age_read) n += item_size(MSGT_AGE_READ, 4);
  if (p->tid) n += item_size(MSGT_TID, 8);
  if (p->userdata) n += item_size(MSGT_USERDATA, 8);
  if (p->sensitivity) n += item_size(MSGT_SENSITIVITY, 4);
  if (p->refid) n += item_size(MSGT_REFID, 8);
  if (p->version) n += item_size(MSGT_VERSION, 4);
  if (p->ackid) n += item_size(MSGT_ACKID, 8);
  if (p->syncid) n += item_size(MSGT_SYNCID, 8) + item_size(MSGT_SYNC_LEFT, 2);
  if (p->syncid || p->syncref) n += item_size(MSGT_SYNCREF, 8);
  if (e2e_len) n += item_size(MSGT_E2E, e2e_len);
  n += item_size(MSGT_DATA, len);
  return n;
}

int message_queue(CAPI* e, MessageParams* p, const char* to, const void* data, int32_t len, const Blob* e2e_header) {
  return queue_record(e, p, to, data, len, e2e_header, false);
}

namespace {
int queue_record(CAPI* e, MessageParams* p, const char* to, const void* data, int32_t len, const Blob* e2e_header,
                 bool sealed_later) {
  uint32_t address_len = to ? (uint32_t)strlen(to) + 1 : 0;
  uint32_t e2e_len = e2e_header && e2e_header->data ? e2e_header->len : 0;
  if (len < 0 || address_len > QUEUE_ADDRESS_MAX + 1 || e2e_len > 0xFFFF || (uint32_t)len > QUEUE_DATA_FIT ||
      queue_record_bound(p, address_len, e2e_len, (uint32_t)len) > QUEUE_BATCH_PAYLOAD - QUEUE_SEQ_ITEM_MAX)
    return KR_BAD_REQUEST;

  RecordLayout rec = record_layout((uint32_t)len, e2e_len, address_len);
  rec.sealed_later = sealed_later;
  RingBuffer* ring = e->out_ring;
  if (!ring || rec.size > ringbuf_free_space(ring)) {
    e->request_send();
    return KR_NO_ROOM;
  }
  uint32_t span = 0;
  uint8_t* w = ringbuf_write_span(ring, &span, nullptr);
  if (span < rec.size) {
    ringbuf_linearize(ring);
    w = ringbuf_write_span(ring, &span, nullptr);
    if (span < rec.size) {
      LOG_BUG("message_queue", "MUST not happen as flatten and checked tlen before");
      e->request_send();
      return KR_NO_ROOM;
    }
  }

  uint64_t word = record_word(rec);
  memcpy(w, &word, sizeof word);
  w += kRecordHeader;
  MessageParams copy = *p;
  copy.e2e.data = nullptr;  // the header bytes travel in the record
  if (!(copy.flags & MSG_FLAG_ENCRYPTED)) copy.peer = nullptr;
  copy.e2e.len = e2e_len;
  memcpy(w, &copy, sizeof copy);
  w += sizeof copy;
  if (address_len) {
    memcpy(w, to, address_len);
    w += address_len;
  }
  if (e2e_len) {
    memcpy(w, e2e_header->data, e2e_len);
    w += e2e_len;
  }
  if (len) {
    if (data) memcpy(w, data, (size_t)len);
    else memset(w, 0, (size_t)len);
    w += len;
  }
  if (rec.padding) memset(w, 0, rec.padding);
  if (++e->batch_seq == 0) e->batch_seq = 1;
  ringbuf_commit(ring, rec.size);
  if (t_note && t_note->params == p) t_note->generation = e->queue.generation.load();
  return 0;
}
}  // namespace

// ---------------------------------------------------------------------------
// Other IKestro operations of the queue
// ---------------------------------------------------------------------------

int32_t CAPI::request_send() { return request_flush(this, PENDING_BATCH); }

int32_t CAPI::set_queue_size(int32_t size, int32_t) {
  if (size < (int32_t)QUEUE_MIN_SIZE) return -1;
  uint32_t bytes = ((uint32_t)size + 7) & ~7u;
  RingBuffer* fresh = ringbuf_create(nullptr, bytes);
  if (!fresh) return -1;
  queue_lock();
  RingBuffer* ring = out_ring;
  uint32_t used = ring ? ringbuf_used(ring) : 0;
  if (used > bytes) {
    // Never drop queued messages: a ring too small for them is refused.
    queue_unlock();
    ringbuf_destroy(fresh);
    LOG_E("set_queue_size: %u bytes queued, more than %u\n", (unsigned)used, (unsigned)bytes);
    return -1;
  }
  if (used) {
    ringbuf_linearize(ring);
    uint32_t span = 0;
    uint8_t* r = ringbuf_read_span(ring, &span, nullptr);
    ringbuf_write(fresh, r, span);
  }
  if (ring) {
    // The engine's ring object stays: its storage is exchanged.
    RingBuffer tmp = *ring;
    *ring = *fresh;
    *fresh = tmp;
  } else {
    out_ring = fresh;
    fresh = nullptr;
  }
  queue_unlock();
  ringbuf_destroy(fresh);
  return 0;
}

int32_t CAPI::send_raw(const char* to, uint32_t id, int32_t expiry, const void* data, int32_t len) {
  if (!data || len <= 0) return -1;
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.channel = kRawChannel;
  p.id = id;
  p.type = kRawType;
  p.expiry = expiry;
  p.flags = kRawFlags;
  if (to && strcmp(to, QUEUE_WEBHOOK_ADDRESS) == 0) to = nullptr;
  if (!to) p.uid = get_system_uid();
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  int32_t cut = 0;
  while (cut < len && !(bytes[cut] & 0x80)) cut++;
  return message(&p, to, data, cut);
}

int send_server_message(CAPI* e, MessageParams* p, const void* data, int32_t len) {
  p->flags |= MSG_FLAG_SYSTEM;
  return e->message(p, QUEUE_SERVER_ADDRESS, data, len);
}

int is_custom_status_type(CAPI*, uint16_t status) {
  switch (status) {
    case 21:
    case 22:
    case 23:
    case 32:
    case 35: return 1;
    default: return 0;
  }
}

namespace {
// The ring's records were dropped unsent; the caller holds the queue lock.
void queue_lost(CAPI* e) {
  if (e->queue.generation.fetch_add(1) + 1 == 0) e->queue.generation.fetch_add(1);
}
}  // namespace

uint32_t queue_generation(const CAPI* e) { return e->queue.generation.load(); }

QueueNote* queue_note_set(QueueNote* note) {
  QueueNote* outer = t_note;
  t_note = note;
  return outer;
}

namespace {

// send_queue_reset's work; the caller holds the queue lock.
void ring_reset(CAPI* e) {
  queue_lost(e);
  if (e->out_ring) ringbuf_reset(e->out_ring);
  if (e->queue.sealing) sealing_reset(e);  // the records and their sealings go together
}

// queue_batch_drop's work; the caller holds the queue lock.
void batch_drop(CAPI* e) {
  QueueState* q = &e->queue;
  if (q->batch_pending) queue_lost(e);
  OPENSSL_cleanse(q->batch, sizeof q->batch);
  q->batch_pending = 0;
  q->record_bytes = 0;
  q->sent_seq = 0;
  q->server_seq = 0;
  q->server_seq_set = 0;
}

}  // namespace

void send_queue_reset(CAPI* e) {
  // The generation moves with the records it counts: a record queued at the
  // same time is either dropped under the old one or kept under the new.
  e->queue_lock();
  ring_reset(e);
  e->queue_unlock();
}

namespace {

// A message the ending account's queue still held (queue_end).
struct Dropped {
  MessageParams params;
  char to[QUEUE_ADDRESS_MAX + 1];  // "" when the record names none (a group, a uid alone)
};

// The messages of the ring, and of the built batch awaiting its
// acknowledgement, taken out of the queue (queue lock held).
struct DroppedList {
  Dropped* items;
  uint32_t count;
  uint32_t room;
  uint32_t untold;  // records with no room left to keep them (logged)
};

void dropped_add(DroppedList* list, const MessageParams* p, const char* to, uint32_t to_len) {
  if (list->count == list->room) {
    list->untold++;
    return;
  }
  Dropped* d = &list->items[list->count++];
  d->params = *p;
  d->params.peer = nullptr;
  d->params.e2e.data = nullptr;
  d->params.e2e.len = 0;
  d->params.listener = nullptr;
  if (to_len > QUEUE_ADDRESS_MAX) to_len = QUEUE_ADDRESS_MAX;
  if (to && to_len) memcpy(d->to, to, to_len);
  d->to[to && to_len ? to_len : 0] = 0;
}

// The ring's records, linearized, counted (queue lock held).
uint32_t ring_record_count(RingBuffer* ring) {
  uint32_t span = 0, total = 0;
  uint8_t* rp = ringbuf_read_span(ring, &span, &total);
  if (span < total) {
    ringbuf_linearize(ring);
    rp = ringbuf_read_span(ring, &span, nullptr);
  }
  uint32_t n = 0;
  RecordLayout rec;
  for (uint32_t at = 0; span - at > kRecordHeader && record_read(rp + at, span - at, &rec) == 0; at += rec.size) n++;
  return n;
}

// Takes the ring's records into list (queue lock held; linearized by
// ring_record_count).
void take_ring(RingBuffer* ring, DroppedList* list) {
  uint32_t span = 0;
  const uint8_t* rp = ringbuf_read_span(ring, &span, nullptr);
  RecordLayout rec;
  for (uint32_t at = 0; span - at > kRecordHeader && record_read(rp + at, span - at, &rec) == 0; at += rec.size) {
    MessageParams mp;
    memcpy(&mp, rp + at + kRecordHeader, sizeof mp);
    const char* to = reinterpret_cast<const char*>(rp + at + kRecordFixed);
    dropped_add(list, &mp, rec.address_len ? to : nullptr, rec.address_len ? rec.address_len - 1 : 0);
  }
}

// Takes the records of the built batch awaiting acknowledgement into list
// (queue lock held; the worker has ended, it alone touches the batch).
void take_batch(CAPI* e, DroppedList* list) {
  QueueState* q = &e->queue;
  const PacketHeader* h = reinterpret_cast<const PacketHeader*>(q->batch);
  uint8_t* payload = q->batch + FRAME_HEADER_SIZE;
  const uint32_t seq_len = seq_item_size(payload);
  if (!q->batch_pending || h->length <= seq_len) return;
  TlvCursor c;
  tlv_init(&c, payload + seq_len, h->length - seq_len);
  for (int last = 0; !last;) {
    MessageParams p;
    PeerEntry named;
    Blob data;
    int is_status = 0;
    if (message_params_decode(e, &c, 1, &p, &named, &data, &is_status, &last) != 0) break;
    p.id &= 0xFFFFFFFFull;
    const bool by_address = !p.groupid && named.address.data && named.address.len;
    dropped_add(list, &p, by_address ? reinterpret_cast<const char*>(named.address.data) : nullptr,
                by_address ? named.address.len : 0);
  }
}

// Tells what the ending queue held: a message whose row waits in its
// account's file is left to it; any other one is reported undeliverable.
void dropped_tell(CAPI* e, const DroppedList* list) {
  uint32_t kept = 0;
  uint32_t told = 0;
  for (uint32_t i = 0; i < list->count; i++) {
    Dropped* d = &list->items[i];
    // Nothing names a record without an id to its listener; the engine's
    // own key messages end with the account's keys; a system record (to the
    // service, or the engine's own) is told to no listener, as at its
    // acknowledgement.
    if (d->params.id == 0 || d->params.channel == E2E_CONTROL_CHANNEL || (d->params.flags & MSG_FLAG_SYSTEM)) continue;
    if (e->queued_row_waits(&d->params)) {
      kept++;
      continue;
    }
    told += (uint32_t)report_undeliverable(e, &d->params, d->to[0] ? d->to : nullptr);
  }
  if (list->count || list->untold)
    LOG_EF("queue",
           "the account's queue ended with %u messages: %u wait in its file, %u reported undeliverable, %u "
           "without an id, the engine's own or told to no application, %u not reported (no memory)\n",
           (unsigned)(list->count + list->untold), (unsigned)kept, (unsigned)told,
           (unsigned)(list->count - kept - told), (unsigned)list->untold);
}

}  // namespace

void queue_end(CAPI* e) {
  QueueState* q = &e->queue;
  DroppedList list = {nullptr, 0, 0, 0};
  e->queue_lock();
  const uint32_t records = (e->out_ring ? ring_record_count(e->out_ring) : 0) +
                           (q->batch_pending ? reinterpret_cast<const PacketHeader*>(q->batch)->type : 0u);
  if (records) list.items = static_cast<Dropped*>(malloc(sizeof(Dropped) * records));
  list.room = list.items ? records : 0;
  if (e->out_ring) take_ring(e->out_ring, &list);
  take_batch(e, &list);
  // Emptied under the same hold of the lock the records were taken under:
  // a record queued meanwhile would be wiped untold.
  ring_reset(e);
  batch_drop(e);
  e->queue_unlock();
  dropped_tell(e, &list);
  free(list.items);
}

void queue_batch_drop(CAPI* e) {
  e->queue_lock();
  batch_drop(e);
  e->queue_unlock();
}

// ---------------------------------------------------------------------------
// Worker side
// ---------------------------------------------------------------------------

int send_bundle(CAPI* e) {
  QueueState* q = &e->queue;
  if (e->worker.pending.load() & PENDING_BATCH) return 0;
  PacketHeader* h = reinterpret_cast<PacketHeader*>(q->batch);
  if (q->batch_pending) {
    // Built before and not acknowledged (a reconnection came between): the
    // same frame again.
    mark_pending(e, FRAME_KIND_BATCH);
    send_request(e, h, 1);
    return 0;
  }

  e->queue_lock();
  RingBuffer* ring = e->out_ring;
  // Once the account's end has waited for its queue no batch leaves that
  // its answer could not reach: what the ring holds ends with the queue.
  if (!ring || ringbuf_used(ring) < kRecordHeader || q->batches_closed.load()) {
    e->queue_unlock();
    return 0;
  }
  if (q->echoes_out.load() > 0) {
    // A queued record is still being echoed; the last echo asks again.
    q->deferred = 1;
    if (q->echoes_out.load() > 0) {
      e->queue_unlock();
      return 0;
    }
    q->deferred = 0;
  }
  mark_pending(e, FRAME_KIND_BATCH);

  uint32_t span = 0, total = 0;
  ringbuf_read_span(ring, &span, &total);
  if (span < total) ringbuf_linearize(ring);

  frame_header_set(h, FRAME_KIND_BATCH, 0, 0, 0);
  uint8_t* payload = q->batch + FRAME_HEADER_SIZE;
  TlvCursor c;
  tlv_init(&c, payload, QUEUE_BATCH_PAYLOAD);
  uint16_t seq = e->batch_seq;
  tlv_add(&c, QUEUE_TAG_SEQUENCE, sizeof seq, &seq, 1);
  const uint32_t seq_len = (uint32_t)c.pos;
  q->sent_seq = seq;
  e->batch_seq++;
  q->record_bytes = 0;

  const uint16_t max = batch_max(e);
  uint32_t count = 0;
  constexpr uint32_t kFailedMax = 8;
  MessageParams failed[kFailedMax];
  uint32_t failed_count = 0;
  E2eSaveList sent;  // the peers whose encrypted records the batch carries
  sent.count = 0;
  for (;;) {
    const uint8_t* rp = ringbuf_read_span(ring, &span, nullptr);
    if (span <= kRecordHeader) break;
    RecordLayout rec;
    if (record_read(rp, span, &rec) != 0) {
      // Records are written whole under the lock; this is memory damage.
      LOG_BUG("send_bundle", "bad queued record (%u bytes readable)\n", (unsigned)span);
      ringbuf_reset(ring);
      queue_lost(e);
      break;
    }
    if (q->record_bytes + seq_len + rec.data_len + QUEUE_RECORD_MARGIN > QUEUE_BATCH_PAYLOAD) break;
    MessageParams mp;
    memcpy(&mp, rp + kRecordHeader, sizeof mp);
    const uint8_t* at = rp + kRecordFixed;
    const char* address = rec.address_len ? reinterpret_cast<const char*>(at) : nullptr;
    at += rec.address_len;
    Blob header;
    header.data = rec.e2e_len ? const_cast<uint8_t*>(at) : nullptr;
    header.len = rec.e2e_len;
    at += rec.e2e_len;
    uint32_t room = QUEUE_BATCH_PAYLOAD - (q->record_bytes + seq_len);
    // Only a record that certainly fits is encoded, so the encoder's result
    // is always a length.
    if (queue_record_bound(&mp, rec.address_len, rec.e2e_len, rec.data_len) > room) break;
    const uint8_t* data = at;
    if (rec.sealed_later) {
      if (failed_count == kFailedMax) break;  // reported first; the rest waits
      uint32_t sealed_len = 0;
      data = sealing_take(e, &sealed_len);
      if (!data || sealed_len != rec.data_len) {
        // Never sent in clear, nor as zeros: the message is reported
        // undeliverable once the lock is released.
        LOG_E("message %u to %s not sealed: not sent\n", (unsigned)mp.id, address ? address : "");
        failed[failed_count++] = mp;
        sealing_release(e);
        ringbuf_consume(ring, rec.size);
        continue;
      }
    }
    int n = message_params_encode(e, &mp, address, (int32_t)rec.address_len, data, (int32_t)rec.data_len, &header,
                                  payload + seq_len + q->record_bytes, room);
    if (rec.sealed_later) sealing_release(e);
    q->record_bytes += (uint32_t)n;
    if (mp.peer) e2e_save_list_note(e, &sent, mp.peer);
    count++;
    ringbuf_consume(ring, rec.size);
    if (count >= max) break;
  }
  // Before any of the batch's ciphertexts leaves.
  e2e_save_list_flush(e, &sent);
  e->queue_unlock();
  for (uint32_t i = 0; i < failed_count; i++) report_undeliverable(e, &failed[i]);

  if (count == 0) {
    e->worker.pending.fetch_and((uint8_t)~PENDING_BATCH);
    return 0;
  }
  h->type = (uint8_t)count;
  h->length = (uint16_t)(q->record_bytes + seq_len);
  q->batch_pending = 1;
  attach_ack(e, h);
  send_request(e, h, 1);
  return 0;
}

int attach_ack(CAPI* e, PacketHeader* frame) {
  // The argument is saved with the session state.
  WorkerState* w = &e->worker;
  session_lock(e);
  frame->argument = w->batch_arg;
  if (w->batch_arg) {
    w->batch_ack_written = w->batch_arg;
    w->batch_ack_kind = (uint8_t)(frame->kind & 0x0F);
  }
  w->batch_arg = 0;
  session_unlock(e);
  return 0;
}

void queue_ack_read(CAPI* e, uint8_t kind) {
  WorkerState* w = &e->worker;
  session_lock(e);
  if (w->batch_ack_written && kind == w->batch_ack_kind) w->batch_ack_written = 0;
  session_unlock(e);
}

uint32_t queue_ack_owed(const CAPI* e) {
  return e->worker.batch_arg ? e->worker.batch_arg : e->worker.batch_ack_written;
}

void queue_ack_forget(CAPI* e) {
  e->worker.batch_arg = 0;
  e->worker.batch_ack_written = 0;
}

int on_bundle_ack(CAPI* e) {
  QueueState* q = &e->queue;
  if (q->batch_pending) {
    PacketHeader* h = reinterpret_cast<PacketHeader*>(q->batch);
    const uint8_t* payload = q->batch + FRAME_HEADER_SIZE;
    uint32_t seq_len = seq_item_size(payload);
    if (h->length > seq_len) message_decode(e, FRAME_KIND_BATCH, payload + seq_len, h->length - seq_len, 1);
    q->record_bytes = 0;
    q->batch_pending = 0;
  }
  e->set_connection_status(CONN_BATCH_ACKED, 0);
  return 0;
}

void queue_set_server_sequence(CAPI* e, uint16_t seq) {
  e->queue.server_seq = seq;
  e->queue.server_seq_set = 1;
}

int queue_ack_at_login(CAPI* e) {
  QueueState* q = &e->queue;
  uint16_t seq = q->server_seq;
  uint8_t named = q->server_seq_set;
  q->server_seq = 0;
  q->server_seq_set = 0;
  if (!named || !q->batch_pending || seq != q->sent_seq) return 0;
  q->sent_seq = 0;
  on_bundle_ack(e);
  return 1;
}

int queue_batch_pending(CAPI* e) { return e->queue.batch_pending ? 1 : 0; }

// ---------------------------------------------------------------------------
// Problem report
// ---------------------------------------------------------------------------

int debug_global(CAPI* e, const char* format, ...) {
  QueueState* q = &e->queue;
  char text[QUEUE_REPORT_TEXT + 1];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (n < 0) n = 0;
  if (n > (int)QUEUE_REPORT_TEXT) n = QUEUE_REPORT_TEXT;
  LOG_BUG("debug_global", "debug_global: %s\n", text);
  e->queue_lock();
  PacketHeader* h = reinterpret_cast<PacketHeader*>(q->report);
  memcpy(q->report + FRAME_HEADER_SIZE, text, (size_t)n + 1);
  frame_header_set(h, FRAME_KIND_REPORT, 0, (uint16_t)n, 0);
  q->report_ready = 1;
  e->queue_unlock();
  mark_pending(e, FRAME_KIND_REPORT);
  request_flush(e, PENDING_REPORT);
  return 0;
}

PacketHeader* debug_report_frame(CAPI* e) {
  return e->queue.report_ready ? reinterpret_cast<PacketHeader*>(e->queue.report) : nullptr;
}

void debug_report_sent(CAPI* e) { e->queue.report_ready = 0; }
