// The HTTP client against a loopback nginx, side by side with libcurl on the
// same server, files and target folder (libcurl is measured when the build
// found it: scripts/install-deps.sh --bench).
//
//   BM_File/kestro, BM_File/curl      100 MB into a download file (bytes_per_second)
//   BM_Memory/kestro, BM_Memory/curl  100 MB into a buffer in memory (bytes_per_second)
//   BM_SmallGets/kestro, .../curl     10,000 GETs of a 1 KB file, each on a new
//                                     connection (items_per_second)
//   BM_KeepAliveGets/kestro, .../curl 10,000 GETs of the 1 KB file on kept-alive
//                                     connections: the client's keep-alive pool,
//                                     libcurl reusing its connection (items_per_second)
//
// Both clients copy a body into memory the same way (one memcpy into a
// buffer made beforehand) and write a file through their own file path.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(KESTRO_HAVE_CURL)
#include <curl/curl.h>
#endif

#include "services/http.h"
#include "services/http_request.h"
#include "support/nginx_fixture.h"

namespace {

const size_t kLargeSize = 100u << 20;
const size_t kSmallSize = 1024;
const int kSmallGets = 10000;

struct Setup {
  NginxFixture nginx;
  std::string base;    // "http://127.0.0.1:<port>/"
  std::string folder;  // where download files go
  std::vector<char> memory = std::vector<char>(kLargeSize);
  int ok = 0;
};

Setup* g_setup = nullptr;

// nginx ends with the program.
void stop_nginx() {
  if (g_setup && g_setup->nginx.pid > 0) nginx_fixture_stop(&g_setup->nginx);
}

Setup* setup() {
  if (g_setup) return g_setup;
  Setup* s = g_setup = new Setup();
  if (!nginx_binary() || nginx_fixture_start(&s->nginx) != 0) return s;
  atexit(stop_nginx);
  std::string large(kLargeSize, 0);
  for (size_t i = 0; i < kLargeSize; i++) large[i] = (char)((i * 131 + (i >> 12)) & 0xff);
  if (nginx_fixture_write(&s->nginx, "large.bin", large) != 0) return s;
  if (nginx_fixture_write(&s->nginx, "small.bin", large.substr(0, kSmallSize)) != 0) return s;
  s->base = "http://127.0.0.1:" + std::to_string(s->nginx.port) + "/";
  s->folder = std::string(s->nginx.dir) + "/downloads";
  std::string cmd = "mkdir -p '" + s->folder + "'";
  if (system(cmd.c_str()) != 0) return s;
  http_init();
  s->ok = 1;
  return s;
}

// ---- kestro ---------------------------------------------------------------------------

struct Sink {
  char* at;
  size_t len;
  size_t cap;
};

int sink_data(HttpRequest* req, int state, int, const char* data, size_t len) {
  Sink* sink = static_cast<Sink*>(req->user_data);
  if (state != HTTP_STATE_BODY || !data) return 0;
  if (sink->len + len > sink->cap) return 1;
  memcpy(sink->at + sink->len, data, len);
  sink->len += len;
  return 0;
}

// One GET; the body into the sink or the download path; with keep_alive the
// connection comes from and goes back to the keep-alive pool. The body
// length, or -1.
int64_t kestro_get(const std::string& url, Sink* sink, const char* download, bool keep_alive = false) {
  HttpRequest req;
  memset(&req, 0, sizeof req);
  req.url = url.c_str();
  req.download_path = download;
  req.user_data = sink;
  req.data_cb = sink ? sink_data : nullptr;
  req.buffer_size = 131072;
  req.flags = keep_alive ? 0u : uint32_t(HTTP_NO_KEEPALIVE);
  if (http_request(&req) != 0) return -1;
  return sink ? (int64_t)sink->len : 0;
}

// ---- libcurl --------------------------------------------------------------------------

#if defined(KESTRO_HAVE_CURL)
size_t curl_sink(char* data, size_t size, size_t n, void* user) {
  Sink* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  if (sink->len + len > sink->cap) return 0;
  memcpy(sink->at + sink->len, data, len);
  sink->len += len;
  return len;
}

// A new connection for every request, as the kestro side makes, unless
// keep_alive: the handle then reuses its connection.
CURL* curl_handle(bool keep_alive = false) {
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, keep_alive ? 0L : 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, keep_alive ? 0L : 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 131072L);
  return c;
}

int64_t curl_get(CURL* c, const std::string& url, Sink* sink, const char* download) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  FILE* f = nullptr;
  if (download) {
    // As the kestro side: the old file goes first, the new one is written
    // from nothing (no truncation of the last run's file on the clock).
    unlink(download);
    f = fopen(download, "wb");
    if (!f) return -1;
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, (curl_write_callback) nullptr);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, f);
  } else {
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, curl_sink);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, sink);
  }
  CURLcode r = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (f) fclose(f);
  if (r != CURLE_OK || status != 200) return -1;
  return sink ? (int64_t)sink->len : 0;
}
#endif

enum Client { KESTRO, CURL_CLIENT, KESTRO_KEEPALIVE, CURL_KEEPALIVE };

bool is_curl(Client client) { return client == CURL_CLIENT || client == CURL_KEEPALIVE; }

// One download by the client; -1 on failure.
int64_t get(Client client, void* curl, const std::string& url, Sink* sink, const char* download) {
#if defined(KESTRO_HAVE_CURL)
  if (is_curl(client)) return curl_get(static_cast<CURL*>(curl), url, sink, download);
#else
  (void)curl;
#endif
  if (is_curl(client)) return -1;
  return kestro_get(url, sink, download, client == KESTRO_KEEPALIVE);
}

// Runs the benchmark body with the client's handle, or skips it.
template <typename Body>
void with_client(benchmark::State& state, Client client, Body body) {
  Setup* s = setup();
  if (!s->ok) {
    state.SkipWithError("nginx is not installed or did not start");
    return;
  }
  void* curl = nullptr;
#if defined(KESTRO_HAVE_CURL)
  if (is_curl(client)) curl = curl_handle(client == CURL_KEEPALIVE);
#else
  if (is_curl(client)) {
    state.SkipWithError("libcurl was not found at build time");
    return;
  }
#endif
  body(s, curl);
#if defined(KESTRO_HAVE_CURL)
  if (curl) curl_easy_cleanup(static_cast<CURL*>(curl));
#endif
}

void BM_File(benchmark::State& state, Client client) {
  with_client(state, client, [&](Setup* s, void* curl) {
    std::string path = s->folder + (client == KESTRO ? "/kestro.bin" : "/curl.bin");
    for (auto _ : state) {
      if (get(client, curl, s->base + "large.bin", nullptr, path.c_str()) < 0) {
        state.SkipWithError("download failed");
        return;
      }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kLargeSize);
  });
}

void BM_Memory(benchmark::State& state, Client client) {
  with_client(state, client, [&](Setup* s, void* curl) {
    for (auto _ : state) {
      Sink sink = {s->memory.data(), 0, s->memory.size()};
      if (get(client, curl, s->base + "large.bin", &sink, nullptr) != (int64_t)kLargeSize) {
        state.SkipWithError("download failed");
        return;
      }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kLargeSize);
  });
}

void BM_SmallGets(benchmark::State& state, Client client) {
  with_client(state, client, [&](Setup* s, void* curl) {
    std::string url = s->base + "small.bin";
    for (auto _ : state) {
      for (int i = 0; i < kSmallGets; i++) {
        Sink sink = {s->memory.data(), 0, s->memory.size()};
        if (get(client, curl, url, &sink, nullptr) != (int64_t)kSmallSize) {
          state.SkipWithError("GET failed");
          return;
        }
      }
    }
    state.SetItemsProcessed((int64_t)state.iterations() * kSmallGets);
  });
}

// The same GETs as BM_SmallGets on kept-alive connections.
void BM_KeepAliveGets(benchmark::State& state, Client client) { BM_SmallGets(state, client); }

BENCHMARK_CAPTURE(BM_File, kestro, KESTRO)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_File, curl, CURL_CLIENT)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_Memory, kestro, KESTRO)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_Memory, curl, CURL_CLIENT)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_SmallGets, kestro, KESTRO)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_SmallGets, curl, CURL_CLIENT)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

BENCHMARK_CAPTURE(BM_KeepAliveGets, kestro, KESTRO_KEEPALIVE)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_KeepAliveGets, curl, CURL_KEEPALIVE)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
