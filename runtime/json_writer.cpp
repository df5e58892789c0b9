// Compact JSON writer. See json_writer.h for the calling pattern.
#include "runtime/json_writer.h"

#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/log.h"
#include "runtime/pool.h"
#include "runtime/strutil.h"
#include "runtime/utf8.h"

namespace {

// Escape kind of each byte: 0 copy, 'u' six-character \u00xx form, any other
// value the letter of a two-character escape.
struct EscapeTable {
  uint8_t kind[256];
  constexpr EscapeTable() : kind() {
    for (int c = 0; c < 0x20; ++c) kind[c] = 'u';
    kind['\b'] = 'b';
    kind['\t'] = 't';
    kind['\n'] = 'n';
    kind['\f'] = 'f';
    kind['\r'] = 'r';
    kind['"'] = '"';
    kind['\\'] = '\\';
    kind['/'] = '/';
  }
};
constexpr EscapeTable kEscape;

#if defined(KESTRO_MACOS) || defined(_WIN32)
// Longest UTF-8 sequence json_escape hands to the decoder.
constexpr size_t kSequenceLimit = 10;

// Writes one "\u%04x" escape at p; false (nothing written) when it would
// pass limit.
bool put_unit(char*& p, const char* limit, uint32_t unit) {
  if (limit - p < 6) return false;
  char hex[16];
  snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(unit));
  memcpy(p, hex, 6);
  p += 6;
  return true;
}

// The \u form of the UTF-8 sequence at s (at most avail bytes): its code
// point, or the UTF-16 pair of one above U+FFFF (a JSON reader takes only four
// digits after \u); a value no UTF-8 text can hold becomes U+FFFD. The bytes
// the sequence takes, or 0 when the escape would pass limit (nothing written).
size_t put_sequence(const unsigned char* s, size_t avail, char*& p, const char* limit) {
  uint32_t cp = 0;
  size_t used = static_cast<size_t>(utf8_sequence_value(s, avail < kSequenceLimit ? avail : kSequenceLimit, &cp));
  if (cp > 0x10FFFF) cp = 0xFFFD;
  if (cp <= 0xFFFF) return put_unit(p, limit, cp) ? used : 0;
  if (limit - p < 12) return 0;
  cp -= 0x10000;
  put_unit(p, limit, 0xD800 + (cp >> 10));
  put_unit(p, limit, 0xDC00 + (cp & 0x3FF));
  return used;
}
#endif

// Longest payload one append accepts; keeps the room arithmetic far from
// overflow (no document can hold more than a caller's 2 GB buffer anyway).
constexpr int64_t kMaxPayload = INT32_MAX / 8;

// State before an append, restored when the append fails.
struct Mark {
  int32_t len;
  int32_t key_start;
};

inline Mark mark(const JsonEncoder* e) { return Mark{e->len, e->key_start}; }

inline int rollback(JsonEncoder* e, Mark m) {
  e->len = m.len;
  e->key_start = m.key_start;
  return -1;
}

int expand(JsonEncoder* e, int64_t room) {
  if (e->owned && e->buf && static_cast<int64_t>(e->size) + room <= JSON_ENCODE_MAX_SIZE) {
    int64_t size = e->size;
    while (size - e->len < room) size *= 2;
    char* grown = static_cast<char*>(realloc(e->buf, static_cast<size_t>(size)));
    if (!grown) return -1;  // the old buffer and the text stay
    e->buf = grown;
    e->size = static_cast<int32_t>(size);
    return 0;
  }
  LOG_C("json_encode_expand", "json size exceeded: len %u size %u\n", static_cast<unsigned>(e->len),
        static_cast<unsigned>(e->size));
  return -1;
}

// Room for n bytes of payload plus the commas, quotes and closers around it.
inline int reserve(JsonEncoder* e, int64_t n) {
  int64_t room = (n + 16) * 2;
  if (static_cast<int64_t>(e->size) - e->len < room) return expand(e, room);
  return 0;
}

// At least n free bytes, without the generous margin (closers).
inline int ensure(JsonEncoder* e, int64_t n) {
  if (static_cast<int64_t>(e->size) - e->len < n) return expand(e, n);
  return 0;
}

// 1 when the first n bytes (stopping at a NUL) are all white space.
int blank_n(const char* text, int32_t n) {
  if (!text) return 1;
  if (n < 1) return str_is_blank(text);
  for (int32_t i = 0; i < n && text[i]; ++i)
    if (!is_space_byte(static_cast<unsigned char>(text[i]))) return 0;
  return 1;
}

// "text" at len. An owned buffer that the first, usual-case reservation
// cannot hold (control bytes escape to six characters) is grown to the worst
// case and the text written again. len is unchanged on failure.
int put_quoted(JsonEncoder* e, const char* text, int64_t n) {
  if (!text) return -1;
  if (n < 1) n = static_cast<int64_t>(strlen(text));
  if (n > kMaxPayload) return -1;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (reserve(e, attempt == 0 ? n + 64 : 3 * n + 64) != 0) return -1;
    char* out = e->buf + e->len + 1;
    int r = json_escape(text, static_cast<int32_t>(n), out, e->size - e->len - 1);
    if (r >= 0) {
      e->buf[e->len] = '"';
      e->len += 1 + r;
      e->buf[e->len++] = '"';
      return 0;
    }
    if (!e->owned || 6 * n + 64 <= e->size - e->len) break;
  }
  return -1;
}

inline void put_char(JsonEncoder* e, char c) { e->buf[e->len++] = c; }

inline void put_bytes(JsonEncoder* e, const char* bytes, size_t n) {
  memcpy(e->buf + e->len, bytes, n);
  e->len += static_cast<int32_t>(n);
}

// Key (when not blank), then a value formatted into the reserved room.
int put_formatted(JsonEncoder* e, const char* key, int64_t room, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

int put_formatted(JsonEncoder* e, const char* key, int64_t room, const char* fmt, ...) {
  Mark m = mark(e);
  if (json_encode_key(e, key) != 0 || reserve(e, room) != 0) return rollback(e, m);
  va_list ap;
  va_start(ap, fmt);
  int free_bytes = e->size - e->len;
  int r = vsnprintf(e->buf + e->len, static_cast<size_t>(free_bytes), fmt, ap);
  va_end(ap);
  if (r < 0 || r >= free_bytes) return rollback(e, m);
  e->len += r;
  return 0;
}

// Closes an object (name "obj") or array (name "array").
int close_container(JsonEncoder* e, int32_t* depth, char open, const char* closer, const char* fn, const char* name) {
  if (*depth == 0 || e->len == 0) {
    LOG_BUG(fn, "json_encode: extra call to %s_end\n", name);
    return -1;
  }
  char last = e->buf[e->len - 1];
  if (last != ',' && last != open) {
    LOG_BUG(fn, "json_encode: no comma found at %s end (%.*s)\n", name, static_cast<int>(e->len), e->buf);
    return -1;
  }
  int32_t at = last == ',' ? e->len - 1 : e->len;
  if (static_cast<int64_t>(e->size) - at < 3) {
    // Two bytes of closer and the NUL that json_encode_done puts after them.
    if (ensure(e, 3 - (e->len - at)) != 0) return -1;
  }
  e->len = at;
  --*depth;
  put_bytes(e, closer, 2);
  return 0;
}

}  // namespace

int json_encode_init(JsonEncoder* e, int32_t size, char* buffer) {
  if (!e) return -1;
  memset(e, 0, sizeof *e);
  if (buffer) {
    e->buf = buffer;
    e->size = size > 0 ? size : 0;
    return 0;
  }
  int32_t want = size < JSON_ENCODE_MIN_SIZE    ? JSON_ENCODE_MIN_SIZE
                 : size > JSON_ENCODE_MAX_ALLOC ? JSON_ENCODE_MAX_ALLOC
                                                : size;
  e->buf = static_cast<char*>(malloc(static_cast<size_t>(want)));
  if (!e->buf) return -1;
  e->size = want;
  e->owned = 1;
  return 0;
}

int json_encode_init_alloc(JsonEncoder* e, int32_t size) { return json_encode_init(e, size, nullptr); }

int json_encode_key(JsonEncoder* e, const char* key) {
  if (!e || e->done) return -1;
  if (str_is_blank(key)) return reserve(e, 64);
  Mark m = mark(e);
  e->key_start = e->len;
  if (put_quoted(e, key, 0) != 0) return rollback(e, m);
  put_char(e, ':');  // put_quoted leaves at least two bytes free
  return 0;
}

void json_encode_drop_key(JsonEncoder* e) {
  if (!e || e->key_start == 0) return;
  e->len = e->key_start;
  e->key_start = 0;
}

int json_encode_raw(JsonEncoder* e, const char* key, const char* value) {
  if (!e || str_is_blank(value)) return -1;
  size_t n = strlen(value);
  if (static_cast<int64_t>(n) > kMaxPayload) return -1;
  Mark m = mark(e);
  if (json_encode_key(e, key) != 0 || reserve(e, static_cast<int64_t>(n)) != 0) return rollback(e, m);
  put_bytes(e, value, n);
  put_char(e, ',');
  return 0;
}

int json_encode_string_n(JsonEncoder* e, const char* key, const char* text, int32_t n) {
  if (!e || n == 0 || blank_n(text, n)) return -1;
  Mark m = mark(e);
  if (json_encode_key(e, key) != 0 || put_quoted(e, text, n) != 0) return rollback(e, m);
  put_char(e, ',');  // put_quoted leaves at least one byte free
  return 0;
}

int json_encode_string(JsonEncoder* e, const char* key, const char* text) {
  if (str_is_blank(text)) return -1;
  size_t n = strlen(text);
  if (static_cast<int64_t>(n) > kMaxPayload) return -1;
  return json_encode_string_n(e, key, text, static_cast<int32_t>(n));
}

int json_encode_blob(JsonEncoder* e, const char* key, const Blob* blob) {
  if (!blob || static_cast<int64_t>(blob->len) > kMaxPayload) return -1;
  return json_encode_string_n(e, key, reinterpret_cast<const char*>(blob->data), static_cast<int32_t>(blob->len));
}

int json_encode_int(JsonEncoder* e, const char* key, int64_t value) {
  if (!e) return -1;
  return put_formatted(e, key, 24, "%" PRId64 ",", value);
}

int json_encode_int_nonzero(JsonEncoder* e, const char* key, int64_t value) {
  return value == 0 ? 0 : json_encode_int(e, key, value);
}

int json_encode_float(JsonEncoder* e, const char* key, int precision, float value) {
  if (!e) return -1;
  if (!std::isfinite(value)) return put_formatted(e, key, 8, "null,");
  if (precision > 64) precision = 64;
  return put_formatted(e, key, 48 + precision, "%.*f,", precision, static_cast<double>(value));
}

int json_encode_double(JsonEncoder* e, const char* key, int precision, double value) {
  if (!e) return -1;
  if (!std::isfinite(value)) return put_formatted(e, key, 8, "null,");
  if (precision > 64) precision = 64;
  return put_formatted(e, key, 48 + precision, "%.*g,", precision, value);
}

int json_encode_bool(JsonEncoder* e, const char* key, int flag) {
  if (!e) return -1;
  return put_formatted(e, key, 8, "%s,", flag ? "true" : "false");
}

int json_encode_obj_start(JsonEncoder* e, const char* key) {
  if (!e) return -1;
  Mark m = mark(e);
  if (json_encode_key(e, key) != 0 || reserve(e, 0) != 0) return rollback(e, m);
  put_char(e, '{');
  ++e->object_depth;
  return 0;
}

int json_encode_obj_end(JsonEncoder* e) {
  if (!e || e->done) return -1;
  return close_container(e, &e->object_depth, '{', "},", "json_encode_obj_end", "obj");
}

int json_encode_array_start(JsonEncoder* e, const char* key) {
  if (!e) return -1;
  Mark m = mark(e);
  if (json_encode_key(e, key) != 0 || reserve(e, 0) != 0) return rollback(e, m);
  put_char(e, '[');
  ++e->array_depth;
  return 0;
}

int json_encode_array_end(JsonEncoder* e) {
  if (!e || e->done) return -1;
  return close_container(e, &e->array_depth, '[', "],", "json_encode_array_end", "array");
}

const char* json_encode_done(JsonEncoder* e, uint32_t* length) {
  if (!e) return nullptr;
  if (e->done) return json_encode_result(e, length);
  if (e->len == 0 || e->buf[e->len - 1] != ',') {
    LOG_BUG("json_encode_done", "json_encode: no command found at obj end (%.*s)\n", static_cast<int>(e->len),
            e->buf ? e->buf : "");
    return nullptr;
  }
  e->done = 1;
  e->buf[--e->len] = '\0';
  if (length) *length = static_cast<uint32_t>(e->len);
  return e->buf;
}

const char* json_encode_result(const JsonEncoder* e, uint32_t* length) {
  if (!e || !e->done) return nullptr;
  if (length) *length = static_cast<uint32_t>(e->len);
  return e->buf;
}

int32_t json_encode_length(const JsonEncoder* e) { return e ? e->len : 0; }

int json_encode_delete(JsonEncoder* e, int32_t position, int32_t n) {
  if (!e || n <= 0 || position < 0 || static_cast<int64_t>(position) + n > e->len) return -1;
  memmove(e->buf + position, e->buf + position + n, static_cast<size_t>(e->len - position - n));
  e->len -= n;
  e->buf[e->len] = '\0';
  if (e->key_start > position) e->key_start = 0;  // the key moved or went
  return 0;
}

void json_encode_free(JsonEncoder* e) {
  if (!e) return;
  if (e->owned) free(e->buf);
  e->buf = nullptr;
  e->len = 0;
  e->size = 0;
  e->owned = 0;
}

int json_escape(const char* text, int32_t n, char* out, int32_t size) {
  if (!out || size <= 0) return -1;
  if (!text || size < 3) {
    out[0] = '\0';
    return -1;
  }
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* end = n > 0 ? s + n : nullptr;
  char* p = out;
  char* const limit = out + size - 3;  // the escaped text ends at or before it
  for (; (!end || s < end) && *s; ++s) {
    unsigned char c = *s;
    uint8_t kind = kEscape.kind[c];
#if defined(KESTRO_MACOS) || defined(_WIN32)
    if (c >= 0x80) {
      size_t used = put_sequence(s, end ? static_cast<size_t>(end - s) : kSequenceLimit, p, limit);
      if (used == 0) goto full;
      s += used - 1;
      continue;
    }
#endif
    if (kind == 0) {
      if (p >= limit) goto full;
      *p++ = static_cast<char>(c);
    } else if (kind != 'u') {
      if (limit - p < 2) goto full;
      p[0] = '\\';
      p[1] = static_cast<char>(kind);
      p += 2;
    } else {
      if (limit - p < 6) goto full;
      memcpy(p, "\\u00", 4);
      hex_encode(&c, 1, p + 4, 1);
      p += 6;
    }
  }
  *p = '\0';
  return static_cast<int>(p - out);
full:
  *p = '\0';
  return -1;
}
