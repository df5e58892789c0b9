// CRC-32/64 check values, MD5 against RFC 1321 and OpenSSL, AES-CBC against
// the openssl command line tool.
#include "runtime/digest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "support/hex.h"

namespace {

// Checks the checksum, MD5 and AES functions against published values and independent
// implementations: a bit-by-bit CRC loop, OpenSSL's EVP digest and the openssl command line tool.
// Inputs come from a small generator that yields the same bytes for the same length and seed, so a
// failure can be repeated from the lengths in its message. The MD5 tests compare the one-shot,
// split and multi-piece calls with the same expected digests. The AES tests run both directions
// through temporary files, then cover refused keys and damaged input.
std::vector<uint8_t> pattern_bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = (uint8_t)(x >> 16);
  }
  return v;
}

std::string openssl_md5_hex(const void* data, size_t n) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(1, EVP_Digest(data, n, md, &len, EVP_md5(), nullptr));
  return hex(md, len);
}

}  // namespace

TEST(Crc, CheckValuesOfTheStandardInput) {
  const char* check = "123456789";
  EXPECT_EQ(0x6C40DF5F0B497347ull, crc64_compute(check, 9));  // CRC-64/ECMA-182
  EXPECT_EQ(0xCBF43926ull, crc32_compute(check, 9));          // CRC-32/ISO-HDLC
  EXPECT_EQ(0u, crc64_compute(check, 0));
  // With no input, the initial all-ones value and the final all-ones XOR cancel out, which gives
  // 0.
  EXPECT_EQ(0u, crc32_compute(check, 0));
  // A null pointer gives 0 even with a non-zero length.
  EXPECT_EQ(0u, crc32_compute(nullptr, 5));
}

TEST(Crc, Crc32UnrolledLoopAgreesWithByteAtATimeAtEveryTailLength) {
  // The 8-bytes-per-round loop and its tail must agree with the bit-serial
  // definition for every remainder.
  auto data = pattern_bytes(100, 7);
  // Lengths 0 to 100 inclusive meet each remainder modulo 8 at least twelve times, with and
  // without full rounds before the tail.
  for (size_t n = 0; n <= data.size(); n++) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
      crc ^= data[i];
      // This is the reflected form of the CRC: the low bit leaves first, and 0xEDB88320 is XORed
      // in when that bit was 1.
      for (int k = 0; k < 8; k++) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    ASSERT_EQ((uint64_t)(crc ^ 0xFFFFFFFFu), crc32_compute(data.data(), n)) << "n=" << n;
  }
}

TEST(Md5, Rfc1321TestSuite) {
  struct Case {
    const char* text;
    const char* hex;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    char out[MD5_HEX_SIZE];
    // Filled with 'x' so that a missing terminator shows up as a longer string instead of being
    // hidden by a zero already there.
    memset(out, 'x', sizeof out);
    md5_hex_of(c.text, (int32_t)strlen(c.text), out);
    EXPECT_STREQ(c.hex, out) << '"' << c.text << '"';
    EXPECT_EQ(openssl_md5_hex(c.text, strlen(c.text)), out);
  }
}

TEST(Md5, MatchesOpenSslAtEveryLengthAndSplit) {
  // Lengths around the 55/56/64-byte padding boundaries and several blocks,
  // fed in one call and in two pieces split at every position.
  auto data = pattern_bytes(300, 3);
  for (size_t n = 0; n <= 200; n++) {
    std::string want = openssl_md5_hex(data.data(), n);
    uint8_t digest[16];
    md5_digest(data.data(), (int32_t)n, digest);
    ASSERT_EQ(want, hex(digest, 16)) << "n=" << n;
    // Below 70 bytes each split position is tried, which covers both sides of the 64-byte block
    // edge. Longer inputs step by 13 to keep the number of runs down.
    for (size_t split = 0; split <= n; split += (n < 70 ? 1 : 13)) {
      Md5Context ctx;
      // Each split needs a freshly initialised context. No output buffer is passed here; the
      // digest is read with md5_hex once md5_final has run.
      md5_init_local(&ctx);
      md5_update(&ctx, data.data(), (int32_t)split);
      md5_update(&ctx, data.data() + split, (int32_t)(n - split));
      md5_final(&ctx);
      char text[MD5_HEX_SIZE];
      md5_hex(&ctx, text);
      ASSERT_EQ(want, text) << "n=" << n << " split=" << split;
    }
  }
}

TEST(Md5, ContextWritesIntoCallerBuffer) {
  uint8_t out[16] = {0};
  Md5Context ctx;
  // md5_final puts the digest into out, so the buffer has to live until then; the hex text can
  // still be taken from the context afterwards.
  md5_init(&ctx, out);
  md5_update(&ctx, "abc", 3);
  md5_final(&ctx);
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", hex(out, 16));
  char text[MD5_HEX_SIZE];
  md5_hex(&ctx, text);
  EXPECT_STREQ("900150983cd24fb0d6963f7d28e17f72", text);
}

TEST(Md5, PiecesPairsAndMatches) {
  uint8_t want[16], got[16];
  md5_digest("abc", 3, want);

  // Only "a" and "bc" count. A piece of length 0 and a null piece with a non-zero length both add
  // nothing, so the result is the digest of "abc".
  DataPiece pieces[] = {{"a", 1}, {"zzz", 0}, {nullptr, 4}, {"bc", 2}};
  md5_digest_iov(pieces, 4, got);
  EXPECT_EQ(0, memcmp(want, got, 16));
  char text[MD5_HEX_SIZE];
  md5_hex_iov(pieces, 4, text);
  EXPECT_STREQ("900150983cd24fb0d6963f7d28e17f72", text);

  md5_hex_pair("c", 1, "ab", 2, text);  // the suffix comes after the bytes
  EXPECT_STREQ("900150983cd24fb0d6963f7d28e17f72", text);
  // A null suffix adds nothing, whatever its length says.
  md5_hex_pair(nullptr, 5, "abc", 3, text);
  EXPECT_STREQ("900150983cd24fb0d6963f7d28e17f72", text);

  // Returns 0 for a match, as memcmp does, so the result must not be read as a boolean.
  EXPECT_EQ(0, md5_matches("abc", 3, want));
  EXPECT_NE(0, md5_matches("abd", 3, want));
}

// ---- AES-CBC ----------------------------------------------------------------------

class AesCli : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestro_aes_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
  }
  // rmdir only removes an empty directory, so both files have to go first.
  void TearDown() override {
    unlink((dir_ + "/in").c_str());
    unlink((dir_ + "/out").c_str());
    rmdir(dir_.c_str());
  }

  // Empty data still creates the file, because the tool needs an input to open. A failed ASSERT
  // leaves only this helper; the caller carries on.
  static void write_file(const std::string& path, const std::vector<uint8_t>& data) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    if (!data.empty()) {
      ASSERT_EQ(data.size(), fwrite(data.data(), 1, data.size(), f));
    }
    fclose(f);
  }
  // A file that cannot be opened reads as empty, the same as empty output. The exit status check
  // in cli() tells the two apart.
  static std::vector<uint8_t> read_file(const std::string& path) {
    std::vector<uint8_t> v;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return v;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) v.insert(v.end(), buf, buf + n);
    fclose(f);
    return v;
  }

  // Runs `openssl enc` over the bytes; the key and IV go in as hex arguments.
  std::vector<uint8_t> cli(bool encrypt, const std::vector<uint8_t>& key, const uint8_t* iv,
                           const std::vector<uint8_t>& input) {
    write_file(dir_ + "/in", input);
    // The key length picks the cipher. Passing the key with -K uses it as it is, with no password
    // derivation that would make the outputs differ.
    std::string cmd = "openssl enc -" + std::string(key.size() == 32 ? "aes-256-cbc" : "aes-128-cbc") +
                      (encrypt ? " -e" : " -d") + " -K " + hex(key.data(), key.size()) + " -iv " + hex(iv, 16) +
                      " -in " + dir_ + "/in -out " + dir_ + "/out 2>/dev/null";
    int rc = system(cmd.c_str());
    EXPECT_EQ(0, rc) << cmd;
    return read_file(dir_ + "/out");
  }

  std::string dir_;
};

TEST_F(AesCli, EncryptAndDecryptMatchTheCommandLineTool) {
  for (size_t key_len : {16u, 32u}) {
    auto key = pattern_bytes(key_len, (uint32_t)key_len);
    auto iv = pattern_bytes(16, 99);
    for (size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 100u}) {
      auto plain = pattern_bytes(n, (uint32_t)(n + 1));
      // Padding adds 1 to 16 bytes, so n + 16 is always enough: 15 bytes become 16, while 16 bytes
      // become 32.
      std::vector<uint8_t> ours(n + 16);
      int32_t len = ssl_aes_encrypt(plain.data(), (int32_t)n, key.data(), (int32_t)key_len, iv.data(), ours.data());
      ASSERT_EQ((int32_t)((n / 16 + 1) * 16), len) << "key " << key_len << " n " << n;  // full padding block
      ours.resize((size_t)len);
      EXPECT_EQ(cli(true, key, iv.data(), plain), ours) << "key " << key_len << " n " << n;

      std::vector<uint8_t> back(ours.size() + 16);
      int32_t blen = ssl_aes_decrypt(ours.data(), (uint32_t)ours.size(), key.data(), (uint32_t)key_len, iv.data(),
                                     back.data());
      ASSERT_EQ((int32_t)n, blen);
      back.resize((size_t)blen);
      EXPECT_EQ(plain, back);
      EXPECT_EQ(cli(false, key, iv.data(), ours), back);
    }
  }
}

TEST(Aes, OnlyWholeKeysAreAccepted) {
  uint8_t key[40], iv[16] = {0}, out[64];
  for (size_t i = 0; i < sizeof key; i++) key[i] = (uint8_t)i;
  const uint8_t plain[16] = {1, 2, 3};
  // 24 bytes would be a valid AES-192 key, but only 16 and 32 are accepted here. For decryption
  // the cast turns -1 into 4294967295, which must be refused as well.
  for (int32_t bad : {0, 1, 8, 15, 17, 24, 31, 33, 40, -1}) {
    EXPECT_EQ(-2, ssl_aes_encrypt(plain, 16, key, bad, iv, out)) << bad;
    // 32 is a whole number of blocks, so the key length is the only reason left for the refusal.
    EXPECT_EQ(-2, ssl_aes_decrypt(out, 32, key, (uint32_t)bad, iv, out)) << bad;
  }
  EXPECT_EQ(-2, ssl_aes_encrypt(plain, 16, nullptr, 16, iv, out));
  EXPECT_EQ(-2, ssl_aes_encrypt(plain, 16, key, 16, nullptr, out));
  // A negative input length gives -1, while a missing or badly sized key or a missing IV gives -2.
  EXPECT_EQ(-1, ssl_aes_encrypt(plain, -1, key, 16, iv, out));
}

TEST(Aes, WrongKeyOrDamagedInputFailsDecryption) {
  uint8_t key[16], other[16], iv[16];
  // The two keys differ in each byte, and the fixed values make the outcome of the wrong-key check
  // the same on each run.
  for (int i = 0; i < 16; i++) key[i] = (uint8_t)i, other[i] = (uint8_t)(i + 1), iv[i] = (uint8_t)(3 * i);
  const char* text = "a private profile field";
  uint8_t enc[64], dec[64];
  int32_t n = ssl_aes_encrypt((const uint8_t*)text, (int32_t)strlen(text), key, 16, iv, enc);
  // The text has 23 bytes, which padding rounds up to two blocks: (23 / 16 + 1) * 16 = 32.
  ASSERT_EQ(32, n);
  // A wrong key almost always leaves invalid padding; with this key pair it does.
  EXPECT_EQ(-1, ssl_aes_decrypt(enc, 32, other, 16, iv, dec));
  // Not a whole number of blocks.
  EXPECT_EQ(-1, ssl_aes_decrypt(enc, 31, key, 16, iv, dec));
  // Padded ciphertext is at least one block long even for an empty text, so a length of 0 is an
  // error and not an empty result.
  EXPECT_EQ(-1, ssl_aes_decrypt(enc, 0, key, 16, iv, dec));
  // In place works: the EVP layer allows out == in.
  memcpy(dec, enc, 32);
  ASSERT_EQ((int32_t)strlen(text), ssl_aes_decrypt(dec, 32, key, 16, iv, dec));
  EXPECT_EQ(0, memcmp(text, dec, strlen(text)));
}
