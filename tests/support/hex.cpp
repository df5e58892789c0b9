// Hex text for tests.
#include "support/hex.h"

namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A separator goes before each byte but the first: bytes 1 and 0xab with ':' give "01:ab".
std::string hex(const void* data, size_t n, char sep) {
  static const char digits[] = "0123456789abcdef";
  const uint8_t* p = static_cast<const uint8_t*>(data);
  std::string s;
  for (size_t i = 0; i < n; i++) {
    if (sep && i) s += sep;
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

std::string hex(const std::vector<uint8_t>& bytes, char sep) { return hex(bytes.data(), bytes.size(), sep); }

// The first digit of a pair waits in high, where -1 means none. A skipped character leaves high
// alone, so "4 1f" gives 0x41 and the lone f is dropped.
std::vector<uint8_t> from_hex(const std::string& text) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : text) {
    int d = digit_value(c);
    if (d < 0) continue;
    if (high < 0) {
      high = d;
    } else {
      out.push_back((uint8_t)(high * 16 + d));
      high = -1;
    }
  }
  return out;
}
