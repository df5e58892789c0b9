// URL and HTML text helpers. See url.h.
#include "runtime/url.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "runtime/pool.h"
#include "runtime/strutil.h"
#include "runtime/utf8.h"

namespace {

// Bytes that form encoding keeps as they are.
struct FormSafeTable {
  // Indexed by unsigned byte value. Entries not set below stay false, among them '%', '&', '=' and
  // '+', which must be escaped because they carry meaning in a query.
  bool keep[256];
  constexpr FormSafeTable() : keep() {
    for (int c = '0'; c <= '9'; ++c) keep[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) keep[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) keep[c] = true;
    const char extra[] = "-._~!*()";
    for (int i = 0; extra[i]; ++i) keep[static_cast<unsigned char>(extra[i])] = true;
  }
};
constexpr FormSafeTable kFormSafe;

// Form-encodes src while the output position stays below limit (each byte
// takes 1 or 3); answers the end of the output (no NUL written).
char* form_encode(const char* src, char* out, const char* limit) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(src);
  char* p = out;
  // The limit is tested per source byte, not per output byte, so an escape started at limit - 1
  // ends two bytes past limit. Callers leave slack for that or pass the exact encoded length.
  for (; *s && p < limit; ++s) {
    unsigned char c = *s;
    if (c == ' ') {
      *p++ = '+';
    } else if (kFormSafe.keep[c]) {
      *p++ = static_cast<char>(c);
    } else {
      *p = '%';
      hex_encode(&c, 1, p + 1, 0);  // two digits and a NUL, inside the 4 bytes of slack
      p += 3;
    }
  }
  return p;
}

// Must count just as form_encode writes, since query_add_string takes its room test and its limit
// from it. "a b&" counts 1 + 1 + 1 + 3 = 6.
size_t form_encoded_length(const char* src) {
  size_t n = 0;
  for (const unsigned char* s = reinterpret_cast<const unsigned char*>(src); *s; ++s)
    n += (*s == ' ' || kFormSafe.keep[*s]) ? 1 : 3;
  return n;
}

// name=value& appended when it fits with its NUL; -1 otherwise (text unchanged).
int query_add_number(QueryBuilder* q, const char* name, const char* fmt_value) {
  if (!q || !q->buf || str_is_blank(name) || q->len >= q->size) return -1;
  size_t room = q->size - q->len;
  int r = snprintf(q->buf + q->len, room, "%s=%s&", name, fmt_value);
  // snprintf answers the length it wanted, without the NUL. An 8-character entry in 8 bytes of
  // room gives r = 8 and is refused.
  if (r < 0 || static_cast<size_t>(r) >= room) {
    q->buf[q->len] = '\0';  // never leave an entry cut
    return -1;
  }
  q->len += static_cast<uint32_t>(r);
  return 0;
}

int has_http_prefix(const char* text, size_t len) {
  return (len >= 8 && strncasecmp(text, "https://", 8) == 0) || (len >= 7 && strncasecmp(text, "http://", 7) == 0);
}

const char* const kTrackingParams[] = {"fbclid=", "igshid=",   "gclid=",      "msclkid=",    "trackid=",
                                       "tctx=",   "utm_term=", "utm_source=", "utm_medium=", "utm_campaign="};

int strip_query(char* query) {
  int removed = 0;
  for (const char* param : kTrackingParams) removed += query_remove_param(query, param);
  return removed;
}

struct Entity {
  const char* name;
  size_t len;
  char value;
};
// The ';' is part of each name and of len, so an entity written without it is not matched.
const Entity kEntities[] = {{"&amp;", 5, '&'},  {"&lt;", 4, '<'},   {"&gt;", 4, '>'},
                            {"&nbsp;", 6, ' '}, {"&quot;", 6, '"'}, {"&apos;", 6, '\''}};

// The bytes that would end or escape an SQL text literal.
bool sql_unsafe(char c) { return c == '"' || c == '\'' || c == ';' || c == '\\'; }

}  // namespace

// ---- Encoding and decoding ----------------------------------------------------

int url_encode(const char* src, char* out, size_t size) {
  if (!src || !out || size == 0) return -1;
  // The 4 bytes held back take the overrun of a last escape and the NUL. With size 8 the limit is
  // 4: after "abc" an '&' still becomes %26 and the text ends at 6. Longer input is cut without an
  // error, but never inside an escape.
  char* end = size > 4 ? form_encode(src, out, out + size - 4) : out;
  *end = '\0';
  return static_cast<int>(end - out);
}

int hex_nibble(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
  // An 'f' gives 102 - 97 + 10 = 15. There is no range check: a byte that is no hex digit gives
  // some other number, of which url_decode keeps the low 8 bits.
  return c - 'a' + 10;
}

// The output never runs ahead of the input, so out may be src itself, as in url_canonical;
// otherwise out needs strlen(src) + 1 bytes.
int url_decode(const char* src, char* out) {
  if (!src || !out) return -1;
  const char* s = src;
  char* d = out;
  while (*s) {
    char c = *s;
    if (c == '%') {
      // Tested in this order, so a text that ends right after '%' is not read past its NUL. %2F
      // gives 2 * 16 + 15 = 47, the slash.
      if (s[1] && s[2]) {
        *d++ = static_cast<char>(
            (hex_nibble(static_cast<unsigned char>(s[1])) * 16 + hex_nibble(static_cast<unsigned char>(s[2]))) & 0xFF);
        s += 3;
      } else {
        ++s;  // a cut escape: the '%' goes, what follows is copied
      }
    } else {
      *d++ = c == '+' ? ' ' : c;
      ++s;
    }
  }
  *d = '\0';
  return 0;
}

int sql_strip_unsafe(const char* src, char* out, size_t n) {
  if (!src || !out || n < 1) return -1;
  char* p = out;
  // The bound counts bytes written, so dropped ones take no room. A multi-byte UTF-8 character
  // goes as a whole, as all its bytes are 0x80 or above.
  for (const char* s = src; *s && p < out + n - 1; ++s)
    if (!sql_unsafe(*s) && static_cast<unsigned char>(*s) < 0x80) *p++ = *s;
  *p = '\0';
  return static_cast<int>(p - out);
}

int sql_check_safe(const char* text) {
  if (!text) return -1;
  for (const char* s = text; *s; ++s)
    if (sql_unsafe(*s)) return -1;
  return 0;
}

int escape_quotes(const char* src, char* out, size_t size) {
  if (!src || !out || size == 0) return -1;
  char* p = out;
  char* const limit = size > 2 ? out + size - 2 : out;
  for (const char* s = src; *s && p < limit; ++s) {
    if (*s == '"' || *s == '\'' || *s == '\\') *p++ = '\\';
    *p++ = *s;
  }
  *p = '\0';
  // Reaching limit counts as cut even when the source ended there: with size 8, five plain
  // characters return 5 and six return -1. The output is terminated either way.
  return p >= limit ? -1 : static_cast<int>(p - out);
}

int unescape_backslash(const char* src, size_t n, char* out) {
  if (!src || !out) return -1;
  char* d = out;
  for (size_t i = 0; i < n && src[i]; ++i) {
    char c = src[i];
    if (c == '\\' && i + 1 < n) {
      char next = src[i + 1];
      if (next == '\\' || next == '\'' || next == '"' || next == '/') {
        c = next;
        // Skips the second byte so that it cannot open another escape: two backslashes and a quote
        // give one backslash and the quote.
        ++i;
      }
    }
    *d++ = c;
  }
  *d = '\0';
  return static_cast<int>(d - out);
}

int html_entity_decode(const char* text, char* out, int strip_tags) {
  if (!text || !out) return -1;
  const char* s = text;
  char* d = out;
  while (*s) {
    char c = *s;
    // Only a '<' in the source opens a tag. One decoded from &lt; goes straight to out and is not
    // looked at again.
    if (strip_tags && c == '<') {
      const char* gt = strchr(s, '>');
      if (!gt) break;  // an unterminated tag runs to the end
      s = gt + 1;
      continue;
    }
    if (c != '&') {
      *d++ = c;
      ++s;
      continue;
    }
    const Entity* named = nullptr;
    for (const Entity& e : kEntities)
      if (strncasecmp(s, e.name, e.len) == 0) {
        named = &e;
        break;
      }
    if (named) {
      *d++ = named->value;
      s += named->len;
      continue;
    }
    if (s[1] != '#') {
      *d++ = c;
      ++s;
      continue;
    }
    if (strnlen(s, 4) < 4) break;  // a cut numeric entity ends the text
    const char* digits = s + 2;
    int base = 10;
    if (*digits == 'x' || *digits == 'X') {
      base = 16;
      ++digits;
    }
    unsigned long value = strtoul(digits, nullptr, base);
    // Find where the walk resumes before writing: out may be text, and the
    // character's bytes (never more than the entity's) go over the entity.
    const char* semi = strchr(s, ';');
    // A code of 0 would end the text early, and one above 0x10FFFF is outside Unicode. Such an
    // entity yields nothing, and the walk goes on behind its ';'.
    if (value != 0 && value <= 0x10FFFF) {
      uint8_t bytes[4];
      int n = utf8_from_codepoint(static_cast<uint32_t>(value), bytes);
      for (int i = 0; i < n; ++i) *d++ = static_cast<char>(bytes[i]);
    }
    if (!semi) break;
    s = semi + 1;
  }
  *d = '\0';
  return static_cast<int>(d - out);
}

// ---- Form-query builder ---------------------------------------------------------

void query_init(QueryBuilder* q, char* buffer, uint32_t size) {
  if (!q) return;
  q->buf = buffer;
  q->len = 0;
  q->size = size;
  if (buffer && size > 0) buffer[0] = '\0';
}

int query_add_string(QueryBuilder* q, const char* name, const char* value) {
  if (!q || !q->buf || str_is_blank(name) || str_is_blank(value) || q->len >= q->size) return -1;
  size_t name_len = strlen(name);
  size_t value_len = form_encoded_length(value);
  size_t room = q->size - q->len;
  // For name q and value "a b" this is 1 + 1 + 3 + 2 = 7: the six characters q=a+b& and the NUL.
  // The name is copied as it stands, so it must not need encoding.
  if (name_len + 1 + value_len + 2 > room) return -1;  // name=value& and the NUL
  char* p = q->buf + q->len;
  memcpy(p, name, name_len);
  p += name_len;
  *p++ = '=';
  p = form_encode(value, p, p + value_len);
  *p++ = '&';
  *p = '\0';
  q->len = static_cast<uint32_t>(p - q->buf);
  return 0;
}

int query_add_int(QueryBuilder* q, const char* name, int32_t value) {
  char text[16];
  snprintf(text, sizeof text, "%" PRId32, value);
  return query_add_number(q, name, text);
}

int query_add_uint(QueryBuilder* q, const char* name, uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "%" PRIu32, value);
  return query_add_number(q, name, text);
}

int query_add_ulong(QueryBuilder* q, const char* name, uint64_t value) {
  char text[24];
  snprintf(text, sizeof text, "%" PRIu64, value);
  return query_add_number(q, name, text);
}

// Call it after the last add. Without the '&' a further add would run on from the last value: a=1
// and then b=2 would read a=1b=2&.
void query_finish(QueryBuilder* q) {
  if (!q || !q->buf || q->len == 0) return;
  if (q->buf[q->len - 1] == '&') q->buf[--q->len] = '\0';
}

// ---- Addresses in text ----------------------------------------------------------

int is_http_url(const char* text) { return text && has_http_prefix(text, strnlen(text, 8)); }

long url_locate_in_text(const char* text, size_t n, Blob* out) {
  if (out) memset(out, 0, sizeof *out);
  if (!text || !out || n == 0) return -1;
  const char* found = str_find_case_n(text, "https://", n);
  if (!found) found = str_find_case_n(text, "http://", n);
  if (!found) return -1;
  const char* end = found;
  size_t left = n - static_cast<size_t>(found - text);
  while (left > 0 && *end && *end != '#' && !is_space_byte(static_cast<unsigned char>(*end))) {
    ++end;
    --left;
  }
  // A view into text, not a copy: it has no NUL of its own at len, must not be freed and lives
  // only as long as text does.
  out->data = reinterpret_cast<uint8_t*>(const_cast<char*>(found));
  out->len = static_cast<uint32_t>(end - found);
  return static_cast<long>(found - text);
}

int url_find_in_text(const char* text, size_t n, char* out, size_t out_size) {
  Blob found;
  if (!out || url_locate_in_text(text, n, &found) < 0 || found.len >= out_size) return -1;
  memcpy(out, found.data, found.len);
  out[found.len] = '\0';
  return 0;
}

int query_remove_param(char* query, const char* param) {
  if (!query || !param || !*param) return 0;
  size_t param_len = strlen(param);
  for (char* from = query; !str_is_blank(from);) {
    char* f = strcasestr(from, param);
    if (!f) return 0;
    // The match must start a parameter: gclid= inside xgclid= is passed over, and the search goes
    // on one byte later.
    if (f == query || f[-1] == '&' || f[-1] == '?' || f[-1] == ' ') {
      // The parameter goes together with the '&' behind it, so a=1&gclid=2&b=3 becomes a=1&b=3.
      // Moving strlen + 1 bytes brings the NUL along.
      char* amp = strchr(f + param_len, '&');
      if (amp) memmove(f, amp + 1, strlen(amp + 1) + 1);
      else if (f == query) *query = '\0';
      else if (f[-1] != ' ') f[-1] = '\0';
      return 1;
    }
    from = f + 1;
  }
  return 0;
}

int url_strip_tracking(char* text) {
  if (!text) return 0;
  char* query = text;
  if (is_http_url(text)) {
    query = strchr(text, '?');
    if (!query) return 0;
    ++query;
  }
  return strip_query(query);
}

// Builds the result in a malloc'd, NUL-terminated buffer that the caller frees. A length of 0
// means address is NUL-terminated and gets measured; with a length given it need not be. On
// failure out stays zeroed.
int url_canonical(const char* address, size_t length, int strip_fragment, Blob* out) {
  if (out) memset(out, 0, sizeof *out);
  if (!address || !out) return -1;
  size_t len = length ? length : strlen(address);
  if (!has_http_prefix(address, len)) return -1;

  char* buf = nullptr;
  const char* q = static_cast<const char*>(memchr(address, '?', len));
  if (q) {
    // A redirecting link: the target address travels %-encoded in the query.
    size_t query_len = len - static_cast<size_t>(q - address);
    const char* target = str_find_case_n(q, "https%3A%2F%2F", query_len);
    if (!target) target = str_find_case_n(q, "http%3A%2F%2F", query_len);
    if (target) {
      size_t target_len = len - static_cast<size_t>(target - address);
      buf = static_cast<char*>(malloc(target_len + 64));
      if (!buf) return -1;
      memcpy(buf, target, target_len);
      buf[target_len] = '\0';
      // The cut comes before decoding, while a raw '&' still marks the end of the outer link's
      // parameter. From x%3D1%26y%3D2&h=9 the target keeps x=1&y=2 and loses h=9.
      char* amp = strchr(buf, '&');
      if (amp) *amp = '\0';
      url_decode(buf, buf);
    }
  }
  if (!buf) {
    buf = static_cast<char*>(malloc(len + 64));
    if (!buf) return -1;
    memcpy(buf, address, len);
    buf[len] = '\0';
  }

  char* mark = strchr(buf, '?');
  if (mark) {
    *mark = '\0';
    strip_query(mark + 1);
    // The text was ended at mark while parameters were removed behind it. The two are joined again
    // only when at least 3 bytes are left, the size of a=1; otherwise the query is dropped
    // together with its '?'.
    if (strlen(mark + 1) > 2) *mark = '?';
  }
  size_t n = strlen(buf);
  if (strip_fragment) {
    char* hash = strrchr(buf, '#');
    if (hash && hash != buf) {
      *hash = '\0';
      n = static_cast<size_t>(hash - buf);
    }
    while (n > 1 && buf[n - 1] == '/') buf[--n] = '\0';
  }
  out->data = reinterpret_cast<uint8_t*>(buf);
  out->len = static_cast<uint32_t>(n);
  return 0;
}

int text_replace_url(const char* text, size_t length, Blob* text_out, Blob* address_out) {
  if (text_out) memset(text_out, 0, sizeof *text_out);
  if (address_out) memset(address_out, 0, sizeof *address_out);
  if (!text || !text_out || !address_out) return -1;
  size_t len = length ? length : strlen(text);
  Blob found;
  long at = url_locate_in_text(text, len, &found);
  if (at < 0) return -1;
  // No fragment needs stripping: the located address already ends before a '#', so a fragment
  // stays in the text behind the replacement.
  if (url_canonical(reinterpret_cast<const char*>(found.data), found.len, 0, address_out) != 0) return -1;

  size_t tail_at = static_cast<size_t>(at) + found.len;
  size_t total = len - found.len + address_out->len;
  char* buf = static_cast<char*>(malloc(total + 32));
  if (!buf) {
    // The caller owns both results on success and neither on failure, so the finished address is
    // released here.
    free(address_out->data);
    memset(address_out, 0, sizeof *address_out);
    return -1;
  }
  memcpy(buf, text, static_cast<size_t>(at));
  memcpy(buf + at, address_out->data, address_out->len);
  memcpy(buf + at + address_out->len, text + tail_at, len - tail_at);
  buf[total] = '\0';
  text_out->data = reinterpret_cast<uint8_t*>(buf);
  text_out->len = static_cast<uint32_t>(total);
  return 0;
}
