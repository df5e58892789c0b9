// Compact JSON writer over one buffer.
//
// A document is written front to back: every member is appended with its
// key (blank key: a bare value, as for array elements and the outermost
// object) and followed by a comma; closing an object or array and finishing
// the document drop the comma before them. So an object is
//
//   json_encode_obj_start(&e, NULL);      {
//   json_encode_int(&e, "a", 1);          {"a":1,
//   json_encode_string(&e, "b", "t");     {"a":1,"b":"t",
//   json_encode_obj_end(&e);              {"a":1,"b":"t"},
//   json_encode_done(&e, &n);             {"a":1,"b":"t"}     (n = 15)
//
// The buffer is either the caller's (fixed size, never grows) or allocated by
// the encoder (starts at the requested size clamped to 4096..1048576 bytes,
// doubles on demand, never past JSON_ENCODE_MAX_SIZE). Every append reserves
// generous room first ((n + 16) * 2 bytes for n bytes of payload), so that
// numbers, closers and escapes are written without further checks.
//
// An append that fails (no room, blank value, after json_encode_done) answers
// -1 and leaves the text exactly as it was before the call, key included.
// Nesting is checked only by counting; output has no white space.
#pragma once

#include <cstddef>
#include <cstdint>

struct Blob;

enum : int32_t {
  JSON_ENCODE_MIN_SIZE = 4096,
  JSON_ENCODE_MAX_ALLOC = 1048576,  // largest initial allocation
  JSON_ENCODE_MAX_SIZE = 0xFFFFF,   // growth is refused past size + room > this
};

struct JsonEncoder {
  char* buf;             // the text; NUL-terminated only after json_encode_done
  int32_t len;           // bytes written
  int32_t key_start;     // where the last key began (0: none)
  int32_t size;          // capacity of buf
  int32_t array_depth;   // arrays opened and not yet closed
  int32_t object_depth;  // objects opened and not yet closed
  int32_t owned;         // 1: buf is the encoder's (grows, freed by json_encode_free)
  int32_t done;          // 1 once json_encode_done finished the document
};

// Zeroes the encoder. With a buffer: writes into it (size bytes), 0. Without:
// allocates the clamped size, 0, or -1 when memory runs out.
int json_encode_init(JsonEncoder* e, int32_t size, char* buffer);
int json_encode_init_alloc(JsonEncoder* e, int32_t size);

// "key": for a non-blank key (remembered in key_start). A blank key writes
// nothing and only makes room as for 64 bytes. 0 or -1.
int json_encode_key(JsonEncoder* e, const char* key);
// Cuts the text back to before the last key (when one is remembered).
void json_encode_drop_key(JsonEncoder* e);

// The value text verbatim (blank value: -1).
int json_encode_raw(JsonEncoder* e, const char* key, const char* value);
// A quoted, escaped string of n bytes (n < 1: up to the NUL; the copy also
// stops at a NUL). -1 for n = 0, a blank text, or a text that does not fit.
int json_encode_string_n(JsonEncoder* e, const char* key, const char* text, int32_t n);
int json_encode_string(JsonEncoder* e, const char* key, const char* text);
// The Blob's bytes as a string; -1 for NULL.
int json_encode_blob(JsonEncoder* e, const char* key, const Blob* blob);
// Integers in decimal; json_encode_int_nonzero writes nothing (0) for 0.
int json_encode_int(JsonEncoder* e, const char* key, int64_t value);
int json_encode_int_nonzero(JsonEncoder* e, const char* key, int64_t value);
// "%.*f" and "%.*g" with the given precision. JSON has no NaN or infinity:
// such values are written as null.
int json_encode_float(JsonEncoder* e, const char* key, int precision, float value);
int json_encode_double(JsonEncoder* e, const char* key, int precision, double value);
int json_encode_bool(JsonEncoder* e, const char* key, int flag);

int json_encode_obj_start(JsonEncoder* e, const char* key);
// Closes the innermost object; -1 (logged as a bug) without an open object or
// when the text does not end in ',' or '{'.
int json_encode_obj_end(JsonEncoder* e);
int json_encode_array_start(JsonEncoder* e, const char* key);
int json_encode_array_end(JsonEncoder* e);

// Drops the final comma and NUL-terminates: the text (length in *length when
// not NULL), or NULL (logged as a bug) when the text does not end in ','.
// Once finished, further calls answer the same text and appends are refused.
const char* json_encode_done(JsonEncoder* e, uint32_t* length);
// NULL until json_encode_done finished the document; then the text.
const char* json_encode_result(const JsonEncoder* e, uint32_t* length);
int32_t json_encode_length(const JsonEncoder* e);
// Removes n bytes at position (0 < n, position + n <= len): 0, else -1.
int json_encode_delete(JsonEncoder* e, int32_t position, int32_t n);
// Frees an owned buffer; buf NULL, len 0.
void json_encode_free(JsonEncoder* e);

// Escapes at most n bytes of text (n < 1: all of it; a NUL always ends it)
// into out: \\ \" \/, \t \f \n \r \b, other bytes below 0x20 as \u00xx,
// everything else (UTF-8 included) unchanged. The escaped text may use at
// most size - 3 bytes; a NUL follows it. Its length when the whole text
// fits, else -1 (out then holds the part that fitted). The macOS and Windows
// builds write each UTF-8 sequence as \u and its code point instead ("%04x";
// above U+FFFF the UTF-16 pair).
int json_escape(const char* text, int32_t n, char* out, int32_t size);
