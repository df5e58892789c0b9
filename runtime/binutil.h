// Small binary helpers: version numbers, hex digits, big-endian fields,
// integer lists.
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t version_number(const char* text);
int format_int_list(char* out, const int32_t* values, int count);
uint32_t be32_at(const uint8_t* bytes, size_t offset);
uint16_t be16_at(const uint8_t* bytes, size_t offset);
int hex_digit_value(int c);
int hex_pairs_decode(const char* text, size_t len, uint8_t* out);
float float_tan(float radians);
uint8_t byte_low(uint32_t value);
