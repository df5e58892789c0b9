// The application's access token: its two text forms, the binary payload of
// the prefixed form (with its optional encrypted inner layer), the decoded
// record, the encoder twin of the decoder, and the installation of a token in
// the engine (CAPI::set_credentials).
//
// Prefixed form (token_format.h): TOKEN_PREFIX, then the base64 text of the
// payload with every letter substituted and '+' -> '-', '/' -> '_'. The
// whole text is shorter than 256 characters.
//
// Payload (at most 256 bytes):
//   0   header: bit 3 a check value follows the body; bit 5 devices is 0 or
//       has bit 2 (encoder's marker); other bits random
//   1   body length before the check item (when bit 3 is set)
//   2.. TLV body, ended by the end item (type 2, one zero byte)
// Items: 4 type; 5 mask A; 6 mask B; 7 devices^B; 8 aid^A; 9 uid^B;
// 10 storage_uid^A; 11 flags^B; 12 tid^C; 16 appid_check; 17 appid_hash;
// 33 cookie; 34 mask C (also A = (C >> 1) & 0x7FFFFFFF, B = (C >> 17) &
// 0x7FFFFFFF); 37, 40 kept views; 41 ciphertext; 44 key offset | IV offset
// << 8; 48 key material; 49 filler; 51 check value (CRC-32 of the length
// byte, as the placeholder, and the body).
// A payload without aid and uid is the outer layer of the encrypted variant:
// its item 41 decrypts (AES-128-CBC, key and IV taken from item 48 at the
// offsets of item 44) to an inner payload decoded the same way, once.
//
// Hex form (older tokens, more than 38 characters): 32 hex digits of the
// 16-byte cookie, then from position 32 + d / 2 (d the hex value of
// character 11) the XOR-combined fields uid and flags, tid as a plain hex
// number, optional letters 'g'..'z', then XOR-combined aid and storage_uid.
// An XOR-combined field: length digit L, n = 15 - L (at most 10), n hex
// digits X, n hex digits Y; the value is X ^ Y.
#pragma once

#include <cstddef>
#include <cstdint>

class CAPI;

enum : uint32_t {
  TOKEN_TEXT_MAX = 256,  // texts of this length or more are refused
  TOKEN_PAYLOAD_MAX = 256,
  TOKEN_COOKIE_STORAGE = 192,
  TOKEN_LOGIN_COOKIE_MAX = 64,  // the engine's copy of the cookie
  TOKEN_LEGACY_MIN = 39,        // hex-form texts have more than 38 characters
  TOKEN_FLAG_UNBOUND = 0x1,     // not bound to an application id
  TOKEN_FLAG_NO_APPID = 0x4,    // made without an application id
  TOKEN_FLAG_ONPREM = 0x8,      // connect to the built-in on-premise host
  TOKEN_FLAG_PLATFORMS = 0xFF00,
  TOKEN_MIN_TID = 1024,  // lower token ids are refused by set_credentials
};

// A decoded token. The views (key, cipher, extra37, extra40) point into the
// payload of the decode and are valid only while it runs; cookie points into
// cookie_storage after a successful decode.
struct UserToken {
  uint32_t aid;
  uint32_t uid;
  uint32_t storage_uid;
  uint32_t flags;
  uint32_t devices;
  uint32_t appid_hash;
  uint64_t appid_check;
  uint64_t tid;
  uint8_t session;  // carried by neither form: always 0
  uint8_t type;
  uint32_t cookie_len;
  const uint8_t* cookie;
  uint32_t key_len;
  const uint8_t* key;
  uint32_t cipher_len;
  const uint8_t* cipher;
  uint32_t extra37_len;
  const uint8_t* extra37;
  uint32_t extra40_len;
  const uint8_t* extra40;
  uint32_t appid_len;  // encoder input for appid_check
  const char* appid;
  uint8_t cookie_storage[TOKEN_COOKIE_STORAGE];
  char text[TOKEN_TEXT_MAX];  // encoder output, NUL-terminated
};

// The engine's token state (one member of CAPI). The engine's identity and
// login cookie (uid, second_id, app_account_id, token_id, token_flags,
// cookie) are CAPI fields; cookie views login_cookie below.
struct TokenState {
  UserToken token = {};   // the last decoded token
  const char* text = {};  // pool copy of the last accepted text
  uint8_t login_cookie[TOKEN_LOGIN_COOKIE_MAX] = {};
};

// Codec. Lengths are of the text (a NUL ends it early). 0, or -1.
int user_token_decode(const char* text, int32_t len, UserToken* out);
int user_token_decode_prefixed(const char* text, int32_t len, UserToken* out);
// Decodes a payload in place (the length byte is restored afterwards).
int user_token_payload_decode(uint8_t* payload, int32_t len, int nested, UserToken* out);
int user_token_decode_legacy(const char* text, int32_t len, UserToken* out);
// One XOR-combined field of the hex form at pos with left characters from
// there on: the characters it takes, or -1 (value 0).
int legacy_token_field(const char* text, int32_t pos, int32_t left, uint64_t* value);
// Encodes the record's fields (variant 0 plain, 1 encrypted) with a fresh
// random cookie into token->text; the cookie is left in cookie_storage. 0, or
// -1 when randomness failed.
int user_token_encode(UserToken* token, int variant);
// Pads the payload (room for up to two more bytes is needed) to a multiple
// of 3 with random bytes, then prefix, base64 and letter substitution. The
// text's length, or -1 when it does not fit.
int user_token_text_encode(uint8_t* payload, int32_t len, char* out, size_t out_size);
// The letter substitution and its inverse, in place, up to len or a NUL.
void token_text_scramble(char* text, size_t len);
void token_text_unscramble(char* text, size_t len);
// Self-test of the encoder against the decoder: each round encodes a record
// of random aid, uid, storage_uid, flags, tid, devices and type in the
// encrypted variant, decodes the text and compares aid, uid, flags, tid,
// session, devices and type. Runs the given number of rounds (0: until a
// difference is found). 0 when every round matched; 1 at the first
// difference, logged as "<field> does not match <sent> != <decoded>"; -1
// when randomness failed. The tokens themselves are never logged.
int user_token_test(uint32_t rounds);

// Engine: a token is installed only when no worker runs (see set_credentials;
// a switch of user is one step, engine/account.h): 0 installed; -1 refused
// (not decodable, made for another application or platform: nothing of it
// is installed; a token id below TOKEN_MIN_TID ends the installed account
// and drops the uid); KR_BUSY with nothing of the account ended when the
// worker did not come back from a callback or end in time (its calls ended
// when it did not stop after they did), at once when
// called on the worker (from a listener callback; the stop stands), and
// when called from a notice of a switch under way on the switching thread.
// Milliseconds set_credentials waits for a running worker to end.
enum : uint32_t { TOKEN_WORKER_WAIT_MS = 1000, TOKEN_WORKER_POLL_MS = 50 };
