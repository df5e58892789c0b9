// The HTTP client's chunked body reader over hostile server bytes: size
// lines, extensions, chunk data and trailers arrive through a real socket
// pair. The first input byte chooses the delivery: bit 0 a download file
// (/dev/null), else the collection to the data callback; bit 1 an announced
// Content-Size. Nothing may read or write past the receive buffer or the
// collection, and the bytes delivered never exceed what the server sent.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/server_stream.h"
#include "services/http_exchange.h"
#include "tests/support/http_exchange_pair.h"

static void check(bool ok) {
  if (!ok) abort();
}

static int on_data(HttpRequest* req, int state, int percent, const char* data, size_t len) {
  if (state != HTTP_STATE_BODY) return 0;
  check(percent >= 0 && percent <= 100);
  if (data) *static_cast<size_t*>(req->user_data) += len;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kServerStreamMax) return 0;
  int fds[2];
  if (server_stream_open(data + 1, size - 1, fds) != 0) return 0;
  size_t delivered = 0;
  HttpRequest req;
  memset(&req, 0, sizeof req);
  req.body_timeout = 1000;
  req.data_cb = on_data;
  req.user_data = &delivered;
  if (data[0] & 1) req.download_fd = open("/dev/null", O_WRONLY);
  HttpExchange ex;
  http_exchange_open(&ex, &req, fds[0]);
  http_exchange_next(&ex);
  ex.state = HTTP_STATE_BODY;
  ex.chunked = 1;
  if (data[0] & 2) ex.content_size = 1000;
  int r = http_read_chunked(&ex);
  check(r == 0 || r == -1);
  check(delivered <= size);
  check(ex.pos <= ex.fill && ex.fill <= ex.buf_size);
  check(ex.collect == nullptr);
  if (req.download_fd > 0) close(req.download_fd);
  close(fds[0]);
  close(fds[1]);
  http_exchange_free(&ex);
  return 0;
}
