// Message cipher: encrypts and decrypts the data of one end-to-end message
// with the key, IV and HMAC key derived for it, and one-shot digests.
//
// Layout of an encrypted message: ciphertext followed by a t-byte tag, and
// nothing else (key and IV are derived on both sides).
//   - AEAD ciphers (AES-256-GCM, ChaCha20-Poly1305, AES-256-CBC-HMAC-SHA256)
//     carry the cipher's own tag, cut to t bytes; the associated data enters it.
//   - Every other cipher carries, when an HMAC key is given, the first t bytes
//     of HMAC-SHA256 over the ciphertext (encrypt-then-MAC). The tag is checked
//     in constant time before anything is decrypted. Associated data only
//     counts towards the automatic tag length. Without an HMAC key there is
//     no tag at all.
// A tagged input no longer than its tag is refused at once.
//
// Automatic tag length t (tag_length_for, s = input + associated-data length):
//   encrypting  s <= 252: 4   s <= 4088: 8   else 16
//   decrypting  s <= 256: 4   s <= 4096: 8   else 16   (s includes the tag)
// For block ciphers with an HMAC tag the decrypting side instead takes the
// one t that leaves whole cipher blocks (CBC padding moves the size across a
// threshold, e.g. 240..252-byte plaintexts), so both sides always agree.
//
// Output buffers must hold the input length + 32 bytes (one cipher block plus
// the longest tag). Tag lengths above 16 are refused.
//
// A MessageCipher serves one call at a time; callers serialise.
#pragma once

#include <openssl/ossl_typ.h>

#include <cstddef>
#include <cstdint>

enum {
  MESSAGE_CIPHER_KEY_MAX = 64,
  MESSAGE_CIPHER_IV_MAX = 16,
  MESSAGE_CIPHER_HMAC_KEY_LEN = 32,
  MESSAGE_CIPHER_TAG_MAX = 16,
};

// Each direction keeps its context set up for the cipher it last used, so a
// call with the same cipher only sets the message's key and IV.
struct MessageCipher {
  EVP_CIPHER_CTX* cipher_ctx;        // encrypting; owned
  EVP_CIPHER_CTX* decrypt_ctx;       // decrypting; owned
  const EVP_CIPHER* kept[2];         // the cipher each context is set up for ([0] encrypting), or none
  const EVP_CIPHER* default_cipher;  // used when a call names none
  uint8_t quiet;                     // failures are not reported (decryptions that may fail by design)
};

struct MessageCipherParams {
  uint8_t key[MESSAGE_CIPHER_KEY_MAX];             // ciphers in use take the first 32 bytes
  uint8_t iv[MESSAGE_CIPHER_IV_MAX];               // 12 bytes for GCM/ChaCha20-Poly1305, 16 for CBC/ChaCha20
  char hmac_key[MESSAGE_CIPHER_HMAC_KEY_LEN + 1];  // text; first byte 0: no HMAC tag
  uint32_t key_length;                             // set by message_cipher_set_key only
  uint32_t iv_length;                              // set by message_cipher_set_key only
  const EVP_CIPHER* cipher;                        // the cipher of this call, or none
  const char* cipher_name;                         // looked up when cipher is none
};

// Creates the cipher contexts; the default cipher becomes AES-256-GCM when
// none is set. 0, or -1 when the context cannot be made.
int message_cipher_init(MessageCipher* mc);
// Frees the contexts; the default cipher becomes AES-256-GCM.
void message_cipher_release(MessageCipher* mc);

// The cipher of that name, fetched from the crypto library's providers once
// per process and kept (a legacy-only name falls back to the library's name
// lookup). None for an unknown name. Thread-safe.
const EVP_CIPHER* cipher_by_name(const char* name);
// AES-256-GCM, fetched once (the default cipher).
const EVP_CIPHER* cipher_aes_256_gcm(void);
// 0, or -1 for an unknown name (the default is then unchanged).
int message_cipher_set_default(MessageCipher* mc, const char* name);
// params->cipher, else the cipher named by params->cipher_name, else the default.
const EVP_CIPHER* message_cipher_select(const MessageCipher* mc, const MessageCipherParams* params);
// 4, 8 or 16 for s bytes of input plus associated data.
uint32_t tag_length_for(size_t s, int encrypting);

// tag_len 0: automatic. Returns the output length (ciphertext + tag when
// encrypting, plaintext when decrypting), or -1.
int crypt(MessageCipher* mc, const MessageCipherParams* params, const uint8_t* in, uint32_t in_len, uint32_t tag_len,
          const uint8_t* aad, uint32_t aad_len, uint8_t* out, int encrypting);
int encrypt_data_aad(MessageCipher* mc, const MessageCipherParams* params, const uint8_t* in, uint32_t in_len,
                     uint32_t tag_len, const uint8_t* aad, uint32_t aad_len, uint8_t* out);
int decrypt_data_aad(MessageCipher* mc, const MessageCipherParams* params, const uint8_t* in, uint32_t in_len,
                     uint32_t tag_len, const uint8_t* aad, uint32_t aad_len, uint8_t* out);
int encrypt_data(MessageCipher* mc, const MessageCipherParams* params, const uint8_t* in, uint32_t in_len,
                 uint32_t tag_len, uint8_t* out);
int decrypt_data(MessageCipher* mc, const MessageCipherParams* params, const uint8_t* in, uint32_t in_len,
                 uint32_t tag_len, uint8_t* out);

// HMAC-SHA256 keyed with the hmac_key text itself (not decoded); writes the
// first min(32, tag_len) bytes and returns their count, 0 on failure.
uint32_t hmac_sha256_tag(MessageCipher* mc, const MessageCipherParams* params, const uint8_t* data, size_t len,
                         uint8_t* out, uint32_t tag_len);

// One-shot digests (each digest fetched once per process): the digest length, or 0 (also when out_size is smaller
// than the digest).
uint32_t digest_md(const void* data, size_t len, uint8_t* out, uint32_t out_size, const EVP_MD* md);
uint32_t digest_sha256(const void* data, size_t len, uint8_t* out, uint32_t out_size);
uint32_t digest_md5(const void* data, size_t len, uint8_t* out, uint32_t out_size);
uint32_t digest_sha1(const void* data, size_t len, uint8_t* out, uint32_t out_size);
// name none: SHA-1.
uint32_t digest_named(const void* data, size_t len, uint8_t* out, uint32_t out_size, const char* name);

// Stores the selected cipher's key and IV lengths in params. With a password
// (len > 0): key and IV from EVP_BytesToKey (MD5, no salt, one round);
// without: random key and IV from the secure generator. 0, or -1.
int message_cipher_set_key(MessageCipher* mc, MessageCipherParams* params, const uint8_t* password, uint32_t len);
