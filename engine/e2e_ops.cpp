// The engine's end-to-end operations: level, ciphers and tag length,
// passwords and associated data, certificates of the own identity and of
// peers, a peer's status and verification code, rotation limits.
//
// Certificates: the own identity is loaded from a PKCS#12 container without
// a password and written out as a self-signed PEM certificate; a peer's
// identity is pinned from its PEM certificate. Either must name CN=kestro, an
// organisation and the user's address as UID, hold an unexpired Ed25519 key
// (and, for the own one, its private key).
//
// Verification code: MD5 of both identity keys (first 32 bytes each) with
// their owners' addresses, the smaller key first, as 32 upper-case hex
// digits: both sides compute the same text.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "engine/capi.h"
#include "engine/cipher.h"
#include "engine/e2e.h"
#include "engine/e2e_control.h"
#include "engine/e2e_store.h"
#include "engine/holds.h"
#include "engine/keys.h"
#include "engine/peer_tables.h"
#include "engine/peers.h"
#include "runtime/clock.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/strutil.h"
#include "runtime/thread.h"

namespace {

// Both clocks used here count microseconds, while certificate lifetimes are in seconds; this
// factor converts between them in either direction.
constexpr uint64_t kMicros = 1000000;
// 94608000 s is 3 * 365 * 86400, three years without a leap day. It applies only when the own
// identity has no expiry of its own.
constexpr int64_t kCertificateLifetimeS = 94608000;
constexpr int32_t kNidEd25519 = 1087;
constexpr uint32_t kPairCodeRoom = 1024;
constexpr uint32_t kPairKeyBytes = 32;
#define CERT_COMMON_NAME "kestro"

// The peer record of an address (made when missing) with its state loaded.
PeerEntry* peer_with_state(CAPI* e, const char* address) {
  // Callers run this before taking the context's lock and then use peer->e2e without a check. That
  // works because a record whose state did not load is reported as null, just like a record that
  // could not be made.
  PeerEntry* peer = get_peer(e, address, 1);
  if (!peer) return nullptr;
  return peer_e2e_loaded(e, peer) ? peer : nullptr;
}

char* copy_text(const char* s) { return s ? strdup(s) : nullptr; }

// Seconds left of a certificate's validity (0 when it has ended).
uint64_t seconds_left(int64_t not_after) {
  // The end of validity is compared with the wall clock in whole seconds. A certificate ending
  // exactly now has 0 left, and the unsigned subtraction is reached only when the difference is
  // positive.
  const int64_t now = int64_t(wallclock_us() / kMicros);
  return not_after > now ? uint64_t(not_after - now) : 0;
}

// The password hash (SHA-256 of the bytes) or the associated data (a copy)
// of the context or of a peer; none: cleared.
int store_secret(Blob* target, const void* bytes, int32_t len, bool password) {
  // A null pointer or a length of zero or less is a request to clear, not an error. A password and
  // associated data are both removed this way.
  if (!bytes || len <= 0) return e2e_blob_assign(target, nullptr, 0);
  if (!password) return e2e_blob_assign(target, bytes, uint32_t(len));
  uint8_t hash[32];
  // Only the 32-byte hash of a password is stored, and the local copy is wiped afterwards. If
  // hashing fails, the target keeps its earlier value.
  if (digest_sha256(bytes, size_t(len), hash, sizeof hash) != sizeof hash) return -1;
  const int r = e2e_blob_assign(target, hash, sizeof hash);
  OPENSSL_cleanse(hash, sizeof hash);
  return r;
}

// A null peer selects the context's own password, otherwise the peer's is set. The owner of the
// changed value is the one marked dirty, so the caller must save the matching state.
int e2e_store_password(E2eContext* ctx, E2ePeerState* peer, const void* bytes, int32_t len) {
  const int r = store_secret(peer ? &peer->password : &ctx->password, bytes, len, true);
  if (peer) peer->dirty = 1;
  else ctx->dirty = 1;
  return r;
}

// Same choice of owner as for the password, but the bytes are kept as given, because associated
// data is not hashed.
int e2e_store_aad(E2eContext* ctx, E2ePeerState* peer, const void* bytes, int32_t len) {
  const int r = store_secret(peer ? &peer->aad : &ctx->aad, bytes, len, false);
  if (peer) peer->dirty = 1;
  else ctx->dirty = 1;
  return r;
}

// Checks run from names to address, validity and key type, and the first failure ends with -1.
// Nothing is modified, so both loaders call this before they touch an identity. private_required
// is 1 for the own container and 0 for a peer's certificate, which carries no private key.
int e2e_validate_cert(const CertInfo* cert, const char* address, int private_required) {
  if (str_is_blank(cert->common_name) || str_is_blank(cert->organisation) || str_is_blank(cert->uid)) {
    LOG_E("cert should have all CN/ORG/UID\n");
    return -1;
  }
  // The common name must match in exact case, unlike the address below, which is compared without
  // regard to case.
  if (strcmp(cert->common_name, CERT_COMMON_NAME) != 0) {
    LOG_E("cert CN MUST be CN=kestro\n");
    return -1;
  }
  const char* a = address ? address : "";
  const char* uid = cert->uid;
  // A leading plus in the certificate is ignored when the address has none: UID +491234 matches
  // address 491234. The reverse is not accepted, so UID 491234 fails against +491234.
  if (uid[0] == '+' && a[0] != '+') uid++;
  if (strcasecmp(uid, a) != 0) {
    LOG_E("cert UID not matching user address: UID %s address %s\n", cert->uid, a);
    return -1;
  }
  // The expiry test also covers a certificate that ends in this very second, since seconds_left is
  // then 0.
  if (!cert->public_key || seconds_left(cert->not_after) == 0) {
    LOG_E("cert does not have public key or expired\n");
    return -1;
  }
  if (private_required && !cert->private_key) {
    LOG_E("cert does not have private key\n");
    return -1;
  }
  // One of the two ids being Ed25519 is enough; the certificate is refused only when both differ.
  if (cert->key_id != kNidEd25519 && cert->key_base_id != kNidEd25519) {
    LOG_E("cert key(s) are not NID_ED25519\n");
    return -1;
  }
  return 0;
}

// 0 loaded into rec, 1 rec already held these bytes, -1 no raw key.
int e2e_load_key_if_different(E2eContext* ctx, EVP_PKEY* key, int is_public, E2eKeyRecord* rec) {
  // The raw form goes into a local buffer first, so rec is untouched when the key cannot be
  // exported. is_public picks which half is extracted, and a null key counts as a failure.
  uint8_t raw[E2E_KEY_MAX];
  const int32_t n = key ? ctx->signing_key->to_raw(is_public, key, raw, sizeof raw) : 0;
  if (n <= 0) {
    LOG_E("e2e_load_key_if_different: unable to load key - type %d\n", is_public);
    return -1;
  }
  int r = 1;
  // Only key and key_len are replaced. Creation time, expiry, type and texts stay as they were,
  // and the caller must update them when the result is 0.
  if (!e2e_key_equal(rec, raw, uint32_t(n))) {
    memcpy(rec->key, raw, size_t(n));
    rec->key_len = uint16_t(n);
    r = 0;
  }
  // The buffer may hold a private key, so it is wiped whether or not the bytes were taken over.
  OPENSSL_cleanse(raw, sizeof raw);
  return r;
}

// The record owns its texts: old ones are freed and new ones duplicated, because the callers
// release cert soon after. The record's pointers must therefore be null or heap-allocated on
// entry.
void set_texts(E2eKeyRecord* rec, const CertInfo* cert) {
  free(rec->uid);
  free(rec->common_name);
  free(rec->organisation);
  rec->uid = copy_text(cert->uid);
  rec->common_name = copy_text(cert->common_name);
  rec->organisation = copy_text(cert->organisation);
}

// Replaces the own identity with the one of a PKCS#12 container (no
// password). 0 loaded or unchanged; -1 nothing changed.
int e2e_load_own_certificate(E2eContext* ctx, const char* path) {
  uint32_t size = 0;
  char* der = path ? read_file(path, &size) : nullptr;
  if (!der) return -1;
  CertInfo cert;
  memset(&cert, 0, sizeof cert);
  const int parsed = pkcs12_get_info(reinterpret_cast<const uint8_t*>(der), size, nullptr, &cert);
  // The container has no password, so these bytes expose the private key; they are wiped before
  // the memory is returned to the heap.
  OPENSSL_cleanse(der, size);
  free(der);
  if (parsed != 0 || !cert.cert) {
    x509_info_free(&cert);
    return -1;
  }
  int result = -1;
  // The probe starts as a copy of the current private key. Comparing and loading happen on it, so
  // the identity in use changes only after every check has passed.
  E2eKeyRecord probe;
  memset(&probe, 0, sizeof probe);
  memcpy(probe.key, ctx->identity.key, ctx->identity.key_len);
  probe.key_len = ctx->identity.key_len;
  uint8_t raw_public[E2E_KEY_MAX];
  uint8_t derived_public[E2E_KEY_MAX];
  if (e2e_validate_cert(&cert, ctx->own_address, 1) == 0) {
    const int loaded = e2e_load_key_if_different(ctx, cert.private_key, 0, &probe);
    // The same private key counts as success without further work: expiry, texts and creation time
    // keep their present values.
    if (loaded == 1) {
      result = 0;  // the identity in use already
    } else if (loaded == 0) {
      const int32_t n = ctx->signing_key->to_raw(1, cert.public_key, raw_public, sizeof raw_public);
      // The public key is computed a second time from the private key and must equal the one in
      // the certificate. Otherwise the signatures made here would not verify under the identity
      // handed to peers.
      const int32_t d = ctx->signing_key->to_raw(1, cert.private_key, derived_public, sizeof derived_public);
      EVP_PKEY* handle = n > 0 ? ctx->signing_key->from_raw(0, probe.key, probe.key_len) : nullptr;
      // The order of these tests matters: handle exists only when n is positive, and equal lengths
      // are established before memcmp reads n bytes from both buffers.
      if (!handle || d != n || memcmp(raw_public, derived_public, size_t(n)) != 0) {
        LOG_E("e2e_set_certificate: the certificate's key is not the container's private key\n");
        if (handle) EVP_PKEY_free(handle);
      } else {
        const uint64_t now = engine_clock_us();
        E2eKeyRecord* id = &ctx->identity;
        e2e_key_record_clear(id);
        memcpy(id->key, probe.key, probe.key_len);
        id->key_len = probe.key_len;
        // Ownership of the handle passes to the identity record here; on the refusal path above it
        // is freed instead.
        id->handle = handle;
        id->created = now;
        // Remaining validity is measured on the wall clock and added to the engine clock, the one
        // that e2e_write_certificate later compares with. With 90 s left, expiry becomes now +
        // 90000000.
        id->expiry = now + seconds_left(cert.not_after) * kMicros;
        id->type = E2E_KEY_IDENTITY_PRIVATE;
        set_texts(id, &cert);
        E2eKeyRecord* pub = &ctx->identity_public;
        e2e_key_record_clear(pub);
        memcpy(pub->key, raw_public, size_t(n));
        pub->key_len = uint16_t(n);
        pub->created = now;
        pub->type = E2E_KEY_IDENTITY_PUBLIC;
        ctx->dirty = 1;
        result = 0;
      }
    }
  }
  // The probe holds private key bytes on every path that reaches this point, including the refused
  // ones.
  OPENSSL_cleanse(&probe, sizeof probe);
  x509_info_free(&cert);
  return result;
}

// Pins a peer's identity to its PEM certificate. A changed key asks the peer
// for keys signed by it (or announces this side while the own address is not
// known); the same key is pinned without a new exchange. 0, or -1 (nothing
// changed).
int e2e_load_peer_certificate(E2eContext* ctx, E2ePeerState* peer, const char* path, Blob* header) {
  // The result header is emptied first, so each early return leaves the caller with nothing to
  // send.
  header->type = 0;
  header->len = 0;
  header->data = nullptr;
  uint32_t size = 0;
  char* text = path ? read_file(path, &size) : nullptr;
  if (!text) return -1;
  CertInfo cert;
  memset(&cert, 0, sizeof cert);
  const int parsed = x509_info_from_pem(text, size, &cert);
  free(text);
  if (parsed != 0 || e2e_validate_cert(&cert, peer->address, 0) != 0) {
    x509_info_free(&cert);
    return -1;
  }
  // As with the own identity, the comparison runs on a copy, so a certificate whose key cannot be
  // exported leaves the peer's record unchanged.
  E2eKeyRecord probe;
  memset(&probe, 0, sizeof probe);
  memcpy(probe.key, peer->identity.key, peer->identity.key_len);
  probe.key_len = peer->identity.key_len;
  const int loaded = e2e_load_key_if_different(ctx, cert.public_key, 1, &probe);
  E2eKeyRecord* id = &peer->identity;
  // Only a key that is both identical and already pinned ends here. An identical key learned
  // another way goes on to be marked as a certificate identity, with new expiry and texts but its
  // old creation time.
  if (loaded < 0 || (loaded == 1 && id->type == E2E_KEY_IDENTITY_CERT)) {
    x509_info_free(&cert);
    return loaded < 0 ? -1 : 0;
  }
  const uint64_t now = engine_clock_us();
  if (loaded == 0) {
    memcpy(id->key, probe.key, probe.key_len);
    id->key_len = probe.key_len;
    id->created = now;  // newer than the peer's root key: the next header asks again
  }
  id->expiry = now + seconds_left(cert.not_after) * kMicros;
  id->type = E2E_KEY_IDENTITY_CERT;
  set_texts(id, &cert);
  peer->dirty = 1;
  x509_info_free(&cert);
  if (loaded == 0) {
    if (str_is_blank(ctx->own_address)) {
      // e2e_write_announcement writes once per peer and produces nothing while this bit is set, so
      // it is cleared to let the new identity trigger another announcement.
      peer->flags &= ~uint32_t(E2E_PEER_ANNOUNCED);
      e2e_write_announcement(ctx, peer, header);
    } else {
      // The request is forced, so throttling after a recent request does not hold it back. Message
      // id 0 is passed because no particular message prompted it.
      e2e_request_keys(ctx, peer, 0, 1, header);
    }
  }
  return 0;
}

// Removes what a failed write left behind, when it is a regular file.
void remove_partial(const char* path) {
  struct stat st;
  // lstat looks at the path itself, so a symbolic link or a device is left in place and only a
  // regular file is unlinked.
  if (lstat(path, &st) == 0 && S_ISREG(st.st_mode)) unlink(path);
}

// The own identity as a self-signed PEM certificate. 0; -1 no identity, the
// keys or the certificate could not be made or written; -2 the file cannot
// be opened.
int e2e_write_certificate(E2eContext* ctx, const char* name, const char* uid, const char* path) {
  if (!ctx->identity_public.key_len || !ctx->identity.key_len || !path) return -1;
  // Both handles are built afresh from the stored raw bytes and belong to this function, which
  // frees them at the end whichever step failed.
  EVP_PKEY* private_key = ctx->signing_key->from_raw(0, ctx->identity.key, ctx->identity.key_len);
  EVP_PKEY* public_key = ctx->signing_key->from_raw(1, ctx->identity_public.key, ctx->identity_public.key_len);
  int result = -1;
  // The organisation of the loaded identity takes precedence over the caller's name; an empty text
  // stands in when neither is available.
  const char* organisation = !str_is_blank(ctx->identity.organisation) ? ctx->identity.organisation : name;
  if (!organisation) organisation = "";
  int64_t lifetime = kCertificateLifetimeS;
  if (ctx->identity.expiry) {
    const uint64_t now = engine_clock_us();
    // The new certificate ends together with the identity it describes. An identity already past
    // its expiry gives 0, which skips the writing below and returns -1 without creating a file.
    lifetime = ctx->identity.expiry > now ? int64_t((ctx->identity.expiry - now) / kMicros) : 0;
  }
  static const char kDescription[] = "%s end-to-end encryption certificate";
  // sizeof counts the terminating zero and the two characters of the %s placeholder, so the buffer
  // is two bytes larger than the finished text needs.
  const size_t description_size = strlen(organisation) + sizeof kDescription;
  char* description = static_cast<char*>(malloc(description_size));
  if (private_key && public_key && description && lifetime > 0) {
    snprintf(description, description_size, kDescription, organisation);
    FILE* file = fopen(path, FILES_FOPEN_NEW);
    if (!file) {
      result = -2;
    } else {
      result = x509_make_self_signed(private_key, public_key, CERT_COMMON_NAME, organisation, "", description, uid,
                                     lifetime, file, nullptr);
      // Buffered output may fail only when it is flushed, so a failed close also counts as a
      // failed write and the file is removed.
      if (fclose(file) != 0) result = -1;
      if (result != 0) {
        LOG_E("e2e_get_certificate: %s not written\n", path);
        remove_partial(path);
      }
    }
  }
  free(description);
  if (private_key) EVP_PKEY_free(private_key);
  if (public_key) EVP_PKEY_free(public_key);
  return result;
}

// The pair code (which 0) or the peer's key code into out (33 bytes): 32,
// -1 keys missing (out empty).
int e2e_fingerprint(E2eContext* ctx, E2ePeerState* peer, int32_t which, char* out) {
  out[0] = 0;
  const E2eKeyRecord* own = &ctx->identity_public;
  const E2eKeyRecord* theirs = &peer->identity;
  // All four keys are required for either code, although only identity keys are hashed. No code is
  // given before the key exchange with the peer has completed.
  if (!theirs->key_len || !own->key_len || !peer->root.peer_key.key_len || !peer->dh.peer_key.key_len) return -1;
  uint8_t digest[16];
  uint32_t got = 0;
  if (which != 0) {
    // The key code covers the peer's whole identity key and nothing else, so it does not depend on
    // the own identity or on any address.
    got = digest_md5(theirs->key, theirs->key_len, digest, sizeof digest);
  } else {
    if (own->key_len < kPairKeyBytes || theirs->key_len < kPairKeyBytes) return -1;
    // Ordering by key value makes the input independent of the side computing it. If the own key
    // starts with 0x10 and the peer's with 0x20, the own key goes first here, and on the peer's
    // device the same key, there the foreign one, goes first too.
    const bool own_first = memcmp(own->key, theirs->key, kPairKeyBytes) <= 0;
    const E2eKeyRecord* first = own_first ? own : theirs;
    const E2eKeyRecord* second = own_first ? theirs : own;
    const char* own_address = ctx->own_address ? ctx->own_address : "";
    const char* peer_address = peer->address ? peer->address : "";
    const char* first_address = own_first ? own_address : peer_address;
    const char* second_address = own_first ? peer_address : own_address;
    const size_t a = strlen(first_address), b = strlen(second_address);
    // The input is key, address, key, address, without separators or terminating zeros. Two
    // 12-character addresses give 64 + 24 = 88 bytes; the heap is used only when the addresses
    // together exceed 960 bytes.
    const size_t total = 2 * kPairKeyBytes + a + b;
    uint8_t stack[kPairCodeRoom];
    uint8_t* input = total <= sizeof stack ? stack : static_cast<uint8_t*>(malloc(total));
    if (!input) return -1;
    uint8_t* w = input;
    memcpy(w, first->key, kPairKeyBytes);
    w += kPairKeyBytes;
    memcpy(w, first_address, a);
    w += a;
    memcpy(w, second->key, kPairKeyBytes);
    w += kPairKeyBytes;
    memcpy(w, second_address, b);
    got = digest_md5(input, total, digest, sizeof digest);
    if (input != stack) free(input);
  }
  if (got != sizeof digest) return -1;
  hex_encode(digest, sizeof digest, out, 0);
  return 32;
}

// out needs room for 25 bytes. A null code or one shorter than 32 characters yields an empty text,
// since the fixed offsets below would otherwise read past its end.
void e2e_fingerprint_short_form(const char* code, int32_t mode, char* out) {
  out[0] = 0;
  if (!code || strlen(code) < 32) return;
  // Mode 0 shows characters 0-3, 14-17 and 28-31, 14 characters with the dashes. Any other mode
  // shows 4-13 and 18-27 in five groups of four, which with four dashes and the terminating zero
  // fills the 25 bytes exactly.
  if (mode == 0) snprintf(out, 25, "%.4s-%.4s-%.4s", code, code + 14, code + 28);
  else
    snprintf(out, 25, "%.4s-%.4s-%.2s%.2s-%.4s-%.4s", code + 4, code + 8, code + 12, code + 18, code + 20, code + 24);
}

// Negative values are caught before the cast, which would turn -1 into a huge count; they become
// the floor like any value that is too small.
uint32_t at_least(int32_t v, uint32_t floor) { return v < 0 || uint32_t(v) < floor ? floor : uint32_t(v); }

}  // namespace

int32_t CAPI::e2e_set_level(int32_t level, int32_t) {
  if (level) reserved_slot_65(1);
  if (!e2e) return 0;  // no context: no protection
  e2e_lock(e2e);
  const int32_t effective = e2e_apply_level(e2e, level);
  e2e_unlock(e2e);
  // The engine keeps its own copy of the level that e2e_apply_level returned, which is also the
  // result here; it may differ from the level asked for.
  e2e_level = uint8_t(effective);
  return effective;
}

int32_t CAPI::e2e_set_ciphers(uint32_t enabled, uint32_t preferred) {
  if (!e2e) return -1;
  e2e_lock(e2e);
  const int r = e2e_apply_ciphers(e2e, enabled, preferred);
  e2e_unlock(e2e);
  return r;
}

int32_t CAPI::e2e_set_tag_length(int32_t option) {
  if (!e2e) return 0;
  e2e_lock(e2e);
  const int32_t r = e2e_apply_tag_length(e2e, option);
  e2e_unlock(e2e);
  return r;
}

// A blank address means the own secret, any other address that peer's. The value is stored and
// saved under one hold of the lock, so no other end-to-end operation that takes it can run between
// the two steps.
static int32_t set_peer_or_own_secret(CAPI* e, const char* address, const void* bytes, int32_t len, bool password) {
  E2eContext* ctx = e->e2e;
  if (!ctx) return 0;
  if (str_is_blank(address)) {
    e2e_lock(ctx);
    if (password) e2e_store_password(ctx, nullptr, bytes, len);
    else e2e_store_aad(ctx, nullptr, bytes, len);
    save_own_e2e_state(e);
    e2e_unlock(ctx);
    return 0;
  }
  PeerEntry* peer = peer_with_state(e, address);
  if (!peer) return 0;
  e2e_lock(ctx);
  if (password) e2e_store_password(ctx, peer->e2e, bytes, len);
  else e2e_store_aad(ctx, peer->e2e, bytes, len);
  save_peer_e2e_state(e, peer);
  e2e_unlock(ctx);
  return 0;
}

int32_t CAPI::e2e_set_aad(const char* address, const void* bytes, int32_t len) {
  return account_call(this, "e2e_set_aad", (int32_t)-1,
                      [&]() -> int32_t { return set_peer_or_own_secret(this, address, bytes, len, false); });
}

int32_t CAPI::e2e_set_password(const char* address, const void* bytes, int32_t len) {
  return account_call(this, "e2e_set_password", (int32_t)-1,
                      [&]() -> int32_t { return set_peer_or_own_secret(this, address, bytes, len, true); });
}

int32_t CAPI::e2e_set_certificate(const char* address, const char* path) {
  return account_call(this, "e2e_set_certificate", (int32_t)-1, [&]() -> int32_t {
    if (!e2e) return -1;
    const char* own = get_address();
    // Naming the own address has the same effect as leaving it blank: the path is then read as a
    // PKCS#12 container instead of a PEM certificate.
    if (str_is_blank(address) || (own && strcmp(address, own) == 0)) {
      e2e_lock(e2e);
      const int r = e2e_load_own_certificate(e2e, path);
      save_own_e2e_state(this);
      e2e_unlock(e2e);
      return r;
    }
    PeerEntry* peer = peer_with_state(this, address);
    if (!peer) return -1;
    // The produced header lies in a context buffer that the next operation may overwrite, so it is
    // copied while the lock is held. Sending has to wait until after the unlock, because
    // e2e_send_control must be called without the lock.
    uint8_t header[E2E_HEADER_BUFFER];
    uint32_t header_len = 0;
    e2e_lock(e2e);
    Blob produced = {0, 0, nullptr};
    const int r = e2e_load_peer_certificate(e2e, peer->e2e, path, &produced);
    if (produced.data && produced.len && produced.len <= sizeof header) {
      header_len = produced.len;
      memcpy(header, produced.data, header_len);
    }
    save_peer_e2e_state(this, peer);
    e2e_unlock(e2e);
    if (header_len) e2e_send_control(this, address, header, int32_t(header_len));
    // The result tells whether the certificate was taken; the outcome of sending the header is not
    // part of it.
    return r;
  });
}

int32_t CAPI::e2e_get_certificate(const char* path) {
  return account_call(this, "e2e_get_certificate", (int32_t)-1, [&]() -> int32_t {
    if (!e2e) return -1;
    e2e_lock(e2e);
    const int r = e2e_write_certificate(e2e, get_app_name(), get_address(), path);
    e2e_unlock(e2e);
    return r;
  });
}

int32_t CAPI::e2e_reset_peer(const char* address) {
  return account_call(this, "e2e_reset_peer", (int32_t)-1, [&]() -> int32_t {
    if (!e2e) return -1;
    PeerEntry* peer = peer_with_state(this, address);
    if (!peer) return -1;
    e2e_lock(e2e);
    e2e_peer_state_reset(peer->e2e);
    e2e_unlock(e2e);
    return 0;
  });
}

const char* CAPI::e2e_get_peer_info(const char* address, int32_t which) {
  return account_call(this, "e2e_get_peer_info", (const char*)nullptr, [&]() -> const char* {
    if (!e2e) return nullptr;
    PeerEntry* peer = peer_with_state(this, address);
    if (!peer) return nullptr;
    e2e_lock(e2e);
    const E2eKeyRecord* id = &peer->e2e->identity;
    // 0 selects the organisation, 1 the common name and 2 the user id; other values give null, as
    // does a text the identity does not have.
    const char* text = which == 0 ? id->organisation : which == 1 ? id->common_name : which == 2 ? id->uid : nullptr;
    // The key record's own texts are freed when the peer's identity is
    // reset or replaced, on any thread: the application gets a lasting copy.
    if (text) text = text_kept(this, text);
    e2e_unlock(e2e);
    return text;
  });
}

int32_t CAPI::e2e_get_fingerprint(const char* address, int32_t which, char* out) {
  if (!out) return -1;
  // The text is emptied before anything can fail, so the caller finds a valid string on every
  // return. The result is 32 with a code, -1 while keys are missing, and 0 without a context or
  // peer state.
  out[0] = 0;
  return account_call(this, "e2e_get_fingerprint", (int32_t)0, [&]() -> int32_t {
    if (!e2e) return 0;
    PeerEntry* peer = peer_with_state(this, address);
    if (!peer) return 0;
    e2e_lock(e2e);
    const int r = e2e_fingerprint(e2e, peer->e2e, which, out);
    e2e_unlock(e2e);
    return r;
  });
}

int32_t CAPI::e2e_get_peer_status(const char* address) {
  return account_call(this, "e2e_get_peer_status", (int32_t)0, [&]() -> int32_t {
    if (!e2e) return 0;
    PeerEntry* peer = peer_with_state(this, address);
    if (!peer) return 0;
    e2e_lock(e2e);
    const int32_t status = peer->e2e->status;
    e2e_unlock(e2e);
    return status;
  });
}

int32_t CAPI::e2e_is_active(const char* address) {
  const int32_t status = e2e_get_peer_status(address);
  // A changed identity still counts as active, so an application that needs to notice the change
  // must read the status itself. An unknown peer has status 0 from the call above.
  return status == E2E_STATUS_ACTIVE || status == E2E_STATUS_IDENTITY_CHANGED ? 1 : 0;
}

int32_t CAPI::e2e_set_limits(int32_t which, int32_t min_count, int32_t max_count, int32_t min_seconds,
                             int32_t max_seconds) {
  if (!e2e) return 0;
  E2eLimits limits;
  // Each maximum is raised to at least its own minimum, so the order of these lines matters.
  // Counts 5 and 3 become 5 and 5; seconds 0 and 0 become 10 and 10, so zero does not switch a
  // limit off.
  limits.min_count = at_least(min_count, 2);
  limits.max_count = at_least(max_count, limits.min_count);
  limits.min_seconds = at_least(min_seconds, 10);
  limits.max_seconds = at_least(max_seconds, limits.min_seconds);
  e2e_lock(e2e);
  // Selector 0 sets the limits of the DH key and any other value those of the root key. The whole
  // structure is replaced under the lock, so readers holding it do not see a mix of old and new
  // limits.
  if (which == 0) e2e->dh_limits = limits;
  else e2e->root_limits = limits;
  e2e_unlock(e2e);
  return 0;
}

int32_t CAPI::e2e_format_fingerprint(const char* code, int32_t mode, char* out) {
  if (!out) return 0;
  e2e_fingerprint_short_form(code, mode, out);
  return 0;
}
