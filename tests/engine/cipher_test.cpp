// Message cipher: round trips, tag lengths, tamper detection, and byte-exact
// cross-checks against an independent implementation (Python's
// "cryptography" package) for the same key, IV and data.
#include "engine/cipher.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include "support/command.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/strutil.h"
#include "support/hex.h"

namespace {

// Shared by the helpers and tests below for keys, messages and output buffers of varying length.
typedef std::vector<uint8_t> Bytes;

// Repeatable test data. Since i * 7 alone repeats every 256 bytes, i >> 8 shifts each further
// block by one: with seed 1, byte 0 is 1 and byte 256 is 1 + 1792 + 1, which is 2 modulo 256.
// Blocks swapped or repeated by mistake therefore show up.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

std::string run(const std::string& cmd, bool* ok) { return run_command(cmd, ok); }

// The reference: encrypts with the same layout (ciphertext, then the cipher's
// tag or HMAC-SHA256 of the ciphertext cut to t bytes).
const char kReference[] =
    "import sys,hmac,hashlib\n"
    "from cryptography.hazmat.primitives.ciphers import Cipher,algorithms,modes\n"
    "from cryptography.hazmat.primitives import padding\n"
    "from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305\n"
    "a=sys.argv[1:]\n"
    "for i in range(0,len(a),7):\n"
    " n,k,iv,hk,aad,pt,t=a[i:i+7]\n"
    " k=bytes.fromhex(k)[:32];iv=bytes.fromhex(iv);aad=bytes.fromhex(aad);pt=bytes.fromhex(pt);t=int(t)\n"
    " if n==\"aes-256-gcm\":\n"
    "  e=Cipher(algorithms.AES(k),modes.GCM(iv[:12])).encryptor()\n"
    "  e.authenticate_additional_data(aad)\n"
    "  out=e.update(pt)+e.finalize()+e.tag[:t]\n"
    " elif n==\"chacha20-poly1305\":\n"
    "  r=ChaCha20Poly1305(k).encrypt(iv[:12],pt,aad)\n"
    "  out=r[:-16]+r[-16:][:t]\n"
    " else:\n"
    "  if n==\"aes-256-cbc\":\n"
    "   p=padding.PKCS7(128).padder();d=p.update(pt)+p.finalize()\n"
    "   e=Cipher(algorithms.AES(k),modes.CBC(iv)).encryptor()\n"
    "  else:\n"
    "   d=pt;e=Cipher(algorithms.ChaCha20(k,iv),None).encryptor()\n"
    "  out=e.update(d)+e.finalize()\n"
    "  if hk!=\"-\": out+=hmac.new(hk.encode(),out,hashlib.sha256).digest()[:t]\n"
    " print(out.hex())\n";

// Empty when no suitable interpreter is found. Callers test for that before they build a command
// from it.
const std::string& python() { return python_with_cryptography(); }

// One message for the reference script. The tag length is always explicit here, because the script
// has no automatic choice of its own.
struct RefCase {
  const char* cipher;
  MessageCipherParams params;
  Bytes aad, pt;
  uint32_t tag;
};

// The reference's output (hex) for every case, from one interpreter run.
std::vector<std::string> reference(const std::vector<RefCase>& cases) {
  // The script is passed inside single quotes, so it must not contain one itself.
  std::string cmd = python() + " -c '" + kReference + "'";
  for (const RefCase& c : cases) {
    const MessageCipherParams& p = c.params;
    // Seven arguments per case, matching the step of 7 in the script. An empty argument would
    // vanish in the shell and shift those after it, so the two values that can be empty are quoted
    // and a missing HMAC key is written as "-".
    cmd += std::string(" ") + c.cipher + " " + hex(p.key, sizeof(p.key)) + " " + hex(p.iv, sizeof(p.iv)) + " " +
           (p.hmac_key[0] ? p.hmac_key : "-") + " '" + hex(c.aad) + "' '" + hex(c.pt) + "' " + std::to_string(c.tag);
  }
  bool ok;
  const std::string out = run(cmd, &ok);
  EXPECT_TRUE(ok);
  std::vector<std::string> lines;
  size_t start = 0;
  // Splits at line ends and also takes the text after the last one. "a\nb" gives two lines, but
  // "a\nb\n" would give a third, empty one, so the count below holds only for output without a
  // final newline.
  while (start <= out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(cases.size(), lines.size());
  // After a failed run the result may be short. Padding it with empty strings lets callers index
  // it by case, where they get a mismatch instead of reading past the end.
  lines.resize(cases.size());
  return lines;
}

// The two flags decide what a test expects: with either set the output carries a tag, and with
// both clear there is none and nothing detects a change.
struct CipherCase {
  const char* name;
  bool aead;
  bool hmac;  // non-AEAD ciphers: with an HMAC key
};

// The two AEAD ciphers, then CBC and ChaCha20 once with an HMAC key and once without, so loops
// over the table cover tagged and untagged output.
const CipherCase kCiphers[] = {
    {"aes-256-gcm", true, false}, {"chacha20-poly1305", true, false}, {"aes-256-cbc", false, true},
    {"ChaCha20", false, true},    {"aes-256-cbc", false, false},      {"ChaCha20", false, false},
};

// Gives each test its own initialised MessageCipher, and wraps encryption and decryption so that
// the output vector has exactly the returned length after a success.
class CipherTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, message_cipher_init(&mc_)); }
  void TearDown() override { message_cipher_release(&mc_); }

  // Key and IV are fixed so that the output can be compared byte by byte with the reference. Tests
  // that need other values change the returned copy.
  MessageCipherParams params(const char* name, bool hmac) {
    MessageCipherParams p;
    // The zeroes matter: an empty hmac_key means no HMAC, and the unset cipher pointer leaves the
    // choice to cipher_name.
    memset(&p, 0, sizeof(p));
    for (size_t i = 0; i < sizeof(p.key); i++) p.key[i] = static_cast<uint8_t>(0x40 + i);
    for (size_t i = 0; i < sizeof(p.iv); i++) p.iv[i] = static_cast<uint8_t>(0xA0 + 3 * i);
    // 32 characters and the NUL, so the field needs at least 33 bytes.
    if (hmac) strcpy(p.hmac_key, "0123456789abcdef0123456789abcdef");
    // Only the pointer is stored, so the name must outlive the parameters. Null leaves the choice
    // to the default cipher.
    p.cipher_name = name;
    return p;
  }

  int encrypt(const MessageCipherParams& p, const Bytes& pt, const Bytes& aad, uint32_t t, Bytes* out) {
    // The 32 spare bytes cover the worst case of 16 bytes of CBC padding and a 16-byte tag. A tag
    // length t of 0 asks for the automatic one.
    out->assign(pt.size() + 32, 0);
    int n = encrypt_data_aad(&mc_, &p, pt.data(), static_cast<uint32_t>(pt.size()), t, aad.data(),
                             static_cast<uint32_t>(aad.size()), out->data());
    if (n >= 0) out->resize(static_cast<size_t>(n));
    return n;
  }
  int decrypt(const MessageCipherParams& p, const Bytes& ct, const Bytes& aad, uint32_t t, Bytes* out) {
    // Filled with 0xAA so that a test can tell bytes never written from bytes wiped to zero. After
    // a failure the vector keeps its full size, which the tamper test relies on.
    out->assign(ct.size() + 32, 0xAA);
    int n = decrypt_data_aad(&mc_, &p, ct.data(), static_cast<uint32_t>(ct.size()), t, aad.data(),
                             static_cast<uint32_t>(aad.size()), out->data());
    if (n >= 0) out->resize(static_cast<size_t>(n));
    return n;
  }

  MessageCipher mc_ = {};
};

// The limits differ by direction because the size excludes the tag when encrypting and includes it
// when decrypting. 252 + 4 = 256 still gives 4 on the way back, 253 + 8 = 261 gives 8, 4088 + 8 =
// 4096 gives 8, and 4089 + 16 = 4105 gives 16.
TEST(TagLength, Thresholds) {
  struct {
    size_t s;
    int encrypting;
    uint32_t tag;
  } cases[] = {
      {0, 1, 4}, {252, 1, 4}, {253, 1, 8}, {4088, 1, 8}, {4089, 1, 16},
      {0, 0, 4}, {256, 0, 4}, {257, 0, 8}, {4096, 0, 8}, {4097, 0, 16},
  };
  for (const auto& c : cases) EXPECT_EQ(c.tag, tag_length_for(c.s, c.encrypting)) << c.s << " enc " << c.encrypting;
}

TEST_F(CipherTest, AutomaticTagLengthOfEncryptedSize) {
  // Output = plaintext + tag for the AEAD cipher; associated data counts.
  struct {
    // The associated data adds to the size that selects the tag but not to the output: 200 + 52 =
    // 252 takes 4 bytes and gives 204, while 200 + 53 = 253 takes 8 and gives 208.
    size_t plain, aad, out;
  } cases[] = {{252, 0, 256}, {253, 0, 261}, {4088, 0, 4096}, {4089, 0, 4105}, {200, 52, 204}, {200, 53, 208}};
  MessageCipherParams p = params("aes-256-gcm", false);
  for (const auto& c : cases) {
    Bytes ct;
    EXPECT_EQ(static_cast<int>(c.out), encrypt(p, pattern(c.plain, 1), pattern(c.aad, 2), 0, &ct))
        << c.plain << "+" << c.aad;
  }
}

TEST_F(CipherTest, RoundTripEveryCipherAndSize) {
  // Chosen on both sides of the 16-byte block and of the tag limits at 252 and 4088.
  const size_t sizes[] = {1, 15, 16, 17, 240, 245, 252, 253, 256, 1000, 4080, 4088, 4089, 5000};
  for (const CipherCase& cc : kCiphers) {
    MessageCipherParams p = params(cc.name, cc.hmac);
    for (size_t n : sizes) {
      // The 37 bytes move some messages over a limit: 240 alone takes a 4-byte tag, but 240 + 37 =
      // 277 takes 8.
      for (size_t aad_len : {size_t(0), size_t(37)}) {
        const Bytes pt = pattern(n, static_cast<uint8_t>(n));
        const Bytes aad = pattern(aad_len, 9);
        Bytes ct, back;
        // Both directions get a tag length of 0, so the decrypting side has to arrive at the same
        // length from the sizes alone.
        ASSERT_GT(encrypt(p, pt, aad, 0, &ct), 0) << cc.name << " " << n;
        ASSERT_EQ(static_cast<int>(n), decrypt(p, ct, aad, 0, &back))
            << cc.name << " hmac " << cc.hmac << " size " << n << " aad " << aad_len;
        EXPECT_EQ(pt, back);
      }
    }
  }
}

// Both directions are checked against the reference: its output must equal ours, and ours must
// decrypt it. Without that, an error made alike in encryption and decryption would pass the round
// trips.
TEST_F(CipherTest, MatchesIndependentImplementation) {
  if (python().empty()) GTEST_SKIP() << "no python3 with the cryptography package";
  std::vector<RefCase> cases;
  std::vector<Bytes> ours;
  for (const CipherCase& cc : kCiphers) {
    for (size_t n : {size_t(1), size_t(33), size_t(250), size_t(300), size_t(4100)}) {
      // Odd sizes (1 and 33) carry 11 bytes of associated data and even ones carry none. The tag
      // starts as 0 and is filled in on the next line.
      RefCase c = {cc.name, params(cc.name, cc.hmac), pattern(n % 2 ? 11 : 0, 5), pattern(n, 3), 0};
      // The script is told the length that our side picks by itself for the same sizes.
      c.tag = tag_length_for(c.pt.size() + c.aad.size(), 1);
      Bytes ct;
      ASSERT_GT(encrypt(c.params, c.pt, c.aad, 0, &ct), 0);
      cases.push_back(c);
      ours.push_back(ct);
    }
  }
  const std::vector<std::string> expect = reference(cases);
  for (size_t i = 0; i < cases.size(); i++) {
    const RefCase& c = cases[i];
    EXPECT_EQ(expect[i], hex(ours[i])) << c.cipher << " hmac " << (c.params.hmac_key[0] != 0) << " size "
                                       << c.pt.size();
    // And the reference's output decrypts here.
    Bytes back;
    EXPECT_EQ(static_cast<int>(c.pt.size()), decrypt(c.params, from_hex(expect[i]), c.aad, 0, &back)) << c.cipher;
    EXPECT_EQ(c.pt, back);
  }
}

// A non-zero tag length replaces the automatic one, which for 100 + 8 bytes would be 4.
TEST_F(CipherTest, GivenTagLengthIsUsed) {
  // 12 under GCM (as given, not automatic); 16 under HMAC-tagged CBC.
  struct {
    const char* name;
    bool hmac;
    uint32_t t;
    // 100 bytes plus the tag, except for CBC, which first pads 100 to 112: 112 + 16 = 128.
    int out_len;
  } table[] = {{"aes-256-gcm", false, 12, 112},
               {"chacha20-poly1305", false, 16, 116},
               {"aes-256-cbc", true, 16, 128},
               {"ChaCha20", true, 4, 104}};
  const Bytes pt = pattern(100, 4), aad = pattern(8, 1);
  std::vector<RefCase> cases;
  std::vector<Bytes> ours;
  for (const auto& row : table) {
    MessageCipherParams p = params(row.name, row.hmac);
    Bytes ct, back;
    EXPECT_EQ(row.out_len, encrypt(p, pt, aad, row.t, &ct)) << row.name;
    EXPECT_EQ(100, decrypt(p, ct, aad, row.t, &back)) << row.name;
    cases.push_back({row.name, p, aad, pt, row.t});
    ours.push_back(ct);
  }
  // Only the comparison depends on Python; the length and round-trip checks above run without it.
  if (!python().empty()) {
    const std::vector<std::string> expect = reference(cases);
    for (size_t i = 0; i < cases.size(); i++) EXPECT_EQ(expect[i], hex(ours[i])) << cases[i].cipher;
  }
  // Longer tags than any cipher's are refused.
  MessageCipherParams p = params("aes-256-gcm", false);
  Bytes ct;
  // 17 is one more than the longest tag, 16.
  EXPECT_EQ(-1, encrypt(p, pt, aad, 17, &ct));
}

// A single flipped bit must be detected wherever it lies. The two kinds of cipher differ in what
// is left in the output buffer and in where the failure is logged.
TEST_F(CipherTest, TamperedInputFails) {
  const Bytes pt = pattern(300, 8), aad = pattern(16, 3);
  struct {
    const char* name;
    bool hmac;
    // Null means that this stream is not checked for the case. HMAC failures are looked for on
    // stdout, OpenSSL failures on stderr.
    const char* stdout_text;  // the log line
    const char* stderr_text;
  } cases[] = {
      {"aes-256-gcm", false, nullptr, "EVP_CipherFinal_ex failed"},
      {"chacha20-poly1305", false, nullptr, "EVP_CipherFinal_ex failed"},
      {"aes-256-cbc", true, "hmac failed", nullptr},
      {"ChaCha20", true, "hmac failed", nullptr},
  };
  for (const auto& c : cases) {
    MessageCipherParams p = params(c.name, c.hmac);
    Bytes ct;
    ASSERT_GT(encrypt(p, pt, aad, 0, &ct), 0);
    // A flipped byte in the body, and one in the tag.
    for (size_t at : {size_t(5), ct.size() - 1}) {
      Bytes bad = ct;
      bad[at] ^= 0x01;
      Bytes out;
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      const int n = decrypt(p, bad, aad, 0, &out);
      const std::string so = testing::internal::GetCapturedStdout();
      const std::string se = testing::internal::GetCapturedStderr();
      EXPECT_EQ(-1, n) << c.name << " at " << at;
      // Looks at OpenSSL's error queue without removing anything. An entry left behind could later
      // be taken for the failure of an unrelated call on this thread.
      EXPECT_EQ(0u, ERR_peek_error()) << c.name;
      if (c.stdout_text) {
        EXPECT_NE(std::string::npos, so.find(c.stdout_text)) << c.name;
        // The HMAC check comes first: nothing was decrypted into the output.
        EXPECT_EQ(Bytes(bad.size() + 32, 0xAA), out) << c.name;
      }
      if (c.stderr_text) {
        EXPECT_NE(std::string::npos, se.find(c.stderr_text)) << c.name;
        // What was decrypted before the tag check is wiped.
        EXPECT_EQ(Bytes(pt.size(), 0), Bytes(out.begin(), out.begin() + pt.size())) << c.name;
      }
    }
  }
}

// For ciphers with an HMAC the tag covers only the ciphertext, so changed associated data goes
// unnoticed there. Callers who depend on that data being verified need an AEAD cipher.
TEST_F(CipherTest, AssociatedDataEntersOnlyTheAeadTag) {
  const Bytes pt = pattern(64, 2), aad = pattern(20, 7);
  Bytes other = aad;
  // The length stays the same, so both sides still choose the same tag length and only the content
  // differs.
  other[0] ^= 0x80;
  for (const CipherCase& cc : kCiphers) {
    MessageCipherParams p = params(cc.name, cc.hmac);
    Bytes ct, out;
    ASSERT_GT(encrypt(p, pt, aad, 0, &ct), 0);
    testing::internal::CaptureStderr();
    const int n = decrypt(p, ct, other, 0, &out);
    testing::internal::GetCapturedStderr();
    // 64 is the full plaintext length, also for CBC, whose padding has been removed again.
    EXPECT_EQ(cc.aead ? -1 : 64, n) << cc.name;
  }
  // For an HMAC-tagged cipher it still counts towards the automatic length:
  // 200 + 60 bytes take an 8-byte tag.
  MessageCipherParams p = params("ChaCha20", true);
  Bytes ct;
  // 260 bytes are over the limit of 252, hence 200 + 8 = 208.
  EXPECT_EQ(208, encrypt(p, pattern(200, 1), pattern(60, 1), 0, &ct));
}

// A tagged input has to be strictly longer than its tag; equal length already means that no
// ciphertext is left.
TEST_F(CipherTest, InputNoLongerThanTagIsRefused) {
  for (const CipherCase& cc : kCiphers) {
    MessageCipherParams p = params(cc.name, cc.hmac);
    // The two rows without a tag have no such limit; one of them is covered after the loop.
    if (!cc.aead && !cc.hmac) continue;
    Bytes out;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Four bytes select the automatic 4-byte tag and so consist of nothing else. The next line
    // does the same with a given length of 8.
    EXPECT_EQ(-1, decrypt(p, pattern(4, 1), Bytes(), 0, &out)) << cc.name;
    EXPECT_EQ(-1, decrypt(p, pattern(8, 1), Bytes(), 8, &out)) << cc.name;
    // Refused before any work: nothing is logged.
    EXPECT_EQ("", testing::internal::GetCapturedStdout()) << cc.name;
    EXPECT_EQ("", testing::internal::GetCapturedStderr()) << cc.name;
  }
  // A stream cipher without a tag has no minimum length.
  MessageCipherParams plain = params("ChaCha20", false);
  Bytes ct, back;
  ASSERT_EQ(3, encrypt(plain, pattern(3, 1), Bytes(), 0, &ct));
  EXPECT_EQ(3, decrypt(plain, ct, Bytes(), 0, &back));
  EXPECT_EQ(pattern(3, 1), back);
  // An empty GCM message encrypts to its tag alone, which is too short to
  // decrypt.
  MessageCipherParams gcm = params("aes-256-gcm", false);
  Bytes tag_only, out;
  // Encryption accepts the empty message that decryption then refuses, so an empty message does
  // not survive a round trip.
  EXPECT_EQ(4, encrypt(gcm, Bytes(), Bytes(), 0, &tag_only));
  EXPECT_EQ(-1, decrypt(gcm, tag_only, Bytes(), 0, &out));
}

TEST_F(CipherTest, WrongKeyFails) {
  for (const CipherCase& cc : kCiphers) {
    if (!cc.aead && !cc.hmac) continue;
    MessageCipherParams p = params(cc.name, cc.hmac);
    Bytes ct, out;
    ASSERT_GT(encrypt(p, pattern(50, 1), Bytes(), 0, &ct), 0);
    // Changes one bit in the last byte of the 32-byte key, so a cipher that ignored the end of the
    // key would be noticed.
    p.key[31] ^= 1;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int n = decrypt(p, ct, Bytes(), 0, &out);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    // The HMAC key is separate from the cipher key: CBC/ChaCha20 still pass
    // the tag and give the wrong bytes (or bad padding).
    if (cc.hmac) {
      // Both outcomes are legitimate. Under CBC the garbled padding usually fails but can look
      // valid by chance, and ChaCha20 has no padding to fail on.
      EXPECT_TRUE(n == -1 || out != pattern(50, 1)) << cc.name;
    } else {
      EXPECT_EQ(-1, n) << cc.name;
    }
  }
}

// The order of choice is the cipher object in the parameters, then cipher_name, then the default
// of the MessageCipher. The steps depend on each other, because the default set early on is what
// the later fallbacks must return.
TEST_F(CipherTest, CipherSelection) {
  MessageCipherParams p = params(nullptr, false);
  // Compared by NID, because a fetched cipher object need not be the same pointer as the one
  // OpenSSL's own getter returns.
  EXPECT_EQ(EVP_CIPHER_nid(EVP_aes_256_gcm()), EVP_CIPHER_nid(message_cipher_select(&mc_, &p)));
  EXPECT_EQ(0, message_cipher_set_default(&mc_, "chacha20-poly1305"));
  EXPECT_EQ(EVP_CIPHER_nid(EVP_chacha20_poly1305()), EVP_CIPHER_nid(message_cipher_select(&mc_, &p)));
  EXPECT_EQ(-1, message_cipher_set_default(&mc_, "no-such-cipher"));
  // The failed call must not have disturbed the default set before it.
  EXPECT_EQ(EVP_CIPHER_nid(EVP_chacha20_poly1305()), EVP_CIPHER_nid(message_cipher_select(&mc_, &p)));
  p.cipher_name = "aes-256-cbc";
  EXPECT_EQ(EVP_CIPHER_nid(EVP_aes_256_cbc()), EVP_CIPHER_nid(message_cipher_select(&mc_, &p)));
  p.cipher_name = "no-such-cipher";
  // An unknown name is not an error here; the default is used silently.
  EXPECT_EQ(EVP_CIPHER_nid(EVP_chacha20_poly1305()), EVP_CIPHER_nid(message_cipher_select(&mc_, &p)));
  // With an object set, the name on the next line no longer counts, although it is valid.
  p.cipher = EVP_chacha20();
  p.cipher_name = "aes-256-cbc";
  EXPECT_EQ(EVP_CIPHER_nid(EVP_chacha20()), EVP_CIPHER_nid(message_cipher_select(&mc_, &p)));
  EXPECT_EQ(nullptr, cipher_by_name(nullptr));
  // Fetched once: every lookup of a name (in any case) gives the same object.
  EXPECT_EQ(cipher_by_name("AES-256-GCM"), cipher_by_name("aes-256-gcm"));
  EXPECT_EQ(cipher_aes_256_gcm(), cipher_by_name("aes-256-gcm"));

  // Released in the middle of the test to see what it resets: both contexts become null and the
  // default returns to AES-256-GCM.
  message_cipher_release(&mc_);
  EXPECT_EQ(nullptr, mc_.cipher_ctx);
  EXPECT_EQ(nullptr, mc_.decrypt_ctx);
  EXPECT_EQ(EVP_CIPHER_nid(EVP_aes_256_gcm()), EVP_CIPHER_nid(mc_.default_cipher));
  // Initialised again so that TearDown finds the object as SetUp left it.
  ASSERT_EQ(0, message_cipher_init(&mc_));
}

TEST_F(CipherTest, HmacTag) {
  MessageCipherParams p = params("ChaCha20", true);
  const Bytes data = pattern(77, 6);
  uint8_t full[40];
  // 40 is more than SHA-256 yields, so the result is the full 32 bytes. A shorter request gets the
  // first bytes of the same tag, as the comparison below shows.
  EXPECT_EQ(32u, hmac_sha256_tag(&mc_, &p, data.data(), data.size(), full, 40));
  uint8_t cut[8];
  EXPECT_EQ(8u, hmac_sha256_tag(&mc_, &p, data.data(), data.size(), cut, 8));
  EXPECT_EQ(0, memcmp(full, cut, 8));
  if (python().empty()) return;
  bool ok;
  // The key is passed as text and encoded as it stands. Although it looks like hex, the HMAC uses
  // its 32 characters and not 16 decoded bytes.
  const std::string expect = run(python() +
                                     " -c 'import hmac,hashlib,sys; print(hmac.new(sys.argv[1].encode(), "
                                     "bytes.fromhex(sys.argv[2]), hashlib.sha256).hexdigest())' " +
                                     p.hmac_key + " " + hex(data),
                                 &ok);
  EXPECT_EQ(expect, hex(full, 32));
}

// Published test values for short inputs, then the default digest, an unknown name and a buffer
// that is too small.
TEST(Digest, KnownValuesAndBounds) {
  uint8_t out[64];
  EXPECT_EQ(32u, digest_sha256("abc", 3, out, sizeof(out)));
  EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", hex(out, 32));
  EXPECT_EQ(16u, digest_md5("", 0, out, sizeof(out)));
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", hex(out, 16));
  EXPECT_EQ(20u, digest_sha1("abc", 3, out, sizeof(out)));
  EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", hex(out, 20));
  // A null name selects SHA-1, which the 20 bytes and the value below confirm.
  EXPECT_EQ(20u, digest_named("abc", 3, out, sizeof(out), nullptr));
  EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", hex(out, 20));
  EXPECT_EQ(32u, digest_named("abc", 3, out, sizeof(out), "SHA256"));
  EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", hex(out, 32));

  testing::internal::CaptureStderr();
  EXPECT_EQ(0u, digest_named("abc", 3, out, sizeof(out), "no-such-digest"));
  // A buffer too small for the digest is refused rather than overrun.
  uint8_t small[20];
  // 20 bytes would do for SHA-1 but not for the 32 bytes of SHA-256; 0 reports the refusal.
  EXPECT_EQ(0u, digest_sha256("abc", 3, small, sizeof(small)));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("EVP_Digest failed"));
}

// A thread keeps a context for each of the first few digest kinds it makes
// and starts the others in one they share: with more kinds than it keeps,
// interleaved, each digest is still its own kind's over its own input alone
// (no state carried over from the digest before, none handed to another
// kind).
TEST(Digest, MoreKindsThanKeptInterleaved) {
  const char* const kNames[] = {"SHA256", "MD5", "SHA1", "SHA512", "SHA224", "SHA384"};
  std::vector<uint8_t> data(300);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7 + 3);
  for (int round = 0; round < 3; round++) {
    for (size_t k = 0; k < sizeof kNames / sizeof kNames[0]; k++) {
      // Each round starts one name further on: round 0 begins with SHA256, round 1 with MD5. The
      // digest that comes before a given kind at the change of rounds thus varies as well.
      const char* name = kNames[(k + size_t(round)) % (sizeof kNames / sizeof kNames[0])];
      // 300 down to 295 bytes in round 0 and 100 down to 95 in round 2. Input left over from an
      // earlier digest would therefore change the result.
      const size_t len = data.size() - size_t(round) * 100 - k;  // each digest a different input
      uint8_t got[64], expect[64];
      unsigned int n = 0;
      // The one-shot call serves as the reference, as it does not go through digest_named and the
      // contexts it keeps.
      ASSERT_EQ(1, EVP_Digest(data.data(), len, expect, &n, EVP_get_digestbyname(name), nullptr)) << name;
      ASSERT_EQ(n, digest_named(data.data(), len, got, sizeof got, name)) << name << " round " << round;
      EXPECT_EQ(hex(expect, n), hex(got, n)) << name << " round " << round;
    }
  }
}

// With a password the key and IV are derived and repeatable; without one they are random. The
// cipher decides both lengths.
TEST_F(CipherTest, SetKeyFromPasswordOrRandom) {
  MessageCipherParams p = params("aes-256-cbc", false);
  const char* password = "correct horse";
  // 13 is the length of the password without its NUL, which must not enter the derivation.
  ASSERT_EQ(0, message_cipher_set_key(&mc_, &p, reinterpret_cast<const uint8_t*>(password), 13));
  EXPECT_EQ(32u, p.key_length);
  EXPECT_EQ(16u, p.iv_length);
  if (!python().empty()) {
    // EVP_BytesToKey with MD5, no salt, one round: D1 = MD5(pw), Di = MD5(Di-1 || pw).
    bool ok;
    // 32 key bytes and 16 IV bytes make 48, which takes three MD5 results of 16 bytes. The first
    // two form the key and the third the IV.
    const std::string expect = run(python() + " -c 'import hashlib,sys\n"
                                              "pw=sys.argv[1].encode();d=b\"\";out=b\"\"\n"
                                              "while len(out)<48:\n"
                                              "  d=hashlib.md5(d+pw).digest();out+=d\n"
                                              "print(out.hex())' 'correct horse'",
                                   &ok);
    EXPECT_EQ(expect, hex(p.key, 32) + hex(p.iv, 16));
  }

  // Both start with identical key and IV, so a difference afterwards can only come from the calls
  // below.
  MessageCipherParams a = params("aes-256-gcm", false), b = params("aes-256-gcm", false);
  ASSERT_EQ(0, message_cipher_set_key(&mc_, &a, nullptr, 0));
  ASSERT_EQ(0, message_cipher_set_key(&mc_, &b, nullptr, 0));
  EXPECT_EQ(32u, a.key_length);
  // GCM takes a 12-byte IV where CBC took 16, so only 12 bytes are compared below.
  EXPECT_EQ(12u, a.iv_length);
  EXPECT_NE(0, memcmp(a.key, b.key, 32));
  EXPECT_NE(0, memcmp(a.iv, b.iv, 12));
}

}  // namespace
