// Shared pieces of the HTTP client's tests.
#include "support/http_client_events.h"

#include <cstring>
#include <fstream>
#include <sstream>

// An empty temp is passed as null, so the client sees no temporary folder rather than an empty
// name. The name returned is freed here, and null becomes "".
std::string partial_path_of(const std::string& url, const std::string& path, const std::string& temp) {
  HttpRequest req = {};
  req.url = url.c_str();
  req.download_path = path.c_str();
  req.temp_folder = temp.empty() ? nullptr : temp.c_str();
  char* name = http_partial_path(&req);
  std::string partial = name ? name : "";
  free(name);
  return partial;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_all(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, 0);
  // The i >> 8 term shifts each 256-byte block by one, so blocks differ: with seed 1, byte 0 is 7
  // and byte 256 is 8.
  for (size_t i = 0; i < n; i++) s[i] = (char)((i * 131 + seed * 7 + (i >> 8)) & 0xff);
  return s;
}

void replace_all(std::string* s, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a to that contains from is not replaced again.
  // from must not be empty, since it would match without end.
  for (size_t at = s->find(from); at != std::string::npos; at = s->find(from, at + to.size())) {
    s->replace(at, from.size(), to);
  }
}

int on_data(HttpRequest* req, int state, int percent, const char* data, size_t len) {
  Events* ev = static_cast<Events*>(req->user_data);
  std::lock_guard<std::mutex> lock(ev->mu);
  if (state == HTTP_STATE_UPLOAD) {
    ev->order.push_back("upload");
    ev->last_upload_percent = percent;
    return 0;
  }
  if (state == HTTP_STATE_BODY) {
    ev->order.push_back("body");
    ev->last_body_percent = percent;
    ev->body_percents.push_back(percent);
    if (data) {
      ev->body.append(data, len);
      ev->pieces.push_back(len);
    }
    // The 100 percent report has its own switch and skips the range test below.
    if (percent == 100) return ev->cancel_body_at_100;
    return percent <= ev->cancel_body_below || percent >= ev->cancel_body_from ? 1 : 0;
  }
  ev->order.push_back("fail");
  ev->fails++;
  // In a failure report the percent argument carries the failure class.
  ev->fail_class = percent;
  ev->fail_text = data ? std::string(data, len) : std::string("(none)");
  return 0;
}

int on_status(HttpRequest* req, int, const HttpResponseInfo* info) {
  Events* ev = static_cast<Events*>(req->user_data);
  std::lock_guard<std::mutex> lock(ev->mu);
  ev->order.push_back("status");
  ev->status = info->status;
  ev->length = info->length;
  ev->offset = info->offset;
  ev->content_type = info->content_type ? info->content_type : "";
  ev->content_encoding = info->content_encoding ? info->content_encoding : "(none)";
  ev->file_name = info->file_name ? info->file_name : "(none)";
  ev->etag = info->etag ? info->etag : "(none)";
  ev->max_age = info->max_age;
  ev->cache_control = info->cache_control;
  // Set after the fields, so a test that sees it finds them filled.
  ev->status_seen = 1;
  return 0;
}

void on_done(HttpRequest* req) {
  // The cast holds because req is the first member of Container.
  Container* c = reinterpret_cast<Container*>(req);
  Events* ev = c->ev;
  {
    std::lock_guard<std::mutex> lock(ev->mu);
    ev->order.push_back("done");
    ev->dones++;
    ev->final_url = req->final_url ? req->final_url : "";
  }
  delete c;
  // Comes last, after the unlock and the delete: a test that sees it may destroy ev at once, so ev
  // must not be touched afterwards.
  ev->done_seen = 1;
}

Container* new_container(Events* ev, const std::string& url) {
  Container* c = new Container();
  memset(&c->req, 0, sizeof c->req);
  c->ev = ev;
  c->url = url;
  // Points into the container's own copy, so the caller's string may go away while the request
  // runs.
  c->req.url = c->url.c_str();
  c->req.user_data = ev;
  c->req.data_cb = on_data;
  c->req.status_cb = on_status;
  c->req.done_cb = on_done;
  return c;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& e : v) s += (s.empty() ? "" : " ") + e;
  return s;
}

// The order without repeated progress reports.
std::string shape(Events* ev) {
  // Reads order without the lock, so call it once the callbacks have ended. "body body done"
  // becomes "body done".
  std::vector<std::string> v;
  for (const std::string& e : ev->order) {
    if (v.empty() || v.back() != e) v.push_back(e);
  }
  return joined(v);
}
