// The inside of one HTTP exchange: the parsed URLs, the connection, the
// receive buffer and the response state of one http_request call, and the
// steps that the client's files share (URL parsing, the request head,
// connecting, reading and writing, multipart uploads, callback dispatch,
// response handling). Only the HTTP client's own files include this header.
//
// One exchange lives on the stack of its http_request call and is driven by
// that thread alone; other threads only set the request's cancel field.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "runtime/files.h"
#include "runtime/ssl.h"
#include "services/http_auth.h"
#include "services/http_request.h"

struct HttpCacheEntry;
struct HttpCacheWriter;
struct KeepAliveEntry;

enum {
  HTTP_HOST_MAX = 253,      // longest host text (a DNS name; an IPv6 literal with brackets is shorter)
  HTTP_USER_MAX = 128,      // decoded user name bytes
  HTTP_PASSWORD_MAX = 256,  // decoded password bytes
  HTTP_BOUNDARY_LEN = 32,   // random characters of a multipart boundary
  HTTP_BUFFER_MIN = 65536,
  HTTP_BUFFER_MAX = 131072,
  HTTP_CONN_USES = 128,  // requests a new connection may carry
  // Longest keep-alive time kept (s): a parked socket's TCP keep-alive idle
  // time must not exceed what the system accepts (TCP_KEEPIDLE: 32767).
  HTTP_KEEPALIVE_MAX_S = 32767,
};

// Result of http_handle_response that asks for another attempt.
enum { HTTP_ATTEMPT_AGAIN = 1 };

// A parsed "http://" or "https://" URL.
struct HttpUrl {
  const char* scheme;                    // "http" or "https" (static text)
  char user[HTTP_USER_MAX + 1];          // percent-decoded user before the at-sign
  char password[HTTP_PASSWORD_MAX + 1];  // percent-decoded password after the user's colon
  char host[HTTP_HOST_MAX + 1];          // host; an IPv6 literal keeps its brackets
  uint16_t port;                         // 80, 443, 3128 for a proxy, or the URL's port
  char* path;                            // owned: path and query, "/" when empty
  uint32_t tls;                          // 1 for https
  uint32_t explicit_port;                // the URL named a port other than the default
  uint32_t dynamic;                      // a query, or a .php/.asp/.jsp last segment
};

// One connection: the exchange's own new one, or a slot of the keep-alive
// pool lent to it.
struct KeepAliveSlot {
  int32_t fd;  // socket, -1 when none
  Ssl* tls;    // TLS over the socket, none for plain HTTP
  int32_t port;
  int32_t keepalive_seconds;  // how long the connection may idle in the pool
  int32_t remaining_uses;     // requests it may still carry
  int32_t in_use;             // lent to an exchange
  int32_t pooled;             // has been parked: the head's first byte goes in a write of its own
  int64_t last_use_us;        // now_us of the last lending or return
  KeepAliveEntry* owner;      // the pool's host entry, none when never parked
  // The trust its TLS was verified under (ssl_verified_under: the client's
  // context and the host); all zero for plain HTTP. Lent only under the same.
  uint8_t trust[TLS_TRUST_LEN];
};

struct HttpExchange {
  HttpRequest* request;
  char* current_url;  // owned copy of the last absolute URL parsed (the final URL)
  HttpUrl url;        // the request URL
  HttpUrl proxy;      // the proxy URL (has_proxy)
  uint32_t has_proxy;
  HttpUrl* target;             // what the connection is keyed by: the URL, or the proxy for plain HTTP
  uint32_t connection_header;  // the response had a Connection header
  int32_t keepalive_seconds;   // offered, then what the server granted (0: close)
  KeepAliveSlot own_conn;      // a new connection
  KeepAliveSlot* conn;         // the connection in use: &own_conn, a pool slot, or none
  const char* method;          // "GET", "HEAD", "POST" or "PUT"
  uint32_t state;              // HTTP_STATE_*
  int32_t result;              // 0 or -1 once the exchange ended
  char* buf;                   // receive buffer; also assembles the head and multipart parts
  uint32_t buf_size;
  uint32_t fill;       // bytes in buf
  uint32_t pos;        // read position in buf
  char* content_type;  // owned response texts
  char* content_encoding;
  char* etag;
  char* last_modified;
  char* file_name;
  int32_t max_age;
  uint32_t cache_control;  // HttpResponseInfo::cache_control bits
  uint32_t status;         // status of the response being handled
  uint32_t error_class;    // HTTP_ERR_*
  const char* error_text;  // static text of the status row, or none
  const char* data;        // next piece for the data callback
  size_t data_len;
  uint32_t cleaned;        // the cleanup ran
  char* partial_path;      // owned: the partial download file
  FileTaken partial;       // the partial file while the download has taken it (file_take)
  uint32_t partial_taken;  // partial is the download's: given back, placed or removed at its end
  char* resume_validator;  // owned: the validator kept with the partial file of a resume, or none
  char boundary[40];       // multipart boundary
  int32_t percent;
  uint64_t last_progress_us;
  uint64_t progress_interval_us;
  uint64_t body_offset;  // Content-Range start
  int64_t body_length;   // Content-Length, -1 unknown
  int64_t content_size;  // Content-Size, -1 unknown
  int64_t received;      // body bytes received
  uint64_t sent;         // body bytes sent
  uint64_t body_total;   // request body length
  int64_t range_first;   // Content-Range first byte, -1 unknown or "*"
  int64_t range_length;  // Content-Range length (last - first + 1), -1 unknown, 0 for "*"
  int64_t range_total;   // Content-Range total, -1 unknown
  uint32_t chunked;      // Transfer-Encoding: chunked
  char* collect;         // owned: collection buffer of a chunked body to memory, else none
  uint32_t collect_size;
  uint32_t collect_fill;       // bytes collected and not yet reported
  uint32_t drop_body;          // redirected: later attempts send no body (GET or HEAD)
  uint32_t drop_private;       // redirected to another origin: no Cookie, no extra header lines
  uint64_t response_start_us;  // now_us when the response phase began
  uint64_t total_start_us;     // now_us when the first attempt began: the total time-out's start
  uint32_t response_read;      // the response was read to its end: its connection carries nothing more of it
  int32_t attempts_used;
  int32_t attempt_budget;
  HttpChallengeList server_auth;  // WWW-Authenticate challenges of a 401
  HttpChallengeList proxy_auth;   // Proxy-Authenticate challenges of a 407
  HttpCacheEntry* cached;         // owned: the response cache's entry served or under revalidation
  HttpCacheWriter* cache_writer;  // owned: the response cache's entry being written
};

// The request's cancel field, read atomically.
inline bool http_cancelled(const HttpRequest* req) { return __atomic_load_n(&req->cancel, __ATOMIC_ACQUIRE) != 0; }

// ---- URLs (http_request.cpp) ------------------------------------------------------

// Parses text into *out (whose old path is freed). 0, or -1 with the
// exchange's error set to 901, 902 or 903. A request URL (not a proxy) also
// becomes the exchange's current URL text.
int http_parse_url(HttpExchange* ex, const char* text, HttpUrl* out, int is_proxy);
// Replaces the path (none gives "/"). 0, or -1 when memory ran out.
int http_set_path(HttpUrl* url, const char* path);
void http_url_free(HttpUrl* url);
// The request target of the request line, as a heap text the caller frees
// (NULL when memory ran out): the absolute URL (scheme://host[:port] and the
// path) when a plain request goes through a proxy, else the path.
char* http_request_target(const HttpExchange* ex);
// The URL for a log line: text with any "user:password@" removed, cut to fit.
void http_url_for_log(const char* text, char* out, size_t size);

// ---- Status and errors (http_request.cpp) -------------------------------------------

// The class and text of the code's row; a code without a row leaves class 0
// and no text.
void http_set_status(HttpExchange* ex, int32_t code);
// The class from errno; the text stays.
void http_set_errno(HttpExchange* ex);

// ---- Callbacks and progress (http_request.cpp) ----------------------------------------

// Calls the request's callback for the exchange's state: 2 the status
// callback, 1 and 3 the data callback with the percentage and the next piece,
// 4 the failure report (only for a failed exchange). An absent callback: 0.
int http_notify(HttpExchange* ex);
// 1 when the percentage of the current state grew.
int http_update_progress(HttpExchange* ex);
// One progress report. 0, or -1 when a callback cancelled (class 22).
int http_progress(HttpExchange* ex);

// ---- Connection and I/O (http_io.cpp) -------------------------------------------------

// The HTTP client's TLS context, shared by all its connections (also the
// simple request's of services/http.h): made on first use and again when
// the trusted CA location changed; a make that failed is tried again at the
// next call, the last context serving meanwhile (NULL before the first).
TlsContext* http_tls_context(void);
// The trust a TLS connection for the exchange's URL is verified under now
// (http_tls_context and the URL's host) into out; all zero for plain HTTP.
void http_tls_trust(const HttpExchange* ex, uint8_t out[TLS_TRUST_LEN]);
// A new connection to the target: TCP, the proxy's tunnel, TLS. 0, or -1.
int http_connect(HttpExchange* ex);
// Closes the exchange's connection, if any.
void http_close_connection(HttpExchange* ex);
// Writes all bytes. The total, or -1 (cancel, write failure, or a cancel by
// the upload progress callback).
int64_t http_write(HttpExchange* ex, const void* bytes, size_t len);
// Milliseconds left of the request's total time-out, which bounds every
// attempt from the first one's start on (its connection and a proxy's
// CONNECT, redirects and authentication retries included); INT64_MAX
// without one, 0 or less once it ran out.
int64_t http_total_left_ms(const HttpExchange* ex);
// Appends what arrives to the receive buffer: the byte count, 0 at the end of
// the stream, -1 on failure, cancel or time-out.
int http_read(HttpExchange* ex);
// The next line (NUL-terminated, trailing white space cut, consumed) from the
// unread bytes; with fold, continuation lines are joined. Its length (0 for
// the empty line), or -1.
int http_readline(HttpExchange* ex, char** line, int fold);
// The multipart body: form pairs, the offset part, the file part. With
// measure_only nothing is written. The body length, or -1.
int64_t http_send_multipart(HttpExchange* ex, const char* form, int measure_only);
// Appends one formatted line and CR LF to the head in the buffer. 0, or -1
// when it does not fit.
int http_write_line(HttpExchange* ex, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// With HTTP_TRACE, one line on standard error.
void http_trace(HttpExchange* ex, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// ---- Response (http_response.cpp) -----------------------------------------------------

// Handles the response of one attempt (state HTTP_STATE_HEADERS on entry): 0
// the request succeeded, -1 it failed, HTTP_ATTEMPT_AGAIN another attempt
// follows (attempts used and budget updated).
int http_handle_response(HttpExchange* ex);
// The status code of the status line, 912 when malformed, -1 when no line.
int http_read_status(HttpExchange* ex);
// The next header's id (value after the colon and blanks), HTTP_HDR_END, or -1.
int http_next_header(HttpExchange* ex, char** value);
// Ends the download file: commit moves the partial file the download took
// to the download path (a copy when it lies on another file system;
// file_taken_place), discard removes it, and otherwise it goes back to its
// name for a later resume (file_give_back). 0, or -1 when the move failed:
// the partial file is removed, no file of the download is at the download
// path and the failure is that of HTTP_CODE_FILE.
int http_finish_download(HttpExchange* ex, int commit, int discard);
// The validator a resume may send as If-Range: the response's strong ETag,
// else its Last-Modified; none when it has neither.
const char* http_response_validator(const HttpExchange* ex);
// Reads the validator kept beside the partial file into resume_validator
// (none when there is none).
void http_load_validator(HttpExchange* ex);
// The name of the file that keeps a partial file's validator, as a heap
// text the caller frees (NULL when memory ran out).
char* http_validator_path(const char* partial_path);
// Body readers, after the status callback: 0, or -1 with the error set.
int http_read_chunked(HttpExchange* ex);
int http_read_plain(HttpExchange* ex);
// Accounts for n new body bytes (0: the body ended) and delivers them: the
// unread bytes of the buffer (for a chunked body the next n of them) go to
// the download file, the collection or the data callback. 0, or -1.
int http_process_recv_data(HttpExchange* ex, int n);

// ---- The request (http_request.cpp) ------------------------------------------------------

// The request sends a body (a post text or an upload file), unless a
// redirect took it away.
bool http_has_body(const HttpExchange* ex);

// http_request for a runner: a request refused before it started (upload or
// partial file not opened, no memory) also ends with the failure report and
// the done callback, and its owned copies are freed. 0, or -1.
int http_request_reported(HttpRequest* req);
