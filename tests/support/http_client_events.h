// Shared pieces of the HTTP client's tests: temporary folders and files, a
// record of what the request callbacks saw, a request embedded in a
// container that its done callback frees, and loopback servers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/ssl.h"
#include "services/http_request.h"
#include "support/http_test_server.h"
#include "support/temp_folder.h"

std::string read_all(const std::string& path);
// The partial file of a download of url to path (temp: its temporary
// folder, "" for none), as the client names it (http_partial_path).
std::string partial_path_of(const std::string& url, const std::string& path, const std::string& temp = "");
void write_all(const std::string& path, const std::string& bytes);
// n bytes of a pattern that differs by seed and repeats only after 64 KiB.
std::string pattern(size_t n, unsigned seed);
void replace_all(std::string* s, const std::string& from, const std::string& to);

// What the callbacks saw, in order.
struct Events {
  std::mutex mu;
  std::vector<std::string> order;  // "status", "upload", "body", "fail", "done"
  std::string body;
  std::vector<size_t> pieces;      // lengths of the body reports with data
  std::vector<int> body_percents;  // percentage of every body report
  int fails = 0;
  int dones = 0;
  int fail_class = -1;
  std::string fail_text;
  int status = 0;
  int64_t length = -2;
  uint64_t offset = 0;
  std::string content_type;
  std::string content_encoding, file_name, etag;  // of the status report ("(none)" when absent)
  int32_t max_age = -1;
  uint32_t cache_control = 0;
  int last_upload_percent = -1;
  int last_body_percent = -1;
  std::string final_url;
  std::atomic<int> status_seen{0};
  std::atomic<int> done_seen{0};
  int cancel_body_below = -1;  // answer 1 to a body report at this percentage or below
  int cancel_body_from = 101;  // answer 1 to a body report at this percentage or above
  int cancel_body_at_100 = 0;  // answer 1 to the 100 percent report
};

// A request embedded in a container that the done callback frees: anything
// the client does with the record after done is a use after free.
struct Container {
  HttpRequest req;
  std::string url, proxy, post, download, temp, upload;
  Events* ev;
};

int on_data(HttpRequest* req, int state, int percent, const char* data, size_t len);
int on_status(HttpRequest* req, int, const HttpResponseInfo* info);
void on_done(HttpRequest* req);
// A container whose callbacks record into ev (its user data).
Container* new_container(Events* ev, const std::string& url);
std::string joined(const std::vector<std::string>& v);
// The order without repeated progress reports.
std::string shape(Events* ev);

struct PlainServer {
  HttpTestServer server;
  PlainServer() { EXPECT_EQ(0, http_test_server_start(&server, nullptr)); }
  ~PlainServer() { http_test_server_stop(&server); }
  std::string url(const std::string& path) { return http_test_server_url(&server, path); }
};

// TLS (or, with HTS_TLS_EITHER, TLS and plain HTTP on one port).
struct TlsServer {
  HttpTestServer server;
  explicit TlsServer(const char* cert_host = "127.0.0.1", bool trust = true, HtsTls mode = HTS_TLS) {
    HttpTestServerConfig cfg;
    cfg.tls = mode;
    cfg.cert_host = cert_host;
    EXPECT_EQ(0, http_test_server_start(&server, &cfg));
    if (trust) {
      EXPECT_EQ(0, ssl_set_ca_location(server.ca_path, nullptr));
    }
  }
  ~TlsServer() { http_test_server_stop(&server); }
  std::string url(const std::string& path) { return http_test_server_url(&server, path); }
};
