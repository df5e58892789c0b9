// Access-token codec and the installation of a token in the engine.
#include "engine/token.h"

#include <openssl/crypto.h>

#include <cstring>

#include "engine/account.h"
#include "engine/capi.h"
#include "engine/config.h"
#include "engine/login.h"
#include "engine/queue.h"
#include "engine/session_state.h"
#include "engine/token_format.h"
#include "runtime/base64.h"
#include "runtime/binutil.h"
#include "runtime/digest.h"
#include "runtime/log.h"
#include "runtime/random.h"
#include "runtime/strutil.h"
#include "runtime/thread.h"
#include "runtime/tlv.h"

namespace {

enum : uint16_t {
  kEnd = 2,
  kType = 4,
  kMaskA = 5,
  kMaskB = 6,
  kDevices = 7,
  kAid = 8,
  kUid = 9,
  kStorageUid = 10,
  kFlags = 11,
  kTid = 12,
  kAppidCheck = 16,
  kAppidHash = 17,
  kCookie = 33,
  kMaskC = 34,
  kExtra37 = 37,
  kExtra40 = 40,
  kCipher = 41,
  kOffsets = 44,
  kKey = 48,
  kFiller = 49,
  kCheck = 51,
};

constexpr uint8_t kHeaderCheck = 0x08;
constexpr uint8_t kHeaderDevices = 0x20;
constexpr int kPlainLimit = 186;
constexpr int kInnerLimit = 130;
constexpr int kAesBlock = 16;
constexpr size_t kPlatformBits = 5;

// Platform restriction bits of the token flags, by platform code.
constexpr uint32_t kPlatformFlag[kPlatformBits] = {0, 0x100, 0x200, 0x800, 0x1000};
const char* const kPlatformName[kPlatformBits] = {"", "android", "ios", "c++", "python"};

// 0-15 for a hex digit, else -1.
int hex_value(int c) {
  int v = hex_digit_value(c);
  return v >= 0 && v <= 15 ? v : -1;
}

void take_view(const uint8_t** view, uint32_t* len, const uint8_t* v, uint32_t n) {
  *view = v;
  *len = n;
}

uint32_t crc32_of(const void* data, size_t n) { return (uint32_t)crc32_compute(data, n); }

uint32_t appid_crc(const char* text) {
  if (!text || !text[0]) return 0;
  char lower[TOKEN_TEXT_MAX];
  size_t n = str_lower_copy_n(text, lower, sizeof lower - 1);
  return crc32_of(lower, n);
}

// Pointers into payloads of a finished decode are not kept.
void drop_views(UserToken* t) {
  t->key = nullptr;
  t->key_len = 0;
  t->cipher = nullptr;
  t->cipher_len = 0;
  t->extra37 = nullptr;
  t->extra37_len = 0;
  t->extra40 = nullptr;
  t->extra40_len = 0;
}

// Random values of the encoder: masks and cookies hide the token's fields.
struct Draw {
  int failed = 0;
  uint64_t u64() {
    uint64_t v = 0;
    if (random_secure(&v, sizeof v) != 0) failed = 1;
    return v;
  }
  uint32_t u32() { return (uint32_t)u64(); }
  void bytes(void* out, size_t n) {
    if (random_secure(out, n) != 0) failed = 1;
  }
};

int add_u64(TlvCursor* c, uint16_t tag, uint64_t v) { return tlv_add(c, tag, sizeof v, &v, 1); }
int add_u32(TlvCursor* c, uint16_t tag, uint32_t v) { return tlv_add(c, tag, sizeof v, &v, 1); }

// One payload (plain variant, or the inner payload of the encrypted one)
// into out; its length, or -1.
int encode_payload(UserToken* t, int plain, Draw* rnd, uint8_t* out, uint32_t size) {
  int limit = plain ? kPlainLimit : kInnerLimit;
  uint64_t c_mask = 0;
  uint32_t a_mask = 0, b_mask = 0;
  int short_c = t->devices == 0 || (t->devices & 4);
  auto draw_c = [&]() {
    uint64_t c = rnd->u64();
    return short_c ? c & ((1ull << 52) - 1) : c;
  };
  uint8_t header = (uint8_t)((rnd->u32() & 0xFF) | kHeaderCheck);
  header = short_c ? (uint8_t)(header | kHeaderDevices) : (uint8_t)(header & ~kHeaderDevices);
  out[0] = header;
  out[1] = TOKEN_CHECK_PLACEHOLDER;
  TlvCursor c;
  tlv_init(&c, out + 2, size - 2);
  int bad = 0;
  if (plain) {
    c_mask = draw_c();
    a_mask = (uint32_t)(c_mask >> 1) & 0x7FFFFFFF;
    b_mask = (uint32_t)(c_mask >> 17) & 0x7FFFFFFF;
    if (c_mask) bad |= add_u64(&c, kMaskC, c_mask);
  }
  // An item is written when its field is non-zero; a reader that finds none
  // keeps 0, whatever the mask.
  if (t->devices) bad |= add_u32(&c, kDevices, t->devices ^ b_mask);
  if (t->type) bad |= tlv_add(&c, kType, 1, &t->type, 1);
  if (t->aid) bad |= add_u32(&c, kAid, t->aid ^ a_mask);
  if (t->appid_hash) bad |= add_u32(&c, kAppidHash, t->appid_hash);
  if (t->flags) bad |= add_u32(&c, kFlags, t->flags ^ b_mask);
  bad |= tlv_add(&c, kCookie, t->cookie_len, t->cookie_storage, 0);
  if (plain && (rnd->u32() & 1)) {
    c_mask = draw_c();
    a_mask = (uint32_t)(c_mask >> 1) & 0x7FFFFFFF;
    b_mask = (uint32_t)(c_mask >> 17) & 0x7FFFFFFF;
    if (c_mask) bad |= add_u64(&c, kMaskC, c_mask);
  }
  if (t->appid_check) bad |= add_u64(&c, kAppidCheck, t->appid_check);
  if (t->tid) bad |= add_u64(&c, kTid, t->tid ^ c_mask);
  if (t->uid) bad |= add_u32(&c, kUid, t->uid ^ b_mask);
  if (plain && (rnd->u32() & 1)) {
    a_mask = rnd->u32();
    if (a_mask) bad |= add_u32(&c, kMaskA, a_mask);
  }
  if (t->storage_uid) bad |= add_u32(&c, kStorageUid, t->storage_uid ^ a_mask);
  if (plain && t->cookie_len <= 31 && c.pos < limit - 30) {
    uint32_t bits = 16 + (rnd->u32() & 31);
    uint64_t filler = rnd->u64() & (bits >= 64 ? ~0ull : ((1ull << bits) - 1));
    if (filler) bad |= add_u64(&c, kFiller, filler);
  }
  if (bad || c.pos > 255) return -1;
  uint32_t check = crc32_of(out + 1, 1 + (size_t)c.pos);
  out[1] = (uint8_t)c.pos;
  if (check) bad |= add_u32(&c, kCheck, check);
  uint8_t zero = 0;
  bad |= tlv_add(&c, kEnd, 1, &zero, 0);
  if (bad) return -1;
  int total = c.pos + 2;
  if (total >= limit) LOG_BUG("user_token_encode", "too larger token");
  return total;
}

}  // namespace

// ---------------------------------------------------------------------------
// Text forms
// ---------------------------------------------------------------------------

namespace {
char g_scramble[256];
char g_unscramble[256];
int make_tables() {
  for (int i = 0; i < 256; i++) g_scramble[i] = g_unscramble[i] = (char)i;
  for (int i = 0; TOKEN_LETTERS_PLAIN[i]; i++) {
    g_scramble[(uint8_t)TOKEN_LETTERS_PLAIN[i]] = TOKEN_LETTERS_SCRAMBLED[i];
    g_unscramble[(uint8_t)TOKEN_LETTERS_SCRAMBLED[i]] = TOKEN_LETTERS_PLAIN[i];
  }
  g_scramble['+'] = '-';
  g_scramble['/'] = '_';
  g_unscramble['-'] = '+';
  g_unscramble['_'] = '/';
  return 0;
}
const int g_tables_ready = make_tables();

void map_text(char* text, size_t len, const char* table) {
  for (size_t i = 0; i < len && text[i]; i++) text[i] = table[(uint8_t)text[i]];
}
}  // namespace

void token_text_scramble(char* text, size_t len) {
  (void)g_tables_ready;
  if (text) map_text(text, len, g_scramble);
}

void token_text_unscramble(char* text, size_t len) {
  if (text) map_text(text, len, g_unscramble);
}

int user_token_text_encode(uint8_t* payload, int32_t len, char* out, size_t out_size) {
  if (!payload || len <= 0 || len > (int32_t)TOKEN_PAYLOAD_MAX || !out) return -1;
  uint8_t padded[TOKEN_PAYLOAD_MAX + 2];
  memcpy(padded, payload, (size_t)len);
  size_t n = (size_t)len;
  while (n % 3) {
    if (random_secure(&padded[n], 1) != 0) return -1;
    n++;
  }
  size_t need = (size_t)TOKEN_PREFIX_LEN + 4 * (n / 3) + 1;
  if (out_size < need) return -1;
  memcpy(out, TOKEN_PREFIX, TOKEN_PREFIX_LEN);
  if (!base64_encode(padded, n, out + TOKEN_PREFIX_LEN, out_size - TOKEN_PREFIX_LEN)) return -1;
  OPENSSL_cleanse(padded, sizeof padded);
  int text_len = (int)(need - 1);
  token_text_scramble(out + TOKEN_PREFIX_LEN, (size_t)text_len - TOKEN_PREFIX_LEN);
  return text_len;
}

// ---------------------------------------------------------------------------
// Decoding
// ---------------------------------------------------------------------------

int user_token_payload_decode(uint8_t* p, int32_t len, int nested, UserToken* t) {
  if (!p || len < 2) return -1;
  int has_check = (p[0] & kHeaderCheck) != 0;
  uint32_t computed = 0;
  if (has_check) {
    uint8_t body_len = p[1];
    // The checked bytes must lie inside the payload.
    if (2 + (int32_t)body_len > len) return -1;
    p[1] = TOKEN_CHECK_PLACEHOLDER;
    computed = crc32_of(p + 1, 1 + (size_t)body_len);
    p[1] = body_len;
  }

  uint64_t c_mask = 0;
  uint32_t a_mask = 0, b_mask = 0, check = 0;
  uint16_t offsets = 0;
  tlv_walk(p + 2, (uint32_t)(len - 2), 1, [&](uint16_t type, const uint8_t* v, uint32_t n) {
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    switch (type) {
      case kType: tlv_take_uint(&t->type, v, n); break;
      case kMaskA: tlv_take_uint(&a_mask, v, n); break;
      case kMaskB: tlv_take_uint(&b_mask, v, n); break;
      case kDevices:
        tlv_take_uint(&u32, v, n);
        t->devices = n > 4 ? 0 : u32 ^ b_mask;
        break;
      case kAid:
        tlv_take_uint(&u32, v, n);
        t->aid = n > 4 ? 0 : u32 ^ a_mask;
        break;
      case kUid:
        tlv_take_uint(&u32, v, n);
        t->uid = n > 4 ? 0 : u32 ^ b_mask;
        break;
      case kStorageUid:
        tlv_take_uint(&u32, v, n);
        t->storage_uid = n > 4 ? 0 : u32 ^ a_mask;
        break;
      case kFlags:
        tlv_take_uint(&u32, v, n);
        t->flags = n > 4 ? 0 : u32 ^ b_mask;
        break;
      case kTid:
        tlv_take_uint(&u64, v, n);
        t->tid = n > 8 ? 0 : u64 ^ c_mask;
        break;
      case kAppidCheck: tlv_take_uint(&t->appid_check, v, n); break;
      case kAppidHash: tlv_take_uint(&t->appid_hash, v, n); break;
      case kCookie: take_view(&t->cookie, &t->cookie_len, v, n); break;
      case kMaskC:
        tlv_take_uint(&c_mask, v, n);
        a_mask = (uint32_t)(c_mask >> 1) & 0x7FFFFFFF;
        b_mask = (uint32_t)(c_mask >> 17) & 0x7FFFFFFF;
        break;
      case kExtra37: take_view(&t->extra37, &t->extra37_len, v, n); break;
      case kExtra40: take_view(&t->extra40, &t->extra40_len, v, n); break;
      case kCipher: take_view(&t->cipher, &t->cipher_len, v, n); break;
      case kOffsets: tlv_take_uint(&offsets, v, n); break;
      case kKey: take_view(&t->key, &t->key_len, v, n); break;
      case kCheck: tlv_take_uint(&check, v, n); break;
      default: break;  // the filler and unknown items
    }
    return 0;
  });

  if (t->aid && t->uid) {
    if (has_check && check && computed && check != computed) return -1;
    if (t->cookie_len > sizeof t->cookie_storage) return -1;
    if (t->cookie_len) memmove(t->cookie_storage, t->cookie, t->cookie_len);
    t->cookie = t->cookie_storage;
    return 0;
  }

  // The outer layer of the encrypted variant.
  if (nested) return -1;
  uint32_t key_off = offsets & 0x0F;
  uint32_t iv_off = (offsets >> 8) & 0x0F;
  uint32_t need = (key_off > iv_off ? key_off : iv_off) + kAesBlock;
  if (!t->key || t->key_len < need || !t->cipher || t->cipher_len == 0) return -1;
  if (t->cipher_len > TOKEN_PAYLOAD_MAX) return -1;
  uint8_t plain[TOKEN_PAYLOAD_MAX + kAesBlock];
  int32_t n = ssl_aes_decrypt(t->cipher, t->cipher_len, t->key + key_off, kAesBlock, t->key + iv_off, plain);
  int rc = -1;
  if (n > 0 && n <= (int32_t)TOKEN_PAYLOAD_MAX) rc = user_token_payload_decode(plain, n, 1, t);
  OPENSSL_cleanse(plain, sizeof plain);
  return rc;
}

int user_token_decode_prefixed(const char* text, int32_t len, UserToken* t) {
  if (!text || len < TOKEN_PREFIX_LEN || len >= (int32_t)TOKEN_TEXT_MAX) return -1;
  if (memcmp(text, TOKEN_PREFIX, TOKEN_PREFIX_LEN - 1) != 0) return -1;
  if (text[TOKEN_PREFIX_LEN - 1] != TOKEN_VERSION1_LETTER) return -1;
  char copy[TOKEN_TEXT_MAX];
  size_t n = (size_t)len - TOKEN_PREFIX_LEN;
  memcpy(copy, text + TOKEN_PREFIX_LEN, n);
  copy[n] = 0;
  token_text_unscramble(copy, n);
  uint8_t payload[TOKEN_PAYLOAD_MAX];
  int got = base64_decode(copy, n, payload, sizeof payload);
  OPENSSL_cleanse(copy, sizeof copy);
  int rc = got > 0 ? user_token_payload_decode(payload, got, 0, t) : -1;
  OPENSSL_cleanse(payload, sizeof payload);
  drop_views(t);
  return rc;
}

int legacy_token_field(const char* text, int32_t pos, int32_t left, uint64_t* value) {
  *value = 0;
  if (!text || left <= 0) return -1;
  int len_digit = hex_value(text[pos]);
  if (len_digit < 0) return -1;
  int n = 15 - len_digit;
  if (n > 10 || 2 * n >= left) return -1;
  uint64_t x = 0, y = 0;
  for (int i = 0; i < n; i++) {
    int dx = hex_value(text[pos + 1 + i]);
    int dy = hex_value(text[pos + 1 + n + i]);
    if (dx < 0 || dy < 0) return -1;
    x = (x << 4) | (uint64_t)dx;
    y = (y << 4) | (uint64_t)dy;
  }
  *value = x ^ y;
  return 2 * n + 1;
}

int user_token_decode_legacy(const char* text, int32_t len, UserToken* t) {
  if (!text || len < (int32_t)TOKEN_LEGACY_MIN) return -1;
  uint8_t cookie[16];
  if (hex_pairs_decode(text, 32, cookie) != 0) return -1;
  int d = hex_value(text[11]);
  int32_t pos = 32 + d / 2;
  if (pos >= len) return -1;

  uint64_t uid = 0, flags = 0, aid = 0, storage_uid = 0;
  int used = legacy_token_field(text, pos, len - pos, &uid);
  if (used < 0) return -1;
  pos += used;
  used = legacy_token_field(text, pos, len - pos, &flags);
  if (used < 0) return -1;
  pos += used;
  uint64_t tid = 0;
  for (int digits = 0; pos < len && hex_value(text[pos]) >= 0; pos++, digits++) {
    if (digits < 16) tid = (tid << 4) | (uint64_t)hex_value(text[pos]);
  }
  while (pos < len && text[pos] >= 'g' && text[pos] <= 'z') pos++;
  if (pos < len) {
    used = legacy_token_field(text, pos, len - pos, &aid);
    if (used > 0) {
      pos += used;
      if (pos < len && legacy_token_field(text, pos, len - pos, &storage_uid) < 0) storage_uid = 0;
    } else {
      aid = 0;
    }
  }

  t->tid = tid;
  t->flags = (uint32_t)flags;
  int secret = 0;
  for (uint8_t b : cookie) secret |= b;
  if (secret) {
    t->uid = (uint32_t)uid;
    t->aid = (uint32_t)aid;
    t->storage_uid = (uint32_t)storage_uid;
  }
  memcpy(t->cookie_storage, cookie, sizeof cookie);
  OPENSSL_cleanse(cookie, sizeof cookie);
  t->cookie = t->cookie_storage;
  t->cookie_len = sizeof cookie;
  return 0;
}

int user_token_decode(const char* text, int32_t len, UserToken* t) {
  OPENSSL_cleanse(t, sizeof *t);
  memset(t, 0, sizeof *t);
  if (!text || len <= 0) return -1;
  len = (int32_t)strnlen(text, (size_t)len);
  if (text[0] == TOKEN_PREFIX[0]) return user_token_decode_prefixed(text, len, t);
  return user_token_decode_legacy(text, len, t);
}

// ---------------------------------------------------------------------------
// Encoding
// ---------------------------------------------------------------------------

int user_token_encode(UserToken* t, int variant) {
  Draw rnd;
  int plain = variant == 0;
  if (t->appid && t->appid_len >= 1 && t->appid_len <= 255) {
    char lower[256];
    str_lower_copy_n(t->appid, lower, t->appid_len);
    t->appid_check = (uint64_t)crc32_of(lower, t->appid_len) | ((uint64_t)t->appid_len << 32);
  }
  uint32_t span = plain ? 16 : 32;  // cookie of 16..31 or 16..47 bytes
  t->cookie_len = 16 + rnd.u32() % span;
  rnd.bytes(t->cookie_storage, t->cookie_len);
  for (uint32_t i = 0; i < t->cookie_len; i++)
    if (t->cookie_storage[i] == 0) rnd.bytes(&t->cookie_storage[i], 1);
  t->cookie = t->cookie_storage;

  uint8_t payload[TOKEN_PAYLOAD_MAX];
  int n = encode_payload(t, plain, &rnd, payload, sizeof payload);
  if (n < 0 || rnd.failed) return -1;
  if (!plain) {
    uint8_t key[32];
    rnd.bytes(key, sizeof key);
    uint32_t k = rnd.u32() % 10, v = rnd.u32() & 7;
    if (k == v) k++;
    uint32_t kept = (k > v ? k : v) + 17;
    if (kept > sizeof key) kept = sizeof key;
    uint8_t cipher[TOKEN_PAYLOAD_MAX + kAesBlock];
    int32_t cn = ssl_aes_encrypt(payload, n, key + k, kAesBlock, key + v, cipher);
    if (cn <= 0) return -1;
    uint8_t outer[TOKEN_PAYLOAD_MAX];
    outer[0] = (uint8_t)(rnd.u32() & 0xFF & ~kHeaderCheck);
    outer[1] = (uint8_t)rnd.u32();
    TlvCursor c;
    tlv_init(&c, outer + 2, sizeof outer - 2);
    uint16_t offsets = (uint16_t)(k | (v << 8));
    uint8_t zero = 0;
    int bad = tlv_add(&c, kKey, kept, key, 0) | tlv_add(&c, kOffsets, sizeof offsets, &offsets, 1) |
              tlv_add(&c, kCipher, (uint32_t)cn, cipher, 0) | tlv_add(&c, kEnd, 1, &zero, 0);
    OPENSSL_cleanse(key, sizeof key);
    if (bad || rnd.failed) return -1;
    n = c.pos + 2;
    memcpy(payload, outer, (size_t)n);
  }
  int rc = user_token_text_encode(payload, n, t->text, sizeof t->text) < 0 ? -1 : 0;
  OPENSSL_cleanse(payload, sizeof payload);
  return rc;
}

// ---------------------------------------------------------------------------
// Self-test
// ---------------------------------------------------------------------------

namespace {

// A record of random identity fields; aid and uid are never 0 (a payload
// without them is read as the outer layer of the encrypted variant).
int random_token(UserToken* t) {
  Draw rnd;
  memset(t, 0, sizeof *t);
  while (!rnd.failed && (t->aid == 0 || t->uid == 0)) {
    t->aid = rnd.u32();
    t->uid = rnd.u32();
  }
  t->storage_uid = rnd.u32();
  t->flags = rnd.u32();
  t->tid = rnd.u64();
  t->devices = rnd.u32();
  t->type = (uint8_t)rnd.u32();
  return rnd.failed ? -1 : 0;
}

// 0 when the decoded record carries the sent fields, else 1 with the first
// difference logged.
int compare_token(const UserToken* sent, const UserToken* got) {
  struct Field {
    const char* name;
    uint64_t sent, got;
  } fields[] = {
      {"aid", sent->aid, got->aid},
      {"uid", sent->uid, got->uid},
      {"flags", sent->flags, got->flags},
      {"tid", sent->tid, got->tid},
      {"session", sent->session, got->session},
      {"devices", sent->devices, got->devices},
      {"type", sent->type, got->type},
  };
  for (const Field& f : fields) {
    if (f.sent == f.got) continue;
    LOG_E("%s does not match %lu != %lu\n", f.name, (unsigned long)f.sent, (unsigned long)f.got);
    return 1;
  }
  return 0;
}

}  // namespace

int user_token_test(uint32_t rounds) {
  UserToken sent, got;
  int result = 0;
  for (uint32_t i = 0; result == 0 && (rounds == 0 || i < rounds); i++) {
    if (random_token(&sent) != 0 || user_token_encode(&sent, 1) != 0) {
      result = -1;
      break;
    }
    user_token_decode(sent.text, (int32_t)strlen(sent.text), &got);
    result = compare_token(&sent, &got);
  }
  OPENSSL_cleanse(&sent, sizeof sent);
  OPENSSL_cleanse(&got, sizeof got);
  return result;
}

// ---------------------------------------------------------------------------
// Installing a token
// ---------------------------------------------------------------------------

namespace {

bool is_mobile_platform(uint8_t platform) { return platform == 1 || platform == 2; }

// The checks a token must pass before anything of it is installed: it
// decodes with an account, a user and a token id, and it was made for this
// application and platform. 1 (logged) when refused, 0 with the decoded token
// in *t.
int token_refused(CAPI* e, const char* text, UserToken* t) {
  int32_t len = text ? (int32_t)strnlen(text, 4 * TOKEN_TEXT_MAX) : 0;
  if (!text || user_token_decode(text, len, t) != 0 || !t->aid || !t->uid || !t->tid ||
      t->cookie_len > TOKEN_LOGIN_COOKIE_MAX) {
    LOG_E("bad access token\n");
    return 1;
  }
  const uint8_t platform = e->platform;
  if (is_mobile_platform(platform)) {
    // A token bound to an application id is checked against the one set;
    // without one set, the binding cannot be confirmed and the token is
    // refused.
    uint32_t own = e->app_id ? appid_crc(e->app_id) : 0;
    if ((t->appid_hash && t->appid_hash != own) || (t->flags & (TOKEN_FLAG_UNBOUND | TOKEN_FLAG_NO_APPID))) {
      const char* appid = e->app_id ? e->app_id : "";
      const char* kind = platform == 1 ? "package" : "bundle";
      LOG_E("This user access token was not created for %s app `%s`. Please create a new access token with "
            "appid/%s: `%s`\n",
            platform == 1 ? "Android" : "iOS", appid, kind, appid);
      return 1;
    }
  }
  if ((t->flags & TOKEN_FLAG_PLATFORMS) && platform < kPlatformBits && kPlatformFlag[platform] &&
      !(t->flags & kPlatformFlag[platform])) {
    LOG_E("The token you have used was not created for an %s app. Please refer to the kestro backend API "
          "documentation to learn how to generate the appropriate user access token.\n",
          kPlatformName[platform]);
    return 1;
  }
  return 0;
}

// The service refused this engine (an authentication failure, a denial):
// the refusal holds for the life of the process, so no token is installed.
// 1 (logged; an authentication failure is reported to the listener again),
// else 0.
int refused_by_service(CAPI* e) {
  if (!e->service_refused.load()) return 0;
  LOG_E("access token not installed: the service refused this engine\n");
  if (login_refused_by_auth(e)) e->set_connection_status(CONN_AUTH_FAILED, 0);
  return 1;
}

// The accepted text's copy; the one it replaces is wiped (a secret that no
// longer serves any account).
void token_text_replace(CAPI* e, const char* text) {
  char* old = const_cast<char*>(e->token.text);
  e->token.text = pool_strdup(e, text);
  if (old) OPENSSL_cleanse(old, strlen(old));
}

// Waits for the stopped worker to end: TOKEN_WORKER_WAIT_MS at most, or,
// once the leaving account's calls have ended (whole), ACCOUNT_STOP_WAIT_MS:
// a listener that waits for the switching thread never lets it stop. 0
// ended, -1 not.
int worker_end_wait(CAPI* e, bool whole) {
  if (!e->running.load()) return 0;
  LOG_E("waiting for stop() to complete\n");
  const uint64_t limit_us = (uint64_t)(whole ? (uint32_t)ACCOUNT_STOP_WAIT_MS : (uint32_t)TOKEN_WORKER_WAIT_MS) * 1000;
  const uint64_t began = now_us();
  while (e->running.load()) {
    if (now_us() - began >= limit_us) {
      // The worker still reads the identity and the login cookie: changing
      // them now would tear what it sends.
      if (whole)
        LOG_EF("set_credentials", "refused: the worker did not stop; the account's calls ended, nothing else\n");
      else LOG_E("worker still running: access token not installed\n");
      return -1;
    }
    sleep_ms(TOKEN_WORKER_POLL_MS);
  }
  LOG_E("stopped\n");
  return 0;
}

// Steps 9 to 13 with a token that passed every check: the ending account's
// scope ends when the token changes the user (changes), then the token's
// identity is installed. 0, or -1 for a token id below TOKEN_MIN_TID (the
// engine is left without a user).
int32_t token_install(CAPI* e, const char* text, UserToken* taken, bool changes) {
  UserToken* t = &e->token.token;
  *t = *taken;
  t->cookie = t->cookie_storage;
  OPENSSL_cleanse(taken, sizeof *taken);

  // The same text again reuses its copy; a replaced copy stays in the pool
  // until the engine ends, wiped.
  if (!e->token.text || strcmp(e->token.text, text) != 0) token_text_replace(e, text);
  e->token_flags = t->flags;
  e->token_id = t->tid;
  if (!is_mobile_platform(e->platform) && (t->flags & TOKEN_FLAG_UNBOUND)) e->app_id = nullptr;
  e->token_check = 0;

  if (t->tid < TOKEN_MIN_TID) {
    LOG_E("Bad access token: (t) %lu\n", (unsigned long)t->tid);
    if (changes) account_scope_end(e, 0, 0);
    queue_end(e);
    __atomic_store_n(&e->uid, 0u, __ATOMIC_RELAXED);
    return -1;
  }
  if (changes) account_scope_end(e, t->uid, t->aid);

  safe_strncpy(e->calls.turn_credential, text, sizeof e->calls.turn_credential);
  OPENSSL_cleanse(e->token.login_cookie, sizeof e->token.login_cookie);
  memcpy(e->token.login_cookie, t->cookie, t->cookie_len);
  e->cookie.type = 0;
  e->cookie.len = t->cookie_len;
  e->cookie.data = e->token.login_cookie;
  __atomic_store_n(&e->uid, t->uid, __ATOMIC_RELAXED);
  e->second_id = t->storage_uid;
  e->app_account_id = t->aid;
  e->login.onprem_down = 0;
  if (!changes) session_claim(e);
  return 0;
}

int32_t switch_steps(CAPI* e, const char* text, UserToken* taken, bool refused, bool changes);

// A switch, switch_lock held: each step leaves a state others can see
// (engine/account.h), and a refusal comes before any step is taken.
int32_t switch_account(CAPI* e, const char* text) {
  // Decoded and checked aside: a token refused here changes nothing of the
  // engine's account, and the caller learns of it.
  UserToken taken;
  const bool refused = token_refused(e, text, &taken) != 0;
  const bool changes = !refused && !e->service_refused.load() && account_changes(e, &taken);
  if (changes && account_worker_answers(e) != 0) {
    e->stop();
    LOG_EF("set_credentials", "refused: the worker did not come back from a callback within %u ms; nothing ended\n",
           (unsigned)TOKEN_WORKER_WAIT_MS);
    OPENSSL_cleanse(&taken, sizeof taken);
    return KR_BUSY;
  }
  // The work that holds the account (its transfers, previews) ends before
  // anything of the account does, or the switch is refused.
  if (changes && account_holds_close(e, ACCOUNT_HOLDS_WAIT_MS) != 0) {
    LOG_EF("set_credentials", "refused: work holding the account did not end within %u ms; nothing else ended\n",
           (unsigned)ACCOUNT_HOLDS_WAIT_MS);
    OPENSSL_cleanse(&taken, sizeof taken);
    return KR_BUSY;
  }
  const int32_t result = switch_steps(e, text, &taken, refused, changes);
  queue_batches_open(e);
  if (changes) account_holds_open(e, e->account_switch.load() == ACCOUNT_ENDING);
  return result;
}

// The steps of a switch from LEAVING on, the holds closed (changes) or
// untouched (the same account).
int32_t switch_steps(CAPI* e, const char* text, UserToken* taken, bool refused, bool changes) {
  if (changes) e->account_switch = ACCOUNT_LEAVING;
  const bool left = changes && account_scope_leaving(e) != 0;
  e->stop();
  uint8_t was_checking = e->token_check;
  e->token_check = 1;
  if (worker_end_wait(e, left) != 0 || refused || refused_by_service(e)) {
    const bool busy = e->running.load() != 0;
    OPENSSL_cleanse(taken, sizeof *taken);
    e->token_check = was_checking;
    return busy ? KR_BUSY : -1;
  }
  return token_install(e, text, taken, changes);
}

}  // namespace

int32_t CAPI::set_credentials(const char* text) {
  // A listener on the worker: the worker cannot stop while it runs the
  // callback, nor send what the leaving account queued. The stop stands;
  // the credentials are not changed (the application may set them once the
  // worker has stopped).
  const uint32_t self = sys_gettid();
  if (worker.thread_id.load() == self) {
    stop();
    LOG_EF("set_credentials", "refused: called on the worker, which cannot stop while it runs a callback\n");
    return KR_BUSY;
  }
  // A listener told of what a switch ends, on the switching thread: the
  // switch under way is not interrupted by another.
  if (switch_owner.load() == self) {
    LOG_EF("set_credentials", "refused: called from a notice of the switch of account under way\n");
    return KR_BUSY;
  }
  // A listener of work that holds the account (a transfer's progress, a
  // preview's message) on that work's thread: the switch would wait for it.
  if (account_hold_here(this)) {
    LOG_EF("set_credentials", "refused: called from work that holds the account, which the switch waits for\n");
    return KR_BUSY;
  }
  mutex_lock(&switch_lock);
  switch_owner = self;
  const int32_t result = switch_account(this, text);
  account_switch = ACCOUNT_STEADY;
  switch_owner = 0;
  account_switch_unlock(this);
  return result;
}
