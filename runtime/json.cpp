// nxjson: in-place, lenient JSON parser, and the reader functions around it.
//
// The parser is a loop over an explicit stack of open containers rather than
// a recursive descent: a document nested NX_JSON_MAX_DEPTH deep costs one
// pointer per level, not one stack frame, so hostile input cannot exhaust the
// (small) stack of the thread that parses it.
#include "runtime/json.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "runtime/binutil.h"
#include "runtime/log.h"
#include "runtime/pool.h"
#include "runtime/strutil.h"
#include "runtime/thread.h"
#include "runtime/utf8.h"

namespace {

const char kErrEnd[] = "unexpected end of text";
const char kErrNumber[] = "invalid number";
const char kErrComment[] = "endless comment";
const char kErrChars[] = "unexpected chars";
const char kErrEscape[] = "invalid unicode escape";
const char kErrSurrogate[] = "invalid unicode surrogate";
const char kErrCodepoint[] = "invalid codepoint";
const char kErrQuote[] = "no closing quote for string";
const char kErrDepth[] = "nesting too deep";
const char kErrMemory[] = "out of memory";

// The nodes of a parsed tree come from chunks of growing size (one malloc
// per chunk, not per node). The top value is the first node of the first
// chunk, so releasing it finds the chunks; they are chained oldest first.
struct NodeChunk {
  NodeChunk* previous;  // the chunk made before this one
  NodeChunk* newest;    // first chunk only: the chunk made last
  uint32_t used;        // nodes handed out
  uint32_t size;        // nodes in this chunk
  nx_json nodes[1];
};

constexpr uint32_t kFirstChunkNodes = 16;
constexpr uint32_t kLargestChunkNodes = 1024;  // 72 KB

// One chunk of the largest size that this thread keeps from the last tree it
// released, for its next parse: the newest chunk of a tree, usually the
// allocator's last block. Kept, it stops the tree's other chunks from
// merging into the allocator's free top, which would be returned to the
// system and faulted in again by the next parse of a large document.
struct SpareChunk {
  NodeChunk* chunk;
  ~SpareChunk() { free(chunk); }
};
#if defined(_WIN32)
SpareChunk* this_thread_spare(void) { return thread_object<SpareChunk>(); }
#else
thread_local SpareChunk t_spare;
SpareChunk* this_thread_spare(void) { return &t_spare; }
#endif

struct Parser {
  char* text;
  nx_json_unicode_encoder encoder;
  const char* error;  // first error met
  const char* error_at;
  NodeChunk* first;   // the tree's chunks; none before the first node
  NodeChunk* newest;  // the chunk nodes come from now
};

inline char* fail(Parser* ps, const char* message, const char* at) {
  ps->error = message;
  ps->error_at = at;
  return nullptr;
}

// Four hex digits at p (a NUL stops the read as a non-digit); -1 otherwise.
inline int hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    int d = hex_digit_value(static_cast<unsigned char>(p[i]));
    if (d < 0 || d > 15) return -1;
    v = v << 4 | d;
  }
  return v;
}

// The bytes that end a run of plain string bytes: '"', '\\' and NUL.
struct StringStops {
  bool stop[256];
  constexpr StringStops() : stop() {
    stop[0] = true;
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr StringStops kStringStops;

inline bool string_stop(char c) { return kStringStops.stop[static_cast<unsigned char>(c)]; }

// Unescapes the string that starts after an opening quote, in place, and
// NUL-terminates it where its closing quote was. Answers the position after
// that quote, or NULL on error.
char* parse_string(Parser* ps, char* p) {
  char* s = p;
  // Most strings hold no escape: find the end without writing, four bytes
  // a round (a stop byte ends the round before the bytes after it are read).
  for (;;) {
    if (string_stop(s[0])) break;
    if (string_stop(s[1])) {
      s += 1;
      break;
    }
    if (string_stop(s[2])) {
      s += 2;
      break;
    }
    if (string_stop(s[3])) {
      s += 3;
      break;
    }
    s += 4;
  }
  if (*s == '"') {
    *s = '\0';
    return s + 1;
  }
  if (*s == '\0') return fail(ps, kErrQuote, p - 1);
  char* d = s;
  for (;;) {
    char c = *s;
    if (!string_stop(c)) {
      *d++ = c;
      ++s;
      continue;
    }
    if (c == '"') {
      *d = '\0';
      return s + 1;
    }
    if (c == '\0') return fail(ps, kErrQuote, p - 1);
    char e = s[1];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        *d++ = e;
        s += 2;
        continue;
      case 'b':
        *d++ = '\b';
        s += 2;
        continue;
      case 'f':
        *d++ = '\f';
        s += 2;
        continue;
      case 'n':
        *d++ = '\n';
        s += 2;
        continue;
      case 'r':
        *d++ = '\r';
        s += 2;
        continue;
      case 't':
        *d++ = '\t';
        s += 2;
        continue;
      case 'u':
        if (ps->encoder) {
          int cp = hex4(s + 2);
          if (cp < 0) return fail(ps, kErrEscape, s);
          unsigned int code = static_cast<unsigned int>(cp);
          int taken = 6;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // s[2..5] are hex digits, so s[6] is still inside the text.
            if (s[6] != '\\' || s[7] != 'u') return fail(ps, kErrSurrogate, s);
            int low = hex4(s + 8);
            if (low < 0) return fail(ps, kErrEscape, s + 6);
            if (low < 0xDC00 || low > 0xDFFF) return fail(ps, kErrSurrogate, s);
            code = 0x10000u + (static_cast<unsigned int>(cp - 0xD800) << 10) + static_cast<unsigned int>(low - 0xDC00);
            taken = 12;
          }
          // The output never overtakes the input: at most 4 bytes for 6 or 12.
          if (!ps->encoder(code, d, &d)) return fail(ps, kErrCodepoint, s);
          s += taken;
          continue;
        }
        break;
      default: break;
    }
    // Any other escape (or \u without an encoder): the backslash stays and
    // the next character is read normally.
    *d++ = '\\';
    ++s;
  }
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The common double, read exactly as strtod reads it: decimal digits, a
// fraction of at least one digit and/or an exponent of at least one digit,
// with at most 2^53 as the digits' value and a power of ten of at most 22
// (both then exact doubles, so one multiplication or division rounds as
// strtod does). mantissa holds the integer part's value, q points after it.
// Answers the position after the number and sets *out, or NULL when the
// number is not of that form (strtod reads it then).
char* fast_double(char* q, uint64_t mantissa, bool negative, double* out) {
  static const double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const uint64_t kExactLimit = uint64_t(1) << 53;
  if (mantissa > kExactLimit) return nullptr;
  int exponent = 0;
  if (*q == '.') {
    ++q;
    if (!is_digit(*q)) return nullptr;
    for (; is_digit(*q); ++q) {
      mantissa = mantissa * 10 + static_cast<unsigned>(*q - '0');
      if (mantissa > kExactLimit) return nullptr;
      --exponent;
    }
  }
  if ((*q | 0x20) == 'e') {
    char* e = q + 1;
    const bool minus = *e == '-';
    if (*e == '-' || *e == '+') ++e;
    if (!is_digit(*e)) return nullptr;
    int value = 0;
    for (; is_digit(*e); ++e) {
      value = value * 10 + (*e - '0');
      if (value > 1000) return nullptr;
    }
    exponent += minus ? -value : value;
    q = e;
  }
  if (exponent < -22 || exponent > 22) return nullptr;
  double d = static_cast<double>(mantissa);
  d = exponent < 0 ? d / kPow10[-exponent] : d * kPow10[exponent];
  *out = negative ? -d : d;
  return q;
}

// Reads a number at p ('-' or a digit) into node; answers the position after
// it, or NULL.
char* parse_number(Parser* ps, char* p, nx_json* node) {
  char* q = p + (*p == '-');
  char* end;
  int64_t value;
  bool decimal = false;
  uint64_t v = 0;
  // Plain decimal integers (the common case) are read here; hexadecimal and
  // octal forms go to strtoll, which defines them.
  if ((*q >= '1' && *q <= '9') || (*q == '0' && !is_digit(q[1]) && (q[1] | 0x20) != 'x')) {
    const uint64_t limit = *p == '-' ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
    for (; is_digit(*q); ++q) {
      unsigned d = static_cast<unsigned>(*q - '0');
      if (v > (limit - d) / 10) return fail(ps, kErrNumber, p);
      v = v * 10 + d;
    }
    end = q;
    value = *p == '-' ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    decimal = true;
  } else {
    errno = 0;
    long long n = strtoll(p, &end, 0);
    if (end == p || errno == ERANGE) return fail(ps, kErrNumber, p);
    value = n;
  }
  node->integer = value;
  if (*end != '.' && *end != 'e' && *end != 'E') {
    node->type = NX_JSON_INTEGER;
    node->number = static_cast<double>(value);
    return end;
  }
  node->type = NX_JSON_DOUBLE;
  if (decimal) {
    char* after = fast_double(end, v, *p == '-', &node->number);
    if (after) return after;
  }
  errno = 0;
  double d = strtod(p, &end);
  if (end == p || errno == ERANGE) return fail(ps, kErrNumber, p);
  node->number = d;
  return end;
}

// Skips a comment at p ('/'); answers the position after it, or NULL.
char* skip_comment(Parser* ps, char* p) {
  if (p[1] == '/') {
    char* nl = strchr(p + 2, '\n');
    if (!nl) return fail(ps, kErrComment, p);
    return nl + 1;
  }
  if (p[1] == '*') {
    char* close = strstr(p + 2, "*/");
    if (!close) return fail(ps, kErrComment, p);
    return close + 2;
  }
  return fail(ps, kErrChars, p);
}

// Inside an object: reads the next key and its ':'. Answers the position of
// the value (key set), the position of a closing '}' (key NULL), or NULL.
char* parse_key(Parser* ps, char* p, const char** key) {
  for (;;) {
    unsigned char c = static_cast<unsigned char>(*p);
    if ((c != 0 && c <= 0x20) || c == ',') {
      ++p;
    } else if (c == '}') {
      *key = nullptr;
      return p;
    } else if (c == '/') {
      p = skip_comment(ps, p);
      if (!p) return nullptr;
    } else if (c == '"') {
      *key = p + 1;
      p = parse_string(ps, p + 1);
      if (!p) return nullptr;
      while (*p != 0 && static_cast<unsigned char>(*p) <= 0x20) ++p;
      if (*p != ':') return fail(ps, kErrChars, p);
      return p + 1;
    } else {
      return fail(ps, kErrChars, p);
    }
  }
}

// Frees node, its descendants and its following siblings, without recursion:
// a node's children are spliced in front of the rest of the list.
void release_list(nx_json* node) {
  while (node) {
    nx_json* next = node->next_sibling;
    if (node->first_child) {
      node->last_child->next_sibling = next;
      next = node->first_child;
    }
    free(node);
    node = next;
  }
}

// Frees all chunks of a tree (its first chunk or none); the newest may be
// kept as the thread's spare.
void free_chunks(NodeChunk* first) {
  NodeChunk* chunk = first ? first->newest : nullptr;
  SpareChunk* spare = chunk && chunk->size == kLargestChunkNodes ? this_thread_spare() : nullptr;
  if (spare && !spare->chunk) {
    spare->chunk = chunk;
    chunk = chunk->previous;
  }
  while (chunk) {
    NodeChunk* previous = chunk->previous;
    free(chunk);
    chunk = previous;
  }
}

NodeChunk* chunk_of_top(nx_json* top) {
  return reinterpret_cast<NodeChunk*>(reinterpret_cast<char*>(top) - offsetof(NodeChunk, nodes));
}

// A new chunk for the parser, twice the size of the newest (up to the
// largest); the first one holds the top value. NULL when memory runs out.
NodeChunk* add_chunk(Parser* ps) {
  NodeChunk* c = ps->newest;
  uint32_t size = c ? c->size * 2 : kFirstChunkNodes;
  if (size > kLargestChunkNodes) size = kLargestChunkNodes;
  NodeChunk* made = nullptr;
  SpareChunk* spare = size == kLargestChunkNodes ? this_thread_spare() : nullptr;
  if (spare && spare->chunk) {
    made = spare->chunk;
    spare->chunk = nullptr;
  } else {
    made = static_cast<NodeChunk*>(malloc(sizeof(NodeChunk) + (size - 1) * sizeof(nx_json)));
  }
  if (!made) return nullptr;
  made->previous = c;
  made->newest = nullptr;
  made->used = 0;
  made->size = size;
  if (!c) ps->first = made;
  ps->first->newest = ps->newest = made;
  return made;
}

// A node from the parser's chunks with all fields zero but type and arena.
inline nx_json* chunk_node(Parser* ps, nx_json_type type) {
  NodeChunk* c = ps->newest;
  if (!c || c->used == c->size) {
    c = add_chunk(ps);
    if (!c) return nullptr;
  }
  nx_json* node = &c->nodes[c->used++];
  node->type = type;
  node->key = nullptr;
  node->string = nullptr;
  node->integer = 0;
  node->number = 0;
  node->count = 0;
  node->arena = node == &ps->first->nodes[0] ? NX_JSON_ARENA_TOP : NX_JSON_ARENA_MEMBER;
  node->first_child = nullptr;
  node->last_child = nullptr;
  node->next_sibling = nullptr;
  return node;
}

inline void link_node(nx_json* node, nx_json_type type, const char* key, nx_json* parent) {
  node->type = type;
  node->key = key;
  if (parent) {
    if (parent->last_child) parent->last_child->next_sibling = node;
    else parent->first_child = node;
    parent->last_child = node;
    ++parent->count;
  }
}

// Whether the text at p starts with word; reads no byte past a mismatch (so
// none past the text's NUL).
inline bool literal(const char* p, const char* word) {
  for (; *word; ++p, ++word)
    if (*p != *word) return false;
  return true;
}

const nx_json* top_of(const Parser* ps) { return ps->first ? &ps->first->nodes[0] : nullptr; }

inline nx_json* new_node(Parser* ps, nx_json_type type, const char* key, nx_json* parent, const char* at) {
  nx_json* node = chunk_node(ps, type);
  if (!node) {
    fail(ps, kErrMemory, at);
    return nullptr;
  }
  // The top value hangs from the parser's stack root, which is not a node of
  // the tree: it stays unlinked there and is found as the first node.
  link_node(node, type, key, node->arena == NX_JSON_ARENA_TOP ? nullptr : parent);
  return node;
}

}  // namespace

nx_json* create_json(nx_json_type type, const char* key, nx_json* parent) {
  nx_json* node = static_cast<nx_json*>(calloc(1, sizeof(nx_json)));
  if (!node) return nullptr;
  link_node(node, type, key, parent);
  return node;
}

void nx_json_error(const char* message, long offset) {
  LOG_E("JSON parse error: %s at offset %ld\n", message ? message : "?", offset);
}

int nx_json_utf8_encoder(unsigned int codepoint, char* p, char** end) {
  if (codepoint >= 0xD800 && codepoint <= 0xDFFF) return 0;
  int n = utf8_from_codepoint(codepoint, reinterpret_cast<uint8_t*>(p));
  if (n < 0) return 0;
  *end = p + n;
  return 1;
}

const nx_json* nx_json_load(char* text, nx_json_unicode_encoder encoder) {
  if (!text) return nullptr;
  Parser ps{text, encoder, nullptr, nullptr, nullptr, nullptr};
  nx_json root{};
  // stack[0] is the root, which takes exactly one value; stack[1..depth] are
  // the open arrays and objects, innermost last.
  nx_json* stack[NX_JSON_MAX_DEPTH + 1];
  int depth = 0;
  stack[0] = &root;
  char* p = text;

  for (;;) {
    nx_json* parent = stack[depth];
    const char* key = nullptr;
    if (depth > 0 && parent->type == NX_JSON_OBJECT) {
      p = parse_key(&ps, p, &key);
      if (!p) break;
      if (!key) {  // '}'
        ++p;
        --depth;
        if (depth == 0) return top_of(&ps);
        continue;
      }
    }
    // One value (or the ']' that ends the array it would belong to).
    nx_json* node = nullptr;
    for (;;) {
      char c = *p;
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',') {
        ++p;
        continue;
      }
      if (c == '/') {
        p = skip_comment(&ps, p);
        if (!p) break;
        continue;
      }
      break;
    }
    if (!p) break;
    char c = *p;
    switch (c) {
      case '\0': fail(&ps, kErrEnd, p); break;
      case '"':
        node = new_node(&ps, NX_JSON_STRING, key, parent, p);
        if (!node) break;
        node->string = p + 1;
        p = parse_string(&ps, p + 1);
        break;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        node = new_node(&ps, NX_JSON_INTEGER, key, parent, p);
        if (!node) break;
        p = parse_number(&ps, p, node);
        break;
      case '[':
      case '{':
        if (depth == NX_JSON_MAX_DEPTH) {
          fail(&ps, kErrDepth, p);
          break;
        }
        node = new_node(&ps, c == '[' ? NX_JSON_ARRAY : NX_JSON_OBJECT, key, parent, p);
        if (!node) break;
        stack[++depth] = node;
        ++p;
        continue;  // the container's members come next
      case ']':
        if (depth > 0 && parent->type == NX_JSON_ARRAY) {
          ++p;
          --depth;
          if (depth == 0) return top_of(&ps);
          continue;
        }
        fail(&ps, kErrChars, p);
        break;
      case 't':
      case 'f':
      case 'n':
        if (literal(p, "true") || literal(p, "null")) {
          node = new_node(&ps, c == 'n' ? NX_JSON_NULL : NX_JSON_BOOL, key, parent, p);
          if (node) node->integer = c == 't';
          p += 4;
        } else if (literal(p, "false")) {
          node = new_node(&ps, NX_JSON_BOOL, key, parent, p);
          p += 5;
        } else {
          fail(&ps, kErrChars, p);
        }
        break;
      default: fail(&ps, kErrChars, p); break;
    }
    if (ps.error || !p) break;
    if (depth == 0) return top_of(&ps);  // a scalar at the top
  }

  if (ps.error) nx_json_error(ps.error, static_cast<long>(ps.error_at - text));
  free_chunks(ps.first);
  return nullptr;
}

const nx_json* nx_json_load_utf8(char* text) { return nx_json_load(text, nx_json_utf8_encoder); }

const nx_json* json_load(char* text) { return nx_json_load(text, nullptr); }

void nx_json_release(const nx_json* node) {
  if (!node) return;
  nx_json* n = const_cast<nx_json*>(node);
  if (n->arena == NX_JSON_ARENA_TOP) {
    free_chunks(chunk_of_top(n));
    return;
  }
  if (n->arena) return;  // inside a parsed tree: goes with its top
  release_list(n->first_child);
  free(n);
}

void json_release(const nx_json* node) { nx_json_release(node); }

const nx_json* nx_json_member(const nx_json* node, const char* key) {
  if (!node || !key) return nullptr;
  for (const nx_json* c = node->first_child; c; c = c->next_sibling)
    if (c->key && strcmp(c->key, key) == 0) return c;
  return nullptr;
}

const nx_json* nx_json_child_at(const nx_json* node, int32_t index) {
  if (!node || index < 0) return nullptr;
  const nx_json* c = node->first_child;
  for (; c && index > 0; --index) c = c->next_sibling;
  return c;
}

const nx_json* json_member_typed(const nx_json* node, const char* key, nx_json_type type) {
  const nx_json* m = nx_json_member(node, key);
  return m && m->type == type ? m : nullptr;
}

int json_get_bool(const nx_json* node, const char* key, int def) {
  const nx_json* m = json_member_typed(node, key, NX_JSON_BOOL);
  return m ? static_cast<int>(m->integer) : def;
}

int64_t json_get_int(const nx_json* node, const char* key, int64_t def) {
  const nx_json* m = json_member_typed(node, key, NX_JSON_INTEGER);
  return m ? m->integer : def;
}

double json_get_double(const nx_json* node, const char* key, double def) {
  const nx_json* m = json_member_typed(node, key, NX_JSON_DOUBLE);
  return m ? m->number : def;
}

const char* json_get_string(const nx_json* node, const char* key, const char* def) {
  const nx_json* m = json_member_typed(node, key, NX_JSON_STRING);
  return m ? m->string : def;
}

namespace {

// A NUL-terminated heap copy of len bytes, parsed without an encoder. The
// copy is handed back for freeing even when the parse fails.
const nx_json* load_copy(const char* text, size_t len, char** copy) {
  *copy = len < SIZE_MAX ? static_cast<char*>(malloc(len + 1)) : nullptr;
  if (!*copy) return nullptr;
  memcpy(*copy, text, len);
  (*copy)[len] = '\0';
  return json_load(*copy);
}

// Marks a member of B that a member of A was compared with (in the private
// copy's tree, whose counts are not read afterwards).
constexpr int32_t kSeen = -1;

// B's first member with that key not yet compared: a key that A and B both
// hold twice is matched pairwise.
nx_json* unseen_member(const nx_json* node, const char* key) {
  for (nx_json* c = node->first_child; c; c = c->next_sibling)
    if (c->count != kSeen && c->key && strcmp(c->key, key) == 0) return c;
  return nullptr;
}

// Whether a top-level member takes part in a comparison.
int selected(const char* key, const char* prefix, size_t prefix_len, int exact) {
  if (str_is_blank(key)) return 0;
  if (!prefix) return 1;
  return exact ? strcmp(key, prefix) == 0 : strncmp(key, prefix, prefix_len) == 0;
}

}  // namespace

int json_compare(const char* a, size_t a_len, const char* b, size_t b_len, const char* prefix, int exact,
                 json_change_fn callback, void* user) {
  if (a == b) return 0;
  if (!a || !b) return 1;
  if (!prefix && a_len == b_len && memcmp(a, b, a_len) == 0) return 0;

  char* a_copy = nullptr;
  char* b_copy = nullptr;
  const nx_json* ja = load_copy(a, a_len, &a_copy);
  const nx_json* jb = load_copy(b, b_len, &b_copy);
  int result = 0;
  if (!ja || !jb) {
    result = (ja != nullptr) != (jb != nullptr);
  } else {
    size_t prefix_len = prefix ? strlen(prefix) : 0;
    int reported = static_cast<int>(prefix_len);
    for (const nx_json* ma = ja->first_child; ma && !result; ma = ma->next_sibling) {
      if (!selected(ma->key, prefix, prefix_len, exact)) continue;
      nx_json* mb = unseen_member(jb, ma->key);
      // Missing, another type, or another value: one report per member.
      bool differs = !mb || mb->type != ma->type;
      if (!differs) {
        switch (ma->type) {
          case NX_JSON_BOOL:
          case NX_JSON_INTEGER: differs = ma->integer != mb->integer; break;
          case NX_JSON_DOUBLE: differs = std::fabs(ma->number - mb->number) > 1e-5; break;
          case NX_JSON_STRING: differs = strcmp(ma->string, mb->string) != 0; break;
          default: break;  // objects and arrays: by type only
        }
      }
      if (differs && (!callback || callback(user, ma->key, reported) != 0)) {
        result = 1;
        break;
      }
      if (mb) mb->count = kSeen;
    }
    if (!result) {
      // A member that only B has (and that is not null) is a change too.
      for (const nx_json* mb = jb->first_child; mb; mb = mb->next_sibling) {
        if (prefix && !selected(mb->key, prefix, prefix_len, exact)) continue;
        if (mb->count != kSeen && mb->type != NX_JSON_NULL) {
          result = 1;
          break;
        }
      }
    }
  }
  nx_json_release(ja);
  nx_json_release(jb);
  free(a_copy);
  free(b_copy);
  return result;
}

int json_changed(const Blob* a, const Blob* b) { return json_changed_report(a, b, nullptr, 0, nullptr, nullptr); }

int json_changed_report(const Blob* a, const Blob* b, const char* prefix, int exact, json_change_fn callback,
                        void* user) {
  const char* ta = a ? reinterpret_cast<const char*>(a->data) : nullptr;
  const char* tb = b ? reinterpret_cast<const char*>(b->data) : nullptr;
  return json_compare(ta, ta ? a->len : 0, tb, tb ? b->len : 0, prefix, exact, callback, user);
}

int json_foreach_string(const char* text, size_t len, json_string_fn callback, void* user) {
  if (!text || len == 0) return -1;
  char* copy = nullptr;
  const nx_json* top = load_copy(text, len, &copy);
  int result = -1;
  if (top) {
    result = 0;
    int index = 0;
    for (const nx_json* m = top->first_child; m && index < 1000; m = m->next_sibling, ++index) {
      if (m->type != NX_JSON_STRING || str_is_blank(m->key) || !callback) continue;
      int r = callback(user, m->key, m->string);
      if (r != 0) {
        result = r;
        break;
      }
    }
  }
  nx_json_release(top);
  free(copy);
  return result;
}
