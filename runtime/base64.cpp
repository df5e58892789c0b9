// Standard base64 and XOR masking.
#include "runtime/base64.h"

#include <cstring>

#include "runtime/binutil.h"
#include "runtime/log.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct DecodeTable {
  int8_t v[256];
  constexpr DecodeTable() : v() {
    for (int i = 0; i < 256; i++) v[i] = -1;
    for (int i = 0; i < 64; i++) v[(unsigned char)kAlphabet[i]] = (int8_t)i;
  }
};
constexpr DecodeTable kDecode;

inline int value_of(char c) { return kDecode.v[(unsigned char)c]; }

// Output cursor of one decode: bytes are written while room lasts; a byte
// that finds no room marks the cursor as overflowed.
struct Sink {
  uint8_t** pos;
  size_t* room;
  bool overflow;
  void put(uint32_t b) {
    if (*room) {
      *(*pos)++ = byte_low(b);
      (*room)--;
    } else {
      overflow = true;
    }
  }
};

// One group: 1 when it is a complete valid group (only its first 4
// characters count), else 0. Bytes of an invalid group may have been written.
int decode_group(const char* g, int len, Sink* out) {
  if (len < 2) return 0;
  int a = value_of(g[0]), b = value_of(g[1]);
  if (a < 0 || b < 0) return 0;
  out->put((uint32_t)(a << 2 | b >> 4));
  if (len == 2) return 0;
  if (g[2] == '=') return (len >= 4 && g[3] == '=') ? 1 : 0;
  int c = value_of(g[2]);
  if (c < 0) return 0;
  out->put((uint32_t)((b & 0x0F) << 4 | c >> 2));
  if (len == 3) return 0;
  if (g[3] == '=') return 1;
  int d = value_of(g[3]);
  if (d < 0) return 0;
  out->put((uint32_t)((c & 0x03) << 6 | d));
  return 1;
}

// True between groups: nothing partial is carried.
inline bool at_boundary(const Base64Ctx* ctx) { return !ctx || ctx->count == 0 || ctx->count == 4; }

}  // namespace

char* base64_encode(const void* in, size_t in_len, char* out, size_t out_size) {
  if (!out || out_size == 0) return nullptr;
  const uint8_t* b = static_cast<const uint8_t*>(in);
  if (!b) in_len = 0;
  size_t o = 0;
  char quad[4];
  for (size_t i = 0; i < in_len; i += 3) {
    size_t left = in_len - i;
    uint32_t v = (uint32_t)b[i] << 16;
    if (left > 1) v |= (uint32_t)b[i + 1] << 8;
    if (left > 2) v |= b[i + 2];
    quad[0] = kAlphabet[(v >> 18) & 0x3F];
    quad[1] = kAlphabet[(v >> 12) & 0x3F];
    quad[2] = left > 1 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    quad[3] = left > 2 ? kAlphabet[v & 0x3F] : '=';
    for (int k = 0; k < 4; k++) {
      if (o == out_size) return nullptr;  // cut, not refused
      out[o++] = quad[k];
    }
  }
  if (o == out_size) return nullptr;
  out[o] = '\0';
  return out + o;
}

int base64_char_valid(int c) { return (c >= 0 && c < 256 && kDecode.v[c] >= 0) ? 1 : 0; }

void base64_ctx_init(Base64Ctx* ctx) {
  if (ctx) ctx->count = 0;
}

const char* base64_next_quad(Base64Ctx* ctx, const char** pos, const char* end, int* count) {
  if (!ctx || !pos) {
    if (count) *count = 0;
    return nullptr;
  }
  if (ctx->count == 4) ctx->count = 0;
  const char* p = *pos;
  if (ctx->count == 0 && end - p >= 4 && !memchr(p, '\n', 4)) {
    *pos = p + 4;
    if (count) *count = 4;
    return p;
  }
  while (ctx->count < 4 && p < end) {
    char c = *p++;
    if (c != '\n') ctx->chars[ctx->count++] = c;
  }
  *pos = p;
  if (count) *count = ctx->count;
  return ctx->chars;
}

int base64_decode_quad(const char* group, int len, uint8_t** pos, size_t* room) {
  if (!group || !pos || !room) return 0;
  Sink sink{pos, room, false};
  return decode_group(group, len, &sink);
}

int base64_decode_ctx(Base64Ctx* ctx, const char* in, size_t in_len, uint8_t* out, size_t* out_len) {
  if (!out_len) return 0;
  size_t size = out ? *out_len : 0;
  size_t room = size;
  uint8_t* pos = out;
  Sink sink{&pos, &room, false};
  if (!in) in_len = 0;
  const char* p = in;
  const char* end = in + in_len;
  const bool flushing = ctx && in_len == 0;
  int ok = 1;
  for (;;) {
    // Whole groups straight from the input while nothing is carried.
    if (!flushing && at_boundary(ctx)) {
      while (end - p >= 4) {
        uint8_t* save_pos = pos;
        size_t save_room = room;
        if (!decode_group(p, 4, &sink)) {
          pos = save_pos;  // take the failed group's bytes back
          room = save_room;
          sink.overflow = false;
          break;
        }
        if (sink.overflow) {
          ok = 0;
          goto done;
        }
        p += 4;
      }
    }
    if (!flushing && p >= end) break;
    // Line breaks between groups; a CR inside a group stays and fails it.
    if (ctx && p < end && (*p == '\n' || (*p == '\r' && at_boundary(ctx)))) {
      p++;
      continue;
    }
    const char* group;
    int n;
    if (ctx) {
      group = base64_next_quad(ctx, &p, end, &n);
    } else {
      // Without a context the rest of the input is the last group; only its
      // first 4 characters matter.
      group = p;
      n = (int)(end - p < 4 ? end - p : 4);
      p = end;
    }
    if (n == 0 || (ctx && n < 4 && !flushing)) break;  // carry kept for the next chunk
    if (!decode_group(group, n, &sink) || sink.overflow) {
      ok = 0;
      break;
    }
    if (flushing) break;
  }
done:
  *out_len = size - room;
  return ok;
}

int base64_decode_buf(const char* in, size_t in_len, uint8_t* out, size_t out_size, int tolerate_breaks) {
  size_t n = out_size;
  int ok;
  if (tolerate_breaks) {
    Base64Ctx ctx;
    base64_ctx_init(&ctx);
    ok = base64_decode_ctx(&ctx, in, in_len, out, &n);
    if (ok) {
      // An incomplete last group is an error here, as it is without breaks.
      size_t rest = out_size - n;
      ok = base64_decode_ctx(&ctx, nullptr, 0, out ? out + n : nullptr, &rest);
      n += rest;
    }
  } else {
    ok = base64_decode_ctx(nullptr, in, in_len, out, &n);
  }
  return ok ? (int)n : -1;
}

int base64_decode(const char* in, size_t in_len, uint8_t* out, size_t out_size) {
  return base64_decode_buf(in, in_len, out, out_size, 0);
}

int xor_with_key(void* buf, int len, const void* key, int key_len) {
  uint8_t* b = static_cast<uint8_t*>(buf);
  const uint8_t* k = static_cast<const uint8_t*>(key);
  if (!b || !k || len <= 0) return len;
  for (int i = 0; i < len; i++) {
    uint8_t kb = key_len == 0 ? k[i] : key_len < 0 ? k[0] : k[i % key_len];
    b[i] ^= kb;
  }
  return len;
}

// Byte j (from n on) is XORed with byte j - n as it stands then; in the
// debugging pair's second form, from 2n on, with byte j - 2n XOR byte j - n.
static int chained_xor(void* buf, int len, int n, bool second_form) {
  uint8_t* b = static_cast<uint8_t*>(buf);
  if (!b || n < 0) return -1;
  for (int j = n; j < len; j++) {
    int i = j - n;
    uint8_t k = (second_form && i >= n) ? (uint8_t)(b[i - n] ^ b[i]) : b[i];
    LOG_E("i %d j %d di 0x%x dj 0x%x out 0x%x", i, j, k, b[j], k ^ b[j]);
    b[j] ^= k;
  }
  return len;
}

int xor_cipher(void* buf, int len, int n) { return chained_xor(buf, len, n, false); }

int xor_cipher_d(void* buf, int len, int n) { return chained_xor(buf, len, n, true); }
