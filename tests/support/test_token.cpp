/*
 * Mints random but well-formed tokens from a spec, so that tests have input whose cookie and
 * fields they already know. Minting draws a cookie, packs the fields as type-length-value items,
 * pads the result and turns it into prefixed, letter-swapped base64 text. A plain token is that
 * item payload with its fields XOR-masked; an encrypted one wraps an unmasked payload in an outer
 * layer that also carries the key material. Masks are running state: each field uses the masks
 * last written before it, so the order of items matters.
 */
#include "support/test_token.h"

#include <cctype>
#include <cstring>

#include "engine/token_format.h"
#include "runtime/base64.h"
#include "runtime/digest.h"
#include "runtime/random.h"
#include "runtime/tlv.h"

namespace {

// Integer item, little-endian, trailing zero bytes dropped.
int add_uint(TlvCursor* c, uint32_t type, uint64_t value, uint32_t width) {
  // Holds the widest item, so width must not exceed 8.
  uint8_t bytes[8];
  for (uint32_t i = 0; i < width; i++) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return tlv_add(c, type, width, bytes, 1);
}

// Mask C: 52 bits when devices is 0 or has bit 2 (header bit 5 then set),
// else 64 bits.
uint64_t draw_mask_c(bool short_mask) { return short_mask ? random52() : random64(); }

struct Masks {
  uint64_t c;
  uint32_t a;
  uint32_t b;
};

// Masks A and B are overlapping 31-bit windows of C: A takes bits 1 to 31, B bits 17 to 47. For c
// = 0x20000, A is 0x10000 and B is 1.
void derive_masks(Masks* m, uint64_t c) {
  m->c = c;
  m->a = static_cast<uint32_t>((c >> 1) & 0x7FFFFFFF);
  m->b = static_cast<uint32_t>((c >> 17) & 0x7FFFFFFF);
}

// Packs the id's length into the upper 32 bits and the CRC of its lowercased text into the lower
// 32, so case does not matter. A null, empty or over-long id gives 0, which build_payload takes as
// "no item".
uint64_t appid_check(const char* app_id) {
  if (!app_id) return 0;
  size_t n = strlen(app_id);
  if (n < 1 || n > 255) return 0;
  char lower[256];
  for (size_t i = 0; i < n; i++) lower[i] = static_cast<char>(tolower(static_cast<unsigned char>(app_id[i])));
  return (crc32_compute(lower, n) & 0xFFFFFFFFu) | (static_cast<uint64_t>(n) << 32);
}

// One payload: header, length byte, body, check item, end item. masked:
// the plain variant (masks A, B, C in use); otherwise the inner payload of
// the encrypted variant, which carries no masks. Answers the payload length,
// or -1 when it does not fit out.
int build_payload(const TestTokenSpec* s, bool masked, uint32_t limit, const uint8_t* cookie, uint32_t cookie_len,
                  uint8_t* out, uint32_t out_size) {
  if (out_size < 4) return -1;
  bool short_mask = s->devices == 0 || (s->devices & 4) != 0;
  uint8_t header = static_cast<uint8_t>((random32() & 0xFF) | 0x08);
  if (short_mask) {
    header |= 0x20;
  } else {
    header &= static_cast<uint8_t>(~0x20);
  }
  out[0] = header;
  out[1] = TOKEN_CHECK_PLACEHOLDER;

  TlvCursor c;
  tlv_init(&c, out + 2, out_size - 2);
  Masks m = {0, 0, 0};
  int bad = 0;
  if (masked) {
    derive_masks(&m, draw_mask_c(short_mask));
    // A zero C needs no item: all three masks are then zero and the XORs change nothing, just as
    // in the unmasked variant.
    if (m.c) bad |= add_uint(&c, 34, m.c, 8);
  }
  // The test is on the unmasked value, so a field that happens to equal its mask is still written.
  if (s->devices) bad |= add_uint(&c, 7, s->devices ^ m.b, 4);
  if (s->type) bad |= add_uint(&c, 4, s->type, 1);
  if (s->aid) bad |= add_uint(&c, 8, s->aid ^ m.a, 4);
  if (s->appid_hash) bad |= add_uint(&c, 17, s->appid_hash, 4);
  if (s->flags) bad |= add_uint(&c, 11, s->flags ^ m.b, 4);
  bad |= tlv_add(&c, 33, cookie_len, cookie, 0);
  if (masked && (random32() & 1)) {
    // A fresh mask C in the middle: the fields after it use the new masks.
    derive_masks(&m, draw_mask_c(short_mask));
    // Written even when C is zero, since the masks from the earlier item would otherwise still
    // apply.
    bad |= add_uint(&c, 34, m.c, 8);
  }
  uint64_t check_field = appid_check(s->app_id);
  if (check_field) bad |= add_uint(&c, 16, check_field, 8);
  if (s->tid) bad |= add_uint(&c, 12, s->tid ^ m.c, 8);
  if (s->uid) bad |= add_uint(&c, 9, s->uid ^ m.b, 4);
  if (masked && (random32() & 1)) {
    // Replaces mask A alone, for the storage uid below; B and C have no further use here.
    m.a = random32();
    bad |= add_uint(&c, 5, m.a, 4);
  }
  if (s->storage_uid) bad |= add_uint(&c, 10, s->storage_uid ^ m.a, 4);
  if (masked && cookie_len <= 31 && static_cast<uint32_t>(c.pos) + 2 < limit - 30) {
    uint32_t bits = 16 + (random32() & 31);
    // Keeps 16 to 47 random bits, so the shift stays below 64 and the value fits the 8-byte item.
    uint64_t filler = random64() & ((uint64_t{1} << bits) - 1);
    bad |= add_uint(&c, 49, filler, 8);
  }
  // The body length has to fit the single byte at out[1]. The check and end items are added later
  // and are not counted in it.
  if (bad || c.pos > 255) return -1;

  // The check covers the length byte (still the placeholder) and the body.
  uint32_t body_len = static_cast<uint32_t>(c.pos);
  // Must run before out[1] gets the real length. With a 40-byte body it covers 41 bytes from
  // out[1], and only then does out[1] become 40.
  uint32_t check = static_cast<uint32_t>(crc32_compute(out + 1, body_len + 1));
  out[1] = static_cast<uint8_t>(body_len);
  if (check) bad |= add_uint(&c, 51, check, 4);
  uint8_t zero = 0;
  bad |= tlv_add(&c, 2, 1, &zero, 0);
  if (bad) return -1;
  return c.pos + 2;
}

// Random bytes up to a multiple of 3, so that the text carries no '='.
int pad_to_three(uint8_t* payload, uint32_t len, uint32_t size) {
  // The padding follows the end item, outside the checked body; a length of 100 grows to 102.
  while (len % 3 != 0) {
    if (len >= size) return -1;
    payload[len++] = static_cast<uint8_t>(random32());
  }
  return static_cast<int>(len);
}

int random_cookie(uint8_t* cookie, uint32_t len) {
  if (random_secure(cookie, len) != 0) return -1;
  // Cookie bytes are never zero.
  for (uint32_t i = 0; i < len; i++) {
    while (cookie[i] == 0) {
      if (random_secure(&cookie[i], 1) != 0) return -1;
    }
  }
  return 0;
}

}  // namespace

// The cast drops the length half and leaves the CRC.
uint32_t test_token_appid_hash(const char* app_id) { return static_cast<uint32_t>(appid_check(app_id)); }

void test_token_scramble(char* text, size_t len) {
  // Stopping at a NUL also matters for strchr, which would otherwise match the table's own
  // terminator.
  for (size_t i = 0; i < len && text[i]; i++) {
    const char* p = strchr(TOKEN_LETTERS_PLAIN, text[i]);
    if (p && isalpha(static_cast<unsigned char>(text[i]))) {
      // Swaps by position: the letter's index in one table picks its replacement in the other.
      // Digits pass through unchanged.
      text[i] = TOKEN_LETTERS_SCRAMBLED[p - TOKEN_LETTERS_PLAIN];
    } else if (text[i] == '+') {
      text[i] = '-';
    } else if (text[i] == '/') {
      text[i] = '_';
    }
  }
}

// Runs the same lookup with the tables exchanged and maps '-' and '_' back, also in place.
void test_token_unscramble(char* text, size_t len) {
  for (size_t i = 0; i < len && text[i]; i++) {
    const char* p = strchr(TOKEN_LETTERS_SCRAMBLED, text[i]);
    if (p && isalpha(static_cast<unsigned char>(text[i]))) {
      text[i] = TOKEN_LETTERS_PLAIN[p - TOKEN_LETTERS_SCRAMBLED];
    } else if (text[i] == '-') {
      text[i] = '+';
    } else if (text[i] == '_') {
      text[i] = '/';
    }
  }
}

int test_token_text_encode(const uint8_t* payload, uint32_t len, char* out, size_t out_size) {
  // Four characters for every started group of 3 bytes, plus the prefix and a NUL: 102 bytes need
  // 136 characters besides those two.
  size_t need = TOKEN_PREFIX_LEN + 4 * ((len + 2) / 3) + 1;
  if (!out || out_size < need) return -1;
  memcpy(out, TOKEN_PREFIX, TOKEN_PREFIX_LEN);
  char* end = base64_encode(payload, len, out + TOKEN_PREFIX_LEN, out_size - TOKEN_PREFIX_LEN);
  if (!end) return -1;
  // The prefix stays readable; only the base64 part is swapped.
  test_token_scramble(out + TOKEN_PREFIX_LEN, static_cast<size_t>(end - out) - TOKEN_PREFIX_LEN);
  return static_cast<int>(end - out);
}

// Returns 0 on success and -1 on failure; out holds a usable token only after 0.
int test_token_mint(const TestTokenSpec* spec, TestToken* out) {
  if (!spec || !out) return -1;
  memset(out, 0, sizeof(*out));
  out->cookie_len = spec->encrypted ? 16 + random_below(32) : 16 + random_below(16);
  if (random_cookie(out->cookie, out->cookie_len) != 0) return -1;

  int len;
  if (!spec->encrypted) {
    len = build_payload(spec, true, TEST_TOKEN_PLAIN_LIMIT, out->cookie, out->cookie_len, out->payload,
                        sizeof(out->payload));
  } else {
    uint8_t inner[TEST_TOKEN_PAYLOAD_MAX];
    int inner_len = build_payload(spec, false, TEST_TOKEN_INNER_LIMIT, out->cookie, out->cookie_len, inner,
                                  sizeof(inner));
    if (inner_len < 0) return -1;
    uint8_t key[32];
    if (random_secure(key, sizeof(key)) != 0) return -1;
    uint32_t k = random32() % 10;
    uint32_t v = random32() & 7;
    // Keeps the two offsets into key different. If both are 5, k becomes 6; k never exceeds 9.
    if (k == v) k++;
    // Sends enough of key to cover 16 bytes from the larger offset, plus one more: offsets 6 and 5
    // give 23 bytes.
    uint32_t material_len = (k > v ? k : v) + 17;
    if (material_len > 32) material_len = 32;
    uint8_t cipher[TEST_TOKEN_PAYLOAD_MAX + 16];
    int32_t cipher_len = ssl_aes_encrypt(inner, inner_len, key + k, 16, key + v, cipher);
    memset(inner, 0, sizeof(inner));
    if (cipher_len <= 0) {
      memset(key, 0, sizeof(key));
      return -1;
    }
    // Bit 3 is clear here but set by build_payload, which tells the outer layer from a plain
    // payload.
    out->payload[0] = static_cast<uint8_t>(random32() & ~0x08u);
    out->payload[1] = static_cast<uint8_t>(random32());
    TlvCursor c;
    tlv_init(&c, out->payload + 2, sizeof(out->payload) - 2);
    uint8_t zero = 0;
    int bad = tlv_add(&c, 48, material_len, key, 0);
    // Both offsets share one item, k in the low byte and v in the next: 6 and 5 give 0x0506.
    bad |= add_uint(&c, 44, k | (v << 8), 2);
    bad |= tlv_add(&c, 41, static_cast<uint32_t>(cipher_len), cipher, 0);
    bad |= tlv_add(&c, 2, 1, &zero, 0);
    memset(key, 0, sizeof(key));
    len = bad ? -1 : c.pos + 2;
  }
  if (len < 0) return -1;
  len = pad_to_three(out->payload, static_cast<uint32_t>(len), sizeof(out->payload));
  if (len < 0) return -1;
  out->payload_len = static_cast<uint32_t>(len);
  // A text of 256 characters or more is not a token.
  int text_len = test_token_text_encode(out->payload, out->payload_len, out->text, sizeof(out->text));
  if (text_len < 0) {
    memset(out, 0, sizeof(*out));
    return -1;
  }
  return 0;
}
