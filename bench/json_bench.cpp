// Parsing speed of the in-place JSON parser on four documents, side by side
// with cJSON when it is installed and with RapidJSON's in-situ parse when its
// headers are (Debian rapidjson-dev; scripts/install-deps.sh --bench):
//   0  a generated API reply of about 10 KB
//   1  a generated API reply of about 1 MB
//   2  iso-codes' ISO 3166-2 table (/usr/share/iso-codes/json, about 500 KB)
//   3  CMake's presets JSON schema (/usr/share/cmake-*/Help/manual/presets,
//      about 80 KB)
// A document that is not installed is skipped.
//
// BM_ParseRatio parses each document with this parser and RapidJSON in turn
// and reports the ratio of their times.
//
// The in-place parsers write into their input, so each iteration first copies
// the document into a work buffer; the copy is part of the measured time (a
// caller that keeps its text has to pay it too). Every iteration also frees
// the tree.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/json.h"

#if defined(KESTRO_HAVE_CJSON)
#include <cjson/cJSON.h>
#endif
#if __has_include(<rapidjson/document.h>)
#include <rapidjson/document.h>
#define KESTRO_HAVE_RAPIDJSON 1
#endif

namespace {

// A document of records as the services receive them: numbers, booleans,
// short and long strings with escapes and \u sequences, nested objects and
// arrays; deterministic for a given size.
std::string make_document(size_t target) {
  std::string doc = "{\"ttl\":86400,\"items\":[";
  uint32_t seed = 12345;
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) & 0xFFFFFF;
  };
  char rec[768];
  for (int i = 0; doc.size() < target; ++i) {
    uint32_t r = next();
    int n = snprintf(rec, sizeof rec,
                     "%s{\"id\":%u,\"uid\":%u,\"name\":\"user_%u\",\"email\":\"u%u@example.net\","
                     "\"active\":%s,\"score\":%u.%02u,\"ratio\":-%u.%ue-%u,\"tags\":[\"t%u\",\"t%u\",\"news\"],"
                     "\"address\":{\"street\":\"%u Main St\",\"city\":\"Springfield\",\"zip\":\"%05u\"},"
                     "\"bio\":\"Text with \\\"quotes\\\", a tab\\t, caf\\u00e9 and \\ud83d\\ude00 emoji.\\n\","
                     "\"note\":null,\"urls\":[\"https:\\/\\/files.example.net\\/f\\/%x.jpg\"]}",
                     i ? "," : "", r, r ^ 0x5a5a5a, r % 10000, r % 777, r & 1 ? "true" : "false", r % 1000, r % 100,
                     r % 9 + 1, r % 1000, r % 20, r % 50, r % 50 + 50, r % 999, r % 100000, r);
    doc.append(rec, static_cast<size_t>(n));
  }
  doc += "]}";
  return doc;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// CMake's presets schema, from whichever CMake version is installed.
std::string cmake_schema() {
  DIR* d = opendir("/usr/share");
  if (!d) return std::string();
  std::string found;
  while (dirent* e = readdir(d)) {
    if (strncmp(e->d_name, "cmake-", 6) != 0) continue;
    found = read_file(std::string("/usr/share/") + e->d_name + "/Help/manual/presets/schema.json");
    if (!found.empty()) break;
  }
  closedir(d);
  return found;
}

// The document of the benchmark argument (above); empty when not installed.
const std::string& document(int64_t which) {
  static const std::string small = make_document(10 * 1024);
  static const std::string large = make_document(1024 * 1024);
  static const std::string iso = read_file("/usr/share/iso-codes/json/iso_3166-2.json");
  static const std::string schema = cmake_schema();
  switch (which) {
    case 0: return small;
    case 1: return large;
    case 2: return iso;
    default: return schema;
  }
}

void args(benchmark::internal::Benchmark* b) {
  for (int i = 0; i < 4; i++) b->Arg(i);
  b->Unit(benchmark::kMicrosecond);
}

bool have(benchmark::State& state, const std::string& doc) {
  if (!doc.empty()) return true;
  state.SkipWithError("document not installed");
  return false;
}

void BM_ParseKestro(benchmark::State& state) {
  const std::string& doc = document(state.range(0));
  if (!have(state, doc)) return;
  std::vector<char> work(doc.size() + 1);
  for (auto _ : state) {
    memcpy(work.data(), doc.c_str(), doc.size() + 1);
    const nx_json* tree = nx_json_load_utf8(work.data());
    if (!tree) {
      state.SkipWithError("document did not parse");
      break;
    }
    benchmark::DoNotOptimize(tree);
    nx_json_release(tree);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_ParseKestro)->Apply(args);

#if defined(KESTRO_HAVE_CJSON)
void BM_ParseCJson(benchmark::State& state) {
  const std::string& doc = document(state.range(0));
  if (!have(state, doc)) return;
  for (auto _ : state) {
    cJSON* tree = cJSON_ParseWithLength(doc.c_str(), doc.size());
    if (!tree) {
      state.SkipWithError("document did not parse");
      break;
    }
    benchmark::DoNotOptimize(tree);
    cJSON_Delete(tree);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_ParseCJson)->Apply(args);
#endif

#if defined(KESTRO_HAVE_RAPIDJSON)
// RapidJSON's DOM, parsed in situ (it too writes into the text).
void BM_ParseRapidJsonInsitu(benchmark::State& state) {
  const std::string& doc = document(state.range(0));
  if (!have(state, doc)) return;
  std::vector<char> work(doc.size() + 1);
  for (auto _ : state) {
    memcpy(work.data(), doc.c_str(), doc.size() + 1);
    rapidjson::Document tree;
    tree.ParseInsitu(work.data());
    if (tree.HasParseError()) {
      state.SkipWithError("document did not parse");
      break;
    }
    benchmark::DoNotOptimize(&tree);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_ParseRapidJsonInsitu)->Apply(args);

double thread_cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Both parsers in turn within each iteration, each timed on this thread's
// CPU clock, so a load that comes and goes weighs on both alike: counter
// rapidjson_over_ours is RapidJSON's time over this parser's (1.0 or more:
// this parser is as fast or faster).
void BM_ParseRatio(benchmark::State& state) {
  const std::string& doc = document(state.range(0));
  if (!have(state, doc)) return;
  std::vector<char> work(doc.size() + 1);
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    double t0 = thread_cpu_seconds();
    memcpy(work.data(), doc.c_str(), doc.size() + 1);
    const nx_json* tree = nx_json_load_utf8(work.data());
    benchmark::DoNotOptimize(tree);
    nx_json_release(tree);
    double t1 = thread_cpu_seconds();
    memcpy(work.data(), doc.c_str(), doc.size() + 1);
    {
      rapidjson::Document other;
      other.ParseInsitu(work.data());
      benchmark::DoNotOptimize(&other);
    }
    double t2 = thread_cpu_seconds();
    if (!tree) {
      state.SkipWithError("document did not parse");
      break;
    }
    ours += t1 - t0;
    theirs += t2 - t1;
  }
  if (ours > 0) state.counters["rapidjson_over_ours"] = theirs / ours;
}
BENCHMARK(BM_ParseRatio)->Apply(args);
#endif

}  // namespace
