// The blocking form POST that the layers beside the services use through
// the HTTP area (engine/upcalls.h, HttpArea): an HttpRequest run on the
// calling thread, its answer judged by its status, its failure report and
// the origin of the URL that answered.
#include <strings.h>

#include <cstring>

#include "engine/upcalls.h"
#include "services/http.h"
#include "services/http_request.h"

namespace {

// One fetch's outcome, the request's user data.
struct FetchRun {
  HttpFetch* fetch;
  int32_t status;        // of the final response; 0: none arrived
  uint32_t error_class;  // of the failure report; 0: none
  int other_origin;      // the final URL's origin is not the asked URL's
};

// Same scheme, host (any case) and port.
int same_origin(const char* a, const char* b) {
  char host_a[256], host_b[256];
  uint16_t port_a = 0, port_b = 0;
  const char* path = nullptr;
  int tls_a = 0, tls_b = 0;
  if (!a || !b) return 0;
  if (httprequest_parse_url(a, host_a, sizeof host_a, &port_a, &path, &tls_a) != 0) return 0;
  if (httprequest_parse_url(b, host_b, sizeof host_b, &port_b, &path, &tls_b) != 0) return 0;
  return tls_a == tls_b && port_a == port_b && strcasecmp(host_a, host_b) == 0;
}

int on_status(HttpRequest* req, int, const HttpResponseInfo* info) {
  static_cast<FetchRun*>(req->user_data)->status = info->status;
  return 0;
}

int on_data(HttpRequest* req, int state, int percent_or_class, const char* data, size_t len) {
  FetchRun* run = static_cast<FetchRun*>(req->user_data);
  if (state == HTTP_STATE_DONE) {
    run->error_class = percent_or_class >= 1 ? (uint32_t)percent_or_class : (uint32_t)HTTP_ERR_UNKNOWN;
    return 0;
  }
  if (state != HTTP_STATE_BODY || !data || len == 0 || !run->fetch->on_data) return 0;
  return run->fetch->on_data(run->fetch->user, data, len);
}

void on_done(HttpRequest* req) {
  FetchRun* run = static_cast<FetchRun*>(req->user_data);
  run->other_origin = !same_origin(run->fetch->url, req->final_url);
}

}  // namespace

int http_fetch(HttpFetch* fetch) {
  if (!fetch || !fetch->url) return HTTP_ERR_BAD_URL;
  http_init();
  FetchRun run = {fetch, 0, 0, 1};
  HttpRequest req;
  memset(&req, 0, sizeof req);
  req.url = fetch->url;
  req.post = fetch->post;
  req.referer = fetch->referer;
  req.user_agent = fetch->user_agent;
  req.header_timeout = fetch->header_timeout_ms;
  req.body_timeout = fetch->body_timeout_ms;
  req.cert_check = "1";
  req.flags = HTTP_NO_STORE | HTTP_CACHE_BYPASS;
  req.data_cb = on_data;
  req.status_cb = on_status;
  req.done_cb = on_done;
  req.user_data = &run;
  if (http_request(&req) != 0) return HTTP_ERR_NO_MEMORY;
  if (run.error_class) return (int)run.error_class;
  if (run.other_origin) return HTTP_ERR_REDIRECT;
  return run.status == 200 ? 0 : (int)HTTP_ERR_PROTOCOL;
}
