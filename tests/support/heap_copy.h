// An exact-size heap copy of some bytes, so that a decoder's read past their
// end trips AddressSanitizer.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

struct HeapCopy {
  uint8_t* p;  // owned; one byte is allocated for an empty copy
  int32_t n;
  explicit HeapCopy(const std::vector<uint8_t>& b)
      : p(static_cast<uint8_t*>(malloc(b.empty() ? 1 : b.size()))), n(int32_t(b.size())) {
    if (!b.empty()) memcpy(p, b.data(), b.size());
  }
  ~HeapCopy() { free(p); }
  HeapCopy(const HeapCopy&) = delete;
  HeapCopy& operator=(const HeapCopy&) = delete;
};
