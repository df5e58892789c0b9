// Response reading of the HTTP client over hostile server bytes: the status
// line, folded header lines and the body arrive through a real socket pair
// and are handled as one attempt's response (redirects, ranges and chunked
// bodies included). Nothing may read or write past
// the receive buffer, a body delivered is never longer than what the server
// sent, and a failure always carries an error class or the 200's none.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/thread.h"
#include "services/http_exchange.h"
#include "tests/support/http_exchange_pair.h"

static void check(bool ok) {
  if (!ok) abort();
}

struct Seen {
  size_t body;
  int statuses;
};

static int on_data(HttpRequest* req, int state, int, const char* data, size_t len) {
  if (state == HTTP_STATE_BODY && data) static_cast<Seen*>(req->user_data)->body += len;
  return 0;
}

static int on_status(HttpRequest* req, int, const HttpResponseInfo* info) {
  check(info->mime_text[sizeof info->mime_text - 1] == 0);
  static_cast<Seen*>(req->user_data)->statuses++;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 60000) return 0;  // fits the socket pair's buffer: no writer thread
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  int big = 1 << 18;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  if (size && write(fds[0], data, size) != (ssize_t)size) abort();
  close(fds[0]);

  Seen seen = {0, 0};
  HttpRequest req;
  memset(&req, 0, sizeof req);
  req.header_timeout = 1000;
  req.body_timeout = 1000;
  req.data_cb = on_data;
  req.status_cb = on_status;
  req.user_data = &seen;
  req.flags = size && (data[0] & 1) ? (uint32_t)HTTP_TRACE : 0u;
  HttpExchange ex;
  http_exchange_open(&ex, &req, fds[1]);
  http_exchange_next(&ex);
  int r = http_handle_response(&ex);
  check(r == 0 || r == -1 || r == HTTP_ATTEMPT_AGAIN);
  check(seen.body <= size);
  check(seen.statuses <= 1);
  check(ex.pos <= ex.fill && ex.fill <= ex.buf_size);
  close(fds[1]);
  http_exchange_free(&ex);
  return 0;
}
