// Small binary helpers: version numbers, hex digits, big-endian fields,
// integer lists.
#pragma once

#include <cstddef>
#include <cstdint>

// a * 1000000 + b * 10000 + c * 100 for "a.b.c"; 0 for NULL or when b or c is
// above 99.
uint32_t version_number(const char* text);
// Writes "(v1,v2,...)" ("()" for no values) with a terminating NUL into out
// (out_size bytes) and returns the bytes written without the NUL; -1 (and an
// empty text when out_size > 0) when the list does not fit.
int format_int_list(char* out, size_t out_size, const int32_t* values, int count);
uint32_t be32_at(const uint8_t* bytes, size_t offset);
uint16_t be16_at(const uint8_t* bytes, size_t offset);
// 0..15 for a hex digit, 255 for other characters from '0' to 'f', -1 below
// '0' or above 'f'.
int hex_digit_value(int c);
// Decodes len / 2 pairs of hex digits (high digit first) into out, which has
// room for len / 2 bytes; a NUL ends the text early. 0, or -1 at the first
// character that is not a hex digit.
int hex_pairs_decode(const char* text, size_t len, uint8_t* out);
float float_tan(float radians);
uint8_t byte_low(uint32_t value);
