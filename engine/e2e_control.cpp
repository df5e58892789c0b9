// End-to-end headers, key requests and control messages.
#include "engine/e2e_control.h"

#include <atomic>
#include <cstring>

#include "engine/capi.h"
#include "engine/dispatch.h"
#include "engine/e2e_protect.h"
#include "engine/e2e_store.h"
#include "engine/peer_tables.h"
#include "engine/peers.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/random.h"
#include "runtime/thread.h"
#include "runtime/tlv.h"

namespace {

// Builds and reads the TLV headers with which two peers exchange keys, acks, cipher choices and
// re-send requests, and decides what a received header may change. On the way out,
// e2e_request_keys and e2e_recv_control fill an E2eHeaderFields, e2e_build_header adds any new
// keys, and e2e_write_header encodes the result into a buffer of the context. On the way in,
// e2e_parse_header updates the peer and fills an E2eHeaderInfo, from which e2e_recv_control sets
// status and protection and chooses an answer. The peer state ties both directions together
// through request_id, last_request, request_count and pending_resend_id. The answer is copied out
// under the end-to-end lock, sent under the queue lock, and the listener is called after both are
// released.
constexpr uint64_t kMicros = 1000000;
constexpr uint32_t kTagLengthMax = 16;

// Integer item of width bytes, trimmed. Room for every header is checked by
// the buffer's size: a full header with the longest keys stays below it.
void put_uint(TlvCursor* c, uint32_t type, uint64_t v, uint32_t width) { tlv_add(c, type, width, &v, 1); }

// An empty record still gives an item, of length 0. The width passed as 0 sets key bytes apart
// from the integers of put_uint.
void put_key(TlvCursor* c, uint32_t type, const E2eKeyRecord* rec) {
  tlv_add(c, type, rec->key_len, rec->key_len ? rec->key : nullptr, 0);
}

// A value of at most width bytes, little-endian; 0 when longer.
uint64_t get_uint(const uint8_t* v, uint32_t len, uint32_t width) {
  // A value that is too long reads as 0 instead of being cut, so a malformed item can't pass for a
  // different valid number.
  if (len > width || !v) return 0;
  uint64_t x = 0;
  // Example: the bytes 2C 01 give 0x2C | 0x01 << 8 = 300. A shorter value needs no padding,
  // because the missing high bytes count as 0.
  for (uint32_t i = 0; i < len; i++) x |= uint64_t(v[i]) << (8 * i);
  return x;
}

// The blob borrows the cursor's buffer and owns nothing: it holds until the next header is written
// to the same buffer. With nothing written, data is null and the length 0, which callers take as
// "no header".
int finish(TlvCursor* c, Blob* out) {
  out->type = 0;
  out->len = uint32_t(c->pos);
  out->data = c->pos ? c->data : nullptr;
  return c->pos;
}

void clear_blob(Blob* b) {
  b->type = 0;
  b->len = 0;
  b->data = nullptr;
}

// The weakest tag an option can give: 0 (automatic) may give 4 bytes.
uint32_t tag_strength(uint32_t option) { return option ? option : 4; }

void put_root_key(TlvCursor* c, const E2eHeaderFields* f) {
  put_key(c, E2E_ITEM_ROOT_KEY, f->root_public);
  put_key(c, E2E_ITEM_ROOT_SIGNATURE, f->root_signature);
  if (f->root_public->key_id) put_uint(c, E2E_ITEM_ROOT_KEY_ID, f->root_public->key_id, 8);
}

// Copies a received key id of at most 4 bytes.
uint64_t key_id_of(const uint8_t* v, uint32_t len) { return get_uint(v, len, 4); }

}  // namespace

// ---- Protection -------------------------------------------------------------------

int e2e_protection_active(const E2ePeerState* peer) {
  // The flag alone isn't enough: identity, root key and DH key must all be there. A flagged peer
  // whose DH key is missing counts as inactive, and then the parser applies weaker settings from
  // it without proof.
  return peer && (peer->flags & E2E_PEER_PROTECTED) && peer->identity.key_len && peer->root.peer_key.key_len &&
                 peer->dh.peer_key.key_len
             ? 1
             : 0;
}

// Marks the state dirty just when the flag really changes, so repeated calls with the same value
// cost nothing.
void e2e_set_protected(E2ePeerState* peer, int on) {
  const uint32_t flags = on ? (peer->flags | E2E_PEER_PROTECTED) : (peer->flags & ~uint32_t(E2E_PEER_PROTECTED));
  if (flags == peer->flags) return;
  peer->flags = flags;
  peer->dirty = 1;
}

// Applies the cipher set and tag length that e2e_parse_header held back because they would weaken
// active protection. Call it once the sender is proven. Each seen mark is cleared after use, so a
// second call changes nothing.
void e2e_apply_held_items(E2ePeerState* peer, E2eHeaderInfo* info) {
  if (info->held_ciphers_seen) {
    peer->peer_ciphers = info->held_ciphers;
    peer->dirty = 1;
    info->held_ciphers_seen = 0;
  }
  if (info->held_tag_seen) {
    peer->tag_length = info->held_tag_length;
    peer->dirty = 1;
    info->held_tag_seen = 0;
  }
}

// ---- Writing headers ----------------------------------------------------------

int e2e_write_header(E2eContext* ctx, E2ePeerState* peer, E2eHeaderFields* f, Blob* out) {
  // The order of the items is part of the protocol, because the reader acts on each item as it
  // comes. Flags go before the request id, which is judged by them; the request id goes before
  // identity and keys, so that a stale or crossed header is dropped before its keys are installed;
  // each key goes before its key id, which triggers the installation.
  TlvCursor c;
  tlv_init(&c, ctx->header_buffer, sizeof ctx->header_buffer);
  // True when the header carries an identity or root key. Such a header also states version, ids,
  // ciphers and tag length, so the receiver can start from it alone.
  const bool sending = f->identity || f->root_public;
  if (sending || ctx->level == 0) {
    put_uint(&c, E2E_ITEM_VERSION, E2E_PROTOCOL_VERSION, 4);
    if (ctx->identity_id) put_uint(&c, E2E_ITEM_IDENTITY_ID, ctx->identity_id, 4);
    if (ctx->session_id) put_uint(&c, E2E_ITEM_SESSION_ID, ctx->session_id, 4);
  }
  if (f->resend_id) put_uint(&c, E2E_ITEM_RESEND_ID, f->resend_id, 8);
  // With the own level at 0 the header says "off" and ends here: no ciphers, DH key, acks or
  // request id follow, and no request is counted.
  if (ctx->level == 0) {
    put_uint(&c, E2E_ITEM_FLAGS, f->flags | E2E_FLAG_OFF, 4);
    // A root key signed with the identity lets a peer with active
    // protection believe the "off".
    if (f->root_public && f->root_signature) put_root_key(&c, f);
    return finish(&c, out);
  }
  // announced_ciphers remembers the set last recorded for this peer. A changed local set therefore
  // goes out with the next header of whatever kind, and after that again just with keys.
  if (sending || peer->announced_ciphers != ctx->enabled_ciphers) {
    if (ctx->enabled_ciphers) put_uint(&c, E2E_ITEM_CIPHERS, ctx->enabled_ciphers, 4);
    if (peer->announced_ciphers != ctx->enabled_ciphers) {
      peer->announced_ciphers = ctx->enabled_ciphers;
      peer->dirty = 1;
    }
  }
  if (sending || f->cipher) put_uint(&c, E2E_ITEM_TAG_LENGTH, ctx->tag_length, 1);
  uint32_t flags = f->flags;
  if (e2e_password_for(ctx, peer)) flags |= E2E_FLAG_PASSWORD;
  if (flags) put_uint(&c, E2E_ITEM_FLAGS, flags, 4);
  if (flags & E2E_FLAG_REQUEST) {
    // The new id replaces that of an earlier request, so a late reply to the earlier one is
    // recognized as stale. It is also handed back to the caller in f.
    peer->request_id = e2e_random_id();
    f->request_id = peer->request_id;
    // Stops at 255 instead of wrapping to 0, which would open the request budget again.
    if (peer->request_count < UINT8_MAX) peer->request_count++;
    e2e_reset_acks(peer);
  }
  if ((flags & (E2E_FLAG_REPLY | E2E_FLAG_REQUEST)) && f->request_id)
    put_uint(&c, E2E_ITEM_REQUEST_ID, f->request_id, 4);
  if (f->identity) {
    put_key(&c, E2E_ITEM_IDENTITY, f->identity);
    e2e_reset_acks(peer);
  }
  if (f->root_public && f->root_signature) put_root_key(&c, f);
  if (f->dh_public) {
    put_key(&c, E2E_ITEM_DH_KEY, f->dh_public);
    if (f->dh_public->key_id) put_uint(&c, E2E_ITEM_DH_KEY_ID, f->dh_public->key_id, 8);
  }
  if (f->salt) put_uint(&c, E2E_ITEM_SALT, f->salt, 4);
  if (f->dh_ack) put_uint(&c, E2E_ITEM_DH_ACK, f->dh_ack, 4);
  if (f->root_ack) put_uint(&c, E2E_ITEM_ROOT_ACK, f->root_ack, 4);
  if (f->cipher) put_uint(&c, E2E_ITEM_CIPHER, f->cipher, 2);
  return finish(&c, out);
}

// The small header holds salt, acks and cipher, with no version or flags, so e2e_recv_control
// stops early on it. It has its own buffer and leaves a full header still waiting in header_buffer
// intact.
int e2e_write_short_header(E2eContext* ctx, E2ePeerState*, const E2eHeaderFields* f, Blob* out) {
  TlvCursor c;
  tlv_init(&c, ctx->short_header_buffer, sizeof ctx->short_header_buffer);
  if (f->salt) put_uint(&c, E2E_ITEM_SALT, f->salt, 4);
  if (f->dh_ack) put_uint(&c, E2E_ITEM_DH_ACK, f->dh_ack, 4);
  if (f->root_ack) put_uint(&c, E2E_ITEM_ROOT_ACK, f->root_ack, 4);
  if (f->cipher) put_uint(&c, E2E_ITEM_CIPHER, f->cipher, 2);
  return finish(&c, out);
}

// Gives a header once per peer. The mark is set when the header is written, not when it is sent,
// so a later call returns 0 and an empty blob.
int e2e_write_announcement(E2eContext* ctx, E2ePeerState* peer, Blob* out) {
  clear_blob(out);
  if (peer->flags & E2E_PEER_ANNOUNCED) return 0;
  peer->flags |= E2E_PEER_ANNOUNCED;
  peer->dirty = 1;
  TlvCursor c;
  tlv_init(&c, ctx->header_buffer, sizeof ctx->header_buffer);
  put_uint(&c, E2E_ITEM_VERSION, E2E_PROTOCOL_VERSION, 4);
  if (ctx->identity_id) put_uint(&c, E2E_ITEM_IDENTITY_ID, ctx->identity_id, 4);
  if (ctx->session_id) put_uint(&c, E2E_ITEM_SESSION_ID, ctx->session_id, 4);
  put_uint(&c, E2E_ITEM_FLAGS, E2E_FLAG_ANNOUNCE, 4);
  put_uint(&c, E2E_ITEM_TAG_LENGTH, ctx->tag_length, 1);
  if (ctx->enabled_ciphers) put_uint(&c, E2E_ITEM_CIPHERS, ctx->enabled_ciphers, 4);
  return finish(&c, out);
}

// Names a message to send again without asking for keys: no request flag is set, so neither
// request_id nor request_count changes.
int e2e_write_notice_header(E2eContext* ctx, E2ePeerState* peer, uint64_t message_id, Blob* out) {
  E2eHeaderFields f;
  memset(&f, 0, sizeof f);
  f.resend_id = message_id;
  return e2e_write_header(ctx, peer, &f, out);
}

// Names the remembered failed message again. pending_resend_id stays set here; it is cleared when
// a reply to a key request arrives.
int e2e_write_resend_header(E2eContext* ctx, E2ePeerState* peer, Blob* out) {
  clear_blob(out);
  if (!peer->pending_resend_id) return 0;
  TlvCursor c;
  tlv_init(&c, ctx->header_buffer, sizeof ctx->header_buffer);
  put_uint(&c, E2E_ITEM_VERSION, E2E_PROTOCOL_VERSION, 4);
  put_uint(&c, E2E_ITEM_RESEND_ID, peer->pending_resend_id, 8);
  return finish(&c, out);
}

// The arguments are a minimum: the checks below can add an identity, new keys or a request on
// their own. f may come with salt, acks or ids already filled in, and the flags are added to those
// it has.
int e2e_build_header(E2eContext* ctx, E2ePeerState* peer, E2eHeaderFields* f, int send_identity, int new_root,
                     int new_dh, uint32_t flags, Blob* out) {
  // A new identity is announced with a root key signed by it.
  if (ctx->identity.created > peer->root.own_key.created) send_identity = 1;
  // A due DH key is replaced only once the peer has used the current one:
  // until then its messages may still be made with the key before, which a
  // second new key would push out of the previous slot.
  const uint64_t now = engine_clock_us();
  // DH acks travel as 4 bytes, so the comparison takes the low 32 bits of the own key id.
  if (e2e_rotation_due_at(&peer->dh.own_key, &peer->dh.peer_key, now) &&
      peer->dh.peer_acked_key_id == uint32_t(peer->dh.own_key.key_id))
    new_dh = 1;
  if (e2e_rotation_due_at(&peer->root.own_key, &peer->root.peer_key, now)) new_root = 1;
  // A certificate identity loaded since the peer's root key: its keys must
  // be signed by that identity, so ask again.
  if (peer->identity.type == E2E_KEY_IDENTITY_CERT && peer->identity.created > peer->root.peer_key.created) {
    flags |= E2E_FLAG_REQUEST;
    new_root = 1;
    send_identity = 1;
  }
  // The new keys' records are cleared only when made: most headers (each
  // received message builds one) carry none.
  E2eKeyRecord root_public, root_signature, dh_public;
  if (send_identity) f->identity = &ctx->identity_public;
  // An identity never goes without an attempt at a new root key, since the signature on that key
  // is what ties the two together. If making the key fails, the header is still written, without
  // it.
  if (new_root || send_identity) {
    memset(&root_public, 0, sizeof root_public);
    memset(&root_signature, 0, sizeof root_signature);
    if (e2e_new_root_key(ctx, peer, &root_public, &root_signature) == 0) {
      f->root_public = &root_public;
      f->root_signature = &root_signature;
    }
  }
  if (new_dh) {
    memset(&dh_public, 0, sizeof dh_public);
    if (e2e_new_dh_key(ctx, peer, &dh_public) == 0) f->dh_public = &dh_public;
  }
  f->flags |= flags;
  e2e_write_header(ctx, peer, f, out);
  // The records were this function's own.
  f->root_public = nullptr;
  // f outlives this call, so pointers to the records on this stack frame must not stay in it.
  // f->identity may stay, as it points into the context.
  f->root_signature = nullptr;
  f->dh_public = nullptr;
  return 0;
}

// ---- Reading headers ----------------------------------------------------------

uint32_t e2e_header_salt(const uint8_t* data, uint32_t len) {
  // Reads just the salt and touches no peer state, so it can run before the header is parsed.
  // Gives 0 when there is no salt, and the last one when there are several.
  uint32_t salt = 0;
  if (!data || !len) return 0;
  TlvCursor c;
  tlv_init(&c, const_cast<uint8_t*>(data), len);
  for (;;) {
    uint16_t type = 0;
    uint32_t l = 0;
    const uint8_t* v = nullptr;
    if (tlv_get(&c, &type, &l, &v) != 0 || type == 0) break;
    if (type == E2E_ITEM_SALT) salt = uint32_t(get_uint(v, l, 4));
  }
  return salt;
}

// Goes through the items once and applies most of them to the peer directly. The loop ends at the
// first error, but items read before it stay applied; only what follows is skipped. Returns -1
// when h->error is set, and 0 for an empty header.
int e2e_parse_header(E2eContext* ctx, E2ePeerState* peer, E2eHeaderInfo* h, const uint8_t* data, uint32_t len) {
  memset(h, 0, sizeof *h);
  // Taken before any item is applied, because keys in this very header could change the answer.
  // The checks on weaker settings and on "off" need the state from before it.
  h->was_active = uint8_t(e2e_protection_active(peer));
  if (!data || !len) return 0;
  TlvCursor c;
  tlv_init(&c, const_cast<uint8_t*>(data), len);
  // At level 0 identities and keys are passed over, while version, ciphers, tag length and acks
  // are still recorded.
  const bool keys = ctx->level != 0;
  // Each key id takes only the key bytes of its own item, once: an id
  // without its key is refused, and never installs another item's bytes.
  Blob root_key = {0, 0, nullptr};
  Blob dh_key = {0, 0, nullptr};
  Blob signature = {0, 0, nullptr};
  while (!h->error) {
    uint16_t type = 0;
    uint32_t l = 0;
    const uint8_t* v = nullptr;
    if (tlv_get(&c, &type, &l, &v) != 0 || type == 0) break;
    switch (type) {
      case E2E_ITEM_VERSION: {
        const uint16_t version = uint16_t(get_uint(v, l, 2));
        if (peer->version != version) {
          peer->version = version;
          peer->dirty = 1;
        }
        break;
      }
      case E2E_ITEM_RESEND_ID: h->resend_id = get_uint(v, l, 8); break;
      case E2E_ITEM_FLAGS:
        h->flags = uint32_t(get_uint(v, l, 4));
        h->flags_seen = 1;
        break;
      case E2E_ITEM_SALT: h->salt = uint32_t(get_uint(v, l, 4)); break;
      case E2E_ITEM_IDENTITY_ID:
        h->identity_id = uint32_t(get_uint(v, l, 4));
        peer->dirty = 1;
        break;
      case E2E_ITEM_SESSION_ID: h->session_id = uint32_t(get_uint(v, l, 4)); break;
      case E2E_ITEM_DH_ACK:
        h->dh_ack = uint32_t(get_uint(v, l, 4));
        peer->dh.peer_acked_key_id = h->dh_ack;
        peer->dirty = 1;
        break;
      case E2E_ITEM_ROOT_ACK:
        peer->root.peer_acked_key_id = get_uint(v, l, 8);
        peer->dirty = 1;
        break;
      case E2E_ITEM_CIPHER: {
        const uint32_t mask = uint32_t(get_uint(v, l, 4));
        if (mask != peer->peer_cipher) {
          peer->peer_cipher = mask;
          // The cipher in use is added to the known set, so that set stays usable even if the peer
          // never sent a full list.
          peer->peer_ciphers |= mask;
          peer->dirty = 1;
        }
        break;
      }
      case E2E_ITEM_CIPHERS: {
        const uint32_t set = uint32_t(get_uint(v, l, 4));
        // Example: the peer's new set shares no cipher with ours. While protection is active it is
        // only held, and e2e_recv_control applies it if the header proves its sender.
        if (h->was_active && !e2e_cipher_common(ctx, set)) {
          // Would leave nothing to encrypt with: needs proof.
          h->held_ciphers = set;
          h->held_ciphers_seen = 1;
        } else if (peer->peer_ciphers != set) {
          peer->peer_ciphers = set;
          peer->dirty = 1;
        }
        break;
      }
      case E2E_ITEM_TAG_LENGTH: {
        const uint32_t option = uint32_t(get_uint(v, l, 1));
        if (option > kTagLengthMax) {
          LOG_EF("e2e_parse_header", "tag length %u of %s ignored\n", unsigned(option),
                 peer->address ? peer->address : "");
        } else if (h->was_active && tag_strength(option) < tag_strength(peer->tag_length)) {
          h->held_tag_length = uint8_t(option);
          h->held_tag_seen = 1;
        } else if (peer->tag_length != option) {
          peer->tag_length = uint8_t(option);
          peer->dirty = 1;
        }
        break;
      }
      case E2E_ITEM_IDENTITY:
        if (keys) {
          // Both tests must run before e2e_set_peer_identity, which may overwrite the stored
          // identity they compare with.
          const bool had = peer->identity.key_len != 0;
          const bool same = had && e2e_key_equal(&peer->identity, v, l);
          if (e2e_set_peer_identity(ctx, peer, v, l) != 0) {
            h->error = E2E_HEADER_BAD_IDENTITY;
            break;
          }
          // A certificate identity stays, the peer blocked: nothing replaced.
          if (had && !same && e2e_key_equal(&peer->identity, v, l)) h->identity_replaced = 1;
          h->identity_seen = 1;
          if (peer->status == E2E_STATUS_IDENTITY_CHANGED) h->identity_changed = 1;
        }
        break;
      case E2E_ITEM_ROOT_KEY:
        root_key.len = l;
        root_key.data = const_cast<uint8_t*>(v);
        break;
      case E2E_ITEM_DH_KEY:
        dh_key.len = l;
        dh_key.data = const_cast<uint8_t*>(v);
        break;
      case E2E_ITEM_ROOT_SIGNATURE:
        signature.len = l;
        signature.data = const_cast<uint8_t*>(v);
        break;
      case E2E_ITEM_ROOT_KEY_ID:
        if (keys) {
          h->root_seen = 1;
          // Key and signature must have been read before this item. They point into the received
          // data and are dropped right after, so a second id finds no key and is an error.
          if (!root_key.data || !root_key.len ||
              e2e_set_peer_key(ctx, peer, &peer->root, key_id_of(v, l), &root_key, &signature) != 0)
            h->error = E2E_HEADER_BAD_ROOT_KEY;
          else h->root_verified = 1;
        }
        root_key = Blob{0, 0, nullptr};
        signature = Blob{0, 0, nullptr};
        break;
      case E2E_ITEM_DH_KEY_ID:
        if (keys) {
          // Tells that the item came, not that the key was taken: a refused DH key doesn't end the
          // parse as a bad root key does.
          h->dh_seen = 1;
          if (dh_key.data && dh_key.len) e2e_set_peer_key(ctx, peer, &peer->dh, key_id_of(v, l), &dh_key, nullptr);
        }
        dh_key = Blob{0, 0, nullptr};
        break;
      case E2E_ITEM_REQUEST_ID: {
        h->request_id = uint32_t(get_uint(v, l, 4));
        // Both sides asked at once, and the higher id wins. Example: ours is 900 and theirs 500,
        // so here 500 < 900 gives CROSSED. The other side sees 900 against its own 500, finds no
        // conflict and answers with its keys.
        if ((h->flags & E2E_FLAG_REQUEST) && peer->request_id && h->request_id < peer->request_id)
          h->error = E2E_HEADER_CROSSED;
        if (!h->error && (h->flags & E2E_FLAG_REPLY)) {
          // Example: request 700 is open and a reply names 650. It answers an earlier request, so
          // the keys behind it in the header are not read. A matching reply closes the request by
          // setting request_id to 0.
          if (peer->request_id && h->request_id != peer->request_id) {
            h->error = E2E_HEADER_STALE_REPLY;
          } else if (peer->request_id) {
            peer->request_id = 0;
            peer->dirty = 1;
          }
        }
        break;
      }
      default: break;
    }
  }
  return h->error ? -1 : 0;
}

// Parses the header in m and leaves an answer, if one is due, in the same field. The return value
// doesn't tell failure from success: -1 comes for a bad identity or root key, but also after a key
// request or an answer with keys was written.
int e2e_recv_control(E2eContext* ctx, E2ePeerState* peer, E2eMessageInfo* m, E2eHeaderInfo* h) {
  const uint8_t* data = m->header.data;
  const uint32_t len = m->header.len;
  e2e_parse_header(ctx, peer, h, data, len);
  // The received bytes are used up. From here on the field means the answer, and an empty one
  // means that nothing is to be sent.
  clear_blob(&m->header);

  switch (h->error) {
    case E2E_HEADER_STALE_REPLY: return 0;
    case E2E_HEADER_CROSSED: {
      // Our request has the higher id and stands: answer theirs without keys.
      E2eHeaderFields f;
      memset(&f, 0, sizeof f);
      f.request_id = h->request_id;
      e2e_build_header(ctx, peer, &f, 0, 0, 0, E2E_FLAG_REPLY, &m->header);
      return 0;
    }
    case E2E_HEADER_BAD_IDENTITY:
    case E2E_HEADER_BAD_ROOT_KEY: e2e_set_status(peer, E2E_STATUS_FAILED); return -1;
    default: break;
  }

  // A root key signed with the identity known before this header proves the
  // header's sender.
  const bool proof = h->root_verified && !h->identity_replaced;
  if (proof) e2e_apply_held_items(peer, h);
  // Runs after the whole parse, so a first header bringing identity, root key and DH key together
  // turns protection on at once. A replaced identity does not prevent this; it only rules out the
  // proof used above and below.
  if (h->root_verified && peer->identity.key_len && peer->root.peer_key.key_len && peer->dh.peer_key.key_len)
    e2e_set_protected(peer, 1);

  m->resend_id = h->resend_id;
  if (h->resend_id) e2e_reset_acks(peer);
  // The writer leaves out zero flags, so ordinary headers with acks, salt or cipher end here.
  if (!h->flags_seen) return 0;
  if (peer->status == E2E_STATUS_OFF && m->encrypted)
    LOG_BUG("e2e_recv_control", "disabled peer sent encrypted e2e packet\n");
  // While protection is active and the own level isn't 0, "off" is believed only with proof.
  // Otherwise anybody able to send a plain header could turn encryption off.
  if (h->flags & E2E_FLAG_OFF) {
    if (!h->was_active) {
      e2e_set_status(peer, E2E_STATUS_OFF);
    } else if (ctx->level == 0) {
      // Nothing is encrypted while the own level is 0: the status tells, and
      // protection resumes with the level.
      e2e_set_status(peer, E2E_STATUS_OFF);
    } else if (proof) {
      e2e_set_status(peer, E2E_STATUS_OFF);
      e2e_set_protected(peer, 0);
    } else {
      LOG_EF("e2e_recv_control", "unauthenticated end-to-end off from %s ignored\n",
             peer->address ? peer->address : "");
      m->resend_id = 0;  // its re-send would only come back encrypted
    }
  }
  if (ctx->level == 0) return 0;

  if (h->flags & E2E_FLAG_ANNOUNCE) {
    const uint64_t now = engine_clock_us();
    const uint64_t age = uint64_t(m->age) * kMicros;
    // Estimates when the announcement was sent, with 0 if the age exceeds the clock. Example: our
    // request went out at second 1000 and the announcement arrives at 1020 with an age of 50. It
    // was sent at 970, before our request, and is ignored.
    const uint64_t sent = now > age ? now - age : 0;
    if (sent < peer->last_request + E2E_ANNOUNCE_QUIET_S * kMicros) return 0;  // our request is on its way
    if (peer->identity_id != h->identity_id || peer->session_id != h->session_id ||
        peer->root.peer_key.created > peer->last_request) {
      // A new identity or session, or a root key received since the last request, counts as a
      // fresh start. With last_request at 0, e2e_request_keys can reset the request count if no
      // request is open.
      peer->last_request = 0;
      peer->identity_id = h->identity_id;
      peer->dirty = 1;
    }
    peer->session_id = h->session_id;
    e2e_reset_acks(peer);
    // Forced, since the quiet time checked above already limits how often announcements lead to
    // requests.
    e2e_request_keys(ctx, peer, 0, 1, &m->header);
    return -1;
  }
  if (h->flags & E2E_FLAG_REPLY) {
    if (peer->pending_resend_id) {
      peer->pending_resend_id = 0;
      peer->dirty = 1;
    }
    return 0;
  }
  // A request is answered only if it brought a root key. The answer carries the identity and new
  // root and DH keys under the peer's request id. The own open request is dropped first, as this
  // exchange takes its place.
  if ((h->flags & E2E_FLAG_REQUEST) && h->root_seen) {
    e2e_reset_acks(peer);
    peer->request_id = 0;
    E2eHeaderFields f;
    memset(&f, 0, sizeof f);
    f.request_id = h->request_id;
    e2e_build_header(ctx, peer, &f, 1, 1, 1, E2E_FLAG_REPLY, &m->header);
    return -1;
  }
  return 0;
}

// ---- Key requests ---------------------------------------------------------------

int e2e_request_throttled(const E2ePeerState* peer) {
  // No request so far means no wait. Otherwise the wait is 15 s within the budget with no request
  // open, and 60 s with one open, or 30 s plus a small random part if the peer's root key came
  // after the last request. Past the budget 600 s overrides them all.
  if (!peer->last_request) return 0;
  uint64_t interval_s = 60;
  if (peer->request_count <= E2E_REQUEST_BUDGET && !peer->request_id) interval_s = 15;
  else if (peer->root.peer_key.created > peer->last_request) interval_s = 30 + random_range(0, 8);
  if (peer->request_count > E2E_REQUEST_BUDGET) interval_s = 600;
  const uint64_t now = engine_clock_us();
  return now >= peer->last_request && now - peer->last_request < interval_s * kMicros ? 1 : 0;
}

// Writes a key request to out, or leaves out empty when it is too early for one. message_id names
// a message that couldn't be read, or is 0. force skips the waiting time but not the budget.
// Returns 0 in each case, so callers must look at out.
int e2e_request_keys(E2eContext* ctx, E2ePeerState* peer, uint64_t message_id, int force, Blob* out) {
  clear_blob(out);
  const uint64_t now = engine_clock_us();
  // The count starts again after a quiet window or when the clock was set back, but not while a
  // request is open: an unanswered peer doesn't earn a new budget by time alone.
  if ((now < peer->last_request || now - peer->last_request > uint64_t(E2E_REQUEST_WINDOW_S) * kMicros) &&
      !peer->request_id)
    peer->request_count = 0;
  if (peer->request_count > E2E_REQUEST_BUDGET) {
    // The budget is spent: only the first message to send again travels.
    e2e_write_notice_header(ctx, peer, message_id, out);
    return 0;
  }
  if (!force && e2e_request_throttled(peer)) {
    // The request must wait, but the first failed message is kept so that e2e_write_resend_header
    // can name it.
    if (message_id && !peer->pending_resend_id) {
      peer->pending_resend_id = message_id;
      peer->dirty = 1;
    }
    return 0;
  }
  if (peer->pending_resend_id) {
    message_id = 0;  // the first failed message was named already
  } else if (message_id) {
    peer->pending_resend_id = message_id;
    peer->dirty = 1;
  }
  // At level 0 the header only says "off" and asks for nothing, so no waiting time starts.
  if (ctx->level) peer->last_request = now;
  E2eHeaderFields f;
  memset(&f, 0, sizeof f);
  f.resend_id = message_id;
  e2e_build_header(ctx, peer, &f, 1, 1, 1, E2E_FLAG_REQUEST, out);
  return 0;
}

// ---- After a receive ------------------------------------------------------------

void e2e_recv_collect(CAPI* engine, PeerEntry* peer, const E2eMessageInfo* info, E2eRecvOutcome* out) {
  // Must run before the end-to-end lock is released: the answer usually lies in a buffer of the
  // context that the next header overwrites. The outcome gets its own copy and can be used without
  // the lock.
  const E2ePeerState* state = peer_e2e(peer);
  out->reply_len = 0;
  // An answer that doesn't fit is dropped whole, since a cut header would lose items.
  if (info->header.data && info->header.len && info->header.len <= sizeof out->reply) {
    out->reply_len = info->header.len;
    memcpy(out->reply, info->header.data, out->reply_len);
  }
  out->status = state->status;
  out->changed = state->status != state->previous_status;
  out->identity_replaced = info->identity_replaced;
  out->resend_id = info->resend_id;
}

void e2e_recv_reply(CAPI* engine, const char* address, const E2eRecvOutcome* outcome) {
  if (!outcome->reply_len) return;
  // The engine's own send: an override of message may take locks that its
  // callers hold before the queue lock.
  MessageParams p;
  e2e_control_params(engine, &p);
  engine->CAPI::message(&p, address, outcome->reply, int32_t(outcome->reply_len));
}

// Call it with no locks held, as e2e_on_control_message does: the listener is foreign code and may
// call back into the engine.
void e2e_recv_finish(CAPI* engine, const char* address, INotify* listener, const E2eRecvOutcome* outcome) {
  if (listener && outcome->identity_replaced) {
    // The replacement is reported even if the status is the same as before. Example: a replaced
    // identity with a status that ends up unchanged gives two calls, first IDENTITY_CHANGED, then
    // the current status.
    listener->on_e2e_status(address, E2E_STATUS_IDENTITY_CHANGED);
    if (outcome->status != E2E_STATUS_IDENTITY_CHANGED) listener->on_e2e_status(address, outcome->status);
  } else if (listener && outcome->changed) {
    listener->on_e2e_status(address, outcome->status);
  }
  if (outcome->resend_id) engine->resend_from(address, outcome->resend_id);
}

// ---- Control messages ----------------------------------------------------------

void e2e_control_params(CAPI* engine, MessageParams* p) {
  // Clears the whole struct first, so every field not set below is 0. The id is cut to its low 32
  // bits.
  memset(p, 0, sizeof *p);
  p->channel = E2E_CONTROL_CHANNEL;
  p->type = E2E_CONTROL_TYPE;
  p->id = engine->new_message_id() & 0xFFFFFFFFull;
  p->expiry = int32_t(E2E_CONTROL_EXPIRY_S);
  p->flags = E2E_CONTROL_FLAGS;
}

// Unlike e2e_recv_reply this goes through an override of message, so don't call it with the queue
// lock held.
int e2e_send_control(CAPI* engine, const char* address, const void* header, int32_t len) {
  if (!engine || !header || len <= 0) return -1;
  MessageParams p;
  e2e_control_params(engine, &p);
  return engine->message(&p, address, header, len);
}

// Handles a header that came as a message of its own. Returns 0 on every path, also when the input
// is unusable or the peer's state can't be loaded.
int e2e_on_control_message(CAPI* engine, MessageParams* params, const char* address, const void* data, int32_t len) {
  E2eContext* ctx = engine ? engine->e2e : nullptr;
  if (!ctx || !data || len <= 0) return 0;
  PeerEntry* peer = params && params->peer ? params->peer : get_peer(engine, address, 1);
  if (!peer) return 0;
  if (!peer_e2e_loaded(engine, peer)) return 0;
  const char* peer_address = reinterpret_cast<const char*>(peer->address.data);
  if (!address || !*address) address = peer_address;

  E2eRecvOutcome outcome;
  // The queue lock is taken before the end-to-end lock, and the order must stay the same wherever
  // both are needed, or two threads could block each other.
  engine->queue_lock();
  e2e_lock(ctx);
  E2ePeerState* state = peer_e2e(peer);
  // Borrows the string of the peer entry, which must live as long as the state uses it.
  if (!state->address) state->address = peer_address;
  E2eMessageInfo info;
  e2e_message_info(engine, params, address, nullptr, 0, 0, &info);
  info.header.type = 0;
  info.header.len = uint32_t(len);
  // Lends the caller's bytes without copying. After e2e_recv the same field is read by
  // e2e_recv_collect as the answer.
  info.header.data = static_cast<uint8_t*>(const_cast<void*>(data));
  info.encrypted = 0;
  e2e_recv(ctx, state, &info);
  e2e_recv_collect(engine, peer, &info, &outcome);
  // Released once the outcome is copied. The queue lock stays for the dispatch and the reply, and
  // is given up before the listener is called.
  e2e_unlock(ctx);
  dispatch_e2e_changed(engine, peer);
  e2e_recv_reply(engine, address, &outcome);
  engine->queue_unlock();
  e2e_recv_finish(engine, address, engine->get_listener(0), &outcome);
  return 0;
}
