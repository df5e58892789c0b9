// The link-preview HTML scanner side by side with `xmllint --html --noout`
// (libxml2-utils; scripts/install-deps.sh --bench) on the same two 1 MB
// pages; the peer is skipped with a message when xmllint is missing.
//
//   BM_HeadPage/scanner, .../xmllint  a head of 1 MB of inline scripts and
//                                     meta tags that complete nothing, so the
//                                     scanner reads it to its end
//   BM_BodyPage/scanner, .../xmllint  a short head, then a body of img tags
//                                     of about 16,000 bytes each: inline
//                                     SVG sources (no "base64" in the tag)
//                                     and base64 ones, by turns
//
// The scanner gets the page in 8 KB chunks as a download would hand it over
// and runs until it answers done or the page ends (on the body page it stops
// 128,000 bytes past the body, as it does on any page); xmllint is started
// once per page and parses all of it. Times are real time per page, and
// bytes_per_second counts the whole page for both.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "services/link_preview.h"

extern char** environ;

namespace {

const size_t kPageSize = 1u << 20;
const size_t kChunk = 8192;
const size_t kImgTagSize = 16000;

enum Side { SCANNER, XMLLINT };

std::string head_page() {
  std::string page = "<!DOCTYPE html>\n<html lang=\"en\"><head>\n<meta charset=\"utf-8\">\n";
  for (unsigned i = 0; page.size() < kPageSize - 200; i++) {
    page += "<script type=\"text/javascript\">\n(function(w,d){var n=" + std::to_string(i) +
            ";for(var k=0;k<n&&k<64;k++){if(w.a<k){w.a=k;}else if(d.b>k){d.b=k<<1;}}"
            "var s='<div class=\"x\">'+n+'</div>';w.q=(w.q||[]).concat([s,n>8?'<b>':'<i>']);"
            "})(window,document);\n</script>\n";
    page += "<meta name=\"keywords\" content=\"news, sport, weather, item " + std::to_string(i) + "\">\n";
    page += "<meta property=\"article:tag\" content=\"tag-" + std::to_string(i) + "\">\n";
    page += "<meta http-equiv=\"x-ua-compatible\" content=\"ie=edge\">\n";
    page += "<meta name=\"twitter:card\" content=\"summary_large_image\">\n";
    page += "<link rel=\"preload\" href=\"/static/app." + std::to_string(i) + ".js\" as=\"script\">\n";
  }
  page += "</head><body><p>end</p></body></html>\n";
  return page;
}

// An img tag of about kImgTagSize bytes.
std::string img_tag(unsigned i) {
  std::string tag;
  if (i % 2 == 0) {
    tag = "<img width=\"24\" height=\"24\" alt=\"icon " + std::to_string(i) + "\" src=\"data:image/svg+xml,";
    while (tag.size() < kImgTagSize - 40) tag += "%3Cpath d='M0 0h24v24H0z' fill='%23ccc'/%3E";
  } else {
    tag = "<img alt=\"photo " + std::to_string(i) + "\" src=\"data:image/png;base64,";
    while (tag.size() < kImgTagSize - 40) tag += "iVBORw0KGgoAAAANSUhEUgAAABgAAAAY";
  }
  return tag + "\">\n";
}

std::string body_page() {
  std::string page = "<!DOCTYPE html>\n<html><head><title>Gallery</title>\n"
                     "<meta name=\"description\" content=\"Pictures\">\n</head>\n<body>\n";
  for (unsigned i = 0; page.size() < kPageSize - kImgTagSize; i++) page += img_tag(i);
  page += "</body></html>\n";
  return page;
}

// The scanner over the page in chunks: its last answer.
int scan_page(const std::string& page) {
  LinkPreview lp;
  memset(&lp, 0, sizeof lp);
  if (link_preview_init(&lp) != 0) return -1;
  int r = 0;
  for (size_t at = 0; at < page.size() && r == 0; at += kChunk) {
    size_t n = page.size() - at < kChunk ? page.size() - at : kChunk;
    r = link_preview_feed(&lp, page.data() + at, n);
  }
  link_preview_finish(&lp);
  benchmark::DoNotOptimize(lp.og_title);
  link_preview_scanner_free(&lp);
  return r;
}

std::string find_xmllint() {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(at, end - at) + "/xmllint";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return std::string();
}

// One `xmllint --html --noout` run over the file, its output discarded. 0,
// or -1 when it could not run.
int run_xmllint(const std::string& xmllint, const std::string& file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {xmllint.c_str(), "--html", "--noout", file.c_str(), nullptr};
  pid_t pid;
  int r = posix_spawn(&pid, xmllint.c_str(), &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (r != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return 0;
}

// A page, also as a file for xmllint (removed at exit).
struct Page {
  std::string text;
  std::string file;
  Page(const std::string& page, const char* name)
      : text(page), file(std::string("/tmp/kestro_html_scan_") + std::to_string(getpid()) + "_" + name + ".html") {
    FILE* f = fopen(file.c_str(), "wb");
    if (!f) return;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
  ~Page() { unlink(file.c_str()); }
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;
};

const Page& head() {
  static Page p(head_page(), "head");
  return p;
}

const Page& body() {
  static Page p(body_page(), "body");
  return p;
}

void run(benchmark::State& state, const Page& page, Side side, int expect) {
  std::string xmllint;
  if (side == XMLLINT) {
    xmllint = find_xmllint();
    if (xmllint.empty()) {
      state.SkipWithError("xmllint is not installed (libxml2-utils: scripts/install-deps.sh --bench)");
      return;
    }
  } else if (scan_page(page.text) != expect) {
    state.SkipWithError("the scanner did not end the page as the benchmark expects");
    return;
  }
  for (auto _ : state) {
    if (side == SCANNER) {
      benchmark::DoNotOptimize(scan_page(page.text));
    } else if (run_xmllint(xmllint, page.file) != 0) {
      state.SkipWithError("xmllint did not run");
      return;
    }
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)page.text.size());
}

// The head page is read to its end (answer 0); the body page ends at the
// stop window (answer 1).
void BM_HeadPage(benchmark::State& state, Side side) { run(state, head(), side, 0); }
void BM_BodyPage(benchmark::State& state, Side side) { run(state, body(), side, 1); }

}  // namespace

BENCHMARK_CAPTURE(BM_HeadPage, scanner, SCANNER)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_HeadPage, xmllint, XMLLINT)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_BodyPage, scanner, SCANNER)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_BodyPage, xmllint, XMLLINT)->Unit(benchmark::kMicrosecond)->UseRealTime();
