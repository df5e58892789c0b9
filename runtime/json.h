// JSON parser ("nxjson") and reader.
//
// The parser works in place on a writable, NUL-terminated text: keys and
// strings are unescaped over themselves and cut out with NULs, so the tree's
// nodes point into the text, which must stay alive and unchanged while the
// tree is used. It is lenient: commas are optional (and may trail), and //
// and /* */ comments are skipped. Numbers follow strtoll base 0 (0x10 is 16,
// 010 is 8); a number followed by '.', 'e' or 'E' is a double. Only the first
// value of the text is read.
//
// The input may be hostile (documents come from remote servers): every read
// stays within the text, nesting is bounded by NX_JSON_MAX_DEPTH without
// recursion, and a parse error or a failed allocation answers NULL with
// nothing leaked. Because unescaping works in place, a text that failed to
// parse is left partly changed.
#pragma once

#include <cstddef>
#include <cstdint>

struct Blob;

enum nx_json_type : int32_t {
  NX_JSON_NULL = 0,
  NX_JSON_OBJECT = 1,
  NX_JSON_ARRAY = 2,
  NX_JSON_STRING = 3,
  NX_JSON_INTEGER = 4,
  NX_JSON_DOUBLE = 5,
  NX_JSON_BOOL = 6,
};

// nx_json::arena. A parsed tree's nodes share chunks that its top node
// owns; create_json's nodes are allocated one by one.
enum : uint8_t {
  NX_JSON_ARENA_NONE = 0,    // from create_json
  NX_JSON_ARENA_TOP = 1,     // the top value of a parsed tree
  NX_JSON_ARENA_MEMBER = 2,  // any other node of a parsed tree
};

// Deepest nesting of objects and arrays the parser accepts.
enum { NX_JSON_MAX_DEPTH = 1000 };

struct nx_json {
  nx_json_type type;
  const char* key;     // member name; NULL for array elements and the top value
  const char* string;  // unescaped text of a string node
  int64_t integer;     // integer value, 0/1 for a bool, integer part of a double
  double number;       // double value; an integer's value as a double
  int32_t count;       // number of children
  uint8_t arena;       // NX_JSON_ARENA_*: how the node was allocated
  nx_json* first_child;
  nx_json* last_child;
  nx_json* next_sibling;
};

// Writes the code point's bytes at p, sets *end past them, answers 1; or
// answers 0 to reject the code point.
typedef int (*nx_json_unicode_encoder)(unsigned int codepoint, char* p, char** end);

// Standard UTF-8 (1 to 4 bytes); rejects U+D800..U+DFFF and values above
// U+10FFFF.
int nx_json_utf8_encoder(unsigned int codepoint, char* p, char** end);

// Parses text in place. With an encoder, \uXXXX escapes (and surrogate pairs)
// are decoded through it; without, they stay as written. The top value's
// node, or NULL on error (logged once).
const nx_json* nx_json_load(char* text, nx_json_unicode_encoder encoder);
const nx_json* nx_json_load_utf8(char* text);
const nx_json* json_load(char* text);
// Frees the node and all its descendants (not its siblings); NULL is ignored.
// A parsed tree is freed through its top value only: any other node of it is
// left alone (it goes with the tree). create_json adds nothing to a parsed
// tree.
void nx_json_release(const nx_json* node);
void json_release(const nx_json* node);

// First child with that key (byte comparison) / child at index; NULL when
// absent or for a NULL node.
const nx_json* nx_json_member(const nx_json* node, const char* key);
const nx_json* nx_json_child_at(const nx_json* node, int32_t index);
// nx_json_member when the member has the given type, else NULL.
const nx_json* json_member_typed(const nx_json* node, const char* key, nx_json_type type);

// Typed member getters: the member's value when it exists with exactly that
// type (an integer is not a double, a number is not a bool), else def.
int json_get_bool(const nx_json* node, const char* key, int def);
int64_t json_get_int(const nx_json* node, const char* key, int64_t def);
double json_get_double(const nx_json* node, const char* key, double def);
const char* json_get_string(const nx_json* node, const char* key, const char* def);

// Called for each difference: (user, key, prefix length or 0). A non-zero
// answer ends the comparison with 1; 0 goes on.
typedef int (*json_change_fn)(void* user, const char* key, int prefix_len);

// Compares the top-level members of two JSON texts: 0 unchanged, 1 changed.
// A member that B lacks, holds with another type, or with another value
// (doubles within 1e-5 are equal; objects and arrays by type only) is a
// difference; so is a non-null member that only B has (a key held twice is
// matched pairwise). With a prefix only the members whose key starts with it
// (exact: equals it) are compared, in both texts. Texts that do not parse: 0
// when neither does, 1 when one does.
int json_compare(const char* a, size_t a_len, const char* b, size_t b_len, const char* prefix, int exact,
                 json_change_fn callback, void* user);
int json_changed(const Blob* a, const Blob* b);
int json_changed_report(const Blob* a, const Blob* b, const char* prefix, int exact, json_change_fn callback,
                        void* user);

typedef int (*json_string_fn)(void* user, const char* key, const char* value);

// Calls back (user, key, value) for each string member with a non-blank key
// among the top value's first 1000 children. -1 for NULL text, length 0 or a
// text that does not parse; the first non-zero callback answer; else 0.
int json_foreach_string(const char* text, size_t len, json_string_fn callback, void* user);

// Logs "JSON parse error: <message> at offset <n>". The line names the
// offset, not the text: documents may carry credentials.
void nx_json_error(const char* message, long offset);

// A zeroed node with type and key, appended as parent's last child (parent
// may be NULL); NULL when memory runs out.
nx_json* create_json(nx_json_type type, const char* key, nx_json* parent);
