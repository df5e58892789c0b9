#include "engine/cipher.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "runtime/log.h"
#include "runtime/random.h"
#include "runtime/thread.h"

namespace {

// Lengths beyond this cannot be handed to the int-sized EVP calls together
// with a block and a tag.
const uint32_t kMaxInput = INT_MAX - 64;

bool is_aead(const EVP_CIPHER* cipher) {
  switch (EVP_CIPHER_nid(cipher)) {
    case NID_aes_256_gcm:
    case NID_chacha20_poly1305:
    case NID_aes_256_cbc_hmac_sha256: return true;
    default: return false;
  }
}

// Tag length of a block cipher's HMAC tag on the decrypting side: the one
// t in {4, 8, 16} that leaves whole blocks and that the encrypting side can
// have chosen for some plaintext padded to that many blocks. 0: none.
uint32_t block_cipher_tag_length(uint32_t in_len, uint32_t aad_len, uint32_t block) {
  static const uint32_t candidates[] = {4, 8, 16};
  for (uint32_t t : candidates) {
    if (in_len <= t) continue;
    const uint32_t c = in_len - t;
    if (c % block != 0) continue;
    // PKCS#7 always adds 1..block bytes, so the plaintext was c-block..c-1.
    for (uint32_t p = c - block; p < c; p++) {
      if (tag_length_for(static_cast<size_t>(p) + aad_len, 1) == t) return t;
    }
  }
  return 0;
}

// Reports a failed cipher step on standard error and drops what OpenSSL
// queued, so a later, unrelated OpenSSL call on this thread does not see it.
int cipher_failed(const char* what, const MessageCipher* mc = nullptr) {
  if (!mc || !mc->quiet) fputs(what, stderr);
  ERR_clear_error();
  return -1;
}

// Ciphers fetched by name, kept for the life of the process: a cipher
// object that is not fetched makes every set-up look it up again.
constexpr int kFetchedMax = 16;
struct FetchedCipher {
  char name[32];
  const EVP_CIPHER* cipher;
};
struct FetchedCiphers {
  mutex_t lock;
  int count;                        // lock
  FetchedCipher rows[kFetchedMax];  // lock
  FetchedCiphers() : count(0) { mutex_init(&lock); }
};

FetchedCiphers* fetched_ciphers() {
  static FetchedCiphers* table = new FetchedCiphers();  // lives as long as the process
  return table;
}

const EVP_CIPHER* fetch_cipher(const char* name) {
  EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (fetched) return fetched;
  ERR_clear_error();
  return EVP_get_cipherbyname(name);
}

// A digest fetched once; the built-in object when the fetch fails.
const EVP_MD* fetched_md(const char* name, const EVP_MD* builtin) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md) return md;
  ERR_clear_error();
  return builtin;
}

const EVP_MD* md_sha256() {
  static const EVP_MD* md = fetched_md("SHA2-256", EVP_sha256());
  return md;
}
const EVP_MD* md_md5() {
  static const EVP_MD* md = fetched_md("MD5", EVP_md5());
  return md;
}
const EVP_MD* md_sha1() {
  static const EVP_MD* md = fetched_md("SHA1", EVP_sha1());
  return md;
}

// The context of one direction, set up for cipher (with its key and IV
// still to set), or none.
EVP_CIPHER_CTX* context_for(MessageCipher* mc, const EVP_CIPHER* cipher, int enc) {
  EVP_CIPHER_CTX* ctx = enc ? mc->cipher_ctx : mc->decrypt_ctx;
  if (!ctx) return nullptr;
  const EVP_CIPHER** kept = &mc->kept[enc ? 0 : 1];
  if (*kept == cipher) return ctx;
  *kept = nullptr;
  EVP_CIPHER_CTX_reset(ctx);
  if (EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, enc) != 1) return nullptr;
  *kept = cipher;
  return ctx;
}

}  // namespace

const EVP_CIPHER* cipher_aes_256_gcm(void) {
  static const EVP_CIPHER* gcm = cipher_by_name("aes-256-gcm");
  return gcm ? gcm : EVP_aes_256_gcm();
}

int message_cipher_init(MessageCipher* mc) {
  if (!mc) return -1;
  if (!mc->cipher_ctx) mc->cipher_ctx = EVP_CIPHER_CTX_new();
  if (!mc->decrypt_ctx) mc->decrypt_ctx = EVP_CIPHER_CTX_new();
  mc->kept[0] = mc->kept[1] = nullptr;
  if (!mc->default_cipher) mc->default_cipher = cipher_aes_256_gcm();
  return mc->cipher_ctx && mc->decrypt_ctx ? 0 : -1;
}

void message_cipher_release(MessageCipher* mc) {
  if (!mc) return;
  EVP_CIPHER_CTX_free(mc->cipher_ctx);
  EVP_CIPHER_CTX_free(mc->decrypt_ctx);
  mc->cipher_ctx = nullptr;
  mc->decrypt_ctx = nullptr;
  mc->kept[0] = mc->kept[1] = nullptr;
  mc->default_cipher = cipher_aes_256_gcm();
}

const EVP_CIPHER* cipher_by_name(const char* name) {
  if (!name || !*name) return nullptr;
  if (strlen(name) >= sizeof(FetchedCipher::name)) return EVP_get_cipherbyname(name);
  FetchedCiphers* t = fetched_ciphers();
  mutex_lock(&t->lock);
  const EVP_CIPHER* cipher = nullptr;
  int i = 0;
  for (; i < t->count; i++) {
    if (strcasecmp(t->rows[i].name, name) == 0) break;
  }
  if (i < t->count) {
    cipher = t->rows[i].cipher;
  } else {
    cipher = fetch_cipher(name);
    // Unknown names are not kept: a full table only means fetching again.
    if (cipher && t->count < kFetchedMax) {
      FetchedCipher* row = &t->rows[t->count++];
      snprintf(row->name, sizeof row->name, "%s", name);
      row->cipher = cipher;
    }
  }
  mutex_unlock(&t->lock);
  return cipher;
}

int message_cipher_set_default(MessageCipher* mc, const char* name) {
  const EVP_CIPHER* cipher = cipher_by_name(name);
  if (!cipher) return -1;
  mc->default_cipher = cipher;
  return 0;
}

const EVP_CIPHER* message_cipher_select(const MessageCipher* mc, const MessageCipherParams* params) {
  if (params->cipher) return params->cipher;
  if (params->cipher_name) {
    const EVP_CIPHER* named = cipher_by_name(params->cipher_name);
    if (named) return named;
  }
  return mc->default_cipher;
}

uint32_t tag_length_for(size_t s, int encrypting) {
  if (encrypting) {
    if (s <= 252) return 4;
    if (s <= 4088) return 8;
    return 16;
  }
  if (s <= 256) return 4;
  if (s <= 4096) return 8;
  return 16;
}

uint32_t hmac_sha256_tag(MessageCipher* mc, const MessageCipherParams* params, const uint8_t* data, size_t len,
                         uint8_t* out, uint32_t tag_len) {
  (void)mc;
  static const uint8_t empty = 0;
  if (!params || !out) return 0;
  const size_t key_len = strnlen(params->hmac_key, MESSAGE_CIPHER_HMAC_KEY_LEN);
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (!HMAC(md_sha256(), params->hmac_key, static_cast<int>(key_len), data ? data : &empty, len, mac, &mac_len)) {
    ERR_clear_error();
    return 0;
  }
  const uint32_t n = tag_len < mac_len ? tag_len : mac_len;
  memcpy(out, mac, n);
  OPENSSL_cleanse(mac, sizeof(mac));
  return n;
}

int crypt(MessageCipher* mc, const MessageCipherParams* params, const uint8_t* in, uint32_t in_len, uint32_t tag_len,
          const uint8_t* aad, uint32_t aad_len, uint8_t* out, int encrypting) {
  static const uint8_t empty = 0;
  if (!mc || !mc->cipher_ctx || !mc->decrypt_ctx || !params || !out || (!in && in_len) || (!aad && aad_len)) return -1;
  if (in_len > kMaxInput || aad_len > kMaxInput) return -1;
  if (!in) in = &empty;
  const int enc = encrypting ? 1 : 0;

  const EVP_CIPHER* cipher = message_cipher_select(mc, params);
  if (!cipher) return -1;
  if (EVP_CIPHER_key_length(cipher) > MESSAGE_CIPHER_KEY_MAX || EVP_CIPHER_iv_length(cipher) > MESSAGE_CIPHER_IV_MAX)
    return -1;
  const bool aead = is_aead(cipher);
  const bool with_hmac = !aead && params->hmac_key[0] != 0;
  const uint32_t block = static_cast<uint32_t>(EVP_CIPHER_block_size(cipher));

  uint32_t t = tag_len;
  if (t == 0) {
    if (!enc && with_hmac && block > 1) {
      t = block_cipher_tag_length(in_len, aad_len, block);
      if (t == 0) return -1;
    } else {
      t = tag_length_for(static_cast<size_t>(in_len) + aad_len, enc);
    }
  }
  if (t > MESSAGE_CIPHER_TAG_MAX) return -1;
  // Without a tag (a plain cipher, no HMAC key) any length decrypts.
  if (!enc && (aead || with_hmac) && t >= in_len) return -1;

  uint32_t len = in_len;
  if (!enc && with_hmac) {
    // Encrypt-then-MAC: the tag over the ciphertext is checked before any
    // byte is decrypted.
    len -= t;
    uint8_t expect[MESSAGE_CIPHER_TAG_MAX];
    if (hmac_sha256_tag(mc, params, in, len, expect, t) != t || CRYPTO_memcmp(expect, in + len, t) != 0) {
      LOG_E("hmac failed\n");
      return -1;
    }
  }

  // The kept context takes the message's key and IV; setting them restarts
  // it whatever the previous call left behind.
  EVP_CIPHER_CTX* ctx = context_for(mc, cipher, enc);
  if (!ctx || EVP_CipherInit_ex(ctx, nullptr, nullptr, params->key, params->iv, enc) != 1) {
    mc->kept[enc ? 0 : 1] = nullptr;
    return cipher_failed("EVP_CipherInit_ex failed\n", mc);
  }

  int outl = 0;
  if (aead) {
    if (aad_len && EVP_CipherUpdate(ctx, nullptr, &outl, aad, static_cast<int>(aad_len)) != 1) {
      return cipher_failed("EVP_CipherUpdate failed\n", mc);
    }
    if (!enc) len -= t;
  }

  if (EVP_CipherUpdate(ctx, out, &outl, in, static_cast<int>(len)) != 1) {
    return cipher_failed("EVP_CipherUpdate failed\n", mc);
  }
  int total = outl;

  if (aead && !enc &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(t), const_cast<uint8_t*>(in + len)) != 1) {
    return cipher_failed("EVP_CipherFinal_ex failed\n", mc);
  }
  if (EVP_CipherFinal_ex(ctx, out + total, &outl) != 1) {
    // Unauthenticated plaintext must not stay behind in the caller's buffer.
    if (!enc) OPENSSL_cleanse(out, static_cast<size_t>(total));
    return cipher_failed("EVP_CipherFinal_ex failed\n", mc);
  }
  total += outl;

  if (aead && enc) {
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(t), out + total) != 1) {
      return cipher_failed("EVP_CipherFinal_ex failed\n", mc);
    }
    total += static_cast<int>(t);
  } else if (with_hmac && enc) {
    if (hmac_sha256_tag(mc, params, out, static_cast<size_t>(total), out + total, t) != t) return -1;
    total += static_cast<int>(t);
  }
  return total;
}

int encrypt_data_aad(MessageCipher* mc, const MessageCipherParams* params, const uint8_t* in, uint32_t in_len,
                     uint32_t tag_len, const uint8_t* aad, uint32_t aad_len, uint8_t* out) {
  return crypt(mc, params, in, in_len, tag_len, aad, aad_len, out, 1);
}

int decrypt_data_aad(MessageCipher* mc, const MessageCipherParams* params, const uint8_t* in, uint32_t in_len,
                     uint32_t tag_len, const uint8_t* aad, uint32_t aad_len, uint8_t* out) {
  return crypt(mc, params, in, in_len, tag_len, aad, aad_len, out, 0);
}

int encrypt_data(MessageCipher* mc, const MessageCipherParams* params, const uint8_t* in, uint32_t in_len,
                 uint32_t tag_len, uint8_t* out) {
  return crypt(mc, params, in, in_len, tag_len, nullptr, 0, out, 1);
}

int decrypt_data(MessageCipher* mc, const MessageCipherParams* params, const uint8_t* in, uint32_t in_len,
                 uint32_t tag_len, uint8_t* out) {
  return crypt(mc, params, in, in_len, tag_len, nullptr, 0, out, 0);
}

namespace {

// Each thread keeps a context for each digest it makes (a message's key
// takes two, SHA-256 and MD5), started again for every digest with the same
// fetched digest: that reuses the context's state, with no lookup, no
// allocation and no count taken on the digest shared by all threads (a copy
// from a prepared context took and dropped one each time, and allocated).
struct DigestContexts {
  enum { kKinds = 4 };
  const EVP_MD* mds[kKinds] = {};
  EVP_MD_CTX* kept[kKinds] = {};
  EVP_MD_CTX* other = EVP_MD_CTX_new();  // digests beyond the kinds kept
  ~DigestContexts() {
    for (EVP_MD_CTX* c : kept) EVP_MD_CTX_free(c);
    EVP_MD_CTX_free(other);
  }
  // md's context, started; none when it cannot be made or started.
  EVP_MD_CTX* start(const EVP_MD* md) {
    EVP_MD_CTX* c = other;
    for (int i = 0; i < kKinds; i++) {
      if (mds[i] == md) {
        c = kept[i];
        break;
      }
      if (mds[i]) continue;
      EVP_MD_CTX* made = EVP_MD_CTX_new();
      if (made) {
        mds[i] = md;
        kept[i] = made;
        c = made;
      }
      break;
    }
    return c && EVP_DigestInit_ex(c, md, nullptr) == 1 ? c : nullptr;
  }
};

}  // namespace

uint32_t digest_md(const void* data, size_t len, uint8_t* out, uint32_t out_size, const EVP_MD* md) {
  thread_local DigestContexts contexts;
  static const uint8_t empty = 0;
  unsigned int size = out_size;
  EVP_MD_CTX* c = nullptr;
  // The final step writes the whole digest whatever room the caller has.
  if (!md || !out || (!data && len) || static_cast<uint32_t>(EVP_MD_size(md)) > out_size || !(c = contexts.start(md)) ||
      EVP_DigestUpdate(c, data ? data : &empty, len) != 1 || EVP_DigestFinal_ex(c, out, &size) != 1) {
    cipher_failed("EVP_Digest failed\n");
    return 0;
  }
  return size;
}

uint32_t digest_sha256(const void* data, size_t len, uint8_t* out, uint32_t out_size) {
  return digest_md(data, len, out, out_size, md_sha256());
}

uint32_t digest_md5(const void* data, size_t len, uint8_t* out, uint32_t out_size) {
  return digest_md(data, len, out, out_size, md_md5());
}

uint32_t digest_sha1(const void* data, size_t len, uint8_t* out, uint32_t out_size) {
  return digest_md(data, len, out, out_size, md_sha1());
}

uint32_t digest_named(const void* data, size_t len, uint8_t* out, uint32_t out_size, const char* name) {
  const EVP_MD* md = name ? EVP_get_digestbyname(name) : md_sha1();
  return digest_md(data, len, out, out_size, md);
}

int message_cipher_set_key(MessageCipher* mc, MessageCipherParams* params, const uint8_t* password, uint32_t len) {
  if (!mc || !params) return -1;
  const EVP_CIPHER* cipher = message_cipher_select(mc, params);
  if (!cipher) return -1;
  const int key_len = EVP_CIPHER_key_length(cipher);
  const int iv_len = EVP_CIPHER_iv_length(cipher);
  if (key_len <= 0 || key_len > MESSAGE_CIPHER_KEY_MAX || iv_len < 0 || iv_len > MESSAGE_CIPHER_IV_MAX) return -1;
  params->key_length = static_cast<uint32_t>(key_len);
  params->iv_length = static_cast<uint32_t>(iv_len);
  if (password && len > 0) {
    if (len > kMaxInput) return -1;
    const int made = EVP_BytesToKey(cipher, EVP_md5(), nullptr, password, static_cast<int>(len), 1, params->key,
                                    params->iv);
    if (made > 0) return 0;
    ERR_clear_error();
    return -1;
  }
  if (random_secure(params->key, static_cast<size_t>(key_len)) != 0) return -1;
  if (iv_len > 0 && random_secure(params->iv, static_cast<size_t>(iv_len)) != 0) return -1;
  return 0;
}
