// The HTTP/1.1 client's request record and its callbacks. A user (file
// transfer, link previews, the ICE/TURN configuration fetch) zeroes an
// HttpRequest, fills what it needs and hands it to http_request, which runs
// the exchange on the calling thread and reports through the callbacks:
// upload progress, the response head (status callback), body data, one
// failure report, and one done callback at the very end.
//
// Ownership: the caller owns the record and every text it points to; the
// blocking http_request only borrows them. The client writes into the record
// the defaults it applies, the range start of a download, the descriptors it
// opens (closed and cleared again at the end), the owned-copies field
// (freed and cleared) and the final URL (valid only during the done
// callback). After the done callback returns the client never touches the
// record again, so the callback may free a record that embeds it.
//
// https is always verified (chain, host name, SNI) through the runtime's
// client context, whatever the certificate-check text says.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/timer.h"

struct HttpRequest;
struct HttpResponseInfo;

// Flag bits of HttpRequest::flags.
enum : uint32_t {
  HTTP_HEAD = 0x1,              // method HEAD when there is no body; no body is read
  HTTP_RESUME = 0x4,            // keep the partial download file and ask for the rest
  HTTP_NO_KEEPALIVE = 0x10,     // offer no keep-alive on a new connection
  HTTP_NO_CACHE_HEADER = 0x40,  // send "Cache-Control: no-cache"
  HTTP_PUT = 0x80,              // PUT instead of POST when there is a body
  HTTP_CACHE_BYPASS = 0x100,    // response cache: no look-up
  HTTP_CACHE_ANY_AGE = 0x200,   // response cache: serve whatever its age
  HTTP_NO_STORE = 0x400,        // response cache: never store
  HTTP_STORE_ALWAYS = 0x800,    // response cache: store even when told no-store
  HTTP_TRACE = 0x10000,         // trace the exchange on standard error and in the log
  HTTP_PUBLIC_ONLY = 0x20000,   // connect only to public addresses (http_set_address_policy)
};

// Exchange states; the data callback's state argument is one of 1, 3, 4.
enum : uint32_t {
  HTTP_STATE_IDLE = 0,     // building the request
  HTTP_STATE_UPLOAD = 1,   // sending the body: upload progress
  HTTP_STATE_HEADERS = 2,  // reading the status line and headers
  HTTP_STATE_BODY = 3,     // reading the body: body progress and data
  HTTP_STATE_DONE = 4,     // finished: the failure report
};

// Error classes of a failed request (part of the interface).
enum : uint32_t {
  HTTP_ERR_NONE = 0,
  HTTP_ERR_ABORTED = 1,       // connection aborted or reset
  HTTP_ERR_PERMISSION = 2,    // not permitted, 401, 403, 407
  HTTP_ERR_REFUSED = 3,       // connection refused
  HTTP_ERR_CONFLICT = 4,      // EEXIST, 409
  HTTP_ERR_NO_SPACE = 5,      // ENOSPC
  HTTP_ERR_INTERMEDIARY = 6,  // 203, 305
  HTTP_ERR_NO_MEMORY = 7,     // ENOMEM
  HTTP_ERR_REDIRECT = 8,      // 300-303, 307
  HTTP_ERR_UNREACHABLE = 9,   // network or host unreachable
  HTTP_ERR_PROTOCOL = 11,     // bad request or protocol error
  HTTP_ERR_SERVER = 13,       // server failure
  HTTP_ERR_BUSY = 14,         // busy, try again
  HTTP_ERR_TIMEOUT = 15,      // timed out
  HTTP_ERR_NOT_FOUND = 16,    // 404, 410, 416, ENOENT
  HTTP_ERR_UNKNOWN = 17,      // any other errno, 999
  HTTP_ERR_BAD_URL = 18,      // 901, 902, 903
  HTTP_ERR_FILE = 20,         // file access, 910
  HTTP_ERR_TLS = 21,          // 911
  HTTP_ERR_CANCELED = 22,     // 998
};

// The client's own codes in the status table.
enum : int32_t {
  HTTP_CODE_MALFORMED_URL = 901,
  HTTP_CODE_BAD_SCHEME = 902,
  HTTP_CODE_BAD_PORT = 903,
  HTTP_CODE_FILE = 910,
  HTTP_CODE_TLS = 911,
  HTTP_CODE_PROTOCOL = 912,
  HTTP_CODE_CANCELED = 998,
  HTTP_CODE_UNKNOWN = 999,
};

// Ids of the response headers the client acts on.
enum : int {
  HTTP_HDR_END = 0,  // the empty line that ends the headers
  HTTP_HDR_OTHER = 1,
  HTTP_HDR_KEEP_ALIVE = 2,
  HTTP_HDR_CONNECTION = 3,
  HTTP_HDR_CONTENT_LENGTH = 4,
  HTTP_HDR_CONTENT_SIZE = 5,
  HTTP_HDR_CONTENT_TYPE = 6,
  HTTP_HDR_CONTENT_ENCODING = 7,
  HTTP_HDR_CONTENT_RANGE = 8,
  HTTP_HDR_CONTENT_DISPOSITION = 9,
  HTTP_HDR_CACHE_CONTROL = 10,
  HTTP_HDR_LAST_MODIFIED = 11,
  HTTP_HDR_ETAG = 12,
  HTTP_HDR_LOCATION = 13,
  HTTP_HDR_TRANSFER_ENCODING = 14,
  HTTP_HDR_WWW_AUTHENTICATE = 15,
  HTTP_HDR_PROXY_AUTHENTICATE = 16,
};

// Data callback: state HTTP_STATE_UPLOAD (percent sent, data none),
// HTTP_STATE_BODY (percent received, 0 while the total is unknown; the next
// piece of the body, or none for a pure progress report) or HTTP_STATE_DONE
// (the failure report, once, only for a failed request: the error class and
// its text or none). A non-zero answer to a state 1 or 3 call at 99 percent
// or less cancels the request; other answers are not used.
typedef int (*HttpDataCallback)(HttpRequest* req, int state, int percent_or_class, const char* data, size_t len);
// Status callback: once, when the final response's headers are in, before
// any body data; info lives for the call. Non-zero cancels the request.
typedef int (*HttpStatusCallback)(HttpRequest* req, int zero, const HttpResponseInfo* info);
// Done callback: exactly once at the end of every request that started,
// after all other callbacks. The record may be freed inside it.
typedef void (*HttpDoneCallback)(HttpRequest* req);

// One request. Zero is the default of every numeric field and absence of
// every text.
struct HttpRequest {
  const char* url;               // "http://" or "https://" URL
  const char* proxy;             // proxy URL, or none for a direct connection
  const char* post;              // request body: POST (PUT with HTTP_PUT)
  const char* post_type;         // body's Content-Type; "application/x-www-form-urlencoded"
  const char* extra_header;      // complete header lines (CR LF between them), sent as they are
  const char* user_agent;        // absent or empty: "kestro/2.0"
  const char* referer;           // "auto": the request's own URL
  const char* origin;            // sent only when non-empty
  const char* cookie;            // sent only when non-empty
  const char* accept_encoding;   // absent or empty: "identity"
  const char* accept;            // absent: "*/*"; empty: no Accept line
  const char* etag;              // If-None-Match (quoted unless it starts with a double quote)
  int64_t if_modified_since;     // seconds since 1970; If-Modified-Since when above 0
  int64_t range_start;           // first byte asked for when above 0 (a download: the file position)
  int64_t range_end;             // last byte asked for; below 1: to the end
  int32_t redirect_limit;        // requests in one redirect chain, each with at most one credentials retry; 0: 5
  uint32_t post_length;          // body length; 0: the body is a NUL-terminated text
  uint32_t buffer_size;          // receive buffer; 0: upload size / 100; clamped to 64..128 KiB
  uint32_t connect_timeout;      // ms for TCP connect and TLS handshake; 0 becomes 10000
  int32_t header_timeout;        // ms for the status line and headers; 0 becomes 10000
  int32_t body_timeout;          // ms one body read may wait; 0 means 60000
  uint32_t total_timeout;        // ms for the whole response, redirects and retries included; 0: none
  uint32_t progress_interval;    // ms between progress reports; 0 becomes 1000, at least 100
  const char* cert_check;        // kept for callers; the server is verified in any case
  const char* temp_folder;       // folder of the partial download file
  const char* download_path;     // final path of a body saved to a file
  const char* upload_path;       // file sent as a multipart upload (method POST)
  const char* upload_field;      // form field of the file part; "file"
  const char* offset_field;      // form field of the upload offset; "file_offset"
  const char* upload_name;       // file name announced; the path's last component or "noname"
  const char* upload_type;       // file part's Content-Type; "application/octet-stream"
  uint64_t upload_offset;        // first byte of the file sent (also sent as the offset field)
  uint64_t upload_size;          // set by the client: the upload file's size
  int32_t download_fd;           // body file (0: none); closed by the client when complete
  int32_t upload_fd;             // upload file (0: none); closed by the client at the end
  uint32_t flags;                // HTTP_* bits
  HttpDataCallback data_cb;      // may be none
  HttpStatusCallback status_cb;  // may be none
  HttpDoneCallback done_cb;      // may be none
  int32_t keepalive_seconds;     // keep-alive time-out to offer; 0: the pool chooses
  void* user_data;               // the caller's context, never touched
  void* owned_copies;            // one malloc block of the runner's text copies; freed by the client
  uint32_t embedded;             // the record lives inside another record
  volatile uint32_t cancel;      // any thread: http_request_cancel; read before every read and write
  const char* final_url;         // last absolute URL asked; valid only during the done callback
  ListItem job;                  // job queue link; its payload is the record itself
};

// What the status callback is told; valid only during the call.
struct HttpResponseInfo {
  int32_t status;                // HTTP status code
  uint32_t cache_control;        // 1 no-cache, 2 no-store, 4 must-revalidate, 8 max-age; 16: cached copy
  uint64_t offset;               // entity position of the first body byte (Content-Range start)
  int64_t length;                // body length, -1 unknown, 0 for 204
  uint8_t mime_kind;             // mime_classify kind of the Content-Type
  uint8_t mime_sub_kind;         // mime_classify subtype
  char mime_text[32];            // "type/subtype", at most 30 characters
  const char* content_type;      // Content-Type value, or none
  const char* error_text;        // error text of the request's class, or none
  const char* content_encoding;  // Content-Encoding value, or none
  const char* file_name;         // Content-Disposition filename, or none
  const char* etag;              // ETag as received, or none
  int32_t max_age;               // Cache-Control max-age seconds, 0 when absent
};

// One row of the status and error table.
struct HttpStatusRow {
  int32_t code;
  uint32_t error_class;
  const char* text;
};

// The rule of HTTP_PUBLIC_ONLY: 1 for an address the request may connect
// to. Every address a host name resolves to is judged at every connection
// (each redirect's included) before it is tried; such a request is never
// lent a parked connection, never answered from the response cache (which
// another request may have filled from a private address) and never goes
// through a proxy, which would resolve the name itself.
typedef int (*HttpAddressPolicy)(const struct sockaddr* addr);
// Replaces the rule (none: sockaddr_is_public, runtime/socket.h, the rule
// outside tests) and answers the one before. For tests, whose servers
// listen on loopback; any thread.
HttpAddressPolicy http_set_address_policy(HttpAddressPolicy policy);

// Runs the request to its end on the calling thread. 0, or -1. Returns -1
// before any callback when the upload file cannot be opened, the partial
// download file cannot be made, or the receive buffer cannot be allocated;
// every other request ends with the done callback (after the failure report
// when it failed).
int http_request(HttpRequest* req);
// Asks a running request to stop at its next read or write (any thread).
// One that still waits in the HTTP job queue leaves it at once
// (http_request_unqueue).
void http_request_cancel(HttpRequest* req);
// The partial file a download grows before it is renamed to its download
// path: in the temp folder (beside the download path when the folder is
// blank), named "<file name>.<16 hex digits>.inprogress" with the digits
// from the MD5 of the download path and the URL, so it is one target's and
// one URL's, and a later request of both resumes it. A file name too long
// for that and the ".validator" file kept beside it is shortened
// (file_name_fit, runtime/files.h). A heap text the caller frees, or NULL
// without a download path or memory.
char* http_partial_path(const HttpRequest* req);

// ---- Asynchronous requests (http_async.cpp) --------------------------------------------
//
// The record passes to the client: it must come from malloc (freed after the
// done callback) unless it is embedded, in which case its container owns it
// and may free it inside the done callback. With copy, every text and the
// post body are copied into one owned block first, so the caller may free
// or reuse its own texts at once. After the call the caller touches only the
// cancel field. Every request that was handed over ends with its done
// callback (after the failure report when it failed), even one whose files
// cannot be opened. Both run it on a thread named "kestro-http" (Linux).

// Runs the request on the HTTP job queue (at most 4 at once, in order). 0, or
// -1 when the copy cannot be allocated (the record stays the caller's).
int http_request_queue(HttpRequest* req, int copy);
// Runs the request on a new thread of its own. 0, or -1 (no copy memory, or
// no thread: the record stays the caller's).
int http_request_thread(HttpRequest* req, int copy);
// The common body of both.
int http_request_async(HttpRequest* req, int copy, int queued);
// A cancelled request that still waits in the job queue is taken out and
// run at once on a thread of its own, where it ends without connecting
// (its failure report and done callback come there): a cancelled request
// never waits for the queue's workers, which may be busy with other
// engines' requests. 0 taken out, -1 not queued (or no thread could be
// had: it stays queued).
int http_request_unqueue(HttpRequest* req);
// Runs one request to its end and frees the record unless it is embedded. 0.
int http_request_run(HttpRequest* req);
// The HTTP job queue's handler: runs the request; the worker goes on. 0.
int http_job_handler(void* request);
// Creates the HTTP job queue (http_init calls it once).
void http_queue_init(void);

// The row of a status code (bisection over the 48 rows), or none.
const HttpStatusRow* http_status_find(int32_t code);
// The error class of an errno value.
uint32_t http_errno_class(int err);
// The id of a response header name of len bytes (any case): HTTP_HDR_*,
// HTTP_HDR_OTHER for a name the client does not act on.
int http_header_id(const char* name, size_t len);
