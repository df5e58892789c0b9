// Small binary helpers: version numbers, hex digits, big-endian fields,
// integer lists.
#include "runtime/binutil.h"

#include <cmath>
#include <cstdio>

// Reads the run of decimal digits at p. The value saturates at 1000, which is
// above every bounded component, so a long run can never wrap into range.
static uint32_t digit_run(const char* p, uint32_t cap) {
  uint32_t v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + (uint32_t)(*p - '0');
    if (cap && v >= cap) {
      v = cap;
      while (*p >= '0' && *p <= '9') p++;
      break;
    }
    p++;
  }
  return v;
}

uint32_t version_number(const char* text) {
  if (!text) return 0;
  // The major number has no bound of its own; 32-bit arithmetic.
  uint32_t a = 0;
  for (const char* p = text; *p >= '0' && *p <= '9'; p++) a = a * 10 + (uint32_t)(*p - '0');
  uint32_t b = 0, c = 0;
  const char* dot = text;
  while (*dot && *dot != '.') dot++;
  if (*dot == '.') {
    b = digit_run(dot + 1, 1000);
    const char* dot2 = dot + 1;
    while (*dot2 && *dot2 != '.') dot2++;
    if (*dot2 == '.') c = digit_run(dot2 + 1, 1000);
  }
  if (b > 99 || c > 99) return 0;
  return a * 1000000u + b * 10000u + c * 100u;
}

int format_int_list(char* out, size_t out_size, const int32_t* values, int count) {
  if (!out || out_size == 0) return -1;
  if (count < 0 || (count > 0 && !values)) {
    out[0] = '\0';
    return -1;
  }
  size_t n = 0;
  out[n++] = '(';
  for (int i = 0; i < count; i++) {
    int w = snprintf(out + n, out_size - n, i ? ",%d" : "%d", (int)values[i]);
    if (w < 0 || (size_t)w >= out_size - n) {
      out[0] = '\0';
      return -1;
    }
    n += (size_t)w;
  }
  if (n + 2 > out_size) {  // ')' and the terminating NUL
    out[0] = '\0';
    return -1;
  }
  out[n++] = ')';
  out[n] = '\0';
  return (int)n;
}

uint32_t be32_at(const uint8_t* bytes, size_t offset) {
  const uint8_t* p = bytes + offset;
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

uint16_t be16_at(const uint8_t* bytes, size_t offset) {
  const uint8_t* p = bytes + offset;
  return (uint16_t)(((uint32_t)p[0] << 8) | (uint32_t)p[1]);
}

int hex_digit_value(int c) {
  if (c < '0' || c > 'f') return -1;
  if (c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a') return c - 'a' + 10;
  return 255;
}

int hex_pairs_decode(const char* text, size_t len, uint8_t* out) {
  if (!text || (len >= 2 && !out)) return -1;
  for (size_t i = 0; i + 1 < len; i += 2) {
    if (text[i] == '\0' || text[i + 1] == '\0') break;  // a NUL ends the text
    int h = hex_digit_value((unsigned char)text[i]);
    if (h < 0 || h > 15) return -1;
    int l = hex_digit_value((unsigned char)text[i + 1]);
    if (l < 0 || l > 15) return -1;
    out[i / 2] = (uint8_t)((h << 4) | l);
  }
  return 0;
}

float float_tan(float radians) { return tanf(radians); }

uint8_t byte_low(uint32_t value) { return (uint8_t)(value & 0xFF); }
