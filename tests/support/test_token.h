// Access-token minting for tests: the service side's encoder of the prefixed
// token text (both variants: plain, and encrypted with an inner payload).
//
//   TestTokenSpec spec = {};
//   spec.aid = 77; spec.uid = 1001; spec.tid = 5000000; spec.app_id = "com.example.demo";
//   TestToken token;
//   ASSERT_EQ(0, test_token_mint(&spec, &token));
//   engine->set_credentials(token.text);
//
// Payload (before base64): byte 0 header (bit 3: a check value follows the
// body; bit 5: devices is 0 or has bit 2), byte 1 body length (the check
// placeholder while the check is computed), then TLV items ended by the end
// item 22 00. Masked fields: tag 34 carries mask C and derives A = (C >> 1) &
// 0x7FFFFFFF and B = (C >> 17) & 0x7FFFFFFF; tag 5 replaces A; each masked
// field is XORed with the mask in force when its item is written.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
  TEST_TOKEN_TEXT_SIZE = 256,
  TEST_TOKEN_PAYLOAD_MAX = 256,
  TEST_TOKEN_COOKIE_MAX = 48,
  TEST_TOKEN_PLAIN_LIMIT = 186,  // payload bytes of the plain variant
  TEST_TOKEN_INNER_LIMIT = 130,  // inner payload bytes of the encrypted variant
};

struct TestTokenSpec {
  uint32_t aid;          // application account id (tag 8)
  uint32_t uid;          // user id (tag 9)
  uint32_t storage_uid;  // second user id (tag 10)
  uint32_t flags;        // token flags (tag 11)
  uint32_t devices;      // tag 7
  uint8_t type;          // tag 4
  uint64_t tid;          // token id (tag 12)
  // Application id the token is made for (NULL or empty: none). It gives the
  // check field of tag 16 (CRC-32 of the lower-cased text, length in the high
  // half).
  const char* app_id;
  // Tag 17; test_token_appid_hash(app_id) binds the token to the application
  // id. 0 leaves the token unbound.
  uint32_t appid_hash;
  int encrypted;  // 0 plain variant, 1 encrypted variant
};

struct TestToken {
  char text[TEST_TOKEN_TEXT_SIZE];        // the token text, NUL-terminated
  uint8_t cookie[TEST_TOKEN_COOKIE_MAX];  // the token's secret bytes (tag 33)
  uint32_t cookie_len;                    // 16-31 (plain) or 16-47 (encrypted)
  // The payload that was base64-encoded (outer payload of the encrypted
  // variant), including the random bytes that pad it to a multiple of 3.
  uint8_t payload[TEST_TOKEN_PAYLOAD_MAX];
  uint32_t payload_len;
};

// Mints a token for spec with a fresh random cookie. 0, or -1 when the text
// would not fit (a spec cannot make it overflow) or randomness failed.
int test_token_mint(const TestTokenSpec* spec, TestToken* out);
// CRC-32 of the lower-cased application id; 0 for NULL or an empty text.
uint32_t test_token_appid_hash(const char* app_id);
// Prefix, base64 of the payload, letter substitution: the text of a payload
// whose length is a multiple of 3 (so the text has no '='). The text's length,
// or -1 when it does not fit out_size with its NUL.
int test_token_text_encode(const uint8_t* payload, uint32_t len, char* out, size_t out_size);
// The letter substitution (and '+'->'-', '/'->'_') in place, and its inverse;
// both stop at len or the first NUL.
void test_token_scramble(char* text, size_t len);
void test_token_unscramble(char* text, size_t len);
