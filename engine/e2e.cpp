// End-to-end keys and sessions: context, peer states, levels, ciphers, key
// creation and acceptance, agreement, rotation and message-key derivation.
#include "engine/e2e.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "engine/e2e_store.h"
#include "engine/keys.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/random.h"
#include "runtime/strutil.h"

// Sets up the own identity, runs two chains of key agreement with a peer and turns their shared
// secrets into the key, IV and HMAC key of a message. A peer's identity has to be accepted before
// its root key, because the root key's signature is verified against it. e2e_update_secret then
// agrees a secret from an own pair and the peer's key, and the message-key functions hash both
// chains' secrets together with the per-message values. Accepting, making or agreeing a key sets
// the peer's dirty flag. This table is searched from the top, so the order of its rows is an order
// of preference.
const E2eCipherEntry e2e_cipher_table[] = {
    {0x01, 1, "aes-256-gcm"}, {0x02, 1, "chacha20-poly1305"}, {0x20, 0, "aes-256-cbc"}, {0x40, 0, "ChaCha20"},
    {0, 0, nullptr},
};

namespace {

constexpr uint64_t kMicros = 1000000;
constexpr uint32_t kKeyInputRoom = 640;     // message-key input built on the stack up to this
constexpr uint32_t kSignedTextRoom = 1024;  // signed root-key text built on the stack up to this
constexpr int kIdDraws = 8;

// Borrowed bytes, not a copy: what data points at must stay unchanged until the pieces have been
// joined or compared. data may be null when len is 0.
struct Piece {
  const void* data;
  size_t len;
};

// Joins the pieces into stack (room bytes) or, when they do not fit, into one
// heap block that *heap then owns. *out points at the joined bytes. Returns
// the length, or -1 when memory ran out. Long addresses never get cut: both
// sides hash the whole input.
long join_pieces(const Piece* pieces, int n, uint8_t* stack, size_t room, uint8_t** heap, const uint8_t** out) {
  // The lengths are summed before anything is copied, so the choice between stack and heap is made
  // once and the copy loop needs no bounds checks.
  size_t total = 0;
  for (int i = 0; i < n; i++) total += pieces[i].len;
  uint8_t* dst = stack;
  *heap = nullptr;
  // An input of exactly room bytes still fits the stack. Callers can pass *heap to free in either
  // case, since it stays null when the stack was used.
  if (total > room) {
    *heap = static_cast<uint8_t*>(malloc(total));
    if (!*heap) return -1;
    dst = *heap;
  }
  size_t pos = 0;
  for (int i = 0; i < n; i++) {
    // An empty piece may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (pieces[i].len) memcpy(dst + pos, pieces[i].data, pieces[i].len);
    pos += pieces[i].len;
  }
  *out = dst;
  return static_cast<long>(total);
}

// A missing address counts as empty text, so it adds nothing to the joined bytes.
size_t text_len(const char* s) { return s ? strlen(s) : 0; }

// The text a root key is signed over: its public key, the signer's address,
// the receiver's address (no separators, no terminator). In stack
// (kSignedTextRoom bytes) or *heap, as join_pieces.
long signed_text(const uint8_t* key, size_t len, const char* signer, const char* receiver, uint8_t* stack,
                 uint8_t** heap, const uint8_t** out) {
  // The order is by role, not by side: the maker passes its own address as signer, and the
  // verifier passes the peer's. Both therefore build the same bytes. A 32-byte key with addresses
  // of 10 and 12 characters gives 54 bytes.
  const Piece pieces[] = {{key, len}, {signer, text_len(signer)}, {receiver, text_len(receiver)}};
  return join_pieces(pieces, 3, stack, kSignedTextRoom, heap, out);
}

// Writes a fixed byte order whatever the host's, because both sides hash these bytes. 0x01020304
// becomes 04 03 02 01.
void put_le32(uint8_t* out, uint32_t v) {
  out[0] = uint8_t(v);
  out[1] = uint8_t(v >> 8);
  out[2] = uint8_t(v >> 16);
  out[3] = uint8_t(v >> 24);
}

// The signing handle of the own identity, re-created from its private bytes
// when needed.
EVP_PKEY* identity_handle(E2eContext* ctx) {
  E2eKeyRecord* id = &ctx->identity;
  // The handle is never stored, so after a load only the raw bytes may be there. The result is
  // null when there are no key bytes or they cannot be loaded, and e2e_new_key then fails to sign.
  if (!id->handle && id->key_len && ctx->signing_key) id->handle = ctx->signing_key->from_raw(0, id->key, id->key_len);
  return id->handle;
}

uint32_t limit_draw(uint32_t a, uint32_t b) { return random_range(a, b); }

}  // namespace

// ---- Records and peer states -------------------------------------------------

void e2e_key_record_clear(E2eKeyRecord* rec) {
  // The record must be zeroed or properly filled beforehand, since the handle and the three texts
  // are freed as owned pointers. A second clear does no harm because everything is null by then.
  if (rec->handle) EVP_PKEY_free(rec->handle);
  free(rec->uid);
  free(rec->common_name);
  free(rec->organisation);
  // OPENSSL_cleanse is guaranteed to overwrite the key bytes, whereas a plain memset before a free
  // may be optimised away.
  OPENSSL_cleanse(rec->key, sizeof rec->key);
  memset(rec, 0, sizeof *rec);
}

// The length is compared first, so memcmp reads no more than the record holds. Two empty keys
// count as equal, which is why callers test key_len themselves where an empty record must not
// match.
int e2e_key_equal(const E2eKeyRecord* rec, const uint8_t* key, uint32_t len) {
  if (rec->key_len != len) return 0;
  return len == 0 || memcmp(rec->key, key, len) == 0;
}

// Releases all four records and forgets both acknowledgements, so nothing refers to a key id that
// is no longer held.
static void chain_clear(E2eKeyChain* c) {
  e2e_key_record_clear(&c->peer_key);
  e2e_key_record_clear(&c->own_key);
  e2e_key_record_clear(&c->own_previous);
  e2e_key_record_clear(&c->secret);
  c->acked_peer_key_id = 0;
  c->peer_acked_key_id = 0;
}

E2ePeerState* e2e_peer_state_new(const char* address) {
  E2ePeerState* peer = static_cast<E2ePeerState*>(calloc(1, sizeof(E2ePeerState)));
  // The address is borrowed from the peer record, so that text must outlive this state.
  if (peer) peer->address = address;
  return peer;
}

void e2e_peer_state_reset(E2ePeerState* peer) {
  // Saved across the memset below, which would otherwise lose the reference. It is the one field
  // that survives a reset.
  const char* address = peer->address;
  e2e_key_record_clear(&peer->identity);
  chain_clear(&peer->root);
  chain_clear(&peer->dh);
  // The records and blobs are released before the memset, since zeroing their pointers first would
  // leak the memory and leave the secrets in it.
  e2e_blob_assign(&peer->password, nullptr, 0);
  e2e_blob_assign(&peer->aad, nullptr, 0);
  memset(peer, 0, sizeof *peer);
  peer->address = address;
}

void e2e_peer_state_free(E2ePeerState* peer) {
  if (!peer) return;
  e2e_peer_state_reset(peer);
  free(peer);
}

void e2e_set_status(E2ePeerState* peer, uint8_t status) {
  // An unchanged status does not mark the state dirty, so repeating it causes no extra save.
  if (peer->status == status) return;
  peer->status = status;
  peer->dirty = 1;
}

void e2e_reset_acks(E2ePeerState* peer) {
  peer->send_cipher = 0;
  // Key ids are never 0 once drawn, so 0 matches no peer key and the next header has to
  // acknowledge again.
  peer->root.acked_peer_key_id = 0;
  peer->dh.acked_peer_key_id = 0;
  peer->dirty = 1;
}

int e2e_blob_assign(Blob* b, const void* data, uint32_t len) {
  // The old bytes are wiped and freed before the copy is made, so data must not point into b's own
  // buffer.
  if (b->data && b->len) OPENSSL_cleanse(b->data, b->len);
  free(b->data);
  b->data = nullptr;
  b->len = 0;
  b->type = 0;
  if (!len || !data) return 0;
  b->data = static_cast<uint8_t*>(malloc(len));
  if (!b->data) return -1;
  memcpy(b->data, data, len);
  b->len = len;
  // type is set last, after the copy has succeeded. e2e_password_for relies on it together with
  // data to tell whether a password is set.
  b->type = 1;
  return 0;
}

const Blob* e2e_password_for(const E2eContext* ctx, const E2ePeerState* peer) {
  // A peer's own password hides the context's one completely; the two are never combined.
  if (peer && peer->password.type && peer->password.data) return &peer->password;
  if (ctx && ctx->password.type && ctx->password.data) return &ctx->password;
  return nullptr;
}

uint32_t e2e_random_id(void) {
  for (int i = 0; i < kIdDraws; i++) {
    // Zero means "none" in key ids and request ids, so a zero draw is thrown away and drawn again.
    uint32_t v = random_secure32();
    if (v) return v;
  }
  return 0;
}

void e2e_critical(void) { LOG_C("e2e_critical", " ========================================================== \n"); }

// ---- Context -------------------------------------------------------------------

E2eContext* e2e_context_new(void) {
  // Zero-filled memory matters here: the failure path below releases members that may not have
  // been set up yet.
  E2eContext* ctx = static_cast<E2eContext*>(calloc(1, sizeof(E2eContext)));
  if (!ctx) return nullptr;
  ctx->signing_key = keygen_create(KEYGEN_ED25519);
  ctx->agreement_key = keygen_create(KEYGEN_X25519);
  if (!ctx->signing_key || !ctx->agreement_key || message_cipher_init(&ctx->message_cipher) != 0) {
    delete ctx->signing_key;
    delete ctx->agreement_key;
    message_cipher_release(&ctx->message_cipher);
    free(ctx);
    return nullptr;
  }
  // The lock is made after the last step that can fail, so the failure path has no lock to
  // destroy.
  mutex_init(&ctx->lock);
  for (const E2eCipherEntry* row = e2e_cipher_table; row->mask && row->name; row++)
    if (cipher_by_name(row->name)) ctx->supported_ciphers |= row->mask;
  // This has to come before the choice below, because the search looks only at enabled rows.
  ctx->enabled_ciphers = ctx->supported_ciphers;
  // 255 has the bit of each table row set, so the first supported row becomes the preferred one.
  e2e_choose_cipher(ctx, 255);
  return ctx;
}

void e2e_lock(E2eContext* ctx) { mutex_lock(&ctx->lock); }
void e2e_unlock(E2eContext* ctx) { mutex_unlock(&ctx->lock); }

E2eContext* e2e_init(E2eContext* ctx, int32_t level, const uint8_t* blob, uint32_t len) {
  if (!ctx) ctx = e2e_context_new();
  if (!ctx) return nullptr;
  // A second call changes nothing: the level and blob given with it are ignored. e2e_context_wipe
  // clears the flag so that the next call runs in full.
  if (ctx->initialised) return ctx;
  ctx->initialised = 1;
  ctx->session_id = e2e_random_id();
  if (blob && len) e2e_state_decode(ctx, nullptr, blob, len);

  E2eKeyRecord* id = &ctx->identity;
  E2eKeyRecord* pub = &ctx->identity_public;
  // A stored identity is usable only with its id and both halves of the key. If one is missing, a
  // new identity is made below.
  if (ctx->identity_id && pub->key_len && id->key_len) {
    // The handle is dropped and rebuilt so that it matches the bytes just loaded.
    if (id->handle) {
      EVP_PKEY_free(id->handle);
      id->handle = nullptr;
    }
    id->handle = ctx->signing_key->from_raw(0, id->key, id->key_len);
    id->type = E2E_KEY_IDENTITY_PRIVATE;
    pub->type = E2E_KEY_IDENTITY_PUBLIC;
    // An expiry of 0 means no end of validity. Dropping the handle of an expired identity makes
    // the check below fail, and control goes on to make a new identity.
    if (id->expiry && id->expiry < engine_clock_us()) {  // a certificate identity that ran out
      EVP_PKEY_free(id->handle);
      id->handle = nullptr;
      id->expiry = 0;
    }
    if (id->handle) return ctx;
  }

  // A new identity. The certificate texts of an identity it replaces go too.
  EVP_PKEY* key = ctx->signing_key->generate();
  uint8_t raw_public[E2E_KEY_MAX];
  uint8_t raw_private[E2E_KEY_MAX];
  // The first argument picks the half of the pair: 1 exports the public key, 0 the private one.
  // Both are exported before the old records are cleared, so a failure here leaves those records'
  // bytes in place.
  int32_t public_len = key ? ctx->signing_key->to_raw(1, key, raw_public, sizeof raw_public) : 0;
  int32_t private_len = key ? ctx->signing_key->to_raw(0, key, raw_private, sizeof raw_private) : 0;
  if (public_len <= 0 || private_len <= 0) {
    LOG_EF("e2e_init", "identity key generation failed\n");
    if (key) EVP_PKEY_free(key);
    OPENSSL_cleanse(raw_private, sizeof raw_private);
    return ctx;
  }
  ctx->identity_id = e2e_random_id();
  uint64_t now = engine_clock_us();
  // Both records are cleared before the new handle is stored, since clearing afterwards would free
  // the key just made.
  e2e_key_record_clear(id);
  e2e_key_record_clear(pub);
  id->handle = key;
  id->created = now;
  pub->created = now;
  ctx->dirty = 1;
  // The level is applied only on this path. When a stored identity was loaded, the function has
  // already returned without using level.
  e2e_apply_level(ctx, level);
  memcpy(pub->key, raw_public, size_t(public_len));
  pub->key_len = uint16_t(public_len);
  memcpy(id->key, raw_private, size_t(private_len));
  id->key_len = uint16_t(private_len);
  OPENSSL_cleanse(raw_private, sizeof raw_private);
  id->type = E2E_KEY_IDENTITY_PRIVATE;
  pub->type = E2E_KEY_IDENTITY_PUBLIC;
  id->expiry = 0;
  return ctx;
}

void e2e_context_wipe(E2eContext* ctx) {
  if (!ctx) return;
  mutex_lock(&ctx->lock);
  e2e_key_record_clear(&ctx->identity);
  e2e_key_record_clear(&ctx->identity_public);
  e2e_blob_assign(&ctx->password, nullptr, 0);
  e2e_blob_assign(&ctx->aad, nullptr, 0);
  // The buffers are wiped over their full size but stay allocated, so their pointers and sizes
  // remain valid for the next account.
  if (ctx->send_buffer) OPENSSL_cleanse(ctx->send_buffer, ctx->send_buffer_size);
  if (ctx->recv_buffer) OPENSSL_cleanse(ctx->recv_buffer, ctx->recv_buffer_size);
  if (ctx->peer_buffer.data) OPENSSL_cleanse(ctx->peer_buffer.data, ctx->peer_buffer.len);
  OPENSSL_cleanse(ctx->header_buffer, sizeof ctx->header_buffer);
  OPENSSL_cleanse(ctx->short_header_buffer, sizeof ctx->short_header_buffer);
  ctx->own_address = nullptr;
  ctx->version = 0;
  // With the id at 0, e2e_init cannot take the old identity for a stored one and needs a loaded
  // state or a new key.
  ctx->identity_id = 0;
  ctx->session_id = 0;
  ctx->dirty = 0;
  ctx->initialised = 0;
  mutex_unlock(&ctx->lock);
}

int32_t e2e_apply_level(E2eContext* ctx, int32_t level) {
  struct Row {
    int32_t level;
    E2eLimits dh;
    uint32_t root_min_s, root_max_s;
  };
  static const Row rows[] = {
      {1, {10, 15, 60, 90}, 3600, 7200}, {2, {20, 30, 90, 180}, 7200, 14400}, {10, {50, 100, 300, 600}, 7200, 36000},
      {75, {1, 2, 10, 20}, 30, 31},      {78, {1, 2, 10, 20}, 60, 90},        {100, {100, 500, 300, 900}, 7200, 72000},
  };
  static const Row other = {5, {30, 60, 300, 900}, 3600, 7200};
  // Switching off keeps the limits of the last level, so they still stand if keys are made later.
  if (level == 0) {
    ctx->level = 0;
    return 0;
  }
  // Starts from the fallback and is replaced on an exact match. Level 3 has no row, so it takes
  // the fallback's 30 to 60 messages and is stored and returned as 5.
  const Row* row = &other;
  for (const Row& r : rows)
    if (r.level == level) row = &r;
  ctx->dh_limits = row->dh;
  // The counts in root_limits are left alone, so a use limit set elsewhere survives a change of
  // level.
  ctx->root_limits.min_seconds = row->root_min_s;
  ctx->root_limits.max_seconds = row->root_max_s;
  ctx->level = uint8_t(row->level);
  return row->level;
}

int e2e_choose_cipher(E2eContext* ctx, uint32_t mask) {
  const E2eCipherEntry* row = e2e_cipher_common(ctx, mask);
  if (!row) return -1;
  // The handle is looked up before anything is stored, so the preferred row and the message
  // cipher's default always change together or not at all.
  const EVP_CIPHER* cipher = e2e_cipher_handle(row);
  if (!cipher) return -1;
  ctx->cipher = row;
  ctx->message_cipher.default_cipher = cipher;
  return 0;
}

int e2e_apply_ciphers(E2eContext* ctx, uint32_t enabled, uint32_t preferred) {
  // The preferred cipher is enabled even when the caller left it out: enabled 0x02 with preferred
  // 0x01 gives 0x03 if both are supported. This set stays changed even if the choice below returns
  // -1.
  ctx->enabled_ciphers = (enabled | preferred) & ctx->supported_ciphers;
  return e2e_choose_cipher(ctx, preferred);
}

const E2eCipherEntry* e2e_cipher_common(const E2eContext* ctx, uint32_t mask) {
  // The first shared bit wins. With all rows enabled, mask 0x22 gives row 0x02, since it stands
  // above 0x20.
  for (const E2eCipherEntry* row = e2e_cipher_table; row->mask && row->name; row++)
    if (row->mask & mask & ctx->enabled_ciphers) return row;
  return nullptr;
}

const E2eCipherEntry* e2e_cipher_exact(const E2eContext* ctx, uint32_t mask) {
  // Disabled bits are dropped before the comparison, and what is left must be one row's mask. Mask
  // 0x03 gives row 0x02 when 0x01 is disabled, but no row when both are enabled.
  const uint32_t wanted = mask & ctx->enabled_ciphers;
  for (const E2eCipherEntry* row = e2e_cipher_table; row->mask && row->name; row++)
    if (row->mask == wanted) return row;
  return nullptr;
}

const EVP_CIPHER* e2e_cipher_handle(const E2eCipherEntry* row) {
  // The table's rows keep the handle once looked up: every message asks.
  constexpr size_t kRows = sizeof e2e_cipher_table / sizeof e2e_cipher_table[0];
  // One slot per table row, shared by the whole process. The slots are atomic because callers with
  // different contexts do not share a lock.
  static std::atomic<const EVP_CIPHER*> kept[kRows];
  if (!row) return nullptr;
  // A row from outside the table has no slot, so it is looked up by name without being kept.
  if (row < e2e_cipher_table || row >= e2e_cipher_table + kRows) return cipher_by_name(row->name);
  std::atomic<const EVP_CIPHER*>& slot = kept[row - e2e_cipher_table];
  const EVP_CIPHER* c = slot.load(std::memory_order_acquire);
  // Two threads may both find the slot empty and look the name up; either may then store its
  // result. A failed lookup is not kept, so the next call tries again.
  if (!c) {
    c = cipher_by_name(row->name);
    if (c) slot.store(c, std::memory_order_release);
  }
  return c;
}

int32_t e2e_apply_tag_length(E2eContext* ctx, int32_t option) {
  // Clearing the two low bits rounds down to a multiple of four: 15 becomes 12, 18 becomes 16, and
  // 1 to 3 become 0, which means automatic.
  int32_t v = option < 0 ? 0 : (option & ~3);
  if (v > 16) v = 16;
  ctx->tag_length = uint8_t(v);
  return v;
}

void e2e_limits(const E2eContext* ctx, E2eLimits* dh, E2eLimits* root) {
  // Either output may be null when the caller wants just one of the two.
  if (dh) *dh = ctx->dh_limits;
  if (root) *root = ctx->root_limits;
}

int e2e_buffer_reserve(uint8_t** buf, uint32_t* size, uint32_t data_len) {
  // The sum is taken in 64 bits so that a length near the 32-bit maximum cannot wrap and look
  // small. A buffer grown for 100 bytes has 2148 and is reused for data of up to 2116 bytes.
  if (uint64_t(data_len) + 32 <= *size && *buf) return 0;
  uint64_t want = uint64_t(data_len) + E2E_BUFFER_SLACK;
  if (want > UINT32_MAX) return -1;
  // realloc may move the block, so pointers into the old buffer are no longer valid after a call
  // that grows it. When it fails, the old block and its size stay as they were.
  uint8_t* grown = static_cast<uint8_t*>(realloc(*buf, size_t(want)));
  if (!grown) return -1;
  *buf = grown;
  *size = uint32_t(want);
  return 0;
}

// ---- Peer identity and keys -----------------------------------------------------

int e2e_set_peer_identity(E2eContext* ctx, E2ePeerState* peer, const uint8_t* key, uint32_t len) {
  if (!key || len == 0 || len > E2E_KEY_MAX) {
    e2e_set_status(peer, E2E_STATUS_IDENTITY_REJECTED);
    return -1;
  }
  // Judged afresh with each identity presented: a peer that returns to its certified key is
  // unblocked here, and a mismatch sets the flag again below.
  peer->blocked = 0;
  // The acknowledgements are reset even when the key turns out to be the known one, so the next
  // header states cipher and key ids again.
  e2e_reset_acks(peer);
  E2eKeyRecord* id = &peer->identity;
  if (id->type == E2E_KEY_IDENTITY_CERT && id->expiry > engine_clock_us()) {
    // Pinned by an unexpired certificate: anything else blocks the peer.
    if (!e2e_key_equal(id, key, len)) {
      peer->blocked = 1;
      e2e_set_status(peer, E2E_STATUS_IDENTITY_REJECTED);
    }
    // The result is 0 for a mismatch too, so the caller has to look at blocked to tell the cases
    // apart.
    return 0;
  }
  if (id->key_len && e2e_key_equal(id, key, len)) return 0;
  // A peer presenting this side's own identity key is refused, and the identity already on record
  // stays.
  if (e2e_key_equal(&ctx->identity_public, key, len)) {
    e2e_set_status(peer, E2E_STATUS_IDENTITY_REJECTED);
    return -1;
  }
  // A first identity is not reported as a change; only one that replaces a known key is.
  if (id->key_len) e2e_set_status(peer, E2E_STATUS_IDENTITY_CHANGED);
  // A header identity replaces the whole record: certificate texts and
  // validity of an expired certificate identity do not carry over.
  e2e_key_record_clear(id);
  memcpy(id->key, key, len);
  id->key_len = uint16_t(len);
  id->created = engine_clock_us();
  id->type = E2E_KEY_IDENTITY_PUBLIC;
  peer->dirty = 1;
  return 0;
}

int e2e_set_peer_key(E2eContext* ctx, E2ePeerState* peer, E2eKeyChain* chain, uint64_t key_id, const Blob* public_key,
                     const Blob* signature) {
  const bool root = chain == &peer->root;
  if (!public_key || !public_key->data || public_key->len == 0 || public_key->len > E2E_KEY_MAX) {
    e2e_set_status(peer, E2E_STATUS_FAILED);
    return -1;
  }
  const uint32_t len = public_key->len;
  // This comes before the signature check, so a root key sent again is reported as reused without
  // being verified. An empty record is skipped because there is nothing to compare with.
  if (chain->peer_key.key_len && e2e_key_equal(&chain->peer_key, public_key->data, len)) {
    LOG_BUG("e2e_set_peer_key", "peer reusig key\n");
    e2e_set_status(peer, E2E_STATUS_KEY_REUSED);
    return -1;
  }
  if (root) {
    uint8_t stack[kSignedTextRoom];
    uint8_t* heap = nullptr;
    const uint8_t* text = nullptr;
    long text_length = signed_text(public_key->data, len, peer->address, ctx->own_address, stack, &heap, &text);
    // Starts as failed and becomes 0 only through a successful verification. A missing or
    // over-long signature, an unknown peer identity or a failed join therefore all end in refusal.
    int32_t verified = -1;
    if (text_length >= 0 && signature && signature->data && signature->len && signature->len <= E2E_KEY_MAX &&
        peer->identity.key_len)
      verified = ctx->signing_key->verify_raw(peer->identity.key, peer->identity.key_len, text, int32_t(text_length),
                                              signature->data, int32_t(signature->len));
    // Freed before the result is examined, so both outcomes release the text.
    free(heap);
    if (verified != 0) {
      e2e_set_status(peer, E2E_STATUS_IDENTITY_REJECTED);
      e2e_critical();
      return -1;
    }
  }
  E2eKeyRecord* pk = &chain->peer_key;
  // Nothing in the chain has been touched up to here, so a refused key leaves the current one
  // working.
  e2e_key_record_clear(pk);
  memcpy(pk->key, public_key->data, len);
  pk->key_len = uint16_t(len);
  pk->key_id = key_id;
  pk->created = engine_clock_us();
  pk->type = root ? E2E_KEY_ROOT_PEER : E2E_KEY_DH_PEER;
  chain->secret.type = root ? E2E_KEY_ROOT_SECRET : E2E_KEY_DH_SECRET;
  // The agreement itself is not done here. e2e_update_secret does it once the new peer key id no
  // longer matches the pair recorded in the secret.
  chain->secret.created = 0;
  // The new key has not been acknowledged yet, and 0 makes the next header do so.
  chain->acked_peer_key_id = 0;
  // Set explicitly because e2e_set_status leaves the flag alone when the status was already
  // active.
  peer->dirty = 1;
  e2e_set_status(peer, E2E_STATUS_ACTIVE);
  return 0;
}

// ---- Own keys --------------------------------------------------------------------

static int e2e_new_key(E2eContext* ctx, E2ePeerState* peer, bool root, E2eKeyRecord* public_out,
                       E2eKeyRecord* signature_out) {
  // Everything that can fail (generating, exporting, signing) comes before the first write to the
  // chain or the outputs, so a failure leaves the current keys in use.
  E2eKeyChain* chain = root ? &peer->root : &peer->dh;
  KeyGen* kg = ctx->agreement_key;
  EVP_PKEY* key = kg->generate();
  if (!key) return -1;
  uint8_t raw_public[E2E_KEY_MAX];
  int32_t public_len = kg->to_raw(1, key, raw_public, sizeof raw_public);
  uint8_t raw_private[E2E_KEY_MAX];
  int32_t private_len = kg->to_raw(0, key, raw_private, sizeof raw_private);
  if (public_len <= 0 || private_len <= 0) {
    EVP_PKEY_free(key);
    OPENSSL_cleanse(raw_private, sizeof raw_private);
    return -1;
  }
  uint8_t sig[E2E_KEY_MAX];
  int32_t sig_len = 0;
  if (root) {
    // The signer is the long-lived identity, not the new agreement key. A missing handle or a
    // failed join gives -1 and ends in the same error path.
    EVP_PKEY* signer = identity_handle(ctx);
    uint8_t stack[kSignedTextRoom];
    uint8_t* heap = nullptr;
    const uint8_t* text = nullptr;
    long text_length = signed_text(raw_public, size_t(public_len), ctx->own_address, peer->address, stack, &heap,
                                   &text);
    sig_len = (signer && text_length >= 0) ? ctx->signing_key->sign(signer, text, int32_t(text_length), sig, sizeof sig)
                                           : -1;
    free(heap);
    if (sig_len <= 0) {
      LOG_EF("e2e_new_key", "root key signing failed\n");
      EVP_PKEY_free(key);
      OPENSSL_cleanse(raw_private, sizeof raw_private);
      return -1;
    }
  }

  // The output is overwritten without being released, so the caller must pass a record that owns
  // nothing.
  memset(public_out, 0, sizeof *public_out);
  memcpy(public_out->key, raw_public, size_t(public_len));
  public_out->key_len = uint16_t(public_len);
  if (root && signature_out) {
    memset(signature_out, 0, sizeof *signature_out);
    memcpy(signature_out->key, sig, size_t(sig_len));
    signature_out->key_len = uint16_t(sig_len);
  }

  // The current pair becomes the previous one; the pair before that goes.
  e2e_key_record_clear(&chain->own_previous);
  // Kept so that a peer which has not yet seen the new key can still use the old one. The struct
  // copy also moves ownership of the handle, which is why own_key is zeroed next instead of
  // cleared: clearing would free the handle now held by own_previous.
  chain->own_previous = chain->own_key;
  chain->own_previous.type = root ? E2E_KEY_ROOT_PREVIOUS : E2E_KEY_DH_PREVIOUS;

  E2eKeyRecord* own = &chain->own_key;
  memset(own, 0, sizeof *own);  // handle and texts now belong to own_previous
  const E2eLimits* limits = root ? &ctx->root_limits : &ctx->dh_limits;
  own->handle = key;
  memcpy(own->key, raw_private, size_t(private_len));
  own->key_len = uint16_t(private_len);
  OPENSSL_cleanse(raw_private, sizeof raw_private);
  own->key_id = e2e_random_id();
  own->created = engine_clock_us();
  // Zero marks the key as unused, and e2e_rotation_due_at never rotates an unused key.
  own->last_used = 0;
  own->type = root ? E2E_KEY_ROOT_OWN : E2E_KEY_DH_OWN;
  // The limits are drawn anew for each key and then stay with it, so a later change of level
  // affects only later keys. At level 1 a DH key gets a limit from 10 to 15 uses.
  own->use_limit = limit_draw(limits->min_count, limits->max_count);
  // Widened to 64 bits before multiplying: 7200 s is 7,200,000,000 microseconds, which 32 bits
  // cannot hold.
  own->expiry = own->created + uint64_t(limit_draw(limits->min_seconds, limits->max_seconds)) * kMicros;
  own->use_count = 0;
  // A root key's use count is the number of DH keys made under it, so rotating the DH chain also
  // brings the root key nearer to its own limit.
  if (!root) peer->root.own_key.use_count++;
  public_out->key_id = own->key_id;
  peer->dirty = 1;
  return 0;
}

int e2e_new_root_key(E2eContext* ctx, E2ePeerState* peer, E2eKeyRecord* public_out, E2eKeyRecord* signature_out) {
  return e2e_new_key(ctx, peer, true, public_out, signature_out);
}

int e2e_new_dh_key(E2eContext* ctx, E2ePeerState* peer, E2eKeyRecord* public_out) {
  return e2e_new_key(ctx, peer, false, public_out, nullptr);
}

// ---- Agreement and rotation ------------------------------------------------------

int e2e_secret_current(const E2eKeyChain* chain, uint64_t own_key_id) {
  // The own id fills the high half and the peer's the low half: own 5 and peer 7 give 0x500000007.
  // A change of either key's id makes the stored secret stale without a separate flag.
  const uint64_t pair = (own_key_id << 32) | chain->peer_key.key_id;
  return pair == chain->secret.key_id && chain->secret.key_len ? 1 : 0;
}

int e2e_update_secret(E2eContext* ctx, E2ePeerState* peer, E2eKeyChain* chain, uint64_t own_key_id) {
  if (e2e_secret_current(chain, own_key_id)) return 0;
  const uint64_t pair = (own_key_id << 32) | chain->peer_key.key_id;
  E2eKeyRecord* own = nullptr;
  // An id of 0 is refused first, since an empty own_previous also has id 0 and would match. The
  // previous pair is accepted so that messages made just before a rotation can still be handled.
  if (own_key_id && chain->own_key.key_id == own_key_id) own = &chain->own_key;
  else if (own_key_id && chain->own_previous.key_id == own_key_id) own = &chain->own_previous;
  if (!own) {
    LOG_BUG("e2e_update_secret", "sender sent unknown kid: %u\n", unsigned(own_key_id));
    e2e_critical();
    return -1;
  }
  // After a load only the private bytes are there, so the handle is rebuilt on first use and then
  // kept in the record.
  if (!own->handle && own->key_len) own->handle = ctx->agreement_key->from_raw(0, own->key, own->key_len);
  if (!own->handle) {
    LOG_BUG("e2e_update_secret", "dh key null: %u\n", unsigned(own_key_id));
    e2e_critical();
    return -1;
  }
  // This is what makes the key eligible for rotation. It is reached only when the secret is
  // recomputed, not when the cached one is returned above.
  own->last_used = engine_clock_us();
  int32_t n = 0;
  // Without a peer key n stays 0 and the call takes the failure path below.
  if (chain->peer_key.key_len)
    n = ctx->agreement_key->derive_raw(own->handle, chain->peer_key.key, chain->peer_key.key_len, chain->secret.key,
                                       E2E_KEY_MAX);
  if (n <= 0) {
    LOG_BUG("e2e_update_secret", "dh key agreement failed: ks %p key %p %p klen %u plen %u id %u\n",
            static_cast<void*>(chain), static_cast<void*>(own->handle), static_cast<void*>(chain->own_key.handle),
            unsigned(own->key_len), unsigned(chain->peer_key.key_len), unsigned(chain->peer_key.key_id));
    e2e_critical();
    return -1;
  }
  chain->secret.key_len = uint16_t(n);
  chain->secret.created = engine_clock_us();
  // Recorded only after a successful agreement. After a failure the pair still differs, so the
  // next call tries again.
  chain->secret.key_id = pair;
  if (!chain->secret.type) chain->secret.type = chain == &peer->root ? E2E_KEY_ROOT_SECRET : E2E_KEY_DH_SECRET;
  peer->dirty = 1;
  return 0;
}

int e2e_rotation_due(const E2eKeyRecord* own, const E2eKeyRecord* peer_key) {
  return e2e_rotation_due_at(own, peer_key, engine_clock_us());
}

int e2e_rotation_due_at(const E2eKeyRecord* own, const E2eKeyRecord* peer_key, uint64_t now) {
  // A key that has never taken part in an agreement is not replaced, however old it is.
  if (!own->last_used) return 0;
  // The limit itself is still allowed: with a limit of 10, the key is due at a count of 11. A
  // limit of 0 leaves time as the sole reason.
  const bool expired = now > own->expiry || (own->use_limit && own->use_count > own->use_limit);
  if (!expired) return 0;
  // With such small limits, both sides would otherwise keep replacing keys before the other had
  // answered. With limit 2 and count 3 the key stays while the peer's key is older than it, and
  // becomes due once a newer peer key arrives. The wait applies to a passed expiry too.
  if (own->use_limit >= 1 && own->use_limit <= 3 && peer_key && peer_key->created < own->created) return 0;
  return 1;
}

// ---- Message keys ------------------------------------------------------------------

namespace {

// A message key's digest input as its pieces, in order, and their length.
struct KeyInput {
  // The id and salt bytes live in the struct itself and pieces points at them, so a KeyInput must
  // be used where it was filled and not copied.
  uint8_t id_le[4];
  uint8_t salt_le[4];
  Piece pieces[9];
  int n;
  size_t total;
};

// The one place that fixes the order of the input, shared by deriving, exporting and comparing so
// that they cannot drift apart. It points at the secrets without copying them, so ctx and peer
// must not change while k is in use.
void key_input_of(KeyInput* k, E2eContext* ctx, E2ePeerState* peer, const E2eKeyRecord* sender_identity,
                  const char* sender_address, const E2eKeyRecord* receiver_identity, const char* receiver_address,
                  uint64_t message_id, uint32_t salt) {
  // Only the low 32 bits of the message id enter the input.
  uint32_t id = uint32_t(message_id);
  // The square wraps at 32 bits: salt 65537 gives 131073. The other side reaches the same value
  // from the salt alone.
  if (message_id == 0) id = salt * salt;
  put_le32(k->id_le, id);
  put_le32(k->salt_le, salt);
  const Blob* password = e2e_password_for(ctx, peer);
  // A password blob of any length other than 32 is left out as if none were set.
  const bool with_password = password && password->len == 32;
  const bool with_identities = peer->version > 1;
  Piece* pieces = k->pieces;
  // The largest case fills all nine entries of pieces: five up to the password, two identities and
  // two addresses. Another piece needs a larger array.
  int n = 0;
  pieces[n++] = {k->id_le, 4};
  pieces[n++] = {peer->root.secret.key, peer->root.secret.key_len};
  pieces[n++] = {peer->dh.secret.key, peer->dh.secret.key_len};
  pieces[n++] = {k->salt_le, 4};
  if (with_password) pieces[n++] = {password->data, 32};
  if (with_identities) {
    // Sender comes before receiver on both sides, so a caller has to swap own and peer identity
    // between sending and receiving. An unknown identity adds no bytes.
    pieces[n++] = {sender_identity ? sender_identity->key : nullptr, sender_identity ? sender_identity->key_len : 0u};
    pieces[n++] = {receiver_identity ? receiver_identity->key : nullptr,
                   receiver_identity ? receiver_identity->key_len : 0u};
  }
  pieces[n++] = {sender_address, text_len(sender_address)};
  pieces[n++] = {receiver_address, text_len(receiver_address)};
  k->n = n;
  k->total = 0;
  for (int i = 0; i < n; i++) k->total += pieces[i].len;
}

}  // namespace

int e2e_derive_keys(E2eContext* ctx, E2ePeerState* peer, const E2eKeyRecord* sender_identity,
                    const char* sender_address, const E2eKeyRecord* receiver_identity, const char* receiver_address,
                    uint64_t message_id, uint32_t salt, int hmac, MessageCipherParams* params) {
  // Counted before the derivation, so a failed attempt also brings the key nearer to its rotation
  // limit.
  peer->dh.own_key.use_count++;
  KeyInput k;
  key_input_of(&k, ctx, peer, sender_identity, sender_address, receiver_identity, receiver_address, message_id, salt);
  uint8_t stack[kKeyInputRoom];
  uint8_t* heap = nullptr;
  const uint8_t* input = nullptr;
  long len = join_pieces(k.pieces, k.n, stack, sizeof stack, &heap, &input);
  int result = -1;
  if (len > 0 && e2e_keys_from_input(input, uint32_t(len), params) == 0) result = 0;
  // The joined input holds both shared secrets, so it is wiped wherever it lies, on the stack or
  // in the heap, before that block is freed.
  if (len > 0) OPENSSL_cleanse(const_cast<uint8_t*>(input), size_t(len));
  free(heap);
  // An empty HMAC key is left when none was asked for or the derivation failed, so no earlier
  // value remains in params.
  params->hmac_key[0] = 0;
  if (result == 0 && hmac) {
    const Piece mac_pieces[] = {{k.id_le, 4}, {sender_address, text_len(sender_address)}};
    uint8_t mac_stack[kKeyInputRoom];
    uint8_t* mac_heap = nullptr;
    const uint8_t* mac_input = nullptr;
    long mac_len = join_pieces(mac_pieces, 2, mac_stack, sizeof mac_stack, &mac_heap, &mac_input);
    uint8_t digest[16];
    // The 16 digest bytes become 32 hex characters. A failure here turns the whole result into -1
    // even though key and IV have already been written.
    if (mac_len > 0 && digest_md5(mac_input, size_t(mac_len), digest, sizeof digest) == 16)
      hex_encode(digest, sizeof digest, params->hmac_key, 1);
    else result = -1;
    free(mac_heap);
  }
  return result;
}

int e2e_keys_from_input(const uint8_t* input, uint32_t len, MessageCipherParams* params) {
  // The IV is hashed from the second byte on, so at least two bytes are needed to leave it
  // something.
  if (!input || len < 2) return -1;
  if (digest_sha256(input, len, params->key, sizeof params->key) != 32 ||
      digest_md5(input + 1, len - 1, params->iv, sizeof params->iv) != 16)
    return -1;
  return 0;
}

int e2e_key_input_is(E2eContext* ctx, E2ePeerState* peer, const E2eKeyRecord* sender_identity,
                     const char* sender_address, const E2eKeyRecord* receiver_identity, const char* receiver_address,
                     uint64_t message_id, uint32_t salt, const uint8_t* input, uint32_t len) {
  KeyInput k;
  key_input_of(&k, ctx, peer, sender_identity, sender_address, receiver_identity, receiver_address, message_id, salt);
  // A different length answers at once; the constant time holds for the contents of inputs of
  // equal length.
  if (k.total != len) return 0;
  // Piece by piece, without joining them anywhere (the secrets stay put),
  // and in the same time whatever differs.
  int differ = 0;
  size_t pos = 0;
  for (int i = 0; i < k.n; i++) {
    // The results are ORed together and the loop never stops early, so the time does not show
    // which piece differs. Empty pieces are skipped because their pointer may be null.
    if (k.pieces[i].len) differ |= CRYPTO_memcmp(input + pos, k.pieces[i].data, k.pieces[i].len);
    pos += k.pieces[i].len;
  }
  return differ == 0 ? 1 : 0;
}

int e2e_key_input(E2eContext* ctx, E2ePeerState* peer, const E2eKeyRecord* sender_identity, const char* sender_address,
                  const E2eKeyRecord* receiver_identity, const char* receiver_address, uint64_t message_id,
                  uint32_t salt, uint8_t* out, uint32_t room) {
  KeyInput k;
  key_input_of(&k, ctx, peer, sender_identity, sender_address, receiver_identity, receiver_address, message_id, salt);
  // The lower bound matches e2e_keys_from_input, so an input returned here is always long enough
  // for it.
  if (k.total > room || k.total < 2) return -1;
  uint8_t* heap = nullptr;  // none: the pieces fit out
  const uint8_t* joined = nullptr;
  // The room was checked above, so the join cannot fall back to the heap and its result needs no
  // check. out then holds both shared secrets, and wiping it is up to the caller.
  join_pieces(k.pieces, k.n, out, room, &heap, &joined);
  return int(k.total);
}
