// HTTP authentication: challenge tokens and lists, the Basic and Digest
// answers, and the authorization lines of the request head.
#include "services/http_auth.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/base64.h"
#include "runtime/digest.h"
#include "runtime/log.h"
#include "runtime/random.h"
#include "services/http_exchange.h"

namespace {

// Result of authorize: a line written, nothing to answer, or no room.
enum { AUTH_WRITTEN = 0, AUTH_NONE = 1, AUTH_NO_ROOM = -1 };

// Drawn as raw bytes by digest_fresh and sent as hex, so the 8 bytes become 16 digits plus a NUL
// in its 17-byte buffer.
const size_t kCnonceBytes = 8;

// The token points into the header value and has no NUL of its own, so the length is compared
// before the text. An unknown scheme still takes a place in the list; last_of simply never asks
// for it.
int32_t scheme_of(const HttpAuthToken* t) {
  if (t->len == 5 && strncasecmp(t->text, "Basic", 5) == 0) return HTTP_AUTH_BASIC;
  if (t->len == 6 && strncasecmp(t->text, "Digest", 6) == 0) return HTTP_AUTH_DIGEST;
  return HTTP_AUTH_OTHER;
}

// Works on a half-filled challenge too: the record comes from calloc, and free ignores the fields
// that were never set.
void free_challenge(HttpChallenge* c) {
  if (!c) return;
  free(c->realm);
  free(c->qop);
  free(c->nonce);
  free(c->opaque);
  free(c->algorithm);
  free(c);
}

// The field a parameter name stores into, or none for a skipped name.
char** param_field(HttpChallenge* c, const HttpAuthToken* name) {
  struct Field {
    const char* name;
    char* HttpChallenge::*field;
  };
  static const Field kFields[] = {
      {"realm", &HttpChallenge::realm},         {"qop", &HttpChallenge::qop},
      {"nonce", &HttpChallenge::nonce},         {"opaque", &HttpChallenge::opaque},
      {"algorithm", &HttpChallenge::algorithm},
  };
  for (const Field& f : kFields) {
    // Comparing the lengths first keeps a prefix from matching: a name token "no" of length 2
    // would otherwise pass as "nonce".
    if (strlen(f.name) == name->len && strncasecmp(f.name, name->text, name->len) == 0) return &(c->*f.field);
  }
  return nullptr;
}

// One name=value parameter into the challenge. 0, or -1.
int read_param(const char** p, HttpChallenge* c, const HttpAuthToken* name) {
  HttpAuthToken value;
  // The caller has already taken the name token; from here on the same cursor yields the "=" and
  // then the value.
  if (name->kind != HTTP_TOKEN_WORD || http_auth_token(p, &value) != HTTP_TOKEN_EQUALS) return -1;
  HttpAuthTokenKind kind = http_auth_token(p, &value);
  if (kind != HTTP_TOKEN_WORD && kind != HTTP_TOKEN_QUOTED) return -1;
  char** field = param_field(c, name);
  // A skipped name leaves only after its value was consumed, so the cursor stands at the next
  // separator just as it does for a stored one.
  if (!field) return 0;
  char* copy = kind == HTTP_TOKEN_QUOTED ? http_unquote(value.text, value.len) : strndup(value.text, value.len);
  if (!copy) return -1;
  // When a parameter is repeated the last value wins, and the earlier copy is freed here.
  free(*field);
  *field = copy;
  return 0;
}

// The parameters of one challenge up to the next scheme word (left in *t)
// or the end: HTTP_TOKEN_WORD, HTTP_TOKEN_END, or HTTP_TOKEN_BAD on a fault.
HttpAuthTokenKind read_params(const char** p, HttpChallenge* c, HttpAuthToken* t) {
  for (;;) {
    http_auth_token(p, t);
    // A scheme word needs at least one parameter: if the text ends right after it, the token is
    // not a word and read_param reports the fault.
    if (read_param(p, c, t) != 0) return HTTP_TOKEN_BAD;
    HttpAuthTokenKind after = http_auth_token(p, t);
    if (after == HTTP_TOKEN_COMMA) continue;
    // A word that follows a value without a comma starts the next challenge. In `Basic realm="a"
    // Digest realm="b"` the token after "a" is Digest, which stays in *t for http_parse_challenge
    // to classify.
    if (after == HTTP_TOKEN_WORD || after == HTTP_TOKEN_END) return after;
    return HTTP_TOKEN_BAD;
  }
}

// Text that goes into a header line may not end it or hide a control byte.
bool line_safe(const char* text) {
  // Read as unsigned char, because bytes from 0x80 up would be negative in a signed char and be
  // refused as control bytes; UTF-8 text passes this way. A tab is refused.
  for (const unsigned char* p = (const unsigned char*)text; *p; p++) {
    if (*p < ' ' || *p == 0x7f) return false;
  }
  return true;
}

// A malloc'd copy with every double quote and backslash escaped, as a
// quoted text needs; none when memory ran out.
char* quoted(const char* text) {
  // Room for the worst case, in which each character gets a backslash: twice the length plus the
  // NUL.
  char* out = static_cast<char*>(malloc(strlen(text) * 2 + 1));
  if (!out) return nullptr;
  char* o = out;
  for (const char* p = text; *p; p++) {
    if (*p == '"' || *p == '\\') *o++ = '\\';
    *o++ = *p;
  }
  *o = 0;
  return out;
}

// out needs 2 * n + 1 bytes. The high half of a byte comes first, so 0xa7 becomes "a7"; the digits
// are lower case, as Digest hashes them in that form.
void hex_of(const uint8_t* bytes, size_t n, char* out) {
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; i++) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  out[2 * n] = 0;
}

// Borrows the text and leaves out its NUL; the text must outlive the hash call that uses the
// piece.
DataPiece piece(const char* text) { return {text, strlen(text)}; }

// HA1 as 32 hex digits: MD5 of user:realm:password; for MD5-sess the MD5 of
// that digest's 16 bytes, ":" nonce ":" cnonce.
void digest_ha1(const HttpChallenge* c, const char* user, const char* password, const char* cnonce, char* out33) {
  // The hash takes the plain texts. The escaped copies from quote_texts are for the header line
  // alone; hashing those would give another digest as soon as a name contains a quote or a
  // backslash.
  DataPiece a1[] = {piece(user), piece(":"), piece(c->realm), piece(":"), piece(password)};
  uint8_t raw[MD5_DIGEST_LEN];
  md5_digest_iov(a1, 5, raw);
  if (c->algorithm && strcasecmp(c->algorithm, "md5-sess") == 0) {
    DataPiece sess[] = {{raw, sizeof raw}, piece(":"), piece(c->nonce), piece(":"), piece(cnonce)};
    md5_hex_iov(sess, 5, out33);
  } else {
    hex_of(raw, sizeof raw, out33);
  }
}

// The response digest; nc and cnonce are used only with a qop.
void digest_response(const HttpChallenge* c, const char* ha1, const char* ha2, const char* nc, const char* cnonce,
                     char* out33) {
  // Without a qop the hashed text is just HA1:nonce:HA2, and write_digest_line then leaves out
  // cnonce and nc as well.
  if (!c->qop) {
    DataPiece plain[] = {piece(ha1), piece(":"), piece(c->nonce), piece(":"), piece(ha2)};
    md5_hex_iov(plain, 5, out33);
    return;
  }
  // The fixed "auth" in this text has to agree with the qop="auth" that write_digest_line sends,
  // and nc and cnonce must be the very strings put in that line, since the server recomputes the
  // hash from them.
  DataPiece with_qop[] = {piece(ha1), piece(":"),    piece(c->nonce), piece(":"), piece(nc),
                          piece(":"), piece(cnonce), piece(":auth:"), piece(ha2)};
  md5_hex_iov(with_qop, 9, out33);
}

// Escaped, malloc'd copies for one header line. In a complete set only opaque may be null, which
// means the challenge had none.
struct DigestTexts {
  char* user;
  char* realm;
  char* nonce;
  char* uri;
  char* opaque;
};

void free_texts(DigestTexts* t) {
  free(t->user);
  free(t->realm);
  free(t->nonce);
  free(t->uri);
  free(t->opaque);
}

// The quoted forms of the line's texts. 0, or -1 when memory ran out.
int quote_texts(DigestTexts* t, const HttpChallenge* c, const char* user, const char* uri) {
  // All copies are attempted before the check, so after a failure some may be set and others null;
  // the caller runs free_texts in both cases.
  t->user = quoted(user);
  t->realm = quoted(c->realm);
  t->nonce = quoted(c->nonce);
  t->uri = quoted(uri);
  t->opaque = c->opaque ? quoted(c->opaque) : nullptr;
  return t->user && t->realm && t->nonce && t->uri && (t->opaque || !c->opaque) ? 0 : -1;
}

// Writes the Digest line from the digests made. 0, or -1 when it does not
// fit.
int write_digest_line(HttpExchange* ex, const char* header, const char* algorithm, const DigestTexts* t,
                      const char* response, const char* nc, const char* cnonce) {
  // The optional tail, shared by both line forms. With algorithm MD5 and opaque x it reads
  // `,algorithm=MD5,opaque="x"`; with neither it is empty. An opaque that is present but empty is
  // still sent back.
  char* suffix = nullptr;
  const char* opaque = t->opaque ? t->opaque : "";
  if (asprintf(&suffix, "%s%s%s%s%s", *algorithm ? ",algorithm=" : "", algorithm, t->opaque ? ",opaque=\"" : "", opaque,
               t->opaque ? "\"" : "") < 0) {
    return -1;
  }
  int r;
  // An empty nc is the sign that the challenge named no qop; digest fills it only when there is
  // one.
  if (!*nc) {
    r = http_write_line(ex, "%s: Digest username=\"%s\",realm=\"%s\",nonce=\"%s\",uri=\"%s\",response=\"%s\"%s", header,
                        t->user, t->realm, t->nonce, t->uri, response, suffix);
  } else {
    r = http_write_line(ex,
                        "%s: Digest username=\"%s\",realm=\"%s\",nonce=\"%s\",uri=\"%s\",response=\"%s\","
                        "qop=\"auth\", cnonce=\"%s\", nc=%s%s",
                        header, t->user, t->realm, t->nonce, t->uri, response, cnonce, nc, suffix);
  }
  free(suffix);
  return r;
}

// Checked apart from quoted(), which escapes quotes and backslashes but would let a line break
// through into the head. The password is left out because only its hash reaches the line.
bool digest_safe(const HttpChallenge* c, const char* user, const char* uri) {
  return line_safe(user) && line_safe(c->realm) && line_safe(c->nonce) && line_safe(uri) &&
         (!c->opaque || line_safe(c->opaque)) && (!c->algorithm || line_safe(c->algorithm));
}

// The Digest answer: AUTH_WRITTEN, AUTH_NONE or AUTH_NO_ROOM.
int digest(HttpExchange* ex, const char* header, HttpChallenge* c, const char* user, const char* password,
           const char* uri, const char* cnonce) {
  // Both values are hashed and quoted further down without a null check, so a challenge lacking
  // either has to stop here.
  if (!c->realm || !c->nonce) {
    LOG_E("realm/nonce not set in challenge\n");
    return AUTH_NONE;
  }
  if (!digest_safe(c, user, uri)) {
    LOG_E("http authorization not sent: control character in the challenge or the user\n");
    return AUTH_NONE;
  }
  const char* algorithm = c->algorithm ? c->algorithm : "";
  char nc[16] = "";
  if (c->qop) {
    // Raised before it is printed, so the first answer to a nonce carries nc=00000001 and the next
    // 00000002. The count lives in the challenge; a newly parsed one starts again from 0.
    c->nonce_count++;
    snprintf(nc, sizeof nc, "%08x", (unsigned)c->nonce_count);
  } else {
    cnonce = "";
  }
  char ha1[MD5_HEX_SIZE], ha2[MD5_HEX_SIZE], response[MD5_HEX_SIZE];
  digest_ha1(c, user, password, cnonce, ha1);
  // HA2 covers method and target, so uri must be exactly what the request line carries. An unset
  // method counts as GET.
  DataPiece a2[] = {piece(ex->method ? ex->method : "GET"), piece(":"), piece(uri)};
  md5_hex_iov(a2, 3, ha2);
  digest_response(c, ha1, ha2, nc, cnonce, response);
  DigestTexts t = {};
  int r = AUTH_NONE;
  if (quote_texts(&t, c, user, uri) == 0) {
    r = write_digest_line(ex, header, algorithm, &t, response, nc, cnonce) == 0 ? AUTH_WRITTEN : AUTH_NO_ROOM;
  }
  free_texts(&t);
  // The stack copies of the digests stay no longer than needed.
  memset(ha1, 0, sizeof ha1);
  return r;
}

// The Digest answer with a cnonce of random_secure bytes.
int digest_fresh(HttpExchange* ex, const char* header, HttpChallenge* c, const char* user, const char* password,
                 const char* uri) {
  uint8_t bytes[kCnonceBytes];
  char cnonce[2 * kCnonceBytes + 1];
  // If the random source fails no line is written, rather than one with a predictable cnonce. The
  // draw happens even for a challenge without a qop, where digest then drops the value.
  if (random_secure(bytes, sizeof bytes) != 0) {
    LOG_E("http digest cnonce not drawn\n");
    return AUTH_NONE;
  }
  hex_of(bytes, sizeof bytes, cnonce);
  return digest(ex, header, c, user, password, uri, cnonce);
}

// The credentials enter the line only as base64, which contains no control characters, so
// line_safe is not applied here.
int basic(HttpExchange* ex, const char* header, const char* user, const char* password) {
  size_t plain_len = strlen(user) + 1 + strlen(password);
  char* plain = static_cast<char*>(malloc(plain_len + 1));
  // Four characters for each started group of three bytes, plus the NUL: "user:pass" has 9 bytes,
  // giving 4 * 3 + 1 = 13.
  size_t coded_size = 4 * ((plain_len + 2) / 3) + 1;
  char* coded = static_cast<char*>(malloc(coded_size));
  int r = AUTH_NONE;
  if (plain && coded) {
    snprintf(plain, plain_len + 1, "%s:%s", user, password);
    base64_encode(plain, plain_len, coded, coded_size);
    r = http_write_line(ex, "%s: Basic %s", header, coded) == 0 ? AUTH_WRITTEN : AUTH_NO_ROOM;
    memset(plain, 0, plain_len);
    memset(coded, 0, coded_size);
  }
  free(plain);
  free(coded);
  return r;
}

// Challenges are appended in order of arrival, so searching from the end finds the latest one of a
// scheme, and with it the latest nonce.
HttpChallenge* last_of(HttpChallengeList* list, int32_t scheme) {
  for (int32_t i = list->count - 1; i >= 0; i--) {
    if (list->items[i]->scheme == scheme) return list->items[i];
  }
  return nullptr;
}

// Answers the list: AUTH_WRITTEN, AUTH_NONE or AUTH_NO_ROOM. A scheme the
// server did not offer is never answered, so a password never goes out in
// the clear unless Basic was asked for.
int authorize(HttpExchange* ex, const char* header, HttpChallengeList* list, const char* user, const char* password,
              const char* uri) {
  // Null stands for "no credentials", which http_proxy_auth_line uses on purpose; empty strings
  // are accepted and answered.
  if (!user || !password) {
    LOG_E("NULL usr or pass\n");
    return AUTH_NONE;
  }
  HttpChallenge* c = last_of(list, HTTP_AUTH_DIGEST);
  // Once a Digest challenge is found its result is final: if the answer cannot be made, Basic is
  // not tried in its place.
  if (c) return digest_fresh(ex, header, c, user, password, uri);
  if (last_of(list, HTTP_AUTH_BASIC)) return basic(ex, header, user, password);
  LOG_E("http authorization not sent: no Basic or Digest challenge\n");
  return AUTH_NONE;
}

}  // namespace

// For `realm="a, b"` successive calls give the word realm, an equals sign, then the quoted text
// `a, b` with its comma inside. At the end the cursor stays on the NUL, so further calls keep
// returning HTTP_TOKEN_END.
HttpAuthTokenKind http_auth_token(const char** cursor, HttpAuthToken* out) {
  const char* p = *cursor;
  while (*p == ' ' || *p == '\t') p++;
  out->text = p;
  out->len = 0;
  out->kind = HTTP_TOKEN_END;
  if (*p == ',' || *p == '=') {
    out->kind = *p == ',' ? HTTP_TOKEN_COMMA : HTTP_TOKEN_EQUALS;
    out->len = 1;
    p++;
  } else if (*p == '"') {
    // Searches for the closing quote. A backslash takes the next character with it, so an escaped
    // quote does not end the text; testing q[1] keeps the step of two from jumping over the final
    // NUL.
    const char* q = p + 1;
    while (*q && *q != '"') q += (*q == '\\' && q[1]) ? 2 : 1;
    if (!*q) {
      out->kind = HTTP_TOKEN_BAD;
      p = q;
    } else {
      out->kind = HTTP_TOKEN_QUOTED;
      out->text = p + 1;
      out->len = (size_t)(q - p - 1);
      p = q + 1;
    }
  } else if (*p) {
    out->kind = HTTP_TOKEN_WORD;
    // At least 1, since blanks, commas and equals signs were handled above, so the cursor moves on
    // with each word.
    out->len = strcspn(p, " \t,=");
    p += out->len;
  }
  *cursor = p;
  return out->kind;
}

char* http_unquote(const char* text, size_t len) {
  // Removing escapes can only shorten the text, so its own length plus the NUL is enough.
  char* out = static_cast<char*>(malloc(len + 1));
  if (!out) return nullptr;
  size_t o = 0;
  for (size_t i = 0; i < len; i++) {
    // The backslash is dropped and the character after it kept as it is; a lone backslash at the
    // very end is copied.
    if (text[i] == '\\' && i + 1 < len) i++;
    out[o++] = text[i];
  }
  out[o] = 0;
  return out;
}

int http_parse_challenge(const char* value, HttpChallengeList* list) {
  // Set before parsing, because http_auth_lines and http_auth_refused go by this flag and a header
  // that fails to parse must count as well.
  list->received = 1;
  const char* p = value ? value : "";
  HttpAuthToken t;
  if (http_auth_token(&p, &t) != HTTP_TOKEN_WORD) return -1;
  // At the top of each pass t holds a scheme word: the first from the call above, later ones left
  // there by read_params.
  for (;;) {
    if (list->count >= HTTP_CHALLENGES_MAX) return -1;
    HttpChallenge* c = static_cast<HttpChallenge*>(calloc(1, sizeof(HttpChallenge)));
    if (!c) return -1;
    c->scheme = scheme_of(&t);
    HttpAuthTokenKind next = read_params(&p, c, &t);
    if (next == HTTP_TOKEN_BAD) {
      free_challenge(c);
      return -1;
    }
    // The list takes ownership only of a fully read challenge; until this point a fault frees it
    // above.
    list->items[list->count++] = c;
    if (next == HTTP_TOKEN_END) return 0;
  }
}

void http_challenges_free(HttpChallengeList* list) {
  for (int32_t i = 0; i < list->count; i++) free_challenge(list->items[i]);
  // Clearing the pointers along with the count lets the list be filled again or freed a second
  // time.
  memset(list, 0, sizeof *list);
}

int http_authorize(HttpExchange* ex, const char* header, HttpChallengeList* list, const char* user,
                   const char* password, const HttpUrl* url) {
  // "Nothing to answer" and "no room" both become -1 here, while http_auth_lines treats only the
  // latter as a failure.
  return authorize(ex, header, list, user, password, url->path) == AUTH_WRITTEN ? 0 : -1;
}

int http_basic_auth(HttpExchange* ex, const char* header, const char* user, const char* password) {
  return basic(ex, header, user, password) == AUTH_WRITTEN ? 0 : -1;
}

int http_digest_auth(HttpExchange* ex, const char* header, HttpChallenge* c, const char* user, const char* password,
                     const char* uri) {
  return digest_fresh(ex, header, c, user, password, uri) == AUTH_WRITTEN ? 0 : -1;
}

int http_digest_line(HttpExchange* ex, const char* header, HttpChallenge* c, const char* user, const char* password,
                     const char* uri, const char* cnonce) {
  // With a qop each call raises the challenge's nonce_count, so repeating it with the same
  // arguments gives a different nc and response.
  return digest(ex, header, c, user, password, uri, cnonce) == AUTH_WRITTEN ? 0 : -1;
}

bool http_proxy_reads_request(const HttpExchange* ex) { return ex->has_proxy && !ex->url.tls; }

int http_proxy_auth_line(HttpExchange* ex, const char* uri) {
  if (!ex->proxy_auth.received) return 0;
  // The proxy's credentials, when its URL names any; else no line.
  bool named = ex->proxy.user[0] || ex->proxy.password[0];
  // Having nothing to answer with is not an error: the request then goes out without the line, and
  // only a full head gives -1.
  return authorize(ex, "Proxy-Authorization", &ex->proxy_auth, named ? ex->proxy.user : nullptr,
                   named ? ex->proxy.password : nullptr, uri) == AUTH_NO_ROOM
             ? -1
             : 0;
}

int http_auth_lines(HttpExchange* ex) {
  // A request through the proxy's tunnel is the website's: the proxy's line
  // went with the CONNECT alone.
  const bool to_proxy = http_proxy_reads_request(ex) && ex->proxy_auth.received;
  if (!to_proxy && !ex->server_auth.received) return 0;
  // One owned copy of the target serves both lines, so the proxy's digest and the server's sign
  // the same text; it is freed below on either outcome.
  char* uri = http_request_target(ex);
  if (!uri) return -1;
  int r = to_proxy ? http_proxy_auth_line(ex, uri) : 0;
  if (r == 0 && ex->server_auth.received &&
      authorize(ex, "Authorization", &ex->server_auth, ex->url.user, ex->url.password, uri) == AUTH_NO_ROOM) {
    r = -1;
  }
  free(uri);
  return r;
}

int http_auth_refused(HttpExchange* ex) {
  // Either part is enough to go on: a URL with a user and an empty password is still answered.
  if (!ex->server_auth.received || ex->url.user[0] || ex->url.password[0]) return 0;
  http_set_status(ex, 401);
  return 1;
}
