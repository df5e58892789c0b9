// Checksums, MD5 and AES-CBC helpers.
#include "runtime/digest.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>

#include "runtime/log.h"
#include "runtime/strutil.h"

// ---- CRC tables, built at compile time from their polynomials ------------------

namespace {

// Computes CRC-64 and CRC-32 from 256-entry tables, MD5 as a stream or in one call, and AES-CBC
// through OpenSSL. An MD5 run keeps its state in a caller-owned context: init, then updates in
// message order, then final, and hex output after that. The one-shot MD5 helpers funnel into
// md5_digest_iov, which drives that same sequence on a stack context. Both AES entry points check
// or widen their lengths and share aes_cbc, which differs between directions by a flag. No mutable
// state is shared between calls here, apart from OpenSSL's per-thread error queue.
struct Crc64Table {
  uint64_t t[256];
  constexpr Crc64Table() : t() {
    for (int i = 0; i < 256; i++) {
      uint64_t v = (uint64_t)i << 56;
      // Most significant bit first: the index sits in the top byte and eight shifts push it out,
      // folding in the polynomial for each 1 bit that leaves. For i = 1 the bit reaches position
      // 63 after seven shifts, so the eighth makes t[1] the polynomial itself.
      for (int k = 0; k < 8; k++) v = (v & (1ULL << 63)) ? (v << 1) ^ 0x42F0E1EBA9EA3693ULL : v << 1;
      t[i] = v;
    }
  }
};

// Mirror image of the 64-bit table: bits leave at the low end, so the index starts in the low byte
// and the polynomial is bit-reversed. For i = 128 seven shifts bring the bit to position 0 and the
// eighth gives t[128] = 0xEDB88320.
struct Crc32Table {
  uint32_t t[256];
  constexpr Crc32Table() : t() {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t v = i;
      for (int k = 0; k < 8; k++) v = (v & 1) ? (v >> 1) ^ 0xEDB88320u : v >> 1;
      t[i] = v;
    }
  }
};

// Being constexpr, both tables are ready before any run-time initialiser, so static constructors
// may already compute checksums.
constexpr Crc64Table kCrc64;
constexpr Crc32Table kCrc32;

}  // namespace

uint64_t crc64_compute(const void* data, uint64_t count) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint64_t crc = 0;
  if (!p) return crc;
  // The byte leaving at the top of crc is combined with the input byte to pick the entry, matching
  // the table's unreflected bit order.
  for (uint64_t i = 0; i < count; i++) crc = kCrc64.t[(p[i] ^ (crc >> 56)) & 0xFF] ^ (crc << 8);
  return crc;
}

// A null pointer and an empty input both give 0: with no bytes, the initial value and the final
// XOR cancel out.
uint64_t crc32_compute(const void* data, uint64_t count) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if (!p) return 0;
  uint32_t crc = 0xFFFFFFFFu;
#define CRC32_STEP() crc = kCrc32.t[(crc ^ *p++) & 0xFF] ^ (crc >> 8)
  // Unrolling only saves loop tests; the macro advances p itself, and the byte loop after it takes
  // the remaining 0 to 7 bytes.
  for (; count >= 8; count -= 8) {
    CRC32_STEP();
    CRC32_STEP();
    CRC32_STEP();
    CRC32_STEP();
    CRC32_STEP();
    CRC32_STEP();
    CRC32_STEP();
    CRC32_STEP();
  }
  while (count--) CRC32_STEP();
#undef CRC32_STEP
  // The 32-bit result is widened without sign extension, so the upper half of the return value is
  // zero.
  return crc ^ 0xFFFFFFFFu;
}

// ---- MD5 (RFC 1321) -------------------------------------------------------------

namespace {

// s must lie in 1 to 31, since 0 would shift by 32, which is undefined; the MD5 steps use 4 to 23.
inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// Assembles the word byte by byte, so the result does not depend on the host's byte order and p
// needs no alignment.
inline uint32_t load_le32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

inline void store_le32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

void transform_block(uint32_t state[4], const uint8_t* block) {
  uint32_t w[16];
  for (int i = 0; i < 16; i++) w[i] = load_le32(block + 4 * i);
  md5_transform(state, w);
}

}  // namespace

// Runs 64 steps on copies of the chaining values. Each step rewrites one variable, and the
// argument order rotates so that the next step rewrites its neighbour. The words must already be
// decoded as little-endian, as transform_block does.
void md5_transform(uint32_t state[4], const uint32_t x[16]) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
#define MD5_F(x, y, z) (((x) & (y)) | (~(x) & (z)))
#define MD5_G(x, y, z) (((x) & (z)) | ((y) & ~(z)))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
#define MD5_STEP(f, a, b, c, d, k, s, t) a = b + rotl(a + f(b, c, d) + x[k] + (t), s)
  // Round 1
  MD5_STEP(MD5_F, a, b, c, d, 0, 7, 0xd76aa478);
  MD5_STEP(MD5_F, d, a, b, c, 1, 12, 0xe8c7b756);
  MD5_STEP(MD5_F, c, d, a, b, 2, 17, 0x242070db);
  MD5_STEP(MD5_F, b, c, d, a, 3, 22, 0xc1bdceee);
  MD5_STEP(MD5_F, a, b, c, d, 4, 7, 0xf57c0faf);
  MD5_STEP(MD5_F, d, a, b, c, 5, 12, 0x4787c62a);
  MD5_STEP(MD5_F, c, d, a, b, 6, 17, 0xa8304613);
  MD5_STEP(MD5_F, b, c, d, a, 7, 22, 0xfd469501);
  MD5_STEP(MD5_F, a, b, c, d, 8, 7, 0x698098d8);
  MD5_STEP(MD5_F, d, a, b, c, 9, 12, 0x8b44f7af);
  MD5_STEP(MD5_F, c, d, a, b, 10, 17, 0xffff5bb1);
  MD5_STEP(MD5_F, b, c, d, a, 11, 22, 0x895cd7be);
  MD5_STEP(MD5_F, a, b, c, d, 12, 7, 0x6b901122);
  MD5_STEP(MD5_F, d, a, b, c, 13, 12, 0xfd987193);
  MD5_STEP(MD5_F, c, d, a, b, 14, 17, 0xa679438e);
  MD5_STEP(MD5_F, b, c, d, a, 15, 22, 0x49b40821);
  // Round 2
  MD5_STEP(MD5_G, a, b, c, d, 1, 5, 0xf61e2562);
  // In round 2 step i reads word (5i + 1) mod 16: 1, 6, 11, then 16 wraps to 0.
  MD5_STEP(MD5_G, d, a, b, c, 6, 9, 0xc040b340);
  MD5_STEP(MD5_G, c, d, a, b, 11, 14, 0x265e5a51);
  MD5_STEP(MD5_G, b, c, d, a, 0, 20, 0xe9b6c7aa);
  MD5_STEP(MD5_G, a, b, c, d, 5, 5, 0xd62f105d);
  MD5_STEP(MD5_G, d, a, b, c, 10, 9, 0x02441453);
  MD5_STEP(MD5_G, c, d, a, b, 15, 14, 0xd8a1e681);
  MD5_STEP(MD5_G, b, c, d, a, 4, 20, 0xe7d3fbc8);
  MD5_STEP(MD5_G, a, b, c, d, 9, 5, 0x21e1cde6);
  MD5_STEP(MD5_G, d, a, b, c, 14, 9, 0xc33707d6);
  MD5_STEP(MD5_G, c, d, a, b, 3, 14, 0xf4d50d87);
  MD5_STEP(MD5_G, b, c, d, a, 8, 20, 0x455a14ed);
  MD5_STEP(MD5_G, a, b, c, d, 13, 5, 0xa9e3e905);
  MD5_STEP(MD5_G, d, a, b, c, 2, 9, 0xfcefa3f8);
  MD5_STEP(MD5_G, c, d, a, b, 7, 14, 0x676f02d9);
  MD5_STEP(MD5_G, b, c, d, a, 12, 20, 0x8d2a4c8a);
  // Round 3
  MD5_STEP(MD5_H, a, b, c, d, 5, 4, 0xfffa3942);
  // In round 3 step i reads word (3i + 5) mod 16: 5, 8, 11, 14, then 17 wraps to 1.
  MD5_STEP(MD5_H, d, a, b, c, 8, 11, 0x8771f681);
  MD5_STEP(MD5_H, c, d, a, b, 11, 16, 0x6d9d6122);
  MD5_STEP(MD5_H, b, c, d, a, 14, 23, 0xfde5380c);
  MD5_STEP(MD5_H, a, b, c, d, 1, 4, 0xa4beea44);
  MD5_STEP(MD5_H, d, a, b, c, 4, 11, 0x4bdecfa9);
  MD5_STEP(MD5_H, c, d, a, b, 7, 16, 0xf6bb4b60);
  MD5_STEP(MD5_H, b, c, d, a, 10, 23, 0xbebfbc70);
  MD5_STEP(MD5_H, a, b, c, d, 13, 4, 0x289b7ec6);
  MD5_STEP(MD5_H, d, a, b, c, 0, 11, 0xeaa127fa);
  MD5_STEP(MD5_H, c, d, a, b, 3, 16, 0xd4ef3085);
  MD5_STEP(MD5_H, b, c, d, a, 6, 23, 0x04881d05);
  MD5_STEP(MD5_H, a, b, c, d, 9, 4, 0xd9d4d039);
  MD5_STEP(MD5_H, d, a, b, c, 12, 11, 0xe6db99e5);
  MD5_STEP(MD5_H, c, d, a, b, 15, 16, 0x1fa27cf8);
  MD5_STEP(MD5_H, b, c, d, a, 2, 23, 0xc4ac5665);
  // Round 4
  MD5_STEP(MD5_I, a, b, c, d, 0, 6, 0xf4292244);
  // In round 4 step i reads word 7i mod 16: 0, 7, 14, then 21 wraps to 5.
  MD5_STEP(MD5_I, d, a, b, c, 7, 10, 0x432aff97);
  MD5_STEP(MD5_I, c, d, a, b, 14, 15, 0xab9423a7);
  MD5_STEP(MD5_I, b, c, d, a, 5, 21, 0xfc93a039);
  MD5_STEP(MD5_I, a, b, c, d, 12, 6, 0x655b59c3);
  MD5_STEP(MD5_I, d, a, b, c, 3, 10, 0x8f0ccc92);
  MD5_STEP(MD5_I, c, d, a, b, 10, 15, 0xffeff47d);
  MD5_STEP(MD5_I, b, c, d, a, 1, 21, 0x85845dd1);
  MD5_STEP(MD5_I, a, b, c, d, 8, 6, 0x6fa87e4f);
  MD5_STEP(MD5_I, d, a, b, c, 15, 10, 0xfe2ce6e0);
  MD5_STEP(MD5_I, c, d, a, b, 6, 15, 0xa3014314);
  MD5_STEP(MD5_I, b, c, d, a, 13, 21, 0x4e0811a1);
  MD5_STEP(MD5_I, a, b, c, d, 4, 6, 0xf7537e82);
  MD5_STEP(MD5_I, d, a, b, c, 11, 10, 0xbd3af235);
  MD5_STEP(MD5_I, c, d, a, b, 2, 15, 0x2ad7d2bb);
  MD5_STEP(MD5_I, b, c, d, a, 9, 21, 0xeb86d391);
#undef MD5_STEP
#undef MD5_I
#undef MD5_H
#undef MD5_G
#undef MD5_F
  // Adding the old values back, modulo 2^32, chains this block to the ones before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void md5_init(Md5Context* ctx, uint8_t* out) {
  ctx->bit_count[0] = ctx->bit_count[1] = 0;
  ctx->state[0] = 0x67452301u;
  ctx->state[1] = 0xefcdab89u;
  ctx->state[2] = 0x98badcfeu;
  ctx->state[3] = 0x10325476u;
  // With no caller buffer, out points into the context itself, so a context copied by assignment
  // would still write to the original's digest.
  ctx->out = out ? out : ctx->digest;
}

void md5_init_local(Md5Context* ctx) { md5_init(ctx, nullptr); }

// Completes a pending partial block first, hashes whole blocks straight from the input, and keeps
// the tail of at most 63 bytes for the next call.
int md5_update(Md5Context* ctx, const void* data, int32_t len) {
  if (!data || len <= 0) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // Must be read before the count changes: it is the number of bytes already waiting in block.
  uint32_t have = (ctx->bit_count[0] >> 3) & 0x3F;
  uint32_t bits = (uint32_t)len << 3;
  ctx->bit_count[0] += bits;
  // An unsigned sum smaller than its addend has wrapped, so a carry goes to the high word.
  if (ctx->bit_count[0] < bits) ctx->bit_count[1]++;
  // Restores the three bits lost by the shift above: for len = 2^29, bits is 0 and the high word
  // gains 1.
  ctx->bit_count[1] += (uint32_t)len >> 29;
  size_t n = (size_t)len;
  if (have) {
    size_t take = 64 - have;
    if (n < take) {
      memcpy(ctx->block + have, p, n);
      return 0;
    }
    memcpy(ctx->block + have, p, take);
    transform_block(ctx->state, ctx->block);
    p += take;
    n -= take;
  }
  for (; n >= 64; n -= 64, p += 64) transform_block(ctx->state, p);
  memcpy(ctx->block, p, n);
  return 0;
}

// Padding changes the state and the count, so the context needs md5_init before it can hash
// another message.
void md5_final(Md5Context* ctx) {
  static const uint8_t kPad[64] = {0x80};
  uint8_t count[8];
  // The length is saved before padding, because md5_update counts the padding bytes too.
  store_le32(count, ctx->bit_count[0]);
  store_le32(count + 4, ctx->bit_count[1]);
  uint32_t have = (ctx->bit_count[0] >> 3) & 0x3F;
  // Pads to 56 bytes modulo 64, leaving 8 for the length. With 55 bytes waiting, 1 is added; with
  // 56 there is no room left, so 64 are added and a second block is filled.
  uint32_t pad = have < 56 ? 56 - have : 120 - have;
  md5_update(ctx, kPad, (int32_t)pad);
  md5_update(ctx, count, 8);
  for (int i = 0; i < 4; i++) store_le32(ctx->out + 4 * i, ctx->state[i]);
}

// Valid only after md5_final, and while a caller's buffer given to md5_init still exists.
void md5_hex(const Md5Context* ctx, char* out) { hex_encode(ctx->out, MD5_DIGEST_LEN, out, 1); }

void md5_digest(const void* data, int32_t len, uint8_t* out16) {
  DataPiece piece{data, len > 0 ? (size_t)len : 0};
  md5_digest_iov(&piece, 1, out16);
}

void md5_hex_of(const void* data, int32_t len, char* out33) {
  uint8_t digest[MD5_DIGEST_LEN];
  md5_digest(data, len, digest);
  hex_encode(digest, sizeof digest, out33, 1);
}

// Hashes the pieces as one concatenated message; a null list or a count of 0 gives the MD5 of the
// empty message. The result is written only at the end, after the input has been read.
void md5_digest_iov(const DataPiece* pieces, int32_t count, uint8_t* out16) {
  Md5Context ctx;
  md5_init(&ctx, out16);
  for (int32_t i = 0; pieces && i < count; i++) {
    const uint8_t* p = static_cast<const uint8_t*>(pieces[i].data);
    size_t left = pieces[i].len;
    if (!p) continue;
    // md5_update takes 32-bit lengths; feed big pieces in slices.
    while (left) {
      // A 3 GiB piece goes in as three slices of 1 GiB, each within int32_t.
      int32_t chunk = left > (1u << 30) ? (int32_t)(1u << 30) : (int32_t)left;
      md5_update(&ctx, p, chunk);
      p += chunk;
      left -= (size_t)chunk;
    }
  }
  md5_final(&ctx);
}

void md5_hex_iov(const DataPiece* pieces, int32_t count, char* out33) {
  uint8_t digest[MD5_DIGEST_LEN];
  md5_digest_iov(pieces, count, digest);
  hex_encode(digest, sizeof digest, out33, 1);
}

int md5_matches(const void* data, int32_t len, const uint8_t* digest16) {
  uint8_t digest[MD5_DIGEST_LEN];
  md5_digest(data, len, digest);
  return memcmp(digest, digest16, sizeof digest);
}

// The suffix comes first in the parameters but is hashed last.
void md5_hex_pair(const void* suffix, int32_t suffix_len, const void* data, int32_t len, char* out33) {
  DataPiece pieces[2] = {{data, len > 0 ? (size_t)len : 0}, {suffix, suffix_len > 0 ? (size_t)suffix_len : 0}};
  md5_hex_iov(pieces, 2, out33);
}

// ---- AES-CBC ----------------------------------------------------------------------

static int32_t aes_cbc(int enc, const uint8_t* in, size_t len, const uint8_t* key, size_t key_len, const uint8_t* iv16,
                       uint8_t* out) {
  // Only whole AES keys: a shorter key must never be stretched by reading
  // past its end, nor a longer one silently cut.
  const EVP_CIPHER* cipher = key_len == 32 ? EVP_aes_256_cbc() : key_len == 16 ? EVP_aes_128_cbc() : nullptr;
  if (!cipher || !key || !iv16) return -2;
  // The margin of 32 keeps the padded length, at most 16 bytes more than len, within the int32_t
  // result.
  if (!out || (!in && len) || len > (size_t)INT32_MAX - 32) return -1;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return -1;
  int32_t result = -1;
  int n1 = 0, n2 = 0;
  if (EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv16, enc) != 1) {
    result = -2;
  } else if (EVP_CipherUpdate(ctx, out, &n1, in, (int)len) != 1) {
    result = -1;
  } else if (EVP_CipherFinal_ex(ctx, out + n1, &n2) != 1) {
    // On decryption the final step checks the padding, and earlier blocks may already be in out,
    // so callers must go by the result and not by the buffer.
    if (!enc) LOG_E("dec final failed %d len %d in len %d\n", n1, n2, (int)len);
    result = -1;
  } else {
    // Encryption always adds padding: 16 input bytes give 32, and an empty input gives 16.
    result = n1 + n2;
  }
  EVP_CIPHER_CTX_free(ctx);
  // A failed padding check is an expected outcome (a wrong key, another
  // application's data); leave no error in this thread's queue for a TLS
  // connection on the same thread to mistake for its own.
  if (result < 0) ERR_clear_error();
  return result;
}

int32_t ssl_aes_encrypt(const uint8_t* in, int32_t len, const uint8_t* key, int32_t key_len, const uint8_t* iv16,
                        uint8_t* out) {
  // Negative lengths are caught before the cast to size_t would turn them into huge ones; a bad
  // key length takes precedence.
  if (len < 0 || key_len < 0) return key_len < 0 ? -2 : -1;
  return aes_cbc(1, in, (size_t)len, key, (size_t)key_len, iv16, out);
}

int32_t ssl_aes_decrypt(const uint8_t* in, uint32_t len, const uint8_t* key, uint32_t key_len, const uint8_t* iv16,
                        uint8_t* out) {
  return aes_cbc(0, in, len, key, key_len, iv16, out);
}
