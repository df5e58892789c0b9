// Text functions of the Windows build: asprintf, vasprintf, strcasestr,
// strndup, srandom.
#include "compat.h"

#include <ctype.h>
#include <limits.h>
#include <stdlib.h>

int win_asprintf(char** out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = win_vasprintf(out, format, args);
  va_end(args);
  return n;
}

// Measures on a copy of the arguments, so that the second pass reads them
// from the start again.
int win_vasprintf(char** out, const char* format, va_list args) {
  *out = NULL;
  va_list measure;
  va_copy(measure, args);
  // With no buffer, vsnprintf only returns the length without the NUL: "id %d" with 42 gives 5, so
  // 6 bytes are allocated.
  int len = vsnprintf(NULL, 0, format, measure);
  va_end(measure);
  if (len < 0 || len == INT_MAX) return -1;
  char* text = static_cast<char*>(malloc(static_cast<size_t>(len) + 1));
  if (!text) return -1;
  int n = vsnprintf(text, static_cast<size_t>(len) + 1, format, args);
  // A %s argument that grew between the two passes would have been cut; the text is dropped and
  // *out stays NULL.
  if (n < 0 || n > len) {
    free(text);
    return -1;
  }
  *out = text;
  return n;
}

char* win_strcasestr(const char* haystack, const char* needle) {
  if (!*needle) return const_cast<char*>(haystack);
  int first = tolower(static_cast<unsigned char>(*needle));
  size_t rest = strlen(needle + 1);
  for (const char* p = haystack; *p; p++) {
    // The first byte is compared alone as a cheap filter. For a needle of one byte rest is 0 and
    // _strnicmp reports equality; p + 1 is at worst the closing NUL.
    if (tolower(static_cast<unsigned char>(*p)) == first && _strnicmp(p + 1, needle + 1, rest) == 0)
      return const_cast<char*>(p);
  }
  return NULL;
}

char* win_strndup(const char* text, size_t n) {
  if (!text) return NULL;
  // strnlen stops after n bytes, so text needs no NUL within them.
  size_t len = strnlen(text, n);
  char* copy = static_cast<char*>(malloc(len + 1));
  if (!copy) return NULL;
  memcpy(copy, text, len);
  copy[len] = '\0';
  return copy;
}

void win_srandom(unsigned int seed) { srand(seed); }

namespace {

// Matches one bracket expression at *pattern (just after the '['); the
// position after its ']', or NULL when it is not closed (then '[' is an
// ordinary character). *matched says whether c is in the set.
const char* match_bracket(const char* pattern, char c, int* matched) {
  int negate = *pattern == '!' || *pattern == '^';
  if (negate) pattern++;
  int found = 0;
  const char* p = pattern;
  // The body runs before the test for ']', so a ']' in first place is a member: "[]a]" matches ']'
  // or 'a'.
  do {
    if (!*p) return NULL;
    char low = *p++;
    // A '-' just before the ']' is no range: "[a-]" matches 'a' or '-'.
    if (*p == '-' && p[1] && p[1] != ']') {
      char high = p[1];
      p += 2;
      if (low <= c && c <= high) found = 1;
    } else if (low == c) {
      found = 1;
    }
  } while (*p != ']');
  *matched = found != negate;
  return p + 1;
}

// Returns 1 when pattern matches all of text, else 0. It recurses only for '*'; start stays the
// beginning of the whole text, so that a recursive call does not take a later period for a leading
// one.
int match_from(const char* pattern, const char* text, const char* start, int flags) {
  for (;; pattern++, text++) {
    // A leading period must be matched by a period in the pattern.
    int guarded = (flags & WIN_FNM_PERIOD) && text == start && *text == '.';
    switch (*pattern) {
      case '\0': return *text == '\0';
      case '?':
        if (!*text || guarded) return 0;
        break;
      case '*': {
        if (guarded) return 0;
        while (*pattern == '*') pattern++;
        if (!*pattern) return 1;
        // The end of the text need not be tried, because what is left of the pattern needs at
        // least one more character.
        for (const char* t = text; *t; t++) {
          if (match_from(pattern, t, start, flags)) return 1;
        }
        return 0;
      }
      case '[': {
        int matched = 0;
        const char* after = *text && !guarded ? match_bracket(pattern + 1, *text, &matched) : NULL;
        if (after) {
          if (!matched) return 0;
          // The loop's pattern++ then lands just after the ']'.
          pattern = after - 1;
          break;
        }
        if (*text != '[') return 0;
        break;
      }
      case '\\':
        // A backslash that ends the pattern stands for itself.
        if (pattern[1]) pattern++;
        if (*text != *pattern) return 0;
        break;
      default:
        if (*text != *pattern) return 0;
    }
  }
}

}  // namespace

int win_fnmatch(const char* pattern, const char* text, int flags) {
  return match_from(pattern, text, text, flags) ? 0 : WIN_FNM_NOMATCH;
}

void* win_memrchr(const void* data, int c, size_t n) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  // n drops before the read, so it is the index of the byte under test, from the last down to 0.
  while (n > 0) {
    if (bytes[--n] == static_cast<unsigned char>(c)) return const_cast<unsigned char*>(bytes + n);
  }
  return NULL;
}

void* win_memmem(const void* data, size_t n, const void* needle, size_t needle_n) {
  if (needle_n == 0) return const_cast<void*>(data);
  const char* bytes = static_cast<const char*>(data);
  // needle_n <= n keeps the unsigned n - needle_n from wrapping. With n 5 and needle_n 2, i runs
  // from 0 to 3.
  for (size_t i = 0; needle_n <= n && i <= n - needle_n; i++) {
    if (bytes[i] == *static_cast<const char*>(needle) && memcmp(bytes + i, needle, needle_n) == 0)
      return const_cast<char*>(bytes + i);
  }
  return NULL;
}
