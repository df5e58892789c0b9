// The HTTP client's response handling: the status line, the header lines
// the client acts on, the status callback, and a body of known or
// open-ended length into a download file or to the data callback.
// Final statuses are 200, 204 and 206; every other status fails the request
// with its row of the status table.
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/log.h"
#include "runtime/thread.h"
#include "services/http_exchange.h"

namespace {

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
  if (timeout > 0) ex->keepalive_seconds = (int32_t)timeout;
  if (max > 0 && ex->conn) ex->conn->remaining_uses = (int32_t)max;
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

// One header line by its id.
void take_header(HttpExchange* ex, int id, const char* value) {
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
    case HTTP_HDR_CONTENT_DISPOSITION: take_disposition(ex, value); break;
    case HTTP_HDR_CACHE_CONTROL: take_cache_control(ex, value); break;
    default: break;
  }
}

int read_headers(HttpExchange* ex) {
  char* value = nullptr;
  int id;
  while ((id = http_next_header(ex, &value)) > HTTP_HDR_END) take_header(ex, id, value);
  if (id < 0) {
    http_set_status(ex, HTTP_CODE_PROTOCOL);
    return -1;
  }
  return 0;
}

// A state 3 report: a piece of data, or none for pure progress.
int report_body(HttpExchange* ex, const char* data, size_t len) {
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

// New body bytes (the unread part of the buffer) into the download file.
int receive_to_file(HttpExchange* ex) {
  if (write_download(ex, ex->buf + ex->pos, ex->fill - ex->pos) != 0) return -1;
  ex->pos = ex->fill = 0;
  int grew = http_update_progress(ex);
  if (ex->percent == 100) http_finish_download(ex, 1, 0);
  if (ex->percent == 100 || (grew && now_us() - ex->last_progress_us > ex->progress_interval_us)) {
    return report_body(ex, nullptr, 0);
  }
  return 0;
}

// New body bytes for the data callback: reported once the buffer is full or
// the body is complete.
int receive_to_memory(HttpExchange* ex) {
  http_update_progress(ex);
  if (ex->fill < ex->buf_size && ex->percent < 100) return 0;
  int r = report_body(ex, ex->buf + ex->pos, ex->fill - ex->pos);
  ex->pos = ex->fill = 0;
  return r;
}

// The end of the body before its announced end (or without one).
int receive_end(HttpExchange* ex) {
  if (ex->request->download_fd > 0) {
    if (ex->body_length < 0 && ex->content_size < 0) ex->percent = 100;
    http_finish_download(ex, 1, 0);
    return report_body(ex, nullptr, 0);
  }
  int r = report_body(ex, ex->fill > ex->pos ? ex->buf + ex->pos : nullptr, ex->fill - ex->pos);
  ex->pos = ex->fill = 0;
  return r;
}

// Accounts for n new body bytes (0: the body ended) and delivers them.
int process_recv_data(HttpExchange* ex, int n) {
  if (ex->percent == 100) {
    LOG_BUG("http_process_recv_data", "progress called with 100%% (len %d)\n", n);
    return 0;
  }
  if (n == 0) return receive_end(ex);
  ex->received += n;
  if (ex->body_length >= 0 && ex->received > ex->body_length) {
    http_trace(ex, "len %lld exceeded content len %lld", (long long)ex->received, (long long)ex->body_length);
    http_set_status(ex, HTTP_CODE_PROTOCOL);
    return -1;
  }
  return ex->request->download_fd > 0 ? receive_to_file(ex) : receive_to_memory(ex);
}

int read_plain(HttpExchange* ex) {
  if (ex->fill > ex->pos && process_recv_data(ex, (int)(ex->fill - ex->pos)) != 0) return -1;
  while (ex->percent < 100) {
    if (ex->pos == ex->fill) ex->pos = ex->fill = 0;
    int n = http_read(ex);
    if (n < 0) return -1;
    if (process_recv_data(ex, n) != 0) return -1;
    if (n == 0) break;
  }
  return 0;
}

// The status callback, then the body.
int complete(HttpExchange* ex) {
  HttpRequest* req = ex->request;
  if (ex->status == 204) ex->body_length = 0;
  ex->received = 0;
  if (http_notify(ex) != 0) {
    http_set_status(ex, HTTP_CODE_CANCELED);
    return -1;
  }
  ex->state = HTTP_STATE_BODY;
  ex->percent = 0;
  if (!(req->flags & HTTP_HEAD) && ex->body_length != 0 && read_plain(ex) != 0) return -1;
  if (ex->percent != 100) {
    ex->percent = 100;
    if (req->download_fd > 0) http_finish_download(ex, 1, 0);
    return report_body(ex, nullptr, 0);
  }
  return 0;
}

}  // namespace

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

void http_finish_download(HttpExchange* ex, int commit, int discard) {
  HttpRequest* req = ex->request;
  if (req->download_fd > 0) close(req->download_fd);
  req->download_fd = 0;
  if (!ex->partial_path) return;
  if (commit && rename(ex->partial_path, req->download_path) != 0) {
    LOG_E("http download rename failed: %d\n", errno);
  }
  if (discard) unlink(ex->partial_path);
  free(ex->partial_path);
  ex->partial_path = nullptr;
}

int http_handle_response(HttpExchange* ex) {
  int status = http_read_status(ex);
  if (status < 0) return -1;
  ex->status = (uint32_t)status;
  if (status != 200 && status != 204 && status != 206) return -1;
  if (read_headers(ex) != 0) return -1;
  return complete(ex);
}
