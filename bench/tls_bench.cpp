// TLS start-up cost of one engine: making its client context, which trusts
// the system's store (plus, for BM_ClientContextTrusting, a CA file of its
// own). The first context of the process pays for loading the system store.
#include <benchmark/benchmark.h>

#include "runtime/ssl.h"
#include "support/test_certs.h"

namespace {

void BM_ClientContext(benchmark::State& state) {
  for (auto _ : state) {
    TlsContext* c = ssl_context_client();
    if (!c) {
      state.SkipWithError("no context");
      return;
    }
    ssl_context_free(c);
  }
}
BENCHMARK(BM_ClientContext)->Unit(benchmark::kMicrosecond);

void BM_ClientContextTrusting(benchmark::State& state) {
  TestCerts certs;
  if (test_certs_make(&certs, "service.test") != 0) {
    state.SkipWithError("no test certificates");
    return;
  }
  for (auto _ : state) {
    TlsContext* c = ssl_context_client_trusting(certs.ca_path, nullptr);
    if (!c) {
      state.SkipWithError("no context");
      break;
    }
    ssl_context_free(c);
  }
  test_certs_remove(&certs);
}
BENCHMARK(BM_ClientContextTrusting)->Unit(benchmark::kMicrosecond);

}  // namespace
