// Standard base64 (alphabet A-Z a-z 0-9 + /, padding '=') and XOR masking.
//
// The decoder can run with a context that lets line feeds stand between and
// inside groups (and carriage returns between groups) and carries an
// incomplete group from one chunk of input to the next: feed every chunk, then
// flush with an empty input. Decoding never writes past the output size; a
// text that needs more room than given is a failure.
#pragma once

#include <cstddef>
#include <cstdint>

struct Base64Ctx {
  int count;      // carried characters, 0 to 4
  char chars[4];  // the carried characters
};

// Encodes in_len bytes; stops when out_size is used up, even inside a group.
// Answers the position of the NUL written after the text, or NULL when the
// text filled the buffer exactly (no NUL) or out_size is 0. A complete text
// with its NUL needs 4 * ((in_len + 2) / 3) + 1 bytes.
char* base64_encode(const void* in, size_t in_len, char* out, size_t out_size);
// 1 for the 64 alphabet characters ('=' is not one), else 0.
int base64_char_valid(int c);
void base64_ctx_init(Base64Ctx* ctx);
// The next group of up to 4 characters: in place at *pos when the context is
// empty and the next 4 characters hold no line feed, else gathered into the
// context (line feeds skipped). Advances *pos; *count gets the group's size.
const char* base64_next_quad(Base64Ctx* ctx, const char** pos, const char* end, int* count);
// Decodes one group of len characters (only the first 4 count) into *pos,
// writing while *room lasts (both advance). 1 when the group is a complete
// valid group (2 or 3 padding-free characters are not), else 0; validity does
// not depend on the room.
int base64_decode_quad(const char* group, int len, uint8_t** pos, size_t* room);
// Decodes in_len characters into out. *out_len: the output size in, the
// decoded length out. ctx may be NULL (no line breaks, no carry); with a ctx an
// empty input flushes the carried characters. 1 when all input was consumed
// validly and every byte fitted, else 0.
int base64_decode_ctx(Base64Ctx* ctx, const char* in, size_t in_len, uint8_t* out, size_t* out_len);
// One-shot decode: the decoded length, or -1 for invalid or truncated input or
// too little room. With tolerate_breaks, line breaks are skipped.
int base64_decode_buf(const char* in, size_t in_len, uint8_t* out, size_t out_size, int tolerate_breaks);
// base64_decode_buf without line-break tolerance.
int base64_decode(const char* in, size_t in_len, uint8_t* out, size_t out_size);

// XORs buf[i] with key[i % key_len] in place; key_len 0 means a key as long as
// the buffer, a negative key_len the first key byte for every byte. Applying
// it twice restores the buffer. Answers len.
int xor_with_key(void* buf, int len, const void* key, int key_len);
// Debugging pair: chained XOR of each byte from offset n on with an earlier
// byte, logging every step. Answers len.
int xor_cipher(void* buf, int len, int n);
int xor_cipher_d(void* buf, int len, int n);
