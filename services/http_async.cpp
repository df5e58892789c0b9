// Asynchronous HTTP requests: a record made independent of its caller (one
// block with copies of its texts) runs on the HTTP job queue or on a thread
// of its own, and is freed after its done callback unless it is embedded.
#include <cstdlib>
#include <cstring>

#include "runtime/jobq.h"
#include "runtime/log.h"
#include "runtime/thread.h"
#include "services/http.h"
#include "services/http_exchange.h"
#include "services/http_pool.h"
#include "services/http_request.h"

namespace {

const uint32_t kQueueWorkers = 4;
// The name of a thread while it runs requests: not the name of the engine's
// worker that may have made it.
const char kThreadName[] = "kestro-http";

JobQueue* g_http_queue = nullptr;  // atomic: made once by http_queue_init, lives as long as the process

// The text fields copied into the owned block.
const char* HttpRequest::*const kCopiedTexts[] = {
    &HttpRequest::url,           &HttpRequest::proxy,       &HttpRequest::post_type,
    &HttpRequest::cookie,        &HttpRequest::cert_check,  &HttpRequest::temp_folder,
    &HttpRequest::download_path, &HttpRequest::upload_path, &HttpRequest::upload_field,
    &HttpRequest::offset_field,  &HttpRequest::upload_name, &HttpRequest::upload_type,
    &HttpRequest::extra_header,  &HttpRequest::etag,        &HttpRequest::user_agent,
    &HttpRequest::referer,       &HttpRequest::origin,      &HttpRequest::accept_encoding,
    &HttpRequest::accept,
};

// Copies every text and the post body into one block the record owns; the
// post length is then always set. 0, or -1 when the block cannot be had.
int copy_texts(HttpRequest* req) {
  size_t total = 0;
  for (const char* HttpRequest::*field : kCopiedTexts) {
    if (req->*field) total += strlen(req->*field) + 1;
  }
  if (req->post) {
    if (req->post_length == 0) req->post_length = (uint32_t)strlen(req->post);
    total += (size_t)req->post_length + 1;
  }
  char* block = static_cast<char*>(malloc(total ? total : 1));
  if (!block) return -1;
  char* at = block;
  for (const char* HttpRequest::*field : kCopiedTexts) {
    if (!(req->*field)) continue;
    size_t len = strlen(req->*field) + 1;
    memcpy(at, req->*field, len);
    req->*field = at;
    at += len;
  }
  if (req->post) {
    memcpy(at, req->post, req->post_length);
    at[req->post_length] = 0;
    req->post = at;
  }
  req->owned_copies = block;
  return 0;
}

void* request_thread(void* request) {
  thread_set_name(kThreadName);
  http_request_run(static_cast<HttpRequest*>(request));
  return nullptr;
}

}  // namespace

int http_request_run(HttpRequest* req) {
  // The done callback may free a container that embeds the record: the flag
  // is read before the request runs.
  uint32_t embedded = req->embedded;
  http_request_reported(req);
  if (!embedded) free(req);
  return 0;
}

int http_job_handler(void* request) {
  thread_set_name(kThreadName);
  return http_request_run(static_cast<HttpRequest*>(request));
}

void http_queue_init(void) {
  // Non-blocking: an idle worker ends; the next request starts one again.
  JobQueue* q = jobq_create(http_job_handler, kQueueWorkers, 0, 0);
  if (!q) LOG_E("http job queue not created\n");
  __atomic_store_n(&g_http_queue, q, __ATOMIC_RELEASE);
  http_keepalive_init();
}

int http_request_async(HttpRequest* req, int copy, int queued) {
  HttpRequest before = *req;
  if (copy && copy_texts(req) != 0) return -1;
  req->job.next = nullptr;
  req->job.payload = req;
  if (queued) {
    http_init();
    JobQueue* q = __atomic_load_n(&g_http_queue, __ATOMIC_ACQUIRE);
    if (q) {
      jobq_add(q, &req->job, 0);
      return 0;
    }
  } else if (thread_start(request_thread, req) == 0) {
    return 0;
  }
  // Not handed over: the record goes back to the caller as it was.
  LOG_E("http request not started\n");
  if (copy) free(req->owned_copies);
  *req = before;
  return -1;
}

int http_request_queue(HttpRequest* req, int copy) { return http_request_async(req, copy, 1); }

int http_request_thread(HttpRequest* req, int copy) { return http_request_async(req, copy, 0); }

int http_request_unqueue(HttpRequest* req) {
  JobQueue* q = __atomic_load_n(&g_http_queue, __ATOMIC_ACQUIRE);
  if (!q || jobq_remove(q, &req->job) != 0) return -1;
  if (thread_start(request_thread, req) == 0) return 0;
  LOG_E("cancelled http request left queued: no thread to end it on\n");
  jobq_add(q, &req->job, 1);
  return -1;
}
