// Access tokens: the decoder against the service's independent encoder, the
// engine's own encoder, hand-built payloads for the payload rules, the hex
// form, and the installation of a token in the engine.
#include "engine/token.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "connection_fixture.h"
#include "engine/capi.h"
#include "engine/session_state.h"
#include "engine/token_format.h"
#include "runtime/base64.h"
#include "runtime/digest.h"
#include "runtime/strutil.h"
#include "runtime/tlv.h"
#include "support/log_capture.h"
#include "support/test_token.h"
#include "support/wait.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// A payload built item by item: header, length byte, TLV body.
struct Payload {
  Bytes bytes;
  explicit Payload(uint8_t header) { bytes = {header, 0}; }
  void u(uint16_t type, uint64_t value, uint32_t width) {
    uint8_t item[16];
    int n = tlv_encode(item, sizeof item, type, width, &value, 1, 0);
    bytes.insert(bytes.end(), item, item + n);
  }
  void raw(uint16_t type, const void* data, uint32_t len) {
    std::vector<uint8_t> item(len + TLV_MAX_HEADER);
    int n = tlv_encode(item.data(), (uint32_t)item.size(), type, len, data, 0, 0);
    bytes.insert(bytes.end(), item.begin(), item.begin() + n);
  }
  // Sets the length byte and appends the check item (when asked) and the end.
  void finish(int with_check, uint32_t check_override = 0) {
    bytes[1] = (uint8_t)(bytes.size() - 2);
    if (with_check) {
      uint8_t saved = bytes[1];
      bytes[1] = TOKEN_CHECK_PLACEHOLDER;
      uint32_t check = (uint32_t)crc32_compute(&bytes[1], bytes.size() - 1);
      bytes[1] = saved;
      u(51, check_override ? check_override : check, 4);
    }
    bytes.push_back(0x22);
    bytes.push_back(0x00);
  }
  std::string text() {
    Bytes padded = bytes;
    while (padded.size() % 3) padded.push_back(0x5A);
    char out[512];
    int n = test_token_text_encode(padded.data(), (uint32_t)padded.size(), out, sizeof out);
    return n > 0 ? std::string(out, n) : std::string();
  }
};

int decode(const std::string& text, UserToken* t) { return user_token_decode(text.c_str(), (int32_t)text.size(), t); }

// A plain payload with the identity fields and a 16-byte cookie.
Payload identity_payload(uint8_t header, uint32_t aid, uint32_t uid) {
  Payload p(header);
  p.u(8, aid, 4);
  p.u(9, uid, 4);
  p.u(12, 5000000, 8);
  uint8_t cookie[16];
  for (int i = 0; i < 16; i++) cookie[i] = (uint8_t)(i + 1);
  p.raw(33, cookie, 16);
  return p;
}

// 32 hex digits of a cookie, filler to position 32 + d / 2, then fields.
std::string xor_field(uint64_t value, int n) {
  char digits[32];
  std::string s;
  s += "0123456789abcdef"[15 - n];
  uint64_t y = 0x0123456789ull & ((n >= 16) ? ~0ull : ((1ull << (4 * n)) - 1));
  snprintf(digits, sizeof digits, "%0*llx", n, (unsigned long long)(value ^ y));
  s += digits;
  snprintf(digits, sizeof digits, "%0*llx", n, (unsigned long long)y);
  s += digits;
  return s;
}

// The platform and application id as set_device leaves them (lower-cased).
void set_app(CAPI* e, uint8_t platform, const char* app_id) {
  e->platform = platform;
  e->app_id = app_id ? allocpool_strdup(e->pool, app_id) : nullptr;
  if (e->app_id) str_lower_n(const_cast<char*>(e->app_id), strlen(e->app_id));
}

}  // namespace

TEST(TokenCodec, DecodesTheServiceTokensBothVariants) {
  for (int encrypted = 0; encrypted < 2; encrypted++) {
    for (int i = 0; i < 200; i++) {
      TestTokenSpec spec = {};
      spec.aid = 77 + i;
      spec.uid = 0x80000000u + (uint32_t)i * 7919u;
      spec.storage_uid = (uint32_t)i * 3u;
      spec.flags = (i & 1) ? 0x8 : 0x800;
      spec.devices = (uint32_t)i % 9;
      spec.type = (uint8_t)(i % 4);
      spec.tid = 3823240ull + (uint64_t)i * 0x100000001ull;
      spec.app_id = "Com.Example.Demo";
      spec.appid_hash = (i % 3) ? test_token_appid_hash("com.example.demo") : 0;
      spec.encrypted = encrypted;
      TestToken token;
      ASSERT_EQ(0, test_token_mint(&spec, &token));
      UserToken t;
      ASSERT_EQ(0, user_token_decode(token.text, (int32_t)strlen(token.text), &t)) << token.text;
      EXPECT_EQ(spec.aid, t.aid);
      EXPECT_EQ(spec.uid, t.uid);
      EXPECT_EQ(spec.storage_uid, t.storage_uid);
      EXPECT_EQ(spec.flags, t.flags);
      EXPECT_EQ(spec.devices, t.devices);
      EXPECT_EQ(spec.type, t.type);
      EXPECT_EQ(spec.tid, t.tid);
      EXPECT_EQ(spec.appid_hash, t.appid_hash);
      EXPECT_EQ((uint64_t)test_token_appid_hash("com.example.demo") | (16ull << 32), t.appid_check);
      ASSERT_EQ(token.cookie_len, t.cookie_len);
      EXPECT_EQ(0, memcmp(token.cookie, t.cookie, t.cookie_len));
      EXPECT_EQ(t.cookie_storage, t.cookie);
      // Views into the decode's payload are not kept.
      EXPECT_EQ(nullptr, t.key);
      EXPECT_EQ(nullptr, t.cipher);
    }
  }
}

TEST(TokenCodec, OwnEncoderRoundTripsWithoutPadding) {
  for (int variant = 0; variant < 2; variant++) {
    for (int i = 0; i < 300; i++) {
      UserToken in = {};
      in.aid = 1 + (uint32_t)i * 2654435761u;
      in.uid = 7 + (uint32_t)i * 40503u;
      in.storage_uid = (uint32_t)i;
      in.flags = (uint32_t)i * 0x101u;
      in.tid = 1ull + (uint64_t)i * 0x9E3779B97F4A7C15ull;
      in.devices = (uint32_t)i & 7;
      in.type = (uint8_t)i;
      in.appid = "com.example.Demo";
      in.appid_len = (uint32_t)strlen(in.appid);
      ASSERT_EQ(0, user_token_encode(&in, variant));
      size_t n = strlen(in.text);
      ASSERT_LT(n, 256u);
      EXPECT_EQ(nullptr, strchr(in.text, '='));
      EXPECT_EQ(0, strncmp(in.text, TOKEN_PREFIX, TOKEN_PREFIX_LEN));
      UserToken out;
      ASSERT_EQ(0, user_token_decode(in.text, (int32_t)n, &out)) << in.text;
      EXPECT_EQ(in.aid, out.aid);
      EXPECT_EQ(in.uid, out.uid);
      EXPECT_EQ(in.storage_uid, out.storage_uid);
      EXPECT_EQ(in.flags, out.flags);
      EXPECT_EQ(in.tid, out.tid);
      EXPECT_EQ(in.devices, out.devices);
      EXPECT_EQ(in.type, out.type);
      EXPECT_EQ(in.appid_check, out.appid_check);
      EXPECT_EQ(0, out.session);
      ASSERT_EQ(in.cookie_len, out.cookie_len);
      EXPECT_GE(out.cookie_len, 16u);
      EXPECT_LE(out.cookie_len, variant ? 47u : 31u);
      EXPECT_EQ(0, memcmp(in.cookie_storage, out.cookie, out.cookie_len));
    }
  }
}

TEST(TokenCodec, SelfTestRunsItsRoundsAndLogsNoToken) {
  LogCapture log;
  EXPECT_EQ(0, user_token_test(500));
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(std::string::npos, line.find("does not match")) << line;
    EXPECT_EQ(std::string::npos, line.find(TOKEN_PREFIX)) << line;
  }
}

TEST(TokenCodec, ScrambleIsASubstitutionAndItsInverse) {
  char text[] = "AZaz09+/=";
  token_text_scramble(text, sizeof text);
  EXPECT_EQ('P', text[0]);
  EXPECT_EQ('-', text[6]);
  EXPECT_EQ('_', text[7]);
  EXPECT_EQ('=', text[8]);
  EXPECT_EQ('0', text[4]);
  token_text_unscramble(text, sizeof text);
  EXPECT_STREQ("AZaz09+/=", text);
}

TEST(TokenCodec, PrefixedFormRefusals) {
  Payload p = identity_payload(0x08, 77, 1001);
  p.finish(1);
  std::string good = p.text();
  UserToken t;
  ASSERT_EQ(0, decode(good, &t));
  EXPECT_EQ(1001u, t.uid);

  struct Case {
    std::string text;
    const char* why;
  } cases[] = {
      {"K" + std::string("xy") + good.substr(3), "prefix letters differ (not tried as hex form either)"},
      {good.substr(0, 3) + "b" + good.substr(4), "another version letter"},
      {good + "P", "base64 not on a whole group"},
      {good + std::string(256 - good.size(), 'P'), "256 characters"},
      {std::string(TOKEN_PREFIX), "empty payload"},
      {good.substr(0, 10) + "!!!!" + good.substr(14), "not base64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(-1, decode(c.text, &t));
  }
  // '=' padding is accepted.
  Payload q = identity_payload(0x08, 77, 1002);
  q.finish(1);
  Bytes unpadded = q.bytes;
  while (unpadded.size() % 3 != 1) unpadded.push_back(0);  // padding bytes after the end item
  char out[600];
  char b64[512];
  ASSERT_NE(nullptr, base64_encode(unpadded.data(), unpadded.size(), b64, sizeof b64));
  ASSERT_NE(nullptr, strchr(b64, '='));
  snprintf(out, sizeof out, "%s%s", TOKEN_PREFIX, b64);
  token_text_scramble(out + TOKEN_PREFIX_LEN, strlen(out) - TOKEN_PREFIX_LEN);
  EXPECT_EQ(0, user_token_decode(out, (int32_t)strlen(out), &t));
  EXPECT_EQ(1002u, t.uid);
}

TEST(TokenCodec, CheckValueRules) {
  {  // bit 3 clear: no check needed, a wrong one is ignored
    Payload p = identity_payload(0x00, 77, 1001);
    p.finish(1, 0x12345678);
    UserToken t;
    EXPECT_EQ(0, decode(p.text(), &t));
  }
  {  // bit 3 set without item 51
    Payload p = identity_payload(0x08, 77, 1001);
    p.finish(0);
    UserToken t;
    EXPECT_EQ(0, decode(p.text(), &t));
  }
  {  // bit 3 set, wrong check
    Payload p = identity_payload(0x08, 77, 1001);
    p.finish(1, 0x12345678);
    UserToken t;
    EXPECT_EQ(-1, decode(p.text(), &t));
  }
  {  // a length byte beyond the payload is refused, not read past
    Payload p = identity_payload(0x08, 77, 1001);
    p.finish(0);
    p.bytes[1] = 0xF0;
    UserToken t;
    EXPECT_EQ(-1, decode(p.text(), &t));
  }
}

TEST(TokenCodec, MasksApplyToTheFieldsThatFollowThem) {
  const uint64_t c = 0x000F0F0F12345678ull;
  const uint32_t a = (uint32_t)(c >> 1) & 0x7FFFFFFF, b = (uint32_t)(c >> 17) & 0x7FFFFFFF;
  Payload before(0x00);  // mask item first: every field unmasked with it
  before.u(34, c, 8);
  before.u(8, 77 ^ a, 4);
  before.u(9, 1001 ^ b, 4);
  before.u(12, 5000000 ^ c, 8);
  before.finish(0);
  UserToken t;
  ASSERT_EQ(0, decode(before.text(), &t));
  EXPECT_EQ(77u, t.aid);
  EXPECT_EQ(1001u, t.uid);
  EXPECT_EQ(5000000u, t.tid);

  Payload after(0x00);  // the same items, mask last: the fields keep mask 0
  after.u(8, 77 ^ a, 4);
  after.u(9, 1001 ^ b, 4);
  after.u(12, 5000000 ^ c, 8);
  after.u(34, c, 8);
  after.finish(0);
  ASSERT_EQ(0, decode(after.text(), &t));
  EXPECT_EQ(77u ^ a, t.aid);
  EXPECT_EQ(1001u ^ b, t.uid);
  EXPECT_EQ(5000000u ^ c, t.tid);

  Payload wide(0x00);  // a field one byte wider than its width decodes as 0
  wide.u(8, 77, 4);
  wide.u(9, 1001, 4);
  wide.raw(10, "\x01\x02\x03\x04\x05", 5);
  wide.finish(0);
  ASSERT_EQ(0, decode(wide.text(), &t));
  EXPECT_EQ(0u, t.storage_uid);
}

TEST(TokenCodec, EncryptedVariantRefusals) {
  TestTokenSpec spec = {};
  spec.aid = 77;
  spec.uid = 1001;
  spec.tid = 5000000;
  spec.encrypted = 1;
  TestToken token;
  ASSERT_EQ(0, test_token_mint(&spec, &token));
  UserToken t;
  ASSERT_EQ(0, user_token_decode(token.text, (int32_t)strlen(token.text), &t));

  // Key material shorter than the offsets need, or no ciphertext.
  Payload short_key(0x00);
  short_key.raw(48, "0123456789abcdef", 16);
  short_key.u(44, 0x0001, 2);  // key offset 1: 17 bytes needed
  short_key.raw(41, "0123456789abcdef", 16);
  short_key.finish(0);
  EXPECT_EQ(-1, decode(short_key.text(), &t));
  Payload no_cipher(0x00);
  no_cipher.raw(48, "0123456789abcdef0123", 20);
  no_cipher.finish(0);
  EXPECT_EQ(-1, decode(no_cipher.text(), &t));
  // Garbage ciphertext fails to decrypt (or decrypts to no identity).
  Payload garbage(0x00);
  garbage.raw(48, "0123456789abcdef0123", 20);
  garbage.raw(41, "0123456789abcdef0123456789abcdef", 32);
  garbage.finish(0);
  EXPECT_EQ(-1, decode(garbage.text(), &t));
}

TEST(TokenCodec, NestingAndAnInnerPayloadWithoutIdentity) {
  // An inner payload that is itself an outer layer, and one without a uid.
  uint8_t key[32];
  for (int i = 0; i < 32; i++) key[i] = (uint8_t)(i * 7 + 1);
  auto wrap = [&](const Bytes& inner) {
    uint8_t cipher[512];
    int32_t n = ssl_aes_encrypt(inner.data(), (int32_t)inner.size(), key + 2, 16, key + 5, cipher);
    Payload outer(0x00);
    outer.raw(48, key, 24);
    outer.u(44, 2 | (5 << 8), 2);
    outer.raw(41, cipher, (uint32_t)n);
    outer.finish(0);
    return outer;
  };
  Payload ok = identity_payload(0x08, 77, 1001);
  ok.finish(1);
  Payload outer_ok = wrap(ok.bytes);
  UserToken t;
  ASSERT_EQ(0, decode(outer_ok.text(), &t));
  EXPECT_EQ(1001u, t.uid);

  Payload no_uid(0x08);
  no_uid.u(8, 77, 4);
  no_uid.finish(1);
  EXPECT_EQ(-1, decode(wrap(no_uid.bytes).text(), &t));

  Payload twice = wrap(outer_ok.bytes);
  EXPECT_EQ(-1, decode(twice.text(), &t));
}

TEST(TokenCodec, HexForm) {
  // Character 11 is '4': fields start at 32 + 2.
  std::string cookie = "0123456789a4cdef0123456789abcdef";
  std::string text = cookie + "zz" + xor_field(1001, 8) + xor_field(0x8, 2) + "4c4b40" + "gh" + xor_field(77, 4) +
                     xor_field(55, 3);
  UserToken t;
  ASSERT_EQ(0, decode(text, &t)) << text;
  EXPECT_EQ(1001u, t.uid);
  EXPECT_EQ(0x8u, t.flags);
  EXPECT_EQ(5000000u, t.tid);
  EXPECT_EQ(77u, t.aid);
  EXPECT_EQ(55u, t.storage_uid);
  ASSERT_EQ(16u, t.cookie_len);
  EXPECT_EQ(0x01, t.cookie[0]);
  EXPECT_EQ(0xef, t.cookie[15]);

  // 38 characters are refused, 39 decoded.
  std::string min = "0123456789a0cdef0123456789abcdef" + xor_field(1, 1) + xor_field(2, 1) + "5";
  while (min.size() < 39) min += "5";
  ASSERT_EQ(39u, min.size());
  EXPECT_EQ(0, decode(min, &t));
  EXPECT_EQ(-1, decode(min.substr(0, 38), &t));

  // All-zero cookie: tid and flags, no identity.
  std::string zero = std::string(32, '0') + xor_field(1001, 8) + xor_field(0x4, 2) + "4c4b40" + "g" + xor_field(77, 4);
  ASSERT_EQ(0, decode(zero, &t));
  EXPECT_EQ(0u, t.uid);
  EXPECT_EQ(0u, t.aid);
  EXPECT_EQ(5000000u, t.tid);
  EXPECT_EQ(0x4u, t.flags);

  // A field that would run past the text, or a length digit that is not hex.
  std::string cut = "0123456789a0cdef0123456789abcdef" + xor_field(1001, 8);
  EXPECT_EQ(-1, decode(cut.substr(0, cut.size() - 1) + "", &t));
  std::string bad = "0123456789a0cdef0123456789abcdef" + std::string("x") + xor_field(1, 5);
  EXPECT_EQ(-1, decode(bad, &t));
  uint64_t value = 0;
  EXPECT_EQ(-1, legacy_token_field("0", 0, 1, &value));    // n = 15 > 10
  EXPECT_EQ(-1, legacy_token_field("e12", 0, 2, &value));  // 2n = 2 not below 2
  EXPECT_EQ(3, legacy_token_field("e12", 0, 3, &value));
  EXPECT_EQ(3u, value);
}

// ---------------------------------------------------------------------------
// set_credentials
// ---------------------------------------------------------------------------

namespace {

std::string mint(uint32_t aid, uint32_t uid, uint64_t tid, uint32_t flags = 0, uint32_t appid_hash = 0) {
  TestTokenSpec spec = {};
  spec.aid = aid;
  spec.uid = uid;
  spec.storage_uid = uid + 1;
  spec.tid = tid;
  spec.flags = flags;
  spec.appid_hash = appid_hash;
  spec.app_id = "com.example.demo";
  TestToken token;
  EXPECT_EQ(0, test_token_mint(&spec, &token));
  return token.text;
}

}  // namespace

TEST(SetCredentials, InstallsIdentityCookieAndTurnCredential) {
  CAPI* e = make_engine();
  ASSERT_NE(nullptr, e);
  set_app(e, 3, "com.example.demo");
  TestTokenSpec spec = {};
  spec.aid = 77;
  spec.uid = 1001;
  spec.storage_uid = 2002;
  spec.tid = 5000000;
  TestToken token;
  ASSERT_EQ(0, test_token_mint(&spec, &token));
  ASSERT_EQ(0, e->set_credentials(token.text));
  EXPECT_EQ(1001u, e->get_uid());
  EXPECT_EQ(2002u, e->get_secondary_uid());
  EXPECT_EQ(77u, e->get_app_id());
  EXPECT_EQ(5000000u, e->token_id);
  ASSERT_EQ(token.cookie_len, e->cookie.len);
  EXPECT_EQ(0, memcmp(token.cookie, e->cookie.data, token.cookie_len));
  EXPECT_EQ(0, e->token_check);
  EXPECT_EQ(std::string(token.text, 32), e->calls.turn_credential);
}

TEST(SetCredentials, RefusalsAndTheirLogLines) {
  CAPI* e = make_engine();
  ASSERT_NE(nullptr, e);
  set_app(e, 3, "com.example.demo");
  ASSERT_EQ(0, e->set_credentials(mint(77, 1001, 5000000).c_str()));

  LogCapture log;
  EXPECT_EQ(-1, e->set_credentials(nullptr));
  EXPECT_EQ(-1, e->set_credentials("not a token"));
  EXPECT_EQ(2u, log.count("bad access token\n"));
  EXPECT_EQ(1001u, e->get_uid());  // the previous identity stays
  EXPECT_EQ(0, e->token_check);

  // Platform restriction: a C++ engine with an Android-only token, also one
  // not bound to an application id. Nothing of a refused token is taken.
  const char* first_text = e->token.text;
  for (uint32_t flags : {0x100u, 0x101u}) {
    SCOPED_TRACE(flags);
    log.clear();
    EXPECT_EQ(-1, e->set_credentials(mint(77, 1003, 5000001, flags).c_str()));
    EXPECT_TRUE(log.contains("was not created for an c++ app"));
    EXPECT_EQ(1001u, e->get_uid());
    EXPECT_EQ(0u, e->token_flags);
    EXPECT_EQ(5000000u, e->token_id);
    EXPECT_EQ(first_text, e->token.text);
    EXPECT_STREQ("com.example.demo", e->app_id);
    EXPECT_EQ(0, e->token_check);
  }
  // Its refusal does not silence the hints of a later authentication failure.
  log.clear();
  e->set_connection_status(CONN_AUTH_FAILED, 0);
  EXPECT_TRUE(log.contains("kestro authentication failed"));
  EXPECT_EQ(0, e->set_credentials(mint(77, 1003, 5000002, 0x800).c_str()));
  EXPECT_EQ(1003u, e->get_uid());

  // Token ids up to 1023 are refused and the uid is dropped.
  log.clear();
  EXPECT_EQ(-1, e->set_credentials(mint(77, 1004, 1023).c_str()));
  EXPECT_TRUE(log.contains("Bad access token: (t) 1023\n"));
  EXPECT_EQ(0u, e->get_uid());
  EXPECT_EQ(0, e->set_credentials(mint(77, 1004, 1024).c_str()));
  EXPECT_EQ(1004u, e->get_uid());

  // Not bound to an application id: a desktop engine drops its own.
  EXPECT_EQ(0, e->set_credentials(mint(77, 1004, 5000003, 0x1).c_str()));
  EXPECT_EQ(nullptr, e->app_id);
}

TEST(SetCredentials, MobileApplicationIdBinding) {
  CAPI* e = make_engine();
  ASSERT_NE(nullptr, e);
  set_app(e, 1, "Com.Example.Demo");
  LogCapture log;
  uint32_t bound = test_token_appid_hash("com.example.demo");
  EXPECT_EQ(0, e->set_credentials(mint(77, 1001, 5000000, 0x100, bound).c_str()));
  EXPECT_EQ(-1, e->set_credentials(mint(77, 1002, 5000001, 0, test_token_appid_hash("com.other.app")).c_str()));
  EXPECT_TRUE(log.contains("This user access token was not created for Android app `com.example.demo`. Please "
                           "create a new access token with appid/package: `com.example.demo`"));
  EXPECT_EQ(-1, e->set_credentials(mint(77, 1002, 5000001, 0x4).c_str()));
  EXPECT_EQ(1001u, e->get_uid());
  EXPECT_EQ(5000000u, e->token_id);
  EXPECT_EQ(0x100u, e->token_flags);

  // Without an application id set, a bound token cannot be confirmed.
  CAPI* f = make_engine();
  set_app(f, 2, nullptr);
  EXPECT_EQ(-1, f->set_credentials(mint(77, 1001, 5000000, 0, bound).c_str()));
  EXPECT_TRUE(log.contains("not created for iOS app ``"));
}

TEST(SetCredentials, AnotherAccountClearsTheStateOfTheFirst) {
  CAPI* e = make_engine();
  ASSERT_NE(nullptr, e);
  set_app(e, 3, "com.example.demo");
  ASSERT_EQ(0, e->set_credentials(mint(77, 1001, 5000000).c_str()));
  uint8_t c[16] = {1, 2, 3};
  cookie_store(e, "a.example", c, sizeof c, 0);
  e->session->failed_logins = 4;
  ASSERT_EQ(1u, e->servers.cookie_count);

  // The same account again keeps it.
  ASSERT_EQ(0, e->set_credentials(mint(77, 1001, 5000001).c_str()));
  EXPECT_EQ(1u, e->servers.cookie_count);
  EXPECT_EQ(4, e->session->failed_logins);

  ASSERT_EQ(0, e->set_credentials(mint(77, 1002, 5000002).c_str()));
  EXPECT_EQ(0u, e->servers.cookie_count);
  EXPECT_EQ(0, e->session->failed_logins);
  EXPECT_EQ(1002u, e->get_uid());
}

TEST(SetCredentials, WaitsForARunningWorkerThenRefusesWithBusy) {
  CAPI* e = make_engine();
  ASSERT_NE(nullptr, e);
  set_app(e, 3, "com.example.demo");
  ASSERT_EQ(0, e->set_credentials(mint(77, 1001, 5000000).c_str()));
  const uint8_t* cookie_before = e->cookie.data;
  uint8_t bytes_before[64];
  memcpy(bytes_before, e->cookie.data, e->cookie.len);

  // A worker that does not end within the second: the token is not taken.
  e->running.store(1);
  LogCapture log;
  uint64_t began = now_us();
  EXPECT_EQ(157, e->set_credentials(mint(77, 1002, 5000001).c_str()));
  EXPECT_GE(now_us() - began, 1000000u);
  EXPECT_TRUE(log.contains("waiting for stop() to complete\n"));
  EXPECT_EQ(1001u, e->get_uid());
  EXPECT_EQ(cookie_before, e->cookie.data);
  EXPECT_EQ(0, memcmp(bytes_before, e->cookie.data, e->cookie.len));

  // A worker that ends within the second: the token is installed. The
  // engine clock stands still, so the second lasts however long the worker
  // takes to end once the wait has begun.
  log.clear();
  {
    ManualClockScope clock;
    std::thread ender([&] {
      wait_for([&] { return log.contains("waiting for stop() to complete\n"); }, 60000);
      e->running.store(0);
    });
    EXPECT_EQ(0, e->set_credentials(mint(77, 1002, 5000001).c_str()));
    ender.join();
  }
  EXPECT_TRUE(log.contains("stopped\n"));
  EXPECT_EQ(1002u, e->get_uid());
}

// Once the service refused the engine (an authentication failure, a
// denial), no token is installed: the call says so with -1 and changes
// nothing, whoever the token names. An authentication failure is reported
// to the listener again.
TEST(SetCredentials, AfterTheServiceRefusedNothingIsInstalled) {
  struct Case {
    const char* name;
    uint8_t refusal;
    int32_t status;  // the connection status afterwards; 0 unchanged
  } cases[] = {
      {"authentication failure", 0xC3, CONN_AUTH_FAILED},
      {"denied", 147, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CAPI* e = make_engine();
    ASSERT_NE(nullptr, e);
    set_app(e, 3, "com.example.demo");
    const std::string first = mint(77, 1001, 5000000);
    ASSERT_EQ(0, e->set_credentials(first.c_str()));
    e->session->saved_uid = 1001;
    const uint8_t* cookie_before = e->cookie.data;
    std::vector<uint8_t> bytes_before(e->cookie.data, e->cookie.data + e->cookie.len);
    const int32_t status = c.status ? c.status : e->get_connection_status();
    e->service_refused.store(1);
    e->session->refusal_type = c.refusal;
    for (uint32_t uid : {1001u, 1002u}) {
      EXPECT_EQ(-1, e->set_credentials(mint(77, uid, 5000001).c_str())) << uid;
      EXPECT_EQ(status, e->get_connection_status());
      EXPECT_EQ(1001u, e->get_uid());
      EXPECT_EQ(5000000u, e->token_id);
      EXPECT_EQ(1001u, e->token.token.uid);
      EXPECT_EQ(5000000u, e->token.token.tid);
      EXPECT_STREQ(first.c_str(), e->token.text);
      EXPECT_EQ(1001u, e->session->saved_uid);
      EXPECT_EQ(c.refusal, e->session->refusal_type);
      EXPECT_EQ(cookie_before, e->cookie.data);
      EXPECT_EQ(bytes_before, std::vector<uint8_t>(e->cookie.data, e->cookie.data + e->cookie.len));
      EXPECT_EQ(0, e->token_check);
    }
  }
}
