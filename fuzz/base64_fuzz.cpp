// Base64 decoder over hostile input: never writes past its output, agrees
// with itself whether the text comes in one piece or two, and round-trips
// what the encoder makes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/base64.h"

static void check(bool ok) {
  if (!ok) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t cut_seed = data[0];
  const char* text = reinterpret_cast<const char*>(data + 1);
  const size_t len = size - 1;

  // Exact-size outputs: any write past the room is caught by the sanitizer.
  const size_t room = len * 3 / 4 + 3;
  std::vector<uint8_t> strict(room), tolerant(room), small(room / 2 + 1);
  int n_strict = base64_decode_buf(text, len, strict.data(), strict.size(), 0);
  int n_tol = base64_decode_buf(text, len, tolerant.data(), tolerant.size(), 1);
  check(n_strict <= (int)room && n_tol <= (int)room);
  // What decodes strictly decodes the same with line-break tolerance.
  if (n_strict >= 0) check(n_tol == n_strict && !memcmp(strict.data(), tolerant.data(), (size_t)n_strict));
  // Too little room is a failure, never a short success.
  int n_small = base64_decode_buf(text, len, small.data(), small.size(), 1);
  if (n_tol > (int)small.size()) check(n_small == -1);

  // Two chunks and a flush give what one piece gives.
  size_t cut = len ? cut_seed % (len + 1) : 0;
  Base64Ctx ctx;
  base64_ctx_init(&ctx);
  std::vector<uint8_t> chunked(room);
  size_t used = 0;
  int ok = 1;
  const size_t pieces[2][2] = {{0, cut}, {cut, len}};
  for (const auto& p : pieces) {
    if (p[1] == p[0]) continue;  // an empty input would be the flush
    size_t n = chunked.size() - used;
    ok = ok && base64_decode_ctx(&ctx, text + p[0], p[1] - p[0], chunked.data() + used, &n);
    used += n;
  }
  if (ok) {
    size_t n = chunked.size() - used;
    ok = base64_decode_ctx(&ctx, nullptr, 0, chunked.data() + used, &n);
    used += n;
  }
  check((ok ? (int)used : -1) == n_tol);
  if (ok) check(!memcmp(chunked.data(), tolerant.data(), used));

  // Encoding round trip of the raw bytes.
  std::vector<char> enc(4 * ((len + 2) / 3) + 1);
  char* end = base64_encode(text, len, enc.data(), enc.size());
  check(end == enc.data() + enc.size() - 1);
  std::vector<uint8_t> back(len + 1);
  int m = base64_decode(enc.data(), enc.size() - 1, back.data(), len);
  check(m == (int)len && !memcmp(back.data(), text, len));
  return 0;
}
