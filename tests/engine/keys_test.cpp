// Key pairs and certificates: RFC 7748 / RFC 8032 vectors, certificates made
// here checked by the openssl command, and PEM / PKCS#12 files made by the
// openssl command read here.
#include "engine/keys.h"

#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/x509.h>
#include "support/command.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "runtime/strutil.h"
#include "support/hex.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// The KeyGen calls are handed their lengths as int32_t. The arrays in these tests are a few dozen
// bytes long, so narrowing from size_t loses nothing.
int32_t len32(const Bytes& b) { return static_cast<int32_t>(b.size()); }

// Lets a unique_ptr own what keygen_create returns, so an ASSERT that leaves the test early still
// deletes it. It does not cover the EVP_PKEY objects: those go back through free_key while the
// KeyGen still exists.
struct KeyGenDeleter {
  void operator()(KeyGen* k) const { delete k; }
};

// ---------------------------------------------------------------------------
// Key objects
// ---------------------------------------------------------------------------

TEST(KeyGen, TypeCodes) {
  // Codes 2 and 3 pick the signing curves. The other codes tried, 7 and -1 among them, fall back
  // to X25519 instead of giving null.
  struct {
    int code;
    int nid;
    int32_t raw_len;
  } cases[] = {{0, NID_X25519, 32},  {1, NID_X25519, 32},  {7, NID_X25519, 32},
               {-1, NID_X25519, 32}, {2, NID_ED25519, 32}, {3, NID_ED448, 57}};
  for (const auto& c : cases) {
    KeyGen* kg = keygen_create(c.code);
    ASSERT_NE(nullptr, kg);
    EVP_PKEY* key = kg->generate();
    ASSERT_NE(nullptr, key) << c.code;
    EXPECT_EQ(c.nid, EVP_PKEY_id(key)) << c.code;
    uint8_t raw[128];
    // The first argument picks the half of the pair: 1 the public key, 0 the private one. Both
    // halves have the same raw length on these curves, 57 bytes for Ed448 and 32 for the others.
    EXPECT_EQ(c.raw_len, kg->to_raw(1, key, raw, sizeof(raw))) << c.code;
    EXPECT_EQ(c.raw_len, kg->to_raw(0, key, raw, sizeof(raw))) << c.code;
    // Too small a buffer gives nothing.
    EXPECT_EQ(0, kg->to_raw(1, key, raw, c.raw_len - 1)) << c.code;
    kg->free_key(key);
    delete kg;
  }
}

// RFC 7748 section 6.1 (Alice and Bob) and section 5.2 (scalar, u-coordinate).
TEST(KeyGen, X25519Rfc7748) {
  std::unique_ptr<KeyGen, KeyGenDeleter> kg(keygen_create(KEYGEN_X25519));
  const Bytes alice_priv = from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes alice_pub = from_hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const Bytes bob_priv = from_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const Bytes bob_pub = from_hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

  // With 0 the bytes are taken as a private key. The public half is worked out from it, which the
  // to_raw(1, ...) checks below compare with the published public keys.
  EVP_PKEY* alice = kg->from_raw(0, alice_priv.data(), len32(alice_priv));
  EVP_PKEY* bob = kg->from_raw(0, bob_priv.data(), len32(bob_priv));
  ASSERT_TRUE(alice && bob);
  uint8_t out[128];
  ASSERT_EQ(32, kg->to_raw(1, alice, out, sizeof(out)));
  EXPECT_EQ(hex(alice_pub.data(), 32), hex(out, 32));
  ASSERT_EQ(32, kg->to_raw(1, bob, out, sizeof(out)));
  EXPECT_EQ(hex(bob_pub.data(), 32), hex(out, 32));

  // The two sides go by different routes: Alice's takes the peer as raw bytes, Bob's takes the
  // peer as a key object. Both must reach the same secret.
  ASSERT_EQ(32, kg->derive_raw(alice, bob_pub.data(), len32(bob_pub), out, sizeof(out)));
  EXPECT_EQ(shared, hex(out, 32));
  ASSERT_EQ(32, kg->derive(bob, alice, out, sizeof(out)));
  EXPECT_EQ(shared, hex(out, 32));

  // A 16-byte buffer is too small: 0, nothing written.
  uint8_t small[16];
  // A known pattern, so that a partly written secret would show in the comparison below.
  memset(small, 0x5C, sizeof(small));
  EXPECT_EQ(0, kg->derive(alice, bob, small, sizeof(small)));
  EXPECT_EQ("5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c", hex(small, 16));
  // A peer key of the wrong length is refused.
  EXPECT_EQ(0, kg->derive_raw(alice, bob_pub.data(), 31, out, sizeof(out)));
  kg->free_key(alice);
  kg->free_key(bob);

  struct {
    const char* scalar;
    const char* u;
    const char* result;
  } vectors[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  // Here the scalar serves as the private key and u as the peer's public key. Neither is in
  // reduced form, so the results match only with X25519's own masking: the first scalar byte a5
  // counts as a0, and the last byte 93 of the second u counts as 13.
  for (const auto& v : vectors) {
    const Bytes scalar = from_hex(v.scalar), u = from_hex(v.u);
    EVP_PKEY* k = kg->from_raw(0, scalar.data(), len32(scalar));
    ASSERT_NE(nullptr, k);
    ASSERT_EQ(32, kg->derive_raw(k, u.data(), len32(u), out, sizeof(out)));
    EXPECT_EQ(v.result, hex(out, 32));
    kg->free_key(k);
  }
}

// There is no fixed answer for random keys, so the check is agreement: either side derives from
// its own private key and the other's raw public key, and the two secrets must be equal.
TEST(KeyGen, GeneratedPairsAgree) {
  std::unique_ptr<KeyGen, KeyGenDeleter> kg(keygen_create(KEYGEN_X25519));
  EVP_PKEY* a = kg->generate();
  EVP_PKEY* b = kg->generate();
  ASSERT_TRUE(a && b);
  uint8_t pa[32], pb[32], s1[64], s2[64];
  ASSERT_EQ(32, kg->to_raw(1, a, pa, 32));
  ASSERT_EQ(32, kg->to_raw(1, b, pb, 32));
  // Guards against a generator that returns the same pair twice; the agreement check below would
  // still pass with one.
  EXPECT_NE(hex(pa, 32), hex(pb, 32));
  ASSERT_EQ(32, kg->derive_raw(a, pb, 32, s1, sizeof(s1)));
  ASSERT_EQ(32, kg->derive_raw(b, pa, 32, s2, sizeof(s2)));
  EXPECT_EQ(hex(s1, 32), hex(s2, 32));
  kg->free_key(a);
  kg->free_key(b);
}

// RFC 8032 section 7.1, TEST 1, 2 and 3.
TEST(KeyGen, Ed25519Rfc8032) {
  std::unique_ptr<KeyGen, KeyGenDeleter> kg(keygen_create(KEYGEN_ED25519));
  struct {
    const char* secret;
    const char* pub;
    const char* message;
    // The longer values below are broken into adjacent literals, which the language joins into one
    // string of 128 hex digits, or 64 bytes.
    const char* signature;
  } vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
       "4"
       "655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
       "e"
       "b00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28"
       "d"
       "c027beceea1ec40a"},
  };
  for (const auto& v : vectors) {
    const Bytes secret = from_hex(v.secret), pub = from_hex(v.pub), msg = from_hex(v.message);
    // Not const, unlike the other inputs: one bit of it is flipped and put back further down.
    Bytes sig_expect = from_hex(v.signature);
    EVP_PKEY* key = kg->from_raw(0, secret.data(), len32(secret));
    ASSERT_NE(nullptr, key);
    uint8_t raw[128];
    ASSERT_EQ(32, kg->to_raw(1, key, raw, sizeof(raw)));
    EXPECT_EQ(v.pub, hex(raw, 32));

    uint8_t sig[128];
    // Ed25519 signatures are deterministic, so the same key and message give the same 64 bytes and
    // can be compared with the published ones directly.
    ASSERT_EQ(64, kg->sign(key, msg.data(), len32(msg), sig, sizeof(sig)));
    EXPECT_EQ(v.signature, hex(sig, 64));

    // 0 means the signature is valid. The same signature is checked through the key object and
    // through the bare 32-byte public key, since the two entry points take different inputs.
    EXPECT_EQ(0, kg->verify(key, msg.data(), len32(msg), sig_expect.data(), 64));
    EXPECT_EQ(0, kg->verify_raw(pub.data(), len32(pub), msg.data(), len32(msg), sig_expect.data(), 64));
    // One changed bit in the signature, or in the message, is not valid.
    sig_expect[10] ^= 0x04;
    // -1 means the check ran and the signature does not match, as opposed to -3 further down,
    // where no check could be set up.
    EXPECT_EQ(-1, kg->verify_raw(pub.data(), len32(pub), msg.data(), len32(msg), sig_expect.data(), 64));
    // The same XOR again restores the byte, so the next refusal can come from the changed message
    // alone.
    sig_expect[10] ^= 0x04;
    Bytes other = msg;
    // The message is changed by one added zero byte: 72 becomes 7200. A check that ignored the
    // length would miss it.
    other.push_back(0);
    EXPECT_EQ(-1, kg->verify_raw(pub.data(), len32(pub), other.data(), len32(other), sig_expect.data(), 64));
    // A signature buffer too small fails.
    EXPECT_EQ(-1, kg->sign(key, msg.data(), len32(msg), sig, 63));
    kg->free_key(key);
  }
  // A raw public key of the wrong size: set-up failed.
  const Bytes pub = from_hex(vectors[0].pub);
  uint8_t sig[64] = {0};
  // With 31 of the 32 key bytes no public key can be built. The caller gets -3, not the -1 of a
  // signature that does not match, and so can tell a bad key from a bad signature.
  EXPECT_EQ(-3, kg->verify_raw(pub.data(), 31, nullptr, 0, sig, 64));
}

TEST(KeyGen, Ed448SignVerify) {
  std::unique_ptr<KeyGen, KeyGenDeleter> kg(keygen_create(KEYGEN_ED448));
  EVP_PKEY* key = kg->generate();
  ASSERT_NE(nullptr, key);
  const uint8_t msg[] = "ed448 message";
  uint8_t sig[128], pub[128];
  // sizeof(msg) counts the terminating zero, so that byte is signed too. The verify calls must be
  // given the same length or they would refuse a good signature.
  ASSERT_EQ(114, kg->sign(key, msg, sizeof(msg), sig, sizeof(sig)));
  ASSERT_EQ(57, kg->to_raw(1, key, pub, sizeof(pub)));
  EXPECT_EQ(0, kg->verify_raw(pub, 57, msg, sizeof(msg), sig, 114));
  sig[0] ^= 1;
  // The raw public key was used for the good signature; the changed one goes through the key
  // object, so both ways of checking are covered for this curve as well.
  EXPECT_EQ(-1, kg->verify(key, msg, sizeof(msg), sig, 114));
  kg->free_key(key);
}

TEST(KeyGen, SigningWithAnAgreementKeyFails) {
  std::unique_ptr<KeyGen, KeyGenDeleter> kg(keygen_create(KEYGEN_X25519));
  EVP_PKEY* key = kg->generate();
  ASSERT_NE(nullptr, key);
  uint8_t sig[128];
  // sign reports the failure on stderr, so the capture has to start before the call.
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, kg->sign(key, sig, 8, sig, sizeof(sig)));
  EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());  // OpenSSL's error queue
  // An agreement key cannot start a verification at all, so the answer is the set-up failure -3
  // and not -1.
  EXPECT_EQ(-3, kg->verify(key, sig, 8, sig, 64));
  kg->free_key(key);
}

// ---------------------------------------------------------------------------
// ASN.1 times
// ---------------------------------------------------------------------------

TEST(Asn1Time, Table) {
  struct {
    // The type decides how the text is cut up. The same 690101000000Z is the year 2069 as a
    // UTCTime, but malformed as a GeneralizedTime, where the first four digits are the year and
    // the day would be 00.
    int type;
    const char* text;
    // 0 stands both for the first second of 1970 and for text that cannot be read, so a caller
    // cannot tell these apart. Two-digit years turn at 70: 70 gives 1970 and 69 gives 2069, so a
    // date in 1950 needs the four-digit form and comes out negative. The values need 64 bits:
    // 2147483648 is already one more than an int32_t can hold.
    int64_t seconds;
  } cases[] = {
      {V_ASN1_UTCTIME, "700101000000Z", 0},
      {V_ASN1_UTCTIME, "690101000000Z", 3124224000},  // 2069
      {V_ASN1_UTCTIME, "991231235959Z", 946684799},
      {V_ASN1_UTCTIME, "000229120000Z", 951825600},  // leap day 2000
      {V_ASN1_UTCTIME, "491231235959Z", 2524607999},
      {V_ASN1_UTCTIME, "500101000000Z", 2524608000},  // 2050
      {V_ASN1_GENERALIZEDTIME, "19500101000000Z", -631152000},
      {V_ASN1_UTCTIME, "380119031408+0100", 2147483648},  // zone ignored
      {V_ASN1_GENERALIZEDTIME, "19700101000000Z", 0},
      {V_ASN1_GENERALIZEDTIME, "20380119031408Z", 2147483648},
      {V_ASN1_GENERALIZEDTIME, "20240101000000.123Z", 1704067200},  // fraction ignored
      {V_ASN1_GENERALIZEDTIME, "99991231235959Z", 253402300799},
      {V_ASN1_GENERALIZEDTIME, "16000301000000Z", -11670912000},
      // Malformed: 0.
      {V_ASN1_UTCTIME, "7001010000", 0},
      {V_ASN1_UTCTIME, "", 0},
      {V_ASN1_UTCTIME, "A90101000000Z", 0},
      {V_ASN1_UTCTIME, "691301000000Z", 0},
      {V_ASN1_UTCTIME, "690100000000Z", 0},
      {V_ASN1_GENERALIZEDTIME, "690101000000Z", 0},
      {V_ASN1_OCTET_STRING, "20380119031408Z", 0},
  };
  for (const auto& c : cases) {
    ASN1_STRING* s = ASN1_STRING_type_new(c.type);
    ASSERT_NE(nullptr, s);
    // ASN1_STRING_set copies the text, so the free below releases the string's own copy and leaves
    // the table alone.
    ASSERT_EQ(1, ASN1_STRING_set(s, c.text, static_cast<int>(strlen(c.text))));
    EXPECT_EQ(c.seconds, asn1_time_to_seconds(s)) << c.text;
    ASN1_STRING_free(s);
  }
  // A missing time is treated like a malformed one.
  EXPECT_EQ(0, asn1_time_to_seconds(nullptr));
}

// ---------------------------------------------------------------------------
// Files and the openssl command
// ---------------------------------------------------------------------------

class CertFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kestro-keys-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable buffer with a terminating zero,
    // not the string's c_str().
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    // When this fails SetUp returns with dir_ still empty. TearDown runs even so, which is why it
    // tests dir_ before it removes anything.
    ASSERT_NE(nullptr, mkdtemp(buf.data()));
    dir_ = buf.data();
    bool ok;
    // Only the exit status matters here. It is kept for NEED_OPENSSL, so that a machine without
    // the command skips the tests that need it instead of failing them.
    run("openssl version", &ok);
    have_openssl_ = ok;
  }
  void TearDown() override {
    if (!dir_.empty()) {
      bool ok;
      run("rm -rf '" + dir_ + "'", &ok);
    }
  }

  std::string path(const char* name) const { return dir_ + "/" + name; }

  // Runs a command inside the temporary folder; its standard output.
  std::string run(const std::string& cmd, bool* ok) {
    // Moving into the folder first lets the commands use bare names such as key.pem. The folder is
    // in single quotes, so a space in TMPDIR does no harm, but a single quote in it would break
    // the command.
    std::string full = dir_.empty() ? cmd : "cd '" + dir_ + "' && " + cmd;
    return run_command(full + " 2>/dev/null", ok, false);
  }
  // An ASSERT inside a helper returns from the helper, not from the test. After a failed command
  // the test is marked as failed but goes on, and later lines may then fail because a file is
  // absent.
  void must_run(const std::string& cmd) {
    bool ok;
    run(cmd, &ok);
    ASSERT_TRUE(ok) << cmd;
  }

  // Binary mode keeps DER bytes as they are. A file that cannot be opened gives an empty string
  // and no error, so a failure shows up in the parser that gets the text.
  std::string read(const char* name) const {
    std::ifstream f(path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }

  // An Ed25519 key and self-signed certificate made by the openssl command.
  void make_openssl_identity(const char* subject, int days) {
    // A later call in the same test overwrites key.pem and cert.pem. The subject stands between
    // single quotes in the shell command: a backslash in it reaches openssl unchanged, and it must
    // not contain a single quote itself.
    must_run(std::string("openssl req -x509 -newkey ed25519 -nodes -keyout key.pem -out cert.pem -subj '") + subject +
             "' -days " + std::to_string(days));
  }

  // Answers what pkcs12_get_info answers. A null password is how the tests read containers
  // exported with an empty one.
  int load_p12(const char* name, const char* password, CertInfo* info) {
    const std::string der = read(name);
    return pkcs12_get_info(reinterpret_cast<const uint8_t*>(der.data()), der.size(), password, info);
  }

  std::string dir_;
  bool have_openssl_ = false;
};

// A macro and not a method because GTEST_SKIP returns from the function it is written in: inside a
// helper it would leave the helper and the test would run on.
#define NEED_OPENSSL() \
  if (!have_openssl_) GTEST_SKIP() << "no openssl command"

TEST_F(CertFiles, SelfSignedCertificatePassesOpensslVerify) {
  NEED_OPENSSL();
  std::unique_ptr<KeyGen, KeyGenDeleter> kg(keygen_create(KEYGEN_ED25519));
  EVP_PKEY* key = kg->generate();
  ASSERT_NE(nullptr, key);
  uint8_t raw[128];
  ASSERT_EQ(32, kg->to_raw(1, key, raw, sizeof(raw)));
  // A second key object with the public half alone. The certificate is signed with the first and
  // carries the second; as they belong to one pair, it is still self-signed.
  EVP_PKEY* pub = kg->from_raw(1, raw, 32);
  ASSERT_NE(nullptr, pub);

  FILE* f = fopen(path("own.pem").c_str(), "w+");
  ASSERT_NE(nullptr, f);
  // Three years of 365 days: 1095 * 86400 seconds.
  const int64_t lifetime = 94608000;
  EXPECT_EQ(0, x509_make_self_signed(key, pub, "kestro", "Acme", "", "Acme end-to-end encryption certificate",
                                     "+4915112345678", lifetime, f, nullptr));
  // Closed before the openssl command opens the file by name.
  fclose(f);

  bool ok;
  // The certificate is both the one checked and the trusted root, so the chain ends with itself.
  const std::string verdict = run("openssl verify -CAfile own.pem own.pem", &ok);
  EXPECT_TRUE(ok) << verdict;
  EXPECT_NE(std::string::npos, verdict.find("own.pem: OK")) << verdict;

  // Subject = issuer, in the written order; the empty unit is left out.
  const std::string text = run("openssl x509 -in own.pem -noout -subject -issuer -serial -text", &ok);
  ASSERT_TRUE(ok);
  // Spelled as the openssl command prints a name, including the spaces around the equals signs.
  // The uid is in quotes because a plus sign has a meaning of its own in written names.
  const char* name =
      "CN = kestro, O = Acme, UID = \"+4915112345678\", description = Acme end-to-end encryption certificate";
  EXPECT_NE(std::string::npos, text.find(std::string("subject=") + name)) << text;
  EXPECT_NE(std::string::npos, text.find(std::string("issuer=") + name)) << text;
  EXPECT_EQ(std::string::npos, text.find("OU")) << text;
  EXPECT_NE(std::string::npos, text.find("Version: 3 (0x2)")) << text;
  // A 128-bit serial with its top bit set: 32 hex digits, the first 8..F.
  const size_t at = text.find("serial=");
  ASSERT_NE(std::string::npos, at);
  // "serial=" is 7 characters long, so the digits start at at + 7 and run to the end of that line.
  const std::string serial = text.substr(at + 7, text.find('\n', at) - at - 7);
  EXPECT_EQ(32u, serial.size()) << serial;
  EXPECT_NE(std::string::npos, std::string("89ABCDEF").find(serial[0])) << serial;

  // Read back: fields, key type, validity span, the same public key.
  const std::string pem = read("own.pem");
  CertInfo info;
  ASSERT_EQ(0, x509_info_from_pem(pem.data(), pem.size(), &info));
  EXPECT_STREQ("kestro", info.common_name);
  EXPECT_STREQ("Acme", info.organisation);
  EXPECT_STREQ("+4915112345678", info.uid);
  EXPECT_EQ(NID_ED25519, info.key_id);
  EXPECT_EQ(NID_ED25519, info.key_base_id);
  // A certificate holds a public key alone. The private key is filled in when the record comes
  // from a PKCS#12 container.
  EXPECT_EQ(nullptr, info.private_key);
  EXPECT_EQ(lifetime, info.not_after - info.not_before);
  // The clock moves between making the certificate and this check, so the start is compared with
  // five seconds of slack, while the span above must be exact.
  EXPECT_LE(std::abs(info.not_before - static_cast<int64_t>(time(nullptr))), 5);
  uint8_t back[128];
  ASSERT_EQ(32, kg->to_raw(1, info.public_key, back, sizeof(back)));
  EXPECT_EQ(hex(raw, 32), hex(back, 32));

  // x509_print writes to stderr, and without spaces around the equals sign, unlike the openssl
  // command's text above.
  testing::internal::CaptureStderr();
  x509_print(info.cert);
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("CN=kestro"));
  // Has to come after the last use of info.cert and info.public_key. It also clears the
  // certificate pointer, so the record does not keep a stale one.
  x509_info_free(&info);
  EXPECT_EQ(nullptr, info.cert);

  kg->free_key(key);
  kg->free_key(pub);
}

TEST_F(CertFiles, WriterReportsSuccessAndFailure) {
  std::unique_ptr<KeyGen, KeyGenDeleter> kg(keygen_create(KEYGEN_ED25519));
  EVP_PKEY* key = kg->generate();
  ASSERT_NE(nullptr, key);

  // Without a file the certificate comes back.
  X509* cert = nullptr;
  // The unit and the description are null here and empty strings in the calls below; both forms
  // are accepted. The same key object serves as signer and as certified key.
  ASSERT_EQ(0, x509_make_self_signed(key, key, "kestro", "Acme", nullptr, nullptr, "alice", 3600, nullptr, &cert));
  ASSERT_NE(nullptr, cert);
  CertInfo info;
  ASSERT_EQ(0, x509_get_info(cert, &info));
  EXPECT_EQ(3600, info.not_after - info.not_before);
  // The test makes no X509_free call for cert: once x509_get_info has filled the record, the
  // certificate is let go through it.
  x509_info_free(&info);

  // A stream that cannot be written: -1.
  FILE* ro = fopen(path("ro.pem").c_str(), "w");
  ASSERT_NE(nullptr, ro);
  fclose(ro);
  // The file was created first so that opening it for reading succeeds. That gives a valid stream
  // on which writes fail, which is not the same case as a null stream.
  ro = fopen(path("ro.pem").c_str(), "r");
  ASSERT_NE(nullptr, ro);
  EXPECT_EQ(-1, x509_make_self_signed(key, key, "kestro", "Acme", "", "", "alice", 3600, ro, nullptr));
  fclose(ro);
  // A full device: the write is only refused when flushed, and still reported.
  FILE* full = fopen("/dev/full", "w");
  // Not every system has this device; where it cannot be opened the case is left out.
  if (full) {
    EXPECT_EQ(-1, x509_make_self_signed(key, key, "kestro", "Acme", "", "", "alice", 3600, full, nullptr));
    fclose(full);
  }
  // A signing key that cannot sign (X25519): -1, nothing handed out.
  std::unique_ptr<KeyGen, KeyGenDeleter> xg(keygen_create(KEYGEN_X25519));
  EVP_PKEY* xkey = xg->generate();
  // A marker that is neither null nor a real certificate and must not be dereferenced. Had cert
  // started as null, the check below could not tell a cleared pointer from an untouched one.
  cert = reinterpret_cast<X509*>(1);
  // The certified key is a good Ed25519 key and the signer is not, so the failure comes from the
  // signing step.
  EXPECT_EQ(-1, x509_make_self_signed(xkey, key, "kestro", "Acme", "", "", "alice", 3600, nullptr, &cert));
  EXPECT_EQ(nullptr, cert);
  xg->free_key(xkey);
  kg->free_key(key);
}

TEST_F(CertFiles, ReadsPemMadeByOpenssl) {
  NEED_OPENSSL();
  // In a -subj text a plus sign joins two parts of a name, so it is escaped. The C++ literal
  // \\+123 reaches openssl as \+123 and is read back from the certificate as +123.
  make_openssl_identity("/CN=first/CN=kestro/O=Acme Ltd/UID=\\+123/OU=unit", 10);
  const std::string pem = read("cert.pem");
  CertInfo info;
  ASSERT_EQ(0, x509_info_from_pem(pem.data(), pem.size(), &info));
  EXPECT_STREQ("kestro", info.common_name);  // the later of two commonNames
  EXPECT_STREQ("Acme Ltd", info.organisation);
  EXPECT_STREQ("+123", info.uid);
  EXPECT_EQ(NID_ED25519, info.key_id);
  // The openssl command reads the clock once for each end of the validity,
  // so on a busy machine the two can lie a second further apart.
  const int64_t valid = info.not_after - info.not_before;
  // Ten days are 864000 seconds, so 864000 and 864001 pass.
  EXPECT_GE(valid, 10 * 86400);
  EXPECT_LE(valid, 10 * 86400 + 1);

  // The PEM private key matches the certificate's public key.
  EVP_PKEY* key = pem_load_private_key(path("key.pem").c_str());
  ASSERT_NE(nullptr, key);
  std::unique_ptr<KeyGen, KeyGenDeleter> kg(keygen_create(KEYGEN_ED25519));
  uint8_t a[64], b[64];
  ASSERT_EQ(32, kg->to_raw(1, key, a, sizeof(a)));
  ASSERT_EQ(32, kg->to_raw(1, info.public_key, b, sizeof(b)));
  EXPECT_EQ(hex(a, 32), hex(b, 32));
  kg->free_key(key);
  // The record is filled again below, so what it holds must be released first.
  x509_info_free(&info);

  // The "org" alias (NID 379) also names the organisation.
  make_openssl_identity("/CN=kestro/ORG=Alias Org/UID=bob", 1);
  const std::string alias = read("cert.pem");
  ASSERT_EQ(0, x509_info_from_pem(alias.data(), alias.size(), &info));
  EXPECT_STREQ("Alias Org", info.organisation);
  x509_info_free(&info);

  // Not a certificate.
  const char junk[] = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(-1, x509_info_from_pem(junk, sizeof(junk) - 1, &info));
  EXPECT_EQ(nullptr, x509_from_pem(nullptr, 0));
  // Failures leave nothing on this thread's OpenSSL error queue (a TLS
  // connection on the same thread would read it as its own error).
  EXPECT_EQ(0u, ERR_peek_error());
}

TEST_F(CertFiles, PrivateKeyFiles) {
  NEED_OPENSSL();
  // Missing: none, nothing logged.
  testing::internal::CaptureStdout();
  EXPECT_EQ(nullptr, pem_load_private_key(path("missing.pem").c_str()));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());

  // Not a key: none and the line naming the file.
  must_run("echo garbage > junk.pem");
  testing::internal::CaptureStdout();
  EXPECT_EQ(nullptr, pem_load_private_key(path("junk.pem").c_str()));
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStdout().find("unable to parse private key in: " + path("junk.pem")));

  // An encrypted key is refused without asking for a password.
  must_run("openssl genpkey -algorithm ed25519 -aes256 -pass pass:secret -out enc.pem");
  testing::internal::CaptureStdout();
  EXPECT_EQ(nullptr, pem_load_private_key(path("enc.pem").c_str()));
  // The text is not checked, but the capture must be ended: googletest allows one stdout capture
  // at a time.
  testing::internal::GetCapturedStdout();

  // An RSA key: PKCS#1 v1.5 over SHA-256, checked by the openssl command.
  must_run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem");
  must_run("openssl pkey -in rsa.pem -pubout -out rsa_pub.pem");
  EVP_PKEY* rsa = pem_load_private_key(path("rsa.pem").c_str());
  ASSERT_NE(nullptr, rsa);
  const char data[] = "data signed with RSA";
  uint8_t digest[32];
  unsigned int dlen = 0;
  // rsa_sign_sha256 takes the finished digest, while the openssl command hashes data.bin itself.
  // Both must therefore cover the same bytes: the text without its terminating zero, which is also
  // what the stream below writes.
  ASSERT_EQ(1, EVP_Digest(data, sizeof(data) - 1, digest, &dlen, EVP_sha256(), nullptr));
  uint8_t sig[512];
  const int32_t n = rsa_sign_sha256(rsa, digest, 32, sig, sizeof(sig));
  // An RSA signature is as long as the modulus: 2048 bits are 256 bytes. The 255 tried further
  // down is one too few.
  ASSERT_EQ(256, n);
  {
    // The two streams are temporaries, destroyed at the end of their statements. That flushes and
    // closes both files before the openssl command reads them.
    std::ofstream(path("data.bin"), std::ios::binary) << data;
    // Written with a length, because a signature can contain zero bytes, where << on a char
    // pointer would stop.
    std::ofstream(path("sig.bin"), std::ios::binary).write(reinterpret_cast<const char*>(sig), n);
  }
  bool ok;
  const std::string verdict = run("openssl dgst -sha256 -verify rsa_pub.pem -signature sig.bin data.bin", &ok);
  EXPECT_TRUE(ok);
  EXPECT_NE(std::string::npos, verdict.find("Verified OK")) << verdict;
  EXPECT_EQ(-5, rsa_sign_sha256(rsa, digest, 32, sig, 255));  // buffer too small
  EVP_PKEY_free(rsa);
  // A non-RSA key cannot take the padding.
  std::unique_ptr<KeyGen, KeyGenDeleter> kg(keygen_create(KEYGEN_ED25519));
  EVP_PKEY* ed = kg->generate();
  // Below -1 means one of the more specific failure codes; which one is not fixed here.
  EXPECT_LT(rsa_sign_sha256(ed, digest, 32, sig, sizeof(sig)), -1);
  kg->free_key(ed);
}

TEST_F(CertFiles, Pkcs12Containers) {
  NEED_OPENSSL();
  make_openssl_identity("/CN=kestro/O=Acme/UID=alice", 30);
  EVP_PKEY* pem_key = pem_load_private_key(path("key.pem").c_str());
  ASSERT_NE(nullptr, pem_key);
  std::unique_ptr<KeyGen, KeyGenDeleter> kg(keygen_create(KEYGEN_ED25519));
  uint8_t want[64];
  // The private half this time: the container's key is compared with it, so a container that gave
  // back just the public key would not pass.
  ASSERT_EQ(32, kg->to_raw(0, pem_key, want, sizeof(want)));
  kg->free_key(pem_key);

  // What this build reads. Under OpenSSL 3 the RC2-40 encryption of older
  // containers lives in the legacy provider, which the library does not load.
  const bool legacy_readable = OPENSSL_VERSION_NUMBER < 0x30000000L;
  struct {
    const char* file;
    const char* options;
    bool readable;
  } cases[] = {
      {"modern.p12", "", true},  // PBES2/PBKDF2, AES-256-CBC, SHA-256 MAC
      {"aes.p12", "-certpbe AES-256-CBC -keypbe AES-256-CBC -macalg sha256", true},
      {"des3.p12", "-certpbe PBE-SHA1-3DES -keypbe PBE-SHA1-3DES -macalg sha1", true},
      {"legacy.p12", "-legacy", legacy_readable},  // RC2-40 certificate bag
  };
  for (const auto& c : cases) {
    bool ok;
    // The space after "pass:" ends the argument, so the export password is empty. The null
    // password given to load_p12 below has to open such a container.
    run(std::string("openssl pkcs12 -export -inkey key.pem -in cert.pem -passout pass: ") + c.options + " -out " +
            c.file,
        &ok);
    // Failing to make the file is accepted for legacy.p12 alone; for another container the
    // comparison below fails the test. Either way there is nothing to read, so the loop moves on.
    if (!ok) {
      // An openssl command without the legacy provider cannot make it.
      EXPECT_STREQ("legacy.p12", c.file);
      continue;
    }
    CertInfo info;
    // Zeroed so that a refused container can be seen to leave no certificate behind: without this,
    // info.cert would hold whatever was on the stack.
    memset(&info, 0, sizeof(info));
    EXPECT_EQ(c.readable ? 0 : -1, load_p12(c.file, nullptr, &info)) << c.file;
    if (!c.readable) {
      EXPECT_EQ(nullptr, info.cert) << c.file;
      EXPECT_EQ(0u, ERR_peek_error());
      continue;
    }
    ASSERT_NE(nullptr, info.private_key) << c.file;
    EXPECT_STREQ("kestro", info.common_name);
    EXPECT_STREQ("alice", info.uid);
    EXPECT_EQ(NID_ED25519, info.key_id);
    uint8_t got[64];
    ASSERT_EQ(32, kg->to_raw(0, info.private_key, got, sizeof(got)));
    EXPECT_EQ(hex(want, 32), hex(got, 32)) << c.file;
    x509_info_free(&info);
  }

  // With a password: read with it, refused without it.
  must_run("openssl pkcs12 -export -inkey key.pem -in cert.pem -passout pass:pw -out pw.p12");
  CertInfo info;
  memset(&info, 0, sizeof(info));
  // The refused load and the good one use the same record with no free in between, as a refusal
  // hands out nothing to release.
  EXPECT_EQ(-1, load_p12("pw.p12", nullptr, &info));
  EXPECT_EQ(0, load_p12("pw.p12", "pw", &info));
  EXPECT_NE(nullptr, info.private_key);
  x509_info_free(&info);

  // Without a private key: 0 and the record untouched.
  must_run("openssl pkcs12 -export -nokeys -in cert.pem -passout pass: -out nokey.p12");
  CertInfo marked;
  // A recognisable fill, so that a field written by the call would show in the comparison. The
  // pointers in this record are meaningless, so it must not be passed to x509_info_free.
  memset(&marked, 0x5A, sizeof(marked));
  CertInfo copy = marked;
  // 0 alone does not promise a key. A caller has to clear the record first and look at private_key
  // afterwards to tell this case from a full container.
  EXPECT_EQ(0, load_p12("nokey.p12", nullptr, &marked));
  EXPECT_EQ(0, memcmp(&copy, &marked, sizeof(marked)));

  // Not a container.
  const uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x03};
  EXPECT_EQ(-1, pkcs12_get_info(junk, sizeof(junk), nullptr, &info));
}

}  // namespace
