// One HTTP exchange over a descriptor the test or fuzz target feeds (one end
// of a socket pair), without a request head or connect: the response side of
// the client driven directly.
#pragma once

#include <cstdlib>
#include <cstring>

#include "runtime/thread.h"
#include "services/http_exchange.h"

// Zeroes ex, gives it a receive buffer of HTTP_BUFFER_MIN bytes and the
// connection fd, and readies it for a response.
inline void http_exchange_open(HttpExchange* ex, HttpRequest* req, int fd) {
  memset(ex, 0, sizeof *ex);
  ex->request = req;
  ex->buf_size = HTTP_BUFFER_MIN;
  ex->buf = static_cast<char*>(malloc(ex->buf_size + 1));
  ex->own_conn.fd = fd;
  ex->conn = &ex->own_conn;
  ex->progress_interval_us = 100000;
}

// Readies ex for the next response on the same connection (what is left in
// the buffer stays).
inline void http_exchange_next(HttpExchange* ex) {
  ex->state = HTTP_STATE_HEADERS;
  ex->percent = 0;
  ex->chunked = 0;
  ex->received = 0;
  ex->body_length = ex->content_size = ex->range_first = ex->range_length = ex->range_total = -1;
  ex->response_start_us = now_us();
  if (!ex->total_start_us) ex->total_start_us = ex->response_start_us;
}

// Frees what the exchange owns (the descriptor stays open).
inline void http_exchange_free(HttpExchange* ex) {
  free(ex->buf);
  free(ex->collect);
  free(ex->content_type);
  free(ex->content_encoding);
  free(ex->etag);
  free(ex->last_modified);
  free(ex->file_name);
  free(ex->resume_validator);
  free(ex->current_url);
  http_url_free(&ex->url);
  http_challenges_free(&ex->server_auth);
  http_challenges_free(&ex->proxy_auth);
  memset(ex, 0, sizeof *ex);
}
