// URL and HTML text helpers: form encoding and %-decoding, a form-query
// builder, quote escaping, dropping or finding the bytes that are unsafe in
// an SQL text literal, HTML entities, finding a web address in a message
// text, removing tracking parameters, and the canonical form of an address.
//
// Stateless, no locks, no logging. Texts are NUL-terminated unless a length is
// given. Addresses built here are returned in Blobs that own a new heap block
// (free it with free() or blob_free()).
#pragma once

#include <cstddef>
#include <cstdint>

struct Blob;

// ---- Encoding and decoding ----------------------------------------------------

// Form encoding: ' ' becomes '+'; letters, digits and - . _ ~ ! * ( ) stay;
// every other byte becomes %XX (upper case). Stops when fewer than 5 bytes of
// out remain, so a text that does not fit is cut; a NUL follows. The output
// length, or -1 for NULL source or output (or size 0).
int url_encode(const char* src, char* out, size_t size);
// %XX becomes one byte (high nibble first, digits not checked), a '%' not
// followed by two characters is dropped, '+' becomes ' '. out may be src.
// 0, or -1 for a NULL argument.
int url_decode(const char* src, char* out);
// Value of a hexadecimal digit, unchecked: '0'-'9', else lower-case minus 'a'
// plus 10.
int hex_nibble(int c);

// Copies src into out, which holds n bytes, dropping every ", ', ;, \ and
// every byte of 0x80 or above; at most n - 1 bytes are kept and a NUL
// follows. The output length, or -1 for a NULL argument or n < 1.
int sql_strip_unsafe(const char* src, char* out, size_t n);
// 0 when the text holds no ", ', ; or \; -1 when it does or is NULL.
int sql_check_safe(const char* text);

// Copies src putting a backslash before each ", ' and \ while the output
// stays below out + size - 2 (a pair is written whole); a NUL follows. The
// output length, or -1 when the output filled up (the copy may be cut) or for
// a NULL argument.
int escape_quotes(const char* src, char* out, size_t size);
// Copies at most n bytes of src (stopping at a NUL), reading \\ \' \" and \/
// as the escaped character (the backslash goes, the character stays and is
// not read again); other backslashes stay. out may be src. The output length,
// or -1 for a NULL argument.
int unescape_backslash(const char* src, size_t n, char* out);

// Decodes &amp; &lt; &gt; &nbsp; (to ' ') &quot; &apos; (names in any case)
// and numeric entities &#NNN; &#xHH; (as UTF-8; 0 and values above U+10FFFF
// write nothing). With strip_tags, '<' up to and including the next '>' is
// dropped. out may be text (the output never grows). The output length, or
// -1 for a NULL argument.
int html_entity_decode(const char* text, char* out, int strip_tags);

// ---- Form-query builder ---------------------------------------------------------
//
// Builds name=value&name=value... over a caller's buffer, always
// NUL-terminated. An entry that does not fit is refused (-1) and leaves the
// text as it was; it is never written cut.

struct QueryBuilder {
  char* buf;
  uint32_t len;
  uint32_t size;
};

void query_init(QueryBuilder* q, char* buffer, uint32_t size);
// name=<value form-encoded>&; -1 for a blank name or value or when it does
// not fit.
int query_add_string(QueryBuilder* q, const char* name, const char* value);
int query_add_int(QueryBuilder* q, const char* name, int32_t value);
int query_add_uint(QueryBuilder* q, const char* name, uint32_t value);
int query_add_ulong(QueryBuilder* q, const char* name, uint64_t value);
// Removes one trailing '&'.
void query_finish(QueryBuilder* q);

// ---- Addresses in text ----------------------------------------------------------

// 1 when the text starts with "https://" or "http://" (any case), else 0.
int is_http_url(const char* text);
// The first address in the first n bytes of text: "https://" is looked for
// first, "http://" only when there is none. It runs to the first '#' or white
// space, or to the end of the n bytes. out gets a view into the text. The
// offset of the address, or -1 (out zeroed).
long url_locate_in_text(const char* text, size_t n, Blob* out);
// Copies that address with a NUL: 0, or -1 when there is none or it does not
// fit out_size.
int url_find_in_text(const char* text, size_t n, char* out, size_t out_size);

// Removes the first occurrence of param (such as "gclid=", any case) that
// starts the query or follows '&', '?' or ' ', together with its value and
// the '&' after it. 1 when such an occurrence was found, else 0.
int query_remove_param(char* query, const char* param);
// Removes the tracking parameters (fbclid, igshid, gclid, msclkid, trackid,
// tctx, utm_term, utm_source, utm_medium, utm_campaign), each once, from an
// address's query (the part after its first '?') or from a bare query. The
// number removed.
int url_strip_tracking(char* text);

// The canonical form of an http(s) address (length 0: up to the NUL): a
// %-encoded http(s) target carried in its query replaces it (a redirecting
// link), then tracking parameters go. With strip_fragment, a '#' fragment and
// trailing '/' go too. out owns a new block. 0, or -1 (out zeroed) for a blank
// or non-http(s) address or when memory runs out.
int url_canonical(const char* address, size_t length, int strip_fragment, Blob* out);
// Finds the first address in the text (length 0: up to the NUL) and builds
// the text with that address replaced by its canonical form (text_out) and
// the canonical address (address_out), both new blocks. 0, or -1 (both
// zeroed) for a blank text, no address, or when memory runs out.
int text_replace_url(const char* text, size_t length, Blob* text_out, Blob* address_out);
