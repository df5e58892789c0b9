// Free functions over NUL-terminated byte strings.
#include "runtime/strutil.h"

#include <cstdlib>
#include <cstring>

#include "runtime/binutil.h"
#include "runtime/log.h"
#include "runtime/random.h"
#include "runtime/url.h"

// ASCII-only folding: bytes of 0x80 and above are never case-folded.
static inline int lower_byte(int c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

static inline int is_quote(int c) { return c == '"' || c == '\''; }

// ---- Copies and heap strings -------------------------------------------------

char* safe_strncpy(char* dst, const char* src, size_t n) {
  // A refused call leaves dst untouched, and n counts the terminator, so n of 0 has no room even
  // for that.
  if (!src || !dst || n == 0) return nullptr;
  // strncpy semantics (zero fill) without reading src past its NUL.
  size_t len = strnlen(src, n - 1);
  // len is at most n - 1, so the fill below writes at least one zero byte and dst ends terminated
  // even when src is cut: with n 4, "abcdef" becomes "abc". That is where this differs from
  // strncpy.
  memcpy(dst, src, len);
  memset(dst + len, 0, n - len);
  return dst;
}

// The copy comes from strdup, so the caller releases it with free.
char* str_duplicate(const char* text) { return text ? strdup(text) : nullptr; }

// Replaces the heap string in *field by a copy of at most n bytes of text. No text, or n of 0 or
// less, clears the field and counts as success. *field must be null or a malloc'd string, since it
// is freed here.
int str_assign_n(char** field, const char* text, int n) {
  if (!field) return -1;
  char* copy = nullptr;
  if (text && n > 0) {
    size_t len = strnlen(text, (size_t)n);
    copy = static_cast<char*>(malloc(len + 1));
    if (copy) {
      memcpy(copy, text, len);
      copy[len] = '\0';
    }
  }
  // Freed after the copy is made, so text may point into the old value of the field. When malloc
  // failed the old value is gone as well: the field ends up null and the answer is -1.
  free(*field);
  *field = copy;
  return (text && n > 0 && !copy) ? -1 : 0;
}

size_t str_length(const char* text) { return text ? strlen(text) : 0; }

size_t str_length_n(const char* text, long n) {
  if (!text) return 0;
  // A negative n means no bound; otherwise text needs no NUL within its first n bytes.
  return n < 0 ? strlen(text) : strnlen(text, (size_t)n);
}

// ---- White space ---------------------------------------------------------------

const char* skip_space(const char* text) {
  if (!text) return nullptr;
  while (is_space_byte((unsigned char)*text)) text++;
  return text;
}

char* trim_right(char* text) {
  if (!text || !*text) return text;
  char* end = text + strlen(text);
  while (end > text && is_space_byte((unsigned char)end[-1])) end--;
  *end = '\0';
  return text;
}

// The result points into text, past its leading white space, and the end is cut in place. A caller
// with a heap string must therefore keep the original pointer to free it.
char* trim(char* text) { return trim_right(skip_space(text)); }

const char* str_nonblank(const char* text) {
  const char* p = skip_space(text);
  return (p && *p) ? p : nullptr;
}

int str_is_blank(const char* text) { return str_nonblank(text) ? 0 : 1; }

int str_is_empty(const char* text) { return str_is_blank(text); }

// Null, empty and all-white-space texts count as the same value: null against "  " gives 0, null
// against "a" gives 1. Two non-blank texts are compared whole, including leading and trailing
// white space.
int str_differs(const char* a, const char* b, int ignore_case) {
  int blank_a = str_is_blank(a);
  int blank_b = str_is_blank(b);
  if (blank_a || blank_b) return blank_a == blank_b ? 0 : 1;
  if (!ignore_case) return strcmp(a, b) ? 1 : 0;
  for (; *a && lower_byte((unsigned char)*a) == lower_byte((unsigned char)*b); a++, b++) {
  }
  // The loop stops at the end of a or at the first difference, so this last pair decides. For "ab"
  // and "abc" it compares the NUL with 'c' and answers 1.
  return lower_byte((unsigned char)*a) == lower_byte((unsigned char)*b) ? 0 : 1;
}

// Keeps ASCII letters, digits and '-', and spaces when keep_space is positive. The rest is
// replaced byte by byte, so a two-byte UTF-8 character becomes two replacements.
int str_sanitize(char* buf, size_t n, int keep_space, char replacement) {
  if (!buf) return 0;
  int replaced = 0;
  for (size_t i = 0; i < n && buf[i]; i++) {
    unsigned char c = (unsigned char)buf[i];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') continue;
    if (c == ' ' && keep_space > 0) continue;
    buf[i] = replacement;
    replaced = 1;
  }
  return replaced;
}

char* str_cut_line(char* text) {
  // Without a line break strcspn gives the full length, and the write lands on the existing NUL.
  if (text) text[strcspn(text, "\r\n")] = '\0';
  return text;
}

// ---- Searching -------------------------------------------------------------------

const char* str_find_char_n(const char* text, size_t n, int c) {
  if (!text) return nullptr;
  // The NUL ends the scan before it is compared, so searching for c of 0 finds nothing.
  for (size_t i = 0; i < n && text[i]; i++)
    if (text[i] == (char)c) return text + i;
  return nullptr;
}

const char* str_find_last_n(const char* text, size_t n, int c) {
  if (!text) return nullptr;
  const char* last = nullptr;
  for (size_t i = 0; i < n && text[i]; i++)
    if (text[i] == (char)c) last = text + i;
  return last;
}

// Shared body of the bounded searches: the text is scanned only up to its NUL
// or n bytes, whichever comes first, so unterminated buffers are safe.
static const char* find_bounded(const char* text, const char* pattern, size_t n, int fold) {
  if (!text || !pattern) return nullptr;
  size_t plen = strlen(pattern);
  // An empty pattern matches at the start of the text, whatever n is.
  if (plen == 0) return text;
  size_t tlen = strnlen(text, n);
  if (plen > tlen) return nullptr;
  int first = fold ? lower_byte((unsigned char)pattern[0]) : (unsigned char)pattern[0];
  // A match must lie wholly inside the bounded length: "cd" is not found in "abcd" with n 3, as i
  // stops at 1.
  for (size_t i = 0; i + plen <= tlen; i++) {
    int c = fold ? lower_byte((unsigned char)text[i]) : (unsigned char)text[i];
    if (c != first) continue;
    size_t k = 1;
    if (fold) {
      while (k < plen && lower_byte((unsigned char)text[i + k]) == lower_byte((unsigned char)pattern[k])) k++;
    } else {
      while (k < plen && text[i + k] == pattern[k]) k++;
    }
    if (k == plen) return text + i;
  }
  return nullptr;
}

const char* str_find_n(const char* text, const char* pattern, size_t n) { return find_bounded(text, pattern, n, 0); }

const char* str_find_case_n(const char* text, const char* pattern, size_t n) {
  // Matters for an empty pattern: here n of 0 gives null, where str_find_n would answer text.
  if (n == 0) return nullptr;
  return find_bounded(text, pattern, n, 1);
}

// With c of 0 this finds the first quote of either kind, otherwise the first byte equal to c. The
// result is an offset, or -1.
int str_quote_pos(const char* text, int c) {
  if (!text) return -1;
  for (const char* p = text; *p; p++) {
    if (c ? (*p == (char)c) : is_quote(*p)) return (int)(p - text);
  }
  return -1;
}

// ---- Tokens and fields -----------------------------------------------------------

char* str_token_delim(char* text, const char* delims, char** cursor, char* found) {
  if (!cursor) return nullptr;
  if (!text) text = *cursor;
  if (!text || !*text || !delims) {
    *cursor = nullptr;
    if (found) *found = '\0';
    return nullptr;
  }
  // Delimiters are not merged as strtok does: "a,,b" gives "a", "" and "b". A delimiter at the
  // very end gives no further token, because the rest is empty.
  size_t len = strcspn(text, delims);
  char d = text[len];
  // Tells the caller which delimiter ended the token; '\0' means the text ran out first.
  if (found) *found = d;
  if (d) {
    text[len] = '\0';
    *cursor = text + len + 1;
  } else {
    *cursor = text + len;  // empty rest: the next call answers NULL
  }
  return text;
}

char* str_token(char* text, const char* delims, char** cursor) {
  return str_token_delim(text, delims, cursor, nullptr);
}

// Splits text in place, so the fields point into it and live as long as it does. A quoted field
// keeps delimiters inside its quotes: "a,b",c gives a,b and c. Leading white space of an unquoted
// field is dropped, but white space before its delimiter stays. Splitting stops at max fields.
int str_split_quoted(char* text, char delim, char** fields, int max) {
  if (!text || !fields || max <= 0) return 0;
  char* cursor = trim(text);
  const char plain[2] = {delim, '\0'};
  int count = 0;
  while (cursor && count < max) {
    cursor = skip_space(cursor);
    char* field;
    if (is_quote(*cursor)) {
      const char quoted[2] = {*cursor, '\0'};
      cursor++;
      char found = '\0';
      field = str_token_delim(nullptr, quoted, &cursor, &found);
      if (!field) break;  // an opening quote at the very end
      // The delimiter after the closing quote belongs to this field.
      if (found && cursor) {
        char* after = skip_space(cursor);
        if (*after == delim) cursor = after + 1;
        else if (!*after) cursor = nullptr;
      }
    } else {
      field = str_token(nullptr, plain, &cursor);
      if (!field) break;
    }
    fields[count++] = field;
  }
  return count;
}

// Splits text in place like str_split_quoted and stores at most 64 numbers, even with a larger
// capacity. A field without leading digits gives 0.
int str_split_numbers(char* text, char delim, uint32_t* numbers, int capacity) {
  enum { kMaxFields = 64 };
  if (!numbers || capacity <= 0) return 0;
  char* fields[kMaxFields];
  int max = capacity < kMaxFields ? capacity : kMaxFields;
  int count = str_split_quoted(text, delim, fields, max);
  for (int i = 0; i < count; i++) numbers[i] = (uint32_t)strtoul(skip_space(fields[i]), nullptr, 10);
  return count;
}

// Stores pointers to the complete strings in buf, without copying. rest is null when all n bytes
// were used up; otherwise it points at the first byte not taken, either a string beyond count or
// an unterminated tail. For "a\0b\0" with n 4 and count 1, it points at b.
int str_split_nul(char* buf, long n, char** values, int count, char** rest) {
  int stored = 0;
  char* p = buf;
  long left = buf ? n : 0;
  while (left > 0 && stored < count) {
    const char* nul = static_cast<const char*>(memchr(p, '\0', (size_t)left));
    if (!nul) break;  // no complete string left
    long len = nul - p;
    values[stored++] = p;
    p += len + 1;
    left -= len + 1;
  }
  if (rest) *rest = left > 0 ? p : nullptr;
  return stored;
}

char* str_next_nul(char* buf, long n, char** next, int32_t* remaining) {
  if (!buf || n <= 0) return nullptr;
  const char* nul = static_cast<const char*>(memchr(buf, '\0', (size_t)n));
  if (!nul) return nullptr;
  long len = nul - buf;
  if (next) *next = buf + len + 1;
  // Lowered by the string's length plus its NUL, not set, so the caller must load it with the size
  // beforehand. When no complete string is found, next and remaining keep their values.
  if (remaining) *remaining -= (int32_t)(len + 1);
  return buf;
}

// ---- Hexadecimal -------------------------------------------------------------------

char* hex_encode(const void* bytes, size_t n, char* out, int lower) {
  const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
  const uint8_t* b = static_cast<const uint8_t*>(bytes);
  char* o = out;
  for (size_t i = 0; i < n; i++) {
    *o++ = digits[b[i] >> 4];
    *o++ = digits[b[i] & 0x0F];
  }
  *o = '\0';
  return o;
}

static inline int nibble(char c) {
  int v = hex_digit_value((unsigned char)c);
  return (v >= 0 && v < 16) ? v : -1;
}

int hex_decode(const char* text, size_t n, uint8_t* out) {
  if (!text || !out) return -1;
  if (n == 0) n = strlen(text);
  size_t i = 0;
  // With an odd count the first digit stands alone as the low half of its own byte: "abc" gives
  // 0x0A, 0xBC.
  if (n & 1) {
    int v = nibble(text[0]);
    if (v < 0) return -1;
    *out++ = (uint8_t)v;
    i = 1;
  }
  // A NUL at the start of a pair ends the decoding with success, even before n. The number of
  // bytes written is not reported, and a bad digit gives -1 after earlier bytes were already
  // stored.
  for (; i + 1 < n && text[i]; i += 2) {
    int hi = nibble(text[i]);
    if (hi < 0) return -1;
    int lo = nibble(text[i + 1]);
    if (lo < 0) return -1;
    *out++ = (uint8_t)((hi << 4) | lo);
  }
  return 0;
}

// ---- Case --------------------------------------------------------------------------

size_t str_lower_copy_n(const char* src, char* dst, size_t n) {
  if (!dst) return 0;
  size_t i = 0;
  if (src)
    for (; i < n && src[i]; i++) dst[i] = (char)lower_byte((unsigned char)src[i]);
  // i can equal n here, so dst needs n + 1 bytes.
  dst[i] = '\0';
  return i;
}

void str_lower_n(char* buf, size_t n) {
  if (!buf) return;
  for (size_t i = 0; i < n && buf[i]; i++) buf[i] = (char)lower_byte((unsigned char)buf[i]);
}

// ---- Random --------------------------------------------------------------------------

int random_string(char* buf, int count, int mode) {
  static const char kSymbols[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  static const uint32_t kCounts[4] = {10, 16, 36, 62};
  // Folds a negative mode into 0..3, so -1 becomes 3 and selects all 62 symbols. A mode above 3 is
  // refused instead.
  if (mode < 0) mode &= 3;
  if (!buf || count <= 0 || mode > 3) return -1;
  uint32_t m = kCounts[mode];
  // The terminator goes after the count characters, so buf needs count + 1 bytes.
  buf[count] = '\0';
  for (int i = count - 1; i >= 0; i--) buf[i] = kSymbols[pm_random() % m];
  return 0;
}

// ---- Values after keys -----------------------------------------------------------------

// Copies len bytes and a NUL when they fit out_size; -1 (nothing written)
// otherwise.
static int copy_value(const char* value, size_t len, char* out, size_t out_size) {
  if (!out || len >= out_size) return -1;
  memcpy(out, value, len);
  out[len] = '\0';
  return (int)len;
}

// Finds key without regard to ASCII case and copies the value after it, up to the end pattern or,
// without one, up to the next white space. Returns the value's length, or -1 when key or end is
// missing or the value does not fit.
int parse_tag(const char* text, const char* key, const char* end, char* out, size_t out_size, const char** end_out) {
  if (!text || !key) return -1;
  const char* at = str_find_case_n(text, key, SIZE_MAX);
  if (!at) return -1;
  const char* after_key = at + strlen(key);
  const char* start = skip_space(after_key);
  const char* stop;  // one past the value's last byte
  if (end) {
    // Search from the key itself: white space that runs through the end
    // pattern (an empty header line) must not pull in the next line.
    const char* e = str_find_case_n(after_key, end, SIZE_MAX);
    if (!e) return -1;
    // For "Host: \r\nNext: x" with end "\r\n", skipping white space has already reached Next.
    // Moving start back to the end pattern makes the value empty.
    if (e < start) start = e;
    stop = e;
    while (stop > start && is_space_byte((unsigned char)stop[-1])) stop--;
  } else {
    stop = start;
    while (*stop && !is_space_byte((unsigned char)*stop)) stop++;
  }
  // The length check keeps a lone quote from serving as both the opening and the closing one.
  if (stop - start >= 2 && start[0] == '"' && stop[-1] == '"') {
    start++;
    stop--;
  }
  size_t len = (size_t)(stop - start);
  if (len >= out_size) {
    LOG_E("parse_tag (%s) failed - value len %d larger than maxlen %d\n", key, (int)len,
          out_size ? (int)(out_size - 1) : 0);
    return -1;
  }
  if (copy_value(start, len, out, out_size) < 0) return -1;
  // stop has already moved back over a closing quote, so for a quoted value this points at that
  // quote.
  if (end_out) *end_out = stop;
  return (int)len;
}

int parse_tag_text(const char* text, const char* key, const char* end, char* out, size_t out_size) {
  return parse_tag(text, key, end, out, out_size, nullptr);
}

// The line needs its newline: a last line that ends at the NUL gives -1.
int parse_tag_line(const char* text, const char* key, char* out, size_t out_size) {
  int len = parse_tag(text, key, "\n", out, out_size, nullptr);
  if (len > 0 && out[len - 1] == '\r') out[--len] = '\0';
  return len;
}

int parse_value(const char* text, const char* key, const char* delims, char* out, size_t out_size) {
  if (!text || !key) return -1;
  const char* at = str_find_case_n(text, key, SIZE_MAX);
  if (!at) return -1;
  const char* start = skip_space(at + strlen(key));
  size_t len;
  if (is_quote(*start)) {
    char q = *start++;
    const char* p = start;
    while (*p && !(*p == q && p[-1] != '\\')) p++;
    len = (size_t)(p - start);
  } else {
    len = delims ? strcspn(start, delims) : strlen(start);
  }
  if (len >= out_size || !out) {
    LOG_E("parse_value failed: (%s) %d %d\n", key, (int)len, out_size ? (int)(out_size - 1) : 0);
    return -1;
  }
  return copy_value(start, len, out, out_size);
}

// Looks at the first exact, case-sensitive occurrence of key. In "port": "80" with key port it
// passes the key's quote and the colon, then copies 80. Once the key and arguments were checked
// out is already empty, so a missing value leaves an empty string.
int get_key_value(const char* text, const char* key, char* out, size_t out_size, int unescape) {
  if (!out || out_size == 0) return -1;
  out[0] = '\0';
  if (!text || !key || !*key) return -1;
  const char* p = strstr(text, key);
  if (!p) return -1;
  size_t klen = strlen(key);
  p += klen;
  if (is_quote(*p)) p++;  // the key's closing quote
  p = skip_space(p);
  if (!*p) return -1;
  char last = key[klen - 1];
  // A key that brings its own '=' or ':' needs no further separator; for other keys one must
  // follow.
  if (last != '=' && last != ':') {
    if (*p != '=' && *p != ':') return -1;
    p++;
  }
  p = skip_space(p);
  const char* stop;
  if (is_quote(*p)) {
    char q = *p++;
    stop = strchr(p, q);
  } else {
    // An unquoted value ends at the next quote of either kind, not at a comma or space, and
    // without such a quote the call fails. With key a= the text "a=5" gives 5.
    stop = strpbrk(p, "\"'");
  }
  if (!stop) return -1;
  size_t n = (size_t)(stop - p);
  if (n == 0) return 0;
  if (n >= out_size) return -1;  // unescaping only shrinks, but the raw bytes must fit
  if (unescape) return unescape_backslash(p, n, out);
  return copy_value(p, n, out, out_size);
}

uint32_t get_key_number(const char* text, const char* key, uint32_t def) {
  char value[32];
  // def also covers an empty value and one over 31 characters. Text that does not start with a
  // number gives 0, not def; for a value like "80, " strtoul stops at the comma.
  if (get_key_value(text, key, value, sizeof value, 0) <= 0) return def;
  return (uint32_t)strtoul(value, nullptr, 10);
}

int str_replace_all(const char* src, const char* pattern, const char* replacement, char* out, size_t out_size) {
  if (!src || !out || out_size == 0) return -1;
  size_t plen = pattern ? strlen(pattern) : 0;
  size_t rlen = replacement ? strlen(replacement) : 0;
  size_t used = 0;
  const char* p = src;
  while (*p) {
    // The search runs over src, so inserted replacements are not searched again. An empty or null
    // pattern copies src unchanged.
    const char* hit = plen ? strstr(p, pattern) : nullptr;
    size_t keep = hit ? (size_t)(hit - p) : strlen(p);
    size_t add = keep + (hit ? rlen : 0);
    // Using >= keeps one byte for the NUL and used below out_size, so the subtraction cannot wrap.
    // Replacing X by - in "aXb" needs out_size 4; with 3 the last piece fails and out is emptied.
    if (add >= out_size - used) {
      out[0] = '\0';
      return -1;
    }
    memcpy(out + used, p, keep);
    used += keep;
    if (!hit) break;
    if (rlen) memcpy(out + used, replacement, rlen);
    used += rlen;
    p = hit + plen;
  }
  out[used] = '\0';
  return 0;
}
