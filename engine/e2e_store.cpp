// Stored form of the end-to-end states: encoder, decoder, saving and loading.
#include "engine/e2e_store.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "engine/capi.h"
#include "engine/session_state.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/thread.h"

namespace {

enum : uint32_t {
  // State items.
  kIdentityId = 3,
  kVersion = 5,
  kAckedPeerKeyId = 6,
  kPeerAckedKeyId = 7,
  kPassword = 8,
  kPendingResendId = 9,
  kPeerCipher = 11,
  kPeerCiphers = 12,
  kAnnouncedCiphers = 13,
  kTagLength = 14,
  kAad = 15,
  kStatus = 16,
  kRequestId = 17,
  kFlags = 18,
  // Key record items.
  kType = 20,
  kKeyId = 21,
  kCreated = 22,
  kLastUsed = 23,
  kExpiry = 24,
  kUseCount = 25,
  kUseLimit = 26,
  kKey = 27,
  kOrganisation = 28,
  kCommonName = 29,
  kUid = 30,
};

// Writes a trimmed integer of width bytes, when it is not 0 or always.
void put_uint(TlvCursor* c, uint32_t type, uint64_t v, uint32_t width, bool always, int* result) {
  if (!v && !always) return;
  if (tlv_add(c, type, width, &v, 1) != 0) *result = -1;
}

void put_bytes(TlvCursor* c, uint32_t type, const void* data, uint32_t len, int* result) {
  if (tlv_add(c, type, len, len ? data : nullptr, 0) != 0) *result = -1;
}

void put_text(TlvCursor* c, uint32_t type, const char* text, bool always, int* result) {
  const uint32_t len = text ? uint32_t(strlen(text)) : 0;
  if (!len && !always) return;
  put_bytes(c, type, text, len, result);
}

void put_blob(TlvCursor* c, uint32_t type, const Blob* b, int* result) {
  put_bytes(c, type, b->type ? b->data : nullptr, b->type ? b->len : 0, result);
}

// A value of at most width bytes, zero-extended; 0 when longer.
uint64_t get_uint(const uint8_t* v, uint32_t len, uint32_t width) {
  if (len > width || !v) return 0;
  uint64_t x = 0;
  for (uint32_t i = 0; i < len; i++) x |= uint64_t(v[i]) << (8 * i);
  return x;
}

void take_text(char** field, const uint8_t* v, uint32_t len) {
  free(*field);
  *field = nullptr;
  if (!len) return;
  char* text = static_cast<char*>(malloc(size_t(len) + 1));
  if (!text) return;
  memcpy(text, v, len);
  text[len] = 0;
  *field = text;
}

bool chain_has_record(const E2eKeyChain* chain) {
  return chain->own_key.type || chain->peer_key.type || chain->own_previous.type || chain->secret.type;
}

// The record an item 20 of this type selects (none: the scratch record).
E2eKeyRecord* select_record(E2eContext* ctx, E2ePeerState* peer, uint32_t type, E2eKeyChain** chain) {
  *chain = nullptr;
  if (ctx) {
    if (type == E2E_KEY_IDENTITY_PRIVATE) return &ctx->identity;
    if (type == E2E_KEY_IDENTITY_PUBLIC || type == E2E_KEY_IDENTITY_CERT) return &ctx->identity_public;
    return nullptr;
  }
  if (type == E2E_KEY_IDENTITY_PUBLIC || type == E2E_KEY_IDENTITY_CERT) return &peer->identity;
  E2eKeyChain* c = nullptr;
  if (type >= E2E_KEY_ROOT_OWN && type <= E2E_KEY_ROOT_SECRET) c = &peer->root;
  else if (type >= E2E_KEY_DH_OWN && type <= E2E_KEY_DH_SECRET) c = &peer->dh;
  if (!c) return nullptr;
  *chain = c;
  switch (type) {
    case E2E_KEY_ROOT_OWN:
    case E2E_KEY_DH_OWN: return &c->own_key;
    case E2E_KEY_ROOT_PEER:
    case E2E_KEY_DH_PEER: return &c->peer_key;
    case E2E_KEY_ROOT_PREVIOUS:
    case E2E_KEY_DH_PREVIOUS: return &c->own_previous;
    default: return &c->secret;
  }
}

}  // namespace

// ---- Encoding -----------------------------------------------------------------------

int e2e_key_record_encode(TlvCursor* c, const E2eKeyRecord* rec) {
  // Without its type item a reader would put the record's items into the
  // record before it: an empty record writes nothing at all.
  if (rec->type == E2E_KEY_EMPTY) return 0;
  int r = 0;
  put_uint(c, kType, rec->type, 1, false, &r);
  put_uint(c, kKeyId, rec->key_id, 8, false, &r);
  put_uint(c, kCreated, rec->created, 8, false, &r);
  put_uint(c, kLastUsed, rec->last_used, 8, false, &r);
  put_uint(c, kExpiry, rec->expiry, 8, false, &r);
  put_uint(c, kUseCount, rec->use_count, 4, false, &r);
  put_uint(c, kUseLimit, rec->use_limit, 4, false, &r);
  put_bytes(c, kKey, rec->key, rec->key_len <= E2E_KEY_MAX ? rec->key_len : 0, &r);
  put_text(c, kOrganisation, rec->organisation, true, &r);
  put_text(c, kCommonName, rec->common_name, false, &r);
  put_text(c, kUid, rec->uid, false, &r);
  return r;
}

int e2e_key_chain_encode(TlvCursor* c, const E2eKeyChain* chain) {
  int r = 0;
  if (e2e_key_record_encode(c, &chain->own_key) != 0) r = -1;
  if (e2e_key_record_encode(c, &chain->peer_key) != 0) r = -1;
  if (e2e_key_record_encode(c, &chain->own_previous) != 0) r = -1;
  if (e2e_key_record_encode(c, &chain->secret) != 0) r = -1;
  // Items 6 and 7 belong to the chain of the last record read: without a
  // record of this chain a reader would give them to another chain. They
  // name keys of this chain, so without any they mean nothing.
  if (chain_has_record(chain)) {
    put_uint(c, kAckedPeerKeyId, chain->acked_peer_key_id, 8, false, &r);
    put_uint(c, kPeerAckedKeyId, chain->peer_acked_key_id, 8, false, &r);
  }
  return r;
}

int e2e_peer_state_encode(TlvCursor* c, const E2ePeerState* peer) {
  int r = 0;
  put_uint(c, kVersion, peer->version, 2, false, &r);
  put_uint(c, kIdentityId, peer->identity_id, 4, false, &r);
  put_uint(c, kPeerCiphers, peer->peer_ciphers, 4, false, &r);
  put_uint(c, kAnnouncedCiphers, peer->announced_ciphers, 4, false, &r);
  put_uint(c, kFlags, peer->flags, 4, false, &r);
  put_uint(c, kTagLength, peer->tag_length, 1, true, &r);
  put_uint(c, kPeerCipher, peer->peer_cipher, 4, false, &r);
  put_uint(c, kStatus, peer->status, 1, true, &r);
  put_blob(c, kPassword, &peer->password, &r);
  put_blob(c, kAad, &peer->aad, &r);
  put_uint(c, kPendingResendId, peer->pending_resend_id, 8, false, &r);
  put_uint(c, kRequestId, peer->request_id, 4, true, &r);
  if (e2e_key_record_encode(c, &peer->identity) != 0) r = -1;
  if (e2e_key_chain_encode(c, &peer->root) != 0) r = -1;
  if (e2e_key_chain_encode(c, &peer->dh) != 0) r = -1;
  return r;
}

int e2e_own_state_encode(TlvCursor* c, const E2eContext* ctx) {
  int r = 0;
  put_uint(c, kVersion, E2E_PROTOCOL_VERSION, 4, true, &r);
  put_uint(c, kIdentityId, ctx->identity_id, 4, false, &r);
  put_blob(c, kPassword, &ctx->password, &r);
  put_blob(c, kAad, &ctx->aad, &r);
  if (e2e_key_record_encode(c, &ctx->identity) != 0) r = -1;
  if (e2e_key_record_encode(c, &ctx->identity_public) != 0) r = -1;
  return r;
}

int e2e_state_encode(const E2eContext* ctx, const E2ePeerState* peer, uint8_t* buf, uint32_t size) {
  if ((ctx == nullptr) == (peer == nullptr)) return 0;
  if (ctx ? ctx->identity.key_len == 0 : peer->identity.key_len == 0) return 0;
  TlvCursor c;
  tlv_init(&c, buf, size);
  int r = ctx ? e2e_own_state_encode(&c, ctx) : e2e_peer_state_encode(&c, peer);
  if (r != 0) return -1;
  return c.pos;
}

namespace {

// A new buffer of size bytes in place of buf (none when out of memory); the
// old one may hold key material, part of an encoding that did not fit, and
// is wiped before it is freed. Its bytes are not kept.
void wiped_regrow(Blob* buf, uint32_t size) {
  if (buf->data) OPENSSL_cleanse(buf->data, buf->len);
  blob_free(buf);
  blob_reserve(buf, size);
}

}  // namespace

int e2e_state_encode_grow(const E2eContext* ctx, const E2ePeerState* peer, Blob* buf, uint32_t first_size) {
  if (!buf->data || buf->len < first_size) wiped_regrow(buf, first_size);
  while (buf->data) {
    int n = e2e_state_encode(ctx, peer, buf->data, buf->len);
    if (n >= 0) return n;
    if (buf->len >= E2E_STATE_MAX) break;
    uint32_t next = buf->len * 2 < E2E_STATE_MAX ? buf->len * 2 : uint32_t(E2E_STATE_MAX);
    wiped_regrow(buf, next);
  }
  return -1;
}

// ---- Decoding -----------------------------------------------------------------------

int e2e_state_decode(E2eContext* ctx, E2ePeerState* peer, const uint8_t* data, uint32_t len) {
  if ((ctx == nullptr) == (peer == nullptr)) return 0;
  if (peer) {
    e2e_peer_state_reset(peer);
  } else {
    e2e_blob_assign(&ctx->password, nullptr, 0);
    e2e_blob_assign(&ctx->aad, nullptr, 0);
  }
  if (!data || !len) return 0;

  E2eKeyRecord scratch;
  memset(&scratch, 0, sizeof scratch);
  E2eKeyRecord* rec = &scratch;
  E2eKeyChain* chain = nullptr;
  bool key_seen = false;

  TlvCursor c;
  tlv_init(&c, const_cast<uint8_t*>(data), len);
  uint16_t type = 0;
  uint32_t n = 0;
  const uint8_t* v = nullptr;
  while (tlv_get(&c, &type, &n, &v) == 0 && type != 0) {
    switch (type) {
      case kType: {
        const uint32_t t = uint32_t(get_uint(v, n, 1));
        rec = select_record(ctx, peer, t, &chain);
        if (!rec) {
          e2e_key_record_clear(&scratch);
          rec = &scratch;
          chain = nullptr;
        }
        rec->type = uint8_t(t);
        key_seen = false;
        break;
      }
      case kKeyId: rec->key_id = get_uint(v, n, 8); break;
      case kCreated: rec->created = get_uint(v, n, 8); break;
      case kLastUsed: rec->last_used = get_uint(v, n, 8); break;
      case kExpiry: rec->expiry = get_uint(v, n, 8); break;
      case kUseCount: rec->use_count = uint32_t(get_uint(v, n, 4)); break;
      case kUseLimit: rec->use_limit = uint32_t(get_uint(v, n, 4)); break;
      case kKey:
        // Each record has one item 27: another one before the next type item
        // starts a record stored without its type, which is lost.
        if (key_seen) {
          e2e_key_record_clear(&scratch);
          rec = &scratch;
        }
        key_seen = true;
        if (n <= E2E_KEY_MAX) {
          if (n) memcpy(rec->key, v, n);
          rec->key_len = uint16_t(n);
        }
        break;
      case kOrganisation: take_text(&rec->organisation, v, n); break;
      case kCommonName: take_text(&rec->common_name, v, n); break;
      case kUid: take_text(&rec->uid, v, n); break;
      case kAckedPeerKeyId:
        if (chain) chain->acked_peer_key_id = get_uint(v, n, 8);
        break;
      case kPeerAckedKeyId:
        if (chain) chain->peer_acked_key_id = get_uint(v, n, 8);
        break;
      case kPassword: e2e_blob_assign(peer ? &peer->password : &ctx->password, v, n); break;
      case kAad: e2e_blob_assign(peer ? &peer->aad : &ctx->aad, v, n); break;
      case kIdentityId:
        if (peer) peer->identity_id = uint32_t(get_uint(v, n, 4));
        else ctx->identity_id = uint32_t(get_uint(v, n, 4));
        break;
      case kVersion:
        if (peer) peer->version = uint16_t(get_uint(v, n, 2));
        else ctx->version = uint32_t(get_uint(v, n, 4));
        break;
      default:
        if (!peer) break;
        switch (type) {
          case kPendingResendId: peer->pending_resend_id = get_uint(v, n, 8); break;
          case kPeerCipher: peer->peer_cipher = uint32_t(get_uint(v, n, 4)); break;
          case kPeerCiphers: peer->peer_ciphers = uint32_t(get_uint(v, n, 4)); break;
          case kAnnouncedCiphers: peer->announced_ciphers = uint32_t(get_uint(v, n, 4)); break;
          case kTagLength: peer->tag_length = uint8_t(get_uint(v, n, 1)); break;
          case kStatus: peer->status = uint8_t(get_uint(v, n, 1)); break;
          case kRequestId: peer->request_id = uint32_t(get_uint(v, n, 4)); break;
          case kFlags: peer->flags = uint32_t(get_uint(v, n, 4)); break;
          default: break;
        }
        break;
    }
  }
  e2e_key_record_clear(&scratch);
  // A certificate identity that ran out takes the whole state with it.
  if (peer && peer->identity.expiry && peer->identity.expiry < engine_clock_us()) e2e_peer_state_reset(peer);
  return 0;
}

// ---- Saving and loading -------------------------------------------------------------

int save_own_e2e_state(CAPI* engine) {
  E2eContext* ctx = engine ? engine->e2e : nullptr;
  if (!ctx || !ctx->dirty) return 0;
  if (!engine->session && session_state_init(engine) != 0) return -1;
  Blob buf = {0, 0, nullptr};
  const int n = e2e_state_encode_grow(ctx, nullptr, &buf, E2E_OWN_STATE_BUFFER);
  if (n <= 0) {
    // No identity yet (nothing to keep), or no room even at the cap: the
    // stored state stays as it was and the context stays dirty.
    if (n < 0) LOG_EF("save_own_e2e_state", "own state does not fit %u bytes; not saved\n", unsigned(E2E_STATE_MAX));
    blob_free(&buf);
    return n < 0 ? -1 : 0;
  }
  session_lock(engine);
  const int set = state_set_buffer(engine, &engine->session->e2e_own, buf.data, uint32_t(n), 0);
  session_unlock(engine);
  OPENSSL_cleanse(buf.data, buf.len);
  blob_free(&buf);
  if (set != 0) return -1;
  ctx->dirty = 0;
  save_settings(engine);
  return 0;
}

int save_peer_e2e_state(CAPI* engine, PeerEntry* entry) {
  E2eContext* ctx = engine ? engine->e2e : nullptr;
  E2ePeerState* peer = entry ? peer_e2e(entry) : nullptr;
  if (!ctx || !peer || !peer->dirty) return 0;
  int n = e2e_state_encode_grow(nullptr, peer, &ctx->peer_buffer, E2E_PEER_STATE_BUFFER);
  if (n < 0)
    LOG_EF("save_peer_e2e_state", "state of %s does not fit %u bytes; not saved\n", peer->address ? peer->address : "",
           unsigned(E2E_STATE_MAX));
  if (n <= 0) return 0;
  const uint32_t uid = __atomic_load_n(&entry->uid, __ATOMIC_RELAXED);
  engine->save_e2e_state(uid, reinterpret_cast<const char*>(entry->address.data), ctx->peer_buffer.data, n);
  OPENSSL_cleanse(ctx->peer_buffer.data, size_t(n));  // private keys: kept only where the store keeps them
  peer->dirty = 0;
  return 0;
}

int save_sent_e2e_states(CAPI* engine, PeerEntry* const* peers, int count) {
  E2eContext* ctx = engine ? engine->e2e : nullptr;
  if (!ctx || count <= 0) return 0;
  e2e_lock(ctx);
  for (int i = 0; i < count; i++) save_peer_e2e_state(engine, peers[i]);
  e2e_unlock(ctx);
  return 0;
}

int e2e_save_list_note(CAPI* engine, E2eSaveList* list, PeerEntry* peer) {
  for (int i = 0; i < list->count; i++)
    if (list->peers[i] == peer) return 0;
  if (list->count == int(sizeof list->peers / sizeof list->peers[0])) e2e_save_list_flush(engine, list);
  list->peers[list->count++] = peer;
  return 0;
}

int e2e_save_list_flush(CAPI* engine, E2eSaveList* list) {
  save_sent_e2e_states(engine, list->peers, list->count);
  list->count = 0;
  return 0;
}

E2ePeerState* peer_e2e(const PeerEntry* entry) { return __atomic_load_n(&entry->e2e, __ATOMIC_ACQUIRE); }

E2ePeerState* peer_e2e_loaded(CAPI* engine, PeerEntry* entry) {
  if (!peer_e2e(entry)) load_peer_e2e_state(engine, entry);
  return peer_e2e(entry);
}

namespace {

// Gives the record its state when it has none and decodes data (len bytes,
// data may be NULL) into it unless that state is live or, with only_unknown,
// a state is already known for the record. Takes the context's lock. 0
// decoded, 1 not decoded, -1 when no state could be allocated.
int adopt_peer_state(CAPI* engine, PeerEntry* entry, const uint8_t* data, uint32_t len, bool only_unknown) {
  const char* address = reinterpret_cast<const char*>(entry->address.data);
  E2eContext* ctx = engine->e2e;
  if (ctx) e2e_lock(ctx);
  int result = 1;
  if (!entry->e2e) __atomic_store_n(&entry->e2e, e2e_peer_state_new(address), __ATOMIC_RELEASE);
  E2ePeerState* peer = entry->e2e;
  if (!peer) {
    result = -1;
  } else {
    peer->address = address;
    // Another thread may have given the record its state and used it since
    // this one looked: a state with an identity or unsaved changes is live
    // and is never loaded over.
    const bool known = only_unknown && entry->e2e_present;
    if (data && len && !known && peer->identity.key_len == 0 && !peer->dirty) {
      e2e_state_decode(nullptr, peer, data, len);
      entry->e2e_present = 1;
      result = 0;
    }
  }
  if (ctx) e2e_unlock(ctx);
  return result;
}

}  // namespace

int load_peer_e2e_state(CAPI* engine, PeerEntry* entry) {
  if (!engine || !entry) return -1;
  const char* address = reinterpret_cast<const char*>(entry->address.data);
  uint8_t buf[E2E_PEER_LOAD_BUFFER];
  Blob state = {0, uint32_t(sizeof buf), buf};
  const int r = engine->load_e2e_state(address, &state);
  // A store answer that claims more bytes than our own buffer holds is not read.
  const bool usable = r == 0 && state.len && state.data && (state.data != buf || state.len <= sizeof buf);
  const int result = adopt_peer_state(engine, entry, usable ? state.data : nullptr, usable ? state.len : 0, false);
  // The stored state holds private keys and shared secrets: what of it is
  // ours (the buffer here, a copy the store allocated) is wiped.
  if (state.type != 0 && state.data && state.data != buf) {
    OPENSSL_cleanse(state.data, state.len);
    free(state.data);
  }
  OPENSSL_cleanse(buf, sizeof buf);
  return result < 0 ? -1 : 0;
}

int load_peer_e2e_bytes(CAPI* engine, PeerEntry* entry, const uint8_t* data, uint32_t len) {
  if (!engine || !entry || !data || !len) return engine && entry ? 1 : -1;
  return adopt_peer_state(engine, entry, data, len, true);
}
