// Parsing speed of the in-place JSON parser on generated documents of about
// 10 KB and 1 MB, side by side with cJSON when it is installed.
//
// The parser writes into its input, so each iteration first copies the
// document into a work buffer; the copy is part of the measured time (a
// caller that keeps its text has to pay it too). Every iteration also frees
// the tree.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/json.h"

#if defined(KESTRO_HAVE_CJSON)
#include <cjson/cJSON.h>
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

const std::string& document(int64_t size) {
  static const std::string small = make_document(10 * 1024);
  static const std::string large = make_document(1024 * 1024);
  return size <= 10 * 1024 ? small : large;
}

void BM_ParseKestro(benchmark::State& state) {
  const std::string& doc = document(state.range(0));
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
BENCHMARK(BM_ParseKestro)->Arg(10 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMicrosecond);

#if defined(KESTRO_HAVE_CJSON)
void BM_ParseCJson(benchmark::State& state) {
  const std::string& doc = document(state.range(0));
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
BENCHMARK(BM_ParseCJson)->Arg(10 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
