// HTTP authentication of the HTTP client: the WWW-Authenticate and
// Proxy-Authenticate challenges of a 401 or 407 are read into a challenge
// list, and the next attempt answers them with an Authorization or
// Proxy-Authorization line, HTTP Basic or HTTP Digest (RFC 2617: MD5,
// MD5-sess, qop "auth"). Credentials come only from the URLs: the request
// URL's user and password for the server, the proxy URL's for the proxy.
//
// Only a scheme the server offered is answered (Digest before Basic); a
// list that offers neither gets no line. The Digest cnonce is drawn from
// random_secure. Passwords and the lines built here never reach a log line.
#pragma once

#include <cstddef>
#include <cstdint>

struct HttpExchange;
struct HttpUrl;

enum : int32_t {
  HTTP_AUTH_OTHER = 0,  // a scheme the client does not speak
  HTTP_AUTH_BASIC = 1,
  HTTP_AUTH_DIGEST = 2,
};

enum { HTTP_CHALLENGES_MAX = 10 };

// Token kinds of a challenge header value.
enum HttpAuthTokenKind {
  HTTP_TOKEN_END,     // the end of the text
  HTTP_TOKEN_WORD,    // characters up to a blank, a tab, "," or "="
  HTTP_TOKEN_QUOTED,  // a double-quoted text (escapes still in it)
  HTTP_TOKEN_COMMA,
  HTTP_TOKEN_EQUALS,
  HTTP_TOKEN_BAD,  // a quoted text that does not end
};

// One token: where it lies in the header value.
struct HttpAuthToken {
  HttpAuthTokenKind kind;
  const char* text;  // a word, or the inside of a quoted text
  size_t len;
};

// One parsed challenge; owned by its list.
struct HttpChallenge {
  int32_t scheme;       // HTTP_AUTH_*
  char* realm;          // owned, none unless the challenge names it
  char* qop;            // owned
  char* nonce;          // owned
  char* opaque;         // owned
  char* algorithm;      // owned
  int32_t nonce_count;  // answers made with this challenge
};

// The challenges of the server (or of the proxy) in one exchange.
struct HttpChallengeList {
  HttpChallenge* items[HTTP_CHALLENGES_MAX];  // owned
  int32_t count;
  int32_t received;  // a challenge header of this kind arrived, even one that did not parse
};

// The next token at *cursor; *cursor moves past it.
HttpAuthTokenKind http_auth_token(const char** cursor, HttpAuthToken* out);
// A malloc'd copy of a quoted text's inside with its backslash escapes
// resolved, or none when memory ran out.
char* http_unquote(const char* text, size_t len);

// Reads one header value into the list: one or more challenges, each a
// scheme word followed by name=value parameters separated by commas;
// challenges follow each other separated by blanks. 0, or -1 when the value
// does not parse or the list already holds HTTP_CHALLENGES_MAX (the
// challenges read before the fault stay; one cut by the fault is dropped).
int http_parse_challenge(const char* value, HttpChallengeList* list);
// Frees the challenges and empties the list (received cleared).
void http_challenges_free(HttpChallengeList* list);

// Appends one header line answering the list (the last Digest challenge, else
// Basic when offered) to the request head. header: "Authorization" or
// "Proxy-Authorization"; user and password must both be given (either may be
// empty). 0 when a line was written, -1 when none was.
int http_authorize(HttpExchange* ex, const char* header, HttpChallengeList* list, const char* user,
                   const char* password, const HttpUrl* url);
// "<header>: Basic <base64 of user:password>". 0, or -1.
int http_basic_auth(HttpExchange* ex, const char* header, const char* user, const char* password);
// The Digest answer to one challenge, with a fresh cnonce when the challenge
// names a qop. 0, or -1 (no realm or nonce, or no room).
int http_digest_auth(HttpExchange* ex, const char* header, HttpChallenge* c, const char* user, const char* password,
                     const char* uri);
// http_digest_auth with the cnonce given (a test's known value).
int http_digest_line(HttpExchange* ex, const char* header, HttpChallenge* c, const char* user, const char* password,
                     const char* uri, const char* cnonce);

// The request head's authorization lines for the attempt being built: the
// proxy's when a proxy challenge was received and the proxy reads the
// request, the server's when a server challenge was. A digest signs the
// request target of the request line. 0, or -1 when the head has no room
// (or memory ran out).
int http_auth_lines(HttpExchange* ex);
// Whether the proxy reads the request itself, and so may challenge it (407):
// a plain request through it. A request to an https URL goes through the
// proxy's tunnel to the website; only its CONNECT is the proxy's, and a 407
// from within the tunnel is refused like any other failure.
bool http_proxy_reads_request(const HttpExchange* ex);
// The proxy's Proxy-Authorization line for a request to it with this
// request target (a digest signs it with the exchange's method), when the
// proxy has challenged: the proxy URL's credentials, or no line when it
// names none. 0, or -1 when the head has no room.
int http_proxy_auth_line(HttpExchange* ex, const char* uri);
// A server challenge was received and the request URL carries neither user
// nor password: the request fails with 401 before it is sent. 1 so, else 0.
int http_auth_refused(HttpExchange* ex);
