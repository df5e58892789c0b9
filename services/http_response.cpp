// The HTTP client's response handling: the status line and its dispatch,
// the header lines the client acts on, redirects (with the attempt budget),
// the length checks, the status callback, and the body (chunked or plain)
// into a download file, a collection buffer or straight to the data
// callback, with progress reports.
//
// A download's partial file is committed (renamed to the download path) only
// once the whole body arrived; a body cut short fails and keeps the partial
// file for a resumed request.
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/thread.h"
#include "services/http_cache.h"
#include "services/http_exchange.h"

namespace {

// Room kept free in a collection: a piece larger than the collection's size
// minus this goes to the callback at once.
const uint32_t kCollectSlack = 8192;
// A chunk size line: at most this many hexadecimal digits.
const int kChunkDigitsMax = 15;
// The file beside a partial download that keeps its entity's validator.
const char kValidatorSuffix[] = ".validator";
// The longest validator kept.
const uint32_t kValidatorMax = 1024;

int fail_status(HttpExchange* ex, int32_t code) {
  http_set_status(ex, code);
  return -1;
}

void remove_validator(const char* partial_path) {
  char* path = http_validator_path(partial_path);
  if (path) unlink(path);
  free(path);
}

// ---- Header values ----------------------------------------------------------------

// A value of decimal digits only, else -1.
int64_t digits_value(const char* text) {
  if (!isdigit((unsigned char)*text)) return -1;
  int64_t v = 0;
  for (const char* p = text; *p; p++) {
    if (!isdigit((unsigned char)*p) || v > (INT64_MAX - 9) / 10) return -1;
    v = v * 10 + (*p - '0');
  }
  return v;
}

// Decimal digits at *p (at least one): the value, *p moved past them; -1.
int64_t digits_at(const char** p) {
  const char* s = *p;
  if (!isdigit((unsigned char)*s)) return -1;
  int64_t v = 0;
  while (isdigit((unsigned char)*s)) {
    if (v > (INT64_MAX - 9) / 10) return -1;
    v = v * 10 + (*s++ - '0');
  }
  *p = s;
  return v;
}

void replace_text(char** field, const char* value) {
  free(*field);
  *field = strdup(value);
}

// The number after name= in value (any case), or -1.
long number_after(const char* value, const char* name) {
  const char* at = strcasestr(value, name);
  if (!at) return -1;
  at += strlen(name);
  if (!isdigit((unsigned char)*at)) return -1;
  return strtol(at, nullptr, 10);
}

void take_keep_alive(HttpExchange* ex, const char* value) {
  long timeout = number_after(value, "timeout=");
  long max = number_after(value, "max=");
  if (timeout > 0) ex->keepalive_seconds = (int32_t)std::min<long>(timeout, HTTP_KEEPALIVE_MAX_S);
  if (max > 0 && ex->conn) ex->conn->remaining_uses = (int32_t)std::min<long>(max, INT32_MAX);
}

// "bytes first-last/total" or "bytes */total"; anything else is ignored.
void take_content_range(HttpExchange* ex, const char* value) {
  if (strncasecmp(value, "bytes ", 6) != 0) return;
  const char* p = value + 6;
  int64_t first = -1;
  int64_t last = -1;
  if (*p == '*') {
    p++;
  } else {
    first = digits_at(&p);
    if (first < 0 || *p++ != '-') return;
    last = digits_at(&p);
    if (last < 0) return;
  }
  if (*p++ != '/') return;
  int64_t total = digits_at(&p);
  if (total < 0 || *p != 0) return;
  if (first >= 0 && (first > last || last - first >= total)) return;
  ex->range_first = first;
  ex->range_length = first >= 0 ? last - first + 1 : 0;
  ex->range_total = total;
}

void take_disposition(HttpExchange* ex, const char* value) {
  const char* at = strcasestr(value, "filename=");
  if (!at) return;
  at += 9;
  if (*at == '"') at++;
  size_t len = strcspn(at, "\"");
  free(ex->file_name);
  ex->file_name = strndup(at, len);
}

void take_cache_control(HttpExchange* ex, const char* value) {
  if (strcasestr(value, "no-cache")) ex->cache_control |= 1;
  if (strcasestr(value, "no-store")) ex->cache_control |= 2;
  if (strcasestr(value, "must-revalidate")) ex->cache_control |= 4;
  const char* age = strcasestr(value, "max-age=");
  if (age) {
    ex->cache_control |= 8;
    ex->max_age = (int32_t)atoi(age + 8);
  }
}

// ---- Redirects ------------------------------------------------------------------------

bool redirect_status(uint32_t status) {
  return status == 301 || status == 302 || status == 303 || status == 305 || status == 307 || status == 308;
}

bool same_origin(const HttpUrl* a, const HttpUrl* b) {
  return a->tls == b->tls && a->port == b->port && strcasecmp(a->host, b->host) == 0;
}

// A redirect refused for safety: class 8 with the status's text.
int refuse_redirect(HttpExchange* ex, const char* why) {
  LOG_E("http redirect refused: %s\n", why);
  http_set_status(ex, (int32_t)ex->status);
  ex->error_class = HTTP_ERR_REDIRECT;
  return -1;
}

// Takes an absolute Location as the request URL. Leaving https, and a body
// that a 307 or 308 would resend to another origin, are refused; a request
// to another origin carries no body, no Cookie and no extra header lines.
int redirect_to_url(HttpExchange* ex, const char* location) {
  HttpUrl before = ex->url;
  before.path = nullptr;
  if (http_parse_url(ex, location, &ex->url, 0) != 0) {
    LOG_E("failed to parse new URL\n");
    return -1;
  }
  if (before.tls && !ex->url.tls) return refuse_redirect(ex, "https to http");
  if (same_origin(&before, &ex->url)) return 0;
  ex->drop_private = 1;
  bool body = http_has_body(ex);
  if (body && (ex->status == 307 || ex->status == 308)) return refuse_redirect(ex, "body to another origin");
  if (body) ex->drop_body = 1;
  return 0;
}

// The Location header of a redirect status: the next attempt's URL.
int take_location(HttpExchange* ex, const char* value) {
  HttpRequest* req = ex->request;
  uint32_t status = ex->status;
  if (req->redirect_limit <= 0 && status != 301 && status != 305 && status != 308) {
    ex->attempt_budget = 1;
    return 0;
  }
  char shown[512];
  http_url_for_log(value, shown, sizeof shown);
  http_trace(ex, "%u redirect to %s", (unsigned)status, shown);
  if (value[0] == '/') {
    if (http_set_path(&ex->url, value) != 0) return fail_status(ex, HTTP_CODE_UNKNOWN);
  } else if (redirect_to_url(ex, value) != 0) {
    return -1;
  }
  // See Other: the answer is fetched with GET, without the body.
  if (status == 303) ex->drop_body = 1;
  return 0;
}

// ---- Headers ------------------------------------------------------------------------

// One header line by its id. 0, or -1 when the request fails.
int take_header(HttpExchange* ex, int id, const char* value) {
  switch (id) {
    case HTTP_HDR_KEEP_ALIVE: take_keep_alive(ex, value); break;
    case HTTP_HDR_CONNECTION:
      ex->connection_header = 1;
      if (!strcasestr(value, "keep-alive")) ex->keepalive_seconds = 0;
      break;
    case HTTP_HDR_CONTENT_LENGTH: ex->body_length = digits_value(value); break;
    case HTTP_HDR_CONTENT_SIZE: ex->content_size = digits_value(value); break;
    case HTTP_HDR_CONTENT_TYPE: replace_text(&ex->content_type, value); break;
    case HTTP_HDR_CONTENT_ENCODING: replace_text(&ex->content_encoding, value); break;
    case HTTP_HDR_ETAG: replace_text(&ex->etag, value); break;
    case HTTP_HDR_LAST_MODIFIED: replace_text(&ex->last_modified, value); break;
    case HTTP_HDR_CONTENT_RANGE: take_content_range(ex, value); break;
    case HTTP_HDR_CONTENT_DISPOSITION: take_disposition(ex, value); break;
    case HTTP_HDR_CACHE_CONTROL: take_cache_control(ex, value); break;
    case HTTP_HDR_TRANSFER_ENCODING: ex->chunked = strcasecmp(value, "chunked") == 0; break;
    case HTTP_HDR_LOCATION:
      if (redirect_status(ex->status)) return take_location(ex, value);
      break;
    case HTTP_HDR_WWW_AUTHENTICATE:
      if (ex->status == 401) http_parse_challenge(value, &ex->server_auth);
      break;
    case HTTP_HDR_PROXY_AUTHENTICATE:
      if (ex->status == 407) http_parse_challenge(value, &ex->proxy_auth);
      break;
    default: break;
  }
  return 0;
}

int read_headers(HttpExchange* ex) {
  char* value = nullptr;
  int id;
  while ((id = http_next_header(ex, &value)) > HTTP_HDR_END) {
    if (take_header(ex, id, value) != 0) return -1;
  }
  if (id < 0) return fail_status(ex, HTTP_CODE_PROTOCOL);
  return 0;
}

// ---- Delivery -------------------------------------------------------------------------

// A state 3 report: a piece of data, or none for pure progress.
int report_body(HttpExchange* ex, const char* data, size_t len) {
  if (data) http_cache_write(ex, data, len);
  ex->data = data;
  ex->data_len = len;
  int r = http_progress(ex);
  ex->data = nullptr;
  ex->data_len = 0;
  return r;
}

int write_download(HttpExchange* ex, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = write(ex->request->download_fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      http_set_errno(ex);
      LOG_E("http download write failed: %d\n", errno);
      return -1;
    }
    data += n;
    len -= (size_t)n;
  }
  return 0;
}

// A piece into the download file; the file is committed at the body's end
// (receive_end), once its size is known to hold.
int receive_to_file(HttpExchange* ex, const char* piece, size_t len) {
  http_cache_write(ex, piece, len);
  if (write_download(ex, piece, len) != 0) return -1;
  int grew = http_update_progress(ex);
  if (grew && now_us() - ex->last_progress_us > ex->progress_interval_us) return report_body(ex, nullptr, 0);
  return 0;
}

int report_collection(HttpExchange* ex) {
  uint32_t n = ex->collect_fill;
  ex->collect_fill = 0;
  return report_body(ex, n ? ex->collect : nullptr, n);
}

// A piece of a chunked body into the collection: reported in pieces of at
// most the collection's size.
int receive_to_collection(HttpExchange* ex, const char* piece, size_t len) {
  http_update_progress(ex);
  for (;;) {
    if (ex->collect_fill == 0 && len > ex->collect_size - kCollectSlack) return report_body(ex, piece, len);
    if (len <= ex->collect_size - ex->collect_fill) {
      memcpy(ex->collect + ex->collect_fill, piece, len);
      ex->collect_fill += (uint32_t)len;
      return 0;
    }
    if (report_collection(ex) != 0) return -1;
  }
}

// Plain body bytes to the callback: they wait in the buffer until it is full
// or the body is complete (receive_end).
int receive_to_memory(HttpExchange* ex) {
  http_update_progress(ex);
  if (ex->fill < ex->buf_size) return 0;
  int r = report_body(ex, ex->buf + ex->pos, ex->fill - ex->pos);
  ex->pos = ex->fill = 0;
  return r;
}

// The known size of the body: Content-Length, else Content-Size; -1.
int64_t announced_size(const HttpExchange* ex) { return ex->body_length >= 0 ? ex->body_length : ex->content_size; }

// The end of the body (the stream's end, the last chunk, or all of the
// Content-Length). One short of its known size is not the entity: it fails,
// and a download keeps its partial file for a resume. Only here does the
// body reach 100 percent and a download get committed.
int receive_end(HttpExchange* ex) {
  int64_t total = announced_size(ex);
  if (total >= 0 && ex->received < total) {
    LOG_E("http body cut short: %lld of %lld\n", (long long)ex->received, (long long)total);
    return fail_status(ex, HTTP_CODE_PROTOCOL);
  }
  ex->percent = 100;
  if (ex->request->download_fd > 0) {
    if (http_finish_download(ex, 1, 0) != 0) return -1;
    return report_body(ex, nullptr, 0);
  }
  if (ex->collect) return report_collection(ex);
  int r = report_body(ex, ex->fill > ex->pos ? ex->buf + ex->pos : nullptr, ex->fill - ex->pos);
  ex->pos = ex->fill = 0;
  return r;
}

// ---- Chunked body ---------------------------------------------------------------------

// Moves the unread bytes to the buffer's start, so a line gets the whole
// room.
void compact(HttpExchange* ex) {
  if (ex->pos == 0) return;
  memmove(ex->buf, ex->buf + ex->pos, ex->fill - ex->pos);
  ex->fill -= ex->pos;
  ex->pos = 0;
}

// A chunk size line: hexadecimal digits ended by a blank, ";" (extensions
// follow) or the line's end. The size, or -1.
int64_t chunk_size(const char* line) {
  int64_t size = 0;
  int digits = 0;
  const char* p = line;
  for (; isxdigit((unsigned char)*p); p++) {
    if (++digits > kChunkDigitsMax) return -1;
    size = size * 16 + (isdigit((unsigned char)*p) ? *p - '0' : (tolower((unsigned char)*p) - 'a' + 10));
  }
  if (digits == 0 || (*p != 0 && *p != ' ' && *p != '\t' && *p != ';')) return -1;
  return size;
}

int read_chunk_line(HttpExchange* ex, char** line) {
  compact(ex);
  return http_readline(ex, line, 0);
}

// One chunk's data, processed as it arrives.
int read_chunk_data(HttpExchange* ex, int64_t left) {
  while (left > 0) {
    if (ex->pos == ex->fill) {
      ex->pos = ex->fill = 0;
      int n = http_read(ex);
      if (n < 0) return -1;
      if (n == 0) {
        LOG_E("http chunked body cut short\n");
        return fail_status(ex, HTTP_CODE_PROTOCOL);
      }
    }
    uint32_t at = ex->pos;
    uint32_t take = (uint32_t)std::min<int64_t>(left, ex->fill - ex->pos);
    if (http_process_recv_data(ex, (int)take) != 0) return -1;
    ex->pos = at + take;
    left -= take;
  }
  return 0;
}

// The trailer up to its empty line, so nothing of this answer is left on
// the connection; a connection whose trailer could not be read is not kept.
void read_trailer(HttpExchange* ex) {
  char* line = nullptr;
  int n;
  while ((n = read_chunk_line(ex, &line)) > 0) {
  }
  if (n < 0) ex->keepalive_seconds = 0;
}

int read_chunks(HttpExchange* ex) {
  for (;;) {
    char* line = nullptr;
    if (read_chunk_line(ex, &line) < 0) return fail_status(ex, HTTP_CODE_PROTOCOL);
    int64_t size = chunk_size(line);
    if (size < 0) {
      LOG_E("http bad chunk size line\n");
      return fail_status(ex, HTTP_CODE_PROTOCOL);
    }
    if (size == 0) break;
    if (read_chunk_data(ex, size) != 0) return -1;
    // The CR LF after the chunk's data.
    if (read_chunk_line(ex, &line) != 0) {
      LOG_E("http chunk not followed by its line end\n");
      return fail_status(ex, HTTP_CODE_PROTOCOL);
    }
  }
  read_trailer(ex);
  return http_process_recv_data(ex, 0);
}

// ---- Completion -----------------------------------------------------------------------

// The announced lengths agree: 0, or -1 (912).
int check_lengths(HttpExchange* ex) {
  if (ex->range_length >= 0) {
    if (ex->body_length >= 0 && ex->body_length != ex->range_length) return fail_status(ex, HTTP_CODE_PROTOCOL);
    if (ex->body_length < 0) ex->body_length = ex->range_length;
  }
  // A partial answer runs to the end of the entity.
  if (ex->body_length >= 0 && ex->range_total >= 0 && ex->range_first + ex->body_length != ex->range_total) {
    return fail_status(ex, HTTP_CODE_PROTOCOL);
  }
  return 0;
}

// Content-Range means something on a 206 alone: any other answer is the
// entity from its first byte. A 206 is taken only from a first byte at or
// before the one asked for (the partial file's end), so its bytes never
// land beyond what the file holds; one without a range only when none was
// asked for. 0, or -1 (912).
int take_range(HttpExchange* ex) {
  if (ex->status != 206) {
    ex->range_first = ex->range_length = ex->range_total = -1;
    return 0;
  }
  int64_t start = std::max<int64_t>(ex->request->range_start, 0);
  if (ex->range_first > start || (ex->range_first < 0 && start > 0)) {
    LOG_E("http partial answer from %lld for %lld\n", (long long)ex->range_first, (long long)start);
    return fail_status(ex, HTTP_CODE_PROTOCOL);
  }
  return 0;
}

// Whether the answer names the validator the resume sent in If-Range.
bool same_validator(const HttpExchange* ex) {
  const char* v = http_response_validator(ex);
  return v && ex->resume_validator && strcmp(v, ex->resume_validator) == 0;
}

// Whether a 206 would join its bytes to the kept start of another entity,
// or of one it does not show to be the same: it continues the partial file
// only when it names the very validator the resume sent in If-Range (a
// server that honours Range but not If-Range sends the rest of whatever it
// has now, with another validator, a weak one or none).
bool joins_unconfirmed(const HttpExchange* ex) {
  if (ex->status != 206 || !ex->partial_path || ex->request->download_fd <= 0 || ex->range_first <= 0) return false;
  return !same_validator(ex);
}

// Writes the answer's validator beside the partial file, for a later resume
// (an answer without one removes it: its partial file starts again). 0, or
// -1.
int keep_validator(HttpExchange* ex) {
  if (!ex->partial_path || ex->request->download_fd <= 0) return 0;
  char* path = http_validator_path(ex->partial_path);
  if (!path) return fail_status(ex, HTTP_CODE_UNKNOWN);
  const char* v = http_response_validator(ex);
  int r = v ? file_replace(path, v, (uint32_t)strlen(v)) : 0;
  if (!v) unlink(path);
  free(path);
  if (r < 0) {
    http_set_errno(ex);
    return -1;
  }
  return 0;
}

// The download file cut or extended to the answer's first byte: a partial
// answer is written where its Content-Range puts it, one from the first
// byte replacing what the file held.
int position_download(HttpExchange* ex) {
  int fd = ex->request->download_fd;
  if (fd <= 0 || (ex->body_offset == 0 && ex->status != 206)) return 0;
  if (ftruncate(fd, (off_t)ex->body_offset) != 0 || lseek(fd, (off_t)ex->body_offset, SEEK_SET) < 0) {
    http_set_errno(ex);
    return -1;
  }
  return 0;
}

// A server that ignored the range of a resumed download sends the whole
// entity: the file starts again.
int restart_download(HttpExchange* ex) {
  HttpRequest* req = ex->request;
  if (req->download_fd <= 0 || !(req->flags & HTTP_RESUME) || req->range_start <= 0) return 0;
  if (ftruncate(req->download_fd, 0) != 0 || lseek(req->download_fd, 0, SEEK_SET) < 0) {
    http_set_errno(ex);
    return -1;
  }
  return 0;
}

// The kept partial file is not trusted: it starts again, and the entity is
// asked for whole, without a range, in one more attempt (the next one sends
// no If-Range, so it is asked whole once). HTTP_ATTEMPT_AGAIN, or -1.
int ask_whole(HttpExchange* ex) {
  free(ex->resume_validator);
  ex->resume_validator = nullptr;
  if (restart_download(ex) != 0) return -1;
  ex->attempt_budget++;
  ex->attempts_used++;
  return HTTP_ATTEMPT_AGAIN;
}

// A final 200, 201, 204 or 206: the status callback, then the body.
int complete_body(HttpExchange* ex) {
  HttpRequest* req = ex->request;
  if (ex->status == 204) ex->body_length = 0;
  // A 200 that also names a range is not kept: what it holds is in doubt.
  bool storable = ex->status == 200 && ex->range_total < 0;
  if (take_range(ex) != 0 || check_lengths(ex) != 0) return -1;
  if (joins_unconfirmed(ex)) {
    LOG_E("http partial answer not confirmed as the kept entity: asked whole\n");
    return ask_whole(ex);
  }
  if (keep_validator(ex) != 0) return -1;
  ex->body_offset = ex->range_first > 0 ? (uint64_t)ex->range_first : 0;
  ex->received = 0;
  if (http_notify(ex) != 0) return fail_status(ex, HTTP_CODE_CANCELED);
  ex->state = HTTP_STATE_BODY;
  ex->percent = 0;
  if (position_download(ex) != 0) return -1;
  if (!(req->flags & HTTP_HEAD) && ex->body_length != 0) {
    if (storable) http_cache_begin(ex);
    int r = ex->chunked ? http_read_chunked(ex) : http_read_plain(ex);
    http_cache_end(ex, r < 0);
    if (r < 0) return -1;
  }
  // A body without a length or chunks ends with the connection (or, by a
  // Content-Size, before the rest of it was read).
  ex->response_read = (req->flags & HTTP_HEAD) || ex->chunked || ex->body_length >= 0;
  if (ex->percent != 100) {
    ex->percent = 100;
    if (req->download_fd > 0 && http_finish_download(ex, 1, 0) != 0) return -1;
    return report_body(ex, nullptr, 0);
  }
  return 0;
}

// 416 to a resumed download whose file already holds the whole entity: the
// size asked from is the entity's total and the answer names the validator
// the file was begun with. Its body is not read: the connection is kept only
// when it has none.
int complete_range_done(HttpExchange* ex) {
  ex->response_read = !ex->chunked && ex->body_length == 0;
  if (http_finish_download(ex, 1, 0) != 0) return -1;
  ex->status = 200;
  http_set_status(ex, 200);
  ex->state = HTTP_STATE_BODY;
  ex->percent = 100;
  return report_body(ex, nullptr, 0);
}

// 416 to a resume. The partial file is committed only as the whole entity
// by size and validator; one the answer does not confirm is not trusted,
// and the entity is asked for whole, once. Anything else fails and removes
// the partial file.
int after_unsatisfiable(HttpExchange* ex) {
  HttpRequest* req = ex->request;
  if (req->range_start > 0 && req->range_start == ex->range_total && same_validator(ex)) {
    return complete_range_done(ex);
  }
  if (ex->partial_path && ex->resume_validator && req->download_fd > 0) return ask_whole(ex);
  http_finish_download(ex, 0, 1);
  return -1;
}

// After the headers: a result, or another attempt.
int after_headers(HttpExchange* ex) {
  uint32_t status = ex->status;
  switch (status) {
    case 200:
    case 201:
    case 204:
    case 206: return complete_body(ex);
    case 304: return 0;
    case 401:
    case 407:
      if (!(status == 401 ? ex->server_auth : ex->proxy_auth).received) {
        LOG_E("401/7 and no auth header\n");
        return -1;
      }
      // The next attempt carries the credentials. It is not counted against
      // the redirect limit; as a redirect forgets the challenge, each request
      // of the chain is retried so at most once.
      ex->attempt_budget++;
      ex->attempts_used++;
      return HTTP_ATTEMPT_AGAIN;
    case 416: return after_unsatisfiable(ex);
    default:
      // A new host may challenge again.
      http_challenges_free(&ex->server_auth);
      ex->attempts_used++;
      // Out of attempts: the status's row is the failure.
      return ex->attempts_used < ex->attempt_budget ? HTTP_ATTEMPT_AGAIN : -1;
  }
}

// Whether the status goes on to its headers; the others fail here.
bool reads_headers(HttpExchange* ex) {
  switch (ex->status) {
    case 200:
    case 201:
    case 204:
    case 206:
    case 304:
    case 416: return true;
    // A second refusal after credentials were sent fails (class 2).
    case 401:
      if (ex->server_auth.received) return false;
      http_trace(ex, "server requires authorization");
      return true;
    // Only the proxy's own challenge is answered, and once.
    case 407:
      if (ex->proxy_auth.received || !http_proxy_reads_request(ex)) return false;
      http_trace(ex, "proxy requires authorization");
      return true;
    default: return redirect_status(ex->status);
  }
}

}  // namespace

// ---- Body -----------------------------------------------------------------------------

int http_process_recv_data(HttpExchange* ex, int n) {
  if (ex->percent == 100) {
    LOG_BUG("http_process_recv_data", "progress called with 100%% (len %d)\n", n);
    return 0;
  }
  if (n == 0) return receive_end(ex);
  ex->received += n;
  int64_t total = announced_size(ex);
  if (total >= 0 && ex->received > total) {
    // Longer than announced: not the entity, and nothing worth resuming.
    LOG_E("http body longer than its size: %lld of %lld\n", (long long)ex->received, (long long)total);
    http_finish_download(ex, 0, 1);
    return fail_status(ex, HTTP_CODE_PROTOCOL);
  }
  const char* piece = ex->buf + ex->pos;
  size_t len = ex->chunked ? (size_t)n : ex->fill - ex->pos;
  if (ex->request->download_fd > 0) {
    int r = receive_to_file(ex, piece, len);
    if (!ex->chunked) ex->pos = ex->fill = 0;
    return r;
  }
  if (ex->collect) return receive_to_collection(ex, piece, len);
  return receive_to_memory(ex);
}

namespace {

// The n bytes that arrived last, as far as the Content-Length reaches:
// bytes past it are neither the body nor an answer of their own, whether
// they came in the body's last read or later, so they are dropped, and the
// connection that carried them is not kept. 0, or -1.
int take_plain(HttpExchange* ex, uint32_t n) {
  if (ex->body_length >= 0 && (int64_t)n > ex->body_length - ex->received) {
    const uint32_t surplus = n - (uint32_t)(ex->body_length - ex->received);
    LOG_E("http %u bytes past the Content-Length dropped\n", surplus);
    ex->fill -= surplus;
    n -= surplus;
    ex->connection_header = 0;
  }
  return n ? http_process_recv_data(ex, (int)n) : 0;
}

}  // namespace

// A plain body ends with its Content-Length, else with the stream: a
// Content-Size alone is checked against what the stream held, so the
// result does not depend on how the bytes fell into reads.
int http_read_plain(HttpExchange* ex) {
  if (ex->fill > ex->pos && take_plain(ex, ex->fill - ex->pos) != 0) return -1;
  while (ex->body_length < 0 || ex->received < ex->body_length) {
    if (ex->pos == ex->fill) ex->pos = ex->fill = 0;
    int n = http_read(ex);
    if (n < 0) return -1;
    if (n == 0) break;
    if (take_plain(ex, (uint32_t)n) != 0) return -1;
  }
  return http_process_recv_data(ex, 0);
}

int http_read_chunked(HttpExchange* ex) {
  if (ex->request->download_fd <= 0) {
    ex->collect_size = std::max<uint32_t>(HTTP_BUFFER_MIN, ex->buf_size);
    ex->collect_fill = 0;
    ex->collect = static_cast<char*>(malloc(ex->collect_size));
    if (!ex->collect) return fail_status(ex, HTTP_CODE_UNKNOWN);
  }
  int r = read_chunks(ex);
  free(ex->collect);
  ex->collect = nullptr;
  return r;
}

// ---- Status line and headers ------------------------------------------------------------

int http_read_status(HttpExchange* ex) {
  char* line = nullptr;
  if (http_readline(ex, &line, 0) < 0) return -1;
  int status = HTTP_CODE_PROTOCOL;
  if (strncmp(line, "HTTP", 4) == 0) {
    const char* p = line + 4;
    if (strncmp(p, "/1.0", 4) == 0 || strncmp(p, "/1.1", 4) == 0) p += 4;
    if (p[0] == ' ' && isdigit((unsigned char)p[1]) && isdigit((unsigned char)p[2]) && isdigit((unsigned char)p[3])) {
      status = (p[1] - '0') * 100 + (p[2] - '0') * 10 + (p[3] - '0');
    }
  }
  if (status != 200 && status != 204 && status != 206 && status != 304) http_set_status(ex, status);
  return status;
}

int http_next_header(HttpExchange* ex, char** value) {
  char* line = nullptr;
  int len = http_readline(ex, &line, 1);
  if (len < 0) {
    LOG_E("readline failed\n");
    return -1;
  }
  if (len == 0) return HTTP_HDR_END;
  char* colon = strchr(line, ':');
  if (!colon) return HTTP_HDR_OTHER;
  char* v = colon + 1;
  while (*v == ' ' || *v == '\t') v++;
  *value = v;
  return http_header_id(line, (size_t)(colon - line));
}

int http_finish_download(HttpExchange* ex, int commit, int discard) {
  HttpRequest* req = ex->request;
  const int fd = req->download_fd;
  req->download_fd = 0;
  if (!ex->partial_path || !ex->partial_taken) {
    if (fd > 0) close(fd);
    return 0;
  }
  ex->partial_taken = 0;
  int r = 0;
  if (commit) {
    // The partial file stays the download's until it is moved: no other
    // download takes it in between. A body that is whole but cannot be
    // placed leaves nothing for a resume.
    if (file_taken_place(&ex->partial, ex->partial_path, req->download_path) != 0) {
      int err = errno;
      LOG_E("http download rename failed: %d %s: %s\n", err, strerror(err), req->download_path);
      http_set_status(ex, HTTP_CODE_FILE);
      r = -1;
    }
  } else if (discard) {
    file_taken_remove(&ex->partial, ex->partial_path);
  } else if (file_give_back(&ex->partial, ex->partial_path) != 0) {
    int err = errno;
    LOG_E("Unable to give the temp download file back to its name %s: %s (errno %d)\n", ex->partial_path, strerror(err),
          err);
  }
  if (commit || discard) remove_validator(ex->partial_path);
  free(ex->partial_path);
  ex->partial_path = nullptr;
  return r;
}

char* http_validator_path(const char* partial_path) {
  char* path = nullptr;
  return asprintf(&path, "%s%s", partial_path, kValidatorSuffix) < 0 ? nullptr : path;
}

const char* http_response_validator(const HttpExchange* ex) {
  if (ex->etag && *ex->etag && strncmp(ex->etag, "W/", 2) != 0) return ex->etag;
  return ex->last_modified && *ex->last_modified ? ex->last_modified : nullptr;
}

void http_load_validator(HttpExchange* ex) {
  free(ex->resume_validator);
  ex->resume_validator = nullptr;
  char* path = http_validator_path(ex->partial_path);
  uint32_t size = 0;
  // Its own file only: a link at its name would send the text of the file
  // it names.
  char* text = path ? read_file_no_link(path, &size) : nullptr;
  free(path);
  // One header value: a kept text with a line break in it is not sent.
  if (text && (size > kValidatorMax || strlen(text) != size || strpbrk(text, "\r\n"))) {
    free(text);
    text = nullptr;
  }
  ex->resume_validator = text;
}

int http_handle_response(HttpExchange* ex) {
  int status = http_read_status(ex);
  if (status < 0 || status == HTTP_CODE_PROTOCOL) {
    // The class of what the read met (a cancel keeps the class so far); a
    // line that is no status line, or none before the end of the stream, is
    // a protocol error.
    if (ex->error_class == HTTP_ERR_NONE && !http_cancelled(ex->request)) http_set_status(ex, HTTP_CODE_PROTOCOL);
    return -1;
  }
  ex->status = (uint32_t)status;
  if ((status == 200 || status == 201) && restart_download(ex) != 0) return -1;
  if (!reads_headers(ex)) return -1;
  if (read_headers(ex) != 0) return -1;
  // A 304 has no body.
  ex->response_read = status == 304;
  // An entry under revalidation: a 304 serves it, any other status drops it.
  int cached = http_cache_revalidated(ex);
  if (cached != 1) return cached;
  return after_headers(ex);
}
