// Checksums, MD5 and AES-CBC helpers.
//
// CRC-64/ECMA-182, CRC-32 (ISO-HDLC) and MD5 (RFC 1321) are computed here,
// table-driven, without the crypto library; AES-CBC goes through OpenSSL's EVP
// cipher interface. MD5 serves cache names, digest authentication and key
// derivation inside the end-to-end code; it is not a security hash on its own.
#pragma once

#include <cstddef>
#include <cstdint>

// One piece of a multi-piece digest input. Pieces with no data or length 0
// are skipped.
struct DataPiece {
  const void* data;
  size_t len;
};

// CRC-64/ECMA-182: polynomial 0x42F0E1EBA9EA3693, not reflected, initial value
// 0, no final XOR ("123456789" -> 0x6C40DF5F0B497347).
uint64_t crc64_compute(const void* data, uint64_t count);
// CRC-32/ISO-HDLC: reflected 0xEDB88320, initial value and final XOR
// 0xFFFFFFFF ("123456789" -> 0xCBF43926), in the low 32 bits.
uint64_t crc32_compute(const void* data, uint64_t count);

enum { MD5_DIGEST_LEN = 16, MD5_HEX_SIZE = 33 };

struct Md5Context {
  uint32_t bit_count[2];  // message bits processed, low word first
  uint32_t state[4];      // chaining values A, B, C, D
  uint8_t block[64];      // partial input block
  uint8_t digest[16];     // the context's own digest area
  uint8_t* out;           // where md5_final writes: the caller's buffer or digest
};

// out: 16 bytes that md5_final fills, or NULL for the context's own area.
void md5_init(Md5Context* ctx, uint8_t* out);
void md5_init_local(Md5Context* ctx);
// len must not be negative (a negative length adds nothing). 0.
int md5_update(Md5Context* ctx, const void* data, int32_t len);
// Pads and writes the 16-byte digest to ctx->out.
void md5_final(Md5Context* ctx);
// One 64-byte block step over the chaining values.
void md5_transform(uint32_t state[4], const uint32_t words[16]);
// 32 lower-case hex characters of the digest at ctx->out, then a NUL.
void md5_hex(const Md5Context* ctx, char* out);
void md5_digest(const void* data, int32_t len, uint8_t* out16);
void md5_hex_of(const void* data, int32_t len, char* out33);
void md5_digest_iov(const DataPiece* pieces, int32_t count, uint8_t* out16);
void md5_hex_iov(const DataPiece* pieces, int32_t count, char* out33);
// 0 when the MD5 of the bytes equals digest16, else non-zero.
int md5_matches(const void* data, int32_t len, const uint8_t* digest16);
// Hex MD5 of data followed by suffix (data alone when suffix is NULL).
void md5_hex_pair(const void* suffix, int32_t suffix_len, const void* data, int32_t len, char* out33);

// AES-CBC with PKCS#7 padding: AES-256 for a 32-byte key, AES-128 for a 16-byte
// key; any other key length is refused. out must hold len + 16 bytes.
// Answers the output length; -2 when the cipher cannot be set up (also a bad
// key length); -1 otherwise (on decryption mostly a wrong key or IV: bad
// padding).
int32_t ssl_aes_encrypt(const uint8_t* in, int32_t len, const uint8_t* key, int32_t key_len, const uint8_t* iv16,
                        uint8_t* out);
int32_t ssl_aes_decrypt(const uint8_t* in, uint32_t len, const uint8_t* key, uint32_t key_len, const uint8_t* iv16,
                        uint8_t* out);
