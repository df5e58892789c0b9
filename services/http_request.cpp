// The HTTP/1.1 client's request: the status and header tables, URL parsing,
// callback dispatch, the preparation of upload and download files, the
// attempt loop and the request head.
#include "services/http_request.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "runtime/classify.h"
#include "runtime/digest.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/strutil.h"
#include "runtime/thread.h"
#include "services/http_cache.h"
#include "services/http_exchange.h"
#include "services/http_pool.h"

namespace {

const HttpStatusRow kStatusRows[] = {
    {100, HTTP_ERR_NONE, "Continue"},
    {101, HTTP_ERR_NONE, "Switching Protocols"},
    {200, HTTP_ERR_NONE, "OK"},
    {201, HTTP_ERR_NONE, "Created"},
    {202, HTTP_ERR_NONE, "Accepted"},
    {203, HTTP_ERR_INTERMEDIARY, "Non-Authoritative Information"},
    {204, HTTP_ERR_NONE, "No Content"},
    {205, HTTP_ERR_NONE, "Reset Content"},
    {206, HTTP_ERR_NONE, "Partial Content"},
    {300, HTTP_ERR_REDIRECT, "Multiple Choices"},
    {301, HTTP_ERR_REDIRECT, "Moved Permanently"},
    {302, HTTP_ERR_REDIRECT, "Moved Temporarily"},
    {303, HTTP_ERR_REDIRECT, "See Other"},
    {304, HTTP_ERR_NONE, "Not Modified"},
    {305, HTTP_ERR_INTERMEDIARY, "Use Proxy"},
    {307, HTTP_ERR_REDIRECT, "Temporary Redirect"},
    {400, HTTP_ERR_PROTOCOL, "Bad Request"},
    {401, HTTP_ERR_PERMISSION, "Unauthorized"},
    {402, HTTP_ERR_PERMISSION, "Payment Required"},
    {403, HTTP_ERR_PERMISSION, "Forbidden"},
    {404, HTTP_ERR_NOT_FOUND, "Not Found"},
    {405, HTTP_ERR_PROTOCOL, "Method Not Allowed"},
    {406, HTTP_ERR_PROTOCOL, "Not Acceptable"},
    {407, HTTP_ERR_PERMISSION, "Proxy Authentication Required"},
    {408, HTTP_ERR_TIMEOUT, "Request Time-out"},
    {409, HTTP_ERR_CONFLICT, "Conflict"},
    {410, HTTP_ERR_NOT_FOUND, "Gone"},
    {411, HTTP_ERR_PROTOCOL, "Length Required"},
    {412, HTTP_ERR_SERVER, "Precondition Failed"},
    {413, HTTP_ERR_PROTOCOL, "Request Entity Too Large"},
    {414, HTTP_ERR_PROTOCOL, "Request-URI Too Large"},
    {415, HTTP_ERR_PROTOCOL, "Unsupported Media Type"},
    {416, HTTP_ERR_NOT_FOUND, "Requested Range Not Satisfiable"},
    {417, HTTP_ERR_SERVER, "Expectation Failed"},
    {500, HTTP_ERR_SERVER, "Internal Server Error"},
    {501, HTTP_ERR_PROTOCOL, "Not Implemented"},
    {502, HTTP_ERR_SERVER, "Bad Gateway"},
    {503, HTTP_ERR_BUSY, "Service Unavailable"},
    {504, HTTP_ERR_TIMEOUT, "Gateway Time-out"},
    {505, HTTP_ERR_PROTOCOL, "HTTP Version not supported"},
    {HTTP_CODE_MALFORMED_URL, HTTP_ERR_BAD_URL, "Malformed URL"},
    {HTTP_CODE_BAD_SCHEME, HTTP_ERR_BAD_URL, "Invalid URL scheme"},
    {HTTP_CODE_BAD_PORT, HTTP_ERR_BAD_URL, "Invalid server port"},
    {HTTP_CODE_FILE, HTTP_ERR_FILE, "File access error"},
    {HTTP_CODE_TLS, HTTP_ERR_TLS, "SSL error"},
    {HTTP_CODE_PROTOCOL, HTTP_ERR_PROTOCOL, "Protocol error"},
    {HTTP_CODE_CANCELED, HTTP_ERR_CANCELED, "Canceled"},
    {HTTP_CODE_UNKNOWN, HTTP_ERR_UNKNOWN, "Unknown HTTP error"},
};

// Response headers the client acts on, by id (index + 2).
const char* const kHeaderNames[] = {
    "Keep-Alive",
    "Connection",
    "Content-Length",
    "Content-Size",
    "Content-Type",
    "Content-Encoding",
    "Content-Range",
    "Content-Disposition",
    "Cache-Control",
    "Last-Modified",
    "ETag",
    "Location",
    "Transfer-Encoding",
    "WWW-Authenticate",
    "Proxy-Authenticate",
};

const char kDefaultUserAgent[] = "kestro/2.0";
const char kDefaultPostType[] = "application/x-www-form-urlencoded";
const uint32_t kDefaultTimeoutMs = 10000;
const int32_t kDefaultRedirectLimit = 5;
const uint32_t kDefaultProgressMs = 1000;
const uint32_t kMinProgressMs = 100;
const int64_t kStalePartialSeconds = 300;

bool empty_text(const char* text) { return !text || !*text; }

// ---- URLs ---------------------------------------------------------------------------

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = tolower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Percent-decodes len bytes into out (size bytes with the NUL; the rest is
// cut). "%00" stays as its three characters.
void percent_decode(const char* text, size_t len, char* out, size_t size) {
  size_t o = 0;
  for (size_t i = 0; i < len && o + 1 < size; i++) {
    if (text[i] == '%' && i + 2 < len) {
      int a = hex_value((unsigned char)text[i + 1]);
      int b = a >= 0 ? hex_value((unsigned char)text[i + 2]) : -1;
      if (a >= 0 && b >= 0 && (a | b) != 0) {
        out[o++] = (char)(a * 16 + b);
        i += 2;
        continue;
      }
    }
    out[o++] = text[i];
  }
  out[o] = 0;
}

// The user and password written before the at-sign of an authority.
void parse_credentials(const char* text, size_t len, HttpUrl* out) {
  const char* colon = static_cast<const char*>(memchr(text, ':', len));
  size_t user_len = colon ? (size_t)(colon - text) : len;
  percent_decode(text, user_len, out->user, sizeof out->user);
  if (colon) percent_decode(colon + 1, len - user_len - 1, out->password, sizeof out->password);
}

// A host may not end the Host line or split the request: no blanks, no
// control characters.
bool host_text_ok(const char* host, size_t len) {
  if (len == 0 || len > HTTP_HOST_MAX) return false;
  for (size_t i = 0; i < len; i++) {
    unsigned char c = (unsigned char)host[i];
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

// The host's length at p: a bracketed IPv6 literal followed by the end, "/"
// or ":", else up to "/", ":", "?" or the end.
size_t host_length(const char* p) {
  if (*p == '[') {
    const char* close = strchr(p, ']');
    if (close && (close[1] == 0 || close[1] == '/' || close[1] == ':')) return (size_t)(close - p) + 1;
  }
  return strcspn(p, "/:?");
}

// The port after ':' up to "/" or the end. 0, or -1 (903).
int parse_port(const char** cursor, uint16_t* port) {
  const char* p = *cursor + 1;
  size_t n = strcspn(p, "/");
  if (n == 0 || n > 5) return -1;
  uint32_t v = 0;
  for (size_t i = 0; i < n; i++) {
    if (!isdigit((unsigned char)p[i])) return -1;
    v = v * 10 + (uint32_t)(p[i] - '0');
  }
  if (v == 0 || v > 65535) return -1;
  *port = (uint16_t)v;
  *cursor = p + n;
  return 0;
}

// The path as sent: "/" when empty, trailing blanks removed, a leading "?"
// given a "/", every white-space character as "%xx".
char* make_path(const char* text) {
  size_t len = strlen(text);
  while (len > 0 && isspace((unsigned char)text[len - 1])) len--;
  char* path = static_cast<char*>(malloc(len * 3 + 2));
  if (!path) return nullptr;
  size_t o = 0;
  if (len == 0 || text[0] == '?') path[o++] = '/';
  for (size_t i = 0; i < len; i++) {
    unsigned char c = (unsigned char)text[i];
    if (isspace(c)) {
      o += (size_t)snprintf(path + o, 4, "%%%02x", c);
    } else {
      path[o++] = (char)c;
    }
  }
  path[o] = 0;
  return path;
}

// A query, or a last segment whose extension begins with php, asp or jsp.
uint32_t path_dynamic(const char* path) {
  if (strchr(path, '?')) return 1;
  const char* segment = strrchr(path, '/');
  const char* dot = strrchr(segment ? segment : path, '.');
  if (!dot) return 0;
  return strncasecmp(dot + 1, "php", 3) == 0 || strncasecmp(dot + 1, "asp", 3) == 0 ||
         strncasecmp(dot + 1, "jsp", 3) == 0;
}

int url_fail(HttpExchange* ex, int32_t code) {
  http_set_status(ex, code);
  return -1;
}

// ---- Preparation of the files and the buffer ---------------------------------------

const char* last_component(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

void apply_defaults(HttpExchange* ex) {
  HttpRequest* req = ex->request;
  if (req->connect_timeout == 0) req->connect_timeout = kDefaultTimeoutMs;
  if (req->header_timeout == 0) req->header_timeout = (int32_t)kDefaultTimeoutMs;
  if (req->redirect_limit == 0) req->redirect_limit = kDefaultRedirectLimit;
  if (req->progress_interval == 0) req->progress_interval = kDefaultProgressMs;
  if (req->progress_interval < kMinProgressMs) req->progress_interval = kMinProgressMs;
  ex->progress_interval_us = (uint64_t)req->progress_interval * 1000;
}

// Opens the upload file and fills the upload defaults. 0, or -1. Only a
// regular file is sent: the open of a FIFO, or its reads, would wait for
// good, past the request's time-outs and any cancel.
int prepare_upload(HttpExchange* ex, int* opened) {
  HttpRequest* req = ex->request;
  if (!req->upload_path && req->upload_fd <= 0) return 0;
  if (req->upload_fd <= 0) {
    int fd = file_open_read_regular(req->upload_path);
    if (fd < 0) {
      if (errno == EINVAL) LOG_E("upload file is no regular file: %s\n", req->upload_path);
      else LOG_E("Unable to open upload file: %s (errno %d)\n", req->upload_path, errno);
      return -1;
    }
    req->upload_fd = fd;
    *opened = 1;
  }
  int64_t size = fd_file_size(req->upload_fd);
  // An offset past the end would announce a negative file part.
  if (size < 0 || req->upload_offset > (uint64_t)size) return -1;
  req->upload_size = (uint64_t)size;
  lseek(req->upload_fd, (off_t)req->upload_offset, SEEK_SET);
  if (!req->upload_field) req->upload_field = "file";
  if (!req->upload_name) req->upload_name = req->upload_path ? last_component(req->upload_path) : "noname";
  if (!*req->upload_name) req->upload_name = "noname";
  return 0;
}

// The hexadecimal digits of a partial file's name that tell its download.
const int kPartialIdDigits = 16;
// Bytes the partial file's name adds to the download's file name: '.', the
// digits, ".inprogress", and the validator file's ".validator" beside it.
const size_t kPartialNameExtra = 1 + kPartialIdDigits + strlen(".inprogress") + strlen(".validator");
// Takes the partial file at path for the exchange (file_take): the
// download's own file, made new when there is none and written in place,
// never a file with another name, which the taking refuses. One older than
// kStalePartialSeconds that cannot be used (no regular file, another
// user's, or another name) is removed and made anew; a failure for another cause (a full
// disk, an I/O error) keeps it and says the cause. 0, or -1 (logged; errno
// EBUSY when another download holds it).
int take_partial(HttpExchange* ex) {
  const char* path = ex->partial_path;
  int r = file_take(path, &ex->partial);
  int error = errno;
  if (r != 0 && (error == EINVAL || error == EPERM || error == EMLINK) && file_age(path) > kStalePartialSeconds) {
    unlink(path);
    r = file_take(path, &ex->partial);
    error = errno;
  }
  if (r == 0) {
    ex->partial_taken = 1;
    return 0;
  }
  if (error == EINVAL) LOG_E("temp download file is no regular file: %s\n", path);
  else if (error == EPERM) LOG_E("temp download file belongs to another user: %s\n", path);
  else if (error == EMLINK) LOG_E("temp download file has another name (a hard link): %s\n", path);
  else if (error == EBUSY) LOG_E("temp download file in use by another download: %s\n", path);
  else LOG_E("Unable to take temp download file %s: %s (errno %d)\n", path, strerror(error), error);
  errno = error;
  return -1;
}

// A partial file is resumed only with the validator of the entity it began
// with: without one it starts again, so a changed file is never joined to
// the old one's start. 0, or -1.
int keep_only_validated(HttpExchange* ex) {
  HttpRequest* req = ex->request;
  if (!(req->flags & HTTP_RESUME)) return 0;
  http_load_validator(ex);
  if (ex->resume_validator || fd_file_size(req->download_fd) <= 0) return 0;
  if (ftruncate(req->download_fd, 0) != 0) {
    LOG_E("Unable to empty temp download file: %s\n", ex->partial_path);
    return -1;
  }
  return 0;
}

// Whether every name the download writes beside its partial file fits a
// path: the validator, the temporary it is replaced through, and the
// folder the partial file is taken into with the file in it.
bool partial_names_fit(const char* partial_path) {
  char* validator = http_validator_path(partial_path);
  char temp[PATH_MAX];
  const int taken = file_take_folder(partial_path, temp, sizeof temp);
  const bool fit = validator && strlen(validator) < PATH_MAX && taken > 0 &&
                   file_temp_name(validator, FILES_TEMP_REPLACE, "XXXXXX", temp, sizeof temp) > 0;
  free(validator);
  return fit;
}

// Takes the partial file. What stands at the download path is left alone:
// only the download's own finished file replaces it (a rename), so a
// download refused or failed changes nothing there. 0, or -1 (a target
// whose partial file's names do not fit a path is refused before anything
// is made).
int prepare_download(HttpExchange* ex) {
  HttpRequest* req = ex->request;
  if (!req->download_path || req->download_fd > 0) return 0;
  ex->partial_path = http_partial_path(req);
  if (!ex->partial_path) return -1;
  if (!partial_names_fit(ex->partial_path)) {
    LOG_E("download path too long for its partial file: %s\n", req->download_path);
    return -1;
  }
  // The partial file is this download's alone while it runs (another one
  // of the same target and URL would mix its bytes in); it is emptied only
  // once taken.
  if (take_partial(ex) != 0) return -1;
  req->download_fd = ex->partial.fd;
  if (!(req->flags & HTTP_RESUME) && ftruncate(req->download_fd, 0) != 0) {
    LOG_E("Unable to empty temp download file: %s\n", ex->partial_path);
    return -1;
  }
  return keep_only_validated(ex);
}

// A resumed download goes on from the file's end, or from an earlier range
// start.
void position_resume(HttpExchange* ex) {
  HttpRequest* req = ex->request;
  if (!(req->flags & HTTP_RESUME) || req->download_fd <= 0) return;
  int64_t size = fd_file_size(req->download_fd);
  if (size < 0) size = 0;
  int64_t at = size;
  if (req->range_start > 0 && req->range_start < size) at = req->range_start;
  if (req->range_start == 0) req->range_start = size;
  lseek(req->download_fd, (off_t)at, SEEK_SET);
}

int allocate_buffer(HttpExchange* ex) {
  HttpRequest* req = ex->request;
  uint64_t size = req->buffer_size ? req->buffer_size : req->upload_size / 100;
  if (size < HTTP_BUFFER_MIN) size = HTTP_BUFFER_MIN;
  if (size > HTTP_BUFFER_MAX) size = HTTP_BUFFER_MAX;
  // One byte more: a line read at the very end still gets its NUL.
  ex->buf = static_cast<char*>(malloc(size + 1));
  if (!ex->buf) return -1;
  ex->buf_size = (uint32_t)size;
  return 0;
}

void close_fd_field(int32_t* fd) {
  if (*fd > 0) close(*fd);
  *fd = 0;
}

// Closes a download file that is still open; a partial file the download
// took goes back to its name, for a later resume.
void end_download_file(HttpExchange* ex) {
  if (ex->partial_taken) http_finish_download(ex, 0, 0);
  else close_fd_field(&ex->request->download_fd);
}

// ---- The request head ---------------------------------------------------------------

void free_response_texts(HttpExchange* ex) {
  free(ex->content_type);
  free(ex->content_encoding);
  free(ex->etag);
  free(ex->last_modified);
  free(ex->file_name);
  ex->content_type = ex->content_encoding = ex->etag = ex->last_modified = ex->file_name = nullptr;
}

// Each attempt starts without what an earlier response (a redirect's or a
// challenge's) said of itself: only the final response is reported.
void reset_attempt(HttpExchange* ex) {
  free_response_texts(ex);
  ex->max_age = 0;
  ex->cache_control = 0;
  ex->fill = 0;
  ex->pos = 0;
  ex->state = HTTP_STATE_IDLE;
  ex->error_class = HTTP_ERR_NONE;
  ex->error_text = nullptr;
  ex->body_length = -1;
  ex->content_size = -1;
  ex->range_first = -1;
  ex->range_length = -1;
  ex->range_total = -1;
  ex->chunked = 0;
  ex->connection_header = 0;
  ex->body_offset = 0;
  ex->received = 0;
  ex->sent = 0;
  ex->response_read = 0;
}

void host_text(const HttpUrl* url, char* out, size_t size) {
  if (url->explicit_port) {
    snprintf(out, size, "%s:%u", url->host, (unsigned)url->port);
  } else {
    snprintf(out, size, "%s", url->host);
  }
}

const char* method_of(const HttpExchange* ex) {
  const HttpRequest* req = ex->request;
  if (http_has_body(ex)) return (req->flags & HTTP_PUT) ? "PUT" : "POST";
  return (req->flags & HTTP_HEAD) ? "HEAD" : "GET";
}

int write_if_modified_since(HttpExchange* ex) {
  HttpRequest* req = ex->request;
  if (req->if_modified_since <= 0) return 0;
  time_t t = (time_t)req->if_modified_since;
  struct tm tm;
  char date[64];
  if (!gmtime_r(&t, &tm) || strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm) == 0) return 0;
  http_trace(ex, "If-Modified-Since: %s", date);
  return http_write_line(ex, "If-Modified-Since: %s", date);
}

int write_referer(HttpExchange* ex, const char* host) {
  const char* referer = ex->request->referer;
  if (empty_text(referer)) return 0;
  if (strcasecmp(referer, "auto") == 0) {
    return http_write_line(ex, "Referer: %s://%s%s", ex->url.scheme, host, ex->url.path);
  }
  return http_write_line(ex, "Referer: %s", referer);
}

// The ETag of an entry under revalidation, else the request's.
int write_if_none_match(HttpExchange* ex) {
  const char* etag = http_cache_etag(ex);
  if (!etag) etag = ex->request->etag;
  if (empty_text(etag)) return 0;
  if (etag[0] == '"') return http_write_line(ex, "If-None-Match: %s", etag);
  return http_write_line(ex, "If-None-Match: \"%s\"", etag);
}

// With a download file the range starts at the file's position; a resumed
// partial file names its validator in If-Range, so a changed entity comes
// whole instead of as the rest of another.
int write_range(HttpExchange* ex) {
  HttpRequest* req = ex->request;
  if (req->download_fd > 0) {
    off_t at = lseek(req->download_fd, 0, SEEK_CUR);
    if (at >= 0) req->range_start = (int64_t)at;
  }
  if (req->range_start <= 0) return 0;
  int r;
  if (req->range_end >= 1) {
    r = http_write_line(ex, "Range: bytes=%" PRIu64 "-%" PRIu64, (uint64_t)req->range_start, (uint64_t)req->range_end);
  } else {
    r = http_write_line(ex, "Range: bytes=%" PRIu64 "-", (uint64_t)req->range_start);
  }
  if (r == 0 && ex->resume_validator) r = http_write_line(ex, "If-Range: %s", ex->resume_validator);
  return r;
}

// Content-Type of the body, and the body's length.
int write_content_type(HttpExchange* ex) {
  HttpRequest* req = ex->request;
  ex->body_total = 0;
  if (!http_has_body(ex)) return 0;
  if (req->upload_fd > 0) {
    random_string(ex->boundary, HTTP_BOUNDARY_LEN, 3);
    int64_t total = http_send_multipart(ex, req->post, 1);
    if (total < 0) return -1;
    ex->body_total = (uint64_t)total;
    return http_write_line(ex, "Content-Type: multipart/form-data;boundary=%s", ex->boundary);
  }
  if (!req->post) return 0;
  ex->body_total = req->post_length ? req->post_length : strlen(req->post);
  if (!req->post_type) req->post_type = kDefaultPostType;
  return http_write_line(ex, "Content-Type: %s", req->post_type);
}

int write_extra_header(HttpExchange* ex) {
  const char* extra = ex->request->extra_header;
  if (empty_text(extra) || ex->drop_private) return 0;
  size_t len = strlen(extra);
  if (len > ex->buf_size - ex->fill) return -1;
  memcpy(ex->buf + ex->fill, extra, len);
  ex->fill += (uint32_t)len;
  return 0;
}

// The keep-alive offer, or that of the parked connection the pool lends.
int write_connection(HttpExchange* ex) {
  int32_t max = HTTP_CONN_USES;
  http_pool_offer(ex, &max);
  if (ex->keepalive_seconds <= 0) return http_write_line(ex, "Connection: close");
  if (http_write_line(ex, "Connection: Keep-Alive") != 0) return -1;
  return http_write_line(ex, "Keep-Alive: timeout=%d, max=%d", ex->keepalive_seconds, max);
}

// The request line and the header lines in their fixed order, into the
// buffer.
int build_head(HttpExchange* ex) {
  HttpRequest* req = ex->request;
  char host[HTTP_HOST_MAX + 8];
  host_text(&ex->url, host, sizeof host);
  http_trace(ex, "requesting %s://%s%s", ex->url.scheme, host, ex->url.path);
  ex->method = method_of(ex);
  char* target = http_request_target(ex);
  int r = target ? http_write_line(ex, "%s %s HTTP/1.1", ex->method, target) : -1;
  free(target);
  r |= write_if_modified_since(ex);
  r |= http_write_line(ex, "Host: %s", host);
  r |= http_auth_lines(ex);
  if (!req->accept) r |= http_write_line(ex, "Accept: */*");
  if (!empty_text(req->accept)) r |= http_write_line(ex, "Accept: %s", req->accept);
  if (req->flags & HTTP_NO_CACHE_HEADER) r |= http_write_line(ex, "Cache-Control: no-cache");
  r |= write_referer(ex, host);
  r |= http_write_line(ex, "Accept-Encoding: %s", empty_text(req->accept_encoding) ? "identity" : req->accept_encoding);
  if (!empty_text(req->origin)) r |= http_write_line(ex, "Origin: %s", req->origin);
  if (!empty_text(req->cookie) && !ex->drop_private) r |= http_write_line(ex, "Cookie: %s", req->cookie);
  r |= write_if_none_match(ex);
  r |= http_write_line(ex, "User-Agent: %s", empty_text(req->user_agent) ? kDefaultUserAgent : req->user_agent);
  r |= write_range(ex);
  if (r != 0) return -1;
  if (write_content_type(ex) != 0) return -1;
  r |= write_extra_header(ex);
  r |= http_write_line(ex, "Content-Length: %" PRIu64, ex->body_total);
  r |= write_connection(ex);
  r |= http_write_line(ex, "%s", "");
  return r;
}

int send_body(HttpExchange* ex) {
  HttpRequest* req = ex->request;
  ex->state = HTTP_STATE_UPLOAD;
  ex->sent = 0;
  if (!http_has_body(ex)) return 0;
  if (req->upload_fd > 0) return http_send_multipart(ex, req->post, 0) < 0 ? -1 : 0;
  if (ex->body_total == 0) return 0;
  return http_write(ex, req->post, ex->body_total) < 0 ? -1 : 0;
}

int parse_urls(HttpExchange* ex) {
  HttpRequest* req = ex->request;
  char shown[512];
  if (http_parse_url(ex, req->url, &ex->url, 0) != 0) {
    http_url_for_log(req->url, shown, sizeof shown);
    LOG_E("bad url: %s\n", shown);
    return -1;
  }
  if (!empty_text(req->proxy)) {
    if (http_parse_url(ex, req->proxy, &ex->proxy, 1) != 0) {
      http_url_for_log(req->proxy, shown, sizeof shown);
      LOG_E("bad proxy: %s\n", shown);
      return -1;
    }
    ex->has_proxy = 1;
  }
  ex->target = (ex->has_proxy && !ex->url.tls) ? &ex->proxy : &ex->url;
  return 0;
}

// The attempt loop: head, connection, body, response, until the response
// handling ends the request.
int http_request_internal(HttpExchange* ex) {
  if (parse_urls(ex) != 0) return -1;
  ex->attempt_budget = ex->request->redirect_limit;
  ex->attempts_used = 0;
  ex->total_start_us = now_us();
  for (;;) {
    reset_attempt(ex);
    if (http_auth_refused(ex)) return -1;
    int cached = http_cache_check(ex);
    if (cached == 0) return 0;
    if (cached < 0) {
      LOG_E("http cache error\n");
      return -1;
    }
    if (build_head(ex) != 0) {
      LOG_E("http request head does not fit\n");
      http_set_status(ex, HTTP_CODE_PROTOCOL);
      return -1;
    }
    if (http_pool_send_head(ex) != 0 || send_body(ex) != 0) return -1;
    ex->state = HTTP_STATE_HEADERS;
    ex->response_start_us = now_us();
    ex->percent = 0;
    int r = http_handle_response(ex);
    if (r != HTTP_ATTEMPT_AGAIN) return r;
    http_close_connection(ex);
    if (ex->attempts_used >= ex->attempt_budget) return -1;
    if (http_total_left_ms(ex) <= 0) {
      LOG_E("total timeout reached\n");
      errno = ETIMEDOUT;
      http_set_errno(ex);
      ex->error_text = nullptr;
      return -1;
    }
  }
}

void free_exchange(HttpExchange* ex) {
  free_response_texts(ex);
  free(ex->partial_path);
  free(ex->resume_validator);
  free(ex->collect);
  free(ex->buf);
  http_url_free(&ex->url);
  http_url_free(&ex->proxy);
  http_challenges_free(&ex->server_auth);
  http_challenges_free(&ex->proxy_auth);
  ex->partial_path = ex->buf = ex->resume_validator = nullptr;
  ex->collect = nullptr;
}

// The end of a started request: connection, files, failure report, done.
int finish_request(HttpExchange* ex, int result) {
  HttpRequest* req = ex->request;
  ex->result = result;
  http_release_connection(ex);
  ex->state = HTTP_STATE_DONE;
  http_cache_end(ex, result == -1);
  close_fd_field(&req->upload_fd);
  end_download_file(ex);
  if (result == -1) http_notify(ex);
  if (!ex->cleaned) {
    ex->cleaned = 1;
    free_exchange(ex);
    free(req->owned_copies);
    req->owned_copies = nullptr;
    req->final_url = ex->current_url;
    HttpDoneCallback done = req->done_cb;
    // The record may be freed by the callback: it is not touched after it.
    if (done) done(req);
    free(ex->current_url);
    ex->current_url = nullptr;
  }
  return result;
}

// A request refused before it started: what was opened is closed again and
// no callback runs.
int refuse_request(HttpExchange* ex, int opened_upload) {
  HttpRequest* req = ex->request;
  if (opened_upload) close_fd_field(&req->upload_fd);
  if (ex->partial_path) end_download_file(ex);
  free_exchange(ex);
  return -1;
}

}  // namespace

// ---- Tables -------------------------------------------------------------------------

const HttpStatusRow* http_status_find(int32_t code) {
  size_t lo = 0;
  size_t hi = sizeof kStatusRows / sizeof kStatusRows[0];
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (kStatusRows[mid].code == code) return &kStatusRows[mid];
    if (kStatusRows[mid].code < code) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return nullptr;
}

uint32_t http_errno_class(int err) {
  switch (err) {
    case 0: return HTTP_ERR_NONE;
    case ECONNABORTED:
    case ECONNRESET: return HTTP_ERR_ABORTED;
    case EPERM:
    case EROFS: return HTTP_ERR_PERMISSION;
    case ECONNREFUSED:
    case EHOSTDOWN: return HTTP_ERR_REFUSED;
    case EEXIST: return HTTP_ERR_CONFLICT;
    case ENOSPC: return HTTP_ERR_NO_SPACE;
    case ENOMEM: return HTTP_ERR_NO_MEMORY;
    case EADDRINUSE:
    case EADDRNOTAVAIL:
    case ENETDOWN:
    case ENETUNREACH:
    case ENETRESET:
    case EHOSTUNREACH: return HTTP_ERR_UNREACHABLE;
    case EAGAIN:
    case EBUSY: return HTTP_ERR_BUSY;
    case ETIMEDOUT: return HTTP_ERR_TIMEOUT;
    case ENOENT:
    case EISDIR: return HTTP_ERR_NOT_FOUND;
    case EACCES:
    case ENFILE:
    case EMFILE: return HTTP_ERR_FILE;
    default: return HTTP_ERR_UNKNOWN;
  }
}

int http_header_id(const char* name, size_t len) {
  for (size_t i = 0; i < sizeof kHeaderNames / sizeof kHeaderNames[0]; i++) {
    if (strlen(kHeaderNames[i]) == len && strncasecmp(kHeaderNames[i], name, len) == 0) return (int)i + 2;
  }
  return HTTP_HDR_OTHER;
}

void http_set_status(HttpExchange* ex, int32_t code) {
  const HttpStatusRow* row = http_status_find(code);
  ex->error_class = row ? row->error_class : HTTP_ERR_NONE;
  ex->error_text = row ? row->text : nullptr;
}

void http_set_errno(HttpExchange* ex) { ex->error_class = http_errno_class(errno); }

// ---- URLs ---------------------------------------------------------------------------

int http_parse_url(HttpExchange* ex, const char* text, HttpUrl* out, int is_proxy) {
  char* old_path = out->path;
  memset(out, 0, sizeof *out);
  free(old_path);
  if (!text) return url_fail(ex, HTTP_CODE_MALFORMED_URL);
  const char* p = text;
  while (isspace((unsigned char)*p)) p++;
  if (strncasecmp(p, "https://", 8) == 0) {
    out->scheme = "https";
    out->tls = 1;
    out->port = 443;
    p += 8;
  } else if (strncasecmp(p, "http://", 7) == 0) {
    out->scheme = "http";
    out->port = 80;
    p += 7;
  } else {
    return url_fail(ex, HTTP_CODE_BAD_SCHEME);
  }
  uint16_t default_port = is_proxy ? 3128 : out->port;
  out->port = default_port;
  if (*p == 0 || *p == '/' || *p == '.') return url_fail(ex, HTTP_CODE_MALFORMED_URL);
  // Credentials are looked for in the authority only: a "@" in a query does
  // not move the request to another host.
  size_t authority = strcspn(p, "/?");
  const char* at = static_cast<const char*>(memrchr(p, '@', authority));
  if (at) {
    parse_credentials(p, (size_t)(at - p), out);
    p = at + 1;
  }
  size_t host_len = host_length(p);
  if (!host_text_ok(p, host_len)) return url_fail(ex, HTTP_CODE_MALFORMED_URL);
  memcpy(out->host, p, host_len);
  out->host[host_len] = 0;
  p += host_len;
  if (*p == ':') {
    if (parse_port(&p, &out->port) != 0) return url_fail(ex, HTTP_CODE_BAD_PORT);
    out->explicit_port = out->port != default_port;
  }
  out->path = make_path(p);
  if (!out->path) return url_fail(ex, HTTP_CODE_UNKNOWN);
  out->dynamic = path_dynamic(out->path);
  if (!is_proxy) {
    char* copy = strdup(text);
    if (!copy) return url_fail(ex, HTTP_CODE_UNKNOWN);
    free(ex->current_url);
    ex->current_url = copy;
  }
  return 0;
}

int http_set_path(HttpUrl* url, const char* path) {
  char* made = make_path(path ? path : "");
  if (!made) return -1;
  free(url->path);
  url->path = made;
  url->dynamic = path_dynamic(made);
  return 0;
}

void http_url_free(HttpUrl* url) {
  free(url->path);
  url->path = nullptr;
}

char* http_request_target(const HttpExchange* ex) {
  const char* path = ex->url.path ? ex->url.path : "/";
  if (!ex->has_proxy || ex->url.tls) return str_duplicate(path);
  char host[HTTP_HOST_MAX + 8];
  host_text(&ex->url, host, sizeof host);
  char* out = nullptr;
  return asprintf(&out, "%s://%s%s", ex->url.scheme, host, path) < 0 ? nullptr : out;
}

void http_url_for_log(const char* text, char* out, size_t size) {
  if (!size) return;
  if (!text) {
    snprintf(out, size, "(none)");
    return;
  }
  const char* scheme_end = strstr(text, "://");
  const char* authority = scheme_end ? scheme_end + 3 : text;
  size_t len = strcspn(authority, "/?");
  const char* at = static_cast<const char*>(memrchr(authority, '@', len));
  if (!at) {
    snprintf(out, size, "%s", text);
    return;
  }
  snprintf(out, size, "%.*s%s", (int)(authority - text), text, at + 1);
}

// ---- Callbacks and progress -----------------------------------------------------------

namespace {

int notify_status(HttpExchange* ex) {
  HttpRequest* req = ex->request;
  if (!req->status_cb) return 0;
  HttpResponseInfo info;
  memset(&info, 0, sizeof info);
  info.status = (int32_t)ex->status;
  info.cache_control = ex->cache_control;
  info.offset = ex->body_offset;
  info.length = ex->body_length;
  MimeInfo mime;
  if (ex->content_type && mime_classify(ex->content_type, &mime) == 0) {
    info.mime_kind = mime.kind;
    info.mime_sub_kind = mime.sub_kind;
    memcpy(info.mime_text, mime.text, sizeof info.mime_text);
  }
  info.content_type = ex->content_type;
  info.error_text = ex->error_text;
  info.content_encoding = ex->content_encoding;
  info.file_name = ex->file_name;
  info.etag = ex->etag;
  info.max_age = ex->max_age;
  return req->status_cb(req, 0, &info);
}

}  // namespace

int http_notify(HttpExchange* ex) {
  HttpRequest* req = ex->request;
  switch (ex->state) {
    case HTTP_STATE_HEADERS: return notify_status(ex);
    case HTTP_STATE_UPLOAD:
    case HTTP_STATE_BODY:
      return req->data_cb ? req->data_cb(req, (int)ex->state, ex->percent, ex->data, ex->data_len) : 0;
    case HTTP_STATE_DONE:
      if (ex->result != -1 || !req->data_cb) return 0;
      return req->data_cb(req, HTTP_STATE_DONE, (int)ex->error_class, ex->error_text,
                          ex->error_text ? strlen(ex->error_text) : 0);
    default: return 0;
  }
}

int http_update_progress(HttpExchange* ex) {
  int32_t before = ex->percent;
  if (ex->state == HTTP_STATE_UPLOAD) {
    if (ex->body_total == 0 || ex->sent >= ex->body_total) {
      ex->percent = 100;
    } else {
      ex->percent = (int32_t)((double)ex->sent * 100.0 / (double)ex->body_total);
    }
  } else if (ex->state == HTTP_STATE_BODY) {
    int64_t total = ex->body_length >= 0 ? ex->body_length : ex->content_size;
    if (total > 0) {
      // 100 is the body's end alone, once its size was checked.
      if (ex->received >= total) {
        ex->percent = 99;
      } else {
        ex->percent = (int32_t)((double)(ex->received + (int64_t)ex->body_offset) * 100.0 /
                                (double)(total + (int64_t)ex->body_offset));
      }
    }
  }
  return ex->percent > before;
}

int http_progress(HttpExchange* ex) {
  uint64_t now = now_us();
  if (ex->state == HTTP_STATE_UPLOAD) {
    if (!http_update_progress(ex)) return 0;
    if (ex->percent < 100 && now - ex->last_progress_us < ex->progress_interval_us) return 0;
  }
  ex->last_progress_us = now;
  if (http_notify(ex) != 0 && ex->percent <= 99) {
    http_set_status(ex, HTTP_CODE_CANCELED);
    return -1;
  }
  return 0;
}

// ---- The request --------------------------------------------------------------------

bool http_has_body(const HttpExchange* ex) {
  return !ex->drop_body && (ex->request->post || ex->request->upload_fd > 0);
}

void http_request_cancel(HttpRequest* req) {
  __atomic_store_n(&req->cancel, 1u, __ATOMIC_RELEASE);
  http_request_unqueue(req);
}

namespace {

// A request that could not start: refused without a callback, or (for a
// runner) ended with the failure report and done like any other.
int end_unstarted(HttpExchange* ex, int opened_upload, int report, int32_t code) {
  if (!report) return refuse_request(ex, opened_upload);
  http_set_status(ex, code);
  return finish_request(ex, -1);
}

int run_request(HttpRequest* req, int report_refusal) {
  HttpExchange ex;
  memset(&ex, 0, sizeof ex);
  ex.request = req;
  ex.own_conn.fd = -1;
  apply_defaults(&ex);
  // A runner's request cancelled before it began (taken out of the job
  // queue, say) ends without a connection or a file.
  if (report_refusal && http_cancelled(req)) return end_unstarted(&ex, 0, 1, HTTP_CODE_CANCELED);
  int opened_upload = 0;
  if (prepare_upload(&ex, &opened_upload) != 0 || prepare_download(&ex) != 0) {
    return end_unstarted(&ex, opened_upload, report_refusal, HTTP_CODE_FILE);
  }
  position_resume(&ex);
  if (allocate_buffer(&ex) != 0) return end_unstarted(&ex, opened_upload, report_refusal, HTTP_CODE_UNKNOWN);
  int result = http_request_internal(&ex);
  return finish_request(&ex, result < 0 ? -1 : 0);
}

}  // namespace

int http_request(HttpRequest* req) { return run_request(req, 0); }

int http_request_reported(HttpRequest* req) { return run_request(req, 1); }

char* http_partial_path(const HttpRequest* req) {
  if (!req || !req->download_path) return nullptr;
  const char* name = last_component(req->download_path);
  const char* url = req->url ? req->url : "";
  const DataPiece pieces[] = {{req->download_path, strlen(req->download_path) + 1}, {url, strlen(url)}};
  char id[MD5_HEX_SIZE];
  md5_hex_iov(pieces, 2, id);
  char fitted[FILES_NAME_MAX + 1];
  if (file_name_fit(name, FILES_NAME_MAX - kPartialNameExtra, fitted, sizeof fitted) < 0) return nullptr;
  char* path = nullptr;
  const int folder_len = (int)(name - req->download_path);  // the download's folder with its '/'
  int n = str_is_blank(req->temp_folder)
              ? asprintf(&path, "%.*s%s.%.*s.inprogress", folder_len, req->download_path, fitted, kPartialIdDigits, id)
              : asprintf(&path, "%s/%s.%.*s.inprogress", req->temp_folder, fitted, kPartialIdDigits, id);
  return n < 0 ? nullptr : path;
}
