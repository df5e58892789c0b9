// UTF-8 validation, cleaning, encoding and the modified form.
//
// One rule set decides what a valid text is: tab, LF, CR and 0x20-0x7E are
// allowed single bytes; other ASCII control bytes (and 0x7F) are not; a lead
// byte 0xC0-0xDF / 0xE0-0xEF / 0xF0-0xFF starts a 2 / 3 / 4 byte sequence whose
// following bytes must be continuation bytes (0x80-0xBF) and whose value must
// not be overlong. Values are not checked against 0x10FFFF or the surrogate
// range (stored addresses were accepted by this rule).
//
// Lengths are in bytes; a length of 0 means up to UTF8_MAX_TEXT bytes, and a
// NUL ends a text earlier in every operation.
#pragma once

#include <cstddef>
#include <cstdint>

enum { UTF8_MAX_TEXT = 1000000 };

// 0 when the text is not valid (or NULL); else 1 + the number of 4-byte
// sequences.
int utf8_check(const void* text, size_t len);
// In place: control bytes become blanks, the text is cut with a NUL at the
// first invalid, overlong or truncated sequence. When the walk reaches len a
// NUL is written at text[len] (the buffer must hold len + 1 bytes). Answers
// the length kept; 0 for NULL.
int utf8_sanitize(char* text, size_t len);
// Writes 1 to 4 bytes (no NUL) to out and answers their count; -1 above
// 0x10FFFF. Surrogate code points are encoded like any other.
int utf8_from_codepoint(uint32_t cp, uint8_t* out);
// Decodes the sequence at the start of text: answers the bytes it takes (the
// length, or a NUL, stops the walk; continuation bytes are not checked) and
// stores its value in *cp. A single byte (also a stray continuation byte)
// takes 1 and is its own value. 0 for NULL text or len 0.
int utf8_sequence_value(const void* text, size_t len, uint32_t* cp);
// The modified form: 4-byte sequences become their UTF-16 surrogate pair, each
// half a 3-byte sequence; the end is marked C0 80, then a NUL. out must hold
// len * 3 / 2 + 3 bytes. Answers the length before the end marker, or 0 when
// the input is not valid (or holds a value above 0x10FFFF).
int utf8_to_modified(const void* text, size_t len, uint8_t* out);
// Back to UTF-8: copies up to a NUL, the pair C0 80, or len; each 6-byte
// surrogate pair becomes its 4-byte sequence. A NUL follows; out must hold
// len + 1 bytes. Answers the length written.
int utf8_from_modified(const void* text, size_t len, uint8_t* out);
