// End-to-end protection of messages: which messages take part, encryption on
// the send path, decryption on the receive path.
#include "engine/e2e_protect.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cstring>

#include "engine/capi.h"
#include "engine/e2e_control.h"
#include "engine/queue.h"
#include "runtime/clock.h"
#include "runtime/crew.h"
#include "runtime/log.h"
#include "runtime/strutil.h"

namespace {

constexpr uint64_t kMicros = 1000000;
constexpr uint64_t kChannelFlagsNotProtected = 0x1000ull | 0x800ull;

// The engine whose send path filled the info of the e2e_send about to run on
// this thread (both run back to back under the engine's queue lock).
thread_local CAPI* t_send_engine = nullptr;

// Ciphers whose output is the input and a tag: sealing can wait for the batch.
bool deferrable(const E2eCipherEntry* row) {
  const EVP_CIPHER* c = row ? e2e_cipher_handle(row) : nullptr;
  return c && (EVP_CIPHER_nid(c) == NID_aes_256_gcm || EVP_CIPHER_nid(c) == NID_chacha20_poly1305);
}

void clear_header(E2eMessageInfo* i) {
  i->header.type = 0;
  i->header.len = 0;
  i->header.data = nullptr;
}

void drop_data(E2eMessageInfo* i) { i->data_len = 0; }

bool keys_known(const E2ePeerState* peer) {
  return peer->identity.key_len && peer->root.peer_key.key_len && peer->dh.peer_key.key_len;
}

const Blob* aad_for(const E2eContext* ctx, const E2ePeerState* peer) {
  if (peer->aad.type && peer->aad.data && peer->aad.len) return &peer->aad;
  if (ctx->aad.type && ctx->aad.data && ctx->aad.len) return &ctx->aad;
  return nullptr;
}

// Queues a header to the peer as a control message at once. Runs inside the
// engine's send path, which holds the queue lock. true when queued.
bool queue_control(CAPI* engine, const char* address, const Blob* header) {
  if (!engine || !header->data || !header->len || str_is_blank(address)) return false;
  MessageParams p;
  e2e_control_params(engine, &p);
  p.when = engine->now_ms();
  p.flags |= MSG_FLAG_SYSTEM_QUEUED;
  const int r = message_queue(engine, &p, address, header->data, int32_t(header->len), nullptr);
  if (r != 0) {
    LOG_EF("e2e_send", "key material for %s not queued: %d\n", address, r);
    return false;
  }
  engine->request_send();
  return true;
}

// Encryption to a peer failed after the header was prepared (status 128).
// Without active protection the message goes out unencrypted and takes the
// header, with any new own key in it, along. With active protection it is
// refused; the header still reaches the peer as a control message, or, when
// the agreement failed and the header carries no new key, a key request does
// (within the request budget).
int send_failed(E2eContext* ctx, E2ePeerState* peer, E2eMessageInfo* i, CAPI* engine, bool active, bool rotated,
                bool agreement) {
  e2e_set_status(peer, E2E_STATUS_FAILED);
  if (!active) return e2e_fallback_result(ctx);
  Blob deliver = i->header;
  if (agreement && !rotated) {
    Blob request = {0, 0, nullptr};
    e2e_request_keys(ctx, peer, 0, 0, &request);
    if (request.len) deliver = request;
  }
  if (!queue_control(engine, i->address, &deliver)) e2e_reset_acks(peer);  // the next header repeats them
  clear_header(i);
  return -1;
}

// A job's cipher, tag length and associated data, and no result yet; the
// caller gives it the key input. False when the data does not fit the job.
bool job_set_cipher(E2eCryptJob* j, const E2eCipherEntry* row, uint32_t tag_len, const Blob* aad) {
  const uint32_t aad_len = aad ? aad->len : 0;
  if (aad_len > E2E_JOB_AAD_ROOM) return false;
  j->cipher = e2e_cipher_handle(row);
  j->tag_len = tag_len;
  j->aad_len = aad_len;
  if (aad_len) memcpy(j->aad, aad->data, aad_len);
  j->result = -1;
  return true;
}

// A thread's own cipher contexts for the crew's work, freed with the thread.
struct CipherContexts {
  MessageCipher mc{nullptr, nullptr, {nullptr, nullptr}, nullptr, 0};
  bool failed = false;
  MessageCipher* get() {
    if (!mc.cipher_ctx && !failed && message_cipher_init(&mc) != 0) {
      message_cipher_release(&mc);
      failed = true;
    }
    return failed ? nullptr : &mc;
  }
  ~CipherContexts() { message_cipher_release(&mc); }
};

thread_local E2eAheadTable* t_ahead = nullptr;

enum : uint8_t { AHEAD_QUEUED = 0, AHEAD_TAKEN, AHEAD_DONE };

// The job made ahead for the ciphertext, when its inputs are the ones now in
// force; its result is made first if no one did yet.
const E2eCryptJob* ahead_match(E2eContext* ctx, E2ePeerState* peer, const E2eMessageInfo* i, const E2eCipherEntry* row,
                               uint32_t salt) {
  E2eAheadTable* t = t_ahead;
  if (!t || !t->count) return nullptr;
  uint32_t k = t->next < t->count && t->jobs[t->next].in == i->data ? t->next : t->count;
  if (k == t->count)
    for (k = 0; k < t->count && t->jobs[k].in != i->data; k++) {
    }
  if (k == t->count) return nullptr;
  const E2eCryptJob* j = &t->jobs[k];
  if (j->in_len != i->data_len || j->cipher != e2e_cipher_handle(row) || j->tag_len != ctx->tag_length) return nullptr;
  const Blob* aad = aad_for(ctx, peer);
  const uint32_t aad_len = aad ? aad->len : 0;
  if (aad_len != j->aad_len || (aad_len && memcmp(aad->data, j->aad, aad_len) != 0)) return nullptr;
  if (!e2e_key_input_is(ctx, peer, &peer->identity, i->address, &ctx->identity_public, ctx->own_address, i->message_id,
                        salt, j->input, j->input_len))
    return nullptr;
  t->next = k + 1;
  e2e_ahead_run(t, k, 0);
  return j;
}

}  // namespace

int e2e_ahead_prepare(E2eContext* ctx, E2ePeerState* peer, const char* address, uint64_t message_id, const Blob* header,
                      const uint8_t* data, uint32_t len, E2eAheadTable* t) {
  if (t->count >= E2E_AHEAD_MAX) return -1;
  if (!peer || !data || !len || ctx->level == 0 || peer->blocked || !keys_known(peer)) return -1;
  const E2eCipherEntry* row = e2e_cipher_exact(ctx, peer->peer_cipher);
  if (!row || !deferrable(row)) return -1;
  if (!e2e_secret_current(&peer->dh, peer->dh.peer_acked_key_id) ||
      !e2e_secret_current(&peer->root, peer->root.peer_acked_key_id))
    return -1;
  E2eCryptJob* j = &t->jobs[t->count];
  if (!job_set_cipher(j, row, ctx->tag_length, aad_for(ctx, peer))) return -1;
  const int n = e2e_key_input(ctx, peer, &peer->identity, address, &ctx->identity_public, ctx->own_address, message_id,
                              e2e_header_salt(header ? header->data : nullptr, header ? header->len : 0), j->input,
                              sizeof j->input);
  if (n <= 0) return -1;
  j->input_len = uint32_t(n);
  j->in = data;
  j->in_len = len;
  j->out = nullptr;  // e2e_ahead_ready gives it its place
  t->count++;
  return 0;
}

int e2e_ahead_ready(E2eAheadTable* t) {
  size_t total = 0;
  for (uint32_t k = 0; k < t->count; k++) total += t->jobs[k].in_len;
  if (total > t->plain_capacity) {
    uint8_t* grown = static_cast<uint8_t*>(malloc(total));
    if (!grown) return -1;
    if (t->plain) OPENSSL_cleanse(t->plain, t->plain_capacity);
    free(t->plain);
    t->plain = grown;
    t->plain_capacity = total;
  }
  t->plain_len = total;
  size_t at = 0;
  for (uint32_t k = 0; k < t->count; k++) {
    t->jobs[k].out = t->plain + at;
    at += t->jobs[k].in_len;
    t->states[k].store(AHEAD_QUEUED, std::memory_order_relaxed);
  }
  t->next = 0;
  t->back = t->count;
  return 0;
}

namespace {

bool ahead_take(E2eAheadTable* t, uint32_t index) {
  uint8_t queued = AHEAD_QUEUED;
  if (!t->states[index].compare_exchange_strong(queued, AHEAD_TAKEN, std::memory_order_acquire)) return false;
  e2e_crypt_job(&t->jobs[index], 0);
  t->states[index].store(AHEAD_DONE, std::memory_order_release);
  return true;
}

}  // namespace

void e2e_ahead_run(E2eAheadTable* t, uint32_t index, int helper) {
  if (ahead_take(t, index) || helper) return;  // a helper goes on to the next job
  // A helper has it in hand: the wait goes into the jobs no one reached yet,
  // which the helpers, coming from the first, reach last.
  std::atomic<uint8_t>& state = t->states[index];
  while (state.load(std::memory_order_acquire) != AHEAD_DONE && t->back > index + 1) ahead_take(t, --t->back);
  crew_wait_for(&state, AHEAD_DONE);
}

void e2e_ahead_use(E2eAheadTable* table) { t_ahead = table; }

void e2e_ahead_clear(E2eAheadTable* t) {
  for (uint32_t k = 0; k < t->count; k++) OPENSSL_cleanse(t->jobs[k].input, t->jobs[k].input_len);
  if (t->plain && t->plain_len) OPENSSL_cleanse(t->plain, t->plain_len);
  t->plain_len = 0;
  t->count = 0;
  t->next = 0;
  t->back = 0;
}

void e2e_ahead_release(E2eAheadTable* t) {
  e2e_ahead_clear(t);
  if (t->plain) OPENSSL_cleanse(t->plain, t->plain_capacity);
  free(t->plain);
  t->plain = nullptr;
  t->plain_capacity = 0;
}

void e2e_engine_defaults(E2eContext* ctx) {
  if (!ctx) return;
  e2e_lock(ctx);
  e2e_apply_tag_length(ctx, E2E_DEFAULT_TAG_LENGTH);
  ctx->enabled_ciphers &= ~uint32_t(E2E_PUBLIC_HMAC_CIPHERS);
  if (!ctx->cipher || !(ctx->cipher->mask & ctx->enabled_ciphers)) e2e_choose_cipher(ctx, 0xFF);
  e2e_unlock(ctx);
}

int e2e_fallback_result(E2eContext*) { return 1; }

int e2e_applies(CAPI* engine, const MessageParams* p, int sending) {
  if (!engine || !p) return 0;
  if (!sending && (p->flags & MSG_FLAG_ENCRYPTED)) return 1;
  if (engine->e2e_level == 0) return 0;
  if (p->groupid) return 0;
  if (p->flags & kChannelFlagsNotProtected) return 0;
  if ((p->flags & MSG_FLAG_SYSTEM) &&
      (p->type == E2E_CONTROL_TYPE || p->type == E2E_TYPE_EXEMPT || p->type <= E2E_TYPE_EXEMPT_MAX))
    return 0;
  if (p->channel == 128 || p->channel == 129) return 1;
  if (p->channel > 63) return 0;
  if (sending) return 1;
  return (p->flags & MSG_FLAG_E2E) ? 1 : 0;
}

void e2e_message_info(CAPI* engine, const MessageParams* p, const char* address, const void* data, int32_t len,
                      int sending, E2eMessageInfo* info) {
  memset(info, 0, sizeof *info);
  if (sending) t_send_engine = engine;
  info->address = address;
  info->data = static_cast<const uint8_t*>(data);
  info->data_len = data && len > 0 ? uint32_t(len) : 0;
  if (!p) return;
  info->message_id = p->id;
  info->expiry = p->expiry > 0 ? uint32_t(p->expiry) : 0;
  // The age only serves the receiving side's checks: a send reads no clock.
  if (!sending && p->when && engine) {
    const uint64_t now = engine->now_ms();
    info->age = now > p->when ? uint32_t((now - p->when) / 1000) : 0;
  }
  if (!sending) {
    info->header.type = 0;
    info->header.len = p->e2e.data ? p->e2e.len : 0;
    info->header.data = p->e2e.data;
    info->encrypted = (p->flags & MSG_FLAG_ENCRYPTED) ? 1 : 0;
  }
}

int e2e_send(E2eContext* ctx, E2ePeerState* peer, E2eMessageInfo* i) {
  CAPI* engine = t_send_engine;
  t_send_engine = nullptr;
  clear_header(i);
  if (!peer) {
    LOG_BUG("e2e_send", "e2e_send: NULL ep\n");
    return e2e_fallback_result(ctx);
  }
  if (peer->blocked) return -1;
  peer->previous_status = peer->status;
  const bool active = e2e_protection_active(peer) != 0;
  if (ctx->level == 0) {
    e2e_set_status(peer, E2E_STATUS_OFF);
    return e2e_fallback_result(ctx);
  }
  if (str_is_blank(ctx->own_address)) {
    if (active) return -1;  // no key can be derived without it, and no clear text goes out
    e2e_set_status(peer, E2E_STATUS_OFF);
    return e2e_fallback_result(ctx);
  }
  if (peer->status == E2E_STATUS_OFF && !active) return e2e_fallback_result(ctx);

  const bool short_header = i->expiry < E2E_LONG_EXPIRY_S || i->message_id == 0;
  if (!peer->root.peer_key.key_len || !peer->dh.peer_key.key_len) {
    if (!short_header) e2e_write_announcement(ctx, peer, &i->header);
    return e2e_fallback_result(ctx);
  }

  E2eHeaderFields f;
  memset(&f, 0, sizeof f);
  f.salt = e2e_random_id();
  if (peer->dh.acked_peer_key_id != peer->dh.peer_key.key_id) {
    f.dh_ack = uint32_t(peer->dh.peer_key.key_id);
    peer->dh.acked_peer_key_id = peer->dh.peer_key.key_id;
    peer->dirty = 1;
  }
  if (peer->root.acked_peer_key_id != peer->root.peer_key.key_id) {
    f.root_ack = uint32_t(peer->root.peer_key.key_id);
    peer->root.acked_peer_key_id = peer->root.peer_key.key_id;
    peer->dirty = 1;
  }

  // The preferred row when the peer takes it, else the first row both take.
  const E2eCipherEntry* chosen = nullptr;
  const E2eCipherEntry* row = ctx->cipher;
  if (!row || !(row->mask & peer->peer_ciphers)) {
    chosen = e2e_cipher_common(ctx, peer->peer_ciphers);
    if (!chosen) {
      e2e_set_status(peer, E2E_STATUS_FAILED);
      peer->announced_ciphers = 0;
      peer->dirty = 1;
      e2e_write_announcement(ctx, peer, &i->header);
      if (!active) return e2e_fallback_result(ctx);
      queue_control(engine, i->address, &i->header);
      clear_header(i);
      return -1;
    }
  }
  const E2eCipherEntry* used = chosen ? chosen : row;
  if (used->mask != peer->send_cipher) {
    peer->send_cipher = used->mask;
    f.cipher = used->mask;
  }

  const uint64_t dh_before = peer->dh.own_key.key_id;
  const uint64_t root_before = peer->root.own_key.key_id;
  if (short_header) {
    e2e_write_short_header(ctx, peer, &f, &i->header);
    e2e_reset_acks(peer);  // the next full header repeats them
  } else {
    e2e_build_header(ctx, peer, &f, 0, 0, 0, 0, &i->header);
  }
  const bool rotated = peer->dh.own_key.key_id != dh_before || peer->root.own_key.key_id != root_before;
  if (!i->data_len) return 0;

  if (e2e_update_secret(ctx, peer, &peer->dh, peer->dh.own_key.key_id) != 0 ||
      e2e_update_secret(ctx, peer, &peer->root, peer->root.own_key.key_id) != 0)
    return send_failed(ctx, peer, i, engine, active, rotated, true);

  if (i->job && deferrable(used)) {
    // The sealing waits for the crew: the key input, cipher, tag length and
    // associated data are fixed now, with the header.
    const Blob* aad = aad_for(ctx, peer);
    E2eCryptJob* j = i->job;
    const uint32_t t = peer->tag_length ? peer->tag_length
                                        : tag_length_for(size_t(i->data_len) + (aad ? aad->len : 0), 1);
    const int in_len = t <= MESSAGE_CIPHER_TAG_MAX && job_set_cipher(j, used, peer->tag_length, aad)
                           ? e2e_key_input(ctx, peer, &ctx->identity_public, ctx->own_address, &peer->identity,
                                           i->address, i->message_id, f.salt, j->input, sizeof j->input)
                           : -1;
    if (in_len > 0) {
      peer->dh.own_key.use_count++;  // as the derivation counts each message key
      j->input_len = uint32_t(in_len);
      j->in_len = i->data_len;
      i->data_len += t;
      i->deferred = 1;
      return 0;
    }
  }

  MessageCipherParams mp;
  memset(&mp, 0, sizeof mp);
  mp.cipher = chosen ? e2e_cipher_handle(chosen) : nullptr;
  const int hmac = used->aead ? 0 : 1;
  int n = -1;
  if (e2e_derive_keys(ctx, peer, &ctx->identity_public, ctx->own_address, &peer->identity, i->address, i->message_id,
                      f.salt, hmac, &mp) == 0 &&
      e2e_buffer_reserve(&ctx->send_buffer, &ctx->send_buffer_size, i->data_len) == 0) {
    const Blob* aad = aad_for(ctx, peer);
    n = encrypt_data_aad(&ctx->message_cipher, &mp, i->data, i->data_len, peer->tag_length, aad ? aad->data : nullptr,
                         aad ? aad->len : 0, ctx->send_buffer);
  }
  OPENSSL_cleanse(&mp, sizeof mp);
  if (n <= 0) return send_failed(ctx, peer, i, engine, active, rotated, false);
  i->data = ctx->send_buffer;
  i->data_len = uint32_t(n);
  return 0;
}

int e2e_recv(E2eContext* ctx, E2ePeerState* peer, E2eMessageInfo* i) {
  if (!peer) {
    if (i->encrypted) drop_data(i);
    clear_header(i);
    return -1;
  }
  peer->previous_status = peer->status;
  if (!i->data_len) i->message_id = 0;

  E2eHeaderInfo h;
  memset(&h, 0, sizeof h);
  if (i->header.data && i->header.len) {
    e2e_recv_control(ctx, peer, i, &h);
    if (h.identity_changed) e2e_set_status(peer, E2E_STATUS_IDENTITY_CHANGED);
    i->identity_replaced = h.identity_replaced;
  } else {
    clear_header(i);
  }
  const bool answered = i->header.len != 0;
  if (!i->data_len) return 0;
  // Sent within a minute after our last key request: that request (or its
  // answer) is on its way. Only the paths that may ask for keys read the
  // clock.
  auto quiet = [peer, i] {
    const uint64_t now = engine_clock_us();
    const uint64_t age = uint64_t(i->age) * kMicros;
    const uint64_t sent = now > age ? now - age : 0;
    return sent < peer->last_request + uint64_t(E2E_ANNOUNCE_QUIET_S) * kMicros;
  };

  if (!i->encrypted) {
    // Delivered as what it is. A plain message proves nothing: it never
    // turns protection off, nor an active status.
    const bool shown_active = peer->status == E2E_STATUS_ACTIVE || peer->status == E2E_STATUS_IDENTITY_CHANGED;
    if (!e2e_protection_active(peer) && !shown_active) e2e_set_status(peer, E2E_STATUS_OFF);
    if (answered || ctx->level == 0) return -1;
    if (quiet()) return -1;
    e2e_request_keys(ctx, peer, 0, 0, &i->header);
    return -1;
  }
  if (ctx->level == 0) {
    // Tell the sender that this side is off, with a root key signed by the
    // identity so that a peer with active protection believes it.
    e2e_set_status(peer, E2E_STATUS_OFF);
    E2eHeaderFields f;
    memset(&f, 0, sizeof f);
    f.resend_id = i->message_id;
    E2eKeyRecord root_public, root_signature;
    memset(&root_public, 0, sizeof root_public);
    memset(&root_signature, 0, sizeof root_signature);
    if (!str_is_blank(ctx->own_address) && peer->address &&
        e2e_new_root_key(ctx, peer, &root_public, &root_signature) == 0) {
      f.root_public = &root_public;
      f.root_signature = &root_signature;
    }
    e2e_write_header(ctx, peer, &f, &i->header);
    drop_data(i);
    return -1;
  }
  if (peer->blocked) {
    e2e_set_status(peer, E2E_STATUS_FAILED);
    drop_data(i);
    return -1;
  }
  if (!keys_known(peer)) {
    e2e_set_status(peer, E2E_STATUS_OFF);
    drop_data(i);
    if (!answered && !quiet()) e2e_request_keys(ctx, peer, i->message_id, 0, &i->header);
    return -1;
  }
  const E2eCipherEntry* row = e2e_cipher_exact(ctx, peer->peer_cipher);
  if (!row) {
    e2e_set_status(peer, E2E_STATUS_FAILED);
    if (!answered) e2e_request_keys(ctx, peer, i->message_id, 0, &i->header);
    drop_data(i);
    return -1;
  }
  if (e2e_update_secret(ctx, peer, &peer->dh, peer->dh.peer_acked_key_id) != 0 ||
      e2e_update_secret(ctx, peer, &peer->root, peer->root.peer_acked_key_id) != 0) {
    if (peer->status != E2E_STATUS_OFF) e2e_set_status(peer, E2E_STATUS_FAILED);
    if (!answered) e2e_request_keys(ctx, peer, i->message_id, 0, &i->header);
    drop_data(i);
    return -1;
  }

  MessageCipherParams mp;
  memset(&mp, 0, sizeof mp);
  mp.cipher = e2e_cipher_handle(row);
  int n = -1;
  const E2eCryptJob* ahead = ahead_match(ctx, peer, i, row, h.salt);
  if (ahead) {
    peer->dh.own_key.use_count++;  // as the derivation counts it
    n = ahead->result;
    if (n > 0 && e2e_buffer_reserve(&ctx->recv_buffer, &ctx->recv_buffer_size, i->data_len) == 0)
      memcpy(ctx->recv_buffer, ahead->out, size_t(n));
    else n = -1;
  } else if (e2e_derive_keys(ctx, peer, &peer->identity, i->address, &ctx->identity_public, ctx->own_address,
                             i->message_id, h.salt, row->aead ? 0 : 1, &mp) == 0 &&
             e2e_buffer_reserve(&ctx->recv_buffer, &ctx->recv_buffer_size, i->data_len) == 0) {
    const Blob* aad = aad_for(ctx, peer);
    n = decrypt_data_aad(&ctx->message_cipher, &mp, i->data, i->data_len, ctx->tag_length, aad ? aad->data : nullptr,
                         aad ? aad->len : 0, ctx->recv_buffer);
  }
  OPENSSL_cleanse(&mp, sizeof mp);
  if (n <= 0) {
    // New keys cannot mend a password that only one side uses.
    const bool own_password = e2e_password_for(ctx, peer) != nullptr;
    const bool peer_password = (h.flags & E2E_FLAG_PASSWORD) != 0;
    if (own_password == peer_password && !answered) e2e_request_keys(ctx, peer, i->message_id, 0, &i->header);
    drop_data(i);
    if (peer->status != E2E_STATUS_OFF) e2e_set_status(peer, E2E_STATUS_FAILED);
    e2e_critical();
    return -1;
  }
  e2e_set_status(peer, E2E_STATUS_ACTIVE);
  e2e_set_protected(peer, 1);
  e2e_apply_held_items(peer, &h);  // the message decrypted: its header was the peer's
  i->data = ctx->recv_buffer;
  i->data_len = uint32_t(n);
  peer->last_request = 0;
  if (!answered) {
    E2eHeaderFields f;
    memset(&f, 0, sizeof f);
    e2e_build_header(ctx, peer, &f, 0, 0, 0, 0, &i->header);
  }
  return 0;
}

void e2e_crypt_job(E2eCryptJob* j, int seal) {
  thread_local CipherContexts mine;
  j->result = -1;
  MessageCipher* mc = mine.get();
  if (!mc) return;
  MessageCipherParams mp;
  memset(&mp, 0, sizeof mp);
  // Decryptions made ahead fail by design when keys changed since: the
  // record is then decrypted in order, which reports a real failure.
  mc->quiet = seal ? 0 : 1;
  if (e2e_keys_from_input(j->input, j->input_len, &mp) == 0) {
    mp.cipher = j->cipher;
    const uint8_t* aad = j->aad_len ? j->aad : nullptr;
    j->result = seal ? encrypt_data_aad(mc, &mp, j->in, j->in_len, j->tag_len, aad, j->aad_len, j->out)
                     : decrypt_data_aad(mc, &mp, j->in, j->in_len, j->tag_len, aad, j->aad_len, j->out);
  }
  OPENSSL_cleanse(&mp, sizeof mp);
}
