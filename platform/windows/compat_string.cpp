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
  int len = vsnprintf(NULL, 0, format, measure);
  va_end(measure);
  if (len < 0 || len == INT_MAX) return -1;
  char* text = static_cast<char*>(malloc(static_cast<size_t>(len) + 1));
  if (!text) return -1;
  int n = vsnprintf(text, static_cast<size_t>(len) + 1, format, args);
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
    if (tolower(static_cast<unsigned char>(*p)) == first && _strnicmp(p + 1, needle + 1, rest) == 0)
      return const_cast<char*>(p);
  }
  return NULL;
}

char* win_strndup(const char* text, size_t n) {
  if (!text) return NULL;
  size_t len = strnlen(text, n);
  char* copy = static_cast<char*>(malloc(len + 1));
  if (!copy) return NULL;
  memcpy(copy, text, len);
  copy[len] = '\0';
  return copy;
}

void win_srandom(unsigned int seed) { srand(seed); }
