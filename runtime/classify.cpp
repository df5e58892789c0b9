// MIME type codes, short person names, emoticons to emoji.
#include "runtime/classify.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "runtime/files.h"
#include "runtime/json.h"
#include "runtime/log.h"
#include "runtime/strutil.h"
#include "runtime/utf8.h"

namespace {

// ---- MIME -------------------------------------------------------------------------

struct MimePrefix {
  const char* prefix;
  uint8_t kind;
};

// The slash is part of each prefix, so "imagery/png" is no image. A type that matches none leaves
// the kind at 0.
const MimePrefix kMimeKinds[] = {
    {"image/", MIME_IMAGE}, {"video/", MIME_VIDEO}, {"audio/", MIME_AUDIO}, {"application/", MIME_APPLICATION},
    {"font/", MIME_FONT},   {"text/", MIME_TEXT},
};

// A subtype code counts only together with its main type: "text/html" matches the HTML entry,
// "application/html" does not.
struct MimeSub {
  uint8_t kind;
  const char* prefix;
  uint8_t sub_kind;
};

const MimeSub kMimeSubKinds[] = {
    {MIME_IMAGE, "jpeg", MIME_SUB_JPEG},
    {MIME_IMAGE, "png", MIME_SUB_PNG},
    {MIME_APPLICATION, "pdf", MIME_SUB_PDF},
    {MIME_TEXT, "html", MIME_SUB_HTML},
};

bool is_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ASCII case is ignored. A text shorter than the prefix differs at its NUL, so the comparison does
// not run past the end.
bool starts_with_nocase(const char* text, const char* prefix) { return strncasecmp(text, prefix, strlen(prefix)) == 0; }

// ---- Names ------------------------------------------------------------------------

bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

struct Salutation {
  const char* word;
  const char* form;
};

// In match order: the first entry that the word begins matches.
const Salutation kSalutations[] = {
    {"mr", "Mr. "}, {"master", "Mr. "}, {"mister", "Mr. "}, {"mrs", "Mrs. "},    {"miss", "Ms. "},
    {"ms", "Ms. "}, {"dr", "Dr. "},     {"doctor", "Dr. "}, {"rev", "Rev. "},    {"fr", "Fr. "},
    {"md", "Md. "}, {"mohd", "Mohd "},  {"shri", "Shri "},  {"shree", "Shree "},
};

// Normal form of a salutation word (any non-empty beginning of one), or NULL.
const char* salutation_form(const char* word, size_t len) {
  // Without this test a comparison over zero characters would match the first entry and turn an
  // empty word into "Mr. ".
  if (len == 0) return nullptr;
  // Table order decides for short words: "m" gives "Mr. " from the first entry, while "mrs" fails
  // on "mr" and "master" and reaches its own entry.
  for (const Salutation& s : kSalutations) {
    // A word longer than the salutation meets its NUL and differs.
    if (strncasecmp(word, s.word, len) == 0) return s.form;
  }
  return nullptr;
}

// Bounded output of name_first.
struct NameOut {
  char* base;
  char* p;
  char* end;  // last byte, kept for the NUL
};

// Appends up to n bytes, silently cutting at the end of the buffer, and rewrites the NUL after
// each call, so the output is a valid string between steps. Only the first character is
// capitalised; the others keep their case.
void name_append(NameOut* o, const char* s, size_t n, bool capitalise) {
  for (size_t i = 0; i < n && o->p < o->end; i++) {
    char c = s[i];
    if (i == 0 && capitalise && c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    *o->p++ = c;
  }
  *o->p = 0;
}

// Rewinds to the start of the buffer first, so that a salutation or initial already written is
// replaced and not followed by the whole name.
void name_whole(NameOut* o, const char* s) {
  o->p = o->base;
  name_append(o, s, strlen(s), true);
}

// ---- Emoticons --------------------------------------------------------------------

struct Emoticon {
  char eye;
  char mouth;  // lower case
  uint32_t emoji;
};

const Emoticon kEmoticons[] = {
    {':', '(', 0x1F641}, {':', '[', 0x1F641}, {':', ')', 0x1F642}, {':', ']', 0x1F642}, {':', '/', 0x1F615},
    {':', 'd', 0x1F603}, {':', 'o', 0x1F62E}, {':', 'p', 0x1F61B}, {':', '|', 0x1F610}, {';', '(', 0x1F622},
    {';', ')', 0x1F609}, {';', '*', 0x1F618}, {';', 'p', 0x1F61C}, {'8', ')', 0x1F60E}, {'o', ')', 0x1F609},
    {'=', ')', 0x1F60A}, {'^', '^', 0x1F60A}, {'<', '3', 0x2764},
};

// Room the converter keeps free at the end of its output: the longest emoji
// (4 bytes) and the NUL always fit.
constexpr size_t kEmojiReserve = 8;

// An eye also ends an emoticon, which lets two stand side by side: in ":):)" the second ':' closes
// the first one.
bool ends_emoticon(unsigned char c) {
  return c == 0 || c == ' ' || c == '.' || c == '\'' || c == '"' || c == ',' || is_emoticon_eye(c);
}

// Expects the mouth already in lower case, as the table stores it. 0 can mean "none" because no
// entry has it as its emoji.
uint32_t emoticon_lookup(char eye, char mouth) {
  for (const Emoticon& e : kEmoticons)
    if (e.eye == eye && e.mouth == mouth) return e.emoji;
  return 0;
}

// The first byte becomes the lowest: F0 9F 99 82 gives 0x82999FF0. Bytes after the fourth are
// ignored.
uint32_t le_bytes(const uint8_t* b, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n && i < 4; i++) v |= (uint32_t)b[i] << (8 * i);
  return v;
}

}  // namespace

int mime_classify(const char* text, MimeInfo* info) {
  // Clearing first gives the blank text its zero result and leaves both codes 0 on failure.
  memset(info, 0, sizeof *info);
  if (str_is_blank(text)) return 0;
  const char* p = skip_space(text);
  // At most 30 characters are taken, so the copy and its NUL fit the 32 bytes of info->text. The
  // rest of the function works on this copy, and a slash beyond the limit is not found.
  size_t n = strnlen(p, MIME_TEXT_MAX);
  memcpy(info->text, p, n);
  info->text[n] = 0;
  char* slash = static_cast<char*>(memchr(info->text, '/', n));
  if (!slash) return -1;

  for (const MimePrefix& m : kMimeKinds) {
    if (starts_with_nocase(info->text, m.prefix)) {
      info->kind = m.kind;
      break;
    }
  }
  // The subtype is matched by prefix before the text is cut, so "text/html; charset=utf-8" is
  // still HTML. The cut then stops at the first character that is no letter or digit:
  // "image/svg+xml" becomes "image/svg", and "application/x-tar" becomes "application/x".
  char* sub = slash + 1;
  for (const MimeSub& s : kMimeSubKinds) {
    if (s.kind == info->kind && starts_with_nocase(sub, s.prefix)) {
      info->sub_kind = s.sub_kind;
      break;
    }
  }
  while (is_alnum((unsigned char)*sub)) sub++;
  *sub = 0;
  // An unlisted main type is no error: with a slash present the answer is 0 and the kind stays 0.
  return 0;
}

// The room at *cursor is not checked; the caller must provide it. On -1 neither the buffer nor the
// cursor has changed.
int name_salutation(const char* word, size_t len, char** cursor) {
  const char* form = salutation_form(word, len);
  if (!form) return -1;
  size_t n = strlen(form);
  // The NUL is copied too, but the cursor stops on it, so that the next append overwrites it.
  memcpy(*cursor, form, n + 1);
  *cursor += n;
  return 0;
}

// Finds the first word, lets the character after it choose what to write for it, then appends the
// second word. "mr john smith" writes "Mr. " and then "John"; in "smith, john" the comma writes
// nothing, so only "John" remains.
void name_first(const char* name, char* out, size_t out_size) {
  if (!out || out_size == 0) return;
  NameOut o = {out, out, out + out_size - 1};
  // A NULL name or one without letters, such as "...", returns early with this empty text.
  out[0] = 0;
  if (!name) return;

  const char* p = name;
  while (*p && !is_letter((unsigned char)*p)) p++;
  if (!*p) return;
  const char* first = p;
  while (is_letter((unsigned char)*p)) p++;
  size_t first_len = (size_t)(p - first);
  // Kept because p moves on to the second word, while the comma test further down still needs it.
  char after = *p;

  // The word ends the text, so it is the whole result: "madonna" gives "Madonna", "123 main" gives
  // "Main".
  if (after == 0) {
    name_append(&o, first, first_len, true);
    return;
  }
  if (after == ' ') {
    const char* form = salutation_form(first, first_len);
    if (!form) {
      // "john smith" gives "John"; an initial keeps the rest: "j smith".
      name_append(&o, first, first_len == 1 ? strlen(first) : first_len, true);
      return;
    }
    name_append(&o, form, strlen(form), false);
  } else if (after == '.') {
    // A dot keeps the word as written, without the salutation table: "j. smith" gives "J. Smith"
    // and "mrs. robinson" gives "Mrs. Robinson".
    name_append(&o, first, first_len, true);
    name_append(&o, ". ", 2, false);
  }

  while (*p && !is_letter((unsigned char)*p)) p++;
  const char* next = p;
  while (is_letter((unsigned char)*p)) p++;
  size_t next_len = (size_t)(p - next);
  // "smith, j" is better shown whole than as "J".
  if (next_len == 0 || (after == ',' && next_len == 1)) {
    // Also taken when no second word follows: "mr 12" has "Mr. " in the buffer by now and ends as
    // "Mr 12".
    name_whole(&o, name);
    return;
  }
  name_append(&o, next, next_len, true);
}

// Serves both as the start test and, through ends_emoticon, as an end test. '#' starts no entry of
// kEmoticons but still ends the emoticon before it.
int is_emoticon_eye(int c) {
  if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
  switch (c) {
    case '#':
    case '8':
    case ':':
    case ';':
    case '<':
    case '=':
    case '^':
    case 'o': return 1;
    default: return 0;
  }
}

int emoticons_to_emoji(const char* text, char* out, size_t out_size) {
  if (!out || out_size == 0) return 0;
  size_t o = 0;
  const char* p = text ? text : "";
  // The reserve is tested before each step, which adds at most 4 bytes. With out_size 16 plain
  // text stops after 9 bytes; below 8 nothing is copied and the output is empty.
  while (*p && out_size - o >= kEmojiReserve) {
    unsigned char eye = (unsigned char)*p;
    if (is_emoticon_eye(eye)) {
      const char* m = p + 1;
      if (*m == '-') m++;  // nose
      unsigned char mouth = (unsigned char)*m;
      // m[1] is read only when the mouth is not the NUL, which keeps the look-ahead inside the
      // text.
      if (mouth != 0 && mouth != ' ' && ends_emoticon((unsigned char)m[1])) {
        if (mouth >= 'A' && mouth <= 'Z') mouth = (unsigned char)(mouth - 'A' + 'a');
        uint32_t emoji = emoticon_lookup((char)eye, (char)mouth);
        if (emoji) {
          o += (size_t)utf8_from_codepoint(emoji, reinterpret_cast<uint8_t*>(out + o));
          // Skips eye, nose and mouth but not the ending character, which may itself be the next
          // eye.
          p = m + 1;
          continue;
        }
      }
    }
    // Without a match just this one byte is copied, so a nose or mouth looked at above is examined
    // again as ordinary text.
    out[o++] = *p++;
  }
  out[o] = 0;
  return (int)o;
}

void name_test(void) {
  static const char* const kSamples[] = {
      "mr john smith", "John Smith",    "smith, john",
      "smith, j",      "j. smith",      "j smith",
      "Dr. Jane Doe",  "mrs. robinson", "shree ram kumar",
      "madonna",       "  anna  ",      "123 main",
      "o'brien, pat",  "...",           "",
  };
  // Results are only logged; nothing is compared with an expected form.
  for (const char* name : kSamples) {
    char out[64];
    name_first(name, out, sizeof out);
    LOG_E("name parse: n(%s) f(%s)\n", name, out);
  }
}

void emoji_print_utf8_code(uint32_t code_point) {
  uint8_t bytes[4] = {0, 0, 0, 0};
  int n = utf8_from_codepoint(code_point, bytes);
  LOG_E("utf binary: 0x%x\n", n > 0 ? le_bytes(bytes, (size_t)n) : 0u);
}

int emoji_list_from_json(const char* path) {
  uint32_t size = 0;
  char* text = read_file(path, &size);
  if (!text) return -1;
  const nx_json* root = json_load(text);
  if (!root || root->type != NX_JSON_OBJECT) {
    json_release(root);
    free(text);
    return -1;
  }
  for (const nx_json* member = root->first_child; member; member = member->next_sibling) {
    // Members that are not arrays are passed over without making the call fail.
    if (member->type != NX_JSON_ARRAY || !member->key) continue;
    const char* emoji = member->key;
    size_t len = strlen(emoji);
    // The code covers the first 4 bytes only, while the logged length is the full one, so a len
    // above 4 marks a longer sequence.
    uint32_t code = le_bytes(reinterpret_cast<const uint8_t*>(emoji), len);
    for (const nx_json* e = member->first_child; e; e = e->next_sibling) {
      const char* label = e->type == NX_JSON_STRING && e->string ? e->string : "";
      LOG_E("emoji (%s) name (%s) len %d code: 0x%x\n", emoji, label, (int)len, code);
    }
  }
  // The tree is released before the text it was parsed from, as on the failure path above.
  json_release(root);
  free(text);
  return 0;
}
