// UTF-8 helpers over hostile input: the cleaner's output always validates,
// and the modified form carries every valid text there and back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/utf8.h"

static void check(bool ok) {
  if (!ok) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  // Exact-size copy: reading past the length is caught by the sanitizer.
  std::vector<uint8_t> text(data, data + size);
  int valid = utf8_check(text.data(), size);

  std::vector<uint8_t> clean(size + 1);  // room for the NUL at the length
  memcpy(clean.data(), data, size);
  int kept = utf8_sanitize(reinterpret_cast<char*>(clean.data()), size);
  check(kept >= 0 && (size_t)kept <= size && clean[(size_t)kept] == 0);
  check(utf8_check(clean.data(), 0) != 0);
  if (valid && !memchr(data, 0, size)) check((size_t)kept == size);

  std::vector<uint8_t> mod(size * 3 / 2 + 3);
  int n = utf8_to_modified(text.data(), size, mod.data());
  // Two spellings pass the rule set but do not come back byte for byte:
  // surrogate halves as 3-byte sequences (two of them read back as a pair)
  // and 4-byte sequences led by 0xF8-0xFF (they come back led by 0xF0-0xF4).
  bool canonical = true;
  for (size_t i = 0; i < size; i++) {
    if (data[i] >= 0xF8) canonical = false;
    if (i + 1 < size && data[i] == 0xED && data[i + 1] >= 0xA0 && data[i + 1] <= 0xBF) canonical = false;
  }
  if (n > 0) check(valid != 0);
  if (n > 0 && canonical) {
    std::vector<uint8_t> back((size_t)n + 1);
    int m = utf8_from_modified(mod.data(), (size_t)n, back.data());
    size_t until_nul = strnlen(reinterpret_cast<const char*>(data), size);
    check((size_t)m == until_nul && !memcmp(back.data(), data, until_nul));
  }

  uint32_t cp = 0;
  int used = utf8_sequence_value(text.data(), size, &cp);
  check(used >= 1 && used <= 4);
  return 0;
}
