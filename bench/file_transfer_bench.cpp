// File transfers against a loopback nginx, side by side with libcurl on the
// same server, files and folder (libcurl is measured when the build found
// it: scripts/install-deps.sh --bench).
//
//   BM_Download/kestro, BM_Download/curl  a 100 MB GET into a file (bytes_per_second)
//   BM_Upload/kestro, BM_Upload/curl      a 100 MB multipart POST of a file with the
//                                         storage form's fields, answered by a location
//                                         with a fixed JSON reply (bytes_per_second)
//   BM_Resume/kestro                      a resumed download of a file whose partial file
//                                         holds its first 1 GiB (no blocks: a hole), from
//                                         the start to the answer's headers, where the
//                                         status callback ends it (the partial file stays)
//
// The kestro side is the whole file-transfer path: registration, the
// request on the HTTP job queue, progress, the reply's parse and the
// outcome, which the benchmark waits for.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#if defined(KESTRO_HAVE_CURL)
#include <curl/curl.h>
#endif

#include "engine/capi.h"
#include "engine/records.h"
#include "services/areas.h"
#include "services/file_transfer.h"
#include "services/http.h"
#include "services/http_request.h"
#include "support/nginx_fixture.h"

namespace {

const size_t kLargeSize = 100u << 20;
// The resumed file: its partial file's size and what is left to fetch.
const off_t kResumedSize = (off_t)1 << 30;
const off_t kResumedRest = 1 << 20;
const int32_t kType = 1;
const uint32_t kOutcomesOnly = 0x4000;
const char kReply[] = "{\"result\":true,\"url\":\"http://127.0.0.1/files/1\"}";

// The engine for the kestro side: outcomes of typed transfers arrive as
// status updates.
class BenchEngine : public CAPI {
 public:
  BenchEngine() : CAPI(nullptr, 0) { services_setup(this); }
  int32_t prepare_message_bundle(MessageParams*, const char*, RichInfo* rich, int32_t) override {
    if (rich->progress != 100 && rich->progress >= 0) return 0;
    std::lock_guard<std::mutex> g(mu);
    outcome = rich->progress;
    url = rich->fileurl ? rich->fileurl : "";
    cv.notify_all();
    return 0;
  }
  // Starts the transfer and waits for its outcome: 100, or -1.
  int run(uint64_t id, const char* path, const char* file_url) {
    {
      std::lock_guard<std::mutex> g(mu);
      outcome = 0;
    }
    if (file_transfer_add(id, kType, kOutcomesOnly, path, file_url) < 0) return -1;
    if (file_transfer_start(id, kType, nullptr, nullptr) != 0) return -1;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [this] { return outcome != 0; });
    return outcome;
  }
  std::mutex mu;
  std::condition_variable cv;
  int outcome = 0;
  std::string url;
};

struct Setup {
  NginxFixture nginx;
  std::string base;    // "http://127.0.0.1:<port>/"
  std::string folder;  // the data folder: downloads and the upload's source
  std::string source;  // the 100 MB file uploaded
  int resume_ok = 0;   // the resumed file and its partial file are in place
  BenchEngine* engine = nullptr;
  uint64_t next_id = 1;
  int ok = 0;
};

Setup* g_setup = nullptr;

// nginx ends with the program.
void stop_nginx() {
  if (g_setup && g_setup->nginx.pid > 0) nginx_fixture_stop(&g_setup->nginx);
}

// The storage endpoint: reads the whole upload and answers fixed JSON.
std::string upload_location() {
  return std::string("    location = /api/api.php {\n      client_max_body_size 0;\n") +
         "      default_type application/json;\n      return 200 '" + kReply + "';\n    }\n";
}

int make_engine(Setup* s) {
  s->engine = new BenchEngine();  // engines live as long as the process
  Blob root;
  memset(&root, 0, sizeof root);
  root.data = (uint8_t*)s->folder.c_str();
  root.len = (uint32_t)s->folder.size();
  if (s->engine->set_path(&root, nullptr, 0) != 0) return -1;
  s->engine->token.text = "bench-token";
  return s->engine->file_transfer_set_url((s->base + "api/api.php").c_str(), "bench-auth");
}

Setup* setup() {
  if (g_setup) return g_setup;
  Setup* s = g_setup = new Setup();
  s->nginx.server_extra = upload_location();
  if (!nginx_binary() || nginx_fixture_start(&s->nginx) != 0) return s;
  atexit(stop_nginx);
  std::string large(kLargeSize, 0);
  for (size_t i = 0; i < kLargeSize; i++) large[i] = (char)((i * 131 + (i >> 12)) & 0xff);
  if (nginx_fixture_write(&s->nginx, "large.bin", large) != 0) return s;
  s->base = "http://127.0.0.1:" + std::to_string(s->nginx.port) + "/";
  s->folder = std::string(s->nginx.dir) + "/data";
  s->source = s->folder + "/source.bin";
  std::string cmd = "mkdir -p '" + s->folder + "'";
  if (system(cmd.c_str()) != 0) return s;
  FILE* f = fopen(s->source.c_str(), "wb");
  if (!f || fwrite(large.data(), 1, large.size(), f) != large.size()) {
    if (f) fclose(f);
    return s;
  }
  fclose(f);
  http_init();
  if (make_engine(s) != 0) return s;
  s->ok = 1;
  return s;
}

// ---- kestro ---------------------------------------------------------------------------

int kestro_download(Setup* s, const std::string& target) {
  unlink(target.c_str());  // as the curl side: the file is written from nothing
  return s->engine->run(s->next_id++, target.c_str(), (s->base + "large.bin").c_str()) == 100 ? 0 : -1;
}

int kestro_upload(Setup* s) {
  if (s->engine->run(s->next_id++, s->source.c_str(), nullptr) != 100) return -1;
  return s->engine->url == "http://127.0.0.1/files/1" ? 0 : -1;
}

// ---- libcurl --------------------------------------------------------------------------

#if defined(KESTRO_HAVE_CURL)
size_t curl_reply(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// One handle for the whole run: its connection is kept alive between
// requests, as the kestro side keeps its own in the HTTP pool.
CURL* curl_handle() {
  static CURL* c = nullptr;
  if (!c) c = curl_easy_init();
  curl_easy_reset(c);  // options only: the connection cache stays
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 131072L);
  return c;
}

int curl_download(Setup* s, const std::string& target) {
  CURL* c = curl_handle();
  unlink(target.c_str());
  FILE* f = fopen(target.c_str(), "wb");
  if (!f) return -1;
  curl_easy_setopt(c, CURLOPT_URL, (s->base + "large.bin").c_str());
  curl_easy_setopt(c, CURLOPT_WRITEDATA, f);
  CURLcode r = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  fclose(f);
  return r == CURLE_OK && status == 200 ? 0 : -1;
}

// The same form as the kestro side: the fields, then the file as "photo".
int curl_upload(Setup* s) {
  CURL* c = curl_handle();
  curl_mime* mime = curl_mime_init(c);
  const char* fields[][2] = {
      {"op", "upload"}, {"mid", "72057594037927937"}, {"source", "1"}, {"uid", "0"}, {"auth", "bench-auth"}};
  for (auto& field : fields) {
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, field[0]);
    curl_mime_data(part, field[1], CURL_ZERO_TERMINATED);
  }
  curl_mimepart* file = curl_mime_addpart(mime);
  curl_mime_name(file, "photo");
  curl_mime_filedata(file, s->source.c_str());
  std::string reply;
  struct curl_slist* headers = curl_slist_append(nullptr, "Expect:");  // no wait for 100 Continue
  curl_easy_setopt(c, CURLOPT_URL, (s->base + "api/api.php").c_str());
  curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, curl_reply);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  CURLcode r = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_mime_free(mime);
  return r == CURLE_OK && status == 200 && reply == kReply ? 0 : -1;
}
#endif

enum Client { KESTRO, CURL_CLIENT };

int download(Client client, Setup* s, const std::string& target) {
#if defined(KESTRO_HAVE_CURL)
  if (client == CURL_CLIENT) return curl_download(s, target);
#endif
  return client == KESTRO ? kestro_download(s, target) : -1;
}

int upload(Client client, Setup* s) {
#if defined(KESTRO_HAVE_CURL)
  if (client == CURL_CLIENT) return curl_upload(s);
#endif
  return client == KESTRO ? kestro_upload(s) : -1;
}

// The set-up, or none after skipping the benchmark.
Setup* ready(benchmark::State& state, Client client) {
  Setup* s = setup();
  if (!s->ok) {
    state.SkipWithError("nginx is not installed or did not start");
    return nullptr;
  }
#if !defined(KESTRO_HAVE_CURL)
  if (client == CURL_CLIENT) {
    state.SkipWithError("libcurl was not found at build time");
    return nullptr;
  }
#endif
  return s;
}

void BM_Download(benchmark::State& state, Client client) {
  Setup* s = ready(state, client);
  if (!s) return;
  std::string target = s->folder + (client == KESTRO ? "/kestro.bin" : "/curl.bin");
  for (auto _ : state) {
    if (download(client, s, target) != 0) {
      state.SkipWithError("download failed");
      return;
    }
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kLargeSize);
}

void BM_Upload(benchmark::State& state, Client client) {
  Setup* s = ready(state, client);
  if (!s) return;
  for (auto _ : state) {
    if (upload(client, s) != 0) {
      state.SkipWithError("upload failed");
      return;
    }
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kLargeSize);
}

// ---- A resume ---------------------------------------------------------------------------

// Records the answer's status and ends the request at its headers.
int stop_at_headers(HttpRequest* req, int, const HttpResponseInfo* info) {
  *static_cast<int*>(req->user_data) = info->status;
  return 1;
}

// One resumed request of the 1 GiB file to target, ended at its answer's
// headers: the answer's status (0: none came). partial gets the partial
// file's name when given.
int resume_once(Setup* s, const std::string& target, std::string* partial = nullptr) {
  HttpRequest req;
  memset(&req, 0, sizeof req);
  std::string url = s->base + "resumed.bin";
  req.url = url.c_str();
  req.download_path = target.c_str();
  req.flags = HTTP_RESUME;
  req.status_cb = stop_at_headers;
  int status = 0;
  req.user_data = &status;
  if (partial) {
    char* name = http_partial_path(&req);
    *partial = name ? name : "";
    free(name);
  }
  http_request(&req);
  return status;
}

// The file served (1 GiB and 1 MiB, a hole but for its start) and, from one
// request ended at its headers, the partial file with the file's validator;
// the partial file then grown to 1 GiB (a hole).
int resume_setup(Setup* s, const std::string& target) {
  if (s->resume_ok) return 0;
  const std::string served = std::string(s->nginx.root) + "/resumed.bin";
  if (nginx_fixture_write(&s->nginx, "resumed.bin", std::string(4096, 'r')) != 0 ||
      truncate(served.c_str(), kResumedSize + kResumedRest) != 0) {
    return -1;
  }
  std::string partial;
  if (resume_once(s, target, &partial) != 200 || truncate(partial.c_str(), kResumedSize) != 0) return -1;
  s->resume_ok = 1;
  return 0;
}

void BM_Resume(benchmark::State& state) {
  Setup* s = ready(state, KESTRO);
  if (!s) return;
  const std::string target = s->folder + "/resumed.bin";
  if (resume_setup(s, target) != 0) {
    state.SkipWithError("the partial file could not be made");
    return;
  }
  for (auto _ : state) {
    const int status = resume_once(s, target);
    if (status != 206) {
      state.SkipWithError(("the resume was answered " + std::to_string(status)).c_str());
      return;
    }
  }
}

BENCHMARK_CAPTURE(BM_Download, kestro, KESTRO)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_Download, curl, CURL_CLIENT)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_Upload, kestro, KESTRO)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_Upload, curl, CURL_CLIENT)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_Resume)->Name("BM_Resume/kestro")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace
