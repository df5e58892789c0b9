// Free functions over NUL-terminated byte strings.
//
// Stateless and lock-free. White space is the C locale's set (blank, \t, \n,
// \v, \f, \r); bytes of 0x80 and above are never white space and never
// case-folded, whatever locale the application has set. "Blank" means NULL,
// empty, or only white space: the whole library treats a blank text as absent.
//
// Functions that find a position inside a text come in a const form and a
// non-const form, as strchr does in C++.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Copies and heap strings -------------------------------------------------

// Copies at most n - 1 bytes and always terminates within n bytes (n >= 1).
// NULL src: nothing is written and NULL is answered; else dst.
char* safe_strncpy(char* dst, const char* src, size_t n);
// malloc'ed copy; NULL for NULL (or when memory runs out).
char* str_duplicate(const char* text);
// Replaces *field with a heap copy of at most n bytes of text (up to its NUL)
// and frees the old value; the field becomes NULL when text is NULL or n <= 0.
// 0, or -1 when memory ran out (the field is then NULL).
int str_assign_n(char** field, const char* text, int n);
// strlen; 0 for NULL.
size_t str_length(const char* text);
// Bytes before the NUL, at most n (a negative n means no bound); 0 for NULL.
size_t str_length_n(const char* text, long n);

// ---- White space ---------------------------------------------------------------

// 1 for the C locale's white-space bytes.
inline int is_space_byte(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// Past leading white space; NULL stays NULL.
const char* skip_space(const char* text);
inline char* skip_space(char* text) { return const_cast<char*>(skip_space(static_cast<const char*>(text))); }
// Cuts trailing white space in place; answers text (NULL and "" unchanged).
char* trim_right(char* text);
// trim_right(skip_space(text)).
char* trim(char* text);
// Past leading white space, or NULL when the text is blank.
const char* str_nonblank(const char* text);
inline char* str_nonblank(char* text) { return const_cast<char*>(str_nonblank(static_cast<const char*>(text))); }
// 1 when NULL, empty or only white space; else 0.
int str_is_blank(const char* text);
// Same as str_is_blank.
int str_is_empty(const char* text);
// 0 when both are blank, or both are not blank and equal (ignoring ASCII case
// when ignore_case is non-zero); 1 otherwise.
int str_differs(const char* a, const char* b, int ignore_case);
// Within the first n bytes (stopping at a NUL) replaces every byte that is not
// A-Z, a-z, 0-9 or '-' by replacement; blanks stay when keep_space > 0.
// 1 when anything was replaced, else 0 (0 for NULL).
int str_sanitize(char* buf, size_t n, int keep_space, char replacement);
// Cuts the text at its first CR or LF; answers the text.
char* str_cut_line(char* text);

// ---- Searching -------------------------------------------------------------------

// First / last position of c within the first n bytes (stopping at a NUL).
const char* str_find_char_n(const char* text, size_t n, int c);
const char* str_find_last_n(const char* text, size_t n, int c);
// First position where the whole pattern lies within the first n bytes of the
// text (stopping at a NUL), or NULL; an empty pattern answers the text.
const char* str_find_n(const char* text, const char* pattern, size_t n);
// The same ignoring ASCII case; n = 0 answers NULL.
const char* str_find_case_n(const char* text, const char* pattern, size_t n);
inline char* str_find_char_n(char* text, size_t n, int c) {
  return const_cast<char*>(str_find_char_n(static_cast<const char*>(text), n, c));
}
inline char* str_find_last_n(char* text, size_t n, int c) {
  return const_cast<char*>(str_find_last_n(static_cast<const char*>(text), n, c));
}
inline char* str_find_n(char* text, const char* pattern, size_t n) {
  return const_cast<char*>(str_find_n(static_cast<const char*>(text), pattern, n));
}
inline char* str_find_case_n(char* text, const char* pattern, size_t n) {
  return const_cast<char*>(str_find_case_n(static_cast<const char*>(text), pattern, n));
}
// Index of the first c, or (c == 0) of the first double or single quote; -1
// when absent or for NULL.
int str_quote_pos(const char* text, int c);

// ---- Tokens and fields -----------------------------------------------------------

// Next token of text (NULL: continue at *cursor): the text up to the first byte
// of delims, which is overwritten by a NUL and stored in *found (NUL at the
// end of the text; found may be NULL). Empty tokens between adjacent
// delimiters are answered; an empty rest answers NULL and sets *cursor NULL.
char* str_token_delim(char* text, const char* delims, char** cursor, char* found);
char* str_token(char* text, const char* delims, char** cursor);
// Splits the trimmed text in place at delim into at most max fields (fields
// keep empty ones and their trailing white space). A field that starts with a
// double or single quote runs to the matching quote; the delimiter after the
// closing quote (white space allowed before it) ends that field. Text beyond
// max fields is dropped. Answers the number of fields.
int str_split_quoted(char* text, char delim, char** fields, int max);
// Splits with str_split_quoted into at most min(64, capacity) fields, each
// read with strtoul base 10 after leading white space (an empty field is 0).
int str_split_numbers(char* text, char delim, uint32_t* numbers, int capacity);
// Walks n bytes holding NUL-terminated strings and stores each string whose
// NUL lies within the remaining bytes, at most count of them. *rest (may be
// NULL) is NULL when no bytes remain, else the first string not stored.
// Answers the number stored.
int str_split_nul(char* buf, long n, char** values, int count, char** rest);
// The string at buf when its NUL lies within n bytes: *next = past its NUL and
// *remaining -= its length + 1. Else NULL with both unchanged (also for NULL
// buf or n <= 0).
char* str_next_nul(char* buf, long n, char** next, int32_t* remaining);

// ---- Hexadecimal -------------------------------------------------------------------

// Two digits per byte, high nibble first, lower-case when lower != 0; then a
// NUL. out holds 2n + 1 bytes. Answers the position of the NUL.
char* hex_encode(const void* bytes, size_t n, char* out, int lower);
// Decodes n hex characters (n = 0: up to the NUL). An odd count gives the first
// character alone as the first byte. out must hold (n + 1) / 2 bytes.
// 0, or -1 at the first non-hex character (bytes before it stay written).
int hex_decode(const char* text, size_t n, uint8_t* out);

// ---- Case --------------------------------------------------------------------------

// Copies up to n bytes (stopping at a NUL) turning A-Z into a-z, then a NUL
// (dst holds n + 1 bytes). Answers the number of bytes copied.
size_t str_lower_copy_n(const char* src, char* dst, size_t n);
// A-Z to a-z in place within the first n bytes (stopping at a NUL).
void str_lower_n(char* buf, size_t n);

// ---- Random --------------------------------------------------------------------------

// count characters and a NUL (buf holds count + 1), drawn from the first 10,
// 16, 36 or 62 symbols of 0-9a-zA-Z for mode 0, 1, 2, 3 (a negative mode acts
// as mode & 3) with the seeded, non-cryptographic generator: never use for
// secrets. 0 after writing; -1 (nothing written) for count <= 0 or mode > 3.
int random_string(char* buf, int count, int mode);

// ---- Values after keys -----------------------------------------------------------------
//
// Every function here writes at most out_size bytes (value and NUL). A value
// that does not fit is refused (-1) and never truncated.

// Finds key ignoring case; the value starts after it and any white space.
// With end (found ignoring case after the key) the value runs to the last
// non-blank byte before end; without, to the next white space. A value quoted
// at both ends loses the quotes. Answers its length or -1 (also when it does
// not fit: logged). *end_out (may be NULL) is set past the value's last byte.
int parse_tag(const char* text, const char* key, const char* end, char* out, size_t out_size, const char** end_out);
int parse_tag_text(const char* text, const char* key, const char* end, char* out, size_t out_size);
// parse_tag_text up to "\n" without a final CR.
int parse_tag_line(const char* text, const char* key, char* out, size_t out_size);
// Finds key ignoring case; a value quoted with ' or " runs to the next same
// unescaped quote (or the end), without quotes, backslashes kept; otherwise to
// the first byte of delims. Its length, or -1 (a value too long is logged).
int parse_value(const char* text, const char* key, const char* delims, char* out, size_t out_size);
// Reads key=value, key:value, "key": "value" in loosely written text (key
// case-sensitive). A quoted value runs to its closing quote, an unquoted one to
// the next quote of either kind. With unescape, \\ \' \" and \/ lose their
// backslash. The value's length (0 for an empty value), or -1: not found, no
// closing quote, or the value does not fit. out is emptied first.
int get_key_value(const char* text, const char* key, char* out, size_t out_size, int unescape);
// get_key_value (at most 31 characters) read with strtoul base 10; def when no
// value is found (missing key, empty or too long value).
uint32_t get_key_number(const char* text, const char* key, uint32_t def);
// Copies src into out replacing every occurrence of the (non-empty) pattern; an
// empty or NULL pattern copies src unchanged. 0; -1 when the result does not
// fit out_size (out is then emptied) or for NULL src/out.
int str_replace_all(const char* src, const char* pattern, const char* replacement, char* out, size_t out_size);
